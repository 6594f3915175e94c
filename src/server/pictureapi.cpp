// Picture endpoints: thumbnail, render, proxy, originals and export.
//
// Every picture reply of a frame is tagged; the tags are built from the
// counters that change with what the picture shows (the frame's "rev", the
// proxy key of "srcRev" and the roll's "flatRev") and end with the frame's
// capture time, since a frame made after a delete can reuse the id.
#include "server/pictureapi.h"

#include <charconv>
#include <cstdint>
#include <string>

#include "base/error.h"
#include "base/file.h"
#include "base/format.h"
#include "http/files.h"
#include "imgproc/encode.h"
#include "imgproc/half.h"
#include "server/api.h"
#include "server/app.h"
#include "server/export.h"
#include "server/frameapi.h"
#include "server/routes.h"

namespace pelorin::server {

bool etagged(http::Reply& w, http::Request& r, std::string_view tag) {
  std::string quoted;
  quoted.reserve(tag.size() + 2);
  quoted.append("\"").append(tag).append("\"");
  w.Header().Set("ETag", quoted);
  w.Header().Set("Cache-Control", "private, max-age=0, must-revalidate");
  if (r.header.Get("If-None-Match") != quoted) return false;
  w.WriteHeader(304);
  return true;
}

std::string frameTag(const library::Frame& f, std::string_view tag) {
  return base::Sprintf("%s-%d", tag, f.captured.UnixNano());
}

bool servePreview(App& a, http::Reply& w, Preview which, const library::Frame& f) {
  if (!f.offline) return false;
  const std::string name = f.id + (which == Preview::thumb ? ".jpg" : "-view.jpg");
  std::string bytes;
  try {
    bytes = base::ReadFile(a.Lib->ThumbDir(f.rollId) + "/" + name);
  } catch (const base::Error&) {
    fail(w, 404, "no preview kept for this archived frame");
    return true;
  }
  w.Header().Set("Content-Type", "image/jpeg");
  w.Header().Set("X-Archived", "1");
  w.Write(bytes);
  return true;
}

std::optional<std::string> attachment(std::string_view name) {
  std::string quoted;
  std::string encoded;
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f) return std::nullopt;
    if (c == '\\' || c == '"') quoted += '\\';
    quoted += static_cast<char>(c);
    const bool attrChar = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                          std::string_view("!#$&+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
    if (attrChar) {
      encoded += static_cast<char>(c);
    } else {
      encoded += base::Sprintf("%%%02X", static_cast<unsigned>(c));
    }
  }
  return "attachment; filename=\"" + quoted + "\"; filename*=UTF-8''" + encoded;
}

namespace {

// The render's long edge when none or an unusable one is asked for.
constexpr int kRenderEdge = 2000;


// The name of the colour space a render is made in: the requested one when
// it is known, else "srgb" (as the renderer falls back). The tag must name
// what was rendered, never arbitrary query text.
std::string renderedSpace(const std::string& cs) { return imgproc::Spaces.contains(cs) ? cs : "srgb"; }

void answerJPEG(http::Reply& w, const std::string& bytes) {
  w.Header().Set("Content-Type", "image/jpeg");
  w.Write(bytes);
}

void hThumb(App& a, http::Reply& w, http::Request& r) {
  auto f = frame(a, w, r);
  if (!f) return;
  if (servePreview(a, w, Preview::thumb, *f)) return;
  if (etagged(w, r, frameTag(*f, base::Sprintf("t%d-%s", f->rev, a.Cache().proxyKey(*f))))) return;
  std::string bytes;
  try {
    bytes = a.Cache().Thumb(*f);
  } catch (const std::exception& e) {
    fail(w, 500, e);
    return;
  }
  answerJPEG(w, bytes);
}

void hRender(App& a, http::Reply& w, http::Request& r) {
  auto f = frame(a, w, r);
  if (!f) return;
  const int64_t size = base::Atoi(r.Query("size")).value_or(0);
  const std::string cs = renderedSpace(r.Query("cs"));
  if (servePreview(a, w, Preview::view, *f)) return;
  const int edge = size >= 1 && size <= kRenderEdge ? static_cast<int>(size) : kRenderEdge;
  if (etagged(w, r, frameTag(*f, base::Sprintf("r%d-%d-%s-%s", f->rev, edge, cs, a.Cache().proxyKey(*f))))) return;
  std::string bytes;
  try {
    bytes = a.Cache().RenderJPEG(edge, cs, *f);
  } catch (const std::exception& e) {
    fail(w, 500, e);
    return;
  }
  answerJPEG(w, bytes);
}

void hProxy(App& a, http::Reply& w, http::Request& r) {
  auto f = frame(a, w, r);
  if (!f) return;
  if (f->offline) {
    fail(w, 409, "archived: bring the frame back to edit it");
    return;
  }
  if (etagged(w, r, frameTag(*f, a.Cache().proxyKey(*f)))) return;
  std::string bytes;
  try {
    bytes = imgproc::EncodeHalf(*a.Cache().Proxy(*f).first);
  } catch (const std::exception& e) {
    fail(w, 500, e);
    return;
  }
  w.Header().Set("Content-Type", "application/octet-stream");
  w.Write(bytes);
}

void hRawFile(App& a, http::Reply& w, http::Request& r) {
  auto f = frame(a, w, r);
  if (!f) return;
  std::string name = r.PathValue("name");
  if (auto slash = name.rfind('/'); slash != std::string::npos) name.erase(0, slash + 1);
  bool known = false;
  for (const auto& file : f->files) known = known || file.name == name;
  if (!known || name.empty()) {
    fail(w, 404, "no such file");
    return;
  }
  auto disposition = attachment(name);
  if (!disposition) {
    fail(w, 500, base::Sprintf("the file name %q can't be sent in a header", name));
    return;
  }
  w.Header().Set("Content-Disposition", *disposition);
  try {
    a.needRaw(*f);
  } catch (const std::exception& e) {
    w.Header().Del("Content-Disposition");
    fail(w, 500, e);
    return;
  }
  http::ServeFile(w, r, a.Lib->RawPath(*f, name));
}

void hExport(App& a, http::Reply& w, http::Request& r) {
  ExportRequest req;
  try {
    readBody(r, req);
  } catch (const base::Error& e) {
    fail(w, 400, e);
    return;
  }
  if (req.ids.empty()) {
    fail(w, 400, "nothing selected");
    return;
  }
  const std::shared_ptr<Job> job = a.Export(req);
  // The job is shared with the worker that runs it; read it through the
  // list, which copies under its lock.
  for (const Job& j : a.Jobs().snapshot()) {
    if (j.id == job->id) {
      writeJSON(w, j);
      return;
    }
  }
  fail(w, 500, "the export job left the job list");
}

}  // namespace

void pictureRoutes(App& a, const Handle& handle) {
  handle("GET /api/frames/{id}/thumb", [&a](http::Reply& w, http::Request& r) { hThumb(a, w, r); });
  handle("GET /api/frames/{id}/render", [&a](http::Reply& w, http::Request& r) { hRender(a, w, r); });
  handle("GET /api/frames/{id}/proxy", [&a](http::Reply& w, http::Request& r) { hProxy(a, w, r); });
  handle("GET /api/frames/{id}/raw/{name}", [&a](http::Reply& w, http::Request& r) { hRawFile(a, w, r); });
  handle("POST /api/export", [&a](http::Reply& w, http::Request& r) { hExport(a, w, r); });
}

}  // namespace pelorin::server
