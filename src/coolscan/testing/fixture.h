// A Scanner over a ScriptedDevice on a fake clock, and the replies of a
// healthy scanner for it. Test code only.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "coolscan/scanner.h"
#include "coolscan/testing/scripted.h"

namespace pelorin::coolscan::testing {

// A scanner of the model over a scripted device, on a fake clock. The
// scanner's limits are those of an LS-40 ED with a strip adapter unless a
// test changes them.
struct ScannerFixture {
  explicit ScannerFixture(Model m);
  // Runs fn on a thread and moves the fake clock on by 150 ms whenever it
  // waits; returns what fn threw.
  std::exception_ptr drive(const std::function<void()>& fn);
  base::Duration elapsed() { return clock.Now().Sub(start); }

  base::FakeClock clock;
  base::Time start = clock.Now();
  Scanner s;
  ScriptedDevice* dev = nullptr;
};

// The text of the base::Error in ex, or "" for none.
std::string textOf(const std::exception_ptr& ex);

// The limits page C1 of a scanner, as the scanner sends it.
struct PageC1 {
  int resXMax = 2900, resXMin = 290, resYMax = 2900, resYMin = 290;
  uint32_t boundX = 2842, boundY = 26106;
  int frames = 6, focusMin = 0, focusMax = 800, bits = 12;
  int length = 88;  // byte 3: the reply is this plus 4 bytes
  std::vector<uint8_t> Bytes() const;
};

// A 36-byte standard INQUIRY reply.
std::vector<uint8_t> InquiryReply(const std::string& vendor, const std::string& product,
                                  const std::string& revision = "1.02");

// Scripts dev as a scanner that opens: INQUIRY, page C1, page D1 with
// byte 5 as given (refused when d1 < 0), everything else GOOD.
void ScriptOpen(ScriptedDevice& dev, const std::string& vendor, const std::string& product, const PageC1& c1,
                int d1 = 0x42);

}  // namespace pelorin::coolscan::testing
