#include "nn/nn.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <thread>
#include <tuple>

#include "base/cpu.h"
#include "base/error.h"
#include "nn/testing/kvnn.h"
#include "nn/testing/nets.h"
#include "nn/testing/oracle.h"

namespace pelorin::nn {
namespace {

namespace fs = std::filesystem;
using testing::kvnnFile;
using testing::readFloats;
using testing::unetHeader;

std::string loadError(const std::string& file) {
  try {
    Load(file);
  } catch (const base::Error& e) {
    return e.what();
  }
  return "";
}

std::vector<float> zeros(size_t n) { return std::vector<float>(n, 0.0f); }

const std::string kSeq34 = R"({"arch":"seq","cin":3,"cout":4,"ops":[{"t":"conv","ci":3,"co":4}]})";

TEST(Load, EdgeCases) {
  int ch3 = 0;
  const std::string unet3 = unetHeader("u", 3, 2, {4, 5, 6}, &ch3);
  // The same U-Net with its conv list one short and one long.
  std::string short3 = unet3;
  short3.replace(short3.find("[4,2]"), 5, "");
  short3.replace(short3.rfind(",]"), 2, "]");
  std::string long3 = unet3;
  long3.replace(long3.rfind("]}"), 2, ",[4,2]]}");
  std::string noArch = unetHeader("u", 1, 1, {2, 3});
  int noArchFloats = 0;
  unetHeader("u", 1, 1, {2, 3}, &noArchFloats);

  struct Case {
    std::string name;
    std::string file;
    std::string want;  // "" = loads
  };
  const std::vector<Case> cases = {
      {"11 bytes", std::string("KVNN1\0\0\0\0\0\0", 11), "nn: not an KVNN model"},
      {"empty", "", "nn: not an KVNN model"},
      {"wrong magic", kvnnFile(kSeq34, zeros(112)).replace(0, 4, "KVNM"), "nn: not an KVNN model"},
      {"version 2", kvnnFile(kSeq34, zeros(112), '2'), "nn: not an KVNN model"},
      {"truncated header", kvnnFile(kSeq34, {}).substr(0, 30), "nn: truncated header"},
      {"huge header length", std::string("KVNN1\0\0\0\xff\xff\xff\xff{}", 14), "nn: truncated header"},
      {"truncated weights", kvnnFile(kSeq34, zeros(111)), "nn: truncated weights"},
      {"truncated biases", kvnnFile(kSeq34, zeros(110)) + "\1\2", "nn: truncated weights"},
      {"exact", kvnnFile(kSeq34, zeros(112)), ""},
      {"trailing bytes", kvnnFile(kSeq34, zeros(112)) + "trailing", ""},
      {"bad json", kvnnFile("{\"arch\":", {}), "unexpected end of JSON input"},
      {"json trailing text", kvnnFile("{} x", {}), "invalid character 'x' after top-level value"},
      {"no arch", kvnnFile(noArch, zeros(noArchFloats)), ""},
      {"unknown arch", kvnnFile(R"({"arch":"rnn"})", {}), "nn: unknown arch \"rnn\""},
      {"ch 3, 11 convs", kvnnFile(unet3, zeros(ch3)), ""},
      {"ch 3, 10 convs", kvnnFile(short3, zeros(ch3)), "nn: unexpected layer list"},
      {"ch 3, 12 convs", kvnnFile(long3, zeros(ch3 + 4 * 2 * 9 + 2)), "nn: unexpected layer list"},
      {"ch 1", kvnnFile(R"({"ch":[4],"convs":[[1,4],[4,4],[4,1]]})", {}), "nn: unexpected layer list"},
      {"seq after 32",
       kvnnFile(R"({"arch":"seq","cin":3,"cout":24,"ops":[{"t":"conv","ci":3,"co":32},{"t":"conv","ci":16,"co":24}]})",
                {}),
       "nn: seq conv 16->24 after 32 channels"},
      {"seq co 0", kvnnFile(R"({"arch":"seq","cin":3,"cout":0,"ops":[{"t":"conv","ci":3,"co":0}]})", {}),
       "nn: seq conv 3->0 after 3 channels"},
      {"seq unknown op", kvnnFile(R"({"arch":"seq","cin":3,"cout":4,"ops":[{"t":"dense"}]})", {}),
       "nn: unknown seq op \"dense\""},
      {"seq 18 vs cout 4",
       kvnnFile(R"({"arch":"seq","cin":3,"cout":4,"ops":[{"t":"conv","ci":3,"co":18}]})", zeros(3 * 18 * 9 + 18)),
       "nn: seq model must end in a conv to cout channels"},
      {"seq no conv", kvnnFile(R"({"arch":"seq","cin":3,"cout":3,"ops":[{"t":"pool"}]})", {}),
       "nn: seq model must end in a conv to cout channels"},
      {"seq pool last",
       kvnnFile(R"({"arch":"seq","cin":3,"cout":4,"ops":[{"t":"conv","ci":3,"co":4},{"t":"pool"}]})", zeros(112)),
       ""},
      {"seq ignores convs",
       kvnnFile(R"({"arch":"seq","cin":3,"cout":4,"convs":[[1]],"ops":[{"t":"conv","ci":3,"co":4}]})", zeros(112)),
       ""},
      // Lists that disagree with the topology, and counts out of range.
      {"unet pair mismatch", kvnnFile(R"({"cin":1,"cout":1,"ch":[2,3],"convs":[[1,2],[2,2],[2,3],[3,3],[5,2],[2,2],[2,9]]})", {}),
       "nn: conv 6 is 2->9, want 2->1"},
      {"unet short entry", kvnnFile(R"({"cin":1,"cout":1,"ch":[2,3],"convs":[[1,2],[2,2],[2,3],[3],[5,2],[2,2],[2,1]]})", {}),
       "nn: unexpected layer list"},
      {"unet zero width", kvnnFile(R"({"cin":1,"cout":1,"ch":[0,3],"convs":[[1,0],[0,0],[0,3],[3,3],[3,0],[0,0],[0,1]]})", {}),
       "nn: channel count 0 out of range"},
      {"unet negative cin", kvnnFile(R"({"cin":-3,"cout":1,"ch":[2,3],"convs":[[-3,2],[2,2],[2,3],[3,3],[5,2],[2,2],[2,1]]})", {}),
       "nn: channel count -3 out of range"},
      {"unet huge", kvnnFile(R"({"cin":1,"cout":1,"ch":[2,4097],"convs":[[1,2],[2,2],[2,4097],[4097,4097],[4099,2],[2,2],[2,1]]})", {}),
       "nn: channel count 4097 out of range"},
      {"seq huge co", kvnnFile(R"({"arch":"seq","cin":3,"cout":5000,"ops":[{"t":"conv","ci":3,"co":5000}]})", {}),
       "nn: channel count 5000 out of range"},
      {"seq zero cin", kvnnFile(R"({"arch":"seq","cin":0,"cout":4,"ops":[{"t":"conv","ci":0,"co":4}]})", {}),
       "nn: channel count 0 out of range"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(loadError(c.file), c.want) << c.name;
  }
}

TEST(Load, FieldsAndPacking) {
  std::vector<float> w(112 + 4 * 2 * 9 + 2);
  for (size_t i = 0; i < w.size(); ++i) w[i] = float(i);
  auto m = Load(kvnnFile(
      R"({"name":"n","arch":"seq","cin":3,"cout":2,"extra":1,"ops":[{"t":"conv","ci":3,"co":4,"relu":true},{"t":"pool"},{"t":"conv","ci":4,"co":2}]})",
      w));
  EXPECT_EQ(m->Name, "n");
  EXPECT_EQ(m->Arch, "seq");
  EXPECT_EQ(m->Cin, 3);
  EXPECT_EQ(m->Cout, 2);
  EXPECT_EQ(m->pools, 1);
  ASSERT_EQ(m->convs.size(), 2u);
  EXPECT_EQ(m->convs[0].woff, 0);
  EXPECT_EQ(m->convs[0].boff, 108);
  EXPECT_EQ(m->convs[1].woff, 112);
  EXPECT_EQ(m->convs[1].boff, 112 + 72);
  EXPECT_EQ(m->packed, w);
  ASSERT_EQ(m->ops.size(), 3u);
  EXPECT_TRUE(m->ops[0].relu);
  EXPECT_TRUE(m->ops[1].pool);
  EXPECT_EQ(m->ops[2].conv, 1);
  EXPECT_FALSE(m->ops[2].relu);
  EXPECT_EQ(m->Align(), 2);
  EXPECT_EQ(m->OutSize(9), 4);
  auto u = Load(kvnnFile(unetHeader("u", 1, 1, {2, 3, 4}), zeros(10000)));
  EXPECT_EQ(u->Align(), 4);
  EXPECT_EQ(u->OutSize(9), 9);
}

// A one-conv "seq" net 1->1 with the given nine taps and bias.
std::unique_ptr<Model> oneConv(const std::vector<float>& taps, float bias, bool relu) {
  std::vector<float> w = taps;
  w.push_back(bias);
  std::string h = std::string(R"({"arch":"seq","cin":1,"cout":1,"ops":[{"t":"conv","ci":1,"co":1,"relu":)") +
                  (relu ? "true" : "false") + "}]}";
  return Load(kvnnFile(h, w));
}

TEST(ForwardCPU, HandBuiltModels) {
  // A 4x3 ramp with negative values.
  const std::vector<float> in = {1, -2, 3, -4, 5, -6, 7, -8, 9, -10, 11, -12};
  struct Case {
    std::string name;
    std::vector<float> taps;
    float bias;
    bool relu;
    std::vector<float> want;
  };
  const std::vector<Case> cases = {
      {"identity", {0, 0, 0, 0, 1, 0, 0, 0, 0}, 0, false, in},
      {"bias only", {0, 0, 0, 0, 0, 0, 0, 0, 0}, 2.5f, false, std::vector<float>(12, 2.5f)},
      {"rectifier", {0, 0, 0, 0, -1, 0, 0, 0, 0}, 0, true, {0, 2, 0, 4, 0, 6, 0, 8, 0, 10, 0, 12}},
      // The tap above the centre (dy = -1) takes the pixel above: a
      // cross-correlation, not a mirrored convolution; zero padding on top.
      {"tap above", {0, 1, 0, 0, 0, 0, 0, 0, 0}, 0, false, {0, 0, 0, 0, 1, -2, 3, -4, 5, -6, 7, -8}},
      // The tap right of the centre takes the pixel to the right.
      {"tap right", {0, 0, 0, 0, 0, 1, 0, 0, 0}, 1, false, {-1, 4, -3, 1, -5, 8, -7, 1, -9, 12, -11, 1}},
  };
  for (const auto& c : cases) {
    auto m = oneConv(c.taps, c.bias, c.relu);
    EXPECT_EQ(m->ForwardCPU(in, 4, 3), c.want) << c.name;
  }
}

TEST(ForwardCPU, Pooling) {
  // 5x3 pools to 2x1: the odd last column and row are dropped.
  std::vector<float> in(15);
  for (int i = 0; i < 15; ++i) in[i] = float((i * 7) % 11);
  // rows: 0 7 3 10 6 / 2 9 5 1 8 / 4 0 7 3 10
  EXPECT_EQ(pool2(in, 1, 5, 3), (std::vector<float>{9, 10}));
  // Two channels of 2x2, pooled with negative values.
  EXPECT_EQ(pool2(std::vector<float>{-1, -2, -3, -4, 5, 6, 7, -8}, 2, 2, 2), (std::vector<float>{-1, 7}));
  // A model: pool then identity.
  auto m = Load(kvnnFile(R"({"arch":"seq","cin":1,"cout":1,"ops":[{"t":"pool"},{"t":"conv","ci":1,"co":1}]})",
                         {0, 0, 0, 0, 1, 0, 0, 0, 0, 0}));
  EXPECT_EQ(m->ForwardCPU(std::vector<float>{1, 2, 3, 4, 5, 6, 7, 8}, 4, 2), (std::vector<float>{6, 8}));
}

TEST(ForwardCPU, UpcatOrder) {
  // Two deep planes of 1x1 and one skip plane of 2x2: the deep planes come
  // first, each enlarged by nearest neighbour, then the skip copy.
  EXPECT_EQ(upcat(std::vector<float>{7, 8}, 2, 1, 1, std::vector<float>{1, 2, 3, 4}, 1),
            (std::vector<float>{7, 7, 7, 7, 8, 8, 8, 8, 1, 2, 3, 4}));
  // 2x1 deep into 4x2.
  EXPECT_EQ(upcat(std::vector<float>{1, 2}, 1, 2, 1, std::vector<float>{}, 0),
            (std::vector<float>{1, 1, 2, 2, 1, 1, 2, 2}));
}

// A U-Net of ch [1,1] whose convolutions pass the map through: the output is
// the first channel after the decoder conv [2,1], whose taps pick the deep
// (first) or skip (second) channel. With the rectifier on the way, positive
// input survives; the deep path shows the pooled, enlarged map.
TEST(ForwardCPU, UNetPathsThroughUpcat) {
  auto build = [](bool deep) {
    std::vector<float> w;
    auto ident = [&](int ci, int pick) {
      for (int c = 0; c < ci; ++c)
        for (int t = 0; t < 9; ++t) w.push_back(c == pick && t == 4 ? 1.0f : 0.0f);
      w.push_back(0);  // bias
    };
    ident(1, 0);              // enc 0: [1,1]
    ident(1, 0);              //        [1,1]
    ident(1, 0);              // enc 1: [1,1]
    ident(1, 0);              //        [1,1]
    ident(2, deep ? 0 : 1);   // dec 0: [2,1]
    ident(1, 0);              //        [1,1]
    ident(1, 0);              // out:   [1,1]
    return Load(kvnnFile(unetHeader("t", 1, 1, {1, 1}), w));
  };
  const std::vector<float> in = {1, 2, 3, 4, 5, 6, 7, 8};  // 4x2
  EXPECT_EQ(build(false)->ForwardCPU(in, 4, 2), in);
  EXPECT_EQ(build(true)->ForwardCPU(in, 4, 2), (std::vector<float>{6, 6, 8, 8, 6, 6, 8, 8}));
}

TEST(Infer, InputChecks) {
  int floats = 0;
  const std::string h4 = unetHeader("u4", 3, 2, {2, 2, 2, 2}, &floats);
  auto u = Load(kvnnFile(h4, zeros(floats)));
  EXPECT_EQ(u->Align(), 8);
  try {
    u->Infer(zeros(100 * 64 * 3), 100, 64);
    ADD_FAILURE() << "100x64 accepted";
  } catch (const base::Error& e) {
    EXPECT_STREQ(e.what(), "nn: bad input 100x64 (len 19200, align 8)");
  }
  struct Bad {
    int w, h;
    size_t len;
    std::string want;
  };
  const std::vector<Bad> bad = {
      {96, 64, 96 * 64 * 3 - 1, "nn: bad input 96x64 (len 18431, align 8)"},
      {96, 60, 96 * 60 * 3, "nn: bad input 96x60 (len 17280, align 8)"},
      {-8, -8, 192, "nn: bad input -8x-8 (len 192, align 8)"},
  };
  for (const auto& b : bad) {
    try {
      u->Infer(zeros(b.len), b.w, b.h);
      ADD_FAILURE() << b.want;
    } catch (const base::Error& e) {
      EXPECT_EQ(std::string(e.what()), b.want);
    }
  }
  auto out = u->Infer(zeros(96 * 64 * 3), 96, 64);
  EXPECT_EQ(out.size(), size_t(2 * 96 * 64));

  // Five poolings take 128x128 to 4x4.
  std::string ops = R"({"arch":"seq","cin":3,"cout":3,"ops":[{"t":"conv","ci":3,"co":2,"relu":true})";
  for (int i = 0; i < 5; ++i) ops += R"(,{"t":"pool"})";
  ops += R"(,{"t":"conv","ci":2,"co":3}]})";
  auto s = Load(kvnnFile(ops, std::vector<float>(3 * 2 * 9 + 2 + 2 * 3 * 9 + 3, 0.5f)));
  EXPECT_EQ(s->Align(), 32);
  EXPECT_EQ(s->OutSize(128), 4);
  EXPECT_EQ(s->Infer(zeros(128 * 128 * 3), 128, 128).size(), size_t(3 * 4 * 4));
}

// Runs the PyTorch script into a fresh folder; "" when torch is missing.
std::string torchNets() {
  static const std::string dir = [] {
    if (std::system("/usr/bin/python3 -c 'import torch' >/dev/null 2>&1") != 0) return std::string();
    fs::path d = fs::temp_directory_path() / ("nn_torch_" + std::to_string(::getpid()));
    fs::create_directories(d);
    std::string cmd = "/usr/bin/python3 " + std::string(PELORIN_SOURCE_DIR) + "/src/nn/testing/torchnets.py '" +
                      d.string() + "'";
    if (std::system(cmd.c_str()) != 0) return std::string();
    return d.string();
  }();
  return dir;
}

using testing::expectClose;

TEST(Oracle, PyTorchNets) {
  std::string dir = torchNets();
  if (dir.empty()) GTEST_SKIP() << "python3-torch not installed";
  std::ifstream manifest(dir + "/manifest.txt");
  std::string name;
  int w, h;
  int64_t params;
  int n = 0;
  while (manifest >> name >> w >> h >> params) {
    ++n;
    auto m = Load(base::ReadFile(dir + "/" + name + ".kvnn"));
    EXPECT_EQ(int64_t(m->packed.size()), params) << name;
    auto in = readFloats(dir + "/" + name + ".in");
    auto want = readFloats(dir + "/" + name + ".out");
    expectClose(m->ForwardCPU(in, w, h), want, 1e-5, name);
  }
  EXPECT_EQ(n, 9);
}

TEST(Oracle, BuiltInFigures) {
  std::string dir = torchNets();
  if (dir.empty()) GTEST_SKIP() << "python3-torch not installed";
  struct Want {
    std::string name;
    size_t params;
    int64_t align;
  };
  const std::vector<Want> wants = {{"dust", 385985, 8},  {"frame", 254629, 16}, {"wb", 120773, 8},
                                   {"grain", 266163, 4}, {"look", 123418, 32},  {"orient", 9238916, 32}};
  for (const auto& wnt : wants) {
    auto m = Load(base::ReadFile(dir + "/" + wnt.name + ".kvnn"));
    EXPECT_EQ(m->packed.size(), wnt.params) << wnt.name;
    EXPECT_EQ(m->Align(), wnt.align) << wnt.name;
  }
}

// The result does not depend on the number of workers.
TEST(ForwardCPU, SameOnAnyProcessorCount) {
  int floats = 0;
  std::string h = unetHeader("u", 2, 3, {4, 6, 5}, &floats);
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> dist(-1, 1);
  std::vector<float> w(floats);
  for (auto& v : w) v = dist(rng);
  auto m = Load(kvnnFile(h, w));
  std::vector<float> in(2 * 16 * 12);
  for (auto& v : in) v = dist(rng);
  std::vector<float> one;
  {
    base::ScopedProcessorCount pin(1);
    one = m->ForwardCPU(in, 16, 12);
  }
  base::ScopedProcessorCount pin(5);
  EXPECT_EQ(m->ForwardCPU(in, 16, 12), one);
}

TEST(Parallel, RunsEveryIndexOnceAndRethrows) {
  base::ScopedProcessorCount pin(4);
  std::vector<std::atomic<int>> hits(100);
  parallel(100, [&](int i) { hits[size_t(i)]++; });
  for (auto& h : hits) EXPECT_EQ(h.load(), 1);
  EXPECT_THROW(parallel(10, [](int i) {
                 if (i == 3) throw base::Error("boom");
               }),
               base::Error);
  parallel(0, [](int) { FAIL(); });
}

// The oneDNN path against the plain loops on every built-in architecture and
// the small odd ones (channel counts that are not a multiple of oneDNN's
// channel blocks, few input channels), at each net's small size and, but for
// the widest net, at twice its width. Both sum float32 products in their own order, so they agree to
// the tolerance of the PyTorch oracle above, not bit for bit.
TEST(ForwardCPU, MatchesExactOnEveryArchitecture) {
  for (const auto& spec : testing::allNets()) {
    auto m = testing::build(spec, 11);
    // The wide net runs once: its plain loops take seconds.
    for (int scale = 1; scale <= (spec.floats > 1000000 ? 1 : 2); ++scale) {
      const int w = spec.w * scale, h = spec.h;
      const auto in = testing::randomInput(size_t(w) * size_t(h) * size_t(m->Cin), 5);
      const auto want = m->ForwardExact(in, w, h);
      ASSERT_EQ(want.size(), size_t(m->Cout) * size_t(m->OutSize(w)) * size_t(m->OutSize(h))) << spec.name;
      expectClose(m->ForwardCPU(in, w, h), want, 1e-5, spec.name + " x" + std::to_string(scale));
    }
  }
}

// Plans are kept per shape and thread count: shapes taken in turn, more of
// them than are kept, on different thread counts, each give what a model
// that never saw another shape gives, and a shape run again gives the same
// bits (no state left in a reused arena).
TEST(ForwardCPU, PlansPerShapeAndThreadCount) {
  int floats = 0;
  const std::string h = unetHeader("u", 3, 2, {8, 16, 12}, &floats);
  auto model = [&] {
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> dist(-0.5f, 0.5f);
    std::vector<float> w(floats);
    for (auto& v : w) v = dist(rng);
    return Load(kvnnFile(h, w));
  };
  struct Run {
    int w, h, threads;
  };
  std::vector<Run> runs;
  for (int i = 0; i < 10; ++i) runs.push_back({8 + 4 * i, 12, 1 + i % 3});
  for (int i = 0; i < 10; ++i) runs.push_back({8 + 4 * (9 - i), 12, 1 + i % 3});
  auto shared = model();
  std::map<std::tuple<int, int, int>, std::vector<float>> first;
  for (const Run& r : runs) {
    const auto in = testing::randomInput(size_t(r.w) * size_t(r.h) * 3, unsigned(r.w));
    base::ScopedProcessorCount pin(r.threads);
    auto got = shared->ForwardCPU(in, r.w, r.h);
    const std::string what = std::to_string(r.w) + "x" + std::to_string(r.h) + " on " + std::to_string(r.threads);
    EXPECT_EQ(got, model()->ForwardCPU(in, r.w, r.h)) << what;
    auto [it, fresh] = first.emplace(std::make_tuple(r.w, r.h, r.threads), got);
    if (!fresh) {
      EXPECT_EQ(got, it->second) << what << " again";
    }
  }
}

// Several threads running several shapes through one model at once, while
// its plans are being made and reused (run under TSan by the "threads"
// label).
TEST(ForwardCPU, ConcurrentShapes) {
  auto m = testing::build(testing::allNets()[0], 4);  // dust
  const std::vector<int> widths = {16, 24, 32};
  std::vector<std::vector<float>> inputs, want;
  for (int w : widths) {
    inputs.push_back(testing::randomInput(size_t(w) * 16 * 3, unsigned(w)));
    want.push_back(m->ForwardExact(inputs.back(), w, 16));
  }
  std::vector<std::vector<float>> got(6 * 2);
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int r = 0; r < 2; ++r) {
        const size_t k = size_t(t + r) % widths.size();
        got[size_t(t * 2 + r)] = m->ForwardCPU(inputs[k], widths[k], 16);
      }
    });
  }
  for (auto& t : threads) t.join();
  for (int t = 0; t < 6; ++t) {
    for (int r = 0; r < 2; ++r) {
      const size_t k = size_t(t + r) % widths.size();
      expectClose(got[size_t(t * 2 + r)], want[k], 1e-5, "thread " + std::to_string(t));
    }
  }
}

// Several models inferring from several threads at once (run under TSan by
// the "threads" label).
TEST(Infer, ConcurrentModels) {
  int f1 = 0, f2 = 0;
  std::string h1 = unetHeader("a", 3, 1, {3, 4}, &f1);
  std::string h2 = unetHeader("b", 3, 2, {2, 3, 4}, &f2);
  std::vector<float> w1(f1), w2(f2);
  for (int i = 0; i < f1; ++i) w1[i] = float((i * 37) % 19 - 9) / 10;
  for (int i = 0; i < f2; ++i) w2[i] = float((i * 29) % 17 - 8) / 10;
  auto a = Load(kvnnFile(h1, w1));
  auto b = Load(kvnnFile(h2, w2));
  std::vector<float> in(3 * 16 * 8);
  for (size_t i = 0; i < in.size(); ++i) in[i] = float(i % 7) / 7;
  // The first Infer looks for a device once; do that on this thread, since
  // an OpenCL driver loaded from a short-lived worker may leave its signal
  // stack behind under the sanitizers.
  const auto wantA = a->Infer(in, 16, 8);
  const auto wantB = b->Infer(in, 16, 8);
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int r = 0; r < 3; ++r) {
        Model& m = t % 2 == 0 ? *a : *b;
        auto out = m.Infer(in, 16, 8);
        if (out == (t % 2 == 0 ? wantA : wantB)) ok++;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 18);
}

}  // namespace
}  // namespace pelorin::nn
