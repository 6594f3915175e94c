/*
 * Checks how a daemon's option lists and scan frames become choices and an Image: name matching,
 * resolution lists and frame assembly. Options and frames are built in memory and no connection is
 * opened. Refusals are compared by their full error text, so rewording a message breaks a test.
 */
#include "sane/scanner.h"

#include <gtest/gtest.h>

#include "sane/testing/memstream.h"

namespace pelorin::sane {
namespace {

// Catches base::Error alone; another exception escapes and fails the test. When nothing is thrown
// the placeholder comes back, so a missing refusal shows up as a text mismatch.
std::string ErrText(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const base::Error& e) {
    return e.Text();
  }
  return "(no error)";
}

// bpl is passed apart from ppl, so a test can pad rows or announce sizes the data doesn't back.
// Each frame is marked as the last, red and green passes included.
Frame Make(uint32_t format, int bpl, int ppl, int lines, int depth, std::string data, bool be = false) {
  Frame f;
  f.Params = Parameters{format, true, bpl, ppl, lines, depth};
  f.Data = FrameData(data);
  f.BigEndian = be;
  return f;
}

TEST(Pick, Names) {
  const std::vector<std::string> want = {"Color", "RGB", "Colour"};
  EXPECT_EQ(pick({"Lineart", "Gray", "Color"}, want), "Color");
  EXPECT_EQ(pick({"24bit COLOR scan"}, want), "24bit COLOR scan");
  EXPECT_EQ(pick({"Lineart", "Gray"}, want), "");
  EXPECT_EQ(pick({"rgb", "color"}, want), "color");  // wanted order first
}

TEST(FilmSource, Keywords) {
  EXPECT_EQ(filmSource({"Flatbed", "Transparency Unit"}), "Transparency Unit");
  EXPECT_EQ(filmSource({"Flatbed", "ADF"}), "");
  EXPECT_EQ(filmSource({"Flatbed", "Slide", "Negative"}), "Slide");
  EXPECT_EQ(filmSource({"FILM strip"}), "FILM strip");
  EXPECT_EQ(filmSource({}), "");
}

TEST(Resolutions, RangesAndLists) {
  Option r;
  r.Type = kTypeInt;
  r.ConstraintType = kConstraintRange;
  r.Range = Range{50, 4800, 1};
  EXPECT_EQ(OptionResolutions(r), (std::vector<int>{4800, 4000, 3200, 2400, 2000, 1600, 1200, 800, 600, 400,
                                                    300, 200, 150, 100, 75, 50}));
  r.Range = Range{100, 100, 0};
  EXPECT_EQ(OptionResolutions(r), (std::vector<int>{100, 100}));
  Option w;
  w.Type = kTypeFixed;
  w.ConstraintType = kConstraintWordList;
  w.Words = {ToFixed(300.0), ToFixed(600.0)};
  EXPECT_EQ(OptionResolutions(w), (std::vector<int>{600, 300}));
  // 299.6 must round to 300; cutting off the fraction would give 299.
  w.Words = {ToFixed(299.6)};
  EXPECT_EQ(OptionResolutions(w), (std::vector<int>{300}));
  // The constraint type says range but no Range is set, which must give an empty list.
  Option none;
  none.ConstraintType = kConstraintRange;
  EXPECT_TRUE(OptionResolutions(none).empty());
  EXPECT_TRUE(OptionResolutions(std::nullopt).empty());
}

TEST(Assemble, ThreePass) {
  std::vector<Frame> f = {Make(kFrameRed, 2, 2, 1, 8, "\x0a\x14"), Make(kFrameGreen, 2, 2, 1, 8, "\x1e\x28"),
                          Make(kFrameBlue, 2, 2, 1, 8, "\x32\x3c")};
  auto img = Assemble(f);
  // Passes are interleaved by pixel: red holds 10 and 20, green 30 and 40, blue 50 and 60, so the
  // first pixel is 10, 30, 50.
  EXPECT_EQ(img.Pix, (std::vector<uint16_t>{10, 30, 50, 20, 40, 60}));
  EXPECT_EQ(img.Bits, 8);
  f.pop_back();
  EXPECT_EQ(ErrText([&] { Assemble(f); }), "three-pass scan delivered 2 frames");
  f.push_back(Make(kFrameBlue, 2, 3, 1, 8, "\x32\x3c\x00"));
  EXPECT_EQ(ErrText([&] { Assemble(f); }), "three-pass frames don't match");
}

TEST(Assemble, ByteOrderAndRows) {
  // The length 6 is passed explicitly because the data holds zero bytes, where a plain literal
  // would end.
  EXPECT_EQ(Assemble({Make(kFrameRGB, 6, 1, 1, 16, std::string("\x12\x34\0\0\0\0", 6), true)}).Pix[0], 0x1234);
  EXPECT_EQ(Assemble({Make(kFrameRGB, 6, 1, 1, 16, std::string("\x12\x34\0\0\0\0", 6), false)}).Pix[0], 0x3412);
  // Grey rows padded to 3 bytes: row i starts at byte 3i; every sample fills
  // three channels.
  auto g = Assemble({Make(kFrameGray, 3, 2, 2, 8, "\x01\x02\xff\x03\x04\xff")});
  EXPECT_EQ(g.Pix, (std::vector<uint16_t>{1, 1, 1, 2, 2, 2, 3, 3, 3, 4, 4, 4}));
}

TEST(Assemble, Refusals) {
  struct Case {
    Frame f;
    std::string want;
  } cases[] = {
      {Make(kFrameGray, 1, 2, 1, 8, "ab"), "frame of 2 bytes for 2x1"},
      {Make(kFrameGray, 2, 2, 2, 8, "abc"), "frame of 3 bytes for 2x2"},
      // Huge announced sizes are refused before anything is allocated.
      {Make(kFrameRGB, 0x7fffffff, 0x7fffffff, 0x7fffffff, 8, "x"), "frame of 1 bytes for 2147483647x2147483647"},
      {Make(kFrameGray, 2, -2, 1, 8, "ab"), "frame of 2 bytes for -2x1"},
      {Make(kFrameGray, 2, 2, 0, 8, ""), "frame of 0 bytes for 2x0"},
      {Make(kFrameGray, 1, 1, 1, 12, "a"), "unsupported bit depth 12"},
      {Make(7, 1, 1, 1, 8, "a"), "unsupported frame format 7"},
  };
  // The first case has enough bytes in total, but its 1-byte rows can't hold 2 pixels.
  for (const auto& c : cases) EXPECT_EQ(ErrText([&] { Assemble({c.f}); }), c.want);
  EXPECT_EQ(ErrText([&] { Assemble({}); }), "no frames");
}

}  // namespace
}  // namespace pelorin::sane
