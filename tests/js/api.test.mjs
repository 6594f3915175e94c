import { test } from 'node:test';
import assert from 'node:assert/strict';
import { api, get, post, patch, del, subscribe, publish, deliver, EVENTS, pickCurrent } from '../../static/js/util.js';

// Replaces fetch with one that records the request and answers reply.
function stub(reply) {
  const seen = [];
  globalThis.fetch = async (url, opts) => {
    seen.push({ url, ...opts });
    return new Response(reply.body ?? null, { status: reply.status ?? 200, statusText: reply.statusText ?? '', headers: reply.headers ?? {} });
  };
  return seen;
}

test('error messages', async () => {
  const cases = [
    ['error field', { status: 400, statusText: 'Bad Request', body: '{"error":"boom — x"}', headers: { 'Content-Type': 'application/json' } }, 'boom — x'],
    ['plain text', { status: 404, statusText: 'Not Found', body: '404 page not found\n', headers: { 'Content-Type': 'text/plain; charset=utf-8' } }, '404 page not found'],
    ['json without error', { status: 500, statusText: 'Internal Server Error', body: '{"x":1}', headers: { 'Content-Type': 'application/json' } }, '{"x":1}'],
    ['not json but says so', { status: 502, statusText: 'Bad Gateway', body: 'camera fell over', headers: { 'Content-Type': 'application/json' } }, 'camera fell over'],
    ['empty body', { status: 503, statusText: 'Service Unavailable', body: '', headers: {} }, 'Service Unavailable'],
    ['json-ish text type', { status: 409, statusText: 'Conflict', body: '{"error":"archived"}', headers: { 'Content-Type': 'text/plain' } }, '{"error":"archived"}'],
  ];
  for (const [name, reply, want] of cases) {
    stub(reply);
    await assert.rejects(get('/x'), (e) => {
      assert.equal(e.message, want, name);
      assert.equal(e.status, reply.status, name);
      return true;
    });
  }
});

test('replies are parsed only when the type says json', async () => {
  stub({ body: '{"a":1}', headers: { 'Content-Type': 'application/json; charset=utf-8' } });
  assert.deepEqual(await get('/a'), { a: 1 });
  stub({ body: '{"a":1}', headers: { 'Content-Type': 'text/plain' } });
  assert.equal(await get('/a'), '{"a":1}');
  stub({ status: 204, headers: {} });
  assert.equal(await del('/a'), '');
});

test('requests', async () => {
  const cases = [
    [() => get('/rolls'), 'GET', '/api/rolls', undefined],
    [() => post('/rolls'), 'POST', '/api/rolls', '{}'],
    [() => post('/rolls', { name: 'a' }), 'POST', '/api/rolls', '{"name":"a"}'],
    [() => patch('/frames/x', { heart: true }), 'PATCH', '/api/frames/x', '{"heart":true}'],
    [() => del('/rolls/r1'), 'DELETE', '/api/rolls/r1', undefined],
    [() => api('PUT', '/y', null), 'PUT', '/api/y', 'null'],
  ];
  for (const [call, method, url, body] of cases) {
    const seen = stub({ body: '{}', headers: { 'Content-Type': 'application/json' } });
    await call();
    assert.equal(seen[0].method, method);
    assert.equal(seen[0].url, url);
    assert.equal(seen[0].body, body);
    assert.equal(seen[0].headers['Content-Type'], body === undefined ? undefined : 'application/json');
  }
});

test('store: a throwing subscriber does not stop the others', (t) => {
  t.mock.method(console, 'warn', () => {});
  const got = [];
  subscribe('t1', (v) => got.push(['a', v]));
  subscribe('t1', () => {
    throw new Error('bad');
  });
  subscribe('t1', (v) => got.push(['c', v]));
  publish('t1', 7);
  assert.deepEqual(got, [['a', 7], ['c', 7]]);
});

test('event data that does not parse is dropped', () => {
  const got = [];
  subscribe('job', (v) => got.push(v));
  const cases = [['{"id":"j1"}', true], ['not json', false], ['', false], ['{"id":', false], ['null', true]];
  for (const [data, ok] of cases) assert.equal(deliver('job', data), ok, data);
  assert.deepEqual(got, [{ id: 'j1' }, null]);
});

test('the 16 events', () => {
  assert.equal(EVENTS.length, 16);
  assert.equal(new Set(EVENTS).size, 16);
  assert.ok(!EVENTS.includes('caltree'));
});

test('current roll after a reload', () => {
  const rolls = [{ id: 'a' }, { id: 'b' }];
  const cases = [['b', rolls, 'b'], ['gone', rolls, 'a'], ['', rolls, 'a'], ['a', [], ''], ['', [], '']];
  for (const [cur, list, want] of cases) assert.equal(pickCurrent(list, cur), want, cur);
});

test('unreadable local storage is ignored', async () => {
  const { load, save } = await import('../../static/js/util.js');
  const cases = [
    ['throwing storage', { getItem() { throw new Error('SecurityError'); }, setItem() { throw new Error('QuotaExceeded'); } }],
    ['no storage', undefined],
  ];
  for (const [name, storage] of cases) {
    Object.defineProperty(globalThis, 'localStorage', { value: storage, configurable: true });
    assert.equal(load('roll'), '', name);
    assert.doesNotThrow(() => save('roll', 'x'), name);
  }
  const map = new Map();
  Object.defineProperty(globalThis, 'localStorage', {
    value: { getItem: (k) => (map.has(k) ? map.get(k) : null), setItem: (k, v) => map.set(k, v) }, configurable: true,
  });
  save('view', 'library');
  assert.equal(load('view'), 'library');
  assert.equal(load('missing'), '');
  delete globalThis.localStorage;
});

test('thumbnails: one request per address, a failure is kept with its reason, no answer is asked again', async () => {
  const { thumb } = await import('../../static/js/util.js');
  const asked = [];
  const replies = new Map();
  globalThis.fetch = async (url) => {
    asked.push(url);
    const r = replies.get(url);
    if (!r) throw new TypeError('Failed to fetch');
    return new Response(r.body, { status: r.status, headers: r.headers });
  };
  const made = [];
  const revoked = [];
  globalThis.URL.createObjectURL = () => {
    made.push(`blob:${made.length}`);
    return made[made.length - 1];
  };
  globalThis.URL.revokeObjectURL = (u) => revoked.push(u);
  const shown = (frame) => new Promise((resolve) => thumb(frame, resolve));
  const bad = { id: 'b', rev: 1, srcRev: 0 };
  replies.set('/api/frames/b/thumb?v=1-0', { status: 500, body: '{"error":"001.CR2: raw: no raw image in CR2"}', headers: { 'Content-Type': 'application/json' } });
  const [one, two] = await Promise.all([shown(bad), shown(bad)]);
  assert.equal(one.error, '001.CR2: raw: no raw image in CR2');
  assert.equal(two, one);
  assert.equal((await shown(bad)).src, '');
  assert.deepEqual(asked, ['/api/frames/b/thumb?v=1-0'], 'a failed thumbnail is asked for once');

  // The frame changed: its new address is asked for; the good picture is an
  // object URL, and the next change releases it.
  replies.set('/api/frames/b/thumb?v=2-0', { status: 200, body: 'jpeg', headers: { 'Content-Type': 'image/jpeg' } });
  const fixed = await shown({ ...bad, rev: 2 });
  assert.deepEqual([fixed.src, fixed.error], ['blob:0', '']);
  replies.set('/api/frames/b/thumb?v=3-1', { status: 200, body: 'jpeg', headers: { 'Content-Type': 'image/jpeg' } });
  await shown({ ...bad, rev: 3, srcRev: 1 });
  assert.deepEqual(revoked, ['blob:0']);

  // No answer at all (the server away) is not the frame's fault: asked again.
  const away = { id: 'a b', rev: 0, srcRev: 0 };
  const gone = await shown(away);
  assert.deepEqual([gone.src, gone.error], ['', '']);
  await shown(away);
  assert.equal(asked.filter((u) => u === '/api/frames/a%20b/thumb?v=0-0').length, 2);
});
