// The page's files as curl sees them: exact types, nosniff and no-cache, and
// the plain-text 404 for what is not there (package.json only serves node).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { startServer } from './harness.mjs';

let server;
before(async () => {
  server = await startServer();
});
after(async () => {
  await server?.cleanup();
});

function head(p) {
  const out = execFileSync('curl', ['-sI', server.base + p], { encoding: 'utf8' });
  const [status, ...lines] = out.split('\r\n');
  const headers = {};
  for (const l of lines) {
    const i = l.indexOf(':');
    if (i > 0) headers[l.slice(0, i).toLowerCase()] = l.slice(i + 1).trim();
  }
  return { code: Number(status.split(' ')[1]), headers };
}

test('types and headers of the page files', () => {
  const cases = [
    ['/', 'text/html; charset=utf-8'],
    ['/index.html', 'text/html; charset=utf-8'],
    ['/style.css', 'text/css; charset=utf-8'],
    ['/help.md', 'text/markdown; charset=utf-8'],
    ['/js/main.js', 'text/javascript; charset=utf-8'],
    ['/js/util.js', 'text/javascript; charset=utf-8'],
    ['/js/pickers.js', 'text/javascript; charset=utf-8'],
  ];
  for (const [p, type] of cases) {
    const r = head(p);
    assert.equal(r.code, 200, p);
    assert.equal(r.headers['content-type'], type, p);
    assert.equal(r.headers['x-content-type-options'], 'nosniff', p);
    assert.equal(r.headers['cache-control'], 'no-cache', p);
  }
  const page = execFileSync('curl', ['-s', server.base + '/'], { encoding: 'utf8' });
  assert.match(page, /<title>Pelorin AI<\/title>/);
  assert.match(page, /<script type="module" src="js\/main.js"><\/script>/);
});

test('plain-text 404', () => {
  for (const p of ['/nope', '/js/', '/package.json', '/js/nope.js']) {
    const r = head(p);
    assert.equal(r.code, 404, p);
    assert.equal(r.headers['content-type'], 'text/plain; charset=utf-8', p);
    const body = execFileSync('curl', ['-s', server.base + p], { encoding: 'utf8' });
    assert.equal(body, '404 page not found\n', p);
  }
});

// Every module the page imports is served (a missing one leaves the page
// blank), and every file of static/js is one the page can reach.
test('every module is served', () => {
  const main = execFileSync('curl', ['-s', server.base + '/js/main.js'], { encoding: 'utf8' });
  const imports = [...main.matchAll(/from '\.\/([a-z]+\.js)'/g)].map((m) => m[1]);
  assert.deepEqual(imports.sort(), ['capture.js', 'develop.js', 'help.js', 'library.js', 'ml.js', 'pano.js', 'scanner.js', 'settings.js', 'util.js']);
  for (const f of imports) assert.equal(head('/js/' + f).code, 200, f);
});
