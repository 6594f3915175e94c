// The byte records of the TWAIN 2.x standard as built for 64-bit Windows:
// little-endian numbers, 2-byte packing (no gaps between fields), handles and
// window handles 8 bytes wide, TW_BOOL 16 bits wide. Both the application
// side and the simulated manager encode and decode through these functions,
// so they agree byte for byte. Encoders return fresh strings the caller owns;
// decoders read through base::ByteReader and never past their input.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace pelorin::twain {

using Bytes = std::span<const uint8_t>;

// A TW_STR32 field is 34 bytes: at most 32 bytes of text and two zeros.
inline constexpr size_t kStr32Size = 34;
// putStr clears the 34 bytes at field and copies at most 32 bytes of text as
// they are (no conversion to ISO 8859-1).
void putStr(std::span<uint8_t> field, std::string_view text);
// getStr reads up to the first zero (or the field's end), takes each byte as
// an ISO 8859-1 character (returned as UTF-8) and trims white space.
std::string getStr(Bytes field);

// TW_FIX32: Whole (signed 16 bits) in the low half, Frac in the high half.
uint32_t toFix32(double v);
double fromFix32(uint32_t bits);

// An area in inches; on the wire four TW_FIX32 (16 bytes).
struct Frame {
  double left = 0, top = 0, right = 0, bottom = 0;
  bool operator==(const Frame&) const = default;
};
void putFrame(std::span<uint8_t> out, const Frame& f);  // out holds >= 16 bytes
Frame getFrame(Bytes in);                               // throws Fault when short

// Item sizes and conversions of capability items (all carried as doubles).
size_t itemSize(uint16_t ty);
double itemValue(uint16_t ty, uint32_t slot);
uint32_t itemBits(uint16_t ty, double v);

struct Version {
  uint16_t Major = 0, Minor = 0, Language = 0, Country = 0;
  std::string Info;
};

struct Identity {
  uint32_t ID = 0;
  Version Ver;
  uint16_t ProtocolMajor = 0, ProtocolMinor = 0;
  uint32_t SupportedGroups = 0;
  std::string Manufacturer, ProductFamily, ProductName;

  // The 156-byte TW_IDENTITY.
  std::string encode() const;
};
inline constexpr size_t kIdentitySize = 156;
// Throws Fault when fewer than 156 bytes are given.
Identity decodeIdentity(Bytes b);

// The typed view of a capability container.
struct container {
  uint16_t con = 0;
  uint16_t ty = 0;
  std::vector<double> items;
  std::vector<std::string> strs;
  double cur = 0, def = 0;
  double lo = 0, hi = 0, step = 0;
  Frame frame;

  // Whether the source offers v (see records.cpp for the tolerances).
  bool has(double v) const;
};

// How many leading bytes tell a container's length.
size_t containerHeader(uint16_t con);
// The whole length from those bytes, in 64 bits (a source's u32 item count
// times the item size cannot wrap); 0 for an unknown container type. Throws
// Fault when head is shorter than containerHeader(con).
uint64_t containerLen(uint16_t con, Bytes head);
// Decodes a container; input shorter than it claims throws Fault.
container decodeContainer(uint16_t con, Bytes b);

std::string encodeOneValue(uint16_t ty, double v);  // 6 bytes
std::string encodeOneFrame(const Frame& f);         // 18 bytes
// TW_ENUMERATION: type, count, current and default index, then the items in
// itemSize(ty) bytes each (14 + n * size bytes).
std::string encodeEnumeration(uint16_t ty, const std::vector<double>& items, uint32_t curIdx,
                              uint32_t defIdx);
// TW_RANGE: type, then min, max, step, default and current in 32-bit slots (22 bytes).
std::string encodeRange(uint16_t ty, double lo, double hi, double step, double def, double cur);
std::string encodeCapability(uint16_t cap, uint16_t con, uint64_t handle);  // 12 bytes
std::string encodeUserInterface(bool show, bool modal, uint64_t window);     // 12 bytes
std::string encodeEvent(uint64_t event);                                     // 10 bytes
std::string encodeCallback(uint64_t proc);                                   // 14 bytes
std::string encodeLayout(const Frame& f);                                    // 28 bytes
std::string encodeStatus(uint16_t cc, uint16_t data);                        // 4 bytes
std::string encodePendingXfers(int16_t count, uint32_t eoj);                 // 6 bytes
std::string encodeEntryPoint();                                              // 44 bytes, Size 44
std::string encodeSetupMemXfer(uint32_t min, uint32_t max, uint32_t preferred);  // 12 bytes

inline constexpr size_t kCapabilitySize = 12, kStatusSize = 4, kPendingXfersSize = 6,
                        kUserInterfaceSize = 12, kEventSize = 10, kCallbackSize = 14,
                        kEntryPointSize = 44, kSetupMemXferSize = 12, kImageInfoSize = 42,
                        kLayoutSize = 28, kMemXferSize = 42;

struct ImageInfo {
  double XResolution = 0, YResolution = 0;
  int32_t ImageWidth = 0, ImageLength = 0;
  int SamplesPerPixel = 0;
  std::array<int, 8> BitsPerSample{};
  int BitsPerPixel = 0;
  bool Planar = false;
  int PixelType = 0, Compression = 0;
};
ImageInfo decodeImageInfo(Bytes b);  // throws Fault when short
std::string encodeImageInfo(const ImageInfo& info);

// TW_IMAGEMEMXFER with the standard's field names.
struct memXfer {
  uint16_t Compression = 0;
  uint32_t BytesPerRow = 0, Columns = 0, Rows = 0, XOffset = 0, YOffset = 0, BytesWritten = 0;
  uint32_t Flags = 0, Length = 0;
  uint64_t TheMem = 0;
  std::string encode() const;
};
memXfer decodeMemXfer(Bytes b);  // throws Fault when short

std::string rcText(uint16_t rc);
std::string ccText(uint16_t cc);

// A failed TWAIN call: the operation, its return code and the condition code
// (0 when the source gave none). Reads "TWAIN <op>: <reason>".
class Error : public base::Error {
 public:
  Error(std::string op, uint16_t rc, uint16_t cc);
  const std::string& Op() const noexcept { return op_; }
  uint16_t RC() const noexcept { return rc_; }
  uint16_t CC() const noexcept { return cc_; }
  // Whether the source said it does not support what was asked.
  bool Unsupported() const noexcept;
  std::shared_ptr<const base::Error> Clone() const override;

 private:
  std::string op_;
  uint16_t rc_, cc_;
};

// The scan was cancelled by the source's own window or the source itself.
// Is(cancelled(), base::ErrCanceled) holds, so callers treat it like a user's
// cancellation.
base::Error cancelled();

}  // namespace pelorin::twain
