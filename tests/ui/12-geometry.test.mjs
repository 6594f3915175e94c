// The develop view's geometry group against the real binary: quarter turns
// and the mirror by key and button, the crop tool and the perspective tool
// driven with the mouse, the crop ratio, and the border view. Each change
// is checked in the recipe the page sends (the PATCH after the save delay)
// and in the picture's shape on the stage.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import { deflateSync } from 'node:zlib';
import path from 'node:path';
import { serverAndBrowser, openPage, assertClean, load, api, waitTrue, shot } from './harness.mjs';

let server;
let browser;
serverAndBrowser((s, b) => {
  server = s;
  browser = b;
});

// ---- a small picture ----

const CRC = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});

function pngChunk(type, data) {
  const body = Buffer.concat([Buffer.from(type, 'ascii'), data]);
  let c = 0xffffffff;
  for (const b of body) c = CRC[(c ^ b) & 255] ^ (c >>> 8);
  const out = Buffer.alloc(12 + data.length);
  out.writeUInt32BE(data.length, 0);
  body.copy(out, 4);
  out.writeUInt32BE((c ^ 0xffffffff) >>> 0, 8 + data.length);
  return out;
}

// An 8-bit RGB PNG of w × h: a checker over two gradients, so that the
// picture's turns and mirror show in the screenshots.
function png(w, h) {
  const raw = Buffer.alloc((w * 3 + 1) * h);
  for (let y = 0; y < h; y++) {
    for (let x = 0; x < w; x++) {
      const o = y * (w * 3 + 1) + 1 + x * 3;
      raw[o] = 40 + Math.round((x / w) * 180);
      raw[o + 1] = 60 + Math.round((y / h) * 150);
      raw[o + 2] = ((x >> 4) + (y >> 4)) % 2 ? 200 : 90;
    }
  }
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(w, 0);
  ihdr.writeUInt32BE(h, 4);
  ihdr[8] = 8;
  ihdr[9] = 2;
  return Buffer.concat([Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]), pngChunk('IHDR', ihdr),
    pngChunk('IDAT', deflateSync(raw)), pngChunk('IEND', Buffer.alloc(0))]);
}

const W = 240;
const H = 160;
let rollId = '';
let made = 0;

// A new analysed frame whose geometry is then set to geom.
async function frameWith(geom) {
  if (!rollId) {
    const roll = await api(server, 'POST', '/rolls', { name: 'geometry', stock: 'c41', format: '135' });
    assert.equal(roll.status, 200, JSON.stringify(roll.data));
    rollId = roll.data.id;
  }
  const file = path.join(server.dir, `geom-${++made}.png`);
  writeFileSync(file, png(W, H));
  const imp = await api(server, 'POST', `/rolls/${rollId}/import`, { paths: [file] });
  assert.equal(imp.status, 200, JSON.stringify(imp.data));
  const id = imp.data[0].id;
  for (let i = 0; i < 200; i++) {
    const f = await api(server, 'GET', `/frames/${id}`);
    if (f.data.frame && f.data.frame.analyzed) break;
    await new Promise((r) => setTimeout(r, 50));
  }
  const base = { rotate90: 0, flipH: false, angle: 0, crop: { X: 0, Y: 0, W: 0, H: 0 },
    filmArea: { X: 0, Y: 0, W: 0, H: 0 }, quad: null, border: '' };
  const res = await api(server, 'PATCH', `/frames/${id}`, { params: { ...base, ...geom } });
  assert.equal(res.status, 200, JSON.stringify(res.data));
  return id;
}

// Opens the frame in the develop view and records the recipes the page
// saves.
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

// Moves the page's clock past the save delay and waits for the n-th save.
async function saved(page, n) {
  await page.clock.runFor(400);
  for (let i = 0; i < 100 && page.saved.length < n; i++) await new Promise((r) => setTimeout(r, 50));
  assert.equal(page.saved.length, n, 'saves sent');
  return page.saved[n - 1].params;
}

// Page coordinates of a position in the drawn picture (fractions).
const at = (page, u, v) => page.evaluate(async ([u2, v2]) => {
  const ed = (await import('/js/develop.js')).editor;
  const r = ed.overlay.getBoundingClientRect();
  const vr = ed.renderer.viewRect;
  return [r.left + vr.x + u2 * vr.w, r.top + vr.y + v2 * vr.h];
}, [u, v]);

// A mouse drag between two positions in the picture; during() runs before
// the button is released.
async function drag(page, from, to, during = async () => {}) {
  const [x0, y0] = await at(page, ...from);
  const [x1, y1] = await at(page, ...to);
  await page.mouse.move(x0, y0);
  await page.mouse.down();
  await page.mouse.move(x1, y1, { steps: 6 });
  await during();
  await page.mouse.up();
}

// The drawn picture's width / height.
const shape = (page) => page.evaluate(async () => {
  const vr = (await import('/js/develop.js')).editor.renderer.viewRect;
  return vr.w / vr.h;
});
const active = (locator) => locator.evaluate((b) => b.classList.contains('active'));
const button = (page, text) => page.locator('.geom-buttons button', { hasText: text });
const near = (got, want, what, eps = 0.006) => {
  assert.equal(got.length, want.length, what);
  got.forEach((g, i) => assert.ok(Math.abs(g - want[i]) <= eps, `${what}: ${JSON.stringify(got)} vs ${JSON.stringify(want)}`));
};
const rect = (r) => [r.X, r.Y, r.W, r.H];
const lastToast = (page) => page.$$eval('#toasts .toast', (ts) => ts.map((t) => [t.className, t.textContent]).pop());

test('quarter turns, mirror and angle turn the recipe and the picture', async () => {
  const id = await frameWith({ crop: { X: 0.1, Y: 0.2, W: 0.5, H: 0.6 }, filmArea: { X: 0.05, Y: 0.1, W: 0.9, H: 0.8 }, angle: 1.5 });
  const page = await develop(id);
  assert.equal(await button(page, '⟲').getAttribute('title'), 'Rotate left ([)');
  assert.equal(await button(page, '⟳').getAttribute('title'), 'Rotate right (])');
  near([await shape(page)], [(0.5 * W) / (0.6 * H)], 'crop shape');

  await page.keyboard.press(']');
  let p = await saved(page, 1);
  assert.equal(p.rotate90, 1);
  near(rect(p.crop), [1 - 0.2 - 0.6, 0.1, 0.6, 0.5], 'crop turned clockwise', 1e-9);
  near(rect(p.filmArea), [1 - 0.1 - 0.8, 0.05, 0.8, 0.9], 'film area turned', 1e-9);
  near([await shape(page)], [(0.6 * H) / (0.5 * W)], 'picture turned to portrait');
  await shot(page, 'geometry-turned');

  await page.keyboard.press('[');
  p = await saved(page, 2);
  assert.equal(p.rotate90, 0);
  near(rect(p.crop), [0.1, 0.2, 0.5, 0.6], 'crop back', 1e-9);

  // A mirror of a quarter-turned frame adds a half turn.
  await page.keyboard.press('[');
  await button(page, 'Flip horizontally').click();
  p = await saved(page, 3);
  assert.deepEqual([p.rotate90, p.flipH, p.angle], [1, true, -1.5]);
  near(rect(p.crop), [1 - 0.2 - 0.6, 1 - 0.1 - 0.5, 0.6, 0.5], 'crop turned, then mirrored', 1e-9);
  assert.equal(await page.textContent('.geom-value'), '-1.50°');

  // The angle redraws while it moves and is saved once released.
  const slider = page.locator('.geom-angle');
  await slider.evaluate((s) => {
    s.value = '0.75';
    s.dispatchEvent(new Event('input', { bubbles: true }));
  });
  assert.equal(await page.textContent('.geom-value'), '0.75°');
  await page.clock.runFor(1000);
  assert.equal(page.saved.length, 3, 'moving the slider sends nothing');
  await slider.evaluate((s) => s.dispatchEvent(new Event('change', { bubbles: true })));
  p = await saved(page, 4);
  assert.equal(p.angle, 0.75);

  // Auto finds rotation and crop again and keeps the film base.
  const auto = button(page, 'Auto');
  assert.equal(await auto.getAttribute('title'), 'Auto rotate & crop');
  const analysed = page.waitForResponse((r) => r.request().method() === 'POST' && new URL(r.url()).pathname === `/api/frames/${id}/analyze`);
  await auto.click();
  const reply = await analysed;
  assert.deepEqual(JSON.parse(reply.request().postData()), { keepBase: true, keepGeometry: false });
  assert.equal(reply.status(), 200);
  const found = JSON.stringify((await reply.json()).params.crop);
  await waitTrue(page, async (c) => JSON.stringify((await import('/js/develop.js')).editor.recipe.crop) === c, found,
    'the analysed recipe is taken');
  assertClean(page);
});

test('the crop tool grabs edges and corners, moves, draws anew and keeps its smallest size', async () => {
  const id = await frameWith({});
  const page = await develop(id);
  await page.keyboard.press('x');
  assert.equal(await active(button(page, 'Crop')), true);
  assert.equal(await button(page, 'Crop').getAttribute('title'), 'Crop tool (X)');
  assert.equal(await page.textContent('.dev-hint'), 'Drag edges/corners or inside to move. Enter or X to finish.');

  const steps = [
    // [from, to, crop after release]
    [[0.003, 0.003], [0.2, 0.3], [0.2, 0.3, 0.8, 0.7]], // top left corner (the picture fills the stage)
    [[0.995, 0.6], [0.7, 0.6], [0.2, 0.3, 0.5, 0.7]], // right edge
    [[0.4, 0.5], [0.5, 0.4], [0.3, 0.2, 0.5, 0.7]], // inside: moves
    [[0.4, 0.5], [0.9, 0.5], [0.5, 0.2, 0.5, 0.7]], // moves only as far as the frame's edge
    [[0.1, 0.1], [0.3, 0.15], [0.1, 0.1, 0.2, 0.05]], // outside: a new one
    [[0.1, 0.125], [0.9, 0.125], [0.28, 0.1, 0.02, 0.05]], // the left edge past the right one
  ];
  let n = 0;
  for (const [from, to, want] of steps) {
    await drag(page, from, to);
    near(rect((await saved(page, ++n)).crop), want, `${from} → ${to}`);
  }
  await shot(page, 'geometry-crop');

  // Enter leaves the tool; the picture is then the crop.
  await page.keyboard.press('Enter');
  assert.equal(await active(button(page, 'Crop')), false);
  near([await shape(page)], [(0.02 * W) / (0.05 * H)], 'picture is the crop', 0.02);

  // A ratio is kept for the next visit and shapes the next crop.
  await page.selectOption('.geom-ratio', '1.5');
  assert.equal(await page.evaluate(() => localStorage.getItem('ratio')), '1.5');
  await page.locator('.geom-ratio').evaluate((s) => s.blur());
  await page.keyboard.press('x');
  await drag(page, [0.6, 0.6], [0.2, 0.1]);
  const c = await saved(page, ++n);
  near([(c.crop.W * W) / (c.crop.H * H)], [1.5], 'crop of 3:2', 1e-6);
  near([c.crop.X + c.crop.W, c.crop.Y + c.crop.H], [0.6, 0.6], 'the corner it was drawn from stays');
  await page.keyboard.press('x');

  await page.reload();
  await page.waitForSelector('html[data-booted]', { state: 'attached' });
  await page.waitForSelector('.geom-ratio');
  assert.equal(await page.inputValue('.geom-ratio'), '1.5');
  assert.deepEqual(await page.$$eval('.geom-ratio option', (os) => os.map((o) => [o.value, o.textContent])),
    [['0', 'Free'], ['1.2', '6×7'], ['1', '1:1'], ['1.333', '4:3'], ['1.5', '3:2'], ['1.25', '5:4 (8×10)'], ['1.4', '7:5']]);
  assertClean(page);
});

test('the perspective tool drags a corner, stores the keystone, and Rect takes it away', async () => {
  const id = await frameWith({ crop: { X: 0.1, Y: 0.1, W: 0.8, H: 0.8 } });
  const page = await develop(id);
  const persp = button(page, 'Perspective');
  assert.equal(await persp.getAttribute('title'), 'Perspective: drag four corners onto a keystoned frame');
  assert.equal(await button(page, 'Rect').isVisible(), false);

  await persp.click();
  assert.equal(await page.textContent('.dev-hint'),
    "Drag the four corners onto the frame's corners (keystoned capture). Click Perspective again to finish; Rect goes back to a plain crop.");
  near([await shape(page)], [W / H], 'the whole picture is drawn');
  // A press beside a corner (within 30 pixels) takes it.
  await drag(page, [0.12, 0.11], [0.25, 0.2], () => shot(page, 'geometry-perspective'));
  await page.clock.runFor(1000);
  assert.equal(page.saved.length, 0, 'nothing is saved while the tool is on');
  await persp.click();
  const q = (await saved(page, 1)).quad;
  near(q.flat(), [0.25, 0.2, 0.9, 0.1, 0.9, 0.9, 0.1, 0.9], 'corners', 0.004);
  assert.equal(await button(page, 'Rect').isVisible(), true);
  assert.equal(await active(persp), false);

  // Back in the tool the corners start from the keystone; Rect leaves it
  // without storing the dragged corners and takes the keystone away.
  await persp.click();
  await drag(page, [0.26, 0.21], [0.3, 0.3]);
  await button(page, 'Rect').click();
  assert.equal((await saved(page, 2)).quad, null);
  assert.equal(await active(persp), false);
  assert.equal(await button(page, 'Rect').isVisible(), false);
  // The PATCH was seen going out; the server may not have stored it yet.
  let stored = await api(server, 'GET', `/frames/${id}`);
  for (let i = 0; i < 100 && stored.data.frame.params.quad; i++) {
    await new Promise((r) => setTimeout(r, 50));
    stored = await api(server, 'GET', `/frames/${id}`);
  }
  assert.equal(stored.data.frame.params.quad ?? null, null);
  assertClean(page);
});

test('the border view shows the whole capture or the film area it asks for', async () => {
  const id = await frameWith({ crop: { X: 0.1, Y: 0.1, W: 0.5, H: 0.8 } });
  const page = await develop(id);
  const asked = [];
  page.on('request', (r) => {
    if (new URL(r.url()).pathname === `/api/frames/${id}/filmarea`) asked.push(r.method());
  });
  assert.deepEqual(await page.$$eval('.geom-border option', (os) => os.map((o) => [o.value, o.textContent])),
    [['', 'Picture only'], ['film', 'Film border & sprocket holes'], ['full', 'Whole capture']]);

  await page.selectOption('.geom-border', 'full');
  assert.equal((await saved(page, 1)).border, 'full');
  near([await shape(page)], [W / H], 'whole capture');

  // The server's own measurement of this capture, asked directly: the page
  // must show and store the same.
  const measured = await api(server, 'POST', `/frames/${id}/filmarea`, {});
  assert.equal(measured.status, 200, JSON.stringify(measured.data));
  const area = measured.data.filmArea;
  assert.deepEqual(Object.keys(area).sort(), ['H', 'W', 'X', 'Y']);
  const found = area.W > 0 && area.H > 0;

  await page.selectOption('.geom-border', 'film');
  if (found) {
    await waitTrue(page, async () => (await import('/js/develop.js')).editor.recipe.filmArea.W > 0);
  } else {
    await waitTrue(page, () => [...document.querySelectorAll('#toasts .toast')].some((t) => t.textContent.startsWith('No film')));
    assert.deepEqual(await lastToast(page), ['toast', 'No film edge found in this capture: showing the whole capture']);
  }
  let p = await saved(page, 2);
  assert.equal(p.border, 'film');
  near(rect(p.filmArea), rect(area), 'film area as measured', 1e-9);

  // Pending changes reach the server before it measures.
  const measuredAgain = page.waitForResponse((r) => new URL(r.url()).pathname === `/api/frames/${id}/filmarea`);
  await page.selectOption('.geom-border', '');
  await page.selectOption('.geom-border', 'film');
  await measuredAgain;
  // The measured area is saved after the save delay of the page's clock.
  for (let i = 0; i < 100 && page.saved.length < 4; i++) {
    await page.clock.runFor(400);
    await new Promise((r) => setTimeout(r, 50));
  }
  assert.equal(page.saved.length, 4, 'saves sent');
  p = page.saved[3].params;
  assert.equal(page.saved[2]?.params.border, '');
  assert.equal(p.border, 'film');
  near(rect(p.filmArea), rect(area), 'film area stored', 1e-9);
  assert.deepEqual(asked, ['POST', 'POST']);
  if (found) {
    const grown = (at, size) => Math.min(1, at + size + 0.015) - Math.max(0, at - 0.015);
    near([await shape(page)], [(grown(area.X, area.W) * W) / (grown(area.Y, area.H) * H)], 'film area grown by 0.015 on every side');
  }
  await shot(page, 'geometry-border');
  assertClean(page);
});
