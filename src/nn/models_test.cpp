#include "nn/models.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/file.h"
#include "base/sha256.h"
#include "nn/embed.h"
#include "base/testing/testutil.h"
#include "nn/testing/builtin.h"
#include "nn/testing/kvnn.h"
#include "nn/testing/nets.h"

namespace pelorin::nn {
namespace {

using pelorin::testutil::errorText;
using testing::builtIn;
using testing::missingNetError;

namespace fs = std::filesystem;

const std::string kTorchUnet = std::string(PELORIN_SOURCE_DIR) + "/testdata/nn/torch_unet.kvnn";

// A file in a fresh temporary folder.
class TempFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("nn_models_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string file(const std::string& name, const std::string& content) {
    std::string p = (dir_ / name).string();
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  fs::path dir_;
};

using LoadModel = TempFiles;

// A small U-Net file of the given shape (all weights 0.5).
std::string unetFile(int cin, int cout) {
  int floats = 0;
  const std::string header = testing::unetHeader("small", cin, cout, {4, 6}, &floats);
  return testing::kvnnFile(header, std::vector<float>(size_t(floats), 0.5f));
}

// A small "seq" file of 3 input channels ending in cout channels.
std::string seqFile(int cout) {
  int floats = 0;
  const std::string header = testing::seqHeader("small", 3, {4, 0, -cout}, &floats);
  return testing::kvnnFile(header, std::vector<float>(size_t(floats), 0.5f));
}

// The replacement variable: a readable file is used even when invalid; an
// unreadable one, or an empty or unset variable, means the built-in file,
// or its absence.
TEST_F(LoadModel, ReplacementVariable) {
  const std::string text = file("notes.txt", "just some text\n");
  const std::string wb = file("wb.kvnn", unetFile(3, 5));
  struct Case {
    std::string name;
    const char* value;  // nullptr: unset
    std::string want;   // "" = loads
  };
  const std::string builtin = missingNetError("wb");
  const std::vector<Case> cases = {
      {"unset", nullptr, builtin},
      {"empty", "", builtin},
      {"missing file", "/nonexistent/model.kvnn", builtin},
      {"folder", "/", builtin},
      {"text file", text.c_str(), "nn: not an KVNN model"},
      {"wb shape", wb.c_str(), ""},
  };
  for (const auto& c : cases) {
    if (c.value == nullptr) {
      ::unsetenv("KV_TEST_MODEL");
    } else {
      ::setenv("KV_TEST_MODEL", c.value, 1);
    }
    loaded l = loadModel("KV_TEST_MODEL", "wb");
    EXPECT_EQ(l.err ? std::string(l.err->what()) : "", c.want) << c.name;
    EXPECT_EQ(l.model != nullptr, c.want.empty()) << c.name;
  }
  ::unsetenv("KV_TEST_MODEL");
}

// The replaceable nets must have the shape their callers read: a readable
// file of any other shape is refused with its own error (the built-in file
// is not tried), and nets without an outside file take any shape.
TEST_F(LoadModel, ShapeOfReplacement) {
  struct Case {
    std::string net;
    std::string content;
    std::string want;  // "" = loads
  };
  const std::string tooFew = testing::kvnnFile(testing::unetHeader("small", 3, 1, {4, 6}), {0.5f});
  const std::vector<Case> cases = {
      {"dust", unetFile(3, 1), ""},
      {"wb", unetFile(3, 5), ""},
      {"grain", unetFile(3, 3), ""},
      {"dust", unetFile(3, 5), "nn: dust model must be a unet 3->1"},
      {"dust", unetFile(2, 1), "nn: dust model must be a unet 3->1"},
      {"dust", seqFile(1), "nn: dust model must be a unet 3->1"},
      {"wb", unetFile(3, 3), "nn: wb model must be a unet 3->5"},
      {"wb", unetFile(4, 5), "nn: wb model must be a unet 3->5"},
      {"wb", seqFile(5), "nn: wb model must be a unet 3->5"},
      {"grain", unetFile(3, 1), "nn: grain model must be a unet 3->3"},
      {"grain", seqFile(3), "nn: grain model must be a unet 3->3"},
      // A file the runtime cannot read keeps the runtime's error.
      {"dust", tooFew, "nn: truncated weights"},
      // The built-in-only names check nothing here.
      {"frame", unetFile(2, 3), ""},
      {"dust v4b", seqFile(4), ""},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    const std::string path = file("net" + std::to_string(i) + ".kvnn", c.content);
    ::setenv("KV_TEST_MODEL", path.c_str(), 1);
    loaded l = loadModel("KV_TEST_MODEL", c.net);
    EXPECT_EQ(l.err ? std::string(l.err->what()) : "", c.want) << c.net << " case " << i;
    EXPECT_EQ(l.model != nullptr, c.want.empty()) << c.net << " case " << i;
    // The file's identity is known whether or not it loaded.
    EXPECT_EQ(l.sha256, base::SHA256Hex(c.content)) << c.net << " case " << i;
  }
  ::unsetenv("KV_TEST_MODEL");
}

TEST_F(TempFiles, WBTextFileErrorIsKept) {
  ::setenv("KV_WB_MODEL", file("wb.txt", "hello").c_str(), 1);
  EXPECT_EQ(errorText([] { WB(); }), "nn: not an KVNN model");
  // The file changes, the kept error does not.
  fs::copy_file(kTorchUnet, dir_ / "wb.txt", fs::copy_options::overwrite_existing);
  EXPECT_EQ(errorText([] { WB(); }), "nn: not an KVNN model");
}

TEST(Loaders, WBMissingFileGivesBuiltIn) {
  ::setenv("KV_WB_MODEL", "/nonexistent/wb.kvnn", 1);
  Model* m = nullptr;
  EXPECT_EQ(errorText([&] { m = WB(); }), missingNetError("wb"));
  if (builtIn("wb")) {
    EXPECT_EQ(m->packed.size(), Load(builtinFile("wb"))->packed.size());
  }
}

TEST_F(TempFiles, DustModelIdentity) {
  const std::string content = unetFile(3, 1);
  ::setenv("KV_DUST_MODEL", file("dust.kvnn", content).c_str(), 1);
  Model* d = Dust();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->Name, "small");
  EXPECT_EQ(DustModel(""), d);
  EXPECT_EQ(DustModel("v4"), d);
  EXPECT_EQ(Dust(), d);
  // The variable names the default net's file only.
  const std::string v4b = missingNetError("dust v4b");
  EXPECT_EQ(errorText([] { EXPECT_NE(DustModel("v4b"), Dust()); }), v4b);
  // The identity is that of the bytes loaded, and stays with the loaded net.
  EXPECT_EQ(DustSHA256(""), base::SHA256Hex(content));
  EXPECT_EQ(DustSHA256("v4"), base::SHA256Hex(content));
  std::string v4bSHA;
  EXPECT_EQ(errorText([&] { v4bSHA = DustSHA256("v4b"); }), v4b);
  if (builtIn("dust v4b")) {
    EXPECT_EQ(v4bSHA, base::SHA256Hex(builtinFile("dust v4b")));
  }
  EXPECT_TRUE(DustLoads(""));
  EXPECT_EQ(DustLoads("v4b"), builtIn("dust v4b"));
  file("dust.kvnn", unetFile(3, 1) + "trailing");
  EXPECT_EQ(DustSHA256(""), base::SHA256Hex(content));
}

// The real loaders keep a shape error like any load error, and the dust
// identity is not given for a net that is not used.
TEST_F(TempFiles, DustWrongShapeIsKept) {
  ::setenv("KV_DUST_MODEL", file("dust.kvnn", unetFile(3, 5)).c_str(), 1);
  EXPECT_EQ(errorText([] { Dust(); }), "nn: dust model must be a unet 3->1");
  EXPECT_EQ(errorText([] { DustSHA256(""); }), "nn: dust model must be a unet 3->1");
  EXPECT_FALSE(DustLoads(""));
  file("dust.kvnn", unetFile(3, 1));
  EXPECT_EQ(errorText([] { Dust(); }), "nn: dust model must be a unet 3->1");
}

// Concurrent first callers wait for one load and all get the same model.
TEST_F(TempFiles, ConcurrentFirstCalls) {
  ::setenv("KV_GRAIN_MODEL", file("grain.kvnn", unetFile(3, 3)).c_str(), 1);
  std::vector<Model*> got(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([&, i] { got[size_t(i)] = Grain(); });
  for (auto& t : threads) t.join();
  for (Model* m : got) EXPECT_EQ(m, got[0]);
  EXPECT_NE(got[0], nullptr);
}

TEST(OrientMetaParse, HeaderKeys) {
  const std::string header =
      R"({"name":"orient","arch":"seq","size":224,"norm":"imagenet","mean":[0.485,0.456,0.406],)"
      R"("std":[0.229,0.224,0.225],"classes":["upright","cw90","cw180","cw270"]})";
  std::string file = "KVNN1";
  file.append(3, '\0');
  const auto n = static_cast<uint32_t>(header.size());
  for (int i = 0; i < 4; ++i) file += static_cast<char>((n >> (8 * i)) & 0xff);
  file += header;
  OrientMeta m = parseOrientMeta(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(file.data()), file.size()));
  EXPECT_EQ(m.Size, 224);
  EXPECT_EQ(m.Norm, "imagenet");
  EXPECT_EQ(m.Mean, (std::vector<float>{0.485f, 0.456f, 0.406f}));
  EXPECT_EQ(m.Std, (std::vector<float>{0.229f, 0.224f, 0.225f}));
  EXPECT_THROW(parseOrientMeta(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(file.data()), 14)),
               base::Fault);
}

}  // namespace
}  // namespace pelorin::nn

// The built-in files go in through this same path.
PELORIN_NN_EMBED(test_fixture, PELORIN_NN_EMBED_FIXTURE)

namespace pelorin::nn {
namespace {

std::string sha256(const std::string& path) {
  std::string cmd = "sha256sum '" + path + "'";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return "";
  char buf[65] = {};
  size_t n = std::fread(buf, 1, 64, p);
  ::pclose(p);
  return std::string(buf, n);
}

TEST_F(TempFiles, EmbeddedBytesHashToTheFile) {
  auto bytes = PELORIN_NN_EMBEDDED(test_fixture);
  const std::string copy = file("embedded.kvnn", std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  const std::string want = sha256(PELORIN_NN_EMBED_FIXTURE);
  ASSERT_EQ(want.size(), 64u);
  EXPECT_EQ(sha256(copy), want);
  auto m = Load(bytes);
  EXPECT_EQ(m->Name, "odd_unet2");
}

}  // namespace
}  // namespace pelorin::nn
