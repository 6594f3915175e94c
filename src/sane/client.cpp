/*
 * Talks to a saned daemon over two kinds of connection: a control stream, set up by dialling and
 * INIT, and one data stream per frame, dialled on the port that START returns. Request bodies run
 * inside rpc and only copy reply words into the caller's locals. The caller judges the daemon's
 * status after rpc returns, so a refused request leaves the connection usable, while a wire
 * failure ends it. A Handle caches its option descriptors and fetches them again when a set reply
 * asks for that.
 */
#include "sane/client.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/format.h"
#include "base/log.h"

namespace pelorin::sane {

namespace {

constexpr uint32_t kInit = 0, kGetDevices = 1, kOpen = 2, kClose = 3, kGetOptions = 4,
                   kControl = 5, kGetParameters = 6, kStart = 7, kCancel = 8, kAuthorize = 9,
                   kExit = 10;
// The major version sits in the top byte, 0x01000003 >> 24 = 1, and INIT compares only that byte
// of the daemon's answer.
constexpr uint32_t kVersionCode = 0x01000003;
constexpr uint32_t kStatusAccessDenied = 11;
// On a data connection both values end a frame normally; on the control connection only zero
// counts as success.
constexpr uint32_t kStatusGood = 0, kStatusEOF = 5;
// Bounds the authorise-and-read-again loops in Open and control. A resource still set after the
// last round is reported as an error, so a daemon that keeps asking cannot hold the mutex for
// ever.
constexpr int kMaxAuth = 2;
// An announced frame size is only a claim, so at most 64 MiB is reserved up front; a larger frame
// grows as its bytes arrive.
constexpr size_t kReserveCap = 0x4000000;
constexpr int64_t kMaxLines = 1048576;
constexpr uint32_t kMaxBytesPerLine = 0x1000000;

// Gives an absolute point on the steady clock, which a change of the wall clock does not shift.
// The reads and writes of one procedure share this single budget.
std::optional<Stream::TimePoint> After(base::Duration d) {
  return std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
}

// Reads exactly n bytes from s onto the end of out, straight into its
// block; the room is reserved by the caller.
void ReadFull(Stream& s, FrameData& out, size_t n) {
  char* p = out.tail(n);
  size_t done = 0;
  while (done < n) {
    size_t got = s.Read(p + done, n - done);
    // Zero bytes from Read means the stream ended. What did arrive is committed before the throw,
    // so size() matches the bytes stored.
    if (got == 0) {
      out.commit(done);
      throw base::ErrUnexpectedEOF;
    }
    done += got;
  }
  out.commit(done);
}

// Tells an end between items from one inside an item: with n = 4, an end before the first byte
// throws ErrEOF, an end after two bytes ErrUnexpectedEOF.
void ReadExact(Stream& s, unsigned char* p, size_t n) {
  size_t done = 0;
  while (done < n) {
    size_t got = s.Read(p + done, n - done);
    if (got == 0) throw done == 0 ? base::ErrEOF : base::ErrUnexpectedEOF;
    done += got;
  }
}

// The default dialer. frame calls the stored dialer again for data connections, so replacing it
// redirects both kinds of stream.
std::unique_ptr<Stream> TCPDial(const base::Context& ctx, const std::string& host,
                                const std::string& port) {
  return Socket::Connect(ctx, host, port);
}

}  // namespace

// The source is emptied because its destructor would otherwise unmap the block that now belongs to
// this object.
FrameData::FrameData(FrameData&& o) noexcept
    : p_(std::exchange(o.p_, nullptr)), size_(std::exchange(o.size_, 0)), cap_(std::exchange(o.cap_, 0)) {}

FrameData& FrameData::operator=(FrameData&& o) noexcept {
  // Without this test a self-move would unmap the block and then keep a pointer to it.
  if (this != &o) {
    if (p_ != nullptr) ::munmap(p_, cap_);
    p_ = std::exchange(o.p_, nullptr);
    size_ = std::exchange(o.size_, 0);
    cap_ = std::exchange(o.cap_, 0);
  }
  return *this;
}

FrameData::~FrameData() {
  if (p_ != nullptr) ::munmap(p_, cap_);
}

// The block is a mapping of its own, grown with mremap: the kernel moves
// the pages of a grown frame instead of copying them. From 8 MiB on it is
// sized in 2 MiB steps and advised onto huge pages as a whole (advice on
// part of it would split the mapping, and mremap cannot move a split one).
void FrameData::reserve(size_t n) {
  if (n <= cap_) return;
  constexpr size_t kPage = 4096, kHuge = size_t{2} << 20, kHugeFrom = size_t{8} << 20;
  // 5000 bytes round up to two 4 KiB pages, 8192; 8 MiB plus one byte rounds up to 10 MiB.
  const size_t step = n >= kHugeFrom ? kHuge : kPage;
  // Keeps the rounding below from wrapping round to a small capacity for a huge n.
  if (n > SIZE_MAX - step) throw std::bad_alloc();
  const size_t cap = (n + step - 1) / step * step;
  // mremap may move the block, so pointers taken earlier from tail, data or view are stale after a
  // reserve that grows.
  void* q = p_ == nullptr ? ::mmap(nullptr, cap, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                          : ::mremap(p_, cap_, cap, MREMAP_MAYMOVE);
  // Members are still untouched here, and a failed mremap leaves the old mapping in place, so the
  // bytes held so far survive the throw.
  if (q == MAP_FAILED) throw std::bad_alloc();
  p_ = static_cast<char*>(q);
  cap_ = cap;
  if (cap >= kHugeFrom) ::madvise(p_, cap_, MADV_HUGEPAGE);
}

char* FrameData::tail(size_t n) {
  if (n > SIZE_MAX - size_) throw std::bad_alloc();
  // Written as a subtraction because size_ never exceeds cap_, whereas size_ + n is only known not
  // to wrap after the check above. Doubling keeps remaps rare: a full 4096-byte block asked for
  // one more byte goes to 8192.
  if (n > cap_ - size_) reserve(std::max(size_ + n, cap_ * 2));
  return p_ + size_;
}

void FrameData::append(const char* p, size_t n) {
  // An empty source may have a null pointer, as the view of an empty FrameData does, and memcpy
  // must not be given one.
  if (n == 0) return;
  std::memcpy(tail(n), p, n);
  commit(n);
}

std::unique_ptr<Client> Client::Dial(const base::Context& ctx, const std::string& addr,
                                     const Deadlines& deadlines) {
  return DialWith(ctx, addr, deadlines, TCPDial);
}

std::unique_ptr<Client> Client::DialWith(const base::Context& ctx, const std::string& addr,
                                         const Deadlines& deadlines, Dialer dialer) {
  std::unique_ptr<Client> c(new Client());
  c->deadlines_ = deadlines;
  c->dial_ = std::move(dialer);
  std::string hostpart = addr;
  if (auto at = addr.rfind('@'); at != std::string::npos) {
    std::string userpart = addr.substr(0, at);
    hostpart = addr.substr(at + 1);
    auto colon = userpart.find(':');
    c->user_ = userpart.substr(0, colon);
    if (colon != std::string::npos) c->password_ = userpart.substr(colon + 1);
  }
  std::string host, port;
  if (!SplitHostPort(hostpart, host, port)) {
    host = hostpart;
    port = "6566";
    // "[::1]" without a port: the brackets are not part of the host.
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  }
  c->host_ = host;
  c->where_ = hostpart;
  try {
    c->sock_ = c->dial_(ctx, host, port);
  } catch (const base::Error& e) {
    // Names hostpart rather than addr, which keeps the password out of the message.
    throw base::Errorf("connect to saned at %s: %w", hostpart, e);
  }
  c->conn_ = std::make_unique<Conn>(*c->sock_);

  std::lock_guard lock(c->mu_);
  Conn& w = *c->conn_;
  // One deadline covers the INIT request and its answer. This exchange does not go through rpc, so
  // each failure path below closes the socket itself.
  c->sock_->SetDeadline(After(deadlines.Init));
  w.PutWord(kInit);
  w.PutWord(kVersionCode);
  w.PutString("pelorin");
  if (const base::Error* err = w.Flush()) {
    base::Error e = *err;
    try {
      c->sock_->Close();
    } catch (const base::Error&) {
    }
    throw e;
  }
  // Both words are read before the error is checked: a failed Conn yields zeros and keeps its
  // first error. Looking at status first would take the zero of a failed read for success.
  uint32_t status = w.Word();
  uint32_t version = w.Word();
  if (const base::Error* err = w.Err()) {
    base::Error e = *err;
    try {
      c->sock_->Close();
    } catch (const base::Error&) {
    }
    // A daemon that turns this computer away closes before it reads the
    // request, so the close often arrives as a reset.
    if (base::Is(e, base::ErrEOF) || base::Is(e, base::ErrUnexpectedEOF) || base::Is(e, ErrConnReset)) {
      throw base::Error(
          "saned closed the connection during INIT: this computer is probably not allowed in its "
          "saned.conf");
    }
    throw base::Errorf("saned init: %w", e);
  }
  if (status != kStatusGood) {
    try {
      c->sock_->Close();
    } catch (const base::Error&) {
    }
    throw base::Errorf("saned init: %w", Status(status));
  }
  if ((version >> 24) != 1) {
    try {
      c->sock_->Close();
    } catch (const base::Error&) {
    }
    throw base::Errorf("saned speaks protocol version %d, not 1", version >> 24);
  }
  // Time spent idle between procedures must not count against the INIT deadline.
  c->sock_->SetDeadline(std::nullopt);
  return c;
}

Client::~Client() = default;

// The body reports a wire failure by leaving an error in Conn. It must not start another rpc,
// because mu_ is not recursive: authorize therefore writes to conn_ directly, and control calls
// reload only after its own rpc has returned.
template <class F>
void Client::rpc(base::Duration timeout, F&& body) {
  std::lock_guard lock(mu_);
  if (broken_) throw base::Errorf("SANE connection lost: %w", *broken_);
  conn_->ClearErr();
  sock_->SetDeadline(After(timeout));
  body(*conn_);
  sock_->SetDeadline(std::nullopt);
  // This also covers limits the body enforces with Fail. The rest of such a reply is still unread,
  // so a later procedure would take its words for an answer.
  if (const base::Error* err = conn_->Err()) {
    broken_ = *err;
    conn_->Reset();
    try {
      sock_->Close();
    } catch (const base::Error&) {
    }
    throw *broken_;
  }
}

// Runs inside the body of Open or control, with mu_ held. The pending request is not sent again;
// the caller goes on to read a fresh reply to it.
void Client::authorize(const std::string& resource) {
  Conn& c = *conn_;
  std::string answer;
  // For resource "test$MD5$salt42" and password "se:cret" the digest is taken over
  // "salt42se:cret"; at + 5 skips the marker.
  if (auto at = resource.find("$MD5$"); at != std::string::npos) {
    answer = "$MD5$" + MD5Hex(resource.substr(at + 5) + password_);
  } else {
    // A daemon that asks for the password without a salt would receive it
    // in clear; real saned always salts, so it is never sent.
    base::Logf("saned at %s asked for the password without MD5; not sent", where_);
  }
  c.PutWord(kAuthorize);
  c.PutString(resource);
  c.PutString(user_);
  c.PutString(answer);
  c.Flush();
  // Read only to keep the replies aligned; whether the answer was accepted shows in the reply the
  // caller reads next.
  c.Word();
}

std::vector<Device> Client::Devices() {
  std::vector<Device> out;
  uint32_t status = 0;
  rpc(deadlines_.Devices, [&](Conn& c) {
    c.PutWord(kGetDevices);
    if (c.Flush()) return;
    status = c.Word();
    uint32_t n = c.Word();
    if (c.Err()) return;
    if (n > kMaxDevices) {
      c.Fail(base::Error("SANE: device list too long"));
      return;
    }
    for (uint32_t i = 0; i < n && !c.Err(); ++i) {
      // A null entry takes up a place in the count but carries no strings, so nothing more is read
      // for it.
      if (!c.Pointer() || c.Err()) continue;
      Device d;
      d.Name = c.String();
      d.Vendor = c.String();
      d.Model = c.String();
      d.Type = c.String();
      if (!c.Err()) out.push_back(std::move(d));
    }
  });
  if (status != kStatusGood) throw Status(status);
  return out;
}

std::unique_ptr<Handle> Client::Open(const std::string& name) {
  uint32_t status = 0, h = 0;
  std::string resource;
  rpc(deadlines_.Open, [&](Conn& c) {
    c.PutWord(kOpen);
    c.PutString(name);
    if (c.Flush()) return;
    status = c.Word();
    h = c.Word();
    resource = c.String();
    for (int i = 0; i < kMaxAuth && !resource.empty() && !c.Err(); ++i) {
      authorize(resource);
      status = c.Word();
      h = c.Word();
      resource = c.String();
    }
  });
  // Either the daemon still asks after the last round, or it refused outright; both call for the
  // same advice.
  if (!resource.empty() || status == kStatusAccessDenied) {
    throw base::Errorf(
        "saned wants a user name and password for %s: put them in the address "
        "(user:password@host), or allow this computer in saned.conf",
        name);
  }
  if (status != kStatusGood) throw base::Errorf("open %s: %w", name, Status(status));
  std::unique_ptr<Handle> hd(new Handle(*this, h, name));
  // The daemon has already opened the device, so it is closed again when its descriptors cannot be
  // loaded. Handle::Close swallows its own errors, which lets the first one propagate.
  try {
    hd->reload();
  } catch (const base::Error&) {
    hd->Close();
    throw;
  }
  return hd;
}

void Client::Close() {
  std::lock_guard lock(mu_);
  if (!sock_) return;
  if (!broken_) {
    conn_->ClearErr();
    sock_->SetDeadline(After(deadlines_.Close));
    conn_->PutWord(kExit);
    conn_->Flush();
  }
  // Set before the socket is closed, so later procedures fail even if closing throws.
  broken_ = base::Error("use of closed network connection");
  sock_->Close();
}

// Returns a copy, so SetString and SetWord still hold a valid descriptor when control replaces
// opts_ in the middle of their call.
std::optional<Option> Handle::Option(const std::string& name) const {
  if (name.empty()) return std::nullopt;
  for (const auto& o : opts_) {
    if (o.Name == name) return o;
  }
  return std::nullopt;
}

void Handle::reload() {
  std::vector<sane::Option> opts;
  try {
    c_->rpc(c_->deadlines_.Options, [&](Conn& c) {
      c.PutWord(kGetOptions);
      c.PutWord(h_);
      if (c.Flush()) return;
      uint32_t n = c.Word();
      if (c.Err()) return;
      if (n > kMaxOptions) {
        c.Fail(base::Error("SANE: too many options"));
        return;
      }
      for (uint32_t i = 0; i < n && !c.Err(); ++i) {
        sane::Option o;
        // A null descriptor still gets an entry, marked inactive, so that position i in opts_
        // stays the daemon's option number i.
        if (c.Pointer()) {
          o = rOption(c);
        } else {
          o.Cap = kCapInactive;
        }
        o.Index = static_cast<int>(i);
        if (!c.Err()) opts.push_back(std::move(o));
      }
    });
  } catch (const base::Error& e) {
    throw base::Errorf("option descriptors: %w", e);
  }
  // Replaced only once the whole list has arrived; a failed reload keeps the old descriptors.
  opts_ = std::move(opts);
}

Value Handle::control(uint32_t action, const Value& v, const sane::Option& o) {
  uint32_t status = 0, info = 0;
  Value got;
  std::string resource;
  c_->rpc(c_->deadlines_.Control, [&](Conn& c) {
    c.PutWord(kControl);
    c.PutWord(h_);
    c.PutWord(static_cast<uint32_t>(o.Index));
    c.PutWord(action);
    c.PutWord(o.Type);
    c.PutWord(o.Size);
    wValue(c, o.Type, o.Size, v);
    if (c.Flush()) return;
    // The reply has the same layout before and after an authorisation, so one reader serves both
    // and overwrites the earlier results.
    auto readReply = [&] {
      status = c.Word();
      info = c.Word();
      uint32_t type = c.Word();
      c.Word();  // value size, not used
      got = rValue(c, type);
      resource = c.String();
    };
    readReply();
    for (int i = 0; i < kMaxAuth && !resource.empty() && !c.Err(); ++i) {
      c_->authorize(resource);
      readReply();
    }
  });
  if (!resource.empty()) throw base::Errorf("saned wants authorisation for %q", resource);
  if (status != kStatusGood) throw base::Errorf("option %s: %w", o.Name, Status(status));
  if (c_->Log) {
    c_->Log(base::Sprintf("option %s action %d: %s (info %#x)", o.Name, action, got.Text(), info));
  }
  // Setting one option can change the others, so the list is renewed before the caller looks
  // anything up again.
  if (action == kActionSet && (info & kInfoReloadOptions) != 0) reload();
  return got;
}

std::string Handle::SetString(const std::string& name, const std::string& value) {
  auto o = Option(name);
  if (!o || !o->Settable() || o->Type != kTypeString) {
    throw base::Errorf("no settable string option %q", name);
  }
  Value v;
  v.Str = value;
  Value got = control(kActionSet, v, *o);
  return got.Str.value_or("");
}

// The word goes out as encoded: for a fixed-point option 1.5 is 0x00018000. The result is the
// value the daemon sent back, which may differ from the request, or the request itself if none
// came.
uint32_t Handle::SetWord(const std::string& name, uint32_t word) {
  auto o = Option(name);
  if (!o || !o->Settable() || (o->Type != kTypeBool && o->Type != kTypeInt && o->Type != kTypeFixed)) {
    throw base::Errorf("no settable numeric option %q", name);
  }
  Value v;
  v.IsWords = true;
  v.Words = {word};
  Value got = control(kActionSet, v, *o);
  return got.Words.empty() ? word : got.Words[0];
}

Parameters Handle::Parameters() {
  uint32_t status = 0;
  sane::Parameters p;
  c_->rpc(c_->deadlines_.Params, [&](Conn& c) {
    c.PutWord(kGetParameters);
    c.PutWord(h_);
    if (c.Flush()) return;
    status = c.Word();
    p.Format = c.Word();
    p.LastFrame = c.Word() != 0;
    p.BytesPerLine = c.Int();
    p.PixelsPerLine = c.Int();
    p.Lines = c.Int();
    p.Depth = static_cast<int>(c.Word());
  });
  if (status != kStatusGood) throw Status(status);
  return p;
}

void Handle::Cancel() {
  c_->rpc(c_->deadlines_.Cancel, [&](Conn& c) {
    c.PutWord(kCancel);
    c.PutWord(h_);
    if (c.Flush()) return;
    c.Word();
  });
}

void Handle::Close() {
  try {
    c_->rpc(c_->deadlines_.Close, [&](Conn& c) {
      c.PutWord(kClose);
      c.PutWord(h_);
      if (c.Flush()) return;
      c.Word();
    });
  } catch (const base::Error&) {
  }
}

std::vector<Frame> Handle::Scan(const base::Context& ctx, const std::function<void(double)>& progress) {
  std::vector<Frame> frames;
  try {
    // Colour may arrive as separate red, green and blue passes, hence up to three frames; the
    // count also stops a daemon that never marks a last one.
    while (frames.size() < 3) {
      frames.push_back(frame(ctx, progress));
      if (frames.back().Params.LastFrame) break;
    }
  } catch (...) {  // also when the frame finds no memory
    try {
      Cancel();
    } catch (const base::Error&) {
    }
    throw;
  }
  try {
    // The frames are complete by now, so a failing CANCEL does not discard them.
    Cancel();
  } catch (const base::Error&) {
  }
  return frames;
}

Frame Handle::frame(const base::Context& ctx, const std::function<void(double)>& progress) {
  uint32_t status = 0, port = 0, order = 0;
  std::string resource;
  c_->rpc(c_->deadlines_.Start, [&](Conn& c) {
    c.PutWord(kStart);
    c.PutWord(h_);
    if (c.Flush()) return;
    status = c.Word();
    port = c.Word();
    order = c.Word();
    resource = c.String();
  });
  if (!resource.empty()) throw base::Errorf("saned wants authorisation for %q", resource);
  if (status != kStatusGood) throw base::Errorf("start: %w", Status(status));

  // Prefers the address the control connection reached, since the name might resolve to another
  // machine; the name serves when the stream has no peer address.
  std::string host = c_->sock_ ? c_->sock_->PeerIP() : std::string();
  if (host.empty()) host = c_->host_;
  std::unique_ptr<Stream> data;
  try {
    data = c_->dial_(ctx, host, std::to_string(port));
  } catch (const base::Error& e) {
    throw base::Errorf("data connection: %w", e);
  }
  struct Closer {
    Stream& s;
    ~Closer() {
      try {
        s.Close();
      } catch (...) {
      }
    }
  } closer{*data};

  Frame f;
  // Asked after START, because SANE promises exact parameters only once the scan has begun.
  f.Params = Parameters();
  f.BigEndian = order == kBigEndianSamples;
  auto stop = data->InterruptOn(ctx);
  // Declared after closer, so it is destroyed first: the interrupt is withdrawn before the stream
  // is closed.
  struct Stopper {
    std::function<bool()>& fn;
    ~Stopper() { fn(); }
  } stopper{stop};

  const sane::Parameters& p = f.Params;
  int64_t expected = p.Lines > 0 ? int64_t{p.BytesPerLine} * p.Lines : 0;
  // The cast turns a negative line width into a huge number, so one comparison refuses both: -1
  // becomes 4294967295.
  if (p.Lines > kMaxLines || static_cast<uint32_t>(p.BytesPerLine) > kMaxBytesPerLine ||
      expected > static_cast<int64_t>(kMaxFrameBytes)) {
    throw base::Errorf("sane: the server announced an implausible frame (%d lines of %d bytes)", p.Lines,
                       p.BytesPerLine);
  }
  if (expected < 0) expected = 0;
  f.Data.reserve(static_cast<size_t>(std::min<int64_t>(expected, kReserveCap)));
  // More bytes than announced, or than any frame may have, are refused.
  const uint64_t limit = expected > 0 ? static_cast<uint64_t>(expected) : kMaxFrameBytes;

  // Cancelling ctx interrupts the stream, which surfaces as a read error; the context's own error
  // is thrown in preference to that symptom.
  auto fail = [&](const base::Error& e, const char* what) {
    if (const base::Error* ce = ctx.Err()) throw *ce;
    throw base::Errorf(what, e);
  };
  for (;;) {
    if (const base::Error* ce = ctx.Err()) throw *ce;
    // Renewed for each record, so a long scan may outlast the deadline as long as data keeps
    // coming.
    data->SetDeadline(After(c_->deadlines_.Data));
    unsigned char lenb[4];
    try {
      ReadExact(*data, lenb, 4);
    } catch (const base::Error& e) {
      fail(e, "image data: %w");
    }
    uint32_t len = base::BE32(lenb, 0);
    // This length marks the end of the data and is followed by a single status byte.
    if (len == 0xFFFFFFFFu) {
      unsigned char st = 0;
      try {
        ReadExact(*data, &st, 1);
      } catch (const base::Error& e) {
        fail(e, "image data status: %w");
      }
      if (st != kStatusGood && st != kStatusEOF) throw base::Errorf("scan: %w", Status(st));
      break;
    }
    if (len > kMaxRecord) throw base::Error("SANE: data record too long");
    // Checked before the record is read: with 20 bytes expected and 16 held, a record of 5 is
    // refused.
    if (f.Data.size() + uint64_t{len} > limit) {
      throw base::Errorf("sane: the server sent more than %d bytes of image data", limit);
    }
    // Grow by doubling, never past the limit (the expected size, else the
    // 8 GiB ceiling).
    const uint64_t need = f.Data.size() + uint64_t{len};
    if (need > f.Data.capacity()) {
      // need is within the limit here, so the cap cannot cut it short. With 100 MiB expected and
      // 64 MiB reserved, the next step is 100 MiB, not 128.
      f.Data.reserve(static_cast<size_t>(std::min<uint64_t>(limit, std::max<uint64_t>(need, 2 * f.Data.capacity()))));
    }
    try {
      ReadFull(*data, f.Data, len);
    } catch (const base::Error& e) {
      fail(e, "image data: %w");
    }
    if (progress && expected > 0) {
      progress(std::min(1.0, static_cast<double>(f.Data.size()) / static_cast<double>(expected)));
    }
  }
  // A negative count means the daemon did not know the length in advance. It is derived from the
  // bytes received, 90000 / 300 = 300 lines, and an incomplete last line is not counted.
  if (f.Params.Lines < 0 && f.Params.BytesPerLine > 0) {
    f.Params.Lines = static_cast<int>(
        std::min<size_t>(f.Data.size() / static_cast<size_t>(f.Params.BytesPerLine), INT32_MAX));
  }
  return f;
}

}  // namespace pelorin::sane
