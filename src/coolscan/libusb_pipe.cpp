#include "coolscan/libusb_pipe.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <utility>

#include "base/format.h"

namespace pelorin::coolscan {

namespace {

const base::Error& errClosed() {
  static const base::Error e("scanner closed");
  return e;
}

// Whole milliseconds, rounded toward zero, at least 1.
uint32_t millis(base::Duration d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return static_cast<uint32_t>(std::clamp<int64_t>(ms, 1, UINT32_MAX));
}

}  // namespace

base::Error luError(usb::UsbApi& api, const std::string& words, int code) {
  return base::Errorf("%s: %s", words, api.ErrorName(code));
}

libusbPipe::libusbPipe(usb::UsbApi& api, usb::Handle* h, int ifno, uint8_t in, uint8_t out, std::string serial)
    : api_(api), h_(h), ifno_(ifno), in_(in), out_(out), serial_(std::move(serial)) {}

libusbPipe::~libusbPipe() { Close(); }

PipeResult libusbPipe::Read(std::span<uint8_t> buf) {
  std::lock_guard lock(mu_);
  if (closed_) return {0, errClosed()};
  if (buf.empty()) return {0, std::nullopt};
  // A bulk transfer takes an int length; larger buffers are read in part.
  const int len = static_cast<int>(std::min<size_t>(buf.size(), INT_MAX));
  int n = 0;
  const int rc = api_.BulkTransfer(h_, in_, buf.data(), len, &n, rto_);
  n = std::clamp(n, 0, len);
  if (rc != usb::kSuccess && n == 0) return {0, luError(api_, "read from scanner", rc)};
  return {n, std::nullopt};
}

PipeResult libusbPipe::Write(std::span<const uint8_t> buf) {
  std::lock_guard lock(mu_);
  if (closed_) return {0, errClosed()};
  size_t sent = 0;
  while (sent < buf.size()) {
    const int len = static_cast<int>(std::min<size_t>(buf.size() - sent, INT_MAX));
    int n = 0;
    // libusb does not write through the pointer of an OUT transfer.
    auto* p = const_cast<uint8_t*>(buf.data() + sent);
    const int rc = api_.BulkTransfer(h_, out_, p, len, &n, wto_);
    sent += static_cast<size_t>(std::clamp(n, 0, len));
    if (rc != usb::kSuccess) return {static_cast<int>(sent), luError(api_, "write to scanner", rc)};
    // A transfer that reports success without moving a byte would loop for
    // ever; libusb never does this, a broken stack might.
    if (n <= 0) return {static_cast<int>(sent), luError(api_, "write to scanner", usb::kErrorIO)};
  }
  return {static_cast<int>(sent), std::nullopt};
}

void libusbPipe::SetTimeout(base::Duration read, base::Duration write) {
  std::lock_guard lock(mu_);
  rto_ = millis(read);
  wto_ = millis(write);
}

void libusbPipe::ResetPipes() {
  std::lock_guard lock(mu_);
  // The handle is gone after Close; answer as Read and Write do.
  if (closed_) throw errClosed();
  for (uint8_t ep : {in_, out_}) {
    const int rc = api_.ClearHalt(h_, ep);
    if (rc != usb::kSuccess) throw luError(api_, "reset the scanner's pipes", rc);
  }
}

void libusbPipe::Close() {
  std::lock_guard lock(mu_);
  if (closed_) return;
  closed_ = true;
  api_.ReleaseInterface(h_, ifno_);
  api_.Close(h_);
  h_ = nullptr;
}

uint32_t libusbPipe::ReadTimeout() const {
  std::lock_guard lock(mu_);
  return rto_;
}
uint32_t libusbPipe::WriteTimeout() const {
  std::lock_guard lock(mu_);
  return wto_;
}

}  // namespace pelorin::coolscan
