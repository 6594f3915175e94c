/*
 * Opens a TWAIN source, negotiates its settings and turns one transfer into an image. Opening
 * reads what the source can do; each scan then sets the capabilities again, enables the source,
 * waits until an image is ready and fetches it in strips or as one bitmap. The session's state
 * number ties the steps together: a scan starts in state 4, and 6 and 7 are recorded as the
 * transfer advances so that Down can unwind from wherever it stopped. Session calls run inside
 * Driver::Do, and mu_ guards the window flag and film type for readers outside it.
 */
#include "twain/scanner.h"

#include <algorithm>
#include <tuple>

#include "base/bytes.h"
#include "base/format.h"
#include "base/goarith.h"
#include "base/lower.h"
#include "twain/constants.h"
#include "twain/image.h"

namespace pelorin::twain {

namespace {

// Automatic corrections switched off before a scan, in this order.
constexpr uint16_t kAutomatic[] = {ICAP_AUTOMATICCOLORENABLED, ICAP_AUTOBRIGHT,
                                   ICAP_AUTOMATICDESKEW,       ICAP_AUTOMATICROTATE,
                                   ICAP_AUTOMATICBORDERDETECTION, ICAP_UNDEFINEDIMAGESIZE};

// The memory-transfer buffer: its default, the sizes that mean "no opinion"
// and the most the application allocates.
constexpr uint32_t kDefaultBuffer = 262144;
constexpr uint32_t kNoSize = 0xFFFFFFFF;
constexpr uint32_t kMaxBuffer = 64u << 20;

// A writable view, so that an entry call can fill in the record in place. The string must outlive
// the view and must not change size meanwhile.
std::span<uint8_t> mut(std::string& s) { return {reinterpret_cast<uint8_t*>(s.data()), s.size()}; }
Bytes view(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// Takes the session down to a state on every way out of a scope.
class Down {
 public:
  Down(session& s, int target) : s_(s), target_(target) {}
  ~Down() {
    try {
      s_.down(target_);
    } catch (...) {
      // Teardown answers are ignored; a driver that throws here must not
      // hide the error that is on its way out.
    }
  }
  // A copy would take the session down a second time when it went out of scope.
  Down(const Down&) = delete;
  Down& operator=(const Down&) = delete;

 private:
  session& s_;
  int target_;
};

}  // namespace

// s_ is built from *d_, so d_ has to be declared before it in the class. The callback captures
// this, so the scanner must stay at its address. It looks at Log on each call, which lets SetLog
// take effect later.
Scanner::Scanner(std::shared_ptr<Driver> d)
    : d_(std::move(d)), s_(*d_, [this](const std::string& line) {
        if (Log) Log(line);
      }) {}

template <class... A>
void Scanner::logf(const char* format, const A&... args) {
  if (Log) Log(base::Sprintf(format, args...));
}

void Scanner::SetLog(LogFunc log) { Log = std::move(log); }

bool Scanner::ShowsUI() const {
  std::lock_guard<std::mutex> l(mu_);
  return showsUI_;
}

std::string Scanner::FilmType() const {
  std::lock_guard<std::mutex> l(mu_);
  return filmType_;
}

std::string Scanner::Notice() const {
  if (!ShowsUI()) return "";
  return "This scanner's TWAIN driver shows its own window for every preview and scan (it won't "
         "scan without it): set it to positive / no film type and no automatic corrections if it "
         "offers them, and click its Scan button.";
}

// A failure is unwound in two steps: the session goes back to state 2 while still inside Do, then
// the driver is closed outside it. The caller gets the original error and has no driver left to
// close.
std::unique_ptr<Scanner> Scanner::OpenWith(std::shared_ptr<Driver> d, const std::string& name) {
  auto sc = std::make_unique<Scanner>(d);
  try {
    d->Do([&] {
      try {
        sc->open(name);
      } catch (...) {
        sc->s_.down(2);
        throw;
      }
    });
  } catch (...) {
    d->Close();
    throw;
  }
  return sc;
}

std::unique_ptr<Scanner> Open(const std::string&) {
  throw base::Error("TWAIN scanners need 64-bit Windows");
}

// With failed null, the session gets no place to put a partial error. Otherwise the sources found
// so far are returned and the error goes to *failed; partial can be set only when failed isn't
// null, so the dereference holds.
std::vector<Source> ListWith(Driver& d, std::optional<base::Error>* failed) {
  std::vector<Source> out;
  d.Do([&] {
    session s(d, {});
    s.openDSM();
    Down down(s, 2);
    std::optional<Error> partial;
    for (const Identity& id : s.sources(failed ? &partial : nullptr)) out.push_back(sourceOf(id));
    if (partial) *failed = *partial;
  });
  return out;
}

// Picks the first source whose name matches without regard to case, or simply the first one when
// name is empty. The loop runs on after a match so that Sources lists them all. chosen points into
// ids, which therefore must not change before openDS.
void Scanner::open(const std::string& name) {
  s_.openDSM();
  std::vector<Identity> ids = s_.sources();
  if (ids.empty()) {
    throw base::Error("no TWAIN data sources installed - install your scanner's 64-bit TWAIN driver");
  }
  const Identity* chosen = nullptr;
  std::string wanted = base::ToLower(name);
  std::vector<std::string> names;
  for (const Identity& id : ids) {
    Sources.push_back(sourceOf(id));
    names.push_back(id.ProductName);
    if (chosen == nullptr && (name.empty() || base::ToLower(id.ProductName) == wanted)) chosen = &id;
  }
  if (chosen == nullptr) {
    std::string installed;
    for (size_t i = 0; i < names.size(); i++) installed += (i ? ", " : "") + names[i];
    throw base::Errorf("no TWAIN data source %q (installed: %s)", name, installed);
  }
  s_.openDS(*chosen);
  Source = sourceOf(decodeIdentity(view(s_.ds)));
  setup();
}

// The order matters: units are set before the area is read, because sizes come in the current
// unit, and RGB is chosen before the bit depths are asked for, because they depend on the pixel
// type. Failing to get inches or any resolution is fatal; the other questions fall back to a
// default.
void Scanner::setup() {
  Transmissive = s_.try_(ICAP_LIGHTPATH, TWTY_UINT16, TWLP_TRANSMISSIVE);
  try {
    s_.setCap(ICAP_UNITS, TWTY_UINT16, TWUN_INCHES);
  } catch (const base::Error& e) {
    bool inches = false;
    try {
      // A source may refuse to set the unit and still be measuring in inches already, which is
      // good enough.
      inches = s_.getCap(ICAP_UNITS, MSG_GETCURRENT).cur == TWUN_INCHES;
    } catch (const base::Error&) {
    }
    if (!inches) throw base::Errorf("%s won't measure in inches: %w", Source.Name, e);
  }
  try {
    if (s_.getCap(CAP_UICONTROLLABLE, MSG_GETCURRENT).cur == 0) {
      std::lock_guard<std::mutex> l(mu_);
      showsUI_ = true;
    }
  } catch (const base::Error&) {
  }
  memory_ = true;
  try {
    container c = s_.getCap(ICAP_XFERMECH, MSG_GET);
    // A single value names just the current mechanism, so it doesn't rule memory transfer out. No
    // answer leaves it on too; negotiate tries it and falls back.
    if (c.con != TWON_ONEVALUE && !c.has(TWSX_MEMORY)) memory_ = false;
  } catch (const base::Error&) {
  }
  s_.try_(ICAP_PIXELTYPE, TWTY_UINT16, TWPT_RGB);
  MaxBits = 8;
  try {
    if (s_.getCap(ICAP_BITDEPTH, MSG_GET).has(16)) MaxBits = 16;
  } catch (const base::Error&) {
  }
  res_ = readResolutions();
  if (res_.empty()) throw base::Errorf("%s reports no resolutions", Source.Name);
  std::tie(areaW_, areaH_) = readArea();
}

std::vector<int> Scanner::readResolutions() {
  try {
    return resolutionsOf(s_.getCap(ICAP_XRESOLUTION, MSG_GET));
  } catch (const base::Error& e) {
    logf("resolutions: %v", e);
    return {};
  }
}

// Falls back from the physical size to the source's default layout. It returns the frame's right
// and bottom edges, not its width and height, because the full scan area starts at 0,0: a frame
// from 0.5 to 8.5 inches gives 8.5. A pair of zeros means unknown.
std::pair<double, double> Scanner::readArea() {
  try {
    double w = s_.getCap(ICAP_PHYSICALWIDTH, MSG_GETCURRENT).cur;
    double h = s_.getCap(ICAP_PHYSICALHEIGHT, MSG_GETCURRENT).cur;
    if (w > 0 && h > 0) return {w, h};
  } catch (const base::Error&) {
  }
  std::string rec(kLayoutSize, '\0');
  if (s_.entry(s_.dsBytes(), DG_IMAGE, DAT_IMAGELAYOUT, MSG_GETDEFAULT, mut(rec)) == TWRC_SUCCESS) {
    Frame f = getFrame(view(rec).first(16));
    if (f.left < f.right && f.top < f.bottom) return {f.right, f.bottom};
  }
  return {0, 0};
}

bool Scanner::supports(uint16_t code) {
  try {
    s_.getCap(code, MSG_GETCURRENT);
    return true;
  } catch (const base::Error&) {
    return false;
  }
}

// Runs before each scan and returns the resolution the source really took. Most settings are
// wishes whose refusal is passed over; a source that won't give RGB or the X resolution ends the
// scan.
int Scanner::negotiate(const Request& req) {
  s_.try_(CAP_XFERCOUNT, TWTY_INT16, 1);
  if (supports(CAP_FEEDERENABLED)) s_.try_(CAP_FEEDERENABLED, TWTY_BOOL, 0);
  s_.try_(ICAP_LIGHTPATH, TWTY_UINT16, TWLP_TRANSMISSIVE);
  try {
    container c = s_.getCap(ICAP_LIGHTSOURCE, MSG_GET);
    if (c.has(TWLS_WHITE) && c.cur != TWLS_WHITE) s_.try_(ICAP_LIGHTSOURCE, TWTY_UINT16, TWLS_WHITE);
  } catch (const base::Error&) {
  }

  // Film type: a positive source delivers the film as it is; one that stays
  // on negative delivers a picture it inverted itself.
  std::string film;
  try {
    container c = s_.getCap(ICAP_FILMTYPE, MSG_GET);
    if (c.has(TWFM_POSITIVE) && s_.try_(ICAP_FILMTYPE, TWTY_UINT16, TWFM_POSITIVE)) {
      film = "positive";
    } else {
      try {
        if (s_.getCap(ICAP_FILMTYPE, MSG_GETCURRENT).cur == TWFM_NEGATIVE) {
          logf("the source stays on negative film: its own inversion is used");
          film = "negative";
        }
      } catch (const base::Error&) {
      }
    }
  } catch (const base::Error&) {
  }
  {
    // Held just for the store, so readers don't wait for the driver calls above.
    std::lock_guard<std::mutex> l(mu_);
    filmType_ = film;
  }

  s_.try_(ICAP_UNITS, TWTY_UINT16, TWUN_INCHES);
  if (memory_) {
    try {
      s_.setCap(ICAP_XFERMECH, TWTY_UINT16, TWSX_MEMORY);
    } catch (const base::Error& e) {
      logf("buffered memory transfer refused (%v): native transfer", e);
      // Stays off for later scans with this scanner too.
      memory_ = false;
      s_.try_(ICAP_XFERMECH, TWTY_UINT16, TWSX_NATIVE);
    }
  } else {
    s_.try_(ICAP_XFERMECH, TWTY_UINT16, TWSX_NATIVE);
  }

  std::optional<base::Error> rgbErr;
  double took = TWPT_RGB;
  try {
    took = s_.setCap(ICAP_PIXELTYPE, TWTY_UINT16, TWPT_RGB);
  } catch (const base::Error& e) {
    rgbErr = e;
  }
  // The source may refuse RGB or accept the call and choose another type. Either way its current
  // value decides, and the error is raised only if that isn't RGB.
  if (rgbErr || took != TWPT_RGB) {
    bool rgb = false;
    try {
      rgb = s_.getCap(ICAP_PIXELTYPE, MSG_GETCURRENT).cur == TWPT_RGB;
    } catch (const base::Error&) {
    }
    if (!rgb) {
      base::Error cause = rgbErr ? *rgbErr : base::Errorf("it chose pixel type %g", took);
      throw base::Errorf("%s won't scan in colour (RGB): %w", Source.Name, cause);
    }
  }

  // A refused 16 bits falls back to 8.
  if (!s_.try_(ICAP_BITDEPTH, TWTY_UINT16, MaxBits) && MaxBits == 16) {
    s_.try_(ICAP_BITDEPTH, TWTY_UINT16, 8);
  }
  s_.try_(ICAP_COMPRESSION, TWTY_UINT16, TWCP_NONE);
  s_.try_(ICAP_PIXELFLAVOR, TWTY_UINT16, TWPF_CHOCOLATE);
  s_.try_(ICAP_PLANARCHUNKY, TWTY_UINT16, TWPC_CHUNKY);
  for (uint16_t code : kAutomatic) {
    if (supports(code)) s_.try_(code, TWTY_BOOL, 0);
  }
  if (supports(ICAP_GAMMA)) s_.try_(ICAP_GAMMA, TWTY_FIX32, 1.0);

  int dpi = pickDPI(res_, req.DPI);
  double xTook;
  try {
    xTook = s_.setCap(ICAP_XRESOLUTION, TWTY_FIX32, dpi);
  } catch (const base::Error& e) {
    throw base::Errorf("%s: resolution %d dpi: %w", Source.Name, dpi, e);
  }
  try {
    // Uses what X took, not the requested dpi, so that a source that adjusts the value keeps both
    // axes equal. A refusal here is just logged.
    s_.setCap(ICAP_YRESOLUTION, TWTY_FIX32, xTook);
  } catch (const base::Error& e) {
    logf("ICAP_YRESOLUTION %g: %v", xTook, e);
  }
  int result = int(base::RoundHalfAway(xTook));

  auto [x, y, w, h] = req.Area;
  // An empty area means the whole area found by setup. If that is unknown as well, the source's
  // layout is reset further down.
  if (w <= 0 || h <= 0) {
    x = 0;
    y = 0;
    w = areaW_;
    h = areaH_;
  }
  if (w > 0 && h > 0) {
    // The request holds a corner and a size, the frame holds edges: 0.5, 1, 2, 3 becomes left 0.5,
    // top 1, right 2.5, bottom 4.
    Frame f{x, y, x + w, y + h};
    std::string rec = encodeLayout(f);
    uint16_t rc = s_.entry(s_.dsBytes(), DG_IMAGE, DAT_IMAGELAYOUT, MSG_SET, mut(rec));
    if (rc != TWRC_SUCCESS && rc != TWRC_CHECKSTATUS) {
      // The reason is fetched before ICAP_FRAMES is tried, since another call could replace the
      // source's status.
      Error layoutErr = s_.fail("set the scan area", rc, s_.dsBytes());
      try {
        s_.setContainer(ICAP_FRAMES, encodeOneFrame(f));
      } catch (const base::Error& e) {
        logf("scan area not set (%v; %v): the source's own is used", layoutErr, e);
      }
    }
  } else {
    std::string rec(kLayoutSize, '\0');
    s_.entry(s_.dsBytes(), DG_IMAGE, DAT_IMAGELAYOUT, MSG_RESET, mut(rec));
  }
  return result;
}

void Scanner::enable() {
  bool show = ShowsUI();
  uint16_t rc = s_.enable(show);
  // Only a plain failure without the window is tried again with it; a cancel or another code goes
  // to the checks below.
  if (rc == TWRC_FAILURE && !show) {
    Error e = s_.fail("start the scan without the driver's window", TWRC_FAILURE, s_.dsBytes());
    logf("%v: retrying with the driver's window", e);
    show = true;
    rc = s_.enable(true);
  }
  if (rc == TWRC_CANCEL) throw cancelled();
  if (rc != TWRC_SUCCESS && rc != TWRC_CHECKSTATUS) throw s_.fail("start the scan", rc, s_.dsBytes());
  // TWRC_CHECKSTATUS means the source couldn't keep its window hidden. The flag is remembered, so
  // the next scan asks for the window straight away.
  if (show || rc == TWRC_CHECKSTATUS) {
    std::lock_guard<std::mutex> l(mu_);
    showsUI_ = true;
  }
}

coolscan::Image Scanner::Scan(const base::Context& ctx, const Request& req) {
  coolscan::Image img;
  d_->Do([&] { img = scan(ctx, req); });
  return img;
}

void Scanner::Close() {
  d_->Do([&] { s_.down(2); });
  d_->Close();
}

coolscan::Image Scanner::scan(const base::Context& ctx, const Request& req) {
  if (s_.state != 4) throw base::Errorf("TWAIN: %s isn't open (state %d)", Source.Name, s_.state);
  ctx.Check();
  int dpi = negotiate(req);
  // Placed before enable so that a failed start is unwound too. Going back to 4 keeps the source
  // open for the next scan.
  Down down(s_, 4);
  enable();
  // Other messages are passed over and the wait goes on. A close request before an image is ready
  // counts as a cancel.
  for (;;) {
    uint16_t m = s_.wait(ctx);
    if (m == MSG_XFERREADY) {
      s_.state = 6;
      break;
    }
    if (m == MSG_CLOSEDSREQ || m == MSG_CLOSEDSOK) throw cancelled();
  }
  ImageInfo info = s_.imageInfo();
  logf("image %dx%d, %d samples of %d bits, pixel type %d, %.0f dpi", info.ImageWidth,
       info.ImageLength, info.SamplesPerPixel, info.BitsPerSample[0], info.PixelType,
       info.XResolution);
  coolscan::Image img = memory_ ? memTransfer(ctx, info, req) : nativeTransfer();
  img.DPI = int(base::RoundHalfAway(info.XResolution));
  if (img.DPI <= 0) img.DPI = dpi;
  if (req.Progress) req.Progress(1);
  return img;
}

coolscan::Image Scanner::memTransfer(const base::Context& ctx, const ImageInfo& info,
                                     const Request& req) {
  builder b(info);
  uint32_t size = kDefaultBuffer;
  std::string setup(kSetupMemXferSize, '\0');
  if (s_.entry(s_.dsBytes(), DG_CONTROL, DAT_SETUPMEMXFER, MSG_GET, mut(setup)) == TWRC_SUCCESS) {
    uint32_t lo = base::LE32(view(setup), 0), hi = base::LE32(view(setup), 4);
    uint32_t preferred = base::LE32(view(setup), 8);
    // With a preferred size of 100000, a maximum of 65536 and a minimum of 8192, size becomes
    // 65536. The minimum comes last, so it wins when the two limits contradict each other.
    size = preferred == 0 || preferred == kNoSize ? kDefaultBuffer : preferred;
    if (hi != 0 && hi != kNoSize && hi < size) size = hi;
    if (lo != kNoSize && lo > size) size = lo;
  }
  size = std::min(size, kMaxBuffer);

  uint64_t h = d_->Alloc(size);
  BlockGuard guard(*d_, h);
  uint64_t addr = d_->Lock(h);
  if (addr == 0) throw base::Error("TWAIN: transfer buffer won't lock");
  guard.locked();
  // The buffer is what the block holds: never more than the manager gave.
  size = uint32_t(std::min<uint64_t>(size, d_->Size(h)));
  std::span<uint8_t> buf = d_->Mem(addr, size);

  for (;;) {
    ctx.Check();
    // Built anew for each strip, because the source writes its answer over the record.
    twain::memXfer ask;
    ask.Compression = 0xFFFF;
    ask.BytesPerRow = ask.Columns = ask.Rows = ask.XOffset = ask.YOffset = ask.BytesWritten = kNoSize;
    ask.Flags = TWMF_APPOWNS | TWMF_POINTER;
    ask.Length = size;
    ask.TheMem = addr;
    std::string rec = ask.encode();
    uint16_t rc = s_.entry(s_.dsBytes(), DG_IMAGE, DAT_IMAGEMEMXFER, MSG_GET, mut(rec));
    if (rc == TWRC_CANCEL) {
      // Recorded before throwing so that Down starts from the transfer state.
      s_.state = 7;
      throw cancelled();
    }
    if (rc != TWRC_SUCCESS && rc != TWRC_XFERDONE) throw s_.fail("transfer the image", rc, s_.dsBytes());
    s_.state = 7;
    twain::memXfer got = decodeMemXfer(view(rec));
    // Checked before the count is used, since first() must not be asked for more than the buffer
    // holds.
    if (got.BytesWritten > size) {
      throw base::Errorf("TWAIN: the source wrote %d bytes into a %d-byte buffer", got.BytesWritten,
                         size);
    }
    uint64_t taken = got.BytesWritten;
    uint64_t product = uint64_t(got.Rows) * got.BytesPerRow;
    // Covers a source that reports too few bytes: 10 rows of 3000 with BytesWritten 0 count as
    // 30000 if the buffer holds that many. The product is 64-bit, so it can't wrap.
    if (taken < product && product <= size) taken = product;
    b.put(buf.first(size_t(taken)), got.BytesPerRow, got.Columns, got.Rows, got.XOffset,
          got.YOffset);
    // An image length of zero or less is unknown, so no share can be worked out. The cap at 0.999
    // leaves 1 for scan to report once the image is complete.
    if (req.Progress && info.ImageLength > 0) {
      req.Progress(std::min(double(b.rows) / info.ImageLength, 0.999));
    }
    // Tested after put, because the call that reports the end also delivers the last strip.
    if (rc == TWRC_XFERDONE) break;
  }
  if (b.w == 0 || b.h == 0 || b.rows == 0) {
    throw base::Error("TWAIN: the source transferred an empty image");
  }
  return b.image();
}

coolscan::Image Scanner::nativeTransfer() {
  std::string rec(8, '\0');
  uint16_t rc = s_.entry(s_.dsBytes(), DG_IMAGE, DAT_IMAGENATIVEXFER, MSG_GET, mut(rec));
  if (rc == TWRC_CANCEL) {
    s_.state = 7;
    throw cancelled();
  }
  // The whole image comes in one call, so TWRC_SUCCESS, which means more strips in a memory
  // transfer, isn't accepted here.
  if (rc != TWRC_XFERDONE) throw s_.fail("transfer the image", rc, s_.dsBytes());
  s_.state = 7;
  uint64_t h = base::LE64(view(rec), 0);
  if (h == 0) throw base::Error("TWAIN: the source handed over no image");
  // The application owns the block from here on, so the guard is set up before Lock can fail.
  BlockGuard guard(*d_, h);
  uint64_t addr = d_->Lock(h);
  if (addr == 0) throw base::Error("TWAIN: the image won't lock");
  guard.locked();
  // The bitmap is read only inside the block the source allocated.
  return decodeDIB(d_->Mem(addr, d_->Size(h)));
}

}  // namespace pelorin::twain
