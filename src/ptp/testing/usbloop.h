// The test camera behind the libusb façade's fake: the fake lists and
// opens the devices a test puts on its bus, and hands the bulk transfers of
// the opened camera to a LoopbackPipe, so a driver's whole USB path (list,
// open, claim, PTP containers) runs against the test camera.
// Header only; users link pelorin_usb_testing.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/error.h"
#include "ptp/testing/responder.h"
#include "usb/testing/fake.h"

namespace pelorin::ptptest {

// Transfers go to pipe (set before the driver opens the camera; not owned).
// A pipe error reads as a libusb time-out with nothing transferred.
struct LoopbackApi : usb::testing::FakeApi {
  LoopbackPipe* pipe = nullptr;
  int BulkTransfer(usb::Handle*, uint8_t endpoint, unsigned char* data, int length, int* transferred,
                   unsigned int) override {
    try {
      if ((endpoint & 0x80) != 0) {
        *transferred = int(pipe->BulkRead({data, size_t(length)}));
      } else {
        *transferred = int(pipe->BulkWrite({data, size_t(length)}));
      }
      return usb::kSuccess;
    } catch (const base::Error&) {
      *transferred = 0;
      return usb::kErrorTimeout;
    }
  }
};

// The configuration of a still-image (PTP) camera: interface class 6 with
// bulk in 0x81, bulk out 0x02 and interrupt in 0x83.
inline usb::ConfigDescriptor stillImage() {
  usb::InterfaceDescriptor alt;
  alt.bInterfaceClass = 6;
  alt.endpoints = {{0x81, 2, 512, 0}, {0x02, 2, 512, 0}, {0x83, 3, 8, 4}};
  usb::ConfigDescriptor c;
  c.interfaces.push_back({{alt}});
  return c;
}

}  // namespace pelorin::ptptest
