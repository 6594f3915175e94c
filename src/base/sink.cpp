/*
 * Moves bytes to a file descriptor or, through a fixed-size buffer, to another sink. Buffered
 * bytes leave through drain, and a base::Error from the destination is stored in err_, which the
 * write and flush paths check before doing anything else.
 */
#include "base/sink.h"

#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstring>

namespace pelorin::base {

void Sink::WriteByte(uint8_t b) {
  const char c = static_cast<char>(b);
  Write(std::string_view(&c, 1));
}

void FDSink::Write(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw ErrnoError(errno);
    }
    // write may accept only part of the bytes, so the loop goes on with the rest.
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

BufferedSink::BufferedSink(Sink& dst, size_t size) : dst_(dst), buf_(size) { assert(size >= 1); }

void BufferedSink::rethrow() const {
  std::rethrow_exception(err_);
}

void BufferedSink::drain() {
  if (n_ == 0) return;
  try {
    dst_.Write(std::string_view(buf_.data(), n_));
  } catch (const Error&) {
    err_ = std::current_exception();
    throw;
  }
  n_ = 0;
}

void BufferedSink::writeByteSlow(uint8_t b) {
  if (err_) rethrow();
  // With no error stored, the buffer is full here; draining it makes room for b.
  drain();
  buf_[n_++] = static_cast<char>(b);
}

void BufferedSink::Write(std::string_view bytes) {
  if (err_) rethrow();
  while (!bytes.empty()) {
    // With a buffer of 4 holding 1 byte, a 9-byte write copies 3, drains, then passes the
    // remaining 6 straight on.
    if (n_ == 0 && bytes.size() >= buf_.size()) {
      // Large writes go straight through when nothing is waiting.
      try {
        dst_.Write(bytes);
      } catch (const Error&) {
        err_ = std::current_exception();
        throw;
      }
      return;
    }
    const size_t take = std::min(buf_.size() - n_, bytes.size());
    std::memcpy(buf_.data() + n_, bytes.data(), take);
    n_ += take;
    bytes.remove_prefix(take);
    if (n_ == buf_.size()) drain();
  }
}

void BufferedSink::Flush() {
  if (err_) rethrow();
  drain();
  try {
    dst_.Flush();
  } catch (const Error&) {
    err_ = std::current_exception();
    throw;
  }
}

}  // namespace pelorin::base
