/*
 * Sends Canon EOS commands through Do() and decodes the replies. Events and viewfinder frames
 * share one framing: a 32-bit size that includes the 8-byte header, a 32-bit type, then the
 * payload. Both parsers walk these records until one doesn't fit, and return what they have so far
 * instead of throwing. Downloads try one command and fall back to another when it fails, and
 * errors that leave them name the step that failed.
 */
#include "ptp/eos.h"

#include <algorithm>
#include <array>

#include "base/bytes.h"
#include "base/format.h"

namespace pelorin::ptp {

namespace {

// Rows must ascend by code, since CanonPropName does a binary search; a row out of order could
// make lookups miss.
constexpr std::pair<uint32_t, const char*> kPropNames[] = {
#include "ptp/canonprops.inc"
};
// Ties the included table to its expected number of rows.
static_assert(std::size(kPropNames) == 199);

// Field readers over one record (rec.size() is the record size). A field
// the record cannot hold reads as 0 or empty.
uint32_t u32At(std::span<const uint8_t> rec, uint64_t off) {
  // Offsets are 64-bit, so adding the width can't wrap for the small offsets used here.
  return off + 4 <= rec.size() ? base::LE32(rec, off) : 0;
}
uint16_t u16At(std::span<const uint8_t> rec, uint64_t off) {
  return off + 2 <= rec.size() ? base::LE16(rec, off) : 0;
}
uint64_t u64At(std::span<const uint8_t> rec, uint64_t off) {
  return off + 8 <= rec.size() ? base::LE64(rec, off) : 0;
}
// Text from off to the first zero byte or the record's end; empty when off
// is at or past the end, or when any byte is outside 0x20..0x7E.
std::string textAt(std::span<const uint8_t> rec, uint64_t off) {
  if (off >= rec.size()) return "";
  std::string s;
  for (uint64_t i = off; i < rec.size() && rec[i] != 0; i++) {
    if (rec[i] < 0x20 || rec[i] > 0x7E) return "";
    s.push_back(static_cast<char>(rec[i]));
  }
  return s;
}

// The object record layouts: offsets of Handle, Format, Size (and its
// width) and Filename.
struct ObjectLayout {
  // The handle needs no member: it sits at offset 8 in each layout.
  uint64_t format, size;
  bool size64;
  uint64_t name;
};

std::string propLabel(uint32_t prop) {
  const char* n = CanonPropName(prop);
  return n == nullptr ? "" : std::string(" ") + n;
}

}  // namespace

const char* CanonPropName(uint32_t code) {
  auto it = std::lower_bound(std::begin(kPropNames), std::end(kPropNames), code,
                             [](const auto& row, uint32_t c) { return row.first < c; });
  // lower_bound stops at the first code not below the wanted one, so an absent code lands on its
  // higher neighbour and must be told apart here.
  if (it == std::end(kPropNames) || it->first != code) return nullptr;
  return it->second;
}

std::span<const std::pair<uint32_t, const char*>> CanonPropNames() { return kPropNames; }

std::vector<EOSEvent> ParseEOSEvents(std::span<const uint8_t> data) {
  std::vector<EOSEvent> out;
  uint64_t pos = 0;
  const uint64_t n = data.size();
  // pos never passes n, because each size is checked against the rest first; the unsigned
  // subtraction therefore can't wrap.
  while (n - pos >= 8) {
    const uint64_t size = base::LE32(data, pos);
    const uint32_t type = base::LE32(data, pos + 4);
    // A size under 8 can't cover the header, and 0 would loop forever. Type 0 ends the list.
    if (size < 8 || size > n - pos || type == 0) break;
    const auto rec = data.subspan(pos, size);
    EOSEvent e;
    e.Type = type;
    // Raw normally starts after the header, but skips the property code too when a value follows.
    // A 16-byte property record leaves four bytes; a 12-byte one keeps the code in Raw and gets
    // Val 0.
    const uint64_t rawFrom = (type == kEvPropValueChanged && size > 12) ? 12 : 8;
    e.Raw.assign(rec.begin() + static_cast<std::ptrdiff_t>(rawFrom), rec.end());
    std::optional<ObjectLayout> obj;
    switch (type) {
      case kEvObjectAddedEx: obj = ObjectLayout{16, 28, false, 40}; break;
      case kEvRequestObjectTransfer:
      case kEvRequestObjectTransferEx: obj = ObjectLayout{12, 20, false, 28}; break;
      // The wider size field moves the name from 40 to 44.
      case kEvObjectAddedEx64: obj = ObjectLayout{16, 28, true, 44}; break;
      case kEvPropValueChanged:
        e.Prop = u32At(rec, 8);
        e.Val = u32At(rec, 12);
        break;
      case kEvAvailListChanged: {
        e.Prop = u32At(rec, 8);
        // Entry i ends at 24 + 4i, so a 32-byte record announcing 100 values yields three.
        const uint64_t count = u32At(rec, 16);
        // Bounded by the record, never by the count it announces.
        for (uint64_t i = 0; i < count && 24 + 4 * i <= size; i++) e.List.push_back(base::LE32(rec, 20 + 4 * i));
        break;
      }
      // Other types are still reported, with just Type and Raw filled.
      default: break;
    }
    if (obj) {
      e.Handle = u32At(rec, 8);
      e.Format = u16At(rec, obj->format);
      e.Size = obj->size64 ? u64At(rec, obj->size) : u32At(rec, obj->size);
      e.Filename = textAt(rec, obj->name);
    }
    out.push_back(std::move(e));
    pos += size;
  }
  return out;
}

std::string EOSEvent::String() const {
  switch (Type) {
    case kEvObjectAddedEx:
    case kEvRequestObjectTransfer:
    case kEvObjectAddedEx64:
    case kEvRequestObjectTransferEx:
      return base::Sprintf("Object %04X handle=%#x fmt=%#x size=%d %q", Type, Handle, Format, Size, Filename);
    case kEvPropValueChanged: return base::Sprintf("PropValueChanged %04X%s=%#x", Prop, propLabel(Prop), Val);
    case kEvAvailListChanged:
      // Lists of more than 12 values are printed as a count only, which keeps the line short.
      if (!List.empty() && List.size() <= 12) {
        return base::Sprintf("AvailListChanged %04X%s n=%d %v", Prop, propLabel(Prop), List.size(), List);
      }
      return base::Sprintf("AvailListChanged %04X%s n=%d", Prop, propLabel(Prop), List.size());
    default: return base::Sprintf("Event %04X len=%d", Type, Raw.size());
  }
}

Viewfinder ParseViewfinder(std::span<const uint8_t> data) {
  Viewfinder v;
  uint64_t pos = 0;
  const uint64_t n = data.size();
  while (n - pos >= 8) {
    const uint64_t size = base::LE32(data, pos);
    const uint32_t type = base::LE32(data, pos + 4);
    // Unlike in the event list, type 0 doesn't end the walk here.
    if (size < 8 || size > n - pos) break;
    const auto payload = data.subspan(pos + 8, size - 8);
    // A size of 11 means at least three payload bytes, so both index reads are in range. Only the
    // first matching picture is taken; later ones land in Records.
    if ((type == 1 || type == 0x11) && !v.JPEG && size >= 11 && payload[0] == 0xFF && payload[1] == 0xD8) {
      v.JPEG.emplace(payload.begin(), payload.end());
    } else {
      // A repeated type overwrites the earlier payload, so the last record wins.
      v.Records[type].assign(payload.begin(), payload.end());
    }
    pos += size;
  }
  // Fallback when no record gave a picture: search the whole reply, ignoring the framing. It takes
  // the first start marker and the last end marker, so an end marker inside the picture, such as
  // that of an embedded thumbnail, doesn't cut it short.
  if (!v.JPEG) {
    static constexpr std::array<uint8_t, 3> soi = {0xFF, 0xD8, 0xFF};
    static constexpr std::array<uint8_t, 2> eoi = {0xFF, 0xD9};
    auto p = std::search(data.begin(), data.end(), soi.begin(), soi.end());
    if (p != data.end()) {
      auto q = std::find_end(data.begin(), data.end(), eoi.begin(), eoi.end());
      // The + 2 keeps the end marker itself in the picture.
      if (q != data.end() && q > p) v.JPEG.emplace(p, q + 2);
    }
  }
  return v;
}

void EOS::EOSInit() {
  try {
    Do(kOpEOSSetRemoteMode, {1});
  } catch (const base::Error& e) {
    throw base::Errorf("SetRemoteMode: %w", e);
  }
  try {
    Do(kOpEOSSetEventMode, {1});
  } catch (const base::Error& e) {
    throw base::Errorf("SetEventMode: %w", e);
  }
}

std::vector<EOSEvent> EOS::GetEvents() {
  DoResult r = Do(kOpEOSGetEvents, {}, std::nullopt, true);
  // A reply without data counts as no events, not as an error.
  if (!r.Data) return {};
  return ParseEOSEvents(*r.Data);
}

void EOS::SetProp(uint32_t prop, uint32_t value) {
  // The record carries its own length first: 12, the property, then the value, each low byte
  // first, so it begins 0C 00 00 00.
  std::vector<uint8_t> rec(12);
  const uint32_t words[3] = {12, prop, value};
  for (int i = 0; i < 3; i++) {
    for (int b = 0; b < 4; b++) rec[4 * i + b] = static_cast<uint8_t>(words[i] >> (8 * b));
  }
  Do(kOpEOSSetProp, {}, rec);
}

Viewfinder EOS::ViewfinderFrame() {
  DoResult r = Do(kOpEOSGetViewfinder, {0x00200000, 0, 0}, std::nullopt, true);
  if (!r.Data) return {};
  return ParseViewfinder(*r.Data);
}

// Any base::Error from the standard command leads to the EOS one. If both fail, the message
// carries both errors, since either may hold the cause.
std::vector<uint8_t> EOS::GetObject(uint32_t handle) {
  try {
    DoResult r = Do(kOpGetObject, {handle}, std::nullopt, true);
    return r.Data ? std::move(*r.Data) : std::vector<uint8_t>{};
  } catch (const base::Error& first) {
    try {
      DoResult r = Do(kOpEOSGetObject, {handle}, std::nullopt, true);
      return r.Data ? std::move(*r.Data) : std::vector<uint8_t>{};
    } catch (const base::Error& second) {
      throw base::Errorf("GetObject: %v / EOS_GetObject: %w", first, second);
    }
  }
}

std::vector<uint8_t> EOS::GetObjectSized(uint32_t handle, int64_t size) {
  // Offsets are sent as 32-bit parameters, so larger objects, and those of unknown size, are
  // fetched whole.
  if (size <= 0 || size > 0xFFFFFFFFLL) return GetObject(handle);
  std::vector<uint8_t> out;
  // Capped, so a huge announced size doesn't claim memory up front; the vector grows further as
  // data arrives.
  out.reserve(static_cast<size_t>(std::min<uint64_t>(static_cast<uint64_t>(size), kEOSReserveMax)));
  int64_t off = 0;
  while (off < size) {
    const auto want = static_cast<uint32_t>(std::min<int64_t>(size - off, kEOSPartSize));
    DoResult r;
    try {
      r = Do(kOpGetPartialObject, {handle, static_cast<uint32_t>(off), want}, std::nullopt, true);
    } catch (const base::Error& e) {
      // Falling back is possible only while nothing has been received; a later failure is reported
      // with its offset.
      if (off == 0) return GetObject(handle);
      throw base::Errorf("GetPartialObject at %d/%d: %w", off, size, e);
    }
    // An empty part would leave off unchanged and repeat the same request forever.
    if (!r.Data || r.Data->empty()) throw base::Errorf("GetPartialObject at %d/%d: no data", off, size);
    out.insert(out.end(), r.Data->begin(), r.Data->end());
    // Advances by what arrived, not by what was asked. With size 100 and 60 bytes received, the
    // next request starts at 60 and asks for at most 40.
    off += static_cast<int64_t>(r.Data->size());
  }
  return out;
}

}  // namespace pelorin::ptp
