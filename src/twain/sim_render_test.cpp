// The simulated scanner's pictures against an independent numpy evaluation
// of its formula (sim_render_check.py): window, inversion, gamma, bit depth
// and the 4000-pixel cap, each scanned through the real scanner code.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "base/bytes.h"
#include "base/format.h"
#include "base/testing/testutil.h"
#include "twain/constants.h"
#include "twain/scanner.h"
#include "twain/sim.h"

namespace pelorin::twain {
namespace {

// What a value becomes on its way through a TW_FIX32.
double fix(double v) { return fromFix32(toFix32(v)); }

// Refuses one capability's MSG_SET and passes everything else on.
class Refuse : public Driver {
 public:
  Refuse(std::shared_ptr<Sim> s, uint16_t cap) : sim(std::move(s)), cap_(cap) {}
  std::shared_ptr<Sim> sim;

  uint64_t Alloc(uint32_t size) override { return sim->Alloc(size); }
  uint64_t Callback() override { return sim->Callback(); }
  void Close() override {}
  void Do(const std::function<void()>& fn) override { sim->Do(fn); }
  uint16_t Entry(std::span<uint8_t> origin, std::span<uint8_t> dest, uint32_t dg, uint16_t dat,
                 uint16_t msg, std::span<uint8_t> data) override {
    if (dat == DAT_CAPABILITY && msg == MSG_SET &&
        base::LE16(Bytes(data.data(), data.size()), 0) == cap_) {
      return TWRC_FAILURE;
    }
    return sim->Entry(origin, dest, dg, dat, msg, data);
  }
  void Free(uint64_t h) override { sim->Free(h); }
  uint64_t Lock(uint64_t h) override { return sim->Lock(h); }
  uint64_t Size(uint64_t h) override { return sim->Size(h); }
  std::span<uint8_t> Mem(uint64_t a, uint64_t n) override { return sim->Mem(a, n); }
  uint64_t Parent() override { return sim->Parent(); }
  uint64_t UIParent() override { return sim->UIParent(); }
  void Unlock(uint64_t h) override {}
  void UseEntryPoints(std::span<const uint8_t> e) override { sim->UseEntryPoints(e); }
  uint16_t Wait(const base::Context& ctx, const Filter& f) override { return sim->Wait(ctx, f); }

 private:
  uint16_t cap_;
};

TEST(TwainSimRenderTest, PicturesFollowTheFormula) {
  if (!testutil::haveTool("/usr/bin/python3") ||
      testutil::run("/usr/bin/python3 -c 'import numpy' 2>/dev/null") != 0) {
    GTEST_SKIP() << "needs /usr/bin/python3 with numpy (scripts/install-deps.sh)";
  }
  struct Case {
    const char* name;
    std::string opts;
    std::string source;
    bool keepGamma;  // the source refuses ICAP_GAMMA 1
    int dpi;
    std::array<double, 4> area;  // x, y, width, height; zeros: the whole area
    int bits;
    bool invert;
  };
  std::vector<Case> cases = {
      {"full area, capped at 4000 wide", "", "", false, 0, {}, 16, false},
      {"negative only, 8 bits", "negonly,8bit", "", false, 300, {}, 8, true},
      {"gamma kept, part of the frame", "", "", true, 600, {0.2, 0.1, 0.8, 0.5}, 16, false},
      {"flatbed", "flatbed", "Simulated flatbed", false, 200, {}, 16, true},
  };
  testutil::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sim = SimSpec(c.opts);
    std::shared_ptr<Driver> d = sim;
    if (c.keepGamma) d = std::make_shared<Refuse>(sim, ICAP_GAMMA);
    auto sc = Scanner::OpenWith(d, c.source);
    Request req;
    req.DPI = c.dpi;
    req.Area = c.area;
    coolscan::Image img = sc->Scan(base::Background(), req);
    ASSERT_EQ(sim->Err, "");
    EXPECT_EQ(img.Bits, c.bits);

    // The frame as the simulator holds it: the application's inches through
    // TW_FIX32, clamped to the 1.46 x 0.98 inch scan area.
    auto [x, y, w, h] = c.area;
    if (w <= 0) {
      x = y = 0;
      w = fix(1.46);
      h = fix(0.98);
    }
    double left = fix(x), top = fix(y);
    double right = std::min(1.46, fix(x + w)), bottom = std::min(0.98, fix(y + h));
    double gamma = c.keepGamma ? fix(2.2) : 1;

    std::string raw;
    for (uint16_t v : img.Pix) base::PutLE16(raw, v);
    std::string path = dir / "scan.raw";
    testutil::writeFile(path, raw);
    std::string cmd = base::Sprintf(
        "/usr/bin/python3 %s/src/twain/sim_render_check.py %s %d %d %d %.17g %.17g %.17g %.17g %d "
        "%d %d %.17g",
        PELORIN_SOURCE_DIR, path, img.W, img.H, img.Bits, left, top, right, bottom, img.DPI,
        img.DPI, c.invert ? 1 : 0, gamma);
    std::string out = testutil::output(cmd + " 2>&1; echo exit=$?");
    EXPECT_NE(out.find("exit=0"), std::string::npos) << out;
    EXPECT_NE(out.find("largest difference"), std::string::npos) << out;
    if (c.invert && c.bits == 8) {
      // The check has teeth: the same scan taken as not inverted fails.
      std::string flipped = cmd;
      flipped.replace(flipped.rfind(" 1 "), 3, " 0 ");
      EXPECT_NE(testutil::output(flipped + " 2>&1; echo exit=$?").find("exit=1"), std::string::npos);
    }
    if (c.dpi == 0) {
      EXPECT_EQ(img.W, 4000);
    }
  }
}

}  // namespace
}  // namespace pelorin::twain
