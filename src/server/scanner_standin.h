// Stand-ins for the scanner session, the Epson set-up wizard and panoramic
// scanning, which come later. Their status records carry every key with
// its final JSON form; their routes are registered and answer 501; the
// session's watcher looks at nothing.
#pragma once

#include <array>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json_fwd.h"
#include "base/time.h"
#include "http/router.h"
#include "server/config.h"

namespace pelorin::server {

// One film holder of an Epson scanner.
struct ScannerHolder {
  std::string key;
  std::string name;
  int frames = 0;
  static const base::json::Record<ScannerHolder>& JSONRecord();
};

// The scanner session's state ("scanner" in GET /api/state and the event).
struct ScannerStatus {
  bool connected = false;
  std::string maker;  // "Epson", "SANE", "TWAIN", or empty for a Coolscan
  std::string model;
  std::string transport;
  std::string firmware;
  std::string serial;
  int frames = 0;                // frame positions of the adapter or holder
  std::vector<int> resolutions;  // dpi, the full resolution first
  int bits = 0;
  bool hasFilm = false;
  std::string error;
  std::string notice;
  std::string spec;
  std::string source;
  std::vector<std::string> sources;
  std::string holder;
  std::vector<ScannerHolder> holders;
  std::optional<EpsonProfile> setup;  // the chosen holder's saved Epson set-up
  bool ir = false;
  bool multiSample = false;
  bool calWrite = false;
  bool customCal = false;
  bool subLine = false;
  std::array<int, 2> focusRange{};  // [min, max]
  int focus = 0;
  std::array<int, 3> exposure{};  // [r, g, b] in units of 10 ns
  std::string busy;               // the running operation's name
  std::string stage;
  double progress = 0;  // 0 ... 1
  int frame = 0;
  std::vector<int> previews;  // frame numbers that have a preview
  int previewRev = 0;
  bool service = false;
  bool black = false;
  bool simulated = false;
  static const base::json::Record<ScannerStatus>& JSONRecord();
};

struct PanoFormat {
  std::string key;
  std::string name;
  double lengthMM = 0;
  static const base::json::Record<PanoFormat>& JSONRecord();
};

struct PanoFrame {
  double startMM = 0;
  double lengthMM = 0;
  bool startSeen = false;
  bool endSeen = false;
  static const base::json::Record<PanoFrame>& JSONRecord();
};

struct PanoSeam {
  double nominalPx = 0;
  double foundPx = 0;
  double dx = 0;
  double score = 0;
  bool used = false;
  double gain = 0;
  static const base::json::Record<PanoSeam>& JSONRecord();
};

struct PanoResult {
  int frame = 0;
  std::string id;
  int w = 0;
  int h = 0;
  int tiles = 0;
  std::vector<PanoSeam> seams;
  double focus = 0;
  double seconds = 0;
  static const base::json::Record<PanoResult>& JSONRecord();
};

// Panoramic scanning's state (GET /api/pano and the event "pano").
struct PanoStatus {
  std::vector<PanoFormat> formats;
  int rev = 0;  // 0 until an overview exists
  double stripMM = 0;
  std::string format;
  double lengthMM = 0;
  double tileMM = 0;
  std::vector<PanoFrame> frames;
  std::vector<PanoResult> results;
  std::vector<std::string> log;
  static const base::json::Record<PanoStatus>& JSONRecord();
};

// The session's state: stand-in, nothing connected.
ScannerStatus scannerStatus();
PanoStatus panoStatus();

// Register the scanner routes (with the service routes and the Epson
// wizard) and the panorama routes; each answers 501 until the scanner
// session is built.
void scannerRoutes(http::Router& mux);
void scannerServiceRoutes(http::Router& mux);
void panoRoutes(http::Router& mux);

// The patterns the three functions register (33).
const std::vector<std::string>& scannerPatterns();

// One pass of the session's watcher: stand-in, it looks at nothing.
void scannerWatch();

}  // namespace pelorin::server
