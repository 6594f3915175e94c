/*
 * Performs one HTTPS GET on a libcurl easy handle and turns the outcome into a returned Fetched or
 * a thrown FetchFailed. The callbacks share one Transfer that lives on the stack of Fetch: headers
 * supply the status line, body chunks are counted and delivered, and progress calls poll the
 * context. The body callback can stop libcurl only through its return value, so it also sets a
 * flag, and Fetch reads the flags after curl_easy_perform to interpret the result code.
 */
#include "server/fetch.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace pelorin::server {

namespace {

struct Transfer {
  const base::Context* ctx;
  const FetchOptions* opt;
  Fetched* out;
  CURL* curl;
  int64_t taken = 0;
  bool refused = false;   // a status other than 200: stop without the body
  bool sinkStop = false;  // the sink asked to stop
  bool gotBody = false;
};

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  // Every response of a redirect chain starts with its status line.
  if (line.starts_with("HTTP/")) {
    size_t sp = line.find(' ');
    std::string_view rest = sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1);
    while (!rest.empty() && (rest.back() == '\r' || rest.back() == '\n' || rest.back() == ' ')) rest.remove_suffix(1);
    // Each later status line overwrites the one before, so the last response of a redirect chain
    // wins. "HTTP/1.1 404 Not Found\r\n" leaves "404 Not Found".
    t->out->statusLine.assign(rest);
  }
  return size * n;
}

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  long code = 0;
  curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &code);
  // Returning 0 for a non-empty chunk makes libcurl end with CURLE_WRITE_ERROR; refused lets Fetch
  // report the status instead of throwing.
  if (code != 200) {
    t->refused = true;
    return 0;
  }
  t->gotBody = true;
  // With limit 10, taken 8 and a chunk of 5, room is 2: two bytes are delivered and cut is set. A
  // chunk of exactly 2 fits and leaves cut false.
  int64_t room = t->opt->limit - t->taken;
  size_t take = len;
  if (int64_t(len) > room) {
    take = size_t(room < 0 ? 0 : room);
    t->out->cut = true;
  }
  if (take > 0) {
    std::string_view bytes(data, take);
    if (t->opt->sink) {
      if (!t->opt->sink(bytes)) {
        t->sinkStop = true;
        return 0;
      }
    } else {
      t->out->body.append(bytes);
    }
    t->taken += int64_t(take);
  }
  return t->out->cut ? 0 : len;
}

// A non-zero answer aborts the transfer, which then reaches the throw in Fetch.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return t->ctx->Done() ? 1 : 0;
}

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

Fetched Fetch(const base::Context& ctx, const std::string& url, const FetchOptions& opt) {
  globalInit();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> c(curl_easy_init(), curl_easy_cleanup);
  if (!c) throw FetchFailed("curl: out of memory", false);
  Fetched out;
  Transfer t{&ctx, &opt, &out, c.get()};
  char errbuf[CURL_ERROR_SIZE] = {};
  CURL* h = c.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  // Keeps libcurl from using signals for time-outs, which matters in a process with several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_USERAGENT, opt.userAgent.c_str());
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, long(std::chrono::duration_cast<std::chrono::milliseconds>(opt.timeout).count()));
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  // The system's CAs as a folder, so an extra CA file adds to them rather
  // than replacing them.
  curl_easy_setopt(h, CURLOPT_CAPATH, "/etc/ssl/certs");
  if (!opt.caFile.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, opt.caFile.c_str());
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  // libcurl calls onProgress only while NOPROGRESS is 0; without this line an ended context would
  // go unnoticed.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);

  CURLcode rc = curl_easy_perform(h);
  long code = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
  out.status = int(code);
  char* final = nullptr;
  if (curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &final) == CURLE_OK && final) out.finalURL = final;
  // A stop at the limit is a write error to libcurl but a valid, shortened answer here, so cut has
  // to be tested with rc.
  if (rc == CURLE_OK || t.refused || (rc == CURLE_WRITE_ERROR && out.cut)) {
    if (out.status != 200) {
      out.body.clear();
      return out;
    }
    if (rc == CURLE_OK || out.cut) return out;
  }
  std::string text = errbuf[0] ? errbuf : curl_easy_strerror(rc);
  if (t.sinkStop) text = "the body could not be stored";
  // midBody needs both a 200 and a chunk seen by onBody: a time-out before the first body byte
  // gives false, one after it true.
  throw FetchFailed("curl: " + text, out.status == 200 && t.gotBody);
}

}  // namespace pelorin::server
