// The network layers on the GPU. Maps are planar float planes (channel c at
// c*W*H, row by row). Every kernel tests its coordinates against its size
// arguments, because a grid may be rounded up to whole threadgroups.

// 3x3 cross-correlation with zero padding: one item per output pixel (x, y)
// and output channel o. Weights are [o][c][dy+1][dx+1] from woff, biases
// from boff, in the model's packed weight buffer.
__kernel void conv3(__global float* in, __global float* out, __global float* wt, int woff, int boff, int cin,
                    int cout, int W, int H, int relu) {
  int x = get_global_id(0);
  int y = get_global_id(1);
  int o = get_global_id(2);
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
__kernel void pool2(__global float* in, __global float* out, int C, int W, int H) {
  int x = get_global_id(0);
  int y = get_global_id(1);
  int c = get_global_id(2);
  int ow = W / 2;
  int oh = H / 2;
  if (x >= ow || y >= oh || c >= C) return;
  int p = c * W * H + 2 * y * W + 2 * x;
  float m = max(max(in[p], in[p + 1]), max(in[p + W], in[p + W + 1]));
  out[c * ow * oh + y * ow + x] = m;
}

// Nearest 2x up-sampling of the Ca planes of a (W/2 x H/2) followed by a
// copy of the Cb planes of b (W x H); W and H are the output size.
__kernel void upcat(__global float* a, __global float* b, __global float* out, int Ca, int Cb, int W, int H) {
  int x = get_global_id(0);
  int y = get_global_id(1);
  int c = get_global_id(2);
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
