// libjpeg-turbo in raw-data mode: the decoder stops after the inverse DCT
// and hands over each component's samples at its own resolution, so neither
// chroma upsampling nor colour conversion happens inside libjpeg.
//
// libjpeg reports errors by calling error_exit, which must not return; we
// leave through longjmp back into the one function that called libjpeg.
// Those functions keep every object with a destructor outside their own
// frame (in the Session passed in), so the jump skips only libjpeg's C
// frames.
#include "imgproc/jpegdec.h"

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <string>

#include <jpeglib.h>
// jerror.h needs jpeglib.h first.
#include <jerror.h>

#include "base/error.h"
#include "base/format.h"

namespace pelorin::imgproc {

std::string Rectangle::String() const {
  return base::Sprintf("(%d,%d)-(%d,%d)", MinX, MinY, MaxX, MaxY);
}

size_t JPEGImage::COffset(int x, int y) const {
  const size_t cx = static_cast<size_t>(x - Rect.MinX);
  const size_t cy = static_cast<size_t>(y - Rect.MinY);
  const size_t cs = static_cast<size_t>(CStride);
  switch (Ratio) {
    case Subsample::R444: return cy * cs + cx;
    case Subsample::R422: return cy * cs + cx / 2;
    case Subsample::R420: return cy / 2 * cs + cx / 2;
    case Subsample::R440: return cy / 2 * cs + cx;
    case Subsample::R411: return cy * cs + cx / 4;
    case Subsample::R410: return cy / 2 * cs + cx / 4;
  }
  return cy * cs + cx;
}

std::array<uint8_t, 3> JPEGImage::RGBAt(int x, int y) const {
  const size_t c = COffset(x, y);
  return color3(Y[YOffset(x, y)], Cb[c], Cr[c]);
}

namespace {

struct ErrorMgr {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

[[noreturn]] void onError(j_common_ptr c) {
  auto* e = reinterpret_cast<ErrorMgr*>(c->err);
  (*c->err->format_message)(c, e->message);
  std::longjmp(e->jump, 1);
}

// Warnings about damaged entropy-coded data: libjpeg would go on and fill
// the rest of the picture with grey; we refuse the file instead.
bool corruptDataWarning(int code) {
  switch (code) {
    case JWRN_JPEG_EOF:
    case JWRN_HUFF_BAD_CODE:
    case JWRN_MUST_RESYNC:
    case JWRN_NOT_SEQUENTIAL:
    case JWRN_BOGUS_PROGRESSION:
      return true;
    default:
      return false;
  }
}

void onMessage(j_common_ptr c, int level) {
  if (level >= 0) return;  // trace messages
  if (corruptDataWarning(c->err->msg_code)) onError(c);
  // Other warnings (unknown JFIF revision, odd Adobe transform, junk bytes
  // before a marker) leave a readable picture.
}

// One libjpeg decompressor and everything that must outlive a longjmp.
struct Session {
  jpeg_decompress_struct cinfo;
  ErrorMgr err;
  bool created = false;

  Session() {
    std::memset(&cinfo, 0, sizeof cinfo);
    std::memset(&err, 0, sizeof err);
  }
  ~Session() {
    if (created) jpeg_destroy_decompress(&cinfo);
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  [[noreturn]] void fail() const { throw base::Error(std::string("jpeg: ") + err.message); }
};

// Starts the decompressor on data and reads the header. False when libjpeg
// refused (message in s.err).
bool openAndReadHeader(Session& s, std::span<const uint8_t> data, long maxMemory) {
  s.cinfo.err = jpeg_std_error(&s.err.pub);
  s.err.pub.error_exit = onError;
  s.err.pub.emit_message = onMessage;
  if (setjmp(s.err.jump)) return false;
  s.created = true;  // jpeg_destroy copes with a half-made object
  jpeg_create_decompress(&s.cinfo);
  if (maxMemory > 0) s.cinfo.mem->max_memory_to_use = maxMemory;
  jpeg_mem_src(&s.cinfo, data.data(), static_cast<unsigned long>(data.size()));
  jpeg_read_header(&s.cinfo, TRUE);
  return true;
}

void open(Session& s, std::span<const uint8_t> data, long maxMemory) {
  if (data.empty()) throw base::Error("jpeg: empty input");
  if (!openAndReadHeader(s, data, maxMemory)) s.fail();
}

// Starts the decompression (libjpeg sizes its buffers and, for a file of
// several scans, reads every scan up to the last). False when libjpeg
// refused.
bool start(Session& s) {
  if (setjmp(s.err.jump)) return false;
  jpeg_start_decompress(&s.cinfo);
  return true;
}

// Reads n iMCU rows, the k-th into rows k*rows[c].. of plane c (base[c],
// stride[c]) through the row pointers ptrs[c] that arrays[c] points at.
bool readIMCURows(Session& s, int comps, uint8_t* const* base, const int* stride, const int* rows, JSAMPROW* const* ptrs,
                  JSAMPARRAY* arrays, int n) {
  if (setjmp(s.err.jump)) return false;
  const int lines = s.cinfo.max_v_samp_factor * DCTSIZE;
  for (int k = 0; k < n; ++k) {
    for (int c = 0; c < comps; ++c) {
      for (int r = 0; r < rows[c]; ++r) {
        ptrs[c][r] = base[c] + static_cast<size_t>(k * rows[c] + r) * static_cast<size_t>(stride[c]);
      }
    }
    if (jpeg_read_raw_data(&s.cinfo, arrays, static_cast<JDIMENSION>(lines)) == 0) {
      // The memory source never suspends; no rows means no data.
      std::snprintf(s.err.message, sizeof s.err.message, "%s", "no picture data");
      return false;
    }
  }
  return true;
}

bool finish(Session& s) {
  if (setjmp(s.err.jump)) return false;
  jpeg_finish_decompress(&s.cinfo);
  return true;
}

const base::Error& errSubsampling() {
  static const base::Error e("jpeg: unsupported JPEG feature: luma/chroma subsampling ratio");
  return e;
}

// The sampling factors this decoder accepts, as the common decoders do:
// colour JPEGs at 4:4:4, 4:4:0, 4:2:2, 4:2:0, 4:1:1 or 4:1:0 with both
// chroma components alike; four-component files at 1x1 throughout or with
// the first and last components at 2x2.
void checkSampling(const jpeg_decompress_struct& ci) {
  const jpeg_component_info* c = ci.comp_info;
  auto hv = [&](int i) { return c[i].h_samp_factor << 4 | c[i].v_samp_factor; };
  for (int i = 0; i < ci.num_components; ++i) {
    const int h = c[i].h_samp_factor, v = c[i].v_samp_factor;
    if (h == 3 || v == 3) throw errSubsampling();
  }
  if (ci.num_components == 3) {
    if (c[0].v_samp_factor == 4) throw errSubsampling();
    if (c[0].h_samp_factor % c[1].h_samp_factor != 0 || c[0].v_samp_factor % c[1].v_samp_factor != 0) {
      throw errSubsampling();
    }
    if (hv(1) != hv(2)) throw errSubsampling();
  } else if (ci.num_components == 4) {
    if (hv(0) != 0x11 && hv(0) != 0x22) throw errSubsampling();
    if (hv(1) != 0x11 || hv(2) != 0x11) throw errSubsampling();
    if (hv(3) != hv(0)) throw errSubsampling();
  }
}

Subsample ratioOf(const jpeg_decompress_struct& ci) {
  const int hr = ci.comp_info[0].h_samp_factor / ci.comp_info[1].h_samp_factor;
  const int vr = ci.comp_info[0].v_samp_factor / ci.comp_info[1].v_samp_factor;
  switch (hr << 4 | vr) {
    case 0x11: return Subsample::R444;
    case 0x12: return Subsample::R440;
    case 0x21: return Subsample::R422;
    case 0x22: return Subsample::R420;
    case 0x41: return Subsample::R411;
    case 0x42: return Subsample::R410;
    default: throw errSubsampling();
  }
}

// Whether a three-component file holds RGB rather than Y'CbCr.
bool isRGB(const jpeg_decompress_struct& ci) {
  if (ci.saw_JFIF_marker) return false;
  if (ci.saw_Adobe_marker && ci.Adobe_transform == 0) return true;
  return ci.comp_info[0].component_id == 'R' && ci.comp_info[1].component_id == 'G' &&
         ci.comp_info[2].component_id == 'B';
}

}  // namespace

JPEGHeader ReadJPEGHeader(std::span<const uint8_t> data) {
  Session s;
  open(s, data, 0);
  const int n = s.cinfo.num_components;
  return {static_cast<int>(s.cinfo.image_width), static_cast<int>(s.cinfo.image_height), n, n == 3 && isRGB(s.cinfo),
          jpeg_has_multiple_scans(&s.cinfo) != 0};
}

size_t DecodedJPEGBytes(const JPEGHeader& h) {
  // Planes are padded to whole MCUs (at most 32 x 16 pixels); RGB and CMYK
  // files briefly hold the interleaved copy beside the planes.
  const size_t padded = (static_cast<size_t>(h.W) + 32) * (static_cast<size_t>(h.H) + 16);
  const size_t comps = static_cast<size_t>(h.Components > 0 ? h.Components : 1);
  size_t n = comps * padded;
  if (comps > 1) n += comps * static_cast<size_t>(h.W) * static_cast<size_t>(h.H);
  return n;
}

size_t JPEGWorkBytes(const JPEGHeader& h) {
  const size_t padded = (static_cast<size_t>(h.W) + 32) * (static_cast<size_t>(h.H) + 16);
  const size_t comps = static_cast<size_t>(h.Components > 0 ? h.Components : 1);
  // Row buffers: a few iMCU rows (at most 16 lines each) of every
  // component, and libjpeg's tables and state.
  size_t n = (size_t{16} << 20) + comps * (static_cast<size_t>(h.W) + 32) * 64;
  if (h.MultiScan) n += comps * padded * 2;
  return n;
}

// Per component: the plane layout of one iMCU row and its row pointers.
struct JPEGReader::State {
  Session s;
  int stride[4] = {};
  int rows[4] = {};  // plane rows per iMCU row
  std::vector<JSAMPROW> ptrs[4];
  JSAMPARRAY arrays[4] = {};
  bool finished = false;
};

JPEGReader::JPEGReader(std::span<const uint8_t> data, const JPEGOptions& opt) : s_(std::make_unique<State>()) {
  Session& s = s_->s;
  open(s, data, opt.MaxMemory);
  jpeg_decompress_struct& ci = s.cinfo;
  const int n = ci.num_components;
  if (n != 1 && n != 3 && n != 4) {
    throw base::Errorf("jpeg: unsupported JPEG feature: %d components", n);
  }
  if (n == 4 && !ci.saw_Adobe_marker) {
    throw base::Error(
        "jpeg: unsupported JPEG feature: unknown color model: 4-component JPEG doesn't have Adobe APP14 metadata");
  }
  checkSampling(ci);
  // What the markers and the frame header say, kept now: libjpeg frees
  // comp_info when the decompression finishes.
  comps_ = n;
  const bool rgb = n == 3 && isRGB(ci);
  ycck_ = n == 4 && ci.Adobe_transform != 0;
  ratio_ = n > 1 ? ratioOf(ci) : Subsample::R444;
  kind_ = n == 1 ? JPEGKind::Gray : n == 4 ? JPEGKind::CMYK : rgb ? JPEGKind::RGB : JPEGKind::YCbCr;

  // Raw samples in the file's own colour space, accurate integer IDCT.
  ci.raw_data_out = TRUE;
  ci.out_color_space = ci.jpeg_color_space;
  ci.dct_method = JDCT_ISLOW;
  ci.do_fancy_upsampling = FALSE;
  ci.do_block_smoothing = FALSE;

  w_ = static_cast<int>(ci.image_width);
  h_ = static_cast<int>(ci.image_height);
  const int hmax = ci.max_h_samp_factor, vmax = ci.max_v_samp_factor;
  const int mcuCols = (w_ + hmax * DCTSIZE - 1) / (hmax * DCTSIZE);
  imcuRows_ = vmax * DCTSIZE;
  for (int c = 0; c < n; ++c) {
    // A one-component file is never interleaved: libjpeg then runs one
    // block per MCU, whatever the sampling factors say.
    const int h = ci.comp_info[c].h_samp_factor, v = ci.comp_info[c].v_samp_factor;
    s_->stride[c] = mcuCols * h * DCTSIZE;
    s_->rows[c] = v * DCTSIZE;
    s_->ptrs[c].assign(static_cast<size_t>(s_->rows[c]), nullptr);
    s_->arrays[c] = s_->ptrs[c].data();
  }
  if (!start(s)) s.fail();
}

JPEGReader::~JPEGReader() = default;

JPEGImage JPEGReader::NewBand(int n) const {
  if (n < 1) throw base::Fault("jpeg: band of no iMCU rows");
  JPEGImage b;
  b.Kind = kind_;
  b.Ratio = kind_ == JPEGKind::Gray ? Subsample::R444 : ratio_;
  b.Rect = {0, 0, w_, n * imcuRows_};
  std::vector<uint8_t>* planes[4] = {&b.Y, &b.Cb, &b.Cr, &b.K};
  for (int c = 0; c < comps_; ++c) {
    planes[c]->assign(static_cast<size_t>(s_->stride[c]) * static_cast<size_t>(n * s_->rows[c]), 0);
  }
  b.YStride = s_->stride[0];
  b.CStride = comps_ > 1 ? s_->stride[1] : 0;
  return b;
}

void JPEGReader::Read(JPEGImage& band, int at, int n) {
  if (s_->finished || at < 0 || n < 1 || n > IMCURowCount() - next_ ||
      static_cast<size_t>(at + n) * static_cast<size_t>(s_->rows[0]) * static_cast<size_t>(s_->stride[0]) >
          band.Y.size()) {
    throw base::Fault("jpeg: band read out of order or out of room");
  }
  std::vector<uint8_t>* planes[4] = {&band.Y, &band.Cb, &band.Cr, &band.K};
  uint8_t* base[4] = {};
  for (int c = 0; c < comps_; ++c) {
    base[c] = planes[c]->data() + static_cast<size_t>(at * s_->rows[c]) * static_cast<size_t>(s_->stride[c]);
  }
  if (!readIMCURows(s_->s, comps_, base, s_->stride, s_->rows, s_->arrays,
                    s_->arrays, n)) {
    s_->finished = true;
    s_->s.fail();
  }
  next_ += n;
  band.Rect = {0, 0, w_, std::min(h_ - (next_ - n - at) * imcuRows_, (at + n) * imcuRows_)};
}

void JPEGReader::Finish() {
  if (s_->finished) throw base::Fault("jpeg: reader finished twice");
  s_->finished = true;
  if (!finish(s_->s)) s_->s.fail();
}

void JPEGReader::CopyIMCURows(const JPEGImage& src, int from, int n, JPEGImage& dst) const {
  const std::vector<uint8_t>* in[4] = {&src.Y, &src.Cb, &src.Cr, &src.K};
  std::vector<uint8_t>* out[4] = {&dst.Y, &dst.Cb, &dst.Cr, &dst.K};
  for (int c = 0; c < comps_; ++c) {
    const size_t iMCUBytes = static_cast<size_t>(s_->rows[c]) * static_cast<size_t>(s_->stride[c]);
    if ((static_cast<size_t>(from) + n) * iMCUBytes > in[c]->size() || n * iMCUBytes > out[c]->size()) {
      throw base::Fault("jpeg: iMCU row copy out of range");
    }
    std::memmove(out[c]->data(), in[c]->data() + from * iMCUBytes, n * iMCUBytes);
  }
}

void JPEGReader::Interleave(JPEGImage& img) const {
  const int W = img.W(), H = img.H();
  if (img.Kind == JPEGKind::RGB) {
    img.Stride = 3 * W;
    img.Pix.resize(static_cast<size_t>(img.Stride) * H);
    for (int y = 0; y < H; ++y) {
      uint8_t* o = img.Pix.data() + static_cast<size_t>(y) * img.Stride;
      for (int x = 0; x < W; ++x, o += 3) {
        const size_t c = img.COffset(x, y);
        o[0] = img.Y[img.YOffset(x, y)];
        o[1] = img.Cb[c];
        o[2] = img.Cr[c];
      }
    }
  } else if (img.Kind == JPEGKind::CMYK) {
    img.Stride = 4 * W;
    img.Pix.resize(static_cast<size_t>(img.Stride) * H);
    for (int y = 0; y < H; ++y) {
      uint8_t* o = img.Pix.data() + static_cast<size_t>(y) * img.Stride;
      for (int x = 0; x < W; ++x, o += 4) {
        const size_t yo = img.YOffset(x, y);
        const size_t co = img.COffset(x, y);
        const uint8_t kv = img.K[yo];
        if (ycck_) {
          // R, G, B of the Y'CbCr part are already C, M, Y once the
          // stored inversion is undone; only K is inverted.
          const auto rgb = color3(img.Y[yo], img.Cb[co], img.Cr[co]);
          o[0] = rgb[0];
          o[1] = rgb[1];
          o[2] = rgb[2];
        } else {
          o[0] = static_cast<uint8_t>(255 - img.Y[yo]);
          o[1] = static_cast<uint8_t>(255 - img.Cb[co]);
          o[2] = static_cast<uint8_t>(255 - img.Cr[co]);
        }
        o[3] = static_cast<uint8_t>(255 - kv);
      }
    }
  }
}

JPEGImage DecodeJPEG(std::span<const uint8_t> data, const JPEGOptions& opt) {
  JPEGReader r(data, opt);
  JPEGImage img = r.NewBand(r.IMCURowCount());
  r.Read(img, 0, r.IMCURowCount());
  r.Finish();
  if (img.Kind == JPEGKind::RGB || img.Kind == JPEGKind::CMYK) {
    // Interleaved kinds keep Pix only.
    r.Interleave(img);
    for (auto* p : {&img.Y, &img.Cb, &img.Cr, &img.K}) {
      p->clear();
      p->shrink_to_fit();
    }
    img.YStride = img.CStride = 0;
  }
  return img;
}

}  // namespace pelorin::imgproc
