/*
 * Drives the update check, its routes, its timed worker and the release download against a local
 * HTTPS server whose manifests are signed with a freshly made Ed25519 key. A test publishes a
 * payload, hands site address, key and CA to the code through UpdateOptions, either in a Fixture's
 * Seams or straight to fetchManifest and download, and compares exact error texts, the recorded
 * status or the files left on disk. Injected clocks stand in for minutes and hours; the short real
 * sleeps give other threads time to act. Tests that need the server skip when its tools are
 * missing.
 */
#include "server/updater.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "base/clock.h"
#include "base/json.h"
#include "base/sha256.h"
#include "base/testing/testutil.h"
#include "server/fetch.h"
#include "server/testing/apitest.h"
#include "server/testing/httpsite.h"

namespace pelorin::server {
namespace {

namespace fs = std::filesystem;
using apitest::Fixture;

bool haveTools() { return testing::haveSiteTools(); }

// The local HTTPS site with its own test CA, and a signing key made with the
// openssl tool.
struct Site : testing::HttpsSite {
  // The initializer may use dir because the base struct is built before this member.
  std::string signKey = dir / "sign.pem";
  update::PublicKey pub;

  Site() {
    fs::create_directories(root + "/download");
    EXPECT_EQ(testutil::run("openssl genpkey -algorithm ed25519 -out " + signKey + " > /dev/null 2>&1"), 0);
    std::string der = testutil::output("openssl pkey -in " + signKey + " -pubout -outform DER 2>/dev/null");
    EXPECT_EQ(der.size(), 44u);
    // An Ed25519 public key in DER form is 44 bytes: a 12-byte header, then the 32 raw key bytes
    // that PublicKey holds. With any other length pub stays empty, since counting 32 back from the
    // end of a shorter string would be undefined.
    if (der.size() == 44) pub.assign(der.end() - 32, der.end());
    EXPECT_NE(port, 0) << log();
  }

  // A signed manifest file for a release payload.
  std::string manifest(const std::string& payload) {
    // The openssl tool signs a file, so the payload goes to disk first. Exactly the same bytes
    // then go into Signed; one differing byte would make the signature check fail. With -rawin the
    // tool takes the message itself, not a digest made beforehand.
    testutil::writeFile(dir / "payload", payload);
    std::string sig = testutil::output("openssl pkeyutl -sign -rawin -inkey " + signKey + " -in " + (dir / "payload"));
    update::Signed s;
    s.payload.assign(payload.begin(), payload.end());
    s.signature.assign(sig.begin(), sig.end());
    return base::json::Marshal(s);
  }
  // Each call replaces the manifest published before. The file name carries no processor, so a
  // release for the wrong one shows only in the payload's platform.
  void publish(const std::string& payload) { testutil::writeFile(root + "/download/latest-linux.json", manifest(payload)); }

  // siteBase is separate from the server's own address so that a case can add a path that
  // redirects or fails, such as base() + "/r-http".
  UpdateOptions options(const std::string& siteBase) const {
    UpdateOptions o;
    o.version = "1.0.12";
    o.site = siteBase;
    o.keys = {pub};
    o.caFile = ca;
    return o;
  }
};

std::string release(const std::string& version, const std::string& platform, const std::string& url = "https://x/y",
                    const std::string& product = "pelorin") {
  // The arguments go into the JSON unescaped, so they must not hold quotes or backslashes. The
  // tests that publish this text never download the release, so digest and size need not match a
  // file.
  return R"({"product":")" + product + R"(","version":")" + version +
         R"(","date":"2026-12-01T10:00:00Z","platform":")" + platform + R"(","url":")" + url +
         R"(","sha256":"00","size":1})";
}

// The port must go without cutting an IPv6 address at its own colons: "[::1]:5" gives "::1",
// brackets dropped as well. The platform uses the release names, so an x86-64 machine must say
// "amd64" and not "x86_64".
TEST(Update, HostsAndPlatform) {
  EXPECT_EQ(siteHost("https://example.com:8443/base/"), "example.com");
  EXPECT_EQ(siteHost("https://127.0.0.1:5"), "127.0.0.1");
  EXPECT_EQ(siteHost("https://[::1]:5/x"), "::1");
  EXPECT_TRUE(platformName().starts_with("linux-"));
  EXPECT_NE(platformName(), "linux-x86_64");
}

TEST(Update, CheckAgainstALocalSite) {
  if (!haveTools()) GTEST_SKIP() << "openssl or python3 missing";
  Site site;
  ASSERT_NE(site.port, 0);
  const std::string plat = platformName();
  // The cases with an empty payload point at paths that fail by themselves, so the manifest left
  // over from the case before does not matter to them. A redirect to plain http gives the same
  // text as a closed port.
  struct {
    const char* name;
    std::string siteBase;
    std::string payload;  // published when not empty
    std::string err;      // "" for success
  } cases[] = {
      {"good", site.base() + "/", release("1.0.13", plat), ""},
      {"through an https redirect", site.base() + "/r-https", release("v1.1.0-rc1", plat), ""},
      {"other platform", site.base(), release("1.0.13", "linux-riscv64"), "the published update is for linux-riscv64"},
      {"other product", site.base(), release("1.0.13", plat, "https://x/y", "other"),
       "the update information isn't signed by Pelorin AI"},
      {"bad version", site.base(), release("1.2.3.4", plat), "update: bad version \"1.2.3.4\""},
      {"404", site.base() + "/missing", "", "the update server answered HTTP 404"},
      {"2 MiB", site.base() + "/big", "", "the update information couldn't be read"},
      {"redirect to http", site.base() + "/r-http", "", "couldn't reach 127.0.0.1 to check for updates"},
      {"closed port", "https://127.0.0.1:1", "", "couldn't reach 127.0.0.1 to check for updates"},
  };
  // Every case builds a new Fixture, so no status carries over from one to the next.
  for (const auto& c : cases) {
    if (!c.payload.empty()) site.publish(c.payload);
    Seams s;
    s.update = site.options(c.siteBase);
    Fixture f(std::move(s));
    // A failed check reports twice: CheckUpdate throws the text, and the status keeps the same
    // text. It also counts as a check, so "checked" is set on failure too, while "latest" appears
    // only after a success.
    std::string err = testutil::errorText([&] { f.app->CheckUpdate(base::Background()); });
    EXPECT_EQ(err, c.err) << c.name;
    UpdateStatus st = f.app->updateStatus();
    EXPECT_TRUE(st.checked.has_value()) << c.name;
    EXPECT_EQ(st.error, c.err) << c.name;
    EXPECT_EQ(st.latest.has_value(), c.err.empty()) << c.name;
    EXPECT_EQ(st.available, c.err.empty()) << c.name;
  }

  // A manifest signed by a key the build doesn't trust.
  site.publish(release("1.0.13", plat));
  UpdateOptions o = site.options(site.base());
  // The key has the right length but the wrong value, so it is the signature check that has to
  // refuse the manifest.
  o.keys = {update::PublicKey(32, 7)};
  EXPECT_EQ(testutil::errorText([&] { fetchManifest(base::Background(), site.base() + "/download/latest-linux.json", o); }),
            "the update information isn't signed by Pelorin AI");
  // Without the test CA the site's certificate is not trusted.
  o = site.options(site.base());
  // With no extra CA only the system's CAs count, and they do not know the one made for this test.
  // The failed TLS handshake is reported with the text for an unreachable host.
  o.caFile.clear();
  EXPECT_EQ(testutil::errorText([&] { fetchManifest(base::Background(), site.base() + "/download/latest-linux.json", o); }),
            "couldn't reach 127.0.0.1 to check for updates");
}

TEST(Update, FailedCheckKeepsTheLatestRelease) {
  if (!haveTools()) GTEST_SKIP() << "openssl or python3 missing";
  Site site;
  ASSERT_NE(site.port, 0);
  site.publish(release("1.0.13", platformName()));
  Seams s;
  s.update = site.options(site.base());
  Fixture f(std::move(s));
  auto first = f.call("POST", "/api/update/check");
  EXPECT_EQ(first.Code(), 200);
  // The second manifest is newer but for another platform, so the check fails after an earlier one
  // succeeded. The route still answers 200 with the problem in the status, and 1.0.13 must survive
  // as the latest release.
  site.publish(release("1.0.14", "linux-riscv64"));
  auto second = f.call("POST", "/api/update/check");
  EXPECT_EQ(second.Code(), 200);
  UpdateStatus st = f.app->updateStatus();
  ASSERT_TRUE(st.latest);
  EXPECT_EQ(st.latest->version, "1.0.13");
  EXPECT_EQ(st.error, "the published update is for linux-riscv64");
  // This system has no installation step.
  auto inst = f.call("POST", "/api/update/install");
  EXPECT_EQ(inst.Code(), 409);
  EXPECT_EQ(apitest::errorOf(inst), "on this system, download the new version from 127.0.0.1");
  // keys_unsorted keeps the order in which the fields were written, so both the set and the order
  // are checked. "error" is there because the second check failed; "installing" and "progress" are
  // absent because they are false and 0.
  if (testutil::haveTool("jq")) {
    testutil::writeFile(site.dir / "st.json", second.BodyText());
    EXPECT_EQ(testutil::output("jq -c keys_unsorted " + (site.dir / "st.json")),
              R"(["version","latest","available","checked","error","auto","canInstall","enabled"])"
              "\n");
    EXPECT_EQ(testutil::output("jq -c '.latest | keys_unsorted' " + (site.dir / "st.json")),
              R"(["product","version","date","platform","url","sha256","size"])"
              "\n");
  }
}

TEST(Update, RoutesWithoutASite) {
  Seams s;
  UpdateOptions o;
  // A version other than "dev" is not enough: with no site, Enabled() is false.
  o.version = "1.0.12";
  s.update = o;
  Fixture f(std::move(s));
  // This refusal comes before anything is recorded, unlike a failed check, so the status below
  // still has no "checked" and no "error".
  EXPECT_EQ(testutil::errorText([&] { f.app->CheckUpdate(base::Background()); }),
            "this build doesn't check for updates");
  const std::string idle = R"({"version":"1.0.12","available":false,"auto":true,"canInstall":false,"enabled":false})"
                           "\n";
  EXPECT_EQ(f.call("GET", "/api/update").BodyText(), idle);
  EXPECT_EQ(f.call("POST", "/api/update/check").BodyText(), idle);  // nothing recorded
  auto off = f.call("POST", "/api/update", R"({"auto":false})");
  EXPECT_EQ(off.Code(), 200);
  EXPECT_NE(off.BodyText().find(R"("auto":false)"), std::string::npos);
  // The API calls the setting "auto", but the config file stores it as "check".
  EXPECT_NE(testutil::readFile(f.configPath()).find("\"check\": false"), std::string::npos);
  // Broken JSON and a value of the wrong type are both the caller's mistake, so both answer 400.
  EXPECT_EQ(f.call("POST", "/api/update", "{").Code(), 400);
  EXPECT_EQ(f.call("POST", "/api/update", R"({"auto":"yes"})").Code(), 400);
  auto inst = f.call("POST", "/api/update/install");
  EXPECT_EQ(inst.Code(), 409);
  // The config folder becomes a file: saving fails.
  testutil::run("rm -rf " + (f.dir / "config") + " && touch " + (f.dir / "config"));
  EXPECT_EQ(f.call("POST", "/api/update", R"({"auto":true})").Code(), 500);
  // Cfg is guarded by cfgMu. The setting was switched off above and the failed save must not
  // switch it on in memory, or the running program would disagree with its file.
  std::lock_guard lock(f.app->cfgMu);
  EXPECT_FALSE(f.app->Cfg.Updates.CheckOn());
}

TEST(Update, QuitAfter300ms) {
  base::FakeClock clock;
  Seams s;
  s.clock = &clock;
  Fixture f(std::move(s));
  // Atomic because the quit runs on a thread of its own while the test reads the count.
  std::atomic<int> quits{0};
  f.app->Quit = [&] { quits++; };
  EXPECT_EQ(f.call("POST", "/api/quit").BodyText(), "{\"ok\":true}\n");
  // Let the quit thread reach its sleep, then move the clock.
  for (int i = 0; i < 50; ++i) usleep(2000);
  // One millisecond short of the delay. A sleep begun only after this step would still have its
  // full 300 ms to go, and the last millisecond below would not end it.
  clock.Advance(std::chrono::milliseconds(299));
  // Real time for a quit that came too early to show up before the count is read.
  usleep(20000);
  EXPECT_EQ(quits, 0);
  clock.Advance(std::chrono::milliseconds(1));
  // Polls for at most 1 s (200 times 5 ms) and leaves early once the quit has come.
  for (int i = 0; i < 200 && quits == 0; ++i) usleep(5000);
  EXPECT_EQ(quits, 1);
}

// The HTTPS client's own contract.
TEST(Update, FetchClient) {
  if (!haveTools()) GTEST_SKIP() << "openssl or python3 missing";
  Site site;
  ASSERT_NE(site.port, 0);
  testutil::writeFile(site.root + "/ten", "0123456789");
  FetchOptions o;
  o.userAgent = "Pelorin/1.0.12";
  o.caFile = site.ca;
  Fetched ua = Fetch(base::Background(), site.base() + "/ua", o);
  EXPECT_EQ(ua.status, 200);
  EXPECT_EQ(ua.body, "Pelorin/1.0.12");
  // An HTTP error status is a result, not an exception; FetchFailed is for requests that get no
  // usable answer.
  Fetched missing = Fetch(base::Background(), site.base() + "/missing/x", o);
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.statusLine, "404 Not Found");
  EXPECT_EQ(missing.body, "");
  Fetched moved = Fetch(base::Background(), site.base() + "/r-https/ten", o);
  EXPECT_EQ(moved.body, "0123456789");
  EXPECT_EQ(moved.finalURL, site.base() + "/ten");
  // The file has 10 bytes, so a limit of 4 returns "0123" and sets cut instead of throwing. The
  // limit stays in o for the requests below.
  o.limit = 4;
  Fetched cut = Fetch(base::Background(), site.base() + "/ten", o);
  EXPECT_TRUE(cut.cut);
  EXPECT_EQ(cut.body, "0123");
  // Plain http is never spoken, not even as the first address.
  EXPECT_THROW(Fetch(base::Background(), "http://127.0.0.1:" + std::to_string(site.port) + "/ten", o), FetchFailed);
  // An ended context stops the request.
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // The context has ended before Fetch is called, so the call has to notice this itself.
  cancel();
  EXPECT_THROW(Fetch(ctx, site.base() + "/big/x", o), FetchFailed);
}

// The "update" worker on the injected clock: first check 60 s after start,
// then every 24 h, skipped while "auto" is off.
TEST(Update, WatcherTiming) {
  base::FakeClock clock;
  // Declared before the fixture, like the clock, so both still exist while the fixture is torn
  // down. The worker adds to it from its own thread.
  std::atomic<int> passes{0};
  Seams s;
  s.clock = &clock;
  // Other workers report their passes here too, so the name is compared.
  s.onPass = [&](std::string_view w) {
    if (w == "update") passes++;
  };
  UpdateOptions o;
  o.version = "1.0.12";
  o.site = "https://127.0.0.1:1";  // nothing listens: each check fails fast and is recorded
  s.update = o;
  Fixture f(std::move(s));
  // Gives the worker real time to set its next timer; an Advance made before that would not count
  // towards it.
  auto settle = [] { usleep(50000); };
  // Waits at most 2 s (400 times 5 ms) for the first recorded check, and returns an empty value
  // when none came.
  auto waitChecked = [&] {
    for (int i = 0; i < 400 && !f.app->updateStatus().checked; ++i) usleep(5000);
    return f.app->updateStatus().checked;
  };
  settle();
  // 59 s is one second too early, so nothing may be recorded; the next second completes the 60.
  clock.Advance(std::chrono::seconds(59));
  settle();
  EXPECT_FALSE(f.app->updateStatus().checked);
  clock.Advance(std::chrono::seconds(1));
  auto first = waitChecked();
  ASSERT_TRUE(first);
  EXPECT_EQ(f.app->updateStatus().error, "couldn't reach 127.0.0.1 to check for updates");

  ASSERT_EQ(f.call("POST", "/api/update", R"({"auto":false})").Code(), 200);
  settle();
  clock.Advance(std::chrono::hours(24));
  for (int i = 0; i < 400 && passes < 2; ++i) usleep(5000);
  // A further wait after the second pass, so that a check wrongly started would have time to
  // change the recorded time.
  settle();
  EXPECT_EQ(passes, 2);  // the worker woke ...
  EXPECT_TRUE(f.app->updateStatus().checked->Equal(*first));  // ... and skipped the check
}

// Downloads into a private folder; a wrong size leaves nothing behind.
TEST(Update, Download) {
  if (!haveTools()) GTEST_SKIP() << "openssl or python3 missing";
  Site site;
  ASSERT_NE(site.port, 0);
  const std::string bytes = testutil::randomBytes(3 << 20, 5);
  testutil::writeFile(site.root + "/rel.bin", bytes);
  testutil::TempDir tmp;
  // The new folder is made under $TMPDIR. Pointing that at an empty folder lets entries() count
  // whatever a download leaves behind.
  setenv("TMPDIR", tmp.path().c_str(), 1);
  UpdateOptions o = site.options(site.base());
  auto entries = [&] {
    int n = 0;
    for ([[maybe_unused]] auto& e : fs::directory_iterator(tmp.path())) ++n;
    return n;
  };
  // The "longer" case announces one byte less and gives the digest of just that prefix. A download
  // that stopped at the announced size would match, so only the one extra byte taken shows the
  // difference. In the "shorter" case the digest is right and the size alone must cause the
  // refusal.
  struct {
    const char* name;
    std::string url;
    int64_t size;
    std::string sha;
    std::string err;
  } cases[] = {
      {"exact", site.base() + "/rel.bin", int64_t(bytes.size()), base::SHA256Hex(bytes), ""},
      {"one byte longer than announced", site.base() + "/rel.bin", int64_t(bytes.size()) - 1,
       base::SHA256Hex(bytes.substr(0, bytes.size() - 1)),
       "the downloaded update doesn't match its signature; it wasn't installed"},
      {"one byte shorter than announced", site.base() + "/rel.bin", int64_t(bytes.size()) + 1, base::SHA256Hex(bytes),
       "the downloaded update doesn't match its signature; it wasn't installed"},
      {"404", site.base() + "/nothing.bin", 5, "00", "the download answered HTTP 404"},
      {"no answer", "https://127.0.0.1:1/x", 5, "00", "couldn't download the update"},
  };
  base::FakeClock clock;
  for (const auto& c : cases) {
    update::Release r;
    r.version = "1.0.13";
    r.url = c.url;
    r.size = c.size;
    r.sha256 = c.sha;
    std::string path;
    // path is set only when download returns, so it is used only in the success case. The empty
    // progress function is allowed.
    std::string err = testutil::errorText([&] { path = download(base::Background(), r, o, clock, nullptr); });
    EXPECT_EQ(err, c.err) << c.name;
    if (c.err.empty()) {
      EXPECT_EQ(testutil::readFile(path), bytes);
      struct stat st {}, dst {};
      ASSERT_EQ(stat(path.c_str(), &st), 0);
      ASSERT_EQ(stat(fs::path(path).parent_path().c_str(), &dst), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u);
      EXPECT_EQ(dst.st_mode & 0777, 0700u);
      // After a success the folder belongs to the caller. Removing it here lets the same count of
      // 0 hold for every case.
      fs::remove_all(fs::path(path).parent_path());
    }
    EXPECT_EQ(entries(), 0) << c.name;
  }
  unsetenv("TMPDIR");
}

// A clock that moves 300 ms every time it is read, so the download's
// progress is due at every other piece.
struct SteppingClock : base::Clock {
  std::mutex mu;
  base::Time t = base::Time::Date(2026, 1, 1, 0, 0, 0, 0);
  base::Time Now() override {
    std::lock_guard lock(mu);
    // Reports are at least 500 ms apart: one reading after a report 300 ms have passed, too few,
    // and after two readings 600 ms, enough.
    t = t.Add(std::chrono::milliseconds(300));
    return t;
  }
  // Timers set on this clock never fire, so code under test must not wait on it.
  void Schedule(std::shared_ptr<base::detail::TimerState>, base::Duration) override {}
};

TEST(Update, DownloadProgress) {
  if (!haveTools()) GTEST_SKIP() << "openssl or python3 missing";
  Site site;
  ASSERT_NE(site.port, 0);
  const std::string bytes = testutil::randomBytes(8 << 20, 9);
  testutil::writeFile(site.root + "/rel.bin", bytes);
  update::Release r;
  r.version = "1.0.13";
  r.url = site.base() + "/rel.bin";
  r.size = int64_t(bytes.size());
  r.sha256 = base::SHA256Hex(bytes);
  SteppingClock clock;
  std::vector<double> shares;
  std::string path = download(base::Background(), r, site.options(site.base()), clock,
                              [&](double p) { shares.push_back(p); });
  fs::remove_all(fs::path(path).parent_path());
  ASSERT_FALSE(shares.empty());
  // Each share must be larger than the one before, so reporting the same progress twice fails as
  // well.
  for (size_t i = 0; i < shares.size(); ++i) {
    EXPECT_GT(shares[i], 0);
    EXPECT_LE(shares[i], 1);
    if (i > 0) {
      EXPECT_GT(shares[i], shares[i - 1]);
    }
  }
}

// The download's system calls, seen by strace (on the test's own thread,
// where the download runs): a private 0700 folder and an
// exclusive open that refuses links.
TEST(Update, DownloadSyscalls) {
  // The traced child runs the same program with this variable set, so the test can never start
  // itself again.
  if (std::getenv("PELORIN_UNDER_STRACE")) GTEST_SKIP() << "already traced";
  if (!haveTools() || !testutil::haveTool("strace")) GTEST_SKIP() << "strace missing";
  testutil::TempDir tmp;
  std::string self = fs::read_symlink("/proc/self/exe").string();
  std::string log = tmp / "trace";
  int rc = testutil::run("PELORIN_UNDER_STRACE=1 strace -qq -e trace=mkdir,openat -o " + log + " " + self +
                         " --gtest_filter=Update.Download > /dev/null 2>&1");
  // A failure with an empty trace means strace could not attach, as in some containers. A failure
  // with a trace is a real one and is caught below.
  if (rc != 0 && testutil::readFile(log).empty()) GTEST_SKIP() << "strace cannot trace here";
  EXPECT_EQ(rc, 0);
  std::string trace = testutil::readFile(log);
  // Compares text: grep prints "0" and a line break for no match, which sorts before "1", while
  // any count from 1 up, such as "12", sorts after it.
  EXPECT_TRUE(testutil::output("grep -cE 'mkdir\\(\".*/pelorin-update-[A-Za-z0-9]{6}\", 0700\\) = 0' " + log) >= "1")
      << trace.substr(0, 4000);
  EXPECT_NE(trace.find("PelorinAI-1.0.13-linux\", O_WRONLY|O_CREAT|O_EXCL|O_NOFOLLOW|O_CLOEXEC, 0600) = "),
            std::string::npos)
      << trace.substr(0, 4000);
}

}  // namespace
}  // namespace pelorin::server
