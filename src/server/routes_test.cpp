/*
 * Checks the route table, the inline handlers, the reply helpers and the panic layer of the
 * server. Most tests build a Fixture, which holds an App and its handler, and send requests to it
 * in-process; Seams put a fake camera or job list in its place beforehand. The table tests compare
 * the App with a list of patterns read from a text file, so a new route needs a line there and a
 * change to the counts here. The socket tests at the end run a real server on a local port and
 * talk to it with curl. Tests that redirect the log or standard output change state of the whole
 * process and must put it back before they end.
 */
#include "server/routes.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <future>
#include <limits>
#include <set>
#include <thread>

#include "base/log.h"
#include "base/testing/regex.h"
#include "base/testing/testutil.h"
#include "camera/fake.h"
#include "http/server.h"
#include "http/static.h"
#include "server/app.h"
#include "server/guard.h"
#include "server/testing/apitest.h"

namespace pelorin::server {
namespace {

using namespace std::chrono_literals;
using testutil::eventually;
using testutil::TempDir;

// A file that can't be opened gives an empty list, not an error; the fixed counts in the tests
// that use it turn that into a failure. Blank lines are dropped.
std::vector<std::string> routesFile() {
  std::ifstream in(std::string(PELORIN_SOURCE_DIR) + "/src/server/testdata/routes.txt");
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

// Splits "METHOD /path" ("/" and "/mcp" have no method: GET) and fills the
// wildcards with a sample segment.
std::pair<std::string, std::string> requestFor(const std::string& pattern) {
  // "GET /api/frames/{id}/raw/{name}" becomes GET and /api/frames/x1/raw/x1, while "/mcp" has no
  // space and keeps the default GET.
  std::string method = "GET", path = pattern;
  if (auto sp = pattern.find(' '); sp != std::string::npos) {
    method = pattern.substr(0, sp);
    path = pattern.substr(sp + 1);
  }
  // Matches only names in lower-case letters, such as {id} or {key}. A wildcard with a digit or
  // capital in its name would stay in the path as it is.
  path = std::regex_replace(path, std::regex("\\{[a-z]+\\}"), "x1");
  return {method, path};
}

// Captures what the process writes to standard output meanwhile.
class StdoutCapture {
 public:
  // Swaps file descriptor 1 itself, so it catches stdio output as well as direct writes to the
  // descriptor. The member order matters: path_ is built from dir_, which must therefore be
  // declared first.
  StdoutCapture() : path_(dir_ / "stdout") {
    // Text already buffered belongs to the real output, so it is flushed before the switch.
    std::fflush(stdout);
    saved_ = dup(1);
    int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 1);
    close(fd);
  }
  // Ends the capture and returns the text; to be called once, since saved_ is given up here.
  std::string Take() {
    // What is still in the stdio buffer must reach the file before descriptor 1 points back to the
    // real output, or it would be missing from the result.
    std::fflush(stdout);
    dup2(saved_, 1);
    close(saved_);
    saved_ = -1;
    return testutil::readFile(path_);
  }
  ~StdoutCapture() {
    // Restores standard output when a test leaves before Take, so that later tests still print.
    if (saved_ >= 0) Take();
  }

 private:
  TempDir dir_;
  std::string path_;
  int saved_ = -1;
};

// A job list whose snapshot throws, to reach the panic layer through the
// real table.
class ThrowingJobs final : public JobList {
 public:
  std::shared_ptr<Job> add(const std::string&, const std::string&, int64_t) override {
    return std::make_shared<Job>();
  }
  void update(const std::shared_ptr<Job>&, const std::function<void(Job&)>&) override {}
  // The handler of GET /api/jobs has no catch of its own, so this exception travels up to
  // logRecover.
  std::vector<Job> snapshot() override { throw std::runtime_error("jobs exploded"); }
};

using apitest::Fixture;

// ----- The table -----

TEST(Routes, InventoryMatchesTheList) {
  Fixture f;
  auto want = routesFile();
  // An ASSERT, because with a missing or shortened list the comparisons below would say little.
  ASSERT_EQ(want.size(), 147u);
  auto got = f.app->patterns();
  // The size is checked beside the sets, since a set hides duplicates: a pattern registered twice
  // would pass the set comparison but raise this count to 148.
  EXPECT_EQ(got.size(), 147u);
  EXPECT_EQ(std::set<std::string>(got.begin(), got.end()), std::set<std::string>(want.begin(), want.end()));
  for (const auto& p : want) {
    auto [method, path] = requestFor(p);
    // Being registered isn't enough: the sample request must also lead to this very pattern and
    // not to a wider one, such as "/", that matches the same path.
    EXPECT_EQ(f.app->routeFor(method, path), p) << method << " " << path;
  }
}

// Handlers of this package, the JSON API's groups and the agent endpoint;
// every other pattern is a stand-in of a later subsystem.
const std::set<std::string> kBuiltHere = {
    "GET /api/stocks",       "POST /api/camera/disconnect", "POST /api/camera/learn",
    "POST /api/camera/autocapture", "GET /api/camera/autocapture", "POST /api/camera/sim/advance",
    "POST /api/camera/autoexpose",  "GET /api/rolls",   "GET /api/jobs",  "GET /api/remote",
    "POST /api/remote", "GET /remote", "GET /api/events", "GET /api/state", "/", "/mcp",
    // State, configuration and folders.
    "GET /api/config", "PUT /api/config", "GET /api/fs/dirs", "POST /api/fs/mkdir",
    // Rolls and frames.
    "POST /api/rolls", "PATCH /api/rolls/{id}", "DELETE /api/rolls/{id}", "POST /api/rolls/{id}/flat",
    "DELETE /api/rolls/{id}/flat", "POST /api/rolls/{id}/sync", "GET /api/frames", "GET /api/frames/{id}",
    "PATCH /api/frames/{id}", "DELETE /api/frames/{id}", "POST /api/frames/{id}/analyze",
    "POST /api/frames/{id}/copyto",
    // Import, pictures and dust.
    "POST /api/rolls/{id}/import", "POST /api/rolls/{id}/upload", "GET /api/frames/{id}/thumb",
    "GET /api/frames/{id}/render", "GET /api/frames/{id}/proxy", "GET /api/frames/{id}/raw/{name}",
    "POST /api/export", "GET /api/frames/{id}/dustmask", "POST /api/frames/{id}/dust/triage",
    "POST /api/frames/{id}/dust/hairs",
    // Contact sheets, watch folder and styles.
    "GET /api/rolls/{id}/contact.pdf", "GET /api/watch", "POST /api/watch", "GET /api/styles",
    "DELETE /api/styles/{id}", "POST /api/styles/{id}/name", "POST /api/frames/{id}/style/learn",
    // Backup routes, phone remote and quitting.
    "POST /api/backup/run", "POST /api/backup/test", "GET /api/backup/drive", "POST /api/backup/drive/run",
    "POST /api/backup/drive/test", "GET /api/remote/qr.png", "POST /api/quit",
    // Self-update.
    "GET /api/update", "POST /api/update", "POST /api/update/check", "POST /api/update/install",
    // Camera, live view and capture.
    "GET /api/camera/devices", "POST /api/camera/connect", "POST /api/camera/liveview", "GET /api/camera/live",
    "GET /api/camera/live.mjpg", "POST /api/camera/zoom", "POST /api/camera/setting", "POST /api/camera/focus",
    "POST /api/camera/af", "POST /api/camera/roi", "GET /api/camera/debug", "POST /api/camera/capture",
    // The scanner session and the SANE discovery.
    "GET /api/scanner", "GET /api/scanner/devices", "POST /api/scanner/connect", "POST /api/scanner/disconnect",
    "POST /api/scanner/eject", "POST /api/scanner/load", "POST /api/scanner/reset", "POST /api/scanner/focus",
    "POST /api/scanner/probe", "GET /api/scanner/probe", "POST /api/scanner/cancel",
    "GET /api/scanner/sane-servers",
    // Lenses.
    "GET /api/lenses", "POST /api/lenses/profile", "POST /api/lenses/estimate", "POST /api/lenses/apply",
    // Archives, import and storage.
    "POST /api/rolls/{id}/archive", "POST /api/archives/import", "GET /api/archives", "GET /api/archives/inspect",
    "DELETE /api/archives", "GET /api/storage", "POST /api/storage/empty-trash",
    // Offline rolls, packing.
    "POST /api/rolls/{id}/offline", "POST /api/rolls/{id}/bringback", "GET /api/frames/{id}/view",
    "POST /api/frames/{id}/filmarea", "POST /api/rolls/{id}/compress", "POST /api/rolls/{id}/expand",
    "GET /api/integrity", "POST /api/integrity",
};

// Calls every listed route that isn't named in kBuiltHere and expects the placeholder answer. When
// a subsystem gets real handlers, its patterns move into that set and the count at the end goes
// down.
TEST(Routes, LaterSubsystemsAnswerNotBuilt) {
  Fixture f;
  int n = 0;
  for (const auto& p : routesFile()) {
    if (kBuiltHere.count(p)) continue;
    auto [method, path] = requestFor(p);
    auto rec = f.call(method, path);
    EXPECT_EQ(rec.Code(), 501) << p;
    // The text repeats the pattern with its wildcards, {id} and not x1, because notBuilt is given
    // the pattern and doesn't look at the request.
    EXPECT_EQ(rec.BodyText(), "{\"error\":\"" + p + " isn't built yet\"}\n");
    EXPECT_EQ(rec.SentHeader().Get("Content-Type"), "application/json");
    EXPECT_FALSE(rec.SentHeader().Has("Cache-Control")) << p;
    ++n;
  }
  // The 147 listed patterns less the 103 names in kBuiltHere leave 44. The count also catches a
  // misspelled name in the set, which would otherwise go unnoticed.
  EXPECT_EQ(n, 44);
}

TEST(Routes, RepliesAndStaticTree) {
  // An empty cache column means no header: the panic layer adds no-cache only outside /api/, so
  // the two 404s below /api/ carry none. DELETE on /api/stocks is expected to be 404 and not 405,
  // as the pattern "/" names no method.
  Fixture f;
  struct Case {
    std::string method, target;
    int code;
    std::string body, type, cache;
  } cases[] = {
      {"GET", "/api/jobs", 200, "[]\n", "application/json", "no-store"},
      {"GET", "/api/frames/x/unknown", 404, "404 page not found\n", "text/plain; charset=utf-8", ""},
      {"DELETE", "/api/stocks", 404, "404 page not found\n", "text/plain; charset=utf-8", ""},
      {"GET", "/nothing-here.css", 404, "404 page not found\n", "text/plain; charset=utf-8", "no-cache"},
      {"GET", "/remote", 303, "<a href=\"/remote.html\">See Other</a>.\n\n", "text/html; charset=utf-8", "no-cache"},
  };
  for (const auto& c : cases) {
    auto rec = f.call(c.method, c.target);
    EXPECT_EQ(rec.Code(), c.code) << c.target;
    EXPECT_EQ(rec.BodyText(), c.body) << c.target;
    EXPECT_EQ(rec.SentHeader().Get("Content-Type"), c.type) << c.target;
    EXPECT_EQ(rec.SentHeader().Get("Cache-Control"), c.cache) << c.target;
    // Nothing in the table's handlers sets this header, so finding it on every row, the 404s and
    // the redirect included, shows that the reply came through the guard.
    EXPECT_EQ(rec.SentHeader().Get("X-Frame-Options"), "DENY") << "guarded: " << c.target;
  }
  EXPECT_EQ(f.call("GET", "/remote").SentHeader().Get("Location"), "/remote.html");
  auto page = f.call("GET", "/");
  EXPECT_EQ(page.Code(), 200);
  EXPECT_NE(page.BodyText().find("Pelorin AI"), std::string::npos);
  EXPECT_EQ(page.SentHeader().Get("Cache-Control"), "no-cache");
}

TEST(Routes, GuardSitsInFront) {
  Fixture f;
  // Without the foreign Origin this request would reach the handler and be answered in JSON. The
  // plain text shows that it was turned away before that.
  auto rec = f.call("POST", "/api/remote", "{}", {{"Origin", "http://evil.example"}});
  EXPECT_EQ(rec.Code(), 403);
  EXPECT_EQ(rec.BodyText(), "refused: cross-site request\n");
}

TEST(Routes, PhoneRemoteStartsWhenConfiguredOn) {
  TempDir dir;
  std::string logPath = dir / "log";
  int fd = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // The log output is shared by the whole process, so it is turned to a file for this test and set
  // back below.
  base::SetLogOutput(fd);
  for (bool on : {false, true}) {
    Config cfg = Config::Defaults();
    cfg.Library = dir / "lib";
    cfg.Remote.Enabled = on;
    auto app = New(base::Background(), cfg);
    // The returned handler isn't needed; the call is made because Handler is what starts the
    // remote when the configuration says so.
    app->Handler(http::ServeStatic);
  }  // the App waits for the start's thread
  // Goes back to standard error before the file is closed, so that no later log line is written to
  // a closed descriptor.
  base::SetLogOutput(2);
  close(fd);
  std::string log = testutil::readFile(logPath);
  // Only the configured start tries, and its failure is logged.
  // (Defaults() have no file, so the start's save fails.)
  size_t at = log.find("phone remote: config: no file to save to\n");
  EXPECT_NE(at, std::string::npos) << log;
  // Searching from at + 1 finds a second attempt, which would mean that the run with the remote
  // off had tried too. If the first search found nothing, at + 1 wraps to 0 and the whole log is
  // searched.
  EXPECT_EQ(log.find("phone remote:", at + 1), std::string::npos) << log;
}

// ----- Inline handlers -----

TEST(Inline, Texts) {
  // All rows run without a camera. The row with the kind "shutter " shows that the kind is checked
  // before the camera, as its error wins. For autocapture, 400 means that the body didn't decode
  // and 409 that the start was refused.
  struct Case {
    std::string method, target, body;
    int code;
    std::string reply;
  } cases[] = {
      // The start step is exactly "a".
      {"POST", "/api/camera/learn", R"({"kind":"shutter","step":"a"})", 400, R"({"error":"camera not connected"})"},
      {"POST", "/api/camera/learn", R"({"kind":"shutter ","step":"a"})", 400,
       R"({"error":"unknown property kind \"shutter \""})"},
      {"POST", "/api/camera/learn", R"({"kind":"shutter","step":"A"})", 400, R"({"error":"camera not connected"})"},
      // A body that does not decode is ignored: empty step, so it finishes.
      {"POST", "/api/camera/learn", "not json", 400, R"({"error":"camera not connected"})"},
      {"POST", "/api/camera/autocapture", R"({"on":false})", 200,
       R"({"on":false,"phase":"stopped","message":"Hands-free stopped","progress":0,"shots":0,"rollId":""})"},
      {"POST", "/api/camera/autocapture", R"({"on":true,"rollId":"r1","mode":"single"})", 409,
       R"({"error":"choose or create a roll first"})"},
      {"POST", "/api/camera/autocapture", "{", 400, R"({"error":"unexpected EOF"})"},
      {"POST", "/api/camera/autocapture", R"({"on":"yes"})", 400,
       R"({"error":"json: cannot unmarshal string into Go struct field AutoBody.on of type bool"})"},
      {"GET", "/api/camera/autocapture", "", 200,
       R"({"on":false,"phase":"","message":"","progress":0,"shots":0,"rollId":""})"},
      {"POST", "/api/camera/sim/advance", "", 409, R"({"error":"only the simulator can advance film"})"},
      {"POST", "/api/camera/autoexpose", "", 502, R"({"error":"camera not connected"})"},
      {"POST", "/api/camera/disconnect", "", 200, R"({"ok":true})"},
      {"GET", "/api/jobs", "", 200, "[]"},
      {"GET", "/api/rolls", "", 200, "[]"},
      {"GET", "/api/remote", "", 200, R"({"enabled":false})"},
      // An empty body turns the remote off.
      {"POST", "/api/remote", "", 200, R"({"enabled":false})"},
  };
  for (const auto& c : cases) {
    Fixture f;  // fresh state for each row
    auto rec = f.call(c.method, c.target, c.body);
    EXPECT_EQ(rec.Code(), c.code) << c.target << " " << c.body;
    EXPECT_EQ(rec.BodyText(), c.reply + "\n") << c.target << " " << c.body;
    EXPECT_EQ(rec.SentHeader().Get("Content-Type"), "application/json");
    // Only successes go through writeJSONText and get no-store; replies from fail carry no cache
    // header, and a missing header reads as an empty string.
    EXPECT_EQ(rec.SentHeader().Get("Cache-Control"), c.code == 200 ? "no-store" : "") << c.target;
  }
}

TEST(Inline, StocksAndRolls) {
  Fixture f;
  auto stocks = f.call("GET", "/api/stocks");
  // rfind with position 0 can match only at the very start, so this is a starts-with test.
  EXPECT_EQ(stocks.BodyText().rfind("[{\"Key\":\"c41\",\"Name\":", 0), 0u);
  size_t keys = 0;
  // Counts the stocks by their "Key" members. The step of one moves past the hit just found;
  // without it the loop would find the same place forever.
  for (size_t i = 0; (i = stocks.BodyText().find("\"Key\":", i)) != std::string::npos; ++i) ++keys;
  EXPECT_EQ(keys, 26u);
  EXPECT_NE(stocks.BodyText().find(",\"Gamma\":"), std::string::npos);

  library::Roll r;
  r.name = "Winter";
  // The id is given by the library, so the expected text is built from the returned roll and not
  // from r.
  auto roll = f.app->Lib->CreateRoll(r);
  auto rolls = f.call("GET", "/api/rolls");
  EXPECT_EQ(rolls.BodyText().rfind("[{\"id\":\"" + roll.id + "\"", 0), 0u) << rolls.BodyText();
}

TEST(Inline, SimulatorAdvanceAndDisconnect) {
  // Held outside the App, so that the test can still ask the simulator about its state after the
  // App has let go of it.
  auto sim = std::make_shared<camera::FakeSim>();
  {
    Seams seams;
    seams.camera = sim;
    Fixture f(seams);
    // Subscribed before the requests, so the queue holds whatever they send. The first frame taken
    // out below must be the camera event, which also shows that advancing the film sent nothing
    // ahead of it.
    auto q = f.app->Hub().subscribe();
    auto rec = f.call("POST", "/api/camera/sim/advance");
    EXPECT_EQ(rec.Code(), 200);
    EXPECT_EQ(rec.BodyText(), "{\"ok\":true}\n");
    EXPECT_EQ(sim->Advanced(), 1);

    rec = f.call("POST", "/api/camera/disconnect");
    EXPECT_EQ(rec.BodyText(), "{\"ok\":true}\n");
    EXPECT_TRUE(sim->Closed());
    EXPECT_EQ(f.app->Camera(), nullptr);
    // Taken without waiting, so the event must already be in the queue when the disconnect request
    // returns.
    auto frame = q->tryPop();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->rfind("event: camera\ndata: {\"connected\":false,", 0), 0u) << *frame;
    EXPECT_NE(frame->find("\"battery\":-1"), std::string::npos);
    f.app->Hub().unsubscribe(q);
  }
  {
    // A camera that cannot advance film is refused like no camera.
    Seams seams;
    // A plain FakeCamera is connected but is no Advancer, so the handler's cast gives null just as
    // it does with no camera.
    seams.camera = std::make_shared<camera::FakeCamera>();
    Fixture f(seams);
    auto rec = f.call("POST", "/api/camera/sim/advance");
    EXPECT_EQ(rec.Code(), 409);
    EXPECT_EQ(rec.BodyText(), "{\"error\":\"only the simulator can advance film\"}\n");
    http::Recorder w;
    EXPECT_TRUE(needCam(*f.app, w));
    // A recorder nobody has written to reports 200, so this value means that needCam left the
    // reply to its caller.
    EXPECT_EQ(w.Code(), 200) << "needCam answers nothing when a camera is there";
  }
}

TEST(Inline, NeedCamWithoutCamera) {
  Fixture f;
  http::Recorder w;
  // Both halves of the contract count: the null tells the caller to stop, and the reply has
  // already been written for it.
  EXPECT_EQ(needCam(*f.app, w), nullptr);
  EXPECT_EQ(w.Code(), 409);
  EXPECT_EQ(w.BodyText(), "{\"error\":\"camera not connected\"}\n");
}

TEST(Inline, AgentEndpointInProcess) {
  Fixture f;
  auto rec = f.call("POST", "/mcp", R"({"jsonrpc":"2.0","id":7,"method":"tools/list"})",
                    {{"Content-Type", "application/json"}});
  EXPECT_EQ(rec.Code(), 200);
  // -32601 is JSON-RPC's code for a method that isn't found. Such an error travels in the body of
  // a reply with status 200, so the status alone wouldn't show it; the id 7 must come back so that
  // the client can match the answer.
  EXPECT_NE(rec.BodyText().find("-32601"), std::string::npos) << rec.BodyText();
  EXPECT_NE(rec.BodyText().find("\"id\":7"), std::string::npos) << rec.BodyText();
  auto refused = f.call("POST", "/mcp", R"({"jsonrpc":"2.0","id":7,"method":"tools/list"})",
                        {{"Origin", "http://evil.example"}});
  // The endpoint's own calls run behind the guard, but the request to /mcp has to pass it like any
  // other.
  EXPECT_EQ(refused.Code(), 403);
}

// ----- Reply helpers -----

struct Reading {
  // A double, because NaN and infinity are values that the type can hold and JSON cannot.
  double value = 0;
  static const base::json::Record<Reading>& JSONRecord() {
    static const base::json::Record<Reading> r("Reading", {base::json::Field("value", &Reading::value)});
    return r;
  }
};

TEST(Replies, WriteJSONSuccessAndEncodingFailure) {
  http::Recorder ok;
  writeJSON(ok, Reading{1.5});
  EXPECT_EQ(ok.Code(), 200);
  EXPECT_EQ(ok.BodyText(), "{\"value\":1.5}\n");
  EXPECT_EQ(ok.SentHeader().Get("Cache-Control"), "no-store");
  EXPECT_EQ(ok.SentHeader().Get("Content-Type"), "application/json");

  TempDir dir;
  std::string logPath = dir / "log";
  int fd = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  base::SetLogOutput(fd);
  // Both values make the encoder throw before anything is written, which is why writeJSON can
  // still choose the status 500.
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity()}) {
    http::Recorder w;
    writeJSON(w, Reading{bad});
    EXPECT_EQ(w.Code(), 500) << "never an empty success";
    std::string text = std::isnan(bad) ? "NaN" : "+Inf";
    EXPECT_EQ(w.BodyText(), "{\"error\":\"json: unsupported value: " + text + "\"}\n");
    // The missing header shows that the reply came from fail and not from the success path.
    EXPECT_FALSE(w.SentHeader().Has("Cache-Control"));
  }
  base::SetLogOutput(2);
  close(fd);
  EXPECT_NE(testutil::readFile(logPath).find("json: unsupported value: NaN"), std::string::npos);
}

TEST(Replies, FailEscapesLikeTheEncoder) {
  http::Recorder w;
  fail(w, 400, "bad <value> & \"quote\"");
  EXPECT_EQ(w.Code(), 400);
  EXPECT_EQ(w.BodyText(), "{\"error\":\"bad \\u003cvalue\\u003e \\u0026 \\\"quote\\\"\"}\n");
}

struct Probe {
  std::string kind;
  int n = 0;
  static const base::json::Record<Probe>& JSONRecord() {
    static const base::json::Record<Probe> r("Probe", {
        base::json::Field("kind", &Probe::kind),
        base::json::Field("n", &Probe::n),
    });
    return r;
  }
};

TEST(Replies, ReadBody) {
  // Exactly 8388608 blanks. Put before a value, they use up the whole limit and leave nothing to
  // decode; put after one, the value is read and only trailing blanks are cut off.
  const std::string big(kMaxBody, ' ');
  struct Case {
    std::string name, body, err, kind;
    int n;
  } cases[] = {
      {"keys fold, unknown ignored", R"({"KIND":"x","other":[1,2],"N":3})", "", "x", 3},
      {"first value only", R"({"kind":"y"} trailing text)", "", "y", 0},
      {"empty", "", "EOF", "", 0},
      {"cut", R"({"kind":)", "unexpected EOF", "", 0},
      {"wrong type keeps the rest", R"({"n":"3","kind":"z"})",
       "json: cannot unmarshal string into Go struct field Probe.n of type int", "z", 0},
      // Only 8 MiB are read: a value that ends after them is cut.
      {"longer than 8 MiB", big + R"({"kind":"late"})", "unexpected EOF", "", 0},
      {"value within 8 MiB, more after", R"({"kind":"early"})" + big, "", "early", 0},
  };
  for (const auto& c : cases) {
    http::Request req;
    req.method = "POST";
    req.SetBodySource(std::make_shared<http::StringBody>(c.body));
    // Fresh for each row, so an empty kind or an n of 0 shows that the field was never set.
    Probe p;
    std::string err = testutil::errorText([&] { readBody(req, p); });
    // For this row some error is enough and its wording isn't compared; kind must still be empty,
    // which shows that the value beyond the limit wasn't seen.
    if (c.name == "longer than 8 MiB") {
      EXPECT_FALSE(err.empty()) << c.name;
    } else {
      EXPECT_EQ(err, c.err) << c.name;
    }
    EXPECT_EQ(p.kind, c.kind) << c.name;
    EXPECT_EQ(p.n, c.n) << c.name;
  }
}

// ----- Panic layer -----

TEST(Panic, ThrowBeforeAndAfterWriting) {
  // Once a handler has sent its status, the panic layer can't take it back: the second row keeps
  // 202 and gets the error text after "partial ". Its path lies outside /api/, so it also carries
  // no-cache.
  struct Case {
    std::string name, path;
    bool writeFirst;
    int code;
    std::string body, cache;
  } cases[] = {
      {"nothing written", "/api/x", false, 500, "internal error: boom\n", ""},
      {"after writing", "/page", true, 202, "partial internal error: boom\n", "no-cache"},
  };
  for (const auto& c : cases) {
    auto h = logRecover([&](http::Reply& w, http::Request&) {
      if (c.writeFirst) {
        w.WriteHeader(202);
        w.Write("partial ");
      }
      throw std::runtime_error("boom");
    });
    StdoutCapture out;
    http::Request req;
    // Only the target is set, yet the printed line is expected to hold the path, so RunInProcess
    // has to derive one from the other.
    req.target = c.path;
    auto rec = http::RunInProcess(h, std::move(req));
    // Take comes first, as it gives standard output back: messages of the checks after it then
    // appear in the test's output and not in the captured file.
    EXPECT_EQ(out.Take(), "panic: " + c.path + " boom\n") << c.name;
    EXPECT_EQ(rec.Code(), c.code) << c.name;
    EXPECT_EQ(rec.BodyText(), c.body) << c.name;
    EXPECT_EQ(rec.SentHeader().Get("Cache-Control"), c.cache) << c.name;
  }
}

TEST(Panic, ThroughTheTableTheServerGoesOn) {
  Seams seams;
  // Replaces the job list when the Fixture builds its App, so the exception starts inside a real
  // handler and passes the real layers.
  seams.jobs = [](hub&) { return std::make_unique<ThrowingJobs>(); };
  Fixture f(seams);
  StdoutCapture out;
  auto rec = f.call("GET", "/api/jobs");
  EXPECT_EQ(out.Take(), "panic: /api/jobs jobs exploded\n");
  EXPECT_EQ(rec.Code(), 500);
  EXPECT_EQ(rec.BodyText(), "internal error: jobs exploded\n");
  EXPECT_EQ(rec.SentHeader().Get("Content-Type"), "text/plain; charset=utf-8");
  // A second request on the same handler must work, so the exception has left nothing broken or
  // locked behind.
  EXPECT_EQ(f.call("GET", "/api/stocks").Code(), 200);
}

// ----- Over a real socket, with curl -----

struct Served {
  // The member order carries the lifetimes: the server is built on the fixture's handler, so the
  // fixture is declared first and destroyed last.
  Fixture f;
  http::Server server;
  std::unique_ptr<http::Listener> l;
  std::thread serving;
  std::string base;

  // Port 0 lets the system pick a free port, so tests can run side by side; the real number is
  // read back from the listener. The thread starts in the body, when every member it uses exists.
  Served() : server(lanGate(f.h)), l(http::Listener::Listen("127.0.0.1:0")) {
    base = "http://127.0.0.1:" + std::to_string(l->Port());
    serving = std::thread([this] { server.Serve(*l); });
  }
  ~Served() {
    // Shutdown makes Serve return, so the join can finish. Without the join, destroying a running
    // std::thread would end the process.
    server.Shutdown(1s);
    serving.join();
  }
};

TEST(Socket, CacheHeadersAndHead) {
  if (!testutil::haveTool("curl")) GTEST_SKIP() << "curl missing";
  Served s;
  auto headers = [&](const std::string& args) { return testutil::output("curl -s " + args); };
  // With -I curl sends HEAD, so these checks also show that patterns registered for GET answer
  // HEAD.
  std::string root = headers("-I " + s.base + "/");
  EXPECT_NE(root.find("HTTP/1.1 200"), std::string::npos) << root;
  EXPECT_NE(root.find("Cache-Control: no-cache\r\n"), std::string::npos) << root;

  std::string state = headers("-I " + s.base + "/api/state");
  EXPECT_NE(state.find("HTTP/1.1 200"), std::string::npos) << state;
  EXPECT_NE(state.find("Cache-Control: no-store\r\n"), std::string::npos) << state;
  EXPECT_NE(state.find("Content-Type: application/json\r\n"), std::string::npos) << state;
  // Has curl print the number of body bytes it received: a reply to HEAD must have the headers of
  // a GET but no body.
  EXPECT_EQ(headers("-I -o /dev/null -w '%{size_download}' " + s.base + "/api/state"), "0");

  // The headers go to standard output, where the test reads them, and the body is thrown away.
  std::string failed = headers("-D - -o /dev/null -X POST " + s.base + "/api/camera/sim/advance");
  EXPECT_NE(failed.find("HTTP/1.1 409"), std::string::npos) << failed;
  EXPECT_EQ(failed.find("Cache-Control"), std::string::npos) << failed;

  // The reply ends with its own line end and curl then adds a blank and the status, hence the text
  // " 404" on a second line.
  EXPECT_EQ(headers("-w ' %{http_code}' " + s.base + "/api/frames/x/unknown"), "404 page not found\n 404");
}

TEST(Socket, LibraryEventsReachAStream) {
  if (!testutil::haveTool("curl")) GTEST_SKIP() << "curl missing";
  Served s;
  std::string outPath = s.f.dir / "events.txt";
  // Runs beside the test, since the stream has no end of its own. The time limit of 20 seconds
  // bounds the wait if a check below fails and the test leaves early.
  auto curl = std::async(std::launch::async, [&] {
    return testutil::run("curl -sN --max-time 20 -o " + outPath + " " + s.base + "/api/events");
  });
  // Waits until the stream is subscribed; a roll created earlier would send its event to nobody
  // and the test would fail by chance.
  ASSERT_TRUE(eventually([&] { return s.f.app->Hub().count() == 1; }));

  library::Roll r;
  r.name = "Streamed";
  auto roll = s.f.app->Lib->CreateRoll(r);
  s.f.app->Lib->UpdateRoll(roll.id, [](library::Roll& x) { x.notes = "n"; });
  // Creating and updating the roll send the same text, so the check below looks for it twice: the
  // second search starts one character after the first hit.
  std::string want = "event: library\ndata: {\"kind\":\"roll\",\"id\":\"" + roll.id + "\"}\n\n";
  // Another process writes the file, so it is read again until both events have arrived.
  EXPECT_TRUE(eventually([&] {
    std::string got = testutil::readFile(outPath);
    size_t first = got.find(want);
    return first != std::string::npos && got.find(want, first + 1) != std::string::npos;
  })) << testutil::readFile(outPath);
  // The stream must open with this line. In server-sent events it tells the client to wait 1500
  // milliseconds before connecting again.
  EXPECT_EQ(testutil::readFile(outPath).rfind("retry: 1500\n\n", 0), 0u);
  // Closing the server ends the stream and lets curl exit. The wait after it keeps curl from still
  // writing when the fixture's directory goes away.
  s.server.Shutdown(0s);
  curl.wait();
}

}  // namespace
}  // namespace pelorin::server
