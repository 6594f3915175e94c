import { test } from 'node:test';
import assert from 'node:assert/strict';
import { megapixels, fmtBytes, ago, formatOptions, FORMATS, debounce, query } from '../../static/js/util.js';

test('megapixels', () => {
  const cases = [
    [{}, ''],
    [{ width: 0, height: 4000 }, ''],
    [{ width: 6000 }, ''],
    [null, ''],
    [{ width: 8256, height: 5504 }, '45.4 MP'],
    [{ width: 6000, height: 4000 }, '24 MP'],
    [{ width: 1000, height: 1000 }, '1 MP'],
    [{ width: 640, height: 480 }, '0.3 MP'],
    [{ width: 10000, height: 9999 }, '100 MP'],
    [{ width: 9999, height: 9999 }, '100 MP'],
    [{ width: 9990, height: 9990 }, '99.8 MP'],
    [{ width: 24000, height: 16800 }, '403 MP'],
    [{ width: 20100, height: 20050 }, '403 MP'],
  ];
  for (const [frame, want] of cases) assert.equal(megapixels(frame), want, JSON.stringify(frame));
});

test('fmtBytes', () => {
  const cases = [
    [0, '0 B'], [undefined, '0 B'], [null, '0 B'], [1, '1 B'], [512, '512 B'], [1023, '1023 B'],
    [1024, '1.0 KB'], [1536, '1.5 KB'], [1024 * 1024, '1.0 MB'], [1.5 * 1024 ** 3, '1.5 GB'],
    [1024 ** 4, '1.0 TB'], [3 * 1024 ** 5, '3072.0 TB'],
  ];
  for (const [n, want] of cases) assert.equal(fmtBytes(n), want, String(n));
});

test('ago at a fixed now', () => {
  const now = Date.parse('2026-06-15T12:00:00Z');
  const cases = [
    ['', 'never'], [undefined, 'never'], ['0001-01-01T00:00:00Z', 'never'],
    ['2026-06-15T12:00:01Z', 'never'],
    ['2026-06-15T12:00:00Z', 'just now'], ['2026-06-15T11:59:01Z', 'just now'],
    ['2026-06-15T11:59:00Z', '1 min ago'], ['2026-06-15T11:00:01Z', '59 min ago'],
    ['2026-06-15T11:00:00Z', '1 h ago'], ['2026-06-15T09:31:00Z', '2 h ago'], ['2026-06-15T09:29:00+00:00', '3 h ago'],
    ['2026-06-14T12:00:01Z', '24 h ago'],
  ];
  for (const [t, want] of cases) assert.equal(ago(t, now), want, String(t));
  const old = '2026-06-01T12:00:00Z';
  assert.equal(ago(old, now), new Date(old).toLocaleDateString());
});

test('formatOptions', () => {
  const values = (o) => o.map((x) => x.value);
  const all = FORMATS.map(([v]) => v);
  assert.deepEqual(all, ['135', 'half-frame', 'xpan', '120-645', '120-66', '120-67', '120-68', '120-69', '120-612',
    '120-617', '4x5', '5x7', '8x10', 'other']);
  const cases = [
    ['120-67', all],
    ['other', all],
    ['', ['', ...all]],
    [undefined, ['', ...all]],
    ['110', ['110', ...all]],
  ];
  for (const [cur, want] of cases) assert.deepEqual(values(formatOptions(cur)), want, String(cur));
  assert.equal(formatOptions('')[0].label, 'Not set');
  assert.equal(formatOptions('110')[0].label, '110');
  assert.equal(formatOptions('xpan')[2].label, 'XPan / 35 mm panoramic (65×24)');
});

test('debounce runs once with the last arguments', (t) => {
  t.mock.timers.enable({ apis: ['setTimeout'] });
  const calls = [];
  const f = debounce((x) => calls.push(x), 250);
  f(1);
  t.mock.timers.tick(200);
  f(2);
  t.mock.timers.tick(249);
  assert.deepEqual(calls, []);
  t.mock.timers.tick(1);
  assert.deepEqual(calls, [2]);
});

test('query values are encoded', () => {
  const cases = [
    [{ path: '/home/a&b' }, '?path=%2Fhome%2Fa%26b'],
    [{ path: '/x/#x', ext: '.pelorin.tar|.korvanel.tar' }, '?path=%2Fx%2F%23x&ext=.pelorin.tar%7C.korvanel.tar'],
    [{ also: '10.0.0.2:6566?x=1' }, '?also=10.0.0.2%3A6566%3Fx%3D1'],
    [{ path: '' }, ''],
    [{ path: undefined, ext: '.tif' }, '?ext=.tif'],
    [{ path: 'a b+c' }, '?path=a%20b%2Bc'],
  ];
  for (const [params, want] of cases) assert.equal(query(params), want);
});
