/*
 * Discover collects candidate addresses from several finders into one Candidates set, then asks
 * each candidate for its devices and keeps those that could be dialled. The Multicast DNS browse
 * and the port scan run on their own threads while the calling thread adds localhost and the given
 * addresses, and both are joined before the set is read. A second round of threads then dials,
 * lists and, where no name is known, looks one up. All of it reaches the machine through
 * DiscoverEnv, which SystemEnv fills with the socket and resolver functions defined first.
 */
#include "sane/discover.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <semaphore>
#include <thread>

#include "sane/client.h"
#include "sane/socket.h"

namespace pelorin::sane {

namespace {

constexpr int kSanePort = 6566;
constexpr const char* kService = "_sane-port._tcp.local.";
constexpr auto kMulticastWait = std::chrono::seconds(2);
constexpr auto kProbeTimeout = std::chrono::milliseconds(400);
constexpr auto kListTimeout = std::chrono::seconds(8);
constexpr size_t kMaxRecv = 9000;
constexpr int kMaxProbes = 128;
constexpr int kMaxListers = 32;

// Runs fn on a thread of its own and waits for it until ctx ends; a lookup
// that cannot be cancelled is then abandoned (its result dropped).
template <class T>
std::optional<T> Abandonable(const base::Context& ctx, std::function<T()> fn) {
  // Held by shared_ptr from the worker, the context callback and the caller, so a worker that
  // finishes after the caller has gone still writes to live memory.
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<T> result;
  };
  auto sh = std::make_shared<Shared>();
  // The thread is detached and may outlive the caller, so fn must own whatever it uses. The
  // callers here capture the lookup function and the host by value for that reason.
  std::thread([sh, fn = std::move(fn)] {
    T v = fn();
    std::lock_guard lock(sh->mu);
    sh->result = std::move(v);
    sh->cv.notify_all();
  }).detach();
  // Taking mu before notifying keeps the wakeup from falling between the waiter's check of
  // ctx.Done() and its going to sleep, where it would be lost.
  auto stop = base::AfterFunc(ctx, [sh] {
    std::lock_guard lock(sh->mu);
    sh->cv.notify_all();
  });
  std::unique_lock lock(sh->mu);
  sh->cv.wait(lock, [&] { return sh->result.has_value() || ctx.Done(); });
  // Still empty if ctx ended first; a result that arrived together with the end of ctx is
  // returned.
  auto out = sh->result;
  lock.unlock();
  stop();
  return out;
}

std::vector<Iface> SystemInterfaces() {
  std::vector<Iface> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    // getifaddrs gives one entry per address, so entries of the same name are folded into one
    // Iface. An interface without IPv4 stays in the list with no addresses.
    auto it = std::find_if(out.begin(), out.end(), [&](const Iface& i) { return i.name == a->ifa_name; });
    if (it == out.end()) {
      out.push_back(Iface{a->ifa_name, (a->ifa_flags & IFF_UP) != 0, (a->ifa_flags & IFF_LOOPBACK) != 0, {}});
      it = out.end() - 1;
    }
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET || a->ifa_netmask == nullptr) continue;
    uint32_t ip = ntohl(reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr);
    uint32_t mask = ntohl(reinterpret_cast<sockaddr_in*>(a->ifa_netmask)->sin_addr.s_addr);
    int prefix = __builtin_popcount(mask);
    if (prefix != 0 && mask != (~uint32_t{0} << (32 - prefix))) prefix = -1;
    it->addrs.push_back(IfaceAddr{ip, prefix});
  }
  freeifaddrs(list);
  return out;
}

std::vector<std::tuple<std::string, uint32_t, uint16_t>> SystemMulticast(const base::Context& ctx,
                                                                          const std::string& query,
                                                                          base::Duration wait) {
  std::vector<std::tuple<std::string, uint32_t, uint16_t>> out;
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return out;
  sockaddr_in any{};
  any.sin_family = AF_INET;
  // Port 0 lets the system choose. Multicast DNS responders answer a query from a port other than
  // 5353 by unicast to that port, so the socket need not join the group.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) {
    ::close(fd);
    return out;
  }
  sockaddr_in group{};
  group.sin_family = AF_INET;
  group.sin_port = htons(5353);
  ::inet_pton(AF_INET, "224.0.0.251", &group.sin_addr);
  if (::sendto(fd, query.data(), query.size(), 0, reinterpret_cast<sockaddr*>(&group), sizeof group) < 0) {
    ::close(fd);
    return out;
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(wait);
  std::string buf(kMaxRecv, '\0');
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || ctx.Done()) break;
    pollfd p{fd, POLLIN, 0};
    // Waiting at most 100 ms at a time lets the loop notice the end of ctx soon, even with a long
    // wait left. A timeout or an interrupted poll just goes round again.
    if (::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 100))) <= 0) continue;
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n = ::recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
    // A receive error ends the browse but keeps the datagrams already collected.
    if (n < 0) break;
    out.emplace_back(buf.substr(0, static_cast<size_t>(n)), ntohl(from.sin_addr.s_addr), ntohs(from.sin_port));
  }
  ::close(fd);
  return out;
}

std::vector<uint32_t> SystemLookupHost(const std::string& host) {
  std::vector<uint32_t> out;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  // Fixing the socket type keeps getaddrinfo from repeating each address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0) return out;
  for (addrinfo* a = res; a != nullptr; a = a->ai_next) {
    out.push_back(ntohl(reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr.s_addr));
  }
  freeaddrinfo(res);
  return out;
}

std::string SystemLookupAddr(const std::string& ip) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  if (::inet_pton(AF_INET, ip.c_str(), &a.sin_addr) != 1) return {};
  char host[NI_MAXHOST] = {};
  // NI_NAMEREQD makes an address without a name fail; otherwise its numeric text would come back
  // as if it were a host name.
  if (::getnameinfo(reinterpret_cast<sockaddr*>(&a), sizeof a, host, sizeof host, nullptr, 0, NI_NAMEREQD) != 0) {
    return {};
  }
  return host;
}

}  // namespace

DiscoverEnv SystemEnv() {
  DiscoverEnv e;
  e.Interfaces = SystemInterfaces;
  e.Probe = [](const base::Context& ctx, const std::string& addr) {
    auto [pctx, cancel] = base::WithTimeout(ctx, kProbeTimeout);
    std::string host, port;
    bool ok = false;
    if (SplitHostPort(addr, host, port)) {
      try {
        Socket::Connect(pctx, host, port)->Close();
        ok = true;
      } catch (const base::Error&) {
      }
    }
    cancel();
    return ok;
  };
  e.Multicast = SystemMulticast;
  e.LookupHost = SystemLookupHost;
  e.LookupAddr = SystemLookupAddr;
  // A failed dial and a failed listing are told apart: the first gives nullopt and drops the
  // candidate, the second keeps it with the error text. An error on closing is ignored, since the
  // answer is already in hand.
  e.List = [](const base::Context& ctx, const std::string& addr)
      -> std::optional<std::pair<std::vector<Device>, std::string>> {
    std::unique_ptr<Client> c;
    try {
      c = Client::Dial(ctx, addr);
    } catch (const base::Error&) {
      return std::nullopt;
    }
    std::pair<std::vector<Device>, std::string> out;
    try {
      out.first = c->Devices();
    } catch (const base::Error& e) {
      out.second = e.Text();
    }
    try {
      c->Close();
    } catch (const base::Error&) {
    }
    return out;
  };
  return e;
}

// A slot is taken before each thread starts, so at most 128 probes run at once; 254 silent targets
// take about two rounds of 400 ms. Addresses come back in the order the probes finish, and a scan
// cut short by ctx returns what it found.
std::vector<std::string> portScan(const base::Context& ctx, int port, const DiscoverEnv& env) {
  std::vector<std::string> found;
  std::mutex mu;
  std::counting_semaphore<kMaxProbes> slots(kMaxProbes);
  std::vector<std::thread> probes;
  for (const auto& t : ScanTargets(env.Interfaces())) {
    if (ctx.Done()) break;
    slots.acquire();
    // Checked again because acquire may have blocked until another probe ended, and ctx may have
    // ended meanwhile.
    if (ctx.Done()) {
      slots.release();
      break;
    }
    std::string addr = JoinHostPort(t, std::to_string(port));
    // The shared locals are captured by reference, which holds because every probe is joined
    // before the return; addr is copied since it ends with the loop pass.
    probes.emplace_back([&, addr] {
      if (env.Probe(ctx, addr)) {
        std::lock_guard lock(mu);
        found.push_back(addr);
      }
      slots.release();
    });
  }
  for (auto& p : probes) p.join();
  return found;
}

std::vector<mdnsService> mdnsBrowse(const base::Context& ctx, const std::string& service, base::Duration wait,
                                    const DiscoverEnv& env) {
  // The wait is cut to what the context has left: with 1.5 s to go, a 2 s wait becomes 1.5 s.
  if (auto dl = ctx.Deadline()) {
    base::Duration left = dl->Sub(base::Time::Now());
    if (left < wait) wait = left;
  }
  auto datagrams = env.Multicast(ctx, dnsQuery(service, 12), wait);
  auto ifaces = env.Interfaces();
  return mdnsServices(datagrams, ifaces, [&](const std::string& host) {
    // A lookup that ctx cuts off counts as a host without addresses.
    return Abandonable<std::vector<uint32_t>>(ctx, [lookup = env.LookupHost, host] { return lookup(host); })
        .value_or(std::vector<uint32_t>{});
  });
}

std::vector<Server> Discover(const base::Context& parent, base::Duration timeout, const std::vector<std::string>& given,
                             const DiscoverEnv& env) {
  auto [ctx, cancel] = base::WithTimeout(parent, timeout);
  Candidates cands;
  std::thread mdns([&] {
    for (const auto& s : mdnsBrowse(ctx, kService, kMulticastWait, env)) cands.Add(s.addr, s.name, "mdns");
  });
  std::thread scan([&] {
    for (const auto& a : portScan(ctx, kSanePort, env)) cands.Add(a, "", "scan");
  });
  cands.Add(JoinHostPort("127.0.0.1", std::to_string(kSanePort)), "localhost", "localhost");
  for (const auto& g : given) {
    std::string host, port;
    cands.Add(SplitHostPort(g, host, port) ? g : JoinHostPort(g, std::to_string(kSanePort)), "", "given");
  }
  mdns.join();
  scan.join();

  std::vector<Server> out;
  std::mutex mu;
  std::counting_semaphore<kMaxListers> slots(kMaxListers);
  std::vector<std::thread> listers;
  for (const auto& c : cands.List()) {
    slots.acquire();
    listers.emplace_back([&, c] {
      // Built on Background and not on ctx, so a search that used up its whole timeout still
      // leaves each listing its own 8 s. The timeout argument therefore bounds the finding, not
      // the entire call, and the parent's end does not stop a listing.
      auto [lctx, lcancel] = base::WithTimeout(base::Background(), kListTimeout);
      auto listed = env.List(lctx, c.addr);
      if (listed) {
        Server s{c.addr, c.name, c.via, std::move(listed->first), std::move(listed->second)};
        if (s.Name.empty()) {
          std::string host, port;
          if (SplitHostPort(c.addr, host, port)) {
            // The name lookup shares the listing's 8 s; if they run out, the server is still
            // reported, with an empty name.
            std::string n = Abandonable<std::string>(lctx, [lookup = env.LookupAddr, host] { return lookup(host); })
                                .value_or("");
            // Drops the root dot of a fully qualified name, so "host.lan." becomes "host.lan".
            if (!n.empty() && n.back() == '.') n.pop_back();
            s.Name = n;
          }
        }
        std::lock_guard lock(mu);
        out.push_back(std::move(s));
      }
      lcancel();
      slots.release();
    });
  }
  for (auto& t : listers) t.join();
  cancel();
  // Listers append in the order they finish, so the sort is what makes the result's order
  // repeatable.
  SortServers(out);
  return out;
}

}  // namespace pelorin::sane
