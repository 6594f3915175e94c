// A Sony camera in PC-remote mode for the test camera (responder.h): the
// three-phase handshake, a property store served in Sony's list format, the
// shutter-button controls S1/S2 that drive the focus indication and put
// pictures into the camera's buffer object, the live-view object, and
// refusals and busy answers on demand. Test code only.
//
// It installs hooks on a Responder, which it must outlive as long as the
// responder is used. Thread-safe: its own mutex guards its state (hooks run
// outside the responder's mutex).
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ptp/sony.h"
#include "ptp/testing/responder.h"

namespace pelorin::ptptest {

// Property codes and controls the personality acts on.
inline constexpr uint16_t kSonyFNumber = 0x5007;
inline constexpr uint16_t kSonyFocusMode = 0x500A;
inline constexpr uint16_t kSonyShutterType = 0xD0DF;
inline constexpr uint16_t kSonyShutter = 0xD20D;
inline constexpr uint16_t kSonyFocusIndication = 0xD213;
inline constexpr uint16_t kSonyBufferCount = 0xD215;
inline constexpr uint16_t kSonyBattery = 0xD218;
inline constexpr uint16_t kSonyISO = 0xD21E;
inline constexpr uint16_t kSonyLiveViewState = 0xD221;
inline constexpr uint16_t kSonySaveDest = 0xD222;
inline constexpr uint16_t kSonyFocusDrive = 0xD235;
inline constexpr uint16_t kSonyS1 = 0xD2C1;
inline constexpr uint16_t kSonyS2 = 0xD2C2;
inline constexpr uint16_t kSonyFocusStep = 0xD2D1;

// A shutter value: numerator in the high 16 bits, denominator in the low.
constexpr uint32_t SonySpeed(uint32_t n, uint32_t d) { return (n << 16) | d; }
// The third-stop ladder from 1/8000 s to 30 s, then Bulb (0), as a camera
// lists it.
std::vector<int64_t> SonyShutterLadder();

// One picture in the camera's buffer.
struct SonyPicture {
  std::string Name;        // as GetObjectInfo gives it ("" for none)
  uint16_t Format = 0xB101;  // ARW
  std::vector<uint8_t> Data;
};

// The property list dataset of these properties, in code order: form-2
// properties carry their values in the first list and, with secondList (as
// protocol 300 does), again in a second list.
std::vector<uint8_t> EncodeSonyProps(const std::map<uint16_t, ptp::SonyProp>& props, bool secondList = true);
// A live-view object: offset (at least 8), size, padding, the JPEG.
std::vector<uint8_t> SonyLiveObject(const std::vector<uint8_t>& jpeg, uint32_t offset = 16);

class SonyCamera {
 public:
  // Makes r a Sony: DeviceInfo ("Sony Corporation", "ILCE-7RM4", serial
  // "0123456789", the store's property codes), the vendor operations, and
  // the buffer and live-view objects; fills the property store with
  // StandardProps.
  explicit SonyCamera(Responder& r);

  // The properties a camera in M mode with PC remote reports: 0x5007 f/5.6,
  // 0x500A 2 (AF-S), 0xD0DF 2 (mechanical), 0xD20D 1/60 on the third-stop
  // ladder, 0xD213 1, 0xD215 0, 0xD218 80, 0xD21E 100, 0xD221 1, 0xD222
  // 0x11 (PC and card), 0xD235 1; all settable and enabled.
  static std::map<uint16_t, ptp::SonyProp> StandardProps();

  // Handshake: GetExtDeviceInfo is refused until its ExtInfoFrom-th try
  // (counted over the camera's life); with Only200 every offer but 200 is
  // refused. It answers with the offered version, and from then on writes
  // the second form-2 list only for version 300 and above.
  void SetHandshake(int extInfoFrom, bool only200);

  // The property store.
  void Put(const ptp::SonyProp& p);
  void Remove(uint16_t code);
  std::optional<ptp::SonyProp> Get(uint16_t code);
  void SetCurrent(uint16_t code, int64_t v);
  // Codes whose writes are accepted but never taken.
  void IgnoreWrites(uint16_t code);

  // Pictures each full press (S2 down with S1 down) puts into the buffer.
  void SetShotFiles(std::vector<SonyPicture> files);
  // A picture already waiting in the buffer (shot with the camera's own
  // button).
  void AddToBuffer(SonyPicture p);
  size_t BufferSize();
  // 0xD213 while S1 is held (2 locked, 3 failed); 1 otherwise.
  void SetFocusResult(uint16_t v);
  // The live-view object served as it stands (empty: InvalidObjectHandle).
  void SetLiveObject(std::vector<uint8_t> obj);

  // The next n property reads answer DeviceBusy (0x2019).
  void BusyReads(int n);
  // Every property read from now on is refused with AccessDenied (0x200F).
  void FailReads(bool on);
  // The n-th full press from now (1 = the next) is refused with code.
  void RefuseShot(int n, uint16_t code);

  // Observed: 0xD20D at each full press, in order.
  std::vector<int64_t> ShotSpeeds();

 private:
  Answer extInfo(const Request& req);
  Answer allProps();
  Answer setProp(const Request& req);
  Answer control(const Request& req);
  Answer objectInfo(const Request& req);
  Answer object(const Request& req);

  std::mutex mu_;  // guards everything below
  std::map<uint16_t, ptp::SonyProp> props_;
  std::set<uint16_t> ignore_;
  int extInfoFrom_ = 1;
  bool only200_ = false;
  int extInfoTries_ = 0;
  uint32_t version_ = 300;
  bool s1_ = false;
  uint16_t focusResult_ = 2;
  std::vector<SonyPicture> shotFiles_;
  std::deque<SonyPicture> buffer_;
  std::vector<uint8_t> live_;
  int busy_ = 0;
  bool failReads_ = false;
  int refuseShotIn_ = 0;
  uint16_t refuseShotCode_ = 0;
  std::vector<int64_t> shotSpeeds_;
};

}  // namespace pelorin::ptptest
