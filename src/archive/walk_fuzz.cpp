// Fuzzes walk over a tar: the input is the whole archive file. Decoders run
// under a small memory budget so that claimed sizes cannot make a run slow.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "archive/codec.h"
#include "archive/rollarchive.h"
#include "base/error.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int fd = ::memfd_create("walk", MFD_CLOEXEC);
  if (fd < 0) return 0;
  size_t off = 0;
  while (off < size) {
    ssize_t n = ::write(fd, data + off, size - off);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  pelorin::archive::ScopedMemoryBudget budget(1 << 24);
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  try {
    pelorin::archive::walk(path, [](const pelorin::archive::Entry&, pelorin::archive::Body& body) {
      body.Stream([](std::string_view) {});
    });
  } catch (const pelorin::base::Error&) {
  }
  try {
    pelorin::archive::walkSome(path, [](const std::string& p) { return p.size() % 2 == 0; },
                               [](const pelorin::archive::Entry&, pelorin::archive::Body&) {});
  } catch (const pelorin::base::Error&) {
  }
  ::close(fd);
  return 0;
}
