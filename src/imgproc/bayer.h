// Demosaicing of camera raw mosaics into the picture model.
//
// FromBayer turns the decoded colour-filter mosaic of a camera raw file into
// camera RGB: each sample loses its site's black level and is divided by the
// distance from black to white, so black is 0 and white is 1. Neither white
// balance nor the colour matrix is applied, and nothing is clamped (samples
// below black stay negative). 6x6 X-Trans mosaics are handed to xtrans.h.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "imgproc/image.h"
#include "raw/raw.h"

namespace pelorin::imgproc {

// full: Width x Height through demosaicHA (X-Trans: xtransFull).
// Otherwise each 2x2 cell becomes one pixel of a (Width/2) x (Height/2)
// picture (X-Trans: xtransDraft, max(1, Width/2) x max(1, Height/2)); a last
// odd column or row is dropped. The image is only read; the returned picture
// belongs to the caller.
RGBPtr FromBayer(const raw::Image& img, bool full);

// Hamilton-Adams style demosaic of a normalised mosaic m (w*h floats,
// row-major, only read). colorMap gives the channel (0 red, 1 green, 2
// blue) of the 2x2 site (y%2)*2 + x%2. Neighbours outside the picture are
// read mirrored about the edge sample (column -x reads x, column w-1+k
// reads w-1-k), clamped into the picture for mosaics narrower or lower than
// 3 pixels.
RGBPtr demosaicHA(std::span<const float> m, int w, int h, const std::array<int, 4>& colorMap);

namespace detail {
// Asks the kernel to back the 2 MiB-aligned part of [p, p + bytes) with
// transparent huge pages. A 24 MP picture is 288 MB; faulting it in 4 KiB
// pages can cost more than demosaicing it (seconds on virtual machines).
// Only advice: nothing changes when the kernel declines.
void adviseHugePages(void* p, size_t bytes);

// NewRGB(w, h) with huge-page advice given before the samples are zeroed.
RGBPtr newLargeRGB(int w, int h);

// An allocator that leaves new floats uninitialised (and advises huge
// pages for large planes): the demosaic planes are written in full by their
// first parallel pass, so zero-filling them first on one thread would only
// cost time.
template <class T>
struct DefaultInit : std::allocator<T> {
  T* allocate(size_t n) {
    T* p = std::allocator<T>::allocate(n);
    adviseHugePages(p, n * sizeof(T));
    return p;
  }
  template <class U>
  struct rebind {
    using other = DefaultInit<U>;
  };
  DefaultInit() = default;
  template <class U>
  DefaultInit(const DefaultInit<U>&) noexcept {}  // NOLINT(google-explicit-constructor)
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... A>
  void construct(U* p, A&&... a) {
    ::new (static_cast<void*>(p)) U(std::forward<A>(a)...);
  }
};
// A single-precision working plane, row-major.
using Plane = std::vector<float, DefaultInit<float>>;

// The channel of a CFA letter: 'R' 0, 'B' 2, any other letter 1 (green).
inline int cfaChannel(uint8_t letter) { return letter == 'B' ? 2 : letter == 'R' ? 0 : 1; }

// Asserts the decoder's promise that Data holds Width x Height samples and
// that both sides fit an int; throws base::Fault when it is broken, so no
// demosaic step reads outside Data.
void checkMosaic(const raw::Image& img);
}  // namespace detail

}  // namespace pelorin::imgproc
