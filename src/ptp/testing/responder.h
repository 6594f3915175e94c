// A test camera: the responder side of PTP with a DeviceInfo, one storage,
// objects, properties with descriptors, per-operation hooks, injected
// refusals and link failures, queued events, and a log of every
// transaction. Test code only.
//
// It is reached three ways: as an in-memory Transport (MemoryTransport), as
// the device end of a loopback bulkPipe speaking USB containers
// (LoopbackPipe), and as a PTP-IP camera on a loopback socket (ptpip
// server, ptpip_responder.h).
//
// Thread-safe: one mutex guards the state; hooks run under it and must not
// call back into the responder.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ptp/ptp.h"
#include "ptp/usb.h"

namespace pelorin::ptptest {

inline constexpr uint32_t kStorageID = 0x00010001;

// One request as the responder saw it.
struct Request {
  uint16_t Op = 0;
  uint32_t TID = 0;
  std::vector<uint32_t> Params;
  std::optional<std::vector<uint8_t>> Data;  // data out, when there was a phase
};

// The responder's answer: code, params, data in.
// Data is shared so that large objects go out without copies; null means
// no data phase.
struct Answer {
  uint16_t Code = ptp::kRespOK;
  std::vector<uint32_t> Params;
  std::shared_ptr<const std::vector<uint8_t>> Data;
};
inline std::shared_ptr<const std::vector<uint8_t>> Bytes(std::vector<uint8_t> b) {
  return std::make_shared<const std::vector<uint8_t>>(std::move(b));
}

struct Object {
  uint32_t Handle = 0;
  std::string Name;
  uint16_t Format = 0x3801;  // EXIF/JPEG
  std::shared_ptr<const std::vector<uint8_t>> Data;
};

// A PTP event.
struct Event {
  uint16_t Code = 0;
  uint32_t TID = 0;
  std::vector<uint32_t> Params;
};

class Responder {
 public:
  Responder();

  // DeviceInfo fields (set before use).
  std::string Manufacturer = "Pelorin Test";
  std::string Model = "PTP Responder";
  std::string DeviceVersion = "1.0";
  std::string SerialNumber = "0000000001";
  std::string VendorExtDesc;
  uint32_t VendorExtID = 0;
  // Operations the DeviceInfo lists; anything else answers 0x2005.
  std::vector<uint16_t> Operations;

  // Adds an object to the storage; its handle (1, 2, ...).
  uint32_t AddObject(const std::string& name, std::vector<uint8_t> data, uint16_t format = 0x3801);
  // Adds or replaces a property; its descriptor is served as it stands and
  // SetDevicePropValue changes Current.
  void SetProperty(const ptp::PropDesc& d);
  std::optional<ptp::PropDesc> Property(uint16_t code);

  // Replaces the standard handling of one operation.
  void Hook(uint16_t op, std::function<Answer(const Request&)> fn);
  // The next transaction of op (any op when 0) is refused with code.
  void Refuse(uint16_t op, uint16_t code);
  // The next n transactions fail on the link (the carriers decide how:
  // MemoryTransport throws text, LoopbackPipe throws from BulkRead).
  void FailLink(const std::string& text, int n = 1);
  // Events go out before the next response (USB) or on the event channel
  // (PTP-IP).
  void QueueEvent(Event e);
  std::optional<Event> PopEvent();

  // Answers one request. Throws base::Error for an injected link failure.
  Answer Handle(const Request& req);
  // Every request answered so far, in order.
  std::vector<Request> Log();
  bool SessionOpen();
  // The DeviceInfo dataset as served.
  std::vector<uint8_t> DeviceInfoBytes();

 private:
  Answer standard(const Request& req);
  std::vector<uint8_t> deviceInfoLocked() const;

  std::mutex mu_;  // guards everything below
  std::map<uint32_t, Object> objects_;
  uint32_t next_ = 1;
  std::map<uint16_t, ptp::PropDesc> props_;
  std::map<uint16_t, std::function<Answer(const Request&)>> hooks_;
  std::deque<std::pair<uint16_t, uint16_t>> refusals_;
  std::deque<std::string> linkFailures_;
  std::deque<Event> events_;
  std::vector<Request> log_;
  bool open_ = false;
};

// GetPartialObject of data with the params handle, offset, length: the
// bytes from offset (at most length of them) and their count as the one
// response param; InvalidParameter past the end.
Answer PartialObject(const std::shared_ptr<const std::vector<uint8_t>>& data, const std::vector<uint32_t>& params);

// The DevicePropDesc dataset of d (factory default = current value).
std::vector<uint8_t> EncodePropDesc(const ptp::PropDesc& d);
// The ObjectInfo dataset of o, stored in the root of kStorageID.
std::vector<uint8_t> EncodeObjectInfo(const Object& o);

// The responder as an in-memory Transport, one request per transaction.
class MemoryTransport : public ptp::Transport {
 public:
  explicit MemoryTransport(Responder& r) : r_(r) {}
  void Close() override { closed++; }
  bool ManagesSession() override { return false; }
  ptp::Reply Transact(uint16_t op, const std::vector<uint32_t>& params,
                      const std::optional<std::vector<uint8_t>>& dataOut, bool wantData) override;
  int closed = 0;

 private:
  Responder& r_;
  uint32_t tid_ = 0;
};

// A bulk pipe whose device end speaks PTP USB containers to a Responder
// (or, when Script is not empty, hands out those reads instead). Writes are
// recorded as they came (each BulkWrite call, zero-length packets
// included). Not thread-safe: one host thread uses it.
class LoopbackPipe : public ptp::bulkPipe {
 public:
  explicit LoopbackPipe(Responder* r, int maxPacket = 512) : r_(r), maxPacket_(maxPacket) {}

  size_t BulkRead(std::span<uint8_t> buf) override;
  size_t BulkWrite(std::span<const uint8_t> data) override;
  void Close() override { closed++; }
  int MaxPacket() override { return maxPacket_; }

  // Device behaviour.
  // When > 0, a data container comes in reads of at most this many bytes
  // (at least 12, so that its header comes whole, as with any real packet
  // size).
  size_t SplitReads = 0;
  bool ZeroLengthAfterData = true;  // a ZLP after a data container of whole packets
  // Raw reads handed out in order before anything else (each one read;
  // a read asking less takes a prefix and the rest stays).
  std::deque<std::vector<uint8_t>> Script;
  // When set, the responder is never asked: an empty Script times out.
  bool ScriptOnly = false;

  // Observed.
  std::vector<std::vector<uint8_t>> Writes;
  int closed = 0;

 private:
  void serve();  // turns the written containers into replies

  Responder* r_;
  int maxPacket_;
  // One device-to-host transfer: a header, then an optional shared body.
  struct Unit {
    std::vector<uint8_t> head;
    std::shared_ptr<const std::vector<uint8_t>> body;
    size_t pos = 0;
    size_t size() const { return head.size() + (body ? body->size() : 0); }
  };
  std::vector<uint8_t> in_;  // host-to-device bytes not yet taken apart
  std::optional<Request> pending_;
  std::deque<Unit> out_;
};

// A PTP USB container.
std::vector<uint8_t> Container(uint16_t type, uint16_t code, uint32_t tid, const std::vector<uint8_t>& payload);
std::vector<uint8_t> ParamBytes(const std::vector<uint32_t>& params);

}  // namespace pelorin::ptptest
