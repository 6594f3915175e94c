/*
 * Drives the session through its TWAIN states against a scripted manager held in memory and checks
 * what it sends, logs, throws and frees. A FakeDriver's handler plays manager and source at once:
 * it sees every triplet, writes its answer into the identities or the data, and returns the code.
 * Tests place a session in the wanted state with openAt, or open it in full with openBoth, then
 * compare the recorded calls, whose order matters. The fake also keeps the blocks and the order of
 * unlocks and frees, so a leak or a view taken too early fails a test.
 */
#include "twain/session.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "twain/constants.h"

namespace pelorin::twain {
namespace {

// One triplet as the order checks see it. The data group is left out, and toSource is true when a
// dest was given, which tells a call to the source from one to the manager.
struct Call {
  uint16_t dat, msg;
  bool toSource;
  bool operator==(const Call&) const = default;
};

// A scripted manager: records every triplet and answers through a handler;
// blocks live at address handle << 32.
class FakeDriver : public Driver {
 public:
  using Handler = std::function<uint16_t(uint16_t dat, uint16_t msg, std::span<uint8_t> origin,
                                         std::span<uint8_t> dest, std::span<uint8_t> data)>;
  // The default answer accepts everything and writes nothing, so a capability read comes back with
  // handle 0.
  Handler handler = [](uint16_t, uint16_t, auto, auto, auto) { return TWRC_SUCCESS; };
  std::vector<Call> calls;
  std::map<uint64_t, std::vector<uint8_t>> blocks;
  // The length of each view asked for, which lets a test prove that a container's size was checked
  // before its items were viewed.
  std::vector<uint64_t> memSizes;
  // Both kinds of event share one list so that their order can be compared.
  std::vector<std::string> events;  // "unlock h", "free h"
  uint64_t callbackProc = 0;
  bool usedEntryPoints = false;
  // Starts at 1 because handle 0 means no container; the first block of a fresh driver is
  // therefore the "1" in the expected events.
  uint64_t next = 1;

  uint64_t Alloc(uint32_t size) override {
    blocks[next].assign(size, 0);
    return next++;
  }
  uint64_t Callback() override { return callbackProc; }
  void Close() override {}
  void Do(const std::function<void()>& fn) override { fn(); }
  // The call is recorded before the handler runs, so refused triplets appear in calls too.
  uint16_t Entry(std::span<uint8_t> origin, std::span<uint8_t> dest, uint32_t, uint16_t dat,
                 uint16_t msg, std::span<uint8_t> data) override {
    calls.push_back({dat, msg, !dest.empty()});
    return handler(dat, msg, origin, dest, data);
  }
  // Erasing the block makes blocks.empty() the leak check.
  void Free(uint64_t h) override {
    events.push_back("free " + std::to_string(h));
    blocks.erase(h);
  }
  // Handle 1 gives address 0x100000000; an unknown handle gives 0, which the Driver contract reads
  // as a failed lock.
  uint64_t Lock(uint64_t h) override { return blocks.count(h) ? h << 32 : 0; }
  uint64_t Size(uint64_t h) override { return blocks.count(h) ? blocks[h].size() : 0; }
  // Takes the handle back from the upper 32 bits and ignores the offset, so a view starts at the
  // block's first byte. The length is recorded before it is checked, so a request that is too long
  // is still seen.
  std::span<uint8_t> Mem(uint64_t addr, uint64_t n) override {
    memSizes.push_back(n);
    auto& b = blocks.at(addr >> 32);
    if (n > b.size()) throw std::out_of_range("view past the block");
    return {b.data(), size_t(n)};
  }
  uint64_t Parent() override { return 0x1001; }
  uint64_t UIParent() override { return 0x1002; }
  void Unlock(uint64_t h) override { events.push_back("unlock " + std::to_string(h)); }
  void UseEntryPoints(std::span<const uint8_t>) override { usedEntryPoints = true; }
  // Offers one made-up event to the filter and returns whatever message it gives, without looking
  // at the recognised flag or the context.
  uint16_t Wait(const base::Context&, const Filter& filter) override { return filter(0x5000).first; }

  // Puts a container into a new block and its handle into a TW_CAPABILITY.
  void answerContainer(std::span<uint8_t> cap, uint16_t con, const std::string& bytes) {
    // The block comes from the same counter as the session's own blocks, and the session has to
    // free it. In the capability record the container type is at bytes 2-3 and the handle at bytes
    // 4-11, low byte first.
    uint64_t h = Alloc(uint32_t(bytes.size()));
    std::copy(bytes.begin(), bytes.end(), blocks[h].begin());
    cap[2] = uint8_t(con);
    cap[3] = uint8_t(con >> 8);
    for (int i = 0; i < 8; i++) cap[4 + i] = uint8_t(h >> (8 * i));
  }
};

// Puts a session into a state without sending the opening triplets, so calls starts empty. The
// session keeps a reference to d, which must outlive it; with no log given the lines are dropped.
session openAt(FakeDriver& d, int state, std::vector<std::string>* log = nullptr) {
  session s(d, [log](const std::string& m) {
    if (log) log->push_back(m);
  });
  s.app = appIdentity().encode();
  // Even a default identity encodes to full length. Left empty, it would make calls meant for the
  // source look like calls to the manager.
  s.ds = Identity{}.encode();
  s.state = state;
  return s;
}

TEST(TwainSessionTest, DownFromSevenSendsTheWholeSequence) {
  FakeDriver d;
  d.handler = [](uint16_t dat, uint16_t msg, auto, auto, std::span<uint8_t> data) -> uint16_t {
    // A count other than 0 means the source is still in state 6, which is why MSG_RESET is
    // expected after MSG_ENDXFER.
    if (dat == DAT_PENDINGXFERS && msg == MSG_ENDXFER) data[0] = 1;  // one more pending
    return TWRC_SUCCESS;
  };
  session s = openAt(d, 7);
  // Set by hand, as openDS never ran, to show that down clears it.
  s.callback = true;
  s.down(2);
  EXPECT_EQ(d.calls, (std::vector<Call>{{DAT_PENDINGXFERS, MSG_ENDXFER, true},
                                        {DAT_PENDINGXFERS, MSG_RESET, true},
                                        {DAT_USERINTERFACE, MSG_DISABLEDS, true},
                                        {DAT_IDENTITY, MSG_CLOSEDS, false},
                                        {DAT_PARENT, MSG_CLOSEDSM, false}}));
  EXPECT_EQ(s.state, 2);
  EXPECT_FALSE(s.callback);
}

TEST(TwainSessionTest, DownToOwnStateSendsNothing) {
  FakeDriver d;
  session s = openAt(d, 4);
  s.down(4);
  EXPECT_TRUE(d.calls.empty());
  EXPECT_EQ(s.state, 4);
}

TEST(TwainSessionTest, RefusedDisableResetsFirstAndClosingAnswersAreIgnored) {
  FakeDriver d;
  d.handler = [](uint16_t dat, uint16_t msg, auto, auto, std::span<uint8_t> data) -> uint16_t {
    if (dat == DAT_STATUS) {
      data[0] = TWCC_SEQERROR;
      return TWRC_SUCCESS;
    }
    // Both attempts to disable are refused, and so are the two closing calls. Only the first
    // refusal leads to a status query and a reset; the others must not stop the way down to state
    // 2.
    if (msg == MSG_DISABLEDS || msg == MSG_CLOSEDS || msg == MSG_CLOSEDSM) return TWRC_FAILURE;
    return TWRC_SUCCESS;
  };
  std::vector<std::string> log;
  session s = openAt(d, 5, &log);
  s.down(2);
  EXPECT_EQ(d.calls, (std::vector<Call>{{DAT_USERINTERFACE, MSG_DISABLEDS, true},
                                        {DAT_STATUS, MSG_GET, true},
                                        {DAT_PENDINGXFERS, MSG_RESET, true},
                                        {DAT_USERINTERFACE, MSG_DISABLEDS, true},
                                        {DAT_IDENTITY, MSG_CLOSEDS, false},
                                        {DAT_PARENT, MSG_CLOSEDSM, false}}));
  // Four calls were refused, yet only the one that changed the sequence is logged.
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0],
            "TWAIN disable the source: the driver was asked something out of order (a Pelorin AI "
            "or driver bug): resetting pending transfers first");
  EXPECT_EQ(s.state, 2);
}

// A manager that lists n sources, optionally ending in a failure with cc.
void listSources(FakeDriver& d, int n, uint16_t endRC, uint16_t endCC) {
  // The count sits behind a shared pointer because the handler captures by value and is copied
  // into the driver; the copies must go on with the same count.
  auto given = std::make_shared<int>(0);
  d.handler = [=](uint16_t dat, uint16_t msg, auto, auto, std::span<uint8_t> data) -> uint16_t {
    if (dat == DAT_STATUS) {
      data[0] = uint8_t(endCC);
      return TWRC_SUCCESS;
    }
    if (dat != DAT_IDENTITY) return TWRC_SUCCESS;
    // First and next requests are not told apart, so one handler serves one listing.
    if (*given >= n) return endRC;
    Identity id;
    // The count is raised before use: the first source has Id 1 and the name "source 1", and
    // list[255] is therefore "source 256".
    id.ID = uint32_t(++*given);
    id.ProductName = "source " + std::to_string(*given);
    std::string b = id.encode();
    std::copy(b.begin(), b.end(), data.begin());
    return TWRC_SUCCESS;
  };
}

TEST(TwainSessionTest, SourcesStopAt256AndNoDSIsAnEmptyList) {
  FakeDriver d;
  // 300 sources are on offer, so the listing has to stop at kMaxSources and not at the end of the
  // list.
  listSources(d, 300, TWRC_ENDOFLIST, 0);
  session s = openAt(d, 3);
  auto list = s.sources();
  ASSERT_EQ(list.size(), 256u);
  EXPECT_EQ(list[255].ProductName, "source 256");

  FakeDriver none;
  // A failure with TWCC_NODS means that no source is installed and must not be thrown.
  listSources(none, 0, TWRC_FAILURE, TWCC_NODS);
  session s2 = openAt(none, 3);
  EXPECT_TRUE(s2.sources().empty());

  FakeDriver broken;
  // Two sources are given before the failure. Without a failed argument they are lost and the
  // error is thrown.
  listSources(broken, 2, TWRC_FAILURE, TWCC_LOWMEMORY);
  session s3 = openAt(broken, 3);
  try {
    s3.sources();
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.Op(), "list data sources");
    EXPECT_EQ(e.CC(), TWCC_LOWMEMORY);
  }
}

// Opens the manager and a source; dsmFlags and dsFlags are what the manager
// writes into the two identities.
std::vector<Call> openBoth(uint32_t dsmFlags, uint32_t dsFlags, uint64_t proc, uint16_t cbRC,
                           std::vector<std::string>* log, session** out, FakeDriver& d) {
  d.callbackProc = proc;
  d.handler = [=](uint16_t dat, uint16_t msg, std::span<uint8_t> origin, auto,
                  std::span<uint8_t> data) -> uint16_t {
    if (msg == MSG_OPENDSM) {
      EXPECT_EQ(base::LE64(data, 0), 0x1001u);
      // The supported groups start at byte 50 of the identity: 4 bytes of Id, 42 of version and 4
      // of protocol come first. The flags are added to those the application sent.
      uint32_t g = base::LE32(origin, 50) | dsmFlags;
      for (int i = 0; i < 4; i++) origin[50 + i] = uint8_t(g >> (8 * i));
      // A recognisable Id, which the MSG_OPENDS branch looks for to prove that the session goes on
      // with the bytes the manager rewrote.
      origin[0] = 7;  // the application's Id
    }
    if (msg == MSG_OPENDS) {
      // The caller passes Id 99 below, so this shows that the session clears it before sending.
      EXPECT_EQ(base::LE32(data, 0), 0u);  // Id 0 is sent
      EXPECT_EQ(origin[0], 7);             // the rewritten bytes are the origin
      for (int i = 0; i < 4; i++) data[50 + i] = uint8_t(dsFlags >> (8 * i));
    }
    if (dat == DAT_CALLBACK) {
      EXPECT_EQ(base::LE64(data, 0), 0xCA11BACu);
      return cbRC;
    }
    return TWRC_SUCCESS;
  };
  // The static keeps *out usable after the return, until the next call replaces the session. It
  // refers to the caller's driver, so use it only while that driver lives.
  static std::unique_ptr<session> keep;
  keep = std::make_unique<session>(d, [log](const std::string& m) { log->push_back(m); });
  keep->openDSM();
  Identity id;
  id.ID = 99;
  id.ProductName = "Film";
  keep->openDS(id);
  *out = keep.get();
  return d.calls;
}

TEST(TwainSessionTest, EntryPointAndCallbackOnlyWithTwain2) {
  std::vector<std::string> log;
  session* s = nullptr;
  {
    FakeDriver d;
    // The source offers callbacks but the manager is not a TWAIN 2 one, so neither the entry
    // points nor the callback may be asked for.
    auto calls = openBoth(0, DF_DS2, 0xCA11BAC, TWRC_SUCCESS, &log, &s, d);
    EXPECT_EQ(calls, (std::vector<Call>{{DAT_PARENT, MSG_OPENDSM, false},
                                        {DAT_IDENTITY, MSG_OPENDS, false}}));
    EXPECT_FALSE(s->dsm2);
    EXPECT_FALSE(s->callback);
    EXPECT_EQ(s->state, 4);
  }
  {
    FakeDriver d;
    auto calls = openBoth(DF_DSM2, DF_DS2, 0xCA11BAC, TWRC_SUCCESS, &log, &s, d);
    EXPECT_EQ(calls, (std::vector<Call>{{DAT_PARENT, MSG_OPENDSM, false},
                                        {DAT_ENTRYPOINT, MSG_GET, false},
                                        {DAT_IDENTITY, MSG_OPENDS, false},
                                        {DAT_CALLBACK, MSG_REGISTER_CALLBACK, true}}));
    EXPECT_TRUE(d.usedEntryPoints);
    EXPECT_TRUE(s->callback);
  }
  {
    FakeDriver d;  // no DF_DS2, or no callback procedure: polling
    // Three calls are the two opens and the entry point request; a fourth would be a callback
    // registration.
    EXPECT_EQ(openBoth(DF_DSM2, 0, 0xCA11BAC, TWRC_SUCCESS, &log, &s, d).size(), 3u);
    FakeDriver d2;
    EXPECT_EQ(openBoth(DF_DSM2, DF_DS2, 0, TWRC_SUCCESS, &log, &s, d2).size(), 3u);
  }
  // Falling back to polling because a flag or procedure is absent is normal and leaves no log
  // line; a refusal, tested next, does.
  EXPECT_TRUE(log.empty());
  {
    FakeDriver d;
    openBoth(DF_DSM2, DF_DS2, 0xCA11BAC, TWRC_FAILURE, &log, &s, d);
    EXPECT_FALSE(s->callback);
    EXPECT_EQ(log, (std::vector<std::string>{"DSM callback refused (rc 1): using MSG_PROCESSEVENT"}));
  }
}

TEST(TwainSessionTest, OpenFailuresCarryTheConditionCode) {
  FakeDriver d;
  // Every triplet but the status query fails, so the error text can only come from the condition
  // code.
  d.handler = [](uint16_t dat, uint16_t, auto, auto, std::span<uint8_t> data) -> uint16_t {
    if (dat == DAT_STATUS) {
      data[0] = TWCC_MAXCONNECTIONS;
      return TWRC_SUCCESS;
    }
    return TWRC_FAILURE;
  };
  session s(d, nullptr);
  try {
    s.openDSM();
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()),
              "TWAIN open the Data Source Manager: the scanner is in use by another program - "
              "close VueScan, SilverFast or the maker's scanning software");
  }
  EXPECT_EQ(s.state, 2);
}

// Builds a 14-byte header (type 2, count 4, current index 4, default index 4) and items of 4 bytes
// with the values 100, 200 and so on. It writes at most four items whatever n claims, so a count
// of 2,000,000 still gives a 30-byte block.
std::string enumOf(uint16_t ty, uint32_t n) {
  std::string b;
  base::PutLE16(b, ty);
  base::PutLE32(b, n);
  base::PutLE32(b, 0);
  base::PutLE32(b, 0);
  for (uint32_t i = 0; i < n && i < 4; i++) base::PutLE32(b, itemBits(ty, 100.0 * (i + 1)));
  return b;
}

TEST(TwainSessionTest, GetCapChecksLengthsBeforeViewing) {
  struct Case {
    std::string name;
    std::string bytes;
    std::string want;
  };
  // 2,000,000 items of 4 bytes exceed both kMaxContainer and the block itself.
  std::string hugeCount = enumOf(TWTY_FIX32, 2000000);
  // Three items need 14 + 12 = 26 bytes, and the block is cut to 20.
  std::string lying = enumOf(TWTY_FIX32, 3).substr(0, 20);  // claims 3 items, holds 1.5
  const Case cases[] = {
      {"2,000,000 items", hugeCount, "TWAIN read ICAP_XRESOLUTION (container type 4): the driver refused the value"},
      {"past its block", lying, "TWAIN read ICAP_XRESOLUTION (container type 4): the driver refused the value"},
      {"short header", std::string(3, '\0'), "TWAIN read ICAP_XRESOLUTION (container type 4): the driver refused the value"},
  };
  for (const auto& c : cases) {
    // A new driver for each case restarts the handles at 1 and empties the records.
    FakeDriver d;
    d.handler = [&](uint16_t dat, uint16_t, auto, auto, std::span<uint8_t> data) -> uint16_t {
      if (dat == DAT_CAPABILITY) d.answerContainer(data, TWON_ENUMERATION, c.bytes);
      return TWRC_SUCCESS;
    };
    session s = openAt(d, 4);
    try {
      s.getCap(ICAP_XRESOLUTION, MSG_GET);
      ADD_FAILURE() << c.name;
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), c.want) << c.name;
    }
    // Six bytes cover the item type and the count. The 3-byte block cannot give even those: Mem
    // would throw std::out_of_range, which the catch above does not take.
    for (uint64_t n : d.memSizes) EXPECT_LE(n, 6u) << c.name;  // only the header was viewed
    EXPECT_TRUE(d.blocks.empty()) << c.name;                 // freed
    if (!d.events.empty()) {
      EXPECT_EQ(d.events.back(), "free 1") << c.name;
    }
  }
}

TEST(TwainSessionTest, GetCapNoContainerAndUnlockBeforeFree) {
  FakeDriver d;
  session s = openAt(d, 4);
  try {
    // The default handler reports success but leaves the handle at 0, which the session must turn
    // into an error of its own.
    s.getCap(0x1234, MSG_GET);
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.Op(), "read capability 0x1234 (no container)");
    EXPECT_EQ(e.CC(), TWCC_BADVALUE);
  }
  d.handler = [&](uint16_t dat, uint16_t, auto, auto, std::span<uint8_t> data) -> uint16_t {
    if (dat == DAT_CAPABILITY) d.answerContainer(data, TWON_ENUMERATION, enumOf(TWTY_FIX32, 3));
    return TWRC_SUCCESS;
  };
  container c = s.getCap(ICAP_XRESOLUTION, MSG_GET);
  EXPECT_EQ(c.items, (std::vector<double>{100, 200, 300}));
  EXPECT_EQ(d.events, (std::vector<std::string>{"unlock 1", "free 1"}));
  EXPECT_EQ(capName(0xabc), "capability 0x0abc");
  EXPECT_EQ(capName(ICAP_FILMTYPE), "ICAP_FILMTYPE");
}

TEST(TwainSessionTest, SetCapCheckStatusReadsWhatTheSourceTook) {
  FakeDriver d;
  double current = 0;
  d.handler = [&](uint16_t dat, uint16_t msg, auto, auto, std::span<uint8_t> data) -> uint16_t {
    if (dat != DAT_CAPABILITY) return TWRC_SUCCESS;
    if (msg == MSG_SET) {
      EXPECT_EQ(base::LE16(data, 2), TWON_ONEVALUE);
      auto& blk = d.blocks.at(base::LE64(data, 4));
      // The session's block holds the item type in bytes 0-1 and the value in bytes 2-5.
      double asked = itemValue(TWTY_FIX32, base::LE32(blk, 2));
      // Asked for 1250 it takes 1300, as 12.5 rounds up to 13; 1200 is on the grid and stays.
      current = std::ceil(asked / 100) * 100;  // snaps to its grid
      return current == asked ? TWRC_SUCCESS : TWRC_CHECKSTATUS;
    }
    d.answerContainer(data, TWON_ONEVALUE, encodeOneValue(TWTY_FIX32, current));
    return TWRC_SUCCESS;
  };
  std::vector<std::string> log;
  session s = openAt(d, 4, &log);
  // TWRC_CHECKSTATUS makes setCap read the capability again and return that value instead of the
  // one asked for.
  EXPECT_EQ(s.setCap(ICAP_XRESOLUTION, TWTY_FIX32, 1250), 1300);
  EXPECT_EQ(log, (std::vector<std::string>{"ICAP_XRESOLUTION: asked 1250, the source took 1300"}));
  // try_ counts a changed value as a failure, although the source accepted it.
  EXPECT_FALSE(s.try_(ICAP_XRESOLUTION, TWTY_FIX32, 1250));
  EXPECT_TRUE(s.try_(ICAP_XRESOLUTION, TWTY_FIX32, 1200));
  // Covers the blocks made for setting as well as those the source returned.
  EXPECT_TRUE(d.blocks.empty());

  d.handler = [&](uint16_t dat, uint16_t, auto, auto, std::span<uint8_t> data) -> uint16_t {
    if (dat == DAT_STATUS) {
      data[0] = TWCC_BADVALUE;
      return TWRC_SUCCESS;
    }
    return TWRC_FAILURE;
  };
  log.clear();
  // A refusal does not reach the caller as an exception; it is logged and gives false.
  EXPECT_FALSE(s.try_(ICAP_GAMMA, TWTY_FIX32, 1));
  EXPECT_EQ(log, (std::vector<std::string>{"ICAP_GAMMA = 1: TWAIN set ICAP_GAMMA: the driver refused the value"}));
}

TEST(TwainSessionTest, EnableWaitAndImageInfo) {
  FakeDriver d;
  d.handler = [](uint16_t dat, uint16_t msg, auto, auto, std::span<uint8_t> data) -> uint16_t {
    if (msg == MSG_ENABLEDS) {
      EXPECT_EQ(base::LE16(data, 0), 1);
      EXPECT_EQ(base::LE16(data, 2), 1);
      // With the source's window shown, the parent must be UIParent's 0x1002 and not Parent's
      // 0x1001.
      EXPECT_EQ(base::LE64(data, 4), 0x1002u);
      return TWRC_CHECKSTATUS;
    }
    if (msg == MSG_PROCESSEVENT) {
      // The event's address fills bytes 0-7 and the source's message goes into bytes 8-9.
      EXPECT_EQ(base::LE64(data, 0), 0x5000u);
      data[8] = uint8_t(MSG_XFERREADY);
      data[9] = uint8_t(MSG_XFERREADY >> 8);
      return TWRC_DSEVENT;
    }
    if (dat == DAT_IMAGEINFO) {
      ImageInfo info;
      info.ImageWidth = 4000;
      std::string b = encodeImageInfo(info);
      std::copy(b.begin(), b.end(), data.begin());
    }
    return TWRC_SUCCESS;
  };
  session s = openAt(d, 4);
  // TWRC_CHECKSTATUS still means that the source was enabled, so the state must move to 5.
  EXPECT_EQ(s.enable(true), TWRC_CHECKSTATUS);
  EXPECT_EQ(s.state, 5);
  EXPECT_EQ(s.wait(base::Background()), MSG_XFERREADY);
  EXPECT_EQ(s.imageInfo().ImageWidth, 4000);
}

// Holds where no system manager can be used; a build that gains one has to change this
// expectation.
TEST(TwainSessionTest, NotAvailableHere) { EXPECT_FALSE(Available()); }

}  // namespace
}  // namespace pelorin::twain
