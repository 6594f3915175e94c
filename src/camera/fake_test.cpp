/*
 * Pins down what the scripted cameras promise to the tests built on them: calls are recorded and
 * reflected in the status, a scripted failure fires once, a held capture blocks only its caller,
 * and live frames are numbered from 1. Calls that block run through std::async, while the main
 * thread releases, cancels or pushes a frame. Each test that does so declares its camera before
 * the futures, so a future's destructor waits for its thread while the camera still exists.
 */
#include "camera/fake.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "base/context.h"
#include "base/testing/testutil.h"

namespace pelorin::camera {
namespace {

using testutil::errorText;
using testutil::eventually;
using testutil::isError;

// Close changes only Connected and Lost among the fields checked here; the setting, live view and
// zoom from the earlier calls stay readable. An unknown setting name is still refused after Close.
TEST(FakeCamera, RecordsCallsAndFollowsThemInStatus) {
  FakeCamera cam;
  cam.SetSetting("tv", 104);
  cam.SetLiveView(true);
  cam.SetZoom(5, 0.25, 0.5);
  cam.Focus(-3);
  cam.AutoFocus();
  cam.Close();
  // The texts must match exactly: a bool is written as a word and a double without trailing zeros,
  // so 0.5 is "0.5" and not "0.500000".
  EXPECT_EQ(cam.Calls(), (std::vector<std::string>{"SetSetting tv 104", "SetLiveView true",
                                                   "SetZoom 5 0.25 0.5", "Focus -3", "AutoFocus",
                                                   "Close"}));
  Status st = cam.Status();
  EXPECT_EQ(st.Settings["tv"].Value, 104u);
  EXPECT_TRUE(st.LiveView);
  EXPECT_EQ(st.Zoom, 5);
  EXPECT_FALSE(st.Connected);
  EXPECT_TRUE(st.Lost);
  EXPECT_TRUE(cam.Closed());
  EXPECT_EQ(errorText([&] { cam.SetSetting("wb", 1); }), R"(unknown setting "wb")");
}

// The call that throws uses up the script, so the second AutoFocus succeeds. isError has to find
// ErrManualFocus beneath the "canon" wrapping.
TEST(FakeCamera, ScriptedFailureHitsTheNextCallOnly) {
  FakeCamera cam;
  cam.FailNext("AutoFocus", base::Wrap("canon", ErrManualFocus));
  EXPECT_TRUE(isError([&] { cam.AutoFocus(); }, ErrManualFocus));
  EXPECT_NO_THROW(cam.AutoFocus());
  cam.FailNext("Capture", ErrNoCamera);
  EXPECT_TRUE(isError([&] { cam.Capture(base::Background(), {}); }, ErrNoCamera));
  // A capture that failed by script doesn't count as a shot.
  EXPECT_EQ(cam.Status().Shots, 0);
}

TEST(FakeCamera, CaptureReturnsFilesAndRefusesASecondAtOnce) {
  FakeCamera cam;
  cam.SetFiles({{"A.CR3", {1, 2}, 0}, {"B.CR3", {3}, 1}});
  cam.HoldCaptures();
  auto first = std::async(std::launch::async,
                          [&] { return cam.Capture(base::Background(), {"single", 1, {}, "", false}); });
  // Waiting() == 1 proves that the first capture is inside the camera. Without this step the
  // second Capture below could get in first and block the main thread.
  ASSERT_TRUE(eventually([&] { return cam.Waiting() == 1; }));
  EXPECT_TRUE(cam.Status().Busy);
  EXPECT_EQ(errorText([&] { cam.Capture(base::Background(), {}); }), "camera busy");
  cam.ReleaseCaptures();
  auto files = first.get();
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[1].Name, "B.CR3");
  EXPECT_FALSE(cam.Status().Busy);
  // Of the two calls only the completed one counts; the refused one leaves Shots alone.
  EXPECT_EQ(cam.Status().Shots, 1);
}

TEST(FakeCamera, HeldCaptureEndsWithItsContext) {
  FakeCamera cam;
  cam.HoldCaptures();
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // A plain variable can be captured by any compiler, while some refuse a structured binding such
  // as ctx in a lambda.
  auto c = ctx;
  auto capture = std::async(std::launch::async, [&cam, c] { cam.Capture(c, {}); });
  ASSERT_TRUE(eventually([&] { return cam.Waiting() == 1; }));
  cancel();
  // The exception crosses from the worker thread through get(). Busy must be cleared on this way
  // out too.
  EXPECT_TRUE(isError([&] { capture.get(); }, base::ErrCanceled));
  EXPECT_FALSE(cam.Status().Busy);
  // A context that has already ended fails at once.
  EXPECT_TRUE(isError([&] { cam.Capture(ctx, {}); }, base::ErrCanceled));
}

TEST(FakeCamera, LiveFrameWaitsForANewerFrame) {
  FakeCamera cam;
  cam.PushLiveFrame({0xff, 0xd8});
  EXPECT_EQ(cam.LiveFrame(base::Background(), 0).Seq, 1u);
  auto next = std::async(std::launch::async, [&] { return cam.LiveFrame(base::Background(), 1); });
  // Frame 1 isn't newer than 1, so the call must still be blocked after 20 ms. The push below then
  // wakes it with frame 2.
  EXPECT_EQ(next.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  cam.PushLiveFrame({0xff, 0xd8, 0xff});
  LiveImage img = next.get();
  EXPECT_EQ(img.Seq, 2u);
  ASSERT_TRUE(img.JPEG);
  EXPECT_EQ(img.JPEG->size(), 3u);

  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto c = ctx;
  auto waiting = std::async(std::launch::async, [&cam, c] { cam.LiveFrame(c, 2); });
  // No check that the thread is already waiting is needed: whether LiveFrame is blocked or only
  // now starting, no frame newer than 2 exists and the ended context must make it throw.
  cancel();
  EXPECT_TRUE(isError([&] { waiting.get(); }, base::ErrCanceled));
}

TEST(FakeCamera, CapabilitiesAreSeparateInterfaces) {
  std::shared_ptr<Camera> plain = std::make_shared<FakeCamera>();
  std::shared_ptr<Camera> canon = std::make_shared<FakeCanon>();
  std::shared_ptr<Camera> nikon = std::make_shared<FakeNikon>();
  std::shared_ptr<Camera> sim = std::make_shared<FakeSim>();

  // A pointer cast gives nullptr for a missing capability, while the reference casts further down
  // would throw std::bad_cast and fail the test.
  EXPECT_EQ(dynamic_cast<OptionsSetter*>(plain.get()), nullptr);
  EXPECT_EQ(dynamic_cast<PropLearner*>(nikon.get()), nullptr);
  EXPECT_EQ(dynamic_cast<TvSeconder*>(canon.get()), nullptr);
  EXPECT_EQ(dynamic_cast<Advancer*>(canon.get()), nullptr);

  auto* setter = dynamic_cast<OptionsSetter*>(canon.get());
  ASSERT_NE(setter, nullptr);
  EOSOptions o;
  o.HighResProp = 0xd1b0;
  setter->SetOptions(o);
  EXPECT_EQ(static_cast<FakeCanon&>(*canon).Options()->HighResProp, 0xd1b0u);

  auto& fc = static_cast<FakeCanon&>(*canon);
  fc.SetProps({{0xd1b0, 1}});
  fc.SetWarnings({"card full"});
  EXPECT_EQ(dynamic_cast<PropLearner&>(*canon).Props().at(0xd1b0), 1u);
  EXPECT_EQ(dynamic_cast<WarningTaker&>(*canon).TakeWarnings(), std::vector<std::string>{"card full"});
  // Taking the warnings empties the list, so the second call finds none.
  EXPECT_TRUE(dynamic_cast<WarningTaker&>(*canon).TakeWarnings().empty());

  static_cast<FakeNikon&>(*nikon).SetTvSeconds({{0x10000fa, 0.004}});
  EXPECT_EQ(dynamic_cast<TvSeconder&>(*nikon).TvSeconds(0x10000fa), 0.004);
  // A code that isn't in the table gives 0 and not an exception.
  EXPECT_EQ(dynamic_cast<TvSeconder&>(*nikon).TvSeconds(7), 0);

  EXPECT_TRUE(sim->Status().Simulated);
  dynamic_cast<Advancer&>(*sim).Advance();
  EXPECT_EQ(static_cast<FakeSim&>(*sim).Advanced(), 1);
}

TEST(FakeCamera, CaptureFailureAfterTwoFilesHandsThemOn) {
  FakeCamera cam;
  const base::Error gone = base::Error::Sentinel("device gone");
  std::vector<File> got = {{"IMG_1.CR3", {1}, -2, false}, {"IMG_2.CR3", {2}, 0, false}};
  cam.FailCaptureWith(base::Wrap("download", gone), got);
  try {
    cam.Capture(base::Background(), CaptureRequest{"hdr", 0, {-2, 0, 2}, "", false});
    FAIL() << "no error";
  } catch (const base::Error& e) {
    // CaptureError adds no text of its own, yet both the sentinel and the files can be reached
    // through the same caught error.
    EXPECT_EQ(e.Text(), "download: device gone");
    EXPECT_TRUE(base::Is(e, gone));
    const CaptureError* ce = base::As<CaptureError>(e);
    ASSERT_NE(ce, nullptr);
    EXPECT_EQ(ce->Files(), got);
  }
  // Once only; strays come out as scripted.
  cam.SetFiles({{"DSC1.ARW", {3}, 0, true}, {"DSC2.ARW", {4}, 0, false}});
  auto files = cam.Capture(base::Background(), {});
  ASSERT_EQ(files.size(), 2u);
  EXPECT_TRUE(files[0].Stray);
  EXPECT_FALSE(files[1].Stray);
}

TEST(FakeCamera, ReadersOfOneFrameShareItsBytes) {
  FakeCamera cam;
  cam.PushLiveFrame({0xff, 0xd8});
  LiveImage a = cam.LiveFrame(base::Background(), 0);
  LiveImage b = cam.LiveFrame(base::Background(), 0);
  // Comparing the pointers, not the contents, shows that the bytes aren't copied for each reader.
  EXPECT_EQ(a.JPEG.get(), b.JPEG.get());
}

}  // namespace
}  // namespace pelorin::camera
