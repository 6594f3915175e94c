/*
 * Binds the panorama types to their JSON keys, registers the service, Epson wizard and panorama
 * routes, and defines the session's Epson, SANE and TWAIN functions. Each route group is a table
 * of patterns that registerAll passes to the given handle, one handler per pattern. The connect
 * functions throw, while the other scanner functions return empty values or leave their arguments
 * untouched.
 */
#include "server/scanner_standin.h"

#include "base/json.h"
#include "server/routes.h"

namespace pelorin::server {

namespace json = base::json;

// The record is built on the first call and shared from then on; C++ makes the initialisation of a
// local static thread-safe. The quoted key is what JSON readers see, so a member can be renamed
// freely, but a changed key changes the format.
const json::Record<PanoFormat>& PanoFormat::JSONRecord() {
  static const json::Record<PanoFormat> r("PanoFormat", {
      json::Field("key", &PanoFormat::key),
      json::Field("name", &PanoFormat::name),
      json::Field("lengthMM", &PanoFormat::lengthMM),
  });
  return r;
}

const json::Record<PanoFrame>& PanoFrame::JSONRecord() {
  static const json::Record<PanoFrame> r("PanoFrame", {
      json::Field("startMM", &PanoFrame::startMM),
      json::Field("lengthMM", &PanoFrame::lengthMM),
      json::Field("startSeen", &PanoFrame::startSeen),
      json::Field("endSeen", &PanoFrame::endSeen),
  });
  return r;
}

const json::Record<PanoSeam>& PanoSeam::JSONRecord() {
  static const json::Record<PanoSeam> r("PanoSeam", {
      json::Field("nominalPx", &PanoSeam::nominalPx),
      json::Field("foundPx", &PanoSeam::foundPx),
      json::Field("dx", &PanoSeam::dx),
      json::Field("score", &PanoSeam::score),
      json::Field("used", &PanoSeam::used),
      json::Field("gain", &PanoSeam::gain),
  });
  return r;
}

const json::Record<PanoResult>& PanoResult::JSONRecord() {
  static const json::Record<PanoResult> r("PanoResult", {
      json::Field("frame", &PanoResult::frame),
      json::Field("id", &PanoResult::id),
      json::Field("w", &PanoResult::w),
      json::Field("h", &PanoResult::h),
      json::Field("tiles", &PanoResult::tiles),
      json::Field("seams", &PanoResult::seams),
      json::Field("focus", &PanoResult::focus),
      json::Field("seconds", &PanoResult::seconds),
  });
  return r;
}

const json::Record<PanoStatus>& PanoStatus::JSONRecord() {
  static const json::Record<PanoStatus> r("PanoStatus", {
      json::Field("formats", &PanoStatus::formats),
      json::Field("rev", &PanoStatus::rev),
      json::Field("stripMM", &PanoStatus::stripMM),
      json::Field("format", &PanoStatus::format),
      json::Field("lengthMM", &PanoStatus::lengthMM),
      json::Field("tileMM", &PanoStatus::tileMM),
      json::Field("frames", &PanoStatus::frames),
      json::Field("results", &PanoStatus::results),
      json::Field("log", &PanoStatus::log),
  });
  return r;
}

// Value-initialised, so the members hold their default initialisers, or zero or empty where they
// have none.
PanoStatus panoStatus() { return {}; }

namespace {

// The Coolscan service routes.
const char* const kServiceRoutes[] = {
    "GET /api/scanner/service",  "POST /api/scanner/calibration", "POST /api/scanner/backup",
    "POST /api/scanner/refine",  "POST /api/scanner/black",       "POST /api/scanner/restore",
};

// Each entry is a method, one blank and a path, and the same text is both registered and given to
// notBuilt.
const char* const kWizardRoutes[] = {
    "GET /api/epson/wizard",          "POST /api/epson/wizard/layout",    "POST /api/epson/wizard/focus",
    "POST /api/epson/wizard/plan",    "POST /api/epson/wizard/autofocus", "POST /api/epson/wizard/save",
};

const char* const kPanoRoutes[] = {
    "GET /api/pano",
    "POST /api/pano/overview",
    "POST /api/pano/scan",
    "GET /api/pano/overview.jpg",
};

// Taking the array by reference lets the compiler deduce N, so a route added to a table is
// registered with no count to update.
template <size_t N>
void registerAll(const Handle& handle, const char* const (&patterns)[N]) {
  for (const char* p : patterns) handle(p, notBuilt(p));
}

}  // namespace

void scannerServiceRoutes(const Handle& handle) { registerAll(handle, kServiceRoutes); }
void epsonWizardRoutes(const Handle& handle) { registerAll(handle, kWizardRoutes); }
void panoRoutes(const Handle& handle) { registerAll(handle, kPanoRoutes); }

// ----- The Epson, SANE and TWAIN scanners in the session -----

void epsonConnect(App&, const std::string&, bool) { throw base::Error("Epson scanners aren't built yet"); }
// Throws before anything in the App is touched, so the session's fields stay as they were.
void saneConnect(App&, const std::string&, bool) { throw base::Error("SANE scanners aren't built yet"); }
void twainConnect(App&, const std::string&, bool) { throw base::Error("TWAIN scanners aren't built yet"); }
bool twainAuto(App&, bool) { return false; }
// The status keeps what the caller has filled in; the scanner isn't asked for anything.
void epsonStatus(ScannerStatus&, epson::Scanner&) {}
void saneStatus(ScannerStatus&, sane::Scanner&) {}
void twainStatus(ScannerStatus&, twain::Scanner&) {}
// Gives an empty device list and an empty text.
std::pair<std::vector<ScannerDevice>, std::string> twainDevices(App&) { return {}; }
std::string twainName(twain::Scanner&) { return {}; }
void twainClose(twain::Scanner&) {}

}  // namespace pelorin::server
