// Test-only: a CRX encoder and a CR3 writer, for the codec's tests, the
// LibRaw comparison, the fuzz seed corpora and the benchmark.
//
// The line coder mirrors the decoder's state (parameters, line buffers) and
// writes the bits that the decoder reads back; it never uses the run mode of
// the predictive decoders, and uses runs in the non-predictive ones only for
// zeros that cannot be coded otherwise. The wavelet is the forward reversible
// 5/3 lifting of JPEG 2000 with symmetric extension.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "raw/crx.h"
#include "raw/testing/tiffbuilder.h"

namespace pelorin::raw::testing {

// Collects bits, highest first, into bytes. cur_ holds the n_ bits of the unfinished byte.
class CRXBitWriter {
 public:
  void Bit(uint32_t b) {
    cur_ = (cur_ << 1) | (b & 1);
    if (++n_ == 8) {
      out_.push_back(static_cast<char>(cur_));
      cur_ = 0;
      n_ = 0;
    }
  }
  // Writes the low n bits of v, highest first; n = 0 writes nothing, and n must not exceed 32.
  void Bits(uint32_t v, int n) {
    for (int i = n - 1; i >= 0; i--) Bit((v >> i) & 1);
  }
  void Zeros(int n) {
    for (int i = 0; i < n; i++) Bit(0);
  }
  // Fills the last byte with zero bits and returns a copy with four zero bytes added, which count
  // in the size that EncodeCRX writes for the band.
  std::string Finish() {
    while (n_ != 0) Bit(0);
    // Slack so that the decoder's four-byte loads never fall short.
    std::string s = out_;
    s.append(4, '\0');
    return s;
  }

 private:
  std::string out_;
  uint32_t cur_ = 0;
  int n_ = 0;
};

// Maps a signed difference to an unsigned code with the sign in the lowest bit: 0, -1, 1, -2
// become 0, 1, 2, 3. Negating in 64 bits keeps the smallest int32_t from overflowing.
inline uint32_t CRXUnfold(int32_t v) {
  return v >= 0 ? 2 * static_cast<uint32_t>(v) : 2 * static_cast<uint32_t>(-static_cast<int64_t>(v)) - 1;
}

// Writes code c with parameter k as the decoder's readCode reads it.
inline void CRXWriteCode(CRXBitWriter& w, uint32_t c, int32_t k) {
  // Golomb-Rice form: c >> k as a row of zeros, a 1, then the low k bits. With c = 13 and k = 2
  // the bits are 000 1 01. Shifting by 32 or more would be undefined, hence the test on k.
  const uint32_t z = k >= 32 ? 0 : c >> k;
  // A prefix of more than 40 zeros is replaced by 41 zeros, a 1 and c itself in 21 bits, so c must
  // be below 2^21 here. With k = 0, c = 100 takes 63 bits instead of 101.
  if (z > 40) {
    w.Zeros(41);
    w.Bit(1);
    w.Bits(c, 21);
    return;
  }
  w.Zeros(static_cast<int>(z));
  w.Bit(1);
  if (k > 0) w.Bits(c & ((1u << k) - 1), k);
}

// Encodes one band, line by line, mirroring the band decoder.
class CRXBandEncoder {
 public:
  CRXBandEncoder(int32_t width, bool partial, bool qUpdates)
      : w_(width), partial_(partial), qUpdates_(qUpdates) {
    // Room for two lines of width + 2 entries each (left neighbour, coefficients, one slot after
    // them) plus some spare. nonProg_ keeps one k per column for the non-predictive lines.
    param_.assign(2 * static_cast<size_t>(width) + 4 + 8, 0);
    nonProg_.assign(static_cast<size_t>(width) + 1 + 8, 0);
  }

  void Line(const int32_t* v) {
    if (qUpdates_) {
      // A quantisation update of 0: code 0 with parameter 0.
      bw_.Bit(1);
    }
    const size_t second = static_cast<size_t>(w_) + 2;
    if (line_ == 0) {
      s_ = 0;
      k_ = 0;
      l0_ = 0;
      l1_ = second;
      if (partial_) {
        topLine(v);
      } else {
        l2_ = 0;
        topLineNoRef(v);
      }
    } else {
      if ((line_ & 1) != 0) {
        l0_ = second;
        l1_ = 0;
      } else {
        l0_ = 0;
        l1_ = second;
      }
      if (partial_) {
        lineRef(v);
      } else {
        l2_ = 0;
        lineNoRef(v);
      }
    }
    line_++;
  }

  std::string Finish() { return bw_.Finish(); }

 private:
  // P is the previous line and C the current one, relative to l0_ and l1_. Where a method advances
  // l1_ per column, C(0) is the left neighbour and C(1) the slot to fill; lineNoRef leaves the
  // offsets alone and indexes by column.
  int32_t& P(size_t i) { return param_[l0_ + i]; }
  int32_t& C(size_t i) { return param_[l1_ + i]; }

  // k_ is never written to the stream, so it must change exactly as it does on the reading side.
  int32_t predK(uint32_t c, int32_t maxK) { return crxPredictK(k_, c, maxK); }

  void code(uint32_t c) { CRXWriteCode(bw_, c, k_); }

  // Writes a run of R zeros, at most m. The caller's flag bit already stands for the first, so r
  // starts at 1. Each 1 bit adds kJS(s_) and raises s_; a 0 bit ends the run, followed by the rest
  // in kJ(s_) bits. With s_ = 4, R = 6 and m = 10, r goes 1, 3, 5 and the bits are 1 1 0 1. A run
  // that reaches m by a 1 bit needs no ending.
  void run(int32_t R, int32_t m) {
    int32_t r = 1;
    for (;;) {
      if (r < m && r + kJS(s_) <= R) {
        bw_.Bit(1);
        r += kJS(s_);
        if (s_ < 31) s_++;
        if (r == m) return;
        continue;
      }
      bw_.Bit(0);
      break;
    }
    if (r < m) {
      const int32_t j = kJ(s_);
      // R - r is below kJS(s_) at this point, so kJ(s_) bits hold it.
      if (j > 0) bw_.Bits(static_cast<uint32_t>(R - r), j);
      if (s_ > 0) s_--;
    }
  }

  static int32_t kJ(int32_t s) {
    static constexpr int32_t t[32] = {0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3,
                                      4, 4, 5, 5, 6, 6, 7, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    // s_ stays within the table's 0 to 31: run raises it only below 31 and lowers it only above 0.
    return t[s];
  }
  static int32_t kJS(int32_t s) { return 1 << kJ(s); }

  void topLine(const int32_t* v) {
    C(0) = 0;
    for (int32_t i = 0; i < w_; i++) {
      int32_t pred = C(0);
      // After a left neighbour of 0 a run flag is due, except in the last column. The 0 declines
      // the run even where one would fit.
      if (C(0) == 0 && i < w_ - 1) bw_.Bit(0);  // no run
      if (i == w_ - 1) pred = C(0);
      const uint32_t c = CRXUnfold(v[i] - pred);
      code(c);
      C(1) = v[i];
      k_ = predK(c, 15);
      l1_++;
    }
    C(1) = C(0) + 1;
  }

  void lineRef(const int32_t* v) {
    // The first column has nothing to its left, so the coefficient above it stands in.
    C(0) = P(1);
    int32_t n = w_;
    for (int32_t i = 0; i < w_; i++, n--) {
      bool med = true, look = n > 1;
      // Equal left, above and above-right coefficients are the context in which a run flag is due.
      // Once it is declined, the prediction is the coefficient above, not crxMED.
      if (n > 1 && C(0) == P(1) && C(0) == P(2)) {
        bw_.Bit(0);  // no run
        med = false;
      }
      const int32_t pred = med ? crxMED(C(0), P(1), P(0)) : P(1);
      uint32_t c = CRXUnfold(v[i] - pred);
      code(c);
      C(1) = v[i];
      if (look) {
        // k_ adapts to the average of the code and twice the step from above to above-right: c = 6
        // with neighbours 10 and 13 gives (6 + 6) >> 1 = 6. The last column skips this and uses c
        // as it is.
        const int32_t d = 2 * (P(2) - P(1));
        c = (c + static_cast<uint32_t>(d < 0 ? -d : d)) >> 1;
        l0_++;
      }
      k_ = predK(c, 15);
      l1_++;
    }
    C(1) = C(0) + 1;
  }

  // Zero run starting at column i, at most m long.
  int32_t zeroRun(const int32_t* v, int32_t i, int32_t m) const {
    int32_t r = 0;
    while (r < m && v[i + r] == 0) r++;
    return r;
  }

  void topLineNoRef(const int32_t* v) {
    // Slot 0 of both halves is zeroed here and lineNoRef never writes it, so the left neighbour of
    // column 0 is 0 on every later line too.
    P(0) = 0;
    C(0) = 0;
    int32_t n = w_;
    int32_t i = 0;
    for (; n > 1; n--) {
      uint32_t c;
      if (C(0) != 0) {
        c = CRXUnfold(v[i]);
        code(c);
        C(1) = v[i];
      } else {
        // With a zero on the left a flag is due: 1 and a run length if zeros start here, otherwise
        // 0.
        const int32_t R = zeroRun(v, i, n);
        if (R > 0) {
          bw_.Bit(1);
          run(R, n);
          for (int32_t j = 0; j < R; j++) {
            C(1) = 0;
            nonProg_[l2_] = 0;
            l1_++;
            l2_++;
          }
          i += R;
          n -= R;
          // The run reached the end of the line, so no coefficient follows it.
          if (n < 1) break;
        } else {
          bw_.Bit(0);
        }
        // The coefficient after a declined or finished run can't be 0, so its code is sent less
        // one: the value 1 unfolds to 2 and goes out as 1.
        c = CRXUnfold(v[i]) - 1;
        code(c);
        C(1) = v[i];
      }
      k_ = predK(c, 15);
      nonProg_[l2_] = k_;
      l2_++;
      l1_++;
      i++;
    }
    // A last column that no run covered carries no flag, so it may be 0 and its code is not
    // reduced.
    if (n == 1) {
      const uint32_t c = CRXUnfold(v[i]);
      code(c);
      C(1) = v[i];
      k_ = predK(c, 15);
      nonProg_[l2_] = k_;
      l1_++;
    }
    C(1) = 0;
  }

  void lineNoRef(const int32_t* v) {
    int32_t i = 0;
    auto kUpdate = [&](uint32_t c) {
      k_ = predK(c, -1);
      // nonProg_ at the next column still holds the previous line's k. When that is more than 1
      // above the new k_, k_ goes up by one: 5 above a predicted 3 gives 4. Otherwise k_ is capped
      // at 15. The entry for column i must be stored after this step, and i must already be past
      // any run.
      if (static_cast<int64_t>(nonProg_[l2_ + static_cast<size_t>(i) + 1]) - k_ > 1) {
        k_++;
      } else if (k_ > 14) {
        k_ = 15;
      }
    };
    auto Ci = [&](int32_t j) -> int32_t& { return C(static_cast<size_t>(j)); };
    auto Pi = [&](int32_t j) -> int32_t& { return P(static_cast<size_t>(j)); };
    for (; i < w_ - 1; i++) {
      // A run flag is due only when the left, above and above-right coefficients are all 0; in any
      // other context the value is coded directly.
      if (Pi(i + 2) != 0 || Pi(i + 1) != 0 || Ci(i) != 0) {
        const uint32_t c = CRXUnfold(v[i]);
        code(c);
        Ci(i + 1) = v[i];
        kUpdate(c);
      } else {
        const int32_t R = zeroRun(v, i, w_ - i);
        if (R > 0) {
          bw_.Bit(1);
          run(R, w_ - i);
          for (int32_t j = 0; j < R; j++) {
            Ci(i + j + 1) = 0;
            nonProg_[l2_ + static_cast<size_t>(i + j)] = 0;
          }
          i += R;
        } else {
          bw_.Bit(0);
        }
        // The run ended in the last column or at the line's end. A last coefficient left over is
        // non-zero, so its code is reduced by one; its k_ takes the plain cap of 15, as there is
        // no next column to look at. With i == w_ nothing remains.
        if (i >= w_ - 1) {
          if (i == w_ - 1) {
            const uint32_t c = CRXUnfold(v[i]) - 1;
            code(c);
            Ci(i + 1) = v[i];
            k_ = predK(c, 15);
            nonProg_[l2_ + static_cast<size_t>(i)] = k_;
          }
          return;
        }
        const uint32_t c = CRXUnfold(v[i]) - 1;
        code(c);
        Ci(i + 1) = v[i];
        kUpdate(c);
      }
      nonProg_[l2_ + static_cast<size_t>(i)] = k_;
    }
    // Reached only when no run flag was sent for the last column, so the full code is written.
    if (i == w_ - 1) {
      const uint32_t c = CRXUnfold(v[i]);
      code(c);
      Ci(i + 1) = v[i];
      k_ = predK(c, 15);
      nonProg_[l2_ + static_cast<size_t>(i)] = k_;
    }
  }

  int32_t w_;
  bool partial_, qUpdates_;
  CRXBitWriter bw_;
  std::vector<int32_t> param_, nonProg_;
  size_t l0_ = 0, l1_ = 0, l2_ = 0;
  int32_t s_ = 0, k_ = 0, line_ = 0;
};

// A plane of coefficients, row-major.
struct CRXPlane {
  int32_t w = 0, h = 0;
  std::vector<int32_t> v;
  int32_t& at(int32_t x, int32_t y) { return v[static_cast<size_t>(y) * w + x]; }
  int32_t at(int32_t x, int32_t y) const { return v[static_cast<size_t>(y) * w + x]; }
};

// Forward 5/3 lifting of one signal (ITU-T T.800 F.4.8.2, symmetric
// extension): lows then highs.
inline void CRXFwd53(std::vector<int32_t>& x, std::vector<int32_t>& lo, std::vector<int32_t>& hi) {
  // x must hold at least two samples, since d() needs a high value to mirror. For {10, 12, 14, 20}
  // the highs are 12 - 12 = 0 and 20 - 14 = 6, and the lows are 10 + (2 >> 2) = 10 and 14 + (8 >>
  // 2) = 16.
  const int32_t n = static_cast<int32_t>(x.size());
  const int32_t nl = (n + 1) / 2, nh = n / 2;
  auto ext = [&](int32_t i) {
    if (i < 0) i = -i;
    // Mirrors around the last sample: with n = 4, index 4 reads sample 2.
    if (i >= n) i = 2 * (n - 1) - i;
    return x[static_cast<size_t>(i)];
  };
  hi.assign(static_cast<size_t>(nh), 0);
  lo.assign(static_cast<size_t>(nl), 0);
  for (int32_t k = 0; k < nh; k++) {
    hi[static_cast<size_t>(k)] = x[static_cast<size_t>(2 * k + 1)] - ((ext(2 * k) + ext(2 * k + 2)) >> 1);
  }
  auto d = [&](int32_t k) {
    if (k < 0) k = 0;  // d[-1] mirrors d[0]
    // With an odd length there is one more low than highs, so the last low uses the last high
    // twice.
    if (k >= nh) k = nh - 1;
    return hi[static_cast<size_t>(k)];
  };
  // The lows are built from the finished highs, so this loop must come second.
  for (int32_t k = 0; k < nl; k++) {
    lo[static_cast<size_t>(k)] = x[static_cast<size_t>(2 * k)] + ((d(k - 1) + d(k) + 2) >> 2);
  }
}

// One analysis level: vertical first, then horizontal (the decoder undoes the
// horizontal step first). Returns LL and sets the level's bands b+1 (high
// horizontally), b+2 (high vertically), b+3 (both).
inline CRXPlane CRXAnalyse(const CRXPlane& a, CRXPlane& b1, CRXPlane& b2, CRXPlane& b3) {
  // Odd sizes give the extra sample to the low half: a 5x3 plane splits into an LL of 3x2 and
  // bands of 2x2, 3x1 and 2x1.
  const int32_t W = a.w, H = a.h, lw = (W + 1) / 2, hw = W / 2, lh = (H + 1) / 2, hh = H / 2;
  CRXPlane vl{W, lh, std::vector<int32_t>(static_cast<size_t>(W) * lh)};
  CRXPlane vh{W, hh, std::vector<int32_t>(static_cast<size_t>(W) * hh)};
  std::vector<int32_t> col(static_cast<size_t>(H)), lo, hi;
  for (int32_t x = 0; x < W; x++) {
    for (int32_t y = 0; y < H; y++) col[static_cast<size_t>(y)] = a.at(x, y);
    CRXFwd53(col, lo, hi);
    for (int32_t y = 0; y < lh; y++) vl.at(x, y) = lo[static_cast<size_t>(y)];
    for (int32_t y = 0; y < hh; y++) vh.at(x, y) = hi[static_cast<size_t>(y)];
  }
  CRXPlane ll{lw, lh, std::vector<int32_t>(static_cast<size_t>(lw) * lh)};
  b1 = {hw, lh, std::vector<int32_t>(static_cast<size_t>(hw) * lh)};
  b2 = {lw, hh, std::vector<int32_t>(static_cast<size_t>(lw) * hh)};
  b3 = {hw, hh, std::vector<int32_t>(static_cast<size_t>(hw) * hh)};
  std::vector<int32_t> row(static_cast<size_t>(W));
  for (int32_t y = 0; y < lh; y++) {
    for (int32_t x = 0; x < W; x++) row[static_cast<size_t>(x)] = vl.at(x, y);
    CRXFwd53(row, lo, hi);
    for (int32_t x = 0; x < lw; x++) ll.at(x, y) = lo[static_cast<size_t>(x)];
    for (int32_t x = 0; x < hw; x++) b1.at(x, y) = hi[static_cast<size_t>(x)];
  }
  for (int32_t y = 0; y < hh; y++) {
    for (int32_t x = 0; x < W; x++) row[static_cast<size_t>(x)] = vh.at(x, y);
    CRXFwd53(row, lo, hi);
    for (int32_t x = 0; x < lw; x++) b2.at(x, y) = lo[static_cast<size_t>(x)];
    for (int32_t x = 0; x < hw; x++) b3.at(x, y) = hi[static_cast<size_t>(x)];
  }
  return ll;
}

// Bands of one tile-plane in band order (band 0 the coarsest LL).
inline std::vector<CRXPlane> CRXBands(const CRXPlane& tile, int levels) {
  std::vector<CRXPlane> bands(static_cast<size_t>(3 * levels + 1));
  CRXPlane cur = tile;
  // The finest level is split first and takes the highest band numbers: with 3 levels, bands 7 to
  // 9, then 4 to 6, then 1 to 3. With 0 levels the tile itself is band 0.
  for (int k = levels - 1; k >= 0; k--) {
    cur = CRXAnalyse(cur, bands[static_cast<size_t>(3 * k + 1)], bands[static_cast<size_t>(3 * k + 2)],
                     bands[static_cast<size_t>(3 * k + 3)]);
  }
  bands[0] = cur;
  return bands;
}

// Band sizes (width, height) of a tile-plane as the decoder derives them,
// with the edge-table overlaps for tiles with neighbours (flags: 1 right,
// 2 left, 4 below, 8 above).
inline std::vector<std::pair<int32_t, int32_t>> CRXBandSizes(int levels, int32_t W, int32_t H, uint32_t flags) {
  static constexpr int32_t edge[3][8][6] = {
      {{1, 1, 0, 0, 0, 0}, {1, 0, 0, 0, 0, 0}, {1, 1, 0, 0, 0, 0}, {1, 0, 0, 0, 0, 0},
       {1, 1, 0, 0, 0, 0}, {1, 0, 0, 0, 0, 0}, {1, 1, 0, 0, 0, 0}, {1, 0, 0, 0, 0, 0}},
      {{1, 1, 1, 1, 0, 0}, {1, 0, 1, 0, 0, 0}, {1, 2, 2, 1, 0, 0}, {1, 1, 1, 1, 0, 0},
       {1, 1, 1, 1, 0, 0}, {1, 0, 1, 0, 0, 0}, {1, 2, 2, 1, 0, 0}, {1, 1, 1, 1, 0, 0}},
      {{1, 1, 1, 1, 1, 1}, {1, 0, 1, 0, 1, 0}, {1, 2, 2, 2, 2, 1}, {1, 1, 1, 2, 2, 1},
       {1, 1, 1, 2, 2, 1}, {1, 0, 1, 1, 1, 1}, {1, 2, 2, 1, 1, 1}, {1, 1, 1, 1, 1, 1}},
  };
  std::vector<std::pair<int32_t, int32_t>> out(static_cast<size_t>(3 * levels + 1));
  // Returning here also keeps edge[levels - 1] in range; the table covers 1 to 3 levels.
  if (levels == 0) {
    out[0] = {W, H};
    return out;
  }
  // The rows are chosen by the full tile size, before the loop halves W and H.
  const int32_t* rw = edge[levels - 1][W % 8];
  const int32_t* rh = edge[levels - 1][H % 8];
  const bool right = flags & 1, below = flags & 4;
  // A neighbour on the left or above adds one coefficient to the high bands; one on the right or
  // below adds the table's amounts.
  const int32_t L = (flags & 2) ? 1 : 0, T = (flags & 8) ? 1 : 0;
  int i = 3 * levels;
  for (int j = 0; j < levels; j++) {
    const int32_t oW = W % 2, oH = H % 2, hW = (W + oW) / 2, hH = (H + oH) / 2;
    const int32_t w0 = right ? rw[2 * j] : 0, w1 = right ? rw[2 * j + 1] : 0;
    const int32_t h0 = below ? rh[2 * j] : 0, h1 = below ? rh[2 * j + 1] : 0;
    // Fills bands from the last one down: high in both directions, then high vertically, then high
    // horizontally. Without neighbours a width of 5 gives hW = 3, so 3 low and 3 - 1 = 2 high
    // columns.
    out[static_cast<size_t>(i)] = {hW + w0 + L - oW, hH + h0 + T - oH};
    out[static_cast<size_t>(i) - 1] = {hW + w1, hH + h0 + T - oH};
    out[static_cast<size_t>(i) - 2] = {hW + w0 + L - oW, hH + h1};
    i -= 3;
    W = hW;
    H = hH;
  }
  out[0] = {W + (right ? rw[2 * levels - 1] : 0), H + (below ? rh[2 * levels - 1] : 0)};
  return out;
}

struct CRXOptions {
  // Frame and tile sizes should be even, because each of the four planes takes half of them in
  // both directions.
  int w = 96, h = 64;          // frame in mosaic pixels
  int tileW = 96, tileH = 64;  // tiles in mosaic pixels (several tile columns at 0 levels)
  int levels = 0;
  int version = 0x100;
  int encType = 0;
  int nBits = 14;
  int cfaLayout = 0;
  bool partial = true;    // band 0 uses the predictive decoders
  bool qUpdates = false;  // version 0x100: a quantisation update before every band-0 line
  // Bands of the sizes the decoder expects (with the tile-edge overlaps)
  // filled with small pseudo-random coefficients instead of a transform of
  // the frame: for comparing decoders on layouts whose source the encoder
  // cannot cut (wavelet tiles with neighbours). The frame is then unknown.
  bool randomBands = false;
  // Used only with randomBands.
  uint32_t seed = 1;
};

struct CRXPicture {
  std::string media;
  std::string cmp1;              // the CMP1 payload (85 bytes)
  std::vector<uint16_t> mosaic;  // the frame that the decoder must rebuild
};

// Encodes a test frame (values within the sample range of nBits) into a CRX
// picture of four planes.
inline CRXPicture EncodeCRX(const CRXOptions& o, const std::vector<uint16_t>& frame) {
  // Row and column of each plane inside the 2x2 mosaic cell, by layout: in layout 1, plane 0 takes
  // row 0, column 1.
  static constexpr int kOff[4][4][2] = {
      {{0, 0}, {0, 1}, {1, 0}, {1, 1}},
      {{0, 1}, {0, 0}, {1, 1}, {1, 0}},
      {{1, 0}, {1, 1}, {0, 0}, {0, 1}},
      {{1, 1}, {1, 0}, {0, 1}, {0, 0}},
  };
  CRXPicture pic;
  pic.mosaic = frame;
  const int pw = o.w / 2, ph = o.h / 2, tw = o.tileW / 2, th = o.tileH / 2;
  // Rounded up, so the last column or row of tiles may be smaller: a plane 100 wide in tiles of 48
  // gives 3 columns, the last 4 wide.
  const int cols = (pw + tw - 1) / tw, rows = (ph + th - 1) / th;
  const int32_t half = 1 << (o.nBits - 1);
  // Headers and coded data grow apart and are joined at the end. The headers store sizes, not
  // offsets, so data must be appended in the same order as its headers.
  std::string hdr, body;
  for (int tr = 0; tr < rows; tr++) {
    for (int tc = 0; tc < cols; tc++) {
      const int x0 = tc * tw, y0 = tr * th;
      const int w = tc == cols - 1 ? pw - x0 : tw, h = tr == rows - 1 ? ph - y0 : th;
      std::string tileHdr, tileBody;
      for (int p = 0; p < 4; p++) {
        CRXPlane t{w, h, std::vector<int32_t>(static_cast<size_t>(w) * h)};
        for (int y = 0; y < h; y++) {
          for (int x = 0; x < w; x++) {
            const int my = 2 * (y0 + y) + kOff[o.cfaLayout][p][0], mx = 2 * (x0 + x) + kOff[o.cfaLayout][p][1];
            const int32_t s = frame[static_cast<size_t>(my) * o.w + mx];
            // Samples are centred on 0 unless encType is 1: at 14 bits a sample of 512 becomes
            // -7680.
            t.at(x, y) = o.encType == 1 ? static_cast<int16_t>(s) : s - half;
          }
        }
        std::vector<CRXPlane> bands;
        if (o.randomBands) {
          const uint32_t flags = (tc < cols - 1 ? 1u : 0u) | (tc > 0 ? 2u : 0u) | (tr < rows - 1 ? 4u : 0u) |
                                 (tr > 0 ? 8u : 0u);
          // Mixing in the plane and tile numbers gives each its own sequence, while the same seed
          // repeats the whole picture.
          uint32_t x = o.seed * 2654435761u + static_cast<uint32_t>(p * 977 + tc * 131 + tr * 17);
          for (auto [bw, bh] : CRXBandSizes(o.levels, w, h, flags)) {
            CRXPlane b{bw, bh, std::vector<int32_t>(static_cast<size_t>(bw) * bh)};
            for (int32_t& v : b.v) {
              x = x * 1664525u + 1013904223u;
              // The top six bits give 0 to 63, shifted to -32 to 31.
              v = static_cast<int32_t>(x >> 26) - 32;
            }
            bands.push_back(std::move(b));
          }
        } else {
          bands = CRXBands(t, o.levels);
        }
        std::string planeHdr, planeBody;
        for (size_t b = 0; b < bands.size(); b++) {
          const CRXPlane& band = bands[b];
          const bool partial = b == 0 && o.partial;
          // Updates are written only for a predictive band 0 in version 0x100 with at least one
          // level. The sp bit in the band header below must follow the same condition, or the
          // extra bit per line would be read as coefficients.
          CRXBandEncoder enc(band.w, partial, partial && o.qUpdates && o.version == 0x100 && o.levels > 0);
          for (int y = 0; y < band.h; y++) enc.Line(band.v.data() + static_cast<size_t>(y) * band.w);
          const std::string data = enc.Finish();
          if (o.version == 0x100) {
            base::PutBE16(planeHdr, 0xFF03);
            base::PutBE16(planeHdr, 8);
            base::PutBE32(planeHdr, static_cast<uint32_t>(data.size()));
            const uint32_t sp = partial && o.qUpdates && o.levels > 0 ? 1u : 0u;
            base::PutBE32(planeHdr, static_cast<uint32_t>(b) << 28 | sp << 27 | 4u << 19);
          } else {
            base::PutBE16(planeHdr, 0xFF13);
            base::PutBE16(planeHdr, 16);
            base::PutBE32(planeHdr, static_cast<uint32_t>(data.size()));
            base::PutBE16(planeHdr, static_cast<uint16_t>(b << 12));
            base::PutBE16(planeHdr, 0);  // qStepMult
            base::PutBE32(planeHdr, 1);  // qStepBase: multiplier 1 everywhere
            base::PutBE16(planeHdr, 0);  // padding
            base::PutBE16(planeHdr, 0);
          }
          planeBody += data;
        }
        base::PutBE16(tileHdr, 0xFF02);
        base::PutBE16(tileHdr, 8);
        base::PutBE32(tileHdr, static_cast<uint32_t>(planeBody.size()));
        // The plane number sits in the high four bits, and bit 3 says whether band 0 uses the
        // predictive coder.
        tileHdr.push_back(static_cast<char>(p << 4 | (o.partial ? 8 : 0)));
        tileHdr.append(3, '\0');
        tileHdr += planeHdr;
        tileBody += planeBody;
      }
      // Version 0x200 tiles carry a (here empty) quantisation block.
      const bool qp = o.version == 0x200 && o.levels > 0;
      const std::string qpData = qp ? std::string(4, '\0') : std::string();
      base::PutBE16(hdr, 0xFF01 + (qp ? 0x10 : 0));
      base::PutBE16(hdr, qp ? 16 : 8);
      // The tile size covers the quantisation block as well as the planes, and the block comes
      // first in the data.
      base::PutBE32(hdr, static_cast<uint32_t>(qpData.size() + tileBody.size()));
      base::PutBE16(hdr, static_cast<uint16_t>(tr * cols + tc));
      base::PutBE16(hdr, qp ? 0x4000 : 0);
      if (qp) {
        base::PutBE32(hdr, static_cast<uint32_t>(qpData.size()));
        base::PutBE16(hdr, 0);
        base::PutBE16(hdr, 0);
      }
      hdr += tileHdr;
      body += qpData + tileBody;
    }
  }
  pic.media = hdr + body;
  std::string& c = pic.cmp1;
  c.assign(85, '\0');
  // Fields of CMP1 are big-endian, and bytes not set below stay 0.
  auto put16 = [&](size_t at, uint32_t v) {
    c[at] = static_cast<char>(v >> 8);
    c[at + 1] = static_cast<char>(v);
  };
  auto put32 = [&](size_t at, uint32_t v) {
    put16(at, v >> 16);
    put16(at + 2, v & 0xFFFF);
  };
  put16(4, static_cast<uint32_t>(o.version));
  put32(8, static_cast<uint32_t>(o.w));
  put32(12, static_cast<uint32_t>(o.h));
  put32(16, static_cast<uint32_t>(o.tileW));
  put32(20, static_cast<uint32_t>(o.tileH));
  c[24] = static_cast<char>(o.nBits);
  c[25] = static_cast<char>(4 << 4 | o.cfaLayout);
  c[26] = static_cast<char>(o.encType << 4 | o.levels);
  c[27] = static_cast<char>((cols > 1 ? 0x80 : 0) | (rows > 1 ? 0x40 : 0));
  // The header length tells where the coded data starts inside media.
  put32(28, static_cast<uint32_t>(hdr.size()));
  return pic;
}

// ---- CR3 writer ----

inline std::string CR3Box(const std::string& type, const std::string& payload) {
  std::string b;
  // The size field counts its own four bytes and the type's four, so type must be exactly four
  // characters.
  base::PutBE32(b, static_cast<uint32_t>(8 + payload.size()));
  return b + type + payload;
}

inline std::string CR3Box64(const std::string& type, const std::string& payload) {
  std::string b;
  // A size of 1 announces a 64-bit size after the type, which makes the box header 16 bytes long.
  base::PutBE32(b, 1);
  b += type;
  base::PutBE64(b, 16 + payload.size());
  return b + payload;
}

inline std::string CR3CanonUUID() {
  return std::string("\x85\xc0\xb6\x87\x82\x0f\x11\xe0\x81\x11\xf4\xce\x46\x2b\x6a\x48", 16);
}

struct CR3Options {
  std::string make = "Canon", model = "Canon EOS R5";
  bool moov64 = false;
  bool co64 = true;
  std::string extraMoov;  // more boxes appended inside moov (foreign uuid, ...)
};

// A "trak" of a CRAW track whose media is at mediaOffset, size mediaSize.
inline std::string CR3RawTrak(const std::string& cmp1, int64_t mediaOffset, int64_t mediaSize, bool co64,
                              const std::string& handler = "vide") {
  std::string hdlr(8, '\0');
  hdlr += handler;
  hdlr.append(12, '\0');
  std::string craw(82, '\0');
  craw += CR3Box("CMP1", cmp1);
  std::string stsd(4, '\0');
  base::PutBE32(stsd, 1);
  stsd += CR3Box("CRAW", craw);
  std::string stsz(4, '\0');
  // A common sample size of 0 means that sizes are listed one by one; the list has a single entry,
  // the whole picture.
  base::PutBE32(stsz, 0);
  base::PutBE32(stsz, 1);
  base::PutBE32(stsz, static_cast<uint32_t>(mediaSize));
  std::string chunk(4, '\0');
  base::PutBE32(chunk, 1);
  if (co64) {
    base::PutBE64(chunk, static_cast<uint64_t>(mediaOffset));
  } else {
    // The 32-bit form keeps only the low half of the offset, so it suits media that starts below 4
    // GiB.
    base::PutBE32(chunk, static_cast<uint32_t>(mediaOffset));
  }
  const std::string stbl = CR3Box("stsd", stsd) + CR3Box("stsz", stsz) + CR3Box(co64 ? "co64" : "stco", chunk);
  const std::string mdia = CR3Box("hdlr", hdlr) + CR3Box("minf", CR3Box("stbl", stbl));
  return CR3Box("trak", CR3Box("mdia", mdia));
}

// A whole CR3: ftyp, moov (Canon uuid with CMT1 naming the camera, one raw
// track), mdat with the media.
inline std::string MakeCR3(const CRXPicture& pic, const CR3Options& o = {}) {
  TiffBuilder tb(base::Endian::Little);
  const int ifd0 = tb.AddIFD();
  tb.Ascii(ifd0, 271, o.make);
  tb.Ascii(ifd0, 272, o.model);
  tb.Short(ifd0, 274, {1});
  const std::string cmt1 = tb.Build(ifd0);
  const std::string ftyp = CR3Box("ftyp", std::string("crx ") + std::string(4, '\0') + "crx isom");
  const std::string uuid = CR3Box("uuid", CR3CanonUUID() + CR3Box("CMT1", cmt1));
  // The moov size does not depend on the media offset value, so lay it out
  // once to learn the offset.
  auto moovWith = [&](int64_t off) {
    const std::string payload = uuid + CR3RawTrak(pic.cmp1, off, static_cast<int64_t>(pic.media.size()), o.co64) +
                                o.extraMoov;
    return o.moov64 ? CR3Box64("moov", payload) : CR3Box("moov", payload);
  };
  // The first pass uses offset 0 only to measure moov; the offset field has a fixed width, so the
  // second pass has the same length. The 8 skips the header of mdat, making the offset point at
  // the media itself.
  const int64_t off = static_cast<int64_t>(ftyp.size() + moovWith(0).size() + 8);
  return ftyp + moovWith(off) + CR3Box("mdat", pic.media);
}

}  // namespace pelorin::raw::testing
