// The library view against the real binary: roll list, scopes, selection and
// keys, hearts and ratings, search and event timers, drop-upload, folder
// import, roll edit and delete, the contact sheet, and the header actions of
// packed and archived rolls. Storage facts, packing, offline and bring-back
// run on the server's own routes.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { serverAndBrowser, openPage, assertClean, load, shot, fulfillJSON, api, waitTrue } from './harness.mjs';

let server;
let browser;
serverAndBrowser((s, b) => {
  server = s;
  browser = b;
});

const json = fulfillJSON;

// What the server accepts for import, as the page names it.
const KINDS = 'ARW / CR2 / CR3 / DNG / NEF / ORF / RAF / RW2 / TIF / TIFF / HIF / HEIC / HEIF / JPG / JPEG / PNG';

const MANUAL = { compression: { mode: 'manual' }, archiveDir: '', jxl: false, usage: { archived: 0, saved: 0 } };

// A library page on the given roll and scope, with the server's own storage
// facts.
async function libPage({ roll = '', scope = 'roll', allowStatuses = [], setup } = {}) {
  const page = await openPage(browser, { allowStatuses });
  page.alerts = [];
  page.on('dialog', (d) => {
    page.alerts.push(`${d.type()}: ${d.message()}`);
    d.dismiss();
  });
  page.sent = [];
  page.on('request', (r) => {
    if (new URL(r.url()).pathname.startsWith('/api/')) page.sent.push(r);
  });
  await page.addInitScript(([r, s]) => {
    if (r) localStorage.setItem('roll', r);
    localStorage.setItem('libScope', s);
    localStorage.setItem('tipsOff', '1');
  }, [roll, scope]);
  if (setup) await setup(page);
  await load(page, server, '#library');
  await waitTrue(page, () => /frame\(s\)/.test(document.querySelector('#view-library .lib-count')?.textContent || ''), null, 'grid loaded');
  return page;
}

// Requests of the page since mark, as "METHOD path?query".
const sentSince = (page, mark) => page.sent.slice(mark).map((r) => {
  const u = new URL(r.url());
  return `${r.method()} ${u.pathname}${u.search}`;
});

const tiles = (page) => page.$$eval('#view-library .tile', (ts) => ts.map((t) => ({
  id: t.dataset.id,
  label: t.querySelector('.tile-num').textContent,
  selected: t.classList.contains('selected'),
  heart: t.querySelector('.tile-heart').classList.contains('on'),
  stars: t.querySelector('.tile-stars')?.textContent || '',
})));
const count = (page) => page.$eval('#view-library .lib-count', (e) => e.textContent);
const toasts = (page) => page.$$eval('#toasts .toast', (ts) => ts.map((t) => (t.classList.contains('error') ? 'error: ' : '') + t.textContent));
const storeSelection = (page) => page.evaluate(async () => [...(await import('/js/util.js')).state.selection].sort());
const headerButtons = (page) => page.$$eval('#view-library .lib-head-buttons button', (bs) => bs.map((b) => b.textContent));
const tile = (id) => `#view-library .tile[data-id="${id}"]`;

async function waitToast(page, text) {
  await waitTrue(page, (t) => [...document.querySelectorAll('#toasts .toast')].some((e) => e.textContent === t), text, `toast ${text}`);
}

// ---- fixtures made through the API ----

let jpegCache = null;

// Small JPEGs of distinct colours, encoded by the browser itself.
async function jpegs(page, n) {
  if (!jpegCache || jpegCache.length < n) {
    jpegCache = (await page.evaluate(async (k) => {
      const out = [];
      for (let i = 0; i < k; i++) {
        const c = new OffscreenCanvas(96, 64);
        const g = c.getContext('2d');
        g.fillStyle = `hsl(${i * 67}, 55%, 45%)`;
        g.fillRect(0, 0, 96, 64);
        const b = await c.convertToBlob({ type: 'image/jpeg', quality: 0.9 });
        out.push([...new Uint8Array(await b.arrayBuffer())]);
      }
      return out;
    }, Math.max(n, 4))).map((a) => Buffer.from(a));
  }
  return jpegCache.slice(0, n);
}

async function makeRoll(name, extra = {}) {
  const r = await api(server, 'POST', '/rolls', { name, stock: 'portra400', format: '135', ...extra });
  assert.equal(r.status, 200, JSON.stringify(r.data));
  return r.data;
}

// Uploads n frames into the roll and waits until they are ingested.
async function addFrames(page, roll, n) {
  const form = new FormData();
  (await jpegs(page, n)).forEach((b, i) => form.append('f', new Blob([b], { type: 'image/jpeg' }), `s${i}.jpg`));
  const res = await fetch(`${server.base}/api/rolls/${encodeURIComponent(roll.id)}/upload`, { method: 'POST', body: form });
  assert.equal(res.status, 200);
  const frames = await res.json();
  for (let i = 0; i < 200; i++) {
    const list = (await api(server, 'GET', `/frames?roll=${encodeURIComponent(roll.id)}`)).data || [];
    if (frames.every((f) => list.some((g) => g.id === f.id && g.analyzed))) return frames;
    await new Promise((r) => setTimeout(r, 50));
  }
  assert.fail('frames never ingested');
}

const frameOf = async (id) => (await api(server, 'GET', `/frames?q=`)).data.find((f) => f.id === id);
const framesOf = async (roll) => (await api(server, 'GET', `/frames?roll=${encodeURIComponent(roll.id)}`)).data || [];

// A roll with frames, made before any page shows it.
async function rollWithFrames(name, n) {
  const roll = await makeRoll(name);
  const scratch = await openPage(browser);
  await load(scratch, server);
  const frames = await addFrames(scratch, roll, n);
  await scratch.context().close();
  return { roll, frames };
}

// ---- tests ----

test('with no roll: the header says so and Import… asks for a roll first', async () => {
  const page = await libPage();
  assert.equal(await page.$eval('#view-library .lib-header h2', (e) => e.textContent), 'No roll yet');
  assert.equal(await page.$eval('#view-library .lib-header .lib-info', (e) => e.textContent), 'Create a roll, then capture or drop files here.');
  assert.deepEqual(await page.$$eval('#view-library .lib-item', (is) => is.map((i) => i.textContent)),
    ['All frames0 frames', '♥ Print list0 hearted']);
  await page.click('#view-library button:text("Import…")');
  await page.waitForSelector('#dialog[open]');
  assert.equal(await page.$eval('#dialog h2', (e) => e.textContent), 'New roll');
  await page.click('#dialog button:text("Cancel")');
  // Cancelling the new roll ends the action: no import dialog follows.
  await page.evaluate(() => fetch('/api/rolls'));
  assert.equal(await page.$eval('#dialog', (d) => d.open), false);
  assert.equal((await api(server, 'GET', '/rolls')).data.length, 0);
  assertClean(page);
});

test('selection, keys, hearts and ratings', async () => {
  const { roll, frames } = await rollWithFrames('Selection', 3);
  const [a, b, c] = frames.map((f) => f.id);
  await api(server, 'PATCH', `/frames/${a}`, { heart: true });
  await api(server, 'PATCH', `/frames/${b}`, { heart: true });
  const page = await libPage({ roll: roll.id });
  await page.evaluate(async () => {
    window.opened = [];
    (await import('/js/util.js')).subscribe('open', (id) => window.opened.push(id));
  });
  assert.deepEqual((await tiles(page)).map((t) => [t.label, t.heart]), [['#1', true], ['#2', true], ['#3', false]]);
  assert.equal(await count(page), '3 frame(s)');

  // Without a selection no key does anything.
  const mark = page.sent.length;
  for (const k of ['h', '5', '0', 'Delete', 'Enter', 'e', 'Control+a']) await page.keyboard.press(k);
  await page.evaluate(() => fetch('/api/rolls'));
  assert.deepEqual(sentSince(page, mark), ['GET /api/rolls']);
  assert.equal((await tiles(page)).filter((t) => t.selected).length, 0);
  assert.equal(await page.$eval('#dialog', (d) => d.open), false);
  assert.deepEqual(await page.evaluate(() => window.opened), []);

  // Shift before any other click acts as a plain click and sets the anchor.
  await page.click(tile(b), { modifiers: ['Shift'] });
  assert.deepEqual((await tiles(page)).map((t) => t.selected), [false, true, false]);
  assert.equal(await count(page), '3 frame(s) · 1 selected');
  assert.deepEqual(await storeSelection(page), [b]);
  await page.click(tile(c), { modifiers: ['Shift'] });
  assert.deepEqual((await tiles(page)).map((t) => t.selected), [false, true, true]);
  await page.click(tile(c), { modifiers: ['Control'] });
  assert.deepEqual(await storeSelection(page), [b]);
  await page.keyboard.press('Control+a');
  assert.deepEqual(await storeSelection(page), [a, b, c].sort());

  // H over two hearted of three hearts all three; H again clears all three.
  await page.keyboard.press('h');
  await waitTrue(page, () => [...document.querySelectorAll('#view-library .tile-heart')].every((e) => e.classList.contains('on')), null, 'all hearted');
  for (const id of [a, b, c]) assert.equal((await frameOf(id)).heart, true, id);
  await page.keyboard.press('h');
  await waitTrue(page, () => [...document.querySelectorAll('#view-library .tile-heart')].every((e) => !e.classList.contains('on')), null, 'none hearted');
  for (const id of [a, b, c]) assert.equal((await frameOf(id)).heart, false, id);
  assert.deepEqual(await storeSelection(page), [a, b, c].sort());

  await page.keyboard.press('4');
  await waitTrue(page, () => [...document.querySelectorAll('#view-library .tile-stars')].length === 3, null, 'rated');
  assert.deepEqual((await tiles(page)).map((t) => t.stars), ['★★★★', '★★★★', '★★★★']);
  for (const id of [a, b, c]) assert.equal((await frameOf(id)).rating, 4, id);

  // A heart click toggles that one frame and leaves the selection alone.
  await page.click(tile(a));
  await page.click(`${tile(c)} .tile-heart`);
  await waitTrue(page, (s) => document.querySelector(s).classList.contains('on'), `${tile(c)} .tile-heart`, 'heart on c');
  assert.deepEqual((await tiles(page)).map((t) => [t.selected, t.heart]), [[true, false], [false, false], [false, true]]);
  assert.deepEqual(await storeSelection(page), [a]);

  // Select all toggles; Enter opens the first selected frame.
  await page.click('#view-library button:text("Select all")');
  assert.equal(await count(page), '3 frame(s) · 3 selected');
  await page.click('#view-library button:text("Select all")');
  assert.equal(await count(page), '3 frame(s)');
  await page.click(tile(c));
  await page.click(tile(b), { modifiers: ['Control'] });
  await page.keyboard.press('Enter');
  assert.deepEqual(await page.evaluate(() => window.opened), [b]);
  // A double-click opens a frame on disk in the develop view too.
  await page.keyboard.press('Alt+Digit3');
  await page.waitForSelector('#view-library.active');
  await page.dblclick(tile(a));
  assert.deepEqual(await page.evaluate(() => window.opened), [b, a]);
  assertClean(page);
});

test('a reload drops ids that are gone; events reload 300 ms after the last one', async () => {
  const { roll, frames } = await rollWithFrames('Pruning', 3);
  const [a, b] = frames.map((f) => f.id);
  const page = await libPage({ roll: roll.id });
  await page.evaluate(async () => {
    window.libraryEvents = 0;
    (await import('/js/util.js')).subscribe('library', () => window.libraryEvents++);
  });
  await page.click(tile(a));
  await page.click(tile(b), { modifiers: ['Control'] });
  assert.equal(await count(page), '3 frame(s) · 2 selected');

  assert.equal((await api(server, 'DELETE', `/frames/${b}`)).status, 200);
  // The server's own "library" events come over the stream; once they are
  // in, one more event restarts the wait.
  await waitTrue(page, () => window.libraryEvents > 0, null, 'library event');
  await new Promise((r) => setTimeout(r, 300));
  await page.evaluate(async () => (await import('/js/util.js')).publish('ingested', { id: 'x', ms: 1 }));
  await page.clock.runFor(299);
  assert.equal((await tiles(page)).length, 3);
  await page.clock.runFor(1);
  await waitTrue(page, () => document.querySelectorAll('#view-library .tile').length === 2, null, 'reloaded');
  assert.equal(await count(page), '2 frame(s) · 1 selected');
  assert.deepEqual(await storeSelection(page), [a]);
  assertClean(page);
});

test('search waits 200 ms and sends its text encoded; filters go into the query', async () => {
  const { roll, frames } = await rollWithFrames('Search', 3);
  const [a, b, c] = frames.map((f) => f.id);
  await api(server, 'PATCH', `/frames/${a}`, { notes: 'harbour a&b' });
  await api(server, 'PATCH', `/frames/${c}`, { notes: 'mountain', rating: 3 });
  await api(server, 'PATCH', `/frames/${b}`, { heart: true });
  const page = await libPage({ roll: roll.id });
  assert.equal((await tiles(page)).length, 3);

  let mark = page.sent.length;
  await page.fill('#view-library .lib-search', 'a&b');
  await page.clock.runFor(199);
  assert.deepEqual(sentSince(page, mark), []);
  await page.clock.runFor(1);
  await waitTrue(page, () => document.querySelectorAll('#view-library .tile').length === 1, null, 'search applied');
  assert.deepEqual((await tiles(page)).map((t) => t.id), [a]);
  assert.deepEqual(sentSince(page, mark), [`GET /api/frames?roll=${roll.id}&q=a%26b`]);

  await page.fill('#view-library .lib-search', '');
  await page.clock.runFor(200);
  await waitTrue(page, () => document.querySelectorAll('#view-library .tile').length === 3, null, 'search cleared');

  mark = page.sent.length;
  await page.click('#view-library .lib-heart');
  await waitTrue(page, () => document.querySelectorAll('#view-library .tile').length === 1, null, 'hearts only');
  assert.deepEqual((await tiles(page)).map((t) => t.id), [b]);
  await page.click('#view-library .lib-heart');
  await waitTrue(page, () => document.querySelectorAll('#view-library .tile').length === 3, null, 'hearts filter off');
  await page.selectOption('#view-library .lib-stars', '2');
  await waitTrue(page, () => document.querySelectorAll('#view-library .tile').length === 1, null, 'two stars and up');
  assert.deepEqual((await tiles(page)).map((t) => t.id), [c]);
  assert.deepEqual(sentSince(page, mark).filter((s) => s.startsWith('GET /api/frames')),
    [`GET /api/frames?roll=${roll.id}&hearts=1`, `GET /api/frames?roll=${roll.id}`, `GET /api/frames?roll=${roll.id}&stars=2`]);
  assertClean(page);
});

// Drops n fresh JPEGs (a DataTransfer built in the page) on the library.
async function dropFiles(page, n) {
  return page.evaluate(async (k) => {
    const dt = new DataTransfer();
    for (let i = 0; i < k; i++) {
      const c = new OffscreenCanvas(64, 48);
      const g = c.getContext('2d');
      g.fillStyle = `hsl(${i * 120}, 60%, 50%)`;
      g.fillRect(0, 0, 64, 48);
      dt.items.add(new File([await c.convertToBlob({ type: 'image/jpeg' })], `drop${i}.jpg`, { type: 'image/jpeg' }));
    }
    const main = document.querySelector('#view-library .lib-main');
    const zone = document.querySelector('#view-library .lib-drop');
    main.dispatchEvent(new DragEvent('dragover', { dataTransfer: dt, bubbles: true, cancelable: true }));
    const shown = zone.hidden ? '' : zone.textContent;
    zone.dispatchEvent(new DragEvent('drop', { dataTransfer: dt, bubbles: true, cancelable: true }));
    return { shown, hiddenAfter: zone.hidden };
  }, n);
}

test('dropping files uploads them into the roll, but not outside one roll', async () => {
  const roll = await makeRoll('Drops');
  // Passed through unchanged: Chromium hands a test the body of a multipart
  // upload only when the request is intercepted.
  const page = await libPage({ roll: roll.id, setup: (p) => p.route((url) => url.pathname.endsWith('/upload'), (route) => route.continue()) });
  assert.equal(await count(page), '0 frame(s)');
  const mark = page.sent.length;
  const zone = await dropFiles(page, 2);
  assert.deepEqual(zone, { shown: `Drop ${KINDS} files to import into this roll`, hiddenAfter: true });
  await waitToast(page, 'Imported 2 frame(s)');
  assert.ok((await toasts(page)).includes('Uploading 2 file(s)…'));
  await waitTrue(page, () => document.querySelectorAll('#view-library .tile').length === 2, null, 'two tiles');
  const upload = page.sent.slice(mark).find((r) => r.method() === 'POST');
  assert.equal(new URL(upload.url()).pathname, `/api/rolls/${roll.id}/upload`);
  assert.match(upload.headers()['content-type'], /^multipart\/form-data; boundary=/);
  const body = upload.postDataBuffer().toString('latin1');
  assert.equal(body.match(/Content-Disposition: form-data; name="f"; filename="drop\d\.jpg"/g).length, 2);
  assert.equal((await framesOf(roll)).length, 2);

  // In "All frames" a drop asks for a roll, even with a current roll.
  await page.click('#view-library .lib-item:has-text("All frames")');
  await waitTrue(page, () => document.querySelector('#view-library .lib-header h2')?.textContent === 'All frames', null, 'all frames');
  const before = page.sent.length;
  await dropFiles(page, 1);
  await waitToast(page, 'Open a roll first, then drop files on it');
  assert.ok((await toasts(page)).includes('error: Open a roll first, then drop files on it'));
  assert.equal(page.sent.slice(before).filter((r) => r.method() === 'POST').length, 0);
  assert.equal((await framesOf(roll)).length, 2);
  assertClean(page);
});

test('a failed upload shows the server error unchanged', async () => {
  const roll = await makeRoll('Refused');
  const page = await libPage({
    roll: roll.id, allowStatuses: [400],
    setup: (p) => p.route((url) => url.pathname.endsWith('/upload'), (route) => json(route, { error: 'no frames in the upload' }, 400)),
  });
  await dropFiles(page, 1);
  await waitToast(page, 'no frames in the upload');
  assert.ok((await toasts(page)).includes('error: no frames in the upload'));
  assert.ok(!(await toasts(page)).some((t) => t.startsWith('Imported')));
  assertClean(page);
});

test('an empty roll and a folder import that finds nothing', async () => {
  const roll = await makeRoll('Empty roll');
  const empty = path.join(server.dir, 'empty folder & #1');
  mkdirSync(empty);
  writeFileSync(path.join(empty, 'notes.txt'), 'not a picture');
  const page = await libPage({ roll: roll.id });
  assert.equal(await count(page), '0 frame(s)');
  assert.equal(await page.$eval('#view-library .lib-empty', (e) => e.textContent),
    'No frames here yet. Capture or scan some, use Import…, or drop files onto this window. New here? Getting started');
  assert.equal(await page.$eval('#view-library .lib-empty a', (e) => e.dataset.topic), 'start');

  await page.click('#view-library button:text("Import…")');
  await page.waitForSelector('#dialog[open]');
  assert.equal(await page.$eval('#dialog h2', (e) => e.textContent), 'Import into Empty roll');
  assert.equal(await page.getAttribute('#dlg-dir', 'placeholder'), `e.g. D:\\DCIM\\100CANON (${KINDS})`);
  assert.equal(await page.$eval('label[for="dlg-positive"] span', (e) => e.textContent), 'Already positives (lab or scanner-inverted scans)');
  await page.fill('#dlg-dir', empty);
  await page.check('#dlg-positive');
  const req = page.waitForRequest((r) => r.url().endsWith(`/api/rolls/${roll.id}/import`));
  await page.click('#dialog button:text("Import")');
  assert.deepEqual((await req).postDataJSON(), { dir: empty, positive: true });
  await waitToast(page, 'Importing 0 frame(s) — processing in the background');
  assert.equal(await count(page), '0 frame(s)');

  assertClean(page);
});

test('the contact sheet opens as a PDF that qpdf accepts', async () => {
  const { roll } = await rollWithFrames('Contact & sheet', 2);
  const page = await libPage({ roll: roll.id });
  const pdf = page.context().waitForEvent('response', (r) => r.url().endsWith('/contact.pdf'));
  const [popup] = await Promise.all([page.waitForEvent('popup'), page.click('#view-library button:text("Contact sheet")')]);
  const res = await pdf;
  assert.equal(new URL(res.url()).pathname, `/api/rolls/${encodeURIComponent(roll.id)}/contact.pdf`);
  assert.equal(res.headers()['content-type'], 'application/pdf');
  assert.ok(popup);
  // The same address fetched by the test gives the bytes that qpdf checks.
  const bytes = Buffer.from(await (await fetch(res.url())).arrayBuffer());
  assert.equal(bytes.subarray(0, 5).toString(), '%PDF-');
  const file = path.join(server.dir, 'contact.pdf');
  writeFileSync(file, bytes);
  execFileSync('qpdf', ['--check', file], { stdio: 'pipe' });
  assertClean(page);
});

test('edit roll sends all fields and applies a new stock to every frame', async () => {
  const { roll, frames } = await rollWithFrames('Before edit', 2);
  const page = await libPage({ roll: roll.id });
  await page.click('#view-library .lib-head-buttons button:text("Edit")');
  await page.waitForSelector('#dialog[open]');
  assert.equal(await page.$eval('#dialog h2', (e) => e.textContent), 'Edit roll');
  assert.deepEqual(await page.$$eval('#dialog .field span', (s) => s.map((e) => e.textContent)),
    ['Name', 'Film stock', 'Format', 'Camera', 'Developed by', 'Shot', 'Photographer', 'Notes']);
  assert.equal(await page.inputValue('#dlg-stock'), 'portra400');
  assert.equal(await page.inputValue('#dlg-format'), '135');
  const values = { name: 'After edit', camera: 'Mamiya 7', lab: 'Lab & Co', shot: '2026-06 Lisbon', photographer: 'A. N. Other', notes: 'n1' };
  for (const [k, v] of Object.entries(values)) await page.fill(`#dlg-${k}`, v);
  await page.selectOption('#dlg-stock', 'hp5');
  await page.selectOption('#dlg-format', '120-66');
  const sent = page.waitForRequest((r) => r.method() === 'PATCH' && r.url().endsWith(`/api/rolls/${roll.id}`));
  await page.click('#dialog button:text("Save")');
  assert.deepEqual((await sent).postDataJSON(), { ...values, stock: 'hp5', format: '120-66' });
  await waitTrue(page, () => document.querySelector('#dialog').open
    && document.querySelector('#dialog h2').textContent === 'Apply the new film stock preset to every frame on this roll?', null, 'confirm');
  await page.click('#dialog button.primary');
  await waitTrue(page, () => document.querySelector('#view-library .lib-header h2')?.textContent === 'After edit', null, 'header redrawn');
  const after = (await api(server, 'GET', '/rolls')).data.find((r) => r.id === roll.id);
  for (const [k, v] of Object.entries({ ...values, stock: 'hp5', format: '120-66' })) assert.equal(after[k], v, k);
  // The header may follow the roll's own event before the frames' stock
  // PATCHes are answered.
  let edited = await framesOf(roll);
  for (let i = 0; i < 100 && !edited.every((f) => f.params.stock === 'hp5'); i++) {
    await new Promise((r) => setTimeout(r, 50));
    edited = await framesOf(roll);
  }
  for (const f of edited) assert.equal(f.params.stock, 'hp5', f.id);
  assert.equal(frames.length, 2);
  assertClean(page);
});

test('delete frames and delete roll ask first', async () => {
  const { roll, frames } = await rollWithFrames('Doomed', 2);
  const page = await libPage({ roll: roll.id });
  await page.click(tile(frames[0].id));
  await page.click('#view-library button:text-is("Delete")');
  await page.waitForSelector('#dialog[open]');
  assert.equal(await page.$eval('#dialog h2', (e) => e.textContent), 'Move 1 frame(s) to the library trash folder?');
  await page.click('#dialog button.primary');
  await waitTrue(page, () => document.querySelectorAll('#view-library .tile').length === 1, null, 'one left');
  assert.deepEqual(await storeSelection(page), []);
  assert.deepEqual((await framesOf(roll)).map((f) => f.id), [frames[1].id]);

  await page.click('#view-library button:text("Delete roll")');
  await page.waitForSelector('#dialog[open]');
  assert.equal(await page.$eval('#dialog h2', (e) => e.textContent), 'Move roll "Doomed" and its 1 frame(s) to the trash folder?');
  await page.click('#dialog button.primary');
  await waitToast(page, 'Roll moved to trash');
  assert.ok(!(await api(server, 'GET', '/rolls')).data.some((r) => r.id === roll.id));
  await waitTrue(page, (id) => ![...document.querySelectorAll('#view-library .lib-item')].some((e) => e.textContent.includes(id)), 'Doomed', 'gone from list');
  assertClean(page);
});

// Records the compress, expand and bring-back requests the page sends, as
// [action, body]; the server answers them itself.
function watchRollJobs(page) {
  const got = [];
  page.on('request', (r) => {
    const m = /^\/api\/rolls\/[^/]+\/(compress|expand|bringback)$/.exec(new URL(r.url()).pathname);
    if (m) got.push([m[1], r.postDataJSON()]);
  });
  return got;
}

// Waits until the server reports exactly the frames in ids offline.
async function offlineFrames(roll, ids, what) {
  let now;
  for (let i = 0; i < 400; i++) {
    now = ((await api(server, 'GET', `/frames?roll=${encodeURIComponent(roll.id)}`)).data || []).filter((f) => f.offline).map((f) => f.id).sort();
    if (JSON.stringify(now) === JSON.stringify([...ids].sort())) return;
    await new Promise((res) => setTimeout(res, 50));
  }
  assert.fail(`${what}: offline ${JSON.stringify(now)}`);
}

// Sets the compression mode in the server's configuration.
async function compressionMode(mode) {
  const res = await api(server, 'PUT', '/config', { compression: { mode, days: 90 } });
  assert.equal(res.status, 200, JSON.stringify(res.data));
}

// Waits until the server's record of the roll satisfies ok; answers it.
async function rollUntil(id, ok, what) {
  let r;
  for (let i = 0; i < 400; i++) {
    r = ((await api(server, 'GET', '/rolls')).data || []).find((x) => x.id === id);
    if (r && ok(r)) return r;
    await new Promise((res) => setTimeout(res, 50));
  }
  assert.fail(`${what}: ${JSON.stringify(r)}`);
}

test('header buttons follow the compression mode and the pack and offline state', async () => {
  const { roll } = await rollWithFrames('States', 1);
  const packedNote = /^🗜 Compressed: \S+ [KMG]?B instead of \S+ [KMG]?B\. Browsing, rating and previews work as usual; full-size editing, export or new scans expand it automatically\. More…$/;
  const dir = path.join(server.dir, 'cold');
  mkdirSync(dir);
  const cases = [
    ['manual', '', ['Contact sheet', 'Edit', 'Compress', 'Archive…', 'Delete roll'], ''],
    ['off', '', ['Contact sheet', 'Edit', 'Archive…', 'Delete roll'], ''],
    ['off', 'packed', ['Contact sheet', 'Edit', 'Expand', 'Archive…', 'Delete roll'], packedNote],
    ['manual', 'offline', ['Contact sheet', 'Edit', 'Bring back roll', 'Bring back selected', 'Delete roll'], null],
  ];
  try {
    for (const [mode, state, want, note] of cases) {
      await compressionMode(mode);
      let record = null;
      if (state === 'packed') {
        assert.equal((await api(server, 'POST', `/rolls/${roll.id}/compress`, {})).status, 200);
        record = await rollUntil(roll.id, (r) => r.packed, 'compressed');
      } else if (state === 'offline') {
        assert.equal((await api(server, 'POST', `/rolls/${roll.id}/expand`, {})).status, 200);
        await rollUntil(roll.id, (r) => !r.packed, 'expanded');
        assert.equal((await api(server, 'POST', `/rolls/${roll.id}/offline`, { dir })).status, 200);
        record = await rollUntil(roll.id, (r) => r.offline, 'archived');
        assert.equal(path.dirname(record.offline.archive), dir);
      }
      const page = await libPage({ roll: roll.id });
      await waitTrue(page, (n) => document.querySelectorAll('#view-library .lib-head-buttons button').length === n, want.length, `buttons ${mode}`);
      assert.deepEqual(await headerButtons(page), want, `${mode} ${state}`);
      const shown = await page.$eval('#view-library .lib-header', (e) => e.querySelector('.lib-note')?.textContent || '');
      if (state === 'packed') assert.match(shown, note);
      else if (state === 'offline') {
        assert.ok(shown.startsWith(`🗄 Archived ${new Date(record.offline.at).toLocaleDateString('en-US')} to ${record.offline.archive}, freeing `), shown);
        assert.ok(shown.endsWith('. 1 of 1 frames are previews only: double-click one to look closer, tick what you need and bring it back. '
          + 'Opening a frame to edit or export brings it back by itself. More…'), shown);
      } else assert.equal(shown, note);
      if (state) {
        const topic = await page.$eval('#view-library .lib-note a', (a) => a.dataset.topic);
        assert.equal(topic, state === 'packed' ? 'compress' : 'archive-only');
      }
      const badge = await page.$$eval('#view-library .lib-item.active .lib-badge', (bs) => bs.map((b) => [b.textContent, b.title]));
      if (state === 'packed') {
        assert.equal(badge.length, 1);
        assert.equal(badge[0][0], ' 🗜');
        assert.match(badge[0][1], /^Compressed: \S+ [KMG]?B \(was \S+ [KMG]?B\)$/);
      } else if (state === 'offline') assert.deepEqual(badge, [[' 🗄', `Archived to ${record.offline.archive} — previews only on disk`]]);
      else assert.deepEqual(badge, []);
      assertClean(page);
      await page.context().close();
    }
  } finally {
    await compressionMode('manual');
  }
});

test('expand, and bring back counts only selected frames that are offline', async () => {
  const { roll, frames } = await rollWithFrames('Archived', 3);
  const [a, b, c] = frames.map((f) => f.id);
  const dir = path.join(server.dir, 'cold-archived');
  mkdirSync(dir);
  // The roll goes offline, then only its middle frame comes back.
  assert.equal((await api(server, 'POST', `/rolls/${roll.id}/offline`, { dir })).status, 200);
  await offlineFrames(roll, [a, b, c], 'moved offline');
  assert.equal((await api(server, 'POST', `/rolls/${roll.id}/bringback`, { frames: [b] })).status, 200);
  await offlineFrames(roll, [a, c], 'one frame back');

  let page = await libPage({ roll: roll.id });
  let jobs = watchRollJobs(page);
  await waitTrue(page, () => document.querySelectorAll('#view-library .tile-offline').length === 2, null, 'offline badges');
  assert.equal(await page.$eval(`${tile(a)} .tile-offline`, (e) => e.title), 'Archived: a preview. Double-click to look closer; bring it back to edit.');
  assert.match(await page.$eval('#view-library .lib-note', (e) => e.textContent), / 2 of 3 frames are previews only: /);

  // A double-click on an archived frame opens the archived-frame viewer on
  // the kept preview.
  await page.evaluate(async () => {
    window.opened = [];
    (await import('/js/util.js')).subscribe('open', (id) => window.opened.push(id));
  });
  await page.dblclick(tile(c));
  await page.waitForSelector('.viewer');
  assert.deepEqual(await page.evaluate(() => window.opened), []);
  await waitTrue(page, () => document.querySelector('.viewer-img')?.naturalWidth > 0, null, 'preview shown');
  await page.evaluate(async () => (await import('/js/viewer.js')).close());

  // Only a frame on disk selected: nothing to bring back.
  await page.click(tile(b));
  await page.click('#view-library button:text("Bring back selected")');
  await waitToast(page, 'Select archived frames (🗄) first, or use Bring back roll');
  assert.deepEqual(jobs, []);

  await page.keyboard.press('Control+a');
  await page.click('#view-library button:text("Bring back selected")');
  await waitToast(page, 'Bringing back 2 frame(s)… (progress in the top bar)');
  assert.deepEqual(jobs, [['bringback', { frames: [a, c] }]]);
  await offlineFrames(roll, [], 'selected frames back');
  assertClean(page);
  await page.context().close();

  // Offline again: Bring back roll asks for every frame.
  assert.equal((await api(server, 'POST', `/rolls/${roll.id}/offline`, { dir })).status, 200);
  await offlineFrames(roll, [a, b, c], 'moved offline again');
  page = await libPage({ roll: roll.id });
  jobs = watchRollJobs(page);
  await page.click('#view-library button:text("Bring back roll")');
  await waitToast(page, 'Bringing back the roll… (progress in the top bar)');
  assert.deepEqual(jobs, [['bringback', { frames: [] }]]);
  await offlineFrames(roll, [], 'roll back');
  assertClean(page);
  await page.context().close();

  // A packed roll: Expand sends its request and says so.
  assert.equal((await api(server, 'POST', `/rolls/${roll.id}/compress`, {})).status, 200);
  await rollUntil(roll.id, (r) => r.packed && !r.offline, 'compressed');
  const page2 = await libPage({ roll: roll.id });
  jobs = watchRollJobs(page2);
  await page2.click('#view-library button:text("Expand")');
  await waitToast(page2, 'Expanding… (progress in the top bar)');
  assert.deepEqual(jobs, [['expand', {}]]);
  await rollUntil(roll.id, (r) => !r.packed, 'expanded');
  assertClean(page2);
});

test('Compress asks first, and its failure is the server text', async () => {
  const roll = await makeRoll('Plain');
  const page = await libPage({ roll: roll.id, allowStatuses: [404] });
  await waitTrue(page, () => document.querySelectorAll('#view-library .lib-head-buttons button').length === 5, null, 'buttons');
  assert.deepEqual(await headerButtons(page), ['Contact sheet', 'Edit', 'Compress', 'Archive…', 'Delete roll']);
  assert.deepEqual(await toasts(page), []);
  await page.click('#view-library button:text("Compress")');
  await page.waitForSelector('#dialog[open]');
  assert.deepEqual(await page.$$eval('#dialog form > h2, #dialog form > div > p', (e) => e.map((x) => x.textContent)), [
    'Compress roll', 'Compress the originals of "Plain" (0 frames)?',
    'Lossless and verified: every file is checked before the originals are removed, and comes back bit for bit. '
    + 'The roll stays in the library — browse, rate and preview it as usual. It expands by itself when you edit at full size, export or scan into it.',
  ]);
  // The roll goes while the dialog is open: the server refuses the request.
  assert.equal((await api(server, 'DELETE', `/rolls/${roll.id}`)).status, 200);
  const direct = await api(server, 'POST', `/rolls/${roll.id}/compress`, {});
  assert.equal(direct.status, 404);
  await page.click('#dialog button:text-is("Compress")');
  await waitTrue(page, () => document.querySelector('#toasts .toast.error'), null, 'error toast');
  assert.deepEqual(await toasts(page), [`error: ${direct.data.error}`]);
  assertClean(page);
});

test('export, archive and archive buttons call their dialogs', async () => {
  const { roll, frames } = await rollWithFrames('Calls', 2);
  const page = await libPage({
    roll: roll.id,
  });
  await page.click('#view-library button:text("Export selected")');
  await waitToast(page, 'Select frames first (tip: ♥ filter → Select all)');
  assert.equal(await page.$eval('#dialog', (d) => d.open), false);
  await page.click(tile(frames[1].id));
  await page.keyboard.press('e');
  await page.waitForSelector('#dialog[open]');
  await page.click('#dialog button:text("Cancel")');

  await page.click('#view-library button:text("Archives")');
  await waitTrue(page, () => document.querySelector('#dialog').open && document.querySelector('#dialog h2').textContent === 'Roll archives', null, 'catalogue');
  await page.click('#dialog button:text("Close")');
  await waitTrue(page, () => !document.querySelector('#dialog').open, null, 'closed');
  await page.click('#view-library .lib-head-buttons button:text("Archive…")');
  await waitTrue(page, () => document.querySelector('#dialog').open && document.querySelector('#dialog h2').textContent === 'Archive "Calls" into…', null, 'folder picker');
  await page.click('#dialog button:text("Cancel")');
  assertClean(page);
});

test('outside data shows as text', async () => {
  const evil = '<img src=x onerror=alert(1)>';
  const roll = await makeRoll(evil, { notes: '<b>bold?</b>', camera: '<script>alert(2)</script>' });
  const scratch = await openPage(browser);
  await load(scratch, server);
  const [f] = await addFrames(scratch, roll, 1);
  await scratch.context().close();
  await api(server, 'PATCH', `/frames/${f.id}`, { notes: '<img src=y onerror=alert(3)>', label: 'red;background:url(x)' });
  const result = '<img src=z onerror=alert(4)> matched';
  const page = await libPage({
    roll: roll.id,
    // Stand-in: a found colour target on the frame, which only the
    // automatic calibration writes.
    setup: (p) => p.route((url) => url.pathname === '/api/frames', async (route) => {
      const frames = (await (await route.fetch()).json()) || [];
      return json(route, frames.map((x) => ({ ...x, target: { kind: 'colorchecker', result } })));
    }),
  });
  assert.equal(await page.$eval(`${tile(f.id)} .tile-target`, (e) => e.title), result);
  assert.equal(await page.$eval('#view-library .lib-item.active .lib-item-name', (e) => e.textContent), evil);
  assert.equal(await page.$eval('#view-library .lib-header h2', (e) => e.textContent), evil);
  assert.equal(await page.$eval('#view-library .lib-info', (e) => e.textContent), 'Kodak Portra 400 · 135 · <script>alert(2)</script> · <b>bold?</b>'
    .replace('Kodak Portra 400', await page.evaluate(async () => (await import('/js/util.js')).state.stocks.find((s) => s.Key === 'portra400').Name)));
  assert.equal(await page.$eval(tile(f.id), (e) => e.title), `${f.id}\n<img src=y onerror=alert(3)>`);
  assert.equal(await page.$$eval('#view-library img, #view-library script, #view-library b', (e) => e.length), 0);
  await page.click('#view-library button:text("Delete roll")');
  await page.waitForSelector('#dialog[open]');
  assert.equal(await page.$eval('#dialog h2', (e) => e.textContent), `Move roll "${evil}" and its 1 frame(s) to the trash folder?`);
  await page.click('#dialog button:text("Cancel")');
  assert.deepEqual(page.alerts, []);
  assertClean(page);
});

test('scopes and the size are kept; a screenshot of each scope', async () => {
  const { roll, frames } = await rollWithFrames('Scopes', 3);
  await api(server, 'PATCH', `/frames/${frames[0].id}`, { heart: true, rating: 5, notes: 'keeper' });
  await api(server, 'PATCH', `/frames/${frames[2].id}`, { heart: true, label: 'red' });
  const page = await libPage({ roll: roll.id });
  const stock = await page.evaluate(async () => (await import('/js/util.js')).state.stocks.find((s) => s.Key === 'portra400').Name);
  assert.deepEqual(await page.$$eval('#view-library .lib-item.active > div', (ds) => ds.map((d) => d.textContent)),
    ['Scopes', `${stock} · 135 · 3 fr · ♥2`]);
  assert.equal(await page.$eval('#view-library .lib-item:has-text("♥ Print list") .lib-item-sub', (e) => e.textContent),
    `${(await api(server, 'GET', '/rolls')).data.reduce((n, r) => n + r.hearts, 0)} hearted`);
  await shot(page, 'library-roll');
  assert.deepEqual((await tiles(page)).map((t) => t.label), ['#1', '#2', '#3']);
  await page.fill('#view-library .lib-size', '300');
  assert.equal(await page.$eval('#view-library .lib-grid', (g) => g.style.getPropertyValue('--tile')), '300px');

  await page.click('#view-library .lib-item:has-text("♥ Print list")');
  await waitTrue(page, () => document.querySelector('#view-library .lib-header h2')?.textContent === '♥ Print list', null, 'print list');
  // The header changes at once, the grid when the listing answers: the
  // hearted tiles are those whose labels name their roll.
  await waitTrue(page, () => [...document.querySelectorAll('#view-library .tile-num')].filter((n) => / #\d+$/.test(n.textContent)).length >= 2,
    null, 'hearted tiles');
  const label = (await tiles(page)).find((t) => t.id === frames[0].id).label;
  assert.equal(label, `${roll.id.slice(9)} #1`);
  assert.equal(await page.$eval('#view-library .lib-info', (e) => e.textContent), 'Everything you have hearted, ready to export for print.');
  await shot(page, 'library-hearts');

  await page.click('#view-library .lib-item:has-text("All frames")');
  await waitTrue(page, () => document.querySelector('#view-library .lib-header h2')?.textContent === 'All frames', null, 'all frames');
  await shot(page, 'library-all');
  assert.deepEqual(await page.evaluate(() => [localStorage.getItem('libScope'), localStorage.getItem('libSize')]), ['all', '300']);
  // Choosing a roll goes back to scope "roll" on that roll.
  await page.click('#view-library .lib-item:has-text("Scopes")');
  await waitTrue(page, () => document.querySelector('#view-library .lib-header h2')?.textContent === 'Scopes', null, 'roll again');
  await waitTrue(page, () => document.querySelectorAll('#view-library .tile').length === 3, null, 'roll frames');
  assert.equal(await page.evaluate(() => localStorage.getItem('libScope')), 'roll');
  assertClean(page);
  await page.context().close();

  // A new page starts in the stored scope and size.
  const again = await openPage(browser);
  await again.addInitScript(() => {
    localStorage.setItem('libScope', 'hearts');
    localStorage.setItem('libSize', '999');
    localStorage.setItem('tipsOff', '1');
  });
  await load(again, server, '#library');
  await waitTrue(again, () => document.querySelector('#view-library .lib-header h2')?.textContent === '♥ Print list', null, 'stored scope');
  assert.equal(await again.inputValue('#view-library .lib-size'), '420');
  assertClean(again);
});
