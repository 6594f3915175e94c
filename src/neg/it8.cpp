/*
 * Builds a colour profile for a scanner from a scan of an IT8 target and the reference text that
 * belongs to it. ParseIT8 turns the text into Lab values by patch id, SampleIT8 reads a median
 * colour for each of the 264 grid patches, and FitScanProfile joins the two by id. The fit starts
 * from weighted least squares, is refined by a simplex search on the DE2000 error, and may add a
 * black and gamma shaper in front of the matrix. Input that cannot be used ends in a base::Error.
 */
#include "neg/it8.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>

#include "base/cpu.h"
#include "base/error.h"
#include "base/format.h"
#include "base/goarith.h"
#include "base/tasks.h"
#include "base/time.h"
#include "imgproc/measure.h"
#include "neg/colour.h"

namespace pelorin::neg {

namespace {

// ---------------------------------------------------------------------------
// CGATS text

// Lines of 1 MiB or more end reading (the line reader's buffer limit).
constexpr size_t kMaxLine = size_t{1} << 20;

// ASCII upper case. Keywords and field names are ASCII, so comparing them
// this way is comparing them ignoring case.
std::string upperASCII(std::string_view s) {
  std::string out(s);
  // Only the bytes a to z change, so the length stays the same and bytes of multi-byte characters
  // pass through untouched.
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool equalFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 'a' + 'A');
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 'a' + 'A');
    if (x != y) return false;
  }
  return true;
}

// Strips every quote at both ends, not one matching pair; a word made only of quotes becomes
// empty.
std::string_view trimQuotes(std::string_view s) {
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return s;
}

// A value word: its first "," becomes "." (decimal commas), then it must
// read whole as a finite decimal number (an optional sign, digits, a point,
// an exponent).
std::optional<double> readNumber(std::string_view word) {
  std::string w(word);
  // "12,5" reads as 12.5. Only the first comma changes, so "1,234.5" becomes "1.234.5", which the
  // whole-word test below refuses.
  if (auto comma = w.find(','); comma != std::string::npos) w[comma] = '.';
  std::string_view s = w;
  // std::from_chars accepts a leading minus but not a plus, so one plus is taken off here and a
  // second one is refused.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty() || s[0] == '+') return std::nullopt;
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The end test refuses trailing text such as "12x". The finite test is needed because from_chars
  // also reads "inf" and "nan".
  if (ec != std::errc() || end != s.data() + s.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

bool isInteger(std::string_view s) { return base::Atoi(s).has_value(); }

// The columns a data row is read by, worked out once per field list.
struct Columns {
  int id = -1;    // SAMPLE_ID
  int name = -1;  // SAMPLE_NAME
  // Column index of each component, -1 when the field list lacks it; one missing component makes
  // the whole triple unusable.
  std::array<int, 3> lab{-1, -1, -1};
  std::array<int, 3> xyz{-1, -1, -1};
};

// Looks the names up ignoring case; when a field name occurs twice, the first column counts.
Columns columnsOf(const std::vector<std::string>& fields) {
  Columns c;
  auto first = [&](std::string_view name) {
    for (size_t i = 0; i < fields.size(); ++i) {
      if (equalFoldASCII(fields[i], name)) return static_cast<int>(i);
    }
    return -1;
  };
  c.id = first("SAMPLE_ID");
  c.name = first("SAMPLE_NAME");
  c.lab = {first("LAB_L"), first("LAB_A"), first("LAB_B")};
  c.xyz = {first("XYZ_X"), first("XYZ_Y"), first("XYZ_Z")};
  return c;
}

// All three numbers or nothing: an absent column, a row that is too short or an unreadable word
// gives no value, so a row is never half used.
std::optional<Vec3> triple(const std::vector<std::string_view>& words, const std::array<int, 3>& cols) {
  Vec3 v{};
  for (int k = 0; k < 3; ++k) {
    // The sign is tested before the cast, since -1 as size_t would be a huge index.
    if (cols[k] < 0 || static_cast<size_t>(cols[k]) >= words.size()) return std::nullopt;
    auto n = readNumber(words[cols[k]]);
    if (!n) return std::nullopt;
    v[k] = *n;
  }
  return v;
}

}  // namespace

// Gives ids one spelling, so that reference rows match the ids IT8ID makes: "a01" in quotes
// becomes A1. An id whose tail is not an integer, such as GS1, is only trimmed and upper-cased.
std::string normIT8ID(std::string_view id) {
  std::string s = upperASCII(trimQuotes(id));
  if (s.size() >= 2 && s[0] >= 'A' && s[0] <= 'Z') {
    if (auto n = base::Atoi(std::string_view(s).substr(1))) return std::string(1, s[0]) + std::to_string(*n);
  }
  return s;
}

// Takes zero-based indices: (0, 0) is A1 and (11, 21) is L22.
std::string IT8ID(int r, int c) { return std::string(1, static_cast<char>('A' + r)) + std::to_string(c + 1); }

// Reads line by line with two flags, inFormat and inData, that the four section keywords switch.
// Unusable data rows are skipped silently; the patch count at the end decides whether enough was
// read.
IT8Ref ParseIT8(std::string_view text) {
  IT8Ref ref;
  std::vector<std::string> fields;
  Columns cols;
  bool colsStale = true;
  bool inFormat = false;
  bool inData = false;

  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    const size_t end = nl == std::string_view::npos ? text.size() : nl;
    // The length excludes the line break. Rows read before an overlong line are kept and still
    // face the checks at the end.
    if (end - pos >= kMaxLine) break;
    std::string_view raw = text.substr(pos, end - pos);
    // Moves on before any continue below, so every path through the loop makes progress.
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);

    const std::string_view line = base::TrimSpace(raw);
    if (line.empty() || line[0] == '#') continue;
    // Used for keyword tests only; values are cut from line, which keeps its case.
    const std::string up = upperASCII(line);

    if (up == "BEGIN_DATA_FORMAT") {
      // A second format block replaces the first instead of extending it.
      fields.clear();
      colsStale = true;
      inFormat = true;
      continue;
    }
    if (up == "END_DATA_FORMAT") {
      inFormat = false;
      continue;
    }
    if (up == "BEGIN_DATA") {
      inData = true;
      continue;
    }
    if (up == "END_DATA") {
      inData = false;
      continue;
    }
    if (inFormat) {
      // Field names may be spread over several lines, so they are appended.
      for (std::string_view w : base::Fields(line)) fields.emplace_back(w);
      colsStale = true;
      continue;
    }
    if (inData) {
      if (colsStale) {
        cols = columnsOf(fields);
        colsStale = false;
      }
      const std::vector<std::string_view> words = base::Fields(line);
      int idCol = cols.id;
      // Some tables number their rows in SAMPLE_ID and put the patch in SAMPLE_NAME: a row
      // starting "1 A1" is then filed under A1. Without a name column the integer itself stays the
      // id.
      if (idCol < 0 || (static_cast<size_t>(idCol) < words.size() && isInteger(words[idCol]))) {
        if (cols.name >= 0) idCol = cols.name;
      }
      if (idCol < 0 || static_cast<size_t>(idCol) >= words.size()) continue;
      Vec3 lab{};
      // Lab is preferred when a row has both; XYZ is tried only if the Lab triple is incomplete.
      if (auto l = triple(words, cols.lab)) {
        lab = *l;
      } else if (auto x = triple(words, cols.xyz)) {
        // XYZ columns are divided by 100 first, so a Y of 50 enters as 0.5.
        lab = xyzToLab((*x)[0] / 100, (*x)[1] / 100, (*x)[2] / 100);
      } else {
        continue;
      }
      // A repeated id overwrites the earlier row.
      ref.Lab[normIT8ID(words[idCol])] = lab;
      continue;
    }
    // A header line. The value is what follows the first blank after the
    // keyword, without blanks and surrounding double quotes.
    for (std::string_view key : {"DESCRIPTOR", "ORIGINATOR", "MANUFACTURER"}) {
      if (!up.starts_with(key)) continue;
      const size_t blank = line.find_first_of(" \t");
      if (blank == std::string_view::npos || blank == 0) continue;
      const std::string_view value = trimQuotes(base::TrimSpace(line.substr(blank + 1)));
      if (value.empty()) continue;
      // A DESCRIPTOR replaces whatever is there, wherever it stands in the header; the other two
      // keywords only fill an empty description.
      if (ref.Desc.empty() || key == "DESCRIPTOR") ref.Desc = std::string(value);
    }
  }

  if (fields.empty()) throw base::Error("not a CGATS reference file (no BEGIN_DATA_FORMAT)");
  // Counts grid ids only. Other patches, such as GS1, stay in Lab but do not help to reach the
  // minimum.
  int grid = 0;
  for (int r = 0; r < 12; ++r) {
    for (int c = 0; c < 22; ++c) grid += ref.Lab.contains(IT8ID(r, c)) ? 1 : 0;
  }
  if (grid < 100) {
    throw base::Error(base::Sprintf(
        "the reference file has %d of the 264 IT8.7/1 grid patches (A1-L22) with Lab or XYZ values", grid));
  }
  return ref;
}

// ---------------------------------------------------------------------------
// Sampling

std::map<std::string, Vec3> SampleIT8(const imgproc::RGB& img, const std::array<NormPoint, 4>& corners) {
  // Corners come from request bodies: a coordinate that is not a number
  // cannot place any patch.
  for (const NormPoint& c : corners) {
    if (!std::isfinite(c[0]) || !std::isfinite(c[1])) {
      throw base::Error(base::Sprintf("patch %s is outside the image - check the corner clicks", IT8ID(0, 0)));
    }
  }
  std::array<std::array<double, 2>, 4> P{};
  // Corners are fractions of the picture. By the blend below they are the centres of A1, A22, L22
  // and L1, in that order.
  for (int k = 0; k < 4; ++k) P[k] = {corners[k][0] * img.W, corners[k][1] * img.H};
  // 22 patches have 21 gaps and 12 rows have 11. Only the edges that meet at A1 are measured.
  const double rowPitch = std::hypot(P[1][0] - P[0][0], P[1][1] - P[0][1]) / 21;
  const double colPitch = std::hypot(P[3][0] - P[0][0], P[3][1] - P[0][1]) / 11;
  // Half the window's width: a pitch of 60 px gives h = 10, a window of 21 px, about the middle
  // third of a patch, which keeps clear of its edges.
  const int64_t h = base::SafeInt32(std::min(rowPitch, colPitch) / 6);
  if (h < 1) {
    throw base::Error(
        "the target is too small in the frame (patches under ~6 px) - scan it at a higher resolution or check "
        "the clicks");
  }

  std::map<std::string, Vec3> out;
  std::array<std::vector<float>, 3> vals;
  for (int r = 0; r < 12; ++r) {
    for (int k = 0; k < 22; ++k) {
      // Bilinear position between the four corners: for L1, u = 0 and v = 1, so only P[3] has
      // weight. A rotated or skewed target is followed this way.
      const double u = k / 21.0, v = r / 11.0;
      const double x = (1 - u) * (1 - v) * P[0][0] + u * (1 - v) * P[1][0] + u * v * P[2][0] + (1 - u) * v * P[3][0];
      const double y = (1 - u) * (1 - v) * P[0][1] + u * (1 - v) * P[1][1] + u * v * P[2][1] + (1 - u) * v * P[3][1];
      // 64-bit, so that adding or subtracting h cannot overflow.
      const int64_t cx = base::SafeInt32(x), cy = base::SafeInt32(y);
      // The window clipped to the picture before any pixel is visited.
      const int64_t x0 = std::max<int64_t>(cx - h, 0), x1 = std::min<int64_t>(cx + h, int64_t{img.W} - 1);
      const int64_t y0 = std::max<int64_t>(cy - h, 0), y1 = std::min<int64_t>(cy + h, int64_t{img.H} - 1);
      // Empty only when the window lies wholly outside; a patch partly outside is read from the
      // pixels that remain.
      if (x0 > x1 || y0 > y1) {
        throw base::Error(base::Sprintf("patch %s is outside the image - check the corner clicks", IT8ID(r, k)));
      }
      // Keeps the capacity, so the buffers are reused for all patches.
      for (auto& vc : vals) vc.clear();
      for (int64_t yy = y0; yy <= y1; ++yy) {
        const float* row = img.Pix.data() + (static_cast<size_t>(yy) * img.W) * 3;
        for (int64_t xx = x0; xx <= x1; ++xx) {
          for (int c = 0; c < 3; ++c) vals[c].push_back(row[xx * 3 + c]);
        }
      }
      Vec3 med{};
      for (int c = 0; c < 3; ++c) {
        auto& vc = vals[c];
        // The upper middle value for an even count; the window holds at least one pixel here, so
        // mid is valid. The median keeps a few dust specks from moving the reading.
        auto mid = vc.begin() + static_cast<ptrdiff_t>(vc.size() / 2);
        // Plain < is not a strict weak order once a NaN is among the values, and nth_element
        // requires one.
        std::nth_element(vc.begin(), mid, vc.end(), imgproc::detail::lessNaNFirst);
        med[c] = *mid;
      }
      out[IT8ID(r, k)] = med;
    }
  }
  return out;
}

// ---------------------------------------------------------------------------
// Profile fit

Vec3 shapeRGB(const Vec3& v, const Vec3& black, const Vec3& gamma) {
  Vec3 out{};
  // Full light stays 1 for any black, since (1 - b) / (1 - b) = 1. The floor keeps values below
  // black from reaching pow as negative numbers, which would give NaN for a fractional gamma.
  for (int c = 0; c < 3; ++c) out[c] = std::pow(std::max((v[c] - black[c]) / (1 - black[c]), 1e-6), gamma[c]);
  return out;
}

namespace {

constexpr Mat3 kIdentity = {{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};

Vec3 scaled(double s, const Mat3& M, const Vec3& v) {
  Vec3 m = mul3(M, v);
  return {s * m[0], s * m[1], s * m[2]};
}

// The error of one patch under scale s and matrix M.
double patchDE(double s, const Mat3& M, const Vec3& rgb, const Vec3& lab) {
  return DE2000(LinearSRGBToLab(scaled(s, M, rgb)), lab);
}

// Needs at least one patch; FitScanProfile guarantees 24.
double meanDE(const std::vector<Vec3>& rgb, const std::vector<Vec3>& lab, double s, const Mat3& M) {
  double sum = 0;
  for (size_t i = 0; i < rgb.size(); ++i) sum += patchDE(s, M, rgb[i], lab[i]);
  return sum / static_cast<double>(rgb.size());
}

// The seven free parameters: two entries of each row (the third makes the
// row sum to 1) and ln s.
Mat3 unpackMatrix(const std::vector<double>& x) {
  Mat3 M{};
  // Entries 1.2 and -0.1 give a third of -0.1. With a row sum of 1, equal r, g and b come out
  // unchanged.
  for (int r = 0; r < 3; ++r) M[r] = {x[2 * r], x[2 * r + 1], 1 - x[2 * r] - x[2 * r + 1]};
  return M;
}

// Orders simplex values ascending with NaN after every number, so that a
// point whose objective is not a number is always the worst (a strict weak
// order, safe for sorting).
bool lessNaNLast(double a, double b) { return a < b || (a == a && b != b); }

}  // namespace

// Minimises the sum of w * (s * yp - yr)^2 over s, which gives s = sum(w yr yp) / sum(w yp^2). The
// weight favours dark patches: about 16.7 at yr = 0.01 against 0.95 at yr = 1.
double bestScale(const std::vector<Vec3>& rgb, const std::vector<Vec3>& lab, const Mat3& M) {
  double num = 0, den = 0;
  for (size_t i = 0; i < rgb.size(); ++i) {
    const Vec3 v = mul3(M, rgb[i]);
    const double yp = 0.2126 * v[0] + 0.7152 * v[1] + 0.0722 * v[2];
    const double yr = labToXYZ(lab[i][0], lab[i][1], lab[i][2])[1];
    const double w = 1 / (0.05 + yr);
    num += w * yr * yp;
    den += w * yp * yp;
  }
  // With no light at all in yp every scale fits equally, so 1 is returned instead of dividing by
  // zero.
  return den <= 0 ? 1 : num / den;
}

// Minimises f with a simplex of n + 1 points: x0 and one point moved by step along each axis. The
// best point is only displaced by a better one, so the result is no worse than a start with a
// finite value. iterations limits rounds, not calls of f; a shrinking round costs n more calls.
std::vector<double> nelderMead(const std::function<double(const std::vector<double>&)>& f, std::vector<double> x0,
                               int iterations, double step) {
  const size_t n = x0.size();
  struct Point {
    std::vector<double> x;
    double v;
  };
  std::vector<Point> pts;
  pts.reserve(n + 1);
  pts.push_back({x0, f(x0)});
  for (size_t i = 0; i < n; ++i) {
    std::vector<double> x = x0;
    x[i] += step;
    const double v = f(x);
    pts.push_back({std::move(x), v});
  }
  auto order = [&] {
    // Stable, so points with equal values keep their order and a run can be repeated exactly.
    std::stable_sort(pts.begin(), pts.end(), [](const Point& a, const Point& b) { return lessNaNLast(a.v, b.v); });
  };
  std::vector<double> c(n), xr(n), xe(n), xc(n);
  for (int it = 0; it < iterations; ++it) {
    order();
    const double best = pts.front().v, worst = pts.back().v;
    // Relative stop once all values nearly agree. A NaN worst value makes the test false, so the
    // search goes on and can still replace that point.
    if (worst - best < 1e-9 * (1 + std::abs(best))) break;
    // The centroid of every point but the worst, which the sort has put last.
    std::fill(c.begin(), c.end(), 0.0);
    for (size_t p = 0; p < n; ++p) {
      for (size_t i = 0; i < n; ++i) c[i] += pts[p].x[i];
    }
    for (size_t i = 0; i < n; ++i) c[i] /= static_cast<double>(n);
    // A reference into the last point, so each branch must finish reading it before overwriting
    // pts.back().
    const std::vector<double>& xw = pts.back().x;
    for (size_t i = 0; i < n; ++i) xr[i] = c[i] - (xw[i] - c[i]);
    // A NaN here fails both comparisons below and falls through to the contraction.
    const double fr = f(xr);
    if (fr < best) {
      // The reflection was a new best, so twice the distance is tried and kept only if better
      // still.
      for (size_t i = 0; i < n; ++i) xe[i] = c[i] - 2 * (xw[i] - c[i]);
      const double fe = f(xe);
      if (fe < fr) {
        pts.back() = {xe, fe};
      } else {
        pts.back() = {xr, fr};
      }
    } else if (fr < pts[n - 1].v) {
      pts.back() = {xr, fr};
    } else {
      // Halfway between the centroid and the worst point.
      for (size_t i = 0; i < n; ++i) xc[i] = c[i] + 0.5 * (xw[i] - c[i]);
      const double fc = f(xc);
      if (fc < worst) {
        pts.back() = {xc, fc};
      } else {
        // Nothing helped: every point but the best halves its distance to it, and all those values
        // must be computed again.
        for (size_t p = 1; p <= n; ++p) {
          for (size_t i = 0; i < n; ++i) pts[p].x[i] = pts[0].x[i] + 0.5 * (pts[p].x[i] - pts[0].x[i]);
          pts[p].v = f(pts[p].x);
        }
      }
    }
  }
  // The last round may have put its best point at the back.
  order();
  return pts.front().x;
}

// Fits matrix and scale without the patches leaveOut names. With a start matrix the least-squares
// part is skipped and a shorter search with smaller steps follows, which makes repeated refits
// affordable.
ScanMatrix fitScanMatrixOut(const std::vector<Vec3>& rgb, const std::vector<Vec3>& lab,
                            const std::function<bool(size_t)>& leaveOut, const std::optional<Mat3>& start) {
  const size_t n = rgb.size();
  Mat3 M{};
  double step = 0.05;
  int iterations = 1500;
  if (start) {
    M = *start;
    step = 0.01;
    iterations = 150;
  } else {
    // Targets in linear sRGB; each row fitted as (o, q, 1 - o - q) on
    // (r - b, g - b), which keeps a neutral input neutral, weighted toward
    // the dark patches.
    std::vector<Vec3> t(n);
    for (size_t i = 0; i < n; ++i) t[i] = mul3(kXYZD50ToSRGB, labToXYZ(lab[i][0], lab[i][1], lab[i][2]));
    for (int row = 0; row < 3; ++row) {
      double a00 = 0, a01 = 0, a11 = 0, r0 = 0, r1 = 0;
      for (size_t i = 0; i < n; ++i) {
        if (leaveOut(i)) continue;
        const Vec3& s = rgb[i];
        const double d0 = s[0] - s[2], d1 = s[1] - s[2];
        // From o*r + q*g + (1 - o - q)*b = t follows o*(r - b) + q*(g - b) = t - b, the equation
        // solved here.
        const double y = t[i][row] - s[2];
        const double w = 1 / (t[i][1] + 0.05);
        a00 += w * d0 * d0;
        a01 += w * d0 * d1;
        a11 += w * d1 * d1;
        r0 += w * y * d0;
        r1 += w * y * d1;
      }
      const double det = a00 * a11 - a01 * a01;
      double o = 0, q = 0;
      // Patches that are all neutral have d0 = d1 = 0 and leave nothing to solve; the row then
      // becomes (0, 0, 1), which still sums to 1.
      if (std::abs(det) > 1e-12) {
        o = (r0 * a11 - a01 * r1) / det;
        q = (a00 * r1 - a01 * r0) / det;
      }
      M[row] = {o, q, 1 - o - q};
    }
  }
  const double s0 = bestScale(rgb, lab, M);
  // Must keep the order unpackMatrix reads. The scale is searched as its logarithm, so any step
  // leaves it positive; a step of 0.05 changes it by about 5 %.
  std::vector<double> x0 = {M[0][0], M[0][1], M[1][0], M[1][1], M[2][0], M[2][1], std::log(s0)};
  auto objective = [&](const std::vector<double>& x) {
    const Mat3 m = unpackMatrix(x);
    const double s = std::exp(x[6]);
    double sum = 0;
    for (size_t i = 0; i < n; ++i) {
      if (!leaveOut(i)) sum += patchDE(s, m, rgb[i], lab[i]);
    }
    return sum;
  };
  const std::vector<double> best = nelderMead(objective, std::move(x0), iterations, step);
  return {unpackMatrix(best), std::exp(best[6])};
}

// A negative skip uses every patch.
ScanMatrix fitScanMatrix(const std::vector<Vec3>& rgb, const std::vector<Vec3>& lab, int skip,
                         const std::optional<Mat3>& start) {
  return fitScanMatrixOut(
      rgb, lab, [skip](size_t i) { return skip >= 0 && i == static_cast<size_t>(skip); }, start);
}

// The limit on black also keeps 1 - black at 0.9 or more, so shapeRGB has no zero divisor.
bool shaperTrialAllowed(const Vec3& black, const Vec3& gamma) {
  for (int c = 0; c < 3; ++c) {
    if (black[c] < -0.06 || black[c] > 0.1 || gamma[c] < 0.6 || gamma[c] > 1.6) return false;
  }
  return true;
}

// Greedy search, one setting at a time, refitting the matrix for every trial; s and M are the fit
// without a shaper and the mark to beat.
Shaper fitShaper(const std::vector<Vec3>& rgb, const std::vector<Vec3>& lab, double s, const Mat3& M) {
  const double e0 = meanDE(rgb, lab, s, M);
  Shaper cur;
  cur.Shaped = rgb;
  cur.Black = {0, 0, 0};
  cur.Gamma = {1, 1, 1};
  cur.M = M;
  cur.S = s;
  double bestErr = e0;

  auto trial = [&](const Vec3& b, const Vec3& g) {
    if (!shaperTrialAllowed(b, g)) return false;
    std::vector<Vec3> shaped(rgb.size());
    for (size_t i = 0; i < rgb.size(); ++i) shaped[i] = shapeRGB(rgb[i], b, g);
    // Starts from the last accepted matrix, which is near the answer because each trial changes
    // the shaper only a little.
    const ScanMatrix fit = fitScanMatrix(shaped, lab, -1, cur.M);
    const double err = meanDE(shaped, lab, fit.S, fit.M);
    // Written as a negation so that a NaN error is refused too. The minimum gain also stops the
    // endless loops below from creeping on tiny improvements.
    if (!(err < bestErr - 1e-4)) return false;
    bestErr = err;
    // All parts of cur change together: the matrix and scale belong to exactly these shaped
    // values.
    cur.Black = b;
    cur.Gamma = g;
    cur.M = fit.M;
    cur.S = fit.S;
    cur.Shaped = std::move(shaped);
    return true;
  };

  // Steps for black and gamma, halved after each pass: 0.01 and 0.1 at first, about 0.0003 and
  // 0.003 in the sixth.
  double e = 0.01, f = 0.1;
  for (int pass = 0; pass < 6; ++pass) {
    for (double sign : {1.0, -1.0}) {
      for (;;) {
        // Black moves all three channels together, while gamma below is tried per channel. Each
        // direction is repeated until a trial fails.
        const Vec3 b = {cur.Black[0] + sign * e, cur.Black[1] + sign * e, cur.Black[2] + sign * e};
        if (!trial(b, cur.Gamma)) break;
      }
    }
    for (int c = 0; c < 3; ++c) {
      for (double sign : {1.0, -1.0}) {
        for (;;) {
          Vec3 g = cur.Gamma;
          g[c] += sign * f;
          if (!trial(cur.Black, g)) break;
        }
      }
    }
    e /= 2;
    f /= 2;
  }
  // A shaper must earn its extra parameters: from a mean error of 3.0, reaching 2.7 keeps it and
  // 2.9 does not. Otherwise the matrix and scale passed in are returned, not the last refit.
  if (bestErr <= e0 - 0.2) {
    cur.Kept = true;
    return cur;
  }
  Shaper none;
  // The caller measures its errors on Shaped, so it must be filled without a shaper too.
  none.Shaped = rgb;
  none.M = M;
  none.S = s;
  return none;
}

ScanProfile FitScanProfile(const std::map<std::string, Vec3>& samples, const IT8Ref& ref) {
  // Ids in byte order (the map's order); a sample that is not finite
  // cannot be fitted and does not count as matching.
  std::vector<std::string> ids;
  std::vector<Vec3> rgb, lab;
  for (const auto& [id, v] : samples) {
    auto it = ref.Lab.find(id);
    if (it == ref.Lab.end()) continue;
    if (!std::isfinite(v[0]) || !std::isfinite(v[1]) || !std::isfinite(v[2])) continue;
    // ids, rgb and lab run in parallel; index i means the same patch in all three and in
    // sh.Shaped.
    ids.push_back(id);
    rgb.push_back(v);
    lab.push_back(it->second);
  }
  const size_t n = ids.size();
  if (n < 24) throw base::Error(base::Sprintf("only %d patches match the reference", static_cast<int>(n)));

  const ScanMatrix first = fitScanMatrix(rgb, lab, -1, std::nullopt);
  ScanProfile p;
  p.Target = ref.Desc;
  p.Patches = static_cast<int>(n);
  p.Created = base::Time::Now();

  const Shaper sh = fitShaper(rgb, lab, first.S, first.M);
  const Mat3& M = sh.M;
  const double s = sh.S;
  // Without a kept shaper the profile's own defaults for Black and Gamma stay in place.
  if (sh.Kept) {
    for (int c = 0; c < 3; ++c) {
      p.Black[c] = static_cast<float>(sh.Black[c]);
      p.Gamma[c] = static_cast<float>(sh.Gamma[c]);
    }
  }
  for (int r = 0; r < 3; ++r) {
    // Stored row by row as floats; the error figures below use the double matrix, together with
    // the scale s.
    for (int c = 0; c < 3; ++c) p.M[r * 3 + c] = static_cast<float>(M[r][c]);
  }

  // The uncorrected scan gets its own best scale, so DEBefore shows colour error and not a mere
  // difference in brightness.
  const double sb = bestScale(rgb, lab, kIdentity);
  double before = 0, after = 0;
  std::vector<PatchDE> des;
  des.reserve(n);
  p.DEMax = 0;
  for (size_t i = 0; i < n; ++i) {
    before += patchDE(sb, kIdentity, rgb[i], lab[i]);
    const double a = patchDE(s, M, sh.Shaped[i], lab[i]);
    after += a;
    // The first patch always sets the maximum, even if its error is NaN, which the finite check
    // below then catches.
    if (i == 0 || a > p.DEMax) p.DEMax = a;
    des.push_back({ids[i], a});
  }

  // Held-out error: leave-one-out up to 48 patches, else twelve folds by
  // position in the sorted id list. Each fold writes its own sum; the sums
  // are added in fold order so the result does not depend on timing.
  const size_t W = n <= 48 ? n : 12;
  std::vector<double> foldSum(W, 0.0);
  base::RunTasks(W, base::ProcessorCount(), [&](size_t k) {
    // Starts from the full fit's matrix, so the short search is used. Only matrix and scale are
    // refitted; the shaped values still come from all patches.
    const ScanMatrix fit = fitScanMatrixOut(
        sh.Shaped, lab, [W, k](size_t i) { return i % W == k; }, M);
    double sum = 0;
    // Visits exactly the patches this fold left out, i % W == k, so over all folds each patch is
    // scored once and loo / n is a mean.
    for (size_t i = k; i < n; i += W) sum += patchDE(fit.S, fit.M, sh.Shaped[i], lab[i]);
    foldSum[k] = sum;
  });
  double loo = 0;
  for (double v : foldSum) loo += v;

  const double dn = static_cast<double>(n);
  p.DEBefore = before / dn;
  p.DEAfter = after / dn;
  p.DELOO = loo / dn;
  // A record holding NaN or infinity could never be stored as JSON.
  bool finite =
      std::isfinite(p.DEBefore) && std::isfinite(p.DEAfter) && std::isfinite(p.DEMax) && std::isfinite(p.DELOO);
  // Checked after the conversion to float, because a finite double can become infinite there.
  for (float v : p.M) finite = finite && std::isfinite(v);
  for (int c = 0; c < 3; ++c) finite = finite && std::isfinite(p.Black[c]) && std::isfinite(p.Gamma[c]);
  for (const PatchDE& d : des) finite = finite && std::isfinite(d.DE);
  // Has to come before the sort, whose comparison is not a valid order with NaN.
  if (!finite) throw base::Error("the profile fit failed (non-finite result)");

  // Largest error first; patches with equal errors stay in id order.
  std::stable_sort(des.begin(), des.end(), [](const PatchDE& a, const PatchDE& b) { return a.DE > b.DE; });
  des.resize(std::min<size_t>(des.size(), 8));
  p.Worst = std::move(des);
  return p;
}

}  // namespace pelorin::neg
