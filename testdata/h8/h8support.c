/* 32-bit multiply and divide helpers for test programs. The libgcc.a of the
   Debian gcc-h8300-hms package is built for the plain H8/300 only and cannot
   be linked into H8/300H or H8S code, so these come first on the link line.
   They use only shifts, adds and compares. */
typedef unsigned long u32;
typedef long s32;

u32 __mulsi3(u32 a, u32 b) {
  u32 r = 0;
  while (b != 0) {
    if (b & 1) r += a;
    a <<= 1;
    b >>= 1;
  }
  return r;
}

static u32 udivmod(u32 n, u32 d, int mod) {
  u32 q = 0, r = 0, bit = 0x80000000UL;
  if (d == 0) return mod ? n : 0xFFFFFFFFUL;
  while (bit != 0) {
    r <<= 1;
    if (n & bit) r |= 1;
    if (r >= d) {
      r -= d;
      q |= bit;
    }
    bit >>= 1;
  }
  return mod ? r : q;
}

u32 __udivsi3(u32 n, u32 d) { return udivmod(n, d, 0); }
u32 __umodsi3(u32 n, u32 d) { return udivmod(n, d, 1); }

s32 __divsi3(s32 a, s32 b) {
  u32 ua = a < 0 ? (u32)0 - (u32)a : (u32)a;
  u32 ub = b < 0 ? (u32)0 - (u32)b : (u32)b;
  u32 q = udivmod(ua, ub, 0);
  return (s32)(((a < 0) != (b < 0)) ? (u32)0 - q : q);
}

s32 __modsi3(s32 a, s32 b) {
  u32 ua = a < 0 ? (u32)0 - (u32)a : (u32)a;
  u32 ub = b < 0 ? (u32)0 - (u32)b : (u32)b;
  u32 r = udivmod(ua, ub, 1);
  return (s32)(a < 0 ? (u32)0 - r : r);
}
