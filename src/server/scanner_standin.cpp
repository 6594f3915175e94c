#include "server/scanner_standin.h"

#include "base/json.h"
#include "server/routes.h"

namespace pelorin::server {

namespace json = base::json;

const json::Record<ScannerHolder>& ScannerHolder::JSONRecord() {
  static const json::Record<ScannerHolder> r("ScannerHolder", {
      json::Field("key", &ScannerHolder::key),
      json::Field("name", &ScannerHolder::name),
      json::Field("frames", &ScannerHolder::frames),
  });
  return r;
}

const json::Record<ScannerStatus>& ScannerStatus::JSONRecord() {
  using S = ScannerStatus;
  static const json::Record<S> r("ScannerStatus", {
      json::Field("connected", &S::connected),
      json::Field("maker", &S::maker),
      json::Field("model", &S::model),
      json::Field("transport", &S::transport),
      json::Field("firmware", &S::firmware),
      json::Field("serial", &S::serial),
      json::Field("frames", &S::frames),
      json::Field("resolutions", &S::resolutions),
      json::Field("bits", &S::bits),
      json::Field("hasFilm", &S::hasFilm),
      json::Field("error", &S::error),
      json::Field("notice", &S::notice),
      json::Field("spec", &S::spec),
      json::Field("source", &S::source),
      json::Field("sources", &S::sources),
      json::Field("holder", &S::holder),
      json::Field("holders", &S::holders),
      json::Field("setup", &S::setup),
      json::Field("ir", &S::ir),
      json::Field("multiSample", &S::multiSample),
      json::Field("calWrite", &S::calWrite),
      json::Field("customCal", &S::customCal),
      json::Field("subLine", &S::subLine),
      json::Field("focusRange", &S::focusRange),
      json::Field("focus", &S::focus),
      json::Field("exposure", &S::exposure),
      json::Field("busy", &S::busy),
      json::Field("stage", &S::stage),
      json::Field("progress", &S::progress),
      json::Field("frame", &S::frame),
      json::Field("previews", &S::previews),
      json::Field("previewRev", &S::previewRev),
      json::Field("service", &S::service),
      json::Field("black", &S::black),
      json::Field("simulated", &S::simulated),
  });
  return r;
}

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

ScannerStatus scannerStatus() { return {}; }
PanoStatus panoStatus() { return {}; }

namespace {

// The session's own routes and the Epson wizard's.
const std::vector<std::string> kScannerRoutes = {
    "GET /api/scanner",
    "POST /api/scanner/holder",
    "POST /api/scanner/source",
    "GET /api/scanner/devices",
    "POST /api/scanner/connect",
    "POST /api/scanner/disconnect",
    "POST /api/scanner/eject",
    "POST /api/scanner/load",
    "POST /api/scanner/reset",
    "POST /api/scanner/focus",
    "POST /api/scanner/probe",
    "GET /api/scanner/probe",
    "POST /api/scanner/preview",
    "GET /api/scanner/preview/{n}",
    "POST /api/scanner/scan",
    "POST /api/scanner/cancel",
    "GET /api/scanner/sane-servers",
    "GET /api/epson/wizard",
    "POST /api/epson/wizard/layout",
    "POST /api/epson/wizard/focus",
    "POST /api/epson/wizard/plan",
    "POST /api/epson/wizard/autofocus",
    "POST /api/epson/wizard/save",
};

// The Coolscan service routes.
const std::vector<std::string> kServiceRoutes = {
    "GET /api/scanner/service",
    "POST /api/scanner/calibration",
    "POST /api/scanner/backup",
    "POST /api/scanner/refine",
    "POST /api/scanner/black",
    "POST /api/scanner/restore",
};

const std::vector<std::string> kPanoRoutes = {
    "GET /api/pano",
    "POST /api/pano/overview",
    "POST /api/pano/scan",
    "GET /api/pano/overview.jpg",
};

void registerAll(http::Router& mux, const std::vector<std::string>& patterns) {
  for (const auto& p : patterns) mux.Handle(p, notBuilt(p));
}

}  // namespace

void scannerRoutes(http::Router& mux) {
  registerAll(mux, kScannerRoutes);
  scannerServiceRoutes(mux);
}

void scannerServiceRoutes(http::Router& mux) { registerAll(mux, kServiceRoutes); }

void panoRoutes(http::Router& mux) { registerAll(mux, kPanoRoutes); }

const std::vector<std::string>& scannerPatterns() {
  static const std::vector<std::string> all = [] {
    std::vector<std::string> v = kScannerRoutes;
    v.insert(v.end(), kServiceRoutes.begin(), kServiceRoutes.end());
    v.insert(v.end(), kPanoRoutes.begin(), kPanoRoutes.end());
    return v;
  }();
  return all;
}

void scannerWatch() {}

}  // namespace pelorin::server
