// The scanner session: status and events, connecting by spec, the automatic
// search, disconnecting, dropping a lost scanner and the watcher's pass.
#include "server/scanner.h"

#include <chrono>
#include <cstdlib>
#include <utility>

#include "base/file.h"
#include "base/format.h"
#include "base/json.h"
#include "base/log.h"
#include "coolscan/sense.h"
#include "epson/scanner.h"
#include "epson/tables.h"
#include "sane/scanner.h"
#include "server/app.h"
#include "server/scanner_drivers.h"
#include "server/scanner_spec.h"
#include "server/scanner_standin.h"

namespace pelorin::server {

using namespace std::chrono_literals;
namespace json = base::json;

// The record is a function-local static, so it is built once on the first call and callers share
// the same object by reference.
const json::Record<HolderInfo>& HolderInfo::JSONRecord() {
  static const json::Record<HolderInfo> r("HolderInfo", {
      json::Field("key", &HolderInfo::Key),
      json::Field("name", &HolderInfo::Name),
      json::Field("frames", &HolderInfo::Frames),
  });
  return r;
}

// The strings are the names in the JSON and the member pointers are the C++ side, so renaming a
// member leaves the output alone while changing a string changes what a client reads.
const json::Record<ScannerStatus>& ScannerStatus::JSONRecord() {
  using S = ScannerStatus;
  constexpr unsigned omit = json::OmitEmpty;
  static const json::Record<S> r("ScannerStatus", {
      json::Field("connected", &S::connected),
      json::Field("model", &S::model, omit),
      json::Field("transport", &S::transport, omit),
      json::Field("firmware", &S::firmware, omit),
      json::Field("serial", &S::serial, omit),
      json::Field("frames", &S::frames),
      json::Field("resolutions", &S::resolutions, omit),
      json::Field("bits", &S::bits, omit),
      json::Field("multiSample", &S::multiSample),
      json::Field("calWrite", &S::calWrite),
      json::Field("subLine", &S::subLine),
      json::Field("focusRange", &S::focusRange),
      json::Field("focus", &S::focus),
      json::Field("hasFilm", &S::hasFilm),
      json::Field("busy", &S::busy, omit),
      json::Field("progress", &S::progress),
      json::Field("frame", &S::frame, omit),
      json::Field("error", &S::error, omit),
      json::Field("previews", &S::previews, json::NeverNull),
      json::Field("previewRev", &S::previewRev),
      json::Field("exposure", &S::exposure),
      json::Field("simulated", &S::simulated),
      json::Field("spec", &S::spec),
      json::Field("service", &S::service),
      json::Field("black", &S::black),
      json::Field("customCal", &S::customCal),
      json::Field("stage", &S::stage, omit),
      json::Field("maker", &S::maker, omit),
      json::Field("ir", &S::ir),
      json::Field("holder", &S::holder, omit),
      json::Field("holders", &S::holders, omit),
      json::Field("setup", &S::setup, omit),
      json::Field("sources", &S::sources, omit),
      json::Field("source", &S::source, omit),
      json::Field("notice", &S::notice, omit),
  });
  return r;
}

const json::Record<ScannerDevice>& ScannerDevice::JSONRecord() {
  static const json::Record<ScannerDevice> r("ScannerDevice", {
      json::Field("spec", &ScannerDevice::spec),
      json::Field("maker", &ScannerDevice::maker),
      json::Field("name", &ScannerDevice::name),
      json::Field("driver", &ScannerDevice::driver),
  });
  return r;
}

namespace {

// Film appears this long after an automatic pass last tried a listed
// Coolscan before the next pass tries it again.
constexpr base::Duration kRetryListed = 30s;
// The Epson vendor id on USB.
constexpr uint16_t kEpsonVendor = 0x04B8;

// Exceptions derived from std::exception end here as a log line, so a close that fails doesn't
// stop the teardown or hide the error that led to it.
void closeQuietly(CoolscanUnit& s) {
  try {
    s.Close();
  } catch (const std::exception& e) {
    base::Logf("scanner close: %v", std::string_view(e.what()));
  }
}

// This overload serves a bare device that was not turned into a unit, as when Open throws in
// finishCoolscan.
void closeQuietly(coolscan::Device& d) {
  try {
    d.Close();
  } catch (const std::exception& e) {
    base::Logf("scanner close: %v", std::string_view(e.what()));
  }
}

// Reads the four device pointers without locking, so the caller must hold scan.mu.
bool anyDevice(const scannerState& s) { return s.sc || s.ep || s.sn || s.tw; }

std::vector<uint16_t> epsonProducts() {
  std::vector<uint16_t> ids;
  for (const auto& [pid, name] : epson::ProductNames()) ids.push_back(pid);
  return ids;
}

}  // namespace

// Works by exclusion: a sense error, missing film or a cancellation is not a link failure, and an
// error of any other kind counts as one. A new harmless error type must be added here, or
// scannerWatch will drop a working scanner over it.
bool isLinkError(const base::Error& err) {
  if (base::As<coolscan::SenseError>(err)) return false;
  if (base::Is(err, coolscan::errNoFilm)) return false;
  if (base::Is(err, base::ErrCanceled)) return false;
  return true;
}

// Compares the pointer itself, so a late error from an earlier unit can't clear the scanner that
// replaced it. The caller holds scan.mu, and on true it has to close the unit, since this only
// lets go of the session's reference.
bool forgetLostScanner(scannerState& st, const std::shared_ptr<CoolscanUnit>& s, const base::Error& err) {
  if (!s || st.sc != s) return false;
  st.sc.reset();
  st.err = "connection lost: " + err.Text();
  return true;
}

// "auto" and "sim" must match whole, the others by prefix, so "epson:sim:x" passes through
// "epson". For a spec outside this list the watcher makes no connection by itself.
bool watcherConnects(std::string_view spec) {
  if (spec == "auto" || spec == "sim") return true;
  for (std::string_view p : {"emu:", "epson", "nikon|", "sane:", "twain"}) {
    if (spec.starts_with(p)) return true;
  }
  return false;
}

std::string driverLabel(std::string_view kind) {
  static const std::pair<std::string_view, std::string_view> labels[] = {
      {"spti", "SCSI pass-through (administrator)"},
      {"libusb", "USB (libusb)"},
      {"winusb", "USB, WinUSB"},
      {"usbscan", "USB, maker's scanner driver (usbscan.sys)"},
      {"scsiscan", "SCSI / IEEE 1394, Nikon's driver (scsiscan.sys)"},
      // On Linux the kind "scsitask" is the SCSI generic transport.
      {"scsitask", "FireWire / SCSI (Linux SCSI generic)"},
  };
  for (const auto& [k, label] : labels) {
    if (k == kind) return std::string(label);
  }
  // A kind without a label is shown as it came.
  return std::string(kind);
}

// Replaces byte by byte, so the length stays the same: "LS 50/a" becomes "LS-50-a", and a two-byte
// UTF-8 letter becomes two dashes. Different tags can therefore end in the same name.
std::string fileSafe(std::string_view tag) {
  std::string out(tag);
  for (char& c : out) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
              c == '-';
    if (!ok) c = '-';
  }
  return out;
}

// ----- Status and events -----

ScannerStatus App::scannerStatus() {
  ScannerStatus st;
  // Held to the end so that the status is one consistent snapshot; the Epson, SANE and TWAIN
  // helpers below run with it held too.
  std::lock_guard lock(scan.mu);
  st.error = scan.err;
  st.busy = scan.busy;
  st.progress = scan.progress;
  st.frame = scan.frame;
  st.hasFilm = scan.hasFilm;
  st.previewRev = scan.prevRev;
  st.exposure = scan.exposure;
  st.focus = scan.focus;
  st.spec = shownSpec(scan.spec);
  for (const auto& [n, jpeg] : scan.previews) st.previews.push_back(n);  // the map is ascending
  if (scan.ep) {
    epsonStatus(st, *scan.ep);
  } else if (scan.sn) {
    saneStatus(st, *scan.sn);
  } else if (scan.tw) {
    twainStatus(st, *scan.tw);
  }
  if (scan.sc) {
    // Everything here comes from the copy stored at connect or by the watcher's refresh, so asking
    // for the status causes no traffic to the scanner.
    const CoolscanInfo& i = scan.scInfo;
    st.maker = "Nikon";
    st.ir = true;
    st.connected = true;
    st.model = i.ModelName;
    st.transport = i.Transport;
    st.firmware = i.Revision;
    st.serial = i.Serial;
    // Offers the maximum divided by 1, 2, 3 and so on, rounded down, until it falls below the
    // minimum. With a maximum of 4000 and a minimum of 500 that gives 4000, 2000, 1333, 1000, 800,
    // 666, 571 and 500, and 4000 / 9 = 444 ends the loop. A maximum of 0 ends it at once with an
    // empty list.
    for (int j = 1; j <= 64; ++j) {
      int q = i.ResXMax / j;
      if (q < i.ResXMin || q < 1) break;
      st.resolutions.push_back(q);
    }
    st.frames = i.Frames;
    st.bits = i.MaxBits;
    st.multiSample = i.MultiRead;
    st.subLine = i.SubLine;
    st.focusRange = {i.FocusMin, i.FocusMax};
    st.simulated = scan.spec == "sim" || scan.spec.starts_with("emu:");
    // The three flags narrow step by step: model 3 gets service alone, model 4 also calWrite, and
    // model 2 all three.
    st.service = i.Model >= 2 && i.Model <= 5;
    st.calWrite = i.Model == 2 || i.Model == 4;
    st.black = i.Model == 2;
    st.customCal = i.CustomCal;
  }
  st.stage = scan.svc.what;
  return st;
}

// Takes scan.mu through scannerStatus, so a caller must have released that lock first or it would
// block on itself.
void App::pushScanner() { Hub().send("scanner", scannerStatus()); }

void App::setScanProgress(int frame, double progress) {
  {
    // The block ends before pushScanner, which needs the same lock.
    std::lock_guard lock(scan.mu);
    scan.frame = frame;
    scan.progress = progress;
  }
  pushScanner();
}

// ----- Connecting -----

void App::scannerConnect(const std::string& spec, bool force) {
  // Serializes connecting from start to finish. Code that already holds scanConnMu, such as
  // scannerWatch, must call scannerConnectLocked instead.
  std::lock_guard lock(scanConnMu);
  scannerConnectLocked(spec, force);
}

namespace {

// Connects a Coolscan-driver device, or records the error that ended the
// way to one. Ends the connect paths of every Coolscan form.
void finishCoolscan(App& a, std::unique_ptr<coolscan::Device> dev, const std::optional<base::Error>& err) {
  auto record = [&a](const base::Error& e) {
    {
      std::lock_guard lock(a.scan.mu);
      a.scan.err = e.Text();
    }
    a.pushScanner();
  };
  // An error handed in means there is no device to open; it is stored for the status, pushed, and
  // then thrown to the caller.
  if (err) {
    record(*err);
    throw *err;
  }
  std::shared_ptr<CoolscanUnit> s;
  try {
    s = a.scannerDrivers().Open(dev);
  } catch (const base::Error& e) {
    // Open is given the pointer itself, so if it is still set after a throw, the device is still
    // owned here and has to be closed.
    if (dev) closeQuietly(*dev);
    record(e);
    throw;
  }
  // Film and focus are asked for before scan.mu is taken, so device traffic doesn't hold up status
  // readers. A failure of either leaves false or 0 and doesn't fail the connect.
  bool film = false;
  int focus = 0;
  try {
    film = s->HasFilm(a.Ctx());
  } catch (const base::Error&) {
  }
  try {
    focus = s->Focus(a.Ctx());
  } catch (const base::Error&) {
  }
  CoolscanInfo info = s->Info();
  bool taken;
  {
    std::lock_guard lock(a.scan.mu);
    // Every connect path holds scanConnMu, but a later path (a TWAIN
    // switch) may have published a device meanwhile: never hold two.
    taken = anyDevice(a.scan);
    // Device, info and the reset of everything tied to the previous scanner are published under
    // one lock, so no status can pair the new scanner with old previews or an old error.
    if (!taken) {
      a.scan.sc = s;
      a.scan.scInfo = info;
      a.scan.err.clear();
      a.scan.hasFilm = film;
      a.scan.focus = focus;
      a.scan.previews.clear();
      a.scan.exposure = {};
      a.scan.svc = {};
    }
  }
  // The surplus unit is closed after scan.mu is released, and the call returns normally: the
  // session keeps the device it already has.
  if (taken) {
    closeQuietly(*s);
    return;
  }
  base::Logf("scanner connected: Nikon %s (sn %q, fw %s) via %s, %d dpi, %d-bit, adapter %d frame(s)", info.ModelName,
             info.Serial, info.Revision, info.Transport, info.ResXMax, info.MaxBits, info.Frames);
  a.pushScanner();
}

// Builds an emulated board from the spec and takes the link the session
// drives. Failures before the link are thrown (not recorded); a failing
// link is left in linkErr for finishing.
std::unique_ptr<coolscan::Device> buildEmulator(App& a, const ParsedSpec& p, std::optional<base::Error>& linkErr) {
  // This and the file errors below are thrown before finishCoolscan runs, so they reach the caller
  // but not scan.err.
  if (p.malformed) throw base::Error(std::string(kLS40Usage));
  std::string image, boot;
  try {
    image = base::ReadFile(p.firmware);
  } catch (const base::Error& e) {
    throw base::Errorf("emulator firmware: %w", e);
  }
  if (p.board == "ls40") {
    try {
      boot = base::ReadFile(p.boot);
    } catch (const base::Error& e) {
      throw base::Errorf("emulator boot sector: %w", e);
    }
  }
  const EmuBoards& f = a.scannerDrivers().boards;
  std::unique_ptr<EmuBoard> board;
  enum { host, usb, itself } link = host;
  // Film present at once: FilmAt the current cycle, or 1 when that is 0.
  auto filmNow = [](EmuBoard& b) { b.SetFilmAt(b.Cycles() ? b.Cycles() : 1); };
  if (p.board == "ls50" || p.board == "ls5000") {
    board = f.NewLS50(image);
    filmNow(*board);
  } else if (p.board == "ls4000") {
    board = f.NewLS4000(image);
    filmNow(*board);
  } else if (p.board == "ls8000" || p.board == "ls9000") {
    board = f.NewLS8000(image);
    board->SetHolderAt(40 * board->ClockHz());  // a holder after 40 s of emulated time
  } else if (p.board == "ls40") {
    board = f.NewLS40(image, boot);
    if (p.strip) {
      board->SetAdapter(1);
    } else {
      filmNow(*board);
    }
    // Only this board is driven over its USB link. The boards above keep the host link, and the
    // last branch hands out the emulated device itself.
    link = usb;
  } else {
    // Takes any board name not matched above, so a new board needs its own branch before this one.
    board = f.NewLS2000(image);
    board->SetAdapter(p.mount ? 4 : 1);
    link = itself;
  }
  if (!p.pano.empty()) {
    // getenv returns null for an unset variable, which must not be turned into a string; an empty
    // directory is passed instead.
    const char* dir = std::getenv("PELORIN_PANO_DIR");
    board->SetStrip(f.PanoStrip(p.pano, dir ? dir : ""), 1.004, 20.0);
  }
  std::unique_ptr<EmuDevice> emu = f.NewDevice(std::move(board), true);
  try {
    if (link == host) return emu->Host();
    if (link == usb) return emu->USBDevice();
  } catch (const base::Error& e) {
    linkErr = e;
    return nullptr;
  }
  return emu;
}

}  // namespace

void App::scannerConnectLocked(const std::string& spec, bool force) {
  using K = ParsedSpec::Kind;
  ParsedSpec p = parseScannerSpec(spec);
  const ScannerDrivers& d = scannerDrivers();
  switch (p.kind) {
    case K::Epson:
      epsonConnect(*this, spec, force);
      return;
    case K::Sane:
      saneConnect(*this, spec, force);
      return;
    case K::Twain:
      twainConnect(*this, spec, force);
      return;
    case K::Nikon: {
      // Starts out as the answer for a path that isn't listed. A match replaces it, either with
      // nothing when the device opens or with the error from opening it.
      std::optional<base::Error> err = base::Errorf("the Coolscan at %s isn't attached", p.path);
      std::unique_ptr<coolscan::Device> dev;
      for (const auto& f : d.List()) {
        if (f.Path != p.path) continue;
        try {
          dev = d.OpenFound(f);
          err.reset();
        } catch (const base::Error& e) {
          err = e;
        }
        break;
      }
      // An unforced attempt gives up without a trace, so repeated watcher passes don't rewrite the
      // error or push events while the scanner is unplugged. A forced one goes on to record and
      // throw the error.
      if (err && !force) return;
      finishCoolscan(*this, std::move(dev), err);
      return;
    }
    case K::Emulator: {
      std::optional<base::Error> err;
      auto dev = buildEmulator(*this, p, err);
      finishCoolscan(*this, std::move(dev), err);
      return;
    }
    case K::Sim:
      finishCoolscan(*this, d.NewSim(), std::nullopt);
      return;
    case K::None:
      return;
    case K::Auto:
      break;
  }

  // The automatic search: a Coolscan first.
  auto found = d.List();
  // A listed Coolscan settles the search: even if none of them opens, the Epson and TWAIN steps
  // below are not reached.
  if (!found.empty()) {
    base::Duration since;
    {
      std::lock_guard lock(scan.mu);
      // A zero lastTry means no earlier attempt and counts as the longest possible wait, so the
      // first pass goes ahead.
      since = scan.lastTry.IsZero() ? base::Duration::max() : Clock().Now().Sub(scan.lastTry);
      scan.lastTry = Clock().Now();
    }
    if (since < kRetryListed && !force) return;
    // The first device that opens wins and clears the errors of those before it. If all fail, dev
    // stays null and the error of the last one is reported.
    std::optional<base::Error> last;
    std::unique_ptr<coolscan::Device> dev;
    for (const auto& f : found) {
      try {
        dev = d.OpenFound(f);
        last.reset();
        break;
      } catch (const base::Error& e) {
        last = e;
      }
    }
    finishCoolscan(*this, std::move(dev), last);
    return;
  }
  // Then an Epson this program can drive: one whose product id cannot be
  // read, or that does not need the maker's driver.
  std::vector<uint16_t> products = epsonProducts();
  auto epsons = d.ListUSB(kEpsonVendor, products);
  int drivable = 0;
  // With two Epsons attached, one listed in VendorDriverPIDs and one not, drivable becomes 1 and
  // the Epson path is taken.
  for (const auto& e : epsons) {
    try {
      if (!epson::VendorDriverPIDs().count(epson::pidOf(e))) ++drivable;
    } catch (const base::Error&) {
      ++drivable;
    }
  }
  if (drivable > 0) {
    epsonConnect(*this, "epson", force);
    return;
  }
  // Comes before the vendor-driver error, so that error is raised only when the TWAIN step didn't
  // settle the search.
  if (twainAuto(*this, force)) return;
  if (!epsons.empty()) {
    // Only a forced connect hears about it; the watcher's unforced pass ends silently here and
    // below.
    if (force) throw base::Errorf("%s found: %w", epson::FoundName(epsons[0]), epson::errVendorDriver);
    return;
  }
  if (force) {
    throw base::Error(
        "no Coolscan, Epson V-series or TWAIN film scanner found — check power and cable, and that a driver (the "
        "maker's or WinUSB) is installed");
  }
}

// ----- Disconnecting and dropping -----

void App::scannerDisconnect() {
  std::shared_ptr<CoolscanUnit> sc;
  std::shared_ptr<epson::Scanner> ep;
  std::shared_ptr<sane::Scanner> sn;
  std::shared_ptr<twain::Scanner> tw;
  {
    // The pointers are moved out under the lock, so from here on the session shows no device,
    // while the local copies keep the objects alive until they are closed.
    std::lock_guard lock(scan.mu);
    sc = std::move(scan.sc);
    ep = std::move(scan.ep);
    sn = std::move(scan.sn);
    tw = std::move(scan.tw);
    scan.sc.reset();
    scan.ep.reset();
    scan.sn.reset();
    scan.tw.reset();
    // Must come before the wait for scan.op below, or the disconnect would sit out the whole
    // running operation instead of asking it to stop.
    if (scan.cancel) scan.cancel();
  }
  if (sc) {
    // Taken only after scan.mu is released. The watcher locks scan.mu while holding scan.op, so
    // waiting for the two in the opposite order could deadlock.
    std::lock_guard op(scan.op);  // waits for a running operation to end
    closeQuietly(*sc);
  }
  // For Epson, SANE and TWAIN devices this goes out before the close, so clients see the
  // disconnect without waiting for scan.op. A Coolscan has already been closed by now.
  pushScanner();
  auto underOp = [this](const std::function<void()>& close) {
    std::lock_guard op(scan.op);
    try {
      close();
    } catch (const std::exception& e) {
      base::Logf("scanner close: %v", std::string_view(e.what()));
    }
  };
  if (ep) underOp([&] { ep->Close(); });
  if (sn) underOp([&] { sn->Close(); });
  if (tw) underOp([&] { twainClose(*tw); });
}

void App::scannerDrop(const std::shared_ptr<CoolscanUnit>& s, const base::Error& err) {
  base::Logf("scanner: connection lost: %v", err);
  bool ours;
  {
    std::lock_guard lock(scan.mu);
    ours = forgetLostScanner(scan, s, err);
  }
  // A scanner that is no longer the session's was closed by whoever took it.
  if (ours) {
    // The caller must not hold scan.op when calling scannerDrop; scannerWatch unlocks it first for
    // this reason.
    std::lock_guard op(scan.op);
    closeQuietly(*s);
  }
  pushScanner();
}

// ----- The watcher -----

void App::scannerWatch() {
  std::shared_ptr<CoolscanUnit> s;
  {
    std::lock_guard lock(scan.mu);
    if (!anyDevice(scan)) {
      // Checked here without scanConnMu, so a pass with nothing to connect doesn't queue behind a
      // running connect.
      if (!watcherConnects(scan.spec)) return;
    } else {
      s = scan.sc;
    }
  }
  // A null s also covers a connected Epson, SANE or TWAIN device; that case ends at the second
  // anyDevice check, so only a Coolscan is polled for film.
  if (!s) {
    std::lock_guard conn(scanConnMu);
    std::string spec;
    {
      std::lock_guard lock(scan.mu);
      if (anyDevice(scan)) return;  // a connect route got there first
      // Read again because the spec may have changed while this pass waited for scanConnMu.
      spec = scan.spec;
    }
    if (!watcherConnects(spec)) return;
    try {
      scannerConnectLocked(spec, false);
    } catch (const base::Error&) {
      // Silent: recorded where the connect path records, else nothing.
    }
    return;
  }

  // The film poll, skipped while an operation holds the device.
  std::unique_lock op(scan.op, std::try_to_lock);
  // Skipping is enough, as a later pass polls again; waiting would tie the watcher up for the
  // length of a scan.
  if (!op.owns_lock()) return;
  {
    std::lock_guard lock(scan.mu);
    if (scan.sc != s) return;  // disconnected or dropped meanwhile
  }
  bool film = false;
  std::shared_ptr<const base::Error> err;  // kept whole: a SenseError stays one
  try {
    film = s->HasFilm(Ctx());
  } catch (const base::Error& e) {
    err = e.Clone();
  }
  bool changed;
  int before;
  {
    std::lock_guard lock(scan.mu);
    // When the poll threw, film is still false, so an error also counts as film gone until a later
    // poll succeeds.
    changed = scan.hasFilm != film;
    scan.hasFilm = film;
    before = scan.scInfo.Frames;
  }
  bool framesChanged = false;
  // The info is read again when film has just appeared, or while film is present but the frame
  // count is still 0. If Frames then goes from 0 to 6, the previews are cleared and an event is
  // pushed. Film going away skips this block, so the previews stay until film is next seen.
  if (film && (changed || before == 0)) {
    try {
      s->Refresh();
    } catch (const base::Error&) {
    }
    CoolscanInfo info = s->Info();
    framesChanged = info.Frames != before;
    std::lock_guard lock(scan.mu);
    // scannerDisconnect clears the pointer under scan.mu alone, so holding scan.op doesn't rule
    // out a change of scanner during the refresh; the info of an old unit must not overwrite that
    // of a new one.
    if (scan.sc == s) scan.scInfo = info;
    if (changed || framesChanged) scan.previews.clear();
  }
  // Released before scannerDrop, which locks scan.op itself to close the unit.
  op.unlock();
  if (err && isLinkError(*err)) {
    scannerDrop(s, *err);
    return;
  }
  if (changed || framesChanged) pushScanner();
}

// ----- Epson profiles -----

void App::applyEpsonProfile(epson::Scanner& s, const std::string& spec) {
  std::string key = epson::HolderKey(s.Holder);
  // Model and holder together name the profile, and simulated scanners have their own set: model M
  // with holder key H is "M|H" on a real scanner and "sim:M|H" on a simulated one. The holder must
  // be set on s before this call.
  std::string pkey = (spec.starts_with("epson:sim:") ? "sim:" : "") + s.Model + "|" + key;
  std::optional<EpsonProfile> prof;
  {
    // The profile is copied out, so cfgMu is not held while the scanner's fields are written.
    std::lock_guard lock(cfgMu);
    if (auto it = Cfg.EpsonProfiles.find(pkey); it != Cfg.EpsonProfiles.end()) prof = it->second;
  }
  if (prof) {
    s.Offset = prof->Offset;
    s.Focus = prof->Focus;
  } else {
    // Without a stored profile the values are reset, otherwise those of the holder used before
    // would stay in force.
    s.Offset = {0, 0};
    s.Focus.clear();
  }
}

}  // namespace pelorin::server
