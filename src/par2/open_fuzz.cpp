// Fuzzes Open and Verify: the input is a recovery file, checked against a
// small fixed file of 10,000 bytes.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "base/error.h"
#include "par2/par2.h"

namespace {

std::string scratch() {
  // Initialised on the first call only, so all inputs of a process share one folder and data file.
  // mkdtemp fills in the X's of t in place.
  static const std::string dir = [] {
    std::string t = "/tmp/pelorin-par2-fuzz-XXXXXX";
    if (mkdtemp(t.data()) == nullptr) std::abort();
    std::ofstream f(t + "/data.bin", std::ios::binary);
    for (int i = 0; i < 10000; ++i) f.put(static_cast<char>(i * 7));
    return t;
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string dir = scratch();
  const std::string par = dir + "/data.bin.par2";
  {
    // The inner block closes the stream, so the whole input is on disk before Open reads it; trunc
    // drops what a longer earlier input left.
    std::ofstream f(par, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  try {
    const pelorin::par2::Set s = pelorin::par2::Open(par);
    (void)s.Verify(dir + "/data.bin");
  } catch (const pelorin::base::Error&) {
  }
  return 0;
}
