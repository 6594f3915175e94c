// Speed of the browser's conversion against the server render it replaces.
//
// One 2000 x 1333 frame (a synthetic scan) is uploaded to the real binary;
// headless chromium draws its proxy 200 times into a 1600 x 1000 canvas
// with Renderer.render (SwiftShader: WebGL2 on the CPU), each draw finished
// by a one-pixel read so the time is the whole frame's, not the queueing.
// lensMapFor, which runs on the page's thread once per render, is timed in
// node. The peer is GET /api/frames/{id}/render?size=1600 for the same
// recipe, timed by hyperfine with curl. SwiftShader shares the CPU with the
// server, so the ratio says how the two compare here, not on a real GPU.
//
// Environment: PELORIN_BIN (default build/default/src/cmd/pelorin/pelorin),
// PELORIN_UI_STATIC (optional: serve the page files from that folder),
// BENCH_RENDERS (default 200).
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { performance } from 'node:perf_hooks';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
process.env.PELORIN_BIN ||= path.join(root, 'build', 'default', 'src', 'cmd', 'pelorin', 'pelorin');

const { startServer, launch, openPage, load } = await import(pathToFileURL(path.join(root, 'tests', 'ui', 'harness.mjs')));
const { makeSource, addFrame, setRecipe, mountRenderer, vectorRecipe } =
  await import(pathToFileURL(path.join(root, 'tests', 'ui', 'fixtures', 'renderer', 'scene.mjs')));
const gl = await import(pathToFileURL(path.join(root, 'static', 'js', 'gl.js')));

const RENDERS = Number(process.env.BENCH_RENDERS || 200);
const [CANVAS_W, CANVAS_H] = [1600, 1000];

// What an edited frame typically carries: a colour negative with a lens
// profile (distortion, fringes, vignetting), a little straightening and a
// crop, so that the lens map and the rotation are part of every draw.
const recipe = {
  ...vectorRecipe('c41'),
  angle: 1.5,
  crop: { X: 0.03, Y: 0.04, W: 0.94, H: 0.92 },
  lens: { maker: 'Bench', model: 'Bench 35mm', distModel: 'poly3', dist: [-0.04, 0, 0], tca: [1.0005, 0, 0, 0.9995, 0, 0],
    vig: [-0.3, 0, 0], manualDist: 0.05 },
};

// ms per draw in the page.
async function timeRenders(page, params, cam) {
  return page.evaluate(({ params, cam, n }) => {
    const { renderer, canvas } = window.parity;
    const g = canvas.getContext('webgl2');
    const px = new Uint8Array(4);
    const once = () => {
      renderer.render(params, cam);
      g.readPixels(0, 0, 1, 1, g.RGBA, g.UNSIGNED_BYTE, px);
    };
    for (let i = 0; i < 5; i++) once();
    const t0 = performance.now();
    for (let i = 0; i < n; i++) once();
    return { ms: (performance.now() - t0) / n, backing: [canvas.width, canvas.height], error: g.getError() };
  }, { params, cam, n: RENDERS });
}

// µs per lensMapFor call in node, for the output size the canvas shows.
function timeLensMap(params, w, h) {
  const n = 2000;
  for (let i = 0; i < 50; i++) gl.lensMapFor(params, w, h);
  const t0 = performance.now();
  let kept = null;
  for (let i = 0; i < n; i++) kept = gl.lensMapFor(params, w, h);
  if (!kept) throw new Error('the benchmark recipe gives no lens map');
  return ((performance.now() - t0) / n) * 1000;
}

// Mean ms of the server render, by hyperfine.
function timeServer(url) {
  const dir = mkdtempSync(path.join(tmpdir(), 'pelorin-bench-'));
  try {
    const out = path.join(dir, 'hyperfine.json');
    execFileSync('hyperfine', ['--warmup', '3', '--runs', '30', '--export-json', out, '--style', 'basic',
      `curl -sf "${url}" -o /dev/null`], { stdio: ['ignore', 'inherit', 'inherit'] });
    return JSON.parse(readFileSync(out, 'utf8')).results[0].mean * 1000;
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

const server = await startServer();
const browser = await launch();
try {
  const { bytes } = makeSource('patches', 2000, 1333);
  const id = await addFrame(server, bytes, 'Bench');
  const { params, cam } = await setRecipe(server, id, recipe);
  const page = await openPage(browser, { clock: false, viewport: { width: CANVAS_W, height: CANVAS_H } });
  await load(page, server);
  await mountRenderer(page, id, CANVAS_W, CANVAS_H);
  const proxy = await page.evaluate(() => window.parity.renderer.src);
  const browserSide = await timeRenders(page, params, cam);
  if (browserSide.error !== 0) throw new Error(`GL error ${browserSide.error}`);
  if (page.problems.length) throw new Error(page.problems.join('\n'));
  const geo = await page.evaluate((params) => window.parity.renderer.geometry(params), params);
  const lensUs = timeLensMap(params, Math.round(geo.outW), Math.round(geo.outH));
  const serverMs = timeServer(`${server.base}/api/frames/${id}/render?size=1600`);

  console.log(`proxy ${proxy.w}x${proxy.h}, canvas ${browserSide.backing.join('x')}, ${RENDERS} renders`);
  console.log(`browser render (SwiftShader): ${browserSide.ms.toFixed(2)} ms per render`);
  console.log(`lensMapFor in node:           ${lensUs.toFixed(1)} µs per call`);
  console.log(`server render ?size=1600:     ${serverMs.toFixed(1)} ms per request (hyperfine, curl)`);
  console.log(`server / browser:             ${(serverMs / browserSide.ms).toFixed(1)}x (relative only: SwiftShader runs on the CPU)`);
} finally {
  await browser.close();
  await server.cleanup();
}
