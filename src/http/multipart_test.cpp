/*
 * Feeds hand-made and Python-made bodies to the multipart reader and compares names, file names
 * and contents with what went in. Most tests go through readAll, which serves the body in steps of
 * a chosen size and drains each part before asking for the next. The skipping and limit tests
 * drive a reader by hand over a StringBody, because they depend on when calls are made or on a
 * small limit. Malformed input has to surface as base::Error.
 */
#include "http/multipart.h"
#include "http/testhelpers/dribble.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

namespace pelorin::http {
namespace {

using testhelpers::Dribble;

struct Got {
  std::string name, file, content;
};

// Request, Body and reader refer to one another, so all three live in this frame and just the
// copied strings leave it. Errors from the reader pass through to the caller, which HostileBodies
// relies on.
std::vector<Got> readAll(const std::string& body, const std::string& boundary, size_t step) {
  Request req;
  req.SetBodySource(std::make_shared<Dribble>(body, step));
  // The limit is far above the size of the bodies used here, so it never decides a result.
  Body b = req.OpenBody(1 << 30);
  MultipartReader mr(b, boundary);
  std::vector<Got> out;
  Part p;
  while (mr.NextPart(p)) {
    Got g{p.formName, p.fileName, ""};
    // Seven bytes make ordinary contents take several reads: the 11 bytes of "hello field" need at
    // least two.
    char buf[7];
    for (size_t k; (k = mr.Read(buf, sizeof buf)) > 0;) g.content.append(buf, k);
    out.push_back(g);
  }
  return out;
}

// Returns the command's standard output. The exit status is dropped and a failed popen gives "",
// so a caller can notice a failure just by the output.
std::string run(const char* cmd) {
  std::string out;
  FILE* f = popen(cmd, "r");
  if (!f) return out;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
  pclose(f);
  return out;
}

// A body made by Python's email package (HTTP policy: CRLF line ends): a
// text field, and a file whose data holds the boundary text and whose name
// comes in the RFC 2231 form with a folder in front.
TEST(Multipart, BodyFromPythonsEmailPackage) {
  // The script cuts the message at its first blank line, because the reader expects the body
  // alone, without the message's own headers.
  std::string body = run(
      "/usr/bin/python3 -c \""
      "import sys, email.policy\n"
      "from email.mime.multipart import MIMEMultipart\n"
      "from email.mime.base import MIMEBase\n"
      "m = MIMEMultipart('form-data', boundary='XyZzY-b0undary')\n"
      "t = MIMEBase('text','plain'); t.set_payload('hello field'); "
      "t.add_header('Content-Disposition','form-data', name='title'); del t['MIME-Version']\n"
      "m.attach(t)\n"
      "f = MIMEBase('application','octet-stream'); "
      "f.set_payload('line1\\r\\n--XyZzY-b0undaryX\\r\\nstill data --XyZzY-b0undary\\r\\nend'); "
      "f.add_header('Content-Disposition','form-data', name='file', filename=('utf-8','','dir/\\u20ac rates.txt')); "
      "del f['MIME-Version']\n"
      "m.attach(f)\n"
      "sys.stdout.buffer.write(m.as_bytes(policy=email.policy.HTTP).split(b'\\r\\n\\r\\n',1)[1])\n\"");
  ASSERT_FALSE(body.empty());
  // Step 1 splits the delimiter between its bytes, and 1 << 20 is larger than the whole body; the
  // parts must come out the same.
  for (size_t step : {1, 3, 17, 1 << 20}) {
    auto parts = readAll(body, "XyZzY-b0undary", step);
    ASSERT_EQ(parts.size(), 2u) << step;
    EXPECT_EQ(parts[0].name, "title");
    EXPECT_EQ(parts[0].file, "");
    EXPECT_EQ(parts[0].content, "hello field");
    EXPECT_EQ(parts[1].name, "file");
    EXPECT_EQ(parts[1].file, "\xe2\x82\xac rates.txt");
    // Both near misses must stay content: the first follows a line end but runs on with "X", the
    // second is the exact boundary text without a line end before it.
    EXPECT_EQ(parts[1].content, "line1\r\n--XyZzY-b0undaryX\r\nstill data --XyZzY-b0undary\r\nend");
  }
}

// Text before the first boundary and after the closing one is ignored, and spaces after a boundary
// are allowed. In part "a" the delimiter follows the blank line at once, so its content is empty;
// the second part has no header lines at all.
TEST(Multipart, PreambleEmptyPartsAndPadding) {
  std::string body =
      "preamble\r\n--b  \r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n\r\n--b\r\n\r\nx\r\n--b--\r\nepilogue";
  auto parts = readAll(body, "b", 2);
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].name, "a");
  EXPECT_EQ(parts[0].content, "");
  EXPECT_EQ(parts[1].content, "x");
}

// The first part is never read, and its 300000 bytes exceed the 64 KiB window, so NextPart has to
// discard content over several refills.
TEST(Multipart, SkippingUnreadContent) {
  std::string body = "--b\r\nContent-Disposition: form-data; name=\"big\"\r\n\r\n" + std::string(300000, 'z') +
                     "\r\n--b\r\nContent-Disposition: form-data; name=\"small\"\r\n\r\nok\r\n--b--";
  Request req;
  req.SetBodySource(std::make_shared<StringBody>(body));
  Body b = req.OpenBody(1 << 30);
  MultipartReader mr(b, "b");
  Part p;
  ASSERT_TRUE(mr.NextPart(p));
  EXPECT_EQ(p.formName, "big");
  ASSERT_TRUE(mr.NextPart(p));
  EXPECT_EQ(p.formName, "small");
  char buf[10];
  EXPECT_EQ(mr.Read(buf, 10), 2u);
  EXPECT_FALSE(mr.NextPart(p));
  // Asking again after the closing boundary gives false once more, not an error.
  EXPECT_FALSE(mr.NextPart(p));
}

// The limit on part headers is 64 << 10 = 65536 bytes. The 70 << 10 = 71680 byte header is
// complete and must fail for its size alone, while the 200 << 10 one never ends.
TEST(Multipart, HostileBodies) {
  struct {
    std::string name;
    std::string body;
  } cases[] = {
      {"no boundary at all", "just text"},
      {"no closing boundary", "--b\r\n\r\ncontent that never ends"},
      {"cut after boundary", "--b"},
      {"bad boundary line", "--b junk\r\n\r\nx\r\n--b--"},
      {"header without colon", "--b\r\nnot a header\r\n\r\nx\r\n--b--"},
      {"huge part header", "--b\r\nX: " + std::string(70 << 10, 'h') + "\r\n\r\nx\r\n--b--"},
      {"endless part header", "--b\r\nX: " + std::string(200 << 10, 'h')},
  };
  for (auto& c : cases) {
    EXPECT_THROW(readAll(c.body, "b", 1000), base::Error) << c.name;
  }
}

// Each part takes 52 bytes, 260000 in all, so the window is refilled many times and part borders
// fall at shifting places within the 4096-byte steps.
TEST(Multipart, ThousandsOfParts) {
  std::string body;
  for (int i = 0; i < 5000; i++) body += "--b\r\nContent-Disposition: form-data; name=\"p\"\r\n\r\nv\r\n";
  body += "--b--\r\n";
  EXPECT_EQ(readAll(body, "b", 4096).size(), 5000u);
}

// A bare "boundary" without "=" makes the whole field malformed, so it counts as not multipart; a
// well-formed field that lacks the parameter gives ErrMissingBoundary instead.
TEST(Multipart, BoundaryFromContentType) {
  struct {
    const char* ct;
    const char* boundary;  // nullptr: not multipart; "": no boundary
  } cases[] = {
      {"multipart/form-data; boundary=abc", "abc"},
      {"Multipart/Form-Data; BOUNDARY=\"a b:c\"", "a b:c"},
      {"multipart/form-data;boundary=x;charset=utf-8", "x"},
      {"multipart/form-data", ""},
      {"multipart/mixed; boundary=x", nullptr},
      {"application/json", nullptr},
      {"", nullptr},
      {"multipart/form-data; boundary", nullptr},
  };
  for (auto& c : cases) {
    Request r;
    if (*c.ct) r.header.Set("Content-Type", c.ct);
    try {
      std::string b = MultipartBoundary(r);
      ASSERT_NE(c.boundary, nullptr) << c.ct;
      EXPECT_EQ(b, c.boundary) << c.ct;
    } catch (const base::Error& e) {
      if (c.boundary == nullptr) {
        EXPECT_TRUE(base::Is(e, ErrNotMultipart)) << c.ct;
        EXPECT_STREQ(e.what(), "request Content-Type isn't multipart/form-data");
      } else {
        EXPECT_STREQ(c.boundary, "") << c.ct;
        EXPECT_TRUE(base::Is(e, ErrMissingBoundary)) << c.ct;
        EXPECT_STREQ(e.what(), "no multipart boundary param in Content-Type");
      }
    }
  }
}

// Backslashes don't separate path elements, so a Windows path is kept whole once its quoting is
// undone. The "filename*" form wins over a plain "filename", and a charset that can't be decoded
// leaves the name empty.
TEST(Multipart, FileNames) {
  struct {
    const char* disposition;
    const char* file;
  } cases[] = {
      {"form-data; name=\"f\"; filename=\"a.jpg\"", "a.jpg"},
      {"form-data; name=\"f\"; filename=\"/x/y/../c.NEF\"", "c.NEF"},
      {"form-data; name=\"f\"; filename=\"dir/\"", "dir"},
      {"form-data; name=\"f\"; filename=\"C:\\\\photos\\\\a.jpg\"", "C:\\photos\\a.jpg"},
      {"form-data; name=\"f\"; filename*=UTF-8''%e2%82%ac%20rates", "\xe2\x82\xac rates"},
      {"form-data; name=\"f\"; filename=\"plain\"; filename*=utf-8''fancy", "fancy"},
      {"form-data; name=\"f\"; filename*0*=utf-8''a%20; filename*1=b.txt", "a b.txt"},
      {"form-data; name=\"f\"; filename*=iso-8859-1''x", ""},
      {"form-data; name=\"f\"", ""},
      {"form-data; name=\"f\"; filename=\"\"", ""},
  };
  for (auto& c : cases) {
    std::string body = std::string("--b\r\nContent-Disposition: ") + c.disposition + "\r\n\r\nx\r\n--b--";
    auto parts = readAll(body, "b", 100);
    ASSERT_EQ(parts.size(), 1u) << c.disposition;
    EXPECT_EQ(parts[0].file, c.file) << c.disposition;
    EXPECT_EQ(parts[0].name, "f");
  }
  // BaseName turns "" into ".", yet an empty filename parameter must still give "" in the table
  // above.
  EXPECT_EQ(BaseName(""), ".");
  EXPECT_EQ(BaseName("///"), "/");
  EXPECT_EQ(BaseName("a//"), "a");
}

TEST(Multipart, BodyLimitBoundsTheUpload) {
  std::string body = "--b\r\n\r\n" + std::string(5000, 'x') + "\r\n--b--";
  Request req;
  req.SetBodySource(std::make_shared<StringBody>(body));
  Body b = req.OpenBody(1000);
  MultipartReader mr(b, "b");
  Part p;
  // The reader fills its window ahead of what it hands out, so the error may come from NextPart or
  // from Read; the try block covers both.
  try {
    while (mr.NextPart(p)) {
      char buf[100];
      while (mr.Read(buf, sizeof buf) > 0) {
      }
    }
    FAIL();
  } catch (const base::Error& e) {
    EXPECT_TRUE(base::Is(e, ErrBodyTooLarge));
  }
}

}  // namespace
}  // namespace pelorin::http
