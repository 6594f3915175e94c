// One opened Epson V-series scanner: identification over ESC/I or ESC/I-2,
// its limits, resolutions, focus choices, the lamp wait, the scanner's own
// auto-focus, and closing. Scanning builds on the rules at the end.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "coolscan/found.h"
#include "epson/esci.h"
#include "epson/esci2.h"
#include "epson/tables.h"

namespace pelorin::epson {

// Refusal of scanners whose firmware only the vendor's driver loads.
extern const base::Error errVendorDriver;

// Opens the bare USB pipe of a listed device (coolscan::OpenPipe unless a
// test hands in another). Throws.
using PipeOpener = std::function<std::unique_ptr<Pipe>(const coolscan::Found&)>;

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

  std::unique_ptr<Pipe> pipe_;
  base::Clock* clock_;
  bool recovered = false;
};

// Lines per data block for a line of bytesPerLine bytes: 256 KiB worth,
// at most 255, even when above 1, at least 1.
int linesPerBlock(int64_t bytesPerLine);

}  // namespace pelorin::epson
