/*
 * Turns an open pipe into a usable scanner and answers questions about what it can do. OpenFound
 * picks the pipe, then Open wraps it and has identify fill in the limits, the model name and the
 * default holder. After that, Resolutions, optionUnit, scanArea and the focus lookups work from
 * those fields without talking to the device. waitReady and AutoFocus do send commands, over the
 * ESC/I channel, and take their option unit from the current holder, so the holder must be chosen
 * before they are called.
 */
#include "epson/scanner.h"

#include <charconv>

#include "base/format.h"

namespace pelorin::epson {

const base::Error errVendorDriver = base::Error::Sentinel(
    "this Epson loads its firmware from Epson's own driver at every connection, so Pelorin AI can't drive it "
    "directly: install Epson Scan 2 and choose its TWAIN source in Settings \u2192 Film scanner (Windows), or use "
    "SANE with Epson's plugin (Linux)");

namespace {

constexpr auto kPoll = std::chrono::milliseconds(500);
constexpr auto kAutoFocusWait = std::chrono::seconds(30);
constexpr auto kReadyLimit = std::chrono::seconds(180);

// Go's strconv.ParseFloat for the plain decimal forms a focus key carries.
std::optional<double> parseReal(std::string_view s) {
  if (s.starts_with("+")) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be a number: "2.5x" stops early and gives nothing, as does a value too
  // large for a double.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

Scanner::Scanner(std::unique_ptr<Pipe> pipe, base::Clock& clock) : pipe_(std::move(pipe)), clock_(&clock) {}

void Scanner::forward(const std::string& line) const {
  if (Log) Log(line);
}

std::unique_ptr<Scanner> Scanner::Open(std::unique_ptr<Pipe>& pipe, epson::Protocol protocol, base::Clock& clock) {
  std::unique_ptr<Scanner> s(new Scanner(std::move(pipe), clock));
  try {
    s->identify(protocol);
  } catch (...) {
    // The pipe goes back to the caller before unwinding destroys the scanner, which would
    // otherwise destroy the pipe with it.
    pipe = std::move(s->pipe_);
    throw;
  }
  return s;
}

// Fills the fields from the device's own reply. The type is written epson::Protocol because the
// member Protocol hides it inside the class.
void Scanner::identify(epson::Protocol protocol) {
  // The hook keeps a pointer to this scanner, which works because scanners live on the heap and
  // can't be copied or moved. Going through forward lets a Log set after Open still receive lines.
  LogHook hook = [this](const std::string& line) { forward(line); };
  std::string name;
  if (protocol == epson::Protocol::ESCI) {
    e.emplace(pipe_.get(), hook);
    try {
      e->set(ESC, '@');
    } catch (const base::Error& err) {
      throw base::Errorf("not an Epson ESC/I scanner: %w", err);
    }
    std::vector<uint8_t> block;
    try {
      block = e->fsRequest('I', 80);
    } catch (const base::Error& err) {
      throw base::Errorf("extended identity: %w", err);
    }
    identityResult r = parseExtIdentity(block);
    if (r.err) throw *r.err;
    const identity& id = r.id;
    name = id.Model;
    Optical = id.Optical;
    ResMin = id.ResMin;
    ResMax = id.ResMax;
    TPUW = id.TPUW;
    TPUH = id.TPUH;
    Has16Bit = id.Has16Bit;
    HasIR = id.HasIR;
    GuideW = id.GuideW;
    GuideH = id.GuideH;
    MaxWidth = id.MaxWidth;
    FlatW = id.FlatW;
    FlatH = id.FlatH;
    // Models that don't match keep 0 to 0, which the focus methods read as having no adjustable
    // height.
    if (name.starts_with("GT-X980")) {
      FocusMin = -2;
      FocusMax = 6;
    }
    if (!id.HasTPU || TPUW == 0) throw base::Errorf("%s: no transparency unit", name);
  } else {
    e2.emplace(pipe_.get(), hook);
    infoReply info;
    try {
      info = e2->info();
    } catch (const base::Error& err) {
      throw base::Errorf("not an Epson ESC/I-2 scanner: %w", err);
    }
    // The guide, flatbed and width fields keep their zeros on this path, so optionUnit returns 1
    // whatever the holder.
    Protocol = epson::Protocol::ESCI2;
    name = info.product;
    Optical = info.optical;
    ResMin = info.lowest;
    ResMax = info.highest;
    TPUW = info.areaW;
    TPUH = info.areaH;
    Has16Bit = true;
    HasIR = info.infrared;
  }
  std::string_view m = name;
  if (m.starts_with("EPSON ")) m.remove_prefix(6);
  Model = std::string(base::TrimSpace(m));
  // A name found in the table is replaced by its market name with the old one in brackets, so
  // "GT-X980" becomes "Perfection V800/V850 (GT-X980)".
  if (auto it = gtxNames().find(Model); it != gtxNames().end()) Model = it->second + " (" + it->first + ")";
  if (Model.find('V') == std::string::npos && Model.find("GT-X") == std::string::npos) {
    throw base::Errorf("%q is not a Perfection V-series scanner", Model);
  }
  Holder = &DefaultHolder(Model);
}

std::unique_ptr<Scanner> Scanner::OpenFound(const coolscan::Found& found, const PipeOpener& opener,
                                            base::Clock& clock) {
  uint16_t pid = pidOf(found);
  std::string product;
  if (auto it = ProductNames().find(pid); it != ProductNames().end()) product = it->second;
  // Refused before a pipe is opened, so the device isn't touched. The %w keeps the sentinel
  // findable with base::Is.
  if (VendorDriverPIDs().contains(pid)) throw base::Errorf("%s: %w", product, errVendorDriver);
  std::unique_ptr<Pipe> pipe = opener ? opener(found) : coolscan::OpenPipe(found);
  if (auto* t = dynamic_cast<coolscan::TimeoutSetter*>(pipe.get())) {
    try {
      t->SetTimeout(std::chrono::seconds(60), std::chrono::seconds(60));
    } catch (const base::Error&) {
    }
  }
  std::optional<base::Error> last;
  try {
    return Open(pipe, epson::Protocol::ESCI, clock);
  } catch (const base::Error& err) {
    last = err;
  }
  // A failed Open has put the pipe back, so the same pipe can be recovered and tried once more.
  if (recoverPipe(*pipe)) {
    try {
      auto s = Open(pipe, epson::Protocol::ESCI, clock);
      s->recovered = true;
      return s;
    } catch (const base::Error& err) {
      last = err;
    }
  }
  // A close error is dropped so that the caller sees why identification failed.
  try {
    pipe->Close();
  } catch (const base::Error&) {
  }
  throw base::Errorf("%s: %w", product, *last);
}

void Scanner::Close() {
  if (e2 && e2->locked) {
    try {
      e2->cmd("FIN ");
    } catch (const base::Error&) {
    }
  }
  if (pipe_) pipe_->Close();
}

std::vector<int> Scanner::Resolutions() const {
  int64_t cap = Optical;
  // With an area guide and a high enough maximum, 6400 is offered even when the optical resolution
  // is lower, for example 4800.
  if (GuideW > 0 && ResMax >= 12800 && cap < 6400) cap = 6400;
  std::vector<int> out;
  for (int r : resolutionLadder()) {
    if (r <= cap && r <= ResMax && r >= ResMin) out.push_back(r);
  }
  return out;
}

uint8_t Scanner::optionUnit() const {
  if (Holder == nullptr) return 1;
  // A holder's wish counts only if the scanner reported an area for it. Otherwise the choice falls
  // through to the transparency unit.
  if (Holder->Flatbed && FlatW > 0) return 0;
  if (Holder->AreaGuide && GuideW > 0) return 5;
  return 1;
}

std::pair<int64_t, int64_t> Scanner::scanArea(uint8_t option) const {
  if (option == 0) return {FlatW, FlatH};
  if (option == 5) return {GuideW, GuideH};
  return {TPUW, TPUH};
}

bool Scanner::InfraredOK() const { return HasIR && (Protocol == epson::Protocol::ESCI2 || optionUnit() == 1); }

// Table keys work on every scanner. Keys such as "mm:2.5" need a focus range and a height inside
// it, both ends included.
std::optional<FocusPos> Scanner::focusByKey(const std::string& key) const {
  for (const FocusPos& f : focusTable()) {
    if (f.Key == key) return f;
  }
  if (!key.starts_with("mm:") || !(FocusMax > FocusMin)) return std::nullopt;
  auto mm = parseReal(std::string_view(key).substr(3));
  // Written as a negated range test so that NaN, which fails both comparisons, is refused too.
  if (!mm || !(*mm >= FocusMin && *mm <= FocusMax)) return std::nullopt;
  FocusPos f;
  f.Key = key;
  f.MM = *mm;
  if (*mm == 0) f.Name = "On the glass (fluid or glass mount)";
  else if (*mm == 2.5) f.Name = "2.5 mm above the glass (film holders)";
  else f.Name = base::Sprintf("%.1f mm above the glass", *mm);
  f.code = focusCode(*mm);
  // Tenths of a millimetre, rounded by adding one half before the cast: 1.05 gives 10.5 + 0.5 =
  // 11, hence "d011".
  f.tok = base::Sprintf("d%03d", static_cast<int>(10 * *mm + 0.5));
  return f;
}

std::vector<FocusPos> Scanner::FocusPositions() const {
  if (Protocol == epson::Protocol::ESCI2 || !(FocusMax > FocusMin)) return focusTable();
  std::vector<FocusPos> out;
  for (double h : focusHeights()) {
    if (auto f = focusByKey(base::Sprintf("mm:%.1f", h))) out.push_back(*f);
  }
  return out;
}

void Scanner::waitReady(const base::Context& ctx, base::Duration limit) {
  base::Time deadline = clock_->Now().Add(limit);
  uint8_t option = optionUnit();
  for (;;) {
    // ESC/I only: the status block is FS F (value() throws on ESC/I-2).
    fsStatus st = e.value().scannerStatus();
    if (auto err = st.err()) throw *err;
    if (option != 0 && (st.Unit & 0x80) == 0) throw base::Error("the transparency unit isn't connected");
    if ((st.Main & 0x42) == 0) return;
    // Checked after the status, so even a zero limit gets one reading and a lamp that is ready at
    // the last poll still counts.
    if (clock_->Now().After(deadline)) throw base::Error("the lamp never finished warming up");
    if (!clock_->Sleep(ctx, kPoll)) throw *ctx.Err();
  }
}

double Scanner::AutoFocus(const base::Context& ctx) {
  if (Protocol != epson::Protocol::ESCI || !e || !(FocusMax > FocusMin)) {
    throw base::Errorf("the %s doesn't focus by itself", Model);
  }
  uint8_t option = optionUnit();
  auto [aw, ah] = scanArea(option);
  scanParams p;
  p.ResMain = p.ResSub = 300;
  // Scales the area to 300 dpi and rounds the width down to a multiple of 8: 40800 pixels at 4800
  // dpi give 2550, then 2544.
  p.W = static_cast<uint32_t>(aw * 300 / Optical / 8 * 8);
  p.H = static_cast<uint32_t>(ah * 300 / Optical);
  p.ColorMode = 0x13;
  p.Bits = 8;
  p.Gamma = 3;
  p.FilmType = 0;
  p.Option = option;
  p.Lines = static_cast<uint8_t>(linesPerBlock(static_cast<int64_t>(p.W) * 3));
  const uint8_t opt[1] = {option};
  // The option unit is selected before the lamp wait, and the window is set only once the lamp is
  // ready.
  e->set(ESC, 'e', std::span<const uint8_t>(opt));
  waitReady(ctx, kReadyLimit);
  auto block = p.bytes();
  e->set(FS, 'W', std::span<const uint8_t>(block));
  try {
    const uint8_t ff[1] = {0xFF};
    e->set(ESC, 'p', std::span<const uint8_t>(ff));
  } catch (const base::Error& err) {
    throw base::Errorf("auto-focus: %w", err);
  }
  // This is a fixed wait, not a poll; cancelling the context ends it early. The height is read
  // back only afterwards.
  if (!clock_->Sleep(ctx, kAutoFocusWait)) throw *ctx.Err();
  return e->focusNow();
}

int linesPerBlock(int64_t bytesPerLine) {
  // A zero or negative length counts as one byte, which avoids dividing by zero. A line of 5310
  // bytes gives 49, then 48 after the even step; one of 300000 gives 0, raised to 1.
  int64_t n = 262144 / std::max<int64_t>(bytesPerLine, 1);
  if (n > 255) n = 255;
  if (n > 1 && n % 2 == 1) --n;
  return static_cast<int>(std::max<int64_t>(n, 1));
}

}  // namespace pelorin::epson
