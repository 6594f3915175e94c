#include "raw/decode.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <new>
#include <thread>

#include "base/error.h"
#include "raw/arw.h"
#include "raw/cr2.h"
#include "raw/cr3.h"
#include "raw/nef.h"
#include "raw/orf.h"
#include "raw/raf.h"
#include "raw/rw2.h"
#include "raw/testing/rawfiles.h"
#include "raw/testing/testutil.h"

namespace pelorin::raw {
namespace {

using namespace testing;

Image decodeBytes(const std::string& s) { return Decode(BytesReader(bytesOf(s)), static_cast<int64_t>(s.size())); }
Image metadataOf(const std::string& s) {
  return ReadMetadata(BytesReader(bytesOf(s)), static_cast<int64_t>(s.size()));
}

// Data goes through EXPECT_TRUE so that a mismatch does not print two whole mosaics; the other
// fields print their values.
void expectSame(const Image& a, const Image& b) {
  EXPECT_EQ(a.Width, b.Width);
  EXPECT_EQ(a.Height, b.Height);
  EXPECT_TRUE(a.Data == b.Data);
  EXPECT_EQ(a.CFA, b.CFA);
  EXPECT_EQ(a.Black, b.Black);
  EXPECT_EQ(a.White, b.White);
  EXPECT_EQ(a.AsShotWB, b.AsShotWB);
  EXPECT_EQ(a.ColorMatrix, b.ColorMatrix);
  EXPECT_EQ(a.Make, b.Make);
  EXPECT_EQ(a.Model, b.Model);
  EXPECT_EQ(a.Lens, b.Lens);
  EXPECT_EQ(a.ISO, b.ISO);
  EXPECT_EQ(a.ExposureSec, b.ExposureSec);
  EXPECT_EQ(a.FNumber, b.FNumber);
  EXPECT_TRUE(a.Time.Equal(b.Time));
  EXPECT_EQ(a.Orientation, b.Orientation);
  EXPECT_EQ(a.XTrans, b.XTrans);
  EXPECT_EQ(a.CFA6, b.CFA6);
  EXPECT_EQ(a.Black6, b.Black6);
}

// The result refers into files, so the vector must outlive it. An unknown name throws, which fails
// the test instead of letting it run on empty bytes.
const std::string& fileNamed(const std::vector<NamedFile>& files, const std::string& name) {
  for (const NamedFile& f : files) {
    if (f.name == name) return f.bytes;
  }
  throw std::runtime_error("no crafted file " + name);
}

// Sets the fault hook for one scope.
class FaultHook {
 public:
  // The hook is global, so while one of these lives, each Decode or ReadMetadata in the process
  // meets it. The destructor clears it even when an assertion leaves the scope early.
  explicit FaultHook(void (*fn)()) { decodeFaultHook = fn; }
  ~FaultHook() { decodeFaultHook = nullptr; }
};

// Every crafted file reaches the decoder of its format: Decode gives what
// that decoder gives, ReadMetadata what its parser's image gives.
TEST(Decode, ReachesEachFormat) {
  using reader = std::function<Image(std::span<const uint8_t>)>;
  const auto raf = [](std::span<const uint8_t> b) { return parseRAF(b).decode(); };
  const auto rafMeta = [](std::span<const uint8_t> b) { return parseRAF(b).image(); };
  const auto arwMeta = [](std::span<const uint8_t> b) { return parseARW(b).image(); };
  // The three DNGs come from different makers but share the ARW reader, since a DNG is routed by
  // its DNGVersion tag and not by its Make.
  const struct {
    const char* name;
    reader decode;
    reader metadata;
  } cases[] = {
      {"canon.dng", decodeARW, arwMeta},
      {"nikon.dng", decodeARW, arwMeta},
      {"olympus-tiles.dng", decodeARW, arwMeta},
      {"curve.arw", decodeARW, arwMeta},
      {"sliced.cr2", decodeCR2, [](std::span<const uint8_t> b) { return parseCR2(b).image(); }},
      {"huffman.nef", decodeNEF, [](std::span<const uint8_t> b) { return parseNEF(b).image(); }},
      {"coded.orf", decodeORF, [](std::span<const uint8_t> b) { return parseORF(b).image(); }},
      {"format7.rw2", decodeRW2, [](std::span<const uint8_t> b) { return parseRW2(b).image(); }},
      {"xtrans.raf", raf, rafMeta},
      {"crx.cr3", decodeCR3, readCR3Metadata},
  };
  const auto files = CraftedRawFiles();
  // A newly crafted file fails here until it gets a row of its own above.
  ASSERT_EQ(files.size(), std::size(cases));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string& bytes = fileNamed(files, c.name);
    const Image want = c.decode(bytesOf(bytes));
    // Rules out two empty images passing as equal; the next line expects one sample per pixel of
    // the mosaic.
    ASSERT_GT(want.Width, 0);
    ASSERT_EQ(want.Data.size(), static_cast<size_t>(want.Width * want.Height));
    expectSame(decodeBytes(bytes), want);
    const Image m = metadataOf(bytes);
    EXPECT_TRUE(m.Data.empty());
    expectSame(m, c.metadata(bytesOf(bytes)));
  }
}

TEST(Decode, TIFFKind) {
  const auto files = CraftedRawFiles();
  std::string omDigital = fileNamed(files, "coded.orf");
  // The old and new Make are both 19 characters long, so the replacement shifts no byte and the
  // offsets stored in the file stay right.
  const auto at = omDigital.find("OLYMPUS CORPORATION");
  ASSERT_NE(at, std::string::npos);
  omDigital.replace(at, 19, "OM Digital Solution");
  // " canon inc. " shows that blanks around the Make and lower case do not hinder the match. The
  // last two rows hold no usable TIFF, and they land on arw, whose parser then does the refusing.
  const struct {
    std::string name, bytes;
    tiffRawKind want;
  } cases[] = {
      {"NEF", fileNamed(files, "huffman.nef"), tiffRawKind::nef},
      {"Nikon DNG", fileNamed(files, "nikon.dng"), tiffRawKind::arw},
      {"CR2", fileNamed(files, "sliced.cr2"), tiffRawKind::cr2},
      {"Canon DNG", fileNamed(files, "canon.dng"), tiffRawKind::arw},
      {"ORF", fileNamed(files, "coded.orf"), tiffRawKind::orf},
      {"OM Digital ORF", omDigital, tiffRawKind::orf},
      {"Olympus DNG", fileNamed(files, "olympus-tiles.dng"), tiffRawKind::arw},
      {"RW2", fileNamed(files, "format7.rw2"), tiffRawKind::rw2},
      {"ARW", fileNamed(files, "curve.arw"), tiffRawKind::arw},
      {"Pentax", MakerTIFF("PENTAX Corporation"), tiffRawKind::arw},
      {"Nikon without DNGVersion", MakerTIFF("Nikon"), tiffRawKind::nef},
      {"Canon without DNGVersion", MakerTIFF(" canon inc. "), tiffRawKind::cr2},
      {"not a TIFF", "FUJIFILM", tiffRawKind::arw},
      {"seven bytes", std::string("II*\0\x08\0\0", 7), tiffRawKind::arw},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tiffKind(bytesOf(c.bytes)), c.want) << c.name;
  }
}

TEST(Decode, IsTIFFMakerReadsFirstRootMake) {
  static constexpr std::string_view kCanon[] = {"CANON"};
  static constexpr std::string_view kNikon[] = {"NIKON"};
  static constexpr std::string_view kOlympus[] = {"OLYMPUS", "OM DIGITAL"};
  // Two Make entries in stored order: only the first counts.
  TiffBuilder two;
  two.SetSorted(false);
  int ifd = two.AddIFD();
  two.Ascii(ifd, 271, "Canon");
  two.Ascii(ifd, 271, "NIKON CORPORATION");
  const std::string twoMakes = two.Build(ifd);
  EXPECT_TRUE(isTIFFMaker(bytesOf(twoMakes), kCanon));
  // The second entry does begin with NIKON, but the search ended at the first Make.
  EXPECT_FALSE(isTIFFMaker(bytesOf(twoMakes), kNikon));
  // Trimmed and upper-cased; any of the prefixes.
  EXPECT_TRUE(isTIFFMaker(bytesOf(MakerTIFF("  om digital solutions ")), kOlympus));
  EXPECT_TRUE(isTIFFMaker(bytesOf(MakerTIFF("Olympus Imaging Corp.")), kOlympus));
  EXPECT_FALSE(isTIFFMaker(bytesOf(MakerTIFF("Canon")), kOlympus));
  // A Make outside the root IFD does not count; nor do non-TIFF bytes.
  TiffBuilder sub;
  ifd = sub.AddIFD();
  const int exif = sub.AddIFD();
  // Hangs the second IFD off the root through an offset entry, so its Make is in the file but not
  // among the root entries.
  sub.Offsets(ifd, 34665, {exif});
  sub.Ascii(exif, 271, "Canon");
  EXPECT_FALSE(isTIFFMaker(bytesOf(sub.Build(ifd)), kCanon));
  // The text begins with the maker's name, so a search of the raw bytes would wrongly match;
  // without a TIFF structure there is no Make.
  EXPECT_FALSE(isTIFFMaker(bytesOf(std::string("Canon Canon Canon")), kCanon));
}

TEST(Decode, Detection) {
  const auto det = DetectionFiles();
  const std::string notCR3 = "raw: not a Canon CR3 file";
  // The expected text shows how far each input got: notCR3 is thrown by sniff, "unsupported TIFF
  // raw" comes from the ARW fallback and "bad RW2 size" from the RW2 parser. Literals with a NUL
  // inside carry an explicit length, as std::string would otherwise stop at the NUL. The 12 bytes
  // of padding make those inputs 16 long, so they are refused for their content and not for being
  // short.
  const struct {
    std::string name, bytes, want;
  } cases[] = {
      {"empty", "", notCR3},
      {"three bytes", "abc", notCR3},
      {"seven bytes of FUJIFILM", "FUJIFIL", notCR3},
      {"FUJIFILM and junk", fileNamed(det, "fujifilm-junk.raf"), "raw: not a Fujifilm RAF"},
      {"another maker's TIFF", MakerTIFF("PENTAX Corporation"), "raw: unsupported TIFF raw from \"PENTAX Corporation\""},
      {"BigTIFF", std::string("II+\0", 4) + std::string(12, '\0'), notCR3},
      {"big-endian Panasonic", std::string("MM\0U", 4) + std::string(12, '\0'), notCR3},
      {"TIFF magic, no IFD", fileNamed(det, "magic-ii.tif"), "raw: unsupported TIFF raw from \"\""},
      {"big-endian TIFF magic, no IFD", fileNamed(det, "magic-mm.tif"), "raw: unsupported TIFF raw from \"\""},
      {"Olympus IIRO, no IFD", fileNamed(det, "magic-iiro.tif"), "raw: unsupported TIFF raw from \"\""},
      {"Olympus IIRS, no IFD", fileNamed(det, "magic-iirs.tif"), "raw: unsupported TIFF raw from \"\""},
      {"Olympus MMOR, no IFD", fileNamed(det, "magic-mmor.tif"), "raw: unsupported TIFF raw from \"\""},
      {"Panasonic, no IFD", fileNamed(det, "magic-panasonic.tif"), "raw: bad RW2 size 0x0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(errorText([&] { decodeBytes(c.bytes); }), c.want);
    EXPECT_EQ(errorText([&] { metadataOf(c.bytes); }), c.want);
  }
  // The table compares text only; these two check that the error is still the ErrNotCR3 sentinel,
  // which callers can test for.
  EXPECT_TRUE(isError([&] { decodeBytes("abc"); }, ErrNotCR3));
  EXPECT_TRUE(isError([&] { metadataOf(""); }, ErrNotCR3));
  // "FUJIFILM" wins over whatever follows, even a TIFF.
  EXPECT_EQ(errorText([&] { decodeBytes("FUJIFILM" + MakerTIFF("Canon")); }), "raw: not a Fujifilm RAF");
}

TEST(Decode, MetadataOfCR3WithoutRawTrack) {
  CRXOptions o;
  // The tile is as large as the frame, so the picture is a single 32 x 16 tile.
  o.w = 32;
  o.h = 16;
  o.tileW = 32;
  o.tileH = 16;
  auto pic = EncodeCRX(o, TestFrame(o.w, o.h, 16383));
  pic.cmp1[4] = 3;  // a header the codec refuses
  const std::string file = MakeCR3(pic);
  // Metadata needs no pixels, yet it fails with the same error as the decode, so a file without a
  // usable raw track is refused by both.
  EXPECT_TRUE(isError([&] { metadataOf(file); }, ErrNoRawTrack));
  EXPECT_TRUE(isError([&] { decodeBytes(file); }, ErrNoRawTrack));
}

// Faults met anywhere inside decoding come out as one error.
TEST(Decode, InternalFaultBecomesDamagedFile) {
  const auto files = CraftedRawFiles();
  // An empty want marks a text that depends on the standard library, so only its start and its
  // closing bracket are checked. The hooks capture nothing, which lets the lambdas convert to
  // plain function pointers.
  const struct {
    const char* name;
    void (*hook)();
    std::string want;
  } faults[] = {
      {"fault", [] { throw base::Fault("index 9 out of range [0:4]"); }, "raw: damaged file (index 9 out of range [0:4])"},
      {"out of memory", [] { throw std::bad_alloc(); }, "raw: damaged file (out of memory)"},
      {"library exception", [] { (void)std::vector<int>().at(3); }, ""},
  };
  for (const auto& f : faults) {
    const FaultHook hook(f.hook);
    // One file for each container. The hook fires in sniff before the container is chosen, so the
    // text must come out the same for the three.
    for (const char* file : {"xtrans.raf", "sliced.cr2", "crx.cr3"}) {
      SCOPED_TRACE(std::string(f.name) + " in " + file);
      const std::string& bytes = fileNamed(files, file);
      const std::string d = errorText([&] { decodeBytes(bytes); });
      const std::string m = errorText([&] { metadataOf(bytes); });
      if (f.want.empty()) {
        EXPECT_TRUE(d.starts_with("raw: damaged file (") && d.ends_with(")")) << d;
      } else {
        EXPECT_EQ(d, f.want);
      }
      // Both entry points run under the same kind of guard and must word the fault alike.
      EXPECT_EQ(m, d);
    }
  }
}

// Damaged files (cut short, bytes flipped) give errors that begin "raw: ",
// never a crash, also where the decoder runs worker threads.
TEST(Decode, DamagedFilesFailCleanly) {
  // An empty text means that nothing was thrown, which is accepted: some damage still leaves a
  // file that decodes.
  const auto expectRaw = [](const std::string& err) {
    if (!err.empty()) {
      EXPECT_TRUE(err.starts_with("raw: ")) << err;
    }
  };
  for (const NamedFile& f : CraftedRawFiles()) {
    SCOPED_TRACE(f.name);
    // Even the shortest cut, 16 bytes, keeps the eight that sniff looks at, so these inputs get
    // past detection and fail, if at all, in the parsers and decoders.
    for (size_t cut : {f.bytes.size() / 2, f.bytes.size() * 9 / 10, size_t{16}}) {
      const std::string part = f.bytes.substr(0, cut);
      const std::string d = errorText([&] { decodeBytes(part); });
      expectRaw(d);
      expectRaw(errorText([&] { metadataOf(part); }));
    }
    // The size says more than the reader has: the rest reads as zeros.
    const std::string d = errorText([&] {
      // The shortened string is a temporary that lives until the end of this statement, so the
      // reader's view of it holds while Decode runs.
      Decode(BytesReader(bytesOf(f.bytes.substr(0, f.bytes.size() / 2))), static_cast<int64_t>(f.bytes.size()));
    });
    expectRaw(d);
    std::string flipped = f.bytes;
    // Starting at byte 8 leaves detection intact. The step of 7 walks through the positions within
    // aligned fields: offsets 8, 15, 22 and 29 are bytes 0, 3, 2 and 1 of their four-byte words.
    for (size_t i = 8; i < flipped.size(); i += 7) flipped[i] = static_cast<char>(flipped[i] ^ 0x5A);
    expectRaw(errorText([&] { decodeBytes(flipped); }));
    expectRaw(errorText([&] { metadataOf(flipped); }));
  }
}

TEST(Decode, ReadAllAndReadErrors) {
  const std::string five = "hello";
  BytesReader r(bytesOf(five));
  EXPECT_EQ(readAll(r, 8), (std::vector<uint8_t>{'h', 'e', 'l', 'l', 'o', 0, 0, 0}));
  EXPECT_EQ(readAll(r, 3), (std::vector<uint8_t>{'h', 'e', 'l'}));
  EXPECT_TRUE(readAll(r, 0).empty());

  // A failing reader's error comes back as it is, with its identity.
  static const base::Error kReadFailed = base::Error::Sentinel("read failed");
  struct failing : ReaderAt {
    size_t ReadAt(std::span<uint8_t>, int64_t) const override { throw kReadFailed; }
  };
  EXPECT_TRUE(isError([] { Decode(failing(), 100); }, kReadFailed));
  EXPECT_TRUE(isError([] { ReadMetadata(failing(), 100); }, kReadFailed));
  // A reader that fails only after the first bytes (on the whole-file read).
  struct failsLater : ReaderAt {
    size_t ReadAt(std::span<uint8_t> buf, int64_t) const override {
      // sniff asks for 8 bytes and readAll for the full size, here 100, so the buffer length tells
      // the two reads apart. It also keeps the copy below within its eight-byte literal.
      if (buf.size() > 8) throw kReadFailed;
      std::copy_n("II*\0\x08\0\0\0", buf.size(), buf.begin());
      return buf.size();
    }
  };
  EXPECT_TRUE(isError([] { Decode(failsLater(), 100); }, kReadFailed));
  // The first bytes pass as a TIFF, then readAll throws a Fault for the length before it reads.
  // The guard rewrites that as a damaged file, whereas the reader's own base::Error above comes
  // through unchanged.
  EXPECT_EQ(errorText([] { Decode(failsLater(), -1); }), "raw: damaged file (buffer length -1 out of range)");
  // A file that cannot be a CR3 (no "ftyp" box first) is refused from its
  // first bytes, not read whole.
  struct notRaw : ReaderAt {
    size_t ReadAt(std::span<uint8_t> buf, int64_t) const override {
      if (buf.size() > 8) throw kReadFailed;
      // Shaped like a box header, a four-byte size and then a type, but the type is "moov" where
      // sniff wants "ftyp".
      std::copy_n("\0\0\0\x20moov", buf.size(), buf.begin());
      return buf.size();
    }
  };
  // The claimed size is 2^40 bytes. Trying to read it whole would end in a failed allocation or in
  // kReadFailed, so ErrNotCR3 shows that neither was attempted.
  EXPECT_TRUE(isError([] { Decode(notRaw(), int64_t{1} << 40); }, ErrNotCR3));
  EXPECT_TRUE(isError([] { ReadMetadata(notRaw(), int64_t{1} << 40); }, ErrNotCR3));
}

TEST(Decode, DecodeFile) {
  pelorin::testutil::TempDir dir;
  const auto files = CraftedRawFiles();
  for (const NamedFile& f : files) {
    SCOPED_TRACE(f.name);
    // Detection is by content, not by name.
    const std::string path = dir / ("x" + f.name + ".bin");
    pelorin::testutil::writeFile(path, f.bytes);
    expectSame(DecodeFile(path), decodeBytes(f.bytes));
  }
  const std::string missing = dir / "missing.nef";
  EXPECT_TRUE(isError([&] { DecodeFile(missing); }, base::ErrNotExist));
  EXPECT_EQ(errorText([&] { DecodeFile(missing); }), "open " + missing + ": no such file or directory");
  // A directory can be opened read-only and measured, so the failure first shows at the read, and
  // the text begins with "read" and not "open".
  EXPECT_EQ(errorText([&] { DecodeFile(dir.path()); }), "read " + dir.path() + ": is a directory");
  // FileReader reads at any offset and stops at the end.
  const FileReader fr(dir / "xcurve.arw.bin");
  const std::string& arw = fileNamed(files, "curve.arw");
  EXPECT_EQ(fr.Size(), static_cast<int64_t>(arw.size()));
  std::vector<uint8_t> buf(10);
  // Ten bytes are asked for with four left: the first pread gives 4, the next gives 0 and ends the
  // loop.
  EXPECT_EQ(fr.ReadAt(buf, static_cast<int64_t>(arw.size()) - 4), 4u);
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + 4), arw.substr(arw.size() - 4));
  // Starting beyond the end is not an error; the read just returns nothing.
  EXPECT_EQ(fr.ReadAt(buf, static_cast<int64_t>(arw.size()) + 100), 0u);
}

// ReadMetadata leaves out what only the pixels give.
TEST(Decode, MetadataSkipsPixelOnlyValues) {
  {
    SCOPED_TRACE("Sony edge trim");
    ARWOptions o;
    o.w = 96;
    o.h = 80;
    // Decoding trims these columns, 96 - 10 = 86, while the metadata keeps the stored width of 96.
    o.junkColumns = 10;
    const std::string b = MakeARW(o).bytes;
    EXPECT_EQ(decodeBytes(b).Width, 86);
    const Image m = metadataOf(b);
    EXPECT_EQ(m.Width, 96);
    EXPECT_EQ(m.Height, 80);
  }
  // The Canon frame 1944 x 1416 has a masked strip at columns 1898..1943
  // whose sites read 256, 264 / 272, 280.
  const auto masked = [](int y, int x, uint16_t v) -> uint16_t {
    // The value follows the site's place in its 2 x 2 cell: an odd row and even column give 256 +
    // 8 * (1 * 2 + 0) = 272. Columns left of 1896 keep their picture value.
    return x >= 1896 ? static_cast<uint16_t>(256 + 8 * ((y & 1) * 2 + (x & 1))) : v;
  };
  // In the order top left, top right, bottom left, bottom right, matching the formula above.
  const std::array<float, 4> measured = {256, 264, 272, 280};
  {
    SCOPED_TRACE("CR2 masked black");
    CR2Options o;
    o.w = 1944;
    o.h = 1416;
    o.slices.clear();
    o.model = "Canon EOS 350D DIGITAL";
    o.bits = 12;
    o.shape = masked;
    const std::string b = MakeCR2(o).bytes;
    EXPECT_EQ(decodeBytes(b).Black, measured);
    const Image m = metadataOf(b);
    // If these were equal, the test could not tell a measured black level from the one the parser
    // supplies.
    EXPECT_NE(m.Black, measured);
    expectSame(m, parseCR2(bytesOf(b)).image());
  }
  {
    SCOPED_TRACE("CR3 masked black");
    CRXOptions o;
    o.w = 1944;
    o.h = 1416;
    o.tileW = 1944;
    o.tileH = 1416;
    std::vector<uint16_t> frame = TestFrame(o.w, o.h, 16383, 3);
    for (int y = 0; y < o.h; y++) {
      for (int x = 0; x < o.w; x++) {
        // The frame is stored row by row. The strip is painted in before encoding, as CRXOptions
        // is given no shape function here like the one the CR2 case uses.
        uint16_t& v = frame[static_cast<size_t>(y) * o.w + x];
        v = masked(y, x, v);
      }
    }
    const std::string b = MakeCR3(EncodeCRX(o, frame));
    const Image d = decodeBytes(b);
    // The strip is cropped away as well as measured: 1944 - 48 = 1896 columns remain.
    EXPECT_EQ(d.Width, 1896);
    EXPECT_EQ(d.Black, measured);
    const Image m = metadataOf(b);
    EXPECT_TRUE(m.Data.empty());
    EXPECT_NE(m.Black, measured);
    expectSame(m, readCR3Metadata(bytesOf(b)));
  }
}

// Decodes on many threads at once give the same records as one at a time.
TEST(Decode, ConcurrentDecodes) {
  const auto files = CraftedRawFiles();
  // Filled on this thread before the others start; the workers do not touch these records.
  std::vector<Image> want, wantMeta;
  for (const NamedFile& f : files) {
    want.push_back(decodeBytes(f.bytes));
    wantMeta.push_back(metadataOf(f.bytes));
  }
  constexpr int kThreads = 8;
  // Sized before the threads start, so each thread writes only its own slot and no lock is needed.
  std::vector<std::vector<Image>> got(kThreads), gotMeta(kThreads);
  std::vector<std::string> errs(kThreads);
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; t++) {
    ts.emplace_back([&, t] {
      for (size_t k = 0; k < files.size(); k++) {
        // Each thread starts at a different file.
        const NamedFile& f = files[(k + static_cast<size_t>(t)) % files.size()];
        // An exception that leaves a thread's function ends the whole program, so the error is
        // kept as text and checked after the join.
        try {
          got[t].push_back(decodeBytes(f.bytes));
          gotMeta[t].push_back(metadataOf(f.bytes));
        } catch (const base::Error& e) {
          errs[t] = e.what();
          return;
        }
      }
    });
  }
  for (std::thread& t : ts) t.join();
  for (int t = 0; t < kThreads; t++) {
    // Must come before the indexing below: a thread that failed returned early and left fewer than
    // files.size() results.
    ASSERT_EQ(errs[t], "");
    for (size_t k = 0; k < files.size(); k++) {
      // The same rotation as in the thread, so result k is matched with the file it was made from.
      const size_t i = (k + static_cast<size_t>(t)) % files.size();
      SCOPED_TRACE(files[i].name);
      expectSame(got[t][k], want[i]);
      expectSame(gotMeta[t][k], wantMeta[i]);
    }
  }
}

// The fuzz corpora of Decode and ReadMetadata hold every crafted file.
// PELORIN_WRITE_SEEDS=1 (re)writes them.
TEST(Decode, FuzzSeeds) {
  const std::filesystem::path root = std::filesystem::path(PELORIN_SOURCE_DIR) / "testdata" / "fuzz" / "raw";
  // Only the variable's presence counts, so a value of 0 also turns writing on.
  const bool write = std::getenv("PELORIN_WRITE_SEEDS") != nullptr;
  std::vector<NamedFile> all = CraftedRawFiles();
  for (NamedFile& f : DetectionFiles()) all.push_back(std::move(f));
  for (const char* target : {"decode", "metadata"}) {
    for (const NamedFile& f : all) {
      const std::filesystem::path p = root / target / f.name;
      if (write) {
        std::filesystem::create_directories(p.parent_path());
        pelorin::testutil::writeFile(p.string(), f.bytes);
      }
      // Runs in write mode too, where it reads back what was just written. In a normal run a
      // changed file maker shows up here as a stale seed.
      EXPECT_EQ(pelorin::testutil::readFile(p.string()), f.bytes) << p << " is stale: rerun with PELORIN_WRITE_SEEDS=1";
    }
  }
}

}  // namespace
}  // namespace pelorin::raw
