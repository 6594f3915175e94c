// Reading recovery files: a scan for packets that resynchronises on the
// packet magic after damage, then the recovery set of the first main packet.
#include <fcntl.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "base/bytes.h"
#include "base/format.h"
#include "par2/fileio.h"
#include "par2/par2.h"

namespace pelorin::par2 {

namespace {

using std::string_literals::operator""s;

const std::string kMagic = "PAR2\0PKT"s;
constexpr int64_t kMaxPacket = int64_t{2} << 30;   // 2 GiB
constexpr int64_t kMaxSliceSize = int64_t{2} << 30;
constexpr size_t kWindow = size_t{1} << 20;       // resynchronisation window
constexpr size_t kChunk = size_t{1} << 20;        // packet hashing chunk

// One packet found by the scan. For a recovery slice only the 4 exponent
// bytes are kept, off is the offset of its data and len the packet length;
// bodies of packet types that Open does not use are not kept.
struct pk {
  std::string typ;
  Hash id{};
  std::string body;
  int64_t off = 0;
  int64_t len = 0;
};

bool usedType(const std::string& t) {
  return t == kTypeMain || t == kTypeFileDesc || t == kTypeIFSC || t == kTypeCreator;
}

Hash hashAt(std::string_view b, size_t off) {
  Hash h{};
  std::memcpy(h.data(), b.data() + off, h.size());
  return h;
}

std::string trimNuls(std::string_view s) {
  while (!s.empty() && s.back() == '\0') s.remove_suffix(1);
  return std::string(s);
}

// Checks the packet at i (header already read) and returns it when it is
// taken: length at least 64 (68 for a recovery slice), a multiple of 4, at
// most 2 GiB, inside the file, readable, and with a matching MD5. The body
// is hashed as a stream, so a large packet is never held whole.
std::optional<pk> takePacket(const File& f, int64_t F, int64_t i, std::span<const uint8_t> hdr) {
  const uint64_t l = base::LE64(hdr, 8);
  if (l < 64 || l % 4 != 0 || l > static_cast<uint64_t>(kMaxPacket)) return std::nullopt;
  if (l > static_cast<uint64_t>(F - i)) return std::nullopt;
  pk p;
  p.typ.assign(reinterpret_cast<const char*>(hdr.data()) + 48, 16);
  std::memcpy(p.id.data(), hdr.data() + 32, 16);
  p.len = static_cast<int64_t>(l);
  const bool recv = p.typ == kTypeRecvSlic;
  if (recv && l < 68) return std::nullopt;
  const bool keep = usedType(p.typ);

  Md5 md5;
  md5.Update(hdr.subspan(32, 32));
  std::vector<uint8_t> buf(std::min<size_t>(kChunk, static_cast<size_t>(l - 64)));
  int64_t pos = i + 64;
  const int64_t end = i + static_cast<int64_t>(l);
  try {
    while (pos < end) {
      const size_t want = static_cast<size_t>(std::min<int64_t>(end - pos, static_cast<int64_t>(buf.size())));
      const auto chunk = std::span(buf).first(want);
      if (f.ReadAt(chunk, pos) != want) return std::nullopt;
      md5.Update(chunk);
      if (keep) p.body.append(reinterpret_cast<const char*>(chunk.data()), want);
      if (recv && pos == i + 64) p.body.assign(reinterpret_cast<const char*>(chunk.data()), 4);
      pos += static_cast<int64_t>(want);
    }
  } catch (const base::Error&) {
    return std::nullopt;  // a packet that cannot be read is not taken
  }
  if (md5.Final() != hashAt(std::string_view(reinterpret_cast<const char*>(hdr.data()), 64), 16)) {
    return std::nullopt;
  }
  if (recv) p.off = i + 68;
  else p.off = i;
  return p;
}

std::vector<pk> scan(const File& f, int64_t F) {
  std::vector<pk> found;
  std::vector<uint8_t> hdr(64);
  std::vector<uint8_t> window;
  int64_t i = 0;
  while (i + 64 <= F) {
    try {
      if (f.ReadAt(hdr, i) != hdr.size()) break;
    } catch (const base::Error&) {
      break;
    }
    if (std::memcmp(hdr.data(), kMagic.data(), 8) == 0) {
      if (auto p = takePacket(f, F, i, hdr)) {
        i += p->len;
        found.push_back(std::move(*p));
      } else {
        i += 4;
      }
      continue;
    }
    // Search the next magic in up to 1 MiB from i + 1. When there is none,
    // step so that a magic cut by the window's end is seen next time.
    window.resize(kWindow);
    size_t got = 0;
    try {
      got = f.ReadAt(window, i + 1);
    } catch (const base::Error&) {
      break;
    }
    const auto view = std::string_view(reinterpret_cast<const char*>(window.data()), got);
    const auto at = view.find(kMagic);
    if (at != std::string_view::npos) {
      i += 1 + static_cast<int64_t>(at);
    } else {
      i += std::max<int64_t>(1, static_cast<int64_t>(got) - 7);
    }
  }
  return found;
}

}  // namespace

Set Open(const std::string& path) {
  File f(path, O_RDONLY);
  const int64_t F = f.Size();
  const std::vector<pk> pks = scan(f, F);

  const pk* firstMain = nullptr;
  for (const pk& p : pks) {
    if (p.typ == kTypeMain) {
      firstMain = &p;
      break;
    }
  }
  if (firstMain == nullptr) throw base::Error("par2: no readable main packet");
  const Hash setID = firstMain->id;

  Set s;
  Hash fileID{};
  for (const pk& p : pks) {
    if (p.id != setID) continue;
    if (p.typ == kTypeCreator) {
      s.Creator = trimNuls(p.body);
    } else if (p.typ == kTypeMain) {
      if (p.body.size() < 28 || base::LE32(std::span(reinterpret_cast<const uint8_t*>(p.body.data()), p.body.size()), 8) != 1) {
        throw base::Error("par2: a recovery set for more than one file");
      }
      const uint64_t ss = base::LE64(std::span(reinterpret_cast<const uint8_t*>(p.body.data()), p.body.size()), 0);
      // Above 2 GiB no slice could be held in memory; our own writer reaches
      // that only for files over 2 TB.
      s.SliceSize = ss > static_cast<uint64_t>(kMaxSliceSize) ? -1 : static_cast<int64_t>(ss);
      fileID = hashAt(p.body, 12);
    }
  }
  if (s.SliceSize < 1 || s.SliceSize % 4 != 0) throw base::Error("par2: bad slice size");

  bool haveDesc = false;
  bool haveSums = false;
  for (const pk& p : pks) {
    if (p.id != setID) continue;
    if (p.typ == kTypeFileDesc) {
      if (haveDesc || p.body.size() < 56 || hashAt(p.body, 0) != fileID) continue;
      haveDesc = true;
      s.HashFull = hashAt(p.body, 16);
      s.Hash16k = hashAt(p.body, 32);
      const auto b = std::span(reinterpret_cast<const uint8_t*>(p.body.data()), p.body.size());
      s.Size = static_cast<int64_t>(base::LE64(b, 48));
      s.Name = trimNuls(std::string_view(p.body).substr(56));
    } else if (p.typ == kTypeIFSC) {
      if (haveSums || p.body.size() < 16 || hashAt(p.body, 0) != fileID) continue;
      haveSums = true;
      const auto b = std::span(reinterpret_cast<const uint8_t*>(p.body.data()), p.body.size());
      const size_t count = (p.body.size() - 16) / 20;
      s.Slices.resize(count);
      for (size_t k = 0; k < count; ++k) {
        std::memcpy(s.Slices[k].MD5.data(), b.data() + 16 + 20 * k, 16);
        s.Slices[k].CRC32 = base::LE32(b, 16 + 20 * k + 16);
      }
    } else if (p.typ == kTypeRecvSlic) {
      // Only a packet that holds a whole slice of data counts.
      if (p.len < 68 + s.SliceSize) continue;
      const auto b = std::span(reinterpret_cast<const uint8_t*>(p.body.data()), p.body.size());
      s.recovery[base::LE32(b, 0)] = p.off;
    }
  }
  if (!haveDesc || !haveSums) throw base::Error("par2: the file description or slice checksums are unreadable");
  // A length above 2^63 cannot be a file; it is counted as unsigned so that
  // the comparison below fails instead of overflowing.
  const uint64_t size = static_cast<uint64_t>(s.Size);
  const uint64_t want = size / static_cast<uint64_t>(s.SliceSize) + (size % static_cast<uint64_t>(s.SliceSize) != 0);
  if (s.Size < 0 || want != s.Slices.size()) {
    throw base::Errorf("par2: %d slice checksums for %d slices", s.Slices.size(), want);
  }
  s.par2 = path;
  return s;
}

}  // namespace pelorin::par2
