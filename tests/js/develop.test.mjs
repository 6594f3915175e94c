import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  History, Saver, UNDO_LIMIT, copyRecipe, forSending, levelsLine, describe, splitTags, hudText, wheelZoom, pixelZoom,
  panStarted, showsFilmGamma, sliderText, resetValue, starClick, neighbour, num, registerGroup, registerTool, registerKey,
  editor, flush, open, init, show, hide, onKey, onKeyUp,
} from '../../static/js/develop.js';

test('the registry and the view contract are exported', () => {
  for (const fn of [registerGroup, registerTool, registerKey, flush, open, init, show, hide, onKey, onKeyUp]) {
    assert.equal(typeof fn, 'function');
  }
  for (const m of ['change', 'commit', 'draw', 'drawPanel', 'setTool', 'fit', 'flush', 'reload', 'open', 'analyze',
    'replaceRecipe', 'patchFrame', 'outSize', 'orientedSize']) assert.equal(typeof editor[m], 'function', m);
  assert.deepEqual(editor.view, { zoom: 1, panX: 0, panY: 0 });
  assert.equal(editor.tool, '');
});

test('recipe copy fills in dust settings and is deep', () => {
  const cases = [
    [{ exposure: 1 }, { exposure: 1, dust: { auto: false, sensitivity: 0.5, spots: [] } }],
    [{ dust: { auto: true, sensitivity: 0.7, spots: null } }, { dust: { auto: true, sensitivity: 0.7, spots: [] } }],
    [{ dust: { auto: false, sensitivity: 0.2, spots: [[1, 2, 3]] } }, { dust: { auto: false, sensitivity: 0.2, spots: [[1, 2, 3]] } }],
    [null, { dust: { auto: false, sensitivity: 0.5, spots: [] } }],
  ];
  for (const [params, want] of cases) assert.deepEqual(copyRecipe(params), want);
  const src = { crop: { X: 0.1 }, dust: { spots: [[1, 2, 3]] } };
  const r = copyRecipe(src);
  r.crop.X = 0.5;
  r.dust.spots[0][0] = 9;
  assert.equal(src.crop.X, 0.1);
  assert.equal(src.dust.spots[0][0], 1);
});

test('a lens that names nothing is sent as null', () => {
  const cases = [
    [undefined, null],
    [null, null],
    [{}, null],
    [{ zoom: [0, 0], dist: [0, 0, 0], manualDist: 0 }, null],
    [{ manualDist: 0.05 }, { manualDist: 0.05 }],
    [{ manualVig: -0.2 }, { manualVig: -0.2 }],
    [{ model: 'XF 23mm' }, { model: 'XF 23mm' }],
    [{ maker: 'Fujifilm' }, { maker: 'Fujifilm' }],
    [{ calCrop: 1.5 }, { calCrop: 1.5 }],
  ];
  for (const [lens, want] of cases) {
    const recipe = { exposure: 0.5 };
    if (lens !== undefined) recipe.lens = lens;
    const sent = forSending(recipe);
    assert.deepEqual(sent.lens, want, JSON.stringify(lens));
    assert.ok('lens' in sent, 'lens is always present, so the server drops a removed one');
    assert.equal(sent.exposure, 0.5);
  }
  const recipe = { lens: { manualDist: 0.1 } };
  forSending(recipe).lens.manualDist = 1;
  assert.equal(recipe.lens.manualDist, 0.1, 'the sent copy is separate');
  assert.equal(JSON.stringify(forSending({})), '{"lens":null}');
});

test('undo keeps 100 steps and a new edit empties redo', () => {
  const hist = new History('0');
  for (let i = 1; i <= 101; i++) assert.equal(hist.snapshot(String(i)), true);
  assert.equal(hist.snapshot('101'), false, 'an unchanged recipe is no step');
  assert.equal(hist.undo.length, UNDO_LIMIT);
  let cur = '101';
  const seen = [];
  for (;;) {
    const t = hist.step(cur, true);
    if (t === null) break;
    seen.push(t);
    cur = t;
  }
  assert.equal(seen.length, 100);
  assert.equal(seen.at(-1), '1', 'the state before the first change is gone');
  // Redo walks back up; an edit in between empties it.
  assert.equal(hist.step(cur, false), '2');
  assert.equal(hist.redo.length, 99);
  hist.snapshot('new');
  assert.equal(hist.redo.length, 0);
  assert.equal(hist.step('new', false), null);
  assert.equal(hist.step('new', true), '2');
  assert.equal(hist.last, '2');
  assert.equal(new History('x').step('x', true), null);
});

// A send() whose replies the test releases by hand.
function manualSend() {
  const calls = [];
  const send = () => new Promise((resolve, reject) => calls.push({ resolve, reject }));
  return { calls, send };
}

test('a save waits for the one in flight and then sends the newest recipe', async () => {
  let recipe = 1;
  const sent = [];
  const { calls, send } = manualSend();
  const saver = new Saver(() => {
    sent.push(recipe);
    return send();
  });
  saver.mark();
  const first = saver.flush();
  await Promise.resolve();
  await Promise.resolve();
  assert.equal(calls.length, 1);
  recipe = 2;
  saver.mark();
  const second = saver.flush();
  recipe = 3;
  saver.mark();
  const third = saver.flush();
  for (let i = 0; i < 5; i++) await Promise.resolve();
  assert.equal(calls.length, 1, 'never two in flight');
  calls[0].resolve('r1');
  assert.equal(await first, 'r1');
  assert.equal(saver.dirty, true, 'later edits are not acknowledged yet');
  for (let i = 0; i < 10 && calls.length < 2; i++) await new Promise((r) => setImmediate(r));
  assert.equal(calls.length, 2);
  assert.deepEqual(sent, [1, 3], 'the waiting saves send the recipe as it is then, once');
  calls[1].resolve('r2');
  await second;
  await third;
  assert.equal(saver.dirty, false);
  assert.equal(saver.busy, null);
  assert.equal(await saver.flush(), undefined, 'a clean view sends nothing');
  assert.equal(calls.length, 2);
});

test('a failed save stays dirty and the next flush sends again', async () => {
  const { calls, send } = manualSend();
  const saver = new Saver(send);
  saver.mark();
  const p = saver.flush();
  await new Promise((r) => setImmediate(r));
  calls[0].reject(new Error('disk full'));
  await assert.rejects(p, /disk full/);
  assert.equal(saver.dirty, true);
  assert.equal(saver.saving, false);
  const again = saver.flush();
  await new Promise((r) => setImmediate(r));
  assert.equal(calls.length, 2);
  calls[1].resolve('ok');
  await again;
  assert.equal(saver.dirty, false);
});

test('scheduled saves are debounced into one', async (t) => {
  t.mock.timers.enable({ apis: ['setTimeout'] });
  let n = 0;
  const errors = [];
  const saver = new Saver(async () => {
    n++;
  }, { onError: (e) => errors.push(e) });
  saver.schedule();
  t.mock.timers.tick(200);
  saver.schedule();
  t.mock.timers.tick(200);
  saver.schedule();
  assert.equal(saver.saving, true);
  t.mock.timers.tick(349);
  assert.equal(n, 0);
  t.mock.timers.tick(1);
  await new Promise((r) => setImmediate(r));
  assert.equal(n, 1);
  assert.equal(saver.dirty, false);
  assert.deepEqual(errors, []);
  saver.schedule();
  saver.clear();
  t.mock.timers.tick(1000);
  await new Promise((r) => setImmediate(r));
  assert.equal(n, 1, 'a cleared saver sends nothing');
});

test('levels line', () => {
  const base = { base: [0.30779964, 0.56369925, 0.18896587], dlo: [0.01, 0.0123, 0], dhi: [1.3, 1.3329, 0.34] };
  const cases = [
    [{}, 'not analysed yet — press Auto'],
    [{ dlo: [0, 0, 0], dhi: [0, 0, 0] }, 'not analysed yet — press Auto'],
    [{ dlo: [0, 0.5, 0], dhi: [1, 0.5, 1] }, 'not analysed yet — press Auto'],
    [base, 'base 0.308 / 0.564 / 0.189 · range 1.32D'],
    [{ ...base, levelsLocked: true }, 'base 0.308 / 0.564 / 0.189 · range 1.32D · 🔒 roll-synced'],
    [{ ...base, calib: { fromFrame: 'auto-look' } }, 'base 0.308 / 0.564 / 0.189 · range 1.32D · ✨ look net'],
    [{ ...base, levelsLocked: true, calib: { fromFrame: 'f1', deAfter: 2.345, gamma: 0.6 } },
      'base 0.308 / 0.564 / 0.189 · range 1.32D · 🔒 roll-synced · 🎯 chart-calibrated (ΔE 2.35, gamma 0.60)'],
    [{ ...base, mode: 'e6', scanProfile: { deLOO: 1.5 } }, 'base 0.308 / 0.564 / 0.189 · range 1.32D · 🎯 IT8 profile (ΔE 1.50)'],
    [{ ...base, mode: 'c41', scanProfile: { deLOO: 1.5 } }, 'base 0.308 / 0.564 / 0.189 · range 1.32D'],
    [{ base: [1], dlo: [0, 0], dhi: [0, 1] }, 'base 1.000 / 0.000 / 0.000 · range 1.00D'],
  ];
  for (const [r, want] of cases) assert.equal(levelsLine(r), want);
});

test('description line', () => {
  const cases = [
    [{ index: 3, mode: 'import', files: [{ name: '003.JPG' }], width: 0, height: 0 }, '#3 · import · 003.JPG'],
    [{ index: 12, mode: 'capture', files: [{ name: 'a.NEF' }, { name: 'b.NEF' }], width: 6000, height: 4000 },
      '#12 · capture · a.NEF, b.NEF · 6000×4000 · 24 MP'],
    [{ index: 1, mode: 'import', files: null, width: 300, height: 200 }, '#1 · import ·  · 300×200 · 0.1 MP'],
    [null, ''],
  ];
  for (const [f, want] of cases) assert.equal(describe(f), want);
});

test('tags split at commas', () => {
  const cases = [
    ['', []], [' , ,', []], ['a', ['a']], [' Lisbon , tram,, night ', ['Lisbon', 'tram', 'night']],
    ['<b>x</b>, y', ['<b>x</b>', 'y']],
  ];
  for (const [text, want] of cases) assert.deepEqual(splitTags(text), want);
});

test('heads-up line', () => {
  const cases = [
    [['f1', 1, false], 'f1'], [['f1', 2.5, false], 'f1 · 250%'], [['f1', 1, true], 'f1 · NEGATIVE'],
    [['f1', 1.234, true], 'f1 · 123% · NEGATIVE'], [['', 2, false], ''],
  ];
  for (const [args, want] of cases) assert.equal(hudText(...args), want);
});

test('wheel zoom keeps the point under the pointer and stays in 1..16', () => {
  const close = (a, b) => assert.ok(Math.abs(a - b) < 1e-9, `${a} vs ${b}`);
  const v = wheelZoom({ zoom: 1, panX: 0, panY: 0 }, -462, 100, -50);
  close(v.zoom, Math.exp(0.0015 * 462));
  // The stage point m shows picture point (m − pan) / zoom before and after.
  close((100 - v.panX) / v.zoom, 100);
  close((-50 - v.panY) / v.zoom, -50);
  const w = wheelZoom({ zoom: 4, panX: 30, panY: -20 }, 100, -80, 60);
  close((-80 - w.panX) / w.zoom, (-80 - 30) / 4);
  close((60 - w.panY) / w.zoom, (60 + 20) / 4);
  assert.equal(wheelZoom({ zoom: 15, panX: 0, panY: 0 }, -100000, 0, 0).zoom, 16);
  assert.deepEqual(wheelZoom({ zoom: 1.2, panX: 40, panY: 9 }, 100000, 10, 10), { zoom: 1, panX: 0, panY: 0 });
});

test('pixel zoom and pan threshold', () => {
  const cases = [
    // stage w, h, output w, h, device pixel ratio
    [[1000, 800, 4000, 2000, 1], 4],
    [[1000, 800, 4000, 2000, 2], 2],
    [[1000, 800, 1000, 500, 1], 2],
    [[1000, 800, 6000, 8000, 1.5], 10 / 1.5],
    [[1000, 800, 0, 0, 1], 2],
  ];
  for (const [args, want] of cases) assert.ok(Math.abs(pixelZoom(...args) - want) < 1e-9, JSON.stringify(args));
  const pans = [[[4, 0], false], [[2, 2], false], [[3, 2], true], [[-5, 0], true], [[0, -2.5], false]];
  for (const [[dx, dy], want] of pans) assert.equal(panStarted(dx, dy), want, `${dx},${dy}`);
});

test('sliders: display, defaults and film gamma', () => {
  const shown = [['exposure', 0.5, '+0.50'], ['exposure', 0, '0.00'], ['exposure', -1.234, '-1.23'], ['contrast', 1.08, '1.08'],
    ['temp', undefined, '0.00'], ['tint', null, '0.00']];
  for (const [k, v, want] of shown) assert.equal(sliderText(k, v), want);
  const stock = { Key: 'portra400', Gamma: 0.57, Saturation: 1.02, Contrast: 1.08, Temp: 0.03 };
  const defaults = [['exposure', 0], ['contrast', 1.08], ['whitePoint', 0], ['black', 0], ['temp', 0.03],
    ['tint', 0], ['saturation', 1.02], ['filmGamma', 0.57]];
  for (const [k, want] of defaults) assert.equal(resetValue(k, stock), want, k);
  assert.equal(resetValue('contrast', undefined), 0, 'a missing stock counts as 0');
  const gammas = [[{ mode: 'c41' }, true], [{ mode: 'bw' }, true], [{ mode: 'e6' }, false], [{ mode: 'c41', calib: {} }, false],
    [{ mode: 'bw', calib: {} }, true], [{ mode: 'pos' }, true]];
  for (const [r, want] of gammas) assert.equal(showsFilmGamma(r), want, JSON.stringify(r));
});

test('stars, neighbours and numbers', () => {
  assert.equal(starClick(3, 3), 0);
  assert.equal(starClick(3, 4), 4);
  assert.equal(starClick(undefined, 1), 1);
  const strip = [{ id: 'a' }, { id: 'b' }, { id: 'c' }];
  assert.equal(neighbour(strip, 'b', 1).id, 'c');
  assert.equal(neighbour(strip, 'b', -1).id, 'a');
  assert.equal(neighbour(strip, 'c', 1), null);
  assert.equal(neighbour(strip, 'x', 1), null);
  for (const [v, want] of [[undefined, 0], [null, 0], ['2', 0], [NaN, 0], [1.5, 1.5]]) assert.equal(num(v), want);
});

test('keys: later registrations win, Ctrl combinations other than Z pass', () => {
  const seen = [];
  registerKey('q', () => seen.push('first'));
  registerKey('q', (ed, ev) => {
    seen.push(`second ${ev.key}`);
    return true;
  });
  assert.equal(onKey({ key: 'Q' }), true);
  assert.deepEqual(seen, ['second Q']);
  assert.equal(onKey({ key: 'q', ctrlKey: true }), false);
  assert.equal(onKey({ key: 'c', metaKey: true }), false);
  assert.equal(onKey({ key: 'z', ctrlKey: true }), false, 'nothing to undo without a frame');
  for (const k of ['w', 'k', 'b', 'd', 't', 'l']) assert.equal(onKey({ key: k }), false, `${k} is a stand-in`);
  assert.equal(onKey({ key: 'F13' }), false);
});

test('tools: choosing the tool that is on switches it off, leave comes first', () => {
  const calls = [];
  const tool = (name) => ({ hint: name, enter: (ed) => calls.push(`enter ${name} ${ed.tool}`), leave: (ed) => calls.push(`leave ${name} ${ed.tool}`) });
  registerTool('crop', tool('crop'));
  registerTool('quad', tool('quad'));
  editor.setTool('crop');
  assert.equal(editor.tool, 'crop');
  editor.setTool('quad');
  assert.equal(editor.tool, 'quad');
  editor.setTool('quad');
  assert.equal(editor.tool, '');
  editor.setTool('nothing-registered');
  assert.equal(editor.tool, '');
  editor.setTool('crop');
  assert.equal(onKey({ key: 'Escape' }), true);
  assert.equal(editor.tool, '');
  assert.equal(onKey({ key: 'Escape' }), false, 'Esc without a tool passes');
  assert.deepEqual(calls, ['enter crop crop', 'leave crop ', 'enter quad quad', 'leave quad ', 'enter crop crop', 'leave crop ']);
});
