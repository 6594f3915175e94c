// libheif does the container and the HEVC decoding (with its own chroma
// upsampling and Y'CbCr to RGB conversion by the file's matrix); this file
// turns the RGB codes into linear light by the NCLX code points.
#include "imgproc/heif.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <new>
#include <string>

#include <libheif/heif.h>

#include "base/error.h"
#include "base/format.h"
#include "imgproc/budget.h"
#include "imgproc/load.h"

namespace pelorin::imgproc {

// The two pieces meet near 0.018 at v = 0.081. Negative input takes the linear branch, so pow
// never sees a negative base.
double bt709InverseOETF(double v) {
  if (v < 0.081) return v / 4.5;
  return std::pow((v + 0.099) / 1.099, 1 / 0.45);
}

double pqEOTF(double v) {
  // The clamp keeps pow from returning NaN for a negative base.
  const double p = std::pow(std::max(v, 0.0), 1 / 78.84375);
  // Small codes give p below 0.8359375, so coded 0 comes out as exactly 0. At v = 1 both num and
  // den are 0.1640625, so L is 1 and the result is 10000/203, about 49.26.
  const double num = std::max(p - 0.8359375, 0.0);
  const double den = 18.8515625 - 18.6875 * p;
  const double L = std::pow(num / den, 1 / 0.1593017578125);
  return L * 10000 / 203;
}

// Both branches give 1/12 at v = 0.5, so the curve has no step there.
double hlgInverseOETF(double v) {
  if (v <= 0.5) return v * v / 3;
  return (std::exp((v - 0.55991073) / 0.17883277) + 0.28466892) / 12;
}

std::vector<float> transferLUT(uint16_t code) {
  double (*F)(double) = nullptr;
  double scale = 1;
  switch (code) {
    case 1:
    case 6:
    case 14:
    case 15:
      F = bt709InverseOETF;
      break;
    case 8:
      F = [](double v) { return v; };
      break;
    case 16:
      F = pqEOTF;
      break;
    case 18:
      F = hlgInverseOETF;
      // About 0.264963. Dividing by it puts coded 0.75 at 1.0 and coded 1.0 at about 3.774.
      scale = hlgInverseOETF(0.75);
      break;
    default:
      // Includes code 2, the HEIFPixels default, so a file without NCLX gets the sRGB curve.
      F = SRGBToLinear;
      break;
  }
  std::vector<float> lut(65536);
  for (int i = 0; i < 65536; ++i) {
    double v = F(i / 65535.0);
    if (code == 18) v /= scale;
    lut[static_cast<size_t>(i)] = static_cast<float>(v);
  }
  return lut;
}

namespace detail {

// Rounding the factor up keeps the reduced long side within limit: 12000 with limit 4096 gives
// (4095 + 12000) / 4096 = 3, hence 4000. A long side between limit and 2*limit is left whole for
// the caller's fit.
int heifBoxFactor(int w, int h, int limit) {
  const int longer = std::max(w, h);
  if (limit > 0 && longer > 2 * limit) return (limit + longer - 1) / limit;
  return 1;
}

namespace {

// Wide-gamut primaries to linear sRGB, row-major, applied to (R, G, B).
constexpr std::array<float, 9> kBT2020ToSRGB = {1.660491f,  -0.5876411f, -0.0728499f, -0.1245505f, 1.1329f,
                                                -0.0083494f, -0.0181508f, -0.1005789f, 1.11873f};
// Each row sums to about 1, so neutral colours stay neutral. Saturated ones can leave sRGB: pure
// red becomes (1.22494, -0.0420569, -0.0196376), and convertHEIF clamps the negatives.
constexpr std::array<float, 9> kP3D65ToSRGB = {1.22494f,   -0.2249404f, 0.0f,       -0.0420569f, 1.042057f,
                                               0.0f,       -0.0196376f, -0.0786361f, 1.098274f};

// A null result means the samples are used as sRGB without a matrix. Otherwise the pointer refers
// to a constant that nobody frees.
const std::array<float, 9>* matrixFor(uint16_t primaries) {
  switch (primaries) {
    case 9: return &kBT2020ToSRGB;
    case 12: return &kP3D65ToSRGB;
    default: return nullptr;
  }
}

}  // namespace

// Samples are linearised before they are averaged, since the mean of coded values is not the mean
// of their light. The matrix is linear, so applying it once to each box mean gives the same result
// as applying it to every sample. Bits must be 8 to 16, which decodeHEIFPixels checks.
RGBPtr convertHEIF(const HEIFPixels& px, int limit) {
  const int f = heifBoxFactor(px.W, px.H, limit);
  const std::vector<float> table = transferLUT(px.Transfer);
  // One lookup per stored value: the sample widened to 16 bits (8-bit by
  // 257, 9..16-bit values scaled to 0..65535 with rounding), then the table.
  const int maxv = (1 << px.Bits) - 1;
  std::vector<float> lin(static_cast<size_t>(maxv) + 1);
  for (int v = 0; v <= maxv; ++v) {
    // 8-bit 255 maps to 255 * 257 = 65535. 10-bit 512 maps to (512 * 65535 + 511) / 1023 = 32800.
    // Even 16-bit 65535 keeps the sum within 32 bits.
    const uint32_t v16 = px.Bits == 8 ? static_cast<uint32_t>(v) * 257u
                                      : (static_cast<uint32_t>(v) * 65535u + static_cast<uint32_t>(maxv) / 2) /
                                            static_cast<uint32_t>(maxv);
    lin[static_cast<size_t>(v)] = table[v16];
  }
  const std::array<float, 9>* m = matrixFor(px.Primaries);
  // Integer division drops the leftover edge: 7 x 5 with f = 4 gives 1 x 1.
  const int ow = px.W / f, oh = px.H / f;
  auto out = NewRGBUninit(ow, oh);
  const float inv = 1.0f / static_cast<float>(f * f);
  const bool wide = px.Bits > 8;
  // Each call writes only its own output rows and just reads the shared table, so the calls need
  // no locking.
  ParallelRows(oh, [&](int y0, int y1) {
    for (int y = y0; y < y1; ++y) {
      float* o = out->Pix.data() + static_cast<size_t>(y) * ow * 3;
      for (int x = 0; x < ow; ++x, o += 3) {
        float s[3] = {0, 0, 0};
        for (int j = 0; j < f; ++j) {
          const uint8_t* row = px.Data + static_cast<size_t>(y * f + j) * px.Stride;
          for (int i = 0; i < f; ++i) {
            const size_t col = static_cast<size_t>(x * f + i) * 3;
            for (int c = 0; c < 3; ++c) {
              uint32_t v;
              if (wide) {
                const uint8_t* p = row + (col + static_cast<size_t>(c)) * 2;
                v = static_cast<uint32_t>(p[0] | p[1] << 8);
                // A two-byte container can hold more than maxv, which would index past the end of
                // lin. The 8-bit branch needs no clamp because lin then has 256 entries.
                if (v > static_cast<uint32_t>(maxv)) v = static_cast<uint32_t>(maxv);
              } else {
                v = row[col + static_cast<size_t>(c)];
              }
              s[c] += lin[v];
            }
          }
        }
        float r = s[0] * inv, g = s[1] * inv, b = s[2] * inv;
        if (m != nullptr) {
          const auto& M = *m;
          // All three results are computed before r, g and b are overwritten, as each needs the
          // old values.
          const float nr = M[0] * r + M[1] * g + M[2] * b;
          const float ng = M[3] * r + M[4] * g + M[5] * b;
          const float nb = M[6] * r + M[7] * g + M[8] * b;
          r = nr, g = ng, b = nb;
        }
        o[0] = std::max(r, 0.0f);
        o[1] = std::max(g, 0.0f);
        o[2] = std::max(b, 0.0f);
      }
    }
  });
  return out;
}

}  // namespace detail

namespace {

struct ContextFree {
  void operator()(heif_context* c) const { heif_context_free(c); }
};
struct HandleFree {
  void operator()(heif_image_handle* h) const { heif_image_handle_release(h); }
};
struct ImageFree {
  void operator()(heif_image* i) const { heif_image_release(i); }
};
struct NCLXFree {
  void operator()(heif_color_profile_nclx* n) const { heif_nclx_color_profile_free(n); }
};

// Wrapping with %w keeps the cause recognisable, for example base::ErrOverBudget from the
// reservation.
[[noreturn]] void fail(const base::Error& cause) { throw base::Errorf("heif: %w", cause); }

void check(const heif_error& err) {
  if (err.code == heif_error_Ok) return;
  fail(base::Error(err.message != nullptr && *err.message != 0 ? err.message : "decoding failed"));
}

}  // namespace

namespace detail {

base::Reservation decodeHEIFPixels(std::span<const uint8_t> data,
                                   const std::function<base::Reservation(int w, int h, bool wide)>& reserve,
                                   const std::function<void(const HEIFPixels&)>& use) {
  std::unique_ptr<heif_context, ContextFree> ctx(heif_context_alloc());
  if (!ctx) throw std::bad_alloc();
  // Set before the file is read, so that the limit already holds while its headers are parsed.
  heif_context_set_maximum_image_size_limit(ctx.get(), kHEIFMaxSide);
  // The context goes on reading from data, which must therefore stay alive and unchanged until
  // this function returns.
  check(heif_context_read_from_memory_without_copy(ctx.get(), data.data(), data.size(), nullptr));

  heif_image_handle* rawHandle = nullptr;
  check(heif_context_get_primary_image_handle(ctx.get(), &rawHandle));
  std::unique_ptr<heif_image_handle, HandleFree> handle(rawHandle);

  const int hw = heif_image_handle_get_width(handle.get());
  const int hh = heif_image_handle_get_height(handle.get());
  const int lumaBits = heif_image_handle_get_luma_bits_per_pixel(handle.get());
  const bool wide = lumaBits > 8;
  if (hw <= 0 || hh <= 0) fail(tooLarge(hw, hh, data.size()));
  // The size comes from the headers alone, so an oversized picture is refused before its pixels
  // are decoded.
  base::Reservation memory = reserve(hw, hh, wide);

  // libheif may hand over a profile even when it reports an error (code
  // points it does not know): the profile is freed either way and only
  // used without an error.
  auto readNCLX = [](auto&& get) {
    heif_color_profile_nclx* p = nullptr;
    const heif_error err = get(&p);
    std::unique_ptr<heif_color_profile_nclx, NCLXFree> owned(p);
    if (err.code != heif_error_Ok) owned.reset();
    return owned;
  };
  auto nclx = readNCLX(
      [&](heif_color_profile_nclx** p) { return heif_image_handle_get_nclx_color_profile(handle.get(), p); });

  heif_image* rawImg = nullptr;
  // The layout asked for here is the one read below: one byte a sample,
  // or two for deeper files.
  check(heif_decode_image(handle.get(), &rawImg, heif_colorspace_RGB,
                          wide ? heif_chroma_interleaved_RRGGBB_LE : heif_chroma_interleaved_RGB, nullptr));
  std::unique_ptr<heif_image, ImageFree> img(rawImg);
  if (!nclx) {
    nclx = readNCLX([&](heif_color_profile_nclx** p) { return heif_image_get_nclx_color_profile(img.get(), p); });
  }

  HEIFPixels pix;
  pix.W = heif_image_get_width(img.get(), heif_channel_interleaved);
  pix.H = heif_image_get_height(img.get(), heif_channel_interleaved);
  // The range call gives the significant bits of a sample, such as 10, not the 16 of its
  // container.
  pix.Bits = heif_image_get_bits_per_pixel_range(img.get(), heif_channel_interleaved);
  int stride = 0;
  pix.Data = heif_image_get_plane_readonly(img.get(), heif_channel_interleaved, &stride);
  pix.Stride = static_cast<size_t>(stride);
  // convertHEIF relies on these checks: it sizes its table from Bits, picks one or two bytes a
  // sample by Bits > 8, and reads W * 3 samples from each row.
  if (pix.Data == nullptr || pix.W <= 0 || pix.H <= 0 || pix.Bits < 8 || pix.Bits > 16 || (pix.Bits > 8) != wide ||
      pix.Stride < static_cast<size_t>(pix.W) * 3 * (wide ? 2 : 1)) {
    fail(base::Error("decoder returned no usable RGB picture"));
  }
  if (nclx) {
    pix.Primaries = static_cast<uint16_t>(nclx->color_primaries);
    pix.Transfer = static_cast<uint16_t>(nclx->transfer_characteristics);
  }
  // pix.Data points into img, which is released on return, so use must not keep it.
  use(pix);
  return memory;
}

}  // namespace detail

DecodedHEIF decodeHEIF(std::span<const uint8_t> data, int limit) {
  // Reserve before decoding: the file's bytes, libheif's Y'CbCr planes and
  // its RGB picture (1.5 and 3 samples a pixel, two bytes each for deeper
  // files, with the decoder's own copy of the planes), and our float picture
  // (box-reduced); then that picture and the caller's fit.
  uint64_t kept = 0, fitBytes = 0;
  auto reserve = [&](int hw, int hh, bool wide) {
    const uint64_t px = static_cast<uint64_t>(hw) * static_cast<uint64_t>(hh);
    const int f = detail::heifBoxFactor(hw, hh, limit);
    // 12 bytes are three floats a pixel. For 12000 x 9000 at f = 3 that is 12 million pixels, or
    // 144 MB, plus the file.
    kept = data.size() + px / static_cast<uint64_t>(f) / static_cast<uint64_t>(f) * 12;
    fitBytes = FitLongEdgeBytes(hw / f, hh / f, limit, false);
    try {
      // The decode buffers and the caller's fit are not needed at the same time, so only the
      // larger is added to kept.
      return ReserveDecode(hw, hh, kept + std::max(px * (wide ? 12 : 6), fitBytes));
    } catch (const base::Error& e) {
      // decodeHEIFPixels passes errors from reserve on unchanged, so the "heif: " prefix has to be
      // added here.
      fail(e);
    }
  };
  DecodedHEIF out;
  base::Reservation memory = detail::decodeHEIFPixels(data, reserve, [&](const detail::HEIFPixels& pix) {
    out.Picture = detail::convertHEIF(pix, limit);
    out.FullW = pix.W;
    out.FullH = pix.H;
  });
  // libheif's buffers were freed when decodeHEIFPixels returned, so their share can go back now.
  // kept and fitBytes were set by the reserve callback during that call.
  memory.ShrinkTo(kept + fitBytes);
  out.Memory = std::move(memory);
  return out;
}

}  // namespace pelorin::imgproc
