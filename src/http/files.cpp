/*
 * Answers an HTTP request for one piece of content, deciding from its date and range headers
 * whether to send the whole, one slice or a bare status. ServeFile opens a path and hands
 * ServeContent the size, the modification time and a read callback, so ServeContent itself knows
 * nothing of disks. ServeContent settles the date conditions first, then the range, and copies the
 * body in chunks last, since the headers must be complete before WriteHeader. The functions share
 * no mutable state; what passes between the steps is in the reply's headers and in locals.
 */
#include "http/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <ctime>
#include <vector>

#include "base/format.h"

namespace pelorin::http {
namespace {

// Extension → content type. Texts carry their charset.
struct TypeEntry {
  const char* ext;
  const char* type;
};
// Keys are lower case and include the dot, because TypeByExtension lowers the extension before
// comparing. The search is linear, so the order of the rows does not matter.
constexpr TypeEntry kTypes[] = {
    {".avif", "image/avif"},
    {".css", "text/css; charset=utf-8"},
    {".gif", "image/gif"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".ico", "image/x-icon"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".js", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".md", "text/markdown; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".pdf", "application/pdf"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".tif", "image/tiff"},
    {".tiff", "image/tiff"},
    {".txt", "text/plain; charset=utf-8"},
    {".wasm", "application/wasm"},
    {".webp", "image/webp"},
    {".xml", "text/xml; charset=utf-8"},
    {".zip", "application/zip"},
};

struct Range {
  // length counts bytes from start. parseRange stores only ranges of at least one byte that lie
  // wholly inside the content.
  uint64_t start, length;
};

// Ok can come with an empty list: "bytes=" alone names no range, and the whole content is then
// sent.
enum class RangeResult { Ok, NoOverlap, Invalid };

// Parses "bytes=a-b,c-,-n" against a size, as Go's parseRange.
RangeResult parseRange(std::string_view s, uint64_t size, std::vector<Range>& out) {
  constexpr std::string_view kPrefix = "bytes=";
  if (s.substr(0, kPrefix.size()) != kPrefix) return RangeResult::Invalid;
  s.remove_prefix(kPrefix.size());
  bool noOverlap = false;
  auto trim = [](std::string_view v) {
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    return v;
  };
  auto number = [](std::string_view v, uint64_t& n) {
    // Nineteen digits always fit in 64 bits, so the sum below cannot wrap; a longer number is
    // refused even if it has leading zeros.
    if (v.empty() || v.size() > 19) return false;
    n = 0;
    for (char c : v) {
      if (c < '0' || c > '9') return false;
      n = n * 10 + static_cast<uint64_t>(c - '0');
    }
    return true;
  };
  while (true) {
    size_t comma = s.find(',');
    std::string_view ra = trim(s.substr(0, comma));
    if (!ra.empty()) {
      size_t dash = ra.find('-');
      if (dash == std::string_view::npos) return RangeResult::Invalid;
      std::string_view a = trim(ra.substr(0, dash)), b = trim(ra.substr(dash + 1));
      Range r{};
      if (a.empty()) {
        // "-n": the last n bytes.
        uint64_t n;
        if (!number(b, n)) return RangeResult::Invalid;
        if (n == 0) {
          noOverlap = true;
        } else {
          // A suffix longer than the content means all of it: with size 1000, "-5000" gives start
          // 0 and length 1000, while "-100" gives start 900.
          if (n > size) n = size;
          r.start = size - n;
          r.length = n;
          if (size == 0) noOverlap = true;
          else out.push_back(r);
        }
      } else {
        uint64_t start;
        if (!number(a, start)) return RangeResult::Invalid;
        // Checked before the end is parsed, so a range starting past the content counts as a miss
        // whatever follows the dash. It also guarantees size is at least 1 where size - 1 is
        // computed below.
        if (start >= size) {
          noOverlap = true;
        } else {
          r.start = start;
          if (b.empty()) {
            r.length = size - start;
          } else {
            uint64_t end;
            if (!number(b, end) || start > end) return RangeResult::Invalid;
            // The end is inclusive and is clamped to the last byte: "990-5000" of 1000 bytes
            // becomes 990 to 999, a length of 10.
            if (end >= size) end = size - 1;
            r.length = end - start + 1;
          }
          out.push_back(r);
        }
      }
    }
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
  // A missed range matters only when no other range hit; otherwise the ones that hit are used and
  // the miss is dropped.
  if (noOverlap && out.empty()) return RangeResult::NoOverlap;
  return RangeResult::Ok;
}

// Drops the fraction of a second. HTTP dates have whole seconds, so comparing finer times would
// make an unchanged file look newer than the date the client got from us.
int64_t unixSeconds(const base::Time& t) { return t.Sub(base::Time::FromUnix(0, 0)).count() / 1000000000; }

}  // namespace

std::string TypeByExtension(std::string_view name) {
  size_t dot = name.rfind('.');
  size_t slash = name.rfind('/');
  // A dot counts only in the last path segment: in "dir.d/noext" the dot comes before the slash,
  // so the name has no extension.
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    std::string ext(name.substr(dot));
    for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (auto& e : kTypes) {
      if (ext == e.ext) return e.type;
    }
  }
  return "application/octet-stream";
}

std::string FormatHTTPDate(const base::Time& t) {
  std::time_t secs = static_cast<std::time_t>(unixSeconds(t));
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

std::optional<base::Time> ParseHTTPDate(std::string_view s) {
  std::string text(s);
  // The formats are tried in turn, each on a fresh tm, so a failed attempt leaves nothing behind
  // for the next.
  for (const char* f : {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"}) {
    std::tm tm{};
    const char* end = strptime(text.c_str(), f, &tm);
    // The whole text must be used up, so trailing characters make the date invalid. timegm reads
    // the fields as UTC, whatever the local time zone. Empty text matches no format, so an absent
    // header gives nullopt and its condition is skipped.
    if (end && *end == '\0') return base::Time::FromUnix(timegm(&tm), 0);
  }
  return std::nullopt;
}

void ServeContent(Reply& w, Request& r, std::string_view name, const base::Time& modtime, uint64_t size,
                  const ReadAt& readAt) {
  bool getOrHead = r.method == "GET" || r.method == "HEAD";
  // A time in second 0 of the Unix epoch is treated like no time at all: no Last-Modified is sent
  // and no date condition applies.
  bool dated = !modtime.IsZero() && unixSeconds(modtime) != 0;
  int64_t mod = dated ? unixSeconds(modtime) : 0;
  // If-Unmodified-Since: 412 when the content changed after the date.
  if (dated && r.header.Get("If-Match").empty()) {
    if (auto ius = ParseHTTPDate(r.header.Get("If-Unmodified-Since"))) {
      if (mod > unixSeconds(*ius)) {
        w.WriteHeader(412);
        return;
      }
    }
  }
  if (dated) w.Header().Set("Last-Modified", FormatHTTPDate(modtime));
  // If-Modified-Since: 304 when not changed since the date.
  if (dated && getOrHead && r.header.Get("If-None-Match").empty()) {
    if (auto ims = ParseHTTPDate(r.header.Get("If-Modified-Since"))) {
      if (mod <= unixSeconds(*ims)) {
        // A 304 has no body, so headers the caller set to describe one are removed before the
        // status goes out.
        w.Header().Del("Content-Type");
        w.Header().Del("Content-Length");
        w.Header().Del("Content-Encoding");
        w.WriteHeader(304);
        return;
      }
    }
  }
  if (!w.Header().Has("Content-Type")) w.Header().Set("Content-Type", TypeByExtension(name));

  std::string range = r.header.Get("Range");
  // If-Range: a date that is not exactly the modification time (or an
  // entity tag that differs) means "send it all".
  if (!range.empty() && getOrHead) {
    std::string ir = r.header.Get("If-Range");
    if (!ir.empty()) {
      if (ir[0] == '"' || ir.substr(0, 2) == "W/") {
        std::string etag = w.Header().Get("ETag");
        // Only a strong tag equal to the reply's own ETag keeps the range. A weak tag does not
        // promise identical bytes, so a slice could not be joined to what the client already
        // holds.
        if (ir.substr(0, 2) == "W/" || etag.empty() || etag != ir) range.clear();
      } else {
        auto d = ParseHTTPDate(ir);
        if (!d || !dated || unixSeconds(*d) != mod) range.clear();
      }
    }
  } else {
    range.clear();
  }
  uint64_t start = 0, length = size;
  int status = 200;
  if (!range.empty()) {
    std::vector<Range> ranges;
    RangeResult rr = parseRange(range, size, ranges);
    if (rr != RangeResult::Ok) {
      if (rr == RangeResult::NoOverlap) w.Header().Set("Content-Range", base::Sprintf("bytes */%d", size));
      return PlainError(w, rr == RangeResult::NoOverlap ? "invalid range: failed to overlap" : "invalid range", 416);
    }
    // One range is served as 206; several are answered with the whole
    // content, which a client must accept.
    if (ranges.size() == 1) {
      start = ranges[0].start;
      length = ranges[0].length;
      status = 206;
      w.Header().Set("Content-Range", base::Sprintf("bytes %d-%d/%d", start, start + length - 1, size));
    }
  }
  w.Header().Set("Accept-Ranges", "bytes");
  w.Header().Set("Content-Length", std::to_string(length));
  w.WriteHeader(status);
  if (r.method == "HEAD") return;
  // At most 256 KiB is held at a time, whatever the content size. Empty content gives an empty
  // buffer, and the loop is then not entered.
  std::vector<char> buf(std::min<uint64_t>(length, 256 << 10));
  uint64_t off = start, left = length;
  while (left > 0) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(left, buf.size()));
    size_t got = readAt(off, buf.data(), want);
    if (got == 0) break;  // the content shrank; the short reply closes the connection
    // A failed write ends the copy at once; nothing more is read for that reply.
    if (!w.Write(std::string_view(buf.data(), got))) return;
    off += got;
    left -= got;
  }
}

void ServeFile(Reply& w, Request& r, const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == EACCES || errno == EPERM) return PlainError(w, "403 Forbidden", 403);
    if (errno == ENOENT || errno == ENOTDIR) return PlainError(w, "404 page not found", 404);
    return PlainError(w, "500 Internal Server Error", 500);
  }
  // Closes the descriptor on every return below and also when the read callback throws. It
  // outlives the ServeContent call, which the callback needs because it captured fd by value.
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{fd};
  struct stat st {};
  // Asks the open descriptor, not the path, so size and time belong to the very file that is read
  // even if the path is replaced meanwhile.
  if (fstat(fd, &st) != 0) return PlainError(w, "500 Internal Server Error", 500);
  if (!S_ISREG(st.st_mode)) return PlainError(w, "404 page not found", 404);
  base::Time mod = base::Time::FromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  ServeContent(w, r, path, mod, static_cast<uint64_t>(st.st_size), [fd](uint64_t off, char* buf, size_t n) {
    size_t done = 0;
    while (done < n) {
      // pread takes an explicit offset, so no file position has to be kept. It may return fewer
      // bytes than asked, hence the loop: a short count from the callback means end of file, not
      // an interrupted read.
      ssize_t k = pread(fd, buf + done, n - done, static_cast<off_t>(off + done));
      if (k < 0 && errno == EINTR) continue;
      if (k < 0) throw base::Wrap("read", base::ErrnoError(errno));
      if (k == 0) break;
      done += static_cast<size_t>(k);
    }
    return done;
  });
}

}  // namespace pelorin::http
