// Picture replies of a frame: revalidation with ETags and the kept
// previews of frames whose originals are archived away. The handlers
// themselves (thumbnail, render, proxy, originals, export) are registered
// by pictureRoutes (api.h) and are not part of this header.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "http/request.h"
#include "library/records.h"

namespace pelorin::server {

class App;

// Tags the reply: "ETag" is tag in double quotes, "Cache-Control" is
// "private, max-age=0, must-revalidate". When the request's "If-None-Match"
// equals the quoted tag exactly, answers 304 without a body and returns
// true (the handler then stops); otherwise returns false.
bool etagged(http::Reply& w, http::Request& r, std::string_view tag);

// tag with "-" and the frame's "captured" time in Unix nanoseconds
// appended. Frame ids are reused after a delete, and a picture tag built
// only from counters would let a browser keep the deleted frame's picture;
// the capture time tells the two frames apart.
std::string frameTag(const library::Frame& f, std::string_view tag);

// Which kept preview of an offline frame: the thumbnail "<frame id>.jpg"
// or the larger view "<frame id>-view.jpg", both in the roll's thumbnail
// folder (Library::ThumbDir).
enum class Preview { thumb, view };

// For an offline frame: answers with the kept preview ("Content-Type"
// "image/jpeg", "X-Archived" "1"), or 404 "no preview kept for this
// archived frame", and returns true. For a frame that is not offline
// answers nothing and returns false.
bool servePreview(App& a, http::Reply& w, Preview which, const library::Frame& f);

// The "Content-Disposition" value of a download named name:
//   attachment; filename="<name, \ and " escaped>"; filename*=UTF-8''<name percent-encoded>
// or none when name holds a control character (it could end the header and
// start another one).
std::optional<std::string> attachment(std::string_view name);

}  // namespace pelorin::server
