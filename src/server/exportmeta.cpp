#include "server/exportmeta.h"

#include <ctime>

#include "base/format.h"

namespace pelorin::server {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isWord(char c) {
  return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
// The boundary of forms 2 and 3: neither a word character nor "/". Bytes of
// multi-byte UTF-8 characters are never word characters, so looking at one
// byte decides the same as looking at the whole character.
bool yearFence(char c) { return !isWord(c) && c != '/'; }

// The number of the ASCII digits text[at, at+n), or -1 when they are not all
// digits or run past the end.
int number(std::string_view text, size_t at, size_t n) {
  if (at + n > text.size()) return -1;
  int v = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (!isDigit(text[i])) return -1;
    v = v * 10 + (text[i] - '0');
  }
  return v;
}

// A year 19xx or 20xx at text[at, at+4), else -1.
int century(std::string_view text, size_t at) {
  const int y = number(text, at, 4);
  return y >= 1900 && y <= 2099 ? y : -1;
}

bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

bool realDate(int y, int m, int d) {
  static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m < 1 || m > 12 || d < 1) return false;
  const int last = kDays[m - 1] + (m == 2 && leap(y) ? 1 : 0);
  return d <= last;
}

// Local midnight of a calendar date (the C library resolves the zone's
// offset, daylight saving included).
base::Time localMidnight(int y, int m, int d) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = m - 1;
  tm.tm_mday = d;
  tm.tm_isdst = -1;
  const std::time_t t = std::mktime(&tm);
  return base::Time::FromUnix(static_cast<int64_t>(t), 0);
}

ShotDate dated(int y, int m, int d, imgproc::DatePrecision p) { return {localMidnight(y, m, d), p, true}; }
ShotDate yearOnly(int y) { return dated(y, 1, 1, kPrecisionYear); }

// The group starts a match may take at position p, in the order the
// alternation "(?:^|X)" tries them: at p itself when p is the start of the
// text, then one past p when text[p] satisfies X.
template <class Fence>
int groupStarts(std::string_view text, size_t p, Fence fence, size_t out[2]) {
  int n = 0;
  if (p == 0) out[n++] = 0;
  if (p < text.size() && fence(text[p])) out[n++] = p + 1;
  return n;
}

bool endFence(std::string_view text, size_t e, bool (*fence)(char)) {
  return e == text.size() || fence(text[e]);
}

bool notDigit(char c) { return !isDigit(c); }

// Form 1: (?:^|\D)(\d{1,2})([./])(\d{1,2})[./]((?:19|20)\d\d)(?:$|\D),
// searched leftmost first with the greedy digit counts tried longest first.
std::optional<ShotDate> dayMonthYear(std::string_view text) {
  for (size_t p = 0; p <= text.size(); ++p) {
    size_t starts[2];
    const int ns = groupStarts(text, p, notDigit, starts);
    for (int si = 0; si < ns; ++si) {
      const size_t g = starts[si];
      for (size_t la = 2; la >= 1; --la) {
        const int a = number(text, g, la);
        if (a < 0) continue;
        const size_t s1 = g + la;
        if (s1 >= text.size() || (text[s1] != '.' && text[s1] != '/')) continue;
        for (size_t lb = 2; lb >= 1; --lb) {
          const int b = number(text, s1 + 1, lb);
          if (b < 0) continue;
          const size_t s2 = s1 + 1 + lb;
          if (s2 >= text.size() || (text[s2] != '.' && text[s2] != '/')) continue;
          const int y = century(text, s2 + 1);
          if (y < 0 || !endFence(text, s2 + 5, notDigit)) continue;
          int day = a, month = b;
          if (text[s1] == '/') {
            if (a <= 12 && b <= 12) return yearOnly(y);  // either order reads as a date
            if (a > 12 && b > 12) return yearOnly(y);
            if (b > 12) std::swap(day, month);             // month/day
          }
          if (realDate(y, month, day)) return dated(y, month, day, kPrecisionDay);
          return yearOnly(y);
        }
      }
    }
  }
  return std::nullopt;
}

bool isSep(char c) { return c == '-' || c == '.'; }

// Form 2: (?:^|[^\w/])((?:19|20)\d\d)(?:[-.](\d{1,2})(?:[-.](\d{1,2}))?)?(?:$|[^\w/]).
// Form 3 (withParts false): the year alone between the same fences.
std::optional<ShotDate> yearFirst(std::string_view text, bool withParts) {
  for (size_t p = 0; p <= text.size(); ++p) {
    size_t starts[2];
    const int ns = groupStarts(text, p, yearFence, starts);
    for (int si = 0; si < ns; ++si) {
      const size_t g = starts[si];
      const int y = century(text, g);
      if (y < 0) continue;
      const size_t e = g + 4;
      if (withParts && e < text.size() && isSep(text[e])) {
        // The optional month group first (2 digits, then 1), each with its
        // optional day group first (2, then 1), then without the day.
        for (size_t lm = 2; lm >= 1; --lm) {
          const int m = number(text, e + 1, lm);
          if (m < 0) continue;
          const size_t em = e + 1 + lm;
          if (em < text.size() && isSep(text[em])) {
            for (size_t ld = 2; ld >= 1; --ld) {
              const int d = number(text, em + 1, ld);
              if (d < 0 || !endFence(text, em + 1 + ld, yearFence)) continue;
              if (realDate(y, m, d)) return dated(y, m, d, kPrecisionDay);
              return yearOnly(y);
            }
          }
          if (!endFence(text, em, yearFence)) continue;
          if (m >= 1 && m <= 12) return dated(y, m, 1, kPrecisionMonth);
          return yearOnly(y);
        }
      }
      if (endFence(text, e, yearFence)) return yearOnly(y);
    }
  }
  return std::nullopt;
}

std::string replaceAll(std::string s, std::string_view from, std::string_view to) {
  size_t at = 0;
  while ((at = s.find(from, at)) != std::string::npos) {
    s.replace(at, from.size(), to);
    at += to.size();
  }
  return s;
}

// The first character upper-cased (ASCII letters; others stay as they are).
std::string capitalised(std::string s) {
  if (!s.empty() && s[0] >= 'a' && s[0] <= 'z') s[0] = static_cast<char>(s[0] - 'a' + 'A');
  return s;
}

}  // namespace

ShotDate shotDate(std::string_view text) {
  if (auto d = dayMonthYear(text)) return *d;
  if (auto d = yearFirst(text, true)) return *d;
  if (auto d = yearFirst(text, false)) return *d;
  return {};
}

std::string copyrightNotice(std::string_view tmpl, std::string_view name, int year) {
  const std::string n(base::TrimSpace(name));
  std::string t = base::TrimSpace(tmpl).empty() ? std::string("© {year} {name}") : std::string(tmpl);
  if (n.empty() && t.find("{name}") != std::string::npos) return "";
  t = replaceAll(std::move(t), "{year}", std::to_string(year));
  t = replaceAll(std::move(t), "{name}", n);
  return std::string(base::TrimSpace(t));
}

std::shared_ptr<const imgproc::FileMeta> exportMeta(const Photographer& ph, const std::string& description,
                                                    const library::Frame& f, const neg::Params& recipe,
                                                    const library::Roll& roll, const base::Time& now) {
  if (ph.NoMetadata) return nullptr;
  const std::string name(base::TrimSpace(ph.Name));
  const std::string rollArtist(base::TrimSpace(roll.photographer));
  const ShotDate shot = shotDate(roll.shot);

  int year = f.captured.Year();
  if (shot.found) year = shot.date.Year();
  if (year < 1900) year = now.Year();

  // A configured notice names the configured person only.
  const bool otherArtist = !rollArtist.empty() && rollArtist != name;
  const std::string tmpl = otherArtist ? std::string() : ph.Copyright;
  const std::string artist = rollArtist.empty() ? name : rollArtist;

  auto m = std::make_shared<imgproc::FileMeta>();
  m->Title = std::string(base::TrimSpace(base::Sprintf("%s #%d", roll.name, f.index)));
  m->Description = description;
  m->Artist = artist;
  m->Copyright = copyrightNotice(tmpl, artist, year);
  m->Model = std::string(base::TrimSpace(roll.camera));
  m->Software = "Pelorin AI";
  if (shot.found) {
    m->Original = shot.date;
    m->OriginalPrecision = shot.precision;
  }
  m->Digitized = f.captured;
  m->Modified = now;
  m->Rating = static_cast<int>(f.rating);
  m->Label = capitalised(std::string(base::TrimSpace(f.label)));
  m->Keywords = f.tags;
  if (f.heart) m->Keywords.push_back("favourite");
  for (const auto& s : neg::Stocks()) {
    if (s.Key != recipe.Stock) continue;
    if (!s.Name.starts_with("Generic")) m->Film = s.Name;
    break;
  }
  if (artist.empty() || artist == name) {
    m->Email = std::string(base::TrimSpace(ph.Email));
    m->URL = std::string(base::TrimSpace(ph.Website));
  }
  if (recipe.Lens) {
    m->LensMake = recipe.Lens->Maker;
    m->LensModel = recipe.Lens->Model;
    m->FocalLength = recipe.Lens->Focal;
    m->FNumber = recipe.Lens->Aperture;
  }
  return m;
}

}  // namespace pelorin::server
