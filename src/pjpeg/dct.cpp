// Fixed-point constants: the column pass works in 2^18 units (13 bits of
// cosine, 5 of headroom), the row pass brings them back with rounding. The
// numbers are cos/sin products of the AAN-style factorisation scaled by
// 2^18 (column) and 2^14 (row). This file is compiled with -fwrapv, so the
// int32_t operators below wrap as the format's reference arithmetic does.
#include "pjpeg/dct.h"

namespace pelorin::pjpeg {

namespace {

void fdctCols(Block& b) {
  for (int c = 0; c < 8; ++c) {
    int32_t* col = b.data() + c;
    const int32_t x0 = col[0], x1 = col[8], x2 = col[16], x3 = col[24];
    const int32_t x4 = col[32], x5 = col[40], x6 = col[48], x7 = col[56];
    const int32_t s07 = x0 + x7, d07 = x0 - x7;
    const int32_t s16 = x1 + x6, d16 = x1 - x6;
    const int32_t s25 = x2 + x5, d25 = x2 - x5;
    const int32_t s34 = x3 + x4, d34 = x3 - x4;
    const int32_t t0 = s07 + s34, t3 = s07 - s34;
    const int32_t t1 = s16 + s25, t2 = s16 - s25;

    col[0] = (t0 + t1 - 1024) << 18;
    col[32] = (t0 - t1) << 18;

    const int32_t e = 141871 * (t2 + t3);
    col[16] = e + 200637 * t3;
    col[48] = e - 484379 * t2;

    const int32_t p = 217965 * (d07 + d34);
    const int32_t A = p - 72326 * d07;
    const int32_t B = p - 363604 * d34;
    const int32_t q = 257107 * (d16 + d25);
    const int32_t C = q - 205965 * d16;
    const int32_t D = q - 308249 * d25;
    col[8] = (C + B) + (D + A);
    col[56] = (C + B) - (D + A);
    col[24] = ((B - C) >> 12) * 5793;
    col[40] = ((A - D) >> 12) * 5793;
  }
}

void fdctRows(Block& b) {
  constexpr int32_t half = 131072;  // 2^17, rounding for the final >> 18
  for (int r = 0; r < 8; ++r) {
    int32_t* row = b.data() + 8 * r;
    const int32_t x0 = row[0], x1 = row[1], x2 = row[2], x3 = row[3];
    const int32_t x4 = row[4], x5 = row[5], x6 = row[6], x7 = row[7];
    const int32_t s07 = x0 + x7, s16 = x1 + x6, s25 = x2 + x5, s34 = x3 + x4;
    const int32_t d07 = (x0 - x7) >> 14, d16 = (x1 - x6) >> 14;
    const int32_t d25 = (x2 - x5) >> 14, d34 = (x3 - x4) >> 14;
    const int32_t t0 = s07 + s34, t1 = s16 + s25;
    const int32_t t3 = (s07 - s34) >> 14, t2 = (s16 - s25) >> 14;

    row[0] = (t0 + t1 + half) >> 18;
    row[4] = (t0 - t1 + half) >> 18;
    row[2] = (8867 * (t2 + t3) + 12540 * t3 + half) >> 18;
    row[6] = (8867 * (t2 + t3) - 30274 * t2 + half) >> 18;

    const int32_t A = 9102 * d07 + 13623 * d34;
    const int32_t B = 13623 * d07 - 9102 * d34;
    const int32_t C = 3196 * d16 + 16069 * d25;
    const int32_t D = 16069 * d16 - 3196 * d25;
    row[1] = ((C + B) + (D + A) + half) >> 18;
    row[7] = ((C + B) - (D + A) + half) >> 18;
    row[3] = (((B - C) >> 14) * 23170 + half) >> 18;
    row[5] = (((A - D) >> 14) * 23170 + half) >> 18;
  }
}

}  // namespace

void fdct(Block& b) {
  fdctCols(b);
  fdctRows(b);
}

}  // namespace pelorin::pjpeg
