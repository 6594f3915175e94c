// The application's one scanner session: which film scanner is connected
// (a Coolscan, or later an Epson, a SANE device or a TWAIN source, never two
// at once), the spec in force, the running operation and its progress, the
// last error, the preview store and what the last operations learned. The
// user sees it as ScannerStatus: GET /api/scanner, "scanner" in GET
// /api/state, and the payload of every "scanner" event.
//
// Ownership and lifetime: the session is the App's field scan and lives as
// long as the App. Devices are held by shared_ptr so that an operation, the
// watcher and a disconnect never use a scanner that another of them has
// closed: whoever takes op checks under mu that sc is still the scanner it
// holds.
//
// Locks: op (the device lock) is held for the whole of every device
// operation and every close, and try-locked by the watcher's film poll; mu
// guards every field below it and is held only for copies and assignments,
// never across a device command. Order: op, then mu, then the App's cfgMu.
// Nobody waits for op while holding mu, and nobody sends an event while
// holding mu.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json_fwd.h"
#include "base/time.h"
#include "server/config.h"

namespace pelorin::coolscan {
struct ProbeReport;
struct CalReadout;
}  // namespace pelorin::coolscan
namespace pelorin::epson {
class Scanner;
}
namespace pelorin::sane {
class Scanner;
}
namespace pelorin::twain {
class Scanner;
}

namespace pelorin::server {

class CoolscanUnit;  // scanner_drivers.h

// What the session shows of a connected Coolscan: a copy taken while the
// device lock is held (after the open, Refresh, Reset, Eject, Load and at
// the end of every operation), so that building the status never reads the
// scanner while an operation rewrites its limits.
struct CoolscanInfo {
  int Model = 0;          // the driver's model number, 0..8
  std::string ModelName;  // "LS-40 ED", ...
  std::string Revision;   // firmware
  std::string Serial;
  std::string Transport;
  int MaxBits = 0;
  int ResXMax = 0, ResXMin = 0;  // dpi across the strip
  int Frames = 0;                // frame positions of the loaded adapter
  int FocusMin = 0, FocusMax = 0;
  bool MultiRead = false;  // hardware multi-sampling
  bool SubLine = false;    // the model has a sub-line super-resolution entry
  bool CustomCal = false;  // a refined calibration is active
  bool operator==(const CoolscanInfo&) const = default;
};

// A holder offered to the user for an Epson.
struct HolderInfo {
  std::string Key;   // the holder table's key
  std::string Name;  // display name
  int Frames = 0;    // frame windows of the holder
  static const base::json::Record<HolderInfo>& JSONRecord();
};

// The session as the user sees it. Keys in this order; those marked omitted
// are left out when empty (the empty text, 0, false, an empty list).
struct ScannerStatus {
  bool connected = false;
  std::string model;      // omitted when empty
  std::string transport;  // omitted when empty
  std::string firmware;   // omitted when empty
  std::string serial;     // omitted when empty
  int frames = 0;
  std::vector<int> resolutions;  // dpi, highest first; omitted when empty
  int bits = 0;                  // omitted when empty
  bool multiSample = false;
  bool calWrite = false;
  bool subLine = false;
  std::array<int, 2> focusRange{};  // lowest, highest
  int focus = 0;
  bool hasFilm = false;
  std::string busy;  // omitted when empty
  double progress = 0;
  int frame = 0;                           // omitted when empty
  std::string error;                       // omitted when empty
  std::vector<int> previews;               // ascending, never null
  int previewRev = 0;
  std::array<uint32_t, 3> exposure{};      // red, green, blue in 10 ns
  bool simulated = false;
  std::string spec;  // a SANE address in it without its password
  bool service = false;
  bool black = false;
  bool customCal = false;
  std::string stage;                   // omitted when empty
  std::string maker;                   // omitted when empty
  bool ir = false;
  std::string holder;                  // omitted when empty
  std::vector<HolderInfo> holders;     // omitted when empty
  std::optional<EpsonProfile> setup;   // omitted when none
  std::vector<std::string> sources;    // omitted when empty
  std::string source;                  // omitted when empty
  std::string notice;                  // omitted when empty
  static const base::json::Record<ScannerStatus>& JSONRecord();
};

// One attachable scanner of GET /api/scanner/devices.
struct ScannerDevice {
  std::string spec;    // the scanner spec that connects it
  std::string maker;
  std::string name;
  std::string driver;  // how it is attached
  bool operator==(const ScannerDevice&) const = default;
  static const base::json::Record<ScannerDevice>& JSONRecord();
};

// The Coolscan service mode's state (filled by the service routes).
struct serviceState {
  std::shared_ptr<CoolscanUnit> fullFor;  // scanner a full backup was taken for
  std::string full;                       // path of that backup
  std::shared_ptr<const coolscan::CalReadout> calib;
  std::string result;  // the last service result as JSON text, "" none
  std::string what;    // the current stage ("stage")
};

// The session. The zero value (nothing connected, empty texts) is the state
// at start.
struct scannerState {
  std::mutex op;  // the device lock
  std::mutex mu;  // guards every field below

  std::shared_ptr<CoolscanUnit> sc;
  CoolscanInfo scInfo;  // sc's limits as last read under op
  std::shared_ptr<epson::Scanner> ep;
  std::shared_ptr<void> epSim;  // the simulator behind ep
  std::shared_ptr<void> wiz;    // the Epson wizard's last holder layout
  std::shared_ptr<sane::Scanner> sn;
  std::string snSource;
  std::shared_ptr<twain::Scanner> tw;
  std::string twBase;
  base::Time twTry, twListTry;
  std::string epTransport;
  std::string spec;
  std::string err;
  std::string busy;
  double progress = 0;
  int frame = 0;
  bool hasFilm = false;
  base::CancelFunc cancel;
  std::map<int, std::string> previews;  // frame number -> JPEG bytes
  int prevRev = 0;
  std::array<uint32_t, 3> exposure{};
  std::shared_ptr<const coolscan::ProbeReport> probe;
  int focus = 0;
  base::Time lastTry;
  serviceState svc;
};

// True when the error means the link to the scanner is lost: anything but a
// SCSI sense error (also wrapped), the driver's no-film error and a
// cancellation.
bool isLinkError(const base::Error& err);

// With st.mu held: when s is still the session's Coolscan, forgets it and
// records "connection lost: " and the error's text; true when it did (the
// caller then closes s under st.op, after releasing st.mu).
bool forgetLostScanner(scannerState& st, const std::shared_ptr<CoolscanUnit>& s, const base::Error& err);

// The spec kinds the watcher connects by itself: "auto", "sim", and those
// beginning "emu:", "epson", "nikon|", "sane:" or "twain".
bool watcherConnects(std::string_view spec);

// The driver label of a listed device's kind.
std::string driverLabel(std::string_view kind);

// A unit tag made safe as part of a file name: every character outside
// [A-Za-z0-9._-] becomes "-".
std::string fileSafe(std::string_view tag);

}  // namespace pelorin::server
