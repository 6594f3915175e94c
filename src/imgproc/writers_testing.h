// Test-only: reading back the files of the TIFF and JPEG writers (the first
// IFD of a little-endian TIFF, the segments of a JPEG) and sinks that record
// or refuse their writes.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/sink.h"

namespace pelorin::imgproc::writertest {

inline std::span<const uint8_t> Span(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// One entry of a little-endian IFD, with its value bytes resolved.
struct Entry {
  uint16_t Tag = 0, Type = 0;
  uint32_t Count = 0;
  uint32_t Field = 0;   // the 4-byte value field as a LONG
  bool Inline = false;  // the value sits in the field
  std::string Data;     // the value bytes (from the field or the offset)

  // SHORT or LONG values.
  std::vector<uint32_t> Nums() const {
    std::vector<uint32_t> v;
    const size_t size = Type == 3 ? 2 : 4;
    for (size_t i = 0; i + size <= Data.size(); i += size) {
      v.push_back(size == 2 ? base::LE16(Span(Data), i) : base::LE32(Span(Data), i));
    }
    return v;
  }
  uint32_t Num() const {
    const auto v = Nums();
    return v.empty() ? 0 : v[0];
  }
};

inline size_t typeSize(uint16_t t) {
  switch (t) {
    case 3:
      return 2;
    case 4:
      return 4;
    case 5:
      return 8;
    default:
      return 1;
  }
}

struct IFD {
  uint32_t At = 0;  // file offset of the IFD
  std::vector<Entry> Entries;
  uint32_t Next = 0;
  uint32_t End = 0;  // first byte after the next-IFD offset

  const Entry* Find(uint16_t tag) const {
    for (const Entry& e : Entries) {
      if (e.Tag == tag) return &e;
    }
    return nullptr;
  }
  std::vector<uint16_t> Tags() const {
    std::vector<uint16_t> t;
    for (const Entry& e : Entries) t.push_back(e.Tag);
    return t;
  }
};

// The IFD at offset at of a little-endian TIFF (or EXIF block).
inline IFD ReadIFD(const std::string& file, uint32_t at) {
  base::ByteReader r(Span(file));
  r.Seek(at);
  IFD ifd;
  ifd.At = at;
  const uint16_t n = r.U16();
  for (uint16_t i = 0; i < n; ++i) {
    Entry e;
    e.Tag = r.U16();
    e.Type = r.U16();
    e.Count = r.U32();
    const size_t fieldAt = r.Pos();
    e.Field = r.U32();
    const size_t size = typeSize(e.Type) * e.Count;
    e.Inline = size <= 4;
    const auto bytes = r.BytesAt(e.Inline ? fieldAt : e.Field, size);
    e.Data.assign(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    ifd.Entries.push_back(std::move(e));
  }
  ifd.Next = r.U32();
  ifd.End = static_cast<uint32_t>(r.Pos());
  return ifd;
}

inline IFD ReadFirstIFD(const std::string& file) {
  EXPECT_EQ(file.substr(0, 4), std::string("II\x2a\x00", 4));
  return ReadIFD(file, base::LE32(Span(file), 4));
}

// The segments of a JPEG up to SOS: marker and whole segment bytes (marker
// and length included). SOI comes first with its 2 bytes.
struct Segment {
  uint8_t Marker = 0;
  std::string Bytes;
};
inline std::vector<Segment> Segments(const std::string& jpg) {
  std::vector<Segment> out;
  if (jpg.size() < 2) return out;
  out.push_back({static_cast<uint8_t>(jpg[1]), jpg.substr(0, 2)});
  size_t p = 2;
  while (p + 4 <= jpg.size()) {
    const uint8_t m = static_cast<uint8_t>(jpg[p + 1]);
    const size_t len = base::BE16(Span(jpg), p + 2);
    out.push_back({m, jpg.substr(p, 2 + len)});
    if (m == 0xDA) break;
    p += 2 + len;
  }
  return out;
}

// Records every write.
class RecordingSink final : public base::Sink {
 public:
  void Write(std::string_view b) override {
    writes.push_back(b.size());
    data.append(b);
  }
  void Flush() override { ++flushes; }
  std::vector<size_t> writes;
  std::string data;
  int flushes = 0;
};

// Accepts limit bytes, then fails.
class FailingSink final : public base::Sink {
 public:
  explicit FailingSink(size_t limit) : limit_(limit) {}
  void Write(std::string_view b) override {
    if (written + b.size() > limit_) throw base::Error("disk full");
    written += b.size();
  }
  size_t written = 0;

 private:
  size_t limit_;
};

}  // namespace pelorin::imgproc::writertest
