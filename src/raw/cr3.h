// Canon CR3: an ISO base media file (brand "crx ") whose "moov" box holds the
// capture metadata (Canon uuid box with CMT1..CMT3 TIFF blocks) and tracks;
// the raw track's first sample is a CRX picture (raw/crx.h).
//
// parseCR3 views the file bytes it is given; the returned container copies
// what it keeps (no views into the bytes), so it may outlive them. The
// decode functions need the bytes only for the call.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "raw/crx.h"
#include "raw/raw.h"
#include "raw/tiffraw.h"

namespace pelorin::raw {

// One "trak" box.
struct cr3Track {
  std::string handler;  // "vide", "meta", ...; empty when absent
  std::string format;   // first sample entry type: "CRAW", "CTMD", ...
  bool isRaw = false;   // a CMP1 header the codec accepts was found
  crxHeader hdr;
  int64_t mediaOffset = 0;  // file offset of the first chunk
  int64_t mediaSize = 0;    // size of the first sample
};

// The metadata block plus the track list.
struct cr3Container : cr3File {
  std::vector<cr3Track> tracks;

  // Reads CTMD timed-metadata records (little-endian).
  void parseCTMD(std::span<const uint8_t> data);
  // Chooses the raw track and sets the geometry.
  void derive();
  // The raw track: the largest bits x width x height, first on ties; null
  // when no track has a usable CRX header.
  const cr3Track* rawTrack() const;
  // The record without pixels.
  Image image() const;
};

// Box header read at offset before limit: type, box start, payload start,
// box end. Throws ErrTruncated.
struct cr3Box {
  std::string type;
  int64_t start = 0, payload = 0, end = 0;
};
cr3Box readBoxHdr(std::span<const uint8_t> b, int64_t offset, int64_t limit);

// Throws ErrNotCR3, "raw: moov box too large", "raw: bad CR3 moov: %w".
cr3Container parseCR3(std::span<const uint8_t> b);

// Full decode: the visible mosaic with levels. Throws the container's errors,
// ErrNoRawTrack, "raw: raw track data out of range", "raw: implausible frame
// size %dx%d" and ErrCorruptCRX.
Image decodeCR3(std::span<const uint8_t> b);
// Metadata only (no pixels, no size checks).
Image readCR3Metadata(std::span<const uint8_t> b);

// XYZ -> camera matrix of a Canon CR3 body; nine zeros when unknown.
std::array<float, 9> lookupColorMatrix(std::string_view make, std::string_view model);

}  // namespace pelorin::raw
