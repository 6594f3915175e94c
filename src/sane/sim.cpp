/*
 * Plays a SANE daemon with one simulated film scanner over TCP, so a client can be exercised
 * without hardware. An accept thread gives each connection its own Serve loop, which answers
 * requests from a handle table private to that connection. Option descriptors are rebuilt from the
 * handle's state on each request, so choosing a source also changes the limits of the scan area.
 * START opens a second listener and gives a copy of the state to a Send thread, which renders the
 * frame and streams it. Protocol misuse by the client is recorded, and the first case is kept for
 * Err.
 */
#include "sane/sim.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <future>

#include "base/format.h"
#include "sane/socket.h"

namespace pelorin::sane {

namespace {

// Must match the cases in Descriptor: it is the value of option 0, the number of descriptors sent
// and the bound for option indexes.
constexpr uint32_t kOptionCount = 12;
constexpr const char* kDevice = "sim:film";
constexpr const char* kSalt = "7b3e05d9";
// Largest payload of one data record; the 4-byte length in front comes on top.
constexpr size_t kRecord = 32768;
const std::vector<uint32_t> kDepths = {8, 16};
const std::vector<uint32_t> kResolutions = {100, 200, 300, 400, 600, 800, 1200, 1600, 2400, 3200, 4800, 6400};
const std::vector<std::string> kModes = {"Color", "Gray"};
const std::vector<std::string> kSources = {"Flatbed", "Transparency Unit"};

// Width and height in millimetres. They set the limits of the corner options and the area a handle
// gets when its source changes.
std::pair<double, double> SourceSize(const std::string& source) {
  if (source == "Transparency Unit") return {54, 230};
  return {216, 297};
}

// The settings and scan progress of one open handle. The default corners are the full flatbed, so
// they must agree with SourceSize for the default source.
struct simState {
  std::string mode = "Gray";
  std::string source = "Flatbed";
  uint32_t depth = 8;
  uint32_t res = 300;
  uint32_t preview = 0;
  double tlx = 0, tly = 0, brx = 216, bry = 297;
  // Pass of a three-pass scan, 0 to 2; Params adds it to kFrameRed to get the frame format.
  int frame = 0;
  bool started = false;
  // Set once START has announced a last frame; CANCEL clears it.
  bool done = false;
};

// The descriptor of option i for a handle in state st.
Option Descriptor(uint32_t i, const simState& st) {
  Option o;
  o.Index = static_cast<int>(i);
  const uint32_t rw = kCapSoftSelect | kCapSoftDetect;
  auto [w, h] = SourceSize(st.source);
  auto coord = [&](const char* name, const char* title, double max) {
    o.Name = name;
    o.Title = title;
    o.Type = kTypeFixed;
    o.Unit = kUnitMM;
    o.Size = 4;
    o.Cap = rw;
    o.ConstraintType = kConstraintRange;
    o.Range = Range{0, ToFixed(max), 0};
  };
  switch (i) {
    case 0:
      o.Title = "Number of options";
      o.Type = kTypeInt;
      o.Size = 4;
      o.Cap = kCapSoftDetect;
      break;
    case 1:
      o.Title = "Scan mode";
      o.Type = kTypeGroup;
      break;
    case 2:
      o.Name = "mode";
      o.Title = "Scan mode";
      o.Type = kTypeString;
      o.Size = 32;
      o.Cap = rw;
      o.ConstraintType = kConstraintStringList;
      o.Strings = kModes;
      break;
    case 3:
      o.Name = "depth";
      o.Title = "Bit depth";
      o.Type = kTypeInt;
      o.Unit = kUnitBit;
      o.Size = 4;
      o.Cap = rw;
      o.ConstraintType = kConstraintWordList;
      o.Words = kDepths;
      break;
    case 4:
      o.Name = "resolution";
      o.Title = "Scan resolution";
      o.Type = kTypeInt;
      o.Unit = kUnitDPI;
      o.Size = 4;
      o.Cap = rw;
      o.ConstraintType = kConstraintWordList;
      o.Words = kResolutions;
      break;
    case 5:
      o.Name = "source";
      o.Title = "Scan source";
      o.Type = kTypeString;
      o.Size = 32;
      o.Cap = rw;
      o.ConstraintType = kConstraintStringList;
      o.Strings = kSources;
      break;
    case 6:
      o.Name = "preview";
      o.Title = "Preview";
      o.Type = kTypeBool;
      o.Size = 4;
      o.Cap = rw;
      break;
    case 7:
      o.Title = "Geometry";
      o.Type = kTypeGroup;
      break;
    case 8:
      coord("tl-x", "Top-left x", w);
      break;
    case 9:
      coord("tl-y", "Top-left y", h);
      break;
    case 10:
      coord("br-x", "Bottom-right x", w);
      break;
    case 11:
      coord("br-y", "Bottom-right y", h);
      break;
    default:
      break;
  }
  return o;
}

// Fills either Str or Words. Option 0 has no name, so it falls through to the last branch and
// reports the option count.
Value Current(const Option& o, const simState& st) {
  Value v;
  const std::string& n = o.Name;
  if (n == "mode") {
    v.Str = st.mode;
  } else if (n == "source") {
    v.Str = st.source;
  } else {
    v.IsWords = true;
    if (n == "depth") v.Words = {st.depth};
    else if (n == "resolution") v.Words = {st.res};
    else if (n == "preview") v.Words = {st.preview};
    else if (n == "tl-x") v.Words = {ToFixed(st.tlx)};
    else if (n == "tl-y") v.Words = {ToFixed(st.tly)};
    else if (n == "br-x") v.Words = {ToFixed(st.brx)};
    else if (n == "br-y") v.Words = {ToFixed(st.bry)};
    else v.Words = {kOptionCount};
  }
  return v;
}

// Applies a set; returns status and info.
std::pair<uint32_t, uint32_t> Set(const Option& o, const Value& v, simState& st) {
  const std::string& n = o.Name;
  const bool one = v.IsWords && v.Words.size() == 1;
  if (n == "preview") {
    if (!one || v.Words[0] > 1) return {4, 0};
    st.preview = v.Words[0];
    return {0, 0};
  }
  if (n == "mode" || n == "source") {
    if (!v.Str || std::find(o.Strings.begin(), o.Strings.end(), *v.Str) == o.Strings.end()) return {4, 0};
    if (n == "mode") {
      st.mode = *v.Str;
      return {0, kInfoReloadParams};
    }
    // The corners are reset to the whole of the new source, since the old ones may lie outside it:
    // br-x 216 from the flatbed would exceed the 54 of the transparency unit. The descriptors
    // change as well, so the client is told to reload options and not just parameters.
    st.source = *v.Str;
    auto [w, h] = SourceSize(st.source);
    st.tlx = st.tly = 0;
    st.brx = w;
    st.bry = h;
    return {0, kInfoReloadOptions | kInfoReloadParams};
  }
  if (n == "tl-x" || n == "tl-y" || n == "br-x" || n == "br-y") {
    if (!one) return {4, 0};
    double val = Fixed(v.Words[0]);
    double max = Fixed(o.Range->Max);
    uint32_t info = kInfoReloadParams;
    // A corner out of range is moved to the limit and not refused: br-x 300 on the flatbed becomes
    // 216, reported as inexact. The order of the corners isn't checked here; START refuses an
    // empty or reversed area.
    if (val > max || val < 0) {
      val = std::clamp(val, 0.0, max);
      info |= kInfoInexact;
    }
    (n == "tl-x" ? st.tlx : n == "tl-y" ? st.tly : n == "br-x" ? st.brx : st.bry) = val;
    return {0, info};
  }
  if (n == "depth" || n == "resolution") {
    if (!one || std::find(o.Words.begin(), o.Words.end(), v.Words[0]) == o.Words.end()) return {4, 0};
    (n == "depth" ? st.depth : st.res) = v.Words[0];
    return {0, kInfoReloadParams};
  }
  return {4, 0};
}

// Sizes come from the area and the resolution, with fractions cut off. The full flatbed at 300 dpi
// is 216 / 25.4 * 300 = 2551.2, so 2551 pixels, by 3507 lines; in 16-bit RGB a line then takes 3 *
// 2551 * 16 / 8 = 15306 bytes. Gray takes precedence over threePass and is sent as one frame.
Parameters Params(const simState& st, bool threePass) {
  Parameters p;
  int spp = 3;
  if (st.mode == "Gray") {
    p.Format = kFrameGray;
    spp = 1;
  } else if (threePass) {
    p.Format = kFrameRed + static_cast<uint32_t>(st.frame);
    spp = 1;
  } else {
    p.Format = kFrameRGB;
  }
  // Truncated in 64 bits, then kept within the word's range.
  auto trunc = [](double v) { return static_cast<int>(std::clamp(std::trunc(v), -2147483648.0, 2147483647.0)); };
  p.PixelsPerLine = trunc((st.brx - st.tlx) / 25.4 * st.res);
  p.Lines = trunc((st.bry - st.tly) / 25.4 * st.res);
  // Multiplied in 64 bits because three channels of 16 bits can take a large pixel count past the
  // range of int.
  int64_t bpl = int64_t{spp} * p.PixelsPerLine * st.depth / 8;
  p.BytesPerLine = static_cast<int>(std::clamp<int64_t>(bpl, INT32_MIN, INT32_MAX));
  // Red and green passes have another one to follow; blue, gray and RGB end the scan.
  p.LastFrame = !(p.Format == kFrameRed || p.Format == kFrameGreen);
  p.Depth = static_cast<int>(st.depth);
  return p;
}

// Renders row i of a frame into out (bytes per line bytes).
void RenderRow(const simState& st, const Parameters& p, bool bigEndian, int i, std::string& out) {
  // Samples at the pixel's centre, hence the half: at 300 dpi row 0 lies 0.042 mm below tl-y.
  const double y = (i + 0.5) / st.res * 25.4 + st.tly;
  out.clear();
  auto put = [&](double v) {
    v = std::clamp(v, 0.0, 1.0);
    if (p.Depth == 16) {
      // Adding 0.5 before the cast rounds to nearest, as the cast alone would cut off the
      // fraction.
      auto s = static_cast<uint16_t>(v * 65535 + 0.5);
      if (bigEndian) {
        out += static_cast<char>(s >> 8);
        out += static_cast<char>(s);
      } else {
        out += static_cast<char>(s);
        out += static_cast<char>(s >> 8);
      }
    } else {
      out += static_cast<char>(static_cast<uint8_t>(v * 255 + 0.5));
    }
  };
  for (int t = 0; t < p.PixelsPerLine; ++t) {
    const double x = (t + 0.5) / st.res * 25.4 + st.tlx;
    auto c = SimScene(st.source, x, y);
    if (p.Format == kFrameGray) {
      put((c[0] + c[1] + c[2]) / 3);
    } else if (p.Format == kFrameRGB) {
      for (int k = 0; k < 3; ++k) put(c[k]);
    } else {
      // Undoes the addition in Params: the red pass takes channel 0, green 1 and blue 2.
      put(c[p.Format - kFrameRed]);
    }
  }
  // Gives the row exactly the announced length, which the client relies on to find the start of
  // the next row.
  out.resize(static_cast<size_t>(p.BytesPerLine), '\0');
}

// Listens on host:port (port 0: a free one, stored back in port).
int Listen(const std::string& host, int& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw base::Errorf("listen tcp %s:0: %w", host, base::ErrnoError(errno));
  // Lets a fixed port be bound again while old connections on it are still in TIME_WAIT.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1) {
    ::close(fd);
    throw base::Errorf("listen tcp %s:0: not an IPv4 address", host);
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0) {
    // Saved first, because close may overwrite errno.
    int e = errno;
    ::close(fd);
    throw base::Errorf("listen tcp %s:0: %w", host, base::ErrnoError(e));
  }
  // With port 0 the system picks the port at bind, so the real number has to be asked for.
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

// The sender of one START: waits for the data connection, reports it, then
// streams the frame in records rendered row by row (so memory stays one row
// and one record whatever the client asked for).
void Send(int listener, simState st, Parameters p, bool bigEndian, base::Duration wait,
          std::promise<bool> report) {
  pollfd pf{listener, POLLIN, 0};
  int ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(wait).count());
  int fd = -1;
  if (::poll(&pf, 1, ms) > 0) fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  // Reported before any data is sent, and on failure too: Serve blocks on this result and can't
  // take the client's next request until it arrives.
  report.set_value(fd >= 0);
  ::close(listener);
  if (fd < 0) return;
  auto sock = Socket::Adopt(fd, "data");
  try {
    std::string rec, row;
    auto flush = [&] {
      std::string out;
      // The record length is big-endian whatever the byte order of the samples.
      uint32_t n = static_cast<uint32_t>(rec.size());
      out += static_cast<char>(n >> 24);
      out += static_cast<char>(n >> 16);
      out += static_cast<char>(n >> 8);
      out += static_cast<char>(n);
      out += rec;
      // The deadline is renewed for each record, so it bounds a stalled write and not the length
      // of the whole scan.
      sock->SetDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(300));
      sock->Write(out.data(), out.size());
      rec.clear();
    };
    for (int i = 0; i < p.Lines; ++i) {
      RenderRow(st, p, bigEndian, i, row);
      size_t off = 0;
      while (off < row.size()) {
        // Records ignore row boundaries. With rows of 7653 bytes the first record takes four whole
        // rows, 30612 bytes, and 2156 bytes of the fifth.
        size_t take = std::min(kRecord - rec.size(), row.size() - off);
        rec.append(row, off, take);
        off += take;
        if (rec.size() == kRecord) flush();
      }
    }
    if (!rec.empty()) flush();
    // An all-ones length can't be a record, so it marks the end of the data; one status byte
    // follows it.
    static const char kEnd[] = {'\xff', '\xff', '\xff', '\xff', '\x05'};
    sock->Write(kEnd, sizeof kEnd);
  } catch (const base::Error&) {
  }
}

}  // namespace

// Colour at a point in millimetres, as a fraction of full scale per channel. The transparency unit
// shows a strip of negatives with bright light on both sides; other sources are plain grey.
std::array<double, 3> SimScene(const std::string& source, double x, double y) {
  if (source != "Transparency Unit") return {0.7, 0.7, 0.7};
  if (x < 7 || x > 47) return {0.97, 0.97, 0.97};
  const std::array<double, 3> base = {0.85, 0.55, 0.32};
  // Pictures repeat every 38 mm from y = 4: 36 mm of image, then 2 mm of bare film base. Above the
  // first picture fmod is negative, which also gives the base. At y = 50 the remainder is 8, so m
  // becomes 0.22.
  double m = std::fmod(y - 4, 38);
  if (m < 0 || m > 36 || x < 9 || x > 45) return base;
  m /= 36;
  std::array<double, 3> d = {0.5 * m + 0.3, 0.3 * m + 0.5, 0.9 - 0.2 * m};
  double dx = (x - 9) / 36 - 0.5, dy = m - 0.55;
  // A disc of radius 0.2 in picture units, 7.2 mm, centred at x = 27 and 55% of the way down.
  if (dx * dx + dy * dy < 0.04) d = {0.9, 0.15, 0.1};
  std::array<double, 3> out;
  // d is a density, so a higher value lets less light through; the result is tinted by the film
  // base.
  for (int k = 0; k < 3; ++k) out[k] = std::pow(10.0, -1.6 * d[k]) * base[k];
  return out;
}

std::unique_ptr<Sim> Sim::New(const SimOptions& opts) {
  std::unique_ptr<Sim> s(new Sim());
  s->opts_ = opts;
  std::string port;
  if (!SplitHostPort(opts.Bind, s->host_, port)) throw base::Errorf("sane simulator: bad address %q", opts.Bind);
  s->port_ = std::atoi(port.c_str());
  // Listen replaces port 0 with the real port, so Addr gives an address that can be dialled. This
  // comes before the thread starts, which needs the listener.
  s->listener_ = Listen(s->host_, s->port_);
  s->acceptor_ = std::thread([p = s.get()] { p->acceptLoop(); });
  return s;
}

Sim::~Sim() { Close(); }

std::string Sim::Addr() const { return host_ + ":" + std::to_string(port_); }

std::optional<base::Error> Sim::Err() const {
  std::lock_guard lock(mu_);
  return err_;
}

std::map<uint32_t, int> Sim::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void Sim::violate(const std::string& text) {
  std::lock_guard lock(mu_);
  // Keeps the first violation, as later ones may just follow from it.
  if (!err_) err_ = base::Error(text);
}

void Sim::acceptLoop() {
  for (;;) {
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      // An interrupted call or a connection dropped before it was accepted is retried. Other
      // errors end the loop, which is how the shutdown in Close stops it.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    std::shared_ptr<Socket> sock = Socket::Adopt(fd, "client");
    std::lock_guard lock(connMu_);
    if (closed_) return;
    // The thread and socks_ share the socket, so Close can still call Interrupt on it after its
    // thread has ended.
    conns_.emplace_back([this, sock] {
      Serve(*sock);
      try {
        sock->Close();
      } catch (const base::Error&) {
      }
    });
    socks_.push_back(sock);
  }
}

void Sim::Close() {
  {
    std::lock_guard lock(connMu_);
    // Makes a second call harmless, such as the destructor's after an explicit Close.
    if (closed_) return;
    closed_ = true;
  }
  // shutdown wakes the blocked accept without closing an fd in use.
  ::shutdown(listener_, SHUT_RDWR);
  // Joined before conns_ is taken, so no connection can be added behind the swap.
  if (acceptor_.joinable()) acceptor_.join();
  ::close(listener_);
  std::vector<std::thread> conns;
  {
    std::lock_guard lock(connMu_);
    // Interrupts the sockets before the joins below, which would otherwise wait for as long as a
    // client stays connected.
    for (auto& s : socks_) s->Interrupt();
    conns.swap(conns_);
  }
  for (auto& t : conns) t.join();
  socks_.clear();
}

void Sim::Serve(Stream& s) {
  Conn c(s);
  std::map<uint32_t, simState> handles;
  uint32_t next = 1;
  auto count = [&](uint32_t code) {
    std::lock_guard lock(mu_);
    ++requests_[code];
  };
  for (;;) {
    c.ClearErr();
    uint32_t code = c.Word();
    // A failure on the first word of a request is taken as the client hanging up and isn't
    // recorded as a violation.
    if (c.Err()) return;
    count(code);
    switch (code) {
      case 0: {
        uint32_t version = c.Word();
        c.String();
        if (c.Err()) return;
        // The major version is in the top byte: 0x01000003 gives 1. Another one is recorded but
        // still answered.
        if ((version >> 24) != 1) violate(base::Sprintf("init with version %#x", version));
        c.PutWord(0);
        c.PutWord(0x01000003);
        break;
      }
      case 1:
        // The list length is 2 for one device, as the null entry that ends the list counts. Each
        // entry starts with a null flag: 0 before the device, 1 for the end.
        c.PutWord(0);
        c.PutWord(2);
        c.PutWord(0);
        c.PutString(kDevice);
        c.PutString("Pelorin AI");
        c.PutString("SANE simulator");
        c.PutString("flatbed scanner");
        c.PutWord(1);
        break;
      case 2: {
        std::string name = c.String();
        if (c.Err()) return;
        if (name != kDevice) {
          c.PutWord(4);
          c.PutWord(0);
          c.PutNullString();
          break;
        }
        if (!User.empty()) {
          const std::string resource = std::string(kDevice) + "$MD5$" + kSalt;
          c.PutWord(0);
          c.PutWord(0);
          c.PutString(resource);
          // With a user set, OPEN is answered twice: first with the resource to authorize for,
          // then with the real result after AUTHORIZE has had its own reply. The first answer must
          // be flushed here, as the client waits for it before sending anything.
          if (c.Flush()) return;
          uint32_t next_code = c.Word();
          if (c.Err()) return;
          count(next_code);
          if (next_code != 9) {
            violate(base::Sprintf("RPC %d instead of AUTHORIZE after OPEN asked for it", next_code));
            return;
          }
          std::string res = c.String(), user = c.String(), pw = c.String();
          c.PutWord(0);
          if (c.Flush()) return;
          if (res != resource || user != User || pw != "$MD5$" + MD5Hex(std::string(kSalt) + Password)) {
            c.PutWord(11);
            c.PutWord(0);
            c.PutNullString();
            break;
          }
        }
        handles[next] = simState{};
        c.PutWord(0);
        c.PutWord(next++);
        c.PutNullString();
        break;
      }
      case 3:
        handles.erase(c.Word());
        if (c.Err()) return;
        c.PutWord(0);
        break;
      case 4: {
        uint32_t h = c.Word();
        if (c.Err()) return;
        auto it = handles.find(h);
        if (it == handles.end()) {
          violate("option descriptors for a closed handle");
          c.PutWord(0);
          break;
        }
        c.PutWord(kOptionCount);
        for (uint32_t i = 0; i < kOptionCount; ++i) {
          c.PutWord(0);
          wOption(c, Descriptor(i, it->second));
        }
        break;
      }
      case 5: {
        // Initializers in one declaration run from left to right, so the words are read in wire
        // order; as arguments of a single call their order wouldn't be fixed.
        uint32_t h = c.Word(), idx = c.Word(), action = c.Word(), vtype = c.Word(), vsize = c.Word();
        // The value is read before the handle is checked, so that a refused request leaves the
        // stream at the start of the next one.
        Value v = rValue(c, vtype);
        if (c.Err()) return;
        auto it = handles.find(h);
        if (it == handles.end() || idx >= kOptionCount) {
          violate(base::Sprintf("control of option %d on handle %d", idx, h));
          c.PutWord(4);
          c.PutWord(0);
          c.PutWord(0);
          c.PutWord(0);
          c.PutWord(0);
          c.PutNullString();
          break;
        }
        simState& st = it->second;
        Option o = Descriptor(idx, st);
        uint32_t status = 0, info = 0;
        // SANE's own net backend sends a string with the size of the
        // string (length + 1), not the option's, so a string may be shorter.
        const bool sizeOK = vsize == o.Size || (o.Type == kTypeString && vtype == kTypeString && vsize <= o.Size);
        // A get must carry the right type and size too. A mismatch is recorded, and the request is
        // still carried out.
        if ((action == kActionGet || action == kActionSet) && (vtype != o.Type || !sizeOK)) {
          violate(base::Sprintf("option %s sent as type %d size %d, not %d/%d", o.Name, vtype, vsize, o.Type,
                                o.Size));
        }
        if (action == kActionGet) {
        } else if (action == kActionSet) {
          if (o.Cap & kCapSoftSelect) {
            std::tie(status, info) = Set(o, v, st);
          } else {
            violate(base::Sprintf("set of read-only option %q", o.Title));
            status = 4;
          }
        } else {
          status = 1;
        }
        c.PutWord(status);
        c.PutWord(info);
        c.PutWord(o.Type);
        c.PutWord(o.Size);
        // Read back after Set, so the client sees the value in force, for example a corner moved
        // to its limit.
        wValue(c, o.Type, o.Size, Current(o, st));
        c.PutNullString();
        break;
      }
      case 6: {
        uint32_t h = c.Word();
        if (c.Err()) return;
        auto it = handles.find(h);
        Parameters p;
        c.PutWord(it == handles.end() ? 4 : 0);
        if (it != handles.end()) p = Params(it->second, ThreePass);
        // An unknown handle still gets six words, all zero, so the reply has the same length
        // either way.
        for (uint32_t w : {p.Format, uint32_t{p.LastFrame}, static_cast<uint32_t>(p.BytesPerLine),
                           static_cast<uint32_t>(p.PixelsPerLine), static_cast<uint32_t>(p.Lines),
                           static_cast<uint32_t>(p.Depth)}) {
          c.PutWord(it == handles.end() ? 0 : w);
        }
        break;
      }
      case 7: {
        uint32_t h = c.Word();
        if (c.Err()) return;
        auto it = handles.find(h);
        auto refuse = [&](uint32_t status) {
          c.PutWord(status);
          c.PutWord(0);
          c.PutWord(0);
          c.PutNullString();
        };
        if (it == handles.end() || it->second.brx <= it->second.tlx || it->second.bry <= it->second.tly) {
          refuse(4);
          break;
        }
        simState& st = it->second;
        {
          // An area under one pixel leaves nothing to send.
          Parameters probe = Params(st, ThreePass);
          // Checked before the pass state changes, so a refused START doesn't use up a pass. At
          // 300 dpi a width of 0.05 mm comes to 0.59 pixels and is cut to 0.
          if (probe.PixelsPerLine <= 0 || probe.Lines <= 0 || probe.BytesPerLine <= 0) {
            refuse(4);
            break;
          }
        }
        if (st.done) {
          violate("START after a finished scan without CANCEL");
          st.frame = 0;
          st.started = false;
          st.done = false;
        }
        if (ThreePass && st.mode != "Gray") {
          // The first START keeps pass 0; the next two move on to 1 and 2.
          if (st.started) st.frame = (st.frame + 1) % 3;
          st.started = true;
        }
        Parameters p = Params(st, ThreePass);
        // True on the first START for gray and one-pass colour, but not before the blue pass of a
        // three-pass scan.
        st.done = p.LastFrame;
        int port = 0, lfd = -1;
        try {
          lfd = Listen(host_, port);
        } catch (const base::Error&) {
          refuse(9);
          break;
        }
        std::promise<bool> report;
        auto connected = report.get_future();
        // The thread gets copies of the state and parameters, so later changes to the handle don't
        // affect a frame under way. It also takes over the listener and closes it.
        std::thread(Send, lfd, st, p, BigEndian.load(), opts_.AcceptWait, std::move(report)).detach();
        c.PutWord(0);
        c.PutWord(static_cast<uint32_t>(port));
        c.PutWord(BigEndian ? kBigEndianSamples : kLittleEndianSamples);
        c.PutNullString();
        // The client learns the data port from this reply, so it must go out before the wait for
        // its connection.
        if (c.Flush()) return;
        if (!connected.get()) {
          violate("no data connection within 4 s of START (saned serves nothing else until it has one)");
        }
        // The reply has been flushed already, so the flush at the end of the loop is skipped.
        continue;
      }
      case 8: {
        uint32_t h = c.Word();
        if (c.Err()) return;
        if (auto it = handles.find(h); it != handles.end()) {
          // CANCEL rewinds the passes but keeps the chosen options; an unknown handle gets the
          // same answer.
          it->second.frame = 0;
          it->second.started = false;
          it->second.done = false;
        }
        c.PutWord(0);
        break;
      }
      case 10:
        // This request ends the connection without a reply.
        return;
      default:
        violate(base::Sprintf("unknown RPC %d", code));
        // The arguments of an unknown request have no known length, so the next one couldn't be
        // found in the stream.
        return;
    }
    if (c.Flush()) return;
  }
}

}  // namespace pelorin::sane
