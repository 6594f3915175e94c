// The raw decoder's front door: recognise a camera raw file by its first
// bytes, hand it to the parser of its format and return the Image record
// (raw/raw.h), with pixels (Decode, DecodeFile) or without (ReadMetadata).
//
// Every failure is thrown as a base::Error whose text begins with "raw: ";
// the package's fixed errors (ErrNoCFA, ErrNotCR3, ...) keep their identity.
// Any internal fault met while parsing or decoding, on the calling thread or
// in a decoder's worker tasks, becomes "raw: damaged file (...)". The entry
// points keep no state between calls and may run on any number of threads
// at once.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "raw/raf.h"
#include "raw/raw.h"

namespace pelorin::raw {

// A source of bytes read at any offset.
class ReaderAt {
 public:
  virtual ~ReaderAt() = default;
  // Reads up to buf.size() bytes starting at off into buf and returns how
  // many arrived; fewer than asked means the source ended. A read failure
  // throws base::Error.
  virtual size_t ReadAt(std::span<uint8_t> buf, int64_t off) const = 0;
};

// Reads from memory the caller owns; the bytes must outlive the reader.
class BytesReader final : public ReaderAt {
 public:
  explicit BytesReader(std::span<const uint8_t> b) : b_(b) {}
  size_t ReadAt(std::span<uint8_t> buf, int64_t off) const override;

 private:
  std::span<const uint8_t> b_;
};

// Reads from an open file, which the reader owns and closes.
class FileReader final : public ReaderAt {
 public:
  // Opens path read-only; throws base::PathError ("open PATH: ...").
  explicit FileReader(const std::string& path);
  ~FileReader() override;
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;
  // The file's length from the file system; throws base::PathError.
  int64_t Size() const;
  size_t ReadAt(std::span<uint8_t> buf, int64_t off) const override;

 private:
  std::string path_;
  int fd_ = -1;
};

// Called by Decode once the file is read and its container parsed, before
// any pixel buffer is made: with the capture data of the file (sizes, no
// pixels, as ReadMetadata gives them) and the file's length, so that the
// caller can reserve the decode's memory. What it throws ends the decode.
using BeforePixels = std::function<void(const Image& capture, int64_t fileBytes)>;

// Decodes the raw file at path: opens it, takes its length from the file
// system and runs Decode. Open and stat failures are thrown unchanged.
Image DecodeFile(const std::string& path, const BeforePixels& before = {});

// Decodes the size bytes that r holds into the visible mosaic with levels,
// white balance, colour and capture data. With before set, the container is
// parsed for it first (see BeforePixels).
Image Decode(const ReaderAt& r, int64_t size, const BeforePixels& before = {});

// The same detection as Decode, but only the capture data: Data stays empty
// and values that only the pixels give (black levels measured on masked
// pixels, Sony's edge trim) are not applied.
Image ReadMetadata(const ReaderAt& r, int64_t size);

// The whole source in one buffer of size bytes, read once at offset 0; a
// short read leaves the rest zero. Throws the reader's error.
std::vector<uint8_t> readAll(const ReaderAt& r, int64_t size);

// The parser for a TIFF-family file, chosen by tiffKind.
enum class tiffRawKind { arw, nef, rw2, cr2, orf };

// The parser of a TIFF-family file: Nikon (not DNG) -> NEF; magic "IIU\0" ->
// RW2; Canon (not DNG) -> CR2; Olympus / OM Digital -> ORF unless DNG;
// everything else (also non-TIFF bytes) -> ARW/DNG.
tiffRawKind tiffKind(std::span<const uint8_t> b);

// Whether the first Make entry (tag 271) of the root IFD, trimmed and
// upper-cased, begins with one of prefixes. No Make gives false.
bool isTIFFMaker(std::span<const uint8_t> b, std::span<const std::string_view> prefixes);

// The parser of b's kind; the result views b, which must outlive it.
std::unique_ptr<tiffRaw> parseTIFFRaw(std::span<const uint8_t> b);
// The full decoder of b's kind.
Image decodeTIFFRaw(std::span<const uint8_t> b);

// A RAF file: readAll, then parseRAF. The result views buf, which the
// caller supplies and must keep alive.
rafFile readRAF(const ReaderAt& r, int64_t size, std::vector<uint8_t>& buf);

// Test seam: when set, Decode and ReadMetadata call it inside their guard
// after reading the file's first bytes, so a test can raise an internal
// fault there. Never set outside tests.
extern std::atomic<void (*)()> decodeFaultHook;

}  // namespace pelorin::raw
