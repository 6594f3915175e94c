/*
 * Speaks Sony's PTP extension over a Session: the connection handshake, property lists, property
 * writes and controls, objects and live-view frames. The Sony methods send one operation each,
 * apart from SonyConnect, and pass the returned bytes to free functions that can also be used
 * without a camera. Those parsers check lengths against the bytes present, because counts, offsets
 * and sizes all come from the camera. The label functions turn raw shutter, ISO and aperture
 * values into display text.
 */
#include "ptp/sony.h"

#include <chrono>

#include "base/bytes.h"
#include "base/format.h"

namespace pelorin::ptp {

using namespace std::chrono_literals;

namespace {

const base::Error ErrBadLiveView = base::Error::Sentinel("ptp: bad Sony live-view frame");

// GetExtDeviceInfo tries and the wait between them: about 3 s for a camera
// that is still switching into PC-remote mode.
constexpr int kExtInfoTries = 60;
// Sixty tries have 59 waits between them, 2.95 s in all.
constexpr auto kExtInfoWait = 50ms;

// A second form-2 list count is told from the next property's code by its
// size: property codes are 0x5000 and above.
constexpr uint16_t kSecondListMax = 512;

// Reads `n` typed values into out, stopping at the first error.
void readValues(Reader& r, uint16_t type, uint16_t n, std::vector<int64_t>& out) {
  // Values are appended as they are read, so those before an error stay in out; the caller has to
  // check the reader's error.
  for (uint16_t i = 0; i < n; i++) {
    int64_t v = r.sonyValue(type).Num;
    if (r.Err() != nullptr) return;
    out.push_back(v);
  }
}

}  // namespace

std::map<uint16_t, SonyProp> ParseSonyProps(std::span<const uint8_t> data) {
  std::map<uint16_t, SonyProp> out;
  if (data.size() < 8) throw ErrShortDataset;
  Reader r(data);
  // The count reserves nothing: a hostile count only runs the loop until the
  // bytes end.
  const uint64_t count = r.U64();
  // A list that ends on a property boundary before its count is reached stops here without an
  // error.
  for (uint64_t i = 0; i < count && r.Err() == nullptr && r.Pos() < data.size(); i++) {
    SonyProp p;
    p.Code = r.U16();
    p.Type = r.U16();
    p.Settable = r.U8() == 1;
    p.Enabled = r.U8();
    r.sonyValue(p.Type);  // factory default, not kept
    Reader::Value cur = r.sonyValue(p.Type);
    p.Current = cur.Num;
    p.Str = std::move(cur.Text);
    p.Form = r.U8();
    if (p.Form == 1) {
      p.Min = r.sonyValue(p.Type).Num;
      p.Max = r.sonyValue(p.Type).Num;
      p.Step = r.sonyValue(p.Type).Num;
    } else if (p.Form == 2) {
      readValues(r, p.Type, r.U16(), p.Values);
      if (r.Err() == nullptr && data.size() - r.Pos() >= 2) {
        // Looks ahead on a copy, so that r stays put when the two bytes are the next property's
        // code. A 7 is taken as a count, while 0x5007 (20487) is left for the next round.
        Reader peek = r;
        const uint16_t n = peek.U16();
        if (n < kSecondListMax) {
          r.U16();
          std::vector<int64_t> second;
          // Read even when the first list had values, since r must get past these bytes to reach
          // the next property.
          readValues(r, p.Type, n, second);
          if (p.Values.empty()) p.Values = std::move(second);
        }
      }
    }
    if (r.Err() != nullptr) break;  // the property is dropped
    out[p.Code] = std::move(p);
  }
  if (r.Err() != nullptr && out.empty()) throw *r.Err();
  return out;
}

std::span<const uint8_t> SonyLiveViewJPEG(std::span<const uint8_t> data) {
  if (data.size() < 8) throw ErrShortDataset;
  const uint64_t offset = base::LE32(data, 0);
  const uint64_t size = base::LE32(data, 4);
  // In 64 bits, so that offset + size cannot wrap.
  if (size < 4 || size > data.size() || offset > data.size() - size) throw ErrBadLiveView;
  // The size is at least 4 and the frame lies inside data, so both bytes exist.
  if (data[offset] != 0xFF || data[offset + 1] != 0xD8) throw ErrBadLiveView;
  return data.subspan(offset, size);
}

double SonyShutterSeconds(uint32_t v) {
  const uint32_t n = v >> 16, d = v & 0xFFFF;
  if (d == 0) return 0;
  return double(n) / double(d);
}

std::string SonyShutterLabel(uint32_t v) {
  const uint32_t n = v >> 16, d = v & 0xFFFF;
  // The whole value is tested before the denominator: 0 is Bulb, while 0x00050000 has a zero
  // denominator and gives "?".
  if (v == 0) return "Bulb";
  if (d == 0) return "?";
  // Comes before the tenths, so 1 over 10 prints as 1/10 and not as 0.1".
  if (n == 1 && d > 1) return base::Sprintf("1/%d", d);
  if (d == 10) {
    if (n % 10 == 0) return base::Sprintf("%d\"", n / 10);
    return base::Sprintf("%g\"", double(n) / 10);
  }
  if (n % d != 0) return base::Sprintf("%d/%d", n, d);
  return base::Sprintf("%d\"", n / d);
}

std::string SonyISOLabel(uint32_t v) {
  const uint32_t iso = v & 0xFFFFFF;
  // Tested before the suffix is added, so 0x01FFFFFF is plain "Auto".
  if (iso == 0xFFFFFF) return "Auto";
  std::string s = base::Sprintf("%d", iso);
  if (v >= 0x01000000) s += " (MFNR)";
  return s;
}

std::string SonyFLabel(uint32_t v) {
  if (v == 0 || v == 0xFFFE) return "--";
  if (v == 0xFFFD) return "closed";
  std::string s = base::Sprintf("f/%.1f", double(v) / 100);
  // 800 formats as f/8.0 and becomes f/8; 560 keeps its decimal as f/5.6.
  if (auto at = s.find(".0"); at != std::string::npos) s.erase(at, 2);
  return s;
}

Sony::Sony(std::unique_ptr<Session> s, base::Clock& clock) : s_(std::move(s)), clock_(clock) {}

void Sony::SonyConnect(uint16_t version) {
  for (uint32_t phase : {1u, 2u}) {
    try {
      s_->Do(kOpSonySDIOConnect, {phase, 0, 0}, std::nullopt, true);
    } catch (const base::Error& e) {
      throw base::Errorf("SDIO connect %d: %w", phase, e);
    }
  }
  bool answered = false;
  for (int i = 0; i < kExtInfoTries; i++) {
    // Waits before each try but the first, so neither a quick answer nor the final failure costs
    // an extra wait.
    if (i > 0) clock_.Sleep(base::Background(), kExtInfoWait);
    try {
      DoResult res = s_->Do(kOpSonyGetExtDeviceInfo, {version, 1}, std::nullopt, true);
      // The version takes two bytes; a shorter answer counts as a failed try.
      if (res.Data && res.Data->size() >= 2) {
        // Stored before phase 3, so it remains set if that phase fails.
        Version = base::LE16(*res.Data, 0);
        answered = true;
        break;
      }
    } catch (const base::Error&) {
      // A camera still switching modes refuses; try again.
    }
  }
  if (!answered) {
    throw base::Error("Sony camera didn't answer GetExtDeviceInfo (is it set to PC Remote?)");
  }
  try {
    s_->Do(kOpSonySDIOConnect, {3, 0, 0}, std::nullopt, true);
  } catch (const base::Error& e) {
    throw base::Errorf("SDIO connect 3: %w", e);
  }
}

std::map<uint16_t, SonyProp> Sony::AllProps() {
  DoResult res = s_->Do(kOpSonyAllProps, {}, std::nullopt, true);
  static const std::vector<uint8_t> none;
  // A reply without data is parsed as an empty list and throws ErrShortDataset.
  return ParseSonyProps(res.Data ? *res.Data : none);
}

void Sony::SetProp(uint16_t code, uint16_t type, uint64_t value) {
  std::vector<uint8_t> data = sonyEncode(type, value);
  s_->Do(kOpSonySetProp, {code}, std::move(data));
}

void Sony::Control(uint16_t code, uint16_t type, uint64_t value) {
  std::vector<uint8_t> data = sonyEncode(type, value);
  s_->Do(kOpSonyControl, {code}, std::move(data));
}

ptp::ObjectInfo Sony::ObjectInfo(uint32_t handle) {
  DoResult res = s_->Do(kOpGetObjectInfo, {handle}, std::nullopt, true);
  static const std::vector<uint8_t> none;
  ptp::ObjectInfo info;
  ParseObjectInfo(res.Data ? *res.Data : none, info);
  return info;
}

std::vector<uint8_t> Sony::Object(uint32_t handle) {
  DoResult res = s_->Do(kOpGetObject, {handle}, std::nullopt, true);
  if (!res.Data) return {};
  return std::move(*res.Data);
}

std::vector<uint8_t> Sony::LiveViewJPEG() {
  std::vector<uint8_t> obj = Object(kSonyLiveViewObject);
  auto jpeg = SonyLiveViewJPEG(obj);
  // jpeg is a view into obj, which ends with this function, so the bytes are copied out.
  return {jpeg.begin(), jpeg.end()};
}

}  // namespace pelorin::ptp
