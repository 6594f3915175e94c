// Quarter turns, mirror, crop shaping and the tools' hit tests of the
// develop view's geometry group. The turn and mirror checks map output
// positions to source positions with a small model of the renderer's
// output-to-source road (crop, fine angle, quarter turns, mirror), so they
// test what the user sees rather than the formulas themselves.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  turnRect, turnQuad, mirrorRect, mirrorQuad, applyTurn, applyMirror, clampCrop, shapeCrop, cropGrab, cropDrag,
  quadStart, quadGrab, startCrop, MIN_SIDE,
} from '../../static/js/geometry.js';

const SRC = { w: 300, h: 200 };

function oriented(r) {
  const k = ((r.rotate90 % 4) + 4) % 4;
  return k % 2 ? { w: SRC.h, h: SRC.w } : { w: SRC.w, h: SRC.h };
}

// Oriented position (fractions) to source position (fractions).
function orientedToSrc(r, ou, ov) {
  const O = oriented(r);
  const x = ou * O.w, y = ov * O.h;
  const k = ((r.rotate90 % 4) + 4) % 4;
  let [sx, sy] = [[x, y], [y, SRC.h - x], [SRC.w - x, SRC.h - y], [SRC.w - y, x]][k];
  if (r.flipH) sx = SRC.w - sx;
  return [sx / SRC.w, sy / SRC.h];
}

// Output position (fractions of the cropped, straightened picture) to
// source position.
function outToSrc(r, u, v) {
  const O = oriented(r);
  const c = startCrop(r);
  const px = (c.X + u * c.W) * O.w - O.w / 2;
  const py = (c.Y + v * c.H) * O.h - O.h / 2;
  const a = (-(r.angle || 0) * Math.PI) / 180;
  const x = px * Math.cos(a) - py * Math.sin(a) + O.w / 2;
  const y = px * Math.sin(a) + py * Math.cos(a) + O.h / 2;
  return orientedToSrc(r, x / O.w, y / O.h);
}

const close = (a, b, what, eps = 1e-9) => {
  assert.equal(a.length, b.length, what);
  a.forEach((x, i) => assert.ok(Math.abs(x - b[i]) < eps, `${what}: ${a} vs ${b}`));
};

const GRID = [0, 0.25, 0.5, 0.9, 1].flatMap((u) => [0, 0.3, 0.7, 1].map((v) => [u, v]));

function recipe(k, flipH, angle = 1.3) {
  return {
    rotate90: k, flipH, angle,
    crop: { X: 0.1, Y: 0.2, W: 0.6, H: 0.5 },
    filmArea: { X: 0.05, Y: 0.02, W: 0.9, H: 0.93 },
    gate: { X: 0, Y: 0, W: 0, H: 0 },
    quad: [[0.1, 0.12], [0.8, 0.1], [0.85, 0.9], [0.12, 0.86]],
  };
}
const copy = (r) => structuredClone(r);
const CASES = [0, 1, 2, 3].flatMap((k) => [false, true].map((f) => [k, f]));

test('rectangle and corner turns, as tables', () => {
  const r = { X: 0.1, Y: 0.2, W: 0.3, H: 0.4 };
  close(Object.values(turnRect(r, 1)), [1 - 0.2 - 0.4, 0.1, 0.4, 0.3], 'clockwise');
  close(Object.values(turnRect(r, -1)), [0.2, 1 - 0.1 - 0.3, 0.4, 0.3], 'anticlockwise');
  close(Object.values(mirrorRect(r)), [1 - 0.1 - 0.3, 0.2, 0.3, 0.4], 'mirror');
  for (const none of [{ X: 0.5, Y: 0.5, W: 0, H: 0 }, { X: 0.2, Y: 0, W: -1, H: 1 }, null, undefined]) {
    assert.equal(turnRect(none, 1), none);
    assert.equal(turnRect(none, -1), none);
    assert.equal(mirrorRect(none), none);
  }
  const q = [[0.1, 0.2], [0.9, 0.1], [0.8, 0.7], [0.2, 0.9]];
  assert.deepEqual(turnQuad(q, 1), [[1 - 0.9, 0.2], [1 - 0.2, 0.1], [1 - 0.1, 0.9], [1 - 0.7, 0.8]]);
  assert.deepEqual(turnQuad(q, -1), [[0.1, 1 - 0.9], [0.7, 1 - 0.8], [0.9, 1 - 0.2], [0.2, 1 - 0.1]]);
  assert.deepEqual(mirrorQuad(q), [[1 - 0.9, 0.1], [1 - 0.1, 0.2], [1 - 0.2, 0.9], [1 - 0.8, 0.7]]);
  assert.equal(turnQuad(null, 1), null);
});

test('a quarter turn turns what the user sees and keeps the corner order', () => {
  for (const [k, flip] of CASES) {
    for (const d of [1, -1]) {
      const before = recipe(k, flip);
      const after = applyTurn(copy(before), d);
      assert.equal(after.rotate90, (k + d + 4) % 4);
      for (const [u, v] of GRID) {
        // Clockwise: the old (x, y) is now at (1 − y, x).
        const [ou, ov] = d > 0 ? [v, 1 - u] : [1 - v, u];
        close(outToSrc(after, u, v), outToSrc(before, ou, ov), `k=${k} flip=${flip} d=${d} (${u},${v})`);
      }
      const perm = d > 0 ? [3, 0, 1, 2] : [1, 2, 3, 0];
      after.quad.forEach((c, i) => close(orientedToSrc(after, ...c), orientedToSrc(before, ...before.quad[perm[i]]), `corner ${i}`));
      const [tl, tr, br, bl] = after.quad;
      assert.ok(tl[0] < tr[0] && bl[0] < br[0] && tl[1] < bl[1] && tr[1] < br[1], `order after k=${k} d=${d}`);
      close(Object.values(after.filmArea), Object.values(turnRect(before.filmArea, d)), 'film area turns');
      assert.deepEqual(after.gate, before.gate, 'an empty gate stays');
      assert.equal(after.angle, before.angle);
    }
  }
});

test('mirroring a quarter-turned frame keeps it upright', () => {
  for (const [k, flip] of CASES) {
    const before = recipe(k, flip);
    const after = applyMirror(copy(before));
    assert.equal(after.flipH, !flip);
    assert.equal(after.rotate90, k % 2 ? (k + 2) % 4 : k);
    assert.equal(after.angle, -1.3);
    // Left and right swap on the screen; top stays top.
    for (const [u, v] of GRID) close(outToSrc(after, u, v), outToSrc(before, 1 - u, v), `k=${k} flip=${flip} (${u},${v})`);
    [1, 0, 3, 2].forEach((j, i) => close(orientedToSrc(after, ...after.quad[i]), orientedToSrc(before, ...before.quad[j]), `corner ${i}`));
  }
  assert.equal(applyMirror({ rotate90: 0, angle: 0 }).angle, 0);
});

test('four turns, a turn and its reverse, and two mirrors give the recipe back', () => {
  const same = (a, b, what) => {
    assert.equal(a.rotate90, b.rotate90, what);
    assert.equal(!!a.flipH, !!b.flipH, what);
    assert.equal(a.angle, b.angle, what);
    for (const key of ['crop', 'filmArea', 'gate']) close(Object.values(a[key]), Object.values(b[key]), `${what} ${key}`, 1e-12);
    close(a.quad.flat(), b.quad.flat(), `${what} quad`, 1e-12);
  };
  for (const [k, flip] of CASES) {
    const r = recipe(k, flip);
    same(applyTurn(applyTurn(applyTurn(applyTurn(copy(r), 1), 1), 1), 1), r, 'four clockwise');
    same(applyTurn(applyTurn(copy(r), -1), 1), r, 'back and forth');
    same(applyMirror(applyMirror(copy(r))), r, 'two mirrors');
  }
});

test('clamping keeps the crop inside and never below the smallest size', () => {
  const cases = [
    [{ X: 0.1, Y: 0.1, W: 0.5, H: 0.5 }, [0.1, 0.1, 0.5, 0.5]],
    [{ X: -0.2, Y: 1.5, W: 2, H: 0.3 }, [0, 0.98, 1, 0.02]],
    [{ X: 0.995, Y: 0.3, W: 0.5, H: 0.001 }, [0.98, 0.3, 0.02, 0.02]],
    [{ X: 0.5, Y: 0.5, W: 0.7, H: 0.7 }, [0.5, 0.5, 0.5, 0.5]],
  ];
  for (const [r, want] of cases) close(Object.values(clampCrop(r)), want, JSON.stringify(r), 1e-12);
});

test('ratio shaping, landscape and portrait, by the dragged edge', () => {
  const O = [300, 200];
  const cases = [
    // [rect, ratio, side, want]
    [{ X: 0, Y: 0, W: 0.6, H: 0.5 }, 1.5, {}, [0, 0, 0.6, 0.6]], // landscape: the height follows
    [{ X: 0.1, Y: 0.1, W: 0.2, H: 0.9 }, 1.5, {}, [0.1, 0.1, 0.2, 0.45]], // portrait: 2:3
    [{ X: 0, Y: 0.2, W: 0.9, H: 0.5 }, 1.5, {}, [0, 0.2, 0.9, 0.8]], // the height stops at the frame
    [{ X: 0.1, Y: 0.1, W: 0.9, H: 0.3 }, 1.5, { t: true }, [0.1, 0.1, 0.3, 0.3]], // top edge: the width follows
    [{ X: 0.5, Y: 0.1, W: 0.1, H: 0.9 }, 1, { b: true }, [0.5, 0.1, 0.5, 0.9]], // the width stops at the frame
    [{ X: 0.1, Y: 0.5, W: 0.6, H: 0.2 }, 1.5, { l: true, t: true }, [0.1, 0.1, 0.6, 0.6]], // top moves: bottom stays
    [{ X: 0.1, Y: 0.1, W: 0.6, H: 0.2 }, 0, { r: true }, [0.1, 0.1, 0.6, 0.2]], // free
  ];
  for (const [r, ratio, side, want] of cases) {
    close(Object.values(shapeCrop(r, ratio, ...O, side)), want, `${JSON.stringify(r)} ${ratio} ${JSON.stringify(side)}`, 1e-12);
  }
});

test('a press grabs an edge, a corner, the inside or starts anew', () => {
  const r = { X: 0.2, Y: 0.2, W: 0.5, H: 0.4 };
  const tol = 0.02;
  const cases = [
    [0.21, 0.4, { mode: 'edge', l: true, r: false, t: false, b: false }],
    [0.69, 0.4, { mode: 'edge', l: false, r: true, t: false, b: false }],
    [0.45, 0.185, { mode: 'edge', l: false, r: false, t: true, b: false }],
    [0.71, 0.61, { mode: 'edge', l: false, r: true, t: false, b: true }],
    [0.185, 0.19, { mode: 'edge', l: true, r: false, t: true, b: false }],
    [0.45, 0.4, { mode: 'move' }],
    [0.9, 0.9, { mode: 'new' }],
    [0.21, 0.9, { mode: 'new' }], // beside the left edge's line but far below it
  ];
  for (const [u, v, want] of cases) assert.deepEqual(cropGrab(r, u, v, tol), want, `${u},${v}`);
});

test('dragging moves, resizes and draws the crop', () => {
  const s = { X: 0.2, Y: 0.2, W: 0.5, H: 0.4 };
  const cases = [
    // moving stays inside the frame
    [{ mode: 'move' }, [0.4, 0.4], [0.9, 0.1], [0.5, 0, 0.5, 0.4]],
    // the left edge past the right one stops at the smallest width
    [{ mode: 'edge', l: true }, [0.2, 0.3], [0.95, 0.3], [0.68, 0.2, 0.02, 0.4]],
    // the bottom right corner out of the frame
    [{ mode: 'edge', r: true, b: true }, [0.7, 0.6], [1.4, 1.2], [0.2, 0.2, 0.8, 0.8]],
    // a new rectangle drawn up and to the left, partly outside
    [{ mode: 'new' }, [0.6, 0.5], [-0.3, 0.1], [0, 0.1, 0.6, 0.4]],
    // a click without movement still gives the smallest rectangle
    [{ mode: 'new' }, [1, 1], [1, 1], [0.98, 0.98, 0.02, 0.02]],
  ];
  for (const [grab, [u0, v0], [u, v], want] of cases) {
    close(Object.values(cropDrag(s, grab, u0, v0, u, v)), want, `${JSON.stringify(grab)} to ${u},${v}`, 1e-12);
  }
  // With a ratio the result has it in oriented pixels.
  const r = cropDrag(s, { mode: 'new' }, 0.1, 0.1, 0.7, 0.3, 1.5, 300, 200);
  assert.ok(Math.abs((r.W * 300) / (r.H * 200) - 1.5) < 1e-9, JSON.stringify(r));
});

test('no gesture makes a crop narrower or lower than the smallest size', () => {
  let seed = 7;
  const rnd = () => ((seed = (seed * 1103515245 + 12345) % 2147483648) / 2147483648) * 1.6 - 0.3;
  const grabs = [{ mode: 'move' }, { mode: 'new' }, { mode: 'edge', l: true, t: true }, { mode: 'edge', r: true },
    { mode: 'edge', b: true }, { mode: 'edge', l: true, b: true }];
  for (let i = 0; i < 3000; i++) {
    const s = clampCrop({ X: rnd(), Y: rnd(), W: rnd(), H: rnd() });
    const ratio = [0, 1.2, 1.333, 1.5, 1.4][i % 5];
    const r = cropDrag(s, grabs[i % grabs.length], rnd(), rnd(), rnd(), rnd(), ratio, 300, 200);
    const what = JSON.stringify([s, i, r]);
    assert.ok(r.W >= MIN_SIDE - 1e-12 && r.H >= MIN_SIDE - 1e-12, what);
    assert.ok(r.X >= 0 && r.Y >= 0 && r.X + r.W <= 1 + 1e-12 && r.Y + r.H <= 1 + 1e-12, what);
  }
});

test('the perspective tool starts from the keystone or the straightened crop', () => {
  const q = [[0.1, 0.1], [0.9, 0.2], [0.8, 0.8], [0.2, 0.9]];
  assert.deepEqual(quadStart({ quad: q, crop: { X: 0.3, Y: 0.3, W: 0.1, H: 0.1 } }, 300, 200), q);
  close(quadStart({ crop: { X: 0, Y: 0, W: 0, H: 0 } }, 300, 200).flat(), [0, 0, 1, 0, 1, 1, 0, 1], 'whole frame');
  // Turned by the angle, each corner lands where the crop's corner was
  // drawn, seen in the source.
  for (const [k, flip] of CASES) {
    const r = { ...recipe(k, flip, 2.5), quad: null };
    const O = oriented(r);
    const corners = quadStart(r, O.w, O.h);
    [[0, 0], [1, 0], [1, 1], [0, 1]].forEach(([u, v], i) => close(orientedToSrc(r, ...corners[i]), outToSrc(r, u, v), `k=${k} corner ${i}`));
  }
});

test('the nearest corner within 30 pixels is grabbed', () => {
  const vr = { x: 10, y: 20, w: 400, h: 200 };
  const corners = [[0, 0], [1, 0], [1, 1], [0, 1]];
  const cases = [[12, 25, 0], [405, 30, 1], [390, 205, 2], [10, 220 - 29, 3], [10 + 31, 20, -1], [210, 120, -1]];
  for (const [x, y, want] of cases) assert.equal(quadGrab(corners, vr, x, y), want, `${x},${y}`);
  // Two corners in reach: the nearer one.
  assert.equal(quadGrab([[0, 0], [0.05, 0], [1, 1], [0, 1]], vr, 25, 20), 1);
});
