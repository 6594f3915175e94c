// The request guard seen from a real browser: a page of another origin
// (localhost against 127.0.0.1) is refused for reads of the API and for a
// no-cors POST; the page's own origin passes.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { serverAndBrowser, openPage, assertClean, api } from './harness.mjs';

let server;
let browser;
serverAndBrowser((s, b) => {
  server = s;
  browser = b;
});

// From the page at pageBase: a plain fetch of target's /api/state, the same
// read without CORS, and a no-cors POST to /api/rolls. Answers whether the
// plain fetch was readable and the API responses Playwright saw.
async function requests(pageBase, target) {
  const page = await openPage(browser, { allowStatuses: [403], clock: false });
  await page.goto(pageBase + '/');
  await page.waitForSelector('html[data-booted]', { state: 'attached' });
  const seen = [];
  page.on('response', (r) => {
    if (r.url().startsWith(target + '/api/')) seen.push(r);
  });
  // The network's own view of the replies, headers included (the page and
  // Playwright's response object see opaque no-cors replies without them).
  // The two events of one request may come in either order, so they are
  // joined by request id once both are in, in the order of sending.
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Network.enable');
  const urls = new Map();
  const extra = new Map();
  cdp.on('Network.requestWillBeSent', (e) => urls.set(e.requestId, e.request.url));
  cdp.on('Network.responseReceivedExtraInfo', (e) => extra.set(e.requestId, e));
  const wire = () => [...urls.entries()]
    .filter(([id, url]) => extra.has(id) && url.startsWith(target + '/api/'))
    .map(([id, url]) => ({ url, status: extra.get(id).statusCode, headers: extra.get(id).headers }));
  const readable = await page.evaluate(async (t) => {
    const plain = await fetch(t + '/api/state').then((r) => r.status, () => 'rejected');
    await fetch(t + '/api/state', { mode: 'no-cors' }).catch(() => {});
    await fetch(t + '/api/rolls', { method: 'POST', mode: 'no-cors', body: '{"name":"from elsewhere"}' }).catch(() => {});
    return plain;
  }, target);
  const done = () => seen.length >= 2 && wire().length >= 3 && seen.some((r) => r.url().endsWith('/api/rolls'));
  for (let i = 0; i < 100 && !done(); i++) await new Promise((r) => setTimeout(r, 50));
  return { page, readable, seen, wire: wire() };
}

test('another origin is refused, the own origin passes', async () => {
  const before = (await api(server, 'GET', '/rolls')).data.length;
  const cross = await requests(`http://localhost:${server.port}`, server.base);
  assert.equal(cross.readable, 'rejected');
  const got = cross.seen.map((r) => [r.request().method(), new URL(r.url()).pathname, r.status()]);
  assert.deepEqual(got.slice(-2), [['GET', '/api/state', 403], ['POST', '/api/rolls', 403]]);
  // A no-cors reply is opaque to the page and its body is not kept; its
  // headers show the guard's plain-text refusal.
  const refusal = 'refused: cross-site request\n';
  assert.deepEqual(cross.wire.map((r) => [new URL(r.url).pathname, r.status]),
    [['/api/state', 403], ['/api/state', 403], ['/api/rolls', 403]]);
  for (const r of cross.wire) {
    const h = Object.fromEntries(Object.entries(r.headers).map(([k, v]) => [k.toLowerCase(), v]));
    assert.equal(h['content-type'], 'text/plain; charset=utf-8', r.url);
    assert.equal(Number(h['content-length']), Buffer.byteLength(refusal), r.url);
    assert.equal(h['x-frame-options'], undefined, 'a refused reply does not pass the guard');
  }
  assert.equal((await api(server, 'GET', '/rolls')).data.length, before, 'the refused POST made a roll');
  // Chromium reports the refused cross-origin read itself.
  cross.page.problems = cross.page.problems.filter((p) => !/blocked by CORS policy|net::ERR_FAILED/.test(p));
  assertClean(cross.page);

  const own = await requests(server.base, server.base);
  assert.equal(own.readable, 200);
  const mine = own.seen.map((r) => [r.request().method(), new URL(r.url()).pathname, r.status()]);
  assert.equal(mine.length, 3, JSON.stringify(mine));
  assert.ok(mine.every(([, , status]) => status !== 403), JSON.stringify(mine));
  assertClean(own.page);
});
