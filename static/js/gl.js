// The browser's conversion renderer: one WebGL2 fragment shader that turns a
// frame's half-float proxy (or the camera's live JPEG) into the converted
// positive for a recipe, with the recipe's geometry (quarter turns, mirror,
// crop, fine rotation or keystone), the taking-lens correction, the learned
// style and three screen-only overlays (focus peaking, clipping, dust mask).
//
// The shader repeats the server's pixel converter: the same recipe fields,
// constants and order of operations. `prepare` turns a recipe into the
// constants one render hands to the shader; `lensMapFor` builds the same lens
// map the server builds. Both are pure and importable without a DOM, as are
// the geometry helpers the develop tools use to map between the screen and
// the source.
//
// Coordinates: output positions (u, v) run 0..1 across the drawn picture,
// v downwards; source positions are fractions 0..1 of the proxy; "oriented"
// pixels are those of the picture after the quarter turns and mirror, the
// frame in which crop, gate, film area and quad are stated.

// ---- small helpers ----

const LOG10_2 = Math.log10(2);
const IDENTITY = [1, 0, 0, 0, 1, 0, 0, 0, 1];
const BACKGROUND = [0.08, 0.08, 0.09];

// Missing or non-numeric recipe numbers count as def (0 unless said).
function num(v, def = 0) {
  return typeof v === 'number' && Number.isFinite(v) ? v : def;
}

function num3(a) {
  return [0, 1, 2].map((i) => num(a?.[i]));
}

function clamp(x, lo, hi) {
  return Math.min(Math.max(x, lo), hi);
}

// Row-major 3×3 product a × b.
function mul3(a, b) {
  const out = new Array(9);
  for (let i = 0; i < 3; i++) {
    for (let j = 0; j < 3; j++) {
      let s = 0;
      for (let k = 0; k < 3; k++) s += a[i * 3 + k] * b[k * 3 + j];
      out[i * 3 + j] = s;
    }
  }
  return out;
}

// ---- half floats ----

// One IEEE binary16 value (16-bit pattern) as a number: sign, 5 exponent
// bits, 10 mantissa bits.
export function half(h) {
  const s = h & 0x8000 ? -1 : 1;
  const e = (h >> 10) & 0x1f;
  const m = h & 0x3ff;
  if (e === 0) return s * m * 2 ** -24;
  if (e === 31) return m ? NaN : s * Infinity;
  return s * 2 ** (e - 15) * (1 + m / 1024);
}

// ---- the prepared recipe ----

// Minimum densities of slide stocks: the exposure anchor of a slide.
const SLIDE_DMIN = { provia: 0.09, velvia: 0.14, velvia100: 0.13, ektachrome: 0.15 };
// The anchor of a slide stock without an entry and without levels.
const SLIDE_DMIN_DEFAULT = 0.13;

// Linear Rec.2020 to linear sRGB, row-major.
const REC2020_TO_SRGB = [
  1.660491, -0.5876411, -0.0728499, -0.1245505, 1.1328999, -0.0083494, -0.0181508, -0.1005789, 1.1187297,
];

// The tone curve divides by 1 − black and W = 1.6 × 2^(1.5 × whitePoint)
// overflows for extreme white points: the server holds both, and so do we.
const MAX_BLACK = 0.95;
const WHITE_POINT_LIMIT = 8;

// Converter mode codes; 3 is the untouched "before" view.
export const MODE_BEFORE = 3;

function modeCode(mode) {
  if (mode === 'bw') return 1;
  if (mode === 'e6') return 2;
  if (mode === 'pos') return 4;
  return 0;
}

// The film gamma: a chart calibration's gamma for colour negatives, else the
// recipe's, else 0.6. colourNegative says whether the calibration's gamma
// counts.
function filmGamma(params, colourNegative) {
  const cal = params.calib;
  if (cal && num(cal.gamma) > 0 && colourNegative) return num(cal.gamma);
  if (num(params.filmGamma) > 0) return num(params.filmGamma);
  return 0.6;
}

// The constants one render hands to the shader, from a recipe and the
// frame's camera-to-sRGB matrix (nine numbers, row-major; identity when
// none).
export function prepare(params, camToSRGB) {
  const p = params || {};
  const mode = modeCode(p.mode);

  // Look adjustments: black lift, contrast and saturation factors.
  const look = Array.isArray(p.look) && p.look.length >= 18 ? p.look : null;
  const lb = look ? 0.05 * num(look[15]) : 0;
  const lc = look ? Math.exp(0.2 * num(look[16])) : 1;
  const ls = look ? Math.exp(0.2 * num(look[17])) : 1;

  let sat = num(p.saturation, 1) * ls;
  const flare = num3(p.flare);

  // Base, levels and the density range per channel.
  const base = num3(p.base);
  const dlo = num3(p.dlo);
  const dhi = num3(p.dhi);
  const invBase = [0, 0, 0];
  const lo = [0, 0, 0];
  const scale = [0, 0, 0];
  for (let c = 0; c < 3; c++) {
    const b = base[c] > 0 ? Math.max(base[c] - flare[c], 0.000001) : 1;
    invBase[c] = 1 / b;
    lo[c] = dlo[c];
    scale[c] = 1 / Math.max(dhi[c] - dlo[c], 0.05);
  }

  // The green density range as stops of output at the film gamma.
  const g = filmGamma(p, mode === 0);
  const stops = clamp((dhi[1] - dlo[1]) / (g * LOG10_2), 4, 14);

  // Exposure, temperature, tint and white balance, in stops.
  const t = 0.6 * num(p.temp);
  const ti = 0.4 * num(p.tint);
  const e = num(p.exposure) + num(p.autoEv);
  const wb = num3(p.wb);
  const offs = [e + t + 0.5 * ti + wb[0], e - ti + wb[1], e - t + 0.5 * ti + wb[2]];

  const fadeA = [1, 1, 1];
  const shBlack = [0, 0, 0];

  // Slides: anchored on the stock's minimum density; faded colours restored
  // by mapping every channel's density range onto green's.
  if (mode === 2) {
    const listed = Object.hasOwn(SLIDE_DMIN, p.stock) ? SLIDE_DMIN[p.stock] : undefined;
    let anchor = listed ?? SLIDE_DMIN_DEFAULT;
    if ((p.slideAuto || listed === undefined) && dhi[1] > dlo[1]) anchor = dlo[1];
    for (let c = 0; c < 3; c++) offs[c] += anchor / LOG10_2 - 0.15;
    const green = dhi[1] - dlo[1];
    if (p.restore && green >= 0.05) {
      for (let c = 0; c < 3; c++) {
        const r = dhi[c] - dlo[c];
        if (r < 0.05) continue;
        const a = clamp(green / r, 0.4, 2.5);
        fadeA[c] = a;
        offs[c] -= (dlo[1] - a * dlo[c]) / LOG10_2;
      }
    }
  }

  // Colour matrix: the camera's, for colorimetric recipes and slides.
  let useMat = !!p.colorimetric || mode === 2;
  let mat = Array.isArray(camToSRGB) && camToSRGB.length === 9 ? camToSRGB.map((v) => num(v)) : IDENTITY.slice();

  // A scanner profile of slides and positives: its matrix, black and gamma.
  const sp = p.scanProfile;
  if ((mode === 2 || mode === 4) && sp) {
    mat = [0, 1, 2, 3, 4, 5, 6, 7, 8].map((i) => num(sp.m?.[i]));
    useMat = true;
    for (let c = 0; c < 3; c++) {
      shBlack[c] = num(sp.black?.[c]);
      if (num(sp.gamma?.[c]) > 0) fadeA[c] *= num(sp.gamma[c]);
    }
  }

  // A chart calibration of colour negatives: a log-domain matrix and offset,
  // and for a Rec.2020 calibration its output matrix into sRGB.
  let useCal = false;
  let calC = IDENTITY.slice();
  let calB = [0, 0, 0];
  const cal = p.calib;
  if (cal && mode === 0) {
    useCal = true;
    calC = [0, 1, 2, 3, 4, 5, 6, 7, 8].map((i) => num(cal.c?.[Math.floor(i / 3)]?.[i % 3]));
    calB = num3(cal.b);
    useMat = false;
    if (cal.space === 'rec2020') {
      let n = [0, 1, 2, 3, 4, 5, 6, 7, 8].map((i) => num(cal.n?.[Math.floor(i / 3)]?.[i % 3]));
      if (n.every((v) => v === 0)) n = IDENTITY.slice();
      mat = mul3(REC2020_TO_SRGB, n);
      useMat = true;
    }
  }

  if (mode === 1) sat = 0;

  // Tone curve y = A x^c / (x^c + K) through (0.18, 0.18) and (W, 1).
  let c = clamp((num(p.contrast) > 0 ? num(p.contrast) : 1) * lc, 0.5, 3);
  let W = 1.6 * 2 ** (1.5 * clamp(num(p.whitePoint), -WHITE_POINT_LIMIT, WHITE_POINT_LIMIT));
  const gg = 0.18 ** c;
  const ww = W ** c;
  const den = 0.18 * ww - gg;
  let K = 0;
  let A = 0;
  if (den > 0.000000001) {
    K = (0.82 * gg * ww) / den;
    A = (ww + K) / ww;
  }
  if (mode === 4) {
    A = 0;
    K = 0;
    W = 1;
    c = 1;
  }

  const black = Math.min(0.04 * num(p.black) + num(p.autoBlack) + lb, MAX_BLACK);

  // A learned style: three curves of 33 knots mixed with the identity.
  let style = null;
  const st = p.style;
  if (st && num(st.strength) > 0 && Array.isArray(st.curves)) {
    const s = Math.min(1, num(st.strength));
    style = new Array(99);
    for (let ch = 0; ch < 3; ch++) {
      for (let i = 0; i < 33; i++) {
        const x = i / 32;
        style[ch * 33 + i] = x + s * (num(st.curves[ch]?.[i]) - x);
      }
    }
  }

  return {
    mode,
    invBase,
    lo,
    scale,
    stops,
    offs,
    flare,
    fadeA,
    shBlack,
    sat,
    mat,
    useMat,
    calC,
    calB,
    useCal,
    c,
    A,
    K,
    W,
    black,
    style,
  };
}

// ---- crops, keystone and homographies ----

function whole() {
  return { X: 0, Y: 0, W: 1, H: 1 };
}

function rectOf(r) {
  return { X: num(r?.X), Y: num(r?.Y), W: num(r?.W), H: num(r?.H) };
}

// The recipe's crop, or the whole picture when it has no size (or covers
// the whole picture anyway, as the server counts it).
export function cropOf(params) {
  const r = rectOf(params?.crop);
  if (!(r.W > 0 && r.H > 0) || (r.X <= 0 && r.Y <= 0 && r.W >= 1 && r.H >= 1)) return whole();
  return r;
}

// What the output shows: the whole capture for border "full", the film area
// grown by 0.015 (clipped to the picture) for "film", else the crop.
export function outCropOf(params) {
  const border = params?.border || '';
  if (border === 'full') return whole();
  if (border === 'film') {
    const f = rectOf(params.filmArea);
    if (!(f.W > 0 && f.H > 0)) return whole();
    const x0 = Math.max(f.X - 0.015, 0);
    const y0 = Math.max(f.Y - 0.015, 0);
    const x1 = Math.min(f.X + f.W + 0.015, 1);
    const y1 = Math.min(f.Y + f.H + 0.015, 1);
    return { X: x0, Y: y0, W: x1 - x0, H: y1 - y0 };
  }
  return cropOf(params);
}

// The projective map (nine numbers, row-major) from the unit square to the
// quadrilateral q = [[x0, y0], [x1, y1], [x2, y2], [x3, y3]] (images of
// (0,0), (1,0), (1,1), (0,1)); null when degenerate.
export function squareToQuad(q) {
  const [[x0, y0], [x1, y1], [x2, y2], [x3, y3]] = q;
  const sx = x0 - x1 + x2 - x3;
  const sy = y0 - y1 + y2 - y3;
  if (Math.abs(sx) < 1e-12 && Math.abs(sy) < 1e-12) {
    const det = (x1 - x0) * (y3 - y0) - (x3 - x0) * (y1 - y0);
    if (!(Math.abs(det) > 1e-12)) return null;
    return [x1 - x0, x3 - x0, x0, y1 - y0, y3 - y0, y0, 0, 0, 1];
  }
  const dx1 = x1 - x2;
  const dx2 = x3 - x2;
  const dy1 = y1 - y2;
  const dy2 = y3 - y2;
  const den = dx1 * dy2 - dx2 * dy1;
  if (!(Math.abs(den) >= 1e-12)) return null;
  const g = (sx * dy2 - dx2 * sy) / den;
  const k = (dx1 * sy - sx * dy1) / den;
  return [x1 - x0 + g * x1, x3 - x0 + k * x3, x0, y1 - y0 + g * y1, y3 - y0 + k * y3, y0, g, k, 1];
}

// Applies a projective map to (x, y), dividing by the third row.
export function homApply(m, x, y) {
  const d = m[6] * x + m[7] * y + m[8];
  return [(m[0] * x + m[1] * y + m[2]) / d, (m[3] * x + m[4] * y + m[5]) / d];
}

// The inverse map (adjugate over determinant); null when singular.
export function homInverse(m) {
  const [a, b, c, d, e, f, g, h, i] = m;
  const A = e * i - f * h;
  const B = -(d * i - f * g);
  const C = d * h - e * g;
  const det = a * A + b * B + c * C;
  if (!(Math.abs(det) >= 1e-15)) return null;
  const adj = [A, -(b * i - c * h), b * f - c * e, B, a * i - c * g, -(a * f - c * d), C, -(a * h - b * g), a * e - b * d];
  return adj.map((v) => v / det);
}

// Quad corners beyond half a picture outside it (or not numbers) give no
// keystone, as on the server: the output size grows with the quad's edges.
const QUAD_MIN = -0.5;
const QUAD_MAX = 1.5;

// The keystone of the recipe on an oriented picture of ow × oh pixels:
// { m: unit square → oriented pixels, w, h: output size in pixels }, or null
// when there is none or it is degenerate (corners outside the allowed range
// or closer than a pixel, a singular map, an edge below a pixel).
export function quadOf(params, ow, oh) {
  const q = params?.quad;
  if (!Array.isArray(q) || q.length !== 4) return null;
  for (const corner of q) {
    if (!Array.isArray(corner)) return null;
    for (const v of [corner[0], corner[1]]) {
      if (!(typeof v === 'number' && v >= QUAD_MIN && v <= QUAD_MAX)) return null;
    }
  }
  const c = q.map(([x, y]) => [x * ow, y * oh]);
  const dist = (i, j) => Math.hypot(c[i][0] - c[j][0], c[i][1] - c[j][1]);
  for (let i = 0; i < 4; i++) {
    for (let j = i + 1; j < 4; j++) if (dist(i, j) < 1) return null;
  }
  let m = squareToQuad(c);
  if (!m) return null;
  let w = Math.max(dist(0, 1), dist(3, 2));
  let h = Math.max(dist(0, 3), dist(1, 2));
  if (!(w >= 1 && h >= 1)) return null;
  const s = keystoneScale(m, ow, oh);
  if (s === null) return null;
  if (s < 1) {
    // m × [s 0 t; 0 s t; 0 0 1], t = (1 − s) / 2: the square scaled about
    // its centre.
    const t = (1 - s) / 2;
    m = m.slice();
    for (let r = 0; r < 3; r++) {
      const a = m[3 * r];
      const b = m[3 * r + 1];
      m[3 * r + 2] += (a + b) * t;
      m[3 * r] = a * s;
      m[3 * r + 1] = b * s;
    }
    w *= s;
    h *= s;
  }
  return { m, w, h };
}

// The largest s in (0, 1] with f0 + s × f1 ≥ 0, for constraints that hold
// at s = 0.
function limitScale(s, f0, f1) {
  return f1 < 0 ? Math.min(s, f0 / -f1) : s;
}

// How far the keystone's unit square may reach, scaled about its centre,
// with its image inside the ow × oh picture: 1 when all of it is inside,
// null when the quad is not convex (the map's denominator is not positive at
// every corner) or its centre lies outside. As on the server: along a ray
// from the centre the map's numerators and denominator are affine in s, so
// each edge of the picture bounds s linearly.
function keystoneScale(m, ow, oh) {
  const d = (u, v) => m[6] * u + m[7] * v + m[8];
  if (!(d(0, 0) > 0 && d(1, 0) > 0 && d(0, 1) > 0 && d(1, 1) > 0)) return null;
  const x0 = m[0] * 0.5 + m[1] * 0.5 + m[2];
  const y0 = m[3] * 0.5 + m[4] * 0.5 + m[5];
  const d0 = d(0.5, 0.5);
  if (!(x0 > 0 && y0 > 0 && ow * d0 - x0 > 0 && oh * d0 - y0 > 0)) return null;
  let s = 1;
  for (const a of [-0.5, 0.5]) {
    for (const b of [-0.5, 0.5]) {
      const dx = m[0] * a + m[1] * b;
      const dy = m[3] * a + m[4] * b;
      const dd = m[6] * a + m[7] * b;
      s = limitScale(s, x0, dx);
      s = limitScale(s, y0, dy);
      s = limitScale(s, ow * d0 - x0, ow * dd - dx);
      s = limitScale(s, oh * d0 - y0, oh * dd - dy);
    }
  }
  return s;
}

// The output crop intersected with the unit square (only the sides that
// stick out move); the whole picture when nothing of it is left.
export function clippedCropOf(params) {
  const c = outCropOf(params);
  const clip = (at, size) => {
    let a = at;
    let n = size;
    if (a < 0) {
      n += a;
      a = 0;
    }
    if (a + n > 1) n = 1 - a;
    return [a, n];
  };
  const [X, W] = clip(c.X, c.W);
  const [Y, H] = clip(c.Y, c.H);
  if (!(W > 0) || !(H > 0)) return whole();
  return { X, Y, W, H };
}

// The crop guard, as the server's cropInside: the crop (fractions of an
// ow × oh oriented picture, inside the unit square) pulled in so that the
// output shows nothing from outside the picture once turned by the recipe's
// angle and corrected for its lens. It keeps its aspect ratio and shrinks
// about its own centre (about the picture's centre when its own lies
// outside the turned picture); with a lens, 30 halvings find the largest
// scale at which every border sample of every channel stays inside. A crop
// already inside comes back as it is.
export function cropInside(params, crop, ow, oh) {
  if (!(ow >= 1 && oh >= 1)) return crop;
  const p = params || {};
  const W = ow;
  const H = oh;
  const theta = (-num(p.angle) * Math.PI) / 180;
  const cs = Math.cos(theta);
  const sn = Math.sin(theta);
  const hw = W / 2;
  const hh = H / 2;
  const toPicture = (x, y) => {
    const dx = x - hw;
    const dy = y - hh;
    return [hw + dx * cs - dy * sn, hh + dx * sn + dy * cs];
  };
  // The lens check allows what fitScale allows: 1e-4 of the picture.
  const tx = 1e-4 * W;
  const ty = 1e-4 * H;
  const inside = (q) => q[0] >= -tx && q[0] <= W + tx && q[1] >= -ty && q[1] <= H + ty;

  const x0 = crop.X * W;
  const y0 = crop.Y * H;
  const x1 = (crop.X + crop.W) * W;
  const y1 = (crop.Y + crop.H) * H;
  let fx = (x0 + x1) / 2;
  let fy = (y0 + y1) / 2;
  let f = toPicture(fx, fy);
  if (!(f[0] > 0 && f[0] < W && f[1] > 0 && f[1] < H)) {
    fx = hw;
    fy = hh;
    f = toPicture(fx, fy);
  }
  const scaled = (k) => {
    const nx0 = fx + k * (x0 - fx);
    const ny0 = fy + k * (y0 - fy);
    return { X: nx0 / W, Y: ny0 / H, W: (k * (x1 - x0)) / W, H: (k * (y1 - y0)) / H };
  };

  let s = 1;
  for (const x of [x0, x1]) {
    for (const y of [y0, y1]) {
      const q = toPicture(x, y);
      const dx = q[0] - f[0];
      const dy = q[1] - f[1];
      s = limitScale(s, f[0], dx);
      s = limitScale(s, W - f[0], -dx);
      s = limitScale(s, f[1], dy);
      s = limitScale(s, H - f[1], -dy);
    }
  }

  // One lens map, made for the crop at its own size; each candidate only
  // renews its placement against the gate (scaling keeps the aspect ratio).
  const map = lensMapFor({ ...p, crop }, roundedSide(crop.W * W), roundedSide(crop.H * H));
  const lensInside = (k) => {
    const c = scaled(k);
    placeGate(map, c, gateOf(p, c));
    for (let i = 0; i <= 32; i++) {
      const t = i * 0.03125;
      for (const [u, v] of [[t, 0], [t, 1], [0, t], [1, t]]) {
        for (const [px, py] of lensPoint(map, u, v)) {
          if (!inside(toPicture((c.X + px * c.W) * W, (c.Y + py * c.H) * H))) return false;
        }
      }
    }
    return true;
  };
  if (map && !lensInside(s)) {
    let lo = 0;
    let hi = s;
    for (let i = 0; i < 30; i++) {
      const mid = (lo + hi) / 2;
      if (lensInside(mid)) lo = mid;
      else hi = mid;
    }
    if (lo > 0) s = lo;
  }

  if (s >= 1) return crop;
  return scaled(s);
}

// max(1, round(v)), halves away from zero (the server's output sides).
function roundedSide(v) {
  return Math.max(1, Math.sign(v) * Math.round(Math.abs(v)));
}

// Set on the recipe a tool draws (as a symbol key, so it never reaches the
// server) when the view must show the whole turned frame in crop
// coordinates, outside parts included: the crop tool.
export const SHOW_OUTSIDE = Symbol('show outside');

// The crop the output shows on an ow × oh oriented picture: the clipped
// output crop, guarded, as the server's renderCrop (unguarded under a
// keystone, which guards itself, and for SHOW_OUTSIDE).
export function renderCropOf(params, ow, oh) {
  const p = params || {};
  const c = clippedCropOf(p);
  if (p[SHOW_OUTSIDE] || (!p.border && quadOf(p, ow, oh))) return c;
  return cropInside(p, c, ow, oh);
}

// The recipe's geometry on a source of srcW × srcH pixels: quarter turns k,
// oriented size, output crop, keystone and output size in pixels.
function geometryOf(params, srcW, srcH) {
  const p = params || {};
  const k = (((Math.trunc(num(p.rotate90)) % 4) + 4) % 4);
  const oriW = k % 2 ? srcH : srcW;
  const oriH = k % 2 ? srcW : srcH;
  const crop = renderCropOf(p, oriW, oriH);
  const quad = p.border ? null : quadOf(p, oriW, oriH);
  const outW = quad ? quad.w : crop.W * oriW;
  const outH = quad ? quad.h : crop.H * oriH;
  return { k, flip: !!p.flipH, angle: num(p.angle), srcW, srcH, oriW, oriH, crop, quad, outW, outH };
}

// Output (u, v) to a source fraction through the keystone or the crop and
// fine rotation, then undoing the quarter turns and the mirror. The shader's
// srcCoord does the same, step for step.
function srcCoordOf(g, u, v) {
  let x;
  let y;
  if (g.quad) {
    [x, y] = homApply(g.quad.m, u, v);
  } else {
    const px = (g.crop.X + u * g.crop.W) * g.oriW - g.oriW / 2;
    const py = (g.crop.Y + v * g.crop.H) * g.oriH - g.oriH / 2;
    const th = (-g.angle * Math.PI) / 180;
    const cs = Math.cos(th);
    const sn = Math.sin(th);
    x = px * cs - py * sn + g.oriW / 2;
    y = px * sn + py * cs + g.oriH / 2;
  }
  const W = g.srcW;
  const H = g.srcH;
  let sx = x;
  let sy = y;
  if (g.k === 1) [sx, sy] = [y, H - x];
  else if (g.k === 2) [sx, sy] = [W - x, H - y];
  else if (g.k === 3) [sx, sy] = [W - y, x];
  if (g.flip) sx = W - sx;
  return [sx / W, sy / H];
}

// ---- the lens map ----

const FULL_FRAME_DIAGONAL = Math.hypot(36, 24);

function lensActive(l) {
  if (!l || l.off) return false;
  const dist = !l.noDist && (!!l.distModel || num(l.manualDist) !== 0);
  const tca = !l.noTCA && Array.isArray(l.tca);
  const vig = !l.noVig && (Array.isArray(l.vig) || num(l.manualVig) !== 0);
  return dist || tca || vig;
}

// The ratio of distorted to undistorted radius at radius r (model units).
// Orders of operations follow the server's lens map exactly.
function distRatio(map, r) {
  const q = r * r;
  let k = 1;
  if (map.model === 1) k = map.a * q + (1 - map.a);
  else if (map.model === 2) k = map.a * q + 1 + map.b * q * q;
  else if (map.model === 3) k = map.c * r + (map.a * q * r + map.b * q) + 1 - map.a - map.b - map.c;
  if (map.m !== 0) k *= map.ms * (map.m * q) + (1 - map.m);
  return k;
}

// True when the distorted radius fails to rise on 200 steps out to 1.02
// times the half diagonal: such a map folds the picture over itself.
function folds(map) {
  const R = 1.02 * Math.hypot(map.hw, map.hh);
  let previous = 0;
  for (let i = 1; i <= 200; i++) {
    const r = (R * i) / 200;
    const d = distRatio(map, r) * r;
    if (!(d > previous)) return true;
    previous = d;
  }
  return false;
}

// The positions of the red, green and blue samples (output fractions of the
// uncorrected picture) for output position (u, v): [[ur, vr], [ug, vg],
// [ub, vb]].
export function lensPoint(map, u, v) {
  const hx = (u - map.cu) * map.su * map.hw * map.s;
  const hy = (v - map.cv) * map.sv * map.hh * map.s;
  const ru = Math.hypot(hx, hy);
  const kd = distRatio(map, ru);
  const rd = ru * kd;
  let kr = kd;
  let kb = kd;
  if (map.tca) {
    const t = map.tca;
    kr = (t[1] * rd + t[2] * rd * rd + t[0]) * kd;
    kb = (t[4] * rd + t[5] * rd * rd + t[3]) * kd;
  }
  return [kr, kd, kb].map((k) => [map.cu + (hx * k) / (map.hw * map.su), map.cv + (hy * k) / (map.hh * map.sv)]);
}

// Sets map.s to the largest zoom in 0.5..1 (30 halvings) at which every edge
// point of the whole frame maps inside it for every channel; 1 when the
// unzoomed map already does, 0.5 when none does. The gate is restored.
function fitScale(map) {
  const keep = [map.cu, map.cv, map.su, map.sv];
  [map.cu, map.cv, map.su, map.sv] = [0.5, 0.5, 2, 2];
  map.s = 1;
  const inside = (pts) => pts.every(([x, y]) => !(x < -0.0001 || x > 1.0001 || y < -0.0001 || y > 1.0001));
  const edgeInside = () => {
    for (let i = 0; i <= 32; i++) {
      const t = i * 0.03125;
      if (!inside(lensPoint(map, t, 0)) || !inside(lensPoint(map, t, 1))) return false;
      if (!inside(lensPoint(map, 0, t)) || !inside(lensPoint(map, 1, t))) return false;
    }
    return true;
  };
  if (!edgeInside()) {
    let lo = 0.5;
    let hi = 1;
    for (let i = 0; i < 30; i++) {
      map.s = (lo + hi) * 0.5;
      if (edgeInside()) lo = map.s;
      else hi = map.s;
    }
    map.s = lo;
  }
  [map.cu, map.cv, map.su, map.sv] = keep;
}

// The output shows the crop; the lens axis sits at the gate's centre and the
// gate spans the film frame. A keystone, or a recipe without a gate, makes
// the crop the gate.
function gateOf(p, crop) {
  const g = rectOf(p.gate);
  return Array.isArray(p.quad) || !(g.W > 0) || !(g.H > 0) ? crop : g;
}

// The lens map's placement of an output showing crop relative to gate.
function placeGate(map, crop, gate) {
  map.cu = (gate.X + gate.W / 2 - crop.X) / crop.W;
  map.cv = (gate.Y + gate.H / 2 - crop.Y) / crop.H;
  map.su = (2 * crop.W) / gate.W;
  map.sv = (2 * crop.H) / gate.H;
}

// The taking-lens correction for an output picture of w × h pixels, or null
// when none applies (no lens, lens off or without any active correction, a
// border view, no size).
export function lensMapFor(params, w, h) {
  const p = params || {};
  const l = p.lens;
  if (!lensActive(l) || p.border || !(w > 0) || !(h > 0)) return null;

  const aspect = num(l.calAspect) > 0 ? num(l.calAspect) : 1.5;
  const fw = num(l.frameMM?.[0]);
  const fh = num(l.frameMM?.[1]);
  const calCrop = num(l.calCrop);
  let diagonal = FULL_FRAME_DIAGONAL;
  if (fw > 0 && fh > 0) diagonal = Math.hypot(fw, fh);
  else if (calCrop > 0) diagonal = FULL_FRAME_DIAGONAL / calCrop;

  const crop = cropOf(p);
  const gate = gateOf(p, crop);
  const gw = (w * gate.W) / crop.W;
  const gh = (h * gate.H) / crop.H;
  const gd = Math.hypot(gw, gh);
  const halfW = ((diagonal / 2) * gw) / gd;
  const halfH = ((diagonal / 2) * gh) / gd;

  // Units in mm: a profile's own calibration frame, else the output frame.
  let distUnit = Math.min(halfW, halfH);
  let vigUnit = Math.hypot(halfW, halfH);
  const profile = !!l.distModel || Array.isArray(l.tca) || Array.isArray(l.vig);
  if (calCrop > 0 && profile) {
    const dc = FULL_FRAME_DIAGONAL / calCrop;
    distUnit = dc / Math.hypot(aspect, 1) / 2;
    vigUnit = dc / 2;
  }

  const map = {
    cu: 0,
    cv: 0,
    su: 0,
    sv: 0,
    hw: halfW / distUnit,
    hh: halfH / distUnit,
    s: 1,
    model: 0,
    a: 0,
    b: 0,
    c: 0,
    m: 0,
    ms: 1,
    tca: null,
    vig: null,
    vigRatio: distUnit / vigUnit,
    vigExp: 0,
  };
  placeGate(map, crop, gate);

  if (!l.noDist) {
    const d = num3(l.dist);
    if (l.distModel === 'poly3') {
      map.model = 1;
      map.a = d[0];
    } else if (l.distModel === 'poly5') {
      map.model = 2;
      [map.a, map.b] = d;
    } else if (l.distModel === 'ptlens') {
      map.model = 3;
      [map.a, map.b, map.c] = d;
    }
    // The manual amount is stated at the frame's half short side.
    if (num(l.manualDist) !== 0) {
      map.m = -num(l.manualDist);
      const short = Math.min(map.hw, map.hh);
      map.ms = 1 / (short * short);
    }
  }

  if (!l.noTCA && Array.isArray(l.tca)) map.tca = [0, 1, 2, 3, 4, 5].map((i) => num(l.tca[i]));

  if (!l.noVig && (Array.isArray(l.vig) || num(l.manualVig) !== 0)) {
    const vig = num3(l.vig);
    // The manual amount is stated at the frame's half diagonal.
    if (num(l.manualVig) !== 0) {
      const k = vigUnit / Math.hypot(halfW, halfH);
      vig[0] -= num(l.manualVig) * (k * k);
    }
    map.vig = vig;
    let ge;
    if (p.mode === 'e6') ge = -1.5;
    else if (p.mode === 'pos') ge = -1;
    else ge = filmGamma(p, p.mode === 'c41');
    map.vigExp = ge * num(l.vigAmount, 1);
  }

  // A manual distortion strong enough to fold the picture is weakened to the
  // strongest fraction of itself that does not fold.
  if (map.m !== 0 && folds(map)) {
    const full = map.m;
    let lo = 0;
    let hi = 1;
    for (let i = 0; i < 30; i++) {
      const t = (lo + hi) / 2;
      map.m = full * t;
      if (folds(map)) hi = t;
      else lo = t;
    }
    map.m = full * lo;
  }

  fitScale(map);
  return map;
}

// ---- the shader ----

const VERTEX = `#version 300 es
// One triangle covering the viewport; v runs downwards.
out vec2 vOut;
void main() {
  vec2 p = vec2(float((gl_VertexID << 1) & 2), float(gl_VertexID & 2));
  vOut = vec2(p.x, 1.0 - p.y);
  gl_Position = vec4(p * 2.0 - 1.0, 0.0, 1.0);
}`;

const FRAGMENT = `#version 300 es
precision highp float;
precision highp int;

in vec2 vOut;
out vec4 outColor;

uniform sampler2D uSrc;   // unit 0: the picture
uniform sampler2D uMask;  // unit 1: the dust mask (255 = dust)
uniform vec2 uSrcSize;    // source pixels
uniform bool uSrgbIn;     // live JPEG: decode sRGB
uniform float uRawGain;   // gain of the "before" view

// Geometry.
uniform int uK;           // quarter turns 0..3
uniform bool uFlip;
uniform vec2 uOri;        // oriented size, pixels
uniform vec4 uCrop;       // output crop X, Y, W, H (fractions of the oriented picture)
uniform float uAngle;     // fine rotation, radians (already negated)
uniform bool uUseQuad;
uniform mat3 uQuad;       // unit square -> oriented pixels

// Lens map.
uniform bool uLens;
uniform vec4 uLensC;      // cu, cv, su, sv
uniform vec3 uLensH;      // hw, hh, s
uniform int uModel;
uniform vec3 uDist;       // a, b, c
uniform vec2 uManual;     // m, ms
uniform bool uUseTCA;
uniform vec3 uTcaR;       // t0, t1, t2
uniform vec3 uTcaB;       // t3, t4, t5
uniform bool uUseVig;
uniform vec3 uVig;
uniform vec2 uVigRE;      // vigRatio, vigExp

// The prepared recipe.
uniform int uMode;
uniform vec3 uInvBase, uLo, uScale, uOffs, uFlare, uFadeA, uShBlack;
uniform float uStops, uSat;
uniform bool uUseMat, uUseCal;
uniform mat3 uMat, uCalC;
uniform vec3 uCalB;
uniform float uC, uA, uKn, uW, uBlack;
uniform bool uStyle;
uniform float uKnots[99];

// Overlays.
uniform bool uPeak, uClip, uShowMask, uHasMask;
uniform float uPeakThr;
uniform vec3 uPeakCol;

const vec3 BACKGROUND = vec3(0.08, 0.08, 0.09);

float srgbEnc(float x) {
  return x <= 0.0031308 ? 12.92 * x : 1.055 * pow(x, 1.0 / 2.4) - 0.055;
}
float srgbDec(float x) {
  return x <= 0.04045 ? x / 12.92 : pow((x + 0.055) / 1.055, 2.4);
}

// Output (u, v) -> source fraction.
vec2 srcCoord(vec2 uv) {
  vec2 q;
  if (uUseQuad) {
    vec3 h = uQuad * vec3(uv, 1.0);
    q = h.xy / h.z;
  } else {
    vec2 p = (uCrop.xy + uv * uCrop.zw) * uOri - uOri * 0.5;
    float cs = cos(uAngle), sn = sin(uAngle);
    q = vec2(p.x * cs - p.y * sn, p.x * sn + p.y * cs) + uOri * 0.5;
  }
  float W = uSrcSize.x, H = uSrcSize.y;
  vec2 s = q;
  if (uK == 1) s = vec2(q.y, H - q.x);
  else if (uK == 2) s = vec2(W - q.x, H - q.y);
  else if (uK == 3) s = vec2(W - q.y, q.x);
  if (uFlip) s.x = W - s.x;
  return s / uSrcSize;
}

float distRatio(float r) {
  float q = r * r;
  float k = 1.0;
  if (uModel == 1) k = uDist.x * q + (1.0 - uDist.x);
  else if (uModel == 2) k = uDist.x * q + 1.0 + uDist.y * q * q;
  else if (uModel == 3) k = uDist.z * r + (uDist.x * q * r + uDist.y * q) + 1.0 - uDist.x - uDist.y - uDist.z;
  if (uManual.x != 0.0) k *= uManual.y * (uManual.x * q) + (1.0 - uManual.x);
  return k;
}

// Positions of the red, green and blue samples and the vignetting gain.
void lensPoint(vec2 uv, out vec2 pr, out vec2 pg, out vec2 pb, out float gain) {
  float hx = (uv.x - uLensC.x) * uLensC.z * uLensH.x * uLensH.z;
  float hy = (uv.y - uLensC.y) * uLensC.w * uLensH.y * uLensH.z;
  float ru = length(vec2(hx, hy));
  float kd = distRatio(ru);
  float rd = ru * kd;
  float kr = kd, kb = kd;
  if (uUseTCA) {
    kr = (uTcaR.y * rd + uTcaR.z * rd * rd + uTcaR.x) * kd;
    kb = (uTcaB.y * rd + uTcaB.z * rd * rd + uTcaB.x) * kd;
  }
  vec2 h = vec2(hx, hy);
  vec2 d = vec2(uLensH.x * uLensC.z, uLensH.y * uLensC.w);
  pr = uLensC.xy + h * kr / d;
  pg = uLensC.xy + h * kd / d;
  pb = uLensC.xy + h * kb / d;
  gain = 1.0;
  if (uUseVig) {
    float rv = min(rd, length(uLensH.xy)) * uVigRE.x;
    float r2 = rv * rv;
    float v = 1.0 + uVig.x * r2 + uVig.y * r2 * r2 + uVig.z * r2 * r2 * r2;
    if (v > 0.05) gain = pow(v, uVigRE.y);
  }
}

vec3 fetchLinear(vec2 p) {
  vec3 c = texture(uSrc, p).rgb;
  if (uSrgbIn) c = vec3(srgbDec(c.r), srgbDec(c.g), srgbDec(c.b));
  return c;
}

// The tone curve with the black point; inputs outside the server's table
// (2^-16 .. 2^6) are held at its ends, and nothing above 0 gives 0.
float tone(float x) {
  if (!(x > 0.0)) return 0.0;
  float t = clamp(x, 1.0 / 65536.0, 64.0);
  float y;
  if (uA == 0.0) {
    y = t / uW;
  } else {
    float tc = pow(t, uC);
    y = uA * tc / (tc + uKn);
  }
  return max((y - uBlack) / (1.0 - uBlack), 0.0);
}

// The per-pixel converter: source linear colour -> linear output.
vec3 convert(vec3 x) {
  if (uMode == 3) return x * uRawGain;
  x = max(x - uFlare, vec3(0.000001));
  vec3 p;
  if (uMode == 2 || uMode == 4) {
    p = x * uInvBase;
    p = max((p - uShBlack) / (1.0 - uShBlack), vec3(0.000001));
    p = pow(p, uFadeA);
  } else {
    vec3 d = -log2(max(x * uInvBase, vec3(0.00001))) * 0.30102999566398120;
    if (uMode == 1) d = vec3((d.r + d.g + d.b) / 3.0);
    vec3 n = (d - uLo) * uScale;
    vec3 L = (n - 1.0) * uStops;
    if (uUseCal) L = uCalC * L + uCalB;
    p = exp2(min(L, vec3(100.0)));
  }
  p *= exp2(uOffs);
  if (uUseMat) p = uMat * p;
  float Y = 0.2126 * p.r + 0.7152 * p.g + 0.0722 * p.b;
  p = Y + uSat * (p - Y);
  if (uMode != 2 && uMode != 4 && uW > 0.0) {
    float m = max(p.r, max(p.g, p.b));
    p += smoothstep(0.75 * uW, 2.0 * uW, m) * (m - p);
  }
  p = vec3(tone(p.r), tone(p.g), tone(p.b));
  if (uStyle) {
    for (int ch = 0; ch < 3; ch++) {
      float f = 32.0 * srgbEnc(clamp(p[ch], 0.0, 1.0));
      int i = min(int(floor(f)), 31);
      float a = f - float(i);
      float y = clamp(uKnots[ch * 33 + i] * (1.0 - a) + uKnots[ch * 33 + i + 1] * a, 0.0, 1.0);
      p[ch] = srgbDec(y);
    }
  }
  return p;
}

float peakLum(ivec2 q) {
  ivec2 hi = ivec2(uSrcSize) - 1;
  vec3 c = texelFetch(uSrc, clamp(q, ivec2(0), hi), 0).rgb;
  if (uSrgbIn) c = vec3(srgbDec(c.r), srgbDec(c.g), srgbDec(c.b));
  return log(0.25 * c.r + 0.5 * c.g + 0.25 * c.b + 0.0001);
}

void main() {
  vec2 uv = vOut;
  vec2 pr = uv, pg = uv, pb = uv;
  float gain = 1.0;
  if (uLens) lensPoint(uv, pr, pg, pb, gain);
  pr = srcCoord(pr);
  pg = srcCoord(pg);
  pb = srcCoord(pb);
  if (pg.x < 0.0 || pg.x > 1.0 || pg.y < 0.0 || pg.y > 1.0) {
    outColor = vec4(BACKGROUND, 1.0);
    return;
  }
  vec3 x = vec3(fetchLinear(pr).r, fetchLinear(pg).g, fetchLinear(pb).b) * gain;
  vec3 lin = clamp(convert(x), 0.0, 1.0);
  vec3 col = vec3(srgbEnc(lin.r), srgbEnc(lin.g), srgbEnc(lin.b));

  if (uPeak) {
    ivec2 c = ivec2(floor(pg * uSrcSize));
    float tl = peakLum(c + ivec2(-1, -1)), t = peakLum(c + ivec2(0, -1)), tr = peakLum(c + ivec2(1, -1));
    float l = peakLum(c + ivec2(-1, 0)), r = peakLum(c + ivec2(1, 0));
    float bl = peakLum(c + ivec2(-1, 1)), b = peakLum(c + ivec2(0, 1)), br = peakLum(c + ivec2(1, 1));
    float gx = (tr + 2.0 * r + br) - (tl + 2.0 * l + bl);
    float gy = (bl + 2.0 * b + br) - (tl + 2.0 * t + tr);
    float G = sqrt(gx * gx + gy * gy);
    if (G > uPeakThr) col = mix(col, uPeakCol, clamp(2.0 * (G - uPeakThr) / uPeakThr, 0.0, 1.0));
  }
  if (uClip) {
    float m = max(lin.r, max(lin.g, lin.b));
    if (m >= 0.999) col = vec3(1.0, 0.0, 0.2);
    else if (m <= 0.001) col = vec3(0.1, 0.3, 1.0);
  }
  if (uShowMask && uHasMask && texture(uMask, pg).r > 0.5) col = mix(col, vec3(1.0, 0.1, 0.6), 0.85);
  outColor = vec4(col, 1.0);
}`;

// ---- proxy bytes ----

// The proxy ("KVH1", width and height as little-endian u32 at bytes 4 and
// 8, then width × height × 3 half floats from byte 12, red, green, blue per
// pixel, rows from the top): { w, h, data: Uint16Array } or an Error
// "damaged picture data" when the magic or the exact length does not match.
export function parseProxy(bytes) {
  const u8 = bytes instanceof Uint8Array ? bytes : new Uint8Array(bytes.buffer ?? bytes, bytes.byteOffset ?? 0, bytes.byteLength);
  const damaged = () => new Error('damaged picture data');
  if (u8.length < 12 || u8[0] !== 0x4b || u8[1] !== 0x56 || u8[2] !== 0x48 || u8[3] !== 0x31) throw damaged();
  const dv = new DataView(u8.buffer, u8.byteOffset, 12);
  const w = dv.getUint32(4, true);
  const h = dv.getUint32(8, true);
  if (w < 1 || h < 1 || u8.length !== 12 + 6 * w * h) throw damaged();
  // A Uint16Array view needs an even byte offset: copy when it is odd.
  const off = u8.byteOffset + 12;
  const data = off % 2 === 0 ? new Uint16Array(u8.buffer, off, 3 * w * h) : new Uint16Array(u8.slice(12).buffer);
  return { w, h, data };
}

// ---- the renderer ----

export class Renderer {
  constructor(canvas) {
    this.canvas = canvas;
    const gl = canvas.getContext('webgl2', { premultipliedAlpha: false, preserveDrawingBuffer: true });
    if (!gl) throw new Error('WebGL2 not available');
    this.gl = gl;
    this.prog = link(gl, VERTEX, FRAGMENT);
    this.loc = {};
    const n = gl.getProgramParameter(this.prog, gl.ACTIVE_UNIFORMS);
    for (let i = 0; i < n; i++) {
      const name = gl.getActiveUniform(this.prog, i).name.replace(/\[0\]$/, '');
      this.loc[name] = gl.getUniformLocation(this.prog, name);
    }
    this.tex = gl.createTexture();
    this.maskTex = gl.createTexture();
    this.src = { w: 0, h: 0 };
    this.srgbIn = false;
    this.halfData = null;
    this.hasMask = false;
    // RGB16F is filterable in every WebGL2 implementation (no extension
    // needed, unlike 32-bit floats).
    this.hasFloatLinear = true;
    this.opts = { peak: false, peakThr: 0.35, peakCol: [1, 0.15, 0.1], clip: false, showMask: false, before: false };
    this.viewRect = { x: 0, y: 0, w: 0, h: 0 };
  }

  // Uploads a proxy (ArrayBuffer or Uint8Array of the proxy reply). Throws
  // "damaged picture data" and keeps the previous picture when the bytes are
  // not a whole proxy.
  setProxy(bytes) {
    const { w, h, data } = parseProxy(bytes);
    const gl = this.gl;
    gl.bindTexture(gl.TEXTURE_2D, this.tex);
    gl.pixelStorei(gl.UNPACK_ALIGNMENT, 2);
    gl.texImage2D(gl.TEXTURE_2D, 0, gl.RGB16F, w, h, 0, gl.RGB, gl.HALF_FLOAT, data);
    setFilter(gl, this.hasFloatLinear ? gl.LINEAR : gl.NEAREST);
    this.src = { w, h };
    this.halfData = data;
    this.srgbIn = false;
    this.clearMask();
  }

  // Uploads a decoded JPEG (ImageBitmap, image or canvas) of the live view.
  setImage(bitmap) {
    const gl = this.gl;
    gl.bindTexture(gl.TEXTURE_2D, this.tex);
    gl.pixelStorei(gl.UNPACK_ALIGNMENT, 4);
    gl.texImage2D(gl.TEXTURE_2D, 0, gl.RGB8, gl.RGB, gl.UNSIGNED_BYTE, bitmap);
    setFilter(gl, gl.LINEAR);
    this.src = { w: bitmap.width, h: bitmap.height };
    this.halfData = null;
    this.srgbIn = true;
  }

  // Loads the dust mask: w × h pixels, one bit each, row by row, least
  // significant bit first (the bytes from byte 8 of the mask reply).
  setMask(w, h, bits) {
    const b = bits instanceof Uint8Array ? bits : new Uint8Array(bits);
    if (!(Number.isInteger(w) && Number.isInteger(h) && w > 0 && h > 0) || b.length < Math.ceil((w * h) / 8)) {
      throw new Error('damaged mask data');
    }
    const px = new Uint8Array(w * h);
    for (let i = 0; i < px.length; i++) px[i] = (b[i >> 3] >> (i & 7)) & 1 ? 255 : 0;
    const gl = this.gl;
    gl.bindTexture(gl.TEXTURE_2D, this.maskTex);
    gl.pixelStorei(gl.UNPACK_ALIGNMENT, 1);
    gl.texImage2D(gl.TEXTURE_2D, 0, gl.R8, w, h, 0, gl.RED, gl.UNSIGNED_BYTE, px);
    setFilter(gl, gl.NEAREST);
    this.hasMask = true;
  }

  clearMask() {
    this.hasMask = false;
  }

  // The recipe's geometry on the loaded picture: { k, flip, angle, srcW,
  // srcH, oriW, oriH, crop, quad ({m, w, h} or null), outW, outH }.
  geometry(params) {
    return geometryOf(params, this.src.w, this.src.h);
  }

  // Output position (fractions of the drawn picture) to a source position
  // (fractions of the picture): [sx, sy].
  outToSrc(params, u, v) {
    const g = this.geometry(params);
    let uv = [u, v];
    const map = lensMapFor({ ...params, crop: g.crop }, Math.round(g.outW), Math.round(g.outH));
    if (map) uv = lensPoint(map, u, v)[1];
    return srcCoordOf(g, uv[0], uv[1]);
  }

  // The mean linear proxy colour over the (2r + 1)² pixels around a source
  // position, leaving out pixels outside the picture; null for a live
  // picture or when no pixel is inside.
  sample(sx, sy, r = 3) {
    if (!this.halfData) return null;
    const { w, h } = this.src;
    const cx = Math.round(sx * w - 0.5);
    const cy = Math.round(sy * h - 0.5);
    const sum = [0, 0, 0];
    let n = 0;
    for (let y = cy - r; y <= cy + r; y++) {
      if (y < 0 || y >= h) continue;
      for (let x = cx - r; x <= cx + r; x++) {
        if (x < 0 || x >= w) continue;
        const i = (y * w + x) * 3;
        for (let c = 0; c < 3; c++) sum[c] += half(this.halfData[i + c]);
        n++;
      }
    }
    return n ? sum.map((s) => s / n) : null;
  }

  // Draws the picture for a recipe. camToSRGB: nine numbers or nothing;
  // view: {zoom, panX, panY} (CSS pixels) or nothing.
  render(params, camToSRGB, view) {
    const gl = this.gl;
    const canvas = this.canvas;
    const ratio = globalThis.devicePixelRatio || 1;
    // A canvas without layout (detached or hidden) keeps its backing size.
    const shown = canvas.clientWidth > 0 || canvas.clientHeight > 0;
    const cw = shown ? Math.max(1, Math.round(canvas.clientWidth * ratio)) : Math.max(1, canvas.width);
    const ch = shown ? Math.max(1, Math.round(canvas.clientHeight * ratio)) : Math.max(1, canvas.height);
    if (canvas.width !== cw) canvas.width = cw;
    if (canvas.height !== ch) canvas.height = ch;

    gl.disable(gl.SCISSOR_TEST);
    gl.viewport(0, 0, cw, ch);
    gl.clearColor(BACKGROUND[0], BACKGROUND[1], BACKGROUND[2], 1);
    gl.clear(gl.COLOR_BUFFER_BIT);
    this.viewRect = { x: 0, y: 0, w: 0, h: 0 };
    if (!(this.src.w > 0 && this.src.h > 0)) return;

    const g = this.geometry(params);
    const fit = Math.min(cw / g.outW, ch / g.outH) * (view ? num(view.zoom, 1) : 1);
    const vw = Math.round(g.outW * fit);
    const vh = Math.round(g.outH * fit);
    const ox = Math.round((cw - vw) / 2 + (view ? num(view.panX) : 0) * ratio);
    const oy = Math.round((ch - vh) / 2 + (view ? num(view.panY) : 0) * ratio);
    this.viewRect = { x: ox / ratio, y: oy / ratio, w: vw / ratio, h: vh / ratio };
    if (!(vw > 0 && vh > 0)) return;

    const o = this.opts;
    const pr = prepare(params, camToSRGB);
    const lens = o.before ? null : lensMapFor({ ...params, crop: g.crop }, Math.round(g.outW), Math.round(g.outH));

    gl.useProgram(this.prog);
    gl.viewport(ox, ch - oy - vh, vw, vh);
    gl.activeTexture(gl.TEXTURE0);
    gl.bindTexture(gl.TEXTURE_2D, this.tex);
    gl.activeTexture(gl.TEXTURE1);
    gl.bindTexture(gl.TEXTURE_2D, this.maskTex);
    const u = this.uniforms();
    u.i('uSrc', 0);
    u.i('uMask', 1);
    u.f2('uSrcSize', this.src.w, this.src.h);
    u.b('uSrgbIn', this.srgbIn);
    u.f('uRawGain', this.srgbIn ? 1 : 2.5);

    u.i('uK', g.k);
    u.b('uFlip', g.flip);
    u.f2('uOri', g.oriW, g.oriH);
    u.f4('uCrop', g.crop.X, g.crop.Y, g.crop.W, g.crop.H);
    u.f('uAngle', (-g.angle * Math.PI) / 180);
    u.b('uUseQuad', !!g.quad);
    u.m3('uQuad', g.quad ? g.quad.m : IDENTITY);

    u.b('uLens', !!lens);
    if (lens) {
      u.f4('uLensC', lens.cu, lens.cv, lens.su, lens.sv);
      u.f3('uLensH', lens.hw, lens.hh, lens.s);
      u.i('uModel', lens.model);
      u.f3('uDist', lens.a, lens.b, lens.c);
      u.f2('uManual', lens.m, lens.ms);
      u.b('uUseTCA', !!lens.tca);
      const t = lens.tca || [1, 0, 0, 1, 0, 0];
      u.f3('uTcaR', t[0], t[1], t[2]);
      u.f3('uTcaB', t[3], t[4], t[5]);
      u.b('uUseVig', !!lens.vig);
      const v = lens.vig || [0, 0, 0];
      u.f3('uVig', v[0], v[1], v[2]);
      u.f2('uVigRE', lens.vigRatio, lens.vigExp);
    }

    u.i('uMode', o.before ? MODE_BEFORE : pr.mode);
    u.v3('uInvBase', pr.invBase);
    u.v3('uLo', pr.lo);
    u.v3('uScale', pr.scale);
    u.v3('uOffs', pr.offs);
    u.v3('uFlare', pr.flare);
    u.v3('uFadeA', pr.fadeA);
    u.v3('uShBlack', pr.shBlack);
    u.f('uStops', pr.stops);
    u.f('uSat', pr.sat);
    u.b('uUseMat', pr.useMat);
    u.m3('uMat', pr.mat);
    u.b('uUseCal', pr.useCal);
    u.m3('uCalC', pr.calC);
    u.v3('uCalB', pr.calB);
    u.f('uC', pr.c);
    u.f('uA', pr.A);
    u.f('uKn', pr.K);
    u.f('uW', pr.W);
    u.f('uBlack', pr.black);
    u.b('uStyle', !!pr.style);
    if (pr.style) u.fv('uKnots', pr.style);

    u.b('uPeak', !!o.peak);
    u.f('uPeakThr', num(o.peakThr, 0.35));
    u.v3('uPeakCol', o.peakCol || [1, 0.15, 0.1]);
    u.b('uClip', !!o.clip);
    u.b('uShowMask', !!o.showMask);
    u.b('uHasMask', this.hasMask);

    gl.drawArrays(gl.TRIANGLES, 0, 3);
  }

  // Uniform setters by name; names the compiler dropped are skipped.
  uniforms() {
    const gl = this.gl;
    const L = this.loc;
    return {
      i: (n, v) => L[n] && gl.uniform1i(L[n], v),
      b: (n, v) => L[n] && gl.uniform1i(L[n], v ? 1 : 0),
      f: (n, v) => L[n] && gl.uniform1f(L[n], v),
      f2: (n, a, b) => L[n] && gl.uniform2f(L[n], a, b),
      f3: (n, a, b, c) => L[n] && gl.uniform3f(L[n], a, b, c),
      f4: (n, a, b, c, d) => L[n] && gl.uniform4f(L[n], a, b, c, d),
      v3: (n, v) => L[n] && gl.uniform3f(L[n], v[0], v[1], v[2]),
      fv: (n, v) => L[n] && gl.uniform1fv(L[n], new Float32Array(v)),
      // Row-major nine numbers; GLSL matrices are column-major.
      m3: (n, m) => L[n] && gl.uniformMatrix3fv(L[n], false, [m[0], m[3], m[6], m[1], m[4], m[7], m[2], m[5], m[8]]),
    };
  }
}

function setFilter(gl, filter) {
  gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_MIN_FILTER, filter);
  gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_MAG_FILTER, filter);
  gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_WRAP_S, gl.CLAMP_TO_EDGE);
  gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_WRAP_T, gl.CLAMP_TO_EDGE);
}

// Compiles and links the program; throws the compiler's or linker's log.
function link(gl, vs, fs) {
  const compile = (type, text) => {
    const s = gl.createShader(type);
    gl.shaderSource(s, text);
    gl.compileShader(s);
    if (!gl.getShaderParameter(s, gl.COMPILE_STATUS)) throw new Error(gl.getShaderInfoLog(s) || 'shader compile failed');
    return s;
  };
  const prog = gl.createProgram();
  gl.attachShader(prog, compile(gl.VERTEX_SHADER, vs));
  gl.attachShader(prog, compile(gl.FRAGMENT_SHADER, fs));
  gl.linkProgram(prog);
  if (!gl.getProgramParameter(prog, gl.LINK_STATUS)) throw new Error(gl.getProgramInfoLog(prog) || 'program link failed');
  return prog;
}
