// The develop view: the frame strip, the stage with the picture and its
// overlay, the side panel of groups, the edit-and-save cycle with undo, and
// the registry through which other modules add panel groups, tools and keys.
//
// The browser converts the frame's half-float proxy itself (gl.js) on every
// change of a control; the whole recipe is sent to the server in one PATCH
// 350 ms after the last settled change. At most one such PATCH is in flight:
// separate connections could otherwise deliver an older recipe after a newer
// one and leave the stored recipe behind the one on screen.
//
// Nothing here touches the page at import time; the pure helpers are
// exported for the node tests.
import {
  h, save, load, subscribe, publish, get, post, patch, toast, guard, dialog, state, seg, megapixels, thumb,
} from './util.js';
// Namespace imports: a module that does not (yet) export a name must not stop
// this one from loading.
import * as gl from './gl.js';
import * as viewer from './viewer.js';

// ---- pure helpers ----

// Undo keeps this many steps.
export const UNDO_LIMIT = 100;
// A save goes out this long after the last settled change (ms).
export const SAVE_DELAY = 350;
// Bringing a frame back from its archive: poll interval (ms) and most polls.
export const BRING_BACK_POLL = 500;
export const BRING_BACK_TRIES = 240;

// A number from the recipe or a stock row; missing or not a number counts as 0.
export const num = (v) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);

// The recipe being edited: a deep copy of the frame's params with dust
// settings always present.
export function copyRecipe(params) {
  const r = params ? JSON.parse(JSON.stringify(params)) : {};
  if (!r.dust || typeof r.dust !== 'object') r.dust = { auto: false, sensitivity: 0.5, spots: [] };
  if (!Array.isArray(r.dust.spots)) r.dust.spots = [];
  return r;
}

// Whether a lens record names anything the converter can use.
export function lensNamesSomething(lens) {
  if (!lens || typeof lens !== 'object') return false;
  return !!(lens.model || lens.maker || lens.manualDist || lens.manualVig || lens.calCrop);
}

// The recipe as sent to the server. The server merges a patch into the stored
// recipe, so a lens that was taken away has to be sent as null, not left out.
export function forSending(recipe) {
  const r = JSON.parse(JSON.stringify(recipe || {}));
  if (!lensNamesSomething(r.lens)) r.lens = null;
  return r;
}

// Undo and redo of recipe snapshots, each the recipe as JSON text.
export class History {
  constructor(text = '') {
    this.reset(text);
  }

  reset(text) {
    this.undo = [];
    this.redo = [];
    this.last = text;
  }

  // Records text as the newest state; answers whether it differed.
  snapshot(text) {
    if (text === this.last) return false;
    this.push(this.last);
    this.last = text;
    return true;
  }

  // Pushes an earlier state on the undo stack (oldest dropped beyond the
  // limit); a new edit empties redo.
  push(text) {
    this.undo.push(text);
    if (this.undo.length > UNDO_LIMIT) this.undo.splice(0, this.undo.length - UNDO_LIMIT);
    this.redo = [];
  }

  // Undo (back = true) or redo from the current state's text; answers the
  // text to take, or null on an empty stack.
  step(current, back) {
    const from = back ? this.undo : this.redo;
    const to = back ? this.redo : this.undo;
    if (!from.length) return null;
    const text = from.pop();
    to.push(current);
    if (to.length > UNDO_LIMIT) to.splice(0, to.length - UNDO_LIMIT);
    this.last = text;
    return text;
  }
}

// Sends the recipe with at most one request in flight. send() reads the
// recipe at the moment it runs and answers a promise. A save asked for while
// one is in flight waits for it and then sends the recipe as it is then; the
// view counts as clean only when the server acknowledged the latest edit.
export class Saver {
  constructor(send, { delay = SAVE_DELAY, onError = () => {} } = {}) {
    this.send = send;
    this.delay = delay;
    this.onError = onError;
    this.dirty = false;
    this.edits = 0;
    this.busy = null;
    this.timer = null;
  }

  // A change the server has not seen yet.
  mark() {
    this.edits++;
    this.dirty = true;
  }

  // A save some time after the last request for one.
  schedule() {
    this.mark();
    clearTimeout(this.timer);
    this.timer = setTimeout(() => {
      this.timer = null;
      this.run().catch((e) => this.onError(e));
    }, this.delay);
  }

  // Whether a save is waiting or in flight.
  get saving() {
    return this.busy !== null || this.timer !== null;
  }

  // Sends now when dirty, after any request in flight; throws the failure.
  async run() {
    while (this.busy) {
      try {
        await this.busy;
      } catch {
        // the earlier request's failure was reported by its own caller
      }
    }
    if (!this.dirty) return undefined;
    const sent = this.edits;
    const p = Promise.resolve().then(() => this.send());
    this.busy = p;
    try {
      const reply = await p;
      if (this.edits === sent) this.dirty = false;
      return reply;
    } finally {
      if (this.busy === p) this.busy = null;
    }
  }

  // Cancels the waiting timer and sends at once.
  flush() {
    clearTimeout(this.timer);
    this.timer = null;
    return this.run();
  }

  // Forgets pending work (another frame is opened).
  clear() {
    clearTimeout(this.timer);
    this.timer = null;
    this.dirty = false;
  }
}

const fixed = (v, d) => num(v).toFixed(d);

// The levels line of the "Film" group.
export function levelsLine(recipe) {
  const r = recipe || {};
  const dlo = r.dlo || [];
  const dhi = r.dhi || [];
  if (!(num(dhi[1]) > num(dlo[1]))) return 'not analysed yet — press Auto';
  const b = r.base || [];
  let s = `base ${fixed(b[0], 3)} / ${fixed(b[1], 3)} / ${fixed(b[2], 3)} · range ${fixed(num(dhi[1]) - num(dlo[1]), 2)}D`;
  if (r.levelsLocked) s += ' · 🔒 roll-synced';
  if (r.calib) {
    if (r.calib.fromFrame === 'auto-look') s += ' · ✨ look net';
    else s += ` · 🎯 chart-calibrated (ΔE ${fixed(r.calib.deAfter, 2)}, gamma ${fixed(r.calib.gamma, 2)})`;
  }
  if (r.mode === 'e6' && r.scanProfile) s += ` · 🎯 IT8 profile (ΔE ${fixed(r.scanProfile.deLOO, 2)})`;
  return s;
}

// The frame's file names, joined by ", ".
export function fileNames(frame) {
  return ((frame && frame.files) || []).map((f) => f && f.name).filter(Boolean).join(', ');
}

// The description line under the rating row.
export function describe(frame) {
  if (!frame) return '';
  let s = `#${frame.index} · ${frame.mode || ''} · ${fileNames(frame)}`;
  if (frame.width) s += ` · ${frame.width}×${frame.height} · ${megapixels(frame)}`;
  return s;
}

// Tags typed as text: split at commas, trimmed, empty ones dropped.
export function splitTags(text) {
  return String(text || '').split(',').map((t) => t.trim()).filter(Boolean);
}

// The heads-up line.
export function hudText(frameId, zoom, before) {
  if (!frameId) return '';
  let s = String(frameId);
  if (zoom !== 1) s += ` · ${Math.round(zoom * 100)}%`;
  if (before) s += ' · NEGATIVE';
  return s;
}

export const MIN_ZOOM = 1;
export const MAX_ZOOM = 16;

// The view after a wheel step of delta at (mx, my), measured in CSS pixels
// from the stage's centre: the point under the pointer stays in place.
export function wheelZoom(view, delta, mx, my) {
  const old = view.zoom;
  const zoom = Math.min(MAX_ZOOM, Math.max(MIN_ZOOM, old * Math.exp(-0.0015 * delta)));
  if (zoom === 1) return { zoom: 1, panX: 0, panY: 0 };
  return {
    zoom,
    panX: mx - (mx - view.panX) * (zoom / old),
    panY: my - (my - view.panY) * (zoom / old),
  };
}

// The zoom at which one source pixel fills one device pixel, at least 2.
export function pixelZoom(stageW, stageH, outW, outH, dpr) {
  const fit = Math.min(stageW / outW, stageH / outH);
  if (!(fit > 0) || !(dpr > 0)) return 2;
  return Math.max(2, 1 / fit / dpr);
}

// Whether a press moved far enough to become a pan (CSS pixels).
export const panStarted = (dx, dy) => Math.abs(dx) + Math.abs(dy) > 4;

// "Film gamma" is hidden where the measured gamma is used: slides and
// calibrated colour negatives.
export function showsFilmGamma(recipe) {
  const r = recipe || {};
  if (r.mode === 'e6') return false;
  return !(r.calib && r.mode === 'c41');
}

// The sliders of "Tone & colour": key, label, min, max, step, the stock field
// that gives the double-click value (none: 0).
export const SLIDERS = [
  ['exposure', 'Exposure', -3, 3, 0.01, ''],
  ['contrast', 'Contrast', 0.5, 2.2, 0.01, 'Contrast'],
  ['whitePoint', 'Highlights', -1, 1, 0.01, ''],
  ['black', 'Blacks', -1, 1, 0.01, ''],
  ['temp', 'Temperature', -1, 1, 0.005, 'Temp'],
  ['tint', 'Tint', -1, 1, 0.005, 'Tint'],
  ['saturation', 'Saturation', 0, 2, 0.01, 'Saturation'],
  ['filmGamma', 'Film gamma', 0.35, 1, 0.01, 'Gamma'],
];

// The shown value of a slider: two decimals; exposure carries a plus sign
// above 0.
export function sliderText(key, value) {
  const v = num(value);
  const s = v.toFixed(2);
  return key === 'exposure' && v > 0 ? '+' + s : s;
}

// The double-click value of a slider for the given stock row.
export function resetValue(key, stock) {
  const row = SLIDERS.find((s) => s[0] === key);
  if (!row || !row[5]) return 0;
  return num(stock && stock[row[5]]);
}

export const LABELS = ['', 'red', 'yellow', 'green', 'blue', 'purple'];

// The rating a star click sets: clicking the current rating clears it.
export const starClick = (current, star) => (num(current) === star ? 0 : star);

// The frame next to id in the strip (step +1 or -1), or null at the ends.
export function neighbour(strip, id, step) {
  const i = (strip || []).findIndex((f) => f.id === id);
  if (i < 0) return null;
  return strip[i + step] || null;
}

export const KEY_HINT = '\\ hold for negative · F fit/100% · ← → frames · Ctrl+Z undo';

// ---- registry ----

const groups = [];
const tools = new Map();
const keys = new Map();

// g = {id, order, build(ed) -> Element, update(ed), needsPicture}; a group
// with the same id replaces the earlier one. A group acts on the picture or
// the recipe unless needsPicture is false: it is inert while the open
// frame's picture cannot be read.
export function registerGroup(g) {
  const i = groups.findIndex((x) => x.id === g.id);
  if (i >= 0) groups.splice(i, 1);
  groups.push(g);
  groups.sort((a, b) => a.order - b.order);
  if (dom) placeGroups();
}

export function registerTool(name, t) {
  tools.set(name, t);
}

// key: ev.key, lower-cased for letters; fn(ed, ev) answers true when handled.
export function registerKey(key, fn) {
  keys.set(key, fn);
}

// ---- view state ----

let dom = null; // the view's elements once init ran
let shown = false;
let loadedRev = -1; // srcRev of the proxy on the GPU
// The frame whose proxy is on the GPU: the stage shows a picture only when
// it is the open frame, never another frame's picture under this one's id.
let pictureOf = '';
// Why the open frame's picture could not be read ('' while it could, or
// while it is loading); the source revision that failed, so that outside
// reloads do not ask again until the source changes.
let pictureError = '';
let failedKey = '';
let openSeq = 0; // the newest open(); older ones stop when they see a newer one
let before = false;
const history = new History();
const built = new Map(); // group -> its element

const saver = new Saver(sendRecipe, { onError: (e) => showError(e) });

function showError(e) {
  console.warn(e);
  toast(e && e.message ? e.message : String(e), true);
}

// The one editor object; other modules read its fields and call its methods.
export const editor = {
  frame: null,
  recipe: null,
  camToSRGB: null,
  renderer: null,
  view: { zoom: 1, panX: 0, panY: 0 },
  tool: '',
  strip: [],
  canvas: null,
  overlay: null,
  stage: null,
  change,
  commit,
  draw,
  drawPanel,
  setTool,
  fit,
  flush: () => flush(),
  reload: () => reload(),
  open: (id) => open(id),
  analyze,
  replaceRecipe,
  patchFrame,
  outSize,
  orientedSize,
  toast,
};
const ed = editor;

// Whether the open frame's own picture is on the GPU.
const showsPicture = () => !!ed.frame && pictureOf === ed.frame.id;

// Whether the recipe may change. A frame whose picture cannot be read is
// not edited: nothing would show the change, and it would be saved blind.
const editable = () => !!ed.frame && !!ed.recipe && !pictureError;

// ---- the edit-and-save cycle ----

// Counts every change of the recipe on the page, so that an outside reload
// whose reply arrives after one can tell that its copy is older.
let recipeGen = 0;
// Requests in flight whose reply replaces the recipe (stock, analyse).
let serverEdits = 0;

// The spinner shows while a frame opens or any analysis runs: one analysis
// finishing must not hide it while another still works.
let opening = false;
let analyses = 0;

// Runs fn, a request whose reply replaces the recipe, counted as in flight.
async function serverEdit(fn) {
  serverEdits++;
  recipeGen++;
  try {
    return await fn();
  } finally {
    serverEdits--;
  }
}

// A control moved: dirty, redrawn, nothing sent.
function change() {
  if (!editable()) return;
  recipeGen++;
  saver.mark();
  draw();
}

// A control settled: snapshot for undo and a save soon.
function commit() {
  if (!editable()) return;
  history.snapshot(JSON.stringify(ed.recipe));
  saver.schedule();
}

async function sendRecipe() {
  const frame = ed.frame;
  if (!frame || !ed.recipe || pictureError) return undefined;
  const reply = await patch(`/frames/${seg(frame.id)}`, { params: forSending(ed.recipe) });
  if (ed.frame && reply && reply.id === ed.frame.id) {
    ed.frame = reply;
    await loadProxy(false);
    drawPanel();
  }
  return reply;
}

// Sends pending changes now; throws the server's error.
export async function flush() {
  await saver.flush();
}

function undoRedo(back) {
  if (!editable()) return;
  const text = history.step(JSON.stringify(ed.recipe), back);
  if (text === null) return;
  recipeGen++;
  ed.recipe = JSON.parse(text);
  drawPanel();
  draw();
  saver.schedule();
}

// The recipe was changed on the server: the current one goes on undo.
function replaceRecipe(params) {
  recipeGen++;
  if (ed.recipe) history.push(JSON.stringify(ed.recipe));
  ed.recipe = copyRecipe(params);
  history.last = JSON.stringify(ed.recipe);
  drawPanel();
  draw();
}

async function analyze({ keepBase = false, keepGeometry = false } = {}) {
  if (!editable()) return;
  await flush();
  analyses++;
  showBusy();
  try {
    const frame = await serverEdit(() => post(`/frames/${seg(ed.frame.id)}/analyze`, { keepBase, keepGeometry }));
    ed.frame = frame;
    replaceRecipe(frame.params);
    loadStrip().catch(() => {});
  } finally {
    analyses--;
    showBusy();
  }
}

// One frame field, sent at once; the reply becomes the frame.
async function patchFrame(fields) {
  if (!ed.frame) return;
  const frame = await patch(`/frames/${seg(ed.frame.id)}`, fields);
  if (ed.frame && frame && frame.id === ed.frame.id) ed.frame = frame;
  drawPanel();
  loadStrip().catch(() => {});
}

async function changeStock(key, resetting) {
  if (!editable()) return;
  await flush();
  const frame = await serverEdit(() => patch(`/frames/${seg(ed.frame.id)}`, { stock: key }));
  ed.frame = frame;
  replaceRecipe(frame.params);
  if (resetting) {
    const row = (state.stocks || []).find((s) => s.Key === key);
    toast(`Reset to ${row ? row.Name : key} defaults`);
  }
}

// ---- opening and loading ----

function showBusy() {
  if (dom) dom.spinner.hidden = !opening && analyses === 0;
}

function busy(on) {
  opening = on;
  showBusy();
}

function ensureRenderer() {
  if (ed.renderer || !dom || dom.noGL) return ed.renderer;
  try {
    ed.renderer = new gl.Renderer(dom.canvas);
  } catch (e) {
    dom.noGL = true;
    toast(`WebGL2 unavailable: ${e && e.message ? e.message : e}`, true);
  }
  return ed.renderer;
}

// Opens a frame; an archived one gets the archive prompt instead.
export async function open(frameId) {
  const seq = ++openSeq;
  try {
    await openFrame(frameId, seq);
  } catch (e) {
    showError(e);
  } finally {
    if (seq === openSeq) busy(false);
  }
}

async function openFrame(frameId, seq) {
  if (ed.tool) setTool('');
  await flush();
  busy(true);
  const reply = await get(`/frames/${seg(frameId)}`);
  if (seq !== openSeq) return;
  const frame = reply && reply.frame;
  if (!frame) throw new Error('no such frame');
  if (frame.offline) {
    busy(false);
    await archivePrompt(frame);
    return;
  }
  const rollChanged = !ed.frame || ed.frame.rollId !== frame.rollId;
  saver.clear();
  ed.frame = frame;
  ed.camToSRGB = reply.camToSRGB || null;
  save('devFrame', frame.id);
  ed.recipe = copyRecipe(frame.params);
  history.reset(JSON.stringify(ed.recipe));
  ed.view = { zoom: 1, panX: 0, panY: 0 };
  pictureError = '';
  failedKey = '';
  if (dom) {
    dom.empty.hidden = true;
    dom.panel.classList.remove('idle');
    dom.panel.inert = false;
  }
  showPictureState();
  drawPanel();
  await loadProxy(true);
  if (seq !== openSeq) return;
  if (rollChanged || !ed.strip.some((f) => f.id === frame.id)) await loadStrip();
  else markStrip();
}

// Loads the proxy when forced or when its source revision changed. A failure
// keeps a picture of the same frame shown before; with none, the stage says
// why there is no picture and the recipe cannot be changed (nor saved) until
// a later load succeeds. A failed source revision is asked for again only
// when forced (opening the frame, a finished ingest) or once the revision
// changed.
async function loadProxy(force) {
  const frame = ed.frame;
  if (!frame || !ensureRenderer()) {
    draw();
    return;
  }
  const key = `${frame.id}/${frame.srcRev}`;
  if (!force && ((pictureOf === frame.id && frame.srcRev === loadedRev) || key === failedKey)) return;
  let bytes;
  try {
    const res = await fetch(`/api/frames/${seg(frame.id)}/proxy`);
    if (!res.ok) {
      const text = await res.text();
      let msg = text.trim() || res.statusText;
      try {
        const data = JSON.parse(text);
        if (data && typeof data.error === 'string') msg = data.error;
      } catch {
        // a plain-text reply is the message
      }
      const err = new Error(msg);
      err.status = res.status;
      throw err;
    }
    bytes = await res.arrayBuffer();
    // Another frame or another source revision was opened meanwhile.
    if (!ed.frame || ed.frame.id !== frame.id || ed.frame.srcRev !== frame.srcRev) return;
    ed.renderer.setProxy(bytes);
  } catch (e) {
    const msg = e && e.message ? e.message : String(e);
    let prompted = false;
    if (e.status === 409) {
      const again = await get(`/frames/${seg(frame.id)}`).catch(() => null);
      if (again && again.frame && again.frame.offline) {
        await archivePrompt(again.frame);
        prompted = true;
      }
    }
    if (!prompted) toast(`Could not load frame: ${msg}`, true);
    if (ed.frame && ed.frame.id === frame.id && pictureOf !== frame.id) {
      pictureError = msg;
      failedKey = key;
      showPictureState();
      draw();
    }
    return;
  }
  loadedRev = frame.srcRev;
  pictureOf = frame.id;
  pictureError = '';
  failedKey = '';
  showPictureState();
  draw();
}

// The stage and panel for whether the open frame's picture can be shown:
// another frame's picture is never left on the stage, and a picture that
// cannot be read is said so in words, with the panel groups that change the
// recipe made inert (marks and notes stay usable).
function showPictureState() {
  if (!dom) return;
  dom.canvas.style.visibility = showsPicture() ? '' : 'hidden';
  const broken = !!ed.frame && !!pictureError;
  dom.broken.hidden = !broken;
  if (broken) {
    dom.brokenName.textContent = `${ed.frame.id} · ${fileNames(ed.frame)}`;
    dom.brokenReason.textContent = pictureError;
  }
  for (const g of groups) {
    const el = built.get(g);
    if (!el || g.needsPicture === false) continue;
    el.inert = broken;
    el.classList.toggle('idle', broken);
  }
}

// Nothing unsent or in flight that an outside reload could overwrite.
const settled = () => !saver.saving && !saver.dirty && serverEdits === 0;

// Reloads started so far; only the newest one's reply is taken, since
// replies on separate connections may arrive in any order.
let reloads = 0;

// Fetches the frame again and takes its recipe (undo and redo stay). An
// outside change (ifSettled) is taken only when no edit started meanwhile.
// retry asks again for a picture that could not be read.
async function reload({ ifSettled = false, retry = false } = {}) {
  if (!ed.frame) return;
  const id = ed.frame.id;
  const gen = recipeGen;
  const seq = ++reloads;
  const reply = await get(`/frames/${seg(id)}`);
  if (!ed.frame || ed.frame.id !== id || !reply || !reply.frame || seq !== reloads) return;
  // The page changed the recipe meanwhile: this copy may be older.
  if (ifSettled && (!settled() || recipeGen !== gen)) return;
  ed.frame = reply.frame;
  ed.camToSRGB = reply.camToSRGB || null;
  ed.recipe = copyRecipe(reply.frame.params);
  history.last = JSON.stringify(ed.recipe);
  drawPanel();
  await loadProxy(retry && !!pictureError);
  draw();
}

// The dialog for a frame whose originals are in the roll's archive.
async function archivePrompt(frame) {
  const hint = h('p', { class: 'dim' },
    "Its originals are in the roll's archive; only a preview is on disk. Bringing it back copies the originals from the archive (its drive must be connected).");
  const v = await dialog('This frame is archived', [{
    name: 'choice', label: 'Choose', type: 'select', value: 'frame', options: [
      { value: 'frame', label: 'Bring back this frame and edit it' },
      { value: 'roll', label: 'Bring back the whole roll' },
      { value: 'look', label: 'Just look at the preview' },
    ],
  }], 'OK', hint);
  if (!v) return;
  if (v.choice === 'look') {
    const frames = (await get(`/frames?roll=${seg(frame.rollId)}`)) || [];
    const i = Math.max(0, frames.findIndex((f) => f.id === frame.id));
    viewer.viewArchived(frames, i, frame.rollId);
    return;
  }
  await post(`/rolls/${seg(frame.rollId)}/bringback`, { frames: v.choice === 'frame' ? [frame.id] : [] });
  toast('Bringing it back from the archive…');
  pollBack(frame.id, openSeq);
}

// Polls until the frame is back, then opens it.
function pollBack(id, seq) {
  let tries = 0;
  const tick = async () => {
    if (seq !== openSeq) return;
    tries++;
    const reply = await get(`/frames/${seg(id)}`).catch(() => null);
    if (seq !== openSeq) return;
    if (reply && reply.frame && !reply.frame.offline) {
      open(id);
      return;
    }
    if (tries >= BRING_BACK_TRIES) {
      toast('Still copying from the archive — open the frame again when the top bar shows it finished', true);
      return;
    }
    setTimeout(tick, BRING_BACK_POLL);
  };
  setTimeout(tick, BRING_BACK_POLL);
}

// ---- the strip ----

async function loadStrip() {
  const roll = (ed.frame && ed.frame.rollId) || state.roll;
  if (!roll) {
    ed.strip = [];
  } else {
    const frames = await get(`/frames?roll=${seg(roll)}`);
    ed.strip = Array.isArray(frames) ? frames : [];
  }
  drawStrip();
}

function drawStrip() {
  if (!dom) return;
  dom.strip.replaceChildren(...ed.strip.map((f) => {
    const img = h('img', { alt: '' });
    const el = h('button', {
      type: 'button',
      class: ['dev-thumb', f.analyzed ? '' : 'pending', f.label ? `label-${f.label}` : ''],
      'data-id': f.id,
      title: f.analyzed ? '' : 'not analysed yet',
      onclick: () => open(f.id),
    },
    img,
    h('span', { class: 'dev-thumb-line' },
      `#${f.index}`,
      f.heart ? h('span', { class: 'heart' }, ' ♥') : null,
      f.rating ? h('span', { class: 'stars' }, ' ' + '★'.repeat(Math.min(5, num(f.rating)))) : null));
    thumb(f, (t) => {
      if (t.src) img.src = t.src;
      if (!t.error) return;
      // In place of the picture: why there is none.
      el.classList.remove('pending');
      el.classList.add('failed');
      el.title = t.error;
      img.replaceWith(h('span', { class: 'dev-thumb-error' }, '⚠ ', t.error));
    });
    return el;
  }));
  markStrip();
}

function markStrip() {
  if (!dom) return;
  let cur = null;
  for (const el of dom.strip.children) {
    const on = !!ed.frame && el.dataset.id === ed.frame.id;
    el.classList.toggle('current', on);
    if (on) cur = el;
  }
  cur?.scrollIntoView?.({ block: 'nearest' });
}

// ---- drawing ----

function stageSize() {
  const r = dom.stage.getBoundingClientRect();
  return { w: r.width, h: r.height };
}

function geometry(recipe) {
  if (!ed.renderer || !showsPicture()) return null;
  try {
    return ed.renderer.geometry(recipe || ed.recipe);
  } catch {
    return null;
  }
}

// The output size of the current geometry in proxy pixels.
function outSize() {
  const g = geometry();
  if (!g) return { w: num(ed.frame?.width), h: num(ed.frame?.height) };
  return { w: num(g.outW), h: num(g.outH) };
}

// The picture's size after the quarter turns, in proxy pixels.
function orientedSize() {
  const g = geometry();
  if (g) return { w: num(g.oriW), h: num(g.oriH) };
  const odd = ((num(ed.recipe?.rotate90) % 4) + 4) % 2 === 1;
  const w = num(ed.frame?.width);
  const hh = num(ed.frame?.height);
  return odd ? { w: hh, h: w } : { w, h: hh };
}

function draw() {
  if (!dom) return;
  const r = ed.renderer;
  if (r && showsPicture() && ed.recipe) {
    const t = tools.get(ed.tool);
    const params = t && t.renderParams ? t.renderParams(ed, ed.recipe) : ed.recipe;
    r.opts.before = before;
    r.opts.clip = !!dom.clip?.checked;
    r.render(params, ed.camToSRGB, ed.view);
  }
  drawOverlay();
  dom.hud.textContent = hudText(ed.frame && ed.frame.id, ed.view.zoom, before);
  dom.hud.hidden = !ed.frame;
}

function drawOverlay() {
  const c = dom.overlay;
  const dpr = globalThis.devicePixelRatio || 1;
  const { w, h: ht } = stageSize();
  const bw = Math.max(1, Math.round(w * dpr));
  const bh = Math.max(1, Math.round(ht * dpr));
  if (c.width !== bw || c.height !== bh) {
    c.width = bw;
    c.height = bh;
  }
  const g2 = c.getContext('2d');
  if (!g2) return;
  g2.setTransform(1, 0, 0, 1, 0, 0);
  g2.clearRect(0, 0, bw, bh);
  const t = tools.get(ed.tool);
  if (!t || !t.draw || !ed.frame) return;
  g2.setTransform(dpr, 0, 0, dpr, 0, 0);
  t.draw(ed, g2);
}

function fit() {
  ed.view = { zoom: 1, panX: 0, panY: 0 };
  draw();
}

function toggleZoom() {
  if (ed.view.zoom !== 1) {
    fit();
    return;
  }
  const { w, h: ht } = stageSize();
  const out = outSize();
  if (!out.w || !out.h) return;
  ed.view = { zoom: Math.min(MAX_ZOOM, pixelZoom(w, ht, out.w, out.h, globalThis.devicePixelRatio || 1)), panX: 0, panY: 0 };
  draw();
}

// ---- tools ----

function setTool(name) {
  // Tools work on the picture: none starts while it cannot be read.
  if (name && name !== ed.tool && pictureError) return;
  const cur = ed.tool ? tools.get(ed.tool) : null;
  const next = name && name !== ed.tool ? tools.get(name) : null;
  if (name && name !== ed.tool && !next) return;
  if (cur) {
    ed.tool = '';
    cur.leave?.(ed);
    cur.button?.classList.remove('active');
  }
  ed.tool = '';
  if (next) {
    ed.tool = name;
    next.button?.classList.add('active');
    next.enter?.(ed);
  }
  if (dom) {
    dom.overlay.style.cursor = next ? (next.cursor ?? '') : '';
    dom.hint.textContent = next ? next.hint || '' : '';
    dom.hint.hidden = !next || !next.hint;
  }
  draw();
}

// ---- the panel ----

function drawPanel() {
  if (!dom) return;
  for (const g of groups) {
    try {
      g.update?.(ed);
    } catch (e) {
      console.warn(`panel group ${g.id}:`, e);
    }
  }
}

// Builds groups not built yet and puts every group's element in order.
function placeGroups() {
  const els = [];
  for (const g of groups) {
    if (!built.has(g)) {
      let el = null;
      try {
        el = g.build(ed);
      } catch (e) {
        console.warn(`panel group ${g.id}:`, e);
      }
      built.set(g, el);
    }
    const el = built.get(g);
    if (el) els.push(el);
  }
  dom.groups.replaceChildren(...els);
  if (ed.frame) drawPanel();
  showPictureState();
}

const stockRow = (key) => (state.stocks || []).find((s) => s.Key === key);
const act = (fn) => guard(fn);

function ratingGroup() {
  const heart = h('button', { type: 'button', class: 'dev-heart', title: 'Heart (H)',
    onclick: act(() => patchFrame({ heart: !ed.frame.heart })) }, '♡');
  const stars = [1, 2, 3, 4, 5].map((n) => h('button', { type: 'button', class: 'dev-star', title: `${n}`,
    onclick: act(() => patchFrame({ rating: starClick(ed.frame.rating, n) })) }, '☆'));
  const label = h('select', { class: 'dev-label', title: 'Colour label',
    onchange: act(() => patchFrame({ label: label.value })) },
  LABELS.map((l) => h('option', { value: l }, l || '—')));
  const desc = h('div', { class: 'dev-desc dim' });
  const warn = h('div', { class: 'dev-warn' });
  const target = h('div', { class: 'dev-target' });
  return {
    id: 'rating',
    order: 10,
    needsPicture: false,
    build: () => h('div', { class: 'group dev-rating' }, h('div', { class: 'row' }, heart, ...stars, label), desc, warn, target),
    update: () => {
      const f = ed.frame || {};
      heart.textContent = f.heart ? '♥' : '♡';
      heart.classList.toggle('on', !!f.heart);
      stars.forEach((s, i) => {
        s.textContent = num(f.rating) > i ? '★' : '☆';
      });
      label.value = LABELS.includes(f.label) ? f.label : '';
      desc.textContent = describe(ed.frame);
      const lines = Array.isArray(f.diagnostics) ? f.diagnostics : [];
      warn.replaceChildren(...lines.map((l) => h('div', {}, '⚠ ' + l)));
      warn.hidden = !lines.length;
      target.replaceChildren();
      if (f.target) target.append(`🎯 ${f.target.kind || ''} found. ${f.target.result || ''}`);
      target.hidden = !f.target;
    },
  };
}

function filmGroup() {
  const stock = h('select', { class: 'dev-stock', title: 'Film stock',
    onchange: act(() => changeStock(stock.value, false)) });
  const balance = h('select', { class: 'dev-balance',
    onchange: act(async () => {
      ed.recipe.balance = balance.value;
      history.snapshot(JSON.stringify(ed.recipe));
      saver.mark();
      await analyze({ keepBase: true, keepGeometry: true });
    }) },
  h('option', { value: '' }, 'Balance: Neutral, v1.5 net (default)'),
  h('option', { value: 'lab' }, 'Balance: Lab'));
  const auto = h('button', { type: 'button', title: 'Detect base, rotation, crop and levels (A)',
    onclick: act(() => analyze({})) }, 'Auto');
  const levels = h('div', { class: 'dev-levels dim' });
  return {
    id: 'film',
    order: 20,
    build: () => h('div', { class: 'group' }, h('h3', {}, 'Film'), stock, h('div', { class: 'row' }, balance, auto), levels),
    update: () => {
      const r = ed.recipe || {};
      const list = state.stocks || [];
      const opts = list.map((s) => h('option', { value: s.Key }, s.Name));
      if (r.stock && !list.some((s) => s.Key === r.stock)) opts.unshift(h('option', { value: r.stock }, r.stock));
      stock.replaceChildren(...opts);
      stock.value = r.stock || '';
      balance.value = r.balance === 'lab' ? 'lab' : '';
      levels.textContent = levelsLine(r);
    },
  };
}

function toneGroup() {
  const rows = SLIDERS.map(([key, text, min, max, step]) => {
    const input = h('input', { type: 'range', min, max, step, 'data-key': key });
    const value = h('span', { class: 'dev-value' });
    input.addEventListener('input', () => {
      ed.recipe[key] = Number(input.value);
      value.textContent = sliderText(key, ed.recipe[key]);
      change();
    });
    input.addEventListener('change', () => commit());
    const name = h('span', { class: 'dev-name', title: 'Double-click: default' }, text);
    name.addEventListener('dblclick', () => {
      ed.recipe[key] = resetValue(key, stockRow(ed.recipe.stock));
      input.value = String(ed.recipe[key]);
      value.textContent = sliderText(key, ed.recipe[key]);
      change();
      commit();
    });
    const row = h('label', { class: 'dev-slider' }, name, input, value);
    return { key, input, value, row };
  });
  const check = (text, title, onchange) => {
    const input = h('input', { type: 'checkbox', onchange });
    return { input, row: h('label', { class: 'dev-switch', title }, input, ' ', text) };
  };
  const colorimetric = check('Camera colour matrix', '', () => {
    ed.recipe.colorimetric = colorimetric.input.checked;
    change();
    commit();
  });
  const restore = check('Restore faded colour',
    'Faded slide: map each colour layer’s density range onto green’s, removing the cast that faded dyes leave', () => {
      ed.recipe.restore = restore.input.checked;
      change();
      commit();
    });
  const clip = check('Clipping', '', () => draw());
  const reset = h('button', { type: 'button', title: 'Reset to stock defaults',
    onclick: act(() => changeStock(ed.recipe.stock, true)) }, 'Reset');
  return {
    id: 'tone',
    order: 30,
    build: () => {
      dom.clip = clip.input;
      return h('div', { class: 'group' }, h('h3', {}, 'Tone & colour'), rows.map((r) => r.row),
        colorimetric.row, restore.row, clip.row, h('div', { class: 'row' }, reset));
    },
    update: () => {
      const r = ed.recipe || {};
      for (const s of rows) {
        s.input.value = String(num(r[s.key]));
        s.value.textContent = sliderText(s.key, r[s.key]);
        if (s.key === 'filmGamma') s.row.hidden = !showsFilmGamma(r);
      }
      colorimetric.input.checked = !!r.colorimetric;
      restore.input.checked = !!r.restore;
      restore.row.hidden = r.mode !== 'e6';
    },
  };
}

function notesGroup() {
  const tags = h('input', { type: 'text', class: 'dev-tags', placeholder: 'tags, comma separated',
    onchange: act(() => patchFrame({ tags: splitTags(tags.value) })) });
  const notes = h('textarea', { class: 'dev-notes', rows: 3, placeholder: 'notes',
    onchange: act(() => patchFrame({ notes: notes.value })) });
  return {
    id: 'notes',
    order: 90,
    needsPicture: false,
    build: () => h('div', { class: 'group' }, h('h3', {}, 'Notes'), tags, notes),
    update: () => {
      const f = ed.frame || {};
      if (document.activeElement !== tags) tags.value = (f.tags || []).join(', ');
      if (document.activeElement !== notes) notes.value = f.notes || '';
    },
  };
}

// ---- pointer and wheel ----

function pointOf(ev) {
  const r = dom.overlay.getBoundingClientRect();
  const x = ev.clientX - r.left;
  const y = ev.clientY - r.top;
  const vr = ed.renderer && ed.renderer.viewRect;
  if (!vr || !vr.w || !vr.h) return { x, y, u: 0, v: 0 };
  return { x, y, u: (x - vr.x) / vr.w, v: (y - vr.y) / vr.h };
}

let press = null; // {tool: bool, x, y, panX, panY, panning}

function onDown(ev) {
  if (!ed.frame || ev.button !== 0) return;
  const t = tools.get(ed.tool);
  const pt = pointOf(ev);
  dom.overlay.setPointerCapture?.(ev.pointerId);
  if (t && t.down && t.down(ed, ev, pt)) {
    press = { tool: true };
    return;
  }
  press = { tool: false, x: ev.clientX, y: ev.clientY, panX: ed.view.panX, panY: ed.view.panY, panning: false };
}

function onMove(ev) {
  const t = tools.get(ed.tool);
  if (press && !press.tool) {
    const dx = ev.clientX - press.x;
    const dy = ev.clientY - press.y;
    if (!press.panning && ed.view.zoom > 1 && panStarted(dx, dy)) press.panning = true;
    if (press.panning) {
      ed.view = { ...ed.view, panX: press.panX + dx, panY: press.panY + dy };
      draw();
    }
    return;
  }
  if (t && t.move && ed.frame) t.move(ed, ev, pointOf(ev));
}

function onUp(ev) {
  const p = press;
  press = null;
  if (!p || !p.tool) return;
  const t = tools.get(ed.tool);
  if (t && t.up) t.up(ed, ev, pointOf(ev));
}

function onWheel(ev) {
  if (!ed.frame) return;
  ev.preventDefault();
  const r = dom.stage.getBoundingClientRect();
  const mx = ev.clientX - r.left - r.width / 2;
  const my = ev.clientY - r.top - r.height / 2;
  ed.view = wheelZoom(ed.view, ev.deltaY, mx, my);
  draw();
}

function onDblClick() {
  if (!ed.frame || ed.tool) return;
  toggleZoom();
}

// ---- keys ----

function stepFrame(step) {
  const next = ed.frame && neighbour(ed.strip, ed.frame.id, step);
  if (next) open(next.id);
  return true;
}

const needFrame = (fn) => (e, ev) => {
  if (!e.frame) return false;
  fn(e, ev);
  return true;
};

registerKey('arrowright', () => stepFrame(1));
registerKey('arrowleft', () => stepFrame(-1));
registerKey('h', needFrame(() => guard(() => patchFrame({ heart: !ed.frame.heart }))()));
for (const n of [0, 1, 2, 3, 4, 5]) {
  registerKey(String(n), (e, ev) => {
    if (!e.frame || ev.altKey) return false;
    guard(() => patchFrame({ rating: n }))();
    return true;
  });
}
registerKey('a', needFrame(() => guard(() => analyze({}))()));
registerKey('enter', (e) => {
  if (!e.tool) return false;
  setTool('');
  return true;
});
registerKey('escape', (e) => {
  if (!e.tool) return false;
  setTool('');
  return true;
});
registerKey('f', needFrame(() => toggleZoom()));
// Stand-ins until their tools land: W neutral picker, K chart tool, B base
// picker, D heal brush, T triage box.
for (const k of ['w', 'k', 'b', 'd', 't']) registerKey(k, () => false);

// Named keys arrive as "ArrowLeft", "Enter", …: they are looked up lower-cased.
const keyName = (ev) => String(ev.key || '').toLowerCase();

// Keys that act while the open frame's picture cannot be read: moving
// between frames and the marks.
const WITHOUT_PICTURE = new Set(['arrowright', 'arrowleft', 'h', '0', '1', '2', '3', '4', '5']);

export function onKey(ev) {
  if (ev.ctrlKey || ev.metaKey) {
    if (keyName(ev) !== 'z' || !ed.frame) return false;
    undoRedo(!ev.shiftKey);
    return true;
  }
  if (ed.frame && pictureError && !WITHOUT_PICTURE.has(keyName(ev))) return false;
  if (ev.key === '\\') {
    if (!ed.frame) return false;
    if (!before) {
      before = true;
      draw();
    }
    return true;
  }
  const fn = keys.get(keyName(ev));
  if (!fn) return false;
  return !!fn(ed, ev);
}

export function onKeyUp(ev) {
  if (ev.key === '\\' && before) {
    before = false;
    draw();
  }
}

// ---- the view contract ----

export function init() {
  const section = document.getElementById('view-develop');
  if (!section) return;
  const canvas = h('canvas', { class: 'dev-canvas' });
  const overlay = h('canvas', { class: 'dev-overlay' });
  const empty = h('div', { class: 'dev-empty' }, h('h3', {}, 'Nothing selected'),
    h('p', { class: 'dim' }, 'Capture or import frames, then pick one from the strip.'));
  const brokenName = h('p', { class: 'dev-broken-name' });
  const brokenReason = h('p', { class: 'dev-broken-reason' });
  const broken = h('div', { class: 'dev-broken', hidden: true, role: 'status' },
    h('h3', {}, "This frame's picture can't be read"), brokenName, brokenReason,
    h('p', { class: 'dim' }, 'Its settings stay as they are until the picture can be read.'));
  const hud = h('div', { class: 'hud dev-hud', hidden: true });
  const hint = h('div', { class: 'hud dev-hint', hidden: true });
  const spinner = h('div', { class: 'dev-spinner', hidden: true, title: 'Working…' });
  const stage = h('div', { class: 'stage dev-stage' }, canvas, overlay, empty, broken, hud, hint, spinner);
  const strip = h('div', { class: 'dev-strip' });
  const groupsEl = h('div', { class: 'dev-groups' });
  const panel = h('div', { class: 'panel idle dev-panel' }, groupsEl, h('div', { class: 'dev-keys dim' }, KEY_HINT));
  panel.inert = true;
  section.replaceChildren(strip, stage, panel);
  dom = {
    section, canvas, overlay, empty, broken, brokenName, brokenReason, hud, hint, spinner, stage, strip, groups: groupsEl, panel,
    clip: null, noGL: false,
  };
  Object.assign(ed, { canvas, overlay, stage });

  for (const g of [ratingGroup(), filmGroup(), toneGroup(), notesGroup()]) registerGroup(g);
  placeGroups();

  overlay.addEventListener('pointerdown', onDown);
  overlay.addEventListener('pointermove', onMove);
  overlay.addEventListener('pointerup', onUp);
  overlay.addEventListener('pointercancel', onUp);
  overlay.addEventListener('wheel', onWheel, { passive: false });
  overlay.addEventListener('dblclick', onDblClick);
  new ResizeObserver(() => {
    if (shown) draw();
  }).observe(stage);

  subscribe('open', (id) => {
    publish('view', 'develop');
    open(id);
  });
  subscribe('library', (ev) => {
    if (ev && ev.kind === 'frame' && ed.frame && ev.id === ed.frame.id && settled()) {
      reload({ ifSettled: true }).catch((e) => console.warn(e));
    }
    if (shown) loadStrip().catch((e) => console.warn(e));
  });
  // A finished ingest may come while an edit is unsaved: the edit wins, and
  // the save's reply brings the new source revision (and proxy) with it.
  subscribe('ingested', (ev) => {
    if (ev && ed.frame && ev.id === ed.frame.id) reload({ ifSettled: true, retry: true }).catch((e) => console.warn(e));
  });
  subscribe('roll', () => {
    if (shown) loadStrip().catch((e) => console.warn(e));
  });
}

export function show() {
  shown = true;
  loadStrip().catch((e) => console.warn(e));
  if (!ed.frame) {
    const id = load('devFrame');
    if (id) {
      const seq = ++openSeq;
      openFrame(id, seq).catch((e) => console.warn(e)).finally(() => {
        if (seq === openSeq) busy(false);
      });
    }
  } else {
    draw();
  }
}

export function hide() {
  shown = false;
  if (before) before = false;
  guard(flush)();
}
