/*
 * Holds the working parts of requests and replies: header lookup, limited body reads, target and
 * query parsing, and a reply kept in memory. Body bytes go from the source through readRaw, which
 * serves put-back bytes first, to Body::Read, which counts them against the limit. RunInProcess
 * joins these pieces for a call without a socket.
 */
#include "http/request.h"

#include <algorithm>
#include <cstring>

#include "base/format.h"
#include "http/url.h"

namespace pelorin::http {

const base::Error ErrBodyTooLarge = base::Error::Sentinel("http: request body too large");

namespace {
// Folds ASCII letters alone, whatever the locale; other bytes must match exactly.
bool foldEq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}
}  // namespace

std::string Headers::Get(std::string_view name) const {
  for (auto& [k, v] : pairs_) {
    if (foldEq(k, name)) return v;
  }
  return {};
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(pairs_.begin(), pairs_.end(), [&](auto& p) { return foldEq(p.first, name); });
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (auto& [k, v] : pairs_) {
    if (foldEq(k, name)) out.push_back(v);
  }
  return out;
}

// Removes every spelling of the name first, so one pair remains, and it moves to the end of the
// order.
void Headers::Set(std::string_view name, std::string_view value) {
  Del(name);
  Add(name, value);
}

void Headers::Add(std::string_view name, std::string_view value) { pairs_.emplace_back(name, value); }

void Headers::Del(std::string_view name) {
  std::erase_if(pairs_, [&](auto& p) { return foldEq(p.first, name); });
}

size_t StringBody::Read(char* buf, size_t n) {
  size_t k = std::min(n, bytes_.size() - pos_);
  std::memcpy(buf, bytes_.data() + pos_, k);
  pos_ += k;
  return k;
}

// One call never mixes the two origins: with 3 bytes put back and n = 10 it returns 3. A short
// count therefore doesn't mean the end; only 0 does.
size_t Request::readRaw(char* buf, size_t n) {
  if (n == 0) return 0;
  if (!prefix_.empty()) {
    size_t k = std::min(n, prefix_.size());
    std::memcpy(buf, prefix_.data(), k);
    prefix_.erase(0, k);
    return k;
  }
  if (!source_) return 0;
  return source_->Read(buf, n);
}

size_t Body::Read(char* buf, size_t n) {
  if (n == 0) return 0;
  // Reaching the limit is not yet an error. With limit 1000, a body of exactly 1000 bytes probes,
  // gets 0 and ends normally; one of 1001 throws.
  if (consumed_ >= limit_) {
    // Anything beyond the limit is an error; look for one more byte.
    char probe;
    if (req_->readRaw(&probe, 1) == 0) return 0;
    // The probed byte goes back so that the shared position stays right for a later reader.
    req_->PutBack(std::string_view(&probe, 1));
    if (req_->source_) req_->source_->TooLarge();
    throw ErrBodyTooLarge;
  }
  uint64_t room = limit_ - consumed_;
  size_t want = static_cast<size_t>(std::min<uint64_t>(n, room));
  size_t k = req_->readRaw(buf, want);
  consumed_ += k;
  return k;
}

std::string Body::ReadAll() {
  std::string out;
  char buf[16384];
  for (;;) {
    size_t k = Read(buf, sizeof buf);
    if (k == 0) return out;
    out.append(buf, k);
  }
}

std::string Request::PathValue(std::string_view name) const {
  auto it = pathValues_.find(name);
  return it == pathValues_.end() ? std::string() : it->second;
}

std::string Request::Query(std::string_view name) const {
  // Parsed on first use and kept, so a change to rawQuery after that isn't seen.
  if (!query_) query_ = std::make_unique<std::map<std::string, std::string>>(ParseQuery(rawQuery));
  auto it = query_->find(std::string(name));
  return it == query_->end() ? std::string() : it->second;
}

bool Request::HasQuery(std::string_view name) const {
  if (!query_) query_ = std::make_unique<std::map<std::string, std::string>>(ParseQuery(rawQuery));
  return query_->count(std::string(name)) > 0;
}

void PlainError(Reply& w, std::string_view text, int status) {
  Headers& h = w.Header();
  // A length set earlier would belong to a different body.
  h.Del("Content-Length");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string body(text);
  body.push_back('\n');
  w.Write(body);
}

void Recorder::WriteHeader(int status) {
  if (status_ == 0) status_ = status;
}

bool Recorder::Write(std::string_view bytes) {
  if (status_ == 0) status_ = 200;
  body_.append(bytes);
  return true;
}

void SetTarget(Request& req, std::string_view target) {
  if (target.empty() || target[0] != '/') throw base::Errorf("malformed request target %q", target);
  size_t q = target.find('?');
  std::string_view p = target.substr(0, q);
  // The query is cut off before unescaping, so an escaped "?" stays in the path: "/a%3Fb?c=1"
  // gives path "/a?b" and query "c=1". Both checks throw before any field is assigned, leaving req
  // as it was.
  auto unescaped = PathUnescape(p);
  if (!unescaped) throw base::Errorf("invalid URL escape in %q", p);
  req.target = std::string(target);
  req.rawPath = std::string(p);
  req.path = std::move(*unescaped);
  req.rawQuery = q == std::string_view::npos ? std::string() : std::string(target.substr(q + 1));
}

Recorder RunInProcess(const Handler& h, Request req, std::string body) {
  if (req.rawPath.empty()) SetTarget(req, req.target.empty() ? "/" : req.target);
  if (req.method.empty()) req.method = "GET";
  req.remoteAddr = "127.0.0.1:0";
  // The size must be taken before the next line moves the body away.
  req.contentLength = static_cast<int64_t>(body.size());
  req.SetBodySource(std::make_shared<StringBody>(std::move(body)));
  Recorder rec;
  h(rec, req);
  return rec;
}

}  // namespace pelorin::http
