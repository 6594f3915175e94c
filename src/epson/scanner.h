// One opened Epson V-series scanner: identification over ESC/I or ESC/I-2,
// its limits, resolutions, focus choices, the lamp wait, the scanner's own
// auto-focus, and closing. Scanning builds on the rules at the end.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "coolscan/found.h"
#include "coolscan/scanner.h"
#include "epson/esci.h"
#include "epson/esci2.h"
#include "epson/tables.h"

namespace pelorin::epson {

// Refusal of scanners whose firmware only the vendor's driver loads.
extern const base::Error errVendorDriver;

// Opens the bare USB pipe of a listed device (coolscan::OpenPipe unless a
// test hands in another). Throws.
using PipeOpener = std::function<std::unique_ptr<Pipe>(const coolscan::Found&)>;

// One scan: a holder frame or an area, a resolution, with or without an
// infrared plane.
struct ScanRequest {
  int DPI = 0;    // wished resolution; 0 or less: the highest offered
  int Frame = 0;  // holder frame from 1; 0: the area below
  int64_t X = 0, Y = 0, W = 0, H = 0;  // pixels at optical resolution; W or H 0: the whole area
  bool IR = false;
  std::function<void(double)> Progress;  // fraction done, 0..1; may be empty
};

// A start refused for a scanner error (FS G status bit 7); tested by identity.
extern const base::Error errStartScan;  // "start scan: scanner error"

// Not safe for concurrent use: the caller runs one operation at a time.
// Operations throw base::Error.
class Scanner {
 public:
  // Identifies the scanner on pipe with the given command set. On success
  // the scanner owns the pipe (pipe is left empty); on failure the pipe
  // stays the caller's, still open. clock drives the waits and must outlive
  // the scanner.
  static std::unique_ptr<Scanner> Open(std::unique_ptr<Pipe>& pipe, epson::Protocol protocol,
                                       base::Clock& clock = base::SystemClock());
  // Opens a USB Epson that the device listing found, always over ESC/I,
  // with one pipe recovery and retry. On failure the pipe is closed.
  static std::unique_ptr<Scanner> OpenFound(const coolscan::Found& found, const PipeOpener& opener = nullptr,
                                            base::Clock& clock = base::SystemClock());

  Scanner(const Scanner&) = delete;
  Scanner& operator=(const Scanner&) = delete;

  // Ends the session (FIN on a locked ESC/I-2 channel) and closes the pipe;
  // throws the pipe's close error.
  void Close();

  std::vector<int> Resolutions() const;
  bool InfraredOK() const;
  bool FocusOK(const std::string& key) const { return focusByKey(key).has_value(); }
  bool Recovered() const { return recovered; }
  std::vector<FocusPos> FocusPositions() const;
  std::optional<FocusPos> focusByKey(const std::string& key) const;
  // The scanner's own auto-focus; the height it chose in mm.
  double AutoFocus(const base::Context& ctx);
  // Polls the status every 500 ms until the lamp is ready.
  void waitReady(const base::Context& ctx, base::Duration limit);

  // Scans one request into an Image (samples unscaled: 0..255 at 8 bits).
  // On ESC/I a failure resets the scanner before the error is thrown.
  coolscan::Image Scan(const base::Context& ctx, const ScanRequest& req);

  // The parts of Scan, open for tests.
  int resFor(int dpi) const;
  // The window in pixels at optical resolution: x, y, w, h.
  std::array<int64_t, 4> rect(const ScanRequest& req) const;
  struct fsG {
    uint8_t status = 0;
    int64_t block = 0, count = 0, last = 0;
  };
  // The FS G reply: its block plan (count includes a short last block).
  static fsG parseStart(std::span<const uint8_t, 14> reply);

  // The option unit the holder asks for: 0 flatbed, 1 transparency unit,
  // 5 area guide.
  uint8_t optionUnit() const;
  // The scan area (pixels at optical resolution) of an option unit.
  std::pair<int64_t, int64_t> scanArea(uint8_t option) const;

  std::string Model;
  epson::Protocol Protocol = epson::Protocol::ESCI;
  int64_t Optical = 0, ResMin = 0, ResMax = 0;
  int64_t TPUW = 0, TPUH = 0;
  int64_t GuideW = 0, GuideH = 0;
  int64_t FlatW = 0, FlatH = 0;
  int64_t MaxWidth = 0;  // 0: no limit
  double FocusMin = 0, FocusMax = 0;
  bool Has16Bit = false, HasIR = false;
  // The holder in use: an entry of Holders() or another holder that
  // outlives the scanner; null for none.
  const epson::Holder* Holder = nullptr;
  std::array<double, 2> Offset{0, 0};  // mm, x then y
  std::string Focus;
  LogHook Log;  // read at the time of each line

  // The command channels; e on ESC/I scanners, e2 on ESC/I-2 ones.
  std::optional<esci> e;
  std::optional<esci2> e2;

 private:
  Scanner(std::unique_ptr<Pipe> pipe, base::Clock& clock);
  void identify(epson::Protocol protocol);
  void forward(const std::string& line) const;
  coolscan::Image scan1(const base::Context& ctx, scanParams p, const ScanRequest& req);
  coolscan::Image scan1Body(const base::Context& ctx, scanParams p, const ScanRequest& req);
  coolscan::Image scan2(const base::Context& ctx, const scanParams& p, const ScanRequest& req);
  std::vector<uint8_t> pass(const base::Context& ctx, const std::function<void(double)>& progress,
                            const scanParams& p);
  fsG startScan();
  void cancelData();
  void identityGamma();
  void resetAfterFailure(uint8_t option);

  std::unique_ptr<Pipe> pipe_;
  base::Clock* clock_;
  bool recovered = false;
};

// The Image of a pass's bytes: 8-bit samples unscaled, 16-bit ones
// little-endian. ir may be null. The sizes must match p (callers check).
coolscan::Image toImage(std::span<const uint8_t> colour, const std::vector<uint8_t>* ir, const scanParams& p);

// Lines per data block for a line of bytesPerLine bytes: 256 KiB worth,
// at most 255, even when above 1, at least 1.
int linesPerBlock(int64_t bytesPerLine);

}  // namespace pelorin::epson
