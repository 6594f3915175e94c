#include <metal_stdlib>
using namespace metal;
// The GPU-resident picture: three W x H planes of linear light (red, green,
// blue), byte masks, the dust network's tiles cut from the planes, and the
// push-pull heal. Planes are floats row by row; byte masks are W*H bytes,
// row by row, packed four to a float word (the bytes past W*H are padding).
// Heal pyramid levels hold three planes one after another in natural log of
// light, with a weight plane beside them. Every kernel tests its coordinates
// against its size arguments, because a grid may be rounded up to whole
// groups.

// Mirrors v into [0, n) with the edge sample repeated (-1 -> 0, n -> n - 1),
// taken modulo 2n at once so that far indices cost no more than near ones.
int refl(int v, int n) {
  int p = 2 * n;
  v = v % p;
  if (v < 0) v += p;
  if (v >= n) v = p - 1 - v;
  return v;
}

// The lowbias32 integer mix (modulo 2^32).
uint hash(uint x) {
  x ^= x >> 16;
  x *= 0x7feb352du;
  x ^= x >> 15;
  x *= 0x846ca68bu;
  x ^= x >> 16;
  return x;
}

// Whether v is NaN, from its bits: the program is built with fast math,
// under which a comparison with NaN may answer anything.
int isNaNBits(float v) {
  union {
    float f;
    uint u;
  } b;
  b.f = v;
  return (b.u & 0x7fffffffu) > 0x7f800000u;
}

// Channel c of a level of w x h that is k times smaller than the pixel grid,
// bilinear at ((x + 0.5) / k - 0.5, (y + 0.5) / k - 0.5): neighbours clamped
// into the level, along x on both rows, then along y.
float upk(device float* v, int c, int x, int y, int k, int w, int h) {
  float fx = ((float)x + 0.5f) / (float)k - 0.5f;
  float fy = ((float)y + 0.5f) / (float)k - 0.5f;
  float flx = floor(fx);
  float fly = floor(fy);
  float ax = fx - flx;
  float ay = fy - fly;
  int ix = (int)flx;
  int iy = (int)fly;
  int x0 = clamp(ix, 0, w - 1);
  int x1 = clamp(ix + 1, 0, w - 1);
  int y0 = clamp(iy, 0, h - 1);
  int y1 = clamp(iy + 1, 0, h - 1);
  int o = c * w * h;
  float top = v[o + y0 * w + x0] * (1.0f - ax) + v[o + y0 * w + x1] * ax;
  float bottom = v[o + y1 * w + x0] * (1.0f - ax) + v[o + y1 * w + x1] * ax;
  return top * (1.0f - ay) + bottom * ay;
}

// The next coarser level, half the size.
float up(device float* v, int c, int x, int y, int w, int h) { return upk(v, c, x, y, 2, w, h); }

// 1. Rows y0 .. y0 + rows - 1 of the picture from a band of interleaved
// red, green, blue samples into the three planes.
kernel void deinterleave(device float* _p0 [[buffer(0)]], device float* _p1 [[buffer(1)]], device float* _p2 [[buffer(2)]], device float* _p3 [[buffer(3)]], constant int& _p4 [[buffer(4)]], constant int& _p5 [[buffer(5)]], constant int& _p6 [[buffer(6)]], uint3 _gid [[thread_position_in_grid]], uint3 _lid [[thread_position_in_threadgroup]], uint3 _grp [[threadgroup_position_in_grid]], uint3 _ngrp [[threadgroups_per_grid]], uint3 _gsz [[threads_per_grid]], uint3 _lsz [[threads_per_threadgroup]])
{
  device float* rgb = _p0;
  device float* p0 = _p1;
  device float* p1 = _p2;
  device float* p2 = _p3;
  int y0 = _p4;
  int rows = _p5;
  int W = _p6;
  int x = int(_gid.x);
  int y = int(_gid.y);
  if (x >= W || y >= rows) return;
  int i = y * W + x;
  int o = (y0 + y) * W + x;
  p0[o] = rgb[3 * i];
  p1[o] = rgb[3 * i + 1];
  p2[o] = rgb[3 * i + 2];
}

// 2. Area-average downscale of a W x H plane to w x h: each output pixel
// covers [x sx, (x + 1) sx) x [y sy, (y + 1) sy), sx = W / w, sy = H / h,
// and every source pixel weighs its overlap.
kernel void shrink(device float* _p0 [[buffer(0)]], device float* _p1 [[buffer(1)]], constant int& _p2 [[buffer(2)]], constant int& _p3 [[buffer(3)]], constant int& _p4 [[buffer(4)]], constant int& _p5 [[buffer(5)]], uint3 _gid [[thread_position_in_grid]], uint3 _lid [[thread_position_in_threadgroup]], uint3 _grp [[threadgroup_position_in_grid]], uint3 _ngrp [[threadgroups_per_grid]], uint3 _gsz [[threads_per_grid]], uint3 _lsz [[threads_per_threadgroup]])
{
  device float* src = _p0;
  device float* dst = _p1;
  int W = _p2;
  int H = _p3;
  int w = _p4;
  int h = _p5;
  int x = int(_gid.x);
  int y = int(_gid.y);
  if (x >= w || y >= h) return;
  float sx = (float)W / (float)w;
  float sy = (float)H / (float)h;
  float ax0 = (float)x * sx;
  float ax1 = (float)(x + 1) * sx;
  float ay0 = (float)y * sy;
  float ay1 = (float)(y + 1) * sy;
  int xs = max((int)floor(ax0), 0);
  int xe = min((int)ceil(ax1), W);
  int ys = max((int)floor(ay0), 0);
  int ye = min((int)ceil(ay1), H);
  float sum = 0.0f;
  float wsum = 0.0f;
  for (int yy = ys; yy < ye; yy++) {
    float wy = min(ay1, (float)(yy + 1)) - max(ay0, (float)yy);
    if (wy <= 0.0f) continue;
    for (int xx = xs; xx < xe; xx++) {
      float wx = min(ax1, (float)(xx + 1)) - max(ax0, (float)xx);
      if (wx <= 0.0f) continue;
      sum += src[yy * W + xx] * wx * wy;
      wsum += wx * wy;
    }
  }
  dst[y * w + x] = wsum > 0.0f ? sum / wsum : 0.0f;
}

// 3. One network tile of T x T whose core starts at (tx, ty), M pixels of
// margin mirrored beyond the edges: log2 of the light, floored at 1e-4.
kernel void extract(device float* _p0 [[buffer(0)]], device float* _p1 [[buffer(1)]], device float* _p2 [[buffer(2)]], device float* _p3 [[buffer(3)]], constant int& _p4 [[buffer(4)]], constant int& _p5 [[buffer(5)]], constant int& _p6 [[buffer(6)]], constant int& _p7 [[buffer(7)]], constant int& _p8 [[buffer(8)]], constant int& _p9 [[buffer(9)]], uint3 _gid [[thread_position_in_grid]], uint3 _lid [[thread_position_in_threadgroup]], uint3 _grp [[threadgroup_position_in_grid]], uint3 _ngrp [[threadgroups_per_grid]], uint3 _gsz [[threads_per_grid]], uint3 _lsz [[threads_per_threadgroup]])
{
  device float* p0 = _p0;
  device float* p1 = _p1;
  device float* p2 = _p2;
  device float* tile = _p3;
  int tx = _p4;
  int ty = _p5;
  int M = _p6;
  int T = _p7;
  int W = _p8;
  int H = _p9;
  int x = int(_gid.x);
  int y = int(_gid.y);
  if (x >= T || y >= T) return;
  int s = refl(ty - M + y, H) * W + refl(tx - M + x, W);
  int n = T * T;
  int o = y * T + x;
  tile[o] = log2(max(p0[s], 1e-4f));
  tile[n + o] = log2(max(p1[s], 1e-4f));
  tile[2 * n + o] = log2(max(p2[s], 1e-4f));
}

// 4. Partial sums of each channel of a tile of n values per channel: run
// over (items, 3) in groups of (256, 1); item i of channel c adds the values
// i, i + items, ...; each group halves its 256 sums to one, written to
// part[c * groups + group].
kernel void tilesum(device float* _p0 [[buffer(0)]], device float* _p1 [[buffer(1)]], constant int& _p2 [[buffer(2)]], uint3 _gid [[thread_position_in_grid]], uint3 _lid [[thread_position_in_threadgroup]], uint3 _grp [[threadgroup_position_in_grid]], uint3 _ngrp [[threadgroups_per_grid]], uint3 _gsz [[threads_per_grid]], uint3 _lsz [[threads_per_threadgroup]])
{
  device float* tile = _p0;
  device float* part = _p1;
  int n = _p2;
  threadgroup float acc[256];
  int i = int(_gid.x);
  int c = int(_gid.y);
  int l = int(_lid.x);
  int g = int(_grp.x);
  int groups = int(_ngrp.x);
  int items = int(_gsz.x);
  float s = 0.0f;
  for (int k = i; k < n; k += items) s += tile[c * n + k];
  acc[l] = s;
  threadgroup_barrier(mem_flags::mem_threadgroup);
  for (int step = 128; step > 0; step >>= 1) {
    if (l < step) acc[l] += acc[l + step];
    threadgroup_barrier(mem_flags::mem_threadgroup);
  }
  if (l == 0) part[c * groups + g] = acc[0];
}

// 5. Subtracts each channel's mean (the sum of its ngroups partial sums
// over n) from the channel's n values.
kernel void submean(device float* _p0 [[buffer(0)]], device float* _p1 [[buffer(1)]], constant int& _p2 [[buffer(2)]], constant int& _p3 [[buffer(3)]], uint3 _gid [[thread_position_in_grid]], uint3 _lid [[thread_position_in_threadgroup]], uint3 _grp [[threadgroup_position_in_grid]], uint3 _ngrp [[threadgroups_per_grid]], uint3 _gsz [[threads_per_grid]], uint3 _lsz [[threads_per_threadgroup]])
{
  device float* tile = _p0;
  device float* part = _p1;
  int ngroups = _p2;
  int n = _p3;
  int i = int(_gid.x);
  int c = int(_gid.y);
  if (i >= n || c >= 3) return;
  float s = 0.0f;
  for (int k = 0; k < ngroups; k++) s += part[c * ngroups + k];
  tile[c * n + i] = tile[c * n + i] - s / (float)n;
}

// 6. The cw x ch core of a tile's logits (T x T, margin M) into the plane
// dst (W wide) at (tx, ty), by maximum.
kernel void coremax(device float* _p0 [[buffer(0)]], device float* _p1 [[buffer(1)]], constant int& _p2 [[buffer(2)]], constant int& _p3 [[buffer(3)]], constant int& _p4 [[buffer(4)]], constant int& _p5 [[buffer(5)]], constant int& _p6 [[buffer(6)]], constant int& _p7 [[buffer(7)]], constant int& _p8 [[buffer(8)]], uint3 _gid [[thread_position_in_grid]], uint3 _lid [[thread_position_in_threadgroup]], uint3 _grp [[threadgroup_position_in_grid]], uint3 _ngrp [[threadgroups_per_grid]], uint3 _gsz [[threads_per_grid]], uint3 _lsz [[threads_per_threadgroup]])
{
  device float* logit = _p0;
  device float* dst = _p1;
  int tx = _p2;
  int ty = _p3;
  int M = _p4;
  int T = _p5;
  int cw = _p6;
  int ch = _p7;
  int W = _p8;
  int x = int(_gid.x);
  int y = int(_gid.y);
  if (x >= cw || y >= ch) return;
  int o = (ty + y) * W + tx + x;
  dst[o] = max(dst[o], logit[(y + M) * T + M + x]);
}

// 7. Sets n values to v.
kernel void fill(device float* _p0 [[buffer(0)]], constant float& _p1 [[buffer(1)]], constant int& _p2 [[buffer(2)]], uint3 _gid [[thread_position_in_grid]], uint3 _lid [[thread_position_in_threadgroup]], uint3 _grp [[threadgroup_position_in_grid]], uint3 _ngrp [[threadgroups_per_grid]], uint3 _gsz [[threads_per_grid]], uint3 _lsz [[threads_per_threadgroup]])
{
  device float* b = _p0;
  float v = _p1;
  int n = _p2;
  int i = int(_gid.x);
  if (i >= n) return;
  b[i] = v;
}

// 8. A w x h logit plane bilinearly up to W x H, into dst by maximum.
kernel void upmax(device float* _p0 [[buffer(0)]], device float* _p1 [[buffer(1)]], constant int& _p2 [[buffer(2)]], constant int& _p3 [[buffer(3)]], constant int& _p4 [[buffer(4)]], constant int& _p5 [[buffer(5)]], uint3 _gid [[thread_position_in_grid]], uint3 _lid [[thread_position_in_threadgroup]], uint3 _grp [[threadgroup_position_in_grid]], uint3 _ngrp [[threadgroups_per_grid]], uint3 _gsz [[threads_per_grid]], uint3 _lsz [[threads_per_threadgroup]])
{
  device float* src = _p0;
  device float* dst = _p1;
  int w = _p2;
  int h = _p3;
  int W = _p4;
  int H = _p5;
  int x = int(_gid.x);
  int y = int(_gid.y);
  if (x >= W || y >= H) return;
  float fx = ((float)x + 0.5f) * (float)w / (float)W - 0.5f;
  float fy = ((float)y + 0.5f) * (float)h / (float)H - 0.5f;
  float flx = floor(fx);
  float fly = floor(fy);
  float ax = fx - flx;
  float ay = fy - fly;
  int ix = (int)flx;
  int iy = (int)fly;
  int x0 = clamp(ix, 0, w - 1);
  int x1 = clamp(ix + 1, 0, w - 1);
  int y0 = clamp(iy, 0, h - 1);
  int y1 = clamp(iy + 1, 0, h - 1);
  float top = src[y0 * w + x0] * (1.0f - ax) + src[y0 * w + x1] * ax;
  float bottom = src[y1 * w + x0] * (1.0f - ax) + src[y1 * w + x1] * ax;
  int o = y * W + x;
  dst[o] = max(dst[o], top * (1.0f - ay) + bottom * ay);
}

// 9. Byte mask: 1 where the logit reaches t, else 0 (NaN: 0).
kernel void threshold(device float* _p0 [[buffer(0)]], device uchar* _p1 [[buffer(1)]], constant float& _p2 [[buffer(2)]], constant int& _p3 [[buffer(3)]], uint3 _gid [[thread_position_in_grid]], uint3 _lid [[thread_position_in_threadgroup]], uint3 _grp [[threadgroup_position_in_grid]], uint3 _ngrp [[threadgroups_per_grid]], uint3 _gsz [[threads_per_grid]], uint3 _lsz [[threads_per_threadgroup]])
{
  device float* logit = _p0;
  device uchar* mask = _p1;
  float t = _p2;
  int n = _p3;
  int i = int(_gid.x);
  if (i >= n) return;
  float l = logit[i];
  mask[i] = !isNaNBits(l) && l >= t ? 1 : 0;
}

// 10. Seeds for hysteresis: 2 where the logit reaches t, else 1 where it
// reaches lo, else 0 (NaN: 0, neither confident nor possible).
kernel void threshold2(device float* _p0 [[buffer(0)]], device uchar* _p1 [[buffer(1)]], constant float& _p2 [[buffer(2)]], constant float& _p3 [[buffer(3)]], constant int& _p4 [[buffer(4)]], uint3 _gid [[thread_position_in_grid]], uint3 _lid [[thread_position_in_threadgroup]], uint3 _grp [[threadgroup_position_in_grid]], uint3 _ngrp [[threadgroups_per_grid]], uint3 _gsz [[threads_per_grid]], uint3 _lsz [[threads_per_threadgroup]])
{
  device float* logit = _p0;
  device uchar* mask = _p1;
  float t = _p2;
  float lo = _p3;
  int n = _p4;
  int i = int(_gid.x);
  if (i >= n) return;
  float l = logit[i];
  mask[i] = isNaNBits(l) ? 0 : (l >= t ? 2 : (l >= lo ? 1 : 0));
}

// 11. A disc of radius r about (cx, cy) painted into a byte mask, over the
// box of bw x bh pixels from (x0, y0); distances from whole pixel positions.
kernel void spot(device uchar* _p0 [[buffer(0)]], constant float& _p1 [[buffer(1)]], constant float& _p2 [[buffer(2)]], constant float& _p3 [[buffer(3)]], constant int& _p4 [[buffer(4)]], constant int& _p5 [[buffer(5)]], constant int& _p6 [[buffer(6)]], constant int& _p7 [[buffer(7)]], constant int& _p8 [[buffer(8)]], uint3 _gid [[thread_position_in_grid]], uint3 _lid [[thread_position_in_threadgroup]], uint3 _grp [[threadgroup_position_in_grid]], uint3 _ngrp [[threadgroups_per_grid]], uint3 _gsz [[threads_per_grid]], uint3 _lsz [[threads_per_threadgroup]])
{
  device uchar* mask = _p0;
  float cx = _p1;
  float cy = _p2;
  float r = _p3;
  int x0 = _p4;
  int y0 = _p5;
  int bw = _p6;
  int bh = _p7;
  int W = _p8;
  int x = int(_gid.x);
  int y = int(_gid.y);
  if (x >= bw || y >= bh) return;
  int px = x0 + x;
  int py = y0 + y;
  float dx = (float)px - cx;
  float dy = (float)py - cy;
  if (dx * dx + dy * dy <= r * r) mask[py * W + px] = 1;
}

// 12. Row pass of a square dilation: one item per row; o is 1 where any
// byte of m within r columns (inside the row) is set, by a running count.
kernel void dilrow(device uchar* _p0 [[buffer(0)]], device uchar* _p1 [[buffer(1)]], constant int& _p2 [[buffer(2)]], constant int& _p3 [[buffer(3)]], constant int& _p4 [[buffer(4)]], uint3 _gid [[thread_position_in_grid]], uint3 _lid [[thread_position_in_threadgroup]], uint3 _grp [[threadgroup_position_in_grid]], uint3 _ngrp [[threadgroups_per_grid]], uint3 _gsz [[threads_per_grid]], uint3 _lsz [[threads_per_threadgroup]])
{
  device uchar* m = _p0;
  device uchar* o = _p1;
  int W = _p2;
  int H = _p3;
  int r = _p4;
  int y = int(_gid.x);
  if (y >= H) return;
  // A window wider than the row covers it all; this keeps x + r + 1 small.
  r = min(r, W);
  int row = y * W;
  int count = 0;
  for (int k = 0; k <= r && k < W; k++) count += m[row + k] != 0 ? 1 : 0;
  for (int x = 0; x < W; x++) {
    o[row + x] = count > 0 ? 1 : 0;
    int a = x + r + 1;
    if (a < W) count += m[row + a] != 0 ? 1 : 0;
    int b = x - r;
    if (b >= 0) count -= m[row + b] != 0 ? 1 : 0;
  }
}

// 13. Column pass of a square dilation: one item per column.
kernel void dilcol(device uchar* _p0 [[buffer(0)]], device uchar* _p1 [[buffer(1)]], constant int& _p2 [[buffer(2)]], constant int& _p3 [[buffer(3)]], constant int& _p4 [[buffer(4)]], uint3 _gid [[thread_position_in_grid]], uint3 _lid [[thread_position_in_threadgroup]], uint3 _grp [[threadgroup_position_in_grid]], uint3 _ngrp [[threadgroups_per_grid]], uint3 _gsz [[threads_per_grid]], uint3 _lsz [[threads_per_threadgroup]])
{
  device uchar* m = _p0;
  device uchar* o = _p1;
  int W = _p2;
  int H = _p3;
  int r = _p4;
  int x = int(_gid.x);
  if (x >= W) return;
  r = min(r, H);
  int count = 0;
  for (int k = 0; k <= r && k < H; k++) count += m[k * W + x] != 0 ? 1 : 0;
  for (int y = 0; y < H; y++) {
    o[y * W + x] = count > 0 ? 1 : 0;
    int a = y + r + 1;
    if (a < H) count += m[a * W + x] != 0 ? 1 : 0;
    int b = y - r;
    if (b >= 0) count -= m[b * W + x] != 0 ? 1 : 0;
  }
}

// 14. The first pyramid level (w x h) from the planes (W x H): the mean
// natural log (floored at 1e-6) of the pixels of each 2 x 2 block inside
// the picture and outside the context mask C; weight min(count, 1).
kernel void pull0(device float* _p0 [[buffer(0)]], device float* _p1 [[buffer(1)]], device float* _p2 [[buffer(2)]], device uchar* _p3 [[buffer(3)]], device float* _p4 [[buffer(4)]], device float* _p5 [[buffer(5)]], constant int& _p6 [[buffer(6)]], constant int& _p7 [[buffer(7)]], constant int& _p8 [[buffer(8)]], constant int& _p9 [[buffer(9)]], uint3 _gid [[thread_position_in_grid]], uint3 _lid [[thread_position_in_threadgroup]], uint3 _grp [[threadgroup_position_in_grid]], uint3 _ngrp [[threadgroups_per_grid]], uint3 _gsz [[threads_per_grid]], uint3 _lsz [[threads_per_threadgroup]])
{
  device float* p0 = _p0;
  device float* p1 = _p1;
  device float* p2 = _p2;
  device uchar* C = _p3;
  device float* v = _p4;
  device float* wt = _p5;
  int W = _p6;
  int H = _p7;
  int w = _p8;
  int h = _p9;
  int x = int(_gid.x);
  int y = int(_gid.y);
  if (x >= w || y >= h) return;
  float s0 = 0.0f;
  float s1 = 0.0f;
  float s2 = 0.0f;
  float count = 0.0f;
  for (int dy = 0; dy < 2; dy++) {
    int Y = 2 * y + dy;
    if (Y >= H) continue;
    for (int dx = 0; dx < 2; dx++) {
      int X = 2 * x + dx;
      if (X >= W) continue;
      int i = Y * W + X;
      if (C[i] != 0) continue;
      s0 += log(max(p0[i], 1e-6f));
      s1 += log(max(p1[i], 1e-6f));
      s2 += log(max(p2[i], 1e-6f));
      count += 1.0f;
    }
  }
  int o = y * w + x;
  int n = w * h;
  v[o] = count > 0.0f ? s0 / count : 0.0f;
  v[n + o] = count > 0.0f ? s1 / count : 0.0f;
  v[2 * n + o] = count > 0.0f ? s2 / count : 0.0f;
  wt[o] = min(count, 1.0f);
}

// 15. A coarser level (w2 x h2) from a finer one (w x h): the weighted mean
// of each 2 x 2 block inside the finer level; weight min(sum of weights, 1).
kernel void pull(device float* _p0 [[buffer(0)]], device float* _p1 [[buffer(1)]], device float* _p2 [[buffer(2)]], device float* _p3 [[buffer(3)]], constant int& _p4 [[buffer(4)]], constant int& _p5 [[buffer(5)]], constant int& _p6 [[buffer(6)]], constant int& _p7 [[buffer(7)]], uint3 _gid [[thread_position_in_grid]], uint3 _lid [[thread_position_in_threadgroup]], uint3 _grp [[threadgroup_position_in_grid]], uint3 _ngrp [[threadgroups_per_grid]], uint3 _gsz [[threads_per_grid]], uint3 _lsz [[threads_per_threadgroup]])
{
  device float* vf = _p0;
  device float* wf = _p1;
  device float* v = _p2;
  device float* wt = _p3;
  int w = _p4;
  int h = _p5;
  int w2 = _p6;
  int h2 = _p7;
  int x = int(_gid.x);
  int y = int(_gid.y);
  if (x >= w2 || y >= h2) return;
  int nf = w * h;
  float s0 = 0.0f;
  float s1 = 0.0f;
  float s2 = 0.0f;
  float sa = 0.0f;
  for (int dy = 0; dy < 2; dy++) {
    int Y = 2 * y + dy;
    if (Y >= h) continue;
    for (int dx = 0; dx < 2; dx++) {
      int X = 2 * x + dx;
      if (X >= w) continue;
      int i = Y * w + X;
      float a = wf[i];
      s0 += vf[i] * a;
      s1 += vf[nf + i] * a;
      s2 += vf[2 * nf + i] * a;
      sa += a;
    }
  }
  int o = y * w2 + x;
  int n = w2 * h2;
  v[o] = sa > 0.0f ? s0 / sa : 0.0f;
  v[n + o] = sa > 0.0f ? s1 / sa : 0.0f;
  v[2 * n + o] = sa > 0.0f ? s2 / sa : 0.0f;
  wt[o] = min(sa, 1.0f);
}

// 16. Fills a level (w x h) from the next coarser one (wc x hc) in place:
// v = v a + up(coarser) (1 - a), a being the level's weight.
kernel void push(device float* _p0 [[buffer(0)]], device float* _p1 [[buffer(1)]], device float* _p2 [[buffer(2)]], constant int& _p3 [[buffer(3)]], constant int& _p4 [[buffer(4)]], constant int& _p5 [[buffer(5)]], constant int& _p6 [[buffer(6)]], uint3 _gid [[thread_position_in_grid]], uint3 _lid [[thread_position_in_threadgroup]], uint3 _grp [[threadgroup_position_in_grid]], uint3 _ngrp [[threadgroups_per_grid]], uint3 _gsz [[threads_per_grid]], uint3 _lsz [[threads_per_threadgroup]])
{
  device float* v = _p0;
  device float* wt = _p1;
  device float* vc = _p2;
  int w = _p3;
  int h = _p4;
  int wc = _p5;
  int hc = _p6;
  int x = int(_gid.x);
  int y = int(_gid.y);
  if (x >= w || y >= h) return;
  int o = y * w + x;
  int n = w * h;
  float a = wt[o];
  for (int c = 0; c < 3; c++) v[c * n + o] = v[c * n + o] * a + up(vc, c, x, y, wc, hc) * (1.0f - a);
}

// 17. The masked pixels of the planes: the smooth fill of level 0 plus the
// detail of a clean donor of similar level-j brightness on rings of 3 to
// 192 pixels, or grain noise of the curve g (Lo, Step, then per band the
// sigmas shared, red, green, blue) when no ring has a donor.
kernel void push0(device float* _p0 [[buffer(0)]], device float* _p1 [[buffer(1)]], device float* _p2 [[buffer(2)]], device uchar* _p3 [[buffer(3)]], device float* _p4 [[buffer(4)]], constant int& _p5 [[buffer(5)]], constant int& _p6 [[buffer(6)]], constant int& _p7 [[buffer(7)]], constant int& _p8 [[buffer(8)]], device float* _p9 [[buffer(9)]], device uchar* _p10 [[buffer(10)]], device float* _p11 [[buffer(11)]], constant int& _p12 [[buffer(12)]], constant int& _p13 [[buffer(13)]], constant int& _p14 [[buffer(14)]], uint3 _gid [[thread_position_in_grid]], uint3 _lid [[thread_position_in_threadgroup]], uint3 _grp [[threadgroup_position_in_grid]], uint3 _ngrp [[threadgroups_per_grid]], uint3 _gsz [[threads_per_grid]], uint3 _lsz [[threads_per_threadgroup]])
{
  device float* p0 = _p0;
  device float* p1 = _p1;
  device float* p2 = _p2;
  device uchar* mask = _p3;
  device float* v0 = _p4;
  int W = _p5;
  int H = _p6;
  int w0 = _p7;
  int h0 = _p8;
  device float* g = _p9;
  device uchar* C = _p10;
  device float* vj = _p11;
  int wj = _p12;
  int hj = _p13;
  int k = _p14;
  int x = int(_gid.x);
  int y = int(_gid.y);
  if (x >= W || y >= H) return;
  int i = y * W + x;
  if (mask[i] == 0) return;
  float l0 = up(v0, 0, x, y, w0, h0);
  float l1 = up(v0, 1, x, y, w0, h0);
  float l2 = up(v0, 2, x, y, w0, h0);
  uint ui = (uint)i;
  uint h1 = hash(4u * ui + 1u);
  uint h2 = hash(4u * ui + 2u);
  uint h3 = hash(4u * ui + 3u);
  uint h4 = hash(4u * ui + 4u);
  float ks = upk(vj, 1, x, y, k, wj, hj);
  int tx = -1;
  int ty = -1;
  int start = (int)(h1 % 8u);
  for (int D = 3; D <= 192 && tx < 0; D *= 2) {
    float best = 0.0f;
    for (int q = 0; q < 8; q++) {
      // The directions in cyclic order (1, 0), (1, 1), (0, 1), (-1, 1),
      // (-1, 0), (-1, -1), (0, -1), (1, -1).
      int d = (start + q) % 8;
      int dx = (d == 0 || d == 1 || d == 7) ? 1 : ((d >= 3 && d <= 5) ? -1 : 0);
      int dy = (d >= 1 && d <= 3) ? 1 : ((d >= 5) ? -1 : 0);
      int s = (int)((h2 >> (uint)(4 * q)) & 3u) - 1;
      int cx = x + dx * D + s;
      int cy = y + dy * D - s;
      if (cx < 0 || cy < 0 || cx >= W || cy >= H) continue;
      if (C[cy * W + cx] != 0) continue;
      float dist = fabs(upk(vj, 1, cx, cy, k, wj, hj) - ks);
      if (tx < 0 || dist < best) {
        best = dist;
        tx = cx;
        ty = cy;
      }
    }
  }
  if (tx >= 0) {
    int t = ty * W + tx;
    p0[i] = exp(l0 + log(max(p0[t], 1e-6f)) - upk(vj, 0, tx, ty, k, wj, hj));
    p1[i] = exp(l1 + log(max(p1[t], 1e-6f)) - upk(vj, 1, tx, ty, k, wj, hj));
    p2[i] = exp(l2 + log(max(p2[t], 1e-6f)) - upk(vj, 2, tx, ty, k, wj, hj));
    return;
  }
  float u1 = (float)((h1 >> 8) + 1u) / 16777217.0f;
  float u2 = (float)(h2 >> 8) / 16777216.0f;
  float u3 = (float)((h3 >> 8) + 1u) / 16777217.0f;
  float u4 = (float)(h4 >> 8) / 16777216.0f;
  float r1 = sqrt(-2.0f * log(u1));
  float r2 = sqrt(-2.0f * log(u3));
  float z0 = r1 * cos(6.2831853f * u2);
  float z1 = r1 * sin(6.2831853f * u2);
  float z2 = r2 * cos(6.2831853f * u4);
  float z3 = r2 * sin(6.2831853f * u4);
  float lo = g[0];
  float step = g[1];
  float f = step > 0.0f ? (l1 - lo) / step - 0.5f : 0.0f;
  // Held in [-1, 16] (NaN as -1) before the band is taken: the same bands.
  if (!(f > -1.0f)) f = -1.0f;
  if (f > 16.0f) f = 16.0f;
  float fb = floor(f);
  int b = (int)fb;
  float a = f - fb;
  if (b < 0) {
    b = 0;
    a = 0.0f;
  }
  if (b >= 15) {
    b = 15;
    a = 0.0f;
  }
  int b2 = min(b + 1, 15);
  float ss = g[2 + 4 * b] + (g[2 + 4 * b2] - g[2 + 4 * b]) * a;
  float sr = g[3 + 4 * b] + (g[3 + 4 * b2] - g[3 + 4 * b]) * a;
  float sg = g[4 + 4 * b] + (g[4 + 4 * b2] - g[4 + 4 * b]) * a;
  float sb = g[5 + 4 * b] + (g[5 + 4 * b2] - g[5 + 4 * b]) * a;
  float gs = ss * z0;
  p0[i] = exp(l0 + gs + sr * z1);
  p1[i] = exp(l1 + gs + sg * z2);
  p2[i] = exp(l2 + gs + sb * z3);
}
