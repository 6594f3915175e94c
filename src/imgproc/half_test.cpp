#include "imgproc/half.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/cpu.h"
#include "base/testing/simd.h"
#include "imgproc/testutil.h"

namespace pelorin::imgproc {
namespace {

using testutil::RunPython;
using testutil::TempDir;

TEST(Half, ToHalfVectors) {
  struct Case {
    float v;
    uint16_t want;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const std::vector<Case> cases = {
      {1.0f, 0x3C00},
      {0.5f, 0x3800},
      {-2.0f, 0xC000},
      {0.1f, 0x2E66},
      {0.0f, 0x0000},
      {-0.0f, 0x8000},
      {65504.0f, 0x7BFF},
      {65519.0f, 0x7BFF},
      {65520.0f, 0x7BFF},  // would round to infinity
      {65536.0f, 0x7BFF},
      {70000.0f, 0x7BFF},
      {-70000.0f, 0xFBFF},
      {inf, 0x7BFF},
      {-inf, 0xFBFF},
      {nan, 0x7BFF},  // NaN becomes the largest value by its sign
      {-nan, 0xFBFF},
      {std::ldexp(1.0f, -24), 0x0001},
      {std::ldexp(1.0f, -25), 0x0001},  // exactly half the smallest subnormal
      {std::nextafter(std::ldexp(1.0f, -25), 0.0f), 0x0000},
      {-1e-30f, 0x8000},
      {1.0f + std::ldexp(1.0f, -11), 0x3C01},   // a tie rounds away from zero, not to even
      {-(1.0f + std::ldexp(1.0f, -11)), 0xBC01},
      {1.0f + 3 * std::ldexp(1.0f, -11), 0x3C02},
      {2047.5f, 0x6800},  // the fraction's carry moves into the exponent
      {std::ldexp(1.0f, -14) - std::ldexp(1.0f, -25), 0x0400},  // subnormal carries to the smallest normal
      {std::ldexp(1.0f, -14), 0x0400},
      {std::ldexp(3.0f, -24), 0x0003},
      {std::ldexp(2.5f, -24), 0x0003},  // subnormal tie, away from zero
  };
  for (const auto& c : cases) {
    EXPECT_EQ(toHalf(c.v), c.want) << c.v << " bits " << std::hex << std::bit_cast<uint32_t>(c.v);
  }
}

TEST(Half, FromHalfVectors) {
  EXPECT_EQ(fromHalf(0x3C00), 1.0f);
  EXPECT_EQ(fromHalf(0x7BFF), 65504.0f);
  EXPECT_EQ(fromHalf(0x0001), std::ldexp(1.0f, -24));
  EXPECT_EQ(std::bit_cast<uint32_t>(fromHalf(0x8000)), 0x80000000u);
  EXPECT_EQ(fromHalf(0x7C00), std::numeric_limits<float>::infinity());
  EXPECT_EQ(fromHalf(0xFC00), -std::numeric_limits<float>::infinity());
  EXPECT_EQ(std::bit_cast<uint32_t>(fromHalf(0x7C01)), 0x7F802000u);  // the payload is kept
  EXPECT_EQ(std::bit_cast<uint32_t>(fromHalf(0xFE00)), 0xFFC00000u);
  // Every finite code survives the trip back.
  for (uint32_t h = 0; h < 0x10000; ++h) {
    if (((h >> 10) & 0x1F) == 0x1F) continue;
    ASSERT_EQ(toHalf(fromHalf(static_cast<uint16_t>(h))), h) << std::hex << h;
  }
}

// Floats that exercise every branch of toHalf: the rounding boundaries and
// ties of each binade from below the smallest subnormal to past the largest
// finite value, the special values, and random bit patterns.
std::vector<float> HalfEdgeFloats() {
  std::vector<uint32_t> bits = {0x00000000u, 0x7F800000u, 0x7FC00000u, 0x7F800001u, 0x7FFFFFFFu,
                                0x00000001u, 0x007FFFFFu, 0x00800000u, 0x477FE000u, 0x477FEFFFu,
                                0x477FF000u, 0x477FFFFFu, 0x47800000u, 0x7F7FFFFFu};
  for (uint32_t e = 90; e <= 150; ++e) {
    for (uint32_t m : {0u, 1u, 0xFFFu, 0x1000u, 0x1001u, 0x1FFFu, 0x2000u, 0x3000u, 0x7FEFFFu, 0x7FF000u, 0x7FFFFFu}) {
      bits.push_back(e << 23 | m);
    }
    // Every rounding position a subnormal result can have: half a unit at
    // bit k-1, and one below and above it.
    for (uint32_t k = 1; k < 24; ++k) {
      for (uint32_t m : {(1u << k) - 1, 1u << k, (1u << k) + 1, 3u << (k - 1)}) bits.push_back(e << 23 | (m & 0x7FFFFFu));
    }
  }
  std::mt19937 rng(35);
  for (int i = 0; i < 20000; ++i) bits.push_back(rng());
  std::vector<float> out;
  for (uint32_t b : bits) {
    out.push_back(std::bit_cast<float>(b));
    out.push_back(std::bit_cast<float>(b | 0x80000000u));
  }
  return out;
}

// The vector conversions give toHalf's and fromHalf's bits on every
// instruction set this build has and this processor runs, at every offset
// and tail length (lengths up to a few vectors, odd start addresses).
TEST(Half, EveryTargetMatchesScalar) {
  const std::vector<float> floats = HalfEdgeFloats();
  std::vector<uint8_t> want(2 * floats.size());
  for (size_t i = 0; i < floats.size(); ++i) {
    const uint16_t v = toHalf(floats[i]);
    want[2 * i] = static_cast<uint8_t>(v);
    want[2 * i + 1] = static_cast<uint8_t>(v >> 8);
  }
  std::vector<uint8_t> codes(2 * 0x10000 + 1);  // one spare byte for an odd start
  std::vector<uint32_t> wantFloats(0x10000);
  for (uint32_t h = 0; h < 0x10000; ++h) {
    codes[2 * h + 1] = static_cast<uint8_t>(h);
    codes[2 * h + 2] = static_cast<uint8_t>(h >> 8);
    wantFloats[h] = std::bit_cast<uint32_t>(fromHalf(static_cast<uint16_t>(h)));
  }
  const auto targets = base::testing::SimdTargets();
  ASSERT_FALSE(targets.empty());
  for (const auto& t : targets) {
    SCOPED_TRACE(t.name);
    base::testing::ForceSimdTarget force(t.bits);
    std::vector<uint8_t> got(want.size() + 1, 0xAA);
    detail::EncodeHalfSpan(floats.data(), got.data() + 1, floats.size());  // odd address
    EXPECT_EQ(got[0], 0xAA);
    for (size_t i = 0; i < floats.size(); ++i) {
      ASSERT_EQ(got[1 + 2 * i] | got[2 + 2 * i] << 8, want[2 * i] | want[2 * i + 1] << 8)
          << "float bits " << std::hex << std::bit_cast<uint32_t>(floats[i]);
    }
    std::vector<float> dec(0x10000 + 1);
    detail::DecodeHalfSpan(codes.data() + 1, dec.data() + 1, 0x10000);
    for (uint32_t h = 0; h < 0x10000; ++h) {
      ASSERT_EQ(std::bit_cast<uint32_t>(dec[1 + h]), wantFloats[h]) << "half " << std::hex << h;
    }
    // Short runs end in the scalar tail; the bytes past n stay untouched.
    for (size_t n = 0; n <= 40; ++n) {
      std::vector<uint8_t> e(2 * n + 2, 0x55);
      detail::EncodeHalfSpan(floats.data() + 3, e.data(), n);
      EXPECT_TRUE(std::equal(e.begin(), e.begin() + static_cast<long>(2 * n), want.begin() + 6)) << n;
      EXPECT_EQ(e[2 * n], 0x55) << n;
      std::vector<float> f(n + 1, -7.0f);
      detail::DecodeHalfSpan(codes.data() + 1 + 2 * 0x7BF0, f.data(), n);
      for (size_t i = 0; i < n; ++i) ASSERT_EQ(std::bit_cast<uint32_t>(f[i]), wantFloats[0x7BF0 + i]) << n;
      EXPECT_EQ(f[n], -7.0f) << n;
    }
  }
}

// numpy's float16 as the reference: every code for fromHalf; ten million
// floats for toHalf, where numpy's ties-to-even and overflow to infinity are
// checked against our rule (ties away from zero, saturation) instead.
TEST(Half, AgreesWithNumpy) {
  TempDir dir;
  std::vector<float> from(0x10000);
  for (uint32_t h = 0; h < 0x10000; ++h) from[h] = fromHalf(static_cast<uint16_t>(h));
  testutil::WriteRaw(dir / "from.f32", from);

  std::mt19937 rng(20261216);
  std::vector<uint32_t> in(10'000'000);
  for (size_t i = 0; i < in.size(); ++i) {
    const uint32_t r = rng();
    if (i % 2 == 0) {
      in[i] = r;  // any bit pattern: NaN, infinities, zeros, subnormals
    } else {
      // Exponents around the binary16 range, and every fifth value a tie.
      uint32_t e = 95 + (rng() % 55);
      uint32_t m = r & 0x7FFFFF;
      if (i % 5 == 1) m = (m & ~0x1FFFu) | 0x1000u;
      in[i] = (r & 0x80000000u) | (e << 23) | m;
    }
  }
  std::vector<uint16_t> out(in.size());
  for (size_t i = 0; i < in.size(); ++i) out[i] = toHalf(std::bit_cast<float>(in[i]));
  testutil::WriteRaw(dir / "in.u32", in);
  testutil::WriteRaw(dir / "out.u16", out);

  const std::string script = R"PY(
import sys, numpy as np
d = sys.argv[1]
codes = np.arange(65536, dtype=np.uint16)
want = codes.view(np.float16).astype(np.float32).view(np.uint32)
got = np.fromfile(d + '/from.f32', dtype='<u4')
bad = np.nonzero(want != got)[0]
if bad.size:
    print('fromHalf differs at', [hex(int(c)) for c in bad[:10]], 'of', bad.size); sys.exit(1)

bits = np.fromfile(d + '/in.u32', dtype='<u4')
ours = np.fromfile(d + '/out.u16', dtype='<u2')
f = bits.view(np.float32)
with np.errstate(over='ignore', invalid='ignore'):
    ref = f.astype(np.float16).view(np.uint16)
sign = ((bits >> 16) & 0x8000).astype(np.uint16)
big = ~(np.abs(f.astype(np.float64)) < 65520)          # includes NaN and infinities
if not np.array_equal(ours[big], sign[big] | 0x7BFF):
    print('saturation rule broken'); sys.exit(1)
rest = ~big
diff = rest & (ours != ref)
# Remaining differences must be exact ties, rounded away from zero.
o = ours[diff].view(np.float16).astype(np.float64)
r = ref[diff].view(np.float16).astype(np.float64)
v = f[diff].astype(np.float64)
tie = (v == (o + r) / 2) & (np.abs(o) > np.abs(r))
if not tie.all():
    i = np.nonzero(~tie)[0][:5]
    print('toHalf differs:', [(hex(int(bits[diff][k])), hex(int(ours[diff][k])), hex(int(ref[diff][k]))) for k in i])
    sys.exit(1)
print('checked', bits.size, 'floats;', int(big.sum()), 'saturated;', int(diff.sum()), 'ties')
)PY";
  std::string out_;
  const int rc = RunPython(dir.path(), script, &out_);
  EXPECT_EQ(rc, 0) << out_;
  EXPECT_NE(out_.find("ties"), std::string::npos) << out_;
  std::printf("%s", out_.c_str());
}

TEST(Half, FileLayout) {
  auto p = NewRGB(2, 1);
  p->Pix = {1, 0.5f, -2, 0.1f, 0, 65504};
  p->IR = {7, 7};
  const std::string b = EncodeHalf(*p);
  const std::string want("KVH1\x02\x00\x00\x00\x01\x00\x00\x00"
                         "\x00\x3C\x00\x38\x00\xC0\x66\x2E\x00\x00\xFF\x7B",
                         24);
  EXPECT_EQ(b, want);
  auto [q, ok] = DecodeHalf(b);
  ASSERT_TRUE(ok);
  EXPECT_EQ(q->W, 2);
  EXPECT_EQ(q->H, 1);
  EXPECT_EQ(q->Pix, (Samples{1, 0.5f, -2, fromHalf(0x2E66), 0, 65504}));
  EXPECT_TRUE(q->IR.empty());  // the infrared plane is not part of the file
}

TEST(Half, RoundTripOnAnyProcessorCount) {
  // Values exactly representable in binary16 come back unchanged.
  auto p = NewRGB(37, 23);
  std::mt19937 rng(7);
  for (float& v : p->Pix) {
    uint16_t h;
    do h = static_cast<uint16_t>(rng()); while (((h >> 10) & 0x1F) == 0x1F);
    v = fromHalf(h);
  }
  for (int procs : {1, 3, 8}) {
    base::ScopedProcessorCount pin(procs);
    const std::string b = EncodeHalf(*p);
    ASSERT_EQ(b.size(), 12u + 6u * 37 * 23);
    auto [q, ok] = DecodeHalf(b);
    ASSERT_TRUE(ok);
    EXPECT_EQ(q->W, 37);
    EXPECT_EQ(q->H, 23);
    for (size_t i = 0; i < p->Pix.size(); ++i)
      ASSERT_EQ(std::bit_cast<uint32_t>(q->Pix[i]), std::bit_cast<uint32_t>(p->Pix[i])) << i;
  }
}

TEST(Half, DecodeRefusesBadBytes) {
  const std::string good = EncodeHalf(*testutil::Ramp(3, 2));
  auto header = [](uint32_t w, uint32_t h) {
    std::string s = "KVH1";
    base::PutLE32(s, w);
    base::PutLE32(s, h);
    return s;
  };
  struct Case {
    const char* name;
    std::string bytes;
  };
  std::string wrongMagic = good;
  wrongMagic[3] = '2';
  const std::vector<Case> cases = {
      {"empty", ""},
      {"11 bytes", good.substr(0, 11)},
      {"wrong magic", wrongMagic},
      {"one byte short", good.substr(0, good.size() - 1)},
      {"one byte long", good + '\0'},
      {"6*W*H wraps 64 bits", header(0xFFFFFFFF, 0xFFFFFFFF)},
      {"W*H*6 wraps to a small count", header(0x80000000, 0x80000000) + std::string(6, '\0')},
      {"side beyond int, zero area", header(0xFFFFFFFF, 0)},
      {"header of 1x1 with no samples", header(1, 1)},
  };
  for (const auto& c : cases) {
    auto [p, ok] = DecodeHalf(c.bytes);
    EXPECT_FALSE(ok) << c.name;
    EXPECT_EQ(p, nullptr) << c.name;
  }
  // The 12 header bytes of a 0 x 0 picture are a valid, empty proxy.
  const std::string empty = EncodeHalf(*NewRGB(0, 0));
  EXPECT_EQ(empty, header(0, 0));
  auto [e, ok] = DecodeHalf(empty);
  ASSERT_TRUE(ok);
  EXPECT_EQ(e->W, 0);
  EXPECT_TRUE(e->Pix.empty());
  EXPECT_TRUE(DecodeHalf(header(5, 0)).second);
}

// A ten-line numpy reader of the format reads our file.
TEST(Half, NumpyReadsOurFile) {
  TempDir dir;
  auto p = testutil::Random(5, 3, 11, -1, 4);
  {
    std::ofstream f(dir / "p.kvh", std::ios::binary);
    const std::string b = EncodeHalf(*p);
    f.write(b.data(), static_cast<std::streamsize>(b.size()));
  }
  const std::string script = R"PY(
import sys, struct, numpy as np
d = sys.argv[1]
b = open(d + '/p.kvh', 'rb').read()
assert b[:4] == b'KVH1'
w, h = struct.unpack('<II', b[4:12])
assert len(b) == 12 + 6 * w * h
img = np.frombuffer(b[12:], '<f2').reshape(h, w, 3)
img.astype(np.float32).tofile(d + '/p.f32')
print(w, h)
)PY";
  std::string out;
  ASSERT_EQ(RunPython(dir.path(), script, &out), 0) << out;
  EXPECT_EQ(out, "5 3\n");
  const auto got = testutil::ReadRaw<float>(dir / "p.f32");
  ASSERT_EQ(got.size(), p->Pix.size());
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], fromHalf(toHalf(p->Pix[i]))) << i;
}

}  // namespace
}  // namespace pelorin::imgproc
