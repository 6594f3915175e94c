/*
 * Gives a Responder the behaviour of a Sony camera under remote control, by hooks for the vendor
 * operations and for reading objects. The hooks act on a property store, a picture buffer and a
 * live view object, all under SonyCamera's own mu_, and the setters change the same state from the
 * test's side. A shutter press puts files in the buffer; the next property read reports their
 * number, and object reads take them out in order. The hooks hold this, so the SonyCamera must
 * stay alive while the Responder handles requests.
 */
#include "ptp/testing/sony.h"

#include "ptp/testing/dataset_builder.h"

namespace pelorin::ptptest {

namespace {

constexpr uint16_t kInvalidObjectHandle = 0x2009;
constexpr uint16_t kAccessDenied = 0x200F;
constexpr uint16_t kDeviceBusy = 0x2019;
constexpr uint16_t kInvalidParameter = 0x201D;

// The form follows from the values: 2 with a list, 0 without. It has to be set before values is
// moved from.
ptp::SonyProp prop(uint16_t code, uint16_t type, int64_t current, std::vector<int64_t> values = {}) {
  ptp::SonyProp p;
  p.Code = code;
  p.Type = type;
  p.Settable = true;
  p.Enabled = 1;
  p.Current = current;
  p.Form = values.empty() ? 0 : 2;
  p.Values = std::move(values);
  return p;
}

}  // namespace

// Runs from the shortest time to the longest, with 0 at the end. In the second group 13 stands for
// 13/10, that is 1.3 seconds.
std::vector<int64_t> SonyShutterLadder() {
  std::vector<int64_t> out;
  for (uint32_t d : {8000, 6400, 5000, 4000, 3200, 2500, 2000, 1600, 1250, 1000, 800, 640,
                     500,  400,  320,  250,  200,  160,  125,  100,  80,   60,   50,   40,
                     30,   25,   20,   15,   13,   10,   8,    6,    5,    4}) {
    out.push_back(SonySpeed(1, d));
  }
  // 0.3" to 30" in tenths of a second.
  for (uint32_t n : {3, 4, 5, 6, 8, 10, 13, 16, 20, 25, 32, 40, 50, 60, 80, 100, 130, 150, 200,
                     250, 300}) {
    out.push_back(SonySpeed(n, 10));
  }
  out.push_back(0);  // Bulb
  return out;
}

// Properties follow a 64-bit count in ascending code order. With secondList the value list is
// written twice, its count included: two UINT16 values take 2 + 4 = 6 bytes once and 12 in all.
std::vector<uint8_t> EncodeSonyProps(const std::map<uint16_t, ptp::SonyProp>& props, bool secondList) {
  Builder b;
  b.U64(props.size());
  for (const auto& [code, p] : props) {
    const auto v = [&](int64_t x) { b.Typed(p.Type, static_cast<uint64_t>(x), p.Str); };
    b.U16(p.Code).U16(p.Type).U8(p.Settable ? 1 : 0).U8(p.Enabled);
    v(p.Current);  // factory default
    v(p.Current);
    b.U8(p.Form);
    if (p.Form == 1) {
      v(p.Min);
      v(p.Max);
      v(p.Step);
    } else if (p.Form == 2) {
      for (int list = 0; list < (secondList ? 2 : 1); list++) {
        b.U16(static_cast<uint16_t>(p.Values.size()));
        for (int64_t x : p.Values) v(x);
      }
    }
  }
  return b.bytes;
}

// offset must be at least 8, since resize would cut into the two header fields below that. With
// offset 16 and a 4-byte jpeg there are 8 header bytes, 8 zeros and the picture at 16 to 19, 20
// bytes in all.
std::vector<uint8_t> SonyLiveObject(const std::vector<uint8_t>& jpeg, uint32_t offset) {
  Builder b;
  b.U32(offset).U32(static_cast<uint32_t>(jpeg.size()));
  b.bytes.resize(offset, 0);
  b.Raw(jpeg);
  return b.bytes;
}

std::map<uint16_t, ptp::SonyProp> SonyCamera::StandardProps() {
  std::map<uint16_t, ptp::SonyProp> m;
  const auto add = [&m](ptp::SonyProp p) { m[p.Code] = std::move(p); };
  add(prop(kSonyFNumber, ptp::kTypeUINT16, 560, {400, 560, 800, 1100}));
  add(prop(kSonyFocusMode, ptp::kTypeUINT16, 2, {1, 2, 3}));
  add(prop(kSonyShutterType, ptp::kTypeUINT8, 2, {2, 3}));
  add(prop(kSonyShutter, ptp::kTypeUINT32, SonySpeed(1, 60), SonyShutterLadder()));
  add(prop(kSonyFocusIndication, ptp::kTypeUINT8, 1));
  add(prop(kSonyBufferCount, ptp::kTypeUINT16, 0));
  add(prop(kSonyBattery, ptp::kTypeINT8, 80));
  add(prop(kSonyISO, ptp::kTypeUINT32, 100,
           {0xFFFFFF, 100, 200, 400, 800, 1600, 3200, 0x01000000 | 3200}));
  add(prop(kSonyLiveViewState, ptp::kTypeUINT8, 1));
  add(prop(kSonySaveDest, ptp::kTypeUINT16, 0x11));
  add(prop(kSonyFocusDrive, ptp::kTypeUINT8, 1));
  return m;
}

SonyCamera::SonyCamera(Responder& r) : props_(StandardProps()) {
  r.Manufacturer = "Sony Corporation";
  r.Model = "ILCE-7RM4";
  r.SerialNumber = "0123456789";
  r.VendorExtID = 0x11;
  r.VendorExtDesc = "Sony PTP Extensions";
  for (uint16_t op : {ptp::kOpSonySDIOConnect, ptp::kOpSonyGetExtDeviceInfo, ptp::kOpSonySetProp,
                      ptp::kOpSonyControl, ptp::kOpSonyAllProps}) {
    r.Operations.push_back(op);
  }
  // The DeviceInfo lists the store's codes (values are read with 0x9209).
  for (const auto& [code, p] : props_) {
    // These are copies made at construction. Later changes through Put, Remove or setProp stay in
    // props_ and don't reach the Responder's own properties.
    r.SetProperty(ptp::PropDesc{code, p.Type, p.Settable, p.Current, p.Str, p.Form, p.Min, p.Max, p.Step, p.Values});
  }
  shotFiles_ = {SonyPicture{"", 0xB101, std::vector<uint8_t>(64, 0xA5)}};
  live_ = SonyLiveObject({0xFF, 0xD8, 0xFF, 0xD9});
  // An empty vector is still a non-null Data, so the reply has a data phase of zero bytes.
  r.Hook(ptp::kOpSonySDIOConnect, [](const Request&) { return Answer{ptp::kRespOK, {}, Bytes({})}; });
  r.Hook(ptp::kOpSonyGetExtDeviceInfo, [this](const Request& q) { return extInfo(q); });
  r.Hook(ptp::kOpSonyAllProps, [this](const Request&) { return allProps(); });
  r.Hook(ptp::kOpSonySetProp, [this](const Request& q) { return setProp(q); });
  r.Hook(ptp::kOpSonyControl, [this](const Request& q) { return control(q); });
  // These two replace the standard handling, so objects added with AddObject can't be read through
  // them.
  r.Hook(ptp::kOpGetObjectInfo, [this](const Request& q) { return objectInfo(q); });
  r.Hook(ptp::kOpGetObject, [this](const Request& q) { return object(q); });
}

// extInfoFrom is the number of the first attempt that may succeed: with 3, attempts 1 and 2 are
// refused. The count isn't reset here, so earlier attempts are included.
void SonyCamera::SetHandshake(int extInfoFrom, bool only200) {
  std::lock_guard lock(mu_);
  extInfoFrom_ = extInfoFrom;
  only200_ = only200;
}

void SonyCamera::Put(const ptp::SonyProp& p) {
  std::lock_guard lock(mu_);
  props_[p.Code] = p;
}

void SonyCamera::Remove(uint16_t code) {
  std::lock_guard lock(mu_);
  props_.erase(code);
}

std::optional<ptp::SonyProp> SonyCamera::Get(uint16_t code) {
  std::lock_guard lock(mu_);
  auto it = props_.find(code);
  if (it == props_.end()) return std::nullopt;
  return it->second;
}

// The property must exist; at throws std::out_of_range otherwise. Unlike a write from the host,
// this ignores Settable, Enabled and IgnoreWrites.
void SonyCamera::SetCurrent(uint16_t code, int64_t v) {
  std::lock_guard lock(mu_);
  props_.at(code).Current = v;
}

void SonyCamera::IgnoreWrites(uint16_t code) {
  std::lock_guard lock(mu_);
  ignore_.insert(code);
}

void SonyCamera::SetShotFiles(std::vector<SonyPicture> files) {
  std::lock_guard lock(mu_);
  shotFiles_ = std::move(files);
}

void SonyCamera::AddToBuffer(SonyPicture p) {
  std::lock_guard lock(mu_);
  buffer_.push_back(std::move(p));
}

size_t SonyCamera::BufferSize() {
  std::lock_guard lock(mu_);
  return buffer_.size();
}

void SonyCamera::SetFocusResult(uint16_t v) {
  std::lock_guard lock(mu_);
  focusResult_ = v;
}

void SonyCamera::SetLiveObject(std::vector<uint8_t> obj) {
  std::lock_guard lock(mu_);
  live_ = std::move(obj);
}

void SonyCamera::BusyReads(int n) {
  std::lock_guard lock(mu_);
  busy_ = n;
}

void SonyCamera::FailReads(bool on) {
  std::lock_guard lock(mu_);
  failReads_ = on;
}

// Counts shutter presses from now: with n = 2 the first press takes a picture, the second answers
// code, and later ones work again. 0 turns it off.
void SonyCamera::RefuseShot(int n, uint16_t code) {
  std::lock_guard lock(mu_);
  refuseShotIn_ = n;
  refuseShotCode_ = code;
}

std::vector<int64_t> SonyCamera::ShotSpeeds() {
  std::lock_guard lock(mu_);
  return shotSpeeds_;
}

Answer SonyCamera::extInfo(const Request& req) {
  std::lock_guard lock(mu_);
  const uint32_t offered = req.Params.empty() ? 0 : req.Params[0];
  if (++extInfoTries_ < extInfoFrom_ || (only200_ && offered != 200)) {
    return Answer{kAccessDenied, {}, nullptr};
  }
  version_ = offered;
  // The camera's version, then (unused here) the property codes it offers.
  return Answer{ptp::kRespOK, {}, Bytes(Builder().U16(static_cast<uint16_t>(offered)).U32Array({}).bytes)};
}

Answer SonyCamera::allProps() {
  std::lock_guard lock(mu_);
  // Comes before the busy test, so failing reads don't use up the busy count.
  if (failReads_) return Answer{kAccessDenied, {}, nullptr};
  if (busy_ > 0) {
    busy_--;
    return Answer{kDeviceBusy, {}, nullptr};
  }
  if (auto it = props_.find(kSonyBufferCount); it != props_.end()) {
    // Refreshed here and not when a picture comes or goes, so Get may show an older number. Three
    // waiting pictures give 0x8003, an empty buffer plain 0.
    it->second.Current = buffer_.empty() ? 0 : int64_t(0x8000 | (buffer_.size() & 0x7FFF));
  }
  return Answer{ptp::kRespOK, {}, Bytes(EncodeSonyProps(props_, version_ >= 300))};
}

Answer SonyCamera::setProp(const Request& req) {
  std::lock_guard lock(mu_);
  const uint16_t code = req.Params.empty() ? 0 : static_cast<uint16_t>(req.Params[0]);
  auto it = props_.find(code);
  if (it == props_.end()) return Answer{};  // written blind, as a camera takes mode switches
  ptp::SonyProp& p = it->second;
  if (!p.Settable || p.Enabled != 1) return Answer{kAccessDenied, {}, nullptr};
  static const std::vector<uint8_t> none;
  ptp::Reader r(req.Data ? *req.Data : none);
  auto v = r.sonyValue(p.Type);
  // The value must fill the data exactly: a longer payload leaves Pos before the end and is
  // refused.
  if (r.Err() != nullptr || r.Pos() != (req.Data ? req.Data->size() : 0)) {
    return Answer{kInvalidParameter, {}, nullptr};
  }
  // An ignored code still answers OK, so the host can tell only by reading the value back.
  if (!ignore_.contains(code)) p.Current = v.Num;
  return Answer{};
}

Answer SonyCamera::control(const Request& req) {
  std::lock_guard lock(mu_);
  const uint16_t code = req.Params.empty() ? 0 : static_cast<uint16_t>(req.Params[0]);
  static const std::vector<uint8_t> none;
  const std::vector<uint8_t>& data = req.Data ? *req.Data : none;
  ptp::Reader r(data);
  // The focus step is read as signed, so negative steps are possible.
  const uint16_t type = code == kSonyFocusStep ? ptp::kTypeINT16 : ptp::kTypeUINT16;
  const int64_t v = r.sonyValue(type).Num;
  if (r.Err() != nullptr || r.Pos() != data.size()) return Answer{kInvalidParameter, {}, nullptr};
  const auto setIndication = [this](int64_t x) {
    if (auto it = props_.find(kSonyFocusIndication); it != props_.end()) it->second.Current = x;
  };
  switch (code) {
    case kSonyS1:
      // 2 means pressed, any other value released. Focus settles at once: the indication becomes
      // the configured result, and goes back to 1 on release.
      s1_ = v == 2;
      setIndication(s1_ ? focusResult_ : 1);
      return Answer{};
    case kSonyS2:
      if (v != 2) return Answer{};
      // Tested before anything is recorded, so a refused press leaves no speed and no file.
      if (refuseShotIn_ > 0 && --refuseShotIn_ == 0) return Answer{refuseShotCode_, {}, nullptr};
      if (auto it = props_.find(kSonyShutter); it != props_.end()) {
        shotSpeeds_.push_back(it->second.Current);
      } else {
        shotSpeeds_.push_back(0);
      }
      // Copied rather than moved, as the next shot delivers the same files again.
      for (const auto& f : shotFiles_) buffer_.push_back(f);
      return Answer{};
    case kSonyFocusStep: return Answer{};
    default: return Answer{kInvalidParameter, {}, nullptr};
  }
}

// Describes the oldest picture without removing it. A host that wants its name and size must ask
// before it reads the object, because afterwards the same handle means the next picture.
Answer SonyCamera::objectInfo(const Request& req) {
  std::lock_guard lock(mu_);
  const uint32_t h = req.Params.empty() ? 0 : req.Params[0];
  if (h != ptp::kSonyBufferObject || buffer_.empty()) return Answer{kInvalidObjectHandle, {}, nullptr};
  const SonyPicture& p = buffer_.front();
  return Answer{ptp::kRespOK, {}, Bytes(EncodeObjectInfo(Object{h, p.Name, p.Format, Bytes(p.Data)}))};
}

Answer SonyCamera::object(const Request& req) {
  std::lock_guard lock(mu_);
  const uint32_t h = req.Params.empty() ? 0 : req.Params[0];
  if (h == ptp::kSonyLiveViewObject) {
    if (live_.empty()) return Answer{kInvalidObjectHandle, {}, nullptr};
    // Copied, so the same frame can be read again until SetLiveObject changes it.
    return Answer{ptp::kRespOK, {}, Bytes(live_)};
  }
  if (h != ptp::kSonyBufferObject || buffer_.empty()) return Answer{kInvalidObjectHandle, {}, nullptr};
  // Reading the buffer object takes the picture out of the camera.
  SonyPicture p = std::move(buffer_.front());
  buffer_.pop_front();
  return Answer{ptp::kRespOK, {}, Bytes(std::move(p.Data))};
}

}  // namespace pelorin::ptptest
