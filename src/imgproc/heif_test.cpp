// HEIF loading: the transfer functions and tables, the box reduction, and
// whole files made by heif-enc and by a small libheif encoder below that
// writes chosen NCLX code points, checked against a numpy expectation
// computed from the source samples.
#include "imgproc/heif.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <libheif/heif.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/testing/testutil.h"
#include "imgproc/load.h"
#include "imgproc/testutil.h"

namespace pelorin::imgproc {
namespace {

namespace tu = pelorin::testutil;
using imgproc::testutil::ReadRaw;
using imgproc::testutil::RunPython;
using imgproc::testutil::TempDir;
using imgproc::testutil::WriteRaw;

std::vector<uint8_t> fileBytes(const std::string& path) {
  const std::string s = tu::readFile(path);
  return {s.begin(), s.end()};
}

TEST(HEIFTransfer, Functions) {
  EXPECT_NEAR(pqEOTF(1.0), 10000.0 / 203, 1e-9);
  EXPECT_EQ(pqEOTF(0.0), 0.0);
  EXPECT_EQ(pqEOTF(-0.5), 0.0);
  // 203 cd/m² sits at PQ code 0.58069 (BT.2408 reference white).
  EXPECT_NEAR(pqEOTF(0.580690), 1.0, 2e-4);
  EXPECT_NEAR(hlgInverseOETF(0.5), 1.0 / 12, 1e-12);
  EXPECT_NEAR(hlgInverseOETF(0.75), 0.264963, 1e-6);
  EXPECT_NEAR(hlgInverseOETF(1.0), 1.0, 1e-6);
  EXPECT_NEAR(hlgInverseOETF(0.5) / hlgInverseOETF(0.75), 0.3145, 1e-4);
  EXPECT_NEAR(bt709InverseOETF(0.0405), 0.009, 1e-12);
  EXPECT_NEAR(bt709InverseOETF(1.0), 1.0, 1e-12);
  EXPECT_NEAR(bt709InverseOETF(0.5), std::pow(0.599 / 1.099, 1 / 0.45), 1e-12);
}

TEST(HEIFTransfer, Tables) {
  struct Case {
    uint16_t code;
    int index;
    double want;
    double tol;
  } cases[] = {
      {13, 128 * 257, SRGBToLinear(128.0 / 255), 1e-7},  // sRGB: about 0.216
      {2, 128 * 257, SRGBToLinear(128.0 / 255), 1e-7},   // unspecified: sRGB
      {0, 65535, 1.0, 1e-7},
      {8, 32768, 32768.0 / 65535, 1e-7},                  // linear
      {1, 65535, 1.0, 1e-6},                              // BT.709 family
      {6, 2654, bt709InverseOETF(2654 / 65535.0), 1e-9},
      {14, 40000, bt709InverseOETF(40000 / 65535.0), 1e-7},
      {15, 40000, bt709InverseOETF(40000 / 65535.0), 1e-7},
      {16, 65535, 10000.0 / 203, 1e-4},                   // PQ
      {18, 49151, 1.0, 1e-4},                             // HLG 0.75 -> 1
      {18, 32768, 0.3145, 2e-4},
      {18, 65535, 3.774, 1e-3},
  };
  for (const auto& c : cases) {
    const auto lut = transferLUT(c.code);
    ASSERT_EQ(lut.size(), 65536u);
    EXPECT_NEAR(lut[static_cast<size_t>(c.index)], c.want, c.tol) << "code " << c.code << " index " << c.index;
  }
}

TEST(HEIFBox, Factor) {
  struct Case {
    int w, h, limit, f;
  } cases[] = {
      {8000, 6000, 4096, 1}, {12000, 9000, 4096, 3}, {12000, 9000, 0, 1}, {8192, 10, 4096, 1},
      {8193, 10, 4096, 3},   {10, 8193, 4096, 3},    {100, 100, -5, 1},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::heifBoxFactor(c.w, c.h, c.limit), c.f) << c.w << "x" << c.h;
}

// The acceptance size: 12000 x 9000 with the limit 4096 becomes 4000 x 3000,
// each output pixel the mean of a 3 x 3 box.
TEST(HEIFBox, Reduces12000x9000) {
  const int W = 12000, H = 9000;
  std::vector<uint8_t> buf(static_cast<size_t>(W) * H * 3);
  // Pixel value by position in its box: (x%3 + 3*(y%3)) * 20 in red, a
  // constant in green, 255 in blue.
  std::vector<uint8_t> rows[3];
  for (int j = 0; j < 3; ++j) {
    rows[j].resize(static_cast<size_t>(W) * 3);
    for (int x = 0; x < W; ++x) {
      rows[j][3 * static_cast<size_t>(x)] = static_cast<uint8_t>((x % 3 + 3 * j) * 20);
      rows[j][3 * static_cast<size_t>(x) + 1] = 128;
      rows[j][3 * static_cast<size_t>(x) + 2] = 255;
    }
  }
  for (int y = 0; y < H; ++y) {
    std::memcpy(buf.data() + static_cast<size_t>(y) * W * 3, rows[y % 3].data(), rows[0].size());
  }
  detail::HEIFPixels px;
  px.W = W, px.H = H, px.Bits = 8, px.Data = buf.data(), px.Stride = static_cast<size_t>(W) * 3;
  const auto pic = detail::convertHEIF(px, 4096);
  ASSERT_EQ(pic->W, 4000);
  ASSERT_EQ(pic->H, 3000);
  float want = 0;
  for (int k = 0; k < 9; ++k) want += static_cast<float>(SRGBToLinear(k * 20 / 255.0));
  want /= 9;
  for (auto [x, y] : {std::pair{0, 0}, {3999, 2999}, {1234, 2345}}) {
    const auto p = pic->At(x, y);
    EXPECT_NEAR(p[0], want, 1e-6);
    EXPECT_NEAR(p[1], SRGBToLinear(128 / 255.0), 1e-6);
    EXPECT_NEAR(p[2], 1.0, 1e-6);
  }
}

// 10-bit samples widen to the full 16-bit range before the table; PQ white
// with BT.2020 primaries stays white above 1, a saturated BT.2020 red has
// channels outside sRGB clamped to 0; leftover columns and rows are dropped.
TEST(HEIFBox, TenBitPQWideGamut) {
  const int W = 7, H = 5;  // limit 2 -> f = ceil(7/2) = 4 -> 1 x 1
  std::vector<uint8_t> buf(static_cast<size_t>(W) * H * 6);
  auto put = [&](int x, int y, int c, uint16_t v) {
    uint8_t* p = buf.data() + (static_cast<size_t>(y) * W + x) * 6 + c * 2;
    p[0] = static_cast<uint8_t>(v & 0xff);
    p[1] = static_cast<uint8_t>(v >> 8);
  };
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      const bool box = x < 4 && y < 4;
      put(x, y, 0, 1023);
      put(x, y, 1, box ? 1023 : 0);
      put(x, y, 2, box ? 1023 : 0);
    }
  detail::HEIFPixels px;
  px.W = W, px.H = H, px.Bits = 10, px.Data = buf.data(), px.Stride = static_cast<size_t>(W) * 6;
  px.Primaries = 9, px.Transfer = 16;
  auto pic = detail::convertHEIF(px, 2);
  ASSERT_EQ(pic->W, 1);
  ASSERT_EQ(pic->H, 1);
  const float white = static_cast<float>(10000.0 / 203);
  EXPECT_NEAR(pic->Pix[0], white * (1.660491f - 0.5876411f - 0.0728499f), 1e-3);
  EXPECT_NEAR(pic->Pix[1], white * (-0.1245505f + 1.1329f - 0.0083494f), 1e-3);
  EXPECT_NEAR(pic->Pix[2], white * (-0.0181508f - 0.1005789f + 1.11873f), 1e-3);
  // Pure red: only the red channel survives the matrix.
  px.W = 1, px.H = 1, px.Data = buf.data() + (4 * W + 4) * 6;  // pixel (4,4): 1023, 0, 0
  pic = detail::convertHEIF(px, 0);
  EXPECT_NEAR(pic->Pix[0], white * 1.660491f, 1e-3);
  EXPECT_EQ(pic->Pix[1], 0.0f);
  EXPECT_EQ(pic->Pix[2], 0.0f);
  // P3 primaries: red keeps 1.22494 of itself, green and blue clamp.
  px.Primaries = 12, px.Transfer = 8;
  pic = detail::convertHEIF(px, 0);
  EXPECT_NEAR(pic->Pix[0], 1.22494f, 1e-6);
  EXPECT_EQ(pic->Pix[1], 0.0f);
  EXPECT_EQ(pic->Pix[2], 0.0f);
}

// ---- Whole files --------------------------------------------------------

// A test-only HEIF writer on libheif: W x H interleaved RGB codes at `bits`
// (8 or 10), x265 lossless 4:4:4 with an NCLX colour description. Matrix 0
// (GBR) keeps the codes exact through the codec.
void writeHEIF(const std::string& path, int W, int H, int bits, const std::vector<uint16_t>& rgb,
               uint16_t primaries, uint16_t transfer, uint16_t matrix) {
  heif_context* ctx = heif_context_alloc();
  heif_encoder* enc = nullptr;
  ASSERT_EQ(heif_context_get_encoder_for_format(ctx, heif_compression_HEVC, &enc).code, heif_error_Ok);
  heif_encoder_set_lossless(enc, 1);
  heif_encoder_set_parameter(enc, "chroma", "444");
  heif_image* img = nullptr;
  ASSERT_EQ(heif_image_create(W, H, heif_colorspace_RGB,
                              bits > 8 ? heif_chroma_interleaved_RRGGBB_LE : heif_chroma_interleaved_RGB, &img)
                .code,
            heif_error_Ok);
  ASSERT_EQ(heif_image_add_plane(img, heif_channel_interleaved, W, H, bits).code, heif_error_Ok);
  int stride = 0;
  uint8_t* p = heif_image_get_plane(img, heif_channel_interleaved, &stride);
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W * 3; ++x) {
      const uint16_t v = rgb[static_cast<size_t>(y) * W * 3 + x];
      if (bits > 8) {
        p[y * stride + 2 * x] = static_cast<uint8_t>(v & 0xff);
        p[y * stride + 2 * x + 1] = static_cast<uint8_t>(v >> 8);
      } else {
        p[y * stride + x] = static_cast<uint8_t>(v);
      }
    }
  heif_color_profile_nclx* nclx = heif_nclx_color_profile_alloc();
  heif_nclx_color_profile_set_color_primaries(nclx, primaries);
  heif_nclx_color_profile_set_transfer_characteristics(nclx, transfer);
  heif_nclx_color_profile_set_matrix_coefficients(nclx, matrix);
  nclx->full_range_flag = 1;
  ASSERT_EQ(heif_image_set_nclx_color_profile(img, nclx).code, heif_error_Ok);
  heif_encoding_options* opt = heif_encoding_options_alloc();
  opt->output_nclx_profile = nclx;
  opt->macOS_compatibility_workaround_no_nclx_profile = 0;
  ASSERT_EQ(heif_context_encode_image(ctx, img, enc, opt, nullptr).code, heif_error_Ok);
  ASSERT_EQ(heif_context_write_to_file(ctx, path.c_str()).code, heif_error_Ok);
  heif_encoding_options_free(opt);
  heif_nclx_color_profile_free(nclx);
  heif_image_release(img);
  heif_encoder_release(enc);
  heif_context_free(ctx);
}

// The numpy side: the source scene, a 16-bit PNG writer for heif-enc, and
// the expected linear picture for given code points, with a per-sample
// tolerance that allows `slack` codes of codec error in each channel.
const char* kOracle = R"PY(
import sys, json, zlib, struct
import numpy as np
d = sys.argv[1]
job = json.load(open(d + '/job.json'))
W, H = job['w'], job['h']

def scene(bits):
    y, x = np.mgrid[0:H, 0:W].astype(np.float64)
    m = (1 << bits) - 1
    r = x / (W - 1)
    g = y / (H - 1)
    b = 0.5 + 0.45 * np.sin(x / 5.0) * np.cos(y / 7.0)
    return np.rint(np.dstack([r, g, b]) * m).astype(np.uint16)

def png16(path, a):
    raw = b''.join(b'\x00' + a[i].astype('>u2').tobytes() for i in range(a.shape[0]))
    def chunk(t, data):
        c = t + data
        return struct.pack('>I', len(data)) + c + struct.pack('>I', zlib.crc32(c) & 0xffffffff)
    ihdr = struct.pack('>IIBBBBB', a.shape[1], a.shape[0], 16, 2, 0, 0, 0)
    open(path, 'wb').write(b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', ihdr) + chunk(b'IDAT', zlib.compress(raw)) + chunk(b'IEND', b''))

def srgb(v):
    return np.where(v <= 0.04045, v / 12.92, ((v + 0.055) / 1.055) ** 2.4)
def bt709(v):
    return np.where(v < 0.081, v / 4.5, ((v + 0.099) / 1.099) ** (1 / 0.45))
def pq(v):
    p = np.maximum(v, 0) ** (1 / 78.84375)
    return (np.maximum(p - 0.8359375, 0) / (18.8515625 - 18.6875 * p)) ** (1 / 0.1593017578125) * 10000 / 203
def hlg(v):
    return np.where(v <= 0.5, v * v / 3, (np.exp((v - 0.55991073) / 0.17883277) + 0.28466892) / 12)
def curve(code):
    if code in (1, 6, 14, 15): return bt709
    if code == 8: return lambda v: v
    if code == 16: return pq
    if code == 18: return lambda v: hlg(v) / hlg(np.float64(0.75))
    return srgb
MAT = {9: [[1.660491, -0.5876411, -0.0728499], [-0.1245505, 1.1329, -0.0083494], [-0.0181508, -0.1005789, 1.11873]],
       12: [[1.22494, -0.2249404, 0], [-0.0420569, 1.042057, 0], [-0.0196376, -0.0786361, 1.098274]]}

for case in job['cases']:
    bits, slack = case['bits'], case['slack']
    a = scene(bits)
    m = (1 << bits) - 1
    a.astype('<u2').tofile(d + '/%s.src' % case['name'])
    if case.get('png16'):
        png16(d + '/%s.png' % case['name'], (a.astype(np.uint32) * 65535 // m).astype(np.uint16))
    F = curve(case['transfer'])
    # Samples are widened to 16 bits (rounded) before the curve.
    G = lambda c: F(np.rint(c * 65535.0 / m) / 65535.0)
    lin = G(a.astype(np.float64))
    lo = G(np.clip(a.astype(np.float64) - slack, 0, m))
    hi = G(np.clip(a.astype(np.float64) + slack, 0, m))
    M = np.array(MAT.get(case['primaries'], np.eye(3)))
    want = np.maximum(lin @ M.T, 0)
    tol = ((hi - lo) @ np.abs(M).T) + 1e-5 * np.abs(want) + 1e-6
    want.astype('<f4').tofile(d + '/%s.want' % case['name'])
    tol.astype('<f4').tofile(d + '/%s.tol' % case['name'])
print('ok')
)PY";

struct FileCase {
  std::string name;
  int bits;
  uint16_t primaries;  // 0 = no NCLX (heif-enc files)
  uint16_t transfer;
  int slack;           // codec error allowed, in codes
  bool heifEnc;        // made by heif-enc from a PNG instead of our writer
  std::string heifEncArgs;
};

// Compares the decoded picture with the oracle's expectation: every sample
// within its tolerance, and reports the worst excess.
void expectMatches(const RGB& got, const std::string& dir, const std::string& name, int W, int H) {
  const auto want = ReadRaw<float>(dir + "/" + name + ".want");
  const auto tol = ReadRaw<float>(dir + "/" + name + ".tol");
  ASSERT_EQ(want.size(), static_cast<size_t>(W) * H * 3);
  ASSERT_EQ(got.W, W);
  ASSERT_EQ(got.H, H);
  int bad = 0;
  double worst = 0;
  size_t worstAt = 0;
  for (size_t i = 0; i < want.size(); ++i) {
    const double e = std::fabs(got.Pix[i] - want[i]);
    if (e > tol[i]) {
      ++bad;
      if (e - tol[i] > worst) worst = e - tol[i], worstAt = i;
    }
  }
  EXPECT_EQ(bad, 0) << name << ": worst excess " << worst << " at sample " << worstAt << " got "
                    << got.Pix[worstAt] << " want " << want[worstAt] << " tol " << tol[worstAt];
}

TEST(DecodeHEIF, FilesMatchNumpy) {
  if (!tu::haveTool("heif-enc") || !tu::haveTool("heif-info")) {
    GTEST_SKIP() << "heif-enc/heif-info (libheif-examples) not installed";
  }
  TempDir dir;
  const int W = 64, H = 48;
  std::vector<FileCase> cases;
  // Our writer: every primaries and transfer code in 8 and 10 bits,
  // lossless GBR, so the codes come back exactly.
  for (int bits : {8, 10})
    for (uint16_t prim : {1, 9, 12})
      for (uint16_t tr : {1, 8, 13, 16, 18}) {
        cases.push_back({"p" + std::to_string(prim) + "t" + std::to_string(tr) + "b" + std::to_string(bits), bits,
                         prim, tr, 0, false, ""});
      }
  // heif-enc: no NCLX at all, so the sRGB curve; lossy 4:2:0 8-bit, lossy
  // 10-bit from a 16-bit PNG, and lossless 4:4:4 through Y'CbCr.
  cases.push_back({"enc8", 8, 0, 2, 10, true, "-q 95"});
  cases.push_back({"enc10", 10, 0, 2, 40, true, "-q 95 -b 10"});
  cases.push_back({"enc8lossless", 8, 0, 2, 2, true, "-L -p chroma=444"});

  std::string job = "{\"w\":" + std::to_string(W) + ",\"h\":" + std::to_string(H) + ",\"cases\":[";
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    job += (i ? "," : "") + std::string("{\"name\":\"") + c.name + "\",\"bits\":" + std::to_string(c.bits) +
           ",\"primaries\":" + std::to_string(c.primaries) + ",\"transfer\":" + std::to_string(c.transfer) +
           ",\"slack\":" + std::to_string(c.slack) + ",\"png16\":" + (c.heifEnc ? "true" : "false") + "}";
  }
  job += "]}";
  tu::writeFile(dir / "job.json", job);
  std::string out;
  ASSERT_EQ(RunPython(dir.path(), kOracle, &out), 0) << out;

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string heic = dir / (c.name + ".heic");
    if (c.heifEnc) {
      ASSERT_EQ(tu::run("heif-enc " + c.heifEncArgs + " -o '" + heic + "' '" + (dir / (c.name + ".png")) +
                        "' >/dev/null 2>&1"),
                0);
      // No colour profile: decoded with the sRGB curve.
      EXPECT_NE(tu::output("heif-info '" + heic + "'").find("color profile: no"), std::string::npos);
    } else {
      const auto src = ReadRaw<uint16_t>(dir / (c.name + ".src"));
      writeHEIF(heic, W, H, c.bits, src, c.primaries, c.transfer, 0);
      // heif-info's box dump shows the colour description we wrote.
      const std::string info = tu::output("heif-info -d '" + heic + "'");
      EXPECT_NE(info.find("colour_primaries: " + std::to_string(c.primaries)), std::string::npos) << info;
      EXPECT_NE(info.find("transfer_characteristics: " + std::to_string(c.transfer)), std::string::npos);
      EXPECT_NE(tu::output("heif-info '" + heic + "'").find("color profile: nclx"), std::string::npos);
    }
    const auto bytes = fileBytes(heic);
    const DecodedHEIF d = decodeHEIF(bytes, 0);
    EXPECT_EQ(d.FullW, W);
    EXPECT_EQ(d.FullH, H);
    expectMatches(*d.Picture, dir.path(), c.name, W, H);
  }
}

TEST(DecodeHEIF, Refusals) {
  const std::string jpegStart = "\xff\xd8\xff\xe0";
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"jpeg", jpegStart + std::string(100, '\0')},
      {"junk", tu::randomBytes(4000, 9)},
  };
  for (const auto& c : cases) {
    const std::string msg = tu::errorText([&] { decodeHEIF(tu::bytesOf(c.bytes), 4096); });
    EXPECT_EQ(msg.rfind("heif: ", 0), 0u) << c.name << ": " << msg;
    EXPECT_GT(msg.size(), 6u) << c.name;
  }
}

// A HEIF whose header claims a picture beyond libheif's side limit is
// refused before any pixel memory is taken.
TEST(DecodeHEIF, SizeLimit) {
  TempDir dir;
  std::vector<uint16_t> px(16 * 16 * 3, 100);
  writeHEIF(dir / "small.heic", 16, 16, 8, px, 1, 13, 0);
  std::string bytes = tu::readFile(dir / "small.heic");
  // Patch the ispe box's width and height to 40000 x 40000.
  const size_t at = bytes.rfind("ispe");  // the primary item's
  ASSERT_NE(at, std::string::npos);
  for (int k = 0; k < 2; ++k) {
    const size_t o = at + 8 + 4 * k;  // after type and version/flags
    bytes[o] = 0, bytes[o + 1] = 0, bytes[o + 2] = static_cast<char>(40000 >> 8),
    bytes[o + 3] = static_cast<char>(40000 & 0xff);
  }
  const std::string msg = tu::errorText([&] { decodeHEIF(tu::bytesOf(bytes), 0); });
  EXPECT_EQ(msg.rfind("heif: ", 0), 0u) << msg;
  EXPECT_NE(msg.find("ecurity limit"), std::string::npos) << msg;
}

// A header that promises more pixels than the decode budget holds is
// refused, naming the picture's size, before libheif decodes anything.
TEST(DecodeHEIF, RefusedBeyondTheDecodeBudget) {
  const int side = detail::kHEIFMaxSide;
  imgproc::testutil::ScopedDecodeBudget budget(64 << 20);
  TempDir dir;
  std::vector<uint16_t> pix(16 * 16 * 3, 100);
  writeHEIF(dir / "small.heic", 16, 16, 8, pix, 1, 13, 0);
  std::string bytes = tu::readFile(dir / "small.heic");
  const size_t at = bytes.rfind("ispe");  // the primary item's
  ASSERT_NE(at, std::string::npos);
  for (int k = 0; k < 2; ++k) {
    const size_t o = at + 8 + 4 * k;
    bytes[o] = 0, bytes[o + 1] = 0, bytes[o + 2] = static_cast<char>(side >> 8),
    bytes[o + 3] = static_cast<char>(side & 0xff);
  }
  // 2^30 pixels: libheif's planes and RGB picture (6 bytes a pixel) and
  // the float picture (12), some 18 GiB.
  EXPECT_THAT(tu::errorText([&] { decodeHEIF(tu::bytesOf(bytes), 0); }),
              ::testing::MatchesRegex(
                  "heif: picture of 32768x32768 needs 18[0-9]{3} MB to decode, more than the decoding budget of 64 MB"));
  EXPECT_TRUE(tu::isError([&] { decodeHEIF(tu::bytesOf(bytes), 0); }, base::ErrOverBudget));
}

// Every real sample file decodes; the 8640 x 5760 one is reduced by 3 under
// the limit 4096.
TEST(DecodeHEIF, Samples) {
  const std::string dir = std::string(PELORIN_SHARED_DIR) + "/samples/heif";
  if (!std::filesystem::is_directory(dir)) GTEST_SKIP() << "no sample folder " << dir;
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    const std::string ext = e.path().extension().string();
    if (ext != ".heic" && ext != ".heif" && ext != ".HIF" && ext != ".hif") continue;
    SCOPED_TRACE(e.path().string());
    const auto bytes = fileBytes(e.path().string());
    const DecodedHEIF d = decodeHEIF(bytes, 4096);
    ++n;
    const int f = detail::heifBoxFactor(d.FullW, d.FullH, 4096);
    EXPECT_EQ(d.Picture->W, d.FullW / f);
    EXPECT_EQ(d.Picture->H, d.FullH / f);
    for (float v : d.Picture->Pix) {
      ASSERT_TRUE(std::isfinite(v) && v >= 0);
    }
  }
  EXPECT_GT(n, 0);
}

}  // namespace
}  // namespace pelorin::imgproc
