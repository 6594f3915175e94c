/*
 * Tests file serving at three levels: in process against known bytes, from a real directory, and
 * over loopback side by side with nginx. serve and the local get lambdas build a request, run one
 * handler through RunInProcess and return the recorded reply. The nginx comparison and the embed
 * script test go through sh, which runs a shell command and returns its output. Tests that touch
 * the disk make their own directory with tempDir and remove it as their last step.
 */
#include "http/files.h"
#include "http/static.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "http/router.h"
#include "http/server.h"

namespace pelorin::http {
namespace {

// The bytes follow a fixed pattern that repeats only after 256 bytes, starting 7, 138, 13. A slice
// taken from a wrong offset therefore differs from the expected one unless it is off by a multiple
// of 256.
std::string content(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = static_cast<char>((i * 131 + 7) & 0xff);
  return s;
}

// The default time is the one the test's lm text spells out, so a case can sit exactly on it or
// one second to either side.
Recorder serve(const std::string& data, const std::string& method, std::vector<std::pair<std::string, std::string>> hdr,
               base::Time mod = base::Time::FromUnix(1700000000, 0)) {
  Request req;
  req.method = method;
  req.target = "/x.jpg";
  for (auto& [k, v] : hdr) req.header.Set(k, v);
  return RunInProcess(
      [&](Reply& w, Request& r) {
        ServeContent(w, r, "x.jpg", mod, data.size(), [&](uint64_t off, char* buf, size_t n) {
          // Cuts the read at the end of the data, as the ReadAt contract asks. data and mod are
          // captured by reference, which is fine because the handler runs before serve returns.
          size_t k = std::min<size_t>(n, data.size() - off);
          std::memcpy(buf, data.data() + off, k);
          return k;
        });
      },
      std::move(req));
}

TEST(Files, RangesAndConditions) {
  std::string data = content(1000);
  const std::string lm = "Tue, 14 Nov 2023 22:13:20 GMT";  // 1700000000
  struct {
    // Headers to send, then the expected status, Content-Range and slice of data. start and length
    // are compared only for 200 and 206, so the other rows leave them at 0.
    std::vector<std::pair<std::string, std::string>> hdr;
    int status;
    const char* contentRange;
    size_t start, length;
  } cases[] = {
      {{}, 200, "", 0, 1000},
      {{{"Range", "bytes=0-99"}}, 206, "bytes 0-99/1000", 0, 100},
      {{{"Range", "bytes=-100"}}, 206, "bytes 900-999/1000", 900, 100},
      {{{"Range", "bytes=990-"}}, 206, "bytes 990-999/1000", 990, 10},
      {{{"Range", "bytes=990-5000"}}, 206, "bytes 990-999/1000", 990, 10},
      {{{"Range", "bytes=-5000"}}, 206, "bytes 0-999/1000", 0, 1000},
      {{{"Range", "bytes=1000-"}}, 416, "bytes */1000", 0, 0},
      {{{"Range", "bytes=5-1"}}, 416, "", 0, 0},
      {{{"Range", "chars=0-1"}}, 416, "", 0, 0},
      {{{"Range", "bytes=0-1,5-6"}}, 200, "", 0, 1000},
      {{{"Range", "bytes=0-99"}, {"If-Range", lm}}, 206, "bytes 0-99/1000", 0, 100},
      {{{"Range", "bytes=0-99"}, {"If-Range", "Tue, 14 Nov 2023 22:13:21 GMT"}}, 200, "", 0, 1000},
      {{{"Range", "bytes=0-99"}, {"If-Range", "\"etag\""}}, 200, "", 0, 1000},
      {{{"If-Modified-Since", lm}}, 304, "", 0, 0},
      {{{"If-Modified-Since", "Tue, 14 Nov 2023 22:13:19 GMT"}}, 200, "", 0, 1000},
      {{{"If-Modified-Since", "Tuesday, 14-Nov-23 22:13:20 GMT"}}, 304, "", 0, 0},
      {{{"If-Modified-Since", "Tue Nov 14 22:13:20 2023"}}, 304, "", 0, 0},
      {{{"If-Modified-Since", "garbage"}}, 200, "", 0, 1000},
      {{{"If-Unmodified-Since", "Tue, 14 Nov 2023 22:13:19 GMT"}}, 412, "", 0, 0},
  };
  for (auto& c : cases) {
    // Labels a failure with the first header only; rows that add If-Range show just their Range.
    std::string what = c.hdr.empty() ? "plain" : c.hdr[0].first + ": " + c.hdr[0].second;
    auto rec = serve(data, "GET", c.hdr);
    EXPECT_EQ(rec.Code(), c.status) << what;
    EXPECT_EQ(rec.SentHeader().Get("Content-Range"), c.contentRange) << what;
    if (c.status == 200 || c.status == 206) {
      EXPECT_EQ(rec.BodyText(), data.substr(c.start, c.length)) << what;
      EXPECT_EQ(rec.SentHeader().Get("Content-Length"), std::to_string(c.length)) << what;
      EXPECT_EQ(rec.SentHeader().Get("Content-Type"), "image/jpeg");
      EXPECT_EQ(rec.SentHeader().Get("Last-Modified"), lm);
      EXPECT_EQ(rec.SentHeader().Get("Accept-Ranges"), "bytes");
    }
  }
  auto head = serve(data, "HEAD", {});
  EXPECT_EQ(head.Code(), 200);
  EXPECT_EQ(head.BodyText(), "");
  EXPECT_EQ(head.SentHeader().Get("Content-Length"), "1000");
  // With empty content even a suffix range has no byte to give, so the answer is 416 and not an
  // empty 206.
  auto empty = serve("", "GET", {{"Range", "bytes=-10"}});
  EXPECT_EQ(empty.Code(), 416);
}

TEST(Files, TypeByExtension) {
  EXPECT_EQ(TypeByExtension("a/b.HTML"), "text/html; charset=utf-8");
  EXPECT_EQ(TypeByExtension("x.js"), "text/javascript; charset=utf-8");
  EXPECT_EQ(TypeByExtension("x.css"), "text/css; charset=utf-8");
  EXPECT_EQ(TypeByExtension("x.NEF"), "application/octet-stream");
  EXPECT_EQ(TypeByExtension("dir.d/noext"), "application/octet-stream");
  EXPECT_EQ(FormatHTTPDate(base::Time::FromUnix(1700000000, 0)), "Tue, 14 Nov 2023 22:13:20 GMT");
}

std::string tempDir() {
  // mkdtemp writes the chosen name over the X characters, so this must be a writable array.
  // Returning a std::string copies the name before the array goes away.
  char tmpl[] = "/tmp/http_files_XXXXXX";
  return mkdtemp(tmpl);
}

TEST(Files, ServeFileFromDisk) {
  std::string dir = tempDir();
  // The stream is a temporary that closes at the end of the statement, so the text is on disk
  // before it is served.
  std::ofstream(dir + "/a.txt") << "hello";
  mkdir((dir + "/sub").c_str(), 0755);
  auto get = [&](const std::string& path) {
    Request req;
    req.target = "/f";
    return RunInProcess([&](Reply& w, Request& r) { ServeFile(w, r, path); }, std::move(req));
  };
  auto ok = get(dir + "/a.txt");
  EXPECT_EQ(ok.Code(), 200);
  EXPECT_EQ(ok.BodyText(), "hello");
  EXPECT_EQ(ok.SentHeader().Get("Content-Type"), "text/plain; charset=utf-8");
  auto folder = get(dir + "/sub");
  EXPECT_EQ(folder.Code(), 404);
  EXPECT_EQ(folder.BodyText(), "404 page not found\n");
  EXPECT_EQ(get(dir + "/missing").Code(), 404);
  // A path that goes through a regular file fails with ENOTDIR, which must look the same to the
  // client as a missing file.
  EXPECT_EQ(get(dir + "/a.txt/x").Code(), 404);
  std::system(("rm -rf " + dir).c_str());
}

// Captures standard output only, and the exit status is dropped; a command whose errors matter has
// to redirect or echo them itself. The result is empty when the shell cannot be started.
std::string sh(const std::string& cmd) {
  std::string out;
  FILE* f = popen(cmd.c_str(), "r");
  if (!f) return out;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
  pclose(f);
  return out;
}

// "status content-range content-length" of a curl call's reply header.
std::string summary(const std::string& headers) {
  std::string status, range, length;
  std::istringstream in(headers);
  std::string line;
  while (std::getline(in, line)) {
    // getline stops at the newline and leaves the carriage return of the HTTP line end, which
    // would otherwise end up in the compared values.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto lower = line;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // In "HTTP/1.1 206 Partial Content" the status starts at index 9. Names are matched in lower
    // case, but values are cut from the original line, giving for example "206 [bytes 0-99/5000]
    // 100".
    if (lower.rfind("http/", 0) == 0) status = line.substr(9, 3);
    if (lower.rfind("content-range: ", 0) == 0) range = line.substr(15);
    if (lower.rfind("content-length: ", 0) == 0) length = line.substr(16);
  }
  // The text of an error page is each server's own.
  if (status == "416") length = "-";
  return status + " [" + range + "] " + length;
}

// The same file served by us and by nginx answers curl's range, date and
// HEAD requests with the same status, Content-Range and length.
TEST(Files, SameAnswersAsNginx) {
  if (access("/usr/sbin/nginx", X_OK) != 0 || access("/usr/bin/curl", X_OK) != 0) GTEST_SKIP() << "needs nginx-light and curl";
  std::string dir = tempDir();
  std::ofstream(dir + "/pic.jpg") << content(5000);
  // Fixes the modification time so that the -z arguments below fall exactly on it and one second
  // before it.
  sh("touch -d '2023-11-14 22:13:20 UTC' " + dir + "/pic.jpg");

  Router router;
  router.Handle("GET /pic.jpg", [&](Reply& w, Request& r) { ServeFile(w, r, dir + "/pic.jpg"); });
  Server server(router.AsHandler());
  auto l = Listener::Listen("127.0.0.1:0");
  // Port 0 lets the system choose a free port, so the number has to be asked for after listening.
  int ours = l->Port();
  std::thread serving([&] { server.Serve(*l); });

  // nginx on a loopback port of its own, in the foreground.
  int theirs;
  {
    // The listener serves only to find a free port number and goes out of scope before nginx is
    // started on it.
    auto probe = Listener::Listen("127.0.0.1:0");
    theirs = probe->Port();
  }
  // Every path nginx writes to is inside the test directory, so it needs no rights elsewhere.
  // Without daemon and master mode the forked process is the server itself, and the pid below is
  // the one to signal.
  std::ofstream(dir + "/nginx.conf") << "daemon off; master_process off; pid " << dir << "/nginx.pid;\n"
                                     << "error_log " << dir << "/error.log;\n"
                                     << "events {}\nhttp { access_log off; types { image/jpeg jpg; }\n"
                                     << "client_body_temp_path " << dir << "; proxy_temp_path " << dir << ";\n"
                                     << "fastcgi_temp_path " << dir << "; uwsgi_temp_path " << dir << "; scgi_temp_path " << dir << ";\n"
                                     << "server { listen 127.0.0.1:" << theirs << "; root " << dir << "; } }\n";
  pid_t nginx = fork();
  if (nginx == 0) {
    execl("/usr/sbin/nginx", "nginx", "-p", dir.c_str(), "-c", (dir + "/nginx.conf").c_str(), (char*)nullptr);
    // Reached only when execl fails. _exit leaves the child without running the test program's
    // exit handlers or flushing its copied buffers.
    _exit(127);
  }
  bool up = false;
  // Polls until the picture is served, up to 500 times with 10 ms pauses, since nginx needs a
  // moment before it accepts connections.
  for (int i = 0; i < 500 && !up; i++) {
    up = sh("curl -s -o /dev/null -w '%{http_code}' http://127.0.0.1:" + std::to_string(theirs) + "/pic.jpg") == "200";
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(up) << sh("cat " + dir + "/error.log");
  for (std::string args : {"", "-r 0-99", "-r -100", "-r 4990-", "-r 6000-", "-z '2023-11-14 22:13:20 UTC'",
                           "-z '2023-11-14 22:13:19 UTC'", "-I", "-I -r 0-99"}) {
    auto run = [&](int port) {
      // Only the header goes to standard output; the body is discarded. -r sends Range, -z sends
      // If-Modified-Since and -I makes it a HEAD.
      return summary(sh("curl -s -D - -o /dev/null " + args + " http://127.0.0.1:" + std::to_string(port) + "/pic.jpg"));
    };
    EXPECT_EQ(run(ours), run(theirs)) << args;
  }
  // nginx is stopped and reaped before its directory is removed, and our server is shut down
  // before the join, which waits for Serve to return.
  kill(nginx, SIGTERM);
  waitpid(nginx, nullptr, 0);
  server.Shutdown(std::chrono::seconds(1));
  serving.join();
  sh("rm -rf " + dir);
}

}  // namespace
}  // namespace pelorin::http

namespace pelorin::http {
namespace {

TEST(Static, EmbedScriptMakesArraysAndTable) {
  std::string dir = tempDir();
  // One file of two known bytes and one empty file in a subfolder, so the generated table is
  // checked for a length of 0 and for a name with a slash.
  sh("mkdir -p " + dir + "/tree/js && printf hi > " + dir + "/tree/index.html && : > " + dir + "/tree/js/empty.js");
  std::string out = dir + "/out.cpp";
  sh(std::string("cmake -DDIR=") + dir + "/tree -DOUT=" + out + " -DXXD=" + PELORIN_XXD + " -P " + PELORIN_EMBED_SCRIPT);
  std::string text = sh("cat " + out);
  EXPECT_NE(text.find("0x68, 0x69"), std::string::npos) << text;
  EXPECT_NE(text.find("{\"index.html\", std::string_view(reinterpret_cast<const char*>(f0), 2)}"), std::string::npos)
      << text;
  EXPECT_NE(text.find("{\"js/empty.js\", std::string_view(reinterpret_cast<const char*>(f1), 0)}"), std::string::npos)
      << text;
  EXPECT_NE(text.find("kFileCount = 2;"), std::string::npos);
  // It compiles as the library compiles it.
  EXPECT_EQ(sh("g++ -std=c++20 -Wall -Wextra -Werror -fsyntax-only -I" PELORIN_SOURCE_DIR "/src " + out + " 2>&1 && echo ok"),
            "ok\n");
  sh("rm -rf " + dir);
}

TEST(Static, ServesTheEmbeddedTree) {
  auto get = [](const char* target) {
    Request req;
    req.target = target;
    return RunInProcess([](Reply& w, Request& r) { ServeStatic(w, r); }, std::move(req));
  };
  EXPECT_EQ(get("/no/such/file.js").Code(), 404);
  EXPECT_EQ(get("/no/such/file.js").BodyText(), "404 page not found\n");
  EXPECT_EQ(get("/js/").Code(), 404);
  // The embedded tree may have no index.html; "/" must then be a 404, and otherwise must return
  // exactly the embedded bytes.
  if (const StaticFile* index = FindStatic("index.html")) {
    auto rec = get("/");
    EXPECT_EQ(rec.Code(), 200);
    EXPECT_EQ(rec.BodyText(), index->data);
    EXPECT_EQ(rec.SentHeader().Get("Content-Type"), "text/html; charset=utf-8");
    EXPECT_FALSE(rec.SentHeader().Has("Last-Modified"));
  } else {
    EXPECT_EQ(get("/").Code(), 404);
  }
}

}  // namespace
}  // namespace pelorin::http
