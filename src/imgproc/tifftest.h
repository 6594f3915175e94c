// Test-only: a small TIFF file builder for hand-made fixtures.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace pelorin::imgproc::tifftest {

// One directory entry. With raw empty the values are encoded by type
// (BYTE/ASCII/SHORT/LONG/RATIONAL/SRATIONAL/DOUBLE), else raw holds the
// value bytes as they are and count is given.
struct E {
  uint16_t tag = 0;
  uint16_t type = 3;
  std::vector<double> vals;
  std::string raw;
  // Used only when raw is non-empty; otherwise the count written to the file is vals.size().
  uint32_t count = 0;
};

inline E Short(uint16_t tag, std::vector<double> v) { return E{tag, 3, std::move(v), {}, 0}; }
inline E Long(uint16_t tag, std::vector<double> v) { return E{tag, 4, std::move(v), {}, 0}; }
// The count is exactly s.size(), with no terminator added, so a fixture that needs a trailing NUL
// must include it in s.
inline E Ascii(uint16_t tag, const std::string& s) { return E{tag, 2, {}, s, static_cast<uint32_t>(s.size())}; }
inline E Undef(uint16_t tag, const std::string& s) { return E{tag, 7, {}, s, static_cast<uint32_t>(s.size())}; }

// Grows the file in a single string, so every offset handed out is a position in out_. Blocks are
// padded to even length, which keeps the next offset even after the 8-byte header. An IFD is not
// reachable until SetFirst or SetNext links it.
class Builder {
 public:
  explicit Builder(bool big = false) : big_(big) {
    // The explicit length 4 matters because both literals contain a NUL, where a plain C-string
    // conversion would stop.
    out_ = big ? std::string("MM\x00\x2a", 4) : std::string("II\x2a\x00", 4);
    // Placeholder for the first-IFD offset at byte 4, filled in by SetFirst.
    put32(0);
  }
  // Appends bytes; returns their offset.
  uint32_t Add(const std::string& b) {
    const uint32_t off = static_cast<uint32_t>(out_.size());
    out_ += b;
    if (out_.size() % 2) out_.push_back('\0');
    return off;
  }
  // Appends an IFD with its external data; returns its offset. Entries are
  // written in the order given.
  uint32_t IFD(const std::vector<E>& entries, uint32_t next = 0) {
    std::vector<std::string> data;
    for (const E& e : entries) data.push_back(encode(e));
    const uint32_t off = static_cast<uint32_t>(out_.size());
    // External values start right after the directory: a 2-byte count, 12 bytes per entry and the
    // 4-byte next offset. With 9 entries that is off + 114.
    uint32_t ext = off + 2 + 12 * static_cast<uint32_t>(entries.size()) + 4;
    std::string ifd;
    put16(ifd, static_cast<uint16_t>(entries.size()));
    std::string extData;
    for (size_t i = 0; i < entries.size(); ++i) {
      const E& e = entries[i];
      put16(ifd, e.tag);
      put16(ifd, e.type);
      put32(ifd, count(e));
      // Values of up to 4 bytes sit in the entry itself, left-justified and zero-padded; a single
      // SHORT 1 in a big-endian file becomes 00 01 00 00.
      if (data[i].size() <= 4) {
        std::string v = data[i];
        v.resize(4, '\0');
        ifd += v;
      } else {
        // The offset is taken before appending, and the padding below keeps the following one
        // even.
        put32(ifd, ext + static_cast<uint32_t>(extData.size()));
        extData += data[i];
        if (extData.size() % 2) extData.push_back('\0');
      }
    }
    put32(ifd, next);
    out_ += ifd + extData;
    return off;
  }
  void SetFirst(uint32_t off) { patch32(4, off); }
  // Sets the next-IFD offset of the IFD at ifdOff.
  void SetNext(uint32_t ifdOff, uint32_t next) {
    // The entry count is read back from the file to find the next field; 9 entries put it at
    // ifdOff + 110.
    const uint16_t n = get16(ifdOff);
    patch32(ifdOff + 2 + 12 * n, next);
  }
  const std::string& Bytes() const { return out_; }
  // Inserting or removing bytes here shifts data without updating offsets already returned or
  // written.
  std::string& Mutable() { return out_; }
  bool Big() const { return big_; }

  // Little helpers for sample data in this file's byte order.
  std::string U16s(const std::vector<uint16_t>& v) const {
    std::string s;
    for (uint16_t x : v) put16(s, x);
    return s;
  }

 private:
  static uint32_t size(uint16_t type) {
    switch (type) {
      case 3: case 8: return 2;
      case 4: case 9: case 11: case 13: return 4;
      case 5: case 10: case 12: return 8;
      default: return 1;
    }
  }
  static uint32_t count(const E& e) { return e.raw.empty() ? static_cast<uint32_t>(e.vals.size()) : e.count; }
  std::string encode(const E& e) const {
    if (!e.raw.empty()) return e.raw;
    std::string s;
    for (double v : e.vals) {
      switch (e.type) {
        case 1: case 2: case 6: case 7: s.push_back(static_cast<char>(static_cast<int>(v))); break;
        // Going through a signed integer lets negatives wrap, so -1 is stored as 0xFFFF;
        // converting a negative double straight to unsigned is undefined.
        case 3: case 8: put16(s, static_cast<uint16_t>(static_cast<int32_t>(v))); break;
        case 4: case 9: case 13: put32(s, static_cast<uint32_t>(static_cast<int64_t>(v))); break;
        case 5: case 10:
          // Fixed denominator of 1000: 0.5 becomes 500/1000, and digits past the third decimal are
          // truncated.
          put32(s, static_cast<uint32_t>(static_cast<int64_t>(v * 1000)));
          put32(s, 1000);
          break;
        case 12: {
          uint64_t b;
          // Copies the bit pattern, then emits it by shifts so the result follows big_ and not the
          // host's byte order.
          std::memcpy(&b, &v, 8);
          if (big_) {
            for (int k = 7; k >= 0; --k) s.push_back(static_cast<char>(b >> (8 * k)));
          } else {
            for (int k = 0; k < 8; ++k) s.push_back(static_cast<char>(b >> (8 * k)));
          }
          break;
        }
        default: break;
      }
    }
    (void)size;
    return s;
  }
  void put16(std::string& s, uint16_t v) const {
    if (big_) {
      s.push_back(static_cast<char>(v >> 8));
      s.push_back(static_cast<char>(v));
    } else {
      s.push_back(static_cast<char>(v));
      s.push_back(static_cast<char>(v >> 8));
    }
  }
  void put32(std::string& s, uint32_t v) const {
    if (big_) {
      put16(s, static_cast<uint16_t>(v >> 16));
      put16(s, static_cast<uint16_t>(v));
    } else {
      put16(s, static_cast<uint16_t>(v));
      put16(s, static_cast<uint16_t>(v >> 16));
    }
  }
  void put32(uint32_t v) { put32(out_, v); }
  void patch32(size_t at, uint32_t v) {
    std::string s;
    put32(s, v);
    // Overwrites four bytes in place, so the length and all other offsets stay the same.
    out_.replace(at, 4, s);
  }
  uint16_t get16(size_t at) const {
    const auto a = static_cast<uint8_t>(out_[at]), b = static_cast<uint8_t>(out_[at + 1]);
    return big_ ? static_cast<uint16_t>((a << 8) | b) : static_cast<uint16_t>((b << 8) | a);
  }

  bool big_;
  std::string out_;
};

// A one-IFD file: w x h, given samples per pixel, bits, photometric, one
// uncompressed strip holding data, plus any extra entries (later entries
// win over the defaults given here).
inline std::string Simple(int w, int h, int spp, int bps, int photo, const std::string& data,
                          std::vector<E> extra = {}, bool big = false) {
  Builder b(big);
  // The data goes in first because the directory needs its offset, here always 8.
  const uint32_t strip = b.Add(data);
  std::vector<E> e = {Long(256, {double(w)}),          Long(257, {double(h)}),
                      Short(258, {double(bps)}),       Short(259, {1}),
                      Short(262, {double(photo)}),     Long(273, {double(strip)}),
                      Short(277, {double(spp)}),       Long(278, {double(h)}),
                      Long(279, {double(data.size())})};
  // Extras are appended without sorting or removing duplicates: an extra 259 leaves two such
  // entries, and the override relies on the reader keeping the last.
  for (auto& x : extra) e.push_back(std::move(x));
  b.SetFirst(b.IFD(e));
  return b.Bytes();
}

}  // namespace pelorin::imgproc::tifftest
