// One opened Coolscan, and the command layer every scanner operation goes
// through: exec (one command, sense classified), ready (the ready wait), cmd
// (ready wait, command, recovery) and vendor (announce and execute a vendor
// operation).
//
// A Scanner is not safe for concurrent use: one command is in flight at a
// time and no field is locked; the scanner session holds its device lock
// around every call. The Log callback runs on the calling thread.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "coolscan/commands.h"
#include "coolscan/device.h"
#include "coolscan/model.h"
#include "coolscan/sense.h"

namespace pelorin::coolscan {

// The scanner's frame table as read with READ(10) data type 0x8F, raw bytes.
using frameTable = std::vector<uint8_t>;

struct Scanner {
  std::unique_ptr<Device> dev;  // the transport, owned
  std::string Vendor;           // INQUIRY bytes 8..15, trimmed
  std::string Product;          // INQUIRY bytes 16..31, trimmed
  std::string Revision;         // INQUIRY bytes 32..35 (firmware), trimmed
  coolscan::Model Model;
  std::string Serial;  // "" when unknown
  int MaxBits = 0;     // bits per sample delivered (8..16)
  int ResXMax = 0, ResXMin = 0;  // dpi
  int ResYMax = 0, ResYMin = 0;  // dpi
  uint32_t BoundX = 0, BoundY = 0;  // scan area, device units
  int Frames = 0;                   // frames of the loaded adapter
  int FocusMin = 0, FocusMax = 0;
  bool MultiRead = false;   // several samples per line in one scan
  uint32_t FramePitch = 0;  // distance between frame starts, device units
  std::function<void(const std::string&)> Log;  // one line per command when set
  std::vector<int> frameStart;
  bool NoPlace = false;
  int LinesPerRead = 0;  // 0 or less: automatic
  frameTable savedFrames;
  std::array<uint32_t, 3> nominal{};  // the scanner's own exposures, red/green/blue
  bool nominalRead = false;
  bool initialised = false;  // the initialise operation ran once
  bool framesPlaced = false;
  bool customCal = false;

  // The clock of the ready wait's deadline and polls; the system clock
  // unless a test sets its own (which must outlive the scanner).
  base::Clock* clock = &base::SystemClock();

  // One Exec of the device, logged and classified. Returns the status; a
  // transport error, a short data-in transfer without sense ("short read
  // from scanner: %d of %d bytes") or an unabsorbed sense (SenseError) is
  // thrown (the status is then statusError).
  Status exec(std::span<const uint8_t> cdb, std::span<const uint8_t> out, std::span<uint8_t> in);
  // Waits until the scanner is ready or in a state of the accept mask
  // (180 s deadline, 150 ms polls). Throws errNoFilm, "initialise: %w",
  // "scanner stayed busy for 3 minutes", the context's error, or the error
  // that ended the retries.
  void ready(const base::Context& ctx, Status accept);
  // Ready wait (except for TEST UNIT READY, INQUIRY, RESERVE, RELEASE and
  // ABORT), the command, and recovery from unit attentions and from the
  // aborted-command answer 0B/08.
  Status cmd(const base::Context& ctx, std::span<const uint8_t> cdb, std::span<const uint8_t> out,
             std::span<uint8_t> in, Status accept);
  // SET OPERATION op with the parameter bytes, then EXECUTE.
  void vendor(const base::Context& ctx, uint8_t op, std::span<const uint8_t> params, Status accept);
  // Forgets the session state that a reset or an adapter change
  // invalidates. The nominal exposures themselves stay.
  void unitAttention();
};

}  // namespace pelorin::coolscan
