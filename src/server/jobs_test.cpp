// The job list, the ingest steps and the two guards, with fakes of the
// library and the frame pipeline.
#include "server/jobs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <stdexcept>
#include <thread>

#include "base/json.h"
#include "base/log.h"
#include "base/testing/regex.h"
#include "base/testing/testutil.h"

namespace pelorin::server {
namespace {

using testutil::eventually;
using testutil::TempDir;

// The events a hub sent, as "name data" lines.
class Events {
 public:
  // Subscribing happens here, so build this before the action whose events are wanted.
  explicit Events(hub& h) : q_(h.subscribe()) {}
  // Everything received so far (kept).
  std::vector<std::string> all() {
    // Takes what is waiting without blocking and adds it to got_, so repeated calls from a polling
    // loop lose nothing.
    while (auto f = q_->tryPop()) {
      // "event: NAME\ndata: JSON\n\n"
      const std::string& s = *f;
      const auto nl = s.find('\n');
      // Both "event: " and the line break with "data: " are 7 characters long, and the 9 is the
      // second 7 plus the 2 closing line breaks. For "event: job\ndata: {}\n\n" nl is 10 and the
      // size 21, which gives "job" and 2 characters of data, "{}".
      got_.push_back(s.substr(7, nl - 7) + " " + s.substr(nl + 7, s.size() - nl - 9));
    }
    return got_;
  }
  std::vector<std::string> named(const std::string& name) {
    std::vector<std::string> out;
    for (const auto& e : all()) {
      // The added space makes the name match as a whole, so "job" would not pick up an event whose
      // name merely begins with it.
      if (e.rfind(name + " ", 0) == 0) out.push_back(e.substr(name.size() + 1));
    }
    return out;
  }

 private:
  hub::Queue q_;
  std::vector<std::string> got_;
};

// Captures the process log into a file for its lifetime.
class LogCapture {
 public:
  LogCapture() {
    fd_ = open((dir_ / "log").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    // The log output belongs to the whole process, so two captures must not overlap.
    base::SetLogOutput(fd_);
  }
  ~LogCapture() {
    // Standard error is put back before the descriptor is closed; in the other order a line logged
    // in between would go to a closed descriptor. The directory goes after this body, as a member.
    base::SetLogOutput(2);
    close(fd_);
  }
  std::string text() { return testutil::readFile(dir_ / "log"); }

 private:
  TempDir dir_;
  int fd_ = -1;
};

// ----- The job list -----

TEST(JobJSON, KeysInOrderOptionalOnesLeftOut) {
  Job j;
  j.id = 7;
  j.kind = "export";
  j.title = "Export 2 frame(s) → /x";
  j.done = 1;
  j.total = 2;
  j.started = base::Time::ParseRFC3339("2026-12-16T10:11:12.345678Z");
  // An empty error and an empty output leave their keys out, whereas finished is written even when
  // false.
  EXPECT_EQ(base::json::Marshal(j),
            "{\"id\":7,\"kind\":\"export\",\"title\":\"Export 2 frame(s) → /x\",\"done\":1,\"total\":2,"
            "\"finished\":false,\"started\":\"2026-12-16T10:11:12.345678Z\"}");
  j.error = "disk full";
  j.finished = true;
  j.output = {"/x/a.jpg"};
  EXPECT_EQ(base::json::Marshal(j),
            "{\"id\":7,\"kind\":\"export\",\"title\":\"Export 2 frame(s) → /x\",\"done\":1,\"total\":2,"
            "\"error\":\"disk full\",\"finished\":true,\"started\":\"2026-12-16T10:11:12.345678Z\","
            "\"output\":[\"/x/a.jpg\"]}");
}

// Steps that do nothing, for tests of the list and the export queue. Each member is set because
// the workers call them without checking, and an unknown frame would end an ingest at the first
// step.
IngestSteps noSteps() {
  IngestSteps s;
  s.frame = [](const std::string&) { return std::optional<library::Frame>(); };
  s.roll = [](const std::string&) { return std::optional<library::Roll>(); };
  s.proxy = [](const library::Frame&) {};
  s.analyze = [](const std::string&, bool) {};
  s.thumb = [](const library::Frame&) {};
  s.findTargets = [](const std::string&) {};
  s.precomputeDust = [](const std::string&) {};
  return s;
}

TEST(JobList, StartsEmptyAddIsSilentUpdateAnnounces) {
  hub h;
  Events ev(h);
  jobs list(h, noSteps());
  EXPECT_EQ(base::json::Marshal(list.snapshot(), base::json::NeverNull), "[]");

  // Taken before add, so a job stamped at any moment inside add passes the comparison below.
  const base::Time before = base::Time::Now();
  auto j = list.add("archive", "Archive roll", 3);
  EXPECT_TRUE(ev.all().empty()) << "add sends nothing";
  EXPECT_EQ(j->id, 1);
  EXPECT_FALSE(j->started.Before(before));

  list.update(j, [](Job&) {});  // a change that does nothing still announces
  list.update(j, [](Job& x) { x.done = 2; });
  auto sent = ev.named("job");
  ASSERT_EQ(sent.size(), 2u);
  // "started" carries fractional seconds.
  EXPECT_TRUE(std::regex_search(sent[0], std::regex("\"started\":\"\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d+")))
      << sent[0];
  EXPECT_NE(sent[0].find("\"done\":0"), std::string::npos);
  EXPECT_NE(sent[1].find("\"done\":2"), std::string::npos);
  auto snap = list.snapshot();
  ASSERT_EQ(snap.size(), 1u);
  EXPECT_EQ(snap[0].done, 2);
  EXPECT_EQ(snap[0].kind, "archive");
  EXPECT_EQ(snap[0].total, 3);
}

TEST(JobList, ThirtyFirstJobDropsTheFirstWhoseEventsGoOn) {
  hub h;
  Events ev(h);
  jobs list(h, noSteps());
  // Holding the pointers keeps job 1 alive after the list has let it go, as a runner still working
  // on it would.
  std::vector<std::shared_ptr<Job>> made;
  for (int i = 0; i < 31; ++i) made.push_back(list.add("check", "Check " + std::to_string(i + 1), 1));
  auto snap = list.snapshot();
  ASSERT_EQ(snap.size(), 30u);
  // The 31st add makes the list one too long and id 1 is popped from the front, which leaves ids 2
  // to 31.
  EXPECT_EQ(snap.front().id, 2);
  EXPECT_EQ(snap.back().id, 31);
  EXPECT_EQ(snap.back().title, "Check 31");

  // update works on the pointer it is given and does not look the job up in the list, so a dropped
  // job still sends its event.
  list.update(made[0], [](Job& j) { j.finished = true; });
  auto sent = ev.named("job");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].rfind("{\"id\":1,", 0), 0u) << sent[0];
  EXPECT_NE(sent[0].find("\"finished\":true"), std::string::npos);
  EXPECT_EQ(list.snapshot().front().id, 2) << "the dropped job stays dropped";
}

TEST(JobList, ConcurrentAddUpdateSnapshot) {
  hub h;
  jobs list(h, noSteps());
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 40; ++i) {
        auto j = list.add("check", "c", 10);
        // The increment runs under the list's lock and happens once per job, so a snapshot taken
        // by any thread shows done as 0 or 1.
        list.update(j, [](Job& x) { ++x.done; });
        for (const auto& s : list.snapshot()) ASSERT_LE(s.done, 1);
      }
    });
  }
  for (auto& t : threads) t.join();
  auto snap = list.snapshot();
  ASSERT_EQ(snap.size(), 30u);
  // add takes the id and appends the job under one lock. Were these two separate steps, threads
  // could append out of order and leave gaps here.
  for (size_t i = 1; i < snap.size(); ++i) EXPECT_EQ(snap[i].id, snap[i - 1].id + 1);
  // 6 threads times 40 jobs, with ids counted from 1.
  EXPECT_EQ(snap.back().id, 240);
}

// ----- Guards -----

TEST(Guards, TrapStoresInternalErrorAndLogsTheStack) {
  // The cases cover a standard exception, a base::Error, which trap treats as an internal error
  // like the rest, a thrown value that is no exception and so gets the fixed text, and a normal
  // return.
  struct Case {
    std::function<void()> fn;
    std::string want;  // "" = slot untouched
  };
  const std::vector<Case> cases = {
      {[] { throw std::runtime_error("index out of range"); }, "internal error: index out of range"},
      {[] { throw base::Error("no such frame"); }, "internal error: no such frame"},
      {[] { throw 42; }, "internal error: unknown exception"},
      {[] {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    LogCapture log;
    // Filled beforehand so both outcomes show: a throw must replace the earlier error, and a
    // normal return must leave it alone.
    std::optional<base::Error> slot = base::Error("earlier");
    trap(slot, c.fn);
    ASSERT_TRUE(slot);
    if (c.want.empty()) {
      EXPECT_STREQ(slot->what(), "earlier");
      EXPECT_EQ(log.text(), "");
      continue;
    }
    EXPECT_STREQ(slot->what(), c.want.c_str());
    const std::string text = log.text();
    const auto at = text.find(c.want + "\n");
    ASSERT_NE(at, std::string::npos) << text;
    // One character is the line break after the text; the log must go on for more than one further
    // character.
    EXPECT_GT(text.size(), at + c.want.size() + 2) << "the stack follows";
  }
}

TEST(Guards, SurviveEndsTheThreadNormally) {
  LogCapture log;
  std::atomic<bool> after{false};
  std::thread t([&] {
    survive([] { throw std::logic_error("worker fault"); });
    // Reached only when survive returns normally. An exception leaving the thread's function would
    // end the whole process.
    after = true;
  });
  t.join();
  EXPECT_TRUE(after);
  EXPECT_NE(log.text().find("internal error: worker fault\n"), std::string::npos);
  survive([] {});  // nothing thrown: nothing logged
  // The search starts just past the first fault's text, so a second report by the quiet call would
  // be found.
  EXPECT_EQ(log.text().find("internal error", log.text().find("worker fault") + 1), std::string::npos);
}

// ----- Export runner -----

TEST(ExportRunner, UnitsRunInOrderOneAtATimePastFailures) {
  LogCapture log;
  hub h;
  jobs list(h, noSteps());
  std::mutex mu;
  std::vector<int> ran;
  std::atomic<int> running{0}, most{0};
  // 20 units stay below the queue's 64 places, so these calls do not block whatever the runner's
  // speed.
  for (int i = 0; i < 20; ++i) {
    list.Export([&, i] {
      int now = ++running;
      if (now > most) most = now;
      // Gives another thread the chance to start a unit while this one counts as running, which
      // would raise most above 1.
      std::this_thread::yield();
      {
        std::lock_guard l(mu);
        ran.push_back(i);
      }
      // Counted down before the throw, otherwise a failing unit would seem to run on and spoil the
      // maximum.
      --running;
      // Units 2, 7, 12 and 17 fail after they have been recorded. trap catches each failure, so
      // the runner goes on and the list still reaches 20.
      if (i % 5 == 2) throw std::runtime_error("unit failed");
    });
  }
  ASSERT_TRUE(eventually([&] {
    std::lock_guard l(mu);
    return ran.size() == 20;
  }));
  std::vector<int> want(20);
  for (int i = 0; i < 20; ++i) want[i] = i;
  EXPECT_EQ(ran, want);
  EXPECT_EQ(most, 1);
}

// ----- Ingest -----

// A library and pipeline of fakes that record the steps in order.
struct FakePipeline {
  // Guards the two maps and the steps, since both ingest workers call in here at once. The hooks
  // are set before anything is queued and are called without it.
  std::mutex mu;
  std::map<std::string, library::Frame> frames;
  std::map<std::string, library::Roll> rolls;
  std::vector<std::string> steps;  // "proxy f1", "analyze f1 keep", ...
  std::function<void(const std::string&)> onProxy, onAnalyze;
  std::atomic<int> frameReads{0};

  void note(const std::string& s) {
    std::lock_guard l(mu);
    steps.push_back(s);
  }
  std::vector<std::string> stepsOf(const std::string& id) {
    std::lock_guard l(mu);
    std::vector<std::string> out;
    for (const auto& s : steps) {
      // The last word is compared as a whole, so asking for "f1" does not return the steps of
      // "f1026".
      if (s.substr(s.rfind(' ') + 1) == id) out.push_back(s);  // the id is the last word
    }
    return out;
  }
  void addFrame(const std::string& id, const std::string& roll, bool analyzed = false) {
    library::Frame f;
    f.id = id;
    f.rollId = roll;
    f.analyzed = analyzed;
    std::lock_guard l(mu);
    frames[id] = f;
  }

  // The functions hold this, so the pipeline must outlive the jobs that use them. The tests
  // declare it first, and the jobs object is destroyed, with its workers joined, before it.
  IngestSteps steps_() {
    IngestSteps s;
    s.frame = [this](const std::string& id) -> std::optional<library::Frame> {
      ++frameReads;
      std::lock_guard l(mu);
      auto it = frames.find(id);
      if (it == frames.end()) return std::nullopt;
      // The caller gets a copy, so what the analysis stores later shows only when the frame is
      // read again.
      return it->second;
    };
    s.roll = [this](const std::string& id) -> std::optional<library::Roll> {
      std::lock_guard l(mu);
      auto it = rolls.find(id);
      if (it == rolls.end()) return std::nullopt;
      return it->second;
    };
    s.proxy = [this](const library::Frame& f) {
      note("proxy " + f.id);
      if (onProxy) onProxy(f.id);
    };
    s.analyze = [this](const std::string& id, bool keepBase) {
      // Noted before the hook, so an analysis that throws still appears among the steps.
      note(std::string("analyze ") + (keepBase ? "keep " : "") + id);
      // Called without mu held, because a hook may lock it to change the frames.
      if (onAnalyze) onAnalyze(id);
      std::lock_guard l(mu);
      auto it = frames.find(id);
      // The hook may have erased the frame; then there is nothing to mark.
      if (it != frames.end()) {
        it->second.analyzed = true;
        // The raised rev lets the thumb step show whether it was given the record from before or
        // after the analysis.
        it->second.rev++;
      }
    };
    s.thumb = [this](const library::Frame& f) {
      note("thumb rev" + std::to_string(f.rev) + " " + f.id);
      // Thrown on each call, so any test that reaches the later steps also shows that a failed
      // thumbnail does not stop the ingest.
      throw base::Error("thumb: ignored failure");
    };
    s.findTargets = [this](const std::string& id) { note("targets " + id); };
    s.precomputeDust = [this](const std::string& id) { note("dust " + id); };
    return s;
  }
};

TEST(Ingest, StepsInOrderAndIngestedEvent) {
  FakePipeline p;
  p.addFrame("f1", "r1");
  hub h;
  Events ev(h);
  jobs j(h, p.steps_());
  // Runs the steps on the test's thread, so the results can be read at once without waiting.
  j.ingestOne("f1");
  // Thumbnail from the re-read (analysed, rev 1) record; its failure is
  // ignored.
  EXPECT_EQ(p.stepsOf("f1"),
            (std::vector<std::string>{"proxy f1", "analyze f1", "thumb rev1 f1", "targets f1", "dust f1"}));
  auto all = ev.all();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_TRUE(std::regex_match(all[0], std::regex("ingested \\{\"id\":\"f1\",\"ms\":\\d+\\}"))) << all[0];
  // One read at the start and one before the thumbnail.
  EXPECT_EQ(p.frameReads, 2);
}

TEST(Ingest, KeepBaseOnlyWhenLockedOnAMeasuredBase) {
  struct Case {
    const char* name;
    bool haveRoll;
    bool locked;
    std::array<float, 3> base;
    bool keep;
  };
  const std::vector<Case> cases = {
      {"locked, measured", true, true, {0.8f, 0.6f, 0.4f}, true},
      {"locked, green 0", true, true, {0.8f, 0, 0.4f}, false},
      {"unlocked, measured", true, false, {0.8f, 0.6f, 0.4f}, false},
      {"no roll", false, true, {0.8f, 0.6f, 0.4f}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakePipeline p;
    // The frame names roll r1 in each case. Where that roll is missing, the lookup finds none and
    // the base is not kept.
    p.addFrame("f1", "r1");
    if (c.haveRoll) {
      library::Roll r;
      r.id = "r1";
      r.defaults.LevelsLocked = c.locked;
      // ingestOne looks at the middle value: 0.6 counts as measured, while 0 there does not, even
      // with 0.8 and 0.4 beside it.
      r.defaults.Base = c.base;
      p.rolls["r1"] = r;
    }
    hub h;
    jobs j(h, p.steps_());
    j.ingestOne("f1");
    // The proxy is step 0, so the analysis is at index 1.
    EXPECT_EQ(p.stepsOf("f1").at(1), c.keep ? "analyze keep f1" : "analyze f1");
  }
}

TEST(Ingest, OutcomesWithoutPanics) {
  struct Case {
    const char* name;
    bool exists;
    bool analyzed;
    std::string proxyError;    // base::Error from the proxy
    std::string analyzeError;  // base::Error from the analysis
    bool deleteBeforeThumb;
    std::vector<std::string> steps;
    std::vector<std::string> events;  // with "ms" left out
    std::string log;
  };
  const std::vector<Case> cases = {
      {"deleted frame", false, false, "", "", false, {}, {}, ""},
      {"undecodable source",
       true,
       false,
       "/lib/r1/a.jpg: jpeg: not a JPEG file",
       "",
       false,
       {"proxy f1"},
       {"frameError {\"id\":\"f1\",\"error\":\"/lib/r1/a.jpg: jpeg: not a JPEG file\"}"},
       "ingest f1: /lib/r1/a.jpg: jpeg: not a JPEG file"},
      {"already analysed",
       true,
       true,
       "",
       "",
       false,
       {"proxy f1", "thumb rev0 f1", "targets f1", "dust f1"},
       {"ingested f1"},
       ""},
      {"analysis fails",
       true,
       false,
       "",
       "analysis: no pixels",
       false,
       {"proxy f1", "analyze f1", "thumb rev0 f1", "targets f1", "dust f1"},
       {"ingested f1"},
       "analyze f1: analysis: no pixels"},
      {"deleted during analysis",
       true,
       false,
       "",
       "",
       true,
       {"proxy f1", "analyze f1", "targets f1", "dust f1"},
       {"ingested f1"},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared ahead of the pipeline, the hub and the jobs and so destroyed after them: the
    // workers have been joined before the log output is put back.
    LogCapture log;
    FakePipeline p;
    if (c.exists) p.addFrame("f1", "r1", c.analyzed);
    if (!c.proxyError.empty()) p.onProxy = [&](const std::string&) { throw base::Error(c.proxyError); };
    p.onAnalyze = [&](const std::string&) {
      if (c.deleteBeforeThumb) {
        std::lock_guard l(p.mu);
        // The analysis then finds no record to mark and the second read finds none either. That
        // skips the thumbnail, while targets, the event and the dust mask still follow.
        p.frames.erase("f1");
      }
      if (!c.analyzeError.empty()) throw base::Error(c.analyzeError);
    };
    hub h;
    Events ev(h);
    jobs j(h, p.steps_());
    j.Ingest("f1");  // through the queue and a worker
    if (c.events.empty()) {
      // An unknown frame leaves no step and no event, so the counted read is the one sign that a
      // worker took the id.
      ASSERT_TRUE(eventually([&] { return p.frameReads >= 1; }));
    } else {
      ASSERT_TRUE(eventually([&] { return ev.all().size() >= c.events.size(); }));
    }
    // Let the worker finish the steps after the event.
    ASSERT_TRUE(eventually([&] {
      // "ingested" is sent before the dust mask, so the event alone does not mean that the list of
      // steps is complete.
      auto s = p.stepsOf("f1");
      return s.size() >= c.steps.size();
    }));
    std::vector<std::string> events;
    for (auto e : ev.all()) {
      // The milliseconds differ from run to run, so the event is cut down to its name and id
      // before the comparison.
      static const std::regex ms("ingested \\{\"id\":\"(\\w+)\",\"ms\":\\d+\\}");
      std::smatch m;
      if (std::regex_match(e, m, ms)) e = "ingested " + m[1].str();
      events.push_back(e);
    }
    EXPECT_EQ(events, c.events);
    EXPECT_EQ(p.stepsOf("f1"), c.steps);
    if (!c.log.empty()) {
      // Both failures are logged before the event the test waited for, so the line is in the file
      // by now. An empty expectation is not checked.
      EXPECT_NE(log.text().find(c.log + "\n"), std::string::npos) << log.text();
    }
  }
}

TEST(Ingest, APanickingAnalysisFailsOnlyItsFrame) {
  LogCapture log;
  FakePipeline p;
  for (const char* id : {"bad", "g1", "g2", "g3"}) p.addFrame(id, "r1");
  std::atomic<bool> badRunning{false}, release{false};
  p.onAnalyze = [&](const std::string& id) {
    if (id != "bad") return;
    badRunning = true;
    // Hold one worker here until the others are done: the second worker
    // must go on alone.
    while (!release) std::this_thread::yield();
    // Not a base::Error, so ingestOne's own handlers let it through to the worker's trap, which
    // turns it into a "frameError".
    throw std::out_of_range("vector::_M_range_check");
  };
  hub h;
  Events ev(h);
  jobs j(h, p.steps_());
  j.Ingest("bad");
  // The good frames are queued once one worker is known to be held, so the other has to take all
  // three.
  ASSERT_TRUE(eventually([&] { return badRunning.load(); }));
  for (const char* id : {"g1", "g2", "g3"}) j.Ingest(id);
  ASSERT_TRUE(eventually([&] { return ev.named("ingested").size() == 3; }));
  release = true;
  ASSERT_TRUE(eventually([&] { return ev.named("frameError").size() == 1; }));
  // The prefix comes from trap; a failing proxy would have sent its plain text.
  EXPECT_EQ(ev.named("frameError")[0], "{\"id\":\"bad\",\"error\":\"internal error: vector::_M_range_check\"}");
  EXPECT_EQ(p.stepsOf("bad"), (std::vector<std::string>{"proxy bad", "analyze bad"})) << "the rest is skipped";
  for (const auto& e : ev.named("ingested")) EXPECT_EQ(e.find("\"bad\""), std::string::npos);
  EXPECT_NE(log.text().find("internal error: vector::_M_range_check\n"), std::string::npos);

  // The worker that trapped goes on too.
  p.addFrame("g4", "r1");
  j.Ingest("g4");
  EXPECT_TRUE(eventually([&] { return ev.named("ingested").size() == 4; }));
}

TEST(Ingest, TwoWorkersAtMostAndTheQueueHolds1024) {
  FakePipeline p;
  std::atomic<int> inProxy{0}, most{0};
  std::atomic<bool> release{false};
  p.onProxy = [&](const std::string&) {
    int now = ++inProxy;
    if (now > most) most = now;
    while (!release) std::this_thread::yield();
    --inProxy;
  };
  // More frames than the 1027 ids queued below, f0 to f1026, so none of them is unknown.
  for (int i = 0; i < 1100; ++i) p.addFrame("f" + std::to_string(i), "r1");
  hub h;
  Events ev(h);
  {
    // The inner block ends the workers before most is read for the last time.
    jobs j(h, p.steps_());
    j.Ingest("f0");
    j.Ingest("f1");
    // Both workers now hold an id in the proxy step and the queue is empty, so the next 1024 ids
    // fill it exactly without blocking.
    ASSERT_TRUE(eventually([&] { return inProxy == 2; }));
    for (int i = 2; i < 2 + 1024; ++i) j.Ingest("f" + std::to_string(i));
    // The queue is full: the next caller waits until a worker takes one.
    std::atomic<bool> queued{false};
    std::thread extra([&] {
      j.Ingest("f1026");
      queued = true;
    });
    // Gives the extra thread time to reach the full queue; a call that did not block would have
    // set queued by then.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(queued) << "Ingest returned with 1024 ids waiting";
    // Has to come before the join: while both workers are held nothing leaves the queue, and the
    // extra thread could not return.
    release = true;
    extra.join();
    EXPECT_TRUE(queued);
    // This id was queued last. Waiting for its 5 steps matters because destroying the jobs drops
    // ids that are still in the queue.
    EXPECT_TRUE(eventually([&] { return p.stepsOf("f1026").size() == 5; }));
  }
  EXPECT_EQ(most, 2);
}

}  // namespace
}  // namespace pelorin::server
