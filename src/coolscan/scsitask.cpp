#include "coolscan/scsitask.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <utility>

#include "base/bytes.h"
#include "base/format.h"
#include "base/lower.h"

namespace pelorin::coolscan {

namespace {

// Peripheral device type of a scanner (SPC).
constexpr int32_t kTypeScanner = 6;
// At most this many SCSI devices are examined.
constexpr int kMaxNodes = 32;
// SCSI status CHECK CONDITION.
constexpr int kCheckCondition = 0x02;

// Go's strconv.ParseUint(s, 10, 64): decimal digits only (no sign, no
// spaces), within 64 bits.
std::optional<uint64_t> parseU64(std::string_view s) {
  uint64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

std::vector<Found> scsitaskList(ScsiGeneric& sg) {
  std::vector<Found> out;
  for (const ScsiNode& n : sg.List(kMaxNodes)) {
    if (n.type != kTypeScanner) continue;
    if (base::ToLower(base::TrimSpace(n.vendor)) != "nikon") continue;
    const std::string_view product = base::TrimSpace(n.product);
    if (upperText(product).rfind("LS-", 0) != 0) continue;
    const bool firewire = base::ToLower(n.interconnect).find("firewire") != std::string::npos ||
                          n.interconnect.find("1394") != std::string::npos;
    out.push_back({base::Sprintf("scsitask:%d", n.id), "scsitask",
                   base::Sprintf("%s (%s)", firewire ? "FireWire" : "SCSI", product)});
  }
  return out;
}

std::unique_ptr<Device> openSCSITask(ScsiGeneric& sg, const Found& found) {
  std::string_view num = found.Path;
  if (num.rfind("scsitask:", 0) == 0) num.remove_prefix(9);
  const auto id = parseU64(num);
  if (!id) throw base::Errorf("bad scanner path %q", found.Path);
  const ScsiGeneric::Handle h = sg.Open(*id);
  return std::make_unique<scsitaskDev>(sg, h, found.Desc, sg.MaxTransfer(h));
}

std::optional<Sense> parseSense(std::span<const uint8_t> bytes) {
  const base::ByteReader r(bytes);
  // Only the bytes the device wrote count; the rest read as 0.
  auto at = [&r](size_t i) -> uint8_t { return i < r.Size() ? r.U8At(i) : 0; };
  if ((at(0) & 0x70) != 0x70) return std::nullopt;
  const uint8_t code = at(0) & 0x7F;
  if (code == 0x72 || code == 0x73) {
    // Descriptor format: key, ASC and ASCQ in bytes 1-3; descriptors from
    // byte 8 for the additional length in byte 7, each a type, a length
    // and that many bytes. The field-replaceable-unit descriptor (type 3)
    // has the FRU code in its byte 3.
    Sense s{static_cast<uint8_t>(at(1) & 0x0F), at(2), at(3), 0, 0};
    const size_t end = std::min(r.Size(), size_t{8} + at(7));
    for (size_t p = 8; p + 1 < end; p += size_t{2} + at(p + 1)) {
      if (at(p) == 0x03 && p + 3 < end) {
        s.FRU = at(p + 3);
        break;
      }
    }
    return s;
  }
  // Fixed format: key in byte 2, information from byte 3, ASC and ASCQ in
  // bytes 12 and 13, and the FRU in byte 18 when the additional length
  // (byte 7) reaches it.
  return Sense{static_cast<uint8_t>(at(2) & 0x0F), at(12), at(13), at(3), at(7) >= 11 ? at(18) : uint8_t{0}};
}

scsitaskDev::scsitaskDev(ScsiGeneric& sg, ScsiGeneric::Handle h, std::string desc, int maxTransfer)
    : sg_(sg), h_(h), desc_(std::move(desc)), max_(maxTransfer) {}

scsitaskDev::~scsitaskDev() { Close(); }

ExecResult scsitaskDev::Exec(std::span<const uint8_t> cdb, std::span<const uint8_t> out, std::span<uint8_t> in) {
  std::lock_guard lock(mu_);
  if (!h_) return {0, Sense{}, base::Error("scanner closed")};
  ScsiDir dir = ScsiDir::None;
  std::span<uint8_t> buf;
  if (!out.empty()) {
    dir = ScsiDir::Out;
    // The layer only reads a data-out buffer.
    buf = std::span(const_cast<uint8_t*>(out.data()), out.size());
  } else if (!in.empty()) {
    dir = ScsiDir::In;
    buf = in;
  }
  const ScsiOutcome o = sg_.Exec(*h_, cdb, buf, dir, kScsiTimeoutMs);
  // The bytes moved in the data phase, in either direction.
  const int count = static_cast<int>(std::min<uint64_t>(o.count, std::min<size_t>(buf.size(), INT_MAX)));
  if (o.status == kCheckCondition) {
    const auto sense = parseSense(std::span(o.sense).first(std::min(o.senseLen, o.sense.size())));
    // A CHECK CONDITION without sense data names no condition; passing it
    // on as an all-zero (GOOD) sense would report the failure as success.
    if (!sense) return {count, Sense{}, base::Error("scsi: check condition without sense data")};
    return {count, *sense, std::nullopt};
  }
  if (o.result != 0) return {count, Sense{}, base::Errorf("scsi: %s", sg_.Err(o.result))};
  return {count, Sense{}, std::nullopt};
}

void scsitaskDev::Close() {
  std::lock_guard lock(mu_);
  if (!h_) return;
  sg_.Close(*h_);
  h_.reset();
}

}  // namespace pelorin::coolscan
