// Test-only encoder of Fujifilm compressed X-Trans data, lossless and lossy,
// and its wrapping into a RAF.
//
// It is written apart from the decoder: it keeps its own copy of the coder's
// adaptive state (prediction, gradient classes, statistics, quantisation
// tables) and replays it sample by sample, choosing for every coded sample
// the value that brings the reconstruction closest to the wanted sample. For
// lossless data that is exact; lossy data comes back as the encoder's own
// reconstruction, which the decoder must match bit for bit.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "raw/testing/fixtures.h"
#include "raw/testing/rafenc.h"

namespace pelorin::raw::testing {

struct FujiEncodeOptions {
  int bits = 14;
  bool lossless = true;
  // Lossy: the quantisation base of strip j, line group g (0..255).
  std::function<int(int, int)> qBase = [](int, int) { return 0; };
  // Zero bytes appended to every strip (real files pad their strips).
  int stripPad = 0;
  // Escape every value that has an escaped form, with this many zero bits
  // beyond the shortest escaping run.
  bool escapeAll = false;
  int escapeZeros = 0;
  // The value coded where no output sample lies (past the last strip's
  // width, or an unused line position).
  int64_t dontCare = 0;
};

struct FujiEncoded {
  std::string data;                  // header, tables and strips
  std::vector<uint16_t> frame;       // rawW x rawH: what decoding must give
  std::vector<int64_t> stripOffset;  // where each strip starts in data
  std::vector<int64_t> stripSize;
  std::vector<int64_t> stripBits;  // coded bits of each strip, before its padding
};

namespace fujienc {

inline int64_t bitLen(int64_t v) {
  int64_t n = 0;
  while (v > 0) v >>= 1, n++;
  return n;
}

struct table {
  int64_t q = 0, maxGrad = 0, mult = 0, total = 0, rawBits = 0;
  std::vector<int8_t> lut;  // index d + maxValue
};

inline table makeTable(int64_t q, int64_t q1, int64_t q2, int64_t q3, int64_t maxV, int64_t maxGrad, int64_t mult) {
  table t;
  t.q = q;
  t.maxGrad = maxGrad;
  t.mult = mult;
  t.total = (maxV + 2 * q) / (2 * q + 1) + 1;
  t.rawBits = bitLen(t.total - 1);
  for (int64_t d = -maxV; d <= maxV; d++) {
    int8_t v = 4;
    if (d <= -q3) v = -4;
    else if (d <= -q2) v = -3;
    else if (d <= -q1) v = -2;
    else if (d < -q) v = -1;
    else if (d <= q) v = 0;
    else if (d < q1) v = 1;
    else if (d < q2) v = 2;
    else if (d < q3) v = 3;
    t.lut.push_back(v);
  }
  return t;
}

inline table mainTable(int64_t q, int64_t maxV) {
  int64_t q1 = 3 * q + 18, q2 = 5 * q + 67, q3 = 7 * q + 276;
  if (q1 > maxV || q1 <= q) q1 = q + 1;
  if (q2 < q1 || q2 > maxV) q2 = q1;
  if (q3 < q2 || q3 > maxV) q3 = q2;
  return makeTable(q, q1, q2, q3, maxV, 0, 9);
}

inline table sideTable(int64_t q, int64_t maxGrad, int64_t t1, int64_t t2, int64_t t3, int64_t maxV) {
  const int64_t q1 = t1 <= maxV ? t1 : q + 1, q2 = t2 <= maxV ? t2 : q1, q3 = t3 <= maxV ? t3 : q2;
  return makeTable(q, q1, q2, q3, maxV, maxGrad, 3);
}

class bitWriter {
 public:
  void put(uint64_t v, int64_t n) {
    for (int64_t i = n - 1; i >= 0; i--) bit((v >> i) & 1);
  }
  void zeros(int64_t n) {
    for (int64_t i = 0; i < n; i++) bit(0);
  }
  int64_t bits() const { return 8 * static_cast<int64_t>(out_.size()) + fill_; }
  std::string finish() {
    while (fill_ != 0) bit(0);
    return out_;
  }

 private:
  void bit(uint64_t b) {
    cur_ = static_cast<uint8_t>((cur_ << 1) | b);
    if (++fill_ == 8) {
      out_ += static_cast<char>(cur_);
      cur_ = 0;
      fill_ = 0;
    }
  }
  std::string out_;
  uint8_t cur_ = 0;
  int fill_ = 0;
};

struct stat {
  int64_t sum, count;
};

class stripEncoder {
 public:
  static constexpr int64_t W = 512;
  static constexpr int64_t S = W + 2;

  stripEncoder(int bits, bool lossless, bool escapeAll = false, int escapeZeros = 0, int64_t dontCare = 0)
      : dontCare_(dontCare),
        maxV_((int64_t{1} << bits) - 1),
        maxBits_(4 * bitLen(maxV_)),
        lossless_(lossless),
        escapeAll_(escapeAll),
        escapeZeros_(escapeZeros) {
    lines_.assign(18 * S, 0);
    if (lossless) {
      t_[0] = mainTable(0, maxV_);
    } else {
      t_[1] = sideTable(0, 5, 18, 67, 276, maxV_);
      t_[2] = sideTable(1, 6, 21, 72, 283, maxV_);
      t_[3] = sideTable(2, 7, 24, 77, 290, maxV_);
      t_[0].q = -1;
    }
    for (auto* sets : {&even_, &odd_}) {
      for (auto& set : *sets) {
        set.assign(41 + 15, stat{0, 0});
        for (int g = 0; g < 3; g++) {
          for (int e = 0; e < 5; e++) set[static_cast<size_t>(41 + 5 * g + e)] = initial(t_[g + 1]);
        }
      }
    }
    if (lossless) resetMain();
  }

  // Codes one six-row group: want[L][x] >= 0 is the sample wanted at
  // position x of line L (L as the decoder numbers them), -1 for don't-care.
  void group(const std::vector<std::vector<int64_t>>& want, int64_t q) {
    want_ = &want;
    if (!lossless_ && (first_ || q != t_[0].q)) {
      t_[0] = mainTable(q, maxV_);
      resetMain();
    }
    first_ = false;
    enum { never, always, not0, not2 };
    const int passes[6][5] = {{2, 7, never, always, 0}, {8, 15, always, never, 1}, {3, 9, not0, never, 2},
                              {10, 16, always, not2, 0}, {4, 11, not2, always, 1}, {12, 17, never, not0, 2}};
    auto isCoded = [](int rule, int64_t x) {
      return rule == always || (rule == not0 && x % 4 != 0) || (rule == not2 && x % 4 != 2);
    };
    for (int p = 0; p < 6; p++) {
      const int A = passes[p][0], B = passes[p][1], set = passes[p][4];
      int64_t e = 0, o = 1;
      while (e < W || o < W) {
        if (e < W) {
          for (int which = 0; which < 2; which++) {
            const int L = which == 0 ? A : B;
            if (isCoded(passes[p][2 + which], e)) {
              even(L, e, even_[static_cast<size_t>(set)]);
            } else {
              at(L, e) = evenPredict(L, e);
              if (wanted(L, e) >= 0 && wanted(L, e) != at(L, e)) throw std::logic_error("pattern puts a sample on an uncoded position");
            }
          }
          e += 2;
        }
        if (e > 8) {
          odd(A, o, odd_[static_cast<size_t>(set)]);
          odd(B, o, odd_[static_cast<size_t>(set)]);
          o += 2;
        }
      }
      // Pads of the lines that the decoder extends after this pass.
      const bool red = p % 2 == 0;
      extend(red ? 2 : 7, red ? 4 : 12);
      extend(red ? 7 : 15, red ? 12 : 17);
    }
  }

  // The decoded value of line L at x after group().
  int64_t& at(int L, int64_t x) { return lines_[static_cast<size_t>(L * S + 1 + x)]; }

  void nextGroup() {
    const int copies[6][2] = {{0, 3}, {1, 4}, {5, 11}, {6, 12}, {13, 16}, {14, 17}};
    for (const auto& c : copies) std::copy_n(&at(c[1], -1), S, &at(c[0], -1));
    for (int L : {2, 3, 4, 7, 8, 9, 10, 11, 12, 15, 16, 17}) std::fill_n(&at(L, -1), S, 0);
    extend(2, 2), extend(7, 7), extend(15, 15);
  }

  int64_t bits() const { return bits_.bits(); }
  std::string finish() { return bits_.finish(); }

 private:
  static stat initial(const table& t) { return {std::max<int64_t>(2, (t.total + 32) >> 6), 1}; }
  void resetMain() {
    for (auto* sets : {&even_, &odd_}) {
      for (auto& set : *sets) std::fill_n(set.begin(), 41, initial(t_[0]));
    }
  }
  int64_t wanted(int L, int64_t x) const { return (*want_)[static_cast<size_t>(L)][static_cast<size_t>(x)]; }
  void extend(int a, int b) {
    for (int L = a; L <= b; L++) {
      at(L, -1) = at(L - 1, 0);
      at(L, W) = at(L - 1, W - 1);
    }
  }

  int64_t evenPredict(int L, int64_t x) {
    const int64_t b = at(L - 1, x), c = at(L - 1, x - 1), d = at(L - 1, x + 1), f = at(L - 2, x);
    if (std::abs(c - b) > std::abs(f - b) && std::abs(c - b) > std::abs(d - b)) return (f + d + 2 * b) >> 2;
    if (std::abs(d - b) > std::abs(c - b) && std::abs(d - b) > std::abs(f - b)) return (f + c + 2 * b) >> 2;
    return (d + c + 2 * b) >> 2;
  }

  void even(int L, int64_t x, std::vector<stat>& set) {
    const int64_t b = at(L - 1, x), c = at(L - 1, x - 1), f = at(L - 2, x);
    code(L, x, evenPredict(L, x), std::abs(c - b) + std::abs(f - b), b - f, c - b, set);
  }

  void odd(int L, int64_t x, std::vector<stat>& set) {
    const int64_t a = at(L, x - 1), g = at(L, x + 1), b = at(L - 1, x), c = at(L - 1, x - 1), d = at(L - 1, x + 1);
    const int64_t P = (b > c && b > d) || (b < c && b < d) ? (a + g + 2 * b) >> 2 : (a + g) >> 1;
    code(L, x, P, std::abs(b - c) + std::abs(c - a), b - c, c - a, set);
  }

  int64_t reconstruct(const table& t, int64_t P, int64_t G, int64_t v) const {
    const int64_t step = 2 * t.q + 1;
    int64_t s = G >= 0 ? P + v * step : P - v * step;
    if (s < -t.q) s += t.total * step;
    else if (s > maxV_ + t.q) s -= t.total * step;
    return std::clamp<int64_t>(s, 0, maxV_);
  }

  void code(int L, int64_t x, int64_t P, int64_t sum, int64_t d1, int64_t d2, std::vector<stat>& set) {
    const table* t = &t_[0];
    stat* entries = set.data();
    for (int i = 1; i <= 3 && i <= t_[0].q; i++) {
      if (t_[i].maxGrad >= sum) {
        t = &t_[i];
        entries = set.data() + 41 + 5 * (i - 1);
        break;
      }
    }
    const int64_t G = t->mult * t->lut[static_cast<size_t>(maxV_ + d1)] + t->lut[static_cast<size_t>(maxV_ + d2)];
    if (std::abs(G) >= (t == &t_[0] ? 41 : 5)) throw std::logic_error("gradient class outside its group");
    stat& st = entries[std::abs(G)];
    int64_t k = 0;
    while (k < 15 && (st.count << k) < st.sum) k++;
    const int64_t thr = maxBits_ - t->rawBits - 1;
    auto codeOf = [](int64_t v) { return v >= 0 ? 2 * v : -2 * v - 1; };
    auto fits = [&](int64_t v) { return (codeOf(v) >> k) < thr || codeOf(v) <= (int64_t{1} << t->rawBits); };
    // The value whose reconstruction is nearest the wanted sample, with the
    // shortest code on ties (a code of totalValues or more never comes
    // from a camera).
    int64_t v = dontCare_;
    const int64_t want = wanted(L, x);
    if (want >= 0) {
      const int64_t step = 2 * t->q + 1;
      const int64_t diff = G >= 0 ? want - P : P - want;
      const int64_t v0 = diff >= 0 ? (diff + t->q) / step : -((-diff + t->q) / step);
      int64_t best = -1;
      for (int64_t cand : {v0, v0 - t->total, v0 + t->total, v0 - 1, v0 + 1}) {
        if (!fits(cand)) continue;
        const int64_t err = std::abs(reconstruct(*t, P, G, cand) - want);
        if (best < 0 || err < best || (err == best && codeOf(cand) < codeOf(v))) best = err, v = cand;
      }
      if (best < 0) throw std::logic_error("no representable value");
      if (lossless_ && best != 0) throw std::logic_error("lossless sample not exact");
    }
    const int64_t c = codeOf(v);
    const bool escape = (c >> k) >= thr || (escapeAll_ && c >= 1 && c <= (int64_t{1} << t->rawBits));
    if (!escape) {
      bits_.zeros(c >> k);
      bits_.put(1, 1);
      bits_.put(static_cast<uint64_t>(c), k);
    } else {
      bits_.zeros(thr + escapeZeros_);
      bits_.put(1, 1);
      bits_.put(static_cast<uint64_t>(c - 1), t->rawBits);
    }
    st.sum += std::abs(v);
    if (st.count == 64) st.sum >>= 1, st.count >>= 1;
    st.count++;
    at(L, x) = reconstruct(*t, P, G, v);
  }

  int64_t dontCare_, maxV_, maxBits_;
  bool lossless_, escapeAll_;
  int escapeZeros_;
  bool first_ = true;
  std::array<table, 4> t_;
  std::vector<int64_t> lines_;
  std::array<std::vector<stat>, 3> even_, odd_;
  const std::vector<std::vector<int64_t>>* want_ = nullptr;
  bitWriter bits_;
};

// Line and position of column k in row r of a group (as the decoder maps
// them back).
inline std::pair<int, int64_t> linePos(const std::array<std::array<uint8_t, 6>, 6>& pat, int r, int64_t k) {
  const uint8_t c = pat[static_cast<size_t>(r)][static_cast<size_t>(k % 6)];
  const int L = c == 0 ? 2 + r / 2 : c == 2 ? 15 + r / 2 : 7 + r;
  const int64_t q = k / 6 * 4;
  static constexpr int64_t kPos[6] = {0, 1, 1, 2, 3, 3};
  return {L, q + kPos[k % 6]};
}

}  // namespace fujienc

// Encodes a rawW x rawH frame (rawW a multiple of 24, at least 768; rawH a
// multiple of 6) with the given X-Trans pattern at its origin.
inline FujiEncoded EncodeFuji(const std::vector<uint16_t>& frame, int rawW, int rawH, const FujiEncodeOptions& o,
                              const std::array<std::array<uint8_t, 6>, 6>& pattern = kXTrans) {
  using namespace fujienc;
  FujiEncoded out;
  out.frame.assign(frame.size(), 0);
  const int blocks = (rawW + 767) / 768;
  const int groups = rawH / 6;
  const int64_t maxV = (int64_t{1} << o.bits) - 1;
  std::vector<std::string> strips;
  for (int j = 0; j < blocks; j++) {
    const int64_t width = j + 1 == blocks ? rawW - 768 * (blocks - 1) : 768;
    stripEncoder enc(o.bits, o.lossless, o.escapeAll, o.escapeZeros, o.dontCare);
    for (int g = 0; g < groups; g++) {
      std::vector<std::vector<int64_t>> want(18, std::vector<int64_t>(stripEncoder::W, -1));
      for (int r = 0; r < 6; r++) {
        for (int64_t k = 0; k < width; k++) {
          const auto [L, p] = linePos(pattern, r, k);
          const int64_t v = std::min<int64_t>(frame[static_cast<size_t>((6 * g + r) * rawW + 768 * j + k)], maxV);
          int64_t& w = want[static_cast<size_t>(L)][static_cast<size_t>(p)];
          if (w >= 0 && w != v) throw std::logic_error("pattern maps two samples to one position");
          w = v;
        }
      }
      enc.group(want, o.lossless ? 0 : o.qBase(j, g));
      for (int r = 0; r < 6; r++) {
        for (int64_t k = 0; k < width; k++) {
          const auto [L, p] = linePos(pattern, r, k);
          out.frame[static_cast<size_t>((6 * g + r) * rawW + 768 * j + k)] = static_cast<uint16_t>(enc.at(L, p));
        }
      }
      enc.nextGroup();
    }
    out.stripBits.push_back(enc.bits());
    strips.push_back(enc.finish() + std::string(static_cast<size_t>(o.stripPad), '\0'));
  }
  out.data = FujiHeader(o.lossless ? 1 : 0, 16, o.bits, rawH, rawW);
  for (const std::string& s : strips) base::PutBE32(out.data, static_cast<uint32_t>(s.size()));
  out.data.resize(16 + (4 * static_cast<size_t>(blocks) + 15) / 16 * 16, '\0');
  if (!o.lossless) {
    const int L = (groups + 15) / 16 * 16;
    for (int j = 0; j < blocks; j++) {
      std::string bases(static_cast<size_t>(L), '\0');
      for (int g = 0; g < groups; g++) bases[static_cast<size_t>(g)] = static_cast<char>(o.qBase(j, g));
      out.data += bases;
    }
  }
  for (const std::string& s : strips) {
    out.stripOffset.push_back(static_cast<int64_t>(out.data.size()));
    out.stripSize.push_back(static_cast<int64_t>(s.size()));
    out.data += s;
  }
  return out;
}

// A compressed X-Trans RAF of o.rawW x o.rawH (a TestFrame of the given
// depth): the fixture's frame is what decoding must give.
inline RAFFixture MakeCompressedRAF(RAFOptions o, const FujiEncodeOptions& e, uint32_t seed = 1) {
  const std::vector<uint16_t> src = TestFrame(o.rawW, o.rawH, (1 << e.bits) - 1, seed);
  FujiEncoded enc = EncodeFuji(src, o.rawW, o.rawH, e, o.pattern);
  o.bps = e.bits;
  o.data = std::move(enc.data);
  RAFFixture fx = MakeRAF(o);
  fx.frame = std::move(enc.frame);
  return fx;
}

}  // namespace pelorin::raw::testing
