/*
 * Checks the device layer mostly against a FakeBridge, which can be told to fail and records what
 * reaches it, so error texts, call order and released handles can be tested without a GPU. Most
 * tests build their own Fixture, act through Device, Program, Kernel or Buffer, then look at the
 * fake's counters. The byte budget is shared by the whole process, so tests compare LiveBytes with
 * a value taken beforehand. The last two tests go through the real Open, one of them in a child
 * process with its own environment.
 */
#include "cl/device.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "cl/opencl_bridge.h"
#include "cl/testing/fake_bridge.h"
#include "base/testing/testutil.h"

// POSIX leaves it to the program to declare this. NoDriverMeansNoGPU copies it to build the
// child's environment.
extern char** environ;

namespace pelorin::cl {
namespace {

using pelorin::testutil::errorText;

using testing::FakeBridge;

// The test keeps its own share of the fake, so it can set failures and read counters while the
// device uses it, even after Close. fake must be declared before d, which is built from it.
// Calling the Device constructor directly skips simulatedMem, so the sizes are exactly 1 << 30 and
// 1 << 28.
struct Fixture {
  std::shared_ptr<FakeBridge> fake = std::make_shared<FakeBridge>();
  std::unique_ptr<Device> d = std::make_unique<Device>(fake, DeviceInfo{"Fake GPU", 1 << 30, 1 << 28});
};

constexpr std::string_view kSource = "__kernel void k(__global float* a, int n) { }";

// A buffer of 0 floats still asks the bridge for 4 bytes, yet charges 4*0 = 0 to the budget, so
// neither creating nor releasing it moves LiveBytes.
TEST(Device, EmptyBuffer) {
  Fixture f;
  int64_t live = LiveBytes();
  auto b = f.d->NewBuffer(0);
  EXPECT_EQ(f.fake->lastLength, 4u);  // never a zero-length device buffer
  EXPECT_EQ(LiveBytes(), live);
  b->Release();
  EXPECT_EQ(LiveBytes(), live);
  auto e = f.d->NewBufferFrom({});
  EXPECT_EQ(e->Len(), 0);
}

TEST(Device, WriteAndReadBounds) {
  Fixture f;
  auto b = f.d->NewBufferFrom(std::vector<float>{1, 2, 3, 4});
  EXPECT_EQ(f.fake->finishes, 0);  // a new buffer needs no waiting
  std::vector<float> five(5, 9.0f);
  EXPECT_EQ(errorText([&] { b->Write(*f.d, five); }), "cl: write past buffer");
  EXPECT_EQ(f.fake->finishes, 0);  // refused before waiting
  std::vector<float> two{7, 8};
  b->Write(*f.d, two);
  EXPECT_EQ(f.fake->finishes, 1);
  // The write replaced only the first two of {1, 2, 3, 4}, so reading three floats gives 7, 8 and
  // the old 3.
  std::vector<float> out(3, -1.0f);
  b->Read(*f.d, out);
  EXPECT_EQ(out, (std::vector<float>{7, 8, 3}));
  std::vector<float> big(5);
  EXPECT_EQ(errorText([&] { b->Read(*f.d, big); }), "cl: read past buffer");
  b->Write(*f.d, std::vector<float>{1, 1, 1, 1});  // exactly n
}

// Ten floats charge 40 bytes. The second Release must not take off another 40, or the budget would
// drift below what is really held.
TEST(Device, ReleaseOnceAndReleasedBuffers) {
  Fixture f;
  int64_t live = LiveBytes();
  auto b = f.d->NewBuffer(10);
  EXPECT_EQ(LiveBytes(), live + 40);
  b->Release();
  EXPECT_EQ(LiveBytes(), live);
  b->Release();
  EXPECT_EQ(LiveBytes(), live);
  EXPECT_EQ(f.fake->LiveBuffers(), 0u);
  std::vector<float> one(1);
  EXPECT_EQ(errorText([&] { b->Write(*f.d, one); }), "cl: write to released buffer");
  EXPECT_EQ(errorText([&] { b->Read(*f.d, one); }), "cl: read from released buffer");
}

// NewBuffer charges 4000 bytes before it asks the bridge, so this passes only if the failure path
// returns them.
TEST(Device, AllocationFailureGivesBytesBack) {
  Fixture f;
  f.fake->failBuffer = true;
  int64_t live = LiveBytes();
  EXPECT_EQ(errorText([&] { f.d->NewBuffer(1000); }), "cl: Metal buffer allocation failed");
  EXPECT_EQ(LiveBytes(), live);
}

TEST(Device, RangeChecks) {
  Fixture f;
  auto prog = f.d->Build(kSource);
  auto k = prog->Kernel("k");
  auto b = f.d->NewBuffer(16);
  using V = std::vector<int64_t>;
  // An empty want means that the call succeeds and queues one dispatch; otherwise nothing may be
  // queued. A local of nullopt means no local size, whereas V{} is a local size with no dimensions
  // and is refused.
  struct Case {
    V global;
    std::optional<V> local;
    std::string want;
  };
  const Case cases[] = {
      {{1, 2, 3, 4}, std::nullopt, "cl: bad range"},
      {{}, std::nullopt, "cl: bad range"},
      {{64, 64}, V{16, 16, 1}, "cl: bad range"},
      {{64}, V{}, "cl: bad range"},
      {{100}, V{16}, "cl: global size not a multiple of the local size"},
      {{100}, V{0}, "cl: global size not a multiple of the local size"},
      {{100}, V{-4}, "cl: global size not a multiple of the local size"},
      {{64, 48}, V{16, 16}, ""},
      {{64, 48, 4}, V{16, 16, 1}, ""},
      {{100}, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    f.fake->dispatches.clear();
    std::string err = errorText([&] {
      k.RunLocal(*f.d, std::span<const int64_t>(c.global), c.local ? &*c.local : nullptr, {b, int32_t{16}});
    });
    EXPECT_EQ(err, c.want) << c.global.size();
    EXPECT_EQ(f.fake->dispatches.size(), c.want.empty() ? 1u : 0u);
  }
  // Relies on the table ending with the one-dimensional case that has no local size, since the
  // list is cleared before each case.
  const auto& last = f.fake->dispatches.back();
  EXPECT_EQ(last.dims, 1);
  EXPECT_FALSE(last.hasLocal);
}

TEST(Device, Arguments) {
  Fixture f;
  auto prog = f.d->Build(kSource);
  auto k = prog->Kernel("k");
  auto b = f.d->NewBuffer(4);
  auto gone = f.d->NewBuffer(4);
  gone->Release();
  // 2.5 without an f is a double, which picks the catch-all template constructor. The refusal
  // comes at dispatch, not at compile time.
  EXPECT_EQ(errorText([&] { k.Run(*f.d, {4}, {b, int32_t{1}, 2.5}); }), "cl: unsupported kernel arg 2 (float64)");
  EXPECT_EQ(errorText([&] { k.Run(*f.d, {4}, {gone, int32_t{1}}); }), "cl: kernel arg 0: released buffer");
  // A typed null pointer counts as a missing buffer, while the bare nullptr below selects another
  // constructor and is reported as <nil>.
  EXPECT_EQ(errorText([&] { k.Run(*f.d, {4}, {static_cast<const Buffer*>(nullptr)}); }),
            "cl: kernel arg 0: released buffer");
  EXPECT_EQ(errorText([&] { k.Run(*f.d, {4}, {b, nullptr}); }), "cl: unsupported kernel arg 1 (<nil>)");
  EXPECT_EQ(errorText([&] { k.Run(*f.d, {4}, {b, uint8_t{1}}); }), "cl: unsupported kernel arg 1 (uint8)");
  // Arguments are checked before the range is narrowed or the locals tested.
  EXPECT_EQ(errorText([&] { k.RunLocal(*f.d, {100}, std::vector<int64_t>{16}, {gone}); }),
            "cl: kernel arg 0: released buffer");
  EXPECT_TRUE(f.fake->dispatches.empty());

  // Constants travel as 32 raw bits: 2^32 + 5 keeps only its low half, 5; -2 becomes 0xfffffffe;
  // and 1.5f becomes 0x3fc00000.
  k.Run(*f.d, {4}, {b, (int64_t{1} << 32) + 5, int32_t{-2}, 1.5f});
  ASSERT_EQ(f.fake->dispatches.size(), 1u);
  const auto& args = f.fake->dispatches[0].args;
  ASSERT_EQ(args.size(), 4u);
  EXPECT_FALSE(args[0].isConst);
  EXPECT_EQ(args[0].buffer, b->handle());
  EXPECT_TRUE(args[1].isConst);
  EXPECT_EQ(args[1].value, 5u);
  EXPECT_EQ(args[2].value, 0xfffffffeu);
  EXPECT_EQ(args[3].value, 0x3fc00000u);
}

TEST(Device, EmptyGlobalRangeQueuesNothing) {
  Fixture f;
  // The program is a temporary that dies at the end of this statement. The kernel goes on working
  // because it owns its pipeline handle and a share of the bridge.
  auto k = f.d->Build(kSource)->Kernel("k");
  auto b = f.d->NewBuffer(4);
  k.Run(*f.d, {0}, {b});
  k.Run(*f.d, {8, 0}, {b});
  // 0 % 16 is 0, so the local size passes its check and the call returns at the test for empty
  // ranges.
  k.RunLocal(*f.d, {0}, std::vector<int64_t>{16}, {b});
  EXPECT_TRUE(f.fake->dispatches.empty());
}

// Each case arms the fake through setup, runs op and compares the text. Where the fake gives no
// text, "metal: failed" stands in, and pipeline errors also carry the kernel name in parentheses.
TEST(Device, BridgeFailures) {
  struct Case {
    const char* name;
    std::function<void(FakeBridge&)> setup;
    std::function<void(Device&)> op;
    std::string want;
  };
  const Case cases[] = {
      {"compile", [](FakeBridge& b) { b.failBuild = true; b.buildErr = "metal: compile: boom"; },
       [](Device& d) { d.Build(kSource); }, "metal: compile: boom"},
      {"compile without text", [](FakeBridge& b) { b.failBuild = true; }, [](Device& d) { d.Build(kSource); },
       "metal: failed"},
      {"no such kernel",
       [](FakeBridge& b) { b.failPipeline = true; b.pipelineErr = "metal: no such kernel: failed"; },
       [](Device& d) { d.Build(kSource)->Kernel("nope"); }, "metal: no such kernel: failed (nope)"},
      {"pipeline", [](FakeBridge& b) { b.failPipeline = true; b.pipelineErr = "metal: pipeline: too big"; },
       [](Device& d) { d.Build(kSource)->Kernel("k"); }, "metal: pipeline: too big (k)"},
      {"pipeline without text", [](FakeBridge& b) { b.failPipeline = true; },
       [](Device& d) { d.Build(kSource)->Kernel("k"); }, "metal: failed (k)"},
      {"dispatch", [](FakeBridge& b) { b.failDispatch = true; },
       [](Device& d) { d.Build(kSource)->Kernel("k").Run(d, {4}, {int32_t{1}}); }, "cl: Metal dispatch failed"},
      {"run", [](FakeBridge& b) { b.runFailures = {"metal: run: first", "metal: run: second"}; },
       [](Device& d) { d.Finish(); }, "metal: run: first"},
      {"run without text", [](FakeBridge& b) { b.runFailures = {""}; }, [](Device& d) { d.Finish(); },
       "metal: failed"},
      {"dialect", [](FakeBridge&) {}, [](Device& d) { d.Build("double x;"); },
       "cl: \"double\" has no Metal translation"},
  };
  for (const auto& c : cases) {
    Fixture f;
    c.setup(*f.fake);
    EXPECT_EQ(errorText([&] { c.op(*f.d); }), c.want) << c.name;
    // Every error leaves the device usable.
    f.fake->failBuild = f.fake->failPipeline = f.fake->failDispatch = false;
    // The "run" case lists two failures and op reports just the first, so the list is emptied
    // before Finish is expected to succeed.
    f.fake->runFailures.clear();
    f.d->Finish();
    f.d->Build(kSource)->Kernel("k");
  }
}

// Build runs ToMetal before it calls the bridge, so a source that fails translation leaves the
// build count at 0.
TEST(Device, DialectBreachNeverReachesTheCompiler) {
  Fixture f;
  EXPECT_NE(errorText([&] { f.d->Build("__kernel void k(__local float* t) {}"); }), "");
  EXPECT_EQ(f.fake->builds, 0);
}

// Write calls Finish before copying, so a failure of earlier work surfaces there and the old
// contents stay. Repeating the same write then succeeds.
TEST(Device, FinishErrorIsConsumedAndBlocksCopies) {
  Fixture f;
  auto b = f.d->NewBufferFrom(std::vector<float>{1, 2});
  f.fake->runFailures = {"metal: run: lost"};
  std::vector<float> in{5, 6};
  EXPECT_EQ(errorText([&] { b->Write(*f.d, in); }), "metal: run: lost");
  EXPECT_EQ(b->data()[0], 1.0f);  // nothing copied
  f.d->Finish();                  // the failure was consumed
  b->Write(*f.d, in);
  EXPECT_EQ(b->data()[0], 5.0f);
}

// The fake reports a width of 0, which Program::Kernel raises to 1; the thread limit is passed on
// unchanged.
TEST(Device, KernelWidthNeverBelowOne) {
  Fixture f;
  f.fake->width = 0;
  auto k = f.d->Build(kSource)->Kernel("k");
  EXPECT_EQ(k.Width(), 1);
  EXPECT_EQ(k.MaxThreads(), 1024);
}

// Two handles exist, the library and the pipeline. k is destroyed too, but moving from it cleared
// its handle; without that the count would be 3.
TEST(Device, ProgramsAndKernelsReleaseTheirObjects) {
  Fixture f;
  {
    auto prog = f.d->Build(kSource);
    auto k = prog->Kernel("k");
    auto moved = std::move(k);
  }
  EXPECT_EQ(f.fake->releasedObjects, 2);
}

TEST(Device, FreeMem) {
  Fixture f;
  f.fake->allocated = 1 << 20;
  EXPECT_EQ(f.d->FreeMem(), (1u << 30) - (1u << 20));
  f.fake->allocated = 1 << 30;
  EXPECT_EQ(f.d->FreeMem(), 0u);
  // With three times the device's memory allocated, a plain unsigned subtraction would wrap to a
  // huge number instead of giving 0.
  f.fake->allocated = 3u << 30;
  EXPECT_EQ(f.d->FreeMem(), 0u);
}

TEST(Device, Close) {
  Fixture f;
  auto k = f.d->Build(kSource)->Kernel("k");
  auto b = f.d->NewBuffer(4);
  f.d->Close();
  EXPECT_TRUE(f.fake->closed);
  f.d->Close();
  EXPECT_EQ(f.d->Name(), "Fake GPU");
  EXPECT_EQ(f.d->Mem(), 1u << 30);
  EXPECT_EQ(f.d->MaxAlloc(), 1u << 28);
  std::vector<float> one(1);
  // The inputs are valid, so that each call gets past its own checks and fails on reaching the
  // device: one float fits the buffer of four, and b is not yet released.
  const std::pair<const char*, std::function<void()>> ops[] = {
      {"Build", [&] { f.d->Build(kSource); }},
      {"NewBuffer", [&] { f.d->NewBuffer(1); }},
      {"Finish", [&] { f.d->Finish(); }},
      {"FreeMem", [&] { f.d->FreeMem(); }},
      {"Run", [&] { k.Run(*f.d, {4}, {b}); }},
      {"Write", [&] { b->Write(*f.d, one); }},
      {"Read", [&] { b->Read(*f.d, one); }},
  };
  int64_t live = LiveBytes();
  for (const auto& [name, op] : ops) EXPECT_EQ(errorText(op), "cl: device closed") << name;
  EXPECT_EQ(LiveBytes(), live);  // the refused NewBuffer charged nothing
  b->Release();                  // buffers outlive the device safely
}

TEST(Device, Lock) {
  Fixture f;
  f.d->Lock();
  EXPECT_FALSE(f.d->TryLock());
  f.d->Unlock();
  EXPECT_TRUE(f.d->TryLock());
  f.d->Unlock();
}

// With no OpenCL driver at all, Open says so and nothing crashes. Run in a
// child process whose loader sees an empty vendor folder.
TEST(Device, NoDriverMeansNoGPU) {
  // The same test plays both parts: the variable marks the child, which makes the real check and
  // returns before it could spawn another process.
  if (std::getenv("PELORIN_CL_CHILD") != nullptr) {
    EXPECT_EQ(errorText([] { Open(); }), "cl: no Metal GPU");
    return;
  }
  std::string dir = ::testing::TempDir() + "cl-no-vendors-" + std::to_string(getpid());
  std::filesystem::create_directories(dir);
  // Allowing processor devices makes the check stricter: Open must fail because no driver is
  // found, not because a processor was turned down.
  std::vector<std::string> env = {"PELORIN_CL_CHILD=1", "PELORIN_OPENCL_CPU=1", "OCL_ICD_VENDORS=" + dir,
                                  "OPENCL_VENDOR_PATH=" + dir};
  for (char** e = environ; *e != nullptr; ++e) {
    // Inherited loader settings are left out, as they could point the child at real drivers or
    // clash with the two set above.
    if (std::strncmp(*e, "OCL_ICD_", 8) != 0 && std::strncmp(*e, "OPENCL_", 7) != 0) env.emplace_back(*e);
  }
  // These pointers refer into the strings of env, so they are taken only once env has stopped
  // growing. posix_spawn needs the null entry at the end.
  std::vector<char*> envp;
  for (auto& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);
  // On Linux this link names the running test binary, so the child is the same program, limited by
  // the filter to this one test.
  std::string exe = std::filesystem::read_symlink("/proc/self/exe");
  std::string filter = "--gtest_filter=Device.NoDriverMeansNoGPU";
  char* argv[] = {exe.data(), filter.data(), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, envp.data()), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // Removed only after waitpid, because the child's loader reads the folder while it runs.
  std::filesystem::remove_all(dir);
  // A child killed by a signal, as in a crash, fails here; a failed expectation in the child shows
  // up as a nonzero exit status below.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Without PELORIN_OPENCL_CPU, a machine whose only OpenCL device is a
// processor (pocl) has no device for this layer.
TEST(Device, ProcessorDevicesAreOptIn) {
  if (std::getenv("PELORIN_OPENCL_CPU") != nullptr) GTEST_SKIP() << "PELORIN_OPENCL_CPU is set";
  // pocl makes its cache folder when it loads: keep it in the build folder.
  std::filesystem::create_directories("pocl-cache");
  // The last argument, 0, keeps a value that is already set. This has to happen before OpenOpenCL,
  // which may load pocl.
  setenv("POCL_CACHE_DIR", (std::filesystem::current_path() / "pocl-cache").c_str(), 0);
  DeviceInfo info;
  auto bridge = OpenOpenCL(&info);
  if (bridge) GTEST_SKIP() << "a GPU is installed: " << info.name;
  EXPECT_EQ(errorText([] { Open(); }), "cl: no Metal GPU");

  // The shared device says once why there is no GPU.
  char path[] = "/tmp/cl-log-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  base::SetLogOutput(fd);
  // The first call logs the reason and the second must stay silent. As the message comes once per
  // process, nothing may have called Shared earlier.
  EXPECT_EQ(Shared(), nullptr);
  EXPECT_EQ(Shared(), nullptr);
  // Sends the log back to standard error before the file is closed, so later messages do not go to
  // a dead descriptor.
  base::SetLogOutput(2);
  close(fd);
  std::ifstream in(path);
  std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  unlink(path);
  // Measures from the first "gpu: " to the end of the log. A second message would make that
  // stretch longer than one line, while text before the first is ignored.
  EXPECT_EQ(log.size() - log.find("gpu: "), std::string("gpu: not used (cl: no Metal GPU)\n").size()) << log;
  EXPECT_NE(log.find("gpu: not used (cl: no Metal GPU)\n"), std::string::npos) << log;
}

}  // namespace
}  // namespace pelorin::cl
