/*
 * Tests roll archives end to end: a small roll folder is built on disk, written to a tar, read
 * back through the public calls, and compared by bytes, checksum, error text or leftover files. A
 * fixture gives the tests a fresh folder and resets the process-wide recovery share, which some of
 * them change. Outside programs (tar, bsdtar, par2, jq, Python) serve as a second opinion on the
 * format and also craft the tars that the writer would not produce. Damage is made with dd on a
 * finished archive, so the recovery tests depend on the order write, damage, check.
 */
#include "archive/rollarchive.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "archive/codec.h"
#include "base/file.h"
#include "base/format.h"
#include "base/sha256.h"
#include "base/testing/testutil.h"
#include "par2/par2.h"

namespace pelorin::archive {
namespace {

namespace fs = std::filesystem;

// Owns one temporary folder per test. Paths given to the helpers are relative to that folder and
// not to the roll inside it, hence the "roll/" prefix in the tests.
class RollArchive : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running side by side apart, and the test name separates
    // the tests within one process.
    root_ = fs::temp_directory_path() / ("rollarch-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // An earlier run that ended before TearDown may have left a folder with the same name; its
    // files would be counted as part of the roll.
    fs::remove_all(root_);
    fs::create_directories(root_ / "roll");
    // WriteFiles refuses a folder without a readable roll.json. This file is archived as well, so
    // expected file counts are one higher than the number of put calls.
    put("roll/roll.json", R"({"id":"R1","name":"Test"})");
    // The share is global to the process, and some tests leave it at 0 or 0.10. Without this reset
    // the outcome of a test would depend on which one ran before it.
    Redundancy = 0.05;
  }
  void TearDown() override { fs::remove_all(root_); }

  // Writes a file below root_, making its parent folders first. A second call with the same path
  // changes the content, which the replacement test uses.
  void put(const std::string& rel, const std::string& bytes) {
    fs::create_directories((root_ / rel).parent_path());
    base::WriteFileDirect((root_ / rel).string(), bytes);
  }
  std::string p(const std::string& rel) const { return (root_ / rel).string(); }
  static std::string random(size_t n, unsigned seed) { return testutil::randomBytes(n, seed); }
  // Runs a shell command in the test folder; its exit status.
  int sh(const std::string& cmd) const {
    // The parentheses put the whole command under one redirect, while a redirect inside the
    // command still wins for its own output, as with "2> check.err". std::system returns a wait
    // status, so compare the result only with 0.
    return std::system(("cd '" + root_.string() + "' && (" + cmd + ") >/dev/null 2>&1").c_str());
  }
  // Gives the text of the base::Error that f throws, or "" when it throws nothing. Other exception
  // types pass through and fail the test.
  std::string errorOf(const std::function<void()>& f) {
    try {
      f();
    } catch (const base::Error& e) {
      return e.Text();
    }
    return "";
  }

  fs::path root_;
};

TEST_F(RollArchive, WritesVerifiesAndRestoresBitForBit) {
  // Random bytes leave zstd nothing to gain, and the .CR3 extension alone already selects "store".
  put("roll/raw/IMG_0001.CR3", random(5000, 1));
  put("roll/notes.txt", std::string(20000, 'a'));
  put("roll/a.txt", "x");
  // Together with a.txt this pins the sort order: whole paths are compared, and '.' (0x2E) comes
  // before '/' (0x2F), so a.txt precedes a/b. Sorting folder by folder would visit the folder "a"
  // first.
  put("roll/a/b", std::string(3000, 'b'));
  // 4000 equal bytes would compress well, so "store" for this file can only come from its archive
  // name, matched here in mixed case.
  put("roll/old.Pelorin.TAR", std::string(4000, 'z'));
  put("roll/empty", "");
  std::vector<std::string> seen;
  Stats st = WriteFiles(p("roll"), "R1", p("r.pelorin.tar"), nullptr,
                        [&](int done, int total, const std::string& path) {
                          // The calls come one at a time, so seen needs no lock. Only the counter
                          // is checked and not the order of the paths, because the workers may
                          // finish files in any order.
                          EXPECT_EQ(done, static_cast<int>(seen.size()) + 1);
                          // Six files put above plus the roll.json from SetUp.
                          EXPECT_EQ(total, 7);
                          seen.push_back(path);
                        });
  EXPECT_EQ(st.Files, 7);
  EXPECT_EQ(st.Path, p("r.pelorin.tar"));
  EXPECT_EQ(st.SHA256, fileSum(p("r.pelorin.tar")));
  EXPECT_GT(st.Recovery, 0);
  EXPECT_TRUE(fs::exists(p("r.pelorin.tar.par2")));
  EXPECT_FALSE(fs::exists(p("r.pelorin.tar.part")));
  for (const auto& e : fs::directory_iterator(root_)) {
    // A match at position 0 means the name starts with ".archive-"; such working files must be
    // gone from the destination's folder once WriteFiles returns.
    EXPECT_NE(e.path().filename().string().rfind(".archive-", 0), 0u) << "spool left behind";
  }

  Manifest m = ReadManifest(p("r.pelorin.tar"));
  ASSERT_EQ(m.Files.size(), 7u);
  const char* order[] = {"a.txt", "a/b", "empty", "notes.txt", "old.Pelorin.TAR", "raw/IMG_0001.CR3", "roll.json"};
  for (size_t i = 0; i < 7; i++) EXPECT_EQ(m.Files[i].Path, order[i]);
  EXPECT_EQ(m.Files[4].Codec, "store");
  // Passing over compression because of the file's name is the normal case and leaves no note.
  EXPECT_EQ(m.Files[4].Note, "");
  EXPECT_EQ(m.Files[5].Codec, "store");
  EXPECT_EQ(m.Files[3].Codec, "zstd");
  EXPECT_EQ(m.Files[0].Codec, "store");  // one byte does not shrink
  EXPECT_EQ(m.RollID, "R1");
  EXPECT_EQ(m.Version, 1);

  int n = 0;
  // Verify reads the archive as a stream and reports the total as 0, meaning unknown; only done
  // can be relied on for progress.
  Verify(p("r.pelorin.tar"), [&](int done, int total, const std::string&) {
    EXPECT_EQ(done, ++n);
    EXPECT_EQ(total, 0);
  });
  EXPECT_EQ(n, 7);

  Restore(p("r.pelorin.tar"), p("out"), nullptr);
  for (const char* f : order) {
    EXPECT_EQ(base::ReadFile(p(std::string("out/") + f)), base::ReadFile(p(std::string("roll/") + f))) << f;
  }
  // The folder from the Restore above now exists, so the same call must refuse it and not merge
  // into it.
  EXPECT_EQ(errorOf([&] { Restore(p("r.pelorin.tar"), p("out"), nullptr); }), p("out") + " already exists");
}

// Outside tools read the archive: GNU tar and bsdtar list it, par2
// verifies it, and a Python reader built from README.txt alone (zstd -d,
// djxl and its own tiff-px decoder) gives back every file with the
// manifest's SHA-256.
TEST_F(RollArchive, OutsideToolsReadIt) {
  // The long run makes the file worth compressing and the random tail keeps it from being trivial,
  // so the outside reader has a real zstd member to unpack.
  put("roll/raw/x.bin", std::string(100000, 'q') + random(1000, 2));
  std::string longName(120, 'n');
  // A single name of 120 bytes has no slash at which it could be split and exceeds the 100 bytes
  // of the ustar name field, so it needs a pax "path" record. The accented name below needs one
  // for not being ASCII.
  put("roll/" + longName, "long");
  put("roll/\xc3\xa9.txt", "accent");
  // Makes inputs for the two image codecs. The TIFF has 30 rows in strips of 8, so its fourth
  // strip holds only 6 rows (30 - 3 * 8), which exercises the short last strip in the decoder
  // below.
  std::string make = R"(
import numpy as np, tifffile
from PIL import Image
y, x = np.mgrid[0:30, 0:40]
img = np.stack([(x * 900 + y * 300 + c * 77) % 65536 for c in range(3)], axis=-1).astype(np.uint16)
tifffile.imwrite('roll/raw/scan.tif', img, photometric='rgb', rowsperstrip=8)
g = np.stack([x * 6, y * 8, (x + y) * 3], axis=-1).astype(np.uint8)
Image.fromarray(g).resize((160, 120)).save('roll/raw/view.jpg', quality=90)
)";
  base::WriteFileDirect(p("make.py"), make);
  // Stops the test here when the images could not be made, since the checks below look for both by
  // name.
  ASSERT_EQ(sh("/usr/bin/python3 make.py"), 0);
  WriteFiles(p("roll"), "R1", p("r.pelorin.tar"), nullptr, nullptr);
  EXPECT_EQ(sh("tar --full-time -tvf r.pelorin.tar"), 0);
  EXPECT_EQ(sh("bsdtar -tvf r.pelorin.tar"), 0);
  EXPECT_EQ(sh("par2 verify r.pelorin.tar.par2"), 0);
  // The tiff-px member is "KVPX2", a 4-byte little-endian header length, the JSON header, then two
  // zstd streams: the bytes outside the pixels, and the residuals. For 16-bit samples all low
  // bytes precede all high bytes. Residuals are zigzag coded: 0, 1, 2, 3 stand for 0, -1, 1, -2.
  // They are added modulo 2^BPS to a prediction from left a, above b and upper left c: a=10, b=20
  // gives 10 for c=25, 20 for c=5 and 18 for c=12. Strips go back at their recorded offsets, with
  // the other bytes filling the gaps.
  std::string py = R"(
import tarfile, json, hashlib, subprocess, sys, tempfile, os

def unzstd(b):
    return subprocess.run(['zstd', '-d', '-c'], input=b, capture_output=True, check=True).stdout

def untiffpx(m):
    assert m[:5] == b'KVPX2'
    n = int.from_bytes(m[5:9], 'little')
    h = json.loads(m[9:9 + n])
    rest = unzstd(m[9 + n:9 + n + h['restLen']])
    planes = unzstd(m[9 + n + h['restLen']:])
    W, H, S, B = h['W'], h['H'], h['SPP'], h['BPS']
    assert h['Compression'] == 1 and h['Predictor'] == 1
    N = W * H * S
    z = list(planes) if B == 8 else [planes[k] + 256 * planes[N + k] for k in range(N)]
    M = 1 << B
    v = [0] * N
    for k in range(N):
        r = z[k] // 2 if z[k] % 2 == 0 else -(z[k] + 1) // 2
        row, col = divmod(k // S, W)
        if k < S and row == 0 and col == 0: P = M // 2
        elif row == 0: P = v[k - S]
        elif col == 0: P = v[k - W * S]
        else:
            a, b, c = v[k - S], v[k - W * S], v[k - W * S - S]
            P = min(a, b) if c >= max(a, b) else max(a, b) if c <= min(a, b) else a + b - c
        v[k] = (r + P) % M
    order = 'little' if h['LittleEndian'] else 'big'
    pix = bytes(v) if B == 8 else b''.join(x.to_bytes(2, order) for x in v)
    rowBytes = W * S * B // 8
    strips = []
    for i, ln in enumerate(h['Lens']):
        rows = min(h['RowsPerStrip'], H - i * h['RowsPerStrip'])
        strips.append(pix[i * h['RowsPerStrip'] * rowBytes:][:rows * rowBytes])
    tails = [ln - len(st) for ln, st in zip(h['Lens'], strips)]
    if sum(tails):
        tail = rest[len(rest) - sum(tails):]
        rest = rest[:len(rest) - sum(tails)]
        for i, t in enumerate(tails):
            strips[i] += tail[:t]; tail = tail[t:]
    out = b''
    for i in sorted(range(len(strips)), key=lambda i: h['Offs'][i]):
        gap = h['Offs'][i] - len(out)
        out += rest[:gap] + strips[i]; rest = rest[gap:]
    return out + rest

t = tarfile.open('r.pelorin.tar')
ms = t.getmembers()
assert [m.name for m in ms[:2]] == ['README.txt', 'manifest.json'], [m.name for m in ms]
for m in ms:
    assert m.isreg() and m.mode == 0o644 and m.uid == 0 and m.gid == 0, m.name
    assert m.uname == '' and m.gname == '', m.name
    if 'mtime' in m.pax_headers: assert '.' in m.pax_headers['mtime']
man = json.load(t.extractfile('manifest.json'))
names = [m.name for m in ms[2:]]
assert names == ['files/%s.%s' % (e['path'], e['codec']) for e in man['files']], names
long = [m for m in ms if m.name.startswith('files/' + 'n' * 120)][0]
assert long.pax_headers.get('path') == long.name
acc = [m for m in ms if m.name.startswith('files/\u00e9.txt')][0]
assert acc.pax_headers.get('path') == acc.name
codecs = {e['path']: e['codec'] for e in man['files']}
assert codecs['raw/scan.tif'] == 'tiff-px', codecs
assert codecs['raw/view.jpg'] == 'jxl-jpeg', codecs
for e in man['files']:
    data = t.extractfile('files/%s.%s' % (e['path'], e['codec'])).read()
    if e['codec'] == 'zstd': data = unzstd(data)
    if e['codec'] == 'tiff-px': data = untiffpx(data)
    if e['codec'] == 'jxl-jpeg':
        d = tempfile.mkdtemp()
        open(d + '/m.jxl', 'wb').write(data)
        subprocess.run(['djxl', d + '/m.jxl', d + '/f.jpg'], capture_output=True, check=True)
        data = open(d + '/f.jpg', 'rb').read()
    assert hashlib.sha256(data).hexdigest() == e['sha256'], e['path']
)";
  base::WriteFileDirect(p("check.py"), py);
  // An assert that fails in the script names the member or path on stderr; it is kept in check.err
  // so that it shows in the test's message.
  EXPECT_EQ(sh("/usr/bin/python3 check.py 2> check.err"), 0) << base::ReadFile(p("check.err"));
  // A one-space indented manifest with keys in order; restored files match
  // the manifest through sha256sum.
  EXPECT_EQ(sh("tar -xf r.pelorin.tar manifest.json && sed -n 2p manifest.json | grep -q '^ \"format\": \"korvanel-roll-archive\",$'"),
            0);
  Restore(p("r.pelorin.tar"), p("out"), nullptr);
  // Uses the manifest.json unpacked two steps earlier. sha256sum expects the digest, two spaces
  // and the path, relative to the restored folder; a missing file fails just like a changed one.
  EXPECT_EQ(sh("jq -r '.files[]|\"\\(.sha256)  \\(.path)\"' manifest.json > out.sums && cd out && sha256sum --quiet -c ../out.sums"), 0);
}

// Copies repacked by GNU tar in the gnu and ustar formats still read.
TEST_F(RollArchive, ForeignTarsRead) {
  put("roll/raw/a.bin", std::string(5000, 'q'));
  put("roll/b.txt", "hello");
  WriteFiles(p("roll"), "R1", p("r.pelorin.tar"), nullptr, nullptr);
  ASSERT_EQ(sh("mkdir x && tar -xf r.pelorin.tar -C x"), 0);
  for (const char* fmtName : {"gnu", "ustar"}) {
    std::string out = std::string("g-") + fmtName + ".tar";
    // tar stores its arguments in the order given, so the manifest is named before the files. A
    // plain listing of the folder could put a file first, which the reader rejects.
    ASSERT_EQ(sh(std::string("cd x && tar --format=") + fmtName + " -cf ../" + out +
                 " README.txt manifest.json $(jq -r '.files[]|\"files/\\(.path).\\(.codec)\"' manifest.json)"),
              0);
    // The two files put above and roll.json.
    EXPECT_EQ(Verify(p(out), nullptr).Files.size(), 3u) << fmtName;
  }
}

// Crafted tars: unsafe paths, a member before the manifest, a missing or
// unnamed member, two manifests, an old format name and a newer version.
TEST_F(RollArchive, HostileAndBrokenArchives) {
  // Builds a tar from a few lines of Python: add writes a member, ent makes a manifest entry for a
  // stored file, man makes the manifest. The digest comes from the bytes given to ent, so giving
  // add other bytes yields a mismatch.
  auto build = [&](const std::string& name, const std::string& script) {
    std::string py = "import tarfile, io, json, hashlib\n"
                     "t = tarfile.open('" + name + "', 'w', format=tarfile.PAX_FORMAT)\n"
                     "def add(n, b):\n"
                     "    i = tarfile.TarInfo(n); i.size = len(b); t.addfile(i, io.BytesIO(b))\n"
                     "def ent(p, b):\n"
                     "    return {'path': p, 'size': len(b), 'sha256': hashlib.sha256(b).hexdigest(), 'codec': 'store', 'stored': len(b)}\n"
                     "def man(files, fmt='korvanel-roll-archive', v=1):\n"
                     "    return json.dumps({'format': fmt, 'version': v, 'created': '2024-01-01T00:00:00Z', 'rollId': 'R', 'roll': {}, 'files': files}).encode()\n" +
                     script + "t.close()\n";
    base::WriteFileDirect(p("mk.py"), py);
    // ASSERT only leaves this lambda; the test goes on and reports the other archives too.
    ASSERT_EQ(sh("/usr/bin/python3 mk.py"), 0) << name;
  };
  // Sizes and digests are right in this archive and the next, so only the check of the path can
  // reject them. In the next, "files/" followed by "/etc/x" gives the double slash.
  build("up.pelorin.tar", "add('manifest.json', man([ent('../x', b'x')]))\nadd('files/../x.store', b'x')\n");
  build("abs.pelorin.tar", "add('manifest.json', man([ent('/etc/x', b'x')]))\nadd('files//etc/x.store', b'x')\n");
  build("before.tar", "add('files/a.store', b'a')\nadd('manifest.json', man([ent('a', b'a')]))\n");
  // Three entries but two members: the shortage shows only when the tar ends, and the message
  // counts what was found.
  build("missing.tar",
        "add('manifest.json', man([ent('a', b'a'), ent('b', b'b'), ent('c', b'c')]))\n"
        "add('files/a.store', b'a')\nadd('files/b.store', b'b')\n");
  build("extra.tar", "add('manifest.json', man([]))\nadd('files/z.store', b'z')\n");
  build("two.tar", "add('manifest.json', man([]))\nadd('manifest.json', man([]))\n");
  build("v2.tar", "add('manifest.json', man([], v=2))\n");
  build("other.tar", "add('manifest.json', man([], fmt='zip'))\n");
  build("bad.tar", "add('files/x.store', b'x')\n");
  // The wrong byte has the right length, so only the digest reveals it. The next archive has a
  // member longer than its entry says, and both must give the same message.
  build("damaged.tar", "add('manifest.json', man([ent('a', b'a')]))\nadd('files/a.store', b'b')\n");
  build("big.tar", "add('manifest.json', man([ent('a', b'a')]))\nadd('files/a.store', b'aa')\n");
  base::WriteFileDirect(p("empty.tar"), "");

  const struct {
    const char* file;
    std::string verify;
  } cases[] = {
      {"before.tar", "archive member before the manifest"},
      {"missing.tar", "2 of 3 files present - the archive is incomplete"},
      {"extra.tar", "unexpected member \"files/z.store\""},
      {"two.tar", "the archive has two manifests"},
      {"v2.tar", "not a Pelorin AI roll archive (format \"korvanel-roll-archive\" v2)"},
      {"other.tar", "not a Pelorin AI roll archive (format \"zip\" v1)"},
      {"empty.tar", "no manifest"},
      {"damaged.tar", "a: checksum mismatch - the archive is damaged"},
      {"big.tar", "a: checksum mismatch - the archive is damaged"},
  };
  for (const auto& c : cases) EXPECT_EQ(errorOf([&] { Verify(p(c.file), nullptr); }), c.verify) << c.file;

  // ReadManifest returns the manifest of a newer version, while Verify refuses it; callers of
  // ReadManifest have to look at Version themselves.
  EXPECT_EQ(ReadManifest(p("v2.tar")).Version, 2);
  EXPECT_EQ(errorOf([&] { ReadManifest(p("other.tar")); }), "not a Pelorin AI roll archive");
  // For the same empty file Verify says "no manifest" and ReadManifest says "EOF", so callers
  // should not expect equal texts from the two.
  EXPECT_EQ(errorOf([&] { ReadManifest(p("empty.tar")); }), "EOF");
  try {
    ReadManifest(p("nothere.pelorin.tar"));
    ADD_FAILURE();
  } catch (const base::Error& e) {
    // The kind of error must survive the repair attempt, so that a caller can tell a missing
    // archive from a damaged one.
    EXPECT_TRUE(base::Is(e, base::ErrNotExist)) << e.Text();
  }

  for (const char* f : {"up.pelorin.tar", "abs.pelorin.tar"}) {
    std::string want = std::string("unsafe path \"") + (f[0] == 'u' ? "../x" : "/etc/x") + "\" in the archive";
    EXPECT_EQ(errorOf([&] { Restore(p(f), p("dest"), nullptr); }), want) << f;
    EXPECT_FALSE(fs::exists(p("dest")));
    EXPECT_FALSE(fs::exists(p("dest.restoring")));
    EXPECT_EQ(errorOf([&] { RestoreFiles(p(f), p("dest2"), nullptr, nullptr); }), want) << f;
    // Joined to dest or to dest.restoring, "../x" would land here, directly in the test folder.
    EXPECT_FALSE(fs::exists(root_ / "x"));
  }
}

// A tar whose header claims a member far beyond memory fails without
// reserving it.
TEST_F(RollArchive, HugeClaimedMemberFails) {
  // The member header and the manifest agree on 10**11 bytes, but no data follows, only 4096 zero
  // bytes. The helper pads data to 512-byte blocks: -500 % 512 is 12, so 500 bytes get 12 more.
  std::string py = R"(
import tarfile, json
def member(name, data, size=None):
    i = tarfile.TarInfo(name); i.size = len(data) if size is None else size
    return i.tobuf(format=tarfile.PAX_FORMAT) + data + b'\0' * (-len(data) % 512)
m = json.dumps({'format': 'korvanel-roll-archive', 'version': 1, 'created': '2024-01-01T00:00:00Z', 'rollId': 'R', 'roll': {}, 'files': [{'path': 'a', 'size': 10**11, 'sha256': '0'*64, 'codec': 'zstd', 'stored': 10**11}]}).encode()
open('huge.tar', 'wb').write(member('manifest.json', m) + member('files/a.zstd', b'', 10**11) + b'\0' * 4096)
)";
  base::WriteFileDirect(p("mk.py"), py);
  ASSERT_EQ(sh("/usr/bin/python3 mk.py"), 0);
  // The claimed size is about 93 times these 1 << 30 bytes.
  ScopedMemoryBudget budget(1 << 30);
  std::string err = errorOf([&] { Verify(p("huge.tar"), nullptr); });
  EXPECT_EQ(err, "a: a file of 100000000000 bytes is too large to unpack in this computer's memory");
}

TEST_F(RollArchive, CodecChoice) {
  // 1000 equal bytes would shrink, so this shows that the extension decides before any codec is
  // tried. The next line shows the same for an archive name inside a subfolder.
  EXPECT_EQ(encode("raw/IMG_0001.CR3", std::string(1000, 'a')).codec, "store");
  EXPECT_EQ(encode("x/old.Pelorin.TAR", std::string(1000, 'a')).codec, "store");
  EXPECT_EQ(encode("a.txt", std::string(1000, 'a')).codec, "zstd");
  Encoded r = encode("noise.bin", random(1000, 3));
  EXPECT_EQ(r.codec, "store");
  // Failing to shrink is no fault of the codec and is not noted.
  EXPECT_EQ(r.note, "");
  // Not a TIFF at all: tiff-px refuses silently, zstd packs.
  Encoded t = encode("scan.TIF", std::string(1000, 'a'));
  EXPECT_EQ(t.codec, "zstd");
  EXPECT_EQ(t.note, "");
  // The suffix has to end the name: "pelorin.tar.gz" has the right words but the wrong end, and a
  // plain .tar does not count.
  const struct {
    const char* path;
    bool want;
  } names[] = {{"a.pelorin.tar", true}, {"A.KORVANEL.TAR", true}, {"x.sivrel.tar", true},
               {"x.tembrova.tar", true}, {"x.tar", false},        {"pelorin.tar.gz", false}};
  for (const auto& n : names) EXPECT_EQ(IsArchiveName(n.path), n.want) << n.path;
}

TEST_F(RollArchive, FilterAndEmptySelection) {
  put("roll/raw/a.bin", "a");
  put("roll/other", "b");
  // No path starts with "zzz", so even roll.json is filtered out. It still has to exist in the
  // folder, and the archive is written with no files.
  Stats st = WriteFiles(p("roll"), "R1", p("r.pelorin.tar"), [](const std::string& r) { return r.rfind("zzz", 0) == 0; },
                        nullptr);
  EXPECT_EQ(st.Files, 0);
  EXPECT_EQ(Verify(p("r.pelorin.tar"), nullptr).Files.size(), 0u);
  // An empty list must appear as [] and not as null or a missing key.
  EXPECT_EQ(sh("tar -xOf r.pelorin.tar manifest.json | grep -q '\"files\": \\[\\]'"), 0);
}

TEST_F(RollArchive, NotARollFolderLeavesNothing) {
  fs::remove(root_ / "roll/roll.json");
  put("roll/a", "a");
  // Only the start of the text is compared, because the path and the system's message follow it.
  EXPECT_EQ(errorOf([&] { WriteFiles(p("roll"), "R", p("r.pelorin.tar"), nullptr, nullptr); }).rfind("not a roll folder: open ", 0),
            0u);
  // The manifest embeds roll.json as JSON, so text that does not parse must stop the write.
  put("roll/roll.json", "{not json");
  EXPECT_NE(errorOf([&] { WriteFiles(p("roll"), "R", p("r.pelorin.tar"), nullptr, nullptr); }), "");
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(root_)) left.push_back(e.path().filename());
  // After both failures only the input folder may remain: no archive, no ".part" and no working
  // file.
  EXPECT_EQ(left, std::vector<std::string>{"roll"});
}

TEST_F(RollArchive, RestoreFilesSkipsExisting) {
  put("roll/f/1", "one");
  put("roll/f/2", "two");
  put("roll/f/3", "three");
  WriteFiles(p("roll"), "R", p("r.pelorin.tar"), nullptr, nullptr);
  // An existing file is kept whatever it contains; it is not compared with the archived one.
  put("dest/f/2", "mine");
  int count = 0;
  auto wrote = RestoreFiles(p("r.pelorin.tar"), p("dest"), [](const std::string& r) { return r.rfind("f/", 0) == 0; },
                            [&](int done, int, const std::string&) { count = done; });
  EXPECT_EQ(wrote, (std::vector<std::string>{"f/1", "f/3"}));
  // Progress also counts the selected file that was skipped: three calls, though only two files
  // were written.
  EXPECT_EQ(count, 3);
  EXPECT_EQ(base::ReadFile(p("dest/f/2")), "mine");
  EXPECT_EQ(base::ReadFile(p("dest/f/3")), "three");
}

// Replacing an archive drops the old recovery file first, so a later check
// cannot "repair" the new archive toward the old content.
TEST_F(RollArchive, ReplacingDropsStaleRecovery) {
  put("roll/a", random(50000, 4));
  WriteFiles(p("roll"), "R", p("r.pelorin.tar"), nullptr, nullptr);
  std::string oldPar = base::ReadFile(p("r.pelorin.tar.par2"));
  put("roll/a", random(50000, 5));
  // With the share at 0 the second write makes no recovery file, so one found afterwards could
  // only be the old one.
  Redundancy = 0;  // the new write keeps no recovery file
  WriteFiles(p("roll"), "R", p("r.pelorin.tar"), nullptr, nullptr);
  EXPECT_FALSE(fs::exists(p("r.pelorin.tar.par2")));
  // Shows that the first write did leave a recovery file; otherwise its absence above would prove
  // nothing.
  EXPECT_FALSE(oldPar.empty());
}

// Check: the cases of the recovery file.
TEST_F(RollArchive, CheckCases) {
  put("roll/a", random(400000, 6));
  WriteFiles(p("roll"), "R", p("r.pelorin.tar"), nullptr, nullptr);
  std::string pristine = base::ReadFile(p("r.pelorin.tar"));

  // Intact with its recovery file.
  Health h = Check(p("r.pelorin.tar"));
  // The fields are intact, repaired, bad slices, has recovery, rewritten and detail, in that
  // order.
  EXPECT_EQ(h, (Health{true, false, 0, true, false, ""}));

  // No recovery file: written at the default share; none at 0.
  fs::remove(p("r.pelorin.tar.par2"));
  Redundancy = 0;
  // A missing recovery file is no failure when the share is 0: the archive still counts as intact.
  EXPECT_EQ(Check(p("r.pelorin.tar")), (Health{true, false, 0, false, false, ""}));
  EXPECT_FALSE(fs::exists(p("r.pelorin.tar.par2")));
  Redundancy = 0.05;
  EXPECT_EQ(Check(p("r.pelorin.tar")), (Health{true, false, 0, true, true, ""}));
  EXPECT_EQ(sh("par2 verify r.pelorin.tar.par2"), 0);

  // One flipped byte is repaired in place.
  ASSERT_EQ(sh("printf 'X' | dd of=r.pelorin.tar bs=1 seek=5000 conv=notrunc"), 0);
  h = Check(p("r.pelorin.tar"));
  // A single byte costs one whole slice. Intact is true because it describes the archive after the
  // repair.
  EXPECT_EQ(h, (Health{true, true, 1, true, false, "repaired 1 damaged slice(s) from the recovery file"}));
  EXPECT_EQ(sum(base::ReadFile(p("r.pelorin.tar"))), sum(pristine));

  // Damage beyond the recovery slices.
  ASSERT_EQ(sh("dd if=/dev/zero of=r.pelorin.tar bs=1 seek=2000 count=300000 conv=notrunc"), 0);
  // 300000 of some 400000 bytes are overwritten, far more than a 5 percent share can rebuild.
  try {
    Check(p("r.pelorin.tar"));
    ADD_FAILURE();
  } catch (const CheckError& e) {
    EXPECT_EQ(e.Text().rfind("damaged beyond what its recovery file can repair: ", 0), 0u) << e.Text();
    EXPECT_TRUE(e.health().HasRecovery);
    EXPECT_EQ(e.Text(), "damaged beyond what its recovery file can repair: " + e.health().Detail);
  }

  // A missing archive.
  try {
    Check(p("none.pelorin.tar"));
    ADD_FAILURE();
  } catch (const CheckError& e) {
    EXPECT_TRUE(base::Is(e, base::ErrNotExist));
    // Nothing was learned about a missing archive, so the Health keeps its defaults.
    EXPECT_EQ(e.health(), Health{});
  }

  // Protect at 0 deletes; RemoveFile without a recovery file still deletes.
  Redundancy = 0;
  // The content is no valid recovery file, so Protect at share 0 has to delete it whatever it
  // holds.
  base::WriteFileDirect(p("r.pelorin.tar.par2"), "x");
  Protect(p("r.pelorin.tar"));
  EXPECT_FALSE(fs::exists(p("r.pelorin.tar.par2")));
  RemoveFile(p("r.pelorin.tar"));
  EXPECT_FALSE(fs::exists(p("r.pelorin.tar")));
}

// The recovery file follows the share upward only: a set of about 1000
// input slices with 50 recovery slices is rewritten at 0.10, kept at 0.05.
TEST_F(RollArchive, RecoveryTopUp) {
  put("roll/a", random(5000000, 7));
  WriteFiles(p("roll"), "R", p("r.pelorin.tar"), nullptr, nullptr);
  par2::Set set = par2::Open(p("r.pelorin.tar.par2"));
  // With 990 to 1000 slices, 0.05 comes to between 49.5 and 50, which is why exactly 50 recovery
  // slices are expected.
  ASSERT_GE(set.Slices.size(), 990u);
  ASSERT_LE(set.Slices.size(), 1000u);
  ASSERT_EQ(set.Recovery(), 50);
  std::string before = base::ReadFile(p("r.pelorin.tar.par2"));
  // At 0.05 the 50 slices are just enough, and at 0.01 about 10 would do. Neither may touch the
  // file, so lowering the share does not discard protection already written.
  for (double share : {0.05, 0.01}) {
    Redundancy = share;
    EXPECT_FALSE(Check(p("r.pelorin.tar")).Rewritten) << share;
    EXPECT_EQ(sum(base::ReadFile(p("r.pelorin.tar.par2"))), sum(before)) << share;
  }
  Redundancy = 0.10;
  Health h = Check(p("r.pelorin.tar"));
  // The archive itself needed no repair; only its recovery file was replaced.
  EXPECT_EQ(h, (Health{true, false, 0, true, true, ""}));
  EXPECT_EQ(par2::Open(p("r.pelorin.tar.par2")).Recovery(), 100);
}

// ReadManifest and Restore repair a damaged archive from its recovery file.
TEST_F(RollArchive, ReadersRepairArchivesOnly) {
  put("roll/a", random(100000, 8));
  WriteFiles(p("roll"), "R", p("r.pelorin.tar"), nullptr, nullptr);
  std::string pristine = base::ReadFile(p("r.pelorin.tar"));
  ASSERT_EQ(sh("printf 'XXXX' | dd of=r.pelorin.tar bs=1 seek=60000 conv=notrunc"), 0);  // inside the member of a
  // The copy is taken after the damage and has its own recovery file, so the two archives differ
  // in name alone.
  ASSERT_EQ(sh("cp r.pelorin.tar other.tar && cp r.pelorin.tar.par2 other.tar.par2"), 0);
  // Not an archive name: left as it is.
  try {
    // The outcome is judged by what is on disk afterwards: the tar unchanged and no output folder.
    Restore(p("other.tar"), p("o"), nullptr);
  } catch (const base::Error&) {
  }
  EXPECT_NE(sum(base::ReadFile(p("other.tar"))), sum(pristine));
  EXPECT_FALSE(fs::exists(p("o")));
  Restore(p("r.pelorin.tar"), p("out"), nullptr);
  EXPECT_EQ(sum(base::ReadFile(p("r.pelorin.tar"))), sum(pristine));
  EXPECT_EQ(base::ReadFile(p("out/a")), base::ReadFile(p("roll/a")));
}

// The tar writer: a whole-second time needs no pax header; a fraction is
// one "mtime" record with trailing zeros dropped; long names get "path".
TEST_F(RollArchive, TarWriterHeaders) {
  // The 100-byte name just fills the ustar name field, and one more byte forces a "path" record.
  // Half a second, 500000000 ns, becomes ".5" after the Unix time 1714557600.
  const struct {
    base::Time mtime;
    std::string name;
    std::string want;  // the pax records Python reads, "key=value;..."
  } cases[] = {
      {base::Time::Date(2024, 5, 1, 10, 0, 0, 0), "a.txt", ""},
      {base::Time::Date(2024, 5, 1, 10, 0, 0, 500000000), "a.txt", "mtime=1714557600.5;"},
      {base::Time::Date(2024, 5, 1, 10, 0, 0, 0), std::string(100, 'x'), ""},
      {base::Time::Date(2024, 5, 1, 10, 0, 0, 0), std::string(101, 'x'), "path=" + std::string(101, 'x') + ";"},
  };
  for (const auto& c : cases) {
    const std::string tarPath = p("t.tar");
    {
      // The cases share one file name, so O_TRUNC is needed to drop the previous tar. The writer
      // does not own the descriptor, so the test closes it after w.Close has written the end
      // marker.
      int fd = ::open(tarPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ASSERT_GE(fd, 0);
      TarWriter w(fd, c.mtime);
      // The size given here must match the three bytes passed to Data.
      w.Header(c.name, 3);
      w.Data("abc");
      w.Close();
      ::close(fd);
    }
    base::WriteFileDirect(p("read.py"), R"(
import tarfile
m = tarfile.open('t.tar').getmembers()
assert len(m) == 1 and m[0].isreg() and m[0].size == 3
open('pax.txt', 'w').write(''.join('%s=%s;' % kv for kv in sorted(m[0].pax_headers.items())) + '|' + m[0].name)
)");
    ASSERT_EQ(sh("/usr/bin/python3 read.py"), 0) << c.name;
    EXPECT_EQ(base::ReadFile(p("pax.txt")), c.want + "|" + c.name);
    // Tar is made of 512-byte blocks: the three data bytes must have been padded to a full one.
    EXPECT_EQ(fs::file_size(tarPath) % 512, 0u);
  }
}

TEST_F(RollArchive, StatsJSON) {
  Stats s;
  s.Files = 1;
  s.ByCodec["zstd"] = {10, 4};
  s.Path = "/a";
  // Zero counts and an empty digest are still written; only recovery and recoveryErr disappear
  // when unset. The codec pair is file bytes, then member bytes.
  EXPECT_EQ(base::json::Marshal(s),
            R"({"files":1,"original":0,"archive":0,"byCodec":{"zstd":[10,4]},"sha256":"","path":"/a"})");
  EXPECT_EQ(base::json::Marshal(Health{true, false, 0, true, false, ""}),
            R"({"intact":true,"repaired":false,"badSlices":0,"hasRecovery":true,"rewritten":false})");
}

}  // namespace
}  // namespace pelorin::archive
