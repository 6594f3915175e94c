/*
 * These tests pin the Epson tables and the pipe recovery to exact values: names, product ids,
 * frame rectangles, focus bytes and the order of pipe calls. The lookup tests run small case
 * tables through one function each and compare the text, number or address that comes back. The
 * recovery tests use scripted pipes that log what recoverPipe does to them, with and without the
 * ability to reset, and one whose input never dries up.
 */
#include "epson/tables.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "coolscan/testing/scripted.h"
#include "epson/sim.h"

namespace pelorin::epson {
namespace {

// Only the description varies. The id names 0151 in each case, yet a plain "USB" must give the
// generic name, so the product id has to come from the description.
coolscan::Found found(const std::string& desc) { return {"usb:04b8:0151@1.2", "libusb", desc}; }

TEST(EpsonTables, FoundName) {
  struct Case {
    std::string desc, want;
  } cases[] = {
      {"USB", "Perfection V-series"},
      {"pid:0151 USB", "Perfection V800/V850 Photo"},
      {"pid:0142 USB", "Perfection (USB ID 04b8:0142)"},
      {"pid:zzzz USB", "Perfection V-series"},
  };
  for (const auto& c : cases) EXPECT_EQ(FoundName(found(c.desc)), c.want) << c.desc;
}

// Exactly four characters after "pid:" are taken as hex in either case, with no separator needed,
// so "013AUSB" gives 0x013A. Fewer than four count as no id, and a sign is a syntax error.
TEST(EpsonTables, PidOf) {
  EXPECT_EQ(pidOf(found("pid:013a USB")), 0x013A);
  EXPECT_EQ(pidOf(found("pid:013AUSB")), 0x013A);
  struct Case {
    std::string desc, err;
  } cases[] = {
      {"pid:12", "no product ID in \"pid:12\""},
      {"USB", "no product ID in \"USB\""},
      {"PID:0151 USB", "no product ID in \"PID:0151 USB\""},
      {"pid:zzzz USB", "strconv.ParseUint: parsing \"zzzz\": invalid syntax"},
      {"pid:+151 USB", "strconv.ParseUint: parsing \"+151\": invalid syntax"},
  };
  for (const auto& c : cases) {
    try {
      pidOf(found(c.desc));
      // Reached only when pidOf returns normally; without it a missing exception would let the
      // case pass.
      ADD_FAILURE() << c.desc;
    } catch (const base::Error& e) {
      EXPECT_EQ(e.Text(), c.err);
    }
  }
}

TEST(EpsonTables, DefaultHolder) {
  const Holder* v600 = &Holders().at("v600-35mm");
  const Holder* v700 = &Holders().at("v700-35mm");
  EXPECT_EQ(&DefaultHolder("Perfection V600 (GT-X820)"), v600);
  EXPECT_EQ(&DefaultHolder("perfection v550"), v600);
  EXPECT_EQ(&DefaultHolder("gt-x820"), v600);
  EXPECT_EQ(&DefaultHolder("Perfection V ESCI2 sim"), v700);
  EXPECT_EQ(&DefaultHolder("GT-X970"), v700);
  EXPECT_EQ(HolderKey(v600), "v600-35mm");
  // Equal contents at another address must not be recognised, because HolderKey compares
  // addresses.
  Holder copy = *v600;
  EXPECT_EQ(HolderKey(&copy), "");
}

// The byte is 64 plus ten per millimetre after clamping: 2.5 mm gives 64 + 25 = 89 = 0x59. A
// height of 1.05 mm comes to 74.5 and must give 74, so a half is not rounded up.
TEST(EpsonTables, FocusCode) {
  struct Case {
    double mm;
    int code;
  } cases[] = {{2.5, 0x59}, {0, 0x40}, {-5, 44}, {-2, 44}, {9, 124}, {6, 124}, {0.3, 67}, {1.05, 74}, {1.5, 79}};
  for (const auto& c : cases) EXPECT_EQ(focusCode(c.mm), c.code) << c.mm;
}

// Numbering runs down a strip before moving to the next. On v600-35mm, frame 7 starts the second
// strip at Y 6 and frame 12 lies five steps of 38 mm lower, at 196.
TEST(EpsonTables, Frames) {
  struct Case {
    const char* holder;
    size_t frame;  // from 1
    Rect want;
  } cases[] = {
      {"v600-35mm", 1, {4, 6, 26, 38}},        {"v600-35mm", 7, {38, 6, 26, 38}},
      {"v600-35mm", 12, {38, 196, 26, 38}},    {"v700-35mm", 24, {118.5, 199, 26, 38}},
      {"v700-35mm", 7, {43.5, 9, 26, 38}},     {"v700-slides", 12, {108.2, 208.2, 38, 38}},
      {"v700-slides", 5, {55.2, 31.8, 38, 38}}, {"v600-slides", 4, {15, 178, 38, 38}},
      {"v700-120", 2, {79, 12, 62, 222}},      {"v700-4x5", 2, {49, 127, 105, 127}},
  };
  for (const auto& c : cases) {
    const Holder& h = Holders().at(c.holder);
    // ASSERT leaves the test here, so a short frame list is never indexed past its end.
    ASSERT_GE(h.Frames.size(), c.frame);
    Rect r = h.Frames[c.frame - 1];
    EXPECT_NEAR(r.X, c.want.X, 1e-9) << c.holder << " " << c.frame;
    EXPECT_NEAR(r.Y, c.want.Y, 1e-9) << c.holder << " " << c.frame;
    EXPECT_EQ(r.W, c.want.W);
    EXPECT_EQ(r.H, c.want.H);
  }
  EXPECT_EQ(Holders().size(), 9u);
  EXPECT_EQ(Holders().at("v700-35mm").Frames.size(), 24u);
  EXPECT_TRUE(Holders().at("v700-guide").AreaGuide);
  EXPECT_TRUE(Holders().at("flatbed").Flatbed);
  EXPECT_FALSE(Holders().at("v700-slides").AreaGuide);
}

TEST(EpsonTables, FocusPosJSON) {
  const std::string want = R"j({"key":"holder","name":"2.5 mm above the glass (film holders)","mm":2.5})j";
  // The focus byte and token must stay out of the JSON.
  EXPECT_EQ(base::json::Marshal(focusTable()[0]), want);
}

// A pipe that records every call, with both optional capabilities.
class RecordingPipe : public coolscan::testing::ScriptedPipe,
                      public coolscan::TimeoutSetter,
                      public coolscan::PipeResetter {
 public:
  std::vector<std::string> calls;
  bool failReset = false;
  coolscan::PipeResult Read(std::span<uint8_t> buf) override {
    // Logs the size asked for, not the number of bytes delivered.
    calls.push_back("read " + std::to_string(buf.size()));
    return ScriptedPipe::Read(buf);
  }
  coolscan::PipeResult Write(std::span<const uint8_t> buf) override {
    calls.push_back("write " + std::to_string(buf[0]));
    return ScriptedPipe::Write(buf);
  }
  void SetTimeout(base::Duration r, base::Duration w) override {
    calls.push_back("timeout " + std::to_string(r.count() / 1000000000) + " " + std::to_string(w.count() / 1000000000));
  }
  void ResetPipes() override {
    calls.push_back("reset");
    // Thrown after logging, so a failed reset still shows up in the calls.
    if (failReset) throw base::Error("reset failed");
  }
};

TEST(EpsonTables, RecoverPipe) {
  RecordingPipe p;
  p.Queue({1, 2, 3});
  p.Queue({});  // the first drain ends on an empty read
  // the second drain ends on the "nothing to read" error
  EXPECT_TRUE(recoverPipe(p));
  // The first drain takes the three queued bytes and stops at the empty read. Then CAN (24) goes
  // out, the second drain finds nothing, and the 60 second timeouts are set.
  std::vector<std::string> want = {"timeout 2 2", "reset",     "read 65536", "read 65536",
                                   "write 24",    "read 65536", "timeout 60 60"};
  EXPECT_EQ(p.calls, want);
  EXPECT_EQ(p.written, std::vector<uint8_t>{0x18});

  RecordingPipe q;
  q.failReset = true;
  EXPECT_FALSE(recoverPipe(q));
  // After a failed reset nothing may be read or written, but the long timeouts must still be set
  // again.
  EXPECT_EQ(q.calls, (std::vector<std::string>{"timeout 2 2", "reset", "timeout 60 60"}));
}

TEST(EpsonTables, RecoverPipeDrainIsBounded) {
  class Endless : public RecordingPipe {
   public:
    int reads = 0;
    coolscan::PipeResult Read(std::span<uint8_t> buf) override {
      ++reads;
      return {static_cast<int>(buf.size()), std::nullopt};
    }
  } p;
  EXPECT_TRUE(recoverPipe(p));
  // Each of the two drains gives up after 4096 reads, so a device that keeps sending cannot hold
  // recovery forever.
  EXPECT_EQ(p.reads, 2 * 4096);
}

TEST(EpsonTables, RecoverPipeWithoutReset) {
  // This pipe lacks the reset capability, so recoverPipe has to refuse before its first read or
  // write.
  coolscan::testing::ScriptedPipe plain;
  EXPECT_FALSE(recoverPipe(plain));
  EXPECT_EQ(plain.readCalls, 0);
  EXPECT_TRUE(plain.writeCalls.empty());

  auto sim = Sim::NewSim("V850");
  EXPECT_FALSE(recoverPipe(*sim));
  EXPECT_TRUE(sim->Commands.empty());
  EXPECT_FALSE(sim->Err);
}

}  // namespace
}  // namespace pelorin::epson
