// The develop view against the real binary: opening a frame, the
// edit-and-save cycle with its timing (page.clock) and the requests it sends,
// undo and redo, saves that never overtake each other, failures, archived
// frames and damaged proxies.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import path from 'node:path';
import { serverAndBrowser, openPage, assertClean, load, shot, api, jpeg } from './harness.mjs';

let server;
let browser;
serverAndBrowser((s, b) => {
  server = s;
  browser = b;
});

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// A new roll with count uploaded, analysed frames; answers the first frame
// (or all of them when count is given).
async function makeFrame(name, count) {
  const roll = await api(server, 'POST', '/rolls', { name, stock: 'portra400' });
  assert.equal(roll.status, 200, JSON.stringify(roll.data));
  const form = new FormData();
  for (let i = 0; i < (count || 1); i++) form.append('f', new Blob([jpeg(name.length + i)], { type: 'image/jpeg' }), `scan${i}.jpg`);
  const res = await fetch(`${server.base}/api/rolls/${roll.data.id}/upload`, { method: 'POST', body: form });
  const frames = await res.json();
  assert.equal(res.status, 200, JSON.stringify(frames));
  const out = [];
  for (const { id } of frames) {
    let f = null;
    for (let i = 0; i < 200 && !(f && f.analyzed); i++) {
      if (i) await sleep(50);
      f = (await api(server, 'GET', `/frames/${id}`)).data.frame;
    }
    assert.ok(f && f.analyzed, `frame ${id} was never analysed`);
    out.push(f);
  }
  return count ? out : out[0];
}

// Opens the page on the frame and waits until the picture is loaded.
async function openOn(frame, opts = {}) {
  const page = await openPage(browser, opts);
  const patches = [];
  page.on('request', (r) => {
    if (r.method() === 'PATCH' && r.url().includes('/api/frames/')) patches.push(JSON.parse(r.postData() || '{}'));
  });
  page.patches = patches;
  await load(page, server, `#develop/${frame.id}`);
  await page.waitForFunction((id) => document.querySelector('.dev-hud')?.textContent === id, frame.id);
  return page;
}

// Runs fn(editor, arg) in the page with the page's own develop module.
const inPage = (page, fn, arg) => page.evaluate(async ([src, a]) => {
  const m = await import('/js/develop.js');
  // eslint-disable-next-line no-new-func
  return new Function('m', 'a', `return (${src})(m, a);`)(m, a);
}, [fn.toString(), arg]);

// Waits (in real time) until cond() holds.
async function until(cond, what) {
  for (let i = 0; i < 200; i++) {
    if (await cond()) return;
    await sleep(25);
  }
  assert.fail(`never happened: ${what}`);
}

// Moves the exposure slider to v as a drag would (input only) and, with
// release, lets it settle.
const slide = (page, v, release = true) => page.evaluate(([val, rel]) => {
  const s = document.querySelector('input[data-key="exposure"]');
  s.value = String(val);
  s.dispatchEvent(new Event('input', { bubbles: true }));
  if (rel) s.dispatchEvent(new Event('change', { bubbles: true }));
}, [v, release]);

const toasts = (page) => page.$$eval('#toasts .toast', (els) => els.map((e) => e.textContent));

test('a slider drag sends nothing; a release saves once 350 ms later', async () => {
  const frame = await makeFrame('drag');
  const page = await openOn(frame);
  assert.equal(await page.$eval('.dev-panel', (p) => p.classList.contains('idle')), false);
  assert.equal(await page.$eval('.dev-desc', (d) => d.textContent), `#1 · import · ${frame.files[0].name} · 240×160 · 0 MP`);
  await shot(page, 'develop-open');

  // A real drag with the mouse: many input events, no request.
  const box = await page.locator('input[data-key="exposure"]').boundingBox();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await page.mouse.down();
  for (let i = 1; i <= 8; i++) await page.mouse.move(box.x + box.width / 2 + i * 6, box.y + box.height / 2);
  await page.clock.runFor(2000);
  await sleep(200);
  assert.equal(page.patches.length, 0);
  const shown = await page.$eval('.dev-slider:has(input[data-key="exposure"]) .dev-value', (e) => e.textContent);
  assert.match(shown, /^\+\d\.\d\d$/);
  await page.mouse.up();
  await page.clock.runFor(349);
  await sleep(200);
  assert.equal(page.patches.length, 0, 'not before 350 ms');
  await page.clock.runFor(1);
  await until(() => page.patches.length === 1, 'one PATCH');
  assert.equal(page.patches[0].params.exposure, Number(shown));
  assert.equal(page.patches[0].params.lens, null);

  // Three quick releases: one PATCH with the last value.
  for (const v of [0.2, 0.4, 0.6]) {
    await slide(page, v);
    await page.clock.runFor(100);
  }
  await page.clock.runFor(250);
  await until(() => page.patches.length === 2, 'the second PATCH');
  await page.clock.runFor(2000);
  await sleep(200);
  assert.equal(page.patches.length, 2);
  assert.equal(page.patches[1].params.exposure, 0.6);
  await until(async () => (await api(server, 'GET', `/frames/${frame.id}`)).data.frame.params.exposure === 0.6, 'stored');

  // After a reload without a link the view and its last frame come back
  // with the saved value.
  await load(page, server);
  await page.waitForFunction((id) => document.querySelector('.dev-hud')?.textContent === id, frame.id);
  assert.equal(await page.$eval('.dev-slider:has(input[data-key="exposure"]) .dev-value', (e) => e.textContent), '+0.60');
  assertClean(page);
});

test('a removed lens is sent as null and the stored recipe has none', async () => {
  const frame = await makeFrame('lens');
  const set = await api(server, 'PATCH', `/frames/${frame.id}`, { params: { lens: { manualDist: 0.05 } } });
  assert.equal(set.data.params.lens.manualDist, 0.05);
  const page = await openOn(frame);
  assert.equal(await inPage(page, (m) => m.editor.recipe.lens.manualDist), 0.05);
  // The lens group is later work; its "off" is the editor call it will make.
  await inPage(page, (m) => {
    m.editor.recipe.lens = null;
    m.editor.change();
    m.editor.commit();
  });
  await page.clock.runFor(350);
  await until(() => page.patches.length === 1, 'the PATCH');
  assert.ok('lens' in page.patches[0].params);
  assert.equal(page.patches[0].params.lens, null);
  await until(async () => !(await api(server, 'GET', `/frames/${frame.id}`)).data.frame.params.lens, 'lens gone');
  assertClean(page);
});

test('undo keeps 100 steps; an edit after an undo empties redo', async () => {
  const frame = await makeFrame('undo');
  // A small window: every step redraws the picture.
  const page = await openOn(frame, { viewport: { width: 900, height: 560 } });
  const exposure = () => inPage(page, (m) => m.editor.recipe.exposure);
  await page.evaluate(() => {
    const s = document.querySelector('input[data-key="exposure"]');
    for (let i = 1; i <= 101; i++) {
      s.value = String(i / 100);
      s.dispatchEvent(new Event('input', { bubbles: true }));
      s.dispatchEvent(new Event('change', { bubbles: true }));
    }
    // The keys go through the page's own key routing.
    for (let i = 0; i < 100; i++) document.dispatchEvent(new KeyboardEvent('keydown', { key: 'z', ctrlKey: true, bubbles: true }));
  });
  assert.equal(await exposure(), 0.01);
  await page.keyboard.press('Control+z');
  assert.equal(await exposure(), 0.01, 'the first change can no longer be undone');
  assert.equal(await page.$eval('.dev-slider:has(input[data-key="exposure"]) .dev-value', (e) => e.textContent), '+0.01');
  await page.keyboard.press('Control+Shift+Z');
  assert.equal(await exposure(), 0.02);
  // Undo and redo are edits to save.
  await page.clock.runFor(350);
  await until(() => page.patches.length === 1, 'the PATCH after undo and redo');
  assert.equal(page.patches[0].params.exposure, 0.02);

  await page.keyboard.press('Control+z');
  assert.equal(await exposure(), 0.01);
  await slide(page, -0.5);
  await page.keyboard.press('Control+Shift+Z');
  assert.equal(await exposure(), -0.5, 'nothing to redo after a new edit');
  await page.keyboard.press('Control+z');
  assert.equal(await exposure(), 0.01);
  await page.clock.runFor(350);
  await until(() => page.patches.length === 2, 'the second PATCH');
  assertClean(page);
});

test('saves never overtake each other and an outside reload waits for them', async () => {
  const frame = await makeFrame('inflight');
  const page = await openOn(frame);
  const held = [];
  let arrived = 0;
  await page.route(`**/api/frames/${frame.id}`, async (route) => {
    if (route.request().method() !== 'PATCH') return route.continue();
    arrived++;
    await new Promise((release) => held.push(release));
    return route.continue();
  });
  await slide(page, 1);
  await page.clock.runFor(350);
  await until(() => arrived === 1, 'the first PATCH');
  await slide(page, 2);
  await page.clock.runFor(350);
  // The frame's own event while a save is in flight does not reload it.
  await page.evaluate(async (id) => (await import('/js/util.js')).publish('library', { kind: 'frame', id }), frame.id);
  await page.clock.runFor(1000);
  await sleep(300);
  assert.equal(arrived, 1, 'the second save waits for the first');
  assert.equal(await inPage(page, (m) => m.editor.recipe.exposure), 2);
  held.shift()();
  await until(() => arrived === 2, 'the second PATCH after the first');
  assert.deepEqual(page.patches.map((p) => p.params.exposure), [1, 2]);
  held.shift()();
  await until(async () => (await api(server, 'GET', `/frames/${frame.id}`)).data.frame.params.exposure === 2, 'newest stored');
  await page.unroute(`**/api/frames/${frame.id}`);
  assert.equal(await inPage(page, (m) => m.editor.recipe.exposure), 2);
  assertClean(page);
});

test('a finished ingest of the open frame does not replace an unsaved edit', async () => {
  const frame = await makeFrame('ingested');
  const page = await openOn(frame);
  await slide(page, 0.75);
  // The edit is committed but its save has not gone out yet.
  await page.evaluate(async (id) => (await import('/js/util.js')).publish('ingested', { id }), frame.id);
  await sleep(500);
  assert.equal(await inPage(page, (m) => m.editor.recipe.exposure), 0.75);
  await page.clock.runFor(350);
  await until(async () => (await api(server, 'GET', `/frames/${frame.id}`)).data.frame.params.exposure === 0.75, 'the edit stored');
  // Once settled, the same event reloads the frame from the server.
  await api(server, 'PATCH', `/frames/${frame.id}`, { params: { exposure: -0.5 } });
  await page.evaluate(async (id) => (await import('/js/util.js')).publish('ingested', { id }), frame.id);
  await until(async () => (await inPage(page, (m) => m.editor.recipe.exposure)) === -0.5, 'reloaded');
  assertClean(page);
});

test('an outside reload that lands during a stock change is dropped', async () => {
  const frame = await makeFrame('overlap');
  const page = await openOn(frame);
  await slide(page, 1.5);
  await page.clock.runFor(350);
  await until(async () => (await api(server, 'GET', `/frames/${frame.id}`)).data.frame.params.exposure === 1.5, 'saved');
  // The reload's GET is held; the stock change's reply is held until the
  // GET (served after the change) has reached the page.
  let releaseGet;
  const getHeld = new Promise((r) => { releaseGet = r; });
  let getDone;
  const getLanded = new Promise((r) => { getDone = r; });
  let asked = 0;
  await page.route(`**/api/frames/${frame.id}`, async (route) => {
    const method = route.request().method();
    if (method === 'GET') {
      asked++;
      await getHeld;
      const res = await route.fetch();
      await route.fulfill({ response: res });
      setTimeout(getDone, 200);
      return undefined;
    }
    if (method === 'PATCH' && (route.request().postData() || '').includes('"stock"')) {
      const res = await route.fetch();
      releaseGet();
      await getLanded;
      return route.fulfill({ response: res });
    }
    return route.continue();
  });
  // The event is taken only once the page has seen its save's reply: send
  // it until the reload asks.
  await until(async () => {
    await page.evaluate(async (id) => (await import('/js/util.js')).publish('library', { kind: 'frame', id }), frame.id);
    await sleep(100);
    return asked > 0;
  }, 'the reload asked');
  await page.click('button[title="Reset to stock defaults"]');
  await until(async () => (await toasts(page)).includes('Reset to Kodak Portra 400 defaults'), 'reset notice');
  assert.equal(await inPage(page, (m) => m.editor.recipe.exposure), 0);
  await page.keyboard.press('Control+z');
  assert.equal(await inPage(page, (m) => m.editor.recipe.exposure), 1.5, 'undo goes back to before the reset');
  await page.unroute(`**/api/frames/${frame.id}`);
  assertClean(page);
});

test('of two outside reloads the newer one wins, whatever order their replies take', async () => {
  // The first reload's reply is fetched at once (the old recipe) and held
  // until the second reload, started by the outside change, has asked. Then
  // either the older reply lands first and the newer one 300 ms later, or
  // the newer one first and the older one 300 ms after it.
  for (const olderLast of [false, true]) {
    const what = olderLast ? 'the older reply last' : 'the replies in order';
    const frame = await makeFrame(olderLast ? 'twice-late' : 'twice');
    const page = await openOn(frame);
    let secondAsked;
    const second = new Promise((r) => { secondAsked = r; });
    let release;
    const released = new Promise((r) => { release = r; });
    let gets = 0;
    let answered = 0;
    const answer = async (route, res) => {
      await route.fulfill({ response: res });
      answered++;
      setTimeout(release, 300);
    };
    await page.route(`**/api/frames/${frame.id}`, async (route) => {
      if (route.request().method() !== 'GET') return route.continue();
      gets++;
      if (gets === 1) {
        const res = await route.fetch();
        await second;
        if (olderLast) await released;
        return answer(route, res);
      }
      secondAsked();
      if (!olderLast) await released;
      return answer(route, await route.fetch());
    });
    await page.evaluate(async (id) => (await import('/js/util.js')).publish('library', { kind: 'frame', id }), frame.id);
    await until(() => gets === 1, `${what}: the first reload asked`);
    await api(server, 'PATCH', `/frames/${frame.id}`, { params: { exposure: -0.25 } });
    await until(async () => (await inPage(page, (m) => m.editor.recipe.exposure)) === -0.25, `${what}: the newer reload taken`);
    await until(() => answered === 2, `${what}: both replies delivered`);
    await sleep(300);
    assert.equal(await inPage(page, (m) => m.editor.recipe.exposure), -0.25, what);
    await page.unroute(`**/api/frames/${frame.id}`);
    assertClean(page);
  }
});

test('a failed save stays dirty and shows the server message', async () => {
  const frame = await makeFrame('failsave');
  const page = await openOn(frame, { allowStatuses: [500] });
  await page.route(`**/api/frames/${frame.id}`, (route) => (route.request().method() === 'PATCH'
    ? route.fulfill({ status: 500, contentType: 'application/json', body: '{"error":"write roll.json: <b>disk</b> full"}' })
    : route.continue()));
  await slide(page, 0.7);
  await page.clock.runFor(350);
  await until(async () => (await toasts(page)).includes('write roll.json: <b>disk</b> full'), 'the message as text');
  assert.equal(await page.$$eval('#toasts b', (b) => b.length), 0);
  await page.unroute(`**/api/frames/${frame.id}`);
  // Still dirty: a flush sends the recipe again.
  await inPage(page, (m) => m.flush());
  assert.equal(page.patches.length, 2);
  assert.equal((await api(server, 'GET', `/frames/${frame.id}`)).data.frame.params.exposure, 0.7);
  assertClean(page);
});

test('frame fields go out one at a time; outside text stays text', async () => {
  const frame = await makeFrame('fields');
  const page = await openOn(frame);
  await page.click('.dev-heart');
  await until(() => page.patches.length === 1, 'heart');
  await page.click('.dev-star >> nth=2');
  await until(() => page.patches.length === 2, 'rating');
  await page.fill('.dev-tags', ' <i>x</i> , tram,, ');
  await page.press('.dev-tags', 'Tab');
  await until(() => page.patches.length === 3, 'tags');
  assert.deepEqual(page.patches, [{ heart: true }, { rating: 3 }, { tags: ['<i>x</i>', 'tram'] }]);
  await until(async () => (await page.$eval('.dev-heart', (b) => b.textContent)) === '♥', 'heart shown');
  // Clicking the current rating clears it.
  await page.click('.dev-star >> nth=2');
  await until(() => page.patches.length === 4, 'rating cleared');
  assert.deepEqual(page.patches[3], { rating: 0 });
  // The PATCH was seen going out; the server may not have stored it yet.
  await until(async () => (await api(server, 'GET', `/frames/${frame.id}`)).data.frame.rating === 0, 'rating 0 stored');
  const stored = (await api(server, 'GET', `/frames/${frame.id}`)).data.frame;
  assert.deepEqual([stored.heart, stored.rating, stored.tags], [true, 0, ['<i>x</i>', 'tram']]);
  assert.equal(await page.$$eval('.dev-panel i', (i) => i.length), 0);
  assertClean(page);
});

// Moves the frame's roll offline into a folder of the scratch directory and
// waits until the server reports the frame archived.
async function archive(frame) {
  const dir = path.join(server.dir, `offline-${frame.rollId}`);
  mkdirSync(dir);
  const res = await api(server, 'POST', `/rolls/${frame.rollId}/offline`, { dir });
  assert.equal(res.status, 200, JSON.stringify(res.data));
  await until(async () => (await api(server, 'GET', `/frames/${frame.id}`)).data.frame.offline === true, 'the frame archived');
}

test('an archived frame asks first and opens once it is back', async () => {
  const frame = await makeFrame('archived');
  await archive(frame);
  const page = await openPage(browser);
  const bringback = [];
  page.on('request', (r) => {
    if (new URL(r.url()).pathname === `/api/rolls/${frame.rollId}/bringback`) bringback.push(JSON.parse(r.postData()));
  });
  await load(page, server, `#develop/${frame.id}`);
  await page.waitForSelector('dialog[open]');
  assert.equal(await page.$eval('dialog h2', (e) => e.textContent), 'This frame is archived');
  const options = await page.$$eval('dialog select option', (os) => os.map((o) => o.textContent));
  assert.deepEqual(options, ['Bring back this frame and edit it', 'Bring back the whole roll', 'Just look at the preview']);
  assert.equal(await page.$eval('.dev-panel', (p) => p.classList.contains('idle')), true);
  assert.equal(await inPage(page, (m) => m.editor.frame), null);
  await shot(page, 'develop-archived');
  await page.click('dialog button[value="ok"]');
  await until(() => bringback.length === 1, 'bring back asked');
  assert.deepEqual(bringback[0], { frames: [frame.id] });
  await until(async () => (await toasts(page)).includes('Bringing it back from the archive…'), 'the notice');
  // The page asks again every 500 ms of its clock until the server has the
  // frame back on disk, then opens it.
  for (let i = 0; i < 400; i++) {
    const opened = await page.evaluate((id) => document.querySelector('.dev-hud')?.textContent === id, frame.id);
    if (opened) break;
    await page.clock.runFor(500);
    await sleep(20);
  }
  await page.waitForFunction((id) => document.querySelector('.dev-hud')?.textContent === id, frame.id);
  assert.equal(await page.$eval('.dev-panel', (p) => p.classList.contains('idle')), false);
  assert.equal((await api(server, 'GET', `/frames/${frame.id}`)).data.frame.offline ?? false, false);
  assertClean(page);
});

test('a bring-back that never finishes gives up after 240 polls', async () => {
  const frame = await makeFrame('slow');
  await archive(frame);
  const page = await openPage(browser);
  let polls = 0;
  page.on('request', (r) => {
    if (r.method() === 'GET' && new URL(r.url()).pathname === `/api/frames/${frame.id}`) polls++;
  });
  // The bring-back request is answered here without reaching the server, so
  // the frame stays archived there for as long as the page keeps asking.
  await page.route(`**/api/rolls/${frame.rollId}/bringback`, (route) => route.fulfill({ status: 200, json: { ok: true } }));
  await load(page, server, `#develop/${frame.id}`);
  await page.waitForSelector('dialog[open]');
  await page.selectOption('dialog select', 'roll');
  await page.click('dialog button[value="ok"]');
  await until(async () => (await toasts(page)).includes('Bringing it back from the archive…'), 'the notice');
  const start = polls;
  // Each poll is set after the previous reply, so the clock moves in steps
  // until all of them were asked.
  for (let i = 0; i < 2000 && polls < start + 240; i++) {
    await page.clock.runFor(500);
    await sleep(5);
  }
  const msg = 'Still copying from the archive — open the frame again when the top bar shows it finished';
  await until(async () => (await toasts(page)).includes(msg), 'the give-up message');
  await page.clock.runFor(5000);
  await sleep(200);
  assert.equal(polls, start + 240);
  assertClean(page);
});

test('a damaged or failed proxy keeps the previous picture', async () => {
  const frame = await makeFrame('proxy');
  const page = await openOn(frame, { allowStatuses: [500] });
  const picture = () => page.$eval('.dev-canvas', (c) => c.toDataURL());
  const good = await picture();
  const cases = [
    [{ status: 200, contentType: 'application/octet-stream', body: Buffer.from('KVH1\x02\0\0\0\x02\0\0\0short') },
      'Could not load frame: damaged picture data'],
    [{ status: 500, contentType: 'application/json', body: '{"error":"decode: <b>broken</b> file"}' },
      'Could not load frame: decode: <b>broken</b> file'],
  ];
  for (const [reply, msg] of cases) {
    await page.route(`**/api/frames/${frame.id}/proxy`, (route) => route.fulfill(reply));
    await inPage(page, (m, id) => m.open(id), frame.id);
    await until(async () => (await toasts(page)).includes(msg), msg);
    await page.unroute(`**/api/frames/${frame.id}/proxy`);
    assert.equal(await picture(), good);
  }
  assert.equal(await page.$$eval('#toasts b', (b) => b.length), 0);
  assertClean(page);
});

test('zoom, fit, before view and the heads-up line', async () => {
  const frame = await makeFrame('zoom');
  const page = await openOn(frame);
  const view = () => inPage(page, (m) => m.editor.view);
  const hud = () => page.$eval('.dev-hud', (e) => e.textContent);
  const stage = await page.locator('.dev-overlay').boundingBox();
  const cx = stage.x + stage.width / 2;
  const cy = stage.y + stage.height / 2;
  await page.mouse.move(cx + 100, cy);
  await page.mouse.wheel(0, -462);
  await until(async () => (await view()).zoom > 1, 'zoomed');
  const v = await view();
  assert.ok(Math.abs(v.zoom - Math.exp(0.0015 * 462)) < 1e-6, String(v.zoom));
  assert.ok(Math.abs((100 - v.panX) / v.zoom - 100) < 1e-6, 'the point under the pointer stays');
  assert.equal(await hud(), `${frame.id} · ${Math.round(v.zoom * 100)}%`);
  // A drag of 4 px does not pan; a longer one does.
  await page.mouse.down();
  await page.mouse.move(cx + 103, cy + 1);
  assert.equal((await view()).panX, v.panX);
  await page.mouse.move(cx + 130, cy + 10);
  await page.mouse.up();
  const panned = await view();
  assert.ok(Math.abs(panned.panX - (v.panX + 30)) < 1e-6 && Math.abs(panned.panY - (v.panY + 10)) < 1e-6, JSON.stringify(panned));
  await page.keyboard.press('f');
  assert.deepEqual(await view(), { zoom: 1, panX: 0, panY: 0 });
  assert.equal(await hud(), frame.id);
  // F again: one source pixel per device pixel, at least 2×.
  await page.keyboard.press('f');
  assert.equal((await view()).zoom, 2);
  await page.mouse.dblclick(cx, cy);
  assert.equal((await view()).zoom, 1);
  await page.keyboard.down('\\');
  assert.equal(await hud(), `${frame.id} · NEGATIVE`);
  await shot(page, 'develop-before');
  await page.keyboard.up('\\');
  assert.equal(await hud(), frame.id);
  assert.equal(page.patches.length, 0, 'viewing is no edit');
  assertClean(page);
});

test('analyse, reset and outside changes replace the recipe; undo brings it back', async () => {
  const frame = await makeFrame('reset');
  const page = await openOn(frame);
  const requests = [];
  page.on('request', (r) => {
    if (r.url().includes('/api/frames/') && ['POST', 'PATCH'].includes(r.method())) {
      requests.push(`${r.method()} ${new URL(r.url()).pathname.split('/').slice(4).join('/') || '-'} ${r.postData()}`);
    }
  });
  const exposure = () => inPage(page, (m) => m.editor.recipe.exposure);
  await slide(page, 1.5);
  // Reset flushes the edit first, then asks for the stock's defaults.
  await page.click('button[title="Reset to stock defaults"]');
  await until(async () => (await toasts(page)).includes('Reset to Kodak Portra 400 defaults'), 'reset notice');
  assert.equal(requests.length, 2, requests.join('\n'));
  assert.match(requests[0], /^PATCH - \{"params":\{.*"exposure":1\.5/);
  assert.equal(requests[1], 'PATCH - {"stock":"portra400"}');
  assert.equal(await exposure(), 0);
  await page.keyboard.press('Control+z');
  assert.equal(await exposure(), 1.5);
  await page.clock.runFor(350);
  await until(() => requests.length === 3, 'the undo saved');

  // The balance is saved, then analysed keeping base and geometry.
  await page.selectOption('.dev-balance', 'lab');
  await until(() => requests.length === 5, 'balance saved and analysed');
  assert.match(requests[3], /^PATCH - \{"params":\{.*"balance":"lab"/);
  assert.equal(requests[4], 'POST analyze {"keepBase":true,"keepGeometry":true}');
  await until(async () => (await inPage(page, (m) => m.editor.recipe.balance)) === 'lab', 'balance kept');

  // A: analyse keeping nothing.
  await page.keyboard.press('a');
  await until(() => requests.length === 6, 'analyse');
  assert.ok(requests.includes('POST analyze {"keepBase":false,"keepGeometry":false}'), requests.join('\n'));
  await until(async () => (await page.$eval('.dev-spinner', (s) => s.hidden)), 'spinner off');
  assert.match(await page.$eval('.dev-levels', (e) => e.textContent), /^base \d\.\d{3} \/ \d\.\d{3} \/ \d\.\d{3} · range \d\.\d\dD$/);

  // A change made elsewhere arrives as a "library" event and is taken while
  // nothing is unsaved.
  await api(server, 'PATCH', `/frames/${frame.id}`, { params: { exposure: -0.25 } });
  await until(async () => (await exposure()) === -0.25, 'outside change taken');
  assert.equal(await page.$eval('.dev-slider:has(input[data-key="exposure"]) .dev-value', (e) => e.textContent), '-0.25');

  // A double click on a slider's name sets its default: 0 or the stock's.
  await page.evaluate(() => {
    const s = document.querySelector('input[data-key="saturation"]');
    s.value = '1.7';
    s.dispatchEvent(new Event('input', { bubbles: true }));
  });
  for (const [key, text] of [['exposure', 'Exposure'], ['saturation', 'Saturation']]) {
    await page.dblclick(`.dev-slider:has(input[data-key="${key}"]) .dev-name >> text=${text}`);
  }
  assert.deepEqual(await inPage(page, (m) => [m.editor.recipe.exposure, m.editor.recipe.saturation]), [0, 1.02]);
  const n = requests.length;
  await page.clock.runFor(350);
  await until(() => requests.length === n + 1, 'defaults saved');
  assert.match(requests[n], /"exposure":0,/);
  assertClean(page);
});

test('the spinner stays while any of two overlapping analyses still runs', async () => {
  const frame = await makeFrame('twoanalyses');
  const page = await openOn(frame);
  const held = [];
  await page.route(`**/api/frames/${frame.id}/analyze`, (route) => { held.push(route); });
  const spinnerOn = () => page.$eval('.dev-spinner', (s) => !s.hidden);
  await page.keyboard.press('a');
  await until(() => held.length === 1, 'first analysis sent');
  await page.keyboard.press('a');
  await until(() => held.length === 2, 'second analysis sent');
  assert.equal(await spinnerOn(), true);
  // The page takes an analysis's reply as the frame, whose revision moves.
  const rev = () => inPage(page, (m) => m.editor.frame.rev);
  const before = await rev();
  await held[0].continue();
  await until(async () => (await rev()) !== before, 'first analysis answered');
  assert.equal(await spinnerOn(), true, 'one analysis still runs');
  await held[1].continue();
  await until(async () => !(await spinnerOn()), 'spinner off after both');
  assertClean(page);
});

test('warnings and target from the frame record are shown as text', async () => {
  const frame = await makeFrame('warn');
  const page = await openPage(browser);
  // The analysis of a plain JPEG leaves no remarks; the record is dressed up.
  await page.route(`**/api/frames/${frame.id}`, async (route) => {
    if (route.request().method() !== 'GET') return route.continue();
    const res = await route.fetch();
    const body = await res.json();
    body.frame.diagnostics = ['<b>no</b> film base found', 'frame is tilted'];
    body.frame.target = { kind: 'colorchecker', result: '<i>applied</i> to the roll' };
    body.frame.notes = '<img src=x onerror=alert(1)>';
    return route.fulfill({ response: res, json: body });
  });
  await load(page, server, `#develop/${frame.id}`);
  await page.waitForFunction((id) => document.querySelector('.dev-hud')?.textContent === id, frame.id);
  assert.deepEqual(await page.$$eval('.dev-warn > div', (d) => d.map((e) => e.textContent)),
    ['⚠ <b>no</b> film base found', '⚠ frame is tilted']);
  assert.equal(await page.$eval('.dev-target', (e) => e.textContent), '🎯 colorchecker found. <i>applied</i> to the roll');
  assert.equal(await page.$eval('.dev-notes', (e) => e.value), '<img src=x onerror=alert(1)>');
  assert.equal(await page.$$eval('.dev-panel b, .dev-panel i, .dev-panel img', (e) => e.length), 0);
  await shot(page, 'develop-warnings');
  assertClean(page);
});

test('without WebGL2 the panel still edits and says why there is no picture', async () => {
  const frame = await makeFrame('nogl');
  const page = await openPage(browser);
  await page.addInitScript(() => {
    const real = HTMLCanvasElement.prototype.getContext;
    HTMLCanvasElement.prototype.getContext = function getContext(kind, ...rest) {
      return kind === 'webgl2' ? null : real.call(this, kind, ...rest);
    };
  });
  const patches = [];
  page.on('request', (r) => {
    if (r.method() === 'PATCH') patches.push(JSON.parse(r.postData()));
  });
  await load(page, server, `#develop/${frame.id}`);
  await page.waitForFunction((id) => document.querySelector('.dev-hud')?.textContent === id, frame.id);
  await until(async () => (await toasts(page)).some((t) => t.startsWith('WebGL2 unavailable: ')), 'the message');
  assert.equal(await inPage(page, (m) => m.editor.renderer), null);
  await slide(page, 0.3);
  await page.clock.runFor(350);
  await until(() => patches.length === 1, 'saved');
  assert.equal(patches[0].params.exposure, 0.3);
  assertClean(page);
});

test('the strip: current frame, arrows, clicks', async () => {
  const frames = await makeFrame('strip', 3);
  const page = await openOn(frames[1]);
  const hud = () => page.$eval('.dev-hud', (e) => e.textContent);
  await until(async () => (await page.$$('.dev-thumb')).length === 3, 'three thumbnails');
  assert.deepEqual(await page.$$eval('.dev-thumb-line', (ls) => ls.map((l) => l.textContent)), ['#1', '#2', '#3']);
  const current = () => page.$$eval('.dev-thumb.current', (ts) => ts.map((t) => t.dataset.id));
  assert.deepEqual(await current(), [frames[1].id]);
  await page.keyboard.press('ArrowRight');
  await until(async () => (await hud()) === frames[2].id, 'next frame');
  await page.keyboard.press('ArrowRight');
  await page.keyboard.press('ArrowLeft');
  await until(async () => (await hud()) === frames[1].id, 'previous frame');
  await page.click(`.dev-thumb[data-id="${frames[0].id}"]`);
  await until(async () => (await hud()) === frames[0].id, 'clicked frame');
  assert.deepEqual(await current(), [frames[0].id]);
  assert.equal(await page.evaluate(() => localStorage.getItem('devFrame')), frames[0].id);
  await page.keyboard.press('ArrowLeft');
  await page.keyboard.press('h');
  await until(async () => (await page.$eval('.dev-thumb-line', (l) => l.textContent)) === '#1 ♥', 'heart in the strip');
  assert.equal(await hud(), frames[0].id, 'no frame before the first');
  assertClean(page);
});
