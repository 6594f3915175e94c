/*
 * Sets up a scanner over a scripted device and a fake clock, and encodes the replies that let it
 * open. The constructor hands the device to the scanner and keeps a raw pointer for scripting.
 * ScriptOpen then registers the INQUIRY answers on that device, and drive runs the code under test
 * while the calling thread moves time on.
 */
#include "coolscan/testing/fixture.h"

#include <atomic>
#include <chrono>
#include <thread>

namespace pelorin::coolscan::testing {

using namespace std::chrono_literals;

ScannerFixture::ScannerFixture(Model m) {
  auto d = std::make_unique<ScriptedDevice>();
  dev = d.get();
  // The scanner owns the device from here; dev stays usable only as long as s holds it.
  s.dev = std::move(d);
  s.Model = m;
  s.clock = &clock;
  s.MaxBits = 12;
  s.ResXMax = s.ResYMax = 2900;
  s.ResXMin = s.ResYMin = 290;
  s.BoundX = 2842;
  s.BoundY = 26106;
  s.Frames = 6;
  s.FramePitch = 4351;
}

std::exception_ptr ScannerFixture::drive(const std::function<void()>& fn) {
  std::atomic<bool> done{false};
  // Needs no lock: the worker writes it before setting done, and it is read only after join.
  std::exception_ptr ex;
  std::thread t([&] {
    try {
      fn();
    } catch (...) {
      ex = std::current_exception();
    }
    done = true;
  });
  // Time moves only while a timer is pending, so a 1 s wait ends after seven steps, at 1050 ms. If
  // fn blocks on something other than the clock, this loop never ends.
  while (!done) {
    if (clock.PendingTimers() > 0) {
      clock.Advance(150ms);
    } else {
      std::this_thread::yield();
    }
  }
  t.join();
  return ex;
}

// An exception of another type isn't caught here and goes on to the caller.
std::string textOf(const std::exception_ptr& ex) {
  if (!ex) return "";
  try {
    std::rethrow_exception(ex);
  } catch (const base::Error& e) {
    return e.Text();
  }
}

namespace {

// Big-endian: 2900 (0x0B54) is stored as 0B 54. Higher bits are dropped, which put32 relies on for
// its lower half.
void put16(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  b[at] = static_cast<uint8_t>(v >> 8);
  b[at + 1] = static_cast<uint8_t>(v);
}
void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  put16(b, at, v >> 16);
  put16(b, at + 2, v);
}
void text(std::vector<uint8_t>& b, size_t at, size_t n, const std::string& s) {
  for (size_t i = 0; i < n; ++i) b[at + i] = i < s.size() ? static_cast<uint8_t>(s[i]) : ' ';
}

}  // namespace

std::vector<uint8_t> PageC1::Bytes() const {
  // At least 84 bytes, so the fixed offsets below, up to 82, stay in range when a test sets a
  // small length; byte 3 still reports the length as set.
  std::vector<uint8_t> b(static_cast<size_t>(std::max(length, 80)) + 4);
  b[1] = 0xC1;
  b[3] = static_cast<uint8_t>(length);
  put16(b, 20, static_cast<uint32_t>(resXMax));
  put16(b, 22, static_cast<uint32_t>(resXMin));
  put32(b, 36, boundX);
  put16(b, 42, static_cast<uint32_t>(resYMax));
  put16(b, 44, static_cast<uint32_t>(resYMin));
  put32(b, 58, boundY);
  b[75] = static_cast<uint8_t>(frames);
  put16(b, 76, static_cast<uint32_t>(focusMin));
  put16(b, 78, static_cast<uint32_t>(focusMax));
  b[82] = static_cast<uint8_t>(bits);
  return b;
}

std::vector<uint8_t> InquiryReply(const std::string& vendor, const std::string& product,
                                  const std::string& revision) {
  std::vector<uint8_t> b(36);
  text(b, 8, 8, vendor);
  text(b, 16, 16, product);
  text(b, 32, 4, revision);
  return b;
}

void ScriptOpen(ScriptedDevice& dev, const std::string& vendor, const std::string& product, const PageC1& c1,
                int d1) {
  dev.On({0x12, 0x00}, {Reply{InquiryReply(vendor, product)}});
  dev.On({0x12, 0x01, 0xC1}, {Reply{c1.Bytes()}});
  if (d1 < 0) {
    // Illegal request, invalid field in CDB: how a SCSI device turns down a page it doesn't have.
    dev.On({0x12, 0x01, 0xD1}, {Reply(Sense{5, 0x24, 0, 0, 0})});
  } else {
    dev.On({0x12, 0x01, 0xD1}, {Reply{{0x06, 0xD1, 0x00, 0x18, 0x05, static_cast<uint8_t>(d1), 0x02, 0x06}}});
  }
}

}  // namespace pelorin::coolscan::testing
