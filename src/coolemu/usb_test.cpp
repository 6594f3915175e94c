// The USB device controllers: packets, byte order of the data ports,
// registers, interrupts and the DMA side.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "coolemu/asic40.h"
#include "coolemu/isp1581.h"
#include "coolemu/testing/rig.h"
#include "coolemu/usb40.h"
#include "coolemu/usbqueue.h"

namespace pelorin::coolemu {
namespace {

std::vector<uint8_t> seq(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; i++) v[i] = uint8_t(i);
  return v;
}

TEST(USBQueue, SplitAndTake) {
  packetQueue q;
  splitPackets(q, seq(1200), 512);
  ASSERT_EQ(q.size(), 3u);
  EXPECT_EQ(q[0].size(), 512u);
  EXPECT_EQ(q[1].size(), 512u);
  EXPECT_EQ(q[2].size(), 176u);
  // A partly taken packet keeps its rest and ends the read.
  auto [a, ok] = takeIn(q, 600, 512);
  EXPECT_TRUE(ok);
  EXPECT_EQ(a.size(), 600u);
  EXPECT_EQ(q.front().size(), 424u);
  auto [c, ok2] = takeIn(q, 4096, 512);
  EXPECT_EQ(c.size(), 424u);  // the rest, shorter than 512, ends the read
  EXPECT_EQ(takeIn(q, 4096, 512).first.size(), 176u);
  EXPECT_FALSE(takeIn(q, 4096, 512).second);
}

struct ISPFixture {
  std::unique_ptr<Board> b = testing::ASIC40Rig("LS-50");
  ISP1581* isp;
  std::vector<bool> levels;
  std::string log;
  ISPFixture() {
    b->ISP = std::make_unique<ISP1581>(*b);
    isp = b->ISP.get();
    isp->User = this;
    isp->irq = [](void* u, bool l) { static_cast<ISPFixture*>(u)->levels.push_back(l); };
    b->User = &log;
    b->Log = [](void* u, const std::string& t) { *static_cast<std::string*>(u) += t + "\n"; };
  }
  void w16(uint32_t off, uint16_t v) {
    isp->write(0x600000 + off, uint8_t(v >> 8));
    isp->write(0x600000 + off + 1, uint8_t(v));
  }
  uint16_t r16(uint32_t off) {
    const uint8_t h = isp->read(0x600000 + off);
    return uint16_t(h << 8 | isp->read(0x600000 + off + 1));
  }
};

TEST(ISP1581, OutPacketsAndByteOrder) {
  ISPFixture f;
  f.w16(0x2C, 1 << 1);  // endpoint 1 OUT
  f.isp->HostOut(seq(1200));
  EXPECT_TRUE(f.isp->interrupts() & (1u << 12));
  EXPECT_EQ(f.r16(0x1C), 512);
  f.w16(0x18, 1 << 12);
  EXPECT_EQ(f.r16(0x20), 0x0100);  // first FIFO byte in the low half
  for (int i = 1; i < 256; i++) f.r16(0x20);
  EXPECT_TRUE(f.isp->interrupts() & (1u << 12));  // the next packet
  EXPECT_EQ(f.r16(0x1C), 512);
  f.w16(0x28, 0x10);  // clear buffer: drop it, deliver the last
  EXPECT_EQ(f.r16(0x1C), 176);
}

TEST(ISP1581, InPacketsAndZeroLength) {
  ISPFixture f;
  f.w16(0x2C, 2 << 1 | 1);  // endpoint 2 IN
  f.w16(0x1C, 64);
  for (int i = 0; i < 32; i++) f.w16(0x20, uint16_t(0x0201 + i));
  f.w16(0x1C, 0);  // zero-length packet
  ASSERT_EQ(f.isp->inQ.size(), 2u);
  auto [a, ok] = f.isp->HostIn(4096);
  ASSERT_TRUE(ok);
  ASSERT_EQ(a.size(), 64u);
  EXPECT_EQ(a[0], 0x01);  // a write pushes the low half first
  EXPECT_EQ(a[1], 0x02);
  auto [z, ok2] = f.isp->HostIn(4096);
  EXPECT_TRUE(ok2);
  EXPECT_TRUE(z.empty());
}

TEST(ISP1581, RegistersAndWriteOneToClear) {
  ISPFixture f;
  EXPECT_EQ(f.r16(0x70), 0x8210);
  EXPECT_EQ(f.r16(0x72), 0x0015);
  f.w16(0x0C, 0x19);
  EXPECT_TRUE(f.isp->Connected);
  EXPECT_EQ(f.r16(0x0C), 0x09);  // bit 4 cleared again
  f.isp->w[0x1A / 2] = 0xFFFF;
  f.isp->write(0x60001A, 0x80);  // clears bit 15 of the high half only
  EXPECT_EQ(f.isp->w[0x1A / 2], 0x7FFF);
  f.w16(0x28, 0x08);
  EXPECT_EQ(f.r16(0x28), 0);
  EXPECT_EQ(f.isp->read(0x600200), 0);
}

TEST(ISP1581, HighSpeedReportTwoMillisecondsAfterAcknowledge) {
  ISPFixture f;
  f.isp->BusReset();
  f.b->Chip->CPU.Cycles = 1000;
  f.isp->tick();
  EXPECT_FALSE(f.isp->interrupts() & (1u << 5));
  f.isp->write(0x600019, 0x01);
  const uint64_t due = 1000 + f.b->Chip->ClockHz / 500;
  f.b->Chip->CPU.Cycles = due - 1;
  f.isp->tick();
  EXPECT_FALSE(f.isp->interrupts() & (1u << 5));
  f.b->Chip->CPU.Cycles = due;
  f.isp->tick();
  EXPECT_TRUE(f.isp->interrupts() & (1u << 5));
}

TEST(ISP1581, FreshEdgeForANewSource) {
  ISPFixture f;
  f.w16(0x14, 0xFFFF);
  f.w16(0x0C, 0x08);
  f.levels.clear();
  f.isp->HostSetup({0x80, 6, 0, 1, 0, 0, 18, 0});
  EXPECT_EQ(f.levels, (std::vector<bool>{true}));
  f.isp->BusReset();
  EXPECT_EQ(f.levels, (std::vector<bool>{true, false, true}));
  f.isp->update();  // nothing new: stays high
  EXPECT_EQ(f.levels.back(), true);
  EXPECT_EQ(f.levels.size(), 4u);
}

TEST(ISP1581, ControlRequestEnds) {
  struct Case {
    uint16_t fn;
    bool done, stalled;
  } cases[] = {{0x01, true, true}, {0x02, true, false}, {0x03, true, false}};
  for (auto c : cases) {
    ISPFixture f;
    f.isp->HostSetup({0, 5, 1, 0, 0, 0, 0, 0});
    f.w16(0x2C, 0x01);  // endpoint 0 IN
    f.w16(0x28, c.fn);
    EXPECT_EQ(f.isp->ep0done, c.done) << c.fn;
    EXPECT_EQ(f.isp->stalled, c.stalled) << c.fn;
  }
}

TEST(ISP1581, DMAStreamFromTheASIC40) {
  ISPFixture f;
  ASIC40& a = *f.b->ASIC40;
  auto reg = [&](uint32_t o, uint8_t v) { a.write(0x200000 + o, v); };
  // A scan line of 100 pixels, one channel, 100 output samples: 200 bytes
  // padded to a 512-byte packet.
  reg(0x1C7, 99);
  reg(0x149, 99);
  reg(0x1CA, 0x08);
  reg(0xC2, 0x02);
  reg(0x01, 0x20);  // board-to-host DMA armed, nothing to send yet
  EXPECT_TRUE(a.ispSend);
  a.scanLine();     // the stream waits for the controller's DMA
  EXPECT_EQ(a.stream.size(), 512u);
  EXPECT_TRUE(f.log.empty()) << f.log;
  // The controller's DMA then takes 300 bytes; the next line completes it.
  f.w16(0x34, 700);
  f.w16(0x30, 0);
  reg(0x01, 0x20);
  EXPECT_TRUE(a.stream.empty());
  EXPECT_EQ(f.isp->dmaLeft, 700 - 512);
  EXPECT_EQ(a.r[2] & 0x40, 0);
  a.scanLine();
  EXPECT_EQ(a.r[2] & 0x40, 0x40);
  EXPECT_FALSE(a.ispSend);
  EXPECT_EQ(a.stream.size(), 512u - 188u);
  EXPECT_EQ(f.isp->dmaCmd, -1);
  // Data handed over with no read running is still queued, and noted.
  f.isp->dmaIn({1, 2, 3});
  EXPECT_EQ(f.log, "isp1581: DMA data with no GDMA read running\n");
}

TEST(ISP1581, StagedPageOnGDMARead) {
  ISPFixture f;
  ASIC40& a = *f.b->ASIC40;
  f.b->Write8(0x803000, 0x5A);
  a.write(0x200142, 0x20);
  a.write(0x2000C7, 3);
  a.write(0x2000C2, 0x02);
  a.write(0x200001, 0x20);  // staged, waiting for the controller
  EXPECT_TRUE(a.ispStaged);
  f.w16(0x34, 16);
  f.w16(0x30, 0);
  EXPECT_FALSE(a.ispStaged);
  EXPECT_EQ(a.r[2] & 0x40, 0x40);
  auto got = f.isp->HostIn(4096).first;
  ASSERT_EQ(got.size(), 16u);
  EXPECT_EQ(got[0], 0x5A);
}

TEST(ISP1581, DMAReadTakesTheStream) {
  ISPFixture f;
  ASIC40& a = *f.b->ASIC40;
  a.stream = seq(1024);
  f.w16(0x34, 600);
  f.w16(0x30, 0);  // GDMA read of 600 bytes
  a.write(0x2000C2, 0x02);
  a.write(0x200001, 0x20);
  EXPECT_EQ(f.isp->dmaCmd, -1);  // finished
  EXPECT_EQ(a.stream.size(), 424u);
  EXPECT_EQ(a.r[2] & 0x40, 0x40);
  EXPECT_EQ(f.isp->HostIn(4096).first.size(), 600u);  // 512 + 88, the short one ends it
  EXPECT_TRUE(f.isp->w[0x50 / 2] & 0x100);
  EXPECT_TRUE(f.log.empty()) << f.log;
}

TEST(ISP1581, DMAWriteFeedsTheASIC40) {
  ISPFixture f;
  ASIC40& a = *f.b->ASIC40;
  a.write(0x2000C6, 1);
  a.write(0x2000C2, 0x81);
  a.write(0x2000C4, 0);
  a.write(0x2000C5, 4);
  a.write(0x200001, 0x20);  // host-to-board DMA of 5 bytes
  f.w16(0x34, 5);
  f.w16(0x30, 1);
  EXPECT_TRUE(f.isp->dmaOutArmed());
  f.isp->HostOut({1, 2, 3, 4, 5, 6});
  EXPECT_EQ(a.r[2] & 0x01, 0x01);
  EXPECT_EQ(f.b->Read8(0x801004), 5);
  EXPECT_EQ(f.isp->dmaCmd, -1);
}

TEST(USB40, ByteOrderAndPackets) {
  auto b = testing::ASIC40Rig("LS-40");
  b->USB = std::make_unique<USB40>(*b);
  USB40& u = *b->USB;
  // Before connect, bulk IN bytes go to the descriptor.
  u.write(0x700006, 0xAB);
  u.write(0x700007, 0xCD);
  EXPECT_EQ(u.Descriptor, (std::vector<uint8_t>{0xAB, 0xCD}));
  u.write(0x700020, 0);
  u.write(0x700021, 1);
  EXPECT_TRUE(u.Connected);
  EXPECT_EQ(u.r[0x14 / 2] & 0x08, 0x08);
  u.HostOut({1, 2});
  EXPECT_EQ(u.r[0x10 / 2] & 0x10, 0x10);
  const uint8_t h = u.read(0x700004);
  EXPECT_EQ(uint16_t(h << 8 | u.read(0x700005)), 0x0102);
  // Go bit 3 sends at most the bulk IN length and drops the rest.
  for (int i = 0; i < 8; i++) {
    u.write(0x700006, uint8_t(2 * i));
    u.write(0x700007, uint8_t(2 * i + 1));
  }
  u.write(0x70002E, 0);
  u.write(0x70002F, 10);
  u.write(0x700024, 0);
  u.write(0x700025, 0x08);
  auto [got, ok] = u.HostIn(4096);
  EXPECT_EQ(got, seq(10));
  EXPECT_TRUE(u.tx.empty());
  EXPECT_EQ(u.String(), "usb status 0050 ep0st 0008 go 0000 outQ 0 inQ 0");
}

TEST(USB40, InterruptFollowsLowStatusBitsOnOddWrites) {
  auto b = testing::ASIC40Rig("LS-40");
  b->USB = std::make_unique<USB40>(*b);
  USB40& u = *b->USB;
  std::vector<bool> levels;
  u.User = &levels;
  u.irq = [](void* p, bool l) { static_cast<std::vector<bool>*>(p)->push_back(l); };
  u.write(0x700010, 0x00);  // even: no change of the output
  EXPECT_TRUE(levels.empty());
  u.write(0x700011, 0x40);  // bit 6 only: low
  u.write(0x700011, 0x01);
  EXPECT_EQ(levels, (std::vector<bool>{false, true}));
}

}  // namespace
}  // namespace pelorin::coolemu
