/*
 * Plays an EOS body by hooking operations on a responder and answering them from one mutex-guarded
 * state. Setters, accepted property writes, autofocus and full presses append byte records to a
 * single queue, which an event poll hands over whole and empties. A full press stores its objects
 * under new handles at once, but each is announced only by a poll that finds its delay passed on
 * the given clock. Downloads look the handle up in that same store.
 */
#include "ptp/testing/canon.h"

#include <algorithm>

#include "base/bytes.h"
#include "ptp/eos.h"

namespace pelorin::ptptest {

namespace {

constexpr uint16_t kOperationNotSupported = 0x2005;
constexpr uint16_t kInvalidObjectHandle = 0x2009;
constexpr uint16_t kInvalidParameter = 0x201D;

// Writes v little-endian at off and grows the buffer with zeros when it is too short, so writing
// at the current end appends. 0x0102 at offset 0 becomes 02 01 00 00.
void put32(std::vector<uint8_t>& b, size_t off, uint32_t v) {
  if (b.size() < off + 4) b.resize(off + 4);
  for (int i = 0; i < 4; i++) b[off + i] = static_cast<uint8_t>(v >> (8 * i));
}

// An object record of the given type, laid out as the camera sends it.
std::vector<uint8_t> objectRecord(uint32_t type, uint32_t handle, const CanonShot& s) {
  // Offsets from the record start: handle, format, size (width), name.
  size_t fmt = 12, size = 20, name = 28;
  bool wide = false;
  if (type == ptp::kEvObjectAddedEx) fmt = 16, size = 28, name = 40;
  if (type == ptp::kEvObjectAddedEx64) fmt = 16, size = 28, name = 44, wide = true;
  // The zero-filled header reaches exactly to the name offset, so fields not set below read as 0
  // and the name can simply be appended.
  std::vector<uint8_t> rec(name);
  put32(rec, 4, type);
  put32(rec, 8, handle);
  rec[fmt] = static_cast<uint8_t>(s.Format);
  rec[fmt + 1] = static_cast<uint8_t>(s.Format >> 8);
  put32(rec, size, static_cast<uint32_t>(s.Data.size()));
  // The widening cast comes first because shifting a 32-bit size_t by 32 would be undefined.
  if (wide) put32(rec, size + 4, static_cast<uint32_t>(static_cast<uint64_t>(s.Data.size()) >> 32));
  rec.insert(rec.end(), s.Name.begin(), s.Name.end());
  // The name gets at least one NUL, then padding to a multiple of four: a 12-character name at
  // offset 28 ends at 41 and the record at 44.
  rec.push_back(0);
  while (rec.size() % 4 != 0) rec.push_back(0);
  // Written last, since the length is known only after padding.
  put32(rec, 0, static_cast<uint32_t>(rec.size()));
  return rec;
}

}  // namespace

std::vector<uint8_t> Words(const std::vector<uint32_t>& w) {
  std::vector<uint8_t> b;
  for (size_t i = 0; i < w.size(); i++) put32(b, 4 * i, w[i]);
  return b;
}

// The size word counts its own 8-byte header, so a 4-byte payload gives 12. No padding is added
// here.
std::vector<uint8_t> CanonRecord(uint32_t type, const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> b = Words({static_cast<uint32_t>(8 + payload.size()), type});
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

// The hooks capture this, so the camera must stay alive at the same address for as long as the
// responder can call them.
CanonCamera::CanonCamera(Responder& r, base::Clock& clock, std::string model) : r_(r), clock_(clock) {
  r.Manufacturer = "Canon Inc.";
  r.Model = std::move(model);
  r.VendorExtID = 0x0000000B;
  for (uint16_t op : {ptp::kOpEOSGetObject, ptp::kOpEOSSetProp, ptp::kOpEOSSetRemoteMode, ptp::kOpEOSSetEventMode,
                      ptp::kOpEOSGetEvents, ptp::kOpEOSTransferComplete, ptp::kOpEOSPCHDDCapacity,
                      ptp::kOpEOSKeepAlive, ptp::kOpEOSRemoteReleaseOn, ptp::kOpEOSRemoteReleaseOff,
                      ptp::kOpEOSGetViewfinder, ptp::kOpEOSDoAf, ptp::kOpEOSDriveLens, ptp::kOpEOSZoom,
                      ptp::kOpEOSZoomPosition, ptp::kOpEOSAfCancel, ptp::kOpGetPartialObject}) {
    // Appends only codes not yet listed, so a responder that already offers one doesn't advertise
    // it twice.
    if (std::find(r.Operations.begin(), r.Operations.end(), op) == r.Operations.end()) r.Operations.push_back(op);
  }
  const auto ok = [](const Request&) { return Answer{}; };
  r.Hook(ptp::kOpEOSSetRemoteMode, [this](const Request& q) {
    std::lock_guard l(mu_);
    remote_ = !q.Params.empty() && q.Params[0] != 0;
    return Answer{};
  });
  r.Hook(ptp::kOpEOSSetEventMode, [this](const Request& q) {
    std::lock_guard l(mu_);
    event_ = !q.Params.empty() && q.Params[0] != 0;
    return Answer{};
  });
  r.Hook(ptp::kOpEOSSetProp, [this](const Request& q) { return setProp(q); });
  r.Hook(ptp::kOpEOSGetEvents, [this](const Request&) { return events(); });
  r.Hook(ptp::kOpEOSRemoteReleaseOn, [this](const Request& q) { return release(q); });
  r.Hook(ptp::kOpEOSRemoteReleaseOff, ok);
  r.Hook(ptp::kOpEOSGetViewfinder, [this](const Request&) { return viewfinder(); });
  r.Hook(ptp::kOpGetObject, [this](const Request& q) { return object(q, false); });
  r.Hook(ptp::kOpEOSGetObject, [this](const Request& q) { return object(q, false); });
  r.Hook(ptp::kOpGetPartialObject, [this](const Request& q) { return object(q, true); });
  r.Hook(ptp::kOpEOSTransferComplete, [this](const Request& q) {
    std::lock_guard l(mu_);
    if (!q.Params.empty()) transferred_.push_back(q.Params[0]);
    return Answer{};
  });
  r.Hook(ptp::kOpEOSPCHDDCapacity, ok);
  r.Hook(ptp::kOpEOSKeepAlive, ok);
  r.Hook(ptp::kOpEOSDriveLens, ok);
  r.Hook(ptp::kOpEOSZoom, ok);
  r.Hook(ptp::kOpEOSZoomPosition, ok);
  r.Hook(ptp::kOpEOSDoAf, [this](const Request&) {
    std::lock_guard l(mu_);
    if (ReportFocusStatus) {
      // The first half of the focus cycle; stage 1 makes the next answered poll queue the second
      // half.
      queueProp(0xD1B7, 3);
      afStage_ = 1;
    }
    return Answer{};
  });
  r.Hook(ptp::kOpEOSAfCancel, ok);
}

// Takes no lock, because the callers already hold mu_ and locking it again would deadlock. A
// record is queued even when the value is unchanged.
void CanonCamera::queueProp(uint32_t prop, uint32_t value) {
  props_[prop] = value;
  auto rec = CanonRecord(ptp::kEvPropValueChanged, Words({prop, value}));
  queued_.insert(queued_.end(), rec.begin(), rec.end());
}

void CanonCamera::Set(uint32_t prop, uint32_t value, bool report) {
  std::lock_guard l(mu_);
  if (report) {
    queueProp(prop, value);
  } else {
    props_[prop] = value;
  }
}

void CanonCamera::Avail(uint32_t prop, std::vector<uint32_t> list) {
  std::lock_guard l(mu_);
  std::vector<uint32_t> w = {prop, 3, static_cast<uint32_t>(list.size())};
  w.insert(w.end(), list.begin(), list.end());
  auto rec = CanonRecord(ptp::kEvAvailListChanged, Words(w));
  queued_.insert(queued_.end(), rec.begin(), rec.end());
  // Moved only now, after the record has taken its size and values.
  avail_[prop] = std::move(list);
}

// Queues the record without touching props_, so Prop doesn't see the text. Four zero bytes end it.
void CanonCamera::SetText(uint32_t prop, const std::string& text) {
  std::lock_guard l(mu_);
  std::vector<uint8_t> p = Words({prop});
  p.insert(p.end(), text.begin(), text.end());
  p.insert(p.end(), 4, 0);
  auto rec = CanonRecord(ptp::kEvPropValueChanged, p);
  queued_.insert(queued_.end(), rec.begin(), rec.end());
}

std::optional<uint32_t> CanonCamera::Prop(uint32_t prop) {
  std::lock_guard l(mu_);
  auto it = props_.find(prop);
  if (it == props_.end()) return std::nullopt;
  return it->second;
}

void CanonCamera::QueueRecord(std::vector<uint8_t> rec) {
  std::lock_guard l(mu_);
  queued_.insert(queued_.end(), rec.begin(), rec.end());
}

std::vector<CanonCamera::Press> CanonCamera::Presses() {
  std::lock_guard l(mu_);
  return presses_;
}

int CanonCamera::Releases() const {
  std::lock_guard l(mu_);
  return releases_;
}
std::vector<uint32_t> CanonCamera::Transferred() {
  std::lock_guard l(mu_);
  return transferred_;
}
bool CanonCamera::RemoteMode() {
  std::lock_guard l(mu_);
  return remote_;
}
bool CanonCamera::EventMode() {
  std::lock_guard l(mu_);
  return event_;
}

Answer CanonCamera::setProp(const Request& q) {
  // The data is three words: size, property, value. Checking for 12 bytes first keeps the reads at
  // offsets 4 and 8 in bounds.
  if (!q.Data || q.Data->size() < 12 || base::LE32(*q.Data, 0) < 12) return Answer{kInvalidParameter, {}, nullptr};
  const uint32_t prop = base::LE32(*q.Data, 4), value = base::LE32(*q.Data, 8);
  std::lock_guard l(mu_);
  if (IgnoreWrites.count(prop) != 0) return Answer{};
  if (EnforceAvail) {
    auto a = avail_.find(prop);
    // A property with no list, or an empty one, takes any value. A rejected write still answers
    // OK, so a client can tell only by the absence of a change record.
    if (a != avail_.end() && !a->second.empty() &&
        std::find(a->second.begin(), a->second.end(), value) == a->second.end()) {
      return Answer{};
    }
  }
  queueProp(prop, value);
  return Answer{};
}

void CanonCamera::dueObjects() {
  const base::Time now = clock_.Now();
  for (auto it = pending_.begin(); it != pending_.end();) {
    // A zero delay is due at the first poll that isn't answered busy. Objects due together are
    // queued in the order they were added.
    if (now.Sub(it->due) >= base::Duration{}) {
      auto rec = objectRecord(it->shot.Record, it->handle, it->shot);
      queued_.insert(queued_.end(), rec.begin(), rec.end());
      it = pending_.erase(it);
    } else {
      ++it;
    }
  }
}

Answer CanonCamera::events() {
  std::lock_guard l(mu_);
  // Returns before anything is taken from the queue, so a busy poll loses no records and doesn't
  // advance the focus cycle.
  if (busy_ > 0) {
    busy_--;
    return Answer{ptp::kRespDeviceBusy, {}, nullptr};
  }
  dueObjects();
  std::vector<uint8_t> out = std::move(queued_);
  // A moved-from vector has unspecified contents; clearing makes it surely empty before new
  // records are added.
  queued_.clear();
  out.insert(out.end(), {8, 0, 0, 0, 0, 0, 0, 0});  // the terminating record of type 0
  // Runs after out has taken the queue, so these records wait for the following poll: one poll
  // delivers 3, the next delivers 0 and the focus information.
  if (afStage_ == 1) {
    afStage_ = 0;
    queueProp(0xD1B7, 0);
    std::vector<uint8_t> p = Words({0xD1D3});
    p.insert(p.end(), FocusInfo.begin(), FocusInfo.end());
    p.insert(p.end(), 4, 0);
    auto rec = CanonRecord(ptp::kEvPropValueChanged, p);
    queued_.insert(queued_.end(), rec.begin(), rec.end());
  }
  return Answer{ptp::kRespOK, {}, Bytes(std::move(out))};
}

Answer CanonCamera::release(const Request& q) {
  const uint32_t stage = q.Params.size() > 0 ? q.Params[0] : 0;
  const uint32_t noAF = q.Params.size() > 1 ? q.Params[1] : 0;
  std::lock_guard l(mu_);
  // Logged before any check, so refused and half presses appear in Presses too.
  presses_.push_back(Press{clock_.Now(), stage, noAF});
  // With a limit of 2, two full presses fire and every later call is refused, whatever its stage;
  // 0 refuses from the start.
  if (RefuseReleasesAfter >= 0 && releases_ >= RefuseReleasesAfter) return Answer{RefuseReleaseCode, {}, nullptr};
  if (stage != 2) return Answer{};
  if (FireOnlyWithAF && noAF != 0) return Answer{};
  releases_++;
  if (StatusOnRelease) {
    auto rec = CanonRecord(ptp::kEvCameraStatusChanged, Words({1}));
    queued_.insert(queued_.end(), rec.begin(), rec.end());
  }
  // Replaces any busy count left from an earlier press rather than adding to it.
  busy_ = BusyAfterRelease;
  if (!Shots.empty()) {
    // With two sets, presses use index 0, 1, then 1 again. The emptiness check above keeps the
    // subtraction from wrapping.
    const auto& set = Shots[std::min(shotIndex_, Shots.size() - 1)];
    shotIndex_++;
    for (const auto& s : set) {
      const uint32_t h = nextHandle_++;
      // A missing shot gets a handle and is still announced below, but without an entry here its
      // download finds nothing.
      if (!s.Missing) objects_[h] = Bytes(s.Data);
      pending_.push_back(Pending{clock_.Now().Add(s.Delay), h, s});
    }
  }
  return Answer{};
}

Answer CanonCamera::viewfinder() {
  std::lock_guard l(mu_);
  // Raw data wins over the JPEG and is sent whatever 0xD1B0 holds.
  if (!LiveRaw.empty()) return Answer{ptp::kRespOK, {}, Bytes(LiveRaw)};
  auto it = props_.find(0xD1B0);
  if (LiveJPEG.empty() || it == props_.end() || it->second != 2) return Answer{ptp::kRespEOSNotReady, {}, nullptr};
  std::vector<uint8_t> out = CanonRecord(1, LiveJPEG);
  auto extra = CanonRecord(0x11, Words({0, 0}));  // a second record the driver keeps aside
  out.insert(out.end(), extra.begin(), extra.end());
  return Answer{ptp::kRespOK, {}, Bytes(std::move(out))};
}

Answer CanonCamera::object(const Request& q, bool partial) {
  std::lock_guard l(mu_);
  if (partial && !PartialObjects) return Answer{kOperationNotSupported, {}, nullptr};
  // An absent parameter becomes handle 0, which is refused like an unknown one, since handles
  // count up from 0x90000001. Objects stay stored after a download, so they can be fetched again.
  auto it = objects_.find(q.Params.empty() ? 0 : q.Params[0]);
  if (it == objects_.end()) return Answer{kInvalidObjectHandle, {}, nullptr};
  if (!partial) return Answer{ptp::kRespOK, {}, it->second};
  return PartialObject(it->second, q.Params);
}

}  // namespace pelorin::ptptest
