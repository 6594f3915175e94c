// IT8 sampling and target finding against tools we did not write, on
// targets rendered by testdata/neg/render_target.py (numpy and OpenCV under
// /usr/bin/python3) on the geometry of ArgyllCMS's chart files:
//   - ArgyllCMS scanin reads the same frames (a 16-bit TIFF) at the charts'
//     fiducial marks (-F), or by its own recognition for the ColorChecker;
//   - OpenCV's mcc detector finds the ColorChecker in the 8-bit sRGB copy;
//   - our code reads the same float linear samples raw (our TIFF reader
//     takes 8 and 16 bits only).
// The ColorChecker is coloured from ArgyllCMS's ColorChecker.cie, read and
// turned into linear sRGB by Little CMS. Without those tools the tests are
// skipped.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "base/format.h"
#include "imgproc/image.h"
#include "neg/colour.h"
#include "neg/it8.h"
#include "neg/targets.h"

#ifdef PELORIN_HAVE_LCMS2
#include <lcms2.h>
#endif

namespace pelorin::neg {
namespace {

namespace fs = std::filesystem;

// The two scripts come from the source tree. kRef ends in a slash, so file names are appended to
// it directly.
const std::string kScript = std::string(PELORIN_SOURCE_DIR) + "/testdata/neg/render_target.py";
const std::string kMcc = std::string(PELORIN_SOURCE_DIR) + "/testdata/neg/mcc_box.py";
const std::string kRef = "/usr/share/color/argyll/ref/";

bool haveTools() {
  static const bool ok = std::system("/usr/bin/python3 -c 'import cv2, numpy, tifffile; cv2.mcc' 2>/dev/null") == 0 &&
                         std::system("command -v scanin >/dev/null 2>&1") == 0 && fs::exists(kRef + "it8.cht");
  return ok;
}

// mkdtemp replaces the X's inside d itself, so d holds the real path afterwards. An empty string
// means the directory could not be made.
std::string workDir() {
  std::string d = ::testing::TempDir() + "pelorin-targets-XXXXXX";
  if (mkdtemp(d.data()) == nullptr) return "";
  return d;
}

// What the renderer says about its picture.
struct Render {
  // Both in pixels of the rendered frame. The order of fid is the order handed to scanin -F; outer
  // is compared index by index with a ColorChecker target's Corners.
  std::array<Vec2, 4> fid{}, outer{};
  // The patch spacing in pixels, which scales the tests' tolerances: a found corner may be off by
  // a quarter of it.
  double pitch = 0;
  std::map<std::string, Vec2> centre;
  // Stays null when the renderer fails, so tests assert on it before use.
  imgproc::RGBPtr pic;
};

// The inputs of one rendering, all of them passed to the script as JSON by render.
struct Params {
  std::string kind;
  std::map<std::string, Vec3> colours;
  int width = 1000, height = 700;
  // cx and cy are half of the default width and height. A test that changes the picture size must
  // set them too, as the IT8 test does with 550, 400 for 1100 x 800.
  double cx = 500, cy = 350, scale = 1, angle = 0, persp = 0, blur = 0, noise = 0;
  int seed = 1;
  Vec3 background{0.3, 0.3, 0.3}, surround{0.05, 0.05, 0.05};
};

// 17 significant digits carry a double through text unchanged, so the renderer gets exactly the
// colours the test later compares against.
std::string vec(const Vec3& v) { return base::Sprintf("[%.17g,%.17g,%.17g]", v[0], v[1], v[2]); }

// Writes the parameters to a file, runs the script on it, then reads back the geometry (.txt) and
// the raw float samples (.f32). Failures are recorded with ADD_FAILURE, since the ASSERT macros
// cannot be used in a function that returns a value.
Render render(const std::string& dir, const std::string& name, const Params& p) {
  std::string json = "{\"kind\":\"" + p.kind + "\",\"colours\":{";
  bool first = true;
  for (const auto& [id, c] : p.colours) {
    json += (first ? "\"" : ",\"") + id + "\":" + vec(c);
    first = false;
  }
  json += base::Sprintf(
      "},\"width\":%d,\"height\":%d,\"centre\":[%.17g,%.17g],\"scale\":%.17g,\"angle\":%.17g,\"persp\":%.17g,"
      "\"blur\":%.17g,\"noise\":%.17g,\"seed\":%d,\"background\":%s,\"surround\":%s}",
      p.width, p.height, p.cx, p.cy, p.scale, p.angle, p.persp, p.blur, p.noise, p.seed, vec(p.background),
      vec(p.surround));
  const std::string prefix = dir + "/" + name;
  // The temporary stream is closed at the end of this statement, so the JSON is completely on disk
  // before the script opens it.
  std::ofstream(prefix + ".params") << json;
  Render r;
  if (std::system(("/usr/bin/python3 " + kScript + " " + prefix + ".params " + prefix).c_str()) != 0) {
    ADD_FAILURE() << "render failed";
    return r;
  }
  std::ifstream in(prefix + ".txt");
  std::string key;
  int nf = 0, no = 0, w = 0, h = 0;
  // Each entry is a keyword followed by its values, in any order. fid and outer entries fill their
  // arrays in the order they come, at most four of each.
  while (in >> key) {
    if (key == "size") {
      in >> w >> h;
    } else if (key == "fid") {
      in >> r.fid[nf].x >> r.fid[nf].y;
      ++nf;
    } else if (key == "outer") {
      in >> r.outer[no].x >> r.outer[no].y;
      ++no;
    } else if (key == "pitch") {
      in >> r.pitch;
    } else {
      // Any other keyword introduces a patch: its id and centre follow, and the keyword itself is
      // dropped.
      std::string id;
      Vec2 c;
      in >> id >> c.x >> c.y;
      r.centre[id] = c;
    }
  }
  r.pic = imgproc::NewRGB(w, h);
  std::ifstream raw(prefix + ".f32", std::ios::binary);
  // The file must hold bare 4-byte floats in the machine's byte order, laid out as Pix is. With
  // three channels, 1000 x 700 pixels take 8,400,000 bytes.
  raw.read(reinterpret_cast<char*>(r.pic->Pix.data()), static_cast<std::streamsize>(r.pic->Pix.size() * 4));
  // A read that ends early sets the fail bit, and so does a file that did not open; both end up
  // here.
  if (!raw) ADD_FAILURE() << "short raw picture";
  return r;
}

// scanin's patch values (0..255 for a 16-bit TIFF) as 0..1, under our ids.
std::map<std::string, Vec3> scaninValues(const std::string& valFile) {
  std::map<std::string, Vec3> out;
  std::ifstream in(valFile);
  std::string line;
  bool data = false;
  while (std::getline(in, line)) {
    // BEGIN_DATA is also a prefix of BEGIN_DATA_FORMAT, whose section lists column names. Without
    // the second test those would be read as patch rows.
    if (line.starts_with("BEGIN_DATA") && !line.starts_with("BEGIN_DATA_FORMAT")) {
      data = true;
      continue;
    }
    if (line.starts_with("END_DATA") && !line.starts_with("END_DATA_FORMAT")) break;
    if (!data) continue;
    std::istringstream s(line);
    std::string id;
    Vec3 v{};
    // A row counts only if it has an id and three numbers; the rest are passed over. A value of
    // 127.5 becomes 0.5.
    if (s >> id >> v[0] >> v[1] >> v[2]) out[normIT8ID(id)] = {v[0] / 255, v[1] / 255, v[2] / 255};
  }
  return out;
}

// Runs scanin -o; with fiducials unless auto is set. Returns the .val path,
// or "" when scanin failed.
std::string scanin(const std::string& dir, const std::string& name, const std::string& cht, const Render& r,
                   bool autoFind) {
  // The names are relative to dir, so scanin has to run there. The cd affects just the child
  // shell.
  std::string cmd = "cd " + dir + " && scanin -o";
  if (!autoFind) {
    cmd += " -F ";
    // Builds one argument x,y,x,y,... without spaces, with a comma before every point but the
    // first.
    for (int k = 0; k < 4; ++k) cmd += base::Sprintf("%s%.3f,%.3f", k ? "," : "", r.fid[k].x, r.fid[k].y);
  }
  cmd += " " + name + ".16.tif " + kRef + cht + " >/dev/null 2>&1";
  // The ColorChecker test reuses one name for all its views, so a .val from an earlier run could
  // otherwise be taken for this one's. Removing a file that does not exist is no error.
  std::filesystem::remove(dir + "/" + name + ".16.val");
  if (std::system(cmd.c_str()) != 0) return "";
  return dir + "/" + name + ".16.val";
}

// A relative tolerance plus a fixed 0.001, which keeps dark patches from demanding near equality.
// With rel 0.01, a value of 0.5 may differ by 0.006 and one of 0.02 by 0.0012. A NaN on either
// side fails.
bool within(double ours, double theirs, double rel) { return std::abs(ours - theirs) <= rel * std::abs(theirs) + 1e-3; }

// ---------------------------------------------------------------------------
// IT8

std::map<std::string, Vec3> it8Colours(unsigned seed) {
  // Gives 264 random chart colours and 24 grey steps, the same for the same seed. Random colours
  // have no symmetry, so a flipped or shifted chart does not match its reference. The braces fix
  // the order of the three draws, which a function call's arguments would not.
  std::map<std::string, Vec3> c;
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> d(0.03, 0.9);
  for (int r = 0; r < 12; ++r) {
    for (int k = 0; k < 22; ++k) c[IT8ID(r, k)] = {d(rng), d(rng), d(rng)};
  }
  for (int g = 0; g < 24; ++g) {
    // Each step is 0.85 of the one before: GS0 is 0.9, GS1 0.765 and GS23 about 0.021.
    const double v = 0.9 * std::pow(0.85, g);
    c["GS" + std::to_string(g)] = {v, v, v};
  }
  return c;
}

// Checks sampling at the known corners first, against the rendered colours and then scanin, so
// that a failure there is not mixed up with one of finding. Then it finds the chart without help
// and lets the reference choose among its corner sets.
TEST(TargetPeers, IT8SamplingAgreesWithTruthAndScanin) {
  if (!haveTools()) GTEST_SKIP() << "python3-opencv, python3-tifffile or argyll is missing";
  const std::string dir = workDir();
  Params p;
  p.kind = "it8";
  p.colours = it8Colours(3);
  p.width = 1100;
  p.height = 800;
  p.cx = 550;
  p.cy = 400;
  p.scale = 1.6;
  p.angle = 7;
  p.persp = 10;
  p.blur = 1;
  p.noise = 0.01;
  p.surround = {0.6, 0.6, 0.6};
  const Render r = render(dir, "it8", p);
  ASSERT_TRUE(r.pic);
  const int W = r.pic->W, H = r.pic->H;
  auto norm = [&](const Vec2& v) { return NormPoint{v.x / W, v.y / H}; };
  const std::array<NormPoint, 4> corners = {norm(r.centre.at("A1")), norm(r.centre.at("A22")), norm(r.centre.at("L22")),
                                            norm(r.centre.at("L1"))};
  const auto ours = SampleIT8(*r.pic, corners);
  // 12 rows of 22 patches; the grey steps are in p.colours but are not part of the result.
  ASSERT_EQ(ours.size(), 264u);
  for (const auto& [id, v] : ours) {
    const Vec3& truth = p.colours.at(id);
    for (int c = 0; c < 3; ++c)
      EXPECT_TRUE(within(v[c], truth[c], 0.01)) << id << " " << c << ": " << v[c] << " vs " << truth[c];
  }

  const std::string val = scanin(dir, "it8", "it8.cht", r, false);
  ASSERT_FALSE(val.empty()) << "scanin -F failed";
  const auto theirs = scaninValues(val);
  int compared = 0;
  for (const auto& [id, v] : ours) {
    auto it = theirs.find(id);
    // Must be fatal, because the loop below dereferences the iterator.
    ASSERT_NE(it, theirs.end()) << id;
    for (int c = 0; c < 3; ++c) {
      EXPECT_TRUE(within(v[c], it->second[c], 0.01))
          << id << " " << c << ": " << v[c] << " vs scanin " << it->second[c];
    }
    ++compared;
  }
  EXPECT_EQ(compared, 264);

  // Found, sampled at every corner set and scored against the reference:
  // the best-scoring set is the truth.
  IT8Ref ref;
  // The reference is made from the very colours rendered, so the right corner set should fit
  // almost perfectly and the others badly.
  for (const auto& [id, c] : p.colours) ref.Lab[id] = LinearSRGBToLab(c);
  const auto targets = FindTargets(*r.pic);
  const Target* it8 = nullptr;
  for (const Target& t : targets) {
    if (t.Kind == "it8") it8 = &t;
  }
  ASSERT_NE(it8, nullptr);
  // maps[k] holds the samples taken at sets[k]. Sets that cannot be sampled are missing from both,
  // so these indices need not match those of the target's Alts.
  const auto [maps, sets] = SampleIT8Alts(*r.pic, *it8);
  ASSERT_FALSE(maps.empty());
  size_t best = 0;
  for (size_t k = 1; k < maps.size(); ++k) {
    // The strict comparison keeps the earliest set on a tie, and a set scored +inf cannot replace
    // one with a finite score.
    if (QuickFitIT8(maps[k], ref) < QuickFitIT8(maps[best], ref)) best = k;
  }
  for (int k = 0; k < 4; ++k) {
    // The differences go back to pixels, each axis by its own size, before the distance is taken.
    // A lattice shifted by one patch would miss by about a whole pitch, far over the limit of a
    // quarter.
    const double dx = (sets[best][k][0] - corners[k][0]) * W, dy = (sets[best][k][1] - corners[k][1]) * H;
    EXPECT_LT(std::hypot(dx, dy), r.pitch / 4) << "corner " << k;
  }
  fs::remove_all(dir);
}

// ---------------------------------------------------------------------------
// ColorChecker

#ifdef PELORIN_HAVE_LCMS2
// ColorChecker.cie's Lab (D50) through Little CMS into linear sRGB, under
// the chart file's ids "A1".."D6".
std::map<std::string, Vec3> checkerFromArgyll() {
  // Returned empty when the reference file does not load, which the caller's check for 24 colours
  // turns into a failure.
  std::map<std::string, Vec3> out;
  cmsHANDLE it8 = cmsIT8LoadFromFile(nullptr, (kRef + "ColorChecker.cie").c_str());
  if (it8 == nullptr) return out;
  cmsHPROFILE lab = cmsCreateLab4Profile(nullptr);
  const cmsCIExyY d65{0.3127, 0.3290, 1.0};
  const cmsCIExyYTRIPLE prim{{0.64, 0.33, 1}, {0.30, 0.60, 1}, {0.15, 0.06, 1}};
  // Gamma 1 makes the profile's output linear light. All three channels share this one curve, so
  // it is freed once.
  cmsToneCurve* lin = cmsBuildGamma(nullptr, 1.0);
  cmsToneCurve* curves[3] = {lin, lin, lin};
  cmsHPROFILE rgb = cmsCreateRGBProfile(&d65, &prim, curves);
  // Relative colorimetric intent maps the D50 white of the Lab values to the profile's D65 white,
  // so L = 100 with a = b = 0 comes out as equal red, green and blue.
  cmsHTRANSFORM t =
      cmsCreateTransform(lab, TYPE_Lab_DBL, rgb, TYPE_RGB_DBL, INTENT_RELATIVE_COLORIMETRIC, cmsFLAGS_NOOPTIMIZE);
  for (int r = 0; r < 4; ++r) {
    for (int c = 0; c < 6; ++c) {
      // The file is looked up by zero-padded ids such as A01; normIT8ID turns them into A1 for the
      // map.
      const std::string id = base::Sprintf("%c%02d", 'A' + r, c + 1);
      cmsCIELab l{cmsIT8GetDataDbl(it8, id.c_str(), "LAB_L"), cmsIT8GetDataDbl(it8, id.c_str(), "LAB_A"),
                  cmsIT8GetDataDbl(it8, id.c_str(), "LAB_B")};
      double out3[3];
      cmsDoTransform(t, &l, out3, 1);
      out[normIT8ID(id)] = {out3[0], out3[1], out3[2]};
    }
  }
  cmsDeleteTransform(t);
  cmsCloseProfile(rgb);
  cmsCloseProfile(lab);
  cmsFreeToneCurve(lin);
  cmsIT8Free(it8);
  return out;
}
#endif

// The centre of patch (column l, row e) of a chart whose outer corners are
// c (pixels), by bilinear blend.
Vec2 patchCentre(const std::array<Vec2, 4>& c, int l, int e) {
  const double u = (l + 0.5) / 6, v = (e + 0.5) / 4;
  return {(1 - u) * (1 - v) * c[0].x + u * (1 - v) * c[1].x + u * v * c[2].x + (1 - u) * v * c[3].x,
          (1 - u) * (1 - v) * c[0].y + u * (1 - v) * c[1].y + u * v * c[2].y + (1 - u) * v * c[3].y};
}

// Each output line is a word and two coordinates, and four lines in a row make one box; points
// left over are dropped. A command that fails or prints nothing gives an empty list, the same as
// no chart found.
std::vector<std::array<Vec2, 4>> mccBoxes(const std::string& png) {
  std::vector<std::array<Vec2, 4>> out;
  FILE* f = popen(("/usr/bin/python3 " + kMcc + " " + png).c_str(), "r");
  if (f == nullptr) return out;
  // Room for the 7 characters the format allows and the terminating zero.
  char key[8];
  Vec2 v;
  std::vector<Vec2> pts;
  while (std::fscanf(f, "%7s %lf %lf", key, &v.x, &v.y) == 3) pts.push_back(v);
  pclose(f);
  for (size_t k = 0; k + 3 < pts.size(); k += 4) out.push_back({pts[k], pts[k + 1], pts[k + 2], pts[k + 3]});
  return out;
}

// Renders the same chart in several views and holds the found corners against the truth, the mcc
// detector and scanin in turn.
TEST(TargetPeers, ColorCheckerAgreesWithMccAndScanin) {
#ifndef PELORIN_HAVE_LCMS2
  GTEST_SKIP() << "Little CMS is missing";
#else
  if (!haveTools()) GTEST_SKIP() << "python3-opencv, python3-tifffile or argyll is missing";
  const auto colours = checkerFromArgyll();
  ASSERT_EQ(colours.size(), 24u);
  const std::string dir = workDir();
  struct View {
    const char* name;
    double angle, persp, blur, noise;
  };
  const std::vector<View> views = {
      {"straight", 0, 0, 0, 0},      {"turned +10", 10, 0, 0.7, 0.005}, {"turned -10", -10, 0, 0.7, 0.005},
      {"upside down", 180, 0, 0, 0}, {"quarter turn", 90, 0, 0, 0},     {"perspective", 4, 25, 0.7, 0},
      {"blurred", 2, 0, 2.5, 0},     {"noisy", -3, 0, 0.7, 0.02},
  };
  int mccFound = 0;
  std::string scaninAuto, scaninFid;
  for (const View& v : views) {
    Params p;
    p.kind = "checker";
    p.colours = colours;
    p.scale = 2.2;
    p.angle = v.angle;
    p.persp = v.persp;
    p.blur = v.blur;
    p.noise = v.noise;
    p.surround = {0.02, 0.02, 0.02};
    const Render r = render(dir, "cc", p);
    ASSERT_TRUE(r.pic);
    const int W = r.pic->W, H = r.pic->H;

    const auto targets = FindTargets(*r.pic);
    ASSERT_EQ(targets.size(), 1u) << v.name;
    ASSERT_EQ(targets[0].Kind, "colorchecker") << v.name;
    std::array<Vec2, 4> ours{};
    for (int k = 0; k < 4; ++k) {
      ours[k] = {targets[0].Corners[k][0] * W, targets[0].Corners[k][1] * H};
      // Corners are compared by index, so a chart with the right outline but the wrong orientation
      // fails, which is what the 180 and 90 degree views exercise.
      EXPECT_LT(std::hypot(ours[k].x - r.outer[k].x, ours[k].y - r.outer[k].y), r.pitch / 4) << v.name << " " << k;
    }

    // OpenCV's detector on the 8-bit sRGB copy: the same patch centres.
    const auto boxes = mccBoxes(dir + "/cc.srgb.png");
    if (!boxes.empty()) {
      ++mccFound;
      for (int e = 0; e < 4; ++e) {
        for (int l = 0; l < 6; ++l) {
          // The same blend is applied to both outlines, so patch (l, e) is the same patch in each
          // only if both give their corners in the same order. Just the detector's first box is
          // used.
          const Vec2 a = patchCentre(ours, l, e), b = patchCentre(boxes[0], l, e);
          EXPECT_LT(std::hypot(a.x - b.x, a.y - b.y), r.pitch / 4) << v.name << " patch " << e * 6 + l;
        }
      }
    } else {
      ADD_FAILURE() << v.name << ": the mcc detector found no chart";
    }

    // scanin on the 16-bit TIFF: its own recognition, else the fiducials.
    std::string val = scanin(dir, "cc", "ColorChecker.cht", r, true);
    if (!val.empty()) {
      scaninAuto += std::string(scaninAuto.empty() ? "" : ", ") + v.name;
    } else {
      // Recognition may fail on some views without failing the test; scanin must then succeed with
      // the fiducials.
      val = scanin(dir, "cc", "ColorChecker.cht", r, false);
      scaninFid += std::string(scaninFid.empty() ? "" : ", ") + v.name;
    }
    ASSERT_FALSE(val.empty()) << v.name;
    const auto theirs = scaninValues(val);
    // A pitch of 50 gives radius 11, a window 23 pixels wide, under half the patch spacing, which
    // keeps it clear of the neighbours. At least 1, so that a tiny chart still gets a 3 x 3
    // window.
    const int radius = std::max(1, static_cast<int>(std::floor(0.22 * r.pitch)));
    for (int e = 0; e < 4; ++e) {
      for (int l = 0; l < 6; ++l) {
        const std::string id = base::Sprintf("%c%d", 'A' + e, l + 1);
        const Vec2 c = patchCentre(ours, l, e);
        // Sampled at centres derived from the corners we found, not the true ones, so this tests
        // the finding and the median together.
        const auto m = patchMedian(*r.pic, radius, c.x, c.y);
        ASSERT_TRUE(m.has_value());
        ASSERT_TRUE(theirs.contains(id)) << v.name << " " << id;
        for (int ch = 0; ch < 3; ++ch) {
          EXPECT_TRUE(within((*m)[ch], theirs.at(id)[ch], 0.01))
              << v.name << " " << id << " " << ch << ": " << (*m)[ch] << " vs scanin " << theirs.at(id)[ch];
        }
      }
    }
  }
  // For information only: it shows which views scanin recognised unaided and which needed the
  // fiducials.
  std::printf("mcc found %d of %zu charts; scanin recognised by itself: %s; at the fiducials: %s\n", mccFound,
              views.size(), scaninAuto.c_str(), scaninFid.c_str());
  fs::remove_all(dir);
#endif
}

}  // namespace
}  // namespace pelorin::neg
