#include <metal_stdlib>
using namespace metal;
// The dust network's full-size pass on the device: the picture's log planes
// are made once, and each 2048-pixel tile's network input is cut from them.
// Planes are W x H floats, row by row; a tile's input is three planes of
// T x T floats, red, green, blue. Every kernel tests its coordinates against
// its size arguments, because a grid may be rounded up to whole groups.

// Mirrors v into [0, n) with the edge sample repeated (-1 -> 0, n -> n - 1),
// taken modulo 2n at once so that far indices cost no more than near ones.
int refl(int v, int n) {
  int p = 2 * n;
  v = v % p;
  if (v < 0) v += p;
  if (v >= n) v = p - 1 - v;
  return v;
}

// log2 of rows y0 .. y0 + rows - 1 of the picture from a band of interleaved
// red, green, blue samples (rows x W pixels), floored at 1e-4.
kernel void logplanes(device float* _p0 [[buffer(0)]], device float* _p1 [[buffer(1)]], device float* _p2 [[buffer(2)]], device float* _p3 [[buffer(3)]], constant int& _p4 [[buffer(4)]], constant int& _p5 [[buffer(5)]], constant int& _p6 [[buffer(6)]], uint3 _gid [[thread_position_in_grid]], uint3 _lid [[thread_position_in_threadgroup]], uint3 _grp [[threadgroup_position_in_grid]], uint3 _ngrp [[threadgroups_per_grid]], uint3 _gsz [[threads_per_grid]], uint3 _lsz [[threads_per_threadgroup]])
{
  device float* band = _p0;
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
  p0[o] = log2(max(band[3 * i], 1e-4f));
  p1[o] = log2(max(band[3 * i + 1], 1e-4f));
  p2[o] = log2(max(band[3 * i + 2], 1e-4f));
}

// One tile of T x T whose core starts at (tx, ty), M pixels of margin,
// mirrored beyond the picture's edges.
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
  tile[o] = p0[s];
  tile[n + o] = p1[s];
  tile[2 * n + o] = p2[s];
}

// Partial sums of each channel of a tile of n values per channel: run over
// (items, 3) in groups of (256, 1); item i of channel c adds the values i,
// i + items, ... and each group halves its 256 sums to one, written to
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

// Subtracts each channel's mean (the sum of its ngroups partial sums over n)
// from the channel's n values.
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

// The cw x ch core of a tile's logits (T x T, margin M) into out, cw floats
// a row.
kernel void core(device float* _p0 [[buffer(0)]], device float* _p1 [[buffer(1)]], constant int& _p2 [[buffer(2)]], constant int& _p3 [[buffer(3)]], constant int& _p4 [[buffer(4)]], constant int& _p5 [[buffer(5)]], uint3 _gid [[thread_position_in_grid]], uint3 _lid [[thread_position_in_threadgroup]], uint3 _grp [[threadgroup_position_in_grid]], uint3 _ngrp [[threadgroups_per_grid]], uint3 _gsz [[threads_per_grid]], uint3 _lsz [[threads_per_threadgroup]])
{
  device float* logit = _p0;
  device float* out = _p1;
  int M = _p2;
  int T = _p3;
  int cw = _p4;
  int ch = _p5;
  int x = int(_gid.x);
  int y = int(_gid.y);
  if (x >= cw || y >= ch) return;
  out[y * cw + x] = logit[(y + M) * T + M + x];
}
