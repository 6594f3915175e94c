// Stand-ins for the parts of scanning that come later: panoramic scanning
// (its status record carries every key with its final JSON form), the
// routes of the Coolscan service mode, the Epson set-up wizard and the
// panorama (registered, answering 501), and the Epson, SANE and TWAIN
// scanners in the session.
#pragma once

#include <array>
#include <utility>
#include <string>
#include <vector>

#include "base/json_fwd.h"
#include "base/time.h"
#include "server/api.h"
#include "server/scanner.h"

namespace pelorin::server {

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

// Panoramic scanning's state: stand-in, nothing scanned.
PanoStatus panoStatus();

// The scanner routes whose parts come later, each answering 501: the
// Coolscan service routes (registered by scannerRoutes in their place), the
// Epson wizard and panoramic scanning.
void scannerServiceRoutes(const Handle& handle);
void epsonWizardRoutes(const Handle& handle);
void panoRoutes(const Handle& handle);

// ----- The Epson, SANE and TWAIN scanners in the session: stand-ins -----
//
// The three connects fail with "<kind> scanners aren't built yet"; the
// automatic TWAIN connect finds nothing; the status fills add nothing; no
// TWAIN devices are listed.

void epsonConnect(App& a, const std::string& spec, bool force);
void saneConnect(App& a, const std::string& spec, bool force);
void twainConnect(App& a, const std::string& spec, bool force);
bool twainAuto(App& a, bool force);
void epsonStatus(ScannerStatus& st, epson::Scanner& s);
void saneStatus(ScannerStatus& st, sane::Scanner& s);
void twainStatus(ScannerStatus& st, twain::Scanner& s);
// The TWAIN sources as attachable devices, and the listing's error text.
std::pair<std::vector<ScannerDevice>, std::string> twainDevices(App& a);
// The connected source's name, and its close.
std::string twainName(twain::Scanner& s);
void twainClose(twain::Scanner& s);

}  // namespace pelorin::server
