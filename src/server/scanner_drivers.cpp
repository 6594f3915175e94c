#include "server/scanner_drivers.h"

#include <utility>

#include "coolscan/scanner.h"
#include "coolscan/sim.h"
#include "coolscan/simpipe.h"
#include "sane/discover.h"
#include "sane/scanner.h"

namespace pelorin::server {

namespace {

class unit final : public CoolscanUnit {
 public:
  explicit unit(coolscan::Scanner s) : s_(std::move(s)) {}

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
    return coolscan::Probe(s_, ctx, progress);
  }

 private:
  coolscan::Scanner s_;
};

[[noreturn]] void notBuiltYet() { throw base::Error("the scanner firmware emulator isn't built yet"); }

}  // namespace

std::shared_ptr<CoolscanUnit> coolscanUnit(coolscan::Scanner scanner) {
  return std::make_shared<unit>(std::move(scanner));
}

EmuBoards standInEmuBoards() {
  EmuBoards b;
  auto flash = [](const std::string&) -> std::unique_ptr<EmuBoard> { notBuiltYet(); };
  b.NewLS2000 = flash;
  b.NewLS50 = flash;
  b.NewLS4000 = flash;
  b.NewLS8000 = flash;
  b.NewLS40 = [](const std::string&, const std::string&) -> std::unique_ptr<EmuBoard> { notBuiltYet(); };
  b.PanoStrip = [](const std::string&, const std::string&) -> std::shared_ptr<PanoFilm> { notBuiltYet(); };
  b.NewDevice = [](std::unique_ptr<EmuBoard>, bool) -> std::unique_ptr<EmuDevice> { notBuiltYet(); };
  return b;
}

ScannerDrivers RealScannerDrivers() {
  ScannerDrivers d;
  d.List = [] { return coolscan::List(); };
  d.ListUSB = [](uint16_t vendor, std::span<const uint16_t> products) { return coolscan::ListUSB(vendor, products); };
  d.OpenFound = [](const coolscan::Found& f) { return coolscan::OpenFound(f); };
  d.NewSim = [] { return coolscan::NewSimulatedScanner(coolscan::NewSim(2)); };
  d.Open = [](std::unique_ptr<coolscan::Device>& dev) { return coolscanUnit(coolscan::Scanner::Open(dev)); };
  d.SaneList = [](const base::Context& ctx, const std::string& addr) { return sane::ListDevices(ctx, addr); };
  d.SaneDiscover = [](const base::Context& ctx, base::Duration limit, const std::vector<std::string>& also) {
    return sane::Discover(ctx, limit, also);
  };
  d.boards = standInEmuBoards();
  return d;
}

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
