// Export: the three-stage pipeline with fake stages (overlap, the big-source
// rule, failures), the request defaults and print sizing, and whole exports
// through the application on small synthetic sources, checked with outside
// readers (djpeg, exiftool, exiv2, identify, tiffinfo, jpgicc/tificc).
#include "server/export.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/clock.h"
#include "base/testing/regex.h"
#include "base/testing/testutil.h"
#include "imgproc/print.h"
#include "neg/recipe.h"
#include "server/testing/apitest.h"
#include "server/testing/pictures.h"

namespace pelorin::server {
namespace {

using namespace std::chrono_literals;
using testutil::eventually;
using testutil::haveTool;
using testutil::output;
using testutil::run;
namespace fs = std::filesystem;

// A job list that records every state a job is updated to.
class recordingList final : public JobList {
 public:
  std::shared_ptr<Job> add(const std::string& kind, const std::string& title, int64_t total) override {
    auto j = std::make_shared<Job>();
    j->kind = kind;
    j->title = title;
    j->total = total;
    return j;
  }
  void update(const std::shared_ptr<Job>& job, const std::function<void(Job&)>& change) override {
    std::lock_guard l(mu);
    change(*job);
    states.push_back(*job);
  }
  std::vector<Job> snapshot() override { return {}; }

  std::mutex mu;
  std::vector<Job> states;
};

// A picture header without samples: the stages only look at its size.
imgproc::RGBPtr sized(int w, int h) {
  auto p = std::make_shared<imgproc::RGB>();
  p->W = w;
  p->H = h;
  return p;
}

// Counts the frames inside each stage and overall.
struct Tally {
  std::mutex mu;
  std::map<std::string, int> inStage, peakStage;
  int active = 0, peakActive = 0;   // stage calls running at once
  int held = 0, peakHeld = 0;       // frames loaded and not yet written
  std::vector<std::string> log;

  void enter(const std::string& stage, const std::string& id) {
    std::lock_guard l(mu);
    peakStage[stage] = std::max(peakStage[stage], ++inStage[stage]);
    peakActive = std::max(peakActive, ++active);
    if (stage == "load") peakHeld = std::max(peakHeld, ++held);
    log.push_back(stage + ">" + id);
  }
  void leave(const std::string& stage, const std::string& id) {
    std::lock_guard l(mu);
    --inStage[stage];
    --active;
    if (stage == "write") --held;
    log.push_back(stage + "<" + id);
  }
  bool saw(const std::string& entry) {
    std::lock_guard l(mu);
    return std::find(log.begin(), log.end(), entry) != log.end();
  }
};

TEST(RunExport, StagesOverlapOneFrameEach) {
  Tally t;
  ExportStages st;
  st.load = [&](const std::string& id) {
    t.enter("load", id);
    // The third frame is loaded while the second converts and the first is
    // written: each of the three waits until the other two have begun.
    if (id == "3") { EXPECT_TRUE(eventually([&] { return t.saw("render>2") && t.saw("write>1"); }, 10s)); }
    exportPrep p;
    p.id = id;
    p.src = sized(4, 3);
    t.leave("load", id);
    return p;
  };
  st.render = [&](exportPrep& p) {
    t.enter("render", p.id);
    if (p.id == "2") { EXPECT_TRUE(eventually([&] { return t.saw("load>3") && t.saw("write>1"); }, 10s)); }
    p.out = std::move(p.src);
    t.leave("render", p.id);
  };
  st.write = [&](exportPrep& p) {
    t.enter("write", p.id);
    if (p.id == "1") { EXPECT_TRUE(eventually([&] { return t.saw("load>3") && t.saw("render>2"); }, 10s)); }
    t.leave("write", p.id);
    return "/out/" + p.id;
  };
  int trims = 0;
  st.trim = [&] { ++trims; };

  recordingList list;
  auto job = list.add("export", "x", 6);
  runExport(list, job, {"1", "2", "3", "4", "5", "6"}, st);

  EXPECT_EQ(t.peakActive, 3);
  for (const auto& s : {"load", "render", "write"}) { EXPECT_EQ(t.peakStage[s], 1) << s; }
  // Loading, converting and writing one each plus one in each hand-over.
  EXPECT_LE(t.peakHeld, 5);
  EXPECT_EQ(trims, 6);
  ASSERT_EQ(list.states.size(), 7u);
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(list.states[i].done, i + 1);
    EXPECT_FALSE(list.states[i].finished);
  }
  EXPECT_TRUE(list.states.back().finished);
  EXPECT_EQ(list.states.back().done, 6);
  EXPECT_EQ(list.states.back().output,
            (std::vector<std::string>{"/out/1", "/out/2", "/out/3", "/out/4", "/out/5", "/out/6"}));
  EXPECT_EQ(list.states.back().error, "");
}

// After a source above 150,000,000 pixels the next frame is not loaded
// until the big one has left both hand-overs: here the first frame's
// conversion holds the big second frame in the first hand-over.
TEST(RunExport, BigSourceWaitsForEmptyHandOvers) {
  Tally t;
  std::atomic<bool> render1Done{false};
  std::atomic<bool> loadedEarly{false};
  ExportStages st;
  st.load = [&](const std::string& id) {
    t.enter("load", id);
    if (id == "3" && !render1Done) loadedEarly = true;
    exportPrep p;
    p.id = id;
    p.src = id == "2" ? sized(15000, 10001) : sized(10, 10);  // 150,015,000 pixels
    t.leave("load", id);
    return p;
  };
  st.render = [&](exportPrep& p) {
    if (p.id == "1") {
      // Give a loader that does not wait time to start frame 3.
      eventually([&] { return t.saw("load>3"); }, 1500ms);
      render1Done = true;
    }
    p.out = std::move(p.src);
  };
  st.write = [&](exportPrep& p) { return p.id; };
  recordingList list;
  auto job = list.add("export", "x", 3);
  runExport(list, job, {"1", "2", "3"}, st);
  EXPECT_FALSE(loadedEarly);
  EXPECT_EQ(list.states.back().done, 3);
  EXPECT_EQ(list.states.back().output.size(), 3u);

  // Just at the limit the loader does not wait.
  render1Done = false;
  loadedEarly = false;
  t.log.clear();
  st.load = [&](const std::string& id) {
    t.enter("load", id);
    if (id == "3" && !render1Done) loadedEarly = true;
    exportPrep p;
    p.id = id;
    p.src = id == "2" ? sized(15000, 10000) : sized(10, 10);  // exactly 150,000,000
    t.leave("load", id);
    return p;
  };
  runExport(list, list.add("export", "x", 3), {"1", "2", "3"}, st);
  EXPECT_TRUE(loadedEarly);
}

TEST(RunExport, FailuresStayWithTheirFrame) {
  ExportStages st;
  st.load = [](const std::string& id) {
    if (id == "a") throw std::runtime_error("loader blew up");
    exportPrep p;
    p.id = id;
    if (id == "b") p.err = base::Error("no such frame");
    p.src = sized(2, 2);
    return p;
  };
  st.render = [](exportPrep& p) {
    if (p.id == "c") throw std::logic_error("converter blew up");
    if (p.id == "d") throw base::Error("print: page of 0x0 pixels is out of range");
    p.out = p.src;
  };
  st.write = [](exportPrep& p) -> std::string {
    if (p.id == "e") throw std::out_of_range("writer blew up");
    if (p.id == "f") throw base::Error("open /x/f.tif.tmp: permission denied");
    return "/out/" + p.id;
  };
  recordingList list;
  auto job = list.add("export", "x", 7);
  runExport(list, job, {"a", "b", "c", "d", "e", "f", "g"}, st);
  std::vector<std::string> errors;
  for (size_t i = 0; i + 1 < list.states.size(); ++i) errors.push_back(list.states[i].error);
  EXPECT_EQ(errors, (std::vector<std::string>{
                        "a: internal error: loader blew up",
                        "b: no such frame",
                        "c: internal error: converter blew up",
                        "d: print: page of 0x0 pixels is out of range",
                        "e: internal error: writer blew up",
                        "f: open /x/f.tif.tmp: permission denied",
                        "f: open /x/f.tif.tmp: permission denied",  // g succeeded: the latest failure stays
                    }));
  const Job& last = list.states.back();
  EXPECT_TRUE(last.finished);
  EXPECT_EQ(last.done, 7);
  EXPECT_EQ(last.output, (std::vector<std::string>{"/out/g"}));
}

TEST(ExportDefaults, Table) {
  ExportOptions opts{"tiff16", "adobergb", 2048, 95, 0.25, ""};
  const base::Time now = base::Time::Date(2024, 5, 17, 12, 0, 0, 0);
  const base::Time local = now.Local();
  const std::string today = base::Sprintf("/lib/exports/%04d-%02d-%02d", local.Year(), local.Month(), local.Day());

  ExportRequest r = withDefaults({}, opts, "/lib", now);
  EXPECT_EQ(r.format, "tiff16");
  EXPECT_EQ(r.colorSpace, "adobergb");
  EXPECT_EQ(r.quality, 95);
  EXPECT_EQ(r.sharpen, 0.25);
  EXPECT_EQ(r.longEdge, 0);  // never the default
  EXPECT_EQ(r.dir, today);

  ExportRequest in;
  in.format = "jpeg";
  in.colorSpace = "p3";
  in.quality = 80;
  in.sharpen = 0.0;  // 0 stays 0
  in.dir = "/elsewhere";
  in.longEdge = 1000;
  r = withDefaults(in, opts, "/lib", now);
  EXPECT_EQ(r.format, "jpeg");
  EXPECT_EQ(r.colorSpace, "p3");
  EXPECT_EQ(r.quality, 80);
  EXPECT_EQ(r.sharpen, 0.0);
  EXPECT_EQ(r.dir, "/elsewhere");
  EXPECT_EQ(r.longEdge, 1000);

  in = {};
  in.quality = -3;
  in.longEdge = -5;
  r = withDefaults(in, opts, "/lib", now);
  EXPECT_EQ(r.quality, 95);
  EXPECT_EQ(r.longEdge, 0);

  opts.Dir = "/configured";
  EXPECT_EQ(withDefaults({}, opts, "/lib", now).dir, "/configured");
}

TEST(PrintTarget, Table) {
  struct Case {
    std::string what;
    int w, h, rot;
    imgproc::Rect crop;
    double pw, ph, dpi;
    bool fill;
  };
  const Case cases[] = {
      {"landscape source", 3000, 2000, 0, {}, 10, 8, 300, false},
      {"odd quarter turns swap", 3000, 2000, 1, {}, 10, 8, 300, false},
      {"even quarter turns do not", 3000, 2000, 2, {}, 10, 8, 300, true},
      {"crop narrows the aspect", 3000, 2000, 0, {0.1, 0.0, 0.4, 1.0}, 10, 8, 300, false},
      {"the whole frame as a crop is ignored", 3000, 2000, 0, {0, 0, 1, 1}, 10, 8, 300, false},
      {"a crop without size is ignored", 3000, 2000, 0, {0.2, 0.2, 0, 0}, 10, 8, 300, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    neg::Params p;
    p.Rotate90 = c.rot;
    p.Crop = c.crop;
    double w = c.w, h = c.h;
    if (c.rot % 2) std::swap(w, h);
    if (c.crop.W > 0 && c.crop.H > 0 && !(c.crop.X <= 0 && c.crop.Y <= 0 && c.crop.W >= 1 && c.crop.H >= 1)) {
      w *= c.crop.W;
      h *= c.crop.H;
    }
    const auto [tw, th] = imgproc::PrintPixels(c.pw, c.ph, c.dpi, w / h);
    const PrintTargetSize got = printTarget(c.w, c.h, p, {c.pw, c.ph, c.dpi, c.fill});
    EXPECT_EQ(got.tw, tw);
    EXPECT_EQ(got.th, th);
    EXPECT_EQ(got.longEdge, imgproc::RenderEdgeForPrint(tw, th, c.fill, w / h));
  }
  // Orientation follows the picture: portrait after one quarter turn.
  neg::Params turned;
  turned.Rotate90 = 1;
  const PrintTargetSize t = printTarget(3000, 2000, turned, {10, 8, 300, false});
  EXPECT_EQ(t.tw, 2400);
  EXPECT_EQ(t.th, 3000);
}

TEST(OutputSize, Limits) {
  struct Case {
    int64_t w, h;
    bool jpeg;
    std::string err;
  };
  const Case cases[] = {
      {24000, 16800, false, ""},                                   // 403 MP passes
      {26000, 27500, false, ""},                                   // exactly 715,000,000 passes
      {26001, 27500, false, "output too large: 26001x27500 pixels"},
      {65535, 100, true, ""},
      {65536, 100, true, "output too large: 65536x100 pixels"},
      {100, 65536, true, "output too large: 100x65536 pixels"},
      {65536, 100, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    EXPECT_EQ(testutil::errorText([&] { checkOutputSize(c.w, c.h, c.jpeg); }), c.err);
  }
  // Absurd print requests fail before anything is sized.
  EXPECT_EQ(testutil::errorText([] { printTarget(3000, 2000, {}, {1e6, 1e6, 300, false}); }),
            "output too large: 300000000x300000000 pixels");
}

// ----- Whole exports through the application -----

// The API fixture without a configured export folder.
struct Exporter : apitest::Fixture {
  explicit Exporter(Seams seams = {}) : Fixture(std::move(seams), [](Config& c) { c.Export.Dir.clear(); }) {}

  Job run(ExportRequest req) {
    auto job = app->Export(req);
    EXPECT_TRUE(eventually(
        [&] {
          for (const auto& j : app->Jobs().snapshot()) {
            if (j.id == job->id && j.finished) return true;
          }
          return false;
        },
        120s));
    for (const auto& j : app->Jobs().snapshot()) {
      if (j.id == job->id) return j;
    }
    return {};
  }
  void analyse(const std::string& id) { app->Cache().analyzeWith(id, false, false, std::nullopt); }
};

TEST(ExportApp, MissingFrameAndReplacement) {
  Exporter x;
  const auto roll = x.roll("Summer");
  const auto a = x.frame(roll.id, "a.jpg", testing::jpegBytes(96, 64));
  const auto c = x.frame(roll.id, "c.jpg", testing::jpegBytes(64, 96));
  x.analyse(a.id);
  x.analyse(c.id);
  ExportRequest req;
  req.ids = {a.id, "missing", c.id};
  req.format = "jpeg";
  req.dir = x.dir / "out";
  Job j = x.run(req);
  EXPECT_EQ(j.kind, "export");
  EXPECT_EQ(j.title, "Export 3 frame(s) → " + req.dir);
  EXPECT_EQ(j.total, 3);
  EXPECT_EQ(j.done, 3);
  EXPECT_EQ(j.error, "missing: no such frame");
  const std::string pa = req.dir + "/" + a.id + ".jpg", pc = req.dir + "/" + c.id + ".jpg";
  EXPECT_EQ(j.output, (std::vector<std::string>{pa, pc}));
  EXPECT_TRUE(fs::exists(pa));
  EXPECT_FALSE(fs::exists(pa + ".tmp"));
  if (haveTool("djpeg")) { EXPECT_EQ(run("djpeg -outfile /dev/null " + pa), 0); }

  // A second export replaces the file; "exported" lists it twice.
  fs::last_write_time(pa, fs::file_time_type::clock::now() - 1h);
  const auto before = fs::last_write_time(pa);
  j = x.run(req);
  EXPECT_GT(fs::last_write_time(pa), before);
  EXPECT_EQ(x.app->Lib->Frame(a.id)->exported, (std::vector<std::string>{pa, pa}));
  for (const auto& e : fs::directory_iterator(req.dir)) { EXPECT_FALSE(e.path().string().ends_with(".tmp")); }
}

// A write that fails leaves the earlier export in place.
TEST(ExportApp, FailedWriteKeepsTheOldFile) {
  Exporter x;
  const auto roll = x.roll("R");
  const auto a = x.frame(roll.id, "a.jpg", testing::jpegBytes(64, 48));
  ExportRequest req;
  req.ids = {a.id};
  req.format = "jpeg";
  req.dir = x.dir / "out";
  ASSERT_EQ(x.run(req).error, "");
  const std::string path = req.dir + "/" + a.id + ".jpg";
  const std::string old = testutil::readFile(path);
  fs::create_directories(path + ".tmp/blocker");  // the temporary file cannot be made
  req.quality = 20;
  const Job j = x.run(req);
  EXPECT_EQ(j.error.rfind(a.id + ": ", 0), 0u) << j.error;
  EXPECT_TRUE(j.output.empty());
  EXPECT_EQ(testutil::readFile(path), old);
}

TEST(ExportApp, EmptyDirIsTodaysFolder) {
  base::FakeClock clock(base::Time::Date(2024, 5, 17, 12, 0, 0, 0));
  Seams seams;
  seams.clock = &clock;
  Exporter x(std::move(seams));
  const auto roll = x.roll("R");
  const auto a = x.frame(roll.id, "a.jpg", testing::jpegBytes(64, 48));
  ExportRequest req;
  req.ids = {a.id};
  const Job j = x.run(req);
  const base::Time local = clock.Now().Local();
  const std::string dir = x.dir / base::Sprintf("lib/exports/%04d-%02d-%02d", local.Year(), local.Month(), local.Day());
  EXPECT_EQ(j.output, (std::vector<std::string>{dir + "/" + a.id + ".tif"}));  // the default format
  EXPECT_TRUE(fs::exists(dir + "/" + a.id + ".tif"));
}

TEST(ExportApp, LongEdgeZeroStaysFullSizeAndUnanalysedFramesAreAnalysedInTheCopy) {
  Exporter x;
  {
    std::lock_guard l(x.app->cfgMu);
    x.app->Cfg.Export.LongEdge = 32;
  }
  const auto roll = x.roll("R");
  const auto a = x.frame(roll.id, "a.jpg", testing::jpegBytes(120, 80));
  ASSERT_FALSE(a.params.HasLevels());
  ExportRequest req;
  req.ids = {a.id};
  req.format = "jpeg";
  req.dir = x.dir / "out";
  const Job j = x.run(req);
  ASSERT_EQ(j.error, "");
  const auto size = [](const std::string& path) { return output("identify -format '%w %h' " + path); };
  if (haveTool("identify")) {
    // Not the configured 32: full size (less the crop the analysis found).
    int w = 0, h = 0;
    std::istringstream(size(j.output.at(0))) >> w >> h;
    EXPECT_GT(std::max(w, h), 100);
  }
  const auto after = x.app->Lib->Frame(a.id);
  EXPECT_FALSE(after->params.HasLevels());  // nothing stored
  EXPECT_EQ(after->params.DLo, a.params.DLo);
  EXPECT_EQ(after->params.DHi, a.params.DHi);
  // The export itself was analysed: an unanalysed render of this negative
  // would be a flat picture; the analysed one spreads over the range.
  if (haveTool("identify")) {
    const std::string sd = output("identify -format '%[fx:standard_deviation]' " + j.output.at(0));
    EXPECT_GT(std::stod(sd), 0.05) << sd;
  }
}

// Straightened, lens-corrected and keystoned exports hold nothing from
// outside the picture. The source (made by numpy) has no black and no dark
// pixel; its outermost ring of pixels is a marker colour found nowhere else,
// so whatever the resampler takes from beyond the edge (where it repeats the
// edge) shows as the marker. numpy then finds the marker in no export
// except in its own outermost pixels, where a sample may lie within the
// picture's edge pixel itself.
TEST(ExportApp, NothingFromOutsideThePicture) {
  if (run("/usr/bin/python3 -c 'import numpy, tifffile' 2>/dev/null") != 0) {
    GTEST_SKIP() << "needs python3-numpy and python3-tifffile";
  }
  Exporter x;
  const std::string dir = x.dir / "guard";
  fs::create_directories(dir);
  const std::string make =
      "import numpy as np, tifffile\n"
      "h, w = 400, 600\n"
      "y, x = np.mgrid[0:h, 0:w]\n"
      "a = np.stack([0.45 + 0.2 * x / w, 0.45 + 0.2 * y / h, 0.5 + 0 * x], axis=-1)\n"
      "a[0, :] = a[-1, :] = a[:, 0] = a[:, -1] = (0.95, 0.95, 0.12)\n"
      "tifffile.imwrite('" + dir + "/ring.tif', np.round(a * 65535).astype(np.uint16), photometric='rgb')\n";
  testutil::writeFile(dir + "/make.py", make);
  ASSERT_EQ(run("/usr/bin/python3 " + dir + "/make.py"), 0);
  const auto roll = x.roll("Guard");
  const std::string source = testutil::readFile(dir + "/ring.tif");

  // A positive with a plain linear curve, no healing and no sharpening.
  neg::Params base = neg::Defaults(neg::StockByKey("positive"));
  base.Base = {1, 1, 1};
  base.DLo = {0.1, 0.1, 0.1};
  base.DHi = {2, 2, 2};
  base.Dust = {};
  base.Crop = {0.004, 0.005, 0.99, 0.99};  // an automatic crop close to the edge
  neg::Lens lens;
  lens.DistModel = "poly3";
  lens.Dist = {0.04, 0, 0};
  lens.TCA = std::array<double, 6>{1.002, 0, 0, 0.998, 0, 0};
  const auto quad =
      std::make_shared<const neg::QuadCorners>(neg::QuadCorners{{{-0.1, 0.05}, {0.95, -0.05}, {1.1, 0.9}, {0.02, 1.2}}});

  // One frame of the same source per case, all in one export.
  ExportRequest req;
  req.format = "tiff16";
  req.colorSpace = "srgb";
  req.sharpen = 0;
  req.dir = dir + "/out";
  std::vector<std::string> names;
  const auto add = [&](const std::string& name, const neg::Params& p) {
    const auto f = x.frame(roll.id, "ring.tif", source);
    x.app->Lib->UpdateFrame(f.id, [&](library::Frame& r) {
      r.params = p;
      return false;
    });
    req.ids.push_back(f.id);
    names.push_back(name);
  };
  // The reference: uncropped and unturned.
  neg::Params ref = base;
  ref.Crop = {};
  add("ref", ref);
  // Each angle with the automatic crop, with no crop at all and with the
  // perspective quad (which takes the crop's place), each with and without
  // the lens profile.
  for (const double angle : {0.5, 1.5, 7.0, 44.0}) {
    for (const bool withLens : {false, true}) {
      for (const std::string shape : {"crop", "whole", "quad"}) {
        neg::Params p = base;
        p.Angle = angle;
        if (shape == "whole") p.Crop = {};
        if (shape == "quad") p.Quad = quad;
        if (withLens) {
          p.Lens = std::make_shared<const neg::Lens>(lens);
          p.Gate = {0, 0, 1, 1};
        }
        add(base::Sprintf("a%g-%s%s", angle, shape, withLens ? "-lens" : ""), p);
      }
    }
  }
  const Job j = x.run(req);
  ASSERT_EQ(j.error, "");
  ASSERT_EQ(j.output.size(), names.size());
  std::string args;
  for (size_t i = 0; i < names.size(); ++i) {
    fs::rename(j.output[i], dir + "/" + names[i] + ".tif");
    if (i > 0) args += " " + names[i];
  }

  // The marker as exported: the corner pixel of the uncropped, unturned
  // export; "marked" pixels are nearer to it than a quarter of its distance
  // from every other colour of the picture, channel by channel (a sample at
  // least three quarters the edge pixel's).
  std::string check =
      "import numpy as np, tifffile, sys\n"
      "d = '" + dir + "'\n"
      "ref = tifffile.imread(d + '/ref.tif').astype(np.float64)\n"
      "ring = ref[0, 0]\n"
      "inner = ref[1:-1, 1:-1].reshape(-1, 3)\n"
      "contrast = np.abs(inner - ring).min(axis=0)\n"
      "assert (contrast > 0.2 * 65535).all(), contrast\n"
      "assert ref.min() > 0.1 * 65535, 'the source has something dark'\n"
      "bad = 0\n"
      "for name in sys.argv[1:]:\n"
      "    a = tifffile.imread(d + '/' + name + '.tif').astype(np.float64)\n"
      "    marked = (np.abs(a - ring) < contrast / 4).all(axis=-1)\n"
      "    inside = int(marked[1:-1, 1:-1].sum())\n"
      "    print(name, a.shape[1], a.shape[0], 'marked inside', inside, 'on the border', int(marked.sum()) - inside)\n"
      "    bad += inside > 0\n"
      "sys.exit(1 if bad else 0)\n";
  testutil::writeFile(dir + "/check.py", check);
  const std::string out = output("/usr/bin/python3 " + dir + "/check.py" + args + " 2>&1; echo rc=$?");
  EXPECT_NE(out.find("rc=0"), std::string::npos) << out;
  std::printf("%s", out.c_str());
}

TEST(ExportApp, DustOnly) {
  // The raw source is a TIFF the loader reports as camera raw.
  Seams seams;
  seams.services = RealServices();
  const auto real = seams.services.load;
  seams.services.load = [real](const std::string& path, bool full) {
    imgproc::Loaded l = real(path, full);
    if (path.ends_with(".TIF")) l.Info.Raw = true;  // originals are stored as NNN.EXT
    return l;
  };
  Exporter x(std::move(seams));
  const auto roll = x.roll("Dusty");
  const auto j1 = x.frame(roll.id, "a.jpg", testing::jpegBytes(80, 60));
  const auto r1 = x.frame(roll.id, "rawish.tif", testing::tiffBytes(80, 60));
  ExportRequest req;
  req.ids = {j1.id, r1.id};
  req.format = "jpeg";
  req.dustOnly = true;
  req.printW = 10;
  req.printH = 8;
  req.dir = x.dir / "out";
  const Job j = x.run(req);
  ASSERT_EQ(j.error, "");
  const std::string pj = req.dir + "/" + j1.id + "_dustfree.tif", pr = req.dir + "/" + r1.id + "_dustfree.tif";
  EXPECT_EQ(j.output, (std::vector<std::string>{pj, pr}));
  if (haveTool("exiftool")) {
    EXPECT_EQ(output("exiftool -s3 -ICC_Profile:ProfileDescription " + pj).rfind("sRGB", 0), 0u);
    const std::string lin = output("exiftool -s3 -ICC_Profile:ProfileDescription " + pr);
    EXPECT_NE(lin.find("inear"), std::string::npos) << lin;
    EXPECT_NE(output("exiftool -s3 -ImageDescription " + pj).find("#1 — dust removed, otherwise as captured"),
              std::string::npos);
  }
  if (haveTool("identify")) { EXPECT_EQ(output("identify -format '%w %h' " + pj), "80 60"); }  // print ignored
}

TEST(ExportApp, PrintAtDpiZeroAndOutsideReaders) {
  Exporter x;
  {
    std::lock_guard l(x.app->cfgMu);
    x.app->Cfg.Photographer = {"Ann Lee", "", "ann@example.org", "https://ann.example", false};
  }
  library::Roll r;
  r.name = "Lisbon";
  r.stock = "portra400";
  r.camera = "Nikon FM2";
  r.shot = "13/4/1999";
  const auto roll = x.app->Lib->CreateRoll(r);
  const auto a = x.frame(roll.id, "a.jpg", testing::jpegBytes(90, 60));
  x.analyse(a.id);
  x.app->Lib->UpdateFrame(a.id, [](library::Frame& f) {
    f.heart = true;
    f.rating = 4;
    f.label = "red";
    f.tags = {"sea"};
    return false;
  });
  ExportRequest req;
  req.ids = {a.id};
  req.format = "jpeg";
  req.colorSpace = "adobergb";
  req.printW = 10;
  req.printH = 8;
  req.dpi = 0;
  req.dir = x.dir / "out";
  Job j = x.run(req);
  ASSERT_EQ(j.error, "");
  const std::string jpg = j.output.at(0);
  if (haveTool("djpeg")) { EXPECT_EQ(run("djpeg -outfile /dev/null " + jpg), 0); }
  if (haveTool("identify")) {
    const auto [tw, th] = imgproc::PrintPixels(10, 8, 300, 1.5);
    EXPECT_EQ(output("identify -format '%w %h' " + jpg), std::to_string(tw) + " " + std::to_string(th));
  }
  if (haveTool("exiftool")) {
    EXPECT_TRUE(std::regex_match(output("exiftool -s3 -ICC_Profile:ProfileDescription -XResolution " + jpg),
                                 std::regex("Adobe RGB \\(1998\\)[^\n]*\n300\n")));
    const std::string js = output("exiftool -j -G1 -a " + jpg);
    for (const std::string want :
         {"\"IFD0:Artist\": \"Ann Lee\"", "\"XMP-dc:Rights\": \"© 1999 Ann Lee\"", "\"IFD0:Copyright\": \"(c) 1999 Ann Lee\"",
          "\"IFD0:Software\": \"Pelorin AI\"", "\"IFD0:Model\": \"Nikon FM2\"",
          "\"XMP-xmp:Rating\": 4", "\"XMP-xmp:Label\": \"Red\"", "\"favourite\"", "\"sea\"",
          "\"IFD0:ImageDescription\": \"Lisbon — Kodak Portra 400 #1\""}) {
      EXPECT_NE(js.find(want), std::string::npos) << want << "\n" << js;
    }
    EXPECT_NE(js.find("XMP-dc:Subject"), std::string::npos) << js;
  }
  if (haveTool("exiv2")) {
    const std::string ex = output("exiv2 -pa " + jpg + " 2>&1");
    EXPECT_NE(ex.find("Exif.Image.Artist"), std::string::npos) << ex;
    EXPECT_NE(ex.find("Ann Lee"), std::string::npos) << ex;
    EXPECT_NE(ex.find("Xmp.xmp.Rating"), std::string::npos) << ex;
    EXPECT_NE(ex.find("favourite"), std::string::npos) << ex;
  }

  // A dpi below 1 is written as 0 (read back as 300), never as sent.
  req.dpi = -5;
  req.format = "tiff16";
  req.printW = req.printH = 0;
  j = x.run(req);
  ASSERT_EQ(j.error, "");
  const std::string tif = j.output.at(0);
  if (haveTool("exiftool")) { EXPECT_EQ(output("exiftool -s3 -XResolution " + tif), "300\n"); }
  if (haveTool("tiffinfo")) {
    const std::string ti = output("tiffinfo " + tif + " 2>&1");
    EXPECT_NE(ti.find("Bits/Sample: 16"), std::string::npos) << ti;
    EXPECT_NE(ti.find("Samples/Pixel: 3"), std::string::npos) << ti;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(ti, m, std::regex("Image Length: (\\d+)"))) << ti;
    EXPECT_NE(ti.find("Rows/Strip: " + m[1].str() + "\n"), std::string::npos) << ti;  // one strip
    EXPECT_TRUE(ti.find("ICC Profile: <present>") != std::string::npos || ti.find("34675") != std::string::npos)
        << ti;
  }

  // The colour-managed readers agree: our Adobe RGB TIFF taken to sRGB by
  // LittleCMS matches our sRGB export within a few codes.
  req.colorSpace = "srgb";
  const std::string srgb = x.run(req).output.at(0);
  if (haveTool("tificc") && haveTool("identify") && haveTool("compare")) {
    const std::string adobe = x.dir / "adobe.tif";
    req.colorSpace = "adobergb";
    req.dir = x.dir / "adobe";
    const std::string src = x.run(req).output.at(0);
    ASSERT_EQ(run("tificc -w16 -t1 " + src + " " + adobe + " >/dev/null 2>&1"), 0);
    // Mean absolute difference, in 8-bit codes.
    const std::string diff =
        output("compare -metric MAE -depth 8 " + adobe + " " + srgb + " null: 2>&1 | sed 's/ .*//'");
    EXPECT_LT(std::stod(diff) / 257.0, 3.0) << diff;
  }
  if (haveTool("jpgicc") && haveTool("compare")) {
    req.format = "jpeg";
    req.colorSpace = "adobergb";
    req.dir = x.dir / "adobejpg";
    const std::string src = x.run(req).output.at(0);
    req.colorSpace = "srgb";
    req.dir = x.dir / "srgbjpg";
    const std::string ref = x.run(req).output.at(0);
    const std::string conv = x.dir / "conv.jpg";
    ASSERT_EQ(run("jpgicc -q95 " + src + " " + conv + " >/dev/null 2>&1"), 0);
    const std::string diff = output("compare -metric MAE " + conv + " " + ref + " null: 2>&1 | sed 's/ .*//'");
    EXPECT_LT(std::stod(diff) / 257.0, 4.0) << diff;
  }
}

TEST(ExportApp, NoMetadataAndOversizedPrint) {
  Exporter x;
  {
    std::lock_guard l(x.app->cfgMu);
    x.app->Cfg.Photographer = {"Ann Lee", "", "", "", true};
  }
  const auto roll = x.roll("R");
  const auto a = x.frame(roll.id, "a.jpg", testing::jpegBytes(64, 48));
  ExportRequest req;
  req.ids = {a.id};
  req.format = "jpeg";
  req.dir = x.dir / "out";
  Job j = x.run(req);
  ASSERT_EQ(j.error, "");
  if (haveTool("exiftool")) { EXPECT_EQ(output("exiftool -s3 -Artist " + j.output.at(0)), ""); }

  // A print millions of pixels wide fails that frame, not the process.
  req.printW = 100000;
  req.printH = 80000;
  req.dpi = 600;
  j = x.run(req);
  EXPECT_EQ(j.error, a.id + ": output too large: 60000000x48000000 pixels");
  EXPECT_TRUE(j.output.empty());
}


// Shutting the application down while an export is starting: the export
// runner is busy until the application stops and an export waits behind
// it, so the export starts (or is dropped) while the destructor runs. The
// destructor stops the runner before the job list, the caches and the
// library go: the export runs whole against them or not at all, and never
// meets a job list that is already gone.
TEST(ExportApp, ShutdownWhileAnExportIsStarting) {
  Exporter x;
  const auto roll = x.roll("R");
  const auto a = x.frame(roll.id, "a.jpg", testing::jpegBytes(64, 48));
  std::atomic<bool> held{false};
  const base::Context appCtx = x.app->Ctx();
  x.app->Export([&held, appCtx] {
    held = true;
    appCtx.Wait();
  });
  ExportRequest req;
  req.ids = {a.id};
  req.format = "jpeg";
  req.dir = x.dir / "out";
  x.app->Export(req);
  ASSERT_TRUE(eventually([&] { return held.load(); }));
  x.app.reset();
  // Whatever ran, ran to its end: no temporary file is left behind.
  if (fs::exists(req.dir)) {
    for (const auto& e : fs::directory_iterator(req.dir)) { EXPECT_FALSE(e.path().string().ends_with(".tmp")); }
  }
}

}  // namespace
}  // namespace pelorin::server
