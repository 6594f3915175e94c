/*
 * Tests manifest opening, key lists, version rules and download hashing. The signature test makes
 * fresh Ed25519 keys and signatures with the openssl tool in a temporary directory, so
 * verification is checked against output made outside the code under test. That test is skipped
 * where the tool is missing; the others need no tool. Most tests walk a table of cases and print
 * the case's name or text when one fails.
 */
#include "update/manifest.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/sha256.h"
#include "base/testing/testutil.h"

namespace pelorin::update {
namespace {

namespace json = base::json;

// Keys made and payloads signed by the openssl command-line tool.
struct KeyPair {
  std::string priv;  // PEM file
  PublicKey pub;
};

KeyPair makeKey(const testutil::TempDir& dir, const std::string& name) {
  KeyPair k;
  k.priv = dir / (name + ".pem");
  EXPECT_EQ(testutil::run("openssl genpkey -algorithm ed25519 -out " + k.priv + " 2>/dev/null"), 0);
  // The raw public key is the last 32 bytes of the DER SubjectPublicKeyInfo.
  std::string der = testutil::output("openssl pkey -in " + k.priv + " -pubout -outform DER 2>/dev/null");
  // An Ed25519 SubjectPublicKeyInfo has a fixed 12-byte header before the 32 key bytes, 44 in all.
  EXPECT_EQ(der.size(), 44u);
  k.pub.assign(der.end() - 32, der.end());
  return k;
}

// Each call overwrites the same payload file, which is harmless because the signature is read back
// before the function returns. The -rawin option makes openssl sign the message itself, as Open
// expects, and not a digest prepared beforehand.
Signed sign(const testutil::TempDir& dir, const KeyPair& k, const std::string& payload) {
  testutil::writeFile(dir / "payload", payload);
  std::string sig = testutil::output("openssl pkeyutl -sign -rawin -inkey " + k.priv + " -in " + (dir / "payload"));
  EXPECT_EQ(sig.size(), 64u);
  Signed s;
  s.payload.assign(payload.begin(), payload.end());
  s.signature.assign(sig.begin(), sig.end());
  return s;
}

// The arguments are pasted into the JSON without escaping, so they must not hold quotes or
// backslashes. The notes key is left out, so decoding has to accept its absence.
std::string payloadOf(const std::string& product, const std::string& version) {
  return R"({"product":")" + product + R"(","version":")" + version +
         R"(","date":"2026-12-01T10:00:00Z","platform":"linux-amd64","url":"https://example.com/p.tar","sha256":"AB","size":3})";
}

TEST(Manifest, SignaturesKeysAndProduct) {
  if (!testutil::haveTool("openssl")) GTEST_SKIP() << "openssl missing";
  testutil::TempDir dir;
  KeyPair good = makeKey(dir, "good"), other = makeKey(dir, "other");
  const std::string notSigned = "the update information isn't signed by Pelorin AI";

  Signed s = sign(dir, good, payloadOf("pelorin", "v1.3.0-beta"));
  // The wrong key comes first to show that Open goes on to the next one after a failed signature.
  Release r = Open(s, {other.pub, good.pub});
  EXPECT_EQ(r.version, "v1.3.0-beta");
  EXPECT_EQ(r.platform, "linux-amd64");
  EXPECT_EQ(r.size, 3);

  // Signature failures and a foreign product share one message. The bad version and the non-JSON
  // payload are properly signed, so their own errors show that the signature check was passed
  // first.
  struct {
    const char* name;
    Signed s;
    std::vector<PublicKey> keys;
    std::string err;
  } cases[] = {
      {"untrusted key", s, {other.pub}, notSigned},
      {"no keys", s, {}, notSigned},
      {"short key skipped", s, {PublicKey(good.pub.begin(), good.pub.end() - 1)}, notSigned},
      {"other product", sign(dir, good, payloadOf("other", "1.0.0")), {good.pub}, notSigned},
      {"bad version", sign(dir, good, payloadOf("pelorin", "1..2")), {good.pub}, "update: bad version \"1..2\""},
      {"payload not JSON", sign(dir, good, "not json"), {good.pub}, "invalid character 'o' in literal null (expecting 'u')"},
  };
  Signed changed = s;
  // Replaces the closing brace with a blank. The length stays the same but the signed bytes
  // differ, so the signature error appears and not a JSON error.
  changed.payload.back() = ' ';
  EXPECT_EQ(testutil::errorText([&] { Open(changed, {good.pub}); }), notSigned);
  for (auto& c : cases) EXPECT_EQ(testutil::errorText([&] { Open(c.s, c.keys); }), c.err) << c.name;

  // Through the file form: Base64 with padding.
  std::string file = json::Marshal(s);
  Signed back;
  json::UnmarshalAll(file, back);
  EXPECT_EQ(Open(back, {good.pub}).version, "v1.3.0-beta");
}

TEST(Manifest, KeyList) {
  std::string a(64, 'a'), b = std::string(63, '0') + "1";
  // Four entries, two good. The "zz" entry has the right 64 characters but isn't hex, and the last
  // one has only 62. The mixed separators also produce empty entries, which must not count.
  auto keys = ParseKeys(" " + a + ", zz" + std::string(62, '0') + " " + b + "\n" + std::string(62, 'f'));
  // Stops the test on a wrong count, since the lines below index into keys.
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0], PublicKey(32, 0xaa));
  EXPECT_EQ(keys[1].back(), 1);
}

TEST(Manifest, ReleaseKeysInOrder) {
  Release r;
  r.product = "pelorin";
  r.version = "1.0.13";
  r.platform = "linux-amd64";
  r.url = "https://x/y";
  r.sha256 = "00";
  // 5 * 2^32 = 21474836480 doesn't fit in 32 bits, so this shows that large sizes are written in
  // full. The unset date appears as year 1, and the empty notes are left out.
  r.size = int64_t(5) << 32;
  EXPECT_EQ(json::Marshal(r),
            R"({"product":"pelorin","version":"1.0.13","date":"0001-01-01T00:00:00Z","platform":"linux-amd64","url":"https://x/y","sha256":"00","size":21474836480})");
}

TEST(Manifest, Versions) {
  struct {
    const char* text;
    int major, minor, patch;
  } good[] = {
      {"v1.3.0-beta", 1, 3, 0}, {"1.2", 1, 2, 0}, {" 7 ", 7, 0, 0}, {"1.10.0", 1, 10, 0}, {"0.0.99999", 0, 0, 99999},
  };
  for (auto& g : good) {
    Version v = ParseVersion(g.text);
    EXPECT_EQ(v, (Version{g.major, g.minor, g.patch})) << g.text;
  }
  // The expected messages quote the text after trimming and cutting: " vv1 " loses one "v" and is
  // reported as "v1", while "1.-2" is cut at the dash to "1." and fails on its empty second part.
  struct {
    const char* text;
    const char* err;
  } bad[] = {
      {"1.2.3.4", "update: bad version \"1.2.3.4\""}, {"1..2", "update: bad version \"1..2\""},
      {"", "update: bad version \"\""},               {"1.100000", "update: bad version \"1.100000\""},
      {" vv1 ", "update: bad version \"v1\""},        {"1.-2", "update: bad version \"1.\""},
      {"1.2a", "update: bad version \"1.2a\""},      {"dev", "update: bad version \"dev\""},
  };
  for (auto& b : bad) EXPECT_EQ(testutil::errorText([&] { ParseVersion(b.text); }), b.err) << b.text;
  EXPECT_TRUE(Newer("1.10.0", "1.9.9"));
  // Missing parts are 0, so 1.2 and 1.2.0 are equal and neither is newer.
  EXPECT_FALSE(Newer("1.2", "1.2.0"));
  EXPECT_FALSE(Newer("1.0.12", "1.0.12"));
  EXPECT_TRUE(Newer("2", "1.99999.99999"));
  // A bad version on either side gives false, even beside a valid one.
  EXPECT_FALSE(Newer("bad", "1.0"));
  EXPECT_FALSE(Newer("2.0", "dev"));
}

TEST(Manifest, HashingReaderMatches) {
  const std::string data = "abc";
  const std::string hex = base::SHA256Hex(data);
  std::string upper = hex;
  for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
  // The short and long inputs are caught by the byte count, while "other digest" has the right
  // count and fails on the hash alone. "digest cut" has 62 characters and fails on length.
  struct {
    const char* name;
    std::string fed;
    std::string sha;
    int64_t size;
    bool ok;
  } cases[] = {
      {"exact", data, hex, 3, true},
      {"capital letters", data, upper, 3, true},
      {"one byte short", "ab", hex, 3, false},
      {"one byte long", "abcd", hex, 3, false},
      {"other digest", data, std::string(64, '0'), 3, false},
      {"digest cut", data, hex.substr(2), 3, false},
  };
  for (auto& c : cases) {
    // Each case needs its own reader, because Matches finishes the digest.
    HashingReader h;
    h.Write(testutil::bytesOf(c.fed));
    Release r;
    r.sha256 = c.sha;
    r.size = c.size;
    EXPECT_EQ(h.Matches(r), c.ok) << c.name;
  }
}

}  // namespace
}  // namespace pelorin::update
