// The reply conventions of every HTTP handler, the panic layer, and the
// route table (App::Handler, in routes.cpp).
//
// JSON replies: success is writeJSON (status 200, Cache-Control "no-store",
// the value and one line end); failure is fail ({"error": text}, no cache
// header). Request bodies go through readBody: the first JSON value of at
// most 8 MiB, unknown keys ignored, key names matched without regard to
// letter case.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/log.h"
#include "http/request.h"

namespace pelorin::camera {
class Camera;
}

namespace pelorin::server {

class App;

// The answer of every operation without a result: {"ok":true}.
struct OKReply {
  bool ok = true;
  static const base::json::Record<OKReply>& JSONRecord();
};
extern const OKReply okReply;

// The largest request body readBody reads: 8 MiB.
inline constexpr uint64_t kMaxBody = uint64_t(8) << 20;

// The largest texts of rolls and frames taken from a request: notes up to
// 64 KiB, every other text (names, labels, each tag) up to 1 KiB, and at
// most 1000 tags on a frame. A recipe's own texts and numbers have the
// limits of neg/limits.h.
inline constexpr size_t kMaxNotes = size_t(64) << 10;
inline constexpr size_t kMaxText = size_t(1) << 10;
inline constexpr size_t kMaxTags = 1000;

// Sets Content-Type "application/json", writes the status and
// {"error": text} with a line end. No cache header.
void fail(http::Reply& w, int status, std::string_view text);
inline void fail(http::Reply& w, int status, const std::exception& err) { fail(w, status, err.what()); }

// Writes already encoded JSON as a success: Content-Type
// "application/json", Cache-Control "no-store", status 200, text, "\n".
void writeJSONText(http::Reply& w, std::string_view text);

// Writes value as a JSON success reply. A value that cannot be encoded
// (NaN, Inf) is logged and answered 500 {"error": the encoder's text}:
// never an empty success.
template <class T>
void writeJSON(http::Reply& w, const T& value, unsigned options = 0) {
  std::string text;
  try {
    text = base::json::Marshal(value, options);
  } catch (const base::Error& e) {
    base::Logf("writeJSON: %v", e);
    fail(w, 500, e);
    return;
  }
  writeJSONText(w, text);
}

// The first JSON value of the body, read up to kMaxBody bytes (a longer
// body is cut there and so fails to decode). Throws the decoder's
// base::Error ("EOF" for an empty body). Values of the wrong type leave
// their fields alone, the other keys are applied, and the first type error
// is thrown at the end.
std::string readBodyText(http::Request& r);
// The body's first limit bytes (a longer body is cut there). Throws what
// the transport's read throws.
std::string readBodyUpTo(http::Request& r, uint64_t limit);
template <class T>
void readBody(http::Request& r, T& dst) {
  std::string text = readBodyText(r);
  base::json::Unmarshal(text, dst);
}

// The connected camera; with none, answers 409 "camera not connected" and
// returns null, and the caller stops.
std::shared_ptr<camera::Camera> needCam(App& a, http::Reply& w);

// The panic layer: sets Cache-Control "no-cache" on every path outside
// "/api/" before calling next. An exception escaping next is answered 500
// "internal error: <text>" as plain text (the status only takes effect when
// nothing was written yet; otherwise the text is appended) and printed as
// one line "panic: <path> <text>" on standard output.
http::Handler logRecover(http::Handler next);

// The 501 answer of a route whose subsystem comes later:
// {"error": "<METHOD path> isn't built yet"}.
http::Handler notBuilt(std::string pattern);

}  // namespace pelorin::server
