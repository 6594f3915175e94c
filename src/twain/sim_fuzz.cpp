// Drives the simulated manager with arbitrary conversations: triplets with
// records of any size, capability sets, and memory calls with any handle,
// address and length. Whatever the application does wrong, the simulator
// must not crash, read or write outside its blocks, or replace its first
// recorded violation.
//
// Input: one byte of simulator options, then operations, each an opcode byte
// and its arguments (see the switch). Resolutions above 600 dpi are kept out
// so that a single input cannot make every enable render a huge picture.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "base/bytes.h"
#include "base/error.h"
#include "twain/constants.h"
#include "twain/sim.h"

using namespace pelorin;
using namespace pelorin::twain;

namespace {

struct Input {
  std::span<const uint8_t> in;
  bool empty() const { return in.empty(); }
  uint8_t u8() {
    if (in.empty()) return 0;
    uint8_t v = in[0];
    in = in.subspan(1);
    return v;
  }
  uint32_t u32() {
    uint32_t v = 0;
    for (int i = 0; i < 4; i++) v |= uint32_t(u8()) << (8 * i);
    return v;
  }
};

constexpr uint16_t kDats[] = {DAT_CAPABILITY,   DAT_EVENT,       DAT_IDENTITY,    DAT_PARENT,
                              DAT_PENDINGXFERS, DAT_SETUPMEMXFER, DAT_STATUS,     DAT_USERINTERFACE,
                              DAT_CALLBACK,     DAT_ENTRYPOINT,  DAT_IMAGEINFO,   DAT_IMAGELAYOUT,
                              DAT_IMAGEMEMXFER, DAT_IMAGENATIVEXFER};
constexpr uint16_t kMsgs[] = {MSG_GET,     MSG_GETCURRENT, MSG_GETDEFAULT, MSG_GETFIRST,
                              MSG_GETNEXT, MSG_SET,        MSG_RESET,      MSG_OPENDSM,
                              MSG_CLOSEDSM, MSG_OPENDS,    MSG_CLOSEDS,    MSG_DISABLEDS,
                              MSG_ENABLEDS, MSG_PROCESSEVENT, MSG_ENDXFER, MSG_REGISTER_CALLBACK};
constexpr uint16_t kCaps[] = {CAP_XFERCOUNT,     ICAP_COMPRESSION, ICAP_PIXELTYPE,  ICAP_UNITS,
                              ICAP_XFERMECH,     CAP_INDICATORS,   CAP_UICONTROLLABLE,
                              ICAP_AUTOBRIGHT,   ICAP_GAMMA,       ICAP_LIGHTSOURCE,
                              ICAP_PHYSICALWIDTH, ICAP_FRAMES,     ICAP_XRESOLUTION,
                              ICAP_YRESOLUTION,  ICAP_LIGHTPATH,   ICAP_BITDEPTH,   ICAP_FILMTYPE,
                              CAP_FEEDERENABLED};

std::span<uint8_t> mut(std::string& s) { return {reinterpret_cast<uint8_t*>(s.data()), s.size()}; }

bool isResolution(uint16_t cap) { return cap == ICAP_XRESOLUTION || cap == ICAP_YRESOLUTION; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in{{data, size}};
  uint8_t opts = in.u8();
  SimSource film;
  film.RefuseNoUI = opts & 1;
  film.Bits8 = opts & 2;
  film.ResRange = opts & 4;
  film.NoMemory = opts & 8;
  film.TWAIN1 = opts & 16;
  film.NegativeOnly = opts & 32;
  film.CancelAfter = (opts & 64) ? 1 : 0;
  std::vector<SimSource> sources;
  if (opts & 128) {
    SimSource flatbed;
    flatbed.Flatbed = true;
    sources.push_back(flatbed);
  }
  sources.push_back(film);
  Sim sim(sources);

  std::string app = appIdentity().encode();
  std::string ds(kIdentitySize, '\0');
  uint64_t lastBlock = 0;
  std::string firstErr;
  auto checkErr = [&] {
    if (!firstErr.empty() && sim.Err != firstErr) std::abort();  // the first violation changed
    firstErr = sim.Err;
  };

  for (int ops = 0; ops < 64 && !in.empty(); ops++) {
    uint8_t op = in.u8();
    switch (op % 8) {
      case 0: {  // the standard opening: manager, then the last source
        std::string parent(8, '\0');
        parent[0] = 1;
        sim.Entry(mut(app), {}, DG_CONTROL, DAT_PARENT, MSG_OPENDSM, mut(parent));
        Identity id;
        id.ProductName = sim.Sources.back().Name;
        ds = id.encode();
        sim.Entry(mut(app), {}, DG_CONTROL, DAT_IDENTITY, MSG_OPENDS, mut(ds));
        break;
      }
      case 1: {  // any triplet with a record of any size
        uint32_t dg = (in.u8() & 1) ? DG_IMAGE : DG_CONTROL;
        uint8_t di = in.u8(), mi = in.u8(), kind = in.u8();
        uint16_t dat = di < std::size(kDats) ? kDats[di] : di;
        uint16_t msg = mi < std::size(kMsgs) ? kMsgs[mi] : mi;
        std::string rec(in.u8() % 200, '\0');
        for (auto& c : rec) c = char(in.u8());
        if (dat == DAT_CAPABILITY && msg == MSG_SET && rec.size() >= 2 &&
            isResolution(base::LE16(std::span<const uint8_t>(mut(rec)), 0))) {
          break;
        }
        // Point a memory transfer at the last block allocated.
        if ((kind & 4) && dat == DAT_IMAGEMEMXFER && rec.size() == kMemXferSize) {
          memXfer m = decodeMemXfer(std::span<const uint8_t>(mut(rec)));
          m.Flags = TWMF_APPOWNS | TWMF_POINTER;
          m.TheMem = lastBlock << 32;
          m.Length = uint32_t(sim.Size(lastBlock));
          rec = m.encode();
        }
        std::string other(kIdentitySize, '\0');
        std::span<uint8_t> dest;
        if ((kind & 3) == 1) dest = mut(ds);
        if ((kind & 3) == 2) dest = mut(other);
        std::string shortOrigin(kind >> 4, '\0');
        sim.Entry((kind & 8) ? mut(shortOrigin) : mut(app), dest, dg, dat, msg, mut(rec));
        break;
      }
      case 2: {  // MSG_SET of a capability through a real one-value block
        uint16_t cap = kCaps[in.u8() % std::size(kCaps)];
        uint16_t ty = in.u8() % 16;
        uint32_t bits = in.u32();
        if (isResolution(cap) && (ty != TWTY_FIX32 || fromFix32(bits) > 600)) break;
        uint64_t h = sim.Alloc(ty == TWTY_FRAME ? 18 : 6);
        auto b = sim.Mem(sim.Lock(h), sim.Size(h));
        b[0] = uint8_t(ty);
        for (size_t i = 2; i < b.size(); i++) b[i] = uint8_t(bits >> (8 * ((i - 2) % 4)));
        std::string cap12 = encodeCapability(cap, TWON_ONEVALUE, h);
        sim.Entry(mut(app), mut(ds), DG_CONTROL, DAT_CAPABILITY, MSG_SET, mut(cap12));
        sim.Free(h);
        break;
      }
      case 3:
        lastBlock = sim.Alloc(uint32_t(in.u8()) * 64);
        break;
      case 4:
        sim.Free(in.u8());
        break;
      case 5:
        (void)sim.Lock(in.u8());
        break;
      case 6: {  // a view anywhere, written to
        uint64_t h = in.u8();
        uint64_t off = in.u8();
        uint64_t n = in.u8() * 16;
        auto v = sim.Mem((h << 32) + off, n);
        if (v.size() != n) std::abort();
        for (auto& c : v) c ^= 0x5A;
        break;
      }
      default:
        (void)sim.Size(in.u8());
    }
    checkErr();
  }
  return 0;
}
