/*
 * Pins down the dust-mask cache from the bytes on disk up to its timed background runs. The first
 * tests take the free functions alone: the key text and its hash, the compressed mask file and the
 * reduction of a mask to a smaller size. The rest build a one-frame library in a temporary folder
 * and hand the cache fake services that count decodes, fail on demand or change the frame in the
 * middle of a run. The fake detector returns a mask computed from a fixed seed, so a stored mask
 * can be compared byte for byte with a recomputed one. Timing runs on a fake clock, where each
 * advance must wait until the cache's thread has set its timer.
 */
#include "server/dustcache.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "base/clock.h"
#include "base/error.h"
#include "base/sha256.h"
#include "base/testing/testutil.h"
#include "nn/testing/kvnn.h"

namespace pelorin::server {
namespace {

namespace fs = std::filesystem;
using library::FileRef;
using library::Frame;
using testutil::TempDir;

const std::string kKey = "0123456789abcdef0123456789abcdef";

// Repeatable sparse mask: the same size and seed give the same bytes, which lets tests recompute
// what the fake detector returned. The seed is multiplied first so that neighbouring seeds start
// far apart.
std::vector<uint8_t> patternMask(uint32_t W, uint32_t H, uint32_t seed) {
  std::vector<uint8_t> m(uint64_t{W} * H);
  uint32_t s = seed * 2654435761u + 1;
  for (auto& b : m) {
    s = s * 1664525u + 1013904223u;
    // The top byte is below 8 in about 8 of 256 steps, so roughly one pixel in 32 is marked. Marks
    // are 1 to 4, never 0, so a marked pixel cannot be mistaken for an empty one.
    b = (s >> 24) < 8 ? static_cast<uint8_t>(1 + (s & 3)) : 0;
  }
  return m;
}

// A header for key with the given size followed by stream.
std::string withHeader(std::string_view key, uint32_t W, uint32_t H, std::string_view stream) {
  // The size goes in unchecked, so a test can pair any claimed width and height with a stream of
  // another length. With a 32-character key the header is 5 + 32 + 4 + 4 = 45 bytes.
  std::string s = "KVDM1";
  s += key;
  for (uint32_t v : {W, H}) {
    // Least significant byte first, whatever the machine's own order: 301 is 0x12d and becomes 2d
    // 01 00 00.
    for (int i = 0; i < 4; i++) s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  }
  s += stream;
  return s;
}

// ---- Key ----

TEST(DustKey, TextIsOrderedCompactJSONAndHashesLikeSha256sum) {
  // Engine and Hair are still unset here, and the expected text has no entry for either, while
  // maxSize is written even as 0. Any change to this text changes the hash, and masks already on
  // disk would no longer be found.
  imgproc::DustOptions d;
  d.Auto = true;
  d.Sensitivity = 0.5;
  d.Spots = {{0.25, 0.5, 0.01}};
  const std::vector<FileRef> files = {{"a.dng", 1234, 0}, {"b.dng", 99, 1.5}};
  const std::string text = dustKeyText(files, true, 3, d, "c41", "classic");
  EXPECT_EQ(text,
            R"({"Files":[{"name":"a.dng","size":1234,"ev":0},{"name":"b.dng","size":99,"ev":1.5}],)"
            R"("Flat":true,"FlatRev":3,"Dust":{"auto":true,"sensitivity":0.5,"maxSize":0,)"
            R"("spots":[{"x":0.25,"y":0.5,"r":0.01}]},"Mode":"c41","Model":"classic"})");
  d.Engine = "ai";
  d.Hair = "faint";
  const std::string model(64, 'a');
  // Once set, engine and hair come after the spots inside the Dust object; the model stays last in
  // the whole text.
  EXPECT_NE(dustKeyText(files, true, 3, d, "c41", model)
                .find(R"("spots":[{"x":0.25,"y":0.5,"r":0.01}],"engine":"ai","hair":"faint"},"Mode":"c41","Model":")" +
                      model + "\"}"),
            std::string::npos);

  // The key is the first 32 hex digits of the SHA-256 of the text, half of the full 64. The
  // external tool repeats this on the same bytes below; cut adds the newline that the comparison
  // expects.
  const std::string key = dustKeyOf(files, true, 3, d, "c41", model);
  EXPECT_EQ(key.size(), 32u);
  EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos);
  if (!testutil::haveTool("sha256sum")) GTEST_SKIP() << "sha256sum missing";
  TempDir dir;
  testutil::writeFile(dir / "key.json", dustKeyText(files, true, 3, d, "c41", model));
  EXPECT_EQ(testutil::output("sha256sum " + (dir / "key.json") + " | cut -c1-32"), key + "\n");
}

// ---- File format ----

TEST(DustFile, RoundTripAndPythonZlibInflatesTheStream) {
  // An uneven size with two different sides, so swapped width and height would show. It has 301 *
  // 97 = 29197 pixels, the number the Python check prints.
  const uint32_t W = 301, H = 97;
  const auto mask = patternMask(W, H, 7);
  const std::string file = encodeDustFile(kKey, W, H, mask);
  ASSERT_GT(file.size(), kDustHeader);
  // Magic and version take 5 bytes and the key 32, so the first 37 bytes identify the file before
  // any size is read.
  EXPECT_EQ(file.substr(0, 37), "KVDM1" + kKey);
  auto back = decodeDustFile(file, kKey);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->W, W);
  EXPECT_EQ(back->H, H);
  EXPECT_EQ(back->mask, mask);

  // Bytes that do not compress: the stream outgrows its first buffer.
  const std::string noise = testutil::randomBytes(2000 * 1000, 9);
  const std::vector<uint8_t> noisy(noise.begin(), noise.end());
  auto noisyBack = decodeDustFile(encodeDustFile(kKey, 2000, 1000, noisy), kKey);
  ASSERT_TRUE(noisyBack);
  EXPECT_EQ(noisyBack->mask, noisy);

  if (!testutil::haveTool("/usr/bin/python3")) GTEST_SKIP() << "python3 missing";
  TempDir dir;
  testutil::writeFile(dir / "f.msk", file);
  testutil::writeFile(dir / "raw", std::string(mask.begin(), mask.end()));
  // An independent reader: '<II' takes the two little-endian sizes at offset 37, and -15 tells
  // zlib to expect raw deflate data without its own header or checksum.
  const std::string py =
      "import sys,zlib,struct\n"
      "b=open(sys.argv[1],'rb').read()\n"
      "w,h=struct.unpack('<II',b[37:45])\n"
      "m=zlib.decompress(b[45:],-15)\n"
      "print(w,h,len(m),m==open(sys.argv[2],'rb').read())\n";
  testutil::writeFile(dir / "check.py", py);
  EXPECT_EQ(testutil::output("/usr/bin/python3 " + (dir / "check.py") + " " + (dir / "f.msk") + " " + (dir / "raw")),
            "301 97 29197 True\n");
}

TEST(DustFile, DamagedFilesGiveNoMask) {
  const uint32_t W = 40, H = 30;
  const auto mask = patternMask(W, H, 3);
  const std::string good = encodeDustFile(kKey, W, H, mask);
  const std::string stream = good.substr(kDustHeader);
  // The bare stream of n marked pixels. Put behind a header that claims 1 x 20, it inflates to one
  // byte too few for n = 19 and one too many for n = 21.
  auto streamOf = [](size_t n) {
    std::vector<uint8_t> m(n, 1);
    return encodeDustFile(kKey, 1, static_cast<uint32_t>(n), m).substr(kDustHeader);
  };
  std::string badMagic = good;
  badMagic[0] = 'X';
  std::string badVersion = good;
  badVersion[4] = '2';
  std::string otherKey = good;
  // Offset 20 lies inside the key, which fills bytes 5 to 36. Flipping the lowest bit turns its
  // 'f' into 'g', so a single changed character must be enough to refuse the file.
  otherKey[20] ^= 1;
  std::string damaged = good;
  // A deflate stream that starts with 0xff announces block type 3, which the format reserves, so
  // inflating fails at the first block.
  for (size_t i = kDustHeader; i < damaged.size(); i++) damaged[i] = static_cast<char>(0xff);

  // Most cases break one thing only, so a failure points at one check. 65536 * 32769 is 65536
  // pixels over 2^31 and must fail on size; 65536 * 32768 is exactly 2^31, so that case has to
  // fail because its stream holds just 1200 pixels.
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"header only, 44 bytes", good.substr(0, 44)},
      {"header without stream", good.substr(0, 45)},
      {"magic", badMagic},
      {"version", badVersion},
      {"key", otherKey},
      {"zero width", withHeader(kKey, 0, H, stream)},
      {"zero height", withHeader(kKey, W, 0, stream)},
      {"more than 2^31 pixels", withHeader(kKey, 65536, 32769, stream)},
      {"one byte short", withHeader(kKey, 1, 20, streamOf(19))},
      {"one byte over", withHeader(kKey, 1, 20, streamOf(21))},
      {"truncated stream", good.substr(0, good.size() - 3)},
      {"damaged stream", damaged},
      {"huge size, tiny stream", withHeader(kKey, 65536, 32768, stream)},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(decodeDustFile(c.bytes, kKey)) << c.name;
  }
  // The limits themselves are fine.
  EXPECT_TRUE(decodeDustFile(withHeader(kKey, 1, 20, streamOf(20)), kKey));
  // Shows that the undamaged file the other cases were cut from is accepted, so their refusals
  // come from the damage.
  EXPECT_TRUE(decodeDustFile(good, kKey));
}

// ---- Scaling down ----

TEST(DustScale, EachSourcePixelMarksItsBlock) {
  // 6000 x 4000 to 2000 x 1000: 3 x 4 blocks.
  const int64_t W = 6000, H = 4000;
  // The points sit on the first and last pixel of a block: x 2 is the last of block 0 and x 3 the
  // first of block 1, and likewise y 3 and 4. A rounding slip of one pixel would move a mark into
  // the neighbouring block.
  std::vector<uint8_t> mask(static_cast<size_t>(W * H), 0);
  const struct {
    int64_t x, y, ox, oy;
  } pts[] = {{0, 0, 0, 0}, {2, 3, 0, 0}, {3, 4, 1, 1}, {5, 7, 1, 1}, {5999, 3999, 1999, 999}, {3000, 2001, 1000, 500}};
  for (const auto& p : pts) mask[static_cast<size_t>(p.y * W + p.x)] = 200;
  auto out = scaleDustDown(mask, W, H, 2000, 1000);
  ASSERT_TRUE(out);
  ASSERT_EQ(out->size(), 2000u * 1000u);
  std::vector<uint8_t> want(2000 * 1000, 0);
  // Input marks of 200 come out as 1. The points (0,0) and (2,3) share block (0,0), so six source
  // marks give four output marks.
  for (const auto& p : pts) want[static_cast<size_t>(p.oy * 2000 + p.ox)] = 1;
  EXPECT_EQ(*out, want);
}

TEST(DustScale, BlocksCoverEverySourcePixelOnce) {
  // Small sizes, every single set pixel: exactly one output pixel, the one
  // whose block range holds it; blocks 1 or 2 pixels wide for 3:2.
  const struct {
    int64_t W, H, w, h;
  } sizes[] = {{6, 4, 4, 3}, {7, 5, 4, 2}, {5, 5, 5, 5}, {9, 2, 1, 1}, {13, 11, 6, 7}};
  for (const auto& s : sizes) {
    for (int64_t y = 0; y < s.H; y++) {
      for (int64_t x = 0; x < s.W; x++) {
        // A fresh mask with a single mark, so the output pixel found below can only come from this
        // x and y.
        std::vector<uint8_t> m(static_cast<size_t>(s.W * s.H), 0);
        m[static_cast<size_t>(y * s.W + x)] = 1;
        auto out = scaleDustDown(m, s.W, s.H, s.w, s.h);
        ASSERT_TRUE(out);
        int64_t set = 0;
        for (int64_t oy = 0; oy < s.h; oy++) {
          for (int64_t ox = 0; ox < s.w; ox++) {
            if (!(*out)[static_cast<size_t>(oy * s.w + ox)]) continue;
            set++;
            // The block of output column ox starts at W * ox / w, rounded down. For 6 to 4 the
            // starts are 0, 1, 3 and 4, giving widths of 1, 2, 1 and 2.
            EXPECT_GE(x, s.W * ox / s.w);
            EXPECT_LT(x, std::max(s.W * (ox + 1) / s.w, s.W * ox / s.w + 1));
            EXPECT_GE(y, s.H * oy / s.h);
            EXPECT_LT(y, std::max(s.H * (oy + 1) / s.h, s.H * oy / s.h + 1));
          }
        }
        // Zero would mean a lost speck, two a mark counted in overlapping blocks.
        EXPECT_EQ(set, 1) << s.W << "x" << s.H << " -> " << s.w << "x" << s.h << " at " << x << "," << y;
      }
    }
  }
}

TEST(DustScale, NeverScalesUpOrTakesBadSizes) {
  std::vector<uint8_t> m(6 * 4, 1);
  // One side too large is enough to refuse, even when the other fits; zero and negative sides are
  // refused as well.
  const struct {
    int64_t w, h;
  } bad[] = {{7, 4}, {6, 5}, {0, 2}, {2, 0}, {-1, 2}};
  for (const auto& b : bad) EXPECT_FALSE(scaleDustDown(m, 6, 4, b.w, b.h)) << b.w << "x" << b.h;
  // One byte short of 6 * 4 = 24: the length must match the stated source size, or the reduction
  // would read past the end.
  EXPECT_FALSE(scaleDustDown(std::span<const uint8_t>(m).first(23), 6, 4, 3, 2));
  auto same = scaleDustDown(m, 6, 4, 6, 4);
  ASSERT_TRUE(same);
  // Every input mark is already 1, so the equal-size result can be compared with the input
  // directly.
  EXPECT_EQ(*same, m);
}

// ---- The cache over a library ----

class DustCacheTest : public ::testing::Test {
 protected:
  // Stores one frame with automatic dust removal on in mode "c41", the state in which a precompute
  // has work to do. Tests change the services before they build their DustCache.
  void SetUp() override {
    lib = library::Library::Open(dir / "lib");
    library::Roll r;
    r.name = "Test";
    r.created = base::Time::Date(2024, 5, 1, 12, 0, 0, 0);
    roll = lib->CreateRoll(r).id;
    library::NamedData nd;
    nd.Name = "a.tif";
    nd.Data = "pixels";
    frameId = lib->AddFrame(roll, "import", {nd}).id;
    lib->UpdateFrame(frameId, [](Frame& f) {
      f.params.Mode = "c41";
      f.params.Dust = {};
      f.params.Dust.Auto = true;
      return false;
    });
    svc.sourceFiles = [](const Frame& f) { return f.files; };
    svc.loadFull = [this](const Frame&) {
      // Counted before the failure check, so a decode that throws is counted too.
      loads++;
      if (failLoad) throw base::Error("decode failed");
      auto p = std::make_shared<imgproc::RGB>();
      p->W = 60;
      p->H = 40;
      p->Pix.assign(60 * 40 * 3, 0.5f);
      return p;
    };
    svc.detect = [this](const imgproc::RGB& pic, const neg::Params&) -> std::optional<std::vector<uint8_t>> {
      // Runs while the computation is under way, after the picture is loaded and before a mask
      // exists. A test uses it to change the frame at exactly that point.
      if (onDetect) onDetect();
      if (noMask) return std::nullopt;
      // Seed 11 and the picture's own size: a test can rebuild this mask with patternMask(60, 40,
      // 11).
      return patternMask(static_cast<uint32_t>(pic.W), static_cast<uint32_t>(pic.H), 11);
    };
  }

  // Reads the frame from the library on each call, so revisions and settings are current; a copy
  // taken earlier stays as it was. The frame must exist, since the result is dereferenced
  // unchecked.
  Frame frame() const { return *lib->Frame(frameId); }

  // Declared first and so destroyed last: lib has its folder inside it.
  TempDir dir;
  std::unique_ptr<library::Library> lib;
  std::string roll, frameId;
  DustServices svc;
  // Atomic because a scheduled precompute decodes on another thread while the test polls the
  // count.
  std::atomic<int> loads{0};
  bool failLoad = false;
  bool noMask = false;
  std::function<void()> onDetect;
};

TEST_F(DustCacheTest, KeyFollowsDustModeFlatAndFilesButNotLook) {
  DustCache c(*lib, svc);
  const Frame f = frame();
  const std::string base = c.dustKey(f, f.params);
  // The path depends on the roll and frame only, not on the key. A frame therefore has one mask
  // file, and the key in its header tells which settings it belongs to.
  EXPECT_EQ(c.dustPath(f), lib->RollDir(roll) + "/cache/dust/" + frameId + ".msk");

  const struct {
    const char* name;
    std::function<void(Frame&, neg::Params&)> change;
    bool same;
  } cases[] = {
      {"contrast", [](Frame&, neg::Params& p) { p.Contrast = 1.7; }, true},
      {"crop", [](Frame&, neg::Params& p) { p.Crop = {0.1, 0.1, 0.5, 0.5}; }, true},
      {"spot added", [](Frame&, neg::Params& p) { p.Dust.Spots.push_back({0.5, 0.5, 0.01}); }, false},
      {"engine", [](Frame&, neg::Params& p) { p.Dust.Engine = "classic"; }, false},
      {"hair", [](Frame&, neg::Params& p) { p.Dust.Hair = "faint"; }, false},
      {"sensitivity", [](Frame&, neg::Params& p) { p.Dust.Sensitivity = 0.8; }, false},
      {"mode", [](Frame&, neg::Params& p) { p.Mode = "bw"; }, false},
      {"files", [](Frame& f, neg::Params&) { f.files.push_back({"b.tif", 6, 1}); }, false},
      {"file size", [](Frame& f, neg::Params&) { f.files[0].size++; }, false},
  };
  for (const auto& k : cases) {
    // Each case changes fresh copies, so its effect on the key does not mix with that of the case
    // before.
    Frame g = f;
    neg::Params p = f.params;
    k.change(g, p);
    EXPECT_EQ(c.dustKey(g, p) == base, k.same) << k.name;
  }
  // One spot moved within a list.
  neg::Params two = f.params;
  two.Dust.Spots = {{0.1, 0.1, 0.01}, {0.2, 0.2, 0.01}};
  neg::Params moved = two;
  // Only the second spot's X moves, from 0.2 to 0.21; a key that took in just the number of spots
  // or the first one would miss it.
  moved.Dust.Spots[1].X = 0.21;
  EXPECT_NE(c.dustKey(f, two), c.dustKey(f, moved));

  // The roll's flat field.
  lib->UpdateRoll(roll, [](library::Roll& r) { r.flatRev = 2; });
  // The frame copy f has not changed, so the difference can only come from the roll, which dustKey
  // must look up in the library. The flat's revision and its presence are tested one after the
  // other.
  const std::string rev2 = c.dustKey(f, f.params);
  EXPECT_NE(rev2, base);
  lib->UpdateRoll(roll, [](library::Roll& r) { r.hasFlat = true; });
  EXPECT_NE(c.dustKey(f, f.params), rev2);
}

// Masks are told apart by the dust model they were made with: a mask of
// one model is never found under another, and a fresh one is computed.
TEST_F(DustCacheTest, MaskOfAnotherDustModelIsNotFound) {
  std::string model = "classic";
  // Holds the string by reference: assigning to model later changes the answer the cache gets, as
  // if another network had been installed while it runs.
  svc.dustModel = [&model](const imgproc::DustOptions&) { return model; };
  DustCache c(*lib, svc);
  const Frame f = frame();
  const std::string classicKey = c.dustKey(f, f.params);
  c.saveDust(60, 40, patternMask(60, 40, 5), f, f.params);
  ASSERT_TRUE(c.dustCached(f, f.params));

  const std::string weightsA = base::SHA256Hex(std::string_view("weights A"));
  model = weightsA;
  const std::string keyA = c.dustKey(f, f.params);
  EXPECT_NE(keyA, classicKey);
  EXPECT_FALSE(c.dustCached(f, f.params));
  EXPECT_FALSE(c.readDust(f, f.params));
  EXPECT_FALSE(c.loadDust(60, 40, f, f.params));
  EXPECT_FALSE(c.fullDustAt(30, 20, f, f.params));
  const int before = loads;
  // The frame and its settings are the same as for the saved mask, yet the picture is decoded
  // again, because the file on disk carries the key of the other model.
  c.precomputeDust(frameId);
  EXPECT_EQ(loads, before + 1);
  EXPECT_TRUE(c.dustCached(f, f.params));

  model = base::SHA256Hex(std::string_view("weights B"));
  EXPECT_NE(c.dustKey(f, f.params), keyA);
  EXPECT_FALSE(c.readDust(f, f.params));
  // The same model gives the same key again.
  model = weightsA;
  // The lookups under the second model wrote nothing, so the file still holds the mask made under
  // the first and is found again.
  EXPECT_EQ(c.dustKey(f, f.params), keyA);
  EXPECT_TRUE(c.readDust(f, f.params));
}

// The default identity is that of the network file KV_DUST_MODEL names when
// the network engine runs, and "classic" when the rule-based one does. The
// dust loader reads the variable once per process (each test runs in a
// process of its own).
TEST_F(DustCacheTest, KeyCarriesTheDustFileOfTheVariable) {
  int floats = 0;
  const std::string header = nn::testing::unetHeader("dust", 3, 1, {4, 6}, &floats);
  // unetHeader reports through floats how many weights the header describes, and the file gets
  // exactly that many. The values do not matter here, only that the file loads and has a known
  // hash.
  const std::string content = nn::testing::kvnnFile(header, std::vector<float>(size_t(floats), 0.25f));
  testutil::writeFile(dir / "dust.kvnn", content);
  ::setenv("KV_DUST_MODEL", (dir / "dust.kvnn").c_str(), 1);
  DustCache c(*lib, svc);
  const Frame f = frame();
  struct Case {
    std::string engine;
    bool autoOn;
    std::string model;
  };
  // The network's hash counts only if the engine is "ai" and automatic detection is on. With
  // detection off no network runs, so the last case must give "classic" despite its engine.
  const std::vector<Case> cases = {
      {"ai", true, base::SHA256Hex(content)},
      {"classic", true, "classic"},
      // Without a GPU device the automatic choice is the rule-based engine.
      {"", true, "classic"},
      {"ai", false, "classic"},
  };
  for (const auto& k : cases) {
    neg::Params p = f.params;
    p.Dust.Engine = k.engine;
    p.Dust.Auto = k.autoOn;
    // Flat false and revision 0 are the state of the roll that SetUp created.
    EXPECT_EQ(c.dustKey(f, p), dustKeyOf(f.files, false, 0, p.Dust, p.Mode, k.model)) << k.engine << k.autoOn;
  }
  ::unsetenv("KV_DUST_MODEL");
}

TEST_F(DustCacheTest, SavedMaskIsReadBackOnlyUnderItsKeyAndSize) {
  DustCache c(*lib, svc);
  const Frame f = frame();
  EXPECT_FALSE(c.readDust(f, f.params));
  EXPECT_FALSE(c.dustCached(f, f.params));
  const auto mask = patternMask(60, 40, 5);
  c.saveDust(60, 40, mask, f, f.params);
  EXPECT_TRUE(c.dustCached(f, f.params));
  auto m = c.readDust(f, f.params);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->mask, mask);
  EXPECT_EQ(c.loadDust(60, 40, f, f.params), mask);
  // 40 x 60 has the same 2400 pixels as 60 x 40, so the stored sides must be compared one by one,
  // not by their product.
  EXPECT_FALSE(c.loadDust(40, 60, f, f.params));
  EXPECT_FALSE(c.loadDust(60, 39, f, f.params));
  // The stored mask is full size; a preview of 30 x 20 gets it reduced by two in each direction.
  // One column more than stored, as below, would need scaling up and gives nothing.
  EXPECT_EQ(c.fullDustAt(30, 20, f, f.params), scaleDustDown(mask, 60, 40, 30, 20));
  EXPECT_FALSE(c.fullDustAt(61, 40, f, f.params));

  struct stat st {};
  ASSERT_EQ(::stat(c.dustPath(f).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  neg::Params other = f.params;
  other.Dust.Spots.push_back({0.5, 0.5, 0.1});
  EXPECT_FALSE(c.dustCached(f, other));
  EXPECT_FALSE(c.readDust(f, other));
  EXPECT_FALSE(c.fullDustAt(30, 20, f, other));

  // A mask of the wrong length is not written over the good one.
  c.saveDust(60, 40, std::vector<uint8_t>(10, 1), f, other);
  // Had the ten bytes been written, the file would now carry the key of the other settings and
  // this lookup would fail.
  EXPECT_TRUE(c.dustCached(f, f.params));

  // A damaged file is no mask, silently; dustCached only looks at the header.
  std::string bytes = testutil::readFile(c.dustPath(f));
  testutil::writeFile(c.dustPath(f), bytes.substr(0, bytes.size() - 5));
  EXPECT_FALSE(c.readDust(f, f.params));
  // Magic, version and key need 37 bytes, so with 36 even the header check cannot find a full key.
  testutil::writeFile(c.dustPath(f), bytes.substr(0, 36));
  EXPECT_FALSE(c.dustCached(f, f.params));
}

TEST_F(DustCacheTest, ConcurrentSavesLeaveOneCompleteFileAndNoTemporaries) {
  DustCache c(*lib, svc);
  const Frame f = frame();
  constexpr int kWriters = 8;
  std::vector<std::vector<uint8_t>> masks;
  // All masks have one size and are saved under one key, so only their contents tell the writers
  // apart. A file mixed from two writers would match none of them.
  for (int i = 0; i < kWriters; i++) masks.push_back(patternMask(500, 300, static_cast<uint32_t>(i)));
  std::atomic<bool> stop{false};
  std::atomic<int> badReads{0};
  std::thread reader([&] {
    while (!stop) {
      // No mask at all is accepted, since the reader may start before the first save; a mask that
      // no writer made is what counts as bad.
      if (auto m = c.readDust(f, f.params)) {
        if (std::find(masks.begin(), masks.end(), m->mask) == masks.end()) badReads++;
      }
    }
  });
  std::vector<std::thread> ts;
  for (int i = 0; i < kWriters; i++) {
    ts.emplace_back([&, i] {
      for (int round = 0; round < 5; round++) c.saveDust(500, 300, masks[static_cast<size_t>(i)], f, f.params);
    });
  }
  for (auto& t : ts) t.join();
  // Set only after all writers are joined, so the reader runs alongside every save.
  stop = true;
  reader.join();
  EXPECT_EQ(badReads, 0);
  auto m = c.readDust(f, f.params);
  ASSERT_TRUE(m);
  EXPECT_NE(std::find(masks.begin(), masks.end(), m->mask), masks.end());
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(fs::path(c.dustPath(f)).parent_path())) {
    names.push_back(e.path().filename().string());
  }
  // Compares the whole folder listing, so a single temporary file left behind by any of the 40
  // saves fails the test.
  EXPECT_EQ(names, std::vector<std::string>{frameId + ".msk"});
}

TEST_F(DustCacheTest, PrecomputeRunsOnlyWhenNeeded) {
  // Spots drawn by hand with detection off must not cause a decode, and neither must mode "pos",
  // even with detection on.
  const struct {
    const char* name;
    std::function<void(Frame&)> setup;
    bool loads;
  } cases[] = {
      {"auto off", [](Frame& f) { f.params.Dust.Auto = false; f.params.Dust.Spots = {{0.5, 0.5, 0.1}}; }, false},
      {"positive", [](Frame& f) { f.params.Mode = "pos"; }, false},
      {"auto", [](Frame&) {}, true},
  };
  for (const auto& k : cases) {
    // The cases share one stored frame, so each starts from the same settings again before its own
    // change.
    lib->UpdateFrame(frameId, [&](Frame& f) {
      f.params.Mode = "c41";
      f.params.Dust = {};
      f.params.Dust.Auto = true;
      k.setup(f);
      return false;
    });
    // Otherwise a mask left by an earlier case could be found and hide whether this one had to
    // compute.
    fs::remove_all(lib->RollDir(roll) + "/cache/dust");
    DustCache c(*lib, svc);
    loads = 0;
    c.precomputeDust(frameId);
    EXPECT_EQ(loads > 0, k.loads) << k.name;
    EXPECT_EQ(c.dustCached(frame(), frame().params), k.loads) << k.name;
  }
  DustCache c(*lib, svc);
  // An unknown frame must be passed over quietly; an exception would fail the test.
  c.precomputeDust("no-such-frame");
}

TEST_F(DustCacheTest, PrecomputeStoresTheMaskAndRaisesSrcRev) {
  DustCache c(*lib, svc);
  const int64_t src0 = frame().srcRev;
  c.precomputeDust(frameId);
  EXPECT_EQ(loads, 1);
  const Frame f = frame();
  // Storing the mask raises srcRev by exactly one, so whoever compares revisions can see that the
  // frame's source picture changed.
  EXPECT_EQ(f.srcRev, src0 + 1);
  EXPECT_EQ(c.loadDust(60, 40, f, f.params), patternMask(60, 40, 11));
  // Cached now: no second decode, no second source change.
  c.precomputeDust(frameId);
  EXPECT_EQ(loads, 1);
  EXPECT_EQ(frame().srcRev, src0 + 1);
}

TEST_F(DustCacheTest, PrecomputeFailuresLeaveNoMask) {
  const struct {
    const char* name;
    bool failLoad, noMask;
  } cases[] = {{"decode fails", true, false}, {"no GPU mask", false, true}};
  for (const auto& k : cases) {
    failLoad = k.failLoad;
    noMask = k.noMask;
    DustCache c(*lib, svc);
    const Frame before = frame();
    // Neither the exception from loadFull nor a missing mask may reach the caller, and the frame's
    // revision must stay where it was.
    EXPECT_NO_THROW(c.precomputeDust(frameId)) << k.name;
    const Frame after = frame();
    EXPECT_FALSE(c.dustCached(after, after.params)) << k.name;
    EXPECT_EQ(after.rev, before.rev) << k.name;
  }
}

TEST_F(DustCacheTest, SettingsChangedDuringComputeKeepSrcRev) {
  DustCache c(*lib, svc);
  const int64_t src0 = frame().srcRev;
  // Changes the sensitivity once the picture is decoded. The mask being computed belongs to the
  // old settings, so it must not be announced through srcRev as one for the new ones.
  onDetect = [&] {
    lib->UpdateFrame(frameId, [](Frame& f) {
      f.params.Dust.Sensitivity = 0.9;
      return false;
    });
  };
  c.precomputeDust(frameId);
  const Frame f = frame();
  EXPECT_EQ(f.srcRev, src0);
  // The stored file carries the older key.
  EXPECT_FALSE(c.dustCached(f, f.params));
}

TEST_F(DustCacheTest, ScheduleRunsOnceTwoSecondsAfterTheLastCall) {
  base::FakeClock clock;
  DustCache c(*lib, svc, clock);
  const int64_t src0 = frame().srcRev;
  using std::chrono::milliseconds;
  c.scheduleDust(frameId);
  // Waits until the cache's thread is asleep on the clock; advancing earlier could pass before its
  // timer exists.
  clock.BlockUntilTimers(1);
  clock.Advance(milliseconds(400));
  c.scheduleDust(frameId);
  clock.Advance(milliseconds(400));
  c.scheduleDust(frameId);  // due at 2.8 s
  // At 2.0 s the first wait ends and the thread waits again for the rest.
  clock.Advance(milliseconds(1200));
  // A thread that ran now instead would leave no timer behind.
  ASSERT_TRUE(testutil::eventually([&] { return clock.PendingTimers() == 1 || loads > 0; }));
  EXPECT_EQ(loads, 0);
  // Brings the clock to 2.799 s, one millisecond before the due time, so the next step of 1 ms
  // shows the exact moment of the run.
  clock.Advance(milliseconds(799));
  ASSERT_TRUE(testutil::eventually([&] { return clock.PendingTimers() == 1 || loads > 0; }));
  EXPECT_EQ(loads, 0);
  clock.Advance(milliseconds(1));
  ASSERT_TRUE(testutil::eventually([&] { return loads == 1; }));
  // Polled separately because loads goes up at the start of the decode, before the mask is stored
  // and srcRev raised.
  EXPECT_TRUE(testutil::eventually([&] { return frame().srcRev == src0 + 1; }));

  // The entry is gone: a later call waits again and runs again (the mask is
  // cached by now, so nothing is decoded).
  lib->UpdateFrame(frameId, [](Frame& f) {
    // A new sensitivity gives a new key, so the stored mask no longer matches and the second run
    // decodes again, taking loads to 2.
    f.params.Dust.Sensitivity = 0.3;
    return false;
  });
  c.scheduleDust(frameId);
  clock.BlockUntilTimers(1);
  clock.Advance(std::chrono::seconds(2));
  EXPECT_TRUE(testutil::eventually([&] { return loads == 2; }));
}

TEST_F(DustCacheTest, DestructionEndsPendingWaits) {
  base::FakeClock clock;
  {
    // The clock is declared outside the block and outlives the cache. It is never advanced, so the
    // wait cannot run out: the destructor itself has to end it, and without decoding.
    DustCache c(*lib, svc, clock);
    c.scheduleDust(frameId);
    clock.BlockUntilTimers(1);
  }
  EXPECT_EQ(loads, 0);
}

}  // namespace
}  // namespace pelorin::server
