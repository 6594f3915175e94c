// A Nikon camera for the test camera (responder.h): the vendor property list,
// standard property descriptors (enumerations and ranges, writable or not)
// kept in the responder, the event list, DeviceReady with busy runs, live
// view with prohibit bits, focus and AF drives, and the release, which puts
// pictures into the camera's buffer (parent object 0) where they can be read
// and freed. Refusals and busy answers on demand. Test code only.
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

#include "ptp/nikon.h"
#include "ptp/testing/responder.h"

namespace pelorin::ptptest {

// A Nikon shutter value: numerator in the high 16 bits, denominator low.
constexpr uint32_t NikonSpeed(uint32_t n, uint32_t d) { return (n << 16) | d; }
// Whole stops from 1/4000 s to 30 s on 0xD100, then Bulb.
std::vector<int64_t> NikonShutterLadder();
// A small baseline JPEG (16 × 8 pixels) for live view and pictures.
std::vector<uint8_t> NikonTestJPEG();

// One picture the release puts into the buffer.
struct NikonPicture {
  std::string Name;            // "" for none
  uint16_t Format = 0x3000;    // undefined: a NEF
  std::vector<uint8_t> Data;
};

struct NikonSetup {
  bool events = true;        // lists 0x90C7
  bool release9207 = true;   // lists 0x9207 (else only 0x90C0)
  bool liveView = true;      // lists 0x9201..0x9205
  bool vendorShutter = true; // has 0xD100 (else only 0x500D)
};

class NikonCamera {
 public:
  // Makes r a Nikon D850 ("Nikon Corporation", serial "3012345"): the
  // operations of setup, the standard properties below, the vendor codes.
  //   0x500F ISO 64..6400 enumeration, 100; 0x5007 f/2.8..f/22, f/5.6;
  //   0xD100 NikonShutterLadder, 1/60 (or 0x500D 1/60 = 167); 0x5001 80
  //   (read-only); 0x500A 2 (AF-S); 0x500E 1 (M); 0xD161 0; 0xD1A2 0;
  //   0xD1A3 ratios 1, 2, 4, 8 ... (as given by SetZoomValues); 0xD315 0;
  //   0xD1A4 0 (read-only range 0..0xFFFFFFFF); 0xD10B 0.
  NikonCamera(Responder& r, NikonSetup setup = {});

  // Pictures each release puts into the buffer.
  void SetShotFiles(std::vector<NikonPicture> files);
  // The next n DeviceReady answers carry code (0x2019 busy, 0xA201...).
  void BusyReady(int n, uint16_t code = 0x2019);
  // The next n releases answer code.
  void RefuseReleases(int n, uint16_t code);
  // Two-parameter releases answer ParameterNotSupported (0x2006).
  void OneArgOnly(bool on);
  // The n-th release from now (1 = the next) is refused with code.
  void RefuseShot(int n, uint16_t code);
  // DeleteObject of buffer pictures is refused (0x90C3 then frees them).
  void RefuseDelete(bool on);
  // Live-view prohibit bits served in 0xD1A4.
  void SetProhibit(uint32_t bits);
  // Live frames answer code instead, n times.
  void FailFrames(int n, uint16_t code);
  // The JPEG inside live-view objects (NikonTestJPEG until set).
  void SetLiveJPEG(std::vector<uint8_t> jpeg);
  // Idle events waiting in the event list.
  void QueueEvent(uint16_t code, uint32_t param);

  // Observed.
  std::vector<uint32_t> ShotSpeeds();   // the shutter value at each release
  std::vector<uint32_t> Freed();        // handles freed (DeleteObject or 0x90C3)
  size_t BufferSize();

 private:
  Answer ready();
  Answer release(const Request& req);
  Answer events();
  Answer liveView();
  Answer objectInfo(const Request& req);
  Answer object(const Request& req);
  Answer deleteObject(const Request& req, bool vendor);

  Responder& r_;
  NikonSetup setup_;
  std::mutex mu_;  // guards everything below
  std::vector<NikonPicture> shotFiles_;
  std::map<uint32_t, NikonPicture> buffer_;
  uint32_t next_ = 0xFFFF0001;
  std::deque<ptp::NikonEvent> events_;
  int busyReady_ = 0;
  uint16_t busyReadyCode_ = 0x2019;
  int refuseReleases_ = 0;
  uint16_t refuseReleaseCode_ = 0;
  bool oneArgOnly_ = false;
  int refuseShotIn_ = 0;
  uint16_t refuseShotCode_ = 0;
  bool refuseDelete_ = false;
  int failFrames_ = 0;
  uint16_t failFrameCode_ = 0;
  std::vector<uint8_t> liveJPEG_ = NikonTestJPEG();
  std::vector<uint32_t> shotSpeeds_;
  std::vector<uint32_t> freed_;
};

}  // namespace pelorin::ptptest
