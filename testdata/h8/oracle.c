/* Freestanding computations whose result words are compared between the
   emulated H8 build and the host build of this same file: CRC-32, signed and
   unsigned 32-bit multiply, divide and modulo, shifts and a sort. Valid C and
   C++; the includer defines u32, s32, u16, s16, u8 and s8. */

static u32 oracle_lcg(u32* state) {
  *state = *state * 1103515245UL + 12345UL;
  /* Wraps modulo 2^32 even where unsigned long is wider, since storing into u32 keeps the low
     bits. From state 1 the first value is 1103527590. */
  return *state;
}

/* Rotates left by 5 and adds a constant, so the order of the values matters and mixing in a zero
   still changes h. */
static u32 oracle_mix(u32 h, u32 v) {
  h ^= v;
  h = (h << 5) | (h >> 27);
  return h + 0x9E3779B9UL;
}

static u32 oracle_fib(u32 n) { return n < 2 ? n : oracle_fib(n - 1) + oracle_fib(n - 2); }
static u32 oracle_twice(u32 n) { return n * 2; }
static u32 oracle_square(u32 n) { return n * n; }

static u32 oracle_classify(u32 v) {
  /* The missing cases 8, 10, 11 and 13 to 15 take the default: v = 0x28 gives 2. */
  switch (v & 15) {
    case 0: return 11;
    case 1: return 23;
    case 2: return 5;
    case 3: return 99;
    case 4: return 1000;
    case 5: return 7;
    case 6: return 0x8000;
    case 7: return 3;
    case 9: return 0xFFFF;
    case 12: return 42;
    default: return v >> 4;
  }
}

/* Comparisons, narrow arithmetic, calls through pointers, a jump table and
   recursion. */
static void oracle_more(volatile u32* out, int* n) {
  /* Values around the 8-, 16- and 32-bit sign limits: 65535 narrows to -1 as s16. The minimum is
     written as a difference because 2147483648 does not fit a 32-bit long. */
  static const s32 vals[] = {0, 1, -1, 127, -128, 255, 32767, -32768, 65535, 2147483647L, -2147483647L - 1, 100000L};
  u32 (*const fns[2])(u32) = {oracle_twice, oracle_square};
  u32 h = 0;
  int i, j;
  for (i = 0; i < 12; i++) {
    for (j = 0; j < 12; j++) {
      s32 a = vals[i], b = vals[j];
      u32 ua = (u32)a, ub = (u32)b;
      s16 a16 = (s16)a, b16 = (s16)b;
      u16 ua16 = (u16)a, ub16 = (u16)b;
      s8 a8 = (s8)a, b8 = (s8)b;
      u8 ua8 = (u8)a, ub8 = (u8)b;
      /* One comparison per bit. For a = -1, b = 1 bits 0, 1, 3, 4, 7 and 8 are set, which gives
         0x19B. */
      u32 bits = (u32)(a < b) | ((u32)(a <= b) << 1) | ((u32)(ua < ub) << 2) | ((u32)(ua >= ub) << 3) |
                 ((u32)(a16 < b16) << 4) | ((u32)(a16 > b16) << 5) | ((u32)(ua16 < ub16) << 6) |
                 ((u32)(a8 < b8) << 7) | ((u32)(ua8 > ub8) << 8) | ((u32)(a == b) << 9);
      h = oracle_mix(h, bits);
      h = oracle_mix(h, (u32)(u16)(ua16 + ub16));
      h = oracle_mix(h, (u32)(u16)(ua16 - ub16));
      /* Widened before multiplying, since 65535 * 65535 overflows a signed int. */
      h = oracle_mix(h, (u32)ua16 * (u32)ub16);
      h = oracle_mix(h, (u32)(u8)(ua8 + ub8));
      h = oracle_mix(h, (u32)(s32)((s16)a8 * (s16)b8));
      if (ub16 != 0) h = oracle_mix(h, (u32)(ua16 / ub16) + ((u32)(ua16 % ub16) << 16));
      /* -32768 / -1 is left out because 32768 does not fit a 16-bit int, while a wider int would
         hold it. */
      if (b16 != 0 && !(a16 == -32768 && b16 == -1)) h = oracle_mix(h, (u32)(s32)(a16 / b16) ^ (u32)(s32)(a16 % b16));
      h = oracle_mix(h, fns[(i + j) & 1](ua));
      h = oracle_mix(h, oracle_classify(ua + ub));
    }
  }
  out[(*n)++] = h;
  out[(*n)++] = oracle_fib(15);
}

static void oracle_run(volatile u32* out) {
  u32 state = 1;
  u32 crc = 0xFFFFFFFFUL;
  int i, j, k;
  static const s32 pairs[][2] = {
      {123456789L, 1234L}, {-987654321L, 777L}, {2147483647L, -2L}, {-2147483647L - 1, 3L},
      {5L, -3L},           {-5L, 3L},           {32767L, 65537L},   {-1L, -1L},
      {1000000L, -1000L},  {65535L, 255L},      {-70000L, 70001L},  {0x12345678L, 0x1234L},
  };
  s32 sorted[64];
  u32 h;
  int n = 1;

  for (i = 0; i < 256; i++) {
    /* Takes bits 16 to 23, as the low bits of such a generator repeat after short periods. */
    u32 byte = (oracle_lcg(&state) >> 16) & 0xFF;
    crc ^= byte;
    for (k = 0; k < 8; k++) crc = (crc & 1) ? (crc >> 1) ^ 0xEDB88320UL : crc >> 1;
  }
  out[n++] = crc ^ 0xFFFFFFFFUL;

  for (i = 0; i < (int)(sizeof(pairs) / sizeof(pairs[0])); i++) {
    s32 a = pairs[i][0], b = pairs[i][1];
    u32 ua = (u32)a, ub = (u32)b;
    out[n++] = ua * ub;
    /* No divisor is 0 and the minimum is never divided by -1, so each quotient is defined. The
       pair 5, -3 gives -1 and remainder 2 signed, but 0 and 5 unsigned. */
    out[n++] = (u32)(a / b);
    out[n++] = (u32)(a % b);
    out[n++] = ua / ub;
    out[n++] = ua % ub;
  }

  h = 0;
  for (i = 0; i < 32; i++) {
    u32 x = 0x80000001UL ^ ((u32)i * 0x01010101UL);
    s32 sx = (s32)(x | 0x80000000UL);
    h = oracle_mix(h, x << i);
    h = oracle_mix(h, x >> i);
    /* sx is negative, so the results agree only if both compilers shift in copies of the sign bit. */
    h = oracle_mix(h, (u32)(sx >> i));
  }
  out[n++] = h;

  for (i = 0; i < 64; i++) sorted[i] = (s32)oracle_lcg(&state);
  for (i = 1; i < 64; i++) {
    s32 v = sorted[i];
    /* j >= 0 must be tested first, or sorted[-1] would be read when v is the smallest so far. */
    for (j = i - 1; j >= 0 && sorted[j] > v; j--) sorted[j + 1] = sorted[j];
    sorted[j + 1] = v;
  }
  h = 0;
  for (i = 0; i < 64; i++) h = oracle_mix(h, (u32)sorted[i]);
  out[n++] = h;
  out[n++] = (u32)sorted[0];
  out[n++] = (u32)sorted[63];
  oracle_more(out, &n);
  /* The count includes word 0 itself: 1 + 1 + 12 * 5 + 1 + 3 + 2 = 68, so out needs room for 68
     words. */
  out[0] = (u32)n;
}
