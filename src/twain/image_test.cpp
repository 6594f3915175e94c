/*
 * Checks the two decoders declared in image.h against small hand-made inputs whose samples can be
 * worked out on paper. Builder cases go through info(), which makes the picture record, then put()
 * for strips and image() for the samples; bitmap cases go through dibHeader() and decodeDIB().
 * Refusals are compared as whole message texts through errorText, so rewording a message breaks
 * these tests. The last test compares decodeDIB with an outside tool and is skipped where that
 * tool is absent.
 */
#include "twain/image.h"

#include <gtest/gtest.h>

#include <string>

#include "base/bytes.h"
#include "base/testing/testutil.h"
#include "twain/constants.h"

namespace pelorin::twain {
namespace {

using testutil::bytesOf;
using testutil::errorText;

// Fields not set here keep their zero defaults, which makes the record chunky and uncompressed.
// Only the first BitsPerSample entry is filled, also for three samples. A width or height of -1
// stands for a size the source doesn't know yet.
ImageInfo info(int type, int spp, int bits, int w, int h) {
  ImageInfo i;
  i.PixelType = type;
  i.SamplesPerPixel = spp;
  i.BitsPerSample[0] = bits;
  i.ImageWidth = w;
  i.ImageLength = h;
  return i;
}

TEST(TwainImageTest, BuilderRefusesLayouts) {
  ImageInfo planar = info(TWPT_RGB, 3, 16, 2, 2);
  planar.Planar = true;
  // With no BitsPerSample the depth has to come from 48 / 3 = 16 bits, which is an accepted
  // layout.
  ImageInfo packed = info(TWPT_RGB, 3, 0, 2, 2);
  packed.BitsPerPixel = 48;  // bits from BitsPerPixel / SamplesPerPixel
  ImageInfo zipped = info(TWPT_GRAY, 1, 8, 2, 2);
  zipped.Compression = 5;
  struct Case { ImageInfo in; std::string want; };
  const Case cases[] = {
      {info(TWPT_RGB, 1, 8, 2, 2), "TWAIN: the source delivers pixel type 2 with 1 samples, not RGB"},
      {info(TWPT_BW, 1, 1, 2, 2), "TWAIN: the source delivers pixel type 0 with 1 samples, not RGB"},
      {info(TWPT_RGB, 3, 12, 2, 2), "TWAIN: 12 bits per sample (8 or 16 wanted)"},
      {planar, "TWAIN: the source delivers planar data (chunky wanted)"},
      {zipped, "TWAIN: the source delivers compressed data (scheme 5)"},
      {info(TWPT_RGB, 3, 8, 40000, 40000), "TWAIN: image of 40000x40000 is too big"},
      {packed, ""},
      {info(TWPT_GRAY, 1, 8, -1, -1), ""},
  };
  // An empty want means the constructor must accept the record. The 40000x40000 case has
  // 1,600,000,000 pixels, above the cap of 1,073,741,824.
  for (const auto& c : cases) EXPECT_EQ(errorText([&] { builder b(c.in); }), c.want);
}

// Each grey sample is repeated in the red, green and blue cells, and 16-bit samples are
// little-endian, so the bytes 02 01 give 0x102. The second strip puts one row at y 4: the height
// becomes 4 + 1 = 5, while rows counts the rows delivered, 2 + 1 = 3.
TEST(TwainImageTest, GreyStripsFillAllCellsAndGrowUnknownHeight) {
  builder b(info(TWPT_GRAY, 1, 16, -1, -1));
  // Two rows of 2 pixels, 6 bytes per row (2 bytes of padding).
  std::string s = std::string("\x01\x00\x02\x01\xFF\xFF", 6) + std::string("\x03\x00\x04\x00\xFF\xFF", 6);
  b.put(bytesOf(s), 6, 2, 2, 0, 0);
  // The strip holds 12 bytes though one row needs 6; surplus bytes are accepted.
  b.put(bytesOf(s), 6, 2, 1, 0, 4);  // rows 2 and 3 stay zero
  EXPECT_EQ(b.w, 2);
  EXPECT_EQ(b.h, 5);
  EXPECT_EQ(b.rows, 3);
  coolscan::Image img = b.image();
  EXPECT_EQ(img.Bits, 16);
  std::vector<uint16_t> want = {1, 1, 1, 0x102, 0x102, 0x102, 3, 3, 3, 4, 4, 4};
  want.resize(4 * 2 * 3, 0);
  want.insert(want.end(), {1, 1, 1, 0x102, 0x102, 0x102});
  EXPECT_EQ(img.Pix, want);
}

// The first strip settles an unknown width as offset plus columns, 1 + 1 = 2. Its pixel at column
// 1 of row 1 then starts at cell (1 * 2 + 1) * 3 = 9, after nine zeros.
TEST(TwainImageTest, UnknownWidthWithKnownHeight) {
  builder b(info(TWPT_RGB, 3, 8, -1, 2));
  std::string s = "\x0A\x0B\x0C";
  b.put(bytesOf(s), 3, 1, 1, 1, 1);
  EXPECT_EQ(b.w, 2);
  coolscan::Image img = b.image();
  EXPECT_EQ(img.Pix, (std::vector<uint16_t>{0, 0, 0, 0, 0, 0, 0, 0, 0, 10, 11, 12}));
}

TEST(TwainImageTest, RgbStripAtAnOffset) {
  builder b(info(TWPT_RGB, 3, 8, 3, 2));
  std::string s = "\x0A\x0B\x0C\x0D\x0E\x0F";
  b.put(bytesOf(s), 6, 2, 1, 1, 1);
  coolscan::Image img = b.image();
  // Column 1 of row 1 in a 3-wide image starts at cell (1 * 3 + 1) * 3 = 12.
  EXPECT_EQ(std::vector<uint16_t>(img.Pix.begin() + 12, img.Pix.end()),
            (std::vector<uint16_t>{10, 11, 12, 13, 14, 15}));
}

// Each case bends one number of a strip. The first needs 2 * 12 = 24 bytes and gets 23; the fourth
// claims 11 bytes per row where 4 RGB pixels need 12; the one at y 1048576 would end beyond
// kMaxRows.
TEST(TwainImageTest, LyingStripsAreRefused) {
  std::string s(64, '\x01');
  struct Case { int w, h; uint32_t bpr, cols, rows, x, y; size_t given; std::string want; };
  const Case cases[] = {
      {4, 4, 12, 4, 2, 0, 0, 23, "TWAIN: strip of 2 rows x 4 columns (12 bytes per row, 23 written) at 0,0 doesn't fit a 4-wide image"},
      {4, 4, 12, 5, 1, 0, 0, 64, "TWAIN: strip of 1 rows x 5 columns (12 bytes per row, 64 written) at 0,0 doesn't fit a 4-wide image"},
      {4, 4, 12, 4, 1, 1, 0, 64, "TWAIN: strip of 1 rows x 4 columns (12 bytes per row, 64 written) at 1,0 doesn't fit a 4-wide image"},
      {4, 4, 11, 4, 1, 0, 0, 64, "TWAIN: strip of 1 rows x 4 columns (11 bytes per row, 64 written) at 0,0 doesn't fit a 4-wide image"},
      {4, 4, 12, 0, 1, 0, 0, 64, "TWAIN: strip of 1 rows x 0 columns (12 bytes per row, 64 written) at 0,0 doesn't fit a 4-wide image"},
      {4, -1, 12, 4, 1, 0, 1048576, 64, "TWAIN: strip of 1 rows x 4 columns (12 bytes per row, 64 written) at 0,1048576 doesn't fit a 4-wide image"},
      // Huge BytesPerRow: the product is taken in 64 bits.
      {4, 4, 0xFFFFFFFF, 4, 3, 0, 0, 64, "TWAIN: strip of 3 rows x 4 columns (4294967295 bytes per row, 64 written) at 0,0 doesn't fit a 4-wide image"},
      // Unknown size with huge Columns: the first width is checked against the cap.
      {-1, -1, 0xFFFFFFFF, 0xFFFFFFF0, 1, 0xFFFF, 0, 64, ""},
      // A known width and unknown height growing past the cap.
      {40000, -1, 120000, 1, 1, 0, 30000, 64, "TWAIN: image of 40000x30001 is too big"},
  };
  for (const auto& c : cases) {
    builder b(info(TWPT_RGB, 3, 8, c.w, c.h));
    std::string got = errorText([&] {
      b.put(bytesOf(s).first(c.given), c.bpr, c.cols, c.rows, c.x, c.y);
    });
    // Here an empty want asks for some error without fixing its text, unlike in
    // BuilderRefusesLayouts, where it means no error.
    if (c.want.empty()) {
      EXPECT_NE(got, "");
    } else {
      EXPECT_EQ(got, c.want);
    }
    EXPECT_LE(b.pix.size(), size_t(40000) * 30000 * 3);
  }
  // With both sizes unknown the width becomes 4294967280 + 4. The cap has to be checked before the
  // samples are allocated, hence the empty pix afterwards.
  builder wide(info(TWPT_RGB, 3, 8, -1, -1));
  EXPECT_EQ(errorText([&] { wide.put(bytesOf(s), 12, 4, 1, 0xFFFFFFF0, 0); }),
            "TWAIN: image of 4294967284x1 is too big");
  EXPECT_TRUE(wide.pix.empty());
}

// Builds the 40-byte BITMAPINFOHEADER with compression 0 at byte 16 and the palette count at byte
// 32. A positive h means rows stored bottom-up, a negative one top-down.
std::string dibHeader(int32_t w, int32_t h, int bits, uint32_t clrUsed = 0) {
  std::string b;
  base::PutLE32(b, 40);
  base::PutLE32(b, uint32_t(w));
  base::PutLE32(b, uint32_t(h));
  base::PutLE16(b, 1);
  base::PutLE16(b, uint16_t(bits));
  base::PutLE32(b, 0);
  b.append(12, '\0');
  base::PutLE32(b, clrUsed);
  base::PutLE32(b, 0);
  return b;
}

// Two 24-bit pixels take 6 bytes, padded to 8 because bitmap rows end on a multiple of 4. Pixels
// are stored blue, green, red, so 0A 0B 0C comes out as 12, 11, 10.
TEST(TwainImageTest, BottomUpDIBComesOutLastRowFirst) {
  std::string d = dibHeader(2, 2, 24);
  d += std::string("\x01\x02\x03\x04\x05\x06\0\0", 8);  // stored row 0 (bottom)
  d += std::string("\x0A\x0B\x0C\x0D\x0E\x0F\0\0", 8);  // stored row 1 (top)
  coolscan::Image img = decodeDIB(bytesOf(d));
  EXPECT_EQ(img.Pix, (std::vector<uint16_t>{12, 11, 10, 15, 14, 13, 3, 2, 1, 6, 5, 4}));
  EXPECT_EQ(img.Bits, 8);
}

TEST(TwainImageTest, DIB48AndPalette) {
  std::string d = dibHeader(1, -1, 48);
  d += std::string("\x01\x00\x02\x00\x03\x01\0\0", 8);
  coolscan::Image img = decodeDIB(bytesOf(d));
  EXPECT_EQ(img.Bits, 16);
  EXPECT_EQ(img.Pix, (std::vector<uint16_t>{0x103, 2, 1}));
  // Palette entries are four bytes in blue, green, red order. The indices 1, 0 pick the second
  // entry and then the first, giving 6, 5, 4 and 3, 2, 1.
  std::string p = dibHeader(2, 1, 8, 2) + std::string("\x01\x02\x03\0\x04\x05\x06\0", 8) +
                  std::string("\x01\x00\0\0", 4);
  EXPECT_EQ(decodeDIB(bytesOf(p)).Pix, (std::vector<uint16_t>{6, 5, 4, 3, 2, 1}));
  // Index 2 is the first one past a palette of two entries.
  std::string bad = dibHeader(1, 1, 8, 2) + std::string(8, '\0') + std::string("\x02\0\0\0", 4);
  EXPECT_EQ(errorText([&] { decodeDIB(bytesOf(bad)); }), "TWAIN: DIB palette index out of range");
}

// A 7-pixel 24-bit row takes 21 bytes padded to 24, so the first case is one byte short of its 5
// rows. For a block too short to hold a header, the message gives the block's length, here 10, as
// the size.
TEST(TwainImageTest, BadDIBs) {
  struct Case { std::string in, want; };
  std::string zipped = dibHeader(1, 1, 24);
  zipped[16] = 1;
  std::string hdr39 = dibHeader(1, 1, 24);
  hdr39[0] = 39;
  const Case cases[] = {
      {dibHeader(7, 5, 24) + std::string(5 * 24 - 1, '\0'), "TWAIN: bad DIB header (size 40, 7x5)"},
      {dibHeader(7, 50000000, 24) + std::string(24, '\0'), "TWAIN: bad DIB header (size 40, 7x50000000)"},
      {dibHeader(0, 5, 24), "TWAIN: bad DIB header (size 40, 0x5)"},
      {hdr39 + std::string(4, '\0'), "TWAIN: bad DIB header (size 39, 1x1)"},
      {zipped + std::string(4, '\0'), "TWAIN: compressed DIB (1)"},
      {dibHeader(1, 1, 32) + std::string(4, '\0'), "TWAIN: 32-bit DIB (24, 48 or 8 wanted)"},
      {std::string(10, '\0'), "TWAIN: bad DIB header (size 10, 0x0)"},
  };
  for (const auto& c : cases) EXPECT_EQ(errorText([&] { decodeDIB(bytesOf(c.in)); }), c.want);
}

// Bitmaps written by ImageMagick (bottom-up 24-bit, 8-bit palette) and a
// top-down copy, compared with ImageMagick's own raw RGB.
TEST(TwainImageTest, DIBMatchesImageMagick) {
  if (!testutil::haveTool("convert")) GTEST_SKIP() << "ImageMagick missing";
  testutil::TempDir dir;
  std::string bmp = dir / "x.bmp", pal = dir / "p.bmp", top = dir / "t.bmp";
  ASSERT_EQ(testutil::run("convert -size 7x5 xc: +noise Random BMP3:" + bmp), 0);
  ASSERT_EQ(testutil::run("convert " + bmp + " -type Palette -compress None BMP3:" + pal), 0);
  // The script makes the top-down copy: it reverses the rows and negates the height at file byte
  // 22, leaving the picture itself unchanged. The row length rounds up to 4 bytes: (24 * 7 + 31)
  // // 32 * 4 = 24.
  std::string flip =
      "import struct,sys\n"
      "b=open(sys.argv[1],'rb').read()\n"
      "off=struct.unpack_from('<I',b,10)[0];w,h=struct.unpack_from('<ii',b,18)\n"
      "bits=struct.unpack_from('<H',b,28)[0];rb=(bits*w+31)//32*4\n"
      "rows=[b[off+i*rb:off+(i+1)*rb] for i in range(h)]\n"
      "hd=bytearray(b[:off]);struct.pack_into('<i',hd,22,-h)\n"
      "open(sys.argv[2],'wb').write(bytes(hd)+b''.join(reversed(rows)))\n";
  testutil::writeFile(dir / "flip.py", flip);
  ASSERT_EQ(testutil::run("/usr/bin/python3 " + (dir / "flip.py") + " " + bmp + " " + top), 0);
  for (const std::string& f : {bmp, pal, top}) {
    ASSERT_EQ(testutil::run("convert " + f + " -depth 8 rgb:" + f + ".rgb"), 0);
    std::string want = testutil::readFile(f + ".rgb");
    std::string file = testutil::readFile(f);
    coolscan::Image img = decodeDIB(bytesOf(file).subspan(14));  // drop BITMAPFILEHEADER
    ASSERT_EQ(img.W, 7);
    // The height must come out as 5 for the top-down copy too, whose header says -5.
    ASSERT_EQ(img.H, 5);
    std::string got;
    // Samples of these 8-bit pictures fit a byte, so the narrowing loses nothing.
    for (uint16_t v : img.Pix) got.push_back(char(v));
    EXPECT_EQ(got, want) << f;
  }
}

}  // namespace
}  // namespace pelorin::twain
