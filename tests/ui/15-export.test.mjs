// The export dialog against the real binary: the bodies it sends for
// presets and empty fields, the choices it keeps, and a real export whose
// file djpeg decodes; then the develop panel's copy, sync and unlock
// actions with their bodies and toasts.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, readdirSync } from 'node:fs';
import path from 'node:path';
import { serverAndBrowser, openPage, assertClean, load, shot, api, waitTrue } from './harness.mjs';

let server;
let browser;
serverAndBrowser((s, b) => {
  server = s;
  browser = b;
});

// A small JPEG with a colour ramp, written by PIL (not by the server).
function rampJPEG() {
  const py = [
    'import io, sys, numpy as np',
    'from PIL import Image',
    'y, x = np.mgrid[0:96, 0:128]',
    'a = np.stack([x * 2 % 256, y * 2 % 256, (x + y) % 256], -1).astype("uint8")',
    'b = io.BytesIO(); Image.fromarray(a).save(b, "JPEG", quality=90); sys.stdout.buffer.write(b.getvalue())',
  ].join('\n');
  return execFileSync('/usr/bin/python3', ['-c', py]);
}

// A new roll with n uploaded frames, waited for until analysed; answers
// the roll id and the frame records in index order.
async function rollWithFrames(name, n) {
  const roll = (await api(server, 'POST', '/rolls', { name })).data;
  const form = new FormData();
  const jpeg = rampJPEG();
  for (let i = 0; i < n; i++) form.append('f', new Blob([jpeg], { type: 'image/jpeg' }), `f${i}.jpg`);
  const res = await fetch(`${server.base}/api/rolls/${encodeURIComponent(roll.id)}/upload`, { method: 'POST', body: form });
  assert.equal(res.status, 200, await res.text());
  let frames = [];
  for (let i = 0; i < 200; i++) {
    frames = (await api(server, 'GET', `/frames?roll=${encodeURIComponent(roll.id)}`)).data || [];
    if (frames.length === n && frames.every((f) => f.analyzed)) break;
    await new Promise((r) => setTimeout(r, 50));
  }
  assert.ok(frames.length === n && frames.every((f) => f.analyzed), 'frames never analysed');
  return { roll: roll.id, frames: frames.sort((a, b) => a.index - b.index) };
}

// Records the JSON bodies of requests to paths matching re; they still go
// to the real server.
async function capture(page, re) {
  const seen = [];
  await page.route((url) => re.test(url.pathname), async (route) => {
    const req = route.request();
    seen.push({ method: req.method(), path: new URL(req.url()).pathname, body: req.postDataJSON() });
    await route.continue();
  });
  return seen;
}

// The page's notices, without the "Export done" ones: an export queued by
// an earlier step may finish at any time and announce itself.
const toasts = async (page) => (await page.$$eval('.toast', (ts) => ts.map((t) => [t.textContent, t.classList.contains('error')])))
  .filter(([t]) => !t.startsWith('Export done → '));
// Waits for a notice other than an "Export done" one.
const aToast = (page) => waitTrue(page,
  () => [...document.querySelectorAll('.toast')].some((t) => !t.textContent.startsWith('Export done → ')), null, 'a toast');

async function openExport(page, ids) {
  await page.evaluate((i) => import('/js/actions.js').then((a) => { window.exported = a.exportDialog(i); }), ids);
  await page.waitForSelector('#dialog[open] #dlg-preset');
}

const submit = (page) => page.click('#dialog button.primary');

let frames;
let rollId;
let scratch;
let made;

// One roll of three analysed frames, made by the first test that needs it.
async function setUp() {
  made ??= rollWithFrames('Export roll', 3).then((r) => {
    ({ roll: rollId, frames } = r);
    scratch = path.join(server.dir, 'out & more #1');
  });
  await made;
}

test('the dialog: title, labels, configured defaults and placeholders', async () => {
  await setUp();
  const page = await openPage(browser);
  await load(page, server);
  await openExport(page, [frames[0].id, frames[1].id]);
  assert.equal(await page.$eval('#dialog h2', (e) => e.textContent), 'Export 2 frame(s)');
  assert.equal(await page.textContent('#dialog button.primary'), 'Export');
  const labels = await page.$$eval('#dialog .field > span', (ss) => ss.map((s) => s.textContent));
  assert.deepEqual(labels, ['Preset', 'Print layout', 'Format', 'Colour space', 'Long edge px', 'Sharpen 0–1', 'JPEG quality',
    'Film border', 'Folder']);
  const options = (id) => page.$$eval(`#${id} option`, (os) => os.map((o) => [o.value, o.textContent]));
  assert.deepEqual((await options('dlg-preset')).map(([v]) => v),
    ['custom', 'archive', 'lab-4x6', 'lab-5x7', 'lab-8x10', 'lab-11x14', 'web']);
  assert.deepEqual(await options('dlg-fit'), [['fit', 'Fit — whole frame, white border'], ['fill', 'Fill — crop to the paper shape']]);
  assert.deepEqual(await options('dlg-format'), [['tiff16', 'TIFF 16-bit (print master)'], ['jpeg', 'JPEG']]);
  assert.deepEqual(await options('dlg-colorSpace'), [['adobergb', 'Adobe RGB (print)'], ['srgb', 'sRGB (web)'],
    ['p3', 'Display P3'], ['prophoto', 'ProPhoto RGB']]);
  assert.deepEqual(await options('dlg-border'), [['', 'As set on each frame'], ['picture', 'Picture only'],
    ['film', 'Film border & sprocket holes'], ['full', 'Whole capture']]);
  // Nothing stored yet: custom, fit, each frame's border; the rest from
  // the server's configuration (long edge 0 shows as empty).
  const cfg = (await api(server, 'GET', '/config')).data.config.export;
  const values = await page.$$eval('#dialog select, #dialog input', (es) => es.map((e) => [e.name, e.value]));
  assert.deepEqual(Object.fromEntries(values), {
    preset: 'custom', fit: 'fit', format: cfg.format, colorSpace: cfg.colorSpace, longEdge: '', sharpen: String(cfg.sharpen),
    quality: String(cfg.quality), border: '', dir: cfg.dir,
  });
  assert.equal(await page.getAttribute('#dlg-longEdge', 'placeholder'), 'full resolution');
  assert.equal(await page.getAttribute('#dlg-dir', 'placeholder'), '<library>/exports/<date>');
  await shot(page, 'export-dialog');
  await page.click('#dialog button:text("Cancel")');
  assert.equal(await page.evaluate(() => window.exported), undefined);
  assertClean(page);
});

test('presets and empty fields: the bodies sent', async () => {
  const cases = [
    {
      what: 'lab-8x10 with quality 80 and TIFF chosen',
      set: { preset: 'lab-8x10', fit: 'fill', format: 'tiff16', colorSpace: 'p3', longEdge: '1000', quality: '80' },
      want: { format: 'jpeg', colorSpace: 'srgb', longEdge: 0, quality: 95, printW: 10, printH: 8, dpi: 300, fill: true, sharpen: 0.25 },
    },
    {
      what: 'custom with every number field empty',
      set: { preset: 'custom', format: 'jpeg', colorSpace: 'srgb', longEdge: '', sharpen: '', quality: '' },
      want: { format: 'jpeg', colorSpace: 'srgb', longEdge: 0, sharpen: null, quality: 95 },
      absent: ['printW', 'printH', 'dpi', 'fill'],
    },
    {
      what: 'web',
      set: { preset: 'web', fit: 'fit', format: 'tiff16', longEdge: '', quality: '0', sharpen: '0' },
      want: { format: 'jpeg', colorSpace: 'srgb', longEdge: 2048, quality: 95, sharpen: 0 },
      absent: ['printW'],
    },
  ];
  await setUp();
  for (const c of cases) {
    const page = await openPage(browser);
    await load(page, server);
    const seen = await capture(page, /^\/api\/export$/);
    await openExport(page, [frames[0].id]);
    for (const [name, value] of Object.entries(c.set)) {
      const sel = `#dlg-${name}`;
      if (await page.$eval(sel, (e) => e.tagName) === 'SELECT') await page.selectOption(sel, value);
      else await page.fill(sel, value);
    }
    await page.fill('#dlg-dir', scratch);
    await submit(page);
    await aToast(page);
    assert.equal(seen.length, 1, c.what);
    const body = seen[0].body;
    for (const [k, v] of Object.entries(c.want)) assert.deepEqual(body[k], v, `${c.what}: ${k}`);
    for (const k of c.absent || []) assert.ok(!(k in body), `${c.what}: ${k} sent`);
    assert.deepEqual(body.ids, [frames[0].id]);
    assert.equal(body.dir, scratch);
    const job = await page.evaluate(() => window.exported);
    assert.equal(job.kind, 'export');
    assert.deepEqual(await toasts(page), [[`Export queued: ${job.title}`, false]], c.what);
    assert.equal(job.title, `Export 1 frame(s) → ${scratch}`);
    assertClean(page);
    await page.context().close();
  }
});

test('the three choices are stored and come back', async () => {
  await setUp();
  const page = await openPage(browser);
  await load(page, server);
  await capture(page, /^\/api\/export$/);
  await openExport(page, [frames[0].id]);
  await page.selectOption('#dlg-preset', 'lab-5x7');
  await page.selectOption('#dlg-fit', 'fill');
  await page.selectOption('#dlg-border', 'film');
  await page.fill('#dlg-dir', scratch);
  await submit(page);
  await aToast(page);
  assert.deepEqual(await page.evaluate(() => ['exportPreset', 'exportFit', 'exportBorder'].map((k) => localStorage.getItem(k))),
    ['lab-5x7', 'fill', 'film']);
  await page.reload();
  await page.waitForSelector('html[data-booted]', { state: 'attached' });
  await openExport(page, [frames[0].id]);
  const got = await page.$$eval(['#dlg-preset', '#dlg-fit', '#dlg-border'].join(','), (es) => es.map((e) => e.value));
  assert.deepEqual(got, ['lab-5x7', 'fill', 'film']);
  // Cancel keeps what was stored.
  await page.selectOption('#dlg-preset', 'web');
  await page.click('#dialog button:text("Cancel")');
  assert.equal(await page.evaluate(() => localStorage.getItem('exportPreset')), 'lab-5x7');
  assertClean(page);
});

test('a refused export shows the server message and queues nothing', async () => {
  await setUp();
  const page = await openPage(browser, { allowStatuses: [400] });
  await load(page, server);
  const jobsBefore = (await api(server, 'GET', '/state')).data.jobs?.length ?? 0;
  await openExport(page, []);
  assert.equal(await page.$eval('#dialog h2', (e) => e.textContent), 'Export 0 frame(s)');
  await submit(page);
  await aToast(page);
  assert.deepEqual(await toasts(page), [['nothing selected', true]]);
  assert.equal(await page.evaluate(() => window.exported), undefined);
  assert.equal((await api(server, 'GET', '/state')).data.jobs?.length ?? 0, jobsBefore);
  assertClean(page);
});

test('a real export: the job notice names the folder and djpeg decodes the file', async () => {
  await setUp();
  const page = await openPage(browser);
  await load(page, server);
  const dir = path.join(server.dir, 'real export');
  await openExport(page, [frames[1].id]);
  await page.selectOption('#dlg-preset', 'custom');
  await page.selectOption('#dlg-format', 'jpeg');
  await page.selectOption('#dlg-colorSpace', 'srgb');
  await page.fill('#dlg-longEdge', '100');
  await page.fill('#dlg-dir', dir);
  await submit(page);
  await waitTrue(page, (d) => [...document.querySelectorAll('.toast')].some((t) => t.textContent === `Export done → ${d}/`),
    dir, 'the job notice');
  const file = path.join(dir, `${frames[1].id}.jpg`);
  assert.ok(existsSync(file), readdirSync(dir).join(', '));
  // djpeg writes a PPM: "P6\n<w> <h>\n255\n"; the long edge is 100 px.
  const ppm = execFileSync('djpeg', ['-pnm', file]);
  const m = /^P6\s+(\d+)\s+(\d+)\s+255\s/.exec(ppm.subarray(0, 32).toString('latin1'));
  assert.ok(m, 'not a PPM');
  assert.equal(Math.max(Number(m[1]), Number(m[2])), 100);
  assertClean(page);
});

// ---- the develop panel ----

// Opens frame id in the develop view through the address; sel (ids) stands
// for the library's selection, which the library view mirrors into the
// store.
async function openDevelop(id, sel = [], opts = {}) {
  const page = await openPage(browser, opts);
  await load(page, server, `#develop/${encodeURIComponent(id)}`);
  await waitTrue(page, (i) => import('/js/develop.js').then((d) => d.editor.frame && d.editor.frame.id === i
    && d.editor.strip.length > 0), id, 'the frame open');
  await page.waitForSelector('.actions-roll button');
  await page.evaluate((s) => import('/js/util.js').then((u) => { u.state.selection = new Set(s); }), sel);
  return page;
}

// Changes the exposure in the editor without saving it yet (the save timer
// waits on the paused clock), so only a flush can send it.
const unsavedExposure = (page, ev) => page.evaluate((v) => import('/js/develop.js').then((d) => {
  d.editor.recipe.exposure = v;
  d.editor.change();
  d.editor.commit();
}), ev);

const button = (page, text) => page.click(`.actions-roll button:text-is("${text}")`);
const frameRecord = async (id) => (await api(server, 'GET', `/frames/${encodeURIComponent(id)}`)).data.frame;

test('the Roll group and the export row: labels, tooltips, order', async () => {
  await setUp();
  const page = await openDevelop(frames[0].id);
  const rows = await page.$$eval('.actions-roll button', (bs) => bs.map((b) => [b.textContent, b.title]));
  assert.deepEqual(rows, [
    ['Copy settings to…', 'Copy settings to other frames'],
    ['Sync roll colour from this frame', 'One base and colour balance for every frame of this roll'],
    ['Sync roll (average of all frames)', ''],
    ['Unlock', 'Unlock: analyse each frame independently'],
  ]);
  assert.equal(await page.$eval('.actions-roll h3', (e) => e.textContent), 'Roll');
  // The Roll group comes right before the export row, which is the last group.
  const order = await page.$$eval('.dev-groups > *', (es) => es.map((e) => e.className));
  assert.match(order.at(-2), /actions-roll/);
  assert.match(order.at(-1), /actions-export/);
  await page.$eval('.actions-roll', (e) => e.scrollIntoView());
  await shot(page, 'develop-actions');

  // Export… and the key E flush first, then ask about the open frame.
  const seen = await capture(page, /^\/api\/frames\/[^/]+$/);
  await unsavedExposure(page, 0.2);
  await page.click('.actions-export button:text-is("Export…")');
  await page.waitForSelector('#dialog[open] #dlg-preset');
  assert.equal(await page.$eval('#dialog h2', (e) => e.textContent), 'Export 1 frame(s)');
  assert.deepEqual(seen.filter((r) => r.method === 'PATCH').map((r) => r.body.params.exposure), [0.2]);
  await page.click('#dialog button:text("Cancel")');
  await page.evaluate(() => document.activeElement && document.activeElement.blur());
  await page.keyboard.press('e');
  await page.waitForSelector('#dialog[open] #dlg-preset');
  assert.equal(await page.$eval('#dialog h2', (e) => e.textContent), 'Export 1 frame(s)');
  await page.click('#dialog button:text("Cancel")');
  assertClean(page);
});

test('copy settings: targets, body, toast, and the pending change goes first', async () => {
  await setUp();
  const [a, b, c] = frames;
  const page = await openDevelop(b.id, [a.id, c.id]);
  const seen = await capture(page, /^\/api\/frames\/[^/]+(\/copyto)?$/);
  await unsavedExposure(page, 0.7);
  await button(page, 'Copy settings to…');
  await page.waitForSelector('#dialog[open] #dlg-to');
  assert.equal(await page.$eval('#dialog h2', (e) => e.textContent), 'Copy settings from #2');
  assert.equal(await page.textContent('#dialog button.primary'), 'Copy');
  assert.deepEqual(await page.$$eval('#dlg-to option', (os) => os.map((o) => [o.value, o.textContent])),
    [['roll', 'All other frames on this roll'], ['sel', 'Frames selected in Library (2)']]);
  const switches = await page.$$eval('#dialog .field.check', (fs) => fs.map((f) => [f.textContent, f.querySelector('input').checked]));
  assert.deepEqual(switches, [['Colour & base', true], ['Tone', true], ['Style', false], ['Rotation & crop', false],
    ['Dust settings', false]]);
  await shot(page, 'copy-settings-dialog');
  await page.click('#dialog button.primary');
  await aToast(page);
  assert.deepEqual(await toasts(page), [['Copied to 2 frame(s)', false]]);
  const copies = seen.filter((r) => r.path.endsWith('/copyto'));
  assert.deepEqual(copies.map((r) => [r.path, r.body]), [[`/api/frames/${b.id}/copyto`,
    { ids: [a.id, c.id], colour: true, tone: true, geometry: false, dust: false, style: false }]]);
  // The unsaved change was sent before the copy, so the copy carried it.
  assert.ok(seen.findIndex((r) => r.method === 'PATCH') < seen.indexOf(copies[0]));
  for (const f of [a, c]) assert.equal((await frameRecord(f.id)).params.exposure, 0.7, f.id);
  assertClean(page);
});

test('copy settings to the library selection, with a style', async () => {
  await setUp();
  const [a, b, c] = frames;
  const style = { name: 'Warm <evening>', curves: [Array(33).fill(0.5), Array(33).fill(0.5), Array(33).fill(0.5)], strength: 1 };
  const set = await api(server, 'PATCH', `/frames/${encodeURIComponent(a.id)}`, { params: { style } });
  assert.equal(set.status, 200, JSON.stringify(set.data));
  const page = await openDevelop(a.id, [b.id]);
  const seen = await capture(page, /\/copyto$/);
  await button(page, 'Copy settings to…');
  await page.waitForSelector('#dialog[open] #dlg-to');
  assert.equal(await page.$eval('label[for="dlg-style"]', (f) => f.textContent), 'Style (Warm <evening>)');
  assert.equal(await page.isChecked('#dlg-style'), true);
  await page.selectOption('#dlg-to', 'sel');
  await page.uncheck('#dlg-colour');
  await page.check('#dlg-geometry');
  await page.click('#dialog button.primary');
  await aToast(page);
  assert.deepEqual(await toasts(page), [['Copied to 1 frame(s)', false]]);
  assert.deepEqual(seen.map((r) => r.body), [{ ids: [b.id], colour: false, tone: true, geometry: true, dust: false, style: true }]);
  assert.equal((await frameRecord(b.id)).params.style?.name, 'Warm <evening>');
  assert.equal((await frameRecord(c.id)).params.style, undefined);
  assertClean(page);
});

test('sync and unlock: bodies, toasts, and the reload after the average', async () => {
  await setUp();
  const [a, b] = frames;
  const page = await openDevelop(b.id);
  const seen = await capture(page, /^\/api\/(rolls\/[^/]+\/sync|frames\/[^/]+)$/);
  const cases = [
    ['Sync roll colour from this frame', { from: b.id }, 'Roll colour locked to this frame', true],
    ['Sync roll (average of all frames)', {}, 'Roll colour synced (robust average)', true],
    ['Unlock', { unlock: true }, 'Frames will be balanced individually', false],
  ];
  for (const [label, body, message, locked] of cases) {
    seen.length = 0;
    await page.evaluate(() => document.querySelectorAll('.toast').forEach((t) => t.remove()));
    await button(page, label);
    await aToast(page);
    assert.deepEqual(await toasts(page), [[message, false]], label);
    const syncs = seen.filter((r) => r.path.endsWith('/sync'));
    assert.deepEqual(syncs.map((r) => [r.method, r.path, r.body]), [['POST', `/api/rolls/${rollId}/sync`, body]], label);
    // Only the average reloads the open frame afterwards. The reload may be
    // requested after the toast shows, so wait for it (about ten seconds).
    const reloads = () => seen.slice(seen.indexOf(syncs[0]) + 1).filter((r) => r.method === 'GET' && r.path.endsWith(b.id));
    if (label.includes('average')) {
      for (let i = 0; i < 200 && reloads().length === 0; i++) await new Promise((r) => setTimeout(r, 50));
      assert.ok(reloads().length >= 1, `${label}: no reload`);
      await waitTrue(page, (i) => import('/js/develop.js').then((d) => d.editor.recipe.levelsLocked === true), null, 'reloaded');
    }
    assert.equal((await frameRecord(a.id)).params.levelsLocked, locked, label);
  }
  assertClean(page);
});

test('a failed flush stops the action with the server message', async () => {
  await setUp();
  const [, b] = frames;
  const page = await openDevelop(b.id, [], { allowStatuses: [507] });
  // Failure injection: the next save of the recipe is refused.
  await page.route((url) => url.pathname === `/api/frames/${b.id}`, (route) => (route.request().method() === 'PATCH'
    ? route.fulfill({ status: 507, contentType: 'application/json', body: '{"error":"no space left on device"}' })
    : route.continue()));
  const seen = await capture(page, /\/(copyto|sync)$/);
  for (const label of ['Copy settings to…', 'Sync roll colour from this frame', 'Sync roll (average of all frames)', 'Unlock']) {
    await page.evaluate(() => document.querySelectorAll('.toast').forEach((t) => t.remove()));
    await unsavedExposure(page, 0.1);
    await button(page, label);
    await waitTrue(page, () => document.querySelectorAll('.toast.error').length > 0, null, 'an error toast');
    assert.deepEqual(await toasts(page), [['no space left on device', true]], label);
    assert.equal(await page.$eval('#dialog', (d) => d.open), false, label);
  }
  assert.deepEqual(seen, []);
  assertClean(page);
});
