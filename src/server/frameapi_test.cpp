/*
 * Sends requests to the frame endpoints of an App running on fake picture services, and calls
 * hasKey and markPositive directly. The tests that need a library build their own Env, which adds
 * three frames to one roll; they prepare state through UpdateFrame and take their baseline
 * afterwards, because updates move the revision counters. An edit is then judged from up to three
 * sides: the answer's body, the record the library returns and the JSON file on disk. Recipes are
 * mostly compared as marshalled text, so an unexpected change to a field that no case mentions
 * also fails.
 */
#include "server/frameapi.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
#include "base/json.h"
#include "base/testing/testutil.h"
#include "library/library.h"
#include "neg/recipe.h"
#include "server/app.h"
#include "server/servicefakes.h"
#include "server/testing/apitest.h"

namespace pelorin::server {
namespace {

using apitest::errorBody;
using apitest::errorOf;

namespace json = base::json;
using library::Frame;

// A 16 x 12 picture: a bright film-base column on the left and a few dark
// pixels the fake dust detector marks.
imgproc::RGB picture() {
  imgproc::RGB p;
  p.W = 16;
  p.H = 12;
  // Three floats per pixel, interleaved, 16 * 12 * 3 = 576 in all. Widening the first factor to
  // size_t makes the whole product size_t.
  p.Pix.assign(static_cast<size_t>(p.W) * p.H * 3, 0.5f);
  for (int y = 0; y < p.H; ++y) {
    // Row y starts at y * 16 * 3, so row 5 begins at index 240. Column 0 gets the brightest values
    // in the picture, which the analysis test expects back as the measured base when nothing is
    // kept.
    float* px = &p.Pix[static_cast<size_t>(y) * p.W * 3];
    px[0] = 0.9f, px[1] = 0.8f, px[2] = 0.7f;
  }
  // Index 3 * 87 + 1 = 262 is the green sample of column 7 in row 5. The red and blue samples of
  // that pixel stay at 0.5.
  p.Pix[3 * (5 * 16 + 7) + 1] = 0.01f;
  return p;
}

// The App over fake picture services, with one roll of three frames whose
// sources the fakes know.
struct Env : apitest::FakeEnv {
  // Copies taken when the frames were added. Later edits do not reach them, so tests use them for
  // ids and starting revisions and call stored() for the current record.
  std::vector<Frame> frames;

  // The frame has to be added first: the fakes look pictures up by raw path, and RawPath needs the
  // record AddFrame returns. The picture comes from put(), so the "p.jpg" entry needs no real
  // image behind it.
  Env() : FakeEnv("Frames") {
    for (int i = 0; i < 3; ++i) {
      Frame f = lib().AddFrame(roll.id, "import", {{"p.jpg", "not read by the fakes", "", 0, false}});
      fake.put(lib().RawPath(f, f.files.at(0).name), picture());
      frames.push_back(f);
    }
  }

  // value() throws when the library has no such frame, so this is for frames that must exist. The
  // delete test asks lib().Frame directly instead.
  Frame stored(const std::string& id) { return lib().Frame(id).value(); }
  // The record as written on disk.
  Frame onDisk(const Frame& f) {
    // Only the roll id and frame id of f are used, so an outdated copy still finds the file.
    // Reading the file shows that an edit was really written, which the library's own answer alone
    // would not prove.
    Frame out;
    json::UnmarshalAll(testutil::readFile(lib().RollDir(f.rollId) + "/frames/" + f.id + ".json"), out);
    return out;
  }
  http::Recorder call(const std::string& method, const std::string& target, std::string body = {}) {
    return fx->call(method, target, std::move(body));
  }
  http::Recorder patch(const std::string& id, const std::string& body) {
    return call("PATCH", "/api/frames/" + id, body);
  }
};

template <class T>
T decode(const http::Recorder& rec) {
  // Starts from a default T, so a key the body leaves out shows up as the default value. A body of
  // null decodes to an empty vector, which the listing test relies on.
  T out;
  json::Unmarshal(rec.BodyText(), out);
  return out;
}


// ----- hasKey -----

TEST(HasKey, TopLevelKeysOfObjectsOnly) {
  // The cut object and the one with trailing text both contain the key, yet must give false: the
  // whole text has to be one complete object before a match counts. Empty text is false as well,
  // and a repeated key is still found.
  struct Case {
    const char* raw;
    const char* key;
    bool want;
  } cases[] = {
      {R"({"lens": null})", "lens", true},
      {R"({"lens": {"maker": "X"}})", "lens", true},
      {R"({"exposure": 1, "lens": 0})", "lens", true},
      {R"({"Lens": null})", "lens", false},  // exact key
      {R"({"crop": {"lens": 1}})", "lens", false},  // nested only
      {R"({})", "lens", false},
      {R"(["lens"])", "lens", false},
      {R"("lens")", "lens", false},
      {R"(null)", "lens", false},
      {R"({"lens": 1)", "lens", false},  // cut
      {R"({"lens": 1} x)", "lens", false},  // not one value
      {"", "lens", false},
      {R"({"a": 1, "a": 2})", "a", true},
  };
  for (const auto& c : cases) EXPECT_EQ(hasKey(c.raw, c.key), c.want) << c.raw << " " << c.key;
}

// ----- Listing -----

TEST(FrameAPI, ListFiltersByRollStarsHeartsAndLabel) {
  // The marks are chosen so that each filter picks a different set: ratings 3, 5 and 2, with
  // hearts on the first and third frame only. stars is a minimum, so stars=3 keeps the frames
  // rated 3 and 5.
  Env e;
  const auto& f = e.frames;
  e.lib().UpdateFrame(f[0].id, [](Frame& x) { x.rating = 3, x.heart = true, x.label = "red"; return false; });
  e.lib().UpdateFrame(f[1].id, [](Frame& x) { x.rating = 5, x.heart = false; return false; });
  e.lib().UpdateFrame(f[2].id, [](Frame& x) { x.rating = 2, x.heart = true, x.notes = "Harbour"; return false; });
  // A second roll with a hearted frame rated 4. Queries without a roll must reach it: stars=4
  // alone gives the frame rated 5 here and this one.
  library::Roll other;
  other.name = "Other";
  other = e.lib().CreateRoll(other);
  Frame elsewhere = e.lib().AddFrame(other.id, "import", {{"q.jpg", "x", "", 0, false}});
  e.lib().UpdateFrame(elsewhere.id, [](Frame& x) { x.rating = 4, x.heart = true; return false; });

  const std::string R = "roll=" + e.roll.id;
  // A stars value that is not a whole number in range drops the filter instead of failing, so
  // "abc", "4.0" and the twenty-digit number list all three frames. The plus sign is sent as %2B
  // because a bare plus in a query decodes to a space. A label must match whole ("re" does not
  // find "red"), while q finds "Harbour" from "harbour".
  struct Case {
    std::string query;
    std::vector<std::string> want;  // ids in any order
  } cases[] = {
      {R + "&stars=3&hearts=1", {f[0].id}},
      {R + "&stars=abc", {f[0].id, f[1].id, f[2].id}},
      {R + "&stars=3", {f[0].id, f[1].id}},
      {R + "&stars=%2B4", {f[1].id}},  // "+4" parses
      {R + "&stars=%204", {f[0].id, f[1].id, f[2].id}},  // " 4" does not
      {R + "&stars=4.0", {f[0].id, f[1].id, f[2].id}},
      {R + "&stars=99999999999999999999", {f[0].id, f[1].id, f[2].id}},  // out of range
      {R + "&stars=-3", {f[0].id, f[1].id, f[2].id}},
      {R + "&hearts=true", {f[0].id, f[1].id, f[2].id}},  // only "1" asks
      {R + "&hearts=1", {f[0].id, f[2].id}},
      {R + "&label=red", {f[0].id}},
      {R + "&label=re", {}},
      {R + "&q=harbour", {f[2].id}},
      {"stars=4", {f[1].id, elsewhere.id}},
      {"hearts=1&stars=4", {elsewhere.id}},
  };
  for (const auto& c : cases) {
    auto rec = e.call("GET", "/api/frames?" + c.query);
    ASSERT_EQ(rec.Code(), 200) << c.query;
    auto got = decode<std::vector<Frame>>(rec);
    std::vector<std::string> ids;
    for (const auto& x : got) ids.push_back(x.id);
    // Both sides are sorted because this test makes no promise about the order of the list.
    std::sort(ids.begin(), ids.end());
    auto want = c.want;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(ids, want) << c.query;
    if (c.want.empty()) {
      // An empty result is sent as null, not as an empty array, and clients have to accept that.
      EXPECT_EQ(rec.BodyText(), "null\n") << c.query;
    }
  }
}

// ----- One frame -----

TEST(FrameAPI, OneFrameWithMetadataAndMatrix) {
  Env e;
  auto rec = e.call("GET", "/api/frames/" + e.frames[1].id);
  ASSERT_EQ(rec.Code(), 200) << rec.BodyText();
  // A local mirror of the answer's three top-level keys. The metadata values stay raw JSON, so the
  // test can check which keys exist without fixing their types.
  struct Reply {
    Frame frame;
    std::vector<double> camToSRGB;
    std::map<std::string, json::RawJSON> meta;
    static const json::Record<Reply>& JSONRecord() {
      static const json::Record<Reply> r("Reply", {
                                                      json::Field("frame", &Reply::frame),
                                                      json::Field("camToSRGB", &Reply::camToSRGB),
                                                      json::Field("meta", &Reply::meta),
                                                  });
      return r;
    }
  };
  auto got = decode<Reply>(rec);
  EXPECT_EQ(got.frame.id, e.frames[1].id);
  // The nine values of the 3 x 3 identity matrix: the fakes' picture needs no colour conversion.
  EXPECT_EQ(got.camToSRGB, (std::vector<double>{1, 0, 0, 0, 1, 0, 0, 0, 1}));
  // Keys are the metadata's field names.
  for (const char* k : {"FullW", "FullH", "Make", "ISO", "CamToSRGB", "Raw"}) EXPECT_TRUE(got.meta.count(k)) << k;

  auto missing = e.call("GET", "/api/frames/nope");
  EXPECT_EQ(missing.Code(), 404);
  EXPECT_EQ(errorOf(missing), "no such frame");
}

// ----- Edits -----

TEST(FrameAPI, PatchMarksInOrderWithClamping) {
  Env e;
  const Frame f = e.frames[0];
  // The cases build on each other, since the record is not reset between them; moving one changes
  // what the later ones must expect. Null leaves a mark alone, while an empty list or string
  // clears it. Keys match in any letter case, unknown keys are ignored, and of a repeated key the
  // last value wins.
  struct Case {
    std::string body;
    int64_t rating;
    bool heart;
    std::string label;
    std::vector<std::string> tags;
    std::string notes;
  } cases[] = {
      {R"({"rating": 9})", 5, false, "", {}, ""},
      {R"({"rating": -2})", 0, false, "", {}, ""},
      {R"({"rating": 3, "heart": true, "label": "green"})", 3, true, "green", {}, ""},
      {R"({"tags": ["a", "b"], "notes": "n"})", 3, true, "green", {"a", "b"}, "n"},
      {R"({"tags": null, "rating": null, "heart": null, "label": null, "notes": null})", 3, true, "green", {"a", "b"}, "n"},
      {R"({"tags": [], "label": "", "heart": false})", 3, false, "", {}, "n"},
      {R"({"RATING": 4, "unknown": 1})", 4, false, "", {}, "n"},
      {R"({"rating": 1, "rating": 2})", 2, false, "", {}, "n"},
  };
  // Each accepted patch must raise rev by exactly one, even the all-null patch that changes no
  // mark. The value is carried from answer to answer, so a step of two or none fails at once.
  int64_t rev = e.stored(f.id).rev;
  for (const auto& c : cases) {
    auto rec = e.patch(f.id, c.body);
    ASSERT_EQ(rec.Code(), 200) << c.body << rec.BodyText();
    Frame got = decode<Frame>(rec);
    for (const Frame& x : {got, e.stored(f.id), e.onDisk(f)}) {
      EXPECT_EQ(x.rating, c.rating) << c.body;
      EXPECT_EQ(x.heart, c.heart) << c.body;
      EXPECT_EQ(x.label, c.label) << c.body;
      EXPECT_EQ(x.tags, c.tags) << c.body;
      EXPECT_EQ(x.notes, c.notes) << c.body;
      EXPECT_EQ(x.rev, rev + 1) << c.body;
      // Compared with the revision from before the first case: marks never count as a source
      // change, however many edits have run.
      EXPECT_EQ(x.srcRev, f.srcRev) << c.body;
    }
    rev = got.rev;
  }
}

TEST(FrameAPI, PatchParamsMergesIntoTheStoredRecipe) {
  Env e;
  const Frame f = e.frames[0];
  // A stored recipe with something in every kind of field.
  auto lens = std::make_shared<neg::Lens>();
  lens->Model = "Old";
  lens->Focal = 50;
  // Auto is set to false here so that the later patch {"auto": false} repeats the stored value.
  // That case proves that srcRev follows a real difference in the dust settings, not the mere
  // presence of a "dust" key.
  e.lib().UpdateFrame(f.id, [&](Frame& x) {
    x.params.Exposure = 0.1;
    x.params.Crop = {0.1, 0.1, 0.8, 0.8};
    x.params.Base = {0.5f, 0.6f, 0.7f};
    x.params.Dust.Auto = false;
    x.params.Dust.Sensitivity = 0.5;
    x.params.Dust.MaxSize = 0.01;
    x.params.Dust.Spots = {{0.5, 0.5, 0.01}};
    x.params.Dust.Engine = "classic";
    x.params.Lens = lens;
    x.params.Quad = std::make_shared<neg::QuadCorners>(neg::QuadCorners{{{0, 0}, {1, 0}, {1, 1}, {0, 1}}});
    return false;
  });
  const neg::Params start = e.stored(f.id).params;

  // Base holds three numbers, and a list replaces it whole. Two numbers leave the third at 0
  // rather than at the stored 0.7, and a fourth number is dropped without an error. Inside nested
  // records such as crop and dust, only the given keys change.
  struct Case {
    std::string params;
    bool source;
    std::function<void(neg::Params&)> expect;  // applied to the recipe before
  } cases[] = {
      {R"({"exposure": 0.3})", false, [](neg::Params& p) { p.Exposure = 0.3; }},
      {R"({"dust": {"sensitivity": 0.8}})", true, [](neg::Params& p) { p.Dust.Sensitivity = 0.8; }},
      {R"({"dust": {"spots": [{"x": 0.1, "y": 0.2, "r": 0.03}]}})", true,
       [](neg::Params& p) { p.Dust.Spots = {{0.1, 0.2, 0.03}}; }},
      {R"({"dust": {"auto": false}})", false, [](neg::Params&) {}},  // same text: no source change
      {R"({"grain": 0.4})", true, [](neg::Params& p) { p.Grain = 0.4; }},
      {R"({"crop": {"w": 0.5}})", false, [](neg::Params& p) { p.Crop.W = 0.5; }},
      {R"({"base": [0.2, 0.3]})", false, [](neg::Params& p) { p.Base = {0.2f, 0.3f, 0}; }},
      {R"({"base": [1, 2, 3, 4]})", false, [](neg::Params& p) { p.Base = {1, 2, 3}; }},
      {R"({"lens": null})", false, [](neg::Params& p) { p.Lens.reset(); }},
      {R"({"lens": {"maker": "X"}})", false,
       [](neg::Params& p) {
         // Starts from an empty Lens because the exact key "lens" discards the stored one first:
         // Model "Old" and Focal 50 must be gone, not merged with the new maker.
         auto l = std::make_shared<neg::Lens>();
         l->Maker = "X";
         p.Lens = l;
       }},
      {R"({"Lens": {"maker": "X"}})", false,  // only the exact key replaces: this one merges
       [](neg::Params& p) {
         // Model "Old" and Focal 50 survive here, because the differently cased key still decodes
         // but does not trigger the drop. The lens is copied into a new object since the recipe
         // under p is a copy of start: writing through a shared pointer would also change the
         // recipe later cases begin from.
         auto l = std::make_shared<neg::Lens>(*p.Lens);
         l->Maker = "X";
         p.Lens = l;
       }},
      {R"({"quad": null, "style": {"name": "s"}})", false,
       [](neg::Params& p) {
         p.Quad.reset();
         auto s = std::make_shared<neg::Style>();
         json::UnmarshalAll(R"({"name": "s"})", *s);
         p.Style = s;
       }},
      {R"({"nothing": 1, "EXPOSURE": -1})", false, [](neg::Params& p) { p.Exposure = -1; }},
      {R"(null)", false, [](neg::Params&) {}},
  };
  for (const auto& c : cases) {
    // Every case starts from the same stored recipe.
    e.lib().UpdateFrame(f.id, [&](Frame& x) { x.params = start; return false; });
    const Frame before = e.stored(f.id);
    auto rec = e.patch(f.id, R"({"params": )" + c.params + "}");
    ASSERT_EQ(rec.Code(), 200) << c.params << rec.BodyText();
    neg::Params want = start;
    c.expect(want);
    for (const Frame& x : {decode<Frame>(rec), e.stored(f.id), e.onDisk(f)}) {
      // Marshalled text compares the optional parts by content rather than by pointer, and covers
      // the whole recipe, including fields the patch did not name.
      EXPECT_EQ(json::Marshal(x.params), json::Marshal(want)) << c.params;
      EXPECT_EQ(x.rev, before.rev + 1) << c.params;
      // rev rises for each accepted patch, but srcRev only where the dust text or the grain
      // differs afterwards. A patch of {"grain": 0.4} moves both; {"exposure": 0.3} moves rev
      // alone.
      EXPECT_EQ(x.srcRev, before.srcRev + (c.source ? 1 : 0)) << c.params;
    }
  }
}

TEST(FrameAPI, PatchStockKeepsCropAndDust) {
  Env e;
  const Frame f = e.frames[0];
  e.lib().UpdateFrame(f.id, [](Frame& x) {
    x.params.Crop = {0.2, 0.1, 0.5, 0.6};
    x.params.Dust.Auto = false;
    x.params.Dust.Spots = {{0.3, 0.3, 0.02}};
    x.params.Exposure = 1.5;
    return false;
  });
  const Frame before = e.stored(f.id);
  auto rec = e.patch(f.id, R"({"stock": "hp5"})");
  ASSERT_EQ(rec.Code(), 200) << rec.BodyText();
  // The expectation comes from applying the stock to the same stored recipe. The checks below then
  // pin the rule itself: exposure falls from 1.5 to 0, while crop and dust stay.
  neg::Params want = before.params;
  want.ApplyStock("hp5");
  const Frame got = e.stored(f.id);
  EXPECT_EQ(json::Marshal(got.params), json::Marshal(want));
  EXPECT_EQ(got.params.Stock, "hp5");
  EXPECT_EQ(got.params.Exposure, 0);
  EXPECT_EQ(got.params.Crop, before.params.Crop);
  EXPECT_EQ(got.params.Dust, before.params.Dust);
  EXPECT_EQ(got.srcRev, before.srcRev);

  // "params" comes after "stock": its keys win over the stock's values.
  rec = e.patch(f.id, R"({"params": {"contrast": 1.7}, "stock": "portra400"})");
  // The body names "params" before "stock", so the order in which they apply is the handler's and
  // not that of the text. Applied the other way round, the stock would overwrite the contrast of
  // 1.7.
  ASSERT_EQ(rec.Code(), 200) << rec.BodyText();
  EXPECT_EQ(e.stored(f.id).params.Stock, "portra400");
  EXPECT_EQ(e.stored(f.id).params.Contrast, 1.7);
}

TEST(FrameAPI, PatchFailures) {
  Env e;
  const Frame f = e.frames[0];
  struct Case {
    std::string id;
    std::string body;
    int status;
    std::string error;  // prefix
  } cases[] = {
      {"nope", R"({"rating": 1})", 404, "no such frame"},
      {f.id, R"({"rating": "x"})", 400, "json: cannot unmarshal string"},
      {f.id, R"({"rating": 1.5})", 400, "json: cannot unmarshal number 1.5"},
      {f.id, R"(not json)", 400, "invalid character"},
      {f.id, "", 400, "EOF"},
      // A recipe patch that does not decode as a whole changes nothing,
      // not even the marks beside it.
      {f.id, R"({"heart": true, "params": {"exposure": "x", "contrast": 2}})", 400, "json: cannot unmarshal string"},
      {f.id, R"({"heart": true, "params": {"dust": {"spots": 1}}})", 400, "json: cannot unmarshal number"},
      {f.id, R"({"params": {"exposure": 1e999}})", 400, "json: cannot unmarshal number 1e999"},
  };
  // One snapshot serves all cases. Since none of them may change anything, a single comparison at
  // the end catches a partial write from any of them, a raised rev included.
  const Frame before = e.stored(f.id);
  for (const auto& c : cases) {
    auto rec = e.patch(c.id, c.body);
    EXPECT_EQ(rec.Code(), c.status) << c.body << " " << rec.BodyText();
    // rfind with position 0 can match only at the very start, so a result of 0 means that the
    // message begins with the expected text.
    EXPECT_EQ(errorOf(rec).rfind(c.error, 0), 0u) << c.body << " " << rec.BodyText();
  }
  const Frame after = e.stored(f.id);
  EXPECT_EQ(json::Marshal(after), json::Marshal(before));
  EXPECT_EQ(json::Marshal(e.onDisk(f)), json::Marshal(before));
}

// Values past the limits are refused whole, marks beside them included,
// and named in the answer; values at the limits are taken.
TEST(FrameAPI, PatchLimits) {
  Env e;
  const Frame f = e.frames[0];
  struct Case {
    std::string body;
    std::string error;  // "": taken
  };
  // Exactly 65536 bytes, the longest notes accepted. The refused case appends one "x" to reach
  // 65537, and the last patch of this test sends the string unchanged.
  const std::string notes(64 << 10, 'n');
  // The length cases are one byte over their limit: 1025 for a label, stock or tag, and 4097 for a
  // text in the recipe. Messages are compared in full here, so the path of the offending value
  // matters, down to the list index in "spots[0].r".
  const Case cases[] = {
      {R"({"heart": true, "params": {"crop": {"X": -1e308, "W": 0, "H": -5}}})",
       "params.crop.X must be between -1 and 2 (got -1e+308)"},
      {R"({"params": {"exposure": 1e308}})", "params.exposure must be between -32 and 32 (got 1e+308)"},
      {R"({"params": {"dust": {"spots": [{"x": 0.5, "y": 0.5, "r": 1e308}]}}})",
       "params.dust.spots[0].r must be between 0 and 1 (got 1e+308)"},
      {R"({"params": {"rotate90": 7}})", "params.rotate90 must be between 0 and 3 (got 7)"},
      {R"({"rating": 3, "notes": ")" + notes + R"(x"})", "notes is longer than 65536 bytes"},
      {R"({"label": ")" + std::string(1025, 'l') + R"("})", "label is longer than 1024 bytes"},
      {R"({"stock": ")" + std::string(1025, 's') + R"("})", "stock is longer than 1024 bytes"},
      {R"({"tags": ["a", ")" + std::string(1025, 't') + R"("]})", "a tag is longer than 1024 bytes"},
      {R"({"params": {"balance": ")" + std::string(4097, 'b') + R"("}})", "params.balance is longer than 4096 bytes"},
  };
  const Frame before = e.stored(f.id);
  for (const auto& c : cases) {
    auto rec = e.patch(f.id, c.body);
    EXPECT_EQ(rec.Code(), 400) << c.body.substr(0, 100) << " " << rec.BodyText().substr(0, 200);
    EXPECT_EQ(errorOf(rec), c.error) << c.body.substr(0, 100);
  }
  EXPECT_EQ(json::Marshal(e.stored(f.id)), json::Marshal(before));
  EXPECT_EQ(json::Marshal(e.onDisk(f)), json::Marshal(before));

  // A thousand and one tags are too many; a thousand are not.
  std::string tags = "[";
  // Builds "t0" to "t1000", which is 1001 tags. The comma goes before each tag except the first.
  for (int i = 0; i < 1001; ++i) tags += (i ? ",\"t" : "\"t") + std::to_string(i) + "\"";
  tags += "]";
  auto rec = e.patch(f.id, R"({"tags": )" + tags + "}");
  EXPECT_EQ(rec.Code(), 400);
  EXPECT_EQ(errorOf(rec), "a frame takes at most 1000 tags");
  // Cutting at the last comma removes "t1000" and the closing bracket, which is then put back,
  // leaving 1000 tags. This works because no tag contains a comma.
  tags = tags.substr(0, tags.rfind(',')) + "]";
  rec = e.patch(f.id, R"({"tags": )" + tags + "}");
  EXPECT_EQ(rec.Code(), 200) << rec.BodyText().substr(0, 200);
  EXPECT_EQ(e.stored(f.id).tags.size(), 1000u);

  // At the limits.
  rec = e.patch(f.id, R"({"notes": ")" + notes + R"(", "params": {"crop": {"X": 0, "Y": 0, "W": 1, "H": 1},)"
                           R"( "rotate90": 3, "grain": 1, "dust": {"spots": [{"x": 1, "y": 0, "r": 1}]}}})");
  ASSERT_EQ(rec.Code(), 200) << rec.BodyText().substr(0, 200);
  const Frame after = e.stored(f.id);
  EXPECT_EQ(after.notes, notes);
  EXPECT_EQ(after.params.Rotate90, 3);
  EXPECT_EQ(after.params.Grain, 1);
}

// A record that cannot be written is a server failure, never "not found".
TEST(FrameAPI, WriteFailureIs500) {
  Env e;
  const Frame f = e.frames[0];
  const std::string path = e.lib().RollDir(f.rollId) + "/frames/" + f.id + ".json";
  // The record file has to go first, since a folder cannot be made where a file stands. The folder
  // then gets a child, so it is not empty.
  ASSERT_EQ(std::remove(path.c_str()), 0);
  // A folder in the record's place that a rename cannot replace.
  ASSERT_EQ(testutil::run("mkdir -p '" + path + "/x'"), 0);
  auto rec = e.patch(f.id, R"({"rating": 2})");
  EXPECT_EQ(rec.Code(), 500) << rec.BodyText();
  EXPECT_FALSE(errorOf(rec).empty());
  // The library still answers although the record's file is gone, and with the old rating: an edit
  // that could not be written must not remain visible in the library.
  EXPECT_EQ(e.stored(f.id).rating, 0);
}

// Each edit merges into the stored record under the library's lock, so
// simultaneous edits of different keys never lose each other.
TEST(FrameAPI, ConcurrentPatchesWithDisjointKeysBothSurvive) {
  Env e;
  const std::string id = e.frames[0].id;
  constexpr int kRounds = 40;
  // Each round writes a new value to both keys, so a leftover from the round before cannot pass
  // for success. The largest value is 0.25 * 40 = 10, inside the exposure limit of 32.
  for (int i = 1; i <= kRounds; ++i) {
    const std::string n = std::to_string(i);
    // Quarters: exact in binary, and inside the recipe's limits.
    const double v = 0.25 * i;
    const std::string vs = base::Sprintf("%v", v);
    // The two threads patch different keys of the same recipe. If a handler read the record,
    // merged and wrote it back without holding the lock throughout, the later write would restore
    // the other key's old value.
    std::thread a([&] { EXPECT_EQ(e.patch(id, R"({"params": {"exposure": )" + vs + "}}").Code(), 200); });
    std::thread b([&] { EXPECT_EQ(e.patch(id, R"({"params": {"contrast": )" + vs + R"(}, "notes": ")" + n + "\"}").Code(), 200); });
    a.join();
    b.join();
    // Read only after both joins, so both edits are finished. Exact comparison of the doubles
    // works because quarters survive the trip through JSON text unchanged.
    const Frame got = e.stored(id);
    ASSERT_EQ(got.params.Exposure, v);
    ASSERT_EQ(got.params.Contrast, v);
    ASSERT_EQ(got.notes, n);
    // Two edits per round, each counted once: after round 40 the revision stands 80 above the
    // start. A lost update could show here even if the values happened to match.
    ASSERT_EQ(got.rev, e.frames[0].rev + 2 * i);
  }
}

// ----- Delete -----

TEST(FrameAPI, DeleteThenUnknownAndFailedMove) {
  Env e;
  auto rec = e.call("DELETE", "/api/frames/" + e.frames[2].id);
  ASSERT_EQ(rec.Code(), 200) << rec.BodyText();
  EXPECT_EQ(rec.BodyText(), "{\"ok\":true}\n");
  EXPECT_FALSE(e.lib().Frame(e.frames[2].id));

  rec = e.call("DELETE", "/api/frames/" + e.frames[2].id);
  EXPECT_EQ(rec.Code(), 404);
  EXPECT_EQ(errorOf(rec), "no such frame");

  // The hook is shared by the whole process rather than owned by this Env. It is cleared right
  // after the one call, before any check, so that it cannot break deletions in later tests.
  library::beforeTrashMove = [](const std::string&, const std::string&) {
    throw base::Errorf("rename: input/output error");
  };
  rec = e.call("DELETE", "/api/frames/" + e.frames[1].id);
  library::beforeTrashMove = nullptr;
  EXPECT_EQ(rec.Code(), 500) << rec.BodyText();
  EXPECT_EQ(errorOf(rec), "rename: input/output error");
  // When the move to the trash fails, the frame must stay in the library, or its files would
  // remain with no record pointing at them.
  EXPECT_TRUE(e.lib().Frame(e.frames[1].id));
}

// ----- Analysis -----

TEST(FrameAPI, AnalyzeKeepsWhatItIsAskedTo) {
  Env e;
  const Frame f = e.frames[0];
  // A measured base that the fake analysis would replace by the brightest
  // pixel (0.9, 0.8, 0.7).
  e.lib().UpdateFrame(f.id, [](Frame& x) { x.params.Base = {0.1f, 0.2f, 0.3f}; return false; });
  struct Case {
    std::string body;
    std::array<float, 3> base;
  } cases[] = {
      {R"({"keepBase": true})", {0.1f, 0.2f, 0.3f}},
      {R"(not json)", {0.9f, 0.8f, 0.7f}},  // counts as no keeps
  };
  for (const auto& c : cases) {
    // Reset for each case, because an analysis that keeps nothing overwrites the base and the next
    // case would start from the wrong values.
    e.lib().UpdateFrame(f.id, [](Frame& x) { x.params.Base = {0.1f, 0.2f, 0.3f}; return false; });
    auto rec = e.call("POST", "/api/frames/" + f.id + "/analyze", c.body);
    ASSERT_EQ(rec.Code(), 200) << c.body << rec.BodyText();
    EXPECT_EQ(decode<Frame>(rec).params.Base, c.base) << c.body;
    EXPECT_EQ(e.stored(f.id).params.Base, c.base) << c.body;
    EXPECT_TRUE(e.stored(f.id).analyzed);
  }
  // No body at all.
  auto rec = e.call("POST", "/api/frames/" + f.id + "/analyze");
  EXPECT_EQ(rec.Code(), 200) << rec.BodyText();

  rec = e.call("POST", "/api/frames/nope/analyze");
  // The message is the one other handlers give for an unknown frame, but the status here is 500,
  // where reading, patching and deleting answer 404.
  EXPECT_EQ(rec.Code(), 500);
  EXPECT_EQ(errorOf(rec), "no such frame");

  // Set last, because the failing analysis stays installed in this Env for every later call.
  e.fake.onAnalyze = [](const imgproc::RGBPtr&, neg::Params&) { throw base::Errorf("analysis broke"); };
  rec = e.call("POST", "/api/frames/" + f.id + "/analyze");
  EXPECT_EQ(rec.Code(), 500);
  EXPECT_NE(errorOf(rec).find("analysis broke"), std::string::npos) << rec.BodyText();
}

// ----- Copying settings -----

TEST(FrameAPI, CopyToCopiesTheChosenGroups) {
  Env e;
  const Frame src = e.frames[0], dst = e.frames[1];
  auto style = std::make_shared<neg::Style>();
  json::UnmarshalAll(R"({"name": "warm"})", *style);
  // Gives the source distinct values across all groups, so that a field copied with the wrong
  // group shows up in the target.
  e.lib().UpdateFrame(src.id, [&](Frame& x) {
    x.params.ApplyStock("portra400");
    x.params.Base = {0.4f, 0.5f, 0.6f};
    x.params.DLo = {0.1f, 0.1f, 0.1f};
    x.params.DHi = {1, 1, 1};
    x.params.FilmGamma = 0.7;
    x.params.Balance = "lab";
    x.params.Temp = 0.2, x.params.Tint = -0.1, x.params.WB = {0.1f, 0, -0.1f};
    x.params.Saturation = 1.3, x.params.Colorimetric = true;
    x.params.Exposure = 0.5, x.params.Contrast = 1.2, x.params.WhitePoint = 0.3, x.params.Black = 0.4;
    x.params.Style = style;
    x.params.Rotate90 = 1, x.params.FlipH = true, x.params.Angle = 2;
    x.params.Crop = {0.1, 0.1, 0.7, 0.7}, x.params.Gate = {0.05, 0.05, 0.9, 0.9};
    x.params.Quad = std::make_shared<neg::QuadCorners>(neg::QuadCorners{{{0, 0}, {1, 0}, {1, 1}, {0, 1}}});
    x.params.Border = "film", x.params.FilmArea = {0.02, 0.02, 0.96, 0.96};
    x.params.Dust = {true, 0.9, 0.02, {{0.1, 0.1, 0.01}}, "classic", "faint"};
    x.params.Sharpen = 0.8, x.params.Grain = 0.3;
    return false;
  });
  const neg::Params from = e.stored(src.id).params;
  // The target gets its own spots and sharpening. No group copies Sharpen or Grain, and these
  // values reveal it if one does.
  e.lib().UpdateFrame(dst.id, [](Frame& x) {
    x.params.Dust.Spots = {{0.7, 0.7, 0.02}};
    x.params.Sharpen = 0.1;
    return false;
  });
  const neg::Params start = e.stored(dst.id).params;

  struct Case {
    std::string groups;
    bool source;
    std::function<void(neg::Params&)> expect;
  } cases[] = {
      {R"("tone": true)", false,
       [&](neg::Params& p) {
         p.Exposure = from.Exposure, p.Contrast = from.Contrast, p.WhitePoint = from.WhitePoint, p.Black = from.Black;
       }},
      {R"("colour": true)", false,
       [&](neg::Params& p) {
         p.Mode = from.Mode, p.Stock = from.Stock, p.Base = from.Base, p.DLo = from.DLo, p.DHi = from.DHi;
         p.FilmGamma = from.FilmGamma, p.Balance = from.Balance, p.Temp = from.Temp, p.Tint = from.Tint;
         p.WB = from.WB, p.Saturation = from.Saturation, p.Colorimetric = from.Colorimetric;
         // Set to true outright, not taken from the source: copied levels are locked on the
         // target.
         p.LevelsLocked = true;
       }},
      {R"("style": true)", false, [&](neg::Params& p) { p.Style = from.Style; }},
      {R"("geometry": true)", false,
       [&](neg::Params& p) {
         p.Rotate90 = from.Rotate90, p.FlipH = from.FlipH, p.Angle = from.Angle, p.Crop = from.Crop;
         p.Gate = from.Gate, p.Quad = from.Quad, p.Border = from.Border, p.FilmArea = from.FilmArea;
       }},
      {R"("dust": true)", true,
       [&](neg::Params& p) {
         // The dust group copies the settings but leaves the target its own spots, here the one at
         // (0.7, 0.7), as spots mark places in one particular picture.
         auto spots = p.Dust.Spots;
         p.Dust = from.Dust;
         p.Dust.Spots = spots;
       }},
      {"", false, [](neg::Params&) {}},
  };
  for (const auto& c : cases) {
    e.lib().UpdateFrame(dst.id, [&](Frame& x) { x.params = start; return false; });
    const Frame before = e.stored(dst.id);
    const Frame other = e.stored(e.frames[2].id);
    // The list also names the source itself and an id that does not exist. Both are passed over,
    // and the answer is still 200.
    std::string body = R"({"ids": [")" + src.id + R"(", ")" + dst.id + R"(", "nope"])";
    if (!c.groups.empty()) body += ", " + c.groups;
    body += "}";
    auto rec = e.call("POST", "/api/frames/" + src.id + "/copyto", body);
    ASSERT_EQ(rec.Code(), 200) << body << rec.BodyText();
    EXPECT_EQ(rec.BodyText(), "{\"ok\":true}\n");
    neg::Params want = start;
    c.expect(want);
    const Frame got = e.stored(dst.id);
    EXPECT_EQ(json::Marshal(got.params), json::Marshal(want)) << body;
    // The target's revision rises by one even when no group is chosen and its recipe stays the
    // same.
    EXPECT_EQ(got.rev, before.rev + 1) << body;
    EXPECT_EQ(got.srcRev, before.srcRev + (c.source ? 1 : 0)) << body;
    EXPECT_EQ(json::Marshal(e.onDisk(dst).params), json::Marshal(want)) << body;
    // The source itself and frames not named stay as they were.
    EXPECT_EQ(json::Marshal(e.stored(src.id).params), json::Marshal(from)) << body;
    EXPECT_EQ(e.stored(e.frames[2].id).rev, other.rev) << body;
  }

  // A source without a style takes the target's away.
  e.lib().UpdateFrame(src.id, [](Frame& x) { x.params.Style.reset(); return false; });
  e.lib().UpdateFrame(dst.id, [&](Frame& x) { x.params.Style = style; return false; });
  ASSERT_EQ(e.call("POST", "/api/frames/" + src.id + "/copyto", R"({"ids": [")" + dst.id + R"("], "style": true})").Code(), 200);
  EXPECT_FALSE(e.stored(dst.id).params.Style);
}

TEST(FrameAPI, CopyToFailures) {
  Env e;
  auto rec = e.call("POST", "/api/frames/nope/copyto", R"({"ids": []})");
  EXPECT_EQ(rec.Code(), 404);
  EXPECT_EQ(errorOf(rec), "no such frame");
  rec = e.call("POST", "/api/frames/" + e.frames[0].id + "/copyto", R"({"ids": "x"})");
  EXPECT_EQ(rec.Code(), 400);
  EXPECT_EQ(errorOf(rec).rfind("json: cannot unmarshal string", 0), 0u) << rec.BodyText();
  // An empty body is an error here, unlike for analysis, which runs without one.
  rec = e.call("POST", "/api/frames/" + e.frames[0].id + "/copyto", "");
  EXPECT_EQ(rec.Code(), 400);
  EXPECT_EQ(errorOf(rec), "EOF");
}

// ----- markPositive -----

TEST(FrameAPI, MarkPositiveKeepsDustAndSource) {
  Env e;
  const Frame f = e.frames[0];
  const imgproc::DustOptions dust{true, 0.3, 0.01, {{0.2, 0.2, 0.01}}, "classic", ""};
  e.lib().UpdateFrame(f.id, [&](Frame& x) {
    x.params.Dust = dust;
    x.params.Exposure = 2;
    x.params.Crop = {0.1, 0.1, 0.5, 0.5};
    return false;
  });
  const Frame before = e.stored(f.id);
  const Frame got = markPositive(e.app(), before);
  // Only the dust is carried over, so the exposure of 2 and the crop set above must fall back to
  // the stock's defaults.
  neg::Params want = neg::Defaults(neg::StockByKey("positive"));
  want.Dust = dust;
  EXPECT_EQ(want.Mode, "pos");
  EXPECT_EQ(json::Marshal(got.params), json::Marshal(want));
  EXPECT_EQ(json::Marshal(e.stored(f.id).params), json::Marshal(want));
  EXPECT_EQ(got.rev, before.rev + 1);
  EXPECT_EQ(got.srcRev, before.srcRev);

  // A frame the library no longer has comes back as given.
  Frame gone = before;
  // An id that was never added to this roll, so the update fails. The notes exist only in this
  // copy; getting them back shows that the argument itself is returned and not a record from the
  // library.
  gone.id = e.roll.id + "-099";
  gone.notes = "as given";
  EXPECT_EQ(json::Marshal(markPositive(e.app(), gone)), json::Marshal(gone));
}

}  // namespace
}  // namespace pelorin::server
