// The IEEE 1394 link: registers, packet memory, commands, events and the
// interrupt output.
#include "coolemu/fw1394.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "coolemu/asic40.h"
#include "coolemu/testing/rig.h"

namespace pelorin::coolemu {
namespace {

constexpr uint32_t F = 0x600000;

// The board owns the controller and fw only borrows it. rd() and wr() go through the board's
// address decoding rather than calling the controller directly. The hooks keep pointers to this
// object and its log, so a Fixture must stay where it was built.
struct Fixture {
  std::unique_ptr<Board> b = testing::ASIC40Rig("LS-4000");
  FW1394* fw;
  std::vector<bool> levels;
  std::string log;
  Fixture() {
    b->FW = std::make_unique<FW1394>(*b);
    fw = b->FW.get();
    b->addDev(device{0x600000, 0x6000FF, "fw",
                     [](void* c, uint32_t a) { return static_cast<FW1394*>(c)->read(a); },
                     [](void* c, uint32_t a, uint8_t v) { static_cast<FW1394*>(c)->write(a, v); }, fw});
    fw->User = this;
    fw->irq = [](void* u, bool level) { static_cast<Fixture*>(u)->levels.push_back(level); };
    b->User = &log;
    b->Log = [](void* u, const std::string& t) { *static_cast<std::string*>(u) += t + "\n"; };
  }
  uint8_t rd(uint32_t o) { return b->Read8(F + o); }
  void wr(uint32_t o, uint8_t v) { b->Write8(F + o, v); }
};

TEST(FW1394, EventRegisterAndClearing) {
  Fixture f;
  EXPECT_EQ(f.rd(0xBC), 0x83);
  f.fw->Event(0x90);
  EXPECT_EQ(f.rd(0xBC), 0x90);
  f.fw->Event(0x91);  // not idle: ignored
  EXPECT_EQ(f.fw->ev, 0x90);
  // Completion code 0x82 waits in pend because 0x90 is still current; the command also sets status
  // bit 0, which is half of the 0x05 expected below.
  f.wr(0x9F, 0x21);  // queues 0x82
  f.wr(0x9E, 0x01);  // bit 0 cannot be cleared
  EXPECT_EQ(f.rd(0x9E) & 0x05, 0x05);
  f.fw->tick();      // bit 2 still set: nothing presented
  EXPECT_EQ(f.fw->ev, 0x90);
  f.wr(0x9E, 0x04);  // clears bit 2 and the current event
  EXPECT_EQ(f.fw->ev, 0);
  EXPECT_EQ(f.rd(0x9E) & 0x04, 0);
  f.fw->tick();
  EXPECT_EQ(f.fw->ev, 0x82);
  EXPECT_EQ(f.rd(0x9E) & 0x04, 0x04);
}

TEST(FW1394, InterruptCondition) {
  struct Case {
    uint8_t en, st;
    bool want;
  } cases[] = {{0, 0x04, true},    {0x04, 0x04, true}, {0x02, 0x04, false},
               {0x02, 0x02, true}, {0, 0x02, false},   {0x06, 0x00, false}};
  for (auto c : cases) {
    Fixture f;
    // Status is planted in r because a write to 0x9E would clear bits instead of setting them; the
    // write to 0x9D then runs update().
    f.fw->r[0x9E] = c.st;
    f.wr(0x9D, c.en);
    ASSERT_FALSE(f.levels.empty());
    EXPECT_EQ(f.levels.back(), c.want) << int(c.en) << " " << int(c.st);
    EXPECT_EQ(f.fw->line, c.want);
  }
}

TEST(FW1394, DroppedLineFlagGivesAFreshEdge) {
  Fixture f;
  f.fw->Event(0x80);
  EXPECT_EQ(f.levels, (std::vector<bool>{false, true}));
  f.fw->update();  // condition still holds, flag up: no new edge
  EXPECT_EQ(f.levels.size(), 2u);
  // Clearing the flag by hand does what tick() and Event() do before update(): the line is pulsed
  // low and high although the condition never lapsed.
  f.fw->line = false;
  f.fw->update();
  EXPECT_EQ(f.levels, (std::vector<bool>{false, true, false, true}));
}

TEST(FW1394, LinkUpCommand) {
  Fixture f;
  // Bit 0 of 0xBE is still clear, so the command is accepted but no link-up bit follows; the
  // second attempt finds it set and yields 0x03.
  f.wr(0x9F, 0x03);
  EXPECT_EQ(f.rd(0x9E), 0x01);
  f.wr(0xBE, 0x01);
  f.wr(0x9D, 0x02);
  f.wr(0x9F, 0x03);
  EXPECT_EQ(f.rd(0x9E), 0x03);
  EXPECT_TRUE(f.levels.back());
  EXPECT_EQ(f.fw->Cmds, (std::vector<uint8_t>{0x03, 0x03}));
}

TEST(FW1394, PacketMemoryPointer) {
  Fixture f;
  f.wr(0xFC, 0x12);
  f.wr(0xFD, 0x34);
  f.wr(0xFE, 0xAA);
  f.wr(0xFE, 0xBB);
  EXPECT_EQ(f.fw->mem[0x1234], 0xAA);
  EXPECT_EQ(f.fw->mem[0x1235], 0xBB);
  // The byte 0x11 lands at 0xFFFF, and the 16-bit pointer then goes back to 0.
  f.wr(0xFC, 0xFF);
  f.wr(0xFD, 0xFF);
  f.wr(0xFE, 0x11);
  EXPECT_EQ(f.fw->addr, 0);  // wrapped
  f.fw->mem[0] = 0x77;
  EXPECT_EQ(f.rd(0xFE), 0x77);  // the data port reads memory, not the last write
}

TEST(FW1394, StatusBlocksCDBAndTransfers) {
  Fixture f;
  f.fw->mem[0xBF3C] = 0x02;
  f.wr(0x9F, 0x20);
  ASSERT_EQ(f.fw->Status.size(), 1u);
  EXPECT_EQ(f.fw->Status[0], (std::vector<uint8_t>{2, 0, 0}));
  f.fw->PutCDB({0x12, 0, 0, 0, 36, 0});
  EXPECT_EQ(std::vector<uint8_t>(f.fw->mem.begin() + 0xBF24, f.fw->mem.begin() + 0xBF30),
            (std::vector<uint8_t>{0x12, 0, 0, 0, 36, 0, 0, 0, 0, 0, 0, 0}));
  // Only the first 12 of these 16 bytes are copied, so the byte just past the CDB area stays 0.
  f.fw->PutCDB(std::vector<uint8_t>(16, 0xEE));
  EXPECT_EQ(f.fw->mem[0xBF30], 0);
  // A page-mode transfer of 3 bytes each way through the ASIC40.
  f.fw->mem[0xBF0B] = 3;
  EXPECT_EQ(f.fw->xferLen(), 3u);
  f.b->ASIC40->r[0x142] = 0x20;
  // One byte more than the transfer length: 9, 8, 7 come back through In, and the 6 goes when the
  // command empties Out.
  f.fw->Out = {9, 8, 7, 6};
  f.wr(0x9F, 0xAA);
  EXPECT_TRUE(f.fw->Out.empty());
  f.wr(0x9F, 0xA2);
  EXPECT_EQ(f.fw->In, (std::vector<uint8_t>{9, 8, 7}));
  // No tick() ran, so all three completions are still queued, in the order of the commands 0x20,
  // 0xAA, 0xA2.
  EXPECT_EQ(f.fw->pend, (std::deque<uint8_t>{0x82, 0x92, 0x90}));
}

TEST(FW1394, NotedAccesses) {
  Fixture f;
  f.wr(0x10, 0x05);
  f.rd(0x10);
  f.rd(0x10);
  f.wr(0x9F, 0x55);
  f.wr(0xFE, 0x01);  // data port: not noted, not stored
  // 0x10 was read twice but is expected in the log once.
  EXPECT_EQ(f.log,
            "fw1394 write 10 = 05 (pc 000000)\nfw1394 read 10 (pc 000000)\nfw1394 command 55 (pc 000000)\n");
  EXPECT_EQ(f.fw->r[0xFE], 0);
}

}  // namespace
}  // namespace pelorin::coolemu
