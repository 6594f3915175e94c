#include "camera/png.h"

#include <png.h>

#include <bit>
#include <csetjmp>
#include <string>

#include "base/error.h"

namespace pelorin::camera {

namespace {

struct Out {
  std::vector<uint8_t> bytes;
  std::string err;
};

void writeData(png_structp p, png_bytep data, png_size_t n) {
  auto* o = static_cast<Out*>(png_get_io_ptr(p));
  o->bytes.insert(o->bytes.end(), data, data + n);
}

void flushData(png_structp) {}

void onError(png_structp p, png_const_charp msg) {
  auto* o = static_cast<Out*>(png_get_error_ptr(p));
  o->err = msg;
  png_longjmp(p, 1);
}

void onWarning(png_structp, png_const_charp) {}

}  // namespace

std::vector<uint8_t> EncodePNG16(int w, int h, std::span<const uint16_t> rgba) {
  if (w <= 0 || h <= 0 || rgba.size() != size_t(w) * size_t(h) * 4) {
    throw base::Error("png: picture size does not match its samples");
  }
  Out out;
  png_structp p = png_create_write_struct(PNG_LIBPNG_VER_STRING, &out, onError, onWarning);
  if (p == nullptr) throw base::Error("png: cannot create the writer");
  png_infop info = png_create_info_struct(p);
  if (info == nullptr) {
    png_destroy_write_struct(&p, nullptr);
    throw base::Error("png: cannot create the writer");
  }
  // libpng reports errors by longjmp; nothing with a destructor is made
  // between here and the end of the writing below.
  if (setjmp(png_jmpbuf(p))) {
    png_destroy_write_struct(&p, &info);
    throw base::Error("png: " + out.err);
  }
  png_set_write_fn(p, &out, writeData, flushData);
  png_set_compression_level(p, 1);
  png_set_IHDR(p, info, png_uint_32(w), png_uint_32(h), 16, PNG_COLOR_TYPE_RGB_ALPHA,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(p, info);
  // PNG samples are big-endian; the picture is in native order.
  if constexpr (std::endian::native == std::endian::little) png_set_swap(p);
  const size_t stride = size_t(w) * 4;
  for (int y = 0; y < h; ++y) {
    // libpng only reads the row (the swap works on its own copy).
    png_write_row(p, reinterpret_cast<png_const_bytep>(rgba.data() + size_t(y) * stride));
  }
  png_write_end(p, nullptr);
  png_destroy_write_struct(&p, &info);
  return std::move(out.bytes);
}

}  // namespace pelorin::camera
