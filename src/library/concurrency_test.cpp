// Many threads change and read one library at once while every change hook
// is stuck: no operation may wait for a hook, and once the hooks are let go
// every change is announced exactly once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/testutil.h"
#include "library/library.h"

namespace pelorin::library {
namespace {

TEST(Concurrency, OperationsNeverWaitForHooks) {
  testutil::TempDir dir;
  auto lib = Library::Open(dir.path());

  // The latch the hooks wait on.
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  std::map<std::string, int> announced;  // "kind:id" -> times
  std::atomic<int> hooksEntered{0};
  lib->OnChange = [&](const std::string& kind, const std::string& id) {
    hooksEntered.fetch_add(1);
    std::unique_lock<std::mutex> l(m);
    cv.wait(l, [&] { return open; });
    ++announced[kind + ":" + id];
  };

  // Expected announcements, counted by the callers after each success.
  std::mutex em;
  std::map<std::string, int> expected;
  auto expect = [&](const std::string& key) {
    std::lock_guard<std::mutex> l(em);
    ++expected[key];
  };

  Roll seed;
  seed.name = "Shared";
  Roll shared = lib->CreateRoll(seed);
  expect("roll:" + shared.id);

  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  std::atomic<long> ops{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      int n = 0;
      while (std::chrono::steady_clock::now() < until) {
        ++n;
        try {
          switch ((t + n) % 5) {
            case 0: {
              NamedData d;
              d.Name = "a.jpg";
              d.Data = "x";
              Frame f = lib->AddFrame(shared.id, "import", {d});
              expect("frame:" + f.id);
              break;
            }
            case 1: {
              auto frames = lib->Frames(shared.id, false, 0, "", "");
              if (frames.empty()) break;
              const std::string id = frames[static_cast<size_t>(n) % frames.size()].id;
              lib->UpdateFrame(id, [&](Frame& f) {
                f.rating = n % 6;
                return n % 2 == 0;
              });
              expect("frame:" + id);
              break;
            }
            case 2: {
              auto frames = lib->Frames(shared.id, false, 0, "", "");
              if (frames.size() < 4) break;
              const std::string id = frames.front().id;
              lib->DeleteFrame(id);
              expect("frame:" + id);
              break;
            }
            case 3: {
              auto listed = lib->Frames("", false, 1, "shared", "");
              for (const auto& f : listed) EXPECT_GE(f.rating, 1);
              lib->Rolls();
              break;
            }
            case 4: {
              Roll r;
              r.name = "T" + std::to_string(t);
              Roll made = lib->CreateRoll(r);
              expect("roll:" + made.id);
              break;
            }
          }
          ops.fetch_add(1);
        } catch (const base::Error& e) {
          // Another thread deleted the frame first.
          EXPECT_TRUE(base::Is(e, ErrNoSuchFrame)) << e.what();
        }
      }
    });
  }
  // Had an operation waited for a hook, the threads would never end here.
  for (auto& th : threads) th.join();
  EXPECT_GT(ops.load(), 8);
  EXPECT_GT(hooksEntered.load(), 0);
  // The derived counts match the frames left.
  EXPECT_EQ(lib->Roll(shared.id)->frames, static_cast<int64_t>(lib->Frames(shared.id, false, 0, "", "").size()));

  {
    std::lock_guard<std::mutex> l(m);
    open = true;
  }
  cv.notify_all();
  lib.reset();  // lets every queued hook run, then joins them
  EXPECT_EQ(announced, expected);
}

}  // namespace
}  // namespace pelorin::library
