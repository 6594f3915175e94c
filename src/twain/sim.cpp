/*
 * Plays a TWAIN manager and its sources in memory, so that a whole scan can run without a scanner,
 * and polices the protocol meanwhile. Entry takes mu_ and passes each triplet to dispatch, which
 * checks the sender and hands it to dsmEntry or, for the open source, dsEntry; these move state_
 * between 2 and 7. Breaches of protocol go to violate, which keeps the first in Err, while fail
 * leaves a condition code for the next DAT_STATUS. Enabling draws the picture and announces it,
 * and memXfer or nativeXfer then hands it out. Memory blocks live in mem_ and are addressed as
 * handle << 32.
 */
#include "twain/sim.h"

#include <algorithm>
#include <cmath>

#include "base/bytes.h"
#include "base/format.h"
#include "base/goarith.h"
#include "twain/constants.h"

namespace pelorin::twain {

namespace {

// The scan area of a simulated film scanner, in inches.
constexpr Frame kFullFrame = {0, 0, 1.46, 0.98};
// Above this many pixels the picture is cut to kCapWidth columns.
constexpr int64_t kRenderCap = 40000000;
constexpr int64_t kCapWidth = 4000;

Bytes ro(std::span<uint8_t> b) { return {b.data(), b.size()}; }

// Writes low byte first and checks no bounds, as do put32 and put64, so the caller must have
// checked the size of the record.
void put16(std::span<uint8_t> b, size_t off, uint16_t v) {
  b[off] = uint8_t(v);
  b[off + 1] = uint8_t(v >> 8);
}
void put32(std::span<uint8_t> b, size_t off, uint32_t v) {
  for (int i = 0; i < 4; i++) b[off + i] = uint8_t(v >> (8 * i));
}
void put64(std::span<uint8_t> b, size_t off, uint64_t v) {
  for (int i = 0; i < 8; i++) b[off + i] = uint8_t(v >> (8 * i));
}
// Copies the shorter of the two lengths: a longer src is cut, and what src does not reach in dst
// keeps its bytes.
void copyInto(std::span<uint8_t> dst, const std::string& src) {
  std::copy_n(src.begin(), std::min(dst.size(), src.size()), dst.begin());
}

// The operation text of a triplet in messages.
std::string opText(uint32_t dg, uint16_t dat, uint16_t msg) {
  return base::Sprintf("DG %d DAT %#x MSG %#x", dg, dat, msg);
}

}  // namespace

Sim::Sim(std::vector<SimSource> sources, base::Clock& clock)
    : Sources(std::move(sources)), clock_(clock) {
  for (auto& s : Sources) {
    // A source needs a name because MSG_OPENDS finds it by name. If two share one, the first in
    // the list is opened.
    if (s.Name.empty()) s.Name = s.Flatbed ? "Simulated flatbed" : "Simulated film scanner";
  }
}

std::shared_ptr<Sim> NewSim(std::vector<SimSource> sources) {
  return std::make_shared<Sim>(std::move(sources));
}

// Reads a comma-separated list of options into sources. All options but "flatbed" change the one
// film scanner; each "flatbed" adds a plain flatbed. Thus "flatbed,8bit" gives a flatbed without
// options followed by an 8-bit film scanner, and an empty text gives the film scanner alone.
std::shared_ptr<Sim> SimSpec(const std::string& options) {
  SimSource film;
  std::vector<SimSource> list;
  size_t start = 0;
  while (start <= options.size()) {
    size_t comma = options.find(',', start);
    // Without another comma the piece runs to the end, start becomes size + 1 and the loop stops.
    // Blank pieces, as after a trailing comma, are skipped.
    if (comma == std::string::npos) comma = options.size();
    std::string given = options.substr(start, comma - start);
    std::string opt(base::TrimSpace(given));
    start = comma + 1;
    if (opt.empty()) continue;
    if (opt == "ui") {
      film.RefuseNoUI = true;
    } else if (opt == "8bit") {
      film.Bits8 = true;
    } else if (opt == "range") {
      film.ResRange = true;
    } else if (opt == "native") {
      film.NoMemory = true;
    } else if (opt == "twain1") {
      film.TWAIN1 = true;
    } else if (opt == "negonly") {
      film.NegativeOnly = true;
    } else if (opt == "flatbed") {
      SimSource flat;
      flat.Flatbed = true;
      list.push_back(flat);
    } else {
      throw base::Error("twain:sim: unknown option " + given);
    }
  }
  // The film scanner is always present and comes last, after any flatbeds.
  list.push_back(film);
  return NewSim(std::move(list));
}

// ---- Driver methods ----

void Sim::Do(const std::function<void()>& fn) {
  // A lock of its own, because fn calls Entry, Alloc and others that take mu_, and a std::mutex
  // cannot be taken twice by one thread. For the same reason fn must not call Do. It runs on the
  // caller's thread.
  std::lock_guard<std::mutex> l(doMu_);
  fn();
}

uint64_t Sim::Alloc(uint32_t size) {
  std::lock_guard<std::mutex> l(mu_);
  // Handles have 32 bits so that a handle shifted up by 32 still fits an address.
  uint32_t h = nextH_++;
  mem_[h].assign(size, 0);
  return h;
}

void Sim::Free(uint64_t handle) {
  std::lock_guard<std::mutex> l(mu_);
  // The range is tested before the cast; otherwise handle 0x100000001 would be cut to 1 and free
  // another block.
  if (handle > UINT32_MAX || mem_.erase(uint32_t(handle)) == 0) {
    violate("free of unknown handle %#x", handle);
  }
}

uint64_t Sim::Lock(uint64_t handle) {
  std::lock_guard<std::mutex> l(mu_);
  if (handle > UINT32_MAX || mem_.count(uint32_t(handle)) == 0) {
    violate("lock of unknown handle %#x", handle);
    return 0;
  }
  // The lower 32 bits are left for an offset: byte 16 of block 3 is at 0x300000010.
  return handle << 32;
}

uint64_t Sim::Size(uint64_t handle) {
  std::lock_guard<std::mutex> l(mu_);
  // An unknown handle has size 0 and, unlike in Lock and Free, is no violation.
  if (handle > UINT32_MAX) return 0;
  auto it = mem_.find(uint32_t(handle));
  return it == mem_.end() ? 0 : it->second.size();
}

std::span<uint8_t> Sim::Mem(uint64_t address, uint64_t n) {
  std::lock_guard<std::mutex> l(mu_);
  return view(address, n);
}

// The n bytes at address inside their block; outside any block a violation
// and a zero buffer of n bytes that belongs to no block (kept until the
// simulator goes).
std::span<uint8_t> Sim::view(uint64_t address, uint64_t n) {
  // Expects mu_ to be held already. memXfer calls this from inside Entry, where going through Mem
  // would lock mu_ a second time.
  auto it = mem_.find(uint32_t(address >> 32));
  uint64_t off = address & 0xFFFFFFFFu;
  // Comparing n with what is left after off avoids an overflow in off + n, and testing off first
  // keeps the subtraction from wrapping. In a 16-byte block, 8 bytes at offset 12 are refused
  // because only 4 are left.
  if (it != mem_.end() && off <= it->second.size() && n <= it->second.size() - off) {
    return std::span<uint8_t>(it->second).subspan(size_t(off), size_t(n));
  }
  violate("access to %d bytes at %#x outside any block", n, address);
  // The caller gets a buffer of the size it asked for and can go on, so the mistake shows up in
  // Err and not as a crash.
  stray_.emplace_back(size_t(n), 0);
  return stray_.back();
}

void Sim::UseEntryPoints(std::span<const uint8_t> entry) {
  std::lock_guard<std::mutex> l(mu_);
  // Only checks the record and stores nothing. The 44 bytes are a 4-byte size and five 8-byte
  // addresses; the one at byte 12 is the allocation function.
  if (entry.size() != kEntryPointSize || base::LE32(entry, 0) != kEntryPointSize ||
      base::LE64(entry, 12) == 0) {
    violate("TW_ENTRYPOINT malformed");
  }
}

uint16_t Sim::Wait(const base::Context& ctx, const Filter& filter) {
  for (;;) {
    {
      std::lock_guard<std::mutex> l(mu_);
      // A queued message is given out even when the context has already ended. The lock is dropped
      // before the filter runs, because the filter's question to the source comes back through
      // Entry, which takes mu_.
      if (!events_.empty()) {
        uint16_t m = events_.front();
        events_.pop_front();
        return m;
      }
    }
    if (const base::Error* err = ctx.Err()) throw *err;
    // The event address is made up; it only has to differ from 0, which MSG_PROCESSEVENT refuses.
    auto [m, recognised] = filter(0x5000);
    if (recognised && m != 0) return m;
    clock_.Sleep(ctx, std::chrono::milliseconds(1));
  }
}

int Sim::State() {
  std::lock_guard<std::mutex> l(mu_);
  return state_;
}

// Counts the blocks not yet freed, including those handed out as containers or pictures, so
// anything above 0 after the teardown is a leak.
size_t Sim::Outstanding() {
  std::lock_guard<std::mutex> l(mu_);
  return mem_.size();
}

uint16_t Sim::Entry(std::span<uint8_t> origin, std::span<uint8_t> dest, uint32_t dg, uint16_t dat,
                    uint16_t msg, std::span<uint8_t> data) {
  std::lock_guard<std::mutex> l(mu_);
  uint16_t rc = dispatch(origin, dest, dg, dat, msg, data);
  // Guarantees that a failure has a condition code, since a code of 0 would read as success when
  // the application asks for the status.
  if (rc == TWRC_FAILURE && cc_ == 0) cc_ = TWCC_BUMMER;
  return rc;
}

// ---- checks ----

template <class... A>
void Sim::violate(const char* format, const A&... args) {
  // Only the first breach is kept, as later ones may simply follow from it.
  if (Err.empty()) Err = base::Sprintf(format, args...);
}

// Returns TWRC_FAILURE so that a handler can end with it. The code stays until a DAT_STATUS reads
// it or another failure replaces it; a success in between does not clear it.
uint16_t Sim::fail(uint16_t cc) {
  cc_ = cc;
  return TWRC_FAILURE;
}

// Both limits are included. On false the violation and TWCC_SEQERROR are already recorded, so
// callers just return TWRC_FAILURE.
bool Sim::need(const std::string& op, int lo, int hi) {
  if (state_ >= lo && state_ <= hi) return true;
  violate("%s in state %d (allowed %d-%d)", op, state_, lo, hi);
  fail(TWCC_SEQERROR);
  return false;
}

// Does the work of Alloc for callers that already hold mu_. The block passes to the application,
// which has to free it.
uint64_t Sim::newBlock(const std::string& bytes) {
  uint32_t h = nextH_++;
  mem_[h].assign(bytes.begin(), bytes.end());
  return h;
}

// ---- dispatch ----

uint16_t Sim::dispatch(std::span<uint8_t> origin, std::span<uint8_t> dest, uint32_t dg,
                       uint16_t dat, uint16_t msg, std::span<uint8_t> data) {
  std::string op = opText(dg, dat, msg);
  if (origin.size() != kIdentitySize) {
    violate("origin is not a 156-byte TW_IDENTITY");
    return fail(TWCC_BADVALUE);
  }
  // From state 3 on, the origin must carry the Id given at MSG_OPENDSM. In state 2 there is none
  // to compare with yet.
  if (state_ >= 3) {
    uint32_t id = base::LE32(ro(origin), 0);
    if (id != appID_) {
      violate("%s from unknown application id %d", op, id);
      return fail(TWCC_BADVALUE);
    }
  }
  // A status query is the only triplet here that dest decides: an empty dest asks the manager, any
  // other goes on to the source. Both read the same cc_.
  if (dg == DG_CONTROL && (dat == DAT_PARENT || dat == DAT_IDENTITY || dat == DAT_ENTRYPOINT ||
                           (dat == DAT_STATUS && dest.empty()))) {
    return dsmEntry(op, origin, dat, msg, data);
  }
  // The Id must be the one written at MSG_OPENDS, so an identity taken from a listing, with Id 0,
  // or one from an earlier opening is refused.
  if (ds_ && dest.size() == kIdentitySize && base::LE32(ro(dest), 0) == ds_->id) {
    return dsEntry(op, dg, dat, msg, data);
  }
  violate("%s to a source that isn't open", op);
  return fail(TWCC_BADDEST);
}

// Listings pass Id 0 and MSG_OPENDS a real one. Without DF_DS2, as for a TWAIN1 source, the
// application has no sign that callbacks are supported and has to poll.
std::string Sim::identity(const SimSource& s, uint32_t id) const {
  Identity out;
  out.ID = id;
  out.Ver = {1, 2, TWLG_ENGLISH_USA, TWCY_USA, "1.2 (simulated)"};
  if (s.TWAIN1) {
    out.ProtocolMajor = 1;
    out.ProtocolMinor = 9;
    out.SupportedGroups = DG_CONTROL | DG_IMAGE;
  } else {
    out.ProtocolMajor = 2;
    out.ProtocolMinor = 4;
    out.SupportedGroups = DG_CONTROL | DG_IMAGE | DF_DS2;
  }
  out.Manufacturer = "Pelorin AI";
  out.ProductFamily = s.Flatbed ? "Flatbed" : "Film scanner";
  out.ProductName = s.Name;
  return out.encode();
}

uint16_t Sim::dsmEntry(const std::string& op, std::span<uint8_t> origin, uint16_t dat,
                       uint16_t msg, std::span<uint8_t> data) {
  if (dat == DAT_PARENT && msg == MSG_OPENDSM) {
    if (!need(op, 2, 2)) return TWRC_FAILURE;
    if (data.size() != 8 || base::LE64(ro(data), 0) == 0) {
      violate("MSG_OPENDSM without a window handle");
      return fail(TWCC_BADVALUE);
    }
    // Applications and sources draw their Ids from one counter, so the two cannot be confused.
    appID_ = nextID_++;
    put32(origin, 0, appID_);
    uint32_t groups = base::LE32(ro(origin), 50);
    // DF_DSM2 is written into the application's own identity, and only if that announced DF_APP2.
    // The application must therefore go on with the rewritten bytes.
    if (groups & DF_APP2) put32(origin, 50, groups | DF_DSM2);
    state_ = 3;
    return TWRC_SUCCESS;
  }
  if (dat == DAT_PARENT && msg == MSG_CLOSEDSM) {
    if (!need(op, 3, 3)) return TWRC_FAILURE;
    state_ = 2;
    return TWRC_SUCCESS;
  }
  if (dat == DAT_ENTRYPOINT && msg == MSG_GET) {
    if (!need(op, 3, 7)) return TWRC_FAILURE;
    if (data.size() != kEntryPointSize || base::LE32(ro(data), 0) != kEntryPointSize) {
      violate("TW_ENTRYPOINT.Size not 44");
      return fail(TWCC_BADVALUE);
    }
    // DSM_Entry, DSM_MemAllocate, DSM_MemFree, DSM_MemLock, DSM_MemUnlock.
    for (int i = 0; i < 5; i++) put64(data, 4 + 8 * size_t(i), 0xD5A0 + uint64_t(i));
    EntryPoints = true;
    return TWRC_SUCCESS;
  }
  if (dat == DAT_IDENTITY && (msg == MSG_GETFIRST || msg == MSG_GETNEXT || msg == MSG_OPENDS ||
                              msg == MSG_CLOSEDS)) {
    if (data.size() != kIdentitySize) {
      violate("%s: TW_IDENTITY not 156 bytes", op);
      return fail(TWCC_BADVALUE);
    }
    if (msg == MSG_GETFIRST || msg == MSG_GETNEXT) {
      if (!need(op, 3, 7)) return TWRC_FAILURE;
      // Only MSG_GETFIRST rewinds; MSG_GETNEXT continues from wherever the last listing stood.
      if (msg == MSG_GETFIRST) list_ = 0;
      if (list_ >= Sources.size()) return TWRC_ENDOFLIST;
      copyInto(data, identity(Sources[list_++], 0));
      return TWRC_SUCCESS;
    }
    if (msg == MSG_OPENDS) {
      if (!need(op, 3, 3)) return TWRC_FAILURE;
      // The product name is the last field: 122 + 34 = 156. Sources are matched by it because the
      // listing gave them no Id.
      std::string name = getStr(ro(data).subspan(122, kStr32Size));
      auto it = std::find_if(Sources.begin(), Sources.end(),
                             [&](const SimSource& s) { return s.Name == name; });
      if (it == Sources.end()) return fail(TWCC_NODS);
      if (it->Offline) return fail(TWCC_CHECKDEVICEONLINE);
      DS d;
      // The settings are copied, so a later change to Sources does not affect the source that is
      // open.
      d.src = *it;
      d.id = nextID_++;
      std::string id = identity(d.src, d.id);
      d.groups = base::LE32(Bytes(reinterpret_cast<const uint8_t*>(id.data()), id.size()), 50);
      for (const auto& [code, cap] : caps(d.src)) {
        // A frame does not fit the one number per capability that cur holds; it is kept in
        // d.frame.
        if (cap.ty != TWTY_FRAME) d.cur[code] = cap.def;
      }
      d.frame = kFullFrame;
      copyInto(data, id);
      ds_ = std::move(d);
      state_ = 4;
      return TWRC_SUCCESS;
    }
    // MSG_CLOSEDS
    if (!need(op, 4, 4)) return TWRC_FAILURE;
    // Must be worked out before ds_ is reset, because it reads the open source's Id.
    bool known = ds_ && base::LE32(ro(data), 0) == ds_->id;
    ds_.reset();
    // Drops messages that were not fetched, so that they cannot reach the next source opened.
    events_.clear();
    state_ = 3;
    // Even with the wrong Id the source has been closed by now; only the answer reports the
    // mistake.
    if (!known) {
      violate("MSG_CLOSEDS for a source that isn't open");
      return fail(TWCC_BADVALUE);
    }
    return TWRC_SUCCESS;
  }
  if (dat == DAT_STATUS && msg == MSG_GET) {
    if (data.size() != kStatusSize) {
      violate("TW_STATUS not 4 bytes");
      return fail(TWCC_BADVALUE);
    }
    put16(data, 0, cc_);
    put16(data, 2, 0);
    // A condition code can be read once; a second query gives 0.
    cc_ = 0;
    return TWRC_SUCCESS;
  }
  violate("%s: unknown DSM triplet", op);
  return fail(TWCC_BADPROTOCOL);
}

uint16_t Sim::dsEntry(const std::string& op, uint32_t dg, uint16_t dat, uint16_t msg,
                      std::span<uint8_t> data) {
  DS& d = *ds_;
  // Checks the record's length before anything touches it. Like need, it has recorded the failure
  // when it gives false.
  auto sized = [&](size_t n, const char* what) {
    if (data.size() == n) return true;
    violate("%s: %s not %d bytes", op, what, n);
    fail(TWCC_BADVALUE);
    return false;
  };
  if (dg == DG_CONTROL && dat == DAT_STATUS && msg == MSG_GET) {
    if (!sized(kStatusSize, "TW_STATUS")) return TWRC_FAILURE;
    put16(data, 0, cc_);
    put16(data, 2, 0);
    cc_ = 0;
    return TWRC_SUCCESS;
  }
  if (dg == DG_CONTROL && dat == DAT_CALLBACK && msg == MSG_REGISTER_CALLBACK) {
    if (!need(op, 4, 4)) return TWRC_FAILURE;
    // A plain refusal and not a violation, so the application can fall back to polling.
    if (d.src.TWAIN1) return fail(TWCC_BADPROTOCOL);
    if (data.size() != kCallbackSize || base::LE64(ro(data), 0) == 0) {
      violate("TW_CALLBACK malformed");
      return fail(TWCC_BADVALUE);
    }
    // The procedure is never called. The flag only decides whether enable queues its message for
    // Wait or holds it for MSG_PROCESSEVENT.
    d.callback = true;
    return TWRC_SUCCESS;
  }
  if (dg == DG_CONTROL && dat == DAT_CAPABILITY) return capability(op, msg, data);
  if (dg == DG_IMAGE && dat == DAT_IMAGELAYOUT) return layout(op, msg, data);
  if (dg == DG_CONTROL && dat == DAT_SETUPMEMXFER && msg == MSG_GET) {
    if (!need(op, 4, 6) || !sized(kSetupMemXferSize, "TW_SETUPMEMXFER")) return TWRC_FAILURE;
    // The least, largest and preferred buffer sizes. They are only advice: memXfer goes by the
    // length the application passes.
    copyInto(data, encodeSetupMemXfer(1024, 1048576,
                                      d.src.StripBytes == 0 ? 65536 : d.src.StripBytes));
    return TWRC_SUCCESS;
  }
  if (dg == DG_CONTROL && dat == DAT_USERINTERFACE && msg == MSG_ENABLEDS) {
    if (!need(op, 4, 4)) return TWRC_FAILURE;
    return enable(data);
  }
  if (dg == DG_CONTROL && dat == DAT_USERINTERFACE && msg == MSG_DISABLEDS) {
    // A source refuses to stop before its first row went out; the
    // application resets the pending transfer first.
    if (state_ == 6 && !d.img.empty() && d.row == 0) return fail(TWCC_SEQERROR);
    // Any other attempt outside state 5 is a violation, for instance in state 6 after MSG_ENDXFER
    // has dropped the picture.
    if (!need(op, 5, 5)) return TWRC_FAILURE;
    Disables++;
    d.pending = 0;
    d.img.clear();
    // clear alone would keep the memory, and 40,000,000 pixels of three 16-bit samples take
    // 240,000,000 bytes.
    d.img.shrink_to_fit();
    events_.clear();
    state_ = 4;
    return TWRC_SUCCESS;
  }
  if (dg == DG_CONTROL && dat == DAT_EVENT && msg == MSG_PROCESSEVENT) {
    if (!need(op, 5, 7)) return TWRC_FAILURE;
    if (data.size() != kEventSize || base::LE64(ro(data), 0) == 0) {
      violate("TW_EVENT malformed");
      return fail(TWCC_BADVALUE);
    }
    // A polled message is given once and then forgotten. A source with a callback always answers
    // that the event is not its own, as its message waits in events_.
    if (!d.callback && d.pending != 0) {
      put16(data, 8, d.pending);
      d.pending = 0;
      return TWRC_DSEVENT;
    }
    put16(data, 8, 0);
    return TWRC_NOTDSEVENT;
  }
  if (dg == DG_IMAGE && dat == DAT_IMAGEINFO && msg == MSG_GET) {
    if (!need(op, 6, 7) || !sized(kImageInfoSize, "TW_IMAGEINFO")) return TWRC_FAILURE;
    ImageInfo info;
    info.XResolution = d.cur[ICAP_XRESOLUTION];
    info.YResolution = d.cur[ICAP_YRESOLUTION];
    // The size is that of the rendered picture. When render has cut it, it no longer equals the
    // frame times the resolution reported above.
    info.ImageWidth = int32_t(d.w);
    info.ImageLength = int32_t(d.h);
    info.SamplesPerPixel = 3;
    info.BitsPerSample[0] = info.BitsPerSample[1] = info.BitsPerSample[2] = d.bits;
    info.BitsPerPixel = 3 * d.bits;
    info.PixelType = TWPT_RGB;
    copyInto(data, encodeImageInfo(info));
    return TWRC_SUCCESS;
  }
  if (dg == DG_IMAGE && dat == DAT_IMAGEMEMXFER && msg == MSG_GET) {
    if (!need(op, 6, 7)) return TWRC_FAILURE;
    return memXfer(data);
  }
  if (dg == DG_IMAGE && dat == DAT_IMAGENATIVEXFER && msg == MSG_GET) {
    // State 6 only, since one call hands over the whole picture; the memory transfer is also
    // allowed in state 7, where its further strips are fetched.
    if (!need(op, 6, 6)) return TWRC_FAILURE;
    return nativeXfer(data);
  }
  if (dg == DG_CONTROL && dat == DAT_PENDINGXFERS && msg == MSG_ENDXFER) {
    if (!need(op, 6, 7) || !sized(kPendingXfersSize, "TW_PENDINGXFERS")) return TWRC_FAILURE;
    EndXfers++;
    d.img.clear();
    d.img.shrink_to_fit();
    // Only a transfer count of exactly 1 ends the job, with 0 pending and state 5. Otherwise -1,
    // more to come but how many is unknown, leaves the source in state 6 until MSG_RESET.
    d.xferPend = d.cur[CAP_XFERCOUNT] == 1 && !d.src.IgnoreXferCount ? 0 : -1;
    put16(data, 0, uint16_t(int16_t(d.xferPend)));
    state_ = d.xferPend == 0 ? 5 : 6;
    return TWRC_SUCCESS;
  }
  if (dg == DG_CONTROL && dat == DAT_PENDINGXFERS && msg == MSG_RESET) {
    // Allowed in state 6 only: a transfer that has begun must first be ended with MSG_ENDXFER.
    if (!need(op, 6, 6) || !sized(kPendingXfersSize, "TW_PENDINGXFERS")) return TWRC_FAILURE;
    Resets++;
    d.xferPend = 0;
    put16(data, 0, 0);
    state_ = 5;
    return TWRC_SUCCESS;
  }
  violate("%s: unknown source triplet", op);
  return fail(TWCC_BADPROTOCOL);
}

// ---- capabilities ----

std::map<uint16_t, Sim::Cap> Sim::caps(const SimSource& s) {
  auto one = [](uint16_t ty, double def, bool readOnly = false) {
    Cap c;
    c.ty = ty;
    c.con = TWON_ONEVALUE;
    c.def = def;
    c.readOnly = readOnly;
    return c;
  };
  auto list = [](uint16_t ty, std::vector<double> items, double def) {
    Cap c;
    c.ty = ty;
    c.con = TWON_ENUMERATION;
    c.items = std::move(items);
    c.def = def;
    return c;
  };
  std::map<uint16_t, Cap> m;
  m[CAP_XFERCOUNT] = one(TWTY_INT16, -1);
  m[CAP_INDICATORS] = one(TWTY_BOOL, 1);
  m[CAP_UICONTROLLABLE] = one(TWTY_BOOL, s.NotUIControllable ? 0 : 1, true);
  m[ICAP_AUTOBRIGHT] = one(TWTY_BOOL, 1);
  m[ICAP_GAMMA] = one(TWTY_FIX32, 2.2);
  m[ICAP_PHYSICALWIDTH] = one(TWTY_FIX32, kFullFrame.right, true);
  m[ICAP_PHYSICALHEIGHT] = one(TWTY_FIX32, kFullFrame.bottom, true);
  // The default of 0 plays no part, because the frame is kept apart from the single values.
  m[ICAP_FRAMES] = one(TWTY_FRAME, 0);
  m[ICAP_COMPRESSION] = list(TWTY_UINT16, {TWCP_NONE}, TWCP_NONE);
  // The default is gray, and 16 bits are accepted only under TWPT_RGB, so an application has to
  // set the pixel type before the depth.
  m[ICAP_PIXELTYPE] = list(TWTY_UINT16, {TWPT_GRAY, TWPT_RGB}, TWPT_GRAY);
  m[ICAP_UNITS] = list(TWTY_UINT16, {TWUN_INCHES, TWUN_CENTIMETERS, TWUN_PIXELS}, TWUN_CENTIMETERS);
  m[ICAP_XFERMECH] = s.NoMemory ? list(TWTY_UINT16, {TWSX_NATIVE}, TWSX_NATIVE)
                                : list(TWTY_UINT16, {TWSX_NATIVE, TWSX_MEMORY}, TWSX_NATIVE);
  m[ICAP_LIGHTSOURCE] = list(TWTY_UINT16, {TWLS_WHITE, TWLS_IR}, TWLS_WHITE);
  Cap res;
  // Both forms span 100 to 7200 and default to 300, but differ between the steps: 500 is accepted
  // by the range and refused by the list.
  if (s.ResRange) {
    res.ty = TWTY_FIX32;
    res.con = TWON_RANGE;
    res.lo = 100;
    res.hi = 7200;
    res.step = 100;
    res.def = 300;
  } else {
    res = list(TWTY_FIX32, {7200, 3600, 2400, 1800, 1200, 900, 600, 300, 200, 150, 100}, 300);
  }
  m[ICAP_XRESOLUTION] = res;
  m[ICAP_YRESOLUTION] = res;
  m[ICAP_LIGHTPATH] = s.Flatbed
                          ? list(TWTY_UINT16, {TWLP_REFLECTIVE, TWLP_TRANSMISSIVE}, TWLP_REFLECTIVE)
                          : list(TWTY_UINT16, {TWLP_TRANSMISSIVE}, TWLP_TRANSMISSIVE);
  m[ICAP_PIXELFLAVOR] = list(TWTY_UINT16, {TWPF_CHOCOLATE}, TWPF_CHOCOLATE);
  m[ICAP_PLANARCHUNKY] = list(TWTY_UINT16, {TWPC_CHUNKY}, TWPC_CHUNKY);
  m[ICAP_BITDEPTH] = s.Bits8 ? list(TWTY_UINT16, {8}, 8) : list(TWTY_UINT16, {8, 16}, 8);
  // Where the entry is left out, requests get TWCC_CAPUNSUPPORTED and cur has no film type, which
  // render has to allow for.
  if (!s.NoFilmType && !s.Flatbed) {
    m[ICAP_FILMTYPE] = s.NegativeOnly
                           ? list(TWTY_UINT16, {TWFM_NEGATIVE}, TWFM_NEGATIVE)
                           : list(TWTY_UINT16, {TWFM_POSITIVE, TWFM_NEGATIVE}, TWFM_NEGATIVE);
  }
  return m;
}

uint16_t Sim::capability(const std::string& op, uint16_t msg, std::span<uint8_t> data) {
  DS& d = *ds_;
  if (data.size() != kCapabilitySize) {
    violate("TW_CAPABILITY not 12 bytes");
    return fail(TWCC_BADVALUE);
  }
  uint16_t code = base::LE16(ro(data), 0);
  auto all = caps(d.src);
  auto it = all.find(code);
  // An ordinary failure and no violation: an application may ask for a capability just to learn
  // whether it exists.
  if (it == all.end()) return fail(TWCC_CAPUNSUPPORTED);
  const Cap& cap = it->second;
  std::string name = capName(code);

  if (msg == MSG_GET || msg == MSG_GETCURRENT || msg == MSG_GETDEFAULT) {
    if (!need(op, 4, 7)) return TWRC_FAILURE;
    double value = msg == MSG_GETDEFAULT ? cap.def : d.cur[code];
    std::string body;
    uint16_t con = TWON_ONEVALUE;
    if (cap.ty == TWTY_FRAME) {
      body = encodeOneFrame(d.frame);
    } else if (msg == MSG_GET && cap.con == TWON_ENUMERATION) {
      // An enumeration carries positions and not values: the default resolution of 300 is item 7,
      // counted from 0. A value that is not in the list gives 0.
      auto index = [&](double v) {
        auto at = std::find(cap.items.begin(), cap.items.end(), v);
        return at == cap.items.end() ? 0u : uint32_t(at - cap.items.begin());
      };
      body = encodeEnumeration(cap.ty, cap.items, index(d.cur[code]), index(cap.def));
      con = TWON_ENUMERATION;
    } else if (msg == MSG_GET && cap.con == TWON_RANGE) {
      body = encodeRange(cap.ty, cap.lo, cap.hi, cap.step, cap.def, d.cur[code]);
      con = TWON_RANGE;
    } else {
      body = encodeOneValue(cap.ty, value);
    }
    put16(data, 2, con);
    // From here the application owns the block and has to free it.
    put64(data, 4, newBlock(body));
    return TWRC_SUCCESS;
  }
  if (msg == MSG_SET) {
    if (!need(op, 4, 4)) return TWRC_FAILURE;
    if (cap.readOnly) return fail(TWCC_CAPBADOPERATION);
    uint16_t con = base::LE16(ro(data), 2);
    if (con != TWON_ONEVALUE) {
      violate("MSG_SET %s with container type %d", name, con);
      return fail(TWCC_BADVALUE);
    }
    uint64_t h = base::LE64(ro(data), 4);
    // The handle is checked against 32 bits before it is cut. A block must hold at least 6 bytes,
    // 2 for the item type and 4 for the value.
    auto block = h > UINT32_MAX ? mem_.end() : mem_.find(uint32_t(h));
    if (block == mem_.end() || block->second.size() <= 5) {
      violate("MSG_SET %s: container handle %#x not allocated", name, h);
      return fail(TWCC_BADVALUE);
    }
    Bytes b(block->second);
    uint16_t ty = base::LE16(b, 0);
    if (ty != cap.ty) {
      violate("MSG_SET %s: item type %d, want %d", name, ty, cap.ty);
      return fail(TWCC_BADVALUE);
    }
    if (cap.ty == TWTY_FRAME) {
      // A frame needs 18 bytes: the item type and four 4-byte edges.
      if (b.size() < 18) return fail(TWCC_BADVALUE);
      return setFrame(getFrame(b.subspan(2, 16)));
    }
    double v = itemValue(ty, base::LE32(b, 2));
    uint16_t rc = TWRC_SUCCESS;
    if (cap.con == TWON_ENUMERATION) {
      bool offered = std::any_of(cap.items.begin(), cap.items.end(), [&](double item) {
        // The listed value goes through the same encoding as the one received, so rounding to the
        // item type cannot make equal values differ.
        return itemValue(cap.ty, itemBits(cap.ty, item)) == v;
      });
      if (!offered) return fail(TWCC_BADVALUE);
    } else if (cap.con == TWON_RANGE) {
      if (v < cap.lo || v > cap.hi) return fail(TWCC_BADVALUE);
      // Rounds to the nearest step counted from lo: 1250 gives 11.5, rounded to 12, hence 100 + 12
      // * 100 = 1300 with TWRC_CHECKSTATUS. Values outside the range are refused, not moved to its
      // ends.
      double snapped = cap.lo + base::RoundHalfAway((v - cap.lo) / cap.step) * cap.step;
      if (snapped != v) rc = TWRC_CHECKSTATUS;
      v = snapped;
    }
    if (code == ICAP_BITDEPTH && v == 16 && d.cur[ICAP_PIXELTYPE] != TWPT_RGB) {
      return fail(TWCC_BADVALUE);
    }
    d.cur[code] = v;
    // Records what was taken after snapping. Refused values and frames do not get here, and
    // MSG_RESET leaves the record alone.
    Set[code] = v;
    return rc;
  }
  if (msg == MSG_RESET) {
    if (!need(op, 4, 4)) return TWRC_FAILURE;
    if (cap.ty == TWTY_FRAME) {
      d.frame = kFullFrame;
    } else {
      d.cur[code] = cap.def;
    }
    return TWRC_SUCCESS;
  }
  return fail(TWCC_CAPBADOPERATION);
}

// Cuts a frame to the scan area and adds up, in inches, how far its edges had to move. A right
// edge of 1.50 becomes 1.46, moved by 0.04, and is answered with TWRC_CHECKSTATUS.
uint16_t Sim::setFrame(Frame f) {
  double moved = 0;
  if (f.left < 0) moved += -f.left, f.left = 0;
  if (f.top < 0) moved += -f.top, f.top = 0;
  if (f.right > kFullFrame.right) moved += f.right - kFullFrame.right, f.right = kFullFrame.right;
  if (f.bottom > kFullFrame.bottom) {
    moved += f.bottom - kFullFrame.bottom;
    f.bottom = kFullFrame.bottom;
  }
  // Refuses empty and reversed frames, also those that became so by the cutting; the frame set
  // before stays in force.
  if (!(f.left < f.right) || !(f.top < f.bottom)) return fail(TWCC_BADVALUE);
  ds_->frame = f;
  // The tolerance lets a full frame pass as unchanged although its edges were rounded when
  // encoded.
  return moved > 0.001 ? TWRC_CHECKSTATUS : TWRC_SUCCESS;
}

uint16_t Sim::layout(const std::string& op, uint16_t msg, std::span<uint8_t> data) {
  if (data.size() != kLayoutSize) {
    violate("TW_IMAGELAYOUT not 28 bytes");
    return fail(TWCC_BADVALUE);
  }
  DS& d = *ds_;
  switch (msg) {
    case MSG_GET:
    case MSG_GETCURRENT:
      // Fills only the first 16 bytes, the four edges; the rest of the record keeps what the
      // application sent.
      putFrame(data, d.frame);
      return TWRC_SUCCESS;
    case MSG_GETDEFAULT:
      putFrame(data, kFullFrame);
      return TWRC_SUCCESS;
    case MSG_SET:
      if (!need(op, 4, 4)) return TWRC_FAILURE;
      // The record is not updated with the frame taken, so after TWRC_CHECKSTATUS the application
      // has to ask with MSG_GET.
      return setFrame(getFrame(ro(data).first(16)));
    case MSG_RESET:
      if (!need(op, 4, 4)) return TWRC_FAILURE;
      d.frame = kFullFrame;
      putFrame(data, d.frame);
      return TWRC_SUCCESS;
    default:
      return fail(TWCC_BADPROTOCOL);
  }
}

// ---- enabling and the picture ----

uint16_t Sim::enable(std::span<uint8_t> data) {
  DS& d = *ds_;
  // The parent window at byte 4 is required even when the source's own window is not to be shown.
  if (data.size() != kUserInterfaceSize || base::LE64(ro(data), 4) == 0) {
    violate("TW_USERINTERFACE malformed or without hParent");
    return fail(TWCC_BADVALUE);
  }
  bool shown = base::LE16(ro(data), 0) != 0;
  uint16_t rc = TWRC_SUCCESS;
  if (!shown) {
    // Refused before anything has changed, so the source stays in state 4 and can be enabled again
    // with its window.
    if (d.src.RefuseNoUI) return fail(TWCC_BUMMER);
    if (d.src.CheckStatusUI) {
      shown = true;
      rc = TWRC_CHECKSTATUS;
    }
  }
  Enables++;
  if (shown) UIShown++;
  // Drawn once, here: MSG_SET and MSG_RESET need state 4, so the settings cannot change under a
  // picture that is being transferred.
  render();
  state_ = 5;
  // The source is enabled but sends no message, so a wait lasts until its context ends.
  if (d.src.Hold) return rc;
  uint16_t m = d.src.CloseUI && shown ? MSG_CLOSEDSREQ : MSG_XFERREADY;
  if (d.callback) {
    // With the queue full the message is dropped.
    if (events_.size() < kQueue) events_.push_back(m);
  } else {
    d.pending = m;
  }
  // The state changes as soon as the message is posted, not when the application fetches it. After
  // MSG_CLOSEDSREQ it stays 5, as there is nothing to transfer.
  if (m == MSG_XFERREADY) state_ = 6;
  return rc;
}

// A film frame with a smooth pattern inside a window and clear film around
// it: e = 0.5 + 0.4 sin(9x) cos(7y) inside, 0 outside (x, y in inches), then
// g = 1 - 0.8 e tinted (0.85, 0.55, 0.30), inverted for negatives and
// flatbeds, raised to 1 / gamma.
void Sim::render() {
  DS& d = *ds_;
  double xres = d.cur[ICAP_XRESOLUTION], yres = d.cur[ICAP_YRESOLUTION];
  const Frame& f = d.frame;
  // The full frame at 300 dpi gives 1.46 * 300 = 438 columns and 0.98 * 300 = 294 rows.
  int64_t w = int64_t(base::RoundHalfAway((f.right - f.left) * xres));
  int64_t h = int64_t(base::RoundHalfAway((f.bottom - f.top) * yres));
  w = std::max<int64_t>(w, 0);
  h = std::max<int64_t>(h, 0);
  // The pixel type is tested again because it may have gone back to gray after 16 bits were set.
  d.bits = d.cur[ICAP_BITDEPTH] == 16 && d.cur[ICAP_PIXELTYPE] == TWPT_RGB ? 16 : 8;
  if (w * h > kRenderCap) {
    // The height must be scaled before w is replaced. At 7200 dpi, 10512 x 7056 becomes 4000 x
    // 2684. The loops below still step by the full resolution, so the result is a corner of the
    // frame and not a smaller view of it.
    h = h * kCapWidth / std::max<int64_t>(w, 1);
    w = kCapWidth;
  }
  // count comes first because reading an absent key with [] would add it to cur.
  bool invert = d.src.Flatbed || (d.cur.count(ICAP_FILMTYPE) && d.cur[ICAP_FILMTYPE] == TWFM_NEGATIVE);
  double gamma = d.cur.count(ICAP_GAMMA) ? d.cur[ICAP_GAMMA] : 0;
  // A gamma of 0 or below, or one of exactly 1, leaves the values linear.
  bool curve = gamma > 0 && gamma != 1;
  double scale = double((1 << d.bits) - 1);
  d.w = w;
  d.h = h;
  d.row = 0;
  d.strips = 0;
  d.img.assign(size_t(w * h * 3), 0);
  constexpr double tint[3] = {0.85, 0.55, 0.30};
  for (int64_t i = 0; i < h; i++) {
    double y = f.top + double(i) / yres;
    bool rowInside = y >= 0.05 && y <= 0.93;
    double cy = std::cos(7 * y);
    uint16_t* out = d.img.data() + size_t(i * w * 3);
    for (int64_t j = 0; j < w; j++) {
      double x = f.left + double(j) / xres;
      double e = rowInside && x >= 0.05 && x <= 1.41 ? 0.5 + 0.4 * std::sin(9 * x) * cy : 0;
      double g = 1 - 0.8 * e;
      for (int c = 0; c < 3; c++) {
        // On clear film g is 1, so red is 0.85; inverted it is 0.15, and with gamma 2.2 about
        // 0.422, stored as 108 in 8 bits. Before the curve v stays between 0.084 and 0.916, so no
        // clamping is needed.
        double v = g * tint[c];
        if (invert) v = 1 - v;
        if (curve) v = std::pow(v, 1 / gamma);
        *out++ = uint16_t(v * scale + 0.5);
      }
    }
  }
}

// Copies as many whole rows as fit the application's buffer and fills in the record. At 438 x 294
// in 8 bits a row takes 1316 bytes, a 65536-byte buffer holds 49 rows, and the sixth strip ends
// the picture.
uint16_t Sim::memXfer(std::span<uint8_t> data) {
  DS& d = *ds_;
  if (d.cur[ICAP_XFERMECH] != TWSX_MEMORY) {
    violate("memory transfer without ICAP_XFERMECH = TWSX_MEMORY");
    return fail(TWCC_SEQERROR);
  }
  if (data.size() != kMemXferSize) {
    violate("TW_IMAGEMEMXFER not 42 bytes");
    return fail(TWCC_BADVALUE);
  }
  twain::memXfer rec = decodeMemXfer(ro(data));
  // Only memory that the application owns and passes by address is accepted, not a handle.
  if (rec.Flags != (TWMF_APPOWNS | TWMF_POINTER) || rec.TheMem == 0) {
    violate("TW_MEMORY flags %#x / pointer %#x", rec.Flags, rec.TheMem);
    return fail(TWCC_BADVALUE);
  }
  if (d.src.CancelAfter > 0 && d.strips >= d.src.CancelAfter) {
    // A cancelled transfer is still in state 7 and has to be ended with MSG_ENDXFER.
    state_ = 7;
    return TWRC_CANCEL;
  }
  // Rows are padded to a multiple of 4 bytes: 438 pixels need 1314 bytes and take 1316.
  int64_t bpr = (int64_t(d.bits / 8) * d.w * 3 + 3) / 4 * 4;
  int64_t rows = bpr == 0 ? 0 : std::min<int64_t>(d.h - d.row, int64_t(rec.Length) / bpr);
  // Reached when the buffer cannot hold one row, and when no rows are left.
  if (rows <= 0) return fail(TWCC_BADVALUE);
  std::span<uint8_t> out = view(rec.TheMem, uint64_t(rows * bpr));
  for (int64_t r = 0; r < rows; r++) {
    // The picture is counted in samples without padding, the buffer in bytes with it, so the two
    // offsets differ.
    const uint16_t* src = d.img.data() + size_t((d.row + r) * d.w * 3);
    uint8_t* dst = out.data() + size_t(r * bpr);
    for (int64_t k = 0; k < d.w * 3; k++) {
      if (d.bits == 8) {
        dst[k] = uint8_t(src[k]);
      } else {
        dst[2 * k] = uint8_t(src[k]);
        dst[2 * k + 1] = uint8_t(src[k] >> 8);
      }
    }
  }
  rec.Compression = 0;
  rec.BytesPerRow = uint32_t(bpr);
  rec.Columns = uint32_t(d.w);
  rec.Rows = uint32_t(rows);
  rec.XOffset = 0;
  // Taken before d.row moves on: it is the first row of this strip.
  rec.YOffset = uint32_t(d.row);
  rec.BytesWritten = uint32_t(rows * bpr);
  copyInto(data, rec.encode());
  d.row += rows;
  d.strips++;
  Strips++;
  state_ = 7;
  // The last strip itself reports TWRC_XFERDONE, so its rows must be used before the loop ends.
  return d.row >= d.h ? TWRC_XFERDONE : TWRC_SUCCESS;
}

// Hands over the whole picture as one device-independent bitmap in a new block that the
// application locks, reads and frees.
uint16_t Sim::nativeXfer(std::span<uint8_t> data) {
  DS& d = *ds_;
  if (d.cur[ICAP_XFERMECH] != TWSX_NATIVE) {
    violate("native transfer without ICAP_XFERMECH = TWSX_NATIVE");
    return fail(TWCC_SEQERROR);
  }
  if (data.size() != 8) {
    violate("native transfer handle not 8 bytes");
    return fail(TWCC_BADVALUE);
  }
  // BITMAPINFOHEADER (40 bytes), no palette, rows bottom-up padded to 4
  // bytes, each pixel blue, green, red.
  int bitCount = d.bits * 3;
  // Rounds the bits of a row up to whole 32-bit words: 438 pixels of 24 bits are 10512 bits, or
  // 1316 bytes.
  uint64_t rowBytes = (uint64_t(bitCount) * uint64_t(d.w) + 31) / 32 * 4;
  std::string head;
  base::PutLE32(head, 40);
  base::PutLE32(head, uint32_t(int32_t(d.w)));
  // A positive height marks the rows as bottom-up, which the copy below has to match.
  base::PutLE32(head, uint32_t(int32_t(d.h)));
  base::PutLE16(head, 1);
  base::PutLE16(head, uint16_t(bitCount));
  // The 24 bytes not written stay 0; among them is the compression field, where 0 means
  // uncompressed.
  head.resize(40, '\0');
  // Written straight into the new block: the picture is not copied twice.
  uint32_t h = nextH_++;
  std::vector<uint8_t>& dib = mem_[h];
  // Filling with 0 also settles the padding, which the copy loop skips.
  dib.assign(40 + rowBytes * uint64_t(d.h), 0);
  std::copy(head.begin(), head.end(), dib.begin());
  for (int64_t i = 0; i < d.h; i++) {
    // The first row of the block is the last row of the picture.
    const uint16_t* src = d.img.data() + size_t((d.h - 1 - i) * d.w * 3);
    uint8_t* dst = dib.data() + 40 + size_t(uint64_t(i) * rowBytes);
    for (int64_t x = 0; x < d.w; x++, src += 3) {
      for (int c = 2; c >= 0; c--) {
        if (d.bits == 8) {
          *dst++ = uint8_t(src[c]);
        } else {
          *dst++ = uint8_t(src[c] & 0xFF);
          *dst++ = uint8_t(src[c] >> 8);
        }
      }
    }
  }
  // The application gets the handle, not an address, and has to lock the block to read it.
  put64(data, 0, h);
  // The picture is out in one call, but the transfer stays open until MSG_ENDXFER.
  state_ = 7;
  return TWRC_XFERDONE;
}

}  // namespace pelorin::twain
