// The simulator's service commands, spoken to through the USB framing and
// the simulator pipe as the driver speaks to them.
#include <gtest/gtest.h>

#include "base/json.h"
#include "base/testing/testutil.h"

#include "base/bytes.h"
#include "coolscan/commands.h"
#include "coolscan/scanner.h"
#include "coolscan/sim.h"
#include "coolscan/simpipe.h"

namespace pelorin::coolscan {
namespace {

using Bytes = std::vector<uint8_t>;

const Sense kGood{};
const Sense kInvalidField{5, 0x24, 0, 0, 0};
// Key 5 is ILLEGAL REQUEST and 1A/00 is a parameter list length error. RECEIVE DIAGNOSTIC answers
// with it when no page has been selected or when the length asked for does not fit the selected
// page.
const Sense kParamListLength{5, 0x1A, 0, 0, 0};

struct Answer {
  Bytes data;
  Sense sense;
};

// Keeps hold of the simulator behind the device, so a test can send commands through the framing
// and still ask the simulator itself for Writes() and FlashLog().
struct Piped {
  explicit Piped(int model = 2) : sim(NewSim(model)), dev(NewSimulatedScanner(sim)) {}
  Answer run(CDB cdb, const Bytes& out = {}, size_t inLen = 0) {
    Bytes in(inLen);
    const ExecResult r = dev->Exec(cdb, out, in);
    // The streamed operand is evaluated only when the expectation fails, so err->Text() is not
    // reached while err is empty.
    EXPECT_FALSE(r.err) << r.err->Text();
    in.resize(static_cast<size_t>(std::max(r.count, 0)));
    return {in, r.sense};
  }
  // Straight to the simulator, for data buffers that the USB framing
  // cannot express (their length differs from the CDB's) and for short
  // replies, which the framing reads as status bytes.
  Answer direct(CDB cdb, const Bytes& out, size_t inLen) {
    Bytes in(inLen);
    const ExecResult r = sim->Exec(cdb, out, in);
    in.resize(static_cast<size_t>(std::max(r.count, 0)));
    return {in, r.sense};
  }
  // sim has to stay declared before dev: members are initialised in declaration order, and dev is
  // built from sim.
  std::shared_ptr<Sim> sim;
  std::unique_ptr<Device> dev;
};

// Takes the CDB by value, so the block passed in keeps its bytes and the changed copy is returned.
CDB with(CDB c, size_t i, uint8_t v) {
  c[i] = v;
  return c;
}

TEST(SimService, CalibrationSendReplacesPrefix) {
  Piped p;
  // A calibration reply is a 6-byte header and one 16-bit word per pixel. For 2870 pixels that is
  // 5740 data bytes, 0x166C, which the last two header bytes show.
  const Bytes before = p.run(cdbRead(dtShading, chGreen, 2 * 2870 + 6, 0), {}, 2 * 2870 + 6).data;
  ASSERT_EQ(before.size(), 2u * 2870 + 6);
  EXPECT_EQ(Bytes(before.begin(), before.begin() + 6), (Bytes{0x84, 0, 0, 0x00, 0x16, 0x6C}));
  const Bytes words{0x01, 0x02, 0xFF, 0xFE};
  ASSERT_EQ(p.run(cdbSend(dtShading, chGreen, 4), words).sense, kGood);
  EXPECT_EQ(p.sim->Writes(), 1);
  const Bytes after = p.run(cdbRead(dtShading, chGreen, 2 * 2870 + 6, 0), {}, 2 * 2870 + 6).data;
  Bytes want = before;
  // Data-out carries bare words without the 6-byte header, so the four bytes sent replace the
  // first two words, at reply offsets 6 to 9. The other 2868 words must keep their old values.
  std::copy(words.begin(), words.end(), want.begin() + 6);
  EXPECT_EQ(after, want);

  // Black words are read back from memory, high byte first.
  ASSERT_EQ(p.run(cdbSend(dtBlack, chBlue, 2), {0x12, 0x34}).sense, kGood);
  // The channels' black words lie 0x2000 bytes apart and blue has index 2, so its first word is at
  // 0x834000.
  EXPECT_EQ(p.run(cdbReadBuffer(2, 0, 0x830000 + 2 * 0x2000, 2), {}, 2).data, (Bytes{0x12, 0x34}));
  EXPECT_EQ(p.sim->Writes(), 2);
}

TEST(SimService, CalibrationSendRefusals) {
  struct Case {
    const char* name;
    CDB cdb;
    size_t n;
  };
  // The last case sends 5742 bytes, which is 2871 words and one more than the sensor has pixels.
  const Case cases[] = {
      {"odd length", cdbSend(dtShading, chRed, 3), 3},
      {"qualifier 0", with(cdbSend(dtShading, chRed, 4), 5, 0), 4},
      {"longer than the sensor", cdbSend(dtBlack, chRed, 2 * 2870 + 2), 2 * 2870 + 2},
  };
  for (const Case& c : cases) {
    // A new simulator per case, so that the write count of 0 belongs to this refusal alone.
    Piped p;
    EXPECT_EQ(p.run(c.cdb, Bytes(c.n, 1)).sense, kInvalidField) << c.name;
    EXPECT_EQ(p.sim->Writes(), 0) << c.name;
  }
}

TEST(SimService, CalibrationReads) {
  struct Case {
    const char* name;
    CDB cdb;
    size_t in;
    Sense sense;
    Bytes data;  // checked when the sense is good
  };
  // The header gives 8 data bytes, which are two big-endian IEEE single floats: 3F800000 is 1.0
  // and 40051EB8 is 2.08. CalibrationReadout expects the same pair in its JSON.
  const Bytes gain{0x8A, 0, 0, 0, 0, 8, 0x3F, 0x80, 0, 0, 0x40, 0x05, 0x1E, 0xB8};
  // In the expected replies byte 5 holds the number of data bytes after the 6-byte header. The
  // white level 0x0FA0 is 4000 and the exposure 0x0001D4C0 is 120000.
  const Case cases[] = {
      {"white level", cdbRead(dtWhiteLevel, chRed, 8, 0), 8, kGood, {0x81, 0, 0, 0, 0, 2, 0x0F, 0xA0}},
      {"status", cdbRead(dtStatus, chRed, 24, 0), 24, kGood, [] { Bytes b(24, 0); b[0] = 0x87; b[5] = 18; return b; }()},
      {"gain", cdbRead(dtGain, chRed, 14, 0), 14, kGood, gain},
      {"exposure", cdbRead(dtExposure, chRed, 10, 0), 10, kGood, {0x8C, 0, 0, 0, 0, 4, 0, 0x01, 0xD4, 0xC0}},
      {"exposure T 9", cdbRead(dtExposure, chRed, 9, 0), 9, kInvalidField, {}},
      {"exposure small buffer", cdbRead(dtExposure, chRed, 10, 0), 9, kInvalidField, {}},
      {"gain qualifier 1", with(cdbRead(dtGain, chRed, 14, 0), 5, 1), 14, kInvalidField, {}},
      {"status qualifier 1", with(cdbRead(dtStatus, chRed, 24, 0), 5, 1), 24, kInvalidField, {}},
      {"infrared without 0x80", cdbRead(dtWhiteLevel, chInfrared, 8, 0), 8, kInvalidField, {}},
      {"infrared with 0x80", cdbRead(dtWhiteLevel, chInfrared, 8, 0x80), 8, kGood, {0x81, 0, 0, 0, 0, 2, 0x0F, 0xA0}},
      {"black is not read this way", cdbRead(dtBlack, chRed, 2 * 2870 + 6, 0), 2 * 2870 + 6, kInvalidField, {}},
      {"unknown type", cdbRead(0x90, chRed, 8, 0), 8, kInvalidField, {}},
  };
  for (const Case& c : cases) {
    Piped p;
    // The framing needs a buffer of exactly the CDB's length, so a case that differs on purpose
    // goes straight to the simulator: "exposure small buffer" asks for 10 bytes with room for 9.
    const Answer a = c.in == cdbLength24(c.cdb) ? p.run(c.cdb, {}, c.in) : p.direct(c.cdb, {}, c.in);
    EXPECT_EQ(a.sense, c.sense) << c.name;
    if (c.sense == kGood) {
      EXPECT_EQ(a.data, c.data) << c.name;
    }
  }
}

TEST(SimService, FrameTableRead) {
  Piped p;
  const Answer whole = p.run(cdbRead(dtFrameTable, 0, 58, 0), {}, 58);
  ASSERT_EQ(whole.sense, kGood);
  ASSERT_EQ(whole.data.size(), 58u);
  // The 58 bytes are the 6-byte read header, with data length 52, and then the table, whose own
  // first word says that 50 bytes follow it.
  EXPECT_EQ(Bytes(whole.data.begin(), whole.data.begin() + 8), (Bytes{0x8F, 0, 0, 0, 0, 52, 0, 50}));
  // A short read is cut, but its header still gives the full length of 52, so a caller can read 6
  // bytes first to learn the size. Asking for more than 58 is refused.
  EXPECT_EQ(p.run(cdbRead(dtFrameTable, 0, 6, 0), {}, 6).data, (Bytes{0x8F, 0, 0, 0, 0, 52}));
  EXPECT_EQ(p.run(cdbRead(dtFrameTable, 0, 59, 0), {}, 59).sense, kInvalidField);
  EXPECT_EQ(p.direct(cdbRead(dtFrameTable, 0, 20, 0), {}, 10).sense, kInvalidField);
  Piped ls2000(4);
  EXPECT_EQ(ls2000.run(cdbRead(dtFrameTable, 0, 6, 0), {}, 6).sense, kInvalidField);
}

TEST(SimService, DiagnosticPages) {
  Piped p;
  EXPECT_EQ(p.run(cdbReceiveDiagnostic(5), {}, 5).sense, kParamListLength);  // nothing selected
  EXPECT_EQ(p.run(cdbSendDiagnostic(), {0xFA, 0, 0, 0}).sense, kInvalidField);
  EXPECT_EQ(p.direct(cdbSendDiagnostic(), {0xFC, 0, 0}, 0).sense, kInvalidField);
  EXPECT_EQ(p.run(with(cdbSendDiagnostic(), 1, 0), {0xFC, 0, 0, 0}).sense, kInvalidField);
  // SEND DIAGNOSTIC selects the page that the following RECEIVE DIAGNOSTIC returns, so the order
  // of these lines matters. The refused selections above leave nothing to read.
  ASSERT_EQ(p.run(cdbSendDiagnostic(), {0xFC, 0, 0, 0}).sense, kGood);
  EXPECT_EQ(p.run(cdbReceiveDiagnostic(5), {}, 5).data, (Bytes{0xFC, 0, 0, 1, 1}));
  EXPECT_EQ(p.direct(cdbReceiveDiagnostic(5), {}, 6).sense, kParamListLength);
  // Page FC is 5 bytes long, so the 56 bytes that fit page FB are refused until FB is selected.
  EXPECT_EQ(p.run(cdbReceiveDiagnostic(56), {}, 56).sense, kParamListLength);
  ASSERT_EQ(p.run(cdbSendDiagnostic(), {0xFB, 0, 0, 0}).sense, kGood);
  const Answer fb = p.run(cdbReceiveDiagnostic(56), {}, 56);
  ASSERT_EQ(fb.sense, kGood);
  Bytes want(56, 0);
  want[0] = 0xFB;
  // Byte 3 counts the bytes after the 4-byte page header: 56 - 4 = 52.
  want[3] = 52;
  EXPECT_EQ(fb.data, want);
  Piped ls2000(4);
  EXPECT_EQ(ls2000.run(cdbSendDiagnostic(), {0xFC, 0, 0, 0}).sense, kInvalidField);
}

TEST(SimService, ReadBuffer) {
  Piped p;
  Piped ls2000(4);
  // Motor table: the pixel count at byte 108 (LS-40) or 130 (LS-2000).
  const Bytes motor = p.direct(cdbReadBuffer(2, 1, 0, 0xFFFF), {}, 0xFFFF).data;
  ASSERT_EQ(motor.size(), 514u);
  EXPECT_EQ(base::BE16(motor, 108), 2870);
  const Bytes motor2 = ls2000.direct(cdbReadBuffer(2, 1, 0, 600), {}, 600).data;
  ASSERT_EQ(motor2.size(), 512u);
  EXPECT_EQ(base::BE16(motor2, 130), 2592);
  EXPECT_EQ(p.run(cdbReadBuffer(2, 1, 0, 10), {}, 10).data.size(), 10u);

  // 0x0001E240 is 123456, the number that Scanner::Open reports as the serial 00123456. The
  // LS-2000 holds zeros at this address.
  EXPECT_EQ(p.run(cdbReadBuffer(2, 0, 0x400528, 4), {}, 4).data, (Bytes{0x00, 0x01, 0xE2, 0x40}));
  EXPECT_EQ(ls2000.run(cdbReadBuffer(2, 0, 0x400528, 4), {}, 4).data, Bytes(4, 0));
  // Black words past the pixel count read 0.
  EXPECT_EQ(p.run(cdbReadBuffer(2, 0, 0x830000 + 2 * 2870, 4), {}, 4).data, Bytes(4, 0));
  // A read running past the end of a region stops there, with good status.
  const auto& last = memoryRegions(ModelLS40).back();
  // Starts 16 bytes before the end of the region and asks for 64, so 16 bytes come back.
  const Answer cut = p.direct(cdbReadBuffer(2, 0, last.Start + last.Len - 16, 64), {}, 64);
  EXPECT_EQ(cut.sense, kGood);
  EXPECT_EQ(cut.data.size(), 16u);
  EXPECT_EQ(p.run(cdbReadBuffer(2, 0, 0x100, 4), {}, 4).sense, kInvalidField);  // outside every region

  // Flash log.
  const Bytes log = p.sim->FlashLog();
  const Answer head = p.run(cdbReadBuffer(5, 2, 0, 64), {}, 64);
  EXPECT_EQ(head.data, Bytes(log.begin(), log.begin() + 64));
  // Unlike a memory region, the flash log does not shorten a read that crosses its end. The read
  // is refused; one that stops exactly at 131072 is accepted.
  EXPECT_EQ(p.run(cdbReadBuffer(5, 2, 131072 - 16, 32), {}, 32).sense, kInvalidField);
  EXPECT_EQ(p.run(cdbReadBuffer(5, 2, 131072 - 32, 32), {}, 32).sense, kGood);
  const Answer unit = p.run(cdbReadBuffer(5, 3, 0, 100), {}, 100);
  EXPECT_EQ(unit.sense, kGood);
  EXPECT_EQ(unit.data, Bytes(100, 0));
  EXPECT_EQ(p.run(cdbReadBuffer(5, 4, 0, 100), {}, 100).sense, kGood);
  EXPECT_EQ(p.run(cdbReadBuffer(5, 5, 0, 100), {}, 100).sense, kInvalidField);
  EXPECT_EQ(ls2000.run(cdbReadBuffer(5, 2, 0, 32), {}, 32).sense, kInvalidField);
  EXPECT_EQ(p.run(cdbReadBuffer(3, 0, 0x400000, 4), {}, 4).sense, kInvalidField);
  EXPECT_EQ(p.run(cdbReadBuffer(2, 1, 0, 0x10000), {}, 0x10000).sense, kInvalidField);
  EXPECT_EQ(p.direct(cdbReadBuffer(2, 1, 0, 100), {}, 99).sense, kInvalidField);
}

// Forwards to a device and keeps the CDB and data-out of every command.
class Recorder : public Device {
 public:
  explicit Recorder(std::unique_ptr<Device> d) : d_(std::move(d)) {}
  void Close() override { d_->Close(); }
  ExecResult Exec(std::span<const uint8_t> cdb, std::span<const uint8_t> out, std::span<uint8_t> in) override {
    // The spans only view the caller's memory, so the bytes are copied. Recording comes before
    // forwarding, which keeps commands that the device then refuses.
    calls->push_back({Bytes(cdb.begin(), cdb.end()), Bytes(out.begin(), out.end())});
    return d_->Exec(cdb, out, in);
  }
  std::string Transport() const override { return d_->Transport(); }
  // Shared, so a test can keep its own pointer to the list after the recorder has been moved into
  // a Device pointer.
  std::shared_ptr<std::vector<std::pair<Bytes, Bytes>>> calls = std::make_shared<std::vector<std::pair<Bytes, Bytes>>>();

 private:
  std::unique_ptr<Device> d_;
};

const base::Context bg = base::Background();

TEST(SimService, OpenFindsTheSerial) {
  std::unique_ptr<Device> dev = NewSimulatedScanner();
  Scanner s = Scanner::Open(dev);
  EXPECT_EQ(s.Serial, "00123456");
  EXPECT_EQ(s.UnitTag(), "LS-40ED-sn00123456");
}

TEST(SimService, CalibrationReadout) {
  std::unique_ptr<Device> dev = NewSimulatedScanner();
  Scanner s = Scanner::Open(dev);
  const CalReadout r = s.ReadCalibration(bg);
  EXPECT_TRUE(r.Errors.empty()) << r.Errors.front();
  EXPECT_EQ(r.Pixels, 2870);
  for (int i = 0; i < 4; ++i) {
    const ChannelCal& ch = r.Channels[static_cast<size_t>(i)];
    EXPECT_EQ(ch.White, 4000) << i;
    EXPECT_EQ(ch.Exposure, 120000u) << i;
    // The two values are 96 and 40 plus the channel index, so a mix-up of channels shows in the
    // comparison.
    EXPECT_EQ(ch.DA, (std::array<int, 2>{96 + i, 40 + i})) << i;
    EXPECT_EQ(ch.Gain, 1) << i;
  }
  EXPECT_EQ(r.Sensor, "film sensor true, input false");
  // Without jq only the JSON check is left out; the rest of the test still runs.
  if (testutil::haveTool("jq")) {
    testutil::TempDir dir;
    testutil::writeFile(dir / "r.json", base::json::Marshal(r));
    EXPECT_EQ(testutil::output("jq -c .gainFactors " + dir / "r.json"), "[1,2.08]\n");
  }

  // Model 4 is put behind the USB framing here, so the same driver path is tested with the other
  // pixel count.
  std::unique_ptr<Device> dev2 = NewUSBDevice(std::make_unique<SimPipe>(NewSim(4)), "USB (simulated LS-2000)");
  Scanner s2 = Scanner::Open(dev2);
  const CalReadout r2 = s2.ReadCalibration(bg);
  EXPECT_TRUE(r2.Errors.empty()) << r2.Errors.front();
  EXPECT_EQ(r2.Pixels, 2592);
}

TEST(SimService, ScanAtPlacesFramesEndToEnd) {
  auto rec = std::make_unique<Recorder>(NewSimulatedScanner());
  auto calls = rec->calls;
  std::unique_ptr<Device> dev = std::move(rec);
  Scanner s = Scanner::Open(dev);
  Request r;
  r.Height = 120;
  r.Across = {100, 300};
  const Image placed = s.ScanAt(bg, r, 1000);
  // Points into the recorded list. It has to be used before the next command is sent, because
  // appending to the vector may move its elements. The loop keeps the last frame table sent.
  const Bytes* sent = nullptr;
  for (const auto& [cdb, out] : *calls) {
    if (cdb[0] == opSend && cdb[2] == dtFrameTable) sent = &out;
  }
  ASSERT_NE(sent, nullptr);
  // Slots of 8 bytes follow a 4-byte table header, so slot 1 starts at byte 12. Its 4-byte start
  // position puts the perforation word at 16, and byte 19 is the last one read.
  ASSERT_GE(sent->size(), 20u);
  EXPECT_EQ(base::BE16(*sent, 16), 2);  // slot 1: perforation 2
  EXPECT_EQ((*sent)[19], 170);          // and fine step 170

  Request w;
  // The plain window starts at 998 although ScanAt was asked for 1000: the placement is expected
  // to land 2 units short, and the pixels must match exactly there.
  w.Window = {100, 998, 300, 120};
  const Image plain = s.Scan(bg, w);
  ASSERT_EQ(placed.W, plain.W);
  ASSERT_EQ(placed.H, plain.H);
  EXPECT_TRUE(placed.Pix == plain.Pix);
}

}  // namespace
}  // namespace pelorin::coolscan
