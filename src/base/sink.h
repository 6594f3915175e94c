// Byte sinks: the destination of encoders and export writers.
//
// A Sink takes bytes and can be flushed. Failures are thrown as base::Error.
// BufferedSink collects bytes in a buffer of a given size in front of
// another sink; once the destination has failed, that first error sticks:
// every later Write, WriteByte or Flush throws it again without touching the
// destination, so an encoder that writes on after a failure reports the
// error that mattered.
//
// Ownership: a BufferedSink refers to its destination, which must outlive
// it. Sinks are not safe for concurrent use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace pelorin::base {

class Sink {
 public:
  virtual ~Sink() = default;
  // Writes all of bytes or throws.
  virtual void Write(std::string_view bytes) = 0;
  // Writes one byte; the default goes through Write.
  virtual void WriteByte(uint8_t b);
  // Pushes buffered bytes on to their destination; the default does nothing.
  virtual void Flush() {}
};

// Appends to a string owned by the caller (which must outlive the sink).
class StringSink final : public Sink {
 public:
  explicit StringSink(std::string& out) : out_(out) {}
  void Write(std::string_view bytes) override { out_.append(bytes); }
  void WriteByte(uint8_t b) override { out_.push_back(static_cast<char>(b)); }

 private:
  std::string& out_;
};

// Writes to an open file descriptor (not owned, not closed). Short writes
// are retried; EINTR is retried; other failures throw ErrnoError.
class FDSink final : public Sink {
 public:
  explicit FDSink(int fd) : fd_(fd) {}
  void Write(std::string_view bytes) override;

 private:
  int fd_;
};

// A write buffer of Size() bytes in front of dst. Bytes reach dst when the
// buffer is full and on Flush; Flush also flushes dst.
class BufferedSink final : public Sink {
 public:
  // size must be at least 1.
  BufferedSink(Sink& dst, size_t size);
  void Write(std::string_view bytes) override;
  void WriteByte(uint8_t b) override {
    if (n_ < buf_.size() && !err_) {
      buf_[n_++] = static_cast<char>(b);
      return;
    }
    writeByteSlow(b);
  }
  void Flush() override;
  size_t Size() const { return buf_.size(); }
  // Bytes waiting in the buffer.
  size_t Buffered() const { return n_; }
  // True once the destination has failed.
  bool Failed() const { return static_cast<bool>(err_); }

 private:
  void writeByteSlow(uint8_t b);
  void drain();  // writes the buffer to dst; records and throws a failure
  [[noreturn]] void rethrow() const;

  Sink& dst_;
  std::vector<char> buf_;
  size_t n_ = 0;
  std::exception_ptr err_;  // the first failure, thrown again as it came
};

}  // namespace pelorin::base
