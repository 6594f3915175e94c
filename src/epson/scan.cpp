// Scanning on an opened Epson: the request becomes a window and parameters,
// then either the ESC/I sequence (option unit, lamp, gamma, focus, one pass
// or a colour pass and an infrared pass) or the ESC/I-2 token transfer.
#include <algorithm>

#include "base/bytes.h"
#include "base/format.h"
#include "epson/align.h"
#include "epson/scanner.h"

namespace pelorin::epson {

// pass looks for this sentinel with base::Is: a start that failed with it gets a second try, other
// start errors go straight to the caller.
const base::Error errStartScan = base::Error::Sentinel("start scan: scanner error");

namespace {

constexpr auto kLampWait = std::chrono::seconds(180);
constexpr auto kRestartWait = std::chrono::seconds(60);
constexpr double kColourShare = 0.75;  // progress share of the colour pass of an infrared scan

// The span points into s without a copy, so s has to outlive it.
std::span<const uint8_t> bytesOf(const std::string& s) {
  return std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// Tokens as the log and errors show them: [{par [FAIL]}].
std::string showValues(const std::vector<std::string>& v) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); ++i) out += (i ? " " : "") + v[i];
  return out + "]";
}
std::string showTokens(const std::vector<token>& ts) {
  std::string out = "[";
  for (size_t i = 0; i < ts.size(); ++i) out += (i ? " {" : "{") + ts[i].Code + " " + showValues(ts[i].Values) + "}";
  return out + "]";
}

// Maps progress 0..1 of one pass onto its part of the whole scan: with base 0.75 and share 0.25,
// 0.5 becomes 0.875. An empty f stays empty, so the test for a callback in pass still works.
std::function<void(double)> scaled(const std::function<void(double)>& f, double base, double share) {
  if (!f) return nullptr;
  return [f, base, share](double p) { f(base + share * p); };
}

}  // namespace

// Takes the first entry not above dpi, which is the nearest lower one because the list runs from
// the highest down: 5000 gives 4800. Zero or less means the highest, and a wish below the whole
// list gets the lowest.
int Scanner::resFor(int dpi) const {
  std::vector<int> c = Resolutions();
  if (c.empty()) return static_cast<int>(Optical);
  if (dpi <= 0) return c.front();
  for (int r : c) {
    if (r <= dpi) return r;
  }
  return c.back();
}

// Returns x, y, w, h in pixels at the optical resolution, clipped to the area of the current
// option unit. A frame comes in millimetres and is moved by Offset; an area request is in pixels
// already.
std::array<int64_t, 4> Scanner::rect(const ScanRequest& req) const {
  auto [aw, ah] = scanArea(optionUnit());
  int64_t x = 0, y = 0, w = 0, h = 0;
  if (req.Frame > 0) {
    if (Holder == nullptr || req.Frame > static_cast<int>(Holder->Frames.size())) {
      throw base::Errorf("no frame %d in the holder", req.Frame);
    }
    // Frame counts from 1, and 0 or less means an area request, so the index is one lower.
    const Rect& f = Holder->Frames[static_cast<size_t>(req.Frame - 1)];
    double ppm = static_cast<double>(Optical) / 25.4;
    x = static_cast<int64_t>((f.X + Offset[0]) * ppm);
    y = static_cast<int64_t>((f.Y + Offset[1]) * ppm);
    w = static_cast<int64_t>(f.W * ppm);
    h = static_cast<int64_t>(f.H * ppm);
  } else {
    x = req.X;
    y = req.Y;
    w = req.W;
    h = req.H;
    // One zero side is enough to replace both. The full area set here is cut below to what remains
    // right of x and below y.
    if (w == 0 || h == 0) {
      w = aw;
      h = ah;
    }
  }
  // The start is raised to 0 before the sizes are cut, since the space left depends on it. A start
  // past the far edge makes that space negative and ends in the error below.
  x = std::max<int64_t>(x, 0);
  y = std::max<int64_t>(y, 0);
  w = std::min(w, aw - x);
  h = std::min(h, ah - y);
  if (w <= 0 || h <= 0) throw base::Error("the area is outside the transparency unit");
  return {x, y, w, h};
}

// Checks the request, scales the window and hands it to the protocol's own routine. The refusals
// here come before the first command, so they leave the scanner as it was.
coolscan::Image Scanner::Scan(const base::Context& ctx, const ScanRequest& req) {
  if (req.IR) {
    if (!HasIR) throw base::Errorf("%s has no infrared channel", Model);
    if (Protocol == epson::Protocol::ESCI && optionUnit() != 1) {
      throw base::Error("Digital ICE works in the transparency unit's normal area, not the 8x10 in area guide");
    }
  }
  // Every size below divides by the optical resolution.
  if (Optical <= 0) throw base::Error("the scanner reported no optical resolution");
  uint8_t option = optionUnit();
  int64_t r = resFor(req.DPI);
  auto [x, y, w, h] = rect(req);
  // From optical pixels to pixels at r, rounding down. The width also drops to a multiple of 8:
  // 6551 px at 6400 dpi is 307 at 300 dpi and becomes 304. A width under 8 therefore ends as 0.
  x = x * r / Optical;
  y = y * r / Optical;
  w = w * r / Optical / 8 * 8;
  h = h * r / Optical;
  scanParams p;
  p.ColorMode = 0x13;
  p.Bits = Has16Bit ? 16 : 8;
  p.Gamma = 3;
  p.FilmType = 0;
  p.ResMain = p.ResSub = static_cast<uint32_t>(r);
  p.X = static_cast<uint32_t>(x);
  p.Y = static_cast<uint32_t>(y);
  p.W = static_cast<uint32_t>(w);
  p.H = static_cast<uint32_t>(h);
  p.Option = option;
  // Stands before the line count so that linesPerBlock is not asked about an empty row.
  if (w == 0 || h == 0) throw base::Error("the area is too small at this resolution");
  p.Lines = static_cast<uint8_t>(linesPerBlock(w * p.Bits * 3 / 8));
  // MaxWidth 0 means that no limit is known.
  if (MaxWidth > 0 && w > MaxWidth) {
    throw base::Errorf("the area is %d px wide at %d dpi; the scanner takes at most %d", w, r, MaxWidth);
  }
  if (Protocol == epson::Protocol::ESCI2) return scan2(ctx, p, req);
  return scan1(ctx, p, req);
}

// Selecting the option unit stays outside the second try: if that command fails, no reset follows.
// Once it has worked, a failure in the body resets the scanner and the first error goes on to the
// caller.
coolscan::Image Scanner::scan1(const base::Context& ctx, scanParams p, const ScanRequest& req) {
  const uint8_t opt[1] = {p.Option};
  try {
    e.value().set(ESC, 'e', std::span<const uint8_t>(opt));
  } catch (const base::Error& err) {
    throw base::Errorf("transparency unit: %w", err);
  }
  try {
    return scan1Body(ctx, p, req);
  } catch (const base::Error&) {
    resetAfterFailure(opt[0]);
    throw;
  }
}

// Sends ESC @, and if that fails recovers the pipe and tries once more. It lets no base::Error
// out, because scan1 still has to rethrow the error that ended the scan.
void Scanner::resetAfterFailure(uint8_t option) {
  try {
    e->set(ESC, '@');
  } catch (const base::Error& first) {
    std::optional<base::Error> err = first;
    if (recoverPipe(*pipe_)) {
      try {
        e->set(ESC, '@');
        err.reset();
      } catch (const base::Error& again) {
        err = again;
      }
    }
    if (err) {
      forward(base::Sprintf("reset after the failure: %v", *err));
      return;
    }
  }
  // An infrared scan may have failed on unit 3 or 4, so the unit the scan began with is selected
  // again. A failure here is dropped.
  try {
    const uint8_t opt[1] = {option};
    e->set(ESC, 'e', std::span<const uint8_t>(opt));
  } catch (const base::Error&) {
  }
}

// Loads four tables of 257 bytes each: the table's letter, then 256 entries where entry i is i, so
// the tables leave sample values unchanged.
void Scanner::identityGamma() {
  for (char c : {'M', 'R', 'G', 'B'}) {
    std::array<uint8_t, 257> t;
    t[0] = static_cast<uint8_t>(c);
    for (int i = 0; i < 256; ++i) t[static_cast<size_t>(i) + 1] = static_cast<uint8_t>(i);
    try {
      e->set(ESC, 'z', std::span<const uint8_t>(t));
    } catch (const base::Error& err) {
      throw base::Errorf("gamma table %c: %w", c, err);
    }
  }
}

// Waits for the lamp, then sends gamma and focus before the first pass. With infrared it makes two
// passes over the same window, colour first, and fits the second plane to the first.
coolscan::Image Scanner::scan1Body(const base::Context& ctx, scanParams p, const ScanRequest& req) {
  waitReady(ctx, kLampWait);
  identityGamma();
  // When focusByKey finds nothing for the key, no focus command goes out.
  if (auto f = focusByKey(Focus)) {
    const uint8_t code[1] = {f->code};
    try {
      e->set(ESC, 'p', std::span<const uint8_t>(code));
    } catch (const base::Error& err) {
      throw base::Errorf("focus position: %w", err);
    }
  }
  if (!req.IR) return toImage(pass(ctx, req.Progress, p), nullptr, p);

  auto unit = [this](uint8_t v, bool ice) {
    const uint8_t b[1] = {v};
    try {
      e->set(ESC, 'e', std::span<const uint8_t>(b));
    } catch (const base::Error& err) {
      if (ice) throw base::Errorf("Digital ICE: %w", err);
      throw;
    }
  };
  unit(4, true);
  // Option in each pass's window block repeats the unit that ESC e has just selected: 4 for
  // colour, 3 for infrared.
  scanParams cp = p;
  cp.Option = 4;
  std::vector<uint8_t> colour = pass(ctx, scaled(req.Progress, 0, kColourShare), cp);
  // Window and resolution stay those of the colour pass, so both planes have W x H pixels. One
  // 8-bit sample per pixel makes a row p.W bytes, from which the block's line count follows.
  scanParams ip = p;
  ip.Option = 3;
  ip.ColorMode = 0x00;
  ip.Bits = 8;
  ip.Lines = static_cast<uint8_t>(linesPerBlock(p.W));
  unit(3, true);
  std::vector<uint8_t> irb = pass(ctx, scaled(req.Progress, kColourShare, 1 - kColourShare), ip);
  // Puts the option unit of the start back before the data is looked at.
  unit(p.Option, false);
  uint64_t want = uint64_t{p.W} * p.H;
  if (irb.size() != want) throw base::Errorf("got %d bytes of infrared, want %d", irb.size(), want);
  coolscan::Image img = toImage(colour, nullptr, p);
  auto plane = std::make_shared<std::vector<uint16_t>>(irb.size());
  // Times 257 spreads 8 bits over the full 16: 0 stays 0, 128 becomes 32896 and 255 becomes 65535.
  for (size_t i = 0; i < irb.size(); ++i) (*plane)[i] = static_cast<uint16_t>(irb[i] * 257);
  alignResult a = alignIR(img.Pix, plane, img.W, img.H);
  // alignIR may hand back the plane it was given, which can then be moved out because it is not
  // read again; another plane is copied.
  img.IR = a.plane == plane ? std::move(*plane) : *a.plane;
  forward(base::Sprintf("infrared pass aligned onto the colour: shifted %.2f, %.2f px", a.dx, a.dy));
  return img;
}

// Byte 1 is the status, followed by three little-endian 32-bit numbers: block size, count of full
// blocks, size of a shorter last block. 10 full blocks of 100000 and a rest of 40000 give count
// 11, last 40000; a rest of 0 gives count 10, last 100000. The sum is made in 64 bits because it
// can reach 2^32.
Scanner::fsG Scanner::parseStart(std::span<const uint8_t, 14> b) {
  auto le32 = [&](size_t o) { return int64_t{base::LE32(b, o)}; };
  fsG g;
  g.status = b[1];
  g.block = le32(2);
  int64_t full = le32(6), last = le32(10);
  g.count = full + (last != 0 ? 1 : 0);
  g.last = last != 0 ? last : g.block;
  return g;
}

Scanner::fsG Scanner::startScan() {
  const uint8_t cmd[2] = {FS, 'G'};
  e->write(cmd);
  std::array<uint8_t, 14> r{};
  // A refusal is a lone NAK, so the first byte is read by itself; asking for all 14 would wait for
  // bytes that do not follow.
  e->readFull(std::span(r.data(), 1));
  if (r[0] == NAK) throw base::Errorf("start scan: %w", errNAK);
  e->readFull(std::span(r.data() + 1, 13));
  if (r[0] != STX) throw base::Errorf("start scan: reply starts %#02x", r[0]);
  fsG g = parseStart(r);
  if (g.status & 0xC0) forward(base::Sprintf("FS G reply % x", std::vector<uint8_t>(r.begin(), r.end())));
  // Tested before 0x80, so a status with both bits set counts as busy and does not get pass's
  // second try.
  if (g.status & 0x40) throw base::Errorf("start scan: the scanner is busy (status %#02x)", g.status);
  if (g.status & 0x80) {
    throw base::Errorf("%w (status %#02x, %d blocks of %d announced)", errStartScan, g.status, g.count, g.block);
  }
  return g;
}

// Ends a transfer that has gone out of step. CAN and its one-byte answer may both fail;
// recoverPipe runs in either case.
void Scanner::cancelData() {
  try {
    const uint8_t can[1] = {CAN};
    e->write(can);
    try {
      uint8_t b[1];
      e->readFull(b);
    } catch (const base::Error&) {
    }
  } catch (const base::Error&) {
  }
  recoverPipe(*pipe_);
}

// Runs one window: FS W, FS G, then the blocks, with an ACK after each but the last. Returns
// exactly the bytes the window calls for or throws; the reset is left to scan1.
std::vector<uint8_t> Scanner::pass(const base::Context& ctx, const std::function<void(double)>& progress,
                                   const scanParams& p) {
  auto block = p.bytes();
  e->set(FS, 'W', std::span<const uint8_t>(block));
  fsG g;
  try {
    g = startScan();
  } catch (const base::Error& err) {
    if (!base::Is(err, errStartScan)) throw;
    // If the status names a reason, that is the error to report. Otherwise the scan starts once
    // more with the window already sent, and a second failure goes to the caller.
    fsStatus st = e->scannerStatus();
    if (auto se = st.err()) throw base::Errorf("start scan: %w", *se);
    forward(base::Sprintf("FS G: %v; waiting for the lamp and starting again", err));
    waitReady(ctx, kRestartWait);
    g = startScan();
  }
  // Every number is at most 2^32 - 1, so the plan fits in 64 bits unsigned.
  uint64_t expected = uint64_t{p.W} * p.H * (p.Bits / 8) * (p.ColorMode == 0x13 ? 3 : 1);
  // A count below 1 is caught first, as count - 1 would turn into a huge unsigned number.
  if (g.count < 1 || uint64_t(g.count - 1) * uint64_t(g.block) + uint64_t(g.last) != expected) {
    cancelData();
    throw base::Errorf("start scan: %d blocks of %d (last %d) for %d bytes", g.count, g.block, g.last, expected);
  }
  // The plan adds up to our own expected size, so no block exceeds it.
  std::vector<uint8_t> out;
  out.reserve(expected);
  std::vector<uint8_t> buf;
  for (int64_t i = 0; i < g.count; ++i) {
    bool last = i == g.count - 1;
    // A status byte follows the data of each block, hence one byte more; it is split off before
    // the data is appended.
    buf.resize(static_cast<size_t>(last ? g.last : g.block) + 1);
    try {
      e->readFull(buf);
    } catch (const base::Error& err) {
      cancelData();
      throw base::Errorf("block %d: %w", i, err);
    }
    uint8_t status = buf.back();
    out.insert(out.end(), buf.begin(), buf.end() - 1);
    if (status & 0x80) throw base::Errorf("block %d: scanner error (%#02x)", i, status);
    if (status & 0x10) throw base::Error("scan cancelled at the scanner");
    if (progress) progress(static_cast<double>(out.size()) / static_cast<double>(expected));
    // The last block gets no ACK, and a cancellation that arrives with it no longer stops the
    // pass.
    if (last) break;
    if (ctx.Done()) {
      // CAN takes the place of the ACK. Its answer is read so that it does not turn up as the
      // reply to the reset that scan1 sends next.
      const uint8_t can[1] = {CAN};
      e->write(can);
      try {
        uint8_t b[1];
        e->readFull(b);
      } catch (const base::Error&) {
      }
      throw *ctx.Err();
    }
    const uint8_t ack[1] = {ACK};
    e->write(ack);
  }
  return out;
}

// Sends the parameters, polls until the scanner is ready, starts the transfer and asks for image
// chunks until one carries the page end. Colour and infrared arrive in the same page and are
// sorted by each reply's typ token.
coolscan::Image Scanner::scan2(const base::Context& ctx, const scanParams& p, const ScanRequest& req) {
  esci2& c = e2.value();
  // Text values are padded with blanks to four characters, and the comparisons with replies below
  // use the padded form too.
  std::string t = tok("SRC", {std::string("TPU")}) + tok("COL", {std::string(p.Bits == 8 ? "C024" : "C048")}) +
                  tok("FMT", {std::string("RAW ")}) + tok("RSM", {int64_t{p.ResMain}}) +
                  tok("RSS", {int64_t{p.ResSub}}) +
                  tok("ACQ", {int64_t{p.X}, int64_t{p.Y}, int64_t{p.W}, int64_t{p.H}}) +
                  tok("GMM", {std::string("UG10")}) + tok("FLM", {std::string("POS ")});
  if (req.IR) t += tok("IRS", {std::string("ON  ")});
  if (auto f = focusByKey(Focus)) t += tok("FCS", {f->tok});
  cmdReply pr = c.cmd("PARA", bytesOf(t));
  tokensResult parsed = parseTokens(pr.data);
  // A refusal is a par token with a value other than OK; a reply without tokens passes.
  if (!parsed.tokens.empty() && parsed.tokens[0].Code == "par" && !parsed.tokens[0].Values.empty() &&
      parsed.tokens[0].Values[0] != "OK  ") {
    throw base::Errorf("parameters refused: %s", showTokens(parsed.tokens));
  }
  while (c.status()) {
    if (ctx.Done()) throw *ctx.Err();
  }
  c.cmd("TRDT");
  uint64_t expected = uint64_t{p.W} * p.H * 3 * (p.Bits / 8);
  // Infrared has one sample per pixel at the colour depth, a third of the three channels: 64 x 10
  // px at 16 bits is 3840 bytes of colour and 1280 of infrared.
  uint64_t irWant = req.IR ? expected / 3 : 0;
  std::vector<uint8_t> colour, irb;
  colour.reserve(expected);
  irb.reserve(irWant);
  auto cancel = [&] {
    try {
      c.cmd("CAN ");
    } catch (const base::Error&) {
    }
  };
  while (!ctx.Done()) {
    // The reply limit is what the page still owes, so a device that never
    // ends the page cannot grow the buffers past the image.
    size_t left = static_cast<size_t>((expected - colour.size()) + (irWant - irb.size()));
    cmdReply r = c.cmd("IMG ", {}, left);
    std::string_view head = r.header;
    while (!head.empty() && (head.back() == '\0' || head.back() == ' ')) head.remove_suffix(1);
    bool pen = false, isIR = false;
    for (const token& k : parseTokens(bytesOf(std::string(head))).tokens) {
      if (k.Code == "err") throw base::Errorf("scan error %v", k.Values);
      if (k.Code == "pen") pen = true;
      if (k.Code == "typ" && !k.Values.empty() && k.Values[0] == "IR  ") isIR = true;
    }
    if (isIR) {
      if (irb.size() + r.data.size() > irWant) {
        cancel();
        throw base::Errorf("got %d bytes of infrared, want %d", irb.size() + r.data.size(), irWant);
      }
      irb.insert(irb.end(), r.data.begin(), r.data.end());
    } else {
      // The reply limit covers both planes together, so with infrared still due colour could
      // outgrow its own size. Checking each plane before it grows also keeps the subtraction for
      // left from wrapping.
      if (colour.size() + r.data.size() > expected) {
        cancel();
        throw base::Errorf("got %d bytes of image, want %d", colour.size() + r.data.size(), expected);
      }
      colour.insert(colour.end(), r.data.begin(), r.data.end());
      if (req.Progress) req.Progress(static_cast<double>(colour.size()) / static_cast<double>(expected));
    }
    if (!pen) continue;
    try {
      c.cmd("FIN ");
    } catch (const base::Error&) {
    }
    // Sizes are compared after FIN, so a short page is closed in the same way as a full one.
    if (colour.size() != expected) throw base::Errorf("got %d bytes of image, want %d", colour.size(), expected);
    if (req.IR && irb.size() != irWant) throw base::Errorf("got %d bytes of infrared, want %d", irb.size(), irWant);
    return toImage(colour, req.IR ? &irb : nullptr, p);
  }
  // Reached when the context is done; a chunk with the page end has returned or thrown before
  // that.
  cancel();
  throw *ctx.Err();
}

// Turns raw bytes into samples. 16-bit data is little-endian, so 34 12 becomes 0x1234; 8-bit
// values keep their range of 0 to 255. Both planes are read at p.Bits, which is why scan1 passes
// no infrared here and widens its 8-bit plane itself.
coolscan::Image toImage(std::span<const uint8_t> colour, const std::vector<uint8_t>* ir, const scanParams& p) {
  coolscan::Image img;
  img.W = static_cast<int>(p.W);
  img.H = static_cast<int>(p.H);
  img.Bits = p.Bits;
  img.DPI = static_cast<int>(p.ResMain);
  size_t bps = p.Bits == 16 ? 2 : 1;
  auto fill = [&](std::span<const uint8_t> b, size_t n, std::vector<uint16_t>& out) {
    // Short input gives a shorter plane instead of a read past its end.
    n = std::min(n, b.size() / bps);
    out.resize(n);
    for (size_t i = 0; i < n; ++i) {
      out[i] = bps == 2 ? static_cast<uint16_t>(b[2 * i] | b[2 * i + 1] << 8) : b[i];
    }
  };
  size_t n = size_t{p.W} * p.H;
  fill(colour, n * 3, img.Pix);
  if (ir) fill(*ir, n, img.IR);
  return img;
}

}  // namespace pelorin::epson
