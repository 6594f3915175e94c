// Test-only writer of small Fujifilm RAF files: header, Fujifilm directory,
// TIFF-like CFA block, preview JPEG with EXIF and a Fujifilm maker note, and
// plain 16-bit X-Trans data (or any data bytes the test supplies).
#pragma once

#include <algorithm>
#include <array>
#include <cstring>
#include <cstdint>
#include <string>
#include <vector>

#include "raw/testing/fixtures.h"
#include "raw/testing/tiffbuilder.h"

namespace pelorin::raw::testing {

// A common X-Trans pattern (0 red, 1 green, 2 blue) at the raw origin.
inline constexpr std::array<std::array<uint8_t, 6>, 6> kXTrans = {{
    {1, 1, 0, 1, 1, 2},
    {1, 1, 2, 1, 1, 0},
    {2, 0, 1, 0, 2, 1},
    {1, 1, 2, 1, 1, 0},
    {1, 1, 0, 1, 1, 2},
    {0, 2, 1, 2, 0, 1},
}};

struct RAFOptions {
  int rawW = 120, rawH = 84;
  int width = 108, height = 76;  // directory tag 0x121; 0 = absent
  std::string headerModel = "X-T3";
  std::string exifModel = "X-T3";
  bool exif = true;
  bool exifBigEndian = false;
  int cropMode = -1;  // maker note 0x104D, -1 = absent
  bool xtrans = true;
  std::array<std::array<uint8_t, 6>, 6> pattern = kXTrans;
  std::vector<uint8_t> layout = {0x00, 0x08};  // tag 0x130, empty = absent
  std::vector<uint16_t> dirWB;                 // 0x2FF0 G R G B [G R G B]
  std::vector<uint16_t> dirBlack;              // 0x4000
  std::vector<uint32_t> cfaWB;                 // 0xF00E g r b
  std::vector<uint32_t> black36;               // 0xF00A
  std::string generation;                      // 0xC000 value, empty = absent
  std::vector<std::pair<uint16_t, std::string>> extraDir;
  int bps = 14;
  bool packed = false;  // 0xF006
  int64_t dataLen = -1;  // 0xF008, -1 = the data's length
  std::string data;      // raw data bytes; empty = 16-bit samples of frame
  uint32_t dirCount = 0;  // 0 = the number of entries
};

struct RAFFixture {
  std::string bytes;
  std::vector<uint16_t> frame;  // rawW x rawH samples when written as 16-bit
};

inline RAFFixture MakeRAF(const RAFOptions& o) {
  RAFFixture fx;
  auto be16 = [](std::string& s, uint32_t v) { base::PutBE16(s, static_cast<uint16_t>(v)); };
  // Preview JPEG: SOI, APP1 "Exif\0\0" + TIFF, EOI.
  std::string jpeg;
  if (o.exif) {
    TiffBuilder tb(o.exifBigEndian ? base::Endian::Big : base::Endian::Little);
    const int ifd0 = tb.AddIFD();
    tb.Ascii(ifd0, 271, "FUJIFILM");
    tb.Ascii(ifd0, 272, o.exifModel);
    tb.Short(ifd0, 274, {1});
    const int exif = tb.AddIFD();
    tb.Offsets(ifd0, 34665, {exif});
    tb.Rational(exif, 33434, {{1, 500}});
    tb.Rational(exif, 33437, {{28, 10}});
    tb.Short(exif, 34855, {640});
    tb.Ascii(exif, 36867, "2022:08:09 10:11:12");
    if (o.cropMode >= 0) {
      std::string note = "FUJIFILM";
      base::PutLE32(note, 12);
      base::PutLE16(note, 1);
      base::PutLE16(note, 0x104D);
      base::PutLE16(note, 3);
      base::PutLE32(note, 1);
      base::PutLE16(note, static_cast<uint16_t>(o.cropMode));
      base::PutLE16(note, 0);
      base::PutLE32(note, 0);
      tb.Raw(exif, 37500, 7, static_cast<uint32_t>(note.size()), note);
    }
    const std::string tiff = tb.Build(ifd0);
    jpeg = std::string("\xFF\xD8\xFF\xE1", 4);
    be16(jpeg, static_cast<uint32_t>(tiff.size() + 8));
    jpeg += std::string("Exif\0\0", 6);
    jpeg += tiff;
    jpeg += std::string("\xFF\xD9", 2);
  } else {
    jpeg = std::string("\xFF\xD8\xFF\xD9", 4);
  }
  // Directory.
  std::vector<std::pair<uint16_t, std::string>> entries;
  auto shorts = [&](const std::vector<uint32_t>& v) {
    std::string s;
    for (uint32_t x : v) be16(s, x);
    return s;
  };
  entries.emplace_back(0x0100, shorts({static_cast<uint32_t>(o.rawH), static_cast<uint32_t>(o.rawW)}));
  if (o.width > 0) entries.emplace_back(0x0121, shorts({static_cast<uint32_t>(o.height), static_cast<uint32_t>(o.width)}));
  if (!o.layout.empty()) entries.emplace_back(0x0130, std::string(o.layout.begin(), o.layout.end()));
  if (o.xtrans) {
    std::string p(36, '\0');
    for (int k = 0; k < 36; k++) p[static_cast<size_t>(k)] = static_cast<char>(o.pattern[(35 - k) / 6][(35 - k) % 6]);
    entries.emplace_back(0x0131, p);
  }
  if (!o.dirWB.empty()) entries.emplace_back(0x2FF0, shorts(std::vector<uint32_t>(o.dirWB.begin(), o.dirWB.end())));
  if (!o.dirBlack.empty()) {
    entries.emplace_back(0x4000, shorts(std::vector<uint32_t>(o.dirBlack.begin(), o.dirBlack.end())));
  }
  if (!o.generation.empty()) entries.emplace_back(0xC000, o.generation);
  for (const auto& e : o.extraDir) entries.push_back(e);
  std::string dir;
  base::PutBE32(dir, o.dirCount != 0 ? o.dirCount : static_cast<uint32_t>(entries.size()));
  for (const auto& [tag, v] : entries) {
    be16(dir, tag);
    be16(dir, static_cast<uint32_t>(v.size()));
    dir += v;
  }
  // Raw data.
  std::string data = o.data;
  if (data.empty()) {
    fx.frame = TestFrame(o.rawW, o.rawH, (1 << o.bps) - 1);
    for (uint16_t v : fx.frame) o.exifBigEndian ? base::PutBE16(data, v) : base::PutLE16(data, v);
  }
  // CFA block: a little-endian TIFF whose IFD0 holds 0xF000 -> the real IFD.
  TiffBuilder cb;
  const int root = cb.AddIFD();
  const int sub = cb.AddIFD();
  cb.Offsets(root, 0xF000, {sub});
  cb.Long(sub, 0xF001, {static_cast<uint32_t>(o.rawW)});
  cb.Long(sub, 0xF002, {static_cast<uint32_t>(o.rawH)});
  cb.Long(sub, 0xF003, {static_cast<uint32_t>(o.bps)});
  if (o.packed) cb.Long(sub, 0xF006, {1});
  const int dataNode = cb.AddBlob(data);
  cb.Offsets(sub, 0xF007, {dataNode});
  cb.Long(sub, 0xF008, {static_cast<uint32_t>(o.dataLen >= 0 ? o.dataLen : static_cast<int64_t>(data.size()))});
  if (!o.black36.empty()) cb.Long(sub, 0xF00A, o.black36);
  if (!o.cfaWB.empty()) cb.Long(sub, 0xF00E, o.cfaWB);
  const std::string cfa = cb.Build(root);

  std::string out(160, '\0');
  std::memcpy(out.data(), "FUJIFILMCCD-RAW 0201FF383501", 28);
  std::memcpy(out.data() + 28, o.headerModel.data(), std::min<size_t>(o.headerModel.size(), 32));
  const uint32_t jpegOff = static_cast<uint32_t>(out.size());
  out += jpeg;
  const uint32_t dirOff = static_cast<uint32_t>(out.size());
  out += dir;
  out.resize((out.size() + 3) / 4 * 4, '\0');
  const uint32_t cfaOff = static_cast<uint32_t>(out.size());
  out += cfa;
  std::string hdr;
  base::PutBE32(hdr, jpegOff);
  base::PutBE32(hdr, static_cast<uint32_t>(jpeg.size()));
  base::PutBE32(hdr, dirOff);
  base::PutBE32(hdr, 0);
  base::PutBE32(hdr, cfaOff);
  out.replace(84, hdr.size(), hdr);
  fx.bytes = out;
  return fx;
}

// A 16-byte Fujifilm compressed-data header.
inline std::string FujiHeader(int lossless, int rawType, int bits, int h, int w, int blocks = -1) {
  const int rounded = (w + 767) / 768 * 768;
  std::string s = "IS";
  s += static_cast<char>(lossless);
  s += static_cast<char>(rawType);
  s += static_cast<char>(bits);
  base::PutBE16(s, static_cast<uint16_t>(h));
  base::PutBE16(s, static_cast<uint16_t>(rounded));
  base::PutBE16(s, static_cast<uint16_t>(w));
  base::PutBE16(s, 768);
  s += static_cast<char>(blocks >= 0 ? blocks : rounded / 768);
  base::PutBE16(s, static_cast<uint16_t>(h / 6));
  return s;
}

}  // namespace pelorin::raw::testing
