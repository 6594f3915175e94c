// Member codecs: Zstandard frames checked against the zstd tool, the decode
// dispatch, the memory budget, tool runs and JPEG XL transcoding.
#include "archive/codec.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "base/error.h"
#include "base/testing/testutil.h"

namespace pelorin::archive {
namespace {

using pelorin::testutil::errorText;

using pelorin::testutil::readFile;
using pelorin::testutil::run;
using pelorin::testutil::TempDir;
using pelorin::testutil::writeFile;

std::string sample(size_t n) {
  // Compressible but not trivial: text-like with noise.
  std::string s = pelorin::testutil::randomBytes(n, 42);
  for (size_t i = 0; i < n; ++i) {
    if (i % 3 != 0) s[i] = static_cast<char>('a' + (i / 7) % 26);
  }
  return s;
}

TEST(Zstd, RoundTripAndZstdTool) {
  if (!pelorin::testutil::haveTool("zstd")) GTEST_SKIP() << "zstd is not installed";
  TempDir dir;
  for (size_t n : {size_t{0}, size_t{1}, size_t{100000}, size_t{3000000}}) {
    SCOPED_TRACE(n);
    const std::string data = sample(n);
    const std::string z = zstdBytes(data);
    EXPECT_EQ(unzstdBytes(z, static_cast<int64_t>(n)), data);
    EXPECT_EQ(decode("zstd", z, static_cast<int64_t>(n)), data);
    writeFile(dir / "m.zst", z);
    writeFile(dir / "orig", data);
    EXPECT_EQ(run("zstd -q -t " + dir / "m.zst"), 0);
    EXPECT_EQ(run("zstd -q -dc " + dir / "m.zst" + " | cmp -s - " + dir / "orig"), 0);
  }
}

TEST(Zstd, FramesOfTheZstdTool) {
  if (!pelorin::testutil::haveTool("zstd")) GTEST_SKIP() << "zstd is not installed";
  TempDir dir;
  const std::string data = sample(5000000);
  writeFile(dir / "orig", data);
  for (const std::string flags : {"-19", "--long", "-3 --no-check", "-1 -T2"}) {
    SCOPED_TRACE(flags);
    ASSERT_EQ(run("zstd -q -f " + flags + " " + dir / "orig" + " -o " + dir / "z"), 0);
    EXPECT_EQ(unzstdBytes(readFile(dir / "z"), static_cast<int64_t>(data.size())), data);
  }
  // Two frames back to back decode as one stream (as the tool reads them).
  const std::string two = zstdBytes("abc") + zstdBytes("def");
  EXPECT_EQ(unzstdBytes(two, 6), "abcdef");
}

TEST(Zstd, Limits) {
  const std::string data = sample(10000);
  const std::string z = zstdBytes(data);
  struct Case {
    int64_t limit;
    std::string err;
  } cases[] = {
      {10000, ""},
      {10001, ""},
      {9999, "compressed data is larger than the manifest says"},
      {0, "compressed data is larger than the manifest says"},
      {17179869185, "a file of 17179869185 bytes is more than an archive holds"},
      {-1, "a file of -1 bytes is more than an archive holds"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(errorText([&] { unzstdBytes(z, c.limit); }), c.err) << c.limit;
  }
  // A frame holding fewer bytes than the size is returned as it is.
  EXPECT_EQ(decode("zstd", zstdBytes("abc"), 10), "abc");
}

TEST(Zstd, MemoryBudget) {
  EXPECT_GT(memoryBudget(), 0);
  EXPECT_LE(memoryBudget(), int64_t{16} << 30);
  ScopedMemoryBudget budget(1 << 20);
  // A tiny frame that claims much more than the budget is refused before
  // anything is decoded.
  const std::string zeros = zstdBytes(std::string(4 << 20, '\0'));
  EXPECT_LT(zeros.size(), 1000u);
  EXPECT_EQ(errorText([&] { unzstdBytes(zeros, 4 << 20); }),
            "a file of 4194304 bytes is too large to unpack in this computer's memory");
  EXPECT_EQ(unzstdBytes(zstdBytes("small"), 1 << 20), "small");
}

TEST(Zstd, DamagedFrames) {
  const std::string data = sample(200000);
  const std::string z = zstdBytes(data);
  // Cut anywhere or garbled: an error, never a crash or a silent success.
  for (size_t cut : {size_t{1}, size_t{4}, size_t{10}, z.size() / 2, z.size() - 1}) {
    EXPECT_NE(errorText([&] { unzstdBytes(z.substr(0, cut), 200000); }), "") << cut;
  }
  std::string bad = z;
  bad[bad.size() / 2] ^= 0x55;
  EXPECT_NE(errorText([&] { unzstdBytes(bad, 200000); }), "");
  EXPECT_NE(errorText([&] { unzstdBytes("not a zstd frame", 100); }), "");
  EXPECT_TRUE(base::Is(
      [&] {
        try {
          unzstdBytes(z.substr(0, z.size() - 1), 200000);
        } catch (const base::Error& e) {
          return e;
        }
        return base::Error("none");
      }(),
      base::ErrUnexpectedEOF));
}

TEST(Decode, Dispatch) {
  EXPECT_EQ(decode("store", "as is", 5), "as is");
  EXPECT_EQ(errorText([] { decode("lzma", "x", 1); }), "unknown codec \"lzma\"");
  EXPECT_EQ(errorText([] { decode("tiff-px", "KVPX", 1); }), "tiff-px: bad header");
  EXPECT_EQ(ErrCodecNotApplicable.Text(), "codec not applicable");
}

TEST(Zstd, ConcurrentEncoders) {
  // The shared compressor serves several threads, one at a time.
  std::vector<std::thread> ts;
  std::atomic<int> ok{0};
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        const std::string d = sample(50000 + static_cast<size_t>(t * 1000 + i));
        if (unzstdBytes(zstdBytes(d), static_cast<int64_t>(d.size())) == d) ok++;
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok.load(), 20);
}

// ---- Tools ----

class Tools : public ::testing::Test {
 protected:
  TempDir dir;
  std::string script(const std::string& name, const std::string& body) {
    const std::string p = dir / name;
    writeFile(p, "#!/bin/sh\n" + body);
    ::chmod(p.c_str(), 0755);
    return p;
  }
};

TEST_F(Tools, RunToolArgumentsOutputAndCleanup) {
  // A descriptor this process holds without close-on-exec must not reach
  // the tool.
  writeFile(dir / "marker", "m");
  const int held = ::open((dir / "marker").c_str(), O_RDONLY);
  ASSERT_GE(held, 3);
  // The tool sees: input path, output path, extra arguments; its input file
  // is private (0600) and its work folder goes afterwards.
  const std::string tool = script("echoargs",
                                  "stat -c %a \"$1\" > \"$2\"\n"
                                  "echo \"$1|$2|$3|$4\" | sed 's|/pelorin-jxl-[^/]*/|/W/|g' >> \"$2\"\n"
                                  "cat \"$1\" >> \"$2\"\n"
                                  "echo \"$(dirname \"$1\")\" > " + dir / "workdir" + "\n"
                                  "if [ -e /proc/self/fd/" + std::to_string(held) + " ]; then echo leaked; else echo closed; fi >> \"$2\"\n");
  const std::string out = runTool(tool, "payload", ".jpg", ".jxl", {"-e", "7"});
  ::close(held);
  const char* tmpEnv = std::getenv("TMPDIR");
  const std::string tmp = tmpEnv != nullptr && *tmpEnv != '\0' ? tmpEnv : "/tmp";
  EXPECT_EQ(out, "600\n" + tmp + "/W/in.jpg|" + tmp + "/W/out.jxl|-e|7\npayloadclosed\n");
  std::string work = readFile(dir / "workdir");
  work.pop_back();
  EXPECT_FALSE(std::filesystem::exists(work));
}

TEST_F(Tools, RunToolFailures) {
  const std::string failing = script("failing", "echo 'bad input' >&2\necho more\nexit 3\n");
  EXPECT_EQ(errorText([&] { runTool(failing, "x", ".jpg", ".jxl", {}); }), "failing: bad input\nmore\n");
  EXPECT_EQ(errorText([&] { runTool(dir / "absent-tool", "x", ".jpg", ".jxl", {}); }),
            "absent-tool: no such file or directory");
  // A tool that writes no output file: the read error comes back.
  const std::string silent = script("silent", "exit 0\n");
  EXPECT_TRUE(errorText([&] { runTool(silent, "x", ".jpg", ".jxl", {}); }).find("no such file") != std::string::npos);
}

TEST_F(Tools, RunToolTimeLimitKillsTheGroup) {
  // The tool starts a child that would outlive it; both are killed.
  const std::string stuck = script("stuck", "sleep 300 &\necho $! > " + dir / "child" + "\nwait\n");
  EXPECT_EQ(errorText([&] { runTool(stuck, "x", ".jpg", ".jxl", {}, std::chrono::milliseconds(300)); }),
            "stuck: timed out after 300ms");
  std::string pid = readFile(dir / "child");
  ASSERT_FALSE(pid.empty());
  pid.pop_back();
  // Gone, or a zombie waiting for its reaper. The kill is sent before
  // runTool returns but a loaded machine may take a moment to carry it out.
  std::string stat;
  for (int i = 0; i < 500; ++i) {
    stat = readFile("/proc/" + pid + "/stat");
    if (stat.empty() || stat.find(") Z ") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(stat.empty() || stat.find(") Z ") != std::string::npos) << stat;
}

TEST_F(Tools, LookupJXL) {
  const std::string only = dir / "only";
  std::filesystem::create_directory(only);
  writeFile(only + "/cjxl", "");
  const std::string both = dir / "both";
  std::filesystem::create_directory(both);
  writeFile(both + "/cjxl", "");
  writeFile(both + "/djxl", "");
  const std::string bin = dir / "bin";
  std::filesystem::create_directory(bin);
  script("bin/cjxl", "");
  script("bin/djxl", "");
  const std::string half = dir / "half";
  std::filesystem::create_directory(half);
  script("half/cjxl", "");

  struct Case {
    const char* dir;
    std::string path;
    std::string cjxl, djxl;
  } cases[] = {
      {both.c_str(), bin, both + "/cjxl", both + "/djxl"},
      {only.c_str(), bin, bin + "/cjxl", bin + "/djxl"},  // only cjxl there: the search path
      {"", bin, bin + "/cjxl", bin + "/djxl"},
      {nullptr, "relative:" + half + ":" + bin, half + "/cjxl", bin + "/djxl"},
      {nullptr, half, "", ""},
      {only.c_str(), "", "", ""},
  };
  for (const auto& c : cases) {
    const JXLTools t = lookupJXL(c.dir, c.path.c_str());
    EXPECT_EQ(t.cjxl, c.cjxl) << c.path;
    EXPECT_EQ(t.djxl, c.djxl) << c.path;
  }
}

// ---- JPEG XL ----

class JXL : public ::testing::Test {
 protected:
  void SetUp() override {
    if (findJXL().cjxl.empty()) GTEST_SKIP() << "libjxl-tools (cjxl, djxl) are not installed";
  }
  TempDir dir;
};

std::vector<std::string> jpegCorpus(const TempDir& dir) {
  std::vector<std::string> files;
  const std::string testdata = "/usr/share/libjxl-testdata/jxl";
  std::error_code ec;
  for (const auto& e : std::filesystem::recursive_directory_iterator(testdata, ec)) {
    const std::string p = e.path().string();
    if (p.ends_with(".jpg")) files.push_back(p);
  }
  // Made here with libjpeg-turbo's tools: sampling 1x1 and 2x2, progressive.
  if (pelorin::testutil::haveTool("cjpeg") && pelorin::testutil::haveTool("jpegtran")) {
    const std::string ppm = dir / "in.ppm";
    std::string img = "P6\n61 37\n255\n";
    const std::string px = pelorin::testutil::randomBytes(61 * 37 * 3, 5);
    for (size_t i = 0; i < px.size(); ++i) img += static_cast<char>((i / 3 % 61) * 4 + (px[i] & 7));
    writeFile(ppm, img);
    if (run("cjpeg -sample 1x1 -outfile " + dir / "s11.jpg " + ppm) == 0) files.push_back(dir / "s11.jpg");
    if (run("cjpeg -sample 2x2 -outfile " + dir / "s22.jpg " + ppm) == 0) files.push_back(dir / "s22.jpg");
    if (run("jpegtran -progressive -outfile " + dir / "prog.jpg " + dir / "s22.jpg") == 0) {
      files.push_back(dir / "prog.jpg");
    }
    // With an ICC profile (APP2) and an EXIF block (APP1) after SOI.
    const std::string icc = readFile("/usr/share/libjxl-testdata/jxl/color_management/sRGB-D2700.icc");
    const std::string base = readFile(dir / "s11.jpg");
    if (!icc.empty() && icc.size() < 60000 && base.size() > 2) {
      const auto segment = [](char marker, const std::string& body) {
        const size_t len = body.size() + 2;
        return std::string{'\xff', marker, static_cast<char>(len >> 8), static_cast<char>(len & 0xff)} + body;
      };
      const std::string exif = std::string("Exif\0\0MM\0*\0\0\0\x08\0\0\0\0\0\0", 20);
      const std::string app =
          segment('\xe1', exif) + segment('\xe2', std::string("ICC_PROFILE\0\x01\x01", 14) + icc);
      writeFile(dir / "icc.jpg", base.substr(0, 2) + app + base.substr(2));
      files.push_back(dir / "icc.jpg");
    }
  }
  return files;
}

TEST_F(JXL, LosslessRoundTripThroughSystemDjxl) {
  const auto files = jpegCorpus(dir);
  ASSERT_GE(files.size(), 5u);
  int identical = 0;
  bool sawExif = false, sawICC = false;
  for (const auto& f : files) {
    SCOPED_TRACE(f);
    const std::string jpeg = readFile(f);
    const std::string jxl = jxlEncodeJPEG(jpeg);
    // The system djxl, run by hand, rebuilds the identical JPEG, or fails:
    // djxl 0.7 cannot rebuild a JPEG whose blue channel alone is
    // subsampled, which the codec choice's decode test then catches. It
    // never gives other bytes.
    writeFile(dir / "m.jxl", jxl);
    std::filesystem::remove(dir / "back.jpg");
    if (run("djxl " + dir / "m.jxl " + dir / "back.jpg --quiet >/dev/null 2>&1") != 0) {
      EXPECT_NE(f.find("rgb_subsample_blue"), std::string::npos);
      EXPECT_EQ(errorText([&] { decode("jxl-jpeg", jxl, static_cast<int64_t>(jpeg.size())); }).rfind("djxl: ", 0), 0u);
      continue;
    }
    EXPECT_EQ(run("cmp -s " + dir / "back.jpg '" + f + "'"), 0);
    EXPECT_EQ(decode("jxl-jpeg", jxl, static_cast<int64_t>(jpeg.size())), jpeg);
    ++identical;
    sawExif |= jpeg.find("Exif") != std::string::npos;
    sawICC |= jpeg.find("ICC_PROFILE") != std::string::npos;
  }
  EXPECT_GE(identical, static_cast<int>(files.size()) - 1);
  EXPECT_TRUE(sawExif);
  EXPECT_TRUE(sawICC);
}

TEST_F(JXL, NotAJPEG) {
  const std::string err = errorText([] { jxlEncodeJPEG("this is not a JPEG at all"); });
  EXPECT_EQ(err.rfind("cjxl: ", 0), 0u) << err;
}

}  // namespace
}  // namespace pelorin::archive
