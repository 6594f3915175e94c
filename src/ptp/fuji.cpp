/*
 * Drives a Fujifilm camera through standard PTP operations on one session, and decodes the values
 * it returns. The Fuji methods each send one or more requests and pass the returned bytes to the
 * parsers above them; the label functions need no session. Shutter labels build on
 * FujiShutterSeconds and a ladder of nominal times that is made once and shared. Errors from the
 * session reach the caller, except for a failed delete after a live-view frame.
 */
#include "ptp/fuji.h"

#include <cmath>

#include "base/bytes.h"
#include "base/format.h"

namespace pelorin::ptp {

namespace {

// Long shutter codes: 64,000,000 + 30k for k = 0..6.
constexpr uint32_t kLongBase = 64000000;
// Indexed by k, so it must keep one entry for each step of 30 from 0 to 180.
constexpr double kLongSeconds[] = {60, 120, 240, 480, 900, 1800, 3600};

// Returns a reference into res, or to a shared empty vector when there is no data. The result must
// therefore be a named variable that outlives the use of the bytes.
const std::vector<uint8_t>& dataOf(const DoResult& res) {
  static const std::vector<uint8_t> none;
  return res.Data ? *res.Data : none;
}

std::vector<double> buildLadder() {
  static constexpr double kDenominators[] = {32000, 25000, 20000, 16000, 13000, 10000, 8000, 6400, 5000,
                                             4000,  3200,  2500,  2000,  1600,  1250,  1000, 800,  640,
                                             500,   400,   320,   250,   200,   160,   125,  100,  80,
                                             60,    50,    40,    30,    25,    20,    15,   13,   10,
                                             8,     6,     5,     4,     3,     2};
  static constexpr double kSeconds[] = {0.4, 0.6, 0.8, 1,  1.3, 1.6, 2,  2.5, 3,  4,  5,
                                        6,   8,   10,  13, 15,  20,  25, 30,  40, 50, 60};
  std::vector<double> out;
  for (double d : kDenominators) out.push_back(1 / d);
  for (double s : kSeconds) out.push_back(s);
  return out;
}

}  // namespace

std::vector<FujiEvent> ParseFujiEvents(std::span<const uint8_t> data) {
  if (data.size() < 2) return {};
  const uint64_t count = base::LE16(data, 0);
  // A count of 2 needs 2 + 12 = 14 bytes. Bytes beyond the last entry are ignored.
  if (data.size() < 2 + 6 * count) return {};
  std::vector<FujiEvent> out;
  out.reserve(count);  // bounded by the bytes present, checked above
  for (uint64_t i = 0; i < count; i++) {
    const size_t at = 2 + 6 * i;
    out.push_back({base::LE16(data, at), base::LE32(data, at + 2)});
  }
  return out;
}

std::vector<uint32_t> ParseObjectHandles(std::span<const uint8_t> data) {
  if (data.size() < 4) throw ErrShortDataset;
  const uint64_t count = base::LE32(data, 0);
  // The subtraction cannot wrap because at least 4 bytes are known to be present. Unlike the event
  // list, a short handle list throws.
  if (data.size() - 4 < 4 * count) throw ErrShortDataset;
  std::vector<uint32_t> out;
  out.reserve(count);  // bounded by the bytes present, checked above
  for (uint64_t i = 0; i < count; i++) out.push_back(base::LE32(data, 4 + 4 * i));
  return out;
}

const std::vector<double>& FujiShutterLadder() {
  // Built on the first call; C++ guarantees that this happens once even with several threads.
  static const std::vector<double> ladder = buildLadder();
  return ladder;
}

double FujiShutterSeconds(uint32_t v) {
  if (v == 0 || v == 0xFFFFFFFF) return 0;
  if (v >= kLongBase) {
    const uint32_t d = v - kLongBase;
    // 64,000,060 gives d = 60 and index 2, so 240 s. A value that is not on a step, such as
    // 64,000,010, falls through and is read as microseconds.
    if (d % 30 == 0 && d <= 180) return kLongSeconds[d / 30];
  }
  return double(v) / 1e6;
}

std::string FujiShutterLabel(uint32_t v) {
  const double s = FujiShutterSeconds(v);
  if (s == 0) return "Bulb";
  // Must come before the ladder search: the ladder ends at 60 s and would pull longer times down
  // to it.
  if (s >= 120) return base::Sprintf("%dm", std::lround(s / 60));
  const auto& ladder = FujiShutterLadder();
  double c = ladder[0];
  // Distances are compared as logarithms, so being off by a given factor counts the same at 1/8000
  // as at 30 s. s is not zero here.
  double best = std::abs(std::log2(c / s));
  for (size_t i = 1; i < ladder.size(); i++) {
    const double dist = std::abs(std::log2(ladder[i] / s));
    // Strictly less, so on a tie the earlier entry stays.
    if (dist < best) {
      best = dist;
      c = ladder[i];
    }
  }
  // 1/3 lies below the limit and prints as a fraction, 0.4 prints in seconds, and 0.5 is excepted
  // so that it reads 1/2.
  if (c >= 0.35 && c != 0.5) return base::Sprintf("%g\"", c);
  return base::Sprintf("1/%d", std::lround(1 / c));
}

std::string FujiISOLabel(uint32_t v) {
  // Has to be tested first, since this value also has bits 30 and 31 set and would otherwise be
  // labelled as a ceiling.
  if (v == 0xFFFFFFFF) return "Auto";
  std::string s = base::Sprintf("%d", v & 0xFFFFFF);
  if (v & 0x40000000) s += " (ext)";
  if (v & 0x80000000) s = "Auto \u2264" + s;
  return s;
}

std::string FujiFLabel(uint32_t v) {
  if (v == 0 || v == 0xFFFF) return "--";
  std::string s = base::Sprintf("f/%.1f", double(v) / 100);
  // With one decimal, ".0" can only stand at the end: 1100 gives "f/11.0" and then "f/11", while
  // 560 stays "f/5.6".
  if (auto at = s.find(".0"); at != std::string::npos) s.erase(at, 2);
  return s;
}

Fuji::Fuji(std::unique_ptr<Session> s) : s_(std::move(s)) {}

ptp::PropDesc Fuji::PropDesc(uint16_t code) { return s_->PropDesc(code); }

uint16_t Fuji::PropU16(uint16_t code) {
  DoResult res = s_->Do(kOpGetDevicePropValue, {code}, std::nullopt, true);
  const auto& d = dataOf(res);
  if (d.size() < 2) throw ErrShortDataset;
  return base::LE16(d, 0);
}

void Fuji::SetProp(uint16_t code, uint16_t type, uint64_t value) { s_->SetPropValue(code, type, value); }

void Fuji::Action(uint16_t code) {
  try {
    SetProp(kFujiPropAction, kTypeUINT16, code);
    s_->Do(kOpInitiateCapture, {0, 0});
  } catch (const base::Error& e) {
    throw base::Errorf("action %#04x: %w", code, e);
  }
}

std::vector<FujiEvent> Fuji::Events() {
  DoResult res = s_->Do(kOpGetDevicePropValue, {kFujiPropChanged}, std::nullopt, true);
  return ParseFujiEvents(dataOf(res));
}

std::vector<uint32_t> Fuji::ObjectHandles() {
  DoResult res = s_->Do(kOpGetObjectHandles, {0xFFFFFFFF, 0, 0}, std::nullopt, true);
  return ParseObjectHandles(dataOf(res));
}

ptp::ObjectInfo Fuji::ObjectInfo(uint32_t handle) {
  DoResult res = s_->Do(kOpGetObjectInfo, {handle}, std::nullopt, true);
  ptp::ObjectInfo info;
  ParseObjectInfo(dataOf(res), info);
  return info;
}

std::vector<uint8_t> Fuji::Object(uint32_t handle) {
  DoResult res = s_->Do(kOpGetObject, {handle}, std::nullopt, true);
  if (!res.Data) return {};
  // Moves the bytes out of the local result, which saves copying a whole picture.
  return std::move(*res.Data);
}

void Fuji::DeleteObject(uint32_t handle) { s_->Do(kOpDeleteObject, {handle, 0}); }

void Fuji::StartLiveView(TID& out) { s_->DoTID(kOpInitiateOpenCapture, {0, 0}, out); }

void Fuji::StopLiveView(uint32_t tid) { s_->Do(kOpTerminateOpenCapture, {tid}); }

std::vector<uint8_t> Fuji::LiveViewJPEG() {
  // The info itself is not used, but if this request fails the error leaves here and the frame is
  // neither read nor deleted.
  ObjectInfo(kFujiLiveViewObject);
  std::vector<uint8_t> obj = Object(kFujiLiveViewObject);
  try {
    // Deleted before the frame is checked, so a bad frame is not left behind when the check below
    // throws.
    DeleteObject(kFujiLiveViewObject);
  } catch (const base::Error&) {
    // The next frame replaces it anyway.
  }
  // The size test comes first, so the two bytes are only read when they exist.
  if (obj.size() < 4 || obj[0] != 0xFF || obj[1] != 0xD8) {
    throw base::Errorf("ptp: bad Fujifilm live-view frame (%d bytes)", obj.size());
  }
  return obj;
}

}  // namespace pelorin::ptp
