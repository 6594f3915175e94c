// Export metadata: the descriptive facts embedded in exported pictures, and
// their two carriers, an EXIF block (a little-endian TIFF structure with
// IFD0 and an Exif IFD, EXIF 2.32) and an XMP packet, plus the JPEG APP1
// segments that hold both. Also the little-endian IFD layout shared with the
// 16-bit TIFF writer, and the text cleaning every written value goes through.
//
// All byte strings here are binary data held in std::string.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace pelorin::imgproc {

// How much of FileMeta::Original is known: 0 the full date and time, 1 only
// the day, 2 only the month, 3 only the year.
using DatePrecision = int;

// One IFD entry before layout.
struct tiffTag {
  uint16_t tag = 0;
  uint16_t typ = 0;    // TIFF field type: 1 BYTE, 2 ASCII, 3 SHORT, 4 LONG, 5 RATIONAL, 7 UNDEFINED
  uint32_t count = 0;  // number of values of type typ
  std::string data;    // the value bytes, little-endian
  // When set, the entry points at a sub-IFD: given the file offset at which
  // the sub-IFD will sit, returns its bytes (IFD and value area). The entry
  // is then written as LONG, count 1, holding that offset; typ, count and
  // data are ignored.
  std::function<std::string(uint32_t offset)> sub;
};

// The descriptive metadata of an export. Every field may be empty or zero,
// meaning the fact is unknown. A plain value; texts come from users and may
// hold any bytes (they are cleaned when written).
struct FileMeta {
  std::string Title;        // title of the picture
  std::string Description;  // caption
  std::string Artist;       // creator's name
  std::string Copyright;    // rights notice
  std::string Email;        // creator's work e-mail address
  std::string URL;          // creator's work web address
  std::string Make;         // maker of the capture device
  std::string Model;        // model of the capture device
  std::string Software;     // the producing software
  base::Time Original;      // when the original was taken; unset = unknown
  DatePrecision OriginalPrecision = 0;
  base::Time Digitized;     // when the film was digitised; unset = unknown
  base::Time Modified;      // when this file was made; unset = unknown
  int Rating = 0;           // stars, 0 for none
  std::string Label;        // colour or text label
  std::vector<std::string> Keywords;
  std::string Film;         // film stock, written as one more keyword
  std::string LensMake;
  std::string LensModel;
  double FocalLength = 0;   // millimetres, 0 for unknown
  double FNumber = 0;       // aperture number, 0 for unknown

  // The EXIF block: "II", 42, 8, then IFD0 laid out at offset 8. Offsets
  // count from its first byte. Never empty: it always holds the Exif IFD
  // with the EXIF version (44 bytes for an empty FileMeta).
  std::string EXIF() const;
  // The XMP packet, UTF-8.
  std::string XMP() const;
  // The APP1 EXIF segment followed by the APP1 XMP segment (each with its
  // 0xFF 0xE1 marker and length), each left out when it would not fit in a
  // JPEG segment.
  std::string jpegSegments() const;
  // The entries of IFD0 (texts and the Exif IFD pointer) and of the Exif
  // IFD, in their table order (layoutIFD sorts them). They hold copies of
  // everything they need (the pointer's sub function owns the Exif IFD's
  // entries), so they may outlive this FileMeta.
  std::vector<tiffTag> ifd0Tags() const;
  std::vector<tiffTag> exifTags() const;
};

// "tiff: image too large to write": the file would need an offset or byte
// count of 2^32 or more, which a classic TIFF cannot hold (and the reader
// refuses BigTIFF). Raised before anything is written.
extern const base::Error ErrTIFFTooLarge;

// Lays out one IFD whose first byte sits at file offset base (even): the
// entry count, the entries sorted by tag, a zero next-IFD offset, then the
// value area holding every value longer than 4 bytes and every sub-IFD, each
// at an even offset. Returns the IFD and its area as one byte string. Throws
// ErrTIFFTooLarge when an offset would not fit in 32 bits.
std::string layoutIFD(std::vector<tiffTag> entries, uint32_t base);

// Text as written into metadata: invalid UTF-8 dropped; tab, LF and CR made
// spaces; other control characters, DEL, U+FFFE and U+FFFF dropped; trimmed;
// when max >= 1 and longer than max bytes, cut at a character start at or
// before max bytes, trimmed at the end and ended with "…".
std::string clean(std::string_view text, int max);
// clean, with "©" written as "(c)" (EXIF text is ASCII by tradition).
std::string exifText(std::string_view text, int max);
// A RATIONAL entry round(value*100)/100, halves away from zero.
tiffTag rationalTag(uint16_t tag, double value);
// The XMP date of t in its own zone: precision 1 "2006-01-02", 2 "2006-01",
// 3 "2006", any other "2006-01-02T15:04:05" (no zone).
std::string xmpDate(const base::Time& t, DatePrecision precision);

}  // namespace pelorin::imgproc
