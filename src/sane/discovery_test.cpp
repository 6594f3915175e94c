/*
 * Checks the discovery helpers one by one, then runs Discover against a fake network. Answer
 * builds multicast DNS messages byte by byte, both for the table of mdnsServices cases and for the
 * fake's Multicast hook. Net builds the interfaces that decide what counts as local and what gets
 * scanned. FakeNet supplies the hooks of a DiscoverEnv and records which addresses were probed and
 * listed, so the last tests can check the calls as well as the result.
 */
#include "sane/discovery.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "base/json.h"
#include "sane/discover.h"

namespace pelorin::sane {
namespace {

// Runs the text through the real jq, as an independent reader of the JSON. The filter is put
// between single quotes in a shell command, so it must not contain one itself. The output ends
// with jq's newline, which the expected strings include.
std::string Jq(const std::string& filter, const std::string& json) {
  char path[] = "/tmp/sane-jq-XXXXXX";
  int fd = mkstemp(path);
  close(fd);
  // The temporary stream is destroyed at the end of this statement, which flushes the file before
  // jq opens it.
  std::ofstream(path) << json;
  std::string out;
  FILE* p = popen(("jq -c '" + filter + "' " + path).c_str(), "r");
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  pclose(p);
  unlink(path);
  return out;
}

TEST(Discovery, ServerJSON) {
  std::vector<Server> s = {
      {"127.0.0.1:6566", "localhost", "localhost", {{"test:0", "Noname", "frontend-tester", "virtual device"}}, ""},
      {"10.0.0.2:6566", "", "scan", {}, "SANE: I/O error"},
  };
  std::string text = base::json::Marshal(s);
  EXPECT_EQ(text,
            "[{\"addr\":\"127.0.0.1:6566\",\"name\":\"localhost\",\"via\":\"localhost\",\"devices\":[{\"Name\":\"test:0\","
            "\"Vendor\":\"Noname\",\"Model\":\"frontend-tester\",\"Type\":\"virtual device\"}]},"
            "{\"addr\":\"10.0.0.2:6566\",\"name\":\"\",\"via\":\"scan\",\"devices\":null,\"error\":\"SANE: I/O error\"}]");
  // Skipping leaves the test here, so the exact comparison above runs on every machine and only
  // the checks through jq depend on the tool.
  if (access("/usr/bin/jq", X_OK) != 0) GTEST_SKIP() << "jq is not installed";
  EXPECT_EQ(Jq("map(keys_unsorted)", text),
            "[[\"addr\",\"name\",\"via\",\"devices\"],[\"addr\",\"name\",\"via\",\"devices\",\"error\"]]\n");
  // keys_unsorted keeps the order of the input, where plain keys would sort and hide a change of
  // field order.
  EXPECT_EQ(Jq(".[0].devices[0] | keys_unsorted", text), "[\"Name\",\"Vendor\",\"Model\",\"Type\"]\n");
  // Invalid UTF-8 from a daemon becomes U+FFFD.
  Server bad{"a", "x\xff", "scan", {}, ""};
  EXPECT_EQ(Jq(".name", base::json::Marshal(bad)), "\"x\xef\xbf\xbd\"\n");
}

TEST(Discovery, MergeAndSort) {
  Candidates c;
  c.Add("10.0.0.2:6566", "", "scan");
  c.Add("10.0.0.2:6566", "one", "mdns");
  // Changes nothing: the name is already "one", and only "mdns" may replace a via.
  c.Add("10.0.0.2:6566", "two", "given");
  c.Add("127.0.0.1:6566", "localhost", "localhost");
  c.Add("10.0.0.3:6566", "", "given");
  c.Add("10.0.0.3:6566", "", "scan");
  auto l = c.List();
  ASSERT_EQ(l.size(), 3u);
  EXPECT_EQ(l[0].name, "one");
  EXPECT_EQ(l[0].via, "mdns");
  EXPECT_EQ(l[2].via, "given");
  // Three addresses are already held, so the first 253 of these 300 fill the map and the rest are
  // dropped.
  for (int i = 0; i < 300; ++i) c.Add("10.1.0." + std::to_string(i) + ":6566", "", "scan");
  EXPECT_EQ(c.List().size(), Candidates::kMaxCandidates);
  std::vector<Server> s = {{"10.0.0.3:6566", "", "given", {}, ""},
                           {"10.0.0.20:6566", "", "scan", {}, ""},
                           {"127.0.0.1:6566", "", "localhost", {}, ""},
                           {"10.0.0.1:6566", "", "mdns", {}, ""}};
  SortServers(s);
  EXPECT_EQ(s[0].Via, "localhost");
  EXPECT_EQ(s[1].Addr, "10.0.0.1:6566");
  EXPECT_EQ(s[2].Addr, "10.0.0.20:6566");  // bytewise
  EXPECT_EQ(s[3].Addr, "10.0.0.3:6566");
}

// One interface with one address. The ip must be a valid dotted quad, since the parse result is
// dereferenced unchecked.
Iface Net(const std::string& ip, int prefix, bool up = true, bool loopback = false) {
  return Iface{"eth", up, loopback, {IfaceAddr{*ParseIPv4(ip), prefix}}};
}

// The counts are the hosts of the subnet less the interface's own address: a /24 has 254, leaving
// 253, and a /22 has 1022, leaving 1021. When the interface itself is .1, the first target moves
// on to .2.
TEST(Discovery, ScanTargets) {
  struct Case {
    Iface i;
    size_t n;
    std::string first, last;
  } cases[] = {
      {Net("10.99.0.2", 24), 253, "10.99.0.1", "10.99.0.254"},
      {Net("10.99.0.1", 24), 253, "10.99.0.2", "10.99.0.254"},
      {Net("10.99.1.7", 22), 1021, "10.99.0.1", "10.99.3.254"},
      {Net("10.99.0.1", 30), 1, "10.99.0.2", "10.99.0.2"},
      {Net("10.99.0.1", 16), 0, "", ""},
      {Net("10.99.0.1", 31), 0, "", ""},
      {Net("10.99.0.1", -1), 0, "", ""},
      {Net("10.99.0.1", 24, false), 0, "", ""},
      {Net("127.0.0.1", 24, true, true), 0, "", ""},
  };
  for (const auto& c : cases) {
    auto t = ScanTargets({c.i});
    ASSERT_EQ(t.size(), c.n) << c.i.addrs[0].prefix;
    // With no targets expected there is no front or back to look at.
    if (c.n) {
      EXPECT_EQ(t.front(), c.first);
      EXPECT_EQ(t.back(), c.last);
    }
  }
}

// An mDNS answer: an SRV for one._sane-port._tcp.local. -> target, and
// optionally an A record for the target.
std::string Answer(const std::string& target, uint16_t port, const std::string& a, size_t srvLen = 0,
                   size_t aLen = 4) {
  // Encodes a name as DNS labels, each preceded by its length, with a zero byte at the end:
  // "saned-one.local" becomes 9, "saned-one", 5, "local", 0. Names are written out in full,
  // without compression.
  auto name = [](const std::string& n) {
    std::string out;
    size_t pos = 0;
    while (pos < n.size()) {
      size_t dot = n.find('.', pos);
      if (dot == std::string::npos) dot = n.size();
      out += static_cast<char>(dot - pos);
      out += n.substr(pos, dot - pos);
      pos = dot + 1;
    }
    return out + '\0';
  };
  auto u16 = [](uint16_t v) { return std::string{static_cast<char>(v >> 8), static_cast<char>(v)}; };
  // The header: id, flags marking an authoritative response, then the counts of questions,
  // answers, authority and additional records. The answer count is 2 only when an A record
  // follows.
  std::string m = u16(0) + u16(0x8400) + u16(0) + u16(a.empty() ? 1 : 2) + u16(0) + u16(0);
  std::string srv = u16(0) + u16(0) + u16(port) + name(target);
  // A nonzero srvLen cuts or pads the record data. The length field is taken from the resized
  // data, so the message stays well formed and only the record's own size is wrong.
  if (srvLen) srv.resize(srvLen);
  m += name("one._sane-port._tcp.local") + u16(33) + u16(1) + std::string(4, '\0') + u16(uint16_t(srv.size())) + srv;
  if (!a.empty()) {
    uint32_t ip = *ParseIPv4(a);
    std::string d = {char(ip >> 24), char(ip >> 16), char(ip >> 8), char(ip)};
    // An aLen of 5 adds a zero byte, giving an A record that is not four bytes long and must be
    // ignored.
    d.resize(aLen);
    m += name(target) + u16(1) + u16(1) + std::string(4, '\0') + u16(uint16_t(d.size())) + d;
  }
  return m;
}

TEST(Discovery, MulticastAnswers) {
  const std::vector<Iface> lan = {Net("10.0.0.1", 24)};
  const uint32_t peer = *ParseIPv4("10.0.0.9");
  auto none = [](const std::string&) { return std::vector<uint32_t>{}; };
  struct Case {
    std::string msg;
    uint32_t from;
    uint16_t port;
    std::function<std::vector<uint32_t>(const std::string&)> resolve;
    std::vector<mdnsService> want;
  } cases[] = {
      {Answer("saned-one.local", 6566, "10.0.0.5"), peer, 5353, none, {{"10.0.0.5:6566", "saned-one"}}},
      {Answer("saned-one.local", 6566, "10.0.0.5"), peer, 5354, none, {}},                 // wrong port
      {Answer("saned-one.local", 6566, "10.0.0.5"), *ParseIPv4("8.8.8.8"), 5353, none, {}},  // off-subnet sender
      {Answer("saned-one.local", 6566, "8.8.8.8"), peer, 5353, none, {}},                  // off-subnet A
      {Answer("saned-one.local", 6566, "10.0.0.5"), *ParseIPv4("127.0.0.1"), 5353, none, {{"10.0.0.5:6566", "saned-one"}}},
      {Answer("host.example", 7000, ""), peer, 5353,
       [](const std::string& h) { return h == "host.example" ? std::vector<uint32_t>{*ParseIPv4("10.0.0.7")} : std::vector<uint32_t>{}; },
       {{"10.0.0.7:7000", "host.example"}}},
      {Answer("host.example", 7000, ""), peer, 5353, none, {}},                 // resolver fails too
      {Answer("saned-one.local", 6566, "10.0.0.5", 5), peer, 5353, none, {}},   // SRV too short
      {Answer("saned-one.local", 6566, "10.0.0.5", 0, 5), peer, 5353, none, {}},  // A of 5 bytes
      {std::string("\0\0\0\0", 4) + std::string(8, '\0'), peer, 5353, none, {}},  // a query
  };
  // Each message goes in alone, so no record from one case can complete another; the index printed
  // on failure identifies the row.
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    EXPECT_EQ(mdnsServices({{c.msg, c.from, c.port}}, lan, c.resolve), c.want) << i;
  }
}

// A fake machine: one 10.0.0.1/24 interface; daemons at 127.0.0.1,
// 10.0.0.2 (advertised as saned-one) and 10.0.0.3; 10.0.0.4 refuses us.
struct FakeNet {
  // Guards the two logs below, so the hooks may be called from several threads at once.
  std::mutex mu;
  std::vector<std::string> listed, probed;
  // The Probe and List hooks keep a pointer to this FakeNet, which must therefore outlive the
  // returned environment. With daemons false every hook that could find a daemon comes back empty.
  DiscoverEnv Env(bool daemons = true) {
    DiscoverEnv e;
    e.Interfaces = [] { return std::vector<Iface>{Net("10.0.0.1", 24), Net("127.0.0.1", 8, true, true)}; };
    e.Probe = [this, daemons](const base::Context&, const std::string& addr) {
      std::lock_guard lock(mu);
      probed.push_back(addr);
      return daemons && (addr == "10.0.0.2:6566" || addr == "10.0.0.3:6566" || addr == "10.0.0.4:6566");
    };
    e.Multicast = [daemons](const base::Context&, const std::string& q, base::Duration) {
      std::vector<std::tuple<std::string, uint32_t, uint16_t>> out;
      // Answers only the exact query for the SANE service, so a change in the question Discover
      // sends would lose saned-one from the results.
      if (daemons && q == dnsQuery("_sane-port._tcp.local.", 12)) {
        out.emplace_back(Answer("saned-one.local", 6566, "10.0.0.2"), *ParseIPv4("10.0.0.2"), 5353);
      }
      return out;
    };
    e.LookupHost = [](const std::string&) { return std::vector<uint32_t>{}; };
    // The trailing dot is how a resolver writes a full name; the expected result has "three.lan"
    // without it.
    e.LookupAddr = [](const std::string& ip) { return ip == "10.0.0.3" ? std::string("three.lan.") : std::string(); };
    e.List = [this, daemons](const base::Context&, const std::string& addr)
        -> std::optional<std::pair<std::vector<Device>, std::string>> {
      {
        std::lock_guard lock(mu);
        listed.push_back(addr);
      }
      // No value means that no daemon could be reached, and such an address is missing from the
      // result. A pair with an error text is different: that server stays in the result, with its
      // error.
      if (!daemons || addr == "10.0.0.4:6566" || addr == "host:6566" || addr == "[::1]:6566") return std::nullopt;
      if (addr == "10.0.0.9:7000") return std::pair{std::vector<Device>{}, std::string("SANE: I/O error")};
      return std::pair{std::vector<Device>{{"test:0", "Noname", "frontend-tester", "virtual device"}}, std::string()};
    };
    return e;
  }
};

TEST(Discovery, DiscoverMergesAndOrders) {
  FakeNet net;
  // The given hosts cover an explicit port, a bare name and a bare IPv6 address. The last two show
  // up in the listed addresses as host:6566 and [::1]:6566.
  auto got = Discover(base::Background(), std::chrono::seconds(8), {"10.0.0.9:7000", "host", "::1"}, net.Env());
  std::vector<std::tuple<std::string, std::string, std::string, size_t, std::string>> view;
  for (const auto& s : got) view.emplace_back(s.Addr, s.Name, s.Via, s.Devices.size(), s.Error);
  using T = std::tuple<std::string, std::string, std::string, size_t, std::string>;
  EXPECT_EQ(view, (std::vector<T>{T{"127.0.0.1:6566", "localhost", "localhost", 1, ""},
                                  T{"10.0.0.2:6566", "saned-one", "mdns", 1, ""},
                                  T{"10.0.0.3:6566", "three.lan", "scan", 1, ""},
                                  T{"10.0.0.9:7000", "", "given", 0, "SANE: I/O error"}}));
  EXPECT_EQ(net.probed.size(), 253u);
  // Sorted because the test does not rely on the order of the calls. Comparing the whole list also
  // shows that no address was listed twice.
  std::sort(net.listed.begin(), net.listed.end());
  EXPECT_EQ(net.listed, (std::vector<std::string>{"10.0.0.2:6566", "10.0.0.3:6566", "10.0.0.4:6566", "10.0.0.9:7000",
                                                  "127.0.0.1:6566", "[::1]:6566", "host:6566"}));
}

TEST(Discovery, NothingAnswers) {
  FakeNet net;
  // Even localhost is missing here, so it is reported only when its listing succeeds.
  EXPECT_TRUE(Discover(base::Background(), std::chrono::seconds(8), {}, net.Env(false)).empty());
}

}  // namespace
}  // namespace pelorin::sane
