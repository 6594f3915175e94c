// LibRaw opened on a file's bytes, for comparing mosaics with ours.
#pragma once

#include <libraw/libraw.h>

#include <cstdint>
#include <memory>
#include <string>

namespace pelorin::raw::testing {

struct Libraw {
  std::unique_ptr<LibRaw> p = std::make_unique<LibRaw>();
  int open = LIBRAW_UNSPECIFIED_ERROR, unpack = LIBRAW_UNSPECIFIED_ERROR;
  // bytes must outlive the object: LibRaw reads from them in place.
  explicit Libraw(const std::string& bytes) {
    open = p->open_buffer(const_cast<char*>(bytes.data()), bytes.size());
    if (open == LIBRAW_SUCCESS) unpack = p->unpack();
  }
  bool ok() const { return open == LIBRAW_SUCCESS && unpack == LIBRAW_SUCCESS && p->imgdata.rawdata.raw_image; }
  // The raw sample at row y, column x of the full sensor.
  uint16_t at(int64_t y, int64_t x) const {
    const auto& s = p->imgdata.sizes;
    return p->imgdata.rawdata.raw_image[y * (s.raw_pitch / 2) + x];
  }
};

}  // namespace pelorin::raw::testing
