#include <metal_stdlib>
using namespace metal;
// The network layers on the GPU. Maps are planar float planes (channel c at
// c*W*H, row by row). Every kernel tests its coordinates against its size
// arguments, because a grid may be rounded up to whole threadgroups.

// 3x3 cross-correlation with zero padding: one item per output pixel (x, y)
// and output channel o. Weights are [o][c][dy+1][dx+1] from woff, biases
// from boff, in the model's packed weight buffer.
kernel void conv3(device float* _p0 [[buffer(0)]], device float* _p1 [[buffer(1)]], device float* _p2 [[buffer(2)]], constant int& _p3 [[buffer(3)]], constant int& _p4 [[buffer(4)]], constant int& _p5 [[buffer(5)]], constant int& _p6 [[buffer(6)]], constant int& _p7 [[buffer(7)]], constant int& _p8 [[buffer(8)]], constant int& _p9 [[buffer(9)]], uint3 _gid [[thread_position_in_grid]], uint3 _lid [[thread_position_in_threadgroup]], uint3 _grp [[threadgroup_position_in_grid]], uint3 _ngrp [[threadgroups_per_grid]], uint3 _gsz [[threads_per_grid]], uint3 _lsz [[threads_per_threadgroup]])
{
  device float* in = _p0;
  device float* out = _p1;
  device float* wt = _p2;
  int woff = _p3;
  int boff = _p4;
  int cin = _p5;
  int cout = _p6;
  int W = _p7;
  int H = _p8;
  int relu = _p9;
  int x = int(_gid.x);
  int y = int(_gid.y);
  int o = int(_gid.z);
  if (x >= W || y >= H || o >= cout) return;
  float s = wt[boff + o];
  for (int c = 0; c < cin; c++) {
    int plane = c * W * H;
    int k = woff + (o * cin + c) * 9;
    for (int dy = -1; dy <= 1; dy++) {
      int yy = y + dy;
      if (yy < 0 || yy >= H) continue;
      for (int dx = -1; dx <= 1; dx++) {
        int xx = x + dx;
        if (xx < 0 || xx >= W) continue;
        s += in[plane + yy * W + xx] * wt[k + (dy + 1) * 3 + dx + 1];
      }
    }
  }
  if (relu != 0) s = max(s, 0.0f);
  out[o * W * H + y * W + x] = s;
}

// 2x2 max pooling of C planes of W x H (the input size) into planes of
// W/2 x H/2; an odd last row or column is dropped.
kernel void pool2(device float* _p0 [[buffer(0)]], device float* _p1 [[buffer(1)]], constant int& _p2 [[buffer(2)]], constant int& _p3 [[buffer(3)]], constant int& _p4 [[buffer(4)]], uint3 _gid [[thread_position_in_grid]], uint3 _lid [[thread_position_in_threadgroup]], uint3 _grp [[threadgroup_position_in_grid]], uint3 _ngrp [[threadgroups_per_grid]], uint3 _gsz [[threads_per_grid]], uint3 _lsz [[threads_per_threadgroup]])
{
  device float* in = _p0;
  device float* out = _p1;
  int C = _p2;
  int W = _p3;
  int H = _p4;
  int x = int(_gid.x);
  int y = int(_gid.y);
  int c = int(_gid.z);
  int ow = W / 2;
  int oh = H / 2;
  if (x >= ow || y >= oh || c >= C) return;
  int p = c * W * H + 2 * y * W + 2 * x;
  float m = max(max(in[p], in[p + 1]), max(in[p + W], in[p + W + 1]));
  out[c * ow * oh + y * ow + x] = m;
}

// Nearest 2x up-sampling of the Ca planes of a (W/2 x H/2) followed by a
// copy of the Cb planes of b (W x H); W and H are the output size.
kernel void upcat(device float* _p0 [[buffer(0)]], device float* _p1 [[buffer(1)]], device float* _p2 [[buffer(2)]], constant int& _p3 [[buffer(3)]], constant int& _p4 [[buffer(4)]], constant int& _p5 [[buffer(5)]], constant int& _p6 [[buffer(6)]], uint3 _gid [[thread_position_in_grid]], uint3 _lid [[thread_position_in_threadgroup]], uint3 _grp [[threadgroup_position_in_grid]], uint3 _ngrp [[threadgroups_per_grid]], uint3 _gsz [[threads_per_grid]], uint3 _lsz [[threads_per_threadgroup]])
{
  device float* a = _p0;
  device float* b = _p1;
  device float* out = _p2;
  int Ca = _p3;
  int Cb = _p4;
  int W = _p5;
  int H = _p6;
  int x = int(_gid.x);
  int y = int(_gid.y);
  int c = int(_gid.z);
  if (x >= W || y >= H || c >= Ca + Cb) return;
  float v;
  if (c < Ca) {
    int hw = W / 2;
    int hh = H / 2;
    v = a[c * hw * hh + (y / 2) * hw + x / 2];
  } else {
    v = b[(c - Ca) * W * H + y * W + x];
  }
  out[c * W * H + y * W + x] = v;
}
