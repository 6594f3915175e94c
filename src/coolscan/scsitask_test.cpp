/*
 * Checks parseSense against hand-written bytes and against sg3-utils' decoder, then drives
 * scsitaskDev over a simulated scanner. In the last test, two separate simulators get the same
 * commands, one through SimSg and openSCSITask and the other through the USB framing, and the
 * replies are compared. SimSg packs the simulator's sense into fixed-format bytes that scsitaskDev
 * unpacks again with parseSense, so the test covers that round trip too. Its steps depend on their
 * order, because a simulator remembers the window and how far the scan has been read.
 */
#include "coolscan/scsitask.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include "base/bytes.h"
#include "base/format.h"
#include "coolscan/commands.h"
#include "coolscan/sim.h"
#include "coolscan/simpipe.h"

namespace pelorin::coolscan {
namespace {

using Bytes = std::vector<uint8_t>;

// Turns hex fields separated by white space into bytes, so "70 00 06" gives three bytes and ""
// gives none. A field that doesn't start with a hex number makes std::stoi throw.
Bytes hex(const std::string& s) {
  Bytes out;
  for (std::string_view f : base::Fields(s)) out.push_back(static_cast<uint8_t>(std::stoi(std::string(f), nullptr, 16)));
  return out;
}

TEST(ScsiSense, Formats) {
  struct Case {
    const char* name;
    std::string bytes;
    std::optional<Sense> want;
  };
  // The lengths matter as much as the values. In fixed format the FRU counts from a byte 7 of 11
  // on, since 7 + 11 = 18 is its position. In "descriptor with FRU" the first descriptor has
  // length 6, so the walk goes from byte 8 to 8 + 2 + 6 = 16 and takes the FRU from byte 19. The
  // two cases after it end before the FRU byte, one by the written bytes (11) and one by the
  // additional length (8 + 2 = 10), and so expect 0.
  const std::vector<Case> cases{
      {"fixed, no film", "70 00 02 00 00 00 00 0A 00 00 00 00 3A 00 00 00 00 00", Sense{2, 0x3A, 0, 0, 0}},
      {"fixed, valid bit and info", "F0 00 05 11 22 33 44 0A 00 00 00 00 24 00 00 00 00 00", Sense{5, 0x24, 0, 0x11, 0}},
      {"fixed, FRU when byte 7 reaches it", "70 00 04 00 00 00 00 0B 00 00 00 00 53 00 00 00 00 00 92",
       Sense{4, 0x53, 0, 0, 0x92}},
      {"fixed, FRU ignored below 11", "70 00 04 00 00 00 00 0A 00 00 00 00 53 00 00 00 00 00 92",
       Sense{4, 0x53, 0, 0, 0}},
      {"fixed, deferred", "71 00 0B 00 00 00 00 0A 00 00 00 00 2C 00", Sense{11, 0x2C, 0, 0, 0}},
      {"fixed, cut short: absent bytes read 0", "70 00 02 00 00 00 00 0A 00 00 00 00 3A", Sense{2, 0x3A, 0, 0, 0}},
      {"fixed, key only", "70 00 06", Sense{6, 0, 0, 0, 0}},
      {"descriptor, no film", "72 02 3A 00", Sense{2, 0x3A, 0, 0, 0}},
      {"descriptor, deferred", "73 05 20 00 00 00 00 00", Sense{5, 0x20, 0, 0, 0}},
      {"descriptor with FRU", "72 02 04 01 00 00 00 0C 00 06 00 00 00 00 00 00 03 02 00 55", Sense{2, 4, 1, 0, 0x55}},
      {"descriptor, FRU past the written bytes", "72 02 04 01 00 00 00 04 03 02 00", Sense{2, 4, 1, 0, 0}},
      {"descriptor, FRU past the additional length", "72 02 04 01 00 00 00 02 03 02 00 55", Sense{2, 4, 1, 0, 0}},
      {"not sense data", "00 00 02 00 00 00 00 0A 00 00 00 00 3A 00", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parseSense(hex(c.bytes)), c.want);
  }
}

// Our reading agrees with sg3-utils' decoder: its sense key names and
// additional sense texts mapped back to codes.
TEST(ScsiSense, AgreesWithSgDecodeSense) {
  if (std::system("command -v sg_decode_sense >/dev/null 2>&1") != 0) GTEST_SKIP() << "sg3-utils is not installed";
  // The names must match the tool's output exactly; a key name not listed here fails the test
  // instead of being skipped.
  const std::map<std::string, int> keys{
      {"No Sense", 0},      {"Recovered Error", 1}, {"Not Ready", 2},         {"Medium Error", 3},
      {"Hardware Error", 4}, {"Illegal Request", 5}, {"Unit Attention", 6},    {"Data Protect", 7},
      {"Vendor specific(9)", 9}, {"Aborted Command", 11},
  };
  const std::map<std::string, std::pair<int, int>> texts{
      {"Medium not present", {0x3A, 0}},
      {"Invalid field in cdb", {0x24, 0}},
      {"Invalid command operation code", {0x20, 0}},
      {"Command sequence error", {0x2C, 0}},
      {"Power on, reset, or bus device reset occurred", {0x29, 0}},
      {"Logical unit is in process of becoming ready", {0x04, 1}},
      {"Media load or eject failed", {0x53, 0}},
  };
  // A new case needs its key name in keys and, if the tool prints a text for its ASC and ASCQ,
  // that text in texts.
  const std::vector<std::string> cases{
      "70 00 02 00 00 00 00 0A 00 00 00 00 3A 00 00 00 00 00",
      "71 00 0B 00 00 00 00 0A 00 00 00 00 2C 00",
      "F0 00 05 00 00 00 00 0A 00 00 00 00 24 00",
      "70 00 04 00 00 00 00 0B 00 00 00 00 53 00 00 00 00 00 92",
      "70 00 09 00 00 00 00 0A 00 00 00 00 80 06",
      "72 02 3A 00",
      "72 06 29 00 00 00 00 00",
      "73 05 20 00",
      "72 02 04 01 00 00 00 04 03 02 00 55",
  };
  for (const std::string& c : cases) {
    SCOPED_TRACE(c);
    std::string out;
    // Standard error is merged in, so whatever the tool prints there also shows up in the failure
    // messages.
    FILE* p = ::popen(("sg_decode_sense " + c + " 2>&1").c_str(), "r");
    ASSERT_NE(p, nullptr);
    char buf[512];
    while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
    ::pclose(p);
    // A fru of 0 means the tool printed none.
    int key = -1, asc = -1, ascq = -1, fru = 0;
    size_t at = out.find("Sense key: ");
    ASSERT_NE(at, std::string::npos) << out;
    // The name starts after the 11 characters of "Sense key: " and runs to the end of the line.
    // The offsets 18 and 29 below skip their labels in the same way.
    const std::string keyName = out.substr(at + 11, out.find('\n', at) - at - 11);
    ASSERT_TRUE(keys.count(keyName)) << keyName;
    key = keys.at(keyName);
    if ((at = out.find("Additional sense: ")) != std::string::npos) {
      const std::string text = out.substr(at + 18, out.find('\n', at) - at - 18);
      ASSERT_TRUE(texts.count(text)) << text;
      std::tie(asc, ascq) = texts.at(text);
    } else {
      // Without a text line the codes are read as hex numbers; the case with ASC 80 and ASCQ 06
      // has no entry in texts and relies on this.
      ASSERT_EQ(std::sscanf(out.c_str() + out.find("ASC="), "ASC=%x, ASCQ=%x", &asc, &ascq), 2) << out;
    }
    if ((at = out.find("Field replaceable unit code: ")) != std::string::npos) {
      fru = std::stoi(out.substr(at + 29), nullptr, 16);
    }
    const auto got = parseSense(hex(c));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->Key, key);
    EXPECT_EQ(got->ASC, asc);
    EXPECT_EQ(got->ASCQ, ascq);
    // The FRU is compared only when the tool reported one, as in the cases with 92 and 55.
    if (fru != 0) {
      EXPECT_EQ(got->FRU, fru);
    }
  }
}

// A SCSI layer whose one device is the command-level simulator: a CHECK
// CONDITION carries the simulator's sense in fixed format with the FRU.
class SimSg : public ScsiGeneric {
 public:
  explicit SimSg(std::shared_ptr<Sim> sim) : sim_(std::move(sim)) {}
  // Passes the filter of scsitaskList: type 6, vendor Nikon in any case, product beginning with
  // "LS-". The entry it yields has the path "scsitask:0".
  std::vector<ScsiNode> List(int) override { return {{0, 6, "Nikon", "LS-40 ED", "SCSI"}}; }
  Handle Open(uint64_t) override { return 1; }
  // Runs the command on the simulator with the buffer on the side that dir names, then translates
  // the result into what a SCSI layer reports.
  ScsiOutcome Exec(Handle, std::span<const uint8_t> cdb, std::span<uint8_t> buf, ScsiDir dir, uint32_t) override {
    ExecResult r;
    switch (dir) {
      case ScsiDir::Out: r = sim_->Exec(cdb, buf, {}); break;
      case ScsiDir::In: r = sim_->Exec(cdb, {}, buf); break;
      case ScsiDir::None: r = sim_->Exec(cdb, {}, {}); break;
    }
    ScsiOutcome o;
    // For data-out the whole buffer counts as moved, which is what the steps below expect of the
    // transport's count.
    o.count = dir == ScsiDir::Out ? buf.size() : static_cast<uint64_t>(r.count);
    if (r.sense.Key != 0) {
      o.status = 2;
      o.sense[0] = 0x70;
      o.sense[2] = r.sense.Key;
      o.sense[3] = r.sense.Info;
      // The smallest additional length with which parseSense reads the FRU in byte 18.
      o.sense[7] = 11;
      o.sense[12] = r.sense.ASC;
      o.sense[13] = r.sense.ASCQ;
      o.sense[18] = r.sense.FRU;
      // Bytes 0 to 18; with a smaller length parseSense would read the FRU as 0.
      o.senseLen = 19;
    }
    return o;
  }
  void Close(Handle) override {}
  std::string Err(int) override { return "?"; }
  int MaxTransfer(Handle) override { return 0; }

 private:
  std::shared_ptr<Sim> sim_;
};

// The same commands through the SCSI transport and through the USB framing
// give the same bytes and senses.
TEST(ScsiTask, SameAsTheUSBFramingOverTheSimulator) {
  // Each path has its own simulator, so a command sent on one can't change the state the other
  // sees.
  auto viaSCSI = NewSim(2);
  auto viaUSB = NewSim(2);
  SimSg sg(viaSCSI);
  // The device keeps a reference to sg and closes its handle through it when destroyed, so sg has
  // to be declared first.
  auto scsi = openSCSITask(sg, scsitaskList(sg).at(0));
  EXPECT_EQ(scsi->Transport(), "SCSI (LS-40 ED)");
  auto usbd = NewSimulatedScanner(viaUSB);

  std::string curve;
  // 4096 entries of two bytes make the 8192 bytes that cdbSend announces below.
  for (uint32_t k = 0; k < 4096; ++k) base::PutBE16(curve, static_cast<uint16_t>(k));
  // One red window of frame 1 at 1450 dpi: 2000 x 60 device units from
  // (200, 700), 12 bits, one sample.
  std::string d{1, 0};
  base::PutBE16(d, 1450);
  base::PutBE16(d, 1450);
  for (uint32_t v : {200u, 700u, 2000u, 60u}) base::PutBE32(d, v);
  // Each resize pads with zeros up to a fixed offset in the descriptor: the 12 lands in byte 26,
  // the 1 in byte 41 and the 150000 in bytes 46 to 49, which makes 50 bytes.
  d.resize(26);
  d.push_back(12);
  d.resize(41);
  d.push_back(1);
  d.resize(46);
  base::PutBE32(d, 150000);
  std::string win(8, '\0');
  // The length of the descriptor that follows the 8-byte header; 8 + 50 gives the 58 bytes used in
  // the window commands.
  win[7] = 50;
  win += d;
  win.resize(58);
  struct Step {
    CDB cdb;
    Bytes out;
    size_t in = 0;
  };
  // The image reads take lines of 1000 pixels at two bytes each. The window holds 30 such lines,
  // so reads of 10 and 20 use it up and the last one has nothing left.
  const std::vector<Step> steps{
      {cdbInquiry(), {}, 36},
      {cdbScan(1), {1}},  // refused: no window yet
      {cdbSend(dtToneCurve, 1, 8192), Bytes(curve.begin(), curve.end())},
      {cdbSetWindow(58, 0x80), Bytes(win.begin(), win.end())},
      {cdbGetWindow(1, 58, 0x80), {}, 58},
      {cdbScan(1), {1}},
      {cdbRead(dtImage, 0, 1000 * 2 * 10, 0), {}, 1000 * 2 * 10},
      {cdbRead(dtImage, 0, 1000 * 2 * 20, 0), {}, 1000 * 2 * 20},
      {cdbRead(dtImage, 0, 1000 * 2 * 10, 0), {}, 1000 * 2 * 10},  // past the end of the scan
  };
  int checks = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(base::Sprintf("% x", s.cdb));
    Bytes a(s.in), b(s.in);
    const ExecResult ra = scsi->Exec(s.cdb, s.out, a);
    const ExecResult rb = usbd->Exec(s.cdb, s.out, b);
    // A refused command must come back as a sense, so err stays empty even for the steps meant to
    // fail.
    ASSERT_FALSE(ra.err) << ra.err->Text();
    ASSERT_FALSE(rb.err) << rb.err->Text();
    EXPECT_EQ(ra.sense, rb.sense);
    checks += ra.sense.Key != 0;
    if (s.in > 0) {
      EXPECT_EQ(ra.count, rb.count);
      EXPECT_EQ(a, b);
      // Real data: a picture, not a constant.
      if (ra.sense.Key == 0) {
        // Finds the first two neighbouring bytes that differ; reaching the end would mean that all
        // bytes are equal.
        EXPECT_NE(std::adjacent_find(a.begin(), a.end(), std::not_equal_to<>()), a.end());
      }
    } else if (ra.sense.Key == 0) {
      EXPECT_EQ(ra.count, static_cast<int>(s.out.size()));  // data-out: the bytes sent
    }
  }
  EXPECT_GE(checks, 2);  // the refusals came through as senses
  EXPECT_EQ(viaSCSI->Commands(), viaUSB->Commands());
}

}  // namespace
}  // namespace pelorin::coolscan
