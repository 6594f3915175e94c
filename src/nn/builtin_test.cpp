// The model files built into this build (those of models/ when it was
// configured): each loads as its manifest entry says, is the file on disk
// byte for byte, and computes what PyTorch computed with the same weights.
// A net without a file keeps its fallback error. With no file in models/
// the per-file checks have nothing to look at and only the fallbacks are
// checked.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>

#include "base/file.h"
#include "base/json.h"
#include "base/sha256.h"
#include "base/testing/testutil.h"
#include "nn/models.h"
#include "nn/testing/builtin.h"
#include "nn/testing/kvnn.h"
#include "nn/testing/oracle.h"

namespace pelorin::nn {
namespace {

namespace fs = std::filesystem;
using pelorin::testutil::errorText;
using testing::builtIn;
using testing::stemOf;

const std::string kModels = std::string(PELORIN_SOURCE_DIR) + "/models";
const std::string kShipped = std::string(PELORIN_SOURCE_DIR) + "/testdata/nn/shipped";

// The seven nets: loader name, the loader, the side multiple its callers
// build inputs for.
struct net {
  std::string name;
  std::function<Model*()> load;
  int64_t align;
};

const std::vector<net>& nets() {
  static const std::vector<net> all = {
      {"dust", [] { return Dust(); }, 8},   {"dust v4b", [] { return DustModel("v4b"); }, 8},
      {"frame", [] { return Frame(); }, 16}, {"wb", [] { return WB(); }, 8},
      {"grain", [] { return Grain(); }, 4},  {"look", [] { return Look(); }, 32},
      {"orient", [] { return Orient(); }, 32},
  };
  return all;
}

std::string text(std::span<const uint8_t> b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); }

// The header of a KVNN file, compact: KVNN1, 3 bytes, u32 length, JSON.
std::string headerOf(std::span<const uint8_t> file) {
  const uint32_t n = uint32_t(file[8]) | uint32_t(file[9]) << 8 | uint32_t(file[10]) << 16 | uint32_t(file[11]) << 24;
  return base::json::Marshal(base::json::RawJSON{text(file.subspan(12, n))});
}

// sha256sum's answer for a file on disk.
std::string sha256sum(const std::string& path) {
  const std::string cmd = "sha256sum '" + path + "'";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return "";
  char buf[65] = {};
  const size_t n = std::fread(buf, 1, 64, p);
  ::pclose(p);
  return std::string(buf, n);
}

// What models/MANIFEST.json says of one file.
struct manifestEntry {
  std::string sha256;
  int64_t parameters = 0;
  base::json::RawJSON header;
  static const base::json::Record<manifestEntry>& JSONRecord() {
    static const base::json::Record<manifestEntry> r("manifestEntry", {
                                                                          base::json::Field("sha256", &manifestEntry::sha256),
                                                                          base::json::Field("parameters", &manifestEntry::parameters),
                                                                          base::json::Field("header", &manifestEntry::header),
                                                                      });
    return r;
  }
};

std::map<std::string, manifestEntry> manifest() {
  std::map<std::string, manifestEntry> m;
  base::json::UnmarshalAll(base::ReadFile(kModels + "/MANIFEST.json"), m);
  return m;
}

// A net is built in exactly when its file is in models/; the others keep
// the fallback error, every time they are asked.
TEST(BuiltIn, ExactlyTheFilesOfModels) {
  for (const char* env : {"KV_DUST_MODEL", "KV_WB_MODEL", "KV_GRAIN_MODEL"}) ::unsetenv(env);
  std::set<std::string> names;
  for (const builtinModel& m : builtinModels()) {
    EXPECT_TRUE(names.insert(std::string(m.name)).second) << m.name << " twice";
    EXPECT_TRUE(std::any_of(nets().begin(), nets().end(), [&](const net& n) { return n.name == m.name; })) << m.name;
  }
  for (const net& n : nets()) {
    const bool file = fs::exists(kModels + "/" + stemOf(n.name) + ".kvnn");
    EXPECT_EQ(builtIn(n.name), file) << n.name;
    if (file) {
      EXPECT_EQ(errorText([&] { builtinFile(n.name); }), "") << n.name;
      Model* m = nullptr;
      EXPECT_EQ(errorText([&] { m = n.load(); }), "") << n.name;
      EXPECT_NE(m, nullptr) << n.name;
      EXPECT_EQ(n.load(), m) << n.name << ": loaded once";
    } else {
      const std::string want = "nn: no built-in model " + n.name;
      EXPECT_EQ(errorText([&] { builtinFile(n.name); }), want);
      EXPECT_EQ(errorText([&] { n.load(); }), want);
      EXPECT_EQ(errorText([&] { n.load(); }), want) << "second call";
    }
  }
  EXPECT_EQ(errorText([] { builtinFile("dust-v4b"); }), "nn: no built-in model dust-v4b") << "names, not stems";
  OrientMeta meta;
  meta.Size = 7;
  if (builtIn("orient")) {
    ASSERT_NE(Orient(&meta), nullptr);
    EXPECT_EQ(meta.Size, 224);
    EXPECT_EQ(meta.Norm, "imagenet");
    EXPECT_EQ(meta.Mean, (std::vector<float>{0.485f, 0.456f, 0.406f}));
    EXPECT_EQ(meta.Std, (std::vector<float>{0.229f, 0.224f, 0.225f}));
  } else {
    EXPECT_THROW(Orient(&meta), base::Error);
    EXPECT_EQ(meta.Size, 0);
    EXPECT_TRUE(meta.Mean.empty());
  }
}

// Each built-in file is the file of models/ and of its manifest entry:
// same bytes, exact parameter count, the side multiple its callers use,
// the header the manifest records.
TEST(BuiltIn, FilesAgreeWithTheManifest) {
  if (builtinModels().empty()) return;  // nothing built in: nothing to compare
  const auto entries = manifest();
  for (const builtinModel& b : builtinModels()) {
    const std::string file = stemOf(b.name) + ".kvnn";
    SCOPED_TRACE(file);
    const auto it = entries.find(file);
    ASSERT_NE(it, entries.end()) << "no entry in models/MANIFEST.json";
    const manifestEntry& e = it->second;
    EXPECT_EQ(base::SHA256Hex(b.bytes), e.sha256);
    EXPECT_EQ(sha256sum(kModels + "/" + file), e.sha256);
    auto m = Load(b.bytes);
    EXPECT_EQ(int64_t(m->packed.size()), e.parameters);
    const auto n = std::find_if(nets().begin(), nets().end(), [&](const net& x) { return x.name == b.name; });
    EXPECT_EQ(m->Align(), n->align);
    EXPECT_EQ(headerOf(b.bytes), base::json::Marshal(e.header));
    CheckShape(*m, b.name);  // the shape the callers read
  }
}

// PyTorch's output for a seeded input, recorded from the same file by
// tools/train/roundtrip.py, against the runtime's.
TEST(BuiltIn, RoundTripWithPyTorch) {
  const auto records = testing::roundTrips(kShipped);
  for (const auto& r : records) {
    EXPECT_TRUE(fs::exists(kModels + "/" + r.stem + ".kvnn")) << r.stem << ": a record without its file";
  }
  for (const builtinModel& b : builtinModels()) {
    const std::string stem = stemOf(b.name);
    SCOPED_TRACE(stem);
    const auto r = std::find_if(records.begin(), records.end(), [&](const auto& x) { return x.stem == stem; });
    ASSERT_NE(r, records.end()) << "no round-trip record: run tools/train/roundtrip.py models/" << stem << ".kvnn";
    ASSERT_EQ(r->sha256, base::SHA256Hex(b.bytes))
        << "the record is of another file: run tools/train/roundtrip.py models/" << stem << ".kvnn";
    auto m = Load(b.bytes);
    EXPECT_EQ(int64_t(m->packed.size()), r->params);
    const auto in = testing::readFloats(kShipped + "/" + stem + ".in");
    const auto want = testing::readFloats(kShipped + "/" + stem + ".out");
    testing::expectClose(m->ForwardCPU(in, r->w, r->h), want, 1e-5, stem);
  }
}

}  // namespace
}  // namespace pelorin::nn
