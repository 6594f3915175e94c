// Reads fuzzed bytes as a backup zip: any bytes end in a backup or an
// error, within the reading caps. A backup that reads is summarised and
// restored onto a scripted LS-40 ED (firmware 1.02, 1000 calibrated pixels),
// whose checks must hold for any manifest and items.
#include <cstddef>
#include <cstdint>
#include <span>

#include "base/context.h"
#include "coolscan/backup.h"
#include "coolscan/testing/scripted.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pelorin;
  using namespace pelorin::coolscan;
  coolscan::Backup b;
  try {
    b = ReadBackup(std::span<const uint8_t>(data, size));
  } catch (const base::Error&) {
    return 0;
  }
  (void)b.Summary();
  auto dev = std::make_unique<testing::ScriptedDevice>();
  std::vector<uint8_t> table(514);
  table[108] = 0x03;  // 1000 pixels
  table[109] = 0xE8;
  dev->On({0x3C, 0x02, 0x01}, {testing::Reply{table}});
  Scanner s;
  s.dev = std::move(dev);
  s.Model = ModelLS40;
  s.Revision = "1.02";
  try {
    Restore(s, base::Background(), b);
  } catch (const base::Error&) {
  }
  return 0;
}
