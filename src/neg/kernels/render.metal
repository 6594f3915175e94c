#include <metal_stdlib>
using namespace metal;
// The renderer on the GPU: one work item per output pixel does the
// geometry (fine turn and crop, or the keystone), the taking-lens
// correction per channel, the pixel converter with its tone table and the
// optional unsharp mask, in 32-bit floats.
//
// P is the parameter array of gpurender.cpp (99 floats):
//   0-2 inverse base, 3-5 flare, 6-8 density level, 9-11 density scale,
//   12 stops, 13-15 exposure gain (2^offs), 16 saturation, 17 white point W
//   (0 = no roll-off), 18 mode (0 colour negative, 1 bw, 2 e6, 4 pos),
//   19 calibration on, 20-28 its matrix C, 29-31 its offsets B, 32 colour
//   matrix on, 33-41 the matrix, 42-43 cos and sin of the turn, 44-45 the
//   turn's centre, 46-47 the crop origin, 48 source pixels per output pixel,
//   49-50 source width and height, 51 sharpening gain, 52-54 slide fade
//   exponents, 55-63 keystone map, 64 keystone on, 65-66 1 / output width
//   and height (keystone), 67-69 slide black, 70 lens on, 71-72 output
//   size, 73 distortion model, 74-76 its coefficients, 77 manual k1,
//   78-80 half width, half height and zoom, 81 colour fringe on,
//   82-87 its coefficients, 88 vignetting on, 89-91 its coefficients,
//   92-93 vignetting radius ratio and exponent, 94-97 gate CU CV SU SV,
//   98 manual radius scale.
//
// The tone table holds 4097 entries over log2 light from -16 to 6.
// Grids may be rounded up to whole groups: items outside do nothing.

typedef struct {
  float c[3];
} rgb3;

typedef struct {
  float x[3];
  float y[3];
  float gain;
} lensPos;

// The tone table at linear value v: 0 for v <= 0 (and NaN), the ends
// beyond the table, linear in log2 v between entries.
float toneAt(device const float* lut, float v) {
  if (!(v > 0.0f)) return 0.0f;
  float l = (log2(v) + 16.0f) / 22.0f * 4096.0f;
  if (l <= 0.0f) return lut[0];
  if (l >= 4096.0f) return lut[4096];
  int i = (int)l;
  float f = l - (float)i;
  return (1.0f - f) * lut[i] + f * lut[i + 1];
}

// One linear sample to the display-referred output.
rgb3 convertRGB(device const float* P, device const float* lut, rgb3 in) {
  int mode = (int)P[18];
  float e[3];
  if (mode == 2 || mode == 4) {
    for (int i = 0; i < 3; i++) {
      float v = fmax(in.c[i] - P[3 + i], 0.000001f);
      float t = P[i] * v;
      float sb = P[67 + i];
      if (sb != 0.0f) t = fmax((t - sb) / (1.0f - sb), 0.000001f);
      float fa = P[52 + i];
      if (fa != 1.0f) t = pow(t, fa);
      e[i] = t;
    }
  } else {
    float d[3];
    for (int i = 0; i < 3; i++) {
      float v = fmax(in.c[i] - P[3 + i], 0.000001f);
      d[i] = -log2(fmax(P[i] * v, 0.00001f)) * 0.30102999566f;
    }
    if (mode == 1) {
      float m = (d[0] + d[1] + d[2]) / 3.0f;
      d[0] = m;
      d[1] = m;
      d[2] = m;
    }
    float L[3];
    for (int i = 0; i < 3; i++) L[i] = P[12] * ((d[i] - P[6 + i]) * P[9 + i] - 1.0f);
    if (P[19] != 0.0f) {
      float M[3];
      for (int i = 0; i < 3; i++) M[i] = P[20 + 3 * i] * L[0] + P[21 + 3 * i] * L[1] + P[22 + 3 * i] * L[2] + P[29 + i];
      for (int i = 0; i < 3; i++) L[i] = M[i];
    }
    // Held at 100 stops: beyond that float overflows and the matrix and
    // roll-off would make NaN of it (the CPU converter's limit).
    for (int i = 0; i < 3; i++) e[i] = exp2(fmin(L[i], 100.0f));
  }
  for (int i = 0; i < 3; i++) e[i] *= P[13 + i];
  if (P[32] != 0.0f) {
    float s[3];
    for (int i = 0; i < 3; i++) s[i] = e[i];
    for (int i = 0; i < 3; i++) e[i] = P[33 + 3 * i] * s[0] + P[34 + 3 * i] * s[1] + P[35 + 3 * i] * s[2];
  }
  float Y = 0.2126f * e[0] + 0.7152f * e[1] + 0.0722f * e[2];
  for (int i = 0; i < 3; i++) e[i] = Y + (e[i] - Y) * P[16];
  float W = P[17];
  if (mode != 2 && mode != 4 && W > 0.0f) {
    float m = fmax(fmax(e[0], e[1]), e[2]);
    if (m > 0.75f * W) {
      float t = fmin((m - 0.75f * W) / (1.25f * W), 1.0f);
      float s = (3.0f - 2.0f * t) * t * t;
      for (int i = 0; i < 3; i++) e[i] = e[i] + (m - e[i]) * s;
    }
  }
  rgb3 out;
  for (int i = 0; i < 3; i++) out.c[i] = toneAt(lut, e[i]);
  return out;
}

// The lens map of output pixel (x, y): each channel's position in output
// pixels and the vignetting gain.
lensPos lensMap(device const float* P, int x, int y) {
  float W = P[71];
  float H = P[72];
  float CU = P[94];
  float CV = P[95];
  float SU = P[96];
  float SV = P[97];
  float HW = P[78];
  float HH = P[79];
  float hx = ((((float)x + 0.5f) / W - CU) * SU * HW) * P[80];
  float hy = ((((float)y + 0.5f) / H - CV) * SV * HH) * P[80];
  float r = sqrt(hx * hx + hy * hy);
  float q = r * r;
  int model = (int)P[73];
  float a = P[74];
  float b = P[75];
  float c = P[76];
  float k = 1.0f;
  if (model == 1) k = a * q + (1.0f - a);
  if (model == 2) k = (a * q + 1.0f) + (b * q) * q;
  if (model == 3) k = ((((c * r + ((a * q) * r + b * q)) + 1.0f) - a) - b) - c;
  float M = P[77];
  if (M != 0.0f) k *= P[98] * (M * q) + (1.0f - M);
  float rd = r * k;
  float ku[3];
  ku[0] = k;
  ku[1] = k;
  ku[2] = k;
  if (P[81] != 0.0f) {
    ku[0] = ((P[83] * rd + (P[84] * rd) * rd) + P[82]) * k;
    ku[2] = ((P[86] * rd + (P[87] * rd) * rd) + P[85]) * k;
  }
  lensPos p;
  for (int j = 0; j < 3; j++) {
    p.x[j] = (CU + (hx * ku[j]) / (HW * SU)) * W;
    p.y[j] = (CV + (hy * ku[j]) / (HH * SV)) * H;
  }
  p.gain = 1.0f;
  if (P[88] != 0.0f) {
    float diag = sqrt(HW * HW + HH * HH);
    float t = rd;
    if (diag > 0.0f && t > diag) t = diag;
    t = t * P[92];
    float t2 = t * t;
    float f = (((P[91] * t2) * t2) * t2) + ((1.0f + P[89] * t2) + (P[90] * t2) * t2);
    if (f > 0.05f) p.gain = pow(f, P[93]);
  }
  return p;
}

// An output position (fx, fy) in pixels to the oriented picture: through
// the keystone, or the crop, scale and turn. x in .c[0], y in .c[1].
rgb3 toOriented(device const float* P, float fx, float fy) {
  rgb3 o;
  o.c[2] = 0.0f;
  if (P[64] != 0.0f) {
    float u = fx * P[65];
    float v = fy * P[66];
    float d = (P[62] * v + P[61] * u) + P[63];
    o.c[0] = ((P[56] * v + P[55] * u) + P[57]) / d;
    o.c[1] = ((P[59] * v + P[58] * u) + P[60]) / d;
    return o;
  }
  float px = (fx * P[48] + P[46]) - P[44];
  float py = (fy * P[48] + P[47]) - P[45];
  o.c[0] = P[44] + (px * P[42] - py * P[43]);
  o.c[1] = (py * P[42] + px * P[43]) + P[45];
  return o;
}

// The bilinear weights of one axis at position v (pixel centres at
// integer + 0.5) on n samples: lower index in .c[0], upper in .c[1], the
// fraction in .c[2].
rgb3 axisAt(float v, int n) {
  float f = fmin(fmax(v - 0.5f, -1.0f), (float)n);
  float i0 = floor(f);
  rgb3 l;
  l.c[2] = f - i0;
  int i = (int)i0;
  l.c[0] = (float)clamp(i, 0, n - 1);
  l.c[1] = (float)clamp(i + 1, 0, n - 1);
  return l;
}

// Channel ch of the source at oriented position (sx, sy). Interleaved
// (planar 0): src holds source rows row0 .. row0 + rows - 1 of a
// P[49] x P[50] picture. Planar: r, g, b are whole P[49] x P[50] planes
// that turns quarter turns and the mirror make into the oriented picture.
float sampleAt(device const float* P, device const float* src, device const float* pr,
               device const float* pg, device const float* pb, int planar, int row0, int rows, int turns,
               int mirror, int ch, float sx, float sy) {
  int W = (int)P[49];
  int H = (int)P[50];
  float x = sx;
  float y = sy;
  if (planar != 0) {
    float fw = (float)W;
    float fh = (float)H;
    if (turns == 1) {
      x = sy;
      y = fh - sx;
    } else if (turns == 2) {
      x = fw - sx;
      y = fh - sy;
    } else if (turns == 3) {
      x = fw - sy;
      y = sx;
    }
    if (mirror != 0) x = fw - x;
  }
  rgb3 ax = axisAt(x, W);
  rgb3 ay = axisAt(y, H);
  int xa = (int)ax.c[0];
  int xb = (int)ax.c[1];
  int ya = (int)ay.c[0];
  int yb = (int)ay.c[1];
  float p00;
  float p10;
  float p01;
  float p11;
  if (planar != 0) {
    device const float* pl = ch == 0 ? pr : (ch == 1 ? pg : pb);
    p00 = pl[ya * W + xa];
    p10 = pl[ya * W + xb];
    p01 = pl[yb * W + xa];
    p11 = pl[yb * W + xb];
  } else {
    ya = clamp(ya - row0, 0, rows - 1);
    yb = clamp(yb - row0, 0, rows - 1);
    p00 = src[(ya * W + xa) * 3 + ch];
    p10 = src[(ya * W + xb) * 3 + ch];
    p01 = src[(yb * W + xa) * 3 + ch];
    p11 = src[(yb * W + xb) * 3 + ch];
  }
  float top = p00 + (p10 - p00) * ax.c[2];
  float bottom = p01 + (p11 - p01) * ax.c[2];
  return top + (bottom - top) * ay.c[2];
}

// The converted value of output pixel (x, y).
rgb3 pixelAt(device const float* P, device const float* lut, device const float* src,
             device const float* pr, device const float* pg, device const float* pb, int planar, int row0,
             int rows, int turns, int mirror, int x, int y) {
  rgb3 s;
  if (P[70] != 0.0f) {
    lensPos lp = lensMap(P, x, y);
    for (int j = 0; j < 3; j++) {
      rgb3 o = toOriented(P, lp.x[j], lp.y[j]);
      s.c[j] = sampleAt(P, src, pr, pg, pb, planar, row0, rows, turns, mirror, j, o.c[0], o.c[1]) * lp.gain;
    }
  } else {
    rgb3 o = toOriented(P, (float)x + 0.5f, (float)y + 0.5f);
    for (int j = 0; j < 3; j++) {
      s.c[j] = sampleAt(P, src, pr, pg, pb, planar, row0, rows, turns, mirror, j, o.c[0], o.c[1]);
    }
  }
  return convertRGB(P, lut, s);
}

// Output pixel (x, y) with the unsharp mask: the luminance of its 3 x 3
// neighbours inside the output picture (each computed in full), weights 2
// at the centre, 1 on the edges and 0.5 on the corners.
rgb3 sharpenedAt(device const float* P, device const float* lut, device const float* src,
                 device const float* pr, device const float* pg, device const float* pb, int planar,
                 int row0, int rows, int turns, int mirror, int x, int y, int outW, int outH) {
  rgb3 c = pixelAt(P, lut, src, pr, pg, pb, planar, row0, rows, turns, mirror, x, y);
  float a = P[51];
  if (!(a > 0.0f)) return c;
  float Yc = 0.2126f * c.c[0] + 0.7152f * c.c[1] + 0.0722f * c.c[2];
  if (!(Yc > 0.000001f)) return c;
  float sum = 0.0f;
  float wsum = 0.0f;
  for (int dy = -1; dy <= 1; dy++) {
    int yy = y + dy;
    if (yy < 0 || yy >= outH) continue;
    for (int dx = -1; dx <= 1; dx++) {
      int xx = x + dx;
      if (xx < 0 || xx >= outW) continue;
      float wt = (dx == 0 && dy == 0) ? 2.0f : ((dx == 0 || dy == 0) ? 1.0f : 0.5f);
      float Yn = Yc;
      if (dx != 0 || dy != 0) {
        rgb3 n = pixelAt(P, lut, src, pr, pg, pb, planar, row0, rows, turns, mirror, xx, yy);
        Yn = 0.2126f * n.c[0] + 0.7152f * n.c[1] + 0.0722f * n.c[2];
      }
      sum += wt * Yn;
      wsum += wt;
    }
  }
  float m = sum / wsum;
  float f = clamp((Yc + (Yc - m) * a) / Yc, 0.5f, 2.0f);
  for (int i = 0; i < 3; i++) c.c[i] *= f;
  return c;
}

// Output rows y0 .. y0 + bandRows - 1 from an interleaved band of source
// rows row0 .. row0 + rows - 1; dst holds the band's rows, 3 floats a
// pixel.
kernel void render(device const float* _p0 [[buffer(0)]], device float* _p1 [[buffer(1)]], device const float* _p2 [[buffer(2)]], device const float* _p3 [[buffer(3)]], constant int& _p4 [[buffer(4)]], constant int& _p5 [[buffer(5)]], constant int& _p6 [[buffer(6)]], constant int& _p7 [[buffer(7)]], constant int& _p8 [[buffer(8)]], constant int& _p9 [[buffer(9)]], uint3 _gid [[thread_position_in_grid]], uint3 _lid [[thread_position_in_threadgroup]], uint3 _grp [[threadgroup_position_in_grid]], uint3 _ngrp [[threadgroups_per_grid]], uint3 _gsz [[threads_per_grid]], uint3 _lsz [[threads_per_threadgroup]])
{
  device const float* src = _p0;
  device float* dst = _p1;
  device const float* P = _p2;
  device const float* lut = _p3;
  int row0 = _p4;
  int rows = _p5;
  int outW = _p6;
  int outH = _p7;
  int y0 = _p8;
  int bandRows = _p9;
  int x = int(_gid.x);
  int by = int(_gid.y);
  if (x >= outW || by >= bandRows) return;
  int y = y0 + by;
  if (y >= outH) return;
  rgb3 c = sharpenedAt(P, lut, src, src, src, src, 0, row0, rows, 0, 0, x, y, outW, outH);
  int o = (by * outW + x) * 3;
  dst[o] = c.c[0];
  dst[o + 1] = c.c[1];
  dst[o + 2] = c.c[2];
}

// The same from three whole planes, with turns quarter turns (0 to 3) and
// the mirror folded into the sampling.
kernel void renderp(device const float* _p0 [[buffer(0)]], device const float* _p1 [[buffer(1)]], device const float* _p2 [[buffer(2)]], device float* _p3 [[buffer(3)]], device const float* _p4 [[buffer(4)]], device const float* _p5 [[buffer(5)]], constant int& _p6 [[buffer(6)]], constant int& _p7 [[buffer(7)]], constant int& _p8 [[buffer(8)]], constant int& _p9 [[buffer(9)]], constant int& _p10 [[buffer(10)]], constant int& _p11 [[buffer(11)]], uint3 _gid [[thread_position_in_grid]], uint3 _lid [[thread_position_in_threadgroup]], uint3 _grp [[threadgroup_position_in_grid]], uint3 _ngrp [[threadgroups_per_grid]], uint3 _gsz [[threads_per_grid]], uint3 _lsz [[threads_per_threadgroup]])
{
  device const float* r = _p0;
  device const float* g = _p1;
  device const float* b = _p2;
  device float* dst = _p3;
  device const float* P = _p4;
  device const float* lut = _p5;
  int turns = _p6;
  int mirror = _p7;
  int outW = _p8;
  int outH = _p9;
  int y0 = _p10;
  int bandRows = _p11;
  int x = int(_gid.x);
  int by = int(_gid.y);
  if (x >= outW || by >= bandRows) return;
  int y = y0 + by;
  if (y >= outH) return;
  rgb3 c = sharpenedAt(P, lut, r, r, g, b, 1, 0, 0, turns, mirror, x, y, outW, outH);
  int o = (by * outW + x) * 3;
  dst[o] = c.c[0];
  dst[o + 1] = c.c[1];
  dst[o + 2] = c.c[2];
}
