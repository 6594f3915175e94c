// The test camera's standard contents, shared by the tests, the benchmark
// and ptp-fixture: a DeviceInfo, properties of the common types with
// descriptors of each form. Test code only.
#pragma once

#include "ptp/testing/responder.h"

namespace pelorin::ptptest {

// Fills r with the standard properties: 0x5007 FNumber (UINT16
// enumeration), 0x5010 ExposureBiasCompensation (INT16 range), 0x500F
// ExposureIndex (UINT16 enumeration, read-only), 0x5001 BatteryLevel (UINT8
// range, read-only) and 0xD303 an owner string.
void StandardProperties(Responder& r);

}  // namespace pelorin::ptptest
