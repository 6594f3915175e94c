// Camera property learning on a fake Canon whose vendor properties the test
// sets before each step.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "camera/fake.h"
#include "server/app.h"
#include "server/testing/apitest.h"

namespace pelorin::server {
namespace {

using Props = std::map<uint32_t, uint32_t>;

// Each Learn builds its own app around its own fake camera. The app gets the same shared pointer
// that cam holds, so a SetProps call on cam changes what the app reads next.
struct Learn {
  std::shared_ptr<camera::FakeCanon> cam = std::make_shared<camera::FakeCanon>();
  std::unique_ptr<apitest::FakeEnv> env;
  Learn() {
    Seams seams;
    seams.camera = cam;
    env = std::make_unique<apitest::FakeEnv>("", std::move(seams));
  }
  App& app() { return env->app(); }
  // Property set a must be in place when LearnStart takes its snapshot, and b when LearnFinish
  // reads again. Without a pick the empty string lets LearnFinish choose by itself.
  LearnResult learn(const std::string& kind, const Props& a, const Props& b, const std::string& pick = "") {
    cam->SetProps(a);
    app().LearnStart(kind);
    cam->SetProps(b);
    return app().LearnFinish(kind, pick);
  }
};

// An empty result means that f didn't throw. Exceptions other than base::Error pass through and
// fail the test.
std::string errorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const base::Error& e) {
    return e.what();
  }
  return "";
}

// Keeps the order of the candidates, so comparing the result also checks the sorting.
std::vector<std::string> props(const LearnResult& r) {
  std::vector<std::string> out;
  for (const auto& c : r.candidates) out.push_back(c.prop);
  return out;
}

TEST(Learn, Choices) {
  struct Case {
    std::string name, kind;
    Props a, b;
    std::string pick;
    bool saved;
    std::string prop;
    std::vector<std::string> candidates;
  };
  // The two default cases mirror each other: D21A and D101 both change, but D21A is the default
  // for "shutter" only. The highres run therefore returns both candidates and saves nothing, while
  // the shutter run picks D21A.
  const Case cases[] = {
      {"one change, any code", "highres", {{0x1234, 1}, {0xD2A3, 0}}, {{0x1234, 2}, {0xD2A3, 0}}, "", true, "1234",
       {"1234"}},
      {"two changes with the default", "highres", {{0xD2A3, 0}, {0xD101, 1}}, {{0xD2A3, 1}, {0xD101, 2}}, "", true,
       "D2A3", {"D101", "D2A3"}},
      {"two changes without the default", "highres", {{0xD21A, 0}, {0xD101, 1}}, {{0xD21A, 1}, {0xD101, 2}}, "",
       false, "", {"D101", "D21A"}},
      {"the shutter default", "shutter", {{0xD21A, 0}, {0xD101, 1}}, {{0xD21A, 1}, {0xD101, 2}}, "", true, "D21A",
       {"D101", "D21A"}},
      {"battery alone", "highres", {{0xD111, 80}}, {{0xD111, 70}}, "", false, "", {}},
      {"every noisy code", "shutter",
       {{0xD111, 1}, {0xD116, 1}, {0xD11B, 1}, {0xD1A4, 1}, {0xD1D5, 1}},
       {{0xD111, 2}, {0xD116, 2}, {0xD11B, 2}, {0xD1A4, 2}, {0xD1D5, 2}}, "", false, "", {}},
      {"new value 0x10000", "highres", {{0x1000, 1}}, {{0x1000, 0x10000}}, "", false, "", {}},
      {"old value 0x10000", "highres", {{0x1000, 0x10000}}, {{0x1000, 1}}, "", false, "", {}},
      {"0xFFFF is fine", "highres", {{0x1000, 0}}, {{0x1000, 0xFFFF}}, "", true, "1000", {"1000"}},
      {"appeared only now", "highres", {}, {{0x1000, 1}}, "", false, "", {}},
      {"unchanged", "highres", {{0x1000, 1}}, {{0x1000, 1}}, "", false, "", {}},
      {"pick among two", "highres", {{0xD21A, 0}, {0xD101, 1}}, {{0xD21A, 1}, {0xD101, 2}}, "D101", true, "D101",
       {"D101", "D21A"}},
      {"pick not among them", "highres", {{0x1234, 1}}, {{0x1234, 2}}, "ABCD", false, "", {"1234"}},
      {"pick must match exactly", "highres", {{0xD101, 1}}, {{0xD101, 2}}, "d101", false, "", {"D101"}},
      {"short codes print four digits, sorted as text", "highres", {{0xA, 1}, {0x9, 1}, {0x10000, 1}},
       {{0xA, 2}, {0x9, 2}, {0x10000, 2}}, "", false, "", {"0009", "000A", "10000"}},
  };
  // A new Learn for each case, or options set by an earlier case would still be on the camera at
  // the last check.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Learn l;
    const LearnResult r = l.learn(c.kind, c.a, c.b, c.pick);
    EXPECT_EQ(r.saved, c.saved);
    EXPECT_EQ(r.prop, c.prop);
    EXPECT_EQ(props(r), c.candidates);
    // LearnFinish returns before SetOptions when nothing was chosen, so the camera has options
    // exactly when the result says saved.
    EXPECT_EQ(l.cam->Options().has_value(), c.saved);
  }
}

TEST(Learn, SavedShutterGoesToConfigAndCamera) {
  Learn l;
  const LearnResult r = l.learn("shutter", {{0xD21A, 0}}, {{0xD21A, 3}});
  ASSERT_TRUE(r.saved);
  camera::EOSOptions want;
  {
    // The block gives the lock back before the second learn call, because LearnFinish locks cfgMu
    // itself.
    std::lock_guard lock(l.app().cfgMu);
    want = l.app().Cfg.EOS;
  }
  EXPECT_EQ(want.ShutterProp, 0xD21Au);
  EXPECT_EQ(want.ShutterMech, 0u);
  EXPECT_EQ(want.ShutterElec, 3u);
  EXPECT_EQ(l.cam->Options(), want);
  // Learning the other kind on the same app writes the three HighRes fields and must leave the
  // shutter fields alone.
  const LearnResult h = l.learn("highres", {{0xD2A3, 5}}, {{0xD2A3, 6}});
  ASSERT_TRUE(h.saved);
  std::lock_guard lock(l.app().cfgMu);
  EXPECT_EQ(l.app().Cfg.EOS.HighResProp, 0xD2A3u);
  EXPECT_EQ(l.app().Cfg.EOS.HighResOff, 5u);
  EXPECT_EQ(l.app().Cfg.EOS.HighResOn, 6u);
  EXPECT_EQ(l.app().Cfg.EOS.ShutterProp, 0xD21Au) << "the shutter kept";
}

TEST(Learn, Errors) {
  Learn l;
  // Kinds are compared exactly, so a capital letter is enough to be refused. The throw comes
  // before the snapshot is stored, which is why LearnFinish below still asks for step 1.
  EXPECT_EQ(errorOf([&] { l.app().LearnStart("Shutter"); }), "unknown property kind \"Shutter\"");
  EXPECT_EQ(errorOf([&] { l.app().LearnStart("x\ny"); }), "unknown property kind \"x\\ny\"");
  EXPECT_EQ(errorOf([&] { l.app().LearnFinish("shutter", ""); }), "do step 1 first");
  l.cam->SetProps({{0x1000, 1}});
  l.app().LearnStart("shutter");
  EXPECT_EQ(errorOf([&] { l.app().LearnFinish("highres", ""); }), "do step 1 first");
  // Step b keeps the snapshot: it can be repeated with a pick.
  l.cam->SetProps({{0x1000, 2}, {0x2000, 1}});
  // Property 0x2000 isn't in the snapshot and is passed over. That leaves 0x1000, changed from 1
  // to 2, as the single candidate, taken without a pick.
  EXPECT_TRUE(l.app().LearnFinish("shutter", "").saved);
  EXPECT_TRUE(l.app().LearnFinish("shutter", "1000").saved);

  Seams seams;
  // FakeSim is a camera but not a PropLearner, so the cast in learner() gives null. The app after
  // it has no camera at all and fails one check earlier.
  seams.camera = std::make_shared<camera::FakeSim>();
  apitest::FakeEnv sim("", std::move(seams));
  EXPECT_EQ(errorOf([&] { sim.app().LearnStart("shutter"); }), "this camera doesn't expose vendor properties");
  apitest::FakeEnv none("");
  EXPECT_EQ(errorOf([&] { none.app().LearnStart("highres"); }), "camera not connected");
}

}  // namespace
}  // namespace pelorin::server
