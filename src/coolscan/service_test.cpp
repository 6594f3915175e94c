/*
 * Checks the service commands by the bytes they put on the wire and by what they make of the
 * replies. Most tests build a scanner on a scripted device, give it replies by command prefix, a
 * fallback or memory hooks, call one method and then look at the recorded calls. Refusals are
 * checked twice, by the error text or identity and by the absence of further calls. ReadPositions
 * also runs against the simulator, and the flash log tests decode bytes without any scanner. Each
 * fixture has its own device, but within a test the scripts and recorded calls add up, so the
 * order of steps matters there.
 */
#include <gtest/gtest.h>

#include <cstdio>

#include "base/format.h"
#include "base/json.h"
#include "base/testing/testutil.h"
#include "coolscan/scanner.h"
#include "coolscan/sim.h"
#include "coolscan/simpipe.h"
#include "coolscan/testing/fixture.h"

namespace pelorin::coolscan {
namespace {

using testing::Reply;
using testing::ScannerFixture;
using Bytes = std::vector<uint8_t>;

// The refusal used throughout: key 5 makes classify throw, so a command answered with it surfaces
// as a SenseError.
const Sense kInvalidField{5, 0x24, 0, 0, 0};
const base::Context bg = base::Background();

// The READ BUFFER commands a scripted device received, as (address, length).
std::vector<std::pair<uint32_t, uint32_t>> memoryReads(const testing::ScriptedDevice& d) {
  std::vector<std::pair<uint32_t, uint32_t>> out;
  for (const auto& c : d.calls) {
    // The recorded calls also hold the ready checks that go with each command, so only the READ
    // BUFFER commands are kept.
    if (c.cdb[0] != opReadBuffer) continue;
    // Address and length are 24-bit big-endian fields in bytes 3 to 5 and 6 to 8. The bytes 40 80
    // 00 give 0x408000.
    out.emplace_back(uint32_t{c.cdb[3]} << 16 | uint32_t{c.cdb[4]} << 8 | c.cdb[5],
                     uint32_t{c.cdb[6]} << 16 | uint32_t{c.cdb[7]} << 8 | c.cdb[8]);
  }
  return out;
}

// The rows probe the edges of a region: its exact size, one byte more, a range across two adjacent
// regions and an address near 4 GiB whose end would wrap in 32 bits. The expected reads also fix
// the split into chunks of 0x8000. The messages print hexadecimal without padding, hence
// 0x1000+0x4.
TEST(Service, ReadMemoryRegions) {
  struct Case {
    const char* name;
    Model model;
    uint32_t addr, len;
    std::string err;
    std::vector<std::pair<uint32_t, uint32_t>> reads;
  };
  const Case cases[] = {
      {"a whole region", ModelLS40, 0xC00000, 0x8000, "", {{0xC00000, 0x8000}}},
      {"one byte more", ModelLS40, 0xC00000, 0x8001, "address 0xc00000+0x8001 is outside the readable memory", {}},
      {"across two adjacent regions", ModelLS40, 0xC07FF0, 32,
       "address 0xc07ff0+0x20 is outside the readable memory", {}},
      {"two chunks", ModelLS40, 0x400000, 0x8001, "", {{0x400000, 0x8000}, {0x408000, 1}}},
      {"the whole RAM", ModelLS40, 0x400000, 0x20000, "",
       {{0x400000, 0x8000}, {0x408000, 0x8000}, {0x410000, 0x8000}, {0x418000, 0x8000}}},
      {"length 0", ModelLS40, 0x400528, 0, "", {}},
      {"minimal digits", ModelLS40, 0x1000, 4, "address 0x1000+0x4 is outside the readable memory", {}},
      {"no wrap past 4 GiB", ModelLS40, 0xFFFFFFF0, 0x20, "address 0xfffffff0+0x20 is outside the readable memory", {}},
      {"LS-2000 sram", ModelLS2000, 0x600000, 16, "", {{0x600000, 16}}},
      {"LS-2000 has less RAM", ModelLS2000, 0x408000, 16, "address 0x408000+0x10 is outside the readable memory", {}},
      {"LS-30 has none", ModelLS30, 0x400000, 4, "service commands aren't known for this scanner model", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScannerFixture f(c.model);
    f.dev->readMemory = [](uint32_t addr, uint32_t len) { return Bytes(len, static_cast<uint8_t>(addr)); };
    Bytes got;
    EXPECT_EQ(testutil::errorText([&] { got = f.s.ReadMemory(bg, c.addr, c.len); }), c.err);
    EXPECT_EQ(memoryReads(*f.dev), c.reads);
    if (c.err.empty()) {
      EXPECT_EQ(got.size(), c.len);
    } else {
      // An error alone is not enough: not even a ready check may have been sent.
      EXPECT_TRUE(f.dev->calls.empty());
    }
  }
}

// The error must name the address of the failing chunk, 0x408000, and not the start of the range.
TEST(Service, ReadMemoryChunkFailure) {
  ScannerFixture f(ModelLS40);
  // The prefix ends at the middle address byte, so it matches the second chunk at 0x408000 but not
  // the first at 0x400000, which gets the fallback.
  f.dev->On({0x3C, 0x02, 0x00, 0x40, 0x80}, {Reply(kInvalidField)});
  f.dev->readMemory = nullptr;
  f.dev->fallback = Reply{Bytes(0x8000, 7)};
  EXPECT_EQ(testutil::errorText([&] { f.s.ReadMemory(bg, 0x400000, 0x10000); }),
            "read memory 0x408000: scanner rejected a command (illegal request): the scanner rejected a command (ASC "
            "24) (sense 05-24-00-00)");
}

// Runs through the outcomes of a write in turn: stored, silently dropped, out of range, refused on
// the way, failed while reading back, and a model without memory access.
TEST(Service, WriteMemory) {
  ScannerFixture f(ModelLS40);
  std::map<uint32_t, uint8_t> mem;
  f.dev->writeMemory = [&](uint32_t addr, std::span<const uint8_t> b) {
    for (size_t i = 0; i < b.size(); ++i) mem[addr + static_cast<uint32_t>(i)] = b[i];
  };
  f.dev->readMemory = [&](uint32_t addr, uint32_t len) {
    Bytes out(len);
    // Bytes never written read as 0, which differs from the 0x5A being written, so a chunk that is
    // skipped or sent to a wrong address would fail the read-back.
    for (uint32_t i = 0; i < len; ++i) out[i] = mem.count(addr + i) ? mem[addr + i] : 0;
    return out;
  };
  // One byte over a chunk, so that both the write and the read-back need two commands.
  const Bytes data(0x8001, 0x5A);
  f.s.WriteMemory(bg, 0x800000, data);
  EXPECT_EQ(f.dev->Count(opWriteBuffer), 2);
  EXPECT_EQ(f.dev->Count(opReadBuffer), 2);

  // A scanner that does not keep the bytes: all chunks go out, then the
  // read-back tells.
  ScannerFixture g(ModelLS40);
  // This device takes every write but reads zeros. The mismatch can be found only by the
  // comparison, after both chunks are out.
  g.dev->readMemory = [](uint32_t, uint32_t len) { return Bytes(len, 0); };
  g.dev->writeMemory = [](uint32_t, std::span<const uint8_t>) {};
  EXPECT_EQ(testutil::errorText([&] { g.s.WriteMemory(bg, 0x800010, data); }),
            "the scanner did not store the write at 0x800010 (address not writable through WRITE BUFFER)");
  EXPECT_EQ(g.dev->Count(opWriteBuffer), 2);

  EXPECT_EQ(testutil::errorText([&] { g.s.WriteMemory(bg, 0x000000, Bytes(4)); }),
            "address 0x0+0x4 is outside the writable memory (flash is never writable this way)");
  // The count is still 2 from the write before, so the range check refused address 0 without
  // sending anything.
  EXPECT_EQ(g.dev->Count(opWriteBuffer), 2);

  // A refused second chunk ends the write; a failing read-back is named.
  ScannerFixture h(ModelLS40);
  // Matches only the second chunk, at 0x808000. The first has been written by then, and no
  // read-back follows the failure.
  h.dev->On({0x3B, 0x02, 0x00, 0x80, 0x80}, {Reply(kInvalidField)});
  EXPECT_EQ(testutil::errorText([&] { h.s.WriteMemory(bg, 0x800000, data); }).rfind("write memory 0x808000: ", 0), 0u);
  EXPECT_EQ(h.dev->Count(opReadBuffer), 0);
  // The same prefix is scripted again, now with success, so that both chunks pass and the failure
  // can come only from the read-back. The text then carries one prefix for each layer, the verify
  // step outside and the chunk inside.
  h.dev->On({0x3B, 0x02, 0x00, 0x80, 0x80}, {Reply{}});
  h.dev->On({0x3C}, {Reply(kInvalidField)});
  EXPECT_EQ(testutil::errorText([&] { h.s.WriteMemory(bg, 0x800000, data); }),
            "verify write 0x800000: read memory 0x800000: scanner rejected a command (illegal request): the scanner "
            "rejected a command (ASC 24) (sense 05-24-00-00)");
  ScannerFixture k(ModelLS30);
  EXPECT_TRUE(testutil::isError([&] { k.s.WriteMemory(bg, 0x400000, Bytes(1)); }, errNoService));
  EXPECT_TRUE(k.dev->calls.empty());
}

// Length 0 stands for a model without a motor table, which must throw errNoService without sending
// anything.
TEST(Service, MotorTable) {
  struct Case {
    Model model;
    size_t len;
  };
  for (const Case& c : {Case{ModelLS40, 514}, Case{ModelLS50, 514}, Case{ModelLS4000, 514}, Case{ModelLS2000, 512},
                        Case{ModelLS5000, 0}, Case{ModelLS30, 0}}) {
    SCOPED_TRACE(c.model.String());
    ScannerFixture f(c.model);
    // The reply is longer than either table, so the size of the result shows the length that was
    // asked for and not the length the device offered.
    f.dev->fallback = Reply{Bytes(600, 1)};
    if (c.len == 0) {
      EXPECT_TRUE(testutil::isError([&] { f.s.MotorTable(bg); }, errNoService));
      EXPECT_TRUE(f.dev->calls.empty());
      continue;
    }
    EXPECT_EQ(f.s.MotorTable(bg).size(), c.len);
    // The length goes into bytes 7 and 8: 514 is 0x0202 and gives 02 02, while 512 is 0x0200 and
    // gives 02 00. Byte 2 is the buffer id 1.
    EXPECT_EQ(f.dev->calls.back().cdb, (Bytes{0x3C, 0x02, 0x01, 0, 0, 0, 0, static_cast<uint8_t>(c.len >> 8),
                                             static_cast<uint8_t>(c.len), 0}));
  }
}

// Checks a complete dump with its exact commands, then what is left of the dump when a page fails.
TEST(Service, FlashPages) {
  ScannerFixture f(ModelLS40);
  f.dev->fallback = Reply{Bytes(0x8000, 0xFF)};
  FlashDump d;
  f.s.FlashPages(bg, d);
  EXPECT_EQ(d.Log.size(), 131072u);
  EXPECT_EQ(d.Unit.size(), 32767u);
  EXPECT_EQ(d.Cal.size(), 48u);
  const auto cdbs = f.dev->CDBs();
  // The log is read in four steps of 0x8000, with the offset in bytes 3 to 5. A TEST UNIT READY
  // comes before each command, so the order of the whole exchange is fixed here and not just the
  // reads.
  const std::vector<Bytes> expect{
      {0x3C, 0x05, 0x02, 0x00, 0x00, 0x00, 0x00, 0x80, 0x00, 0}, cdbTestUnitReady(),
      {0x3C, 0x05, 0x02, 0x00, 0x80, 0x00, 0x00, 0x80, 0x00, 0}, cdbTestUnitReady(),
      {0x3C, 0x05, 0x02, 0x01, 0x00, 0x00, 0x00, 0x80, 0x00, 0}, cdbTestUnitReady(),
      {0x3C, 0x05, 0x02, 0x01, 0x80, 0x00, 0x00, 0x80, 0x00, 0}, cdbTestUnitReady(),
      {0x3C, 0x05, 0x03, 0x00, 0x00, 0x00, 0x00, 0x7F, 0xFF, 0}, cdbTestUnitReady(),
      {0x3C, 0x05, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x30, 0}};
  std::vector<Bytes> got(cdbs.begin() + 1, cdbs.end());  // after the first ready check
  EXPECT_EQ(got, expect);

  // A failing unit page keeps the log.
  ScannerFixture g(ModelLS40);
  g.dev->fallback = Reply{Bytes(0x8000, 0xFF)};
  // The buffer id in the third byte picks out the unit page. The log was complete by then and must
  // survive, while the unit page stays empty.
  g.dev->On({0x3C, 0x05, 0x03}, {Reply(kInvalidField)});
  FlashDump part;
  const std::string err = testutil::errorText([&] { g.s.FlashPages(bg, part); });
  EXPECT_EQ(err.rfind("unit page: scanner rejected", 0), 0u) << err;
  EXPECT_EQ(part.Log.size(), 131072u);
  EXPECT_TRUE(part.Unit.empty());
  // A failing log page gives nothing.
  g.dev->On({0x3C, 0x05, 0x02, 0x01, 0x80}, {Reply(kInvalidField)});
  EXPECT_EQ(testutil::errorText([&] { g.s.FlashPages(bg, part); }).rfind("flash log: ", 0), 0u);
  EXPECT_TRUE(part.Log.empty());
  ScannerFixture h(ModelLS50);
  EXPECT_TRUE(testutil::isError([&] { h.s.FlashPages(bg, part); }, errNoService));
  EXPECT_TRUE(h.dev->calls.empty());
}

// Each of these codes must be refused by the check on the code alone, before any traffic. Code
// 0x41 then shows the normal path, with the code in byte 2 of the command and the reply length 13
// as 0x0D.
TEST(Service, ParamRefusesSetOnlyCodes) {
  for (uint8_t code : {0x44, 0x80, 0xB0, 0xB1, 0xD0, 0xD1, 0xD5}) {
    ScannerFixture f(ModelLS40);
    EXPECT_EQ(testutil::errorText([&] { f.s.Param(bg, code); }),
              base::Sprintf("parameter %02x has no reply", code));
    EXPECT_TRUE(f.dev->calls.empty());
  }
  ScannerFixture f(ModelLS40);
  f.dev->fallback = Reply{Bytes(13, 9)};
  EXPECT_EQ(f.s.Param(bg, 0x41), Bytes(13, 9));
  EXPECT_EQ(f.dev->calls.back().cdb, (Bytes{0xE1, 0, 0x41, 0, 0, 0, 0, 0, 0x0D, 0}));
}

TEST(Service, ReadPositions) {
  // On the simulator through the whole USB path.
  {
    std::unique_ptr<Device> dev = NewSimulatedScanner();
    Scanner s = Scanner::Open(dev);
    // The values follow the order of the members: scan motor, scan home, focus, frame,
    // sub-position and home offset. The negative offset checks that the 32-bit value is read as
    // signed.
    EXPECT_EQ(s.ReadPositions(bg), (Positions{1234, 1200, 400, 2, 5, -3}));
    // Autofocus moves the simulated focus from 400 to 512, so the second read must come from the
    // device and not from a stored result.
    s.AutoFocus(bg, 1000, 1000);
    EXPECT_EQ(s.ReadPositions(bg).Focus, 512);
    EXPECT_EQ(base::json::Marshal(s.ReadPositions(bg)),
              R"({"ScanMotor":1234,"ScanHome":1200,"Focus":512,"Frame":2,"FrameSub":5,"HomeOffset":-3})");
  }
  // Only the first read's failure fails the call.
  ScannerFixture f(ModelLS40);
  f.dev->fallback = Reply{Bytes(13, 0)};
  // The scan home parameter is refused, yet the call succeeds and the field stays 0.
  f.dev->On({0xE1, 0, 0xC0}, {Reply(kInvalidField)});
  // With all 16 bits set, the split gives the largest values of both parts: 0xFFFF >> 6 is 1023
  // and 0xFFFF & 0x3F is 63.
  f.dev->On({0xE1, 0, 0x42}, {Reply{{0, 0, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0, 0}}});
  const Positions p = f.s.ReadPositions(bg);
  EXPECT_EQ(p.ScanHome, 0);
  EXPECT_EQ(p.Frame, 1023);
  EXPECT_EQ(p.FrameSub, 63);
  // The scan motor parameter is the one read that must succeed, so the same refusal now ends the
  // call.
  f.dev->On({0xE1, 0, 0x40}, {Reply(kInvalidField)});
  EXPECT_NE(testutil::errorText([&] { f.s.ReadPositions(bg); }), "");
  ScannerFixture g(ModelLS5000);
  EXPECT_TRUE(testutil::isError([&] { g.s.ReadPositions(bg); }, errNoService));
}

// The scripted reply answers both requests. The header says 3 more bytes, so the first command
// asks for 4 bytes and the second for 7. The list of commands is complete: no ready check goes out
// around an inquiry.
TEST(Service, InquiryPage) {
  ScannerFixture f(ModelLS40);
  f.dev->On({0x12, 0x01, 0x00}, {Reply{{0, 0, 0, 3, 0, 0xC1, 0xD1}}});
  EXPECT_EQ(f.s.page(bg, 0x00), (Bytes{0, 0, 0, 3, 0, 0xC1, 0xD1}));
  EXPECT_EQ(f.dev->CDBs(), (std::vector<Bytes>{{0x12, 1, 0, 0, 4, 0}, {0x12, 1, 0, 0, 7, 0}}));
}

// The fallback has 56 bytes, enough for the larger page, and each result is cut to the length of
// its page.
TEST(Service, DiagPage) {
  ScannerFixture f(ModelLS40);
  f.dev->fallback = Reply{Bytes(56, 3)};
  EXPECT_EQ(f.s.DiagPage(bg, 0xFC).size(), 5u);
  // The SEND DIAGNOSTIC is third from the end, since one more call lies between it and the RECEIVE
  // DIAGNOSTIC that ends the exchange. Its four data bytes carry the page code first and the
  // length last.
  const auto& send = f.dev->calls[f.dev->calls.size() - 3];
  EXPECT_EQ(send.cdb, (Bytes{0x1D, 0x10, 0, 0, 4, 0}));
  EXPECT_EQ(send.out, (Bytes{0xFC, 0, 0, 1}));
  EXPECT_EQ(f.dev->calls.back().cdb, (Bytes{0x1C, 0, 0, 0, 5, 0}));
  EXPECT_EQ(f.s.DiagPage(bg, 0xFB).size(), 56u);
  // The count is taken after two good requests, so the refused page must leave it unchanged.
  const size_t before = f.dev->calls.size();
  EXPECT_EQ(testutil::errorText([&] { f.s.DiagPage(bg, 0xFD); }), "diagnostic page fd isn't safe to request");
  EXPECT_EQ(f.dev->calls.size(), before);
  ScannerFixture g(ModelLS50);
  EXPECT_TRUE(testutil::isError([&] { g.s.DiagPage(bg, 0xFC); }, errNoService));
}

// A length of 0 belongs to the failing cases, which stop after the error text. The replies are the
// 8-byte header plus the descriptor: 66 bytes for 58 and 69 for 61.
TEST(Service, LiveWindow) {
  struct Case {
    Model model;
    Bytes reply;
    std::string err;
    size_t len;
  };
  Bytes ls40(66);
  ls40[7] = 58;
  ls40[59] = 96;
  Bytes ls2000(69);
  ls2000[7] = 61;
  // The reply has full size, but its header reports a descriptor of just 50 bytes. The reported
  // length has to decide, not the number of bytes received.
  Bytes shortDesc(66);
  shortDesc[7] = 50;
  for (const Case& c : {Case{ModelLS40, ls40, "", 58}, Case{ModelLS2000, ls2000, "", 61},
                        Case{ModelLS40, shortDesc, "get window: descriptor 50 bytes, expected 58", 0},
                        Case{ModelLS5000, ls40, "service commands aren't known for this scanner model", 0}}) {
    ScannerFixture f(c.model);
    f.dev->fallback = Reply{c.reply};
    Bytes got;
    EXPECT_EQ(testutil::errorText([&] { got = f.s.LiveWindow(bg, 9); }), c.err);
    if (!c.err.empty()) continue;
    EXPECT_EQ(got.size(), c.len);
    const uint8_t n = static_cast<uint8_t>(c.len + 8);
    // The window id 9 goes into byte 5 and the requested length, header included, into byte 8: 66
    // or 69.
    EXPECT_EQ(f.dev->calls.back().cdb, (Bytes{0x25, 0x01, 0, 0, 0, 9, 0, 0, n, 0x40}));
  }
}

// A 32-byte flash log slot.
Bytes slot(uint32_t seq, uint8_t adapter, uint8_t key, uint8_t asc, uint8_t fru = 0) {
  // The bytes not set below stay 0, among them the counters, the ASCQ at offset 20 and the nine
  // raw bytes.
  Bytes b(32);
  b[0] = 0xAA;
  b[1] = static_cast<uint8_t>(seq >> 16);
  b[2] = static_cast<uint8_t>(seq >> 8);
  b[3] = static_cast<uint8_t>(seq);
  b[17] = adapter;
  b[18] = key;
  b[19] = asc;
  b[21] = fru;
  b[31] = 0x55;
  return b;
}

// An erased log gives no records. The mixed log is out of order and has an erased slot in the
// middle, so skipping, sorting and naming are checked together.
TEST(Service, DecodeFlashLog) {
  EXPECT_TRUE(DecodeFlashLog(Bytes(131072, 0xFF)).empty());
  Bytes log;
  // Slot 5 has only an ASC and slot 2 only a key, and each must count as an error; slots 3 and 4
  // have neither. Adapter codes 1 and 6 have no name.
  for (const Bytes& s : {slot(5, 9, 0, 0x60), slot(2, 1, 4, 0), Bytes(32, 0xFF), slot(3, 6, 0, 0), slot(4, 3, 0, 0)}) {
    log.insert(log.end(), s.begin(), s.end());
  }
  Bytes cut = slot(1, 0, 0, 0);
  // One byte short, the slot lacks its end marker. With sequence number 1 it would come first in
  // the result if it were decoded.
  log.insert(log.end(), cut.begin(), cut.begin() + 31);  // a partial slot is ignored
  const auto recs = DecodeFlashLog(log);
  ASSERT_EQ(recs.size(), 4u);
  EXPECT_EQ(recs[0].Seq, 2);
  EXPECT_EQ(recs[0].Adapter, "unknown");
  ASSERT_TRUE(recs[0].Error);
  EXPECT_EQ(recs[0].Error->Key, 4);
  EXPECT_EQ(recs[1].Seq, 3);
  EXPECT_EQ(recs[1].Adapter, "unknown");
  EXPECT_FALSE(recs[1].Error);
  // Without an error both error keys are missing. The nine zero bytes become twelve letters in
  // base64, without padding.
  EXPECT_EQ(base::json::Marshal(recs[1]),
            R"({"seq":3,"scans":0,"b":0,"aps":0,"d":0,"e":0,"adapter":"unknown","extra":"AAAAAAAAAAAA"})");
  EXPECT_EQ(recs[2].Adapter, "6-strip");
  EXPECT_EQ(recs[3].Seq, 5);
  ASSERT_TRUE(recs[3].Error);
  EXPECT_EQ(recs[3].Error->ASC, 0x60);
}

// The simulator's flash log, decoded, checked with jq.
TEST(Service, SimulatorFlashLog) {
  const auto recs = DecodeFlashLog(NewSim(2)->FlashLog());
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(recs[2].Seq, 3);
  EXPECT_EQ(recs[2].Scans, 1234);
  EXPECT_EQ(recs[2].Adapter, "6-strip (SA-21)");
  ASSERT_TRUE(recs[2].Error);
  // The info byte is 0 because the log does not store it. In FRU 0x23 the nibbles 2 and 3 give the
  // blue channel and step 3 of the message below.
  EXPECT_EQ(*recs[2].Error, (Sense{4, 0x60, 0, 0, 0x23}));
  EXPECT_EQ(recs[2].ErrorMsg.rfind("blue light source failed calibration (step 3): ", 0), 0u) << recs[2].ErrorMsg;
  // The checks above have already run at this point, so without jq only the look at the JSON from
  // outside is skipped.
  if (!testutil::haveTool("jq")) GTEST_SKIP() << "jq not installed";
  testutil::TempDir dir;
  const std::string path = dir.path() + "/log.json";
  testutil::writeFile(path, base::json::Marshal(recs));
  // The expected 35 is FRU 0x23 in decimal, and the raw bytes must decode to a length of 9.
  EXPECT_EQ(testutil::output("jq -c '[.[2].error.FRU == 35, (.[2].extra | @base64d | length == 9), length]' " + path),
            "[true,true,3]\n");
}

}  // namespace
}  // namespace pelorin::coolscan
