/*
 * Plays the scanner's side of a USB exchange as a state machine that Write and Read advance
 * together. Write moves stage_ from collecting a CDB, through the phase query and any data-out
 * bytes, to status due, executing the command on the way. Read drains reply_, then builds the
 * status block and returns stage_ to 0, so a host that never reads gets its next command refused.
 */
#include "coolscan/simpipe.h"

#include <algorithm>
#include <cstring>

#include "coolscan/commands.h"

namespace pelorin::coolscan {

namespace {

// Seen from the host: In is device to host, Out is host to device.
enum class Dir { None, In, Out };

// The data phase of a command and its length: CDB byte 4 for the 6-byte
// commands, the 24-bit number in bytes 6..8 for the 10-byte ones.
std::pair<Dir, size_t> dataPhase(const std::vector<uint8_t>& cdb) {
  const size_t len24 = cdbLength24(cdb);
  switch (cdb[0]) {
    case opInquiry:
    case opReceiveDiagnostic: return {Dir::In, cdb[4]};
    case opModeSelect:
    case opScan:
    case opSendDiagnostic: return {Dir::Out, cdb[4]};
    case opSetWindow:
    case opSend:
    case opSetOperation: return {Dir::Out, len24};
    case opGetWindow:
    case opRead:
    case opReadBuffer:
    case opGetParameter: return {Dir::In, len24};
    // An unlisted opcode runs without data whatever length its CDB holds; data bytes sent after
    // its query are refused because status is then due.
    default: return {Dir::None, 0};
  }
}

}  // namespace

void SimPipe::run(std::span<const uint8_t> out, size_t inLen) {
  std::vector<uint8_t> in(inLen);
  const ExecResult r = Dev->Exec(cdb_, out, in);
  // A failed exchange, or a device that reports more bytes than it was
  // given room for, is a hardware error to the host.
  if (r.err || r.count < 0 || static_cast<size_t>(r.count) > inLen) {
    sense_ = Sense{4, 0, 0, 0, 0};
    return;
  }
  sense_ = r.sense;
  // A nonzero key discards the data, and a short answer shortens the reply: 10 bytes for a 16-byte
  // request queue just 10.
  if (inLen > 0 && sense_.Key == 0) reply_.insert(reply_.end(), in.begin(), in.begin() + r.count);
}

void SimPipe::status() {
  // The Info byte is not sent; byte 4 carries the FRU.
  const uint8_t block[8] = {0x00, sense_.Key, sense_.ASC, sense_.ASCQ, sense_.FRU, 0x00, 0x00, 0x00};
  reply_.insert(reply_.end(), std::begin(block), std::end(block));
}

PipeResult SimPipe::Write(std::span<const uint8_t> buf) {
  size_t i = 0;
  while (i < buf.size()) {
    switch (stage_) {
      case 0: {
        // No bytes owed means a new command, whose opcode sets the length. A 10-byte CDB split 7
        // and 3 leaves want_ at 3 between the writes.
        if (want_ == 0) {
          cdb_.clear();
          want_ = cdbLength(buf[i]);
        }
        const size_t n = std::min(want_, buf.size() - i);
        cdb_.insert(cdb_.end(), buf.begin() + static_cast<std::ptrdiff_t>(i),
                    buf.begin() + static_cast<std::ptrdiff_t>(i + n));
        i += n;
        want_ -= n;
        if (want_ == 0) stage_ = 1;
        break;
      }
      case 1: {
        if (buf[i] != phaseQuery) return {0, base::Error("simpipe: expected phase query")};
        ++i;
        const auto [dir, len] = dataPhase(cdb_);
        if (dir == Dir::Out && len > 0) {
          reply_.push_back(phaseDataOut);
          out_.clear();
          outLeft_ = len;
          stage_ = 2;
        } else if (dir == Dir::In && len > 0) {
          // Status bytes of the previous command may still be unread here, and the phase byte
          // depends on a result known only after run has queued the data. It is therefore inserted
          // at the remembered position, between the old bytes and the new data.
          const size_t at = reply_.size();
          run({}, len);
          reply_.insert(reply_.begin() + static_cast<std::ptrdiff_t>(at), sense_.Key != 0 ? phaseNone : phaseDataIn);
          stage_ = 3;
        } else {
          run({}, 0);
          reply_.push_back(phaseNone);
          stage_ = 3;
        }
        break;
      }
      case 2: {
        const size_t n = std::min(outLeft_, buf.size() - i);
        out_.insert(out_.end(), buf.begin() + static_cast<std::ptrdiff_t>(i),
                    buf.begin() + static_cast<std::ptrdiff_t>(i + n));
        i += n;
        outLeft_ -= n;
        if (outLeft_ == 0) {
          // The data-out phase byte was queued before execution, so a failure here reaches the
          // host only through the status block.
          run(out_, 0);
          stage_ = 3;
        }
        break;
      }
      default: return {0, base::Error("simpipe: write while status is due")};
    }
  }
  return {static_cast<int>(buf.size()), std::nullopt};
}

PipeResult SimPipe::Read(std::span<uint8_t> buf) {
  // Status is built on the read after the one that took the last byte, so no single read mixes
  // data with status.
  if (replyPos_ == reply_.size()) {
    reply_.clear();
    replyPos_ = 0;
    if (stage_ == 3) {
      status();
      stage_ = 0;
    }
  }
  if (replyPos_ == reply_.size()) return {0, base::Error("multiple Read calls return no data or error")};
  const size_t n = std::min(reply_.size() - replyPos_, buf.size());
  if (n > 0) std::memcpy(buf.data(), reply_.data() + replyPos_, n);
  replyPos_ += n;
  return {static_cast<int>(n), std::nullopt};
}

std::unique_ptr<Device> NewSimulatedScanner(std::shared_ptr<Sim> sim) {
  if (!sim) sim = NewSim(ModelLS40.value());
  return NewUSBDevice(std::make_unique<SimPipe>(std::move(sim)), "USB (simulated LS-40)");
}

}  // namespace pelorin::coolscan
