/*
 * Hands the responder five fixed descriptors, in which form 2 comes with a list of values, form 1
 * with a minimum, maximum and step, and form 0 with neither.
 */
#include "ptp/testing/camera.h"

namespace pelorin::ptptest {

void StandardProperties(Responder& r) {
  using ptp::PropDesc;
  r.SetProperty(PropDesc{0x5007, ptp::kTypeUINT16, true, 560, "", 2, 0, 0, 0, {280, 400, 560, 800, 1100}});
  r.SetProperty(PropDesc{0x5010, ptp::kTypeINT16, true, -1000, "", 1, -3000, 3000, 333, {}});
  r.SetProperty(PropDesc{0x500F, ptp::kTypeUINT16, false, 200, "", 2, 0, 0, 0, {100, 200, 400}});
  r.SetProperty(PropDesc{0x5001, ptp::kTypeUINT8, false, 80, "", 1, 0, 100, 1, {}});
  r.SetProperty(PropDesc{0xD303, ptp::kTypeSTR, true, 0, "Pelorin", 0, 0, 0, 0, {}});
}

}  // namespace pelorin::ptptest
