/*
 * Checks the JSON-RPC endpoint from the inside out: the reply text for single messages, the HTTP
 * rules around them, the in-process transport, the line loop over real pipes and the line splitter
 * beneath it. The HTTP cases go through post, which builds a request and runs it in process. The
 * loop cases give Serve one end of each pipe in a Piped and work the other ends themselves, partly
 * from helper threads, because a full pipe blocks its writer. The order of closing counts there:
 * readAllFd returns only once the write end of its pipe is closed.
 */
#include "mcp/server.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <set>
#include <thread>

#include "base/testing/testutil.h"

namespace pelorin::mcp {
namespace {

// The rows fix which answer wins. Text that does not parse as a whole gets -32700 with a null id,
// even where an id could be read, as in the row with trailing text. A parsed message that is no
// valid request gets -32600 and echoes a usable id (4), but null for an object id. A message with
// a string method and no "id" member gets no reply, whereas an explicit null id is answered. A
// missing "jsonrpc" member is tolerated.
TEST(Handle, AnswersEveryRequestWithMethodNotFound) {
  struct Case {
    const char* in;
    const char* want;  // "" for no reply
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"Method not found"}})"},
      {R"({"jsonrpc":"2.0","id":"a\"b","method":"tools/list"})",
       R"({"jsonrpc":"2.0","id":"a\"b","error":{"code":-32601,"message":"Method not found"}})"},
      {R"(  {"method":"tools/call", "id" : 7.5 }  )",
       R"({"jsonrpc":"2.0","id":7.5,"error":{"code":-32601,"message":"Method not found"}})"},
      {R"({"jsonrpc":"2.0","id":null,"method":"x"})",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32601,"message":"Method not found"}})"},
      // A notification is never answered.
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", ""},
      // Member names are exact.
      {R"({"jsonrpc":"2.0","ID":3,"method":"x"})", ""},
      {R"({"jsonrpc":"2.0","id":4})",
       R"({"jsonrpc":"2.0","id":4,"error":{"code":-32600,"message":"Invalid Request"}})"},
      {R"({"jsonrpc":"2.0","id":4,"method":5})",
       R"({"jsonrpc":"2.0","id":4,"error":{"code":-32600,"message":"Invalid Request"}})"},
      {R"({"id":{"a":1},"method":"x"})",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request"}})"},
      {"[1,2]", R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request"}})"},
      {"null", R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request"}})"},
      {R"({"id":1,"method":"x"} trailing)",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})"},
      {R"({"id":1,"method":)", R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})"},
      {"", R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})"},
  };
  Server s;
  for (const auto& c : cases) EXPECT_EQ(s.Handle(c.in), c.want) << c.in;
}

// Runs one request for "/mcp" through the same handler the application would mount. The host goes
// into its own request field, so hdr carries only the headers that a case wants to add.
http::Recorder post(const Server& s, std::string host, std::vector<std::pair<std::string, std::string>> hdr,
                    std::string body, std::string method = "POST") {
  http::Request req;
  req.method = method;
  req.target = "/mcp";
  req.host = std::move(host);
  for (auto& [k, v] : hdr) req.header.Set(k, v);
  // Handler shares ownership of its Server, so s is copied into a shared_ptr of its own and the
  // caller's object may live on the stack.
  return http::RunInProcess(Handler(std::make_shared<Server>(s)), std::move(req), std::move(body));
}

// Each row sends the same valid request, so the status depends on the host, the Origin and
// Sec-Fetch-Site alone. Both headers must pass: the right Origin with "cross-site" is still
// refused.
TEST(ServeHTTP, HostAndOriginRule) {
  struct Case {
    std::string host;
    std::string origin;  // "-" for no Origin header
    std::string site;    // Sec-Fetch-Site, "" for none
    int want;
  } cases[] = {
      {"127.0.0.1:8642", "-", "", 200},
      {"localhost:8642", "-", "", 200},
      {"LOCALHOST", "-", "", 200},
      {"[::1]:8642", "-", "", 200},
      {"192.168.1.20:8642", "-", "", 200},  // an IP literal cannot be rebound by a name server
      {"[fe80::1]:8642", "-", "", 200},
      {"evil.example", "-", "", 403},
      {"localhost.evil.example:8642", "-", "", 403},
      {"", "-", "", 403},
      // The endpoint's own page, and the browser's own navigation.
      {"127.0.0.1:8642", "http://127.0.0.1:8642", "", 200},
      {"localhost:8642", "http://LOCALHOST:8642", "same-origin", 200},
      {"[::1]:8642", "http://[::1]:8642", "", 200},
      {"127.0.0.1:8642", "-", "none", 200},
      // Another port or another name of this machine is another site.
      {"127.0.0.1:8642", "http://localhost:8642", "", 403},
      {"127.0.0.1:8642", "http://localhost:3000", "", 403},
      {"127.0.0.1:8642", "http://localhost:3000", "cross-site", 403},
      {"127.0.0.1:8642", "http://127.5.6.7", "", 403},
      {"127.0.0.1:8642", "http://[::1]:9000", "", 403},
      {"127.0.0.1:8642", "vscode-file://localhost/x", "", 403},
      {"127.0.0.1:8642", "-", "cross-site", 403},
      {"127.0.0.1:8642", "-", "same-site", 403},
      {"127.0.0.1:8642", "http://127.0.0.1:8642", "cross-site", 403},
      // A page of this machine's LAN address is not loopback.
      {"192.168.1.20:8642", "http://192.168.1.20:8642", "", 403},
      {"127.0.0.1:8642", "http://evil.example", "", 403},
      {"127.0.0.1:8642", "http://192.168.1.20:8642", "", 403},
      {"127.0.0.1:8642", "http://localhost.evil.example", "", 403},
      {"127.0.0.1:8642", "null", "", 403},
      {"127.0.0.1:8642", "", "", 403},
  };
  Server s;
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> hdr;
    // An empty Origin header is a case of its own and must be refused (the last row), so a missing
    // header needs the separate mark "-".
    if (c.origin != "-") hdr.emplace_back("Origin", c.origin);
    if (!c.site.empty()) hdr.emplace_back("Sec-Fetch-Site", c.site);
    auto rec = post(s, c.host, hdr, R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
    EXPECT_EQ(rec.Code(), c.want) << c.host << " " << c.origin << " " << c.site;
    if (c.want == 403) {
      // Searching backwards from position 0 can match only at the very start, so this is a prefix
      // test.
      EXPECT_EQ(rec.BodyText().rfind("refused: ", 0), 0u) << rec.BodyText();
      // A refusal must not carry the JSON-RPC answer as well, which would show that the message
      // had been handled after all.
      EXPECT_EQ(rec.BodyText().find("Method not found"), std::string::npos);
    } else {
      EXPECT_EQ(rec.SentHeader().Get("Content-Type"), "application/json");
      EXPECT_EQ(rec.BodyText(), R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"Method not found"}})");
    }
  }
}

TEST(ServeHTTP, NotificationsMethodsAndSize) {
  Server s;
  auto note = post(s, "127.0.0.1", {}, R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  EXPECT_EQ(note.Code(), 202);
  EXPECT_EQ(note.BodyText(), "");

  // The body is empty, which as a message would be a parse error; 405 shows that the method is
  // checked before the body is interpreted.
  auto get = post(s, "127.0.0.1", {}, "", "GET");
  EXPECT_EQ(get.Code(), 405);
  EXPECT_EQ(get.SentHeader().Get("Allow"), "POST");

  // A refused host wins over everything else.
  EXPECT_EQ(post(s, "evil.example", {}, "", "GET").Code(), 403);

  // One byte over the limit, 67,108,865 in all.
  std::string huge(kMaxMessage + 1, ' ');
  EXPECT_EQ(post(s, "127.0.0.1", {}, std::move(huge)).Code(), 413);
}

TEST(LocalTransport, RunsInProcessAsLoopbackPeer) {
  std::string seen;
  // The handler runs on the calling thread, so it may write seen by reference, and the value is
  // complete when rt returns, without any lock.
  RoundTripper rt = localTransport([&](http::Reply& w, http::Request& r) {
    // Puts the target together again from its parts: "/api/rolls?x=1" must have been split into
    // the path "/api/rolls" and the raw query "x=1".
    seen = r.method + " " + r.path + "?" + r.rawQuery + " " + r.remoteAddr + " " + r.OpenBody(100).ReadAll();
    w.WriteHeader(201);
    w.Write("made");
  });
  http::Request req;
  req.method = "POST";
  req.target = "/api/rolls?x=1";
  auto rec = rt(std::move(req), "{}");
  EXPECT_EQ(seen, "POST /api/rolls?x=1 127.0.0.1:0 {}");
  EXPECT_EQ(rec.Code(), 201);
  EXPECT_EQ(rec.BodyText(), "made");
}

// Reads until the end of the input or an error, which it treats alike. On a pipe the end comes
// only when the last write end is closed, so a caller must close that end before it waits for the
// result.
std::string readAllFd(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

// A final line end adds no empty line, but empty lines in between are kept: "a\n\nb" gives "a", ""
// and "b". A "\r" is kept too, so a reply with one would fail the comparison.
std::vector<std::string> splitLines(const std::string& s) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < s.size()) {
    size_t nl = s.find('\n', start);
    if (nl == std::string::npos) nl = s.size();
    lines.push_back(s.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

// Feeds input through a pipe and collects every reply line.
struct Piped {
  // Index 0 is the read end and index 1 the write end: Serve gets in[0] and out[1], the test uses
  // in[1] and out[0].
  int in[2];
  int out[2];
  Piped() {
    EXPECT_EQ(::pipe(in), 0);
    EXPECT_EQ(::pipe(out), 0);
  }
  ~Piped() {
    // A descriptor closed early must be set to -1 first; closing its number twice could hit
    // another file that has since been given the same number.
    for (int fd : {in[0], in[1], out[0], out[1]})
      if (fd >= 0) ::close(fd);
  }
  // Closing the only write end is what makes Serve see the end of its input.
  void closeInput() {
    ::close(in[1]);
    in[1] = -1;
  }
};

TEST(Serve, OneReplyLinePerRequest) {
  Server s;
  Piped p;
  std::string input;
  // A set, because requests run on threads of their own and their replies may arrive in any order.
  std::set<std::string> want;
  for (int i = 0; i < 200; i++) {
    // Even ids end in "\n" and odd ones in "\r\n", so both line ends occur in one stream.
    input += R"({"jsonrpc":"2.0","id":)" + std::to_string(i) + R"(,"method":"tools/list"})" + (i % 2 ? "\r\n" : "\n");
    want.insert(R"({"jsonrpc":"2.0","id":)" + std::to_string(i) +
                R"(,"error":{"code":-32601,"message":"Method not found"}})");
    // After ids 0, 50, 100 and 150 come an empty line, a line of three blanks and a notification,
    // none of which adds to want. With the "last" request below, 201 replies are due.
    if (i % 50 == 0) input += "\n   \n" R"({"jsonrpc":"2.0","method":"notifications/x"})" "\n";
  }
  input += R"({"id":"last","method":"x"})";  // no final line end
  want.insert(R"({"jsonrpc":"2.0","id":"last","error":{"code":-32601,"message":"Method not found"}})");
  // Must be reading before Serve starts: if nobody emptied the output pipe, a full one would block
  // Serve's writes for good.
  auto reader = std::async(std::launch::async, [&] { return readAllFd(p.out[0]); });
  std::thread writer([&] {
    EXPECT_EQ(::write(p.in[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    p.closeInput();
  });
  s.Serve(base::Background(), p.in[0], p.out[1]);
  writer.join();
  ::close(p.out[1]);
  // The close just before gives the reader its end of input, without which reader.get() below
  // would wait forever; -1 keeps the destructor from closing the descriptor again.
  p.out[1] = -1;
  std::string out = reader.get();
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.back(), '\n');
  auto lines = splitLines(out);
  // Every reply is a whole line (written under one lock), none is missing
  // or doubled, and notifications and blank lines are not answered.
  EXPECT_EQ(lines.size(), want.size());
  // The set ignores order but would also swallow a doubled line, which is why the count is
  // compared as well.
  EXPECT_EQ(std::set<std::string>(lines.begin(), lines.end()), want);
}

TEST(Serve, EndsWhenContextEnds) {
  Server s;
  Piped p;
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto done = std::async(std::launch::async, [&] { s.Serve(ctx, p.in[0], p.out[1]); });
  std::string line = R"({"id":1,"method":"x"})" "\n";
  ASSERT_EQ(::write(p.in[1], line.data(), line.size()), static_cast<ssize_t>(line.size()));
  char buf[256];
  // Waits for the first reply, so the loop is known to be running, and waiting for more input,
  // before the context is cancelled.
  ssize_t n = ::read(p.out[0], buf, sizeof buf);
  EXPECT_GT(n, 0);
  cancel();
  // The input stays open: only the context can end the loop.
  EXPECT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // Rethrows whatever Serve threw, so this also checks that a cancelled context is a normal
  // return.
  done.get();
}

TEST(Serve, RefusesOverlongLine) {
  Server s;
  Piped p;
  auto reader = std::async(std::launch::async, [&] { return readAllFd(p.out[0]); });
  std::thread writer([&] {
    std::string first = R"({"id":1,"method":"x"})" "\n";
    (void)!::write(p.in[1], first.data(), first.size());
    std::string chunk(1 << 20, 'x');
    // Runs for sent = 0 to 64 MiB inclusive, so 65 chunks of 1 MiB go out without a line end, one
    // more than the limit allows.
    for (size_t sent = 0; sent <= kMaxMessage; sent += chunk.size()) {
      if (::write(p.in[1], chunk.data(), chunk.size()) < 0) break;
    }
    // Also ends the draining read below, which would otherwise never see the end of the pipe.
    p.closeInput();
  });
  EXPECT_TRUE(testutil::isError([&] { s.Serve(base::Background(), p.in[0], p.out[1]); }, ErrMessageTooLong));
  // Let the writer finish even though nobody reads the rest.
  std::string rest = readAllFd(p.in[0]);
  writer.join();
  ::close(p.out[1]);
  p.out[1] = -1;
  // The request before the long line was still answered.
  EXPECT_EQ(reader.get(), R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"Method not found"}})" "\n");
}

// A source that hands out its bytes in pieces of a given size.
LineReader::Source pieces(std::string data, size_t piece) {
  // std::function copies its callable, so the position and the text are shared by pointer; all
  // copies then continue from the same place.
  auto pos = std::make_shared<size_t>(0);
  auto text = std::make_shared<std::string>(std::move(data));
  return [=](char* buf, size_t n) {
    // Becomes 0 once the text is used up, which is how a Source reports the end of the input.
    size_t k = std::min({n, piece, text->size() - *pos});
    std::copy_n(text->data() + *pos, k, buf);
    *pos += k;
    return k;
  };
}

// The limit counts the text of a line without its end: eight characters pass with "\n", "\r\n" or
// nothing behind them, and nine fail. Lines before an overlong one are still delivered, those
// after it are not.
TEST(LineReader, SplitsAtLineEndsWithinLimit) {
  struct Case {
    std::string in;
    size_t max;
    std::vector<std::string> want;
    bool tooLong;
  } cases[] = {
      {"", 8, {}, false},
      {"a\nbb\r\n\nccc", 8, {"a", "bb", "", "ccc"}, false},
      {"abc\r", 8, {"abc"}, false},
      {"12345678\n", 8, {"12345678"}, false},
      {"12345678\r\n", 8, {"12345678"}, false},
      {"12345678", 8, {"12345678"}, false},
      {"ok\n123456789\nnext\n", 8, {"ok"}, true},
      {"123456789", 8, {}, true},
      {"1234567890123456789012345", 8, {}, true},
  };
  for (const auto& c : cases) {
    // Pieces of one byte split "\r" from "\n" and a line from its end; 1000 offers the whole text
    // at once. The result must not depend on the piece size.
    for (size_t piece : {size_t(1), size_t(3), size_t(1000)}) {
      LineReader r(pieces(c.in, piece), c.max);
      std::vector<std::string> got;
      std::string line;
      bool tooLong = false;
      try {
        while (r.Next(line)) got.push_back(line);
      } catch (const base::Error& e) {
        EXPECT_TRUE(base::Is(e, ErrMessageTooLong));
        tooLong = true;
      }
      EXPECT_EQ(got, c.want) << c.in << " piece " << piece;
      EXPECT_EQ(tooLong, c.tooLong) << c.in << " piece " << piece;
    }
  }
}

TEST(LineReader, HoldsAtMostAboutOneLine) {
  // A source that never ends must not make the reader grow without bound.
  size_t given = 0;
  LineReader r(
      [&](char* buf, size_t n) {
        std::fill_n(buf, n, 'x');
        // The source always fills the whole request, so given is the sum of what the reader asked
        // for.
        given += n;
        return n;
      },
      1000);
  std::string line;
  EXPECT_TRUE(testutil::isError([&] { r.Next(line); }, ErrMessageTooLong));
  // The limit of 1000 plus two bytes, as many as a "\r\n" takes.
  EXPECT_LE(given, 1002u);
}

}  // namespace
}  // namespace pelorin::mcp
