/*
 * Tests the folder browser by sending requests to its list and mkdir routes and comparing the
 * replies with a known tree on disk; the starting points are also tested by calling fsRoots
 * directly. FolderFixture builds that tree and points HOME at a folder of its own, so the default
 * listing is predictable. Its list helper checks the status and cache header and hands back parsed
 * JSON for the tests to examine. HOME and the umask belong to the whole process, so tests that
 * change them must not overlap with others in the same process.
 */
#include "server/folderapi.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "base/testing/testutil.h"
#include "http/url.h"
#include "server/testing/apitest.h"

namespace pelorin::server {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

void touch(const std::string& path) { std::ofstream(path) << "x"; }

// HOME points at a folder of the test while it lives.
class HomeAt {
 public:
  // The old value is copied into a string before setenv, since the pointer from getenv may not
  // survive the change.
  explicit HomeAt(const std::string& home) {
    if (const char* h = std::getenv("HOME")) saved_ = h;
    setenv("HOME", home.c_str(), 1);
  }
  ~HomeAt() {
    if (saved_) {
      setenv("HOME", saved_->c_str(), 1);
    } else {
      unsetenv("HOME");
    }
  }

 private:
  // Empty means HOME was not set at all, which the destructor restores with unsetenv rather than
  // by setting an empty value.
  std::optional<std::string> saved_;
};

// The member order matters: the base supplies dir, home is built from it, and homeAt needs home.
// Destruction runs backwards, so HOME is restored before the base goes away.
struct FolderFixture : apitest::Fixture {
  std::string tree = dir / "tree";
  std::string home = dir / "home";
  HomeAt homeAt{home};

  // tree/: folders b, A, c, .hidden, $RECYCLE.BIN, a link to A, a link
  // into nowhere; files scan.tif, SCAN.TIF, x.jpg, notes.txt, .h.tif,
  // $x.tif, a link to a file and a named pipe.
  FolderFixture() {
    for (const char* d : {"b", "A", "c", ".hidden", "$RECYCLE.BIN", "A/inner"}) fs::create_directories(tree + "/" + d);
    // scan.tif and SCAN.TIF are two files only on a case-sensitive file system; elsewhere the
    // listings and the final count in Mkdir would differ.
    for (const char* f : {"scan.tif", "SCAN.TIF", "x.jpg", "notes.txt", ".h.tif", "$x.tif", "c/deep.tif"}) {
      touch(tree + "/" + f);
    }
    fs::create_directory_symlink(tree + "/A", tree + "/link");
    // Following this link fails, so it counts as neither folder nor file and must not appear in a
    // listing.
    fs::create_symlink(tree + "/missing", tree + "/dangling");
    // Its name ends in .jpg, yet a link to a file is not listed; the .jpg cases therefore expect
    // x.jpg alone.
    fs::create_symlink(tree + "/x.jpg", tree + "/filelink.jpg");
    // Matches the .tif ending without being a regular file, so it shows that the kind is checked
    // as well as the name.
    mkfifo((tree + "/pipe.tif").c_str(), 0600);
    fs::create_directories(home + "/Pictures");
  }

  // Sends the query and expects the status in want. The no-store header is expected on success
  // only; an error reply must come without Cache-Control.
  json list(const std::string& query, int want = 200) {
    auto rec = call("GET", "/api/fs/dirs" + query);
    EXPECT_EQ(rec.Code(), want) << query << " " << rec.BodyText();
    EXPECT_EQ(rec.SentHeader().Get("Cache-Control"), want == 200 ? "no-store" : "");
    return json::parse(rec.BodyText());
  }
};

std::string q(const std::string& path) { return "?path=" + http::PathEscape(path); }

TEST(FolderAPI, ListingTable) {
  FolderFixture f;
  using L = std::vector<std::string>;
  struct Case {
    std::string query;
    std::string path;
    L dirs;
    std::optional<L> files;  // nullopt: no "files" key
  };
  // Sorted by lower-case name, so "A" comes before "b" although the link sorts last by its own
  // name. Names starting with "." or "$" are left out. SCAN.TIF and scan.tif tie in lower case and
  // fall back to byte order, capital first.
  const L treeDirs = {"A", "b", "c", "link"};
  // %7C is the "|" between endings. Empty pieces are dropped, so "|.jpg" leaves just .jpg, while
  // "|" alone leaves no ending and matches no file.
  const Case cases[] = {
      {q(f.tree), f.tree, treeDirs, std::nullopt},
      {q(f.tree) + "&ext=.TIF", f.tree, treeDirs, L{"SCAN.TIF", "scan.tif"}},
      {q(f.tree) + "&ext=.tif%7C.tiff", f.tree, treeDirs, L{"SCAN.TIF", "scan.tif"}},
      {q(f.tree) + "&ext=%7C.jpg", f.tree, treeDirs, L{"x.jpg"}},
      {q(f.tree) + "&ext=.JPG%7C.txt%7C", f.tree, treeDirs, L{"notes.txt", "x.jpg"}},
      {q(f.tree) + "&ext=%7C", f.tree, treeDirs, std::nullopt},
      {q(f.tree) + "&ext=", f.tree, treeDirs, std::nullopt},
      {q(f.tree) + "&ext=.png", f.tree, treeDirs, std::nullopt},
      // A file lists the folder that holds it.
      {q(f.tree + "/x.jpg"), f.tree, treeDirs, std::nullopt},
      // A missing path lists its nearest existing ancestor.
      {q(f.tree + "/gone/deeper/still"), f.tree, treeDirs, std::nullopt},
      {q(f.tree + "/c/deep.tif/x"), f.tree + "/c", {}, std::nullopt},
      // Cleaned first: doubled separators, "." and "..".
      {q(f.tree + "//A/./inner/../"), f.tree + "/A", {"inner"}, std::nullopt},
      // Through the link.
      {q(f.tree + "/link") + "&ext=.tif", f.tree + "/link", {"inner"}, std::nullopt},
      // Only hidden entries: "dirs" is [].
      {q(f.tree + "/.hidden"), f.tree + "/.hidden", {}, std::nullopt},
      // No path: the home folder.
      {"", f.home, {"Pictures"}, std::nullopt},
      {"?path=", f.home, {"Pictures"}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    json j = f.list(c.query);
    EXPECT_EQ(j["path"], c.path);
    // The parent is taken from the text of the path, so for tree/link it is tree, not the folder
    // above the link's target.
    EXPECT_EQ(j["parent"], fs::path(c.path).parent_path().string());
    ASSERT_TRUE(j["dirs"].is_array());
    EXPECT_EQ(j["dirs"].get<L>(), c.dirs);
    if (c.files) {
      EXPECT_EQ(j["files"].get<L>(), *c.files);
    } else {
      // The key is omitted when the list is empty, so a search for .png without a match looks the
      // same as a request without ext.
      EXPECT_FALSE(j.contains("files"));
    }
    EXPECT_EQ(j["sep"], "/");
    EXPECT_EQ(j["roots"].get<L>(), fsRoots());
  }
}

// Compares the raw text, because parsing would hide the key order, the spacing and the final
// newline. The roots depend on the machine and are therefore filled in from fsRoots.
TEST(FolderAPI, ExactReply) {
  FolderFixture f;
  auto rec = f.call("GET", "/api/fs/dirs" + q(f.tree + "/.hidden"));
  json roots = fsRoots();
  EXPECT_EQ(rec.BodyText(), R"({"path":")" + f.tree + "/.hidden" + R"(","parent":")" + f.tree +
                                R"(","dirs":[],"roots":)" + roots.dump() + R"(,"sep":"/"})" + "\n");
}

TEST(FolderAPI, Root) {
  FolderFixture f;
  json j = f.list("?path=/");
  EXPECT_EQ(j["path"], "/");
  // The parent of "/" is "/" itself, and a parent equal to the path is left out.
  EXPECT_FALSE(j.contains("parent"));
  auto dirs = j["dirs"].get<std::vector<std::string>>();
  EXPECT_NE(std::find(dirs.begin(), dirs.end(), "tmp"), dirs.end());
  // "/.." is still the root.
  EXPECT_EQ(f.list("?path=/../..")["path"], "/");
}

TEST(FolderAPI, UnreadableFolder) {
  if (geteuid() == 0) GTEST_SKIP() << "root reads every folder";
  FolderFixture f;
  std::string locked = f.tree + "/c";
  chmod(locked.c_str(), 0);
  // Looking up the folder needs no permission on the folder itself, so the handler does not fall
  // back to the parent; opening it then fails and gives the 400.
  json j = f.list(q(locked), 400);
  // Restored before the next check because c holds deep.tif, which cannot be removed while the
  // folder is locked.
  chmod(locked.c_str(), 0755);
  EXPECT_EQ(j["error"], "open " + locked + ": permission denied");
}

TEST(FolderAPI, Roots) {
  testutil::TempDir home;
  HomeAt at(home.path());
  auto roots = fsRoots();
  ASSERT_GE(roots.size(), 2u);
  EXPECT_EQ(roots.front(), "/");
  EXPECT_EQ(roots.back(), home.path());
  // Visits what lies between "/" and the home folder. On a machine with nothing mounted there are
  // two roots and the loop does not run.
  for (size_t i = 1; i + 1 < roots.size(); ++i) {
    const std::string& r = roots[i];
    EXPECT_TRUE(r.starts_with("/Volumes/") || r.starts_with("/media/") || r.starts_with("/mnt/")) << r;
    EXPECT_TRUE(fs::is_directory(r)) << r;
    std::string name = fs::path(r).filename();
    EXPECT_FALSE(name.starts_with('.') || name.starts_with("com.apple.")) << r;
  }
  // The destructor of at still puts back the value saved at the start. The list keeps at least
  // "/", so back() stays valid.
  unsetenv("HOME");
  EXPECT_EQ(fsRoots().back() == home.path(), false);
}

TEST(FolderAPI, Mkdir) {
  FolderFixture f;
  // mkdir asks for 0755 and the umask takes bits away: 022 leaves 0755, whereas 077 would give
  // 0700 and fail the mode check below.
  mode_t mask = umask(022);
  struct Case {
    std::string body;
    int code;
    // An empty reply means that only the status is checked.
    std::string reply;  // {"path": ...} or {"error": ...}
  };
  const std::string t = f.tree;
  // The cases share one tree, and the folders they make stay for the count at the end. "...three"
  // is accepted because only "." and ".." themselves are refused, and PARENT shows that the letter
  // case of keys does not matter.
  const Case cases[] = {
      {json{{"parent", t}, {"name", "New Roll"}}.dump(), 200, json{{"path", t + "/New Roll"}}.dump()},
      {json{{"parent", t + "//A/./"}, {"name", "sub"}}.dump(), 200, json{{"path", t + "/A/sub"}}.dump()},
      {json{{"PARENT", t}, {"Name", "...three"}}.dump(), 200, json{{"path", t + "/...three"}}.dump()},
      {json{{"parent", t}, {"name", "Épreuves"}}.dump(), 200, json{{"path", t + "/Épreuves"}}.dump()},
      {json{{"parent", t}, {"name", "b"}}.dump(), 400, json{{"error", "mkdir " + t + "/b: file exists"}}.dump()},
      {json{{"parent", t}, {"name", "x.jpg"}}.dump(), 400, json{{"error", "mkdir " + t + "/x.jpg: file exists"}}.dump()},
      {json{{"parent", t + "/none"}, {"name", "x"}}.dump(), 400,
       json{{"error", "mkdir " + t + "/none/x: no such file or directory"}}.dump()},
      {"not json", 400, json{{"error", "invalid character 'o' in literal null (expecting 'u')"}}.dump()},
      {R"({"parent": 3, "name": "x"})", 400, ""},
      // Only absolute parents: a relative one would land in the server's
      // working folder.
      {json{{"name", "made-here"}}.dump(), 400, json{{"error", "the parent folder must be an absolute path"}}.dump()},
      {json{{"parent", ""}, {"name", "made-here"}}.dump(), 400,
       json{{"error", "the parent folder must be an absolute path"}}.dump()},
      {json{{"parent", "."}, {"name", "made-here"}}.dump(), 400,
       json{{"error", "the parent folder must be an absolute path"}}.dump()},
      {json{{"parent", "sub/dir"}, {"name", "made-here"}}.dump(), 400,
       json{{"error", "the parent folder must be an absolute path"}}.dump()},
  };
  for (const auto& c : cases) {
    auto rec = f.call("POST", "/api/fs/mkdir", c.body);
    EXPECT_EQ(rec.Code(), c.code) << c.body << " " << rec.BodyText();
    if (!c.reply.empty()) {
      EXPECT_EQ(rec.BodyText(), c.reply + "\n") << c.body;
    }
    if (c.code == 200) {
      struct stat st {};
      std::string made = json::parse(c.reply)["path"];
      ASSERT_EQ(stat(made.c_str(), &st), 0) << made;
      EXPECT_TRUE(S_ISDIR(st.st_mode));
      EXPECT_EQ(st.st_mode & 0777, 0755u) << made;
    }
  }
  umask(mask);
  // These relative paths are looked up in the test's own working folder, where a relative parent
  // would have taken effect.
  EXPECT_FALSE(fs::exists("made-here"));
  EXPECT_FALSE(fs::exists("sub/dir/made-here"));

  // The parent is valid throughout, so the name alone causes each refusal.
  for (const char* name : {"", ".", "..", "a/b", "/", "a\\b", "C:", "a*", "a?", "say \"hi\"", "<a", "a>", "a|b"}) {
    auto rec = f.call("POST", "/api/fs/mkdir", json{{"parent", t}, {"name", name}}.dump());
    EXPECT_EQ(rec.Code(), 400) << name;
    EXPECT_EQ(rec.BodyText(), R"({"error":"not a folder name"})" "\n") << name;
  }
  // None of the refused names made anything.
  size_t n = 0;
  for (auto it = fs::directory_iterator(t); it != fs::directory_iterator(); ++it) ++n;
  // The fixture puts 15 entries directly in the tree: 5 folders, 6 files, 3 links and the pipe.
  // New Roll, ...three and Épreuves make 18; sub lies inside A and is not counted.
  EXPECT_EQ(n, 18u);
}

}  // namespace
}  // namespace pelorin::server
