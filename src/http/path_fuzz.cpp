// Path cleaning, unescaping, query parsing and route matching on arbitrary
// bytes, with the invariants they promise.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "http/router.h"
#include "http/url.h"

using namespace pelorin::http;

// A broken invariant aborts the process, which the fuzzer reports; a finished input returns 0.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string in(reinterpret_cast<const char*>(data), size);
  std::string clean = CleanPath(in);
  if (clean.empty() || clean[0] != '/') std::abort();
  if (CleanPath(clean) != clean) std::abort();  // cleaning is idempotent
  if (auto u = PathUnescape(in)) {
    // An escape such as "%41" shrinks from three bytes to one, so the result can't be longer than
    // the input.
    if (u->size() > in.size()) std::abort();
    if (PathUnescape(PathEscape(*u)) != *u) std::abort();
  }
  (void)ParseQuery(in);
  std::string h, p;
  (void)SplitHostPort(in, h, p);

  // Built on the first input and then reused, so every input meets the same routes.
  static Router* router = [] {
    auto* r = new Router;
    for (auto pat : {"/", "GET /api/frames/{id}", "/api/frames/{id}/raw/{name}", "/static/", "/b/{b}/o/{rest...}",
                     "/a/{$}", "POST /api/rolls/{id}"})
      r->Handle(pat, [](Reply& w, Request& req) { w.Write(req.PathValue("id") + req.PathValue("name")); });
    return r;
  }();
  Request req;
  req.method = size > 0 && (data[0] & 1) ? "POST" : "GET";
  try {
    // The leading "/" rules out the error for targets that aren't paths; what remains is a bad
    // escape, which is a valid outcome.
    SetTarget(req, "/" + in);
  } catch (const pelorin::base::Error&) {
    return 0;
  }
  Recorder rec;
  router->Serve(rec, req);
  int code = rec.Code();
  if (code != 200 && code != 301 && code != 404) std::abort();
  return 0;
}
