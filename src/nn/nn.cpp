/*
 * Turns the bytes of a KVNN file into a Model and runs it on planar float images, one w*h plane
 * after another per channel. Load reduces the JSON header to a list of (input, output) channel
 * pairs, then reads the weights in that same order into the single packed array, which the convs
 * address by offset. Infer falls back to ForwardCPU, and that to ForwardExact, which chains conv3,
 * pool2 and upcat, each returning a new buffer. These kernels do no bounds checks of their own:
 * they rely on the shapes Load has accepted and on the sides and length checkInput has passed.
 */
#include "nn/nn.h"

#include <algorithm>
#include <limits>

#include "base/bytes.h"
#include "base/cpu.h"
#include "base/format.h"
#include "base/json.h"
#include "base/tasks.h"
#include "nn/cpu.h"

namespace pelorin::nn {

using base::Error;
using base::Errorf;

namespace {

// The header keys the loader reads.
struct headerOp {
  std::string t;
  // Kept at 64 bits, like the counts in header, so that a huge number reaches the range checks in
  // Load instead of being narrowed to a valid-looking int.
  int64_t ci = 0;
  int64_t co = 0;
  bool relu = false;
  static const base::json::Record<headerOp>& JSONRecord() {
    static const base::json::Record<headerOp> r("seqOpJSON", {
                                                               base::json::Field("t", &headerOp::t),
                                                               base::json::Field("ci", &headerOp::ci),
                                                               base::json::Field("co", &headerOp::co),
                                                               base::json::Field("relu", &headerOp::relu),
                                                           });
    return r;
  }
};

struct header {
  std::string name;
  std::string arch;
  int64_t cin = 0;
  int64_t cout = 0;
  std::vector<int64_t> ch;
  // One [in, out] entry per conv; Load compares the first two numbers and ignores further ones.
  std::vector<std::vector<int64_t>> convs;
  std::vector<headerOp> ops;
  static const base::json::Record<header>& JSONRecord() {
    static const base::json::Record<header> r("header", {
                                                            base::json::Field("name", &header::name),
                                                            base::json::Field("arch", &header::arch),
                                                            base::json::Field("cin", &header::cin),
                                                            base::json::Field("cout", &header::cout),
                                                            base::json::Field("ch", &header::ch),
                                                            base::json::Field("convs", &header::convs),
                                                            base::json::Field("ops", &header::ops),
                                                        });
    return r;
  }
};

// Channel counts beyond the runtime's range would overflow the index
// arithmetic of ForwardCPU and the kernels.
int channels(int64_t n) {
  // The test is made on the 64-bit value, before the cast could wrap it.
  if (n < 1 || n > kMaxChannels) throw Errorf("nn: channel count %d out of range", n);
  return static_cast<int>(n);
}

// 2^shift, saturated so that absurd depths cannot overflow.
int64_t pow2(int64_t shift) { return shift >= 62 ? (int64_t{1} << 62) : (int64_t{1} << shift); }

// The conv list a U-Net must have: per encoder level [in, Ch[j]] and
// [Ch[j], Ch[j]], per decoder level [Ch[i+1]+Ch[i], Ch[i]] and [Ch[i], Ch[i]],
// then [Ch[0], cout].
std::vector<std::pair<int, int>> unetTopology(int cin, int cout, const std::vector<int>& ch) {
  // With cin 3, cout 1 and ch {4, 6} this gives 3->4, 4->4, 4->6, 6->6, 10->4, 4->4, 4->1.
  std::vector<std::pair<int, int>> want;
  const size_t n = ch.size();
  for (size_t j = 0; j < n; ++j) {
    want.emplace_back(j == 0 ? cin : ch[j - 1], ch[j]);
    want.emplace_back(ch[j], ch[j]);
  }
  // Counts down from n-2 to 0 without the unsigned index going below zero; ch must not be empty,
  // or n - 1 would wrap.
  for (size_t i = n - 1; i-- > 0;) {
    want.emplace_back(ch[i + 1] + ch[i], ch[i]);
    want.emplace_back(ch[i], ch[i]);
  }
  want.emplace_back(ch[0], cout);
  return want;
}

// Zero sides pass when the input is empty too; negative sides are refused before the product is
// formed.
void checkInput(const Model& m, size_t len, int w, int h) {
  const int64_t a = m.Align();
  bool ok = w >= 0 && h >= 0 && w % a == 0 && h % a == 0;
  if (ok) {
    // w*Cin*h with int sides and Cin <= 4096 stays far below 2^63.
    ok = static_cast<int64_t>(w) * m.Cin * h == static_cast<int64_t>(len);
  }
  if (!ok) throw Errorf("nn: bad input %dx%d (len %d, align %d)", w, h, len, a);
}

}  // namespace

// Sides must be a multiple of this so that no pooling step meets an odd side. A U-Net pools
// between levels, so 3 levels pool twice and give 4; a "seq" with 3 pools gives 8.
int64_t Model::Align() const {
  if (Arch == "seq") return pow2(pools);
  return pow2(Ch.empty() ? 0 : static_cast<int64_t>(Ch.size()) - 1);
}

// A U-Net returns to its input size, while a "seq" halves once per pool: 224 after 5 pools is 7.
// From 63 pools on, the value the shift settles at is written out, because shifting by 64 or more
// is undefined.
int64_t Model::OutSize(int64_t n) const {
  if (Arch != "seq") return n;
  return pools >= 63 ? (n < 0 ? -1 : 0) : n >> pools;
}

std::unique_ptr<Model> Load(std::string_view data) {
  return Load(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
}

std::unique_ptr<Model> Load(std::span<const uint8_t> data) {
  static const Error notKVNN("nn: not an KVNN model");
  base::ByteReader r(data);
  // The fixed part is 12 bytes: 4 of "KVNN", the '1', 3 skipped and 4 of header length. The size
  // test comes first so the reads after it have their bytes.
  if (r.Size() < 12 || r.Text(4) != "KVNN" || r.U8() != '1') throw notKVNN;
  r.Skip(3);
  const uint64_t n = r.U32();
  if (r.Remaining() < n) throw Error("nn: truncated header");
  header hd;
  base::json::UnmarshalAll(r.Text(n), hd);

  auto m = std::make_unique<Model>();
  m->Name = hd.name;
  m->Arch = hd.arch;
  std::vector<std::pair<int, int>> list;
  if (hd.arch == "seq") {
    const int cin = channels(hd.cin);
    int cur = cin;
    for (const auto& op : hd.ops) {
      if (op.t == "pool") {
        m->ops.push_back(seqOp{true, 0, false});
        // Align and OutSize are computed from this count.
        ++m->pools;
      } else if (op.t == "conv") {
        // cur follows the channels through the list: cin 3, conv 3->4, pool, conv 4->8 takes it
        // through 3, 4, 4, 8. A conv whose ci differs would make conv3 read the wrong number of
        // planes.
        if (op.ci != cur || op.co <= 0) throw Errorf("nn: seq conv %d->%d after %d channels", op.ci, op.co, cur);
        const int co = channels(op.co);
        // The size before the append is this conv's index in list, and in m->convs, which is
        // filled later in the same order.
        m->ops.push_back(seqOp{false, static_cast<int>(list.size()), op.relu});
        list.emplace_back(cur, co);
        cur = co;
      } else {
        throw Errorf("nn: unknown seq op %q", op.t);
      }
    }
    // Pools alone are refused even when cin equals cout.
    if (list.empty() || cur != hd.cout) throw Error("nn: seq model must end in a conv to cout channels");
    m->Cin = cin;
    m->Cout = cur;
    // "ch" is read but unused for "seq"; keep the representable entries.
    for (int64_t c : hd.ch) {
      if (c >= 1 && c <= kMaxChannels) m->Ch.push_back(static_cast<int>(c));
    }
  } else if (hd.arch == "unet" || hd.arch.empty()) {
    // A header without an arch counts as a U-Net; storing the name lets CheckShape and other
    // comparisons see it.
    m->Arch = "unet";
    static const Error badList("nn: unexpected layer list");
    // n levels need 2n encoder convs, 2(n-1) decoder convs and a last one, 4n-1 in all: 7 for two
    // levels, 11 for three. The comparison below indexes hd.convs by the topology's length and so
    // depends on this count.
    if (hd.ch.size() < 2 || hd.convs.size() != 4 * hd.ch.size() - 1) throw badList;
    for (const auto& p : hd.convs) {
      if (p.size() < 2) throw badList;
    }
    m->Cin = channels(hd.cin);
    m->Cout = channels(hd.cout);
    for (int64_t c : hd.ch) m->Ch.push_back(channels(c));
    // Only a list that matches the topology keeps ForwardCPU and the
    // kernels inside their buffers.
    const auto want = unetTopology(m->Cin, m->Cout, m->Ch);
    for (size_t k = 0; k < want.size(); ++k) {
      const auto& p = hd.convs[k];
      if (p[0] != want[k].first || p[1] != want[k].second) {
        throw Errorf("nn: conv %d is %d->%d, want %d->%d", k, p[0], p[1], want[k].first, want[k].second);
      }
    }
    list = want;
  } else {
    throw Errorf("nn: unknown arch %q", hd.arch);
  }

  // Weights: every count is at most 4096*4096*9 floats, and each block is
  // checked against the bytes left before anything is allocated for it.
  for (const auto& [ci, co] : list) {
    const uint64_t nw = uint64_t(ci) * uint64_t(co) * 9;
    const uint64_t nb = uint64_t(co);
    const uint64_t left = r.Remaining();
    // Dividing the bytes left keeps the test free of overflow, and the subtraction runs only once
    // 4*nw is known to fit. A 3->4 conv has 108 weights and 4 biases, so it needs 448 bytes.
    if (left / 4 < nw || (left - 4 * nw) / 4 < nb) throw Error("nn: truncated weights");
    conv c;
    c.ci = ci;
    c.co = co;
    // Offsets rather than pointers, since packed may move when it grows for the next block.
    c.woff = static_cast<int64_t>(m->packed.size());
    c.boff = c.woff + static_cast<int64_t>(nw);
    const size_t at = m->packed.size();
    m->packed.resize(at + nw + nb);
    for (uint64_t i = 0; i < nw + nb; ++i) m->packed[at + i] = r.F32();
    m->convs.push_back(c);
  }
  // Bytes after the last block are left unread and are no error.
  return m;
}

// Calls body once for each index below n. Bodies may run at the same time, so each must write only
// its own part of the output; the kernels here give each one whole output plane.
void parallel(int n, const std::function<void(int)>& body) {
  if (n <= 0) return;
  base::RunTasks(static_cast<size_t>(n), base::ProcessorCount(), [&](size_t i) { body(static_cast<int>(i)); });
}

// 3x3 convolution with an output of the same size, where neighbours outside the image count as
// zero. Each output plane starts at its bias and gathers one kernel weight at a time over the
// whole plane.
std::vector<float> conv3(std::span<const float> in, const Model& m, const conv& c, int w, int h, bool relu) {
  const size_t plane = size_t(w) * size_t(h);
  std::vector<float> out(plane * size_t(c.co));
  const float* wt = m.packed.data() + c.woff;
  const float* bias = m.packed.data() + c.boff;
  parallel(c.co, [&](int o) {
    float* dst = out.data() + plane * size_t(o);
    std::fill(dst, dst + plane, bias[o]);
    for (int ch = 0; ch < c.ci; ++ch) {
      const float* src = in.data() + plane * size_t(ch);
      // Weights are ordered by output channel, then input channel, then kernel row and column:
      // with ci 3, output 1 and input 2 start at (1*3+2)*9 = 45.
      const float* k = wt + (size_t(o) * size_t(c.ci) + size_t(ch)) * 9;
      for (int dy = -1; dy <= 1; ++dy) {
        for (int dx = -1; dx <= 1; ++dx) {
          const float kv = k[(dy + 1) * 3 + dx + 1];
          // Besides saving work, this keeps an infinite or NaN input under a zero weight from
          // turning the sum into NaN.
          if (kv == 0) continue;
          // Output rows and columns whose shifted input lies inside.
          const int y0 = std::max(0, -dy), y1 = std::min(h, h - dy);
          // For w 5, dx -1 covers x 1 to 4 and dx 1 covers x 0 to 3, so srow[x] stays within its
          // row.
          const int x0 = std::max(0, -dx), x1 = std::min(w, w - dx);
          for (int y = y0; y < y1; ++y) {
            float* drow = dst + size_t(y) * size_t(w);
            const float* srow = src + size_t(y + dy) * size_t(w) + dx;
            for (int x = x0; x < x1; ++x) drow[x] += kv * srow[x];
          }
        }
      }
    }
    if (relu) {
      for (size_t i = 0; i < plane; ++i) dst[i] = std::max(dst[i], 0.0f);
    }
  });
  return out;
}

// Takes the maximum of each 2x2 block. An odd last row or column would be dropped (5 gives 2),
// which the Align check rules out in the forward passes.
std::vector<float> pool2(std::span<const float> in, int C, int w, int h) {
  const int ow = w / 2, oh = h / 2;
  const size_t iplane = size_t(w) * size_t(h), oplane = size_t(ow) * size_t(oh);
  std::vector<float> out(oplane * size_t(C));
  parallel(C, [&](int c) {
    const float* src = in.data() + iplane * size_t(c);
    float* dst = out.data() + oplane * size_t(c);
    for (int y = 0; y < oh; ++y) {
      const float* r0 = src + size_t(2 * y) * size_t(w);
      const float* r1 = r0 + w;
      for (int x = 0; x < ow; ++x) {
        dst[size_t(y) * size_t(ow) + x] = std::max(std::max(r0[2 * x], r0[2 * x + 1]), std::max(r1[2 * x], r1[2 * x + 1]));
      }
    }
  });
  return out;
}

// Doubles the Ca deep planes by repeating pixels, then appends the Cb skip planes, which must
// already measure 2w by 2h.
std::vector<float> upcat(std::span<const float> deep, int Ca, int w, int h, std::span<const float> skip, int Cb) {
  const int W = 2 * w, H = 2 * h;
  const size_t iplane = size_t(w) * size_t(h), oplane = size_t(W) * size_t(H);
  std::vector<float> out(oplane * size_t(Ca + Cb));
  parallel(Ca, [&](int c) {
    const float* src = deep.data() + iplane * size_t(c);
    float* dst = out.data() + oplane * size_t(c);
    for (int y = 0; y < H; ++y) {
      const float* srow = src + size_t(y / 2) * size_t(w);
      float* drow = dst + size_t(y) * size_t(W);
      for (int x = 0; x < W; ++x) drow[x] = srow[x / 2];
    }
  });
  // Skip planes come after the deep ones; the next conv's weights are tied to that input order.
  std::copy(skip.begin(), skip.begin() + static_cast<std::ptrdiff_t>(oplane * size_t(Cb)),
            out.begin() + static_cast<std::ptrdiff_t>(oplane * size_t(Ca)));
  return out;
}

std::vector<float> Model::forwardSeqCPU(std::vector<float> x, int w, int h) const {
  int c = Cin;
  for (const seqOp& op : ops) {
    if (op.pool) {
      // pool2 takes the sides before halving, so w and h change only afterwards.
      x = pool2(x, c, w, h);
      w /= 2;
      h /= 2;
    } else {
      const conv& cv = convs[static_cast<size_t>(op.conv)];
      x = conv3(x, *this, cv, w, h, op.relu);
      c = cv.co;
    }
  }
  return x;
}

std::vector<float> Model::ForwardExact(std::span<const float> input, int w, int h) const {
  checkInput(*this, input.size(), w, h);
  std::vector<float> x(input.begin(), input.end());
  if (Arch == "seq") return forwardSeqCPU(std::move(x), w, h);
  const size_t n = Ch.size();
  // Index of the next conv, advancing in the order unetTopology lists them through both loops.
  size_t k = 0;
  struct skipMap {
    std::vector<float> x;
    int w, h;
  };
  std::vector<skipMap> skips;
  for (size_t j = 0; j < n; ++j) {
    if (j > 0) {
      x = pool2(x, Ch[j - 1], w, h);
      w /= 2;
      h /= 2;
    }
    x = conv3(x, *this, convs[k], w, h, true);
    x = conv3(x, *this, convs[k + 1], w, h, true);
    k += 2;
    // Copied, since x itself goes on to the next level. The deepest level is not kept: its result
    // feeds the decoder directly.
    if (j + 1 < n) skips.push_back({x, w, h});
  }
  for (size_t i = n - 1; i-- > 0;) {
    skipMap& s = skips[i];
    // For ch {4, 6} and an 8x8 input, x is 6 planes of 4x4 here and becomes 10 planes of 8x8, as
    // the 10->4 conv expects.
    x = upcat(x, Ch[i + 1], w, h, s.x, Ch[i]);
    w = s.w;
    h = s.h;
    s.x = {};
    x = conv3(x, *this, convs[k], w, h, true);
    x = conv3(x, *this, convs[k + 1], w, h, true);
    k += 2;
  }
  // No ReLU on the last conv, so outputs may be negative.
  return conv3(x, *this, convs[k], w, h, false);
}

std::vector<float> Model::ForwardCPU(std::span<const float> input, int w, int h) const {
  checkInput(*this, input.size(), w, h);
  // An empty result means no planned run took place, and the plain layer walk does the work.
  if (auto out = forwardPlanned(*this, input, w, h)) return std::move(*out);
  return ForwardExact(input, w, h);
}

std::vector<float> Model::Infer(std::span<const float> input, int w, int h) {
  checkInput(*this, input.size(), w, h);
  std::vector<float> out;
  // A false return is not an error; the same input is then run on the CPU.
  if (inferGPUWith(input, w, h, nullptr, nullptr, &out)) return out;
  return ForwardCPU(input, w, h);
}

}  // namespace pelorin::nn
