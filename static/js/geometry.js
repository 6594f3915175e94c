// The develop view's "Geometry" group: quarter turns, mirror, fine angle,
// border view and crop ratio, plus the crop tool ("crop") and the
// perspective tool ("quad") with their overlays and the keys [, ] and X.
//
// Coordinates: rectangles ({X, Y, W, H}) and keystone corners ([x, y], in
// the order top left, top right, bottom right, bottom left) are fractions of
// the oriented picture, that is the source after the recipe's mirror and
// quarter turns. A rectangle whose W is not above 0 means "none" (the whole
// picture for a crop).
//
// The pure functions are exported for the node tests; the group, the tools
// and the keys register themselves with develop.js at import. Nothing here
// touches the page at import time.
import { h, load, save, post, seg, toast, guard } from './util.js';
import * as develop from './develop.js';
import * as gl from './gl.js';

// A crop is never narrower or lower than this fraction of the frame.
export const MIN_SIDE = 0.02;
// Grab distances in CSS pixels.
export const CROP_GRAB_PX = 10;
export const QUAD_GRAB_PX = 30;

export const CROP_HINT = 'Drag edges/corners or inside to move. Enter or X to finish.';
export const QUAD_HINT = "Drag the four corners onto the frame's corners (keystoned capture). "
  + 'Click Perspective again to finish; Rect goes back to a plain crop.';

// Ratio select: value (long side / short side, 0 = free) and label.
export const RATIOS = [
  ['0', 'Free'], ['1.2', '6×7'], ['1', '1:1'], ['1.333', '4:3'], ['1.5', '3:2'], ['1.25', '5:4 (8×10)'], ['1.4', '7:5'],
];
export const BORDERS = [['', 'Picture only'], ['film', 'Film border & sprocket holes'], ['full', 'Whole capture']];

const clamp = (x, lo, hi) => Math.min(hi, Math.max(lo, x));
const num = (x) => (Number.isFinite(Number(x)) ? Number(x) : 0);

export const hasRect = (r) => !!r && typeof r === 'object' && num(r.W) > 0;

export function hasQuad(q) {
  return Array.isArray(q) && q.length === 4 && q.every((c) => Array.isArray(c) && c.length >= 2);
}

// ---- quarter turns and mirror ----

// A rectangle after a quarter turn of the picture: d = +1 clockwise, −1
// anticlockwise. Rectangles that mean "none" stay as they are.
export function turnRect(r, d) {
  if (!hasRect(r)) return r;
  const X = num(r.X), Y = num(r.Y), W = num(r.W), H = num(r.H);
  if (d > 0) return { ...r, X: 1 - Y - H, Y: X, W: H, H: W };
  return { ...r, X: Y, Y: 1 - X - W, W: H, H: W };
}

// Keystone corners after a quarter turn, reordered so that they stay top
// left, top right, bottom right, bottom left.
export function turnQuad(q, d) {
  if (!hasQuad(q)) return q;
  if (d > 0) {
    const t = q.map(([x, y]) => [1 - y, x]);
    return [t[3], t[0], t[1], t[2]];
  }
  const t = q.map(([x, y]) => [y, 1 - x]);
  return [t[1], t[2], t[3], t[0]];
}

export function mirrorRect(r) {
  if (!hasRect(r)) return r;
  return { ...r, X: 1 - num(r.X) - num(r.W) };
}

export function mirrorQuad(q) {
  if (!hasQuad(q)) return q;
  const t = q.map(([x, y]) => [1 - x, y]);
  return [t[1], t[0], t[3], t[2]];
}

const RECTS = ['crop', 'filmArea', 'gate'];

// Turns the recipe's picture by d quarter turns (+1 clockwise, −1
// anticlockwise) in place; the crop, film area, gate and keystone turn with
// it.
export function applyTurn(recipe, d) {
  recipe.rotate90 = (((num(recipe.rotate90) + d) % 4) + 4) % 4;
  for (const k of RECTS) if (recipe[k]) recipe[k] = turnRect(recipe[k], d);
  if (hasQuad(recipe.quad)) recipe.quad = turnQuad(recipe.quad, d);
  return recipe;
}

// Mirrors the picture left to right as seen on the screen, in place. The
// mirror acts on the source before the quarter turns, so with an odd number
// of turns a half turn is added to keep the frame upright.
export function applyMirror(recipe) {
  recipe.flipH = !recipe.flipH;
  const k = (((num(recipe.rotate90)) % 4) + 4) % 4;
  if (k % 2 === 1) recipe.rotate90 = (k + 2) % 4;
  for (const key of RECTS) if (recipe[key]) recipe[key] = mirrorRect(recipe[key]);
  if (hasQuad(recipe.quad)) recipe.quad = mirrorQuad(recipe.quad);
  const a = num(recipe.angle);
  recipe.angle = a === 0 ? 0 : -a;
  return recipe;
}

// ---- crop ----

// The crop the tool starts from: the recipe's, or the whole frame.
export function startCrop(recipe) {
  const c = gl.cropOf(recipe);
  return { X: c.X, Y: c.Y, W: c.W, H: c.H };
}

// Keeps a rectangle inside the frame and at least MIN_SIDE wide and high.
// X and Y stop MIN_SIDE short of the far edge so that the smallest
// rectangle still fits there.
export function clampCrop(r) {
  const X = clamp(num(r.X), 0, 1 - MIN_SIDE);
  const Y = clamp(num(r.Y), 0, 1 - MIN_SIDE);
  return { X, Y, W: clamp(num(r.W), MIN_SIDE, 1 - X), H: clamp(num(r.H), MIN_SIDE, 1 - Y) };
}

// Shapes a rectangle to a ratio (long side / short side; 0 leaves it) in
// pixels of the oriented picture ow × oh. It stays landscape or portrait
// as it is. side tells which edges the pointer moves: a drag of only the
// top or bottom edge sets the width, anything else the height; when the
// top edge moves, the bottom one stays in place.
export function shapeCrop(r, ratio, ow, oh, side = {}) {
  if (!(ratio > 0) || !(ow > 0) || !(oh > 0)) return { ...r };
  const wPx = r.W * ow;
  const hPx = r.H * oh;
  const want = wPx >= hPx ? ratio : 1 / ratio;
  const out = { ...r };
  if ((side.t || side.b) && !(side.l || side.r)) {
    out.W = Math.min(1 - r.X, (hPx * want) / ow);
  } else {
    const room = side.t ? r.Y + r.H : 1 - r.Y;
    out.H = Math.min(room, wPx / want / oh);
    if (side.t) out.Y = r.Y + r.H - out.H;
  }
  return out;
}

// What a press at (u, v) does to the rectangle r: tol is the grab distance
// as a fraction of the frame. Answers {mode: 'edge', l, r, t, b} for an
// edge or corner, {mode: 'move'} inside, {mode: 'new'} elsewhere.
export function cropGrab(r, u, v, tol) {
  const x0 = r.X, x1 = r.X + r.W, y0 = r.Y, y1 = r.Y + r.H;
  const inY = v >= y0 - tol && v <= y1 + tol;
  const inX = u >= x0 - tol && u <= x1 + tol;
  const dl = Math.abs(u - x0), dr = Math.abs(u - x1), dt = Math.abs(v - y0), db = Math.abs(v - y1);
  const side = { l: false, r: false, t: false, b: false };
  if (inY && Math.min(dl, dr) <= tol) side[dl <= dr ? 'l' : 'r'] = true;
  if (inX && Math.min(dt, db) <= tol) side[dt <= db ? 't' : 'b'] = true;
  if (side.l || side.r || side.t || side.b) return { mode: 'edge', ...side };
  if (u > x0 && u < x1 && v > y0 && v < y1) return { mode: 'move' };
  return { mode: 'new' };
}

// The rectangle while the pointer is at (u, v) in a gesture that started
// on start at (u0, v0) with grab (from cropGrab); ratio 0 is free, ow × oh
// the oriented picture in pixels.
export function cropDrag(start, grab, u0, v0, u, v, ratio = 0, ow = 1, oh = 1) {
  let r;
  let side = {};
  if (grab.mode === 'move') {
    r = { ...start, X: clamp(start.X + u - u0, 0, 1 - start.W), Y: clamp(start.Y + v - v0, 0, 1 - start.H) };
  } else {
    let l, rt, t, b;
    if (grab.mode === 'new') {
      const a = clamp(u0, 0, 1), c = clamp(v0, 0, 1);
      side = { l: u < a, r: u >= a, t: v < c, b: v >= c };
      [l, rt] = u < a ? [u, a] : [a, u];
      [t, b] = v < c ? [v, c] : [c, v];
      if (side.l) l = Math.min(l, rt - MIN_SIDE); else rt = Math.max(rt, l + MIN_SIDE);
      if (side.t) t = Math.min(t, b - MIN_SIDE); else b = Math.max(b, t + MIN_SIDE);
    } else {
      side = grab;
      l = start.X; rt = start.X + start.W; t = start.Y; b = start.Y + start.H;
      if (grab.l) l = Math.min(u, rt - MIN_SIDE);
      if (grab.r) rt = Math.max(u, l + MIN_SIDE);
      if (grab.t) t = Math.min(v, b - MIN_SIDE);
      if (grab.b) b = Math.max(v, t + MIN_SIDE);
    }
    // A moving edge stops at the frame's edge; the fixed one stays.
    l = Math.max(l, 0); t = Math.max(t, 0); rt = Math.min(rt, 1); b = Math.min(b, 1);
    r = { X: l, Y: t, W: rt - l, H: b - t };
  }
  r = clampCrop(r);
  if (ratio > 0) r = clampCrop(shapeCrop(r, ratio, ow, oh, side));
  return r;
}

// ---- perspective ----

// The corners the perspective tool starts from: the recipe's keystone, or
// the corners of its crop (the whole frame when empty) turned by its fine
// angle about the picture's centre, as fractions of the oriented picture
// ow × oh. The turn is the one the renderer uses from output to source.
export function quadStart(recipe, ow, oh) {
  if (hasQuad(recipe.quad)) return recipe.quad.map(([x, y]) => [num(x), num(y)]);
  const c = startCrop(recipe);
  const a = (-num(recipe.angle) * Math.PI) / 180;
  const cos = Math.cos(a), sin = Math.sin(a);
  const pts = [[c.X, c.Y], [c.X + c.W, c.Y], [c.X + c.W, c.Y + c.H], [c.X, c.Y + c.H]];
  return pts.map(([x, y]) => {
    const px = x * ow - ow / 2;
    const py = y * oh - oh / 2;
    return [(px * cos - py * sin + ow / 2) / ow, (px * sin + py * cos + oh / 2) / oh];
  });
}

// The index of the corner nearest to the CSS pixel (x, y) within maxPx,
// else −1; vr is the drawn picture's rectangle in CSS pixels.
export function quadGrab(corners, vr, x, y, maxPx = QUAD_GRAB_PX) {
  let best = -1;
  let bestD = maxPx;
  corners.forEach(([cx, cy], i) => {
    const d = Math.hypot(vr.x + cx * vr.w - x, vr.y + cy * vr.h - y);
    if (d <= bestD) {
      best = i;
      bestD = d;
    }
  });
  return best;
}

// ---- the tools ----

const EMPTY = { X: 0, Y: 0, W: 0, H: 0 };

function orientedSize(ed) {
  const s = ed.orientedSize?.();
  return s && s.w > 0 && s.h > 0 ? s : { w: 1, h: 1 };
}

const crop = {
  work: null, // the rectangle being edited
  gesture: null, // {start, grab, u0, v0} while the pointer is down
};

export const cropTool = {
  button: null,
  hint: CROP_HINT,
  cursor: '',
  enter(ed) {
    crop.work = startCrop(ed.recipe);
    crop.gesture = null;
    ed.fit?.();
  },
  leave(ed) {
    crop.gesture = null;
    storeCrop(ed);
  },
  // The frame turned and straightened, uncropped and with the parts turned
  // out of the picture still shown, so that positions on the screen are crop
  // coordinates.
  renderParams(ed, recipe) {
    return { ...recipe, crop: { ...EMPTY }, quad: null, border: '', [gl.SHOW_OUTSIDE]: true };
  },
  down(ed, ev, pt) {
    const vr = ed.renderer?.viewRect;
    if (!vr || !crop.work || (ev && ev.button > 0)) return false;
    const tol = CROP_GRAB_PX / Math.max(1, Math.min(vr.w, vr.h));
    crop.gesture = { start: { ...crop.work }, grab: cropGrab(crop.work, pt.u, pt.v, tol), u0: pt.u, v0: pt.v };
    return true;
  },
  move(ed, ev, pt) {
    const g = crop.gesture;
    if (!g) return;
    const o = orientedSize(ed);
    crop.work = cropDrag(g.start, g.grab, g.u0, g.v0, pt.u, pt.v, currentRatio(), o.w, o.h);
    ed.draw();
  },
  up(ed) {
    if (!crop.gesture) return;
    crop.gesture = null;
    storeCrop(ed);
    ed.draw();
  },
  draw(ed, g) {
    const vr = ed.renderer?.viewRect;
    if (vr && crop.work) drawCrop(g, vr, crop.work);
  },
};

function sameRect(a, b) {
  return !!a && !!b && ['X', 'Y', 'W', 'H'].every((k) => num(a[k]) === num(b[k]));
}

function storeCrop(ed) {
  if (!crop.work || !ed.recipe || sameRect(ed.recipe.crop, crop.work)) return;
  ed.recipe.crop = { ...crop.work };
  ed.change();
  ed.commit();
}

const quad = {
  corners: null,
  drag: -1,
  discard: false, // "Rect" leaves the tool without storing
};

export const quadTool = {
  button: null,
  hint: QUAD_HINT,
  cursor: '',
  enter(ed) {
    const o = orientedSize(ed);
    quad.corners = quadStart(ed.recipe, o.w, o.h);
    quad.drag = -1;
    quad.discard = false;
  },
  leave(ed) {
    quad.drag = -1;
    const keep = !quad.discard && quad.corners && ed.recipe;
    quad.discard = false;
    if (!keep) return;
    ed.recipe.quad = quad.corners.map(([x, y]) => [x, y]);
    ed.change();
    ed.commit();
    refresh(ed);
  },
  // The whole oriented picture: no crop, angle, keystone or lens.
  renderParams(ed, recipe) {
    return { ...recipe, crop: { ...EMPTY }, angle: 0, quad: null, lens: null, border: '' };
  },
  down(ed, ev, pt) {
    const vr = ed.renderer?.viewRect;
    if (!vr || !quad.corners || (ev && ev.button > 0)) return false;
    quad.drag = quadGrab(quad.corners, vr, pt.x, pt.y);
    if (quad.drag < 0) return false;
    ed.draw();
    return true;
  },
  move(ed, ev, pt) {
    if (quad.drag < 0) return;
    quad.corners[quad.drag] = [clamp(pt.u, 0, 1), clamp(pt.v, 0, 1)];
    ed.draw();
  },
  up(ed) {
    if (quad.drag < 0) return;
    quad.drag = -1;
    ed.draw();
  },
  draw(ed, g) {
    const vr = ed.renderer?.viewRect;
    if (vr && quad.corners) drawQuad(g, vr, quad.corners, quad.drag);
  },
};

// ---- overlays (g is scaled so that 1 unit = 1 CSS pixel) ----

const AMBER = '#e8a33d';

function drawCrop(g, vr, r) {
  const x = vr.x + r.X * vr.w, y = vr.y + r.Y * vr.h, w = r.W * vr.w, hh = r.H * vr.h;
  g.save();
  g.fillStyle = 'rgba(0,0,0,0.55)';
  g.beginPath();
  g.rect(0, 0, g.canvas.width, g.canvas.height);
  g.rect(x, y, w, hh);
  g.fill('evenodd');
  g.strokeStyle = 'rgba(255,255,255,0.35)';
  g.lineWidth = 1;
  g.beginPath();
  for (const f of [1 / 3, 2 / 3]) {
    g.moveTo(x + f * w, y);
    g.lineTo(x + f * w, y + hh);
    g.moveTo(x, y + f * hh);
    g.lineTo(x + w, y + f * hh);
  }
  g.stroke();
  g.strokeStyle = '#fff';
  g.lineWidth = 1.5;
  g.strokeRect(x, y, w, hh);
  g.fillStyle = '#fff';
  for (const [cx, cy] of [[x, y], [x + w, y], [x + w, y + hh], [x, y + hh]]) g.fillRect(cx - 4, cy - 4, 8, 8);
  g.restore();
}

// The map from the unit square onto four on-screen corners, or null.
function screenHom(pts) {
  if (typeof gl.squareToQuad !== 'function' || typeof gl.homApply !== 'function') return null;
  const m = gl.squareToQuad(pts);
  return m ? (u, v) => gl.homApply(m, u, v) : null;
}

function drawQuad(g, vr, corners, dragged) {
  const pts = corners.map(([u, v]) => [vr.x + u * vr.w, vr.y + v * vr.h]);
  g.save();
  g.fillStyle = 'rgba(0,0,0,0.5)';
  g.beginPath();
  g.rect(0, 0, g.canvas.width, g.canvas.height);
  g.moveTo(pts[0][0], pts[0][1]);
  for (const p of pts.slice(1)) g.lineTo(p[0], p[1]);
  g.closePath();
  g.fill('evenodd');
  const map = screenHom(pts);
  if (map) {
    g.strokeStyle = 'rgba(255,255,255,0.35)';
    g.lineWidth = 1;
    g.beginPath();
    for (const f of [1 / 3, 2 / 3]) {
      for (const [a, b] of [[map(f, 0), map(f, 1)], [map(0, f), map(1, f)]]) {
        g.moveTo(a[0], a[1]);
        g.lineTo(b[0], b[1]);
      }
    }
    g.stroke();
  }
  g.strokeStyle = '#fff';
  g.lineWidth = 1.5;
  g.beginPath();
  g.moveTo(pts[0][0], pts[0][1]);
  for (const p of pts.slice(1)) g.lineTo(p[0], p[1]);
  g.closePath();
  g.stroke();
  pts.forEach(([x, y], i) => {
    g.fillStyle = i === dragged ? AMBER : '#fff';
    g.beginPath();
    g.arc(x, y, 5, 0, 2 * Math.PI);
    g.fill();
  });
  g.restore();
}

// ---- the group ----

const ui = {}; // the group's controls once built

export function currentRatio() {
  const v = load('ratio');
  return RATIOS.some(([r]) => r === v) ? Number(v) : 0;
}

// The crop and perspective tools work on copies that a turn, a mirror or
// an analysis would leave behind, so those end the tool first (storing its
// result).
function endGeometryTool(ed) {
  if (ed.tool === 'crop' || ed.tool === 'quad') ed.setTool('');
}

function turn(ed, d) {
  if (!ed.frame || !ed.recipe) return false;
  endGeometryTool(ed);
  applyTurn(ed.recipe, d);
  ed.change();
  ed.commit();
  refresh(ed);
  return true;
}

function mirror(ed) {
  if (!ed.frame || !ed.recipe) return;
  endGeometryTool(ed);
  applyMirror(ed.recipe);
  ed.change();
  ed.commit();
  refresh(ed);
}

function removeKeystone(ed) {
  if (!ed.recipe) return;
  if (ed.tool === 'quad') {
    quad.discard = true;
    ed.setTool('');
  }
  ed.recipe.quad = null;
  ed.change();
  ed.commit();
  refresh(ed);
}

// "film" without a known film area asks the server to measure one first;
// the server measures on the stored recipe, so pending changes go first.
async function chooseBorder(ed, value) {
  const frame = ed.frame;
  if (!frame || !ed.recipe) return;
  if (value === 'film' && !hasRect(ed.recipe.filmArea)) {
    await ed.flush();
    const reply = await post(`/frames/${seg(frame.id)}/filmarea`, {});
    if (ed.frame?.id !== frame.id) return;
    const fa = reply && reply.filmArea;
    if (hasRect(fa) && num(fa.H) > 0) {
      ed.recipe.filmArea = { X: num(fa.X), Y: num(fa.Y), W: num(fa.W), H: num(fa.H) };
    } else {
      toast('No film edge found in this capture: showing the whole capture');
    }
  }
  ed.recipe.border = value;
  ed.change();
  ed.commit();
}

const angleText = (a) => `${num(a).toFixed(2)}°`;

function build(ed) {
  const btn = (text, title, onclick) => h('button', { type: 'button', title, onclick }, text);
  ui.left = btn('⟲', 'Rotate left ([)', () => turn(ed, -1));
  ui.right = btn('⟳', 'Rotate right (])', () => turn(ed, 1));
  ui.flip = btn('Flip horizontally', 'Flip horizontally', () => mirror(ed));
  ui.crop = btn('Crop', 'Crop tool (X)', () => ed.setTool('crop'));
  ui.auto = btn('Auto', 'Auto rotate & crop', guard(async () => {
    if (!ed.frame) return;
    endGeometryTool(ed);
    await ed.analyze({ keepBase: true, keepGeometry: false });
  }));
  ui.quad = btn('Perspective', 'Perspective: drag four corners onto a keystoned frame', () => ed.setTool('quad'));
  ui.rect = btn('Rect', 'Back to a plain rectangle crop', () => removeKeystone(ed));
  ui.rect.hidden = true;
  cropTool.button = ui.crop;
  quadTool.button = ui.quad;

  ui.angle = h('input', { type: 'range', min: -5, max: 5, step: 0.01, value: 0, class: 'geom-angle' });
  ui.angleValue = h('span', { class: 'geom-value' }, angleText(0));
  ui.angle.addEventListener('input', () => {
    if (!ed.recipe) return;
    ed.recipe.angle = Number(ui.angle.value);
    ui.angleValue.textContent = angleText(ed.recipe.angle);
    ed.change();
  });
  ui.angle.addEventListener('change', () => ed.recipe && ed.commit());

  ui.border = h('select', { class: 'geom-border' }, BORDERS.map(([value, label]) => h('option', { value }, label)));
  ui.border.addEventListener('change', guard(async () => {
    try {
      await chooseBorder(ed, ui.border.value);
    } finally {
      ui.border.value = ed.recipe?.border || '';
    }
  }));

  ui.ratio = h('select', { class: 'geom-ratio' }, RATIOS.map(([value, label]) => h('option', { value }, label)));
  ui.ratio.value = RATIOS.some(([r]) => r === load('ratio')) ? load('ratio') : '0';
  ui.ratio.addEventListener('change', () => save('ratio', ui.ratio.value));

  return h('div', { class: 'group geometry' },
    h('h3', {}, 'Geometry'),
    h('div', { class: 'geom-buttons' }, ui.left, ui.right, ui.flip, ui.crop, ui.auto, ui.quad, ui.rect),
    h('label', { class: 'geom-row' }, h('span', {}, 'Angle'), ui.angle, ui.angleValue),
    h('label', { class: 'geom-row' }, h('span', {}, 'Show'), ui.border),
    h('label', { class: 'geom-row' }, h('span', {}, 'Ratio'), ui.ratio));
}

function refresh(ed) {
  if (!ui.angle) return;
  const r = ed.recipe || {};
  ui.angle.value = String(num(r.angle));
  ui.angleValue.textContent = angleText(r.angle);
  ui.border.value = r.border || '';
  ui.rect.hidden = !hasQuad(r.quad);
}

function update(ed) {
  refresh(ed);
  // After an undo, redo or reload the crop tool follows the recipe (its
  // result is stored on every release, so nothing is lost).
  if (ed.tool === 'crop' && !crop.gesture && ed.recipe) crop.work = startCrop(ed.recipe);
}

// ---- registration ----

if (typeof develop.registerGroup === 'function') {
  develop.registerGroup({ id: 'geometry', order: 50, build, update });
  develop.registerTool('crop', cropTool);
  develop.registerTool('quad', quadTool);
  develop.registerKey('[', (ed) => turn(ed, -1));
  develop.registerKey(']', (ed) => turn(ed, 1));
  develop.registerKey('x', (ed) => {
    if (!ed.frame) return false;
    ed.setTool('crop');
    return true;
  });
}
