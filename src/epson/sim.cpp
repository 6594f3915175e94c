/*
 * Plays a film scanner at the byte level for host code, speaking ESC/I or ESC/I-2 depending on the
 * model picked in NewSim. Write appends host bytes to an input queue and parses them at once, so
 * replies are already queued when Read is called. A scan needs accepted parameters first, then a
 * start command, which renders a synthetic picture of the holder's frames and cuts it into blocks
 * that the host fetches in turn. Protocol mistakes by the host go to violate, while ordinary
 * refusals are only answered in the protocol.
 */
#include "epson/sim.h"

#include <algorithm>
#include <cmath>

#include "base/bytes.h"
#include "base/format.h"
#include "epson/esci2.h"

namespace pelorin::epson {

namespace {

// Light passed by unexposed film in red, green and blue, as a fraction of full scale. scene
// multiplies it by the picture's density, so it is also the brightest value inside a frame when
// there is no grain.
const std::array<double, 3> kFilmBase = {0.85, 0.55, 0.32};
const std::array<double, 3> kOpenLight = {0.97, 0.97, 0.97};

// Output rows rendered at a time, so the grid stays small at any size.
constexpr int64_t kBandRows = 64;

std::string text(std::span<const uint8_t> b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); }

// Bytes of a pass's output, in 64 bits.
uint64_t outputBytes(const scanParams& p, int channels) {
  // Widening W first makes the whole product 64-bit, so a huge requested size cannot wrap round
  // and slip under simMaxOutput. Dividing by 8 last keeps the result exact for 8 and 16 bits.
  return uint64_t{p.W} * p.H * static_cast<uint64_t>(channels) * p.Bits / 8;
}

}  // namespace

const std::map<std::string, SimModel>& simModels() {
  using P = epson::Protocol;
  // Area sizes count pixels at the optical resolution: 17280 at 6400 dpi is 2.7 inches. A guide
  // size of 0 means the model has no guide area, and an empty last field makes extIdentity derive
  // the name from the full model name.
  static const std::map<std::string, SimModel> m = {
      {"V600", {"EPSON Perfection V600", P::ESCI, 6400, 50, 12800, 17280, 60800, false, 0, 0, ""}},
      {"V700", {"EPSON Perfection V700", P::ESCI, 6400, 50, 12800, 37760, 62080, true, 51200, 64000, "GT-X900"}},
      {"V750", {"EPSON Perfection V750", P::ESCI, 6400, 50, 12800, 37760, 62080, true, 51200, 64000, "GT-X900"}},
      {"V800", {"EPSON Perfection V800", P::ESCI, 4800, 25, 12800, 28320, 46560, true, 38400, 48000, "GT-X980"}},
      {"V850", {"EPSON Perfection V850", P::ESCI, 4800, 25, 12800, 28320, 46560, true, 38400, 48000, "GT-X980"}},
      {"ESCI2", {"EPSON Perfection V ESCI2 sim", P::ESCI2, 6400, 50, 12800, 51200, 64000, true, 0, 0, ""}},
  };
  return m;
}

// Hashes two integers to a repeatable value from -1 up to but not including 1: the 32-bit hash is
// scaled by 2^-31 and shifted down, so 2147483648 gives 0. With no stored state, the same inputs
// give the same noise in any pass or band.
double simNoise(int64_t a, int64_t b) {
  uint32_t h = static_cast<uint32_t>(a) * 2654435761u ^ static_cast<uint32_t>(b) * 2246822519u;
  h ^= h >> 15;
  h *= 739982445u;
  h ^= h >> 12;
  h *= 695872825u;
  h ^= h >> 15;
  return h * std::ldexp(1.0, -31) - 1;
}

// Blurs interleaved channels in two one-dimensional passes, rows into tmp and then columns back
// into grid, which costs far less than a square kernel. The radius is three sigma rounded up, so
// sigma 0.5 gives radius 2 and five weights; a sigma of 0 leaves the grid as it is.
void gaussBlur(std::vector<double>& grid, int width, int height, int channels, double sigma) {
  int r = static_cast<int>(std::ceil(3 * sigma));
  if (r < 1 || width < 1 || height < 1) return;
  std::vector<double> k(2 * r + 1);
  double sum = 0;
  for (int t = -r; t <= r; ++t) sum += k[t + r] = std::exp(-double(t) * t / (2 * sigma * sigma));
  // Weights that sum to 1 keep an evenly lit area at its level.
  for (double& w : k) w /= sum;
  std::vector<double> tmp(grid.size());
  const size_t stride = static_cast<size_t>(width) * channels;
  for (int y = 0; y < height; ++y) {
    const double* row = &grid[y * stride];
    double* dst = &tmp[y * stride];
    for (int x = 0; x < width; ++x) {
      for (int c = 0; c < channels; ++c) {
        double acc = 0;
        for (int t = -r; t <= r; ++t) {
          // Past an edge the border pixel is repeated, so edges don't darken.
          int xx = std::clamp(x + t, 0, width - 1);
          acc += k[t + r] * row[static_cast<size_t>(xx) * channels + c];
        }
        dst[static_cast<size_t>(x) * channels + c] = acc;
      }
    }
  }
  std::vector<double> acc(stride);
  for (int y = 0; y < height; ++y) {
    std::fill(acc.begin(), acc.end(), 0.0);
    for (int t = -r; t <= r; ++t) {
      int yy = std::clamp(y + t, 0, height - 1);
      const double* src = &tmp[yy * stride];
      double w = k[t + r];
      for (size_t i = 0; i < stride; ++i) acc[i] += w * src[i];
    }
    std::copy(acc.begin(), acc.end(), grid.begin() + static_cast<ptrdiff_t>(y * stride));
  }
}

std::unique_ptr<Sim> Sim::NewSim(std::string_view model) {
  auto it = simModels().find(std::string(model));
  if (it == simModels().end()) throw base::Errorf("no simulated model %q", model);
  std::unique_ptr<Sim> s(new Sim());
  s->M = it->second;
  return s;
}

// Keeps the first violation only, since later ones are often just its consequences.
void Sim::violate(base::Error e) {
  if (!Err) Err = std::move(e);
}

void Sim::send(std::span<const uint8_t> b) { out_.insert(out_.end(), b.begin(), b.end()); }

// Sets the flag that Write checks. Read doesn't look at it, so replies already queued can still be
// fetched.
void Sim::Close() {
  std::lock_guard lk(mu_);
  closed_ = true;
}

coolscan::PipeResult Sim::Read(std::span<uint8_t> buf) {
  std::lock_guard lk(mu_);
  // Nothing can arrive later without another Write, so an empty queue is reported as an error
  // instead of waiting.
  if (outPos_ >= out_.size()) {
    violate(base::Error("host read with nothing sent"));
    return {0, base::Error("sim: no data (the host waits for a reply the scanner doesn't send)")};
  }
  // A short buffer takes part of the queue and outPos_ remembers the rest: with 5 bytes queued and
  // room for 4, one call returns 4 and the next returns 1.
  size_t n = std::min(buf.size(), out_.size() - outPos_);
  std::copy_n(out_.begin() + static_cast<ptrdiff_t>(outPos_), n, buf.begin());
  outPos_ += n;
  if (outPos_ == out_.size()) {
    out_.clear();
    outPos_ = 0;
  }
  return {static_cast<int>(n), std::nullopt};
}

coolscan::PipeResult Sim::Write(std::span<const uint8_t> buf) {
  std::lock_guard lk(mu_);
  if (closed_) return {0, base::Error("closed")};
  in_.insert(in_.end(), buf.begin(), buf.end());
  if (M.Protocol == epson::Protocol::ESCI2) process2();
  else process();
  return {static_cast<int>(buf.size()), std::nullopt};
}

// ESC/I from the scanner's side.
void Sim::process() {
  size_t pos = 0;
  while (pos < in_.size()) {
    // The three states are tested in this order: data phase, awaited parameter bytes, then a new
    // command. In the data phase a single byte is a full message, so it must not wait for the two
    // bytes a command needs. sendBlock may end the phase inside this loop, and the next byte is
    // then read as a command.
    if (scanning_) {
      uint8_t b = in_[pos++];
      if (b == ACK) {
        sendBlock();
      } else if (b == CAN) {
        scanning_ = false;
        blocks_.clear();
        send({ACK});
      } else {
        violate(base::Errorf("byte %#02x during the data phase", b));
      }
      continue;
    }
    if (need_ > 0) {
      // An incomplete parameter block stays in in_, with need_ and pending_ unchanged, until a
      // later Write brings the rest.
      if (in_.size() - pos < need_) break;
      std::vector<uint8_t> p(in_.begin() + static_cast<ptrdiff_t>(pos), in_.begin() + static_cast<ptrdiff_t>(pos + need_));
      pos += need_;
      need_ = 0;
      params1(pending_, p);
      continue;
    }
    if (in_.size() - pos < 2) break;
    uint8_t c0 = in_[pos], c1 = in_[pos + 1];
    pos += 2;
    if (c0 != ESC && c0 != FS) {
      violate(base::Errorf("command byte %#02x", c0));
      send({NAK});
      continue;
    }
    // The log writes ESC as E and FS as F, so FS W appears as FW.
    Commands.push_back(base::Sprintf("%c%c", c0 == ESC ? 'E' : 'F', c1));
    auto expect = [&](size_t n) {
      send({ACK});
      need_ = n;
      pending_ = c0 == FS ? static_cast<char>(std::toupper(c1)) : static_cast<char>(c1);
    };
    if (c0 == ESC) {
      switch (c1) {
        case '@':
          option_ = 0;
          params_.reset();
          gamma_.clear();
          send({ACK});
          break;
        case 'e': case 'N': case 'p': expect(1); break;
        case 'z': expect(257); break;
        // The four-byte header carries the payload length, 42, ahead of the status. Each status
        // request, by ESC f or FS F, uses up one WarmPolls count, so a count of 2 gives two
        // warming replies and then a ready one.
        case 'f': {
          std::array<uint8_t, 42> b{};
          if (WarmPolls > 0) {
            --WarmPolls;
            b[0] |= 0x02;
            b[6] = 0x02;
          }
          b[6] |= 0x80;
          if (option_ != 0) b[6] |= 0x40;
          send({STX, 0, 42, 0});
          send(b);
          break;
        }
        case 'q': send({STX, 0, 0x02, 0x00, 0x00, focusCode(focusMM_)}); break;
        default: send({NAK});
      }
    } else {
      switch (c1) {
        case 'W': expect(64); break;
        case 'F': {
          std::array<uint8_t, 16> b{};
          if (WarmPolls > 0) {
            --WarmPolls;
            b[0] = 0x02;
          }
          b[2] = option_ != 0 ? 0xC0 : 0x80;
          if (M.GuideW > 0) b[9] = 0x80;
          send(b);
          break;
        }
        case 'G': startScan(); break;
        case 'I': send(extIdentity()); break;
        default: send({NAK});
      }
    }
  }
  in_.erase(in_.begin(), in_.begin() + static_cast<ptrdiff_t>(pos));
}

void Sim::params1(char cmd, std::span<const uint8_t> b) {
  uint8_t v = b[0];
  switch (cmd) {
    case 'N': send({v > 3 ? NAK : ACK}); return;
    case 'e':
      // Values outside the option set get a plain NAK. A known option that this model lacks is
      // also a violation, because the host could have told from the identity or model.
      if (v == 2 || v >= 7) {
        send({NAK});
      } else if ((v == 5 && M.GuideW == 0) || ((v == 3 || v == 4 || v == 6) && !M.IR)) {
        violate(base::Errorf("ESC e %d on a %s", v, M.Name));
        send({NAK});
      } else {
        option_ = v;
        send({ACK});
      }
      return;
    case 'p':
      if (v == 0xFF) {
        // 0xFF focuses on the film itself and records where it landed. Other codes are tenths of a
        // millimetre around 64, so 89 means 2.5 mm.
        focusMM_ = AutoFocused = FilmMM;
      } else if (v < focusCode(-2) || v > focusCode(6)) {
        send({NAK});
        return;
      } else {
        focusMM_ = (v - 64) / 10.0;
      }
      send({ACK});
      return;
    case 'z':
      if (v == 'B' || v == 'G' || v == 'M' || v == 'R') {
        // Only the channel letter is kept, not the 256 table bytes after it. One accepted letter
        // is enough to make render drop its built-in tone curve.
        gamma_.insert(v);
        send({ACK});
      } else {
        send({NAK});
      }
      return;
    case 'W': {
      scanParams p = parseScanParams(b);
      auto err = checkParams(p, p.Option);
      // Zero lines would make the block size 0, and startScan divides by that size and steps
      // through the image with it.
      if (!err && p.Lines == 0) err = base::Errorf("%d lines per block (a V800 fails FS G on 0)", p.Lines);
      if (err) {
        violate(base::Errorf("FS W: %v", *err));
        send({NAK});
        return;
      }
      // The simulator's own limit, not a host fault: refused like a
      // scanner refuses parameters, with no violation.
      if (outputBytes(p, (p.Option == 3 || p.Option == 6) ? 1 : 3) > simMaxOutput) {
        send({NAK});
        return;
      }
      // Reached only after all the checks, so startScan can rely on the stored set without
      // repeating them.
      params_ = p;
      send({ACK});
      return;
    }
    default: send({NAK});
  }
}

// Shared by both protocols. The option picks the area to test against: 0 is an 8.5 by 11.7 inch
// bed, 5 the guide area, anything else the transparency unit.
std::optional<base::Error> Sim::checkParams(const scanParams& p, uint8_t option) const {
  int64_t aw = M.TPUW, ah = M.TPUH;
  if (option == 0) {
    aw = M.Optical * 85 / 10;
    ah = M.Optical * 117 / 10;
  } else if (option == 5) {
    aw = M.GuideW;
    ah = M.GuideH;
  }
  if (p.ResMain < M.ResMin || p.ResMain > M.ResMax || p.ResMain != p.ResSub) {
    return base::Errorf("resolution %d/%d", p.ResMain, p.ResSub);
  }
  // Applies to ESC/I only, where ESC e selects the option separately. The ESC/I-2 path passes a
  // fixed 1 and never sets option_.
  if (M.Protocol == epson::Protocol::ESCI && option != option_) {
    return base::Errorf("option %d, but ESC e selected %d", option, option_);
  }
  if (option == 3 || option == 6) {
    if (p.ColorMode != 0x00 || p.Bits != 8) {
      return base::Errorf("infrared pass in colour mode %#02x, %d bits", p.ColorMode, p.Bits);
    }
  } else if (p.ColorMode != 0x13) {
    return base::Errorf("colour mode %#02x", p.ColorMode);
  }
  if (p.Bits != 8 && p.Bits != 16) return base::Errorf("bit depth %d", p.Bits);
  if (p.W < 1 || p.H < 1 || p.W % 8 != 0) return base::Errorf("size %dx%d", p.W, p.H);
  int64_t res = p.ResMain;
  // Cross-multiplying compares output pixels with optical pixels without rounding. At 3200 dpi on
  // a 6400 dpi unit 17280 wide, X + W may reach 8640, as both products are then 55296000. The sums
  // are made in 64 bits, so a large X cannot wrap.
  if (res * aw < M.Optical * (int64_t{p.X} + p.W) || res * ah < M.Optical * (int64_t{p.Y} + p.H)) {
    return base::Errorf("area %d,%d %dx%d outside the scan area (option %d)", p.X, p.Y, p.W, p.H, option);
  }
  return std::nullopt;
}

// Builds a fixed layout by appending, so the order and the two paddings set the offsets: six
// numbers from byte 4, zeros up to 36, the transparency area, two flag bytes at 44, the name at
// 46, the version at 62 and the guide size at 68. Unused bytes at the end stay zero.
std::array<uint8_t, 80> Sim::extIdentity() const {
  std::string b = "B8";
  b.resize(4, '\0');
  int64_t flat = M.Optical * 85 / 10;
  for (int64_t v : {M.Optical, M.ResMin, M.ResMax, flat, flat, M.Optical * 117 / 10}) {
    base::PutLE32(b, static_cast<uint32_t>(v));
  }
  b.resize(36, '\0');
  base::PutLE32(b, static_cast<uint32_t>(M.TPUW));
  base::PutLE32(b, static_cast<uint32_t>(M.TPUH));
  b.push_back(static_cast<char>(M.IR ? 0x87 : 0x85));
  b.push_back(0x10);
  std::string name = M.Ident;
  if (name.empty()) name = M.Name.starts_with("EPSON ") ? M.Name.substr(6) : M.Name;
  // Pads or cuts to exactly 16 characters so the fields after it don't move; "Perfection V600" has
  // 15 and gains one space.
  name.resize(16, ' ');
  b += name;
  b += "1.10";
  b.push_back(0x10);
  b.push_back(0x10);
  if (M.GuideW > 0) {
    base::PutLE32(b, static_cast<uint32_t>(M.GuideW));
    base::PutLE32(b, static_cast<uint32_t>(M.GuideH));
  }
  std::array<uint8_t, 80> out{};
  std::copy(b.begin(), b.end(), out.begin());
  return out;
}

void Sim::startScan() {
  // ESC e may have changed the option after FS W, which leaves parameters checked against another
  // area. They must be sent again for the new option.
  if (!params_ || params_->Option != option_) {
    violate(base::Errorf("FS G without the transparency unit set up (option %d, params %v)", option_,
                         params_.has_value()));
    send({NAK});
    return;
  }
  // A fatal start sends only this short reply and enters no data phase. It sets two warming polls,
  // so the host has to poll status again before retrying.
  if (FatalStarts > 0) {
    --FatalStarts;
    WarmPolls = 2;
    std::array<uint8_t, 14> b{};
    b[0] = STX;
    b[1] = 0x92;
    send(b);
    return;
  }
  if (WarmPolls > 0) violate(base::Error("FS G while the lamp warms up"));
  const scanParams& p = *params_;
  bool ir = option_ == 3 || option_ == 6;
  std::vector<uint8_t> img = render(ir, p);
  // Bytes in one block of Lines rows. For W 800, 16-bit colour and 10 lines it is 48000; with 25
  // rows the header announces 2 full blocks and a last one of 24000. When the rows divide evenly,
  // the last size is 0 and no extra block exists.
  uint64_t blockSize = uint64_t{p.W} * (ir ? 1 : 3) * p.Lines * p.Bits / 8;
  blocks_.clear();
  for (size_t off = 0; off < img.size(); off += blockSize) {
    size_t n = std::min<size_t>(blockSize, img.size() - off);
    blocks_.emplace_back(img.begin() + static_cast<ptrdiff_t>(off), img.begin() + static_cast<ptrdiff_t>(off + n));
  }
  uint64_t full = img.size() / blockSize, last = img.size() % blockSize;
  std::string h;
  h.push_back(STX);
  h.push_back(0);
  base::PutLE32(h, static_cast<uint32_t>(blockSize));
  base::PutLE32(h, static_cast<uint32_t>(full));
  base::PutLE32(h, static_cast<uint32_t>(last));
  send(std::span(reinterpret_cast<const uint8_t*>(h.data()), h.size()));
  scanning_ = true;
  sent_ = 0;
  // The first block follows the header without an ACK; each ACK after that releases one more.
  sendBlock();
}

void Sim::sendBlock() {
  if (sent_ >= blocks_.size()) {
    violate(base::Error("ACK after the last block"));
    scanning_ = false;
    return;
  }
  send(blocks_[sent_]);
  ++sent_;
  // With CancelAfter at 3, the third block ends in status 0x10 and the remaining ones are dropped.
  bool cancelled = CancelAfter > 0 && sent_ >= static_cast<size_t>(CancelAfter);
  send({static_cast<uint8_t>(cancelled ? 0x10 : 0)});
  // The data phase ends as the last block goes out, so the host must not acknowledge that block:
  // an extra ACK would be taken for the start of a command.
  if (cancelled || sent_ == blocks_.size()) {
    scanning_ = false;
    blocks_.clear();
    sent_ = 0;
  }
}

// ESC/I-2 from the scanner's side.
void Sim::process2() {
  size_t pos = 0;
  for (;;) {
    while (in_.size() - pos >= 2 && in_[pos] == FS) {
      uint8_t c = in_[pos + 1];
      pos += 2;
      Commands.push_back(base::Sprintf("FS %c", c));
      if (c == 'X') {
        locked_ = true;
        send({ACK});
      } else {
        send({NAK});
      }
    }
    // A packet starts with 12 bytes: a four-character code, x and seven hex digits of data length,
    // so PARAx0000010 is followed by 16 bytes. pos moves only once the data is complete, so a
    // partial packet is parsed again from its header on the next Write.
    if (in_.size() - pos < 12) break;
    std::span<const uint8_t> head(in_.data() + pos, 12);
    auto n = hexNumber(text(head.subspan(5, 7)));
    if (head[4] != 'x' || !n) {
      violate(base::Errorf("ESC/I-2 header %q", text(head)));
      // Without a valid length there is no way to find the next packet, so the whole input is
      // dropped.
      pos = in_.size();
      break;
    }
    if (in_.size() - pos - 12 < *n) break;
    std::string code = text(head.first(4));
    std::vector<uint8_t> data(in_.begin() + static_cast<ptrdiff_t>(pos + 12),
                              in_.begin() + static_cast<ptrdiff_t>(pos + 12 + *n));
    pos += 12 + *n;
    std::string shown = code;
    while (!shown.empty() && shown.back() == ' ') shown.pop_back();
    Commands.push_back(shown);
    if (locked_) {
      cmd2(code, data);
      // Unlocking comes after cmd2, so FIN itself is still answered.
      if (code == "FIN ") locked_ = false;
    } else {
      violate(base::Errorf("ESC/I-2 %q before the lock (FS X)", code));
    }
  }
  in_.erase(in_.begin(), in_.begin() + static_cast<ptrdiff_t>(pos));
}

// The header is always 64 bytes, padded with zeros, which leaves 52 for tokens after the code and
// length. The length counts data only, not the tokens.
void Sim::reply2(const std::string& code, const std::string& tokens, std::span<const uint8_t> data) {
  std::string h = base::Sprintf("%-4sx%07X%s", code, data.size(), tokens);
  h.resize(64, '\0');
  send(std::span(reinterpret_cast<const uint8_t*>(h.data()), h.size()));
  send(data);
}

// Builds scan parameters from the tokens stored by PARA, and returns an error if a required one is
// absent. Colour mode and option are fixed to the values checkParams expects for a transparency
// pass.
std::optional<base::Error> Sim::params2(scanParams& p) const {
  auto get = [&](const char* c) -> const std::vector<std::string>* {
    auto it = para2_.find(c);
    return it == para2_.end() ? nullptr : &it->second;
  };
  auto src = get("SRC");
  if (!src || src->empty() || (*src)[0] != "TPU ") return base::Error("source isn't the transparency unit");
  auto col = get("COL");
  std::string c = col && !col->empty() ? (*col)[0] : "";
  if (c != "C024" && c != "C048") return base::Errorf("colour %q", c);
  for (const char* k : {"RSM", "RSS"}) {
    if (!get(k) || get(k)->empty()) return base::Errorf("no #%s", k);
  }
  auto acq = get("ACQ");
  if (!acq || acq->size() != 4) return base::Errorf("no #%s", "ACQ");
  p = scanParams{};
  p.ResMain = static_cast<uint32_t>(ival((*get("RSM"))[0]));
  p.ResSub = static_cast<uint32_t>(ival((*get("RSS"))[0]));
  p.X = static_cast<uint32_t>(ival((*acq)[0]));
  p.Y = static_cast<uint32_t>(ival((*acq)[1]));
  p.W = static_cast<uint32_t>(ival((*acq)[2]));
  p.H = static_cast<uint32_t>(ival((*acq)[3]));
  p.ColorMode = 0x13;
  p.Bits = c == "C048" ? 16 : 8;
  p.Option = 1;
  return std::nullopt;
}

void Sim::cmd2(const std::string& code, std::span<const uint8_t> data) {
  if (code == "INFO") {
    // The name length is written as three hex digits: a 28-character name gives h01C.
    std::string d = base::Sprintf("#PRDh%03X", M.Name.size()) + M.Name + tok("OPR", {M.Optical}) +
                    tok("RSM", {std::string("RANG"), M.ResMin, M.ResMax}) +
                    tok("TPU", {std::string("ARA "), M.TPUW, M.TPUH});
    if (M.IR) d += tok("IRS", {std::string("ON  ")});
    reply2(code, "", std::span(reinterpret_cast<const uint8_t*>(d.data()), d.size()));
  } else if (code == "STAT") {
    std::string d;
    if (WarmPolls > 0) {
      --WarmPolls;
      d = tok("WUP", {std::string("ON  ")});
    }
    reply2(code, "", std::span(reinterpret_cast<const uint8_t*>(d.data()), d.size()));
  } else if (code == "PARA") {
    tokensResult tr = parseTokens(data);
    bool failed = tr.err.has_value();
    scanParams p;
    if (!failed) {
      for (const token& t : tr.tokens) {
        // Values merge into those of earlier PARA packets, and the checks below run on the merged
        // set, so a host may send only what changed. Any failure clears the whole set, and TRDT is
        // then refused until a complete one arrives.
        para2_[t.Code] = t.Values;
        if (t.Code == "FCS") {
          std::string v = t.Values.empty() ? "" : t.Values[0];
          if (v == "d000") focusMM_ = 0;
          else if (v == "d025") focusMM_ = 2.5;
          else {
            violate(base::Errorf("PARA: focus %q", v));
            failed = true;
          }
        }
      }
    }
    if (!failed) {
      if (auto err = params2(p)) {
        violate(base::Errorf("PARA: %v", *err));
        failed = true;
      } else if (auto err2 = checkParams(p, 1)) {
        violate(base::Errorf("PARA: %v", *err2));
        failed = true;
      } else if (outputBytes(p, 3) > simMaxOutput) {
        failed = true;  // the simulator's own limit: no violation
      }
    }
    if (failed) para2_.clear();
    std::string d = tok("par", {std::string(failed ? "FAIL" : "OK  ")});
    reply2(code, "", std::span(reinterpret_cast<const uint8_t*>(d.data()), d.size()));
  } else if (code == "TRDT") {
    scanParams p;
    if (params2(p)) {
      violate(base::Error("TRDT without parameters"));
      reply2(code, tok("err", {std::string("PARA")}));
      return;
    }
    if (WarmPolls > 0) violate(base::Error("TRDT while the lamp warms up"));
    std::vector<uint8_t> img = render(false, p);
    // The factor 192 is 3 channels times 64 rows, so W 800 at 8 bits gives chunks of 153600 bytes.
    size_t chunk = static_cast<size_t>(p.W) * p.Bits * 192 / 8;
    img2_.clear();
    for (size_t off = 0; off < img.size(); off += chunk) {
      size_t n = std::min(chunk, img.size() - off);
      img2_.emplace_back(img.begin() + static_cast<ptrdiff_t>(off), img.begin() + static_cast<ptrdiff_t>(off + n));
    }
    std::reverse(img2_.begin(), img2_.end());  // taken from the back
    irImg_.clear();
    auto irs = para2_.find("IRS");
    if (irs != para2_.end() && !irs->second.empty() && irs->second[0] == "ON  ") irImg_ = render(true, p);
    reply2(code, "");
  } else if (code == "IMG ") {
    std::string pen = tok("pen", {std::string("")});
    if (!img2_.empty()) {
      std::vector<uint8_t> c = std::move(img2_.back());
      img2_.pop_back();
      std::string h = tok("typ", {std::string("IMGA")});
      // The page-end token goes on the last reply of the page. If an infrared plane is waiting,
      // the last colour chunk goes without it and the infrared reply carries it.
      if (img2_.empty() && irImg_.empty()) h += pen;
      reply2(code, h, c);
    } else if (!irImg_.empty()) {
      std::vector<uint8_t> c = std::move(irImg_);
      // A moved-from vector has no guaranteed contents, and the next IMG tests this one for
      // emptiness.
      irImg_.clear();
      reply2(code, tok("typ", {std::string("IR  ")}) + pen, c);
    } else {
      violate(base::Error("IMG after the page end"));
      reply2(code, tok("err", {std::string("SEQ ")}));
    }
  } else if (code == "CAN " || code == "FIN ") {
    img2_.clear();
    irImg_.clear();
    reply2(code, "");
  } else {
    reply2(code, tok("err", {std::string("UNKN")}));
  }
}

// Gives the light passed at a point in optical pixels, converted to millimetres on the holder.
// Each frame is taken with a 1 mm border outside and inside its edge that shows bare film; the
// first frame that matches wins, and points beyond them all see the open light.
std::array<double, 3> Sim::scene(const Holder& h, double x, double y) const {
  double xm = x * 25.4 / M.Optical - Offset[0];
  double ym = y * 25.4 / M.Optical - Offset[1];
  for (size_t i = 0; i < h.Frames.size(); ++i) {
    const Rect& f = h.Frames[i];
    if (xm < f.X - 1 || xm > f.X + f.W + 1 || ym < f.Y - 1 || ym > f.Y + f.H + 1) continue;
    // Maps the inset picture to 0 to 1: for a frame at 10 mm and 36 mm wide, 11 mm gives 0 and 45
    // mm gives 1.
    double u = (xm - f.X - 1) / (f.W - 2);
    double v = (ym - f.Y - 1) / (f.H - 2);
    if (u < 0 || u > 1 || v < 0 || v > 1) return kFilmBase;
    std::array<double, 3> d = {0.3 + 0.5 * v, 0.5 + 0.3 * v, 0.9 - 0.2 * v};
    if ((u - 0.5) * (u - 0.5) + (v - 0.55) * (v - 0.55) < 0.04) d = {0.9, 0.15, 0.1};
    int n = static_cast<int>(i) + 1;
    // Draws as many clear bars as the frame's number: for frame 3, u stays below 0.15 and the even
    // steps 0, 2 and 4 give three bars.
    if (v < 0.06 && u < 0.05 * n && static_cast<int64_t>(std::floor(40 * u)) % 2 == 0) d = {0, 0, 0};
    double g = 0;
    if (Realistic) {
      // Grain is tied to 0.008 mm cells on the film, not to output pixels, so it stays in place
      // between passes and resolutions.
      g = 0.07 * simNoise(static_cast<int64_t>(std::floor(xm / 0.008)) + 1048576,
                          static_cast<int64_t>(std::floor(ym / 0.008)) + 1048576);
    }
    std::array<double, 3> out;
    for (int c = 0; c < 3; ++c) out[c] = kFilmBase[c] * std::pow(10.0, -1.6 * d[c] - g);
    return out;
  }
  return kOpenLight;
}

// Gives the blur in output pixels, from the film's height at the centre of the scanned area. Tilt
// therefore changes focus from one area to another, not within a pass.
double Sim::blurSigma(const scanParams& p) const {
  if (!Realistic || p.ResMain == 0) return 0;
  double e = static_cast<double>(M.Optical) / p.ResMain;
  double cx = (p.X + p.W / 2.0) * e / M.TPUW;
  double cy = (p.Y + p.H / 2.0) * e / M.TPUH;
  double z = FilmMM + TiltMM[0] * (cx - 0.5) + TiltMM[1] * (cy - 0.5);
  double d = std::abs(z - focusMM_);
  // The spread in micrometres is 22 per millimetre of defocus combined with a floor of 6, then
  // divided by the optical pixel pitch and the scale. In focus at 6400 dpi the pitch is 3.97,
  // giving about 1.51 pixels, or half that at 3200.
  return std::sqrt((22 * d) * (22 * d) + 36) / (25400.0 / M.Optical) / e;
}

std::vector<uint8_t> Sim::render(bool infrared, const scanParams& p) const {
  const int ch = infrared ? 1 : 3;
  const Holder& h = Physical != nullptr ? *Physical : DefaultHolder(M.Name);
  const double e = static_cast<double>(M.Optical) / p.ResMain;
  double sx = 0, sy = 0;
  const bool guidePass = p.Option == 5;
  // Holder and pass may use different areas as origin. The two are centred on each other, so half
  // the size difference converts between them: on a V800, (38400 - 28320) / 2 is 5040 pixels.
  if (M.GuideW > 0 && h.AreaGuide != guidePass) {
    double dx = (M.GuideW - M.TPUW) / 2.0, dy = (M.GuideH - M.TPUH) / 2.0;
    if (guidePass) dx = -dx, dy = -dy;
    sx = dx;
    sy = dy;
  }
  const double sigma = blurSigma(p);
  const int64_t m = sigma > 0.3 ? static_cast<int64_t>(std::ceil(3 * sigma)) : 0;
  const int64_t W = p.W, H = p.H;
  const bool toneCurve = M.Protocol == epson::Protocol::ESCI && gamma_.empty();
  const int bytesPer = p.Bits == 16 ? 2 : 1;
  std::vector<uint8_t> out(static_cast<size_t>(W * H * ch * bytesPer));
  const int64_t gw = W + 2 * m;
  std::vector<double> grid;
  // Bands of output rows; each band's grid carries the blur margin above
  // and below, so every output pixel sees the same neighbours as in one
  // whole grid (the margin equals the blur radius, so no edge is reached).
  for (int64_t r0 = 0; r0 < H; r0 += kBandRows) {
    const int64_t rows = std::min(kBandRows, H - r0);
    const int64_t gh = rows + 2 * m;
    grid.assign(static_cast<size_t>(gw * gh * ch), 0.0);
    for (int64_t gi = 0; gi < gh; ++gi) {
      const int64_t i = r0 + gi;  // full-grid row
      // Subtracting m turns a padded row into an output row, and the 0.5 samples the pixel's
      // centre. Margin rows may fall before the scan area.
      const double y = sy + e * (p.Y + i - m + 0.5);
      for (int64_t j = 0; j < gw; ++j) {
        const double x = sx + e * (p.X + j - m + 0.5);
        double* px = &grid[static_cast<size_t>((gi * gw + j) * ch)];
        if (infrared) {
          double xm = x * 25.4 / M.Optical - Offset[0], ym = y * 25.4 / M.Optical - Offset[1];
          double v = 0.9;
          for (const Rect& f : h.Frames) {
            double dx = xm - (f.X + 0.3 * f.W), dy = ym - (f.Y + 0.3 * f.H);
            // Infrared sees no picture, only a dark spot of 0.5 mm radius in each frame; scene
            // draws no such spot in colour.
            if (dx * dx + dy * dy <= 0.25) {
              v = 0.05;
              break;
            }
          }
          px[0] = v;
        } else {
          auto c = scene(h, x, y);
          px[0] = c[0];
          px[1] = c[1];
          px[2] = c[2];
        }
      }
    }
    if (m >= 1) gaussBlur(grid, static_cast<int>(gw), static_cast<int>(gh), ch, sigma);
    for (int64_t bi = 0; bi < rows; ++bi) {
      const int64_t i = r0 + bi;
      for (int64_t j = 0; j < W; ++j) {
        for (int k = 0; k < ch; ++k) {
          double v = grid[static_cast<size_t>(((bi + m) * gw + j + m) * ch + k)];
          // Added after the blur so it stays sharp, and seeded by position and channel, so a
          // repeated scan gives identical bytes.
          if (Realistic) v += 0.004 * simNoise(p.X + j, 3 * (p.Y + i) + k);
          if (toneCurve) v = (v - 0.012) * 1.25;
          // Noise and the tone curve can leave the range: open light of 0.97 becomes about 1.2.
          // Clamping keeps the integer conversions below from overflowing.
          v = std::clamp(v, 0.0, 1.0);
          size_t o = static_cast<size_t>((i * W + j) * ch + k) * bytesPer;
          if (bytesPer == 1) {
            out[o] = static_cast<uint8_t>(std::floor(255 * v + 0.5));
          } else {
            auto s = static_cast<uint16_t>(std::floor(65535 * v + 0.5));
            // Samples of 16 bits go out low byte first: 0.5 rounds to 32768 and is stored as 0x00,
            // 0x80.
            out[o] = static_cast<uint8_t>(s);
            out[o + 1] = static_cast<uint8_t>(s >> 8);
          }
        }
      }
    }
  }
  return out;
}

}  // namespace pelorin::epson
