/*
 * Checks the shading arithmetic on plain arrays, then the typed transfers and the whole
 * calibration readout against a scripted scanner. The device tests build a ScannerFixture for a
 * model, register replies under the leading bytes of a CDB, run a Scanner method, and compare both
 * its result and the commands recorded in calls. scriptCalibration registers a complete healthy
 * scanner; the failure tests call it first and then replace single replies, so the order of those
 * On calls matters.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "base/json.h"
#include "base/testing/testutil.h"
#include "coolscan/scanner.h"
#include "coolscan/testing/fixture.h"

namespace pelorin::coolscan {
namespace {

using testing::Reply;
using testing::ScannerFixture;
using testing::ScriptedDevice;
using Bytes = std::vector<uint8_t>;

// Sense key 5 (illegal request) with ASC 24 (invalid field in CDB), the usual answer to a command
// the scanner refuses.
const Sense kInvalidField{5, 0x24, 0, 0, 0};
const base::Context bg = base::Background();

// A typed READ reply: the 6-byte header, then the payload.
Reply payload(Bytes p) {
  // A non-zero filler makes a header byte that slips into the payload show up in the comparisons.
  Bytes b(6 + p.size(), 0xEE);  // the header is not examined
  for (size_t i = 0; i < p.size(); ++i) b[6 + i] = p[i];
  return Reply{b};
}

TEST(Calibration, ShadingGain) {
  // Exact comparison is fine here: the quotients 4095/4095, 0/4095 and 8190/4095 have no rounding
  // error.
  EXPECT_EQ(ShadingGain(0), 1.0);
  EXPECT_EQ(ShadingGain(-4095), 0.0);
  EXPECT_EQ(ShadingGain(4095), 2.0);
}

TEST(Calibration, Words) {
  // The fifth byte has no partner and must be dropped, not padded into a third word.
  EXPECT_EQ(words(Bytes{0xFF, 0xFE, 0x01, 0x02, 0x07}), (std::vector<int16_t>{-2, 0x0102}));
  EXPECT_EQ(wordBytes(std::vector<int16_t>{-2, 0x0102}), (Bytes{0xFF, 0xFE, 0x01, 0x02}));
}

TEST(Calibration, ShadingStats) {
  std::vector<int16_t> flat(1000, 0);
  ShadingStats s = shadingStats(flat);
  EXPECT_EQ(s.Min, 1.0);
  EXPECT_EQ(s.Max, 1.0);
  EXPECT_EQ(s.Mean, 1.0);
  EXPECT_EQ(s.Weak, 0);
  EXPECT_EQ(s.Streak, 0.0);

  // Gain 2 against a neighbour mean of 1 exceeds the 1.5 limit, so exactly this pixel is weak.
  flat[500] = 4095;
  s = shadingStats(flat);
  EXPECT_EQ(s.Weak, 1);
  EXPECT_EQ(s.Max, 2.0);
  // One pixel at twice its neighbours, and each of its 8 neighbours sees
  // it in its mean (m = 9/8): S = 1 + 8 * (1/(9/8) - 1)^2.
  EXPECT_NEAR(s.Streak, std::sqrt((1.0 + 8.0 / 81.0) / 992.0) * 100, 1e-9);

  // Eight words are one short of a full neighbourhood, so neither Weak nor Streak is computed.
  s = shadingStats(std::vector<int16_t>(8, 300));
  EXPECT_EQ(s.Weak, 0);
  EXPECT_EQ(s.Streak, 0.0);
  EXPECT_TRUE(shadingStats({}).Streak == 0);

  // Neighbour gains of 0 or below give no ratio: the numbers stay finite
  // and the readout still encodes.
  std::vector<int16_t> dead(40, -4095);
  // This pixel has only dead neighbours and is skipped, but its eight neighbours see a mean of 1/8
  // against their own gain of 0. Each adds (0 - 1)^2 = 1, so Streak is sqrt(8 / 32) * 100 = 50.
  dead[20] = 0;
  // The gain here is about -0.95, so the eight pixels around it see a negative mean, the other
  // case that has to be skipped.
  dead[30] = -8000;
  s = shadingStats(dead);
  EXPECT_TRUE(std::isfinite(s.Streak));
  EXPECT_TRUE(std::isfinite(s.Mean));
  EXPECT_EQ(s.Weak, 0);
  CalReadout r;
  r.Channels[0].Streak = s.Streak;
  EXPECT_NO_THROW(base::json::Marshal(r));
}

TEST(Calibration, ReadDataControlByte) {
  struct Case {
    Model model;
    uint8_t qual;
    uint8_t ctl;
    int turs;  // ready checks before the READ
  };
  // The LS-50 row shows that the 0x80 control byte depends on the exact model, while the extra
  // ready check applies to the family. The LS-40 red row shows that it also needs the infrared
  // channel.
  for (const Case& c : {Case{ModelLS40, 9, 0x80, 2}, Case{ModelLS40, 1, 0x00, 2}, Case{ModelLS2000, 9, 0x00, 1},
                        Case{ModelLS50, 9, 0x00, 2}}) {
    SCOPED_TRACE(c.model.String());
    ScannerFixture f(c.model);
    f.dev->On({0x28}, {payload({0x0F, 0xA0})});
    EXPECT_EQ(f.s.readData(bg, dtWhiteLevel, c.qual, 2), (Bytes{0x0F, 0xA0}));
    // Length 8 is the 2-byte payload plus the header; the 0x01 in byte 5 comes from
    // dataTypeQualifier.
    EXPECT_EQ(f.dev->calls.back().cdb, (Bytes{0x28, 0, 0x81, 0, c.qual, 0x01, 0, 0, 8, c.ctl}));
    EXPECT_EQ(f.dev->Count(opTestUnitReady), c.turs);
  }
  ScannerFixture f(ModelLS40);
  f.dev->On({0x28}, {Reply(kInvalidField)});
  EXPECT_EQ(testutil::errorText([&] { f.s.readData(bg, dtExposure, 9, 4); }),
            "read data 8c/9: scanner rejected a command (illegal request): the scanner rejected a command (ASC 24) "
            "(sense 05-24-00-00)");
  f.dev->On({0x2A}, {Reply(kInvalidField)});
  // Channel index 1 is sent as id 2, hence "84/2". Only the start is compared, as the rest is the
  // scanner message already checked above.
  EXPECT_EQ(testutil::errorText([&] { f.s.SetShading(bg, 1, std::vector<int16_t>{1}); }).substr(0, 19),
            "send data 84/2: sca");
}

TEST(Calibration, ShadingPixels) {
  struct Case {
    Model model;
    size_t at;
    uint16_t v;
    std::string err;
  };
  // 0x0F3C is 3900, stored at the offset each model uses. 4097 is the first count too large, and
  // 1000 is the smallest accepted.
  for (const Case& c : {Case{ModelLS40, 108, 0x0F3C, ""}, Case{ModelLS2000, 130, 0x0F3C, ""},
                        Case{ModelLS40, 108, 0x0100, "implausible calibrated pixel count 256"},
                        Case{ModelLS40, 108, 4097, "implausible calibrated pixel count 4097"},
                        Case{ModelLS40, 108, 1000, ""}}) {
    ScannerFixture f(c.model);
    Bytes table(514);
    table[c.at] = static_cast<uint8_t>(c.v >> 8);
    table[c.at + 1] = static_cast<uint8_t>(c.v);
    f.dev->On({0x3C, 0x02, 0x01}, {Reply{table}});
    int n = 0;
    EXPECT_EQ(testutil::errorText([&] { n = f.s.ShadingPixels(bg); }), c.err);
    if (c.err.empty()) {
      EXPECT_EQ(n, c.v);
    }
  }
}

TEST(Calibration, BlackLevels) {
  struct Case {
    Model model;
    uint32_t addr;  // of channel 2
  };
  for (const Case& c : {Case{ModelLS40, 0x830000 + 2 * 8192}, Case{ModelLS2000, 0xA10000 + 2 * 8192}}) {
    ScannerFixture f(c.model);
    uint32_t seen = 0;
    // Stands in for the scanner's memory and records the address asked for, so the channel spacing
    // can be checked without a real read.
    f.dev->readMemory = [&](uint32_t addr, uint32_t len) {
      seen = addr;
      Bytes b(len);
      b[0] = 0xFF;
      b[1] = 0xFD;
      return b;
    };
    EXPECT_EQ(f.s.Black(bg, 2, 3), (std::vector<int16_t>{-3, 0, 0}));
    EXPECT_EQ(seen, c.addr);
    // Channel index 3 must go out as id 9. The length is 4 for two words, because a SEND has no
    // header.
    f.s.SetBlack(bg, 3, std::vector<int16_t>{-3, 5});
    EXPECT_EQ(f.dev->calls.back().cdb, (Bytes{0x2A, 0, 0x85, 0, 9, 1, 0, 0, 4, 0}));
    EXPECT_EQ(f.dev->calls.back().out, (Bytes{0xFF, 0xFD, 0, 5}));
  }
  ScannerFixture f(ModelLS5000);
  EXPECT_TRUE(testutil::isError([&] { f.s.Black(bg, 0, 10); }, errNoService));
  // The refusal has to come before any traffic, not after a failed command.
  EXPECT_TRUE(f.dev->calls.empty());
}

// A scripted scanner with a whole calibration: 1000 pixels, gain factors
// 1 and 2.08, and its diagnostic pages.
void scriptCalibration(ScriptedDevice& d, Model m) {
  Bytes table(514);
  // 0x03E8 is 1000, placed where ShadingPixels looks for this model.
  table[m == ModelLS2000 ? 130 : 108] = 0x03;
  table[m == ModelLS2000 ? 131 : 109] = 0xE8;
  d.On({0x3C, 0x02, 0x01}, {Reply{table}});
  d.readMemory = [](uint32_t, uint32_t len) {
    Bytes b(len);
    // Odd offsets are the low bytes of big-endian words, so each word reads 4.
    for (size_t i = 1; i < len; i += 2) b[i] = 4;  // black 4 everywhere
    return b;
  };
  d.On({0x28, 0, 0x81}, {payload({0x0F, 0xA0})});
  d.On({0x28, 0, 0x8C}, {payload({0x00, 0x01, 0xD4, 0xC0})});
  // 2000 bytes are 1000 words and must match the pixel count in the table above. The single word
  // of 4095 gives the Weak count of 1 and GainMax of 2.0 expected by the LS-40 readout.
  Bytes shading(2000);
  shading[1000] = 0x0F;  // word 500 = 4095
  shading[1001] = 0xFF;
  d.On({0x28, 0, 0x84}, {payload(shading)});
  d.On({0x28, 0, 0x8A}, {payload({0x3F, 0x80, 0x00, 0x00, 0x40, 0x05, 0x1E, 0xB8})});
  // An 8-byte header and up to 61 descriptor bytes. ReadCalibration's offsets start after the
  // header, hence the 8 + below.
  Bytes live(69);
  // The descriptor length just reaches the last byte the readout uses: the gain at 57, or at 60 on
  // the LS-2000.
  live[7] = m == ModelLS2000 ? 61 : 58;
  live[8 + 51] = 96;
  live[8 + 52] = 40;
  // Differs from the byte before it, so the LS-2000 test can tell a per-channel DA byte from a
  // shared one.
  live[8 + 53] = 41;
  live[8 + 57] = 7;
  live[8 + 60] = 8;
  d.On({0x25}, {Reply{live}});
  d.On({0xE1}, {Reply{Bytes(13, 0)}});
  // One reply serves both diagnostic pages: byte 4 is read for the sensor page, bytes 52 to 55 for
  // the status page. 56 bytes is the least that covers index 55.
  Bytes diag(56);
  diag[4] = 0x01;
  // Key 2 with ASC 3A, the sense for a missing medium, becomes the "no film" text in LastError.
  diag[52] = 0x02;
  diag[53] = 0x3A;
  d.On({0x1C}, {Reply{diag}});
}

TEST(Calibration, ReadoutLS40) {
  ScannerFixture f(ModelLS40);
  scriptCalibration(*f.dev, ModelLS40);
  const CalReadout r = f.s.ReadCalibration(bg);
  EXPECT_EQ(r.Pixels, 1000);
  EXPECT_TRUE(r.Errors.empty()) << r.Errors[0];
  for (int c = 0; c < 4; ++c) {
    const ChannelCal& ch = r.Channels[static_cast<size_t>(c)];
    EXPECT_EQ(ch.White, 4000);
    EXPECT_EQ(ch.Exposure, 120000u);
    EXPECT_EQ(ch.Weak, 1);
    EXPECT_EQ(ch.GainMax, 2.0);
    EXPECT_EQ(ch.BlackAvg, 4.0);
    EXPECT_EQ(ch.DA, (std::array<int, 2>{96, 40}));
    EXPECT_EQ(ch.Gain, 7);
  }
  EXPECT_EQ(r.Sensor, "film sensor true, input false");
  EXPECT_EQ(r.LastError, "no film or no adapter (variant 0) (02-3a-00-00)");
  const std::string js = base::json::Marshal(r);
  // Skipping returns from the test, so the checks on the struct above still count without jq and
  // only the JSON checks are lost.
  if (!testutil::haveTool("jq")) GTEST_SKIP() << "jq not installed";
  testutil::TempDir dir;
  testutil::writeFile(dir / "r.json", js);
  // Key order is part of the check. "errors" is missing because the list is empty.
  EXPECT_EQ(testutil::output("jq -c keys_unsorted " + dir / "r.json"),
            "[\"pixels\",\"channels\",\"gainFactors\",\"positions\",\"sensor\",\"lastError\"]\n");
  // The second factor must be printed as a float; widened to double it would show as 2.0799999....
  EXPECT_EQ(testutil::output("jq -c .gainFactors " + dir / "r.json"), "[1,2.08]\n");
  EXPECT_EQ(testutil::output("jq -c '.channels[0] | keys_unsorted' " + dir / "r.json"),
            "[\"white\",\"exposure\",\"gainMin\",\"gainMax\",\"gainMean\",\"streak\",\"weak\",\"blackAvg\",\"da\","
            "\"gain\"]\n");
  EXPECT_EQ(testutil::output("jq -c '.positions | keys_unsorted' " + dir / "r.json"),
            "[\"ScanMotor\",\"ScanHome\",\"Focus\",\"Frame\",\"FrameSub\",\"HomeOffset\"]\n");
}

TEST(Calibration, ReadoutOtherModels) {
  {
    // The LS-50 calibrates three channels and has no diagnostic pages.
    ScannerFixture f(ModelLS50);
    scriptCalibration(*f.dev, ModelLS50);
    const CalReadout r = f.s.ReadCalibration(bg);
    EXPECT_TRUE(r.Errors.empty());
    EXPECT_EQ(r.Channels[2].White, 4000);
    // The fourth channel is never read, so it keeps its defaults although the script would answer
    // for it.
    EXPECT_EQ(r.Channels[3].White, 0);
    EXPECT_EQ(r.Channels[3].DA, (std::array<int, 2>{0, 0}));
    EXPECT_EQ(r.Sensor, "");
    EXPECT_EQ(f.dev->Count(opReceiveDiagnostic), 0);
  }
  {
    // The LS-2000 keeps one DA byte per channel and its gain at 60.
    ScannerFixture f(ModelLS2000);
    scriptCalibration(*f.dev, ModelLS2000);
    const CalReadout r = f.s.ReadCalibration(bg);
    EXPECT_TRUE(r.Errors.empty());
    // Channel 1 takes its second DA byte from 52 + 1, which the script set to 41.
    EXPECT_EQ(r.Channels[1].DA, (std::array<int, 2>{96, 41}));
    EXPECT_EQ(r.Channels[0].Gain, 8);
  }
  ScannerFixture f(ModelLS5000);
  EXPECT_TRUE(testutil::isError([&] { f.s.ReadCalibration(bg); }, errNoService));
  EXPECT_TRUE(f.dev->calls.empty());
}

TEST(Calibration, ReadoutItemFailures) {
  {
    // Refused diagnostic pages: the readout succeeds with two lines.
    ScannerFixture f(ModelLS40);
    scriptCalibration(*f.dev, ModelLS40);
    // Refusing SEND DIAGNOSTIC fails both pages, as the two expected lines show.
    f.dev->On({0x1D}, {Reply(kInvalidField)});
    const CalReadout r = f.s.ReadCalibration(bg);
    ASSERT_EQ(r.Errors.size(), 2u);
    EXPECT_EQ(r.Errors[0].rfind("sensor page: scanner rejected", 0), 0u);
    EXPECT_EQ(r.Errors[1].rfind("status page: scanner rejected", 0), 0u);
    EXPECT_EQ(base::json::Marshal(r).find("\"sensor\""), std::string::npos);
  }
  {
    // A gain factor that is no number is kept as 0 and reported.
    ScannerFixture f(ModelLS40);
    scriptCalibration(*f.dev, ModelLS40);
    // 7F C0 00 00 is a quiet NaN; the second factor stays valid to show that it survives the
    // failure of the first.
    f.dev->On({0x28, 0, 0x8A}, {payload({0x7F, 0xC0, 0x00, 0x00, 0x40, 0x05, 0x1E, 0xB8})});
    const CalReadout r = f.s.ReadCalibration(bg);
    EXPECT_EQ(r.GainFactors[0], 0.0f);
    EXPECT_EQ(r.GainFactors[1], 2.08f);
    EXPECT_EQ(r.Errors, (std::vector<std::string>{"gain factors: not a finite number"}));
    EXPECT_NO_THROW(base::json::Marshal(r));
  }
  {
    // Each channel item fails on its own; the pixel count stops everything.
    ScannerFixture f(ModelLS40);
    scriptCalibration(*f.dev, ModelLS40);
    // The longer prefix reaches the channel byte, so only green's white level is refused and its
    // exposure still reads.
    f.dev->On({0x28, 0, 0x81, 0, 0x02}, {Reply(kInvalidField)});
    const CalReadout r = f.s.ReadCalibration(bg);
    ASSERT_EQ(r.Errors.size(), 1u);
    EXPECT_EQ(r.Errors[0].rfind("white: read data 81/2: ", 0), 0u) << r.Errors[0];
    EXPECT_EQ(r.Channels[1].White, 0);
    EXPECT_EQ(r.Channels[1].Exposure, 120000u);
    // A zero table gives a count of 0. This throws out of ReadCalibration instead of adding an
    // Errors line.
    f.dev->On({0x3C, 0x02, 0x01}, {Reply{Bytes(514, 0)}});
    EXPECT_EQ(testutil::errorText([&] { f.s.ReadCalibration(bg); }), "implausible calibrated pixel count 0");
  }
}

}  // namespace
}  // namespace pelorin::coolscan
