/*
 * Runs one board on its own thread and turns blocking host calls into turns at that board. A call
 * takes mu, hands its bytes to the controller, then sleeps on cond slice by slice until the
 * firmware has answered, an error is stored or a deadline in emulated cycles has passed. SCSI and
 * IEEE 1394 commands go through Exec and transact, USB traffic through Write and Read, and Host
 * first does the bring-up that the board's link needs. Inside, failures are thrown as base::Error;
 * the data calls return them in their result, while bring-up lets them reach the caller.
 */
#include "coolemu/device.h"

#include <algorithm>
#include <cassert>
#include <chrono>
#include <exception>
#include <utility>

#include "base/format.h"
#include "coolemu/fsc.h"
#include "coolemu/fw1394.h"
#include "coolemu/isp1581.h"

namespace pelorin::coolemu {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kSlice = 20000;  // instructions per emulation slice
constexpr auto kIdle = std::chrono::milliseconds(2);
constexpr auto kIdleSleep = std::chrono::microseconds(20);
constexpr double kBringUp = 15;  // seconds for USB bring-up and IEEE 1394 login

// The driver's handles on a shared device.
class hostHandle final : public coolscan::Device {
 public:
  // Inside this class the bare name Device would mean the base coolscan::Device, so the emulated
  // one is written coolemu::Device.
  explicit hostHandle(std::shared_ptr<coolemu::Device> d) : d_(std::move(d)) {}
  void Close() override { d_->Close(); }
  coolscan::ExecResult Exec(std::span<const uint8_t> cdb, std::span<const uint8_t> out,
                            std::span<uint8_t> in) override {
    return d_->Exec(cdb, out, in);
  }
  std::string Transport() const override { return d_->Transport(); }

 private:
  std::shared_ptr<coolemu::Device> d_;
};

class pipeHandle final : public coolscan::BulkPipe {
 public:
  explicit pipeHandle(std::shared_ptr<coolemu::Device> d) : d_(std::move(d)) {}
  void Close() override { d_->Close(); }
  coolscan::PipeResult Read(std::span<uint8_t> buf) override { return d_->Read(buf); }
  coolscan::PipeResult Write(std::span<const uint8_t> buf) override { return d_->Write(buf); }

 private:
  std::shared_ptr<coolemu::Device> d_;
};

// Needs at least 4 bytes. The casts come before the shifts because a plain byte is promoted to
// int, where a high bit shifted by 24 would not fit. 00 40 10 01 gives 0x00401001.
uint32_t be32(std::span<const uint8_t> p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// The four control requests of an enumeration.
struct controlRequest {
  const char* name;
  std::vector<uint8_t> setup;
  size_t expect;  // bytes expected back on endpoint 0; 0: none
};

// Built once, on first use, and sent in this order by enumerate. Each expect value equals the
// length in byte 6 of its setup packet: 0x12 is 18 and 0x09 is 9, the configuration header alone.
const std::vector<controlRequest>& requests() {
  static const std::vector<controlRequest> r = {
      {"GET_DESCRIPTOR(device)", {0x80, 0x06, 0x00, 0x01, 0x00, 0x00, 0x12, 0x00}, 18},
      {"SET_ADDRESS", {0x00, 0x05, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00}, 0},
      {"GET_DESCRIPTOR(config)", {0x80, 0x06, 0x00, 0x02, 0x00, 0x00, 0x09, 0x00}, 9},
      {"SET_CONFIGURATION", {0x00, 0x09, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00}, 0},
  };
  return r;
}

}  // namespace

std::shared_ptr<Device> NewDevice(std::unique_ptr<Board> board, bool realtime) {
  std::shared_ptr<Device> d(new Device());
  d->B = std::move(board);
  d->Realtime = realtime;
  d->Timeout = 30;
  d->stopped = d->stoppedP.get_future().share();
  // The flag search and the reset come before the thread starts, so they can touch the board
  // without mu.
  if (d->B->FW) d->loginFlag = fwLoginFlag(d->B->Flash.mem);
  d->B->Chip->Reset();
  // The thread gets a raw pointer: a shared one would keep the device alive for as long as it
  // runs, and the destructor that stops it would never be reached.
  d->thread = std::thread([p = d.get()] { p->run(); });
  return d;
}

Device::~Device() {
  Close();
  // Close returns once run() has set its promise, which is a little before the thread has ended.
  // Destroying a std::thread that is still joinable would terminate the program.
  if (thread.joinable()) thread.join();
}

uint64_t Device::cycles() const { return B->Chip->CPU.Cycles; }

// Fractions of a cycle are dropped. At 20,000,000 Hz, 2.5 s is 50,000,000 cycles.
uint64_t Device::after(double seconds) const { return uint64_t(seconds * double(B->Chip->ClockHz)); }

void Device::run() {
  const auto wallStart = Clock::now();
  bool started = false;
  uint64_t cycStart = 0;
  while (!stop.load()) {
    // Let host calls that want the board in first.
    while ((wanting.load() > 0 || woke.load() > 0) && !stop.load()) std::this_thread::yield();
    std::unique_lock<std::mutex> lk(mu);
    // The idle window counts only between host calls. During a call the firmware has to run, or
    // the call would wait for an answer that can't come.
    if (!inCall && hostAtSet && Clock::now() - hostAt < kIdle) {
      lk.unlock();
      std::this_thread::sleep_for(kIdleSleep);
      continue;
    }
    if (!started) {
      cycStart = cycles();
      started = true;
    }
    std::optional<base::Error> stopErr;
    try {
      B->Chip->Run(kSlice);
    } catch (const base::Error& e) {
      stopErr = e;
    } catch (const std::exception& e) {
      stopErr = base::Error(e.what());
    }
    // Runs even when the CPU has just stopped, so the controllers catch up with the cycles of that
    // last slice before the waiting calls look at them.
    B->Tick();
    const uint64_t now = cycles();
    // Set under mu, so it counts exactly the calls now asleep. The loop above starts no new slice
    // until each has taken its turn, so none misses the state this slice left.
    woke.store(waiters);
    cond.notify_all();
    if (stopErr) {
      err = base::Errorf("emulated CPU stopped: %w (%s)", *stopErr, B->Chip->String());
      break;
    }
    lk.unlock();
    if (Realtime) {
      // With 40,000,000 cycles done at 20,000,000 Hz and 1.5 s of wall time gone, the emulation is
      // 0.5 s ahead and sleeps that long, with mu free for host calls.
      const auto emulated = std::chrono::duration<double>(double(now - cycStart) / double(B->Chip->ClockHz));
      const auto ahead = emulated - (Clock::now() - wallStart);
      if (ahead > kIdle) std::this_thread::sleep_for(ahead);
    }
  }
  {
    std::lock_guard<std::mutex> lk(mu);
    // A CPU error stored above stays. Once err is set it is never cleared, so later waits end
    // instead of sleeping with nobody left to wake them.
    if (!err) err = base::Error("emulated scanner closed");
    woke.store(waiters);
    cond.notify_all();
  }
  stoppedP.set_value();
}

void Device::Close() {
  // Waiting for the end of the emulation from its own thread would never
  // end.
  assert(std::this_thread::get_id() != thread.get_id());
  stop.store(true);
  // The future is shared, so several threads can wait on it, and later calls return at once. When
  // it is ready, err has been stored.
  stopped.wait();
}

std::optional<base::Error> Device::Err() {
  auto lk = lock();
  return err;
}

std::unique_lock<std::mutex> Device::lock() {
  // Counted before blocking: std::mutex promises no fairness, and without this the emulation
  // thread could retake mu slice after slice.
  wanting++;
  std::unique_lock<std::mutex> lk(mu);
  wanting--;
  return lk;
}

void Device::enter(std::unique_lock<std::mutex>&) { inCall = true; }

// Must run with mu held, since the emulation thread reads these fields under it. Starts the idle
// window.
void Device::leave() {
  inCall = false;
  hostAt = Clock::now();
  hostAtSet = true;
}

// Waits for one broadcast, or wakes for no reason, so callers loop and test again. The lock is
// free meanwhile, and other host calls may use the board. The count in woke is lowered only after
// mu is back, which is what lets the next slice start.
void Device::sleep(std::unique_lock<std::mutex>& lk) {
  waiters++;
  cond.wait(lk);
  waiters--;
  if (woke.load() > 0) woke--;
}

// Every wait has this form: the awaited condition, then a stored error,
// then the deadline, then one more slice.
template <class Ready, class TimeoutErr>
std::optional<base::Error> Device::waitFor(std::unique_lock<std::mutex>& lk, uint64_t deadline, Ready ready,
                                           TimeoutErr timeout) {
  for (;;) {
    // Tested before the error, so an answer completed in the very slice that stopped the CPU still
    // counts.
    if (ready()) return std::nullopt;
    if (err) return err;
    if (cycles() > deadline) return timeout();
    sleep(lk);
  }
}

// Lets n cycles of emulated time pass; ends early only with a stored error.
std::optional<base::Error> Device::letPass(std::unique_lock<std::mutex>& lk, uint64_t n) {
  const uint64_t until = cycles() + n;
  for (;;) {
    // Tested first because the cycle count stands still once the emulation has ended. The wait can
    // overrun by up to a slice.
    if (err) return err;
    if (cycles() >= until) return std::nullopt;
    sleep(lk);
  }
}

std::string Device::Transport() const {
  if (B->FW) return "emulated IEEE 1394 (" + B->Model + " firmware)";
  return "emulated SCSI (real firmware)";
}

// ---- SCSI ----

Transaction Device::transact(std::unique_lock<std::mutex>& lk, const std::vector<uint8_t>& cdb,
                             const std::vector<uint8_t>& out) {
  if (B->FW) return fwTransact(lk, cdb, out);
  FSC* fsc = B->FSC.get();
  if (!fsc) throw base::Error("not a SCSI scanner");
  if (auto e = waitFor(lk, cycles() + after(Timeout), [&] { return fsc->Ready(); },
                       [] { return base::Error("emulated scanner never became ready for selection"); })) {
    throw *e;
  }
  fsc->Start(cdb, out, 7, 0);
  // A fresh deadline: with a Timeout of 30, selection and execution together may take about 60
  // emulated seconds.
  if (auto e = waitFor(lk, cycles() + after(Timeout), [&] { return fsc->Done(); },
                       [&] { return base::Errorf("emulated scanner didn't finish command % x", cdb); })) {
    throw *e;
  }
  // A release without a status phase is no answer: reporting the status
  // byte left from an earlier command would turn it into a success.
  if (!fsc->gotStat) throw base::Errorf("emulated scanner ended command % x without a status", cdb);
  return Transaction{fsc->in, fsc->status, fsc->msgs};
}

coolscan::ExecResult Device::Exec(std::span<const uint8_t> cdb, std::span<const uint8_t> out,
                                  std::span<uint8_t> in) {
  auto lk = lock();
  enter(lk);
  // Declared after the lock, so it is destroyed before it: leave() runs with mu still held on each
  // return path.
  struct leaver {
    Device* d;
    ~leaver() { d->leave(); }
  } guard{this};
  coolscan::ExecResult r;
  Transaction t;
  try {
    t = transact(lk, std::vector<uint8_t>(cdb.begin(), cdb.end()), std::vector<uint8_t>(out.begin(), out.end()));
  } catch (const base::Error& e) {
    r.err = e;
    return r;
  }
  // A reply longer than the caller's buffer is cut without an error: 36 bytes into a buffer of 10
  // give a count of 10.
  const size_t n = std::min(t.In.size(), in.size());
  std::copy_n(t.In.begin(), n, in.begin());
  r.count = int(n);
  switch (t.Status) {
    case 0x00: return r;
    case 0x02: {
      // CHECK CONDITION says only that something is wrong; REQUEST SENSE, here for 0x13 = 19
      // bytes, fetches the reason. The count of the first command is kept.
      Transaction s;
      try {
        s = transact(lk, {0x03, 0x00, 0x00, 0x00, 0x13, 0x00}, {});
      } catch (const base::Error& e) {
        r.err = base::Errorf("request sense: %w", e);
        return r;
      }
      // Bytes missing from a short reply read as 0.
      std::vector<uint8_t> b = s.In;
      // Adding 19 makes index 18 valid even for an empty reply. A reply of 3 bytes grows to 22:
      // the key in byte 2 is real, while bytes 3, 12, 13 and 18 read as 0.
      b.resize(b.size() + 19, 0);
      r.sense = coolscan::Sense{uint8_t(b[2] & 0x0F), b[12], b[13], b[3], b[18]};
      return r;
    }
    // BUSY becomes the sense for "not ready, becoming ready" without another command to the
    // firmware.
    case 0x08: r.sense = coolscan::Sense{2, 0x04, 0x01, 0, 0}; return r;
    default: r.err = base::Errorf("scsi status %#x", t.Status); return r;
  }
}

// ---- USB ----

coolscan::PipeResult Device::Write(std::span<const uint8_t> buf) {
  auto lk = lock();
  enter(lk);
  coolscan::PipeResult r;
  // Asked before the kind of board, so after the end nothing more is queued. Otherwise the call
  // returns without waiting for the firmware to take the bytes.
  if (err) {
    r.err = err;
  } else if (usbPort* p = B->usb()) {
    p->HostOut(std::vector<uint8_t>(buf.begin(), buf.end()));
    r.count = int(buf.size());
  } else {
    r.err = base::Error("not a USB scanner");
  }
  leave();
  return r;
}

coolscan::PipeResult Device::Read(std::span<uint8_t> buf) {
  auto lk = lock();
  enter(lk);
  coolscan::PipeResult r;
  usbPort* p = B->usb();
  if (!p) {
    r.err = base::Error("not a USB scanner");
    leave();
    return r;
  }
  const uint64_t deadline = cycles() + after(Timeout);
  for (;;) {
    // Asked before err, so packets queued before the end can still be read after it. Success is
    // told by ok and not by the size, so an empty packet ends the read with a count of 0.
    auto [data, ok] = p->HostIn(buf.size());
    if (ok) {
      const size_t n = std::min(data.size(), buf.size());
      std::copy_n(data.begin(), n, buf.begin());
      r.count = int(n);
      break;
    }
    if (err) {
      r.err = err;
      break;
    }
    if (cycles() > deadline) {
      r.err = base::Errorf("emulated scanner sent nothing in %.0f s (%s)", Timeout, p->String());
      break;
    }
    sleep(lk);
  }
  leave();
  return r;
}

void Device::enumerate(std::unique_lock<std::mutex>& lk, uint64_t deadline) {
  ISP1581* isp = B->ISP.get();
  if (auto e = waitFor(lk, deadline, [&] { return isp->Connected; },
                       [] { return base::Error("emulated scanner never connected to USB"); })) {
    throw *e;
  }
  isp->BusReset();
  // 20 ms of bus reset; a stored error is met by the first request.
  (void)letPass(lk, B->Chip->ClockHz / 50);
  for (const auto& req : requests()) {
    isp->HostSetup(req.setup);
    // Requests that return no data finish only by ep0done; the others also once enough bytes are
    // in.
    auto answered = [&] { return isp->ep0done || (req.expect > 0 && isp->ep0host.size() >= req.expect); };
    // Each request has 2 emulated seconds of its own, apart from the bring-up deadline.
    if (auto e = waitFor(lk, cycles() + after(2), answered,
                         [&] { return base::Errorf("%s: no answer (%s)", req.name, isp->String()); })) {
      throw *e;
    }
    if (isp->stalled) throw base::Errorf("%s stalled", req.name);
    if (req.expect == 18) B->note("usb device descriptor % x", isp->ep0host);
  }
}

std::unique_ptr<coolscan::Device> Device::USBDevice() {
  {
    // The lock ends with this block. The framing built below reaches the board through Read and
    // Write, which take mu themselves, and a std::mutex can't be locked twice by one thread.
    auto lk = lock();
    if (!B->usb()) throw base::Error("not a USB scanner");
    const uint64_t deadline = cycles() + after(kBringUp);
    // The LS-40's older controller gets no control requests.
    if (B->ISP) enumerate(lk, deadline);
    if (auto e = waitFor(lk, deadline, [&] { return B->usbReady(); },
                         [] { return base::Error("emulated scanner's USB never came up"); })) {
      throw *e;
    }
  }
  return coolscan::NewUSBDevice(std::make_unique<pipeHandle>(shared_from_this()),
                                "emulated USB (" + B->Model + " firmware)");
}

// ---- IEEE 1394 ----

uint32_t fwLoginFlag(std::span<const uint8_t> image) {
  static constexpr uint8_t kSet[4] = {0xF8, 0x01, 0x6A, 0xA8};
  static constexpr uint8_t kClr[4] = {0x18, 0x88, 0x6A, 0xA8};
  // The bound is written as a sum because size() - 28 would wrap around for a shorter image.
  for (size_t i = 0; i + 28 <= image.size(); i += 2) {
    const auto p = image.subspan(i, 28);
    if (!std::equal(kSet, kSet + 4, p.begin()) || !std::equal(kClr, kClr + 4, p.begin() + 8) ||
        !std::equal(kClr, kClr + 4, p.begin() + 16)) {
      continue;
    }
    // 0x401234, 0x401235 and 0x401233 match and give 0x401234. The neighbouring addresses tell the
    // login flag from other code with the same opcodes.
    const uint32_t a = be32(p.subspan(4)), b = be32(p.subspan(12)), c = be32(p.subspan(20));
    if (b == a + 1 && a == c + 1) return a;
  }
  return 0;
}

bool FWLoggedIn(Board& b) {
  const uint32_t flag = fwLoginFlag(b.Flash.mem);
  return flag != 0 && b.Read8(flag) != 0;
}

void Device::fwLogin(std::unique_lock<std::mutex>& lk, uint64_t deadline) {
  FW1394& fw = *B->FW;
  const auto neverUp = [] { return base::Error("emulated scanner's IEEE 1394 link never came up"); };
  // Cleared first, so that a bit left from an earlier login can't pass for a new one. The event is
  // then raised every tenth of an emulated second until the bit is set.
  fw.r[0xBE] &= uint8_t(~0x01);
  while (!(fw.r[0xBE] & 0x01)) {
    fw.Event(0x83);
    if (auto e = letPass(lk, B->Chip->ClockHz / 10)) throw *e;
    if (cycles() > deadline) throw neverUp();
  }
  while (!(loginFlag != 0 && B->Read8(loginFlag) != 0)) {
    fw.Event(0x46);
    if (auto e = letPass(lk, B->Chip->ClockHz / 20)) throw *e;
    if (cycles() > deadline) throw neverUp();
  }
}

std::unique_ptr<coolscan::Device> Device::FireWireDevice() {
  {
    auto lk = lock();
    if (!B->FW) throw base::Error("not an IEEE 1394 scanner");
    if (loginFlag == 0) throw base::Error("can't find the firmware's login flag");
    fwLogin(lk, cycles() + after(kBringUp));
  }
  return std::make_unique<hostHandle>(shared_from_this());
}

// Hands the CDB in packet memory to the firmware: event 0x80 with a fresh
// interrupt edge.
void Device::fwSend() {
  // The CDB must already be in packet memory. The event and its bit are set before update() is
  // called, and idle in fwTransact waits for both to clear before the next command.
  FW1394& fw = *B->FW;
  fw.ev = 0x80;
  fw.r[0x9E] |= 0x04;
  fw.line = false;
  fw.update();
}

Transaction Device::fwTransact(std::unique_lock<std::mutex>& lk, const std::vector<uint8_t>& cdb,
                               const std::vector<uint8_t>& out) {
  FW1394& fw = *B->FW;
  const auto loggedIn = [&] { return loginFlag != 0 && B->Read8(loginFlag) != 0; };
  if (!loggedIn()) fwLogin(lk, cycles() + after(kBringUp));
  const uint64_t deadline = cycles() + after(Timeout);
  const auto timeout = [&] {
    const std::vector<uint8_t> pend(fw.pend.begin(), fw.pend.end());
    return base::Errorf("emulated scanner didn't finish command % x (ev %02x 9e %02x 9d %02x pend %x in %d, %s)", cdb,
                        fw.ev, fw.r[0x9E], fw.r[0x9D], pend, fw.In.size(), B->Chip->String());
  };
  const auto idle = [&] { return fw.ev == 0 && fw.pend.empty() && !(fw.r[0x9E] & 0x04); };
  if (auto e = waitFor(lk, deadline, idle, timeout)) throw *e;
  // This command's status block will land at this index. Taking it cuts the list back to the same
  // length.
  const size_t before = fw.Status.size();
  fw.Out = out;
  fw.In.clear();
  fw.PutCDB(cdb);
  fwSend();
  uint64_t sentAt = cycles();
  for (;;) {
    if (fw.Status.size() > before) {
      const std::vector<uint8_t> block = fw.Status[before];
      fw.Status.resize(before);
      return Transaction{fw.In, block.empty() ? uint8_t(0) : block[0], {}};
    }
    if (err) throw *err;
    if (cycles() > deadline) throw timeout();
    sleep(lk);
    // Event 0x80 is our own command, still waiting. With another event in progress, a resend would
    // overwrite it.
    const bool quiet = fw.ev == 0 || fw.ev == 0x80;
    if (!loggedIn() && quiet && !(fw.r[0x9E] & 0x02)) {
      // The firmware dropped the login: log in again and resend.
      fw.ev = 0;
      fw.r[0x9E] &= uint8_t(~0x04);
      fwLogin(lk, deadline);
      // Data from the interrupted attempt would otherwise stand in front of the repeated reply.
      // The deadline stays the first one, so resending never extends the time-out.
      fw.In.clear();
      fw.PutCDB(cdb);
      fwSend();
      sentAt = cycles();
    } else if (cycles() - sentAt > 5 * B->Chip->ClockHz && fw.pend.empty() && fw.In.empty() && quiet) {
      // More than 5 emulated seconds without data or status: the same command again. A Timeout of
      // 30 leaves room for at most five such resends.
      fw.PutCDB(cdb);
      fwSend();
      sentAt = cycles();
    }
  }
}

std::unique_ptr<coolscan::Device> Device::Host() {
  if (B->FW) return FireWireDevice();
  if (B->usb()) return USBDevice();
  return std::make_unique<hostHandle>(shared_from_this());
}

}  // namespace pelorin::coolemu
