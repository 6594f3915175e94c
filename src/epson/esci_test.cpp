/*
 * Tests the ESC/I channel and its block parsers. Channel tests queue the scanner's answers on a
 * scripted pipe, call one method, and check the bytes sent, the error text or the log lines. Block
 * tests use hand-built bytes and need no pipe. Error texts are compared whole, so the prefixes
 * added at each level are part of what is tested.
 */
#include "epson/esci.h"

#include <gtest/gtest.h>

#include "base/testing/testutil.h"

#include "base/format.h"
#include "coolscan/testing/scripted.h"

namespace pelorin::epson {
namespace {

using coolscan::testing::ScriptedPipe;

// The hook captures this, so a copied Fixture would still log into the original's lines. The pipe
// is declared before e, which takes its address.
struct Fixture {
  ScriptedPipe pipe;
  std::vector<std::string> lines;
  esci e{&pipe, [this](const std::string& l) { lines.push_back(l); }};
};

TEST(EpsonESCI, SetWithParameters) {
  Fixture f;
  // One ACK for the command byte pair and one for the parameter block.
  f.pipe.Queue({ACK, ACK});
  const uint8_t one[1] = {1};
  f.e.set(ESC, 'e', std::span<const uint8_t>(one));
  EXPECT_EQ(f.pipe.written, (std::vector<uint8_t>{0x1B, 0x65, 0x01}));
  EXPECT_EQ(f.lines, std::vector<std::string>{"Ee 01: ok"});

  Fixture g;
  // The refusal comes second, so the error must name the parameters.
  g.pipe.Queue({ACK, NAK});
  try {
    g.e.set(ESC, 'e', std::span<const uint8_t>(one));
    FAIL();
  } catch (const base::Error& err) {
    EXPECT_EQ(err.Text(), "Ee parameters: scanner refused the command (NAK)");
    // Wrapping must keep errNAK recognisable, since callers test for it by identity.
    EXPECT_TRUE(base::Is(err, errNAK));
  }
  // The log line is written only after the second ACK.
  EXPECT_TRUE(g.lines.empty());

  Fixture h;
  h.pipe.Queue({NAK});
  EXPECT_EQ(testutil::errorText([&] { h.e.set(FS, 'W', std::span<const uint8_t>(one)); }),
            "FW: scanner refused the command (NAK)");
  EXPECT_EQ(h.pipe.written, (std::vector<uint8_t>{0x1C, 0x57}));  // no parameters after a refusal
}

TEST(EpsonESCI, SetWithoutParameters) {
  Fixture f;
  // Without parameters only one byte is read, so 0x99 stays queued until the second set takes it
  // for its own acknowledgement.
  f.pipe.Queue({ACK, 0x99});
  f.e.set(ESC, '@');
  EXPECT_EQ(f.pipe.written, (std::vector<uint8_t>{0x1B, 0x40}));
  EXPECT_EQ(f.pipe.readCalls, 1);
  EXPECT_TRUE(f.lines.empty());
  EXPECT_EQ(testutil::errorText([&] { f.e.set(ESC, '@'); }), "E@: expected ACK, got 0x99");
}

TEST(EpsonESCI, RawIO) {
  Fixture f;
  // A write that moves nothing and reports no error must end in an exception, not in a retry.
  f.pipe.writeResults.push_back({0, std::nullopt});
  EXPECT_EQ(testutil::errorText([&] { f.e.set(ESC, '@'); }), "E@: short write");
  Fixture g;
  // Queues a read that delivers zero bytes without an error, the end-of-file case.
  g.pipe.Queue({});
  EXPECT_EQ(testutil::errorText([&] { g.e.set(ESC, '@'); }), "E@: unexpected EOF");
  Fixture h;
  // The two-byte command then needs two writes, which exercises the loop in write.
  h.pipe.writeLimit = 1;  // one byte per send
  h.pipe.Queue({ACK});
  h.e.set(ESC, '@');
  EXPECT_EQ(h.pipe.writeCalls.size(), 2u);
  Fixture k;
  k.pipe.QueueError(base::Error("pipe broke"));
  // Called directly, readAck passes the pipe's error on with no command name added.
  EXPECT_EQ(testutil::errorText([&] { k.e.readAck(); }), "pipe broke");
}

TEST(EpsonESCI, Request) {
  Fixture f;
  // STX, status 0, length 2 in little-endian order, then two data bytes.
  f.pipe.Queue({0x02, 0x00, 0x02, 0x00, 0x00, 0x59});
  framedReply r = f.e.request('q');
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.data, (std::vector<uint8_t>{0x00, 0x59}));
  f.pipe.Queue({0x02, 0x00, 0x02, 0x00, 0x00, 0x59});
  EXPECT_DOUBLE_EQ(f.e.focusNow(), 2.5);

  Fixture g;
  // The three zeros only complete the four-byte head, so that the NAK in front is looked at.
  g.pipe.Queue({0x15, 0, 0, 0});
  try {
    g.e.request('q');
    FAIL();
  } catch (const base::Error& err) {
    EXPECT_EQ(err.Text(), "ESC q: scanner refused the command (NAK)");
    EXPECT_TRUE(base::Is(err, errNAK));
  }
  g.pipe.Queue({0x06, 0, 0, 0});
  EXPECT_EQ(testutil::errorText([&] { g.e.request('q'); }), "ESC q: reply starts 0x06, not STX");
  // A lone NAK is not enough: request always reads four bytes.
  g.pipe.Queue({0x15});
  EXPECT_EQ(testutil::errorText([&] { g.e.request('q'); }), "scripted pipe: nothing to read");
}

// Each case breaks one condition of focusNow: a status of 0x40, the first value refused; a single
// data byte; a first data byte that is not 0.
TEST(EpsonESCI, FocusNowRefusesOddReplies) {
  struct Case {
    std::vector<uint8_t> reply;
    std::string err;
  } cases[] = {
      {{0x02, 0x40, 0x02, 0x00, 0x00, 0x59}, "focus position: status 0x40, 00 59"},
      {{0x02, 0x00, 0x01, 0x00, 0x00}, "focus position: status 0x00, 00"},
      {{0x02, 0x00, 0x02, 0x00, 0x01, 0x59}, "focus position: status 0x00, 01 59"},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.pipe.Queue(c.reply);
    EXPECT_EQ(testutil::errorText([&] { f.e.focusNow(); }), c.err);
  }
}

TEST(EpsonESCI, FSRequest) {
  Fixture f;
  f.pipe.Queue({NAK, 1, 2, 3});
  try {
    f.e.fsRequest('F', 16);
    FAIL();
  } catch (const base::Error& err) {
    EXPECT_EQ(err.Text(), "FS F: scanner refused the command (NAK)");
    EXPECT_TRUE(base::Is(err, errNAK));
  }
  // The first byte alone decides, so the bytes after the NAK are never asked for.
  EXPECT_EQ(f.pipe.readCalls, 1);
  Fixture g;
  std::vector<uint8_t> st(16);
  // Warming up and a connected unit are states, not faults, so err() below must be empty.
  st[0] = 0x02;
  st[2] = 0x80;
  st[9] = 0x80;
  g.pipe.Queue(st);
  fsStatus s = g.e.scannerStatus();
  EXPECT_EQ(s.Main, 0x02);
  EXPECT_EQ(s.Unit, 0x80);
  EXPECT_EQ(s.B9, 0x80);
  EXPECT_FALSE(s.err());
  g.pipe.Queue({NAK});
  // Both levels add their prefix, scannerStatus outside fsRequest.
  EXPECT_EQ(testutil::errorText([&] { g.e.scannerStatus(); }), "status: FS F: scanner refused the command (NAK)");
}

// The cases fix the order of the checks. 0x83 has the lamp and lid bits set and the lamp wins; the
// next two also set the main error bit, yet the unit is named. In the last, 0x42 means busy and
// warming up, which is no error.
TEST(EpsonESCI, StatusErrors) {
  struct Case {
    uint8_t main, unit;
    std::string want;
  } cases[] = {
      {0x00, 0x83, "the transparency unit's lamp failed"},
      {0x80, 0x82, "the transparency unit (the lid) is open"},
      {0x80, 0xA0, "transparency unit error (status 0xa0)"},
      {0x80, 0x80, "scanner error (status 0x80)"},
      {0x42, 0x80, ""},
  };
  for (const auto& c : cases) {
    auto err = fsStatus{c.main, 0, c.unit, 0, 0}.err();
    EXPECT_EQ(err ? err->Text() : "", c.want);
  }
}

TEST(EpsonESCI, ScanParamsBlock) {
  scanParams p;
  p.ResMain = p.ResSub = 600;
  p.X = 10;
  p.Y = 20;
  p.W = 800;
  p.H = 1200;
  p.ColorMode = 0x13;
  p.Bits = 8;
  p.Option = 1;
  p.Lines = 36;
  p.Gamma = 3;
  p.FilmType = 0;
  auto b = p.bytes();
  // 600 is 0x0258, so it goes out as 58 02 00 00, and 1200 is 0x04B0, so B0 04 00 00. The list
  // ends at byte 37, the film type.
  std::vector<uint8_t> want = {0x58, 0x02, 0x00, 0x00, 0x58, 0x02, 0x00, 0x00, 0x0A, 0x00, 0x00, 0x00, 0x14,
                               0x00, 0x00, 0x00, 0x20, 0x03, 0x00, 0x00, 0xB0, 0x04, 0x00, 0x00, 0x13, 0x08,
                               0x01, 0x00, 0x24, 0x03, 0x00, 0x00, 0x01, 0x80, 0x00, 0x00, 0x00, 0x00};
  want.resize(64, 0);
  EXPECT_EQ(std::vector<uint8_t>(b.begin(), b.end()), want);
  EXPECT_EQ(parseScanParams(b), p);
  // A film type of 0 looks like the filler around it, so a second value proves the offset.
  p.FilmType = 2;
  EXPECT_EQ(p.bytes()[37], 2);
  // One byte short: all the fields are present, but the length must still be refused.
  EXPECT_THROW(parseScanParams(std::span(b).first(63)), std::exception);
}

// Always fills 80 bytes and then cuts to size, so a shorter block differs only in what is missing
// from its end. A size over 80 would add zeros.
std::vector<uint8_t> identityBlock(const std::string& name, size_t size) {
  std::vector<uint8_t> b(80, 0);
  b[0] = 'B';
  b[1] = '8';
  auto put = [&](size_t off, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[off + i] = static_cast<uint8_t>(v >> (8 * i));
  };
  put(4, 4800);
  put(8, 25);
  put(12, 12800);
  put(36, 28320);
  put(40, 46560);
  // Bit 1 is set in 0x87, which is what HasIR tests.
  b[44] = 0x87;
  std::string n = name;
  n.resize(16, ' ');
  std::copy(n.begin(), n.end(), b.begin() + 46);
  // The lowest value that counts as 16-bit; the test below uses 0x0F for the other side.
  b[67] = 0x10;
  put(68, 38400);
  put(72, 48000);
  b.resize(size);
  return b;
}

TEST(EpsonESCI, ExtendedIdentity) {
  auto r = parseExtIdentity(identityBlock("GT-X980", 80));
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.id.Model, "GT-X980");
  EXPECT_EQ(r.id.Level, "B8");
  EXPECT_EQ(r.id.Optical, 4800u);
  EXPECT_EQ(r.id.ResMin, 25u);
  EXPECT_EQ(r.id.GuideW, 38400u);
  EXPECT_EQ(r.id.GuideH, 48000u);
  EXPECT_TRUE(r.id.HasIR && r.id.Has16Bit && r.id.HasTPU);

  // The block holds a guide size, but this model is not on the list that has one.
  r = parseExtIdentity(identityBlock("GT-X820", 80));
  EXPECT_EQ(r.id.GuideW, 0u);
  EXPECT_EQ(r.id.Model, "GT-X820");

  auto nul = identityBlock("GT-X900", 80);
  // Replaces the spaces after the seven-letter name, bytes 53 to 61, with NULs, the other padding
  // that must be stripped.
  std::fill(nul.begin() + 53, nul.begin() + 62, 0);
  EXPECT_EQ(parseExtIdentity(nul).id.Model, "GT-X900");

  EXPECT_EQ(parseExtIdentity(identityBlock("GT-X980", 75)).id.GuideW, 0u);  // too short for the guide
  // 70 and 64 lie on either side of the 68 bytes needed to reach byte 67.
  EXPECT_TRUE(parseExtIdentity(identityBlock("GT-X980", 70)).id.Has16Bit);
  EXPECT_FALSE(parseExtIdentity(identityBlock("GT-X980", 64)).id.Has16Bit);
  auto low = identityBlock("GT-X980", 70);
  low[67] = 0x0F;
  EXPECT_FALSE(parseExtIdentity(low).id.Has16Bit);

  r = parseExtIdentity(identityBlock("GT-X980", 61));
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err->Text(), "extended identity: 61 bytes");

  auto nores = identityBlock("GT-X980", 80);
  // 4800 is 0x12C0, so clearing its two low bytes makes the whole field 0.
  nores[4] = nores[5] = 0;
  r = parseExtIdentity(nores);
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err->Text(), "extended identity: no resolution");
  EXPECT_EQ(r.id.Model, "GT-X980");  // the record comes back with the error
  EXPECT_EQ(r.id.TPUW, 28320u);
}

}  // namespace
}  // namespace pelorin::epson
