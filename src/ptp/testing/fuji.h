// A Fujifilm camera in USB tether mode for the test camera (responder.h):
// standard property descriptors (enumerations and ranges, writable or not)
// kept in the responder, the action property 0xD208 acted on by
// InitiateCapture (autofocus, half press, release), the focus state 0xD209,
// the changed-property list 0xD212, an open-capture live view whose frame is
// the object 0x80000001, and new object handles after each release.
// Refusals and busy answers on demand. Test code only.
//
// It installs hooks on a Responder, which it must outlive as long as the
// responder is used. Thread-safe: its own mutex guards its state; hooks run
// outside the responder's mutex and may read or write its properties.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "ptp/fuji.h"
#include "ptp/testing/responder.h"

namespace pelorin::ptptest {

// One picture a release stores.
struct FujiPicture {
  std::string Name;          // "" for none
  uint16_t Format = 0xB103;  // RAF
  std::vector<uint8_t> Data;
};

// The shutter values the camera offers: 1/4000 s to 30 s in whole stops (in
// microseconds), then the long codes for 60 s and 120 s.
std::vector<int64_t> FujiShutterValues();

class FujiCamera {
 public:
  // Makes r a Fujifilm X-T4 ("FUJIFILM", serial "5A123456") with these
  // properties: 0x500F 160 (enumeration with Auto ≤6400), 0x500D 1/60 s
  // (16667, FujiShutterValues), 0x5007 f/5.6, 0x500A 2 (AF-S), 0x5001 80
  // (read-only), 0xD20E 123 shots, 0xD207 1, 0xD38C 0, 0xD171 range 0..2000
  // at 1000, 0xD208 and 0xD209.
  explicit FujiCamera(Responder& r);

  // Pictures each release stores (one RAF named "" by default).
  void SetShotFiles(std::vector<FujiPicture> files);
  // 0xD209 after a half press (2 focused, 3 failed) and after an AF start.
  void SetFocusResult(uint16_t halfPress, uint16_t af);
  // The next n InitiateOpenCapture answers carry code.
  void RefuseLiveView(int n, uint16_t code);
  // The live-view frame object (a small JPEG by default).
  void SetLiveObject(std::vector<uint8_t> obj);
  // After each release the next n GetObjectHandles answers are DeviceBusy.
  void BusyHandlesAfterRelease(int n);
  // The n-th release from now (1 = the next) is refused with code.
  void RefuseShot(int n, uint16_t code);

  // Observed.
  std::vector<uint16_t> Actions();       // every action code InitiateCapture acted on
  std::vector<uint32_t> ShotSpeeds();    // 0x500D at each release
  std::vector<uint32_t> Terminated();    // TerminateOpenCapture's parameters
  std::vector<uint32_t> OpenTIDs();      // transaction ids of accepted InitiateOpenCapture
  bool LiveOpen();

 private:
  Answer setProp(const Request& q);
  Answer getValue(const Request& q);
  Answer capture(const Request& q);
  Answer handles();
  Answer objectInfo(const Request& q);
  Answer object(const Request& q);
  void setCurrent(uint16_t code, int64_t v);

  Responder& r_;
  std::mutex mu_;  // guards everything below
  uint16_t action_ = 0;
  std::vector<FujiPicture> shotFiles_;
  std::map<uint32_t, FujiPicture> objects_;
  uint32_t next_ = 1;
  uint16_t halfPressResult_ = 2, afResult_ = 2;
  int refuseLive_ = 0;
  uint16_t refuseLiveCode_ = 0;
  std::vector<uint8_t> liveObject_;
  int busyHandles_ = 0;
  int busyAfterRelease_ = 0;
  int refuseShotIn_ = 0;
  uint16_t refuseShotCode_ = 0;
  bool liveOpen_ = false;
  std::vector<uint16_t> actions_;
  std::vector<uint32_t> shotSpeeds_;
  std::vector<uint32_t> terminated_;
  std::vector<uint32_t> openTIDs_;
};

}  // namespace pelorin::ptptest
