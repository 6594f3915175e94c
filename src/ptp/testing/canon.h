// A Canon EOS personality for the test camera: remote and event mode, a
// property store that reports every change as PropValueChanged (C189) and
// AvailListChanged (C18A) records through 0x9116, live-view answers of
// 0x9153, releases through 0x9128/0x9129 that emit a camera-status record
// (C18B) and then the shot's objects (C186 or C1A9, raw and JPEG, each after
// a delay that can be set), GetObject, 0x9104, GetPartialObject and 0x9117,
// and the focus status 0xD1B7 and focus information 0xD1D3 of an autofocus
// cycle. Refusals on demand come from the Responder (Refuse, FailLink).
// Test code only.
//
// It installs hooks on a Responder, which must outlive it; it is then served
// in memory, over the USB loopback pipe or over PTP-IP like any responder.
// Thread-safe: its own mutex guards its state (the hooks run under the
// responder's mutex and never call back into the responder).
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/clock.h"
#include "ptp/testing/responder.h"

namespace pelorin::ptptest {

// One object a release produces.
struct CanonShot {
  std::string Name;
  std::vector<uint8_t> Data;
  uint16_t Format = 0xB108;          // CR3
  uint32_t Record = 0xC1A9;          // C186 or C1A9 (or C181/C1A7 for a card object)
  base::Duration Delay{};            // after the full press
  bool Missing = false;              // announced, but every download of it is refused
};

class CanonCamera {
 public:
  // Sets the DeviceInfo (Canon, model) and installs the hooks.
  CanonCamera(Responder& r, base::Clock& clock, std::string model = "Canon EOS R5");

  // The property store. Set reports the change (C189) unless report is
  // false; Avail reports the allowed list (C18A).
  void Set(uint32_t prop, uint32_t value, bool report = true);
  void Avail(uint32_t prop, std::vector<uint32_t> list);
  // A raw C189 record with text after the code (focus information).
  void SetText(uint32_t prop, const std::string& text);
  std::optional<uint32_t> Prop(uint32_t prop);
  // Any raw record bytes, sent with the next 0x9116 answer.
  void QueueRecord(std::vector<uint8_t> rec);

  // Behaviour.
  // Writes of these properties are answered OK but neither stored nor
  // reported.
  std::set<uint32_t> IgnoreWrites;
  // Writes of a property to a value outside its allowed list are answered
  // OK but not taken (as the camera does).
  bool EnforceAvail = true;
  // The objects each full press produces (used in order; the last set is
  // reused). Empty: the shutter fires but no object comes.
  std::vector<std::vector<CanonShot>> Shots;
  // A camera-status record (C18B) right after each full press.
  bool StatusOnRelease = true;
  // The shutter fires only on a release with autofocus (flag 0).
  bool FireOnlyWithAF = false;
  // 0x9116 is answered DeviceBusy this many times after a full press.
  int BusyAfterRelease = 0;
  // The JPEG of live-view answers (while 0xD1B0 is 2); empty: 0xA102.
  std::vector<uint8_t> LiveJPEG;
  // Replaces the whole 0x9153 data when not empty.
  std::vector<uint8_t> LiveRaw;
  // Autofocus: report 0xD1B7 (3, then 0 at the next poll) and then this
  // focus information through 0xD1D3.
  bool ReportFocusStatus = true;
  std::string FocusInfo = "{1}";
  // GetPartialObject answers (false: refused OperationNotSupported).
  bool PartialObjects = true;

  // From this many fired full presses on, every 0x9128 is refused with
  // this code (negative: never).
  int RefuseReleasesAfter = -1;
  uint16_t RefuseReleaseCode = 0x2019;

  // Observed.
  struct Press {
    base::Time At;
    uint32_t Stage, NoAF;
  };
  std::vector<Press> Presses();    // every 0x9128, in order
  int Releases() const;            // full presses that fired
  std::vector<uint32_t> Transferred();  // handles of 0x9117, in order
  bool RemoteMode();
  bool EventMode();

 private:
  Answer setProp(const Request& req);
  Answer events();
  Answer release(const Request& req);
  Answer viewfinder();
  Answer object(const Request& req, bool partial);
  void queueProp(uint32_t prop, uint32_t value);  // mu_ held
  void dueObjects();                               // mu_ held

  Responder& r_;
  base::Clock& clock_;
  mutable std::mutex mu_;  // guards everything below and the public behaviour fields after construction
  std::map<uint32_t, uint32_t> props_;
  std::map<uint32_t, std::vector<uint32_t>> avail_;
  std::vector<uint8_t> queued_;  // records for the next 0x9116
  struct Pending {
    base::Time due;
    uint32_t handle;
    CanonShot shot;
  };
  std::vector<Pending> pending_;
  std::map<uint32_t, std::shared_ptr<const std::vector<uint8_t>>> objects_;
  uint32_t nextHandle_ = 0x90000001;
  int releases_ = 0;
  size_t shotIndex_ = 0;
  int busy_ = 0;
  int afStage_ = 0;
  bool remote_ = false, event_ = false;
  std::vector<uint32_t> transferred_;
  std::vector<Press> presses_;
};

// One event record: u32 size, u32 type, payload.
std::vector<uint8_t> CanonRecord(uint32_t type, const std::vector<uint8_t>& payload);
// The payload words of a record, little-endian.
std::vector<uint8_t> Words(const std::vector<uint32_t>& w);

}  // namespace pelorin::ptptest
