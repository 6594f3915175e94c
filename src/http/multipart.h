// A streaming multipart/form-data reader: one part at a time, its content
// pulled in pieces, so a file of any size passes with a fixed amount of
// memory (a 64 KiB window plus the delimiter).
//
// The reader refers to the Body it reads from, which must outlive it; the
// Body's limit bounds the whole upload.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "base/error.h"
#include "http/request.h"

namespace pelorin::http {

extern const base::Error ErrNotMultipart;      // "request Content-Type isn't multipart/form-data"
extern const base::Error ErrMissingBoundary;   // "no multipart boundary param in Content-Type"

// A media type and its parameters as in a Content-Type or
// Content-Disposition field: the type in lower case, parameter names in
// lower case, quoted values unquoted, RFC 2231 "name*" values (UTF-8 or
// US-ASCII, with "name*0", "name*1" continuations) decoded. nullopt when
// the text is malformed.
struct MediaType {
  std::string type;
  std::map<std::string, std::string> params;
};
bool ParseMediaType(std::string_view text, MediaType& out);

// The boundary of a multipart/form-data request; throws ErrNotMultipart or
// ErrMissingBoundary.
std::string MultipartBoundary(const Request& r);

struct Part {
  Headers header;
  std::string formName;  // the "name" of a form-data disposition
  // The "filename" parameter (or its RFC 2231 form) reduced to its last
  // path element ("a/b/c.jpg" gives "c.jpg"); "" when absent.
  std::string fileName;
};

class MultipartReader {
 public:
  MultipartReader(Body& body, std::string boundary);

  // Moves to the next part (skipping what is left of the current one).
  // False after the closing boundary. Throws base::Error on a malformed or
  // cut stream ("multipart: ...").
  bool NextPart(Part& part);
  // Up to n bytes of the current part's content; 0 at its end.
  size_t Read(char* buf, size_t n);

  // Part headers larger than this are refused.
  static constexpr size_t kMaxPartHeader = 64 << 10;

 private:
  // Reads more of the body into the window; false at its end.
  bool fill();
  void consume(size_t n) { pos_ += n; }
  std::string_view window() const { return std::string_view(buf_).substr(pos_); }

  Body& body_;
  std::string dashBoundary_;  // "--" + boundary
  std::string delim_;         // "\r\n--" + boundary
  std::string buf_;
  size_t pos_ = 0;
  bool eof_ = false;
  enum class State { Start, InPart, AfterDelimiter, Done } state_ = State::Start;
};

// The last element of a slash-separated path as Go's filepath.Base gives it
// ("" gives ".", "///" gives "/").
std::string BaseName(std::string_view path);

}  // namespace pelorin::http
