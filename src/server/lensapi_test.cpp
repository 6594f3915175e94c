/*
 * Checks the lens service from two sides: through the App's HTTP routes, and by calling a
 * LensService or the free functions directly. Lensfun XML is generated as text, packed into a
 * bzip2 tar and placed in a scratch cache folder or on a local https site, so lens counts and ids
 * are known beforehand. Env ties the pieces together and must redirect the cache before its App
 * exists; its fake clock drives the database's age and the wait between downloads. Frames get fake
 * pictures and, in most focal-length tests, a fake estimator, so those tests check how an answer
 * is applied, not how it is measured.
 */
#include "server/lensapi.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <sys/time.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <thread>

#include "base/clock.h"
#include "base/json.h"
#include "base/testing/testutil.h"
#include "neg/sharedjson.h"
#include "server/testing/apitest.h"
#include "lensdb/testing/realdb.h"
#include "server/testing/httpsite.h"

namespace pelorin::server {
namespace {

namespace fs = std::filesystem;
namespace json = base::json;

// ----- Fixtures -----

// A Lensfun XML document of one lens: a zoom when lo < hi, with distortion
// rows at both ends when dist is set.
std::string lensXML(const std::string& maker, const std::string& model, double lo, double hi, bool dist = true,
                    const std::string& mount = "Canon EF", double crop = 1) {
  // std::to_string writes six decimals, so a crop of 1 goes out as "1.000000", yet the ids the
  // tests look up end in "|1" or "|1.5". The database must therefore read the crop as a number and
  // print it in its short form.
  std::string s = "<lens><maker>" + maker + "</maker><model>" + model + "</model><mount>" + mount +
                  "</mount><cropfactor>" + std::to_string(crop) + "</cropfactor>";
  s += "<focal min=\"" + std::to_string(lo) + "\" max=\"" + std::to_string(hi) + "\"/>";
  if (dist) {
    // The two rows carry different coefficients, so the distortion changes along the zoom and
    // there is something to measure a focal length by. For a prime both rows fall on the same
    // focal length.
    s += "<calibration><distortion model=\"ptlens\" focal=\"" + std::to_string(lo) +
         "\" a=\"0.01\" b=\"-0.03\" c=\"0\"/><distortion model=\"ptlens\" focal=\"" + std::to_string(hi) +
         "\" a=\"0\" b=\"0.005\" c=\"0\"/></calibration>";
  } else {
    // Vignetting only, so the lens is still offered.
    s += "<calibration>";
    for (double f : {lo, hi}) {
      s += "<vignetting model=\"pa\" focal=\"" + std::to_string(f) +
           "\" aperture=\"4\" distance=\"10\" k1=\"-0.5\" k2=\"0.1\" k3=\"0\"/>";
    }
    s += "</calibration>";
  }
  return s + "</lens>";
}

std::string doc(const std::string& lenses) { return "<lensdatabase version=\"1\">" + lenses + "</lensdatabase>"; }

// The base database's lenses: the 24-105 zoom, a prime, a zoom without
// distortion data and 50 numbered primes (more than the default limit).
std::string baseDoc() {
  // The order matters: the 50 mm prime is second, and the user-lens test looks for its replacement
  // at index 1. These three and the 50 below make the 53 lenses the tests count on.
  std::string l = lensXML("Canon", "Canon EF 24-105mm f/4L IS USM", 24, 105) +
                  lensXML("Canon", "Canon EF 50mm f/1.8", 50, 50) +
                  lensXML("Sigma", "Sigma 18-35mm f/1.8 DC HSM", 18, 35, false, "Sigma SA", 1.5);
  // Numbering from 100 to 149 mm gives each prime its own model name and so its own id. A repeated
  // id would be dropped by the database and lower the count of 53.
  for (int i = 0; i < 50; ++i) l += lensXML("Pentax", "Pentax prime " + std::to_string(100 + i) + "mm", 100 + i, 100 + i, true, "Pentax K");
  return doc(l);
}

// Packs XML documents with the tar and bzip2 tools into the archive at out.
void pack(const std::string& out, const std::vector<std::pair<std::string, std::string>>& files) {
  testutil::TempDir d;
  std::string names;
  for (const auto& [name, text] : files) {
    testutil::writeFile(d / name, text);
    // Each name brings its own leading space, so the list can follow the archive path directly in
    // the command. The names reach the shell unquoted and must hold no spaces or special
    // characters.
    names += " " + name;
  }
  // With -C the archive holds bare file names rather than scratch paths. A failed assertion leaves
  // only this function; the caller carries on, which is why pack must return void.
  ASSERT_EQ(testutil::run("tar -C " + d.path() + " -cjf " + out + names), 0);
}

// Sets a file's modification time to t.
void setMtime(const std::string& path, const base::Time& t) {
  struct timespec ts[2];
  // Access and modification time are both set, in whole seconds, so the result doesn't depend on
  // how finely the file system stores times.
  ts[0].tv_sec = ts[1].tv_sec = t.Unix();
  ts[0].tv_nsec = ts[1].tv_nsec = 0;
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), ts, 0), 0);
}

// $XDG_CACHE_HOME pointed at a scratch folder for the life of the object.
struct CacheHome {
  testutil::TempDir dir;
  std::string old;
  // Tells a variable that was unset from one set to an empty text; old is empty in both cases, and
  // the destructor has to restore the right one.
  bool had = false;
  CacheHome() {
    if (const char* v = std::getenv("XDG_CACHE_HOME")) {
      had = true;
      old = v;
    }
    // The environment belongs to the whole process, so this also reaches the App's threads. It
    // works at any moment because the service works out its cache path anew on every call.
    setenv("XDG_CACHE_HOME", dir.path().c_str(), 1);
  }
  // The body runs before the members are destroyed, so the variable no longer names the scratch
  // folder by the time dir goes.
  ~CacheHome() {
    if (had) {
      setenv("XDG_CACHE_HOME", old.c_str(), 1);
    } else {
      unsetenv("XDG_CACHE_HOME");
    }
  }
  std::string file() const { return dir / "Pelorin/lensfun-version_2.tar.bz2"; }
};

// An App over fake picture services with one roll ("135" format), the
// cache home above holding the base archive, an archive address nobody
// answers (or the given one) and a fake clock at the real time.
struct Env {
  // Member order is part of the design: home and clock are built before env and destroyed after
  // it, so the App never outlives the redirected cache or the clock it holds a pointer to.
  CacheHome home;
  base::FakeClock clock{base::Time::Now()};
  // The App is handed this same object, while tests that make their own LensService pass a copy of
  // it and can change that copy freely.
  std::shared_ptr<LensOptions> opt = std::make_shared<LensOptions>();
  std::unique_ptr<apitest::FakeEnv> env;

  // Port 1 on the loopback address keeps a download attempt on this machine, where it fails; tests
  // that need a working download pass a local site and its CA.
  explicit Env(bool withBase = true, const std::string& archive = "https://127.0.0.1:1/version_2.tar.bz2",
               const std::string& ca = "", FocalEstimator est = {}) {
    opt->estimate = std::move(est);
    // The archive must be in place before the first lens request. Its modification time is the
    // real present and the fake clock starts there too, so it counts as fresh and no download is
    // tried.
    if (withBase) {
      fs::create_directories(fs::path(home.file()).parent_path());
      pack(home.file(), {{"base.xml", baseDoc()}});
    }
    opt->archive = archive;
    opt->caFile = ca;
    Seams s;
    s.clock = &clock;
    s.lens = opt;
    env = std::make_unique<apitest::FakeEnv>("Lens roll", std::move(s));
    // "135" is the format that gives 36 × 24 mm, the frame size expected wherever a lens is
    // applied through this roll.
    env->lib().UpdateRoll(env->rollId, [](library::Roll& r) { r.format = "135"; });
  }
  library::Library& lib() { return env->lib(); }
  App& app() { return env->app(); }
  const std::string& rollId() const { return env->rollId; }
  http::Recorder get(const std::string& t) { return env->fx->call("GET", t); }
  http::Recorder post(const std::string& t, const std::string& body) { return env->fx->call("POST", t, body); }

  // A frame of roll (the fixture's by default) with a 200×150 picture.
  library::Frame frame(const std::string& roll = "") {
    // The stored file holds only the text "bytes", which is no image. The picture is registered
    // with the fake service under the frame's raw path, and that is how reading the frame can
    // succeed.
    auto f = lib().AddFrame(roll.empty() ? rollId() : roll, "import", {{"a.jpg", "bytes", "", 0, false}});
    auto pic = imgproc::NewRGB(200, 150);
    env->fake.put(lib().RawPath(f, f.files[0].name), *pic);
    return f;
  }
  library::Frame setParams(const std::string& id, const std::function<void(neg::Params&)>& fn) {
    return lib().UpdateFrame(id, [&](library::Frame& f) {
      fn(f.params);
      return false;
    });
  }
  // Only the path is built here. The folder doesn't exist at first, and tests that want user
  // lenses create it themselves, so the case of a missing folder is covered as well.
  std::string userDir() { return lib().Root + "/lenses"; }
};

// The search reply read back through the same JSON records the server uses, so the tests compare
// lenses and counts as values instead of searching the text.
struct LensListReply {
  std::vector<lensdb::Lens> lenses;
  std::vector<lensdb::Count> makers, mounts;
  std::string source, userDir;
  static const json::Record<LensListReply>& JSONRecord() {
    static const json::Record<LensListReply> r("LensListReply", {
        json::Field("lenses", &LensListReply::lenses),
        json::Field("makers", &LensListReply::makers),
        json::Field("mounts", &LensListReply::mounts),
        json::Field("source", &LensListReply::source),
        json::Field("userDir", &LensListReply::userDir),
    });
    return r;
  }
};

LensListReply listOf(const http::Recorder& rec) {
  LensListReply r;
  json::Unmarshal(rec.BodyText(), r);
  return r;
}

// The database's date appears in the source text as a local calendar date with padded month and
// day, so the expected text is built in local time too.
std::string today(const base::Time& t) {
  auto d = t.Local();
  return base::Sprintf("%04d-%02d-%02d", d.Year(), d.Month(), d.Day());
}

// ----- Pure rules -----

TEST(LensFormat, Table) {
  // Several rows spell one size in different ways: "6x4,5" and "  645 " both give 56 × 41.5, "6 ×
  // 7" and "120-67" both 69 × 56. "135-pano" has to be recognised before plain "135", or it would
  // come out as 36 × 24 instead of 65 × 24. The width is never below the height, whichever way
  // round the text puts the numbers: "4x5" gives 120 × 95 and "10x8" gives 245 × 195.
  struct {
    const char* format;
    double w, h;
  } cases[] = {
      {"XPan", 65, 24},   {"x-pan", 65, 24},  {"135-pano", 65, 24}, {"6x4,5", 56, 41.5}, {"6 × 7", 69, 56},
      {"120-67", 69, 56}, {"6*9", 84, 56},    {"", 0, 0},           {"135", 36, 24},     {"half", 24, 18},
      {"Half frame", 24, 18}, {"4x5", 120, 95}, {"5X7", 170, 120},  {"10x8", 245, 195},  {"110", 17, 13},
      {"120-66", 56, 56}, {"6x17", 168, 56},  {"35mm", 36, 24},     {"disc", 0, 0},      {"  645 ", 56, 41.5},
  };
  for (const auto& c : cases) {
    auto [w, h] = formatMM(c.format);
    EXPECT_EQ(w, c.w) << c.format;
    EXPECT_EQ(h, c.h) << c.format;
  }
}

TEST(LensFocal, LadderEndsAtTheLongest) {
  lensdb::DB db;
  db.ParseXML(doc(lensXML("Canon", "Canon EF 24-105mm f/4L IS USM", 24, 105)), "t.xml");
  ASSERT_EQ(db.Lenses.size(), 1u);
  auto ladder = focalLadder(*db.Lenses[0], 5.6, {36, 24});
  ASSERT_GE(ladder.size(), 3u);
  EXPECT_EQ(ladder.front().Focal, 24);
  EXPECT_EQ(ladder.back().Focal, 105);
  // The last rung is left out because its step is cut short. From 24 mm the rungs run 24.72, 25.46
  // and so on; 49 steps reach about 102.1 mm, and the next would be about 105.2, past the end of
  // the zoom.
  for (size_t i = 1; i + 1 < ladder.size(); ++i) EXPECT_DOUBLE_EQ(ladder[i].Focal, ladder[i - 1].Focal * 1.03);
  // Proves that no rung is missing before the end: one more 3 % step from the second-last rung
  // must overshoot 105 mm.
  EXPECT_GT(ladder[ladder.size() - 2].Focal * 1.03, 105);
  for (const auto& c : ladder) {
    // Each rung holds a full lens record made for its own focal length, so the estimator can use a
    // candidate without going back to the database.
    EXPECT_EQ(c.Lens.Focal, c.Focal);
    EXPECT_EQ(c.Lens.Aperture, 5.6);
    EXPECT_EQ((c.Lens.FrameMM), (std::array<double, 2>{36, 24}));
  }
}

TEST(LensDB, IdsOfRecipeLenses) {
  lensdb::DB db;
  db.ParseXML(doc(lensXML("Sigma", "Sigma 18-35mm", 18, 35, true, "Sigma SA", 1.5)), "t.xml");
  ASSERT_EQ(db.Lenses[0]->ID, "Sigma|Sigma 18-35mm|1.5");
  neg::Lens l = db.Lenses[0]->Profile(20, 0);
  // Compares pointers: the lookup must return the database's own shared lens, found by rebuilding
  // the id from the record's maker, model and calibration crop.
  EXPECT_EQ(dbLens(db, &l), db.Lenses[0]);
  // Without a crop no id can be formed, so the lookup gives null although maker and model still
  // match a lens.
  l.CalCrop = 0;
  EXPECT_EQ(dbLens(db, &l), nullptr);
  EXPECT_EQ(dbLens(db, nullptr), nullptr);
}

// ----- The database service -----

TEST(LensService, SearchLimitsAndSource) {
  Env e;
  // Limits that are zero, negative, unreadable, too large for an integer or above the accepted
  // maximum fall back to 40. A limit of 5000 is thus not cut down to the maximum, which would
  // return all 53 lenses as 1000 does. "%2B7" decodes to "+7" and counts as 7.
  struct {
    const char* query;
    size_t want;
  } cases[] = {
      {"", 40}, {"?limit=0", 40}, {"?limit=5000", 40}, {"?limit=abc", 40}, {"?limit=-3", 40},
      {"?limit=5", 5}, {"?limit=%2B7", 7}, {"?limit=99999999999999999999", 40}, {"?limit=1000", 53}, {"?q=24-105", 1}, {"?maker=Sigma", 1}, {"?q=nothing-like-it", 0},
  };
  for (const auto& c : cases) {
    auto rec = e.get(std::string("/api/lenses") + c.query);
    ASSERT_EQ(rec.Code(), 200) << c.query << rec.BodyText();
    EXPECT_EQ(listOf(rec).lenses.size(), c.want) << c.query;
    if (c.want == 0) {
      // An empty result has to be written as an empty list. The decoded reply can't show this,
      // since a null or absent field could leave the vector empty too, so the raw text is
      // searched.
      EXPECT_NE(rec.BodyText().find("\"lenses\":[]"), std::string::npos);
    }
  }
  auto r = listOf(e.get("/api/lenses?q=24-105"));
  ASSERT_EQ(r.lenses.size(), 1u);
  EXPECT_EQ(r.lenses[0].ID, "Canon|Canon EF 24-105mm f/4L IS USM|1");
  // The source text counts the whole database, not the single lens the search found.
  EXPECT_EQ(r.source, "lensfun database (" + today(base::Time::Now()) + "), 53 lenses");
  EXPECT_EQ(r.userDir, e.userDir());
  ASSERT_EQ(r.makers.size(), 3u);
  // The maker counts aren't narrowed by the search text: the query matched one Canon lens, yet
  // Canon counts 2 and Pentax 50.
  EXPECT_EQ(r.makers[0], (lensdb::Count{"Canon", 2}));
  EXPECT_EQ(r.makers[1], (lensdb::Count{"Pentax", 50}));
  auto sigma = listOf(e.get("/api/lenses?maker=Sigma"));
  // Mounts, on the other hand, do follow the chosen maker: with Sigma only its one mount is left.
  ASSERT_EQ(sigma.mounts.size(), 1u);
  EXPECT_EQ(sigma.mounts[0], (lensdb::Count{"Sigma SA", 1}));
}

TEST(LensService, UserLensesReplaceInPlaceAndChangeTheSignature) {
  Env e;
  // A service of the test's own, next to the App's, so its signatures and merges can be compared
  // without going through a route.
  LensService svc(e.app(), *e.opt);
  const std::string sig0 = svc.userLensSig();
  // While the folder doesn't exist the signature is just its path, so adding the first file is
  // already a change.
  EXPECT_EQ(sig0, e.userDir());
  fs::create_directories(e.userDir());
  // Same maker, model and crop as a base lens, with another mount; a new
  // lens; a broken file that is skipped; a file that isn't XML by name.
  testutil::writeFile(e.userDir() + "/b.xml", doc(lensXML("Canon", "Canon EF 50mm f/1.8", 50, 50, true, "Mine")) +
                                                  "");
  testutil::writeFile(e.userDir() + "/a.xml", doc(lensXML("Zeiss", "Zeiss Planar 80mm", 80, 80, true, "Hasselblad V")));
  testutil::writeFile(e.userDir() + "/c.xml", "<lensdatabase><lens>");
  testutil::writeFile(e.userDir() + "/notes.txt", "x");
  const std::string sig1 = svc.userLensSig();
  // b.xml was written first, yet a.xml leads: the files are taken in name order, so the signature
  // doesn't depend on the order in which the folder lists them.
  EXPECT_TRUE(sig1.starts_with(e.userDir() + "|a.xml ")) << sig1;
  EXPECT_NE(sig1.find("|b.xml "), std::string::npos);
  EXPECT_EQ(sig1.find("notes.txt"), std::string::npos);

  MergedLenses m = svc.lenses();
  // 53 base lenses and the new Zeiss make 54. The user's Canon 50 mm has the id of a base lens and
  // takes its place, and the broken c.xml adds nothing.
  ASSERT_EQ(m.db->Lenses.size(), 54u);
  EXPECT_EQ(m.db->Lenses[1]->ID, "Canon|Canon EF 50mm f/1.8|1");
  // The user's lens replaces the base one whole: the mounts aren't joined, so "Canon EF" is gone.
  EXPECT_EQ(m.db->Lenses[1]->Mounts, std::vector<std::string>{"Mine"});
  EXPECT_EQ(m.db->Lenses[1]->Source, "b.xml");
  EXPECT_EQ(m.db->Lenses.back()->Model, "Zeiss Planar 80mm");
  // Both user lenses count as the user's own, including the one that replaced a base lens, while
  // the base is still given as 53. The two numbers therefore add up to 55, not to the 54 lenses in
  // the merged database.
  EXPECT_EQ(m.text, "lensfun database (" + today(base::Time::Now()) + "), 53 lenses, and 2 of your own from " +
                        e.userDir());
  // Reused while nothing changed; a touched file gives a new signature and
  // a new merge.
  EXPECT_EQ(svc.lenses().db, m.db);
  // The content stays the same and the time moves backwards, so a difference in the modification
  // time is enough; it needn't be newer.
  setMtime(e.userDir() + "/a.xml", base::Time::Now().Add(std::chrono::hours(-1)));
  EXPECT_NE(svc.userLensSig(), sig1);
  // m still owns the earlier merge, so a new database can't land at the same address and the
  // pointers differ exactly when a rebuild took place.
  EXPECT_NE(svc.lenses().db, m.db);
}

TEST(LensService, WithoutABase) {
  // With neither a cached archive nor an address that answers, both ways to a base database fail.
  Env e(false);
  auto rec = e.get("/api/lenses");
  EXPECT_EQ(rec.Code(), 502);
  const std::string err = apitest::errorOf(rec);
  EXPECT_TRUE(err.starts_with("couldn't get the lens database (")) << err;
  EXPECT_TRUE(err.ends_with("); put lensfun XML files in " + e.userDir() + " to use your own")) << err;
  EXPECT_NE(err.find("127.0.0.1"), std::string::npos) << err;  // the download's failure

  // Own lenses serve alone.
  fs::create_directories(e.userDir());
  testutil::writeFile(e.userDir() + "/a.xml", doc(lensXML("Zeiss", "Zeiss Planar 80mm", 80, 80)));
  // The same App now answers, though its last request failed: user files are looked at again on
  // each request, so adding one takes effect without a restart.
  auto r = listOf(e.get("/api/lenses"));
  ASSERT_EQ(r.lenses.size(), 1u);
  EXPECT_TRUE(r.source.starts_with("1 lenses from " + e.userDir() + " (lensfun's database couldn't be downloaded: "))
      << r.source;
}

TEST(LensService, DamagedCacheFileIsDeleted) {
  Env e(false);
  fs::create_directories(fs::path(e.home.file()).parent_path());
  // Starts with bzip2's own signature, so only real unpacking shows the damage. The file is newly
  // written, so its age is no reason to replace it.
  testutil::writeFile(e.home.file(), "BZh9 not really");
  LensService svc(e.app(), *e.opt);
  // The load fails and the download that could replace the file fails as well, so no database is
  // left to return.
  EXPECT_THROW(svc.lensBase(), base::Error);
  // The unreadable file must go, or later calls would find a fresh-looking cache file and try to
  // load it again.
  EXPECT_FALSE(fs::exists(e.home.file()));
}

// ----- Resolving and applying -----

TEST(LensApply, RequestErrors) {
  Env e;
  const auto f = e.frame();
  // An empty error means the text comes from the JSON reader and only has to be there. The apply
  // rows separate the two things a request needs: a lens without a target and a target without a
  // lens each get their own message. A maker of blanks counts as no maker, and an unknown roll is
  // a 404 rather than a 400.
  struct {
    const char* route;
    std::string body;
    int code;
    std::string error;
  } cases[] = {
      {"/api/lenses/profile", R"({"id":"Nope|Nope|1"})", 400, "no such lens in the database"},
      {"/api/lenses/profile", R"({"maker":"  ","model":""})", 400,
       "choose a lens, or enter its name or a manual correction"},
      {"/api/lenses/apply", R"({"maker":"Canon"})", 400, "say which frames or roll"},
      {"/api/lenses/apply", R"({"frames":[")" + f.id + R"("]})", 400,
       "choose a lens, or enter its name or a manual correction"},
      {"/api/lenses/apply", R"({"maker":"Canon","roll":"no-such-roll"})", 404, "no such roll"},
      {"/api/lenses/apply", R"({"frames":"x"})", 400, ""},
      {"/api/lenses/profile", "{", 400, ""},
  };
  for (const auto& c : cases) {
    auto rec = e.post(c.route, c.body);
    EXPECT_EQ(rec.Code(), c.code) << c.body << rec.BodyText();
    if (!c.error.empty()) {
      EXPECT_EQ(apitest::errorOf(rec), c.error) << c.body;
    }
    if (c.error.empty()) {
      EXPECT_FALSE(apitest::errorOf(rec).empty()) << c.body;
    }
  }
  // A manual amount alone is a lens.
  auto rec = e.post("/api/lenses/profile", R"({"manualDist":0.05})");
  EXPECT_EQ(rec.Code(), 200) << rec.BodyText();
}

TEST(LensApply, ProfileTakesTheRollsFrameSize) {
  Env e;
  auto r6 = e.env->fx->roll("Medium");
  e.lib().UpdateRoll(r6.id, [](library::Roll& r) { r.format = "6x7"; });
  const auto f = e.frame(r6.id);
  // The frame size comes from the request's targets: with neither roll nor frames it stays 0 × 0,
  // a roll gives its own format, and a frame alone leads to the roll it belongs to, here the 6x7
  // one.
  struct {
    std::string body;
    std::array<double, 2> frameMM;
  } cases[] = {
      {R"({"id":"Canon|Canon EF 24-105mm f/4L IS USM|1","focal":50,"aperture":8})", {0, 0}},
      {R"({"id":"Canon|Canon EF 24-105mm f/4L IS USM|1","roll":")" + e.rollId() + R"("})", {36, 24}},
      {R"({"maker":" Canon ","model":"EF 85","frames":[")" + f.id + R"("]})", {69, 56}},
  };
  for (const auto& c : cases) {
    auto rec = e.post("/api/lenses/profile", c.body);
    ASSERT_EQ(rec.Code(), 200) << rec.BodyText();
    neg::Lens l;
    json::Unmarshal(rec.BodyText(), l);
    EXPECT_EQ(l.FrameMM, c.frameMM) << c.body;
  }
  neg::Lens l;
  json::Unmarshal(e.post("/api/lenses/profile", cases[0].body).BodyText(), l);
  EXPECT_EQ(l.Focal, 50);
  EXPECT_EQ(l.Aperture, 8);
  // The request named only an id, a focal length and an aperture; the zoom range and the
  // distortion model must come from the database.
  EXPECT_EQ((l.Zoom), (std::array<double, 2>{24, 105}));
  EXPECT_FALSE(l.DistModel.empty());
  json::Unmarshal(e.post("/api/lenses/profile", cases[2].body).BodyText(), l);
  // The maker was sent as " Canon ", so the blanks around it are trimmed before it is stored.
  EXPECT_EQ(l.Maker, "Canon");
  EXPECT_EQ(l.Model, "EF 85");
}

struct ApplyReplyT {
  int64_t frames = 0;
  std::shared_ptr<const neg::Lens> lens;
  static const json::Record<ApplyReplyT>& JSONRecord() {
    static const json::Record<ApplyReplyT> r("ApplyReplyT", {
        json::Field("frames", &ApplyReplyT::frames),
        json::Field("lens", &ApplyReplyT::lens),
    });
    return r;
  }
};

TEST(LensApply, GatesDuplicatesAndClear) {
  Env e;
  // Three starting points for the gate: only a crop, a crop that covers the whole picture, and a
  // gate already set.
  const auto cropped = e.frame(), whole = e.frame(), gated = e.frame();
  e.setParams(cropped.id, [](neg::Params& p) { p.Crop = {0.1, 0.1, 0.8, 0.8}; });
  e.setParams(whole.id, [](neg::Params& p) { p.Crop = {0, 0, 1, 1}; });
  e.setParams(gated.id, [](neg::Params& p) { p.Gate = {0.2, 0.2, 0.5, 0.5}; });
  // Read after the preparations above, which are updates of their own, so the difference later is
  // the work of the apply request alone.
  const auto revBefore = e.lib().Frame(cropped.id)->rev;
  // Listed twice and on the roll: updated once.
  auto rec = e.post("/api/lenses/apply", R"({"maker":"Canon","model":"EF 85","frames":[")" + cropped.id + R"(",")" +
                                             cropped.id + R"(","nope"],"roll":")" + e.rollId() + R"("})");
  ASSERT_EQ(rec.Code(), 200) << rec.BodyText();
  ApplyReplyT out;
  json::Unmarshal(rec.BodyText(), out);
  // The list names one frame twice and one that doesn't exist, and the roll adds all three frames,
  // the first of them again. Counting each existing frame once gives 3, and the unknown id is
  // passed over without an error.
  EXPECT_EQ(out.frames, 3);
  ASSERT_TRUE(out.lens);
  EXPECT_EQ(out.lens->FrameMM, (std::array<double, 2>{36, 24}));
  // A single revision step proves that the frame was written once, not merely counted once.
  EXPECT_EQ(e.lib().Frame(cropped.id)->rev, revBefore + 1);
  struct {
    std::string id;
    imgproc::Rect gate;
  } gates[] = {
      {cropped.id, {0.1, 0.1, 0.8, 0.8}}, {whole.id, {0, 0, 1, 1}}, {gated.id, {0.2, 0.2, 0.5, 0.5}}};
  for (const auto& g : gates) {
    auto f = e.lib().Frame(g.id);
    ASSERT_TRUE(f->params.Lens);
    EXPECT_EQ(f->params.Lens->Model, "EF 85");
    // A frame without a gate takes its crop as the gate when a lens is applied (0.1 and 0.8 for
    // the first), while a gate already set is kept (0.2 and 0.5 for the last).
    EXPECT_EQ(f->params.Gate.X, g.gate.X);
    EXPECT_EQ(f->params.Gate.W, g.gate.W);
  }
  ASSERT_TRUE(e.lib().Roll(e.rollId())->defaults.Lens);

  rec = e.post("/api/lenses/apply", R"({"clear":true,"roll":")" + e.rollId() + R"("})");
  ASSERT_EQ(rec.Code(), 200);
  // After decoding, an absent lens and a null one look alike, so the raw text is checked for an
  // explicit null.
  EXPECT_NE(rec.BodyText().find("\"lens\":null"), std::string::npos) << rec.BodyText();
  EXPECT_FALSE(e.lib().Roll(e.rollId())->defaults.Lens);
  for (const auto& g : gates) {
    auto f = e.lib().Frame(g.id);
    EXPECT_FALSE(f->params.Lens);
    EXPECT_EQ(f->params.Gate.W, g.gate.W);  // gates stay
  }
}

// ----- Downloading -----

TEST(LensDownload, FromALocalSite) {
  if (!testing::haveSiteTools()) GTEST_SKIP() << "openssl or python3 missing";
  testing::HttpsSite site;
  ASSERT_NE(site.port, 0) << site.log();
  pack(site.root + "/good.tar.bz2", {{"a.xml", baseDoc()}});
  // One lens against 53: the count alone tells which archive a service has loaded.
  pack(site.root + "/other.tar.bz2", {{"a.xml", doc(lensXML("Canon", "Canon EF 50mm f/1.8", 50, 50))}});
  {
    std::string good = testutil::readFile(site.root + "/good.tar.bz2");
    // Half of a good archive begins correctly and breaks off, as an interrupted transfer would, so
    // it can be refused only by reading it through.
    testutil::writeFile(site.root + "/cut.tar.bz2", good.substr(0, good.size() / 2));
    fs::copy_file(std::string(PELORIN_SOURCE_DIR) + "/testdata/lensdb/bomb-one.tar.bz2", site.root + "/bomb.tar.bz2");
  }
  // The site has a CA of its own, which has to be passed along or the TLS check would refuse it.
  Env e(false, site.base() + "/r-https/serve.tar.bz2", site.ca);
  // The address stays the same throughout; the test changes what the site offers by copying
  // another archive over this file.
  const std::string served = site.root + "/serve.tar.bz2";
  fs::copy_file(site.root + "/good.tar.bz2", served);

  // The first use downloads, through a redirect, and keeps the archive.
  auto r = listOf(e.get("/api/lenses"));
  EXPECT_EQ(r.source, "lensfun database (" + today(base::Time::Now()) + "), 53 lenses");
  ASSERT_TRUE(fs::exists(e.home.file()));
  // The cache keeps the downloaded bytes as they came, not a repacked form.
  EXPECT_EQ(testutil::readFile(e.home.file()), testutil::readFile(served));
  EXPECT_EQ(fs::status(e.home.file()).permissions() & fs::perms::all, fs::perms(0644));
  // A leftover temporary file would mean the rename into place hadn't happened.
  EXPECT_FALSE(fs::exists(e.home.file() + ".tmp"));

  // Older than 30 days: a cut or oversized download keeps the old file, and
  // the next attempt waits 5 minutes.
  const std::string goodBytes = testutil::readFile(e.home.file());
  for (const char* bad : {"cut.tar.bz2", "bomb.tar.bz2"}) {
    // A new service for each round has nothing in memory and no recorded failure, so it starts
    // from the cache file and tries the download at once.
    LensService svc(e.app(), *e.opt);
    // Only the fake clock moves. The file keeps its real modification time and so appears more
    // than 31 days old, past the 30-day limit.
    e.clock.Advance(std::chrono::hours(24 * 31) + std::chrono::minutes(10));
    fs::copy_file(site.root + "/" + bad, served, fs::copy_options::overwrite_existing);
    auto base = svc.lensBase();
    // The bad download must not cost the user the database: the outdated file is still used, with
    // its 53 lenses.
    EXPECT_EQ(base->Lenses.size(), 53u) << bad;
    // Builds a merge on the old base now, so that the later check shows a rebuild caused by the
    // new base and not simply a first merge.
    const auto mergedBefore = svc.lenses().db;
    EXPECT_EQ(mergedBefore->Lenses.size(), 53u) << bad;
    EXPECT_EQ(testutil::readFile(e.home.file()), goodBytes) << bad;
    // Within 5 minutes no new attempt, even with a good archive waiting.
    fs::copy_file(site.root + "/other.tar.bz2", served, fs::copy_options::overwrite_existing);
    e.clock.Advance(std::chrono::minutes(4));
    // Four minutes after the failure the wait still holds. A download now would have succeeded and
    // shown one lens.
    EXPECT_EQ(svc.lensBase()->Lenses.size(), 53u) << bad;
    EXPECT_EQ(testutil::readFile(e.home.file()), goodBytes) << bad;
    // After them it is fetched.
    e.clock.Advance(std::chrono::minutes(2));
    // Four and two minutes make six, past the five-minute wait, so the waiting archive is fetched
    // and replaces the old base.
    EXPECT_EQ(svc.lensBase()->Lenses.size(), 1u) << bad;
    // The merged database follows the new base, the user files unchanged.
    EXPECT_EQ(svc.lenses().db->Lenses.size(), 1u) << bad;
    // Back to the good one for the next round.
    fs::copy_file(site.root + "/good.tar.bz2", e.home.file(), fs::copy_options::overwrite_existing);
  }

  // Statuses other than 200 and plain http are failures.
  struct {
    // Besides a missing file, the rows cover a redirect from https to plain http and a plain http
    // address given directly. An empty err accepts whatever message the client gives.
    std::string address;
    std::string err;
  } fails[] = {
      {site.base() + "/missing.tar.bz2", site.base() + "/missing.tar.bz2: 404 Not Found"},
      {site.base() + "/r-http/good.tar.bz2", ""},
      {"http://127.0.0.1:" + std::to_string(site.port) + "/good.tar.bz2", ""},
  };
  for (const auto& f : fails) {
    // Copied from the working options, with the site's CA, so the address is the only reason left
    // for the call to fail.
    LensOptions o = *e.opt;
    o.archive = f.address;
    testutil::TempDir d;
    try {
      downloadLensfun(base::Background(), d / "x/cache.tar.bz2", o);
      // Reached only when the call returns without throwing, which is itself the failure here.
      ADD_FAILURE() << f.address;
    } catch (const base::Error& err) {
      if (!f.err.empty()) {
        EXPECT_EQ(std::string(err.what()), f.err);
      }
    }
    // The cache folder didn't exist before the call either; after a failure there must be no
    // archive at the path.
    EXPECT_FALSE(fs::exists(d / "x/cache.tar.bz2"));
  }
}

// The Debian package of the Lensfun database, packed by GNU tar and served
// by the local site: the first search downloads it. Its lens count is
// xmlstarlet's count of <lens> elements less the lenses the database drops:
// repeats of an id already read (the first one wins) and lenses without a
// model or crop factor, which lensids.py (an independent xml.etree reader)
// leaves out. The lenses found for "24-105" are those lensfind.py picks.
TEST(LensRealData, DownloadAndSearch) {
  const auto files = lensdb::testing::DebianFiles();
  if (files.empty()) GTEST_SKIP() << "the Lensfun database (liblensfun-data-v1) is not installed";
  if (!testing::haveSiteTools() || !testutil::haveTool("xmlstarlet")) GTEST_SKIP() << "openssl, python3 or xmlstarlet missing";
  testing::HttpsSite site;
  ASSERT_NE(site.port, 0) << site.log();
  std::string names, paths;
  for (const auto& f : files) {
    // tar gets bare names, relative to its -C folder, while the checking tools are given full
    // paths.
    names += " " + lensdb::testing::BaseName(f);
    paths += " " + f;
  }
  ASSERT_EQ(testutil::run("tar -C " + lensdb::testing::DebianFolder() + " -cjf " + site.root + "/db.tar.bz2" + names), 0);

  int xmlCount = 0;
  for (const auto& f : files) {
    xmlCount += std::atoi(testutil::output("xmlstarlet sel -t -v 'count(/lensdatabase/lens)' " + f).c_str());
  }
  const std::string ids = testutil::output("/usr/bin/python3 " + std::string(PELORIN_SOURCE_DIR) +
                                           "/src/lensdb/testing/lensids.py" + paths);
  int counted = 0, kept = 0;
  std::istringstream in(ids);
  for (std::string line; std::getline(in, line);) {
    // The number is the last word of a "count" line, so anything between, such as a path, doesn't
    // matter. Each "id" line stands for one lens that is kept.
    if (line.starts_with("count ")) counted += std::atoi(line.substr(line.rfind(' ') + 1).c_str());
    if (line.starts_with("id ")) ++kept;
  }
  // Two independent readers must agree on the number of lens elements before either is used to
  // judge the service.
  ASSERT_EQ(counted, xmlCount);
  // A floor, so that a nearly empty installation or a script without output can't make the
  // comparisons below agree on nothing.
  ASSERT_GT(kept, 1000);

  Env e(false, site.base() + "/db.tar.bz2", site.ca);
  // The default of 40 could cut the list short; the higher limit lets the whole set of matches be
  // compared.
  auto rec = e.get("/api/lenses?q=24-105&limit=1000");
  ASSERT_EQ(rec.Code(), 200) << rec.BodyText();
  auto r = listOf(rec);
  EXPECT_EQ(r.source, base::Sprintf("lensfun database (%s), %d lenses", today(base::Time::Now()), int64_t(kept)));
  EXPECT_EQ(r.source, base::Sprintf("lensfun database (%s), %d lenses", today(base::Time::Now()),
                                    int64_t(xmlCount - (counted - kept))));
  EXPECT_EQ(testutil::readFile(e.home.file()), testutil::readFile(site.root + "/db.tar.bz2"));

  std::vector<std::string> got;
  for (const auto& l : r.lenses) got.push_back(l.ID);
  // The service's search order isn't under test; sorting makes the comparison one of sets.
  std::sort(got.begin(), got.end());
  std::string want = testutil::output("/usr/bin/python3 " + std::string(PELORIN_SOURCE_DIR) +
                                      "/src/server/testdata/lensfind.py 24-105" + paths);
  std::string gotText;
  for (const auto& id : got) gotText += id + "\n";
  EXPECT_EQ(gotText, want);
  // Two empty lists would be equal too, so a minimum number of matches is asked for.
  EXPECT_GE(got.size(), 5u);
}

// ----- Focal-length estimation -----

constexpr const char* kZoom = "Canon|Canon EF 24-105mm f/4L IS USM|1";

// An estimator that answers est (found when ok) and runs during() first.
FocalEstimator fakeEstimator(neg::FocalEstimate est, bool ok, std::function<void()> during = {}) {
  // The captures are copies, since the returned function is called long after the arguments here
  // are gone. What during itself refers to must still be alive then.
  return [=](const imgproc::RGBPtr&, const std::vector<neg::FocalCandidate>& c, const neg::Params&) {
    // A fatal assertion would need a function that returns void, so this check is the kind that
    // reports and goes on.
    EXPECT_FALSE(c.empty());
    if (during) during();
    return std::pair{est, ok};
  };
}

neg::FocalEstimate estimate(double focal, double lo, double hi, int lines) {
  neg::FocalEstimate e;
  e.Focal = focal;
  e.Lo = lo;
  e.Hi = hi;
  e.Lines = lines;
  return e;
}

TEST(LensFocal, OneFrame) {
  Env e;
  // Serves only to load the database. It is passed into each later call, so all cases work with
  // the same lenses.
  LensService probe(e.app(), *e.opt);
  auto db = probe.lenses().db;
  auto zoomAt = [&](double focal) {
    auto l = std::make_shared<neg::Lens>(db->ByID(kZoom)->Profile(focal, 8));
    l->FrameMM = {36, 24};
    // Together with the frame size this marks the record: neither comes from the database profile,
    // so both would be lost if the estimate built a new record instead of carrying them over.
    l->ManualVig = 0.2;
    return l;
  };
  // An estimate changes the focal length only when the present one lies outside its range. 50 lies
  // within 49.6 to 52 and stays, though the best value is 51; 50 lies below 51 to 55, so 53 is
  // taken. The notes round to whole millimetres, so 49.6 appears as 50.
  struct {
    const char* name;
    double focal;  // of the recipe's lens
    neg::FocalEstimate est;
    bool ok;
    double wantFocal;
    bool changed;
    std::string note;
  } cases[] = {
      {"kept inside the range", 50, estimate(51, 49.6, 52, 5), true, 50, false, "50-52 mm (from 5 straight lines)"},
      {"taken outside", 50, estimate(53, 51, 55, 1), true, 53, true, "51-55 mm (from 1 straight line)"},
      {"no lines, focal kept", 50, estimate(0, 0, 0, 1), false, 50, false, "no clear straight lines to measure: kept 50 mm"},
      {"no lines, no focal", 0, estimate(0, 0, 0, 0), false, 0, false, "no clear straight lines to measure"},
  };
  for (const auto& c : cases) {
    const auto f = e.frame();
    auto was = zoomAt(c.focal);
    // Set on the record itself, so the case doesn't depend on which focal length Profile picks
    // when given 0.
    if (c.focal == 0) was->Focal = 0;
    e.setParams(f.id, [&](neg::Params& p) {
      p.Lens = was;
      // The crop is needed: without one the frame is turned away with the note to analyse it
      // first, and nothing is measured.
      p.Crop = {0.1, 0.1, 0.8, 0.8};
    });
    LensOptions o = *e.opt;
    o.estimate = fakeEstimator(c.est, c.ok);
    // The estimator is part of a service's options, fixed when it is made, so each case needs a
    // service of its own.
    LensService svc(e.app(), o);
    FocalResult r = svc.estimateFocal(*db, f.id);
    EXPECT_EQ(r.Note, c.note) << c.name;
    EXPECT_EQ(r.Focal, c.wantFocal) << c.name;
    EXPECT_EQ(r.Changed, c.changed) << c.name;
    EXPECT_EQ(r.Lines, c.est.Lines) << c.name;
    EXPECT_EQ(r.Index, f.index) << c.name;
    auto now = e.lib().Frame(f.id)->params.Lens;
    if (c.ok) {
      EXPECT_EQ(r.Lo, c.est.Lo);
      EXPECT_EQ(now->Focal, c.wantFocal) << c.name;
      // The note is written whenever lines were found, even if the focal length stayed as it was.
      EXPECT_EQ(now->FocalNote, "estimated from the frame: " + c.est.String()) << c.name;
      EXPECT_EQ(now->ManualVig, 0.2);
      EXPECT_EQ(now->FrameMM, was->FrameMM);
    } else {
      // Compares the whole record by value: without a result not a single field may change.
      EXPECT_EQ(*now, *was) << c.name;
    }
  }

  // Changed by the user while measuring: left alone.
  const auto f = e.frame();
  e.setParams(f.id, [&](neg::Params& p) {
    p.Lens = zoomAt(35);
    p.Crop = {0.1, 0.1, 0.8, 0.8};
  });
  LensOptions o = *e.opt;
  o.estimate = fakeEstimator(estimate(70, 68, 72, 4), true, [&] {
    // Plays the user's part: the lens goes from 35 to 40 mm while the estimator is running, after
    // the frame's lens was read and before the result is stored.
    e.setParams(f.id, [&](neg::Params& p) { p.Lens = zoomAt(40); });
  });
  LensService svc(e.app(), o);
  FocalResult r = svc.estimateFocal(*db, f.id);
  EXPECT_EQ(r.Note, "the lens was changed while measuring: left as it is");
  EXPECT_EQ(r.Focal, 0);
  // The estimate was 70, so writing it over the user's choice would show here.
  EXPECT_EQ(e.lib().Frame(f.id)->params.Lens->Focal, 40);
}

TEST(LensFocal, SkipNotes) {
  Env e;
  LensService svc(e.app(), *e.opt);
  auto db = svc.lenses().db;
  // An empty lensId leaves the frame without a lens, and crop false leaves it not analysed, so
  // each case can lack exactly one thing.
  auto set = [&](const std::string& id, const std::string& lensId, bool crop) {
    e.setParams(id, [&](neg::Params& p) {
      if (!lensId.empty()) {
        p.Lens = std::make_shared<neg::Lens>(db->ByID(lensId)->Profile(0, 0));
      }
      if (crop) p.Crop = {0.1, 0.1, 0.8, 0.8};
    });
  };
  // The first three rows have a crop, so only the lens can be the reason. The last has a usable
  // zoom and lacks only the crop.
  struct {
    std::string lens;
    bool crop;
    std::string note;
  } cases[] = {
      {"", true, "no lens chosen"},
      {"Canon|Canon EF 50mm f/1.8|1", true, "a prime lens: nothing to estimate"},
      {"Sigma|Sigma 18-35mm f/1.8 DC HSM|1.5", true, "the lens's profile has no distortion data to measure with"},
      {kZoom, false, "analyse the frame first (Auto), so Pelorin AI knows where the picture is"},
  };
  for (const auto& c : cases) {
    const auto f = e.frame();
    set(f.id, c.lens, c.crop);
    EXPECT_EQ(svc.estimateFocal(*db, f.id).Note, c.note);
  }
  const auto f = e.frame();
  e.setParams(f.id, [](neg::Params& p) {
    auto l = std::make_shared<neg::Lens>();
    l->Maker = "Nobody";
    l->Model = "Typed";
    // A crop above 0 lets the id "Nobody|Typed|1" be formed, so the lookup itself has to fail. The
    // frame has no crop rectangle either, which shows that the profile is checked before the
    // picture's position.
    l->CalCrop = 1;
    p.Lens = l;
  });
  EXPECT_EQ(svc.estimateFocal(*db, f.id).Note, "the lens has no profile in the database");
  FocalResult none = svc.estimateFocal(*db, "no-such");
  EXPECT_EQ(none.Note, "no such frame");
  // Focal, lo and hi are left out when 0, while index, lines and changed are written even then.
  EXPECT_EQ(json::Marshal(none), R"({"frame":"no-such","index":0,"lines":0,"changed":false,"note":"no such frame"})");
}

// Waits until the job with that id is finished (the list is polled; the
// job's thread always finishes it).
Job finishedJob(App& a, int64_t id) {
  // 6000 rounds of 10 ms give the job at least a minute before the test gives up.
  for (int i = 0; i < 6000; ++i) {
    for (const auto& j : a.Jobs().snapshot()) {
      if (j.id == id && j.finished) return j;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ADD_FAILURE() << "job " << id << " never finished";
  // An empty job lets the caller run on to its own checks, which then fail, instead of hanging the
  // test.
  return {};
}

// The number stays 0 when the reply holds no job, which the callers can tell from a real one.
struct JobReplyT {
  int64_t job = 0;
  static const json::Record<JobReplyT>& JSONRecord() {
    static const json::Record<JobReplyT> r("JobReplyT", {json::Field("job", &JobReplyT::job)});
    return r;
  }
};

// Three frames of the fixture's roll, the first two with the zoom at 50 mm.
std::vector<library::Frame> threeFrames(Env& x) {
  std::vector<library::Frame> fs3 = {x.frame(), x.frame(), x.frame()};
  LensService probe(x.app(), *x.opt);
  auto db = probe.lenses().db;
  // The third frame is left without a lens on purpose: it is the one a roll-wide run has to skip.
  for (size_t i = 0; i < 2; ++i) {
    x.setParams(fs3[i].id, [&](neg::Params& p) {
      p.Lens = std::make_shared<neg::Lens>(db->ByID(kZoom)->Profile(50, 0));
      p.Crop = {0.1, 0.1, 0.8, 0.8};
    });
  }
  return fs3;
}

TEST(LensFocal, Route) {
  Env x(true, "https://127.0.0.1:1/version_2.tar.bz2", "", fakeEstimator(estimate(60, 58, 62, 3), true));
  auto fs3 = threeFrames(x);
  const std::string a = fs3[0].id, b = fs3[1].id, c = fs3[2].id;
  // Empty lists.
  for (const std::string& body : {std::string("{}"), R"({"frames":[")" + a + R"("],"except":[")" + a + R"("]})"}) {
    auto rec = x.post("/api/lenses/estimate", body);
    EXPECT_EQ(rec.Code(), 400) << body;
    // Both bodies end with no frames: the first names none, and the second excludes the only one
    // it names.
    EXPECT_EQ(apitest::errorOf(rec), "say which frames or roll");
  }
  EXPECT_EQ(x.post("/api/lenses/estimate", R"({"frames":1})").Code(), 400);
  // One frame after repeats and exceptions: answered at once.
  auto rec = x.post("/api/lenses/estimate", R"({"frames":[")" + a + R"(",")" + a + R"("],"roll":")" + x.rollId() +
                                                R"(","except":[")" + b + R"(",")" + c + R"("]})");
  ASSERT_EQ(rec.Code(), 200) << rec.BodyText();
  // The first frame held 50 mm, outside 58 to 62, so 60 is taken and reported. The list, the roll
  // and the exceptions come down to this one frame, so the answer holds results instead of a job
  // number.
  EXPECT_NE(rec.BodyText().find(R"({"results":[{"frame":")" + a + R"(","index":1,"focal":60)"), std::string::npos)
      << rec.BodyText();

  // The roll: a job of three frames, one without a lens.
  rec = x.post("/api/lenses/estimate", R"({"roll":")" + x.rollId() + R"("})");
  ASSERT_EQ(rec.Code(), 200) << rec.BodyText();
  JobReplyT jr;
  json::Unmarshal(rec.BodyText(), jr);
  ASSERT_GT(jr.job, 0);
  Job j = finishedJob(x.app(), jr.job);
  EXPECT_EQ(j.kind, "lens");
  EXPECT_EQ(j.total, 3);
  EXPECT_EQ(j.done, 3);
  // The first frame already has 60 mm from the request before and keeps it, yet still counts as
  // estimated, as the second does. With the lensless third the numbers add up to the total of 3.
  EXPECT_EQ(j.title, "Focal lengths: 2 estimated, 0 without clear straight lines (kept as they were), 1 skipped (see the list)");
  ASSERT_EQ(j.output.size(), 3u);
  std::vector<std::string> lines = j.output;
  // Sorting frees the checks from the order in which the job reports its frames.
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines[2], "#3: no lens chosen");
  EXPECT_TRUE(lines[0].starts_with("#1: 58-62 mm")) << lines[0];
}

TEST(LensFocal, PanicEndsTheJob) {
  // Atomic because the estimator runs on the job's thread, and declared before x so that it
  // outlives the App whose estimator refers to it.
  std::atomic<int> calls{0};
  Env x(true, "https://127.0.0.1:1/version_2.tar.bz2", "",
        [&](const imgproc::RGBPtr&, const std::vector<neg::FocalCandidate>&,
            const neg::Params&) -> std::pair<neg::FocalEstimate, bool> {
          ++calls;
          // A standard exception rather than a base::Error; the job has to catch it and report it
          // as an internal error, since an exception leaving a thread would end the process.
          throw std::runtime_error("estimator broke");
        });
  threeFrames(x);
  auto rec = x.post("/api/lenses/estimate", R"({"roll":")" + x.rollId() + R"("})");
  ASSERT_EQ(rec.Code(), 200) << rec.BodyText();
  JobReplyT jr;
  json::Unmarshal(rec.BodyText(), jr);
  Job j = finishedJob(x.app(), jr.job);
  EXPECT_EQ(j.error, "internal error: estimator broke");
  // The frame that failed isn't counted as done, and the title stays the one the job began with,
  // because the summary belongs to a completed run.
  EXPECT_EQ(j.done, 0);
  EXPECT_EQ(j.title, "Estimating focal lengths of 3 frames");
  // Two frames have the zoom and could be measured, so a second call would show that the job went
  // on after the failure.
  EXPECT_EQ(calls.load(), 1);  // the frames after it are not estimated
}

}  // namespace
}  // namespace pelorin::server
