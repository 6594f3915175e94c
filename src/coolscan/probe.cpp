// The capability probe (probe.h).

#include "coolscan/probe.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "base/format.h"
#include "base/json.h"
#include "coolscan/combine.h"
#include "coolscan/commands.h"

namespace pelorin::coolscan {

namespace {

// Registration search range of the positioning scans, pixels.
constexpr int kSearch = 12;
// Error records kept in a log summary.
constexpr size_t kLogErrors = 20;

// calibrationNotes looks names up by a channel's index in the readout, so the order must match
// CalReadout's channels and there must be a name for each.
const char* const kChannelNames[4] = {"red", "green", "blue", "ir"};

}  // namespace

// The record is a function-local static, built on the first call and shared from then on. The
// strings are the keys in the written report, so renaming one changes the format for whoever reads
// it.
const base::json::Record<ProbeStep>& ProbeStep::JSONRecord() {
  namespace json = base::json;
  static const json::Record<ProbeStep> r("ProbeStep", {
                                                          json::Field("units", &ProbeStep::Units),
                                                          json::Field("dx", &ProbeStep::DX),
                                                          json::Field("dy", &ProbeStep::DY),
                                                      });
  return r;
}

const base::json::Record<LogSummary>& LogSummary::JSONRecord() {
  namespace json = base::json;
  static const json::Record<LogSummary> r("LogSummary", {
                                                            json::Field("records", &LogSummary::Records),
                                                            json::Field("latest", &LogSummary::Latest, json::OmitEmpty),
                                                            json::Field("errors", &LogSummary::Errors, json::OmitEmpty),
                                                        });
  return r;
}

// Serial, Calibration and Log carry OmitEmpty because a run can end without them: not every unit
// has a serial, and Probe skips the other two on some models or when their read fails.
const base::json::Record<ProbeReport>& ProbeReport::JSONRecord() {
  namespace json = base::json;
  static const json::Record<ProbeReport> r("ProbeReport",
                                           {
                                               json::Field("Model", &ProbeReport::Model),
                                               json::Field("Firmware", &ProbeReport::Firmware),
                                               json::Field("Transport", &ProbeReport::Transport),
                                               json::Field("Serial", &ProbeReport::Serial, json::OmitEmpty),
                                               json::Field("ResMax", &ProbeReport::ResMax),
                                               json::Field("Bits", &ProbeReport::Bits),
                                               json::Field("Frames", &ProbeReport::Frames),
                                               json::Field("BoundX", &ProbeReport::BoundX),
                                               json::Field("BoundY", &ProbeReport::BoundY),
                                               json::Field("FramePitch", &ProbeReport::FramePitch),
                                               json::Field("Focus", &ProbeReport::Focus),
                                               json::Field("Pages", &ProbeReport::Pages),
                                               json::Field("Steps", &ProbeReport::Steps),
                                               json::Field("StepPixels", &ProbeReport::StepPixels),
                                               json::Field("Repeat", &ProbeReport::Repeat),
                                               json::Field("MultiRead", &ProbeReport::MultiRead),
                                               json::Field("Calibration", &ProbeReport::Calibration, json::OmitEmpty),
                                               json::Field("Log", &ProbeReport::Log, json::OmitEmpty),
                                               json::Field("Notes", &ProbeReport::Notes),
                                               json::Field("Took", &ProbeReport::Took),
                                           });
  return r;
}

// Latest is the last record, so the records must be ordered oldest first. The list of errors is
// cut from the front for the same reason: with 25 errors the first 5 go and the newest 20 stay. An
// empty log gives a count of 0 and leaves Latest unset.
LogSummary summariseLog(const std::vector<LogRecord>& records) {
  LogSummary sum;
  sum.Records = static_cast<int>(records.size());
  if (!records.empty()) sum.Latest = records.back();
  for (const auto& rec : records) {
    if (rec.Error) sum.Errors.push_back(rec);
  }
  // The size test is needed for more than the limit: with fewer than 20 errors, end() - kLogErrors
  // would point before the start of the vector.
  if (sum.Errors.size() > kLogErrors) sum.Errors.erase(sum.Errors.begin(), sum.Errors.end() - kLogErrors);
  return sum;
}

std::vector<std::string> calibrationNotes(const CalReadout& cal) {
  std::vector<std::string> notes;
  for (size_t i = 0; i < cal.Channels.size(); ++i) {
    const int weak = cal.Channels[i].Weak;
    if (weak > 0) {
      notes.push_back(base::Sprintf(
          "%s flat field compensates %d weak pixels hard: dust on the optics or the light source diffuser",
          kChannelNames[i], weak));
    }
  }
  if (!cal.LastError.empty()) notes.push_back("last error the scanner recorded: " + cal.LastError);
  return notes;
}

// Fits a line through the origin to the measured shifts: the slope is the sum of Units x DY over
// the sum of Units squared. For offsets 0, 1, 2 and 8 the divisor is 69, of which the step of 8
// gives 64, so that scan nearly decides the result. Notes are appended, so a second call on the
// same report would repeat them.
void positioningFindings(ProbeReport& r) {
  r.Repeat = 0;
  double num = 0, den = 0;
  for (const auto& st : r.Steps) {
    // Offset 0 is a repeat of the reference and should show no shift. The measure adds both axes:
    // 0.1 across and 0.08 along make 0.18, above the 0.15 that triggers the note.
    if (st.Units == 0) r.Repeat = std::max(r.Repeat, std::abs(st.DX) + std::abs(st.DY));
    num += st.Units * st.DY;
    den += static_cast<double>(st.Units) * st.Units;
  }
  // Without any step at a non-zero offset the divisor is 0; the slope is then set to 0 instead of
  // dividing.
  r.StepPixels = den > 0 ? num / den : 0;
  // Slopes strictly between 0.9 and 1.1 count as one pixel per unit, which leaves room for
  // registration error.
  if (std::abs(r.StepPixels - 1) < 0.1) {
    r.Notes.push_back(
        "one device unit moves the film one pixel, as the firmware analysis predicts: positioning is whole-pixel");
  } else {
    r.Notes.push_back(base::Sprintf(
        "unexpected: %.3f pixels per device unit \u2014 sub-pixel positioning may be possible; send this report",
        r.StepPixels));
  }
  if (r.Repeat > 0.15) {
    r.Notes.push_back(
        base::Sprintf("repeat scans differ by %.2f px: multi-pass averaging relies on registration", r.Repeat));
  }
}

std::array<uint32_t, 4> probeWindow(uint32_t cx, uint32_t cy, int offset, uint32_t w, uint32_t h) {
  // The sums are done in 64 bits with sign, so a centre near the edge goes negative before it is
  // clamped. With cx = 100 the left edge is -156; in unsigned 32-bit arithmetic it would wrap to
  // 4294967140. The origin doesn't depend on w or h.
  return {clampUnits(int64_t{cx} - 256), clampUnits(int64_t{cy} + offset - 192), w, h};
}

std::string tookText(base::Duration d) {
  // Whole seconds, halves away from zero.
  auto whole = std::chrono::duration_cast<std::chrono::seconds>(d);
  // The cast cuts towards zero, so rest has the sign of d: 12.5 s leaves 0.5 s and becomes 13 s,
  // while -1.5 s leaves -0.5 s and becomes -2 s.
  const auto rest = d - whole;
  if (rest >= std::chrono::milliseconds(500)) whole += std::chrono::seconds(1);
  if (rest <= -std::chrono::milliseconds(500)) whole -= std::chrono::seconds(1);
  return base::DurationString(whole);
}

// Runs from plain reads to steps that need film, so that a run without film still reports all that
// could be read. A failed read in the early steps is noted or passed over. Missing film or a
// failed positioning scan ends the run with res.err set, and the report keeps what was gathered up
// to then.
ProbeResult Probe(Scanner& s, const base::Context& ctx, const std::function<void(const std::string&)>& progress) {
  auto say = [&](const std::string& t) {
    if (progress) progress(t);
  };
  const base::Time started = s.clock->Now();
  ProbeResult res;
  // A reference into res, so an early return hands back what has been filled in so far.
  ProbeReport& r = res.report;
  // Has to be called before each return, since nothing else sets Took.
  auto took = [&] { r.Took = tookText(s.clock->Now().Sub(started)); };

  // 1. Identity and limits.
  r.Model = s.Model.String();
  r.Firmware = s.Revision;
  r.Serial = s.Serial;
  r.Transport = s.Transport();
  r.ResMax = s.ResXMax;
  r.Bits = s.MaxBits;
  r.Frames = s.Frames;
  r.BoundX = s.BoundX;
  r.BoundY = s.BoundY;
  r.FramePitch = s.FramePitch;

  // 2. Inquiry pages: the list on page 00 from byte 4, or C1 alone.
  say("reading inquiry pages");
  std::vector<uint8_t> codes{0xC1};
  try {
    const auto p0 = s.page(ctx, 0x00);
    if (p0.size() >= 5) {
      r.Pages["00"] = base::Sprintf("%x", p0);
      // Replaces the default list. If page 00 can't be read or names no pages, C1 is still tried
      // by itself.
      codes.assign(p0.begin() + 4, p0.end());
    }
  } catch (const base::Error&) {
  }
  for (const uint8_t c : codes) {
    // Page 00 is already in the report, or has just failed to read.
    if (c == 0) continue;
    const std::string key = base::Sprintf("%02x", c);
    try {
      r.Pages[key] = base::Sprintf("%x", s.page(ctx, c));
    } catch (const base::Error& e) {
      // The error is stored in place of the page's bytes, so the report shows that the page was
      // listed but refused.
      r.Pages[key] = "error: " + e.Text();
    }
  }

  // 3. Focus as read.
  try {
    // Stands as the reported focus unless the autofocus in step 7 succeeds and replaces it.
    r.Focus = s.Focus(ctx);
  } catch (const base::Error&) {
  }

  // 4. The calibration readout and what it says.
  if (s.Model == ModelLS40 || s.Model == ModelLS50 || s.Model == ModelLS2000 || s.Model == ModelLS4000) {
    say("reading the calibration");
    try {
      r.Calibration = s.ReadCalibration(ctx);
      const auto notes = calibrationNotes(*r.Calibration);
      r.Notes.insert(r.Notes.end(), notes.begin(), notes.end());
    } catch (const base::Error& e) {
      r.Notes.push_back("calibration readout failed: " + e.Text());
    }
  }

  // 5. The LS-40's flash log.
  if (s.Model == ModelLS40) {
    say("reading the scanner's log");
    FlashDump dump;
    try {
      // Decoding starts once every page is in; an error part way leaves Log unset and adds a note.
      s.FlashPages(ctx, dump);
      r.Log = summariseLog(DecodeFlashLog(dump.Log));
    } catch (const base::Error& e) {
      r.Notes.push_back("flash log unreadable: " + e.Text());
    }
  }

  // 6. Film for the positioning test.
  bool film = false;
  try {
    // A check that throws leaves film false and is treated like an empty scanner.
    film = s.HasFilm(ctx);
  } catch (const base::Error&) {
  }
  if (!film) {
    took();
    res.err = base::Error("load a strip (or slide) with picture detail in frame 1 for the positioning test");
    return res;
  }

  // 7. Centre of frame 1, focused there.
  Request f1;
  f1.Frame = 1;
  const auto [cx, cy] = s.FrameCentre(f1);
  try {
    // Not fatal: if autofocus fails, the positioning scans go on at the focus the scanner has.
    r.Focus = s.AutoFocus(ctx, cx, cy);
  } catch (const base::Error&) {
  }

  // 8. Positioning: a reference and four scans at film offsets.
  Image ref;
  bool first = true;
  // The first 0 is the reference and the second measures how well a scan repeats. The offsets 1, 2
  // and 8 give the slope, with 8 the largest shift and so the least affected by registration
  // error.
  for (const int offset : {0, 0, 1, 2, 8}) {
    say(base::Sprintf("positioning scan, offset %d", offset));
    Request q;
    // Full resolution makes one pixel one device unit, which is what lets a slope of 1 mean
    // whole-unit movement.
    q.DPI = s.ResXMax;
    q.Frame = 0;
    q.Window = probeWindow(cx, cy, offset, 512, 384);
    Image img;
    try {
      img = s.Scan(ctx, q);
    } catch (const base::Error& e) {
      took();
      res.err = base::Errorf("positioning scan: %w", e);
      return res;
    }
    if (first) {
      ref = std::move(img);
      first = false;
      continue;
    }
    // The search range of 12 pixels covers the largest offset, 8, with 4 to spare.
    const Shift sh = Register(ref, img, kSearch);
    // DY changes sign because a window moved forward shows the same detail nearer the start of the
    // image; the slope then comes out positive when the film follows the offset.
    r.Steps.push_back(ProbeStep{offset, sh.DX, -sh.DY});
  }

  // 9-12. What the positioning says.
  positioningFindings(r);

  // 13. Hardware multi-sampling.
  if (s.MultiSample()) {
    r.MultiRead = "supported";
  } else if (s.Model == ModelLS40) {
    r.MultiRead = "rejected (firmware)";
  } else if (s.Model == ModelLS50 || s.Model == ModelLS30 || s.Model == ModelLS4000) {
    r.MultiRead = "not supported (inquiry page D1)";
  } else {
    say("testing hardware multi-reading");
    Request q;
    // An eighth of the resolution keeps the trial small; whether the scan is accepted matters, not
    // its image.
    q.DPI = s.ResXMax / 8;
    q.Frame = 0;
    q.Window = probeWindow(cx, cy, 0, 1024, 384);
    q.Samples = 2;
    // MultiSample() was false to get here, so the request has to insist on it.
    q.ForceMultiSample = true;
    try {
      (void)s.Scan(ctx, q);
      r.MultiRead = "works";
      r.Notes.push_back("the scanner accepted hardware multi-reading although Nikon doesn't advertise it");
    } catch (const base::Error& e) {
      const auto* se = base::As<SenseError>(e);
      // Key 5, illegal request, is a plain refusal and needs no recovery. Any other sense, or an
      // error that carries none and leaves se null, goes to the branch that stops the scanner.
      if (se != nullptr && se->sense().Key == 5) {
        r.MultiRead = "rejected";
      } else {
        r.MultiRead = "error: " + e.Text();
        // Stop the scanner: the stop command straight to the device, then
        // a ready wait that accepts an empty scanner; outcomes ignored.
        const auto stop = cdbAbort();
        (void)s.dev->Exec(stop, {}, {});
        try {
          s.ready(ctx, statusNoFilm);
        } catch (const base::Error&) {
        }
      }
    }
  }

  took();
  return res;
}

}  // namespace pelorin::coolscan
