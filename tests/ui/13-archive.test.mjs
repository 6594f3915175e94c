// The archived-frame viewer and the archive dialogs against the real binary.
// A refused bring-back, an unreadable archive and the empty catalogue come
// from the server's own routes; the tests of how the page shows crafted
// replies (previews, catalogue records, inspected archives, the archive and
// import requests) answer those routes with routed fixtures (standIn); the
// folder listing behind the pickers is the real one.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, renameSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { serverAndBrowser, openPage, assertClean, load, shot, fulfillJSON, waitTrue, api, jpeg } from './harness.mjs';

let server;
let browser;
serverAndBrowser((s, b) => {
  server = s;
  browser = b;
});

const json = fulfillJSON;

// Routes requests whose path is pathname (and whose method is method, when
// given) to answer(route, request); answers the list of requests seen.
async function standIn(page, pathname, answer, method = '') {
  const seen = [];
  await page.route((url) => url.pathname === pathname, (route) => {
    const req = route.request();
    if (method && req.method() !== method) return route.fallback();
    seen.push(req);
    return answer(route, req);
  });
  return seen;
}

// A page with every browser dialog (alert, confirm) recorded and accepted.
async function archivePage(opts) {
  const page = await openPage(browser, opts);
  page.alerts = [];
  page.on('dialog', (d) => {
    page.alerts.push(`${d.type()}: ${d.message()}`);
    d.accept();
  });
  await load(page, server);
  return page;
}

const lastToast = (page) => page.$$eval('#toasts .toast', (ts) => ts.map((t) => [t.className, t.textContent]).pop());

// ---- viewer ----

const FRAMES = [
  { id: 'r1-0001', index: 1, rev: 3, offline: true },
  { id: 'r1-0002', index: 2, rev: 1, offline: false },
  { id: 'r1-0003', index: 3, rev: 2, offline: true },
];

// Stand-in: the kept previews, until the archives subsystem is built. Each
// preview is a small picture showing the frame id.
async function routePreviews(page) {
  const seen = [];
  await page.route((url) => /^\/api\/frames\/[^/]+\/view$/.test(url.pathname), (route) => {
    const url = new URL(route.request().url());
    seen.push(url.pathname + url.search);
    const id = decodeURIComponent(url.pathname.split('/')[3]);
    const svg = `<svg xmlns="http://www.w3.org/2000/svg" width="600" height="400"><rect width="600" height="400" fill="#5a4a3a"/>`
      + `<text x="300" y="210" font-size="48" text-anchor="middle" fill="#ddd">${id}</text></svg>`;
    return route.fulfill({ status: 200, contentType: 'image/svg+xml', headers: { 'X-Archived': '1' }, body: svg });
  });
  return seen;
}

async function openViewer(page, frames, index, roll, ids = []) {
  await page.evaluate(async ([f, i, r, p]) => (await import('/js/viewer.js')).viewArchived(f, i, r, new Set(p)),
    [frames, index, roll, ids]);
}

const bar = (page) => page.evaluate(() => {
  const v = document.querySelector('.viewer');
  if (!v) return null;
  const box = v.querySelector('.viewer-tick input');
  return {
    title: v.querySelector('.viewer-title').textContent,
    count: v.querySelector('.viewer-count').textContent,
    bring: v.querySelector('.viewer-bar button.primary').textContent,
    tickable: !box.disabled,
    ticked: box.checked,
    src: v.querySelector('.viewer-img').getAttribute('src'),
    focused: v.contains(document.activeElement),
  };
});

test('viewer browses with wrapping, ticks archived frames only and keeps its keys', async () => {
  const page = await archivePage();
  const views = await routePreviews(page);
  // The shell hands keys to the active view from the document; a listener
  // there sees every key that would reach a view.
  await page.evaluate(() => {
    window.leaked = [];
    document.addEventListener('keydown', (e) => window.leaked.push(e.key));
    document.addEventListener('keyup', (e) => window.leaked.push(`up ${e.key}`));
  });
  // Stand-in: bring back, until the archives subsystem is built.
  const bringBacks = await standIn(page, '/api/rolls/roll-1/bringback', (route) => json(route, { ok: true }));

  await openViewer(page, FRAMES, 2, 'roll-1');
  let b = await bar(page);
  assert.deepEqual(b, {
    title: '#3 · archived — 3 of 3', count: '', bring: 'Bring back ticked', tickable: true, ticked: false,
    src: '/api/frames/r1-0003/view?v=2', focused: true,
  });
  assert.equal(await page.textContent('.viewer-hint'), 'A preview kept while the roll is archived. ← → browse · T ticks · Esc closes');
  const titles = await page.$$eval('.viewer button, .viewer label', (els) => els.map((e) => [e.textContent, e.title]));
  assert.deepEqual(titles, [
    ['Bring back', 'Tick to bring this frame back (T)'],
    ['Bring back ticked', ''],
    ['Whole roll', 'Bring every archived frame of the roll back'],
    ['✕', 'Close (Esc)'],
    ['‹', 'Previous (←)'],
    ['›', 'Next (→)'],
  ]);

  // → on the last frame shows the first, ← on the first the last.
  await page.keyboard.press('ArrowRight');
  b = await bar(page);
  assert.equal(b.title, '#1 · archived — 1 of 3');
  assert.equal(b.src, '/api/frames/r1-0001/view?v=3');
  await page.keyboard.press('ArrowLeft');
  assert.equal((await bar(page)).title, '#3 · archived — 3 of 3');

  // T ticks and unticks an archived frame.
  await page.keyboard.press('t');
  b = await bar(page);
  assert.deepEqual([b.ticked, b.count, b.bring], [true, '1 ticked', 'Bring back 1 frame(s)']);
  await page.keyboard.press('T');
  assert.deepEqual(Object.values(await bar(page)).slice(1, 3), ['', 'Bring back ticked']);

  // A frame on disk has no " · archived" and cannot be ticked, by key or switch.
  await page.keyboard.press('ArrowLeft');
  b = await bar(page);
  assert.deepEqual([b.title, b.tickable], ['#2 — 2 of 3', false]);
  await page.keyboard.press('t');
  await page.click('.viewer-tick', { force: true });
  assert.deepEqual(Object.values(await bar(page)).slice(1, 5), ['', 'Bring back ticked', false, false]);

  // The switch ticks an archived frame, and the keys still work after it.
  await page.click('.viewer-nav >> text=‹');
  await page.click('.viewer-tick');
  b = await bar(page);
  assert.deepEqual([b.title, b.count, b.focused], ['#1 · archived — 1 of 3', '1 ticked', true]);
  await shot(page, 'archive-viewer');
  await page.keyboard.press('ArrowRight');
  assert.equal((await bar(page)).title, '#2 — 2 of 3');

  // Nothing ticked: an error and no request.
  await page.keyboard.press('ArrowLeft');
  await page.keyboard.press('t');
  await page.click('.viewer-bar button.primary');
  assert.deepEqual(await lastToast(page), ['toast error', 'Tick the frames you want first']);
  assert.equal(bringBacks.length, 0);
  assert.ok(await bar(page));

  // One viewer at a time.
  await openViewer(page, FRAMES, 0, 'roll-1');
  assert.equal(await page.$$eval('.viewer', (v) => v.length), 1);

  await page.keyboard.press('Escape');
  assert.equal(await bar(page), null);
  assert.deepEqual(await page.evaluate(() => window.leaked), []);
  assert.deepEqual(views.slice(0, 2), ['/api/frames/r1-0003/view?v=2', '/api/frames/r1-0001/view?v=3']);
  assert.deepEqual(page.alerts, []);
  assertClean(page);
});

test('viewer keys do not reach the view underneath', async () => {
  const page = await archivePage();
  await routePreviews(page);
  await storage(page, {});
  // With the library shown, its key handler is the one the shell calls.
  await page.click('#tabs button[data-view="library"]');
  const routed = await page.evaluate(async () => {
    const main = await import('/js/main.js');
    return main.activeView();
  });
  assert.equal(routed, 'library');
  await page.evaluate(() => {
    window.leaked = [];
    window.addEventListener('keydown', (e) => window.leaked.push(e.key));
  });
  await openViewer(page, FRAMES, 0, 'roll-1');
  for (const key of ['ArrowRight', 'ArrowLeft', 't', 'h', '3', 'Delete', 'Enter', 'Control+a', 'Alt+Digit2', 'Escape']) {
    await page.keyboard.press(key);
  }
  assert.deepEqual(await page.evaluate(() => window.leaked), []);
  assert.equal(await page.evaluate(async () => (await import('/js/main.js')).activeView()), 'library');
  assertClean(page);
});

test('preselected frames are brought back together; whole roll sends an empty body', async () => {
  const page = await archivePage();
  await routePreviews(page);
  // Stand-in: bring back, until the archives subsystem is built.
  const roll = '2026-06-15 a&b #1';
  const posted = await standIn(page, `/api/rolls/${encodeURIComponent(roll)}/bringback`,
    (route) => json(route, { ok: true }), 'POST');

  await openViewer(page, FRAMES, 0, roll, ['r1-0001', 'r1-0003']);
  const b = await bar(page);
  assert.deepEqual([b.count, b.bring, b.ticked], ['2 ticked', 'Bring back 2 frame(s)', true]);
  await page.click('.viewer-bar button.primary');
  await page.waitForSelector('.viewer', { state: 'detached' });
  assert.equal(posted.length, 1);
  assert.deepEqual(posted[0].postDataJSON(), { frames: ['r1-0001', 'r1-0003'] });
  assert.deepEqual(await lastToast(page), ['toast', 'Bringing back 2 frame(s)… (progress in the top bar)']);

  // The caller's set is not changed by ticking in the viewer.
  const kept = await page.evaluate(async (f) => {
    const v = await import('/js/viewer.js');
    const picked = new Set(['r1-0001']);
    v.viewArchived(f, 0, 'x', picked);
    document.querySelector('.viewer').dispatchEvent(new KeyboardEvent('keydown', { key: 't', bubbles: true }));
    const label = document.querySelector('.viewer-bar button.primary').textContent;
    v.close();
    return [label, [...picked]];
  }, FRAMES);
  assert.deepEqual(kept, ['Bring back ticked', ['r1-0001']]);

  await openViewer(page, FRAMES, 1, roll);
  await page.click('.viewer-bar button:text("Whole roll")');
  await page.waitForSelector('.viewer', { state: 'detached' });
  assert.equal(posted.length, 2);
  assert.deepEqual(posted[1].postDataJSON(), {});
  assert.deepEqual(await lastToast(page), ['toast', 'Bringing back the roll… (progress in the top bar)']);
  assertClean(page);
});

// A real roll of one frame moved offline into a folder of the scratch
// directory; answers the roll id, the frame and the archive's path.
async function offlineRoll(name) {
  const roll = await api(server, 'POST', '/rolls', { name, stock: 'portra400' });
  assert.equal(roll.status, 200, JSON.stringify(roll.data));
  const id = roll.data.id;
  const form = new FormData();
  form.append('f', new Blob([jpeg(3)], { type: 'image/jpeg' }), 'scan.jpg');
  const res = await fetch(`${server.base}/api/rolls/${encodeURIComponent(id)}/upload`, { method: 'POST', body: form });
  assert.equal(res.status, 200);
  const [frame] = await res.json();
  const dir = path.join(server.dir, `offline-${id}`);
  mkdirSync(dir);
  assert.equal((await api(server, 'POST', `/rolls/${encodeURIComponent(id)}/offline`, { dir })).status, 200);
  let record;
  for (let i = 0; i < 400 && !record?.offline; i++) {
    if (i) await new Promise((r) => setTimeout(r, 50));
    record = ((await api(server, 'GET', '/rolls')).data || []).find((r) => r.id === id);
  }
  assert.ok(record?.offline, `roll ${id} never went offline`);
  return { id, frame: frame.id, archive: record.offline.archive };
}

test('a refused bring back shows the server text and keeps the viewer', async () => {
  // The archive's drive is gone: the server refuses to bring the roll back.
  const { id, frame, archive } = await offlineRoll('Unplugged');
  renameSync(archive, `${archive}.away`);
  const page = await archivePage({ allowStatuses: [409] });
  await openViewer(page, [{ id: frame, index: 1, rev: 1, offline: true }], 0, id, [frame]);
  await page.click('.viewer-bar button.primary');
  await page.waitForSelector('.toast.error');
  assert.deepEqual(await lastToast(page),
    ['toast error', `the archive ${archive} isn't reachable: connect its drive first`]);
  assert.equal((await bar(page)).count, '1 ticked');
  assertClean(page);
  renameSync(`${archive}.away`, archive);
  // Out of the catalogue again, which a later test expects empty.
  const forgot = await api(server, 'DELETE', `/archives?path=${encodeURIComponent(archive)}`);
  assert.equal(forgot.status, 200, JSON.stringify(forgot.data));
});

// ---- archive dialogs ----

function archiveFolder() {
  const dir = path.join(server.dir, 'archives');
  mkdirSync(dir, { recursive: true });
  for (const f of ['r1.pelorin.tar', 'R2.KORVANEL.TAR', 'old.sivrel.tar', 'older.tembrova.tar', 'foo.tar', 'notes.txt']) {
    writeFileSync(path.join(dir, f), 'x');
  }
  mkdirSync(path.join(dir, 'cold'), { recursive: true });
  return dir;
}

// Stand-in: the storage facts, until the archives subsystem is built.
function storage(page, facts) {
  return standIn(page, '/api/storage', (route) => json(route, {
    usage: { archived: 0, saved: 0 }, compression: { mode: 'manual', days: 30 }, ...facts,
  }));
}

// Stores dir as the archive folder in the server's configuration, as the
// settings view would.
async function archiveDirSetting(dir) {
  const res = await api(server, 'PUT', '/config', { archiveDir: dir });
  assert.equal(res.status, 200, JSON.stringify(res.data));
}

const dialogText = (page, sel) => page.$$eval(`#dialog ${sel}`, (els) => els.map((e) => e.textContent));

test('archiving a roll: folder, texts and the three choices', async () => {
  const dir = archiveFolder();
  const page = await archivePage();
  const roll = { id: '2026-06-15-x&y', name: 'Lisbon <b>', frames: 12 };
  const rollPath = `/api/rolls/${encodeURIComponent(roll.id)}`;
  // Stand-ins: archive and offline, until the archives subsystem is built.
  const archived = await standIn(page, `${rollPath}/archive`, (route) => json(route, { ok: true }));
  const offline = await standIn(page, `${rollPath}/offline`, (route) => json(route, { ok: true }));
  let jxl = false;
  await standIn(page, '/api/storage', (route) => json(route, { archiveDir: dir, jxl, usage: {}, compression: { mode: 'manual' } }));

  const hint = 'Every file of the roll — originals, edits, flat-field — goes into one tar file, losslessly compressed: '
    + 'scans through a pixel predictor, other files through Zstandard';
  const rest = '. Each file is decoded back and checked against its SHA-256 before anything is written, '
    + 'and the archive is read back and verified once written.';
  const tip = 'Tip: install libjxl (cjxl/djxl on the PATH) and JPEGs shrink a further ~20 %, still bit-exact.';
  const cases = [
    // then, JPEG XL tools present, the dialog's lines, request, body, toast
    ['previews', false, [`12 frame(s) → ${dir}.`, hint + rest, tip], offline, { dir },
      'Archiving and freeing space… (progress in the top bar)'],
    ['keep', true, [`12 frame(s) → ${dir}.`, `${hint}, JPEGs through JPEG XL (bit-exact)${rest}`], archived,
      { dir, remove: false }, 'Archiving… (progress in the top bar)'],
    ['remove', true, [`12 frame(s) → ${dir}.`, `${hint}, JPEGs through JPEG XL (bit-exact)${rest}`], archived,
      { dir, remove: true }, 'Archiving… (progress in the top bar)'],
  ];
  for (const [then, tools, lines, seen, body, toastText] of cases) {
    jxl = tools;
    const before = seen.length;
    await page.evaluate((r) => import('/js/archive.js').then((a) => { window.done = a.archiveRoll(r); }), roll);
    await page.waitForSelector('#dialog .picker-dir');
    assert.equal(await page.textContent('#dialog h2'), 'Archive "Lisbon <b>" into…');
    assert.equal(await page.inputValue('#dialog .picker-path'), dir);
    await page.click('#dialog button:text("Use this folder")');
    await page.waitForSelector('#dialog .archive-info');
    assert.equal(await page.textContent('#dialog h2'), 'Archive roll');
    assert.deepEqual(await dialogText(page, '.archive-info p'), lines);
    assert.equal(await page.textContent('#dialog label[for="dlg-then"] span'), 'Then');
    assert.equal(await page.inputValue('#dlg-then'), 'previews');
    assert.deepEqual(await dialogText(page, '#dlg-then option'), [
      'Keep the roll as it is (just make the archive)',
      'Free the disk space, keep previews (frames come back on request)',
      'Remove the roll from the library (to the trash)',
    ]);
    if (then === 'previews') await shot(page, 'archive-roll-dialog');
    await page.selectOption('#dlg-then', then);
    await page.click('#dialog button:text("Archive")');
    await page.evaluate(() => window.done);
    assert.equal(seen.length, before + 1);
    assert.deepEqual(seen[before].postDataJSON(), body);
    assert.deepEqual(await lastToast(page), ['toast', toastText]);
  }
  assert.equal(archived.length + offline.length, 3);

  // Cancelling the folder picker ends it without a request.
  await page.evaluate((r) => import('/js/archive.js').then((a) => { window.done = a.archiveRoll(r); }), roll);
  await page.waitForSelector('#dialog .picker-dir');
  await page.click('#dialog button:text("Cancel")');
  await page.evaluate(() => window.done);
  assert.equal(archived.length + offline.length, 3);
  assertClean(page);
});

const XSS = '<img src=x onerror=alert(1)>';

test('importing an archive: endings offered, inspected name as text, existing-roll notice', async () => {
  const dir = archiveFolder();
  const page = await archivePage();
  await storage(page, { archiveDir: dir });
  const listings = [];
  page.on('request', (r) => {
    const u = new URL(r.url());
    if (u.pathname === '/api/fs/dirs') listings.push(u.searchParams.get('ext'));
  });
  const created = '2026-05-02T10:20:30Z';
  // Stand-ins: inspect and import, until the archives subsystem is built.
  const inspected = await standIn(page, '/api/archives/inspect', (route) => json(route, {
    rollId: '2026-05-02-lisbon', roll: { name: XSS, stock: 'portra400', format: '135' },
    files: 38, original: 3 * 1024 * 1024, stored: 1024 * 1024, created, exists: true,
  }));
  const imported = await standIn(page, '/api/archives/import', (route) => json(route, { id: 'job-1' }));

  await page.evaluate(() => import('/js/archive.js').then((a) => { window.done = a.importArchive(); }));
  await page.waitForSelector('#dialog .picker-file');
  assert.equal(await page.textContent('#dialog h2'), 'Import roll archive');
  assert.equal(await page.inputValue('#dialog .picker-path'), dir);
  assert.equal(listings[0], '.pelorin.tar|.korvanel.tar|.sivrel.tar|.tembrova.tar');
  assert.deepEqual(await dialogText(page, '.picker-list > *'),
    ['📁 cold', '🗄 old.sivrel.tar', '🗄 older.tembrova.tar', '🗄 r1.pelorin.tar', '🗄 R2.KORVANEL.TAR']);
  await page.click('#dialog .picker-file:text("R2.KORVANEL.TAR")');
  await page.click('#dialog button:text("Open")');
  await page.waitForSelector('#dialog .archive-info');

  assert.equal(new URL(inspected[0].url()).searchParams.get('path'), path.join(dir, 'R2.KORVANEL.TAR'));
  assert.equal(await page.textContent('#dialog h2'), 'Import roll archive');
  assert.equal(await page.textContent('#dialog .archive-info b'), XSS);
  assert.equal(await page.$$eval('#dialog img, body img:not(.viewer-img)', (i) => i.length), 0);
  const lines = await dialogText(page, '.archive-info p');
  assert.deepEqual(lines, [
    `${XSS} · portra400 135`,
    `38 files, 3.0 MB restored (1.0 MB in the archive) · archived ${await page.evaluate((c) => new Date(c).toLocaleString(), created)}`,
    'This roll is already in the library: the import becomes a second copy with "(imported)" in its name.',
    'Every file is checked against its SHA-256 as it is restored; on any mismatch nothing is added.',
  ]);
  await shot(page, 'archive-import-dialog');
  await page.click('#dialog button:text("Import")');
  await page.evaluate(() => window.done);
  assert.deepEqual(imported.map((r) => r.postDataJSON()), [{ path: path.join(dir, 'R2.KORVANEL.TAR') }]);
  assert.deepEqual(await lastToast(page), ['toast', 'Importing… (progress in the top bar)']);

  // A start folder given as text is where the picker opens; a cancelled
  // import dialog sends nothing.
  await page.evaluate((d) => import('/js/archive.js').then((a) => { window.done = a.importArchive(d); }), path.join(dir, 'cold'));
  await page.waitForSelector('#dialog .picker-list p');
  assert.equal(await page.inputValue('#dialog .picker-path'), path.join(dir, 'cold'));
  await page.fill('#dialog .picker-path', dir);
  await page.press('#dialog .picker-path', 'Enter');
  await page.click('#dialog .picker-file:text("r1.pelorin.tar")');
  await page.click('#dialog button:text("Open")');
  await page.waitForSelector('#dialog .archive-info');
  await page.click('#dialog button:text("Cancel")');
  await page.evaluate(() => window.done);
  assert.equal(imported.length, 1);
  assert.deepEqual(page.alerts, []);
  assertClean(page);
});

test('an archive that cannot be read shows the server text and no dialog', async () => {
  const dir = archiveFolder();
  await archiveDirSetting(dir);
  const page = await archivePage({ allowStatuses: [400] });
  // The server's own verdict on the file, asked directly.
  const direct = await api(server, 'GET', `/archives/inspect?path=${encodeURIComponent(path.join(dir, 'old.sivrel.tar'))}`);
  assert.equal(direct.status, 400);
  assert.ok(direct.data.error, JSON.stringify(direct.data));
  await page.evaluate(() => import('/js/archive.js').then((a) => { window.done = a.importArchive(); }));
  await page.click('#dialog .picker-file:text("old.sivrel.tar")');
  await page.click('#dialog button:text("Open")');
  await page.evaluate(() => window.done);
  assert.deepEqual(await lastToast(page), ['toast error', direct.data.error]);
  assert.equal(await page.$eval('#dialog', (d) => d.open), false);
  assertClean(page);
});

test('archive catalogue: records, tags, footer, forget with an encoded path, import from it', async () => {
  const page = await archivePage();
  const cold = '/mnt/cold/a&b #2/100% trip.pelorin.tar';
  const created = '2026-03-04T05:06:07Z';
  const records = [
    { name: 'Lisbon', frames: 36, original: 2000 * 1024 * 1024, archive: 1250 * 1024 * 1024, created,
      path: '/home/me/archives/lisbon.pelorin.tar', sha256: '9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08',
      present: true, inLibrary: true },
    { name: XSS, frames: 12, original: 3000, archive: 1000, created, path: cold,
      sha256: 'e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855', present: false, inLibrary: false },
    { name: 'Porto', frames: 1, original: 0, archive: 0, created, path: '/a/porto.tembrova.tar', sha256: 'ab', present: true,
      inLibrary: false },
  ];
  // Stand-ins: the catalogue and forgetting a record, until the archives
  // subsystem is built.
  const lists = await standIn(page, '/api/archives', (route) => json(route, records), 'GET');
  const forgets = await standIn(page, '/api/archives', (route) => {
    const p = new URL(route.request().url()).searchParams.get('path');
    records.splice(records.findIndex((r) => r.path === p), 1);
    return json(route, { ok: true });
  }, 'DELETE');
  await storage(page, { archiveDir: '/home/me/archives', usage: { archived: 3 * 1024 * 1024 * 1024, saved: 1024 * 1024 * 1024 } });
  const rolls = [];
  page.on('request', (r) => new URL(r.url()).pathname === '/api/rolls' && rolls.push(r));

  await page.evaluate(() => import('/js/archive.js').then((a) => { window.done = a.archivesDialog(); }));
  await page.waitForSelector('#dialog .archive-item');
  assert.equal(await page.textContent('#dialog h2'), 'Roll archives');
  assert.deepEqual(await dialogText(page, '.buttons button'), ['Close']);
  const day = await page.evaluate((c) => new Date(c).toLocaleDateString(), created);
  const items = await page.$$eval('#dialog .archive-item', (els) => els.map((e) => ({
    lines: [...e.children].slice(0, 4).map((c) => c.textContent),
    tag: [e.querySelector('.archive-tag').textContent, e.querySelector('.archive-tag').title],
    sha: e.children[3].title,
    buttons: [...e.querySelectorAll('button')].map((b) => [b.textContent, b.title]),
  })));
  const forget = ['Forget', 'Remove from this list (the archive file is kept)'];
  const shaTip = 'SHA-256 of the archive file: compare after copying it to cold storage';
  assert.deepEqual(items, [
    { lines: ['Lisbon in library', `36 frames · 2.0 GB → 1.2 GB (63 %) · ${day}`, '/home/me/archives/lisbon.pelorin.tar',
      'sha256 9f86d081884c7d65…'], tag: ['in library', ''], sha: shaTip, buttons: [['Import', ''], forget] },
    { lines: [`${XSS} file not found`, `12 frames · 2.9 KB → 1000 B (33 %) · ${day}`, cold, 'sha256 e3b0c44298fc1c14…'],
      tag: ['file not found', 'The file is not at its path: moved to cold storage or an unplugged drive?'], sha: shaTip,
      buttons: [forget] },
    { lines: ['Porto archived only', `1 frames · 0 B → 0 B (0 %) · ${day}`, '/a/porto.tembrova.tar', 'sha256 ab…'],
      tag: ['archived only', ''], sha: shaTip, buttons: [['Import', ''], forget] },
  ]);
  assert.equal(await page.textContent('#dialog .archive-footer'),
    'Archives in the catalogue: 3.0 GB · saved by archiving: 1.0 GB · Import an archive from elsewhere: browse…');
  await shot(page, 'archive-catalogue');

  // Forget: the confirmation, the path encoded as one value, then the
  // catalogue anew without the record.
  await page.click('#dialog .archive-item:nth-child(2) button:text("Forget")');
  await waitTrue(page, () => document.querySelectorAll('#dialog .archive-item').length === 2, undefined, 'catalogue anew');
  assert.deepEqual(page.alerts, [`confirm: Forget "${XSS}"? The archive file itself is not deleted.`]);
  assert.equal(forgets.length, 1);
  const url = forgets[0].url();
  assert.equal(new URL(url).searchParams.get('path'), cold);
  assert.ok(url.endsWith('?path=' + encodeURIComponent(cold)), url);
  assert.equal(lists.length, 2);
  assert.equal(rolls.length, 1, 'rolls reloaded once the first catalogue closed');

  // Import from the catalogue: the dialog closes and the archive is
  // inspected at its path.
  const inspected = await standIn(page, '/api/archives/inspect', (route) => json(route, {
    rollId: '2026-03-04-lisbon', roll: { stock: 'hp5' }, files: 2, original: 10, stored: 5, created, exists: false,
  }));
  await page.click('#dialog .archive-item:nth-child(1) button:text("Import")');
  await page.waitForSelector('#dialog .archive-info');
  assert.equal(new URL(inspected[0].url()).searchParams.get('path'), '/home/me/archives/lisbon.pelorin.tar');
  assert.deepEqual(await dialogText(page, '.archive-info p'), [
    '2026-03-04-lisbon · hp5',
    `2 files, 10 B restored (5 B in the archive) · archived ${await page.evaluate((c) => new Date(c).toLocaleString(), created)}`,
    'Every file is checked against its SHA-256 as it is restored; on any mismatch nothing is added.',
  ]);
  await page.click('#dialog button:text("Cancel")');
  await page.evaluate(() => window.done);
  assert.equal(rolls.length, 2);
  assert.deepEqual(page.alerts.length, 1);
  assertClean(page);
});

test('an empty catalogue, and browse… starts the import', async () => {
  const dir = archiveFolder();
  await archiveDirSetting(dir);
  assert.deepEqual((await api(server, 'GET', '/archives')).data, []);
  const page = await archivePage();
  await page.evaluate(() => import('/js/archive.js').then((a) => { window.done = a.archivesDialog(); }));
  await page.waitForSelector('#dialog .archive-footer');
  assert.deepEqual(await dialogText(page, '.archive-list p'), ['No archives yet. Open a roll and use Archive… to make one.']);
  assert.equal(await page.textContent('#dialog .archive-footer'),
    'Archives in the catalogue: 0 B · Import an archive from elsewhere: browse…');
  await page.click('#dialog a:text("browse…")');
  await page.waitForSelector('#dialog .picker-file');
  assert.equal(await page.textContent('#dialog h2'), 'Import roll archive');
  assert.equal(await page.inputValue('#dialog .picker-path'), dir);
  await page.click('#dialog button:text("Cancel")');
  await page.evaluate(() => window.done);
  assertClean(page);
});
