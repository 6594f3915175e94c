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

__kernel void conv3t(__global float* in, __global float* out, __global float* wt, int woff, int boff, int cin,
                     int cout, int W, int H, int relu) {
  __local float tile[(TS + 2) * TW];
  __local float wl[OCB * 9];
  int lx = get_local_id(0);
  int ly = get_local_id(1);
  int gx = get_group_id(0);
  int gy = get_group_id(1);
  int gz = get_group_id(2);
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
    barrier(CLK_LOCAL_MEM_FENCE);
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
    barrier(CLK_LOCAL_MEM_FENCE);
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
