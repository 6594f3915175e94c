// Random recipe records against Go's encoding/json: the reference program in
// testdata/neg/oracle mirrors the records with their tags (float32 where the
// field is single precision), reads our text, and writes its own. Its bytes
// must equal ours, and decoding its text must give back our values.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <sstream>

#include "base/json.h"
#include "base/testing/testutil.h"
#include "base/time.h"
#include "neg/calib.h"
#include "neg/recipe.h"

namespace pelorin::neg {
namespace {

namespace json = base::json;

// Every draw comes from one seeded engine, so a record depends on all draws before it: adding,
// removing or reordering one changes everything that follows. Pass a Gen by reference, since a
// copy would repeat the same numbers. The values lean towards zeros, formatting edge cases and raw
// bit patterns, which a plain uniform draw would hardly ever hit.
class Gen {
 public:
  explicit Gen(uint32_t seed) : rng_(seed) {}

  bool coin(double p = 0.5) { return std::uniform_real_distribution<double>(0, 1)(rng_) < p; }
  // A number from 0 to n - 1; n must be at least 1, because the distribution needs a non-empty
  // range.
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }

  // Cases 5 to 7 all fall to the default, so three draws in eight are raw bit patterns; zero, the
  // specials, whole numbers, thousandths and plain fractions get one in eight each.
  double f64() {
    switch (pick(8)) {
      case 0:
        return 0;
      case 1: {
        // encoding/json writes a number with an exponent below 1e-6 and from 1e21 on, so both
        // limits stand here with their neighbours just below. -0.0 has a sign to keep, and 5e-324
        // is the smallest subnormal.
        const double specials[] = {-0.0,
                                   1e-6,
                                   9.99999e-7,
                                   1e21,
                                   9.999999999999999e20,
                                   1e-7,
                                   5e-324,
                                   std::numeric_limits<double>::max(),
                                   -1,
                                   0.1,
                                   1.0 / 3,
                                   100};
        return specials[pick(std::size(specials))];
      }
      case 2:
        return pick(2001) - 1000;
      case 3:
        return std::round(std::uniform_real_distribution<double>(-10, 10)(rng_) * 1000) / 1000;
      case 4:
        return std::uniform_real_distribution<double>(-1, 1)(rng_);
      default: {
        // Any finite bit pattern.
        for (;;) {
          // Raw bits reach every exponent, which a uniform range would not. JSON has no text for
          // NaN or infinity, so such a pattern (one in 2048) is drawn again.
          uint64_t bits = std::uniform_int_distribution<uint64_t>()(rng_);
          double d;
          std::memcpy(&d, &bits, 8);
          if (std::isfinite(d)) return d;
        }
      }
    }
  }

  // Single precision needs its own cases because its shortest text differs: 0.1f is written 0.1 as
  // a float but 0.10000000149011612 once widened to double. 16777217 is 2^24 + 1, which a float
  // cannot hold, so that entry is really 16777216.
  float f32() {
    switch (pick(6)) {
      case 0:
        return 0;
      case 1: {
        const float specials[] = {-0.0f,
                                  1e-6f,
                                  1e-7f,
                                  1e21f,
                                  1e20f,
                                  0.1f,
                                  16777217.0f,
                                  std::numeric_limits<float>::max(),
                                  std::numeric_limits<float>::denorm_min()};
        return specials[pick(std::size(specials))];
      }
      case 2:
        return static_cast<float>(std::uniform_real_distribution<double>(-2, 2)(rng_));
      default: {
        for (;;) {
          uint32_t bits = std::uniform_int_distribution<uint32_t>()(rng_);
          float f;
          std::memcpy(&f, &bits, 4);
          if (std::isfinite(f)) return f;
        }
      }
    }
  }

  std::string text() {
    if (coin(0.3)) return "";
    // Quotes, backslashes and control characters must be escaped in any JSON; Go also escapes <,
    // >, & and U+2028 and U+2029 by default. Pieces are joined whole, so a multi-byte character is
    // not cut and the text stays valid UTF-8.
    static const char* const pieces[] = {"a",      "Z",      "0",    " ",         "<",       ">",
                                         "&",      "\"",     "\\",   "/",         "\n",      "\t",
                                         "\x01",   "\x1f",   "\x7f", "é",         "日本",    "😀",
                                         "\u2028", "\u2029", "c41",  "auto-look", "rec2020", "experimental",
                                         "faint",  "ptlens"};
    std::string s;
    const int n = pick(8);
    for (int i = 0; i < n; ++i) s += pieces[pick(std::size(pieces))];
    return s;
  }

  base::Time time() {
    if (coin(0.2)) return base::Time{};
    // Years 1 … 9999, any nanosecond, offsets in whole minutes.
    const int64_t lo = -62135596800LL, hi = 253402300799LL;
    const int64_t sec = std::uniform_int_distribution<int64_t>(lo, hi)(rng_);
    // Half the times are whole seconds, so the text is tried both with and without a fraction.
    const int64_t nsec = coin() ? 0 : pick(1000000000);
    // pick gives 0 to 1680 minutes, shifted to -840 to 840 and turned into seconds: 0 becomes
    // -50400, which is -14:00. The text of an offset has only hours and minutes, so odd seconds
    // would not survive the round trip.
    const int offset = coin(0.3) ? 0 : (pick(28 * 60 + 1) - 14 * 60) * 60;
    return base::Time::FromUnix(sec, nsec).In(offset, "");
  }

  // The extra zeros come on top of those the generators give: a double is zero in at least 0.2 +
  // 0.8 / 8 = 30% of draws. The element type picks the generator, so a float field gets values
  // that single precision holds exactly.
  template <class T, size_t N>
  void fill(std::array<T, N>& a) {
    for (auto& x : a) {
      if constexpr (std::is_same_v<T, float>) {
        x = coin(0.2) ? 0 : f32();
      } else {
        x = coin(0.2) ? 0 : f64();
      }
    }
  }

  imgproc::Rect rect() { return coin(0.3) ? imgproc::Rect{} : imgproc::Rect{f64(), f64(), f64(), f64()}; }

  imgproc::DustOptions dust() {
    imgproc::DustOptions d;
    d.Auto = coin();
    d.Sensitivity = f64();
    d.MaxSize = f64();
    const int n = coin(0.4) ? 0 : pick(4);
    // Braced lists are evaluated left to right, so the three draws land in a fixed order; function
    // arguments in parentheses would give no such promise.
    for (int i = 0; i < n; ++i) d.Spots.push_back({f64(), f64(), f64()});
    d.Engine = text();
    d.Hair = text();
    return d;
  }

  Lens lens() {
    Lens l;
    l.Maker = text();
    l.Model = text();
    l.Focal = coin() ? 0 : f64();
    l.Aperture = coin() ? 0 : f64();
    if (coin()) fill(l.Zoom);
    l.FocalNote = text();
    l.DistModel = text();
    if (coin()) fill(l.Dist);
    // emplace makes the value and returns a reference to it, which fill then overwrites; without
    // the coin the field stays empty, so both forms are tried.
    if (coin()) fill(l.TCA.emplace());
    if (coin()) fill(l.Vig.emplace());
    l.CalCrop = coin() ? 0 : f64();
    l.CalAspect = coin() ? 0 : f64();
    if (coin()) fill(l.FrameMM);
    l.Off = coin();
    l.NoDist = coin();
    l.NoTCA = coin();
    l.NoVig = coin();
    if (coin()) l.VigAmount = coin(0.3) ? 0 : f64();
    l.ManualDist = coin() ? 0 : f64();
    l.ManualVig = coin() ? 0 : f64();
    return l;
  }

  Calibration calibration() {
    Calibration c;
    c.Stock = text();
    fill(c.K);
    fill(c.O);
    c.Gamma = f64();
    for (auto& row : c.C) fill(row);
    fill(c.B);
    for (auto& row : c.N) fill(row);
    c.Space = text();
    c.DELOO = f64();
    c.DELOOMax = f64();
    c.DEBefore = f64();
    c.DEAfter = f64();
    c.DEMax = f64();
    fill(c.PatchDE);
    c.Created = time();
    c.FromFrame = text();
    c.Neutral = coin();
    return c;
  }

  ScanProfile scanProfile() {
    ScanProfile s;
    s.Model = text();
    s.Target = text();
    fill(s.M);
    fill(s.Black);
    fill(s.Gamma);
    // Half the counts are small, half span the whole 32-bit range. Drawing in 64 bits and then
    // narrowing loses nothing, as both bounds fit an int.
    s.Patches = coin() ? pick(300)
                       : static_cast<int>(std::uniform_int_distribution<int64_t>(INT32_MIN, INT32_MAX)(rng_));
    s.DEBefore = f64();
    s.DEAfter = f64();
    s.DEMax = f64();
    s.DELOO = f64();
    const int n = coin(0.3) ? 0 : pick(9);
    for (int i = 0; i < n; ++i) s.Worst.push_back({text(), f64()});
    s.Created = time();
    s.FromFrame = text();
    return s;
  }

  Style style() {
    Style s;
    s.ID = text();
    s.Name = text();
    for (auto& c : s.Curves) fill(c);
    s.Strength = f64();
    if (coin()) s.Fit = StyleFit{f64(), f64(), f64(), coin(), f64(), f64()};
    return s;
  }

  Params params() {
    // The index runs from 0 to 25, so Stocks() must hold at least 26 entries. Fields not drawn
    // below, such as LightRef and Camera, stay as Defaults leaves them.
    Params p = Defaults(Stocks()[pick(26)]);
    p.Mode = coin() ? p.Mode : text();
    p.Stock = coin() ? p.Stock : text();
    fill(p.Base);
    fill(p.DLo);
    fill(p.DHi);
    p.LevelsLocked = coin();
    p.SlideAuto = coin();
    p.Restore = coin();
    fill(p.Flare);
    p.Rotate90 = coin()
                     ? pick(4)
                     : static_cast<int>(std::uniform_int_distribution<int64_t>(INT32_MIN, INT32_MAX)(rng_));
    p.FlipH = coin();
    p.Angle = f64();
    p.Crop = rect();
    p.Gate = rect();
    // The shared parts point to const values, so each is filled as a local first and only then
    // moved behind its pointer.
    if (coin()) {
      QuadCorners q;
      for (auto& c : q) fill(c);
      p.Quad = std::make_shared<const QuadCorners>(q);
    }
    p.Border = text();
    p.FilmArea = rect();
    if (coin()) p.Lens = std::make_shared<const Lens>(lens());
    p.FilmGamma = f64();
    p.Exposure = f64();
    p.AutoEV = f64();
    if (coin(0.3)) p.Calib = std::make_shared<const Calibration>(calibration());
    if (coin(0.3)) p.ScanProfile = std::make_shared<const ScanProfile>(scanProfile());
    p.Contrast = f64();
    p.WhitePoint = f64();
    p.Black = f64();
    p.AutoBlack = f64();
    if (coin()) {
      LookValues l;
      fill(l);
      p.Look = std::make_shared<const LookValues>(l);
    }
    if (coin(0.3)) p.Style = std::make_shared<const Style>(style());
    p.Balance = text();
    p.Temp = f64();
    p.Tint = f64();
    fill(p.WB);
    p.Saturation = f64();
    p.Colorimetric = coin();
    p.Sharpen = f64();
    p.Dust = dust();
    p.Grain = coin() ? 0 : f64();
    return p;
  }

 private:
  std::mt19937_64 rng_;
};

template <class T>
bool samePart(const std::shared_ptr<const T>& a, const std::shared_ptr<const T>& b) {
  // Comparing the pointers themselves would compare addresses, and a decoded record has its own
  // objects. Two nulls are equal; one null against a value is a difference.
  return (!a && !b) || (a && b && *a == *b);
}

// Value equality of two recipes that have never held LightRef or Camera.
bool sameRecipe(const Params& a, const Params& b) {
  // The tuple holds references into a and b, so nothing is copied. A new field of Params has to be
  // added here, or to the samePart calls if it is a shared pointer; otherwise a wrong decode of it
  // goes unnoticed.
  auto flat = [](const Params& p) {
    return std::tie(p.Mode, p.Stock, p.Base, p.DLo, p.DHi, p.LevelsLocked, p.LightRef, p.Camera, p.SlideAuto,
                    p.Restore, p.Flare, p.Rotate90, p.FlipH, p.Angle, p.Crop, p.Gate, p.Border, p.FilmArea,
                    p.FilmGamma, p.Exposure, p.AutoEV, p.Contrast, p.WhitePoint, p.Black, p.AutoBlack,
                    p.Balance, p.Temp, p.Tint, p.WB, p.Saturation, p.Colorimetric, p.Sharpen, p.Dust,
                    p.Grain);
  };
  return flat(a) == flat(b) && samePart(a.Quad, b.Quad) && samePart(a.Lens, b.Lens) &&
         samePart(a.Calib, b.Calib) && samePart(a.ScanProfile, b.ScanProfile) && samePart(a.Look, b.Look) &&
         samePart(a.Style, b.Style);
}

// Runs the reference program with a private Go cache, offline.
std::string runOracle(const std::string& mode, const std::string& input) {
  testutil::TempDir scratch;
  testutil::writeFile(scratch / "in.txt", input);
  const std::string dir = std::string(PELORIN_SOURCE_DIR) + "/testdata/neg/oracle";
  // GOPROXY=off and GOTOOLCHAIN=local keep go from downloading modules or another toolchain. The
  // redirections are opened after the cd, so the scratch paths must be absolute.
  const std::string cmd = "cd '" + dir + "' && env GOCACHE='" + scratch / "cache" + "' GOPATH='" +
                          scratch / "gopath" + "' GOFLAGS=-mod=mod GOTOOLCHAIN=local GOPROXY=off " +
                          "GOTELEMETRY=off /usr/bin/go run . " + mode + " < '" + scratch / "in.txt" +
                          "' > '" + scratch / "out.txt" + "' 2> '" + scratch / "err.txt" + "'";
  // ADD_FAILURE does not end the test; the empty answer yields no lines, and the caller's size
  // check then stops it.
  if (testutil::run(cmd) != 0) {
    ADD_FAILURE() << "go run failed: " << testutil::readFile(scratch / "err.txt");
    return "";
  }
  return testutil::readFile(scratch / "out.txt");
}

// A final newline adds no empty last entry: "a\nb\n" gives two lines, so the count can be compared
// with the number of records.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Hides the record type behind two functions, so that one loop can handle records of different
// types.
struct Kind {
  const char* name;
  // Makes a random record and returns its JSON text.
  std::function<std::string(Gen&)> make;
  // Decodes text and checks that it equals the i-th record made.
  std::function<bool(size_t i, const std::string& text)> same;
};

// The closures keep a reference to made, so the vector must outlive the Kind; gen and eq are
// copied. The default eq suits types whose own == compares values.
template <class T>
Kind kindOf(
    const char* name, std::vector<T>& made, std::function<T(Gen&)> gen,
    std::function<bool(const T&, const T&)> eq = [](const T& a, const T& b) { return a == b; }) {
  return Kind{name,
              [&made, gen](Gen& g) {
                // The record is stored before it is encoded, so the i-th text belongs to made[i],
                // which same relies on.
                made.push_back(gen(g));
                return json::Marshal(made.back());
              },
              [&made, eq](size_t i, const std::string& text) {
                // Decoding starts from a fresh value, so nothing of the original can hide a field
                // lost in the text.
                T back{};
                json::UnmarshalAll(text, back);
                return eq(back, made[i]);
              }};
}

TEST(GoOracle, RandomRecordsEncodeAndDecodeAsGoDoes) {
  if (!testutil::haveTool("go")) GTEST_SKIP() << "go (golang-go) not installed";
  constexpr int kPerKind = 10000;

  std::vector<Params> params;
  std::vector<Lens> lenses;
  std::vector<imgproc::DustOptions> dusts;
  std::vector<Calibration> cals;
  std::vector<ScanProfile> profiles;
  std::vector<Style> styles;
  std::vector<Kind> kinds = {
      kindOf<Params>(
          "Params", params, [](Gen& g) { return g.params(); }, sameRecipe),
      kindOf<Lens>("Lens", lenses, [](Gen& g) { return g.lens(); }),
      kindOf<imgproc::DustOptions>("DustOptions", dusts, [](Gen& g) { return g.dust(); }),
      kindOf<Calibration>("Calibration", cals, [](Gen& g) { return g.calibration(); }),
      kindOf<ScanProfile>("ScanProfile", profiles, [](Gen& g) { return g.scanProfile(); }),
      kindOf<Style>("Style", styles, [](Gen& g) { return g.style(); }),
  };

  Gen gen(20261216);
  std::string input;
  std::vector<std::string> ours;
  for (auto& k : kinds) {
    for (int i = 0; i < kPerKind; ++i) {
      ours.push_back(k.make(gen));
      // One record per line: name, tab, JSON. JSON escapes tabs and newlines inside strings, so
      // random text cannot split a line.
      input += std::string(k.name) + "\t" + ours.back() + "\n";
    }
  }
  const std::vector<std::string> theirs = lines(runOracle("echo", input));
  // The loops below index theirs by position, so a missing line must stop the test here.
  ASSERT_EQ(theirs.size(), ours.size());

  int failures = 0;
  for (size_t k = 0; k < kinds.size(); ++k) {
    // The limit of ten is shared by all kinds; once it is reached, the remaining loops end at
    // once.
    for (int i = 0; i < kPerKind && failures < 10; ++i) {
      const size_t n = k * kPerKind + i;
      if (theirs[n] != ours[n]) {
        ADD_FAILURE() << kinds[k].name << " #" << i << "\nours: " << ours[n] << "\ngo:   " << theirs[n];
        ++failures;
        continue;
      }
      // The two texts are equal by now, so this also checks that our own text decodes to the
      // record it came from.
      if (!kinds[k].same(i, theirs[n])) {
        ADD_FAILURE() << kinds[k].name << " #" << i << " decodes to other values: " << theirs[n];
        ++failures;
      }
    }
  }
}

}  // namespace
}  // namespace pelorin::neg
