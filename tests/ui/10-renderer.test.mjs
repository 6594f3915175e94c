// The browser's renderer (gl.js) against the server's own converter and
// geometry, in headless chromium with SwiftShader's WebGL2: the same proxy
// drawn by both must give the same colours and put every landmark in the
// same place. Without WebGL2 these tests fail; they never skip.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { serverAndBrowser, openPage, assertClean, load, shot } from './harness.mjs';
import { makeSource, addFrame, setRecipe, mountRenderer, draw, serverRender, meanOf, vectorRecipe }
  from './fixtures/renderer/scene.mjs';

let server;
let browser;
serverAndBrowser((s, b) => {
  server = s;
  browser = b;
});

const W = 600;
const H = 400;

// sRGB encoding of a linear value, 0..255 before rounding.
const srgb255 = (x) => {
  const v = Math.min(1, Math.max(0, x));
  return 255 * (v <= 0.0031308 ? 12.92 * v : 1.055 * v ** (1 / 2.4) - 0.055);
};

const worst = (a, b) => Math.max(...a.map((v, i) => Math.abs(v - b[i])));
const fmt = (v) => `[${v.map((x) => x.toFixed(1)).join(', ')}]`;

async function rendererPage() {
  const page = await openPage(browser, { clock: false });
  await load(page, server);
  return page;
}

// A learned style: three curves of 33 knots on the display scale.
function styleCurves() {
  const knots = (f) => Array.from({ length: 33 }, (_, i) => f(i / 32));
  return [knots((x) => x ** 0.8), knots((x) => 0.5 - 0.5 * Math.cos(Math.PI * x)), knots((x) => x ** 1.25)];
}

// A positive scan drawn straight: no tone curve, levels as ingest stores
// them for a positive (so the server does not analyse it again).
const straight = () => ({ ...vectorRecipe('pos-identity'), dhi: [1, 1, 1] });

test('the converted colours match the server render within 2/255', async (t) => {
  const { bytes, desc } = makeSource('patches', W, H);
  const id = await addFrame(server, bytes, 'Patches');
  const page = await rendererPage();
  await mountRenderer(page, id, W, H);
  const recipes = [
    ['c41', vectorRecipe('c41')],
    ['bw', vectorRecipe('bw')],
    ['e6 with restoration', vectorRecipe('e6-restore')],
    ['pos', { ...straight(), exposure: 0.4, saturation: 1.3, temp: 0.2 }],
    ['calibration in rec2020', vectorRecipe('c41-calib-rec2020')],
    ['style', { ...vectorRecipe('c41'), style: { name: 'test', curves: styleCurves(), strength: 0.75 } }],
    // Vignetting darkens the negative towards its corners (by the film's
    // gamma), which the conversion shows brighter; the slight
    // distortion moves no window off its patch.
    ['c41 with lens vignetting', { ...vectorRecipe('c41'),
      lens: { maker: 'Test', model: 'Test 50mm', distModel: 'poly3', dist: [-0.01, 0, 0], vig: [-0.5, 0, 0] } }],
  ];
  for (const [name, recipe] of recipes) {
    await t.test(name, async () => {
      const { params, cam } = await setRecipe(server, id, recipe);
      const gl = await draw(page, params, cam);
      await shot(page, `renderer-parity-${name.replaceAll(' ', '-')}`);
      assert.equal(gl.error, 0, 'GL error');
      assert.deepEqual([gl.w, gl.h], [W, H]);
      assert.deepEqual(gl.viewRect, { x: 0, y: 0, w: W, h: H });
      const sv = await serverRender(page, id, W);
      assert.deepEqual([sv.w, sv.h], [W, H]);
      const bad = [];
      const levels = [];
      for (const win of desc.windows) {
        const a = meanOf(gl, win);
        const b = meanOf(sv, win);
        levels.push(...b);
        if (worst(a, b) > 2) bad.push(`${win.what}: browser ${fmt(a)} server ${fmt(b)}`);
      }
      assert.deepEqual(bad, [], `${bad.length} of ${desc.windows.length} windows differ by more than 2/255`);
      // The comparison means something only when the picture is neither
      // blank nor flat.
      assert.ok(Math.max(...levels) - Math.min(...levels) > 100, `levels ${Math.min(...levels)}..${Math.max(...levels)}`);
    });
  }
  assertClean(page);
});

test('"before" shows the source × 2.5 with the geometry and without the lens', async () => {
  const { bytes, desc } = makeSource('patches', W, H);
  const id = await addFrame(server, bytes, 'Before');
  const page = await rendererPage();
  await mountRenderer(page, id, W, W);
  // One clockwise turn and a lens that would darken the corners and bend
  // the picture if it were applied.
  const lens = { maker: 'Test', model: 'Test 28mm', distModel: 'poly3', dist: [-0.2, 0, 0], vig: [-0.9, 0, 0] };
  const { params, cam } = await setRecipe(server, id, { ...vectorRecipe('c41'), rotate90: 1, lens });
  const gl = await draw(page, params, cam, { before: true });
  await shot(page, 'renderer-before');
  assert.equal(gl.error, 0, 'GL error');
  // The turned picture is H x W and fills the square canvas's height.
  assert.deepEqual(gl.viewRect, { x: (W - H) / 2, y: 0, w: H, h: W });
  const bad = [];
  for (const [i, p] of desc.patches.entries()) {
    const win = desc.windows[i];
    // A clockwise turn takes source (x, y) to (H − y, x).
    const at = { x: gl.viewRect.x + H - (win.y + win.h), y: win.x, w: win.h, h: win.w };
    const got = meanOf(gl, at);
    const want = p.rgb.map((v) => srgb255(2.5 * v));
    if (worst(got, want) > 2) bad.push(`patch ${i}: ${fmt(got)} want ${fmt(want)}`);
  }
  assert.deepEqual(bad, []);
  assertClean(page);
});

// Connected areas of strongly coloured pixels inside rect (4-neighbours):
// centroid (pixel centres), size, mean colour and whether one touches the
// rectangle's edge.
function blobs(img, rect) {
  const seen = new Uint8Array(img.w * img.h);
  const x1 = rect.x + rect.w;
  const y1 = rect.y + rect.h;
  const coloured = (i) => {
    const o = i * 4;
    const [r, g, b] = [img.data[o], img.data[o + 1], img.data[o + 2]];
    return Math.max(r, g, b) - Math.min(r, g, b) > 100;
  };
  const out = [];
  for (let y = rect.y; y < y1; y++) {
    for (let x = rect.x; x < x1; x++) {
      const start = y * img.w + x;
      if (seen[start] || !coloured(start)) continue;
      const blob = { n: 0, sx: 0, sy: 0, rgb: [0, 0, 0], touches: false, pts: [] };
      const stack = [start];
      seen[start] = 1;
      while (stack.length) {
        const i = stack.pop();
        const px = i % img.w;
        const py = (i - px) / img.w;
        blob.n++;
        blob.sx += px + 0.5;
        blob.sy += py + 0.5;
        blob.pts.push([px + 0.5, py + 0.5]);
        for (let c = 0; c < 3; c++) blob.rgb[c] += img.data[i * 4 + c];
        if (px === rect.x || py === rect.y || px === x1 - 1 || py === y1 - 1) blob.touches = true;
        for (const [nx, ny] of [[px - 1, py], [px + 1, py], [px, py - 1], [px, py + 1]]) {
          if (nx < rect.x || ny < rect.y || nx >= x1 || ny >= y1) continue;
          const j = ny * img.w + nx;
          if (!seen[j] && coloured(j)) {
            seen[j] = 1;
            stack.push(j);
          }
        }
      }
      out.push({ cx: blob.sx / blob.n, cy: blob.sy / blob.n, n: blob.n, rgb: blob.rgb.map((v) => v / blob.n),
        touches: blob.touches, pts: blob.pts });
    }
  }
  return out;
}

function hueOf([r, g, b]) {
  const mx = Math.max(r, g, b);
  const d = mx - Math.min(r, g, b);
  let h = mx === r ? ((g - b) / d) % 6 : mx === g ? (b - r) / d + 2 : (r - g) / d + 4;
  h *= 60;
  return h < 0 ? h + 360 : h;
}

// The markers found whole in a picture, by index of make_source.py's list
// (identified by hue), each with its centroid as fractions of rect and its
// pixels' centres.
function markersIn(img, rect, desc, minPixels) {
  const found = new Map();
  for (const b of blobs(img, rect)) {
    if (b.touches || b.n < minPixels) continue;
    const hue = hueOf(b.rgb);
    const k = desc.markers.findIndex((m) => Math.min(Math.abs(m.hue - hue), 360 - Math.abs(m.hue - hue)) < 15);
    assert.ok(k >= 0, `a coloured area of hue ${hue.toFixed(0)} that is no marker`);
    assert.ok(!found.has(k), `marker ${k} found twice`);
    const uv = ([x, y]) => [(x - rect.x) / rect.w, (y - rect.y) / rect.h];
    const [u, v] = uv([b.cx, b.cy]);
    found.set(k, { u, v, px: b.pts });
  }
  return found;
}

test('landmarks land where outToSrc and the server put them', async (t) => {
  const { bytes, desc } = makeSource('checker', W, H);
  const id = await addFrame(server, bytes, 'Checker');
  const page = await rendererPage();
  await mountRenderer(page, id, W, W);
  const crop = { X: 0.12, Y: 0.1, W: 0.7, H: 0.75 };
  const quad = [[0.06, 0.1], [0.92, 0.03], [0.97, 0.94], [0.03, 0.88]];
  const lens = { maker: 'Test', model: 'Test 35mm', distModel: 'poly3', dist: [-0.08, 0, 0],
    tca: [1.002, 0, 0, 0.998, 0, 0], vig: [-0.4, 0, 0] };
  // Each case names the recipe and how many markers must show whole.
  const cases = [
    ['plain', {}, 9],
    ['turned clockwise', { rotate90: 1 }, 9],
    ['turned back and mirrored', { rotate90: 3, flipH: true }, 9],
    ['mirrored', { flipH: true }, 9],
    ['straightened', { angle: 6 }, 7],
    ['cropped', { crop }, 6],
    ['turned, straightened and cropped', { rotate90: 1, angle: -4, crop }, 5],
    ['keystone', { quad }, 9],
    ['lens', { lens }, 9],
    ['lens with manual distortion and a crop', { lens: { ...lens, manualDist: 0.15 }, crop }, 4],
    ['keystone with lens', { quad, lens }, 8],
    ['whole capture ignores crop, keystone and lens', { border: 'full', crop, quad, lens }, 9],
  ];
  for (const [name, geometry, least] of cases) {
    await t.test(name, async () => {
      const { params, cam } = await setRecipe(server, id, { ...straight(), ...geometry });
      const gl = await draw(page, params, cam);
      await shot(page, `renderer-geometry-${name.replaceAll(/[ ,]+/g, '-')}`);
      assert.equal(gl.error, 0, 'GL error');
      const vr = gl.viewRect;
      const disc = Math.PI * desc.markers[0].r ** 2;
      const inCanvas = markersIn(gl, vr, desc, 0.3 * disc * (vr.w / W) ** 2);
      assert.ok(inCanvas.size >= least, `${inCanvas.size} markers whole in the canvas, want at least ${least}`);

      // Every marker maps back to its own place in the source. Its pixels
      // are taken back one by one and averaged, each weighted by the
      // source area it covers (from its neighbours' positions), which gives
      // the disc's centre even where the lens or keystone bends and
      // stretches it.
      const back = await page.evaluate(({ params, blobs, vr }) => blobs.map((pts) => {
        const at = new Map();
        for (const [x, y] of pts) at.set(`${x},${y}`, window.parity.renderer.outToSrc(params, (x - vr.x) / vr.w, (y - vr.y) / vr.h));
        // The change of the source position per output pixel along one axis.
        const slope = (x, y, dx, dy) => {
          const a = at.get(`${x - dx},${y - dy}`) ?? at.get(`${x},${y}`);
          const b = at.get(`${x + dx},${y + dy}`) ?? at.get(`${x},${y}`);
          const n = (at.has(`${x - dx},${y - dy}`) ? 1 : 0) + (at.has(`${x + dx},${y + dy}`) ? 1 : 0);
          return [(b[0] - a[0]) / n, (b[1] - a[1]) / n];
        };
        const s = [0, 0];
        let total = 0;
        for (const [x, y] of pts) {
          const [gx, gy] = [slope(x, y, 1, 0), slope(x, y, 0, 1)];
          const area = Math.abs(gx[0] * gy[1] - gx[1] * gy[0]);
          const [sx, sy] = at.get(`${x},${y}`);
          s[0] += area * sx;
          s[1] += area * sy;
          total += area;
        }
        return [s[0] / total, s[1] / total];
      }), { params, blobs: [...inCanvas.values()].map((m) => m.px), vr });
      const far = [];
      [...inCanvas.keys()].forEach((k, i) => {
        const m = desc.markers[k];
        const [sx, sy] = back[i];
        const d = Math.hypot(sx * W - m.x, sy * H - m.y);
        if (d > 0.6) far.push(`marker ${k}: outToSrc (${(sx * W).toFixed(1)}, ${(sy * H).toFixed(1)}) want (${m.x}, ${m.y})`);
      });

      // The server shows the same markers at the same places.
      const sv = await serverRender(page, id, W);
      assert.ok(Math.abs(sv.w / sv.h - vr.w / vr.h) < 0.01, `server ${sv.w}x${sv.h}, canvas picture ${vr.w}x${vr.h}`);
      const inServer = markersIn(sv, { x: 0, y: 0, w: sv.w, h: sv.h }, desc, 0.3 * disc * (sv.w / W) ** 2);
      assert.deepEqual([...inServer.keys()].sort(), [...inCanvas.keys()].sort());
      const apart = [];
      for (const [k, m] of inCanvas) {
        const s = inServer.get(k);
        const d = Math.hypot((m.u - s.u) * vr.w, (m.v - s.v) * vr.h);
        if (d > 0.75) apart.push(`marker ${k}: canvas (${m.u.toFixed(4)}, ${m.v.toFixed(4)}) server (${s.u.toFixed(4)}, ${s.v.toFixed(4)})`);
      }
      assert.deepEqual({ far, apart }, { far: [], apart: [] });
    });
  }
  assertClean(page);
});

test('a short or foreign proxy, or a short mask, is refused and the picture kept', async () => {
  const { bytes } = makeSource('patches', W, H);
  const id = await addFrame(server, bytes, 'Damaged');
  const page = await rendererPage();
  await mountRenderer(page, id, W, H);
  const { params, cam } = await setRecipe(server, id, straight());
  const first = await draw(page, params, cam);
  const results = await page.evaluate(() => {
    const { renderer } = window.parity;
    // A proxy of w x h: "KVH1", width and height (little-endian), then
    // w * h * 3 half floats; extra bytes are added or cut at the end.
    const proxy = (w, h, { magic = 'KVH1', extra = 0 } = {}) => {
      const n = Math.max(0, 12 + 6 * w * h + extra);
      const b = new Uint8Array(n);
      for (let i = 0; i < 4 && i < n; i++) b[i] = magic.charCodeAt(i);
      const dv = new DataView(b.buffer);
      if (n >= 12) {
        dv.setUint32(4, w, true);
        dv.setUint32(8, h, true);
      }
      return b.buffer;
    };
    const cases = [
      ['empty', new ArrayBuffer(0)],
      ['header cut short', proxy(2, 2).slice(0, 10)],
      ['one sample short', proxy(2, 2, { extra: -2 })],
      ['one byte too many', proxy(2, 2, { extra: 1 })],
      ['foreign magic', proxy(2, 2, { magic: '\x89PNG' })],
      ['a size the bytes cannot hold', proxy(0xffff, 0xffff, { extra: -6 * 0xffff * 0xffff + 24 })],
    ];
    const refused = cases.map(([name, bytes]) => {
      try {
        renderer.setProxy(bytes);
        return [name, 'accepted'];
      } catch (e) {
        return [name, e.message];
      }
    });
    // A dust mask of 4 x 4 pixels needs 2 bytes of bits.
    const mask = (n) => {
      try {
        renderer.setMask(4, 4, new Uint8Array(n));
        return 'accepted';
      } catch (e) {
        return e.message;
      }
    };
    const masks = [mask(1), mask(2)];
    renderer.clearMask();
    return { refused, masks };
  });
  for (const [name, msg] of results.refused) assert.match(msg, /damaged picture data/, name);
  assert.notEqual(results.masks[0], 'accepted', 'a mask with too few bits');
  assert.equal(results.masks[1], 'accepted');
  // Nothing of the refused data reached the renderer: the frame draws as before.
  const again = await draw(page, params, cam);
  assert.ok(again.data.equals(first.data), 'the picture changed after a refused proxy');
  assertClean(page);
});
