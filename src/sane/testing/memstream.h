// In-memory streams for tests and fuzz targets: a daemon's replies as bytes,
// and the bytes the client wrote.
#pragma once

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "sane/client.h"
#include "sane/wire.h"

namespace pelorin::sane::testing {

// Builds big-endian words and SANE strings.
struct Bytes {
  std::string b;
  Bytes& W(uint32_t w) {
    b += static_cast<char>(w >> 24);
    b += static_cast<char>(w >> 16);
    b += static_cast<char>(w >> 8);
    b += static_cast<char>(w);
    return *this;
  }
  Bytes& S(const std::string& s) {
    W(static_cast<uint32_t>(s.size() + 1));
    b += s;
    b += '\0';
    return *this;
  }
  Bytes& Raw(const std::string& s) {
    b += s;
    return *this;
  }
};

// Serves fixed reply bytes, a few at a time, and records what is written.
class MemStream : public Stream {
 public:
  explicit MemStream(std::string in, size_t chunk = 7) : in_(std::move(in)), chunk_(chunk) {}
  size_t Read(void* p, size_t n) override {
    size_t k = std::min({n, in_.size() - pos_, chunk_});
    std::memcpy(p, in_.data() + pos_, k);
    pos_ += k;
    return k;
  }
  void Write(const void* p, size_t n) override { out->append(static_cast<const char*>(p), n); }
  std::shared_ptr<std::string> out = std::make_shared<std::string>();

 private:
  std::string in_;
  size_t pos_ = 0;
  size_t chunk_;
};

// A dialer that hands out the given streams in order (control connection
// first, then data connections); the hosts and ports asked for are kept.
struct Script {
  explicit Script(std::vector<std::string> s) : streams(std::move(s)) {}
  std::vector<std::string> streams;
  std::vector<std::shared_ptr<std::string>> written;
  std::vector<std::string> dialed;
  Client::Dialer Dialer() {
    return [this](const base::Context&, const std::string& host, const std::string& port) {
      dialed.push_back(JoinHostPort(host, port));
      if (dialed.size() > streams.size()) throw base::Error("connection refused");
      auto s = std::make_unique<MemStream>(streams[dialed.size() - 1]);
      written.push_back(s->out);
      return std::unique_ptr<Stream>(std::move(s));
    };
  }
};

// The INIT reply of a good daemon.
inline Bytes InitOK() { return Bytes().W(0).W(0x01000003); }

}  // namespace pelorin::sane::testing
