// The scanner session's view of the drivers below it: the Coolscan driver
// (listing, opening, the simulator, one opened scanner), the Epson USB
// listing, the SANE listing and discovery, and the firmware emulator's
// board factory. Tests replace any member through Seams::scanner; the
// running program takes the real drivers (RealScannerDrivers).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/time.h"
#include "coolscan/device.h"
#include "coolscan/found.h"
#include "coolscan/probe.h"
#include "sane/discovery.h"
#include "sane/wire.h"
#include "server/scanner.h"

namespace pelorin::coolemu {
class Board;
}

namespace pelorin::server {

// One opened Coolscan as the session drives it. Not safe for concurrent
// use: the session calls it only while holding its device lock (or before
// the scanner is published).
class CoolscanUnit {
 public:
  virtual ~CoolscanUnit() = default;
  // Identity and limits as the scanner holds them now.
  virtual CoolscanInfo Info() const = 0;
  // Releases and closes the scanner; called once. Throws.
  virtual void Close() = 0;
  // Film loaded (false with an error thrown).
  virtual bool HasFilm(const base::Context& ctx) = 0;
  virtual int Focus(const base::Context& ctx) = 0;
  virtual void SetFocus(const base::Context& ctx, int position) = 0;
  // The centre (device units) of a frame, for a request naming only it.
  virtual std::pair<uint32_t, uint32_t> FrameCentre(int frame) const = 0;
  virtual int AutoFocus(const base::Context& ctx, uint32_t x, uint32_t y) = 0;
  virtual void Eject(const base::Context& ctx) = 0;
  virtual void Load(const base::Context& ctx) = 0;
  virtual void Reset(const base::Context& ctx) = 0;
  virtual void Refresh() = 0;
  // Model without blanks, "-sn" and the serial when there is one.
  virtual std::string UnitTag() const = 0;
  // The diagnostics probe; the report as far as it got with its error, or a
  // throw when there is no report.
  virtual coolscan::ProbeResult Probe(const base::Context& ctx,
                                      const std::function<void(const std::string&)>& progress) = 0;
};

// The Coolscan driver's scanner behind the seam. The unit owns it.
std::shared_ptr<CoolscanUnit> coolscanUnit(coolscan::Scanner scanner);

// ----- The firmware emulator's board factory -----

// A panoramic film strip for an emulated strip feeder.
class PanoFilm {
 public:
  virtual ~PanoFilm() = default;
};

// An emulated scanner board before it starts.
class EmuBoard {
 public:
  virtual ~EmuBoard() = default;
  virtual uint64_t Cycles() const = 0;   // the processor's cycle count
  virtual uint64_t ClockHz() const = 0;  // the processor's clock rate
  virtual void SetFilmAt(uint64_t cycle) = 0;
  virtual void SetHolderAt(uint64_t cycle) = 0;
  // 1 strip feeder (film at 160,000,000 cycles), 4 mount (128,000,000);
  // switches reloading on.
  virtual void SetAdapter(int code) = 0;
  virtual void SetStrip(std::shared_ptr<PanoFilm> film, double slip, double backlash) = 0;
};

// The host side of a running emulation; itself the board's own Coolscan
// device. The links it gives keep the emulation running after the device
// itself is dropped.
class EmuDevice : public coolscan::Device {
 public:
  // The board's FireWire, USB or direct SCSI link. Throws.
  virtual std::unique_ptr<coolscan::Device> Host() = 0;
  // The board's USB link in the Coolscan USB framing. Throws.
  virtual std::unique_ptr<coolscan::Device> USBDevice() = 0;
};

struct EmuBoards {
  using Flash = std::function<std::unique_ptr<EmuBoard>(const std::string& image)>;
  Flash NewLS2000, NewLS50, NewLS4000, NewLS8000;
  std::function<std::unique_ptr<EmuBoard>(const std::string& update, const std::string& dump)> NewLS40;
  std::function<std::shared_ptr<PanoFilm>(const std::string& kind, const std::string& dir)> PanoStrip;
  std::function<std::unique_ptr<EmuDevice>(std::unique_ptr<EmuBoard> board, bool realTime)> NewDevice;
};

// The emulated boards (coolemu): the set-ups read the images as given and
// throw their refusals; NewDevice takes only boards of this factory and
// starts the emulation thread.
EmuBoards emulatorBoards();
// The coolemu board behind a board of emulatorBoards() not yet handed to
// NewDevice; null otherwise. Owned by b.
coolemu::Board* emulatedBoard(EmuBoard& b);

// ----- The drivers -----

struct ScannerDrivers {
  // The attached Coolscans.
  std::function<std::vector<coolscan::Found>()> List;
  // The attached USB devices of a vendor among the product ids.
  std::function<std::vector<coolscan::Found>(uint16_t vendor, std::span<const uint16_t> products)> ListUSB;
  std::function<std::unique_ptr<coolscan::Device>(const coolscan::Found&)> OpenFound;
  // The command-level simulator (an LS-40 ED) behind the simulated bulk
  // pipe, transport "USB (simulated LS-40)".
  std::function<std::unique_ptr<coolscan::Device>()> NewSim;
  // Wraps a device as a scanner; on success the unit owns the device (the
  // pointer is left empty), on failure it stays the caller's. Throws.
  std::function<std::shared_ptr<CoolscanUnit>(std::unique_ptr<coolscan::Device>& device)> Open;
  // A SANE daemon's devices; the daemons found within the limit.
  std::function<std::vector<sane::Device>(const base::Context&, const std::string& addr)> SaneList;
  std::function<std::vector<sane::Server>(const base::Context&, base::Duration, const std::vector<std::string>&)>
      SaneDiscover;
  EmuBoards boards;
};

// The real drivers, the emulated boards among them.
ScannerDrivers RealScannerDrivers();
// d with every empty member taken from the real drivers.
ScannerDrivers withRealDrivers(ScannerDrivers d);

}  // namespace pelorin::server
