/*
 * Exercises the learned styles at three levels: sniffing and decoding uploads, the list file on
 * disk, and the HTTP routes on a fake library with a fake clock. Decoding is checked against
 * hand-computed 16-bit values and against the output of djpeg and heif-convert. The route tests
 * build an Env, add a frame with a synthetic picture and upload an edit made from the server's own
 * render, so that learning has a real match to find. Temporary folders keep the list-file tests
 * apart, and several tests read the seed files in the source tree.
 */
#include "server/styles.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/json.h"
#include "base/testing/testutil.h"
#include "imgproc/heif.h"
#include "server/testing/apitest.h"

namespace pelorin::server {
namespace {

using namespace std::chrono_literals;
using testutil::readFile;
using testutil::TempDir;
using testutil::writeFile;

// The span only points into the string. Passing a temporary is fine within one call, since it
// lives to the end of the full expression and decodeUpload returns its own picture.
std::span<const uint8_t> bytesOf(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

std::string seed(const std::string& name) {
  return readFile(std::string(PELORIN_SOURCE_DIR) + "/testdata/fuzz/server/styleupload/" + name);
}

// An empty result means the bytes were decoded. Only base::Error is turned into text; another
// exception type fails the test.
std::string decodeError(const std::string& bytes) {
  try {
    decodeUpload(bytesOf(bytes));
  } catch (const base::Error& e) {
    return e.Text();
  }
  return "";
}

// VmHWM is the highest resident memory the process has had, in kB, and it does not fall again.
// That is why the test using it has to run before the ones that decode pictures.
int64_t peakKiB() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoll(line.substr(6));
  }
  return -1;
}

// Runs first in this binary, so the process's peak is still its own.
TEST(DecodeUpload, AHugeDeclaredPictureIsRefusedBeforeDecoding) {
  EXPECT_EQ(decodeError(seed("too_large.png")), "the picture is too large (100000x100000)");
  // A JPEG header claiming 60000 x 60000 in a few bytes.
  std::string jpeg = seed("grey.jpg");
  // FF C0 starts the frame header. Two bytes of marker, two of length and one of precision put the
  // height at offsets 5 and 6 and the width at 7 and 8; EA 60 is 60000.
  const size_t sof = jpeg.find("\xFF\xC0");
  ASSERT_NE(sof, std::string::npos);
  jpeg[sof + 5] = '\xEA', jpeg[sof + 6] = '\x60', jpeg[sof + 7] = '\xEA', jpeg[sof + 8] = '\x60';
  EXPECT_EQ(decodeError(jpeg), "the picture is too large (60000x60000)");
  // The decoded pictures would need gigabytes, so a peak under 100 MiB shows that the refusals
  // came before any pixel buffer was filled.
  EXPECT_LT(peakKiB(), 100 * 1024);
}

TEST(SniffUpload, ByContentOnly) {
  struct Case {
    std::string bytes;
    UploadKind kind;
  };
  // The HEIF rows give the length 4 explicitly because the literal begins with NUL bytes. The
  // refused rows each miss by one thing: an unlisted brand, a box other than ftyp, or a signature
  // one byte short.
  const Case cases[] = {
      {"\xFF\xD8\xFF", UploadKind::JPEG},
      {"\x89PNG\r\n\x1A\n", UploadKind::PNG},
      {std::string("\0\0\0\x18", 4) + "ftypheic", UploadKind::HEIF},
      {std::string("\0\0\0\x18", 4) + "ftypmif1", UploadKind::HEIF},
      {std::string("\0\0\0\x18", 4) + "ftypmsf1", UploadKind::HEIF},
      {std::string("\0\0\0\x18", 4) + "ftypavif", UploadKind::Unknown},
      {std::string("\0\0\0\x18", 4) + "ftypisom", UploadKind::Unknown},
      {std::string("\0\0\0\x18", 4) + "moovheic", UploadKind::Unknown},
      {"\x89PNG\r\n\x1A", UploadKind::Unknown},
      {"\xFF", UploadKind::Unknown},
      {"GIF89a", UploadKind::Unknown},
      {"", UploadKind::Unknown},
  };
  for (const auto& c : cases) EXPECT_EQ(sniffUpload(bytesOf(c.bytes)), c.kind) << base::Sprintf("%q", c.bytes);
  EXPECT_EQ(decodeError("GIF89a..."), "image: unknown format");
}

TEST(RGBFromImage, PNGSamplesScaledTo16BitsWithPremultipliedAlpha) {
  struct Case {
    std::string name;
    int channels, depth;
    std::vector<uint16_t> sample;  // one pixel
    std::array<uint32_t, 3> want;  // 16-bit values
  };
  // 8-bit values are widened by 257, so 200 is 51400 and alpha 128 is 32896. A full channel under
  // that alpha gives the alpha itself, which is why 32896 stands alone in the half-transparent
  // row.
  const Case cases[] = {
      {"grey 8", 1, 8, {200}, {51400, 51400, 51400}},
      {"grey 16", 1, 16, {1234}, {1234, 1234, 1234}},
      {"grey+alpha 8", 2, 8, {200, 128}, {51400 * 32896 / 65535, 51400 * 32896 / 65535, 51400 * 32896 / 65535}},
      {"rgb 8", 3, 8, {255, 1, 0}, {65535, 257, 0}},
      {"rgb 16", 3, 16, {65535, 1000, 7}, {65535, 1000, 7}},
      {"rgba 8 half", 4, 8, {255, 100, 0, 128}, {32896, 25700 * 32896 / 65535, 0}},
      {"rgba 8 clear", 4, 8, {255, 255, 255, 0}, {0, 0, 0}},
      {"rgba 16", 4, 16, {65535, 1000, 0, 32768}, {32768, 1000 * 32768 / 65535, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    imgproc::detail::PNGImage img;
    img.W = 1, img.H = 1, img.Channels = c.channels, img.Depth = c.depth;
    // Fills just the buffer that matches the depth, as rgbFromImage picks Pix8 or Pix16 by it.
    for (uint16_t v : c.sample) {
      if (c.depth == 8) img.Pix8.push_back(static_cast<uint8_t>(v));
      else img.Pix16.push_back(v);
    }
    auto pic = rgbFromImage(img);
    ASSERT_EQ(pic->Pix.size(), 3u);
    for (int j = 0; j < 3; ++j) EXPECT_FLOAT_EQ(pic->Pix[j], c.want[j] / 65535.0f) << j;
  }
}

// Every colour type of PNG through libpng, as files: the picture holds the
// stored values, not linearised, a palette gives its colours with tRNS.
TEST(DecodeUpload, EveryPNGColourType) {
  auto px = [](const imgproc::RGBPtr& p, int x, int y) { return p->At(x, y); };
  // Expected float for a stored 8-bit value, taking the same 257 and 65535 steps as the decoder,
  // so exact comparison is possible.
  auto v8 = [](int v) { return static_cast<float>(v * 257) / 65535.0f; };
  auto grey8 = decodeUpload(bytesOf(seed("grey8.png")));
  EXPECT_FLOAT_EQ(px(grey8, 2, 1)[0], v8(121));
  EXPECT_EQ(px(grey8, 2, 1)[0], px(grey8, 2, 1)[2]);
  auto grey16 = decodeUpload(bytesOf(seed("grey16.png")));
  EXPECT_FLOAT_EQ(px(grey16, 3, 2)[1], 48002 / 65535.0f);
  auto pal = decodeUpload(bytesOf(seed("palette.png")));
  EXPECT_EQ(px(pal, 0, 0), (std::array<float, 3>{1, 0, 0}));  // index 0, opaque
  const float half = 32896 / 65535.0f;                          // alpha 128
  EXPECT_EQ(px(pal, 1, 0), (std::array<float, 3>{0, half, 0}));
  EXPECT_EQ(px(pal, 2, 0), (std::array<float, 3>{v8(10), v8(20), v8(30)}));  // no tRNS entry: opaque
  auto rgba = decodeUpload(bytesOf(seed("rgba8.png")));
  EXPECT_FLOAT_EQ(px(rgba, 0, 0)[0], half);
  // The integer division must come before the float one to repeat the truncation in premul: 25700
  // * 32896 / 65535 is 12900, not 12900.39.
  EXPECT_FLOAT_EQ(px(rgba, 0, 0)[1], (25700u * 32896u / 65535u) / 65535.0f);
  auto ga = decodeUpload(bytesOf(seed("greyalpha.png")));
  // The same for grey 200 under alpha 80: the alpha widens to 20560 and the result is 16125.
  EXPECT_FLOAT_EQ(px(ga, 1, 0)[0], (51400u * (80u * 257u) / 65535u) / 65535.0f);
}

// Returns what the command prints to standard output, read until the pipe ends, with binary bytes
// kept as they are.
std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  pclose(p);
  return out;
}

// The binary PPM/PGM that djpeg writes: header, then 8-bit samples.
std::vector<uint8_t> pnmSamples(const std::string& pnm, int& w, int& h, int& channels) {
  std::istringstream in(pnm);
  std::string magic;
  int maxv;
  in >> magic >> w >> h >> maxv;
  // Exactly one whitespace byte separates the header from the samples. Leaving it in the stream
  // would shift every sample by one.
  in.get();
  channels = magic == "P6" ? 3 : 1;
  std::vector<uint8_t> out(static_cast<size_t>(w) * h * channels);
  in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(out.size()));
  return out;
}

TEST(DecodeUpload, JPEGMatchesDjpegWithinOneCode) {
  TempDir dir;
  // A 4:4:4 colour JPEG (no chroma upsampling to differ in) and a grey one.
  const std::string ppm = dir / "in.ppm";
  {
    std::ofstream out(ppm, std::ios::binary);
    out << "P6\n40 30\n255\n";
    // A fixed seed gives the same noise on every run, so a failure can be repeated.
    std::mt19937 rng(3);
    for (int i = 0; i < 40 * 30 * 3; ++i) out.put(static_cast<char>(rng() % 256));
  }
  ASSERT_EQ(std::system(("cjpeg -sample 1x1 -quality 85 " + ppm + " > " + dir / "c.jpg").c_str()), 0);
  for (const std::string& file : {dir / "c.jpg", std::string(PELORIN_SOURCE_DIR) +
                                                     "/testdata/fuzz/server/styleupload/grey.jpg"}) {
    SCOPED_TRACE(file);
    int w, h, ch;
    // The integer DCT and no smoothing are asked for explicitly, so the reference does not depend
    // on djpeg's defaults.
    auto want = pnmSamples(run("djpeg -dct int -nosmooth -pnm '" + file + "'"), w, h, ch);
    auto pic = decodeUpload(bytesOf(readFile(file)));
    ASSERT_EQ(pic->W, w);
    ASSERT_EQ(pic->H, h);
    int worst = 0;
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        for (int j = 0; j < 3; ++j) {
          // Turns the float back into an 8-bit code, so the difference is counted in codes.
          // Rounding matters here, as truncation could add a code of error by itself.
          const int got = static_cast<int>(std::lround(pic->At(x, y)[j] * 255));
          // A grey reference has one sample a pixel, and all three colours of the decoded picture
          // are compared with it.
          const int ref = want[(static_cast<size_t>(y) * w + x) * ch + (ch == 3 ? j : 0)];
          worst = std::max(worst, std::abs(got - ref));
        }
      }
    }
    EXPECT_LE(worst, 1);
  }
}

TEST(DecodeUpload, HEICGivesLibheifsOwnSamplesUnlinearised) {
  TempDir dir;
  const std::string heic = std::string(PELORIN_SOURCE_DIR) + "/testdata/fuzz/server/styleupload/seed.heic";
  if (std::system(("heif-convert '" + heic + "' " + dir / "out.png" + " > /dev/null 2>&1").c_str()) != 0) {
    GTEST_SKIP() << "heif-convert (libheif-examples) missing";
  }
  auto ours = decodeUpload(bytesOf(readFile(heic)));
  // The reference PNG goes through decodeUpload too, so this test leans on the PNG tests above for
  // its correctness.
  auto ref = decodeUpload(bytesOf(readFile(dir / "out.png")));
  ASSERT_EQ(ours->W, ref->W);
  ASSERT_EQ(ours->H, ref->H);
  // The tolerance lets a sample differ by one 8-bit code but not by two.
  for (size_t i = 0; i < ours->Pix.size(); ++i) ASSERT_NEAR(ours->Pix[i], ref->Pix[i], 1.5 / 255) << i;
}

TEST(DecodeUpload, CutFilesAreRefused) {
  for (const std::string name : {"grey.jpg", "rgb.jpg", "rgb16.png", "palette.png", "seed.heic"}) {
    SCOPED_TRACE(name);
    const std::string whole = seed(name);
    // The decoders word their refusals differently, so the test asks only for some message.
    EXPECT_NE(decodeError(whole.substr(0, whole.size() / 2)), "");
  }
}

// ----- The list file -----

neg::Style style(const std::string& id, const std::string& name = "n") {
  neg::Style s;
  s.ID = id;
  s.Name = name;
  s.Strength = 1;
  for (auto& c : s.Curves) {
    // A straight line from 0 to 1 over 33 points, with point 16 at 0.5. Multiples of 1/32 are
    // exact in a float, so a saved style can be compared for equality after loading.
    for (int i = 0; i < 33; ++i) c[i] = static_cast<float>(i) / 32;
  }
  return s;
}

TEST(StylesFile, SavesWithOneSpaceIndentAndLoadsBack) {
  TempDir dir;
  EXPECT_TRUE(loadStyles(dir.path()).empty());
  saveStyles(dir.path(), {});
  // An empty list is a real file holding a list, not an absent file or null.
  EXPECT_EQ(readFile(stylesPath(dir.path())), "[]");
  const std::vector<neg::Style> list{style("s2"), style("s1", "Warm")};
  saveStyles(dir.path(), list);
  EXPECT_EQ(loadStyles(dir.path()), list);
  const std::string text = readFile(stylesPath(dir.path()));
  // Ten characters are enough to show the indent: one space before the brace and two before the
  // key inside it.
  EXPECT_EQ(text.substr(0, 10), "[\n {\n  \"id");
  struct stat st;
  ASSERT_EQ(stat(stylesPath(dir.path()).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(stat((dir / "styles").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

TEST(StylesFile, ADamagedFileIsKeptAsideBeforeAnyChange) {
  TempDir dir;
  const std::string path = stylesPath(dir.path());
  ASSERT_EQ(mkdir((dir / "styles").c_str(), 0755), 0);
  writeFile(path, "[{\"id\": \"s1\", garbage");
  EXPECT_TRUE(loadStyles(dir.path()).empty()) << "reading alone answers the empty list";
  EXPECT_EQ(readFile(path), "[{\"id\": \"s1\", garbage") << "and leaves the file";
  EXPECT_TRUE(loadStylesForChange(dir.path()).empty());
  EXPECT_EQ(readFile(path + ".damaged"), "[{\"id\": \"s1\", garbage");
  // A second damaged file must take the next free name, and the check at the end shows that the
  // first copy was not overwritten.
  writeFile(path, "second");
  loadStylesForChange(dir.path());
  EXPECT_EQ(readFile(path + ".damaged-2"), "second");
  EXPECT_EQ(readFile(path + ".damaged"), "[{\"id\": \"s1\", garbage");
}

TEST(StylesFile, AnUnreadableFileFailsTheChangeAndStays) {
  TempDir dir;
  ASSERT_EQ(mkdir((dir / "styles").c_str(), 0755), 0);
  // A folder in the file's place makes the read fail with an error other than "not found", and
  // does so whatever rights the test runs with.
  ASSERT_EQ(mkdir(stylesPath(dir.path()).c_str(), 0755), 0);  // EISDIR on reading
  EXPECT_THROW(loadStylesForChange(dir.path()), base::Error);
  struct stat st;
  // A failed read says nothing about the contents, so the file must not be set aside as damaged.
  EXPECT_EQ(stat((stylesPath(dir.path()) + ".damaged").c_str(), &st), -1);
  EXPECT_TRUE(loadStyles(dir.path()).empty());
}

TEST(StylesFile, SortIsStableAndDescendingAsText) {
  // As text "s9" is above "s11" because '9' is greater than '1'. The two s9 entries differ only by
  // name and must stay in their given order.
  std::vector<neg::Style> list{style("s9", "a"), style("s10"), style("s9", "b"), style("s11")};
  sortStyles(list);
  std::vector<std::string> got;
  for (auto& s : list) got.push_back(s.ID + s.Name);
  EXPECT_EQ(got, (std::vector<std::string>{"s9a", "s9b", "s11n", "s10n"}));
}

TEST(StylesFile, DefaultNameIsTheLocalDayAndEnglishMonth) {
  const char* old = std::getenv("TZ");
  // The value is copied because setenv may invalidate the pointer from getenv; afterwards old only
  // tells whether TZ was set, so it can be restored or removed.
  const std::string saved = old ? old : "";
  setenv("TZ", "UTC", 1);
  tzset();
  // One minute before midnight would show the wrong day if the zone were not applied as set.
  EXPECT_EQ(defaultStyleName(base::Time::Date(2026, 3, 5, 23, 59, 0, 0)), "My style (5 Mar)");
  EXPECT_EQ(defaultStyleName(base::Time::Date(2026, 12, 25, 0, 0, 0, 0)), "My style (25 Dec)");
  if (old) setenv("TZ", saved.c_str(), 1);
  else unsetenv("TZ");
  tzset();
}

// ----- The routes -----

// A frame whose proxy is a textured picture, and edits of it made from our
// own render, display-encoded.
struct Env : apitest::FakeEnv {
  // The clock is only pointed to, so a test must declare it before its Env. seamsWith is static
  // because it runs for the base class, before Env's own members exist.
  base::FakeClock* clock;
  explicit Env(base::FakeClock& c) : FakeEnv("Styles", seamsWith(c)), clock(&c) {}
  static Seams seamsWith(base::FakeClock& c) {
    Seams s;
    s.clock = &c;
    return s;
  }
  library::Frame add() {
    auto f = lib().AddFrame(rollId, "import", {{"a.jpg", "original", "", 0, false}});
    imgproc::RGB pic;
    pic.W = 600, pic.H = 400;
    pic.Pix.resize(600 * 400 * 3);
    std::mt19937 rng(7);
    for (int y = 0; y < 400; ++y) {
      for (int x = 0; x < 600; ++x) {
        // Blocks of 37 x 29 pixels take one of eleven levels from 0.1 to 0.7: at x = 37, y = 29,
        // (7 + 13) % 11 = 9 gives 0.64. The channels are scaled by 0.7, 0.85 and 1, so the picture
        // has structure as well as colour.
        const float v = 0.1f + 0.6f * static_cast<float>(((x / 37) * 7 + (y / 29) * 13) % 11) / 10;
        for (int j = 0; j < 3; ++j) pic.Pix[(y * 600 + x) * 3 + j] = v * (0.7f + 0.15f * j);
      }
    }
    // Registers the picture under the path of the frame's original, where the fake services find
    // it. A frame added without this step cannot be rendered, which a later test uses.
    fake.put(lib().RawPath(f, f.files[0].name), pic);
    return *lib().Frame(f.id);
  }
  // Our render display-encoded (gamma 1/2.2) and brightened: a PNG edit.
  std::string edit(const library::Frame& f) {
    auto ours = renderForStyle(app(), f);
    // Negative samples are raised to zero first, since pow of a negative base with a fractional
    // exponent gives NaN. A sample of 0.5 becomes about 0.80.
    for (float& v : ours->Pix) v = std::min(1.0f, std::pow(std::max(v, 0.0f), 1 / 2.2f) * 1.1f);
    return *encodePNG16(*ours);
  }
  http::Recorder learn(const std::string& id, const std::string& body, const std::string& query = "") {
    return fx->call("POST", "/api/frames/" + id + "/style/learn" + query, body);
  }
};

TEST(StylesRoute, EmptyListDeleteAndRename) {
  base::FakeClock clock;
  Env env(clock);
  auto rec = env.fx->call("GET", "/api/styles");
  EXPECT_EQ(rec.Code(), 200);
  EXPECT_EQ(rec.BodyText(), "{\"styles\":[],\"pairs\":0}\n");

  const std::string root = env.lib().Root;
  saveStyles(root, {style("s1", "One"), style("s2", "Two")});
  // Deleting an unknown id is not an error: it answers ok and both styles remain.
  rec = env.fx->call("DELETE", "/api/styles/nope");
  EXPECT_EQ(rec.BodyText(), "{\"ok\":true}\n");
  EXPECT_EQ(loadStyles(root).size(), 2u);

  // A blank name, a value of the wrong type, text that is not JSON and an empty body must all end
  // in the same answer.
  for (const std::string body : {"{\"name\": \"  \"}", "{\"name\": 3}", "nonsense", ""}) {
    rec = env.fx->call("POST", "/api/styles/s1/name", body);
    EXPECT_EQ(rec.Code(), 400) << body;
    EXPECT_EQ(apitest::errorOf(rec), "name required");
  }
  // The key is matched without regard to case, and the spaces around the name are trimmed.
  rec = env.fx->call("POST", "/api/styles/s1/name", "{\"Name\": \" Warm \"}");
  EXPECT_EQ(rec.Code(), 200);
  EXPECT_EQ(loadStyles(root)[0].Name, "Warm");
  rec = env.fx->call("DELETE", "/api/styles/s1");
  EXPECT_EQ(rec.Code(), 200);
  ASSERT_EQ(loadStyles(root).size(), 1u);
  EXPECT_EQ(loadStyles(root)[0].ID, "s2");
}

TEST(StylesRoute, LearnRefusals) {
  base::FakeClock clock;
  Env env(clock);
  auto f = env.add();
  struct Case {
    std::string id, body;
    int status;
    std::string error;
  };
  const std::string jpeg = seed("rgb.jpg");
  const Case cases[] = {
      {"nope", jpeg, 404, "no such frame"},
      {f.id, "", 400, "could not read the image: image: unknown format"},
      {f.id, "GIF89a", 400, "could not read the image: image: unknown format"},
      {f.id, seed("too_large.png"), 400, "could not read the image: the picture is too large (100000x100000)"},
      {f.id, jpeg.substr(0, jpeg.size() / 2), 400, ""},
      // Decodes, but is no edit of this frame.
      {f.id, seed("rgb16.png"), 422, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error + " " + std::to_string(c.status));
    auto rec = env.learn(c.id, c.body);
    EXPECT_EQ(rec.Code(), c.status) << rec.BodyText();
    // An empty expected error means that the wording comes from a decoder or the learner and only
    // the status is checked.
    if (!c.error.empty()) {
      EXPECT_EQ(apitest::errorOf(rec), c.error);
    }
  }
  struct stat st;
  // None of the refusals may even create the list file, as each returns before changeStyles.
  EXPECT_EQ(stat(stylesPath(env.lib().Root).c_str(), &st), -1) << "nothing saved";
}

TEST(StylesRoute, RenderAndSaveFailuresAnswer500) {
  base::FakeClock clock;
  Env env(clock);
  auto f = env.add();
  const std::string edit = env.edit(f);
  // A frame whose original the picture services cannot load.
  auto bare = env.lib().AddFrame(env.rollId, "import", {{"b.jpg", "original", "", 0, false}});
  // The upload itself is good, so the request gets past decoding and fails at the render.
  auto rec = env.learn(bare.id, edit);
  EXPECT_EQ(rec.Code(), 500) << rec.BodyText();
  // "styles" is a file: the list cannot be read for the change, and stays.
  writeFile(env.lib().Root + "/styles", "not a folder");
  // The learning succeeds here and the failure comes from reading the list, so this covers the
  // last step of the handler.
  rec = env.learn(f.id, edit);
  EXPECT_EQ(rec.Code(), 500) << rec.BodyText();
  EXPECT_EQ(env.fx->call("DELETE", "/api/styles/x").Code(), 500);
  EXPECT_EQ(env.fx->call("POST", "/api/styles/x/name", "{\"name\":\"n\"}").Code(), 500);
  EXPECT_EQ(readFile(env.lib().Root + "/styles"), "not a folder");
  // Listing swallows the same read error that makes changes fail, so it still answers with an
  // empty list.
  EXPECT_EQ(env.fx->call("GET", "/api/styles").BodyText(), "{\"styles\":[],\"pairs\":0}\n");
}

TEST(StylesRoute, AnUploadOverTheLimitIsCutAndRefused) {
  base::FakeClock clock;
  Env env(clock);
  auto f = env.add();
  // A valid PNG followed by padding past 200 MiB: cut, it still decodes...
  // so the body is a JPEG whose end lies beyond the limit instead.
  std::string big = seed("rgb.jpg");
  const std::string tail = big.substr(big.size() / 2);
  big.resize(big.size() / 2);
  // The total comes to the limit plus 1 MiB, with the tail at the very end. big was already
  // shortened, so big.size() is the first half alone, and zeros fill the gap.
  big.append(kMaxStyleUpload + (1 << 20) - big.size() - tail.size(), '\0');
  big += tail;
  // The body is cut at the limit, so the decoder gets the first half and zeros without the rest of
  // the picture.
  auto rec = env.learn(f.id, big);
  EXPECT_EQ(rec.Code(), 400);
}

TEST(StylesRoute, LearnsSavesKeepsThePairAndListsNewestFirst) {
  base::FakeClock clock(base::Time::Date(2026, 3, 5, 12, 0, 0, 0));
  Env env(clock);
  auto f = env.add();
  const std::string edit = env.edit(f);
  auto rec = env.learn(f.id, edit, "?name=%20Mine%20");
  ASSERT_EQ(rec.Code(), 200) << rec.BodyText();
  neg::Style first;
  base::json::Unmarshal(rec.BodyText(), first);
  EXPECT_EQ(first.ID, base::Sprintf("s%d", clock.Now().UnixNano()));
  EXPECT_EQ(first.Name, "Mine");
  ASSERT_TRUE(first.Fit);

  // The pair's file name holds whole seconds, so a step of one second gives the second pair its
  // own files and its style a later id.
  clock.Advance(1s);
  rec = env.learn(f.id, edit);
  ASSERT_EQ(rec.Code(), 200) << rec.BodyText();
  neg::Style second;
  base::json::Unmarshal(rec.BodyText(), second);
  EXPECT_EQ(second.Name, defaultStyleName(clock.Now()));

  // A local mirror of the reply, needed because the handler's own record type is private to its
  // source file.
  struct Listing {
    std::vector<neg::Style> styles;
    int64_t pairs = 0;
    static const base::json::Record<Listing>& JSONRecord() {
      static const base::json::Record<Listing> r("Listing", {base::json::Field("styles", &Listing::styles),
                                                             base::json::Field("pairs", &Listing::pairs)});
      return r;
    }
  } list;
  base::json::Unmarshal(env.fx->call("GET", "/api/styles").BodyText(), list);
  ASSERT_EQ(list.styles.size(), 2u);
  EXPECT_EQ(list.styles[0].ID, second.ID) << "newest first";
  EXPECT_EQ(list.styles[1].ID, first.ID);
  EXPECT_EQ(list.pairs, 2);

  // The pair: a PNG pngcheck accepts and a sorted one-space JSON record.
  const std::string pair = base::Sprintf("%s/styles/pairs/%s-%d", env.lib().Root, f.id, clock.Now().Unix());
  // pngcheck is optional: without it the file's format is not checked and the rest of the test
  // still runs.
  if (std::system("command -v pngcheck > /dev/null") == 0) {
    EXPECT_EQ(std::system(("pngcheck -q '" + pair + ".png' > /dev/null").c_str()), 0);
  }
  const std::string rec2 = readFile(pair + ".json");
  EXPECT_EQ(rec2.substr(0, 12), "{\n \"files\": ");
  for (const char* key : {"\"fit\"", "\"frame\"", "\"params\"", "\"roll\"", "\"style\"", "\"time\""}) {
    EXPECT_NE(rec2.find(key), std::string::npos) << key;
  }
  // The clock has not moved since the second learn, so the pair name built above belongs to that
  // style.
  EXPECT_NE(rec2.find("\"style\": \"" + second.ID + "\""), std::string::npos);
}

TEST(StylesRoute, ALearnOverADamagedFileKeepsItByteForByte) {
  base::FakeClock clock;
  Env env(clock);
  auto f = env.add();
  const std::string path = stylesPath(env.lib().Root);
  const std::string garbage = "\x01\x02 not json [";
  ASSERT_EQ(mkdir((env.lib().Root + "/styles").c_str(), 0755), 0);
  writeFile(path, garbage);
  auto rec = env.learn(f.id, env.edit(f));
  ASSERT_EQ(rec.Code(), 200) << rec.BodyText();
  EXPECT_EQ(readFile(path + ".damaged"), garbage);
  // The damaged contents are not merged back, so the new list holds the one style just learned.
  EXPECT_EQ(loadStyles(env.lib().Root).size(), 1u);
}

}  // namespace
}  // namespace pelorin::server
