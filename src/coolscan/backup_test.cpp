// Backups of the simulated and scripted scanners, their zip files checked
// with unzip, zipinfo, Python's zipfile and jq, and restoring them.
#include "coolscan/backup.h"

#include <gtest/gtest.h>

#include "base/testing/testutil.h"
#include "coolscan/commands.h"
#include "coolscan/sim.h"
#include "coolscan/simpipe.h"
#include "coolscan/testing/fixture.h"

namespace pelorin::coolscan {
namespace {

using Bytes = std::vector<uint8_t>;
using testing::Reply;
using testing::ScannerFixture;

const base::Context bg = base::Background();

// Appends every chunk the sink receives, so the result is the same however WriteZip splits its
// output. The explicit size keeps NUL bytes, which a zip is full of.
std::string zipOf(const Backup& b) {
  std::string z;
  b.WriteZip([&](std::span<const uint8_t> p) { z.append(reinterpret_cast<const char*>(p.data()), p.size()); });
  return z;
}

// A view, not a copy: the string must outlive the span. A temporary, as in
// ReadBackup(bytesOf(zipOf(b))), lasts until the end of the full expression, which is long enough
// because the returned Backup owns its bytes.
std::span<const uint8_t> bytesOf(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Holds on to the simulator as well as the scanner opened on it, so a test can read the
// simulator's write counter while it drives the scanner. The order of the members matters: sim is
// initialized before the constructor body builds the device from it.
struct SimLS40 {
  SimLS40() : sim(NewSim(2)) {
    std::unique_ptr<Device> dev = NewSimulatedScanner(sim);
    s = Scanner::Open(dev);
  }
  std::shared_ptr<Sim> sim;
  Scanner s;
};

TEST(Backup, FullSimulatedLS40) {
  SimLS40 f;
  std::vector<std::string> said;
  const Backup b = TakeBackup(f.s, bg, true, "full", [&](const std::string& t) { said.push_back(t); });
  // The streamed text is evaluated only when the expectation fails, that is when Errors has a
  // first entry, so begin() isn't dereferenced on an empty map.
  EXPECT_TRUE(b.Errors.empty()) << b.Errors.begin()->first << ": " << b.Errors.begin()->second;
  EXPECT_EQ(b.Model, "LS-40 ED");
  EXPECT_EQ(b.Serial, "00123456");
  EXPECT_EQ(b.Pixels, 2870);
  // Two bytes for each calibrated pixel: 2 * 2870 = 5740.
  EXPECT_EQ(b.Items.at("data/84-flatfield-ir.bin").size(), 2u * 2870);
  // The 6-byte reply header plus a 52-byte table.
  EXPECT_EQ(b.Items.at("data/8f-frames.bin").size(), 58u);
  EXPECT_EQ(b.Items.at("flash/60000-log.bin").size(), 131072u);
  EXPECT_EQ(said.front(), "calibration arrays");
  EXPECT_EQ(said.back(), "flash pages");
  EXPECT_NE(std::find(said.begin(), said.end(), "memory ram"), said.end());
  // rfind with position 0 can match only at the start, so this is a prefix test. The item count
  // and total size that follow are left open.
  EXPECT_EQ(b.Summary().rfind("LS-40 ED sn 00123456 fw 1.02, ", 0), 0u) << b.Summary();

  const std::string zip = zipOf(b);
  testutil::TempDir dir;
  const std::string path = dir / "b.zip";
  testutil::writeFile(path, zip);
  // The outside tools are optional: where one isn't installed its checks are skipped and the test
  // can still pass.
  if (testutil::haveTool("unzip")) {
    EXPECT_EQ(testutil::run("unzip -tq " + path + " >/dev/null"), 0);
    // A pipeline's exit status is that of its last command, here cmp, so 0 means that the member
    // and the checked-in file are byte for byte the same.
    EXPECT_EQ(testutil::run("unzip -p " + path + " readme.txt | cmp -s - " + std::string(PELORIN_SOURCE_DIR) +
                            "/testdata/coolscan/readme.txt"),
              0);
    EXPECT_EQ(testutil::output("unzip -p " + path + " readme.txt | wc -c"), "1024\n");
  }
  if (testutil::haveTool("/usr/bin/python3")) {
    EXPECT_EQ(testutil::run("/usr/bin/python3 -m zipfile -t " + path + " >/dev/null"), 0);
  }
  if (testutil::haveTool("zipinfo")) {
    const std::string names = testutil::output("zipinfo -1 " + path);
    std::string want = "manifest.json\nreadme.txt\n";
    // The map iterates in byte order of its keys, the order in which WriteZip promises to store
    // the items.
    for (const auto& [name, _] : b.Items) want += name + "\n";
    EXPECT_EQ(names, want);
    // Every member deflated ("defN"/"defX"/...): the method column.
    EXPECT_EQ(testutil::output("zipinfo " + path + " | grep -c ' def[NXFS] '"),
              std::to_string(b.Items.size() + 2) + "\n");
    // No modification time: no extended-timestamp field, and the DOS stamp
    // is the format's floor (1980-01-01 00:00) on every member.
    EXPECT_EQ(testutil::output("zipinfo -v " + path + " | grep -c 0x5455 || true"), "0\n");
    EXPECT_EQ(testutil::output("zipinfo " + path + " | grep -c '80-Jan-01 00:00'"),
              std::to_string(b.Items.size() + 2) + "\n");
    // The fourth column of a zipinfo line is the uncompressed size and the last field is the
    // member's name.
    EXPECT_EQ(testutil::output("zipinfo " + path + " | awk '$NF==\"data/8f-frames.bin\"{print $4}'"), "58\n");
  }
  if (testutil::haveTool("jq") && testutil::haveTool("unzip")) {
    // keys_unsorted lists the keys in document order, so this pins the order as well as the set.
    // There is no key for the errors when a backup has none.
    EXPECT_EQ(testutil::output("unzip -p " + path + " manifest.json | jq -c keys_unsorted"),
              "[\"model\",\"product\",\"firmware\",\"serial\",\"transport\",\"taken\",\"pixels\",\"reason\",\"files\"]\n");
    EXPECT_EQ(testutil::output("unzip -p " + path + " manifest.json | jq -r '.files[\"data/8f-frames.bin\"]'"), "58\n");
    // The ten bytes are the brace, the newline, one space of indentation and the seven characters
    // of "model" with its quotes.
    EXPECT_EQ(testutil::output("unzip -p " + path + " manifest.json | head -c 10"), "{\n \"model\"");
    const std::string msg = testutil::output("unzip -p " + path + " flash/log-decoded.json | jq -r '.[2].errorMsg'");
    EXPECT_EQ(msg.rfind("blue light source failed calibration (step 3)", 0), 0u) << msg;
  }

  // Round trip; readme.txt is not an item.
  const Backup r = ReadBackup(bytesOf(zip));
  EXPECT_EQ(r.Model, b.Model);
  EXPECT_EQ(r.Product, b.Product);
  EXPECT_EQ(r.Firmware, b.Firmware);
  EXPECT_EQ(r.Serial, b.Serial);
  EXPECT_EQ(r.Transport, b.Transport);
  // Compared as text down to the nanosecond, so lost fractions of a second or a changed zone
  // offset would show.
  EXPECT_EQ(r.Taken.FormatRFC3339Nano(), b.Taken.FormatRFC3339Nano());
  EXPECT_EQ(r.Pixels, b.Pixels);
  EXPECT_EQ(r.Reason, b.Reason);
  EXPECT_EQ(r.Errors, b.Errors);
  EXPECT_TRUE(r.Items == b.Items);

  // A second backup of the unchanged scanner differs only in "taken".
  Backup again = TakeBackup(f.s, bg, true, "full");
  // With the time made equal the two zips must match byte for byte. That holds only while the
  // member order, compression and time stamps are fixed and taking a backup doesn't alter what the
  // next one reads.
  again.Taken = b.Taken;
  EXPECT_TRUE(zipOf(again) == zip);
}

TEST(Backup, PartialHasNoMemoryOrFlash) {
  SimLS40 f;
  const Backup b = TakeBackup(f.s, bg, false, "before restore");
  for (const auto& [name, _] : b.Items) {
    EXPECT_NE(name.rfind("memory/", 0), 0u) << name;
    EXPECT_NE(name.rfind("flash/", 0), 0u) << name;
  }
  EXPECT_TRUE(b.Items.contains("inquiry/page-c1.bin"));
}

TEST(Backup, Restore) {
  SimLS40 f;
  const Backup b = TakeBackup(f.s, bg, false, "before restore");
  const int before = f.sim->Writes();
  Restore(f.s, bg, b);
  // Four channels (red, green, blue, infrared) with a flat-field and a black array each make 8
  // writes.
  EXPECT_EQ(f.sim->Writes(), before + 8);
  EXPECT_TRUE(f.s.CustomCalibration());

  // Each case spoils one thing in a copy of a good backup and gives the exact error Restore must
  // throw.
  struct Case {
    const char* name;
    std::function<void(Backup&)> change;
    std::string err;  // "" passes
  };
  const Case cases[] = {
      {"other firmware", [](Backup& x) { x.Firmware = "1.10"; },
       "backup is from LS-40 ED fw 1.10, this scanner is LS-40 ED fw 1.02"},
      {"other model", [](Backup& x) { x.Model = "LS-50 ED"; },
       "backup is from LS-50 ED fw 1.02, this scanner is LS-40 ED fw 1.02"},
      {"other serial", [](Backup& x) { x.Serial = "00999999"; },
       "backup is from serial 00999999, this scanner is 00123456"},
      {"other pixel count", [](Backup& x) { x.Pixels = 2000; }, "backup has 2000 calibrated pixels, the scanner 2870"},
      {"missing array", [](Backup& x) { x.Items.erase("data/85-black-green.bin"); },
       "backup lacks the green calibration arrays"},
      {"short array", [](Backup& x) { x.Items["data/84-flatfield-red.bin"].pop_back(); },
       "backup lacks the red calibration arrays"},
      {"empty serial", [](Backup& x) { x.Serial.clear(); }, ""},
  };
  for (const Case& c : cases) {
    Backup x = b;
    c.change(x);
    // Counted afresh for each case, because the scanner is shared and earlier cases may have
    // written to it.
    const int w = f.sim->Writes();
    // errorText gives "" when nothing is thrown, which is what the empty serial case expects: a
    // backup without a serial skips the serial comparison.
    EXPECT_EQ(testutil::errorText([&] { Restore(f.s, bg, x); }), c.err) << c.name;
    // The checks before the arrays write nothing; a missing later channel
    // leaves the earlier channels written.
    if (std::string(c.name) == "missing array") {
      // Red comes first and is complete, so its two arrays are written. Green is then refused
      // before its flat-field array goes out, although only its black array is missing.
      EXPECT_EQ(f.sim->Writes(), w + 2) << c.name;
    } else if (!c.err.empty()) {
      EXPECT_EQ(f.sim->Writes(), w) << c.name;
    }
  }
}

TEST(Backup, RestoreRefusesOtherModels) {
  ScannerFixture f(ModelLS50);
  Backup b;
  // The model matches the scanner, so the refusal can't come from the comparison of models.
  b.Model = "LS-50 ED";
  EXPECT_EQ(testutil::errorText([&] { Restore(f.s, bg, b); }),
            "changing the calibration isn't verified for this scanner model (readout and backup only)");
  // The refusal comes before any command reaches the device.
  EXPECT_TRUE(f.dev->calls.empty());
}

// Puts a 6-byte header of zeros in front of the data, the shape of the scripted replies to the
// 0x28 reads.
Reply payload(Bytes p) {
  Bytes b(6, 0);
  b.insert(b.end(), p.begin(), p.end());
  return Reply{b};
}

// A scanner of the model that answers every backup read.
void scriptBackup(testing::ScriptedDevice& d, Model m) {
  Bytes table(514);
  table[108] = 0x03;  // 1000 pixels
  table[109] = 0xE8;
  d.On({0x3C, 0x02, 0x01}, {Reply{table}});
  d.readMemory = [](uint32_t, uint32_t len) { return Bytes(len, 1); };
  // 2000 bytes are the 1000 pixels set in the table above at two bytes each; the two must be
  // changed together.
  d.On({0x28, 0, 0x84}, {payload(Bytes(2000, 2))});
  d.On({0x28, 0, 0x81}, {payload({0x0F, 0xA0})});
  d.On({0x28, 0, 0x8C}, {payload({0, 1, 0xD4, 0xC0})});
  d.On({0x28, 0, 0x8A}, {payload(Bytes(8, 3))});
  d.On({0x28, 0, 0x87}, {payload(Bytes(18, 0))});
  // The frame table is read twice: first the header alone, whose last byte gives 52, then the
  // whole 6 + 52 = 58 bytes.
  d.On({0x28, 0, 0x8F}, {Reply{{0x8F, 0, 0, 0, 0, 52}}, Reply{Bytes(58, 4)}});
  Bytes live(m == ModelLS2000 ? 69 : 66, 5);
  // Byte 7 counts what follows the first 8 bytes: 69 - 8 = 61 for the LS-2000 and 66 - 8 = 58 for
  // the others.
  live[7] = m == ModelLS2000 ? 61 : 58;
  d.On({0x25}, {Reply{live}});
  d.On({0x1C}, {Reply{Bytes(56, 8)}});
  d.On({0xE1}, {Reply{Bytes(13, 6)}});
  // Byte 3 is the number of page codes that follow, here three: c1, 0 and c1.
  d.On({0x12, 0x01, 0x00}, {Reply{{0, 0, 0, 3, 0xC1, 0, 0xC1}}});
  // Filled with 7, so byte 3 also reads as a length of 7. The stored page is therefore 4 + 7 = 11
  // bytes, and the other 9 of the 20 are dropped.
  d.On({0x12, 0x01, 0xC1}, {Reply{Bytes(20, 7)}});
}

TEST(Backup, ScriptedLS50HasNoLS40Items) {
  ScannerFixture f(ModelLS50);
  scriptBackup(*f.dev, ModelLS50);
  Backup b;
  ASSERT_EQ(testutil::errorText([&] { b = TakeBackup(f.s, bg, true, "full"); }), "");
  EXPECT_TRUE(b.Errors.empty()) << b.Errors.begin()->first << ": " << b.Errors.begin()->second;
  for (const auto& [name, _] : b.Items) {
    for (const char* part : {"-ir", "87-", "8f-", "diag/", "flash/"}) {
      EXPECT_EQ(name.find(part), std::string::npos) << name;
    }
  }
  EXPECT_TRUE(b.Items.contains("data/84-flatfield-blue.bin"));
  EXPECT_TRUE(b.Items.contains("param/e1-d6.bin"));
  EXPECT_TRUE(b.Items.contains("memory/400000-ram.bin"));
  // Page 00 lists c1 twice and a zero: c1 read twice, stored once.
  EXPECT_EQ(b.Items.at("inquiry/page-c1.bin").size(), 4u + 7);
}

TEST(Backup, FailedWindowsAreRecorded) {
  ScannerFixture f(ModelLS40);
  scriptBackup(*f.dev, ModelLS40);
  // Takes the place of the window reply set by scriptBackup, so the reads of all four windows
  // fail.
  f.dev->On({0x25}, {Reply{Sense{5, 0x24, 0, 0, 0}}});
  Backup b;
  ASSERT_EQ(testutil::errorText([&] { b = TakeBackup(f.s, bg, false, "x"); }), "");
  ASSERT_EQ(b.Errors.size(), 4u);
  const std::string s = b.Summary();
  // The names come in the map's byte order, not in channel order.
  const std::string tail = ", unreadable: window/blue.bin, window/green.bin, window/ir.bin, window/red.bin";
  // Without this guard a short summary would make the unsigned subtraction below wrap around and
  // substr throw.
  ASSERT_GE(s.size(), tail.size());
  EXPECT_EQ(s.substr(s.size() - tail.size()), tail) << s;
  // The failed windows don't stop the collection; other items are still stored.
  EXPECT_EQ(b.Items.at("data/8f-frames.bin").size(), 58u);
}

TEST(Backup, FrameTableHeaders) {
  struct Case {
    Bytes head;
    size_t want;  // 0: refused
  };
  const Case cases[] = {
      {{0x8F, 0, 0, 0, 0, 52}, 58},  // the table's own length: 6 slots
      {{0x8F, 0, 0, 0, 0, 56}, 58},  // a − 8 a multiple of 8
      {{0x8F, 0, 0, 0, 0, 5}, 0},
      {{0x8F, 0, 0, 0, 0x10, 0}, 0},
      {{0x8F, 0, 0, 0, 0, 12}, 0},   // one slot
  };
  for (const Case& c : cases) {
    ScannerFixture f(ModelLS40);
    // The second reply answers the read of the full table. A header of 56 still leads to 58 bytes:
    // 56 - 8 = 48 is six slots of 8 bytes, the same six as in 52 - 4 = 48.
    f.dev->On({0x28, 0, 0x8F}, {Reply{c.head}, Reply{Bytes(c.want, 9)}});
    if (c.want == 0) {
      EXPECT_NE(testutil::errorText([&] { backupFrameTable(f.s, bg); }), "") << int(c.head[5]);
    } else {
      EXPECT_EQ(backupFrameTable(f.s, bg).size(), c.want) << int(c.head[5]);
    }
  }
}

TEST(Backup, ReadBackupRefusals) {
  Backup b;
  b.Model = "LS-40 ED";
  b.Pixels = 0;
  b.Items["a.bin"] = {1, 2};
  // A manifest with a model but no calibrated pixels is refused; with 10 pixels the same backup is
  // read.
  EXPECT_EQ(testutil::errorText([&] { ReadBackup(bytesOf(zipOf(b))); }), "not a Pelorin AI scanner backup");
  b.Pixels = 10;
  // The extra parentheses keep the macro from splitting its argument at the comma inside the
  // braces.
  EXPECT_EQ(ReadBackup(bytesOf(zipOf(b))).Items.at("a.bin"), (Bytes{1, 2}));

  testutil::TempDir dir;
  if (testutil::haveTool("zip")) {
    testutil::writeFile(dir / "x.txt", "hello");
    ASSERT_EQ(testutil::run("cd " + dir.path() + " && zip -q n.zip x.txt"), 0);
    // A well-formed zip, but without a manifest.json.
    EXPECT_EQ(testutil::errorText([&] { ReadBackup(bytesOf(testutil::readFile(dir / "n.zip"))); }),
              "not a Pelorin AI scanner backup");
    // A manifest of the wrong types.
    testutil::writeFile(dir / "manifest.json", "{\"model\": 3, \"pixels\": \"x\"}");
    ASSERT_EQ(testutil::run("cd " + dir.path() + " && zip -q m.zip manifest.json"), 0);
    EXPECT_EQ(testutil::errorText([&] { ReadBackup(bytesOf(testutil::readFile(dir / "m.zip"))); }).rfind(
                  "backup manifest: ", 0),
              0u);
    // A member that inflates past 1 MiB, and too many members.
    testutil::writeFile(dir / "big.bin", std::string((1 << 20) + 1, '\0'));
    ASSERT_EQ(testutil::run("cd " + dir.path() + " && zip -q big.zip big.bin"), 0);
    EXPECT_EQ(testutil::errorText([&] { ReadBackup(bytesOf(testutil::readFile(dir / "big.zip"))); }),
              "not a Pelorin AI scanner backup (member \"big.bin\" is larger than 1 MiB)");
    // A 2 MiB member whose headers both claim 100 bytes: the bytes actually
    // inflated count, so reading stops at the cap.
    {
      testutil::writeFile(dir / "huge.bin", std::string(2 << 20, '\0'));
      ASSERT_EQ(testutil::run("cd " + dir.path() + " && zip -q huge.zip huge.bin"), 0);
      std::string z = testutil::readFile(dir / "huge.zip");
      // Overwrites four bytes with 100 as a little-endian number. The length is passed explicitly
      // because the literal contains NULs, which would otherwise end the string after one byte.
      const auto put100 = [&](size_t at) {
        ASSERT_LE(at + 4, z.size());
        z.replace(at, 4, std::string("\x64\0\0\0", 4));
      };
      ASSERT_EQ(z.compare(0, 4, "PK\x03\x04"), 0);
      // In a zip's local file header the uncompressed size is at offset 22; in the central
      // directory entry patched below it is at offset 24.
      put100(22);
      const size_t central = z.find("PK\x01\x02");
      ASSERT_NE(central, std::string::npos);
      put100(central + 24);
      EXPECT_EQ(testutil::errorText([&] { ReadBackup(bytesOf(z)); }),
                "not a Pelorin AI scanner backup (member \"huge.bin\" is larger than 1 MiB)");
    }
    ASSERT_EQ(testutil::run("cd " + dir.path() + " && mkdir m && for i in $(seq 1 513); do : > m/$i; done && zip -qr many.zip m"), 0);
    // The members are empty, so only the limit on their number can refuse this zip.
    EXPECT_EQ(testutil::errorText([&] { ReadBackup(bytesOf(testutil::readFile(dir / "many.zip"))); }),
              "not a Pelorin AI scanner backup (more than 512 members)");
    // 17 members of 1 MiB each: more than 16 MiB in all.
    ASSERT_EQ(testutil::run("cd " + dir.path() + " && mkdir t && for i in $(seq 1 17); do head -c 1048576 /dev/zero > t/$i; done && zip -qr total.zip t"), 0);
    // Each member is exactly 1 MiB, which is still allowed, so only the sum of 17 MiB goes over a
    // limit.
    EXPECT_EQ(testutil::errorText([&] { ReadBackup(bytesOf(testutil::readFile(dir / "total.zip"))); }),
              "not a Pelorin AI scanner backup (more than 16 MiB in all)");
  }
  // Needs no outside tool. Only the refusal is checked, not its text.
  EXPECT_NE(testutil::errorText([&] { ReadBackup(bytesOf("not a zip")); }), "");
}

}  // namespace
}  // namespace pelorin::coolscan
