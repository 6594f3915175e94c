// The ASIC40 front end: capture timing, the sensor model, scan lines,
// binning, the DMA engine and the IEEE 1394 transfers.
#include "coolemu/asic40.h"

#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <string>
#include <vector>

#include "coolemu/fw1394.h"
#include "coolemu/isp1581.h"
#include "coolemu/usb40.h"
#include "coolemu/noise.h"
#include "coolemu/testing/rig.h"

namespace pelorin::coolemu {
namespace {

constexpr uint32_t R = 0x200000;

struct Fixture {
  explicit Fixture(std::string model = "LS-40") : b(testing::ASIC40Rig(std::move(model))) {}
  std::unique_ptr<Board> b;
  ASIC40& a = *b->ASIC40;
  void reg(uint32_t off, uint32_t v, int width = 1) {
    for (int k = width - 1; k >= 0; k--) b->Write8(R + off + uint32_t(width - 1 - k), uint8_t(v >> (8 * k)));
  }
  uint8_t status() { return b->Read8(R + 2); }
  uint16_t word(uint32_t addr) { return b->read16(addr); }
  void advance(uint64_t n) { b->Chip->CPU.Cycles += n; }
  // A raw capture of n pixels from first in channel ch, light on or off.
  void rawSetup(int ch, uint32_t first, uint32_t n, bool light, uint32_t exp = 1000) {
    reg(0x1C1, 0x80);
    reg(0x1CA, uint32_t((light ? 0x80 : 0) | ch << 4));
    reg(0x1C6, n - 1, 2);
    reg(0x1C8, first, 2);
    reg(0x468 + 8 * uint32_t(ch), exp, 4);
  }
  // Start a capture and poll to completion.
  void capture() {
    reg(0x01, 0xC0);
    advance(ASIC40::captureCycles);
    status();
  }
};

TEST(ASIC40, CaptureCompletesOnlyOnAStatusReadAfterItsTime) {
  Fixture f;
  f.rawSetup(1, 0, 16, true);
  f.reg(0x01, 0xC0);
  EXPECT_EQ(f.status() & 0x20, 0x20);
  f.advance(ASIC40::captureCycles - 1);
  EXPECT_EQ(f.status() & 0x20, 0x20);
  f.advance(1);
  f.reg(0x1C1, 0);                        // disarming does not cancel it
  EXPECT_EQ(f.b->Read8(R + 0x03), 0);     // nor does a read of another register
  EXPECT_EQ(f.a.Lines, 0);
  EXPECT_EQ(f.status() & 0x20, 0);        // the completing read shows it clear
  EXPECT_EQ(f.a.Lines, 1);
  EXPECT_GT(f.word(0xC00000), 0);
}

TEST(ASIC40, CommandWhileDisarmedDoesNothing) {
  Fixture f;
  f.rawSetup(0, 0, 16, true);
  f.reg(0x1C1, 0);
  f.reg(0x01, 0xC0);
  EXPECT_EQ(f.status() & 0x20, 0);
  f.advance(100000);
  f.status();
  EXPECT_EQ(f.a.Lines, 0);
}

TEST(ASIC40, CapturePixelCapPerModel) {
  struct Case {
    int64_t captureMax;
    int64_t want;
  } cases[] = {{10000, 8000}, {0, 4096}, {1000, 4096}};
  for (auto c : cases) {
    Fixture f;
    f.a.CaptureMax = c.captureMax;
    f.rawSetup(0, 0, 8000, true);
    f.capture();
    // A sample past the cap is never written: the RAM keeps its zero.
    const uint32_t last = 0xC00000 + 2 * uint32_t(c.want - 1);
    EXPECT_GT(f.word(last), 0) << c.captureMax;
    if (c.want < 8000) {
      EXPECT_EQ(f.word(last + 2), 0) << c.captureMax;
    }
  }
}

TEST(ASIC40, FullScaleFromDepthRegister) {
  struct Case {
    uint8_t v;
    double full;
  } cases[] = {{13, 16383}, {10, 4095}, {11, 4095}, {12, 8191}, {15, 65535}, {16, 4095}, {0, 4095}};
  for (auto c : cases) {
    Fixture f;
    f.reg(0x181, c.v);
    EXPECT_EQ(f.a.full(), c.full) << int(c.v);
  }
}

TEST(ASIC40, SensorModelMatchesFormula) {
  Fixture f;
  f.a.Lines = 7;
  const double E = 2000, light = 0.5;
  const double signal = E * light * 0.035 * prnu(2, 33) * 4095 / 4095;
  const double sigma = std::sqrt(signal) * 0.05 + 0.3;
  const double want = std::round(signal + f.a.dark(2) + sigma * hash(7, 2 * 97 + 33, 9097963));
  EXPECT_EQ(f.a.sample(2, 33.7, light, E), uint16_t(want));
  EXPECT_EQ(f.a.sample(2, 33, 1e9, E), 4095);  // clamped to full scale
}

TEST(ASIC40, DarkLevelModels) {
  Fixture f;
  // Coarse/fine model with the default fine step 0.18 * full/4095.
  f.reg(0x214 + 8, 140);
  f.reg(0x215 + 8, 30);
  EXPECT_DOUBLE_EQ(f.a.dark(1), (10 * 9 + 4) - 10 * 0.18);
  f.a.FineStep = 0.75;
  EXPECT_DOUBLE_EQ(f.a.dark(1), (10 * 9 + 4) - 10 * 0.75);
  f.reg(0x214 + 8, 100);  // below zero clamps to 0
  EXPECT_EQ(f.a.dark(1), 0);
  // Offset-word model: word = (coarse & 1) * 256 + fine.
  f.a.OffsetWord = -16;
  f.a.OffsetBase = 3000;
  f.reg(0x214 + 8, 1);
  f.reg(0x215 + 8, 10);
  EXPECT_DOUBLE_EQ(f.a.dark(1), 10 * -16.0 + 3000);
}

TEST(ASIC40, DarkCaptureHoldsDarkPlusNoise) {
  Fixture f;
  f.reg(0x214, 140);
  f.reg(0x215, 20);
  f.rawSetup(0, 0, 64, false);
  f.capture();
  const double dk = f.a.dark(0);
  for (uint32_t i = 0; i < 64; i++) EXPECT_NEAR(f.word(0xC00000 + 2 * i), dk, 1.0) << i;
}

// Scan-line channel lists: count from 0x1C0, first from mode bits 4-5, the
// LS-50 infrared bit, sorted.
TEST(ASIC40, ScanLineChannels) {
  struct Case {
    const char* model;
    bool isp;
    uint8_t c0, mode;
    const char* want;
  } cases[] = {
      {"LS-40", false, 7, 0x08, "[0 1 2 3]"},
      {"LS-50", true, 2, 0x09, "[0 1 2 3]"},
      {"LS-5000", true, 2, 0x09, "[0 1 2]"},
      {"LS-40", false, 1, 0x08 | 0x30, "[0 3]"},
  };
  for (const auto& c : cases) {
    Fixture f(c.model);
    if (c.isp) f.b->ISP = std::make_unique<ISP1581>(*f.b);
    std::string seen;
    f.a.User = &seen;
    f.a.OnCapture = [](void* u, const std::string& t) { *static_cast<std::string*>(u) = t; };
    f.reg(0x1C0, c.c0);
    f.reg(0x1C6, 9, 2);
    f.reg(0x1CA, c.mode);
    f.a.scanLine();
    EXPECT_NE(seen.find(std::string("channels ") + c.want), std::string::npos) << c.model << ": " << seen;
  }
}

TEST(ASIC40, PendingLimitDropsThe65thLine) {
  Fixture f("LS-4000");
  f.b->FW = std::make_unique<FW1394>(*f.b);
  f.reg(0x1C6, 3, 2);
  for (int i = 0; i < 65; i++) f.a.scanLine();
  EXPECT_EQ(f.a.pending.size(), 64u);
}

TEST(ASIC40, BinningMeansAndZeros) {
  struct Case {
    uint32_t outN;
    size_t L;
  } cases[] = {{1000, 4000}, {5000, 4000}, {3, 10}};
  for (auto c : cases) {
    Fixture f;
    std::vector<double> line(c.L);
    for (size_t i = 0; i < c.L; i++) line[i] = double(i % 7) + 0.25;
    f.a.pending = {{line}};
    f.reg(0x148, c.outN - 1, 2);
    f.a.dmaAddr = 0x800000;
    const uint32_t end = f.a.deliverLine();
    EXPECT_EQ(end, 0x800000 + 2 * c.outN);
    const size_t bin = std::max<size_t>(c.L / c.outN, 1);
    for (uint32_t j = 0; j < c.outN; j++) {
      double want = 0;
      if (j * bin < c.L) {
        double s = 0;
        const size_t hi = std::min((j + 1) * bin, c.L);
        for (size_t k = j * bin; k < hi; k++) s += line[k];
        want = std::round(s / double(hi - j * bin));
      }
      ASSERT_EQ(f.word(0x800000 + 2 * j), want) << c.outN << " " << j;
    }
  }
}

TEST(ASIC40, OutputCountTakesTheLargerRegister) {
  Fixture f;
  f.a.pending = {{std::vector<double>(100, 5.0)}};
  f.reg(0x148, 3, 2);
  f.reg(0x14C, 0xC0 | 0x00);  // bits 6-7 are not part of the count
  f.reg(0x14D, 9);
  f.a.dmaAddr = 0x800000;
  EXPECT_EQ(f.a.deliverLine(), 0x800000 + 2 * 10);
}

TEST(ASIC40, IspStreamIsPaddedAndGeometryChangeDropsIt) {
  Fixture f("LS-50");
  f.b->ISP = std::make_unique<ISP1581>(*f.b);
  f.reg(0x1C6, 99, 2);
  f.reg(0x148, 99, 2);
  f.reg(0x1CA, 0x08);
  f.a.scanLine();
  EXPECT_EQ(f.a.stream.size(), 512u);  // 200 bytes padded
  f.a.scanLine();
  EXPECT_EQ(f.a.stream.size(), 1024u);
  f.reg(0x1C8, 5, 2);  // a new first pixel: unsent bytes go
  f.a.scanLine();
  EXPECT_EQ(f.a.stream.size(), 512u);
  for (int i = 0; i < 70; i++) f.a.scanLine();  // at most 64 lines wait
  EXPECT_EQ(f.a.stream.size(), 64u * 512u);
}

TEST(ASIC40, LS40LineDMA) {
  Fixture f;
  f.b->USB = std::make_unique<USB40>(*f.b);
  USB40* port = f.b->USB.get();
  f.a.pending = {{std::vector<double>(4, 300.0)}};
  f.reg(0x148, 3, 2);
  f.reg(0x147, 0x00);
  f.reg(0x149, 0x03, 1);  // line address 0x000003 -> outN 4 (0x0003 + 1)
  f.reg(0x02, 0x41);
  f.reg(0xC2, 0x82);  // places the line at once, clears 0x01 and 0x40
  EXPECT_EQ(f.status() & 0x41, 0);
  EXPECT_TRUE(f.a.pending.empty());
  EXPECT_EQ(f.word(0x800003), 300);
  f.reg(0xC4, 7, 2);
  f.reg(0x01, 0x20);
  auto [got, ok] = port->HostIn(4096);
  ASSERT_TRUE(ok);
  EXPECT_EQ(got.size(), 8u);
  EXPECT_EQ(got[0], 300 >> 8);
  EXPECT_EQ(f.status() & 0x40, 0x40);
  f.reg(0xC2, 0x00);  // any write clears the completion bits
  EXPECT_EQ(f.status() & 0x40, 0);
}

TEST(ASIC40, HostToBoardDMAWaitsForTheArmedPort) {
  Fixture f;
  f.b->USB = std::make_unique<USB40>(*f.b);
  USB40* port = f.b->USB.get();
  f.reg(0xC6, 2);
  f.reg(0xC2, 0x81);
  f.reg(0xC4, 3, 2);
  port->HostOut({1, 2, 3});
  f.reg(0x01, 0x20);
  EXPECT_EQ(f.a.outLeft, 4);
  port->write(0x700024, 0x00);
  port->write(0x700025, 0x80);  // DMA OUT armed: the ASIC40 pulls at once
  EXPECT_EQ(f.a.outLeft, 1);
  EXPECT_EQ(f.status() & 0x01, 0);
  port->HostOut({4, 5});
  EXPECT_EQ(f.status() & 0x01, 0x01);
  EXPECT_EQ(f.b->Read8(0x802000 + 3), 4);
}

TEST(ASIC40, LinkCommandsAndTransfers) {
  Fixture f("LS-4000");
  f.b->FW = std::make_unique<FW1394>(*f.b);
  std::string log;
  f.b->User = &log;
  f.b->Log = [](void* u, const std::string& t) { *static_cast<std::string*>(u) += t + "\n"; };
  f.reg(0x01, 0x20);  // no bit 7: nothing moves, noted once
  f.reg(0x01, 0x20);
  EXPECT_EQ(log, "asic40: board-to-host DMA with no USB controller\n");
  EXPECT_EQ(f.status() & 0x48, 0);
  f.reg(0xC2, 0x82);
  f.reg(0x01, 0x20);
  EXPECT_EQ(f.status() & 0x08, 0x08);
  f.reg(0x01, 0x02);
  EXPECT_EQ(f.status() & 0x08, 0);
  // Line mode: lines binned at the line address, a short request cuts one.
  f.reg(0x147, 0x000100, 3);
  f.reg(0x14D, 1);
  f.reg(0x148, 0, 2);  // 0x148 overlaps the line address: keep outN 2
  f.reg(0x147, 0, 1);
  f.a.pending = {{std::vector<double>{7, 9}}, {std::vector<double>{11, 13}}};
  auto got = f.a.fwSend(6);
  EXPECT_EQ(got, (std::vector<uint8_t>{0, 7, 0, 9, 0, 11}));
  EXPECT_TRUE(f.a.pending.empty());
  // Page mode and receive.
  f.reg(0x142, 0x20);
  f.reg(0xC6, 1);
  f.reg(0xC7, 1);
  f.a.fwReceive({1, 2, 3, 4}, 3);
  EXPECT_EQ(f.a.fwSend(4), (std::vector<uint8_t>{1, 2, 3, 0}));
  // storeLine keeps the newest line pending.
  f.a.pending = {{std::vector<double>{1.5, 2.4}, std::vector<double>{5000, 3}}};
  f.reg(0x01, 0x80);
  EXPECT_EQ(f.word(0xC00000), 2);
  EXPECT_EQ(f.word(0xC00000 + 20480), 4095);
  EXPECT_EQ(f.a.pending.size(), 1u);
}

TEST(ASIC40, RawCaptureEmptiesPendingAndStream) {
  Fixture f("LS-50");
  f.b->ISP = std::make_unique<ISP1581>(*f.b);
  f.a.pending = {{{1.0}}};
  f.a.stream = {1, 2, 3};
  f.rawSetup(0, 0, 4, true);
  f.capture();
  EXPECT_TRUE(f.a.pending.empty());
  EXPECT_TRUE(f.a.stream.empty());
}

}  // namespace
}  // namespace pelorin::coolemu
