#include "raw/orf.h"

#include <gtest/gtest.h>

#include <functional>

#include "base/error.h"
#include "raw/testing/orfenc.h"
#include "raw/testing/testutil.h"

namespace pelorin::raw {
namespace {

using testing::bytesOf;
using testing::errorText;
using testing::isError;

using testing::MakeORF;
using testing::ORFNote;
using testing::ORFOptions;
using testing::TiffBuilder;

std::vector<uint16_t> crop(const std::vector<uint16_t>& f, int w, int cw, int ch) {
  std::vector<uint16_t> out;
  for (int y = 0; y < ch; y++) out.insert(out.end(), f.begin() + y * w, f.begin() + y * w + cw);
  return out;
}

TEST(ORF, RoundTrip) {
  struct Case {
    std::string name;
    std::function<void(ORFOptions&)> edit;
  };
  const Case cases[] = {
      {"OLYMPUS note, accumulator 2", [](ORFOptions&) {}},
      {"OM SYSTEM note, big-endian", [](ORFOptions& o) {
         o.note = ORFNote::OMSystem;
         o.bigEndian = true;
       }},
      {"no extra low bits", [](ORFOptions& o) { o.x6[3] = 0; }},
      {"one extra low bit", [](ORFOptions& o) { o.x6[3] = 1; }},
      {"accumulator off (x6[4] = 15)", [](ORFOptions& o) { o.x6[4] = 15; }},
      {"raw low bits", [](ORFOptions& o) { o.x6[0] = 2; }},
      {"escapes at width 15", [](ORFOptions& o) {
         o.x6[9] = 15;
         o.x6[17] = 15;
         o.x6[18] = 1;
       }},
      {"odd height", [](ORFOptions& o) { o.h = 47; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ORFOptions o;
    c.edit(o);
    const auto fx = MakeORF(o);
    const orfFile f = parseORF(bytesOf(fx.bytes));
    EXPECT_TRUE(f.hasCoder);
    const Image img = decodeORF(bytesOf(fx.bytes));
    EXPECT_EQ(img.Width, o.w);
    EXPECT_EQ(img.Height, o.h & ~1);
    EXPECT_EQ(img.Data, crop(fx.frame, o.w, o.w, o.h & ~1));
  }
}

TEST(ORF, Metadata) {
  ORFOptions o;
  o.bps = 14;
  o.model = "E-NOTACAMERA";
  const auto fx = MakeORF(o);
  const orfFile f = parseORF(bytesOf(fx.bytes));
  const Image img = f.image();
  EXPECT_EQ(img.Make, "OLYMPUS CORPORATION");
  EXPECT_EQ(img.AsShotWB, (std::array<float, 3>{2, 1, 1.5f}));
  // 14-bit: four times the maker-note blacks (R, G beside R, G beside B, B).
  EXPECT_EQ(img.Black, (std::array<float, 4>{1024, 1028, 1032, 1036}));
  EXPECT_EQ(img.White, 16383);
  EXPECT_EQ(img.ColorMatrix, (std::array<float, 9>{}));
  EXPECT_EQ(img.ISO, 1600);
  ASSERT_EQ(f.previews.size(), 1u);
  EXPECT_EQ(std::string(fx.bytes, static_cast<size_t>(f.previews[0].first), 2), "\xFF\xD8");
}

TEST(ORF, MakerNoteForms) {
  // Each form carries the same white balance, blacks, preview and coder: a
  // note with its own TIFF ("OLYMPUS\0", "OM SYSTEM"), or one in the file's
  // byte order with offsets from the file's start ("OLYMP\0").
  struct Case {
    std::string name;
    ORFNote note;
    bool bigEndian;
  };
  const Case cases[] = {
      {"OLYMPUS, II", ORFNote::Olympus, false}, {"OLYMPUS, MM", ORFNote::Olympus, true},
      {"OM SYSTEM, II", ORFNote::OMSystem, false}, {"OM SYSTEM, MM", ORFNote::OMSystem, true},
      {"OLYMP, little-endian file", ORFNote::OlympOld, false}, {"OLYMP, big-endian file", ORFNote::OlympOld, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ORFOptions o;
    o.note = c.note;
    o.bigEndian = c.bigEndian;
    const auto fx = MakeORF(o);
    const orfFile f = parseORF(bytesOf(fx.bytes));
    EXPECT_TRUE(f.hasCoder);
    const Image img = f.image();
    EXPECT_EQ(img.AsShotWB, (std::array<float, 3>{2, 1, 1.5f}));
    EXPECT_EQ(img.Black, (std::array<float, 4>{256, 257, 258, 259}));
    ASSERT_EQ(f.previews.size(), 1u);
    EXPECT_EQ(std::string(fx.bytes, static_cast<size_t>(f.previews[0].first), 2), "\xFF\xD8");
    EXPECT_EQ(decodeORF(bytesOf(fx.bytes)).Data, fx.frame);
  }
}

TEST(ORF, VisibleWidths) {
  struct Case {
    int rawW, rawH;
    int64_t width, height;
  };
  const Case cases[] = {{4080, 24, 4056, 24}, {4100, 24, 4096, 24}, {8180, 24, 8170, 24},
                        {8200, 24, 8170, 24}, {9280, 24, 9274, 18}, {10400, 25, 10388, 24},
                        {640, 25, 640, 24}};
  for (const Case& c : cases) {
    ORFOptions o;
    o.w = c.rawW;
    o.h = c.rawH;
    const orfFile f = parseORF(bytesOf(MakeORF(o).bytes));
    EXPECT_EQ(f.width, c.width) << c.rawW;
    EXPECT_EQ(f.height, c.height) << c.rawW;
  }
}

TEST(ORF, ShortData) {
  // Up to 16 bytes requested past the end read as zeros; the 17th is
  // truncation. A cut of k bytes requests at least k bytes past the end (more,
  // as the reader fetches whole words and the zeros decode as long runs):
  // every cut of 17 or more fails, every cut up to the last good one decodes.
  int last = -1;
  for (int cut = 0; cut <= 24; cut++) {
    ORFOptions o;
    o.cutBytes = cut;
    const auto fx = MakeORF(o);
    try {
      const Image img = decodeORF(bytesOf(fx.bytes));
      EXPECT_EQ(img.Data[0], fx.frame[0]) << cut;
      EXPECT_EQ(last, cut - 1) << "a longer cut decoded after a shorter one failed";
      last = cut;
    } catch (const base::Error& e) {
      EXPECT_TRUE(base::Is(e, ErrTruncated)) << cut << ": " << e.what();
    }
  }
  EXPECT_GE(last, 2);
  EXPECT_LE(last, 16);
}

TEST(ORF, HostileCoderStopsAtOnce) {
  // Widths of 2^30 bits per sample: the stream runs out within the first
  // sample and the decode stops there instead of looping for every sample.
  ORFOptions o;
  const auto fx = MakeORF(o);
  orfFile f = parseORF(bytesOf(fx.bytes));
  f.x6[0] = 1 << 30;
  std::vector<uint16_t> out(static_cast<size_t>(f.rawW * f.rawH));
  EXPECT_TRUE(isError([&] { f.decodeFrame(bytesOf(fx.bytes).subspan(static_cast<size_t>(f.off), static_cast<size_t>(f.size)), out); },
                      ErrTruncated));
}

TEST(ORF, Refusals) {
  ORFOptions o;
  o.coder = false;
  EXPECT_TRUE(isError([&] { parseORF(bytesOf(MakeORF(o).bytes)); }, ErrORFLayout));
  ORFOptions h;
  h.x6[19] = 0;
  EXPECT_TRUE(isError([&] { decodeORF(bytesOf(MakeORF(h).bytes)); }, ErrORFLayout));
  // A header that is not 1 followed by two zero bytes.
  ORFOptions bad;
  auto fx = MakeORF(bad);
  const orfFile f = parseORF(bytesOf(fx.bytes));
  fx.bytes[static_cast<size_t>(f.off) + 4] = 1;
  EXPECT_EQ(errorText([&] { decodeORF(bytesOf(fx.bytes)); }), "raw: bad ORF data header");
  // A frame far larger than the file.
  TiffBuilder tb;
  const int ifd0 = tb.AddIFD();
  tb.Long(ifd0, 256, {20000});
  tb.Long(ifd0, 257, {20000});
  const int px = tb.AddBlob(std::string(100, '\0'));
  tb.Offsets(ifd0, 273, {px});
  tb.Long(ifd0, 279, {100});
  EXPECT_EQ(errorText([&] { parseORF(bytesOf(tb.Build(ifd0))); }), "raw: bad ORF size 20000x20000");
  TiffBuilder nb;
  const int i0 = nb.AddIFD();
  nb.Long(i0, 256, {64});
  EXPECT_EQ(errorText([&] { parseORF(bytesOf(nb.Build(i0))); }), "raw: no ORF raw strip");
}

}  // namespace
}  // namespace pelorin::raw
