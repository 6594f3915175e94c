// The contracts of the pipeline's services, run against the real functions
// and against the test doubles with the same test bodies, so a test that
// passes with the doubles means what it says about the real program.
#include "server/services.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <memory>

#include "base/sink.h"
#include "base/testing/testutil.h"
#include "imgproc/dustmask.h"
#include "imgproc/encode.h"
#include "imgproc/grain.h"
#include "server/servicefakes.h"

namespace pelorin::server {
namespace {

using testutil::TempDir;

// What a contract test needs besides the services: files they can read.
class Harness {
 public:
  virtual ~Harness() = default;
  virtual Services services() = 0;
  // A picture file named name holding pic in linear light; answers its path.
  virtual std::string picture(const std::string& name, const imgproc::RGB& pic) = 0;
  // A camera raw file of a NIKON D1, and one cut short after 4 KiB.
  virtual std::string rawFile() = 0;
  virtual std::string truncatedRaw() = 0;
  // Whether the grain network is there.
  virtual bool grainNetwork() = 0;
  // Both harnesses build their paths under it. The fake one writes nothing there and uses the
  // paths as keys.
  TempDir dir;
};

const std::string kNEF = std::string(PELORIN_SHARED_DIR) + "/samples/raw/hyperbrowse-RAW_NIKON_D1.NEF";

// Puts real files on disk, so the decoders behind RealServices() run on them.
class RealHarness final : public Harness {
 public:
  Services services() override { return RealServices(); }
  std::string picture(const std::string& name, const imgproc::RGB& pic) override {
    // A 16-bit linear TIFF, as a scanner writes it.
    const std::string path = dir / name;
    std::string bytes;
    base::StringSink sink(bytes);
    // The linear space keeps the samples as they are, without a tone curve, so a test can compare
    // them with its source up to 16-bit rounding.
    imgproc::ToOutput(pic, imgproc::Spaces.at("linear")).TIFF16(sink);
    testutil::writeFile(path, bytes);
    return path;
  }
  std::string rawFile() override { return kNEF; }
  std::string truncatedRaw() override {
    const std::string path = dir / "cut.nef";
    testutil::writeFile(path, testutil::readFile(kNEF).substr(0, 4096));
    return path;
  }
  bool grainNetwork() override { return imgproc::GrainAIAvailable(); }
};

// Registers pictures and raw data in a FakeServices instead of writing files. The functions it
// hands out are bound to its own fake member, so the harness has to outlive every copy of them.
class FakeHarness final : public Harness {
 public:
  Services services() override { return fake.services(); }
  std::string picture(const std::string& name, const imgproc::RGB& pic) override {
    const std::string path = dir / name;
    imgproc::Meta m;
    m.FullW = pic.W;
    m.FullH = pic.H;
    // The double returns the metadata as it was put, so this must match what the real loader
    // reports for the TIFF. CamToSRGB can stay zero because put turns it into the identity for
    // pictures that are not raw.
    m.Scanned = true;
    fake.put(path, pic, m);
    return path;
  }
  std::string rawFile() override {
    raw::Image img;
    img.Make = "Nikon";
    img.Model = "D1";
    fake.putRaw(kNEF, img);
    return kNEF;
  }
  // This path is never given to putRaw, so the double throws because its lookup fails, where the
  // real reader fails on the shortened file.
  std::string truncatedRaw() override { return dir / "cut.nef"; }
  bool grainNetwork() override { return fake.grainAvailable; }
  testing::FakeServices fake;
};

// Red grows with x and green with y, from 0.1 to just under 0.9, so swapped axes or channels show
// up. At w = 60 the last column has red 0.1 + 0.8 * 59 / 60, about 0.887.
imgproc::RGBPtr gradient(int w, int h) {
  auto p = std::make_shared<imgproc::RGB>();
  p->W = w;
  p->H = h;
  p->Pix.resize(static_cast<size_t>(w) * h * 3);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      float* px = &p->Pix[(static_cast<size_t>(y) * w + x) * 3];
      px[0] = 0.1f + 0.8f * x / w;
      px[1] = 0.1f + 0.8f * y / h;
      px[2] = 0.5f;
    }
  }
  return p;
}

imgproc::RGBPtr flat(int w, int h, float v) {
  auto p = gradient(w, h);
  std::fill(p->Pix.begin(), p->Pix.end(), v);
  return p;
}

// Runs every TEST_P body twice, once per parameter, with a new harness and a new set of services
// each time.
class ServicesContract : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (GetParam() == "real") {
      h = std::make_unique<RealHarness>();
    } else {
      h = std::make_unique<FakeHarness>();
    }
    svc = h->services();
  }
  // Declared before svc so that it is destroyed after it: the fake's functions point into the
  // harness.
  std::unique_ptr<Harness> h;
  Services svc;
};

TEST_P(ServicesContract, LoadGivesALinearPicture) {
  auto src = gradient(60, 40);
  auto got = svc.load(h->picture("a.tif", *src), false);
  ASSERT_TRUE(got.Picture);
  EXPECT_EQ(got.Picture->W, 60);
  EXPECT_EQ(got.Picture->H, 40);
  ASSERT_EQ(got.Picture->Pix.size(), src->Pix.size());
  // The tolerance covers the trip through the 16-bit file, whose step is 1/65535, about 0.000015.
  for (size_t i = 0; i < src->Pix.size(); ++i) ASSERT_NEAR(got.Picture->Pix[i], src->Pix[i], 1e-3) << i;
  EXPECT_EQ(got.Info.CamToSRGB, (std::array<float, 9>{1, 0, 0, 0, 1, 0, 0, 0, 1}));
  EXPECT_FALSE(got.Info.Raw);
  EXPECT_TRUE(got.Info.Scanned);
  EXPECT_EQ(got.Info.FullW, 60);
}

TEST_P(ServicesContract, LoadFitsTo4096UnlessFull) {
  auto src = flat(5000, 20, 0.25f);
  const std::string path = h->picture("wide.TIF", *src);  // the extension in any case
  auto fitted = svc.load(path, false);
  EXPECT_EQ(fitted.Picture->W, 4096);
  EXPECT_EQ(fitted.Picture->H, 16);  // 16.38 rounds to 16
  auto full = svc.load(path, true);
  EXPECT_EQ(full.Picture->W, 5000);
  EXPECT_EQ(full.Picture->H, 20);
  // The answer is the caller's own: changing it changes no later answer.
  full.Picture->Pix[0] = 9;
  EXPECT_NEAR(svc.load(path, true).Picture->Pix[0], 0.25f, 1e-3);
}

TEST_P(ServicesContract, LoadFailuresAreErrors) {
  EXPECT_THROW(svc.load(h->dir / "missing.jpg", false), base::Error);
  // The file does not exist either, so the message also shows that the extension is judged before
  // anything is opened.
  EXPECT_EQ(testutil::errorText([&] { svc.load(h->dir / "notes.txt", false); }), "unsupported file type \".txt\"");
  // The last dot belongs to the directory part "a.tif", and a dot before the last slash does not
  // start an extension, so the quoted one is empty.
  EXPECT_EQ(testutil::errorText([&] { svc.load(h->dir / "a.tif/plain", false); }), "unsupported file type \"\"");
}

TEST_P(ServicesContract, MergeBracketCountsMustAgree) {
  EXPECT_EQ(testutil::errorText([&] { svc.mergeBracket({}, {}, 0); }), "bracket: 0 files, 0 EVs");
  EXPECT_EQ(testutil::errorText([&] { svc.mergeBracket({"a.jpg", "b.jpg"}, {0}, 0); }), "bracket: 2 files, 1 EVs");
  // The counts agree here, so the call gets past that check and fails on the first file, which
  // does not exist.
  EXPECT_THROW(svc.mergeBracket({h->dir / "a.jpg", h->dir / "b.jpg"}, {0, 1}, 0), base::Error);
}

TEST_P(ServicesContract, RawMetadataWithoutPixels) {
  // Only the real reader needs the sample on disk. The double answers from memory and uses the
  // path as a key.
  if (GetParam() == "real" && !std::ifstream(kNEF)) GTEST_SKIP() << "no sample raw file";
  raw::Image img = svc.rawMetadata(h->rawFile());
  EXPECT_EQ(img.Make, "Nikon");  // the decoder's normalised maker name
  EXPECT_EQ(img.Model, "D1");
  EXPECT_TRUE(img.Data.empty());
  EXPECT_THROW(svc.rawMetadata(h->dir / "missing.nef"), base::Error);
  EXPECT_THROW(svc.rawMetadata(h->truncatedRaw()), base::Error);
}

TEST_P(ServicesContract, DustMaskPaintsSpotsAlways) {
  auto pic = flat(40, 30, 0.6f);
  imgproc::DustOptions none;
  auto empty = svc.dustMask(*pic, none);
  ASSERT_EQ(empty.size(), 40u * 30u);
  EXPECT_EQ(std::count(empty.begin(), empty.end(), 0), 40 * 30);

  imgproc::DustOptions spots;
  spots.Spots = {{0.5, 0.5, 0.05}, {0.1, 0.9, 0.02}};
  std::vector<uint8_t> want(40 * 30, 0);
  imgproc::paintSpots(want, 40, 30, spots.Spots);
  for (bool autoOn : {false, true}) {
    spots.Auto = autoOn;  // a clean flat picture has no automatic defects
    auto got = svc.dustMask(*pic, spots);
    ASSERT_EQ(got.size(), want.size());
    // Compares zero against non-zero, since the contract fixes no particular value for a marked
    // pixel.
    for (size_t i = 0; i < want.size(); ++i) ASSERT_EQ(got[i] != 0, want[i] != 0) << i << " auto " << autoOn;
  }
}

TEST_P(ServicesContract, InpaintHealsOnlyMarkedPixels) {
  auto pic = flat(64, 48, 0.5f);
  std::vector<uint8_t> mask(64 * 48, 0);
  for (int y = 20; y < 24; ++y) {
    for (int x = 30; x < 34; ++x) {
      mask[y * 64 + x] = 1;
      for (int c = 0; c < 3; ++c) pic->Pix[(y * 64 + x) * 3 + c] = 0.01f;  // a dark speck
    }
  }
  const imgproc::Samples before = pic->Pix;
  // The mask has 10 entries where the picture has 64 * 48 = 3072 pixels.
  svc.inpaint(*pic, std::vector<uint8_t>(10, 1));  // wrong length: nothing
  EXPECT_EQ(pic->Pix, before);
  svc.inpaint(*pic, mask);
  for (size_t i = 0; i < mask.size(); ++i) {
    for (int c = 0; c < 3; ++c) {
      if (mask[i]) {
        // The healing method is left open, so the value only has to come near the surroundings.
        // The margin of 0.05 still rules out the speck's own 0.01. Unmarked samples below must
        // match exactly.
        EXPECT_NEAR(pic->Pix[i * 3 + c], 0.5f, 0.05f) << i;
      } else {
        ASSERT_EQ(pic->Pix[i * 3 + c], before[i * 3 + c]) << i;
      }
    }
  }
}

TEST_P(ServicesContract, ReduceGrainWithoutNetworkLeavesThePicture) {
  auto pic = gradient(32, 32);
  const imgproc::Samples before = pic->Pix;
  // Strength 0 or less must answer true even where the network is absent, so these two calls come
  // before the branch on it.
  EXPECT_TRUE(svc.reduceGrain(*pic, 0));
  EXPECT_TRUE(svc.reduceGrain(*pic, -1));
  EXPECT_EQ(pic->Pix, before);
  // With the network present the result is not compared, because the picture may change. The
  // double's grainAvailable starts false, so the fake run takes the other branch.
  if (h->grainNetwork()) {
    EXPECT_TRUE(svc.reduceGrain(*pic, 0.5));
  } else {
    EXPECT_FALSE(svc.reduceGrain(*pic, 0.5));
    EXPECT_EQ(pic->Pix, before);
  }
}

TEST_P(ServicesContract, AnalyzeKeepsAMeasuredBaseAndReadsOnly) {
  auto pic = gradient(120, 80);
  const imgproc::Samples before = pic->Pix;
  neg::Params kept;
  kept.Base = {0.7f, 0.5f, 0.3f};
  // Keeping works on a base that is already measured. The double takes a green above 0 as the sign
  // of that, and 0.5 passes.
  svc.analyze(pic, kept, true, false, {});
  EXPECT_EQ(kept.Base, (std::array<float, 3>{0.7f, 0.5f, 0.3f}));
  neg::Params fresh;
  fresh.Base = {0.7f, 0.5f, 0.3f};
  svc.analyze(pic, fresh, false, false, {});
  // The double picks the first pixel with the highest green. Here that is the start of the last
  // row, y = 79, giving about {0.1, 0.89, 0.5} in place of the preset base.
  EXPECT_NE(fresh.Base, kept.Base) << "a base measured on this picture";
  EXPECT_EQ(pic->Pix, before);
}

// The last argument names the runs after their parameter, so a failure reads "real" or "fake"
// instead of an index.
INSTANTIATE_TEST_SUITE_P(Both, ServicesContract, ::testing::Values("real", "fake"),
                         [](const auto& info) { return info.param; });

// What only the doubles do: counting and holding decodes.
TEST(FakeServices, CountsDecodesAtOnce) {
  testing::FakeServices f;
  f.put("/x/a.jpg", *flat(4, 4, 0.5f));
  std::atomic<bool> release{false};
  // The hook runs after the decode has been counted and before the picture is looked up, so a
  // thread spinning here shows in loading.
  f.onLoad = [&](const std::string&) {
    while (!release) std::this_thread::yield();
  };
  Services s = f.services();
  std::vector<std::thread> ts;
  for (int i = 0; i < 3; ++i) ts.emplace_back([&] { s.load("/x/a.jpg", false); });
  // Waits until all three are inside the hook before letting go. Releasing earlier could let one
  // finish before another starts, and maxLoading would then stay below 3.
  ASSERT_TRUE(testutil::eventually([&] { return f.loading == 3; }));
  release = true;
  // The counter drops when load returns, so loading is sure to be 0 only after the joins.
  for (auto& t : ts) t.join();
  EXPECT_EQ(f.loads, 3);
  EXPECT_EQ(f.maxLoading, 3);
  EXPECT_EQ(f.loading, 0);
}

}  // namespace
}  // namespace pelorin::server
