// The test camera as a PTP-IP responder on a loopback address: both
// connections arrive on one port (the command connection first, then the
// event connection), one camera session at a time. Modes for the failures
// a camera shows: InitFail, a short InitCommandAck, a wrong or missing
// InitEventAck, a silent camera after the handshake, slow replies, data
// split into many Data packets, a chosen StartData total. Probes are sent
// on request and their answers counted. Test code only.
//
// The server owns its threads and sockets; Stop (or the destructor) ends
// them. The Responder must outlive it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ptp/ptpip.h"
#include "ptp/testing/responder.h"

namespace pelorin::ptptest {

struct PTPIPModes {
  bool InitFail = false;           // answer the InitCommandRequest with InitFail
  bool ShortAck = false;           // an InitCommandAck of 3 payload bytes
  uint32_t EventAckType = 4;       // 0: close the event connection instead
  bool Silent = false;             // read operations, never answer
  std::chrono::milliseconds Delay{0};  // before every answer
  size_t DataChunk = 0;            // > 0: data in Data packets of this size, then an empty EndData
  std::optional<uint64_t> StartDataTotal;  // announced instead of the real size
};

class PTPIPServer {
 public:
  // Listens on host ("127.0.0.1" or "::1") at port (0: any free one).
  PTPIPServer(Responder& r, const std::string& host = "127.0.0.1", int port = 0, PTPIPModes modes = {});
  ~PTPIPServer();
  int Port() const { return port_; }
  // "127.0.0.1:P" or "[::1]:P".
  std::string Address() const;
  // Sends a ProbeRequest on the current event connection; false when none.
  bool Probe();
  int ProbeResponses() const { return probes_.load(); }
  // The InitCommandRequest payloads received, in order.
  std::vector<std::vector<uint8_t>> InitRequests();
  void Stop();

 private:
  void acceptLoop();
  void serve(std::unique_ptr<ptp::Socket> cmd);
  void eventLoop(ptp::Socket* ev);

  Responder& r_;
  PTPIPModes modes_;
  std::string host_;
  int port_ = 0;
  int listen_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<int> probes_{0};
  std::thread accept_;
  std::mutex mu_;  // guards everything below
  ptp::Socket* cmd_ = nullptr;
  ptp::Socket* ev_ = nullptr;
  std::vector<std::vector<uint8_t>> inits_;
};

}  // namespace pelorin::ptptest
