// Finding SANE daemons: the local host, given addresses, a Multicast DNS
// browse and a port scan of the local subnets, each candidate then asked
// for its device list. Everything that touches the machine (interfaces,
// sockets, lookups, the SANE client) sits behind DiscoverEnv so that tests
// can run without this machine's interfaces.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/context.h"
#include "base/time.h"
#include "sane/discovery.h"

namespace pelorin::sane {

struct DiscoverEnv {
  // The machine's interfaces with their IPv4 addresses.
  std::function<std::vector<Iface>()> Interfaces;
  // Connects to addr within 400 ms under ctx and closes again.
  std::function<bool(const base::Context& ctx, const std::string& addr)> Probe;
  // Sends query to 224.0.0.251:5353 from a system-chosen port and returns
  // the datagrams received (message, sender IPv4, sender port) until wait
  // passes or ctx ends.
  std::function<std::vector<std::tuple<std::string, uint32_t, uint16_t>>(
      const base::Context& ctx, const std::string& query, base::Duration wait)>
      Multicast;
  // IPv4 addresses of a host name; the host name of an IP address ("" when
  // none). Both may block: they are run on threads abandoned at ctx's end.
  std::function<std::vector<uint32_t>(const std::string& host)> LookupHost;
  std::function<std::string(const std::string& ip)> LookupAddr;
  // Dial and list: nullopt when the daemon could not be reached (no
  // trace); else the devices or the listing's error text.
  std::function<std::optional<std::pair<std::vector<Device>, std::string>>(const base::Context& ctx,
                                                                           const std::string& addr)>
      List;
};

// The real machine's environment.
DiscoverEnv SystemEnv();

// Never fails: the daemons that answered, localhost first, then by address.
std::vector<Server> Discover(const base::Context& ctx, base::Duration timeout, const std::vector<std::string>& given,
                             const DiscoverEnv& env = SystemEnv());
std::vector<std::string> portScan(const base::Context& ctx, int port, const DiscoverEnv& env);
std::vector<mdnsService> mdnsBrowse(const base::Context& ctx, const std::string& service, base::Duration wait,
                                    const DiscoverEnv& env);

}  // namespace pelorin::sane
