// Test-only: a lossless JPEG (SOF3) encoder for fixtures. It mirrors the
// decoder's prediction exactly (first-column predictors, the seven
// predictors, restart rows), so every stream it writes decodes back to the
// source samples; the ISO reference decoder confirms that for 1 and 3
// components (raw_ljpeg_test).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "base/bytes.h"

namespace pelorin::raw::testing {

struct LJPEGOptions {
  int bits = 12;       // precision P
  int psv = 1;         // predictor 1..7
  int restart = 0;     // DRI interval in MCUs (use multiples of the width)
  bool skewed = false; // lengths 2..15 (exercises codes longer than 9 bits)
  bool twoTables = false;  // odd components use slot 1 (both in one DHT)
  uint8_t firstHV = 0x11;  // sampling factors of component 1
};

class LJPEGEncoder {
 public:
  // samples: high rows of wide*clrs values, component-interleaved.
  static std::string Encode(const std::vector<uint16_t>& samples, int wide, int high, int clrs,
                            const LJPEGOptions& o = {}) {
    LJPEGEncoder e(o);
    std::string out = "\xFF\xD8";
    if (clrs == 3) {
      // Adobe APP14 with transform 0: the components are not YCbCr.
      out += std::string("\xFF\xEE\x00\x0E" "Adobe\x00\x64\x00\x00\x00\x00\x00", 16);
    }
    // SOF3
    out += "\xFF\xC3";
    base::PutBE16(out, static_cast<uint16_t>(8 + 3 * clrs));
    out += static_cast<char>(o.bits);
    base::PutBE16(out, static_cast<uint16_t>(high));
    base::PutBE16(out, static_cast<uint16_t>(wide));
    out += static_cast<char>(clrs);
    for (int k = 0; k < clrs; k++) {
      out += static_cast<char>(k + 1);
      out += static_cast<char>(k == 0 ? o.firstHV : 0x11);
      out += '\0';
    }
    // DHT with one or two tables.
    const int tables = o.twoTables ? 2 : 1;
    out += "\xFF\xC4";
    base::PutBE16(out, static_cast<uint16_t>(2 + tables * (17 + 17)));
    for (int t = 0; t < tables; t++) {
      out += static_cast<char>(t);
      std::array<int, 17> counts{};
      for (int c = 0; c <= 16; c++) counts[e.len_[c]]++;
      for (int L = 1; L <= 16; L++) out += static_cast<char>(counts[L]);
      for (int L = 1; L <= 16; L++) {
        for (int c = 0; c <= 16; c++) {
          if (e.len_[c] == L) out += static_cast<char>(c);
        }
      }
    }
    if (o.restart > 0) {
      out += "\xFF\xDD";
      base::PutBE16(out, 4);
      base::PutBE16(out, static_cast<uint16_t>(o.restart));
    }
    // SOS
    out += "\xFF\xDA";
    base::PutBE16(out, static_cast<uint16_t>(6 + 2 * clrs));
    out += static_cast<char>(clrs);
    for (int k = 0; k < clrs; k++) {
      out += static_cast<char>(k + 1);
      out += static_cast<char>((o.twoTables ? (k & 1) : 0) << 4);
    }
    out += static_cast<char>(o.psv);
    out += '\0';
    out += '\0';
    e.Scan(samples, wide, high, clrs);
    out += e.data_;
    out += "\xFF\xD9";
    return out;
  }

 private:
  explicit LJPEGEncoder(const LJPEGOptions& o) : o_(o) {
    static constexpr std::array<int, 17> kSkewed = {2, 2, 3, 3, 4, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    for (int c = 0; c <= 16; c++) len_[c] = o.skewed ? kSkewed[c] : 5;
    // Canonical codes in (length, category) order, as the DHT lists them.
    int code = 0;
    for (int L = 1; L <= 16; L++) {
      for (int c = 0; c <= 16; c++) {
        if (len_[c] == L) code_[c] = code++;
      }
      code <<= 1;
    }
  }

  void PutBits(uint32_t v, int n) {
    for (int i = n - 1; i >= 0; i--) {
      acc_ = (acc_ << 1) | ((v >> i) & 1);
      if (++nacc_ == 8) Flush8();
    }
  }
  void Flush8() {
    data_ += static_cast<char>(acc_);
    if ((acc_ & 0xFF) == 0xFF) data_ += '\0';
    acc_ = 0;
    nacc_ = 0;
  }
  void Pad() {
    while (nacc_ != 0) PutBits(1, 1);
  }

  void Scan(const std::vector<uint16_t>& s, int wide, int high, int clrs) {
    const int64_t interval = o_.restart < 1 ? int64_t{1} << 30 : o_.restart;
    std::array<int32_t, 4> first{};
    int rst = 0;
    const size_t rowLen = static_cast<size_t>(wide) * clrs;
    for (int i = 0; i < high; i++) {
      bool firstLine = i == 0;
      if ((static_cast<int64_t>(i) * wide) % interval == 0) {
        firstLine = true;
        first.fill(1 << (o_.bits - 1));
        if (i > 0) {
          Pad();
          data_ += '\xFF';
          data_ += static_cast<char>(0xD0 + (rst++ & 7));
        }
      }
      for (int j = 0; j < wide; j++) {
        for (int k = 0; k < clrs; k++) {
          const size_t at = i * rowLen + static_cast<size_t>(j) * clrs + k;
          int32_t pred;
          if (j == 0) {
            pred = first[k];
          } else {
            const int32_t left = s[at - clrs];
            pred = left;
            if (!firstLine) {
              const int32_t above = s[at - rowLen], al = s[at - rowLen - clrs];
              switch (o_.psv) {
                case 2: pred = above; break;
                case 3: pred = al; break;
                case 4: pred = left + above - al; break;
                case 5: pred = left + ((above - al) >> 1); break;
                case 6: pred = above + ((left - al) >> 1); break;
                case 7: pred = (left + above) >> 1; break;
                default: pred = left; break;
              }
            }
          }
          int32_t d = (static_cast<int32_t>(s[at]) - pred) & 0xFFFF;
          if (d >= 32768) d -= 65536;
          if (j == 0) first[k] += d;
          int cat = 0;
          if (d == -32768) {
            cat = 16;
          } else {
            for (int32_t m = d < 0 ? -d : d; m != 0; m >>= 1) cat++;
          }
          PutBits(static_cast<uint32_t>(code_[cat]), len_[cat]);
          if (cat > 0 && cat < 16) PutBits(static_cast<uint32_t>(d > 0 ? d : d + (1 << cat) - 1), cat);
        }
      }
    }
    Pad();
  }

  LJPEGOptions o_;
  std::array<int, 17> len_{};
  std::array<int, 17> code_{};
  std::string data_;
  uint32_t acc_ = 0;
  int nacc_ = 0;
};

}  // namespace pelorin::raw::testing
