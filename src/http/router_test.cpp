/*
 * Checks pattern choice, redirects, refusals and path values, then query values, the in-process
 * reply and the body limits, running requests through RunInProcess instead of a connection. The
 * handlers in Fixture echo their pattern and captured values, so one string comparison shows both
 * which pattern won and what it captured. Tests of refused patterns build a new Router for each
 * row, since an earlier registration could itself cause the throw.
 */
#include "http/router.h"

#include <gtest/gtest.h>

#include "base/error.h"

namespace pelorin::http {
namespace {

// A router whose handlers answer with their own pattern text and the path
// values they received.
struct Fixture {
  Router r;
  void add(const std::string& pattern) {
    // The pattern is captured by value because the handler is called after add has returned.
    r.Handle(pattern, [pattern](Reply& w, Request& req) {
      std::string vals;
      // Only these names are echoed; a test pattern with another wildcard name must add it here or
      // its value will not show.
      for (auto n : {"id", "bucket", "objectname", "name", "rest", "x"}) {
        std::string v = req.PathValue(n);
        // Empty values are left out, which is why the "/b/pics/o/" row below expects a bucket but
        // no objectname.
        if (!v.empty()) vals += std::string(" ") + n + "=" + v;
      }
      w.Write(pattern + vals);
    });
  }
  Recorder get(const std::string& method, const std::string& target) {
    Request req;
    req.method = method;
    req.target = target;
    return RunInProcess(r.AsHandler(), std::move(req));
  }
};

TEST(Router, Precedence) {
  // The catch-all "/" goes in first, so each narrower pattern has to displace it as the best
  // match.
  Fixture f;
  for (auto p : {"/", "/index.html", "GET /static/", "/images/", "/images/thumbnails/", "/posts/{id}",
                 "/posts/latest", "GET /posts/{id}/edit", "POST /posts/{id}/edit", "/b/{bucket}/o/{objectname...}",
                 "GET /api/frames/{id}", "HEAD /api/head", "GET /api/head", "/a/{$}", "/files/{name}"})
    f.add(p);
  struct {
    const char* method;
    const char* target;
    const char* want;
  } cases[] = {
      {"GET", "/index.html", "/index.html"},
      {"POST", "/index.html", "/index.html"},
      {"GET", "/static/js/app.js", "GET /static/"},
      {"POST", "/static/js/app.js", "/"},
      {"HEAD", "/static/x", "GET /static/"},
      {"GET", "/images/a.png", "/images/"},
      {"GET", "/images/thumbnails/a.png", "/images/thumbnails/"},
      {"GET", "/posts/7", "/posts/{id} id=7"},
      {"GET", "/posts/latest", "/posts/latest"},
      {"GET", "/posts/7/edit", "GET /posts/{id}/edit id=7"},
      {"POST", "/posts/7/edit", "POST /posts/{id}/edit id=7"},
      {"PUT", "/posts/7/edit", "/"},
      {"GET", "/b/pics/o/a/b/c.jpg", "/b/{bucket}/o/{objectname...} bucket=pics objectname=a/b/c.jpg"},
      {"GET", "/b/pics/o/", "/b/{bucket}/o/{objectname...} bucket=pics"},
      {"GET", "/api/frames/f1", "GET /api/frames/{id} id=f1"},
      {"HEAD", "/api/frames/f1", "GET /api/frames/{id} id=f1"},
      {"DELETE", "/api/frames/f1", "/"},
      {"HEAD", "/api/head", "HEAD /api/head"},
      {"GET", "/api/head", "GET /api/head"},
      {"GET", "/a/", "/a/{$}"},
      {"GET", "/a/x", "/"},
      {"GET", "/files/..%2F..%2Fetc%2Fpasswd", "/files/{name} name=../../etc/passwd"},
      {"GET", "/files/a%2Fb", "/files/{name} name=a/b"},
      {"GET", "/files/a/b", "/"},
      {"GET", "/posts/%6Catest", "/posts/latest"},
      {"GET", "/nothing/here", "/"},
  };
  for (auto& c : cases) {
    auto rec = f.get(c.method, c.target);
    EXPECT_EQ(rec.Code(), 200) << c.method << " " << c.target;
    EXPECT_EQ(rec.BodyText(), c.want) << c.method << " " << c.target;
  }
}

TEST(Router, NotFoundWithoutCatchAll) {
  Fixture f;
  f.add("GET /api/state");
  // A path registered only for GET answers POST with a plain 404, just like an unknown path.
  for (auto [m, t] : {std::pair{"POST", "/api/state"}, {"GET", "/api/state/x"}, {"GET", "/"}, {"GET", "/posts/"}}) {
    auto rec = f.get(m, t);
    EXPECT_EQ(rec.Code(), 404) << m << " " << t;
    EXPECT_EQ(rec.BodyText(), "404 page not found\n");
    EXPECT_EQ(rec.SentHeader().Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(rec.SentHeader().Get("X-Content-Type-Options"), "nosniff");
  }
}

TEST(Router, EmptyWildcardSegmentDoesNotMatch) {
  Fixture f;
  f.add("/posts/{id}/edit");
  EXPECT_EQ(f.get("GET", "/posts/x/edit").Code(), 200);
  // Match is asked directly because a request through Serve could be redirected for its double
  // slash before showing that nothing matched.
  EXPECT_EQ(f.r.Match("GET", "/posts//edit"), "");
}

TEST(Router, Redirects) {
  Fixture f;
  f.add("/");
  f.add("/tree/");
  f.add("GET /a/b");
  // In the last row "%2F" does not split the segment, so ".." removes "..%2Fx" whole and leaves
  // "/y".
  struct {
    const char* method;
    const char* target;
    const char* location;
  } cases[] = {
      {"GET", "/a//b?x=1&y=%20", "/a/b?x=1&y=%20"},
      {"GET", "/a/./b", "/a/b"},
      {"GET", "/x/../a/b", "/a/b"},
      {"POST", "/c/../d", "/d"},
      {"GET", "/tree", "/tree/"},
      {"GET", "/tree?q=1", "/tree/?q=1"},
      {"GET", "/..%2Fx/../y", "/y"},
  };
  for (auto& c : cases) {
    auto rec = f.get(c.method, c.target);
    EXPECT_EQ(rec.Code(), 301) << c.target;
    EXPECT_EQ(rec.SentHeader().Get("Location"), c.location) << c.target;
  }
  auto rec = f.get("GET", "/a//b");
  EXPECT_EQ(rec.SentHeader().Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(rec.BodyText(), "<a href=\"/a/b\">Moved Permanently</a>.\n\n");
  // Only GET gets the HTML link; other methods get the status and Location with no body.
  EXPECT_EQ(f.get("POST", "/c/../d").BodyText(), "");
  // Clean paths are served, not redirected.
  EXPECT_EQ(f.get("GET", "/tree/").Code(), 200);
  EXPECT_EQ(f.get("GET", "/a/b").Code(), 200);
}

TEST(Router, ConflictsAreRefused) {
  // Each pair shares a request that neither pattern has the better claim to: "GET /p/{id}" and
  // "HEAD /{x}/q" both accept HEAD "/p/q", because GET patterns answer HEAD too.
  struct {
    const char* first;
    const char* second;
  } cases[] = {
      {"GET /posts/{id}", "/posts/latest"},
      {"/a/{x}", "/{y}/b"},
      {"/a/{x}", "/a/{y}"},
      {"/x", "/x"},
      {"GET /x", "GET /x"},
      {"/a/{rest...}", "/{x}/b/"},
      {"GET /p/{id}", "HEAD /{x}/q"},
      {"GET /a/{x}", "/a/b"},
  };
  for (auto& c : cases) {
    Router r;
    r.Handle(c.first, [](Reply&, Request&) {});
    EXPECT_THROW(r.Handle(c.second, [](Reply&, Request&) {}), base::Error) << c.first << " / " << c.second;
  }
  // Not conflicts.
  Router r;
  // All of these share one router. They either nest, as "/a/b" does in "/a/{x}", or never meet, as
  // "/a/{x}/" and "/a/{$}", since {x} needs a non-empty segment.
  for (auto p : {"/", "/a/{x}", "/a/b", "GET /a/b", "HEAD /a/b", "GET /c/{x}", "POST /c/{x}", "/a/{x}/", "/a/{$}"})
    EXPECT_NO_THROW(r.Handle(p, [](Reply&, Request&) {})) << p;
}

TEST(Router, MalformedPatterns) {
  // Among the causes are a missing leading slash, text after a closing brace, a multi or {$}
  // before the end, a repeated name, a bad escape and a bad method.
  for (auto p : {"", "x", "GET x", "/a/{", "/a/{x}y", "/a/{x...}/b", "/a/{$}/b", "/{1x}", "/{a}/{a}", "/a}",
                 "/%zz", "G(T /a"}) {
    Router r;
    EXPECT_THROW(r.Handle(p, [](Reply&, Request&) {}), base::Error) << p;
  }
}

TEST(Router, QueryValues) {
  Router r;
  std::string got;
  r.Handle("/q", [&](Reply&, Request& req) { got = req.Query("a") + "|" + req.Query("b") + "|" + req.Query("c"); });
  Request req;
  // The first of repeated keys wins and "+" becomes a space, giving "1 2"; the broken escape in b
  // reads as empty, and "%41" decodes to "A".
  req.target = "/q?a=1+2&a=3&b=%zz&c=%41";
  RunInProcess(r.AsHandler(), std::move(req));
  EXPECT_EQ(got, "1 2||A");
}

TEST(InProcess, RecordsReplyAndRemote) {
  Router r;
  r.Handle("POST /echo", [](Reply& w, Request& req) {
    w.Header().Set("X-Remote", req.remoteAddr);
    w.WriteHeader(201);
    w.Write(req.OpenBody(100).ReadAll());
    // The recorder cannot flush, unlike a reply on a real connection, so handlers can tell the two
    // apart.
    EXPECT_FALSE(w.Flushable());
  });
  Request req;
  req.method = "POST";
  req.target = "/echo";
  auto rec = RunInProcess(r.AsHandler(), std::move(req), "hello");
  EXPECT_EQ(rec.Code(), 201);
  EXPECT_EQ(rec.BodyText(), "hello");
  // The header was set as "X-Remote", so this also checks that lookup ignores case. The request
  // set no address, so the value is the in-process default.
  EXPECT_EQ(rec.SentHeader().Get("x-remote"), "127.0.0.1:0");
}

TEST(Body, LimitAndPutBack) {
  Request req;
  req.SetBodySource(std::make_shared<StringBody>("0123456789"));
  Body b = req.OpenBody(4);
  char buf[8];
  EXPECT_EQ(b.Read(buf, 8), 4u);
  // Four of the ten bytes used up the limit, and more remain, so the next read throws instead of
  // reporting the end.
  EXPECT_THROW(b.Read(buf, 8), base::Error);
  req.PutBack("ab");
  Body all = req.OpenBody(100);
  // The bytes put back come first, then the source goes on at "4": the failed read lost nothing,
  // and the new Body has its own limit.
  EXPECT_EQ(all.ReadAll(), "ab456789");
  Request exact;
  exact.SetBodySource(std::make_shared<StringBody>("1234"));
  // A body of exactly the limit is read in full without an error.
  EXPECT_EQ(exact.OpenBody(4).ReadAll(), "1234");
  try {
    Request big;
    big.SetBodySource(std::make_shared<StringBody>("12345"));
    big.OpenBody(4).ReadAll();
    FAIL();
  } catch (const base::Error& e) {
    EXPECT_TRUE(base::Is(e, ErrBodyTooLarge));
  }
}

}  // namespace
}  // namespace pelorin::http
