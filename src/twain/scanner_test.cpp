/*
 * Runs Scanner against a simulated TWAIN manager, from OpenWith through Scan to Close, and checks
 * the picture, the session state and what the simulator recorded about the calls it got. Where a
 * test needs a source that refuses or lies, a Tamper driver stands between the two and answers a
 * triplet itself or alters the simulator's answer. Faulty or optional behaviour is judged against
 * a 100 dpi reference scan from an unmodified simulator. A scan must leave the session in state 4
 * whether it succeeds or throws, and closing must leave no simulator resource outstanding.
 */
#include "twain/scanner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/bytes.h"
#include "base/testing/testutil.h"
#include "twain/constants.h"
#include "twain/sim.h"

// SimSource{.Flag = true} leaves the other fields at their defaults on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace pelorin::twain {
namespace {

using testutil::errorText;

// The base readers take Bytes, so a writable span is rewrapped as pointer and size.
Bytes view(std::span<uint8_t> b) { return {b.data(), b.size()}; }

// A driver in front of a simulator that can answer a triplet itself (before)
// or change what the simulator answered (after): a faulty or lying source.
class Tamper : public Driver {
 public:
  using Before = std::function<std::optional<uint16_t>(uint16_t dat, uint16_t msg,
                                                        std::span<uint8_t> data)>;
  using After = std::function<void(uint16_t dat, uint16_t msg, std::span<uint8_t> data,
                                   uint16_t& rc)>;
  // The simulator is shared so that a test can still inspect its counters and error text after
  // handing the driver to a scanner.
  explicit Tamper(std::shared_ptr<Sim> s) : sim(std::move(s)) {}
  std::shared_ptr<Sim> sim;
  // Runs first. A returned code answers the triplet and the simulator never sees it; nullopt lets
  // it through.
  Before before;
  // Runs once the simulator has answered, and may edit both the data and the return code in place.
  After after;

  uint64_t Alloc(uint32_t size) override { return sim->Alloc(size); }
  uint64_t Callback() override { return sim->Callback(); }
  void Close() override { sim->Close(); }
  void Do(const std::function<void()>& fn) override { sim->Do(fn); }
  uint16_t Entry(std::span<uint8_t> origin, std::span<uint8_t> dest, uint32_t dg, uint16_t dat,
                 uint16_t msg, std::span<uint8_t> data) override {
    // An empty dest addresses the manager itself, so listing, opening and closing sources bypass
    // both hooks; they see only what is sent to an open source.
    if (before && !dest.empty()) {
      if (auto rc = before(dat, msg, data)) return *rc;
    }
    uint16_t rc = sim->Entry(origin, dest, dg, dat, msg, data);
    if (after && !dest.empty()) after(dat, msg, data, rc);
    return rc;
  }
  void Free(uint64_t h) override { sim->Free(h); }
  uint64_t Lock(uint64_t h) override { return sim->Lock(h); }
  // Only the reported size shrinks. The simulator's block keeps its full length, so the scanner
  // must obey Size and not the amount it asked for.
  uint64_t Size(uint64_t h) override { return std::min(sim->Size(h), sizeCap); }
  std::span<uint8_t> Mem(uint64_t a, uint64_t n) override { return sim->Mem(a, n); }
  uint64_t Parent() override { return sim->Parent(); }
  uint64_t UIParent() override { return sim->UIParent(); }
  void Unlock(uint64_t h) override { sim->Unlock(h); }
  // A manager that gives smaller blocks than asked for.
  uint64_t sizeCap = UINT64_MAX;
  void UseEntryPoints(std::span<const uint8_t> e) override { sim->UseEntryPoints(e); }
  uint16_t Wait(const base::Context& ctx, const Filter& f) override { return sim->Wait(ctx, f); }

  // The one-value item a MSG_SET of cap carries, if data is one.
  std::optional<double> setValue(uint16_t dat, uint16_t msg, std::span<uint8_t> data, uint16_t cap) {
    // The capability code is the first field, and the type and message are tested before it is
    // read, since the data of other triplets has another layout.
    if (dat != DAT_CAPABILITY || msg != MSG_SET || base::LE16(view(data), 0) != cap) return {};
    uint64_t h = base::LE64(view(data), 4);
    // A one-value container is six bytes: the item type in two, then the item in four.
    auto b = sim->Mem(sim->Lock(h), 6);
    return itemValue(base::LE16(view(b), 0), base::LE32(view(b), 2));
  }
};

// Opens a scanner on a simulator of the given options, logging into log.
std::unique_ptr<Scanner> openSim(std::shared_ptr<Driver> d, std::vector<std::string>* log,
                                 const std::string& name = "") {
  // The log is attached after the open has returned, so lines logged while opening don't reach it.
  // The vector must outlive the scanner, which keeps the pointer in its log function.
  auto sc = Scanner::OpenWith(std::move(d), name);
  sc->SetLog([log](const std::string& l) {
    if (log) log->push_back(l);
  });
  return sc;
}

TEST(TwainScannerTest, DefaultFullScan) {
  auto sim = SimSpec("");
  auto sc = openSim(sim, nullptr);
  EXPECT_EQ(sc->Model(), "Simulated film scanner");
  EXPECT_EQ(sc->MaxBits, 16);
  EXPECT_TRUE(sc->Transmissive);
  EXPECT_EQ(sc->Resolutions(),
            (std::vector<int>{7200, 3600, 2400, 1800, 1200, 900, 600, 300, 200, 150, 100}));
  EXPECT_NEAR(sc->Area().first, 1.46, 1e-4);
  EXPECT_NEAR(sc->Area().second, 0.98, 1e-4);
  EXPECT_TRUE(sc->Source.TWAIN2);
  EXPECT_EQ(sc->Source.Version, "1.2 (simulated)");
  EXPECT_EQ(sc->Source.Protocol, "2.4");
  EXPECT_EQ(sc->State(), 4);

  std::vector<double> progress;
  // DPI 0 and an empty area ask for the highest resolution and the whole film area.
  Request req;
  req.Progress = [&](double f) { progress.push_back(f); };
  coolscan::Image img = sc->Scan(base::Background(), req);
  EXPECT_EQ(sim->Err, "");
  EXPECT_EQ(sim->Enables, 1);
  EXPECT_EQ(sim->EndXfers, 1);
  EXPECT_EQ(sim->Disables, 1);
  EXPECT_EQ(sim->Resets, 0);
  EXPECT_EQ(sim->UIShown, 0);
  // These are the raw values the source must end up with: memory transfer (2), RGB (2), 16 bits,
  // inches (0), positive film (0), neutral gamma and automatic brightness off.
  std::map<uint16_t, double> want = {{CAP_XFERCOUNT, 1}, {ICAP_XFERMECH, 2},  {ICAP_PIXELTYPE, 2},
                                     {ICAP_BITDEPTH, 16}, {ICAP_UNITS, 0},     {ICAP_FILMTYPE, 0},
                                     {ICAP_GAMMA, 1},     {ICAP_AUTOBRIGHT, 0}};
  for (auto [cap, v] : want) {
    ASSERT_TRUE(sim->Set.count(cap)) << capName(cap);
    EXPECT_EQ(sim->Set[cap], v) << capName(cap);
  }
  // 1.46 x 0.98 inches at 7200 dpi is 10512 x 7056, about 74 M pixels, so the picture is reduced
  // to 4000 columns. The rows follow by integer division: 7056 * 4000 / 10512 = 2684.
  EXPECT_EQ(img.W, 4000);  // 10512 x 7056 is above 40 M pixels
  EXPECT_EQ(img.H, 7056 * 4000 / 10512);
  EXPECT_EQ(img.Bits, 16);
  // The resolution reported stays the one scanned at, although the picture was made smaller.
  EXPECT_EQ(img.DPI, 7200);
  ASSERT_EQ(img.Pix.size(), size_t(img.W) * img.H * 3);
  EXPECT_EQ(sc->FilmType(), "positive");
  EXPECT_FALSE(sc->ShowsUI());
  EXPECT_EQ(sc->Notice(), "");
  EXPECT_EQ(sc->State(), 4);
  // Progress rises, stays below 1 while strips arrive, and ends at 1.
  ASSERT_GE(progress.size(), 3u);
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
  EXPECT_LE(progress[progress.size() - 2], 0.999);
  EXPECT_EQ(progress.back(), 1);
  // There is one report for each strip and one final report of 1, so the strips number one less
  // than the reports.
  EXPECT_EQ(sim->Strips, int(progress.size()) - 1);

  sc->Close();
  // Close goes past the source and the manager, down from state 4 to state 2.
  EXPECT_EQ(sim->State(), 2);
  EXPECT_EQ(sim->Outstanding(), 0u);
  EXPECT_EQ(sim->Err, "");
}

// The picture of a small scan, for comparing transfers and options.
coolscan::Image smallScan(Scanner& sc, int dpi = 100,
                          const base::Context& ctx = base::Background()) {
  // The area stays empty, so 100 dpi gives the whole film area as 146 x 98 pixels, small enough
  // for comparing sample by sample.
  Request req;
  req.DPI = dpi;
  return sc.Scan(ctx, req);
}

// Each row runs a fresh simulator with one option and compares the result with a plain scan. The
// picture size must agree in every row; the samples are compared only where the option should
// leave them equal or exactly inverted.
TEST(TwainScannerTest, Options) {
  struct Case {
    std::string opts;
    std::string name;  // source to open
    int bits;
    std::string film;
    int enables, uiShown;
    bool notice;
  };
  // The flatbed row opens its source by name and expects an empty film type, as that source is no
  // film scanner.
  std::vector<Case> cases = {
      {"ui", "", 16, "positive", 1, 1, true},  // the refused enable is not counted
      {"twain1", "", 16, "positive", 1, 0, false},
      {"8bit", "", 8, "positive", 1, 0, false},
      {"negonly", "", 16, "negative", 1, 0, false},
      {"native", "", 16, "positive", 1, 0, false},
      {"flatbed", "Simulated flatbed", 16, "", 1, 0, false},
  };
  auto plain = SimSpec("");
  auto ref = Scanner::OpenWith(plain, "");
  coolscan::Image base = smallScan(*ref);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.opts);
    auto sim = SimSpec(c.opts);
    std::vector<std::string> log;
    auto sc = openSim(sim, &log, c.name);
    coolscan::Image img = smallScan(*sc);
    EXPECT_EQ(sim->Err, "");
    EXPECT_EQ(img.Bits, c.bits);
    EXPECT_EQ(sc->FilmType(), c.film);
    EXPECT_EQ(sim->Enables, c.enables);
    EXPECT_EQ(sim->UIShown, c.uiShown);
    EXPECT_EQ(sc->Notice().empty(), !c.notice);
    EXPECT_EQ(sc->State(), 4);
    ASSERT_EQ(img.W, base.W);
    ASSERT_EQ(img.H, base.H);
    if (c.opts == "native") {
      // The bitmap holds the very picture the strips would have.
      EXPECT_EQ(img.Pix, base.Pix);
      // No strips shows that the bitmap path was really taken and that the equal picture did not
      // come from memory transfer.
      EXPECT_EQ(sim->Strips, 0);
    } else if (c.opts == "twain1") {
      EXPECT_EQ(img.Pix, base.Pix);
    } else if (c.opts == "negonly" || c.opts == "flatbed") {
      // Inverted: a sample and its reference add up to about full scale.
      for (size_t i = 0; i < img.Pix.size(); i += 997) {
        // A reference sample of 20000 should come back near 45535, with one unit allowed for
        // rounding. The step of 997 is not a multiple of 3, so the samples checked move through
        // all three colours.
        EXPECT_NEAR(int(img.Pix[i]) + int(base.Pix[i]), 65535, 1) << i;
      }
    }
    if (c.opts == "ui") {
      // The retry must be the first thing logged, with the condition the source gave for refusing.
      EXPECT_EQ(log.front(), "TWAIN start the scan without the driver's window: " +
                                 ccText(TWCC_BUMMER) + ": retrying with the driver's window");
      // Once shown, every later scan shows the window at once.
      smallScan(*sc);
      // The second scan adds one accepted enable and one shown window to the first scan's counts.
      EXPECT_EQ(sim->Enables, 2);
      EXPECT_EQ(sim->UIShown, 2);
    }
    if (c.opts == "negonly") {
      // The film type alone would not tell the user why the picture is inverted, so the log line
      // is checked as well.
      EXPECT_NE(std::find(log.begin(), log.end(),
                          "the source stays on negative film: its own inversion is used"),
                log.end());
    }
    sc->Close();
    // This runs after Close because the open session may still hold resources until then.
    EXPECT_EQ(sim->Outstanding(), 0u);
    EXPECT_EQ(sim->Err, "");
  }
}

TEST(TwainScannerTest, ResolutionRangeSnaps) {
  auto sim = SimSpec("range");
  std::vector<std::string> log;
  auto sc = openSim(sim, &log);
  // The source describes its resolutions as a range, and the scanner must turn that into a
  // descending list of usual values inside it.
  EXPECT_EQ(sc->Resolutions(),
            (std::vector<int>{7200, 6400, 5400, 4800, 4000, 3600, 3200, 2400, 2000, 1800, 1600,
                              1200, 900, 800, 600, 400, 300, 200, 100}));
  // A request between two offered values asks for the lower one.
  Request req;
  // 1250 lies between the offered 1200 and 1600, so 1200 is used. The small area keeps the scan to
  // about 240 x 120 pixels.
  req.DPI = 1250;
  req.Area = {0, 0, 0.2, 0.1};
  coolscan::Image img = sc->Scan(base::Background(), req);
  EXPECT_EQ(img.DPI, 1200);
  EXPECT_EQ(sim->Err, "");
}

TEST(TwainScannerTest, OpenByName) {
  auto sim = SimSpec("flatbed");
  // The name differs from the source's only in letter case and must still match. The film scanner
  // is second in the list, so falling back to the first source would show.
  auto sc = Scanner::OpenWith(sim, "simulated FILM scanner");
  EXPECT_EQ(sc->Model(), "Simulated film scanner");
  // Sources keeps the whole listing, including the source that was not opened.
  ASSERT_EQ(sc->Sources.size(), 2u);
  EXPECT_EQ(sc->Sources[0].Name, "Simulated flatbed");
  EXPECT_FALSE(sc->Sources[0].Film());
  EXPECT_TRUE(sc->Sources[1].Film());
  sc->Close();

  auto first = Scanner::OpenWith(SimSpec("flatbed"), "");
  // An empty name takes the first source listed, even when it is a flatbed and a film scanner
  // follows.
  EXPECT_EQ(first->Model(), "Simulated flatbed");

  auto other = SimSpec("flatbed");
  // An unknown name must not fall back to the first source; the error lists the installed names so
  // the user can pick one.
  EXPECT_EQ(errorText([&] { Scanner::OpenWith(other, "Coolscan"); }),
            "no TWAIN data source \"Coolscan\" (installed: Simulated flatbed, Simulated film "
            "scanner)");
  EXPECT_EQ(other->State(), 2);  // taken down on failure
  EXPECT_EQ(other->Err, "");

  // A manager without sources is told apart from a wrong name and gets its own advice.
  auto none = NewSim({});
  EXPECT_EQ(errorText([&] { Scanner::OpenWith(none, ""); }),
            "no TWAIN data sources installed - install your scanner's 64-bit TWAIN driver");

  // This source is listed but cannot be opened. The manager is already open by then (state 3), so
  // the failure has to close it again to reach state 2.
  auto offline = NewSim({SimSource{.Offline = true}});
  std::string text = errorText([&] { Scanner::OpenWith(offline, ""); });
  EXPECT_EQ(text, "TWAIN open Simulated film scanner: " + ccText(TWCC_CHECKDEVICEONLINE));
  EXPECT_EQ(offline->State(), 2);

  std::optional<base::Error> failed;
  auto list = ListWith(*SimSpec("flatbed"), &failed);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1].Name, "Simulated film scanner");
  // The error slot must stay empty after a complete listing, since a caller uses it to tell a
  // partial list from a full one.
  EXPECT_FALSE(failed);
}

TEST(TwainScannerTest, ThisPlatformHasNoSystemManager) {
  EXPECT_FALSE(Available());
  // Listing throws here too; an empty list would look like a manager with no sources installed.
  EXPECT_EQ(errorText([] { List(); }), "TWAIN scanners need 64-bit Windows");
  EXPECT_EQ(errorText([] { Open("x"); }), "TWAIN scanners need 64-bit Windows");
}

TEST(TwainScannerTest, RefusedMemoryTransferGoesNativeForGood) {
  auto sim = SimSpec("");
  auto t = std::make_shared<Tamper>(sim);
  int refusals = 0;
  // The hook captures t by reference. A copy of the pointer stored inside t's own hook would keep
  // the driver alive for ever.
  t->before = [&](uint16_t dat, uint16_t msg, std::span<uint8_t> data) -> std::optional<uint16_t> {
    // An empty optional equals no value, so only a set to memory transfer is refused and the later
    // set to native goes through.
    if (t->setValue(dat, msg, data, ICAP_XFERMECH) == TWSX_MEMORY) {
      refusals++;
      return TWRC_FAILURE;
    }
    return std::nullopt;
  };
  std::vector<std::string> log;
  auto sc = openSim(t, &log);
  coolscan::Image a = smallScan(*sc);
  coolscan::Image b = smallScan(*sc);
  // The scanner remembers the refusal, so only the first scan asks for memory transfer.
  EXPECT_EQ(refusals, 1);  // the second scan did not ask again
  EXPECT_EQ(sim->Strips, 0);
  EXPECT_EQ(a.Pix, b.Pix);
  EXPECT_EQ(a.Bits, 16);
  EXPECT_EQ(sim->Err, "");
  // The start and end of the line are compared and the refusal's text between them is left open. A
  // count of 1 shows that the fallback is logged once for both scans.
  EXPECT_EQ(std::count_if(log.begin(), log.end(),
                          [](const std::string& l) {
                            return l.rfind("buffered memory transfer refused (TWAIN set ICAP_XFERMECH: ",
                                           0) == 0 &&
                                   l.ends_with("): native transfer");
                          }),
            1);
}

// Three ways for a scan to end without a picture: cancelled between strips, cancelled by closing
// the window before any strip, and a deadline passing while the source waits for the user.
TEST(TwainScannerTest, CancellationsAndTimeouts) {
  struct Case {
    const char* name;
    SimSource src;
    bool deadline;
    int strips;
  };
  // In a 65536-byte buffer the 98 rows would take just two strips (74 and 24 rows), so the first
  // row sets smaller strips to make the cancel fall part way through the picture.
  std::vector<Case> cases = {
      {"cancel after two strips", {.CancelAfter = 2, .StripBytes = 4096}, false, 2},
      {"window closed", {.RefuseNoUI = true, .CloseUI = true}, false, 0},
      {"user never scans", {.Hold = true}, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sim = NewSim({c.src});
    auto sc = Scanner::OpenWith(sim, "");
    base::Context ctx;
    // A cancel that does nothing lets the call after the scan run for rows without a deadline too.
    base::CancelFunc cancel = [] {};
    if (c.deadline) std::tie(ctx, cancel) = base::WithTimeout(base::Background(), std::chrono::milliseconds(20));
    try {
      smallScan(*sc, 100, ctx);
      ADD_FAILURE() << "no error";
    } catch (const base::Error& e) {
      if (c.deadline) {
        // Running out of time must stay distinguishable from the user's cancel, which carries
        // ErrCanceled.
        EXPECT_TRUE(base::Is(e, base::ErrDeadlineExceeded)) << e.what();
      } else {
        // Both cancels must give this same text, and must also match ErrCanceled so that callers
        // need not compare strings.
        EXPECT_STREQ(e.what(), "cancelled in the scanner driver's window");
        EXPECT_TRUE(base::Is(e, base::ErrCanceled));
      }
    }
    cancel();
    EXPECT_EQ(sim->Strips, c.strips);
    EXPECT_EQ(sc->State(), 4);
    // The session's own count and the simulator's are compared separately: they would differ if
    // the scanner lowered its state without sending the triplets.
    EXPECT_EQ(sim->State(), 4);
    EXPECT_EQ(sim->Err, "");
    sc->Close();
    EXPECT_EQ(sim->Outstanding(), 0u);
  }
}

// Writes the low byte first, as TWAIN records hold it: 60000 (0xEA60) becomes 60 EA 00 00.
void put32(std::span<uint8_t> b, size_t off, uint32_t v) {
  for (int i = 0; i < 4; i++) b[off + i] = uint8_t(v >> (8 * i));
}

// Offsets in TW_IMAGEINFO and TW_IMAGEMEMXFER.
constexpr size_t kInfoWidth = 8, kInfoLength = 12;
// The record is packed: a 16-bit field at 0, then 32-bit fields with no padding, at 2, 6, 10 and
// so on. The length at 30 belongs to the buffer description that starts at 26, not to the strip.
constexpr size_t kXferBytesPerRow = 2, kXferColumns = 6, kXferRows = 10, kXferXOffset = 14,
                 kXferYOffset = 18, kXferWritten = 22, kXferLength = 30;

// The simulator answers honestly and the hook then spoils one part of the answer. A row with an
// error text must fail with exactly that text; a row without one must still give the honest
// picture.
TEST(TwainScannerTest, FaultySources) {
  struct Case {
    const char* name;
    std::string opts;
    Tamper::After after;
    std::string err;  // empty: the scan succeeds with the honest picture
  };
  // The bitmap row needs the simulator of the running case to reach its memory. It captures this
  // variable by reference, so the loop must set it before scanning.
  std::shared_ptr<Sim> current;
  std::vector<Case> cases = {
      {"wrote more than the buffer", "",
       [](uint16_t dat, uint16_t, std::span<uint8_t> d, uint16_t&) {
         // One byte more than the 65536 the buffer holds is the smallest overrun there can be.
         if (dat == DAT_IMAGEMEMXFER) put32(d, kXferWritten, base::LE32(view(d), kXferLength) + 1);
       },
       "TWAIN: the source wrote 65537 bytes into a 65536-byte buffer"},
      {"strip past the width", "",
       [](uint16_t dat, uint16_t, std::span<uint8_t> d, uint16_t&) {
         // A row is 146 pixels x 3 colours x 2 bytes = 876 bytes, and 74 such rows (64824 bytes)
         // fit the buffer. Shifted by one column, the strip would end at column 147 of 146.
         if (dat == DAT_IMAGEMEMXFER) put32(d, kXferXOffset, 1);
       },
       "TWAIN: strip of 74 rows x 146 columns (876 bytes per row, 64824 written) at 1,0 doesn't "
       "fit a 146-wide image"},
      {"unknown size, huge strip", "",
       [](uint16_t dat, uint16_t, std::span<uint8_t> d, uint16_t&) {
         // All bits set is -1, TWAIN's way of saying that the size is not known beforehand, so the
         // limit must be applied to what the strips claim.
         if (dat == DAT_IMAGEINFO) {
           put32(d, kInfoWidth, 0xFFFFFFFF);
           put32(d, kInfoLength, 0xFFFFFFFF);
         }
         if (dat == DAT_IMAGEMEMXFER) {
           // The strip agrees with itself: 10000 pixels of 6 bytes are 60000, which fits the
           // buffer. Only its place at row 1000000 makes the image 1000001 rows high.
           put32(d, kXferColumns, 10000);
           put32(d, kXferBytesPerRow, 60000);
           put32(d, kXferRows, 1);
           put32(d, kXferWritten, 60000);
           put32(d, kXferYOffset, 1000000);
         }
       },
       "TWAIN: image of 10000x1000001 is too big"},
      {"bitmap taller than its block", "native",
       [&](uint16_t dat, uint16_t, std::span<uint8_t> d, uint16_t&) {
         // For a native transfer the data holds the handle of the block with the bitmap, so the
         // hook has to follow it to reach the header.
         if (dat != DAT_IMAGENATIVEXFER) return;
         uint64_t h = base::LE64(view(d), 0);
         // The height sits at offset 8 of the DIB header. 108 claims ten rows more than the 98 the
         // block was made for.
         put32(current->Mem(current->Lock(h) + 8, 4), 0, 108);
       },
       "TWAIN: bad DIB header (size 40, 146x108)"},
      {"unknown height", "",
       [](uint16_t dat, uint16_t, std::span<uint8_t> d, uint16_t&) {
         // The width is still known, so the height has to come out of the strips received: 74 + 24
         // = 98 rows.
         if (dat == DAT_IMAGEINFO) put32(d, kInfoLength, 0xFFFFFFFF);
       },
       ""},
      {"nothing said written", "",
       [](uint16_t dat, uint16_t, std::span<uint8_t> d, uint16_t&) {
         // With no byte count given, the strip must be taken by its rows and bytes per row, or the
         // picture would come out empty.
         if (dat == DAT_IMAGEMEMXFER) put32(d, kXferWritten, 0);
       },
       ""},
  };
  auto ref = Scanner::OpenWith(SimSpec(""), "");
  coolscan::Image honest = smallScan(*ref);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    current = SimSpec(c.opts);
    auto t = std::make_shared<Tamper>(current);
    t->after = c.after;
    auto sc = Scanner::OpenWith(t, "");
    if (c.err.empty()) {
      coolscan::Image img = smallScan(*sc);
      EXPECT_EQ(img.W, honest.W);
      EXPECT_EQ(img.H, honest.H);
      EXPECT_EQ(img.Pix, honest.Pix);
    } else {
      EXPECT_EQ(errorText([&] { smallScan(*sc); }), c.err);
    }
    // A rejected picture must not leave the source enabled or a transfer pending, or the next scan
    // could not start.
    EXPECT_EQ(sc->State(), 4);
    sc->Close();
    EXPECT_EQ(current->Outstanding(), 0u);
    EXPECT_EQ(current->Err, "");
  }
}

TEST(TwainScannerTest, SourceThatShowsItsWindowOnItsOwn) {
  // This source opens its window although the scan was started without one, which the scanner can
  // only learn from the scan itself. That is why there is no notice before it.
  auto sim = NewSim({SimSource{.CheckStatusUI = true}});
  auto sc = Scanner::OpenWith(sim, "");
  EXPECT_EQ(sc->Notice(), "");
  smallScan(*sc);
  EXPECT_TRUE(sc->ShowsUI());
  EXPECT_EQ(sc->Notice(),
            "This scanner's TWAIN driver shows its own window for every preview and scan (it won't "
            "scan without it): set it to positive / no film type and no automatic corrections if "
            "it offers them, and click its Scan button.");
  // The window that opened by itself is the only one: the scanner must not enable the source a
  // second time to show it.
  EXPECT_EQ(sim->UIShown, 1);

  // A source that cannot hide its window says so before any scan.
  auto fixed = NewSim({SimSource{.NotUIControllable = true}});
  auto sc2 = Scanner::OpenWith(fixed, "");
  EXPECT_TRUE(sc2->ShowsUI());
  smallScan(*sc2);
  // Knowing beforehand that the window cannot be hidden, the scanner gets through the scan with
  // the window shown just once.
  EXPECT_EQ(fixed->UIShown, 1);
  EXPECT_EQ(fixed->Err, "");
}

// Request threads read the scanner's state while a scan runs on another.
TEST(TwainScannerTest, StateReadsDuringAScan) {
  // The two options together make a scan write both guarded fields, the window flag and the film
  // type, while the reader thread reads them.
  auto sim = SimSpec("ui,negonly");
  auto sc = Scanner::OpenWith(sim, "");
  std::atomic<bool> done{false};
  std::atomic<int> reads{0};
  std::thread reader([&] {
    while (!done) {
      (void)sc->ShowsUI();
      (void)sc->FilmType();
      (void)sc->Notice();
      (void)sc->Model();
      (void)sc->Resolutions().size();
      reads++;
    }
  });
  // 300 dpi gives 438 x 294 pixels, nine times the small scan, which leaves the reader more time
  // to overlap with it.
  for (int i = 0; i < 3; i++) smallScan(*sc, 300);
  // The flag must be set before the join, or the reader would loop for ever.
  done = true;
  reader.join();
  EXPECT_GT(reads.load(), 0);
  // The values written during the scans must be the ones read once they are over.
  EXPECT_EQ(sc->FilmType(), "negative");
  EXPECT_TRUE(sc->ShowsUI());
  EXPECT_EQ(sim->Err, "");
}

// A source that refuses some triplets: negotiation falls back or fails as
// each step says.
TEST(TwainScannerTest, RefusalsDuringOpenAndNegotiation) {
  struct Refusal {
    uint16_t dat, msg, cap;  // cap 0: any
  };
  struct Case {
    const char* name;
    std::vector<Refusal> refuse;
    std::array<double, 4> area;
    // An empty text expects no error at that step; an empty logged expects nothing in particular
    // of the log.
    std::string openErr, scanErr, logged;
    int w, h, bits;
  };
  // The status read after a refusal goes on to the simulator, which never saw the refused triplet,
  // so the expected messages end with the return code's text and name no condition.
  const std::string no = rcText(TWRC_FAILURE);
  // Units and resolutions are needed to open at all, colour and the x resolution to scan; the rest
  // is logged or replaced. With the y resolution refused, 0.98 inch comes out as 294 rows, the 300
  // dpi the source was left at. An area of 0.5 x 0.25 inch at 100 dpi gives 50 x 25 pixels, or the
  // full 146 x 98 when it cannot be set.
  std::vector<Case> cases = {
      {"units", {{DAT_CAPABILITY, MSG_SET, ICAP_UNITS}}, {},
       "Simulated film scanner won't measure in inches: TWAIN set ICAP_UNITS: " + no, "", "", 0, 0, 0},
      {"colour", {{DAT_CAPABILITY, MSG_SET, ICAP_PIXELTYPE}}, {}, "",
       "Simulated film scanner won't scan in colour (RGB): TWAIN set ICAP_PIXELTYPE: " + no, "", 0,
       0, 0},
      {"resolutions", {{DAT_CAPABILITY, MSG_GET, ICAP_XRESOLUTION}}, {},
       "Simulated film scanner reports no resolutions", "", "", 0, 0, 0},
      {"x resolution", {{DAT_CAPABILITY, MSG_SET, ICAP_XRESOLUTION}}, {}, "",
       "Simulated film scanner: resolution 100 dpi: TWAIN set ICAP_XRESOLUTION: " + no, "", 0, 0, 0},
      {"y resolution", {{DAT_CAPABILITY, MSG_SET, ICAP_YRESOLUTION}}, {}, "", "",
       "ICAP_YRESOLUTION 100: TWAIN set ICAP_YRESOLUTION: " + no, 146, 294, 16},
      {"16 bits", {{DAT_CAPABILITY, MSG_SET, ICAP_BITDEPTH}}, {}, "", "",
       "ICAP_BITDEPTH = 16: TWAIN set ICAP_BITDEPTH: " + no, 146, 98, 8},
      {"layout refused, frame capability used", {{DAT_IMAGELAYOUT, MSG_SET, 0}}, {0, 0, 0.5, 0.25},
       "", "", "", 50, 25, 16},
      {"no way to set the area",
       {{DAT_IMAGELAYOUT, MSG_SET, 0}, {DAT_CAPABILITY, MSG_SET, ICAP_FRAMES}},
       {0, 0, 0.5, 0.25}, "", "",
       "scan area not set (TWAIN set the scan area: " + no + "; TWAIN set ICAP_FRAMES: " + no +
           "): the source's own is used",
       146, 98, 16},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sim = SimSpec("");
    auto t = std::make_shared<Tamper>(sim);
    t->before = [&](uint16_t dat, uint16_t msg, std::span<uint8_t> d) -> std::optional<uint16_t> {
      for (const auto& r : c.refuse) {
        // The code is compared only when the row names one, because a layout record starts with a
        // frame and not with a capability code.
        if (r.dat == dat && r.msg == msg && (r.cap == 0 || base::LE16(view(d), 0) == r.cap)) {
          return TWRC_FAILURE;
        }
      }
      return std::nullopt;
    };
    std::vector<std::string> log;
    std::unique_ptr<Scanner> sc;
    std::string err = errorText([&] { sc = Scanner::OpenWith(t, ""); });
    EXPECT_EQ(err, c.openErr);
    // After a failed open there is no scanner to scan with or close, so the state is all that is
    // left to check.
    if (!c.openErr.empty()) {
      EXPECT_EQ(sim->State(), 2);
      continue;
    }
    sc->SetLog([&](const std::string& l) { log.push_back(l); });
    coolscan::Image img;
    Request req;
    req.DPI = 100;
    req.Area = c.area;
    EXPECT_EQ(errorText([&] { img = sc->Scan(base::Background(), req); }), c.scanErr);
    // The log is searched for the exact line, as negotiation may log other things around it.
    if (!c.logged.empty()) {
      EXPECT_NE(std::find(log.begin(), log.end(), c.logged), log.end()) << ::testing::PrintToString(log);
    }
    if (c.scanErr.empty()) {
      EXPECT_EQ(img.W, c.w);
      EXPECT_EQ(img.H, c.h);
      EXPECT_EQ(img.Bits, c.bits);
    }
    // Holds after a failed negotiation too: the source stays open and ready for another request.
    EXPECT_EQ(sc->State(), 4);
    sc->Close();
    EXPECT_EQ(sim->Err, "");
    EXPECT_EQ(sim->Outstanding(), 0u);
  }
}

// Without a physical size the scan area comes from the default layout.
TEST(TwainScannerTest, AreaFromTheDefaultLayout) {
  auto sim = SimSpec("");
  auto t = std::make_shared<Tamper>(sim);
  t->before = [](uint16_t dat, uint16_t msg, std::span<uint8_t> d) -> std::optional<uint16_t> {
    // Only the height is refused while the width is still answered. Half a physical size must not
    // be mixed with the layout.
    if (dat == DAT_CAPABILITY && base::LE16(view(d), 0) == ICAP_PHYSICALHEIGHT) return TWRC_FAILURE;
    return std::nullopt;
  };
  t->after = [](uint16_t dat, uint16_t msg, std::span<uint8_t> d, uint16_t&) {
    // The frame is given as x, y, width and height. Both sizes differ from the physical 1.46 x
    // 0.98, so the result shows where each one came from.
    if (dat == DAT_IMAGELAYOUT && msg == MSG_GETDEFAULT) putFrame(d, {0.1, 0.1, 1.25, 0.75});
  };
  auto sc = Scanner::OpenWith(t, "");
  EXPECT_NEAR(sc->Area().first, 1.25, 1e-4);
  EXPECT_NEAR(sc->Area().second, 0.75, 1e-4);
}

// A manager whose blocks are smaller than asked for: the transfer buffer is
// what the block holds, never more.
TEST(TwainScannerTest, TransferBufferIsWhatTheBlockHolds) {
  auto sim = SimSpec("");
  auto t = std::make_shared<Tamper>(sim);
  // Room for 4096 bytes is less than the 65536 the scanner otherwise uses, yet more than one row
  // of 876.
  t->sizeCap = 4096;
  std::vector<uint32_t> lengths;
  t->after = [&](uint16_t dat, uint16_t, std::span<uint8_t> d, uint16_t&) {
    // The length is recorded at each transfer as the source saw it, which is the limit the source
    // writes up to.
    if (dat == DAT_IMAGEMEMXFER) lengths.push_back(base::LE32(view(d), kXferLength));
  };
  auto sc = Scanner::OpenWith(t, "");
  coolscan::Image img = smallScan(*sc);
  EXPECT_EQ(img.H, 98);
  ASSERT_FALSE(lengths.empty());
  EXPECT_EQ(lengths.front(), 4096u);
  // 4096 / 876 leaves 4 whole rows a strip, so 98 rows take 25 strips, the last with 2 rows.
  EXPECT_EQ(sim->Strips, (98 + 3) / 4);  // 4 rows of 876 bytes fit 4096
  EXPECT_EQ(sim->Err, "");
}

}  // namespace
}  // namespace pelorin::twain
