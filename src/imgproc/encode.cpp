/*
 * Turns a linear picture into one of a fixed table of output colour spaces and serialises a
 * space's ICC profile. The table is built once at static initialisation, and each entry carries a
 * matrix from linear sRGB, an encoding curve and the D50 matrix its profile needs. Both public
 * conversions run the same routine, which samples the curve into a lookup table and then works
 * through bands of rows in parallel. The profile is written from the stored matrix and exponent
 * rather than from the encoding function, so these must describe the same space.
 */
#include "imgproc/encode.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "base/goarith.h"
#include "imgproc/outputrows.h"

namespace pelorin::imgproc {

namespace {

using Mat = std::array<double, 9>;

Mat mul(const Mat& a, const Mat& b) {
  Mat r{};
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) r[3 * i + j] = a[3 * i] * b[j] + a[3 * i + 1] * b[3 + j] + a[3 * i + 2] * b[6 + j];
  }
  return r;
}

// Bradford chromatic adaptation from D65 to D50.
constexpr Mat kBradford = {1.0478112, 0.0228866, -0.0501270, 0.0295424, 0.9904844,
                           -0.0170491, -0.0092345, 0.0150436, 0.7521316};

constexpr std::array<double, 8> kSRGBPrimaries = {0.64, 0.33, 0.30, 0.60, 0.15, 0.06, 0.3127, 0.329};

// M must be relative to D50 when nativeD50 is set and to D65 otherwise. The sRGB matrix is brought
// to the same white before the two are combined, so white stays white; the profile matrix always
// ends up relative to D50.
ColorSpace makeSpace(std::string name, bool nativeD50, double gamma, const Mat& M) {
  const Mat S = detail::rgbToXYZ(kSRGBPrimaries);
  ColorSpace cs;
  cs.Name = std::move(name);
  Mat A;
  if (nativeD50) {
    cs.ToXYZD50 = M;
    A = mul(kBradford, S);
  } else {
    cs.ToXYZD50 = mul(kBradford, M);
    A = S;
  }
  // Goes from linear sRGB to XYZ, then through the inverse of M. For the sRGB primaries M equals
  // S, so the product is the identity up to rounding.
  cs.FromSRGB = mul(invert3(M), A);
  cs.Gamma = gamma;
  if (gamma != 0) {
    cs.Encode = [gamma](double x) { return std::pow(x, 1 / gamma); };
  } else {
    cs.Encode = [](double x) { return LinearToSRGB(x); };
  }
  return cs;
}

std::map<std::string, ColorSpace, std::less<>> buildSpaces() {
  std::map<std::string, ColorSpace, std::less<>> m;
  m["srgb"] = makeSpace("sRGB IEC61966-2.1 (Pelorin AI)", false, 0, detail::rgbToXYZ(kSRGBPrimaries));
  m["p3"] = makeSpace("Display P3 (Pelorin AI)", false, 0,
                      detail::rgbToXYZ({0.68, 0.32, 0.265, 0.69, 0.15, 0.06, 0.3127, 0.329}));
  m["adobergb"] = makeSpace("Adobe RGB (1998) compatible (Pelorin AI)", false, 563.0 / 256,
                            detail::rgbToXYZ({0.64, 0.33, 0.21, 0.71, 0.15, 0.06, 0.3127, 0.329}));
  m["linear"] = makeSpace("Linear sRGB primaries (Pelorin AI)", false, 1, detail::rgbToXYZ(kSRGBPrimaries));
  m["prophoto"] = makeSpace("ProPhoto RGB compatible (Pelorin AI)", true, 1.8,
                            detail::rgbToXYZ({0.7347, 0.2653, 0.1596, 0.8404, 0.0366, 0.0001, 0.3457, 0.3585}));
  return m;
}

void toOutput(const RGB& p, float* dst, const ColorSpace& cs) {
  // The curve sampled at 4097 points; pixels interpolate between them.
  detail::OutputCurve T;
  // Both ends are sampled, giving 4096 equal steps: an input of 0.5 falls exactly on T[2048] and 1
  // on the last entry.
  for (int i = 0; i <= 4096; ++i) T[i] = static_cast<float>(cs.Encode(i / 4096.0));
  const float* src = p.Pix.data();
  const size_t w = static_cast<size_t>(p.W);
  ParallelRows(p.H, [&](int y0, int y1) {
    const size_t k0 = static_cast<size_t>(y0) * w, n = static_cast<size_t>(y1 - y0) * w;
    // The vector routine returns how many pixels it finished, and the scalar one takes up the rest
    // from there. Offsets count pixels, hence the factor 3. src and dst may be the same buffer, so
    // a pixel's three samples must be read before any is written.
    const size_t done = detail::EncodePixelsVectorised(src + 3 * k0, dst + 3 * k0, n, cs.FromSRGB, T);
    detail::EncodePixels(src + 3 * (k0 + done), dst + 3 * (k0 + done), n - done, cs.FromSRGB, T);
  });
}

// ICC numbers are big-endian.
void be32(std::string& s, uint32_t v) {
  for (int k = 3; k >= 0; --k) s.push_back(static_cast<char>(v >> (8 * k)));
}
void be16(std::string& s, uint16_t v) {
  s.push_back(static_cast<char>(v >> 8));
  s.push_back(static_cast<char>(v));
}
// Signed 16.16 fixed point: 0.9642 * 65536 = 63189.8 is stored as 63190, or 0xF6D6. Negative
// matrix elements become two's complement through the unsigned cast.
void s15(std::string& s, double v) { be32(s, static_cast<uint32_t>(base::SafeInt32(base::RoundHalfAway(v * 65536)))); }

std::string xyzType(double x, double y, double z) {
  std::string e = "XYZ " + std::string(4, '\0');
  s15(e, x);
  s15(e, y);
  s15(e, z);
  return e;
}

}  // namespace

namespace detail {

std::array<double, 9> rgbToXYZ(const std::array<double, 8>& xy) {
  const double xr = xy[0], yr = xy[1], xg = xy[2], yg = xy[3], xb = xy[4], yb = xy[5], xw = xy[6], yw = xy[7];
  // Each column is one primary's XYZ at Y = 1, so no y coordinate may be zero.
  const Mat P = {xr / yr, xg / yg, xb / yb, 1, 1, 1, (1 - xr - yr) / yr, (1 - xg - yg) / yg, (1 - xb - yb) / yb};
  const std::array<double, 3> w = {xw / yw, 1, (1 - xw - yw) / yw};
  const Mat Pi = invert3(P);
  std::array<double, 3> s{};
  // Solves for the amount of each primary that makes RGB (1, 1, 1) give the white with Y = 1; the
  // columns are then scaled by these amounts.
  for (int i = 0; i < 3; ++i) s[i] = Pi[3 * i] * w[0] + Pi[3 * i + 1] * w[1] + Pi[3 * i + 2] * w[2];
  Mat r = P;
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) r[3 * i + j] *= s[j];
  }
  return r;
}

}  // namespace detail

const std::map<std::string, ColorSpace, std::less<>> Spaces = buildSpaces();

Output ToOutput(const RGB& p, const ColorSpace& cs) {
  Output o;
  o.W = p.W;
  o.H = p.H;
  o.CS = cs;
  o.Pix.resize(p.Pix.size());
  toOutput(p, o.Pix.data(), cs);
  return o;
}

Output ToOutputInPlace(RGB& p, const ColorSpace& cs) {
  toOutput(p, p.Pix.data(), cs);
  Output o;
  o.W = p.W;
  o.H = p.H;
  o.CS = cs;
  o.Pix = std::move(p.Pix);
  // A moved-from container has no guaranteed contents, so the promised empty state is set
  // explicitly.
  p.Pix.clear();
  return o;
}

std::string ColorSpace::ICC() const {
  // The nine elements in tag-table order.
  std::string desc = "desc" + std::string(4, '\0');
  be32(desc, static_cast<uint32_t>(Name.size() + 1));
  desc += Name;
  desc.push_back('\0');
  desc += std::string(78, '\0');  // empty Unicode, ScriptCode and Macintosh descriptions
  std::string cprt = "text" + std::string(4, '\0') + "No copyright, use freely" + std::string(1, '\0');
  std::string curv = "curv" + std::string(4, '\0');
  if (Gamma != 0) {
    be32(curv, 1);
    // One entry means a pure power in 8.8 fixed point: 1.8 * 256 = 460.8 is stored as 461, or
    // 0x01cd.
    be16(curv, static_cast<uint16_t>(base::RoundHalfAway(Gamma * 256)));
  } else {
    be32(curv, 1024);
    for (int n = 0; n < 1024; ++n) {
      const double v = n / 1023.0;
      // The profile curve runs from encoded to linear, the opposite direction to Encode.
      const double L = v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
      be16(curv, static_cast<uint16_t>(base::RoundHalfAway(65535 * L)));
    }
  }
  const Mat& X = ToXYZD50;
  const std::array<std::pair<const char*, std::string>, 9> tags = {{
      {"desc", desc},
      {"cprt", cprt},
      {"wtpt", xyzType(0.9642, 1.0, 0.8249)},
      {"rXYZ", xyzType(X[0], X[3], X[6])},
      {"gXYZ", xyzType(X[1], X[4], X[7])},
      {"bXYZ", xyzType(X[2], X[5], X[8])},
      {"rTRC", curv},
      {"gTRC", curv},
      {"bTRC", curv},
  }};
  std::string table, area;
  be32(table, 9);
  // The views point into the strings held by tags, which must outlive this list.
  std::vector<std::pair<std::string_view, uint32_t>> placed;  // element bytes, offset
  for (const auto& [sig, el] : tags) {
    uint32_t off = 0;
    bool found = false;
    for (const auto& [bytes, o] : placed) {
      if (bytes == el) {
        off = o;
        found = true;
        break;
      }
    }
    if (!found) {
      while (area.size() % 4) area.push_back('\0');
      // Offsets count from the start of the profile: 128 header bytes, 4 for the count and 9 * 12
      // for the table make 240. Padding goes in before an element, so the file ends with the last
      // element's own bytes.
      off = 240 + static_cast<uint32_t>(area.size());
      area += el;
      placed.emplace_back(el, off);
    }
    table += sig;
    be32(table, off);
    be32(table, static_cast<uint32_t>(el.size()));
  }
  std::string h;
  be32(h, static_cast<uint32_t>(240 + area.size()));
  h += "none";
  // The explicit length keeps the zero bytes, at which a plain literal would be cut off.
  h += std::string("\x02\x10\x00\x00", 4);
  h += "mntr";
  h += "RGB ";
  h += "XYZ ";
  for (uint16_t v : {2026, 1, 1, 0, 0, 0}) be16(h, v);
  h += "acsp";
  h += std::string(28, '\0');
  s15(h, 0.9642);
  s15(h, 1.0);
  s15(h, 0.8249);
  h += std::string(48, '\0');
  return h + table + area;
}

}  // namespace pelorin::imgproc
