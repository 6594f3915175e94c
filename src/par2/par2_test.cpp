// Recovery files: field arithmetic, packets, layouts, Open's resilience,
// Verify and Repair.
#include "par2/par2.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstring>
#include <random>
#include <thread>

#include "base/bytes.h"
#include "base/error.h"
#include "par2/gf.h"
#include "base/testing/testutil.h"

namespace pelorin::par2 {
namespace {

using pelorin::testutil::readFile;
using pelorin::testutil::TempDir;
using pelorin::testutil::writeFile;

// One packet of a recovery file as a test sees it.
struct Pkt {
  // All 16 bytes of the type field, NULs included, so it compares equal to the kType constants.
  std::string type;
  // Offset of the packet's header from the start of the file; the body begins 64 bytes later.
  size_t off;
  // Length from the header, which counts the 64 header bytes as well as the body.
  size_t len;
};

// Walks from header to header by the length fields alone, checking neither magic nor MD5. The
// input must therefore be packets laid end to end with true lengths; the tests call it on
// undamaged output and damage the bytes afterwards.
std::vector<Pkt> packets(const std::string& f) {
  std::vector<Pkt> out;
  size_t i = 0;
  while (i + 64 <= f.size()) {
    const auto len = base::LE64(std::span(reinterpret_cast<const uint8_t*>(f.data()), f.size()), i + 8);
    out.push_back({f.substr(i + 48, 16), i, static_cast<size_t>(len)});
    i += len;
  }
  return out;
}

// Short names for the packet types in layouts.
std::string shortType(const std::string& t) {
  if (t == kTypeMain) return "M";
  if (t == kTypeFileDesc) return "D";
  if (t == kTypeIFSC) return "I";
  if (t == kTypeCreator) return "C";
  if (t == kTypeRecvSlic) return "R";
  return "?";
}

// One letter per packet in file order, so a whole file's structure compares as a string: critical
// block, one recovery slice and a second critical block give "MDICRMDIC".
std::string layout(const std::string& f) {
  std::string s;
  for (const auto& p : packets(f)) s += shortType(p.type);
  return s;
}

TEST(GF, TablesAndArithmetic) {
  const auto& t = gf();
  EXPECT_EQ(t.gfExp[0], 1);
  EXPECT_EQ(t.gfExp[1], 2);
  EXPECT_EQ(t.gfExp[15], 0x8000);
  EXPECT_EQ(t.gfExp[16], 0x100B);  // x^16 reduced by 0x1100B
  // The table holds its cycle of 65535 powers twice. The sum of two logarithms, at most 2 x 65534
  // = 131068, is thus a valid index without a reduction modulo 65535.
  for (int i = 0; i < 65535; ++i) ASSERT_EQ(t.gfExp[i + 65535], t.gfExp[i]);
  // 2 generates the whole multiplicative group: every non-zero word once.
  std::vector<bool> seen(65536, false);
  for (int i = 0; i < 65535; ++i) {
    ASSERT_FALSE(seen[t.gfExp[i]]);
    seen[t.gfExp[i]] = true;
    ASSERT_EQ(t.gfLog[t.gfExp[i]], i);
  }
  EXPECT_FALSE(seen[0]);
  std::mt19937 rng(1);
  // Addition in this field is XOR, so the second check is the distributive law. Zero is left out
  // of the inverse check because it has no inverse. The fixed seed makes each run test the same
  // triples.
  for (int k = 0; k < 10000; ++k) {
    const uint16_t a = rng() & 0xffff, b = rng() & 0xffff, c = rng() & 0xffff;
    ASSERT_EQ(gfMul(a, b), gfMul(b, a));
    ASSERT_EQ(gfMul(a, b ^ c), gfMul(a, b) ^ gfMul(a, c));
    if (a != 0) {
      ASSERT_EQ(gfMul(a, gfInv(a)), 1);
    }
  }
  EXPECT_EQ(gfMul(0, 7), 0);
  EXPECT_EQ(gfPow2(1, 0), 1);
  // The first argument's logarithm is multiplied by the exponent: 4 is 2^2, so 4^3 is 2^(2 x 3 x
  // 2) = 2^12 only when 4 is itself read as a logarithm, which is how gfPow2 takes it.
  EXPECT_EQ(gfPow2(4, 3), t.gfExp[12]);
}

TEST(GF, SliceConstants) {
  // These are the first numbers that share no factor with 65535 = 3 x 5 x 17 x 257, so 3, 5, 6, 9,
  // 10, 12 and so on are passed over. A constant with such a logarithm runs through all 65535
  // non-zero words before its powers repeat.
  const uint32_t first[] = {1, 2, 4, 7, 8, 11, 13, 14, 16, 19, 22, 23, 26, 28, 29, 31};
  for (int k = 0; k < 16; ++k) EXPECT_EQ(sliceLog(k), first[k]) << k;
  // Strictly rising logarithms that end below 65535 can't repeat, so no two slices share a
  // constant.
  for (int k = 1; k < kMaxSlices; ++k) ASSERT_GT(sliceLog(k), sliceLog(k - 1));
  EXPECT_LT(sliceLog(kMaxSlices - 1), 65535u);
}

TEST(GF, MulAddMatchesWordProducts) {
  // 70 bytes: eight 8-byte blocks and a tail of three words.
  const std::string src = testutil::randomBytes(70, 3);
  // The destination starts non-zero, so a mulAdd that overwrote it instead of adding to it would
  // fail.
  std::vector<uint8_t> s(src.begin(), src.end()), d(70, 0x5a);
  const uint16_t f = 0xBEEF;
  std::vector<uint8_t> want = d;
  for (size_t i = 0; i < 35; ++i) {
    // Words are little-endian: the byte at the even offset is the low half. The products are split
    // back the same way, which gives a plain word-by-word reference for mulAdd.
    const uint16_t w = static_cast<uint16_t>(s[2 * i] | s[2 * i + 1] << 8);
    const uint16_t p = gfMul(f, w);
    want[2 * i] ^= p & 0xff;
    want[2 * i + 1] ^= p >> 8;
  }
  mulAdd(d, s, MulTable(f));
  EXPECT_EQ(d, want);
}

TEST(Invert, RandomMatricesAndSingular) {
  std::mt19937 rng(7);
  for (int n : {1, 2, 5, 17}) {
    Matrix m(n, std::vector<uint16_t>(n));
    for (auto& row : m) {
      for (auto& v : row) v = rng() & 0xffff;
    }
    const Matrix inv = invert(m);
    for (int i = 0; i < n; ++i) {
      for (int j = 0; j < n; ++j) {
        uint16_t s = 0;
        // A row times a column, with XOR as the sum; the product with the inverse must be the
        // identity matrix.
        for (int k = 0; k < n; ++k) s ^= gfMul(m[i][k], inv[k][j]);
        ASSERT_EQ(s, i == j ? 1 : 0) << n;
      }
    }
  }
  // A zero pivot in the first row is swapped with the next usable row.
  const Matrix swap = {{0, 1}, {1, 0}};
  EXPECT_EQ(invert(swap), swap);
  // Two equal rows: eliminating with the first turns the second into {0, 0}, which leaves no pivot
  // for the second column.
  const Matrix singular = {{1, 2}, {1, 2}};
  try {
    invert(singular);
    FAIL();
  } catch (const base::Error& e) {
    EXPECT_STREQ(e.what(), "par2: singular matrix");
  }
}

TEST(Packets, TypesAndHeader) {
  EXPECT_EQ(kTypeMain, std::string("PAR 2.0\0Main\0\0\0\0", 16));
  EXPECT_EQ(kTypeFileDesc, std::string("PAR 2.0\0FileDesc", 16));
  EXPECT_EQ(kTypeIFSC, std::string("PAR 2.0\0IFSC\0\0\0\0", 16));
  EXPECT_EQ(kTypeCreator, std::string("PAR 2.0\0Creator\0", 16));
  EXPECT_EQ(kTypeRecvSlic, std::string("PAR 2.0\0RecvSlic", 16));
  Hash id{};
  id[0] = 9;
  // The body is padded to 4 bytes by the caller, since packet wants a multiple of 4. With the
  // 64-byte header the packet is 68 bytes long.
  const std::string p = packet(kTypeCreator, std::string("ab\0\0", 4), id);
  ASSERT_EQ(p.size(), 68u);
  EXPECT_EQ(p.substr(0, 8), std::string("PAR2\0PKT", 8));
  EXPECT_EQ(base::LE64(std::span(reinterpret_cast<const uint8_t*>(p.data()), p.size()), 8), 68u);
  // The packet MD5 covers everything from byte 32 on, that is the set ID, the type and the body.
  // It is stored at bytes 16 to 31, outside the range it covers.
  const Hash md5 = Md5::Of(std::string_view(p).substr(32));
  EXPECT_EQ(p.substr(16, 16), std::string(reinterpret_cast<const char*>(md5.data()), 16));
  EXPECT_EQ(p[32], 9);
}

TEST(Packets, CriticalBlockFields) {
  // A name of 6 bytes is padded to 8; one of 8 bytes is not padded.
  for (const std::string name : {"abcdef", "abcdefgh"}) {
    Hash full{}, h16{};
    full[0] = 1;
    h16[0] = 2;
    const auto [block, setID] = criticalPackets(name, 5, 4096, full, h16, {SliceSum{{}, 0x11223344}});
    const auto ps = packets(block);
    ASSERT_EQ(ps.size(), 4u);
    EXPECT_EQ(layout(block), "MDIC");
    // The description body has 56 fixed bytes (three 16-byte hashes and an 8-byte length) before
    // the name, and both names take 8 bytes there.
    EXPECT_EQ(ps[1].len, 64 + 56 + 8u) << name;
    // Set ID = MD5 of the 28-byte main body.
    EXPECT_EQ(Md5::Of(std::string_view(block).substr(64, 28)), setID);
    // File ID = MD5(16k MD5 | LE64 length | name), in the main body.
    std::string idIn(reinterpret_cast<const char*>(h16.data()), 16);
    base::PutLE64(idIn, 5);
    // The name is hashed without its padding: "abcdef" adds 6 bytes here although the packet
    // stores 8.
    idIn += name;
    const Hash fileID = Md5::Of(idIn);
    // The main body starts with 8 bytes of slice size and 4 of file count, so the file ID is at
    // body offset 12.
    EXPECT_EQ(block.substr(64 + 12, 16), std::string(reinterpret_cast<const char*>(fileID.data()), 16));
    // The creator text has 10 bytes and gets two NULs to reach a multiple of 4.
    EXPECT_EQ(block.substr(ps[3].off + 64, 12), std::string("Pelorin AI\0\0", 12));
  }
}

TEST(RecoveryCount, Clamps) {
  struct Case {
    int64_t n;
    double r;
    int want;
  } cases[] = {{1000, 0.05, 50}, {1, 0.05, 1}, {10, 0, 1}, {10, -1, 1}, {10, 2, 10},
               {10, 0.15, 2},    {7, 1, 7},    {10, std::nan(""), 1}};
  // Shares that come out below one slice, zero, negative or NaN give 1, and a share above 1 stops
  // at n. In between the product is rounded up: 10 x 0.15 = 1.5 gives 2.
  for (const auto& c : cases) EXPECT_EQ(RecoveryCount(c.n, c.r), c.want) << c.n << " " << c.r;
}

class Par2Files : public ::testing::Test {
 protected:
  TempDir dir;
  // Writes the bytes under the test's temporary folder and returns the full path, ready to be
  // passed to Create or Verify.
  std::string file(const std::string& name, const std::string& bytes) {
    writeFile(dir / name, bytes);
    return dir / name;
  }
};

TEST_F(Par2Files, OneByteLayout) {
  const std::string in = file("single", "x");
  Create(in, in + ".par2", nullptr, 0.05);
  const std::string f = readFile(in + ".par2");
  EXPECT_EQ(layout(f), "MDICRMDIC");
  const auto ps = packets(f);
  // The recovery data of exponent 0 is the zero-padded slice itself.
  std::string want(4096, '\0');
  want[0] = 'x';
  // The packet is the 64-byte header, the 4-byte exponent and one whole slice, although the file
  // has only one byte.
  EXPECT_EQ(ps[4].len, 64 + 4 + 4096u);
  EXPECT_EQ(f.substr(ps[4].off + 64, 4), std::string(4, '\0'));
  EXPECT_EQ(f.substr(ps[4].off + 68, 4096), want);
  EXPECT_FALSE(std::filesystem::exists(in + ".par2.tmp"));
  const Set s = Open(in + ".par2");
  EXPECT_EQ(s.SliceSize, 4096);
  EXPECT_EQ(s.Size, 1);
  EXPECT_EQ(s.Name, "single");
  EXPECT_EQ(s.Creator, "Pelorin AI");
  EXPECT_EQ(s.Recovery(), 1);
  EXPECT_EQ(s.HashFull, Md5::Of(std::string("x")));
  // The file is shorter than 16 KiB, so the MD5 of its first part and that of the whole file cover
  // the same bytes.
  EXPECT_EQ(s.Hash16k, s.HashFull);
  ASSERT_EQ(s.Slices.size(), 1u);
  EXPECT_EQ(s.Slices[0].MD5, Md5::Of(want));
  EXPECT_EQ(s.Slices[0].CRC32, crc32(0, reinterpret_cast<const Bytef*>(want.data()), 4096));
}

TEST_F(Par2Files, ThousandSlicesLayout) {
  const std::string in = file("big.bin", testutil::randomBytes(4096000, 5));
  std::vector<std::pair<int64_t, int64_t>> calls;
  Create(in, in + ".par2", [&](int64_t d, int64_t t) { calls.emplace_back(d, t); }, 0.05);
  const std::string f = readFile(in + ".par2");
  std::string want = "MDIC";
  // 1000 slices at 5% give 50 recovery packets. The critical block is repeated after each twelfth
  // and after the last, here after 12, 24, 36, 48 and 50, so damage in one place leaves other
  // copies.
  for (int e = 1; e <= 50; ++e) {
    want += "R";
    if (e % 12 == 0 || e == 50) want += "MDIC";
  }
  EXPECT_EQ(layout(f), want);
  // Progress is reported once per input slice, and the last call has to reach the total.
  ASSERT_EQ(calls.size(), 1000u);
  EXPECT_EQ(calls.back(), std::make_pair(int64_t{4096000}, int64_t{4096000}));
  const Set s = Open(in + ".par2");
  EXPECT_EQ(s.SliceSize, 4096);
  EXPECT_EQ(s.Slices.size(), 1000u);
  EXPECT_EQ(s.Recovery(), 50);
  // The first-16-KiB MD5 covers exactly 16,384 bytes.
  EXPECT_EQ(s.Hash16k, Md5::Of(readFile(in).substr(0, 16384)));
}

TEST_F(Par2Files, SizesOfSlices) {
  struct Case {
    int64_t len;
    int64_t slice;
    size_t slices;
  } cases[] = {{4096, 4096, 1}, {4097, 4096, 2}, {20000, 4096, 5}, {4096001, 4100, 1000}, {5000001, 5004, 1000}};
  // The last two files no longer fit in 1000 slices of 4096 bytes. 4,096,001 / 1000 rounded up to
  // a multiple of 4 is 4100, and 5,000,001 / 1000 gives 5004; both then need 1000 slices. A
  // redundancy of 0 still yields one recovery slice.
  for (const auto& c : cases) {
    const std::string in = file("f.bin", std::string(static_cast<size_t>(c.len), 'a'));
    Create(in, in + ".par2", nullptr, 0);
    const Set s = Open(in + ".par2");
    EXPECT_EQ(s.SliceSize, c.slice) << c.len;
    EXPECT_EQ(s.Slices.size(), c.slices) << c.len;
    EXPECT_EQ(s.Recovery(), 1) << c.len;
  }
}

TEST_F(Par2Files, CreateFailures) {
  try {
    Create(file("empty", ""), dir / "empty.par2", nullptr, 0.05);
    FAIL();
  } catch (const base::Error& e) {
    EXPECT_STREQ(e.what(), "par2: empty file");
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "empty.par2.tmp"));
  try {
    Create(dir / "missing", dir / "missing.par2", nullptr, 0.05);
    FAIL();
  } catch (const base::Error& e) {
    // The error has to keep its cause, so that a caller can tell a missing input from other
    // failures.
    EXPECT_TRUE(base::Is(e, base::ErrNotExist)) << e.what();
  }
  // The rename fails onto a non-empty folder: the temporary file goes and
  // the folder stays.
  const std::string in = file("data", "hello");
  std::filesystem::create_directory(dir / "out");
  writeFile(dir / "out/keep", "k");
  EXPECT_THROW(Create(in, dir / "out", nullptr, 0.05), base::Error);
  EXPECT_FALSE(std::filesystem::exists(dir / "out.tmp"));
  EXPECT_EQ(readFile(dir / "out/keep"), "k");
}

TEST_F(Par2Files, ReplacesOlderFile) {
  const std::string in = file("data", testutil::randomBytes(10000, 1));
  writeFile(in + ".par2", "old");
  Create(in, in + ".par2", nullptr, 0.5);
  // 10,000 bytes make 3 slices of 4096, and half of 3 rounds up to 2. Opening the file at all
  // shows that the old content is gone.
  EXPECT_EQ(Open(in + ".par2").Recovery(), 2);
}

// ---- Open on damaged and foreign files. ----

// A 10-slice file with recovery and its recovery file.
class Damage : public Par2Files {
 protected:
  // Paths of the protected file and its recovery file, then the bytes of each. data keeps the
  // undamaged content for comparison, while rec follows what setRec writes.
  std::string in, par, data, rec;
  // Writes both files anew, so a test can call it again to undo earlier damage. With the default
  // 10 slices a redundancy of 0.1 gives one recovery slice and 0.3 gives three.
  void make(double redundancy, size_t len = 40960, uint32_t seed = 11) {
    in = file("roll.tar", testutil::randomBytes(len, seed));
    data = readFile(in);
    par = in + ".par2";
    Create(in, par, nullptr, redundancy);
    rec = readFile(par);
  }
  // Keeps rec and the file on disk in step. The earlier bytes are lost from rec, so a test that
  // needs them again copies them first.
  void setRec(const std::string& bytes) {
    rec = bytes;
    writeFile(par, rec);
  }
  // The message Open fails with, or an empty string when it succeeds, so an unexpected success
  // shows up as a mismatch.
  std::string openError() {
    try {
      Open(par);
    } catch (const base::Error& e) {
      return e.what();
    }
    return "";
  }
};

TEST_F(Damage, FirstCriticalBlockDestroyed) {
  make(0.1);
  const auto ps = packets(rec);
  std::string r = rec;
  // Headers are overwritten too, so the scan has no lengths to follow and must search for the next
  // magic. It finds the recovery packet and then the second critical block, from which Open fills
  // the Set.
  for (size_t k = 0; k < 4; ++k) std::fill_n(r.begin() + static_cast<long>(ps[k].off), ps[k].len, '\xff');
  setRec(r);
  const Set s = Open(par);
  EXPECT_EQ(s.Size, 40960);
  EXPECT_EQ(s.Recovery(), 1);
  EXPECT_TRUE(s.Verify(in).Intact);
}

TEST_F(Damage, EveryMainPacketDestroyed) {
  make(0.3);
  std::string r = rec;
  for (const auto& p : packets(rec)) {
    // Byte 70 lies in the body, 6 bytes past the header, so the header still looks valid and only
    // the MD5 check rejects the packet. The other packets survive, but without a main packet Open
    // has no set ID to select them by.
    if (p.type == kTypeMain) r[p.off + 70] ^= 1;  // wrong MD5
  }
  setRec(r);
  EXPECT_EQ(openError(), "par2: no readable main packet");
}

TEST_F(Damage, GarbageBetweenPacketsAndWrongMD5) {
  make(0.3);
  const auto ps = packets(rec);
  std::string r;
  for (size_t k = 0; k < ps.size(); ++k) {
    std::string p = rec.substr(ps[k].off, ps[k].len);
    // Packets 0 to 3 are the critical block, so 4 is the recovery packet of exponent 0. Byte 100
    // is in its data, which starts at 68.
    if (k == 4) p[100] ^= 0x55;  // first recovery packet: wrong MD5, skipped
    // Garbage that holds a cut magic and a stray one.
    r += p + std::string("PAR2\0PK", 7) + testutil::randomBytes(13 + k, static_cast<uint32_t>(k)) +
         std::string("PAR2\0PKT", 8) + "zz";
  }
  setRec(r);
  const Set s = Open(par);
  EXPECT_EQ(s.Recovery(), 2);  // exponents 1 and 2
  EXPECT_EQ(s.recovery.count(0), 0u);
  EXPECT_TRUE(s.Verify(in).Intact);
}

TEST_F(Damage, ForeignSets) {
  make(0.1);
  const std::string orig = rec;
  // Main body with a file count of 2, as a two-file set has.
  Hash none{};
  std::string mainBody = orig.substr(64, 28);
  // Body offset 8 is the low byte of the file count, which must be 1.
  mainBody[8] = 2;
  const Hash id = Md5::Of(mainBody);
  // The altered main packet comes first because Open takes its set ID from the first main packet
  // it finds. The intact set behind it is then not consulted.
  setRec(packet(kTypeMain, mainBody, id) + orig);
  EXPECT_EQ(openError(), "par2: a recovery set for more than one file");

  // A bad slice size, and one of more than 2 GiB.
  for (uint64_t ss : {uint64_t{4094}, uint64_t{0}, uint64_t{4} << 30}) {
    std::string body = orig.substr(64, 28);
    std::string sz;
    base::PutLE64(sz, ss);
    body.replace(0, 8, sz);
    const Hash bid = Md5::Of(body);
    // 4094 is no multiple of 4, 0 is below the minimum of 1, and 4 GiB is stored as -1 by Open
    // because it exceeds the limit. All three end in the same check.
    setRec(packet(kTypeMain, body, bid));
    EXPECT_EQ(openError(), "par2: bad slice size") << ss;
  }

  // Main packet alone: no description, no checksums.
  setRec(orig.substr(0, 92));
  EXPECT_EQ(openError(), "par2: the file description or slice checksums are unreadable");

  // Packets of another set are ignored.
  setRec(packet(kTypeCreator, "zzzz", none) + orig);
  EXPECT_EQ(Open(par).Creator, "Pelorin AI");

  // A wrong checksum count: the description claims one byte more.
  {
    const auto ps = packets(orig);
    const Hash setID = Md5::Of(std::string_view(orig).substr(64, 28));
    std::string desc = orig.substr(ps[1].off + 64, ps[1].len - 64);
    desc[48] = static_cast<char>(0x01);  // 40960 = 0xA000 -> 0xA001
    // packet gives the changed description a valid MD5, and the unchanged set ID keeps it in the
    // set. Open uses the first matching description, so the intact copy later in the file doesn't
    // correct it. 40961 bytes need 11 slices of 4096, but there are 10 checksums.
    setRec(orig.substr(0, ps[1].off) + packet(kTypeFileDesc, desc, setID) + orig.substr(ps[2].off));
    EXPECT_EQ(openError(), "par2: 10 slice checksums for 11 slices");
  }
}

TEST_F(Damage, HostileLengthsAndShortRecovery) {
  make(0.1);
  const Hash setID = Md5::Of(std::string_view(rec).substr(64, 28));
  // A recovery packet that holds less than a whole slice does not count.
  std::string body;
  base::PutLE32(body, 7);
  // With the exponent the body is 4096 bytes and the packet 4160, while a whole slice needs 68 +
  // 4096 = 4164. The MD5 is right, so only Open's length check keeps exponent 7 out.
  body += std::string(4096 - 4, '\0');
  // A header claiming 2^62 bytes and one claiming 2 GiB beyond the file.
  std::string huge = std::string("PAR2\0PKT", 8);
  base::PutLE64(huge, uint64_t{1} << 62);
  huge += std::string(48, '\0');
  std::string big = std::string("PAR2\0PKT", 8);
  // Exactly 2 GiB passes the limit on packet length, so this header is refused by the comparison
  // with the bytes left in the file.
  base::PutLE64(big, uint64_t{2} << 30);
  big += std::string(48, '\0');
  // The refused headers stand at both ends: the first must not stop the scan before the real
  // packets, and the last must not spoil what was already found.
  setRec(huge + packet(kTypeRecvSlic, body, setID) + rec + big);
  const Set s = Open(par);
  EXPECT_EQ(s.Recovery(), 1);
  EXPECT_EQ(s.recovery.count(7), 0u);
}

// ---- Verify and Repair. ----

TEST_F(Damage, IntactFile) {
  make(0.1);
  const Set s = Open(par);
  const Report r = s.Verify(in);
  EXPECT_TRUE(r.Intact);
  EXPECT_TRUE(r.SizeOK);
  EXPECT_TRUE(r.Bad.empty());
  EXPECT_TRUE(r.CanRepair);
  EXPECT_EQ(r.Slices, 10);
  EXPECT_EQ(r.Size, 40960);
  // Nothing is damaged, so Repair leaves the file alone and returns the same report as Verify.
  const Report rr = s.Repair(in);
  EXPECT_FALSE(rr.Repaired);
  EXPECT_EQ(rr, r);
}

TEST_F(Damage, EdgeTable) {
  // A flipped byte's slice is its offset divided by 4096, so 3 x 4096 + 17 hits slice 3. Cutting
  // at 7 x 4096 + 100 leaves 100 bytes of slice 7 and nothing of 8 and 9, so all three are bad.
  struct Case {
    const char* name;
    double redundancy;
    std::vector<size_t> flips;  // bytes to change
    size_t keep;                // bytes kept (npos: all)
    std::string append;
    std::vector<int> bad;
    bool sizeOK;
    bool canRepair;
    std::string repairError;  // empty: Repair succeeds
  } cases[] = {
      {"one byte in slice 3", 0.1, {3 * 4096 + 17}, std::string::npos, "", {3}, true, true, ""},
      {"cut in slice 7", 0.3, {}, 7 * 4096 + 100, "", {7, 8, 9}, false, true, ""},
      {"appended bytes", 0.1, {}, std::string::npos, "tail", {}, false, true, ""},
      {"2 bad, 1 recovery", 0.1, {0, 5 * 4096}, std::string::npos, "", {0, 5}, true, false,
       "par2: 2 slices damaged, only 1 recovery slices"},
      {"2 bad, exponents 0 1 2", 0.3, {4096, 9 * 4096 + 5}, std::string::npos, "", {1, 9}, true, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Restores both files, since the previous case has changed or repaired them.
    make(c.redundancy);
    std::string d = data.substr(0, c.keep) + c.append;
    for (size_t at : c.flips) d[at] = static_cast<char>(d[at] ^ 1);
    writeFile(in, d);
    const Set s = Open(par);
    const Report r = s.Verify(in);
    EXPECT_EQ(r.Bad, c.bad);
    EXPECT_EQ(r.SizeOK, c.sizeOK);
    // Holds for the appended bytes too: no slice is bad there, but the length is wrong.
    EXPECT_FALSE(r.Intact);
    EXPECT_EQ(r.CanRepair, c.canRepair);
    if (c.repairError.empty()) {
      std::vector<int64_t> seen;
      const Report rr = s.Repair(in, [&](int64_t d, int64_t t) {
        // The total is twice the set's file length, not that of the damaged file, so the cut and
        // the lengthened file give the same 81,920.
        EXPECT_EQ(t, 2 * 40960);
        seen.push_back(d);
      });
      EXPECT_TRUE(rr.Repaired);
      EXPECT_TRUE(rr.Intact);
      EXPECT_TRUE(rr.SizeOK);
      // After a successful repair Bad still lists the slices that were damaged, although Intact is
      // now true.
      EXPECT_EQ(rr.Bad, c.bad);
      EXPECT_EQ(readFile(in), data);
      ASSERT_FALSE(seen.empty());
      EXPECT_EQ(seen.back(), 2 * 40960);
    } else {
      try {
        s.Repair(in);
        FAIL();
      } catch (const ReportError& e) {
        EXPECT_EQ(e.what(), c.repairError);
        // The exception carries the same report that Verify gave, so a caller needn't verify again
        // to learn which slices are bad.
        EXPECT_EQ(e.report(), r);
      }
    }
    EXPECT_FALSE(std::filesystem::exists(in + ".repair"));
  }
}

TEST_F(Damage, LowestExponentsAreUsed) {
  make(0.3);
  // Two bad slices need two of the three recovery slices, which are those with exponents 0 and 1.
  std::string d = data;
  d.at(2 * 4096) ^= 1;
  d.at(6 * 4096) ^= 1;
  writeFile(in, d);
  Set s = Open(par);
  ASSERT_EQ(s.Recovery(), 3);
  // Exponent 2's data pointer goes to garbage: unused, so the repair works.
  s.recovery[2] = 0;
  EXPECT_TRUE(s.Repair(in).Repaired);
  EXPECT_EQ(readFile(in), data);
  // Exponent 0 made wrong: the rebuilt file fails its checksum.
  writeFile(in, d);
  // Offset 0 is the start of the recovery file, so a packet header is read as slice data. The
  // repair has to use exponent 0, and the rebuilt content is wrong.
  s.recovery[0] = 0;
  EXPECT_THROW(s.Repair(in), ReportError);
  // A failed repair leaves the damaged file exactly as it was.
  EXPECT_EQ(readFile(in), d);
}

TEST_F(Damage, WrongHashFull) {
  make(0.1);
  std::string d = data;
  d.at(100) ^= 1;
  writeFile(in, d);
  Set s = Open(par);
  // Changes only the Set in memory. Slice 0 is rebuilt correctly, but the check of the whole file
  // then fails, which tests that check by itself.
  s.HashFull[0] ^= 1;
  try {
    s.Repair(in);
    FAIL();
  } catch (const ReportError& e) {
    EXPECT_STREQ(e.what(), "par2: the rebuilt file doesn't match its checksum");
    EXPECT_EQ(e.report().Bad, std::vector<int>{0});
  }
  EXPECT_FALSE(std::filesystem::exists(in + ".repair"));
  EXPECT_EQ(readFile(in), d);
}

TEST_F(Damage, MissingFile) {
  // 20,000 bytes make 5 slices, and a redundancy of 1.0 gives 5 recovery slices, enough to rebuild
  // the file from recovery data alone.
  make(1.0, 20000);
  std::filesystem::remove(in);
  const Set s = Open(par);
  const Report r = s.Verify(in);
  EXPECT_EQ(r.Bad, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_FALSE(r.SizeOK);
  EXPECT_FALSE(r.Intact);
  EXPECT_TRUE(r.CanRepair);
  EXPECT_TRUE(s.Repair(in).Repaired);
  // The last slice holds only 20,000 - 4 x 4096 = 3,616 bytes of the file, so the comparison also
  // shows that its padding isn't written out.
  EXPECT_EQ(readFile(in), data);
}

TEST_F(Damage, TooManySlices) {
  Set s;
  s.SliceSize = 4;
  // The set is built by hand with one slice more than the 32,768 that PAR 2.0 allows. Size and
  // checksum count agree, and a missing file is no error in Verify, so the slice limit is what
  // stops Repair.
  s.Size = 4 * 32769;
  s.Slices.resize(32769);
  try {
    s.Repair(dir / "absent");
    FAIL();
  } catch (const ReportError& e) {
    EXPECT_STREQ(e.what(), "par2: too many input slices");
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "absent.repair"));
}

TEST_F(Damage, VerifyReaderOnAPipe) {
  make(0.1);
  const Set s = Open(par);
  // The exact file, one byte too many, and a stream that ends 904 bytes into slice 1.
  for (const std::string& sent : {data, data + "x", data.substr(0, 5000)}) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // The writer needs its own thread because a pipe holds a limited amount and a write may block
    // until someone reads. Closing the write end is what gives the reader its end of stream.
    std::thread writer([&, w = fds[1]] {
      // Odd-sized writes, so reads come back short.
      for (size_t off = 0; off < sent.size(); off += 777) {
        const size_t n = std::min<size_t>(777, sent.size() - off);
        if (::write(w, sent.data() + off, n) != static_cast<ssize_t>(n)) break;
      }
      ::close(w);
    });
    const Report r = s.VerifyReader([&](std::span<uint8_t> b) {
      const ssize_t n = ::read(fds[0], b.data(), b.size());
      if (n < 0) throw base::Error("read failed");
      return static_cast<size_t>(n);
    });
    // VerifyReader reads to the end of the stream, even past the set's length, so the writer can
    // finish. The join must come before sent and the thread object go out of scope.
    writer.join();
    ::close(fds[0]);
    EXPECT_EQ(r.Intact, sent == data);
    EXPECT_EQ(r.SizeOK, sent == data);
    // An extra byte makes the length wrong but damages no slice; only the short stream has bad
    // ones.
    EXPECT_EQ(r.Bad.empty(), sent.size() >= data.size());
  }
  // A read error is returned as the error.
  EXPECT_THROW(s.VerifyReader([](std::span<uint8_t>) -> size_t { throw base::Error("boom"); }), base::Error);
}

TEST(ReportJSON, KeysAndOmittedBad) {
  Report r;
  r.Slices = 10;
  r.Recovery = 1;
  r.SizeOK = true;
  r.Intact = true;
  r.CanRepair = true;
  r.Size = 40960;
  // Bad is empty here, so its key is missing altogether, while repaired is written even when
  // false.
  EXPECT_EQ(base::json::Marshal(r),
            R"({"slices":10,"recovery":1,"sizeOk":true,"intact":true,"canRepair":true,"repaired":false,"size":40960})");
  r.Bad = {3, 7};
  r.Intact = false;
  EXPECT_EQ(base::json::Marshal(r),
            R"({"slices":10,"bad":[3,7],"recovery":1,"sizeOk":true,"intact":false,"canRepair":true,"repaired":false,"size":40960})"
            );
  Report back;
  base::json::UnmarshalAll(base::json::Marshal(r), back);
  // Reading the text back must restore every field, since Report's equality compares them all.
  EXPECT_EQ(back, r);
}

TEST_F(Damage, AccumulateSubtractInverse) {
  // Subtracting every slice from its own accumulation leaves zero buffers.
  std::vector<std::vector<uint8_t>> bufs(3, std::vector<uint8_t>(64, 0));
  std::vector<std::string> slices;
  for (int k = 0; k < 5; ++k) slices.push_back(testutil::randomBytes(64, static_cast<uint32_t>(k)));
  for (int k = 0; k < 5; ++k) {
    // Three buffers starting at exponent 4 hold exponents 4, 5 and 6, the same ones that subtract
    // is given below. Addition in GF(2^16) is XOR, so adding a contribution a second time cancels
    // it.
    accumulate(bufs, 4, std::span(reinterpret_cast<const uint8_t*>(slices[k].data()), 64), sliceLog(k));
  }
  const uint32_t exps[] = {4, 5, 6};
  for (int k = 0; k < 5; ++k) {
    subtract(bufs, exps, std::span(reinterpret_cast<const uint8_t*>(slices[k].data()), 64), sliceLog(k));
  }
  for (const auto& b : bufs) EXPECT_EQ(b, std::vector<uint8_t>(64, 0));
}

}  // namespace
}  // namespace pelorin::par2
