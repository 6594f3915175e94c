/*
 * Checks how usbDevice::Exec carries one command over a bulk pipe: CDB, phase query, optional
 * data, status block. A ScriptedPipe plays the scanner, and each test compares the result, the
 * error text or the bytes sent with what the script should lead to. The device takes ownership of
 * the pipe, so tests that look at the pipe afterwards keep a reference taken before the move. That
 * reference is valid only while the device lives.
 */
#include "coolscan/usb.h"

#include <gtest/gtest.h>

#include "coolscan/commands.h"
#include "coolscan/testing/scripted.h"

namespace pelorin::coolscan {
namespace {

using testing::ScriptedPipe;
using Bytes = std::vector<uint8_t>;

// A complete status block with sense key 0, which Exec returns as a default Sense.
const Bytes kGoodStatus(8, 0);

// The framing over a scripted pipe: reads are the scanner's answers in
// order (phase byte, data, status block).
TEST(USB, Exchanges) {
  struct Case {
    const char* name;
    CDB cdb;
    Bytes out;
    size_t inLen;
    std::function<void(ScriptedPipe&)> script;
    int count;
    Sense sense;
    std::string err;  // "" for none
    // Receives made in all, the phase byte included; shows at which step the exchange stopped.
    int readCalls;
  };
  // The chunks are captured by value, so each case owns its script. An empty chunk plays a receive
  // of 0 bytes without an error.
  auto reads = [](std::vector<Bytes> chunks) {
    return [chunks](ScriptedPipe& p) {
      for (const Bytes& c : chunks) p.Queue(c);
    };
  };
  // Two rules for the end of data-in meet here. An INQUIRY answer of 20 bytes into 255 ends at
  // once, because 20 is not a multiple of 64. An image READ ignores short packets: 16384 + 100 +
  // 49052 bytes fill the 65536, which with phase and status makes five receives. A 0-byte receive
  // before the buffer is full is an error there. In the status cases, 0x72 gives key 2 because
  // only the low nibble counts.
  const Case cases[] = {
      {"no data", cdbTestUnitReady(), {}, 0, reads({{0x01}, kGoodStatus}), 0, {}, "", 2},
      {"inquiry whole", cdbInquiry(), {}, 36, reads({{0x03}, Bytes(36, 0x4E), kGoodStatus}), 36, {}, "", 3},
      {"short answer ends at the short packet", cdbInquiryPage(0xC1, 255), {}, 255,
       reads({{0x03}, Bytes(20, 1), kGoodStatus}), 20, {}, "", 3},
      {"a multiple of 64 asks again", cdbInquiryPage(0xC1, 255), {}, 255,
       [](ScriptedPipe& p) {
         p.Queue({0x03});
         // 64 bytes don't fill the 255 and are a whole packet, so the device can't tell that the
         // answer is over and reads again. The time-out ends the command, but the 64 bytes stay in
         // the count.
         p.Queue(Bytes(64, 1));
         p.QueueError(base::Error("libusb: read: LIBUSB_ERROR_TIMEOUT"));
       },
       64, {}, "usb: read data: libusb: read: LIBUSB_ERROR_TIMEOUT", 3},
      {"image read assembled", cdbRead(dtImage, 0, 65536, 0), {}, 65536,
       reads({{0x03}, Bytes(16384, 2), Bytes(100, 2), Bytes(65536 - 16484, 2), kGoodStatus}), 65536, {}, "", 5},
      {"image read stops", cdbRead(dtImage, 0, 65536, 0), {}, 65536, reads({{0x03}, Bytes(16384, 2), Bytes{}}),
       16384, {}, "usb: read data: usb: scanner stopped sending data", 3},
      {"no film", cdbTestUnitReady(), {}, 0, reads({{0x01}, {0, 0x02, 0x3A, 0, 0, 0, 0, 0}}), 0, {2, 0x3A, 0, 0, 0},
       "", 2},
      {"key high bits dropped", cdbTestUnitReady(), {}, 0, reads({{0x01}, {0, 0x72, 0x04, 0x01, 0, 0, 0, 0}}), 0,
       {2, 0x04, 0x01, 0, 0}, "", 2},
      {"byte 4 is info and FRU", cdbTestUnitReady(), {}, 0, reads({{0x01}, {9, 0x04, 0x60, 0, 0x05, 9, 9, 9}}), 0,
       {4, 0x60, 0, 5, 5}, "", 2},
      {"status with the data count", cdbInquiry(), {}, 36, reads({{0x03}, Bytes(10, 1), {0, 5, 0x24, 0, 0, 0, 0, 0}}),
       10, {5, 0x24, 0, 0, 0}, "", 3},
      {"data out", cdbSetWindow(4, 0x80), {1, 2, 3, 4}, 0, reads({{0x02}, kGoodStatus}), 0, {}, "", 2},
      {"refused", cdbTestUnitReady(), {}, 0, reads({{0x00}}), 0, {}, "usb: scanner didn't take the command", 1},
      {"wants data it lacks", cdbTestUnitReady(), {}, 0, reads({{0x02}}), 0, {},
       "usb: scanner wants data the command doesn't have", 1},
      {"sends data not asked for", cdbTestUnitReady(), {}, 0, reads({{0x03}}), 0, {},
       "usb: scanner sends data the command didn't ask for", 1},
      {"no phase byte", cdbTestUnitReady(), {}, 0, reads({{}}), 0, {}, "usb: phase: usb: no phase byte", 1},
      {"phase fails", cdbTestUnitReady(), {}, 0, [](ScriptedPipe& p) { p.QueueError(base::Error("pipe gone")); }, 0,
       {}, "usb: phase: pipe gone", 1},
      {"short status", cdbTestUnitReady(), {}, 0, reads({{0x01}, Bytes(5, 0)}), 0, {}, "usb: status: 5 status bytes",
       2},
      {"status fails", cdbInquiry(), {}, 36,
       [](ScriptedPipe& p) {
         p.Queue({0x03});
         // Fills the buffer exactly, so the data phase ends without a short packet and the next
         // receive is for the status. Its failure leaves the data count at 36.
         p.Queue(Bytes(36, 1));
         p.QueueError(base::Error("pipe gone"));
       },
       36, {}, "usb: status: pipe gone", 3},
      {"data out meets no data phase", cdbSetWindow(4, 0x80), {1, 2, 3, 4}, 0, reads({{0x01}, kGoodStatus}), 0, {},
       "usb: scanner took the command without its data", 2},
      {"data out refused with a sense", cdbSetWindow(4, 0x80), {1, 2, 3, 4}, 0,
       reads({{0x01}, {0, 5, 0x24, 0, 0, 0, 0, 0}}), 0, {5, 0x24, 0, 0, 0}, "", 2},
      {"count above the request", cdbTestUnitReady(), {}, 0,
       [](ScriptedPipe& p) { p.reads.push_back({{0x01}, std::nullopt, 2}); }, 0, {},
       "usb: phase: usb: pipe reported 2 bytes for a 1-byte transfer", 1},
      {"negative count", cdbInquiry(), {}, 36,
       [](ScriptedPipe& p) {
         p.Queue({0x03});
         // The pipe does copy 36 bytes, but the reported -1 is rejected and adds nothing, so the
         // count stays 0.
         p.reads.push_back({Bytes(36, 1), std::nullopt, -1});
       },
       0, {}, "usb: read data: usb: pipe reported -1 bytes for a 36-byte transfer", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto pipe = std::make_unique<ScriptedPipe>();
    ScriptedPipe& p = *pipe;
    c.script(p);
    usbDevice dev(std::move(pipe), "USB");
    // With inLen 0 this is an empty span, by which Exec notices data the command didn't ask for.
    Bytes in(c.inLen);
    const ExecResult r = dev.Exec(c.cdb, c.out, in);
    EXPECT_EQ(r.count, c.count);
    EXPECT_EQ(r.sense, c.sense);
    EXPECT_EQ(r.err ? r.err->Text() : "", c.err);
    EXPECT_EQ(p.readCalls, c.readCalls);
    // The CDB goes out raw, then the phase query, then any data.
    Bytes sent(c.cdb.begin(), c.cdb.end());
    sent.push_back(0xD0);
    // These are the cases that get as far as a full status block; the others stop earlier, so
    // their leftovers and sent bytes are not compared.
    if (c.err.empty() || c.err.find("without its data") != std::string::npos) {
      EXPECT_TRUE(p.reads.empty());
      // Only this case gets the data-out phase. In the other two with data the scanner answers
      // 0x01, so the data must not appear among the sent bytes.
      if (c.name == std::string("data out")) sent.insert(sent.end(), c.out.begin(), c.out.end());
      EXPECT_EQ(p.written, sent);
    }
    if (c.name == std::string("image read assembled")) {
      // The buffer starts as zeros, so a gap or a misplaced chunk would show.
      EXPECT_EQ(in, Bytes(65536, 2));
    }
  }
}

TEST(USB, SendFailures) {
  struct Case {
    const char* name;
    std::deque<PipeResult> writes;
    std::string err;
  };
  // Results are used up in send order: the 6-byte CDB, the 1-byte query, then the data. In the
  // last case 2 of the 4 data bytes are accepted, and the send of the remaining 2 fails. A count
  // of -3 reads as a short write because writeAll tests for zero or less before it compares the
  // count with the request.
  const Case cases[] = {
      {"command fails", {PipeResult{0, base::Error("pipe gone")}}, "usb: send command: pipe gone"},
      {"command takes nothing", {PipeResult{0, std::nullopt}}, "usb: send command: usb: short write"},
      {"negative count", {PipeResult{-3, std::nullopt}}, "usb: send command: usb: short write"},
      {"count above the request", {PipeResult{7, std::nullopt}},
       "usb: send command: usb: pipe reported 7 bytes for a 6-byte transfer"},
      {"query fails", {PipeResult{6, std::nullopt}, PipeResult{0, base::Error("pipe gone")}}, "usb: phase: pipe gone"},
      {"data fails",
       {PipeResult{6, std::nullopt}, PipeResult{1, std::nullopt}, PipeResult{2, std::nullopt},
        PipeResult{0, base::Error("pipe gone")}},
       "usb: send data: pipe gone"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto pipe = std::make_unique<ScriptedPipe>();
    pipe->writeResults = c.writes;
    // Asks for data-out, which takes the last case to its data phase. No status is queued, as no
    // case gets that far.
    pipe->Queue({0x02});
    usbDevice dev(std::move(pipe), "USB");
    const Bytes out{1, 2, 3, 4};
    const ExecResult r = dev.Exec(cdbScan(4), out, {});
    // Must stop the test on failure, since the next line dereferences the error.
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.err->Text(), c.err);
    EXPECT_EQ(r.sense, Sense{});
  }
}

TEST(USB, PartialWritesGoOn) {
  auto pipe = std::make_unique<ScriptedPipe>();
  ScriptedPipe& p = *pipe;
  // Applies to each send, as no writeResults are scripted.
  p.writeLimit = 4;
  p.Queue({0x02});
  p.Queue(kGoodStatus);
  usbDevice dev(std::move(pipe), "USB");
  const Bytes out(10, 7);
  const CDB cdb = cdbSetWindow(10, 0x80);
  const ExecResult r = dev.Exec(cdb, out, {});
  EXPECT_FALSE(r.err);
  // Each send offers all that is left, not just the 4 bytes that will be accepted: the 10-byte CDB
  // is offered as 10, 6 and 2 bytes, and so is the data. The query fits in one send.
  const std::vector<Bytes> calls{{cdb.begin(), cdb.end()},
                                 {cdb.begin() + 4, cdb.end()},
                                 {cdb.begin() + 8, cdb.end()},
                                 {0xD0},
                                 out,
                                 Bytes(6, 7),
                                 Bytes(2, 7)};
  EXPECT_EQ(p.writeCalls, calls);
}

TEST(USB, DescriptionSerialAndClose) {
  auto pipe = std::make_unique<ScriptedPipe>();
  ScriptedPipe& p = *pipe;
  usbDevice dev(std::move(pipe), "USB", "ABC123");
  EXPECT_EQ(dev.Transport(), "USB");
  EXPECT_EQ(dynamic_cast<serialDevice&>(dev).Serial(), "ABC123");
  // Optional capabilities are found by a cast from Device, so a null result is how a caller learns
  // that this transport has no transfer limit to offer.
  EXPECT_EQ(dynamic_cast<maxTransferDevice*>(static_cast<Device*>(&dev)), nullptr);
  dev.Close();
  // Closing doesn't destroy the pipe, so p can still be read here.
  EXPECT_TRUE(p.closed);
  auto made = NewUSBDevice(std::make_unique<ScriptedPipe>(), "USB (simulated LS-40)");
  EXPECT_EQ(made->Transport(), "USB (simulated LS-40)");
  EXPECT_EQ(dynamic_cast<serialDevice*>(made.get())->Serial(), "");
}

}  // namespace
}  // namespace pelorin::coolscan
