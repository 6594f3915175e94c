// Fujifilm's tethering over PTP: cameras in tethered mode are driven mostly
// through standard operations on vendor properties. One action property
// (0xD208) followed by InitiateCapture triggers focus and release; property
// 0xD212 lists the properties that changed; new pictures are listed with
// GetObjectHandles; live view is an open capture whose current frame is the
// object 0x80000001, read and deleted once per frame. The display labels of
// Fujifilm's shutter, ISO and aperture values live here too.
//
// The changed-property list (value of 0xD212), little-endian: a u16 count,
// then count entries of 6 bytes: u16 property code, u32 value.
//
// Shutter values count microseconds, except the long times 64,000,000 + 30k
// (k = 0..6: 60, 120, 240, 480, 900, 1800 and 3600 s); 0 and 0xFFFFFFFF are
// Bulb. ISO values hold the speed in the low 24 bits, bit 30 for extended
// speeds and bit 31 for the auto-ISO ceiling. Apertures are f-number × 100.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "ptp/ptp.h"

namespace pelorin::ptp {

inline constexpr uint16_t kFujiPropAction = 0xD208;
inline constexpr uint16_t kFujiPropChanged = 0xD212;
// The object handle of the current live-view frame.
inline constexpr uint32_t kFujiLiveViewObject = 0x80000001;

// One entry of the changed-property list.
struct FujiEvent {
  uint16_t Prop = 0;
  uint32_t Value = 0;

  bool operator==(const FujiEvent&) const = default;
};

// The entries of a 0xD212 value. A list shorter than its count promises (or
// under 2 bytes) gives no events, not an error. Nothing is reserved from the
// count.
std::vector<FujiEvent> ParseFujiEvents(std::span<const uint8_t> data);

// A GetObjectHandles dataset: a u32 count, then count u32 handles; "ptp:
// short dataset" when the data is shorter than the count promises (the
// check is made in 64 bits, before anything is reserved).
std::vector<uint32_t> ParseObjectHandles(std::span<const uint8_t> data);

// The 64 nominal shutter times in seconds, shortest first (1/32000 .. 60).
const std::vector<double>& FujiShutterLadder();

// Seconds of a shutter value; 0 for 0 and 0xFFFFFFFF (Bulb).
double FujiShutterSeconds(uint32_t v);
// "Bulb", "4m" from 120 s, else the nearest ladder entry: "1.3\"", "1/250".
std::string FujiShutterLabel(uint32_t v);
// "Auto", "6400", "50 (ext)", "Auto \u22646400".
std::string FujiISOLabel(uint32_t v);
// "--" for 0 and 0xFFFF, else "f/5.6", "f/11".
std::string FujiFLabel(uint32_t v);

// The Fujifilm operations on one session, which it owns. Thread-safe as the
// session is.
class Fuji {
 public:
  explicit Fuji(std::unique_ptr<Session> s);

  Session& session() { return *s_; }

  ptp::PropDesc PropDesc(uint16_t code);
  // The first u16 of the property's value; "ptp: short dataset" below 2
  // bytes.
  uint16_t PropU16(uint16_t code);
  void SetProp(uint16_t code, uint16_t type, uint64_t value);
  // Writes the action code to 0xD208, then InitiateCapture(0, 0); either
  // failure is "action 0x%04x: <error>", and a refused write sends nothing
  // more.
  void Action(uint16_t code);
  std::vector<FujiEvent> Events();
  // Every object's handle (all storages, formats and folders).
  std::vector<uint32_t> ObjectHandles();
  ptp::ObjectInfo ObjectInfo(uint32_t handle);
  std::vector<uint8_t> Object(uint32_t handle);
  void DeleteObject(uint32_t handle);

  // InitiateOpenCapture(0, 0); out gets the transaction id that the later
  // TerminateOpenCapture must name (Known is false over transports that do
  // not report ids).
  void StartLiveView(TID& out);
  void StopLiveView(uint32_t tid);
  // Reads and deletes the current frame object; "ptp: bad Fujifilm
  // live-view frame (N bytes)" unless it is at least 4 bytes starting FF D8.
  std::vector<uint8_t> LiveViewJPEG();

 private:
  std::unique_ptr<Session> s_;
};

}  // namespace pelorin::ptp
