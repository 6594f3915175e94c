// The application's conversation with one TWAIN Data Source Manager and at
// most one open source: the TWAIN state machine (states 2 to 7 as the
// standard numbers them), capabilities, enabling, waiting and teardown.
//
// The session never touches a manager directly: every call goes through the
// Driver seam, which a system manager (a Windows build, or a Linux manager
// loaded at run time should one ever be packaged) or the simulated manager
// implements. A session has no lock of its own: every call must run inside
// Driver::Do, which serialises the whole conversation on one thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "twain/records.h"

namespace pelorin::twain {

// The seam to a TWAIN manager. Failures are thrown as base::Error.
class Driver {
 public:
  virtual ~Driver() = default;

  // Allocates a movable block of size bytes in the manager's memory.
  virtual uint64_t Alloc(uint32_t size) = 0;
  // The callback procedure to register with a TWAIN 2 source; 0 when this
  // driver takes no callbacks (messages are then polled).
  virtual uint64_t Callback() = 0;
  // Releases the manager; called once the session is back in state 2.
  virtual void Close() = 0;
  // Runs fn on the thread that owns the TWAIN conversation and returns when
  // it has run (exceptions of fn reach the caller).
  virtual void Do(const std::function<void()>& fn) = 0;
  // The manager's entry point. dest empty: the manager itself. The manager
  // may write into origin, dest and data; the caller sees those writes.
  virtual uint16_t Entry(std::span<uint8_t> origin, std::span<uint8_t> dest, uint32_t dg,
                         uint16_t dat, uint16_t msg, std::span<uint8_t> data) = 0;
  virtual void Free(uint64_t handle) = 0;
  // Locks a block and gives its address; 0 when it cannot be locked.
  virtual uint64_t Lock(uint64_t handle) = 0;
  // The size in bytes of a block (what the manager allocated), so that no
  // view of a block is taken past its end.
  virtual uint64_t Size(uint64_t handle) = 0;
  // A view of n bytes at a locked address; writes reach the block. The view
  // lives until the block is unlocked.
  virtual std::span<uint8_t> Mem(uint64_t address, uint64_t n) = 0;
  // The window passed with MSG_OPENDSM, MSG_CLOSEDSM, MSG_DISABLEDS and an
  // MSG_ENABLEDS that does not show the source's window.
  virtual uint64_t Parent() = 0;
  // The window that owns the source's own window.
  virtual uint64_t UIParent() = 0;
  virtual void Unlock(uint64_t handle) = 0;
  // Takes over the memory functions of a TWAIN 2 manager (44 bytes).
  virtual void UseEntryPoints(std::span<const uint8_t> entry) = 0;
  // The filter asks the source whether a window-system event is its own and
  // gives (message, recognised).
  using Filter = std::function<std::pair<uint16_t, bool>(uint64_t event)>;
  // Waits for the next message of the open source; throws the context's
  // error once ctx has ended.
  virtual uint16_t Wait(const base::Context& ctx, const Filter& filter) = 0;
};

// Frees (and first unlocks, when locked) a block on every way out.
class BlockGuard {
 public:
  BlockGuard(Driver& d, uint64_t h) : d_(d), h_(h) {}
  ~BlockGuard() {
    if (locked_) d_.Unlock(h_);
    d_.Free(h_);
  }
  void locked() { locked_ = true; }
  void unlock() {
    if (locked_) d_.Unlock(h_);
    locked_ = false;
  }
  BlockGuard(const BlockGuard&) = delete;
  BlockGuard& operator=(const BlockGuard&) = delete;

 private:
  Driver& d_;
  uint64_t h_;
  bool locked_ = false;
};

// Whether a system TWAIN manager can be used on this platform.
bool Available();

// The name of a capability code in messages ("capability 0x1234" when unknown).
std::string capName(uint16_t code);

// The application identity sent at MSG_OPENDSM.
Identity appIdentity();

class session {
 public:
  using Logf = std::function<void(const std::string&)>;
  // The driver must outlive the session. log may be empty.
  session(Driver& d, Logf log);

  uint16_t entry(std::span<uint8_t> dest, uint32_t dg, uint16_t dat, uint16_t msg,
                 std::span<uint8_t> data);
  // An Error for operation op; asks dest (empty: the manager) for its
  // condition code when rc is TWRC_FAILURE.
  Error fail(const std::string& op, uint16_t rc, std::span<uint8_t> dest);

  void openDSM();
  // A listing failure is thrown, or stored in *failed (with the identities
  // gathered so far returned) when failed is given.
  std::vector<Identity> sources(std::optional<Error>* failed = nullptr);
  void openDS(const Identity& id);
  void down(int target);

  container getCap(uint16_t code, uint16_t msg);
  uint16_t setContainer(uint16_t code, const std::string& oneValue);
  double setCap(uint16_t code, uint16_t ty, double v);
  bool try_(uint16_t code, uint16_t ty, double v);
  uint16_t enable(bool show);
  uint16_t wait(const base::Context& ctx);
  ImageInfo imageInfo();

  Driver& d;
  std::string app;  // 156 bytes once openDSM ran
  std::string ds;   // 156 bytes once openDS ran
  int state = 2;
  bool dsm2 = false;
  bool callback = false;
  Logf logf;

  std::span<uint8_t> appBytes() { return mut(app); }
  std::span<uint8_t> dsBytes() { return mut(ds); }

 private:
  static std::span<uint8_t> mut(std::string& s) {
    return {reinterpret_cast<uint8_t*>(s.data()), s.size()};
  }
};

// The largest capability container the session reads.
inline constexpr uint64_t kMaxContainer = 1048576;
// The most sources a listing returns.
inline constexpr size_t kMaxSources = 256;

}  // namespace pelorin::twain
