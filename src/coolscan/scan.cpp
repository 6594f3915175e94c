// Scanning: the scan rectangle of a frame, the frame boundaries, identity
// tone curves and one window per channel, the exposures the scanner
// applied, SCAN and the READs of the lines with hardware samples averaged
// as they are unpacked; and the scan image's TIFF and linear picture.

#include <algorithm>
#include <limits>
#include <cstring>

#include "base/format.h"
#include "base/sink.h"
#include "imgproc/image.h"
#include "imgproc/rawscan.h"
#include "coolscan/scanner.h"

namespace pelorin::coolscan {

namespace {

// Also the most that byte 48 of the window descriptor can hold: it carries (samples - 1) * 16, so
// 16 samples give 240 and 17 would give 256, which wraps to 0.
constexpr int kMaxSamples = 16;
// Used when LinesPerRead is not set to a positive number.
constexpr int kLinesPerRead = 64;
// Upper limit in bytes of one READ. A device that reports its own MaxTransfer can only lower it.
constexpr uint32_t kMaxRead = 262144;
// Counts the repeats after the first SCAN, so the command goes out at most 9 times.
constexpr int kMaxReissues = 8;
// The largest window a scan accepts: far beyond any real frame (a full
// LS-5000 frame is about 2^23.5 pixels), but small enough that the image of
// a window named by the caller cannot exhaust memory.
constexpr int64_t kMaxPixels = int64_t{1} << 28;

// Each side is below 2^32, so the product is taken only once both are known
// to be small.
bool tooLarge(const scanGeometry& g) { return g.W > kMaxPixels || g.H > kMaxPixels || g.W * g.H > kMaxPixels; }

// Used for the waits that follow an abort. They must run to their end even when the caller's
// context is already cancelled.
const base::Context kNever = base::Background();

bool isLS8000(Model m) { return m == ModelLS8000 || m == ModelLS9000; }

// Multi-byte fields are big-endian. The buffer must already reach past the last byte written, as
// nothing is checked here, and bits of v above the low 16 are dropped.
void put16(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  b[at] = static_cast<uint8_t>(v >> 8);
  b[at + 1] = static_cast<uint8_t>(v);
}
void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  b[at] = static_cast<uint8_t>(v >> 24);
  b[at + 1] = static_cast<uint8_t>(v >> 16);
  b[at + 2] = static_cast<uint8_t>(v >> 8);
  b[at + 3] = static_cast<uint8_t>(v);
}

// The sizes of one line of image data (read steps 1 and 2): B bytes of one
// sample of all channels (padded to 512 on the LS-50 and LS-5000), P bytes
// of a later sample of the LS-5000's infrared layout, D bytes per line.
struct lineLayout {
  // D counts every sample of all channels with their padding, so it is the step from one line to
  // the next in the read buffer. P stays 0 outside the infrared layout.
  int64_t B = 0, P = 0, D = 0;
  bool ls5000IR = false;
};

// Multiples of 512 stay as they are: 30 becomes 512, 512 stays 512 and 8000 becomes 8192.
int64_t roundUp512(int64_t v) { return (v + 511) / 512 * 512; }

// k is the number of channels and n the samples per pixel, at 2 bytes each. An LS-5000 with W =
// 100, k = 4 and n = 3 has B = 800 padded to 1024 and P = 600 padded to 1024, so D = 1024 + 2 *
// 1024 = 3072. The later samples have no infrared, hence 6 * W instead of 8 * W. scan and read
// must both size lines through this function, or the check made before the scan would not match
// the transfers.
lineLayout layoutOf(Model m, int64_t W, int k, int n) {
  lineLayout l;
  const int64_t b = 2 * k * W;
  l.B = (m == ModelLS50 || m == ModelLS5000) ? roundUp512(b) : b;
  l.D = n * l.B;
  if (m == ModelLS5000 && n >= 2 && k == 4) {
    l.ls5000IR = true;
    l.P = roundUp512(6 * W);
    l.D = l.B + (n - 1) * l.P;
  }
  return l;
}

}  // namespace

uint32_t clampExp(uint32_t e) { return std::clamp(e, kMinExposure, kMaxExposure); }

// Saturates instead of wrapping: a negative value becomes 0 and one past 32 bits becomes the
// largest uint32_t.
uint32_t clampUnits(int64_t v) {
  return static_cast<uint32_t>(std::clamp<int64_t>(v, 0, std::numeric_limits<uint32_t>::max()));
}

bool Scanner::byFrames() const { return Model.ls40Family() && Frames >= 2; }

// The distance between the starts of two frames. On the LS-40 family with several frames it is
// BoundY, unless that is 0.
uint32_t Scanner::framePitch() const { return byFrames() && BoundY != 0 ? BoundY : FramePitch; }

// Returns {x, y, width, height} in device units. The order of the tests matters: a Frame below 1
// means the caller's own window, a holder with fewer than two frames always gives the full area,
// and the LS-8000 and LS-9000 tile by BoundY and ignore Offset, Height and Across.
std::array<uint32_t, 4> Scanner::frameRect(const Request& req) const {
  if (req.Frame < 1) return req.Window;
  if (Frames < 2) return {0, 0, BoundX, BoundY};
  if (isLS8000(Model)) return {0, static_cast<uint32_t>(req.Frame - 1) * BoundY, BoundX, BoundY};
  // Computed in 64 bits so that a negative offset can be clamped instead of wrapping. With a pitch
  // of 4200, frame 2 and offset -100 give 4100, while frame 1 and offset -100 give 0.
  const int64_t y = std::max<int64_t>(0, req.Offset + int64_t{framePitch()} * (req.Frame - 1));
  const uint32_t tile = std::min(BoundY, FramePitch);
  // Height can only shorten the frame. Zero, a negative value or one at or past the tile leaves
  // the whole tile.
  const uint32_t h = req.Height >= 1 && static_cast<uint32_t>(req.Height) < tile ? static_cast<uint32_t>(req.Height)
                                                                                  : tile;
  uint32_t x = 0, w = BoundX;
  // Across is {start, width}. It counts only with a nonzero width and a start inside the area,
  // which also keeps the subtraction below from wrapping. With BoundX = 3000, {1000, 9000} is cut
  // to x = 1000 and w = 2000.
  if (req.Across[1] != 0 && req.Across[0] < BoundX) {
    x = req.Across[0];
    w = std::min(BoundX - req.Across[0], req.Across[1]);
  }
  return {x, static_cast<uint32_t>(y), w, h};
}

std::pair<uint32_t, uint32_t> Scanner::FrameCentre(const Request& req) const {
  const auto r = frameRect(req);
  return {r[0] + r[2] / 2, r[1] + r[3] / 2};
}

// Turns a request into whole device steps: s and t are the units per pixel across and down, W and
// H the image size in pixels. The division rounds down, so the resolution delivered can be higher
// than asked: 1000 dpi of 2900 gives s = 2, which is 1450 dpi.
scanGeometry Scanner::geometry(const Request& req) const {
  scanGeometry g;
  g.s = req.DPI >= 1 ? std::max(1, ResXMax / req.DPI) : 1;
  // Keeps the step from going below the scanner's lowest resolution: 50 dpi of 2900 would be a
  // step of 58, but a minimum of 181 limits it to 16.
  if (ResXMin > 0) g.s = std::min(g.s, std::max(1, ResXMax / ResXMin));
  const auto r = frameRect(req);
  g.x = r[0];
  g.y = r[1];
  g.w = r[2];
  g.h = r[3];
  // The vertical step follows the horizontal one in the ratio of the two maximum resolutions, so
  // pixels stay about square.
  g.t = ResXMax > 0 ? std::max(1, g.s * ResYMax / ResXMax) : 1;
  g.H = g.h / static_cast<uint32_t>(g.t);
  // Lines asked of the scanner, as opposed to lines kept in the image: the LS-8000 and LS-9000 are
  // asked for one more than H.
  g.L = g.H + (isLS8000(Model) ? 1 : 0);
  g.W = g.w / static_cast<uint32_t>(g.s);
  return g;
}

// Prepares the scanner and then runs scan, which does the work. Waiting for readiness comes first,
// then the nominal exposures of the LS-8000 and LS-9000, then the frames.
Image Scanner::Scan(const base::Context& ctx, const Request& req) {
  if (req.Frame < 1) {
    // Refused before anything is sent: the caller's window sizes the image.
    const scanGeometry g = geometry(req);
    if (tooLarge(g)) throw base::Errorf("scan window too large (%dx%d pixels)", g.W, g.H);
  }
  ready(ctx, 0);
  if (isLS8000(Model)) {
    inquire();
    // Read until it succeeds once. A failure or a zero in any channel leaves nominalRead false, so
    // the next Scan tries again and this one goes on with the nominal values it has.
    if (!nominalRead) {
      try {
        const auto e = exposures(ctx);
        if (e[0] != 0 && e[1] != 0 && e[2] != 0) {
          nominal = e;
          nominalRead = true;
        }
      } catch (const base::Error&) {
      }
    }
  }
  RestoreFrames(ctx);
  return scan(ctx, req);
}

// Checks everything that can be refused without the scanner, then sends boundaries, curves and
// windows, reads back the exposures, starts the scan and reads the lines.
Image Scanner::scan(const base::Context& ctx, const Request& req) {
  const scanGeometry g = geometry(req);
  if (g.W <= 0 || g.H == 0) throw base::Error("empty scan window");
  if (tooLarge(g)) throw base::Errorf("scan window too large (%dx%d pixels)", g.W, g.H);
  std::array<uint32_t, 3> e{};
  // A zero exposure asks for the channel's default. The clamp comes after that choice, so 0 is
  // never raised to the minimum.
  for (size_t c = 0; c < 3; ++c) e[c] = clampExp(req.Exposure[c] != 0 ? req.Exposure[c] : kDefaultExposure[c]);
  // More than one sample needs a scanner with MultiRead or a request that forces it. Otherwise the
  // count falls back to 1 without an error.
  const int n = req.Samples < 2 || !(MultiRead || req.ForceMultiSample) ? 1 : std::min(req.Samples, kMaxSamples);
  std::vector<uint8_t> ids{chRed, chGreen, chBlue};
  if (req.IR) ids.push_back(chInfrared);
  const int k = static_cast<int>(ids.size());

  // A line that does not fit one transfer is refused before the scanner is
  // told anything.
  const lineLayout lay = layoutOf(Model, g.W, k, n);
  int64_t M = kMaxRead;
  // The limit is optional: a device without this interface, or one that reports 0 or less, leaves
  // kMaxRead in force.
  if (const auto* mt = dynamic_cast<const maxTransferDevice*>(dev.get())) {
    const int64_t m = mt->MaxTransfer();
    if (m > 0 && m < M) M = m;
  }
  if (M < lay.D) {
    throw base::Errorf(
        "one scan line is %d bytes, more than the SCSI adapter transfers at once (%d): use fewer samples or a lower "
        "resolution",
        lay.D, M);
  }

  if (!isLS8000(Model)) {
    try {
      setBoundary(ctx, req.Offset);
    } catch (const base::Error& err) {
      throw base::Errorf("set frame boundaries: %w", err);
    }
  }
  try {
    sendLUT(ctx, ids);
  } catch (const base::Error& err) {
    throw base::Errorf("send curve: %w", err);
  }
  std::array<uint32_t, 3> we = e;
  if (nominal[0] != 0) {
    for (size_t c = 0; c < 3; ++c) {
      // Scales the request from the default exposure to this scanner's nominal one: 120000 with a
      // nominal of 240000 and a default of 120000 sends 240000. The product can pass 32 bits, so
      // it is taken in 64.
      we[c] = static_cast<uint32_t>(uint64_t{e[c]} * nominal[c] / kDefaultExposure[c]);
    }
  }
  window w;
  w.resX = ResXMax / g.s;
  w.resY = ResYMax / g.t;
  w.x = g.x;
  w.y = g.y;
  // Built from whole pixels, not from g.w, so units that do not fill a pixel are left out: 11
  // units at step 2 ask for 10.
  w.w = static_cast<uint32_t>(g.s * g.W);
  // Uses L, so the extra line is asked for here although the image has only H lines.
  w.h = static_cast<uint32_t>(g.t * g.L);
  w.bits = MaxBits;
  w.samples = n;
  w.kind = 1;
  w.exposure = we;
  setWindow(ctx, ids, w);
  std::array<uint32_t, 3> applied{};
  try {
    applied = exposures(ctx);
  } catch (const base::Error&) {
    // A scanner that refuses GET WINDOW does not stop the scan. The values sent stand in for the
    // ones applied.
    applied = we;
  }
  // Undoes the scaling above, so Image::Exposure is in the same units as Request::Exposure. A
  // channel with a nominal of 0 is recorded as 0, as it cannot be divided by.
  if (nominal[0] != 0) {
    for (size_t c = 0; c < 3; ++c) {
      applied[c] =
          nominal[c] != 0 ? static_cast<uint32_t>(uint64_t{applied[c]} * kDefaultExposure[c] / nominal[c]) : 0;
    }
  }
  start(ctx, ids);
  Image img;
  img.W = static_cast<int>(g.W);
  img.H = static_cast<int>(g.H);
  img.Bits = MaxBits;
  img.DPI = ResXMax / g.s;
  img.Pix.assign(static_cast<size_t>(3 * g.W * g.H), 0);
  if (req.IR) img.IR.assign(static_cast<size_t>(g.W * g.H), 0);
  img.Exposure = applied;
  // Catches everything, since the progress callback and the context check can throw too. The
  // scanner must not be left in the middle of a scan.
  try {
    read(ctx, img, k, n, req.Progress);
  } catch (...) {
    Abort();
    throw;
  }
  // read fetches H of the H + 1 lines asked for, so even a good scan is ended with an abort and a
  // wait for readiness. If that wait fails, the finished image is lost to the caller.
  if (isLS8000(Model)) {
    Abort();
    try {
      ready(kNever, statusNoFilm);
    } catch (const base::Error& err) {
      throw base::Errorf("after the scan: %w", err);
    }
  }
  return img;
}

// The list is a 4-byte header, with its length and twice the frame count, and then 16 bytes per
// frame. A holder that reports no frames still gets one entry, so six frames take 100 bytes and
// none takes 20.
void Scanner::setBoundary(const base::Context& ctx, int offset) {
  const int n = std::max(Frames, 1);
  const size_t len = 16 * static_cast<size_t>(n) + 4;
  std::vector<uint8_t> b(len);
  put16(b, 0, static_cast<uint32_t>(len));
  b[2] = static_cast<uint8_t>(n);
  b[3] = static_cast<uint8_t>(n);
  // Sets the length of a frame, while framePitch() sets the distance between starts. The two can
  // differ: starts 26106 apart with a pitch of 4351 make each frame end 4350 after its start.
  const uint32_t pitch = FramePitch != 0 ? FramePitch : BoundY;
  for (int i = 0; i < n; ++i) {
    const auto first = static_cast<uint32_t>(std::max<int64_t>(0, offset + int64_t{i} * framePitch()));
    const size_t at = 4 + 16 * static_cast<size_t>(i);
    put32(b, at, first);
    // Last positions are inclusive, hence the - 1 here and for the width. The four bytes at at + 4
    // stay 0.
    put32(b, at + 8, first + pitch - 1);
    put32(b, at + 12, BoundX - 1);
  }
  // Boundaries are sent with byte 5 = 3 and no ready wait of dataCmd.
  cmd(ctx, cdbSend(dtBoundaries, 0, static_cast<uint32_t>(len)), b, {}, 0);
}

// Entry i holds i, so the curve changes nothing. It has 2^MaxBits entries of two bytes, 8192 bytes
// for 12 bits, and each channel gets its own copy.
void Scanner::sendLUT(const base::Context& ctx, std::span<const uint8_t> ids) {
  if (!Model.HasLUT()) return;
  const size_t n = size_t{1} << MaxBits;
  std::vector<uint8_t> curve(2 * n);
  for (size_t i = 0; i < n; ++i) put16(curve, 2 * i, static_cast<uint32_t>(i));
  for (uint8_t id : ids) dataCmd(ctx, cdbSend(dtToneCurve, id, static_cast<uint32_t>(curve.size())), curve, {});
}

// Sends one SET WINDOW per channel, differing only in the channel id and the exposure. Each buffer
// is an 8-byte header and a descriptor of 50 bytes, or 58 on an LS-40 with customCal; bytes not
// set below stay 0.
void Scanner::setWindow(const base::Context& ctx, std::span<const uint8_t> ids, const window& w) {
  const size_t desc = Model == ModelLS40 && customCal ? 58 : 50;
  const uint8_t ctl = Model == ModelLS30 || Model == ModelLS2000 ? 0x00 : 0x80;
  const uint8_t b49 = Model == ModelLS50 || Model == ModelLS5000 ? 0x01 : 0x81;
  for (size_t i = 0; i < ids.size(); ++i) {
    std::vector<uint8_t> b(desc + 8);
    b[7] = static_cast<uint8_t>(desc);
    b[8] = ids[i];
    put16(b, 10, static_cast<uint32_t>(w.resX));
    put16(b, 12, static_cast<uint32_t>(w.resY));
    put32(b, 14, w.x);
    put32(b, 18, w.y);
    put32(b, 22, w.w);
    put32(b, 26, w.h);
    b[33] = 0x05;
    b[34] = static_cast<uint8_t>(w.bits);
    b[48] = static_cast<uint8_t>(w.samples >= 1 ? (w.samples - 1) * 16 : 0);
    b[49] = b49;
    b[50] = w.kind;
    b[51] = w.samples > 1 ? 0x10 : 0x02;
    b[52] = 0x02;
    b[53] = 0xFF;
    // The exposure is picked by position in ids, not by channel id, so callers must list red,
    // green and blue first and infrared last.
    if (i < 3 && ids[i] != chInfrared) put32(b, 54, w.exposure[i]);
    try {
      cmd(ctx, cdbSetWindow(static_cast<uint32_t>(b.size()), ctl), b, {}, 0);
    } catch (const base::Error& e) {
      throw base::Errorf("set window: %w", e);
    }
  }
}

// Asks for the windows one by one and takes the big-endian exposure from bytes 54 to 57, where
// setWindow puts it. A failing command throws and no partial result is returned.
std::array<uint32_t, 3> Scanner::exposures(const base::Context& ctx) {
  std::array<uint32_t, 3> out{};
  const std::array<uint8_t, 3> ids{chRed, chGreen, chBlue};
  for (size_t c = 0; c < 3; ++c) {
    std::vector<uint8_t> r(58);
    cmd(ctx, cdbGetWindow(ids[c], 58, 0x00), {}, r, 0);
    out[c] = static_cast<uint32_t>(r[54]) << 24 | static_cast<uint32_t>(r[55]) << 16 |
             static_cast<uint32_t>(r[56]) << 8 | r[57];
  }
  return out;
}

// Sends SCAN and repeats it while the scanner asks for that. An error from the first SCAN is
// thrown without an abort; an error after a reissue request ends in an abort.
void Scanner::start(const base::Context& ctx, std::span<const uint8_t> ids) {
  const CDB scanCDB = cdbScan(static_cast<uint8_t>(ids.size()));
  Status st = statusReady;
  try {
    st = cmd(ctx, scanCDB, ids, {}, 0);
  } catch (const base::Error& e) {
    throw base::Errorf("scan: %w", e);
  }
  try {
    // Each repeat waits for readiness first and then sends the same command. The limit is tested
    // before sending, so the ninth request in a row throws.
    for (int reissues = 0; st == statusReissue; ++reissues) {
      if (reissues == kMaxReissues) throw base::Error("scan: the scanner kept asking for the scan to be reissued");
      try {
        ready(ctx, statusNoFilm);
        st = exec(scanCDB, ids, {});
      } catch (const base::Error& e) {
        throw base::Errorf("scan: %w", e);
      }
    }
  } catch (...) {
    Abort();
    // A failure of this wait is dropped so that the caller sees the error that ended the scan.
    try {
      ready(kNever, statusNoFilm);
    } catch (const base::Error&) {
    }
    throw;
  }
}

// Fills img, whose planes must already have their full size. Lines come in blocks of R, and each
// is unpacked from big-endian runs per channel into interleaved RGB and a separate infrared plane.
void Scanner::read(const base::Context& ctx, Image& img, int k, int n, const std::function<void(double)>& progress) {
  const int64_t W = img.W, H = img.H;
  const lineLayout lay = layoutOf(Model, W, k, n);
  const int64_t D = lay.D;
  int64_t M = kMaxRead;
  if (const auto* mt = dynamic_cast<const maxTransferDevice*>(dev.get())) {
    const int64_t m = mt->MaxTransfer();
    if (m > 0 && m < M) M = m;
  }
  if (M < D) {
    throw base::Errorf(
        "one scan line is %d bytes, more than the SCSI adapter transfers at once (%d): use fewer samples or a lower "
        "resolution",
        D, M);
  }
  // M is at least D here, so at least one line fits. A line of 3072 bytes would allow 85 lines per
  // READ, but the default keeps it at 64.
  int64_t R = std::min<int64_t>(M / D, LinesPerRead > 0 ? LinesPerRead : kLinesPerRead);
  R = std::max<int64_t>(R, 1);
  // One buffer for the whole scan.
  std::vector<uint8_t> buf(static_cast<size_t>(D * std::min(R, H)));
  const uint8_t* p = buf.data();
  std::vector<uint32_t> sums(n > 1 ? static_cast<size_t>(W) : 0);  // one line's sample sums
  bool first = true;
  for (int64_t i = 0; i < H; ++i) {
    ctx.Check();
    if (i % R == 0) {
      // The last block asks only for the lines left: 10 lines in blocks of 4 are read as 4, 4 and
      // 2.
      const int64_t lines = std::min(H - i, R);
      const auto len = static_cast<uint32_t>(D * lines);
      const CDB c = cdbRead(dtImage, 0, len, 0);
      std::span<uint8_t> in(buf.data(), len);
      try {
        // With blocks of several lines only the first READ goes through cmd, and the later ones go
        // straight to exec. With one line per READ each goes through cmd.
        if (first || R == 1) {
          cmd(ctx, c, {}, in, 0);
        } else {
          exec(c, {}, in);
        }
      } catch (const base::Error& e) {
        throw base::Errorf("read line %d: %w", i, e);
      }
      first = false;
    }
    const int64_t line = D * (i % R);
    uint16_t* pix = img.Pix.data() + 3 * i * W;
    for (int j = 0; j < k; ++j) {
      // Infrared of the LS-5000's multi-sample layout comes with the first
      // sample only.
      const int c = lay.ls5000IR && j == 3 ? 1 : n;
      const uint8_t* run = p + line + 2 * j * W;  // channel j's first sample
      uint16_t* dst = j < 3 ? pix + j : img.IR.data() + i * W;
      const int64_t step = j < 3 ? 3 : 1;
      if (c == 1) {
        for (int64_t x = 0; x < W; ++x) dst[step * x] = static_cast<uint16_t>(run[2 * x] << 8 | run[2 * x + 1]);
        continue;
      }
      // The rounded mean (sum + c/2) / c, by a multiply: with m = 2^32/c
      // plus 1 the quotient is exact for sums below 2^32/c^2 (2^24 for 16
      // samples; a sum is at most 16 * 65535 + 8).
      const uint64_t m = (uint64_t{1} << 32) / static_cast<uint64_t>(c) + 1;
      // Adding half the divisor before dividing rounds to nearest: 10, 20 and 20 sum to 50, plus 1
      // is 51, and 51 / 3 is 17.
      const uint32_t half = static_cast<uint32_t>(c / 2);
      // Sample by sample across the line, so each pass reads one run.
      for (int64_t x = 0; x < W; ++x) sums[x] = static_cast<uint32_t>(run[2 * x] << 8 | run[2 * x + 1]) + half;
      for (int l = 1; l < c; ++l) {
        // In the infrared layout the first sample takes B bytes and the later ones P bytes, so
        // sample 2 starts at B + P. Otherwise all samples are B apart.
        const uint8_t* q = run + (lay.ls5000IR ? lay.B + (l - 1) * lay.P : l * lay.B);
        for (int64_t x = 0; x < W; ++x) sums[x] += static_cast<uint32_t>(q[2 * x] << 8 | q[2 * x + 1]);
      }
      for (int64_t x = 0; x < W; ++x) dst[step * x] = static_cast<uint16_t>((uint64_t{sums[x]} * m) >> 32);
    }
    if (progress && (i % 32 == 0 || i == H - 1)) progress(static_cast<double>(i + 1) / static_cast<double>(H));
  }
}

// Drops the device's error, so it can be called while another exception is being handled without
// replacing it.
void Scanner::Abort() {
  try {
    exec(cdbAbort(), {}, {});
  } catch (const base::Error&) {
  }
}

// Widens the samples to 16 bits and encodes them with the scan's details. The range check must
// come first, as the shifts below would be negative outside 8 to 16 bits.
std::string Image::TIFF(const std::string& make, const std::string& model) const {
  if (Bits < 8 || Bits > 16) throw base::Errorf("raw scan: %d bits per sample is outside 8..16", Bits);
  imgproc::RawScan r;
  r.W = W;
  r.H = H;
  r.DPI = DPI;
  r.Make = make;
  r.Model = model;
  // Exposures are kept in units of 1/100000 ms, so 120000 prints as 1.20.
  r.Description = base::Sprintf("Raw scan, linear, %d-bit, exposure R %.2f G %.2f B %.2f ms, focus %d", Bits,
                                Exposure[0] / 100000.0, Exposure[1] / 100000.0, Exposure[2] / 100000.0, Focus);
  // The top bits are repeated in the gap below the shifted value, so full scale stays full scale.
  // For 12 bits the shifts are 4 and 8: 4095 becomes 65535 and 2048 becomes 32768 + 8 = 32776.
  const int up = 16 - Bits, down = 2 * Bits - 16;
  auto widen = [&](uint16_t v) {
    return static_cast<uint16_t>((static_cast<uint32_t>(v) << up) | (static_cast<uint32_t>(v) >> down));
  };
  r.Pix.resize(Pix.size());
  std::transform(Pix.begin(), Pix.end(), r.Pix.begin(), widen);
  r.IR.resize(IR.size());
  std::transform(IR.begin(), IR.end(), r.IR.begin(), widen);
  std::string out;
  base::StringSink sink(out);
  imgproc::EncodeRawScan(sink, r);
  return out;
}

// Divides by the largest sample value, so the result is linear from 0 to 1: at 12 bits 4095
// becomes 1.0. An image without infrared leaves the picture's IR plane as NewRGB made it.
std::shared_ptr<imgproc::RGB> Image::RGB() const {
  auto pic = imgproc::NewRGB(W, H);
  const float full = static_cast<float>((1u << Bits) - 1);
  for (size_t i = 0; i < Pix.size() && i < pic->Pix.size(); ++i) pic->Pix[i] = static_cast<float>(Pix[i]) / full;
  if (!IR.empty()) {
    pic->IR.resize(IR.size());
    for (size_t i = 0; i < IR.size(); ++i) pic->IR[i] = static_cast<float>(IR[i]) / full;
  }
  return pic;
}

}  // namespace pelorin::coolscan
