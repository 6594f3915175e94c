/*
 * Checks the extension tables first, then the import and upload routes of the whole application.
 * Each route test makes a Fixture and a roll, sends a request whose body importBody or multipart
 * builds, and reads the answer back with framesOf. Pictures are short distinct texts or random
 * bytes, so stored can tell by content which source became which frame and in what order. The
 * upload tests also list the roll's raw folder, because a refused part must leave neither a frame
 * nor a file there.
 */
#include "server/importapi.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/file.h"
#include "base/json.h"
#include "base/testing/testutil.h"
#include "server/testing/apitest.h"

namespace pelorin::server {
namespace {

using apitest::errorBody;
using apitest::errorOf;

using apitest::Fixture;

// extOf is checked beside the two predicates because it keeps the case as written: "a.ArW" gives
// ".ArW", yet counts as raw. Only a dot after the last slash starts an extension, so
// "dir.cr3/notes" has none, while "/x/.jpg" is all extension and importable.
TEST(ImportExt, Tables) {
  struct Case {
    std::string name;
    std::string ext;
    // A raw extension is also importable, so no row may have raw true and importable false.
    bool raw, importable;
  };
  const std::vector<Case> cases = {
      {"IMG_1.CR3", ".CR3", true, true},     {"a.cr2", ".cr2", true, true},
      {"a.ArW", ".ArW", true, true},          {"a.nef", ".nef", true, true},
      {"a.RAF", ".RAF", true, true},          {"a.orf", ".orf", true, true},
      {"a.rw2", ".rw2", true, true},          {"/x/y/a.DNG", ".DNG", true, true},
      {"a.tif", ".tif", false, true},         {"a.TIFF", ".TIFF", false, true},
      {"a.hif", ".hif", false, true},         {"a.heic", ".heic", false, true},
      {"a.HEIF", ".HEIF", false, true},       {"a.jpg", ".jpg", false, true},
      {"a.Jpeg", ".Jpeg", false, true},       {"a.png", ".png", false, true},
      {"notes.txt", ".txt", false, false},    {"a.jpg.txt", ".txt", false, false},
      {"a.txt.jpg", ".jpg", false, true},     {"jpg", "", false, false},
      {"", "", false, false},                 {"a.jpg/b", "", false, false},
      {"dir.cr3/notes", "", false, false},    {"/x/.jpg", ".jpg", false, true},
      {"a.", ".", false, false},              {"a.jp g", ".jp g", false, false},
      {"a.jpgx", ".jpgx", false, false},      {"a.cr", ".cr", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(extOf(c.name), c.ext) << c.name;
    EXPECT_EQ(isRawExt(c.name), c.raw) << c.name;
    EXPECT_EQ(isImportable(c.name), c.importable) << c.name;
  }
}

// The list the page is given is exactly what the handlers accept: every
// entry is importable in any case, raw ones first, and nothing is left out.
TEST(ImportExt, ListMatchesTheTables) {
  // The comparison is by position, so a new extension needs its place here. A new raw one also
  // moves the bound of 8 used in the loop below.
  const std::vector<std::string> want = {".arw", ".cr2", ".cr3", ".dng", ".nef", ".orf", ".raf", ".rw2",
                                         ".tif", ".tiff", ".hif", ".heic", ".heif", ".jpg", ".jpeg", ".png"};
  const auto list = importableExtensions();
  EXPECT_EQ(list, want);
  for (size_t i = 0; i < list.size(); ++i) {
    const std::string& e = list[i];
    std::string upper = e;
    // The cast to unsigned char comes first because toupper is undefined for a negative char other
    // than EOF.
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_TRUE(isImportable("a" + e)) << e;
    EXPECT_TRUE(isImportable("A" + upper)) << upper;
    // The first eight entries, .arw to .rw2 at indexes 0 to 7, are the raw ones; .tif at index 8
    // is the first that must not be.
    EXPECT_EQ(isRawExt("a" + e), i < 8) << e;
  }
}

// What an import or upload answered: the frames, or null.
std::vector<library::Frame> framesOf(const http::Recorder& rec) {
  // Stays empty when the answer is JSON null, which the empty folder case relies on when it
  // compares the size with zero expected frames.
  std::vector<library::Frame> out;
  base::json::Unmarshal(rec.BodyText(), out);
  return out;
}


// The bytes of a frame's one original as stored.
std::string stored(Fixture& f, const library::Frame& fr) {
  // An ASSERT macro can't be used in a function that returns a value, so a wrong count is recorded
  // here and an empty list is caught by hand before files[0] is read.
  EXPECT_EQ(fr.files.size(), 1u);
  if (fr.files.empty()) return {};
  return testutil::readFile(f.app->Lib->RawPath(fr, fr.files[0].name));
}

// Names in a folder other than "." and "..", sorted.
std::vector<std::string> listing(const std::string& dir) {
  // A folder that can't be opened gives the same empty list as one with nothing in it.
  std::vector<std::string> out;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (struct dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") out.push_back(n);
    }
    ::closedir(d);
  }
  // readdir promises no order, so the names are sorted to be comparable with an expected list.
  std::sort(out.begin(), out.end());
  return out;
}

// Writes a file, making its folders first.
void put(const std::string& path, const std::string& bytes) {
  // The path needs a slash: everything before the last one is made as folders. Without one, rfind
  // gives npos and the whole path would be made a folder.
  base::MkdirAll(path.substr(0, path.rfind('/')));
  testutil::writeFile(path, bytes);
}

std::string makeRoll(Fixture& f) {
  library::Roll r;
  r.name = "Imports";
  return f.app->Lib->CreateRoll(r).id;
}

// Goes through the JSON marshaller instead of joining text, so paths are quoted properly. An empty
// dir or an empty paths list stands for that half of the request not being asked for.
std::string importBody(const std::string& dir, const std::vector<std::string>& paths, bool positive = false) {
  struct Body {
    std::string dir;
    std::vector<std::string> paths;
    bool positive = false;
    static const base::json::Record<Body>& JSONRecord() {
      // Built once, on the first call, and shared by later bodies.
      static const base::json::Record<Body> r("Body", {
                                                          base::json::Field("dir", &Body::dir),
                                                          base::json::Field("paths", &Body::paths),
                                                          base::json::Field("positive", &Body::positive),
                                                      });
      return r;
    }
  };
  return base::json::Marshal(Body{dir, paths, positive});
}

// Eight files are put under src and five frames are expected: the two companions of IMG_1.CR3 and
// notes.txt drop out. Since stored expects one file per frame, the test also shows that companions
// are not attached to the raw frame.
TEST(Import, FolderWalk) {
  Fixture f;
  const std::string roll = makeRoll(f);
  const std::string src = f.dir / "src";
  // A raw file and its companion (any case) make one frame; other pictures
  // in subfolders are found; links to folders are not followed; files that
  // are no pictures are left alone.
  put(src + "/IMG_1.CR3", "raw one");
  put(src + "/IMG_1.JPG", "companion");
  put(src + "/img_1.jpeg", "companion too");
  put(src + "/IMG_2.JPG", "two");
  put(src + "/notes.txt", "not a picture");
  put(src + "/Sub/B.Tiff", "tiff");
  put(src + "/Sub/IMG_1.JPG", "other folder, not a companion");
  put(src + "/Sub/x.png/inside.jpg", "folder named like a picture");
  put(f.dir / "elsewhere/c.jpg", "behind a link");
  // If the walk followed this link, c.jpg would turn up as a sixth frame and the size check would
  // fail.
  ASSERT_EQ(::symlink((f.dir / "elsewhere").c_str(), (src + "/link").c_str()), 0);

  auto rec = f.call("POST", "/api/rolls/" + roll + "/import", importBody(src, {}));
  ASSERT_EQ(rec.Code(), 200) << rec.BodyText();
  auto got = framesOf(rec);
  const std::vector<std::string> want = {"raw one", "two", "tiff", "other folder, not a companion",
                                         "folder named like a picture"};
  ASSERT_EQ(got.size(), want.size()) << rec.BodyText();
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].mode, "import");
    EXPECT_EQ(got[i].rollId, roll);
    EXPECT_EQ(stored(f, got[i]), want[i]) << i;
    // Looks the frame up again by id, so the answer can't list one that the library doesn't hold.
    EXPECT_TRUE(f.app->Lib->Frame(got[i].id)) << got[i].id;
  }
  // The stored name keeps the extension in the case of the source file.
  EXPECT_EQ(got[0].files[0].name.substr(got[0].files[0].name.size() - 4), ".CR3");

  // The folder asked for may itself be a link.
  rec = f.call("POST", "/api/rolls/" + roll + "/import", importBody(src + "/link", {}));
  ASSERT_EQ(rec.Code(), 200) << rec.BodyText();
  // This is the same link the walk above passed over, so being a link matters only below the
  // folder asked for.
  got = framesOf(rec);
  ASSERT_EQ(got.size(), 1u) << rec.BodyText();
  EXPECT_EQ(stored(f, got[0]), "behind a link");
}

// All cases share one roll, whose frames pile up from case to case. A case is therefore judged by
// its own answer and by the count taken just before it, not by a fixed total.
TEST(Import, PathsAndFailures) {
  Fixture f;
  const std::string roll = makeRoll(f);
  const std::string x = f.dir / "x";
  put(x + "/b.jpg", "B");
  put(x + "/a.jpg", "A");
  put(x + "/a.txt", "text");
  base::MkdirAll(f.dir / "empty");

  struct Case {
    std::string what;
    std::string roll;
    std::string body;
    int status;
    std::string error;                 // when status isn't 200
    std::vector<std::string> stored;  // when it is
    bool null = false;                // answered JSON null
  };
  const std::string none = "none of those files is a picture Pelorin AI can import";
  // Some rows pin the order of the checks. The relative "notes.txt" is reported as no picture, not
  // as a relative path, so the extension filter comes first; and an empty request to an unknown
  // roll answers 404, not 400. Duplicates are kept: folder x gives A and B, and naming b.jpg as
  // well makes it A, B, B.
  const std::vector<Case> cases = {
      {"sorted byte by byte", roll, importBody("", {x + "/b.jpg", x + "/a.jpg", x + "/a.txt"}), 200, "", {"A", "B"}},
      {"twice stays twice", roll, importBody("", {x + "/a.jpg", x + "/a.jpg"}), 200, "", {"A", "A"}},
      {"folder and paths together", roll, importBody(x, {x + "/b.jpg"}), 200, "", {"A", "B", "B"}},
      {"nothing importable", roll, importBody("", {x + "/a.txt"}), 400, none, {}},
      {"nothing importable, even with a folder", roll, importBody(x, {"notes.txt"}), 400, none, {}},
      {"nothing asked", roll, importBody("", {}), 400, "no folder or files to import", {}},
      {"nothing asked, no such roll", "nope", importBody("", {}), 404, "no such roll", {}},
      {"empty folder", roll, importBody(f.dir / "empty", {}), 200, "", {}, true},
      {"missing folder", roll, importBody(f.dir / "missing", {}), 400, "no such folder: " + f.dir / "missing", {}},
      {"relative folder", roll, importBody("x", {}), 400, "not an absolute path: x", {}},
      {"relative file", roll, importBody("", {x + "/a.jpg", "x/b.jpg"}), 400, "not an absolute path: x/b.jpg", {}},
      {"relative folder with good files", roll, importBody("./x", {x + "/a.jpg"}), 400, "not an absolute path: ./x", {}},
      {"no such roll", "nope", importBody("", {x + "/a.jpg"}), 404, "no such roll", {}},
      {"bad body", roll, "{\"paths\": 3", 400, "unexpected EOF", {}},
      {"empty body", roll, "", 400, "EOF", {}},
  };
  for (const auto& c : cases) {
    // Counts the real roll even when the case names "nope", so a refusal aimed at an unknown roll
    // must not add frames here either.
    const size_t before = f.app->Lib->Frames(roll, false, 0, "", "").size();
    auto rec = f.call("POST", "/api/rolls/" + c.roll + "/import", c.body);
    ASSERT_EQ(rec.Code(), c.status) << c.what << ": " << rec.BodyText();
    if (c.status != 200) {
      EXPECT_EQ(errorOf(rec), c.error) << c.what;
      // A refused import adds nothing.
      EXPECT_EQ(f.app->Lib->Frames(roll, false, 0, "", "").size(), before) << c.what;
      continue;
    }
    // The raw text is compared because framesOf would return an empty vector for null and for []
    // alike.
    if (c.null) {
      EXPECT_EQ(rec.BodyText(), "null\n") << c.what;
    }
    auto got = framesOf(rec);
    ASSERT_EQ(got.size(), c.stored.size()) << c.what;
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(stored(f, got[i]), c.stored[i]) << c.what << " " << i;
  }
}

// A missing file passes the checks on names, as its path is absolute and ends in .jpg, so it is
// noticed only when it is copied. By then a.jpg, which sorts first, is already a frame.
TEST(Import, FailureKeepsEarlierFrames) {
  Fixture f;
  const std::string roll = makeRoll(f);
  const std::string x = f.dir / "x";
  put(x + "/a.jpg", "A");
  // b.jpg is missing: a is added and stays, then the copy fails.
  auto rec = f.call("POST", "/api/rolls/" + roll + "/import", importBody("", {x + "/a.jpg", x + "/b.jpg"}));
  // The failure comes while copying, not from a malformed request, hence 500 where the refusals
  // above answer 400 or 404.
  EXPECT_EQ(rec.Code(), 500);
  EXPECT_NE(errorOf(rec).find(x + "/b.jpg"), std::string::npos) << rec.BodyText();
  auto frames = f.app->Lib->Frames(roll, false, 0, "", "");
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(stored(f, frames[0]), "A");
}

// Two different files go into the same roll, one with the flag and one without, so the mode has to
// follow the request and not the roll.
TEST(Import, Positive) {
  Fixture f;
  const std::string roll = makeRoll(f);
  put(f.dir / "x/a.jpg", "A");
  put(f.dir / "x/b.jpg", "B");
  auto pos = framesOf(f.call("POST", "/api/rolls/" + roll + "/import", importBody("", {f.dir / "x/a.jpg"}, true)));
  auto neg = framesOf(f.call("POST", "/api/rolls/" + roll + "/import", importBody("", {f.dir / "x/b.jpg"}, false)));
  ASSERT_EQ(pos.size(), 1u);
  ASSERT_EQ(neg.size(), 1u);
  EXPECT_EQ(pos[0].params.Mode, "pos");
  // Read back from the library as well, since the answer alone wouldn't show that the mode was
  // saved.
  EXPECT_EQ(f.app->Lib->Frame(pos[0].id)->params.Mode, "pos");
  EXPECT_EQ(neg[0].params.Mode, "c41");
}

// ----- Upload -----

struct FilePart {
  // An empty fileName makes the part a plain form field; see multipart.
  std::string field, fileName, content;
};

const std::string kBoundary = "b0undary-XyZ";

// Writes the parts in wire form: a delimiter line, the headers, a blank line, the content and a
// line break. With close false the final "--b0undary-XyZ--" is left out, which imitates a body cut
// after a part and lets two results be joined into one longer body.
std::string multipart(const std::vector<FilePart>& parts, bool close = true) {
  std::string out;
  for (const auto& p : parts) {
    out += "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + p.field + "\"";
    if (!p.fileName.empty()) out += "; filename=\"" + p.fileName + "\"";
    out += "\r\nContent-Type: application/octet-stream\r\n\r\n" + p.content + "\r\n";
  }
  if (close) out += "--" + kBoundary + "--\r\n";
  return out;
}

// Uses kBoundary while being initialised, so it must stay below it in this file.
const std::pair<std::string, std::string> kFormType = {"Content-Type",
                                                       "multipart/form-data; boundary=" + kBoundary};

TEST(Upload, StoresEachPictureAndSkipsTheRest) {
  Fixture f;
  const std::string roll = makeRoll(f);
  // Content that looks like a delimiter but is not one stays content.
  const std::string raw = testutil::randomBytes(300000, 7) + "\r\n--" + kBoundary + "X";
  auto rec = f.call("POST", "/api/rolls/" + roll + "/upload",
                    multipart({{"f", "IMG_1.CR3", raw},
                               {"f", "notes.txt", "skip me"},
                               {"title", "", "a field"},
                               {"f", "C:/scans/IMG_1.JPG", "companion kept"},
                               {"other", "scan.TIF", "S"}}),
                    {kFormType});
  ASSERT_EQ(rec.Code(), 200) << rec.BodyText();
  auto got = framesOf(rec);
  ASSERT_EQ(got.size(), 3u) << rec.BodyText();
  EXPECT_EQ(stored(f, got[0]), raw);
  // Unlike a folder import, an upload doesn't fold a JPEG into the raw file of the same name: both
  // IMG_1 files become frames. The field name plays no part either, as "other" is stored just like
  // "f".
  EXPECT_EQ(stored(f, got[1]), "companion kept");
  EXPECT_EQ(stored(f, got[2]), "S");
  EXPECT_EQ(got[0].files[0].size, static_cast<int64_t>(raw.size()));
  EXPECT_EQ(got[1].files[0].name.substr(got[1].files[0].name.size() - 4), ".JPG");
  for (const auto& fr : got) EXPECT_EQ(fr.mode, "import");
  // Only the originals are left in the raw folder.
  std::vector<std::string> want;
  for (const auto& fr : got) want.push_back(fr.files[0].name);
  // listing returns sorted names, while the frames come in upload order.
  std::sort(want.begin(), want.end());
  EXPECT_EQ(listing(f.app->Lib->RollDir(roll) + "/raw"), want);
}

TEST(Upload, Positive) {
  Fixture f;
  const std::string roll = makeRoll(f);
  // A roll default is set so that the test also shows the positive flag changing the mode without
  // losing the roll's other settings.
  f.app->Lib->UpdateRoll(roll, [](library::Roll& r) { r.defaults.Dust.Sensitivity = 0.8; });
  struct Case {
    std::string query;
    std::string mode;
  };
  // Only the value 1 turns the flag on; "true" is taken as not positive.
  for (const auto& c : std::vector<Case>{{"?positive=1", "pos"}, {"?positive=true", "c41"}, {"", "c41"}}) {
    auto rec = f.call("POST", "/api/rolls/" + roll + "/upload" + c.query, multipart({{"f", "scan.TIF", "T"}}),
                      {kFormType});
    ASSERT_EQ(rec.Code(), 200) << c.query << rec.BodyText();
    auto got = framesOf(rec);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].params.Mode, c.mode) << c.query;
    EXPECT_EQ(got[0].params.Dust.Sensitivity, 0.8) << c.query;
  }
}

TEST(Upload, Failures) {
  Fixture f;
  const std::string roll = makeRoll(f);
  const std::string rawDir = f.app->Lib->RollDir(roll) + "/raw";
  const std::string big = testutil::randomBytes(200000, 3);
  struct Case {
    std::string what;
    std::string roll;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string error;
  };
  // None of these cases may create a frame, so they can share one roll that stays empty. The first
  // cut keeps 150000 bytes and ends inside the 200000 of content; the second has all the content
  // but no delimiter after it, so the part's end is never confirmed and it is refused too.
  const std::vector<Case> cases = {
      {"no such roll", "nope", multipart({{"f", "a.jpg", "A"}}), {kFormType}, 404, "no such roll"},
      {"not multipart", roll, "{}", {{"Content-Type", "application/json"}}, 400,
       "request Content-Type isn't multipart/form-data"},
      {"no boundary", roll, "", {{"Content-Type", "multipart/form-data"}}, 400,
       "no multipart boundary param in Content-Type"},
      // Cut in the middle of a picture's content: its temporary file goes.
      {"cut in a part", roll, multipart({{"f", "a.jpg", big}}, false).substr(0, 150000), {kFormType}, 400,
       "multipart: NextPart: unexpected EOF"},
      {"cut after a part", roll, multipart({{"f", "a.jpg", big}}, false), {kFormType}, 400,
       "multipart: NextPart: unexpected EOF"},
      {"broken boundary line", roll, "--" + kBoundary + "xx\r\n", {kFormType}, 400,
       "multipart: NextPart: boundary line is malformed"},
      {"broken header", roll,
       "--" + kBoundary + "\r\nno colon here\r\n\r\nx\r\n--" + kBoundary + "--\r\n", {kFormType}, 400,
       "multipart: NextPart: malformed MIME header line: no colon here"},
  };
  for (const auto& c : cases) {
    auto rec = f.call("POST", "/api/rolls/" + c.roll + "/upload", c.body, c.headers);
    EXPECT_EQ(rec.Code(), c.status) << c.what << ": " << rec.BodyText();
    EXPECT_EQ(errorOf(rec), c.error) << c.what;
    EXPECT_EQ(listing(rawDir), std::vector<std::string>{}) << c.what;
    EXPECT_EQ(f.app->Lib->Frames(roll, false, 0, "", "").size(), 0u) << c.what;
  }
  // A good part before a broken one stays a frame; the broken one leaves
  // nothing.
  std::string body = multipart({{"f", "a.jpg", "A"}}, false) + multipart({{"f", "b.jpg", big}}, false);
  auto rec = f.call("POST", "/api/rolls/" + roll + "/upload", body.substr(0, body.size() - 1000), {kFormType});
  EXPECT_EQ(rec.Code(), 400) << rec.BodyText();
  auto frames = f.app->Lib->Frames(roll, false, 0, "", "");
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(stored(f, frames[0]), "A");
  EXPECT_EQ(listing(rawDir), std::vector<std::string>{frames[0].files[0].name});
}

// Refusals that stop an upload where they happen: an empty picture, more
// parts than an upload holds (pictures or not). The frames made before stay;
// the refused part leaves nothing behind.
TEST(Upload, EmptyPicturesAndTooManyParts) {
  struct Case {
    std::string what;
    std::vector<FilePart> parts;
    size_t frames;
    std::string error;
  };
  // One part over the limit: a picture, then 1000 files that are skipped. The picture is stored
  // before the last part is refused.
  std::vector<FilePart> many(1001, FilePart{"f", "notes.txt", "x"});
  many[0] = {"f", "a.jpg", "A"};
  // Exactly at the limit, with the picture as the 1000th part: it must still be stored, so the
  // limit is inclusive.
  std::vector<FilePart> most(1000, FilePart{"g", "", "field"});
  most[999] = {"f", "a.jpg", "A"};
  // A refusal ends the upload at once. In the first case c.jpg is never stored, and 3000 empty
  // pictures are refused for the first one's emptiness before their number matters.
  const std::vector<Case> cases = {
      {"empty picture", {{"f", "a.jpg", "A"}, {"f", "scan.TIF", ""}, {"f", "c.jpg", "C"}}, 1, "scan.TIF is empty"},
      {"3000 empty pictures", std::vector<FilePart>(3000, FilePart{"f", "e.jpg", ""}), 0, "e.jpg is empty"},
      {"1001 parts", many, 1, "an upload holds at most 1000 files; send the rest in another one"},
      {"1000 parts", most, 1, ""},
  };
  for (const auto& c : cases) {
    // A new library for each case, because the frame counts and the folder listing are compared as
    // absolute values.
    Fixture f;
    const std::string roll = makeRoll(f);
    auto rec = f.call("POST", "/api/rolls/" + roll + "/upload", multipart(c.parts), {kFormType});
    EXPECT_EQ(rec.Code(), c.error.empty() ? 200 : 400) << c.what << ": " << rec.BodyText();
    if (!c.error.empty()) {
      EXPECT_EQ(errorOf(rec), c.error) << c.what;
    }
    const auto frames = f.app->Lib->Frames(roll, false, 0, "", "");
    ASSERT_EQ(frames.size(), c.frames) << c.what;
    std::vector<std::string> originals;
    for (const auto& fr : frames) {
      // Whatever the case, the one picture that may survive is a.jpg with content "A".
      EXPECT_EQ(stored(f, fr), "A") << c.what;
      originals.push_back(fr.files[0].name);
    }
    // originals needs no sorting, since no case leaves more than one frame.
    EXPECT_EQ(listing(f.app->Lib->RollDir(roll) + "/raw"), originals) << c.what;
  }
}

// A body that ends the request's context once cut bytes of it were read: a
// client that went away while its upload was still buffered here.
class leavingBody final : public http::BodySource {
 public:
  leavingBody(std::string bytes, size_t cut, base::CancelFunc leave)
      : bytes_(std::move(bytes)), cut_(cut), leave_(std::move(leave)) {}
  // Hands out the bytes in pieces of at most n and returns 0 at the end. The read that reaches
  // cut_ still delivers its bytes after ending the context, so the reader sees good data and can
  // learn of the departure only from the context.
  size_t Read(char* buf, size_t n) override {
    const size_t k = std::min(n, bytes_.size() - pos_);
    std::copy_n(bytes_.data() + pos_, k, buf);
    pos_ += k;
    if (pos_ >= cut_ && leave_) {
      leave_();
      // Cleared so that later reads don't call it again.
      leave_ = nullptr;
    }
    return k;
  }

 private:
  std::string bytes_;
  size_t pos_ = 0, cut_;
  base::CancelFunc leave_;
};

// The request is put together by hand because the test needs its own context and body source.
TEST(Upload, StopsWhenTheClientIsGone) {
  Fixture f;
  const std::string roll = makeRoll(f);
  const std::string big = testutil::randomBytes(200000, 5);
  const std::string body = multipart({{"f", "a.jpg", big}, {"f", "b.jpg", big}, {"f", "c.jpg", big}});
  http::Request req;
  req.method = "POST";
  http::SetTarget(req, "/api/rolls/" + roll + "/upload");
  req.host = "127.0.0.1:8642";
  req.header.Set("Host", req.host);
  req.header.Set("Origin", "http://127.0.0.1:8642");
  req.header.Set(kFormType.first, kFormType.second);
  req.remoteAddr = "127.0.0.1:50000";
  // The full length is announced and the source could deliver all of it, so the upload can't fail
  // for being cut short; only the cancelled context can stop it.
  req.contentLength = static_cast<int64_t>(body.size());
  auto [ctx, cancel] = base::WithCancel(base::Background());
  req.ctx = ctx;
  // Gone while the first picture's content is being read.
  req.SetBodySource(std::make_shared<leavingBody>(body, 1000, cancel));
  http::Recorder rec;
  f.h(rec, req);
  EXPECT_EQ(rec.Code(), 400) << rec.BodyText();
  // The text differs from the "unexpected EOF" of a truncated body, which shows that the
  // cancellation was noticed as such.
  EXPECT_EQ(errorOf(rec), "the upload stopped: the client went away");
  EXPECT_TRUE(f.app->Lib->Frames(roll, false, 0, "", "").empty());
  EXPECT_EQ(listing(f.app->Lib->RollDir(roll) + "/raw"), std::vector<std::string>{});
}

TEST(Upload, NothingImportableAnswersNull) {
  Fixture f;
  const std::string roll = makeRoll(f);
  // The second body has no parts at all, just the closing delimiter. Neither is an error, whereas
  // an import that names only files that are no pictures answers 400.
  for (const std::string& body : {multipart({{"f", "notes.txt", "x"}, {"g", "", "y"}}), multipart({})}) {
    auto rec = f.call("POST", "/api/rolls/" + roll + "/upload", body, {kFormType});
    EXPECT_EQ(rec.Code(), 200) << rec.BodyText();
    EXPECT_EQ(rec.BodyText(), "null\n");
  }
}

}  // namespace
}  // namespace pelorin::server
