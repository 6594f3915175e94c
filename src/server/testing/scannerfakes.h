// Scriptable fakes behind the scanner session's driver seam: a Coolscan
// (FakeUnit), the device a fake listing opens (FakeDevice), the emulator's
// board factory (FakeBoards, which records what the session did) and a
// driver set over them (FakeDrivers). Header-only; for test binaries of the
// server package. Every fake is safe to use from the session's threads.
#pragma once

#include <atomic>
#include <condition_variable>
#include <exception>
#include <map>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/format.h"
#include "server/scanner_drivers.h"

namespace pelorin::server::testing {

// One Coolscan. Scripts run under the fake's lock-free hooks; fields are
// read and written under mu.
class FakeUnit final : public CoolscanUnit {
 public:
  mutable std::mutex mu;
  CoolscanInfo info;
  bool film = false;
  std::exception_ptr filmErr;  // HasFilm throws it (keeping its type)
  int focus = 0;
  std::string tag = "LS-40ED-sn123";
  int closes = 0, refreshes = 0, setFocus = -1, autoFrameX = -1;
  std::vector<std::string> calls;  // "eject", "load", "reset", "autofocus", "setfocus"
  // Run by Eject, Load, Reset and Probe when set (outside mu).
  std::function<void(const base::Context&)> onEject, onLoad, onReset;
  std::function<coolscan::ProbeResult(const base::Context&)> onProbe;
  // Run by Refresh (under mu): changes info as a re-read would.
  std::function<void(CoolscanInfo&)> onRefresh;

  FakeUnit() {
    info.Model = 2;
    info.ModelName = "LS-40 ED";
    info.Revision = "1.20";
    info.Serial = "123";
    info.Transport = "USB (fake)";
    info.MaxBits = 14;
    info.ResXMax = 4000;
    info.ResXMin = 100;
    info.Frames = 6;
    info.FocusMin = 10;
    info.FocusMax = 900;
  }

  CoolscanInfo Info() const override {
    std::lock_guard l(mu);
    return info;
  }
  void Close() override {
    std::lock_guard l(mu);
    ++closes;
  }
  bool HasFilm(const base::Context&) override {
    std::lock_guard l(mu);
    if (filmErr) std::rethrow_exception(filmErr);
    return film;
  }
  int Focus(const base::Context&) override {
    std::lock_guard l(mu);
    return focus;
  }
  void SetFocus(const base::Context&, int position) override {
    std::lock_guard l(mu);
    calls.push_back("setfocus");
    setFocus = position;
    focus = position;
  }
  std::pair<uint32_t, uint32_t> FrameCentre(int frame) const override {
    return {uint32_t(1000 * frame), 500};
  }
  int AutoFocus(const base::Context&, uint32_t x, uint32_t) override {
    std::lock_guard l(mu);
    calls.push_back("autofocus");
    autoFrameX = int(x);
    return 321;
  }
  void Eject(const base::Context& ctx) override { run("eject", onEject, ctx); }
  void Load(const base::Context& ctx) override { run("load", onLoad, ctx); }
  void Reset(const base::Context& ctx) override { run("reset", onReset, ctx); }
  void Refresh() override {
    std::lock_guard l(mu);
    ++refreshes;
    if (onRefresh) onRefresh(info);
  }
  std::string UnitTag() const override {
    std::lock_guard l(mu);
    return tag;
  }
  coolscan::ProbeResult Probe(const base::Context& ctx,
                              const std::function<void(const std::string&)>& progress) override {
    if (progress) progress("identity");
    std::function<coolscan::ProbeResult(const base::Context&)> f;
    {
      std::lock_guard l(mu);
      f = onProbe;
    }
    if (f) return f(ctx);
    coolscan::ProbeResult r;
    r.report.Model = "LS-40 ED";
    r.report.Serial = "123";
    return r;
  }

  int closeCount() const {
    std::lock_guard l(mu);
    return closes;
  }

 private:
  void run(const char* name, const std::function<void(const base::Context&)>& hook, const base::Context& ctx) {
    std::function<void(const base::Context&)> f;
    {
      std::lock_guard l(mu);
      calls.push_back(name);
      f = hook;
    }
    if (f) f(ctx);
  }
};

// A device whose Open gives its unit, or fails with openErr.
class FakeDevice final : public EmuDevice {
 public:
  explicit FakeDevice(std::shared_ptr<FakeUnit> u, std::string name = "device") : unit(std::move(u)), name(name) {}
  std::shared_ptr<FakeUnit> unit;
  std::string name;  // which link this is: "device", "host", "usb"
  std::optional<base::Error> openErr;
  std::optional<base::Error> linkErr;  // Host and USBDevice throw it
  bool* closed = nullptr;

  void Close() override {
    if (closed) *closed = true;
  }
  coolscan::ExecResult Exec(std::span<const uint8_t>, std::span<const uint8_t>, std::span<uint8_t>) override {
    return {};
  }
  std::string Transport() const override { return "fake " + name; }
  std::unique_ptr<coolscan::Device> Host() override { return link("host"); }
  std::unique_ptr<coolscan::Device> USBDevice() override { return link("usb"); }

 private:
  std::unique_ptr<coolscan::Device> link(const std::string& n) {
    if (linkErr) throw *linkErr;
    return std::make_unique<FakeDevice>(unit, n);
  }
};

// What the fake board factory saw.
struct BoardLog {
  std::mutex mu;
  std::string made;            // "NewLS50" ...
  std::string image, boot;     // the file contents handed in
  uint64_t filmAt = 0, holderAt = 0;
  int adapter = 0;
  std::string strip;           // "kind dir slip backlash" when set
  bool realTime = false;
  std::optional<base::Error> linkErr;
  std::optional<base::Error> buildErr;
  uint64_t cycles = 0;
  uint64_t clockHz = 16000000;
  std::shared_ptr<FakeUnit> unit = std::make_shared<FakeUnit>();
};

class FakeBoard final : public EmuBoard {
 public:
  explicit FakeBoard(std::shared_ptr<BoardLog> log) : log_(std::move(log)) {}
  uint64_t Cycles() const override { return log_->cycles; }
  uint64_t ClockHz() const override { return log_->clockHz; }
  void SetFilmAt(uint64_t c) override { log_->filmAt = c; }
  void SetHolderAt(uint64_t c) override { log_->holderAt = c; }
  void SetAdapter(int code) override {
    log_->adapter = code;
    log_->filmAt = code == 4 ? 128000000 : 160000000;
  }
  void SetStrip(std::shared_ptr<PanoFilm> film, double slip, double backlash) override {
    (void)film;
    log_->strip += base::Sprintf(" %v %v", slip, backlash);
  }

 private:
  std::shared_ptr<BoardLog> log_;
};

class FakePano final : public PanoFilm {};

inline EmuBoards fakeBoards(std::shared_ptr<BoardLog> log) {
  EmuBoards b;
  auto flash = [log](const char* name) {
    return [log, name](const std::string& image) -> std::unique_ptr<EmuBoard> {
      if (log->buildErr) throw *log->buildErr;
      log->made = name;
      log->image = image;
      return std::make_unique<FakeBoard>(log);
    };
  };
  b.NewLS2000 = flash("NewLS2000");
  b.NewLS50 = flash("NewLS50");
  b.NewLS4000 = flash("NewLS4000");
  b.NewLS8000 = flash("NewLS8000");
  b.NewLS40 = [log](const std::string& update, const std::string& dump) -> std::unique_ptr<EmuBoard> {
    if (log->buildErr) throw *log->buildErr;
    log->made = "NewLS40";
    log->image = update;
    log->boot = dump;
    return std::make_unique<FakeBoard>(log);
  };
  b.PanoStrip = [log](const std::string& kind, const std::string& dir) -> std::shared_ptr<PanoFilm> {
    if (kind == "690" && dir == "/nonexistent") throw base::Error("pano: no pictures");
    log->strip = kind + " " + dir;
    return std::make_shared<FakePano>();
  };
  b.NewDevice = [log](std::unique_ptr<EmuBoard>, bool realTime) -> std::unique_ptr<EmuDevice> {
    log->realTime = realTime;
    auto d = std::make_unique<FakeDevice>(log->unit, "device");
    d->linkErr = log->linkErr;
    return d;
  };
  return b;
}

// A driver set over fakes: the listed Coolscans and USB devices are
// changed by the test under mu; OpenFound opens the unit mapped to the
// path, or throws openErr.
struct FakeDrivers {
  std::mutex mu;
  std::vector<coolscan::Found> coolscans;
  std::vector<coolscan::Found> usb;  // what ListUSB gives (vendor 0x04B8)
  std::map<std::string, std::shared_ptr<FakeUnit>> units;  // by path
  std::map<std::string, base::Error> openErrs;             // by path
  std::shared_ptr<FakeUnit> sim = std::make_shared<FakeUnit>();
  // With freshSims, every NewSim makes a unit of its own, kept in sims.
  bool freshSims = false;
  std::vector<std::shared_ptr<FakeUnit>> sims;
  std::vector<sane::Device> saneDevices;
  std::optional<base::Error> saneErr;
  std::string saneAddrSeen;
  std::vector<std::string> discoverGiven;
  int opens = 0;
  std::shared_ptr<BoardLog> boards = std::make_shared<BoardLog>();

  std::shared_ptr<ScannerDrivers> drivers() {
    auto d = std::make_shared<ScannerDrivers>();
    d->List = [this] {
      std::lock_guard l(mu);
      return coolscans;
    };
    d->ListUSB = [this](uint16_t, std::span<const uint16_t>) {
      std::lock_guard l(mu);
      return usb;
    };
    d->OpenFound = [this](const coolscan::Found& f) -> std::unique_ptr<coolscan::Device> {
      std::lock_guard l(mu);
      ++opens;
      if (auto it = openErrs.find(f.Path); it != openErrs.end()) throw it->second;
      auto it = units.find(f.Path);
      if (it == units.end()) throw base::Error("no such device");
      return std::make_unique<FakeDevice>(it->second);
    };
    d->NewSim = [this] {
      std::lock_guard l(mu);
      if (!freshSims) return std::make_unique<FakeDevice>(sim, "sim");
      sims.push_back(std::make_shared<FakeUnit>());
      return std::make_unique<FakeDevice>(sims.back(), "sim");
    };
    d->Open = [](std::unique_ptr<coolscan::Device>& dev) -> std::shared_ptr<CoolscanUnit> {
      auto* fd = dynamic_cast<FakeDevice*>(dev.get());
      if (!fd) throw base::Error("not a fake device");
      if (fd->openErr) throw *fd->openErr;
      auto u = fd->unit;
      {
        std::lock_guard l(u->mu);
        u->info.Transport = fd->Transport();
      }
      dev.reset();
      return u;
    };
    d->SaneList = [this](const base::Context&, const std::string& addr) {
      std::lock_guard l(mu);
      saneAddrSeen = addr;
      if (saneErr) throw *saneErr;
      return saneDevices;
    };
    d->SaneDiscover = [this](const base::Context&, base::Duration, const std::vector<std::string>& given) {
      std::lock_guard l(mu);
      discoverGiven = given;
      std::vector<sane::Server> out;
      for (const auto& a : given) out.push_back(sane::Server{a, "", "given", saneDevices, ""});
      return out;
    };
    d->boards = fakeBoards(boards);
    return d;
  }

  // A listed Coolscan at path with its own unit.
  std::shared_ptr<FakeUnit> attach(const std::string& path, const std::string& kind = "libusb") {
    std::lock_guard l(mu);
    auto u = std::make_shared<FakeUnit>();
    coolscans.push_back(coolscan::Found{path, kind, "USB"});
    units[path] = u;
    return u;
  }
  void detachAll() {
    std::lock_guard l(mu);
    coolscans.clear();
  }
  int openCount() {
    std::lock_guard l(mu);
    return opens;
  }
};

}  // namespace pelorin::server::testing
