#include "raw/fuji.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include "base/bytes.h"
#include "base/cpu.h"
#include "base/format.h"
#include "base/guard.h"
#include "base/tasks.h"
#include "raw/raw.h"

namespace pelorin::raw {

namespace {

constexpr int64_t kStripWidth = 768;
constexpr int kMainEntries = 41;  // |9a + b| for quantised differences a, b in -4..4
constexpr int kSideEntries = 5;   // |3a + b| for a, b in -1..1 (smooth areas only)

// The 18 lines of a strip's line buffer: five red, eight green, five blue.
// Lines 0-1 (and 5-6, 13-14) keep the previous group's last lines.
enum line : int {
  R0 = 0, R1, R2, R3, R4,
  G0, G1, G2, G3, G4, G5, G6, G7,
  B0, B1, B2, B3, B4,
  kLines
};

// Which even positions of a line carry a code; the others are interpolated.
enum class rule { never, always, notMod4Is0, notMod4Is2 };

bool coded(rule r, int64_t x) {
  switch (r) {
    case rule::never: return false;
    case rule::always: return true;
    case rule::notMod4Is0: return x % 4 != 0;
    case rule::notMod4Is2: return x % 4 != 2;
  }
  return false;
}

// Running statistics of one gradient class: magnitude sum and count, and
// the code parameter they give (see codeBits), kept with them so that a
// code's read does not wait for it to be worked out.
struct gradEntry {
  int64_t sum = 0;
  int64_t count = 0;
  int64_t k = 0;
};

struct gradSet {
  std::array<gradEntry, kMainEntries> main;
  std::array<std::array<gradEntry, kSideEntries>, 3> side;  // side tables 1..3
};

int64_t bitLength(int64_t v) { return v <= 0 ? 0 : 64 - std::countl_zero(static_cast<uint64_t>(v)); }

// The smallest k in 0..15 with count << k >= sum (15 when none is):
// count << k has the bit length of sum at k0 below, or one more at k0 + 1.
// Without branches: whether a code changes k is not predictable. With sum
// <= count, k0 is 0 and count << 0 >= sum already (count is at least 1).
[[gnu::always_inline]] inline int64_t codeBits(int64_t sum, int64_t count) {
  int64_t k0 = std::countl_zero(static_cast<uint64_t>(count)) - std::countl_zero(static_cast<uint64_t>(sum));
  k0 = k0 < 0 ? 0 : k0;
  k0 += (count << k0) < sum ? 1 : 0;
  return std::min<int64_t>(k0, 15);
}

gradEntry initialGrad(const fujiQTable& t) {
  const int64_t sum = std::max<int64_t>(2, (t.totalValues + 32) >> 6);
  return {sum, 1, codeBits(sum, 1)};
}

// A lossy side table: base q, thresholds used only where the sample range
// reaches them.
void initSideTable(fujiQTable& t, const fujiParams& p, int64_t q, int64_t maxGrad, int64_t t1, int64_t t2,
                   int64_t t3) {
  const int64_t m = p.maxValue;
  const int64_t q1 = t1 <= m ? t1 : q + 1;
  const int64_t q2 = t2 <= m ? t2 : q1;
  const int64_t q3 = t3 <= m ? t3 : q2;
  setupQLUT(t, q, q1, q2, q3, m);
  t.qBase = q;
  t.maxGrad = maxGrad;
  t.qGradMult = 3;
  t.totalValues = (m + 2 * q) / (2 * q + 1) + 1;
  t.rawBits = bitLength(t.totalValues - 1);
}

#define FUJI_INLINE [[gnu::always_inline]] inline

[[noreturn, gnu::noinline]] void stripTruncated() { throw ErrFujiTruncated; }

[[noreturn, gnu::noinline]] void badGradient(int64_t index, int64_t n) {
  throw base::Fault(base::Sprintf("gradient index %d beyond its group of %d", index, n));
}

// The bit reader of one strip: most significant bit first. A byte past the
// end of the data reads as zeros; consuming the last bit of that byte is a
// truncation. Nothing past the data is ever read.
struct fujiBits {
  const uint8_t* data = nullptr;
  int64_t n = 0;        // bytes of data
  uint64_t cache = 0;   // the next bits, most significant first
  int64_t avail = 0;    // valid bits in cache
  int64_t next = 0;     // next byte to load into the cache
  int64_t limit = 0;    // bits consumed when the byte past the end is used up

  // Tops the cache up to at least 56 valid bits, zeros past the end of the
  // data. The fast path may leave copies of the next bytes' bits below the
  // valid ones.
  FUJI_INLINE void fill() {
    if (next + 8 <= n) {
      uint64_t w;
      std::memcpy(&w, data + next, 8);
      if constexpr (std::endian::native == std::endian::little) w = __builtin_bswap64(w);
      cache |= w >> avail;
      next += (63 - avail) >> 3;
      avail |= 56;
      return;
    }
    while (avail <= 56) {
      const uint64_t byte = next < n ? data[next] : 0;
      cache |= byte << (56 - avail);
      next++;
      avail += 8;
    }
  }

  // Bits consumed so far: 8 * next - avail. Only a cache loaded past the
  // data can have reached the limit.
  FUJI_INLINE void checkEnd() const {
    if (next > n && 8 * next - avail >= limit) stripTruncated();
  }

  // k bits (at most 32).
  FUJI_INLINE uint32_t read(int64_t k) {
    if (k == 0) return 0;
    if (avail < k) fill();
    const uint32_t v = static_cast<uint32_t>(cache >> (64 - k));
    cache <<= k;
    avail -= k;
    checkEnd();
    return v;
  }

  // Zero bits before the next one bit, all consumed with the one.
  FUJI_INLINE int64_t zeroRun() {
    int64_t z = 0;
    for (;;) {
      if (avail < 32) fill();
      const int64_t lead = std::countl_zero(cache);
      if (lead < avail) {
        cache = lead == 63 ? 0 : cache << (lead + 1);
        avail -= lead + 1;
        checkEnd();
        return z + lead;
      }
      // Only zeros among the valid bits (the cache may hold copies of the
      // next bytes beyond them; they are loaded again).
      z += avail;
      cache = 0;
      avail = 0;
      checkEnd();
    }
  }
};

// One value of the adaptive code, with its gradient entry updated. A zero
// run and the bits after it that fit the cache are taken in one step.
FUJI_INLINE int64_t decodeCode(fujiBits& b, int64_t escape, int64_t rawBits, int64_t minValue, gradEntry& e) {
  int64_t code;
  if (b.avail < 56) b.fill();
  const int64_t lead = std::countl_zero(b.cache);
  const int64_t k = e.k;
  if (lead < escape && lead + 1 + k <= b.avail) {
    const uint64_t rest = b.cache << lead << 1;
    code = (lead << k) + static_cast<int64_t>((rest >> 1) >> (63 - k));
    b.cache = rest << k;
    b.avail -= lead + 1 + k;
    b.checkEnd();
  } else {
    const int64_t z = b.zeroRun();
    if (z < escape) {
      // z < 64 and k <= 15 here, so the shift cannot overflow.
      code = (z << k) + b.read(k);
    } else {
      code = int64_t{b.read(rawBits)} + 1;
    }
  }
  const int64_t v = (code >> 1) ^ -(code & 1);
  e.sum += (code + 1) >> 1;  // |v|: code is 2|v| for v >= 0, 2|v| - 1 below
  if (e.count == minValue) {
    e.sum >>= 1;
    e.count >>= 1;
  }
  e.count++;
  e.k = codeBits(e.sum, e.count);
  return v;
}

FUJI_INLINE int64_t absDiff(int64_t a, int64_t b) { return a > b ? a - b : b - a; }

// The average of Rb (twice) and two of Rc, Rd, Rf: the one furthest from
// Rb is left out when it is strictly furthest (Rc before Rd), else Rf.
// Written with selects, not branches: on noisy pictures which one is left
// out cannot be predicted.
FUJI_INLINE int64_t evenPrediction(int64_t Rb, int64_t Rc, int64_t Rd, int64_t Rf) {
  const int64_t dc = absDiff(Rc, Rb), df = absDiff(Rf, Rb), dd = absDiff(Rd, Rb);
  int64_t left = Rf;
  left = ((dd > dc) & (dd > df)) ? Rd : left;
  left = ((dc > df) & (dc > dd)) ? Rc : left;
  return (Rc + Rd + Rf - left + 2 * Rb) >> 2;
}

// One table's figures, copied out for a pass so that the stores of the
// gradient statistics do not make the compiler load them again.
struct tableFigures {
  const int8_t* q;  // quantised differences, indexed -maxValue..maxValue
  int64_t gradMult, qBase, step, totalValues, escape, rawBits;

  explicit tableFigures(const fujiParams& p, const fujiQTable& t)
      : q(t.qTable.data() + p.maxValue),
        gradMult(t.qGradMult),
        qBase(t.qBase),
        step(2 * t.qBase + 1),
        totalValues(t.totalValues),
        escape(p.maxBits - t.rawBits - 1),
        rawBits(t.rawBits) {}
};

// The decoder of one strip: bit reader, gradient statistics, line buffer.
class fujiBlock {
 public:
  fujiBlock(const fujiParams& p, std::span<const uint8_t> data)
      : p_(p),
        maxValue_(p.maxValue),
        minValue_(p.minValue),
        stride_(p.lineWidth + 2),
        lines_(static_cast<size_t>(kLines * stride_), 0) {
    bits_.data = data.data();
    bits_.n = static_cast<int64_t>(data.size());
    bits_.limit = 8 * (static_cast<int64_t>(data.size()) + 1);
  }

  // Sample x of line L (x = -1 and x = lineWidth are the pads).
  uint16_t& at(int L, int64_t x) { return lines_[static_cast<size_t>(L * stride_ + 1 + x)]; }
  std::span<uint16_t> buffer() { return lines_; }
  int64_t stride() const { return stride_; }

  void xtransDecodeBlock() {
    if (p_.qt[0].qBase > 0) {
      decodeBlock<true>();
    } else {
      decodeBlock<false>();
    }
  }

  // Pads of lines first..last from the line above each.
  void extend(int first, int last) {
    for (int L = first; L <= last; L++) {
      at(L, -1) = at(L - 1, 0);
      at(L, p_.lineWidth) = at(L - 1, p_.lineWidth - 1);
    }
  }

  void initMainGrads() {
    const gradEntry g = initialGrad(p_.qt[0]);
    for (gradSet* s : {&even_[0], &even_[1], &even_[2], &odd_[0], &odd_[1], &odd_[2]}) s->main.fill(g);
  }

  void initSideGrads() {
    for (int t = 1; t <= 3; t++) {
      const gradEntry g = initialGrad(p_.qt[static_cast<size_t>(t)]);
      for (gradSet* s : {&even_[0], &even_[1], &even_[2], &odd_[0], &odd_[1], &odd_[2]}) {
        s->side[static_cast<size_t>(t - 1)].fill(g);
      }
    }
  }

 private:
  // Side: whether the lossy side tables can serve (a main table base above
  // 0); without them every sample uses table 0.
  template <bool Side>
  void decodeBlock() {
    xtransPass<rule::never, rule::always, Side>(R2, G2, 0);
    extend(R2, R4), extend(G2, G7);
    xtransPass<rule::always, rule::never, Side>(G3, B2, 1);
    extend(G2, G7), extend(B2, B4);
    xtransPass<rule::notMod4Is0, rule::never, Side>(R3, G4, 2);
    extend(R2, R4), extend(G2, G7);
    xtransPass<rule::always, rule::notMod4Is2, Side>(G5, B3, 0);
    extend(G2, G7), extend(B2, B4);
    xtransPass<rule::notMod4Is2, rule::always, Side>(R4, G6, 1);
    extend(R2, R4), extend(G2, G7);
    xtransPass<rule::never, rule::notMod4Is0, Side>(G7, B4, 2);
    extend(G2, G7), extend(B2, B4);
  }

  // Lines A and B in step: even positions first, odd ones trailing so that
  // their right neighbour is always known. The reader works on a local
  // copy for the pass.
  template <rule RA, rule RB, bool Side>
  void xtransPass(int A, int B, int set) {
    const int64_t W = p_.lineWidth;
    uint16_t *ca = &at(A, 0), *cb = &at(B, 0);
    const uint16_t *ua = &at(A - 1, 0), *ub = &at(B - 1, 0), *u2a = &at(A - 2, 0), *u2b = &at(B - 2, 0);
    gradSet &even = even_[static_cast<size_t>(set)], &odd = odd_[static_cast<size_t>(set)];
    fujiBits b = bits_;
    const tableFigures main(p_, p_.qt[0]);
    int64_t e = 0, o = 1;
    while (e < W || o < W) {
      if (e < W) {
        if (coded(RA, e)) {
          sampleEven<Side>(b, main, ca, ua, u2a, e, even);
        } else {
          ca[e] = static_cast<uint16_t>(evenPrediction(ua[e], ua[e - 1], ua[e + 1], u2a[e]));
        }
        if (coded(RB, e)) {
          sampleEven<Side>(b, main, cb, ub, u2b, e, even);
        } else {
          cb[e] = static_cast<uint16_t>(evenPrediction(ub[e], ub[e - 1], ub[e + 1], u2b[e]));
        }
        e += 2;
      }
      if (e > 8) {
        sampleOdd<Side>(b, main, ca, ua, o, odd);
        sampleOdd<Side>(b, main, cb, ub, o, odd);
        o += 2;
      }
    }
    bits_ = b;
  }

  // Samples of line L are cur[x]; the same colour's previous two lines are
  // up and up2. Index -1 and lineWidth are the pads.
  template <bool Side>
  FUJI_INLINE void sampleEven(fujiBits& b, const tableFigures& main, uint16_t* cur, const uint16_t* up,
                              const uint16_t* up2, int64_t x, gradSet& set) {
    const int64_t Rb = up[x], Rc = up[x - 1], Rd = up[x + 1], Rf = up2[x];
    const int64_t P = evenPrediction(Rb, Rc, Rd, Rf);
    store<Side>(b, main, cur, x, P, absDiff(Rc, Rb) + absDiff(Rf, Rb), Rb - Rf, Rc - Rb, set);
  }

  template <bool Side>
  FUJI_INLINE void sampleOdd(fujiBits& b, const tableFigures& main, uint16_t* cur, const uint16_t* up, int64_t x,
                             gradSet& set) {
    const int64_t Ra = cur[x - 1], Rg = cur[x + 1];
    const int64_t Rb = up[x], Rc = up[x - 1], Rd = up[x + 1];
    const bool peak = ((Rb > Rc) & (Rb > Rd)) | ((Rb < Rc) & (Rb < Rd));
    const int64_t P = peak ? (Ra + Rg + 2 * Rb) >> 2 : (Ra + Rg) >> 1;
    store<Side>(b, main, cur, x, P, absDiff(Rb, Rc) + absDiff(Rc, Ra), Rb - Rc, Rc - Ra, set);
  }

  // Chooses the table by the gradient sum s and the entry by the quantised
  // differences d1 (weighted) and d2, decodes the value and writes the
  // sample cur[x] predicted as P.
  template <bool Side>
  FUJI_INLINE void store(fujiBits& b, const tableFigures& main, uint16_t* cur, int64_t x, int64_t P, int64_t s,
                         int64_t d1, int64_t d2, gradSet& set) {
    if constexpr (Side) {
      for (int i = 1; i <= 3 && i <= p_.qt[0].qBase; i++) {
        if (p_.qt[static_cast<size_t>(i)].maxGrad >= s) {
          storeWith(b, tableFigures(p_, p_.qt[static_cast<size_t>(i)]), set.side[static_cast<size_t>(i - 1)].data(),
                    kSideEntries, cur, x, P, d1, d2);
          return;
        }
      }
    }
    storeWith(b, main, set.main.data(), kMainEntries, cur, x, P, d1, d2);
  }

  FUJI_INLINE void storeWith(fujiBits& b, const tableFigures& t, gradEntry* entries, int64_t n, uint16_t* cur,
                             int64_t x, int64_t P, int64_t d1, int64_t d2) {
    // Line samples are always 0..maxValue, so the indices stay inside the
    // table's 2*maxValue + 1 entries.
    const int64_t G = t.gradMult * t.q[d1] + t.q[d2];
    const int64_t index = G < 0 ? -G : G;
    if (index >= n) badGradient(index, n);
    const int64_t v = decodeCode(b, t.escape, t.rawBits, minValue_, entries[index]);
    int64_t sample = G >= 0 ? P + v * t.step : P - v * t.step;
    if (sample < -t.qBase) {
      sample += t.totalValues * t.step;
    } else if (sample > maxValue_ + t.qBase) {
      sample -= t.totalValues * t.step;
    }
    cur[x] = static_cast<uint16_t>(std::clamp<int64_t>(sample, 0, maxValue_));
  }

  const fujiParams& p_;
  int64_t maxValue_, minValue_;
  fujiBits bits_;
  int64_t stride_;
  std::vector<uint16_t> lines_;
  std::array<gradSet, 3> even_{}, odd_{};
};

#undef FUJI_INLINE

base::Error layoutError(std::string_view detail) { return base::Errorf("%w: %s", ErrRAFLayout, detail); }

}  // namespace

fujiHeader parseFujiHeader(std::span<const uint8_t> b, int64_t pos) {
  if (pos < 0 || static_cast<int64_t>(b.size()) - pos < 16) throw ErrTruncated;
  const std::span<const uint8_t> h = b.subspan(static_cast<size_t>(pos), 16);
  fujiHeader f;
  const int signature = base::BE16(h, 0);
  f.lossless = h[2] != 0;
  f.rawType = h[3];
  f.bits = h[4];
  f.rawHeight = base::BE16(h, 5);
  const int roundedWidth = base::BE16(h, 7);
  f.rawWidth = base::BE16(h, 9);
  f.blockWidth = base::BE16(h, 11);
  f.blocks = h[13];
  f.totalLines = base::BE16(h, 14);
  const bool ok = signature == 0x4953 && h[2] <= 1 && f.rawHeight >= 6 && f.rawHeight <= 16386 &&
                  f.rawHeight % 6 == 0 && f.blockWidth != 0 && f.rawWidth >= 768 && f.rawWidth <= 16896 &&
                  f.rawWidth % 24 == 0 && roundedWidth <= 16896 && roundedWidth >= f.blockWidth &&
                  roundedWidth % f.blockWidth == 0 && roundedWidth - f.rawWidth < f.blockWidth &&
                  f.blockWidth == 768 && f.blocks >= 1 && f.blocks <= 16 && f.blocks == roundedWidth / 768 &&
                  f.totalLines >= 1 && f.totalLines <= 2731 && f.totalLines == f.rawHeight / 6 &&
                  (f.bits == 12 || f.bits == 14 || f.bits == 16) && (f.rawType == 0 || f.rawType == 16);
  if (!ok) throw base::Error("raw: unrecognised Fujifilm compressed header");
  return f;
}

void setupQLUT(fujiQTable& t, int64_t q0, int64_t q1, int64_t q2, int64_t q3, int64_t q4) {
  t.qTable.assign(static_cast<size_t>(2 * q4 + 1), 0);
  for (int64_t k = 0; k <= 2 * q4; k++) {
    const int64_t d = k - q4;
    int8_t v;
    if (d <= -q3) {
      v = -4;
    } else if (d <= -q2) {
      v = -3;
    } else if (d <= -q1) {
      v = -2;
    } else if (d < -q0) {
      v = -1;
    } else if (d <= q0) {
      v = 0;
    } else if (d < q1) {
      v = 1;
    } else if (d < q2) {
      v = 2;
    } else if (d < q3) {
      v = 3;
    } else {
      v = 4;
    }
    t.qTable[static_cast<size_t>(k)] = v;
  }
}

void initMainQTable(fujiParams& p, int64_t Q) {
  const int64_t m = p.maxValue;
  int64_t q1 = 3 * Q + 18;
  if (q1 >= m + 1 || q1 < Q + 1) q1 = Q + 1;
  int64_t q2 = 5 * Q + 67;
  if (q2 < q1 || q2 >= m + 1) q2 = q1;
  int64_t q3 = 7 * Q + 276;
  if (q3 < q2 || q3 >= m + 1) q3 = q2;
  fujiQTable& t = p.qt[0];
  setupQLUT(t, Q, q1, q2, q3, m);
  t.qBase = Q;
  t.maxGrad = 0;
  t.qGradMult = 9;
  t.totalValues = (m + 2 * Q) / (2 * Q + 1) + 1;
  t.rawBits = bitLength(t.totalValues - 1);
  p.maxBits = 4 * bitLength(m);
}

fujiParams initFujiParams(const fujiHeader& h) {
  if ((h.rawType == 16 && h.blockWidth % 3 != 0) || (h.rawType == 0 && h.blockWidth % 2 != 0)) {
    throw base::Error("raw: bad Fujifilm block width");
  }
  fujiParams p;
  p.lineWidth = h.rawType == 16 ? int64_t{h.blockWidth} * 2 / 3 : h.blockWidth / 2;
  p.minValue = 64;
  p.maxValue = (int64_t{1} << h.bits) - 1;
  p.maxBits = 4 * bitLength(p.maxValue);
  if (h.lossless) {
    initMainQTable(p, 0);
  } else {
    initSideTable(p.qt[1], p, 0, 5, 18, 67, 276);
    initSideTable(p.qt[2], p, 1, 6, 21, 72, 283);
    initSideTable(p.qt[3], p, 2, 7, 24, 77, 290);
  }
  return p;
}

void decodeStrip(const fujiHeader& h, const fujiParams& params, int strip, std::span<const uint8_t> data,
                 std::span<const uint8_t> qBases, const fujiTarget& target) {
  // Lossy strips rebuild the main table as their base changes, on a copy.
  std::optional<fujiParams> own;
  if (!h.lossless) {
    own = params;
    own->qt[0].qBase = -1;
  }
  const fujiParams& p = own ? *own : params;
  fujiBlock blk(p, data);
  if (h.lossless) blk.initMainGrads();
  blk.initSideGrads();

  // Output map: for row r of a group and column k of the strip, the sample's
  // index in the line buffer. Positions k = 0..5 of a period map to 0, 1, 1,
  // 2, 3, 3 of the colour's line, four more per period.
  const int64_t width = strip + 1 == h.blocks ? target.rawW - kStripWidth * (h.blocks - 1) : kStripWidth;
  const int64_t W = p.lineWidth;
  std::vector<int64_t> map(static_cast<size_t>(6 * std::max<int64_t>(width, 0)));
  bool outsideLine = false;
  for (int64_t r = 0; r < 6; r++) {
    for (int64_t k = 0; k < width; k++) {
      const uint8_t c = (*target.xtransAbs)[static_cast<size_t>(r)][static_cast<size_t>(k % 6)];
      const int L = c == 0 ? R2 + static_cast<int>(r / 2) : c == 2 ? B2 + static_cast<int>(r / 2) : G2 + static_cast<int>(r);
      const int64_t pos = (((2 * k / 3) & ~int64_t{1}) | ((k % 3) & 1)) + ((k % 3) >> 1);
      outsideLine = outsideLine || pos >= W;
      map[static_cast<size_t>(r * width + k)] = L * blk.stride() + 1 + pos;
    }
  }
  const std::span<const uint16_t> lines = blk.buffer();
  const int64_t outSize = static_cast<int64_t>(target.out.size());
  // The strip's columns k0 .. k1 - 1 lie inside the window.
  const fujiWindow& win = target.win;
  const int64_t x0 = kStripWidth * strip;
  const int64_t k0 = std::clamp<int64_t>(win.left - x0, 0, std::max<int64_t>(width, 0));
  const int64_t k1 = std::clamp<int64_t>(win.left + win.w - x0, k0, std::max<int64_t>(width, 0));

  for (int64_t g = 0; g < h.totalLines; g++) {
    if (own) {
      const int64_t Q = g < static_cast<int64_t>(qBases.size()) ? qBases[static_cast<size_t>(g)] : 0;
      if (g == 0 || Q != own->qt[0].qBase) {
        initMainQTable(*own, Q);
        blk.initMainGrads();
      }
    }
    blk.xtransDecodeBlock();
    // The last two lines of each colour (three of red and blue's coded rows)
    // are the context of the next group.
    static constexpr std::array<std::pair<int, int>, 6> kCopies = {
        {{R0, R3}, {R1, R4}, {G0, G6}, {G1, G7}, {B0, B3}, {B1, B4}}};
    for (const auto& [to, from] : kCopies) std::copy_n(&blk.at(from, -1), W + 2, &blk.at(to, -1));
    if (outsideLine) throw base::Fault("strip column outside its coded line");
    for (int64_t r = 0; r < 6; r++) {
      const int64_t y = 6 * g + r - win.top;
      if (y < 0 || y >= win.h || k0 == k1) continue;
      const int64_t at = y * win.w + x0 + k0 - win.left;
      if (at < 0 || at + (k1 - k0) > outSize) throw base::Fault("output position outside the buffer");
      uint16_t* dst = target.out.data() + at;
      const int64_t* src = map.data() + r * width;
      for (int64_t k = k0; k < k1; k++) dst[k - k0] = lines[static_cast<size_t>(src[k])];
    }
    for (int L = R2; L <= R4; L++) std::fill_n(&blk.at(L, -1), W + 2, 0);
    for (int L = G2; L <= G7; L++) std::fill_n(&blk.at(L, -1), W + 2, 0);
    for (int L = B2; L <= B4; L++) std::fill_n(&blk.at(L, -1), W + 2, 0);
    blk.extend(R2, R2), blk.extend(G2, G2), blk.extend(B2, B2);
  }
}

void fujiDecode(std::span<const uint8_t> b, int64_t dataOff, const fujiHeader& h, std::span<uint16_t> out,
                int64_t rawW, const xtransPattern& xtransAbs) {
  fujiDecode(b, dataOff, h, out, rawW, xtransAbs, fujiWindow{0, 0, rawW, h.rawHeight});
}

void fujiDecode(std::span<const uint8_t> b, int64_t dataOff, const fujiHeader& h, std::span<uint16_t> out,
                int64_t rawW, const xtransPattern& xtransAbs, const fujiWindow& win) {
  if (h.rawType != 16) throw layoutError("compressed Bayer RAF");
  const fujiParams params = initFujiParams(h);
  if (win.left < 0 || win.top < 0 || win.w < 0 || win.h < 0 || win.left + win.w > rawW ||
      static_cast<int64_t>(out.size()) < win.w * win.h ||
      rawW < kStripWidth * (h.blocks - 1)) {
    throw base::Error("raw: Fujifilm output buffer too small");
  }
  const int64_t n = static_cast<int64_t>(b.size());
  const int64_t sizeTable = (4 * int64_t{h.blocks} + 15) / 16 * 16;
  const int64_t baseLen = h.lossless ? 0 : (int64_t{h.totalLines} + 15) / 16 * 16;
  const int64_t baseTable = int64_t{h.blocks} * baseLen;
  if (dataOff < 0 || n < dataOff + 16 + 4 * int64_t{h.blocks}) throw ErrTruncated;
  if (!h.lossless && n < dataOff + 16 + sizeTable + baseTable) throw ErrTruncated;

  struct stripSpan {
    std::span<const uint8_t> data, bases;
    bool pastEnd = false;
  };
  std::vector<stripSpan> strips(static_cast<size_t>(h.blocks));
  int64_t start = dataOff + 16 + sizeTable + baseTable;
  for (int j = 0; j < h.blocks; j++) {
    const int64_t size = base::BE32(b, static_cast<size_t>(dataOff + 16 + 4 * j));
    stripSpan& s = strips[static_cast<size_t>(j)];
    if (start > n) {
      s.pastEnd = true;
    } else {
      s.data = b.subspan(static_cast<size_t>(start), static_cast<size_t>(std::min(size, n - start)));
    }
    if (!h.lossless) {
      const int64_t from = dataOff + 16 + sizeTable + j * baseLen;
      s.bases = b.subspan(static_cast<size_t>(from), static_cast<size_t>(baseTable - j * baseLen));
    }
    start += size;
  }

  const fujiTarget target{out, rawW, &xtransAbs, win};
  std::vector<std::optional<base::Error>> errs(strips.size());
  base::RunTasks(strips.size(), base::ProcessorCount(), [&](size_t j) {
    try {
      if (strips[j].pastEnd) throw ErrFujiTruncated;
      base::guard([&] { decodeStrip(h, params, static_cast<int>(j), strips[j].data, strips[j].bases, target); },
                  "raw: corrupt Fujifilm compressed block %d: %v", j);
    } catch (const base::Error& e) {
      errs[j] = e;
    }
  });
  for (const auto& e : errs) {
    if (e) throw *e;
  }
}

}  // namespace pelorin::raw
