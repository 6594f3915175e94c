// What the Epson driver and the application share: the byte pipe, the
// command-set selector, film holders with their frame windows in
// millimetres, focus positions, the model tables and the recovery of a USB
// pipe whose transfer broke off. All tables are built on first use and never
// change afterwards, so they may be read from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_fwd.h"
#include "coolscan/found.h"
#include "coolscan/usb.h"

namespace pelorin::epson {

// The command set a scanner speaks.
enum class Protocol : int { ESCI = 0, ESCI2 = 1 };

// The byte channel to one scanner: the libusb pipe or the simulator. The
// optional SetTimeout and ResetPipes are found per pipe through
// coolscan::TimeoutSetter and coolscan::PipeResetter.
using Pipe = coolscan::BulkPipe;

// A rectangle on the glass in millimetres: the top-left corner measured
// from the origin of the holder's scan area, then width and height.
struct Rect {
  double X = 0, Y = 0, W = 0, H = 0;
  bool operator==(const Rect&) const = default;
};

// A film holder. Entries of Holders() live for the whole process and are
// never copied: callers find a holder's key by comparing addresses.
struct Holder {
  std::string Name;
  std::vector<Rect> Frames;  // frame n (from 1) is Frames[n-1]
  bool AreaGuide = false;    // lies in the 8x10 in area guide (option unit 5)
  bool Flatbed = false;      // prints on the glass, flatbed lamp (option unit 0)
};

// One focus choice. code and tok are the ESC/I byte and the ESC/I-2 token.
struct FocusPos {
  std::string Key;   // "holder", "glass" or "mm:%.1f"
  std::string Name;  // shown to the user
  double MM = 0;     // focus plane above the glass
  uint8_t code = 0;
  std::string tok;

  static const base::json::Record<FocusPos>& JSONRecord();
};

// holder key -> holder, nine entries.
const std::map<std::string, Holder>& Holders();
// USB product id (vendor 0x04B8) -> display name.
const std::map<uint16_t, std::string>& ProductNames();
// Product ids whose firmware the vendor's driver loads at every connection.
const std::set<uint16_t>& VendorDriverPIDs();
// Epson's Japanese model names -> Perfection names.
const std::map<std::string, std::string>& gtxNames();
// The two focus rows offered everywhere: "holder" then "glass".
const std::vector<FocusPos>& focusTable();
// The focus heights in mm offered on a scanner with a focus range.
const std::vector<double>& focusHeights();
// Resolutions in dpi, highest first.
const std::vector<int>& resolutionLadder();

// The holder a freshly opened scanner starts with (an entry of Holders()).
const Holder& DefaultHolder(std::string_view model);
// The key of a holder in Holders(), or "" when it is not one of them.
std::string HolderKey(const Holder* h);
// The product id from a listed device's "pid:%04x USB" description. Throws.
uint16_t pidOf(const coolscan::Found& found);
// The display name of a listed Epson. Never fails.
std::string FoundName(const coolscan::Found& found);
// The ESC/I focus byte of a height above the glass (clamped to -2..6 mm).
uint8_t focusCode(double mm);
// Brings a pipe back to a clean state after a broken transfer: reset,
// drain, CAN, drain. False (pipe untouched) when it cannot reset.
bool recoverPipe(Pipe& pipe);

}  // namespace pelorin::epson
