// Opening a Coolscan and its small operations: identification, the limits
// pages, the base resolution, reservation, serial number, readiness, film,
// focus and reset.

#include <algorithm>
#include <chrono>
#include <string_view>

#include "base/bytes.h"
#include "base/format.h"
#include "coolscan/scanner.h"

namespace pelorin::coolscan {

// Both sentinels are wrapped with %w, so base::Is still finds them behind the added text;
// inquire() relies on that to tell a short page from other failures.
const base::Error errNotCoolscan = base::Error::Sentinel("not a supported Nikon Coolscan");
const base::Error errShortC1 = base::Error::Sentinel("inquiry page c1: short");

namespace {

using namespace std::chrono_literals;

// Operations of Open, Close and refresh run on a context that never ends.
const base::Context kNever = base::Background();

// Blanks trimmed from an INQUIRY text field.
std::string field(std::span<const uint8_t> b, size_t off, size_t n) {
  auto bytes = base::ByteReader(b).BytesAt(off, n);
  std::string_view s(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  const auto first = s.find_first_not_of(" \t\r\n");
  // An all-blank field has to leave here, because substr would throw on a start of npos.
  if (first == std::string_view::npos) return "";
  const auto last = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(first, last - first + 1));
}

// Folds ASCII letters only. The sizes are compared first because std::equal reads as many
// characters of b as a has.
bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

// 32-bit big-endian parameter bytes.
void put32(std::vector<uint8_t>& b, uint32_t v) {
  b.push_back(static_cast<uint8_t>(v >> 24));
  b.push_back(static_cast<uint8_t>(v >> 16));
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}

// Waits d on the scanner's clock; throws the context's error when it ends
// first.
void wait(base::Clock& clock, const base::Context& ctx, base::Duration d) {
  if (!clock.Sleep(ctx, d)) throw *ctx.Err();
}

}  // namespace

// On success the returned Scanner owns the device and the caller's pointer is empty. The order
// matters: the model must be known before inquire(), and MODE SELECT sends the ResXMax that
// inquire() reads.
Scanner Scanner::Open(std::unique_ptr<Device>& device, base::Clock& clock) {
  Scanner s;
  s.clock = &clock;
  s.dev = std::move(device);
  try {
    std::vector<uint8_t> inq(36);
    try {
      s.cmd(kNever, cdbInquiry(), {}, inq, statusNoFilm);
    } catch (const base::Error& e) {
      throw base::Errorf("inquiry: %w", e);
    }
    s.Vendor = field(inq, 8, 8);
    s.Product = field(inq, 16, 16);
    s.Revision = field(inq, 32, 4);
    s.Model = modelFromProduct(s.Product);
    if (s.Model == ModelUnknown || !equalFold(s.Vendor, "Nikon")) {
      throw base::Errorf("%w (%q %q)", errNotCoolscan, s.Vendor, s.Product);
    }
    s.inquire();
    // MODE SELECT: a header with an 8-byte block descriptor of block length
    // 1, then page 3 (6 bytes) carrying the base resolution.
    std::vector<uint8_t> mode{0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0, 1, 0x03, 0x06, 0, 0,
                              static_cast<uint8_t>(s.ResXMax >> 8), static_cast<uint8_t>(s.ResXMax), 0, 0};
    // The resolution goes out high byte first: 2900 is 0x0B54, so bytes 16 and 17 of the block are
    // 0x0B and 0x54.
    try {
      s.cmd(kNever, cdbModeSelect(), mode, {}, statusNoFilm);
    } catch (const base::Error& e) {
      throw base::Errorf("mode select: %w", e);
    }
    try {
      s.cmd(kNever, cdbReserve(), {}, {}, statusNoFilm | statusBusy);
    } catch (const base::Error&) {
      // A scanner that refuses the reservation still works for us.
    }
    s.Serial = s.readSerial(kNever);
    if (s.Model == ModelLS5000) {
      try {
        const auto e = s.exposures(kNever);
        // The nominal exposures are replaced only when all three values are non-zero; a failed
        // read leaves them as they were and does not stop Open.
        if (e[0] != 0 && e[1] != 0 && e[2] != 0) s.nominal = e;
      } catch (const base::Error&) {
      }
    }
  } catch (...) {
    // Whatever was thrown, the device goes back to the caller, who can then still use or close it.
    device = std::move(s.dev);
    throw;
  }
  return s;
}

// Reads the limits, and on a short C1 page waits for readiness and tries once more. A second
// failure goes to the caller.
void Scanner::inquire() {
  // inquireOnce: the C1 header, then the whole page, then page D1.
  auto once = [this] {
    std::vector<uint8_t> head(4);
    try {
      cmd(kNever, cdbInquiryPage(0xC1, 4), {}, head, statusNoFilm);
    } catch (const base::Error& e) {
      throw base::Errorf("inquiry page c1: %w", e);
    }
    const int L = head[3];
    // The length excludes the 4-byte header. At least 80 means a page of 84 bytes or more, which
    // covers offset 82, the highest one read below.
    if (L < 80) throw base::Errorf("%w (%d bytes)", errShortC1, L + 4);
    std::vector<uint8_t> pg(static_cast<size_t>(L) + 4);
    try {
      cmd(kNever, cdbInquiryPage(0xC1, static_cast<uint8_t>(L + 4)), {}, pg, statusNoFilm);
    } catch (const base::Error& e) {
      throw base::Errorf("inquiry page c1: %w", e);
    }
    base::ByteReader r(pg, base::Endian::Big);
    ResXMax = r.U16At(20);
    ResXMin = r.U16At(22);
    BoundX = r.U32At(36);
    ResYMax = r.U16At(42);
    ResYMin = r.U16At(44);
    BoundY = r.U32At(58);
    Frames = r.U8At(75);
    FocusMin = r.U16At(76);
    FocusMax = r.U16At(78);
    MaxBits = r.U8At(82);
    // The LS-30 is fixed at 10 bits whatever the page says; for other models a depth outside 8 to
    // 16 becomes 12.
    if (Model == ModelLS30) MaxBits = 10;
    if (MaxBits < 8 || MaxBits > 16) MaxBits = 12;
    if (ResXMax == 0 || ResYMax == 0 || ResXMin == 0) {
      throw base::Errorf("inquiry page c1: no resolution (%d/%d dpi)", ResXMax, ResYMax);
    }
    // One and a half times the vertical resolution, rounded down, plus one: 2900 gives 4350 + 1 =
    // 4351.
    FramePitch = static_cast<uint32_t>(ResYMax * 3 / 2) + 1;
    MultiRead = Model.MultiSample();
    std::vector<uint8_t> d1(8);
    try {
      exec(cdbInquiryPage(0xD1, 8), {}, d1);
      // d1 starts as zeros, so the bit counts only if the device really answered with page D1;
      // otherwise the model's value stays.
      if (d1[1] == 0xD1) MultiRead = (d1[5] & 0x10) != 0;
    } catch (const base::Error&) {
      // The model's answer stands.
    }
  };
  try {
    once();
  } catch (const base::Error& e) {
    if (!base::Is(e, errShortC1)) throw;
    try {
      ready(kNever, statusNoFilm);
    } catch (const base::Error&) {
      // Reports the original short-page error, not the readiness failure that prevented the second
      // try.
      throw e;
    }
    once();
  }
}

void Scanner::Close() {
  try {
    // A failed release is ignored so that the device is still closed.
    cmd(kNever, cdbRelease(), {}, {}, statusNoFilm | statusBusy);
  } catch (const base::Error&) {
  }
  dev->Close();
}

std::string Scanner::Transport() const { return dev->Transport(); }

bool Scanner::HasFilm(const base::Context& ctx) {
  try {
    ready(ctx, 0);
  } catch (const base::Error& e) {
    // Only missing film means false; other errors reach the caller, so they are not mistaken for
    // an empty scanner.
    if (base::Is(e, errNoFilm)) return false;
    throw;
  }
  return true;
}

// Returns after two successes in a row, one second apart. Missing film is retried until the 15
// seconds are over, and other errors end the wait at once. The sequence ready, no film, ready,
// ready returns on the fourth try, because the failure resets the count.
void Scanner::Ready(const base::Context& ctx) {
  const base::Time deadline = clock->Now().Add(15s);
  int ok = 0;
  for (;;) {
    try {
      ready(ctx, 0);
      if (++ok == 2) return;
    } catch (const base::Error& e) {
      ok = 0;
      if (!base::Is(e, errNoFilm) || clock->Now().After(deadline)) throw;
    }
    wait(*clock, ctx, 1s);
  }
}

int Scanner::Focus(const base::Context& ctx) {
  std::vector<uint8_t> r(13);
  cmd(ctx, cdbGetParameter(paramFocus), {}, r, 0);
  // The position is the big-endian word after the first byte of the answer.
  return static_cast<int>(base::BE32(r, 1));
}

// Sends a zero byte and two 32-bit coordinates, 9 bytes in all, then reads back the position that
// was reached.
int Scanner::AutoFocus(const base::Context& ctx, uint32_t x, uint32_t y) {
  std::vector<uint8_t> p{0};
  put32(p, x);
  put32(p, y);
  vendor(ctx, vopAutoFocus, p, 0);
  return Focus(ctx);
}

void Scanner::SetFocus(const base::Context& ctx, int position) {
  std::vector<uint8_t> p{0};
  put32(p, static_cast<uint32_t>(position));
  put32(p, 0);
  vendor(ctx, vopSetFocus, p, 0);
}

void Scanner::Eject(const base::Context& ctx) {
  // Cleared before the command is sent, so the flag is down even if the command throws; Load and
  // Reset do the same.
  customCal = false;
  const std::array<uint8_t, 13> zeros{};
  vendor(ctx, vopEject, zeros, statusNoFilm);
}

void Scanner::Load(const base::Context& ctx) {
  customCal = false;
  const std::array<uint8_t, 13> zeros{};
  vendor(ctx, vopLoad, zeros, statusNoFilm);
}

void Scanner::Reset(const base::Context& ctx) {
  customCal = false;
  const std::array<uint8_t, 13> zeros{};
  vendor(ctx, vopInitialise, zeros, statusNoFilm);
  // Reads the limits again after the initialise operation.
  Refresh();
}

// Renews only what inquire() sets; Model, Serial and the vendor strings stay as Open found them.
void Scanner::Refresh() {
  unitAttention();
  inquire();
}

// Whole-number divisions of the base resolution, highest first: 2900 gives 2900, 1450, 966, 725
// and so on, down to ResXMin or the 64th divisor.
std::vector<int> Scanner::Resolutions() const {
  std::vector<int> out;
  for (int j = 1; j <= 64 && ResXMax / j >= ResXMin; ++j) out.push_back(ResXMax / j);
  return out;
}

// This list is separate from the table in model.cpp, so a new model has to be considered here as
// well.
bool Scanner::SubLineCapable() const {
  return Model == ModelLS40 || Model == ModelLS50 || Model == ModelLS2000 || Model == ModelLS4000;
}

// Model "LS-40 ED" with serial "00123456" gives "LS-40ED-sn00123456"; without a usable serial the
// suffix is dropped.
std::string Scanner::UnitTag() const {
  std::string tag;
  for (char c : Model.String()) {
    if (c != ' ') tag.push_back(c);
  }
  // The serial comes from the device; only characters that are safe in a
  // file name survive, so the tag stays one file-name component.
  std::string sn;
  for (char c : Serial) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
        c == '-') {
      sn.push_back(c);
    }
  }
  if (!sn.empty()) tag += "-sn" + sn;
  return tag;
}

// A serial supplied by the device object comes first; otherwise only the LS-40 is asked, through
// its memory. A base::Error during that read yields an empty string, so Open carries on without a
// serial.
std::string Scanner::readSerial(const base::Context& ctx) {
  if (const auto* sd = dynamic_cast<const serialDevice*>(dev.get())) {
    std::string s = sd->Serial();
    if (!s.empty()) return s;
  }
  if (Model != ModelLS40) return "";
  try {
    const auto b = ReadMemory(ctx, 0x400528, 4);
    const uint32_t v = base::BE32(b, 0);
    // Zero and values from 0xFFFFFF up count as no serial. Others are padded to eight digits, so
    // 123456 becomes "00123456".
    if (v != 0 && v < 0xFFFFFF) return base::Sprintf("%08d", v);
  } catch (const base::Error&) {
  }
  return "";
}

}  // namespace pelorin::coolscan
