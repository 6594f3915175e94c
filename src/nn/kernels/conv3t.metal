#include <metal_stdlib>
using namespace metal;
// The tiled 3x3 convolution: the same function as "conv3" in nn.cl, with
// the input tile and the weights of OCB output channels in local memory.
//
// Groups are 16 x 16 x 1. Group (gx, gy, gz) covers columns from
// gx*16*PX (16*PX of them), rows from gy*16 (16) and output channels from
// gz*OCB (OCB). Item (lx, ly) computes the PX adjacent pixels from column
// gx*16*PX + lx*PX in row gy*16 + ly for all OCB channels. Per input
// channel the group loads an 18 x TW tile starting one row above and one
// column left of its block (0 outside the map) and the OCB*9 weights (0 for
// channels at or above cout). OCB and PX are set when the program is built.

#ifndef OCB
#define OCB 8
#endif
#ifndef PX
#define PX 1
#endif
#define TS 16
#define TW (TS * PX + 2)

kernel void conv3t(device float* _p0 [[buffer(0)]], device float* _p1 [[buffer(1)]], device float* _p2 [[buffer(2)]], constant int& _p3 [[buffer(3)]], constant int& _p4 [[buffer(4)]], constant int& _p5 [[buffer(5)]], constant int& _p6 [[buffer(6)]], constant int& _p7 [[buffer(7)]], constant int& _p8 [[buffer(8)]], constant int& _p9 [[buffer(9)]], uint3 _gid [[thread_position_in_grid]], uint3 _lid [[thread_position_in_threadgroup]], uint3 _grp [[threadgroup_position_in_grid]], uint3 _ngrp [[threadgroups_per_grid]], uint3 _gsz [[threads_per_grid]], uint3 _lsz [[threads_per_threadgroup]])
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
  threadgroup float tile[(TS + 2) * TW];
  threadgroup float wl[OCB * 9];
  int lx = int(_lid.x);
  int ly = int(_lid.y);
  int gx = int(_grp.x);
  int gy = int(_grp.y);
  int gz = int(_grp.z);
  int x0 = gx * TS * PX;
  int y0 = gy * TS;
  int o0 = gz * OCB;
  int lid = ly * TS + lx;
  float acc[OCB * PX];
  for (int k = 0; k < OCB; k++) {
    int o = o0 + k;
    float b = o < cout ? wt[boff + o] : 0.0f;
    for (int p = 0; p < PX; p++) acc[k * PX + p] = b;
  }
  for (int c = 0; c < cin; c++) {
    int plane = c * W * H;
    for (int i = lid; i < (TS + 2) * TW; i += TS * TS) {
      int ty = i / TW;
      int tx = i - ty * TW;
      int yy = y0 + ty - 1;
      int xx = x0 + tx - 1;
      tile[i] = (yy >= 0 && yy < H && xx >= 0 && xx < W) ? in[plane + yy * W + xx] : 0.0f;
    }
    for (int i = lid; i < OCB * 9; i += TS * TS) {
      int k = i / 9;
      int o = o0 + k;
      wl[i] = o < cout ? wt[woff + (o * cin + c) * 9 + (i - k * 9)] : 0.0f;
    }
    threadgroup_barrier(mem_flags::mem_threadgroup);
    float win[3][PX + 2];
    for (int r = 0; r < 3; r++) {
      for (int q = 0; q < PX + 2; q++) win[r][q] = tile[(ly + r) * TW + lx * PX + q];
    }
    for (int k = 0; k < OCB; k++) {
      for (int p = 0; p < PX; p++) {
        float s = 0.0f;
        for (int r = 0; r < 3; r++) {
          for (int q = 0; q < 3; q++) s += win[r][p + q] * wl[k * 9 + r * 3 + q];
        }
        acc[k * PX + p] += s;
      }
    }
    threadgroup_barrier(mem_flags::mem_threadgroup);
  }
  int y = y0 + ly;
  if (y >= H) return;
  for (int k = 0; k < OCB; k++) {
    int o = o0 + k;
    if (o >= cout) break;
    for (int p = 0; p < PX; p++) {
      int x = x0 + lx * PX + p;
      if (x >= W) break;
      float v = acc[k * PX + p];
      if (relu != 0) v = max(v, 0.0f);
      out[o * W * H + y * W + x] = v;
    }
  }
}
