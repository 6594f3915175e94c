/*
 * Drives the simulator at two levels and then looks at Err for the first protocol violation it
 * kept. Some tests write procedure words themselves through Raw, where 2 is OPEN, 5
 * CONTROL_OPTION, 6 GET_PARAMETERS, 7 START, 8 CANCEL and 10 EXIT; they must read each reply in
 * full, or the next one is read out of step. Others go through Client and Scanner and compare
 * frames and pixels with SimScene. The last test sets the project's own client against the
 * scanimage program, with both scanning from the same simulator.
 */
#include "sane/sim.h"

#include <gtest/gtest.h>

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/bytes.h"
#include "base/format.h"
#include "sane/client.h"
#include "sane/scanner.h"
#include "sane/socket.h"

namespace pelorin::sane {
namespace {

// Gives "(no error)" when fn returns normally, so a test that expects a message fails with
// readable text. Exceptions other than base::Error pass through.
std::string ErrText(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const base::Error& e) {
    return e.Text();
  }
  return "(no error)";
}

// Empty means that no violation was recorded.
std::string ErrOf(const Sim& s) { return s.Err() ? s.Err()->Text() : ""; }

// A raw control connection to the simulator.
struct Raw {
  std::unique_ptr<Socket> sock;
  // Built on *sock and declared after it, so it is destroyed before the socket.
  std::unique_ptr<Conn> c;
  explicit Raw(const Sim& sim) {
    std::string host, port;
    SplitHostPort(sim.Addr(), host, port);
    sock = Socket::Connect(base::Background(), host, port);
    c = std::make_unique<Conn>(*sock);
  }
};

TEST(Sim, WholeFlatbedNumbersOnTheDataSocket) {
  auto sim = Sim::New();
  Raw r(*sim);
  Conn& c = *r.c;
  // INIT carries a version word and a user name. Its reply is a status and the daemon's version
  // word, which is read and dropped.
  c.PutWord(0), c.PutWord(0x01000003), c.PutString("t"), c.Flush();
  EXPECT_EQ(c.Word(), 0u);
  c.Word();
  c.PutWord(2), c.PutString("sim:film"), c.Flush();
  EXPECT_EQ(c.Word(), 0u);
  uint32_t h = c.Word();
  c.String();
  // Sends one SET and returns its status and info. The reply goes on with type, size, value and a
  // resource string, and these are read even though unused, to leave the stream at the start of
  // the next reply.
  auto set = [&](uint32_t idx, uint32_t type, uint32_t size, const Value& v) {
    c.PutWord(5), c.PutWord(h), c.PutWord(idx), c.PutWord(kActionSet), c.PutWord(type), c.PutWord(size);
    wValue(c, type, size, v);
    c.Flush();
    uint32_t status = c.Word(), info = c.Word(), t = c.Word();
    c.Word();
    rValue(c, t);
    c.String();
    return std::pair{status, info};
  };
  // Info 4 is SANE's "reload parameters" flag: mode and resolution both change the frame's size.
  EXPECT_EQ(set(2, kTypeString, 32, Value{false, {}, std::string("Color")}), (std::pair<uint32_t, uint32_t>{0, 4}));
  EXPECT_EQ(set(4, kTypeInt, 4, Value{true, {100}, {}}), (std::pair<uint32_t, uint32_t>{0, 4}));
  c.PutWord(6), c.PutWord(h), c.Flush();
  std::vector<uint32_t> p;
  for (int i = 0; i < 7; ++i) p.push_back(c.Word());
  // In order: status, format, last frame, bytes per line, pixels per line, lines, depth. At 100
  // dpi the 216 mm width gives 850 whole pixels, and 850 pixels of three one-byte samples make
  // 2550 bytes.
  EXPECT_EQ(p, (std::vector<uint32_t>{0, kFrameRGB, 1, 2550, 850, 1169, 8}));
  c.PutWord(7), c.PutWord(h), c.Flush();
  EXPECT_EQ(c.Word(), 0u);
  // The START reply names the port for the image data, then the sample byte order and a resource
  // string.
  uint32_t port = c.Word();
  EXPECT_EQ(c.Word(), kLittleEndianSamples);
  c.String();
  ASSERT_EQ(c.Err(), nullptr);
  auto data = Socket::Connect(base::Background(), "127.0.0.1", std::to_string(port));
  std::string all;
  char buf[65536];
  // Read returns 0 once the simulator closes the data connection, so the whole stream is collected
  // before it is parsed.
  for (size_t n; (n = data->Read(buf, sizeof buf)) > 0;) all.append(buf, n);
  std::vector<uint32_t> lens;
  size_t off = 0, total = 0;
  while (off + 4 <= all.size()) {
    // Each record is a big-endian length followed by that many bytes. The length 0xFFFFFFFF ends
    // the records and leaves off at the byte behind it.
    uint32_t n = base::BE32(std::span(reinterpret_cast<const uint8_t*>(all.data()), all.size()), off);
    off += 4;
    if (n == 0xFFFFFFFF) break;
    lens.push_back(n);
    total += n;
    off += n;
  }
  // 2550 bytes times 1169 lines.
  EXPECT_EQ(total, 2980950u);
  ASSERT_EQ(lens.size(), 91u);
  // Records are filled to 32768 bytes without regard to line ends: 90 of them hold 2949120 bytes,
  // and the remaining 31830 go in the last.
  EXPECT_EQ(std::count(lens.begin(), lens.end(), 32768u), 90);
  EXPECT_EQ(lens.back(), 31830u);
  // One status byte follows the end marker, here 5, SANE's end-of-file status, and nothing may
  // come after it.
  EXPECT_EQ(all.substr(off), "\x05");
  EXPECT_EQ(off + 1, all.size());
  c.PutWord(8), c.PutWord(h), c.Flush();
  c.Word();
  // EXIT has no reply, so nothing is read after it.
  c.PutWord(10), c.Flush();
  EXPECT_EQ(ErrOf(*sim), "");
}

TEST(Sim, SetRules) {
  auto sim = Sim::New();
  auto c = Client::Dial(base::Background(), sim->Addr());
  EXPECT_EQ(ErrText([&] { c->Open("other"); }), "open other: SANE: invalid argument");
  auto h = c->Open("sim:film");
  ASSERT_EQ(h->Options().size(), 12u);
  std::vector<std::string> log;
  c->Log = [&](const std::string& l) { log.push_back(l); };
  // The flatbed is 216 mm wide, so 300 is clamped, and SetWord returns the value that the daemon
  // really set.
  EXPECT_EQ(h->SetWord("br-x", ToFixed(300)), ToFixed(216));
  h->SetString("source", "Transparency Unit");
  // Choosing the other source changes the ranges, and the handle must already show the new ones,
  // without a further call by the test.
  EXPECT_EQ(Fixed(h->Option("br-x")->Range->Max), 54.0);
  EXPECT_EQ(Fixed(h->Option("br-y")->Range->Max), 230.0);
  EXPECT_EQ(ErrText([&] { h->SetWord("resolution", 500); }), "option resolution: SANE: invalid argument");
  // Option strings are matched with their case: "Color" is accepted, "color" is not.
  EXPECT_EQ(ErrText([&] { h->SetString("mode", "color"); }), "option mode: SANE: invalid argument");
  ASSERT_EQ(log.size(), 2u);
  // 216 mm in 16.16 fixed point is 216 * 65536 = 14155776. Info 5 is inexact (1) plus reload
  // parameters (4); the 6 below is reload options (2) plus reload parameters. The two refused sets
  // leave no log line.
  EXPECT_EQ(log[0], "option br-x action 1: [14155776] (info 0x5)");
  EXPECT_EQ(log[1], "option source action 1: Transparency Unit (info 0x6)");
  EXPECT_EQ(ErrOf(*sim), "");
  auto req = sim->Requests();
  // Refused calls count too: two OPENs, and four sets of which two failed. A refusal is an
  // ordinary status, not a violation, so Err stays empty.
  EXPECT_EQ(req[2], 2);
  EXPECT_EQ(req[5], 4);
}

TEST(Sim, ThreePassCycle) {
  auto sim = Sim::New();
  // Set before the client connects, as the simulator requires.
  sim->ThreePass = true;
  auto c = Client::Dial(base::Background(), sim->Addr());
  auto h = c->Open("sim:film");
  h->SetString("mode", "Color");
  h->SetWord("resolution", 100);
  h->SetString("source", "Transparency Unit");
  auto frames = h->Scan(base::Background(), nullptr);
  ASSERT_EQ(frames.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    // The red, green and blue format codes are consecutive, so pass i has the code kFrameRed + i.
    // Just the third pass is marked as the last frame.
    EXPECT_EQ(frames[i].Params.Format, kFrameRed + i);
    EXPECT_EQ(frames[i].Params.LastFrame, i == 2);
  }
  // Scan ends with CANCEL; now a raw START twice without CANCEL between
  // finished cycles.
  EXPECT_EQ(ErrOf(*sim), "");
  // A second scan on the same handle must yield a full set of three frames again.
  auto one = h->Scan(base::Background(), nullptr);
  EXPECT_EQ(one.size(), 3u);
  EXPECT_EQ(ErrOf(*sim), "");
}

TEST(Sim, MissingDataConnectionAndUnknownCodes) {
  SimOptions o;
  o.AcceptWait = std::chrono::milliseconds(50);
  auto sim = Sim::New(o);
  Raw r(*sim);
  Conn& c = *r.c;
  c.PutWord(2), c.PutString("sim:film"), c.Flush();
  c.Word();
  uint32_t h = c.Word();
  c.String();
  // START is answered at once with a port, but the test never connects to it.
  c.PutWord(7), c.PutWord(h), c.Flush();
  EXPECT_EQ(c.Word(), 0u);
  c.Word(), c.Word(), c.String();
  c.PutWord(7), c.PutWord(h), c.Flush();  // served after the wait
  EXPECT_EQ(c.Word(), 0u);
  c.Word(), c.Word(), c.String();
  // The text is fixed: it says 4 s although this test shortened the wait to 50 ms.
  EXPECT_EQ(ErrOf(*sim), "no data connection within 4 s of START (saned serves nothing else until it has one)");
  c.PutWord(42), c.Flush();
  // Word gives 0 when the read fails, which looks like a good status, so the Err check on the next
  // line is what proves that the connection ended.
  EXPECT_EQ(c.Word(), 0u);  // the connection ends
  EXPECT_NE(c.Err(), nullptr);
  // A code is counted before it is rejected, so the unknown 42 appears in Requests as well.
  EXPECT_EQ(sim->Requests()[42], 1);
  EXPECT_EQ(sim->Requests()[7], 2);
}

TEST(Sim, StartAfterFinishedScanWithoutCancel) {
  auto sim = Sim::New();
  sim->ThreePass = true;
  Raw r(*sim);
  Conn& c = *r.c;
  c.PutWord(2), c.PutString("sim:film"), c.Flush();
  c.Word();
  uint32_t h = c.Word();
  c.String();
  // Sets an option and drops the whole reply; this test is about the order of STARTs, not the
  // sets.
  auto setWord = [&](uint32_t idx, uint32_t type, const Value& v, uint32_t size) {
    c.PutWord(5), c.PutWord(h), c.PutWord(idx), c.PutWord(kActionSet), c.PutWord(type), c.PutWord(size);
    wValue(c, type, size, v);
    c.Flush();
    c.Word(), c.Word();
    uint32_t t = c.Word();
    c.Word();
    rValue(c, t);
    c.String();
  };
  setWord(2, kTypeString, Value{false, {}, std::string("Color")}, 32);
  setWord(10, kTypeFixed, Value{true, {ToFixed(2)}, {}}, 4);
  setWord(11, kTypeFixed, Value{true, {ToFixed(2)}, {}}, 4);
  std::vector<std::pair<uint32_t, uint32_t>> seen;  // format, last frame
  // Rounds 0 to 2 are the three passes of one scan, where START without CANCEL is allowed. Round 3
  // comes after the last frame and is the violation.
  for (int i = 0; i < 4; ++i) {
    c.PutWord(7), c.PutWord(h), c.Flush();
    ASSERT_EQ(c.Word(), 0u);
    uint32_t port = c.Word();
    c.Word(), c.String();
    auto data = Socket::Connect(base::Background(), "127.0.0.1", std::to_string(port));
    char buf[4096];
    // Reads the frame to its end, so that the pass is finished before the next START.
    while (data->Read(buf, sizeof buf) > 0) {
    }
    // Asked after START, the parameters describe the pass just sent. The four words dropped below
    // are bytes per line, pixels per line, lines and depth.
    c.PutWord(6), c.PutWord(h), c.Flush();
    c.Word();
    uint32_t format = c.Word(), last = c.Word();
    for (int k = 0; k < 4; ++k) c.Word();
    seen.emplace_back(format, last);
    if (i < 3) {
      EXPECT_EQ(ErrOf(*sim), "") << i;
    }
  }
  // The fourth START is recorded as a violation but still served, and it begins a new cycle at
  // red.
  EXPECT_EQ(seen, (std::vector<std::pair<uint32_t, uint32_t>>{
                      {kFrameRed, 0}, {kFrameGreen, 0}, {kFrameBlue, 1}, {kFrameRed, 0}}));
  EXPECT_EQ(ErrOf(*sim), "START after a finished scan without CANCEL");
}

TEST(Sim, ValueSizeChecks) {
  struct Case {
    uint32_t idx, type, size;
    Value v;
    std::string want;
  } cases[] = {
      // A string shorter than the option's size is how SANE's client sends it.
      {5, kTypeString, 18, Value{false, {}, std::string("Transparency Unit")}, ""},
      {3, kTypeInt, 8, Value{true, {8, 0}, {}}, "option depth sent as type 1 size 8, not 1/4"},
      {2, kTypeString, 40, Value{false, {}, std::string("Color")}, "option mode sent as type 3 size 40, not 3/32"},
      {6, kTypeInt, 4, Value{true, {0}, {}}, "option preview sent as type 1 size 4, not 0/4"},
  };
  for (const auto& c : cases) {
    // A new simulator for each case, because Err keeps only the first violation and would hide the
    // later ones.
    auto sim = Sim::New();
    Raw r(*sim);
    Conn& w = *r.c;
    w.PutWord(2), w.PutString("sim:film"), w.Flush();
    w.Word();
    uint32_t h = w.Word();
    w.String();
    w.PutWord(5), w.PutWord(h), w.PutWord(c.idx), w.PutWord(kActionSet), w.PutWord(c.type), w.PutWord(c.size);
    wValue(w, c.type, c.size, c.v);
    w.Flush();
    w.Word();
    EXPECT_EQ(w.Err(), nullptr) << c.want;  // still served
    EXPECT_EQ(ErrOf(*sim), c.want);
  }
}

TEST(Sim, AreaUnderOnePixel) {
  auto sim = Sim::New();
  auto c = Client::Dial(base::Background(), sim->Addr());
  auto h = c->Open("sim:film");
  h->SetWord("resolution", 100);
  // 0.1 mm at 100 dpi is about 0.39 of a pixel, which leaves no whole pixel to scan. START then
  // fails with a status, and that is no violation by the client.
  h->SetWord("br-x", ToFixed(0.1));
  EXPECT_EQ(ErrText([&] { h->Scan(base::Background(), nullptr); }), "start: SANE: invalid argument");
  EXPECT_EQ(ErrOf(*sim), "");
}

TEST(Sim, MD5Authorisation) {
  auto sim = Sim::New();
  sim->User = "bob";
  sim->Password = "pw:1";
  // An outside md5sum checks MD5Hex. printf adds no newline, so both hash the same bytes. The
  // digest is the first 32 characters of the output, and the zeroed 33rd byte of buf ends the
  // string.
  FILE* p = popen("printf '%s%s' 7b3e05d9 'pw:1' | md5sum", "r");
  char buf[33] = {};
  ASSERT_EQ(fread(buf, 1, 32, p), 32u);
  pclose(p);
  EXPECT_EQ(MD5Hex("7b3e05d9pw:1"), std::string(buf));
  // The password itself contains a colon, so the user name must end at the first one: "bob" and
  // "pw:1". The scanner's Addr then comes without the credentials.
  auto s = Scanner::Open(base::Background(), "bob:pw:1@" + sim->Addr(), "");
  EXPECT_EQ(s->Addr, sim->Addr());
  s->Close();
  EXPECT_EQ(ErrText([&] { Scanner::Open(base::Background(), "bob:nope@" + sim->Addr(), ""); }),
            "saned wants a user name and password for sim:film: put them in the address "
            "(user:password@host), or allow this computer in saned.conf");
  EXPECT_EQ(ErrOf(*sim), "");
}

TEST(Sim, FilmScanMatchesTheScene) {
  // Both byte orders must give the same pixel values, so the client has to swap samples when the
  // daemon's order differs from its own.
  for (bool be : {false, true}) {
    auto sim = Sim::New();
    sim->BigEndian = be;
    auto s = Scanner::Open(base::Background(), sim->Addr(), "");
    EXPECT_EQ(s->FilmSource(), "Transparency Unit");
    EXPECT_EQ(s->Resolutions().front(), 6400);
    std::vector<double> prog;
    // With no source named and a zero area, the scan covers the whole film.
    auto img = s->Scan(base::Background(), 100, "", 0, 0, 0, 0, [&](double f) { prog.push_back(f); });
    EXPECT_EQ(img.DPI, 100);
    // Partial pixels are dropped: 54 mm is 212.6 pixels at 100 dpi and 230 mm is 905.5.
    EXPECT_EQ(img.W, 212);  // 54 mm
    EXPECT_EQ(img.H, 905);  // 230 mm
    EXPECT_EQ(img.Bits, 16);
    ASSERT_FALSE(prog.empty());
    EXPECT_EQ(prog.back(), 1.0);
    // Samples against the scene at a few pixels.
    for (auto [t, i] : {std::pair{0, 0}, std::pair{100, 100}, std::pair{106, 60}, std::pair{211, 904}}) {
      // The scene is sampled at pixel centres: column 100 lies at 100.5 / 100 * 25.4 = 25.527 mm.
      // The last pair is the image's bottom right pixel.
      auto want = SimScene("Transparency Unit", (t + 0.5) / 100 * 25.4, (i + 0.5) / 100 * 25.4);
      for (int k = 0; k < 3; ++k) {
        // Compared exactly, so the scaling and rounding must match the simulator's: 0.5 becomes
        // 32768.
        EXPECT_EQ(img.Pix[(size_t(i) * img.W + t) * 3 + k], uint16_t(std::clamp(want[k], 0.0, 1.0) * 65535 + 0.5));
      }
    }
    s->Close();
    EXPECT_EQ(ErrOf(*sim), "");
  }
}

// Returns what the command prints to standard output. The exit status is dropped, so callers judge
// by the text and add 2>&1 when they want error messages too.
std::string Shell(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  char buf[65536];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  pclose(p);
  return out;
}

// Samples of a binary PNM (P6), header comments skipped.
std::vector<uint16_t> PNMSamples(const std::string& s, int& w, int& h) {
  size_t off = 0;
  std::vector<std::string> tok;
  // The header has four tokens: magic, width, height and greatest sample value.
  while (tok.size() < 4 && off < s.size()) {
    if (s[off] == '#') {
      off = s.find('\n', off);
      if (off == std::string::npos) return {};
    } else if (isspace(static_cast<unsigned char>(s[off]))) {
      ++off;
    } else {
      size_t end = off;
      while (end < s.size() && !isspace(static_cast<unsigned char>(s[end]))) ++end;
      tok.push_back(s.substr(off, end - off));
      off = end;
    }
  }
  if (tok.size() < 4 || tok[0] != "P6") return {};
  // Exactly one whitespace byte separates the header from the samples. Skipping more could swallow
  // samples that happen to look like whitespace.
  ++off;
  w = std::stoi(tok[1]);
  h = std::stoi(tok[2]);
  int b = std::stoi(tok[3]) > 255 ? 2 : 1;
  std::vector<uint16_t> out;
  for (size_t at = off; at + b <= s.size(); at += b) {
    // Two-byte samples are stored high byte first: 0x12 0x34 becomes 0x1234. One-byte samples keep
    // their range of 0 to 255.
    out.push_back(b == 1 ? uint8_t(s[at]) : uint16_t(uint8_t(s[at]) << 8 | uint8_t(s[at + 1])));
  }
  return out;
}

// Runs in a thread of its own network namespace (lo up), so that SANE's own
// net backend, which knows only port 6566, reaches the simulator there.
std::string AgainstScanimage() {
  // Moves only the calling thread. Threads and child processes started from here on inherit the
  // new namespace, so the simulator and the shell commands must come after this call.
  if (unshare(CLONE_NEWNET) != 0) return "unshare: " + std::string(strerror(errno));
  {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    ifreq ifr{};
    strcpy(ifr.ifr_name, "lo");
    ioctl(fd, SIOCGIFFLAGS, &ifr);
    // lo starts out down in a new namespace. The flags are read first so that the others are kept.
    ifr.ifr_flags |= IFF_UP;
    int rc = ioctl(fd, SIOCSIFFLAGS, &ifr);
    close(fd);
    if (rc != 0) return "lo up failed";
  }
  SimOptions o;
  o.Bind = "127.0.0.1:6566";
  auto sim = Sim::New(o);
  char tmpl[] = "/tmp/sane-net-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  // A private configuration directory limits SANE to the net backend, pointed at the loopback
  // address.
  std::ofstream(dir + "/dll.conf") << "net\n";
  std::ofstream(dir + "/net.conf") << "127.0.0.1\n";
  const std::string env = "SANE_CONFIG_DIR=" + dir + " ";
  std::ostringstream errs;
  std::string list = Shell(env + "scanimage -L 2>&1");
  if (list.find("net:127.0.0.1:sim:film") == std::string::npos) errs << "scanimage -L: " << list << "\n";
  std::string all = Shell(env + "scanimage -d net:127.0.0.1:sim:film -A --source 'Transparency Unit' 2>&1");
  for (const char* want : {"--mode Color|Gray", "--depth 8|16", "--resolution 100|200", "--source Flatbed|Transparency Unit",
                           "--preview", "-l 0..54mm", "-t 0..230mm", "-x 0..54mm", "-y 0..230mm"}) {
    if (all.find(want) == std::string::npos) errs << "scanimage -A lacks " << want << "\n";
  }
  for (bool be : {false, true}) {
    for (int depth : {8, 16}) {
      sim->BigEndian = be;
      std::string pnm = Shell(env + "scanimage -d net:127.0.0.1:sim:film --source 'Transparency Unit' --mode Color "
                                    "--resolution 100 --depth " + std::to_string(depth) + " --format=pnm 2>/dev/null");
      int w = 0, h = 0;
      auto want = PNMSamples(pnm, w, h);
      auto c = Client::Dial(base::Background(), sim->Addr());
      auto hd = c->Open("sim:film");
      hd->SetString("source", "Transparency Unit");
      hd->SetString("mode", "Color");
      hd->SetWord("resolution", 100);
      hd->SetWord("depth", static_cast<uint32_t>(depth));
      // The same scan through the project's own client. Pix is compared unscaled, so 8-bit samples
      // must stay within 0 to 255 here as well.
      auto img = Assemble(hd->Scan(base::Background(), nullptr));
      hd->Close();
      c->Close();
      if (img.W != w || img.H != h || img.Pix != want) {
        errs << "depth " << depth << " big-endian " << be << ": ours " << img.W << "x" << img.H << ", scanimage " << w
             << "x" << h << "\n";
      }
    }
  }
  if (sim->Err()) errs << "Err: " << sim->Err()->Text() << "\n";
  std::filesystem::remove_all(dir);
  return errs.str();
}

TEST(Sim, AgainstScanimageInANetworkNamespace) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace of its own";
  if (access("/usr/bin/scanimage", X_OK) != 0) GTEST_SKIP() << "scanimage (sane-utils) is not installed";
  std::string result;
  // The namespace change stays with the thread that made it, so a throwaway thread keeps the other
  // tests on the normal network. result is read only after the join.
  std::thread t([&] { result = AgainstScanimage(); });
  t.join();
  EXPECT_EQ(result, "");
}

}  // namespace
}  // namespace pelorin::sane
