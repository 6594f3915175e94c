// Pieces of SANE daemon discovery that need no network: the discovered
// daemon record and its JSON, the merging and ordering of candidates, the
// port-scan targets of the local subnets, and the reading of Multicast DNS
// answers into services, restricted to local senders and addresses.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json_fwd.h"
#include "sane/dns.h"
#include "sane/wire.h"

namespace pelorin::sane {

// One discovered daemon.
struct Server {
  std::string Addr;   // host:port, the key of de-duplication
  std::string Name;   // display name, may be empty
  std::string Via;    // "localhost", "given", "mdns" or "scan"
  std::vector<Device> Devices;  // null in JSON when empty or failed
  std::string Error;  // left out of JSON when empty
  static const base::json::Record<Server>& JSONRecord();
};

// Sorts localhost first, then by Addr bytewise.
void SortServers(std::vector<Server>& s);

// The candidate map of one discovery, safe for concurrent finders. At most
// kMaxCandidates addresses are kept.
class Candidates {
 public:
  static constexpr size_t kMaxCandidates = 256;
  struct Cand {
    std::string addr, name, via;
  };
  // A new address is stored as it is; a known one gets the name only when
  // it had none, and its via becomes "mdns" only from "mdns".
  void Add(const std::string& addr, const std::string& name, const std::string& via);
  std::vector<Cand> List() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, Cand> byAddr_;
  std::vector<std::string> order_;
};

// An IPv4 address of an interface, host byte order.
struct IfaceAddr {
  uint32_t ip = 0;
  int prefix = 0;  // -1: the mask is not contiguous ones
};
struct Iface {
  std::string name;
  bool up = false, loopback = false;
  std::vector<IfaceAddr> addrs;
};

// The port-scan targets: every host of each /22../30 subnet of an up,
// non-loopback interface, less the interface's own address, as dotted
// quads, in interface order with hosts ascending.
std::vector<std::string> ScanTargets(const std::vector<Iface>& ifaces);
// True when ip (host order) lies on loopback or inside one of the local
// IPv4 subnets of ifaces.
bool LocalIPv4(uint32_t ip, const std::vector<Iface>& ifaces);
// Dotted quad of a host-order address; parse back (nullopt when not one).
std::string IPv4String(uint32_t ip);
std::optional<uint32_t> ParseIPv4(const std::string& s);

// One service found by Multicast DNS.
struct mdnsService {
  std::string addr;  // host:port
  std::string name;
  bool operator==(const mdnsService&) const = default;
};

// Gathers A and SRV records of answer datagrams (each with its sender's
// address and port) into services. Datagrams not from port 5353 of a local
// sender are ignored, and so are unparsable ones; addresses, from A records
// or from resolve (the system resolver, for targets without one), are used
// only when local. Sorted by addr.
std::vector<mdnsService> mdnsServices(
    const std::vector<std::tuple<std::string, uint32_t, uint16_t>>& datagrams,
    const std::vector<Iface>& ifaces,
    const std::function<std::vector<uint32_t>(const std::string&)>& resolve);

}  // namespace pelorin::sane
