// Writing recovery files: packets, the critical block and the recovery
// slices.
#include <fcntl.h>
#include <zlib.h>

#include <algorithm>
#include <cassert>
#include <cmath>

#include "base/bytes.h"
#include "base/cpu.h"
#include "base/format.h"
#include "par2/fileio.h"
#include "par2/gf.h"
#include "par2/par2.h"
#include "par2/pool.h"

namespace pelorin::par2 {

using std::string_literals::operator""s;

// The s suffix keeps the zero bytes inside the literals; built from a plain char pointer, the
// strings would end at the first one. Each type must come to exactly 16 bytes, which packet()
// asserts.
const std::string kTypeMain = "PAR 2.0\0Main\0\0\0\0"s;
const std::string kTypeFileDesc = "PAR 2.0\0FileDesc"s;
const std::string kTypeIFSC = "PAR 2.0\0IFSC\0\0\0\0"s;
const std::string kTypeCreator = "PAR 2.0\0Creator\0"s;
const std::string kTypeRecvSlic = "PAR 2.0\0RecvSlic"s;
const std::string kCreator = "Pelorin AI";

namespace {

const std::string kMagic = "PAR2\0PKT"s;
constexpr int64_t kPassBudget = int64_t{512} << 20;  // recovery buffers per pass

void putHash(std::string& out, const Hash& h) { out.append(reinterpret_cast<const char*>(h.data()), h.size()); }

void padTo4(std::string& out) {
  while (out.size() % 4 != 0) out.push_back('\0');
}

// The 64-byte packet header for a body of bodyLen bytes whose MD5 (over set
// ID, type and body) is md5.
std::string header(uint64_t bodyLen, const Hash& md5, const Hash& setID, const std::string& type) {
  // Magic 8, length 8, then MD5, set ID and type of 16 bytes each: 64 in all. The length field
  // counts the header too.
  std::string h = kMagic;
  base::PutLE64(h, 64 + bodyLen);
  putHash(h, md5);
  putHash(h, setID);
  h += type;
  return h;
}

uint32_t crc32Of(std::span<const uint8_t> b) {
  uLong c = crc32(0L, Z_NULL, 0);
  // zlib's crc32 takes a uInt length; slices are at most 2 GiB.
  size_t off = 0;
  while (off < b.size()) {
    const size_t k = std::min<size_t>(b.size() - off, 1u << 30);
    c = crc32(c, b.data() + off, static_cast<uInt>(k));
    off += k;
  }
  return static_cast<uint32_t>(c);
}

// Adds factor x src into each buffer of a pass (or of the chosen recovery
// slices), fanned out over at most ProcessorCount() tasks; task w takes the
// buffers w, w + W, w + 2W, ...
void fanOut(std::span<std::vector<uint8_t>> bufs, const std::function<uint16_t(size_t)>& factor,
            std::span<const uint8_t> slice) {
  const int n = static_cast<int>(bufs.size());
  // At least one task, so that the stride is not 0 when bufs is empty. With 10 buffers and 4
  // tasks, task 1 takes buffers 1, 5 and 9; no two tasks share a buffer, so the sums need no lock.
  const int w = std::max(1, std::min(base::ProcessorCount(), n));
  parallelFor(w, [&](int task) {
    for (int i = task; i < n; i += w) {
      const MulTable t(factor(static_cast<size_t>(i)));
      mulAdd(bufs[i], slice, t);
    }
  });
}

}  // namespace

std::string packet(const std::string& type, std::string_view body, const Hash& setID) {
  assert(type.size() == 16 && body.size() % 4 == 0);
  // The MD5 covers what follows it in the packet, in the same order; the magic, the length and the
  // MD5 itself stay outside.
  Md5 md5;
  md5.Update(std::span<const uint8_t>(setID));
  md5.Update(type);
  md5.Update(body);
  std::string p = header(body.size(), md5.Final(), setID, type);
  p += body;
  return p;
}

std::pair<std::string, Hash> criticalPackets(const std::string& name, int64_t length,
                                             int64_t sliceSize, const Hash& hashFull,
                                             const Hash& hash16k,
                                             const std::vector<SliceSum>& sums) {
  // File ID = MD5(16-KiB MD5 | LE64 length | unpadded name).
  std::string idIn;
  putHash(idIn, hash16k);
  base::PutLE64(idIn, static_cast<uint64_t>(length));
  idIn += name;
  const Hash fileID = Md5::Of(idIn);

  // The body is the slice size, the number of files (1) and the file ID. The set ID is its MD5, so
  // it has to be known before the first packet is built: each header carries it.
  std::string mainBody;
  base::PutLE64(mainBody, static_cast<uint64_t>(sliceSize));
  base::PutLE32(mainBody, 1);
  putHash(mainBody, fileID);
  const Hash setID = Md5::Of(mainBody);

  std::string desc;
  putHash(desc, fileID);
  putHash(desc, hashFull);
  putHash(desc, hash16k);
  base::PutLE64(desc, static_cast<uint64_t>(length));
  desc += name;
  // Only the packet body is padded. The file ID above is hashed over the bare name, so padding
  // must come after it.
  padTo4(desc);

  std::string ifsc;
  // 16 bytes of file ID, then 20 per slice (MD5 and CRC-32); that is a multiple of 4 for any
  // number of slices, so no padding follows.
  ifsc.reserve(16 + sums.size() * 20);
  putHash(ifsc, fileID);
  for (const SliceSum& s : sums) {
    putHash(ifsc, s.MD5);
    base::PutLE32(ifsc, s.CRC32);
  }

  std::string creator = kCreator;
  padTo4(creator);

  std::string block = packet(kTypeMain, mainBody, setID);
  block += packet(kTypeFileDesc, desc, setID);
  block += packet(kTypeIFSC, ifsc, setID);
  block += packet(kTypeCreator, creator, setID);
  return {std::move(block), setID};
}

void accumulate(std::span<std::vector<uint8_t>> bufs, uint32_t firstExp,
                std::span<const uint8_t> slice, uint32_t nk) {
  // Buffer i belongs to recovery slice firstExp + i and gets the input slice times
  // (2^nk)^(firstExp + i). For exponent 0 the factor is 1, so that recovery slice is the plain
  // exclusive or of the input slices.
  fanOut(bufs, [&](size_t i) { return gfPow2(nk, uint64_t{firstExp} + i); }, slice);
}

void subtract(std::span<std::vector<uint8_t>> bufs, std::span<const uint32_t> exps,
              std::span<const uint8_t> slice, uint32_t nl) {
  assert(bufs.size() == exps.size());
  // Addition and subtraction are the same in GF(2^16).
  fanOut(bufs, [&](size_t i) { return gfPow2(nl, exps[i]); }, slice);
}

int RecoveryCount(int64_t n, double redundancy) {
  if (n <= 0) return 0;
  // Rounds up: 25 slices at 0.1 want 2.5 and get 3.
  const double want = std::ceil(static_cast<double>(n) * redundancy);
  // NaN and shares at or below zero still give one slice.
  if (!(want >= 1)) return 1;
  // Compared as doubles before any cast, because converting an infinite or too large double to int
  // is undefined. There are never more recovery slices than input slices.
  if (want >= static_cast<double>(n)) return static_cast<int>(std::min<int64_t>(n, INT32_MAX));
  return static_cast<int>(want);
}

// Reads the input once per pass, adding each slice into all recovery buffers of that pass. The
// first pass also gathers the checksums for the critical packets. Everything goes to a temporary
// file that takes the output's name only once it is complete.
void Create(const std::string& input, const std::string& output, const Progress& progress,
            double redundancy) {
  File in(input, O_RDONLY);
  const int64_t L = in.Size();
  if (L == 0) throw base::Error("par2: empty file");

  // Slice size: ceil(L / 1000) up to a multiple of 4, at least 4096, so
  // there are never more than 1000 input slices.
  int64_t S = (L + 999) / 1000;
  // For L = 4096001 the share is 4097, rounded up to 4100, which gives 1000 slices, the last
  // holding 101 bytes.
  S = (S + 3) / 4 * 4;
  S = std::max<int64_t>(S, 4096);
  const int64_t n = (L + S - 1) / S;
  const int g = RecoveryCount(n, redundancy);
  // Buffers that fit the budget, but at least one even when a slice alone exceeds it. For a 100 GB
  // input S is 100000000 and m is 5, so 50 recovery slices take 10 passes.
  const int64_t m = std::max<int64_t>(1, kPassBudget / S);
  const int64_t passes = (g + m - 1) / m;
  const int64_t total = L * passes;
  // The critical packets are repeated after every t recovery slices, so that damage to one copy
  // leaves others: 50 slices give t = 12, with copies after 12, 24, 36, 48 and 50.
  const int t = std::max(1, g / 4);

  const std::string tmp = output + ".tmp";
  File out(tmp, O_RDWR | O_CREAT | O_TRUNC, 0666);
  try {
    Md5 whole;
    Hash hash16k{};
    std::vector<SliceSum> sums;
    sums.reserve(static_cast<size_t>(n));
    std::string critical;
    Hash setID{};
    std::vector<uint8_t> slice(static_cast<size_t>(S));
    int64_t done = 0;

    for (int64_t u = 0; u < g; u += m) {
      const int64_t count = std::min<int64_t>(m, g - u);
      std::vector<std::vector<uint8_t>> bufs(static_cast<size_t>(count),
                                             std::vector<uint8_t>(static_cast<size_t>(S), 0));
      in.Rewind();
      const bool first = u == 0;
      Md5 head;  // the first min(L, 16384) bytes
      for (int64_t k = 0; k < n; ++k) {
        const size_t want = static_cast<size_t>(std::min(S, L - k * S));
        // Clears what the previous slice left, so a short last slice is padded with zeros. Slice
        // sums and recovery data cover the padded slice; the whole-file MD5 takes only the real
        // bytes.
        std::fill(slice.begin(), slice.end(), 0);
        const size_t got = in.Read(std::span(slice).first(want));
        if (got != want) throw base::PathError("read", input, base::ErrUnexpectedEOF);
        if (first) {
          const auto data = std::span<const uint8_t>(slice).first(want);
          whole.Update(data);
          const int64_t off = k * S;
          // Stops at byte 16384 even inside a slice: with S = 10000, slice 0 gives 10000 bytes and
          // slice 1 gives 6384.
          if (off < 16384) head.Update(data.first(static_cast<size_t>(std::min<int64_t>(want, 16384 - off))));
          sums.push_back({Md5::Of(slice), crc32Of(slice)});
        }
        accumulate(bufs, static_cast<uint32_t>(u), slice, sliceLog(static_cast<int>(k)));
        done += static_cast<int64_t>(want);
        if (progress) progress(done, total);
      }
      // Nothing can be written before the first pass has read the whole input: the set ID depends
      // on the file ID, and every recovery packet carries the set ID.
      if (first) {
        hash16k = head.Final();
        std::tie(critical, setID) =
            criticalPackets(baseName(input), L, S, whole.Final(), hash16k, sums);
        out.Write(critical);
      }
      for (int64_t i = 0; i < count; ++i) {
        const uint32_t e = static_cast<uint32_t>(u + i);
        // The same layout as packet(), but hashed and written in pieces, which spares joining a
        // large slice into one more string.
        std::string body;
        base::PutLE32(body, e);
        Md5 md5;
        md5.Update(std::span<const uint8_t>(setID));
        md5.Update(kTypeRecvSlic);
        md5.Update(body);
        md5.Update(bufs[i]);
        out.Write(header(4 + static_cast<uint64_t>(S), md5.Final(), setID, kTypeRecvSlic) + body);
        out.Write(bufs[i]);
        if ((e + 1) % static_cast<uint32_t>(t) == 0 || e == static_cast<uint32_t>(g - 1)) out.Write(critical);
      }
    }
    // The data must reach the disk before the rename; otherwise a crash could leave the final name
    // on an incomplete file.
    out.Sync();
    out.Close();
    if (::rename(tmp.c_str(), output.c_str()) != 0) throw base::PathError("rename", tmp, errno);
    syncParent(output);
  } catch (...) {
    // Assigning an empty File closes the descriptor without throwing, so the first error is the
    // one passed on. If syncParent failed, the temporary name is already gone and the output
    // stays.
    out = File();
    removeQuietly(tmp);
    throw;
  }
}

}  // namespace pelorin::par2
