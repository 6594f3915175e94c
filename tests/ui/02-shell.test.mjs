// The page shell in a real browser: tabs, keys, deep links, notices, the
// roll store, help and tips, and the offline chip.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { serverAndBrowser, openPage, assertClean, load, shot, api, waitTrue } from './harness.mjs';

let server;
let browser;
serverAndBrowser((s, b) => {
  server = s;
  browser = b;
});

const activeView = (page) => page.$eval('main > section.active', (s) => s.id.replace('view-', ''));

// Advances the page's clock in steps until cond holds (events arrive over the
// network, not on the page's clock).
async function until(page, cond, what, stepMs = 300) {
  for (let i = 0; i < 100; i++) {
    if (await cond()) return;
    await page.clock.runFor(stepMs);
    await new Promise((r) => setTimeout(r, 50));
  }
  assert.fail(`never happened: ${what}`);
}

test('seven tabs in order, one screenshot each', async () => {
  const page = await openPage(browser);
  await load(page, server);
  const tabs = await page.$$eval('#tabs button', (bs) => bs.map((b) => [b.dataset.view, b.firstChild.textContent]));
  assert.deepEqual(tabs, [['capture', 'Capture'], ['scanner', 'Scanner'], ['pano', 'Pano'], ['develop', 'Develop'],
    ['library', 'Library'], ['ml', 'ML'], ['settings', 'Settings']]);
  assert.equal(await activeView(page), 'capture');
  for (const [view] of tabs) {
    await page.click(`#tabs button[data-view="${view}"]`);
    assert.equal(await activeView(page), view);
    assert.equal(await page.$$eval('main > section.active', (s) => s.length), 1);
    assert.equal(await page.$eval(`#tabs button[data-view="${view}"]`, (b) => b.classList.contains('active')), true);
    await shot(page, `tab-${view}`);
  }
  // The view survives a reload.
  await page.reload();
  await page.waitForSelector('html[data-booted]', { state: 'attached' });
  assert.equal(await activeView(page), 'settings');
  assertClean(page);
});

test('Alt digits by physical key, but not from the dialog', async () => {
  const page = await openPage(browser);
  await load(page, server, '#capture');
  await page.keyboard.press('Alt+Digit2');
  assert.equal(await activeView(page), 'develop');
  await page.keyboard.press('Alt+Digit5');
  assert.equal(await activeView(page), 'scanner');
  await page.evaluate(() => import('/js/util.js').then((u) => { window.pendingRoll = u.newRollDialog(); }));
  await page.click('#dlg-name');
  await page.keyboard.type('Roll');
  await page.keyboard.press('Alt+Digit2');
  assert.equal(await activeView(page), 'scanner');
  assert.equal(await page.$eval('#dialog', (d) => d.open), true);
  assert.equal(await page.$eval('#dlg-stock', (s) => s.value), 'portra400');
  assert.equal(await page.$eval('#dlg-format', (s) => s.value), '120-67');
  await shot(page, 'new-roll-dialog');
  await page.keyboard.press('Escape');
  assert.equal(await page.evaluate(() => window.pendingRoll), undefined);
  assertClean(page);
});

test('the shared dialog: field kinds, focus, OK and Cancel', async () => {
  const page = await openPage(browser);
  await load(page, server);
  const open = (fields, ok) => page.evaluate(([f, o]) => import('/js/util.js').then((u) => { window.answer = u.dialog('Check', f, o); }), [fields, ok]);
  await open([
    { name: 'name', label: 'Name', value: 'a' },
    { name: 'kind', label: 'Kind', type: 'select', value: 'y', options: [{ value: 'x', label: 'X' }, { value: 'y', label: 'Y' }] },
    { name: 'flag', label: 'Flag', type: 'checkbox', value: false },
    { name: 'notes', label: 'Notes', type: 'textarea' },
    { name: 'n', label: 'N', type: 'number', value: 3 },
  ], 'Save');
  assert.equal(await page.$eval('#dlg-kind', (s) => s.value), 'y');
  assert.equal(await page.$eval('#dlg-notes', (t) => t.rows), 3);
  await page.clock.runFor(30);
  assert.equal(await page.evaluate(() => document.activeElement.id), 'dlg-name');
  await page.fill('#dlg-name', 'Roll <b>1</b>');
  await page.selectOption('#dlg-kind', 'x');
  await page.check('#dlg-flag');
  await page.fill('#dlg-notes', 'two\nlines');
  await page.click('#dialog button:text("Save")');
  assert.deepEqual(await page.evaluate(() => window.answer), { name: 'Roll <b>1</b>', kind: 'x', flag: true, notes: 'two\nlines', n: '3' });

  // A confirmation: OK takes the focus about 30 ms after opening.
  await open([], undefined);
  await page.clock.runFor(29);
  assert.notEqual(await page.evaluate(() => document.activeElement.textContent), 'OK');
  await page.clock.runFor(1);
  assert.equal(await page.evaluate(() => document.activeElement.textContent), 'OK');
  await page.click('#dialog button:text("Cancel")');
  assert.equal(await page.evaluate(() => window.answer), undefined);
  assertClean(page);
});

test('toasts last 3200 ms, errors twice as long', async () => {
  const page = await openPage(browser);
  await load(page, server);
  await page.evaluate(() => import('/js/util.js').then((u) => {
    u.toast('plain');
    u.toast('failed', true);
    u.toast('long', false, 9000);
  }));
  const texts = () => page.$$eval('.toast', (ts) => ts.map((t) => t.textContent));
  assert.deepEqual(await texts(), ['plain', 'failed', 'long']);
  await page.clock.runFor(3199);
  assert.deepEqual(await texts(), ['plain', 'failed', 'long']);
  await page.clock.runFor(1);
  assert.deepEqual(await texts(), ['failed', 'long']);
  await page.clock.runFor(6400 - 3200 - 1);
  assert.deepEqual(await texts(), ['failed', 'long']);
  await page.clock.runFor(1);
  assert.deepEqual(await texts(), ['long']);
  await page.clock.runFor(9000 - 6400);
  assert.deepEqual(await texts(), []);
  assertClean(page);
});

test('#help/keys opens that topic', async () => {
  const page = await openPage(browser);
  await load(page, server, '#help/keys');
  await page.waitForSelector('#help:not([hidden]) .help-body h2');
  assert.equal(await page.$eval('#help .help-body h2', (h) => h.textContent), 'Keyboard shortcuts');
  assert.ok(await page.$('#help .help-body table kbd'));
  assertClean(page);
});

test('deep links fall back to the stored view', async () => {
  const cases = [
    ['#develop/f%201', 'develop', false],
    ['#library', 'library', false],
    ['#help/keys', 'pano', true],
    ['#nothing', 'pano', false],
    ['#%E0%A4%A', 'pano', false],
  ];
  for (const [hash, view, helpOpen] of cases) {
    // The develop link names a frame that does not exist: its 404 is expected.
    const page = await openPage(browser, { allowStatuses: view === 'develop' ? [404] : [] });
    const asked = [];
    page.on('request', (r) => asked.push(new URL(r.url()).pathname));
    await page.addInitScript(() => localStorage.setItem('view', 'pano'));
    await load(page, server, hash);
    assert.equal(await activeView(page), view, hash);
    assert.equal(await page.$eval('#help', (p) => !p.hidden).catch(() => false), helpOpen, hash);
    // The link's frame id arrives decoded and is encoded again for the API.
    if (view === 'develop') {
      for (let i = 0; i < 100 && !asked.includes('/api/frames/f%201'); i++) await new Promise((r) => setTimeout(r, 50));
      assert.ok(asked.includes('/api/frames/f%201'), 'the frame of the link was asked for');
    }
    assertClean(page);
    await page.context().close();
  }
});

test('a routed server error shows exactly its text', async () => {
  const page = await openPage(browser, { allowStatuses: [400] });
  await load(page, server);
  await page.route('**/api/rolls', (route) => {
    if (route.request().method() !== 'POST') return route.continue();
    return route.fulfill({ status: 400, contentType: 'application/json', body: '{"error":"boom — x"}' });
  });
  await page.evaluate(() => import('/js/util.js').then((u) => { u.guard(u.newRollDialog)(); }));
  await page.fill('#dlg-name', 'Lisbon');
  await page.click('#dialog button[value="ok"]');
  await page.waitForSelector('.toast.error');
  assert.deepEqual(await page.$$eval('.toast', (ts) => ts.map((t) => t.textContent)), ['boom — x']);
  assertClean(page);
});

test('a job finished twice in the stream gives one notice', async () => {
  const page = await openPage(browser);
  const job = { id: 'j1', kind: 'import', title: 'Import 2 files', done: 2, total: 2, finished: true, output: ['Imported 2 files'] };
  const body = [
    `event: job\ndata: ${JSON.stringify(job)}\n\n`,
    'event: job\ndata: not json\n\n',
    `event: job\ndata: ${JSON.stringify(job)}\n\n`,
    `event: camera\ndata: ${JSON.stringify({ connected: true, model: 'Routed', battery: 50 })}\n\n`,
  ].join('');
  await page.route('**/api/events', (route) => route.fulfill({ status: 200, contentType: 'text/event-stream', body }));
  await load(page, server);
  // The stream ends after the camera event (the chip then shows the lost
  // connection), so the stored status tells that every event was handled.
  await waitTrue(page, () => import('/js/util.js').then((u) => u.state.camera?.model === 'Routed'), null, 'camera event');
  assert.deepEqual(await page.$$eval('.toast', (ts) => ts.map((t) => t.textContent)), ['Imported 2 files']);
  assertClean(page);
});

test('deleting the current roll makes the first remaining roll current', async () => {
  const a = await api(server, 'POST', '/rolls', { name: 'First roll', stock: 'portra400', format: '135' });
  const b = await api(server, 'POST', '/rolls', { name: 'Second roll', stock: 'portra400', format: '135' });
  assert.equal(a.status, 200, JSON.stringify(a.data));
  assert.equal(b.status, 200, JSON.stringify(b.data));
  const page = await openPage(browser);
  await page.addInitScript((id) => localStorage.setItem('roll', id), b.data.id);
  await load(page, server);
  await waitTrue(page, () => document.getElementById('chip-roll').textContent === 'Second roll · 0', null, 'roll chip');
  const list = (await api(server, 'GET', '/rolls')).data;
  const remaining = list.filter((r) => r.id !== b.data.id);
  const gone = await api(server, 'DELETE', `/rolls/${encodeURIComponent(b.data.id)}`);
  assert.ok(gone.status >= 200 && gone.status < 300, JSON.stringify(gone));
  const first = remaining[0];
  await until(page, async () => (await page.evaluate(() => localStorage.getItem('roll'))) === first.id, 'first roll current');
  assert.equal(await page.$eval('#chip-roll', (c) => c.textContent), `${first.name} · ${first.frames}`);
  assertClean(page);
});

test('help panel and tips', async () => {
  const page = await openPage(browser);
  await load(page, server, '#library');
  await page.waitForSelector('#tip');
  assert.match(await page.$eval('#tip', (t) => t.textContent), /Welcome to Pelorin AI/);
  assert.doesNotMatch(await page.$eval('#tip', (t) => t.textContent), /Double-click/);
  await shot(page, 'tip-welcome');
  await page.click('#tip button:text("Got it")');
  assert.equal(await page.evaluate(() => localStorage.getItem('tipsSeen')), 'welcome');
  await page.click('#tabs button[data-view="capture"]');
  await page.click('#tabs button[data-view="library"]');
  assert.match(await page.$eval('#tip', (t) => t.textContent), /Double-click a frame/);

  const open = () => page.$eval('#help', (p) => !p.hidden).catch(() => false);
  await page.keyboard.press('F1');
  await page.waitForSelector('#help:not([hidden]) h2');
  assert.equal(await page.$eval('#help .help-body h2', (h) => h.textContent), 'The Library');
  await shot(page, 'help-panel');
  await page.keyboard.press('?');
  assert.equal(await open(), false);
  await page.keyboard.press('?');
  await page.waitForSelector('#help:not([hidden])');
  await page.keyboard.press('Escape');
  assert.equal(await open(), false);

  // Search: both words needed; titles link to their topics.
  await page.keyboard.press('F1');
  await page.fill('#help .help-search', 'dust hair');
  const hits = await page.$$eval('#help .help-results li a', (as) => as.map((a) => a.dataset.topic));
  assert.ok(hits.includes('dust') && hits.every((id) => id !== 'keys'), String(hits));
  await page.fill('#help .help-search', 'zzzz qqqq');
  assert.equal(await page.$eval('#help .help-body h2', (h) => h.textContent), 'Nothing found');
  await page.click('#help button:text("☰ Topics")');
  assert.equal(await page.$$eval('#help .help-topics li', (l) => l.length), 24);
  await page.click('#help .help-topics a[data-topic="keys"]');
  assert.equal(await page.$eval('#help .help-body h2', (h) => h.textContent), 'Keyboard shortcuts');
  assertClean(page);
});

test('a missing help file shows its own sentence', async () => {
  const page = await openPage(browser, { allowStatuses: [404] });
  await page.route('**/help.md', (route) => route.fulfill({ status: 404, contentType: 'text/plain', body: '404 page not found\n' }));
  await load(page, server, '#help/keys');
  await page.waitForSelector('#help:not([hidden]) .help-body p');
  assert.equal(await page.$eval('#help .help-body h2', (h) => h.textContent), 'Help');
  assert.equal(await page.$eval('#help .help-body p', (p) => p.textContent), 'The help file could not be loaded.');
  assertClean(page);
});

test('killing the server shows the offline chip', async () => {
  const page = await openPage(browser, { clock: false });
  await load(page, server);
  await server.stop();
  await page.waitForFunction(() => document.getElementById('chip-camera').textContent === '○ server offline');
  assert.equal(await page.$eval('#chip-camera', (c) => c.classList.contains('fail')), true);
  await shot(page, 'server-offline');
  // The cut stream and the browser's retries fail while the server is gone.
  page.problems = page.problems.filter((p) => !/ERR_CONNECTION_REFUSED|ERR_INCOMPLETE_CHUNKED_ENCODING/.test(p));
  assertClean(page);
});
