#include "raw/raw.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "base/cpu.h"

namespace pelorin::raw {
namespace {

TEST(Errors, TextsAndIdentity) {
  struct Case {
    const base::Error* err;
    const char* text;
  };
  const Case cases[] = {
      {&ErrNoCFA, "raw: DNG has no CFA image"},
      {&ErrNotCR3, "raw: not a Canon CR3 file"},
      {&ErrNoRawTrack, "raw: no supported raw track in CR3"},
      {&ErrTruncated, "raw: truncated data"},
      {&ErrBadLJPEG, "raw: bad lossless JPEG data"},
      {&ErrCanonSRAW, "raw: Canon sRAW/mRAW CR2 is not supported (shoot full RAW)"},
      {&ErrEarlyARW, "raw: this early Sony ARW format (ARW 1, 2006-2008 bodies) is not supported"},
      {&ErrCorruptCRX, "raw: corrupt CRX data"},
      {&ErrNikonHE, "raw: Nikon High Efficiency NEF is not supported; shoot lossless compressed"},
      {&ErrORFLayout, "raw: unsupported ORF layout (only Olympus-compressed raws with coder tags are supported)"},
      {&ErrRAFLayout, "raw: unsupported RAF layout"},
      {&ErrFujiTruncated, "raw: Fujifilm compressed data truncated"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.err->Text(), c.text);
    // A copy keeps the identity; an error with the same text does not have it.
    base::Error copy = *c.err;
    EXPECT_TRUE(base::Is(copy, *c.err)) << c.text;
    EXPECT_FALSE(base::Is(base::Error(c.text), *c.err)) << c.text;
    for (const Case& other : cases) {
      if (other.err != c.err) {
        EXPECT_FALSE(base::Is(*c.err, *other.err)) << c.text << " vs " << other.text;
      }
    }
  }
}

TEST(BitLen, Table) {
  EXPECT_EQ(bitLen[0], 0);
  EXPECT_EQ(bitLen[1], 1);
  EXPECT_EQ(bitLen[2], 2);
  EXPECT_EQ(bitLen[3], 2);
  EXPECT_EQ(bitLen[4], 3);
  EXPECT_EQ(bitLen[7], 3);
  EXPECT_EQ(bitLen[32767], 15);
  EXPECT_EQ(bitLen[32768], 16);
  EXPECT_EQ(bitLen[65535], 16);
  for (uint32_t v = 1; v < 65536; v++) {
    ASSERT_TRUE(v >> (bitLen[v] - 1) == 1) << v;
  }
}

}  // namespace
}  // namespace pelorin::raw

namespace pelorin::raw {
namespace {

TEST(CropFrame, InPlace) {
  std::vector<uint16_t> f(5 * 4);
  for (size_t i = 0; i < f.size(); i++) f[i] = static_cast<uint16_t>(i);
  EXPECT_EQ(cropFrame(f, 5, 0, 0, 5, 4), f);
  EXPECT_EQ(cropFrame(f, 5, 1, 1, 3, 2), (std::vector<uint16_t>{6, 7, 8, 11, 12, 13}));
  EXPECT_EQ(cropFrame(f, 5, 4, 3, 1, 1), (std::vector<uint16_t>{19}));
  EXPECT_TRUE(cropFrame(f, 5, 2, 2, 0, 0).empty());
  EXPECT_THROW(cropFrame(f, 5, 1, 0, 5, 1), base::Fault);
  EXPECT_THROW(cropFrame(f, 5, 0, 1, 5, 4), base::Fault);
  EXPECT_THROW(cropFrame(f, 5, -1, 0, 2, 2), base::Fault);
}

// A new frame is n zero samples however many workers clear its pages
// (several only for frames of 8 MiB and more), whether or not n fills the
// last 4 MiB piece; a dirty block is dropped first, in case the allocator
// hands its memory out again.
TEST(NewFrame, ZerosOnAnyProcessorCount) {
  constexpr size_t kPiece = size_t{2} << 20;  // samples in 4 MiB
  for (const int procs : {1, 2, 3, 8}) {
    base::ScopedProcessorCount pin(procs);
    for (const size_t n : {size_t{0}, size_t{1}, size_t{4095}, 2 * kPiece - 1, 2 * kPiece, 2 * kPiece + 1,
                           5 * kPiece + 77}) {
      {
        std::vector<uint16_t> dirty(n, 0xBEEF);
        ASSERT_EQ(dirty.size(), n);
      }
      const std::vector<uint16_t> f = newFrame(n);
      ASSERT_EQ(f.size(), n) << procs << " processors";
      ASSERT_EQ(std::count(f.begin(), f.end(), uint16_t{0}), static_cast<ptrdiff_t>(n)) << procs << " processors, " << n;
    }
  }
}

}  // namespace
}  // namespace pelorin::raw
