/*
 * Sends Nikon's vendor operations over a PTP session and turns the replies into events, JPEG
 * frames, object details and display texts. The free functions keep no state: they parse bytes or
 * format a value. The class methods mostly send one operation through the owned session and pass
 * its data to one of those parsers. NikonInit fills VendorProps, which HasProp reads, so it
 * belongs before any HasProp call.
 */
#include "ptp/nikon.h"

#include <algorithm>
#include <cmath>

#include "base/bytes.h"
#include "base/format.h"
#include "ptp/sony.h"

namespace pelorin::ptp {

namespace {

const base::Error ErrNikonNoJPEG = base::Error::Sentinel("ptp: Nikon live-view frame has no JPEG");

constexpr uint16_t kRespDeviceBusy = 0x2019;
constexpr uint16_t kRespNikonNotReady = 0xA200;

// Offset of ObjectInfo's ParentObject field.
constexpr size_t kParentOffset = 38;

struct Prohibit {
  uint32_t mask;
  const char* text;
};
// Tested in this order: the first set bit names the reason.
constexpr Prohibit kProhibits[] = {
    {0x100, "battery exhausted"},
    {0x20000, "temperature too high"},
    {0x400000, "in mirror-up operation"},
    {0x20,
     "minimum aperture warning \u2014 lock the lens aperture ring at its smallest aperture (or use an E/G "
     "lens)"},
    {0x8000, "the camera is still processing a shot"},
    {0x80000000, "the exposure mode isn't P/A/S/M"},
    {0x200000, "shutter speed is Bulb"},
    {0x100000, "card unformatted"},
    {0x80000, "card error"},
    {0x1000, "an unretrieved picture is waiting in the camera's buffer"},
};
// Bit 24 is set while live view merely isn't running; it prohibits nothing.
constexpr uint32_t kProhibitHarmless = 0x1000000;

// These values are markers, not times. Read as a count of 1/10,000 s, 0xFFFFFFFD would come out as
// about 429497 seconds.
bool special(uint32_t v) {
  return v == kNikonShutterTime || v == kNikonShutterX200 || v == kNikonShutterBulb;
}

// "%.1f" without a trailing ".0", then a double quote: 1.5" and 30".
std::string secondsLabel(double x) {
  std::string s = base::Sprintf("%.1f", x);
  if (s.size() >= 2 && s.compare(s.size() - 2, 2, ".0") == 0) s.resize(s.size() - 2);
  return s + "\"";
}

// The result may refer into res, so res must outlive it; the callers keep res in a local for that
// reason. The static empty vector gives a reply without data something lasting to refer to.
const std::vector<uint8_t>& dataOf(const DoResult& res) {
  static const std::vector<uint8_t> none;
  return res.Data ? *res.Data : none;
}

}  // namespace

std::vector<NikonEvent> ParseNikonEvents(std::span<const uint8_t> data) {
  if (data.size() < 2) return {};
  const uint64_t count = base::LE16(data, 0);
  // Divides instead of multiplying the count. With 13 bytes, (13 - 2) / 6 is 1, so a count of 2 is
  // refused. The size test above keeps the subtraction from wrapping.
  if ((data.size() - 2) / 6 < count) return {};
  std::vector<NikonEvent> out;
  out.reserve(count);  // bounded by the bytes present, checked above
  for (uint64_t i = 0; i < count; i++) {
    const size_t at = 2 + 6 * i;
    out.push_back({base::LE16(data, at), base::LE32(data, at + 2)});
  }
  return out;
}

std::span<const uint8_t> NikonLiveViewJPEG(std::span<const uint8_t> data) {
  // data.size() stands for "not found", which no match can equal, as a match leaves at least three
  // bytes from its start.
  size_t start = data.size();
  for (size_t i = 0; i + 3 <= data.size(); i++) {
    if (data[i] == 0xFF && data[i + 1] == 0xD8 && data[i + 2] == 0xFF) {
      start = i;
      break;
    }
  }
  if (start == data.size()) throw ErrNikonNoJPEG;
  // The last FF D9; one before the start does not end this JPEG.
  for (size_t j = data.size() - 1; j > start; j--) {
    if (data[j - 1] == 0xFF && data[j] == 0xD9) return data.subspan(start, j + 1 - start);
  }
  return data.subspan(start);
}

NikonObjectInfo ParseNikonObjectInfo(std::span<const uint8_t> data) {
  ObjectInfo oi;
  ParseObjectInfo(data, oi);
  NikonObjectInfo out{oi.Format, oi.CompressedSize, 0, std::move(oi.Filename)};
  if (data.size() >= kParentOffset + 4) out.Parent = base::LE32(data, kParentOffset);
  return out;
}

bool IsNikonBusy(const base::Error& err) {
  return IsCode(err, kRespDeviceBusy) || IsCode(err, kRespNikonNotReady);
}

std::string NikonLiveViewProhibitReason(uint32_t bits) {
  for (const Prohibit& p : kProhibits) {
    if (bits & p.mask) return p.text;
  }
  // Bits missing from the table still count as a reason: 0x1000004 matches no entry, leaves 4
  // after masking and is reported with all its bits.
  if ((bits & ~kProhibitHarmless) == 0) return "";
  // base::Sprintf pads to eight digits after the 0x, so 4 gives 0x00000004, where C's printf would
  // count the prefix in the width.
  return base::Sprintf("code %#08x", bits);
}

double NikonShutterSeconds(uint32_t v) {
  if (special(v)) return 0;
  return SonyShutterSeconds(v);
}

double ExposureTimeSeconds(uint32_t v) {
  if (special(v)) return 0;
  return double(v) / 10000;
}

std::string NikonShutterLabel(uint32_t v) {
  switch (v) {
    case kNikonShutterTime: return "Time";
    case kNikonShutterX200: return "x200";
    case kNikonShutterBulb: return "Bulb";
  }
  const uint32_t n = v >> 16, d = v & 0xFFFF;
  if (d == 0) return "?";
  // Only a numerator of 1 is shown as a fraction, so 2/5 becomes 0.4" and 1/1 becomes 1".
  if (n == 1 && d > 1) return base::Sprintf("1/%d", d);
  return secondsLabel(double(n) / double(d));
}

std::string ExposureTimeLabel(uint32_t v) {
  if (v == kNikonShutterTime) return "Time";
  if (v == kNikonShutterBulb) return "Bulb";
  const double x = ExposureTimeSeconds(v);
  // Catches 0 and also x200, for which ExposureTimeSeconds returns 0; without it 1 / x below would
  // divide by zero.
  if (!(x > 0)) return "?";
  if (x < 0.3) return base::Sprintf("1/%d", std::lround(1 / x));
  return secondsLabel(x);
}

Nikon::Nikon(std::unique_ptr<Session> s) : s_(std::move(s)) {}

void Nikon::NikonInit() {
  if (Has(kOpNikonVendorProps)) {
    try {
      DoResult res = s_->Do(kOpNikonVendorProps, {}, std::nullopt, true);
      Reader r(dataOf(res));
      std::vector<uint16_t> codes = r.U16Array();
      // Stored only when the whole array could be read, so a truncated reply leaves no partial
      // list behind.
      if (r.Err() == nullptr) VendorProps = std::move(codes);
    } catch (const base::Error&) {
      // A camera without the list works with the DeviceInfo's properties.
    }
  }
  // Supports, not Has: Has is also true for an empty operation list, and start-up is sent only to
  // a camera that lists it.
  if (s_->Supports(kOpNikonStartup)) {
    try {
      s_->Do(kOpNikonStartup, {1});
    } catch (const base::Error&) {
      // Older bodies refuse it and work all the same.
    }
  }
}

bool Nikon::Has(uint16_t op) const {
  const auto& info = s_->Info();
  if (!info || info->Operations.empty()) return true;
  return s_->Supports(op);
}

bool Nikon::HasProp(uint16_t code) const {
  const auto& info = s_->Info();
  const bool noStandard = !info || info->DeviceProps.empty();
  if (noStandard && VendorProps.empty()) return true;
  // info is tested again because a camera without a DeviceInfo gets here once VendorProps has
  // entries.
  if (info && std::find(info->DeviceProps.begin(), info->DeviceProps.end(), code) != info->DeviceProps.end()) {
    return true;
  }
  return std::find(VendorProps.begin(), VendorProps.end(), code) != VendorProps.end();
}

std::vector<NikonEvent> Nikon::Events() {
  DoResult res = s_->Do(kOpNikonEvents, {}, std::nullopt, true);
  return ParseNikonEvents(dataOf(res));
}

std::vector<uint8_t> Nikon::LiveViewJPEG() {
  DoResult res = s_->Do(kOpNikonLiveView, {}, std::nullopt, true);
  auto jpeg = NikonLiveViewJPEG(dataOf(res));
  // Copies the frame, since jpeg only views res, which ends with this method.
  return {jpeg.begin(), jpeg.end()};
}

NikonObjectInfo Nikon::ObjectInfo(uint32_t handle) {
  DoResult res = s_->Do(kOpGetObjectInfo, {handle}, std::nullopt, true);
  return ParseNikonObjectInfo(dataOf(res));
}

std::vector<uint8_t> Nikon::Object(uint32_t handle) {
  DoResult res = s_->Do(kOpGetObject, {handle}, std::nullopt, true);
  if (!res.Data) return {};
  return std::move(*res.Data);
}

void Nikon::DeviceReady() { s_->Do(kOpNikonDeviceReady); }

}  // namespace pelorin::ptp
