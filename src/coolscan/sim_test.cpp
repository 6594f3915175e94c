/*
 * Tests the scanner simulator by handing command blocks directly to Sim::Exec, with no USB framing
 * in between. The helper run() checks the reply count and returns the delivered bytes together
 * with the sense. An image scan depends on state built up in order: tone curves for the visible
 * colours, one window per id, SCAN, then READs of whole lines; sendCurves, setWindow and scan each
 * do one step and scanAll chains them. That state lives in the Sim, so command order matters
 * within a test, and several table tests build a new Sim per case. Some tests compare the replies
 * with what outside programs make of them and are skipped where those are not installed.
 */
#include "coolscan/sim.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <random>
#include <thread>

#include "base/bytes.h"
#include "base/format.h"
#include "base/testing/testutil.h"
#include "coolscan/commands.h"

namespace pelorin::coolscan {
namespace {

using Bytes = std::vector<uint8_t>;

const Sense kGood{};
const Sense kBecomingReady{2, 0x04, 0x01, 0, 0};
const Sense kNoFilm{2, 0x3A, 0, 0, 0};
const Sense kInvalidField{5, 0x24, 0, 0, 0};
const Sense kInvalidOpcode{5, 0x20, 0, 0, 0};
const Sense kSequenceError{5, 0x2C, 0, 0, 0};
// Key 9 and ASC 0x80 lie in the ranges that SCSI leaves to vendors, so this sense has no standard
// text.
const Sense kReissue{9, 0x80, 0x06, 0, 0};

struct Answer {
  Bytes data;  // the bytes delivered (count long)
  Sense sense;
};

// Sends one command with a zero-filled reply buffer of inLen bytes and trims that buffer to the
// count reported. A command that is refused with count 0 therefore gives empty data, which
// VendorOperations relies on.
Answer run(Sim& s, const CDB& cdb, const Bytes& out = {}, size_t inLen = 0) {
  Bytes in(inLen);
  const ExecResult r = s.Exec(cdb, out, in);
  EXPECT_FALSE(r.err);
  EXPECT_GE(r.count, 0);
  EXPECT_LE(static_cast<size_t>(r.count), inLen);
  in.resize(static_cast<size_t>(r.count));
  return {in, r.sense};
}

// A window descriptor with its 8-byte header (58 bytes, or 66 on the
// LS-40 when asked).
struct Win {
  uint8_t id = 1;
  int resX = 2900, resY = 2900;
  // Positions and sizes are in units of the optical resolution, whatever resX and resY are: a
  // width of 100 gives 100 pixels at 2900 dpi and 10 at 290 dpi.
  uint32_t x = 0, y = 0, w = 100, h = 10;
  int bits = 12;
  int samples = 1;
  uint32_t exposure = 120000;
  // Length of the whole message: 8 header bytes and a descriptor of 50 bytes, or 58 in the long
  // form.
  size_t len = 58;
  uint8_t flags41 = 0x01;
};
// Builds the SET WINDOW data as an 8-byte header and a descriptor whose fields sit at fixed
// offsets; each resize fills the gap before the next field with zeros. Offsets in the descriptor
// are 8 lower than in the message.
Bytes windowBytes(const Win& w) {
  std::string b(w.len, '\0');
  // The header gives the length of the descriptor without the header itself: 50 for a message of
  // 58 bytes.
  b[7] = static_cast<char>(w.len - 8);
  std::string d;
  d.push_back(static_cast<char>(w.id));
  d.push_back(0);
  base::PutBE16(d, static_cast<uint16_t>(w.resX));
  base::PutBE16(d, static_cast<uint16_t>(w.resY));
  base::PutBE32(d, w.x);
  base::PutBE32(d, w.y);
  base::PutBE32(d, w.w);
  base::PutBE32(d, w.h);
  // The fields so far end at byte 22; the padding puts the bit depth at byte 26.
  d.resize(26);
  d.push_back(static_cast<char>(w.bits));
  d.resize(40);
  // The high half of byte 40 holds the sample count less one, so 1 sample gives 0x00 and 4 samples
  // give 0x30.
  d.push_back(static_cast<char>((w.samples - 1) << 4));
  d.push_back(static_cast<char>(w.flags41));
  d.resize(46);
  // Fills descriptor bytes 46 to 49, which are message bytes 54 to 57. GetWindow reads the
  // exposure back at 54.
  base::PutBE32(d, w.exposure);
  // Exactly 50 bytes are replaced by 50, so the message keeps the length w.len. In the long form
  // the last 8 bytes stay zero.
  b.replace(8, d.size(), d);
  return Bytes(b.begin(), b.end());
}

// The CDB length comes from the bytes built, so a window with an unusual len arrives as a
// consistent message and is refused for that length, not for a mismatch.
Sense setWindow(Sim& s, const Win& w) {
  const Bytes b = windowBytes(w);
  return run(s, cdbSetWindow(static_cast<uint32_t>(b.size()), 0x80), b).sense;
}

// One 16-bit word for each of the 4096 12-bit input values, 8192 bytes in all. Multiplying by 16
// spreads the input over 16 bits: 4095 becomes 65520.
Bytes identityCurve() {
  std::string b;
  for (uint32_t k = 0; k < 4096; ++k) base::PutBE16(b, static_cast<uint16_t>(k * 16));
  return Bytes(b.begin(), b.end());
}

// A failed ASSERT leaves only this helper, not the test that called it. Infrared gets no curve
// because a scan does not need one for it.
void sendCurves(Sim& s) {
  for (uint8_t ch : {chRed, chGreen, chBlue}) {
    ASSERT_EQ(run(s, cdbSend(dtToneCurve, ch, 8192), identityCurve()).sense, kGood);
  }
}

Sense scan(Sim& s, const Bytes& ids) { return run(s, cdbScan(static_cast<uint8_t>(ids.size())), ids).sense; }

// Sets one window per id with the geometry of w (and the exposure of that
// id), starts the scan and reads all its lines, one READ per line.
// Returns the samples as [line][pass][channel][pixel] flattened.
std::vector<uint16_t> scanAll(Sim& s, Win w, const Bytes& ids, const std::map<uint8_t, uint32_t>& exposure) {
  sendCurves(s);
  for (uint8_t id : ids) {
    w.id = id;
    w.exposure = exposure.contains(id) ? exposure.at(id) : 120000;
    EXPECT_EQ(setWindow(s, w), kGood);
  }
  EXPECT_EQ(scan(s, ids), kGood);
  // Integer division, as for the lines below: 290 dpi takes every 10th unit, so a width of 2842
  // gives 284 pixels and a height of 4351 gives 435 lines. The 2900 ties this helper to the LS-40.
  const int step = 2900 / w.resX;
  const size_t pixels = w.w / step;
  // A line holds one row per id, with 2 bytes per sample: 4 ids of 284 pixels at 1 sample make
  // 2272 bytes. READ accepts only whole lines, so this has to agree with the simulator.
  const size_t line = ids.size() * pixels * w.samples * 2;
  std::vector<uint16_t> v;
  for (uint32_t y = 0; y < w.h / (2900 / w.resY); ++y) {
    const Answer a = run(s, cdbRead(dtImage, 0, static_cast<uint32_t>(line), 0), {}, line);
    EXPECT_EQ(a.sense, kGood);
    // The samples arrive high byte first. The bound k + 1 keeps the loop inside an empty or odd
    // reply, which can occur because the EXPECT above does not stop the test.
    for (size_t k = 0; k + 1 < a.data.size(); k += 2) v.push_back(static_cast<uint16_t>(a.data[k] << 8 | a.data[k + 1]));
  }
  return v;
}

TEST(Sim, Identity) {
  auto ls40 = NewSim(2);
  auto ls2000 = NewSim(4);
  EXPECT_EQ(ls40->Transport(), "USB (simulated)");
  // A model number that is neither 2 nor 4 also answers with the USB transport.
  EXPECT_EQ(NewSim(7)->Transport(), "USB (simulated)");
  EXPECT_EQ(ls2000->Transport(), "SCSI (simulated)");
  const Answer std40 = run(*ls40, cdbInquiry(), {}, 36);
  // Standard INQUIRY data has the vendor in bytes 8 to 15, the product in 16 to 31 and the
  // revision in 32 to 35, padded with spaces. That makes the 28 characters compared here.
  EXPECT_EQ(std::string(std40.data.begin() + 8, std40.data.end()), "Nikon   LS-40 ED        1.02");
  const Answer std2000 = run(*ls2000, cdbInquiry(), {}, 255);
  EXPECT_EQ(std2000.data.size(), 36u);
  EXPECT_EQ(std::string(std2000.data.begin() + 16, std2000.data.begin() + 32), "LS-2000         ");
  // Replies are cut to the buffer.
  EXPECT_EQ(run(*ls40, cdbInquiry(), {}, 10).data.size(), 10u);
}

TEST(Sim, LimitsPage) {
  struct Case {
    int model;
    uint32_t res, boundX, length;
  };
  // Both models cover the same size at their own resolution: 2842 / 2900 and 2646 / 2700 are 0.98
  // inch, and the lengths are 9 inches and 6 units.
  for (const Case& c : {Case{2, 2900, 2842, 26106}, Case{4, 2700, 2646, 24306}}) {
    auto s = NewSim(c.model);
    const Bytes p = run(*s, cdbInquiryPage(0xC1, 255), {}, 255).data;
    ASSERT_EQ(p.size(), 92u);
    // 0x58 is 88, the number of bytes after the 4-byte page header in a page of 92.
    EXPECT_EQ(p[3], 0x58);
    EXPECT_EQ(base::BE16(p, 18), c.res);
    EXPECT_EQ(base::BE16(p, 20), c.res);
    EXPECT_EQ(base::BE16(p, 22), c.res / 10);
    EXPECT_EQ(base::BE32(p, 36), c.boundX);
    EXPECT_EQ(base::BE16(p, 40), c.res);
    EXPECT_EQ(base::BE16(p, 42), c.res);
    EXPECT_EQ(base::BE16(p, 44), c.res / 10);
    EXPECT_EQ(base::BE32(p, 58), c.length);
    EXPECT_EQ(p[75], 6);
    EXPECT_EQ(base::BE16(p, 76), 0);
    EXPECT_EQ(base::BE16(p, 78), 800);
    EXPECT_EQ(p[82], 12);
    const Bytes d1 = run(*s, cdbInquiryPage(0xD1, 255), {}, 255).data;
    ASSERT_EQ(d1.size(), 28u);
    EXPECT_EQ(d1[1], 0xD1);
    EXPECT_EQ(d1[5], c.model == 4 ? 0x52 : 0x42);
    // Page 0 lists the supported pages, here 3 of them. Page 0x80 is not in the list, and the next
    // line expects it to be refused.
    EXPECT_EQ(run(*s, cdbInquiryPage(0x00, 255), {}, 255).data, (Bytes{0, 0, 0, 3, 0, 0xC1, 0xD1}));
    EXPECT_EQ(run(*s, cdbInquiryPage(0x80, 255), {}, 255).sense, kInvalidField);
  }
}

TEST(Sim, InquiryDecodedBySg3Utils) {
  if (!testutil::haveTool("sg_inq") || !testutil::haveTool("sg_vpd")) GTEST_SKIP() << "sg3-utils is not installed";
  testutil::TempDir dir;
  for (int model : {2, 4}) {
    auto s = NewSim(model);
    const Bytes std = run(*s, cdbInquiry(), {}, 36).data;
    testutil::writeFile(dir / "inq", std::string(std.begin(), std.end()));
    const std::string inq = testutil::output("sg_inq --raw --page=sinq --inhex=" + dir / "inq" + " 2>&1");
    EXPECT_NE(inq.find("Nikon"), std::string::npos) << inq;
    EXPECT_NE(inq.find(model == 4 ? "LS-2000" : "LS-40 ED"), std::string::npos) << inq;
    EXPECT_NE(inq.find("1.02"), std::string::npos) << inq;
    const Bytes p0 = run(*s, cdbInquiryPage(0, 255), {}, 255).data;
    testutil::writeFile(dir / "vpd", std::string(p0.begin(), p0.end()));
    const std::string vpd = testutil::output("sg_vpd --raw --inhex=" + dir / "vpd" + " --page=0 2>&1");
    EXPECT_NE(vpd.find("0xc1"), std::string::npos) << vpd;
    EXPECT_NE(vpd.find("0xd1"), std::string::npos) << vpd;
  }
}

// Drives the simulator into each of its senses and has sg3-utils name them
// as fixed-format sense data.
TEST(Sim, SensesDecodedBySg3Utils) {
  if (!testutil::haveTool("sg_decode_sense")) GTEST_SKIP() << "sg3-utils is not installed";
  auto s = NewSim(2);
  struct Case {
    Sense sense;
    std::string want;
  };
  sendCurves(*s);
  ASSERT_EQ(setWindow(*s, Win{}), kGood);
  ASSERT_EQ(scan(*s, {1}), kGood);
  const Sense becoming = run(*s, cdbTestUnitReady()).sense;
  // Drops the scan just started. Without this the image READ below would find a running scan and
  // could not produce the sequence error.
  run(*s, cdbAbort());
  const Sense invalidField = run(*s, cdbSetWindow(3, 0), {1, 2, 3}).sense;
  const Sense invalidOpcode = run(*s, cdbWriteBuffer(2, 0, 0, 0)).sense;
  const Sense sequence = run(*s, cdbRead(dtImage, 0, 200, 0), {}, 200).sense;
  // The executed eject leaves two busy answers. The two polls whose results are ignored use them
  // up, and the third reports the missing film.
  run(*s, cdbSetOperation(vopEject, 13), Bytes(13, 0));
  run(*s, cdbExecute());
  run(*s, cdbTestUnitReady());
  run(*s, cdbTestUnitReady());
  const Sense noFilm = run(*s, cdbTestUnitReady()).sense;
  const Case cases[] = {
      {becoming, "Logical unit is in process of becoming ready"},
      {noFilm, "Medium not present"},
      {invalidField, "Invalid field in cdb"},
      {invalidOpcode, "Invalid command operation code"},
      {sequence, "Command sequence error"},
  };
  for (const Case& c : cases) {
    // Fixed-format sense data has the key in byte 2, the additional length in byte 7 and ASC and
    // ASCQ in bytes 12 and 13. The additional length 0x0a makes 8 + 10 = 18 bytes.
    const std::string fixed =
        base::Sprintf("70 00 %02x 00 00 00 00 0a 00 00 00 00 %02x %02x 00 00 00 00", c.sense.Key, c.sense.ASC, c.sense.ASCQ);
    const std::string out = testutil::output("sg_decode_sense " + fixed);
    EXPECT_NE(out.find("Additional sense: " + c.want), std::string::npos) << out;
  }
}

// The busy state runs down by polling, not by time: each TEST UNIT READY uses up one answer. A
// scan leaves one busy answer and an executed vendor operation leaves two.
TEST(Sim, BusyAfterScanAndVendorExecute) {
  auto s = NewSim(2);
  EXPECT_EQ(run(*s, cdbTestUnitReady()).sense, kGood);
  sendCurves(*s);
  ASSERT_EQ(setWindow(*s, Win{}), kGood);
  ASSERT_EQ(scan(*s, {1}), kGood);
  EXPECT_EQ(run(*s, cdbTestUnitReady()).sense, kBecomingReady);
  EXPECT_EQ(run(*s, cdbTestUnitReady()).sense, kGood);
  ASSERT_EQ(run(*s, cdbSetOperation(vopInitialise, 13), Bytes(13, 0)).sense, kGood);
  ASSERT_EQ(run(*s, cdbExecute()).sense, kGood);
  EXPECT_EQ(run(*s, cdbTestUnitReady()).sense, kBecomingReady);
  EXPECT_EQ(run(*s, cdbTestUnitReady()).sense, kBecomingReady);
  EXPECT_EQ(run(*s, cdbTestUnitReady()).sense, kGood);
}

TEST(Sim, ScanChecks) {
  struct Case {
    const char* name;
    std::function<void(Sim&)> setup;
    CDB cdb;
    Bytes ids;
    Sense want;
  };
  // Returns a setup step that sends the curves and then sets the windows. The lambda captures wins
  // by copy because the parameter is gone when the step runs.
  auto curvesAnd = [](std::vector<Win> wins) {
    return [wins](Sim& s) {
      sendCurves(s);
      for (const Win& w : wins) ASSERT_EQ(setWindow(s, w), kGood);
    };
  };
  Win ir;
  ir.id = 9;
  // SET WINDOW accepts a Y resolution of 0 or 5800, as the ASSERT in curvesAnd requires; the
  // refusal comes from SCAN. The X resolution is checked by SET WINDOW instead, see
  // SetWindowChecks.
  Win resY0;
  resY0.resY = 0;
  Win resYHigh;
  resYHigh.resY = 5800;
  Win narrow;
  // 2900 / 1000 is cut to a step of 2, and a width of 1 divided by 2 gives no pixels. The window
  // itself is valid, and SCAN refuses the empty line.
  narrow.resX = 1000;  // step 2
  narrow.w = 1;
  const Case cases[] = {
      {"no tone curve", [](Sim& s) { ASSERT_EQ(setWindow(s, Win{}), kGood); }, cdbScan(1), {1}, kInvalidField},
      {"infrared alone needs none", [ir](Sim& s) { ASSERT_EQ(setWindow(s, ir), kGood); }, cdbScan(1), {9}, kGood},
      {"count differs", curvesAnd({Win{}}), cdbScan(2), {1}, kInvalidField},
      {"window not set", curvesAnd({Win{}}), cdbScan(2), {1, 2}, kInvalidField},
      {"no ids", curvesAnd({Win{}}), cdbScan(0), {}, kInvalidField},
      {"Y resolution 0", curvesAnd({resY0}), cdbScan(1), {1}, kInvalidField},
      {"Y resolution above the optical", curvesAnd({resYHigh}), cdbScan(1), {1}, kInvalidField},
      {"zero-width lines", curvesAnd({narrow}), cdbScan(1), {1}, kInvalidField},
      {"good", curvesAnd({Win{}}), cdbScan(1), {1}, kGood},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = NewSim(2);
    c.setup(*s);
    EXPECT_EQ(run(*s, c.cdb, c.ids).sense, c.want);
  }
}

TEST(Sim, ReissueOnceAndNoFilm) {
  auto s = NewSim(2);
  sendCurves(*s);
  ASSERT_EQ(setWindow(*s, Win{}), kGood);
  // The flag works once: the next SCAN answers with the reissue sense and clears it, and the same
  // SCAN sent again succeeds.
  s->SetReissueOnce(true);
  EXPECT_EQ(scan(*s, {1}), kReissue);
  EXPECT_FALSE(s->ReissueOnce());
  EXPECT_EQ(scan(*s, {1}), kGood);
  // Eject: once the busy count has run out there is no film, and the flag
  // waits for film.
  ASSERT_EQ(run(*s, cdbSetOperation(vopEject, 13), Bytes(13, 0)).sense, kGood);
  ASSERT_EQ(run(*s, cdbExecute()).sense, kGood);
  for (int i = 0; i < 3; ++i) run(*s, cdbTestUnitReady());
  EXPECT_EQ(run(*s, cdbTestUnitReady()).sense, kNoFilm);
  s->SetReissueOnce(true);
  // Missing film is checked before the flag, so this SCAN leaves the flag set. It is used up by
  // the SCAN after the load below.
  EXPECT_EQ(scan(*s, {1}), kNoFilm);
  EXPECT_TRUE(s->ReissueOnce());
  ASSERT_EQ(run(*s, cdbSetOperation(vopLoad, 13), Bytes(13, 0)).sense, kGood);
  ASSERT_EQ(run(*s, cdbExecute()).sense, kGood);
  // No poll comes between the load and this SCAN: the busy answers left by the execute do not hold
  // up a SCAN.
  EXPECT_EQ(scan(*s, {1}), kReissue);
}

TEST(Sim, ReadChecks) {
  auto s = NewSim(2);
  EXPECT_EQ(run(*s, cdbRead(dtImage, 0, 200, 0), {}, 200).sense, kSequenceError);
  sendCurves(*s);
  Win w;
  w.w = 100;
  w.h = 3;
  ASSERT_EQ(setWindow(*s, w), kGood);
  ASSERT_EQ(scan(*s, {1}), kGood);
  // 100 pixels of 2 bytes for a single window. The scan has 3 such lines.
  const uint32_t line = 200;
  // The CDB length is what counts in lines: 300 bytes are refused although the buffer has room for
  // 400.
  EXPECT_EQ(run(*s, cdbRead(dtImage, 0, line * 3 / 2, 0), {}, line * 2).sense, kInvalidField);  // 1.5 lines
  EXPECT_EQ(run(*s, cdbRead(dtImage, 0, line * 4, 0), {}, line * 4).sense, kInvalidField);      // more than left
  EXPECT_EQ(run(*s, cdbRead(dtImage, 0, line, 0), {}, line - 1).sense, kInvalidField);          // small buffer
  EXPECT_EQ(run(*s, cdbRead(dtImage, 0, 0, 0), {}, line).sense, kInvalidField);                 // no lines
  // The four refused reads above have used up no lines, so two lines can be read now and one is
  // left after them.
  const Answer two = run(*s, cdbRead(dtImage, 0, line * 2, 0), {}, line * 2);
  EXPECT_EQ(two.sense, kGood);
  EXPECT_EQ(two.data.size(), line * 2);
  EXPECT_EQ(run(*s, cdbRead(dtImage, 0, line * 2, 0), {}, line * 2).sense, kInvalidField);  // one left
  EXPECT_EQ(run(*s, cdbRead(dtImage, 0, line, 0), {}, line).sense, kGood);
  // With the last line read the scan is over, so a further READ is a sequence error and no longer
  // an invalid field.
  EXPECT_EQ(run(*s, cdbRead(dtImage, 0, line, 0), {}, line).sense, kSequenceError);
  // The vendor stop drops a running scan.
  ASSERT_EQ(scan(*s, {1}), kGood);
  EXPECT_EQ(run(*s, cdbAbort()).sense, kGood);
  EXPECT_EQ(run(*s, cdbRead(dtImage, 0, line, 0), {}, line).sense, kSequenceError);
}

TEST(Sim, SetWindowChecks) {
  struct Case {
    const char* name;
    int model;
    Win w;
    Sense want;
  };
  auto with = [](auto f) {
    Win w;
    f(w);
    return w;
  };
  // The LS-2000 case with 4 samples also lowers the resolution, because the default of 2900 is
  // above that model's 2700 and would be refused for that reason.
  const Case cases[] = {
      {"plain", 2, Win{}, kGood},
      {"LS-40 long form", 2, with([](Win& w) { w.len = 66; }), kGood},
      {"LS-2000 refuses the long form", 4, with([](Win& w) { w.len = 66; }), kInvalidField},
      {"other length", 2, with([](Win& w) { w.len = 60; }), kInvalidField},
      {"4 samples on the LS-40", 2, with([](Win& w) { w.samples = 4; }), kInvalidField},
      {"4 samples on the LS-2000", 4, with([](Win& w) { w.samples = 4; w.resX = w.resY = 2700; }), kGood},
      {"X resolution 0", 2, with([](Win& w) { w.resX = 0; }), kInvalidField},
      {"X resolution above the optical", 2, with([](Win& w) { w.resX = 2901; }), kInvalidField},
      {"8 bits", 2, with([](Win& w) { w.bits = 8; }), kGood},
      {"10 bits", 2, with([](Win& w) { w.bits = 10; }), kInvalidField},
      {"byte 41 bit 0 clear", 2, with([](Win& w) { w.flags41 = 0x02; }), kInvalidField},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = NewSim(c.model);
    EXPECT_EQ(setWindow(*s, c.w), c.want);
  }
  // The descriptor length byte must match.
  auto s = NewSim(2);
  Bytes b = windowBytes(Win{});
  // Claims a 58-byte descriptor while only 50 bytes follow the header.
  b[7] = 58;
  EXPECT_EQ(run(*s, cdbSetWindow(58, 0x80), b).sense, kInvalidField);
}

TEST(Sim, GetWindow) {
  auto s = NewSim(2);
  EXPECT_EQ(run(*s, cdbGetWindow(1, 58, 0), {}, 58).sense, kInvalidField);
  Win w;
  w.id = 3;
  // Four different bytes, so that a wrong byte order or offset shows in the value read back.
  w.exposure = 0x01020304;
  ASSERT_EQ(setWindow(*s, w), kGood);
  // Asks for more than there is: the reply stops at the 58 bytes of the stored window.
  const Bytes plain = run(*s, cdbGetWindow(3, 100, 0), {}, 100).data;
  ASSERT_EQ(plain.size(), 58u);
  EXPECT_EQ(plain[7], 50);
  EXPECT_EQ(plain[8], 3);
  EXPECT_EQ(base::BE32(plain, 54), 0x01020304u);
  // 0x40 asks for the live form, which is 66 bytes on the LS-40. It adds the two converter values,
  // 96 and 40 plus the channel index, and the gain after the fields of the stored window.
  const Bytes live = run(*s, cdbGetWindow(3, 100, 0x40), {}, 100).data;
  ASSERT_EQ(live.size(), 66u);
  EXPECT_EQ(live[7], 58);
  EXPECT_EQ(live[59], 98);  // blue: channel index 2
  EXPECT_EQ(live[60], 42);
  EXPECT_EQ(live[65], 1);
  EXPECT_EQ(base::BE32(live, 54), 0x01020304u);
  // Live windows need not exist; infrared is channel index 3.
  auto t = NewSim(4);
  const Bytes l2 = run(*t, cdbGetWindow(9, 100, 0x40), {}, 100).data;
  // The live form of the LS-2000 is 3 bytes longer, and the second value and the gain sit further
  // back: at 63 and 68 instead of 60 and 65.
  ASSERT_EQ(l2.size(), 69u);
  EXPECT_EQ(l2[7], 61);
  EXPECT_EQ(l2[8], 9);
  EXPECT_EQ(l2[59], 99);
  EXPECT_EQ(l2[63], 43);
  EXPECT_EQ(l2[68], 1);
  // Window 9 was not set on this simulator, so its exposure reads 0.
  EXPECT_EQ(base::BE32(l2, 54), 0u);
}

TEST(Sim, SendChecks) {
  struct Case {
    const char* name;
    int model;
    CDB cdb;
    Bytes out;
    Sense want;
  };
  // A frame table is a 4-byte header and 6 slots of 8 bytes, 52 bytes in all. Byte 1 counts the 50
  // bytes after the first word, and byte 2 is the number of frames.
  Bytes table(52, 0);
  table[1] = 50;
  table[2] = 6;
  // The first word of the boundaries counts the whole message including itself, so 6 bytes must
  // say 6 and the case that says 8 is refused.
  const Case cases[] = {
      {"tone curve", 2, cdbSend(dtToneCurve, 1, 8192), identityCurve(), kGood},
      {"short tone curve", 2, cdbSend(dtToneCurve, 1, 8190), Bytes(8190, 0), kInvalidField},
      {"boundaries", 2, cdbSend(dtBoundaries, 0, 6), {0, 6, 0, 0, 0, 0}, kGood},
      {"boundaries with another length", 2, cdbSend(dtBoundaries, 0, 6), {0, 8, 0, 0, 0, 0}, kInvalidField},
      {"three bytes of boundaries", 2, cdbSend(dtBoundaries, 0, 3), {0, 3, 0}, kInvalidField},
      {"frame table", 2, cdbSend(dtFrameTable, 0, 52), table, kGood},
      {"frame table of another length", 2, cdbSend(dtFrameTable, 0, 60), Bytes(60, 0), kInvalidField},
      {"frame table on the LS-2000", 4, cdbSend(dtFrameTable, 0, 52), table, kInvalidField},
      {"unknown type", 2, cdbSend(0x42, 0, 4), Bytes(4, 0), kInvalidField},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = NewSim(c.model);
    EXPECT_EQ(run(*s, c.cdb, c.out).sense, c.want);
  }
}

// WRITE BUFFER is not simulated: memory writes fail clearly.
TEST(Sim, WriteBufferNotSimulated) {
  auto s = NewSim(2);
  EXPECT_EQ(run(*s, cdbWriteBuffer(2, 0, 0x400528, 4), {1, 2, 3, 4}).sense, kInvalidOpcode);
  // A refused command does not count as a write.
  EXPECT_EQ(s->Writes(), 0);
}

TEST(Sim, MalformedCommands) {
  auto s = NewSim(2);
  // An empty CDB has no opcode to look at and is answered like an unknown one.
  EXPECT_EQ(run(*s, {}).sense, kInvalidOpcode);
  EXPECT_EQ(run(*s, {0x99, 0, 0, 0, 0, 0}).sense, kInvalidOpcode);
  // This CDB and the next two have a known opcode but are shorter than it needs: INQUIRY takes 6
  // bytes and READ(10) takes 10.
  EXPECT_EQ(run(*s, {0x12, 0, 0}, {}, 36).sense, kInvalidField);
  EXPECT_EQ(run(*s, {0x28, 0, 0, 0, 0, 0}, {}, 36).sense, kInvalidField);
  EXPECT_EQ(run(*s, {0xC1}).sense, kInvalidField);
  // Refused commands are counted too, under their first byte. The empty CDB has none, so the five
  // calls leave four entries.
  const auto counts = s->Commands();
  EXPECT_EQ(counts.at(0x99), 1);
  EXPECT_EQ(counts.at(0x12), 1);
  EXPECT_EQ(counts.at(0x28), 1);
  EXPECT_EQ(counts.at(0xC1), 1);
  EXPECT_EQ(counts.size(), 4u);
}

// A vendor operation takes two commands: cdbSetOperation announces it with its parameters and
// cdbExecute carries it out. An execute uses up the announced operation, so the next one needs a
// new announcement.
TEST(Sim, VendorOperations) {
  auto s = NewSim(2);
  auto param = [&](uint8_t code) { return run(*s, cdbGetParameter(code), {}, 13); };
  EXPECT_EQ(run(*s, cdbExecute()).sense, kInvalidField);  // nothing announced
  EXPECT_EQ(base::BE32(param(paramFocus).data, 1), 400u);
  // The focus is the big-endian number in parameter bytes 1 to 4: 0x0000012C is 300. Reading the
  // parameter back gives it at the same offset.
  ASSERT_EQ(run(*s, cdbSetOperation(vopSetFocus, 9), {0, 0, 0, 0x01, 0x2C, 0, 0, 0, 0}).sense, kGood);
  ASSERT_EQ(run(*s, cdbExecute()).sense, kGood);
  EXPECT_EQ(base::BE32(param(paramFocus).data, 1), 300u);
  EXPECT_EQ(base::BE16(param(0x41).data, 3), 300u);
  // A set-focus with fewer than five parameter bytes is refused and keeps
  // the focus.
  ASSERT_EQ(run(*s, cdbSetOperation(vopSetFocus, 4), {0, 0, 0, 0x01}).sense, kGood);
  // The announcement with 4 bytes was accepted; the missing byte is noticed on execute. That
  // failed execute still uses up the operation, as the second one below shows.
  EXPECT_EQ(run(*s, cdbExecute()).sense, kInvalidField);
  EXPECT_EQ(base::BE32(param(paramFocus).data, 1), 300u);
  EXPECT_EQ(run(*s, cdbExecute()).sense, kInvalidField);  // consumed
  ASSERT_EQ(run(*s, cdbSetOperation(vopAutoFocus, 9), Bytes(9, 0)).sense, kGood);
  ASSERT_EQ(run(*s, cdbExecute()).sense, kGood);
  EXPECT_EQ(base::BE32(param(paramFocus).data, 1), 512u);

  struct Case {
    uint8_t code;
    Bytes want;  // empty: refused
  };
  // In the 0xB3 reply, FF FF FF FD is -3 as a big-endian signed number. Code 0x77 is answered with
  // zeros, while the codes with an empty want are refused.
  const Case cases[] = {
      {0x40, {0, 0, 0, 0x04, 0xD2, 0, 0, 0, 0, 0, 0, 0, 0}},
      {0x42, {0, 0, 0, 0x85, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {0xB3, {0, 0xFF, 0xFF, 0xFF, 0xFD, 0, 0, 0, 0, 0, 0, 0, 0}},
      {0xC0, {0, 0, 0, 0x04, 0xB0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {0x77, Bytes(13, 0)},
      {0x44, {}}, {0x80, {}}, {0xB0, {}}, {0xB1, {}}, {0xD0, {}}, {0xD1, {}}, {0xD5, {}},
  };
  for (const Case& c : cases) {
    const Answer a = param(c.code);
    EXPECT_EQ(a.sense, c.want.empty() ? kInvalidField : kGood) << int(c.code);
    EXPECT_EQ(a.data, c.want) << int(c.code);
  }
}

TEST(Sim, FramePlacement) {
  Win w;
  w.w = 2842;
  w.h = 1;
  // A frame table whose slot 1 has 9 perforations instead of 8: a window
  // at slot 1's start reads the strip 8 perforations further on.
  auto moved = NewSim(2);
  Bytes table(52, 0);
  table[1] = 50;
  table[2] = 6;
  for (uint32_t i = 0; i < 6; ++i) {
    std::string slot;
    base::PutBE32(slot, i * 26106);
    base::PutBE16(slot, static_cast<uint16_t>(i == 1 ? 9 : i * 8));
    // The start position and the perforation word take 6 bytes; the last two, the fine step, stay
    // 0.
    slot.resize(8);
    std::copy(slot.begin(), slot.end(), table.begin() + 4 + 8 * i);
  }
  ASSERT_EQ(run(*moved, cdbSend(dtFrameTable, 0, 52), table).sense, kGood);
  w.y = 26106;
  const auto got = scanAll(*moved, w, {1, 2, 3}, {});
  auto plain = NewSim(2);
  // 8 perforations of 4.75 mm are 38 mm, which is 4338.6 units at 2900 dpi, cut to 4338.
  w.y = 4338;
  const auto want = scanAll(*plain, w, {1, 2, 3}, {});
  EXPECT_EQ(got, want);
  // A frame where the table put it reads in place; so does everything
  // before slot 1.
  auto same = NewSim(2);
  // Byte 17 is the low byte of slot 1's perforation word: 4 header bytes, 8 for slot 0 and 5 into
  // slot 1. It restores the regular 8.
  table[4 + 8 + 5] = 8;
  ASSERT_EQ(run(*same, cdbSend(dtFrameTable, 0, 52), table).sense, kGood);
  w.y = 26106;
  EXPECT_EQ(scanAll(*same, w, {1}, {}), scanAll(*NewSim(2), w, {1}, {}));
  // A table claiming more frames than it has slots reads only its slots.
  auto wild = NewSim(2);
  table[2] = 255;
  ASSERT_EQ(run(*wild, cdbSend(dtFrameTable, 0, 52), table).sense, kGood);
  // One line of one channel. The frame count of 255 must not lead to a lookup beyond the six
  // slots.
  EXPECT_EQ(scanAll(*wild, w, {1}, {}).size(), 2842u);
}

// The exposures that keep each colour of the strip's film base well inside
// the 12-bit range.
const std::map<uint8_t, uint32_t> kExposure{{1, 120000}, {2, 200000}, {3, 350000}};

// Averages one channel over the ring from r0 up to but not including r1 around (cx, cy); r0 = 0
// gives a disc. The samples are ordered by line, channel and pixel, with one sample per pixel. The
// ring must contain at least one pixel, or the division is 0 / 0.
double meanWhere(const std::vector<uint16_t>& v, size_t channels, size_t ch, size_t pixels, double cx, double cy,
                 double r0, double r1) {
  double sum = 0;
  int n = 0;
  const size_t lines = v.size() / channels / pixels;
  for (size_t y = 0; y < lines; ++y) {
    for (size_t x = 0; x < pixels; ++x) {
      const double d = std::hypot(x - cx, y - cy);
      if (d >= r0 && d < r1) {
        sum += v[(y * channels + ch) * pixels + x];
        ++n;
      }
    }
  }
  return sum / n;
}

TEST(Sim, DustSpotDarkensEveryChannel) {
  // 1 mm around the spot at (6 mm, 12 mm), radius 0.08 mm, at 2900 dpi.
  const double unit = 25.4 / 2900;
  Win w;
  // The window starts at (628, 1313) and its 114 units are 1 mm, which puts the spot near its
  // middle, at about (57, 57).
  w.x = static_cast<uint32_t>(std::lround(5.5 / unit));
  w.y = static_cast<uint32_t>(std::lround(11.5 / unit));
  w.w = w.h = 114;
  auto s = NewSim(2);
  const auto v = scanAll(*s, w, {1, 2, 3, 9}, kExposure);
  const double cx = 6 / unit - w.x, cy = 12 / unit - w.y, r = 0.08 / unit;
  for (size_t ch = 0; ch < 4; ++ch) {
    // The spot's radius is 9.1 pixels. Leaving out 1.5 pixels on both sides of the edge keeps
    // partly covered pixels out of the two means.
    const double inside = meanWhere(v, 4, ch, 114, cx, cy, 0, r - 1.5);
    const double outside = meanWhere(v, 4, ch, 114, cx, cy, r + 1.5, r + 6);
    // The spot passes 0.08 of the light, with a tolerance of 5 percent of that. The equal figure
    // for the radius in mm is a coincidence of numbers. Infrared is tested along with the colours.
    EXPECT_NEAR(inside / outside, 0.08, 0.08 * 0.05) << "channel " << ch << ": " << inside << " / " << outside;
  }
}

TEST(Sim, StepWedge) {
  // The frame's foot, at 290 dpi: six steps of 0.15 density from 0.05.
  Win w;
  w.resX = w.resY = 290;
  w.x = 0;
  w.y = 0;
  w.w = 2842;
  w.h = 4351;
  auto s = NewSim(2);
  const auto v = scanAll(*s, w, {1, 2, 3}, kExposure);
  const double unit = 25.4 / 2900;
  const size_t pixels = 284;
  for (size_t ch = 0; ch < 3; ++ch) {
    double prev = 0;
    for (int step = 0; step < 6; ++step) {
      // The middle of step k: fy = 0.7 + 0.05 k + 0.025, across x 3..21 mm.
      const double ymm = 1.0 + 36 * (0.725 + 0.05 * step);
      const size_t line = static_cast<size_t>(ymm / unit / 10);
      double sum = 0;
      int n = 0;
      for (size_t x = static_cast<size_t>(3 / unit / 10); x < static_cast<size_t>(21 / unit / 10); ++x) {
        sum += v[(line * 3 + ch) * pixels + x];
        ++n;
      }
      const double mean = sum / n;
      // The first step has nothing to be compared with, so six steps give five ratios per channel.
      // The ratio expected is 10^-0.189, about 0.647.
      if (step > 0) {
        // Each step passes 10^(-1.4 * 0.9 * 0.15) of the light of the one
        // before.
        EXPECT_NEAR(mean / prev, std::pow(10.0, -1.4 * 0.9 * 0.15), 0.02) << "channel " << ch << " step " << step;
      }
      prev = mean;
    }
  }
}

// A few hundred random samples of a frame against an independent numpy
// re-implementation of the picture and sensor formulas.
TEST(Sim, PictureMatchesNumpy) {
  if (!testutil::haveTool("/usr/bin/python3") ||
      testutil::run("/usr/bin/python3 -c 'import numpy' >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "python3-numpy is not installed";
  }
  Win w;
  w.resX = w.resY = 290;
  w.y = 26106 * 2;  // the third frame
  w.w = 2842;
  w.h = 4351;
  w.samples = 1;
  auto s = NewSim(2);
  // A dark measurement moves the black levels on once.
  ASSERT_EQ(run(*s, cdbSetOperation(vopDark, 13), Bytes(13, 0)).sense, kGood);
  ASSERT_EQ(run(*s, cdbExecute()).sense, kGood);
  const Bytes ids{1, 2, 3, 9};
  const auto v = scanAll(*s, w, ids, kExposure);
  const size_t pixels = 284, lines = 435;
  ASSERT_EQ(v.size(), pixels * lines * ids.size());
  // The fixed seed picks the same 400 samples in each run, so a failure can be repeated.
  std::mt19937 rng(7);
  std::string input;
  std::vector<int> got;
  for (int k = 0; k < 400; ++k) {
    const size_t ch = rng() % ids.size(), x = rng() % pixels, y = rng() % lines;
    const uint8_t c = ids[ch];
    const uint32_t exposure = kExposure.contains(c) ? kExposure.at(c) : 120000;
    // The script gets positions in units of the optical resolution, so pixel and line are
    // multiplied by the step of 10 and the line is offset by the window's start. The exposure
    // falls back to 120000, as in scanAll.
    input += base::Sprintf("%d %d %d 0 %d\n", c, 10 * x, w.y + 10 * y, exposure);
    got.push_back(v[(y * ids.size() + ch) * pixels + x]);
  }
  testutil::TempDir dir;
  testutil::writeFile(dir / "samples", input);
  const std::string out = testutil::output(std::string("/usr/bin/python3 ") + PELORIN_SOURCE_DIR +
                                           "/testdata/coolscan/sim_picture.py 2900 4351 12 2870 1 " + dir / "samples");
  std::istringstream in(out);
  int exact = 0;
  for (size_t k = 0; k < got.size(); ++k) {
    int want = -1;
    ASSERT_TRUE(in >> want) << out;
    // A difference of 1 is allowed for rounding, but the count below limits it to 4 of the 400
    // samples.
    EXPECT_LE(std::abs(want - got[k]), 1) << "sample " << k;
    exact += want == got[k];
  }
  EXPECT_GE(exact, 396) << "of 400";
}

// The flash operations log in its 32-byte slot layout.
TEST(Sim, FlashLog) {
  const Bytes log = NewSim(2)->FlashLog();
  ASSERT_EQ(log.size(), 131072u);
  const uint32_t scans[3] = {1200, 1233, 1234};
  for (size_t n = 0; n < 3; ++n) {
    SCOPED_TRACE(n);
    const Bytes slot(log.begin() + 32 * n, log.begin() + 32 * n + 32);
    EXPECT_EQ(slot[0], 0xAA);
    EXPECT_EQ(slot[31], 0x55);
    // The slots are numbered from 1 in the three bytes after the 0xAA mark, high byte first.
    EXPECT_EQ(base::ByteReader(slot, base::Endian::Big).Sub(1, 3).U24(), n + 1);
    EXPECT_EQ(base::ByteReader(slot, base::Endian::Big).Sub(4, 3).U24(), scans[n]);
    EXPECT_EQ(slot[17], 9);
    const Bytes error(slot.begin() + 18, slot.begin() + 22);
    // Only the third slot carries an error; the other two have zeros in these four bytes.
    EXPECT_EQ(error, n == 2 ? (Bytes{4, 0x60, 0, 0x23}) : Bytes(4, 0));
    for (size_t k : {7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 22, 26, 30}) EXPECT_EQ(slot[k], 0) << k;
  }
  // Three slots of 32 bytes end at 96, and the rest of the log reads 0xFF.
  EXPECT_TRUE(std::all_of(log.begin() + 96, log.end(), [](uint8_t b) { return b == 0xFF; }));
}

// Two threads run commands while the owner reads the counts and sets the
// reissue flag (run under ThreadSanitizer by `make sanitize`).
TEST(Sim, ConcurrentOwnerAccess) {
  auto s = NewSim(2);
  sendCurves(*s);
  ASSERT_EQ(setWindow(*s, Win{}), kGood);
  std::atomic<bool> stop{false};
  auto worker = [&](bool scans) {
    // The results are not checked because they depend on how the threads interleave: a SCAN may or
    // may not meet the reissue flag. Commands are counted whatever their outcome, so the totals
    // below are still exact.
    for (int i = 0; i < 300; ++i) {
      Bytes in(36);
      s->Exec(cdbInquiry(), {}, in);
      if (scans) {
        const Bytes ids{1};
        s->Exec(cdbScan(1), ids, {});
      }
      s->Exec(cdbTestUnitReady(), {}, {});
    }
  };
  std::thread a(worker, true), b(worker, false);
  int seen = 0;
  // Runs until both workers have sent their 300 INQUIRY commands, so the owner's calls overlap
  // with theirs.
  while (seen < 600) {
    const auto counts = s->Commands();
    seen = counts.contains(0x12) ? counts.at(0x12) : 0;
    s->SetReissueOnce(!s->ReissueOnce());
    (void)s->Writes();
  }
  // INQUIRY is the first command in each round, so 600 of them can be counted while the last SCAN
  // or TEST UNIT READY is still to come. The final totals are exact only after both joins.
  a.join();
  b.join();
  const auto counts = s->Commands();
  EXPECT_EQ(counts.at(0x12), 600);
  EXPECT_EQ(counts.at(0x1B), 300);
  EXPECT_EQ(counts.at(0x00), 600);
}

}  // namespace
}  // namespace pelorin::coolscan
