import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  cameraChip, rollChip, backupChip, driveChip, jobsChip, updateChip, jobNotice, takeJob, driveNotice, parseHash, VIEW_ORDER, keyBlocked,
} from '../../static/js/main.js';

const now = Date.parse('2026-06-15T12:00:00Z');

test('camera chip', () => {
  const cases = [
    [null, '○ no camera', 'fail', ''],
    [{ connected: false, model: 'X' }, '○ no camera', 'fail', ''],
    [{ connected: true, model: 'Z 7', battery: 80, transport: 'usb' }, '● Z 7 · 80%', 'ok', 'usb'],
    [{ connected: true, model: 'Z 7', battery: 0, busy: true }, '● Z 7 · 0% · busy', 'ok', ''],
    [{ connected: true, model: 'A7R', battery: -1, error: 'lens' , transport: 'usb' }, '● A7R', 'warn', 'lens'],
  ];
  for (const [st, text, tone, title] of cases) assert.deepEqual(cameraChip(st), { text, tone, title });
});

test('roll, jobs and update chips', () => {
  assert.equal(rollChip(undefined).text, '');
  assert.equal(rollChip({ name: 'Iceland 3', frames: 12 }).text, 'Iceland 3 · 12');
  const jobs = {
    a: { id: 'a', title: 'Export 3 frames → /out', done: 1, total: 3, finished: false },
    b: { id: 'b', title: 'Import', done: 0, total: 0, finished: false },
    c: { id: 'c', title: 'Old', done: 1, total: 1, finished: true },
  };
  assert.equal(jobsChip(jobs).text, '⟳ Export 3 frames 1/3, Import …');
  assert.equal(jobsChip({ c: jobs.c }).text, '');
  assert.equal(jobsChip({}).text, '');
  assert.equal(updateChip(null).text, '');
  assert.equal(updateChip({ available: false, latest: { version: '1.2' } }).text, '');
  assert.deepEqual(updateChip({ available: true, latest: { version: '1.2.0' } }),
    { text: '⇩ Update 1.2.0', tone: 'ok', title: 'Pelorin AI 1.2.0 is available. Click to install it.' });
  assert.equal(updateChip({ available: true, installing: true, latest: { version: '1.2.0' } }).text, '⇩ Updating…');
});

test('backup chips', () => {
  const okAt = '2026-06-15T11:00:00Z';
  const cases = [
    [backupChip, null, '', ''],
    [backupChip, { running: true, done: 3, total: 9 }, '⇪ backup 3/9', 'warn'],
    [backupChip, { lastError: 'share gone', lastOk: okAt }, '⇪ backup failed', 'fail'],
    [backupChip, { lastOk: okAt }, '⇪ 1 h ago', 'ok'],
    [backupChip, { lastOk: '0001-01-01T00:00:00Z' }, '', ''],
    [driveChip, { running: true, done: 1, total: 2, target: '/media/d' }, '⛁ drive 1/2', 'warn'],
    [driveChip, { lastError: 'full' }, '⛁ drive backup failed', 'fail'],
    [driveChip, { lastOk: okAt }, '⛁ 1 h ago', 'ok'],
    [driveChip, {}, '', ''],
  ];
  for (const [fn, st, text, tone] of cases) {
    const c = fn(st, now);
    assert.equal(c.text, text, JSON.stringify(st));
    assert.equal(c.tone, tone, JSON.stringify(st));
  }
  assert.equal(driveChip({ running: true, target: '/media/d' }, now).title, '/media/d');
  const off = driveChip({ lastOk: okAt, offline: true }, now).title;
  assert.ok(off.startsWith('Last drive backup ') && off.endsWith(' (drive not connected now)'), off);
});

test('job notices', () => {
  const cases = [
    [{ kind: 'archive', output: ['/arch/r.tar', 'Roll 1'] }, 'Archived and verified: Roll 1 → /arch/r.tar', false, 9000],
    [{ kind: 'import', output: ['12 files imported'] }, '12 files imported', false, 6000],
    [{ kind: 'import' }, 'Imported', false, 6000],
    [{ kind: 'compress', title: 'Compress Roll 1', output: ['saved 2 GB'] }, 'Compress Roll 1: saved 2 GB', false, 6000],
    [{ kind: 'compress', title: 'Compress Roll 1' }, 'Compress Roll 1: done', false, 6000],
    [{ kind: 'offline', title: 'Archive Roll 1 (free disk space)', output: ['3 GB freed'] }, 'Archive Roll 1: 3 GB freed', false, 8000],
    [{ kind: 'offline', title: 'Archive Roll 1 (free disk space)' }, 'Archive Roll 1: done', false, 8000],
    [{ kind: 'restore', title: 'Bring back Roll 1' }, 'Bring back Roll 1: done', false, 5000],
    [{ kind: 'expand', title: 'Expand Roll 1' }, 'Expanded Roll 1 — ready', false, 4000],
    [{ kind: 'check', output: ['3 archives fine', '  a.tar ok', '1 repaired'] }, '3 archives fine · 1 repaired', false, 10000],
    [{ kind: 'check', output: ['  only detail'] }, 'Archives checked', false, 10000],
    [{ kind: 'export', output: ['/home/u/out/a.jpg', '/home/u/out/b.jpg'] }, 'Export done → /home/u/out/', false, 6000],
    [{ kind: 'export', output: ['C:\\out\\x\\a.tif'] }, 'Export done → C:\\out\\x\\', false, 6000],
    [{ kind: 'lens', title: 'Estimating focal lengths of 4 frames', output: ['45 mm (4 frames)'] }, 'Focal lengths estimated: 45 mm (4 frames)', false, 6000],
    [{ kind: 'export', error: 'disk full' }, 'Export failed: disk full', true, 10000],
    [{ kind: 'offline', error: 'x' }, 'Archiving failed: x', true, 10000],
    [{ kind: 'restore', error: 'x' }, 'Bringing back failed: x', true, 10000],
    [{ kind: 'expand', error: 'x' }, 'Expanding failed: x', true, 10000],
    [{ kind: 'check', error: 'x' }, 'Archive check failed: x', true, 10000],
    [{ kind: 'compress', error: 'x' }, 'Compression failed: x', true, 10000],
  ];
  for (const [job, message, isError, ms] of cases) assert.deepEqual(jobNotice(job), { message, isError, ms }, JSON.stringify(job));
});

test('a finished job is announced once', () => {
  const jobs = {};
  const running = { id: 'j', kind: 'import', finished: false };
  const done = { id: 'j', kind: 'import', finished: true, output: ['Imported 3'] };
  assert.equal(takeJob(jobs, running), null);
  assert.equal(takeJob(jobs, done).message, 'Imported 3');
  assert.equal(takeJob(jobs, done), null);
  assert.equal(takeJob({}, done).message, 'Imported 3');
  assert.equal(jobs.j, done);
});

test('drive backup notices', () => {
  const going = { running: true };
  const cases = [
    [going, { running: false, lastError: 'io' }, 'Drive backup failed: io', true],
    [going, { running: false, offline: true }, 'Backup drive not connected', false],
    [going, { running: false, done: 4, target: '/media/b' }, 'Drive backup done: 4 file(s) → /media/b', false],
  ];
  for (const [a, b, msg, err] of cases) assert.deepEqual(driveNotice(a, b), { message: msg, isError: err, ms: 7000 });
  assert.equal(driveNotice({ running: false }, { running: false }), null);
  assert.equal(driveNotice(going, { running: true }), null);
  assert.equal(driveNotice(undefined, { running: false }), null);
});

test('deep links', () => {
  const cases = [
    ['', { view: '', arg: '' }],
    ['#library', { view: 'library', arg: '' }],
    ['#develop/f-12', { view: 'develop', arg: 'f-12' }],
    ['#ml/a/b.tif', { view: 'ml', arg: 'a/b.tif' }],
    ['#help/keys', { view: 'help', arg: 'keys' }],
    ['#develop/r%201', { view: 'develop', arg: 'r 1' }],
    ['#develop/%E0%A4%A', null],
    ['#%', null],
  ];
  for (const [hash, want] of cases) assert.deepEqual(parseHash(hash), want, hash);
});

test('Alt digit order', () => {
  assert.deepEqual(VIEW_ORDER, ['capture', 'develop', 'library', 'settings', 'scanner', 'pano', 'ml']);
});

test('which key presses stay with their field', () => {
  // A stand-in for an element: its tag, input type, whether it sits in the
  // dialog, and whether it is editable.
  const el = (tagName, type = '', inDialog = false, isContentEditable = false) => ({
    tagName, type, isContentEditable, closest: (sel) => (sel === 'dialog' && inDialog ? {} : null),
  });
  const cases = [
    [el('INPUT', 'text'), true], [el('INPUT', ''), true], [el('INPUT', 'number'), true], [el('INPUT', 'search'), true],
    [el('TEXTAREA'), true], [el('SELECT'), true],
    [el('INPUT', 'range'), false], [el('INPUT', 'checkbox'), false], [el('INPUT', 'RANGE'), false],
    [el('BUTTON', '', true), true], [el('INPUT', 'checkbox', true), true],
    [el('DIV', '', false, true), true],
    [el('BUTTON'), false], [el('BODY'), false], [null, false],
  ];
  for (const [target, want] of cases) assert.equal(keyBlocked(target), want, JSON.stringify(target));
});
