/*
 * Recognises a raw file's container from its first eight bytes, reads the whole file into one
 * buffer and passes it to the parser or decoder of its format. Decode and ReadMetadata share sniff
 * for the container and tiffKind for the TIFF family, so both settle on the same format for the
 * same bytes. Their work runs inside base::guard, while DecodeFile opens and measures the file
 * outside it. Parsed files view the buffer they came from, so each branch holds its buffer until
 * the resulting Image has been made.
 */
#include "raw/decode.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "base/error.h"
#include "base/format.h"
#include "base/guard.h"
#include "raw/arw.h"
#include "raw/cr2.h"
#include "raw/cr3.h"
#include "raw/nef.h"
#include "raw/orf.h"
#include "raw/rw2.h"
#include "raw/tiffraw.h"

namespace pelorin::raw {

std::atomic<void (*)()> decodeFaultHook{nullptr};

size_t BytesReader::ReadAt(std::span<uint8_t> buf, int64_t off) const {
  // A negative offset counts as past the end here, whereas FileReader throws for it. With 5 bytes
  // held, offset 3 and a buffer of 10, the next line copies min(10, 2) = 2 bytes.
  if (off < 0 || off >= static_cast<int64_t>(b_.size())) return 0;
  const size_t n = std::min(buf.size(), b_.size() - static_cast<size_t>(off));
  std::copy_n(b_.begin() + off, n, buf.begin());
  return n;
}

FileReader::FileReader(const std::string& path) : path_(path) {
  do {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd_ < 0 && errno == EINTR);
  if (fd_ < 0) throw base::PathError("open", path, errno);
}

FileReader::~FileReader() {
  if (fd_ >= 0) ::close(fd_);
}

int64_t FileReader::Size() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) throw base::PathError("stat", path_, errno);
  return static_cast<int64_t>(st.st_size);
}

size_t FileReader::ReadAt(std::span<uint8_t> buf, int64_t off) const {
  if (off < 0) throw base::PathError("read", path_, base::Error("negative offset"));
  size_t done = 0;
  // One pread may deliver less than asked, so the loop goes on until buf is full or the file ends.
  // pread takes its own offset and leaves the descriptor's position alone, so reads do not depend
  // on earlier ones.
  while (done < buf.size()) {
    const ssize_t n = ::pread(fd_, buf.data() + done, buf.size() - done, static_cast<off_t>(off) + static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw base::PathError("read", path_, errno);
    }
    if (n == 0) break;  // end of file
    done += static_cast<size_t>(n);
  }
  return done;
}

std::vector<uint8_t> readAll(const ReaderAt& r, int64_t size) {
  // A negative length is an impossible request, not a read error.
  if (size < 0) throw base::Fault(base::Sprintf("buffer length %d out of range", size));
  std::vector<uint8_t> buf(static_cast<size_t>(size));
  r.ReadAt(buf, 0);  // a short read leaves the rest zero
  return buf;
}

rafFile readRAF(const ReaderAt& r, int64_t size, std::vector<uint8_t>& buf) {
  // buf is filled before parsing because the returned rafFile keeps views into it; a local vector
  // here would leave them dangling.
  buf = readAll(r, size);
  return parseRAF(buf);
}

namespace {

std::string upper(std::string s) {
  // toupper is undefined for negative values, which a plain char above 0x7F can be, hence the
  // cast.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

constexpr uint16_t kTagMake = 271;
constexpr uint16_t kTagDNGVersion = 50706;

// The first bytes of every TIFF-family raw: standard TIFF in both byte
// orders, Panasonic RW2 ("IIU\0") and Olympus ORF ("IIRO", "IIRS", "MMOR").
constexpr std::array<std::array<uint8_t, 4>, 6> kTIFFMagics = {{
    {0x49, 0x49, 0x2A, 0x00},
    {0x4D, 0x4D, 0x00, 0x2A},
    {0x49, 0x49, 0x55, 0x00},
    {0x49, 0x49, 0x52, 0x4F},
    {0x49, 0x49, 0x52, 0x53},
    {0x4D, 0x4D, 0x4F, 0x52},
}};

bool isTIFFMagic(std::span<const uint8_t> head) {
  if (head.size() < 4) return false;
  return std::any_of(kTIFFMagics.begin(), kTIFFMagics.end(),
                     [&](const auto& m) { return std::equal(m.begin(), m.end(), head.begin()); });
}

bool hasDNGVersion(const tiffFile& t) {
  const auto root = t.root();
  return std::any_of(root.begin(), root.end(), [](const tiffEntry& e) { return e.tag == kTagDNGVersion; });
}

// The container of a file, from its first bytes.
enum class container { raf, tiff, cr3 };

container sniff(const ReaderAt& r) {
  std::array<uint8_t, 8> head{};
  const size_t n = r.ReadAt(head, 0);
  if (auto hook = decodeFaultHook.load()) hook();
  // The whole eight bytes must have arrived: a seven-byte "FUJIFIL" falls through and ends as
  // ErrNotCR3. A TIFF magic needs just four.
  if (n == head.size() && std::memcmp(head.data(), "FUJIFILM", 8) == 0) return container::raf;
  if (n >= 4 && isTIFFMagic(std::span<const uint8_t>(head.data(), 4))) return container::tiff;
  // A CR3 begins with an "ftyp" box; anything else is refused before the
  // whole file is read (parseCR3 would refuse it the same way).
  if (n < head.size() || std::memcmp(head.data() + 4, "ftyp", 4) != 0) throw ErrNotCR3;
  return container::cr3;
}

}  // namespace

// Only the file's Make is upper-cased, so prefixes must be passed in upper case: "CANON" matches a
// Make of "Canon", the prefix "Canon" does not.
bool isTIFFMaker(std::span<const uint8_t> b, std::span<const std::string_view> prefixes) {
  const auto t = newTIFF(b);
  if (!t) return false;
  for (const tiffEntry& e : t->root()) {
    if (e.tag != kTagMake) continue;
    const std::string make = upper(t->str(e));
    return std::any_of(prefixes.begin(), prefixes.end(), [&](std::string_view p) { return make.starts_with(p); });
  }
  return false;
}

tiffRawKind tiffKind(std::span<const uint8_t> b) {
  static constexpr std::array<std::string_view, 1> kCanon = {"CANON"};
  static constexpr std::array<std::string_view, 2> kOlympus = {"OLYMPUS", "OM DIGITAL"};
  const auto t = newTIFF(b);
  if (!t) return tiffRawKind::arw;  // which refuses it
  if (isNikonTIFF(b)) return tiffRawKind::nef;
  // This compare has no length check of its own, so it stays behind the newTIFF test above.
  if (std::equal(kTIFFMagics[2].begin(), kTIFFMagics[2].end(), b.begin())) return tiffRawKind::rw2;
  // A DNG keeps its camera's Make, so the Make alone would send a Canon DNG to the CR2 parser.
  // DNGVersion in the root IFD steers it to arw instead.
  const bool dng = hasDNGVersion(*t);
  if (!dng && isTIFFMaker(b, kCanon)) return tiffRawKind::cr2;
  if (isTIFFMaker(b, kOlympus)) return dng ? tiffRawKind::arw : tiffRawKind::orf;
  return tiffRawKind::arw;
}

std::unique_ptr<tiffRaw> parseTIFFRaw(std::span<const uint8_t> b) {
  switch (tiffKind(b)) {
    case tiffRawKind::nef: return std::make_unique<nefFile>(parseNEF(b));
    case tiffRawKind::rw2: return std::make_unique<rw2File>(parseRW2(b));
    case tiffRawKind::cr2: return std::make_unique<cr2File>(parseCR2(b));
    case tiffRawKind::orf: return std::make_unique<orfFile>(parseORF(b));
    case tiffRawKind::arw: break;
  }
  return std::make_unique<arwFile>(parseARW(b));
}

// Repeats the switch of parseTIFFRaw; a new tiffRawKind needs its case in both, or metadata and
// pixels would come from different parsers.
Image decodeTIFFRaw(std::span<const uint8_t> b) {
  switch (tiffKind(b)) {
    case tiffRawKind::nef: return decodeNEF(b);
    case tiffRawKind::rw2: return decodeRW2(b);
    case tiffRawKind::cr2: return decodeCR2(b);
    case tiffRawKind::orf: return decodeORF(b);
    case tiffRawKind::arw: break;
  }
  return decodeARW(b);
}

Image Decode(const ReaderAt& r, int64_t size, const BeforePixels& before) {
  return base::guard(
      [&]() -> Image {
        switch (sniff(r)) {
          case container::raf: {
            // Declared before f, so it is destroyed after f, which views it.
            std::vector<uint8_t> buf;
            const rafFile f = readRAF(r, size, buf);
            if (before) before(f.image(), size);
            return f.decode();
          }
          case container::tiff: {
            const std::vector<uint8_t> buf = readAll(r, size);
            // The parsed file is a temporary that is gone after this statement; decodeTIFFRaw then
            // starts again from buf. Without a callback this extra parse is skipped.
            if (before) before(parseTIFFRaw(buf)->image(), size);
            return decodeTIFFRaw(buf);
          }
          case container::cr3: break;
        }
        const std::vector<uint8_t> buf = readAll(r, size);
        if (before) before(readCR3Metadata(buf), size);
        return decodeCR3(buf);
      },
      kDamagedFile);
}

Image ReadMetadata(const ReaderAt& r, int64_t size) {
  return base::guard(
      [&]() -> Image {
        switch (sniff(r)) {
          case container::raf: {
            std::vector<uint8_t> buf;
            return readRAF(r, size, buf).image();
          }
          case container::tiff: {
            const std::vector<uint8_t> buf = readAll(r, size);
            return parseTIFFRaw(buf)->image();
          }
          case container::cr3: break;
        }
        // The temporary buffer lives until readCR3Metadata has returned.
        return readCR3Metadata(readAll(r, size));
      },
      kDamagedFile);
}

Image DecodeFile(const std::string& path, const BeforePixels& before) {
  // Opening and Size both finish before Decode enters its guard, so their PathErrors reach the
  // caller as thrown. The descriptor is closed when Decode returns or throws.
  const FileReader f(path);
  return Decode(f, f.Size(), before);
}

}  // namespace pelorin::raw
