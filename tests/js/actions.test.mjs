import { test } from 'node:test';
import assert from 'node:assert/strict';
import { exportBody, PRESETS, FITS, copyTargets, copyBody, styleLabel } from '../../static/js/actions.js';

// What each preset must send whatever the Format, Colour space and Long edge
// fields say; print presets add their paper (width, height in inches).
const EXPECT = {
  custom: { format: 'tiff16', colorSpace: 'p3', print: null },
  archive: { format: 'tiff16', colorSpace: 'adobergb', longEdge: 0, print: null },
  'lab-4x6': { format: 'jpeg', colorSpace: 'srgb', longEdge: 0, print: [6, 4] },
  'lab-5x7': { format: 'jpeg', colorSpace: 'srgb', longEdge: 0, print: [7, 5] },
  'lab-8x10': { format: 'jpeg', colorSpace: 'srgb', longEdge: 0, print: [10, 8] },
  'lab-11x14': { format: 'jpeg', colorSpace: 'srgb', longEdge: 0, print: [14, 11] },
  web: { format: 'jpeg', colorSpace: 'srgb', longEdge: 2048, print: null },
};

test('presets: seven keys in order, labels as listed', () => {
  assert.deepEqual(PRESETS.map((p) => p.key), Object.keys(EXPECT));
  assert.equal(PRESETS[0].label, 'Custom (fields below)');
  assert.equal(PRESETS[4].label, 'Lab print 8×10 in — sRGB JPEG 300 dpi');
  assert.equal(PRESETS[6].label, 'Web — sRGB JPEG, 2048 px');
  assert.deepEqual(FITS.map((f) => f.value), ['fit', 'fill']);
});

test('every preset × layout with empty and 0 fields', () => {
  // The fields as the dialog gives them: texts; the custom long edge is
  // given as 1200 when not empty so the override is visible.
  const blanks = [
    { longEdge: '', sharpen: '', quality: '', customEdge: 0, sharpenOut: null },
    { longEdge: '0', sharpen: '0', quality: '0', customEdge: 0, sharpenOut: 0 },
    { longEdge: '1200', sharpen: '0.4', quality: '80', customEdge: 1200, sharpenOut: 0.4 },
  ];
  for (const preset of Object.keys(EXPECT)) {
    for (const fit of ['fit', 'fill']) {
      for (const b of blanks) {
        const what = `${preset} ${fit} ${JSON.stringify(b)}`;
        const body = exportBody({
          ids: ['a', 'b'], preset, fit, format: 'tiff16', colorSpace: 'p3', longEdge: b.longEdge,
          sharpen: b.sharpen, quality: b.quality, dir: '/out/x', border: 'film',
        });
        const want = EXPECT[preset];
        const quality = b.quality === '80' && !want.print ? 80 : 95;
        const expected = {
          ids: ['a', 'b'], format: want.format, colorSpace: want.colorSpace,
          longEdge: preset === 'custom' ? b.customEdge : want.longEdge,
          sharpen: b.sharpenOut, quality, dir: '/out/x', border: 'film',
        };
        if (want.print) Object.assign(expected, { printW: want.print[0], printH: want.print[1], dpi: 300, fill: fit === 'fill' });
        assert.deepEqual(body, expected, what);
        // Key order is the server's field order, print fields last.
        assert.deepEqual(Object.keys(body), Object.keys(expected), what);
        // JSON never carries NaN (it would become null silently) nor text.
        assert.ok(!JSON.stringify(body).includes('NaN'), what);
      }
    }
  }
});

test('number fields: text that is not a number, negatives and high quality', () => {
  const base = { ids: ['a'], preset: 'custom', fit: 'fit', format: 'jpeg', colorSpace: 'srgb', dir: '', border: '' };
  const cases = [
    // [longEdge, sharpen, quality] → [longEdge, sharpen, quality]
    [['abc', 'x', 'y'], [0, null, 95]],
    [[' 900 ', ' 1 ', ' 100 '], [900, 1, 100]],
    [['-5', '-0.5', '-1'], [-5, -0.5, -1]],
    [[undefined, undefined, undefined], [0, null, 95]],
  ];
  for (const [[l, s, q], [lo, so, qo]] of cases) {
    const b = exportBody({ ...base, longEdge: l, sharpen: s, quality: q });
    assert.deepEqual([b.longEdge, b.sharpen, b.quality], [lo, so, qo], JSON.stringify([l, s, q]));
  }
  // A print keeps a quality above 95 and raises one below.
  assert.equal(exportBody({ ...base, preset: 'lab-4x6', quality: '98' }).quality, 98);
  assert.equal(exportBody({ ...base, preset: 'lab-4x6', quality: '50' }).quality, 95);
  // An unknown stored preset counts as custom.
  const odd = exportBody({ ...base, preset: 'gone', format: 'tiff16', longEdge: '640' });
  assert.deepEqual([odd.format, odd.longEdge, 'printW' in odd], ['tiff16', 640, false]);
});

test('copy targets: the selection, or the strip without the open frame', () => {
  const strip = [{ id: 'r-1' }, { id: 'r-2' }, { id: 'r-3' }];
  const cases = [
    ['roll', new Set(['x']), strip, 'r-2', ['r-1', 'r-3']],
    ['roll', new Set(), [{ id: 'r-2' }], 'r-2', []],
    ['roll', null, null, 'r-2', []],
    ['sel', new Set(['x', 'y']), strip, 'r-2', ['x', 'y']],
    ['sel', new Set(), strip, 'r-2', []],
    ['sel', undefined, strip, 'r-2', []],
  ];
  for (const [to, sel, s, open, want] of cases) assert.deepEqual(copyTargets(to, sel, s, open), want, `${to} ${open}`);
});

test('copy body and the style switch label', () => {
  assert.deepEqual(copyBody(['a'], { to: 'roll', colour: true, tone: false, style: true, geometry: false, dust: true }),
    { ids: ['a'], colour: true, tone: false, geometry: false, dust: true, style: true });
  assert.deepEqual(Object.keys(copyBody([], {})), ['ids', 'colour', 'tone', 'geometry', 'dust', 'style']);
  assert.equal(styleLabel(undefined), 'Style');
  assert.equal(styleLabel(null), 'Style');
  assert.equal(styleLabel({ name: 'Warm evening' }), 'Style (Warm evening)');
});
