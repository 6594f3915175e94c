// A request body source for tests that hands out at most step bytes per
// read, so multipart delimiters and headers fall across reads.
#pragma once

#include <algorithm>
#include <cstring>
#include <string>

#include "http/request.h"

namespace pelorin::http::testhelpers {

class Dribble final : public BodySource {
 public:
  Dribble(std::string b, size_t step) : b_(std::move(b)), step_(step) {}
  size_t Read(char* buf, size_t n) override {
    size_t k = std::min({n, step_, b_.size() - pos_});
    std::memcpy(buf, b_.data() + pos_, k);
    pos_ += k;
    return k;
  }

 private:
  std::string b_;
  size_t step_;
  size_t pos_ = 0;
};

}  // namespace pelorin::http::testhelpers
