// Reading rules, search, facets and profiles of the lens database. The XML
// reader is xml.cpp, the archive reader archive.cpp.
#include "lensdb/lensdb.h"

#include <locale.h>

#include <algorithm>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>

#include "base/floattext.h"
#include "base/format.h"
#include "base/json.h"
#include "base/lower.h"
#include "lensdb/internal.h"

namespace pelorin::lensdb {

namespace json = base::json;

// ----- Reading numbers and texts -----

namespace {

// The "C" locale, made once: strtod_l reads "1.5" the same whatever locale
// the process runs in (the desktop shell sets the user's).
locale_t cLocale() {
  // A function-local static is initialised once even when several threads arrive together, and the
  // locale is never freed, so the handle stays valid for the life of the process.
  static const locale_t l = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return l;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The decimal (or hexadecimal with a "p" exponent) float syntax, after an
// optional sign: strtod also takes forms ("0x10", "nan(1)") that are not
// numbers in a lens file.
bool decimalSyntax(std::string_view s) {
  if (s.size() > 1 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    // Only the "p" is looked for here. Malformed hexadecimal such as "0xp" gets through and is
    // turned down in num, where strtod_l stops before the end of the text. "0x1p3" passes both and
    // reads as 8.
    return s.find_first_of("pP") != std::string_view::npos;
  }
  size_t i = 0, digits = 0;
  while (i < s.size() && isDigit(s[i])) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && isDigit(s[i])) ++i, ++digits;
  }
  // Digits on either side of the point are enough, so "5." and ".5" pass, while "." and an empty
  // text do not.
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exp = 0;
    while (i < s.size() && isDigit(s[i])) ++i, ++exp;
    // An exponent mark must have digits after it: "1e3" passes, "1e" and "1e+" fail.
    if (exp == 0) return false;
  }
  return i == s.size();
}

}  // namespace

// Syntax is checked on the text without its sign, but the conversion runs on the text with it.
// Only one sign is taken off, so "+-5" leaves "-5", which has no leading digit and gives def.
double num(std::string_view text, double def) {
  std::string_view s = base::TrimSpace(text);
  std::string_view body = s;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) body.remove_prefix(1);
  if (!decimalSyntax(body)) return def;
  // strtod_l needs a terminating zero, which a string_view does not promise, hence the copy.
  const std::string z(s);
  char* end = nullptr;
  const double v = strtod_l(z.c_str(), &end, cLocale());
  // Conversion must use up the whole text, and a value too large for a double comes back infinite,
  // so "1e999" gives def as well.
  if (end != z.c_str() + z.size() || !std::isfinite(v)) return def;
  return v;
}

double aspectOf(std::string_view text) {
  const std::string_view s = base::TrimSpace(text);
  // A text with a colon is judged as a ratio alone: "16:9" gives 16 / 9, about 1.78, and "3:x"
  // reads its second half as 0 and drops to the default. It is never tried as a plain number.
  if (const size_t colon = s.find(':'); colon != std::string_view::npos) {
    const double a = num(s.substr(0, colon), 0), b = num(s.substr(colon + 1), 0);
    if (a > 0 && b > 0) return std::max(a, b) / std::min(a, b);
  } else if (const double v = num(s, 0); v >= 1) {
    return v;
  }
  return 1.5;
}

std::string pick(const std::vector<variant>& variants) {
  const variant* chosen = nullptr;
  for (const auto& v : variants) {
    if (v.lang.empty()) {
      chosen = &v;
      break;
    }
  }
  if (chosen == nullptr) {
    for (const auto& v : variants) {
      if (v.lang == "en") {
        chosen = &v;
        break;
      }
    }
  }
  // With neither a language-free nor an "en" variant, document order decides. chosen points into
  // variants, so the text is copied out before returning.
  if (chosen == nullptr && !variants.empty()) chosen = &variants.front();
  return chosen == nullptr ? std::string() : std::string(base::TrimSpace(chosen->text));
}

std::pair<double, double> focalsFromName(std::string_view model) {
  // "24-70mm" becomes "24 - 70 mm": the focal lengths and the unit stand as
  // words of their own.
  std::string spaced;
  // Spacing out the name lets the word positions carry the meaning. "24-70mm f/2.8" becomes the
  // words 24, -, 70, mm, f/2.8: the word before "mm" is the longest focal length, and the one
  // before the hyphen is the shortest.
  for (size_t i = 0; i < model.size(); ++i) {
    if (model.compare(i, 2, "mm") == 0) {
      spaced += " mm";
      // Skips the second "m", which together with the loop's own step moves past the whole unit.
      ++i;
    } else if (model[i] == '-') {
      spaced += " - ";
    } else {
      spaced += model[i];
    }
  }
  const auto words = base::Fields(spaced);
  for (size_t i = 1; i < words.size(); ++i) {
    if (words[i] != "mm") continue;
    const double longest = num(words[i - 1], 0);
    double shortest = longest;
    // A hyphen that does not follow a number belongs to the name: "AF-50mm" has "AF" in that
    // place, num falls back to longest, and the result is 50 and 50. Needing i >= 3 keeps the
    // index inside the list.
    if (i >= 3 && words[i - 2] == "-") shortest = num(words[i - 3], longest);
    return {shortest, longest};
  }
  return {0, 0};
}

// Facets and Find both filter through this, so the picker's counts and its results cover the same
// lenses. ByID does not apply it.
bool usable(const Lens& l) {
  if (l.Source.starts_with("compact-") || l.Source == "actioncams.xml") return false;
  if (!l.Type.empty() && l.Type != "rectilinear") return false;
  return l.HasDist || l.HasTCA || l.HasVig;
}

// values must not be empty, since front and back are read at once; callers check for rows first.
// With {8, 10, 12}, x = 9 gives (0, 1, 0.5), x = 10 gives (1, 1, 0) and x = 20 gives (2, 2, 0).
bracketed bracket(const std::vector<double>& values, double x) {
  const size_t n = values.size();
  if (x <= values.front()) return {0, 0, 0};
  if (x >= values.back()) return {n - 1, n - 1, 0};
  // The first value at least x; values[0] < x <= values[n-1], so 0 < i < n.
  size_t lo = 0, hi = n - 1;
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    if (values[mid] >= x) {
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  const size_t i = lo;
  if (values[i] == x) return {i, i, 0};
  // The search found the first value not below x, and equality has already returned, so values[i -
  // 1] < x < values[i]. The divisor is therefore above zero even when the list holds duplicates.
  return {i - 1, i, (x - values[i - 1]) / (values[i] - values[i - 1])};
}

distRow asPTLens(const distRow& r) {
  if (r.model != "poly3") return r;
  // Lensfun's poly3 is r(1 - k1 + k1 r²), its ptlens r(a r³ + b r² + c r +
  // 1 - a - b - c): the same curve with a = c = 0, b = k1.
  return {r.focal, "ptlens", 0, r.a, 0};
}

std::string shortestDecimal(double x) {
  int point = 0;
  char digits[base::kMaxShortestDigits];
  const int n = base::ShortestDigits(x, digits, point);
  std::string out;
  if (std::signbit(x) && x != 0) out += '-';
  // The digits stand for 0.DIGITS times ten to the power point. 0.0001 is "1" with point -3,
  // giving "0." + "000" + "1"; 150 is "15" with point 3, giving "15" + "0"; 1.534 is "1534" with
  // point 1, giving "1" + "." + "534".
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out.append(digits, static_cast<size_t>(n));
  } else if (point >= n) {
    out.append(digits, static_cast<size_t>(n));
    out.append(static_cast<size_t>(point - n), '0');
  } else {
    out.append(digits, static_cast<size_t>(point));
    out += '.';
    out.append(digits + point, static_cast<size_t>(n - point));
  }
  return out;
}

// ----- Interpolation and profiles -----

namespace {

double lerp(double lo, double hi, double t) { return lo + (hi - lo) * t; }

}  // namespace

// Coefficients are blended one by one, which is meaningful only within one model. Converting both
// rows first lets poly3 and ptlens neighbours blend, so a poly3 row comes back as ptlens even when
// x hits it exactly.
distRow Lens::distAt(double x) const {
  std::vector<double> focals;
  focals.reserve(dist.size());
  for (const auto& r : dist) focals.push_back(r.focal);
  const bracketed b = bracket(focals, x);
  const distRow lo = asPTLens(dist[b.lo]), hi = asPTLens(dist[b.hi]);
  if (lo.model == hi.model) {
    return {x, lo.model, lerp(lo.a, hi.a, b.t), lerp(lo.b, hi.b, b.t), lerp(lo.c, hi.c, b.t)};
  }
  // Rows of different models do not blend: the nearer one as it was read.
  distRow r = b.t < 0.5 ? dist[b.lo] : dist[b.hi];
  // The coefficients stay those of the chosen row, but the result reports the focal length that
  // was asked for. Halfway between two rows, the longer one is taken.
  r.focal = x;
  return r;
}

std::array<double, 6> Lens::tcaAt(double x) const {
  std::vector<double> focals;
  focals.reserve(tca.size());
  for (const auto& r : tca) focals.push_back(r.focal);
  const bracketed b = bracket(focals, x);
  std::array<double, 6> v{};
  for (size_t i = 0; i < 6; ++i) v[i] = lerp(tca[b.lo].v[i], tca[b.hi].v[i], b.t);
  return v;
}

std::array<double, 3> Lens::vigAt(double x, double aperture) const {
  // Per focal length, per aperture: the row of the greatest focus distance
  // (the first one read on a tie).
  std::map<double, std::map<double, const vigRow*>> grid;
  for (const auto& r : vig) {
    // Indexing creates a null entry for a new focal length and aperture, and the reference lets
    // the next line fill it in place. The stored pointers refer to rows of vig, which stays
    // unchanged during the call.
    const vigRow*& kept = grid[r.focal][r.aperture];
    if (kept == nullptr || r.distance > kept->distance) kept = &r;
  }
  // vig is in reading order, but the map's keys come out ascending and without duplicates, as
  // bracket requires.
  std::vector<double> focals;
  for (const auto& [f, row] : grid) focals.push_back(f);
  const bracketed bf = bracket(focals, x);
  // Apertures blend in stops: linear in log2 of the f-number.
  auto atFocal = [&](double f) {
    const auto& rows = grid.at(f);
    std::vector<double> stops;
    std::vector<const vigRow*> byStop;
    for (const auto& [a, r] : rows) {
      stops.push_back(std::log2(a));
      byStop.push_back(r);
    }
    // Each focal length brackets the aperture in its own list, since the rows need not share
    // f-numbers. Between f/4 (log2 = 2) and f/8 (3), f/5.66 lies at about 2.5, so t is about 0.5.
    // The aperture must be above zero for the logarithm; Profile sees to that.
    const bracketed ba = bracket(stops, std::log2(aperture));
    std::array<double, 3> k{};
    for (size_t i = 0; i < 3; ++i) k[i] = lerp(byStop[ba.lo]->k[i], byStop[ba.hi]->k[i], ba.t);
    return k;
  };
  const auto lo = atFocal(focals[bf.lo]), hi = atFocal(focals[bf.hi]);
  std::array<double, 3> k{};
  for (size_t i = 0; i < 3; ++i) k[i] = lerp(lo[i], hi[i], bf.t);
  return k;
}

// With the short half side as radius 1, r = Aspect is the distance being tested. m is the
// distorted radius over the undistorted one, minus 1, in absolute value; for the ptlens form the
// constant 1 - a - b - c leaves -a - b - c after the subtraction.
double Lens::leastDistortion() const {
  const double r = Aspect;
  double bestFocal = 0, best = std::numeric_limits<double>::infinity();
  bool found = false;
  for (const auto& row : dist) {
    double m;
    if (row.model == "poly5") {
      m = std::abs(row.a * r * r + row.b * r * r * r * r);
    } else {
      const distRow p = asPTLens(row);
      m = std::abs(p.a * r * r * r + p.b * r * r + p.c * r - p.a - p.b - p.c);
    }
    // The strict comparison keeps the earlier row on a tie, which is the shorter focal length
    // because dist is ascending.
    if (!found || m < best) {
      best = m;
      bestFocal = row.focal;
      found = true;
    }
  }
  if (!found || !(bestFocal > 0)) return FocalMin;
  return bestFocal;
}

neg::Lens Lens::Profile(double focal, double aperture) const {
  const bool zoom = FocalMax > FocalMin;
  // All three calibrations are read at this one focal length, whether it was given or chosen.
  const double working = focal > 0 ? focal : leastDistortion();
  neg::Lens out;
  out.Maker = Maker;
  out.Model = Model;
  out.Aperture = aperture;
  out.CalCrop = Crop;
  out.CalAspect = Aspect;
  if (focal > 0) {
    out.Focal = focal;
  } else {
    // For a zoom without a given focal length the record keeps 0, although its calibrations were
    // taken at working. A prime gets the working value itself.
    out.Focal = zoom ? 0 : working;
  }
  if (zoom) out.Zoom = {FocalMin, FocalMax};
  // The interpolating methods need at least one row, so a missing kind is skipped and its fields
  // keep the record's defaults.
  if (!dist.empty()) {
    const distRow d = distAt(working);
    out.DistModel = d.model;
    out.Dist = {d.a, d.b, d.c};
  }
  if (!tca.empty()) out.TCA = tcaAt(working);
  if (!vig.empty()) out.Vig = vigAt(working, aperture > 0 ? aperture : 8);
  return out;
}

// ----- JSON -----

const json::Record<Lens>& Lens::JSONRecord() {
  constexpr unsigned o = json::OmitEmpty;
  static const json::Record<Lens> r("Lens", {
                                                json::Field("id", &Lens::ID),
                                                json::Field("maker", &Lens::Maker),
                                                json::Field("model", &Lens::Model),
                                                json::Field("mounts", &Lens::Mounts, o),
                                                json::Field("cropFactor", &Lens::Crop),
                                                json::Field("aspect", &Lens::Aspect),
                                                json::Field("type", &Lens::Type, o),
                                                json::Field("focalMin", &Lens::FocalMin),
                                                json::Field("focalMax", &Lens::FocalMax),
                                                json::Field("hasDistortion", &Lens::HasDist),
                                                json::Field("hasTCA", &Lens::HasTCA),
                                                json::Field("hasVignetting", &Lens::HasVig),
                                                json::Field("source", &Lens::Source, o),
                                            });
  return r;
}

const json::Record<Count>& Count::JSONRecord() {
  // Inside this member function plain Count means the int field, which hides the type of the same
  // name; the struct keyword reaches the type.
  static const json::Record<struct Count> r("Count", {
                                                         json::Field("name", &Count::Name),
                                                         json::Field("count", &Count::Count),
                                                     });
  return r;
}

// ----- Search and facets -----

LensPtr DB::ByID(std::string_view id) const {
  const auto it = byID_.find(std::string(id));
  return it == byID_.end() ? nullptr : it->second;
}

// Lenses and byID_ must hold the same set of lenses, so both change together. Here the newcomer
// wins over a lens with the same id, the opposite of ParseXML.
void DB::Put(LensPtr lens) {
  auto [it, added] = byID_.try_emplace(lens->ID, lens);
  if (added) {
    Lenses.push_back(std::move(lens));
    return;
  }
  // The old entry is found by comparing pointers with it->second, so this has to run before the
  // map entry is overwritten on the next line.
  std::replace(Lenses.begin(), Lenses.end(), it->second, lens);
  it->second = std::move(lens);
}

std::string MakeID(std::string_view maker, std::string_view model, double crop) {
  std::string id(maker);
  id += '|';
  id += model;
  id += '|';
  id += shortestDecimal(crop);
  return id;
}

namespace {

// Names sorted by their lower-case form in byte order, then by their own
// bytes, so that "Canon" and "canon" keep one order.
std::vector<Count> sortedCounts(const std::map<std::string, int>& counts) {
  std::vector<std::pair<std::string, Count>> keyed;
  keyed.reserve(counts.size());
  // The lower-case form is computed once per name instead of in every comparison. Names are unique
  // map keys, so the tie-break on their own bytes always settles the order.
  for (const auto& [name, n] : counts) keyed.push_back({base::ToLower(name), Count{name, n}});
  std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first < b.first;
    return a.second.Name < b.second.Name;
  });
  std::vector<Count> out;
  out.reserve(keyed.size());
  for (auto& [key, c] : keyed) out.push_back(std::move(c));
  return out;
}

// Only ASCII letters and digits count as inside a word.
bool isAlnum(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

bool hasMount(const Lens& l, std::string_view mount) {
  return std::find(l.Mounts.begin(), l.Mounts.end(), mount) != l.Mounts.end();
}

// Points at an element of the DB's Lenses, so sorting moves plain pointers and only the returned
// lenses have their shared pointers copied. It is valid while Lenses is not modified.
struct hit {
  const LensPtr* l;
  int score;
};

}  // namespace

std::pair<std::vector<Count>, std::vector<Count>> DB::Facets(std::string_view maker) const {
  std::map<std::string, int> makers, mounts;
  for (const auto& l : Lenses) {
    if (!usable(*l)) continue;
    ++makers[l->Maker];
    // The maker filter narrows only the mounts. Makers are counted across all usable lenses, so
    // the picker can still offer the others.
    if (maker.empty() || maker == l->Maker) {
      for (const auto& m : l->Mounts) ++mounts[m];
    }
  }
  return {sortedCounts(makers), sortedCounts(mounts)};
}

std::vector<LensPtr> DB::Find(std::string_view query, std::string_view maker, std::string_view mount,
                              size_t limit) const {
  std::string q(query);
  for (char& c : q) {
    // "f/2.8" becomes the words "f" and "2.8", each of which can match on its own.
    if (c == '/' || c == ',') c = ' ';
  }
  const std::string lowered = base::ToLower(q);
  const auto words = base::Fields(lowered);

  std::vector<hit> hits;
  for (const auto& lp : Lenses) {
    const Lens& l = *lp;
    if (!usable(l)) continue;
    if (!maker.empty() && l.Maker != maker) continue;
    if (!mount.empty() && !hasMount(l, mount)) continue;
    int score = 0;
    bool all = true;
    for (const auto w : words) {
      // Words match as substrings, so "8-16" finds "8-16mm". names also holds the other language
      // variants, which lets a lens be found by a name it does not display, at the lowest score.
      const size_t at = l.names.find(w);
      if (at == std::string::npos) {
        all = false;
        break;
      }
      if (l.modelLower.find(w) != std::string::npos) {
        score += 4;
      } else if (l.makerLower.find(w) != std::string::npos) {
        score += 3;
      } else {
        score += 1;
      }
      // A match at the start of a word earns one more, judged at its first occurrence in names.
      // For "sigma sigma 8-16mm", the query "sigma 8-16" scores 4 + 1 for each word, 10 in all,
      // before the calibration points.
      if (at == 0 || !isAlnum(static_cast<unsigned char>(l.names[at - 1]))) score += 1;
    }
    if (!all) continue;
    score += int(l.HasDist) + int(l.HasTCA) + int(l.HasVig);
    hits.push_back({&lp, score});
  }

  // Without words, each lens that passes the filters is a hit and the score is ignored: the list
  // runs by focal length instead. Both sorts are stable, so lenses equal in all keys stay in the
  // order of Lenses.
  if (!words.empty()) {
    std::stable_sort(hits.begin(), hits.end(), [](const hit& a, const hit& b) {
      if (a.score != b.score) return a.score > b.score;
      const Lens &x = **a.l, &y = **b.l;
      if (x.Maker != y.Maker) return x.Maker < y.Maker;
      return x.Model < y.Model;
    });
  } else {
    std::stable_sort(hits.begin(), hits.end(), [](const hit& a, const hit& b) {
      const Lens &x = **a.l, &y = **b.l;
      if (x.FocalMin != y.FocalMin) return x.FocalMin < y.FocalMin;
      if (x.FocalMax != y.FocalMax) return x.FocalMax < y.FocalMax;
      if (x.Model != y.Model) return x.Model < y.Model;
      return x.Crop < y.Crop;
    });
  }
  std::vector<LensPtr> out;
  // The limit is applied after sorting, so it keeps the best hits and not the first ones read.
  const size_t n = std::min(limit, hits.size());
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) out.push_back(*hits[i].l);
  return out;
}

}  // namespace pelorin::lensdb
