// Fuzzes the PTP-IP initiator with a random packet stream from the camera:
// the input is what the camera says on the command connection (its
// InitCommandAck first), the event connection acknowledges, and one
// Transact runs until a response, an error or the end of the input.
// Packet lengths up to 512 MiB must never size an allocation (the run has
// a 128 MiB ceiling).
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <thread>

#include "ptp/ptpip.h"

namespace {

void writeAll(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t k = ::write(fd, p, n);
    if (k <= 0) return;
    p += k;
    n -= static_cast<size_t>(k);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pelorin::ptp;
  int c[2], e[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, c) != 0) return 0;
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, e) != 0) {
    ::close(c[0]);
    ::close(c[1]);
    return 0;
  }
  const uint8_t evack[8] = {8, 0, 0, 0, 4, 0, 0, 0};
  writeAll(e[1], evack, sizeof evack);
  // The camera talks from its own thread: the stream may exceed a socket
  // buffer.
  std::thread cam([&] {
    writeAll(c[1], data, size);
    ::shutdown(c[1], SHUT_WR);
  });
  auto cmd = std::make_unique<Socket>(c[0]);
  auto ev = std::make_shared<std::unique_ptr<Socket>>(std::make_unique<Socket>(e[0]));
  try {
    auto t = PTPIPOver(std::move(cmd), [ev] { return std::move(*ev); }, "Pelorin AI");
    try {
      t->Transact(0x1009, {1}, std::nullopt, true);
    } catch (const pelorin::base::Error&) {
    }
    t->Close();
  } catch (const pelorin::base::Error&) {
  }
  ::shutdown(c[1], SHUT_RDWR);
  cam.join();
  ::close(c[1]);
  ::close(e[1]);
  return 0;
}
