#include "coolscan/simpipe.h"

#include <gtest/gtest.h>

#include "base/bytes.h"
#include "coolscan/commands.h"
#include "coolscan/testing/scripted.h"

namespace pelorin::coolscan {
namespace {

using testing::Reply;
using testing::ScriptedDevice;
using Bytes = std::vector<uint8_t>;

const Bytes kQuery{0xD0};

Bytes readAllWaiting(SimPipe& p) {
  Bytes got(1 << 16);
  const PipeResult r = p.Read(got);
  EXPECT_FALSE(r.err);
  got.resize(static_cast<size_t>(std::max(r.count, 0)));
  return got;
}

void write(SimPipe& p, const Bytes& b) {
  const PipeResult r = p.Write(b);
  ASSERT_FALSE(r.err) << r.err->Text();
  ASSERT_EQ(r.count, static_cast<int>(b.size()));
}

struct Piped {
  Piped() : dev(std::make_shared<ScriptedDevice>()), pipe(dev) {}
  std::shared_ptr<ScriptedDevice> dev;
  SimPipe pipe;
};

TEST(SimPipe, CommandWithoutData) {
  Piped t;
  write(t.pipe, cdbTestUnitReady());
  EXPECT_TRUE(t.dev->calls.empty());  // runs on the phase query
  write(t.pipe, kQuery);
  ASSERT_EQ(t.dev->calls.size(), 1u);
  EXPECT_EQ(readAllWaiting(t.pipe), Bytes{0x01});
  EXPECT_EQ(readAllWaiting(t.pipe), Bytes(8, 0));
}

TEST(SimPipe, DataIn) {
  Piped t;
  t.dev->On({0x12}, {Reply{Bytes(36, 0x4E)}});
  write(t.pipe, cdbInquiry());
  write(t.pipe, kQuery);
  EXPECT_EQ(t.dev->calls[0].inLen, 36u);
  Bytes want{0x03};
  want.insert(want.end(), 36, 0x4E);
  // Read in small pieces: the phase byte and data come first, the status
  // only once they are gone.
  Bytes got;
  Bytes piece(5);
  while (got.size() < want.size()) {
    const PipeResult r = t.pipe.Read(piece);
    ASSERT_FALSE(r.err);
    got.insert(got.end(), piece.begin(), piece.begin() + r.count);
  }
  EXPECT_EQ(got, want);
  EXPECT_EQ(readAllWaiting(t.pipe), Bytes(8, 0));
}

TEST(SimPipe, DataOutInPieces) {
  Piped t;
  write(t.pipe, cdbSetWindow(0x50, 0x80));
  write(t.pipe, kQuery);
  EXPECT_EQ(readAllWaiting(t.pipe), Bytes{0x02});
  Bytes data(80);
  for (size_t k = 0; k < data.size(); ++k) data[k] = static_cast<uint8_t>(k);
  write(t.pipe, Bytes(data.begin(), data.begin() + 30));
  write(t.pipe, Bytes(data.begin() + 30, data.begin() + 79));
  EXPECT_TRUE(t.dev->calls.empty());
  write(t.pipe, Bytes(data.begin() + 79, data.end()));
  ASSERT_EQ(t.dev->calls.size(), 1u);
  EXPECT_EQ(t.dev->calls[0].out, data);
  EXPECT_EQ(t.dev->calls[0].inLen, 0u);
  EXPECT_EQ(readAllWaiting(t.pipe), Bytes(8, 0));
}

TEST(SimPipe, OneWriteCarriesSeveralSteps) {
  Piped t;
  Bytes all = cdbScan(2);
  all.push_back(0xD0);
  all.push_back(1);
  all.push_back(2);
  write(t.pipe, all);
  ASSERT_EQ(t.dev->calls.size(), 1u);
  EXPECT_EQ(t.dev->calls[0].out, (Bytes{1, 2}));
  EXPECT_EQ(readAllWaiting(t.pipe), Bytes{0x02});
  EXPECT_EQ(readAllWaiting(t.pipe), Bytes(8, 0));
}

TEST(SimPipe, CDBLengthByOpcode) {
  struct Case {
    Bytes cdb;
    size_t inLen;  // the data-in length the device is asked for
  };
  const Case cases[] = {
      {{0x28, 0, 0, 0, 0, 0, 0, 0x01, 0x00, 0}, 256},  // 10 bytes, len24
      {{0x12, 0, 0, 0, 0x24, 0}, 36},                    // 6 bytes, byte 4
      {{0xC1, 0, 0, 0, 0, 0}, 0},                        // vendor execute: 6 bytes
      {{0xC0, 0, 0, 0, 0, 0}, 0},
      {{0xE1, 0, 0xC1, 0, 0, 0, 0, 0, 0x0D, 0}, 13},
      {{0x1C, 0, 0, 0, 0x38, 0}, 56},
      {{0x3C, 2, 0, 0, 0, 0, 0, 0, 4, 0}, 4},
      {{0x25, 1, 0, 0, 0, 1, 0, 0, 0x3A, 0}, 58},
      {{0x3B, 2, 0, 0, 0, 0, 0, 0, 4, 0}, 0},  // WRITE BUFFER: no data phase here
      {{0x17, 0, 0, 0, 0x24, 0}, 0},
  };
  for (const Case& c : cases) {
    Piped t;
    write(t.pipe, c.cdb);
    EXPECT_TRUE(t.dev->calls.empty()) << int(c.cdb[0]);
    write(t.pipe, kQuery);
    ASSERT_EQ(t.dev->calls.size(), 1u) << int(c.cdb[0]);
    EXPECT_EQ(t.dev->calls[0].cdb, c.cdb);
    EXPECT_EQ(t.dev->calls[0].inLen, c.inLen) << int(c.cdb[0]);
  }
}

TEST(SimPipe, StatusBlocks) {
  struct Case {
    const char* name;
    Reply reply;
    Bytes phase;  // what the host reads after the query (a data-in command)
    Bytes status;
  };
  const Case cases[] = {
      {"key 2 on a read", Reply{Bytes(16, 9), Sense{2, 0x3A, 0, 0, 0}}, {0x01}, {0, 2, 0x3A, 0, 0, 0, 0, 0}},
      {"device error", Reply::Failure(base::Error("gone")), {0x01}, {0, 4, 0, 0, 0, 0, 0, 0}},
      {"info 7 FRU 3", Reply{Bytes(16, 9), Sense{4, 0x60, 1, 7, 3}}, {0x01}, {0, 4, 0x60, 1, 3, 0, 0, 0}},
      {"count past the buffer", [] {
         Reply r{Bytes(16, 9)};
         r.count = 17;
         return r;
       }(), {0x01}, {0, 4, 0, 0, 0, 0, 0, 0}},
      {"short answer", Reply{Bytes(10, 9)}, {0x03, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9}, Bytes(8, 0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Piped t;
    t.dev->fallback = c.reply;
    write(t.pipe, cdbRead(dtShading, 1, 16, 0));
    write(t.pipe, kQuery);
    EXPECT_EQ(readAllWaiting(t.pipe), c.phase);
    EXPECT_EQ(readAllWaiting(t.pipe), c.status);
  }
}

TEST(SimPipe, Violations) {
  Piped t;
  write(t.pipe, cdbTestUnitReady());
  // A wrong byte where the query is due: refused, and the stage stays.
  PipeResult r = t.pipe.Write(Bytes{0x55});
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err->Text(), "simpipe: expected phase query");
  EXPECT_EQ(r.count, 0);
  EXPECT_TRUE(t.dev->calls.empty());
  write(t.pipe, kQuery);
  EXPECT_EQ(readAllWaiting(t.pipe), Bytes{0x01});
  // A new CDB before the status was read.
  r = t.pipe.Write(cdbTestUnitReady());
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err->Text(), "simpipe: write while status is due");
  EXPECT_EQ(r.count, 0);
  EXPECT_EQ(readAllWaiting(t.pipe), Bytes(8, 0));
  // Nothing more to read.
  Bytes buf(8);
  r = t.pipe.Read(buf);
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err->Text(), "multiple Read calls return no data or error");
  EXPECT_EQ(r.count, 0);
  // The bytes before an offending one are taken: the CDB is complete, the
  // stage is 1, and the next query runs it.
  Bytes bad = cdbInquiry();
  bad.push_back(0x00);
  r = t.pipe.Write(bad);
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err->Text(), "simpipe: expected phase query");
  write(t.pipe, kQuery);
  EXPECT_EQ(t.dev->calls.back().cdb, cdbInquiry());
  EXPECT_NO_THROW(t.pipe.Close());
  EXPECT_FALSE(t.dev->closed);
}

// Passes the framing's sends on in pieces of at most 7 bytes, so that CDBs
// and data reach the simulator pipe split up.
class Chopper : public BulkPipe {
 public:
  explicit Chopper(std::unique_ptr<BulkPipe> inner) : inner_(std::move(inner)) {}
  void Close() override { inner_->Close(); }
  PipeResult Read(std::span<uint8_t> buf) override { return inner_->Read(buf); }
  PipeResult Write(std::span<const uint8_t> buf) override { return inner_->Write(buf.first(std::min<size_t>(7, buf.size()))); }

 private:
  std::unique_ptr<BulkPipe> inner_;
};

TEST(SimPipe, RoundTripThroughTheFraming) {
  auto sim = NewSim(2);
  usbDevice dev(std::make_unique<Chopper>(std::make_unique<SimPipe>(sim)), "USB (simulated LS-40)");
  // TEST UNIT READY.
  ExecResult r = dev.Exec(cdbTestUnitReady(), {}, {});
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.sense, Sense{});
  // INQUIRY 36.
  Bytes in(36);
  r = dev.Exec(cdbInquiry(), {}, in);
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.count, 36);
  EXPECT_EQ(std::string(in.begin() + 16, in.begin() + 24), "LS-40 ED");
  // An 80-byte SET WINDOW goes through in pieces; the simulator refuses
  // its length with a sense.
  r = dev.Exec(cdbSetWindow(80, 0x80), Bytes(80, 0), {});
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.sense, (Sense{5, 0x24, 0, 0, 0}));
  // A refused data-in command: no data, the sense in the status.
  Bytes image(200);
  r = dev.Exec(cdbRead(dtImage, 0, 200, 0), {}, image);
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.count, 0);
  EXPECT_EQ(r.sense, (Sense{5, 0x2C, 0, 0, 0}));
  // WRITE BUFFER has no data phase through the simulator pipe, and the
  // simulator refuses it, so memory writes fail clearly.
  r = dev.Exec(cdbWriteBuffer(2, 0, 0x400528, 4), Bytes{1, 2, 3, 4}, {});
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.sense, (Sense{5, 0x20, 0, 0, 0}));
  EXPECT_EQ(sim->Commands().at(0x3B), 1);
  // A device that took it anyway: the data never arrived, and the framing
  // says so instead of reporting success.
  auto scripted = std::make_shared<ScriptedDevice>();
  usbDevice over(std::make_unique<SimPipe>(scripted), "USB");
  r = over.Exec(cdbWriteBuffer(2, 0, 0x400528, 4), Bytes{1, 2, 3, 4}, {});
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err->Text(), "usb: scanner took the command without its data");
  EXPECT_TRUE(scripted->calls[0].out.empty());
}

// Device answers as the host sees them through the pipe and the framing.
TEST(SimPipe, RoundTripOfDeviceAnswers) {
  struct Case {
    const char* name;
    Reply reply;
    int count;
    Sense sense;
  };
  const Case cases[] = {
      {"read refused with key 2", Reply{Bytes(64, 1), Sense{2, 0x04, 0x01, 0, 0}}, 0, {2, 0x04, 0x01, 0, 0}},
      {"device error", Reply::Failure(base::Error("gone")), 0, {4, 0, 0, 0, 0}},
      {"info 7 FRU 3", Reply{Bytes(64, 1), Sense{4, 0x60, 0, 7, 3}}, 0, {4, 0x60, 0, 3, 3}},
      {"good", Reply{Bytes(64, 1)}, 64, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto scripted = std::make_shared<ScriptedDevice>();
    scripted->fallback = c.reply;
    usbDevice dev(std::make_unique<SimPipe>(scripted), "USB");
    Bytes in(64);
    const ExecResult r = dev.Exec(cdbRead(dtImage, 0, 64, 0), {}, in);
    EXPECT_FALSE(r.err);
    EXPECT_EQ(r.count, c.count);
    EXPECT_EQ(r.sense, c.sense);
  }
}

// The same scan through the framing and straight from the simulator gives
// the same bytes.
TEST(SimPipe, ScanThroughTheFraming) {
  auto viaUSB = NewSim(2);
  auto direct = NewSim(2);
  auto dev = NewSimulatedScanner(viaUSB);
  EXPECT_EQ(dev->Transport(), "USB (simulated LS-40)");
  std::string curve;
  for (uint32_t k = 0; k < 4096; ++k) base::PutBE16(curve, static_cast<uint16_t>(k));
  std::string win(58, '\0');
  win[7] = 50;
  std::string d;
  d.push_back(1);
  d.push_back(0);
  base::PutBE16(d, 1450);
  base::PutBE16(d, 1450);
  base::PutBE32(d, 100);
  base::PutBE32(d, 3000);
  base::PutBE32(d, 2000);
  base::PutBE32(d, 40);
  d.resize(26);
  d.push_back(12);
  d.resize(41);
  d.push_back(1);
  d.resize(46);
  base::PutBE32(d, 150000);
  win.replace(8, d.size(), d);
  std::vector<std::pair<CDB, Bytes>> setup{
      {cdbSend(dtToneCurve, 1, 8192), Bytes(curve.begin(), curve.end())},
      {cdbSetWindow(58, 0x80), Bytes(win.begin(), win.end())},
      {cdbScan(1), {1}},
  };
  for (Device* dv : {dev.get(), static_cast<Device*>(direct.get())}) {
    for (const auto& [cdb, out] : setup) {
      const ExecResult r = dv->Exec(cdb, out, {});
      ASSERT_FALSE(r.err);
      ASSERT_EQ(r.sense, Sense{});
    }
  }
  const uint32_t line = 1000 * 2;
  Bytes a(line * 20), b(line * 20);
  for (int k = 0; k < 2; ++k) {
    const ExecResult ra = dev->Exec(cdbRead(dtImage, 0, line * 10, 0), {}, std::span(a).subspan(k * line * 10, line * 10));
    const ExecResult rb =
        direct->Exec(cdbRead(dtImage, 0, line * 10, 0), {}, std::span(b).subspan(k * line * 10, line * 10));
    ASSERT_FALSE(ra.err);
    EXPECT_EQ(ra.count, static_cast<int>(line * 10));
    EXPECT_EQ(ra.sense, rb.sense);
  }
  EXPECT_EQ(a, b);
  EXPECT_EQ(viaUSB->Commands(), direct->Commands());
}

}  // namespace
}  // namespace pelorin::coolscan
