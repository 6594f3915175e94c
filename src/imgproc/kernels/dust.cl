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
__kernel void logplanes(__global float* band, __global float* p0, __global float* p1, __global float* p2, int y0,
                        int rows, int W) {
  int x = get_global_id(0);
  int y = get_global_id(1);
  if (x >= W || y >= rows) return;
  int i = y * W + x;
  int o = (y0 + y) * W + x;
  p0[o] = log2(max(band[3 * i], 1e-4f));
  p1[o] = log2(max(band[3 * i + 1], 1e-4f));
  p2[o] = log2(max(band[3 * i + 2], 1e-4f));
}

// One tile of T x T whose core starts at (tx, ty), M pixels of margin,
// mirrored beyond the picture's edges.
__kernel void extract(__global float* p0, __global float* p1, __global float* p2, __global float* tile, int tx,
                      int ty, int M, int T, int W, int H) {
  int x = get_global_id(0);
  int y = get_global_id(1);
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
__kernel void tilesum(__global float* tile, __global float* part, int n) {
  __local float acc[256];
  int i = get_global_id(0);
  int c = get_global_id(1);
  int l = get_local_id(0);
  int g = get_group_id(0);
  int groups = get_num_groups(0);
  int items = get_global_size(0);
  float s = 0.0f;
  for (int k = i; k < n; k += items) s += tile[c * n + k];
  acc[l] = s;
  barrier(CLK_LOCAL_MEM_FENCE);
  for (int step = 128; step > 0; step >>= 1) {
    if (l < step) acc[l] += acc[l + step];
    barrier(CLK_LOCAL_MEM_FENCE);
  }
  if (l == 0) part[c * groups + g] = acc[0];
}

// Subtracts each channel's mean (the sum of its ngroups partial sums over n)
// from the channel's n values.
__kernel void submean(__global float* tile, __global float* part, int ngroups, int n) {
  int i = get_global_id(0);
  int c = get_global_id(1);
  if (i >= n || c >= 3) return;
  float s = 0.0f;
  for (int k = 0; k < ngroups; k++) s += part[c * ngroups + k];
  tile[c * n + i] = tile[c * n + i] - s / (float)n;
}

// The cw x ch core of a tile's logits (T x T, margin M) into out, cw floats
// a row.
__kernel void core(__global float* logit, __global float* out, int M, int T, int cw, int ch) {
  int x = get_global_id(0);
  int y = get_global_id(1);
  if (x >= cw || y >= ch) return;
  out[y * cw + x] = logit[(y + M) * T + M + x];
}
