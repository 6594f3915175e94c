// Dust endpoints: the dust mask for the develop view's overlay, triage of a
// boxed or traced place, and the hair candidates list.
//
// The overlay mask is computed on the proxy-sized source without dust
// removal (so the overlay shows what would be healed), unless the
// dust-mask cache already holds the full-resolution mask for exactly the
// stored settings, which is then scaled down to the source.
#include "server/dustapi.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <charconv>
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/json.h"
#include "imgproc/compute.h"
#include "server/api.h"
#include "server/app.h"
#include "server/dustcache.h"
#include "server/frameapi.h"
#include "server/routes.h"

namespace pelorin::server {

namespace json = base::json;

PackedMask packDustMask(std::span<const uint8_t> mask, uint32_t W, uint32_t H) {
  const uint64_t n = uint64_t{W} * H;
  assert(mask.size() == n);
  PackedMask out;
  out.body.resize(8 + (n + 7) / 8);
  char* dst = out.body.data();
  for (int i = 0; i < 4; ++i) {
    dst[i] = static_cast<char>((W >> (8 * i)) & 0xff);
    dst[4 + i] = static_cast<char>((H >> (8 * i)) & 0xff);
  }
  uint8_t* bits = reinterpret_cast<uint8_t*>(dst + 8);
  const uint8_t* src = mask.data();
  uint64_t count = 0;
  uint64_t i = 0;
#if defined(__SSE2__)
  // Sixty-four mask bytes at a time: comparing sixteen bytes with zero and
  // taking the sign bits gives bit k for byte k, which is the reply's order
  // already; four of those make one little-endian 64-bit word.
  const __m128i zero = _mm_setzero_si128();
  for (; i + 64 <= n; i += 64) {
    uint64_t word = 0;
    for (int k = 0; k < 4; ++k) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i + 16 * k));
      const auto zeros = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, zero)));
      word |= static_cast<uint64_t>(~zeros & 0xffffu) << (16 * k);
    }
    if constexpr (std::endian::native == std::endian::little) {
      std::memcpy(bits + i / 8, &word, 8);
    } else {
      for (int k = 0; k < 8; ++k) bits[i / 8 + k] = static_cast<uint8_t>(word >> (8 * k));
    }
    count += static_cast<uint64_t>(std::popcount(word));
  }
#endif
  if constexpr (std::endian::native == std::endian::little) {
    // Eight mask bytes at a time: fold each byte onto its lowest bit (any
    // non-zero byte is set), then gather the eight low bits into one byte
    // with a multiply whose partial products never overlap: bit 8k lands on
    // bit 56 + k.
    for (; i + 8 <= n; i += 8) {
      uint64_t x;
      std::memcpy(&x, src + i, 8);
      x |= x >> 4;
      x |= x >> 2;
      x |= x >> 1;
      x &= 0x0101010101010101ull;
      const auto b = static_cast<uint8_t>((x * 0x0102040810204080ull) >> 56);
      bits[i / 8] = b;
      count += static_cast<uint64_t>(std::popcount(b));
    }
  }
  for (; i < n; ++i) {
    if (src[i] != 0) {
      bits[i / 8] = static_cast<uint8_t>(bits[i / 8] | (1u << (i % 8)));
      ++count;
    }
  }
  out.count = count;
  return out;
}

std::pair<imgproc::RGBPtr, imgproc::Meta> loadSourceProxyNoDust(App& a, const library::Frame& f) {
  Cache& c = a.Cache();
  const std::string key = f.id + "/nodust/" + c.proxyKey(f);
  if (auto pic = c.get(key, f.captured)) return {pic, c.metaFor(f)};
  const auto& dust = f.params.Dust;
  if (!dust.Auto && dust.Spots.empty()) return c.Proxy(f);
  // One decode per key at a time; a second caller finds the first one's
  // picture.
  auto held = c.lock(key);
  if (auto pic = c.get(key, f.captured)) return {pic, c.metaFor(f)};
  imgproc::FittedLoad l = c.loadProxySource(f);
  imgproc::RGBPtr pic = std::move(l.Load.Picture);
  c.put(key, f.captured, pic);
  return {pic, l.Load.Info};
}

imgproc::RGBPtr asNegative(const imgproc::RGB& positive) {
  auto out = std::make_shared<imgproc::RGB>();
  out->W = positive.W;
  out->H = positive.H;
  out->Pix.resize(positive.Pix.size());
  std::transform(positive.Pix.begin(), positive.Pix.end(), out->Pix.begin(),
                 [](float v) { return std::max(0.0f, 1.0f - v); });
  out->IR = positive.IR;
  return out;
}

std::string dustEngineLabel(const imgproc::DustOptions& o, bool aiAvailable, const std::string& device) {
  const bool ai = o.Engine == "ai" || (o.Engine != "classic" && aiAvailable);
  std::string label = !ai ? "classic" : device.empty() ? "AI on CPU" : "AI on " + device;
  if (o.Hair == "faint") label += ", + faint hairs";
  if (o.Hair == "experimental") label += ", experimental hair model";
  return label;
}

namespace {

// A query number read as Go's strconv.ParseFloat reads decimal text;
// none for anything else and for infinities and NaN.
std::optional<double> finiteNumber(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty() || s[0] == '+') return std::nullopt;
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

void hDustMask(App& a, http::Reply& w, http::Request& r) {
  auto f = frame(a, w, r);
  if (!f) return;
  imgproc::RGBPtr src;
  try {
    src = loadSourceProxyNoDust(a, *f).first;
  } catch (const std::exception& e) {
    fail(w, 500, e);
    return;
  }
  const imgproc::DustOptions& stored = f->params.Dust;
  imgproc::DustOptions o = stored;
  o.Auto = true;
  if (auto s = finiteNumber(r.Query("sensitivity"))) o.Sensitivity = *s;
  if (r.HasQuery("engine")) o.Engine = r.Query("engine");
  if (r.HasQuery("hair")) o.Hair = r.Query("hair");
  std::string label = dustEngineLabel(o, imgproc::DustAIAvailable(), imgproc::DeviceName());

  std::optional<imgproc::DefectMask> mask;
  if (stored.Auto && f->params.Mode != "pos") {
    const std::string want = mustJSON(stored);
    if (!want.empty() && mustJSON(o) == want) {
      mask = a.Dust().fullDustAt(src->W, src->H, *f, f->params);
      if (mask) label += ", full resolution";
    }
  }
  if (!mask) mask = imgproc::DustMask(*src, o);
  const PackedMask packed = packDustMask(*mask, static_cast<uint32_t>(src->W), static_cast<uint32_t>(src->H));
  w.Header().Set("Content-Type", "application/octet-stream");
  w.Header().Set("X-Count", std::to_string(packed.count));
  w.Header().Set("X-Engine", label);
  w.Write(packed.body);
}

// The frame's full-resolution source as film transmission: a positive
// ("pos") is inverted so that dust shows as on a negative.
imgproc::RGBPtr transmission(App& a, const library::Frame& f) {
  imgproc::RGBPtr pic = a.Cache().loadSourceRaw(true, f).Picture;
  if (f.params.Mode == "pos") return asNegative(*pic);
  return pic;
}

void hDustTriage(App& a, http::Reply& w, http::Request& r) {
  auto f = frame(a, w, r);
  if (!f) return;
  TriageRequest req;
  try {
    readBody(r, req);
  } catch (const base::Error& e) {
    fail(w, 400, e);
    return;
  }
  if (const std::string refusal = imgproc::triageRefusal(req, 0, 0); !refusal.empty()) {
    fail(w, 400, refusal);
    return;
  }
  imgproc::RGBPtr pic;
  try {
    pic = transmission(a, *f);
  } catch (const std::exception& e) {
    fail(w, 500, e);
    return;
  }
  if (const std::string refusal = imgproc::triageRefusal(req, pic->W, pic->H); !refusal.empty()) {
    fail(w, 400, refusal);
    return;
  }
  const TriageResult res = imgproc::Triage(*pic, req.box, req.path, f->params.Dust.Hair, req.width);
  writeJSON(w, res);
}

struct HairsReply {
  std::vector<HairCandidate> candidates;
  static const base::json::Record<HairsReply>& JSONRecord() {
    static const json::Record<HairsReply> r("HairsReply",
                                            {json::Field("candidates", &HairsReply::candidates, json::NeverNull)});
    return r;
  }
};

void hHairCandidates(App& a, http::Reply& w, http::Request& r) {
  auto f = frame(a, w, r);
  if (!f) return;
  imgproc::RGBPtr pic;
  try {
    pic = transmission(a, *f);
  } catch (const std::exception& e) {
    fail(w, 500, e);
    return;
  }
  const imgproc::DustOptions& stored = f->params.Dust;
  std::optional<imgproc::DefectMask> known;
  if (stored.Auto && f->params.Mode != "pos") {
    known = a.Dust().fullDustAt(pic->W, pic->H, *f, f->params);
    if (known && !stored.Spots.empty()) {
      imgproc::DustOptions spotsOnly;
      spotsOnly.Spots = stored.Spots;
      const imgproc::DefectMask spots = imgproc::DustMask(*pic, spotsOnly);
      for (size_t i = 0; i < known->size() && i < spots.size(); ++i) (*known)[i] |= spots[i];
    }
  }
  if (!known) known = imgproc::DustMask(*pic, stored);
  HairsReply reply;
  reply.candidates = imgproc::HairCandidates(*pic, *known, stored);
  writeJSON(w, reply);
}

}  // namespace

void dustRoutes(App& a, const Handle& handle) {
  handle("GET /api/frames/{id}/dustmask", [&a](http::Reply& w, http::Request& r) { hDustMask(a, w, r); });
  handle("POST /api/frames/{id}/dust/triage", [&a](http::Reply& w, http::Request& r) { hDustTriage(a, w, r); });
  handle("POST /api/frames/{id}/dust/hairs", [&a](http::Reply& w, http::Request& r) { hHairCandidates(a, w, r); });
}

}  // namespace pelorin::server
