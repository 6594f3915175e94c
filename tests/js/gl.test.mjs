// The renderer's pure parts: half-float decoding against numpy, the prepared
// recipe, keystone and lens-map geometry against the server's own numbers
// (testdata/neg/prepare-vectors.json, written by neg_prepare_vectors_test),
// the converter against testdata/neg/convert-vectors.json through a mirror
// of the shader, and the renderer's input checks with a stand-in GL context.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { spawnSync } from 'node:child_process';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import {
  Renderer,
  half,
  prepare,
  cropOf,
  outCropOf,
  renderCropOf,
  SHOW_OUTSIDE,
  quadOf,
  squareToQuad,
  homApply,
  homInverse,
  lensMapFor,
  lensPoint,
  parseProxy,
} from '../../static/js/gl.js';

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.join(here, '..', '..');
const prepareVectors = JSON.parse(readFileSync(path.join(root, 'testdata/neg/prepare-vectors.json'), 'utf8'));
const convertVectors = JSON.parse(readFileSync(path.join(root, 'testdata/neg/convert-vectors.json'), 'utf8'));

// |got − want| within 1e-6, relative for values above 1.
function near(got, want, what, tol = 1e-6) {
  assert.ok(Math.abs(got - want) <= tol * Math.max(1, Math.abs(want)), `${what}: got ${got}, want ${want}`);
}

function nearAll(got, want, what, tol = 1e-6) {
  assert.equal(got.length, want.length, `${what}: length`);
  want.forEach((w, i) => near(got[i], w, `${what}[${i}]`, tol));
}

// ---- half floats ----

test('half() decodes every binary16 pattern exactly as numpy.float16', () => {
  const script = path.join(here, 'fixtures', 'make_half.py');
  const run = spawnSync('/usr/bin/python3', [script], { maxBuffer: 1 << 21 });
  assert.equal(run.status, 0, `make_half.py failed (python3-numpy needed): ${run.stderr}`);
  const buf = run.stdout;
  assert.equal(buf.length, 65536 * 8);
  const want = new Float64Array(buf.buffer, buf.byteOffset, 65536);
  const bad = [];
  for (let h = 0; h < 65536; h++) {
    const got = half(h);
    if (!(Object.is(got, want[h]) || (Number.isNaN(got) && Number.isNaN(want[h])))) {
      bad.push(`half(0x${h.toString(16)}) = ${got}, numpy ${want[h]}`);
    }
  }
  assert.deepEqual(bad.slice(0, 5), []);
});

// ---- prepare ----

test('prepare: edge cases of the levels, base, film gamma and modes', () => {
  const cases = [
    // [what, recipe, check(prepared)]
    ['equal levels use a range of 0.05', { dlo: [0.3, 0.4, 0.5], dhi: [0.3, 0.4, 0.5] }, (p) => {
      nearAll(p.scale, [20, 20, 20], 'scale');
      assert.equal(p.stops, 4);
    }],
    ['reversed levels too', { dlo: [1, 1, 1], dhi: [0.2, 0.9, 0.99] }, (p) => nearAll(p.scale, [20, 20, 20], 'scale')],
    ['base 0 is full light; flare leaves the base above 1e-6', { base: [0, 0.5, -1], flare: [0, 0.6, 0] }, (p) =>
      nearAll(p.invBase, [1, 1e6, 1], 'invBase')],
    ['base minus flare', { base: [0.8, 0.55, 0.35], flare: [0.1, 0.05, 0] }, (p) =>
      nearAll(p.invBase, [1 / 0.7, 2, 1 / 0.35], 'invBase')],
    ['stops at most 14', { dlo: [0, 0, 0], dhi: [3, 9, 3] }, (p) => assert.equal(p.stops, 14)],
    ['stops from the green range and the film gamma', { dlo: [0, 0.2, 0], dhi: [1, 1.4, 1], filmGamma: 0.5 }, (p) =>
      near(p.stops, 1.2 / (0.5 * Math.log10(2)), 'stops')],
    ['film gamma 0.6 when not set', { dlo: [0, 0.2, 0], dhi: [1, 1.4, 1] }, (p) =>
      near(p.stops, 1.2 / (0.6 * Math.log10(2)), 'stops')],
    ['a calibration gamma counts in mode 0 only', { mode: 'bw', dlo: [0, 0.2, 0], dhi: [1, 1.4, 1], calib: { gamma: 0.4 } },
      (p) => {
        near(p.stops, 1.2 / (0.6 * Math.log10(2)), 'stops');
        assert.equal(p.useCal, false);
        assert.equal(p.sat, 0);
      }],
    ['mode codes', { mode: 'e6' }, (p) => assert.equal(p.mode, 2)],
    ['unknown mode text converts as a colour negative', { mode: 'C41' }, (p) => assert.equal(p.mode, 0)],
    ['"pos" is a straight line', { mode: 'pos', contrast: 2.5, whitePoint: 3 }, (p) => {
      assert.deepEqual([p.mode, p.A, p.K, p.W, p.c], [4, 0, 0, 1, 1]);
    }],
    ['saturation 1 when absent, times the look', { look: [...Array(15).fill(0), 0.2, 0.5, -0.5] }, (p) => {
      near(p.sat, Math.exp(-0.1), 'sat');
      near(p.c, Math.exp(0.1), 'c');
      near(p.black, 0.01, 'black');
    }],
    ['saturation 0 is kept', { saturation: 0 }, (p) => assert.equal(p.sat, 0)],
    ['temperature, tint, exposure and balance', { temp: 1, tint: 1, exposure: 0.5, autoEv: 0.25, wb: [0.1, 0.2, 0.3] },
      (p) => nearAll(p.offs, [0.75 + 0.6 + 0.2 + 0.1, 0.75 - 0.4 + 0.2, 0.75 - 0.6 + 0.2 + 0.3], 'offs')],
    ['black and white point are held like the server holds them', { black: 100, whitePoint: 9 }, (p) => {
      assert.equal(p.black, 0.95);
      near(p.W, 1.6 * 2 ** 12, 'W');
    }],
    ['white point held at -8', { whitePoint: -100 }, (p) => near(p.W, 1.6 * 2 ** -12, 'W')],
    ['contrast held in 0.5..3, 1 when not above 0', { contrast: -1 }, (p) => assert.equal(p.c, 1)],
    ['contrast 9 is 3', { contrast: 9 }, (p) => assert.equal(p.c, 3)],
    ['an unlisted slide stock without levels anchors at 0.13', { mode: 'e6', stock: 'x' }, (p) =>
      nearAll(p.offs, Array(3).fill(0.13 / Math.log10(2) - 0.15), 'offs')],
    ['restore clamps the exponent to 0.4..2.5', { mode: 'e6', stock: 'provia', restore: true, dlo: [0, 0, 0], dhi: [0.1, 1, 5] },
      (p) => nearAll(p.fadeA, [2.5, 1, 0.4], 'fadeA')],
    ['restore needs a green range of 0.05', { mode: 'e6', restore: true, dlo: [0, 0, 0], dhi: [0.1, 0.04, 5] }, (p) =>
      nearAll(p.fadeA, [1, 1, 1], 'fadeA')],
    ['a scanner profile is ignored on negatives', { scanProfile: { m: [2, 0, 0, 0, 2, 0, 0, 0, 2], black: [0.1, 0.1, 0.1] } },
      (p) => {
        assert.equal(p.useMat, false);
        nearAll(p.shBlack, [0, 0, 0], 'shBlack');
      }],
    ['a calibration is ignored on slides', { mode: 'e6', calib: { gamma: 0.4, c: [[2, 0, 0], [0, 2, 0], [0, 0, 2]] } }, (p) => {
      assert.equal(p.useCal, false);
      assert.equal(p.useMat, true);
    }],
  ];
  for (const [what, recipe, check] of cases) {
    try {
      check(prepare(recipe));
    } catch (e) {
      e.message = `${what}: ${e.message}`;
      throw e;
    }
  }
});

test('prepare: with white point 0 and contrast 1 the curve takes 0.18 to 0.18 and 1.6 to 1', () => {
  const p = prepare({ contrast: 1, whitePoint: 0 });
  const curve = (x) => (p.A * x ** p.c) / (x ** p.c + p.K);
  near(curve(0.18), 0.18, 'curve(0.18)', 1e-12);
  near(curve(1.6), 1, 'curve(1.6)', 1e-12);
  // Through the converter mirror as well (a positive with base 1 passes the
  // source through up to the curve).
  const px = prepare({ contrast: 1, whitePoint: 0, dlo: [0, 0, 0], dhi: [1, 1, 1], base: [1, 1, 1] });
  assert.equal(px.A > 0, true);
  near(toneMirror(px, 0.18), 0.18, 'tone(0.18)', 1e-9);
  near(toneMirror(px, 1.6), 1, 'tone(1.6)', 1e-9);
});

test('prepare: a style of strength 2 applies fully, strength 0 not at all', () => {
  const curves = [0, 1, 2].map((ch) => Array.from({ length: 33 }, (_, i) => (i / 32) ** (ch + 2)));
  const full = prepare({ style: { curves, strength: 2 } }).style;
  nearAll(full, curves.flat(), 'strength 2', 1e-15);
  assert.equal(prepare({ style: { curves, strength: 0 } }).style, null);
  assert.equal(prepare({ style: { curves, strength: -1 } }).style, null);
  const halfway = prepare({ style: { curves, strength: 0.5 } }).style;
  near(halfway[33 + 16], 0.5 + 0.5 * (0.5 ** 3 - 0.5), 'green knot 16');
});

// ---- geometry ----

test('squareToQuad maps the unit square onto the corners, homInverse undoes it', () => {
  const quads = [
    [[10, 20], [310, 5], [330, 240], [0, 215]],
    [[0, 0], [1, 0], [1, 1], [0, 1]],
    [[100, 100], [900, 100], [900, 700], [100, 700]], // affine
    [[0.2, 0.1], [0.9, 0.3], [0.7, 0.95], [0.05, 0.8]],
  ];
  const square = [[0, 0], [1, 0], [1, 1], [0, 1]];
  for (const q of quads) {
    const m = squareToQuad(q);
    assert.ok(m, JSON.stringify(q));
    square.forEach(([u, v], i) => nearAll(homApply(m, u, v), q[i], `corner ${i} of ${JSON.stringify(q)}`, 1e-9));
    const inv = homInverse(m);
    for (const [u, v] of [[0.3, 0.7], [0.5, 0.5], [0.9, 0.1], [1.2, -0.1]]) {
      const [x, y] = homApply(m, u, v);
      nearAll(homApply(inv, x, y), [u, v], `round trip ${u},${v}`, 1e-9);
    }
  }
});

test('squareToQuad and homInverse: degenerate cases give nothing', () => {
  const degenerate = [
    ['collinear corners', [[0, 0], [1, 1], [2, 2], [3, 3]]],
    ['a parallelogram of no area', [[0, 0], [2, 0], [4, 0], [2, 0]]],
    ['all corners on one point', [[5, 5], [5, 5], [5, 5], [5, 5]]],
    ['three corners on a line through corner 2', [[0, 0], [2, 1], [1, 1], [0, 1]]],
  ];
  for (const [what, q] of degenerate) {
    const m = squareToQuad(q);
    assert.ok(m === null || homInverse(m) === null, what);
  }
  assert.equal(squareToQuad([[0, 0], [1, 0], [1, 1e-13], [0, 1e-13]]), null, 'affine below 1e-12');
  assert.equal(homInverse([1, 2, 3, 2, 4, 6, 0, 0, 1]), null);
  assert.equal(homInverse([1e-6, 0, 0, 0, 1e-6, 0, 0, 0, 1e-6]), null, 'determinant 1e-18');
  assert.ok(homInverse([2e-5, 0, 0, 0, 2e-5, 0, 0, 0, 2e-5]), 'determinant 8e-15 is kept');
});

test('quadOf: corners outside [-0.5, 1.5], closer than a pixel, or not numbers give no keystone', () => {
  const good = [[0.05, 0.08], [0.93, 0.03], [0.97, 0.95], [0.02, 0.9]];
  assert.ok(quadOf({ quad: good }, 1500, 1000));
  const bad = [
    ['corner at -0.6', [[-0.6, 0.08], [0.93, 0.03], [0.97, 0.95], [0.02, 0.9]]],
    ['corner at 1.51', [[0.05, 0.08], [0.93, 0.03], [0.97, 1.51], [0.02, 0.9]]],
    ['a corner not a number', [[0.05, 0.08], [0.93, 'x'], [0.97, 0.95], [0.02, 0.9]]],
    ['a NaN corner', [[0.05, NaN], [0.93, 0.03], [0.97, 0.95], [0.02, 0.9]]],
    ['two corners within a pixel', [[0.05, 0.08], [0.0505, 0.0805], [0.97, 0.95], [0.02, 0.9]]],
    ['three corners', [[0.05, 0.08], [0.93, 0.03], [0.97, 0.95]]],
  ];
  for (const [what, quad] of bad) assert.equal(quadOf({ quad }, 1500, 1000), null, what);
  assert.ok(quadOf({ quad: [[-0.5, -0.5], [1.5, -0.5], [1.5, 1.5], [-0.5, 1.5]] }, 100, 100), 'the limits themselves');
  assert.equal(quadOf({}, 100, 100), null);
});

// A renderer without GL: the geometry needs only the source size.
function geometryOnly(w, h) {
  const r = Object.create(Renderer.prototype);
  r.src = { w, h };
  r.opts = {};
  return r;
}

test('geometry: quarter turns, crops, border views and the keystone', () => {
  const r = geometryOnly(600, 400);
  const quad = [[0.1, 0.1], [0.9, 0.1], [0.9, 0.9], [0.1, 0.9]];
  const cases = [
    [{}, { k: 0, oriW: 600, oriH: 400, outW: 600, outH: 400 }],
    [{ rotate90: 1 }, { k: 1, oriW: 400, oriH: 600, outW: 400, outH: 600 }],
    [{ rotate90: -1 }, { k: 3, oriW: 400, oriH: 600 }],
    [{ rotate90: 6 }, { k: 2, oriW: 600, oriH: 400 }],
    [{ crop: { X: 0.1, Y: 0.2, W: 0.5, H: 0.25 } }, { outW: 300, outH: 100 }],
    [{ crop: { X: 0.1, Y: 0.2, W: 0.5, H: 0 } }, { outW: 600, outH: 400 }],
    [{ quad }, { outW: 480, outH: 320 }],
    [{ quad, border: 'full', crop: { X: 0.1, Y: 0.2, W: 0.5, H: 0.25 } }, { outW: 600, outH: 400, quad: null }],
    [{ border: 'film', filmArea: { X: 0.1, Y: 0.1, W: 0.5, H: 0.5 } }, { outW: 0.53 * 600, outH: 0.53 * 400 }],
    [{ border: 'film', crop: { X: 0.1, Y: 0.2, W: 0.5, H: 0.25 } }, { outW: 600, outH: 400 }],
  ];
  for (const [params, want] of cases) {
    const g = r.geometry(params);
    for (const [k, v] of Object.entries(want)) {
      if (typeof v === 'number') near(g[k], v, `${JSON.stringify(params)} ${k}`, 1e-9);
      else assert.equal(g[k], v, `${JSON.stringify(params)} ${k}`);
    }
  }
});

test('geometry: the crop guard pulls a straightened crop in, except where a tool shows the outside', () => {
  const r = geometryOnly(600, 400);
  const straight = { angle: 7, crop: { X: 0.01, Y: 0.01, W: 0.98, H: 0.98 } };
  const g = r.geometry(straight);
  assert.ok(g.crop.W < 0.98 && g.crop.H < 0.98, JSON.stringify(g.crop));
  near(g.crop.W / g.crop.H, 1, 'aspect', 1e-12);
  near(g.outW, g.crop.W * 600, 'outW', 1e-9);
  // The drawn corners sample inside the picture.
  for (const [u, v] of [[0, 0], [1, 0], [0, 1], [1, 1]]) {
    const [x, y] = r.outToSrc(straight, u, v);
    assert.ok(x >= -1e-12 && x <= 1 + 1e-12 && y >= -1e-12 && y <= 1 + 1e-12, `${u},${v}: ${x},${y}`);
  }
  // The crop tool draws the whole turned frame, outside included, so that
  // screen positions are crop coordinates.
  const tool = r.geometry({ ...straight, crop: { X: 0, Y: 0, W: 0, H: 0 }, [SHOW_OUTSIDE]: true });
  assert.deepEqual(tool.crop, { X: 0, Y: 0, W: 1, H: 1 });
  // The marker never reaches the server: it is a symbol key.
  assert.equal(JSON.stringify({ ...straight, [SHOW_OUTSIDE]: true }), JSON.stringify(straight));
  // A crop that fits is left exactly as it is.
  const fits = { angle: 1, crop: { X: 0.2, Y: 0.2, W: 0.5, H: 0.5 } };
  assert.deepEqual(r.geometry(fits).crop, fits.crop);
});

test('outCropOf: the film area grows by 0.015 and is clipped to the picture', () => {
  const cases = [
    [{ border: 'film', filmArea: { X: 0.005, Y: 0.2, W: 0.99, H: 0.5 } }, { X: 0, Y: 0.185, W: 1, H: 0.53 }],
    [{ border: 'full', crop: { X: 0.2, Y: 0.2, W: 0.2, H: 0.2 } }, { X: 0, Y: 0, W: 1, H: 1 }],
    [{ border: '', crop: { X: 0.2, Y: 0.2, W: 0.2, H: 0.2 } }, { X: 0.2, Y: 0.2, W: 0.2, H: 0.2 }],
    [{ crop: { X: 0, Y: 0, W: 0, H: 0 } }, { X: 0, Y: 0, W: 1, H: 1 }],
  ];
  for (const [params, want] of cases) {
    const got = outCropOf(params);
    for (const k of 'XYWH') near(got[k], want[k], `${JSON.stringify(params)} ${k}`, 1e-12);
  }
  assert.deepEqual(cropOf({}), { X: 0, Y: 0, W: 1, H: 1 });
});

test('outToSrc: landmarks through turns, mirror, fine rotation and keystone', () => {
  const r = geometryOnly(600, 400);
  const cases = [
    // [params, (u, v), source fraction]
    [{}, [0.25, 0.75], [0.25, 0.75]],
    [{ flipH: true }, [0.25, 0.75], [0.75, 0.75]],
    // A clockwise quarter turn puts the source's bottom-left corner top left.
    [{ rotate90: 1 }, [0, 0], [0, 1]],
    [{ rotate90: 1 }, [1, 0], [0, 0]],
    [{ rotate90: 2 }, [0.2, 0.3], [0.8, 0.7]],
    [{ rotate90: 3 }, [0, 0], [1, 0]],
    [{ rotate90: 1, flipH: true }, [0, 0], [1, 1]],
    [{ crop: { X: 0.5, Y: 0.5, W: 0.5, H: 0.5 } }, [0, 0], [0.5, 0.5]],
    // 90° of fine rotation on a square about the centre.
    [{ angle: 90 }, [0.5, 0.5], [0.5, 0.5]],
    [{ quad: [[0.1, 0.2], [0.9, 0.1], [0.8, 0.9], [0.2, 0.8]] }, [1, 1], [0.8, 0.9]],
    [{ quad: [[0.1, 0.2], [0.9, 0.1], [0.8, 0.9], [0.2, 0.8]], rotate90: 1 }, [0, 0], [0.2, 0.9]],
  ];
  for (const [params, [u, v], want] of cases) nearAll(r.outToSrc(params, u, v), want, JSON.stringify(params), 1e-9);
  // Fine rotation turns the picture clockwise on screen: at 90° on a square
  // source the top centre of the output shows the source's left centre.
  const sq = geometryOnly(400, 400);
  nearAll(sq.outToSrc({ angle: 90 }, 0.5, 0), [0, 0.5], 'angle 90', 1e-9);
  // With a lens the green channel's position is taken first.
  const lens = { distModel: 'poly3', dist: [0.05, 0, 0] };
  const g = r.geometry({ lens });
  const map = lensMapFor({ lens }, Math.round(g.outW), Math.round(g.outH));
  nearAll(r.outToSrc({ lens }, 0.1, 0.2), lensPoint(map, 0.1, 0.2)[1], 'lens', 1e-12);
});

// ---- lens map ----

// The distorted radius of a lens map, evaluated independently of gl.js's
// helpers: the polynomial of each model times the manual term.
function distortedRadius(map, r) {
  const q = r * r;
  let k = 1;
  if (map.model === 1) k = 1 - map.a + map.a * q;
  if (map.model === 2) k = 1 + map.a * q + map.b * q * q;
  if (map.model === 3) k = map.a * q * r + map.b * q + map.c * r + 1 - map.a - map.b - map.c;
  return r * k * (1 - map.m + map.m * q * map.ms);
}

test('a folding manual distortion is reduced to the strongest that does not fold', () => {
  for (const manualDist of [-3, 2.5, -1.2]) {
    const params = { lens: { manualDist } };
    const map = lensMapFor(params, 1500, 1000);
    assert.ok(map, String(manualDist));
    assert.ok(Math.abs(map.m) < Math.abs(manualDist) && Math.sign(map.m) === -Math.sign(manualDist), `m ${map.m}`);
    const R = 1.02 * Math.hypot(map.hw, map.hh);
    const rising = (m) => {
      let prev = 0;
      for (let i = 1; i <= 200; i++) {
        const d = distortedRadius({ ...map, m }, (R * i) / 200);
        if (!(d > prev)) return false;
        prev = d;
      }
      return true;
    };
    assert.ok(rising(map.m), `weakened ${map.m} must not fold`);
    assert.ok(!rising(map.m * 1.001), `${map.m * 1.001} folds: the search kept the strongest`);
  }
  // A mild one is kept as it is.
  assert.equal(lensMapFor({ lens: { manualDist: 0.1 } }, 1500, 1000).m, -0.1);
});

test('lensMapFor: nothing for no lens, lens off, nothing active, border views and no size', () => {
  const lens = { distModel: 'poly3', dist: [0.02, 0, 0] };
  const none = [
    [{}, 1500, 1000],
    [{ lens: { ...lens, off: true } }, 1500, 1000],
    [{ lens: { ...lens, noDist: true } }, 1500, 1000],
    [{ lens: { maker: 'x', model: 'y' } }, 1500, 1000],
    [{ lens, border: 'full' }, 1500, 1000],
    [{ lens, border: 'film' }, 1500, 1000],
    [{ lens }, 0, 1000],
    [{ lens }, 1500, -1],
  ];
  for (const [params, w, h] of none) assert.equal(lensMapFor(params, w, h), null, JSON.stringify([params, w, h]));
  const fill = lensMapFor({ lens }, 1500, 1000);
  // The fill zoom keeps every edge point of every channel inside.
  for (let i = 0; i <= 32; i++) {
    const t = i / 32;
    for (const [u, v] of [[t, 0], [t, 1], [0, t], [1, t]]) {
      for (const [x, y] of lensPoint(fill, u, v)) assert.ok(x >= -1e-4 && x <= 1.0001 && y >= -1e-4 && y <= 1.0001);
    }
  }
  assert.ok(fill.s < 1 && fill.s >= 0.5);
});

// ---- parity with the server's numbers ----

const PREPARED_FIELDS = ['mode', 'invBase', 'lo', 'scale', 'offs', 'flare', 'fadeA', 'shBlack', 'stops', 'sat', 'mat',
  'useMat', 'useCal', 'calC', 'calB', 'c', 'A', 'K', 'W', 'black'];

function sameValue(got, want, what) {
  if (typeof want === 'boolean' || want === null) assert.equal(got, want, what);
  else if (Array.isArray(want)) nearAll(got, want, what);
  else near(got, want, what);
}

test('prepare, outCropOf, renderCropOf, quadOf and lensMapFor give the server\'s numbers', () => {
  const [ow, oh] = prepareVectors.oriented;
  assert.ok(prepareVectors.cases.length >= 40);
  for (const c of prepareVectors.cases) {
    const p = prepare(c.recipe, c.camMatrix);
    for (const k of PREPARED_FIELDS) {
      if (k in c.prepared) sameValue(p[k], c.prepared[k], `${c.name} ${k}`);
    }
    if (c.style) nearAll(p.style, c.style, `${c.name} style`);
    else assert.equal(p.style, null, `${c.name} style`);

    const oc = outCropOf(c.recipe);
    for (const k of 'XYWH') near(oc[k], c.outCrop[k], `${c.name} outCrop ${k}`);

    // The guarded crop the render shows, and the lens map made for it.
    const rc = renderCropOf(c.recipe, ow, oh);
    for (const k of 'XYWH') near(rc[k], c.renderCrop[k], `${c.name} renderCrop ${k}`, 1e-9);
    const rl = lensMapFor({ ...c.recipe, crop: rc }, c.renderLens.w, c.renderLens.h);
    if (!c.renderLens.map) {
      assert.equal(rl, null, `${c.name} renderLens`);
    } else {
      assert.ok(rl, `${c.name} renderLens`);
      for (const [k, v] of Object.entries(c.renderLens.map)) sameValue(rl[k], v, `${c.name} renderLens ${k}`);
    }

    const ks = c.recipe.border ? null : quadOf(c.recipe, ow, oh);
    if (!c.keystone) {
      assert.equal(ks, null, `${c.name} keystone`);
    } else {
      assert.ok(ks, `${c.name} keystone`);
      nearAll(ks.m, c.keystone.m, `${c.name} keystone m`);
      // The server rounds the sides half away from zero.
      assert.deepEqual([Math.round(ks.w), Math.round(ks.h)], [c.keystone.W, c.keystone.H], `${c.name} keystone size`);
    }

    for (const l of c.lens) {
      const m = lensMapFor(c.recipe, l.w, l.h);
      const what = `${c.name} lens ${l.w}x${l.h}`;
      if (!l.map) {
        assert.equal(m, null, what);
        continue;
      }
      assert.ok(m, what);
      for (const [k, v] of Object.entries(l.map)) sameValue(m[k], v, `${what} ${k}`);
    }
  }
});

// ---- the converter, through a mirror of the shader ----

// The shader's tone(): the server's table covers 2^-16 .. 2^6, so inputs
// are held there; nothing above 0 gives 0.
function toneMirror(px, x) {
  if (!(x > 0)) return 0;
  const t = Math.min(Math.max(x, 2 ** -16), 64);
  const y = px.A === 0 ? t / px.W : (px.A * t ** px.c) / (t ** px.c + px.K);
  return Math.max((y - px.black) / (1 - px.black), 0);
}

function srgbEnc(x) {
  return x <= 0.0031308 ? 12.92 * x : 1.055 * x ** (1 / 2.4) - 0.055;
}
function srgbDec(x) {
  return x <= 0.04045 ? x / 12.92 : ((x + 0.055) / 1.055) ** 2.4;
}

const mat3 = (m, v) => [0, 1, 2].map((i) => m[i * 3] * v[0] + m[i * 3 + 1] * v[1] + m[i * 3 + 2] * v[2]);

// The shader's convert(), step for step (keep the two alike): source linear
// colour -> linear output before the final clamp. Split in two only so the
// test can see the value entering the tone curve.
function convertMirror(px, src) {
  return toneStage(px, preTone(px, src));
}

function preTone(px, src) {
  const x = src.map((v, i) => Math.max(v - px.flare[i], 0.000001));
  let p;
  if (px.mode === 2 || px.mode === 4) {
    p = x.map((v, i) => v * px.invBase[i]);
    p = p.map((v, i) => Math.max((v - px.shBlack[i]) / (1 - px.shBlack[i]), 0.000001));
    p = p.map((v, i) => v ** px.fadeA[i]);
  } else {
    let d = x.map((v, i) => -Math.log2(Math.max(v * px.invBase[i], 0.00001)) * 0.3010299956639812);
    if (px.mode === 1) d = Array(3).fill((d[0] + d[1] + d[2]) / 3);
    const n = d.map((v, i) => (v - px.lo[i]) * px.scale[i]);
    let L = n.map((v) => (v - 1) * px.stops);
    if (px.useCal) L = mat3(px.calC, L).map((v, i) => v + px.calB[i]);
    p = L.map((v) => 2 ** Math.min(v, 100));
  }
  p = p.map((v, i) => v * 2 ** px.offs[i]);
  if (px.useMat) p = mat3(px.mat, p);
  const Y = 0.2126 * p[0] + 0.7152 * p[1] + 0.0722 * p[2];
  p = p.map((v) => Y + px.sat * (v - Y));
  if (px.mode !== 2 && px.mode !== 4 && px.W > 0) {
    const m = Math.max(...p);
    const t = Math.min(Math.max((m - 0.75 * px.W) / (1.25 * px.W), 0), 1);
    const s = t * t * (3 - 2 * t);
    p = p.map((v) => v + s * (m - v));
  }
  return p;
}

function toneStage(px, pre) {
  let p = pre.map((v) => toneMirror(px, v));
  if (px.style) {
    p = p.map((v, ch) => {
      const f = 32 * srgbEnc(Math.min(Math.max(v, 0), 1));
      const i = Math.min(Math.floor(f), 31);
      const a = f - i;
      const y = Math.min(Math.max(px.style[ch * 33 + i] * (1 - a) + px.style[ch * 33 + i + 1] * a, 0), 1);
      return srgbDec(y);
    });
  }
  return p;
}

// The server interpolates its tone table in log2 steps of 22/4096: where
// the black point cuts the curve within one step of x, the table's value may
// sit above the exact curve's by up to that step's rise.
function tableSlack(px, x) {
  if (!(x > 0)) return 0;
  const step = 2 ** (22 / 4096);
  const curve = (t) => toneMirror({ ...px, black: 0 }, t);
  const lo = curve(x / step);
  const hi = curve(x * step);
  return lo < px.black && hi > px.black ? (hi - px.black) / (1 - px.black) : 0;
}

test('the converter matches the server\'s vectors (browser values where marked)', () => {
  const { abs, rel } = convertVectors.tolerance;
  const calibMode = new Map(prepareVectors.calibMode.map((c) => [c.name, c.expected]));
  let n = 0;
  let marked = 0;
  for (const c of convertVectors.cases) {
    const px = prepare(c.recipe, c.camMatrix);
    let want = c.expected;
    if (c.browserDifference === 'slideAnchor') want = c.browserExpected;
    if (c.browserDifference === 'calibMode') want = calibMode.get(c.name);
    if (c.browserDifference) marked++;
    assert.ok(want, `${c.name}: no expected values`);
    convertVectors.samples.forEach((s, k) => {
      const pre = preTone(px, s);
      const got = convertMirror(px, s);
      for (let i = 0; i < 3; i++) {
        const w = want[k][i];
        const slack = tableSlack(px, pre[i]);
        assert.ok(Math.abs(got[i] - w) <= abs + rel * Math.abs(w) + slack,
          `${c.name} sample ${k} channel ${i}: ${got[i]} vs ${w}`);
        n++;
      }
    });
  }
  assert.equal(marked, 3);
  assert.equal(n, convertVectors.cases.length * convertVectors.samples.length * 3);
});

// ---- renderer input checks with a stand-in GL context ----

// Records the calls the renderer makes; every GL constant is its own name.
function fakeGL() {
  const calls = [];
  const gl = new Proxy({}, {
    get(_, name) {
      if (typeof name !== 'string') return undefined;
      if (/^[A-Z0-9_]+$/.test(name)) return name;
      if (name === 'calls') return calls;
      if (name === 'getShaderParameter' || name === 'getProgramParameter') {
        return (o, what) => (what === 'ACTIVE_UNIFORMS' ? 0 : true);
      }
      return (...args) => {
        calls.push([name, ...args]);
        return {};
      };
    },
  });
  return gl;
}

function fakeCanvas(gl, css = [300, 200]) {
  return { clientWidth: css[0], clientHeight: css[1], width: 300, height: 150, getContext: (kind, opts) => {
    fakeCanvas.last = { kind, opts };
    return gl;
  } };
}

function proxyBytes(w, h, fill = (i) => i & 0xffff, pad = 0) {
  const buf = new ArrayBuffer(pad + 12 + 6 * w * h);
  const u8 = new Uint8Array(buf, pad);
  u8.set([0x4b, 0x56, 0x48, 0x31]);
  const dv = new DataView(buf, pad);
  dv.setUint32(4, w, true);
  dv.setUint32(8, h, true);
  for (let i = 0; i < 3 * w * h; i++) dv.setUint16(12 + 2 * i, fill(i), true);
  return u8;
}

test('Renderer: asks for WebGL2 without premultiplied alpha and fails plainly without it', () => {
  assert.throws(() => new Renderer({ getContext: () => null }), { message: 'WebGL2 not available' });
  const gl = fakeGL();
  const r = new Renderer(fakeCanvas(gl));
  assert.deepEqual(fakeCanvas.last, { kind: 'webgl2', opts: { premultipliedAlpha: false, preserveDrawingBuffer: true } });
  assert.deepEqual(r.opts, { peak: false, peakThr: 0.35, peakCol: [1, 0.15, 0.1], clip: false, showMask: false, before: false });
});

test('Renderer.setProxy: half floats from byte 12, two-byte rows, linear filtering; damaged data refused', () => {
  const gl = fakeGL();
  const r = new Renderer(fakeCanvas(gl));
  const bytes = proxyBytes(3, 2, (i) => 0x3c00 + i);
  r.setProxy(bytes);
  const up = gl.calls.find((c) => c[0] === 'texImage2D');
  assert.deepEqual(up.slice(1, 9), ['TEXTURE_2D', 0, 'RGB16F', 3, 2, 0, 'RGB', 'HALF_FLOAT']);
  assert.deepEqual([...up[9]], Array.from({ length: 18 }, (_, i) => 0x3c00 + i));
  assert.ok(gl.calls.some((c) => c[0] === 'pixelStorei' && c[1] === 'UNPACK_ALIGNMENT' && c[2] === 2));
  assert.ok(gl.calls.some((c) => c[0] === 'texParameteri' && c[2] === 'TEXTURE_MIN_FILTER' && c[3] === 'LINEAR'));
  assert.deepEqual(r.src, { w: 3, h: 2 });
  assert.equal(r.srgbIn, false);
  // sample(): the mean over the window, pixels outside left out.
  near(r.sample(0, 0, 1)[0], [0, 3, 9, 12].map((i) => half(0x3c00 + i)).reduce((a, b) => a + b) / 4, 'sample');
  assert.equal(r.sample(5, 5, 1), null);

  const damaged = [
    ['foreign magic', (() => { const b = proxyBytes(3, 2); b[0] = 0x50; return b; })()],
    ['one byte short', proxyBytes(3, 2).slice(0, -1)],
    ['one byte long', new Uint8Array([...proxyBytes(3, 2), 0])],
    ['header only', new Uint8Array([0x4b, 0x56, 0x48, 0x31])],
    ['a huge size in a small reply', (() => { const b = proxyBytes(1, 1); new DataView(b.buffer).setUint32(4, 0xffffffff, true); return b; })()],
    ['no pixels', proxyBytes(0, 5)],
  ];
  const uploads = gl.calls.filter((c) => c[0] === 'texImage2D').length;
  for (const [what, b] of damaged) {
    assert.throws(() => r.setProxy(b), { message: 'damaged picture data' }, what);
  }
  assert.equal(gl.calls.filter((c) => c[0] === 'texImage2D').length, uploads, 'nothing uploaded');
  assert.deepEqual(r.src, { w: 3, h: 2 }, 'the previous picture stays');
});

test('parseProxy reads a proxy at an odd offset of its buffer', () => {
  const b = proxyBytes(2, 2, (i) => 100 + i, 1);
  const p = parseProxy(b);
  assert.deepEqual([p.w, p.h, [...p.data]], [2, 2, Array.from({ length: 12 }, (_, i) => 100 + i)]);
  assert.deepEqual(parseProxy(proxyBytes(2, 1).buffer).w, 2, 'an ArrayBuffer');
});

test('parseProxy: random damage gives a whole picture or "damaged picture data", nothing else', () => {
  // A small deterministic generator (xorshift32) so a failure repeats.
  let seed = 0x9e3779b9;
  const rnd = (n) => {
    seed ^= seed << 13;
    seed ^= seed >>> 17;
    seed ^= seed << 5;
    return (seed >>> 0) % n;
  };
  const good = proxyBytes(5, 3);
  for (let i = 0; i < 3000; i++) {
    let b = good.slice(0, rnd(good.length + 8));
    if (b.length < good.length) b = b.length > 4 && rnd(2) ? b : good.slice();
    for (let k = rnd(4); k > 0 && b.length; k--) b[rnd(Math.min(b.length, 16))] = rnd(256);
    try {
      const p = parseProxy(b);
      assert.equal(b.length, 12 + 6 * p.w * p.h);
      assert.equal(p.data.length, 3 * p.w * p.h);
    } catch (e) {
      assert.equal(e.message, 'damaged picture data');
    }
  }
});

test('Renderer.setMask: bits least significant first; short bits refused', () => {
  const gl = fakeGL();
  const r = new Renderer(fakeCanvas(gl));
  r.setMask(5, 2, new Uint8Array([0b10000101, 0b10]));
  const up = gl.calls.filter((c) => c[0] === 'texImage2D').at(-1);
  assert.deepEqual(up.slice(1, 9), ['TEXTURE_2D', 0, 'R8', 5, 2, 0, 'RED', 'UNSIGNED_BYTE']);
  assert.deepEqual([...up[9]], [255, 0, 255, 0, 0, 0, 0, 255, 0, 255]);
  assert.ok(gl.calls.some((c) => c[0] === 'texParameteri' && c[2] === 'TEXTURE_MAG_FILTER' && c[3] === 'NEAREST'));
  assert.equal(r.hasMask, true);
  assert.throws(() => r.setMask(5, 4, new Uint8Array(2)), { message: 'damaged mask data' });
  assert.throws(() => r.setMask(0, 4, new Uint8Array(2)), { message: 'damaged mask data' });
  r.clearMask();
  assert.equal(r.hasMask, false);
  r.setMask(4, 4, new Uint8Array(2));
  r.setProxy(proxyBytes(1, 1));
  assert.equal(r.hasMask, false, 'a new proxy drops the mask');
});

test('Renderer.render: backing size, picture rectangle and viewRect', () => {
  const saved = globalThis.devicePixelRatio;
  globalThis.devicePixelRatio = 2;
  try {
    const gl = fakeGL();
    const canvas = fakeCanvas(gl, [300, 200]);
    const r = new Renderer(canvas);
    r.setProxy(proxyBytes(30, 10));
    r.render({}, null);
    assert.deepEqual([canvas.width, canvas.height], [600, 400]);
    // 30×10 into 600×400: fit 20, 600×200 at (0, 100) device pixels.
    assert.deepEqual(r.viewRect, { x: 0, y: 50, w: 300, h: 100 });
    const vp = gl.calls.filter((c) => c[0] === 'viewport').at(-1);
    assert.deepEqual(vp.slice(1), [0, 100, 600, 200]);
    // Zoom 1.5 and a pan of (10, -5) CSS pixels.
    r.render({}, null, { zoom: 1.5, panX: 10, panY: -5 });
    assert.deepEqual(r.viewRect, { x: -65, y: 20, w: 450, h: 150 });
    // A quarter turn: 10×30 into 600×400, fit 13.33: 133×400 at x 234.
    r.render({ rotate90: 1 }, null);
    assert.deepEqual(r.viewRect, { x: 117, y: 0, w: 66.5, h: 200 });
    assert.equal(gl.calls.filter((c) => c[0] === 'drawArrays').length, 3);
    // The same size again leaves the backing store alone.
    canvas.width = 600;
    r.render({}, null);
    assert.deepEqual([canvas.width, canvas.height], [600, 400]);
  } finally {
    globalThis.devicePixelRatio = saved;
  }
});
