// Whole scans of the simulated LS-40 through the USB framing and the
// simulator pipe, checked with exiftool and python3-tifffile.
#include <gtest/gtest.h>

#include "base/testing/testutil.h"
#include "coolscan/scanner.h"
#include "coolscan/sim.h"
#include "coolscan/simpipe.h"

namespace pelorin::coolscan {
namespace {

const base::Context bg = base::Background();

struct SimScanner {
  SimScanner() : sim(NewSim(2)) {
    std::unique_ptr<Device> dev = NewSimulatedScanner(sim);
    s = Scanner::Open(dev);
  }
  // Commands of each opcode since the last call.
  std::map<uint8_t, int> delta() {
    auto now = sim->Commands();
    std::map<uint8_t, int> d;
    for (auto [op, n] : now) {
      if (n != last[op]) d[op] = n - last[op];
    }
    last = now;
    return d;
  }
  std::shared_ptr<Sim> sim;
  Scanner s;
  std::map<uint8_t, int> last;
};

bool havePythonTIFF() {
  return testutil::haveTool("/usr/bin/python3") &&
         testutil::run("/usr/bin/python3 -c 'import tifffile, numpy' 2>/dev/null") == 0;
}

TEST(SimScan, FrameOneAtFullResolutionWithInfrared) {
  SimScanner f;
  Request r;
  r.Frame = 1;
  r.IR = true;
  const Image img = f.s.Scan(bg, r);
  EXPECT_EQ(img.W, 2842);
  EXPECT_EQ(img.H, 4351);
  EXPECT_EQ(img.DPI, 2900);
  EXPECT_EQ(img.Bits, 12);
  EXPECT_EQ(img.IR.size(), 2842u * 4351u);
  EXPECT_EQ(img.Exposure, (std::array<uint32_t, 3>{120000, 120000, 100000}));
  f.delta();

  const std::string tiff = img.TIFF("Nikon", "LS-40 ED");
  testutil::TempDir dir;
  const std::string path = dir / "frame.tif";
  testutil::writeFile(path, tiff);
  if (testutil::haveTool("exiftool")) {
    EXPECT_EQ(testutil::output("exiftool -s -s -s -Make -Model -ImageDescription " + path),
              "Nikon\nLS-40 ED\nRaw scan, linear, 12-bit, exposure R 1.20 G 1.20 B 1.00 ms, focus 0\n");
  }
  if (!havePythonTIFF()) GTEST_SKIP() << "python3-tifffile not installed";
  // The dust spot of 0.08 mm at (6 mm, 12 mm) lies at pixel (685, 1370):
  // its centre against a ring 20 pixels out, per channel. The sensor's
  // small additive ripple lifts the dim blue channel's ratio a little above
  // the spot's 0.08.
  const std::string script = R"(
import sys, tifffile, numpy as np
with tifffile.TiffFile(sys.argv[1]) as t:
    p = t.pages[0]
    a = p.asarray().astype(np.float64)
    dpi = p.tags['XResolution'].value
print(a.shape[2], dpi[0] // dpi[1])
ang = np.linspace(0, 2 * np.pi, 64, endpoint=False)
for c in range(a.shape[2]):
    inside = a[1370, 685, c]
    ring = np.mean([a[int(round(1370 + 20 * np.sin(t))), int(round(685 + 20 * np.cos(t))), c] for t in ang])
    r = inside / ring
    print('ok' if 0.06 < r < 0.11 else 'ratio %.3f' % r)
)";
  testutil::writeFile(dir / "check.py", script);
  EXPECT_EQ(testutil::output("/usr/bin/python3 " + dir / "check.py " + path), "4 2900\nok\nok\nok\nok\n");
}

TEST(SimScan, ResolutionsChannelsAndCommands) {
  struct Case {
    int dpi;
    bool ir;
    int w, h;
  };
  SimScanner f;
  for (const Case& c : {Case{1450, false, 1421, 2175}, Case{1450, true, 1421, 2175}, Case{2900, false, 2842, 4351}}) {
    SCOPED_TRACE(c.dpi);
    Request r;
    r.Frame = 1;
    r.DPI = c.dpi;
    r.IR = c.ir;
    const Image img = f.s.Scan(bg, r);
    EXPECT_EQ(img.W, c.w);
    EXPECT_EQ(img.H, c.h);
    EXPECT_EQ(img.DPI, c.dpi);
    EXPECT_EQ(img.IR.empty(), !c.ir);
    const auto d = f.delta();
    const int channels = c.ir ? 4 : 3;
    EXPECT_EQ(d.at(opSetWindow), channels);
    EXPECT_EQ(d.at(opSend), channels + 1);  // the curves and the boundaries
    EXPECT_EQ(d.at(opGetWindow), 3);
    EXPECT_EQ(d.at(opScan), 1);
    if (c.dpi == 1450 && !c.ir && havePythonTIFF()) {
      testutil::TempDir dir;
      testutil::writeFile(dir / "half.tif", img.TIFF("Nikon", "LS-40 ED"));
      EXPECT_EQ(testutil::output("/usr/bin/python3 -c \"import tifffile; t = tifffile.TiffFile('" + dir / "half.tif" +
                                 "'); p = t.pages[0]; r = p.tags['XResolution'].value; print(p.shape, r[0] // r[1])\""),
                "(2175, 1421, 3) 1450\n");
    }
  }
}

TEST(SimScan, ExposureClampsReadBack) {
  SimScanner f;
  Request r;
  r.Window = {0, 0, 290, 290};
  r.Exposure = {3000, 3000000, 150000};
  const Image img = f.s.Scan(bg, r);
  EXPECT_EQ(img.Exposure, (std::array<uint32_t, 3>{5000, 2000000, 150000}));
  // Full scale comes earlier with a longer exposure: the green channel of
  // the clear film base is far brighter than its red.
  EXPECT_GT(img.Pix[1], img.Pix[0]);
}

TEST(SimScan, ReissueAndCancel) {
  SimScanner f;
  f.sim->SetReissueOnce(true);
  Request r;
  r.Window = {0, 0, 2842, 400};
  r.DPI = 1450;
  const Image img = f.s.Scan(bg, r);
  EXPECT_EQ(img.H, 200);
  EXPECT_FALSE(f.sim->ReissueOnce());
  EXPECT_EQ(f.delta().at(opScan), 2);

  auto [ctx, cancel] = base::WithCancel(bg);
  r.Window = {0, 0, 2842, 1000};
  r.DPI = 2900;
  r.Progress = [&](double p) {
    if (p > 0.1) cancel();
  };
  EXPECT_EQ(testutil::errorText([&] { f.s.Scan(ctx, r); }), "context canceled");
  EXPECT_EQ(f.delta().at(opAbort), 1);
  // The scanner scans again after the stop.
  r.Progress = nullptr;
  EXPECT_EQ(f.s.Scan(bg, r).H, 1000);
}

}  // namespace
}  // namespace pelorin::coolscan
