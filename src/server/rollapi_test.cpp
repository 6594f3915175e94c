// The roll handlers through the real route table, in process: a real
// application object over a scratch library, fake picture services, and a
// scriptable camera for the flat field.
#include "server/rollapi.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "base/sink.h"
#include "base/testing/testutil.h"
#include "camera/fake.h"
#include "http/static.h"
#include "imgproc/encode.h"
#include "imgproc/flat.h"
#include "imgproc/load.h"
#include "server/app.h"
#include "server/servicefakes.h"
#include "server/testing/apitest.h"

namespace pelorin::server {
namespace {

namespace fs = std::filesystem;
namespace json = base::json;
using apitest::errorOf;
using testutil::eventually;
using testutil::TempDir;

// A JPEG as a camera writes one: w x h pixels of the colour f(x, y).
template <class F>
std::string jpegOf(int w, int h, F f) {
  // The pixels are stored row by row with three floats side by side for each, so the sample for
  // channel k of (x, y) sits at (y * w + x) * 3 + k. With w = 8, pixel (2, 1) starts at (8 + 2) *
  // 3 = 30.
  imgproc::RGB p;
  p.W = w;
  p.H = h;
  // Widening w first makes the whole product run in size_t, so a large picture can't overflow int.
  // The loop below widens y for the same reason.
  p.Pix.resize(static_cast<size_t>(w) * h * 3);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const auto c = f(x, y);
      for (int k = 0; k < 3; ++k) p.Pix[(static_cast<size_t>(y) * w + x) * 3 + k] = c[k];
    }
  }
  std::string out;
  base::StringSink sink(out);
  imgproc::ToOutput(p, imgproc::Spaces.at("srgb")).JPEG(sink, 95);
  return out;
}

// A diagonal ramp that starts at 0.3 and stays below 0.7: for 8 x 8 the last pixel has x + y = 14,
// so v = 0.3 + 0.4 * 14 / 16 = 0.65. The channels differ (1, 0.9, 0.8) but none is black or near
// white, which the flat field test needs when it expects measurable light and nothing clipped.
std::string greyJPEG(int w, int h) {
  return jpegOf(w, h, [&](int x, int y) {
    const float v = 0.3f + 0.4f * static_cast<float>(x + y) / static_cast<float>(w + h);
    return std::array<float, 3>{v, v * 0.9f, v * 0.8f};
  });
}

// The braces pick the iterator-range constructor, since string iterators can't be taken as a list
// of uint8_t values.
std::vector<uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }

// The raw sample comes from the shared folder named at build time. The tests that need it skip
// themselves when it is absent.
const std::string kCR2 = std::string(PELORIN_SHARED_DIR) + "/samples/raw/rawtran-IMG_5952.CR2";

// The order of the members matters, because they are initialised in the order declared: env is
// built from cam, and app, svc and dir all point into env. Moving env below any of these three
// would make them refer to an object not yet built.
struct Fixture {
  std::shared_ptr<camera::FakeCamera> cam;
  apitest::FakeEnv env;
  App* app;
  testing::FakeServices& svc;
  const testutil::TempDir& dir;

  // Without a camera, cam is null and so is the application's camera seam. Such a fixture serves
  // the "camera not connected" answer, and its cam must not be used.
  explicit Fixture(bool withCamera = true)
      : cam(withCamera ? std::make_shared<camera::FakeCamera>() : nullptr),
        env("", cameraSeams(cam)),
        app(env.fx->app.get()),
        svc(env.fake),
        dir(env.fx->dir) {}

  // Static because it runs inside the initialiser list, before the fixture is complete. The
  // pointer is shared, so a test that scripts cam afterwards changes the very camera the
  // application holds.
  static Seams cameraSeams(std::shared_ptr<camera::FakeCamera> cam) {
    Seams seams;
    seams.camera = std::move(cam);
    return seams;
  }

  http::Recorder call(const std::string& method, const std::string& target, std::string body = {}) {
    return env.fx->call(method, target, std::move(body));
  }

  // Returns the roll as the reply described it, not as stored; compare it with stored() to check
  // both. The status check is an EXPECT because gtest's ASSERT macros can't be used in a function
  // that returns a value.
  library::Roll create(const std::string& body = R"({"name":"Test"})") {
    auto rec = call("POST", "/api/rolls", body);
    EXPECT_EQ(rec.Code(), 200) << rec.BodyText();
    library::Roll r;
    json::Unmarshal(rec.BodyText(), r);
    return r;
  }

  // The roll record as stored on disk.
  library::Roll stored(const std::string& id) {
    // Reads roll.json directly instead of asking the library, so a change that reached memory but
    // not the disk shows up as a difference.
    library::Roll r;
    json::UnmarshalAll(testutil::readFile(app->Lib->RollDir(id) + "/roll.json"), r);
    return r;
  }

  // A frame of the roll whose recipe has these levels (all zero: none).
  library::Frame frame(const std::string& rollId, std::array<float, 3> base, std::array<float, 3> dlo,
                       std::array<float, 3> dhi) {
    // Puts the levels in through the library, without any route or analysis. The frame returned is
    // the one after that update, so its rev and srcRev are the starting point for tests that count
    // later changes.
    auto f = app->Lib->AddFrame(rollId, "import", {{"a.jpg", greyJPEG(8, 8), "", 0, false}});
    return app->Lib->UpdateFrame(f.id, [&](library::Frame& x) {
      x.params.Base = base;
      x.params.DLo = dlo;
      x.params.DHi = dhi;
      return false;
    });
  }
};


// ----- Create -----

TEST(RollAPI, CreateClearsTheKeysTheCallerMayNotSet) {
  Fixture f;
  const auto r = f.create(
      R"({"name":"Test","frames":9,"id":"x","hearts":4,"packed":{"files":3},)"
      R"("offline":{"archive":"/x"},"notes":"kept","camera":"Mamiya 7","format":"120-67"})");
  // The id comes from the server, with the roll's name in lower case at its end. The part before
  // it is left open here.
  EXPECT_TRUE(r.id.ends_with("-test")) << r.id;
  EXPECT_NE(r.id, "x");
  EXPECT_EQ(r.frames, 0);
  EXPECT_EQ(r.hearts, 0);
  EXPECT_FALSE(r.packed);
  EXPECT_FALSE(r.offline);
  EXPECT_EQ(r.notes, "kept");
  EXPECT_EQ(r.camera, "Mamiya 7");
  EXPECT_EQ(r.format, "120-67");
  // The reply is what was stored; the library filled in the stock.
  EXPECT_EQ(json::Marshal(f.stored(r.id)), json::Marshal(r));
  // The body named no stock, so these values were filled in. The roll and its default recipe have
  // to agree on the stock.
  EXPECT_EQ(r.stock, "c41");
  EXPECT_EQ(r.defaults.Stock, "c41");
}

TEST(RollAPI, CreateRefusesBadBodies) {
  // The long texts are one byte over their limits: (64 << 10) + 1 = 65537 for the notes and 1025
  // for the name and the camera. Messages are compared whole, so a change of wording in the JSON
  // layer or the limits check shows here.
  struct Case {
    std::string body;
    std::string error;
  } cases[] = {
      {"", "EOF"},
      {"{\"name\":", "unexpected EOF"},
      {"nope", "invalid character 'o' in literal null (expecting 'u')"},
      {R"({"name":5})", "json: cannot unmarshal number into Go struct field Roll.name of type string"},
      {"[1]", "json: cannot unmarshal array into Go value of type Roll"},
      {R"({"name":"R","defaults":{"exposure":1e308}})", "defaults.exposure must be between -32 and 32 (got 1e+308)"},
      {R"({"name":"R","defaults":{"rotate90":4}})", "defaults.rotate90 must be between 0 and 3 (got 4)"},
      {R"({"name":"R","notes":")" + std::string((64 << 10) + 1, 'n') + R"("})", "notes is longer than 65536 bytes"},
      {R"({"name":")" + std::string(1025, 'n') + R"("})", "name is longer than 1024 bytes"},
      {R"({"name":"R","camera":")" + std::string(1025, 'c') + R"("})", "camera is longer than 1024 bytes"},
  };
  Fixture f;
  for (const auto& c : cases) {
    auto rec = f.call("POST", "/api/rolls", c.body);
    // The cut to 100 characters keeps the 64 KiB body out of a failure message.
    EXPECT_EQ(rec.Code(), 400) << c.body.substr(0, 100);
    EXPECT_EQ(errorOf(rec), c.error) << c.body.substr(0, 100);
  }
  // One library serves the whole table, so this one check covers every refused body: none may
  // leave a roll behind.
  EXPECT_TRUE(f.app->Lib->Rolls().empty());
}

// ----- Change -----

TEST(RollAPI, PatchChangesOnlyWhatItMayChange) {
  // want edits a copy of the stored record, and the two are then compared as whole JSON texts. An
  // empty want therefore demands that nothing at all changed, and a patch that also touched some
  // other field fails too.
  struct Case {
    std::string body;
    std::function<void(library::Roll&)> want;  // the change expected
  } cases[] = {
      {R"({"notes":"n"})", [](library::Roll& r) { r.notes = "n"; }},
      // Keys match without regard to case, as everywhere.
      {R"({"NOTES":"n"})", [](library::Roll& r) { r.notes = "n"; }},
      {R"({"defaults":{"exposure":0.5}})", [](library::Roll& r) { r.defaults.Exposure = 0.5; }},
      {R"({"Defaults":{"Exposure":0.5}})", [](library::Roll& r) { r.defaults.Exposure = 0.5; }},
      {R"({"hasFlat":true,"flatRev":4})",
       [](library::Roll& r) {
         r.hasFlat = true;
         r.flatRev = 4;
       }},
      {R"({"format":null,"nosuchkey":1})", [](library::Roll&) {}},
      {"null", [](library::Roll&) {}},
      // The fixed keys, under any case.
      {R"({"lastUsed":"2020-01-02T03:04:05Z"})", [](library::Roll&) {}},
      {R"({"LastUsed":"2020-01-02T03:04:05Z"})", [](library::Roll&) {}},
      {R"({"offline":{"archive":"/x"}})", [](library::Roll&) {}},
      {R"({"Offline":{"archive":"/x"}})", [](library::Roll&) {}},
      {R"({"OFFLINE":{"archive":"/x","sha256":"00"}})", [](library::Roll&) {}},
      {R"({"packed":{"files":3}})", [](library::Roll&) {}},
      {R"({"Packed":{"files":3}})", [](library::Roll&) {}},
      {R"({"frames":9})", [](library::Roll&) {}},
      {R"({"FRAMES":9})", [](library::Roll&) {}},
      {R"({"hEaRtS":2})", [](library::Roll&) {}},
      {R"({"ID":"other","Id":"x","id":"y"})", [](library::Roll&) {}},
      // A key that only a Unicode fold would match names no field here.
      {"{\"pac\xe2\x84\xaa" "ed\":{\"files\":3}}", [](library::Roll&) {}},
  };
  Fixture f;
  const auto roll = f.create(R"({"name":"Patch","notes":"old","camera":"old"})");
  for (const auto& c : cases) {
    // Every case starts from the same record.
    f.app->Lib->UpdateRoll(roll.id, [&](library::Roll& x) { x = roll; });
    // Taken from the disk after the reset and before the patch, so the comparison starts from the
    // record as the library really wrote it.
    auto want = f.stored(roll.id);
    c.want(want);
    auto rec = f.call("PATCH", "/api/rolls/" + roll.id, c.body);
    ASSERT_EQ(rec.Code(), 200) << c.body << ": " << rec.BodyText();
    EXPECT_EQ(json::Marshal(f.stored(roll.id)), json::Marshal(want)) << c.body;
    // The reply must be the stored record plus a line feed, so a client can show it without
    // reading the roll again.
    EXPECT_EQ(rec.BodyText(), json::Marshal(f.stored(roll.id)) + "\n") << c.body;
    EXPECT_EQ(rec.SentHeader().Get("Cache-Control"), "no-store");
  }
}

TEST(RollAPI, PatchStockResetsTheDefaultRecipeOnlyWhenItChanges) {
  Fixture f;
  const auto roll = f.create(R"({"name":"Stock","stock":"c41"})");
  // Levels and a look of the user's own.
  f.call("PATCH", "/api/rolls/" + roll.id,
         R"({"defaults":{"base":[0.5,0.4,0.3],"dhi":[1,1,1],"exposure":0.7,"saturation":1.4}})");

  auto rec = f.call("PATCH", "/api/rolls/" + roll.id, R"({"stock":"portra400","notes":"p"})");
  ASSERT_EQ(rec.Code(), 200) << rec.BodyText();
  // StockByKey returns a reference, so a miss can't show itself as null. Checking the key first
  // proves that the expected values below are read from the right entry.
  const auto& st = neg::StockByKey("portra400");
  ASSERT_EQ(st.Key, "portra400");
  auto got = f.stored(roll.id);
  EXPECT_EQ(got.stock, "portra400");
  EXPECT_EQ(got.notes, "p");
  EXPECT_EQ(got.defaults.Stock, "portra400");
  // Mode, gamma and saturation come from the new stock's entry, so the saturation of 1.4 patched
  // in earlier has to be gone.
  EXPECT_EQ(got.defaults.Mode, st.Mode);
  EXPECT_EQ(got.defaults.FilmGamma, st.Gamma);
  EXPECT_EQ(got.defaults.Saturation, st.Saturation);
  EXPECT_EQ(got.defaults.Exposure, 0);  // the user's exposure went with the old stock
  EXPECT_EQ(got.defaults.Base, (std::array<float, 3>{0.5f, 0.4f, 0.3f}));  // measured levels stay
  EXPECT_EQ(got.defaults.DHi, (std::array<float, 3>{1, 1, 1}));

  // The same stock again: the recipe is left as it is.
  f.call("PATCH", "/api/rolls/" + roll.id, R"({"defaults":{"exposure":0.3}})");
  rec = f.call("PATCH", "/api/rolls/" + roll.id, R"({"stock":"portra400"})");
  // What counts is whether the stock's value differs, not whether the key is in the body. Here it
  // is equal, so the exposure of 0.3 set just before survives.
  ASSERT_EQ(rec.Code(), 200);
  EXPECT_EQ(f.stored(roll.id).defaults.Exposure, 0.3);
  // A stock and a recipe change together: the stock's reset wins.
  rec = f.call("PATCH", "/api/rolls/" + roll.id, R"({"stock":"c41","defaults":{"exposure":0.9}})");
  // The roll goes from portra400 back to c41, so the reset comes after the body's own recipe keys
  // and the 0.9 sent with it ends as 0.
  EXPECT_EQ(f.stored(roll.id).defaults.Exposure, 0);
  EXPECT_EQ(f.stored(roll.id).defaults.Stock, "c41");
}

TEST(RollAPI, PatchFailures) {
  Fixture f;
  const auto roll = f.create();
  // The raw bytes of the record, compared again after the whole table, so no refused patch may
  // have altered it.
  const auto before = testutil::readFile(f.app->Lib->RollDir(roll.id) + "/roll.json");
  // Bodies are refused with 400 and unknown rolls with 404. The id "a%2F..%2Fb" reads a/../b once
  // unescaped and must end as an unknown roll, not as a path. The crop case holds several odd
  // values and expects the message to name X.
  struct Case {
    std::string id, body;
    int status;
    std::string error;  // empty: any
  } cases[] = {
      {roll.id, "[1]", 400, ""},
      {roll.id, "\"notes\"", 400, ""},
      {roll.id, "{", 400, "unexpected EOF"},
      {roll.id, "", 400, "EOF"},
      // A value of the wrong type changes nothing, not even the keys
      // beside it (as the frame edit).
      {roll.id, R"({"notes":5,"camera":"M7"})", 400,
       "json: cannot unmarshal number into Go struct field Roll.notes of type string"},
      {roll.id, R"({"camera":"M7","defaults":{"exposure":"high"}})", 400,
       "json: cannot unmarshal string into Go struct field Params.defaults.exposure of type float64"},
      // Values past the limits.
      {roll.id, R"({"defaults":{"crop":{"X":-1e308,"W":0,"H":-5}}})", 400,
       "defaults.crop.X must be between -1 and 2 (got -1e+308)"},
      {roll.id, R"({"defaults":{"exposure":1e308}})", 400, "defaults.exposure must be between -32 and 32 (got 1e+308)"},
      {roll.id, R"({"defaults":{"dust":{"spots":[{"x":0.5,"y":0.5,"r":1e308}]}}})", 400,
       "defaults.dust.spots[0].r must be between 0 and 1 (got 1e+308)"},
      {roll.id, R"({"notes":")" + std::string((64 << 10) + 1, 'n') + R"("})", 400, "notes is longer than 65536 bytes"},
      {roll.id, R"({"name":")" + std::string(1025, 'n') + R"("})", 400, "name is longer than 1024 bytes"},
      {roll.id, R"({"Photographer":")" + std::string(1025, 'p') + R"("})", 400,
       "photographer is longer than 1024 bytes"},
      {"nosuchroll", R"({"notes":"n"})", 404, "no such roll"},
      {"a%2F..%2Fb", R"({"notes":"n"})", 404, "no such roll"},
  };
  for (const auto& c : cases) {
    auto rec = f.call("PATCH", "/api/rolls/" + c.id, c.body);
    EXPECT_EQ(rec.Code(), c.status) << c.body.substr(0, 100);
    // For bodies that are valid JSON but not an object the table fixes the status and leaves the
    // decoder's wording open.
    if (!c.error.empty()) {
      EXPECT_EQ(errorOf(rec), c.error) << c.body.substr(0, 100);
    }
  }
  EXPECT_EQ(testutil::readFile(f.app->Lib->RollDir(roll.id) + "/roll.json"), before);

  // A record that cannot be written is the server's failure, not a
  // missing roll.
  fs::create_directories(f.app->Lib->RollDir(roll.id) + "/roll.json.tmp/x");
  auto rec = f.call("PATCH", "/api/rolls/" + roll.id, R"({"notes":"n"})");
  EXPECT_EQ(rec.Code(), 500) << rec.BodyText();
  // Dropping the flat field changes the roll's record as well, so the folder standing at
  // roll.json.tmp blocks it in the same way. The roll does exist, and a 404 here would send the
  // caller looking for the wrong trouble.
  rec = f.call("DELETE", "/api/rolls/" + roll.id + "/flat");
  EXPECT_EQ(rec.Code(), 500) << rec.BodyText();
}

// ----- Delete -----

TEST(RollAPI, Delete) {
  Fixture f;
  const auto roll = f.create();
  auto rec = f.call("DELETE", "/api/rolls/" + roll.id);
  ASSERT_EQ(rec.Code(), 200);
  EXPECT_EQ(rec.BodyText(), "{\"ok\":true}\n");
  // The roll has to go from the library's own list and from its place on disk; either one alone
  // would be half a delete.
  EXPECT_FALSE(f.app->Lib->Roll(roll.id));
  EXPECT_FALSE(fs::exists(f.app->Lib->RollDir(roll.id)));

  // A repeated delete is reported as an unknown roll, not quietly accepted.
  rec = f.call("DELETE", "/api/rolls/" + roll.id);
  EXPECT_EQ(rec.Code(), 404);
  EXPECT_EQ(errorOf(rec), "no such roll");

  // The trash cannot take it: 500, and the roll stays.
  const auto other = f.create(R"({"name":"Other"})");
  // The trash folder is replaced by a plain file of the same name, so a roll's folder can't be
  // moved into it.
  const std::string trash = f.app->Lib->Root + "/trash";
  fs::remove_all(trash);
  testutil::writeFile(trash, "not a folder");
  rec = f.call("DELETE", "/api/rolls/" + other.id);
  EXPECT_EQ(rec.Code(), 500) << rec.BodyText();
  EXPECT_TRUE(f.app->Lib->Roll(other.id));
}

// ----- Flat field -----

struct FlatReply {
  // clippedPct starts at -1, which no percentage can be, so a reply without that key doesn't pass
  // for one that reports 0.
  library::Roll roll;
  double clippedPct = -1;
  // Describes the fields to the JSON layer so a reply can be decoded into this struct. The record
  // is built on the first call and shared after that.
  static const json::Record<FlatReply>& JSONRecord() {
    static const json::Record<FlatReply> r(
        "FlatReply", {json::Field("roll", &FlatReply::roll), json::Field("clippedPct", &FlatReply::clippedPct)});
    return r;
  }
};

TEST(RollAPI, FlatRefusals) {
  {
    Fixture f(false);
    const auto roll = f.create();
    auto rec = f.call("POST", "/api/rolls/" + roll.id + "/flat");
    EXPECT_EQ(rec.Code(), 409);
    EXPECT_EQ(errorOf(rec), "camera not connected");
    // There is still no camera here, yet the answer is 404: the missing roll is reported ahead of
    // the missing camera.
    rec = f.call("POST", "/api/rolls/nosuch/flat");
    EXPECT_EQ(rec.Code(), 404);
    EXPECT_EQ(errorOf(rec), "no such roll");
  }
  Fixture f;
  const auto roll = f.create();
  f.cam->FailNext("Capture", base::Error("usb: device gone"));
  auto rec = f.call("POST", "/api/rolls/" + roll.id + "/flat");
  EXPECT_EQ(rec.Code(), 502);
  EXPECT_EQ(errorOf(rec), "usb: device gone");

  // The capture itself now succeeds but hands over nothing, which still counts as the camera's
  // failure: 502, as with the error above.
  f.cam->SetFiles({});
  rec = f.call("POST", "/api/rolls/" + roll.id + "/flat");
  EXPECT_EQ(rec.Code(), 502);

  // A file that does not decode: 500, and the roll keeps no flat field.
  f.cam->SetFiles({{"IMG_0001.JPG", bytes("not a JPEG"), 0}});
  rec = f.call("POST", "/api/rolls/" + roll.id + "/flat");
  EXPECT_EQ(rec.Code(), 500);
  // The failed decode comes after a successful capture, so this checks that no half-made state is
  // left: no flag, no raised revision and no gain grid.
  EXPECT_FALSE(f.stored(roll.id).hasFlat);
  EXPECT_EQ(f.stored(roll.id).flatRev, 0);
  EXPECT_FALSE(fs::exists(f.app->Lib->FlatDir(roll.id) + "/gain.bin"));
}

TEST(RollAPI, FlatCaptureMeasuresTheRawFile) {
  if (!fs::exists(kCR2)) GTEST_SKIP() << kCR2 << " missing";
  Fixture f;
  const auto roll = f.create();
  // Two frames whose proxies must be rebuilt with the new flat field.
  std::vector<library::Frame> frames;
  // The stored file is just "x" and no real picture. The fake service is given a 4 x 4 picture (4
  // * 4 * 3 = 48 samples) for that path, which lets the proxy be built without a decoder.
  for (int i = 0; i < 2; ++i) {
    auto fr = f.app->Lib->AddFrame(roll.id, "import", {{"a.jpg", "x", "", 0, false}});
    imgproc::RGB pic;
    pic.W = 4;
    pic.H = 4;
    pic.Pix.assign(48, 0.5f);
    f.svc.put(f.app->Lib->RawPath(fr, fr.files[0].name), pic);
    frames.push_back(fr);
  }
  const std::string jpeg = greyJPEG(64, 64);  // square: its gain grid would be 96 x 96
  const std::string raw = testutil::readFile(kCR2);
  // The JPEG comes first on purpose: code that simply took the first file would measure it, and
  // the grid height and clipping checks below would catch that.
  f.cam->SetFiles({{"IMG_5952.JPG", bytes(jpeg), 0}, {"IMG_5952.CR2", bytes(raw), 0}});

  auto rec = f.call("POST", "/api/rolls/" + roll.id + "/flat");
  ASSERT_EQ(rec.Code(), 200) << rec.BodyText();
  EXPECT_EQ(f.cam->Calls(), std::vector<std::string>{"Capture single"});
  FlatReply reply;
  json::Unmarshal(rec.BodyText(), reply);
  EXPECT_TRUE(reply.roll.hasFlat);
  EXPECT_EQ(reply.roll.flatRev, 1);
  EXPECT_EQ(json::Marshal(reply.roll), json::Marshal(f.stored(roll.id)));

  const std::string dir = f.app->Lib->FlatDir(roll.id);
  // Both files are kept byte for byte under the name flat with their own extension, though just
  // the raw one is measured.
  EXPECT_EQ(testutil::readFile(dir + "/flat.JPG"), jpeg);
  EXPECT_EQ(testutil::readFile(dir + "/flat.CR2"), raw);

  // The raw file was measured: its clipping and its shape.
  const auto src = imgproc::Load(kCR2, false);
  const auto& pix = src.Picture->Pix;
  // Counts samples, not pixels, and is divided by the number of samples. One pixel in 100 with a
  // single channel above 0.97 makes 1 / 300, not 1 / 100.
  const double clipped = static_cast<double>(std::count_if(pix.begin(), pix.end(), [](float v) { return v > 0.97f; }));
  EXPECT_DOUBLE_EQ(reply.clippedPct, 100 * clipped / static_cast<double>(pix.size()));
  // The grid is 96 wide and its height follows the picture's shape: 3:2 gives 96 * 2 / 3 = 64. The
  // check that it isn't 96 makes sure the raw file can be told from the square JPEG.
  const int gh = static_cast<int>(std::lround(96.0 * src.Picture->H / src.Picture->W));
  ASSERT_NE(gh, 96);

  // gain.bin as numpy reads it: two little-endian u32, then float32 gains.
  if (testutil::haveTool("/usr/bin/python3") &&
      testutil::run("/usr/bin/python3 -c 'import numpy' 2>/dev/null") == 0) {
    // The script prints the grid size and two flags: that there are gw * gh * 3 finite gains with
    // none under 0.05, and that the 99th percentile of each channel lies within 0.05 of 1.
    const std::string script = f.dir / "gain.py";
    testutil::writeFile(script,
                        "import sys, numpy as np\n"
                        "b = open(sys.argv[1], 'rb').read()\n"
                        "gw, gh = np.frombuffer(b[:8], '<u4')\n"
                        "g = np.frombuffer(b[8:], '<f4')\n"
                        "ok = g.size == gw * gh * 3 and np.isfinite(g).all() and (g >= 0.05).all()\n"
                        "p99 = np.percentile(g.reshape(-1, 3), 99, axis=0)\n"
                        "print(gw, gh, int(ok), int((abs(p99 - 1) < 0.05).all()))\n");
    EXPECT_EQ(testutil::output("/usr/bin/python3 " + script + " " + dir + "/gain.bin"),
              "96 " + std::to_string(gh) + " 1 1\n");
  }
  // This reads the size through the program's own loader, so it is checked even where python or
  // numpy is missing.
  const auto flat = imgproc::LoadFlat(dir + "/gain.bin");
  EXPECT_EQ(flat->GW, 96);
  EXPECT_EQ(flat->GH, gh);

  // light.json: this light source is measurable in all three channels.
  const auto built = imgproc::BuildFlat(*src.Picture);
  ASSERT_TRUE(built->Light[0] > 0 && built->Light[1] > 0 && built->Light[2] > 0);
  // LoadLight hands its error back beside the value, so err has to be looked at before light is
  // used.
  auto [light, err] = imgproc::LoadLight(dir + "/light.json");
  ASSERT_FALSE(err) << err->what();
  EXPECT_TRUE(light.Raw);
  EXPECT_EQ(light.Light, built->Light);
  // time x ISO / f-number squared of the raw file (ISO 640, 1/400 s, f/22
  // as exiftool reads them).
  double iso = 640, t = 1.0 / 400, n = 22;
  // The options make exiftool print bare numbers without names, in the order asked for, so the
  // three reads below can take them straight from the stream. Without the tool the constants above
  // stand.
  if (testutil::haveTool("exiftool")) {
    std::istringstream in(testutil::output("exiftool -n -s -s -s -ISO -ExposureTime -FNumber " + kCR2));
    in >> iso >> t >> n;
  }
  // With the constants this is 640 / 400 / 22² = 1.6 / 484, about 0.0033.
  EXPECT_NEAR(light.Exposure, iso * t / (n * n), 1e-12);

  // Every frame was queued again: proxies under the new flat revision.
  for (const auto& fr : frames) {
    // The last number in the name is the flat revision, 1 after this first capture. Proxies are
    // built in the background, so the test waits for the files to appear.
    const std::string proxy = f.app->Lib->CacheDir(fr.id) + "/proxy-" + std::to_string(fr.srcRev) + "-1.kvh";
    EXPECT_TRUE(eventually([&] { return fs::exists(proxy); }, std::chrono::seconds(30))) << proxy;
  }
}

TEST(RollAPI, FlatCaptureLeavesOutStrayFiles) {
  if (!fs::exists(kCR2)) GTEST_SKIP() << kCR2 << " missing";
  Fixture f;
  const auto roll = f.create();
  const std::string dir = f.app->Lib->FlatDir(roll.id);
  // A left-over picture from the camera's buffer comes first; only the
  // capture's own raw file becomes the flat.
  const std::string stray = greyJPEG(64, 32);
  const std::string raw = testutil::readFile(kCR2);
  // The trailing true marks the first file as a stray; the CR2 leaves that field at false. The
  // mark decides, not the position in the list.
  f.cam->SetFiles({{"DSC_0001.JPG", bytes(stray), 0, true}, {"IMG_5952.CR2", bytes(raw), 0}});
  auto rec = f.call("POST", "/api/rolls/" + roll.id + "/flat");
  ASSERT_EQ(rec.Code(), 200) << rec.BodyText();
  EXPECT_EQ(testutil::readFile(dir + "/flat.CR2"), raw);
  EXPECT_FALSE(fs::exists(dir + "/flat.JPG"));

  // Nothing but strays: no flat.
  f.cam->SetFiles({{"DSC_0002.JPG", bytes(stray), 0, true}});
  rec = f.call("POST", "/api/rolls/" + roll.id + "/flat");
  EXPECT_EQ(rec.Code(), 502);
  EXPECT_EQ(errorOf(rec), "the camera returned no file");
  EXPECT_FALSE(fs::exists(dir + "/flat.JPG"));
}

// Pictures taken off the camera that cannot become the flat field are
// kept in the library's unsaved-captures folder, never dropped.
TEST(RollAPI, FlatCaptureKeepsStrayAndPartialPictures) {
  Fixture f;
  const auto roll = f.create();
  // Directory iteration has no fixed order, so the paths are sorted. dirs[1] below is taken to be
  // the later capture's folder, which needs folder names that sort in the order they were made.
  auto kept = [&] {
    std::vector<std::string> dirs;
    for (const auto& e : fs::directory_iterator(f.app->Lib->Root + "/unsaved-captures")) dirs.push_back(e.path());
    std::sort(dirs.begin(), dirs.end());
    return dirs;
  };
  // The capture fails after one picture has already been handed over. The reply then joins the
  // camera's own error with the folder where that picture went.
  f.cam->FailCaptureWith(base::Error("usb: device gone"), {{"IMG_0001.JPG", bytes("half"), 0}});
  auto rec = f.call("POST", "/api/rolls/" + roll.id + "/flat");
  EXPECT_EQ(rec.Code(), 502);
  auto dirs = kept();
  ASSERT_EQ(dirs.size(), 1u);
  EXPECT_EQ(errorOf(rec), "usb: device gone; the pictures already taken were kept in " + dirs[0]);
  EXPECT_EQ(testutil::readFile(dirs[0] + "/IMG_0001.JPG"), "half");

  f.cam->SetFiles({{"DSC_0002.JPG", bytes("stray"), 0, true}});
  rec = f.call("POST", "/api/rolls/" + roll.id + "/flat");
  // For strays the message stays the plain one without a folder, but the picture is kept all the
  // same, as the next checks show.
  EXPECT_EQ(errorOf(rec), "the camera returned no file");
  dirs = kept();
  ASSERT_EQ(dirs.size(), 2u);
  EXPECT_EQ(testutil::readFile(dirs[1] + "/DSC_0002.JPG"), "stray");
  EXPECT_FALSE(f.stored(roll.id).hasFlat);
}

TEST(RollAPI, FlatCaptureOfAJPEGAndItsLight) {
  Fixture f;
  const auto roll = f.create();
  const std::string dir = f.app->Lib->FlatDir(roll.id);
  // No capture has run yet, so the folder is made by hand to hold an old light.json.
  fs::create_directories(dir);

  // All white: every sample clipped, no light level, no light.json (an
  // old one goes).
  testutil::writeFile(dir + "/light.json", "{}");
  const std::string white = jpegOf(48, 32, [](int, int) { return std::array<float, 3>{1, 1, 1}; });
  f.cam->SetFiles({{"IMG_0001.jpeg", bytes(white), 0}});
  auto rec = f.call("POST", "/api/rolls/" + roll.id + "/flat");
  ASSERT_EQ(rec.Code(), 200) << rec.BodyText();
  FlatReply reply;
  json::Unmarshal(rec.BodyText(), reply);
  EXPECT_EQ(reply.clippedPct, 100);
  EXPECT_EQ(reply.roll.flatRev, 1);
  // The extension is put in capitals but not shortened: .jpeg becomes flat.JPEG, a different name
  // from flat.JPG. That is why the second capture below doesn't replace this file.
  EXPECT_EQ(testutil::readFile(dir + "/flat.JPEG"), white);
  EXPECT_FALSE(fs::exists(dir + "/light.json"));
  // 48 x 32 gives a grid of 96 * 32 / 48 = 64 rows.
  EXPECT_EQ(imgproc::LoadFlat(dir + "/gain.bin")->GH, 64);

  // A grey one: measurable light, a JPEG source, no exposure data.
  const std::string grey = greyJPEG(64, 32);
  f.cam->SetFiles({{"IMG_0002.JPG", bytes(grey), 0}});
  rec = f.call("POST", "/api/rolls/" + roll.id + "/flat");
  ASSERT_EQ(rec.Code(), 200) << rec.BodyText();
  json::Unmarshal(rec.BodyText(), reply);
  // reply still holds the 100 of the first capture, so this also fails if the key is left out of
  // the second reply.
  EXPECT_EQ(reply.clippedPct, 0);
  EXPECT_EQ(reply.roll.flatRev, 2);
  EXPECT_EQ(testutil::readFile(dir + "/flat.JPG"), grey);
  EXPECT_EQ(testutil::readFile(dir + "/flat.JPEG"), white);  // other names stay
  auto [light, err] = imgproc::LoadLight(dir + "/light.json");
  ASSERT_FALSE(err);
  EXPECT_FALSE(light.Raw);
  EXPECT_EQ(light.Exposure, 0);
  // The third channel is the weakest of the grey picture, at 0.8 of the first, and must still give
  // a level above zero.
  EXPECT_GT(light.Light[2], 0);

  // Dropping it keeps the files and raises the revision again.
  rec = f.call("DELETE", "/api/rolls/" + roll.id + "/flat");
  ASSERT_EQ(rec.Code(), 200);
  library::Roll r;
  json::Unmarshal(rec.BodyText(), r);
  EXPECT_FALSE(r.hasFlat);
  // The revision goes on to 3 and not back to 0. Proxy names carry it, so a number used twice
  // could match a proxy made with a different flat field.
  EXPECT_EQ(r.flatRev, 3);
  EXPECT_EQ(json::Marshal(r), json::Marshal(f.stored(roll.id)));
  EXPECT_TRUE(fs::exists(dir + "/gain.bin"));
  EXPECT_TRUE(fs::exists(dir + "/light.json"));
  rec = f.call("DELETE", "/api/rolls/nosuch/flat");
  EXPECT_EQ(rec.Code(), 404);
  EXPECT_EQ(errorOf(rec), "no such roll");
}

// ----- Levels -----

// Three values per channel: v, 10v, 100v.
std::array<float, 3> ch(float v) { return {v, 10 * v, 100 * v}; }

TEST(RollAPI, SyncSharesTheMedianLevels) {
  // The values are unsorted so that a missing sort shows. Sorted, "four" gives 0.3, 0.1 and 0.4 at
  // positions 2, 0 and 3. In "eleven" the high depends on how halves round: 8.5 goes up to 9,
  // which holds 0.10, while rounding to even would give position 8 and 0.09.
  struct Case {
    std::string name;
    std::vector<float> values;  // one frame each, in library order
    float base, lo, hi;         // the shared set's first channel
  } cases[] = {
      // round(1.5) = 2 for the bases, round(0.45) = 0, round(2.55) = 3.
      {"four", {0.4f, 0.1f, 0.3f, 0.2f}, 0.3f, 0.1f, 0.4f},
      // n = 11: positions 5, 2 (round(1.5)) and 9 (round(8.5)).
      {"eleven", {0.07f, 0.11f, 0.02f, 0.09f, 0.01f, 0.05f, 0.10f, 0.03f, 0.08f, 0.04f, 0.06f}, 0.06f, 0.03f, 0.10f},
      {"one", {0.2f}, 0.2f, 0.2f, 0.2f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    const auto roll = f.create();
    std::vector<library::Frame> frames;
    // Each value is a frame's base, low and high (the high above the low by
    // one, so the frame has levels).
    for (float v : c.values) {
      frames.push_back(f.frame(roll.id, ch(v), ch(v), {v + 1, 10 * v + 1, 100 * v + 1}));
    }
    // Frames without levels take no part, but are locked too.
    frames.push_back(f.frame(roll.id, ch(9), ch(0), ch(0)));  // high not above low
    // The 9 lies above all values in the table, so a frame wrongly counted can shift the result:
    // in the case "one", a second base of 9 would make round(0.5) = 1 pick 9 instead of 0.2.
    frames.push_back(f.frame(roll.id, {9, 0, 9}, ch(0), ch(5)));  // no green base

    auto rec = f.call("POST", "/api/rolls/" + roll.id + "/sync", "{}");
    ASSERT_EQ(rec.Code(), 200) << rec.BodyText();
    library::Roll r;
    json::Unmarshal(rec.BodyText(), r);
    EXPECT_EQ(json::Marshal(r), json::Marshal(f.stored(roll.id)));
    const std::array<float, 3> base = ch(c.base), lo = ch(c.lo);
    // Written with the same arithmetic as the frames' highs above, so the floats come out
    // identical and can be compared exactly.
    const std::array<float, 3> hi = {c.hi + 1, 10 * c.hi + 1, 100 * c.hi + 1};
    EXPECT_EQ(r.defaults.Base, base);
    EXPECT_EQ(r.defaults.DLo, lo);
    EXPECT_EQ(r.defaults.DHi, hi);
    EXPECT_TRUE(r.defaults.LevelsLocked);
    for (const auto& fr : frames) {
      const auto got = f.app->Lib->Frame(fr.id);
      ASSERT_TRUE(got);
      EXPECT_EQ(got->params.Base, base) << fr.id;
      EXPECT_EQ(got->params.DLo, lo) << fr.id;
      EXPECT_EQ(got->params.DHi, hi) << fr.id;
      EXPECT_TRUE(got->params.LevelsLocked) << fr.id;
      // One step exactly: the lock reaches a frame as a single change, including the frames that
      // had no levels of their own.
      EXPECT_EQ(got->rev, fr.rev + 1) << fr.id;
      EXPECT_EQ(got->srcRev, fr.srcRev) << fr.id;  // not a source change
    }
  }
}

TEST(RollAPI, SyncFromOneFrameAndRefusals) {
  Fixture f;
  const auto roll = f.create();
  const auto ref = f.frame(roll.id, {0.5f, 0.6f, 0.7f}, {0.1f, 0.2f, 0.3f}, {1.1f, 1.2f, 1.3f});
  // Has levels that differ from those of ref, so a sync that ignored "from" would be noticed: the
  // shared green base of the two would be 3, not 0.6.
  const auto other = f.frame(roll.id, ch(0.3f), ch(0.01f), ch(0.2f));
  const auto bare = f.frame(roll.id, {}, {}, {});
  const auto empty = f.create(R"({"name":"Empty"})");

  // The undecodable bodies are tried on the empty roll, where a plain lock is refused. On the
  // other roll they would really lock its frames and spoil the check after the loop.
  struct Case {
    std::string rollId, body;
    int status;
    std::string error;
  } cases[] = {
      {roll.id, R"({"from":"nosuch"})", 400, "reference frame has not been analysed yet"},
      {roll.id, R"({"from":")" + bare.id + "\"}", 400, "reference frame has not been analysed yet"},
      {empty.id, "{}", 400, "no analysed frames on this roll yet"},
      {empty.id, "", 400, "no analysed frames on this roll yet"},
      // An undecodable body asks for nothing: the plain lock.
      {empty.id, R"({"unlock":"yes"})", 400, "no analysed frames on this roll yet"},
      {empty.id, "garbage", 400, "no analysed frames on this roll yet"},
      {roll.id, R"({"method":"fit"})", 400, "fitting a roll's levels isn't built yet"},
      {"nosuch", R"({"from":")" + ref.id + "\"}", 404, "no such roll"},
  };
  for (const auto& c : cases) {
    auto rec = f.call("POST", "/api/rolls/" + c.rollId + "/sync", c.body);
    EXPECT_EQ(rec.Code(), c.status) << c.body << ": " << rec.BodyText();
    EXPECT_EQ(errorOf(rec), c.error) << c.body;
  }
  EXPECT_FALSE(f.app->Lib->Frame(other.id)->params.LevelsLocked);

  auto rec = f.call("POST", "/api/rolls/" + roll.id + "/sync", R"({"from":")" + ref.id + "\"}");
  ASSERT_EQ(rec.Code(), 200) << rec.BodyText();
  // The reference itself and the frame without levels are included: a frame can't serve as the
  // reference without levels, but it still receives the shared ones.
  for (const auto& id : {ref.id, other.id, bare.id}) {
    const auto got = f.app->Lib->Frame(id);
    EXPECT_EQ(got->params.Base, ref.params.Base) << id;
    EXPECT_EQ(got->params.DLo, ref.params.DLo) << id;
    EXPECT_EQ(got->params.DHi, ref.params.DHi) << id;
    EXPECT_TRUE(got->params.LevelsLocked) << id;
  }
  EXPECT_EQ(f.stored(roll.id).defaults.DHi, ref.params.DHi);
  EXPECT_TRUE(f.stored(roll.id).defaults.LevelsLocked);
}

TEST(RollAPI, UnlockAnswersAtOnceAndReanalysesOnASmallPool) {
  Fixture f;
  const auto roll = f.create();
  std::vector<library::Frame> frames;
  for (int i = 0; i < 6; ++i) {
    // The six bases run from 0.20 to 0.25 in the first channel, so the lock settles on position
    // round(0.5 * 5) = 3, about 0.23. Most frames thus end with a base other than the one they
    // began with.
    auto fr = f.frame(roll.id, ch(0.2f + 0.01f * i), ch(0.05f), ch(1));
    imgproc::RGB pic;
    pic.W = 4;
    pic.H = 4;
    pic.Pix.assign(48, 0.9f);  // brighter than the base: a re-analysis that
                               // did not keep the base would take it
    f.svc.put(f.app->Lib->RawPath(fr, fr.files[0].name), pic);
    frames.push_back(fr);
  }
  ASSERT_EQ(f.call("POST", "/api/rolls/" + roll.id + "/sync", "{}").Code(), 200);

  // Analyses wait until released; count how many run at once.
  std::mutex mu;
  // released is written and read under mu. The two counters are atomic because the hook can run on
  // several threads at once.
  std::condition_variable cv;
  bool released = false;
  std::atomic<int> running{0}, peak{0};
  f.svc.onAnalyze = [&](const imgproc::RGBPtr&, neg::Params&) {
    const int now = ++running;
    int seen = peak.load();
    // Raises peak to now unless another thread has already stored as much. A failed exchange
    // reloads seen, so the loop tries again or stops: if 2 lands before a thread holding 1, that
    // thread sees 2 and leaves it.
    while (now > seen && !peak.compare_exchange_weak(seen, now)) {
    }
    // The call was counted before it waits here, so held analyses count as running and peak shows
    // how many the pool lets in together.
    std::unique_lock l(mu);
    cv.wait(l, [&] { return released; });
    --running;
  };
  // The checks below use the difference from this count, so analyses made before the unlock don't
  // disturb them.
  const int before = f.svc.analyses.load();
  auto rec = f.call("POST", "/api/rolls/" + roll.id + "/sync", R"({"unlock":true})");
  ASSERT_EQ(rec.Code(), 200) << rec.BodyText();
  EXPECT_EQ(rec.BodyText(), "{\"ok\":true}\n");
  EXPECT_FALSE(f.stored(roll.id).defaults.LevelsLocked);
  // The reply came while the re-analyses are held.
  ASSERT_TRUE(eventually([&] { return running.load() >= 1; }));
  // The hook is still holding the analyses, so a reply that had waited for all six could not have
  // come.
  EXPECT_LT(f.svc.analyses.load() - before, 6);
  {
    std::lock_guard l(mu);
    // Set under the lock so that a thread between testing the flag and going to sleep can't miss
    // the wake-up. Analyses that start later find it true and pass straight through.
    released = true;
  }
  cv.notify_all();
  ASSERT_TRUE(eventually([&] { return f.svc.analyses.load() - before == 6; }, std::chrono::seconds(30)));
  // Six frames were waiting, but no more than two may be analysed at the same time.
  EXPECT_LE(peak.load(), 2);
  for (const auto& fr : frames) {
    // fr.rev dates from before the lock, so the wait covers the lock and the changes that follow
    // the unlock. The analysis count alone isn't enough, since a result is stored on the frame
    // after its analysis has returned.
    ASSERT_TRUE(eventually([&] { return f.app->Lib->Frame(fr.id)->rev >= fr.rev + 3; }));
    const auto got = f.app->Lib->Frame(fr.id);
    EXPECT_FALSE(got->params.LevelsLocked) << fr.id;
    // The shared base was kept by the analysis.
    EXPECT_EQ(got->params.Base, f.stored(roll.id).defaults.Base) << fr.id;
  }

  rec = f.call("POST", "/api/rolls/nosuch/sync", R"({"unlock":true})");
  EXPECT_EQ(rec.Code(), 404);
  EXPECT_EQ(errorOf(rec), "no such roll");
}

// ----- The change itself -----

TEST(RollAPI, PatchBodiesThatAreNotObjects) {
  // Covers valid JSON of the wrong kind, broken JSON and an empty body. All three have to surface
  // as base::Error, the type the fuzz target catches as a refused body.
  for (const char* body : {"[]", "1", "\"x\"", "true", "{\"a\":}", ""}) {
    EXPECT_THROW(decodeRollPatch(body), base::Error) << body;
  }
  EXPECT_TRUE(decodeRollPatch("null").empty());
  const auto p = decodeRollPatch(R"({"b":{"x":[1,2]},"a":null})");
  // The key with a null value is kept and counted, so the map has two entries. The nested object
  // stays as its own text, to be decoded when the patch is checked or applied.
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p.at("b").text, R"({"x":[1,2]})");
  EXPECT_EQ(p.at("a").text, "");
}

}  // namespace
}  // namespace pelorin::server
