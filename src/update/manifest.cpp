/*
 * Turns a signed manifest into a Release and checks downloaded bytes against it. Open tries the
 * given keys, decodes the payload once a signature verifies, then checks the product and the
 * version text. ParseVersion serves both that check and Newer, which compares numbers rather than
 * text. For the download itself, the caller feeds each block to a HashingReader and finally asks
 * Matches, which compares size and digest with the Release.
 */
#include "update/manifest.h"

#include <openssl/evp.h>

#include <cctype>
#include <memory>

#include "base/error.h"
#include "base/format.h"
#include "base/json.h"

#ifndef PELORIN_UPDATE_KEYS
#define PELORIN_UPDATE_KEYS ""
#endif

namespace pelorin::update {

namespace json = base::json;

namespace {

constexpr const char* kNotSigned = "the update information isn't signed by Pelorin AI";

// Narrows the view without copying, so the result is valid only as long as the caller's text. The
// casts matter because isspace is undefined for negative char values.
std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Only a result of exactly 1 counts as verified; a mismatch and an OpenSSL error both end as
// false. The smart pointers free the key and the context on every return path.
bool verifies(const PublicKey& key, const std::vector<uint8_t>& payload, const std::vector<uint8_t>& sig) {
  std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()), EVP_PKEY_free);
  if (!pkey) return false;
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!md || EVP_DigestVerifyInit(md.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  // Ed25519 is one-shot: no digest, the whole message at once.
  return EVP_DigestVerify(md.get(), sig.data(), sig.size(), payload.data(), payload.size()) == 1;
}

}  // namespace

const json::Record<Release>& Release::JSONRecord() {
  // Built on the first call and shared afterwards. The order of the fields here is the order of
  // the keys in the written JSON.
  static const json::Record<Release> r("Release", {
      json::Field("product", &Release::product),
      json::Field("version", &Release::version),
      json::Field("date", &Release::date),
      json::Field("notes", &Release::notes, json::OmitEmpty),
      json::Field("platform", &Release::platform),
      json::Field("url", &Release::url),
      json::Field("sha256", &Release::sha256),
      json::Field("size", &Release::size),
  });
  return r;
}

const json::Record<Signed>& Signed::JSONRecord() {
  static const json::Record<Signed> r("Signed", {
      json::Field("payload", &Signed::payload),
      json::Field("signature", &Signed::signature),
  });
  return r;
}

std::vector<PublicKey> ParseKeys(std::string_view list) {
  std::vector<PublicKey> keys;
  size_t i = 0;
  while (i < list.size()) {
    size_t j = list.find_first_of(", \t\n", i);
    if (j == std::string_view::npos) j = list.size();
    std::string_view entry = trim(list.substr(i, j - i));
    // Steps over the separator. Neighbouring separators, as in ", ", give an empty entry, which
    // the length test drops; after the last entry i passes the end and the loop stops.
    i = j + 1;
    if (entry.size() != 64) continue;  // "update: bad public key %q": skipped
    PublicKey k;
    bool ok = true;
    for (size_t p = 0; p < 64; p += 2) {
      int hi = hexDigit(entry[p]), lo = hexDigit(entry[p + 1]);
      if (hi < 0 || lo < 0) {
        ok = false;
        break;
      }
      // Two digits make one byte, high half first: "d7" gives 13 << 4 | 7 = 0xd7.
      k.push_back(uint8_t(hi << 4 | lo));
    }
    if (ok) keys.push_back(std::move(k));
  }
  return keys;
}

std::vector<PublicKey> Trusted() { return ParseKeys(PELORIN_UPDATE_KEYS); }

Release Open(const Signed& s, const std::vector<PublicKey>& keys) {
  for (const auto& key : keys) {
    // Only a key of the wrong length or a failed signature moves on to the next key. Once one
    // verifies, later errors leave the function and no other key is tried.
    if (key.size() != 32 || !verifies(key, s.payload, s.signature)) continue;
    Release r;
    json::UnmarshalAll(std::string_view(reinterpret_cast<const char*>(s.payload.data()), s.payload.size()), r);
    if (r.product != "pelorin") throw base::Error(kNotSigned);
    // Called only for its exception. The Release keeps the version text as it was signed, with any
    // "v" or suffix.
    ParseVersion(r.version);
    return r;
  }
  throw base::Error(kNotSigned);
}

Version ParseVersion(std::string_view text) {
  std::string_view s = trim(text);
  if (!s.empty() && s.front() == 'v') s.remove_prefix(1);
  if (size_t dash = s.find('-'); dash != std::string_view::npos) s = s.substr(0, dash);
  // Captures s by reference, after the trimming and cutting above, so the message shows the text
  // that was really parsed.
  auto bad = [&] { return base::Errorf("update: bad version %q", std::string(s)); };
  int parts[3] = {0, 0, 0};
  int n = 0;
  size_t i = 0;
  while (true) {
    size_t dot = s.find('.', i);
    std::string_view part = s.substr(i, dot == std::string_view::npos ? std::string_view::npos : dot - i);
    // The count is tested before parts is written, which keeps the index within 0..2. At most nine
    // digits keeps v within an int, so the limit of 99999 can be tested after the loop.
    if (n == 3 || part.empty() || part.size() > 9) throw bad();
    int v = 0;
    for (char c : part) {
      if (c < '0' || c > '9') throw bad();
      v = v * 10 + (c - '0');
    }
    if (v > 99999) throw bad();
    parts[n++] = v;
    if (dot == std::string_view::npos) break;
    // After a trailing dot, i equals the length of s. The next round then gets an empty part and
    // throws the version error.
    i = dot + 1;
  }
  return Version{parts[0], parts[1], parts[2]};
}

bool Newer(std::string_view a, std::string_view b) {
  try {
    // Parts compare as numbers, major first, so 1.10.0 is newer than 1.9.9. A text that doesn't
    // parse on either side gives false, so it never counts as an update.
    return ParseVersion(a) > ParseVersion(b);
  } catch (const base::Error&) {
    return false;
  }
}

void HashingReader::Write(std::span<const uint8_t> bytes) {
  sum_.Update(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  count_ += int64_t(bytes.size());
}

bool HashingReader::Matches(const Release& r) {
  const std::string got = sum_.Hex();  // lower-case hex
  // The length test must precede the loop, which indexes r.sha256 by the length of the computed
  // digest.
  if (count_ != r.size || r.sha256.size() != got.size()) return false;
  for (size_t i = 0; i < got.size(); ++i) {
    const char c = r.sha256[i];
    // Only A to F are folded to lower case; any other character must match exactly.
    if ((c >= 'A' && c <= 'F' ? char(c - 'A' + 'a') : c) != got[i]) return false;
  }
  return true;
}

}  // namespace pelorin::update
