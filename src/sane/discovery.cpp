/*
 * Works out which addresses to try for SANE daemons, and merges, sorts and serialises what is
 * found. IPv4 addresses go through the arithmetic as host-order integers and become text through
 * IPv4String. LocalIPv4 is the gate for multicast answers: mdnsServices applies it to the sender
 * of a datagram and again to the address a service ends up with. Candidates holds state shared
 * between threads and locks it; the address and sorting functions work on their arguments alone.
 */
#include "sane/discovery.h"

#include <algorithm>

#include "base/bytes.h"
#include "base/json.h"
#include "sane/socket.h"

namespace pelorin::sane {

namespace json = base::json;

const json::Record<Device>& Device::JSONRecord() {
  // Built once, on the first call, and shared afterwards. The order of the fields here is the
  // order of the keys in the JSON.
  static const json::Record<Device> r("Device", {
                                                    json::Field("Name", &Device::Name),
                                                    json::Field("Vendor", &Device::Vendor),
                                                    json::Field("Model", &Device::Model),
                                                    json::Field("Type", &Device::Type),
                                                });
  return r;
}

const json::Record<Server>& Server::JSONRecord() {
  static const json::Record<Server> r("Server", {
                                                    json::Field("addr", &Server::Addr),
                                                    json::Field("name", &Server::Name),
                                                    json::Field("via", &Server::Via),
                                                    json::Field("devices", &Server::Devices),
                                                    json::Field("error", &Server::Error, json::OmitEmpty),
                                                });
  return r;
}

void SortServers(std::vector<Server>& s) {
  std::stable_sort(s.begin(), s.end(), [](const Server& a, const Server& b) {
    bool la = a.Via == "localhost", lb = b.Via == "localhost";
    if (la != lb) return la;
    return a.Addr < b.Addr;
  });
}

void Candidates::Add(const std::string& addr, const std::string& name, const std::string& via) {
  std::lock_guard lock(mu_);
  auto it = byAddr_.find(addr);
  if (it == byAddr_.end()) {
    // The limit applies to new addresses only, so a full map still takes a name or "mdns" for an
    // address it holds.
    if (byAddr_.size() >= kMaxCandidates) return;
    byAddr_[addr] = Cand{addr, name, via};
    // An address enters order_ once, together with its map entry, so at() in List finds every one
    // and the result is in order of first sight.
    order_.push_back(addr);
    return;
  }
  if (it->second.name.empty()) it->second.name = name;
  if (via == "mdns") it->second.via = via;
}

std::vector<Candidates::Cand> Candidates::List() const {
  std::lock_guard lock(mu_);
  std::vector<Cand> out;
  for (const auto& a : order_) out.push_back(byAddr_.at(a));
  return out;
}

std::string IPv4String(uint32_t ip) {
  return std::to_string(ip >> 24) + "." + std::to_string((ip >> 16) & 255) + "." + std::to_string((ip >> 8) & 255) +
         "." + std::to_string(ip & 255);
}

// Needs exactly four decimal parts. "1.2.3" fails for want of a third dot, and "1.2.3.4.5" because
// the last part runs to the end of the string and so contains a dot. Leading zeros do not mean
// octal: "010" is 10.
std::optional<uint32_t> ParseIPv4(const std::string& s) {
  uint32_t ip = 0;
  size_t pos = 0;
  for (int part = 0; part < 4; ++part) {
    size_t end = s.find('.', pos);
    if (part == 3) end = s.size();
    if (end == std::string::npos || end == pos || end - pos > 3) return std::nullopt;
    int v = 0;
    for (size_t i = pos; i < end; ++i) {
      if (s[i] < '0' || s[i] > '9') return std::nullopt;
      v = v * 10 + (s[i] - '0');
    }
    if (v > 255) return std::nullopt;
    ip = ip << 8 | static_cast<uint32_t>(v);
    pos = end + 1;
  }
  return ip;
}

std::vector<std::string> ScanTargets(const std::vector<Iface>& ifaces) {
  std::vector<std::string> out;
  for (const auto& i : ifaces) {
    if (!i.up || i.loopback) continue;
    for (const auto& a : i.addrs) {
      // Caps a subnet at 1022 hosts and keeps a prefix of -1 away from the shifts below.
      if (a.prefix < 22 || a.prefix > 30) continue;
      uint32_t mask = ~uint32_t{0} << (32 - a.prefix);
      uint32_t net = a.ip & mask;
      uint32_t size = uint32_t{1} << (32 - a.prefix);
      for (uint32_t h = net + 1; h < net + size - 1; ++h) {
        if (h != a.ip) out.push_back(IPv4String(h));
      }
    }
  }
  return out;
}

bool LocalIPv4(uint32_t ip, const std::vector<Iface>& ifaces) {
  if ((ip >> 24) == 127) return true;
  for (const auto& i : ifaces) {
    if (!i.up) continue;
    for (const auto& a : i.addrs) {
      if (a.prefix < 0 || a.prefix > 32) continue;
      // Shifting a 32-bit value by 32 is undefined, so /0 gets its mask separately; that mask
      // matches every address.
      uint32_t mask = a.prefix == 0 ? 0 : ~uint32_t{0} << (32 - a.prefix);
      if ((ip & mask) == (a.ip & mask)) return true;
    }
  }
  return false;
}

std::vector<mdnsService> mdnsServices(
    const std::vector<std::tuple<std::string, uint32_t, uint16_t>>& datagrams, const std::vector<Iface>& ifaces,
    const std::function<std::vector<uint32_t>(const std::string&)>& resolve) {
  // Both maps are filled from all datagrams before any service is built, so an SRV record and the
  // A record of its target may arrive apart and in either order. A later record of the same name
  // and type replaces the earlier one.
  std::map<std::string, uint32_t> aRecords;
  struct Srv {
    uint16_t port;
    std::string target;
  };
  std::map<std::string, Srv> services;
  for (const auto& [msg, from, port] : datagrams) {
    // RFC 6762 section 11: answers come from port 5353 of a local sender.
    if (port != 5353 || !LocalIPv4(from, ifaces)) continue;
    std::vector<dnsRR> rrs;
    try {
      rrs = dnsParse(msg);
    } catch (const base::Error&) {
      continue;
    }
    for (const auto& rr : rrs) {
      if (rr.typ == 1 && rr.data.size() == 4) {
        aRecords[rr.name] = base::BE32({reinterpret_cast<const uint8_t*>(rr.data.data()), 4}, 0);
      } else if (rr.typ == 33 && rr.data.size() >= 6) {
        const auto* d = reinterpret_cast<const uint8_t*>(rr.data.data());
        // The target follows six bytes of priority, weight and port. It may be compressed with
        // pointers into the message, so it is read from msg and not from rr.data.
        auto [target, next] = dnsName(msg, rr.dataOff + 6);
        if (next < 0) continue;
        if (services.size() >= Candidates::kMaxCandidates && !services.count(rr.name)) continue;
        services[rr.name] = Srv{static_cast<uint16_t>(d[4] << 8 | d[5]), target};
      }
    }
  }
  std::vector<mdnsService> out;
  for (const auto& [inst, srv] : services) {
    std::string host = srv.target;
    if (!host.empty() && host.back() == '.') host.pop_back();
    std::optional<uint32_t> ip;
    // An A record settles the address: when it is not local the service is dropped, and resolve is
    // not asked. The lookup uses the target as parsed, while resolve gets it without the trailing
    // dot.
    if (auto it = aRecords.find(srv.target); it != aRecords.end()) {
      if (LocalIPv4(it->second, ifaces)) ip = it->second;
    } else if (resolve) {
      for (uint32_t a : resolve(host)) {
        if (LocalIPv4(a, ifaces)) {
          ip = a;
          break;
        }
      }
    }
    if (!ip) continue;
    std::string name = host;
    if (name.size() >= 6 && name.compare(name.size() - 6, 6, ".local") == 0) name.resize(name.size() - 6);
    out.push_back(mdnsService{JoinHostPort(IPv4String(*ip), std::to_string(srv.port)), name});
  }
  std::sort(out.begin(), out.end(), [](const mdnsService& a, const mdnsService& b) { return a.addr < b.addr; });
  return out;
}

}  // namespace pelorin::sane
