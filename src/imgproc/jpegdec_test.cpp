// The native-form JPEG decoder against libjpeg-turbo's own djpeg and
// ImageMagick: luma planes exactly, colour within one code of djpeg's own
// conversion (which rounds where color3 truncates).
#include "imgproc/jpegdec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/testing/testutil.h"

namespace pelorin::imgproc {
namespace {

using pelorin::testutil::TempDir;
namespace tu = pelorin::testutil;

// Each char converts to uint8_t modulo 256, so bytes of 0x80 and above keep their bit pattern even
// where char is signed.
std::vector<uint8_t> bytesOfFile(const std::string& path) {
  const std::string s = tu::readFile(path);
  return {s.begin(), s.end()};
}

// A w x h colour scene with gradients, a hard edge and noise, so that every
// chroma sample differs from its neighbours.
void writePPM(const std::string& path, int w, int h, uint32_t seed) {
  std::string out = "P6\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
  uint32_t s = seed;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      // Unsigned arithmetic wraps modulo 2^32, so a given seed yields the same picture on every
      // run and failures can be repeated.
      s = s * 1664525u + 1013904223u;
      // The top four bits give 0..15, so the noise runs from -8 to 7.
      const int n = static_cast<int>(s >> 28) - 8;
      // The ramps divide by w - 1 and h - 1, so both sides must be at least 2. With w = 67, x = 33
      // gives 33 * 255 / 66 = 127 and the last column reaches 255 before noise.
      int r = x * 255 / (w - 1) + n;
      // Green takes the noise with the opposite sign to red and blue, so the noise moves chroma as
      // well as luma.
      int g = y * 255 / (h - 1) - n;
      int b = (x < w / 2 ? 40 : 220) + n;
      // Clamping comes before the casts to char, which would otherwise wrap: 255 + 7 would be
      // stored as 6.
      for (int* v : {&r, &g, &b}) *v = *v < 0 ? 0 : (*v > 255 ? 255 : *v);
      out += static_cast<char>(r);
      out += static_cast<char>(g);
      out += static_cast<char>(b);
    }
  }
  tu::writeFile(path, out);
}

// The samples of a binary PNM (P5 or P6) file.
std::vector<uint8_t> readPNM(const std::string& path, int* w, int* h, int* ch) {
  const std::string s = tu::readFile(path);
  int maxv = 0, pos = 0;
  char magic[3] = {};
  // %n stores the number of characters consumed but is not counted in sscanf's result, hence 4 and
  // not 5. This is EXPECT because ASSERT can only be used in functions returning void.
  EXPECT_EQ(std::sscanf(s.c_str(), "%2s %d %d %d%n", magic, w, h, &maxv, &pos), 4) << path;
  *ch = magic[1] == '6' ? 3 : 1;
  // Exactly one whitespace byte separates the maximum value from the samples. For "P6\n67
  // 45\n255\n" pos is 12 and the samples start at 13; skipping all whitespace could swallow
  // samples whose values happen to be 10 or 32.
  const size_t start = static_cast<size_t>(pos) + 1;
  return {s.begin() + static_cast<std::ptrdiff_t>(start), s.end()};
}

bool haveJpegTools() { return tu::haveTool("cjpeg") && tu::haveTool("djpeg"); }

// The rows cover both clipping directions and the truncation. For (255, 255, 255) the red sum is
// 28446102, above 2^24, so it clips to 255, while green is 7969003 >> 16 = 121. For (150, 44, 21)
// blue is 114030 / 65536 = 1.74 and must give 1, so a rounding conversion fails here.
TEST(Color3, Table) {
  struct Case {
    uint8_t y, cb, cr;
    std::array<uint8_t, 3> want;
  } cases[] = {
      {0, 128, 128, {0, 0, 0}},          {255, 128, 128, {255, 255, 255}},
      {128, 128, 128, {128, 128, 128}},  {76, 85, 255, {254, 0, 0}},
      {255, 255, 255, {255, 121, 255}},  {0, 0, 0, {0, 135, 0}},
      {150, 44, 21, {0, 255, 1}},        {29, 255, 107, {0, 0, 254}},
  };
  for (const auto& c : cases) {
    // The casts to int make the failure text show numbers; a uint8_t would be streamed as a
    // character.
    EXPECT_EQ(color3(c.y, c.cb, c.cr), c.want) << int(c.y) << " " << int(c.cb) << " " << int(c.cr);
  }
}

TEST(Rectangle, String) {
  EXPECT_EQ((Rectangle{0, 0, 6000, 4000}.String()), "(0,0)-(6000,4000)");
  EXPECT_EQ((Rectangle{-1, 2, 3, 4}.String()), "(-1,2)-(3,4)");
}

// One cjpeg command line and the form its output must decode to. The ratio is compared for colour
// and RGB files; for grey ones it is not looked at.
struct Fixture {
  const char* name;
  const char* cjpegArgs;
  JPEGKind kind;
  Subsample ratio;
};

// Every sampling the decoder keeps natively, plus progressive and restart
// variants, at a size that is not a whole number of MCUs.
TEST(DecodeJPEG, MatchesDjpeg) {
  if (!haveJpegTools()) GTEST_SKIP() << "cjpeg/djpeg (libjpeg-turbo-progs) not installed";
  TempDir dir;
  // With 2x2 sampling an MCU is 16x16, so 67 leaves 3 columns and 45 leaves 13 rows in the last
  // ones. Plane rows are then longer than the picture, and an index that used W for the stride
  // would show up.
  const int W = 67, H = 45;
  writePPM(dir / "src.ppm", W, H, 7);
  // In "444all2" all three components have factors 2x1, so the ratio is 1x1 although no factor
  // pair is: the kind of subsampling must come from luma relative to chroma, not from luma's
  // factors alone.
  const Fixture fixtures[] = {
      {"444", "-sample 1x1", JPEGKind::YCbCr, Subsample::R444},
      {"422", "-sample 2x1", JPEGKind::YCbCr, Subsample::R422},
      {"420", "-sample 2x2", JPEGKind::YCbCr, Subsample::R420},
      {"440", "-sample 1x2", JPEGKind::YCbCr, Subsample::R440},
      {"411", "-sample 4x1", JPEGKind::YCbCr, Subsample::R411},
      {"410", "-sample 4x2", JPEGKind::YCbCr, Subsample::R410},
      {"444all2", "-sample 2x1,2x1,2x1", JPEGKind::YCbCr, Subsample::R444},
      {"progressive", "-sample 2x2 -progressive", JPEGKind::YCbCr, Subsample::R420},
      {"restart", "-sample 2x1 -restart 1B", JPEGKind::YCbCr, Subsample::R422},
      {"grey", "-grayscale", JPEGKind::Gray, Subsample::R444},
      {"greyprog", "-grayscale -progressive", JPEGKind::Gray, Subsample::R444},
      {"rgb", "-rgb", JPEGKind::RGB, Subsample::R444},
  };
  for (const auto& f : fixtures) {
    SCOPED_TRACE(f.name);
    const std::string jpg = dir / (std::string(f.name) + ".jpg");
    ASSERT_EQ(tu::run(std::string("cjpeg -quality 85 ") + f.cjpegArgs + " -outfile '" + jpg + "' '" +
                      (dir / "src.ppm") + "'"),
              0);
    const auto data = bytesOfFile(jpg);
    const JPEGImage img = DecodeJPEG(data);
    EXPECT_EQ(img.Kind, f.kind);
    EXPECT_EQ(img.Rect, (Rectangle{0, 0, W, H}));
    const JPEGHeader hdr = ReadJPEGHeader(data);
    EXPECT_EQ(hdr.W, W);
    EXPECT_EQ(hdr.H, H);
    EXPECT_EQ(hdr.Components, f.kind == JPEGKind::Gray ? 1 : 3);

    int w = 0, h = 0, ch = 0;
    // An RGB file has no luma plane to compare; its samples are checked through Pix further down.
    if (f.kind != JPEGKind::RGB) {
      // Luma: exactly the samples of djpeg's greyscale output.
      ASSERT_EQ(tu::run("djpeg -dct int -grayscale -pnm -outfile '" + (dir / "y.pgm") + "' '" + jpg + "'"), 0);
      const auto luma = readPNM(dir / "y.pgm", &w, &h, &ch);
      ASSERT_EQ(ch, 1);
      // Mismatches are counted and tested once, so a wrong plane gives one failure rather than
      // thousands.
      int bad = 0;
      for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) bad += img.Y[img.YOffset(x, y)] != luma[static_cast<size_t>(y) * W + x];
      EXPECT_EQ(bad, 0);
    }
    // A grey file has no chroma, and djpeg would write one channel for it where the colour
    // comparison needs three.
    if (f.kind == JPEGKind::Gray) continue;
    EXPECT_EQ(img.Ratio, f.ratio);

    // Colour: djpeg without smoothing replicates chroma (nearest) and
    // rounds its conversion; color3 truncates, so one code apart at most.
    ASSERT_EQ(tu::run("djpeg -dct int -nosmooth -pnm -outfile '" + (dir / "rgb.ppm") + "' '" + jpg + "'"), 0);
    const auto ref = readPNM(dir / "rgb.ppm", &w, &h, &ch);
    ASSERT_EQ(ch, 3);
    int worst = 0;
    for (int y = 0; y < H; ++y) {
      for (int x = 0; x < W; ++x) {
        std::array<uint8_t, 3> got{};
        if (img.Kind == JPEGKind::RGB) {
          const uint8_t* p = img.Pix.data() + static_cast<size_t>(y) * img.Stride + 3 * x;
          got = {p[0], p[1], p[2]};
        } else {
          got = img.RGBAt(x, y);
        }
        for (int c = 0; c < 3; ++c) {
          worst = std::max(worst, std::abs(int(got[c]) - int(ref[(static_cast<size_t>(y) * W + x) * 3 + c])));
        }
      }
    }
    // RGB files go through no colour conversion on either side, so they must match exactly. For
    // the others a value such as 1.74 is 1 by truncation and 2 by rounding, which is the one code
    // allowed.
    EXPECT_LE(worst, f.kind == JPEGKind::RGB ? 0 : 1);
  }
}

// ImageMagick writes CMYK as Adobe Y'CbCrK; its own reading of the file is
// the reference (0 = no ink in both).
TEST(DecodeJPEG, CMYKMatchesImageMagick) {
  if (!tu::haveTool("convert")) GTEST_SKIP() << "ImageMagick not installed";
  TempDir dir;
  const int W = 33, H = 21;
  writePPM(dir / "src.ppm", W, H, 3);
  ASSERT_EQ(tu::run("convert '" + (dir / "src.ppm") + "' -colorspace CMYK -quality 92 '" + (dir / "c.jpg") + "'"),
            0);
  ASSERT_EQ(tu::run("convert '" + (dir / "c.jpg") + "' cmyk:'" + (dir / "c.raw") + "'"), 0);
  const auto data = bytesOfFile(dir / "c.jpg");
  const JPEGImage img = DecodeJPEG(data);
  ASSERT_EQ(img.Kind, JPEGKind::CMYK);
  EXPECT_EQ(ReadJPEGHeader(data).Components, 4);
  const auto ref = bytesOfFile(dir / "c.raw");
  // The raw output has no header, so its size is the only check on its layout: 33 * 21 * 4 = 2772
  // bytes. It must hold before the loops index into ref.
  ASSERT_EQ(ref.size(), static_cast<size_t>(W) * H * 4);
  int worst = 0;
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x)
      for (int c = 0; c < 4; ++c)
        worst = std::max(worst, std::abs(int(img.Pix[static_cast<size_t>(y) * img.Stride + 4 * x + c]) -
                                         int(ref[(static_cast<size_t>(y) * W + x) * 4 + c])));
  EXPECT_LE(worst, 1);
}

TEST(DecodeJPEG, Refusals) {
  if (!haveJpegTools()) GTEST_SKIP() << "cjpeg/djpeg (libjpeg-turbo-progs) not installed";
  TempDir dir;
  writePPM(dir / "src.ppm", 256, 192, 1);
  ASSERT_EQ(tu::run("cjpeg -outfile '" + (dir / "ok.jpg") + "' '" + (dir / "src.ppm") + "'"), 0);
  ASSERT_EQ(tu::run("cjpeg -progressive -outfile '" + (dir / "prog.jpg") + "' '" + (dir / "src.ppm") + "'"), 0);
  // Luma at 1x1 with chroma at 2x2 makes a file that libjpeg can write but whose chroma is denser
  // than its luma, which no Subsample value describes.
  ASSERT_EQ(tu::run("cjpeg -sample 1x1,2x2,2x2 -outfile '" + (dir / "odd.jpg") + "' '" + (dir / "src.ppm") + "'"),
            0);
  const auto ok = bytesOfFile(dir / "ok.jpg");
  const auto prog = bytesOfFile(dir / "prog.jpg");
  const auto odd = bytesOfFile(dir / "odd.jpg");
  // Half the file still holds the complete header and loses only picture data; the header check at
  // the end of this test depends on that.
  const std::vector<uint8_t> truncated(ok.begin(), ok.begin() + static_cast<std::ptrdiff_t>(ok.size() / 2));
  const std::vector<uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0, 0, 0};

  // The whole error text is compared, not just its prefix. The 4096-byte limit is far too small
  // for the progressive file: at 2 bytes a coefficient, 256 x 192 luma samples alone need 98304
  // bytes.
  struct Case {
    const char* name;
    std::function<void()> fn;
    std::string want;
  } cases[] = {
      {"empty", [&] { DecodeJPEG({}); }, "jpeg: empty input"},
      {"png", [&] { DecodeJPEG(png); }, "jpeg: Not a JPEG file: starts with 0x89 0x50"},
      {"png header", [&] { ReadJPEGHeader(png); }, "jpeg: Not a JPEG file: starts with 0x89 0x50"},
      {"truncated", [&] { DecodeJPEG(truncated); }, "jpeg: Premature end of JPEG file"},
      {"chroma above luma", [&] { DecodeJPEG(odd); },
       "jpeg: unsupported JPEG feature: luma/chroma subsampling ratio"},
      {"memory limit", [&] { DecodeJPEG(prog, JPEGOptions{4096}); }, "jpeg: Backing store not supported"},
  };
  for (const auto& c : cases) EXPECT_EQ(tu::errorText(c.fn), c.want) << c.name;
  // The same progressive file decodes without the limit, and the header
  // alone needs no picture data.
  EXPECT_EQ(DecodeJPEG(prog).W(), 256);
  EXPECT_EQ(ReadJPEGHeader(truncated).H, 192);
}

// Read band by band, with or without rows carried over from the band
// before, the reader gives the samples of the whole decode: every sampling,
// odd sizes whose last iMCU row is partly past the bottom, grey, RGB,
// CMYK, restart markers and a progressive file; bands of 1, 2 and 3 iMCU
// rows and one band for all. A truncated file fails in the band reads
// with the whole decode's error.
TEST(JPEGReader, AnyCutIntoBandsGivesTheWholeDecode) {
  if (!haveJpegTools()) GTEST_SKIP() << "cjpeg/djpeg (libjpeg-turbo-progs) not installed";
  TempDir dir;
  struct File {
    std::string name, args;
    int w, h;
  } files[] = {
      {"444", "-sample 1x1", 45, 83},       {"422", "-sample 2x1", 45, 83},
      {"420", "-sample 2x2 -restart 1B", 45, 83}, {"440", "-sample 1x2", 31, 70},
      {"411", "-sample 4x1", 45, 83},       {"410", "-sample 4x2", 45, 83},
      {"grey", "-grayscale", 37, 41},       {"rgb", "-rgb", 29, 50},
      {"progressive", "-progressive -sample 2x2", 45, 83},
  };
  // The order of the entries matters: the truncation check at the end picks the 4:2:0 file by its
  // index. The CMYK file is optional and therefore goes last.
  std::vector<std::pair<std::string, std::vector<uint8_t>>> data;
  for (const auto& f : files) {
    writePPM(dir / "src.ppm", f.w, f.h, 7);
    const std::string out = dir / (f.name + ".jpg");
    ASSERT_EQ(tu::run("cjpeg " + f.args + " -outfile '" + out + "' '" + (dir / "src.ppm") + "'"), 0) << f.name;
    data.emplace_back(f.name, bytesOfFile(out));
  }
  if (tu::haveTool("convert")) {
    writePPM(dir / "c.ppm", 33, 45, 3);
    ASSERT_EQ(tu::run("convert '" + (dir / "c.ppm") + "' -colorspace CMYK -quality 92 '" + (dir / "c.jpg") + "'"), 0);
    data.emplace_back("cmyk", bytesOfFile(dir / "c.jpg"));
  }
  for (const auto& [name, bytes] : data) {
    const JPEGImage whole = DecodeJPEG(bytes);
    const int W = whole.W(), H = whole.H();
    // 1000 is more iMCU rows than any of these pictures has, so it stands for a single band
    // holding the whole picture.
    for (const int n : {1, 2, 3, 1000}) {
      for (const int carry : {0, 1}) {
        SCOPED_TRACE(name + " bands of " + std::to_string(n) + " carry " + std::to_string(carry));
        JPEGReader r(bytes);
        ASSERT_EQ(r.Kind(), whole.Kind);
        const int total = r.IMCURowCount(), rows = r.IMCURows();
        // The extra room holds the carried row, so a band can still take n new iMCU rows after it.
        JPEGImage band = r.NewBand(n + carry);
        JPEGImage before = r.NewBand(n + carry);
        int have = 0;  // iMCU rows in before
        for (int k = 0; k < total; k += n) {
          // The first band has nothing before it to carry, so its new rows start at 0.
          const int c = k > 0 ? std::min(carry, have) : 0;
          // The carried rows go in front of the new ones, and Read then leaves them alone because
          // it writes from row c on.
          if (c > 0) r.CopyIMCURows(before, have - c, c, band);
          const int m = std::min(n, total - k);
          r.Read(band, c, m);
          // Finish may run only once the last iMCU row has been read, so it belongs to the final
          // band.
          if (k + m == total) r.Finish();
          // CopyIMCURows copies planes and not Pix, so Interleave has to follow both the copy and
          // the Read to fill Pix for carried and new rows alike.
          r.Interleave(band);
          // Picture row of the band's row 0. For the 4:2:0 file (83 rows, 16 per iMCU row, 6 in
          // all) with n = 2 and carry = 1, the last band has k = 4, so y0 = 48 and its height is
          // min(83, 96) - 48 = 35: 16 carried, 16 full and 3 partial rows.
          const int y0 = (k - c) * rows;
          ASSERT_EQ(band.H(), std::min(H, (k + m) * rows) - y0);
          for (int y = 0; y < band.H(); ++y) {
            for (int x = 0; x < W; ++x) {
              if (whole.Kind == JPEGKind::RGB || whole.Kind == JPEGKind::CMYK) {
                const int px = whole.Kind == JPEGKind::RGB ? 3 : 4;
                for (int i = 0; i < px; ++i) {
                  ASSERT_EQ(band.Pix[static_cast<size_t>(y) * band.Stride + x * px + i],
                            whole.Pix[static_cast<size_t>(y0 + y) * whole.Stride + x * px + i])
                      << x << "," << y0 + y;
                }
              } else {
                ASSERT_EQ(band.Y[band.YOffset(x, y)], whole.Y[whole.YOffset(x, y0 + y)]) << x << "," << y0 + y;
                if (whole.Kind == JPEGKind::YCbCr) {
                  // Chroma is checked through RGBAt, which also shows that COffset works from the
                  // band's own row 0, since each band starts on an iMCU row.
                  ASSERT_EQ(band.RGBAt(x, y), whole.RGBAt(x, y0 + y));
                }
              }
            }
          }
          // Swapping makes this band the source of the next carry without copying it whole. The
          // other buffer still holds older rows, which the next copy and Read overwrite as far as
          // the band's height reaches.
          std::swap(band, before);
          have = c + m;
        }
      }
    }
  }
  // Cut short: the band reads (or the finish) fail as the whole decode does.
  const auto& ok = data[2].second;
  // The last length drops just the two-byte end marker, so the error may surface as late as
  // Finish; the shorter ones cut into the picture data.
  for (const size_t len : {ok.size() / 3, ok.size() / 2, ok.size() - 2}) {
    const std::vector<uint8_t> cut(ok.begin(), ok.begin() + static_cast<std::ptrdiff_t>(len));
    const std::string want = tu::errorText([&] { DecodeJPEG(cut); });
    // The expected text must itself be a decoder refusal, otherwise the comparison below could
    // pass on two equal but unrelated results.
    ASSERT_EQ(want.rfind("jpeg: ", 0), 0u) << want;
    // The reader is built inside the lambda so that a throw from the constructor is captured too.
    // One band is reused at row 0, as only the error matters here.
    EXPECT_EQ(tu::errorText([&] {
                JPEGReader r(cut);
                JPEGImage band = r.NewBand(1);
                for (int k = 0; k < r.IMCURowCount(); ++k) r.Read(band, 0, 1);
                r.Finish();
              }),
              want)
        << len;
  }
}

}  // namespace
}  // namespace pelorin::imgproc
