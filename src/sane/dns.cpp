/*
 * Builds one-question DNS queries and reads names and resource records out of responses. dnsParse
 * moves one running offset past the 12-byte header, over the questions and through the records,
 * and relies on dnsName to say where a name ends. Record data is copied out undecoded together
 * with its offset, because a name inside it may point back into the whole message.
 */
#include "sane/dns.h"

namespace pelorin::sane {

namespace {

// The closing zero byte takes a step too, so 63 pointers before it still pass. The bound is what
// ends a pointer loop.
constexpr int kMaxSteps = 64;

// True when size bytes from off lie inside a message of len bytes.
bool Inside(size_t len, size_t off, size_t size) { return size <= len && off <= len - size; }

// Big-endian and without a bounds check: the caller must know that both bytes exist.
uint16_t U16(std::string_view m, size_t off) {
  return static_cast<uint16_t>(static_cast<uint8_t>(m[off]) << 8 | static_cast<uint8_t>(m[off + 1]));
}

void Put16(std::string& out, uint16_t v) {
  out += static_cast<char>(v >> 8);
  out += static_cast<char>(v);
}

}  // namespace

std::string dnsQuery(std::string_view name, uint16_t typ) {
  std::string out;
  for (uint16_t v : {0, 0, 1, 0, 0, 0}) Put16(out, v);
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  while (!name.empty()) {
    size_t dot = name.find('.');
    std::string_view label = name.substr(0, dot);
    // A length of at most 63 keeps the two top bits clear; set, they would mark a pointer.
    out += static_cast<char>(label.size() & 0x3f);
    out += label.substr(0, 63);
    if (dot == std::string_view::npos) break;
    name.remove_prefix(dot + 1);
  }
  out += '\0';
  Put16(out, typ);
  Put16(out, 1);
  return out;
}

std::pair<std::string, int64_t> dnsName(std::string_view msg, size_t off) {
  std::string name;
  int64_t next = -1;
  for (int step = 0; step < kMaxSteps && off < msg.size(); ++step) {
    auto b = static_cast<uint8_t>(msg[off]);
    if (b == 0) {
      if (next < 0) next = static_cast<int64_t>(off + 1);
      if (name.empty()) return {".", next};
      return {name + ".", next};
    }
    if (b < 0xC0) {
      if (!Inside(msg.size(), off + 1, b)) return {"", -1};
      if (!name.empty()) name += '.';
      name.append(msg.substr(off + 1, b));
      off += 1 + b;
      continue;
    }
    if (!Inside(msg.size(), off, 2)) return {"", -1};
    // Later jumps leave next alone: for a pointer at offset 5 the caller resumes at 7, wherever
    // the name goes on.
    if (next < 0) next = static_cast<int64_t>(off + 2);
    off = U16(msg, off) & 0x3fff;
  }
  return {"", -1};
}

std::vector<dnsRR> dnsParse(std::string_view msg, std::vector<dnsRR>* partial) {
  std::vector<dnsRR> out;
  auto fail = [&](const char* text) {
    if (partial) *partial = out;
    return base::Error(text);
  };
  if (msg.size() < 12 || (static_cast<uint8_t>(msg[2]) & 0x80) == 0) throw fail("not a DNS response");
  size_t off = 12;
  for (uint32_t q = U16(msg, 4); q > 0; --q) {
    auto [name, next] = dnsName(msg, off);
    if (next < 0 || !Inside(msg.size(), static_cast<size_t>(next), 4)) throw fail("bad question");
    off = static_cast<size_t>(next) + 4;
  }
  // Answer, authority and additional records are read as one run. The sum is 32 bits wide, since
  // three 16-bit counts can exceed 65535.
  uint32_t records = uint32_t{U16(msg, 6)} + U16(msg, 8) + U16(msg, 10);
  for (uint32_t r = 0; r < records; ++r) {
    auto [name, next] = dnsName(msg, off);
    // The ten fixed bytes are type, class, a four-byte TTL and the data length, hence the length
    // at 8.
    if (next < 0 || !Inside(msg.size(), static_cast<size_t>(next), 10)) throw fail("bad record");
    size_t at = static_cast<size_t>(next);
    dnsRR rr;
    rr.name = std::move(name);
    rr.typ = U16(msg, at);
    size_t len = U16(msg, at + 8);
    at += 10;
    if (!Inside(msg.size(), at, len)) throw fail("bad record length");
    rr.data = std::string(msg.substr(at, len));
    rr.dataOff = at;
    out.push_back(std::move(rr));
    off = at + len;
  }
  return out;
}

}  // namespace pelorin::sane
