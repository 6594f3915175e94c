// The device side of the Coolscan USB framing over any Device: a BulkPipe
// that collects each framed command (CDB, phase query, data-out bytes),
// runs it on the device and hands out the phase byte, the data and the
// status block. Wrapped in the framing (usb.h) it is a Device again, so the
// whole USB path runs without hardware.
//
// Not thread-safe: one host thread drives the pipe, as the framing requires.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "coolscan/device.h"
#include "coolscan/sim.h"
#include "coolscan/usb.h"

namespace pelorin::coolscan {

class SimPipe : public BulkPipe {
 public:
  // dev executes the commands; the pipe shares it and never closes it.
  explicit SimPipe(std::shared_ptr<Device> dev) : Dev(std::move(dev)) {}

  // Consumes the host's bytes: the whole length, or 0 and an error on a
  // protocol violation ("simpipe: expected phase query", "simpipe: write
  // while status is due"), which leaves the state as it was at the
  // offending byte.
  PipeResult Write(std::span<const uint8_t> buf) override;
  // Hands out waiting reply bytes; with nothing waiting, 0 and the error
  // "multiple Read calls return no data or error".
  PipeResult Read(std::span<uint8_t> buf) override;
  // Does nothing; the device stays open.
  void Close() override {}

  std::shared_ptr<Device> Dev;

 private:
  void run(std::span<const uint8_t> out, size_t inLen);
  void status();

  std::vector<uint8_t> cdb_;    // the CDB being collected or last collected
  size_t want_ = 0;             // CDB bytes still expected
  std::vector<uint8_t> out_;    // data-out bytes of the current command
  size_t outLeft_ = 0;          // data-out bytes still expected
  std::vector<uint8_t> reply_;  // bytes for the host, from replyPos_ on
  size_t replyPos_ = 0;
  Sense sense_;                 // the outcome of the last command
  int stage_ = 0;               // 0 CDB, 1 phase query due, 2 data out, 3 status due
};

// The application's simulated scanner: the framing described as "USB
// (simulated LS-40)" over a SimPipe over sim (a new LS-40 ED simulator when
// none is given).
std::unique_ptr<Device> NewSimulatedScanner(std::shared_ptr<Sim> sim = nullptr);

}  // namespace pelorin::coolscan
