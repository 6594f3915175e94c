#include "imgproc/budget.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/testutil.h"
#include "imgproc/bracket.h"
#include "imgproc/load.h"
#include "imgproc/testutil.h"

namespace pelorin::imgproc {
namespace {

namespace tu = pelorin::testutil;
using testutil::ScopedDecodeBudget;

constexpr uint64_t kMiB = uint64_t{1} << 20;

TEST(DecodeBudget, SizeIsHalfOfMemoryUnlessTheEnvironmentAsksForLess) {
  const uint64_t gib16 = uint64_t{16} << 30;
  struct Case {
    const char* env;
    uint64_t want;
  } cases[] = {
      {nullptr, gib16 / 2},
      {"1024", 1024 * kMiB},
      {"8192", 8192 * kMiB},
      {"8193", gib16 / 2},  // never more than half
      {"0", gib16 / 2},
      {"", gib16 / 2},
      {"-5", gib16 / 2},
      {" 5", gib16 / 2},
      {"5 ", gib16 / 2},
      {"12abc", gib16 / 2},
      {"1.5", gib16 / 2},
      {"99999999999999999999999", gib16 / 2},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detail::decodeBudgetSize(gib16, c.env), c.want) << (c.env ? c.env : "(unset)");
  }
}

TEST(DecodeBudget, RefusalNamesThePictureAndTheNeed) {
  ScopedDecodeBudget budget(16 * kMiB);
  // 8.5 MiB and the 8 MiB every decode is given beside its own count round
  // up to 17 MB.
  const auto refuse = [] { ReserveDecode(100, 50, 8 * kMiB + kMiB / 2); };
  EXPECT_EQ(tu::errorText(refuse), "picture of 100x50 needs 17 MB to decode, more than the decoding budget of 16 MB");
  EXPECT_TRUE(tu::isError(refuse, base::ErrOverBudget));
  base::Reservation r = ReserveDecode(100, 50, 8 * kMiB);
  EXPECT_EQ(DecodeBudget().Held(), 16 * kMiB);
}

TEST(DecodeBudget, FitLongEdgeBytes) {
  struct Case {
    int64_t w, h;
    int edge;
    bool ir;
    uint64_t want;
  } cases[] = {
      {4000, 3000, 4096, false, 0},  // fits already
      {4000, 3000, 0, false, 0},     // no fit asked
      // 8000 x 4000 to 4096 x 2048; the weights: 16 bytes a source column
      // and 32 a result column.
      {8000, 4000, 4096, false, 4096ull * 2048 * 12 + 8000 * 16 + 4096 * 32},
      {4000, 8000, 4096, false, 4096ull * 2048 * 12 + 4000 * 16 + 4096 * 32},
      // The short side rounds up: 3 x 4096 / 10000 = 1.23 -> 2.
      {10000, 3, 4096, false, 4096ull * 2 * 12 + 10000 * 16 + 4096 * 32},
      // With infrared, the full-size copy of the plane and its fitted copy.
      {8000, 4000, 4096, true,
       4096ull * 2048 * 12 + 8000 * 16 + 4096 * 32 + 8000ull * 4000 * 12 + 4096ull * 2048 * 16},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FitLongEdgeBytes(c.w, c.h, c.edge, c.ir), c.want) << c.w << "x" << c.h << " to " << c.edge;
  }
}

// Bytes the C library has handed out and not yet taken back.
uint64_t allocated() {
  const struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

// Every decoder reserves its memory before it allocates any of it: with the
// whole budget held elsewhere, a decode waits holding no more than the
// file's bytes, and goes on once the budget is given back. Under a budget
// too small for it, the decode is refused with the picture's size.
TEST(DecodeBudget, EveryDecoderReservesBeforeAllocating) {
  if (!tu::haveTool("convert")) GTEST_SKIP() << "ImageMagick missing";
  tu::TempDir dir;
  const std::string grad = "-size 3000x2000 gradient:white-navy";
  ASSERT_EQ(tu::run("convert " + grad + " -depth 16 -compress zip '" + (dir / "a.tif") + "'"), 0);
  ASSERT_EQ(tu::run("convert " + grad + " -depth 16 'png48:" + (dir / "a.png") + "'"), 0);
  ASSERT_EQ(tu::run("convert " + grad + " -quality 80 '" + (dir / "a.jpg") + "'"), 0);
  ASSERT_EQ(tu::run("convert " + grad + " -quality 80 -interlace JPEG '" + (dir / "p.jpg") + "'"), 0);
  ASSERT_EQ(tu::run("convert " + grad + " -quality 70 '" + (dir / "b.jpg") + "'"), 0);
  const bool heif = tu::haveTool("heif-enc") &&
                    tu::run("convert -size 1600x1200 gradient:white-navy '" + (dir / "h.png") + "' && heif-enc -q 50 -o '" +
                            (dir / "a.heic") + "' '" + (dir / "h.png") + "' > /dev/null") == 0;
  const std::string cr2 = std::string(PELORIN_SHARED_DIR) + "/samples/raw/rawtran-IMG_5952.CR2";

  struct Case {
    std::string name;
    std::function<RGBPtr()> decode;
    std::vector<std::string> files;  // read before the reservation
    std::string refusal;             // the start of the refusal under 1 MiB
  };
  std::vector<Case> cases = {
      {"tiff", [&] { return Load(dir / "a.tif", false).Picture; }, {dir / "a.tif"},
       "tiff: picture of 3000x2000 needs "},
      {"png", [&] { return Load(dir / "a.png", true).Picture; }, {dir / "a.png"}, "picture of 3000x2000 needs "},
      {"jpeg", [&] { return Load(dir / "a.jpg", true).Picture; }, {dir / "a.jpg"}, "picture of 3000x2000 needs "},
      {"progressive jpeg", [&] { return Load(dir / "p.jpg", false).Picture; }, {dir / "p.jpg"},
       "picture of 3000x2000 needs "},
      {"bracket",
       [&] {
         return MergeJPEGBracket({dir / "a.jpg", dir / "b.jpg"}, {0, 1}, 0).Picture;
       },
       {dir / "a.jpg", dir / "b.jpg"}, "bracket: picture of 3000x2000 needs "},
  };
  if (heif) {
    cases.push_back({"heif", [&] { return Load(dir / "a.heic", true).Picture; }, {dir / "a.heic"},
                     "heif: picture of 1600x1200 needs "});
  }
  if (std::filesystem::exists(cr2)) {
    cases.push_back({"raw", [&] { return Load(cr2, false).Picture; }, {cr2}, "raw: picture of "});
  }

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      ScopedDecodeBudget small(kMiB);
      const std::string got = tu::errorText([&] { c.decode(); });
      EXPECT_EQ(got.rfind(c.refusal, 0), 0u) << got;
      EXPECT_NE(got.find(" MB to decode, more than the decoding budget of 1 MB"), std::string::npos) << got;
    }
    ScopedDecodeBudget budget(512 * kMiB);
    base::Reservation all = DecodeBudget().Reserve(512 * kMiB);
    uint64_t fileBytes = 0;
    for (const auto& f : c.files) fileBytes += std::filesystem::file_size(f);
    const uint64_t before = allocated();
    RGBPtr pic;
    std::string err;
    std::thread t([&] {
      try {
        pic = c.decode();
      } catch (const std::exception& e) {
        err = e.what();
      }
    });
    ASSERT_TRUE(tu::eventually([&] { return DecodeBudget().Waiting() == 1; }));
    const uint64_t waiting = allocated();
    EXPECT_LT(waiting, before + fileBytes + 2 * kMiB) << "allocated before reserving";
    all.Release();
    t.join();
    EXPECT_EQ(err, "");
    ASSERT_TRUE(pic);
    EXPECT_GT(pic->W, 0);
    EXPECT_EQ(DecodeBudget().Held(), 0u);  // given back once the picture is made
  }
}

}  // namespace
}  // namespace pelorin::imgproc
