// The Coolscan operations runner, the scanner routes the session answers
// itself, and the two discovery routes.
#include <algorithm>
#include <chrono>
#include <exception>
#include <utility>

#include "base/file.h"
#include "base/format.h"
#include "base/path.h"
#include "base/json.h"
#include "base/log.h"
#include "coolscan/probe.h"
#include "epson/scanner.h"
#include "epson/tables.h"
#include "http/request.h"
#include "sane/scanner.h"
#include "server/api.h"
#include "server/app.h"
#include "server/routes.h"
#include "server/scanner.h"
#include "server/scanner_drivers.h"
#include "server/scanner_spec.h"
#include "server/scanner_standin.h"

namespace pelorin::server {

using namespace std::chrono_literals;
namespace json = base::json;

namespace {

constexpr uint16_t kEpsonVendor = 0x04B8;
// Time limits of the SANE device listing and of the daemon discovery.
constexpr base::Duration kSaneListLimit = 20s;
constexpr base::Duration kSaneDiscoverLimit = 8s;

// The text of the exception being handled.
std::string currentText() {
  // The bare throw rethrows the exception in flight so that the handlers below can sort it by
  // type. With no exception in flight it would end in std::terminate, so this may be called only
  // from inside a catch block.
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace

// ----- The operations runner -----

void App::scannerOp(const std::string& name, ScannerOpFn fn) {
  // These are filled under scan.mu and then captured by value, so the operation keeps the unit
  // alive even if the session lets go of its pointer meanwhile.
  std::shared_ptr<CoolscanUnit> s;
  base::Context ctx;
  base::CancelFunc cancel;
  {
    std::lock_guard lock(scan.mu);
    // Operations exist only for the unit in scan.sc. Another kind of device is refused with its
    // own text, and a refusal is thrown to the caller before any state has changed.
    if (!scan.sc) {
      if (scan.ep) {
        throw base::Errorf(
            "not available on the %s (a flatbed: no focus motor, film transport or calibration service)",
            scan.ep->Model);
      }
      if (scan.tw) throw base::Errorf("not available on TWAIN scanners (%s): scan and preview only", twainName(*scan.tw));
      if (scan.sn) throw base::Errorf("not available on SANE devices (%s): scan and preview only", scan.sn->Device);
      throw base::Error("no scanner connected");
    }
    // The check and the reservation below share one hold of scan.mu, so of two requests arriving
    // together only one finds busy empty. The other gets a text such as "scanner busy (eject)".
    if (!scan.busy.empty()) throw base::Errorf("scanner busy (%s)", scan.busy);
    std::tie(ctx, cancel) = base::WithCancel(Ctx());
    scan.busy = name;
    scan.progress = 0;
    scan.frame = 0;
    scan.err.clear();
    scan.cancel = cancel;
    s = scan.sc;
  }
  // Pushed before the thread starts, so the busy state is announced ahead of the push that reports
  // the end.
  pushScanner();
  spawn([this, name, fn = std::move(fn), s, ctx, cancel] {
    // Whatever the operation throws, the session stays usable: busy and
    // cancel are cleared, the device lock is released by its guard, the
    // failure is shown, and survive logs what was not an error of the
    // operation.
    try {
      std::shared_ptr<const base::Error> err;  // kept whole: a SenseError stays one
      bool film = false;
      bool current;
      std::optional<CoolscanInfo> info;
      {
        // The device lock covers the operation, the film query and the copy of the limits. scan.mu
        // is taken inside it and only briefly; keep that order, op before mu, or two threads can
        // block each other.
        std::lock_guard op(scan.op);
        {
          std::lock_guard lock(scan.mu);
          // The lock may have been waited for, and the session may have been disconnected or given
          // another unit since the reservation. Comparing the pointers finds that out.
          current = scan.sc == s;
        }
        if (!current) {
          err = base::ErrCanceled.Clone();  // disconnected or dropped before it ran
        } else {
          try {
            // Only base::Error counts as a failure of the operation. Anything else passes on to
            // the outer handler and is shown as an internal error.
            fn(ctx, *s);
          } catch (const base::Error& e) {
            err = e.Clone();
          }
          try {
            // Asked with the app's context, because the operation's own may already be canceled. A
            // query that fails leaves film at false.
            film = s->HasFilm(Ctx());
          } catch (const base::Error&) {
          }
          info = s->Info();
        }
      }
      cancel();
      // A link error counts as a lost connection only if the unit was still the session's when the
      // operation ran. Other errors, such as missing film, leave the scanner connected.
      const bool lost = err && current && isLinkError(*err);
      bool dropped = false;
      {
        // The end is recorded at once: whoever sees busy empty also sees a
        // lost scanner gone.
        std::lock_guard lock(scan.mu);
        scan.busy.clear();
        scan.cancel = nullptr;
        if (current) scan.hasFilm = film;
        // Compared again because scan.mu was free while the operation ran: the limits of a former
        // unit must not replace those of its successor.
        if (info && scan.sc == s) scan.scInfo = *info;
        // A cancel is no failure, so scan.err then stays empty as the start left it. base::Is also
        // finds the cancel inside a wrapped error such as "load: ...".
        if (err && !base::Is(*err, base::ErrCanceled)) scan.err = err->Text();
        // The result decides whether this thread closes the unit below. The closing waits until
        // scan.mu is free, since it needs the device lock.
        if (lost) dropped = forgetLostScanner(scan, s, *err);
      }
      if (err) base::Logf("scanner %s: %v", name, *err);
      if (lost) {
        // The drop: logged, closed under the device lock, pushed.
        base::Logf("scanner: connection lost: %v", *err);
        if (dropped) {
          std::lock_guard op(scan.op);
          try {
            s->Close();
          } catch (const std::exception& e) {
            base::Logf("scanner close: %v", std::string_view(e.what()));
          }
        }
      }
      pushScanner();
    } catch (...) {
      // Read first, while the exception is still being handled.
      std::string text = currentText();
      cancel();
      {
        std::lock_guard lock(scan.mu);
        scan.busy.clear();
        scan.cancel = nullptr;
        scan.err = "internal error: " + text;
      }
      pushScanner();
      // Rethrown last, when busy is empty again and clients have been told.
      throw;
    }
  });
}

// ----- Discovery -----

std::pair<std::vector<ScannerDevice>, std::string> App::scannerDevices(const base::Context& ctx,
                                                                       const std::string& saneAddr) {
  const ScannerDrivers& d = scannerDrivers();
  std::vector<ScannerDevice> out;
  for (const auto& f : d.List()) out.push_back({"nikon|" + f.Path, "Nikon", "Coolscan", driverLabel(f.Kind)});
  std::vector<uint16_t> products;
  for (const auto& [pid, name] : epson::ProductNames()) products.push_back(pid);
  for (const auto& f : d.ListUSB(kEpsonVendor, products)) {
    std::string driver = driverLabel(f.Kind);
    // Models in the vendor driver table are still listed, but with a hint in place of the driver
    // label. If no product id can be read from the entry, the plain label stays.
    try {
      if (epson::VendorDriverPIDs().count(epson::pidOf(f))) {
        driver = "needs Epson's driver - use its TWAIN source (Epson Scan 2)";
      }
    } catch (const base::Error&) {
    }
    out.push_back({"epson|" + f.Path, "Epson", epson::FoundName(f), driver});
  }
  std::string saneErr;
  if (!saneAddr.empty()) {
    // A SANE failure is returned as text beside the list, so the Nikon and Epson entries found
    // above survive a daemon that is down or slow.
    auto [lctx, cancel] = base::WithTimeout(ctx, kSaneListLimit);
    try {
      std::string shown = shownAddr(saneAddr);
      for (const auto& dev : d.SaneList(lctx, saneAddr)) {
        std::string name = dev.Vendor + " " + dev.Model + " (" + dev.Type + ")";
        // Empty fields leave stray blanks: with vendor, model and type all empty the text is "
        // ()", which trims to "()".
        name = std::string(base::TrimSpace(name));
        // The spec carries the shown address too: the reply goes to every
        // client, and the SANE connect takes the password from the
        // configured address when user and host match.
        out.push_back({"sane:" + shown + "|" + dev.Name, "SANE", name, "saned at " + shown + ": " + dev.Name});
      }
    } catch (const base::Error& e) {
      saneErr = e.Text();
    }
    cancel();
  }
  return {std::move(out), saneErr};
}

// ----- Routes -----

namespace {

struct ConnectBody {
  std::string spec;
  static const json::Record<ConnectBody>& JSONRecord() {
    static const json::Record<ConnectBody> r("ConnectBody", {json::Field("spec", &ConnectBody::spec)});
    return r;
  }
};

// Keys missing from the body keep these initial values, so {"position":455} means a manual focus.
// The key "auto" is a C++ keyword, hence the different member name.
struct FocusBody {
  int frame = 0;
  bool autoFocus = false;
  int position = 0;
  static const json::Record<FocusBody>& JSONRecord() {
    static const json::Record<FocusBody> r("FocusBody", {
        json::Field("frame", &FocusBody::frame),
        json::Field("auto", &FocusBody::autoFocus),
        json::Field("position", &FocusBody::position),
    });
    return r;
  }
};

// SANE and TWAIN failures have their own fields, so one source can fail while the others are still
// listed. NeverNull makes an empty list "[]" instead of null.
struct DevicesReply {
  std::vector<ScannerDevice> devices;
  std::string saneError;
  std::string saneAddr;
  std::string twainError;
  static const json::Record<DevicesReply>& JSONRecord() {
    static const json::Record<DevicesReply> r("DevicesReply", {
        json::Field("devices", &DevicesReply::devices, json::NeverNull),
        json::Field("saneError", &DevicesReply::saneError),
        json::Field("saneAddr", &DevicesReply::saneAddr),
        json::Field("twainError", &DevicesReply::twainError),
    });
    return r;
  }
};

struct ServersReply {
  std::vector<sane::Server> servers;
  static const json::Record<ServersReply>& JSONRecord() {
    static const json::Record<ServersReply> r("ServersReply",
                                              {json::Field("servers", &ServersReply::servers, json::NeverNull)});
    return r;
  }
};

// Starts an operation and answers {"ok": true}, or 409 with the refusal.
void startOp(App& a, http::Reply& w, const std::string& name, App::ScannerOpFn fn) {
  // Only a refusal to start can reach the reply. Once the operation runs the answer is already ok,
  // and a later failure shows up in the scanner status instead.
  try {
    a.scannerOp(name, std::move(fn));
  } catch (const base::Error& e) {
    fail(w, 409, e);
    return;
  }
  writeJSON(w, okReply);
}

// "YYYYMMDD-HHMMSS" of a time in the local zone.
std::string stamp(const base::Time& t) {
  // For example, 5 March 2024, 07:08:09 local time gives "20240305-070809", so names sort by time.
  base::Time l = t.Local();
  return base::Sprintf("%04d%02d%02d-%02d%02d%02d", l.Year(), l.Month(), l.Day(), l.Hour(), l.Minute(), l.Second());
}

// The diagnostics operation: the probe, its report kept and saved to the
// library folder; the probe's error is the operation's.
void diagnostics(App& a, const base::Context& ctx, CoolscanUnit& s) {
  std::string tag = fileSafe(s.UnitTag());
  // The probe hands back its error beside the report instead of throwing it, so a probe that ends
  // early still leaves a partial report to keep.
  coolscan::ProbeResult res =
      s.Probe(ctx, [](const std::string& text) { base::Logf("scanner probe: %s", text); });
  // Shared and const: the GET route can take the pointer under scan.mu and write the report out
  // without the lock, even while a newer probe replaces it.
  auto report = std::make_shared<const coolscan::ProbeReport>(std::move(res.report));
  {
    std::lock_guard lock(a.scan.mu);
    a.scan.probe = report;
  }
  std::string lib;
  {
    std::lock_guard lock(a.cfgMu);
    // Copied so that the file is written without holding cfgMu.
    lib = a.Cfg.Library;
  }
  // Cleaned so that the DirOf comparison below compares like with like. It holds only if the tag
  // brought in no path separator; with no library folder set, the report stays in memory only.
  const std::string dir = base::CleanPath(lib);
  std::string path = dir + "/" + base::Sprintf("scanner-diagnostics-%s-%s.json", tag, stamp(a.Clock().Now()));
  // The tag comes from the device: the file must land in the library folder.
  if (!lib.empty() && base::DirOf(path) == dir) {
    // A file that can't be written doesn't fail the operation; the report can still be fetched
    // from the probe route.
    try {
      base::WriteFileDirect(path, json::MarshalIndent(*report), 0644);
      base::Logf("scanner diagnostics saved to %s", path);
    } catch (const base::Error&) {
    }
  }
  // Thrown only after the report is kept and saved; scannerOp then records it as the operation's
  // error.
  if (res.err) throw *res.err;
}

}  // namespace

// The handlers hold the App by reference, so it must outlive the routes.
void scannerRoutes(App& a, const Handle& handle) {
  handle("GET /api/scanner", [&a](http::Reply& w, http::Request&) { writeJSON(w, a.scannerStatus()); });
  handle("POST /api/scanner/holder", notBuilt("POST /api/scanner/holder"));
  handle("POST /api/scanner/source", notBuilt("POST /api/scanner/source"));
  handle("GET /api/scanner/devices", [&a](http::Reply& w, http::Request& r) {
    // An address in the query wins over the configured one. It goes to the listing complete, while
    // the reply carries only the form from shownAddr.
    std::string addr = r.Query("sane");
    if (addr.empty()) {
      std::lock_guard lock(a.cfgMu);
      addr = a.Cfg.SaneAddr;
    }
    DevicesReply rep;
    std::tie(rep.devices, rep.saneError) = a.scannerDevices(r.ctx, addr);
    rep.saneAddr = shownAddr(addr);
    auto [tw, twErr] = twainDevices(a);
    rep.devices.insert(rep.devices.end(), tw.begin(), tw.end());
    rep.twainError = twErr;
    writeJSON(w, rep);
  });
  handle("POST /api/scanner/connect", [&a](http::Reply& w, http::Request& r) {
    ConnectBody b;
    try {
      readBody(r, b);
    } catch (const base::Error&) {
      b.spec.clear();  // a missing or unreadable body is an empty spec
    }
    if (b.spec.empty()) b.spec = "auto";
    try {
      // Held from the disconnect to the end of the new connect, so two connect requests can't mix
      // their steps.
      std::lock_guard conn(a.scanConnMu);
      a.scannerDisconnect();
      {
        std::lock_guard lock(a.scan.mu);
        a.scan.spec = b.spec;
        a.scan.lastTry = {};
      }
      {
        std::lock_guard lock(a.cfgMu);
        // Stored before the attempt, so the choice is kept even when connecting fails and the
        // answer is 409. If saving fails, the connect goes on with the value in memory.
        a.Cfg.ScannerSpec = b.spec;
        try {
          a.Cfg.Save();
        } catch (const base::Error&) {
        }
      }
      a.scannerConnectLocked(b.spec, true);
    } catch (const base::Error& e) {
      fail(w, 409, e);
      return;
    }
    writeJSON(w, a.scannerStatus());
  });
  handle("POST /api/scanner/disconnect", [&a](http::Reply& w, http::Request&) {
    {
      // Set before the disconnect, so nobody finds the old spec beside a scanner that is already
      // gone. Cfg.ScannerSpec is not touched.
      std::lock_guard lock(a.scan.mu);
      a.scan.spec = "none";
    }
    a.scannerDisconnect();
    writeJSON(w, okReply);
  });
  handle("POST /api/scanner/eject", [&a](http::Reply& w, http::Request&) {
    // The previews are dropped inside the operation, so an eject refused as busy leaves them
    // alone. They are gone even if the eject itself then fails.
    startOp(a, w, "eject", [&a](const base::Context& ctx, CoolscanUnit& s) {
      {
        std::lock_guard lock(a.scan.mu);
        a.scan.previews.clear();
      }
      s.Eject(ctx);
    });
  });
  handle("POST /api/scanner/load", [&a](http::Reply& w, http::Request&) {
    startOp(a, w, "load", [](const base::Context& ctx, CoolscanUnit& s) { s.Load(ctx); });
  });
  handle("POST /api/scanner/reset", [&a](http::Reply& w, http::Request&) {
    startOp(a, w, "reset", [](const base::Context& ctx, CoolscanUnit& s) { s.Reset(ctx); });
  });
  handle("POST /api/scanner/focus", [&a](http::Reply& w, http::Request& r) {
    FocusBody b;
    try {
      readBody(r, b);
    } catch (const base::Error& e) {
      fail(w, 400, e);
      return;
    }
    // The body is captured by value because the operation outlives this handler.
    startOp(a, w, "focus", [&a, b](const base::Context& ctx, CoolscanUnit& s) {
      int pos;
      if (b.autoFocus) {
        // Frames count from 1 here; a missing or zero frame means the first.
        auto [x, y] = s.FrameCentre(std::max(b.frame, 1));
        pos = s.AutoFocus(ctx, x, y);
      } else {
        CoolscanInfo i = s.Info();
        // std::clamp is undefined if the upper bound is below the lower, which the inner max rules
        // out. With limits 10 and 900, a position of 5000 becomes 900 and -5 becomes 10.
        pos = std::clamp(b.position, i.FocusMin, std::max(i.FocusMin, i.FocusMax));
        s.SetFocus(ctx, pos);
      }
      // Reached only if the focusing didn't throw, so a failed attempt leaves the last known focus
      // in place.
      std::lock_guard lock(a.scan.mu);
      a.scan.focus = pos;
    });
  });
  handle("POST /api/scanner/probe", [&a](http::Reply& w, http::Request&) {
    startOp(a, w, "diagnostics", [&a](const base::Context& ctx, CoolscanUnit& s) { diagnostics(a, ctx, s); });
  });
  handle("GET /api/scanner/probe", [&a](http::Reply& w, http::Request&) {
    std::shared_ptr<const coolscan::ProbeReport> p;
    {
      std::lock_guard lock(a.scan.mu);
      p = a.scan.probe;
    }
    if (!p) {
      writeJSONText(w, "null");
      return;
    }
    writeJSON(w, *p);
  });
  scannerServiceRoutes(handle);
  handle("POST /api/scanner/preview", notBuilt("POST /api/scanner/preview"));
  handle("GET /api/scanner/preview/{n}", notBuilt("GET /api/scanner/preview/{n}"));
  handle("POST /api/scanner/scan", notBuilt("POST /api/scanner/scan"));
  handle("POST /api/scanner/cancel", [&a](http::Reply& w, http::Request&) {
    {
      std::lock_guard lock(a.scan.mu);
      // This only signals: busy stays set until the operation's thread has ended. The function is
      // empty when nothing runs, and the answer is ok either way.
      if (a.scan.cancel) a.scan.cancel();
    }
    writeJSON(w, okReply);
  });
}

void saneServerRoutes(App& a, const Handle& handle) {
  handle("GET /api/scanner/sane-servers", [&a](http::Reply& w, http::Request& r) {
    std::string also(base::TrimSpace(r.Query("also")));
    // Stays empty if the parameter is missing or blank, so no empty address is handed to the
    // discovery.
    std::vector<std::string> given;
    if (!also.empty()) given.push_back(also);
    ServersReply rep;
    rep.servers = a.scannerDrivers().SaneDiscover(r.ctx, kSaneDiscoverLimit, given);
    writeJSON(w, rep);
  });
}

}  // namespace pelorin::server
