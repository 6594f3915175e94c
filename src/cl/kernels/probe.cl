// Kernels that exercise the dispatch path of the compute layer. Each writes
// a value made from its coordinates, so a missed or repeated work-item shows;
// each tests its coordinates against its own size arguments, because a grid
// may be rounded up to whole threadgroups.

__kernel void fill1d(__global float* out, int n, float scale) {
  int x = get_global_id(0);
  if (x >= n) return;
  float2 p = (float2)(scale, 1.0f);
  out[x] = p.x * (float)x + p.y;
}

__kernel void fill2d(__global float* out, int w, int h) {
  int x = get_global_id(0);
  int y = get_global_id(1);
  if (x >= w || y >= h) return;
  out[y * w + x] = (float)(y * 1000 + x);
}

__kernel void fill3d(__global float* out, int w, int h, int d) {
  int x = get_global_id(0);
  int y = get_global_id(1);
  int z = get_global_id(2);
  if (x >= w || y >= h || z >= d) return;
  out[(z * h + y) * w + x] = (float)(z * 1000000 + y * 1000 + x);
}

// Scalars of every declared size arrive intact.
__kernel void scalars(__global float* out, uchar u, short s, int i, float f) {
  int x = get_global_id(0);
  if (x != 0) return;
  out[0] = (float)u;
  out[1] = (float)s;
  out[2] = (float)i;
  out[3] = f;
}

// Adds 1 to every element: dispatches in a row see each other's writes.
__kernel void add1(__global float* buf, int n) {
  int x = get_global_id(0);
  if (x >= n) return;
  buf[x] = buf[x] + 1.0f;
}

// Sums each work-group's slice through work-group memory (groups of at most
// 64 work-items).
__kernel void groupsum(__global const float* in, __global float* out, int n) {
  __local float tile[64];
  int l = get_local_id(0);
  int g = get_global_id(0);
  int grp = get_group_id(0);
  int size = get_local_size(0);
  tile[l] = g < n ? in[g] : 0.0f;
  barrier(CLK_LOCAL_MEM_FENCE);
  if (l == 0) {
    float s = 0.0f;
    for (int i = 0; i < size; i++) s += tile[i];
    out[grp] = s;
  }
}
