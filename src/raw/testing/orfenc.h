// Test-only writer of small Olympus ORF files: an encoder that mirrors the
// reader's predictive coder state, and the maker-note forms that carry the
// coder parameters.
#pragma once

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "raw/raw.h"
#include "raw/testing/fixtures.h"
#include "raw/testing/nefenc.h"
#include "raw/testing/tiffbuilder.h"

namespace pelorin::raw::testing {

// Coder parameters that code 12-bit test frames: 4 header bytes.
inline std::array<int32_t, 20> DefaultX6() {
  std::array<int32_t, 20> x{};
  x[0] = 0;   // raw low bits
  x[1] = 6;   // edge threshold 64
  x[2] = 256;
  x[3] = 2;   // two extra low bits with the accumulator
  x[4] = 2;
  x[5] = 3;
  x[6] = 4;
  x[7] = 1;
  x[8] = 0;
  x[9] = 6;
  x[16] = 2;
  x[17] = 12;
  x[18] = 14;
  x[19] = 4;
  return x;
}

// The coded stream (after the data header) of frame (w x h).
inline std::string EncodeORF(const std::vector<uint16_t>& frame, int64_t W, int64_t Hh, const std::array<int32_t, 20>& x6) {
  nefenc::BitWriter bw;
  std::vector<int32_t> mag(static_cast<size_t>(W)), R(static_cast<size_t>(W)), H(static_cast<size_t>(W)),
      S(static_cast<size_t>(W));
  const int32_t small = 1 << x6[5], edge = 1 << x6[1];
  const int64_t esc = std::max<int32_t>(1, x6[18]);
  for (int64_t r = 0; r < Hh; r++) {
    for (int64_t c = 0; c < W; c++) {
      const size_t k = static_cast<size_t>(c);
      const bool left = c >= 2;
      R[k] = left && mag[k - 2] <= small ? R[k - 2] + 1 : 0;
      int64_t w;
      if (left) {
        const bool longRun = R[k] >= x6[6];
        const int64_t base = longRun ? x6[7] : x6[9], offset = longRun ? x6[8] : x6[16];
        w = base + std::max<int64_t>(-1, bitLen[static_cast<uint32_t>(mag[k - 2]) & 0xFFFF] - offset) + 1;
      } else {
        w = x6[9];
      }
      w = std::min<int64_t>(w, x6[17]);
      const int32_t hin = left && x6[4] != 15 ? H[k - 2] >> x6[4] : 0;
      const int32_t K = left ? S[k - 2] : x6[2];
      const int32_t I = r >= 2 ? frame[static_cast<size_t>((r - 2) * W + c)] >> x6[0] : x6[2];
      const int32_t L = r >= 2 && left ? frame[static_cast<size_t>((r - 2) * W + c - 2)] >> x6[0] : x6[2];
      int32_t p;
      if (L >= std::max(I, K)) {
        p = std::min(I, K);
      } else if (L <= std::min(I, K)) {
        p = std::max(I, K);
      } else if (std::abs(I - L) > edge || std::abs(K - L) > edge) {
        p = I + K - L;
      } else {
        p = (I + K) >> 1;
      }
      const int32_t want = frame[static_cast<size_t>(r * W + c)];
      const uint32_t low0 = static_cast<uint32_t>(want) & ((1u << x6[0]) - 1);
      const int32_t s = want >> x6[0];
      const int32_t g = s - p;
      int32_t v;
      uint32_t low3 = 0;
      if (x6[3] == 0) {
        v = g;
        H[k] = 0;
      } else if (x6[3] == 1) {
        low3 = static_cast<uint32_t>(g & 1);
        v = ((g - static_cast<int32_t>(low3)) >> 1) - hin;
        H[k] = hin + (g >> 1);
      } else {
        low3 = static_cast<uint32_t>(g & 3);
        v = ((g - static_cast<int32_t>(low3)) >> 2) - hin;
        H[k] = hin + ((g >> 1) & ~1) + (g >> 2);
      }
      S[k] = s;
      const bool neg = v < 0;
      const int32_t m = neg ? ~v : v;
      mag[k] = m;
      bw.Put(neg ? 1 : 0, 1);
      if (x6[3] > 0) bw.Put(low3, x6[3]);
      if (x6[0] > 0) bw.Put(low0, x6[0]);
      const int64_t run = w > 0 ? m >> w : m;
      if (run < esc) {
        for (int64_t i = 0; i < run; i++) bw.Put(0, 1);
        bw.Put(1, 1);
      } else {
        if (w >= 15 || run >= (int64_t{1} << (15 - w))) throw std::logic_error("orfenc: value too large to escape");
        for (int64_t i = 0; i < esc; i++) bw.Put(0, 1);
        bw.Put(static_cast<uint32_t>(run), static_cast<int>(15 - w));
        bw.Put(0, 1);
      }
      if (w > 0) bw.Put(static_cast<uint32_t>(m) & ((1u << w) - 1), static_cast<int>(w));
    }
  }
  return bw.Finish();
}

enum class ORFNote { Olympus, OMSystem, OlympOld };

struct ORFOptions {
  int w = 64, h = 48;
  ORFNote note = ORFNote::Olympus;
  bool bigEndian = false;  // the maker note's (and, for OlympOld, the file's) byte order
  bool coder = true;
  std::array<int32_t, 20> x6 = DefaultX6();
  std::string model = "E-M1MarkIII";
  std::vector<uint32_t> black = {256, 257, 258, 259};
  std::vector<uint32_t> wb = {512, 384};
  int bps = 12;
  std::vector<uint16_t> frame;  // empty = a test frame
  int cutBytes = 0;             // bytes dropped from the coded data (and its strip count)
};

struct ORFFixture {
  std::string bytes;
  std::vector<uint16_t> frame;
};

inline ORFFixture MakeORF(const ORFOptions& o) {
  ORFFixture fx;
  fx.frame = o.frame.empty() ? TestFrame(o.w, o.h, 4095) : o.frame;
  // Data header: n bytes holding 1 (big-endian), then two zero bytes.
  const size_t hn = static_cast<size_t>(std::max(o.x6[19], 1));
  std::string data(hn + 2, '\0');
  data[hn - 1] = 1;
  data += EncodeORF(fx.frame, o.w, o.h, o.x6);
  data.resize(data.size() - static_cast<size_t>(o.cutBytes));
  const uint32_t dataLen = static_cast<uint32_t>(data.size());
  const auto bo = o.bigEndian ? base::Endian::Big : base::Endian::Little;

  // The maker note's IFDs: the main one with the preview (0x2020) and
  // image-processing (0x2040) sub-IFDs. Returns the main IFD.
  auto addNote = [&](TiffBuilder& nb) {
    const int mn = nb.AddIFD();
    const int ip = nb.AddIFD();
    const int eq = nb.AddIFD();
    nb.Offsets(mn, 0x2020, {eq}, 13);
    nb.Offsets(mn, 0x2040, {ip}, 13);
    const int pv = nb.AddBlob(std::string("\xFF\xD8\xFF\xD9", 4));
    nb.Offsets(eq, 0x0101, {pv});
    nb.Long(eq, 0x0102, {4});
    nb.Short(ip, 0x0100, o.wb);
    nb.Short(ip, 0x0600, o.black);
    nb.Short(ip, 0x0611, {static_cast<uint32_t>(o.bps)});
    if (o.coder) {
      for (int k = 0; k < 20; k++) {
        if (k >= 10 && k <= 15) continue;
        nb.Long(ip, static_cast<uint16_t>(0x0640 + k), {static_cast<uint32_t>(o.x6[static_cast<size_t>(k)])}, 9);
      }
    }
    return mn;
  };

  // "OLYMPUS\0" and "OM SYSTEM": a TIFF in the note's byte order whose first
  // node is a blank prefix, so that its IFD lands at note offset 12
  // ("OLYMPUS\0", "II" or "MM", version) or 16 ("OM SYSTEM\0\0\0", byte
  // order, version); the prefix then replaces the TIFF header, keeping every
  // offset note-relative.
  const bool om = o.note == ORFNote::OMSystem;
  std::string note;
  if (o.note != ORFNote::OlympOld) {
    TiffBuilder nb(bo);
    nb.AddBlob(std::string(om ? 8 : 4, '\0'));
    note = nb.Build(addNote(nb));
    std::string prefix = om ? std::string("OM SYSTEM\0\0\0", 12) : std::string("OLYMPUS\0", 8);
    prefix += o.bigEndian ? "MM" : "II";
    o.bigEndian ? base::PutBE16(prefix, 3) : base::PutLE16(prefix, 3);
    note.replace(0, prefix.size(), prefix);
  }

  // The file is in the note's byte order when the note ("OLYMP\0") has none
  // of its own.
  TiffBuilder tb(o.note == ORFNote::OlympOld ? bo : base::Endian::Little);
  const int ifd0 = tb.AddIFD();
  tb.Long(ifd0, 256, {static_cast<uint32_t>(o.w)});
  tb.Long(ifd0, 257, {static_cast<uint32_t>(o.h)});
  tb.Short(ifd0, 258, {16});
  tb.Short(ifd0, 259, {1});
  tb.Ascii(ifd0, 271, "OLYMPUS CORPORATION");
  tb.Ascii(ifd0, 272, o.model);
  tb.Short(ifd0, 274, {1});
  const int exif = tb.AddIFD();
  tb.Offsets(ifd0, 34665, {exif});
  tb.Rational(exif, 33434, {{1, 60}});
  tb.Short(exif, 34855, {1600});
  tb.Ascii(exif, 36867, "2020:02:03 04:05:06");
  if (o.note == ORFNote::OlympOld) {
    // "OLYMP\0", a version, then the note's IFD in the file's byte order
    // with offsets from the file's start: the prefix and the IFD are nodes
    // of the file itself, laid out one after the other. The entry is written
    // as a one-LONG offset to the prefix, and its count is then set to the
    // note's length.
    const int prefix = tb.AddBlob(std::string("OLYMP\0\1\0", 8));
    const int mn = addNote(tb);
    if (mn != prefix + 1) throw std::logic_error("orfenc: note prefix and IFD not adjacent");
    tb.Offsets(exif, 37500, {prefix}, 7);
  } else {
    tb.Raw(exif, 37500, 7, static_cast<uint32_t>(note.size()), note);
  }
  std::string cfa;
  tb.Put16(cfa, 2);
  tb.Put16(cfa, 2);
  cfa += std::string("\0\1\1\2", 4);
  tb.Raw(exif, 41730, 7, 8, cfa);
  const int px = tb.AddBlob(data);
  tb.Offsets(ifd0, 273, {px});
  tb.Long(ifd0, 279, {dataLen});
  fx.bytes = tb.Build(ifd0);
  if (o.note == ORFNote::OlympOld) {
    // Entry 37500, UNDEFINED, count 1 -> count of prefix + IFD (two entries).
    std::string entry;
    tb.Put16(entry, 37500);
    tb.Put16(entry, 7);
    tb.Put32(entry, 1);
    const size_t at = fx.bytes.find(entry);
    if (at == std::string::npos || fx.bytes.find(entry, at + 1) != std::string::npos) {
      throw std::logic_error("orfenc: maker note entry not found once");
    }
    std::string count;
    tb.Put32(count, 8 + 2 + 2 * 12 + 4);
    fx.bytes.replace(at + 4, 4, count);
  }
  return fx;
}

}  // namespace pelorin::raw::testing
