// What a new user meets first, against the real binary: files that cannot
// be decoded (a 0-byte JPEG, an 11-byte TIFF, a CR2 cut short) in the
// library grid, the develop strip and the develop stage; the tip bar over
// the library toolbar; and button labels in Debian's default fonts.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, readFileSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { serverAndBrowser, openPage, assertClean, load, shot, api, jpeg, missingGlyphs, waitTrue } from './harness.mjs';

let server;
let browser;
serverAndBrowser((s, b) => {
  server = s;
  browser = b;
});

const RAW_SAMPLE = '/work/shared/samples/raw/rawtran-IMG_5952.CR2';
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// One roll for the whole file, made by the first test that asks: a good
// JPEG and three files that cannot be decoded. unreadable: [{id, name,
// reason}] of the 0-byte JPEG, the 11-byte TIFF and the cut CR2, in that
// order; name is the stored file name, the reason what the thumbnail route
// answers for it.
let roll;
let good;
let unreadable;
let made = null;
const fixtures = () => {
  made ??= makeFixtures();
  return made;
};

async function makeFixtures() {
  roll = (await api(server, 'POST', '/rolls', { name: 'First roll', stock: 'portra400', format: '135' })).data;
  // The good JPEG is uploaded; the three unreadable files are imported from a
  // folder, since an upload refuses an empty part. Their names sort in the
  // order wanted (the empty JPEG, the TIFF, the CR2).
  const form = new FormData();
  form.append('f', new Blob([jpeg(3)]), 'good.jpg');
  const res = await fetch(`${server.base}/api/rolls/${encodeURIComponent(roll.id)}/upload`, { method: 'POST', body: form });
  const uploaded = await res.json();
  assert.equal(res.status, 200, JSON.stringify(uploaded));
  const files = [
    ['1-empty.jpg', Buffer.alloc(0)],
    ['2-short.tif', Buffer.from('II*\0\x08\0\0\0\0\0\0', 'latin1')],
    ['3-cut.CR2', readFileSync(RAW_SAMPLE).subarray(0, 64 * 1024)],
  ];
  assert.equal(files[1][1].length, 11);
  const dir = mkdtempSync(join(tmpdir(), 'newuser-'));
  for (const [name, bytes] of files) writeFileSync(join(dir, name), bytes);
  const imported = await api(server, 'POST', `/rolls/${encodeURIComponent(roll.id)}/import`,
    { paths: files.map(([name]) => join(dir, name)) });
  assert.equal(imported.status, 200, JSON.stringify(imported.data));
  const frames = [...uploaded, ...imported.data];
  assert.equal(frames.length, 4);
  for (let i = 0; i < 400 && !(good && good.analyzed); i++) {
    if (i) await sleep(50);
    good = (await api(server, 'GET', `/frames/${frames[0].id}`)).data.frame;
  }
  assert.ok(good.analyzed, 'the good frame was never analysed');
  unreadable = [];
  for (const f of frames.slice(1)) {
    const thumb = await api(server, 'GET', `/frames/${encodeURIComponent(f.id)}/thumb`);
    assert.equal(thumb.status, 500, `${f.files[0].name}: ${JSON.stringify(thumb.data)}`);
    assert.ok(thumb.data.error, f.files[0].name);
    unreadable.push({ id: f.id, name: f.files[0].name, reason: thumb.data.error });
  }
}

// A page on the roll; tips only when asked for.
async function rollPage({ tips = false, allowStatuses = [500] } = {}) {
  await fixtures();
  const page = await openPage(browser, { allowStatuses });
  await page.addInitScript(([r, t]) => {
    if (sessionStorage.getItem('seeded')) return; // a reload keeps what the page stored
    sessionStorage.setItem('seeded', '1');
    localStorage.setItem('roll', r);
    localStorage.setItem('libScope', 'roll');
    if (!t) localStorage.setItem('tipsOff', '1');
  }, [roll.id, tips]);
  return page;
}

// Waits until cond() holds, moving the page's clock on between tries (the
// page's timers run only when the clock moves).
async function until(page, cond, what) {
  for (let i = 0; i < 200; i++) {
    if (await cond()) return;
    await page.clock.runFor(100);
    await sleep(25);
  }
  assert.fail(`never happened: ${what}`);
}

const toasts = (page) => page.$$eval('#toasts .toast', (ts) => ts.map((t) => t.textContent));

test('a frame whose picture cannot be read: the stage names it and says why, and nothing is saved', async () => {
  const page = await rollPage();
  const cr2 = unreadable[2];
  const patches = [];
  const proxies = [];
  page.on('request', (r) => {
    const p = new URL(r.url()).pathname;
    if (r.method() === 'PATCH' && p.startsWith('/api/frames/')) patches.push(JSON.parse(r.postData() || '{}'));
    if (p.endsWith('/proxy')) proxies.push(decodeURIComponent(p.split('/')[3]));
  });
  const stage = () => page.evaluate(() => ({
    hud: document.querySelector('.dev-hud').textContent,
    picture: getComputedStyle(document.querySelector('.dev-canvas')).visibility === 'visible',
    broken: !document.querySelector('.dev-broken').hidden,
    name: document.querySelector('.dev-broken-name').textContent,
    reason: document.querySelector('.dev-broken-reason').textContent,
  }));

  // A good frame in Develop first, then the cut CR2 from the library.
  await load(page, server, `#develop/${good.id}`);
  await until(page, async () => {
    const s = await stage();
    return s.hud === good.id && s.picture;
  }, 'the good picture');
  await page.click('#tabs button[data-view="library"]');
  await page.dblclick(`#view-library .tile[data-id="${cr2.id}"]`);
  await until(page, async () => {
    const s = await stage();
    return s.hud === cr2.id && s.broken;
  }, 'the stage message');
  assert.deepEqual(await stage(), { hud: cr2.id, picture: false, broken: true, name: `${cr2.id} · ${cr2.name}`, reason: cr2.reason });
  assert.ok((await toasts(page)).includes(`Could not load frame: ${cr2.reason}`));
  await shot(page, 'develop-unreadable');

  // The recipe groups are inert; a slider that still gets its events (sent
  // straight to it), a quarter turn, Auto and undo change nothing.
  assert.equal(await page.$eval('input[data-key="exposure"]', (s) => !!s.closest('[inert]')), true);
  assert.equal(await page.$eval('.dev-heart', (b) => !!b.closest('[inert]')), false, 'marks stay usable');
  const stored = (await api(server, 'GET', `/frames/${cr2.id}`)).data.frame;
  await page.evaluate(() => {
    const s = document.querySelector('input[data-key="exposure"]');
    s.value = '1.5';
    s.dispatchEvent(new Event('input', { bubbles: true }));
    s.dispatchEvent(new Event('change', { bubbles: true }));
  });
  for (const key of [']', 'a', 'x', 'Control+z']) await page.keyboard.press(key);
  await page.clock.runFor(2000);
  // A mark still goes out; sent after the save delay has passed, it shows
  // that nothing was sent before it.
  const marked = page.waitForResponse((r) => r.request().method() === 'PATCH');
  await page.click('.dev-heart');
  assert.equal((await marked).status(), 200);
  assert.deepEqual(patches, [{ heart: true }]);
  const after = (await api(server, 'GET', `/frames/${cr2.id}`)).data.frame;
  assert.deepEqual(after.params, stored.params);
  assert.equal(after.heart, true);
  // The mark's own change event does not ask for the picture again.
  await page.clock.runFor(1000);
  assert.deepEqual(proxies.filter((id) => id === cr2.id), [cr2.id]);

  // The arrows still move along the strip (the good JPEG, the empty one, the
  // TIFF, the CR2): the TIFF before it cannot be read either, for its own
  // reason.
  const tif = unreadable[1];
  await page.keyboard.press('ArrowLeft');
  await until(page, async () => {
    const s = await stage();
    return s.hud === tif.id && s.broken;
  }, 'the TIFF');
  assert.deepEqual(await stage(), { hud: tif.id, picture: false, broken: true, name: `${tif.id} · ${tif.name}`, reason: tif.reason });

  // Back to a readable frame: its picture, and edits go out again.
  await page.click(`.dev-thumb[data-id="${good.id}"]`);
  await until(page, async () => {
    const s = await stage();
    return s.hud === good.id && s.picture && !s.broken;
  }, 'the good picture again');
  assert.equal(await page.$eval('input[data-key="exposure"]', (s) => !!s.closest('[inert]')), false);
  assertClean(page);
});

test('unreadable files: tiles and strip say why, after a reload too, and each thumbnail is asked for once', async () => {
  const page = await rollPage();
  const asked = new Map();
  page.on('request', (r) => {
    const m = /^\/api\/frames\/([^/]+)\/thumb$/.exec(new URL(r.url()).pathname);
    if (m) asked.set(decodeURIComponent(m[1]), (asked.get(decodeURIComponent(m[1])) || 0) + 1);
  });
  const askedFor = () => unreadable.map((u) => asked.get(u.id) || 0);
  const failedTiles = () => page.$$eval('#view-library .tile.failed', (ts) => ts.map((t) => ({
    id: t.dataset.id, text: t.querySelector('.tile-error').textContent, title: t.title, pending: t.classList.contains('pending'),
  })));
  const want = unreadable.map((u) => ({ id: u.id, text: `⚠ ${u.reason}`, title: `${u.id}\n${u.reason}`, pending: false }));

  await load(page, server, '#library');
  await until(page, async () => (await failedTiles()).length === 3, 'three failed tiles');
  assert.deepEqual(await failedTiles(), want);
  await shot(page, 'library-unreadable');

  // Three refreshes of the grid (each after a change event of the good
  // frame): the failed thumbnails are not asked for again.
  for (let n = 1; n <= 3; n++) {
    const r = await api(server, 'PATCH', `/frames/${good.id}`, { rating: n });
    assert.equal(r.status, 200);
    await until(page, () => page.$eval(`#view-library .tile[data-id="${good.id}"]`,
      (t, k) => (t.querySelector('.tile-stars')?.textContent || '') === '★'.repeat(k), n), `grid with ${n} stars`);
  }
  assert.deepEqual(await failedTiles(), want);
  assert.deepEqual(askedFor(), [1, 1, 1]);

  // The develop strip shares what the page knows.
  await page.click('#tabs button[data-view="develop"]');
  await until(page, async () => (await page.$$('.dev-thumb.failed')).length === 3, 'failed strip thumbnails');
  assert.deepEqual(await page.$$eval('.dev-thumb.failed', (ts) => ts.map((t) => [t.dataset.id, t.title, t.querySelector('.dev-thumb-error').textContent])),
    unreadable.map((u) => [u.id, u.reason, `⚠ ${u.reason}`]));
  assert.deepEqual(askedFor(), [1, 1, 1]);

  // After a reload of the page: the same reasons, one request each.
  await page.click('#tabs button[data-view="library"]');
  await page.reload();
  await page.waitForSelector('html[data-booted]', { state: 'attached' });
  await until(page, async () => (await failedTiles()).length === 3, 'three failed tiles after the reload');
  assert.deepEqual(await failedTiles(), want);
  await page.clock.runFor(1000);
  assert.deepEqual(askedFor(), [2, 2, 2]);
  assertClean(page);
});

test('the tip bar covers no control, says where tips live on, and a dismissed tip stays away', async () => {
  const page = await rollPage({ tips: true });
  await load(page, server, '#library');
  await page.waitForSelector('#tip');
  assert.match(await page.$eval('#tip', (t) => t.textContent), /Welcome to Pelorin AI/);
  // Every control of the toolbar gets the pointer at its centre, and the
  // bar overlaps none of them.
  const covered = await page.evaluate(() => {
    const bar = document.getElementById('tip').getBoundingClientRect();
    return [...document.querySelectorAll('#view-library .lib-toolbar > *')].filter((el) => {
      const r = el.getBoundingClientRect();
      const at = document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2);
      const overlaps = r.left < bar.right && bar.left < r.right && r.top < bar.bottom && bar.top < r.bottom;
      return overlaps || !(at && el.contains(at));
    }).map((el) => el.textContent || el.className);
  });
  assert.deepEqual(covered, []);
  await shot(page, 'tip-over-library');
  const heartFilter = () => page.$eval('#view-library .lib-heart', (b) => b.classList.contains('active'));
  await page.click('#view-library .lib-heart');
  assert.equal(await heartFilter(), true);
  await page.click('#view-library .lib-heart');
  assert.equal(await heartFilter(), false);
  await waitTrue(page, () => document.querySelector('#view-library .lib-count').textContent === '4 frame(s)', null, 'all four');
  await page.click('#view-library button:text("Select all")');
  assert.equal(await page.$eval('#view-library .lib-count', (c) => c.textContent), '4 frame(s) · 4 selected');

  // "No more tips" names a place the user can reach: the Help button.
  const title = await page.$eval('#tip button:text("No more tips")', (b) => b.title);
  assert.match(title, /Help: the \? at the top right/);
  assert.equal(await page.isVisible('#help-button'), true);
  const help = await page.locator('#help-button').boundingBox();
  assert.ok(help.x > 1280 / 2, 'the ? is on the right');

  // Dismissed tips stay dismissed across reloads: the welcome, then the
  // library's own, then none.
  await page.click('#tip button:text("Got it")');
  assert.equal(await page.$('#tip'), null);
  await page.reload();
  await page.waitForSelector('html[data-booted]', { state: 'attached' });
  assert.match(await page.$eval('#tip', (t) => t.textContent), /Double-click a frame to develop it/);
  await page.click('#tip button:text("Got it")');
  await page.reload();
  await page.waitForSelector('html[data-booted]', { state: 'attached' });
  assert.equal(await page.$('#tip'), null);
  assert.equal(await page.evaluate(() => localStorage.getItem('tipsSeen')), 'welcome,library');
  assertClean(page);
});

test('no button label renders a missing glyph; the import texts are the server\'s list', async () => {
  const page = await rollPage({ tips: true });
  await load(page, server, '#library');
  await page.waitForSelector('#tip');
  await until(page, async () => (await page.$$('#view-library .tile')).length === 4, 'tiles');
  assert.equal(await page.$eval('#view-library .lib-new', (b) => b.textContent), '+ New roll');
  assert.deepEqual(await missingGlyphs(page), [], 'library, roll list, tip bar');
  await page.keyboard.press('F1');
  await page.waitForSelector('#help:not([hidden])');
  assert.deepEqual(await missingGlyphs(page), [], 'help panel');
  await page.keyboard.press('Escape');
  await page.dblclick(`#view-library .tile[data-id="${good.id}"]`);
  await until(page, () => page.evaluate((id) => document.querySelector('.dev-hud')?.textContent === id, good.id), 'develop');
  assert.deepEqual(await missingGlyphs(page), [], 'develop');

  // What can be imported, as the page says it, is the server's own list.
  const state = (await api(server, 'GET', '/state')).data;
  assert.deepEqual(state.importable, ['.arw', '.cr2', '.cr3', '.dng', '.nef', '.orf', '.raf', '.rw2',
    '.tif', '.tiff', '.hif', '.heic', '.heif', '.jpg', '.jpeg', '.png']);
  const kinds = state.importable.map((e) => e.slice(1).toUpperCase()).join(' / ');
  await page.click('#tabs button[data-view="library"]');
  assert.equal(await page.getAttribute('#view-library .lib-import', 'title'), `Import ${kinds} files into the roll`);
  assert.equal(await page.$eval('#view-library .lib-drop', (z) => z.textContent), `Drop ${kinds} files to import into this roll`);
  assertClean(page);
});
