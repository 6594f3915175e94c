// Signed release manifests of the update site, the version rules and the
// hashing of a downloaded release.
//
// The manifest file is JSON {"payload": Base64, "signature": Base64}: the
// payload is the JSON text of a Release and the signature the 64-byte
// Ed25519 signature (RFC 8032, no context, no pre-hash) of exactly those
// payload bytes. The signature is checked before the payload is decoded.
// Everything here is a pure function or a value; no state is shared.
#pragma once

#include <cstdint>

#include <array>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_fwd.h"
#include "base/sha256.h"
#include "base/time.h"

namespace pelorin::update {

// One published release: the payload of a signed manifest. Keys in this
// order; "notes" left out when empty.
struct Release {
  std::string product;   // "pelorin"
  std::string version;   // version rules below
  base::Time date;       // RFC 3339
  std::string notes;
  std::string platform;  // "linux-amd64", "linux-arm64"
  std::string url;       // the download, "https://..."
  std::string sha256;    // hex, compared without regard to letter case
  int64_t size = 0;      // bytes
  static const base::json::Record<Release>& JSONRecord();
};

// The manifest file.
struct Signed {
  std::vector<uint8_t> payload;
  std::vector<uint8_t> signature;
  static const base::json::Record<Signed>& JSONRecord();
};

using PublicKey = std::vector<uint8_t>;

// The build's trusted keys: each entry of the hex list trimmed and decoded;
// entries that are not hex of exactly 32 bytes are skipped.
std::vector<PublicKey> Trusted();
// The same over a given list (tests): entries separated by commas or white
// space.
std::vector<PublicKey> ParseKeys(std::string_view hexList);

// Checks the signature under each key of exactly 32 bytes in order; the
// first key that verifies decides: its payload is decoded as a Release (a
// decode failure is thrown), a product other than "pelorin" is refused
// with "the update information isn't signed by Pelorin AI", a bad version
// with the version error. No key verifying: "the update information isn't
// signed by Pelorin AI".
Release Open(const Signed& s, const std::vector<PublicKey>& keys);

struct Version {
  int major = 0, minor = 0, patch = 0;
  auto operator<=>(const Version&) const = default;
};

// Trim, drop one leading "v", cut at the first "-", then 1 to 3 dotted
// parts of 0..99999, the first non-empty; missing parts are 0. Throws
// "update: bad version %q" with the trimmed and cut text.
Version ParseVersion(std::string_view text);

// True when both parse and a is greater than b.
bool Newer(std::string_view a, std::string_view b);

// Feeds the bytes that pass through it into SHA-256 and counts them.
class HashingReader {
 public:
  void Write(std::span<const uint8_t> bytes);
  int64_t Count() const { return count_; }
  // The count equals r.size and the hex digest equals r.sha256 without
  // regard to letter case. Finishes the digest: call once, at the end.
  bool Matches(const Release& r);

 private:
  base::SHA256Stream sum_;
  int64_t count_ = 0;
};

}  // namespace pelorin::update
