// PTP datasets: little-endian integers, arrays (u32 count, then elements)
// and strings (u8 count of UTF-16 units including the terminating zero).
#include "base/bytes.h"
#include "base/format.h"
#include "ptp/ptp.h"

namespace pelorin::ptp {

namespace {

// Does no range check: decodeUTF16 has already joined or replaced surrogates, so values reach at
// most 0x10FFFF. For example, 0xE9 becomes the bytes C3 A9.
void appendUTF8(std::string& out, uint32_t r) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

// UTF-16 units to UTF-8; a surrogate without its partner becomes U+FFFD.
std::string decodeUTF16(const std::vector<uint16_t>& u) {
  std::string out;
  for (size_t i = 0; i < u.size(); i++) {
    uint32_t c = u[i];
    // The bound on i + 1 comes before the access, so a high surrogate in last place falls through
    // to the replacement branch.
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < u.size() && u[i + 1] >= 0xDC00 && u[i + 1] < 0xE000) {
      // Each half carries ten bits: 0xD83D 0xDE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
      appendUTF8(out, 0x10000 + ((c - 0xD800) << 10) + (u[i + 1] - 0xDC00));
      i++;
    } else if (c >= 0xD800 && c < 0xE000) {
      appendUTF8(out, 0xFFFD);
    } else {
      appendUTF8(out, c);
    }
  }
  return out;
}

}  // namespace

// Gate for the reads below. The first failure is kept in err_, and later reads then return zero or
// empty without moving pos_. Parsers can therefore read a run of fields and test the error once at
// the end.
bool Reader::need(uint64_t n) {
  if (err_) return false;
  // 64-bit compare: n may come from a device-sized count.
  if (n > static_cast<uint64_t>(data_.size() - pos_)) {
    err_ = ErrShortDataset;
    return false;
  }
  return true;
}

uint8_t Reader::U8() {
  if (!need(1)) return 0;
  return data_[pos_++];
}

uint16_t Reader::U16() {
  if (!need(2)) return 0;
  uint16_t v = base::LE16(data_, pos_);
  pos_ += 2;
  return v;
}

uint32_t Reader::U32() {
  if (!need(4)) return 0;
  uint32_t v = base::LE32(data_, pos_);
  pos_ += 4;
  return v;
}

uint64_t Reader::U64() {
  if (!need(8)) return 0;
  uint64_t v = base::LE64(data_, pos_);
  pos_ += 8;
  return v;
}

std::vector<uint16_t> Reader::U16Array() {
  // If the count itself is cut off, n is 0 and the error is set, so need() fails even for zero
  // bytes and the result is empty.
  uint32_t n = U32();
  // Checked before anything is reserved from the count.
  if (!need(2 * static_cast<uint64_t>(n))) return {};
  std::vector<uint16_t> v(n);
  for (uint32_t i = 0; i < n; i++) v[i] = base::LE16(data_, pos_ + 2 * static_cast<size_t>(i));
  pos_ += 2 * static_cast<size_t>(n);
  return v;
}

std::string Reader::Str() {
  uint8_t n = U8();
  if (n == 0) return "";
  if (!need(2 * static_cast<uint64_t>(n))) return "";
  std::vector<uint16_t> units(n);
  for (size_t i = 0; i < n; i++) units[i] = base::LE16(data_, pos_ + 2 * i);
  pos_ += 2 * static_cast<size_t>(n);
  // n is at least 1 here, so back() is valid. Only one zero is dropped; zeros further inside stay
  // in the text.
  if (units.back() == 0) units.pop_back();
  return decodeUTF16(units);
}

Reader::Value Reader::sonyValue(uint16_t type) {
  switch (type) {
    // Casting at the field's own width keeps the sign: byte 0xFF reads as -1 for INT8 and as 255
    // for UINT8.
    case kTypeINT8: return {static_cast<int8_t>(U8()), ""};
    case kTypeUINT8: return {U8(), ""};
    case kTypeINT16: return {static_cast<int16_t>(U16()), ""};
    case kTypeUINT16: return {U16(), ""};
    case kTypeINT32: return {static_cast<int32_t>(U32()), ""};
    case kTypeUINT32: return {U32(), ""};
    case kTypeINT64:
    // Both 64-bit types go through int64_t, so unsigned values from 2^63 up come out negative.
    case kTypeUINT64: return {static_cast<int64_t>(U64()), ""};
    case kTypeSTR: return {0, Str()};
    default:
      // The width of an unknown type is unknown too, so there is no way to step over the value.
      SetErr(base::Errorf("ptp: unknown Sony data type %#x", type));
      return {};
  }
}

DeviceInfo ParseDeviceInfo(std::span<const uint8_t> data) {
  Reader r(data);
  DeviceInfo d;
  d.StandardVersion = r.U16();
  d.VendorExtID = r.U32();
  d.VendorExtVersion = r.U16();
  d.VendorExtDesc = r.Str();
  d.FunctionalMode = r.U16();
  d.Operations = r.U16Array();
  d.Events = r.U16Array();
  d.DeviceProps = r.U16Array();
  d.CaptureFormats = r.U16Array();
  d.ImageFormats = r.U16Array();
  d.Manufacturer = r.Str();
  d.Model = r.Str();
  d.DeviceVersion = r.Str();
  d.SerialNumber = r.Str();
  // One check covers the whole sequence above; a cut anywhere throws and no partly filled
  // DeviceInfo is returned.
  if (r.Err() != nullptr) throw *r.Err();
  return d;
}

// Fills the caller's object in place, so fields read before a cut remain there when this throws.
// The reset comes first so that nothing from an earlier parse survives.
void ParseObjectInfo(std::span<const uint8_t> data, ObjectInfo& out) {
  out = ObjectInfo{};
  Reader r(data);
  // Reads whose result is dropped still advance the position. The fixed part adds up to
  // 4+2+2+4+2+28+2+4+4 = 52 bytes, where the name starts.
  r.U32();                        // StorageID
  out.Format = r.U16();           // ObjectFormat
  r.U16();                        // ProtectionStatus
  out.CompressedSize = r.U32();   // ObjectCompressedSize
  r.U16();                        // ThumbFormat
  for (int i = 0; i < 7; i++) r.U32();  // thumb size, width, height; image width, height, depth; parent
  r.U16();                        // AssociationType
  r.U32();                        // AssociationDesc
  r.U32();                        // SequenceNumber
  out.Filename = r.Str();         // at byte 52
  if (r.Err() != nullptr) throw *r.Err();
}

// Returns 0 for strings as well as unknown types; ParsePropDesc therefore tests for strings
// separately, while sonyEncode rejects both.
int sonyTypeSize(uint16_t type) {
  switch (type) {
    case kTypeINT8:
    case kTypeUINT8: return 1;
    case kTypeINT16:
    case kTypeUINT16: return 2;
    case kTypeINT32:
    case kTypeUINT32: return 4;
    case kTypeINT64:
    case kTypeUINT64: return 8;
    default: return 0;
  }
}

std::vector<uint8_t> sonyEncode(uint16_t type, uint64_t value) {
  int n = sonyTypeSize(type);
  if (n == 0) throw base::Errorf("ptp: can't encode Sony type %#x", type);
  std::vector<uint8_t> b(static_cast<size_t>(n));
  // Low byte first: 0x1234 as UINT16 becomes 34 12. Bits above the type's width are dropped.
  for (int i = 0; i < n; i++) b[static_cast<size_t>(i)] = static_cast<uint8_t>(value >> (8 * i));
  return b;
}

void ParsePropDesc(std::span<const uint8_t> data, PropDesc& out) {
  out = PropDesc{};
  Reader r(data);
  out.Code = r.U16();
  out.Type = r.U16();
  if (sonyTypeSize(out.Type) == 0 && out.Type != kTypeSTR) {
    throw base::Errorf("ptp: property %#04x has unsupported data type %#x", out.Code, out.Type);
  }
  out.Writable = r.U8() == 1;
  // Must still be read, because the current value begins right after it and a string default has
  // no fixed length.
  r.sonyValue(out.Type);  // factory default, not kept
  Reader::Value cur = r.sonyValue(out.Type);
  out.Current = cur.Num;
  out.Str = std::move(cur.Text);
  out.Form = r.U8();
  // Form decides what follows: 1 is a range of three values, 2 a counted list. For other forms
  // nothing more is read.
  if (out.Form == 1) {
    out.Min = r.sonyValue(out.Type).Num;
    out.Max = r.sonyValue(out.Type).Num;
    out.Step = r.sonyValue(out.Type).Num;
  } else if (out.Form == 2) {
    uint16_t n = r.U16();
    for (uint16_t i = 0; i < n; i++) {
      int64_t v = r.sonyValue(out.Type).Num;
      // Tested before the push, so a count larger than the data ends the loop at the first missing
      // value and no placeholder zero enters the list.
      if (r.Err() != nullptr) break;
      out.Values.push_back(v);
    }
  }
  if (r.Err() != nullptr) throw *r.Err();
}

}  // namespace pelorin::ptp
