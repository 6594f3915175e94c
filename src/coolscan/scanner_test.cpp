/*
 * Checks the scanner's command layer against a scripted device and a fake clock, with no hardware.
 * On sets the replies for an opcode, and the last reply goes on answering once the others are used
 * up. Commands without a script succeed, so a test scripts only the commands it is about. The
 * tests compare the thrown text, the commands sent and the fake time that passed. Where a wait has
 * to sleep, the call runs under drive, which moves the clock on.
 */
#include "coolscan/scanner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <thread>

#include "base/clock.h"
#include "base/testing/testutil.h"
#include "coolscan/testing/fixture.h"
#include "coolscan/testing/scripted.h"

namespace pelorin::coolscan {
namespace {

using namespace std::chrono_literals;
using testing::Reply;
using testing::ScriptedDevice;
using Bytes = std::vector<uint8_t>;

const Sense kGood{};
// Key, ASC and ASCQ come first. This one and kNeedsInit differ only in the third number, yet ready
// treats them differently on models that initialise on demand.
const Sense kBecomingReady{2, 0x04, 0x01, 0, 0};
const Sense kNeedsInit{2, 0x04, 0x02, 0, 0};
const Sense kNoFilm{2, 0x3A, 0, 0, 0};
const Sense kReissue{9, 0x80, 0x06, 0, 0};
const Sense kUnitAttention{6, 0x29, 0, 0, 0};
const Sense kAborted{0x0B, 0x08, 0, 0, 0};
const Sense kInvalidField{5, 0x24, 0, 0, 0};

using Fixture = testing::ScannerFixture;
using testing::textOf;

TEST(Scanner, ExecLogsEveryCommand) {
  Fixture f(ModelLS40);
  std::vector<std::string> lines;
  f.s.Log = [&](const std::string& l) { lines.push_back(l); };
  f.dev->On({0x12}, {Reply{Bytes(36, 0x41)}});
  // A transport failure without a sense: the log line shows zeros for the sense and the text after
  // err.
  f.dev->On({0x00}, {Reply::Failure(base::Error("usb: phase: boom"))});
  Bytes in(36);
  EXPECT_EQ(f.s.exec(cdbInquiry(), {}, in), statusReady);
  EXPECT_EQ(testutil::errorText([&] { f.s.exec(cdbTestUnitReady(), {}, {}); }), "usb: phase: boom");
  const Bytes data(20, 1);
  // No film comes back from exec as a status; turning it into errNoFilm is left to ready.
  f.dev->On({0x24}, {Reply(kNoFilm)});
  EXPECT_EQ(f.s.exec(cdbSetWindow(20, 0x80), data, {}), statusNoFilm);
  // The checks below index into the vector, so a wrong count must stop the test here.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "cmd 12 00 00 00 24 00 out 0 in 36/36 sense 00-00-00-00 err <nil>");
  EXPECT_EQ(lines[1], "cmd 00 00 00 00 00 00 out 0 in 0/0 sense 00-00-00-00 err usb: phase: boom");
  // The 20 data bytes show twice: as hex 14 in the CDB's length and as out 20.
  EXPECT_EQ(lines[2], "cmd 24 00 00 00 00 00 00 00 14 80 out 20 in 0/0 sense 02-3a-00-00 err <nil>");
}

TEST(Scanner, ExecShortRead) {
  Fixture f(ModelLS40);
  f.dev->On({0xE1}, {Reply{Bytes(12, 0)}});
  Bytes in(13);
  EXPECT_EQ(testutil::errorText([&] { f.s.exec(cdbGetParameter(0xC1), {}, in); }),
            "short read from scanner: 12 of 13 bytes");
  // With a sense the short count is the scanner's answer, not a failure of
  // its own.
  f.dev->On({0xE1}, {Reply{Bytes(12, 0), kNoFilm}});
  EXPECT_EQ(f.s.exec(cdbGetParameter(0xC1), {}, in), statusNoFilm);
  // Equally short, but the illegal request wins: the text is that of the sense, not of the short
  // read.
  f.dev->On({0xE1}, {Reply{Bytes(12, 0), kInvalidField}});
  EXPECT_EQ(testutil::errorText([&] { f.s.exec(cdbGetParameter(0xC1), {}, in); }),
            "scanner rejected a command (illegal request): the scanner rejected a command (ASC 24) (sense 05-24-00-00)");
}

// The ready wait on one model against a scripted series of TEST UNIT READY
// answers.
TEST(Scanner, ReadyWait) {
  struct Case {
    const char* name;
    Model model;
    bool initialised;
    Status accept;
    // Answered in order; the last one repeats, so a single busy reply means busy for ever.
    std::vector<Reply> tur;
    std::string err;     // "" for success
    // Includes the polls inside vendor. A run that initialises has four: the first answer, one
    // before SET OPERATION, one before EXECUTE and the check that follows.
    int turs;            // TEST UNIT READY commands sent
    int inits;           // initialise operations (E0 80 + C1)
    // Made up of 150 ms waits. Four errors have three waits between them, 450 ms; nine unit
    // attentions have eight, 1200 ms. A scanner that stays busy is polled at 0, 150 and so on:
    // 180000 ms is not yet past the deadline, so the 1202nd poll at 180150 ms throws. After
    // initialising, ready polls again at once, hence 0 ms.
    base::Duration time; // fake time that passed
  };
  const Case cases[] = {
      {"ready", ModelLS40, false, 0, {Reply{}}, "", 1, 0, 0ms},
      {"busy then ready", ModelLS40, false, 0, {Reply(kBecomingReady), Reply{}}, "", 2, 0, 150ms},
      {"init is busy on the LS-40", ModelLS40, false, 0, {Reply(kNeedsInit), Reply(kNeedsInit), Reply{}}, "",
       3, 0, 300ms},
      {"LS-8000 initialises, then no film", ModelLS8000, false, 0, {Reply(kNeedsInit)}, errNoFilm.Text(), 4, 1,
       0ms},
      {"LS-8000 initialises once", ModelLS8000, false, 0, {Reply(kNeedsInit), Reply{}}, "", 4, 1, 0ms},
      {"LS-9000 already initialised", ModelLS9000, true, 0, {Reply(kNeedsInit)}, errNoFilm.Text(), 1, 0, 0ms},
      {"LS-8000 init accepted", ModelLS8000, false, statusInit, {Reply(kNeedsInit)}, "", 1, 0, 0ms},
      {"no film accepted", ModelLS40, false, statusNoFilm, {Reply(kNoFilm)}, "", 1, 0, 0ms},
      {"no film", ModelLS40, false, 0, {Reply(kNoFilm)}, errNoFilm.Text(), 1, 0, 0ms},
      {"reissue is ready", ModelLS40, false, 0, {Reply(kReissue)}, "", 1, 0, 0ms},
      {"key 9 other is ready", ModelLS40, false, 0, {Reply(Sense{9, 0x01, 0, 0, 0})}, "", 1, 0, 0ms},
      {"busy accepted", ModelLS40, false, statusBusy, {Reply(kBecomingReady)}, "", 1, 0, 0ms},
      {"stays busy", ModelLS40, false, 0, {Reply(kBecomingReady)}, "scanner stayed busy for 3 minutes", 1202, 0,
       180150ms},
      {"errors retried three times", ModelLS40, false, 0, {Reply(kInvalidField)},
       "scanner rejected a command (illegal request): the scanner rejected a command (ASC 24) (sense 05-24-00-00)", 4,
       0, 450ms},
      {"transport error retried", ModelLS40, false, 0,
       {Reply::Failure(base::Error("usb: status: gone")), Reply::Failure(base::Error("usb: status: gone")), Reply{}},
       "", 3, 0, 300ms},
      {"unit attentions then ready", ModelLS40, false, 0,
       {Reply(kUnitAttention), Reply(kUnitAttention), Reply{}}, "", 3, 0, 300ms},
      {"nine unit attentions", ModelLS40, false, 0, {Reply(kUnitAttention)},
       "scanner was reset or the adapter changed: the scanner was reset or the adapter changed (sense 06-29-00-00)", 9,
       0, 1200ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(c.model);
    f.s.initialised = c.initialised;
    f.dev->On({0x00}, c.tur);
    // ready sleeps on the fake clock, so it needs drive to get past a poll; drive hands back what
    // was thrown, or null.
    const auto ex = f.drive([&] { f.s.ready(base::Background(), c.accept); });
    EXPECT_EQ(textOf(ex), c.err);
    EXPECT_EQ(f.dev->Count(opTestUnitReady), c.turs);
    EXPECT_EQ(f.dev->Count(opSetOperation), c.inits);
    EXPECT_EQ(f.dev->Count(opExecute), c.inits);
    EXPECT_EQ(f.elapsed(), c.time);
  }
}

TEST(Scanner, ReadyInitialisesWithTheVendorOperation) {
  Fixture f(ModelLS8000);
  // The second reply also answers the third and fourth polls, so the outer wait ends in no film.
  f.dev->On({0x00}, {Reply(kNeedsInit), Reply(kNeedsInit)});
  EXPECT_TRUE(testutil::isError([&] { f.s.ready(base::Background(), 0); }, errNoFilm));
  EXPECT_TRUE(f.s.initialised);
  // The operation's own commands wait with init, busy and no film
  // accepted, so the second answer passes there as no film.
  const std::vector<Bytes> want{cdbTestUnitReady(), cdbTestUnitReady(), {0xE0, 0, 0x80, 0, 0, 0, 0, 0, 13, 0},
                                cdbTestUnitReady(), {0xC1, 0, 0, 0, 0, 0},   cdbTestUnitReady()};
  EXPECT_EQ(f.dev->CDBs(), want);
  // calls[2] is the SET OPERATION, after the poll of ready and the first wait inside vendor; its
  // 13 zero bytes match the 13 in the CDB.
  EXPECT_EQ(f.dev->calls[2].out, Bytes(13, 0));
}

TEST(Scanner, ReadyInitialiseFailure) {
  Fixture f(ModelLS9000);
  f.dev->On({0x00}, {Reply(kNeedsInit), Reply{}});
  // An illegal request is neither a unit attention nor 0B/08, so cmd does not repeat it, and ready
  // adds its prefix.
  f.dev->On({0xE0}, {Reply(kInvalidField)});
  const std::string err = textOf(f.drive([&] { f.s.ready(base::Background(), 0); }));
  EXPECT_EQ(err.rfind("initialise: scanner rejected a command", 0), 0u) << err;
}

TEST(Scanner, ReadyUnitAttentionClearsTheSession) {
  Fixture f(ModelLS40);
  f.s.customCal = f.s.nominalRead = f.s.framesPlaced = true;
  f.s.frameStart = {1, 2};
  f.s.savedFrames = {1, 2, 3};
  f.s.nominal = {1, 2, 3};
  f.dev->On({0x00}, {Reply(kUnitAttention), Reply{}});
  EXPECT_EQ(f.drive([&] { f.s.ready(base::Background(), 0); }), nullptr);
  EXPECT_FALSE(f.s.customCal || f.s.nominalRead || f.s.framesPlaced);
  EXPECT_TRUE(f.s.frameStart.empty() && f.s.savedFrames.empty());
  // The values stay, but with nominalRead false they no longer count as read.
  EXPECT_EQ(f.s.nominal, (std::array<uint32_t, 3>{1, 2, 3}));
}

TEST(Scanner, ReadyEndsOnCancellation) {
  Fixture f(ModelLS40);
  f.dev->On({0x00}, {Reply(kBecomingReady)});
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::exception_ptr ex;
  // ready blocks in the fake clock's sleep, so it gets its own thread. The exception is caught
  // inside, since one that leaves a thread function ends the program.
  std::thread t([&] {
    try {
      f.s.ready(ctx, 0);
    } catch (...) {
      ex = std::current_exception();
    }
  });
  // Returns once ready is asleep, so that the cancel has to end the sleep itself.
  f.clock.BlockUntilTimers(1);
  cancel();
  t.join();
  ASSERT_NE(ex, nullptr);
  try {
    std::rethrow_exception(ex);
  } catch (const base::Error& e) {
    EXPECT_TRUE(base::Is(e, base::ErrCanceled));
  }
}

TEST(Scanner, CmdWaitsExceptForFiveOpcodes) {
  const std::pair<CDB, bool> cases[] = {
      {cdbTestUnitReady(), false}, {cdbInquiry(), false}, {cdbReserve(), false}, {cdbRelease(), false},
      {cdbAbort(), false},         {cdbExecute(), true},  {cdbScan(0), true},    {cdbModeSelect(), true},
  };
  for (const auto& [cdb, waits] : cases) {
    Fixture f(ModelLS40);
    EXPECT_EQ(f.s.cmd(base::Background(), cdb, {}, {}, 0), statusReady);
    // A command that waits is preceded by one TEST UNIT READY, which makes two calls; the five
    // direct opcodes make one.
    EXPECT_EQ(f.dev->calls.size(), waits ? 2u : 1u) << int(cdb[0]);
    EXPECT_EQ(f.dev->calls.back().cdb, cdb);
  }
}

TEST(Scanner, CmdRepeatsAfterUnitAttention) {
  {
    // INQUIRY: repeated at once, without a ready wait.
    Fixture f(ModelLS40);
    f.s.customCal = true;
    f.dev->On({0x12}, {Reply{Bytes(36, 0), kUnitAttention}, Reply{Bytes(36, 0x20)}});
    Bytes in(36);
    EXPECT_EQ(f.s.cmd(base::Background(), cdbInquiry(), {}, in, statusNoFilm), statusReady);
    EXPECT_EQ(f.dev->CDBs(), (std::vector<Bytes>{cdbInquiry(), cdbInquiry()}));
    EXPECT_FALSE(f.s.customCal);
    // 0x20 fills the second reply, so the buffer holds the repeat's data and not the zeros of the
    // first.
    EXPECT_EQ(in[0], 0x20);
  }
  {
    // Others: a ready wait first, and the repeat's outcome as it is.
    Fixture f(ModelLS40);
    // The good third reply is never reached: cmd repeats once and throws the second unit
    // attention.
    f.dev->On({0x28}, {Reply(kUnitAttention), Reply(kUnitAttention), Reply{}});
    const CDB read = cdbRead(dtShading, 1, 100, 0);
    Bytes in(100);
    const std::string err = testutil::errorText([&] { f.s.cmd(base::Background(), read, {}, in, 0); });
    EXPECT_EQ(err.rfind("scanner was reset", 0), 0u) << err;
    EXPECT_EQ(f.dev->CDBs(), (std::vector<Bytes>{cdbTestUnitReady(), read, cdbTestUnitReady(), read}));
  }
}

TEST(Scanner, CmdRetriesAbortedCommands) {
  struct Case {
    const char* name;
    Model model;
    CDB cdb;
    size_t inLen;
    // Three means the first send and two repeats. One means no repeat: SCAN and image reads are
    // excluded, and the LS-2000 is not in the LS-40 family.
    int sends;  // times the command went out
  };
  const Case cases[] = {
      {"LS-50 shading read", ModelLS50, cdbRead(dtShading, 1, 64, 0), 64, 3},
      {"LS-4000 tone curve", ModelLS4000, cdbSend(dtToneCurve, 1, 0), 0, 3},
      {"LS-50 scan", ModelLS50, cdbScan(0), 0, 1},
      {"LS-50 image read", ModelLS50, cdbRead(dtImage, 0, 64, 0), 64, 1},
      {"LS-2000 shading read", ModelLS2000, cdbRead(dtShading, 1, 64, 0), 64, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(c.model);
    f.dev->On({c.cdb[0]}, {Reply(kAborted)});
    Bytes in(c.inLen);
    const std::string err = testutil::errorText([&] { f.s.cmd(base::Background(), c.cdb, {}, in, 0); });
    EXPECT_EQ(err, "scan aborted by the scanner: internal communication timeout (sense 0b-08-00-00)");
    EXPECT_EQ(f.dev->Count(c.cdb[0]), c.sends);
    EXPECT_EQ(f.dev->Count(opTestUnitReady), c.sends);  // a ready wait before each
  }
  // A retry that succeeds ends the retries.
  Fixture f(ModelLS40);
  // 0B/08 once, then eight bytes of 7: two sends, and the buffer must hold the second reply.
  f.dev->On({0x28}, {Reply(kAborted), Reply{Bytes(8, 7)}});
  Bytes in(8);
  EXPECT_EQ(f.s.cmd(base::Background(), cdbRead(dtGain, 0, 8, 0), {}, in, 0), statusReady);
  EXPECT_EQ(f.dev->Count(opRead), 2);
  EXPECT_EQ(in, Bytes(8, 7));
}

TEST(Scanner, CmdReturnsTheReadyWaitsError) {
  Fixture f(ModelLS40);
  f.dev->On({0x00}, {Reply(kNoFilm)});
  // The wait throws before the command goes out, so no SCAN is counted.
  EXPECT_TRUE(testutil::isError([&] { f.s.cmd(base::Background(), cdbScan(0), {}, {}, 0); }, errNoFilm));
  EXPECT_EQ(f.dev->Count(opScan), 0);
  // The device still reports no film; only the mask differs, and now SCAN is sent.
  EXPECT_EQ(f.s.cmd(base::Background(), cdbScan(0), {}, {}, statusNoFilm), statusReady);
}

TEST(Scanner, Vendor) {
  Fixture f(ModelLS40);
  const Bytes params{0, 0, 0, 1, 0x90, 0, 0, 0, 0};
  f.s.vendor(base::Background(), vopSetFocus, params, 0);
  // Each half has its own ready wait. The 9 in the CDB is the number of parameter bytes.
  const std::vector<Bytes> want{cdbTestUnitReady(), {0xE0, 0, 0xC1, 0, 0, 0, 0, 0, 9, 0}, cdbTestUnitReady(),
                                {0xC1, 0, 0, 0, 0, 0}};
  EXPECT_EQ(f.dev->CDBs(), want);
  EXPECT_EQ(f.dev->calls[1].out, params);
  // The first error ends it.
  Fixture g(ModelLS40);
  g.dev->On({0xE0}, {Reply(kInvalidField)});
  EXPECT_NE(testutil::errorText([&] { g.s.vendor(base::Background(), vopEject, Bytes(13, 0), statusNoFilm); }), "");
  // EXECUTE names no operation itself, so it must not follow a SET OPERATION that was rejected.
  EXPECT_EQ(g.dev->Count(opExecute), 0);
}

}  // namespace
}  // namespace pelorin::coolscan
