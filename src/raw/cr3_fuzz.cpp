// Fuzz target: decodeCR3 and readCR3Metadata on whole files (boxes, tracks,
// CTMD, CMP1, the CRX codec and its worker tasks).
#include <cstddef>
#include <cstdint>

#include "base/error.h"
#include "base/guard.h"
#include "raw/cr3.h"

using namespace pelorin;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    base::guard([&] { (void)raw::readCR3Metadata({data, size}); }, raw::kDamagedFile);
  } catch (const base::Error&) {
  }
  try {
    base::guard([&] { (void)raw::decodeCR3({data, size}); }, raw::kDamagedFile);
  } catch (const base::Error&) {
  }
  return 0;
}
