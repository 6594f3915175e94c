// Nikon's vendor extension of PTP: the vendor property codes learnt at start,
// operation and property tests, event polling, live-view frames, objects
// with their parent, the device-ready test, the busy answers, the texts of
// the live-view prohibition bits, and the labels of Nikon's two shutter-time
// encodings.
//
// Vendor operations (parameters; data phase):
//   0x90CA vendor property codes  none; data in: u32 count, count u16 codes
//   0x90C2 start-up               1; none
//   0x90C7 events                 none; data in: the event list (below)
//   0x90C8 device ready           none; none (busy answers while working)
//   0x9203 live-view object       none; data in: a header, then a JPEG
//
// The event list, little-endian: a u16 count, then count records of 6 bytes:
// u16 event code, u32 parameter.
//
// Shutter values of the vendor shutter property (0xD100) are u32 with the
// numerator in the high 16 bits and the denominator in the low 16 bits; the
// standard exposure time (0x500D) counts units of 1/10,000 s. Both use three
// special values: 0xFFFFFFFD Time, 0xFFFFFFFE x200 (flash sync), 0xFFFFFFFF
// Bulb.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "ptp/ptp.h"

namespace pelorin::ptp {

inline constexpr uint16_t kOpNikonStartup = 0x90C2;
inline constexpr uint16_t kOpNikonEvents = 0x90C7;
inline constexpr uint16_t kOpNikonDeviceReady = 0x90C8;
inline constexpr uint16_t kOpNikonVendorProps = 0x90CA;
inline constexpr uint16_t kOpNikonLiveView = 0x9203;

inline constexpr uint32_t kNikonShutterTime = 0xFFFFFFFD;
inline constexpr uint32_t kNikonShutterX200 = 0xFFFFFFFE;
inline constexpr uint32_t kNikonShutterBulb = 0xFFFFFFFF;

// One Nikon event.
struct NikonEvent {
  uint16_t Code = 0;
  uint32_t Param = 0;

  bool operator==(const NikonEvent&) const = default;
};

// An ObjectInfo with the parent object (0 for pictures still in the
// camera's buffer, not yet on a card).
struct NikonObjectInfo {
  uint16_t Format = 0;
  uint32_t CompressedSize = 0;
  uint32_t Parent = 0;
  std::string Filename;

  bool operator==(const NikonObjectInfo&) const = default;
};

// The events of a 0x90C7 list. A list shorter than its count promises (or
// under 2 bytes) gives no events, not an error. Nothing is reserved from the
// count.
std::vector<NikonEvent> ParseNikonEvents(std::span<const uint8_t> data);

// The JPEG inside a live-view object: from the first FF D8 FF up to and
// including the last FF D9 after it, or to the end of the data when no FF D9
// follows the start. "ptp: Nikon live-view frame has no JPEG" without a
// start. The result views data.
std::span<const uint8_t> NikonLiveViewJPEG(std::span<const uint8_t> data);

// ParseObjectInfo's fields plus the parent, the u32 at offset 38 when the
// dataset holds at least 42 bytes (else 0). Throws ParseObjectInfo's error.
NikonObjectInfo ParseNikonObjectInfo(std::span<const uint8_t> data);

// Nikon's busy answers: DeviceBusy (0x2019) or 0xA200, found through any
// wrapping.
bool IsNikonBusy(const base::Error& err);

// The text of the first set live-view prohibition bit, in Nikon's order of
// importance; "" when none is set but bit 24; else "code 0x%08x".
std::string NikonLiveViewProhibitReason(uint32_t bits);

// Seconds of a vendor shutter value; 0 for the special values and a zero
// denominator.
double NikonShutterSeconds(uint32_t v);
// Seconds of an exposure time in 1/10,000 s; 0 for the special values.
double ExposureTimeSeconds(uint32_t v);
// "Time", "x200", "Bulb", "?" (zero denominator), "1/250", "1.5\"", "30\"".
std::string NikonShutterLabel(uint32_t v);
// "Time", "Bulb", "?" (x200 and 0), "1/250" below 0.3 s, else "0.5\"".
std::string ExposureTimeLabel(uint32_t v);

// The Nikon operations on one session, which it owns. Thread-safe as the
// session is; VendorProps is written only by NikonInit, before the session
// is shared.
class Nikon {
 public:
  explicit Nikon(std::unique_ptr<Session> s);

  Session& session() { return *s_; }

  // Learns VendorProps (0x90CA, when Has) and sends 0x90C2(1) when the
  // DeviceInfo lists it. Never fails: refusals leave VendorProps empty.
  void NikonInit();
  // The vendor property codes the camera reported; empty when it did not.
  std::vector<uint16_t> VendorProps;

  // True without a DeviceInfo or with an empty operation list (an unknown
  // camera is taken to support everything), else Supports(op).
  bool Has(uint16_t op) const;
  // True when neither DeviceInfo's properties nor VendorProps list
  // anything; else whether either lists code.
  bool HasProp(uint16_t code) const;

  std::vector<NikonEvent> Events();
  // One live-view frame's JPEG (0x9203).
  std::vector<uint8_t> LiveViewJPEG();
  NikonObjectInfo ObjectInfo(uint32_t handle);
  // GetObject with a data-in phase.
  std::vector<uint8_t> Object(uint32_t handle);
  // 0x90C8; throws the refusal (busy while the camera works).
  void DeviceReady();

 private:
  std::unique_ptr<Session> s_;
};

}  // namespace pelorin::ptp
