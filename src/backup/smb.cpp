#include "backup/smb.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <libsmbclient.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <atomic>
#include <mutex>
#include <random>

#include "backup/remote.h"
#include "base/error.h"
#include "base/file.h"
#include "base/format.h"

namespace pelorin::backup {

namespace {

// Bounds the wait for one address in probe; the SMB requests that follow are bounded by
// operationTimeoutMs instead.
constexpr int kConnectTimeoutMs = 10000;
// Our limit for one SMB operation: a server that stops answering fails the
// run instead of holding the runner for ever.
std::atomic<int> operationTimeoutMs{60000};

// Splits "host:port" or "[v6]:port".
void splitAddress(const std::string& address, std::string& host, uint16_t& port) {
  std::string p;
  if (!address.empty() && address.front() == '[') {
    const auto close = address.find(']');
    host = address.substr(1, close - 1);
    // Skips "]:" as well: for "[::1]:445" the bracket is at 4, so the host is "::1" and the port
    // text starts at 6, "445".
    p = address.substr(close + 2);
  } else {
    // The last colon is the separator, so whatever stands before it is kept whole as the host.
    const auto colon = address.rfind(':');
    host = address.substr(0, colon);
    p = address.substr(colon + 1);
  }
  const auto n = base::Atoi(p);
  if (!n || *n <= 0 || *n > 65535) throw base::Errorf("dial tcp %s: address %s: invalid port", address, address);
  port = static_cast<uint16_t>(*n);
}

// Opens and closes a TCP connection to address within 10 s, so that an
// unreachable server fails with the connection's own error, worded as Go's
// dialer words it.
void probe(const std::string& address, const std::string& host, uint16_t port) {
  addrinfo hints{};
  // Without a socket type getaddrinfo may list the same address once for each type, and the loop
  // would try it repeatedly.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res);
  if (rc != 0) throw base::Errorf("dial tcp %s: lookup %s: %s", address, host, std::string(gai_strerror(rc)));
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(res, freeaddrinfo);
  // The loop keeps the latest failure and its address, so when no address answers the error names
  // the last one tried.
  int lastErr = ECONNREFUSED;
  std::string lastAddr = address;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    char ip[INET6_ADDRSTRLEN] = {};
    const void* a = ai->ai_family == AF_INET6 ? static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr)
                                              : static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr);
    ::inet_ntop(ai->ai_family, a, ip, sizeof ip);
    lastAddr = ai->ai_family == AF_INET6 ? base::Sprintf("[%s]:%d", std::string(ip), port)
                                         : base::Sprintf("%s:%d", std::string(ip), port);
    // Non-blocking, so that connect returns EINPROGRESS at once and poll can bound the wait; a
    // blocking connect would last as long as the kernel's own limit.
    const int fd = ::socket(ai->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      lastErr = errno;
      continue;
    }
    int err = 0;
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      err = errno;
      if (err == EINPROGRESS) {
        pollfd pfd{fd, POLLOUT, 0};
        const int n = ::poll(&pfd, 1, kConnectTimeoutMs);
        // A time-out ends the whole probe; only refused or failed addresses move on to the next
        // one.
        if (n == 0) {
          ::close(fd);
          throw base::Errorf("dial tcp %s: i/o timeout", lastAddr);
        }
        // Writable means only that the attempt has finished. SO_ERROR tells how: 0 is a
        // connection, anything else is the errno to report.
        socklen_t len = sizeof err;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      }
    }
    ::close(fd);
    if (err == 0) return;
    lastErr = err;
  }
  throw base::Errorf("dial tcp %s: connect: %s", lastAddr, base::ErrnoError(lastErr).Text());
}

// The client settings every context shares: SMB 2.02 or later, NTLMv2
// only, signing required. libsmbclient reads them from a configuration
// file, written once per process; without it no connection is made.
void configure(SMBCCTX* ctx) {
  static std::once_flag once;
  static std::string path;
  // The lambda returns normally even when the file can't be made, so it isn't tried again: path
  // stays empty and each later call throws below.
  std::call_once(once, [] {
    const char* tmp = std::getenv("TMPDIR");
    const std::string dir = tmp && *tmp ? tmp : "/tmp";
    std::string tmpl = dir + "/pelorin-smb-XXXXXX";
    const int fd = ::mkstemp(tmpl.data());
    if (fd < 0) return;
    const std::string conf =
        "[global]\n"
        "client min protocol = SMB2_02\n"
        "client max protocol = SMB3\n"
        "client signing = required\n"
        "client ipc signing = required\n"
        "client ntlmv2 auth = yes\n"
        "client lanman auth = no\n"
        "client plaintext auth = no\n"
        "client use kerberos = off\n"
        "log level = 0\n";
    // path is set only after a complete write, so a cut-off file without the signing lines is
    // never loaded.
    if (::write(fd, conf.data(), conf.size()) == static_cast<ssize_t>(conf.size())) path = tmpl;
    ::close(fd);
  });
  if (path.empty() || smbc_setConfiguration(ctx, path.c_str()) != 0) {
    throw base::Error("smb login: the SMB client settings could not be applied");
  }
}

struct Creds {
  std::string user, password, domain;
};

// Copies into a fixed library buffer; snprintf cuts text longer than len - 1 and still ends it
// with a null.
void copyOut(char* dst, int len, const std::string& s) {
  if (len <= 0) return;
  std::snprintf(dst, static_cast<size_t>(len), "%s", s.c_str());
}

// Called by libsmbclient whenever it needs a login. It finds the Creds through the context's user
// data, so they must outlive the context.
void authFn(SMBCCTX* c, const char*, const char*, char* wg, int wglen, char* un, int unlen, char* pw,
            int pwlen) {
  const auto* cr = static_cast<const Creds*>(smbc_getOptionUserData(c));
  if (cr == nullptr) return;
  copyOut(wg, wglen, cr->domain);
  copyOut(un, unlen, cr->user);
  copyOut(pw, pwlen, cr->password);
}

// Percent-encodes a path for an smb:// URL, keeping "/".
std::string escape(std::string_view s) {
  std::string out;
  // Works byte by byte, so a UTF-8 letter becomes several escapes, and "a b%" becomes "a%20b%25".
  // The unsigned type matters: std::isalnum is undefined for negative values.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += base::Sprintf("%%%02X", static_cast<int>(c));
    }
  }
  return out;
}

class smbRemote;

class smbFile final : public RemoteFile {
 public:
  smbFile(SMBCCTX* ctx, SMBCFILE* f, std::string rel) : ctx_(ctx), f_(f), rel_(std::move(rel)) {}
  // Closes a file that was dropped without Close, for instance while an exception unwinds; an
  // error can't be reported from here.
  ~smbFile() override {
    if (f_ != nullptr) smbc_getFunctionClose(ctx_)(ctx_, f_);
  }
  // Returns the number of bytes read, which may be less than the buffer holds; 0 means the end of
  // the file.
  size_t Read(std::span<uint8_t> buf) override {
    const ssize_t n = smbc_getFunctionRead(ctx_)(ctx_, f_, buf.data(), buf.size());
    if (n < 0) throw base::PathError("read", rel_, errno);
    return static_cast<size_t>(n);
  }
  void Write(std::span<const uint8_t> buf) override {
    while (!buf.empty()) {
      // Hands the library at most 1 MiB at a time and advances by what it accepted, so short
      // writes are continued.
      const size_t want = std::min<size_t>(buf.size(), 1 << 20);
      const ssize_t n = smbc_getFunctionWrite(ctx_)(ctx_, f_, buf.data(), want);
      // A write of 0 bytes sets no errno and would repeat for ever, so it is reported as EIO.
      if (n <= 0) throw base::PathError("write", rel_, n < 0 ? errno : EIO);
      buf = buf.subspan(static_cast<size_t>(n));
    }
  }
  void Sync() override {}
  void Close() override {
    if (f_ == nullptr) return;
    SMBCFILE* f = f_;
    // Cleared before the close, so that after a failed close neither the destructor nor a second
    // Close uses the handle again.
    f_ = nullptr;
    if (smbc_getFunctionClose(ctx_)(ctx_, f) != 0) throw base::PathError("close", rel_, errno);
  }

 private:
  SMBCCTX* ctx_;
  SMBCFILE* f_;
  std::string rel_;
};

class smbRemote final : public remote {
 public:
  smbRemote(SMBCCTX* ctx, std::unique_ptr<Creds> creds, std::string prefix, std::string base)
      : ctx_(ctx), creds_(std::move(creds)), prefix_(std::move(prefix)), base_(std::move(base)) {}
  ~smbRemote() override { free(); }

  void Close() override { free(); }

  std::unique_ptr<RemoteFile> Create(const std::string& rel) override {
    return open(rel, O_RDWR | O_CREAT | O_TRUNC);
  }
  std::unique_ptr<RemoteFile> Open(const std::string& rel) override { return open(rel, O_RDONLY); }

  void MkdirAll(const std::string& rel) override {
    const std::string p = smbSharePath(base_, rel);
    if (p.empty()) return;
    std::string sofar;
    size_t start = 0;
    // Makes one level per round: "a\b\c" gives "a", "a\b", "a\b\c". At the last one end is
    // p.size(), so start passes it and the loop stops.
    while (start <= p.size()) {
      auto end = p.find('\\', start);
      if (end == std::string::npos) end = p.size();
      sofar = p.substr(0, end);
      const std::string u = url(sofar);
      struct ::stat st {};
      if (smbc_getFunctionStat(ctx_)(ctx_, u.c_str(), &st) == 0) {
        if (!S_ISDIR(st.st_mode)) throw base::PathError("mkdir", sofar, ENOTDIR);
      } else if (smbc_getFunctionMkdir(ctx_)(ctx_, u.c_str(), 0755) != 0 && errno != EEXIST) {
        throw base::PathError("mkdir", sofar, errno);
      }
      start = end + 1;
    }
  }

  void Remove(const std::string& rel) override {
    const std::string p = smbSharePath(base_, rel);
    if (smbc_getFunctionUnlink(ctx_)(ctx_, url(p).c_str()) != 0) throw base::PathError("remove", p, errno);
  }

  // The client's rename deletes an existing destination first; to keep a
  // copy under the final name the old one is moved aside, the new one put
  // in place, and only then the old one removed (moved back on failure).
  void Rename(const std::string& from, const std::string& to) override {
    const std::string a = smbSharePath(base_, from), b = smbSharePath(base_, to);
    auto renameFn = smbc_getFunctionRename(ctx_);
    struct ::stat st {};
    std::string aside;
    // When the destination doesn't exist aside stays empty, and that emptiness is what switches
    // off the restore and the clean-up below.
    if (smbc_getFunctionStat(ctx_)(ctx_, url(b).c_str(), &st) == 0) {
      std::random_device rd;
      aside = b + base::Sprintf(".old-%08x", rd());
      if (renameFn(ctx_, url(b).c_str(), ctx_, url(aside).c_str()) != 0) throw renameError(a, b, errno);
    }
    if (renameFn(ctx_, url(a).c_str(), ctx_, url(b).c_str()) != 0) {
      // Saved first, since the restoring rename can overwrite errno.
      const int e = errno;
      if (!aside.empty()) renameFn(ctx_, url(aside).c_str(), ctx_, url(b).c_str());
      throw renameError(a, b, e);
    }
    // The result is ignored: the new file is already under its final name, so the rename has
    // succeeded.
    if (!aside.empty()) smbc_getFunctionUnlink(ctx_)(ctx_, url(aside).c_str());
  }

 private:
  static base::Error renameError(const std::string& a, const std::string& b, int e) {
    return base::Error(base::Sprintf("rename %s %s: %s", a, b, base::ErrnoError(e).Text()), base::ErrnoError(e));
  }
  std::string url(const std::string& sharePath) const {
    std::string p = sharePath;
    for (char& c : p) {
      if (c == '\\') c = '/';
    }
    return prefix_ + escape(p);
  }
  std::unique_ptr<RemoteFile> open(const std::string& rel, int flags) {
    const std::string p = smbSharePath(base_, rel);
    SMBCFILE* f = smbc_getFunctionOpen(ctx_)(ctx_, url(p).c_str(), flags, 0666);
    if (f == nullptr) throw base::PathError("open", p, errno);  // ENOENT Is ErrNotExist
    return std::make_unique<smbFile>(ctx_, f, p);
  }
  // Runs from both Close and the destructor; the null check makes the second call harmless. The
  // other methods need a context that hasn't been freed.
  void free() {
    if (ctx_ == nullptr) return;
    smbc_free_context(ctx_, 1);
    ctx_ = nullptr;
  }

  SMBCCTX* ctx_;
  // The destructor body frees the context before members are destroyed, so the callback's pointer
  // stays valid for the context's whole life.
  std::unique_ptr<Creds> creds_;  // read by the authentication callback
  std::string prefix_;            // "smb://host/share/"
  std::string base_;
};

}  // namespace

// Read when dialSMB sets up a context, so a change affects later connections and not those already
// open.
void setSMBTimeout(std::chrono::milliseconds limit) { operationTimeoutMs = static_cast<int>(limit.count()); }

std::unique_ptr<remote> dialSMB(const std::string& address, const std::string& share, const std::string& base,
                                const std::string& user, const std::string& password,
                                const std::string& domain) {
  std::string host;
  uint16_t port = 445;
  splitAddress(address, host, port);
  probe(address, host, port);

  SMBCCTX* ctx = smbc_new_context();
  if (ctx == nullptr) throw base::Errorf("smb login: %w", base::ErrnoError(errno));
  // On the heap so that the address given to the context stays the same when ownership moves into
  // smbRemote.
  auto creds = std::make_unique<Creds>(Creds{user, password, domain});
  smbc_setDebug(ctx, 0);
  try {
    // Until smbRemote takes over the context nothing frees it automatically, so each failure
    // before that must do so itself.
    configure(ctx);
  } catch (...) {
    smbc_free_context(ctx, 1);
    throw;
  }
  smbc_setOptionUserData(ctx, creds.get());
  smbc_setFunctionAuthDataWithContext(ctx, authFn);
  smbc_setPort(ctx, port);
  smbc_setTimeout(ctx, operationTimeoutMs.load());
  smbc_setOptionUseKerberos(ctx, 0);
  smbc_setOptionFallbackAfterKerberos(ctx, 1);
  // With a user name, a refused login must not turn into an anonymous session; the refusal has to
  // reach the caller.
  smbc_setOptionNoAutoAnonymousLogin(ctx, user.empty() ? 0 : 1);
  smbc_setOptionSmbEncryptionLevel(ctx, SMBC_ENCRYPTLEVEL_REQUEST);
  smbc_setOptionProtocols(ctx, "SMB2_02", "SMB3");
  if (smbc_init_context(ctx) == nullptr) {
    const int e = errno;
    smbc_free_context(ctx, 1);
    throw base::Errorf("smb login: %w", base::ErrnoError(e));
  }
  // splitAddress removed the brackets, but a URL needs them to tell an IPv6 address from a port.
  const std::string hostPart = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  const std::string prefix = "smb://" + hostPart + "/" + escape(share) + "/";
  auto r = std::make_unique<smbRemote>(ctx, std::move(creds), prefix, base);
  // The first request logs in and connects the share; a refused login and
  // a missing share give different errors.
  struct ::stat st {};
  if (smbc_getFunctionStat(ctx)(ctx, prefix.c_str(), &st) != 0) {
    // Taken before r.reset(), which frees the context and may change errno. From here r owns the
    // context, so it mustn't be freed directly.
    const int e = errno;
    r.reset();
    // A share the server does not have reads as ENOENT (or ENODEV); every
    // other failure here is the negotiation or the login.
    if (e == ENOENT || e == ENODEV || e == ENXIO) throw base::Errorf("smb mount %s: %w", share, base::ErrnoError(e));
    throw base::Errorf("smb login: %w", base::ErrnoError(e));
  }
  return r;
}

}  // namespace pelorin::backup
