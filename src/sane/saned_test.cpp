// The client and the film scanner against Debian's saned with the "test"
// backend, compared with scanimage's own output.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <thread>

#include "base/format.h"
#include "sane/client.h"
#include "sane/scanner.h"
#include "sane/testing/saned.h"

namespace pelorin::sane {
namespace {

using testing::Saned;

// A macro rather than a function, because GTEST_SKIP returns from the function it stands in and
// must leave the test body itself.
#define NEED_SANED(s)                                                 \
  if (!(s).Ready()) GTEST_SKIP() << "saned (sane-utils) is not installed or did not start"

// Runs fn and gives the text of the base::Error it throws. Other exceptions pass through, and a
// normal return yields a marker that matches no expected message.
std::string ErrText(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const base::Error& e) {
    return e.Text();
  }
  return "(no error)";
}

// Returns the command's standard output up to its end. The exit status is dropped, so a command
// that fails shows up as short or empty output, which callers have to check for.
std::string Shell(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// A PNM (P5 or P6) as samples, widened like our Image: grey repeated.
struct PNM {
  int W = 0, H = 0, Max = 0;
  std::vector<uint16_t> Pix;
};
// Gives an empty PNM, with W 0, when the header is incomplete or the samples end early. Callers
// therefore test W before they compare pixels.
PNM ParsePNM(const std::string& s) {
  PNM p;
  // Header tokens, skipping "#" comment lines, then one blank.
  size_t off = 0;
  std::vector<std::string> tok;
  while (tok.size() < 4 && off < s.size()) {
    if (s[off] == '#') {
      off = s.find('\n', off);
      if (off == std::string::npos) return PNM{};
      continue;
    }
    if (isspace(static_cast<unsigned char>(s[off]))) {
      ++off;
      continue;
    }
    size_t end = off;
    while (end < s.size() && !isspace(static_cast<unsigned char>(s[end]))) ++end;
    tok.push_back(s.substr(off, end - off));
    off = end;
  }
  if (tok.size() < 4) return PNM{};
  // Exactly one blank parts the maximum from the samples. Skipping more would swallow samples
  // whose bytes happen to look like whitespace.
  ++off;
  std::string magic = tok[0];
  p.W = std::stoi(tok[1]);
  p.H = std::stoi(tok[2]);
  p.Max = std::stoi(tok[3]);
  int c = magic == "P6" ? 3 : 1;
  // A maximum above 255 means two bytes per sample, the high byte first.
  int b = p.Max > 255 ? 2 : 1;
  for (size_t i = 0; i < static_cast<size_t>(p.W) * p.H * c; ++i) {
    size_t at = off + i * b;
    if (at + b > s.size()) return PNM{};
    uint16_t v = b == 1 ? uint8_t(s[at]) : uint16_t(uint8_t(s[at]) << 8 | uint8_t(s[at + 1]));
    // A grey sample is pushed three times and a colour sample once, so Pix ends with W * H * 3
    // values, the layout that Assemble produces.
    for (int k = 0; k < (c == 1 ? 3 : 1); ++k) p.Pix.push_back(v);
  }
  return p;
}

TEST(Saned, DevicesAndDescriptors) {
  Saned d;
  NEED_SANED(d);
  auto c = Client::Dial(base::Background(), d.Addr());
  auto devs = c->Devices();
  ASSERT_EQ(devs.size(), 2u);
  EXPECT_EQ(devs[0], (Device{"test:0", "Noname", "frontend-tester", "virtual device"}));
  EXPECT_EQ(devs[1].Name, "test:1");
  auto h = c->Open("test:0");
  // The scanimage command below turns the same option on, so both listings describe the device in
  // the same state.
  EXPECT_TRUE(h->SetWord("enable-test-options", 1));
  // Every named option of scanimage's listing is among ours.
  std::string listing = Shell("SANE_CONFIG_DIR=" + d.ConfigDir() + " scanimage -d test:0 -A --enable-test-options=yes 2>/dev/null");
  std::set<std::string> theirs;
  std::istringstream in(listing);
  std::string line;
  while (std::getline(in, line)) {
    auto at = line.find("--");
    // An option line has "--" as its first non-blank text; dashes further along a line belong to a
    // description.
    if (at == std::string::npos || line.find_first_not_of(' ') != at) continue;
    std::string name = line.substr(at + 2);
    // A line such as "--mode Gray|Color [Gray]" is cut at the first blank, bracket or equals sign
    // after the dashes, which leaves "mode".
    name = name.substr(0, name.find_first_of(" [="));
    theirs.insert(name);
  }
  ASSERT_GT(theirs.size(), 30u);
  std::set<std::string> ours;
  std::set<uint32_t> types, constraints;
  for (const auto& o : h->Options()) {
    // Options without a name can't be matched against scanimage's listing, but their types and
    // constraints still count below.
    if (!o.Name.empty()) ours.insert(o.Name);
    types.insert(o.Type);
    constraints.insert(o.ConstraintType);
  }
  // The comparison goes one way: we may know options that scanimage doesn't list.
  for (const auto& n : theirs) EXPECT_TRUE(ours.count(n)) << n;
  // SANE defines six value types and four kinds of constraint, counting "none". Finding them all
  // means that each kind of descriptor was decoded at least once.
  EXPECT_EQ(types.size(), 6u);
  EXPECT_EQ(constraints.size(), 4u);
  auto wl = h->Option("int-constraint-word-list");
  ASSERT_TRUE(wl);
  // Words are kept as unsigned 32-bit values, so the negative entries appear in two's complement.
  EXPECT_EQ(wl->Words, (std::vector<uint32_t>{uint32_t(-42), uint32_t(-8), 0, 17, 42, 256, 65536, 16777216, 1073741824}));
  auto fr = h->Option("fixed-constraint-range");
  ASSERT_TRUE(fr && fr->Range);
  // Fixed-point words have 16 fraction bits, so -42.17 is met only to within 1/65536. The upper
  // bound needs a tolerance too: a signed word of this kind ends just below 32768.
  EXPECT_NEAR(Fixed(fr->Range->Min), -42.17, 1e-4);
  EXPECT_NEAR(Fixed(fr->Range->Max), 32768.0, 1e-3);
  auto sl = h->Option("string-constraint-long-string-list");
  ASSERT_TRUE(sl);
  EXPECT_EQ(sl->Strings.size(), 46u);
  h->Close();
  c->Close();
}

TEST(Saned, SetThatReloadsAndFilmSource) {
  Saned d;
  NEED_SANED(d);
  auto s = Scanner::Open(base::Background(), d.Addr(), "");
  EXPECT_EQ(s->Device, "test:0");
  // Neither source listed below contains a film keyword, so no film source is found.
  EXPECT_EQ(s->FilmSource(), "");
  EXPECT_EQ(s->Sources(), (std::vector<std::string>{"Flatbed", "Automatic Document Feeder"}));
  auto& h = s->Handle();
  ASSERT_TRUE(h.Option("three-pass"));
  EXPECT_FALSE(h.Option("three-pass")->Active());
  std::vector<std::string> log;
  // Installed after Open, so the log holds just what the next set writes.
  s->Client().Log = [&](const std::string& l) { log.push_back(l); };
  EXPECT_EQ(h.SetString("mode", "Color"), "Color");
  // Colour mode makes three-pass active: the descriptors were reloaded.
  EXPECT_TRUE(h.Option("three-pass")->Active());
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].substr(0, 30), "option mode action 1: Color (i");
  auto res = s->Resolutions();
  ASSERT_FALSE(res.empty());
  // Resolutions come highest first; the two ends are the limits of the range the backend offers.
  EXPECT_EQ(res.front(), 1200);
  EXPECT_EQ(res.back(), 1);
  auto [unit, w, hgt] = s->Area();
  EXPECT_EQ(unit, kUnitMM);
  EXPECT_EQ(w, 200.0);
  EXPECT_EQ(hgt, 200.0);
  // The address goes in with a user name and password, and the expected message shows it without
  // them.
  EXPECT_EQ(ErrText([&] { Scanner::Open(base::Background(), "u:pw@" + d.Addr(), "nope"); }),
            "saned at " + d.Addr() + " has no device \"nope\"");
  s->Close();
}

TEST(Saned, Authorisation) {
  Saned d("alice:secret:test");
  NEED_SANED(d);
  auto ok = Scanner::Open(base::Background(), "alice:secret@" + d.Addr(), "test:0");
  EXPECT_EQ(ok->Addr, d.Addr());
  ok->Close();
  std::string err = ErrText([&] { Scanner::Open(base::Background(), "alice:wrong@" + d.Addr(), "test:0"); });
  EXPECT_EQ(err,
            "saned wants a user name and password for test:0: put them in the address "
            "(user:password@host), or allow this computer in saned.conf");
  // The rejected credentials must not show up in a message meant for the user.
  EXPECT_EQ(err.find("alice:wrong"), std::string::npos);
}

struct FrameCase {
  std::string mode;
  int depth;
  // Set through the handle first: "hand-scanner" (lines unknown,
  // recomputed). Three-pass is left to the simulator's tests: saned starts
  // sending a frame as soon as the data connection is open, and the test
  // backend then sometimes answers GET_PARAMETERS for the next pass.
  std::string extra;
};

TEST(Saned, FramesMatchScanimage) {
  Saned d;
  NEED_SANED(d);
  for (const auto& [mode, depth, extra] :
       {FrameCase{"Color", 16, ""}, FrameCase{"Gray", 8, ""}, FrameCase{"Color", 16, "hand-scanner"}}) {
    SCOPED_TRACE(mode + " " + std::to_string(depth) + " " + extra);
    auto s = Scanner::Open(base::Background(), d.Addr(), "test:0");
    auto& h = s->Handle();
    // Both programs must scan the same picture, so it is chosen here and again on scanimage's
    // command line.
    h.SetString("test-picture", "Color pattern");
    if (mode == "Gray") {
      // The scanner picks colour when offered; take grey away by setting it
      // and scanning through the handle directly.
      h.SetString("mode", "Gray");
      h.SetWord("depth", 8);
      h.SetWord("resolution", ToFixed(100));
      h.SetWord("br-x", ToFixed(50));
      h.SetWord("br-y", ToFixed(40));
    }
    coolscan::Image img;
    if (mode == "Gray") {
      // Goes round Scanner::Scan, which would set the mode back to colour, and so has to call
      // Assemble itself.
      auto frames = h.Scan(base::Background(), nullptr);
      img = Assemble(frames);
    } else {
      if (!extra.empty()) {
        h.SetString("mode", "Color");
        h.SetWord(extra, 1);
      }
      // With no source named and no film source on offer, the source option stays as it is. The
      // area is 50 by 40 mm from the origin, as in the command below.
      img = s->Scan(base::Background(), 100, "", 0, 0, 50, 40, nullptr);
      EXPECT_EQ(img.DPI, 100);
    }
    std::string cmd = "SANE_CONFIG_DIR=" + d.ConfigDir() +
                      " scanimage -d test:0 --test-picture 'Color pattern' --mode " + mode + " --depth " +
                      std::to_string(mode == "Gray" ? 8 : 16) +
                      " --resolution 100 -l 0 -t 0 -x 50 -y 40 --format=pnm" +
                      (extra == "hand-scanner" ? " --hand-scanner=yes" : "") + " 2>/dev/null";
    PNM want = ParsePNM(Shell(cmd));
    // A scanimage that is missing or fails gives W 0 and stops the test here.
    ASSERT_GT(want.W, 0);
    EXPECT_EQ(img.W, want.W);
    EXPECT_EQ(img.H, want.H);
    EXPECT_EQ(img.Bits, mode == "Gray" ? 8 : 16);
    EXPECT_TRUE(img.Pix == want.Pix);
    s->Close();
  }
}

// The test backend's byte-swap option: the daemon still announces its own
// byte order, so every 16-bit sample arrives swapped, for us as for
// scanimage.
TEST(Saned, InvertedByteOrder) {
  Saned d;
  NEED_SANED(d);
  // Each call opens a connection of its own, so the option set for one scan doesn't carry over to
  // the other.
  auto scan = [&](bool invert) {
    auto s = Scanner::Open(base::Background(), d.Addr(), "test:0");
    auto& h = s->Handle();
    h.SetString("test-picture", "Color pattern");
    h.SetString("mode", "Color");
    h.SetWord("depth", 16);
    // Scanner::Scan doesn't touch this option, so the value set here still holds when the scan
    // starts.
    h.SetWord("invert-endianess", invert ? 1 : 0);
    auto img = s->Scan(base::Background(), 100, "", 0, 0, 50, 40, nullptr);
    s->Close();
    return img;
  };
  auto plain = scan(false), inverted = scan(true);
  PNM want = ParsePNM(Shell("SANE_CONFIG_DIR=" + d.ConfigDir() +
                            " scanimage -d test:0 --test-picture 'Color pattern' --mode Color --depth 16 "
                            "--invert-endianess=yes --resolution 100 -l 0 -t 0 -x 50 -y 40 --format=pnm 2>/dev/null"));
  ASSERT_GT(want.W, 0);
  EXPECT_EQ(inverted.W, want.W);
  EXPECT_EQ(inverted.H, want.H);
  EXPECT_TRUE(inverted.Pix == want.Pix);
  ASSERT_EQ(plain.Pix.size(), inverted.Pix.size());
  size_t differ = 0;
  for (size_t i = 0; i < plain.Pix.size(); ++i) {
    // Each sample must be the other scan's with its bytes exchanged: 0x1234 becomes 0x3412. The
    // cast drops the bits shifted above 16.
    ASSERT_EQ(inverted.Pix[i], static_cast<uint16_t>(plain.Pix[i] << 8 | plain.Pix[i] >> 8)) << i;
    differ += inverted.Pix[i] != plain.Pix[i];
  }
  // Samples with two equal bytes, such as 0 or 0xffff, look the same swapped. More than a quarter
  // must differ, or the loop above would prove little.
  EXPECT_GT(differ, plain.Pix.size() / 4);
}

TEST(Saned, DaemonSideFailures) {
  Saned d;
  NEED_SANED(d);
  auto s = Scanner::Open(base::Background(), d.Addr(), "test:0");
  auto& h = s->Handle();
  h.SetWord("enable-test-options", 1);
  // The status the backend returns from its first read ends the data.
  const std::pair<const char*, const char*> cases[] = {
      {"SANE_STATUS_IO_ERROR", "scan: SANE: I/O error"},
      {"SANE_STATUS_JAMMED", "scan: SANE: document feeder jammed"},
      {"SANE_STATUS_NO_DOCS", "scan: SANE: out of documents"},
      {"SANE_STATUS_ACCESS_DENIED", "scan: SANE: access denied"},
      {"SANE_STATUS_EOF", "frame of 0 bytes for 39x39"},
  };
  for (const auto& [status, want] : cases) {
    h.SetString("read-return-value", status);
    // An end of data on the first read is no error to the client, so the EOF case fails only in
    // Assemble's size check. 10 mm at 100 dpi is 39.37 pixels, hence 39x39.
    EXPECT_EQ(ErrText([&] { s->Scan(base::Background(), 100, "", 0, 0, 10, 10, nullptr); }), want);
  }
  h.SetString("read-return-value", "Default");
  // Scan sets the source before anything else, so an unknown name fails before a frame is asked
  // for.
  EXPECT_EQ(ErrText([&] { s->Scan(base::Background(), 100, "Slide", 0, 0, 10, 10, nullptr); }),
            "option source: SANE: invalid argument");
  // The client is still whole after all of them.
  EXPECT_EQ(s->Scan(base::Background(), 100, "", 0, 0, 10, 10, nullptr).W, 39);
  s->Close();
}

// The processes below pid (saned's per-connection children and the test
// backend's reader), from /proc.
std::vector<pid_t> Descendants(pid_t pid) {
  std::vector<pid_t> out = {pid};
  for (size_t i = 0; i < out.size(); ++i) {
    DIR* dir = opendir("/proc");
    if (dir == nullptr) break;
    while (dirent* e = readdir(dir)) {
      char* end = nullptr;
      long child = std::strtol(e->d_name, &end, 10);
      // Takes the entries whose whole name is a number; the others in /proc are not processes.
      if (child <= 0 || *end != '\0') continue;
      std::ifstream in(std::string("/proc/") + e->d_name + "/stat");
      std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      // The command name stands in parentheses and may itself hold blanks or parentheses, so the
      // fields are counted from the last one. In "12 (a b) S 7" the rest is "S 7": state, then
      // parent.
      auto close = stat.rfind(')');
      if (close == std::string::npos || close + 2 > stat.size()) continue;
      std::istringstream rest(stat.substr(close + 2));
      std::string state;
      long ppid = 0;
      if (rest >> state >> ppid && ppid == out[i]) out.push_back(static_cast<pid_t>(child));
    }
    closedir(dir);
  }
  // The starting process was there just to seed the search and is not its own descendant.
  out.erase(out.begin());
  return out;
}

// Bytes waiting in saned's receive queue on its control connections.
long ControlQueue(int port) {
  long total = 0;
  std::istringstream in(Shell("ss -tnH state established '( sport = :" + std::to_string(port) + " )'"));
  for (std::string line; std::getline(in, line);) {
    std::istringstream f(line);
    long recvq = 0;
    if (f >> recvq) total += recvq;
  }
  return total;
}

// A cancelled context wakes the read that waits for a stalled daemon's
// next record; CANCEL goes out at once and the connection stays usable.
TEST(Saned, CancelWakesABlockedRead) {
  Saned d;
  NEED_SANED(d);
  if (access("/usr/bin/ss", X_OK) != 0 && access("/bin/ss", X_OK) != 0) GTEST_SKIP() << "ss (iproute2) is not installed";
  auto s = Scanner::Open(base::Background(), d.Addr(), "test:0");
  auto& h = s->Handle();
  h.SetWord("enable-test-options", 1);
  // 1 KiB reads, each 200 ms late: the reader waits between records.
  h.SetWord("read-limit", 1);
  h.SetWord("read-limit-size", 1024);
  h.SetWord("read-delay", 1);
  h.SetWord("read-delay-duration", 200000);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::promise<void> first;
  bool signalled = false;
  std::string err;
  // ctx comes from a structured binding, which a lambda can't capture directly before C++20; the
  // init-capture gives the thread its own copy.
  std::thread scan([&, ctx = ctx] {
    err = ErrText([&] {
      s->Scan(ctx, 100, "", 0, 0, 50, 40, [&](double) {
        // Progress may be reported many times, but a promise accepts one value and throws on a
        // second. The flag is touched by the scan thread alone.
        if (!signalled) first.set_value();
        signalled = true;
      });
    });
  });
  // Progress shows that data is flowing, so the cancel below hits a running scan and not its
  // set-up.
  first.get_future().wait();
  // Stop the daemon's side: no more records come, so only the wake-up can
  // end the read. Once it has, CANCEL waits in saned's receive queue.
  auto stopped = Descendants(d.Pid());
  for (pid_t p : stopped) kill(p, SIGSTOP);
  cancel();
  bool woke = false;
  for (int i = 0; i < 2000 && !woke; ++i) {
    // CANCEL is two 4-byte words, the request code and the handle, so 8 waiting bytes mean that it
    // has been sent whole.
    woke = ControlQueue(d.Port()) >= 8;
    // Up to 2000 rounds of 10 ms: at least 20 seconds before the test gives up.
    if (!woke) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Must come before the join: the scan thread may be waiting for the reply to CANCEL, which a
  // stopped daemon can't send.
  for (pid_t p : stopped) kill(p, SIGCONT);
  scan.join();
  EXPECT_FALSE(stopped.empty());
  EXPECT_TRUE(woke) << "the read went on after the context was cancelled";
  // err is written by the scan thread; the join above makes it readable here.
  EXPECT_EQ(err, "context canceled");
  // The delays would otherwise slow the last scan, which shows that the same connection still
  // works.
  h.SetWord("read-delay", 0);
  h.SetWord("read-limit", 0);
  EXPECT_EQ(s->Scan(base::Background(), 100, "", 0, 0, 10, 10, nullptr).W, 39);
  s->Close();
}

// A peer that answers INIT and then never again.
TEST(Saned, SilentPeerBreaksTheClient) {
  if (access("/usr/bin/socat", X_OK) != 0) GTEST_SKIP() << "socat is not installed";
  int port = Saned::FreePort();
  char tmpl[] = "/tmp/sane-silent-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  std::string script = dir + "/answer.sh";
  // The answer to INIT is eight bytes: a zero status word and a version word. The sleep then
  // replaces the shell and holds the connection open in silence, far longer than the 200 ms
  // deadline below.
  std::ofstream(script) << "#!/bin/sh\nprintf '\\000\\000\\000\\000\\001\\000\\000\\003'\nexec sleep 3\n";
  chmod(script.c_str(), 0700);
  pid_t pid = fork();
  if (pid == 0) {
    std::string listen = "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr";
    std::string exec = "EXEC:" + script;
    execl("/usr/bin/socat", "socat", listen.c_str(), exec.c_str(), nullptr);
    // Reached when execl fails. _exit leaves the child without running the test program's exit
    // handlers or going on with the tests.
    _exit(127);
  }
  Deadlines dl;
  dl.Devices = std::chrono::milliseconds(200);
  std::unique_ptr<Client> c;
  // socat needs a moment before it listens, so refused connections are tried again, up to 100
  // times with 20 ms between them.
  for (int i = 0; i < 100 && !c; ++i) {
    try {
      c = Client::Dial(base::Background(), "127.0.0.1:" + std::to_string(port), dl);
    } catch (const base::Error&) {
      usleep(20000);
    }
  }
  ASSERT_TRUE(c);
  std::string first = ErrText([&] { c->Devices(); });
  // The first call runs into the deadline, after which a late reply could be taken for the answer
  // to a newer request. The client therefore stays broken, and this call repeats the first error
  // as its cause.
  std::string second = ErrText([&] { c->Devices(); });
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  std::filesystem::remove_all(dir);
  EXPECT_EQ(first, "read tcp 127.0.0.1:" + std::to_string(port) + ": i/o timeout");
  EXPECT_EQ(second, "SANE connection lost: " + first);
}

}  // namespace
}  // namespace pelorin::sane
