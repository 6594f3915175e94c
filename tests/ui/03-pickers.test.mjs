// The folder and file pickers against the real folder listing, and the SANE
// finder against a real saned through the real route.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { copyFileSync, existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { spawn } from 'node:child_process';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { serverAndBrowser, openPage, assertClean, load, shot, missingGlyphs } from './harness.mjs';

let server;
let browser;
serverAndBrowser((s, b) => {
  server = s;
  browser = b;
});

// Starts a picker in the page; its result is read later with result().
async function startPicker(page, call, ...args) {
  await page.evaluate(([c, a]) => import('/js/pickers.js').then((p) => { window.picked = p[c](...a); }), [call, args]);
  return () => page.evaluate(() => window.picked);
}

const listing = (page) => page.$$eval('#dialog .picker-list > *', (els) => els.map((e) => e.textContent));

test('folder picker lists, opens and returns the typed path trimmed', async () => {
  const T = server.dir;
  mkdirSync(path.join(T, 'a', 'b'), { recursive: true });
  mkdirSync(path.join(T, 'a', 'x&y #1'));
  const page = await openPage(browser);
  await load(page, server);
  const result = await startPicker(page, 'pickDir', path.join(T, 'a'));
  await page.waitForSelector('#dialog .picker-dir');
  assert.equal(await page.$eval('#dialog h2', (h) => h.textContent), 'Choose a folder');
  assert.deepEqual((await listing(page)).sort(), ['📁 b', '📁 x&y #1']);
  assert.equal(await page.inputValue('#dialog .picker-path'), path.join(T, 'a'));
  await shot(page, 'picker-folder');

  // A name with & and # lists the right folder.
  await page.click('#dialog .picker-dir:text("x&y #1")');
  await page.waitForSelector('#dialog .picker-list p');
  assert.equal(await page.inputValue('#dialog .picker-path'), path.join(T, 'a', 'x&y #1'));
  assert.deepEqual(await listing(page), ['No folders inside.']);

  await page.fill('#dialog .picker-path', `  ${path.join(T, 'a')}  `);
  await page.click('#dialog button:text("Use this folder")');
  assert.equal(await result(), path.join(T, 'a'));
  assertClean(page);
});

test('new folder and up', async () => {
  const T = server.dir;
  mkdirSync(path.join(T, 'n'), { recursive: true });
  const page = await openPage(browser);
  await load(page, server);
  page.on('dialog', (d) => {
    assert.equal(d.message(), 'New folder name');
    d.accept('made here');
  });
  const result = await startPicker(page, 'pickDir', path.join(T, 'n'), 'Pick the export folder');
  await page.waitForSelector('#dialog .picker-list p');
  assert.equal(await page.$eval('#dialog h2', (h) => h.textContent), 'Pick the export folder');
  assert.deepEqual(await missingGlyphs(page), [], 'button labels of the picker');
  await page.click('#dialog button:text("+ New folder")');
  await page.waitForFunction((p) => document.querySelector('#dialog .picker-path').value === p, path.join(T, 'n', 'made here'));
  await page.click('#dialog button:text("↑ Up")');
  await page.waitForSelector('#dialog .picker-dir');
  assert.deepEqual(await listing(page), ['📁 made here']);
  // With the path field emptied the shown folder is returned.
  await page.fill('#dialog .picker-path', '');
  await page.click('#dialog button:text("Use this folder")');
  assert.equal(await result(), path.join(T, 'n'));
  assertClean(page);
});

test('a failed listing shows its message and keeps the folder', async () => {
  const T = server.dir;
  mkdirSync(path.join(T, 'c', 'locked'), { recursive: true });
  const page = await openPage(browser, { allowStatuses: [403] });
  await load(page, server);
  await page.route('**/api/fs/dirs?*', (route) => {
    if (!new URL(route.request().url()).searchParams.get('path').endsWith('locked')) return route.continue();
    return route.fulfill({ status: 403, contentType: 'application/json', body: '{"error":"permission denied"}' });
  });
  const result = await startPicker(page, 'pickDir', path.join(T, 'c'));
  await page.waitForSelector('#dialog .picker-dir');
  await page.click('#dialog .picker-dir:text("locked")');
  await page.waitForSelector('.toast.error');
  assert.equal(await page.$eval('.toast.error', (t) => t.textContent), 'permission denied');
  assert.deepEqual(await listing(page), ['📁 locked']);
  assert.equal(await page.inputValue('#dialog .picker-path'), path.join(T, 'c'));
  await page.click('#dialog button:text("Use this folder")');
  assert.equal(await result(), path.join(T, 'c'));
  assertClean(page);
});

test('file picker', async () => {
  const T = server.dir;
  mkdirSync(path.join(T, 'empty'));
  mkdirSync(path.join(T, 'arch'));
  writeFileSync(path.join(T, 'arch', 'r1.pelorin.tar'), 'x');
  writeFileSync(path.join(T, 'arch', 'notes.txt'), 'x');
  const page = await openPage(browser);
  await load(page, server);

  let result = await startPicker(page, 'pickFile', path.join(T, 'empty'), '.pelorin.tar|.korvanel.tar');
  await page.waitForSelector('#dialog .picker-list p');
  assert.deepEqual(await listing(page), ['No folders or .pelorin.tar files here.']);
  await page.click('#dialog button:text("Open")');
  assert.equal(await result(), undefined);

  result = await startPicker(page, 'pickFile', path.join(T, 'arch'), '.pelorin.tar|.korvanel.tar', 'Choose an archive');
  await page.waitForSelector('#dialog .picker-file');
  assert.equal(await page.$eval('#dialog h2', (h) => h.textContent), 'Choose an archive');
  assert.deepEqual(await listing(page), ['🗄 r1.pelorin.tar']);
  assert.equal(await page.$eval('#dialog .picker-chosen', (c) => c.textContent), 'No file chosen.');
  await page.click('#dialog .picker-file');
  assert.equal(await page.$eval('#dialog .picker-chosen', (c) => c.textContent), path.join(T, 'arch', 'r1.pelorin.tar'));
  await shot(page, 'picker-file');
  await page.click('#dialog button:text("Open")');
  assert.equal(await result(), path.join(T, 'arch', 'r1.pelorin.tar'));
  assertClean(page);
});

// Debian's saned with the "test" backend on a free loopback port (a
// private SANE_CONFIG_DIR), ended by its pid; null when saned is missing.
async function startSaned() {
  if (!existsSync('/usr/sbin/saned')) return null;
  const dir = mkdtempSync(path.join(os.tmpdir(), 'saned-ui-'));
  writeFileSync(path.join(dir, 'dll.conf'), 'test\n');
  copyFileSync('/etc/sane.d/test.conf', path.join(dir, 'test.conf'));
  writeFileSync(path.join(dir, 'saned.conf'), '');
  const port = await new Promise((resolve) => {
    const srv = net.createServer().listen(0, '127.0.0.1', () => {
      const p = srv.address().port;
      srv.close(() => resolve(p));
    });
  });
  const child = spawn('/usr/sbin/saned', ['-l', '-e', '-b', '127.0.0.1', '-p', String(port)], {
    env: { ...process.env, SANE_CONFIG_DIR: dir },
    stdio: 'ignore',
  });
  for (let i = 0; i < 200; i++) {
    const up = await new Promise((resolve) => {
      const c = net.connect(port, '127.0.0.1', () => { c.destroy(); resolve(true); });
      c.on('error', () => resolve(false));
    });
    if (up) return { addr: `127.0.0.1:${port}`, stop: () => { child.kill('SIGTERM'); rmSync(dir, { recursive: true, force: true }); } };
    await new Promise((r) => setTimeout(r, 25));
  }
  child.kill('SIGTERM');
  return null;
}

test('SANE finder', async (t) => {
  const saned = await startSaned();
  if (!saned) {
    t.skip('saned (sane-utils) is not installed or did not start');
    return;
  }
  t.after(() => saned.stop());
  const page = await openPage(browser);
  await load(page, server);
  const result = await startPicker(page, 'pickSane', saned.addr);
  await page.waitForSelector(`#dialog .sane-server input[value="${saned.addr}"]`, { timeout: 30000 });
  const row = await page.$eval(`#dialog .sane-server:has(input[value="${saned.addr}"])`,
    (l) => [l.querySelector('input').checked, l.textContent]);
  // The test backend's devices are each a "Noname frontend-tester".
  assert.equal(row[0], true);
  const addr = saned.addr.replace(/\./g, '\\.');
  assert.match(row[1], new RegExp(`^(\\S+ \\()?${addr}\\)? · given(Noname frontend-tester(, )?)+$`));
  assert.equal(await page.$('#dialog img'), null);
  await shot(page, 'picker-sane');
  await page.click('#dialog button:text("Use this server")');
  assert.equal(await result(), saned.addr);

  // No daemon answers: the routed empty answer shows the hint.
  await page.route('**/api/scanner/sane-servers*', (route) => route.fulfill({ status: 200, contentType: 'application/json', body: '{"servers":[]}' }));
  const none = await startPicker(page, 'pickSane', '');
  await page.waitForSelector('#dialog .picker-list p:text("No saned found")');
  await page.click('#dialog button:text("Cancel")');
  assert.equal(await none(), undefined);
  assertClean(page);
});
