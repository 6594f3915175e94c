/*
 * Serves the learned styles: listing, deleting, renaming and learning one from an uploaded edit.
 * Learning decodes the upload by its content into a float picture, renders the frame without a
 * style, compares the two, appends the result to the list file and then keeps the upload and its
 * record as an example pair. Changes to the list go through changeStyles, which holds stylesMu
 * from load to save, while the slow decoding and rendering run before that lock is taken. The load
 * and save functions take no lock themselves, so a caller that changes the list must hold it.
 */
#include "server/styles.h"

#include <fcntl.h>
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csetjmp>
#include <cstring>
#include <dirent.h>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "base/error.h"
#include "base/file.h"
#include "base/format.h"
#include "base/json.h"
#include "base/log.h"
#include "imgproc/budget.h"
#include "imgproc/heif.h"
#include "neg/render.h"
#include "neg/style.h"
#include "server/api.h"
#include "server/app.h"
#include "server/frameapi.h"
#include "server/routes.h"

namespace pelorin::server {
namespace {

// Any JSON value with the keys of every object in byte order: objects and
// lists are rebuilt, other values kept as their text. The example pair's
// record is written through it so that every level is sorted.
struct SortedJSON {
  // At most one of object and list is set; when neither is, scalar holds the value's text.
  // std::map supplies the ordering, so no separate sorting step exists.
  std::optional<std::map<std::string, SortedJSON>> object;
  std::optional<std::vector<SortedJSON>> list;
  base::json::RawJSON scalar;
};

}  // namespace
}  // namespace pelorin::server

namespace pelorin::base::json {
// A specialisation has to stand in a namespace enclosing its template, which is why the server
// namespace is closed above and opened again below. It needs SortedJSON to be complete by then.
template <>
struct Codec<server::SortedJSON> {
  // The map and vector codecs come back here for each element, so nesting of any depth is sorted:
  // {"b":1,"a":{"d":2,"c":3}} is written as a (with c, then d) and then b.
  static void Encode(Encoder& e, const server::SortedJSON& v, unsigned) {
    if (v.object) {
      Codec<std::map<std::string, server::SortedJSON>>::Encode(e, *v.object, NeverNull);
    } else if (v.list) {
      Codec<std::vector<server::SortedJSON>>::Encode(e, *v.list, NeverNull);
    } else {
      Codec<RawJSON>::Encode(e, v.scalar, 0);
    }
  }
  static bool Empty(const server::SortedJSON&) { return false; }
  // The optional is filled before its contents are decoded, so an empty {} or [] is still
  // remembered as an object or a list and is not mistaken for a scalar.
  static bool Decode(Decoder& d, server::SortedJSON& v) {
    switch (d.Peek()) {
      case Decoder::Kind::Object:
        v.object.emplace();
        return Codec<std::map<std::string, server::SortedJSON>>::Decode(d, *v.object);
      case Decoder::Kind::Array:
        v.list.emplace();
        return Codec<std::vector<server::SortedJSON>>::Decode(d, *v.list);
      default:
        return Codec<RawJSON>::Decode(d, v.scalar);
    }
  }
  static std::string TypeName() { return "interface {}"; }
};
}  // namespace pelorin::base::json

namespace pelorin::server {

namespace json = base::json;
using imgproc::RGB;
using imgproc::RGBPtr;

namespace {

// The one process-wide lock over every load-change-save of styles.json.
std::mutex stylesMu;

constexpr int kStyleEdge = 1200;

// A new picture of w x h whose every sample is then written.
RGBPtr newPicture(int w, int h) {
  // The size is multiplied as size_t, so the sample count is not computed in int. Three floats are
  // stored per pixel, row after row without padding.
  auto pic = std::make_shared<RGB>();
  pic->W = w;
  pic->H = h;
  pic->Pix.resize(static_cast<size_t>(w) * static_cast<size_t>(h) * 3);
  return pic;
}

// Here i counts pixels, not samples: pixel 2 fills Pix[6] to Pix[8]. The values must lie in 0 to
// 65535 to land in [0, 1].
void put16(RGB& pic, size_t i, uint32_t r, uint32_t g, uint32_t b) {
  pic.Pix[i * 3 + 0] = static_cast<float>(r) / 65535.0f;
  pic.Pix[i * 3 + 1] = static_cast<float>(g) / 65535.0f;
  pic.Pix[i * 3 + 2] = static_cast<float>(b) / 65535.0f;
}

// c * a / 65535 on 16-bit values, as straight alpha becomes premultiplied.
uint32_t premul(uint32_t c, uint32_t a) { return c * a / 65535; }

[[noreturn]] void tooLargeUpload(int64_t w, int64_t h) {
  throw base::Errorf("the picture is too large (%dx%d)", w, h);
}

// The product is formed in 64 bits, so a header claiming 100000 x 100000 gives 10,000,000,000 and
// is refused instead of wrapping to a small number. A picture of exactly the limit passes.
void checkPixels(int64_t w, int64_t h) {
  if (w * h > kMaxStylePixels) tooLargeUpload(w, h);
}

constexpr const char* kHEIFBrands[] = {"heic", "heix", "heim", "heis", "hevc",
                                       "hevx", "hevm", "hevs", "mif1", "msf1"};

}  // namespace

UploadKind sniffUpload(std::span<const uint8_t> d) {
  if (d.size() >= 2 && d[0] == 0xFF && d[1] == 0xD8) return UploadKind::JPEG;
  static constexpr uint8_t kPNGSig[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  if (d.size() >= 8 && std::memcmp(d.data(), kPNGSig, 8) == 0) return UploadKind::PNG;
  // Twelve bytes are needed because the brand ends at byte 11. Just the major brand is looked at,
  // so a file that names a listed brand only among its compatible ones stays Unknown.
  if (d.size() >= 12 && std::memcmp(d.data() + 4, "ftyp", 4) == 0) {
    for (const char* b : kHEIFBrands) {
      if (std::memcmp(d.data() + 8, b, 4) == 0) return UploadKind::HEIF;
    }
  }
  return UploadKind::Unknown;
}

RGBPtr rgbFromImage(const imgproc::JPEGImage& img) {
  const int w = img.W(), h = img.H();
  RGBPtr pic = newPicture(w, h);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const size_t i = static_cast<size_t>(y) * w + x;
      uint32_t r = 0, g = 0, b = 0;
      // The YCbCr, grey and RGB cases yield 8-bit values, which the call after the switch widens
      // by 257 so that 255 becomes exactly 65535. For example 200 becomes 51400.
      switch (img.Kind) {
        case imgproc::JPEGKind::YCbCr: {
          const auto c = img.RGBAt(x, y);
          r = c[0], g = c[1], b = c[2];
          break;
        }
        case imgproc::JPEGKind::Gray:
          r = g = b = img.Y[img.YOffset(x, y)];
          break;
        case imgproc::JPEGKind::RGB: {
          const uint8_t* p = &img.Pix[static_cast<size_t>(y) * img.Stride + static_cast<size_t>(x) * 3];
          r = p[0], g = p[1], b = p[2];
          break;
        }
        case imgproc::JPEGKind::CMYK: {
          // 0 = no ink: each colour is (1 - c)(1 - k) in 16 bits.
          const uint8_t* p = &img.Pix[static_cast<size_t>(y) * img.Stride + static_cast<size_t>(x) * 4];
          // Example: c = 51 and k = 128 give 65535 - 13107 = 52428 and 65535 - 32896 = 32639, so
          // red is 52428 * 32639 / 65535 = 26111. Both factors are at most 65535, so the product
          // fits in 32 bits.
          const uint32_t k = 65535 - p[3] * 257u;
          put16(*pic, i, (65535 - p[0] * 257u) * k / 65535, (65535 - p[1] * 257u) * k / 65535,
                (65535 - p[2] * 257u) * k / 65535);
          // These values are already 16-bit, so the pixel skips the widening below; continue goes
          // on to the next x.
          continue;
        }
      }
      put16(*pic, i, r * 257, g * 257, b * 257);
    }
  }
  return pic;
}

RGBPtr rgbFromImage(const imgproc::detail::PNGImage& img) {
  const int w = img.W, h = img.H, n = img.Channels;
  RGBPtr pic = newPicture(w, h);
  const bool wide = img.Depth == 16;
  // Gives a sample as 16 bits whichever of the two buffers the depth filled, so the code below
  // need not know the depth.
  auto sample = [&](size_t k) -> uint32_t { return wide ? img.Pix16[k] : img.Pix8[k] * 257u; };
  const size_t count = static_cast<size_t>(w) * static_cast<size_t>(h);
  for (size_t i = 0; i < count; ++i) {
    const size_t k = i * n;
    uint32_t r, g, b, a = 65535;
    // One or two channels mean grey with optional alpha, three or four mean colour with optional
    // alpha. Without an alpha channel a stays at 65535, which leaves the colour unchanged in
    // premul.
    if (n <= 2) {
      r = g = b = sample(k);
      if (n == 2) a = sample(k + 1);
    } else {
      r = sample(k), g = sample(k + 1), b = sample(k + 2);
      if (n == 4) a = sample(k + 3);
    }
    // Grey 200 with alpha 128 becomes 51400 * 32896 / 65535 = 25800. The largest product, 65535 *
    // 65535, still fits in uint32_t.
    put16(*pic, i, premul(r, a), premul(g, a), premul(b, a));
  }
  return pic;
}

RGBPtr rgbFromImage(const imgproc::detail::HEIFPixels& px) {
  RGBPtr pic = newPicture(px.W, px.H);
  const bool wide = px.Bits > 8;
  // Deeper samples (up to 2^Bits - 1) are widened to the full 16-bit range.
  const uint32_t maxv = (1u << px.Bits) - 1;
  for (int y = 0; y < px.H; ++y) {
    // Stride is the distance between rows in bytes, so any padding at a row's end is skipped. The
    // picture being written has none, hence the separate index in put16.
    const uint8_t* row = px.Data + static_cast<size_t>(y) * px.Stride;
    for (int x = 0; x < px.W; ++x) {
      uint32_t c[3];
      for (int j = 0; j < 3; ++j) {
        if (wide) {
          const size_t o = (static_cast<size_t>(x) * 3 + j) * 2;
          // Wide samples take two bytes, the low one first. Capping at maxv keeps stray high bits
          // from pushing the result past 65535; adding maxv / 2 rounds to nearest. With 10 bits,
          // 512 becomes (512 * 65535 + 511) / 1023 = 32800.
          const uint32_t v = std::min<uint32_t>(row[o] | (row[o + 1] << 8), maxv);
          c[j] = (v * 65535 + maxv / 2) / maxv;
        } else {
          c[j] = row[static_cast<size_t>(x) * 3 + j] * 257u;
        }
      }
      put16(*pic, static_cast<size_t>(y) * px.W + x, c[0], c[1], c[2]);
    }
  }
  return pic;
}

RGBPtr decodeUpload(std::span<const uint8_t> data) {
  const UploadKind kind = sniffUpload(data);
  if (kind == UploadKind::Unknown) throw base::Error("image: unknown format");
  // The HEIF decoder reports the size through reserve, so the pixel limit is checked there, ahead
  // of the reservation. The pixels are handed over in a callback, which copies them into out.
  if (kind == UploadKind::HEIF) {
    RGBPtr out;
    auto reserve = [&](int w, int h, bool wide) {
      checkPixels(w, h);
      const uint64_t px = static_cast<uint64_t>(w) * static_cast<uint64_t>(h);
      // The final px * 12 is the float picture, three 4-byte samples a pixel. An 8-bit 4000 x 3000
      // upload asks for 72,000,000 + 144,000,000 bytes plus the size of the file.
      return imgproc::ReserveDecode(w, h, data.size() + px * (wide ? 12 : 6) + px * 12);
    };
    base::Reservation held = imgproc::detail::decodeHEIFPixels(
        data, reserve, [&](const imgproc::detail::HEIFPixels& px) { out = rgbFromImage(px); });
    return out;
  }
  const bool png = kind == UploadKind::PNG;
  const imgproc::detail::StdHeader hdr = imgproc::detail::readStdHeader(data);
  // This runs before checkStdSize so that an oversized picture gets the message with its
  // dimensions.
  checkPixels(hdr.W, hdr.H);
  imgproc::detail::checkStdSize(hdr.W, hdr.H, data.size(), png);
  const uint64_t px = static_cast<uint64_t>(hdr.W) * static_cast<uint64_t>(hdr.H);
  if (png) {
    // At most four 16-bit samples a pixel, then the float picture.
    base::Reservation held = imgproc::ReserveDecode(hdr.W, hdr.H, px * 8 + px * 12);
    return rgbFromImage(imgproc::detail::decodePNG(data));
  }
  const imgproc::JPEGHeader jh = imgproc::ReadJPEGHeader(data);
  imgproc::JPEGOptions opt;
  // The decoder's own memory cap is the same figure that is reserved below as work space, so the
  // two must change together. The reservation also covers the decoded planes and the float
  // picture.
  opt.MaxMemory = static_cast<long>(imgproc::JPEGWorkBytes(jh));
  base::Reservation held =
      imgproc::ReserveDecode(hdr.W, hdr.H, imgproc::DecodedJPEGBytes(jh) + imgproc::JPEGWorkBytes(jh) + px * 12);
  return rgbFromImage(imgproc::DecodeJPEG(data, opt));
}

// ----- The list file -----

std::string stylesPath(const std::string& root) { return root + "/styles/styles.json"; }

namespace {

// Separates a missing file, which is a normal empty start, from a failed read, which is thrown.
// loadStylesForChange relies on this so that an unreadable list is not replaced by a new one.
std::optional<std::string> readStylesFile(const std::string& root) {
  try {
    return base::ReadFile(stylesPath(root));
  } catch (const base::Error& e) {
    if (base::Is(e, base::ErrNotExist)) return std::nullopt;
    throw;
  }
}

}  // namespace

std::vector<neg::Style> loadStyles(const std::string& root) {
  std::vector<neg::Style> out;
  try {
    auto text = readStylesFile(root);
    if (text) json::Unmarshal(*text, out);
  } catch (const base::Error&) {
    // Drops whatever was decoded before the error, so a reader gets the full list or an empty one.
    out.clear();
  }
  return out;
}

std::vector<neg::Style> loadStylesForChange(const std::string& root) {
  std::vector<neg::Style> out;
  // The read stands outside the try block on purpose: its errors go to the caller, while a file
  // that was read but not decoded is set aside.
  auto text = readStylesFile(root);
  if (!text) return out;
  try {
    json::Unmarshal(*text, out);
    return out;
  } catch (const base::Error& e) {
    // Keep the damaged file aside so the save that follows cannot destroy
    // the styles it may still hold.
    const std::string path = stylesPath(root);
    std::string aside = path + ".damaged";
    // Looks for the first free name: styles.json.damaged, then styles.json.damaged-2, -3 and so
    // on. If the rename fails, the throw stops the caller before it saves over the damaged file.
    for (int n = 2; base::Exists(aside); ++n) aside = base::Sprintf("%s.damaged-%d", path, n);
    if (::rename(path.c_str(), aside.c_str()) != 0) throw base::PathError("rename", path, errno);
    base::Logf("styles: %s could not be read (%v); kept as %s", path, e, aside);
  }
  return {};
}

void saveStyles(const std::string& root, const std::vector<neg::Style>& styles) {
  base::WriteFileAtomic(stylesPath(root), json::MarshalIndent1(styles, json::NeverNull), 0644, 0755);
}

int64_t stylePairs(const std::string& root) {
  std::unique_ptr<DIR, int (*)(DIR*)> d(opendir((root + "/styles/pairs").c_str()), closedir);
  if (!d) return 0;
  int64_t n = 0;
  while (const dirent* e = readdir(d.get())) {
    const std::string_view name = e->d_name;
    // Counting the .json half alone counts a pair once although it also has a .png. The length
    // test leaves out a file named just ".json".
    if (name.size() > 5 && name.ends_with(".json")) ++n;
  }
  return n;
}

// hLearnStyle makes ids from "s" and the Unix time in nanoseconds. Present-day values all have 19
// digits, so comparing them as text gives time order; ids of unequal length would not sort that
// way.
void sortStyles(std::vector<neg::Style>& styles) {
  std::stable_sort(styles.begin(), styles.end(), [](const neg::Style& a, const neg::Style& b) { return a.ID > b.ID; });
}

std::string defaultStyleName(const base::Time& now) {
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const base::Time local = now.Local();
  return base::Sprintf("My style (%d %s)", local.Day(), kMonths[local.Month() - 1]);
}

// ----- Rendering and the example pairs -----

RGBPtr renderForStyle(App& a, const library::Frame& f) {
  auto [proxy, meta] = a.Cache().Proxy(f);
  neg::Params p = a.Cache().renderRecipe(proxy, meta, f);
  // A style the frame already uses is removed, since otherwise the new style would be learned
  // relative to the old one instead of to the plain render.
  p.Style = nullptr;
  return neg::Render(proxy, &meta, {}, kStyleEdge, false, std::move(p));
}

namespace {

// What a style was learned from, keys in sorted order.
struct PairRecord {
  std::vector<library::FileRef> files;
  std::optional<neg::StyleFit> fit;
  std::string frame;
  neg::Params params;
  std::string roll;
  std::string style;
  base::Time time;
  static const json::Record<PairRecord>& JSONRecord() {
    // These keys are already in byte order; the pass through SortedJSON is what orders the keys of
    // nested values such as params.
    static const json::Record<PairRecord> r("PairRecord", {
        json::Field("files", &PairRecord::files),
        json::Field("fit", &PairRecord::fit),
        json::Field("frame", &PairRecord::frame),
        json::Field("params", &PairRecord::params),
        json::Field("roll", &PairRecord::roll),
        json::Field("style", &PairRecord::style),
        json::Field("time", &PairRecord::time),
    });
    return r;
  }
};

// libpng calls this with each piece of output; the io pointer is the string that pngEncode
// registered.
void pngWrite(png_structp png, png_bytep data, png_size_t n) {
  static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<const char*>(data), n);
}
void pngFlush(png_structp) {}

// Fills out with a 16-bit RGB PNG of rows (big-endian samples); false on a
// libpng error. No C++ object lives in this frame across setjmp.
bool pngEncode(std::string* out, int w, int h, png_bytep* rows) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (png == nullptr) return false;
  png_infop info = png_create_info_struct(png);
  // A libpng error jumps back here with a non-zero result, and both structs are then freed. png
  // and info are not assigned between setjmp and the writing calls, so their values are still
  // valid after the jump.
  if (info == nullptr || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_set_write_fn(png, out, pngWrite, pngFlush);
  png_set_IHDR(png, info, static_cast<png_uint_32>(w), static_cast<png_uint_32>(h), 16, PNG_COLOR_TYPE_RGB,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  png_write_image(png, rows);
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return true;
}

}  // namespace

std::optional<std::string> encodePNG16(const RGB& pic) {
  if (pic.W <= 0 || pic.H <= 0) return std::nullopt;
  // Three samples of two bytes make 6 bytes a pixel. Halving rowBytes below therefore gives the
  // samples in a row: a width of 40 has 240 bytes and 120 samples.
  const size_t rowBytes = static_cast<size_t>(pic.W) * 6;
  std::vector<uint8_t> buf(rowBytes * static_cast<size_t>(pic.H));
  std::vector<png_bytep> rows(static_cast<size_t>(pic.H));
  for (int y = 0; y < pic.H; ++y) {
    uint8_t* row = buf.data() + rowBytes * static_cast<size_t>(y);
    rows[static_cast<size_t>(y)] = row;
    for (size_t k = 0; k < static_cast<size_t>(pic.W) * 3; ++k) {
      const float v = std::clamp(pic.Pix[rowBytes / 2 * static_cast<size_t>(y) + k], 0.0f, 1.0f);
      // The clamp must come first, because converting a float outside the target's range is
      // undefined. Adding 0.5 rounds: 0.5 becomes 32768, stored as 0x80 0x00, since PNG puts the
      // high byte first.
      const auto s = static_cast<uint16_t>(v * 65535.0f + 0.5f);
      row[k * 2] = static_cast<uint8_t>(s >> 8);
      row[k * 2 + 1] = static_cast<uint8_t>(s & 0xFF);
    }
  }
  std::string out;
  if (!pngEncode(&out, pic.W, pic.H, rows.data())) return std::nullopt;
  return out;
}

namespace {

bool writePlain(const std::string& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  size_t done = 0;
  // write may take fewer bytes than asked, so the loop continues from where it stopped.
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  // close is evaluated first, so the descriptor is released on a short write too, and an error
  // reported only at closing also counts as failure.
  return ::close(fd) == 0 && done == bytes.size();
}

}  // namespace

void keepStylePair(const std::string& root, const RGB& upload, const library::Frame& f, const neg::Style& style,
                   const base::Time& now) {
  const std::string dir = root + "/styles/pairs";
  ::mkdir((root + "/styles").c_str(), 0755);
  // An existing folder is fine. The result of creating the parent is not checked, because this
  // call fails too if the parent is absent.
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return;
  const std::string base = base::Sprintf("%s/%s-%d", dir, f.id, now.Unix());
  try {
    if (auto png = encodePNG16(upload)) writePlain(base + ".png", *png);
    // The values are matched to members by position, and several neighbours are strings, so
    // swapping two would still compile.
    PairRecord rec{f.files, style.Fit, f.id, f.params, f.rollId, style.ID, now};
    SortedJSON sorted;
    // The record is written to text, read back as SortedJSON and written again, which orders the
    // keys at every level.
    json::UnmarshalAll(json::Marshal(rec), sorted);
    writePlain(base + ".json", json::MarshalIndent1(sorted) + "\n");
  } catch (const std::exception& e) {
    base::Logf("styles: example pair not kept: %v", std::string_view(e.what()));
  }
}

// ----- Routes -----

namespace {

struct StylesReply {
  std::vector<neg::Style> styles;
  int64_t pairs = 0;
  static const json::Record<StylesReply>& JSONRecord() {
    static const json::Record<StylesReply> r("StylesReply", {
        json::Field("styles", &StylesReply::styles, json::NeverNull),
        json::Field("pairs", &StylesReply::pairs),
    });
    return r;
  }
};

struct NameBody {
  std::string name;
  static const json::Record<NameBody>& JSONRecord() {
    static const json::Record<NameBody> r("NameBody", {json::Field("name", &NameBody::name)});
    return r;
  }
};

// Runs one load-change-save under the styles lock; a failure to read or
// save answers 500 and gives false.
bool changeStyles(App& a, http::Reply& w, const std::function<void(std::vector<neg::Style>&)>& change) {
  const std::string& root = a.Lib->Root;
  // Holding the lock over load, change and save keeps two requests from starting with the same
  // list and one losing the other's change. An error from the load skips the save.
  std::lock_guard lock(stylesMu);
  try {
    std::vector<neg::Style> styles = loadStylesForChange(root);
    change(styles);
    saveStyles(root, styles);
  } catch (const base::Error& e) {
    fail(w, 500, e);
    return false;
  }
  return true;
}

void hStyles(App& a, http::Reply& w, http::Request&) {
  StylesReply rep;
  {
    // Uses loadStyles, so a listing leaves a damaged file in place. Pairs are written outside this
    // lock, so the count can briefly trail the list.
    std::lock_guard lock(stylesMu);
    rep.styles = loadStyles(a.Lib->Root);
    sortStyles(rep.styles);
    rep.pairs = stylePairs(a.Lib->Root);
  }
  writeJSON(w, rep);
}

void hDeleteStyle(App& a, http::Reply& w, http::Request& r) {
  const std::string id = r.PathValue("id");
  // On false the 500 answer has already been written, so the handler must not reply again. An id
  // that matches nothing still answers ok, and the list is saved unchanged.
  if (!changeStyles(a, w, [&](std::vector<neg::Style>& styles) {
        std::erase_if(styles, [&](const neg::Style& s) { return s.ID == id; });
      })) {
    return;
  }
  writeJSON(w, okReply);
}

void hRenameStyle(App& a, http::Reply& w, http::Request& r) {
  NameBody body;
  try {
    readBody(r, body);
  } catch (const base::Error&) {
    // An undecodable body is treated like an empty name, so both end in the same 400 answer below.
    body.name.clear();
  }
  const std::string name(base::TrimSpace(body.name));
  if (name.empty()) {
    fail(w, 400, "name required");
    return;
  }
  const std::string id = r.PathValue("id");
  if (!changeStyles(a, w, [&](std::vector<neg::Style>& styles) {
        for (auto& s : styles) {
          if (s.ID == id) s.Name = name;
        }
      })) {
    return;
  }
  writeJSON(w, okReply);
}

void hLearnStyle(App& a, http::Reply& w, http::Request& r) {
  // When no frame is found, frame has already answered, so the handler simply returns.
  auto f = frame(a, w, r);
  if (!f) return;
  std::string body;
  try {
    body = readBodyUpTo(r, kMaxStyleUpload);
  } catch (const std::exception& e) {
    fail(w, 400, e);
    return;
  }
  RGBPtr theirs;
  try {
    theirs = decodeUpload(std::span(reinterpret_cast<const uint8_t*>(body.data()), body.size()));
  } catch (const base::Error& e) {
    fail(w, 400, base::Errorf("could not read the image: %w", e));
    return;
  }
  // Swapping with a temporary frees the upload's memory before the render; clear() could keep the
  // buffer, which may be up to 200 MiB.
  std::string().swap(body);
  RGBPtr ours;
  try {
    ours = renderForStyle(a, *f);
  } catch (const std::exception& e) {
    fail(w, 500, e);
    return;
  }
  neg::Style style;
  try {
    // An upload that decodes but cannot be learned from answers 422, which sets it apart from an
    // unreadable one (400) and a failed render (500).
    style = neg::LearnStyle(ours, theirs);
  } catch (const base::Error& e) {
    fail(w, 422, e);
    return;
  }
  // The clock is read once, so the id, the default name and the pair's file name all refer to the
  // same moment.
  const base::Time now = a.Clock().Now();
  style.ID = base::Sprintf("s%d", now.UnixNano());
  style.Name = std::string(base::TrimSpace(r.Query("name")));
  if (style.Name.empty()) style.Name = defaultStyleName(now);
  if (!changeStyles(a, w, [&](std::vector<neg::Style>& styles) { styles.push_back(style); })) return;
  // This comes after the save, so a pair is written just for a style that reached the list, and
  // its failure cannot undo the learning.
  keepStylePair(a.Lib->Root, *theirs, *f, style, now);
  writeJSON(w, style);
}

}  // namespace

// The handlers capture the App by reference, so it must outlive the route table.
void styleRoutes(App& a, const Handle& handle) {
  handle("GET /api/styles", [&a](http::Reply& w, http::Request& r) { hStyles(a, w, r); });
  handle("DELETE /api/styles/{id}", [&a](http::Reply& w, http::Request& r) { hDeleteStyle(a, w, r); });
  handle("POST /api/styles/{id}/name", [&a](http::Reply& w, http::Request& r) { hRenameStyle(a, w, r); });
  handle("POST /api/frames/{id}/style/learn", [&a](http::Reply& w, http::Request& r) { hLearnStyle(a, w, r); });
}

}  // namespace pelorin::server
