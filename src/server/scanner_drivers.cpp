/*
 * Puts the Coolscan driver, the SANE listing and the firmware emulator behind the interfaces the
 * session calls. A device from OpenFound or NewSim goes into Open, which turns it into a unit that
 * owns the driver's scanner. An emulation begins with a board maker, takes its adapter, film and
 * strip settings on the wrapped board, and ends in NewDevice, which pulls the board out of its
 * wrapper. Settings therefore have to be made before NewDevice. RealScannerDrivers fills the whole
 * table of functions, and withRealDrivers fills just the gaps in a given one.
 */
#include "server/scanner_drivers.h"

#include <utility>

#include "coolemu/board.h"
#include "coolemu/device.h"
#include "coolemu/film.h"
#include "coolemu/setup.h"
#include "coolscan/scanner.h"
#include "coolscan/sim.h"
#include "coolscan/simpipe.h"
#include "sane/discover.h"
#include "sane/scanner.h"

namespace pelorin::server {

namespace {

// Holds the driver's scanner by value, so the scanner lives exactly as long as the last shared_ptr
// to the unit. Nothing is caught here: what the driver throws reaches the session unchanged.
class unit final : public CoolscanUnit {
 public:
  explicit unit(coolscan::Scanner s) : s_(std::move(s)) {}

  // The result is a detached copy. Later changes in the driver don't reach it, so it has to be
  // taken again after a call that rewrites the limits.
  CoolscanInfo Info() const override {
    CoolscanInfo i;
    i.Model = s_.Model.value();
    i.ModelName = s_.Model.String();
    i.Revision = s_.Revision;
    i.Serial = s_.Serial;
    i.Transport = s_.Transport();
    i.MaxBits = s_.MaxBits;
    i.ResXMax = s_.ResXMax;
    i.ResXMin = s_.ResXMin;
    i.Frames = s_.Frames;
    i.FocusMin = s_.FocusMin;
    i.FocusMax = s_.FocusMax;
    i.MultiRead = s_.MultiSample();
    i.SubLine = s_.SubLineCapable();
    i.CustomCal = s_.CustomCalibration();
    return i;
  }
  void Close() override { s_.Close(); }
  bool HasFilm(const base::Context& ctx) override { return s_.HasFilm(ctx); }
  int Focus(const base::Context& ctx) override { return s_.Focus(ctx); }
  void SetFocus(const base::Context& ctx, int position) override { s_.SetFocus(ctx, position); }
  std::pair<uint32_t, uint32_t> FrameCentre(int frame) const override {
    // Apart from the frame number the request keeps its defaults, so the centre belongs to the
    // frame as a default request would scan it.
    coolscan::Request req;
    req.Frame = frame;
    return s_.FrameCentre(req);
  }
  int AutoFocus(const base::Context& ctx, uint32_t x, uint32_t y) override { return s_.AutoFocus(ctx, x, y); }
  void Eject(const base::Context& ctx) override { s_.Eject(ctx); }
  void Load(const base::Context& ctx) override { s_.Load(ctx); }
  void Reset(const base::Context& ctx) override { s_.Reset(ctx); }
  void Refresh() override { s_.Refresh(); }
  std::string UnitTag() const override { return s_.UnitTag(); }
  coolscan::ProbeResult Probe(const base::Context& ctx,
                              const std::function<void(const std::string&)>& progress) override {
    // The probe works on the unit's own scanner, not on a copy, so the caller must keep other
    // commands away until it returns.
    return coolscan::Probe(s_, ctx, progress);
  }

 private:
  coolscan::Scanner s_;
};

// The file contents as the bytes the board set-ups take.
std::span<const uint8_t> bytes(const std::string& s) {
  // This is a view, not a copy: the string must stay alive and unchanged while the span is in use.
  // An empty string gives a span of length 0.
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// The strip is shared and const, so a board can go on using it after this wrapper is gone, and
// several boards can use one strip.
class panoFilm final : public PanoFilm {
 public:
  explicit panoFilm(coolemu::PanoFilm f) : film(std::make_shared<const coolemu::PanoFilm>(std::move(f))) {}
  std::shared_ptr<const coolemu::PanoFilm> film;
};

// Owns the board from the factory until NewDevice moves it out. The forwarding members dereference
// the board, so they may be called only before that.
class emuBoard final : public EmuBoard {
 public:
  explicit emuBoard(std::unique_ptr<coolemu::Board> b) : board(std::move(b)) {}
  uint64_t Cycles() const override { return board->cycles(); }
  uint64_t ClockHz() const override { return board->Chip->ClockHz; }
  void SetFilmAt(uint64_t cycle) override { board->FilmAt = cycle; }
  void SetHolderAt(uint64_t cycle) override { board->HolderAt = cycle; }
  void SetAdapter(int code) override { board->SetAdapter(code); }
  void SetStrip(std::shared_ptr<PanoFilm> film, double slip, double backlash) override {
    // The cast gives null both for no film and for a film of another class. The next line tells
    // them apart: no film goes on and clears the strip, a foreign film throws before the board is
    // changed.
    auto* p = dynamic_cast<panoFilm*>(film.get());
    if (film && !p) throw base::Error("emulator: a film strip from another factory");
    board->Strip.Film = p ? p->film : nullptr;
    board->Strip.Slip = slip;
    board->Strip.Backlash = backlash;
  }

  std::unique_ptr<coolemu::Board> board;  // taken by NewDevice
};

// The running emulation; the links share its device, so dropping this
// handle leaves them running.
class emuDevice final : public EmuDevice {
 public:
  explicit emuDevice(std::shared_ptr<coolemu::Device> d) : d_(std::move(d)) {}
  coolscan::ExecResult Exec(std::span<const uint8_t> cdb, std::span<const uint8_t> out,
                            std::span<uint8_t> in) override {
    return d_->Exec(cdb, out, in);
  }
  std::string Transport() const override { return d_->Transport(); }
  void Close() override { d_->Close(); }
  std::unique_ptr<coolscan::Device> Host() override { return d_->Host(); }
  std::unique_ptr<coolscan::Device> USBDevice() override { return d_->USBDevice(); }

 private:
  std::shared_ptr<coolemu::Device> d_;
};

}  // namespace

std::shared_ptr<CoolscanUnit> coolscanUnit(coolscan::Scanner scanner) {
  return std::make_shared<unit>(std::move(scanner));
}

coolemu::Board* emulatedBoard(EmuBoard& b) {
  // The pointer form of the cast yields null for another class instead of throwing. A board
  // already taken also yields null, because the unique_ptr is then empty.
  auto* e = dynamic_cast<emuBoard*>(&b);
  return e ? e->board.get() : nullptr;
}

EmuBoards emulatorBoards() {
  EmuBoards b;
  // Turns a coolemu maker that takes one image into a Flash function. The inner lambda captures
  // make by value because it runs long after this call's parameter is gone.
  auto flash = [](std::unique_ptr<coolemu::Board> (*make)(std::span<const uint8_t>)) {
    return [make](const std::string& image) -> std::unique_ptr<EmuBoard> {
      return std::make_unique<emuBoard>(make(bytes(image)));
    };
  };
  b.NewLS2000 = flash(coolemu::NewLS2000);
  b.NewLS50 = flash(coolemu::NewLS50);
  b.NewLS4000 = flash(coolemu::NewLS4000);
  b.NewLS8000 = flash(coolemu::NewLS8000);
  // The LS-40 needs two images, so it can't go through flash.
  b.NewLS40 = [](const std::string& update, const std::string& dump) -> std::unique_ptr<EmuBoard> {
    return std::make_unique<emuBoard>(coolemu::NewLS40(bytes(update), bytes(dump)));
  };
  b.PanoStrip = [](const std::string& kind, const std::string& dir) -> std::shared_ptr<PanoFilm> {
    return std::make_shared<panoFilm>(coolemu::PanoStrip(kind, dir));
  };
  b.NewDevice = [](std::unique_ptr<EmuBoard> board, bool realTime) -> std::unique_ptr<EmuDevice> {
    // Three cases are refused before anything is moved: a null pointer, a board of another class,
    // and a wrapper whose board was already taken.
    auto* e = dynamic_cast<emuBoard*>(board.get());
    if (!e || !e->board) throw base::Error("emulator: a board from another factory");
    // The device takes over the board itself; the emptied wrapper is destroyed with the lambda's
    // parameter.
    return std::make_unique<emuDevice>(coolemu::NewDevice(std::move(e->board), realTime));
  };
  return b;
}

ScannerDrivers RealScannerDrivers() {
  ScannerDrivers d;
  d.List = [] { return coolscan::List(); };
  d.ListUSB = [](uint16_t vendor, std::span<const uint16_t> products) { return coolscan::ListUSB(vendor, products); };
  d.OpenFound = [](const coolscan::Found& f) { return coolscan::OpenFound(f); };
  d.NewSim = [] { return coolscan::NewSimulatedScanner(coolscan::NewSim(2)); };
  // The device is passed on by reference so that the driver decides when to take it. If Open
  // throws, no unit is made.
  d.Open = [](std::unique_ptr<coolscan::Device>& dev) { return coolscanUnit(coolscan::Scanner::Open(dev)); };
  d.SaneList = [](const base::Context& ctx, const std::string& addr) { return sane::ListDevices(ctx, addr); };
  d.SaneDiscover = [](const base::Context& ctx, base::Duration limit, const std::vector<std::string>& also) {
    return sane::Discover(ctx, limit, also);
  };
  d.boards = emulatorBoards();
  return d;
}

// Members are filled one by one, so a test can replace a single function and keep the rest. The
// board functions depend on each other, though: a replaced NewLS50 that returns its own board
// class, combined with the real NewDevice, ends in the "another factory" error. A new member of
// either struct needs a line here, or it can stay empty, and calling an empty std::function
// throws.
ScannerDrivers withRealDrivers(ScannerDrivers d) {
  ScannerDrivers r = RealScannerDrivers();
  if (!d.List) d.List = r.List;
  if (!d.ListUSB) d.ListUSB = r.ListUSB;
  if (!d.OpenFound) d.OpenFound = r.OpenFound;
  if (!d.NewSim) d.NewSim = r.NewSim;
  if (!d.Open) d.Open = r.Open;
  if (!d.SaneList) d.SaneList = r.SaneList;
  if (!d.SaneDiscover) d.SaneDiscover = r.SaneDiscover;
  auto& b = d.boards;
  if (!b.NewLS2000) b.NewLS2000 = r.boards.NewLS2000;
  if (!b.NewLS50) b.NewLS50 = r.boards.NewLS50;
  if (!b.NewLS4000) b.NewLS4000 = r.boards.NewLS4000;
  if (!b.NewLS8000) b.NewLS8000 = r.boards.NewLS8000;
  if (!b.NewLS40) b.NewLS40 = r.boards.NewLS40;
  if (!b.PanoStrip) b.PanoStrip = r.boards.PanoStrip;
  if (!b.NewDevice) b.NewDevice = r.boards.NewDevice;
  return d;
}

}  // namespace pelorin::server
