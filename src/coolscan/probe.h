// The capability probe: a fixed series of read-only tests on an opened
// Coolscan that reports what the unit is and how it behaves (identity and
// limits, inquiry pages, calibration readout, the LS-40's flash log, film
// positioning per device unit and scan-to-scan registration, hardware
// multi-sampling). The report's JSON is saved as a diagnostics file, so its
// keys and layout are an external format.
//
// The probe changes nothing in the scanner but its focus and the carriage
// position. It uses the scanner it is given for the length of the call
// only; like every scanner operation it must not run concurrently with
// another on the same scanner.
#pragma once

#include <array>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/json_fwd.h"
#include "base/time.h"
#include "coolscan/scanner.h"

namespace pelorin::coolscan {

// One positioning scan against the reference scan.
struct ProbeStep {
  int Units = 0;  // film offset of the scan, device units
  double DX = 0;  // horizontal shift, pixels
  double DY = 0;  // shift along the film, pixels, positive towards increasing units
  static const base::json::Record<ProbeStep>& JSONRecord();
};

// The LS-40's flash operations log in short.
struct LogSummary {
  int Records = 0;                  // decoded records
  std::optional<LogRecord> Latest;  // the record of the highest sequence number
  std::vector<LogRecord> Errors;    // records with an error, in sequence order, the last 20
  static const base::json::Record<LogSummary>& JSONRecord();
};

// What the probe found.
struct ProbeReport {
  std::string Model, Firmware, Transport, Serial;
  int ResMax = 0;  // dpi
  int Bits = 0;
  int Frames = 0;
  uint32_t BoundX = 0, BoundY = 0;  // device units
  uint32_t FramePitch = 0;          // device units
  int Focus = 0;                    // as read, then as the autofocus left it
  std::map<std::string, std::string> Pages;  // "c1" -> hex text, or "error: ..."
  std::vector<ProbeStep> Steps;
  double StepPixels = 0;  // pixels per device unit of film offset
  double Repeat = 0;      // largest registration error between repeat scans, pixels
  std::string MultiRead;  // hardware multi-sampling verdict
  std::optional<CalReadout> Calibration;
  std::optional<LogSummary> Log;
  std::vector<std::string> Notes;
  std::string Took;  // duration in whole seconds, "1m23s"
  static const base::json::Record<ProbeReport>& JSONRecord();
};

// The report is filled as far as the probe got; err is set when it ended
// early (no film, a failing positioning scan).
struct ProbeResult {
  ProbeReport report;
  std::optional<base::Error> err;
};

// Runs the probe. progress may be empty.
ProbeResult Probe(Scanner& s, const base::Context& ctx,
                  const std::function<void(const std::string&)>& progress = nullptr);

// The summary of decoded log records (ordered by sequence number).
LogSummary summariseLog(const std::vector<LogRecord>& records);
// The notes on a calibration readout: weak pixels per channel, the last
// error the scanner recorded.
std::vector<std::string> calibrationNotes(const CalReadout& cal);
// A duration rounded to whole seconds as text: "0s", "45s", "1m0s".
std::string tookText(base::Duration d);
// StepPixels, Repeat and their notes from the report's Steps.
void positioningFindings(ProbeReport& r);
// The probe's scan window around the centre (cx, cy) at a film offset:
// x = cx − 256, y = cy + offset − 192, w × h; coordinates that would fall
// before the scan area's origin start at 0.
std::array<uint32_t, 4> probeWindow(uint32_t cx, uint32_t cy, int offset, uint32_t w, uint32_t h);

}  // namespace pelorin::coolscan
