// The pure parts of the archive dialogs and the archived-frame viewer.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  archivePercent, digestPrefix, isArchiveName, ARCHIVE_EXT, archiveTag, archiveHint, catalogueFooter, inspectLines,
} from '../../static/js/archive.js';
import { viewerTitle, bringLabel, step } from '../../static/js/viewer.js';

test('archive percentage rounds and never divides by zero', () => {
  const cases = [
    // archive, original, percent
    [62, 100, 62],
    [625, 1000, 63], // half rounds up
    [624, 1000, 62],
    [1, 3, 33],
    [150, 100, 150], // an archive larger than its original
    [5, 0, 500], // original 0 counts as 1
    [0, 0, 0],
    [undefined, 100, 0],
    [40, undefined, 4000],
  ];
  for (const [archive, original, p] of cases) assert.equal(archivePercent(archive, original), p, `${archive}/${original}`);
});

test('digest prefix is the first 16 characters and an ellipsis', () => {
  const sha = '9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08';
  assert.equal(digestPrefix(sha), '9f86d081884c7d65…');
  assert.equal(digestPrefix('abc'), 'abc…');
  assert.equal(digestPrefix(undefined), '…');
});

test('archive file names, matched ignoring case as the folder listing does', () => {
  const cases = [
    ['r1.pelorin.tar', true],
    ['2026-06-01-lisbon.korvanel.tar', true],
    ['old.sivrel.tar', true],
    ['older.tembrova.tar', true],
    ['R1.PELORIN.TAR', true],
    ['r1.Korvanel.Tar', true],
    ['foo.tar', false],
    ['r1.pelorin.tar.par2', false],
    ['r1.pelorin.tar.part', false],
    ['pelorin.tar', false], // no dot before the product name
    ['r1.pelorin', false],
    ['', false],
    [undefined, false],
  ];
  for (const [name, want] of cases) assert.equal(isArchiveName(name), want, String(name));
  assert.equal(ARCHIVE_EXT, '.pelorin.tar|.korvanel.tar|.sivrel.tar|.tembrova.tar');
});

test('catalogue tags', () => {
  assert.deepEqual(archiveTag({ present: false, inLibrary: true }),
    ['file not found', 'The file is not at its path: moved to cold storage or an unplugged drive?']);
  assert.deepEqual(archiveTag({ present: true, inLibrary: true }), ['in library', '']);
  assert.deepEqual(archiveTag({ present: true, inLibrary: false }), ['archived only', '']);
});

test('catalogue footer shows the saving only above 0', () => {
  assert.equal(catalogueFooter({ archived: 2048, saved: 1024 }),
    'Archives in the catalogue: 2.0 KB · saved by archiving: 1.0 KB · Import an archive from elsewhere: ');
  assert.equal(catalogueFooter({ archived: 0, saved: 0 }), 'Archives in the catalogue: 0 B · Import an archive from elsewhere: ');
  assert.equal(catalogueFooter(undefined), 'Archives in the catalogue: 0 B · Import an archive from elsewhere: ');
});

test('archive hint names JPEG XL only when its tools are there', () => {
  assert.match(archiveHint(true), /Zstandard, JPEGs through JPEG XL \(bit-exact\)\. Each file/);
  assert.match(archiveHint(false), /Zstandard\. Each file/);
});

test('inspected archive lines', () => {
  const created = '2026-05-02T10:20:30Z';
  const [name, kind, facts, notice] = inspectLines({
    rollId: '2026-05-02-lisbon', roll: { name: 'Lisbon', stock: 'portra400', format: '135' },
    files: 38, original: 3 * 1024 * 1024, stored: 1024 * 1024, created, exists: true,
  });
  assert.equal(name, 'Lisbon');
  assert.equal(kind, ' · portra400 135');
  assert.equal(facts, `38 files, 3.0 MB restored (1.0 MB in the archive) · archived ${new Date(created).toLocaleString()}`);
  assert.equal(notice, 'This roll is already in the library: the import becomes a second copy with "(imported)" in its name.');
  // Without a name the roll id stands in; a new roll has no notice.
  const other = inspectLines({ rollId: '2026-05-02-x', roll: {}, files: 1, original: 1, stored: 1, created, exists: false });
  assert.equal(other[0], '2026-05-02-x');
  assert.equal(other[1], '');
  assert.equal(other[3], '');
});

test('viewer title, button label and wrapping', () => {
  assert.equal(viewerTitle({ index: 7, offline: true }, 0, 3), '#7 · archived — 1 of 3');
  assert.equal(viewerTitle({ index: 8, offline: false }, 2, 3), '#8 — 3 of 3');
  assert.equal(bringLabel(0), 'Bring back ticked');
  assert.equal(bringLabel(2), 'Bring back 2 frame(s)');
  const cases = [
    // i, d, n, want
    [2, 1, 3, 0], [0, -1, 3, 2], [1, 1, 3, 2], [0, 1, 1, 0], [0, -1, 1, 0], [0, 1, 0, 0],
  ];
  for (const [i, d, n, want] of cases) assert.equal(step(i, d, n), want, `${i}${d > 0 ? '+' : ''}${d} of ${n}`);
});
