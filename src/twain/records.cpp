/*
 * Translates between C++ values and the packed little-endian records exchanged with a TWAIN
 * source, and words the failures of its calls. Fixed records are written and read at matching
 * offsets, so an encoder and its decoder must change together. Capability containers vary in
 * length: containerHeader says how many bytes to look at, containerLen works out the full size
 * from them, and decodeContainer turns the whole into lists or range limits. Item values travel as
 * doubles, with itemValue and itemBits converting to and from the raw bits.
 */
#include "twain/records.h"

#include <cmath>
#include <cstring>

#include "base/bytes.h"
#include "base/context.h"
#include "base/format.h"
#include "base/goarith.h"
#include "twain/constants.h"

namespace pelorin::twain {

namespace {

// Writes byte by byte, so off needn't be aligned; the caller makes sure that out has room.
void put16(std::span<uint8_t> out, size_t off, uint16_t v) {
  out[off] = uint8_t(v);
  out[off + 1] = uint8_t(v >> 8);
}
void put32(std::span<uint8_t> out, size_t off, uint32_t v) {
  put16(out, off, uint16_t(v));
  put16(out, off + 2, uint16_t(v >> 16));
}
// The view points into s's own storage and is valid only until s is resized or destroyed.
std::span<uint8_t> mut(std::string& s) {
  return {reinterpret_cast<uint8_t*>(s.data()), s.size()};
}

// Reads an item of type ty at its own width from r's cursor.
double readItem(base::ByteReader& r, uint16_t ty) {
  switch (ty) {
    case TWTY_INT8:
    case TWTY_UINT8:
      return itemValue(ty, r.U8());
    case TWTY_INT16:
    case TWTY_UINT16:
    case TWTY_BOOL:
      return itemValue(ty, r.U16());
    case TWTY_INT32:
    case TWTY_UINT32:
    case TWTY_FIX32:
      return itemValue(ty, r.U32());
    // Frames and handles are stepped over and yield 0, so a list of them keeps its length but not
    // its values.
    default:
      r.Skip(itemSize(ty));
      return 0;
  }
}

// Relies on the four string type codes being consecutive.
bool isText(uint16_t ty) { return ty >= TWTY_STR32 && ty <= TWTY_STR255; }

}  // namespace

void putStr(std::span<uint8_t> field, std::string_view text) {
  // The field must hold at least 34 bytes. Clearing all of them and copying at most 32 leaves two
  // zeros at the end, even for longer text.
  std::fill(field.begin(), field.begin() + kStr32Size, 0);
  std::memcpy(field.data(), text.data(), std::min<size_t>(text.size(), 32));
}

std::string getStr(Bytes field) {
  std::string out;
  for (uint8_t c : field) {
    if (c == 0) break;
    if (c < 0x80) {
      out.push_back(char(c));
    } else {  // ISO 8859-1 code point c as UTF-8
      // Two bytes cover the whole range 0x80 to 0xFF: 0xE9 becomes C3 A9.
      out.push_back(char(0xC0 | (c >> 6)));
      out.push_back(char(0x80 | (c & 0x3F)));
    }
  }
  return std::string(base::TrimSpace(out));
}

// Rounds to the nearest 1/65536, then swaps the halves, because the whole part goes in the low 16
// bits. For -0.5, n is -32768, or 0xFFFF8000, which gives 0x8000FFFF. The whole part must fit a
// signed 16-bit number; larger values wrap.
uint32_t toFix32(double v) {
  auto n = int32_t(int64_t(std::floor(65536.0 * v + 0.5)));
  auto whole = uint32_t(uint16_t(n >> 16));
  auto frac = uint32_t(uint16_t(n & 0xFFFF));
  return whole | (frac << 16);
}

// The fraction is added for negative numbers as well: 0x8000FFFF reads as -1 + 32768/65536 = -0.5.
double fromFix32(uint32_t bits) {
  return double(int16_t(uint16_t(bits))) + double(bits >> 16) / 65536.0;
}

void putFrame(std::span<uint8_t> out, const Frame& f) {
  put32(out, 0, toFix32(f.left));
  put32(out, 4, toFix32(f.top));
  put32(out, 8, toFix32(f.right));
  put32(out, 12, toFix32(f.bottom));
}

Frame getFrame(Bytes in) {
  base::ByteReader r(in);
  Frame f;
  f.left = fromFix32(r.U32());
  f.top = fromFix32(r.U32());
  f.right = fromFix32(r.U32());
  f.bottom = fromFix32(r.U32());
  return f;
}

// A result of 0 marks a type without a known size; decodeContainer tests for it before dividing by
// the size. The string sizes include their terminating and padding bytes, such as 32 + 2 = 34.
size_t itemSize(uint16_t ty) {
  switch (ty) {
    case TWTY_INT8: case TWTY_UINT8: return 1;
    case TWTY_INT16: case TWTY_UINT16: case TWTY_BOOL: return 2;
    case TWTY_INT32: case TWTY_UINT32: case TWTY_FIX32: return 4;
    case TWTY_FRAME: return 16;
    case TWTY_STR32: return 34;
    case TWTY_STR64: return 66;
    case TWTY_STR128: return 130;
    case TWTY_STR255: return 256;
    case TWTY_HANDLE: return 8;
    default: return 0;
  }
}

// Looks only at the low bits the type uses, then applies its sign: 0xFFFF is -1 as TWTY_INT16 and
// 65535 as TWTY_UINT16. Types that don't fit a 32-bit slot give 0.
double itemValue(uint16_t ty, uint32_t slot) {
  switch (ty) {
    case TWTY_INT8: return int8_t(uint8_t(slot));
    case TWTY_INT16: return int16_t(uint16_t(slot));
    case TWTY_INT32: return int32_t(slot);
    case TWTY_UINT8: return uint8_t(slot);
    case TWTY_UINT32: return slot;
    case TWTY_FIX32: return fromFix32(slot);
    case TWTY_UINT16: case TWTY_BOOL: return uint16_t(slot);
    default: return 0;
  }
}

// The integer part of v as a 64-bit integer; NaN and values beyond the range
// give 0 or the range's end instead of undefined behaviour.
static int64_t integerPart(double v) {
  if (std::isnan(v)) return 0;
  // The limit sits just below 2^63 (about 9.223e18), so the cast at the end is defined for
  // whatever gets past these tests.
  if (v >= 9.2e18) return INT64_MAX;
  if (v <= -9.2e18) return INT64_MIN;
  return int64_t(v);
}

// Integer types drop the fraction, so 2.9 becomes 2, while TWTY_FIX32 rounds to its nearest step.
// Negative small integers leave the upper bits clear: -1 as TWTY_INT16 is 0x0000FFFF, not
// 0xFFFFFFFF.
uint32_t itemBits(uint16_t ty, double v) {
  switch (ty) {
    case TWTY_INT8: return uint32_t(integerPart(v)) & 0xFF;
    case TWTY_INT16: return uint32_t(uint16_t(integerPart(v)));
    case TWTY_INT32: return uint32_t(int32_t(integerPart(v)));
    case TWTY_FIX32: return toFix32(v);
    default: return uint32_t(integerPart(v));
  }
}

// The offsets follow 2-byte packing: four version numbers and a 34-byte text end at 46, and three
// more texts from 54 end at 54 + 3 * 34 = 156. Don't replace them with the offsets of a naturally
// aligned struct.
std::string Identity::encode() const {
  std::string out(kIdentitySize, '\0');
  auto b = mut(out);
  put32(b, 0, ID);
  put16(b, 4, Ver.Major);
  put16(b, 6, Ver.Minor);
  put16(b, 8, Ver.Language);
  put16(b, 10, Ver.Country);
  putStr(b.subspan(12), Ver.Info);
  put16(b, 46, ProtocolMajor);
  put16(b, 48, ProtocolMinor);
  put32(b, 50, SupportedGroups);
  putStr(b.subspan(54), Manufacturer);
  putStr(b.subspan(88), ProductFamily);
  putStr(b.subspan(122), ProductName);
  return out;
}

Identity decodeIdentity(Bytes b) {
  base::ByteReader r(b);
  r.BytesAt(0, kIdentitySize);  // the whole record must be there
  Identity id;
  id.ID = r.U32At(0);
  id.Ver.Major = r.U16At(4);
  id.Ver.Minor = r.U16At(6);
  id.Ver.Language = r.U16At(8);
  id.Ver.Country = r.U16At(10);
  id.Ver.Info = getStr(r.BytesAt(12, kStr32Size));
  id.ProtocolMajor = r.U16At(46);
  id.ProtocolMinor = r.U16At(48);
  id.SupportedGroups = r.U32At(50);
  id.Manufacturer = getStr(r.BytesAt(54, kStr32Size));
  id.ProductFamily = getStr(r.BytesAt(88, kStr32Size));
  id.ProductName = getStr(r.BytesAt(122, kStr32Size));
  return id;
}

// Lists are searched item by item; a range is tested by its limits and step. A container holding
// text or a single frame has no items, so nothing matches.
bool container::has(double v) const {
  if (con != TWON_RANGE) {
    for (double it : items) {
      if (std::fabs(it - v) <= 1e-6) return true;
    }
    return false;
  }
  if (v < lo - 1e-6 || v > hi + 1e-6) return false;
  // Without a positive step every value between the limits counts, and the division below is
  // avoided.
  if (step <= 0) return true;
  double k = (v - lo) / step;
  // The value must lie within a thousandth of a step from a grid point. With lo 50 and step 25,
  // 125 gives k = 3 and passes; 130 gives 3.2 and fails.
  return std::fabs(k - base::RoundHalfAway(k)) <= 0.001;
}

// Arrays and enumerations need the 2-byte type and the 4-byte count; for the others the type is
// enough.
size_t containerHeader(uint16_t con) {
  return con == TWON_ARRAY || con == TWON_ENUMERATION ? 6 : 2;
}

uint64_t containerLen(uint16_t con, Bytes head) {
  base::ByteReader r(head);
  uint64_t size = itemSize(r.U16At(0));
  switch (con) {
    case TWON_ARRAY: return 6 + uint64_t(r.U32At(2)) * size;
    // The 14 bytes are type, count and the two indices, so ten TWTY_UINT16 items make 14 + 10 * 2
    // = 34.
    case TWON_ENUMERATION: return 14 + uint64_t(r.U32At(2)) * size;
    // A single value fills at least a 4-byte slot, so a 1-byte item still makes 6 bytes in all; a
    // frame makes 2 + 16 = 18.
    case TWON_ONEVALUE: return size < 5 ? 6 : 2 + size;
    case TWON_RANGE: return 22;
    default: return 0;
  }
}

// Numbers end up in items and text in strs; a single frame goes into frame and range limits into
// lo, hi and step. An unknown con yields the type alone, with no values.
container decodeContainer(uint16_t con, Bytes b) {
  base::ByteReader r(b);
  container c;
  c.con = con;
  c.ty = r.U16();
  size_t size = itemSize(c.ty);
  auto readN = [&](uint64_t n, size_t off) {
    // The whole run must lie inside the input before anything is read; this
    // also keeps a lying count from growing the lists.
    if (size != 0 && n > (r.Size() - std::min(off, r.Size())) / size) {
      r.BytesAt(off, r.Size() + 1);  // throws the reader's Fault
    }
    for (uint64_t i = 0; i < n; i++) {
      // Each item gets a reader over its own bytes, so reading one can't run into the next.
      base::ByteReader item = r.Sub(off + i * size, size);
      if (isText(c.ty)) {
        c.strs.push_back(getStr(item.Data()));
      } else {
        c.items.push_back(readItem(item, c.ty));
      }
    }
  };
  // Items of a type without a size (TWTY_STR1024, TWTY_UNI512, unknown
  // codes) take no bytes, so an array or enumeration of them carries no
  // values: its count is not trusted, or a lying count of billions would
  // fill the lists without reading a byte.
  auto counted = [&](uint32_t n) -> uint64_t { return size == 0 ? 0 : n; };
  switch (con) {
    case TWON_ARRAY:
      readN(counted(r.U32At(2)), 6);
      break;
    case TWON_ENUMERATION: {
      uint32_t n = r.U32At(2), curIdx = r.U32At(6), defIdx = r.U32At(10);
      readN(counted(n), 14);
      // Indices count from 0. One beyond the list is not an error: cur or def then stays 0, as it
      // also does for text items, which are not in items.
      if (curIdx < c.items.size()) c.cur = c.items[curIdx];
      if (defIdx < c.items.size()) c.def = c.items[defIdx];
      break;
    }
    case TWON_ONEVALUE:
      if (c.ty == TWTY_FRAME) {
        c.frame = getFrame(r.BytesAt(2, 16));
      } else {
        // Reading at the item's own width works within the wider slot because the low bytes come
        // first. Text goes to strs, leaving cur and def at 0.
        readN(1, 2);
        if (!c.items.empty()) c.cur = c.def = c.items[0];
      }
      break;
    case TWON_RANGE:
      // Range slots are 32 bits wide whatever the item type. The default comes before the current
      // value here, the reverse of the index order in an enumeration.
      c.lo = itemValue(c.ty, r.U32At(2));
      c.hi = itemValue(c.ty, r.U32At(6));
      c.step = itemValue(c.ty, r.U32At(10));
      c.def = itemValue(c.ty, r.U32At(14));
      c.cur = itemValue(c.ty, r.U32At(18));
      break;
    default:
      break;
  }
  return c;
}

// Meant for types that fit the 32-bit slot, which is written in full: 300 as TWTY_UINT16 is stored
// as 2C 01 00 00. Frames need encodeOneFrame.
std::string encodeOneValue(uint16_t ty, double v) {
  std::string out;
  base::PutLE16(out, ty);
  base::PutLE32(out, itemBits(ty, v));
  return out;
}

std::string encodeOneFrame(const Frame& f) {
  std::string out(18, '\0');
  put16(mut(out), 0, TWTY_FRAME);
  putFrame(mut(out).subspan(2), f);
  return out;
}

// The indices are written as given, without a check against the number of items.
std::string encodeEnumeration(uint16_t ty, const std::vector<double>& items, uint32_t curIdx,
                              uint32_t defIdx) {
  std::string out;
  base::PutLE16(out, ty);
  base::PutLE32(out, uint32_t(items.size()));
  base::PutLE32(out, curIdx);
  base::PutLE32(out, defIdx);
  size_t size = itemSize(ty);
  for (double v : items) {
    uint32_t bits = itemBits(ty, v);
    // Items are packed at their own width, low byte first, so 300 as TWTY_UINT16 takes just 2C 01.
    // The bound of 4 keeps the shift below the 32 bits available.
    for (size_t i = 0; i < size && i < 4; i++) out.push_back(char((bits >> (8 * i)) & 0xFF));
  }
  return out;
}

// The list order is the wire order and must match the offsets decodeContainer reads, with def at
// 14 and cur at 18.
std::string encodeRange(uint16_t ty, double lo, double hi, double step, double def, double cur) {
  std::string out;
  base::PutLE16(out, ty);
  for (double v : {lo, hi, step, def, cur}) base::PutLE32(out, itemBits(ty, v));
  return out;
}

std::string encodeCapability(uint16_t cap, uint16_t con, uint64_t handle) {
  std::string out;
  base::PutLE16(out, cap);
  base::PutLE16(out, con);
  base::PutLE64(out, handle);
  return out;
}

std::string encodeUserInterface(bool show, bool modal, uint64_t window) {
  std::string out;
  base::PutLE16(out, show ? 1 : 0);
  base::PutLE16(out, modal ? 1 : 0);
  base::PutLE64(out, window);
  return out;
}

// The trailing 16-bit message field starts as 0.
std::string encodeEvent(uint64_t event) {
  std::string out;
  base::PutLE64(out, event);
  base::PutLE16(out, 0);
  return out;
}

std::string encodeCallback(uint64_t proc) {
  std::string out;
  base::PutLE64(out, proc);
  base::PutLE32(out, 0);
  base::PutLE16(out, 0);
  return out;
}

std::string encodeLayout(const Frame& f) {
  std::string out(kLayoutSize, '\0');
  auto b = mut(out);
  putFrame(b, f);
  // Document, page and frame number follow the 16-byte frame, each set to 1.
  put32(b, 16, 1);
  put32(b, 20, 1);
  put32(b, 24, 1);
  return out;
}

std::string encodeStatus(uint16_t cc, uint16_t data) {
  std::string out;
  base::PutLE16(out, cc);
  base::PutLE16(out, data);
  return out;
}

std::string encodePendingXfers(int16_t count, uint32_t eoj) {
  std::string out;
  // The cast keeps the bit pattern, so a count of -1, TWAIN's mark for an unknown number, goes out
  // as 0xFFFF.
  base::PutLE16(out, uint16_t(count));
  base::PutLE32(out, eoj);
  return out;
}

std::string encodeEntryPoint() {
  std::string out(kEntryPointSize, '\0');
  // The size field leads the record; the other 40 bytes, room for five 8-byte entries, stay zero.
  put32(mut(out), 0, kEntryPointSize);
  return out;
}

std::string encodeSetupMemXfer(uint32_t min, uint32_t max, uint32_t preferred) {
  std::string out;
  base::PutLE32(out, min);
  base::PutLE32(out, max);
  base::PutLE32(out, preferred);
  return out;
}

// The length is checked first, so a short record throws before a field is filled in. Width and
// length are read as signed numbers, letting 0xFFFFFFFF arrive as -1, the unknown size.
ImageInfo decodeImageInfo(Bytes b) {
  base::ByteReader r(b);
  r.BytesAt(0, kImageInfoSize);
  ImageInfo info;
  info.XResolution = fromFix32(r.U32At(0));
  info.YResolution = fromFix32(r.U32At(4));
  info.ImageWidth = int32_t(r.U32At(8));
  info.ImageLength = int32_t(r.U32At(12));
  info.SamplesPerPixel = r.U16At(16);
  // The eight 16-bit entries take bytes 18 to 33, whatever SamplesPerPixel says.
  for (size_t i = 0; i < 8; i++) info.BitsPerSample[i] = r.U16At(18 + 2 * i);
  info.BitsPerPixel = r.U16At(34);
  info.Planar = r.U16At(36) != 0;
  info.PixelType = r.U16At(38);
  info.Compression = r.U16At(40);
  return info;
}

// Appends the fields without offsets, so their order alone fixes the layout: 16 bytes of sizes and
// resolutions, 2 + 16 for the samples and four 16-bit fields make 42.
std::string encodeImageInfo(const ImageInfo& info) {
  std::string out;
  base::PutLE32(out, toFix32(info.XResolution));
  base::PutLE32(out, toFix32(info.YResolution));
  base::PutLE32(out, uint32_t(info.ImageWidth));
  base::PutLE32(out, uint32_t(info.ImageLength));
  base::PutLE16(out, uint16_t(info.SamplesPerPixel));
  for (int bits : info.BitsPerSample) base::PutLE16(out, uint16_t(bits));
  base::PutLE16(out, uint16_t(info.BitsPerPixel));
  base::PutLE16(out, info.Planar ? 1 : 0);
  base::PutLE16(out, uint16_t(info.PixelType));
  base::PutLE16(out, uint16_t(info.Compression));
  return out;
}

std::string memXfer::encode() const {
  std::string out;
  base::PutLE16(out, Compression);
  // The order of this list is the wire order. Eight 32-bit fields after the 2-byte Compression put
  // TheMem at 2 + 32 = 34, where decodeMemXfer reads it.
  for (uint32_t v : {BytesPerRow, Columns, Rows, XOffset, YOffset, BytesWritten, Flags, Length}) {
    base::PutLE32(out, v);
  }
  base::PutLE64(out, TheMem);
  return out;
}

memXfer decodeMemXfer(Bytes b) {
  base::ByteReader r(b);
  r.BytesAt(0, kMemXferSize);
  memXfer m;
  m.Compression = r.U16At(0);
  m.BytesPerRow = r.U32At(2);
  m.Columns = r.U32At(6);
  m.Rows = r.U32At(10);
  m.XOffset = r.U32At(14);
  m.YOffset = r.U32At(18);
  m.BytesWritten = r.U32At(22);
  m.Flags = r.U32At(26);
  m.Length = r.U32At(30);
  // The address is kept as a plain number; nothing is read through it here.
  m.TheMem = r.U64At(34);
  return m;
}

// The wording completes a sentence that Error begins with the operation's name. Codes without a
// text of their own are shown by number, so 4 reads "return code 4".
std::string rcText(uint16_t rc) {
  switch (rc) {
    case 0: return "success";
    case 1: return "failed (the driver gave no reason)";
    case 2: return "the driver changed the request";
    case 3: return "cancelled";
    case 7: return "end of list";
    case 8: return "information not supported";
    case 9: return "data not available";
    case 10: return "the scanner is busy - try again in a moment";
    case 11: return "the scanner is locked (switch its lock off)";
    default: return base::Sprintf("return code %d", rc);
  }
}

// Gives the user a cause and often a remedy; codes not listed fall back to their number.
std::string ccText(uint16_t cc) {
  switch (cc) {
    case 1: return "the driver failed (no reason given) - switch the scanner off and on, and close other scanning programs";
    case 2: return "the driver ran out of memory - try a lower resolution";
    case 3: return "the scanner's TWAIN driver isn't installed or couldn't be loaded (it must be a 64-bit driver)";
    case 4: return "the scanner is in use by another program - close VueScan, SilverFast or the maker's scanning software";
    case 5: return "the driver reported an error (it may have shown it in its own window)";
    case 6: return "the driver doesn't support this setting";
    case 9: return "the driver doesn't support this operation";
    case 10: return "the driver refused the value";
    case 11: return "the driver was asked something out of order (a Pelorin AI or driver bug)";
    case 12: return "the scanner's driver isn't open any more";
    case 13: return "the driver doesn't support this setting";
    case 14: return "the driver doesn't allow this on that setting";
    case 15: return "the driver wants another setting changed first";
    case 16: return "access denied";
    case 20: case 21: return "the film holder is stuck - check the holder and the film path";
    case 23: return "the scanner isn't responding - check it's switched on and plugged in (USB), then connect again";
    case 24: return "the scanner's cover or film holder isn't in place";
    case 26: return "the scanner couldn't focus";
    case 27: case 28: return "the scanner found the film too light or too dark to scan";
    case 29: return "no film holder or film in the scanner";
    default: return base::Sprintf("condition code %d", cc);
  }
}

Error::Error(std::string op, uint16_t rc, uint16_t cc) : op_(std::move(op)), rc_(rc), cc_(cc) {
  // The condition code explains a failure only, and only when it isn't 0. A failure with code 4
  // says the scanner is in use elsewhere, while one with code 0 says that the driver gave no
  // reason.
  std::string why = rc == TWRC_FAILURE && cc != 0 ? ccText(cc) : rcText(rc);
  // Uses op_ because the parameter op has already been moved from.
  SetText(base::Sprintf("TWAIN %s: %s", op_, why));
}

// Covers an unknown or unsupported capability and an unsupported operation. A refused value
// doesn't count, nor does any condition code that comes with another return code.
bool Error::Unsupported() const noexcept {
  return rc_ == TWRC_FAILURE &&
         (cc_ == TWCC_BADCAP || cc_ == TWCC_CAPUNSUPPORTED || cc_ == TWCC_BADPROTOCOL);
}

// Copies the full derived object, so the operation and both codes survive when the error is held
// through a base pointer.
std::shared_ptr<const base::Error> Error::Clone() const { return std::make_shared<Error>(*this); }

base::Error cancelled() {
  // Built once on first use; callers receive a copy, which is a plain base::Error without a return
  // or condition code.
  static const base::Error err =
      base::Error::WithIdentity("cancelled in the scanner driver's window", base::ErrCanceled);
  return err;
}

}  // namespace pelorin::twain
