/*
 * Runs scans on a saned daemon: it connects, chooses a device, sets the options for a colour scan
 * and turns the frames received into one RGB image. Scanner::Open hands the client and one open
 * handle to the Scanner, whose other methods work through that handle until Close ends both, the
 * handle first. Scan settles mode, depth, resolution and area in turn, then passes the frames to
 * Assemble, which checks their sizes before it allocates the image.
 */
#include "sane/scanner.h"

#include <algorithm>
#include <cmath>

#include "base/format.h"
#include "base/memory.h"

namespace pelorin::sane {

namespace {

// Searched for inside lower-cased source names, so entries must be lower case. "transparen"
// matches both "Transparency" and "Transparent".
constexpr const char* kFilmKeywords[] = {"transparen", "tpu", "film", "slide", "negative",
                                         "positive",   "tma", "xpa",  "adapter"};
constexpr int kSteps[] = {12800, 9600, 6400, 4800, 4000, 3200, 2400, 2000, 1600,
                          1200,  800,  600,  400,  300,  200,  150,  100,  75};

// Changes ASCII letters alone, whatever the locale; other bytes pass through.
std::string Lower(std::string s) {
  for (char& ch : s) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return s;
}

bool Settable(const sane::Handle& h, const std::string& name) {
  auto o = h.Option(name);
  return o && o->Settable();
}

int ToDPI(const sane::Option& o, uint32_t w) {
  // Rounds to the nearest whole number: 299.6 becomes 300.
  if (o.Type == kTypeFixed) return static_cast<int>(std::trunc(Fixed(w) + 0.5));
  return static_cast<int32_t>(w);
}

}  // namespace

std::string StripCredentials(const std::string& addr) {
  // The last "@" counts, so a password may contain one: "u:a@b@host" gives "host".
  auto at = addr.rfind('@');
  return at == std::string::npos ? addr : addr.substr(at + 1);
}

std::vector<sane::Device> ListDevices(const base::Context& ctx, const std::string& addr,
                                      const Deadlines& deadlines) {
  auto c = Client::Dial(ctx, addr, deadlines);
  std::vector<sane::Device> out;
  try {
    out = c->Devices();
  } catch (const base::Error&) {
    try {
      c->Close();
    } catch (const base::Error&) {
    }
    // The inner handler has finished by now, so this rethrows the error from Devices and not one
    // from Close.
    throw;
  }
  try {
    c->Close();
  } catch (const base::Error&) {
  }
  return out;
}

std::unique_ptr<Scanner> Scanner::Open(const base::Context& ctx, const std::string& addr,
                                       const std::string& device, const Deadlines& deadlines) {
  auto c = Client::Dial(ctx, addr, deadlines);
  auto closeClient = [&] {
    try {
      c->Close();
    } catch (const base::Error&) {
    }
  };
  const std::string plain = StripCredentials(addr);
  std::vector<sane::Device> devs;
  try {
    devs = c->Devices();
  } catch (const base::Error& e) {
    closeClient();
    throw base::Errorf("saned device list: %w", e);
  }
  // Points into devs, which must stay unchanged until the names have been copied below.
  const sane::Device* found = nullptr;
  for (const auto& d : devs) {
    // An empty name takes the first device the daemon lists.
    if (device.empty() || d.Name == device) {
      found = &d;
      break;
    }
  }
  if (found == nullptr) {
    closeClient();
    if (device.empty()) throw base::Errorf("saned at %s offers no scanners", plain);
    throw base::Errorf("saned at %s has no device %q", plain, device);
  }
  std::unique_ptr<sane::Handle> h;
  try {
    h = c->Open(found->Name);
  } catch (const base::Error&) {
    closeClient();
    throw;
  }
  std::unique_ptr<Scanner> s(new Scanner());
  s->Addr = plain;
  s->Device = found->Name;
  s->Vendor = found->Vendor;
  s->Model = found->Model;
  s->client_ = std::move(c);
  s->handle_ = std::move(h);
  return s;
}

Scanner::~Scanner() {
  if (!closed_) {
    // An exception leaving a destructor would end the program, so a failed close is dropped here.
    try {
      Close();
    } catch (const base::Error&) {
    }
  }
}

void Scanner::Close() {
  // Set first, so that the destructor doesn't try again when one of the calls below throws.
  closed_ = true;
  handle_->Close();
  client_->Close();
}

std::vector<std::string> Scanner::Sources() const {
  auto o = handle_->Option("source");
  return o ? o->Strings : std::vector<std::string>{};
}

std::string Scanner::FilmSource() const { return filmSource(Sources()); }

// Gives the first match in the daemon's order, in its original spelling, because that is the
// string sent back as the option's value.
std::string filmSource(const std::vector<std::string>& sources) {
  for (const auto& s : sources) {
    std::string l = Lower(s);
    for (const char* k : kFilmKeywords) {
      if (l.find(k) != std::string::npos) return s;
    }
  }
  return {};
}

// The resolutions to offer, highest first; empty when the option is missing or has neither a range
// nor a word list. A range yields its two ends and the usual steps strictly between them: 100 to
// 600 gives 600, 400, 300, 200, 150, 100.
std::vector<int> OptionResolutions(const std::optional<sane::Option>& o) {
  std::vector<int> out;
  if (!o) return out;
  if (o->ConstraintType == kConstraintRange && o->Range) {
    int lo = ToDPI(*o, o->Range->Min), hi = ToDPI(*o, o->Range->Max);
    out.push_back(hi);
    for (int s : kSteps) {
      if (lo < s && s < hi) out.push_back(s);
    }
    out.push_back(lo);
  } else if (o->ConstraintType == kConstraintWordList) {
    for (uint32_t w : o->Words) out.push_back(ToDPI(*o, w));
  }
  std::stable_sort(out.begin(), out.end(), std::greater<int>());
  return out;
}

std::vector<int> Scanner::Resolutions() const { return OptionResolutions(handle_->Option("resolution")); }

// The largest bottom-right corner, in the unit of br-x. Without a range on both options the result
// is all zeros.
std::tuple<uint32_t, double, double> Scanner::Area() const {
  auto x = handle_->Option("br-x"), y = handle_->Option("br-y");
  if (!x || !y || !x->Range || !y->Range) return {0, 0.0, 0.0};
  auto conv = [](const sane::Option& o, uint32_t w) {
    return o.Type == kTypeFixed ? Fixed(w) : static_cast<double>(static_cast<int32_t>(w));
  };
  return {x->Unit, conv(*x, x->Range->Max), conv(*y, y->Range->Max)};
}

// The order of wanted decides, and for each wanted word an equal name beats one that contains it.
// "Color" finds "Color" before "Color Lineart", even if the latter is offered first. Empty when
// nothing fits.
std::string pick(const std::vector<std::string>& offered, const std::vector<std::string>& wanted) {
  for (const auto& w : wanted) {
    std::string lw = Lower(w);
    for (const auto& v : offered) {
      if (Lower(v) == lw) return v;
    }
    for (const auto& v : offered) {
      if (Lower(v).find(lw) != std::string::npos) return v;
    }
  }
  return {};
}

coolscan::Image Scanner::Scan(const base::Context& ctx, int dpi, const std::string& source, double left,
                              double top, double width, double height,
                              const std::function<void(double)>& progress) {
  sane::Handle& h = *handle_;
  std::string src = source.empty() ? FilmSource() : source;
  if (!src.empty()) h.SetString("source", src);

  // Mode goes before depth and resolution because a set can make the daemon reload its options and
  // change which are active. That is also why each option is looked up again just before use.
  if (Settable(h, "mode")) {
    auto modes = h.Option("mode")->Strings;
    std::string m = pick(modes, {"Color", "RGB", "Colour"});
    if (m.empty()) throw base::Errorf("%s offers no colour mode (%v)", Device, modes);
    h.SetString("mode", m);
  }
  if (Settable(h, "depth")) {
    auto o = *h.Option("depth");
    bool deep = std::find(o.Words.begin(), o.Words.end(), 16u) != o.Words.end() ||
                (o.ConstraintType == kConstraintRange && o.Range && o.Range->Max >= 16);
    h.SetWord("depth", deep ? 16 : 8);
  }
  if (Settable(h, "preview")) {
    // Refusing to leave preview mode doesn't stop the scan.
    try {
      h.SetWord("preview", 0);
    } catch (const base::Error&) {
    }
  }
  int res = 0;
  if (Settable(h, "resolution")) {
    auto o = *h.Option("resolution");
    auto list = OptionResolutions(o);
    if (list.empty()) {
      // Nothing offered: ask for what the caller wants, if anything.
      res = dpi;
    } else if (dpi == 0) {
      res = list.front();
    } else {
      // The list runs downwards, so the first entry not above dpi is the closest from below. With
      // 1200, 600 and 300 on offer, 500 gives 300; 100 is below them all and keeps the lowest,
      // 300.
      res = list.back();
      for (int r : list) {
        if (r <= dpi) {
          res = r;
          break;
        }
      }
    }
    if (res > 0) h.SetWord("resolution", o.Type == kTypeFixed ? ToFixed(res) : static_cast<uint32_t>(res));
  }
  // A width or height of zero or less asks for the full area, and left and top are then ignored.
  if (width <= 0 || height <= 0) {
    auto [unit, w, hgt] = Area();
    left = top = 0;
    width = w;
    height = hgt;
  }
  // The far corner goes first: if the new area lies beyond the previous one, its top-left corner
  // would otherwise land past the old bottom-right.
  const std::pair<const char*, double> coords[] = {
      {"br-x", left + width}, {"br-y", top + height}, {"tl-x", left}, {"tl-y", top}};
  for (const auto& [name, v] : coords) {
    auto o = h.Option(name);
    if (!o || !o->Settable()) continue;
    // Converting a double outside the int32 range is undefined, hence the clamp before the cast.
    uint32_t w = o->Type == kTypeFixed ? ToFixed(v) : static_cast<uint32_t>(static_cast<int32_t>(std::clamp(std::trunc(v), -2147483648.0, 2147483647.0)));
    h.SetWord(name, w);
  }
  auto frames = h.Scan(ctx, progress);
  coolscan::Image img = Assemble(frames);
  // The resolution asked for, or 0 when the option could not be set.
  img.DPI = res;
  return img;
}

// Returns interleaved RGB, three values per pixel, with width, height and depth taken from the
// first frame. 8-bit samples keep their values of 0 to 255, and Bits tells which range applies.
coolscan::Image Assemble(const std::vector<Frame>& frames) {
  if (frames.empty()) throw base::Error("no frames");
  const Parameters& p0 = frames[0].Params;
  const int64_t W = p0.PixelsPerLine, H = p0.Lines;
  const int depth = p0.Depth;
  if (depth != 8 && depth != 16) throw base::Errorf("unsupported bit depth %d", depth);
  const int b = depth / 8;
  // The size is checked in 64 bits before anything is allocated.
  auto check = [&](const Frame& f, int c) {
    int64_t bpl = f.Params.BytesPerLine;
    // Rows may be longer than their samples need, and data past the last row is ignored; anything
    // shorter is refused, because the copies below don't check bounds.
    if (W <= 0 || H <= 0 || bpl < W * b * c || static_cast<int64_t>(f.Data.size()) < H * bpl) {
      throw base::Errorf("frame of %d bytes for %dx%d", f.Data.size(), W, H);
    }
  };
  // Byte offset of row i: sample floor(i * bpl / b), so that a row length
  // that is not a whole number of samples still starts on a sample.
  auto rowStart = [&](const Frame& f, int64_t i) {
    // With 2-byte samples and rows of 7 bytes, row 1 starts at byte 6 and row 2 at byte 14.
    // Rounding down keeps the end of a row inside the checked size.
    return reinterpret_cast<const unsigned char*>(f.Data.data()) +
           static_cast<size_t>(i * f.Params.BytesPerLine / b) * b;
  };
  coolscan::Image img;
  switch (p0.Format) {
    case kFrameGray:
      check(frames[0], 1);
      break;
    case kFrameRGB:
      check(frames[0], 3);
      break;
    case kFrameRed:
    case kFrameGreen:
    case kFrameBlue:
      if (frames.size() != 3) throw base::Errorf("three-pass scan delivered %d frames", frames.size());
      for (const auto& f : frames) {
        if (f.Params.Format < kFrameRed || f.Params.Format > kFrameBlue || f.Params.PixelsPerLine != W) {
          throw base::Error("three-pass frames don't match");
        }
        check(f, 1);
      }
      break;
    default:
      throw base::Errorf("unsupported frame format %d", p0.Format);
  }
  img.W = static_cast<int>(W);
  img.H = static_cast<int>(H);
  img.Bits = depth;
  const size_t cells = static_cast<size_t>(W * H * 3);
  img.Pix.reserve(cells);
  // The advice comes between reserve and resize because resize writes zeros and so touches the
  // pages.
  base::AdviseHugePages(img.Pix.data(), cells * sizeof(uint16_t));
  img.Pix.resize(cells);
  uint16_t* out = img.Pix.data();
  // Copies n samples of src, `step` cells apart in dst: 8-bit samples
  // widen, 16-bit ones are read in the daemon's byte order.
  const bool big = frames[0].BigEndian;
  auto copy = [&](const unsigned char* src, uint16_t* dst, int64_t n, int64_t step, bool bigEndian) {
    if (b == 1) {
      for (int64_t x = 0; x < n; ++x) dst[x * step] = src[x];
    } else if (bigEndian) {
      for (int64_t x = 0; x < n; ++x) dst[x * step] = static_cast<uint16_t>(src[2 * x] << 8 | src[2 * x + 1]);
    } else {
      for (int64_t x = 0; x < n; ++x) dst[x * step] = static_cast<uint16_t>(src[2 * x + 1] << 8 | src[2 * x]);
    }
  };
  if (p0.Format == kFrameRGB) {
    for (int64_t i = 0; i < H; ++i) copy(rowStart(frames[0], i), out + i * W * 3, W * 3, 1, big);
  } else if (p0.Format == kFrameGray) {
    for (int64_t i = 0; i < H; ++i) {
      uint16_t* row = out + i * W * 3;
      // Grey fills the red cells three apart; the loop below copies them to green and blue.
      copy(rowStart(frames[0], i), row, W, 3, big);
      for (int64_t x = 0; x < W; ++x) row[3 * x + 1] = row[3 * x + 2] = row[3 * x];
    }
  } else {
    for (const auto& f : frames) {
      // The cell comes from the frame's own format, red 0, green 1, blue 2, so the passes may
      // arrive in any order.
      const int ch = static_cast<int>(f.Params.Format - kFrameRed);
      for (int64_t i = 0; i < H; ++i) copy(rowStart(f, i), out + i * W * 3 + ch, W, 3, f.BigEndian);
    }
  }
  return img;
}

}  // namespace pelorin::sane
