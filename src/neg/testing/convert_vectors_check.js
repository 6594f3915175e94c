// Recomputes every expected value of testdata/neg/convert-vectors.json in
// float64 from the case's derived converter fields, as a browser converter
// would, and reports values outside the file's tolerance. Run by
// neg_convert_vectors_test: node convert_vectors_check.js FILE
const fs = require('fs');
const f = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
const tol = f.tolerance;
const STEP = Math.pow(2, 22 / 4096);
function curve(px, x) {
  return px.A !== 0 ? px.A * Math.pow(x, px.c) / (Math.pow(x, px.c) + px.K) : x / px.W;
}
function tone(px, x) {
  if (!(x > 0)) return [0, 0];
  x = Math.min(Math.max(x, Math.pow(2, -16)), 64);
  const lo = curve(px, x / STEP), hi = curve(px, x * STEP);
  const slack = lo < px.black && hi > px.black ? (hi - px.black) / (1 - px.black) : 0;
  return [Math.max((curve(px, x) - px.black) / (1 - px.black), 0), slack];
}
function convert(px, calib, s) {
  const e = [0, 0, 0];
  if (px.mode === 2 || px.mode === 4) {
    for (let i = 0; i < 3; i++) {
      let x = px.invBase[i] * Math.max(s[i] - px.flare[i], 1e-6);
      if (px.shBlack[i] !== 0) x = Math.max((x - px.shBlack[i]) / (1 - px.shBlack[i]), 1e-6);
      if (px.fadeA[i] !== 1) x = Math.pow(x, px.fadeA[i]);
      e[i] = x;
    }
  } else {
    let d = [0, 1, 2].map(i => -Math.log10(Math.max(px.invBase[i] * Math.max(s[i] - px.flare[i], 1e-6), 1e-5)));
    if (px.mode === 1) { const m = (d[0] + d[1] + d[2]) / 3; d = [m, m, m]; }
    let L = [0, 1, 2].map(i => px.stops * ((d[i] - px.lo[i]) * px.scale[i] - 1));
    if (px.useCalib) {
      const C = calib.c, B = calib.b;
      L = [0, 1, 2].map(j => C[j][0] * L[0] + C[j][1] * L[1] + C[j][2] * L[2] + B[j]);
    }
    for (let i = 0; i < 3; i++) e[i] = Math.pow(2, Math.min(L[i], 100));
  }
  for (let i = 0; i < 3; i++) e[i] *= Math.pow(2, px.offs[i]);
  let v = e;
  if (px.useMat) {
    const M = px.mat;
    v = [0, 1, 2].map(i => M[i * 3] * e[0] + M[i * 3 + 1] * e[1] + M[i * 3 + 2] * e[2]);
  }
  const Y = 0.2126 * v[0] + 0.7152 * v[1] + 0.0722 * v[2];
  v = v.map(x => Y + (x - Y) * px.sat);
  if (px.mode !== 2 && px.mode !== 4 && px.W > 0) {
    const m = Math.max(v[0], v[1], v[2]);
    if (m > 0.75 * px.W) {
      const t = Math.min((m - 0.75 * px.W) / (1.25 * px.W), 1), k = (3 - 2 * t) * t * t;
      v = v.map(x => x + (m - x) * k);
    }
  }
  return v.map(x => tone(px, x));
}
let bad = 0, n = 0;
function check(name, px, calib, expected) {
  f.samples.forEach((s, k) => {
    const want = convert(px, calib, s);
    for (let i = 0; i < 3; i++) {
      n++;
      const [w, slack] = want[i], got = expected[k][i];
      if (!(Math.abs(got - w) <= tol.abs + tol.rel * Math.abs(w) + slack)) {
        if (bad++ < 10) console.log(`${name} sample ${k} channel ${i}: file ${got}, recomputed ${w}`);
      }
    }
  });
}
for (const c of f.cases) {
  check(c.name, c.pixel, c.recipe.calib, c.expected);
  if (c.browserExpected) {
    const px = Object.assign({}, c.pixel);
    px.offs = px.offs.map(o => o + 0.13 / Math.log10(2));
    check(c.name + " (browser)", px, c.recipe.calib, c.browserExpected);
  }
}
console.log(`${n} values, ${bad} outside the tolerance`);
process.exit(bad === 0 && n > 0 ? 0 : 1);
