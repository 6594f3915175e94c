/*
 * Checks the CR3 container code against files built in memory by the encoder and box helpers of
 * raw/testing. Most tests lay out a file or a single box, change one thing in it and look at the
 * resulting Image, container field or error. Errors are compared by identity through errIs, or by
 * full text through errText where the message itself counts. The last test writes a file to disk
 * and compares the parse with what exiftool prints, and is skipped where that tool is not
 * installed.
 */
#include "raw/cr3.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/error.h"
#include "raw/testing/crxenc.h"
#include "raw/testing/fixtures.h"
#include "raw/testing/testutil.h"

namespace pelorin::raw {
namespace {

using testing::bytesOf;
using testing::run;

using testing::CR3Box;

// Gives the message of the base::Error thrown by fn, or an empty string when fn returns normally;
// other exception types pass through to the test framework.
template <class F>
std::string errText(F&& fn) {
  try {
    fn();
  } catch (const base::Error& e) {
    return e.what();
  }
  return "";
}

// Compares through base::Is and not by text, so an error wrapped with %w still matches its target.
// Returns false when nothing is thrown.
template <class F>
bool errIs(F&& fn, const base::Error& target) {
  try {
    fn();
  } catch (const base::Error& e) {
    return base::Is(e, target);
  }
  return false;
}

// The tile is as large as the picture, so there is exactly one tile and no overlap between
// neighbours.
testing::CRXPicture smallPicture(int w = 96, int h = 64, int levels = 1) {
  testing::CRXOptions o;
  o.w = w;
  o.h = h;
  o.tileW = w;
  o.tileH = h;
  o.levels = levels;
  return testing::EncodeCRX(o, testing::TestFrame(w, h, 16383, 5));
}

// A ftyp payload is the major brand, a 4-byte minor version and the list of compatible brands;
// parseCR3 looks at the major brand.
const std::string kFtyp = CR3Box("ftyp", std::string("crx ") + std::string(4, '\0') + "crx isom");

TEST(CR3, DecodeWholeFile) {
  const auto pic = smallPicture();
  // Covers both forms of the moov size and both chunk offset boxes in all four pairings; the
  // result must be the same.
  for (bool moov64 : {false, true}) {
    for (bool co64 : {false, true}) {
      SCOPED_TRACE(std::to_string(moov64) + std::to_string(co64));
      testing::CR3Options o;
      o.moov64 = moov64;
      o.co64 = co64;
      const std::string file = testing::MakeCR3(pic, o);
      const Image img = decodeCR3(bytesOf(file));
      EXPECT_EQ(img.Width, 96);
      EXPECT_EQ(img.Height, 64);
      EXPECT_EQ(img.Data, pic.mosaic);
      EXPECT_EQ(img.Make, "Canon");
      EXPECT_EQ(img.Model, "Canon EOS R5");
      EXPECT_EQ(img.White, 16383);
      EXPECT_EQ(img.CFA[0][0], 'R');
      EXPECT_EQ(img.CFA[1][1], 'B');
      EXPECT_EQ(img.AsShotWB, (std::array<float, 3>{1, 1, 1}));
      EXPECT_FLOAT_EQ(img.ColorMatrix[0], 0.9766f);
      // The metadata path gives the same geometry without allocating pixels.
      const Image meta = readCR3Metadata(bytesOf(file));
      EXPECT_TRUE(meta.Data.empty());
      EXPECT_EQ(meta.Width, 96);
    }
  }
}

TEST(CR3, NotCR3) {
  const std::string heif = CR3Box("ftyp", std::string("heic") + std::string(4, '\0')) + CR3Box("moov", "");
  const std::string noMoov = kFtyp + CR3Box("free", "abcd");
  // The second box claims 4 bytes, less than its own 8-byte header.
  const std::string badLater = kFtyp + std::string("\0\0\0\x04moov", 8);
  // The last case holds both boxes but in the wrong order: ftyp has to be the first box.
  const std::string cases[] = {"", "abc", heif, noMoov, badLater, CR3Box("moov", "") + kFtyp};
  for (const std::string& c : cases) {
    EXPECT_TRUE(errIs([&] { parseCR3(bytesOf(c)); }, ErrNotCR3)) << c.size();
  }
}

TEST(CR3, MoovErrors) {
  // A bad box inside moov keeps ErrTruncated's identity.
  const std::string bad = kFtyp + CR3Box("moov", std::string("\0\0\0\x04trak", 8));
  EXPECT_TRUE(errIs([&] { parseCR3(bytesOf(bad)); }, ErrTruncated));
  EXPECT_EQ(errText([&] { parseCR3(bytesOf(bad)); }), "raw: bad CR3 moov: raw: truncated data");
  std::string top(8, '\0');
  base::PutBE32(top, 1);
  // A 32-bit size of 1 announces a 64-bit size, and that one has its top bit set.
  std::string big = kFtyp + std::string("\0\0\0\x01moov", 8);
  base::PutBE64(big, 0x8000000000000010ull);
  // Cutting off the leading ftyp leaves the bad box alone, which is then nested in a well-formed
  // moov so that the error arises in the inner walk.
  EXPECT_TRUE(errIs([&] { parseCR3(bytesOf(kFtyp + CR3Box("moov", big.substr(kFtyp.size())))); }, ErrTruncated));
  // A size-0 box runs to the end of moov and ends the walk without error.
  const std::string zero = kFtyp + CR3Box("moov", std::string("\0\0\0\0free", 8) + "xxxxxxxx");
  EXPECT_TRUE(errIs([&] { readCR3Metadata(bytesOf(zero)); }, ErrNoRawTrack));
  // A moov larger than 64 MiB.
  std::string huge = kFtyp;
  // The declared size is the 8-byte header plus 0x4000001 bytes of payload, and the file really
  // holds them, so the size limit fires and not the truncation check.
  base::PutBE32(huge, 0x4000000 + 9);
  huge += "moov";
  huge.resize(huge.size() + 0x4000000 + 1);
  EXPECT_EQ(errText([&] { parseCR3(bytesOf(huge)); }), "raw: moov box too large");
}

TEST(CR3, ForeignUUIDIgnored) {
  testing::TiffBuilder tb;
  const int ifd = tb.AddIFD();
  tb.Ascii(ifd, 272, "Foreign Model");
  std::string foreign = testing::CR3CanonUUID();
  // One changed byte is enough to make the identifier foreign, so the CMT1 inside must not replace
  // the model.
  foreign[0] = 0x11;
  const auto pic = smallPicture();
  testing::CR3Options o;
  o.extraMoov = CR3Box("uuid", foreign + CR3Box("CMT1", tb.Build(ifd)));
  const cr3Container f = parseCR3(bytesOf(testing::MakeCR3(pic, o)));
  EXPECT_EQ(f.model, "Canon EOS R5");
}

TEST(CR3, RawTrackChoice) {
  const auto small = smallPicture(96, 64);
  const auto large = smallPicture(128, 96);
  // Builds a file with one raw track per picture and the media in the same order behind one mdat
  // header.
  auto file = [&](const std::vector<const testing::CRXPicture*>& pics) {
    // Media after the moov; offsets found by laying out twice.
    auto moov = [&](int64_t base) {
      std::string p;
      int64_t off = base;
      for (const auto* pic : pics) {
        p += testing::CR3RawTrak(pic->cmp1, off, static_cast<int64_t>(pic->media.size()), true);
        off += static_cast<int64_t>(pic->media.size());
      }
      return CR3Box("moov", p);
    };
    // The offsets have a fixed width, so a moov laid out with base 0 already has its final length;
    // the 8 skips the mdat header.
    const int64_t base = static_cast<int64_t>(kFtyp.size() + moov(0).size() + 8);
    std::string media;
    for (const auto* pic : pics) media += pic->media;
    return kFtyp + moov(base) + CR3Box("mdat", media);
  };
  // Both orders are tried so that the size decides and not the position: 128x96 beats 96x64.
  EXPECT_EQ(decodeCR3(bytesOf(file({&small, &large}))).Width, 128);
  EXPECT_EQ(decodeCR3(bytesOf(file({&large, &small}))).Width, 128);
  // Equal products: the first.
  const cr3Container f = parseCR3(bytesOf(file({&small, &small})));
  ASSERT_EQ(f.tracks.size(), 2u);
  EXPECT_EQ(f.rawTrack(), &f.tracks[0]);
}

TEST(CR3, TrackRefusals) {
  const auto pic = smallPicture();
  // The CMP1 header refused: no raw track.
  auto bad = pic;
  // Byte 4 is the high byte of the version, which then is neither 0x100 nor 0x200.
  bad.cmp1[4] = 3;
  const std::string noRaw = testing::MakeCR3(bad);
  EXPECT_TRUE(errIs([&] { decodeCR3(bytesOf(noRaw)); }, ErrNoRawTrack));
  EXPECT_TRUE(errIs([&] { readCR3Metadata(bytesOf(noRaw)); }, ErrNoRawTrack));
  // Media outside the file.
  const std::string out = kFtyp + CR3Box("moov", testing::CR3RawTrak(pic.cmp1, 1 << 20, 100, true));
  EXPECT_EQ(errText([&] { decodeCR3(bytesOf(out)); }), "raw: raw track data out of range");
  // A frame far larger than 64 samples per media byte.
  auto huge = pic;
  // Offsets 8 and 16 hold the frame and the tile width, 12 and 20 the two heights. The low two
  // bytes are enough, as the small sizes leave the upper ones 0. The header stays acceptable while
  // the media is still that of a 96x64 picture, so 24000000 pixels are out of proportion.
  for (size_t at : {8, 16}) {
    huge.cmp1[at + 2] = 0x17;
    huge.cmp1[at + 3] = 0x70;  // 6000
  }
  for (size_t at : {12, 20}) {
    huge.cmp1[at + 2] = 0x0F;
    huge.cmp1[at + 3] = static_cast<char>(0xA0);  // 4000
  }
  EXPECT_EQ(errText([&] { decodeCR3(bytesOf(testing::MakeCR3(huge))); }), "raw: implausible frame size 6000x4000");
}

TEST(CR3, CTMD) {
  testing::TiffBuilder tb;
  const int ifd = tb.AddIFD();
  tb.Ascii(ifd, 0x0095, "RF24-105mm F4 L IS USM");
  const std::string mn = tb.Build(ifd);
  auto record = [](uint16_t type, const std::string& entries) {
    std::string r;
    // The record size counts its own 12-byte header: 4 bytes of size, 2 of type and the 6 zeros
    // appended below.
    base::PutLE32(r, static_cast<uint32_t>(12 + entries.size()));
    base::PutLE16(r, type);
    r.append(6, '\0');
    return r + entries;
  };
  auto entry = [](uint32_t tag, const std::string& data, int64_t size = -1) {
    std::string e;
    // A size of 0 or more replaces the true one, which lets a case claim a wrong entry length; the
    // true one counts the 8 header bytes.
    base::PutLE32(e, static_cast<uint32_t>(size >= 0 ? size : static_cast<int64_t>(8 + data.size())));
    base::PutLE32(e, tag);
    return e + data;
  };
  struct tc {
    const char* name;
    std::string data;
    std::string lens;
  };
  const tc cases[] = {
      {"type 7 makernote", record(7, entry(0x927C, mn)), "RF24-105mm F4 L IS USM"},
      {"type 8 makernote", record(8, entry(0x927C, mn)), "RF24-105mm F4 L IS USM"},
      {"type 9 only walked", record(9, entry(0x927C, mn)), ""},
      {"type 3 skipped", record(3, entry(0x927C, mn)), ""},
      {"type 9 entry of size 4 stops the parse", record(9, entry(1, "abcd", 4)) + record(7, entry(0x927C, mn)), ""},
      {"record size 0 stops", std::string(4, '\0') + "\x07\0\0\0\0\0\0\0" + record(7, entry(0x927C, mn)), ""},
  };
  for (const tc& c : cases) {
    // A fresh container per case, so a lens read in one case cannot show up in the next.
    cr3Container f;
    f.parseCTMD(bytesOf(c.data));
    EXPECT_EQ(f.mn.lens, c.lens) << c.name;
  }
}

TEST(CR3, ColorMatrix) {
  struct tc {
    const char* make;
    const char* model;
    float first;
  };
  // The cases pin the order of the table as well as its values: "R5 Mark II" must not end at "R5",
  // nor "R50 V" at "R50", while "R5 C" does fall back to "R5". They also cover a missing make,
  // stray spaces, other letter case and an unknown body, which gives zeros.
  const tc cases[] = {
      {"Canon", "Canon EOS R5 Mark II", 0.9396f}, {"Canon", "Canon EOS R5", 0.9766f},
      {"", "EOS R5 C", 0.9766f},                  {"canon ", " CANON eos r50 v ", 0.9089f},
      {"Canon", "Canon EOS R50", 0.9269f},        {"Canon", "Canon EOS R", 0.8293f},
      {"Canon", "Canon EOS-1D X Mark III", 0.8971f}, {"Canon", "Canon PowerShot G7", 0},
  };
  for (const tc& c : cases) EXPECT_FLOAT_EQ(lookupColorMatrix(c.make, c.model)[0], c.first) << c.model;
  const auto r6 = lookupColorMatrix("Canon", "Canon EOS R6 Mark II");
  EXPECT_FLOAT_EQ(r6[8], 0.6048f);
}

TEST(CR3, ReadBoxHeader) {
  std::string b;
  base::PutBE32(b, 1);
  b += "moov";
  // 24 is the full box: 4 bytes of size, 4 of type, 8 of long size and 8 of payload, which
  // therefore starts at 16.
  base::PutBE64(b, 24);
  b.append(8, 'x');
  const cr3Box box = readBoxHdr(bytesOf(b), 0, 24);
  EXPECT_EQ(box.type, "moov");
  EXPECT_EQ(box.payload, 16);
  EXPECT_EQ(box.end, 24);
  EXPECT_TRUE(errIs([&] { readBoxHdr(bytesOf(b), 0, 20); }, ErrTruncated));  // beyond the range
  EXPECT_TRUE(errIs([&] { readBoxHdr(bytesOf(b), 20, 24); }, ErrTruncated));  // under 8 bytes
}

// The container against exiftool (libimage-exiftool-perl): a crafted
// skeleton with a 64-bit moov size, a foreign uuid, CMT1 and CMT2 blocks and
// a 32-bit chunk offset walks to the same boxes, and both read the same
// Make, Model, ISO and capture time.
TEST(CR3, AgainstExiftool) {
  if (!std::filesystem::exists("/usr/bin/exiftool")) GTEST_SKIP() << "exiftool not installed";
  testing::TiffBuilder ex;
  const int ifd = ex.AddIFD();
  ex.Short(ifd, 0x8827, {800});
  ex.Ascii(ifd, 0x9003, "2024:05:06 07:08:09");
  std::string foreign = testing::CR3CanonUUID();
  foreign[0] = 0x11;
  testing::CR3Options o;
  o.moov64 = true;
  o.co64 = false;
  // CMT2 sits in a second Canon uuid box, apart from CMT1, so the blocks have to be gathered
  // across boxes; the CMT1 of the foreign box is no TIFF at all and must be ignored.
  o.extraMoov = CR3Box("uuid", testing::CR3CanonUUID() + CR3Box("CMT2", ex.Build(ifd))) +
                CR3Box("uuid", foreign + CR3Box("CMT1", "junk"));
  const std::string bytes = testing::MakeCR3(smallPicture(), o);
  // The process id keeps test runs on the same machine from sharing a file.
  const auto path = std::filesystem::temp_directory_path() / ("cr3_exiftool_" + std::to_string(::getpid()) + ".cr3");
  { std::ofstream(path, std::ios::binary) << bytes; }
  // The stream above is a temporary, so the file is closed and flushed before exiftool opens it.
  const std::string tree = run("/usr/bin/exiftool -v3 '" + path.string() + "' 2>&1");
  const std::string tags = run("/usr/bin/exiftool -s -s -s -Make -Model -ISO -DateTimeOriginal '" + path.string() + "'");
  std::filesystem::remove(path);
  for (const char* box : {"Tag 'moov'", "Tag 'uuid'", "Tag 'CMT1'", "Tag 'CMT2'", "Tag 'trak'", "Tag 'mdia'",
                          "Tag 'hdlr'", "Tag 'minf'", "Tag 'stbl'", "Tag 'stsd'", "Tag 'stsz'", "Tag 'stco'"}) {
    EXPECT_NE(tree.find(box), std::string::npos) << box;
  }
  const cr3Container f = parseCR3(bytesOf(bytes));
  const Image img = f.image();
  // exiftool prints bare values, one per line, in the order in which the tags were asked for, so
  // the expected text is put together in that order.
  EXPECT_EQ(tags, img.Make + "\n" + img.Model + "\n" + std::to_string(img.ISO) + "\n" + img.Time.FormatEXIF() + "\n");
  EXPECT_EQ(img.ISO, 800);
}

}  // namespace
}  // namespace pelorin::raw
