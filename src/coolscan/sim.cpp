/*
 * Answers SCSI commands for a synthetic strip of negative film. Exec takes the mutex, counts the
 * opcode, checks the CDB and hands over to one handler, which returns a byte count and a sense.
 * Windows and tone curves must be stored before SCAN creates scan_; readImage then takes whole
 * lines from it until the last one drops it. Each pixel is computed from its position by sample
 * and corrected by calibrated, using per-pixel arrays that dark runs and the host can replace.
 * Vendor operations take two commands, one filling pending_ and one consuming it.
 */
#include "coolscan/sim.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "base/bytes.h"
#include "base/goarith.h"
#include "coolscan/commands.h"
#include "coolscan/simshared.h"

namespace pelorin::coolscan {

using namespace simshared;

namespace {

// The sensor's pseudo-random numbers: a 32-bit integer hash, and r(s) from
// -1 to 1 in steps of 1/10000.
uint32_t hash32(uint32_t s) {
  s *= 0x9E3779B1u;
  s ^= s >> 15;
  s *= 0x85EBCA77u;
  s ^= s >> 13;
  return s;
}
// The remainder runs from 0 to 20000, so both ends can occur and 10000 gives 0.
double rnd(uint32_t s) { return static_cast<double>(hash32(s) % 20001u) / 10000.0 - 1.0; }

// Dust spots on the strip: centre x, y and radius in millimetres.
struct Spot {
  double x, y, r;
};
constexpr Spot kDust[] = {{6, 12, 0.08}, {14, 20, 0.05}, {9, 50, 0.12}, {18, 120, 0.06}, {4, 170, 0.1}};

// The 28-byte vital product page D1; byte 5 bit 4 is hardware
// multi-sampling.
constexpr uint8_t kPageD1[28] = {0x06, 0xD1, 0x00, 0x18, 0x05, 0x42, 0x02, 0x06, 0x00, 0x00,
                                 0x0A, 0x00, 0x00, 0x00, 0x40, 0x09, 0x04, 0x00, 0x00, 0x00,
                                 0x01, 0x03, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00};

// The flash operations log: 4 pages of 32 KiB.
constexpr size_t kFlashLog = 131072;

}  // namespace

// Sizes follow from the resolution: at 2900 dpi the frame pitch is 1.5 * 2900 + 1 = 4351 units.
// pixels_ must be set before initService, which sizes the calibration arrays by it.
Sim::Sim(int model) {
  const bool ls2000 = model == ModelLS2000.value();
  model_ = ls2000 ? ModelLS2000 : ModelLS40;
  product_ = std::string(model_.Product());
  res_ = ls2000 ? 2700 : 2900;
  boundX_ = static_cast<uint32_t>(0.98 * res_);
  pitch_ = static_cast<uint32_t>(1.5 * res_) + 1;
  pixels_ = ls2000 ? 2592 : 2870;
  initService();
}

std::shared_ptr<Sim> NewSim(int model) { return std::make_shared<Sim>(model); }

std::string Sim::Transport() const { return model_ == ModelLS2000 ? "SCSI (simulated)" : "USB (simulated)"; }

void Sim::SetReissueOnce(bool on) {
  std::lock_guard lk(mu_);
  reissueOnce_ = on;
}
bool Sim::ReissueOnce() const {
  std::lock_guard lk(mu_);
  return reissueOnce_;
}
int Sim::Writes() const {
  std::lock_guard lk(mu_);
  return writes_;
}
// Copied under the lock, so the caller can walk the result while other threads send commands.
std::map<uint8_t, int> Sim::Commands() const {
  std::lock_guard lk(mu_);
  return commands_;
}
std::vector<uint8_t> Sim::FlashLog() const {
  std::lock_guard lk(mu_);
  return flashLog_;
}

// Fills the per-pixel response and a matching flat-field array for four channels. The gain is the
// inverse of the response with up to 1% of error left in, so a calibrated picture is nearly but
// not perfectly even.
void Sim::initService() {
  for (int i = 0; i < 4; ++i) {
    prnu_[i].resize(static_cast<size_t>(pixels_));
    shading_[i].resize(static_cast<size_t>(pixels_));
    for (int p = 0; p < pixels_; ++p) {
      // One seed per pixel and channel; the two offsets added below give response and gain
      // separate draws from it.
      const uint32_t base = static_cast<uint32_t>(p) * 104729u + static_cast<uint32_t>(i) * 7919u;
      const double prnu = 1 + 0.03 * rnd(base + 1299709u);
      const double gain = (1 + 0.01 * rnd(base + 2599418u)) / prnu;
      prnu_[i][p] = prnu;
      // Stored as the distance from unity in 1/4095 steps, so 0 means a gain of 1 and 1.01 gives
      // 40.95, rounded to 41. calibrated adds the 4095 back.
      shading_[i][p] = static_cast<int16_t>(base::RoundHalfAway(std::clamp(gain * 4095 - 4095, -32768.0, 32767.0)));
    }
    da_[i] = {static_cast<uint8_t>(96 + i), static_cast<uint8_t>(40 + i)};
  }
  darkMeasurement();
  // Three records of the operations log, in its 32-byte slot layout: start
  // mark, sequence, scan count, counters, adapter code, recorded error,
  // end mark.
  flashLog_.assign(kFlashLog, 0xFF);
  const uint32_t scans[3] = {1200, 1233, 1234};
  for (uint32_t n = 0; n < 3; ++n) {
    const size_t off = 32 * n;
    // Unused slots keep the 0xFF fill; a used one is zeroed first so that the bytes not set below
    // read 0.
    std::fill_n(flashLog_.begin() + static_cast<std::ptrdiff_t>(off), 32, 0);
    flashLog_[off] = 0xAA;
    put24(flashLog_, off + 1, n + 1);
    put24(flashLog_, off + 4, scans[n]);
    flashLog_[off + 17] = 9;  // adapter code
    // Only the last record carries an error. Its slot starts at 64, so the sense key lands at byte
    // 82.
    if (n == 2) {
      flashLog_[off + 18] = 4;     // sense key
      flashLog_[off + 19] = 0x60;  // ASC: light source calibration
      flashLog_[off + 20] = 0;
      flashLog_[off + 21] = 0x23;  // FRU: blue, step 3
    }
    flashLog_[off + 31] = 0x55;
  }
}

// Draws new black offsets of -6 to 6 counts. The run number is part of the seed, so a given run
// gives the same arrays every time, while the next run uses another seed. Arrays the host has sent
// are overwritten.
void Sim::darkMeasurement() {
  const uint32_t seed = static_cast<uint32_t>(darkRuns_ + 100) * 1299709u;
  for (int i = 0; i < 4; ++i) {
    black_[i].resize(static_cast<size_t>(pixels_));
    for (int p = 0; p < pixels_; ++p) {
      const uint32_t s = static_cast<uint32_t>(p) * 104729u + static_cast<uint32_t>(i) * 7919u + seed;
      black_[i][p] = static_cast<int16_t>(base::RoundHalfAway(6 * rnd(s)));
    }
  }
}

// Builds the default table on first use and keeps it, so a table sent by the host is what later
// calls return. With 6 frames it has 52 bytes: a length word of 50, the count 6, a zero byte and
// six 8-byte slots.
const std::vector<uint8_t>& Sim::frameTable() {
  if (frameTab_.empty()) {
    const size_t n = static_cast<size_t>(frames_);
    frameTab_.assign(n * 8 + 4, 0);
    put16(frameTab_, 0, static_cast<uint32_t>(n * 8 + 2));
    frameTab_[2] = static_cast<uint8_t>(n);
    for (size_t i = 0; i < n; ++i) {
      put32(frameTab_, 4 + 8 * i, static_cast<uint32_t>(i) * pitch_ * static_cast<uint32_t>(frames_));
      put16(frameTab_, 4 + 8 * i + 4, static_cast<uint32_t>(i * 8));  // perforation count
    }
  }
  return frameTab_;
}

// Maps a window's start line to the place on the strip it shows once the host has moved a frame
// through the table. Without a table, or on the LS-2000, y stays as it is.
int64_t Sim::placedY(uint32_t y) const {
  if (model_ != ModelLS40 || frameTab_.empty()) return y;
  // Slots from the table's frame count down to slot 1; a count larger than
  // the slots present is bounded by them (the host sends the table).
  const int64_t present = (static_cast<int64_t>(frameTab_.size()) - 4) / 8;
  // Counting down finds the last slot that starts at or before y. A 52-byte table has 6 slots, so
  // a count byte of 200 still starts at n = 5.
  for (int64_t n = std::min<int64_t>(frameTab_[2], present) - 1; n >= 1; --n) {
    const size_t off = 4 + 8 * static_cast<size_t>(n);
    const uint32_t start = base::BE32(frameTab_, off);
    if (start > y) continue;
    const uint32_t d = base::BE16(frameTab_, off + 4);
    const uint8_t e = frameTab_[off + 7];
    // An entry with its default perforation count and no sub-step has not been moved.
    if (d == 8 * n && e == 0) return y;
    // The slot's start is replaced by a position worked out from perforations and sub-steps, held
    // at 0 or above; the distance of y from the start is kept.
    const double moved = std::max((static_cast<double>(d) - 1) * unitsPerPerforation + e * unitsPerSubStep, 0.0);
    return static_cast<int64_t>(y) - start + static_cast<int64_t>(std::trunc(moved));
  }
  return y;
}

// The value depends only on the arguments and the fixed geometry, so reading the same spot again
// in the same pass gives the same number.
int Sim::sample(uint8_t c, int64_t X, int64_t Y, uint32_t exposure, int j) const {
  const double mm = 25.4 / res_;
  const double x = static_cast<double>(X) * mm;
  const double y = static_cast<double>(Y) * mm;
  const double pitch = pitch_ * mm;
  const double k = std::floor(y / pitch);
  const double yf = y - k * pitch;
  double t0 = 0;
  // Light passed by clear film, per channel code. Another code keeps 0, which leaves nothing but
  // the noise term.
  switch (c) {
    case 1: t0 = 0.8; break;
    case 2: t0 = 0.42; break;
    case 3: t0 = 0.24; break;
    case 9: t0 = 0.92; break;
    default: break;
  }
  double t = t0;
  const double u = x - 0.9;
  const double v = yf - 1.0;
  // Picture area of 24 by 36 mm within the frame; around it the film keeps its clear value t0.
  if (u >= 0 && u < 24 && v >= 0 && v < 36) {
    const double fy = v / 36;
    const double fx = u / 24;
    const double g = 0.25 + 0.6 * fx;
    double dr, dg, db;
    if (fy > 0.7) {
      // Six steps from 0.05 to 0.80: fy = 0.82 falls in step 2 and gives 0.35.
      dr = dg = db = 0.05 + 0.15 * std::floor((fy - 0.7) / 0.05);  // the step wedge
    } else if (std::hypot(fy - 0.3 - k * 0.1 / 6, fx - 0.5) < 0.18) {
      // The distance is taken in fractions of width and height, so on film the shape is an ellipse
      // with radii of 4.32 mm across and 6.48 mm along the strip.
      dr = 0.8, dg = 0.15, db = 0.12;  // a disc, a little lower in each frame
    } else {
      dr = g, dg = g, db = 1.1 * g;  // a horizontal gradient
    }
    double density = 0;
    switch (c) {
      case 1: density = 0.9 * dr; break;
      case 2: density = 0.9 * dg; break;
      case 3: density = 0.9 * db; break;
      case 9: density = 0.04 * dr; break;  // infrared sees almost no dye
      default: break;
    }
    // Brighter scene values let less light through, as on a negative. Channel 1 inside the disc
    // has density 0.72, so t falls from 0.8 to about 0.08.
    t = t0 * std::pow(10.0, -1.4 * density);
  }
  // Dust dims every channel alike, infrared included, where the picture itself hardly shows. The
  // spots use strip coordinates, so they do not repeat in each frame.
  for (const Spot& s : kDust) {
    // The box test only skips points that cannot lie inside the spot.
    if (std::fabs(y - s.y) < s.r && std::fabs(x - s.x) < s.r && std::hypot(x - s.x, y - s.y) < s.r) t *= 0.08;
  }
  // A thin wavy scratch, 0.05 mm wide along y; at x = 0 it lies at y = 50 mm. It too darkens all
  // channels.
  if (y > 40 && y < 75 && std::fabs((y - 40) - (2 * std::sin(0.5 * x) + 10) - 0.6 * x) < 0.025) t *= 0.15;
  // An exposure of 120000 is the unit and 60000 halves the signal; infrared ignores the exposure.
  const double f = c == 9 ? 1.0 : exposure / 120000.0;
  const double full = static_cast<double>((1 << bits_) - 1);
  // With 12 bits, clear film in channel 1 at unit exposure gives 4095 * 0.76, about 3112, with a
  // ripple of up to 8 counts. The pass number j shifts the ripple's phase, so averaging passes has
  // an effect.
  const double raw = full * (t * f * 0.95 + 0.002 * std::sin(311.7 * y + 917.3 * x + 7.1 * j));
  // The ripple can push dark values below 0, and a long exposure can exceed full scale.
  return static_cast<int>(std::trunc(std::clamp(raw, 0.0, full)));
}

int Sim::calibrated(uint8_t c, int64_t X, int raw) const {
  const int64_t p = X - 23;  // sensor pixel 0 sits at device column 23
  // Columns beside the sensor have no calibration entry: X = 22 gives p = -1 and must not index
  // the arrays.
  if (p < 0 || p >= pixels_) return raw;
  const int i = channelIndex(c);
  const size_t q = static_cast<size_t>(p);
  // Applies the pixel's response, subtracts its black offset, then scales by the flat-field gain.
  // Raw 2000 with response 1.03, black 4 and shading -119 gives 2056 * 3976 / 4095, rounded to
  // 1996.
  const double v =
      base::RoundHalfAway((raw * prnu_[i][q] - black_[i][q]) * (shading_[i][q] + 4095) / 4095);
  return static_cast<int>(std::clamp(v, 0.0, static_cast<double>((1 << bits_) - 1)));
}

// Unknown opcodes are refused before the length check, and the length check comes before any
// handler, because the handlers index the CDB without testing its size. Refused commands are
// counted too, except an empty CDB.
ExecResult Sim::Exec(std::span<const uint8_t> cdb, std::span<const uint8_t> out, std::span<uint8_t> in) {
  std::lock_guard lk(mu_);
  if (cdb.empty()) return {0, kInvalidOpcode, std::nullopt};
  const uint8_t op = cdb[0];
  ++commands_[op];
  auto reply = [&]() -> Reply {
    switch (op) {
      case opTestUnitReady:
      case opInquiry:
      case opModeSelect:
      case opReserve:
      case opRelease:
      case opScan:
      case opReceiveDiagnostic:
      case opSendDiagnostic:
      case opSetWindow:
      case opGetWindow:
      case opRead:
      case opSend:
      case opReadBuffer:
      case opAbort:
      case opExecute:
      case opSetOperation:
      case opGetParameter: break;
      default: return {0, kInvalidOpcode};
    }
    // A command shorter than its opcode's CDB is malformed.
    if (cdb.size() < cdbLength(op)) return {0, kInvalidField};
    switch (op) {
      case opTestUnitReady:
        // Only TEST UNIT READY looks at busy_, and each poll uses up one count. After EXECUTE sets
        // 2, two polls answer becoming ready and the third gives the real state.
        if (busy_ > 0) {
          --busy_;
          return {0, kBecomingReady};
        }
        return {0, loaded_ ? kGood : kNoFilm};
      case opInquiry: return inquiry(cdb, in);
      case opModeSelect:
      case opReserve:
      case opRelease: return {0, kGood};
      case opScan: return startScan(cdb, out);
      case opSetWindow: return setWindow(out);
      case opGetWindow: return getWindow(cdb, in);
      case opRead:
        if (cdb[2] == dtImage) return readImage(cdb, in);
        return readData(cdb, in);
      case opSend: return send(cdb, out);
      // Drops the running scan only; windows and tone curves stay for the next SCAN.
      case opAbort:
        scan_.reset();
        return {0, kGood};
      case opExecute: return execute();
      // A new announcement replaces one that was not executed.
      case opSetOperation:
        pending_.assign(1, cdb[2]);
        pending_.insert(pending_.end(), out.begin(), out.end());
        return {0, kGood};
      case opGetParameter: return getParameter(cdb, in);
      default: return service(cdb, out, in);
    }
  };
  const Reply r = reply();
  return {r.first, r.second, std::nullopt};
}

Sim::Reply Sim::inquiry(std::span<const uint8_t> cdb, std::span<uint8_t> in) {
  std::vector<uint8_t> b;
  if ((cdb[1] & 0x01) == 0) {
    b.assign(36, 0);
    const std::string vendor = "Nikon   ";
    std::string product = product_;
    // Padded or cut to 16 characters, so the copy below reads exactly the field's width.
    product.resize(16, ' ');
    std::memcpy(&b[8], vendor.data(), 8);
    std::memcpy(&b[16], product.data(), 16);
    std::memcpy(&b[32], "1.02", 4);
    return {deliver(in, b), kGood};
  }
  switch (cdb[2]) {
    case 0x00: b = {0x00, 0x00, 0x00, 0x03, 0x00, 0xC1, 0xD1}; break;
    case 0xC1: {
      b.assign(92, 0);
      // 0x58 is 88, the bytes that follow the 4-byte page header.
      b[3] = 0x58;
      const uint32_t res = static_cast<uint32_t>(res_);
      put16(b, 18, res);
      put16(b, 20, res);  // maximum X resolution
      put16(b, 22, res / 10);
      put32(b, 36, boundX_);
      put16(b, 40, res);
      put16(b, 42, res);  // maximum Y resolution
      put16(b, 44, res / 10);
      put32(b, 58, pitch_ * static_cast<uint32_t>(frames_));
      b[75] = static_cast<uint8_t>(frames_);
      put16(b, 78, 800);  // focus range 0..800
      b[82] = static_cast<uint8_t>(model_ == ModelLS30 ? 12 : bits_);
      break;
    }
    case 0xD1:
      b.assign(std::begin(kPageD1), std::end(kPageD1));
      // Adds bit 4 to 0x42 for the models whose windows setWindow accepts with more than one
      // sample.
      if (model_.value() >= 4) b[5] = 0x52;
      break;
    default: return {0, kInvalidField};
  }
  return {deliver(in, b), kGood};
}

// The data is an 8-byte header and one descriptor of 50 bytes, or 58 on the LS-40. Offsets into d
// count from the descriptor.
Sim::Reply Sim::setWindow(std::span<const uint8_t> out) {
  const bool plain = out.size() == 58 && out[7] == 50;
  const bool long40 = model_ == ModelLS40 && out.size() == 66 && out[7] == 58;
  if (!plain && !long40) return {0, kInvalidField};
  const std::span<const uint8_t> d = out.subspan(8);
  window w;
  w.resX = base::BE16(d, 2);
  w.resY = base::BE16(d, 4);
  w.x = base::BE32(d, 6);
  w.y = base::BE32(d, 10);
  w.w = base::BE32(d, 14);
  w.h = base::BE32(d, 18);
  w.bits = d[26];
  // The upper four bits hold the passes less one: 0x30 means 4.
  w.samples = (d[40] >> 4) + 1;
  w.kind = d[42];
  w.exposure[0] = base::BE32(d, 46);
  // A zero resX must stop here, since startScan and readImage divide by it; they test resY
  // themselves.
  const bool ok = w.resX != 0 && w.resX <= res_ && (w.bits == bits_ || w.bits == 8) && (d[41] & 0x01) != 0 &&
                  (w.samples <= 1 || model_.value() >= 4);
  if (!ok) return {0, kInvalidField};
  // Stored only after all checks, so a refused command leaves the earlier window in place.
  win_[d[0]] = w;
  return {0, kGood};
}

// The live form works even for a window that was not set and then reports exposure 0; the stored
// form needs the window.
Sim::Reply Sim::getWindow(std::span<const uint8_t> cdb, std::span<uint8_t> in) {
  const uint8_t id = cdb[5];
  const bool live = (cdb[9] & 0x40) != 0;
  const auto it = win_.find(id);
  if (!live && it == win_.end()) return {0, kInvalidField};
  const int ch = channelIndex(id);
  std::vector<uint8_t> b;
  if (!live) {
    b.assign(58, 0);
  } else if (model_ == ModelLS2000) {
    b.assign(69, 0);
    b[59] = da_[ch][0];
    b[60 + ch] = da_[ch][1];
    b[68] = 1;
  } else {
    b.assign(66, 0);
    b[59] = da_[ch][0];
    b[60] = da_[ch][1];
    b[65] = 1;
  }
  // Descriptor length without the header: 50, 58 or 61.
  b[7] = static_cast<uint8_t>(b.size() - 8);
  b[8] = id;
  put32(b, 54, it == win_.end() ? 0 : it->second.exposure[0]);
  return {deliver(in, b), kGood};
}

Sim::Reply Sim::startScan(std::span<const uint8_t> cdb, std::span<const uint8_t> out) {
  if (!loaded_) return {0, kNoFilm};
  // Tested after the film check, so the flag stays armed while no film is loaded. It is cleared
  // first, so the repeated SCAN goes through.
  if (reissueOnce_) {
    reissueOnce_ = false;
    return {0, kReissue};
  }
  // The data-out lists the window ids; each must be set, and each colour
  // channel needs its tone curve. An empty list starts nothing.
  if (out.empty() || out.size() != cdb[4]) return {0, kInvalidField};
  for (uint8_t id : out) {
    if (!win_.contains(id) || (id != chInfrared && !lut_.contains(id))) return {0, kInvalidField};
  }
  // The first window sets the geometry for all channels; the others add only their exposure.
  const window& w = win_.at(out[0]);
  // A Y resolution of 0 or above the optical one has no whole step between
  // lines, and a window narrower than one step has no pixels.
  if (w.resY == 0 || w.resY > res_) return {0, kInvalidField};
  // Whole device steps: 1000 dpi on a 2900 dpi sensor gives step 2, in effect 1450 dpi.
  const int64_t stepX = res_ / w.resX;
  const int64_t stepY = res_ / w.resY;
  simScan s;
  s.colors.assign(out.begin(), out.end());
  s.w = w.w / stepX;
  s.h = w.h / stepY;
  if (s.w == 0) return {0, kInvalidField};
  scan_ = std::move(s);
  busy_ = 1;
  return {0, kGood};
}

// Delivers the next whole lines of the scan. Width and line count stay as SCAN fixed them, while
// steps, samples and exposure come from the windows as they are now.
Sim::Reply Sim::readImage(std::span<const uint8_t> cdb, std::span<uint8_t> in) {
  if (!scan_) return {0, kSequenceError};
  simScan& s = *scan_;
  const window& w = win_.at(s.colors[0]);
  // The window may have been set again since SCAN; its steps must still be
  // whole.
  if (w.resY == 0 || w.resY > res_) return {0, kInvalidField};
  const int64_t stepX = res_ / w.resX;
  const int64_t stepY = res_ / w.resY;
  const int64_t ids = static_cast<int64_t>(s.colors.size());
  const int64_t T = cdbLength24(cdb);
  // Three channels of 1421 pixels in one pass make 8526 bytes, so a transfer of 17052 is two
  // lines.
  const int64_t L = ids * s.w * w.samples * 2;  // bytes per line
  if (L == 0 || T % L != 0) return {0, kInvalidField};
  const int64_t n = T / L;
  // Asking for more lines than are left is refused whole, not cut short.
  if (n < 1 || n > s.h - s.y || static_cast<int64_t>(in.size()) < T) return {0, kInvalidField};

  // Per channel: its code and its own window's exposure.
  std::vector<uint32_t> exposure(s.colors.size());
  for (size_t ci = 0; ci < s.colors.size(); ++ci) exposure[ci] = win_.at(s.colors[ci]).exposure[0];
  const int64_t y0 = placedY(w.y);
  uint8_t* line = in.data();
  for (int64_t ln = 0; ln < n; ++ln, line += L) {
    const int64_t Y = y0 + stepY * s.y;
    // Per pass, one run of w samples per channel, 16 bits big-endian.
    uint8_t* o = line;
    for (int j = 0; j < w.samples; ++j) {
      for (size_t ci = 0; ci < s.colors.size(); ++ci) {
        const uint8_t c = s.colors[ci];
        for (int64_t l = 0; l < s.w; ++l) {
          const int64_t X = stepX * l + w.x;
          const int v = calibrated(c, X, sample(c, X, Y, exposure[ci], j));
          *o++ = static_cast<uint8_t>(v >> 8);
          *o++ = static_cast<uint8_t>(v);
        }
      }
    }
    ++s.y;
  }
  // After the last line a further image READ answers the sequence error until a new SCAN.
  if (s.y >= s.h) scan_.reset();
  return {static_cast<int>(T), kGood};
}

Sim::Reply Sim::send(std::span<const uint8_t> cdb, std::span<const uint8_t> out) {
  switch (cdb[2]) {
    case dtToneCurve: {
      const size_t entries = size_t{1} << bits_;
      if (out.size() != entries * 2) return {0, kInvalidField};
      std::vector<uint16_t> t(entries);
      for (size_t k = 0; k < entries; ++k) t[k] = base::BE16(out, 2 * k);
      // startScan asks only whether a curve exists; the pixel values do not pass through it.
      lut_[cdb[4]] = std::move(t);
      return {0, kGood};
    }
    case dtBoundaries:
      // Accepted when it holds its own length; nothing is kept.
      if (out.size() > 3 && base::BE16(out, 0) == out.size()) return {0, kGood};
      return {0, kInvalidField};
    case dtFrameTable:
      // frameTable builds the default if needed, so there is a length to compare with. The count
      // byte is not checked here, which is why placedY bounds it.
      if (model_ != ModelLS40 || out.size() != frameTable().size()) return {0, kInvalidField};
      frameTab_.assign(out.begin(), out.end());
      return {0, kGood};
    case dtShading:
    case dtBlack: return sendCal(cdb, out);
    default: return {0, kInvalidField};
  }
}

Sim::Reply Sim::execute() {
  if (pending_.empty()) return {0, kInvalidField};
  // Taken out before it is examined, so an operation refused for short parameters must be
  // announced again. params points into op, which has to outlive it.
  const std::vector<uint8_t> op = std::move(pending_);
  pending_.clear();
  const std::span<const uint8_t> params = std::span<const uint8_t>(op).subspan(1);
  switch (op[0]) {
    case vopAutoFocus: focus_ = 512; break;
    case vopDark:
      ++darkRuns_;
      darkMeasurement();
      break;
    case vopSetFocus:
      // A zero byte, then the position.
      if (params.size() < 5) return {0, kInvalidField};
      // Position 300 arrives as 00 00 00 01 2C.
      focus_ = base::BE32(params, 1);
      break;
    case vopEject: loaded_ = false; break;
    case vopLoad: loaded_ = true; break;
    default: break;  // initialise, carriage moves: nothing to simulate
  }
  // Reached for unknown codes too, but not by a refused focus command.
  busy_ = 2;
  return {0, kGood};
}

Sim::Reply Sim::getParameter(std::span<const uint8_t> cdb, std::span<uint8_t> in) {
  const uint8_t code = cdb[2];
  if (!paramHasReply(code)) return {0, kInvalidField};
  // The value sits big-endian in bytes 1 to 4, so put16 at 3 fills its lower half: 400 reads 00 00
  // 01 90. Codes with a reply but no case below return zeros.
  std::vector<uint8_t> b(13, 0);
  switch (code) {
    case 0x40: put16(b, 3, 1234); break;  // scan motor position
    case 0x41: put16(b, 3, focus_); break;
    case 0x42: b[3] = 0x85; break;                 // frame 2, sub-position 5
    case 0xB3: put32(b, 1, 0xFFFFFFFDu); break;    // home offset -3
    case 0xC0: put16(b, 3, 1200); break;           // scan home
    case paramFocus: put32(b, 1, focus_); break;
    default: break;
  }
  return {deliver(in, b), kGood};
}

}  // namespace pelorin::coolscan
