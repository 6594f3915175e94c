/*
 * Checks the dither, the sample conversion and the JPEG and 16-bit TIFF writers, from single
 * values up to whole files read back by outside tools. The usual path builds an Output from chosen
 * or random floats, writes it into a string through JPEGOf or TIFFOf, and takes the bytes apart
 * with Segments or ReadFirstIFD. Recording and failing sinks replace the string where the size,
 * number or failure of writes matters. The dither depends on the processor count, so tests that
 * compare dithered pixels pin that count first. Tests built on djpeg, libtiff, exiftool or exiv2
 * are skipped where the tool is missing.
 */
#include "imgproc/writers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>

#include "base/cpu.h"
#include "base/time.h"
#include "imgproc/encode.h"
#include "imgproc/meta.h"
#include "imgproc/testutil.h"
#include "imgproc/tiff.h"
#include "imgproc/writers_testing.h"
#include "pjpeg/writer.h"

namespace pelorin::imgproc {
namespace {

using namespace writertest;
using pelorin::testutil::errorText;
using pelorin::testutil::haveTool;
using pelorin::testutil::isError;
using pelorin::testutil::output;
using pelorin::testutil::run;
using pelorin::testutil::writeFile;

// NaN fails each ordered comparison, so the conversions must catch it with a negated test, as
// sample16 does with !(v > 0).
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// The pixel count is deliberately not checked against w * h * 3 here: SampleCounts passes
// mismatched sizes and expects the writers to refuse them.
Output Out(int w, int h, std::vector<float> pix, const std::string& space = "srgb") {
  Output o;
  o.W = w;
  o.H = h;
  o.Pix.assign(pix.begin(), pix.end());
  o.CS = Spaces.at(space);
  return o;
}

Output RandomOut(int w, int h, uint32_t seed, const std::string& space = "srgb") {
  auto p = testutil::Random(w, h, seed);
  return Out(w, h, std::vector<float>(p->Pix.begin(), p->Pix.end()), space);
}

std::shared_ptr<FileMeta> FullMeta() {
  auto m = std::make_shared<FileMeta>();
  m->Title = "Harbour at dawn";
  m->Description = "Fishing boats <leaving> the harbour & a \"gull\"";
  m->Artist = "Ana Example";
  m->Copyright = "\xC2\xA9 2026 Ana Example";
  m->Email = "ana@example.com";
  m->URL = "https://example.com";
  m->Make = "Nikon";
  m->Model = "F3";
  m->Software = "Pelorin AI";
  // The offset is two hours in seconds. The outside tools are expected to show 06:30:00, so the
  // EXIF field carries this local time and not the time converted to UTC.
  m->Original = base::Time::Date(1983, 7, 14, 6, 30, 0, 0, 2 * 3600, "CEST");
  m->OriginalPrecision = 0;
  m->Digitized = base::Time::Date(2026, 12, 1, 10, 0, 5, 0, 3600, "CET");
  m->Modified = base::Time::Date(2026, 12, 16, 9, 15, 0, 0);
  m->Rating = 4;
  m->Label = "Red";
  m->Keywords = {"harbour", "boats", "Harbour"};
  m->Film = "Kodak Portra 400";
  m->LensMake = "Nikon";
  m->LensModel = "Nikkor 50mm f/1.8";
  m->FocalLength = 50;
  m->FNumber = 2.8;
  return m;
}

std::string JPEGOf(const Output& o, int quality = 90) {
  std::string s;
  base::StringSink sink(s);
  o.JPEG(sink, quality);
  return s;
}

std::string TIFFOf(const Output& o) {
  std::string s;
  base::StringSink sink(s);
  o.TIFF16(sink);
  return s;
}

// Takes the profile directly instead of from the colour space, so that a test can choose its
// length and with it the length of the IFD block.
std::string TIFFOf(const Output& o, const std::string& icc) {
  std::string s;
  base::StringSink sink(s);
  detail::writeTIFF16(sink, o, icc);
  return s;
}

std::vector<uint8_t> Markers(const std::vector<Segment>& segs) {
  std::vector<uint8_t> m;
  for (const auto& s : segs) m.push_back(s.Marker);
  return m;
}

// The segments up to the first DQT; the encoder's own part follows.
std::vector<uint8_t> HeadMarkers(const std::string& jpg) {
  // If no DQT turns up, the markers of the whole stream are returned, and a comparison with a
  // short expected list then fails.
  std::vector<uint8_t> m;
  for (uint8_t x : Markers(Segments(jpg))) {
    if (x == 0xDB) break;
    m.push_back(x);
  }
  return m;
}

// --- Dither -----------------------------------------------------------------

TEST(Dither, FirstValueWithOneProcessor) {
  // With one processor the picture is a single band starting at row 0, so the generator starts
  // from 12345 + 0. Another band start would give other dither values.
  base::ScopedProcessorCount one(1);
  // The first state is 12345 * 1664525 + 1013904223 = 87628868 (mod 2^32),
  // so n = (87628868 >> 8) * 2^-24 - 0.5 = -0.47959733.
  struct Case {
    float v;
    uint8_t want;
  };
  const Case cases[] = {
      {0.5f, 127},   // 127.5 - 0.4796 + 0.5 -> 127
      {0.75f, 191},  // 191.25 - 0.4796 + 0.5 -> 191
      // n decides the rounding of v*255 = 126.97959733 + n + 0.5 = 127.
      {126.9797f / 255, 127},
      {126.9795f / 255, 126},
  };
  for (const Case& c : cases) {
    // The generator moves on one step per channel, so the worked first value belongs to red. Green
    // and blue are left at 0 and not compared.
    const auto rgba = detail::ditherRGBA(Out(1, 1, {c.v, 0, 0}));
    EXPECT_EQ(rgba[0], c.want) << c.v;
    EXPECT_EQ(rgba[3], 255);
  }
}

TEST(Dither, ExtremesWhateverTheDither) {
  // 1 and above give 255, 0 and below give 0, for every state of the
  // generator; NaN gives 0.
  const float vals[] = {1.0f, 0.0f, -0.0f, 2.0f, -1.0f, kNaN, kInf, -kInf};
  const uint8_t want[] = {255, 0, 0, 255, 0, 0, 255, 0};
  // A row has 67 * 3 = 201 values, and 201 mod 8 is 1, so each row starts one value further along
  // the list and the values move across columns and channels. The odd width also leaves pixels
  // over after groups of 4, 8 or 16, which DitherPixels then has to finish.
  const int w = 67, h = 45;
  std::vector<float> pix(static_cast<size_t>(w) * h * 3);
  for (size_t i = 0; i < pix.size(); ++i) pix[i] = vals[i % 8];
  // Different processor counts give different band starts and so different generator states. The
  // dither n lies in [-0.5, 0.5): at v = 1 the sum 255 + n + 0.5 is at least 255, and at v = 0 the
  // sum n + 0.5 stays below 1, so neither result can move.
  for (int cpus : {1, 4}) {
    base::ScopedProcessorCount pin(cpus);
    const auto rgba = detail::ditherRGBA(Out(w, h, pix));
    for (size_t p = 0; p < static_cast<size_t>(w) * h; ++p) {
      for (size_t c = 0; c < 3; ++c) ASSERT_EQ(rgba[4 * p + c], want[(3 * p + c) % 8]) << p << " " << c;
      ASSERT_EQ(rgba[4 * p + 3], 255);
    }
  }
}

// numpy recomputes the dither in float32 from the band starts that
// ParallelRows gives for the pinned processor count.
TEST(Dither, MatchesNumpyFloat32) {
  testutil::TempDir dir;
  const int w = 37, h = 23;
  const Output o = RandomOut(w, h, 5);
  // One processor gives one band of 23 rows. Three give bands of (23 + 12 - 1) / 12 = 2 rows,
  // starting at 0, 2, 4 and so on, with a single row in the last; this also tests the restart of
  // the generator.
  for (int cpus : {1, 3}) {
    base::ScopedProcessorCount pin(cpus);
    const auto rgba = detail::ditherRGBA(o);
    // The floats go over as raw bytes, since a round trip through text could change last bits and
    // with them a rounding decision.
    testutil::WriteRaw(dir / "pix.f32", o.Pix);
    testutil::WriteRaw(dir / "rgba.u8", std::vector<uint8_t>(rgba.get(), rgba.get() + w * h * 4));
    std::string out;
    // The script is spliced from two raw strings so that the pinned count lands inside it. It
    // repeats the size 37 x 23 as literals, which must follow w and h above. The arithmetic keeps
    // to float32 and to one order of operations, because the comparison is exact; s >> 8 leaves 24
    // bits, which a float32 holds without rounding.
    const int rc = testutil::RunPython(dir.path(), R"PY(
import sys, numpy as np
d = sys.argv[1]
w, h, cpus = 37, 23, )PY" + std::to_string(cpus) + R"PY(
pix = np.fromfile(d + '/pix.f32', dtype='<f4').reshape(h, w, 3)
got = np.fromfile(d + '/rgba.u8', dtype=np.uint8).reshape(h, w, 4)
workers = min(h, cpus)
band = h if workers <= 1 else (h + 4 * workers - 1) // (4 * workers)
want = np.zeros((h, w, 4), np.uint8)
want[:, :, 3] = 255
f = np.float32
for y0 in range(0, h, band):
    s = (12345 + y0 * 2654435761) % 2**32
    for y in range(y0, min(h, y0 + band)):
        for x in range(w):
            for c in range(3):
                s = (s * 1664525 + 1013904223) % 2**32
                n = f(s >> 8) * f(2.0**-24) - f(0.5)
                v = n + pix[y, x, c] * f(255)
                want[y, x, c] = 0 if v < 0 else 255 if v > 255 else int(v + f(0.5))
bad = np.argwhere(got != want)
assert bad.size == 0, bad[:5]
print('ok')
)PY",
                                       &out);
    EXPECT_EQ(rc, 0) << "cpus " << cpus << ": " << out;
  }
}

// --- JPEG ------------------------------------------------------------------

TEST(JPEG, WithoutMeta) {
  // The picture is dithered twice, once inside the writer and once below for the expected stream.
  // Pinning the count gives both runs the same bands; with different bands the streams would
  // differ.
  base::ScopedProcessorCount one(1);
  const Output o = RandomOut(70, 33, 1);
  const std::string jpg = JPEGOf(o, 88);
  const auto segs = Segments(jpg);
  EXPECT_EQ(HeadMarkers(jpg), (std::vector<uint8_t>{0xD8, 0xE0, 0xE2}));
  // The two density fields are 0x012C, which is 300, and the 01 before them sets the unit to dots
  // per inch.
  EXPECT_EQ(segs[1].Bytes, std::string("\xFF\xE0\x00\x10JFIF\x00\x01\x02\x01\x01\x2C\x01\x2C\x00\x00", 18));
  const std::string icc = o.CS.ICC();
  // A JPEG segment's length counts its own two bytes but not the marker: 2 + 14 + the profile,
  // high byte first.
  EXPECT_EQ(segs[2].Bytes, std::string("\xFF\xE2", 2) + char((16 + icc.size()) >> 8) + char((16 + icc.size()) & 0xFF) +
                               std::string("ICC_PROFILE\0\x01\x01", 14) + icc);
  // The rest is the encoder's stream after its SOI, byte for byte.
  std::string stream;
  base::StringSink mem(stream);
  const auto rgba = detail::ditherRGBA(o);
  // The view wants its size in bytes: three floats per pixel become four bytes, here 70 * 33 * 4 =
  // 9240.
  pjpeg::Encode(mem, pjpeg::RGBAView{o.W, o.H, o.W * 4, {rgba.get(), o.Pix.size() / 3 * 4}}, 88);
  // The 2 is the SOI. The writer sends the encoder's SOI first and puts its own segments after it,
  // so the encoder's stream is compared from its third byte on.
  const size_t head = 2 + segs[1].Bytes.size() + segs[2].Bytes.size();
  EXPECT_EQ(jpg.substr(head), stream.substr(2));
  EXPECT_EQ(jpg.substr(0, 2), "\xFF\xD8");
}

TEST(JPEG, WithMeta) {
  Output o = RandomOut(20, 10, 2);
  o.Meta = FullMeta();
  const std::string jpg = JPEGOf(o);
  // The two APP1 segments are EXIF and then XMP. They stand between JFIF, which must come right
  // after SOI, and the profile.
  EXPECT_EQ(HeadMarkers(jpg), (std::vector<uint8_t>{0xD8, 0xE0, 0xE1, 0xE1, 0xE2}));
  const auto segs = Segments(jpg);
  EXPECT_EQ(segs[2].Bytes + segs[3].Bytes, o.Meta->jpegSegments());
  // Skips the two marker bytes and the two length bytes to reach the identifier.
  EXPECT_EQ(segs[2].Bytes.substr(4, 6), std::string("Exif\0\0", 6));
}

TEST(JPEG, Resolution) {
  struct Case {
    int dpi;
    uint16_t want;
  };
  // Values of 0 or below fall back to 300. JFIF has 16 bits per density, so 70000 keeps its low
  // bits, 70000 - 65536 = 4464.
  const Case cases[] = {{0, 300}, {-5, 300}, {72, 72}, {4000, 4000}, {70000, 70000 & 0xFFFF}};
  for (const Case& c : cases) {
    Output o = RandomOut(3, 3, 3);
    o.DPI = c.dpi;
    const auto app0 = Segments(JPEGOf(o))[1].Bytes;
    // The X density sits at 12: marker 2, length 2, "JFIF" with its zero 5, version 2, unit 1. The
    // Y density follows at 14.
    EXPECT_EQ(base::BE16(Span(app0), 12), c.want) << c.dpi;
    EXPECT_EQ(base::BE16(Span(app0), 14), c.want) << c.dpi;
    // The TIFF stores the resolution in 32 bits and keeps 70000 whole, so the wrapped JPEG value
    // does not apply to it.
    if (c.dpi >= 65536) continue;
    const IFD ifd = ReadFirstIFD(TIFFOf(o));
    for (uint16_t tag : {282, 283}) {
      EXPECT_EQ(base::LE32(Span(ifd.Find(tag)->Data), 0), c.want) << c.dpi;
      EXPECT_EQ(base::LE32(Span(ifd.Find(tag)->Data), 4), 1u) << c.dpi;
    }
  }
}

TEST(JPEG, ICCSegmentLimit) {
  // 18 + length must stay below 65535.
  EXPECT_EQ(detail::iccSegment(std::string(65516, 'p')).size(), 65534u);
  // One byte more makes 65517 + 18 = 65535, and the segment is dropped whole, not cut short.
  EXPECT_EQ(detail::iccSegment(std::string(65517, 'p')), "");

  const Output o = RandomOut(8, 8, 4);
  for (size_t len : {size_t{65516}, size_t{65517}}) {
    std::string jpg;
    base::StringSink sink(jpg);
    // A profile that is too long is no error: the JPEG is written without its APP2 segment.
    detail::writeJPEG(sink, o, 80, std::string(len, 'p'));
    const auto want = len == 65516 ? std::vector<uint8_t>{0xD8, 0xE0, 0xE2} : std::vector<uint8_t>{0xD8, 0xE0};
    EXPECT_EQ(HeadMarkers(jpg), want) << len;
  }

  // Through the colour spaces' own profiles: a long profile description.
  Output big = RandomOut(8, 8, 4, "srgb");
  big.CS.Name = std::string(63009, 'n');
  // The length of the name was chosen to land on the largest profile that fits. Should the
  // profile's layout change, this stops the test before it checks the wrong side of the limit.
  ASSERT_EQ(big.CS.ICC().size(), 65516u);
  EXPECT_EQ(HeadMarkers(JPEGOf(big)), (std::vector<uint8_t>{0xD8, 0xE0, 0xE2}));
  Output bigger = RandomOut(8, 8, 4, "linear");
  bigger.CS.Name = std::string(65057, 'n');
  // 65518 + 18 = 65536, which is past the limit, so the APP2 segment is expected to be missing.
  ASSERT_EQ(bigger.CS.ICC().size(), 65518u);
  EXPECT_EQ(HeadMarkers(JPEGOf(bigger)), (std::vector<uint8_t>{0xD8, 0xE0}));
  // The TIFF still carries it.
  EXPECT_EQ(ReadFirstIFD(TIFFOf(bigger)).Find(34675)->Data, bigger.CS.ICC());
}

TEST(JPEG, EncoderErrorWritesNothing) {
  // JPEG stores width and height in 16 bits, so 65536 is one too wide. The sample count is right,
  // which lets the call get past the writer's own check and fail in the encoder.
  const Output o = Out(65536, 1, std::vector<float>(65536 * 3, 0.5f));
  RecordingSink rec;
  EXPECT_EQ(errorText([&] { o.JPEG(rec, 90); }), "jpeg: image is too large to encode");
  // Holds because writeJPEG encodes into memory before its first write to the sink. Encoding
  // straight into the sink could leave a partial file behind.
  EXPECT_TRUE(rec.writes.empty());
}

TEST(JPEG, SinkErrorIsReturned) {
  Output o = RandomOut(50, 40, 6);
  o.Meta = FullMeta();
  // Counted in bytes, SOI ends at 2 and JFIF at 20, so the limits fall at the very start, inside
  // SOI, in the metadata and further into the stream.
  for (size_t limit : {size_t{0}, size_t{1}, size_t{30}, size_t{5000}}) {
    FailingSink sink(limit);
    EXPECT_EQ(errorText([&] { o.JPEG(sink, 90); }), "disk full") << limit;
  }
}

// --- Both writers -------------------------------------------------------------

TEST(Writers, SampleCounts) {
  struct Case {
    int w, h;
    size_t n;
  };
  // 4 x 3 needs 36 samples, so 35 and 37 miss by one on either side. For -2 x -3 the product 6 * 3
  // = 18 does match, and the sign check alone refuses it. 0 x 5 needs no samples but gets 3.
  const Case cases[] = {{4, 3, 35}, {4, 3, 37}, {4, 3, 0}, {-2, -3, 18}, {0, 5, 3}};
  for (const Case& c : cases) {
    const Output o = Out(c.w, c.h, std::vector<float>(c.n, 0.5f));
    const std::string dims = std::to_string(c.w) + "x" + std::to_string(c.h);
    RecordingSink rec;
    EXPECT_EQ(errorText([&] { o.JPEG(rec, 90); }), "jpeg: sample count does not match " + dims);
    EXPECT_EQ(errorText([&] { o.TIFF16(rec); }), "tiff: sample count does not match " + dims);
    // Both writers share this sink, so an empty record shows that each checks the count before
    // writing anything.
    EXPECT_TRUE(rec.writes.empty());
  }
}

TEST(Writers, SoftwareOnlyInTheTIFF) {
  Output o = RandomOut(6, 5, 7);
  auto meta = FullMeta();
  meta->Software.clear();
  o.Meta = meta;

  const IFD tiff = ReadFirstIFD(TIFFOf(o));
  ASSERT_TRUE(tiff.Find(305));
  // Ten characters and the terminating zero, which counts as part of an ASCII value.
  EXPECT_EQ(tiff.Find(305)->Data, std::string("Pelorin AI\0", 11));
  // The XMP packet is built from the same filled-in copy as the IFD, so the two name the same
  // producer.
  EXPECT_NE(tiff.Find(700)->Data.find("xmp:CreatorTool=\"Pelorin AI\""), std::string::npos);

  const auto segs = Segments(JPEGOf(o));
  ASSERT_EQ(segs[2].Marker, 0xE1);
  // Marker, length and "Exif\0\0" take 10 bytes. What follows is a TIFF structure with offsets
  // counted from its own start, so the IFD reader can take it as a file.
  const std::string exif = segs[2].Bytes.substr(10);
  EXPECT_FALSE(ReadFirstIFD(exif).Find(305));
  EXPECT_EQ(segs[3].Bytes.find("CreatorTool"), std::string::npos);
  // The caller's FileMeta is left alone.
  EXPECT_EQ(o.Meta->Software, "");
}

// --- TIFF16 -----------------------------------------------------------------

TEST(TIFF16, WithoutMeta) {
  // Bands are 256 rows, so 300 rows give a full band and one of 44.
  const int w = 7, h = 300;  // two bands
  Output o = RandomOut(w, h, 8, "adobergb");
  o.DPI = 1200;
  const std::string f = TIFFOf(o);
  const IFD ifd = ReadFirstIFD(f);
  EXPECT_EQ(ifd.Tags(),
            (std::vector<uint16_t>{256, 257, 258, 259, 262, 273, 274, 277, 278, 279, 282, 283, 284, 296, 34675}));
  EXPECT_EQ(ifd.Find(256)->Num(), 7u);
  EXPECT_EQ(ifd.Find(257)->Num(), 300u);
  EXPECT_EQ(ifd.Find(258)->Nums(), (std::vector<uint32_t>{16, 16, 16}));
  EXPECT_EQ(ifd.Find(259)->Num(), 1u);
  EXPECT_EQ(ifd.Find(262)->Num(), 2u);
  EXPECT_EQ(ifd.Find(274)->Num(), 1u);
  EXPECT_EQ(ifd.Find(277)->Num(), 3u);
  // Rows per strip equals the height: the picture is one strip, which is why tags 273 and 279 hold
  // one value each.
  EXPECT_EQ(ifd.Find(278)->Num(), 300u);
  EXPECT_EQ(ifd.Find(279)->Num(), 7u * 300 * 6);
  EXPECT_EQ(ifd.Find(284)->Num(), 1u);
  EXPECT_EQ(ifd.Find(296)->Num(), 2u);
  EXPECT_EQ(base::LE32(Span(ifd.Find(282)->Data), 0), 1200u);
  EXPECT_EQ(ifd.Find(34675)->Type, 7);
  EXPECT_EQ(ifd.Find(34675)->Data, o.CS.ICC());
  // The pixels follow the IFD block and fill the rest of the file.
  // The profile is the last value of the block.
  const uint32_t L = static_cast<uint32_t>(ifd.Find(34675)->Field + ifd.Find(34675)->Data.size() - 8);
  // L is the length of the IFD block without the 8-byte file header. L % 2 is the pad byte that
  // keeps the pixels at an even offset.
  EXPECT_EQ(ifd.Find(273)->Num(), 8 + L + L % 2);
  EXPECT_EQ(f.size(), ifd.Find(273)->Num() + 7u * 300 * 6);
  for (size_t i = 0; i < o.Pix.size(); ++i) {
    ASSERT_EQ(base::LE16(Span(f), ifd.Find(273)->Num() + 2 * i), detail::sample16(o.Pix[i])) << i;
  }
}

TEST(TIFF16, WithMeta) {
  Output o = RandomOut(5, 4, 9);
  o.Meta = FullMeta();
  const std::string f = TIFFOf(o);
  const IFD ifd = ReadFirstIFD(f);
  // The 15 base entries, those the metadata adds, and one for XMP.
  EXPECT_EQ(ifd.Entries.size(), 15 + o.Meta->ifd0Tags().size() + 1);
  // TIFF wants entries in ascending tag order. tiff16Tags appends tag 700 after 34675, so the
  // order has to come from layoutIFD; the strict comparison also rules out duplicate tags.
  for (size_t i = 1; i < ifd.Entries.size(); ++i) EXPECT_LT(ifd.Entries[i - 1].Tag, ifd.Entries[i].Tag);
  for (const Entry& e : ifd.Entries) {
    // Values too long for the entry's four bytes are stored elsewhere in the file, and TIFF
    // requires them to begin at an even offset.
    if (!e.Inline) {
      EXPECT_EQ(e.Field % 2, 0u) << e.Tag;
    }
  }
  const Entry* xmp = ifd.Find(700);
  ASSERT_TRUE(xmp);
  EXPECT_EQ(xmp->Type, 1);
  EXPECT_EQ(xmp->Data, o.Meta->XMP());
  EXPECT_EQ(ifd.Find(271)->Data, std::string("Nikon\0", 6));
  const Entry* exifPtr = ifd.Find(34665);
  ASSERT_TRUE(exifPtr);
  EXPECT_EQ(exifPtr->Type, 4);
  // The entry's value is the offset of the EXIF IFD, counted from the start of the file.
  const IFD exif = ReadIFD(f, exifPtr->Field);
  ASSERT_TRUE(exif.Find(36864));
  EXPECT_EQ(exif.Find(36864)->Data, "0232");
  // The IFD block is exactly what layoutIFD makes of the writer's entries.
  const uint32_t pixelAt = ifd.Find(273)->Num();
  // The block contains the pixel offset itself, in tag 273, so it can be rebuilt byte for byte
  // only with the offset read from the file. The 8 is where the block starts, from which its value
  // offsets are worked out.
  const std::string block = layoutIFD(detail::tiff16Tags(o, o.Meta.get(), o.CS.ICC(), pixelAt), 8);
  EXPECT_EQ(f.substr(8, block.size()), block);
  EXPECT_EQ(pixelAt, 8 + block.size() + block.size() % 2);
}

TEST(TIFF16, OddIFDBlockIsPadded) {
  const Output o = RandomOut(3, 2, 10);
  // The profile is the last value in the block, so an odd length makes the whole block odd.
  const std::string icc(499, 'x');
  const std::string f = TIFFOf(o, icc);
  const IFD ifd = ReadFirstIFD(f);
  const uint32_t L = ifd.Find(34675)->Field + 499 - 8;
  // Makes sure the case really arises; with an even block the checks below would say nothing about
  // padding.
  ASSERT_EQ(L % 2, 1u);
  EXPECT_EQ(f[8 + L], '\0');
  EXPECT_EQ(ifd.Find(273)->Num(), 8 + L + 1);
  EXPECT_EQ(f.size(), 8 + L + 1 + 3 * 2 * 6);
}

TEST(TIFF16, Samples) {
  struct Case {
    float v;
    uint16_t want;
  };
  const Case cases[] = {
      {0, 0},
      {-0.0f, 0},
      {-3, 0},
      {kNaN, 0},
      {-kInf, 0},
      {1, 65535},
      {1.5f, 65535},
      {kInf, 65535},
      {0.5f, 32768},  // 32767.5 + 0.5
      {1 / 65535.0f, 1},
      {0.49f / 65535, 0},
      {0.51f / 65535, 1},
  };
  std::vector<float> pix;
  for (const Case& c : cases) {
    EXPECT_EQ(detail::sample16(c.v), c.want) << c.v;
    pix.push_back(c.v);
  }
  // The same through the writer, in a picture of three bands.
  const int w = 4;
  // 513 = 2 * 256 + 1, so the last band is a single row.
  const int h = 513;
  std::vector<float> big(static_cast<size_t>(w) * h * 3);
  // There are 12 cases and 4 * 3 = 12 samples in a row, so each row holds the whole list once.
  for (size_t i = 0; i < big.size(); ++i) big[i] = pix[i % pix.size()];
  const std::string f = TIFFOf(Out(w, h, big));
  const uint32_t at = ReadFirstIFD(f).Find(273)->Num();
  for (size_t i = 0; i < big.size(); ++i) ASSERT_EQ(base::LE16(Span(f), at + 2 * i), cases[i % pix.size()].want) << i;
}

TEST(TIFF16, WriteBuffer) {
  // Through a 1 MiB buffer: every write but the last is 1 MiB.
  const Output o = RandomOut(700, 500, 11);
  RecordingSink rec;
  o.TIFF16(rec);
  ASSERT_GE(rec.writes.size(), 2u);
  for (size_t i = 0; i + 1 < rec.writes.size(); ++i) EXPECT_EQ(rec.writes[i], size_t{1} << 20) << i;
  EXPECT_GE(rec.flushes, 1);
  // A large enough buffer of the caller's is used as it is.
  RecordingSink under;
  // 3 MiB holds the complete file, so nothing reaches the sink below until the final flush, which
  // sends it in one write.
  base::BufferedSink buf(under, 3 << 20);
  o.TIFF16(buf);
  EXPECT_EQ(under.writes.size(), 1u);
  EXPECT_EQ(under.data, rec.data);
}

TEST(TIFF16, SinkErrorIsReturned) {
  Output o = RandomOut(600, 600, 12);
  o.Meta = FullMeta();
  // The pixels alone are 600 * 600 * 6 = 2160000 bytes, more than 2 MiB, so even the largest limit
  // falls short of the file. There the error comes from the final flush and must still get out.
  for (size_t limit : {size_t{0}, size_t{1} << 20, size_t{2} << 20}) {
    FailingSink sink(limit);
    EXPECT_EQ(errorText([&] { o.TIFF16(sink); }), "disk full") << limit;
  }
}

TEST(TIFF16, FourGigabytesAreRefusedBeforeWriting) {
  // The check alone, on sizes that are never allocated.
  EXPECT_NO_THROW(detail::checkTIFF16Size(26754, 26754, 1000));
  // 26755 * 26755 * 6 = 4294980150 is 12854 past 2^32, while the side one smaller leaves about 300
  // KB to spare.
  EXPECT_TRUE(isError([] { detail::checkTIFF16Size(26755, 26755, 0); }, ErrTIFFTooLarge));
  // 8 + 2 + 715827881 * 6 is 2^32 exactly: the last byte sits at 2^32 - 1.
  EXPECT_NO_THROW(detail::checkTIFF16Size(1, 715827881, 2));
  // Two more bytes of IFD end the file at 2^32 + 2.
  EXPECT_TRUE(isError([] { detail::checkTIFF16Size(1, 715827881, 4); }, ErrTIFFTooLarge));
  EXPECT_TRUE(isError([] { detail::checkTIFF16Size(1, 715827881, 3); }, ErrTIFFTooLarge));  // + pad byte
  // 65535 * 65535 still fits in 32 bits but six times that does not, so a size worked out in 32
  // bits would wrap.
  EXPECT_TRUE(isError([] { detail::checkTIFF16Size(65535, 65535, 0); }, ErrTIFFTooLarge));
  EXPECT_EQ(errorText([] { detail::checkTIFF16Size(65535, 65535, 0); }), "tiff: image too large to write");
}

TEST(TIFF16, ReadBackByOurReader) {
  // With the linear space the reader applies no tone curve, so its values compare directly with
  // the stored samples.
  const Output o = RandomOut(33, 270, 13, "linear");
  const auto d = DecodeTIFF(Span(TIFFOf(o)));
  EXPECT_TRUE(d.Info.Linear);
  EXPECT_EQ(d.Info.Bits, 16);
  ASSERT_EQ(d.Picture->Pix.size(), o.Pix.size());
  for (size_t i = 0; i < o.Pix.size(); ++i) {
    // One 16-bit step is about 1.5e-5, so the tolerance leaves room for float rounding but not for
    // a sample off by one.
    ASSERT_NEAR(d.Picture->Pix[i], detail::sample16(o.Pix[i]) / 65535.0, 1e-7) << i;
  }
  // An sRGB export is decoded through the sRGB curve instead.
  EXPECT_FALSE(DecodeTIFF(Span(TIFFOf(RandomOut(4, 4, 1)))).Info.Linear);
}

// --- Outside tools ------------------------------------------------------------

TEST(TIFF16, TifffileReadsTheSamples) {
  testutil::TempDir dir;
  const Output random = RandomOut(41, 300, 14);
  std::vector<float> pix(random.Pix.begin(), random.Pix.end());
  // The five special values fill the first pixel and the red and green of the second. The script
  // checks them by position, in addition to its full comparison.
  pix[0] = kNaN;
  pix[1] = 0.5f;
  pix[2] = 1.0f;
  pix[3] = -1.0f;
  pix[4] = 7.0f;
  Output o = Out(41, 300, pix, "prophoto");
  o.Meta = FullMeta();
  writeFile(dir / "out.tif", TIFFOf(o));
  testutil::WriteRaw(dir / "pix.f32", o.Pix);
  std::string out;
  // The expected samples are recomputed in float32, in the writer's order: clamp, multiply, add a
  // half, truncate. Clipping lets NaN through, so it is turned into 0 separately. The shape and
  // the profile length are literals in the script and must follow the picture and its colour
  // space.
  const int rc = testutil::RunPython(dir.path(), R"PY(
import sys, numpy as np, tifffile
d = sys.argv[1]
with tifffile.TiffFile(d + '/out.tif') as t:
    p = t.pages[0]
    a = p.asarray()
    assert p.compression == 1 and p.photometric == 2, (p.compression, p.photometric)
    assert p.tags['Software'].value == 'Pelorin AI', p.tags['Software'].value
    assert p.tags['Make'].value == 'Nikon'
    assert len(p.tags['InterColorProfile'].value) == 498
v = np.fromfile(d + '/pix.f32', dtype='<f4').reshape(300, 41, 3)
with np.errstate(invalid='ignore'):
    c = np.nan_to_num(np.clip(v, np.float32(0), np.float32(1)), nan=0).astype(np.float32)
want = (c * np.float32(65535) + np.float32(0.5)).astype(np.uint16)
assert a.dtype == np.uint16 and a.shape == (300, 41, 3), (a.dtype, a.shape)
assert np.array_equal(a, want), np.argwhere(a != want)[:5]
assert a[0, 0, 0] == 0 and a[0, 0, 1] == 32768 and a[0, 0, 2] == 65535 and a[0, 1, 0] == 0 and a[0, 1, 1] == 65535
print('ok')
)PY",
                                     &out);
  EXPECT_EQ(rc, 0) << out;
}

TEST(TIFF16, LibtiffStructure) {
  if (!haveTool("tiffinfo") || !haveTool("tiffdump")) GTEST_SKIP() << "libtiff-tools missing";
  testutil::TempDir dir;
  Output o = RandomOut(9, 260, 15);
  o.DPI = 72;
  o.Meta = FullMeta();
  writeFile(dir / "out.tif", TIFFOf(o));
  // The -D option makes tiffinfo read the pixel data as well as the tags, and 2>&1 brings
  // libtiff's warnings, which go to stderr, into the searched text.
  const std::string info = output("tiffinfo -D '" + (dir / "out.tif") + "' 2>&1");
  EXPECT_EQ(info.find("Warning"), std::string::npos) << info;
  EXPECT_EQ(info.find("Error"), std::string::npos) << info;
  for (const char* want : {"Image Width: 9 Image Length: 260", "Bits/Sample: 16", "Compression Scheme: None",
                           "Photometric Interpretation: RGB color", "Samples/Pixel: 3", "Rows/Strip: 260",
                           "Resolution: 72, 72 pixels/inch", "Software: Pelorin AI", "Make: Nikon",
                           "ICC Profile: <present>, 2540 bytes", "XMLPacket (XMP Metadata):"}) {
    EXPECT_NE(info.find(want), std::string::npos) << want << "\n" << info;
  }
  const std::string dump = output("tiffdump '" + (dir / "out.tif") + "' 2>&1");
  // 9 * 260 * 6 = 14040 bytes in one strip.
  EXPECT_NE(dump.find("StripByteCounts (279) LONG (4) 1<14040>"), std::string::npos) << dump;
  EXPECT_NE(dump.find("BitsPerSample (258) SHORT (3) 3<16 16 16>"), std::string::npos) << dump;
  EXPECT_NE(dump.find("34665 (0x8769) LONG (4) 1<"), std::string::npos) << dump;
}

TEST(JPEG, DjpegDecodesEveryJPEG) {
  if (!haveTool("djpeg")) GTEST_SKIP() << "djpeg missing";
  testutil::TempDir dir;
  struct Case {
    int w, h, quality;
    bool meta;
  };
  // The sizes run from a single pixel through ones that are no multiple of the 8 x 8 block to an
  // exact multiple, and the qualities include the extremes 1 and 100.
  const Case cases[] = {
      {1, 1, 90, false}, {17, 9, 1, true}, {64, 64, 100, false}, {301, 203, 88, true}, {130, 65, 85, false}};
  for (const Case& c : cases) {
    Output o = RandomOut(c.w, c.h, 16);
    if (c.meta) o.Meta = FullMeta();
    writeFile(dir / "x.jpg", JPEGOf(o, c.quality));
    const std::string cmd = "djpeg -outfile '" + (dir / "x.ppm") + "' '" + (dir / "x.jpg") + "' 2>&1";
    // djpeg prints nothing when it is content, so any text at all is a warning or an error.
    EXPECT_EQ(output(cmd), "") << c.w << "x" << c.h;
    // A second run for the exit status, which the captured text does not show.
    EXPECT_EQ(run("djpeg -outfile /dev/null '" + (dir / "x.jpg") + "'"), 0) << c.w << "x" << c.h;
    const std::string ppm = pelorin::testutil::readFile(dir / "x.ppm");
    // P6 is a binary colour PPM; a greyscale JPEG would give P5.
    EXPECT_EQ(ppm.substr(0, 2), "P6");
  }
}

// Without metadata there is nothing for the validator to miss.
TEST(Writers, ExiftoolValidatesWithoutMeta) {
  if (!haveTool("exiftool")) GTEST_SKIP() << "exiftool missing";
  testutil::TempDir dir;
  const Output o = RandomOut(20, 10, 18);
  writeFile(dir / "out.jpg", JPEGOf(o));
  writeFile(dir / "out.tif", TIFFOf(o));
  for (const char* name : {"out.jpg", "out.tif"}) {
    const std::string val = output("exiftool -a -G1 -s -validate -warning '" + (dir / name) + "' 2>&1");
    // The whole output is compared, so one extra warning line is enough to fail.
    EXPECT_EQ(val, "[ExifTool]      Validate                        : OK\n") << name;
  }
}

// exiftool and exiv2 read the same metadata without a warning.
TEST(Writers, ExiftoolAndExiv2) {
  if (!haveTool("exiftool") || !haveTool("exiv2")) GTEST_SKIP() << "exiftool or exiv2 missing";
  testutil::TempDir dir;
  Output o = RandomOut(24, 16, 17);
  o.Meta = FullMeta();
  writeFile(dir / "out.jpg", JPEGOf(o));
  writeFile(dir / "out.tif", TIFFOf(o));
  for (const char* name : {"out.jpg", "out.tif"}) {
    SCOPED_TRACE(name);
    const std::string path = dir / name;
    // Nothing is wrong with the file's structure: no warning at all.
    EXPECT_EQ(output("exiftool -a -G1 -s -warning '" + path + "' 2>&1").find("Warning"), std::string::npos);
    // The validator also lists the EXIF 2.32 tags it expects in every file
    // (ColorSpace, FlashpixVersion, ...). Our EXIF block carries only the
    // facts we know, so those and nothing else may be reported.
    const std::string val = output("exiftool -a -G1 -s -validate -warning '" + path + "' 2>&1");
    std::istringstream lines(val);
    for (std::string line; std::getline(lines, line);) {
      // The Validate line is a summary that may itself speak of warnings, so it is passed over and
      // the single warnings are judged one by one.
      if (line.find("Warning") == std::string::npos || line.find("Validate") != std::string::npos) continue;
      EXPECT_NE(line.find(": Missing required "), std::string::npos) << line;
    }

    const std::string et = output("exiftool -a -G1 -s '" + path + "' 2>&1");
    for (const char* want : {
             "[IFD0]          Make                            : Nikon",
             "[IFD0]          Software                        : Pelorin AI",
             "[IFD0]          Copyright                       : (c) 2026 Ana Example",
             "[ExifIFD]       ExifVersion                     : 0232",
             "[ExifIFD]       FNumber                         : 2.8",
             "[ExifIFD]       FocalLength                     : 50.0 mm",
             "[ExifIFD]       DateTimeOriginal                : 1983:07:14 06:30:00",
             "[XMP-dc]        Subject                         : harbour, boats, Kodak Portra 400",
             "[XMP-dc]        Rights                          : \xC2\xA9 2026 Ana Example",
             "[XMP-aux]       Lens                            : Nikon Nikkor 50mm f/1.8",
             "[XMP-xmpRights] Marked                          : True",
             "[ICC_Profile]   ProfileDescription              : sRGB IEC61966-2.1 (Pelorin AI)",
         }) {
      EXPECT_NE(et.find(want), std::string::npos) << want << "\n" << et;
    }
    // The same 300 dpi is recorded in the JFIF header of the JPEG and in the first IFD of the
    // TIFF, so the tool lists it under different groups.
    if (std::string(name) == "out.jpg") {
      EXPECT_NE(et.find("[JFIF]          XResolution                     : 300"), std::string::npos) << et;
    } else {
      EXPECT_NE(et.find("[IFD0]          XResolution                     : 300"), std::string::npos) << et;
    }

    const std::string pa = output("exiv2 -pa '" + path + "' 2>&1");
    EXPECT_EQ(pa.find("Warning"), std::string::npos) << pa;
    EXPECT_EQ(pa.find("Error"), std::string::npos) << pa;
    // The number after the type is the value count, which for ASCII includes the terminating zero:
    // 19 characters of date and time give 20.
    for (const char* want :
         {"Exif.Image.Make                              Ascii       6  Nikon",
          "Exif.Image.Software                          Ascii      11  Pelorin AI",
          "Exif.Photo.ExifVersion                       Undefined   4  2.32",
          "Exif.Photo.FNumber                           Rational    1  F2.8",
          "Exif.Photo.FocalLength                       Rational    1  50.0 mm",
          "Exif.Image.Copyright                         Ascii      21  (c) 2026 Ana Example",
          "Exif.Photo.DateTimeOriginal                  Ascii      20  1983:07:14 06:30:00",
          "Xmp.dc.rights                                LangAlt     1  lang=\"x-default\" \xC2\xA9 2026 Ana Example",
          "Xmp.dc.subject                               XmpBag      3  harbour, boats, Kodak Portra 400",
          "Xmp.aux.Lens                                 XmpText    23  Nikon Nikkor 50mm f/1.8",
          "Xmp.xmpRights.Marked                         XmpText     4  True"}) {
      EXPECT_NE(pa.find(want), std::string::npos) << want << "\n" << pa;
    }
    // Messages on stderr are dropped here so that the packet alone is compared, byte for byte,
    // with what the metadata produces.
    EXPECT_EQ(output("exiv2 -pX '" + path + "' 2>/dev/null"), o.Meta->XMP()) << name;
  }
}

}  // namespace
}  // namespace pelorin::imgproc
