/*
 * Answers PTP requests from camera state held in memory and packs the replies into PTP datasets.
 * Handle logs a request, then lets a queued link failure, a queued refusal, a hook and at last the
 * standard handling decide, in that order. MemoryTransport calls it directly. LoopbackPipe gathers
 * host bytes into containers and calls it from a BulkRead that finds nothing left to send; the
 * replies wait in a queue of units that later reads drain. mu_ guards the Responder's state, while
 * LoopbackPipe has no lock.
 */
#include "ptp/testing/responder.h"

#include <algorithm>
#include <cstring>

#include "base/bytes.h"
#include "base/format.h"
#include "ptp/testing/dataset_builder.h"

namespace pelorin::ptptest {

using ptp::kRespOK;

namespace {

constexpr uint16_t kOperationNotSupported = 0x2005;
constexpr uint16_t kSessionNotOpen = 0x2003;
constexpr uint16_t kInvalidStorageID = 0x2008;
constexpr uint16_t kInvalidObjectHandle = 0x2009;
constexpr uint16_t kDevicePropNotSupported = 0x200A;
constexpr uint16_t kInvalidParameter = 0x201D;

}  // namespace

// Form 1 adds minimum, maximum and step, form 2 a counted value list; with another form the
// dataset ends at the form byte.
std::vector<uint8_t> EncodePropDesc(const ptp::PropDesc& d) {
  Builder b;
  b.U16(d.Code).U16(d.Type).U8(d.Writable ? 1 : 0);
  b.Typed(d.Type, static_cast<uint64_t>(d.Current), d.Str);
  b.Typed(d.Type, static_cast<uint64_t>(d.Current), d.Str);
  b.U8(d.Form);
  if (d.Form == 1) {
    b.Typed(d.Type, static_cast<uint64_t>(d.Min)).Typed(d.Type, static_cast<uint64_t>(d.Max));
    b.Typed(d.Type, static_cast<uint64_t>(d.Step));
  } else if (d.Form == 2) {
    b.U16(static_cast<uint16_t>(d.Values.size()));
    for (int64_t v : d.Values) b.Typed(d.Type, static_cast<uint64_t>(v));
  }
  return b.bytes;
}

std::vector<uint8_t> EncodeObjectInfo(const Object& o) {
  Builder b;
  b.U32(kStorageID).U16(o.Format).U16(0).U32(static_cast<uint32_t>(o.Data ? o.Data->size() : 0));
  b.U16(0).U32(0).U32(0).U32(0).U32(0).U32(0).U32(0).U32(0);  // no thumbnail, no image facts; parent root
  b.U16(0).U32(0).U32(0);
  b.Str(o.Name).Str("20260101T120000").Str("20260101T120000").Str("");
  return b.bytes;
}

std::vector<uint8_t> ParamBytes(const std::vector<uint32_t>& params) {
  Builder b;
  for (uint32_t p : params) b.U32(p);
  return b.bytes;
}

// The length field counts its own 12-byte header (4 + 2 + 2 + 4): a payload of 8 bytes, such as
// two params, gives 20.
std::vector<uint8_t> Container(uint16_t type, uint16_t code, uint32_t tid, const std::vector<uint8_t>& payload) {
  Builder b;
  b.U32(static_cast<uint32_t>(12 + payload.size())).U16(type).U16(code).U32(tid).Raw(payload);
  return b.bytes;
}

Responder::Responder()
    : Operations{ptp::kOpGetDeviceInfo,     ptp::kOpOpenSession,        ptp::kOpCloseSession,
                 ptp::kOpGetStorageIDs,     ptp::kOpGetStorageInfo,     ptp::kOpGetObjectHandles,
                 ptp::kOpGetObjectInfo,     ptp::kOpGetObject,          ptp::kOpGetDevicePropDesc,
                 ptp::kOpGetDevicePropValue, ptp::kOpSetDevicePropValue, ptp::kOpGetPartialObject} {}

// Missing params count as 0. Of 100 bytes, offset 90 with length 20 yields the last 10; offset 100
// is accepted and yields none, and 101 is refused. The offset check comes first because the
// subtraction after it would otherwise wrap around.
Answer PartialObject(const std::shared_ptr<const std::vector<uint8_t>>& data, const std::vector<uint32_t>& params) {
  const uint64_t off = params.size() > 1 ? params[1] : 0;
  const uint64_t n = params.size() > 2 ? params[2] : 0;
  if (off > data->size()) return Answer{kInvalidParameter, {}, nullptr};
  const uint64_t take = std::min<uint64_t>(n, data->size() - off);
  const auto from = data->begin() + static_cast<std::ptrdiff_t>(off);
  return Answer{kRespOK, {static_cast<uint32_t>(take)},
                Bytes(std::vector<uint8_t>(from, from + static_cast<std::ptrdiff_t>(take)))};
}

uint32_t Responder::AddObject(const std::string& name, std::vector<uint8_t> data, uint16_t format) {
  std::lock_guard lock(mu_);
  uint32_t h = next_++;
  objects_[h] = Object{h, name, format, Bytes(std::move(data))};
  return h;
}

void Responder::SetProperty(const ptp::PropDesc& d) {
  std::lock_guard lock(mu_);
  props_[d.Code] = d;
}

std::optional<ptp::PropDesc> Responder::Property(uint16_t code) {
  std::lock_guard lock(mu_);
  auto it = props_.find(code);
  if (it == props_.end()) return std::nullopt;
  return it->second;
}

void Responder::Hook(uint16_t op, std::function<Answer(const Request&)> fn) {
  std::lock_guard lock(mu_);
  hooks_[op] = std::move(fn);
}

void Responder::Refuse(uint16_t op, uint16_t code) {
  std::lock_guard lock(mu_);
  refusals_.emplace_back(op, code);
}

// One entry is queued per failure, and each Handle call uses up one.
void Responder::FailLink(const std::string& text, int n) {
  std::lock_guard lock(mu_);
  for (int i = 0; i < n; i++) linkFailures_.push_back(text);
}

void Responder::QueueEvent(Event e) {
  std::lock_guard lock(mu_);
  events_.push_back(std::move(e));
}

std::optional<Event> Responder::PopEvent() {
  std::lock_guard lock(mu_);
  if (events_.empty()) return std::nullopt;
  Event e = events_.front();
  events_.pop_front();
  return e;
}

std::vector<Request> Responder::Log() {
  std::lock_guard lock(mu_);
  return log_;
}

bool Responder::SessionOpen() {
  std::lock_guard lock(mu_);
  return open_;
}

std::vector<uint8_t> Responder::DeviceInfoBytes() {
  std::lock_guard lock(mu_);
  return deviceInfoLocked();
}

// The caller holds mu_. standard runs under that lock already, and a std::mutex can't be locked
// twice by one thread, so it must use this rather than DeviceInfoBytes.
std::vector<uint8_t> Responder::deviceInfoLocked() const {
  Builder b;
  b.U16(100).U32(VendorExtID).U16(VendorExtID != 0 ? 100 : 0).Str(VendorExtDesc).U16(0);
  b.U16Array(Operations);
  b.U16Array({0x4002, 0x400D});  // ObjectAdded, CaptureComplete
  std::vector<uint16_t> props;
  for (const auto& [code, _] : props_) props.push_back(code);
  b.U16Array(props);
  b.U16Array({0x3801});
  b.U16Array({0x3801, 0x3000});
  b.Str(Manufacturer).Str(Model).Str(DeviceVersion).Str(SerialNumber);
  return b.bytes;
}

// The lock covers the log, the injected failures and the standard handling, but a hook is copied
// out and called after the lock is released. State that a hook touches therefore needs its own
// lock. Hooks also come before the checks in standard, so a hooked operation is answered whether
// or not it is listed in Operations or a session is open.
Answer Responder::Handle(const Request& req) {
  std::function<Answer(const Request&)> hook;
  {
    std::lock_guard lock(mu_);
    // Logged first, so requests that are refused or fail on the link appear in Log too.
    log_.push_back(req);
    if (!linkFailures_.empty()) {
      std::string text = linkFailures_.front();
      linkFailures_.pop_front();
      throw base::Error(text);
    }
    for (auto it = refusals_.begin(); it != refusals_.end(); ++it) {
      // The first match in queue order wins, and 0 matches any operation. With entries for A and
      // for 0 queued, a request for B takes the second and leaves the first for A.
      if (it->first == 0 || it->first == req.Op) {
        uint16_t code = it->second;
        refusals_.erase(it);
        return Answer{code, {}, nullptr};
      }
    }
    auto h = hooks_.find(req.Op);
    if (h == hooks_.end()) return standard(req);
    hook = h->second;
  }
  return hook(req);
}

// Called with mu_ held.
Answer Responder::standard(const Request& req) {
  const auto param = [&req](size_t i) -> uint32_t { return i < req.Params.size() ? req.Params[i] : 0; };
  if (std::find(Operations.begin(), Operations.end(), req.Op) == Operations.end()) {
    return Answer{kOperationNotSupported, {}, nullptr};
  }
  if (req.Op == ptp::kOpGetDeviceInfo) return Answer{kRespOK, {}, Bytes(deviceInfoLocked())};
  if (req.Op == ptp::kOpOpenSession) {
    if (open_) return Answer{ptp::kRespSessionAlreadyOpen, {}, nullptr};
    if (param(0) == 0) return Answer{kInvalidParameter, {}, nullptr};
    open_ = true;
    return Answer{};
  }
  // GetDeviceInfo and OpenSession are handled above because they must work without a session; the
  // operations below need one.
  if (!open_) return Answer{kSessionNotOpen, {}, nullptr};
  switch (req.Op) {
    case ptp::kOpCloseSession:
      open_ = false;
      return Answer{};
    case ptp::kOpGetStorageIDs: return Answer{kRespOK, {}, Bytes(Builder().U32Array({kStorageID}).bytes)};
    case ptp::kOpGetStorageInfo: {
      if (param(0) != kStorageID) return Answer{kInvalidStorageID, {}, nullptr};
      uint64_t used = 0;
      for (const auto& [_, o] : objects_) used += o.Data->size();
      // Capacity is 32 GiB. The min keeps the free space at 0, where it would wrap around if the
      // objects added up to more.
      const uint64_t capacity = 32ull << 30;
      Builder b;
      b.U16(0x0004).U16(0x0002).U16(0x0000);  // removable RAM, generic hierarchical, read-write
      b.U64(capacity).U64(capacity - std::min(used, capacity)).U32(0xFFFFFFFF);
      b.Str("Card").Str("CARD");
      return Answer{kRespOK, {}, Bytes(b.bytes)};
    }
    case ptp::kOpGetObjectHandles: {
      if (param(0) != kStorageID && param(0) != 0xFFFFFFFF) return Answer{kInvalidStorageID, {}, nullptr};
      std::vector<uint32_t> hs;
      // Everything lives in the root: association 0 or 0xFFFFFFFF lists all.
      if (param(2) == 0 || param(2) == 0xFFFFFFFF) {
        for (const auto& [h, _] : objects_) hs.push_back(h);
      }
      // Another parent gives an empty list with an OK response, not an error.
      return Answer{kRespOK, {}, Bytes(Builder().U32Array(hs).bytes)};
    }
    case ptp::kOpGetObjectInfo: {
      auto it = objects_.find(param(0));
      if (it == objects_.end()) return Answer{kInvalidObjectHandle, {}, nullptr};
      return Answer{kRespOK, {}, Bytes(EncodeObjectInfo(it->second))};
    }
    case ptp::kOpGetObject: {
      auto it = objects_.find(param(0));
      if (it == objects_.end()) return Answer{kInvalidObjectHandle, {}, nullptr};
      return Answer{kRespOK, {}, it->second.Data};
    }
    case ptp::kOpGetPartialObject: {
      auto it = objects_.find(param(0));
      if (it == objects_.end()) return Answer{kInvalidObjectHandle, {}, nullptr};
      return PartialObject(it->second.Data, req.Params);
    }
    case ptp::kOpGetDevicePropDesc:
    case ptp::kOpGetDevicePropValue: {
      auto it = props_.find(static_cast<uint16_t>(param(0)));
      if (it == props_.end()) return Answer{kDevicePropNotSupported, {}, nullptr};
      if (req.Op == ptp::kOpGetDevicePropDesc) return Answer{kRespOK, {}, Bytes(EncodePropDesc(it->second))};
      return Answer{kRespOK, {}, Bytes(Builder().Typed(it->second.Type, static_cast<uint64_t>(it->second.Current), it->second.Str).bytes)};
    }
    case ptp::kOpSetDevicePropValue: {
      auto it = props_.find(static_cast<uint16_t>(param(0)));
      if (it == props_.end()) return Answer{kDevicePropNotSupported, {}, nullptr};
      if (!it->second.Writable) return Answer{0x200F, {}, nullptr};  // AccessDenied
      static const std::vector<uint8_t> none;
      ptp::Reader r(req.Data ? *req.Data : none);
      auto v = r.sonyValue(it->second.Type);
      if (r.Err() != nullptr) return Answer{kInvalidParameter, {}, nullptr};
      // Reached after the parse succeeded, so unreadable input leaves the property as it was.
      it->second.Current = v.Num;
      it->second.Str = v.Text;
      return Answer{};
    }
    default: return Answer{kOperationNotSupported, {}, nullptr};
  }
}

// Transaction IDs start at 1 and rise with each call. A link failure thrown by Handle passes
// through to the caller, and queued events stay in the Responder.
ptp::Reply MemoryTransport::Transact(uint16_t op, const std::vector<uint32_t>& params,
                                     const std::optional<std::vector<uint8_t>>& dataOut, bool /*wantData*/) {
  Answer a = r_.Handle(Request{op, ++tid_, params, dataOut});
  ptp::Reply rep;
  rep.Resp.Code = a.Code;
  rep.Resp.Params = a.Params;
  if (a.Data) rep.Data = *a.Data;
  return rep;
}

// Bytes gather in in_ across calls, so a container may come in pieces, or several in one write. A
// command replaces the pending request and a data container completes it; one with no command
// before it is dropped. Nothing is answered until BulkRead.
size_t LoopbackPipe::BulkWrite(std::span<const uint8_t> data) {
  Writes.emplace_back(data.begin(), data.end());
  in_.insert(in_.end(), data.begin(), data.end());
  // Take apart every whole container.
  while (in_.size() >= 12) {
    const uint32_t len = base::LE32(in_, 0);
    // A length of 0 would erase nothing below and repeat the loop forever.
    if (len < 12) throw base::Error("loopback: bad container from the host");
    if (in_.size() < len) break;
    const uint16_t type = base::LE16(in_, 4);
    const uint16_t code = base::LE16(in_, 6);
    const uint32_t tid = base::LE32(in_, 8);
    if (type == 1) {
      Request r;
      r.Op = code;
      r.TID = tid;
      for (size_t off = 12; off + 4 <= len; off += 4) r.Params.push_back(base::LE32(in_, off));
      pending_ = std::move(r);
    } else if (type == 2 && pending_) {
      pending_->Data = std::vector<uint8_t>(in_.begin() + 12, in_.begin() + len);
    }
    in_.erase(in_.begin(), in_.begin() + len);
  }
  return data.size();
}

// Requires pending_ to be set, which BulkRead checks. The request is taken out before Handle, so
// after a link failure it is gone, and the next read doesn't try it again.
void LoopbackPipe::serve() {
  Request req = std::move(*pending_);
  pending_.reset();
  Answer a = r_->Handle(req);  // a link failure throws from BulkRead
  while (auto e = r_->PopEvent()) {
    out_.push_back(Unit{Container(4, e->Code, e->TID, ParamBytes(e->Params)), nullptr, 0});
  }
  if (a.Data) {
    Unit u;
    u.head = Builder().U32(static_cast<uint32_t>(12 + a.Data->size())).U16(2).U16(req.Op).U32(req.TID).bytes;
    u.body = a.Data;
    const size_t total = u.size();
    out_.push_back(std::move(u));
    // A transfer that fills its last packet needs an empty one to mark its end. With 512-byte
    // packets a 500-byte body makes 12 + 500 = 512 and a zero-length unit follows; 501 bytes make
    // 513 and end in a short packet.
    if (ZeroLengthAfterData && maxPacket_ > 0 && total % static_cast<size_t>(maxPacket_) == 0) {
      out_.push_back(Unit{});
    }
  }
  out_.push_back(Unit{Container(3, a.Code, req.TID, ParamBytes(a.Params)), nullptr, 0});
}

// One call returns bytes from one Script entry or one unit, never two joined, as a bulk read ends
// with its transfer. An empty unit has size 0, so it skips the copy loop, is popped and returns 0:
// the zero-length packet.
size_t LoopbackPipe::BulkRead(std::span<uint8_t> buf) {
  if (!Script.empty()) {
    auto& s = Script.front();
    const size_t n = std::min(buf.size(), s.size());
    std::copy_n(s.begin(), n, buf.begin());
    if (n == s.size()) {
      Script.pop_front();
    } else {
      s.erase(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(n));
    }
    return n;
  }
  if (out_.empty()) {
    if (!pending_ || r_ == nullptr || ScriptOnly) throw base::Error("libusb bulk 0x81: LIBUSB_ERROR_TIMEOUT");
    serve();
  }
  Unit& u = out_.front();
  size_t want = buf.size();
  // Events and responses have no body and aren't limited. With SplitReads 512 a data unit of 1012
  // bytes arrives as 512 and 500, given a large enough buffer.
  if (SplitReads > 0 && u.body) want = std::min(want, SplitReads);
  size_t done = 0;
  while (done < want && u.pos < u.size()) {
    if (u.pos < u.head.size()) {
      const size_t n = std::min(want - done, u.head.size() - u.pos);
      std::memcpy(buf.data() + done, u.head.data() + u.pos, n);
      done += n;
      u.pos += n;
    } else {
      // pos counts through head and body as one run, so one read can cross from the head into the
      // body.
      const size_t at = u.pos - u.head.size();
      const size_t n = std::min(want - done, u.body->size() - at);
      std::memcpy(buf.data() + done, u.body->data() + at, n);
      done += n;
      u.pos += n;
    }
  }
  if (u.pos >= u.size()) out_.pop_front();
  return done;
}

}  // namespace pelorin::ptptest
