// A simulated TWAIN Data Source Manager with simulated film scanners and
// flatbeds. It implements the Driver seam, so the scanner runs against it
// unchanged; on this platform it is the only manager there is.
//
// Besides answering the standard's triplets as a manager and a film scanner
// would, it checks the application's side of the protocol (states, record
// sizes, handles, identities, flags): the first violation is kept in Err and
// the call is answered (usually refused), so a test can assert that Err stayed
// empty for a whole conversation. Counters record what happened.
//
// Memory blocks live from Alloc (or a container or bitmap the simulator hands
// out) until Free. A block's address is its handle in the high 32 bits and the
// offset in the low 32 bits.
#pragma once

#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "twain/session.h"

namespace pelorin::twain {

// One simulated source; every field but Name is off or 0 by default.
struct SimSource {
  std::string Name;  // "Simulated film scanner" ("Simulated flatbed") when empty
  bool Flatbed = false;        // reflective default light path, no film type, inverted picture
  bool ResRange = false;       // resolutions are a range 100..7200 step 100
  bool Bits8 = false;          // ICAP_BITDEPTH offers 8 only
  bool RefuseNoUI = false;     // MSG_ENABLEDS without the window fails (TWCC_BUMMER)
  bool CheckStatusUI = false;  // ... shows the window anyway, TWRC_CHECKSTATUS
  bool NotUIControllable = false;
  bool NoMemory = false;       // native transfer only
  bool TWAIN1 = false;         // protocol 1.9, no DF_DS2, no callback
  bool NoFilmType = false;
  bool NegativeOnly = false;
  bool IgnoreXferCount = false;  // MSG_ENDXFER always reports more pending
  bool Offline = false;          // MSG_OPENDS fails with TWCC_CHECKDEVICEONLINE
  int CancelAfter = 0;           // memory transfer cancels after this many strips
  bool CloseUI = false;          // a shown window sends MSG_CLOSEDSREQ
  bool Hold = false;             // an enable sends no message at all
  uint32_t StripBytes = 0;       // Preferred of DAT_SETUPMEMXFER; 65536 when 0
};

class Sim final : public Driver {
 public:
  // clock paces Wait's polling; it must outlive the simulator.
  explicit Sim(std::vector<SimSource> sources, base::Clock& clock = base::SystemClock());

  uint64_t Alloc(uint32_t size) override;
  uint64_t Callback() override { return 0xCA11BAC; }
  void Close() override {}
  void Do(const std::function<void()>& fn) override;
  uint16_t Entry(std::span<uint8_t> origin, std::span<uint8_t> dest, uint32_t dg, uint16_t dat,
                 uint16_t msg, std::span<uint8_t> data) override;
  void Free(uint64_t handle) override;
  uint64_t Lock(uint64_t handle) override;
  uint64_t Size(uint64_t handle) override;
  std::span<uint8_t> Mem(uint64_t address, uint64_t n) override;
  uint64_t Parent() override { return 0x1001; }
  uint64_t UIParent() override { return 0x1002; }
  void Unlock(uint64_t) override {}
  void UseEntryPoints(std::span<const uint8_t> entry) override;
  uint16_t Wait(const base::Context& ctx, const Filter& filter) override;

  // The manager's TWAIN state and the number of blocks not freed.
  int State();
  size_t Outstanding();

  // What the simulator saw. Guarded by the simulator's lock: read them while
  // no call runs (after a scan or between steps of a test).
  std::vector<SimSource> Sources;
  std::string Err;  // the first protocol violation; empty while none
  int Enables = 0, UIShown = 0, Strips = 0, EndXfers = 0, Resets = 0, Disables = 0;
  bool EntryPoints = false;
  std::map<uint16_t, double> Set;  // capability -> value last accepted by MSG_SET

 private:
  struct Cap {
    uint16_t ty = 0, con = 0;
    std::vector<double> items;
    double lo = 0, hi = 0, step = 0, def = 0;
    bool readOnly = false;
  };
  struct DS {
    SimSource src;
    uint32_t id = 0;
    uint32_t groups = 0;
    bool callback = false;
    std::map<uint16_t, double> cur;
    Frame frame;
    uint16_t pending = 0;
    int xferPend = 0;
    std::vector<uint16_t> img;
    int64_t w = 0, h = 0;
    int bits = 8;
    int64_t row = 0;
    int strips = 0;
  };

  template <class... A>
  void violate(const char* format, const A&... args);
  uint16_t fail(uint16_t cc);
  bool need(const std::string& op, int lo, int hi);

  uint16_t dispatch(std::span<uint8_t> origin, std::span<uint8_t> dest, uint32_t dg, uint16_t dat,
                    uint16_t msg, std::span<uint8_t> data);
  uint16_t dsmEntry(const std::string& op, std::span<uint8_t> origin, uint16_t dat, uint16_t msg,
                    std::span<uint8_t> data);
  uint16_t dsEntry(const std::string& op, uint32_t dg, uint16_t dat, uint16_t msg,
                   std::span<uint8_t> data);
  uint16_t capability(const std::string& op, uint16_t msg, std::span<uint8_t> data);
  uint16_t layout(const std::string& op, uint16_t msg, std::span<uint8_t> data);
  uint16_t setFrame(Frame f);
  uint16_t enable(std::span<uint8_t> data);
  void render();
  uint16_t memXfer(std::span<uint8_t> data);
  uint16_t nativeXfer(std::span<uint8_t> data);

  // The capabilities of a source, built afresh from its flags.
  static std::map<uint16_t, Cap> caps(const SimSource& s);
  std::string identity(const SimSource& s, uint32_t id) const;
  uint64_t newBlock(const std::string& bytes);
  std::span<uint8_t> view(uint64_t address, uint64_t n);

  base::Clock& clock_;
  std::mutex doMu_;
  std::mutex mu_;
  int state_ = 2;
  uint32_t appID_ = 0;
  uint32_t nextID_ = 100;
  uint16_t cc_ = 0;
  size_t list_ = 0;
  std::optional<DS> ds_;
  std::map<uint32_t, std::vector<uint8_t>> mem_;
  uint32_t nextH_ = 16;
  std::deque<uint16_t> events_;              // at most kQueue messages
  std::list<std::vector<uint8_t>> stray_;    // zero buffers of bad accesses
  static constexpr size_t kQueue = 4;
};

// A simulator of the given sources; unnamed sources get their default names.
std::shared_ptr<Sim> NewSim(std::vector<SimSource> sources);

// A simulator from a comma-separated option list ("ui", "8bit", "range",
// "native", "twain1", "negonly", "flatbed"); the film scanner comes last.
// Throws base::Error "twain:sim: unknown option X".
std::shared_ptr<Sim> SimSpec(const std::string& options);

}  // namespace pelorin::twain
