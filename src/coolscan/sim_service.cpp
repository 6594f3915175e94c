// The simulator's service commands: calibration payload reads, flat-field
// and black array writes, the LS-40's diagnostic pages and READ BUFFER.
// All are reached from Exec, which holds the mutex and counted the opcode.
#include <algorithm>
#include <cstring>

#include "base/bytes.h"
#include "coolscan/commands.h"
#include "coolscan/scanner.h"
#include "coolscan/sim.h"
#include "coolscan/simshared.h"

namespace pelorin::coolscan {

using namespace simshared;

namespace {

// A wrong diagnostic page length (or no page selected).
constexpr Sense kParamListLength{5, 0x1A, 0x00, 0, 0};

// The diagnostic pages of the LS-40: FB (56 bytes) and FC (5 bytes).
size_t diagLength(uint8_t page) {
  // 0 marks an unknown page and also matches the initial diagPage_, so service refuses a read
  // before a page is selected.
  switch (page) {
    case 0xFB: return 56;
    case 0xFC: return 5;
    default: return 0;
  }
}

// The flash log's size: READ BUFFER mode 5 buffer 2 reads inside it.
constexpr uint64_t kFlashLogSize = 131072;

}  // namespace

// Overwrites the start of one channel's array, the same one calibrated uses, so the next image
// lines show the change. A short array leaves the rest alone: 100 bytes replace the first 50
// pixels.
Sim::Reply Sim::sendCal(std::span<const uint8_t> cdb, std::span<const uint8_t> out) {
  if (out.size() % 2 != 0 || out.size() > 2 * static_cast<size_t>(pixels_) || cdb[5] != 1) return {0, kInvalidField};
  auto& arr = (cdb[2] == dtShading ? shading_ : black_)[static_cast<size_t>(channelIndex(cdb[4]))];
  // The words are two's complement, so FF FF stores -1.
  for (size_t k = 0; k < out.size() / 2; ++k) arr[k] = static_cast<int16_t>(base::BE16(out, 2 * k));
  ++writes_;
  return {0, kGood};
}

// Answers with a 6-byte header and a payload. Apart from the frame table, the transfer length must
// match header and payload exactly.
Sim::Reply Sim::readData(std::span<const uint8_t> cdb, std::span<uint8_t> in) {
  const uint8_t type = cdb[2];
  if (model_ == ModelLS40 && cdb[4] == chInfrared && cdb[9] != 0x80) return {0, kInvalidField};
  const uint32_t T = cdbLength24(cdb);
  if (type == dtFrameTable) {
    if (model_ != ModelLS40 || cdb[5] != 0) return {0, kInvalidField};
    const std::vector<uint8_t>& table = frameTable();
    std::vector<uint8_t> r(6, 0);
    r[0] = dtFrameTable;
    // The size covers the table without this header: 52 for 6 frames, 58 bytes in all.
    put32(r, 2, static_cast<uint32_t>(table.size()));
    r.insert(r.end(), table.begin(), table.end());
    // A shorter transfer is allowed here, so a host can read 6 bytes first and learn the size from
    // them.
    if (T > r.size() || in.size() < T) return {0, kInvalidField};
    std::memcpy(in.data(), r.data(), T);
    return {static_cast<int>(T), kGood};
  }
  std::vector<uint8_t> payload;
  uint8_t qual = 0;
  switch (type) {
    case dtWhiteLevel:
      qual = 1;
      payload.assign(2, 0);
      put16(payload, 0, 4000);
      break;
    case dtShading: {
      qual = 1;
      // Returns the array as it stands, including values the host has sent.
      const auto& w = shading_[static_cast<size_t>(channelIndex(cdb[4]))];
      payload.assign(2 * w.size(), 0);
      for (size_t k = 0; k < w.size(); ++k) put16(payload, 2 * k, static_cast<uint16_t>(w[k]));
      break;
    }
    case dtStatus: payload.assign(18, 0); break;
    case dtGain:
      qual = 3;
      payload = {0x3F, 0x80, 0x00, 0x00, 0x40, 0x05, 0x1E, 0xB8};  // 1.0 and 2.08 as IEEE 754 singles
      break;
    case dtExposure:
      qual = 3;
      payload.assign(4, 0);
      put32(payload, 0, 120000);
      break;
    default: return {0, kInvalidField};  // the black arrays are read from memory
  }
  // Each type accepts a single qualifier in CDB byte 5. Shading for 2870 pixels has a payload of
  // 5740 bytes and needs a transfer of 5746.
  if (cdb[5] != qual || T != payload.size() + 6 || in.size() < T) return {0, kInvalidField};
  std::vector<uint8_t> r(6, 0);
  r[0] = type;
  put24(r, 3, static_cast<uint32_t>(payload.size()));
  r.insert(r.end(), payload.begin(), payload.end());
  std::memcpy(in.data(), r.data(), T);
  return {static_cast<int>(T), kGood};
}

Sim::Reply Sim::service(std::span<const uint8_t> cdb, std::span<const uint8_t> out, std::span<uint8_t> in) {
  switch (cdb[0]) {
    case opSendDiagnostic:
      if (model_ != ModelLS40 || cdb[1] != 0x10 || cdb[4] != 4 || out.size() != 4 ||
          (out[0] != 0xFB && out[0] != 0xFC)) {
        return {0, kInvalidField};
      }
      // The page stays selected, so it can be read repeatedly until another is chosen.
      diagPage_ = out[0];
      return {0, kGood};
    case opReceiveDiagnostic: {
      const size_t n = diagLength(diagPage_);
      // Both the CDB's length and the buffer must equal the page size. The LS-2000 cannot select a
      // page and gets this sense each time.
      if (n == 0 || cdb[4] != n || in.size() != n) return {0, kParamListLength};
      std::vector<uint8_t> r(n, 0);
      r[0] = diagPage_;
      // Bytes after the 4-byte header: 52 for FB and 1 for FC.
      r[3] = static_cast<uint8_t>(n - 4);
      if (diagPage_ == 0xFC) r[4] = 1;
      return {deliver(in, r), kGood};
    }
    case opReadBuffer: return readBuffer(cdb, in);
    default: return {0, kInvalidOpcode};
  }
}

Sim::Reply Sim::readBuffer(std::span<const uint8_t> cdb, std::span<uint8_t> in) {
  const uint8_t mode = cdb[1], id = cdb[2];
  const uint32_t A = static_cast<uint32_t>(cdb[3]) << 16 | static_cast<uint32_t>(cdb[4]) << 8 | cdb[5];
  const uint32_t T = cdbLength24(cdb);
  if (T > 0xFFFF || in.size() < T) return {0, kInvalidField};
  if (mode == 2 && id == 1) {
    // The motor table, where the calibrated pixel count is found.
    const bool ls40 = model_ == ModelLS40;
    std::vector<uint8_t> t(ls40 ? 514 : 512, 0);
    put16(t, ls40 ? 108 : 130, static_cast<uint32_t>(pixels_));
    // A request longer than the table is cut, and the returned count tells the host how much is
    // valid.
    const size_t n = std::min<size_t>(t.size(), T);
    std::memcpy(in.data(), t.data(), n);
    return {static_cast<int>(n), kGood};
  }
  if (mode == 2 && id == 0) {
    const auto& regions = memoryRegions(model_);
    // The start address must lie inside a known region. The sums use 64 bits, so a region ending
    // at the top of the 32-bit range does not wrap to 0.
    const auto r = std::find_if(regions.begin(), regions.end(),
                                [&](const region& g) { return g.Start <= A && uint64_t{A} < uint64_t{g.Start} + g.Len; });
    if (r == regions.end()) return {0, kInvalidField};
    const uint64_t left = uint64_t{r->Start} + r->Len - A;
    // The reply stops at the region's end: with 16 bytes left, a request for 64 returns 16.
    const size_t n = static_cast<size_t>(std::min<uint64_t>({T, left, in.size()}));
    const uint32_t base = blackBase(model_);
    for (size_t i = 0; i < n; ++i) {
      const uint64_t a = uint64_t{A} + i;
      uint8_t v = 0;
      if (model_ == ModelLS40 && a >= 0x400528 && a < 0x40052C) {
        static constexpr uint8_t kSerial[4] = {0x00, 0x01, 0xE2, 0x40};  // 123456
        // Indexed by address, so a read may begin in the middle of the number.
        v = kSerial[a - 0x400528];
      } else if (base != 0 && a >= base && a < uint64_t{base} + 0x8000) {
        const uint64_t d = a - base;
        // Each channel takes 0x2000 bytes, high byte first. Offset 0x2003 is the low byte of pixel
        // 1 in channel 1.
        const size_t word = static_cast<size_t>((d % 0x2000) / 2);
        // A channel's block has room for 4096 words, more than the sensor has pixels; the words
        // beyond read 0.
        if (word < static_cast<size_t>(pixels_)) {
          const auto w = static_cast<uint16_t>(black_[static_cast<size_t>(d / 0x2000)][word]);
          v = static_cast<uint8_t>(d % 2 == 0 ? w >> 8 : w);
        }
      }
      in[i] = v;
    }
    return {static_cast<int>(n), kGood};
  }
  if (mode == 5 && model_ == ModelLS40) {
    if (id == 2) {
      // Unlike memory, a log read past the end is refused whole: from 131056, 16 bytes pass and 32
      // do not.
      if (uint64_t{A} + T > kFlashLogSize || A + uint64_t{T} > flashLog_.size()) return {0, kInvalidField};
      std::memcpy(in.data(), flashLog_.data() + A, T);
      return {static_cast<int>(T), kGood};
    }
    if (id == 3 || id == 4) return {static_cast<int>(T), kGood};  // unit and calibration pages: no data
  }
  return {0, kInvalidField};
}

}  // namespace pelorin::coolscan
