/*
 * Simulates a tethered Fujifilm body by filling a Responder with properties and hooking its
 * operations. A host writes an action code, which setProp() keeps in action_, and the following
 * InitiateCapture makes capture() act on it: focus actions publish a result in 0xD209, a release
 * adds pictures to objects_. handles(), objectInfo() and object() then serve those pictures, and
 * the live frame while live view is open. Property values live in the responder and the rest under
 * mu_, which is not held during calls into the responder.
 */
#include "ptp/testing/fuji.h"

#include <utility>

#include "ptp/testing/dataset_builder.h"
#include "ptp/testing/nikon.h"

namespace pelorin::ptptest {

namespace {

constexpr uint16_t kRespInvalidObjectHandle = 0x2009;
constexpr uint16_t kRespDevicePropNotSupported = 0x200A;
constexpr uint16_t kRespAccessDenied = 0x200F;
constexpr uint16_t kRespDeviceBusy = 0x2019;

// Without values Form keeps its default; with values it becomes 2, an enumeration. A range is made
// by setting Form to 1 and its limits afterwards, as for 0xD171.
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

std::vector<int64_t> FujiShutterValues() {
  std::vector<int64_t> out;
  // Adding d / 2 rounds to the nearest microsecond: 1/60 s gives (1000000 + 30) / 60 = 16667, the
  // same number the constructor uses as the current 0x500D, so that value is a member of its own
  // enumeration.
  for (int64_t d : {4000, 2000, 1000, 500, 250, 125, 60, 30, 15, 8, 4, 2}) out.push_back((1000000 + d / 2) / d);
  for (int64_t s : {1, 2, 4, 8, 15, 30}) out.push_back(s * 1000000);
  out.push_back(64000000);
  out.push_back(64000030);
  return out;
}

FujiCamera::FujiCamera(Responder& r) : r_(r) {
  r.Manufacturer = "FUJIFILM";
  r.Model = "X-T4";
  r.SerialNumber = "5A123456";
  for (uint16_t op : {ptp::kOpInitiateCapture, ptp::kOpDeleteObject, ptp::kOpInitiateOpenCapture,
                      ptp::kOpTerminateOpenCapture}) {
    r.Operations.push_back(op);
  }
  r.SetProperty(desc(0x500F, ptp::kTypeUINT32, true, 160,
                     {0xFFFFFFFF, int64_t(0x80000000u | 6400), 0x40000000 | 80, 160, 200, 400, 800, 1600, 3200,
                      6400, 0x40000000 | 12800}));
  r.SetProperty(desc(0x500D, ptp::kTypeUINT32, true, 16667, FujiShutterValues()));
  r.SetProperty(desc(0x5007, ptp::kTypeUINT16, true, 560, {280, 400, 560, 800, 1100, 1600}));
  r.SetProperty(desc(0x500A, ptp::kTypeUINT16, true, 2, {1, 2, 3}));
  r.SetProperty(desc(0x5001, ptp::kTypeUINT8, false, 80));
  r.SetProperty(desc(0xD20E, ptp::kTypeUINT16, false, 123));
  r.SetProperty(desc(0xD207, ptp::kTypeUINT16, true, 1, {1, 2}));
  r.SetProperty(desc(0xD38C, ptp::kTypeUINT16, true, 0, {0, 1}));
  ptp::PropDesc focus = desc(0xD171, ptp::kTypeINT32, true, 1000);
  focus.Form = 1;
  focus.Min = 0;
  focus.Max = 2000;
  focus.Step = 1;
  r.SetProperty(focus);
  r.SetProperty(desc(ptp::kFujiPropAction, ptp::kTypeUINT16, true, 0));
  r.SetProperty(desc(0xD209, ptp::kTypeUINT16, false, 0));
  liveObject_ = NikonTestJPEG();
  shotFiles_ = {FujiPicture{"", 0xB103, {'F', 'U', 'J', 'I', 'R', 'A', 'W'}}};

  // From here on, reads and writes of property values pass through getValue() and setProp(), which
  // still keep ordinary values in the responder.
  r.Hook(ptp::kOpSetDevicePropValue, [this](const Request& q) { return setProp(q); });
  r.Hook(ptp::kOpGetDevicePropValue, [this](const Request& q) { return getValue(q); });
  r.Hook(ptp::kOpInitiateCapture, [this](const Request& q) { return capture(q); });
  r.Hook(ptp::kOpGetObjectHandles, [this](const Request&) { return handles(); });
  r.Hook(ptp::kOpGetObjectInfo, [this](const Request& q) { return objectInfo(q); });
  r.Hook(ptp::kOpGetObject, [this](const Request& q) { return object(q); });
  // Only the live-view object can be deleted, and that changes no state. Stored pictures are
  // denied, so they stay in objects_ for the camera's lifetime.
  r.Hook(ptp::kOpDeleteObject, [](const Request& q) {
    return Answer{q.Params.at(0) == ptp::kFujiLiveViewObject ? ptp::kRespOK : kRespAccessDenied, {}, nullptr};
  });
  r.Hook(ptp::kOpInitiateOpenCapture, [this](const Request& q) {
    std::lock_guard lock(mu_);
    // A refused attempt uses up one count and leaves both liveOpen_ and the recorded transaction
    // ids untouched.
    if (refuseLive_ > 0) {
      refuseLive_--;
      return Answer{refuseLiveCode_, {}, nullptr};
    }
    liveOpen_ = true;
    openTIDs_.push_back(q.TID);
    return Answer{};
  });
  r.Hook(ptp::kOpTerminateOpenCapture, [this](const Request& q) {
    std::lock_guard lock(mu_);
    // A request without a parameter is recorded as 0, so Terminated() has one entry per request.
    terminated_.push_back(q.Params.empty() ? 0 : q.Params[0]);
    liveOpen_ = false;
    return Answer{};
  });
}

// Changes a value from the camera's side, past the Writable check in setProp(); 0xD209 is
// read-only to the host and is updated this way. The property must exist, and callers release mu_
// first.
void FujiCamera::setCurrent(uint16_t code, int64_t v) {
  auto p = *r_.Property(code);
  p.Current = v;
  r_.SetProperty(p);
}

Answer FujiCamera::setProp(const Request& q) {
  const auto code = static_cast<uint16_t>(q.Params.at(0));
  auto p = r_.Property(code);
  if (!p) return Answer{kRespDevicePropNotSupported, {}, nullptr};
  if (!p->Writable) return Answer{kRespAccessDenied, {}, nullptr};
  // A request without a data phase is read as an empty payload instead of through a null pointer.
  static const std::vector<uint8_t> none;
  ptp::Reader rd(q.Data ? *q.Data : none);
  const int64_t v = rd.sonyValue(p->Type).Num;
  if (rd.Err() != nullptr) return Answer{0x201D, {}, nullptr};
  // The action goes to action_ and not to the responder's property, so reading the action property
  // back still gives its initial 0.
  if (code == ptp::kFujiPropAction) {
    std::lock_guard lock(mu_);
    action_ = static_cast<uint16_t>(v);
    return Answer{};
  }
  p->Current = v;
  r_.SetProperty(*p);
  return Answer{};
}

Answer FujiCamera::getValue(const Request& q) {
  const auto code = static_cast<uint16_t>(q.Params.at(0));
  // A zero u16 count: the changed-property list is reported as empty.
  if (code == ptp::kFujiPropChanged) return Answer{ptp::kRespOK, {}, Bytes(Builder().U16(0).bytes)};
  auto p = r_.Property(code);
  if (!p) return Answer{kRespDevicePropNotSupported, {}, nullptr};
  // The value is encoded at the width of its type: 123 in the UINT16 property 0xD20E becomes the
  // bytes 7B 00.
  return Answer{ptp::kRespOK, {}, Bytes(Builder().Typed(p->Type, static_cast<uint64_t>(p->Current)).bytes)};
}

Answer FujiCamera::capture(const Request&) {
  // Read before mu_ is taken, because the property belongs to the responder.
  const auto speed = static_cast<uint32_t>(r_.Property(0x500D)->Current);
  std::unique_lock lock(mu_);
  const uint16_t a = action_;
  actions_.push_back(a);
  switch (a) {
    case 0x9300:
    case 0xA000: {
      const uint16_t v = afResult_;
      // setCurrent() calls the responder, so the result is copied and mu_ released first.
      lock.unlock();
      setCurrent(0xD209, v);
      return Answer{};
    }
    case 0x0200: {
      const uint16_t v = halfPressResult_;
      lock.unlock();
      setCurrent(0xD209, v);
      return Answer{};
    }
    case 0x0304:
      // With refuseShotIn_ at 3 two releases pass (3 to 2, 2 to 1) and the third reaches 0 and is
      // refused; 0 then leaves the counter off. The refused release is already in actions_ but
      // stores no picture and no speed.
      if (refuseShotIn_ > 0 && --refuseShotIn_ == 0) return Answer{refuseShotCode_, {}, nullptr};
      shotSpeeds_.push_back(speed);
      // Handles count up from 1 and are not reused, so a host finds new pictures by comparing
      // handle lists.
      for (const auto& f : shotFiles_) objects_[next_++] = f;
      // Set, not added: a release during a busy run starts the run afresh.
      busyHandles_ = busyAfterRelease_;
      return Answer{};
    default: return Answer{};
  }
}

Answer FujiCamera::handles() {
  std::lock_guard lock(mu_);
  if (busyHandles_ > 0) {
    busyHandles_--;
    return Answer{kRespDeviceBusy, {}, nullptr};
  }
  std::vector<uint32_t> hs;
  // The map is ordered by handle, so the newest picture comes last. The live-view object is not
  // listed.
  for (const auto& [h, _] : objects_) hs.push_back(h);
  return Answer{ptp::kRespOK, {}, Bytes(Builder().U32Array(hs).bytes)};
}

Answer FujiCamera::objectInfo(const Request& q) {
  std::lock_guard lock(mu_);
  const uint32_t h = q.Params.at(0);
  // The live-view handle is answered from liveObject_ and exists only between an accepted open and
  // its termination.
  if (h == ptp::kFujiLiveViewObject) {
    if (!liveOpen_) return Answer{kRespInvalidObjectHandle, {}, nullptr};
    return Answer{ptp::kRespOK, {}, Bytes(EncodeObjectInfo({h, "", 0x3801, Bytes(liveObject_)}))};
  }
  auto it = objects_.find(h);
  if (it == objects_.end()) return Answer{kRespInvalidObjectHandle, {}, nullptr};
  return Answer{ptp::kRespOK, {}, Bytes(EncodeObjectInfo({h, it->second.Name, it->second.Format, Bytes(it->second.Data)}))};
}

Answer FujiCamera::object(const Request& q) {
  std::lock_guard lock(mu_);
  const uint32_t h = q.Params.at(0);
  if (h == ptp::kFujiLiveViewObject) {
    if (!liveOpen_) return Answer{kRespInvalidObjectHandle, {}, nullptr};
    return Answer{ptp::kRespOK, {}, Bytes(liveObject_)};
  }
  auto it = objects_.find(h);
  if (it == objects_.end()) return Answer{kRespInvalidObjectHandle, {}, nullptr};
  return Answer{ptp::kRespOK, {}, Bytes(it->second.Data)};
}

void FujiCamera::SetShotFiles(std::vector<FujiPicture> files) {
  std::lock_guard lock(mu_);
  shotFiles_ = std::move(files);
}

// Nothing changes in 0xD209 until the next focus action runs through InitiateCapture.
void FujiCamera::SetFocusResult(uint16_t halfPress, uint16_t af) {
  std::lock_guard lock(mu_);
  halfPressResult_ = halfPress;
  afResult_ = af;
}

void FujiCamera::RefuseLiveView(int n, uint16_t code) {
  std::lock_guard lock(mu_);
  refuseLive_ = n;
  refuseLiveCode_ = code;
}

void FujiCamera::SetLiveObject(std::vector<uint8_t> obj) {
  std::lock_guard lock(mu_);
  liveObject_ = std::move(obj);
}

// Takes effect at the next accepted release; a busy run already under way keeps its count.
void FujiCamera::BusyHandlesAfterRelease(int n) {
  std::lock_guard lock(mu_);
  busyAfterRelease_ = n;
}

void FujiCamera::RefuseShot(int n, uint16_t code) {
  std::lock_guard lock(mu_);
  refuseShotIn_ = n;
  refuseShotCode_ = code;
}

std::vector<uint16_t> FujiCamera::Actions() {
  std::lock_guard lock(mu_);
  return actions_;
}

std::vector<uint32_t> FujiCamera::ShotSpeeds() {
  std::lock_guard lock(mu_);
  return shotSpeeds_;
}

std::vector<uint32_t> FujiCamera::Terminated() {
  std::lock_guard lock(mu_);
  return terminated_;
}

std::vector<uint32_t> FujiCamera::OpenTIDs() {
  std::lock_guard lock(mu_);
  return openTIDs_;
}

bool FujiCamera::LiveOpen() {
  std::lock_guard lock(mu_);
  return liveOpen_;
}

}  // namespace pelorin::ptptest
