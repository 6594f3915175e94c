// The renderer needs WebGL2 with half-float textures: without them this
// fails, it never skips.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { serverAndBrowser, openPage, assertClean, load } from './harness.mjs';

let server;
let browser;
serverAndBrowser((s, b) => {
  server = s;
  browser = b;
});

test('WebGL2 draws an RGB16F texture', async () => {
  const page = await openPage(browser, { clock: false });
  await load(page, server);
  const r = await page.evaluate(() => {
    const canvas = document.createElement('canvas');
    canvas.width = 4;
    canvas.height = 4;
    const gl = canvas.getContext('webgl2');
    if (!gl) return { webgl2: false };
    const info = gl.getExtension('WEBGL_debug_renderer_info');
    const renderer = info ? gl.getParameter(info.UNMASKED_RENDERER_WEBGL) : gl.getParameter(gl.RENDERER);
    const compile = (type, src) => {
      const s = gl.createShader(type);
      gl.shaderSource(s, src);
      gl.compileShader(s);
      if (!gl.getShaderParameter(s, gl.COMPILE_STATUS)) throw new Error(gl.getShaderInfoLog(s));
      return s;
    };
    const prog = gl.createProgram();
    gl.attachShader(prog, compile(gl.VERTEX_SHADER, `#version 300 es
      void main() {
        vec2 p = vec2(float((gl_VertexID << 1) & 2), float(gl_VertexID & 2));
        gl_Position = vec4(p * 2.0 - 1.0, 0.0, 1.0);
      }`));
    gl.attachShader(prog, compile(gl.FRAGMENT_SHADER, `#version 300 es
      precision highp float;
      uniform sampler2D tex;
      out vec4 color;
      void main() { color = vec4(texelFetch(tex, ivec2(gl_FragCoord.xy) / 2, 0).rgb, 1.0); }`));
    gl.linkProgram(prog);
    if (!gl.getProgramParameter(prog, gl.LINK_STATUS)) throw new Error(gl.getProgramInfoLog(prog));
    // 2×2 texels: values above 1 and below 0 are legal in half floats and
    // clamp on output.
    const texels = new Float32Array([0.25, 0.5, 0.75, 1.0, 0.0, 0.5, 2.0, -1.0, 0.125, 0.0, 0.0, 0.0]);
    const tex = gl.createTexture();
    gl.bindTexture(gl.TEXTURE_2D, tex);
    gl.pixelStorei(gl.UNPACK_ALIGNMENT, 1);
    gl.texImage2D(gl.TEXTURE_2D, 0, gl.RGB16F, 2, 2, 0, gl.RGB, gl.FLOAT, texels);
    gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_MIN_FILTER, gl.NEAREST);
    gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_MAG_FILTER, gl.NEAREST);
    gl.useProgram(prog);
    gl.viewport(0, 0, 4, 4);
    gl.drawArrays(gl.TRIANGLES, 0, 3);
    const px = new Uint8Array(4 * 4 * 4);
    gl.readPixels(0, 0, 4, 4, gl.RGBA, gl.UNSIGNED_BYTE, px);
    const at = (x, y) => Array.from(px.slice((y * 4 + x) * 4, (y * 4 + x) * 4 + 4));
    return { webgl2: true, renderer, error: gl.getError(), p00: at(0, 0), p20: at(2, 0), p02: at(0, 2), p22: at(2, 2) };
  });
  assert.ok(r.webgl2, 'getContext("webgl2") gave nothing');
  console.log(`WebGL renderer: ${r.renderer}`);
  assert.equal(r.error, 0, 'GL error');
  const near = (got, want) => got.every((v, i) => Math.abs(v - want[i]) <= 1);
  const cases = [['p00', [64, 128, 191, 255]], ['p20', [255, 0, 128, 255]], ['p02', [255, 0, 32, 255]], ['p22', [0, 0, 0, 255]]];
  for (const [k, want] of cases) assert.ok(near(r[k], want), `${k}: ${r[k]} want ${want}`);
  assertClean(page);
});
