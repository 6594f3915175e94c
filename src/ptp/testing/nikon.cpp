/*
 * Simulates a Nikon body by filling a Responder with properties and hooking standard and vendor
 * operations. release() copies the configured pictures into buffer_ and, when events are enabled,
 * queues notices that events() hands over once; objectInfo(), object() and deleteObject() then
 * read and free the pictures by handle. Live view is switched by 0x9201 and 0x9202 through
 * property 0xD1A2, which liveView() checks before it serves a frame. Property values live in the
 * responder and the rest under mu_, which is not held during calls into the responder.
 */
#include "ptp/testing/nikon.h"

#include <algorithm>
#include <utility>

#include "ptp/testing/dataset_builder.h"

namespace pelorin::ptptest {

namespace {

constexpr uint16_t kRespDeviceBusy = 0x2019;
constexpr uint16_t kRespInvalidObjectHandle = 0x2009;
constexpr uint16_t kRespParameterNotSupported = 0x2006;
constexpr uint16_t kRespNotLiveView = 0xA00B;

// A 16 × 8 baseline JPEG of one colour, made with cjpeg -quality 50.
const uint8_t kJPEG[] = {
    0xff, 0xd8, 0xff, 0xe0, 0x00, 0x10, 0x4a, 0x46, 0x49, 0x46, 0x00, 0x01, 0x01, 0x00, 0x00, 0x01,
    0x00, 0x01, 0x00, 0x00, 0xff, 0xdb, 0x00, 0x43, 0x00, 0x10, 0x0b, 0x0c, 0x0e, 0x0c, 0x0a, 0x10,
    0x0e, 0x0d, 0x0e, 0x12, 0x11, 0x10, 0x13, 0x18, 0x28, 0x1a, 0x18, 0x16, 0x16, 0x18, 0x31, 0x23,
    0x25, 0x1d, 0x28, 0x3a, 0x33, 0x3d, 0x3c, 0x39, 0x33, 0x38, 0x37, 0x40, 0x48, 0x5c, 0x4e, 0x40,
    0x44, 0x57, 0x45, 0x37, 0x38, 0x50, 0x6d, 0x51, 0x57, 0x5f, 0x62, 0x67, 0x68, 0x67, 0x3e, 0x4d,
    0x71, 0x79, 0x70, 0x64, 0x78, 0x5c, 0x65, 0x67, 0x63, 0xff, 0xdb, 0x00, 0x43, 0x01, 0x11, 0x12,
    0x12, 0x18, 0x15, 0x18, 0x2f, 0x1a, 0x1a, 0x2f, 0x63, 0x42, 0x38, 0x42, 0x63, 0x63, 0x63, 0x63,
    0x63, 0x63, 0x63, 0x63, 0x63, 0x63, 0x63, 0x63, 0x63, 0x63, 0x63, 0x63, 0x63, 0x63, 0x63, 0x63,
    0x63, 0x63, 0x63, 0x63, 0x63, 0x63, 0x63, 0x63, 0x63, 0x63, 0x63, 0x63, 0x63, 0x63, 0x63, 0x63,
    0x63, 0x63, 0x63, 0x63, 0x63, 0x63, 0x63, 0x63, 0x63, 0x63, 0x63, 0x63, 0x63, 0x63, 0xff, 0xc0,
    0x00, 0x11, 0x08, 0x00, 0x08, 0x00, 0x10, 0x03, 0x01, 0x22, 0x00, 0x02, 0x11, 0x01, 0x03, 0x11,
    0x01, 0xff, 0xc4, 0x00, 0x15, 0x00, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 0xff, 0xc4, 0x00, 0x14, 0x10, 0x01, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xff, 0xc4,
    0x00, 0x15, 0x01, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x04, 0x05, 0xff, 0xc4, 0x00, 0x14, 0x11, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xff, 0xda, 0x00, 0x0c, 0x03,
    0x01, 0x00, 0x02, 0x11, 0x03, 0x11, 0x00, 0x3f, 0x00, 0x98, 0x0a, 0xa2, 0xbf, 0xff, 0xd9,
};

// A non-empty value list makes the property an enumeration (Form 2); otherwise Form keeps its
// default, and a range such as 0xD1A4 is completed by the caller.
ptp::PropDesc desc(uint16_t code, uint16_t type, bool writable, int64_t current, std::vector<int64_t> values = {}) {
  ptp::PropDesc d;
  d.Code = code;
  d.Type = type;
  d.Writable = writable;
  d.Current = current;
  if (!values.empty()) {
    d.Form = 2;
    d.Values = std::move(values);
  }
  return d;
}

}  // namespace

std::vector<int64_t> NikonShutterLadder() {
  std::vector<int64_t> out;
  // Each step is a packed fraction: 1/60 s is 0x0001003C and 30 s is 0x001E0001. The packed
  // numbers do not sort by duration, so the order of this list carries the ladder.
  for (uint32_t d : {4000u, 2000u, 1000u, 500u, 250u, 125u, 60u, 30u, 15u, 8u, 4u, 2u}) out.push_back(NikonSpeed(1, d));
  for (uint32_t n : {1u, 2u, 4u, 8u, 15u, 30u}) out.push_back(NikonSpeed(n, 1));
  out.push_back(0xFFFFFFFF);
  return out;
}

std::vector<uint8_t> NikonTestJPEG() { return {std::begin(kJPEG), std::end(kJPEG)}; }

NikonCamera::NikonCamera(Responder& r, NikonSetup setup) : r_(r), setup_(setup) {
  r.Manufacturer = "Nikon Corporation";
  r.Model = "D850";
  r.SerialNumber = "3012345";
  r.VendorExtID = 0x0A;
  r.VendorExtDesc = "microsoft.com: 1.0";
  for (uint16_t op : {ptp::kOpDeleteObject, ptp::kOpNikonStartup, ptp::kOpNikonDeviceReady, ptp::kOpNikonVendorProps,
                      uint16_t(0x90C1), uint16_t(0x90C3), uint16_t(0x90C0)}) {
    r.Operations.push_back(op);
  }
  // These three flags change the advertised operations, while the hooks below are installed
  // whatever they say. The events flag also decides how release() numbers and announces pictures.
  if (setup.events) r.Operations.push_back(ptp::kOpNikonEvents);
  if (setup.release9207) r.Operations.push_back(0x9207);
  if (setup.liveView) {
    for (uint16_t op : {0x9201, 0x9202, 0x9203, 0x9204, 0x9205}) r.Operations.push_back(op);
  }

  r.SetProperty(desc(0x500F, ptp::kTypeUINT16, true, 100, {64, 100, 200, 400, 800, 1600, 3200, 6400}));
  r.SetProperty(desc(0x5007, ptp::kTypeUINT16, true, 560, {280, 400, 560, 800, 1100, 1600, 2200}));
  if (setup.vendorShutter) {
    r.SetProperty(desc(0xD100, ptp::kTypeUINT32, true, NikonSpeed(1, 60), NikonShutterLadder()));
  } else {
    // The standard property counts in units of 0.1 ms: 167 is 1/60 s, 300000 is 30 s, and 1/4000 s
    // (2.5 units) is listed as 2.
    r.SetProperty(desc(0x500D, ptp::kTypeUINT32, true, 167, {2, 5, 10, 20, 40, 80, 167, 333, 667, 1250, 2500, 5000,
                                                               10000, 20000, 40000, 80000, 150000, 300000}));
  }
  r.SetProperty(desc(0x5001, ptp::kTypeUINT8, false, 80));
  r.SetProperty(desc(0x500A, ptp::kTypeUINT16, true, 2, {1, 2, 3}));
  r.SetProperty(desc(0x500E, ptp::kTypeUINT16, false, 1, {1, 2, 3, 4}));
  r.SetProperty(desc(0xD161, ptp::kTypeUINT8, true, 0, {0, 1, 2, 3, 4}));
  r.SetProperty(desc(0xD1A2, ptp::kTypeUINT8, false, 0));
  r.SetProperty(desc(0xD1A3, ptp::kTypeUINT16, true, 1, {1, 2, 4, 8}));
  r.SetProperty(desc(0xD315, ptp::kTypeUINT8, true, 0, {0, 1}));
  // Read-only to the host; SetProhibit() changes it from the test's side.
  ptp::PropDesc prohibit = desc(0xD1A4, ptp::kTypeUINT32, false, 0);
  prohibit.Form = 1;
  prohibit.Min = 0;
  prohibit.Max = 0xFFFFFFFF;
  prohibit.Step = 1;
  r.SetProperty(prohibit);
  r.SetProperty(desc(0xD10B, ptp::kTypeUINT8, true, 0, {0, 1}));

  r.Hook(ptp::kOpNikonVendorProps, [](const Request&) {
    return Answer{ptp::kRespOK, {}, Bytes(Builder().U16Array({0xD100, 0xD10B, 0xD161, 0xD1A2, 0xD1A3, 0xD1A4, 0xD315}).bytes)};
  });
  r.Hook(ptp::kOpNikonStartup, [](const Request&) { return Answer{}; });
  r.Hook(ptp::kOpNikonEvents, [this](const Request&) { return events(); });
  r.Hook(ptp::kOpNikonDeviceReady, [this](const Request&) { return ready(); });
  r.Hook(0x9201, [this](const Request&) {
    auto p = r_.Property(0xD1A4);
    // Bit 0x1000000 alone does not stop live view. A value of 0x1000004 leaves 0x4 after the mask
    // and is refused, while 0x1000000 leaves 0 and starts it.
    if (p && (p->Current & ~int64_t(0x1000000)) != 0) return Answer{0xA00B, {}, nullptr};
    // The live state is kept in the property itself, so a host that reads 0xD1A2 sees the same
    // state the hooks act on.
    auto s = *r_.Property(0xD1A2);
    s.Current = 1;
    r_.SetProperty(s);
    return Answer{};
  });
  r.Hook(0x9202, [this](const Request&) {
    auto s = *r_.Property(0xD1A2);
    // Ending live view that is not running is an error, so a second stop in a row gets
    // kRespNotLiveView.
    if (s.Current != 1) return Answer{kRespNotLiveView, {}, nullptr};
    s.Current = 0;
    r_.SetProperty(s);
    return Answer{};
  });
  r.Hook(ptp::kOpNikonLiveView, [this](const Request&) { return liveView(); });
  // This and the next two operations are accepted without changing any state.
  r.Hook(0x9204, [](const Request&) { return Answer{}; });
  r.Hook(0x9205, [](const Request&) { return Answer{}; });
  r.Hook(0x90C1, [](const Request&) { return Answer{}; });
  // Both release operations share one handler, which tells them apart by q.Op where the
  // two-parameter rule applies.
  r.Hook(0x9207, [this](const Request& q) { return release(q); });
  r.Hook(0x90C0, [this](const Request& q) { return release(q); });
  r.Hook(ptp::kOpGetObjectInfo, [this](const Request& q) { return objectInfo(q); });
  r.Hook(ptp::kOpGetObject, [this](const Request& q) { return object(q); });
  r.Hook(ptp::kOpDeleteObject, [this](const Request& q) { return deleteObject(q, false); });
  r.Hook(0x90C3, [this](const Request& q) { return deleteObject(q, true); });
  shotFiles_ = {NikonPicture{"DSC_0001.NEF", 0x3000, {'N', 'E', 'F', 1, 2, 3}}};
}

void NikonCamera::SetShotFiles(std::vector<NikonPicture> files) {
  std::lock_guard lock(mu_);
  shotFiles_ = std::move(files);
}

void NikonCamera::BusyReady(int n, uint16_t code) {
  std::lock_guard lock(mu_);
  busyReady_ = n;
  busyReadyCode_ = code;
}

// Refuses a run of releases starting with the next one, whereas RefuseShot() lets n - 1 through
// and refuses a single one.
void NikonCamera::RefuseReleases(int n, uint16_t code) {
  std::lock_guard lock(mu_);
  refuseReleases_ = n;
  refuseReleaseCode_ = code;
}

void NikonCamera::OneArgOnly(bool on) {
  std::lock_guard lock(mu_);
  oneArgOnly_ = on;
}

void NikonCamera::RefuseShot(int n, uint16_t code) {
  std::lock_guard lock(mu_);
  refuseShotIn_ = n;
  refuseShotCode_ = code;
}

void NikonCamera::RefuseDelete(bool on) {
  std::lock_guard lock(mu_);
  refuseDelete_ = on;
}

// Takes no lock because the value lives in the responder. Only starting live view checks these
// bits, so a live view already running goes on.
void NikonCamera::SetProhibit(uint32_t bits) {
  auto p = *r_.Property(0xD1A4);
  p.Current = bits;
  r_.SetProperty(p);
}

void NikonCamera::FailFrames(int n, uint16_t code) {
  std::lock_guard lock(mu_);
  failFrames_ = n;
  failFrameCode_ = code;
}

void NikonCamera::SetLiveJPEG(std::vector<uint8_t> jpeg) {
  std::lock_guard lock(mu_);
  liveJPEG_ = std::move(jpeg);
}

// Queued events share one list with those from release() and are delivered in the order they were
// added.
void NikonCamera::QueueEvent(uint16_t code, uint32_t param) {
  std::lock_guard lock(mu_);
  events_.push_back({code, param});
}

std::vector<uint32_t> NikonCamera::ShotSpeeds() {
  std::lock_guard lock(mu_);
  return shotSpeeds_;
}

std::vector<uint32_t> NikonCamera::Freed() {
  std::lock_guard lock(mu_);
  return freed_;
}

// Counts pictures, not bytes.
size_t NikonCamera::BufferSize() {
  std::lock_guard lock(mu_);
  return buffer_.size();
}

Answer NikonCamera::ready() {
  std::lock_guard lock(mu_);
  if (busyReady_ > 0) {
    busyReady_--;
    return Answer{busyReadyCode_, {}, nullptr};
  }
  return Answer{};
}

Answer NikonCamera::release(const Request& req) {
  const uint16_t tv = setup_.vendorShutter ? 0xD100 : 0x500D;
  // The speed comes from whichever shutter property the constructor created, and is read before
  // mu_ is taken because it belongs to the responder.
  const auto speed = static_cast<uint32_t>(r_.Property(tv)->Current);
  std::lock_guard lock(mu_);
  // Checked first, so a two-parameter attempt turned down here uses up neither refusal counter
  // below.
  if (req.Op == 0x9207 && req.Params.size() == 2 && oneArgOnly_) return Answer{kRespParameterNotSupported, {}, nullptr};
  // Releases refused here do not count towards RefuseShot(): after RefuseReleases(2, a) and
  // RefuseShot(1, b), two releases answer a and the third answers b.
  if (refuseReleases_ > 0) {
    refuseReleases_--;
    return Answer{refuseReleaseCode_, {}, nullptr};
  }
  if (refuseShotIn_ > 0 && --refuseShotIn_ == 0) return Answer{refuseShotCode_, {}, nullptr};
  shotSpeeds_.push_back(speed);
  for (const auto& f : shotFiles_) {
    // Without events the camera keeps its one buffer picture at 0xFFFF0001.
    const uint32_t h = setup_.events ? next_++ : 0xFFFF0001;
    // Assignment replaces a picture with the same handle. Without events every file goes to
    // 0xFFFF0001, so only the last one remains; with events each gets its own handle.
    buffer_[h] = f;
    if (setup_.events) events_.push_back({0x4002, h});
  }
  // Queued after the picture events, so a host that sees 0x400D has already been told about every
  // handle of this release.
  if (setup_.events) events_.push_back({0x400D, 0});
  return Answer{};
}

Answer NikonCamera::events() {
  std::lock_guard lock(mu_);
  Builder b;
  // The list is a u16 count, then a u16 code and a u32 parameter per event. A release of one
  // picture queues two events, which makes 2 + 2 × 6 = 14 bytes.
  b.U16(static_cast<uint16_t>(events_.size()));
  for (const auto& e : events_) b.U16(e.Code).U32(e.Param);
  // Clearing the queue means each event is reported once; the next poll without new events returns
  // a count of 0.
  events_.clear();
  return Answer{ptp::kRespOK, {}, Bytes(b.bytes)};
}

Answer NikonCamera::liveView() {
  // Tested before the failure counter, so frames requested outside live view do not use up
  // FailFrames().
  if (r_.Property(0xD1A2)->Current != 1) return Answer{kRespNotLiveView, {}, nullptr};
  std::lock_guard lock(mu_);
  if (failFrames_ > 0) {
    failFrames_--;
    return Answer{failFrameCode_, {}, nullptr};
  }
  // A header of 384 bytes, then the JPEG and 16 bytes of padding.
  std::vector<uint8_t> obj(384 + liveJPEG_.size() + 16, 0);
  std::copy(liveJPEG_.begin(), liveJPEG_.end(), obj.begin() + 384);
  return Answer{ptp::kRespOK, {}, Bytes(std::move(obj))};
}

Answer NikonCamera::objectInfo(const Request& req) {
  std::lock_guard lock(mu_);
  // A request without a parameter looks up handle 0; numbering starts at 0xFFFF0001, so it gets
  // InvalidObjectHandle.
  auto it = buffer_.find(req.Params.empty() ? 0 : req.Params[0]);
  if (it == buffer_.end()) return Answer{kRespInvalidObjectHandle, {}, nullptr};
  Object o{it->first, it->second.Name, it->second.Format, Bytes(it->second.Data)};
  return Answer{ptp::kRespOK, {}, Bytes(EncodeObjectInfo(o))};  // parent 0: the buffer
}

Answer NikonCamera::object(const Request& req) {
  std::lock_guard lock(mu_);
  auto it = buffer_.find(req.Params.empty() ? 0 : req.Params[0]);
  if (it == buffer_.end()) return Answer{kRespInvalidObjectHandle, {}, nullptr};
  return Answer{ptp::kRespOK, {}, Bytes(it->second.Data)};
}

Answer NikonCamera::deleteObject(const Request& req, bool vendor) {
  std::lock_guard lock(mu_);
  // RefuseDelete() blocks only the standard operation; 0x90C3 arrives with vendor true and still
  // frees the picture.
  if (!vendor && refuseDelete_) return Answer{0x200F, {}, nullptr};
  const uint32_t h = req.Params.empty() ? 0 : req.Params[0];
  // Only a handle that was really in the buffer reaches freed_. Deleting it a second time gives
  // InvalidObjectHandle and no second entry.
  if (buffer_.erase(h) == 0) return Answer{kRespInvalidObjectHandle, {}, nullptr};
  freed_.push_back(h);
  return Answer{};
}

}  // namespace pelorin::ptptest
