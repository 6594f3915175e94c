// The capability probe on the simulated LS-40 and LS-2000, a simulator
// whose multi-read test is made to fail, and the probe's pure findings.
#include "coolscan/probe.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "base/format.h"
#include "base/json.h"
#include "base/testing/testutil.h"
#include "coolscan/commands.h"
#include "coolscan/sim.h"
#include "coolscan/simpipe.h"

namespace pelorin::coolscan {
namespace {

using Bytes = std::vector<uint8_t>;
const base::Context bg = base::Background();

Scanner openSim(int model) {
  std::unique_ptr<Device> dev = NewSimulatedScanner(NewSim(model));
  return Scanner::Open(dev);
}

// jq's compact answer to filter over the JSON text (trailing newline cut).
std::string jq(const std::string& json, const std::string& filter) {
  // The file name is fixed, so each call overwrites the report of the one before. The filter goes
  // into the shell command between single quotes and must not contain one.
  const std::string path = ::testing::TempDir() + "probe-report.json";
  testutil::writeFile(path, json);
  std::string out = testutil::output("jq -c '" + filter + "' " + path);
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// A full run without errors. The five positioning scans yield four steps: the first scan at offset
// 0 is the reference, and the second one, the repeat, becomes Steps[0].
TEST(Probe, SimulatedLS40) {
  Scanner s = openSim(ModelLS40.value());
  std::vector<std::string> said;
  const ProbeResult res = Probe(s, bg, [&](const std::string& t) { said.push_back(t); });
  ASSERT_FALSE(res.err) << res.err->Text();
  const ProbeReport& r = res.report;
  EXPECT_EQ(r.Model, "LS-40 ED");
  EXPECT_EQ(r.Serial, "00123456");
  for (const char* k : {"00", "c1", "d1"}) EXPECT_TRUE(r.Pages.count(k)) << k;
  // rfind with position 0 can match only at the start, so npos means the page text doesn't begin
  // with the error prefix.
  for (const auto& [k, v] : r.Pages) EXPECT_EQ(v.rfind("error: ", 0), std::string::npos) << k << " " << v;
  EXPECT_EQ(r.MultiRead, "rejected (firmware)");
  ASSERT_EQ(r.Steps.size(), 4u);
  EXPECT_EQ(r.Steps[0].Units, 0);
  EXPECT_EQ(r.Steps[1].Units, 1);
  EXPECT_EQ(r.Steps[2].Units, 2);
  EXPECT_EQ(r.Steps[3].Units, 8);
  // The shift may be off by 0.1 pixel per unit; over the 8 units of the last step that adds up to
  // 0.8.
  EXPECT_NEAR(r.StepPixels, 1, 0.1);
  EXPECT_NEAR(r.Steps[3].DY, 8, 0.8);
  ASSERT_TRUE(r.Calibration);
  ASSERT_TRUE(r.Log);
  EXPECT_EQ(r.Log->Records, 3);
  EXPECT_EQ(r.Log->Errors.size(), 1u);
  EXPECT_NE(std::find(r.Notes.begin(), r.Notes.end(),
                      "one device unit moves the film one pixel, as the firmware analysis predicts: positioning is "
                      "whole-pixel"),
            r.Notes.end());
  ASSERT_FALSE(r.Took.empty());
  EXPECT_EQ(r.Took.back(), 's');
  const std::vector<std::string> progress{"reading inquiry pages",    "reading the calibration",
                                          "reading the scanner's log", "positioning scan, offset 0",
                                          "positioning scan, offset 0", "positioning scan, offset 1",
                                          "positioning scan, offset 2", "positioning scan, offset 8"};
  EXPECT_EQ(said, progress);

  if (!testutil::haveTool("jq")) GTEST_SKIP() << "jq is not installed";
  const std::string js = base::json::MarshalIndent(r);
  // keys_unsorted lists the keys in the order of the file, where jq's keys would sort them and
  // hide a changed layout.
  EXPECT_EQ(jq(js, "keys_unsorted"),
            R"(["Model","Firmware","Transport","Serial","ResMax","Bits","Frames","BoundX","BoundY","FramePitch",)"
            R"("Focus","Pages","Steps","StepPixels","Repeat","MultiRead","Calibration","Log","Notes","Took"])");
  EXPECT_EQ(jq(js, ".Steps[0] | keys_unsorted"), R"(["units","dx","dy"])");
  EXPECT_EQ(jq(js, ".Log | keys_unsorted"), R"(["records","latest","errors"])");
  EXPECT_EQ(jq(js, ".Steps | map(.units)"), "[0,1,2,8]");
}

// Without film the probe ends at the positioning test, with what it read before that still in the
// report.
TEST(Probe, NoFilm) {
  Scanner s = openSim(ModelLS40.value());
  s.Eject(bg);
  const ProbeResult res = Probe(s, bg);
  ASSERT_TRUE(res.err);
  EXPECT_EQ(res.err->Text(), "load a strip (or slide) with picture detail in frame 1 for the positioning test");
  const ProbeReport& r = res.report;
  EXPECT_EQ(r.Model, "LS-40 ED");
  EXPECT_TRUE(r.Pages.count("c1"));
  EXPECT_TRUE(r.Calibration);
  EXPECT_TRUE(r.Log);
  EXPECT_TRUE(r.Steps.empty());
  EXPECT_EQ(r.StepPixels, 0);
  EXPECT_EQ(r.MultiRead, "");
  if (testutil::haveTool("jq")) {
    EXPECT_EQ(jq(base::json::MarshalIndent(r), ".Steps == null"), "true");
  }
}

TEST(Probe, SimulatedLS2000) {
  Scanner s = openSim(ModelLS2000.value());
  const ProbeResult res = Probe(s, bg);
  ASSERT_FALSE(res.err) << res.err->Text();
  EXPECT_EQ(res.report.MultiRead, "supported");
  EXPECT_FALSE(res.report.Log);
  EXPECT_EQ(res.report.Steps.size(), 4u);
}

// Forwards to the simulator unless the hook answers a command itself;
// records every CDB.
class Tamper : public Device {
 public:
  using Hook = std::function<std::optional<ExecResult>(std::span<const uint8_t>, std::span<uint8_t>)>;
  Tamper(std::unique_ptr<Device> d, Hook hook) : d_(std::move(d)), hook_(std::move(hook)) {}
  void Close() override { d_->Close(); }
  ExecResult Exec(std::span<const uint8_t> cdb, std::span<const uint8_t> out, std::span<uint8_t> in) override {
    // Recorded before the hook is asked, so commands that the hook answers are in the list too.
    cdbs.emplace_back(cdb.begin(), cdb.end());
    // Calling an empty std::function throws, so a Tamper without a hook just forwards.
    if (hook_) {
      if (auto r = hook_(cdb, in)) return *r;
    }
    return d_->Exec(cdb, out, in);
  }
  std::string Transport() const override { return d_->Transport(); }
  std::vector<Bytes> cdbs;

 private:
  std::unique_ptr<Device> d_;
  Hook hook_;
};

// A simulated scanner of the model behind a Tamper device (tamper points to it).
Scanner openTampered(int model, Tamper::Hook hook, Tamper*& tamper) {
  auto t = std::make_unique<Tamper>(NewSimulatedScanner(NewSim(model)), std::move(hook));
  // Taken before the move: ownership passes on, but the object stays where it is, so the pointer
  // is good as long as the device lives.
  tamper = t.get();
  std::unique_ptr<Device> dev = std::move(t);
  return Scanner::Open(dev);
}

ExecResult failWith(const Sense& s) { return ExecResult{0, s, std::nullopt}; }

// INQUIRY (0x12) with the EVPD bit set asks for the page in byte 2. The bit must be tested,
// because a standard inquiry has 0 in byte 2 as well and would pass for page 00.
bool isPageRead(std::span<const uint8_t> cdb, uint8_t code) {
  return cdb[0] == 0x12 && (cdb[1] & 1) != 0 && cdb[2] == code;
}

// Runs the multi-read test on a scanner that doesn't advertise the feature, with three endings of
// its SCAN: accepted, rejected as an illegal request, and failed with a hardware error. Only the
// last is followed by the stop command.
TEST(Probe, ForcedMultiRead) {
  struct Case {
    std::optional<Sense> fail;
    std::string verdict;
    bool stopped;
  };
  const Case cases[] = {
      {std::nullopt, "works", false},
      {Sense{5, 0x24, 0, 0, 0}, "rejected", false},
      {Sense{4, 0x44, 0, 0, 0}, "error: ", true},
  };
  for (const Case& c : cases) {
    // The SCAN after the five positioning scans answers the case's sense.
    int scans = 0;
    Tamper* w = nullptr;
    Scanner s = openTampered(
        ModelLS2000.value(),
        [&](std::span<const uint8_t> cdb, std::span<uint8_t>) -> std::optional<ExecResult> {
          // The counter is raised for each SCAN because the opcode test comes first. Reference,
          // repeat and the offsets 1, 2 and 8 are scans 1 to 5, so the sixth, the multi-read test,
          // is the first that can fail.
          if (cdb[0] == opScan && ++scans > 5 && c.fail) return failWith(*c.fail);
          return std::nullopt;
        },
        w);
    s.MultiRead = false;  // an LS-2000 that does not advertise it: the test is tried
    std::vector<std::string> said;
    const ProbeResult res = Probe(s, bg, [&](const std::string& t) { said.push_back(t); });
    ASSERT_FALSE(res.err) << res.err->Text();
    EXPECT_EQ(said.back(), "testing hardware multi-reading");
    EXPECT_EQ(res.report.MultiRead.substr(0, c.verdict.size()), c.verdict) << res.report.MultiRead;
    const bool worked = c.verdict == "works";
    EXPECT_EQ(std::count(res.report.Notes.begin(), res.report.Notes.end(),
                         "the scanner accepted hardware multi-reading although Nikon doesn't advertise it"),
              worked ? 1 : 0);
    // The stop straight after the failing SCAN, without a ready wait first.
    size_t at = 0;
    // After the loop, at is the index of the last SCAN sent; the command behind it must be exactly
    // the six bytes of the stop. If the SCAN was the last command, stop is false.
    for (size_t i = 0; i < w->cdbs.size(); ++i) {
      if (w->cdbs[i][0] == opScan) at = i;
    }
    const bool stop = at + 1 < w->cdbs.size() && w->cdbs[at + 1] == Bytes{0xC0, 0, 0, 0, 0, 0};
    EXPECT_EQ(stop, c.stopped) << c.verdict;
  }
}

// If the page list is refused, the probe still reads C1, and page 00 gets no entry, not even an
// error text.
TEST(Probe, PageZeroUnreadable) {
  Tamper* t = nullptr;
  Scanner s = openTampered(
      ModelLS40.value(),
      [](std::span<const uint8_t> cdb, std::span<uint8_t>) -> std::optional<ExecResult> {
        if (isPageRead(cdb, 0x00)) return failWith(Sense{5, 0x24, 0, 0, 0});
        return std::nullopt;
      },
      t);
  const ProbeResult res = Probe(s, bg);
  ASSERT_FALSE(res.err) << res.err->Text();
  std::vector<std::string> keys;
  for (const auto& [k, v] : res.report.Pages) keys.push_back(k);
  EXPECT_EQ(keys, std::vector<std::string>{"c1"});
  EXPECT_EQ(res.report.Pages.at("c1").rfind("error: ", 0), std::string::npos);
}

TEST(Probe, PageListRepeatsZero) {
  // Page 00 lists 00, C1 and E0; E0 is refused.
  Tamper* t = nullptr;
  Scanner s = openTampered(
      ModelLS40.value(),
      [](std::span<const uint8_t> cdb, std::span<uint8_t> in) -> std::optional<ExecResult> {
        if (isPageRead(cdb, 0xE0)) return failWith(Sense{5, 0x24, 0, 0, 0});
        if (!isPageRead(cdb, 0x00)) return std::nullopt;
        // Device type 06, page 00, a reserved byte, the length 3, then the three page codes.
        const Bytes reply{0x06, 0x00, 0x00, 0x03, 0x00, 0xC1, 0xE0};
        // The header read asks for fewer bytes than the full reply, so the copy is cut to the
        // buffer.
        const size_t n = std::min(in.size(), reply.size());
        std::copy_n(reply.begin(), n, in.begin());
        return ExecResult{static_cast<int>(n), Sense{}, std::nullopt};
      },
      t);
  // Drops what was sent while opening the scanner, so that the count at the end covers the probe
  // alone.
  t->cdbs.clear();
  const ProbeResult res = Probe(s, bg);
  ASSERT_FALSE(res.err) << res.err->Text();
  const auto& p = res.report.Pages;
  EXPECT_EQ(p.at("00"), "06000003" "00c1e0");
  EXPECT_TRUE(p.count("c1"));
  ASSERT_TRUE(p.count("e0"));
  // A listed page that can't be read keeps its key with the error as its text, and the probe goes
  // on.
  EXPECT_EQ(p.at("e0").rfind("error: scanner rejected a command", 0), 0u) << p.at("e0");
  EXPECT_EQ(p.size(), 3u);
  // Page 00 is read once (two commands: its header, then the whole page).
  EXPECT_EQ(std::count_if(t->cdbs.begin(), t->cdbs.end(), [](const Bytes& c) { return isPageRead(c, 0x00); }), 2);
}

// A failing READ BUFFER costs the report its Log and adds a note, but doesn't end the probe.
TEST(Probe, FlashCalibrationPageFails) {
  Tamper* t = nullptr;
  Scanner s = openTampered(
      ModelLS40.value(),
      [](std::span<const uint8_t> cdb, std::span<uint8_t>) -> std::optional<ExecResult> {
        if (cdb[0] == opReadBuffer && cdb[1] == 5 && cdb[2] == 4) return failWith(Sense{4, 0x44, 0, 0, 0});
        return std::nullopt;
      },
      t);
  const ProbeResult res = Probe(s, bg);
  ASSERT_FALSE(res.err) << res.err->Text();
  EXPECT_FALSE(res.report.Log);
  const auto& notes = res.report.Notes;
  const auto it = std::find_if(notes.begin(), notes.end(),
                               [](const std::string& n) { return n.rfind("flash log unreadable: ", 0) == 0; });
  ASSERT_NE(it, notes.end());
  EXPECT_EQ(it->rfind("flash log unreadable: calibration page: ", 0), 0u) << *it;
}

TEST(Probe, PositioningScanFails) {
  int scans = 0;
  Tamper* t = nullptr;
  Scanner s = openTampered(
      ModelLS40.value(),
      [&](std::span<const uint8_t> cdb, std::span<uint8_t>) -> std::optional<ExecResult> {
        // Scan 3 is the one at offset 1, after reference and repeat, so just the repeat's step is
        // in the report.
        if (cdb[0] == opScan && ++scans == 3) return failWith(Sense{4, 0x44, 0, 0, 0});
        return std::nullopt;
      },
      t);
  const ProbeResult res = Probe(s, bg);
  ASSERT_TRUE(res.err);
  EXPECT_EQ(res.err->Text().rfind("positioning scan: ", 0), 0u) << res.err->Text();
  EXPECT_EQ(res.report.Steps.size(), 1u);  // the repeat scan made it
  EXPECT_EQ(res.report.MultiRead, "");
  EXPECT_FALSE(res.report.Took.empty());
}

TEST(Probe, PositioningFindings) {
  struct Case {
    double factor;  // DY per unit
    double dx0;     // DX of the repeat scan
    double pixels, repeat;
    std::vector<std::string> notes;
  };
  const std::string whole =
      "one device unit moves the film one pixel, as the firmware analysis predicts: positioning is whole-pixel";
  // A factor of 2 gives shifts of 2, 4 and 16 pixels at 1, 2 and 8 units, hence 2 pixels per unit.
  // The last two cases bracket the limit for the repeat note: 0.2 px is reported, 0.15 px is not.
  const Case cases[] = {
      {1, 0, 1, 0, {whole}},
      {2, 0, 2, 0,
       {"unexpected: 2.000 pixels per device unit \u2014 sub-pixel positioning may be possible; send this report"}},
      {1, 0.2, 1, 0.2, {whole, "repeat scans differ by 0.20 px: multi-pass averaging relies on registration"}},
      {1, 0.15, 1, 0.15, {whole}},
  };
  for (const Case& c : cases) {
    ProbeReport r;
    // Step 0 is the repeat scan and carries only dx0; the others lie exactly on the line DY =
    // factor · units, so the slope comes out without a fitting error.
    r.Steps = {{0, c.dx0, 0}, {1, 0, c.factor}, {2, 0, 2 * c.factor}, {8, 0, 8 * c.factor}};
    positioningFindings(r);
    EXPECT_DOUBLE_EQ(r.StepPixels, c.pixels);
    EXPECT_DOUBLE_EQ(r.Repeat, c.repeat);
    EXPECT_EQ(r.Notes, c.notes);
  }
  // No steps, as after a probe without film: both values must come out as 0.
  ProbeReport none;
  positioningFindings(none);
  EXPECT_EQ(none.StepPixels, 0);
  EXPECT_EQ(none.Repeat, 0);
}

TEST(Probe, CalibrationNotes) {
  CalReadout cal;
  EXPECT_TRUE(calibrationNotes(cal).empty());
  // Channels 1 and 3 are green and infrared. Their notes come in channel order, with the last
  // error after them; the untouched channels give none.
  cal.Channels[1].Weak = 3;
  cal.Channels[3].Weak = 1;
  cal.LastError = "lamp failure";
  EXPECT_EQ(calibrationNotes(cal),
            (std::vector<std::string>{
                "green flat field compensates 3 weak pixels hard: dust on the optics or the light source diffuser",
                "ir flat field compensates 1 weak pixels hard: dust on the optics or the light source diffuser",
                "last error the scanner recorded: lamp failure"}));
}

TEST(Probe, LogSummaryKeepsLastErrors) {
  std::vector<LogRecord> recs;
  for (int i = 1; i <= 30; ++i) {
    LogRecord r;
    r.Seq = i;
    // Records 6 to 30 are 25 errors; the summary keeps the last 20, so its list starts at 11.
    if (i > 5) r.Error = Sense{4, 0x60, 0, 0, 0};
    recs.push_back(r);
  }
  const LogSummary sum = summariseLog(recs);
  EXPECT_EQ(sum.Records, 30);
  ASSERT_TRUE(sum.Latest);
  EXPECT_EQ(sum.Latest->Seq, 30);
  ASSERT_EQ(sum.Errors.size(), 20u);
  EXPECT_EQ(sum.Errors.front().Seq, 11);
  EXPECT_EQ(sum.Errors.back().Seq, 30);
  const LogSummary empty = summariseLog({});
  EXPECT_FALSE(empty.Latest);
  // Without records, latest and errors are left out of the JSON rather than written as null.
  EXPECT_EQ(base::json::Marshal(empty), R"({"records":0})");
}

TEST(Probe, Took) {
  using namespace std::chrono_literals;
  // Halves round up, and the rounding comes before the split into units: 59.5 s becomes 60 s and
  // then "1m0s", not "60s"; 3599.5 s becomes "1h0m0s", with the zero units written.
  const std::pair<base::Duration, std::string> cases[] = {
      {0s, "0s"},         {499ms, "0s"}, {500ms, "1s"}, {45400ms, "45s"}, {59500ms, "1m0s"},
      {83s, "1m23s"}, {3599500ms, "1h0m0s"},
  };
  for (const auto& [d, want] : cases) EXPECT_EQ(tookText(d), want) << d.count();
}

TEST(Probe, WindowNearOrigin) {
  using W = std::array<uint32_t, 4>;
  EXPECT_EQ(probeWindow(1000, 2000, 8, 512, 384), (W{744, 1816, 512, 384}));
  // Both differences are negative (−156 and −142) and become 0, while width and height keep their
  // full size.
  EXPECT_EQ(probeWindow(100, 50, 0, 512, 384), (W{0, 0, 512, 384}));
  EXPECT_EQ(probeWindow(256, 190, 2, 1024, 384), (W{0, 0, 1024, 384}));
  // The offset counts before the clamp: 190 + 8 − 192 = 6. Clamping 190 − 192 to 0 first would
  // give 8.
  EXPECT_EQ(probeWindow(257, 190, 8, 512, 384), (W{1, 6, 512, 384}));
}

}  // namespace
}  // namespace pelorin::coolscan
