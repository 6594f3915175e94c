#include "coolscan/usb.h"

#include <array>
#include <utility>

#include "base/format.h"
#include "coolscan/commands.h"

namespace pelorin::coolscan {

namespace {

// A USB packet is 64 bytes; a shorter receive ends the device's transfer.
constexpr int kPacket = 64;

// A pipe that reports more bytes than were asked for, or a negative count,
// broke its own contract; the exchange cannot go on.
base::Error countError(int n, size_t want) {
  return base::Errorf("usb: pipe reported %d bytes for a %d-byte transfer", n, want);
}

bool countValid(int n, size_t want) { return n >= 0 && static_cast<size_t>(n) <= want; }

}  // namespace

usbDevice::usbDevice(std::unique_ptr<BulkPipe> p, std::string desc, std::string serial)
    : p_(std::move(p)), desc_(std::move(desc)), serial_(std::move(serial)) {}

void usbDevice::Close() { p_->Close(); }

void usbDevice::writeAll(std::span<const uint8_t> bytes) {
  while (!bytes.empty()) {
    PipeResult r = p_->Write(bytes);
    if (r.err) throw *r.err;
    if (r.count <= 0) throw base::Error("usb: short write");
    if (!countValid(r.count, bytes.size())) throw countError(r.count, bytes.size());
    bytes = bytes.subspan(static_cast<size_t>(r.count));
  }
}

// Reads into buf until it is full. With shortPacket a receive of 0 bytes
// or of a count that is not a multiple of 64 ends the device's transfer;
// without it a receive of 0 bytes means the device stopped sending.
PipeResult usbDevice::readLoop(std::span<uint8_t> buf, bool shortPacket) {
  size_t total = 0;
  while (total < buf.size()) {
    const size_t want = buf.size() - total;
    PipeResult r = p_->Read(buf.subspan(total));
    const bool valid = countValid(r.count, want);
    if (r.err) return {static_cast<int>(total + (valid ? r.count : 0)), std::move(r.err)};
    if (!valid) return {static_cast<int>(total), countError(r.count, want)};
    if (r.count == 0 && !shortPacket) {
      return {static_cast<int>(total), base::Error("usb: scanner stopped sending data")};
    }
    total += static_cast<size_t>(r.count);
    if (shortPacket && (r.count == 0 || r.count % kPacket != 0)) break;
  }
  return {static_cast<int>(total), std::nullopt};
}

PipeResult usbDevice::readFull(std::span<uint8_t> buf) { return readLoop(buf, true); }
PipeResult usbDevice::readAll(std::span<uint8_t> buf) { return readLoop(buf, false); }

uint8_t usbDevice::phase() {
  const std::array<uint8_t, 1> query{phaseQuery};
  writeAll(query);
  std::array<uint8_t, 1> b{};
  PipeResult r = readFull(b);
  if (r.err) throw *r.err;
  if (r.count != 1) throw base::Error("usb: no phase byte");
  return b[0];
}

ExecResult usbDevice::Exec(std::span<const uint8_t> cdb, std::span<const uint8_t> out, std::span<uint8_t> in) {
  int count = 0;
  auto fail = [&count](base::Error e) { return ExecResult{count, Sense{}, std::move(e)}; };

  // The CDB goes out raw; the scanner tells its length from the opcode.
  try {
    writeAll(cdb);
  } catch (const base::Error& e) {
    return fail(base::Errorf("usb: send command: %w", e));
  }
  uint8_t ph = 0;
  try {
    ph = phase();
  } catch (const base::Error& e) {
    return fail(base::Errorf("usb: phase: %w", e));
  }
  switch (ph) {
    case phaseRefused: return fail(base::Error("usb: scanner didn't take the command"));
    case phaseDataOut:
      if (out.empty()) return fail(base::Error("usb: scanner wants data the command doesn't have"));
      try {
        writeAll(out);
      } catch (const base::Error& e) {
        return fail(base::Errorf("usb: send data: %w", e));
      }
      break;
    case phaseDataIn: {
      if (in.empty()) return fail(base::Error("usb: scanner sends data the command didn't ask for"));
      // An image READ must deliver the whole buffer; other answers may be
      // shorter and end with a short packet.
      PipeResult r = !cdb.empty() && cdb[0] == opRead ? readAll(in) : readFull(in);
      count = r.count;
      if (r.err) return fail(base::Errorf("usb: read data: %w", *r.err));
      break;
    }
    default: break;  // no data phase
  }

  std::array<uint8_t, 8> st{};
  PipeResult r = readFull(st);
  if (r.err) return fail(base::Errorf("usb: status: %w", *r.err));
  if (r.count < static_cast<int>(st.size())) {
    return fail(base::Errorf("usb: status: %w", base::Errorf("%d status bytes", r.count)));
  }
  // Byte 1's low nibble is the key; byte 4 serves as both Info and FRU.
  const Sense sense{static_cast<uint8_t>(st[1] & 0x0F), st[2], st[3], st[4], st[4]};
  // Data-out bytes that met no data-out phase never reached the scanner; a
  // GOOD status must not pass that off as success.
  if (!out.empty() && ph != phaseDataOut && sense.Key == 0) {
    return fail(base::Error("usb: scanner took the command without its data"));
  }
  return {count, sense, std::nullopt};
}

std::unique_ptr<Device> NewUSBDevice(std::unique_ptr<BulkPipe> pipe, std::string description) {
  return std::make_unique<usbDevice>(std::move(pipe), std::move(description));
}

}  // namespace pelorin::coolscan
