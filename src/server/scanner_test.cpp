/*
 * Tests the scanner session from the spec string to the status it shows: parsing, connecting,
 * polling for film, dropping a lost device, and Epson profiles. The session tests build a
 * testing::Session whose fake drivers record what was opened, built and closed, then drive the app
 * through scannerConnect, scannerWatch or scannerDisconnect. Results are read back as
 * scannerStatus, status JSON or pushed events. Session fields in app().scan are reached directly
 * under scan.mu, while scan.op is the separate lock a poll must get first. Some tests set
 * PELORIN_PANO_DIR for the whole process and unset it at their end, so they must not share a
 * process with others running at the same time.
 */
#include "server/scanner.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/json.h"
#include "base/testing/testutil.h"
#include "coolemu/board.h"
#include "coolscan/sense.h"
#include "epson/scanner.h"
#include "epson/sim.h"
#include "server/scanner_drivers.h"
#include "server/scanner_spec.h"
#include "server/testing/apitest.h"
#include "server/testing/scannerfakes.h"
#include "server/testing/scannersession.h"

// The case tables leave trailing fields at their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace pelorin::server {
namespace {

using namespace std::chrono_literals;
using testing::FakeUnit;
namespace json = base::json;
using ojson = nlohmann::ordered_json;

// ----- The spec grammar -----

TEST(ScannerSpec, Grammar) {
  using K = ParsedSpec::Kind;
  // Rows are filled by position, so the field order is part of the table. The nikon row, for
  // example, needs four empty strings before its path, and a field inserted in the middle would
  // shift the values of every longer row.
  struct Case {
    std::string spec;
    K kind;
    std::string board, firmware, boot, pano, path;
    bool strip = false, mount = false, malformed = false;
  };
  // The option words are matched only right after the board. In "emu:ls40:strip:/u:/d" the word
  // "strip:" is taken off and "/u:/d" is split at the colon into firmware "/u" and boot "/d". The
  // LS-40 form needs exactly two paths, so one or three are malformed, while the other boards keep
  // colons inside their single path, as in "/a:b.bin". Kinds are case-sensitive, and a word that
  // is not known falls back to Auto.
  const Case cases[] = {
      {"epson", K::Epson},
      {"epson:sim:V600", K::Epson},
      {"sane:", K::Sane},
      {"sane:host|dev", K::Sane},
      {"twain", K::Twain},
      {"twain|Source", K::Twain},
      {"nikon|usb:04b0:4001@1.2", K::Nikon, "", "", "", "", "usb:04b0:4001@1.2"},
      {"nikon|", K::Nikon},
      {"emu:ls50:/a:b.bin", K::Emulator, "ls50", "/a:b.bin"},
      {"emu:ls5000:/f", K::Emulator, "ls5000", "/f"},
      {"emu:ls4000:/f", K::Emulator, "ls4000", "/f"},
      {"emu:ls8000:/f", K::Emulator, "ls8000", "/f"},
      {"emu:ls9000:x:y", K::Emulator, "ls9000", "x:y"},
      {"emu:ls40:/u:/d", K::Emulator, "ls40", "/u", "/d"},
      {"emu:ls40:strip:/u:/d", K::Emulator, "ls40", "/u", "/d", "", "", true},
      {"emu:ls40:xpan:/u:/d", K::Emulator, "ls40", "/u", "/d", "xpan", "", true},
      {"emu:ls40:690:/u:/d", K::Emulator, "ls40", "/u", "/d", "690", "", true},
      {"emu:ls40:strip:xpan:/u:/d", K::Emulator, "ls40", "/u", "/d", "xpan", "", true},
      // Out of order: "strip:" after "xpan:" is a path.
      {"emu:ls40:xpan:strip:/u:/d", K::Emulator, "ls40", "", "", "xpan", "", true, false, true},
      {"emu:ls40:/only", K::Emulator, "ls40", "", "", "", "", false, false, true},
      {"emu:ls40:/a:/b:/c", K::Emulator, "ls40", "", "", "", "", false, false, true},
      {"emu:/fw", K::Emulator, "ls2000", "/fw"},
      {"emu:mount:/fw", K::Emulator, "ls2000", "/fw", "", "", "", false, true},
      {"emu:strip:/fw", K::Emulator, "ls2000", "/fw"},
      {"emu:xpan:/fw", K::Emulator, "ls2000", "/fw", "", "xpan"},
      {"emu:690:/fw", K::Emulator, "ls2000", "/fw", "", "690"},
      // "emu:ls4000:" is not the LS-40 form; "emu:ls400:" is the LS-2000 one.
      {"emu:ls400:/f", K::Emulator, "ls2000", "ls400:/f"},
      {"sim", K::Sim},
      {"none", K::None},
      {"auto", K::Auto},
      {"", K::Auto},
      {"usb", K::Auto},
      {"simulator", K::Auto},
      {"Sim", K::Auto},
      {"EPSON", K::Auto},
      {"None", K::Auto},
  };
  for (const auto& c : cases) {
    ParsedSpec p = parseScannerSpec(c.spec);
    EXPECT_EQ(p.kind, c.kind) << c.spec;
    EXPECT_EQ(p.board, c.board) << c.spec;
    EXPECT_EQ(p.malformed, c.malformed) << c.spec;
    // A malformed spec has no paths to rely on, so firmware and boot are left out of the
    // comparison for those rows.
    if (!c.malformed) {
      EXPECT_EQ(p.firmware, c.firmware) << c.spec;
      EXPECT_EQ(p.boot, c.boot) << c.spec;
    }
    // The options are compared even for malformed specs: "emu:ls40:xpan:strip:/u:/d" still reports
    // pano "xpan" and strip true, because "xpan:" was accepted before the path count went wrong.
    EXPECT_EQ(p.pano, c.pano) << c.spec;
    EXPECT_EQ(p.path, c.path) << c.spec;
    EXPECT_EQ(p.strip, c.strip) << c.spec;
    EXPECT_EQ(p.mount, c.mount) << c.spec;
  }
}

// The user name ends at the first colon and the host starts after the last "@", so a password may
// hold both characters: "user:se:cr@et@host" becomes "user@host". Without an "@" a colon belongs
// to the port, and "host:6566" stays whole.
TEST(ScannerSpec, ShownAddress) {
  const std::pair<std::string, std::string> cases[] = {
      {"host", "host"},
      {"host:6566", "host:6566"},
      {"user@host", "user@host"},
      {"user:secret@host:7000", "user@host:7000"},
      {"user:se:cr@et@host", "user@host"},
      {":pw@host", "@host"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(shownAddr(in), want) << in;
  // In a sane spec only the address before "|" is rewritten and the device name after it stays.
  // Specs of other kinds pass through unchanged, as the nikon row shows, since what follows their
  // "|" is not a user and host.
  EXPECT_EQ(shownSpec("sane:user:secret@host:7000|test:0"), "sane:user@host:7000|test:0");
  EXPECT_EQ(shownSpec("sane:user:secret@host"), "sane:user@host");
  EXPECT_EQ(shownSpec("nikon|user:secret@x"), "nikon|user:secret@x");
}

TEST(ScannerSession, SmallRules) {
  // A plain error counts as a failure of the link. A sense reply, the no-film error and a cancel
  // do not, and the wrapped cases require the test to look through base::Wrap instead of at the
  // outermost type.
  EXPECT_TRUE(isLinkError(base::Error("usb: transfer failed")));
  EXPECT_FALSE(isLinkError(coolscan::SenseError(coolscan::Sense{2, 4, 1})));
  EXPECT_FALSE(isLinkError(base::Wrap("scan", coolscan::SenseError(coolscan::Sense{3, 0x3a, 0}))));
  EXPECT_FALSE(isLinkError(coolscan::errNoFilm));
  EXPECT_FALSE(isLinkError(base::Wrap("ready", coolscan::errNoFilm)));
  EXPECT_FALSE(isLinkError(base::ErrCanceled));
  EXPECT_FALSE(isLinkError(base::Wrap("read", base::ErrCanceled)));

  // The parsed kind alone cannot decide this: parseScannerSpec turns "usb", "" and "simulator"
  // into Auto, yet the watcher must not connect for them. Likewise "nikon" and "emu" count only
  // with their separator, as in "nikon|p" and "emu:/x".
  for (std::string s : {"auto", "sim", "emu:/x", "epson", "epson:sim:V600", "nikon|p", "sane:", "twain"}) {
    EXPECT_TRUE(watcherConnects(s)) << s;
  }
  for (std::string s : {"none", "usb", "", "simulator", "nikon", "emu"}) EXPECT_FALSE(watcherConnects(s)) << s;

  EXPECT_EQ(driverLabel("libusb"), "USB (libusb)");
  EXPECT_EQ(driverLabel("scsitask"), "FireWire / SCSI (Linux SCSI generic)");
  EXPECT_EQ(driverLabel("spti"), "SCSI pass-through (administrator)");
  EXPECT_EQ(driverLabel("odd"), "odd");

  EXPECT_EQ(fileSafe("LS-40ED-sn12_3.x"), "LS-40ED-sn12_3.x");
  // Each character outside the kept set becomes one "-", so "../../x y" turns into "..-..-x-y".
  // The dots survive, but without slashes they no longer name a parent directory.
  EXPECT_EQ(fileSafe("LS-40ED-sn../../x y"), "LS-40ED-sn..-..-x-y");
}

// ----- A session over fake drivers -----

std::string keysOf(const std::string& jsonText) {
  std::vector<std::string> keys;
  // ordered_json keeps the keys in the order of the text. The plain nlohmann::json type sorts them
  // by name, which would hide a change in the order of the status fields.
  ojson doc = ojson::parse(jsonText);
  for (const auto& [k, v] : doc.items()) keys.push_back(k);
  return base::Sprintf("%v", keys);
}

TEST(ScannerSession, StatusWithNoDevice) {
  testing::Session s("");
  // Comparing the whole text fixes the key order and also which keys are left out without a
  // device, such as model, transport, resolutions and error. The empty configured spec is reported
  // as "auto", and previews is an empty list instead of null.
  EXPECT_EQ(s.statusJSON(),
            R"({"connected":false,"frames":0,"multiSample":false,"calWrite":false,"subLine":false,)"
            R"("focusRange":[0,0],"focus":0,"hasFilm":false,"progress":0,"previews":[],"previewRev":0,)"
            R"("exposure":[0,0,0],"simulated":false,"spec":"auto","service":false,"black":false,)"
            R"("customCal":false,"ir":false})");
}

TEST(ScannerSession, StatusOfACoolscan) {
  testing::Session s("sim");
  s.app().scannerConnect("sim", true);
  std::string got = s.statusJSON();
  // With a device the optional keys appear at their fixed places in the order, for instance model
  // and transport right after connected, and maker just before ir. There is still no error key
  // after a good connect.
  EXPECT_EQ(keysOf(got),
            "[connected model transport firmware serial frames resolutions bits multiSample calWrite subLine "
            "focusRange focus hasFilm progress previews previewRev exposure simulated spec service black customCal "
            "maker ir]");
  ojson v = ojson::parse(got);
  EXPECT_EQ(v["model"].get<std::string>(), "LS-40 ED");
  EXPECT_EQ(v["maker"].get<std::string>(), "Nikon");
  EXPECT_EQ(v["transport"].get<std::string>(), "fake sim");
  EXPECT_TRUE(v["simulated"].get<bool>());
  auto res = v["resolutions"];
  // The list is 4000 divided by 1, 2, 3 and so on with the fraction cut off, down to the minimum
  // of 100. Index 2 is 4000/3 = 1333, index 5 is 4000/6 = 666, index 38 is 4000/39 = 102 and index
  // 39 is 4000/40 = 100, which makes 40 entries.
  ASSERT_EQ(res.size(), 40u);
  EXPECT_EQ(res[0].get<int>(), 4000);
  EXPECT_EQ(res[1].get<int>(), 2000);
  EXPECT_EQ(res[2].get<int>(), 1333);
  EXPECT_EQ(res[5].get<int>(), 666);
  EXPECT_EQ(res[38].get<int>(), 102);
  EXPECT_EQ(res[39].get<int>(), 100);
  EXPECT_EQ(v["focusRange"][1].get<int>(), 900);
  EXPECT_TRUE(v["service"].get<bool>());
  EXPECT_TRUE(v["calWrite"].get<bool>());
  EXPECT_TRUE(v["black"].get<bool>());
}

TEST(ScannerSession, StatusFlagsByModelAndSpec) {
  // The rows tell apart what depends on the model and what on the spec. "simulated" follows the
  // spec text: "sim" and the "emu:" forms set it, "simulator" does not, although each row connects
  // the same fake.
  struct Case {
    int model;
    int resMin;
    std::string spec;
    size_t resolutions;
    bool service, calWrite, black, simulated;
  };
  // The resolution count comes from resMin: 100 allows the divisors 1 to 40, and 4001 is above
  // 4000 itself, so that row has no resolutions at all.
  const Case cases[] = {
      {2, 100, "sim", 40, true, true, true, true},
      {4, 10, "emu:/fw", 64, true, true, false, true},      // LS-2000; 4000/64 = 62 >= 10: capped at 64
      {5, 100, "emu:ls4000:/f", 40, true, false, false, true},  // LS-4000 ED
      {6, 100, "simulator", 40, false, false, false, false},    // LS-5000 ED
      {3, 100, "nikon|p", 40, true, false, false, false},
      {1, 4001, "auto", 0, false, false, false, false},
  };
  for (const auto& c : cases) {
    testing::Session s;
    // The unit is changed before scannerConnect because the session keeps its own copy of the
    // device facts in scan.scInfo. A change made afterwards would not show in the status by
    // itself.
    auto u = s.fake.sim;
    u->info.Model = c.model;
    u->info.ResXMin = c.resMin;
    s.app().scannerConnect("sim", true);
    // The spec is replaced only after connecting through "sim", so rows with emulator or nikon
    // specs test the status rules without needing firmware files or an attached device.
    s.setSpec(c.spec);
    ScannerStatus st = s.app().scannerStatus();
    EXPECT_EQ(st.resolutions.size(), c.resolutions) << c.model;
    EXPECT_EQ(st.service, c.service) << c.model;
    EXPECT_EQ(st.calWrite, c.calWrite) << c.model;
    EXPECT_EQ(st.black, c.black) << c.model;
    EXPECT_EQ(st.simulated, c.simulated) << c.spec;
  }
}

TEST(ScannerSession, PreviewsAscendingAndSpecWithoutPassword) {
  testing::Session s;
  {
    std::lock_guard l(s.app().scan.mu);
    // Inserted as 3 then 1, and expected as [1,3]: the status lists frames by number, not in the
    // order in which the previews arrived.
    s.app().scan.previews[3] = "b";
    s.app().scan.previews[1] = "a";
    s.app().scan.spec = "sane:me:secret@10.0.0.2:6566|test:0";
  }
  std::string got = s.statusJSON();
  EXPECT_NE(got.find(R"("previews":[1,3])"), std::string::npos) << got;
  EXPECT_NE(got.find(R"("spec":"sane:me@10.0.0.2:6566|test:0")"), std::string::npos) << got;
  // Searches the whole text, so the password may not turn up in another field either, such as an
  // error.
  EXPECT_EQ(got.find("secret"), std::string::npos);
}

TEST(ScannerSession, ProgressPushesAndExposureIsUnsigned) {
  testing::Session s;
  {
    std::lock_guard l(s.app().scan.mu);
    // 4000000000 is above 2147483647, the largest signed 32-bit value. If any step on the way to
    // the JSON held it as a signed int, it would come out negative.
    s.app().scan.exposure = {4000000000u, 1, 2};
  }
  // Throws away the events collected so far, so that the next call returns just the one that
  // setScanProgress pushes.
  s.pushed();
  s.app().setScanProgress(2, 0.5);
  auto ev = s.pushed();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]["frame"].get<int>(), 2);
  EXPECT_EQ(ev[0]["progress"].get<double>(), 0.5);
  EXPECT_EQ(ev[0]["exposure"].dump(), "[4000000000,1,2]");
}

// ----- Connecting -----

struct EmuCase {
  std::string spec;  // "%s" stands for the firmware file, "%b" for the boot file
  std::string made;
  // Both are counted in processor cycles, and 0 means that nothing is put in. Film that is there
  // from the start is therefore expected at cycle 1, not 0.
  uint64_t filmAt, holderAt;
  int adapter;
  // The panorama film as the fake board records it: format, picture directory, slip and backlash,
  // as in "xpan /pano 1.004 20". It is empty when the spec asks for no panorama.
  std::string strip;
  std::string link;  // the device the session drives
};

TEST(ScannerConnect, EmulatorForms) {
  testutil::TempDir dir;
  const std::string fw = dir / "fw.bin", boot = dir / "boot.bin";
  std::ofstream(fw) << "FIRMWARE";
  std::ofstream(boot) << "BOOT";
  // Set before the connects, because the directory is expected back in the recorded strip of the
  // xpan and 690 rows.
  setenv("PELORIN_PANO_DIR", "/pano", 1);
  // Some boards share a builder: ls5000 uses NewLS50 and ls9000 uses NewLS8000. The medium-format
  // boards get no film but a holder after 40 s, which at 16 MHz is 40 * 16000000 = 640000000
  // cycles.
  const EmuCase cases[] = {
      {"emu:ls50:" + fw, "NewLS50", 1, 0, 0, "", "host"},
      {"emu:ls5000:" + fw, "NewLS50", 1, 0, 0, "", "host"},
      {"emu:ls4000:" + fw, "NewLS4000", 1, 0, 0, "", "host"},
      {"emu:ls8000:" + fw, "NewLS8000", 0, 40 * 16000000ull, 0, "", "host"},
      {"emu:ls9000:" + fw, "NewLS8000", 0, 40 * 16000000ull, 0, "", "host"},
      {"emu:ls40:" + fw + ":" + boot, "NewLS40", 1, 0, 0, "", "usb"},
      {"emu:ls40:strip:" + fw + ":" + boot, "NewLS40", 160000000, 0, 1, "", "usb"},
      {"emu:ls40:xpan:" + fw + ":" + boot, "NewLS40", 160000000, 0, 1, "xpan /pano 1.004 20", "usb"},
      {"emu:" + fw, "NewLS2000", 160000000, 0, 1, "", "device"},
      {"emu:mount:" + fw, "NewLS2000", 128000000, 0, 4, "", "device"},
      {"emu:690:" + fw, "NewLS2000", 160000000, 0, 1, "690 /pano 1.004 20", "device"},
  };
  for (const auto& c : cases) {
    testing::Session s;
    s.app().scannerConnect(c.spec, true);
    auto& log = *s.fake.boards;
    EXPECT_EQ(log.made, c.made) << c.spec;
    EXPECT_EQ(log.image, "FIRMWARE") << c.spec;
    // Only the LS-40 is built from two files. For the others the boot image must stay empty, which
    // also shows that the boot path was not passed on by accident.
    EXPECT_EQ(log.boot, c.made == "NewLS40" ? "BOOT" : "") << c.spec;
    EXPECT_EQ(log.filmAt, c.filmAt) << c.spec;
    EXPECT_EQ(log.holderAt, c.holderAt) << c.spec;
    EXPECT_EQ(log.adapter, c.adapter) << c.spec;
    EXPECT_EQ(log.strip, c.strip) << c.spec;
    EXPECT_TRUE(log.realTime) << c.spec;
    ScannerStatus st = s.app().scannerStatus();
    EXPECT_TRUE(st.connected) << c.spec;
    EXPECT_EQ(st.transport, "fake " + c.link) << c.spec;
  }
  // A board whose processor has run already: film at its current cycle.
  testing::Session s;
  s.fake.boards->cycles = 777;
  s.app().scannerConnect("emu:ls50:" + fw, true);
  EXPECT_EQ(s.fake.boards->filmAt, 777u);
  unsetenv("PELORIN_PANO_DIR");
}

TEST(ScannerConnect, EmulatorFailures) {
  testutil::TempDir dir;
  const std::string fw = dir / "fw.bin";
  std::ofstream(fw) << "FIRMWARE";
  struct Case {
    std::string spec;
    std::string text;  // the error's beginning
    // Whether the failure also stays in the status. Bad specs, unreadable files and refused images
    // are only thrown. A board that was built but whose link never came up is thrown and kept as
    // the session's error.
    bool recorded;
    std::function<void(testing::BoardLog&)> setup;
  };
  // The first two rows give the LS-40 form one and three paths instead of two, so they must end in
  // the usage text before any file is opened.
  const Case cases[] = {
      {"emu:ls40:" + fw, std::string(kLS40Usage), false, nullptr},
      {"emu:ls40:a:b:c", std::string(kLS40Usage), false, nullptr},
      {"emu:ls50:" + dir / "missing", "emulator firmware: open " + dir / "missing", false, nullptr},
      {"emu:ls40:" + fw + ":" + dir / "missing", "emulator boot sector: open " + dir / "missing", false, nullptr},
      {"emu:ls4000:" + fw, "bad flash", false, [](testing::BoardLog& l) { l.buildErr = base::Error("bad flash"); }},
      {"emu:ls40:" + fw + ":" + fw, "emulated scanner's USB never came up", true,
       [](testing::BoardLog& l) { l.linkErr = base::Error("emulated scanner's USB never came up"); }},
  };
  for (const auto& c : cases) {
    testing::Session s;
    // The faults are planted in the board log before connecting, since the fake factory meets them
    // while it builds the board or brings up the link.
    if (c.setup) c.setup(*s.fake.boards);
    std::string got = testutil::errorText([&] { s.app().scannerConnect(c.spec, true); });
    EXPECT_TRUE(got.starts_with(c.text)) << c.spec << ": " << got;
    ScannerStatus st = s.app().scannerStatus();
    EXPECT_FALSE(st.connected);
    // For recorded failures the status must hold exactly the thrown text, so the caller and the
    // status never tell different stories.
    EXPECT_EQ(st.error, c.recorded ? got : "") << c.spec;
  }
  // The pano strip's failure is returned as it is.
  testing::Session s;
  setenv("PELORIN_PANO_DIR", "/nonexistent", 1);
  EXPECT_EQ(testutil::errorText([&] { s.app().scannerConnect("emu:690:" + fw, true); }), "pano: no pictures");
  unsetenv("PELORIN_PANO_DIR");
  EXPECT_EQ(s.app().scannerStatus().error, "");
}

// What the real factory's board held when the session handed it over.
struct BuiltBoard {
  std::string model;
  int64_t adapter = -1;
  uint64_t filmAt = 0, holderAt = 0, clockHz = 0;
  bool reload = false, panoFilm = false;
  double slip = 0, backlash = 0;
  bool realTime = false;
};

// A flash image of size bytes, 0xFF but for the strings given.
std::string flashImage(size_t size, std::initializer_list<std::string_view> strings) {
  // Erased flash reads as 0xFF, so the image looks blank except for the strings placed in it.
  std::string image(size, '\xFF');
  // The first string goes to 0x1000 and each next one 0x100 further, so strings of up to 256 bytes
  // do not overlap. Each replaces as many bytes as it has, which keeps the image at its exact
  // size, and the factory checks that size.
  size_t at = 0x1000;
  for (auto t : strings) {
    image.replace(at, t.size(), t);
    at += 0x100;
  }
  return image;
}

TEST(ScannerConnect, EmulatorFormsBuildRealBoards) {
  testutil::TempDir dir;
  const std::string fw2000 = dir / "ls2000.bin", fw50 = dir / "ls50.bin", fw5000 = dir / "ls5000.bin",
                    fw4000 = dir / "ls4000.bin", fw8000 = dir / "ls8000.bin", fw9000 = dir / "ls9000.bin",
                    update = dir / "update.bin", dump = dir / "dump.bin";
  std::ofstream(fw2000) << flashImage(256 * 1024, {});
  std::ofstream(fw50) << flashImage(512 * 1024, {"LS-50 ED "});
  std::ofstream(fw5000) << flashImage(512 * 1024, {"LS-5000 ED"});
  std::ofstream(fw4000) << flashImage(512 * 1024, {});
  // The LS-8000 builder turns down a blank 512 KB image, so this one has to carry the model
  // string. The blank LS-4000 image above is accepted as it is.
  std::ofstream(fw8000) << flashImage(512 * 1024, {"Nikon   LS-8000 ED"});
  std::ofstream(fw9000) << flashImage(512 * 1024, {"Nikon   LS-9000 ED"});
  // The update image is checked against a size of about 243 KB, so 240 KB is close enough to pass,
  // while the dump beside it is a full 512 KB.
  std::ofstream(update) << flashImage(240 * 1024, {});
  std::ofstream(dump) << flashImage(512 * 1024, {"LS-50 ED "});
  setenv("PELORIN_PANO_DIR", "", 1);  // generated frames
  struct Case {
    std::string spec, model;
    // -1 means that the row does not check the adapter and leaves the board's own default open.
    int64_t adapter;
    uint64_t filmAt;     // 0: none; kHolder: no film, a holder after 40 s
    bool reload, pano;
  };
  // All bits set, a value that cannot be mistaken for the film cycles used in the table.
  constexpr uint64_t kHolder = ~0ull;
  const Case cases[] = {
      {"emu:" + fw2000, "", 1, 160000000, true, false},
      {"emu:strip:" + fw2000, "", 1, 160000000, true, false},
      {"emu:mount:" + fw2000, "", 4, 128000000, true, false},
      {"emu:xpan:" + fw2000, "", 1, 160000000, true, true},
      {"emu:690:" + fw2000, "", 1, 160000000, true, true},
      {"emu:ls50:" + fw50, "LS-50", -1, 1, false, false},
      {"emu:ls5000:" + fw5000, "LS-5000", -1, 1, false, false},
      {"emu:ls4000:" + fw4000, "LS-4000", -1, 1, false, false},
      {"emu:ls8000:" + fw8000, "LS-8000", -1, kHolder, false, false},
      {"emu:ls9000:" + fw9000, "LS-9000", -1, kHolder, false, false},
      {"emu:ls40:" + update + ":" + dump, "LS-40", -1, 1, false, false},
      {"emu:ls40:strip:" + update + ":" + dump, "LS-40", 1, 160000000, true, false},
      {"emu:ls40:xpan:" + update + ":" + dump, "LS-40", 1, 160000000, true, true},
      {"emu:ls40:690:" + update + ":" + dump, "LS-40", 1, 160000000, true, true},
  };
  for (const auto& c : cases) {
    testing::Session s;
    // Takes the real factory and replaces only its last step. The boards are built from the images
    // by the real code, but no emulation is started.
    EmuBoards b = emulatorBoards();
    // The board is owned by the lambda's parameter and is gone once the lambda returns, so its
    // values are copied out here. Shared ownership keeps the record valid for as long as the
    // copied driver table holds the lambda.
    auto built = std::make_shared<BuiltBoard>();
    b.NewDevice = [built, unit = s.fake.boards->unit](std::unique_ptr<EmuBoard> eb,
                                                       bool realTime) -> std::unique_ptr<EmuDevice> {
      coolemu::Board* cb = emulatedBoard(*eb);
      // Throwing makes the connect fail with a clear text instead of reading through a null
      // pointer below.
      if (cb == nullptr) throw base::Error("not a real board");
      built->model = cb->Model;
      built->adapter = cb->Adapter;
      built->filmAt = cb->FilmAt;
      built->holderAt = cb->HolderAt;
      built->clockHz = cb->Chip->ClockHz;
      built->reload = cb->Reload;
      built->panoFilm = cb->Strip.Film != nullptr;
      built->slip = cb->Strip.Slip;
      built->backlash = cb->Strip.Backlash;
      built->realTime = realTime;
      return std::make_unique<testing::FakeDevice>(unit);
    };
    // The drivers are handed out as const, so the cast is needed to swap in the factory. It has to
    // happen before scannerConnect, which builds the board from it.
    const_cast<ScannerDrivers&>(s.app().scannerDrivers()).boards = b;
    s.app().scannerConnect(c.spec, true);
    EXPECT_TRUE(s.app().scannerStatus().connected) << c.spec;
    EXPECT_EQ(built->model, c.model) << c.spec;
    if (c.adapter >= 0) {
      EXPECT_EQ(built->adapter, c.adapter) << c.spec;
    }
    if (c.filmAt == kHolder) {
      EXPECT_EQ(built->filmAt, 0u) << c.spec;
      // Compared with the board's own clock, not a fixed cycle count, so the rule tested is 40
      // seconds whatever the clock rate is.
      EXPECT_EQ(built->holderAt, 40 * built->clockHz) << c.spec;
      // With a clock of 0 the comparison above would read 0 == 0 and pass without a holder, so the
      // rate itself must be above zero.
      EXPECT_GT(built->clockHz, 0u) << c.spec;
    } else {
      EXPECT_EQ(built->filmAt, c.filmAt) << c.spec;
      EXPECT_EQ(built->holderAt, 0u) << c.spec;
    }
    EXPECT_EQ(built->reload, c.reload) << c.spec;
    EXPECT_EQ(built->panoFilm, c.pano) << c.spec;
    // The same slip and backlash as in the strip text of the fake boards, "1.004 20". They are
    // handed through without arithmetic, so exact comparison of the doubles works.
    EXPECT_EQ(built->slip, c.pano ? 1.004 : 0.0) << c.spec;
    EXPECT_EQ(built->backlash, c.pano ? 20.0 : 0.0) << c.spec;
    EXPECT_TRUE(built->realTime) << c.spec;
  }
  unsetenv("PELORIN_PANO_DIR");
}

TEST(ScannerConnect, RealBoardFactoryRefusals) {
  testutil::TempDir dir;
  const std::string small = dir / "small.bin", fw4000 = dir / "ls4000.bin";
  std::ofstream(small) << "FIRMWARE";
  std::ofstream(fw4000) << flashImage(512 * 1024, {});
  // The two ls8000 rows reach different checks: 8 bytes fail on size, while 512 KB of blank flash
  // passes that and fails on the model string. The ls40 row pairs a bad update image with a dump
  // of full size, so the refusal can only concern the first file.
  const struct {
    std::string spec, text;
  } cases[] = {
      {"emu:" + small, "LS-2000 flash image must be 256 KB"},
      {"emu:ls50:" + small, "LS-50 flash dump should be 512 KB (MBM29F400)"},
      {"emu:ls4000:" + small, "LS-4000 flash dump should be 512 KB"},
      {"emu:ls8000:" + small, "LS-8000/9000 flash dump should be 512 KB"},
      {"emu:ls8000:" + fw4000, "not an LS-8000/9000 flash dump"},
      {"emu:ls40:" + small + ":" + fw4000, "LS-40 update image looks wrong (expected the ~243 KB PT17035 file)"},
  };
  for (const auto& c : cases) {
    testing::Session s;
    const_cast<ScannerDrivers&>(s.app().scannerDrivers()).boards = emulatorBoards();
    EXPECT_EQ(testutil::errorText([&] { s.app().scannerConnect(c.spec, true); }), c.text) << c.spec;
    EXPECT_FALSE(s.app().scannerStatus().connected) << c.spec;
    // A refused image is thrown but not kept in the status, as with the unreadable files in
    // EmulatorFailures.
    EXPECT_EQ(s.app().scannerStatus().error, "") << c.spec;
  }
}

// The real factory's device: the emulation runs on the board handed over;
// boards of another factory are refused.
TEST(ScannerConnect, RealBoardFactoryStartsTheEmulation) {
  EmuBoards b = emulatorBoards();
  std::unique_ptr<EmuDevice> d = b.NewDevice(b.NewLS2000(flashImage(256 * 1024, {})), false);
  ASSERT_NE(d, nullptr);
  EXPECT_FALSE(d->Transport().empty());
  d->Close();
  // The second Close checks that closing twice is allowed, so an explicit Close may be followed by
  // another from the owner.
  d->Close();
  testing::BoardLog log;
  // The log lives on the stack, so its shared_ptr gets a deleter that does nothing. The default
  // one would try to delete a local variable.
  auto foreign = std::make_unique<testing::FakeBoard>(std::shared_ptr<testing::BoardLog>(&log, [](auto*) {}));
  EXPECT_EQ(emulatedBoard(*foreign), nullptr);
  EXPECT_EQ(testutil::errorText([&] { b.NewDevice(std::move(foreign), false); }),
            "emulator: a board from another factory");
}

TEST(ScannerConnect, NikonForm) {
  testing::Session s;
  auto u = s.fake.attach("usb:04b0:4001@1.4");
  // Not listed: recorded with force, nothing without.
  s.app().scannerConnect("nikon|usb:04b0:4001@9", false);
  EXPECT_EQ(s.app().scannerStatus().error, "");
  EXPECT_EQ(testutil::errorText([&] { s.app().scannerConnect("nikon|usb:04b0:4001@9", true); }),
            "the Coolscan at usb:04b0:4001@9 isn't attached");
  EXPECT_EQ(s.app().scannerStatus().error, "the Coolscan at usb:04b0:4001@9 isn't attached");
  // Listed: connected, err cleared, the connect log's facts in the status.
  u->film = true;
  // Set before connecting, and no scannerWatch runs in this test. The status can show film and
  // focus 77 only if the connect itself asked the device for them.
  u->focus = 77;
  s.app().scannerConnect("nikon|usb:04b0:4001@1.4", false);
  ScannerStatus st = s.app().scannerStatus();
  EXPECT_TRUE(st.connected);
  EXPECT_EQ(st.error, "");
  EXPECT_TRUE(st.hasFilm);
  EXPECT_EQ(st.focus, 77);
  EXPECT_EQ(st.serial, "123");
}

TEST(ScannerConnect, WrapFailureClosesTheDeviceAndRecords) {
  testing::Session s;
  // The fake sets this flag through a pointer, so the close can still be seen after the failed
  // connect has destroyed the device.
  bool closed = false;
  const_cast<ScannerDrivers&>(s.app().scannerDrivers()).NewSim = [&] {
    auto d = std::make_unique<testing::FakeDevice>(s.fake.sim, "sim");
    d->openErr = base::Error("not a supported Nikon Coolscan");
    d->closed = &closed;
    return d;
  };
  // Thrown and recorded even with force false. A device that was found but could not be opened is
  // a real failure, unlike the unlisted address in NikonForm, which stays silent without force.
  EXPECT_EQ(testutil::errorText([&] { s.app().scannerConnect("sim", false); }), "not a supported Nikon Coolscan");
  EXPECT_TRUE(closed);
  EXPECT_EQ(s.app().scannerStatus().error, "not a supported Nikon Coolscan");
}

TEST(ScannerConnect, AutomaticSearchRetriesAListedScannerAfter30s) {
  testing::Session s("auto");
  s.fake.attach("usb:04b0:4001@1");
  s.fake.openErrs.emplace("usb:04b0:4001@1", base::Error("usb: access denied"));
  s.app().scannerWatch();
  EXPECT_EQ(s.fake.openCount(), 1);
  EXPECT_EQ(s.app().scannerStatus().error, "usb: access denied");
  // Still listed: every pass sets lastTry, so it is not tried again...
  for (int i = 0; i < 20; ++i) {
    s.clock.Advance(4s);
    s.app().scannerWatch();
  }
  EXPECT_EQ(s.fake.openCount(), 1);
  // ...until it was away for 30 s or more.
  s.fake.detachAll();
  // One second short of the limit. The pass made while nothing is listed must not restart the
  // wait, and the one after re-attaching sees the scanner too early and sets lastTry again.
  s.clock.Advance(29s);
  s.app().scannerWatch();
  s.fake.attach("usb:04b0:4001@1");
  s.app().scannerWatch();
  EXPECT_EQ(s.fake.openCount(), 1);
  s.fake.detachAll();
  // Exactly 30 s is already enough, so the limit itself belongs to the retry side.
  s.clock.Advance(30s);
  s.app().scannerWatch();
  s.fake.attach("usb:04b0:4001@1");
  // With the fault removed the second open succeeds, which shows that a retry leads to a full
  // connection and not just to another attempt.
  s.fake.openErrs.clear();
  s.app().scannerWatch();
  EXPECT_EQ(s.fake.openCount(), 2);
  EXPECT_TRUE(s.app().scannerStatus().connected);
}

TEST(ScannerConnect, AutomaticSearchWithoutACoolscan) {
  // Nothing attached.
  {
    testing::Session s;
    // In the automatic search, finding nothing is an error only with force, that is when a connect
    // was asked for. Without force it is neither thrown nor recorded, so the repeated search does
    // not fill the status with errors.
    EXPECT_EQ(testutil::errorText([&] { s.app().scannerConnect("auto", true); }),
              "no Coolscan, Epson V-series or TWAIN film scanner found — check power and cable, and that a driver "
              "(the maker's or WinUSB) is installed");
    s.app().scannerConnect("auto", false);
    EXPECT_EQ(s.app().scannerStatus().error, "");
  }
  // Only an Epson that needs the maker's driver.
  {
    testing::Session s;
    // The product id is taken from the "pid:" part of the description, here 013a, and it selects
    // both the model name and the advice in the message.
    s.fake.usb.push_back(coolscan::Found{"usb:04b8:013a@1", "libusb", "pid:013a USB"});
    EXPECT_EQ(testutil::errorText([&] { s.app().scannerConnect("auto", true); }),
              "Perfection V600 Photo found: this Epson loads its firmware from Epson's own driver at every "
              "connection, so Pelorin AI can't drive it directly: install Epson Scan 2 and choose its TWAIN source "
              "in Settings → Film scanner (Windows), or use SANE with Epson's plugin (Linux)");
    s.app().scannerConnect("auto", false);
    EXPECT_EQ(s.app().scannerStatus().error, "");
  }
  // An Epson this program drives, or one whose product id cannot be read,
  // goes to the Epson connect.
  for (std::string desc : {"pid:012c USB", "USB"}) {
    testing::Session s;
    s.fake.usb.push_back(coolscan::Found{"usb:04b8:012c@1", "libusb", desc});
    EXPECT_EQ(testutil::errorText([&] { s.app().scannerConnect("auto", true); }), "Epson scanners aren't built yet")
        << desc;
  }
}

TEST(ScannerConnect, StandInKinds) {
  testing::Session s;
  EXPECT_EQ(testutil::errorText([&] { s.app().scannerConnect("epson:sim:V600", true); }),
            "Epson scanners aren't built yet");
  EXPECT_EQ(testutil::errorText([&] { s.app().scannerConnect("sane:sim", true); }), "SANE scanners aren't built yet");
  EXPECT_EQ(testutil::errorText([&] { s.app().scannerConnect("twain", true); }), "TWAIN scanners aren't built yet");
  // "none" is a valid choice and not a failure: even with force it returns without an error and
  // leaves the session without a scanner.
  s.app().scannerConnect("none", true);
  EXPECT_FALSE(s.app().scannerStatus().connected);
}

TEST(ScannerConnect, NeverHoldsTwoDevices) {
  // A device published meanwhile by another path (here an Epson put in
  // place by hand): finishing closes the new Coolscan and keeps the first.
  testing::Session s;
  std::unique_ptr<epson::Pipe> pipe = epson::Sim::NewSim("V600");
  std::shared_ptr<epson::Scanner> ep = epson::Scanner::Open(pipe, epson::Protocol::ESCI);
  {
    std::lock_guard l(s.app().scan.mu);
    s.app().scan.ep = ep;
  }
  s.app().scannerConnect("sim", true);
  // The simulator was opened and then had to give way. One close shows that the losing device is
  // released instead of being left open outside the session.
  EXPECT_EQ(s.fake.sim->closeCount(), 1);
  {
    std::lock_guard l(s.app().scan.mu);
    EXPECT_FALSE(s.app().scan.sc);
    EXPECT_EQ(s.app().scan.ep, ep);
  }
  s.app().scannerDisconnect();
}

TEST(ScannerConnect, ConcurrentConnectsOpenOneDevice) {
  testing::Session s("sim");
  // Gives each open its own unit. With a single shared one the close counts would run together and
  // could not tell which device was left open.
  s.fake.freshSims = true;
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i) {
    // Four watcher passes race with four connect requests, so opening and publishing a device
    // overlap in ways a single thread would not reach.
    ts.emplace_back([&] { s.app().scannerWatch(); });
    ts.emplace_back([&] { s.fx->call("POST", "/api/scanner/connect", R"({"spec":"sim"})"); });
  }
  for (auto& t : ts) t.join();
  EXPECT_TRUE(s.app().scannerStatus().connected);
  // Of every simulator opened, exactly one is still open: the session's.
  std::lock_guard l(s.fake.mu);
  int open = 0;
  // Adds 1 for each unit that was never closed.
  for (const auto& u : s.fake.sims) open += u->closeCount() == 0;
  EXPECT_EQ(open, 1);
  // Each of the four requests opens a simulator. A watcher pass may find a scanner already
  // connected and open none, so the total depends on timing and only the lower bound is fixed.
  EXPECT_GE(s.fake.sims.size(), 4u);
}

// ----- The watcher -----

TEST(ScannerWatch, NeverConnectsNoneOrUnknownSpecs) {
  // "usb" matters here because the parser reads it as Auto. Without the watcherConnects rule the
  // attached Coolscan would be opened.
  for (std::string spec : {"none", "usb"}) {
    testing::Session s(spec);
    s.fake.attach("usb:04b0:4001@1");
    s.app().scannerWatch();
    EXPECT_EQ(s.fake.openCount(), 0) << spec;
    EXPECT_FALSE(s.app().scannerStatus().connected);
  }
  testing::Session s("");  // the configuration holds none: "auto"
  s.fake.attach("usb:04b0:4001@1");
  s.app().scannerWatch();
  EXPECT_TRUE(s.app().scannerStatus().connected);
}

TEST(ScannerWatch, FilmInAndOut) {
  testing::Session s("sim");
  auto u = s.fake.sim;
  u->info.Frames = 0;  // an empty adapter
  s.app().scannerWatch();
  ASSERT_TRUE(s.app().scannerStatus().connected);
  {
    std::lock_guard l(s.app().scan.mu);
    s.app().scan.previews[1] = "jpeg";
  }
  s.pushed();
  // Nothing changed: no Refresh when frames are known, no push.
  {
    std::lock_guard l(u->mu);
    // Set in the unit and again in the session's copy below, so that both agree on 6 frames. A
    // difference would look like a new frame count, and 0 would cause a Refresh at each pass with
    // film.
    u->info.Frames = 6;
  }
  {
    std::lock_guard l(s.app().scan.mu);
    s.app().scan.scInfo.Frames = 6;
  }
  s.app().scannerWatch();
  EXPECT_EQ(u->refreshes, 0);
  EXPECT_TRUE(s.pushed().empty());
  // Film in: Refresh, previews cleared, pushed with hasFilm true.
  u->film = true;
  s.app().scannerWatch();
  EXPECT_EQ(u->refreshes, 1);
  auto ev = s.pushed();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_TRUE(ev[0]["hasFilm"].get<bool>());
  EXPECT_EQ(ev[0]["previews"].dump(), "[]");
  // Film out: pushed, previews kept.
  {
    std::lock_guard l(s.app().scan.mu);
    s.app().scan.previews[2] = "jpeg";
  }
  u->film = false;
  s.app().scannerWatch();
  ev = s.pushed();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_FALSE(ev[0]["hasFilm"].get<bool>());
  EXPECT_EQ(ev[0]["previews"].dump(), "[2]");
  // Film present but 0 frames: Refresh at every pass; a new frame count
  // clears the previews and pushes.
  u->film = true;
  // Film goes in again here, which causes a Refresh and a push of its own. Both are dealt with
  // before the next step: the push is drained below, and the refreshes are counted relative to
  // "before".
  s.app().scannerWatch();
  s.pushed();
  {
    std::lock_guard l(u->mu);
    u->info.Frames = 0;
  }
  {
    std::lock_guard l(s.app().scan.mu);
    s.app().scan.scInfo.Frames = 0;
    s.app().scan.previews[4] = "jpeg";
  }
  // Refresh now finds 4 frames where the session knew 0. That difference clears preview 4 and
  // causes the push, as hasFilm stays true throughout.
  u->onRefresh = [](CoolscanInfo& i) { i.Frames = 4; };
  int before = u->refreshes;
  s.app().scannerWatch();
  EXPECT_EQ(u->refreshes, before + 1);
  ev = s.pushed();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]["frames"].get<int>(), 4);
  EXPECT_EQ(ev[0]["previews"].dump(), "[]");
}

TEST(ScannerWatch, ErrorsThatKeepOrDropTheScanner) {
  struct Case {
    // An exception_ptr keeps the exact type of the error, and the choice between keeping and
    // dropping depends on that type.
    std::exception_ptr err;
    // For the row that drops the scanner this is the expected error text. In the others it only
    // labels the test output.
    std::string text;
    bool drops;
  };
  const Case cases[] = {
      {std::make_exception_ptr(coolscan::SenseError(coolscan::Sense{2, 4, 1})), "sense", false},
      {std::make_exception_ptr(base::Wrap("test unit ready", coolscan::SenseError(coolscan::Sense{6, 0x29, 0}))),
       "wrapped sense", false},
      {std::make_exception_ptr(coolscan::errNoFilm), "no film", false},
      {std::make_exception_ptr(base::Error("libusb: LIBUSB_ERROR_NO_DEVICE")), "libusb: LIBUSB_ERROR_NO_DEVICE",
       true},
  };
  for (const auto& c : cases) {
    testing::Session s("sim");
    s.app().scannerWatch();
    ASSERT_TRUE(s.app().scannerStatus().connected);
    // Planted after the first pass, so the connect succeeds and the error first appears in a poll.
    s.fake.sim->filmErr = c.err;
    s.app().scannerWatch();
    ScannerStatus st = s.app().scannerStatus();
    EXPECT_EQ(st.connected, !c.drops) << c.text;
    // Keeping a scanner must leave it open, and dropping it must close it exactly once.
    EXPECT_EQ(s.fake.sim->closeCount(), c.drops ? 1 : 0) << c.text;
    if (c.drops) {
      EXPECT_EQ(st.error, "connection lost: " + c.text);
    }
  }
}

TEST(ScannerWatch, PollSkipsWhileTheDeviceIsBusy) {
  testing::Session s("sim");
  s.app().scannerWatch();
  s.fake.sim->film = true;
  {
    std::lock_guard op(s.app().scan.op);
    s.app().scannerWatch();  // try-lock fails: no poll
  }
  EXPECT_FALSE(s.app().scannerStatus().hasFilm);
  // The skipped pass loses nothing: film is read from the device again at the next poll, so the
  // status catches up once the device is free.
  s.app().scannerWatch();
  EXPECT_TRUE(s.app().scannerStatus().hasFilm);
}

// ----- Disconnect and drop -----

TEST(ScannerSession, DisconnectClosesAndKeepsTheRest) {
  testing::Session s;
  s.app().scannerConnect("sim", true);
  {
    std::lock_guard l(s.app().scan.mu);
    s.app().scan.previews[1] = "x";
    s.app().scan.exposure = {1, 2, 3};
    s.app().scan.err = "old";
  }
  s.app().scannerDisconnect();
  EXPECT_EQ(s.fake.sim->closeCount(), 1);
  ScannerStatus st = s.app().scannerStatus();
  EXPECT_FALSE(st.connected);
  EXPECT_EQ(st.previews, std::vector<int>{1});
  EXPECT_EQ(st.error, "old");
  // The spec becomes "none" so that the watcher does not connect again at its next pass. An
  // automatic spec left in place would undo the disconnect.
  EXPECT_EQ(st.spec, "none");
  // A drop of a scanner that is no longer the session's closes nothing.
  s.app().scannerDrop(s.fake.sim, base::Error("gone"));
  EXPECT_EQ(s.fake.sim->closeCount(), 1);
}

// ----- Epson profiles -----

TEST(EpsonProfiles, KeyAndApply) {
  auto sim = epson::Sim::NewSim("V700");
  ASSERT_TRUE(sim);
  std::unique_ptr<epson::Pipe> pipe = std::move(sim);
  auto ep = epson::Scanner::Open(pipe, epson::Protocol::ESCI);
  ASSERT_TRUE(ep);
  ep->Holder = &epson::Holders().at("v700-35mm");
  // Read from the opened scanner, so that the profile keys below match whatever model name the
  // simulator reports.
  const std::string model = ep->Model;
  EpsonProfile simProf;
  simProf.Offset = {1.5, -2};
  simProf.Focus = "glass";
  EpsonProfile realProf;
  realProf.Offset = {0.25, 0.5};
  realProf.Focus = "mm:1.0";
  EpsonProfile other;
  other.Offset = {9, 9};
  other.Focus = "holder";
  // A key is the model, "|" and the holder's key, with "sim:" in front for a simulated scanner.
  // The four entries differ in one part each, so a wrong key picks up visibly wrong values.
  testing::Session s("none", [&](Config& c) {
    c.EpsonProfiles["sim:" + model + "|v700-35mm"] = simProf;
    c.EpsonProfiles[model + "|v700-35mm"] = realProf;
    c.EpsonProfiles[model + "|v700-slides"] = other;
    c.EpsonProfiles[model + "|"] = other;
  });
  // The same scanner object is used for both calls. Only the spec changes, and "epson:sim:V700"
  // leads to the "sim:" entry while plain "epson" leads to the real one.
  s.app().applyEpsonProfile(*ep, "epson:sim:V700");
  EXPECT_EQ(ep->Offset, (std::array<double, 2>{1.5, -2}));
  EXPECT_EQ(ep->Focus, "glass");
  s.app().applyEpsonProfile(*ep, "epson");
  EXPECT_EQ(ep->Offset, (std::array<double, 2>{0.25, 0.5}));
  EXPECT_EQ(ep->Focus, "mm:1.0");
  // A holder without a profile clears both, though another holder has one.
  ep->Holder = &epson::Holders().at("v700-4x5");
  s.app().applyEpsonProfile(*ep, "epson");
  EXPECT_EQ(ep->Offset, (std::array<double, 2>{0, 0}));
  EXPECT_EQ(ep->Focus, "");
  // A holder outside the table (compared by identity, not by value) has
  // the empty key.
  epson::Holder own = epson::Holders().at("v700-35mm");
  ep->Holder = &own;
  s.app().applyEpsonProfile(*ep, "epson");
  EXPECT_EQ(ep->Focus, "holder");
  ep->Close();
}

}  // namespace
}  // namespace pelorin::server
