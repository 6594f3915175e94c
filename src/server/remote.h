// The phone remote: a second HTTP listener on every IPv4 interface that
// lets a paired phone reach a short list of routes of the guarded handler.
//
// Pairing: the QR code of the capture view carries the link
// "http://<LAN address>:<port>/remote?t=<token>"; opening it sets the cookie
// "pelorin_remote" to the token, and every later request must carry it. The
// token is 16 random bytes as 32 lower-case hex digits, kept by the
// credential store; a new pairing replaces it and so unpairs every phone.
//
// The same gate also stands in front of the main listener for peers that are
// not this machine, so the network never reaches more than a paired phone.
//
// The App's side (SetRemote, remoteInfo, remoteToken, the listener) is in
// remote.cpp with these helpers; none of them keeps state of its own.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "http/request.h"

namespace pelorin::server {

class App;

inline constexpr int kRemoteDefaultPort = 8643;
inline constexpr const char* kRemoteCookie = "pelorin_remote";

// 16 bytes of the system's random source (getrandom) as 32 lower-case hex
// digits. Throws base::Error when the source fails.
std::string newToken();

// One IPv4 address of a network interface, as lanIP weighs it.
struct InterfaceAddr {
  std::string name;  // the interface's name ("eth0", "vEthernet (WSL)")
  bool up = false;
  bool loopback = false;
  std::array<uint8_t, 4> ip{};  // IPv4 (also taken from a v4-mapped IPv6 address)
};

// The best private IPv4 address in the order given, as dotted text; "" for
// none. Only interfaces that are up and not loopback count, and only
// addresses in 10/8, 172.16/12 and 192.168/16. Score 3 for 192.168.x,
// 2 for 10.x, 1 otherwise; minus 2 when the lower-cased interface name
// holds "vethernet", "wsl", "virtual", "docker", "vmware" or "vbox" (host-only
// adapters a phone can't reach). The first of equal scores wins.
std::string pickLANAddress(const std::vector<InterfaceAddr>& addrs);

// pickLANAddress over the machine's interfaces (getifaddrs); "" when they
// cannot be listed.
std::string lanIP();

// Whether a paired phone may send method to the unescaped path (the query is
// not part of it): the fixed list, plus GET /api/frames/<id>/thumb and
// /render and PATCH /api/frames/<id> (a trailing "/" allowed), where <id> is
// one non-empty segment without "%" or "\". Methods must match exactly.
bool remoteAllowed(std::string_view method, std::string_view path);

// Whether a frame patch body touches only the heart and the rating: at most
// 4096 bytes holding exactly one JSON object whose keys are all "heart" or
// "rating" ({} passes).
bool remotePatchBodyOK(std::string_view body);

// Reads at most 4097 bytes of r's body, checks them with remotePatchBodyOK
// and puts them back in front of the body, so the frame handler reads them
// unchanged. A read failure refuses.
bool remotePatchOK(http::Request& r);

// The pairing gate in front of next. token is called once per request, so a
// new pairing takes effect at once; an empty token refuses everything with
// 403 "remote disabled". Refusals are plain text with a line end. The
// handler keeps token and next.
http::Handler remoteAuth(std::function<std::string()> token, http::Handler next);

// Compares two texts in constant time for equal lengths (CRYPTO_memcmp).
bool sameSecret(std::string_view a, std::string_view b);

// GET /api/remote/qr.png: the pairing link as a PNG QR code (level M, 8 px
// per module, 4-module quiet zone, "no-store"); 409 {"error": "phone remote
// is off"} without a link.
void hRemoteQR(App& a, http::Reply& w, http::Request& r);

// The QR code of text as PNG bytes (tests read it back with zbarimg).
// Throws base::Error when the text does not fit.
std::string qrPNG(std::string_view text);

}  // namespace pelorin::server
