/*
 * Holds the fixed data about holders, products, focus heights and resolutions, and the lookups
 * built on it, followed by the recovery of a stuck USB pipe. The tables are function-local
 * statics, built on the first call and returned by const reference, so pointers to their entries
 * stay valid while the program runs; HolderKey depends on that. FoundName turns a device
 * description into a product ID through pidOf and then into a name, and does not fail on a bad
 * description.
 */
#include "epson/tables.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "base/format.h"
#include "base/json.h"

namespace pelorin::epson {

namespace {

// Frames numbered column by column: cols columns at xs, rows frames each at
// y0 + step*k, every frame w x h.
std::vector<Rect> grid(std::initializer_list<double> xs, int rows, double y0, double step, double w, double h) {
  // Rows run fastest, so with six rows Frames[6] is the top frame of the second column: x 43.5, y
  // 9 for v700-35mm.
  std::vector<Rect> out;
  for (double x : xs) {
    for (int k = 0; k < rows; ++k) out.push_back({x, y0 + step * k, w, h});
  }
  return out;
}

}  // namespace

const base::json::Record<FocusPos>& FocusPos::JSONRecord() {
  // Only key, name and height go into the JSON; the two scanner codes stored in focusTable are
  // left out.
  static const base::json::Record<FocusPos> r("FocusPos", {
                                                              base::json::Field("key", &FocusPos::Key),
                                                              base::json::Field("name", &FocusPos::Name),
                                                              base::json::Field("mm", &FocusPos::MM),
                                                          });
  return r;
}

const std::map<std::string, Holder>& Holders() {
  static const std::map<std::string, Holder> h = {
      {"v600-35mm", {"35 mm strips (2 x 6)", grid({4, 38}, 6, 6, 38, 26, 38)}},
      {"v600-slides", {"35 mm slides (4)", grid({15}, 4, 10, 56, 38, 38)}},
      {"v600-120", {"120 strip", {{3, 8, 62, 224}}}},
      {"v700-35mm", {"35 mm strips (4 x 6)", grid({6, 43.5, 81, 118.5}, 6, 9, 38, 26, 38)}},
      {"v700-slides", {"35 mm slides (12)", grid({2.2, 55.2, 108.2}, 4, 31.8, 58.8, 38, 38)}},
      {"v700-120", {"120 strips (2)", {{9, 12, 62, 222}, {79, 12, 62, 222}}}},
      {"v700-4x5", {"4x5 sheets (2, area guide)", {{49, 0, 105, 127}, {49, 127, 105, 127}}, true, false}},
      {"v700-guide", {"Whole 8x10 in area guide", {{0, 0, 203, 254}}, true, false}},
      {"flatbed", {"Flatbed (prints, reflective targets)", {{0, 0, 216, 297}}, false, true}},
  };
  return h;
}

const std::map<uint16_t, std::string>& ProductNames() {
  static const std::map<uint16_t, std::string> m = {
      {0x012C, "Perfection V700/V750 Photo"}, {0x0130, "Perfection V500 Photo"},
      {0x0135, "GT-X970"},                    {0x013A, "Perfection V600 Photo"},
      {0x013B, "Perfection V550 Photo"},      {0x0151, "Perfection V800/V850 Photo"},
      {0x0153, "GT-X830"},
  };
  return m;
}

const std::set<uint16_t>& VendorDriverPIDs() {
  static const std::set<uint16_t> s = {0x0130, 0x013A, 0x013B, 0x0153};
  return s;
}

const std::map<std::string, std::string>& gtxNames() {
  static const std::map<std::string, std::string> m = {
      {"GT-X770", "Perfection V500"},
      {"GT-X820", "Perfection V600"},
      {"GT-X900", "Perfection V700/V750"},
      {"GT-X980", "Perfection V800/V850"},
  };
  return m;
}

// Each entry holds the same height in both protocols' codes, which have to be changed together:
// 2.5 mm is 0x59 = 64 + 25 for ESC/I and d025 for ESC/I-2.
const std::vector<FocusPos>& focusTable() {
  static const std::vector<FocusPos> t = {
      {"holder", "2.5 mm above the glass (film holders)", 2.5, 0x59, "d025"},
      {"glass", "On the glass (fluid or glass mount)", 0, 0x40, "d000"},
  };
  return t;
}

const std::vector<double>& focusHeights() {
  static const std::vector<double> h = {0, 1, 1.5, 2, 2.5, 3, 3.5, 4};
  return h;
}

const std::vector<int>& resolutionLadder() {
  static const std::vector<int> l = {12800, 9600, 6400, 4800, 3200, 2400, 1600, 1200, 800, 600, 400, 300, 200, 100};
  return l;
}

const Holder& DefaultHolder(std::string_view model) {
  std::string up = coolscan::upperText(model);
  // Matches anywhere in the name, so a full product name works as well as the bare model. Names
  // without a match, an empty one included, get the V700 strip holder.
  for (const char* m : {"V500", "V550", "V600", "GT-X820"}) {
    if (up.find(m) != std::string::npos) return Holders().at("v600-35mm");
  }
  return Holders().at("v700-35mm");
}

std::string HolderKey(const Holder* h) {
  // Compares addresses, not contents: a copy of a holder, or a null pointer, gives an empty key.
  for (const auto& [k, v] : Holders()) {
    if (&v == h) return k;
  }
  return "";
}

uint16_t pidOf(const coolscan::Found& found) {
  const std::string& d = found.Desc;
  // Expects pid: and four hex digits of either case at the start; what follows them is ignored.
  // Four digits cannot exceed 16 bits, so the cast at the end loses nothing.
  if (d.size() < 8 || d.compare(0, 4, "pid:") != 0) throw base::Errorf("no product ID in %q", d);
  std::string digits = d.substr(4, 4);
  uint32_t v = 0;
  for (char c : digits) {
    int n;
    if (c >= '0' && c <= '9') n = c - '0';
    else if (c >= 'a' && c <= 'f') n = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') n = c - 'A' + 10;
    else throw base::Errorf("strconv.ParseUint: parsing %q: invalid syntax", digits);
    v = v * 16 + static_cast<uint32_t>(n);
  }
  return static_cast<uint16_t>(v);
}

std::string FoundName(const coolscan::Found& found) {
  uint16_t pid;
  try {
    pid = pidOf(found);
  } catch (const base::Error&) {
    return "Perfection V-series";
  }
  if (auto it = ProductNames().find(pid); it != ProductNames().end()) return it->second;
  // An ID without a table entry is still shown in hex, so the user can tell which device was
  // found.
  return base::Sprintf("Perfection (USB ID 04b8:%04x)", pid);
}

uint8_t focusCode(double mm) {
  // Clamping keeps the code within 44 to 124, which also keeps it clear of 0xFF, the autofocus
  // request. The tiny addend stops trunc from dropping a whole step when the product lands just
  // below an integer: 3.1 mm gives 95.
  mm = std::clamp(mm, -2.0, 6.0);
  return static_cast<uint8_t>(std::trunc(mm * 10 + 64 + 1e-9));
}

namespace {

// Up to 4,096 reads of 64 KiB until one returns nothing or fails.
void drain(Pipe& pipe) {
  std::vector<uint8_t> buf(65536);
  // The limit of 256 MiB ends the loop even if the device never stops sending.
  for (int i = 0; i < 4096; ++i) {
    coolscan::PipeResult r;
    try {
      r = pipe.Read(buf);
    } catch (const base::Error&) {
      return;
    }
    if (r.err || r.count <= 0) return;
  }
}

// Does nothing for a pipe without timeouts. Errors are swallowed because the Restore destructor
// calls this, and an exception leaving a destructor would end the program.
void setTimeouts(coolscan::TimeoutSetter* t, base::Duration d) {
  if (t == nullptr) return;
  try {
    t->SetTimeout(d, d);
  } catch (const base::Error&) {
  }
}

}  // namespace

// Returns false if the pipe cannot be reset or the reset fails; true means that the reset worked,
// not that the scanner answered.
bool recoverPipe(Pipe& pipe) {
  auto* reset = dynamic_cast<coolscan::PipeResetter*>(&pipe);
  if (reset == nullptr) return false;
  auto* timeouts = dynamic_cast<coolscan::TimeoutSetter*>(&pipe);
  // Set before draining, so that the read that finds nothing more gives up after two seconds.
  setTimeouts(timeouts, std::chrono::seconds(2));
  // Sets 60 seconds on each way out from here, the failed reset included. This is a fixed value,
  // not the timeout found on entry.
  struct Restore {
    coolscan::TimeoutSetter* t;
    ~Restore() { setTimeouts(t, std::chrono::seconds(60)); }
  } restore{timeouts};
  try {
    reset->ResetPipes();
  } catch (const base::Error&) {
    return false;
  }
  // Stale data is cleared before the cancel byte goes out, and the second drain below takes
  // whatever the scanner answers to it, so that the next command does not read an old reply.
  drain(pipe);
  static const uint8_t can[1] = {0x18};
  try {
    (void)pipe.Write(can);
  } catch (const base::Error&) {
  }
  drain(pipe);
  return true;
}

}  // namespace pelorin::epson
