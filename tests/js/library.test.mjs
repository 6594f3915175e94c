import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  selectClick, pruneSelection, selectAll, tileLabel, listQuery, headerButtons, offlineSelected, heartValue, countLine,
  scopeOf, tileSize, isBig, thumbURL, rollSubLine, rollInfoLine, stockOptions, importTexts, tileTitle,
} from '../../static/js/library.js';

const ids = ['a', 'b', 'c', 'd', 'e'];
const set = (...xs) => new Set(xs);
const plain = {};
const shift = { shift: true };
const ctrl = { ctrl: true };

test('selection clicks', () => {
  // [selection, anchor, clicked id, modifiers, wanted selection, wanted anchor]
  const cases = [
    [set(), null, 'c', plain, ['c'], 'c'],
    [set('a', 'b'), 'a', 'd', plain, ['d'], 'd'],
    // Shift without an anchor is a plain click.
    [set(), null, 'd', shift, ['d'], 'd'],
    [set('x'), null, 'd', shift, ['d'], 'd'],
    // An anchor that is no longer shown counts as none.
    [set('b'), 'gone', 'd', shift, ['d'], 'd'],
    // Shift adds the range both ways and keeps the anchor and the rest.
    [set('b'), 'b', 'd', shift, ['b', 'c', 'd'], 'b'],
    [set('d'), 'd', 'b', shift, ['b', 'c', 'd'], 'd'],
    [set('a', 'e'), 'd', 'c', shift, ['a', 'c', 'd', 'e'], 'd'],
    [set('b'), 'b', 'b', shift, ['b'], 'b'],
    // Ctrl/Cmd toggles and moves the anchor.
    [set('a'), 'a', 'c', ctrl, ['a', 'c'], 'c'],
    [set('a', 'c'), 'a', 'c', ctrl, ['a'], 'c'],
    [set(), null, 'e', ctrl, ['e'], 'e'],
    // Shift wins over Ctrl when both are held.
    [set('a'), 'a', 'c', { shift: true, ctrl: true }, ['a', 'b', 'c'], 'a'],
  ];
  for (const [sel, anchor, id, mods, want, wantAnchor] of cases) {
    const before = [...sel];
    const got = selectClick(sel, anchor, ids, id, mods);
    assert.deepEqual([...got.sel].sort(), want, `${before} ${anchor} ${id} ${JSON.stringify(mods)}`);
    assert.equal(got.anchor, wantAnchor);
    assert.deepEqual([...sel], before, 'the given selection is left alone');
  }
});

test('a reload prunes ids that are gone, and the anchor with them', () => {
  assert.deepEqual(pruneSelection(set('a', 'x', 'c'), 'a', ids), { sel: set('a', 'c'), anchor: 'a' });
  assert.deepEqual(pruneSelection(set('a', 'x'), 'x', ids), { sel: set('a'), anchor: null });
  assert.deepEqual(pruneSelection(set('a'), 'a', []), { sel: set(), anchor: null });
  // After pruning, a Shift-click acts as a plain click.
  const { sel, anchor } = pruneSelection(set('x'), 'x', ids);
  assert.deepEqual(selectClick(sel, anchor, ids, 'c', shift), { sel: set('c'), anchor: 'c' });
});

test('select all toggles', () => {
  assert.deepEqual(selectAll(set('a'), ids), new Set(ids));
  assert.deepEqual(selectAll(new Set(ids), ids), set());
  assert.deepEqual(selectAll(set(), []), set());
});

test('tile label', () => {
  const f = { index: 7, rollId: '20260615-iceland-3' };
  assert.equal(tileLabel(f, 'roll'), '#7');
  assert.equal(tileLabel(f, 'all'), 'iceland-3 #7');
  assert.equal(tileLabel(f, 'hearts'), 'iceland-3 #7');
  assert.equal(tileLabel({ index: 12, rollId: '20260615-a' }, 'all'), 'a #12');
});

test('listing query', () => {
  const cases = [
    [{ scope: 'roll', roll: '20260615-x' }, '/frames?roll=20260615-x'],
    [{ scope: 'roll', roll: '' }, '/frames'],
    [{ scope: 'all', roll: '20260615-x' }, '/frames'],
    [{ scope: 'hearts', roll: '20260615-x' }, '/frames?hearts=1'],
    [{ scope: 'all', heartsOnly: true }, '/frames?hearts=1'],
    [{ scope: 'roll', roll: 'r', heartsOnly: true, stars: 3, q: 'x' }, '/frames?roll=r&hearts=1&stars=3&q=x'],
    [{ scope: 'all', stars: 0, q: '' }, '/frames'],
    [{ scope: 'all', stars: '2' }, '/frames?stars=2'],
    // Search text with the characters that would split or end a query.
    [{ scope: 'all', q: 'a&b=c #1 50%' }, '/frames?q=a%26b%3Dc%20%231%2050%25'],
  ];
  for (const [args, want] of cases) assert.equal(listQuery(args), want, JSON.stringify(args));
  const q = new URL('http://x' + listQuery({ scope: 'all', q: 'a&stars=5#x' })).searchParams;
  assert.deepEqual([...q.entries()], [['q', 'a&stars=5#x']]);
});

test('header buttons', () => {
  const roll = { id: 'r' };
  const cases = [
    [roll, 'manual', ['contact', 'edit', 'compress', 'archive', 'delete']],
    [roll, 'auto', ['contact', 'edit', 'compress', 'archive', 'delete']],
    [roll, 'off', ['contact', 'edit', 'archive', 'delete']],
    [{ ...roll, packed: { stored: 1, original: 2 } }, 'manual', ['contact', 'edit', 'expand', 'archive', 'delete']],
    [{ ...roll, packed: { stored: 1, original: 2 } }, 'off', ['contact', 'edit', 'expand', 'archive', 'delete']],
    [{ ...roll, offline: { archive: '/a.tar' } }, 'manual', ['contact', 'edit', 'bringRoll', 'bringSelected', 'delete']],
    [{ ...roll, offline: { archive: '/a.tar' }, packed: { stored: 1 } }, 'off', ['contact', 'edit', 'bringRoll', 'bringSelected', 'delete']],
  ];
  for (const [r, mode, want] of cases) assert.deepEqual(headerButtons(r, mode), want, `${JSON.stringify(r)} ${mode}`);
});

test('bring back counts only selected frames that are offline', () => {
  const frames = [{ id: 'a', offline: true }, { id: 'b' }, { id: 'c', offline: true }, { id: 'd', offline: false }];
  assert.deepEqual(offlineSelected(frames, set('a', 'b', 'd')), ['a']);
  assert.deepEqual(offlineSelected(frames, set('a', 'c')), ['a', 'c']);
  assert.deepEqual(offlineSelected(frames, set('b', 'd')), []);
});

test('heart key hearts all unless all are hearted', () => {
  assert.equal(heartValue([{ heart: true }, { heart: true }, { heart: false }]), true);
  assert.equal(heartValue([{ heart: true }, { heart: true }]), false);
  assert.equal(heartValue([{}]), true);
});

test('count line, stored choices, tiles', () => {
  assert.equal(countLine(0, 0), '0 frame(s)');
  assert.equal(countLine(12, 3), '12 frame(s) · 3 selected');
  for (const [v, want] of [['', 'roll'], ['all', 'all'], ['hearts', 'hearts'], ['x', 'roll']]) assert.equal(scopeOf(v), want);
  for (const [v, want] of [['', 220], ['abc', 220], ['100', 140], ['300', 300], ['999', 420], ['140', 140], ['420', 420]]) {
    assert.equal(tileSize(v), want, v);
  }
  assert.equal(isBig({ width: 10000, height: 10000 }), false);
  assert.equal(isBig({ width: 10001, height: 10000 }), true);
  assert.equal(isBig({}), false);
  assert.equal(thumbURL({ id: '20260615-x-001', rev: 4, srcRev: 2 }), '/api/frames/20260615-x-001/thumb?v=4-2');
  assert.equal(thumbURL({ id: 'a b' }), '/api/frames/a%20b/thumb?v=0-0');
});

test('import texts follow the server list; without one they speak of pictures', () => {
  assert.deepEqual(importTexts(['.cr3', '.tif', '.jpeg']), {
    title: 'Import CR3 / TIF / JPEG files into the roll',
    zone: 'Drop CR3 / TIF / JPEG files to import into this roll',
    placeholder: 'e.g. D:\\DCIM\\100CANON (CR3 / TIF / JPEG)',
  });
  for (const none of [[], undefined, null, 'x']) {
    assert.deepEqual(importTexts(none), {
      title: 'Import picture files into the roll',
      zone: 'Drop picture files to import into this roll',
      placeholder: 'e.g. D:\\DCIM\\100CANON',
    });
  }
});

test('tile tooltip: id, reason, notes', () => {
  assert.equal(tileTitle({ id: 'f1' }), 'f1');
  assert.equal(tileTitle({ id: 'f1', notes: 'n' }), 'f1\nn');
  assert.equal(tileTitle({ id: 'f1', notes: 'n' }, 'a.CR2: raw: no raw image in CR2'), 'f1\na.CR2: raw: no raw image in CR2\nn');
});

test('roll lines', () => {
  const name = (k) => ({ portra400: 'Kodak Portra 400' }[k] || k);
  const roll = { stock: 'portra400', format: '120-67', frames: 10, hearts: 2, camera: 'Mamiya 7', shot: '2026-06 Lisbon', notes: 'n' };
  assert.equal(rollSubLine(roll, name), 'Kodak Portra 400 · 120-67 · 10 fr · ♥2');
  assert.equal(rollSubLine({ stock: 'mystery', format: '135', frames: 0, hearts: 0 }, name), 'mystery · 135 · 0 fr');
  assert.equal(rollInfoLine(roll, name), 'Kodak Portra 400 · 120-67 · Mamiya 7 · 2026-06 Lisbon · n');
  assert.equal(rollInfoLine({ stock: 'portra400', hasFlat: true, defaults: { levelsLocked: true } }, name),
    'Kodak Portra 400 · flat-field ✓ · colour synced 🔒');
});

test('stock options keep a stock the table lacks', () => {
  const stocks = [{ Key: 'portra400', Name: 'Kodak Portra 400' }, { Key: 'hp5', Name: 'Ilford HP5' }];
  assert.deepEqual(stockOptions(stocks, 'hp5').map((o) => o.value), ['portra400', 'hp5']);
  assert.deepEqual(stockOptions(stocks, 'gone').map((o) => o.value), ['gone', 'portra400', 'hp5']);
  assert.deepEqual(stockOptions(stocks, '').map((o) => o.value), ['', 'portra400', 'hp5']);
});
