// Sub-line super-resolution: a second scan with the scan motor's coil
// pattern moved two phases in RAM, so that the carriage stands about half a
// line further, then the motor put back; the two scans interleaved line by
// line (the second resampled to lie between the first's lines) and widened
// by Catmull-Rom interpolation.
//
// The motor change lives only in the scanner's RAM (never its flash): a
// power cycle clears it, which is what the user is told when putting it back
// fails.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <limits>

#include "base/bytes.h"
#include "base/format.h"
#include "base/goarith.h"
#include "coolscan/combine.h"
#include "coolscan/sampling.h"

namespace pelorin::coolscan {

const std::vector<subLineRAMEntry> subLineRAM{
    {ModelLS40, 0x404F1C, 0x403E82, -0.5, false},
    {ModelLS50, 0x40636E, 0x4052D4, -0.5, false},
    {ModelLS2000, 0x40646C, 0x406220, -0.5, true},
    {ModelLS4000, 0x4060E0, 0x404F44, -0.5, false},
};

const std::array<uint8_t, 16> coilPhases{0x30, 0x10, 0x24, 0x02, 0x07, 0x03, 0x25, 0x11,
                                         0x39, 0x19, 0x2D, 0x0B, 0x0E, 0x0A, 0x2C, 0x18};

const subLineRAMEntry* subLineFor(Model m) {
  for (const auto& e : subLineRAM) {
    if (e.Model == m) return &e;
  }
  return nullptr;
}

namespace {

constexpr int kParkPolls = 1200;
constexpr int kParkRun = 30;  // identical readings in a row that mean "at rest"
constexpr auto kParkPoll = std::chrono::milliseconds(100);
constexpr auto kUndoTimeout = std::chrono::seconds(120);
constexpr uint8_t kOpMoveCarriage = 0x40;
constexpr uint32_t kBacklash = 283;  // steps below the target the carriage approaches from
constexpr double kOffsetTolerance = 0.15;
constexpr int kOffsetSteps = 200;  // candidates per line

// An 11-tap Gaussian (exp(-(k-5)^2/4.5), normalised) over p, indices clamped.
std::vector<double> smooth(const std::vector<double>& p) {
  std::array<double, 11> w{};
  double sum = 0;
  for (int k = 0; k < 11; ++k) sum += w[static_cast<size_t>(k)] = std::exp(-double((k - 5) * (k - 5)) / 4.5);
  for (double& v : w) v /= sum;
  const auto n = static_cast<int64_t>(p.size());
  std::vector<double> out(p.size(), 0.0);
  for (int64_t i = 0; i < n; ++i) {
    double s = 0;
    for (int64_t k = 0; k < 11; ++k)
      s += w[static_cast<size_t>(k)] * p[static_cast<size_t>(std::clamp(i + k - 5, int64_t{0}, n - 1))];
    out[static_cast<size_t>(i)] = s;
  }
  return out;
}

}  // namespace

namespace {

// The four neighbours of position t in a sequence of n (indices clamped)
// and the fraction u past the second.
struct cubicTap {
  std::array<size_t, 4> i{};
  double u = 0;
};
cubicTap cubicAt(double t, int64_t n) {
  const double fk = std::floor(t);
  cubicTap c;
  for (int k = 0; k < 4; ++k) c.i[static_cast<size_t>(k)] = static_cast<size_t>(clampIndex(fk + k - 1, n));
  c.u = t - fk;
  return c;
}
// Catmull-Rom of the sequence v (element k at v[k * stride]) at a tap.
double cubic(const double* v, size_t stride, const cubicTap& c) {
  const double p0 = v[c.i[0] * stride], p1 = v[c.i[1] * stride], p2 = v[c.i[2] * stride], p3 = v[c.i[3] * stride];
  const double u = c.u;
  return p1 + 0.5 * u * ((p2 - p0) + u * ((2 * p0 - 5 * p1 + 4 * p2 - p3) + u * (3 * (p1 - p2) + p3 - p0)));
}

}  // namespace

double catmullRom(std::span<const double> v, double t) {
  const auto n = static_cast<int64_t>(v.size());
  if (n == 0) return 0;
  return cubic(v.data(), 1, cubicAt(t, n));
}

double lineOffset(const Image& first, const Image& second) {
  const std::vector<double> A = smooth(profile(first, false));
  const std::vector<double> B = smooth(profile(second, false));
  // Each profile is read within its own length (catmullRom clamps to B's).
  const auto n = static_cast<int64_t>(A.size());
  double best = 0, bestErr = std::numeric_limits<double>::infinity();
  for (int s = -kOffsetSteps; s <= kOffsetSteps; ++s) {
    const double o = static_cast<double>(s) / kOffsetSteps;
    double err = 0;
    for (int64_t j = 4; j <= n - 5; ++j) {
      const double d = A[static_cast<size_t>(j)] - catmullRom(B, static_cast<double>(j) - o);
      err += d * d;
    }
    if (err < bestErr) {
      bestErr = err;
      best = o;
    }
  }
  return best;
}

namespace {

// Widening: output sample j takes the row at (j + 0.5) * 0.5 - 0.5, the
// pixel-centre convention of a 2x resize. The taps depend only on j and the
// row length, so they are found once per image.
std::vector<cubicTap> widenTaps(size_t n) {
  std::vector<cubicTap> taps(2 * n);
  for (size_t j = 0; j < taps.size(); ++j) {
    taps[j] = cubicAt((static_cast<double>(j) + 0.5) * 0.5 - 0.5, static_cast<int64_t>(n));
  }
  return taps;
}
// Widens the row (element k at row[k * stride]) into dst (element j at
// dst[j * stride]), rounded half away from zero and limited to 0..top.
void widenInto(const double* row, size_t stride, const std::vector<cubicTap>& taps, double top, uint16_t* dst) {
  for (size_t j = 0; j < taps.size(); ++j) {
    const double v = base::RoundHalfAway(cubic(row, stride, taps[j]));
    dst[j * stride] = static_cast<uint16_t>(std::clamp(v, 0.0, top));
  }
}

}  // namespace

std::vector<uint16_t> widenRow(std::span<const double> row, int bits) {
  std::vector<uint16_t> out(2 * row.size());
  if (!row.empty()) widenInto(row.data(), 1, widenTaps(row.size()), std::ldexp(1.0, bits) - 1, out.data());
  return out;
}

Image InterleaveAt(const Image& first, const Image& second, double offset) {
  if (first.W != second.W || first.H != second.H) throw base::Error("interleave: the scans differ in size");
  const int W = first.W, H = first.H;
  const double dx = Register(first, second, 4).DX;
  const size_t N = static_cast<size_t>(W) * static_cast<size_t>(H);
  std::array<double, 3> g{1, 1, 1};
  for (size_t c = 0; c < 3; ++c) {
    double a = 0, b = 0;
    for (size_t p = 0; p < N; ++p) {
      a += first.Pix[3 * p + c];
      b += second.Pix[3 * p + c];
    }
    if (b != 0) g[c] = a / b;
  }
  const bool ir = !first.IR.empty() && !second.IR.empty();
  const double dy = 0.5 - offset;
  Image out;
  out.W = 2 * W;
  out.H = 2 * H;
  out.Bits = first.Bits;
  out.DPI = 2 * first.DPI;
  out.Exposure = first.Exposure;
  out.Focus = first.Focus;
  out.Pix.resize(4 * 3 * N);
  if (ir) out.IR.resize(4 * N);
  const double top = std::ldexp(1.0, first.Bits) - 1;
  // The intermediate plane: row 2i is the first scan's row i, row 2i + 1 the
  // second's resampled to lie between rows i and i + 1 of the first.
  const size_t rowLen = 3 * static_cast<size_t>(W);
  std::vector<double> mid(2 * 3 * N);
  std::vector<double> midIR(ir ? 2 * N : 0);
  // The horizontal taps of the resampled rows are the same for every row.
  const std::vector<axisTap> cols = columnTaps(W, dx);
  for (size_t i = 0; i < static_cast<size_t>(H); ++i) {
    double* even = mid.data() + rowLen * (2 * i);
    double* odd = even + rowLen;
    for (size_t k = 0; k < rowLen; ++k) even[k] = first.Pix[rowLen * i + k];
    const axisTap ay = tapAt(static_cast<double>(i) + dy, H);
    const uint16_t* r0 = second.Pix.data() + rowLen * static_cast<size_t>(ay.i0);
    const uint16_t* r1 = second.Pix.data() + rowLen * static_cast<size_t>(ay.i1);
    for (size_t x = 0; x < static_cast<size_t>(W); ++x) {
      for (size_t c = 0; c < 3; ++c) odd[3 * x + c] = g[c] * lerp2(r0, r1, cols[x], ay.t, 3, c);
    }
    if (ir) {
      const size_t w = static_cast<size_t>(W);
      for (size_t x = 0; x < w; ++x) midIR[w * 2 * i + x] = first.IR[w * i + x];
      const uint16_t* q0 = second.IR.data() + w * static_cast<size_t>(ay.i0);
      const uint16_t* q1 = second.IR.data() + w * static_cast<size_t>(ay.i1);
      for (size_t x = 0; x < w; ++x) midIR[w * (2 * i + 1) + x] = lerp2(q0, q1, cols[x], ay.t, 1, 0);
    }
  }
  const std::vector<cubicTap> taps = widenTaps(static_cast<size_t>(W));
  for (size_t r = 0; r < 2 * static_cast<size_t>(H); ++r) {
    for (size_t c = 0; c < 3; ++c)
      widenInto(mid.data() + rowLen * r + c, 3, taps, top, out.Pix.data() + 2 * rowLen * r + c);
    if (ir) {
      const size_t w = static_cast<size_t>(W);
      widenInto(midIR.data() + w * r, 1, taps, top, out.IR.data() + 2 * w * r);
    }
  }
  return out;
}

// ---- The motor ----

uint16_t Scanner::carriageParked(const base::Context& ctx) {
  const subLineRAMEntry* e = subLineFor(Model);
  if (e == nullptr) throw base::Error("sub-line super-resolution isn't known for this scanner");
  std::vector<uint8_t> last;
  int run = 0;
  for (int i = 0; i < kParkPolls; ++i) {
    if (i > 0 && !clock->Sleep(ctx, kParkPoll)) throw *ctx.Err();
    std::vector<uint8_t> now = ReadMemory(ctx, e->pos, 2);
    const std::vector<uint8_t> coil = ReadMemory(ctx, e->coil, 1);
    now.insert(now.end(), coil.begin(), coil.end());
    if (now.size() == 3 && now == last) {
      if (++run >= kParkRun) return static_cast<uint16_t>(now[0] << 8 | now[1]);
    } else {
      run = 0;
    }
    last = std::move(now);
  }
  throw base::Error("the scan carriage doesn't come to rest");
}

void Scanner::pokeCoils(const base::Context& ctx, int steps, int direction) {
  const subLineRAMEntry* e = subLineFor(Model);
  if (e == nullptr) throw base::Error("sub-line super-resolution isn't known for this scanner");
  const int d = e->rev ? -direction : direction;
  const std::vector<uint8_t> b = ReadMemory(ctx, e->coil, 1);
  const auto it = std::find(coilPhases.begin(), coilPhases.end(), b.at(0));
  if (it == coilPhases.end()) {
    throw base::Errorf("%#x holds %#02x, not a coil pattern - firmware not as analysed", e->coil, b[0]);
  }
  const int64_t i = it - coilPhases.begin();
  const int64_t n = static_cast<int64_t>(coilPhases.size());
  const int64_t k = ((i - int64_t{steps} * d) % n + n) % n;
  const uint8_t next = coilPhases[static_cast<size_t>(k)];
  WriteMemory(ctx, e->coil, std::span<const uint8_t>(&next, 1));
}

void Scanner::moveCarriage(const base::Context& ctx, uint32_t position) {
  const std::array<uint8_t, 11> params{kOpMoveCarriage,
                                       static_cast<uint8_t>(position >> 24),
                                       static_cast<uint8_t>(position >> 16),
                                       static_cast<uint8_t>(position >> 8),
                                       static_cast<uint8_t>(position),
                                       0,
                                       0,
                                       0,
                                       0,
                                       0,
                                       0};
  try {
    vendor(ctx, kOpMoveCarriage, params, 0);
  } catch (const base::Error& err) {
    throw base::Errorf("carriage move: %w", err);
  }
  ready(ctx, 0);
}

void Scanner::undoSubLine(uint16_t position) {
  // A context of its own: a cancelled scan must still put the motor back.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), kUndoTimeout, *clock);
  struct canceller {
    base::CancelFunc& f;
    ~canceller() { f(); }
  } done{cancel};
  carriageParked(ctx);
  pokeCoils(ctx, 2, -1);
  moveCarriage(ctx, position < 333 ? 50 : uint32_t{position} - kBacklash);
  carriageParked(ctx);
  moveCarriage(ctx, position);
  carriageParked(ctx);
}

Image Scanner::SubLine(const base::Context& ctx, const std::function<Image(const Request&)>& scan, const Request& req) {
  const subLineRAMEntry* e = subLineFor(Model);
  if (e == nullptr) throw base::Error("sub-line super-resolution isn't known for this scanner");
  // A DPI below 1 asks for the highest resolution.
  if (req.DPI > 0 && req.DPI < ResYMax) {
    throw base::Errorf("sub-line super-resolution works at full resolution (%d dpi)", ResYMax);
  }
  Request r1 = req;
  if (req.Progress) r1.Progress = [&req](double f) { req.Progress(f / 2); };
  Image first = scan(r1);
  uint16_t p = 0;
  try {
    p = carriageParked(ctx);
    pokeCoils(ctx, 2, 1);
  } catch (const base::Error& err) {
    throw base::Errorf("sub-line: %w", err);
  }
  Request r2 = req;
  if (req.Progress) r2.Progress = [&req](double f) { req.Progress(0.5 + f / 2); };
  // From here on the motor is offset: whatever the second scan does, it is
  // put back before anything is reported.
  Image second;
  std::exception_ptr failed;
  try {
    second = scan(r2);
  } catch (...) {
    failed = std::current_exception();
  }
  try {
    undoSubLine(p);
  } catch (const base::Error& err) {
    throw base::Errorf("sub-line: taking the carriage offset out: %w (power-cycle the scanner to clear it)", err);
  }
  if (failed) {
    try {
      std::rethrow_exception(failed);
    } catch (const base::Error& err) {
      throw base::Errorf("offset pass: %w", err);
    }
  }
  const double o = lineOffset(first, second);
  return InterleaveAt(first, second, std::abs(o - e->off) < kOffsetTolerance ? o : e->off);
}

}  // namespace pelorin::coolscan
