#include <metal_stdlib>
using namespace metal;
// Kernels that exercise the dispatch path of the compute layer. Each writes
// a value made from its coordinates, so a missed or repeated work-item shows;
// each tests its coordinates against its own size arguments, because a grid
// may be rounded up to whole threadgroups.

kernel void fill1d(device float* _p0 [[buffer(0)]], constant int& _p1 [[buffer(1)]], constant float& _p2 [[buffer(2)]], uint3 _gid [[thread_position_in_grid]], uint3 _lid [[thread_position_in_threadgroup]], uint3 _grp [[threadgroup_position_in_grid]], uint3 _ngrp [[threadgroups_per_grid]], uint3 _gsz [[threads_per_grid]], uint3 _lsz [[threads_per_threadgroup]])
{
  device float* out = _p0;
  int n = _p1;
  float scale = _p2;
  int x = int(_gid.x);
  if (x >= n) return;
  float2 p = float2(scale, 1.0f);
  out[x] = p.x * (float)x + p.y;
}

kernel void fill2d(device float* _p0 [[buffer(0)]], constant int& _p1 [[buffer(1)]], constant int& _p2 [[buffer(2)]], uint3 _gid [[thread_position_in_grid]], uint3 _lid [[thread_position_in_threadgroup]], uint3 _grp [[threadgroup_position_in_grid]], uint3 _ngrp [[threadgroups_per_grid]], uint3 _gsz [[threads_per_grid]], uint3 _lsz [[threads_per_threadgroup]])
{
  device float* out = _p0;
  int w = _p1;
  int h = _p2;
  int x = int(_gid.x);
  int y = int(_gid.y);
  if (x >= w || y >= h) return;
  out[y * w + x] = (float)(y * 1000 + x);
}

kernel void fill3d(device float* _p0 [[buffer(0)]], constant int& _p1 [[buffer(1)]], constant int& _p2 [[buffer(2)]], constant int& _p3 [[buffer(3)]], uint3 _gid [[thread_position_in_grid]], uint3 _lid [[thread_position_in_threadgroup]], uint3 _grp [[threadgroup_position_in_grid]], uint3 _ngrp [[threadgroups_per_grid]], uint3 _gsz [[threads_per_grid]], uint3 _lsz [[threads_per_threadgroup]])
{
  device float* out = _p0;
  int w = _p1;
  int h = _p2;
  int d = _p3;
  int x = int(_gid.x);
  int y = int(_gid.y);
  int z = int(_gid.z);
  if (x >= w || y >= h || z >= d) return;
  out[(z * h + y) * w + x] = (float)(z * 1000000 + y * 1000 + x);
}

// Scalars of every declared size arrive intact.
kernel void scalars(device float* _p0 [[buffer(0)]], constant uchar& _p1 [[buffer(1)]], constant short& _p2 [[buffer(2)]], constant int& _p3 [[buffer(3)]], constant float& _p4 [[buffer(4)]], uint3 _gid [[thread_position_in_grid]], uint3 _lid [[thread_position_in_threadgroup]], uint3 _grp [[threadgroup_position_in_grid]], uint3 _ngrp [[threadgroups_per_grid]], uint3 _gsz [[threads_per_grid]], uint3 _lsz [[threads_per_threadgroup]])
{
  device float* out = _p0;
  uchar u = _p1;
  short s = _p2;
  int i = _p3;
  float f = _p4;
  int x = int(_gid.x);
  if (x != 0) return;
  out[0] = (float)u;
  out[1] = (float)s;
  out[2] = (float)i;
  out[3] = f;
}

// Adds 1 to every element: dispatches in a row see each other's writes.
kernel void add1(device float* _p0 [[buffer(0)]], constant int& _p1 [[buffer(1)]], uint3 _gid [[thread_position_in_grid]], uint3 _lid [[thread_position_in_threadgroup]], uint3 _grp [[threadgroup_position_in_grid]], uint3 _ngrp [[threadgroups_per_grid]], uint3 _gsz [[threads_per_grid]], uint3 _lsz [[threads_per_threadgroup]])
{
  device float* buf = _p0;
  int n = _p1;
  int x = int(_gid.x);
  if (x >= n) return;
  buf[x] = buf[x] + 1.0f;
}

// Sums each work-group's slice through work-group memory (groups of at most
// 64 work-items).
kernel void groupsum(device const float* _p0 [[buffer(0)]], device float* _p1 [[buffer(1)]], constant int& _p2 [[buffer(2)]], uint3 _gid [[thread_position_in_grid]], uint3 _lid [[thread_position_in_threadgroup]], uint3 _grp [[threadgroup_position_in_grid]], uint3 _ngrp [[threadgroups_per_grid]], uint3 _gsz [[threads_per_grid]], uint3 _lsz [[threads_per_threadgroup]])
{
  device const float* in = _p0;
  device float* out = _p1;
  int n = _p2;
  threadgroup float tile[64];
  int l = int(_lid.x);
  int g = int(_gid.x);
  int grp = int(_grp.x);
  int size = int(_lsz.x);
  tile[l] = g < n ? in[g] : 0.0f;
  threadgroup_barrier(mem_flags::mem_threadgroup);
  if (l == 0) {
    float s = 0.0f;
    for (int i = 0; i < size; i++) s += tile[i];
    out[grp] = s;
  }
}
