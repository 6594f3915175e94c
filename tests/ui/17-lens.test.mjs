// The develop view's Lens group against the real binary, with the Debian
// package of the Lensfun database packed by GNU tar as the cache file under
// the server's home (so nothing is downloaded): the picker's maker list and
// focal placeholder, applying to the roll, manual distortion on a frame
// without a lens, naming a lens while the database fails, and an estimate on
// a frame without straight lines.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { writeFileSync, mkdirSync, readdirSync } from 'node:fs';
import { spawnSync } from 'node:child_process';
import path from 'node:path';
import { serverAndBrowser, openPage, assertClean, load, api, waitTrue, jpeg, fulfillJSON } from './harness.mjs';

let server;
let browser;
serverAndBrowser((s, b) => {
  server = s;
  browser = b;
});

const LENSFUN = '/usr/share/lensfun/version_1';
const haveDB = () => {
  try {
    return readdirSync(LENSFUN).some((f) => f.endsWith('.xml'));
  } catch {
    return false;
  }
};

function placeDatabase() {
  const dir = path.join(server.dir, 'home', '.cache', 'Pelorin');
  mkdirSync(dir, { recursive: true });
  const files = readdirSync(LENSFUN).filter((f) => f.endsWith('.xml'));
  const r = spawnSync('tar', ['-C', LENSFUN, '-cjf', path.join(dir, 'lensfun-version_2.tar.bz2'), ...files]);
  assert.equal(r.status, 0, String(r.stderr));
}

let rollId = '';
let made = 0;

// A new analysed frame of the roll with the given recipe fields.
async function frameWith(params = {}) {
  if (!rollId) {
    const roll = await api(server, 'POST', '/rolls', { name: 'lenses', stock: 'c41', format: '135' });
    assert.equal(roll.status, 200, JSON.stringify(roll.data));
    rollId = roll.data.id;
  }
  const file = path.join(server.dir, `lens-${++made}.jpg`);
  writeFileSync(file, jpeg(made));
  const imp = await api(server, 'POST', `/rolls/${rollId}/import`, { paths: [file] });
  assert.equal(imp.status, 200, JSON.stringify(imp.data));
  const id = imp.data[0].id;
  for (let i = 0; i < 200; i++) {
    const f = await api(server, 'GET', `/frames/${id}`);
    if (f.data.frame && f.data.frame.analyzed) break;
    await new Promise((r) => setTimeout(r, 50));
  }
  const res = await api(server, 'PATCH', `/frames/${id}`, { params });
  assert.equal(res.status, 200, JSON.stringify(res.data));
  return id;
}

async function develop(id, opts = {}) {
  const page = await openPage(browser, opts);
  page.saved = [];
  page.on('request', (r) => {
    if (r.method() === 'PATCH' && new URL(r.url()).pathname === `/api/frames/${id}`) page.saved.push(JSON.parse(r.postData()));
  });
  await load(page, server, `#develop/${id}`);
  await waitTrue(page, async (fid) => {
    const ed = (await import('/js/develop.js')).editor;
    return ed.frame?.id === fid && ed.renderer?.viewRect.w > 0;
  }, id, 'the frame is drawn');
  return page;
}

async function saved(page, n) {
  await page.clock.runFor(400);
  for (let i = 0; i < 100 && page.saved.length < n; i++) await new Promise((r) => setTimeout(r, 50));
  assert.equal(page.saved.length, n, 'saves sent');
  return page.saved[n - 1].params;
}

const toasts = (page) => page.$$eval('#toasts .toast', (ts) => ts.map((t) => t.textContent));
const group = (page) => page.locator('.group', { has: page.locator('h3', { hasText: 'Lens' }) });

test('manual distortion on a frame without a lens', async () => {
  const id = await frameWith({ crop: { X: 0.1, Y: 0.1, W: 0.8, H: 0.8 }, gate: { X: 0, Y: 0, W: 0, H: 0 }, lens: null });
  const page = await develop(id);
  const slider = group(page).locator('input[data-key=manualDist]');
  assert.equal(await slider.getAttribute('min'), '-0.15');
  assert.equal(await slider.getAttribute('step'), '0.005');
  await slider.fill('0.05');
  let p = await saved(page, 1);
  assert.deepEqual(p.lens && p.lens.manualDist, 0.05);
  assert.equal(p.lens.model || '', '');
  assert.deepEqual(p.gate, { X: 0.1, Y: 0.1, W: 0.8, H: 0.8 });
  await group(page).locator('.dev-slider', { has: page.locator('input[data-key=manualDist]') }).dblclick();
  p = await saved(page, 2);
  assert.equal(p.lens, null);
  assertClean(page);
  await page.context().close();
});

test('a named lens is applied while the database fails', async () => {
  const id = await frameWith({ lens: null });
  const page = await develop(id, { allowStatuses: [500] });
  await page.route('**/api/lenses?*', (route) => fulfillJSON(route, { error: 'the lens database is away' }, 500));
  await group(page).locator('button', { hasText: 'Choose…' }).click();
  await page.waitForSelector('#lens-list option[value="__not_listed__"]', { state: 'attached' });
  assert.deepEqual(await page.$$eval('#lens-maker option', (os) => os.map((o) => o.textContent)), ['Any maker']);
  assert.equal(await page.locator('#lens-list').inputValue(), '__not_listed__');
  await page.locator('#lens-name').fill('Pentax SMC Takumar 50mm f/1.4');
  await page.locator('#dialog button[value=ok]').click();
  await waitTrue(page, async () => (await import('/js/develop.js')).editor.recipe?.lens?.model === 'Pentax SMC Takumar 50mm f/1.4',
    undefined, 'the lens is in the recipe');
  const f = await api(server, 'GET', `/frames/${id}`);
  assert.equal(f.data.frame.params.lens.model, 'Pentax SMC Takumar 50mm f/1.4');
  assert.ok((await toasts(page)).includes('Lens set'));
  assertClean(page);
  await page.context().close();
});

test('choosing a zoom from the database and applying it to the roll', { skip: !haveDB() && 'liblensfun-data-v1 not installed' }, async () => {
  placeDatabase();
  const id = await frameWith({ lens: null, crop: { X: 0.1, Y: 0.1, W: 0.8, H: 0.8 } });
  const want = await api(server, 'GET', '/lenses?limit=1');
  assert.equal(want.status, 200, JSON.stringify(want.data));
  const canon = want.data.makers.find((m) => m.name === 'Canon');
  const page = await develop(id);
  await group(page).locator('button', { hasText: 'Choose…' }).click();
  await page.waitForSelector('#lens-maker option[value="Canon"]', { state: 'attached' });
  assert.ok((await page.$$eval('#lens-maker option', (os) => os.map((o) => o.textContent))).includes(`Canon (${canon.count})`));
  await page.locator('#lens-maker').selectOption('Canon');
  await page.locator('#lens-filter').fill('24-105mm f/4L IS USM');
  await page.clock.runFor(250);
  const zoomId = 'Canon|Canon EF 24-105mm f/4L IS USM|1';
  await page.waitForSelector(`#lens-list option[value="${zoomId}"]`, { state: 'attached' });
  await page.locator('#lens-list').selectOption(zoomId);
  assert.equal(await page.locator('#dlg-focal').getAttribute('placeholder'), '24–105 mm');
  await page.locator('#dlg-scope').selectOption('roll');
  await page.locator('#dlg-estimate').uncheck();
  await page.locator('#dialog button[value=ok]').click();
  await waitTrue(page, async () => (await import('/js/develop.js')).editor.recipe?.lens?.calCrop === 1, undefined, 'the lens is in the recipe');
  const frames = (await api(server, 'GET', `/frames?roll=${rollId}`)).data;
  const list = Array.isArray(frames) ? frames : frames.frames;
  assert.ok((await toasts(page)).includes(`Lens set for ${list.length} frame(s) of the roll`), JSON.stringify(await toasts(page)));
  const jq = spawnSync('jq', ['-r', '[.[] | .params.lens.model] | unique | join(",")'], { input: JSON.stringify(list) });
  assert.equal(String(jq.stdout).trim(), 'Canon EF 24-105mm f/4L IS USM');

  // Estimating on a frame without straight lines.
  await group(page).locator('button', { hasText: 'Estimate' }).click();
  await page.locator('#dialog button[value=ok]').click();
  await waitTrue(page, async () => [...document.querySelectorAll('#toasts .toast')].some((t) => t.textContent.startsWith('This frame: ')),
    undefined, 'the estimate answered');
  assert.ok((await toasts(page)).includes('This frame: no clear straight lines to measure'), JSON.stringify(await toasts(page)));
  assertClean(page);
  await page.context().close();
});
