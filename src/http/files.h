// Serving files: from disk (originals) and from memory (the embedded
// browser files). Content type from the name's extension (no sniffing),
// Last-Modified, If-Modified-Since, If-Unmodified-Since, single byte ranges
// with If-Range, and 416 for ranges that miss the content. A folder is
// answered 404, never listed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/time.h"
#include "http/request.h"

namespace pelorin::http {

// The content type for a file name's extension (case-insensitive), or
// "application/octet-stream" for an unknown one.
std::string TypeByExtension(std::string_view name);

// HTTP dates ("Mon, 02 Jan 2006 15:04:05 GMT"; also the RFC 850 and
// asctime forms when parsing).
std::string FormatHTTPDate(const base::Time& t);
std::optional<base::Time> ParseHTTPDate(std::string_view s);

// Reads up to n bytes at offset into buf; returns how many (short only at
// the end). Throws base::Error on failure.
using ReadAt = std::function<size_t(uint64_t offset, char* buf, size_t n)>;

// Answers a GET or HEAD for content of the given size. name gives the
// content type when none is set; a zero modtime sends no Last-Modified and
// skips the date conditions.
void ServeContent(Reply& w, Request& r, std::string_view name, const base::Time& modtime, uint64_t size,
                  const ReadAt& readAt);

// Serves the regular file at path: 404 "404 page not found" when it does
// not exist or is a folder, 403 "403 Forbidden" when it cannot be read.
void ServeFile(Reply& w, Request& r, const std::string& path);

}  // namespace pelorin::http
