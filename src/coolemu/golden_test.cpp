// The noise, the built-in scenes, generated frames, a negative panorama
// strip, dust and the strip feeder against golden values from an
// independent transcription of their formulas (testdata/coolemu/golden.py).
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "coolemu/film.h"
#include "coolemu/noise.h"
#include "coolemu/strip.h"

namespace pelorin::coolemu {
namespace {

// Each line becomes one row: its first word picks the list and the remaining words are kept as
// text, so "hash 1 2 3 0.5" adds {1, 2, 3, 0.5} under "hash". An unreadable file gives an empty
// map.
std::map<std::string, std::vector<std::vector<std::string>>> golden() {
  std::ifstream in(PELORIN_SOURCE_DIR "/testdata/coolemu/golden.txt");
  std::map<std::string, std::vector<std::vector<std::string>>> out;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream ss(line);
    std::string kind, w;
    ss >> kind;
    std::vector<std::string> words;
    while (ss >> w) words.push_back(w);
    out[kind].push_back(words);
  }
  return out;
}

// Parsed once, on first use. Tests look kinds up with at(), which throws for an absent kind, so a
// missing file fails a test instead of leaving its loops empty.
const auto& G() {
  static const auto g = golden();
  return g;
}

double D(const std::string& s) { return std::stod(s); }
int64_t I(const std::string& s) { return std::stoll(s); }

TEST(Golden, Hash) {
  const auto& rows = G().at("hash");
  // Guards against a truncated file, with which the loop would pass on few rows.
  ASSERT_GT(rows.size(), 400u);
  for (auto& r : rows) {
    EXPECT_EQ(hash(I(r[0]), I(r[1]), I(r[2])), D(r[3])) << r[0] << " " << r[1] << " " << r[2];
  }
  for (auto& r : G().at("finegrain")) {
    EXPECT_NEAR(fineGrain(I(r[0]), D(r[1]), D(r[2])), D(r[3]), 1e-12) << r[1] << " " << r[2];
  }
  EXPECT_EQ(prnu(2, 77), 1 + 0.03 * hash(77, 2, 1299709));
  EXPECT_EQ(noise(5, 77), hash(5, 77, 9097963));
}

TEST(Golden, SlideAndStripScenes) {
  const auto& rows = G().at("slide");
  ASSERT_GT(rows.size(), 500u);
  for (auto& r : rows) {
    const double got = slideScene(int(I(r[0])), D(r[1]), D(r[2]), D(r[3]));
    EXPECT_NEAR(got, D(r[4]), 1e-12) << r[0] << " " << r[1] << " " << r[2];
  }
  for (auto& r : G().at("stripscene")) {
    EXPECT_NEAR(StripScene(int(I(r[0])), D(r[1]), D(r[2])), D(r[3]), 1e-12) << r[0] << " " << r[2];
  }
  // Picture, mount and beyond.
  EXPECT_LT(SlideScene(0, 100, 1221 + 200), 1.0);
  // Along the line axis, 200 away from 1221 is picture, 700 away is the mount at 0.02, and 900
  // away lies beyond it at 1.0.
  EXPECT_NE(SlideScene(0, 100, 1221 + 200), 0.02);
  EXPECT_EQ(SlideScene(0, 100, 1221 - 700), 0.02);
  EXPECT_EQ(SlideScene(0, 100, 1221 - 900), 1.0);
}

TEST(Golden, SyntheticFrames) {
  std::map<int64_t, FilmFrame> frames;
  // Must run before the "synth" rows, which look their frames up in this map by number.
  for (auto& r : G().at("synthsize")) {
    frames[I(r[0])] = SyntheticFrame(I(r[0]), 18, 24);
    EXPECT_EQ(frames[I(r[0])].W, I(r[1]));
    EXPECT_EQ(frames[I(r[0])].H, I(r[2]));
    EXPECT_EQ(frames[I(r[0])].Name, "synthetic-" + r[0]);
  }
  ASSERT_EQ(frames.size(), 2u);
  for (auto& r : G().at("synth")) {
    const FilmFrame& f = frames.at(I(r[0]));
    // Lin holds three values per pixel, row by row: with W = 10, column 2 of row 1 starts at (1 *
    // 10 + 2) * 3 = 36.
    const size_t at = size_t((I(r[2]) * f.W + I(r[1])) * 3);
    for (int c = 0; c < 3; c++) EXPECT_EQ(double(f.Lin[at + size_t(c)]), D(r[3 + size_t(c)])) << r[1] << " " << r[2];
  }
}

TEST(Golden, NegativeStripAndDust) {
  const PanoFilm film = PanoStrip("xpan", "");
  ASSERT_EQ(film.Frames.size(), 3u);
  EXPECT_FALSE(film.Slide);
  EXPECT_EQ(film.Frames[0].Start, 700);
  for (auto& r : G().at("speck")) {
    // Frame numbers in the file start at 1, the vector's at 0.
    const FilmFrame& f = film.Frames[size_t(I(r[0]) - 1)];
    EXPECT_TRUE(dust(f, D(r[1]), D(r[2])));
  }
  for (auto& r : G().at("dust")) {
    const FilmFrame& f = film.Frames[size_t(I(r[0]) - 1)];
    EXPECT_EQ(dust(f, D(r[1]), D(r[2])), I(r[3]) != 0) << r[1] << " " << r[2];
  }
  const auto& rows = G().at("at");
  ASSERT_GT(rows.size(), 1000u);
  for (auto& r : rows) {
    EXPECT_NEAR(film.At(int(I(r[0])), D(r[1]), D(r[2])), D(r[3]), 1e-12) << r[0] << " " << r[1] << " " << r[2];
  }
}

TEST(Golden, StripTicks) {
  // Two feeders: one keeps the default phase table, the other gets its own eight patterns and
  // PhaseUnits 2.5.
  Strip strips[2] = {NewStrip(), NewStrip()};
  strips[1].Phases = {0x08, 0x0C, 0x04, 0x06, 0x02, 0x03, 0x01, 0x09};
  strips[1].PhaseUnits = 2.5;
  for (auto& s : strips) {
    s.Slip = 1.004;
    s.Backlash = 20;
    s.Insert();
  }
  // Rows must stay in file order: each tick moves a strip on from the state that its previous rows
  // left.
  for (auto& r : G().at("tick")) {
    Strip& s = strips[I(r[0])];
    s.Tick(uint8_t(I(r[2])));
    SCOPED_TRACE(r[0] + " step " + r[1]);
    EXPECT_NEAR(s.Lead, D(r[3]), 1e-12);
    EXPECT_EQ(s.In, I(r[4]) != 0);
    EXPECT_EQ(s.Moves, I(r[5]));
    EXPECT_NEAR(s.slack, D(r[6]), 1e-12);
    EXPECT_EQ(s.dir, I(r[7]));
  }
  Strip s = NewStrip();
  s.Slip = 1.004;
  s.Backlash = 20;
  s.Insert();
  const uint8_t table[4] = {0x09, 0x05, 0x06, 0x0A};
  // k counts the patterns fed, including the one that clears In; the limit of 200 ends the loop if
  // the strip never leaves.
  int k = 0;
  while (s.In && k < 200) s.Tick(table[k++ % 4]);
  const auto& o = G().at("out").at(0);
  EXPECT_EQ(k, I(o[0]));
  EXPECT_NEAR(s.Lead, D(o[1]), 1e-12);
  EXPECT_FALSE(s.In);
  EXPECT_FALSE(s.Covered(s.Lead));
}

}  // namespace
}  // namespace pelorin::coolemu
