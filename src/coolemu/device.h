// A running emulated scanner: one board, its CPU run by an emulation thread
// of its own, and the host side through which the Coolscan driver drives it
// as a real scanner.
//
//   - As the driver's SCSI-command Device (Exec, Transport, Close) for the
//     LS-2000's SCSI controller and the IEEE 1394 link of the LS-4000,
//     LS-8000 and LS-9000.
//   - As the driver's raw BulkPipe (Read, Write, Close) for the USB boards
//     (LS-40, LS-50, LS-5000); USBDevice lays the driver's USB framing over
//     it.
//
// Turn-taking: the board is touched only under mu, by the emulation thread
// for a slice of 20,000 instructions (then the board's Tick) or by a host
// call. A host call that waits for the firmware waits on cond, which the
// thread broadcasts after every slice and when it ends. Every time-out is
// counted in emulated CPU cycles (seconds x ClockHz), never in wall time.
// After a host data call the emulation idles for 2 ms of wall time, so that
// calls in quick succession meet the firmware in the same state. With
// Realtime the emulation is paced to stay at most about 2 ms ahead of the
// wall clock.
//
// Ownership: NewDevice takes the board and returns the device as a
// shared_ptr; the handles from Host and USBDevice share it. The emulation
// runs until Close (or the destructor); Close is idempotent and may be
// called from any thread except the emulation thread (where it would wait
// for itself).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "coolemu/board.h"
#include "coolscan/device.h"
#include "coolscan/usb.h"

namespace pelorin::coolemu {

// The outcome of one SCSI command as the firmware answered it. Msgs are the
// message-in bytes (SCSI board only).
struct Transaction {
  std::vector<uint8_t> In;
  uint8_t Status = 0;
  std::vector<uint8_t> Msgs;
};

class Device final : public coolscan::Device, public coolscan::BulkPipe, public std::enable_shared_from_this<Device> {
 public:
  ~Device() override;
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  std::unique_ptr<Board> B;
  std::mutex mu;
  std::condition_variable cond;
  bool Realtime = false;
  double Timeout = 30;  // seconds of emulated time per host operation

  // The device the Coolscan driver should drive: after login for a board
  // with an IEEE 1394 link, the USB framing for a USB board, else the SCSI
  // device. Each handle shares this device; its Close ends the emulation.
  std::unique_ptr<coolscan::Device> Host();
  // Enumerates a USB 2.0 board (not the LS-40's controller), waits for the
  // firmware's USB side, and lays the driver's framing over this device.
  std::unique_ptr<coolscan::Device> USBDevice();
  // Logs the host in over the IEEE 1394 link.
  std::unique_ptr<coolscan::Device> FireWireDevice();

  coolscan::ExecResult Exec(std::span<const uint8_t> cdb, std::span<const uint8_t> out,
                            std::span<uint8_t> in) override;
  std::string Transport() const override;
  coolscan::PipeResult Read(std::span<uint8_t> buf) override;
  coolscan::PipeResult Write(std::span<const uint8_t> buf) override;
  void Close() override;

  // The stored error: none while the emulation runs.
  std::optional<base::Error> Err();

 private:
  friend std::shared_ptr<Device> NewDevice(std::unique_ptr<Board> board, bool realtime);
  Device() = default;

  void run();
  uint64_t cycles() const;
  uint64_t after(double seconds) const;  // emulated seconds as cycles
  std::unique_lock<std::mutex> lock();
  void enter(std::unique_lock<std::mutex>& lk);
  void leave();
  void sleep(std::unique_lock<std::mutex>& lk);
  template <class Ready, class TimeoutErr>
  std::optional<base::Error> waitFor(std::unique_lock<std::mutex>& lk, uint64_t deadline, Ready ready,
                                     TimeoutErr timeout);
  std::optional<base::Error> letPass(std::unique_lock<std::mutex>& lk, uint64_t cycles);

  Transaction transact(std::unique_lock<std::mutex>& lk, const std::vector<uint8_t>& cdb,
                       const std::vector<uint8_t>& out);
  void enumerate(std::unique_lock<std::mutex>& lk, uint64_t deadline);
  void fwLogin(std::unique_lock<std::mutex>& lk, uint64_t deadline);
  Transaction fwTransact(std::unique_lock<std::mutex>& lk, const std::vector<uint8_t>& cdb,
                         const std::vector<uint8_t>& out);
  void fwSend();

  std::atomic<bool> stop{false};
  std::promise<void> stoppedP;
  std::shared_future<void> stopped;
  std::optional<base::Error> err;
  bool inCall = false;
  bool hostAtSet = false;
  std::chrono::steady_clock::time_point hostAt;
  std::thread thread;
  // Fairness between the emulation thread and host calls: lockers waiting
  // for mu, host calls waiting on cond, and those woken by the last
  // broadcast that have not yet taken mu back.
  std::atomic<int> wanting{0};
  int waiters = 0;
  std::atomic<int> woke{0};
  uint32_t loginFlag = 0;
};

// Starts the emulation of board (the chip is reset first). Cannot fail.
std::shared_ptr<Device> NewDevice(std::unique_ptr<Board> board, bool realtime);

// The address of the firmware's login flag in a flash image: at the first
// even offset i (i + 28 within the image) holding F8 01 6A A8 A 18 88 6A A8
// B 18 88 6A A8 C with 32-bit big-endian addresses B = A + 1 and A = C + 1,
// the address A; 0 when there is none.
uint32_t fwLoginFlag(std::span<const uint8_t> image);
// Whether the firmware has logged the host in: its flag byte is not 0.
bool FWLoggedIn(Board& b);

}  // namespace pelorin::coolemu
