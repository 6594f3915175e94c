#include "imgproc/xtrans.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "imgproc/bayer.h"

namespace pelorin::imgproc {

namespace {

// A pattern offset wrapped into 0..5, also for negative offsets.
inline int wrap6(int v) { return ((v % 6) + 6) % 6; }

// One candidate line through a red or blue site along which green is
// interpolated: the nearest greens behind (a) and ahead (b) in direction u,
// na and nb steps away.
struct xtLine {
  int ay = 0, ax = 0;
  int by = 0, bx = 0;
  float na = 0, nb = 0;
  int uy = 0, ux = 0;
};

// One same-colour neighbour used for red or blue, with base weight
// 1 / (dy^2 + dx^2).
struct xtSite {
  int dy = 0, dx = 0;
  float w = 0;
};

// Per-phase tables, index (y mod 6) * 6 + (x mod 6); worked out once per
// call from the pattern alone and only read by the pixel passes.
struct xtTables {
  std::array<std::vector<xtLine>, 36> lines;
  // sites[phase][0] lists red neighbours, [1] blue ones; empty for the
  // phase's own colour.
  std::array<std::array<std::vector<xtSite>, 2>, 36> sites;
};

xtTables buildTables(const XTransColors& ch) {
  xtTables t;
  static constexpr int dirs[4][2] = {{0, 1}, {1, 0}, {1, 1}, {1, -1}};
  for (int r = 0; r < 6; ++r) {
    for (int c = 0; c < 6; ++c) {
      const int phase = r * 6 + c;
      if (ch[r][c] != 1) {
        for (int d = 0; d < 4; ++d) {
          const int uy = dirs[d][0], ux = dirs[d][1];
          xtLine ln;
          ln.uy = uy;
          ln.ux = ux;
          bool behind = false, ahead = false;
          for (int l = 1; l <= 3 && !behind; ++l) {
            if (ch[wrap6(r - uy * l)][wrap6(c - ux * l)] == 1) {
              ln.ay = -uy * l;
              ln.ax = -ux * l;
              ln.na = static_cast<float>(l);
              behind = true;
            }
          }
          for (int m = 1; m <= 3 && !ahead; ++m) {
            if (ch[wrap6(r + uy * m)][wrap6(c + ux * m)] == 1) {
              ln.by = uy * m;
              ln.bx = ux * m;
              ln.nb = static_cast<float>(m);
              ahead = true;
            }
          }
          const bool diagonal = d >= 2;
          if (behind && ahead && (!diagonal || ln.na + ln.nb <= 3)) t.lines[phase].push_back(ln);
        }
      }
      for (int ti = 0; ti < 2; ++ti) {
        const int target = ti * 2;
        if (target == ch[r][c]) continue;
        auto collect = [&](int k) {
          std::vector<xtSite> list;
          for (int dy = -k; dy <= k; ++dy) {
            for (int dx = -k; dx <= k; ++dx) {
              if (ch[wrap6(r + dy)][wrap6(c + dx)] == target) {
                list.push_back({dy, dx, 1.0f / static_cast<float>(dy * dy + dx * dx)});
              }
            }
          }
          return list;
        };
        auto list = collect(2);
        if (list.size() < 3) list = collect(3);
        t.sites[phase][ti] = std::move(list);
      }
    }
  }
  return t;
}

// The median of nine values (the fifth smallest), by a fixed exchange
// network.
inline float median9(float p0, float p1, float p2, float p3, float p4, float p5, float p6, float p7, float p8) {
  auto sort2 = [](float& a, float& b) {
    const float lo = std::min(a, b), hi = std::max(a, b);
    a = lo;
    b = hi;
  };
  sort2(p1, p2);
  sort2(p4, p5);
  sort2(p7, p8);
  sort2(p0, p1);
  sort2(p3, p4);
  sort2(p6, p7);
  sort2(p1, p2);
  sort2(p4, p5);
  sort2(p7, p8);
  sort2(p0, p3);
  sort2(p5, p8);
  sort2(p4, p7);
  sort2(p3, p6);
  sort2(p1, p4);
  sort2(p2, p5);
  sort2(p4, p7);
  sort2(p4, p2);
  sort2(p6, p4);
  sort2(p4, p2);
  return p4;
}

}  // namespace

XTransPlane xtransNorm(const raw::Image& img) {
  detail::checkMosaic(img);
  XTransPlane out;
  std::array<std::array<float, 6>, 6> scale{};
  for (int r = 0; r < 6; ++r) {
    for (int c = 0; c < 6; ++c) {
      out.ch[r][c] = detail::cfaChannel(img.CFA6[r][c]);
      scale[r][c] = 1.0f / (img.White - img.Black6[r][c]);
    }
  }
  const int w = static_cast<int>(img.Width), h = static_cast<int>(img.Height);
  const size_t W = static_cast<size_t>(w);
  out.P.resize(img.Data.size());
  ParallelRows(h, [&](int y0, int y1) {
    for (int y = y0; y < y1; ++y) {
      const auto& black = img.Black6[y % 6];
      const auto& sc = scale[y % 6];
      const uint16_t* in = img.Data.data() + y * W;
      float* o = out.P.data() + y * W;
      for (int x = 0; x < w; ++x) o[x] = (static_cast<float>(in[x]) - black[x % 6]) * sc[x % 6];
    }
  });
  return out;
}

std::array<int, 2> detail::xtransDraftPhase(const XTransColors& ch) {
  int py = 0, px = 0;
  bool found = false;
  for (int dy = 0; dy < 3 && !found; ++dy) {
    for (int dx = 0; dx < 3 && !found; ++dx) {
      bool good = true;
      for (int a = 0; a < 2 && good; ++a) {
        for (int b = 0; b < 2 && good; ++b) {
          bool has[3] = {false, false, false};
          for (int i = 0; i < 3; ++i) {
            for (int j = 0; j < 3; ++j) has[ch[wrap6(dy + 3 * a + i)][wrap6(dx + 3 * b + j)]] = true;
          }
          good = has[0] && has[1] && has[2];
        }
      }
      if (good) {
        py = dy;
        px = dx;
        found = true;
      }
    }
  }
  return {py, px};
}

RGBPtr xtransDraft(const raw::Image& img) {
  const XTransPlane pl = xtransNorm(img);
  const auto& ch = pl.ch;
  const int w = static_cast<int>(img.Width), h = static_cast<int>(img.Height);
  const size_t W = static_cast<size_t>(w);
  const auto phase = detail::xtransDraftPhase(ch);
  const int py = phase[0], px = phase[1];

  const int outW = std::max(1, w / 2), outH = std::max(1, h / 2);
  const int across = (w - px) / 3, down = (h - py) / 3;
  if (across <= 0 || down <= 0) return NewRGB(outW, outH);
  auto cells = NewRGBUninit(across, down);
  ParallelRows(down, [&](int y0, int y1) {
    for (int cy = y0; cy < y1; ++cy) {
      float* o = cells->Pix.data() + static_cast<size_t>(cy) * across * 3;
      const int row0 = py + 3 * cy;
      for (int cx = 0; cx < across; ++cx, o += 3) {
        const int col0 = px + 3 * cx;
        float sum[3] = {0, 0, 0};
        int n[3] = {0, 0, 0};
        for (int i = 0; i < 3; ++i) {
          const int y = row0 + i;
          const float* pr = pl.P.data() + y * W;
          const auto& chr = ch[y % 6];
          for (int j = 0; j < 3; ++j) {
            const int x = col0 + j;
            const int c = chr[x % 6];
            sum[c] += pr[x];
            ++n[c];
          }
        }
        for (int c = 0; c < 3; ++c) o[c] = n[c] > 0 ? sum[c] / static_cast<float>(n[c]) : 0.0f;
      }
    }
  });
  return cells->Resize(outW, outH);
}

namespace {

// xtransChromaMedian with a caller's scratch plane for the differences.
void chromaMedian(RGB& pic, detail::Plane& d) {
  const int w = pic.W, h = pic.H;
  if (w < 3 || h < 3) return;
  const size_t W = static_cast<size_t>(w);
  d.resize(W * static_cast<size_t>(h));
  for (int c : {0, 2}) {
    ParallelRows(h, [&](int y0, int y1) {
      for (int y = y0; y < y1; ++y) {
        const float* p = pic.Pix.data() + y * W * 3;
        float* o = d.data() + y * W;
        for (int x = 0; x < w; ++x) o[x] = p[3 * x + c] - p[3 * x + 1];
      }
    });
    ParallelRows(h, [&](int y0, int y1) {
      for (int y = y0; y < y1; ++y) {
        const float* ru = d.data() + std::max(y - 1, 0) * W;
        const float* rm = d.data() + y * W;
        const float* rd = d.data() + std::min(y + 1, h - 1) * W;
        float* p = pic.Pix.data() + y * W * 3;
        for (int x = 0; x < w; ++x) {
          const int l = std::max(x - 1, 0), r = std::min(x + 1, w - 1);
          p[3 * x + c] = p[3 * x + 1] + median9(ru[l], ru[x], ru[r], rm[l], rm[x], rm[r], rd[l], rd[x], rd[r]);
        }
      }
    });
  }
}

}  // namespace

void xtransChromaMedian(RGB& pic) {
  detail::Plane d;
  chromaMedian(pic, d);
}

namespace {

// The pixel passes of xtransFull. Checked selects the form that tests every
// neighbour against the picture's edges; the unchecked form serves pixels at
// least three away from every edge, where all lines, sites and G1 reads of
// the tables fall inside.
struct xtFullPass {
  const detail::Plane& P;
  const xtTables& t;
  int w, h;
  size_t W;

  bool inside(int x, int y) const { return x >= 0 && y >= 0 && x < w && y < h; }

  template <bool Checked>
  float green2(const detail::Plane& g1, int x, int y) const {
    const size_t at = y * W + x;
    const auto& lines = t.lines[(y % 6) * 6 + x % 6];
    auto G1 = [&](int xx, int yy) {
      if constexpr (Checked) {
        xx = std::clamp(xx, 0, w - 1);
        yy = std::clamp(yy, 0, h - 1);
      }
      return g1[static_cast<size_t>(yy) * W + static_cast<size_t>(xx)];
    };
    float sw = 0, swe = 0;
    bool used = false;
    for (const xtLine& ln : lines) {
      if constexpr (Checked) {
        if (!inside(x + ln.ax, y + ln.ay) || !inside(x + ln.bx, y + ln.by)) continue;
      }
      used = true;
      const float va = P[static_cast<size_t>(y + ln.ay) * W + static_cast<size_t>(x + ln.ax)];
      const float vb = P[static_cast<size_t>(y + ln.by) * W + static_cast<size_t>(x + ln.bx)];
      const int ux = ln.ux, uy = ln.uy;
      const float g0 = G1(x, y);
      float hh = std::fabs(va - vb) + std::fabs(g0 - G1(x - 2 * ux, y - 2 * uy)) +
                 std::fabs(G1(x + ux, y + uy) - G1(x - ux, y - uy)) + std::fabs(G1(x + 2 * ux, y + 2 * uy) - g0);
      hh = hh / (ln.na + ln.nb + 3);
      const float weight = 1.0f / (1e-6f + hh * hh);
      const float est = (va * ln.nb + vb * ln.na) / (ln.na + ln.nb);
      sw += weight;
      swe += weight * est;
    }
    return used ? swe / sw : g1[at];
  }

  // g2 is the output's interleaved pixels, G2 in their green channel.
  template <bool Checked>
  float chroma(const float* g2, int x, int y, int ti) const {
    const size_t at = y * W + x;
    const float gp = g2[at * 3 + 1];
    const float spread = 0.05f * std::fabs(gp);
    float sw = 0, sv = 0;
    for (const xtSite& s : t.sites[(y % 6) * 6 + x % 6][ti]) {
      if constexpr (Checked) {
        if (!inside(x + s.dx, y + s.dy)) continue;
      }
      const size_t n = static_cast<size_t>(y + s.dy) * W + static_cast<size_t>(x + s.dx);
      const float gn = g2[n * 3 + 1];
      const float weight = s.w / (std::fabs(gn - gp) + spread + 0.001f);
      sw += weight;
      sv += (P[n] - gn) * weight;
    }
    return sw > 0 ? gp + sv / sw : gp;
  }
};

}  // namespace

RGBPtr xtransFull(const raw::Image& img) {
  XTransPlane pl = xtransNorm(img);
  const auto& ch = pl.ch;
  detail::Plane& P = pl.P;
  const int w = static_cast<int>(img.Width), h = static_cast<int>(img.Height);
  const size_t W = static_cast<size_t>(w);
  auto out = NewRGBUninit(w, h);
  if (w == 0 || h == 0) return out;

  // Interpolate under the as-shot balance so that colour differences are
  // small on neutral detail; taken out again at the end.
  std::array<float, 3> wb = {1, 1, 1};
  const auto& as = img.AsShotWB;
  if (as[0] > 0 && as[1] > 0 && as[2] > 0) wb = {as[0] / as[1], 1, as[2] / as[1]};
  ParallelRows(h, [&](int y0, int y1) {
    for (int y = y0; y < y1; ++y) {
      const auto& chr = ch[y % 6];
      float* p = P.data() + y * W;
      for (int x = 0; x < w; ++x) p[x] *= wb[chr[x % 6]];
    }
  });

  const xtTables t = buildTables(ch);
  const xtFullPass pass{P, t, w, h, W};
  auto interior = [&](int x, int y) { return x >= 3 && y >= 3 && x + 3 < w && y + 3 < h; };

  // G1: green sites keep their value; the others take the mean of the green
  // pixels among their eight neighbours inside the picture.
  detail::Plane g1(P.size());
  ParallelRows(h, [&](int y0, int y1) {
    for (int y = y0; y < y1; ++y) {
      const auto& chr = ch[y % 6];
      for (int x = 0; x < w; ++x) {
        const size_t at = y * W + x;
        if (chr[x % 6] == 1) {
          g1[at] = P[at];
          continue;
        }
        float sum = 0;
        int n = 0;
        for (int dy = -1; dy <= 1; ++dy) {
          const int yy = y + dy;
          if (yy < 0 || yy >= h) continue;
          const auto& chn = ch[wrap6(yy)];
          for (int dx = -1; dx <= 1; ++dx) {
            const int xx = x + dx;
            if ((dx == 0 && dy == 0) || xx < 0 || xx >= w || chn[wrap6(xx)] != 1) continue;
            sum += P[static_cast<size_t>(yy) * W + static_cast<size_t>(xx)];
            ++n;
          }
        }
        g1[at] = n > 0 ? sum / static_cast<float>(n) : 0.0f;
      }
    }
  });

  // G2, the directional estimates weighted by how smooth each line is, goes
  // straight into the output's green channel.
  float* pix = out->Pix.data();
  ParallelRows(h, [&](int y0, int y1) {
    for (int y = y0; y < y1; ++y) {
      const auto& chr = ch[y % 6];
      for (int x = 0; x < w; ++x) {
        const size_t at = y * W + x;
        if (chr[x % 6] == 1) {
          pix[at * 3 + 1] = P[at];
        } else {
          pix[at * 3 + 1] = interior(x, y) ? pass.green2<false>(g1, x, y) : pass.green2<true>(g1, x, y);
        }
      }
    }
  });

  // Red and blue from colour differences of same-colour neighbours.
  ParallelRows(h, [&](int y0, int y1) {
    for (int y = y0; y < y1; ++y) {
      const auto& chr = ch[y % 6];
      float* o = pix + y * W * 3;
      for (int x = 0; x < w; ++x, o += 3) {
        const size_t at = y * W + x;
        const int c = chr[x % 6];
        const bool in = interior(x, y);
        for (int ti = 0; ti < 2; ++ti) {
          const int target = ti * 2;
          if (c == target) {
            o[target] = P[at];
          } else {
            o[target] = in ? pass.chroma<false>(pix, x, y, ti) : pass.chroma<true>(pix, x, y, ti);
          }
        }
      }
    }
  });

  // G1 is no longer needed: its plane holds the median's differences.
  chromaMedian(*out, g1);

  ParallelRows(h, [&](int y0, int y1) {
    float* o = out->Pix.data() + y0 * W * 3;
    for (size_t i = 0, n = static_cast<size_t>(y1 - y0) * W; i < n; ++i, o += 3) {
      o[0] /= wb[0];
      o[2] /= wb[2];
    }
  });
  return out;
}

}  // namespace pelorin::imgproc
