/*
 * Lets a phone on the local network use a small part of the app. App::SetRemote saves the settings
 * and starts a second HTTP server that puts remoteAuth in front of the app's own handler;
 * App::remoteInfo builds the pairing link, which qrPNG draws as a QR code. Opening the link trades
 * its token for a cookie, and later requests must pass the cookie check, the route list and, for
 * edits, a check of the body. The settings are guarded by cfgMu and the running server by
 * remoteMu_; the code here takes them one after the other, never nested.
 */
#include "server/remote.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <png.h>
#include <qrencode.h>
#include <sys/random.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <utility>

#include "base/error.h"
#include "base/format.h"
#include "base/json.h"
#include "base/log.h"
#include "base/lower.h"
#include "http/server.h"
#include "server/api.h"
#include "server/app.h"
#include "server/routes.h"

namespace pelorin::server {

using namespace std::chrono_literals;

namespace {

// Longest body in bytes accepted for a phone's edit of a frame.
constexpr size_t kMaxPatch = 4096;
constexpr int kQRScale = 8;   // pixels per module
constexpr int kQRQuiet = 4;   // modules of white border
constexpr base::Duration kRemoteShutdown = 2s;
constexpr base::Duration kRemoteHeaderTimeout = 10s;

constexpr const char* kRemoteDisabled = "remote disabled";
constexpr const char* kStaleLink = "this pairing code is no longer valid — scan the QR code again";
constexpr const char* kNotPaired = "not paired — scan the QR code in Pelorin AI (Capture → Phone remote)";
constexpr const char* kNotOnList = "not available from the phone remote";
constexpr const char* kNoLAN = "no LAN address found — is this PC on Wi-Fi/Ethernet?";

// Fixed entries of the phone's route list: method and unescaped path.
struct RouteEntry {
  std::string_view method, path;
};
// Compared exactly, so a new entry opens precisely one method and path to paired phones. Paths
// that contain a frame id are decided in remoteAllowed, and "/" is redirected before the list is
// asked.
constexpr RouteEntry kPhoneRoutes[] = {
    {"GET", "/remote"},
    {"GET", "/remote.html"},
    {"GET", "/favicon.ico"},
    {"GET", "/api/state"},
    {"GET", "/api/events"},
    {"GET", "/api/rolls"},
    {"GET", "/api/frames"},
    {"GET", "/api/stocks"},
    {"GET", "/api/camera/live"},
    {"GET", "/api/camera/live.mjpg"},
    {"GET", "/api/camera/autocapture"},
    {"POST", "/api/camera/liveview"},
    {"POST", "/api/camera/capture"},
    {"POST", "/api/camera/af"},
    {"POST", "/api/camera/autoexpose"},
    {"POST", "/api/camera/autocapture"},
};

// 303 makes the browser follow with a GET. The header has to be set before WriteHeader sends the
// status.
void redirect303(http::Reply& w, std::string_view to) {
  w.Header().Set("Location", to);
  w.WriteHeader(303);
}

// The value of the first cookie called name in the Cookie headers, as Go's
// Request.Cookie finds it: pairs split at ";", spaces trimmed, one pair of
// surrounding double quotes dropped from the value.
bool cookieValue(const http::Request& r, std::string_view name, std::string& out) {
  for (const std::string& line : r.header.Values("Cookie")) {
    std::string_view rest = line;
    while (!rest.empty()) {
      size_t semi = rest.find(';');
      // Without a ";" semi is npos and substr takes all that is left; rest is then emptied, which
      // ends the loop.
      std::string_view part = rest.substr(0, semi);
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
      while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.remove_suffix(1);
      size_t eq = part.find('=');
      if (eq == std::string_view::npos || part.substr(0, eq) != name) continue;
      std::string_view v = part.substr(eq + 1);
      // The length check keeps a value that is a single quote character from being taken for an
      // empty quoted one.
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      out.assign(v);
      return true;
    }
  }
  return false;
}

// The private ranges 10.x.x.x, 172.16 to 172.31 and 192.168.x.x. The mask covers the middle one:
// 20 & 0xF0 is 16 and matches, 32 & 0xF0 is 32 and doesn't.
bool privateV4(const std::array<uint8_t, 4>& ip) {
  return ip[0] == 10 || (ip[0] == 172 && (ip[1] & 0xF0) == 16) || (ip[0] == 192 && ip[1] == 168);
}

}  // namespace

// 16 random bytes as 32 lowercase hex digits, which fit into a link and a cookie without escaping.
// Throws when the system gives no random bytes, so a weaker token is never returned.
std::string newToken() {
  uint8_t buf[16];
  size_t got = 0;
  while (got < sizeof buf) {
    // The call may deliver fewer bytes than asked for or be interrupted by a signal, so it is
    // repeated until the buffer is full.
    ssize_t n = getrandom(buf + got, sizeof buf - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw base::Errorf("random source: %s", std::strerror(errno));
    }
    got += size_t(n);
  }
  static const char* const hex = "0123456789abcdef";
  std::string out;
  for (uint8_t b : buf) {
    out.push_back(hex[b >> 4]);
    out.push_back(hex[b & 15]);
  }
  return out;
}

std::string pickLANAddress(const std::vector<InterfaceAddr>& addrs) {
  static constexpr std::string_view kVirtual[] = {"vethernet", "wsl", "virtual", "docker", "vmware", "vbox"};
  std::string best;
  int bestScore = 0;
  for (const auto& a : addrs) {
    if (!a.up || a.loopback || !privateV4(a.ip)) continue;
    int score = a.ip[0] == 192 ? 3 : a.ip[0] == 10 ? 2 : 1;
    std::string lower = base::ToLower(a.name);
    for (auto v : kVirtual) {
      if (lower.find(v) != std::string::npos) {
        score -= 2;
        break;
      }
    }
    // The test for empty is needed because a score can be below the initial 0: a 172.17 address on
    // "docker0" gets 1 - 2 = -1 and must still win when it is the only one.
    if (best.empty() || score > bestScore) {
      best = base::Sprintf("%d.%d.%d.%d", a.ip[0], a.ip[1], a.ip[2], a.ip[3]);
      bestScore = score;
    }
  }
  return best;
}

// Returns "" when the interfaces can't be listed, which remoteInfo treats like having no suitable
// address.
std::string lanIP() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return "";
  std::vector<InterfaceAddr> addrs;
  for (ifaddrs* it = list; it; it = it->ifa_next) {
    // getifaddrs also lists interfaces without an address, with a null ifa_addr.
    if (!it->ifa_addr || !it->ifa_name) continue;
    InterfaceAddr a;
    a.name = it->ifa_name;
    a.up = (it->ifa_flags & IFF_UP) != 0;
    a.loopback = (it->ifa_flags & IFF_LOOPBACK) != 0;
    if (it->ifa_addr->sa_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
      // The address is stored in network byte order, so a plain copy puts its first number into
      // ip[0], where the range checks expect it.
      std::memcpy(a.ip.data(), &sin->sin_addr, 4);
    } else if (it->ifa_addr->sa_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(it->ifa_addr);
      // A mapped address holds the IPv4 one in its last 4 of 16 bytes; other IPv6 addresses are
      // skipped.
      if (!IN6_IS_ADDR_V4MAPPED(&sin6->sin6_addr)) continue;
      std::memcpy(a.ip.data(), sin6->sin6_addr.s6_addr + 12, 4);
    } else {
      continue;
    }
    addrs.push_back(std::move(a));
  }
  freeifaddrs(list);
  return pickLANAddress(addrs);
}

// Beyond the fixed list only a frame's thumbnail and rendering (GET) and the frame itself (PATCH)
// are open. The tail is compared whole: "/api/frames/x/raw/y" has the tail "raw/y" and is refused.
bool remoteAllowed(std::string_view method, std::string_view path) {
  for (const auto& e : kPhoneRoutes) {
    if (e.method == method && e.path == path) return true;
  }
  constexpr std::string_view kFrames = "/api/frames/";
  if (!path.starts_with(kFrames)) return false;
  std::string_view rest = path.substr(kFrames.size());
  size_t slash = rest.find('/');
  std::string_view id = rest.substr(0, slash);
  std::string_view tail = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
  // The path is already unescaped, so a "%" left in the id would mean a doubly escaped one.
  // Neither it nor a backslash may reach later code that might read it as a separator.
  if (id.empty() || id.find('%') != std::string_view::npos || id.find('\\') != std::string_view::npos) return false;
  if (tail == "thumb" || tail == "render") return method == "GET";
  if (tail.empty()) return method == "PATCH";
  return false;
}

// Accepts a JSON object whose keys are all "heart" or "rating"; a single other key refuses the
// whole edit. Values are skipped unjudged and left to the real handler, and an empty object
// passes.
bool remotePatchBodyOK(std::string_view body) {
  if (body.size() > kMaxPatch) return false;
  try {
    base::json::Decoder d(base::json::detail::WholeValue(body));
    if (d.Peek() != base::json::Decoder::Kind::Object) return false;
    d.BeginObject();
    std::string_view key;
    while (d.NextKey(key)) {
      if (key != "heart" && key != "rating") return false;
      d.SkipValue();
    }
    return true;
  } catch (const base::Error&) {
    return false;
  }
}

bool remotePatchOK(http::Request& r) {
  std::string got;
  try {
    // One byte more than allowed, so that a body of 4097 bytes is noticed as too long and not
    // mistaken for one of 4096.
    got = readBodyUpTo(r, kMaxPatch + 1);
  } catch (const base::Error&) {
    return false;
  }
  if (!remotePatchBodyOK(got)) return false;
  // Checking has used up the body; without putting it back the handler behind would find nothing
  // to read.
  r.PutBack(got);
  return true;
}

// CRYPTO_memcmp takes the same time wherever the first difference lies, so the timing doesn't
// reveal how much of a guess was right. It reads the same count from both sides, hence the length
// test first.
bool sameSecret(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// The token is asked for on each request and not stored, so a new pairing shuts out old cookies at
// once, without a restart of the server.
http::Handler remoteAuth(std::function<std::string()> token, http::Handler next) {
  return [token = std::move(token), next = std::move(next)](http::Reply& w, http::Request& r) {
    const std::string tok = token();
    // Must come before the comparisons: sameSecret finds two empty strings equal, so with no token
    // set an empty cookie would pass.
    if (tok.empty()) return http::PlainError(w, kRemoteDisabled, 403);
    if (r.path == "/remote") {
      std::string t = r.Query("t");
      if (!t.empty()) {
        if (!sameSecret(t, tok)) return http::PlainError(w, kStaleLink, 403);
        // 180 days; no Domain and no Secure: the phone reaches this
        // machine by its LAN address over plain HTTP.
        w.Header().Add("Set-Cookie", std::string(kRemoteCookie) + "=" + tok +
                                         "; Path=/; Max-Age=15552000; HttpOnly; SameSite=Strict");
        // Sends the phone to the same page without "t", which takes the token out of the address
        // shown.
        return redirect303(w, "/remote");
      }
    }
    std::string cookie;
    if (!cookieValue(r, kRemoteCookie, cookie) || !sameSecret(cookie, tok)) {
      return http::PlainError(w, kNotPaired, 401);
    }
    if (r.path == "/") return redirect303(w, "/remote");
    // The body is read only once method and path are allowed, and only for PATCH.
    if (!remoteAllowed(r.method, r.path) || (r.method == "PATCH" && !remotePatchOK(r))) {
      return http::PlainError(w, kNotOnList, 403);
    }
    // The page is served under its file name. All three forms of the path are changed together so
    // that the code behind sees one consistent request; the query is kept.
    if (r.path == "/remote") {
      r.path = "/remote.html";
      r.rawPath = "/remote.html";
      r.target = r.rawQuery.empty() ? r.path : r.path + "?" + r.rawQuery;
    }
    next(w, r);
  };
}

// Draws text as a grayscale PNG. A code 29 modules wide becomes (29 + 2 * 4) * 8 = 296 pixels a
// side. Throws base::Error when the text can't be encoded or the PNG can't be written.
std::string qrPNG(std::string_view text) {
  // The encoder needs a zero-terminated string, which a string_view doesn't promise.
  std::string data(text);
  std::unique_ptr<QRcode, void (*)(QRcode*)> qr(QRcode_encodeString8bit(data.c_str(), 0, QR_ECLEVEL_M),
                                                QRcode_free);
  if (!qr) throw base::Errorf("qr code: %s", std::strerror(errno));
  const int modules = qr->width;
  const int side = (modules + 2 * kQRQuiet) * kQRScale;

  std::string out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (!png) throw base::Error("png: out of memory");
  png_infop info = png_create_info_struct(png);
  if (!info || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    throw base::Error("png: encoding failed");
  }
  png_set_write_fn(
      png, &out,
      [](png_structp p, png_bytep bytes, png_size_t n) {
        static_cast<std::string*>(png_get_io_ptr(p))->append(reinterpret_cast<const char*>(bytes), n);
      },
      nullptr);
  png_set_IHDR(png, info, uint32_t(side), uint32_t(side), 8, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  std::vector<uint8_t> row(size_t(side), 255);
  for (int y = 0; y < side; ++y) {
    // The first 32 pixels give -4 to -1, the white border; pixel 32 gives module 0.
    int my = y / kQRScale - kQRQuiet;
    for (int x = 0; x < side; ++x) {
      int mx = x / kQRScale - kQRQuiet;
      // Only the lowest bit of a module's byte tells dark from light; libqrencode uses the others
      // for its own marks.
      bool dark = my >= 0 && my < modules && mx >= 0 && mx < modules && (qr->data[my * modules + mx] & 1);
      row[size_t(x)] = dark ? 0 : 255;
    }
    png_write_row(png, row.data());
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

void hRemoteQR(App& a, http::Reply& w, http::Request&) {
  RemoteInfo info = a.remoteInfo();
  // The URL is also empty when the remote runs but no LAN address was found, so that case gets
  // this answer too.
  if (info.url.empty()) return fail(w, 409, "phone remote is off");
  std::string png;
  try {
    png = qrPNG(info.url);
  } catch (const base::Error& e) {
    return fail(w, 500, e);
  }
  w.Header().Set("Content-Type", "image/png");
  // The picture contains the pairing token, so it must not stay in a cache, where it would also
  // outlive a new pairing.
  w.Header().Set("Cache-Control", "no-store");
  w.WriteHeader(200);
  w.Write(png);
}

// ----- The App's side -----

std::string App::remoteToken() {
  std::lock_guard lock(cfgMu);
  return Cfg.Remote.Token;
}

void App::stopRemote(base::Duration bound) {
  // Under remoteMu_ (callers hold it).
  if (remoteSrv_) {
    remoteSrv_->Shutdown(bound);
    // Joined before the server is let go, and because assigning a new thread to remoteServing_
    // while the old one is joinable would end the program.
    if (remoteServing_.joinable()) remoteServing_.join();
    remoteSrv_.reset();
  }
  remoteOn_ = false;
}

RemoteInfo App::SetRemote(bool enabled, bool newPairing) {
  int port;
  {
    std::lock_guard lock(cfgMu);
    // Changed on a copy and taken over only once saved, so a failed save
    // leaves the configuration as it was.
    Config next = Cfg;
    next.Remote.Enabled = enabled;
    if (next.Remote.Port == 0) next.Remote.Port = kRemoteDefaultPort;
    // An existing token survives switching off and on, so paired phones stay paired. newPairing
    // replaces it, and phones with the old cookie must scan again.
    if (next.Remote.Token.empty() || newPairing) next.Remote.Token = newToken();
    next.Save();
    Cfg = std::move(next);
    port = Cfg.Remote.Port;
  }
  {
    std::lock_guard lock(remoteMu_);
    // Also done when enabling, since the old server may still hold the port that Listen is about
    // to open.
    stopRemote(kRemoteShutdown);
    remoteErr_.clear();
    if (enabled) {
      std::shared_ptr<http::Listener> l;
      try {
        l = http::Listener::Listen(base::Sprintf("0.0.0.0:%d", port));
      } catch (const base::Error& e) {
        // Kept for later remoteInfo calls. The settings are already saved as enabled at this
        // point, but with no server running remoteInfo reports the remote as off, with this error.
        remoteErr_ = e.what();
        throw base::Errorf("phone remote: %w", e);
      }
      http::ServerOptions opt;
      opt.headerTimeout = kRemoteHeaderTimeout;
      remoteSrv_ = std::make_shared<http::Server>(remoteAuth([this] { return remoteToken(); }, handler), opt);
      // The thread shares ownership of server and listener, so both last until Serve returns. An
      // exception leaving the thread would end the program, hence the catch.
      remoteServing_ = std::thread([srv = remoteSrv_, l] {
        try {
          srv->Serve(*l);
        } catch (const std::exception& e) {
          base::Logf("phone remote: %v", std::string_view(e.what()));
        }
      });
      remoteOn_ = true;
      base::Logf("phone remote listening on :%d", port);
    }
  }
  // Called after both locks are released, because remoteInfo takes them itself.
  return remoteInfo();
}

RemoteInfo App::remoteInfo() {
  bool on;
  int port;
  std::string token;
  {
    std::lock_guard lock(cfgMu);
    on = Cfg.Remote.Enabled;
    port = Cfg.Remote.Port;
    token = Cfg.Remote.Token;
  }
  RemoteInfo info;
  {
    std::lock_guard lock(remoteMu_);
    // Enabled means wanted and actually started, not just the saved setting.
    info.enabled = on && remoteSrv_ != nullptr;
    info.error = remoteErr_;
  }
  if (info.enabled) {
    // lanIP_, when set, replaces the search through the interfaces. Without an address enabled
    // stays true, but the URL is empty and the error says why.
    std::string ip = lanIP_ ? lanIP_() : lanIP();
    if (ip.empty()) {
      info.error = kNoLAN;
    } else {
      info.url = base::Sprintf("http://%s:%d/remote?t=%s", ip, port, token);
    }
  }
  return info;
}

// Puts the phone's checks in front of the app's handler for use outside the remote's own server.
// The setting is read on each request, so switching the remote off takes effect without rebuilding
// the gate.
http::Handler App::lanPeerGate() {
  http::Handler phone = remoteAuth([this] { return remoteToken(); }, handler);
  return [this, phone = std::move(phone)](http::Reply& w, http::Request& r) {
    bool on;
    {
      std::lock_guard lock(cfgMu);
      on = Cfg.Remote.Enabled;
    }
    // remoteOn_ is read without remoteMu_, which SetRemote may hold for as long as the old server
    // takes to shut down.
    if (!on || !remoteOn_.load()) return http::PlainError(w, kRemoteDisabled, 403);
    phone(w, r);
  };
}

}  // namespace pelorin::server

namespace pelorin::server {

void remoteRoutes(App& a, const Handle& handle) {
  // Keeps a reference to the app, which must therefore outlive the route table. The path isn't on
  // the phone's list, so a phone can't fetch the pairing code through remoteAuth.
  handle("GET /api/remote/qr.png", [&a](http::Reply& w, http::Request& r) { hRemoteQR(a, w, r); });
}

}  // namespace pelorin::server
