// Sony's PC-remote extension of PTP: the three-phase connection handshake,
// every device property in Sony's own list format, setting properties and
// pressing controls, objects and live-view frames, and the display labels of
// Sony's shutter, ISO and aperture values.
//
// Vendor operations (parameters; data phase):
//   0x9201 SDIO connect      phase (1, 2, 3), 0, 0; data in expected
//   0x9202 GetExtDeviceInfo  offered version, 1; data in starts with the u16 version
//   0x9205 set property      property code; data out: the encoded value
//   0x9207 control           control code; data out: the encoded value
//   0x9209 all properties    none; data in: the property list (below)
//
// The property list, little-endian: a u64 count, then per property Code
// (u16), Type (u16, a PTP data type), settable byte, enabled byte, factory
// default and current value (typed), form byte; form 1 adds Min, Max, Step
// (typed); form 2 adds a u16 count and that many typed values, optionally
// followed by a second u16 count (below 512) and that many typed values.
//
// The live-view object (GetObject of 0xFFFFC002): u32 offset of the JPEG at
// 0, u32 JPEG size at 4, the JPEG at that offset.
//
// Shutter values are u32 with the numerator in the high 16 bits and the
// denominator in the low 16 bits (0 is Bulb); Nikon's standard properties use
// the same encoding, and the same aperture values (f-number × 100).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/clock.h"
#include "ptp/ptp.h"

namespace pelorin::ptp {

inline constexpr uint16_t kOpSonySDIOConnect = 0x9201;
inline constexpr uint16_t kOpSonyGetExtDeviceInfo = 0x9202;
inline constexpr uint16_t kOpSonySetProp = 0x9205;
inline constexpr uint16_t kOpSonyControl = 0x9207;
inline constexpr uint16_t kOpSonyAllProps = 0x9209;

// The camera's buffer of captured pictures and its live-view frame.
inline constexpr uint32_t kSonyBufferObject = 0xFFFFC001;
inline constexpr uint32_t kSonyLiveViewObject = 0xFFFFC002;

// One property of Sony's list.
struct SonyProp {
  uint16_t Code = 0;
  uint16_t Type = 0;      // PTP data type code
  bool Settable = false;  // the settable byte is 1
  uint8_t Enabled = 0;    // as the camera sent it (1: can be changed now)
  int64_t Current = 0;    // sign- or zero-extended by Type; 0 for strings
  std::string Str;        // the current value of a string property
  uint8_t Form = 0;       // 0 none, 1 range, 2 enumeration
  int64_t Min = 0, Max = 0, Step = 0;  // form 1
  std::vector<int64_t> Values;         // form 2, in the camera's order

  bool operator==(const SonyProp&) const = default;
};

// Properties by code. A list cut short or holding an unknown data type keeps
// the properties before the bad one, without error; only a list from which
// nothing could be read throws (ErrShortDataset below 8 bytes, else the
// reader's error). A later property of the same code replaces an earlier
// one. Reading is bounded by the bytes present, never by the count.
std::map<uint16_t, SonyProp> ParseSonyProps(std::span<const uint8_t> data);

// The JPEG inside a live-view object: "ptp: short dataset" below 8 bytes;
// "ptp: bad Sony live-view frame" unless the object holds offset + size
// bytes, the size is at least 4 and the JPEG starts FF D8. The result views
// data.
std::span<const uint8_t> SonyLiveViewJPEG(std::span<const uint8_t> data);

// Seconds of a shutter value; 0 when the denominator is 0 (Bulb included).
double SonyShutterSeconds(uint32_t v);
// "Bulb", "?", "1/250", "2.5\"", "30\"", "3/2", "1\"".
std::string SonyShutterLabel(uint32_t v);
// "Auto" when the low 24 bits are all ones; else the low 24 bits in decimal,
// with " (MFNR)" when any high bit is set (multi-frame noise reduction).
std::string SonyISOLabel(uint32_t v);
// "--" for 0 and 0xFFFE, "closed" for 0xFFFD, else "f/5.6", "f/8", "f/11".
std::string SonyFLabel(uint32_t v);

// The Sony operations on one session, which it owns. Thread-safe as the
// session is; Version is written only by SonyConnect, before the session is
// shared.
class Sony {
 public:
  // clock paces the handshake's retries; it must outlive the Sony.
  explicit Sony(std::unique_ptr<Session> s, base::Clock& clock = base::SystemClock());

  Session& session() { return *s_; }

  // The handshake, offering `version` (300 or 200): SDIO connect phases 1
  // and 2, up to 60 tries of GetExtDeviceInfo 50 ms apart, phase 3. The
  // session stays open on failure; the caller closes it.
  void SonyConnect(uint16_t version);
  // The protocol version the camera reported in the handshake.
  uint16_t Version = 0;

  std::map<uint16_t, SonyProp> AllProps();
  // Encodes value as `type` first: an encoding error sends nothing.
  void SetProp(uint16_t code, uint16_t type, uint64_t value);
  void Control(uint16_t code, uint16_t type, uint64_t value);
  // GetObjectInfo; the format, size and name.
  ptp::ObjectInfo ObjectInfo(uint32_t handle);
  // GetObject with a data-in phase.
  std::vector<uint8_t> Object(uint32_t handle);
  // One live-view frame's JPEG.
  std::vector<uint8_t> LiveViewJPEG();

 private:
  std::unique_ptr<Session> s_;
  base::Clock& clock_;
};

}  // namespace pelorin::ptp
