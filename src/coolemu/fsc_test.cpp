// The SCSI controller's registers, selection and commands, driven as the
// firmware and the host side drive them.
#include "coolemu/fsc.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/error.h"

namespace pelorin::coolemu {
namespace {

// Records what the controller sends through its hooks. The hooks hold a pointer to this object, so
// a Rig must stay where it was built.
struct Rig {
  FSC f;
  std::vector<bool> irqs;
  std::vector<std::string> logs, traces;
  int dmaLeft = 0;    // bytes the DMA hook still gives
  int64_t asked = 0;  // DMA requests seen
  Rig() {
    f.User = this;
    f.irq = [](void* u, bool l) { static_cast<Rig*>(u)->irqs.push_back(l); };
    f.log = [](void* u, const std::string& t) { static_cast<Rig*>(u)->logs.push_back(t); };
    f.Trace = [](void* u, const std::string& t) { static_cast<Rig*>(u)->traces.push_back(t); };
    // Supplies a countdown, so dmaLeft of 3 yields 2, 1, 0 and then a refusal. The to-memory
    // direction is always refused, and asked counts refused calls too.
    f.DMA = [](void* u, bool fromMemory) -> std::pair<uint8_t, bool> {
      auto* r = static_cast<Rig*>(u);
      r->asked++;
      if (!fromMemory || r->dmaLeft == 0) return {0, false};
      r->dmaLeft--;
      return {uint8_t(r->dmaLeft), true};
    };
  }
  void cmd(uint8_t c) { f.write(0x800003, c); }
  // Start throws unless selection is enabled, hence 0x44 first. It also needs the previous command
  // to have ended, since busy blocks it.
  void select(std::vector<uint8_t> cdb, std::vector<uint8_t> out = {}) {
    cmd(0x44);
    f.Start(cdb, out, 7, 0);
  }
};

const std::vector<uint8_t> kTUR{0x00, 0, 0, 0, 0, 0};

TEST(FSC, StartFillsTheFIFOAndInterrupts) {
  Rig r;
  // Nothing has sent 0x44 yet, so Ready is false and the selection is refused.
  EXPECT_THROW(r.f.Start(kTUR, {}, 7, 0), base::Error);
  try {
    r.f.Start(kTUR, {}, 7, 0);
  } catch (const base::Error& e) {
    EXPECT_EQ(e.Text(), "scsi: target not accepting selection");
  }
  r.select({0x12, 0, 0, 0, 36, 0});
  EXPECT_FALSE(r.f.Ready());
  // 0x80 pending, 0x08 set by Start and phase 2 make 0x8A; the next value is step 2 shifted to
  // 0x40 plus 8 queued bytes.
  EXPECT_EQ(r.f.read(0x800004), 0x8A);
  EXPECT_EQ(r.f.read(0x800007), 0x48);
  EXPECT_EQ(r.f.read(0x800006), 0xC2);
  EXPECT_EQ(r.f.fifo, (std::vector<uint8_t>{0x81, 0x80, 0x12, 0, 0, 0, 36, 0}));
  EXPECT_EQ(r.irqs, std::vector<bool>{true});
  // A second selection while busy is refused.
  r.cmd(0x44);
  // 0x44 did set enSel again, so it is busy alone that refuses here.
  EXPECT_THROW(r.f.Start(kTUR, {}, 7, 0), base::Error);
}

TEST(FSC, InterruptStatusClearsOnFirstRead) {
  Rig r;
  r.select(kTUR);
  EXPECT_EQ(r.f.read(0x800005), 0x02);
  // Reading instat has dropped the pending bit and lowered the interrupt line, while the phase
  // stays at 2.
  EXPECT_EQ(r.f.read(0x800004), 0x0A);
  EXPECT_EQ(r.irqs.back(), false);
  EXPECT_EQ(r.f.read(0x800005), 0x00);
  // One trace comes from the 0x44 command and two from the instat reads; reading stat leaves none.
  // The text is built before the read clears anything, so it shows the old values.
  ASSERT_EQ(r.traces.size(), 3u);
  EXPECT_EQ(r.traces[0], "cmd 44 fifo  tc 0");
  EXPECT_EQ(r.traces[1], "instat read 02 stat 8a seq 2");
  EXPECT_EQ(r.traces[2], "instat read 00 stat 0a seq 2");
}

TEST(FSC, RegistersAndBankOne) {
  Rig r;
  // Only the low four bits select; the FIFO takes at most 16 bytes.
  for (int i = 0; i < 20; i++) r.f.write(0x80FFF2, uint8_t(i));
  // Twenty writes leave 16 bytes, and seq is still 0, so the register shows the bare count.
  EXPECT_EQ(r.f.read(0x800007), 16);
  EXPECT_EQ(r.f.read(0x800002), 0);
  r.f.write(0x800000, 0x34);
  r.f.write(0x800001, 0x12);
  r.f.write(0x80000E, 0x56);
  EXPECT_EQ(r.f.tc, 0x561234u);
  EXPECT_EQ(r.f.read(0x80000E), 0x56);
  r.f.write(0x80000D, 0x08);
  EXPECT_TRUE(r.f.bank1);
  EXPECT_EQ(r.f.regs[0xD], 0x08);
  r.f.write(0x800000, 0x99);
  // In bank 1 the write lands in regs[0] and the transfer count keeps its value, which shows again
  // once the bank is switched back.
  EXPECT_EQ(r.f.tc, 0x561234u);
  EXPECT_EQ(r.f.regs[0], 0x99);
  EXPECT_EQ(r.f.read(0x800000), 0x99);
  EXPECT_EQ(r.f.read(0x800007), 0x00);  // regs[7] in bank 1
  r.f.write(0x80000D, 0x00);
  EXPECT_EQ(r.f.read(0x800000), 0x34);
  // Reading empties the FIFO in order.
  EXPECT_EQ(r.f.read(0x800002), 1);
  // Two bytes have been read by now, the 0 before the bank switch and the 1 after it, leaving 14
  // of 16.
  EXPECT_EQ(r.f.read(0x800007), 14);
}

TEST(FSC, CommandTable) {
  struct Case {
    uint8_t code;
    uint8_t instat, seq, phase;  // expected interrupt; instat 0 = none
  };
  const Case cases[] = {
      {0x20, 0x08, 0, 7}, {0x21, 0x08, 0, 3}, {0x22, 0x08, 0, 1}, {0x23, 0x28, 2, 0}, {0x24, 0x28, 2, 0},
      {0x25, 0x08, 2, 7}, {0x28, 0x08, 0, 6}, {0x29, 0x08, 2, 2}, {0x2B, 0x08, 2, 2}, {0x2A, 0x08, 0, 0},
      {0x40, 0x08, 4, 7}, {0x45, 0x08, 0, 0}, {0x03, 0x80, 0, 0}, {0x00, 0, 0, 0},    {0x04, 0, 0, 0},
      {0x01, 0, 0, 0},    {0x27, 0, 0, 0},    {0x44, 0, 0, 0},    {0x11, 0x40, 0, 2},
  };
  for (auto& c : cases) {
    Rig r;
    r.select(kTUR, {1});
    // Acknowledges the selection first; otherwise its 0x02 would stay in instat and mix with the
    // bits of the command under test.
    r.f.read(0x800005);
    const size_t irqs = r.irqs.size();
    r.cmd(c.code);
    SCOPED_TRACE(c.code);
    if (c.instat == 0) {
      // Commands without an interrupt must not call the irq hook at all, not even to lower the
      // line.
      EXPECT_EQ(r.irqs.size(), irqs);
      EXPECT_EQ(r.f.stat & 0x80, 0);
      continue;
    }
    EXPECT_EQ(r.f.instat, c.instat);
    EXPECT_EQ(r.f.seq, c.seq);
    // The mask keeps the pending bit and the phase, leaving out 0x10 and 0x08, which are not part
    // of the table.
    EXPECT_EQ(r.f.stat & 0x87, 0x80 | c.phase);
    EXPECT_EQ(r.irqs.back(), true);
  }
}

TEST(FSC, UnmodelledCommandKeepsThePhase) {
  Rig r;
  r.select(kTUR);
  r.f.read(0x800005);
  // 0x11 with the DMA bit set. The log shows the whole byte, and phase 2 from the selection
  // remains.
  r.cmd(0x91);
  EXPECT_EQ(r.logs, std::vector<std::string>{"fsc: unmodelled command 91"});
  EXPECT_EQ(r.f.stat & 0x87, 0x82);
  EXPECT_EQ(r.f.instat, 0x40);
  EXPECT_EQ(r.traces.back(), "cmd 91 fifo 81 80 00 00 00 00 00 00 tc 0");
}

TEST(FSC, ResetAndBusReset) {
  Rig r;
  r.select(kTUR);
  r.cmd(0x02);
  EXPECT_TRUE(r.f.fifo.empty());
  EXPECT_EQ(r.f.stat, 0);
  EXPECT_EQ(r.f.instat, 0);
  EXPECT_FALSE(r.f.enSel);
  // The reset clears the chip's own state but does not end the host's command; the 0x03 below is
  // what clears busy.
  EXPECT_TRUE(r.f.busy);
  EXPECT_EQ(r.irqs.back(), false);
  // Bit 0x40 of register 8 suppresses the bus reset interrupt, so only the second 0x03 raises
  // 0x80.
  r.f.write(0x800008, 0x40);
  r.cmd(0x03);
  EXPECT_FALSE(r.f.busy);
  EXPECT_EQ(r.f.stat & 0x80, 0);
  r.f.write(0x800008, 0x00);
  r.cmd(0x03);
  EXPECT_EQ(r.f.instat, 0x80);
}

TEST(FSC, DataInByDMAWithCountZero) {
  Rig r;
  r.select(kTUR);
  r.dmaLeft = 1000;
  r.f.tc = 0;
  r.cmd(0xA2);
  EXPECT_EQ(r.f.in.size(), 1000u);
  // A count of 0 means 2^24, so the hook's refusal ends the transfer: 1000 bytes given plus the
  // one call that fails. tc wraps to 0xFFFC18.
  EXPECT_EQ(r.asked, 1001);
  EXPECT_EQ(r.f.tc, (0u - 1000u) & 0xFFFFFF);
  EXPECT_EQ(r.f.stat & 0x10, 0x10);
  // With a count, it stops at the count.
  r.dmaLeft = 1000;
  r.f.tc = 5;
  r.cmd(0xA2);
  EXPECT_EQ(r.f.in.size(), 1005u);
  EXPECT_EQ(r.f.tc, 0u);
}

TEST(FSC, ReceiveDataOneByteAtATime) {
  Rig r;
  r.select(kTUR, {0xAB});
  // Empties the FIFO of the selection bytes, so that only the received bytes are compared.
  r.cmd(0x01);
  r.cmd(0x2A);
  r.cmd(0x2A);
  EXPECT_EQ(r.f.fifo, (std::vector<uint8_t>{0xAB, 0x00}));
  EXPECT_EQ(r.logs, std::vector<std::string>{"fsc: receive data with no data-out left"});
  // By DMA the board refuses the to-memory direction: nothing moves.
  r.f.out = {1, 2};
  r.f.tc = 2;
  r.cmd(0xAA);
  EXPECT_EQ(r.f.tc, 2u);
  EXPECT_EQ(r.f.out.size(), 2u);
  // The count bit is set even though the hook refused the first byte and tc did not move.
  EXPECT_EQ(r.f.stat & 0x10, 0x10);
}

TEST(FSC, EndingACommand) {
  Rig r;
  // Status, message, then terminate with an empty FIFO: the status stays.
  r.select(kTUR);
  r.cmd(0x01);
  r.f.write(0x800002, 0x02);
  // Takes the status out of the FIFO, so the 0x20 that follows picks up only the message byte.
  r.cmd(0x21);
  r.f.write(0x800002, 0x00);
  r.cmd(0x20);
  r.cmd(0x24);
  EXPECT_TRUE(r.f.Done());
  EXPECT_TRUE(r.f.gotStat);
  EXPECT_EQ(r.f.status, 0x02);
  EXPECT_EQ(r.f.msgs, std::vector<uint8_t>{0x00});
  // The next command starts without the old status.
  r.select(kTUR);
  EXPECT_EQ(r.f.status, 0);
  EXPECT_FALSE(r.f.gotStat);
  // Ends the command with neither status nor interrupt, so gotStat must stay false.
  r.cmd(0x27);
  EXPECT_TRUE(r.f.Done());
  EXPECT_FALSE(r.f.gotStat);
  // Terminate with status and message in the FIFO.
  r.select(kTUR);
  r.cmd(0x01);
  r.f.write(0x800002, 0x00);
  r.f.write(0x800002, 0x00);
  // Terminate splits the two bytes: the first becomes the status, the second the only message.
  r.cmd(0x24);
  EXPECT_TRUE(r.f.gotStat);
  EXPECT_EQ(r.f.msgs, std::vector<uint8_t>{0x00});
  // Receive command puts the CDB back; receive message a 0x08.
  r.select({0x12, 1, 2, 3, 4, 5});
  r.cmd(0x01);
  // The CDB returns without the ID and IDENTIFY bytes that Start had queued ahead of it.
  r.cmd(0x29);
  r.cmd(0x28);
  EXPECT_EQ(r.f.fifo, (std::vector<uint8_t>{0x12, 1, 2, 3, 4, 5, 0x08}));
}

}  // namespace
}  // namespace pelorin::coolemu
