/*
 * Exercises the frame pipeline end to end: which source files are decoded, how exposures merge,
 * when the flat field applies, and how proxies, thumbnails, metadata and analyses are cached and
 * replaced. Most tests build an Env, whose fake services answer pictures by file path and count
 * their calls, so a test tells a cache hit from a decode by a counter that did not move. Frames
 * are passed by value, so a test has to take the record an update returns, or read it again, to
 * see new revisions. The oracle tests at the end use the real services and compare with outside
 * tools, and are skipped where a tool or the raw fixtures are absent.
 */
#include "server/cache.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <thread>

#include "base/error.h"
#include "base/file.h"
#include "base/testing/testutil.h"
#include "imgproc/flat.h"
#include "imgproc/half.h"
#include "server/servicefakes.h"
#include "server/testing/pictures.h"

namespace pelorin::server {
namespace {

namespace fs = std::filesystem;
using library::FileRef;
using library::Frame;
using testutil::TempDir;

// With every sample equal, one sample is enough to tell which source a result came from and what
// arithmetic was done to it.
imgproc::RGBPtr flatPic(int w, int h, float v) {
  auto p = imgproc::NewRGB(w, h);
  std::fill(p->Pix.begin(), p->Pix.end(), v);
  return p;
}

// Keeps the frame's order, so a comparison with the wanted list checks the order as well as the
// choice.
std::vector<std::string> names(const std::vector<FileRef>& files) {
  std::vector<std::string> out;
  for (const auto& f : files) out.push_back(f.name);
  return out;
}

// Sorted, because directory iteration has no fixed order and the tests compare the whole list. A
// folder that does not exist gives an empty list through the error code.
std::vector<std::string> filesIn(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// A library with one roll, the fake picture services and a cache over them.
struct Env {
  // Members are destroyed in reverse order, and that order matters: the cache goes first, then the
  // fakes and the library it refers to, and the folder they work in goes last.
  TempDir tmp;
  std::unique_ptr<library::Library> lib = library::Library::Open(tmp / "lib");
  testing::FakeServices fake;
  std::atomic<int> needRaws{0};
  // A copy of the roll's record. Whoever updates the roll must assign the result back here, as
  // giveFlat does, or later checks of hasFlat see the old state.
  library::Roll roll;
  std::unique_ptr<Cache> cache;

  // realServices: the real loader and analysis instead of the fakes.
  explicit Env(bool realServices = false) {
    library::Roll r;
    r.name = "Test";
    r.created = base::Time::Date(2024, 5, 1, 12, 0, 0, 0);
    roll = lib->CreateRoll(r);
    CacheHooks hooks;
    // Takes the place of the real hook and only counts. It captures this, so the counter must
    // outlive the cache, which its place before the cache member ensures.
    hooks.needRaw = [this](library::Library&, const Frame&) { ++needRaws; };
    cache = std::make_unique<Cache>(*lib, realServices ? RealServices() : fake.services(), hooks);
  }

  // A frame whose files load as the given pictures.
  Frame add(const std::vector<std::pair<std::string, imgproc::RGBPtr>>& files, const std::string& mode = "c41",
            const std::vector<double>& evs = {}, const imgproc::Meta& meta = {}) {
    // The stored bytes are a placeholder, since the fake loader goes by path and not by content. A
    // null picture leaves the file in the library but unknown to the fake, so loading it fails.
    // Files beyond the end of evs get offset 0.
    std::vector<library::NamedData> data;
    for (size_t i = 0; i < files.size(); i++) {
      library::NamedData d;
      d.Name = files[i].first;
      d.Data = "x";
      d.EV = i < evs.size() ? evs[i] : 0;
      data.push_back(d);
    }
    Frame f = lib->AddFrame(roll.id, "import", data);
    // The pictures can be registered only after AddFrame, because the path is made from the new
    // frame and the name the library gave the file.
    for (size_t i = 0; i < files.size(); i++)
      if (files[i].second) fake.put(lib->RawPath(f, f.files[i].name), *files[i].second, meta);
    return setMode(f.id, mode);
  }

  // The callback's return value says whether the source changed: true raises srcRev and so the
  // proxy's key, false leaves it. A change of mode keeps the proxy's name as it was.
  Frame setMode(const std::string& id, const std::string& mode) {
    return lib->UpdateFrame(id, [&](Frame& fr) {
      fr.params.Mode = mode;
      return false;
    });
  }

  // Gives the roll a flat field that halves every sample.
  void giveFlat() {
    // A 2 x 2 grid with three channels needs 12 gains. A gain of 2 turns a sample of 0.5 into
    // 0.25, which is how the tests recognise that the field was applied.
    imgproc::Flat fl;
    fl.GW = 2;
    fl.GH = 2;
    fl.Gain.assign(12, 2.0f);
    fl.Save(lib->FlatDir(roll.id) + "/gain.bin");
    // hasFlat makes the cache look for gain.bin, and the higher flatRev changes the proxy key, so
    // proxies made without the field are no longer found.
    roll = lib->UpdateRoll(roll.id, [](library::Roll& r) {
      r.hasFlat = true;
      r.flatRev++;
    });
  }

  // Reads the stored record again, as the Frame a test holds does not follow later updates. The id
  // must exist.
  Frame frame(const std::string& id) { return *lib->Frame(id); }
};

// The first group with a file in it wins whole and later groups are ignored, so a raw beside its
// JPEG gives the raw alone. JPEG and PNG share one group, and "dir.tif/file" has no extension
// because a slash follows its last dot.
TEST(Cache, SourceGroups) {
  struct Case {
    std::vector<std::string> files;
    std::vector<std::string> want;
  } cases[] = {
      {{"a.jpg", "a.CR3"}, {"a.CR3"}},
      {{"a.png", "a.tif"}, {"a.tif"}},
      {{"b.heic", "b.JPEG", "c.png"}, {"b.heic"}},
      {{"x.jpg", "y.PNG", "z.txt"}, {"x.jpg", "y.PNG"}},
      {{"c.nef", "d.dng", "e.tiff"}, {"c.nef", "d.dng"}},
      {{"dir.tif/file"}, {}},
      {{"noext", "notes.txt"}, {}},
  };
  for (const auto& c : cases) {
    Frame f;
    for (const auto& n : c.files) f.files.push_back(FileRef{n, 1, 0});
    EXPECT_EQ(names(sourceFiles(f)), c.want) << c.files[0];
  }
  EXPECT_TRUE(isRawExt("A.RAF"));
  // Without a dot there is no extension, so a bare "raf" is not a raw name.
  EXPECT_FALSE(isRawExt("raf"));
  EXPECT_FALSE(isRawExt("x.raf/y"));
  EXPECT_TRUE(allJPEG({FileRef{"a.JPG", 0, 0}, FileRef{"b.jpeg", 0, 0}}));
  EXPECT_FALSE(allJPEG({FileRef{"a.jpg", 0, 0}, FileRef{"b.png", 0, 0}}));
}

TEST(Cache, MergeExposures) {
  // ev 0 and 2, 0.5 in both: (0.5·1·1 + 0.5·0.25·3) / 4.
  auto a = flatPic(3, 2, 0.5f), b = flatPic(3, 2, 0.5f);
  // The picture taken at +2 stops is scaled by 1/4 and weighs 3 against the first one's 1, so the
  // sum is 0.5 + 0.375 = 0.875, and 0.875 / 4 = 0.21875.
  auto m = mergeExposures({a, b}, {0, 2});
  ASSERT_EQ(m->W, 3);
  ASSERT_EQ(m->H, 2);
  for (float v : m->Pix) EXPECT_FLOAT_EQ(v, 0.21875f);

  // A clipped sample in the first counts with weight 0.0001.
  a->Pix[4] = 0.95f;
  m = mergeExposures({a, b}, {0, 2});
  // This comes to about 0.125, which is the second picture's 0.5 · 0.25: the clipped sample has
  // next to no say.
  const float want = (0.95f * 0.0001f + 0.5f * 0.25f * 3) / (0.0001f + 3);
  EXPECT_NEAR(m->Pix[4], want, 1e-6);
  // The neighbouring sample keeps the ordinary result, so the weight is chosen for each sample and
  // not for a whole picture.
  EXPECT_FLOAT_EQ(m->Pix[3], 0.21875f);

  // Negative offsets weigh 1 and scale up.
  m = mergeExposures({flatPic(1, 1, 0.2f), flatPic(1, 1, 0.1f)}, {0, -1});
  // At -1 stop the 0.1 is doubled to 0.2, and two values of 0.2 with weight 1 average to 0.2.
  EXPECT_FLOAT_EQ(m->Pix[0], (0.2f + 0.2f) / 2);

  // The message names the size of the picture that differs first and the first picture's size
  // after it.
  EXPECT_EQ(testutil::errorText([&] { mergeExposures({a, flatPic(2, 2, 0.5f)}, {0, 1}); }),
            "merge: exposures differ in size (2x2 vs 3x2)");
}

// The two files of each frame hold different values, so the sample shows which one was used, and
// the load count shows that the other was not decoded and thrown away.
TEST(Cache, LoadSourceDecodesTheFirstGroupOnly) {
  Env e;
  Frame f = e.add({{"a.jpg", flatPic(4, 4, 0.9f)}, {"a.cr3", flatPic(4, 4, 0.3f)}});
  auto l = e.cache->loadSource(false, f);
  EXPECT_FLOAT_EQ(l.Picture->Pix[0], 0.3f);
  EXPECT_EQ(e.fake.loads.load(), 1);
  // The originals are asked for once per frame, not once per file: this frame has two.
  EXPECT_EQ(e.needRaws.load(), 1);

  // The counter runs on over both frames, so 2 means one more load for this one.
  Frame g = e.add({{"b.png", flatPic(4, 4, 0.9f)}, {"b.tif", flatPic(4, 4, 0.4f)}});
  EXPECT_FLOAT_EQ(e.cache->loadSource(false, g).Picture->Pix[0], 0.4f);
  EXPECT_EQ(e.fake.loads.load(), 2);
}

TEST(Cache, LoadSourceErrors) {
  Env e;
  Frame none = e.add({{"notes.txt", nullptr}});
  EXPECT_EQ(testutil::errorText([&] { e.cache->loadSource(false, none); }),
            "frame " + none.id + " has no image files");

  // JPEG and PNG are in one group, so both files are decoded and the second one's failure fails
  // the whole frame instead of leaving it with one exposure.
  Frame broken = e.add({{"a.jpg", flatPic(2, 2, 0.5f)}, {"b.png", nullptr}});
  const std::string msg = testutil::errorText([&] { e.cache->loadSource(false, broken); });
  // Finding the text at position 0 makes this a check of the beginning only. The reason after
  // "open " may differ between systems and is left out.
  EXPECT_EQ(msg.rfind(broken.files[1].name + ": open ", 0), 0u) << msg;
  // The decode slot came back on the failing path.
  EXPECT_EQ(e.cache->decodesRunning(), 0);

  // Here both loads succeed and the failure comes from mergeExposures, whose text reaches the
  // caller unchanged.
  Frame sized = e.add({{"a.jpg", flatPic(3, 2, 0.5f)}, {"b.png", flatPic(2, 2, 0.5f)}});
  EXPECT_EQ(testutil::errorText([&] { e.cache->loadSource(false, sized); }),
            "merge: exposures differ in size (2x2 vs 3x2)");

  CacheHooks hooks;
  // The slot is held from the preparation of the originals on, so a throwing hook is a way out of
  // its own that has to give the slot back. The library and frame are the same as before, only the
  // cache is new.
  hooks.needRaw = [](library::Library&, const Frame&) { throw base::Error("roll archives aren't built yet"); };
  Cache c(*e.lib, e.fake.services(), hooks);
  EXPECT_EQ(testutil::errorText([&] { c.loadSource(false, sized); }), "roll archives aren't built yet");
  EXPECT_EQ(c.decodesRunning(), 0);
}

// A negative gets the field unless its file was scanned. In "pos" mode one file, or a JPEG with a
// PNG, goes without, while a bracket of three JPEGs still gets it.
TEST(Cache, FlatFieldRules) {
  struct Case {
    const char* what;
    std::vector<std::string> files;
    std::string mode;
    bool scanned;
    bool applied;
  } cases[] = {
      {"single", {"a.jpg"}, "c41", false, true},
      {"single pos", {"a.jpg"}, "pos", false, false},
      {"scanned tiff", {"a.tif"}, "c41", true, false},
      {"two files", {"a.jpg", "b.png"}, "c41", false, true},
      {"two files pos", {"a.jpg", "b.png"}, "pos", false, false},
      {"bracket", {"a.jpg", "b.jpg", "c.jpg"}, "c41", false, true},
      {"bracket pos", {"a.jpg", "b.jpg", "c.jpg"}, "pos", false, true},
  };
  Env e;
  // The field is there before any frame is added, so whether it is applied depends on the case
  // alone.
  e.giveFlat();
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, imgproc::RGBPtr>> files;
    for (const auto& n : c.files) files.emplace_back(n, flatPic(4, 4, 0.5f));
    imgproc::Meta meta;
    meta.Scanned = c.scanned;
    Frame f = e.add(files, c.mode, {}, meta);
    auto l = e.cache->loadSource(false, f);
    // All files at ev 0 merge to 0.5; the flat field halves it.
    EXPECT_FLOAT_EQ(l.Picture->Pix[5], c.applied ? 0.25f : 0.5f) << c.what;
  }
}

TEST(Cache, GrainReductionUnavailableUsesThePicture) {
  Env e;
  Frame f = e.add({{"a.jpg", flatPic(4, 4, 0.5f)}});
  f = e.lib->UpdateFrame(f.id, [](Frame& r) {
    r.params.Grain = 0.5;
    return false;
  });
  auto l = e.cache->loadSource(false, f);
  // The count is what shows that the reducer was asked. The sample check cannot, since it expects
  // the picture to keep its 0.5.
  EXPECT_EQ(e.fake.grainCalls.load(), 1);
  EXPECT_FLOAT_EQ(l.Picture->Pix[0], 0.5f);
}

// The long edge is brought down to 2000 whichever side it is: 3000 x 1500 shrinks by 2/3 to 2000 x
// 1000, and 1000 x 4000 by half to 500 x 2000. A picture already below 2000 is not enlarged.
TEST(Cache, ProxySizes) {
  struct Case {
    int w, h;
    int pw, ph;
  } cases[] = {{1500, 1000, 1500, 1000}, {3000, 1500, 2000, 1000}, {1000, 4000, 500, 2000}};
  Env e;
  for (const auto& c : cases) {
    Frame f = e.add({{"a.tif", flatPic(c.w, c.h, 0.25f)}});
    auto [p, meta] = e.cache->Proxy(f);
    EXPECT_EQ(p->W, c.pw);
    EXPECT_EQ(p->H, c.ph);
    // The record takes the decoded size before the fit.
    Frame after = e.frame(f.id);
    EXPECT_EQ(after.width, c.w);
    EXPECT_EQ(after.height, c.h);
    const std::string kvh = e.lib->CacheDir(f.id) + "/proxy-0-0.kvh";
    struct stat st{};
    ASSERT_EQ(::stat(kvh.c_str(), &st), 0);
    // The header takes 12 bytes, the magic and two 4-byte sizes, and each pixel takes three 2-byte
    // half floats. For 1500 x 1000 that is 9,000,012 bytes.
    EXPECT_EQ(st.st_size, 12 + 6 * int64_t{c.pw} * c.ph);
    // A renamed file keeps the permissions of the temporary one it was written as, so the mode of
    // the final file needs a check of its own.
    EXPECT_EQ(st.st_mode & 0777, 0644u);
  }
}

// A full size in the metadata goes into the record as it is. Without one, a raw frame is recorded
// at twice the decoded size, 100 x 50 as 200 x 100, while ProxySizes shows other files keeping the
// decoded size.
TEST(Cache, ProxyRecordsTheFullSize) {
  struct Case {
    int fullW, fullH;
    bool raw;
    int64_t w, h;
  } cases[] = {{0, 0, true, 200, 100}, {6000, 4000, false, 6000, 4000}, {6000, 4000, true, 6000, 4000}};
  Env e;
  for (const auto& c : cases) {
    imgproc::Meta m;
    m.FullW = c.fullW;
    m.FullH = c.fullH;
    m.Raw = c.raw;
    Frame f = e.add({{c.raw ? "a.nef" : "a.tif", flatPic(100, 50, 0.25f)}}, "c41", {}, m);
    e.cache->Proxy(f);
    Frame after = e.frame(f.id);
    EXPECT_EQ(after.width, c.w);
    EXPECT_EQ(after.height, c.h);
  }
}

// Either automatic dust or a single spot starts the healing. A cached mask saves the detection but
// not the inpainting, and in "pos" mode the cached mask is not used and detection runs anyway.
TEST(Cache, ProxyHealsWhenDustIsAutoOrHasSpots) {
  struct Case {
    bool autoOn;
    bool spots;
    bool cachedMask;
    std::string mode;
    int masks, inpaints;
  } cases[] = {
      {false, false, false, "c41", 0, 0}, {true, false, false, "c41", 1, 1}, {false, true, false, "c41", 1, 1},
      {true, false, true, "c41", 0, 1},   {true, false, true, "pos", 1, 1},
  };
  for (const auto& c : cases) {
    // A new Env for each case starts the fake's counters at 0, so the expected numbers are
    // absolute.
    Env e;
    CacheHooks hooks;
    hooks.needRaw = [](library::Library&, const Frame&) {};
    std::atomic<int> asked{0};
    if (c.cachedMask)
      hooks.fullDustAt = [&](int64_t w, int64_t h, const Frame&, const neg::Params&) {
        ++asked;
        // The mask has the size that was asked for and marks nothing, yet inpainting is still
        // expected once: an empty mask is an answer, unlike no mask at all.
        return std::optional<std::vector<uint8_t>>(std::vector<uint8_t>(static_cast<size_t>(w * h), 0));
      };
    Cache cache(*e.lib, e.fake.services(), hooks);
    Frame f = e.add({{"a.tif", flatPic(20, 10, 0.5f)}}, c.mode);
    f = e.lib->UpdateFrame(f.id, [&](Frame& r) {
      r.params.Dust.Auto = c.autoOn;
      if (c.spots) r.params.Dust.Spots.push_back({0.5, 0.5, 0.1});
      return false;
    });
    cache.Proxy(f);
    EXPECT_EQ(e.fake.dustMasks.load(), c.masks) << c.autoOn << c.spots << c.cachedMask << c.mode;
    EXPECT_EQ(e.fake.inpaints.load(), c.inpaints) << c.autoOn << c.spots << c.cachedMask << c.mode;
  }
}

TEST(Cache, ProxyFileRebuildAndReplacement) {
  Env e;
  Frame f = e.add({{"a.tif", flatPic(40, 20, 0.25f)}});
  const std::string dir = e.lib->CacheDir(f.id);
  auto first = e.cache->Proxy(f).first;
  EXPECT_EQ(e.fake.loads.load(), 1);
  // Comparing pointers shows that the same shared picture came back, not an equal one built again.
  EXPECT_EQ(e.cache->Proxy(f).first, first);  // memory hit

  // A fresh cache reads the file back without decoding.
  Cache second(*e.lib, e.fake.services(), CacheHooks{[](library::Library&, const Frame&) {}, {}});
  auto back = second.Proxy(f).first;
  EXPECT_EQ(e.fake.loads.load(), 1);
  // The samples are 0.25, which a half float holds exactly, so the picture read from the file can
  // be compared without a tolerance.
  EXPECT_EQ(back->Pix, first->Pix);

  // A damaged or deleted file is rebuilt from the source.
  for (const char* damage : {"truncate", "magic", "delete", "huge"}) {
    // Each round needs a new cache, because the memory of an older one would answer before the
    // damaged file is looked at. The rebuild at the end of a round also leaves a whole file for
    // the next one to damage.
    Cache c(*e.lib, e.fake.services(), CacheHooks{[](library::Library&, const Frame&) {}, {}});
    const std::string kvh = dir + "/proxy-0-0.kvh";
    std::string bytes = testutil::readFile(kvh);
    if (std::string(damage) == "truncate") testutil::writeFile(kvh, bytes.substr(0, bytes.size() - 1));
    // The length stays right here, so only a check of the magic can reject the file.
    if (std::string(damage) == "magic") testutil::writeFile(kvh, "KVH2" + bytes.substr(4));
    if (std::string(damage) == "delete") fs::remove(kvh);
    // 6·W·H of 65536 x 65536 wraps to 0 in 32 bits.
    if (std::string(damage) == "huge") testutil::writeFile(kvh, std::string("KVH1\0\0\1\0\0\0\1\0", 12));
    const int before = e.fake.loads.load();
    c.Proxy(f);
    EXPECT_EQ(e.fake.loads.load(), before + 1) << damage;
    EXPECT_EQ(testutil::readFile(kvh).size(), 12u + 6 * 40 * 20) << damage;
  }

  // A new srcRev or flatRev replaces the file, and the thumbnail with it.
  e.cache->Thumb(f);
  // The whole folder is compared, here and below, so a file left over from an older revision fails
  // the test as surely as a missing new one.
  EXPECT_EQ(filesIn(dir), (std::vector<std::string>{"proxy-0-0.kvh", "thumb-" + std::to_string(f.rev) + "-proxy-0-0.jpg"}));
  // Returning true raises srcRev to 1. The result must go back into f, since the key is built from
  // the frame that is passed in.
  f = e.lib->UpdateFrame(f.id, [](Frame&) { return true; });
  e.cache->Thumb(f);
  EXPECT_EQ(filesIn(dir), (std::vector<std::string>{"proxy-1-0.kvh", "thumb-" + std::to_string(f.rev) + "-proxy-1-0.jpg"}));
  // Here f stays as it is: the second number of the key comes from the roll's record, not from the
  // frame.
  e.giveFlat();
  e.cache->Thumb(f);
  EXPECT_EQ(filesIn(dir), (std::vector<std::string>{"proxy-1-1.kvh", "thumb-" + std::to_string(f.rev) + "-proxy-1-1.jpg"}));

  // A new rev alone renders a new thumbnail from the same proxy.
  const int loads = e.fake.loads.load();
  // Returning false raises only rev, which is part of the thumbnail's name but not of the proxy's.
  f = e.lib->UpdateFrame(f.id, [](Frame&) { return false; });
  e.cache->Thumb(f);
  EXPECT_EQ(e.fake.loads.load(), loads);
  EXPECT_EQ(filesIn(dir), (std::vector<std::string>{"proxy-1-1.kvh", "thumb-" + std::to_string(f.rev) + "-proxy-1-1.jpg"}));
}

TEST(Cache, ProxyKeyWithoutRoll) {
  Env e;
  e.giveFlat();
  Frame f = e.add({{"a.tif", flatPic(4, 4, 0.25f)}});
  EXPECT_EQ(e.cache->proxyKey(f), "proxy-0-1");
  // The library has no such roll, so the flat revision falls back to 0, although the frame's
  // former roll is at 1.
  f.rollId = "19990101-gone";
  EXPECT_EQ(e.cache->proxyKey(f), "proxy-0-0");
}

TEST(Cache, LeastRecentlyUsedTwelve) {
  Env e;
  const base::Time t = base::Time::Date(2024, 1, 1, 0, 0, 0, 0);
  // Thirteen entries go into room for twelve, so k0, the oldest and never read since, is dropped.
  for (int i = 0; i < 13; i++) e.cache->put("k" + std::to_string(i), t, flatPic(1, 1, 0));
  EXPECT_EQ(e.cache->Len(), 12u);
  EXPECT_EQ(e.cache->get("k0", t), nullptr);
  // A hit moves k1 to the front, so k2 leaves next.
  EXPECT_NE(e.cache->get("k1", t), nullptr);
  // After the hit the order from the back is k2, k3 and so on, so this put pushes out k2 where k1
  // would have been next without the hit.
  e.cache->put("k13", t, flatPic(1, 1, 0));
  EXPECT_NE(e.cache->get("k1", t), nullptr);
  EXPECT_EQ(e.cache->get("k2", t), nullptr);
  // Another captured time is another frame that reused the id.
  EXPECT_EQ(e.cache->get("k1", t.Add(std::chrono::seconds(1))), nullptr);
}

TEST(Cache, ReusedIdsMissEveryEntry) {
  Env e;
  e.giveFlat();
  // A raw extension is needed here, because metaFor reads metadata from camera raw files only.
  Frame f = e.add({{"a.nef", flatPic(8, 8, 0.5f)}});
  raw::Image img;
  img.Model = "Old";
  e.fake.putRaw(e.lib->RawPath(f, f.files[0].name), img);
  EXPECT_EQ(e.cache->metaFor(f).Model, "Old");
  auto p1 = e.cache->Proxy(f).first;

  // The library deletes the frame with its cache folder; a new frame takes
  // the same id with another capture time.
  Frame g = f;
  // Id, srcRev and roll stay the same, so both frames have the same key. Only the capture time can
  // tell the two apart in memory.
  g.captured = f.captured.Add(std::chrono::seconds(1));
  // The proxy file holds a magic, a size and samples but no capture time, so the cache could not
  // tell that a file left here belongs to the old frame. Removing the folder is part of what makes
  // a reused id work.
  fs::remove_all(e.lib->CacheDir(f.id));
  img.Model = "New";
  e.fake.putRaw(e.lib->RawPath(f, f.files[0].name), img);
  e.fake.put(e.lib->RawPath(f, f.files[0].name), *flatPic(8, 8, 0.1f));
  EXPECT_EQ(e.cache->metaFor(g).Model, "New");
  auto p2 = e.cache->Proxy(g).first;
  EXPECT_NE(p1, p2);
  EXPECT_FLOAT_EQ(p2->Pix[0], 0.05f);  // the new source through the flat field
}

TEST(Cache, FlatFieldsKeepTheRollsCreatedTime) {
  Env e;
  e.giveFlat();
  auto first = e.cache->flat(e.roll.id);
  ASSERT_NE(first, nullptr);
  EXPECT_FLOAT_EQ(first->Gain[0], 2.0f);
  imgproc::Flat other;
  other.GW = 2;
  other.GH = 2;
  other.Gain.assign(12, 4.0f);
  other.Save(e.lib->FlatDir(e.roll.id) + "/gain.bin");
  // The file now holds gains of 4, but neither created nor flatRev has changed, so the loaded
  // field is still the one given out.
  EXPECT_EQ(e.cache->flat(e.roll.id), first);  // loaded once
  // A roll made anew under the same id and flat revision.
  e.lib->UpdateRoll(e.roll.id, [](library::Roll& r) { r.created = r.created.Add(std::chrono::seconds(1)); });
  auto second = e.cache->flat(e.roll.id);
  ASSERT_NE(second, nullptr);
  EXPECT_FLOAT_EQ(second->Gain[0], 4.0f);
  // A failed load is no flat field and is tried again.
  fs::remove(e.lib->FlatDir(e.roll.id) + "/gain.bin");
  // The raised revision is what turns the loaded entry into a miss. With the file removed alone,
  // the field in memory would still answer.
  e.lib->UpdateRoll(e.roll.id, [](library::Roll& r) { r.flatRev++; });
  EXPECT_EQ(e.cache->flat(e.roll.id), nullptr);
  // Nothing in the roll's record changes between the two calls, so the second one succeeds only
  // because the failure was not remembered.
  other.Save(e.lib->FlatDir(e.roll.id) + "/gain.bin");
  EXPECT_NE(e.cache->flat(e.roll.id), nullptr);
}

TEST(Cache, MetaForCachesTheEmptyMeta) {
  Env e;
  Frame f = e.add({{"a.nef", flatPic(8, 8, 0.5f)}});
  // The fake has no raw data for this path, so the read fails. The caller gets the empty metadata
  // instead of an error, and that answer is kept.
  imgproc::Meta m = e.cache->metaFor(f);
  EXPECT_FALSE(m.Raw);
  EXPECT_EQ(m.CamToSRGB, (std::array<float, 9>{1, 0, 0, 0, 1, 0, 0, 0, 1}));
  raw::Image img;
  img.Model = "Later";
  e.fake.putRaw(e.lib->RawPath(f, f.files[0].name), img);
  EXPECT_EQ(e.cache->metaFor(f).Model, "");  // read once per run

  Frame jpg = e.add({{"a.jpg", flatPic(8, 8, 0.5f)}});
  // Raw data is offered for the JPEG's path too, so an empty model shows that the extension
  // decides before the file is opened.
  e.fake.putRaw(e.lib->RawPath(jpg, jpg.files[0].name), img);
  EXPECT_EQ(e.cache->metaFor(jpg).Model, "");  // not a raw extension
}

// The stored light is scaled by the frame's exposure over the light's, divided by 2 to the power
// of the file's offset. With 1 against 4 and no offset the factor is 0.25, so 0.8 becomes 0.2.
// When neither exposure is known the light is used unscaled. When only one is known, or only one
// side is raw, there is no reference and the result is three zeros.
TEST(Cache, SlideLight) {
  Env e;
  e.giveFlat();
  imgproc::LightInfo li;
  li.Light = {0.8f, 0.6f, 0.4f};
  li.Raw = true;
  imgproc::Meta known;  // ISO 100, 1/100 s, f/1: relative exposure 1
  known.ISO = 100;
  known.ExposureSec = 0.01;
  known.FNumber = 1;
  known.Raw = true;
  imgproc::Meta unknown;
  unknown.Raw = true;
  struct Case {
    const char* what;
    double exposure;
    const imgproc::Meta* m;
    double ev;
    std::array<float, 3> want;
  } cases[] = {
      {"both known", 0.5, &known, 1, {0.8f, 0.6f, 0.4f}},  // factor 1/0.5/2 = 1
      {"both known ev 0", 4, &known, 0, {0.2f, 0.15f, 0.1f}},
      {"neither known", 0, &unknown, 0, {0.8f, 0.6f, 0.4f}},
      {"only r", 0, &known, 0, {0, 0, 0}},
      {"only e", 2, &unknown, 0, {0, 0, 0}},
      {"raw differs", 0, nullptr, 0, {0, 0, 0}},
  };
  for (const auto& c : cases) {
    li.Exposure = c.exposure;
    // The file is replaced for each case without touching the roll's revision, so slideLight has
    // to read it anew to give the expected values.
    li.Save(e.lib->FlatDir(e.roll.id) + "/light.json");
    Frame f = e.add({{"a.nef", flatPic(2, 2, 0.5f)}}, "e6", {c.ev});
    auto got = e.cache->slideLight(c.m, f);
    for (int i = 0; i < 3; i++) EXPECT_NEAR(got[i], c.want[i], 1e-6) << c.what;
    // Only slides get one.
    f.params.Mode = "c41";
    EXPECT_EQ(e.cache->slideLight(c.m, f), (std::array<float, 3>{})) << c.what;
  }
}

TEST(Cache, AnalyzeEmptyRecipeBecomesC41) {
  Env e;
  Frame f = e.add({{"a.tif", flatPic(20, 10, 0.5f)}}, "");
  e.cache->analyzeWith(f.id, false, false, std::nullopt);
  // analyzeWith returns nothing and f still holds the old recipe, so the outcome has to be read
  // from the library.
  Frame after = e.frame(f.id);
  EXPECT_EQ(after.params.Mode, "c41");
  EXPECT_EQ(after.params.Stock, "c41");
  EXPECT_DOUBLE_EQ(after.params.Dust.Sensitivity, 0.5);
  EXPECT_FLOAT_EQ(after.params.Base[1], 0.5f);
  EXPECT_TRUE(after.analyzed);
  EXPECT_EQ(e.fake.analyses.load(), 1);

  EXPECT_EQ(testutil::errorText([&] { e.cache->analyzeWith("20240101-nope-01", false, false, std::nullopt); }),
            "no such frame");
}

// The analysis works on its own copy of the recipe, and only its findings may be merged into the
// record as it stands when the analysis ends. Writing the whole copy back would undo edits made in
// the meantime.
TEST(Cache, AnalyzeKeepsConcurrentEditsAndUserCalibration) {
  Env e;
  Frame f = e.add({{"a.tif", flatPic(20, 10, 0.5f)}}, "c41");
  auto user = std::make_shared<neg::Calibration>();
  user->FromFrame = "chart-frame";
  f = e.lib->UpdateFrame(f.id, [&](Frame& r) {
    r.params.Calib = user;
    return false;
  });
  // The callback runs between analyzeWith's reading of the record and its writing, so the edit
  // below falls into exactly the window where it could be lost.
  e.fake.onAnalyze = [&](const imgproc::RGBPtr&, neg::Params& p) {
    // The user changes the contrast while the analysis runs.
    e.lib->UpdateFrame(f.id, [](Frame& r) {
      r.params.Contrast = 1.7;
      return false;
    });
    auto look = std::make_shared<neg::Calibration>();
    look->FromFrame = "auto-look";
    p.Calib = look;
    p.Angle = 1.5;
    // This value must not reach the record. The angle set above is a result of the analysis and
    // must, while the calibration gives way to the one the user has stored.
    p.Contrast = 0.3;
  };
  e.cache->analyzeWith(f.id, false, false, neg::AnalysisSwitches{});
  Frame after = e.frame(f.id);
  EXPECT_DOUBLE_EQ(after.params.Contrast, 1.7);
  EXPECT_DOUBLE_EQ(after.params.Angle, 1.5);
  ASSERT_TRUE(after.params.Calib);
  EXPECT_EQ(after.params.Calib->FromFrame, "chart-frame");

  // A stored neural look is replaced by the new one.
  e.lib->UpdateFrame(f.id, [](Frame& r) {
    r.params.Calib.reset();
    return false;
  });
  // No calibration is stored now, and the callback is still in place, so the one the analysis
  // brings is taken over.
  e.cache->analyzeWith(f.id, false, false, std::nullopt);
  ASSERT_TRUE(e.frame(f.id).params.Calib);
  EXPECT_EQ(e.frame(f.id).params.Calib->FromFrame, "auto-look");
}

TEST(Cache, AnalyzeSlideAdvice) {
  Env e;
  Frame f = e.add({{"a.tif", flatPic(20, 10, 0.5f)}}, "e6");
  e.cache->analyzeWith(f.id, false, false, std::nullopt);
  const auto d = e.frame(f.id).diagnostics;
  // The text is written out here instead of using kSlideAdvice, so a change of the constant's
  // wording does not pass unnoticed.
  EXPECT_NE(std::find(d.begin(), d.end(),
                      "Slide white is guessed from the brightest part of the frame. Shoot a flat-field (empty "
                      "holder, raw, not clipped) for this roll so slides use the light's true colour \u2014 sunsets "
                      "and skies stay as shot."),
            d.end());
  // With the base kept, the white is not guessed again, so the advice does not apply. It must also
  // be gone from the earlier run, which means that the diagnostics are replaced and not added to.
  e.cache->analyzeWith(f.id, true, false, std::nullopt);
  const auto kept = e.frame(f.id).diagnostics;
  EXPECT_EQ(std::find(kept.begin(), kept.end(), std::string(kSlideAdvice)), kept.end());
}

TEST(Cache, ThumbAndRender) {
  Env e;
  auto pic = imgproc::NewRGB(960, 640);
  // The values run from 0.1 to just under 0.7 in a repeating ramp, so the analysis and the JPEG
  // encoder get a picture with some content and nothing clipped.
  for (size_t i = 0; i < pic->Pix.size(); i++) pic->Pix[i] = 0.1f + 0.6f * float(i % 97) / 97;
  Frame f = e.add({{"a.tif", pic}});
  const std::string thumb = e.cache->Thumb(f);
  ASSERT_GT(thumb.size(), 100u);
  // A JPEG stream begins with the bytes FF D8.
  EXPECT_EQ(static_cast<uint8_t>(thumb[0]), 0xFF);
  EXPECT_EQ(static_cast<uint8_t>(thumb[1]), 0xD8);
  // The second call reads the file.
  EXPECT_EQ(e.cache->Thumb(f), thumb);

  TempDir out;
  if (testutil::haveTool("identify")) {
    testutil::writeFile(out / "t.jpg", thumb);
    // The 960 x 640 picture is halved to a long edge of 480. In the argument the path operator
    // binds tighter than the plus, so the path is joined first and then added to the command.
    EXPECT_EQ(testutil::output("identify -format '%w %h' " + out / "t.jpg"), "480 320");
  }
  if (testutil::haveTool("exiftool")) {
    // An unknown colour space must give the same profile as "srgb" and not an error.
    for (const char* cs : {"bogus", "srgb"}) {
      testutil::writeFile(out / "r.jpg", e.cache->RenderJPEG(300, cs, f));
      const std::string desc = testutil::output("exiftool -s3 -ICC_Profile:ProfileDescription " + out / "r.jpg");
      EXPECT_NE(desc.find("sRGB"), std::string::npos) << cs << ": " << desc;
    }
    testutil::writeFile(out / "p.jpg", e.cache->RenderJPEG(300, "prophoto", f));
    EXPECT_EQ(testutil::output("exiftool -s3 -ICC_Profile:ProfileDescription " + out / "p.jpg").find("sRGB"),
              std::string::npos);
  }

  // An offline frame answers its kept preview.
  Frame off = f;
  off.offline = true;
  fs::create_directories(e.lib->ThumbDir(e.roll.id));
  // The content is no JPEG at all, so getting it back shows that the kept file is passed on as it
  // is, even though a rendered thumbnail for this frame lies in the cache folder.
  testutil::writeFile(e.lib->ThumbDir(e.roll.id) + "/" + f.id + ".jpg", "kept");
  EXPECT_EQ(e.cache->Thumb(off), "kept");
}

// Proxy and thumbnail files are replaced atomically, each writer through a
// temporary file of its own: a reader sees a whole file or none.
TEST(Cache, ConcurrentWritersLeaveWholeFiles) {
  Env e;
  auto pic = imgproc::NewRGB(400, 300);
  for (size_t i = 0; i < pic->Pix.size(); i++) pic->Pix[i] = 0.1f + 0.5f * float(i % 89) / 89;
  Frame f = e.add({{"a.tif", pic}});
  f = e.lib->UpdateFrame(f.id, [](Frame& r) {
    r.width = 400;  // no record update while the writers run
    r.height = 300;
    return false;
  });
  const std::string dir = e.lib->CacheDir(f.id);
  const std::string thumb = dir + "/thumb-" + std::to_string(f.rev) + "-proxy-0-0.jpg";
  const std::string kvh = dir + "/proxy-0-0.kvh";
  std::atomic<bool> done{false};
  std::atomic<int> partial{0};
  std::thread reader([&] {
    while (!done) {
      std::string b;
      try {
        b = base::ReadFile(thumb);
      } catch (const base::Error&) {
        // A missing file is a permitted sight, since the writers delete both files again and
        // again. Only a file that can be read but is not whole counts as partial.
        continue;
      }
      // A JPEG stream ends with FF D9, so a file cut short by a write in progress would lack these
      // bytes.
      if (b.size() < 2 || static_cast<uint8_t>(b[b.size() - 2]) != 0xFF || static_cast<uint8_t>(b.back()) != 0xD9)
        ++partial;
      try {
        b = base::ReadFile(kvh);
      } catch (const base::Error&) {
        continue;
      }
      // A whole proxy of 400 x 300 has 720,012 bytes. Any other length is a file caught halfway.
      if (b.size() != 12u + 6 * 400 * 300) ++partial;
    }
  });
  std::vector<std::thread> writers;
  for (int i = 0; i < 6; i++)
    writers.emplace_back([&] {
      for (int k = 0; k < 3; k++) {
        // A cache of its own, as after a restart: each builds and writes.
        Cache c(*e.lib, e.fake.services(), CacheHooks{[](library::Library&, const Frame&) {}, {}});
        // The writers compete for the same two files. With the error code a failed removal cannot
        // throw, which inside a thread would end the whole program.
        std::error_code ec;
        fs::remove(thumb, ec);
        fs::remove(kvh, ec);
        c.Thumb(f);
      }
    });
  for (auto& t : writers) t.join();
  // The flag is set only after the last writer has finished, so the reader watches for the whole
  // time that files are being replaced.
  done = true;
  reader.join();
  EXPECT_EQ(partial.load(), 0);
  // Each temporary file must have been renamed or removed by the time its writer is done.
  for (const auto& name : filesIn(dir)) EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
}

TEST(Cache, EightThreadsOneDecode) {
  Env e;
  Frame f = e.add({{"a.tif", flatPic(300, 200, 0.5f)}});
  // The delay keeps the first decode going while the other threads arrive, so they meet at the
  // build lock and not at a finished proxy.
  e.fake.onLoad = [](const std::string&) { std::this_thread::sleep_for(std::chrono::milliseconds(20)); };
  std::vector<std::thread> ts;
  std::vector<imgproc::RGBPtr> got(8);
  // Each thread writes to an element of its own in a vector that already has its full size, so no
  // lock is needed.
  for (int i = 0; i < 8; i++) ts.emplace_back([&, i] { got[i] = e.cache->Proxy(f).first; });
  for (auto& t : ts) t.join();
  EXPECT_EQ(e.fake.loads.load(), 1);
  for (const auto& p : got) EXPECT_EQ(p, got[0]);
}

TEST(Cache, SixFramesTwoDecodesAtOnce) {
  Env e;
  std::vector<Frame> frames;
  // Six different frames have six build locks, which leaves the decode slots as the only limit on
  // how many run at once.
  for (int i = 0; i < 6; i++) frames.push_back(e.add({{"a.tif", flatPic(100, 100, 0.5f)}}));
  e.fake.onLoad = [](const std::string&) { std::this_thread::sleep_for(std::chrono::milliseconds(20)); };
  std::vector<std::thread> ts;
  for (const auto& f : frames) ts.emplace_back([&e, f] { e.cache->Proxy(f); });
  for (auto& t : ts) t.join();
  EXPECT_EQ(e.fake.loads.load(), 6);
  // The fake's count proves the upper limit. The peak of exactly 2 below proves that decodes did
  // overlap, which a pipeline running one at a time would fail.
  EXPECT_LE(e.fake.maxLoading.load(), 2);
  EXPECT_EQ(e.cache->decodesPeak(), 2);
  EXPECT_EQ(e.cache->decodesRunning(), 0);
}

// The half-float proxy file against tifffile and numpy: a 16-bit sRGB TIFF
// decoded by hand in numpy must match the file's samples within half-float
// precision.
// With the real loader a scan's proxy is the working-size load fitted, bit
// for bit, whether it is loaded straight at the proxy's size (no flat field
// applies) or through the working-size picture (the roll has a flat field,
// which a scan never gets): pictures wider than the working size, between
// the two sizes and smaller than the proxy. The record takes the scan's
// size and the metadata is the load's.
TEST(Cache, ProxyOfAScanIsTheWorkingSizeLoadFitted) {
  Env e(true);
  struct Case {
    int w, h;
    bool flat;
    const char* mode;
  } cases[] = {{4500, 31, false, "c41"}, {4500, 31, true, "c41"}, {4500, 31, true, "pos"},
               {3001, 17, false, "c41"}, {31, 2999, true, "bw"},  {900, 13, false, "c41"}};
  for (const auto& c : cases) {
    // The roll is switched only when a case differs from the one before. Each case adds a new
    // frame, so proxies of earlier cases cannot answer for it.
    if (c.flat && !e.roll.hasFlat) {
      e.giveFlat();
    } else if (!c.flat && e.roll.hasFlat) {
      e.roll = e.lib->UpdateRoll(e.roll.id, [](library::Roll& x) { x.hasFlat = false; });
    }
    library::NamedData d;
    d.Name = "scan.tif";
    d.Data = testing::tiffBytes(c.w, c.h);
    Frame f = e.setMode(e.lib->AddFrame(e.roll.id, "import", {d}).id, c.mode);
    const std::string what = std::to_string(c.w) + "x" + std::to_string(c.h) + (c.flat ? " flat " : " ") + c.mode;
    // The expected picture takes both steps, first to the working size and then to the proxy's.
    // For a width of 4500 that is 4500 to 4096 to 2000, and the direct load has to match this
    // chain and not a single resize from 4500 to 2000.
    const imgproc::Loaded want = imgproc::Load(e.lib->RawPath(f, f.files[0].name), false);
    const imgproc::RGBPtr wantProxy = want.Picture->FitLongEdge(Cache::kProxyEdge);
    auto [proxy, meta] = e.cache->Proxy(f);
    ASSERT_EQ(proxy->W, wantProxy->W) << what;
    ASSERT_EQ(proxy->H, wantProxy->H) << what;
    // The samples are compared exactly, with no tolerance, since both ways of loading must agree
    // to the last bit.
    EXPECT_EQ(proxy->Pix, wantProxy->Pix) << what;
    // The full size is that of the scan itself, so 4500 is expected here and not the 4096 it was
    // reduced to.
    EXPECT_EQ(meta.FullW, c.w) << what;
    EXPECT_TRUE(meta.Scanned) << what;
    EXPECT_EQ(meta.Make, want.Info.Make) << what;
    const Frame after = e.frame(f.id);
    EXPECT_EQ(after.width, c.w) << what;
    EXPECT_EQ(after.height, c.h) << what;
  }
}

TEST(CacheOracle, ProxyFileMatchesTifffile) {
  if (testutil::run("/usr/bin/python3 -c 'import numpy, tifffile' 2>/dev/null") != 0)
    GTEST_SKIP() << "needs python3-numpy and python3-tifffile";
  TempDir tmp;
  // The generator has a fixed seed, so each run checks the same picture. At 230 x 150 it is below
  // the proxy size and is not resampled, which lets the samples be compared one by one.
  const std::string make =
      "import numpy as np, tifffile\n"
      "rng = np.random.default_rng(7)\n"
      "a = rng.integers(0, 65536, size=(150, 230, 3), dtype=np.uint16)\n"
      "tifffile.imwrite('" + tmp / "s.tif" + "', a, photometric='rgb')\n";
  testutil::writeFile(tmp / "make.py", make);
  ASSERT_EQ(testutil::run("/usr/bin/python3 " + tmp / "make.py"), 0);

  auto lib = library::Library::Open(tmp / "lib");
  library::Roll r;
  r.name = "Oracle";
  r.created = base::Time::Date(2024, 5, 1, 12, 0, 0, 0);
  r = lib->CreateRoll(r);
  library::NamedData d;
  d.Name = "s.tif";
  d.Data = testutil::readFile(tmp / "s.tif");
  Frame f = lib->AddFrame(r.id, "import", {d});
  Cache cache(*lib);
  auto [proxy, meta] = cache.Proxy(f);
  ASSERT_EQ(proxy->W, 230);
  ASSERT_EQ(proxy->H, 150);

  // The script undoes the sRGB curve itself and reads the file as magic, little-endian width and
  // height, then rows of half floats. Rounding to 11 significant bits is off by at most 2^-11 of
  // the value, and 2^-24 covers values near zero. The remaining 1e-7 leaves room for arithmetic in
  // single precision.
  const std::string check =
      "import numpy as np, tifffile, sys\n"
      "src = tifffile.imread('" + tmp / "s.tif" + "').astype(np.float64) / 65535\n"
      "lin = np.where(src <= 0.04045, src / 12.92, ((src + 0.055) / 1.055) ** 2.4)\n"
      "b = open('" + lib->CacheDir(f.id) + "/proxy-0-0.kvh', 'rb').read()\n"
      "assert b[:4] == b'KVH1'\n"
      "w = int.from_bytes(b[4:8], 'little'); h = int.from_bytes(b[8:12], 'little')\n"
      "assert (w, h) == (230, 150), (w, h)\n"
      "got = np.frombuffer(b[12:], '<f2').astype(np.float64).reshape(h, w, 3)\n"
      "err = np.abs(got - lin) - (np.abs(lin) * 2.0**-11 + 2.0**-24)\n"
      "print(err.max())\n"
      "sys.exit(0 if err.max() <= 1e-7 else 1)\n";
  testutil::writeFile(tmp / "check.py", check);
  EXPECT_EQ(testutil::run("/usr/bin/python3 " + tmp / "check.py"), 0);
}

// Either folder may be missing and then adds nothing. Sorting fixes the order in which the tests
// go through the files.
std::vector<std::string> rawSamples() {
  std::vector<std::string> out;
  for (const auto& dir : {std::string(PELORIN_SOURCE_DIR) + "/testdata/raw",
                                std::string(PELORIN_SHARED_DIR) + "/samples/raw"}) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec))
      if (isRawExt(e.path().filename().string())) out.push_back(e.path().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Returns the rest of the line after "key: ", or nothing when the key is absent. The newline in
// the search keeps a key from matching inside another line, so the text must begin with one. In
// "\nISO speed: 100\n" the match is at 0 and the value starts at 0 + 9 + 3 = 12. A last line
// without a newline is read to its end.
std::string field(const std::string& text, const std::string& key) {
  const size_t at = text.find("\n" + key + ": ");
  if (at == std::string::npos) return {};
  const size_t start = at + key.size() + 3;
  return text.substr(start, text.find('\n', start) - start);
}

// The capture data of the raw fixtures against LibRaw's raw-identify.
TEST(CacheOracle, RawMetaMatchesRawIdentify) {
  if (!testutil::haveTool("raw-identify")) GTEST_SKIP() << "needs libraw-bin";
  const auto files = rawSamples();
  if (files.empty()) GTEST_SKIP() << "no raw fixtures";
  TempDir tmp;
  auto lib = library::Library::Open(tmp / "lib");
  Cache cache(*lib);
  int compared = 0;
  for (const auto& path : files) {
    // The newline in front lets field find a key on the very first line too.
    const std::string info = "\n" + testutil::output("raw-identify -v '" + path + "'");
    const int iso = std::atoi(field(info, "ISO speed").c_str());
    if (iso == 0) continue;  // LibRaw's placeholders, nothing to compare
    const imgproc::Meta m = cache.readRawMeta(path);
    EXPECT_TRUE(m.Raw);
    // The raw decoder reads the EXIF ISO; a file that keeps its ISO only in
    // the maker note (the Nikon D1) is not compared on it.
    const bool exifISO = !testutil::haveTool("exiftool") ||
                         !testutil::output("exiftool -s3 -EXIF:ISO '" + path + "'").empty();
    if (exifISO) {
      EXPECT_EQ(m.ISO, iso) << path;
    }
    const std::string camera = field(info, "Camera");
    const std::string model = camera.substr(0, camera.find(" ID:"));
    // Only the last word of the camera's name has to occur in the model, so a maker's name written
    // differently does not matter. A name without a space is used whole, as rfind's npos plus 1 is
    // 0.
    const std::string last = model.substr(model.rfind(' ') + 1);
    EXPECT_NE(m.Model.find(last), std::string::npos) << path << ": " << m.Model << " vs " << model;
    const std::string shutter = field(info, "Shutter");
    // This has to stop the test, because the next check divides by the exposure time.
    ASSERT_GT(m.ExposureSec, 0) << path;
    // Only times printed as a fraction are compared, by their denominator, which starts after the
    // two characters "1/". The tolerance covers a value printed with one decimal.
    if (shutter.rfind("1/", 0) == 0) {
      EXPECT_NEAR(1 / m.ExposureSec, std::atof(shutter.c_str() + 2), 0.06) << path;
    }
    EXPECT_NEAR(m.FNumber, std::atof(field(info, "Aperture").c_str() + 2), 0.051) << path;
    compared++;
  }
  // Files without an ISO are passed over above, so without this check the test could succeed
  // having compared nothing.
  EXPECT_GT(compared, 0);
}

// Truncated raw files give errors or what their first bytes hold, never a
// crash (the sanitizer builds run this too).
TEST(CacheOracle, TruncatedRawMetadata) {
  const auto files = rawSamples();
  if (files.empty()) GTEST_SKIP() << "no raw fixtures";
  TempDir tmp;
  auto lib = library::Library::Open(tmp / "lib");
  Cache cache(*lib);
  for (const auto& path : files) {
    const int64_t size = static_cast<int64_t>(fs::file_size(path));
    // The lengths run from nothing through a bare header to a file lacking its last byte. Up to
    // 100 bytes an error is required, while longer pieces may hold enough for the metadata and are
    // free to succeed.
    for (int64_t n : {int64_t{0}, int64_t{8}, int64_t{100}, int64_t{4096}, size / 3, size / 2, size - 1}) {
      // The cut copy keeps the original's extension, so it still has the name of a camera raw
      // file.
      const std::string cut = tmp / ("cut" + fs::path(path).extension().string());
      ASSERT_EQ(testutil::run("head -c " + std::to_string(n) + " '" + path + "' > '" + cut + "'"), 0);
      bool failed = false;
      try {
        cache.readRawMeta(cut);
      } catch (const base::Error&) {
        failed = true;
      }
      if (n <= 100) {
        EXPECT_TRUE(failed) << path << " cut at " << n;
      }
    }
  }
  // Through metaFor, an unreadable raw gives the empty metadata.
  library::Roll r;
  r.name = "Cut";
  r.created = base::Time::Date(2024, 5, 1, 12, 0, 0, 0);
  r = lib->CreateRoll(r);
  library::NamedData d;
  // The raw extension makes metaFor try to read the file. Where readRawMeta throws, metaFor must
  // turn the failure into the empty metadata.
  d.Name = "cut.nef";
  d.Data = "II*\0short";
  Frame f = lib->AddFrame(r.id, "import", {d});
  const imgproc::Meta m = cache.metaFor(f);
  EXPECT_FALSE(m.Raw);
  EXPECT_EQ(m.CamToSRGB, (std::array<float, 9>{1, 0, 0, 0, 1, 0, 0, 0, 1}));
}

}  // namespace
}  // namespace pelorin::server
