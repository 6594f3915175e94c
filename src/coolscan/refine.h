// Host-side calibration tools on the models whose calibration writes are
// verified: averaging several dark measurements into the black arrays
// (AverageBlack), and the column profile of a scan (columnResidual) that
// measures flat-field streaks. Both tools back up the scanner first and
// hand the backup to the caller's save function; when it cannot be saved
// nothing is changed.
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/json_fwd.h"
#include "coolscan/backup.h"
#include "coolscan/scanner.h"

namespace pelorin::coolscan {

// Saves a backup; throws when it cannot.
using SaveBackup = std::function<void(const Backup&)>;
using ProgressText = std::function<void(const std::string&)>;

// One refined channel: streak residuals on the check band (percent)
// before and after, whether the refined flat field stays, and how many
// sensor pixels the last correction changed.
struct ChannelRefine {
  double Before = 0, After = 0;
  bool Kept = false;
  int Columns = 0;
  static const base::json::Record<ChannelRefine>& JSONRecord();
};

// The outcome of Refine.
struct RefineReport {
  int Offset = 0;  // scan column of sensor pixel 0
  std::vector<ChannelRefine> Channels;
  int Lines = 0;   // lines of the last streak scan
  std::vector<std::string> Notes;
  static const base::json::Record<RefineReport>& JSONRecord();
};

// The outcome of AverageBlack.
struct BlackReport {
  int Passes = 0;                  // dark measurements averaged
  std::array<double, 4> Noise{};   // per channel: spread of one measurement, black units
  std::vector<std::string> Notes;
  static const base::json::Record<BlackReport>& JSONRecord();
};

// Per scan column of channel ch (0 red .. 3 infrared) the median ratio of a
// sample to the mean of its eight row neighbours, over samples between
// full·threshold and 0.97·full; NaN where a column has fewer than
// max(16, H/4) ratios (and, above threshold 0.05, where the median is more
// than 0.05 from 1). Columns 0..3 and W−4..W−1 are always NaN. Channel 3 of
// an image without infrared gives W zeros.
std::vector<double> columnResidual(const Image& img, int ch, double threshold);

// LS-40 ED only: clamp(passes, 2, 16) dark measurements, averaged into the
// black arrays when their analog offsets agree with the last one. The
// report comes back on success, when too few measurements agree (nothing
// written, no error), and with a failing black write (error set).
struct BlackResult {
  std::optional<BlackReport> report;
  std::optional<base::Error> err;
};
// LS-40 ED and LS-2000: locates the sensor pixels in the scan columns with
// three marker pixels, corrects the flat field of red, green, blue (and
// infrared when ir) from streak scans around the centre of frame (1-based)
// in up to three corrections, verifies on a check band and keeps a
// channel's correction only where it clearly helped. Every failure after
// the first write leaves the scanner's initial flat fields in place (they
// are written back even after cancellation). Failures throw; the report
// comes back on success, and with the error of a failing final write-back.
struct RefineResult {
  std::optional<RefineReport> report;
  std::optional<base::Error> err;
};
RefineResult Refine(Scanner& s, const base::Context& ctx, int frame, bool ir, const SaveBackup& save,
                    const ProgressText& progress = nullptr);

BlackResult AverageBlack(Scanner& s, const base::Context& ctx, int passes, const SaveBackup& save,
                         const ProgressText& progress = nullptr);

}  // namespace pelorin::coolscan
