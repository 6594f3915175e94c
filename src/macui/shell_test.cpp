/*
 * Checks the mode decision, menu dispatch, icon file, alert command line and program lookup
 * without a real tray or dialog. Each test steers the code through its inputs: literal arguments,
 * temporary folders and environment variables that ScopedEnv restores. The menu test first calls
 * Run to fill the registry that MenuSelected reads, and the alert test puts a script in zenity's
 * place and reads back what it recorded. Environment changes reach the whole process, so these
 * tests must not run in parallel threads.
 */
#include "macui/shell.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <optional>
#include <thread>

#include "base/testing/testutil.h"

namespace pelorin::macui {
namespace {

// Sets an environment variable for one test and puts the old value back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The old value is copied because setenv or unsetenv may invalidate the pointer getenv
    // returned. An empty optional records that the variable was unset, which differs from set but
    // empty.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value == nullptr) {
      ::unsetenv(name);
    } else {
      ::setenv(name, value, 1);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// The rows show that either input is enough for desktop mode, while only an existing regular file
// fills the bundle path. "true" and "1 " fail because the flag is compared whole with "1".
TEST(Mode, DesktopFromAppImageOrLauncherFlag) {
  testutil::TempDir dir;
  std::string image = dir / "Pelorin.AppImage";
  testutil::writeFile(image, "x");
  struct Case {
    const char* appimage;
    const char* flag;
    std::string bundle;
    bool desktop;
  } cases[] = {
      {nullptr, nullptr, "", false},
      {image.c_str(), nullptr, image, true},
      {image.c_str(), "0", image, true},
      {"/no/such/file.AppImage", nullptr, "", false},
      {dir.path().c_str(), nullptr, "", false},  // a folder is no AppImage
      {"", nullptr, "", false},
      {nullptr, "1", "", true},
      {"/no/such/file.AppImage", "1", "", true},
      {nullptr, "true", "", false},
      {nullptr, "", "", false},
      {nullptr, "1 ", "", false},
  };
  for (const auto& c : cases) {
    Mode m = DecideFrom(c.appimage, c.flag);
    EXPECT_EQ(m.bundlePath, c.bundle) << (c.appimage ? c.appimage : "(unset)") << " " << (c.flag ? c.flag : "(unset)");
    EXPECT_EQ(m.desktop, c.desktop) << (c.appimage ? c.appimage : "(unset)") << " " << (c.flag ? c.flag : "(unset)");
  }
}

TEST(Menu, ActionsRunOnNewThreadsByTag) {
  // The test binary has no tray module beside it, so Run returns at once
  // with the registry set.
  std::promise<std::thread::id> opened, quitted, closed;
  // The separator takes up tag 1, so the last entry has tag 2. Its action differs from the quit
  // callback, which answers to -1.
  std::vector<MenuItem> items = {
      {"Open Pelorin AI", [&] { opened.set_value(std::this_thread::get_id()); }},
      {"", nullptr},
      {"Quit Pelorin AI", [&] { closed.set_value(std::this_thread::get_id()); }},
  };
  // items is passed by value, so Run moves from its own copy. The callbacks capture the promises
  // by reference, and the waits below keep those alive until the actions have reported.
  EXPECT_FALSE(macui::Run("Pelorin AI", nullptr, [&] { quitted.set_value(std::this_thread::get_id()); }, items));
  auto me = std::this_thread::get_id();
  EXPECT_TRUE(MenuSelected(0));
  EXPECT_TRUE(MenuSelected(2));
  EXPECT_TRUE(MenuSelected(-1));
  // The actions run on detached threads in no fixed order; the futures make the test wait for
  // each, with a limit of ten seconds.
  for (auto* p : {&opened, &closed, &quitted}) {
    auto f = p->get_future();
    ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_NE(f.get(), me);
  }
  // A separator, an index past the end and other negatives do nothing.
  for (int i : {1, 3, 100, -2}) EXPECT_FALSE(MenuSelected(i)) << i;
}

TEST(Icon, WrittenOnceIntoPrivateFolder) {
  testutil::TempDir runtime;
  ScopedEnv env("XDG_RUNTIME_DIR", runtime.path().c_str());
  // A folder left with loose permissions is made private again.
  ASSERT_EQ(::mkdir((runtime / "pelorin-ai").c_str(), 0755), 0);
  std::string path = WriteIcon();
  EXPECT_EQ(path, runtime / "pelorin-ai/pelorin-tray.png");
  struct stat st{}, dirSt{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  ASSERT_EQ(::stat((runtime / "pelorin-ai").c_str(), &dirSt), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(dirSt.st_mode & 0777, 0700u);
  auto bytes = IconPNG();
  EXPECT_EQ(testutil::readFile(path), std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  // Unchanged bytes are not written again.
  EXPECT_EQ(WriteIcon(), path);
  struct stat again{};
  ASSERT_EQ(::stat(path.c_str(), &again), 0);
  // Replacing the file through a rename would normally change its inode number, so an equal number
  // shows that the second call left the file alone.
  EXPECT_EQ(again.st_ino, st.st_ino);
  if (testutil::haveTool("identify")) {
    EXPECT_EQ(testutil::output("identify -format '%m %w %h %[channels]' '" + path + "'"), "PNG 36 36 srgba");
  }
}

TEST(Alert, RunsZenityWithTextsUnchanged) {
  testutil::TempDir dir;
  std::string log = dir / "argv";
  // A stand-in zenity that records each argument on a line of its own.
  testutil::writeFile(dir / "zenity", "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + log + "'\n");
  ASSERT_EQ(::chmod((dir / "zenity").c_str(), 0755), 0);
  // The temporary folder comes first, so the script is found ahead of an installed zenity.
  ScopedEnv path("PATH", (dir.path() + ":/usr/bin:/bin").c_str());
  // Quotes, tags, a variable, backticks and a backslash would each change if a shell or markup
  // parser handled the text.
  std::string msg = "Pelorin AI couldn't start: \"quoted\" <b>not bold</b> $HOME `x` \\ done.";
  {
    ScopedEnv d("DISPLAY", nullptr);
    ScopedEnv w("WAYLAND_DISPLAY", nullptr);
    EXPECT_FALSE(Alert("Pelorin AI", msg));
    EXPECT_FALSE(std::filesystem::exists(log));
  }
  // The script opens no display, so any non-empty value will do here.
  ScopedEnv d("DISPLAY", ":99");
  EXPECT_TRUE(Alert("Pelorin AI", msg));
  EXPECT_EQ(testutil::readFile(log), "--error\n--no-markup\n--title\nPelorin AI\n--text\n" + msg + "\n");
}

TEST(LookPath, FindsExecutablesOnPath) {
  testutil::TempDir dir;
  testutil::writeFile(dir / "tool", "#!/bin/sh\n");
  testutil::writeFile(dir / "plain", "");
  ASSERT_EQ(::chmod((dir / "tool").c_str(), 0755), 0);
  // The missing first folder shows that the search goes on to later elements.
  ScopedEnv path("PATH", ("/no/such:" + dir.path()).c_str());
  EXPECT_EQ(LookPath("tool"), dir / "tool");
  EXPECT_EQ(LookPath("plain"), "");
  EXPECT_EQ(LookPath("missing"), "");
  // This name holds a slash, so it is checked directly and PATH plays no part.
  EXPECT_EQ(LookPath(dir / "tool"), dir / "tool");
}

}  // namespace
}  // namespace pelorin::macui
