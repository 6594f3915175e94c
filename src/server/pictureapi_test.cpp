// Picture endpoints through the route table, in process, over a scratch
// library whose pictures come from the fake picture services.
#include "server/pictureapi.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "base/format.h"
#include "base/json.h"
#include "imgproc/half.h"
#include "server/servicefakes.h"
#include "server/testing/apitest.h"
#include "server/testing/pictures.h"

namespace pelorin::server {
namespace {

using apitest::errorBody;
using apitest::errorOf;

using testutil::readFile;
using testutil::writeFile;

// The picture services are faked, so an original's bytes need not be an image: they are only
// stored and served, while the decoded picture is whatever was put for its path.
struct Env : apitest::FakeEnv {
  Env() : FakeEnv("Pictures") {}

  // A frame whose one original "a.jpg" holds bytes and decodes (through the
  // fake services) to a gradient of seed. Its proxy is made once, as
  // ingestion does, which records the size and so raises "rev".
  library::Frame add(const std::string& bytes = "original bytes", int w = 64, int h = 48) {
    // The order matters: the fake must know the stored path's picture before Proxy asks for it,
    // and that path exists only once AddFrame has named the file.
    auto f = lib().AddFrame(rollId, "import", {{"a.jpg", bytes, "", 0, false}});
    fake.put(lib().RawPath(f, f.files[0].name), testing::gradient(w, h, 0.3f));
    fx->app->Cache().Proxy(f);
    // Read again after the proxy was made, so that the "rev" which tests build their expected tags
    // from is the raised one.
    return *lib().Frame(f.id);
  }
  http::Recorder get(const std::string& target, std::vector<std::pair<std::string, std::string>> headers = {}) {
    return fx->call("GET", target, {}, std::move(headers));
  }
  // Sets the flag and nothing else: no preview is written, so a test that expects one has to put
  // the file there itself.
  void setOffline(const std::string& id) {
    lib().UpdateFrame(id, [](library::Frame& f) {
      f.offline = true;
      return false;
    });
  }
};


// The capture time as frameTag appends it, worked out here separately so that expected tags don't
// depend on the function under test.
std::string nanos(const library::Frame& f) { return std::to_string(f.captured.UnixNano()); }

TEST(PictureThumb, TaggedRevalidatedAndRetaggedAfterAnEdit) {
  Env e;
  auto f = e.add();
  auto first = e.get("/api/frames/" + f.id + "/thumb");
  ASSERT_EQ(first.Code(), 200) << first.BodyText();
  EXPECT_EQ(first.SentHeader().Get("Content-Type"), "image/jpeg");
  EXPECT_EQ(first.BodyText().substr(0, 3), "\xff\xd8\xff");
  EXPECT_EQ(first.SentHeader().Get("Cache-Control"), "private, max-age=0, must-revalidate");
  const std::string tag = first.SentHeader().Get("ETag");
  // Letter, "rev", proxy key, capture time: a frame at "rev" 2 would be tagged
  // "t2-proxy-0-0-<nanoseconds>", quotes included.
  EXPECT_EQ(tag, "\"t" + std::to_string(f.rev) + "-proxy-0-0-" + nanos(f) + "\"");

  auto again = e.get("/api/frames/" + f.id + "/thumb", {{"If-None-Match", tag}});
  EXPECT_EQ(again.Code(), 304);
  EXPECT_TRUE(again.BodyText().empty());
  EXPECT_EQ(again.SentHeader().Get("ETag"), tag);

  // Only the exact quoted tag matches.
  const std::string unquoted = tag.substr(1, tag.size() - 2);
  // HTTP itself would let the weak form, the list and "*" match. Here the whole header is compared
  // with the quoted tag, so each of them costs a full reply but can't produce a wrong 304.
  for (const std::string& other : {unquoted, "W/" + tag, tag + ", \"x\"", std::string("*")}) {
    auto rec = e.get("/api/frames/" + f.id + "/thumb", {{"If-None-Match", other}});
    EXPECT_EQ(rec.Code(), 200) << other;
    EXPECT_FALSE(rec.BodyText().empty()) << other;
  }

  // A rating doesn't change the picture, but the update raises "rev", which is part of the
  // thumbnail's tag, so the browser has to fetch it again.
  e.lib().UpdateFrame(f.id, [](library::Frame& g) {
    g.rating = 4;
    return false;
  });
  auto edited = e.get("/api/frames/" + f.id + "/thumb", {{"If-None-Match", tag}});
  EXPECT_EQ(edited.Code(), 200);
  EXPECT_NE(edited.SentHeader().Get("ETag"), tag);
  EXPECT_EQ(edited.BodyText().substr(0, 2), "\xff\xd8");
}

TEST(PictureThumb, AReusedIdIsNeverAnsweredWithTheDeletedPicture) {
  Env e;
  auto old = e.add("first", 64, 48);
  auto first = e.get("/api/frames/" + old.id + "/thumb");
  ASSERT_EQ(first.Code(), 200);
  const std::string tag = first.SentHeader().Get("ETag");
  e.lib().DeleteFrame(old.id);
  // Other dimensions than the first frame, so that the two thumbnails differ in their bytes. With
  // the same id and "rev", checked below, the capture time is the only part left that can tell the
  // tags apart.
  auto reborn = e.add("second", 30, 60);
  ASSERT_EQ(reborn.id, old.id);  // the library hands the id out again
  ASSERT_EQ(reborn.rev, old.rev);
  auto rec = e.get("/api/frames/" + reborn.id + "/thumb", {{"If-None-Match", tag}});
  EXPECT_EQ(rec.Code(), 200);
  EXPECT_NE(rec.SentHeader().Get("ETag"), tag);
  EXPECT_TRUE(rec.BodyText() != first.BodyText());
}

TEST(PictureRender, SizeAndColourSpaceOfTheTag) {
  Env e;
  auto f = e.add();
  struct Case {
    // The query as sent, then the edge length and colour space name that must appear in the tag
    // after the handler has settled on usable values.
    std::string query;
    int edge;
    std::string cs;
  };
  // A size that is missing, zero, negative, not a whole number or too large for an integer gives
  // 2000, and anything above 2000 is cut to it. "%2B800" unescapes to "+800" and is read as 800.
  // Colour space names are matched with their case, so "P3" counts as unknown.
  const Case cases[] = {
      {"", 2000, "srgb"},
      {"?size=0", 2000, "srgb"},
      {"?size=-5", 2000, "srgb"},
      {"?size=5000", 2000, "srgb"},
      {"?size=2001", 2000, "srgb"},
      {"?size=abc", 2000, "srgb"},
      {"?size=12px", 2000, "srgb"},
      {"?size=99999999999999999999", 2000, "srgb"},
      {"?size=800", 800, "srgb"},
      {"?size=%2B800", 800, "srgb"},
      {"?size=1", 1, "srgb"},
      {"?size=2000&cs=p3", 2000, "p3"},
      {"?size=40&cs=adobergb", 40, "adobergb"},
      // Unknown names render sRGB and say so; the query text never
      // reaches the header.
      {"?size=40&cs=nonsense", 40, "srgb"},
      {"?size=40&cs=a%22%0D%0AX-Evil:%201", 40, "srgb"},
      {"?size=40&cs=P3", 40, "srgb"},
  };
  for (const auto& c : cases) {
    auto rec = e.get("/api/frames/" + f.id + "/render" + c.query);
    ASSERT_EQ(rec.Code(), 200) << c.query << rec.BodyText();
    EXPECT_EQ(rec.SentHeader().Get("Content-Type"), "image/jpeg") << c.query;
    EXPECT_EQ(rec.BodyText().substr(0, 2), "\xff\xd8") << c.query;
    // "?size=800" gives "r<rev>-800-srgb-proxy-0-0-<nanoseconds>". As edge and colour space are
    // part of it, one rendering can't be revalidated as another. f was read before the loop, so
    // this also shows that rendering doesn't raise "rev".
    EXPECT_EQ(rec.SentHeader().Get("ETag"), base::Sprintf("\"r%d-%d-%s-proxy-0-0-%s\"", f.rev, c.edge, c.cs, nanos(f)))
        << c.query;
    auto again = e.get("/api/frames/" + f.id + "/render" + c.query, {{"If-None-Match", rec.SentHeader().Get("ETag")}});
    EXPECT_EQ(again.Code(), 304) << c.query;
    EXPECT_TRUE(again.BodyText().empty()) << c.query;
  }
}

TEST(PictureProxy, HalfFloatFileTaggedWithTheProxyKey) {
  Env e;
  auto f = e.add();
  auto rec = e.get("/api/frames/" + f.id + "/proxy");
  ASSERT_EQ(rec.Code(), 200) << rec.BodyText();
  EXPECT_EQ(rec.SentHeader().Get("Content-Type"), "application/octet-stream");
  // Unlike the thumbnail and render tags this one has no "rev", so an edit that leaves the proxy
  // key as it is doesn't make the browser load the large file again.
  EXPECT_EQ(rec.SentHeader().Get("ETag"), "\"proxy-0-0-" + nanos(f) + "\"");
  const std::string& b = rec.BodyText();
  ASSERT_GE(b.size(), 12u);
  EXPECT_EQ(b.substr(0, 4), "KVH1");
  // A 12-byte header, then 6 bytes a pixel, which is three 16-bit floats: 12 + 6 * 64 * 48 = 18444
  // bytes. The proxy of so small a picture keeps its full size.
  EXPECT_EQ(b.size(), 12u + 6u * 64 * 48);
  auto [pic, ok] = imgproc::DecodeHalf(b);
  ASSERT_TRUE(ok);
  EXPECT_EQ(pic->W, 64);
  EXPECT_EQ(pic->H, 48);
  EXPECT_EQ(e.get("/api/frames/" + f.id + "/proxy", {{"If-None-Match", rec.SentHeader().Get("ETag")}}).Code(), 304);
}

TEST(PictureFailures, UnknownFramesAndFailedPictures) {
  Env e;
  auto f = e.add();
  const std::string noFrame = errorBody("no such frame");
  // The frame is looked up before the file name is judged, so the raw paths also answer "no such
  // frame" and not "no such file".
  for (const std::string path : {"thumb", "render?size=100", "proxy", "raw/a.jpg", "raw/001.JPG"}) {
    auto rec = e.get("/api/frames/nope-001/" + path);
    EXPECT_EQ(rec.Code(), 404) << path;
    EXPECT_EQ(rec.BodyText(), noFrame) << path;
  }
  // A picture that cannot be made answers 500 with the reason.
  auto broken = e.lib().AddFrame(e.rollId, "import", {{"b.jpg", "bytes", "", 0, false}});
  // Set only now because e.add() above makes a proxy through the same fake and would have failed.
  e.fake.onLoad = [](const std::string&) { throw base::Error("decoder exploded"); };
  for (const std::string path : {"thumb", "render?size=100", "proxy"}) {
    auto rec = e.get("/api/frames/" + broken.id + "/" + path);
    EXPECT_EQ(rec.Code(), 500) << path;
    EXPECT_NE(rec.BodyText().find("decoder exploded"), std::string::npos) << path << rec.BodyText();
  }
}

TEST(PictureOffline, KeptPreviewsAndRefusals) {
  Env e;
  auto f = e.add();
  // The counterpart of f: just as offline, but without preview files, which leads to the 404
  // cases.
  auto bare = e.add();
  e.setOffline(f.id);
  e.setOffline(bare.id);
  const std::string thumbs = e.lib().ThumbDir(e.rollId);
  std::filesystem::create_directories(thumbs);
  // Plain text is enough, because a kept preview is sent as it is and never decoded. The two
  // different texts show which of the files was picked.
  writeFile(thumbs + "/" + f.id + ".jpg", "kept thumbnail");
  writeFile(thumbs + "/" + f.id + "-view.jpg", "kept view");
  // Taken after both add calls, which decode for their proxies, so that any later increase must
  // come from the requests below.
  const int loads = e.fake.loads.load();

  struct Case {
    std::string id, path;
    int code;
    std::string body;
  };
  const std::string missing = errorBody("no preview kept for this archived frame");
  // Size and colour space have no effect on a kept view. The proxy is refused with 409 whether or
  // not previews were kept, since it serves editing, which needs the frame brought back.
  const Case cases[] = {
      {f.id, "thumb", 200, "kept thumbnail"},
      {f.id, "render", 200, "kept view"},
      {f.id, "render?size=300&cs=p3", 200, "kept view"},
      {f.id, "proxy", 409, errorBody("archived: bring the frame back to edit it")},
      {bare.id, "thumb", 404, missing},
      {bare.id, "render?size=300", 404, missing},
      {bare.id, "proxy", 409, errorBody("archived: bring the frame back to edit it")},
  };
  for (const auto& c : cases) {
    auto rec = e.get("/api/frames/" + c.id + "/" + c.path);
    EXPECT_EQ(rec.Code(), c.code) << c.id << " " << c.path;
    EXPECT_EQ(rec.BodyText(), c.body) << c.id << " " << c.path;
    if (c.code == 200) {
      EXPECT_EQ(rec.SentHeader().Get("Content-Type"), "image/jpeg");
      EXPECT_EQ(rec.SentHeader().Get("X-Archived"), "1");
    } else {
      // The header marks a kept preview, so a refusal must not carry it.
      EXPECT_FALSE(rec.SentHeader().Has("X-Archived"));
    }
  }
  // Nothing was decoded for an archived frame.
  EXPECT_EQ(e.fake.loads.load(), loads);
}

TEST(PictureRawFile, ServedAsADownloadWithRanges) {
  Env e;
  std::string bytes;
  // 7 and 256 have no common factor, so the first 256 bytes take every value once, zero and line
  // breaks included. A text conversion or a stop at a zero byte would show up in the comparison.
  for (int i = 0; i < 300; ++i) bytes += static_cast<char>(i * 7);
  auto f = e.add(bytes);
  // The library files the original under a name of its own, which is why "a.jpg" is among the
  // misses below.
  const std::string name = f.files[0].name;
  auto rec = e.get("/api/frames/" + f.id + "/raw/" + name);
  ASSERT_EQ(rec.Code(), 200) << rec.BodyText();
  EXPECT_TRUE(rec.BodyText() == bytes);
  EXPECT_EQ(rec.SentHeader().Get("Content-Type"), "image/jpeg");
  // This name has nothing to escape or encode, so both forms carry it unchanged.
  EXPECT_EQ(rec.SentHeader().Get("Content-Disposition"),
            "attachment; filename=\"" + name + "\"; filename*=UTF-8''" + name);
  EXPECT_FALSE(rec.SentHeader().Get("Last-Modified").empty());

  // Both ends of a range count: 100-199 is 100 bytes, hence substr(100, 100).
  auto part = e.get("/api/frames/" + f.id + "/raw/" + name, {{"Range", "bytes=100-199"}});
  EXPECT_EQ(part.Code(), 206);
  EXPECT_TRUE(part.BodyText() == bytes.substr(100, 100));

  auto since =
      e.get("/api/frames/" + f.id + "/raw/" + name, {{"If-Modified-Since", rec.SentHeader().Get("Last-Modified")}});
  EXPECT_EQ(since.Code(), 304);

  // Only the last element counts, and only an exact name of the frame's
  // originals.
  for (const std::string other : {"..%2F..%2Fetc%2Fpasswd", "passwd", "a.jpg", "001.jpg", "%2E%2E", "x%2F"}) {
    auto miss = e.get("/api/frames/" + f.id + "/raw/" + other);
    EXPECT_EQ(miss.Code(), 404) << other;
    EXPECT_EQ(miss.BodyText(), errorBody("no such file")) << other;
    EXPECT_FALSE(miss.SentHeader().Has("Content-Disposition")) << other;
  }
  // Unescaped this is "../" and the name. The folder part is dropped and not followed, so the
  // frame's own original is served.
  auto nested = e.get("/api/frames/" + f.id + "/raw/..%2F" + name);
  EXPECT_EQ(nested.Code(), 200);
  EXPECT_TRUE(nested.BodyText() == bytes);
}

TEST(PictureRawFile, OriginalsThatCannotBeBroughtBackAnswer500) {
  Env e;
  auto f = e.add();
  // The roll is only marked as packed and no pack is written, so the attempt to bring the original
  // back has to fail.
  e.lib().UpdateRoll(e.rollId, [](library::Roll& r) { r.packed = library::PackInfo{1, 10, 5, {}}; });
  auto rec = e.get("/api/frames/" + f.id + "/raw/" + f.files[0].name);
  EXPECT_EQ(rec.Code(), 500);
  EXPECT_NE(rec.BodyText().find("compressed roll"), std::string::npos) << rec.BodyText();
  // The header may be set only once the file is at hand; otherwise the browser would save the
  // error text under the picture's name.
  EXPECT_FALSE(rec.SentHeader().Has("Content-Disposition"));
}

TEST(PictureAttachment, QuotedEscapedAndEncoded) {
  struct Case {
    std::string name;
    std::optional<std::string> want;
  };
  // The quoted form escapes only the backslash and the double quote and keeps other bytes, such as
  // the two of the accented letter, which the second form writes as "%C3%A9". ";" and "=" are
  // harmless inside quotes but encoded outside them. The name with a zero byte needs its length
  // given, or the string would end before it.
  const Case cases[] = {
      {"001.CR3", "attachment; filename=\"001.CR3\"; filename*=UTF-8''001.CR3"},
      {"a b.jpg", "attachment; filename=\"a b.jpg\"; filename*=UTF-8''a%20b.jpg"},
      {"say \"hi\".jpg", "attachment; filename=\"say \\\"hi\\\".jpg\"; filename*=UTF-8''say%20%22hi%22.jpg"},
      {"back\\slash", "attachment; filename=\"back\\\\slash\"; filename*=UTF-8''back%5Cslash"},
      {"x;y=z", "attachment; filename=\"x;y=z\"; filename*=UTF-8''x%3By%3Dz"},
      {"caf\xc3\xa9.tif", "attachment; filename=\"caf\xc3\xa9.tif\"; filename*=UTF-8''caf%C3%A9.tif"},
      {"a\r\nSet-Cookie: x=1", std::nullopt},
      {"tab\there", std::nullopt},
      {"del\x7f", std::nullopt},
      {std::string("nul\0", 4), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(attachment(c.name), c.want) << c.name;
}

TEST(PictureExport, RefusalsAndTheStart) {
  Env e;
  struct Case {
    std::string body;
    int code;
    // Empty where the text comes from the JSON parser; then only the presence of an "error" key is
    // checked.
    std::string error;
  };
  const Case cases[] = {
      {R"({"ids": []})", 400, "nothing selected"},
      {R"({})", 400, "nothing selected"},
      {R"({"ids": null})", 400, "nothing selected"},
      {"", 400, ""},
      {"not json", 400, ""},
      {R"({"ids": "x"})", 400, ""},
  };
  for (const auto& c : cases) {
    auto rec = e.fx->call("POST", "/api/export", c.body);
    EXPECT_EQ(rec.Code(), c.code) << c.body;
    if (!c.error.empty()) {
      EXPECT_EQ(rec.BodyText(), errorBody(c.error)) << c.body;
    }
    EXPECT_NE(rec.BodyText().find("\"error\""), std::string::npos) << c.body;
  }
  // A selection reaches App::Export: the job, or 501 with its refusal
  // while exports are not built.
  auto f = e.add();
  // The raw string pieces close around the id and give {"ids": ["<id>"]}.
  auto rec = e.fx->call("POST", "/api/export", R"({"ids": [")" + f.id + R"("]})");
  if (rec.Code() == 501) {
    EXPECT_EQ(rec.BodyText(), errorBody("export isn't built yet"));
  } else {
    EXPECT_EQ(rec.Code(), 200) << rec.BodyText();
    EXPECT_NE(rec.BodyText().find("\"kind\""), std::string::npos) << rec.BodyText();
  }
}

}  // namespace
}  // namespace pelorin::server
