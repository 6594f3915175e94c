// Discover against real daemons, inside network namespaces this test
// creates and removes: never this machine's interfaces or a real subnet.
//
// Namespace one holds the daemons: saned on 10.99.0.1 (allowing the test
// subnet), advertised over Multicast DNS by python3-zeroconf as
// "saned-one"; an unadvertised saned on 10.99.0.3; a saned on 10.99.0.4
// whose saned.conf allows nobody. Namespace two, joined to it by a veth
// pair, runs a loopback saned and the test binary itself (re-executed
// through `ip netns exec`, so that its hosts file and resolv.conf come from
// /etc/netns/NAME and no lookup leaves the namespace). A third namespace
// has nothing but lo. Everything is removed on every way out; processes
// are ended by their pids. Without root the test is skipped.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "base/json.h"
#include "sane/client.h"
#include "sane/discover.h"

namespace pelorin::sane {
namespace {

// Set in the environment of the re-executed binary: what to run, and the
// interfaces it must see.
constexpr const char* kModeVar = "PELORIN_SANE_DISCOVER_MODE";
constexpr const char* kIfacesVar = "PELORIN_SANE_DISCOVER_IFACES";

std::string Shell(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[65536];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  pclose(p);
  return out;
}

std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string part; std::getline(in, part, sep);) {
    if (!part.empty()) out.push_back(part);
  }
  return out;
}

// ---- Inside namespace two (or three) ----

// Runs only when re-executed by the fixture below; prints its findings as
// "SERVERS <json>" and "SCAN <addr,...>" lines.
TEST(DiscoverInside, Run) {
  const char* mode = getenv(kModeVar);
  if (mode == nullptr) GTEST_SKIP() << "runs only inside the namespaces of DiscoverNamespaces";
  // Never look at a real network: the interfaces must be exactly the
  // namespace's own.
  std::set<std::string> want;
  for (const auto& n : Split(getenv(kIfacesVar) ? getenv(kIfacesVar) : "", ',')) want.insert(n);
  std::set<std::string> got;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) std::abort();
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) got.insert(a->ifa_name);
  freeifaddrs(list);
  if (got != want || want.empty()) {
    std::fprintf(stderr, "refusing to run: interfaces are not exactly the test namespace's\n");
    std::abort();
  }

  DiscoverEnv env = SystemEnv();
  std::vector<std::string> given;
  if (std::string(mode) == "given") {
    // Only the given address: no browse, no scan.
    env.Multicast = [](const base::Context&, const std::string&, base::Duration) {
      return std::vector<std::tuple<std::string, uint32_t, uint16_t>>{};
    };
    env.Probe = [](const base::Context&, const std::string&) { return false; };
    given = {"10.99.0.1"};
  }
  // What a plain dial of each daemon gives: the two listed ones for the
  // failure message, and the one that turns this computer away.
  for (const char* a : {"10.99.0.1", "10.99.0.3", "10.99.0.4"}) {
    if (std::string(mode) != "full") break;
    try {
      auto c = Client::Dial(base::Background(), a);
      std::printf("DIAL %s ok %zu\n", a, c->Devices().size());
    } catch (const base::Error& e) {
      std::printf("DIAL %s %s\n", a, e.Text().c_str());
    }
  }
  auto servers = Discover(base::Background(), std::chrono::seconds(10), given, env);
  std::printf("SERVERS %s\n", base::json::Marshal(servers).c_str());
  if (std::string(mode) == "full") {
    auto found = portScan(base::Background(), 6566, SystemEnv());
    std::sort(found.begin(), found.end());
    std::string line;
    for (const auto& f : found) line += (line.empty() ? "" : ",") + f;
    std::printf("SCAN %s\n", line.c_str());
  }
  std::fflush(stdout);
}

// ---- The fixture, in the test's own namespace ----

class Namespaces {
 public:
  Namespaces() {
    const std::string id = std::to_string(getpid());
    one_ = "psane1-" + id;
    two_ = "psane2-" + id;
    empty_ = "psane3-" + id;
    veth1_ = "psv1-" + id;
    veth2_ = "psv2-" + id;
    char tmpl[] = "/tmp/sane-discover-XXXXXX";
    dir_ = mkdtemp(tmpl);
    madeEtc_ = !std::filesystem::exists("/etc/netns");
  }
  ~Namespaces() {
    for (auto it = pids_.rbegin(); it != pids_.rend(); ++it) {
      kill(*it, SIGTERM);
      waitpid(*it, nullptr, 0);
    }
    for (const auto& ns : {one_, two_, empty_}) {
      if (std::find(made_.begin(), made_.end(), ns) != made_.end()) {
        std::system(("ip netns del " + ns + " 2>/dev/null").c_str());
      }
      std::error_code ec;
      std::filesystem::remove_all("/etc/netns/" + ns, ec);
    }
    std::system(("ip link del " + veth1_ + " 2>/dev/null").c_str());
    std::error_code ec;
    if (madeEtc_) std::filesystem::remove("/etc/netns", ec);  // only when empty
    std::filesystem::remove_all(dir_, ec);
  }
  Namespaces(const Namespaces&) = delete;
  Namespaces& operator=(const Namespaces&) = delete;

  // Builds the namespaces, the link and the daemons; "" when all is up,
  // else what failed.
  std::string SetUp() {
    for (const auto& ns : {one_, two_, empty_}) {
      if (!Run("ip netns add " + ns)) return "ip netns add " + ns;
      made_.push_back(ns);
      // Per-namespace hosts file and a resolver on the namespace's own
      // loopback, where nothing answers: lookups stay inside. saned turns
      // remote clients away unless its own host name resolves.
      std::filesystem::create_directories("/etc/netns/" + ns);
      char host[256] = {};
      gethostname(host, sizeof host - 1);
      std::ofstream("/etc/netns/" + ns + "/hosts")
          << "127.0.0.1 localhost\n127.0.1.1 " << host << "\n" << (ns == two_ ? "10.99.0.3 saned-three\n" : "");
      std::ofstream("/etc/netns/" + ns + "/resolv.conf") << "nameserver 127.0.0.1\n";
      if (!Run("ip -n " + ns + " link set lo up")) return "lo up in " + ns;
    }
    const std::string steps[] = {
        "ip link add " + veth1_ + " type veth peer name " + veth2_,
        "ip link set " + veth1_ + " netns " + one_,
        "ip link set " + veth2_ + " netns " + two_,
        "ip -n " + one_ + " addr add 10.99.0.1/24 dev " + veth1_,
        "ip -n " + one_ + " addr add 10.99.0.3/24 dev " + veth1_,
        "ip -n " + one_ + " addr add 10.99.0.4/24 dev " + veth1_,
        "ip -n " + two_ + " addr add 10.99.0.2/24 dev " + veth2_,
        "ip -n " + one_ + " link set " + veth1_ + " up",
        "ip -n " + two_ + " link set " + veth2_ + " up",
        "ip -n " + one_ + " route add 224.0.0.0/4 dev " + veth1_,
        "ip -n " + two_ + " route add 224.0.0.0/4 dev " + veth2_,
    };
    for (const auto& s : steps) {
      if (!Run(s)) return s;
    }
    const std::string allowing = Config("allowing", "10.99.0.0/24\n");
    const std::string nobody = Config("nobody", "");
    struct Daemon {
      std::string ns, config, ip;
    } daemons[] = {
        {one_, allowing, "10.99.0.1"},
        {one_, allowing, "10.99.0.3"},
        {one_, nobody, "10.99.0.4"},
        {two_, nobody, "127.0.0.1"},
    };
    for (const auto& d : daemons) {
      Start(d.ns, {"/usr/sbin/saned", "-l", "-e", "-b", d.ip, "-p", "6566"}, "SANE_CONFIG_DIR=" + d.config,
            "/dev/null");
    }
    for (const auto& d : daemons) {
      if (!Accepts(d.ns, d.ip)) return "saned on " + d.ip + " does not accept connections";
    }
    // The Multicast DNS publisher: the service, its SRV record naming
    // saned-one.local. and that name's A record.
    const std::string script = dir_ + "/publish.py";
    std::ofstream(script) << R"(import socket, sys, time
from zeroconf import IPVersion, ServiceInfo, Zeroconf
zc = Zeroconf(interfaces=[sys.argv[1]], ip_version=IPVersion.V4Only)
info = ServiceInfo("_sane-port._tcp.local.", "saned-one._sane-port._tcp.local.", port=6566,
                   addresses=[socket.inet_aton(sys.argv[1])], server="saned-one.local.",
                   properties={"txtvers": "1"})
zc.register_service(info)
print("ready", flush=True)
time.sleep(3600)
)";
    const std::string out = dir_ + "/publish.out";
    Start(one_, {"/usr/bin/python3", script, "10.99.0.1"}, "", out);
    for (int i = 0; i < 300; ++i) {
      std::ifstream in(out);
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (text.find("ready") != std::string::npos) return "";
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return "the zeroconf publisher did not start";
  }

  // Runs this test binary inside ns in the given mode; its stdout.
  std::string Inside(const std::string& ns, const std::string& mode, const std::string& ifaces) {
    char self[4096] = {};
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return "";
    return Shell("ip netns exec " + ns + " env " + kModeVar + "=" + mode + " " + kIfacesVar + "=" + ifaces + " " +
                 std::string(self, static_cast<size_t>(n)) + " --gtest_filter=DiscoverInside.Run 2>&1");
  }

  const std::string& One() const { return one_; }
  const std::string& Two() const { return two_; }
  const std::string& Empty() const { return empty_; }
  const std::string& Veth2() const { return veth2_; }

 private:
  static bool Run(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

  // A SANE configuration folder for a test-backend saned.
  std::string Config(const std::string& name, const std::string& allowed) {
    const std::string d = dir_ + "/" + name;
    std::filesystem::create_directories(d);
    std::ofstream(d + "/dll.conf") << "test\n";
    std::filesystem::copy_file("/etc/sane.d/test.conf", d + "/test.conf");
    std::ofstream(d + "/saned.conf") << allowed;
    return d;
  }

  // Starts argv inside ns with one more environment setting, output to out.
  void Start(const std::string& ns, std::vector<std::string> argv, const std::string& envSetting,
             const std::string& out) {
    std::vector<std::string> full = {"/usr/sbin/ip", "netns", "exec", ns};
    if (!envSetting.empty()) {
      full.push_back("/usr/bin/env");
      full.push_back(envSetting);
    }
    full.insert(full.end(), argv.begin(), argv.end());
    pid_t pid = fork();
    if (pid == 0) {
      int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(fd, 1);
      dup2(fd, 2);
      std::vector<char*> args;
      for (auto& a : full) args.push_back(a.data());
      args.push_back(nullptr);
      execv(args[0], args.data());
      _exit(127);
    }
    if (pid > 0) pids_.push_back(pid);
  }

  // True once ip:6566 accepts a connection inside ns (tried from a thread
  // that joins ns, for up to 10 s).
  bool Accepts(const std::string& ns, const std::string& ip) {
    bool ok = false;
    std::thread t([&] {
      int nsfd = open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
      if (nsfd < 0 || setns(nsfd, CLONE_NEWNET) != 0) return;
      close(nsfd);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(6566);
      inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
      for (int i = 0; i < 400 && !ok; ++i) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        close(fd);
        if (!ok) std::this_thread::sleep_for(std::chrono::milliseconds(25));
      }
    });
    t.join();
    return ok;
  }

  std::string one_, two_, empty_, veth1_, veth2_, dir_;
  std::vector<std::string> made_;
  std::vector<pid_t> pids_;
  bool madeEtc_ = false;
};

// The line after tag in an inside run's output.
std::string Line(const std::string& out, const std::string& tag) {
  auto at = out.find("\n" + tag + " ");
  if (at == std::string::npos) return "(no " + tag + " line in: " + out + ")";
  at += tag.size() + 2;
  return out.substr(at, out.find('\n', at) - at);
}

// The bytes of dig's hex dump of a message it could not print (lines of
// up to 16 "xx " columns, then the text column).
std::string DumpBytes(const std::string& out) {
  std::string b;
  for (const auto& line : Split(out, '\n')) {
    if (line.size() < 2 || !isxdigit(static_cast<unsigned char>(line[0])) ||
        !isxdigit(static_cast<unsigned char>(line[1])) || (line.size() > 2 && line[2] != ' ')) {
      continue;
    }
    for (size_t i = 0; i + 2 <= std::min<size_t>(line.size(), 48); i += 3) {
      if (line[i] == ' ') break;
      b += static_cast<char>(std::stoi(line.substr(i, 2), nullptr, 16));
    }
  }
  return b;
}

std::string Jq(const std::string& filter, const std::string& json) {
  char path[] = "/tmp/sane-jq-XXXXXX";
  int fd = mkstemp(path);
  close(fd);
  std::ofstream(path) << json;
  std::string out = Shell("jq -c '" + filter + "' " + path);
  unlink(path);
  return out;
}

TEST(DiscoverNamespaces, RealDaemons) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces of its own";
  for (const char* tool : {"/usr/sbin/saned", "/usr/sbin/ip", "/usr/bin/python3", "/usr/bin/dig", "/usr/bin/nmap",
                           "/usr/bin/jq"}) {
    if (access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is not installed";
  }
  if (std::system("/usr/bin/python3 -c 'import zeroconf' 2>/dev/null") != 0) {
    GTEST_SKIP() << "python3-zeroconf is not installed";
  }
  Namespaces n;
  std::string failed = n.SetUp();
  ASSERT_EQ(failed, "");

  const std::string devices =
      R"("devices":[{"Name":"test:0","Vendor":"Noname","Model":"frontend-tester","Type":"virtual device"},)"
      R"({"Name":"test:1","Vendor":"Noname","Model":"frontend-tester","Type":"virtual device"}])";
  const std::string ifaces = "lo," + n.Veth2();

  // Localhost first; 10.99.0.1 once, found by both finders, named by its
  // advertisement; 10.99.0.3 by the scan, named from the hosts file;
  // 10.99.0.4 turns everyone away and is left out.
  std::string full = n.Inside(n.Two(), "full", ifaces);
  std::string servers = Line(full, "SERVERS");
  EXPECT_EQ(servers, "[{\"addr\":\"127.0.0.1:6566\",\"name\":\"localhost\",\"via\":\"localhost\"," + devices +
                         "},{\"addr\":\"10.99.0.1:6566\",\"name\":\"saned-one\",\"via\":\"mdns\"," + devices +
                         "},{\"addr\":\"10.99.0.3:6566\",\"name\":\"saned-three\",\"via\":\"scan\"," + devices + "}]")
      << full;
  EXPECT_EQ(Jq("map(keys_unsorted)", servers), "[[\"addr\",\"name\",\"via\",\"devices\"],"
                                               "[\"addr\",\"name\",\"via\",\"devices\"],"
                                               "[\"addr\",\"name\",\"via\",\"devices\"]]\n");

  EXPECT_EQ(Line(full, "DIAL 10.99.0.4"),
            "saned closed the connection during INIT: this computer is probably not allowed in its saned.conf");

  // The port scan lists what nmap lists from the same namespace.
  std::string nmap = Shell("ip netns exec " + n.Two() + " nmap -n -Pn -p 6566 --open -oG - 10.99.0.0/24 2>/dev/null");
  std::vector<std::string> theirs;
  for (const auto& line : Split(nmap, '\n')) {
    if (line.rfind("Host: ", 0) == 0 && line.find("6566/open") != std::string::npos) {
      theirs.push_back(line.substr(6, line.find(' ', 6) - 6) + ":6566");
    }
  }
  std::sort(theirs.begin(), theirs.end());
  std::string nmapLine;
  for (const auto& t : theirs) nmapLine += (nmapLine.empty() ? "" : ",") + t;
  EXPECT_EQ(Line(full, "SCAN"), "10.99.0.1:6566,10.99.0.3:6566,10.99.0.4:6566");
  EXPECT_EQ(Line(full, "SCAN"), nmapLine);

  // The advertisement as dig sees it, asking the publisher directly: dig
  // connects its socket to the server it asks, so a question to
  // 224.0.0.251 never sees the answer that comes back from 10.99.0.1. The
  // publisher's NSEC record is one dig refuses (compressed next name), so
  // the message is read from dig's dump of it.
  std::string dig = Shell("ip netns exec " + n.Two() +
                          " dig +time=2 +tries=2 -p 5353 @10.99.0.1 _sane-port._tcp.local PTR 2>&1");
  std::string msg = DumpBytes(dig);
  if (msg.empty()) {
    EXPECT_NE(dig.find("saned-one._sane-port._tcp.local."), std::string::npos) << dig;
  } else {
    EXPECT_NE(msg.find("\x09saned-one"), std::string::npos) << dig;
    EXPECT_NE(msg.find(std::string("\x00\x00\x00\x00\x19\xa6", 6)), std::string::npos) << dig;  // SRV 0 0 6566
    EXPECT_NE(msg.find(std::string("\x00\x04\x0a\x63\x00\x01", 6)), std::string::npos) << dig;  // A 10.99.0.1
  }

  // A given address without a port is tried on 6566.
  std::string given = n.Inside(n.Two(), "given", ifaces);
  EXPECT_EQ(Line(given, "SERVERS"), "[{\"addr\":\"127.0.0.1:6566\",\"name\":\"localhost\",\"via\":\"localhost\"," +
                                        devices + "},{\"addr\":\"10.99.0.1:6566\",\"name\":\"\",\"via\":\"given\"," +
                                        devices + "}]")
      << given;

  // Nothing anywhere: an empty result, written as JSON null like every
  // empty list of ours.
  std::string none = n.Inside(n.Empty(), "empty", "lo");
  EXPECT_EQ(Line(none, "SERVERS"), "null") << none;
}

}  // namespace
}  // namespace pelorin::sane
