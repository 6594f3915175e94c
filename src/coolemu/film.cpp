/*
 * Computes how much light an emulated film passes at a point. PanoStrip chooses the strip kind,
 * fills its frames through LoadFrame or SyntheticFrame and passes them to Lay, which sets where
 * they start along the strip; until then their Start is 0. PanoFilm::At then finds the frame under
 * a point, samples its linear picture and applies base, tone curve, grain and dust. File pictures
 * go through decodePicture to an 8-bit copy, then a centre crop in linear light. SlideScene and
 * StripScene store no picture: both evaluate slideScene. Grain and dust are computed from hash at
 * lookup time, not stored.
 */
#include "coolemu/film.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <system_error>

#include "base/error.h"
#include "base/file.h"
#include "base/format.h"
#include "coolemu/noise.h"
#include "base/budget.h"
#include "imgproc/budget.h"
#include "imgproc/jpegdec.h"
#include "imgproc/load.h"

namespace pelorin::coolemu {

namespace {

constexpr std::array<double, 3> kBase{0.26, 0.52, 0.82};      // film-base density
constexpr std::array<double, 3> kContrast{0.6, 0.62, 0.66};  // density per decade
constexpr double kGrain = 0.12;
// Linear light at which the negative's curve bends. Well above it density grows by kContrast per
// decade; well below it density falls towards zero.
constexpr double kToe = 0.005;
constexpr double kToeSharpness = 4.6;
constexpr double kInfrared = 0.9;
constexpr bool kFineGrain = false;  // tuning switch, off
// Multiplies small slot, channel and frame numbers into widely spaced hash seeds.
constexpr int64_t kPrime = 1299709;

// The frame's first row (y = 0) lies at +AcrossMM/2.
const FilmFrame* frameAt(const std::vector<FilmFrame>& frames, double across, double along) {
  for (auto& f : frames) {
    // The start edge belongs to the frame and the end edge does not, so a point in a gap gives
    // null. The pointer refers into the vector and is valid only while that stays unchanged.
    if (f.Start <= along && along < f.Start + f.Length && std::fabs(across) < f.AcrossMM / 2) return &f;
  }
  return nullptr;
}

}  // namespace

// Pixel centres lie at .5, so coordinates are shifted by half a pixel before blending the four
// neighbours. With W = 2, px = 1.0 gives fx = 0.5, an equal mix of both columns. Points beyond the
// outer centres take the edge pixel's value.
double FilmFrame::sample(int c, double px, double py) const {
  // Also protects the clamps below, whose upper bound would be under the lower one for an empty
  // frame.
  if (W <= 0 || H <= 0) return 0;
  const double fx = std::clamp(px - 0.5, 0.0, double(W - 1));
  const double fy = std::clamp(py - 0.5, 0.0, double(H - 1));
  const int64_t x0 = int64_t(std::floor(fx)), y0 = int64_t(std::floor(fy));
  const int64_t x1 = std::min(x0 + 1, W - 1), y1 = std::min(y0 + 1, H - 1);
  const double tx = fx - double(x0), ty = fy - double(y0);
  const auto L = [&](int64_t x, int64_t y) { return double(Lin[size_t((y * W + x) * 3 + c)]); };
  return (1 - ty) * ((1 - tx) * L(x0, y0) + tx * L(x1, y0)) + ty * ((1 - tx) * L(x0, y1) + tx * L(x1, y1));
}

// Specks are derived from the length of the frame's name and the slot i, so the same frame gives
// the same specks at every lookup. A hash of 0 puts a speck at mid-length on the middle line with
// a radius of 5 units.
bool dust(const FilmFrame& f, double across, double along) {
  const int64_t n = int64_t(f.Name.size());
  for (int64_t i = 0; i < 6; i++) {
    const double ca = f.Start + (hash(n, i, 31 * kPrime) + 1) * 0.5 * f.Length;
    const double cx = hash(n, i, 37 * kPrime) * 0.4 * f.AcrossMM;
    const double r = (hash(3, i, 41 * kPrime) + 1) * 3 + 2;
    // The distance across is in mm; it is converted to strip units so that it compares with dy and
    // r.
    const double dx = (across - cx) * 2700 / 25.4;
    const double dy = along - ca;
    if (r * r > dx * dx + dy * dy) return true;
  }
  return false;
}

// Blends hashed values at the corners of 0.003 mm and 0.006 mm cells. The two weights add up to 1
// before the final gain of 1.4, and the seed offset of 7 keeps the two layers from sharing values.
double fineGrain(int64_t seed, double across, double along) {
  const auto V = [&](int64_t s, double cellMM) {
    const double u = along / cellMM, v = across / cellMM;
    // Rounding down, not towards zero, keeps the cells even across the middle line: v = -0.5 falls
    // in cell -1 with fraction 0.5.
    const double fu = std::floor(u), fv = std::floor(v);
    // Smoothstep is flat at 0 and 1, so neighbouring cells join without a crease.
    const auto S = [](double t) { return t * t * (3 - 2 * t); };
    const double su = S(u - fu), sv = S(v - fv);
    const int64_t iu = int64_t(fu), iv = int64_t(fv);
    const double p = hash(iv, iu, s * kPrime), q = hash(iv, iu + 1, s * kPrime);
    const double r = hash(iv + 1, iu, s * kPrime), t = hash(iv + 1, iu + 1, s * kPrime);
    return ((1 - su) * p + su * q) * (1 - sv) + ((1 - su) * r + su * t) * sv;
  };
  return (0.65 * V(seed, 0.003) + 0.35 * V(seed + 7, 0.006)) * 1.4;
}

double PanoFilm::At(int c, double across, double along) const {
  const int64_t ia = int64_t(std::floor(along));
  const int64_t ix = int64_t(std::floor(across * 2700 / 25.4));
  const FilmFrame* f = frameAt(Frames, across, along);
  // Infrared must be answered before the tables below, which have three entries. It ignores the
  // picture, so just dust shows in it.
  if (c == 3) return f && dust(*f, across, along) ? 0.05 : kInfrared;
  if (!f) return Slide ? 0.003 : std::pow(10.0, -kBase[size_t(c)]);
  // Maps the frame to 0..W along and 0..H across. The across axis is flipped: +AcrossMM/2 gives
  // row 0 and -AcrossMM/2 gives H.
  const double s = f->sample(c, (along - f->Start) / f->Length * double(f->W),
                             (0.5 - across / f->AcrossMM) * double(f->H));
  // The hash grain is constant within one 1/2700 inch cell. fineGrain takes mm, hence the
  // conversion of along.
  const double g = kFineGrain ? fineGrain(c + 11, across, along * 25.4 / 2700) : hash(ix, ia, (c + 11) * kPrime);
  if (Slide) {
    double t = (s * 0.95 + 0.02) * (kGrain * 0.5 * g + 1);
    if (dust(*f, across, along)) t *= 0.05;
    return t;
  }
  // A smooth toe running into a straight line. For red with s = 0.5, log10(0.5 / 0.005) is 2, so D
  // is about 9.2 * 0.6 / 4.6 = 1.2; with the base of 0.26 the film passes about 0.035. The floor
  // of 0.00001 keeps the logarithm finite for black.
  const double D = std::log(1 + std::exp(kToeSharpness * std::log10(std::max(s, 0.00001) / kToe))) *
                   kContrast[size_t(c)] / kToeSharpness;
  // Grain scales the picture's density and not the base, so unexposed film stays even.
  const double r = D * (0.08 * g + 1);
  if (dust(*f, across, along)) return 0.03;
  return std::pow(10.0, -(r + kBase[size_t(c)]));
}

// Places the frames in the order given, overwriting their Start. For xpan, 65 mm is 6909.4 units
// and the 2.5 mm gap 265.7, so the second frame starts near 7875.2.
PanoFilm PanoFilm::Lay(std::vector<FilmFrame> frames, double gapMM) {
  PanoFilm p;
  double at = 700;
  for (auto& f : frames) {
    f.Start = at;
    at += f.Length + gapMM * 2700 / 25.4;
  }
  p.Frames = std::move(frames);
  p.Slide = false;
  return p;
}

namespace {

// The sRGB decoding of every 8-bit code, as 32-bit reals.
const std::array<float, 256>& srgbTable() {
  // Built on first use; the language makes this initialisation safe when several threads arrive at
  // once.
  static const std::array<float, 256> t = [] {
    std::array<float, 256> a{};
    for (int v = 0; v < 256; v++) {
      const double e = v / 255.0;
      a[size_t(v)] = float(e <= 0.04045 ? e / 12.92 : std::pow((e + 0.055) / 1.055, 2.4));
    }
    return a;
  }();
  return t;
}

// A decoded picture as 8-bit RGB, the way drawing it into an 8-bit RGBA
// picture gives it: colour premultiplied by alpha, 16-bit samples keeping
// their high byte.
struct RGB8 {
  int W = 0, H = 0;
  std::vector<uint8_t> Pix;  // 3 bytes a pixel
};

// 8-bit RGBA of a 16-bit colour value c and alpha a (both 0..65535).
uint8_t premul16(uint32_t c, uint32_t a) { return uint8_t((c * a / 0xFFFF) >> 8); }

RGB8 fromJPEG(const imgproc::JPEGImage& img) {
  RGB8 o{img.W(), img.H(), {}};
  o.Pix.resize(size_t(o.W) * size_t(o.H) * 3);
  for (int y = 0; y < o.H; y++) {
    for (int x = 0; x < o.W; x++) {
      uint8_t* d = &o.Pix[(size_t(y) * size_t(o.W) + size_t(x)) * 3];
      switch (img.Kind) {
        case imgproc::JPEGKind::YCbCr: {
          auto c = img.RGBAt(x, y);
          d[0] = c[0], d[1] = c[1], d[2] = c[2];
          break;
        }
        case imgproc::JPEGKind::Gray:
          d[0] = d[1] = d[2] = img.Y[img.YOffset(x, y)];
          break;
        case imgproc::JPEGKind::RGB: {
          const uint8_t* s = &img.Pix[size_t(y) * size_t(img.Stride) + size_t(x) * 3];
          d[0] = s[0], d[1] = s[1], d[2] = s[2];
          break;
        }
        case imgproc::JPEGKind::CMYK: {
          const uint8_t* s = &img.Pix[size_t(y) * size_t(img.Stride) + size_t(x) * 4];
          // Multiplying by 0x101 widens 0..255 to 0..65535 exactly. Sample 0 means no ink here:
          // colour 0 with K = 128 gives w = 32639, and its high byte is 127.
          const uint32_t w = 0xFFFF - uint32_t(s[3]) * 0x101;
          for (int k = 0; k < 3; k++) d[k] = uint8_t(((0xFFFF - uint32_t(s[k]) * 0x101) * w / 0xFFFF) >> 8);
          break;
        }
      }
    }
  }
  return o;
}

// Channel counts 1 and 2 are grey, 3 and 4 are RGB; the even ones carry alpha last.
RGB8 fromPNG(const imgproc::detail::PNGImage& img) {
  RGB8 o{img.W, img.H, {}};
  o.Pix.resize(size_t(o.W) * size_t(o.H) * 3);
  const int ch = img.Channels;
  const bool alpha = ch == 2 || ch == 4;
  for (size_t i = 0; i < size_t(o.W) * size_t(o.H); i++) {
    // 16-bit values of the pixel's samples.
    uint32_t s[4] = {0, 0, 0, 0xFFFF};
    for (int k = 0; k < ch; k++) {
      s[k] = img.Depth == 16 ? uint32_t(img.Pix16[i * size_t(ch) + size_t(k)])
                             : uint32_t(img.Pix8[i * size_t(ch) + size_t(k)]) * 0x101;
    }
    uint32_t rgb[3];
    uint32_t a = 0xFFFF;
    if (ch <= 2) {
      rgb[0] = rgb[1] = rgb[2] = s[0];
      if (alpha) a = s[1];
    } else {
      rgb[0] = s[0], rgb[1] = s[1], rgb[2] = s[2];
      if (alpha) a = s[3];
    }
    // The largest product, 65535 * 65535, still fits in 32 bits. Full alpha leaves a colour as it
    // was, and widened 8-bit samples come back unchanged: 0x80 becomes 0x8080, then 0x80.
    for (int k = 0; k < 3; k++) o.Pix[i * 3 + size_t(k)] = alpha ? premul16(rgb[k], a) : uint8_t(rgb[k] >> 8);
  }
  return o;
}

// Decodes a JPEG or PNG file's bytes, refusing pictures that claim more
// pixels than the file can hold, and reserving from the process's decode
// budget what the decode, the 8-bit copy and the frame's linear picture
// need (held in *memory until the frame is made).
RGB8 decodePicture(std::span<const uint8_t> data, base::Reservation* memory) {
  const auto h = imgproc::detail::readStdHeader(data);
  const bool png = data.size() >= 8 && data[0] == 0x89 && data[1] == 'P';
  // The size check comes before any allocation that depends on the header's width and height.
  imgproc::detail::checkStdSize(h.W, h.H, data.size(), png);
  const uint64_t px = uint64_t(h.W) * uint64_t(h.H);
  // The file, 3 bytes a pixel for the 8-bit copy and 12 for the linear floats; a PNG therefore
  // needs 23 bytes a pixel plus the file.
  uint64_t need = data.size() + px * 3 + px * 3 * sizeof(float);
  imgproc::JPEGOptions opt;
  if (png) {
    need += px * 8;  // at most four 16-bit samples a pixel
  } else {
    const auto jh = imgproc::ReadJPEGHeader(data);
    // The decoder's limit equals the working memory counted into the reservation.
    opt.MaxMemory = long(imgproc::JPEGWorkBytes(jh));
    need += imgproc::DecodedJPEGBytes(jh) + imgproc::JPEGWorkBytes(jh);
  }
  *memory = imgproc::ReserveDecode(h.W, h.H, need);
  if (png) return fromPNG(imgproc::detail::decodePNG(data));
  return fromJPEG(imgproc::DecodeJPEG(data, opt));
}

}  // namespace

FilmFrame LoadFrameBytes(std::span<const uint8_t> data, const std::string& name, double lengthMM, double acrossMM) {
  RGB8 pic;
  // Declared outside the try block so that the reservation lasts until the linear picture has been
  // filled.
  base::Reservation memory;
  try {
    pic = decodePicture(data, &memory);
  } catch (const base::Error& e) {
    throw base::Errorf("%s: %w", name, e);
  }
  const double a = lengthMM / acrossMM;
  const int w = pic.W, h = pic.H;
  int cw, chh;
  // Cuts the sides of a picture that is too wide, otherwise the top and bottom. For 65 x 24 mm,
  // 300x100 becomes 270x100 and 100x300 becomes 100x36.
  if (double(w) / double(h) > a) {
    cw = int(a * h), chh = h;
  } else {
    cw = w, chh = int(w / a);
  }
  // A picture far narrower than the frame would crop to nothing: keep at
  // least one pixel each way.
  cw = std::clamp(cw, 1, w);
  chh = std::clamp(chh, 1, h);
  // An odd remainder leaves its extra pixel at the right or bottom.
  const int ox = (w - cw) / 2, oy = (h - chh) / 2;
  const auto& lut = srgbTable();
  FilmFrame f;
  f.Start = 0;
  f.Length = 2700 * lengthMM / 25.4;
  f.AcrossMM = acrossMM;
  f.W = cw;
  f.H = chh;
  f.Name = name;
  f.Lin.resize(size_t(cw) * size_t(chh) * 3);
  for (int y = 0; y < chh; y++) {
    for (int x = 0; x < cw; x++) {
      const uint8_t* s = &pic.Pix[(size_t(y + oy) * size_t(w) + size_t(x + ox)) * 3];
      float* d = &f.Lin[(size_t(y) * size_t(cw) + size_t(x)) * 3];
      d[0] = lut[s[0]], d[1] = lut[s[1]], d[2] = lut[s[2]];
    }
  }
  return f;
}

FilmFrame LoadFrame(const std::string& path, double lengthMM, double acrossMM) {
  // Read outside LoadFrameBytes, so an open error does not get the path prefix added there.
  const std::string bytes = base::ReadFile(path);
  return LoadFrameBytes({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()}, path, lengthMM, acrossMM);
}

// Paints a landscape at 20 pixels a mm, later layers covering earlier ones: sky, ground, disc,
// dark bars. n shifts the horizon and bars and seeds the ground texture.
FilmFrame SyntheticFrame(int64_t n, double lengthMM, double acrossMM) {
  FilmFrame f;
  f.W = int64_t(lengthMM * 20);
  f.H = int64_t(acrossMM * 20);
  f.Name = base::Sprintf("synthetic-%d", n);
  f.Start = 0;
  f.Length = 2700 * lengthMM / 25.4;
  f.AcrossMM = acrossMM;
  // Negative sizes count as zero, giving an empty picture that the loops below skip.
  f.Lin.resize(size_t(std::max<int64_t>(f.W, 0) * std::max<int64_t>(f.H, 0) * 3));
  for (int64_t y = 0; y < f.H; y++) {
    for (int64_t x = 0; x < f.W; x++) {
      const double u = double(x) / double(f.W), v = double(y) / double(f.H);
      double c[3] = {0.25 + 0.3 * v, 0.35 + 0.3 * v, 0.7 + 0.2 * v};
      const double hz = 0.55 + 0.1 * std::sin(17 * u + double(n)) + 0.05 * std::sin(53 * u);
      if (v > hz) {
        // Integer division gives 7x7 pixel patches of one brightness.
        const double t = hash(y / 7, x / 7, n * kPrime);
        const double g = 0.05 + 0.1 * (t + 1);
        c[0] = 0.8 * g, c[1] = 1.3 * g, c[2] = 0.5 * g;
      }
      // Scaled to frame heights so that the disc is round: at 65 x 24 mm its centre is pixel (390,
      // 120) and its radius about 38 pixels.
      const double sx = (u - 0.3) * lengthMM / acrossMM, sy = v - 0.25;
      if (std::sqrt(sx * sx + sy * sy) < 0.08) c[0] = 1.0, c[1] = 0.9, c[2] = 0.6;
      if (std::fmod(3 * std::sin(9 * u + double(n)) + lengthMM * u, 9) < 0.4 && v > hz - 0.2) {
        c[0] = c[1] = c[2] = 0.03;
      }
      float* d = &f.Lin[size_t((y * f.W + x) * 3)];
      d[0] = float(c[0]), d[1] = float(c[1]), d[2] = float(c[2]);
    }
  }
  return f;
}

PanoFilm PanoStrip(const std::string& kind, const std::string& folder) {
  // The strip kinds: frames, frame length x height in mm, gap in mm.
  struct Kind {
    const char* name;
    int frames;
    double length, across, gap;
  };
  static constexpr Kind kKinds[] = {{"xpan", 3, 65, 24, 2.5}, {"690", 2, 84, 36, 4}, {"half", 10, 18, 24, 1.5}};
  const Kind* k = nullptr;
  for (auto& row : kKinds) {
    if (kind == row.name) k = &row;
  }
  if (!k) throw base::Errorf("unknown strip %q (xpan, 690, half)", kind);
  const int frames = k->frames;
  const double length = k->length, across = k->across, gap = k->gap;
  std::vector<std::string> pictures;
  if (!folder.empty()) {
    std::error_code ec;
    // A folder that cannot be listed raises no error: the loop ends, and with no pictures found
    // the frames are generated.
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      const size_t dot = name.rfind('.');
      if (dot == std::string::npos) continue;
      std::string ext = name.substr(dot);
      // The cast is needed because tolower is undefined for negative char values.
      for (auto& ch : ext) ch = char(std::tolower(static_cast<unsigned char>(ch)));
      if (ext == ".jpg" || ext == ".jpeg" || ext == ".png") {
        pictures.push_back((std::filesystem::path(folder) / name).lexically_normal().string());
      }
    }
    // Directory order is unspecified; sorting makes the choice of pictures repeatable.
    std::sort(pictures.begin(), pictures.end());
  }
  std::vector<FilmFrame> out;
  for (int j = 0; j < frames; j++) {
    if (pictures.empty()) {
      out.push_back(SyntheticFrame(j + 1, length, across));
      continue;
    }
    const size_t np = pictures.size();
    // "690" starts with the second picture, and the remainder reuses pictures when there are too
    // few. With a, b and c it takes b and c; with one picture it takes that one twice.
    const size_t k = kind == "690" ? size_t(j + 1) % np : size_t(j) % np;
    out.push_back(LoadFrame(pictures[k], length, across));
  }
  return PanoFilm::Lay(std::move(out), gap);
}

// Draws a 24 x 36 mm picture inside its mount. px runs across and py along, both turned into mm by
// k.
double slideScene(int c, double px, double py, double discAcross) {
  constexpr double k = 25.4 / 2700;
  const double sx = px * k - 0.6;
  const double h = (py - 1221) * k;
  const double sy = h - 0.8;
  // Outside the picture, the mount passes 0.02 from 7 mm before h = 0 to 44 mm after it; beyond
  // that is open light.
  if (sx < 0 || sx >= 24 || sy < 0 || sy >= 36) return -7 < h && h < 44 ? 0.02 : 1.0;
  const double u = sy / 36, v = sx / 24;
  const double w = 0.7 * v + 0.15;
  double col[3] = {0.9 * w, w, 1.1 * w};
  // Measured in fractions of the picture, so the disc spans 4.32 mm along and 2.88 mm across from
  // its centre.
  const double du = u - 0.35, dv = v - discAcross;
  if (std::sqrt(du * du + dv * dv) < 0.12) col[0] = 0.85, col[1] = 0.15, col[2] = 0.12;
  // Five grey steps from 0.04 to 0.84: u = 0.87 lies in step 2 and gives 0.44.
  if (u > 0.75) col[0] = col[1] = col[2] = std::floor((u - 0.75) / 0.05) * 0.2 + 0.04;
  double t;
  if (c == 3) {
    t = 0.92;
  } else {
    t = (col[c] * 0.95 + 0.02) *
        (0.12 * hash(int64_t(std::floor(py)), int64_t(std::floor(px)), (c + 11) * kPrime) + 1);
  }
  struct Speck {
    double x, y, r;
  };
  static constexpr Speck kSpecks[] = {{6, 10, 0.08}, {15, 22, 0.05}, {9, 30, 0.12}};
  // Specks and the scratch below also darken infrared, unlike the picture itself.
  for (auto& s : kSpecks) {
    const double dx = sx - s.x, dy = sy - s.y;
    if (std::sqrt(dx * dx + dy * dy) < s.r) t *= 0.08;
  }
  if (std::fabs(sy - (2 * std::sin(0.5 * sx) + 18) - 0.3 * sx) < 0.025) t *= 0.15;
  return t;
}

double SlideScene(int c, double px, double py) { return slideScene(c, px, py, 0.5); }

// Frames repeat every 4048 units, with the picture window 106 units in. For along = 4300, e is 1
// and d is 146, so slideScene gets py = 1292 and a disc at 0.32. The disc's shift tells the six
// frames apart.
double StripScene(int c, double x, double along) {
  const double e = std::floor(along / 4048);
  if (e < 0 || e > 5) return 0.03;
  const double d = along - 4048 * e - 106;
  if (d >= 0 && d < 3827) return slideScene(c, x, d + 1146, 0.2 + 0.12 * e);
  return 0.03;
}

}  // namespace pelorin::coolemu
