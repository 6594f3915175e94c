// Feeds arbitrary client bytes to the simulator's procedure loop.
#include <cstddef>
#include <cstdint>
#include <string>

#include "sane/sim.h"
#include "sane/testing/memstream.h"

using namespace pelorin;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // One simulator, with its listener and accept thread, serves every input, so its Err and
  // Requests carry over; the short AcceptWait keeps a START from stalling for four seconds.
  static auto sim = [] {
    sane::SimOptions o;
    o.AcceptWait = std::chrono::milliseconds(1);
    auto s = sane::Sim::New(o);
    s->User = "u";
    s->Password = "p";
    return s;
  }();
  sane::testing::MemStream in(std::string(reinterpret_cast<const char*>(data), size));
  sim->Serve(in);
  return 0;
}
