// Canon EOS vendor operations on a PTP session: remote and event mode, the
// camera's event records (read with 0x9116 and parsed here, with a one-line
// debug text of each), property writes, live-view frames, and object
// download with a fall-back and in parts. The labels of Canon's exposure
// codes are in canonlabels.h.
//
// Event and live-view data (little-endian) are runs of records:
//   0 u32 size (header included)   4 u32 type   8 size-8 bytes of payload
// Malformed data is never an error: parsing stops at the first bad record
// and keeps what came before.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ptp/canonlabels.h"
#include "ptp/ptp.h"

namespace pelorin::ptp {

// Vendor operations.
inline constexpr uint16_t kOpEOSGetObject = 0x9104;
inline constexpr uint16_t kOpEOSSetProp = 0x9110;
inline constexpr uint16_t kOpEOSSetRemoteMode = 0x9114;
inline constexpr uint16_t kOpEOSSetEventMode = 0x9115;
inline constexpr uint16_t kOpEOSGetEvents = 0x9116;
inline constexpr uint16_t kOpEOSTransferComplete = 0x9117;
inline constexpr uint16_t kOpEOSPCHDDCapacity = 0x911A;
inline constexpr uint16_t kOpEOSKeepAlive = 0x911D;
inline constexpr uint16_t kOpEOSRemoteReleaseOn = 0x9128;
inline constexpr uint16_t kOpEOSRemoteReleaseOff = 0x9129;
inline constexpr uint16_t kOpEOSGetViewfinder = 0x9153;
inline constexpr uint16_t kOpEOSDoAf = 0x9154;
inline constexpr uint16_t kOpEOSDriveLens = 0x9155;
inline constexpr uint16_t kOpEOSZoom = 0x9158;
inline constexpr uint16_t kOpEOSZoomPosition = 0x9159;
inline constexpr uint16_t kOpEOSAfCancel = 0x9160;
// The camera is not ready yet (live view starting).
inline constexpr uint16_t kRespEOSNotReady = 0xA102;
inline constexpr uint16_t kRespDeviceBusy = 0x2019;

// Event record types.
inline constexpr uint32_t kEvObjectAddedEx = 0xC181;
inline constexpr uint32_t kEvRequestObjectTransfer = 0xC186;
inline constexpr uint32_t kEvPropValueChanged = 0xC189;
inline constexpr uint32_t kEvAvailListChanged = 0xC18A;
inline constexpr uint32_t kEvCameraStatusChanged = 0xC18B;
inline constexpr uint32_t kEvObjectAddedEx64 = 0xC1A7;
inline constexpr uint32_t kEvRequestObjectTransferEx = 0xC1A9;

// One event record. Fields the record is too short to hold are 0 or empty.
struct EOSEvent {
  uint32_t Type = 0;
  uint32_t Prop = 0;              // property records
  uint32_t Val = 0;               // PropValueChanged
  std::vector<uint8_t> Raw;       // after the 8-byte header (after 12 for a PropValueChanged longer than 12)
  std::vector<uint32_t> List;     // AvailListChanged
  uint32_t Handle = 0;            // object records
  uint16_t Format = 0;
  uint64_t Size = 0;
  std::string Filename;           // printable ASCII only, else empty

  // The debug line: "Object C186 handle=0x1 fmt=0xb108 size=12 \"IMG_0001.CR3\"",
  // "PropValueChanged D102 ShutterSpeed=0x68", "AvailListChanged D102
  // ShutterSpeed n=2 [96 104]", "Event C18B len=4".
  std::string String() const;

  bool operator==(const EOSEvent&) const = default;
};

std::vector<EOSEvent> ParseEOSEvents(std::span<const uint8_t> data);

// The name of a Canon property for debug texts, or nullptr.
const char* CanonPropName(uint32_t code);
// The whole name table, codes ascending.
std::span<const std::pair<uint32_t, const char*>> CanonPropNames();

// A live-view answer taken apart: the JPEG frame (none when not found) and
// the payload of every other record by type (a later one replaces an
// earlier one).
struct Viewfinder {
  std::optional<std::vector<uint8_t>> JPEG;
  std::map<uint32_t, std::vector<uint8_t>> Records;
};
Viewfinder ParseViewfinder(std::span<const uint8_t> data);

// Object downloads in parts of at most this many bytes.
inline constexpr uint64_t kEOSPartSize = 1 << 20;
// GetObjectSized reserves at most this much ahead of the bytes.
inline constexpr uint64_t kEOSReserveMax = 64ull << 20;

// The Canon layer over one session, which it owns. Thread-safe as the
// session is (one transaction at a time).
class EOS {
 public:
  explicit EOS(std::unique_ptr<Session> s) : s_(std::move(s)) {}

  DoResult Do(uint16_t op, const std::vector<uint32_t>& params = {},
              const std::optional<std::vector<uint8_t>>& dataOut = std::nullopt, bool wantData = false) {
    return s_->Do(op, params, dataOut, wantData);
  }
  void DoTID(uint16_t op, const std::vector<uint32_t>& params, TID& out) { s_->DoTID(op, params, out); }
  bool Supports(uint16_t op) const { return s_->Supports(op); }
  void Close() { s_->Close(); }
  const std::optional<DeviceInfo>& Info() const { return s_->Info(); }

  // Remote mode, then event mode: "SetRemoteMode: %w", "SetEventMode: %w".
  void EOSInit();
  // The waiting events (0x9116); a failure is thrown unchanged.
  std::vector<EOSEvent> GetEvents();
  // 0x9110 with the 12-byte record: u32 12, u32 property, u32 value.
  void SetProp(uint32_t prop, uint32_t value);
  // One live-view answer (0x9153 with 0x00200000, 0, 0), taken apart.
  Viewfinder ViewfinderFrame();
  // GetObject, else 0x9104: "GetObject: %v / EOS_GetObject: %w".
  std::vector<uint8_t> GetObject(uint32_t handle);
  // GetPartialObject in parts of 1 MiB; the whole-object path when size is
  // 0 or does not fit 32 bits (negative included), or when the first part
  // fails. "GetPartialObject at %d/%d: %w", "GetPartialObject at %d/%d: no
  // data".
  std::vector<uint8_t> GetObjectSized(uint32_t handle, int64_t size);

 private:
  std::unique_ptr<Session> s_;
};

}  // namespace pelorin::ptp
