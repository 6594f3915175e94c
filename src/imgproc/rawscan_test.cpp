/*
 * Encodes small scans of random samples and takes the files apart again with the IFD reader of the
 * writer tests, with DecodeTIFF and with outside tools. CheckLayout is the core: it follows a file
 * from the header to its last byte and compares the inflated strips with the predicted rows. Those
 * rows come from rawScanStripBytes itself, so the Predictor test pins that function to numbers
 * written out by hand, and the libtiff test undoes the predictor independently. Strip placement
 * and the 4 GiB limit are tested on planStrips with bare lengths, without large buffers.
 */
#include "imgproc/rawscan.h"

#include <gtest/gtest.h>

#include <random>
#include <sstream>

#include "base/cpu.h"
#include "imgproc/encode.h"
#include "imgproc/testutil.h"
#include "imgproc/tiff.h"
#include "imgproc/writers.h"
#include "imgproc/writers_testing.h"

namespace pelorin::imgproc {
namespace {

using namespace writertest;
using pelorin::testutil::errorText;
using pelorin::testutil::haveTool;
using pelorin::testutil::output;

// Pix is drawn before IR from one generator, so a seed gives the same colours with and without
// infrared. DPI stays 0 and the texts stay empty unless the test sets them.
RawScan Scan(int w, int h, bool ir, uint32_t seed) {
  RawScan s;
  s.W = w;
  s.H = h;
  std::mt19937 rng(seed);
  s.Pix.resize(static_cast<size_t>(w) * h * 3);
  for (auto& v : s.Pix) v = static_cast<uint16_t>(rng());
  if (ir) {
    s.IR.resize(static_cast<size_t>(w) * h);
    for (auto& v : s.IR) v = static_cast<uint16_t>(rng());
  }
  return s;
}

std::string Encode(const RawScan& s) {
  std::string out;
  base::StringSink sink(out);
  EncodeRawScan(sink, s);
  return out;
}

std::string Text(const Entry& e) { return e.Data; }

// Checks what every raw scan file must hold: sorted tags, the value area at
// 12n + 14 with even offsets, the StripOffsets array right after it, strips
// back to back with pad bytes that StripByteCounts leave out, and strips
// that inflate to the predicted rows.
void CheckLayout(const std::string& f, const RawScan& s) {
  const IFD ifd = ReadFirstIFD(f);
  // A failed ASSERT leaves CheckLayout but not the calling test, which goes on with its next
  // statement.
  ASSERT_EQ(ifd.At, 8u);
  const uint32_t n = static_cast<uint32_t>(ifd.Entries.size());
  EXPECT_EQ(ifd.Next, 0u);
  // The IFD takes 2 bytes for the entry count, 12 per entry and 4 for the next offset, after the
  // 8-byte header. With 17 entries it ends at 12 * 17 + 14 = 218.
  EXPECT_EQ(ifd.End, 12 * n + 14);
  for (size_t i = 1; i < ifd.Entries.size(); ++i) EXPECT_LT(ifd.Entries[i - 1].Tag, ifd.Entries[i].Tag);

  // Rounds up to whole strips: 64 rows give 1, 65 rows give 2.
  const int nStrips = (s.H + 63) / 64;
  const Entry* offs = ifd.Find(273);
  const Entry* counts = ifd.Find(279);
  ASSERT_TRUE(offs && counts);
  EXPECT_EQ(offs->Count, static_cast<uint32_t>(nStrips));
  EXPECT_EQ(counts->Count, static_cast<uint32_t>(nStrips));
  // One 4-byte value fits in the entry itself; from two strips on, both arrays lie outside it.
  EXPECT_EQ(offs->Inline, nStrips == 1);
  EXPECT_EQ(counts->Inline, nStrips == 1);

  // Out-of-line values: even offsets, in tag order, inside the area.
  uint32_t areaEnd = ifd.End;
  // The loop carries the end of the last value along, so each value must start right there,
  // rounded up to even. StripOffsets is left out because its array lies behind the area, not in
  // it.
  for (const Entry& e : ifd.Entries) {
    if (e.Inline || e.Tag == 273) continue;
    EXPECT_EQ(e.Field % 2, 0u) << e.Tag;
    EXPECT_EQ(e.Field, areaEnd + areaEnd % 2) << e.Tag;
    areaEnd = e.Field + static_cast<uint32_t>(e.Data.size());
  }
  // The StripOffsets array follows the (even) area.
  const uint32_t arrayAt = areaEnd + areaEnd % 2;
  if (nStrips != 1) {
    EXPECT_EQ(offs->Field, arrayAt);
  }
  const auto offsets = offs->Nums();
  const auto lengths = counts->Nums();
  for (int k = 0; k < nStrips; ++k) {
    // Read straight from the file, because the encoder writes the array even for a single strip,
    // whose entry already holds the offset itself.
    EXPECT_EQ(base::LE32(Span(f), arrayAt + 4 * k), offsets[k]);
  }
  uint64_t at = arrayAt + 4 * uint64_t(nStrips);
  std::string want;
  for (int k = 0; k < nStrips; ++k) {
    EXPECT_EQ(offsets[k], at) << "strip " << k;
    EXPECT_EQ(offsets[k] % 2, 0u);
    // Adds the length from StripByteCounts. If that count included the pad byte, the next offset
    // would not match.
    at += lengths[k];
    if (at % 2 && k + 1 < nStrips) {
      EXPECT_EQ(f[at], '\0') << "pad after strip " << k;
      ++at;
    }
    const auto strip = Span(f).subspan(offsets[k], lengths[k]);
    detail::rawScanStripBytes(s, k, want);
    const auto rows = detail::inflateZlib(strip, want.size());
    ASSERT_EQ(rows.size(), want.size());
    EXPECT_EQ(0, std::memcmp(rows.data(), want.data(), want.size())) << "strip " << k;
    EXPECT_EQ(strip[0] & 0x0F, 8) << "zlib framing (CM = deflate)";
  }
  // Nothing follows the last strip, not even a pad byte when its length is odd.
  EXPECT_EQ(at, f.size());
}

TEST(RawScan, Structure) {
  struct Case {
    const char* name;
    int w, h;
    bool ir;
    int dpi;
    std::string desc, make, model;
    size_t entries;
    uint32_t res;
  };
  // A file without texts and infrared has 17 entries; infrared adds ExtraSamples (338) and each
  // text that is set adds one, so the last case has 17 + 1 + 3 = 21. A DPI of 0 or below must come
  // out as 1.
  const Case cases[] = {
      {"64 rows, one strip, no texts", 5, 64, false, 0, "", "", "", 17, 1},
      {"65 rows, two strips, IR", 5, 65, true, 4000, "", "", "", 18, 4000},
      {"fewer rows than a strip", 3, 10, false, -7, "", "", "", 17, 1},
      {"texts", 4, 130, true, 2900, "Scan 4000 dpi, 16 bit, ICE", "Nik", "LS-50 ED", 21, 2900},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawScan s = Scan(c.w, c.h, c.ir, 7);
    s.DPI = c.dpi;
    s.Description = c.desc;
    s.Make = c.make;
    s.Model = c.model;
    const std::string f = Encode(s);
    const IFD ifd = ReadFirstIFD(f);
    EXPECT_EQ(ifd.Entries.size(), c.entries);
    CheckLayout(f, s);

    const uint32_t spp = c.ir ? 4 : 3;
    EXPECT_EQ(ifd.Find(256)->Num(), static_cast<uint32_t>(c.w));
    EXPECT_EQ(ifd.Find(257)->Num(), static_cast<uint32_t>(c.h));
    EXPECT_EQ(ifd.Find(258)->Nums(), std::vector<uint32_t>(spp, 16));
    EXPECT_EQ(ifd.Find(259)->Num(), 8u);
    EXPECT_EQ(ifd.Find(262)->Num(), 2u);
    EXPECT_EQ(ifd.Find(274)->Num(), 1u);
    EXPECT_EQ(ifd.Find(277)->Num(), spp);
    EXPECT_EQ(ifd.Find(278)->Num(), 64u);
    // Resolutions are rationals: the dpi as numerator, then 1 as denominator.
    for (uint16_t tag : {282, 283}) {
      const Entry* r = ifd.Find(tag);
      ASSERT_TRUE(r);
      EXPECT_EQ(r->Type, 5);
      EXPECT_EQ(base::LE32(Span(r->Data), 0), c.res);
      EXPECT_EQ(base::LE32(Span(r->Data), 4), 1u);
    }
    EXPECT_EQ(ifd.Find(284)->Num(), 1u);
    EXPECT_EQ(ifd.Find(296)->Num(), 2u);
    // ASCII counts include the closing zero: 7 letters + 1.
    EXPECT_EQ(ifd.Find(305)->Count, 8u);
    EXPECT_EQ(Text(*ifd.Find(305)), std::string("pelorin\0", 8));
    EXPECT_EQ(ifd.Find(317)->Num(), 2u);
    if (c.ir) {
      // Value 0 declares the fourth sample as unspecified data, so that readers do not take the
      // infrared for alpha.
      ASSERT_TRUE(ifd.Find(338));
      EXPECT_EQ(ifd.Find(338)->Type, 3);
      EXPECT_EQ(ifd.Find(338)->Nums(), std::vector<uint32_t>{0});
    } else {
      EXPECT_FALSE(ifd.Find(338));
    }
    const Entry* icc = ifd.Find(34675);
    ASSERT_TRUE(icc);
    EXPECT_EQ(icc->Type, 7);
    EXPECT_EQ(icc->Data, Spaces.at("linear").ICC());
    // LibtiffAndNumpyAgree expects the same 498 bytes in the output of tiffinfo, so a change of
    // the profile's length touches both tests.
    EXPECT_EQ(icc->Data.size(), 498u);
    const std::pair<uint16_t, const std::string*> texts[] = {{270, &c.desc}, {271, &c.make}, {272, &c.model}};
    for (const auto& [tag, text] : texts) {
      // An empty text must leave its entry out, not write an empty string.
      if (text->empty()) {
        EXPECT_FALSE(ifd.Find(tag)) << tag;
        continue;
      }
      const Entry* e = ifd.Find(tag);
      ASSERT_TRUE(e) << tag;
      EXPECT_EQ(e->Type, 2);
      EXPECT_EQ(e->Count, text->size() + 1);
      EXPECT_EQ(e->Data, *text + '\0');
      // Up to 3 characters and the zero fit in the entry.
      EXPECT_EQ(e->Inline, text->size() <= 3) << tag;
    }
  }
}

TEST(RawScan, TextsAreWrittenAsGiven) {
  RawScan s = Scan(2, 2, false, 1);
  // A tab, a two-byte UTF-8 character, markup characters and outer blanks must all survive:
  // nothing is escaped, trimmed or replaced.
  s.Description = "tab\there \xC2\xA9 <&>";
  s.Model = "  x  ";
  const IFD ifd = ReadFirstIFD(Encode(s));
  EXPECT_EQ(ifd.Find(270)->Data, s.Description + '\0');
  EXPECT_EQ(ifd.Find(272)->Data, s.Model + '\0');
}

TEST(RawScan, Predictor) {
  // Row 0 flat, row 1 falling by 1 per pixel from the second pixel on; IR the
  // same way.
  RawScan s;
  s.W = 4;
  s.H = 2;
  // In row 1 the first red goes from 0 to 65535 and all later samples fall by 1. Modulo 65536 both
  // steps are stored as 65535, as -1 wraps to the same value.
  s.Pix = {100, 200, 300, 100, 200, 300, 100, 200, 300, 100, 200, 300, 0, 5, 9, 65535, 4, 8, 65534, 3, 7, 65533, 2, 6};
  s.IR = {7, 7, 7, 7, 10, 9, 8, 7};
  std::string b;
  detail::rawScanStripBytes(s, 0, b);
  ASSERT_EQ(b.size(), 4u * 4 * 2 * 2);
  std::vector<uint16_t> v(b.size() / 2);
  for (size_t i = 0; i < v.size(); ++i) v[i] = base::LE16(Span(b), 2 * i);
  // Four values per pixel: red, green, blue, infrared.
  const std::vector<uint16_t> want = {
      100,   200,   300,   7,     0,     0,     0,     0,
      0,     0,     0,     0,     0,     0,     0,     0,  // flat: first pixel, then zeros
      0,     5,     9,     10,    65535, 65535, 65535, 65535,
      65535, 65535, 65535, 65535, 65535, 65535, 65535, 65535,
  };
  EXPECT_EQ(v, want);

  // Without IR the rows have three samples per pixel.
  s.IR.clear();
  // Reuses b, which must shrink from 64 to 48 bytes.
  detail::rawScanStripBytes(s, 0, b);
  ASSERT_EQ(b.size(), 4u * 3 * 2 * 2);
  EXPECT_EQ(base::LE16(Span(b), 2 * 3), 0);       // pixel 1 red of row 0
  // Value 12 is the first red of row 1 (4 pixels * 3 samples). Had the predictor carried on from
  // row 0, it would be 0 - 100, stored as 65436.
  EXPECT_EQ(base::LE16(Span(b), 2 * 12), 0);      // row 1 starts over
  EXPECT_EQ(base::LE16(Span(b), 2 * 15), 65535);  // 0 -> 65535 is +65535
}

TEST(RawScan, LastStripHoldsTheRemainingRows) {
  // With 65 rows, strip 1 holds row 64 alone: 3 pixels * 4 samples * 2 bytes = 24. Its first pixel
  // is stored as it is, even though a row precedes it in the scan, and byte 6 starts the infrared
  // sample.
  RawScan s = Scan(3, 65, true, 3);
  std::string b;
  detail::rawScanStripBytes(s, 1, b);
  EXPECT_EQ(b.size(), 3u * 4 * 2);
  EXPECT_EQ(base::LE16(Span(b), 0), s.Pix[64 * 3 * 3]);
  EXPECT_EQ(base::LE16(Span(b), 6), s.IR[64 * 3]);
}

TEST(RawScan, OddStripsArePadded) {
  // 100 + 3 = 103 is padded to 104, 104 + 5 = 109 to 110, and 110 + 4 = 114 is even already. The
  // last strip ends at 121, odd, but nothing follows it.
  const uint64_t lens[] = {3, 5, 4, 7};
  const auto plan = detail::planStrips(100, lens);
  EXPECT_EQ(plan.Offsets, (std::vector<uint32_t>{100, 104, 110, 114}));
  EXPECT_EQ(plan.Pad, (std::vector<bool>{true, true, false, false}));

  // A real file with an odd strip before the last one.
  bool found = false;
  // Compressed lengths cannot be chosen, so seeds are tried until a strip before the last has an
  // odd length. 200 rows make 4 strips; the last one is not counted, as it never gets a pad.
  for (uint32_t seed = 1; seed < 40 && !found; ++seed) {
    RawScan s = Scan(9, 200, seed % 2 == 0, seed);
    const std::string f = Encode(s);
    const IFD ifd = ReadFirstIFD(f);
    const auto lengths = ifd.Find(279)->Nums();
    for (size_t k = 0; k + 1 < lengths.size(); ++k) found = found || lengths[k] % 2 == 1;
    if (found) CheckLayout(f, s);
  }
  EXPECT_TRUE(found);
}

TEST(RawScan, ManyStripsInParallel) {
  // More strips than run at once, on one processor and on many.
  for (int cpus : {1, 8}) {
    base::ScopedProcessorCount pin(cpus);
    // 1285 rows make 21 strips, the last with 5 rows, against 8 in flight. Tasks may finish in any
    // order, so CheckLayout would show a strip stored in the wrong place.
    RawScan s = Scan(37, 64 * 20 + 5, true, 11);
    CheckLayout(Encode(s), s);
  }
}

TEST(RawScan, HeaderIFDAndAreaInOneWrite) {
  RawScan s = Scan(6, 200, true, 5);
  RecordingSink rec;
  EncodeRawScan(rec, s);
  const IFD ifd = ReadFirstIFD(rec.data);
  // One write for everything before the strips, then one for each of the 4 strips with its pad
  // byte. The first write therefore ends exactly at the offset of strip 0.
  ASSERT_EQ(rec.writes.size(), 1u + 4);
  EXPECT_EQ(rec.writes[0], ifd.Find(273)->Nums()[0]);
}

TEST(RawScan, SampleCounts) {
  struct Case {
    const char* name;
    int w, h;
    size_t pix, ir;
    std::string err;
  };
  // 4 x 3 needs 36 values in Pix, and 12 or none in IR. With width -4 and height 0 the product is
  // 0 and matches the empty Pix, so that case rests on the sign check alone.
  const Case cases[] = {
      {"short Pix", 4, 3, 35, 0, "tiff: sample count does not match 4x3"},
      {"long Pix", 4, 3, 37, 0, "tiff: sample count does not match 4x3"},
      {"short IR", 4, 3, 36, 11, "tiff: sample count does not match 4x3"},
      {"IR of the Pix length", 4, 3, 36, 36, "tiff: sample count does not match 4x3"},
      {"negative width", -4, 0, 0, 0, "tiff: sample count does not match -4x0"},
      {"fine without IR", 4, 3, 36, 0, ""},
      {"fine with IR", 4, 3, 36, 12, ""},
  };
  for (const Case& c : cases) {
    RawScan s;
    s.W = c.w;
    s.H = c.h;
    s.Pix.assign(c.pix, 1);
    s.IR.assign(c.ir, 2);
    RecordingSink rec;
    EXPECT_EQ(errorText([&] { EncodeRawScan(rec, s); }), c.err) << c.name;
    if (!c.err.empty()) {
      // A refused scan must not leave a partial file, so the check has to come before the first
      // write.
      EXPECT_TRUE(rec.writes.empty()) << c.name;
    }
  }
}

TEST(RawScan, FourGigabytesAreRefusedBeforeWriting) {
  const uint64_t g = uint64_t{1} << 32;
  // The value checked is the end of the data: an end at exactly 2^32 puts the last byte at 2^32 -
  // 1, which a 32-bit offset still reaches.
  EXPECT_NO_THROW(detail::checkTIFFSize(g));
  EXPECT_TRUE(pelorin::testutil::isError([&] { detail::checkTIFFSize(g + 1); }, ErrTIFFTooLarge));
  EXPECT_EQ(errorText([&] { detail::checkTIFFSize(g + 1); }), "tiff: image too large to write");

  // Strip sizes alone decide; nothing of that size is allocated.
  const uint64_t fits[] = {g / 2, g / 2 - 1000};
  EXPECT_NO_THROW(detail::planStrips(1000, fits));
  // One byte more, so the end is 2^32 + 1. This is caught by the check after the last strip, since
  // both strips start within range.
  const uint64_t endsPast[] = {g / 2, g / 2 - 999};
  EXPECT_TRUE(pelorin::testutil::isError([&] { detail::planStrips(1000, endsPast); }, ErrTIFFTooLarge));
  // An odd strip's pad byte counts too.
  const uint64_t padPast[] = {g / 2 - 999, g / 2 - 1};  // would end at 2^32 without the pad
  EXPECT_TRUE(pelorin::testutil::isError([&] { detail::planStrips(1000, padPast); }, ErrTIFFTooLarge));
  // The second strip would start at 2^32 + 8, which cut to 32 bits is 8 again. The check before
  // each offset is stored must throw first.
  const uint64_t hugeStrip[] = {g, 2};
  EXPECT_TRUE(pelorin::testutil::isError([&] { detail::planStrips(8, hugeStrip); }, ErrTIFFTooLarge));
}

TEST(RawScan, SinkErrorIsReturned) {
  RawScan s = Scan(8, 130, false, 9);
  // EncodeRawScan does not catch what the sink throws, so the sink's own text must arrive
  // unchanged.
  for (size_t limit : {size_t{0}, size_t{700}}) {
    FailingSink sink(limit);
    EXPECT_EQ(errorText([&] { EncodeRawScan(sink, s); }), "disk full");
  }
}

TEST(RawScan, ReadBackByOurReader) {
  for (bool ir : {false, true}) {
    // 70 rows make two strips, so the reader also has to go on from one strip to the next.
    RawScan s = Scan(13, 70, ir, 21);
    // Sets both ends of the range, which must read back as exactly 0 and 1. The other samples get
    // a tolerance of 1e-7, since most quotients by 65535 have no exact float.
    s.Pix[0] = 0;
    s.Pix[1] = 65535;
    s.Make = "Nikon";
    s.Model = "LS-5000";
    const std::string f = Encode(s);
    const auto d = DecodeTIFF(Span(f));
    EXPECT_TRUE(d.Info.Linear);
    EXPECT_EQ(d.Info.IR, ir);
    EXPECT_EQ(d.Info.Bits, 16);
    EXPECT_EQ(d.Info.Make, "Nikon");
    EXPECT_EQ(d.Info.Model, "LS-5000");
    ASSERT_EQ(d.Picture->W, 13);
    ASSERT_EQ(d.Picture->H, 70);
    for (size_t i = 0; i < s.Pix.size(); ++i) {
      ASSERT_NEAR(d.Picture->Pix[i], s.Pix[i] / 65535.0, 1e-7) << i;
    }
    EXPECT_EQ(d.Picture->Pix[0], 0.0f);
    EXPECT_EQ(d.Picture->Pix[1], 1.0f);
    ASSERT_EQ(d.Picture->IR.size(), ir ? s.IR.size() : 0u);
    for (size_t i = 0; i < d.Picture->IR.size(); ++i) ASSERT_NEAR(d.Picture->IR[i], s.IR[i] / 65535.0, 1e-7) << i;
  }
}

// libtiff reads the file without a warning, and its uncompressed copy, read
// with numpy, holds the very samples.
TEST(RawScan, LibtiffAndNumpyAgree) {
  if (!haveTool("tiffinfo") || !haveTool("tiffcp") || !haveTool("tiffdump")) GTEST_SKIP() << "libtiff-tools missing";
  testutil::TempDir dir;
  for (bool ir : {false, true}) {
    SCOPED_TRACE(ir ? "with IR" : "without IR");
    // 150 rows make 3 strips, the count that the tiffdump checks below look for.
    RawScan s = Scan(77, 150, ir, 31);
    s.DPI = 4000;
    s.Description = "Scan of frame 12";
    s.Make = "Nikon";
    s.Model = "LS-50";
    pelorin::testutil::writeFile(dir / "scan.tif", Encode(s));

    // Error output is merged in, because libtiff prints its warnings there.
    const std::string info = output("tiffinfo -D '" + (dir / "scan.tif") + "' 2>&1");
    EXPECT_EQ(info.find("Warning"), std::string::npos) << info;
    EXPECT_EQ(info.find("Error"), std::string::npos) << info;
    EXPECT_NE(info.find("Image Width: 77 Image Length: 150"), std::string::npos) << info;
    EXPECT_NE(info.find("Bits/Sample: 16"), std::string::npos) << info;
    EXPECT_NE(info.find("Compression Scheme: AdobeDeflate"), std::string::npos) << info;
    EXPECT_NE(info.find(ir ? "Samples/Pixel: 4" : "Samples/Pixel: 3"), std::string::npos) << info;
    EXPECT_NE(info.find("Rows/Strip: 64"), std::string::npos) << info;
    EXPECT_NE(info.find("Predictor: horizontal differencing"), std::string::npos) << info;
    EXPECT_NE(info.find("Resolution: 4000, 4000 pixels/inch"), std::string::npos) << info;
    EXPECT_NE(info.find("Software: pelorin"), std::string::npos) << info;
    EXPECT_NE(info.find("ICC Profile: <present>, 498 bytes"), std::string::npos) << info;
    // Compared with ir, so the line must be there with infrared and must be missing without it.
    EXPECT_EQ(info.find("Extra Samples: 1<unspecified>") != std::string::npos, ir) << info;

    const std::string dump = output("tiffdump '" + (dir / "scan.tif") + "' 2>&1");
    EXPECT_NE(dump.find("StripOffsets (273) LONG (4) 3<"), std::string::npos) << dump;
    EXPECT_NE(dump.find("StripByteCounts (279) LONG (4) 3<"), std::string::npos) << dump;
    EXPECT_NE(dump.find("Software (305) ASCII (2) 8<pelorin\\0>"), std::string::npos) << dump;

    // Here libtiff undoes both Deflate and the predictor, so the samples are compared without any
    // decoding code of our own.
    ASSERT_EQ(pelorin::testutil::run("tiffcp -c none '" + (dir / "scan.tif") + "' '" + (dir / "plain.tif") + "'"), 0);
    testutil::WriteRaw(dir / "want.u16", s.Pix);
    // Without infrared this file is empty; the script then finds ir.size 0 and compares three
    // samples per pixel instead of four.
    testutil::WriteRaw(dir / "want_ir.u16", s.IR);
    std::string out;
    const int rc = testutil::RunPython(dir.path(), R"PY(
import sys, numpy as np, tifffile
d = sys.argv[1]
with tifffile.TiffFile(d + '/plain.tif') as t:
    p = t.pages[0]
    assert p.compression == 1, p.compression
    a = p.asarray()
want = np.fromfile(d + '/want.u16', dtype='<u2').reshape(150, 77, 3)
ir = np.fromfile(d + '/want_ir.u16', dtype='<u2')
if ir.size:
    want = np.concatenate([want, ir.reshape(150, 77, 1)], axis=2)
assert a.dtype == np.uint16, a.dtype
assert a.shape == want.shape, (a.shape, want.shape)
assert np.array_equal(a, want), np.argwhere(a != want)[:5]
print('ok')
)PY",
                                       &out);
    EXPECT_EQ(rc, 0) << out;
  }
}

// exiftool and exiv2 read the file without a warning. exiftool's validator
// knows only the baseline TIFF values, so it questions Deflate (8) and, with
// IR, a fourth sample; nothing else.
TEST(RawScan, ExiftoolAndExiv2) {
  if (!haveTool("exiftool") || !haveTool("exiv2")) GTEST_SKIP() << "exiftool or exiv2 missing";
  testutil::TempDir dir;
  for (bool ir : {false, true}) {
    RawScan s = Scan(30, 70, ir, 41);
    s.Make = "Nikon";
    s.Description = "Scan";
    const std::string path = dir / "scan.tif";
    pelorin::testutil::writeFile(path, Encode(s));
    // Plain reading must give no warning at all; the exceptions below apply to the validator's run
    // alone.
    EXPECT_EQ(output("exiftool -a -G1 -s -warning '" + path + "' 2>&1").find("Warning"), std::string::npos);
    const std::string val = output("exiftool -a -G1 -s -validate -warning '" + path + "' 2>&1");
    std::istringstream lines(val);
    for (std::string line; std::getline(lines, line);) {
      // Skips lines that are not warnings and the Validate line, which merely sums them up.
      if (line.find("Warning") == std::string::npos || line.find("Validate") != std::string::npos) continue;
      // 0x0103 is tag 259 with the value 8, and 0x0115 is tag 277, whose 4 is accepted only for a
      // scan with infrared.
      const bool baselineOnly =
          line.find("Invalid value for IFD0 tag 0x0103 Compression") != std::string::npos ||
          (ir && line.find("Invalid value for IFD0 tag 0x0115 SamplesPerPixel") != std::string::npos);
      EXPECT_TRUE(baselineOnly) << line;
    }
    const std::string pa = output("exiv2 -pa '" + path + "' 2>&1");
    EXPECT_EQ(pa.find("Warning"), std::string::npos) << pa;
    EXPECT_EQ(pa.find("Error"), std::string::npos) << pa;
    // The match includes the column spacing of exiv2, so a tool that lays out its table
    // differently fails here even if the file is right.
    EXPECT_NE(pa.find("Exif.Image.Software                          Ascii       8  pelorin"), std::string::npos) << pa;
    EXPECT_NE(pa.find(ir ? "Exif.Image.BitsPerSample                     Short       4  16 16 16 16"
                         : "Exif.Image.BitsPerSample                     Short       3  16 16 16"),
              std::string::npos)
        << pa;
  }
}

}  // namespace
}  // namespace pelorin::imgproc
