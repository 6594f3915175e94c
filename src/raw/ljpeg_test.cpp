#include "raw/ljpeg.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/error.h"
#include "raw/raw.h"
#include "raw/testing/fixtures.h"
#include "raw/testing/ljpegenc.h"
#include "raw/testing/testutil.h"

namespace pelorin::raw {
namespace {

using testing::bytesOf;

using testing::LJPEGEncoder;
using testing::LJPEGOptions;

// All samples of a stream, row after row.
std::vector<uint16_t> decodeAll(const std::string& stream) {
  const ljpeg j = parseLJPEG(bytesOf(stream));
  std::vector<uint16_t> out;
  int expect = 0;
  j.decode([&](int row, std::span<const uint16_t> s) {
    EXPECT_EQ(row, expect++);
    EXPECT_EQ(s.size(), static_cast<size_t>(j.wide) * j.clrs);
    out.insert(out.end(), s.begin(), s.end());
  });
  EXPECT_EQ(expect, j.high);
  return out;
}

std::vector<uint16_t> sampleSet(size_t n, int bits, uint32_t seed) {
  std::vector<uint16_t> v(n);
  uint32_t x = seed;
  for (size_t i = 0; i < n; i++) {
    x = x * 1103515245u + 12345u;
    // Mostly smooth with occasional jumps to every magnitude.
    const uint32_t smooth = static_cast<uint32_t>((i * 37) % (1u << bits));
    v[i] = static_cast<uint16_t>(((x >> 16) % 7 == 0 ? (x >> 8) : smooth) & ((1u << bits) - 1));
  }
  return v;
}

// ---- against the ISO reference codec (libjpeg-tools "jpeg") ----

const char* kJpegTool = "/usr/bin/jpeg";

class ISOReference : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(kJpegTool)) GTEST_SKIP() << "libjpeg-tools (" << kJpegTool << ") not installed";
    dir_ = std::filesystem::temp_directory_path() / ("raw_ljpeg_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  static void write(const std::string& p, const std::string& data) {
    std::ofstream(p, std::ios::binary) << data;
  }
  static std::string read(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static int run(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

  // A PGM (clrs 1) or PPM (clrs 3) of the samples.
  static std::string pnm(const std::vector<uint16_t>& s, int w, int h, int clrs, int bits) {
    std::string out = (clrs == 1 ? "P5\n" : "P6\n") + std::to_string(w) + " " + std::to_string(h) + "\n" +
                      std::to_string((1 << bits) - 1) + "\n";
    for (uint16_t v : s) {
      if (bits > 8) out += static_cast<char>(v >> 8);
      out += static_cast<char>(v & 0xFF);
    }
    return out;
  }
  std::filesystem::path dir_;
};

TEST_F(ISOReference, DecodesReferenceStreams) {
  struct Case {
    int clrs, bits, restart;
  };
  const Case cases[] = {{1, 8, 0},  {1, 12, 0}, {1, 16, 0}, {1, 10, 0}, {1, 12, 2},
                        {1, 16, 3}, {3, 8, 0},  {3, 12, 0}, {3, 16, 0}, {3, 14, 1}};
  const int w = 37, h = 23;
  for (const Case& c : cases) {
    const std::vector<uint16_t> src = sampleSet(static_cast<size_t>(w) * h * c.clrs, c.bits, 7 + c.bits);
    write(path("in.pnm"), pnm(src, w, h, c.clrs, c.bits));
    // -z counts MCUs: restart every c.restart rows.
    std::string cmd = std::string(kJpegTool) + " -p -c";
    if (c.restart > 0) cmd += " -z " + std::to_string(c.restart * w);
    ASSERT_EQ(run(cmd + " " + path("in.pnm") + " " + path("out.jpg")), 0);
    const std::string stream = read(path("out.jpg"));
    const ljpeg j = parseLJPEG(bytesOf(stream));
    EXPECT_EQ(j.bits, c.bits);
    EXPECT_EQ(j.clrs, c.clrs);
    EXPECT_EQ(j.restart, c.restart * w);
    EXPECT_EQ(decodeAll(stream), src) << c.clrs << " components, " << c.bits << " bits, restart " << c.restart;
  }
}

TEST_F(ISOReference, AcceptsOurEncoder) {
  struct Case {
    int clrs, bits, psv;
    bool skewed;
    int restart;
  };
  const Case cases[] = {{1, 12, 1, false, 0}, {1, 16, 1, true, 0}, {3, 8, 1, false, 0},
                        {3, 14, 1, true, 0},  {1, 12, 1, false, 2}, {3, 12, 1, true, 3}};
  const int w = 19, h = 11;
  for (const Case& c : cases) {
    const std::vector<uint16_t> src = sampleSet(static_cast<size_t>(w) * h * c.clrs, c.bits, 3);
    LJPEGOptions o;
    o.bits = c.bits;
    o.psv = c.psv;
    o.skewed = c.skewed;
    o.restart = c.restart * w;
    write(path("ours.jpg"), LJPEGEncoder::Encode(src, w, h, c.clrs, o));
    ASSERT_EQ(run(std::string(kJpegTool) + " " + path("ours.jpg") + " " + path("back.pnm")), 0);
    EXPECT_EQ(read(path("back.pnm")), pnm(src, w, h, c.clrs, c.bits)) << c.clrs << " " << c.bits;
  }
}

// ---- our encoder for what the reference tool does not write ----

TEST(LJPEG, PredictorsComponentsTables) {
  const int w = 23, h = 9;
  for (int clrs : {1, 2, 3, 4}) {
    for (int psv = 1; psv <= 7; psv++) {
      for (bool skewed : {false, true}) {
        for (int restart : {0, 2 * w, 3 * w}) {
          const std::vector<uint16_t> src = sampleSet(static_cast<size_t>(w) * h * clrs, 14, psv * 31 + clrs);
          LJPEGOptions o;
          o.bits = 14;
          o.psv = psv;
          o.skewed = skewed;
          o.restart = restart;
          o.twoTables = clrs > 1;
          const std::string stream = LJPEGEncoder::Encode(src, w, h, clrs, o);
          ASSERT_EQ(decodeAll(stream), src) << clrs << " " << psv << " " << skewed << " " << restart;
        }
      }
    }
  }
}

// A limited decode hands over exactly the stream's first rows, with the
// samples the whole decode gives them; rowsFor rounds samples up to rows.
TEST(LJPEG, LimitedDecodeIsTheFirstRows) {
  const int w = 7, h = 11, clrs = 2;
  const std::vector<uint16_t> src = sampleSet(static_cast<size_t>(w) * h * clrs, 14, 5);
  LJPEGOptions o;
  o.bits = 14;
  o.psv = 1;
  o.restart = 3 * w;
  const std::string stream = LJPEGEncoder::Encode(src, w, h, clrs, o);
  const ljpeg j = parseLJPEG(bytesOf(stream));
  const size_t perRow = static_cast<size_t>(w) * clrs;
  for (const int64_t rows : {int64_t{-1}, int64_t{0}, int64_t{1}, int64_t{4}, int64_t{h}, int64_t{h} + 5, int64_t{1} << 40}) {
    std::vector<uint16_t> got;
    int64_t handed = 0;
    j.decode([&](int row, std::span<const uint16_t> s) {
      EXPECT_EQ(row, handed++);
      got.insert(got.end(), s.begin(), s.end());
    }, rows);
    const int64_t want = std::clamp<int64_t>(rows, 0, h);
    EXPECT_EQ(handed, want) << rows;
    EXPECT_TRUE(std::equal(got.begin(), got.end(), src.begin()) && got.size() == static_cast<size_t>(want) * perRow) << rows;
  }
  struct {
    int64_t samples, rows;
  } const cases[] = {{0, 0}, {-3, 0}, {1, 1}, {14, 1}, {15, 2}, {28, 2}, {14 * 11, 11}, {14 * 11 + 1, 11}, {int64_t{1} << 50, 11}};
  for (const auto& c : cases) EXPECT_EQ(j.rowsFor(c.samples), c.rows) << c.samples;
}

TEST(LJPEG, FullRangeDifferences) {
  // 16-bit samples that jump across the whole range: differences of every
  // category, including 16 (-32768, which carries no extra bits).
  std::vector<uint16_t> src = {0, 65535, 0, 32768, 65535, 1, 32767, 0, 0, 32768, 65535, 65535};
  LJPEGOptions o;
  o.bits = 16;
  const std::string stream = LJPEGEncoder::Encode(src, 6, 2, 1, o);
  EXPECT_EQ(decodeAll(stream), src);
  // The first sample's difference from 32768 is -32768: category 16 and no
  // further bits, so the next code starts right after it.
  ljpegBits br;
  const ljpeg j = parseLJPEG(bytesOf(stream));
  br.data = j.data;
  EXPECT_EQ(br.diff(*j.huff[0]), -32768);
  EXPECT_EQ(br.diff(*j.huff[0]), -1);  // 65535 - 0 wraps to -1
}

// A hand-made stream: one DHT in slot 0 with the given counts and values,
// then SOS and the data bytes.
std::string handStream(const std::vector<uint8_t>& counts, const std::vector<uint8_t>& values,
                       const std::string& data, int wide = 4, int high = 2, int bits = 8) {
  std::string s = "\xFF\xD8\xFF\xC3";
  base::PutBE16(s, 11);
  s += static_cast<char>(bits);
  base::PutBE16(s, static_cast<uint16_t>(high));
  base::PutBE16(s, static_cast<uint16_t>(wide));
  s += std::string("\x01\x01\x11\x00", 4);
  s += "\xFF\xC4";
  base::PutBE16(s, static_cast<uint16_t>(2 + 17 + values.size()));
  s += '\0';
  for (uint8_t c : counts) s += static_cast<char>(c);
  for (uint8_t v : values) s += static_cast<char>(v);
  s += "\xFF\xDA";
  base::PutBE16(s, 8);
  s += std::string("\x01\x01\x00\x01\x00\x00", 6);
  return s + data;
}

TEST(LJPEG, CodesThatFitNoLengthReadAsZero) {
  // One code "0" -> category 0; the data is all ones, so no code fits: each
  // difference drops 16 bits and is 0.
  std::vector<uint8_t> counts(16, 0);
  counts[0] = 1;
  std::string ones;
  for (int i = 0; i < 40; i++) ones += std::string("\xFF\x00", 2);
  const std::vector<uint16_t> got = decodeAll(handStream(counts, {0}, ones));
  EXPECT_EQ(got, std::vector<uint16_t>(8, 128));
}

TEST(LJPEG, MarkerAndEndReadAsZeroBits) {
  // Codes: "0" -> category 1, "10" -> category 0. A 0xFF 0xD9 marker after
  // one byte: the rest reads as zero bits, that is category 1 with bit 0
  // (difference -1).
  std::vector<uint8_t> counts(16, 0);
  counts[0] = 1;
  counts[1] = 1;
  // 1 0 | 1 0 | 0 1 | 0 1  = 0xA5: diffs 0, 0, +1, +1
  const std::vector<uint16_t> got = decodeAll(handStream(counts, {1, 0}, "\xA5\xFF\xD9\x12\x34"));
  EXPECT_EQ(got, (std::vector<uint16_t>{128, 128, 129, 130, 127, 126, 125, 124}));
}

TEST(LJPEG, TwoTablesInOneSegment) {
  const std::vector<uint16_t> src = sampleSet(2 * 10 * 4, 12, 5);
  LJPEGOptions o;
  o.twoTables = true;
  const std::string stream = LJPEGEncoder::Encode(src, 10, 4, 2, o);
  const ljpeg j = parseLJPEG(bytesOf(stream));
  ASSERT_TRUE(j.huff[0] && j.huff[1]);
  EXPECT_NE(j.huff[0].get(), j.huff[1].get());
  EXPECT_EQ(decodeAll(stream), src);
}

TEST(LJPEG, RestartRealignsOnlyAtMultiples) {
  const int w = 8, h = 6;
  const std::vector<uint16_t> src = sampleSet(w * h, 12, 9);
  LJPEGOptions o;
  o.restart = 2 * w;
  std::string stream = LJPEGEncoder::Encode(src, w, h, 1, o);
  // Garbage after each RST's preceding padding is skipped by the search: put
  // junk bytes before every restart marker.
  std::string junked;
  for (size_t i = 0; i < stream.size(); i++) {
    if (i + 1 < stream.size() && stream[i] == '\xFF' && (static_cast<uint8_t>(stream[i + 1]) & 0xF8) == 0xD0) junked += "\x12\x34";
    junked += stream[i];
  }
  EXPECT_EQ(decodeAll(junked), src);
  const ljpeg j = parseLJPEG(bytesOf(LJPEGEncoder::Encode(src, w, h, 1, {})));
  EXPECT_EQ(j.restart, 0);
}

TEST(LJPEG, HeaderRefusals) {
  const std::string good = LJPEGEncoder::Encode(sampleSet(16, 12, 1), 4, 4, 1, {});
  auto patched = [&](size_t at, std::string bytes) {
    std::string s = good;
    s.replace(at, bytes.size(), bytes);
    return s;
  };
  // Offsets in the encoder's layout: SOI 0, SOF3 2 (P at 6, Y at 7, X at 9,
  // Nf at 11), then DHT and SOS.
  const size_t sos = good.find("\xFF\xDA");
  const size_t dht = good.find("\xFF\xC4");
  std::vector<std::pair<std::string, std::string>> bad = {
      {"empty", ""},
      {"short", "\xFF\xD8\xFF"},
      {"no SOI", patched(1, "\xD9")},
      {"P = 0", patched(6, std::string("\x00", 1))},
      {"P = 17", patched(6, "\x11")},
      {"no lines", patched(7, std::string("\x00\x00", 2))},
      {"Nf = 0", patched(11, std::string("\x00", 1))},
      {"Nf = 5", patched(11, "\x05")},
      {"undefined slot", patched(sos + 6, "\x10")},
      {"Ns != Nf", patched(sos + 4, "\x02")},
      {"not a marker", patched(dht, std::string("\x00", 1))},
      {"segment past end", patched(dht + 2, "\x7F\xFF")},
      {"length < 2", patched(dht + 2, std::string("\x00\x01", 2))},
      {"no SOS", good.substr(0, sos)},
  };
  for (const auto& [name, s] : bad) {
    try {
      parseLJPEG(bytesOf(s));
      ADD_FAILURE() << name << " accepted";
    } catch (const base::Error& e) {
      EXPECT_TRUE(base::Is(e, ErrBadLJPEG)) << name << ": " << e.what();
    }
  }
  // Fill bytes before a marker are skipped.
  std::string filled = good;
  filled.insert(2, "\xFF\xFF");
  EXPECT_EQ(decodeAll(filled), decodeAll(good));
  // DHT values that run past the segment's end.
  std::vector<uint8_t> counts(16, 0);
  counts[0] = 2;
  std::string s = handStream(counts, {0}, "");
  try {
    parseLJPEG(bytesOf(s));
    ADD_FAILURE() << "short DHT accepted";
  } catch (const base::Error& e) {
    EXPECT_TRUE(base::Is(e, ErrBadLJPEG));
  }
}

TEST(LJPEG, SamplingAndPointTransform) {
  LJPEGOptions o;
  o.firstHV = 0x21;
  const ljpeg j = parseLJPEG(bytesOf(LJPEGEncoder::Encode(sampleSet(32, 12, 1), 4, 4, 2, o)));
  EXPECT_EQ(j.sraw, 1);
  o.firstHV = 0x22;
  EXPECT_EQ(parseLJPEG(bytesOf(LJPEGEncoder::Encode(sampleSet(32, 12, 1), 4, 4, 2, o))).sraw, 3);
  o.firstHV = 0x11;
  EXPECT_EQ(parseLJPEG(bytesOf(LJPEGEncoder::Encode(sampleSet(32, 12, 1), 4, 4, 2, o))).sraw, 0);
}

TEST(LJPEG, TablesThatDoNotFitAreFaults) {
  // Three codes of length 1 overrun the code space: a fault, never a write
  // outside the look-up table.
  ljpegHuff h;
  std::vector<uint8_t> counts(16, 0);
  counts[0] = 3;
  EXPECT_THROW(h.build(counts, std::vector<uint8_t>{0, 1, 2}), base::Fault);
  counts[0] = 1;
  EXPECT_THROW(h.build(counts, std::vector<uint8_t>{}), base::Fault);
  // Through the parser the same table is a fault too (the caller's guard
  // reports it as a damaged file).
  std::vector<uint8_t> c3(16, 0);
  c3[1] = 5;
  EXPECT_THROW(parseLJPEG(bytesOf(handStream(c3, {0, 1, 2, 3, 4}, ""))), base::Fault);
  // A category above 16 cannot be decoded.
  std::vector<uint8_t> c1(16, 0);
  c1[0] = 1;
  const std::string bad = handStream(c1, {17}, std::string(8, '\0'));
  const ljpeg j = parseLJPEG(bytesOf(bad));
  EXPECT_THROW(j.decode([](int, std::span<const uint16_t>) {}), base::Fault);
}

// Bytes with every 0xFF stuffed as 0xFF 0x00, as an encoder writes them.
std::string stuffed(const std::vector<uint8_t>& raw) {
  std::string out;
  for (uint8_t b : raw) {
    out += static_cast<char>(b);
    if (b == 0xFF) out += '\0';
  }
  return out;
}

TEST(LJPEG, EntropyDataEndsLikeZeroBits) {
  // Two one-bit codes, both category 8: every sample takes 9 bits, so any
  // bytes are valid data. 16-bit samples, 16 x 8 of them: 144 bytes.
  std::vector<uint8_t> counts(16, 0);
  counts[0] = 2;
  auto decodeData = [&](const std::string& data) { return decodeAll(handStream(counts, {8, 8}, data, 16, 8, 16)); };
  // Data dense in 0xFF, so that stuffed pairs straddle every word boundary
  // the reader's fast refill meets.
  std::vector<uint8_t> raw(150);
  uint32_t x = 7;
  for (uint8_t& b : raw) {
    x = x * 1103515245u + 12345u;
    b = (x >> 16) % 5 == 0 ? 0xFF : static_cast<uint8_t>(x >> 24);
  }
  const std::string data = stuffed(raw);
  // The stream reads as its unstuffed bytes up to where it stops, then zero
  // bits: the same samples as the same bytes followed by explicit zeros.
  // Every cut point ends the input at every offset within an eight-byte
  // word; a cut between 0xFF and its 0x00 leaves a lone 0xFF, a marker.
  const std::string zeros(160, '\0');
  for (size_t cut = 0; cut <= data.size(); cut++) {
    std::string ref = data.substr(0, cut);
    // In stuffed data a 0xFF is always followed by its 0x00: a last 0xFF
    // lost it, and reads as a marker.
    if (!ref.empty() && ref.back() == '\xFF') ref.pop_back();
    ASSERT_EQ(decodeData(data.substr(0, cut)), decodeData(ref + zeros)) << "cut at " << cut;
  }
  // A marker inside the data ends it just the same, wherever it falls
  // relative to the reader's words.
  for (const std::string marker : {"\xFF\xD9", "\xFF\xD3", "\xFF\x12", "\xFF\xFF"}) {
    for (size_t at = 0; at <= 40; at++) {
      size_t pos = at;
      if (pos > 0 && data[pos - 1] == '\xFF') pos++;  // not inside a stuffed pair
      const std::string withMarker = data.substr(0, pos) + marker + data.substr(pos);
      ASSERT_EQ(decodeData(withMarker), decodeData(data.substr(0, pos) + zeros))
          << "marker " << static_cast<int>(static_cast<uint8_t>(marker[1])) << " at " << pos;
    }
  }
}

}  // namespace
}  // namespace pelorin::raw
