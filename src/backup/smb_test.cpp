// The SMB target against a real Samba server on a loopback port, started
// by the test as root with a throwaway configuration, and read back with
// smbclient.

#include "backup/smb.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "backup/backup.h"
#include "backup/testlib_test.h"
#include "base/error.h"
#include "base/format.h"
#include "base/testing/testutil.h"

namespace pelorin::backup {
namespace {

namespace fs = std::filesystem;
using testutil::errorText;
using testutil::TempDir;

// Whether something accepts connections on 127.0.0.1:port.
bool listening(int port) {
  // /dev/tcp is a feature of bash itself, hence the explicit bash. The exit status is 0 only if
  // the connection opens, and it closes again when bash exits.
  return testutil::run(base::Sprintf("bash -c 'exec 3<>/dev/tcp/127.0.0.1/%d' 2>/dev/null", port)) == 0;
}

// A Samba server of its own: smbd on 127.0.0.1:port (1445: SMB 2.02 or
// later, signing mandatory), one share "share" in a temporary folder, the
// user "u" with password "p" (mapped to root).
class Smbd {
 public:
  const int kPort;
  const std::string protocol;
  // Declared before share, whose initial value uses it, and removed after the destructor body,
  // when smbd has already ended.
  TempDir tmp;
  std::string share = tmp / "share";
  pid_t pid = -1;
  // Why the server can't be used; empty while all is well. Tests show it as their reason for
  // skipping.
  std::string why;

  explicit Smbd(int port = 1445,
                std::string proto = "server min protocol = SMB2_02\nserver signing = mandatory\n")
      : kPort(port), protocol(std::move(proto)) {
    if (::geteuid() != 0) {
      why = "smbd needs root";
      return;
    }
    if (!testutil::haveTool("/usr/sbin/smbd") || !testutil::haveTool("smbpasswd")) {
      why = "no Samba";
      return;
    }
    // Checked before the start, as otherwise a foreign server on the port would pass for this one
    // in the wait below.
    if (listening(kPort)) {
      why = base::Sprintf("port %d is taken", kPort);
      return;
    }
    const std::string t = tmp.path();
    for (const char* d : {"share", "pid", "lock", "state", "cache", "private", "ncalrpc", "log"}) {
      fs::create_directories(t + "/" + d);
    }
    // Lets the client log in as "u" while Samba uses the root account, the one smbpasswd gives a
    // password to below.
    testutil::writeFile(t + "/users.map", "root = u\n");
    testutil::writeFile(conf(),
                        "[global]\n"
                        "smb ports = " + std::to_string(kPort) + "\n" +
                        "bind interfaces only = yes\n"
                        "interfaces = 127.0.0.1\n" + protocol +
                        "server role = standalone server\n"
                        "map to guest = never\n"
                        "disable netbios = yes\n"
                        "load printers = no\n"
                        "printcap name = /dev/null\n"
                        "disable spoolss = yes\n"
                        "username map = " + t + "/users.map\n"
                        "pid directory = " + t + "/pid\n"
                        "lock directory = " + t + "/lock\n"
                        "state directory = " + t + "/state\n"
                        "cache directory = " + t + "/cache\n"
                        "private dir = " + t + "/private\n"
                        "ncalrpc dir = " + t + "/ncalrpc\n"
                        "passdb backend = tdbsam:" + t + "/private/passdb.tdb\n"
                        "log file = " + t + "/log/%m.log\n"
                        "[share]\n"
                        "path = " + share + "\n"
                        "read only = no\n");
    if (testutil::run("printf 'p\\np\\n' | smbpasswd -c " + conf() + " -s -a root >/dev/null 2>&1") != 0) {
      why = "smbpasswd failed";
      return;
    }
    pid = ::fork();
    // The child gets a process group of its own, so signals sent to the test's group, such as
    // Ctrl-C, don't reach it. If exec fails, _exit leaves without running the test program's own
    // clean-up.
    if (pid == 0) {
      ::setpgid(0, 0);
      const std::string c = conf();
      ::execl("/usr/sbin/smbd", "smbd", "--foreground", "--no-process-group", "-s", c.c_str(), "--debuglevel=0",
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    if (!testutil::eventually([this] { return listening(kPort); })) why = "smbd did not start";
  }
  ~Smbd() {
    if (pid > 0) {
      // A stopped process acts on SIGTERM only once it is continued, so without this waitpid could
      // block for ever after pause().
      resume();
      ::kill(pid, SIGTERM);
      int st = 0;
      ::waitpid(pid, &st, 0);
    }
  }
  std::string conf() const { return tmp / "smb.conf"; }
  bool ok() const { return pid > 0 && why.empty(); }
  // Stops (or resumes) smbd and the children serving connections.
  void pause() { signalAll(SIGSTOP); }
  void resume() { signalAll(SIGCONT); }
  Config config() const {
    Config c;
    c.Enabled = true;
    c.Mode = "smb";
    c.Server = base::Sprintf("127.0.0.1:%d", kPort);
    c.Share = "share";
    // The outer backslashes are deliberate: the tests look for the files under photos/backup, so
    // both have to be dropped.
    c.Dir = "\\photos\\backup\\";
    c.User = "u";
    c.Password = "p";
    return c;
  }

 private:
  void signalAll(int sig) {
    if (pid <= 0) return;
    // smbd serves each connection in a child process. Stopping only the parent would leave open
    // sessions answering, so the direct children are signalled too.
    const std::string kids = testutil::output(base::Sprintf("pgrep -P %d", static_cast<int>(pid)));
    std::istringstream in(kids);
    for (int k; in >> k;) ::kill(k, sig);
    ::kill(pid, sig);
  }
};

// One server is shared by all tests of this suite, so a test that pauses it or changes the global
// time-out has to undo that.
class SMB : public testing::Test {
 protected:
  static void SetUpTestSuite() { server = new Smbd(); }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }
  void SetUp() override {
    // The constructor doesn't throw when root rights, Samba or the port are lacking; the tests are
    // skipped with its reason instead.
    if (!server->ok()) GTEST_SKIP() << server->why;
  }
  static Smbd* server;
};
Smbd* SMB::server = nullptr;

TEST_F(SMB, RunCopiesToTheShare) {
  TempDir lib;
  fs::create_directories(lib / "cache");
  // 3 * 1048576 + 5 = 3145733 bytes, which isn't a multiple of the 1 MiB limit on a single library
  // write.
  const std::string raw = testutil::randomBytes(3 * (1 << 20) + 5, 3);
  testlib::put(lib.path(), "rolls/a/raw/001.CR3", raw);
  testlib::put(lib.path(), "rolls/a/roll.json", "{}");
  // The space and the percent sign must survive the URL escaping: the server has to see the plain
  // name, not "%20" or "%25".
  testlib::put(lib.path(), "name with space & %.txt", "odd");
  Backup b(lib.path(), "backup", server->config());
  b.Run(base::Background());
  EXPECT_EQ(b.Status().LastError, "");
  // One for each file put above; the empty cache folder adds nothing.
  EXPECT_EQ(b.Status().Done, 3);
  EXPECT_EQ(b.Pending(), 0);
  // Read back by Samba's own client, signed SMB3.
  TempDir out;
  ASSERT_EQ(testutil::run("smbclient //127.0.0.1/share -p 1445 -U u%p -m SMB3 -c 'get photos\\backup\\rolls\\a\\raw\\001.CR3 " +
                          out / "x" + "' >/dev/null 2>&1"),
            0);
  // The / operator binds more tightly than +, so out / "x" becomes a path before the command text
  // is joined.
  EXPECT_EQ(testutil::run("cmp -s " + out / "x" + " " + lib / "rolls/a/raw/001.CR3"), 0);
  EXPECT_EQ(testutil::readFile(server->share + "/photos/backup/name with space & %.txt"), "odd");
  EXPECT_FALSE(fs::exists(server->share + "/photos/backup/rolls/a/roll.json.part"));
}

TEST_F(SMB, TargetOperations) {
  auto r = dial(server->config());
  r->MkdirAll("ops/deep");
  // b exists before the rename, so Rename has to take the path that moves the old file aside.
  for (const auto& [rel, text] : {std::pair{"ops/deep/a", "new"}, std::pair{"ops/deep/b", "old"}}) {
    auto f = r->Create(rel);
    f->Write(testutil::bytesOf(text));
    f->Close();
  }
  r->Rename("ops/deep/a", "ops/deep/b");  // replaces, nothing left aside
  EXPECT_EQ(testutil::readFile(server->share + "/photos/backup/ops/deep/b"), "new");
  EXPECT_FALSE(fs::exists(server->share + "/photos/backup/ops/deep/a"));
  // The exact listing also proves that no "b.old-" copy with its random suffix is left.
  EXPECT_EQ(testutil::output("ls " + server->share + "/photos/backup/ops/deep"), "b\n");
  try {
    r->Open("ops/missing");
    ADD_FAILURE() << "no error";
  } catch (const base::Error& e) {
    EXPECT_TRUE(base::Is(e, base::ErrNotExist)) << e.what();
  }
  r->Remove("ops/deep/b");
  EXPECT_FALSE(fs::exists(server->share + "/photos/backup/ops/deep/b"));
  // The session as the server sees it: signed (and encrypted, which the
  // server offers).
  const std::string status = testutil::output("smbstatus -s " + server->conf() + " -b 2>&1");
  // The highest dialect allowed by the client's "SMB3" maximum, so negotiation should arrive
  // there.
  EXPECT_NE(status.find("SMB3_11"), std::string::npos) << status;
  // Which signing algorithm is agreed depends on both sides, so one of the three is enough.
  EXPECT_TRUE(status.find("AES-128-GMAC") != std::string::npos || status.find("AES-128-CMAC") != std::string::npos ||
              status.find("HMAC-SHA256") != std::string::npos)
      << status;
  // Closed only after smbstatus has run, since that lists sessions still connected.
  r->Close();
  // Must pass although the library folder doesn't exist, and must not leave its trial file on the
  // share.
  backup::Test("/nonexistent-library", server->config());
  EXPECT_FALSE(fs::exists(server->share + "/photos/backup/.pelorin-write-test"));
}

TEST_F(SMB, LoginMountAndConnectionErrors) {
  Config bad = server->config();
  bad.Password = "wrong";
  // rfind with position 0 can match only at the start, so this checks the prefix and leaves the
  // system's error text open. The second dial runs only if the check fails.
  EXPECT_EQ(errorText([&] { dial(bad); }).rfind("smb login: ", 0), 0u) << errorText([&] { dial(bad); });
  bad = server->config();
  bad.Share = "nosuch";
  EXPECT_EQ(errorText([&] { dial(bad); }).rfind("smb mount nosuch: ", 0), 0u) << errorText([&] { dial(bad); });
  bad = server->config();
  bad.User = "";
  bad.Password = "";
  EXPECT_NE(errorText([&] { dial(bad); }), "");  // no anonymous or guest session
  bad = server->config();
  bad.Server = "127.0.0.1:1";
  // This text comes from probe, before any SMB request, so it can be compared in full.
  EXPECT_EQ(errorText([&] { dial(bad); }), "dial tcp 127.0.0.1:1: connect: connection refused");
}

TEST_F(SMB, StoppedServerTimesOut) {
  // Set before Run, because the limit is read when the connection is made.
  setSMBTimeout(std::chrono::seconds(3));
  TempDir lib;
  for (int i = 0; i < 4; ++i) testlib::put(lib.path(), base::Sprintf("rolls/s/%d.jpg", i), "frame");
  Backup b(lib.path(), "backup", server->config());
  b.OnStatus = [&](Status st) {
    // Pauses the server when two files are done and the third is current, so the failure falls on
    // a known file: 0.jpg and 1.jpg are copied, 2.jpg isn't.
    if (st.Current == "rolls/s/2.jpg" && st.Done == 2) server->pause();
  };
  const std::string text = errorText([&] { b.Run(base::Background()); });
  // Resumed before the checks, since later tests use the same server.
  server->resume();
  setSMBTimeout(std::chrono::seconds(60));
  EXPECT_EQ(text.rfind("rolls/s/2.jpg: ", 0), 0u) << text;
  EXPECT_NE(text.find("timed out"), std::string::npos) << text;
  EXPECT_EQ(b.Status().Done, 2);
}

// A server that speaks only SMB1 is refused: no downgrade.
TEST(SMBPeer, SMB1OnlyServerIsRefused) {
  // Uses its own port, so it can run beside the suite's server on 1445.
  Smbd old(1447, "server min protocol = NT1\nserver max protocol = NT1\n");
  if (!old.ok()) GTEST_SKIP() << old.why;
  Config c = old.config();
  c.Server = "127.0.0.1:1447";
  const std::string text = errorText([&] { dial(c); });
  // The port accepts TCP, so probe passes and the refusal comes from the protocol negotiation,
  // reported as a login error.
  EXPECT_EQ(text.rfind("smb login: ", 0), 0u) << text;
}

// impacket's SMB server as a second peer (it signs SMB2 sessions): login,
// mount and a copy.
TEST(SMBPeer, ImpacketServer) {
  const std::string script = "/usr/share/doc/python3-impacket/examples/smbserver.py";
  if (!fs::exists(script)) GTEST_SKIP() << "no impacket";
  if (listening(1446)) GTEST_SKIP() << "port 1446 is taken";
  TempDir tmp;
  fs::create_directories(tmp / "share");
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execl("/usr/bin/python3", "python3", script.c_str(), "-smb2support", "-port", "1446", "-ip", "127.0.0.1",
            "-username", "u", "-password", "p", "share", (tmp / "share").c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_TRUE(testutil::eventually([] { return listening(1446); }));
  Config c;
  c.Mode = "smb";
  c.Server = "127.0.0.1:1446";
  // In capitals although the server is started with "share": SMB share names don't depend on case.
  c.Share = "SHARE";
  c.User = "u";
  c.Password = "p";
  c.Dir = "in";
  // Holds the error until the end, so that a failed copy still lets the server process be killed
  // and reaped before the checks.
  std::string text;
  TempDir lib;
  testlib::put(lib.path(), "rolls/a/raw/001.CR3", testutil::randomBytes(200000, 9));
  try {
    auto r = dial(c);
    r->MkdirAll("rolls/a/raw");
    upload(*r, lib / "rolls/a/raw/001.CR3", "rolls/a/raw/001.CR3");
    r->Close();
  } catch (const base::Error& e) {
    text = e.what();
  }
  Config wrong = c;
  wrong.Password = "x";
  // Has to run while the server is still up; otherwise the error would be a refused connection and
  // not a refused login.
  const std::string refused = errorText([&] { dial(wrong); });
  ::kill(pid, SIGTERM);
  int st = 0;
  ::waitpid(pid, &st, 0);
  EXPECT_EQ(text, "");
  EXPECT_EQ(testutil::run("cmp -s " + lib / "rolls/a/raw/001.CR3" + " " + tmp / "share/in/rolls/a/raw/001.CR3"), 0);
  EXPECT_EQ(refused.rfind("smb login: ", 0), 0u) << refused;
}

}  // namespace
}  // namespace pelorin::backup
