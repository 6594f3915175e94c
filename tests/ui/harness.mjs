// Shared set-up of the browser tests: each test file starts the real binary
// (PELORIN_BIN) with a scratch library, configuration and home, and drives
// Debian's chromium through playwright-core. Any page error or console error
// fails the test, except Chromium's "Failed to load resource" line for a
// status the test itself expects.
import { spawn, spawnSync } from 'node:child_process';
import { mkdtempSync, mkdirSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import assert from 'node:assert/strict';
import { before, after } from 'node:test';

let chromium;
try {
  ({ chromium } = await import('playwright-core'));
} catch {
  throw new Error('playwright-core is missing: run `npm ci` in tests/ui (make test does it)');
}

const here = path.dirname(fileURLToPath(import.meta.url));
export const artifacts = process.env.PELORIN_ARTIFACTS || path.join(here, '..', '..', 'build', 'artifacts', 'ui');

export const CHROMIUM_ARGS = [
  '--no-sandbox',
  '--use-angle=swiftshader',
  '--enable-unsafe-swiftshader',
  '--ignore-gpu-blocklist',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--disable-quic',
  '--no-first-run',
  '--disable-domain-reliability',
  '--host-resolver-rules=MAP * ~NOTFOUND , EXCLUDE localhost , EXCLUDE 127.0.0.1',
];

// Starts the binary; resolves once it printed its address.
export async function startServer() {
  const bin = process.env.PELORIN_BIN;
  assert.ok(bin, 'PELORIN_BIN must name the pelorin binary');
  const dir = mkdtempSync(path.join(tmpdir(), 'pelorin-ui-'));
  mkdirSync(path.join(dir, 'home'));
  mkdirSync(path.join(dir, 'config'));
  const env = { ...process.env, HOME: path.join(dir, 'home'), XDG_CONFIG_HOME: path.join(dir, 'config') };
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  // Caches (the lens database) go under the scratch home, never the user's.
  delete env.XDG_CACHE_HOME;
  const proc = spawn(bin, ['-listen', '127.0.0.1:0', '-library', path.join(dir, 'lib'), '-config', path.join(dir, 'config.json'),
    '-no-browser', '-scanner', 'none'], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  let err = '';
  proc.stderr.on('data', (d) => { err += d; });
  const url = await new Promise((resolve, reject) => {
    proc.stdout.on('data', (d) => {
      out += d;
      const m = /running at (http:\/\/\S+)/.exec(out);
      if (m) resolve(m[1]);
    });
    proc.on('exit', (code) => reject(new Error(`pelorin ended (${code}) before serving:\n${out}\n${err}`)));
  });
  const port = Number(new URL(url).port);
  const server = {
    dir,
    port,
    base: `http://127.0.0.1:${port}`,
    proc,
    log: () => out + err,
    async stop() {
      if (proc.exitCode === null && proc.signalCode === null) {
        const gone = new Promise((r) => proc.once('exit', r));
        proc.kill('SIGKILL');
        await gone;
      }
    },
    async cleanup() {
      await server.stop();
      rmSync(dir, { recursive: true, force: true });
    },
  };
  return server;
}

// Starts the server and the browser before the file's tests and ends both
// after them; set receives the two once they run.
export function serverAndBrowser(set) {
  let server;
  let browser;
  before(async () => {
    server = await startServer();
    browser = await launch();
    set(server, browser);
  });
  after(async () => {
    await browser?.close();
    await server?.cleanup();
  });
}

export async function launch() {
  return chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args: CHROMIUM_ARGS });
}

// Stand-in routes of the server that the shell and the library view call
// when they show.
export const STAND_IN_ROUTES = [];

const TYPES = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8', '.css': 'text/css; charset=utf-8',
  '.md': 'text/markdown; charset=utf-8', '.json': 'application/json', '.png': 'image/png', '.svg': 'image/svg+xml' };

// With PELORIN_UI_STATIC naming a folder, the page's own files come from
// that folder instead of the copies built into the binary, so the page can
// be changed and tested again without rebuilding. The API still answers
// from the binary.
async function serveStaticFromDisk(context) {
  const dir = process.env.PELORIN_UI_STATIC;
  if (!dir) return;
  await context.route((url) => !url.pathname.startsWith('/api/'), async (route) => {
    const url = new URL(route.request().url());
    let rel = decodeURIComponent(url.pathname);
    if (rel.endsWith('/')) rel += 'index.html';
    const file = path.join(dir, path.normalize(rel).replace(/^(\.\.[/\\])+/, ''));
    let body;
    try {
      body = readFileSync(file);
    } catch {
      return route.continue();
    }
    return route.fulfill({ status: 200, body, contentType: TYPES[path.extname(file)] || 'application/octet-stream' });
  });
}

// A new page that records page errors and console errors. allowStatuses:
// HTTP statuses whose "Failed to load resource" console line is expected.
export async function openPage(browser, { allowStatuses = [], clock = true, viewport = { width: 1280, height: 800 } } = {}) {
  const context = await browser.newContext({ viewport });
  await serveStaticFromDisk(context);
  const page = await context.newPage();
  page.problems = [];
  // Routes that answer 501 until the part of the server behind them is
  // built; each such reply allows one console line for its status.
  let standIn501 = 0;
  page.on('response', (r) => {
    if (r.status() === 501 && STAND_IN_ROUTES.includes(new URL(r.url()).pathname)) standIn501++;
  });
  page.on('pageerror', (e) => page.problems.push(`pageerror: ${e.message}`));
  page.on('console', (m) => {
    if (m.type() !== 'error') return;
    const text = m.text();
    const failed = /^Failed to load resource: the server responded with a status of (\d+)/.exec(text);
    if (failed && allowStatuses.includes(Number(failed[1]))) return;
    if (failed && Number(failed[1]) === 501 && standIn501 > 0) {
      standIn501--;
      return;
    }
    page.problems.push(`console: ${text}`);
  });
  if (clock) {
    // The page's timers move only when a test moves them (runFor). The
    // installed clock runs until it is paused, and pausing cannot go back in
    // time: it starts a minute early so that a slow machine still pauses it
    // at the same moment.
    const paused = Date.parse('2026-06-15T12:00:01Z');
    await page.clock.install({ time: paused - 60_000 });
    await page.clock.pauseAt(paused);
  }
  return page;
}

export function assertClean(page) {
  assert.deepEqual(page.problems, [], 'page errors or console errors');
}

export async function shot(page, name) {
  mkdirSync(artifacts, { recursive: true });
  await page.screenshot({ path: path.join(artifacts, `${name}.png`) });
}

// Loads the page and waits until start-up has ended.
export async function load(page, server, hash = '') {
  await page.goto(`${server.base}/${hash}`);
  await page.waitForSelector('html[data-booted]', { state: 'attached' });
}

// Answers a routed request with body as JSON.
export const fulfillJSON = (route, body, status = 200) =>
  route.fulfill({ status, contentType: 'application/json', body: JSON.stringify(body) });

// JSON API calls from the test itself (not through the page).
export async function api(server, method, p, body) {
  const res = await fetch(server.base + '/api' + p, {
    method,
    headers: body === undefined ? {} : { 'Content-Type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await res.text();
  let data = text;
  try {
    data = JSON.parse(text);
  } catch {
    // plain text reply
  }
  return { status: res.status, data };
}

// A small JPEG (240 x 160) with gradients, made by PIL; seed varies the blue.
export function jpeg(seed) {
  const py = `
import sys, io
import numpy as np
from PIL import Image
rng = np.random.default_rng(${seed})
a = np.zeros((160, 240, 3), np.uint8)
a[:, :, 0] = np.linspace(30, 220, 240)[None, :]
a[:, :, 1] = np.linspace(40, 200, 160)[:, None]
a[:, :, 2] = rng.integers(90, 150)
b = io.BytesIO()
Image.fromarray(a).save(b, 'JPEG', quality=90)
sys.stdout.buffer.write(b.getvalue())
`;
  const r = spawnSync('/usr/bin/python3', ['-c', py], { maxBuffer: 1 << 24 });
  assert.equal(r.status, 0, String(r.stderr));
  return r.stdout;
}

// The characters of shown button labels that no font of the machine has,
// as "<label>: <character> U+<code>". A character counts as missing when it
// draws exactly like a code point that is unassigned (U+0378): both are then
// the font's "no glyph" box. ASCII is left out (the default fonts have all of
// it), and so are marks that draw nothing by themselves. The check checks
// itself on the body's font: "＋" (U+FF0B, absent from Debian's default
// fonts) must count as missing and "+" must not, else the answer says so.
export async function missingGlyphs(page) {
  return page.evaluate(() => {
    const c = document.createElement('canvas');
    c.width = 64;
    c.height = 64;
    const g = c.getContext('2d', { willReadFrequently: true });
    const draw = (ch, font) => {
      g.clearRect(0, 0, 64, 64);
      g.font = font;
      g.fillStyle = '#000';
      g.fillText(ch, 8, 44);
      return g.getImageData(0, 0, 64, 64).data.join(',');
    };
    const out = [];
    const probe = (label, font) => {
      const none = draw('\u0378', font);
      for (const ch of new Set(label)) {
        const code = ch.codePointAt(0);
        if (code < 0x80 || /[\u200b-\u200d\ufe00-\ufe0f]/u.test(ch)) continue;
        if (draw(ch, font) === none) out.push(`${label.trim()}: ${ch} U+${code.toString(16).toUpperCase().padStart(4, '0')}`);
      }
    };
    const base = getComputedStyle(document.body);
    const bodyFont = `${base.fontStyle} ${base.fontWeight} 32px ${base.fontFamily}`;
    const selfCheck = [];
    if (draw('＋', bodyFont) !== draw('\u0378', bodyFont)) selfCheck.push('the check does not see U+FF0B as missing');
    if (draw('+', bodyFont) === draw('\u0378', bodyFont)) selfCheck.push('the check sees "+" as missing');
    for (const b of document.querySelectorAll('button')) {
      if (!b.getClientRects().length) continue;
      const s = getComputedStyle(b);
      probe(b.textContent, `${s.fontStyle} ${s.fontWeight} 32px ${s.fontFamily}`);
    }
    return [...selfCheck, ...out];
  });
}

// Evaluates fn in the page (it may be asynchronous) until it answers a truthy
// value; gives up after about ten seconds of tries.
export async function waitTrue(page, fn, arg, what = 'condition') {
  for (let i = 0; i < 200; i++) {
    if (await page.evaluate(fn, arg)) return;
    await new Promise((r) => setTimeout(r, 50));
  }
  assert.fail(`never true: ${what}`);
}
