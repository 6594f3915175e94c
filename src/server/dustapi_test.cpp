// Dust endpoints: the packed mask reply, its engine label, the source
// without dust removal, and the triage and hair candidate answers, through
// the route table in process over a scratch library fed by the fake picture
// services.
#include "server/dustapi.h"

#include <gtest/gtest.h>

#include <random>

#include "base/json.h"
#include "nn/gpu.h"
#include "server/app.h"
#include "server/servicefakes.h"
#include "server/testing/apitest.h"

namespace pelorin::server {
namespace {

using apitest::errorBody;
using apitest::errorOf;

// A w x h picture of light grey film with an optional dark pixel.
imgproc::RGB grey(int w, int h, int darkX = -1, int darkY = -1) {
  imgproc::RGB p;
  p.W = w;
  p.H = h;
  p.Pix.assign(static_cast<size_t>(w) * h * 3, 0.6f);
  if (darkX >= 0) {
    float* px = &p.Pix[(static_cast<size_t>(darkY) * w + darkX) * 3];
    px[0] = px[1] = px[2] = 0.02f;
  }
  return p;
}

std::string hex(std::string_view b) {
  std::string out;
  static const char digits[] = "0123456789abcdef";
  for (unsigned char c : b) {
    if (!out.empty()) out += ' ';
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}


// The plain reading of the reply layout, bit by bit.
std::string packedByHand(const std::vector<uint8_t>& m, uint32_t W, uint32_t H) {
  std::string out(8 + (m.size() + 7) / 8, '\0');
  for (int i = 0; i < 4; ++i) {
    out[i] = static_cast<char>(W >> (8 * i));
    out[4 + i] = static_cast<char>(H >> (8 * i));
  }
  for (size_t i = 0; i < m.size(); ++i) {
    if (m[i]) out[8 + i / 8] = static_cast<char>(out[8 + i / 8] | (1 << (i % 8)));
  }
  return out;
}

TEST(PackDustMask, Layout) {
  struct Case {
    std::vector<uint8_t> mask;
    uint32_t W, H;
    std::string hex;
    uint64_t count;
  };
  const Case cases[] = {
      {{0, 0, 0, 0, 1, 0, 0, 0, 0}, 3, 3, "03 00 00 00 03 00 00 00 10 00", 1},
      {std::vector<uint8_t>(9, 1), 3, 3, "03 00 00 00 03 00 00 00 ff 01", 9},
      // Any non-zero byte is dust.
      {{0x80, 0x02, 0, 0xff, 0x10, 0, 0, 0x01}, 8, 1, "08 00 00 00 01 00 00 00 9b", 5},
      {{0}, 1, 1, "01 00 00 00 01 00 00 00 00", 0},
      {{}, 0, 0, "00 00 00 00 00 00 00 00", 0},
      {std::vector<uint8_t>(0, 0), 0, 7, "00 00 00 00 07 00 00 00", 0},
  };
  for (const auto& c : cases) {
    const PackedMask p = packDustMask(c.mask, c.W, c.H);
    EXPECT_EQ(hex(p.body), c.hex) << c.W << "x" << c.H;
    EXPECT_EQ(p.count, c.count) << c.W << "x" << c.H;
  }
  // Sizes across the eight-pixel blocks and large sides, against the plain
  // reading.
  std::mt19937 rng(7);
  const std::pair<uint32_t, uint32_t> sizes[] = {{1, 7}, {3, 5}, {17, 3}, {64, 2}, {1000, 7}, {70000, 1}};
  for (auto [W, H] : sizes) {
    std::vector<uint8_t> m(size_t{W} * H);
    uint64_t want = 0;
    for (auto& b : m) {
      b = (rng() % 3 == 0) ? static_cast<uint8_t>(rng() % 255 + 1) : 0;
      want += b != 0;
    }
    const PackedMask p = packDustMask(m, W, H);
    EXPECT_TRUE(p.body == packedByHand(m, W, H)) << W << "x" << H;
    EXPECT_EQ(p.count, want) << W << "x" << H;
  }
}

TEST(DustEngineLabel, Cases) {
  struct Case {
    std::string engine, hair;
    bool ai;
    std::string device, want;
  };
  const Case cases[] = {
      {"", "", false, "", "classic"},
      {"", "", true, "", "AI on CPU"},
      {"", "", true, "Radeon 780M", "AI on Radeon 780M"},
      {"classic", "", true, "Radeon 780M", "classic"},
      {"ai", "", false, "", "AI on CPU"},
      {"ai", "", false, "Arc A770", "AI on Arc A770"},
      {"AI", "", false, "", "classic"},
      {"other", "", true, "", "AI on CPU"},
      {"", "faint", false, "", "classic, + faint hairs"},
      {"ai", "experimental", true, "", "AI on CPU, experimental hair model"},
      {"classic", "Faint", false, "", "classic"},
      {"", "other", false, "", "classic"},
  };
  for (const auto& c : cases) {
    imgproc::DustOptions o;
    o.Engine = c.engine;
    o.Hair = c.hair;
    EXPECT_EQ(dustEngineLabel(o, c.ai, c.device), c.want) << c.engine << "/" << c.hair << "/" << c.ai;
  }
}

TEST(DustAsNegative, InvertsClampsAndKeepsInfrared) {
  imgproc::RGB p;
  p.W = 2;
  p.H = 1;
  p.Pix = {0.0f, 0.25f, 1.0f, 1.5f, -0.5f, 0.9f};
  p.IR = {0.3f, 0.7f};
  auto n = asNegative(p);
  EXPECT_EQ(n->W, 2);
  EXPECT_EQ(n->H, 1);
  EXPECT_EQ(n->Pix, (decltype(p.Pix){1.0f, 0.75f, 0.0f, 0.0f, 1.5f, 1.0f - 0.9f}));
  EXPECT_EQ(n->IR, p.IR);
  EXPECT_EQ(p.Pix[0], 0.0f);  // the given picture is untouched
}

struct Env : apitest::FakeEnv {
  Env() : FakeEnv("Dust") {}

  // A frame whose original decodes to pic, with its dust settings (and
  // mode, when given) stored.
  library::Frame add(const imgproc::RGB& pic, const imgproc::DustOptions& dust, const std::string& mode = "") {
    auto f = lib().AddFrame(rollId, "import", {{"a.jpg", "bytes", "", 0, false}});
    fake.put(lib().RawPath(f, f.files[0].name), pic);
    return lib().UpdateFrame(f.id, [&](library::Frame& g) {
      g.params.Dust = dust;
      if (!mode.empty()) g.params.Mode = mode;
      return true;
    });
  }
  http::Recorder get(const std::string& target) { return fx->call("GET", target); }
  http::Recorder post(const std::string& target, const std::string& body) { return fx->call("POST", target, body); }
};

// The label of the network engine on this machine.
std::string aiLabel() {
  const std::string gpu = nn::GPUName();
  return "AI on " + (gpu.empty() ? std::string("CPU") : gpu);
}

// The replies below expect the classic engine when none is asked for.
#define SKIP_WHEN_DUST_NETWORK_RUNS() \
  if (imgproc::DustAIAvailable()) GTEST_SKIP() << "the dust network runs here"

imgproc::DustOptions autoDust() {
  imgproc::DustOptions d;
  d.Auto = true;
  return d;
}

TEST(DustMaskReply, CachedFullResolutionMaskAndTheLabels) {
  SKIP_WHEN_DUST_NETWORK_RUNS();
  Env e;
  auto f = e.add(grey(3, 3), autoDust());
  ASSERT_NE(f.params.Mode, "pos");
  const std::vector<uint8_t> centre = {0, 0, 0, 0, 1, 0, 0, 0, 0};
  e.app().Dust().saveDust(3, 3, centre, f, f.params);
  ASSERT_TRUE(e.app().Dust().dustCached(f, f.params));

  struct Case {
    std::string query, label;
    bool cached;  // the answer is the stored mask
  };
  const Case cases[] = {
      {"", "classic, full resolution", true},
      {"?sensitivity=abc", "classic, full resolution", true},
      {"?sensitivity=inf", "classic, full resolution", true},
      {"?sensitivity=NaN", "classic, full resolution", true},
      {"?sensitivity=1e999", "classic, full resolution", true},
      {"?engine=&hair=", "classic, full resolution", true},
      {"?sensitivity=0", "classic, full resolution", true},  // the stored value
      {"?sensitivity=0.9", "classic", false},
      {"?sensitivity=%2B0.9", "classic", false},
      {"?engine=classic", "classic", false},
      {"?engine=ai", aiLabel(), false},
      {"?hair=faint", "classic, + faint hairs", false},
      {"?hair=experimental", "classic, experimental hair model", false},
      {"?engine=classic&hair=faint", "classic, + faint hairs", false},
  };
  for (const auto& c : cases) {
    auto rec = e.get("/api/frames/" + f.id + "/dustmask" + c.query);
    ASSERT_EQ(rec.Code(), 200) << c.query << rec.BodyText();
    EXPECT_EQ(rec.SentHeader().Get("Content-Type"), "application/octet-stream") << c.query;
    EXPECT_EQ(rec.SentHeader().Get("X-Engine"), c.label) << c.query;
    if (c.cached) {
      EXPECT_EQ(hex(rec.BodyText()), "03 00 00 00 03 00 00 00 10 00") << c.query;
      EXPECT_EQ(rec.SentHeader().Get("X-Count"), "1") << c.query;
    } else {
      // A plain grey picture has no dust of its own.
      EXPECT_EQ(hex(rec.BodyText()), "03 00 00 00 03 00 00 00 00 00") << c.query;
      EXPECT_EQ(rec.SentHeader().Get("X-Count"), "0") << c.query;
    }
  }
}

TEST(DustMaskReply, CachedMaskOnlyForStoredAutomaticRemovalOnNegatives) {
  SKIP_WHEN_DUST_NETWORK_RUNS();
  Env e;
  imgproc::DustOptions off;  // manual only
  const std::vector<uint8_t> centre = {0, 0, 0, 0, 1, 0, 0, 0, 0};
  auto manual = e.add(grey(3, 3), off);
  auto positive = e.add(grey(3, 3), autoDust(), "pos");
  for (const auto& f : {manual, positive}) {
    e.app().Dust().saveDust(3, 3, centre, f, f.params);
    auto rec = e.get("/api/frames/" + f.id + "/dustmask");
    ASSERT_EQ(rec.Code(), 200) << f.id;
    EXPECT_EQ(rec.SentHeader().Get("X-Engine"), "classic") << f.id;
    EXPECT_EQ(rec.SentHeader().Get("X-Count"), "0") << f.id;
  }
}

TEST(DustMaskReply, SpotsAndSizes) {
  Env e;
  // The long edge is fitted to 2000; the manual spot is painted.
  imgproc::DustOptions spots;
  spots.Spots = {{0.5, 0.5, 0.0}};
  auto f = e.add(grey(4000, 12), spots);
  auto rec = e.get("/api/frames/" + f.id + "/dustmask");
  ASSERT_EQ(rec.Code(), 200) << rec.BodyText();
  EXPECT_EQ(hex(rec.BodyText().substr(0, 8)), "d0 07 00 00 06 00 00 00");
  EXPECT_EQ(rec.BodyText().size(), 8u + 2000 * 6 / 8);
  EXPECT_EQ(rec.SentHeader().Get("X-Count"), "5");  // rho 1: the centre and its four neighbours
}

TEST(DustMaskReply, Failures) {
  Env e;
  auto rec = e.get("/api/frames/nope-001/dustmask");
  EXPECT_EQ(rec.Code(), 404);
  EXPECT_EQ(rec.BodyText(), errorBody("no such frame"));
  auto f = e.lib().AddFrame(e.rollId, "import", {{"a.jpg", "bytes", "", 0, false}});
  e.fake.onLoad = [](const std::string&) { throw base::Error("decoder exploded"); };
  rec = e.get("/api/frames/" + f.id + "/dustmask");
  EXPECT_EQ(rec.Code(), 500);
  EXPECT_NE(rec.BodyText().find("decoder exploded"), std::string::npos) << rec.BodyText();
}

TEST(DustSourceWithoutDust, UnhealedCachedAndOtherwiseTheProxy) {
  Env e;
  // The fake services' automatic detection marks the dark pixel and heals
  // it in the proxy; the source without dust removal keeps it.
  auto f = e.add(grey(8, 6, 3, 2), autoDust());
  auto [proxy, meta] = e.app().Cache().Proxy(f);
  f = *e.lib().Frame(f.id);
  EXPECT_GT(proxy->At(3, 2)[1], 0.5f);
  auto [src, srcMeta] = loadSourceProxyNoDust(e.app(), f);
  ASSERT_EQ(src->W, 8);
  EXPECT_EQ(src->At(3, 2)[1], 0.02f);
  const int loads = e.fake.loads.load();
  auto again = loadSourceProxyNoDust(e.app(), f).first;
  EXPECT_EQ(again.get(), src.get());
  EXPECT_EQ(e.fake.loads.load(), loads);
  EXPECT_TRUE(e.app().Cache().get(f.id + "/nodust/" + e.app().Cache().proxyKey(f), f.captured));

  // Nothing to heal: the proxy is the answer.
  auto plain = e.add(grey(8, 6, 3, 2), imgproc::DustOptions{});
  auto p = e.app().Cache().Proxy(plain).first;
  plain = *e.lib().Frame(plain.id);
  EXPECT_EQ(loadSourceProxyNoDust(e.app(), plain).first.get(), p.get());

  // Long edges above 2000 are fitted.
  auto big = e.add(grey(2600, 100), autoDust());
  auto b = loadSourceProxyNoDust(e.app(), big).first;
  EXPECT_EQ(b->W, 2000);
  EXPECT_EQ(b->H, 77);
}

// A body of n path points, alternating between x = 0.1 and x = 0.1 + dx.
std::string pathBody(size_t n, double dx) {
  std::string b = R"({"width": 0.01, "path": [)";
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) b += ",";
    b += "[" + std::to_string(0.1 + dx * static_cast<double>(i % 2)) + ", 0.5]";
  }
  return b + "]}";
}

TEST(DustTriage, RefusalsAndAnswers) {
  Env e;
  auto f = e.add(grey(300, 200), autoDust());
  const std::string url = "/api/frames/" + f.id + "/dust/triage";
  struct Case {
    std::string body;
    int code;
    std::string reply;  // an error text, or the whole reply; empty: any error reply
  };
  const std::string none = "draw a box or trace a line";
  const std::string nothing = R"({"spots":null,"pixels":0,"traced":false})";
  const Case cases[] = {
      {"{}", 400, errorBody(none)},
      {R"({"box": null})", 400, errorBody(none)},
      {R"({"path": [[0.1, 0.2]], "width": 0.01})", 400, errorBody(none)},
      {R"({"path": []})", 400, errorBody(none)},
      {"", 400, ""},
      {"[1,2]", 400, ""},
      {R"({"box": "x"})", 400, ""},
      {pathBody(10001, 0.001), 400, errorBody("path has too many points")},
      // 101 segments of the whole width: 101 x 300 px, over 100 long edges.
      {pathBody(102, 1), 400, errorBody("path is too long")},
      // Clean film: nothing in the box; the path is traced.
      {R"({"box": {"X": 0.1, "Y": 0.1, "W": 0.2, "H": 0.2}})", 200, nothing},
      {R"({"BOX": {"x": 0.1, "y": 0.1, "w": 0.2, "h": 0.2}})", 200, nothing},
      {R"({"box": {"X": -1e300, "Y": 1e300, "W": 1e300, "H": 0.2}})", 200, nothing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 80));
    auto rec = e.post(url, c.body);
    EXPECT_EQ(rec.Code(), c.code);
    if (c.reply.empty()) {
      EXPECT_NE(rec.BodyText().find("\"error\""), std::string::npos);
    } else {
      EXPECT_EQ(rec.BodyText(), c.reply + (c.code == 200 ? "\n" : ""));
    }
  }
  // A line over clean film: traced, discs of rr = 2 px every 1.6 px.
  auto rec = e.post(url, R"({"path": [[0.1, 0.5], [0.5, 0.5]], "width": 0})");
  ASSERT_EQ(rec.Code(), 200) << rec.BodyText();
  TriageResult res;
  base::json::Unmarshal(rec.BodyText(), res);
  EXPECT_TRUE(res.traced);
  EXPECT_EQ(res.pixels, 0);
  ASSERT_EQ(res.spots.size(), 77u);  // 0, 1.6, ..., 118.4 and the end point
  EXPECT_DOUBLE_EQ(res.spots[0].X, 0.1);
  EXPECT_DOUBLE_EQ(res.spots[0].R, 2.0 / 300);
  const std::string text = rec.BodyText();
  EXPECT_LT(text.find("\"spots\""), text.find("\"pixels\""));
  EXPECT_LT(text.find("\"pixels\""), text.find("\"traced\""));

  EXPECT_EQ(e.post("/api/frames/nope-001/dust/triage", "{}").Code(), 404);
  auto broken = e.lib().AddFrame(e.rollId, "import", {{"b.jpg", "bytes", "", 0, false}});
  rec = e.post("/api/frames/" + broken.id + "/dust/triage", R"({"path": [[0, 0], [1, 1]]})");
  EXPECT_EQ(rec.Code(), 500) << rec.BodyText();
}

TEST(DustHairs, Candidates) {
  SKIP_WHEN_DUST_NETWORK_RUNS();
  Env e;
  // Clean film: an empty list, never null.
  auto clean = e.add(grey(300, 200), autoDust());
  auto rec = e.post("/api/frames/" + clean.id + "/dust/hairs", "ignored, not JSON");
  EXPECT_EQ(rec.Code(), 200);
  EXPECT_EQ(rec.BodyText(), "{\"candidates\":[]}\n");
  // A speck the frame's settings leave alone is listed, with spots around
  // it; with automatic removal on, the frame's own mask covers it.
  auto manual = e.add(grey(300, 200, 150, 100), imgproc::DustOptions{});
  rec = e.post("/api/frames/" + manual.id + "/dust/hairs", "");
  ASSERT_EQ(rec.Code(), 200) << rec.BodyText();
  struct Reply {
    std::vector<HairCandidate> candidates;
    static const base::json::Record<Reply>& JSONRecord() {
      static const base::json::Record<Reply> r("Reply", {base::json::Field("candidates", &Reply::candidates)});
      return r;
    }
  } reply;
  base::json::Unmarshal(rec.BodyText(), reply);
  ASSERT_EQ(reply.candidates.size(), 1u) << rec.BodyText();
  const HairCandidate& c = reply.candidates[0];
  EXPECT_TRUE(c.likely);
  EXPECT_FALSE(c.hair);
  EXPECT_LE(c.box.X, 150 / 300.0);
  EXPECT_GE(c.box.X + c.box.W, 151 / 300.0);
  EXPECT_FALSE(c.spots.empty());
  auto healed = e.add(grey(300, 200, 150, 100), autoDust());
  rec = e.post("/api/frames/" + healed.id + "/dust/hairs", "");
  EXPECT_EQ(rec.BodyText(), "{\"candidates\":[]}\n");

  EXPECT_EQ(e.post("/api/frames/nope-001/dust/hairs", "").Code(), 404);
  auto broken = e.lib().AddFrame(e.rollId, "import", {{"b.jpg", "bytes", "", 0, false}});
  rec = e.post("/api/frames/" + broken.id + "/dust/hairs", "");
  EXPECT_EQ(rec.Code(), 500) << rec.BodyText();
}

TEST(DustDefectRecords, JSON) {
  TriageRequest req;
  base::json::Unmarshal(R"({"box":{"X":0.1,"Y":0.2,"W":0.3,"H":0.4},"path":[[1,2],[3,4]],"width":0.5})", req);
  ASSERT_TRUE(req.box);
  EXPECT_EQ(*req.box, (imgproc::Rect{0.1, 0.2, 0.3, 0.4}));
  EXPECT_EQ(req.path, (std::vector<std::array<double, 2>>{{1, 2}, {3, 4}}));
  EXPECT_EQ(req.width, 0.5);
  TriageResult res{{{0.5, 0.25, 0.01}}, 12, true};
  EXPECT_EQ(base::json::Marshal(res), R"({"spots":[{"x":0.5,"y":0.25,"r":0.01}],"pixels":12,"traced":true})");
  HairCandidate h;
  EXPECT_EQ(base::json::Marshal(h),
            R"({"spots":null,"box":{"X":0,"Y":0,"W":0,"H":0},"length":0,"pixels":0,"hair":false,"likely":false})");
}

}  // namespace
}  // namespace pelorin::server
