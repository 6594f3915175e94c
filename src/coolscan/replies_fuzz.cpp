// Device replies as outside input: a scripted scanner answers every
// command with GOOD and the next bytes of the input as its data, and the
// driver's readers of those replies run over it: the limits pages, the
// frame table, a live window, the motor positions and the calibration
// readout. Each must fail with an error or succeed; the readout's JSON
// must always encode.
//
// Input: byte 0 picks the model (1..8); then the reply bytes, handed out in
// order, each reply taking as many as the command asks for.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/json.h"
#include "coolscan/scanner.h"
#include "coolscan/testing/scripted.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pelorin;
  using namespace pelorin::coolscan;
  if (size == 0) return 0;
  auto owned = std::make_unique<testing::ScriptedDevice>();
  testing::ScriptedDevice* dev = owned.get();
  size_t pos = 1;
  dev->hook = [&](const testing::Call& c) -> std::optional<testing::Reply> {
    if (c.inLen == 0) return testing::Reply{};
    const size_t n = std::min(c.inLen, size - pos);
    std::vector<uint8_t> bytes(data + pos, data + pos + n);
    pos += n;
    return std::optional<testing::Reply>(std::in_place, std::move(bytes));
  };
  Scanner s;
  s.dev = std::move(owned);
  s.Model = Model(1 + data[0] % 8);
  const base::Context bg = base::Background();
  auto attempt = [](auto&& fn) {
    try {
      fn();
    } catch (const base::Error&) {
    }
  };
  attempt([&] { s.inquire(); });
  attempt([&] { s.readFrameTable(bg); });
  attempt([&] { s.LiveWindow(bg, 9); });
  attempt([&] { s.ReadPositions(bg); });
  attempt([&] { (void)base::json::Marshal(s.ReadCalibration(bg)); });
  return 0;
}
