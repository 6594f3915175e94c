/*
 * Sorts a scanner spec by its prefix and cuts out its parts, working on the text alone without
 * opening a file or device. A bad LS-40 spec isn't thrown but comes back as an Emulator with
 * malformed set and no paths, so callers check that flag before using the paths.
 */
#include "server/scanner_spec.h"

#include <vector>

namespace pelorin::server {

namespace {

// Removes the prefix only on a match; otherwise s is unchanged, so tests can follow one another.
bool eat(std::string_view& s, std::string_view prefix) {
  if (!s.starts_with(prefix)) return false;
  s.remove_prefix(prefix.size());
  return true;
}

// The boards whose model word and path split at the first ":" after "emu:".
struct flashForm {
  std::string_view prefix;
  const char* board;
};
constexpr flashForm kFlashForms[] = {
    {"emu:ls50:", "ls50"}, {"emu:ls5000:", "ls5000"}, {"emu:ls4000:", "ls4000"},
    {"emu:ls8000:", "ls8000"}, {"emu:ls9000:", "ls9000"},
};

}  // namespace

ParsedSpec parseScannerSpec(std::string_view spec) {
  using K = ParsedSpec::Kind;
  ParsedSpec p;
  std::string_view s = spec;
  if (s.starts_with("epson")) {
    p.kind = K::Epson;
    return p;
  }
  if (s.starts_with("sane:")) {
    p.kind = K::Sane;
    return p;
  }
  if (s.starts_with("twain")) {
    p.kind = K::Twain;
    return p;
  }
  if (eat(s, "nikon|")) {
    p.kind = K::Nikon;
    p.path = s;
    return p;
  }
  // These come before the plain "emu:" branch, which would take "ls50:a.bin" as an LS-2000 path.
  for (const auto& f : kFlashForms) {
    if (s.starts_with(f.prefix)) {
      p.kind = K::Emulator;
      p.board = f.board;
      p.firmware = s.substr(f.prefix.size());
      return p;
    }
  }
  if (eat(s, "emu:ls40:")) {
    p.kind = K::Emulator;
    p.board = "ls40";
    // The options, each at most once and in this order.
    if (eat(s, "strip:")) p.strip = true;
    if (eat(s, "xpan:")) p.strip = true, p.pano = "xpan";
    if (eat(s, "690:")) p.strip = true, p.pano = "690";
    std::vector<std::string_view> parts;
    for (size_t at = 0;;) {
      size_t colon = s.find(':', at);
      parts.push_back(s.substr(at, colon == std::string_view::npos ? std::string_view::npos : colon - at));
      if (colon == std::string_view::npos) break;
      at = colon + 1;
    }
    // "a:b" gives two parts, an empty rest one, and "C:\a:b" three, so a drive letter makes the
    // spec malformed. "a:" passes with an empty boot.
    if (parts.size() != 2) {
      p.malformed = true;
      return p;
    }
    p.firmware = parts[0];
    p.boot = parts[1];
    return p;
  }
  if (eat(s, "emu:")) {
    p.kind = K::Emulator;
    p.board = "ls2000";
    // At most one option is eaten: "emu:xpan:strip:a" gives pano "xpan" and the path "strip:a".
    if (eat(s, "mount:")) {
      p.mount = true;
    } else if (eat(s, "strip:")) {
    } else if (eat(s, "xpan:")) {
      p.pano = "xpan";
    } else if (eat(s, "690:")) {
      p.pano = "690";
    }
    p.firmware = s;
    return p;
  }
  if (spec == "sim") {
    p.kind = K::Sim;
  } else if (spec == "none") {
    p.kind = K::None;
  }
  return p;
}

std::string shownAddr(std::string_view addr) {
  // The last "@" ends the user part, so a password may hold one: "joe:a@b@host" becomes
  // "joe@host".
  size_t at = addr.rfind('@');
  if (at == std::string_view::npos) return std::string(addr);
  std::string_view user = addr.substr(0, at);
  size_t colon = user.find(':');
  if (colon == std::string_view::npos) return std::string(addr);
  return std::string(user.substr(0, colon)) + std::string(addr.substr(at));
}

std::string shownSpec(std::string_view spec) {
  if (!spec.starts_with("sane:")) return std::string(spec);
  std::string_view rest = spec.substr(5);
  size_t bar = rest.find('|');
  // Only the text before the first "|" is an address; an "@" after it is left alone.
  std::string_view addr = rest.substr(0, bar);
  std::string out = "sane:" + shownAddr(addr);
  if (bar != std::string_view::npos) out += rest.substr(bar);
  return out;
}

}  // namespace pelorin::server
