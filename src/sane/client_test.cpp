/*
 * Exercises the wire encoding, the client, options and scans, mostly against scripted in-memory
 * daemons. A Script holds one reply stream per connection, the control stream first and then one
 * for each frame, and records the addresses dialled and the bytes written. Replies are laid down
 * before the client runs, so they must be queued in exactly the order the client reads them; one
 * word too many or too few shifts everything behind it. Failures are compared by their full text
 * through ErrText. The reset test uses a real loopback socket, and the MD5 test the md5sum
 * command.
 */
#include "sane/client.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

#include "base/format.h"
#include "sane/testing/memstream.h"

namespace pelorin::sane {
namespace {

using testing::Bytes;
using testing::InitOK;
using testing::MemStream;
using testing::Script;

// Returns a marker text when nothing is thrown, so a missing failure shows up as a plain mismatch.
// Exceptions other than base::Error pass through.
std::string ErrText(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const base::Error& e) {
    return e.Text();
  }
  return "(no error)";
}

TEST(Wire, Strings) {
  struct Case {
    std::string in, want, err;
  } cases[] = {
      {Bytes().W(0).b, "", ""},
      {Bytes().W(1).Raw(std::string(1, '\0')).b, "", ""},
      {Bytes().S("abc").b, "abc", ""},
      {Bytes().W(2).Raw("ab").b, "ab", ""},  // no zero: nothing dropped
      {Bytes().W(0x100001).b, "", "SANE: string too long"},
      {Bytes().W(5).Raw("ab").b, "", "unexpected EOF"},
  };
  // The oversized case supplies only a length word, so its error text shows that the limit is
  // checked before any byte is read; otherwise it would end in an EOF error.
  for (const auto& c : cases) {
    MemStream s(c.in);
    Conn conn(s);
    EXPECT_EQ(conn.String(), c.want);
    EXPECT_EQ(conn.Err() ? conn.Err()->Text() : "", c.err);
  }
}

TEST(Wire, StickyErrorStopsReadsAndWrites) {
  // The input holds a single word, so the second read ends exactly on a word boundary and gives
  // "EOF" rather than "unexpected EOF". The write that follows must then leave no bytes behind.
  MemStream s(Bytes().W(7).b);
  Conn c(s);
  EXPECT_EQ(c.Word(), 7u);
  EXPECT_EQ(c.Word(), 0u);
  ASSERT_NE(c.Err(), nullptr);
  EXPECT_EQ(c.Err()->Text(), "EOF");
  c.PutWord(1);
  EXPECT_NE(c.Flush(), nullptr);
  EXPECT_TRUE(s.out->empty());
}

TEST(Wire, FixedPoint) {
  // One unit is 1/65536: 1.5 * 65536 = 98304 = 0x00018000, and -0.5 gives -32768, which is
  // 0xffff8000 in two's complement.
  EXPECT_EQ(Fixed(0x00018000), 1.5);
  EXPECT_EQ(Fixed(0xffff8000), -0.5);
  EXPECT_EQ(ToFixed(1.5), 0x00018000u);
  EXPECT_EQ(ToFixed(-0.5), 0xffff8000u);
  // 1/131072 is half a unit. Rounding down instead of truncating would turn the negative case
  // below into 0xffffffff.
  EXPECT_EQ(ToFixed(1.0 / 131072.0), 0u);                 // truncated toward zero
  EXPECT_EQ(ToFixed(-1.0 / 131072.0), 0u);
  EXPECT_EQ(ToFixed(300.0), 300u << 16);
}

TEST(Wire, StatusTexts) {
  EXPECT_EQ(Status(0).Text(), "SANE: good");
  EXPECT_EQ(Status(9).Text(), "SANE: I/O error");
  EXPECT_EQ(Status(11).Text(), "SANE: access denied");
  EXPECT_EQ(Status(12).Text(), "SANE status 12");
  // The status must stay reachable through the added prefix, since callers see it wrapped in
  // messages such as "start: ...".
  base::Error wrapped = base::Errorf("start: %w", Status(3));
  EXPECT_EQ(wrapped.Text(), "start: SANE: device busy");
  EXPECT_EQ(StatusOf(wrapped), 3u);
  EXPECT_EQ(StatusOf(base::Error("x")), std::nullopt);
}

TEST(Wire, OptionRoundTripAndWordList) {
  Option o;
  o.Name = "resolution";
  o.Title = "Scan resolution";
  o.Type = kTypeInt;
  o.Unit = kUnitDPI;
  o.Size = 4;
  o.Cap = kCapSoftSelect | kCapSoftDetect;
  o.ConstraintType = kConstraintWordList;
  o.Words = {300, 600};
  MemStream out("");
  Conn w(out);
  wOption(w, o);
  w.Flush();
  // The sender writes count+1, then the count, then the words.
  EXPECT_EQ(out.out->substr(out.out.get()->size() - 16), Bytes().W(3).W(2).W(300).W(600).b);
  // Reading back what was just written shows that both directions agree; the inner count must not
  // turn up among the words.
  MemStream in(*out.out);
  Conn r(in);
  Option back = rOption(r);
  EXPECT_EQ(r.Err(), nullptr);
  EXPECT_EQ(back.Name, "resolution");
  EXPECT_EQ(back.Words, (std::vector<uint32_t>{300, 600}));

  Option s;
  s.Name = "mode";
  s.Type = kTypeString;
  s.ConstraintType = kConstraintStringList;
  s.Strings = {"Gray", "Color"};
  MemStream out2("");
  Conn w2(out2);
  wOption(w2, s);
  w2.Flush();
  MemStream in2(*out2.out);
  Conn r2(in2);
  EXPECT_EQ(rOption(r2).Strings, (std::vector<std::string>{"Gray", "Color"}));
  EXPECT_EQ(r2.Err(), nullptr);
  // Empty entries are dropped.
  Bytes list;
  // A descriptor built by hand with four list entries: "a", a string holding only its zero byte,
  // one of length zero, and "b". Both kinds of empty entry must go.
  list.S("m").S("").S("").W(kTypeString).W(0).W(8).W(1).W(kConstraintStringList);
  list.W(4).S("a").W(1).Raw(std::string(1, '\0')).W(0).S("b");
  MemStream in3(list.b);
  Conn r3(in3);
  EXPECT_EQ(rOption(r3).Strings, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(r3.Err(), nullptr);
}

TEST(Wire, ListLimits) {
  Bytes head;
  // The fields of a descriptor up to its constraint, shared by both cases; the loop adds the
  // constraint type and a count with no elements behind it.
  head.S("n").S("t").S("d").W(kTypeInt).W(0).W(4).W(1);
  for (auto [ct, text] : {std::pair{kConstraintWordList, "SANE: word list too long"},
                          std::pair{kConstraintStringList, "SANE: string list too long"}}) {
    Bytes b = head;
    b.W(ct).W(0x100001);
    MemStream s(b.b);
    Conn c(s);
    rOption(c);
    ASSERT_NE(c.Err(), nullptr);
    EXPECT_EQ(c.Err()->Text(), text);
  }
  MemStream s(Bytes().W(0x100001).b);
  Conn c(s);
  rValue(c, kTypeInt);
  EXPECT_EQ(c.Err()->Text(), "SANE: value too long");
}

TEST(Wire, ValueEncoding) {
  // The integer option has room for two words but gets one, so a zero fills the second. "ab" is
  // padded to four bytes, while "abc" in a size of three loses its last letter to keep the closing
  // zero. A button carries no value, only a zero count.
  struct Case {
    uint32_t type, size;
    Value v;
    std::string want;
  } cases[] = {
      {kTypeInt, 8, Value{true, {7}, std::nullopt}, Bytes().W(2).W(7).W(0).b},
      {kTypeString, 4, Value{false, {}, std::string("ab")}, Bytes().W(4).Raw(std::string("ab\0\0", 4)).b},
      {kTypeString, 3, Value{false, {}, std::string("abc")}, Bytes().W(3).Raw(std::string("ab\0", 3)).b},
      {kTypeButton, 0, Value{}, Bytes().W(0).b},
  };
  for (const auto& c : cases) {
    MemStream s("");
    Conn w(s);
    wValue(w, c.type, c.size, c.v);
    w.Flush();
    EXPECT_EQ(*s.out, c.want);
  }
  // The reader cuts a string value at its first zero, so the "x" behind it is dropped.
  MemStream s(Bytes().W(4).Raw(std::string("ab\0x", 4)).b);
  Conn r(s);
  EXPECT_EQ(rValue(r, kTypeString).Str, "ab");
}

// A client connected to a scripted daemon whose replies follow INIT.
std::unique_ptr<Client> Scripted(Script& sc, const std::string& addr = "host") {
  // DialWith runs INIT at once, so the first reply stream has to begin with an INIT answer or this
  // call throws.
  return Client::DialWith(base::Background(), addr, {}, sc.Dialer());
}

// The dialled address must not contain credentials, and 6566 is filled in when no port is given.
// "::1" has colons but no port and must be taken whole.
TEST(Dial, Addresses) {
  struct Case {
    std::string addr, dialed;
  } cases[] = {
      {"host", "host:6566"},
      {"host:7000", "host:7000"},
      {"u:p@host", "host:6566"},
      {"[::1]:7000", "[::1]:7000"},
      {"::1", "[::1]:6566"},
      {"a@b@10.0.0.1:1", "10.0.0.1:1"},
  };
  for (const auto& c : cases) {
    Script sc{{InitOK().b}};
    Scripted(sc, c.addr);
    EXPECT_EQ(sc.dialed.at(0), c.dialed) << c.addr;
    EXPECT_EQ(*sc.written[0], Bytes().W(0).W(0x01000003).S("pelorin").b);
  }
}

TEST(Dial, InitFailures) {
  const std::string conf =
      "saned closed the connection during INIT: this computer is probably not allowed in its saned.conf";
  // A stream that ends before the first word and one that ends inside a word raise different
  // errors, yet both must lead to the saned.conf hint. The last two cases get a complete answer
  // and fail on the status and on the major version.
  struct Case {
    std::string reply, want;
  } cases[] = {
      {"", conf},
      {Bytes().W(0).Raw("\x01\x00").b, conf},  // mid-word
      {Bytes().W(4).W(0x01000003).b, "saned init: SANE: invalid argument"},
      {Bytes().W(0).W(0x02000000).b, "saned speaks protocol version 2, not 1"},
  };
  for (const auto& c : cases) {
    Script sc{{c.reply}};
    EXPECT_EQ(ErrText([&] { Scripted(sc); }), c.want);
  }
  // With no streams in the script the dial itself fails. The message names "h:1" without the "u:p"
  // part of the address.
  Script none{std::vector<std::string>{}};
  EXPECT_EQ(ErrText([&] { Scripted(none, "u:p@h:1"); }), "connect to saned at h:1: connection refused");
}

// A daemon that turns the caller away closes without reading the INIT
// request, and the close arrives as a reset: still the saned.conf text.
TEST(Dial, ResetDuringInit) {
  int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(lfd, 1), 0);
  socklen_t len = sizeof a;
  // The port was left zero, so the kernel picked a free one; it is read back here in network byte
  // order, hence the ntohs below.
  getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
  std::thread daemon([lfd] {
    int fd = accept(lfd, nullptr, nullptr);
    pollfd p{fd, POLLIN, 0};
    poll(&p, 1, -1);  // the request is in, unread: closing now resets
    close(fd);
  });
  std::string err = ErrText([&] { Client::Dial(base::Background(), "127.0.0.1:" + std::to_string(ntohs(a.sin_port))); });
  // The thread still uses lfd in accept, so it is joined before the socket is closed.
  daemon.join();
  close(lfd);
  EXPECT_EQ(err, "saned closed the connection during INIT: this computer is probably not allowed in its saned.conf");
}

// Computes the digest with a separate program, so the test does not compare MD5Hex with itself.
// printf '%s' adds no newline, which would change the digest, and the first 32 characters of the
// output are the hex digits. The text must not contain a single quote.
std::string ShellMD5(const std::string& text) {
  std::string cmd = "printf '%s' '" + text + "' | md5sum";
  FILE* p = popen(cmd.c_str(), "r");
  char buf[64] = {};
  size_t n = fread(buf, 1, 32, p);
  pclose(p);
  return std::string(buf, n);
}

TEST(Client, AuthorizeWithMD5AndColonsInPassword) {
  // OPEN asks for authorisation once, then succeeds; descriptors: one option.
  Bytes reply = InitOK();
  reply.W(0).W(0).S("test$MD5$salt42");  // OPEN reply: resource
  reply.W(0);                            // AUTHORIZE reply
  reply.W(0).W(5).W(0);                  // OPEN again: status, handle 5, null resource
  reply.W(1).W(0).S("").S("").S("").W(kTypeInt).W(0).W(4).W(4).W(0);  // descriptors
  Script sc{{reply.b}};
  auto c = Scripted(sc, "alice:se:cret@host");
  auto h = c->Open("test:0");
  EXPECT_EQ(h->Number(), 5u);
  ASSERT_EQ(h->Options().size(), 1u);
  std::string md5 = ShellMD5("salt42se:cret");
  // Stops here with a clear failure if md5sum gave no output, before the digest is used in the
  // expected bytes.
  ASSERT_EQ(md5.size(), 32u);
  Bytes want;
  // The whole control stream in order: INIT, OPEN (2) and AUTHORIZE (9), then GET_OPTIONS (4) for
  // handle 5 on the next line. OPEN appears once, since an authorised request is not sent again.
  want.W(0).W(0x01000003).S("pelorin").W(2).S("test:0").W(9).S("test$MD5$salt42").S("alice").S("$MD5$" + md5);
  want.W(4).W(5);
  EXPECT_EQ(*sc.written[0], want.b);
}

TEST(Client, PasswordNeverSentWithoutMD5) {
  Bytes reply = InitOK();
  for (int i = 0; i < 3; ++i) reply.W(11).W(0).S("test");
  reply.W(0);  // never reached
  Bytes r2 = InitOK();
  // OPEN asks with a resource that has no salt; AUTHORIZE is acknowledged, and the next reply says
  // access denied (11) with an empty resource, which ends the loop after one round.
  r2.W(0).W(0).S("test").W(0).W(11).W(0).S("").W(0).W(11).W(0).S("");
  Script sc{{r2.b}};
  auto c = Scripted(sc, "alice:secret@host");
  EXPECT_EQ(ErrText([&] { c->Open("test:0"); }),
            "saned wants a user name and password for test:0: put them in the address "
            "(user:password@host), or allow this computer in saned.conf");
  EXPECT_EQ(sc.written[0]->find("secret"), std::string::npos);
  // The request is still answered, with the user name and an empty string in place of the
  // password.
  EXPECT_NE(sc.written[0]->find(Bytes().W(9).S("test").S("alice").S("").b), std::string::npos);
}

TEST(Client, AtMostTwoAuthorisations) {
  Bytes reply = InitOK();
  reply.W(0).W(0).S("r$MD5$x");
  // Each round takes four items: the AUTHORIZE acknowledgement, then status, handle and a resource
  // that asks once more. After the second round Open has to give up although every status was
  // good.
  for (int i = 0; i < 2; ++i) reply.W(0).W(0).W(0).S("r$MD5$x");
  Script sc{{reply.b}};
  auto c = Scripted(sc, "u:p@h");
  EXPECT_NE(ErrText([&] { c->Open("d"); }).find("saned wants a user name and password for d"), std::string::npos);
  size_t auths = 0;
  // Moves one byte past each hit, so every AUTHORIZE request in the written stream is counted.
  for (size_t at = 0; (at = sc.written[0]->find(Bytes().W(9).S("r$MD5$x").b, at)) != std::string::npos; ++at) ++auths;
  EXPECT_EQ(auths, 2u);
}

TEST(Client, BrokenForGood) {
  Bytes reply = InitOK();
  reply.W(0).W(0x100000);  // GET_DEVICES: too many, then the stream ends
  Script sc{{reply.b}};
  auto c = Scripted(sc);
  EXPECT_EQ(ErrText([&] { c->Devices(); }), "SANE: device list too long");
  // The second call must fail with the stored error and leave this size unchanged, which shows
  // that nothing was sent.
  size_t sent = sc.written[0]->size();
  EXPECT_EQ(ErrText([&] { c->Devices(); }), "SANE connection lost: SANE: device list too long");
  EXPECT_EQ(sc.written[0]->size(), sent);
}

TEST(Client, DevicesSkipNullEntries) {
  Bytes reply = InitOK();
  // Three entries are announced. A zero in front of an entry says it is present and a one that it
  // is null, so the middle entry is that single one and "b" follows directly.
  reply.W(0).W(3).W(0).S("test:0").S("Noname").S("frontend-tester").S("virtual device").W(1).W(0).S("b").S("").S("").S("");
  Script sc{{reply.b}};
  auto c = Scripted(sc);
  auto d = c->Devices();
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(d[0], (Device{"test:0", "Noname", "frontend-tester", "virtual device"}));
  EXPECT_EQ(d[1].Name, "b");
}

// An opened handle with options "mode" (string) and "depth" (int).
Bytes OpenReply() {
  Bytes r = InitOK();
  // The OPEN reply gives status 0, handle 1 and no resource. The next line starts the descriptor
  // list with its count of three and an unnamed first option, so "mode" is option 1 and "depth"
  // option 2.
  r.W(0).W(1).W(0);
  r.W(3).W(0).S("").S("").S("").W(kTypeInt).W(0).W(4).W(4).W(0);
  r.W(0).S("mode").S("").S("").W(kTypeString).W(0).W(8).W(5).W(0);
  r.W(0).S("depth").S("").S("").W(kTypeInt).W(0).W(4).W(5).W(0);
  return r;
}

TEST(Handle, SetReloadsOnRequestAndLogs) {
  Bytes r = OpenReply();
  // The reply to the set: good status, the reload flag, type, size, eight value bytes and no
  // resource. The flag makes the client send GET_OPTIONS by itself, and the line below answers
  // that.
  r.W(0).W(kInfoReloadOptions).W(kTypeString).W(8).W(8).Raw(std::string("Color\0\0\0", 8)).W(0);
  r.W(2).W(0).S("").S("").S("").W(kTypeInt).W(0).W(4).W(4).W(0).W(0).S("mode2").S("").S("").W(kTypeString).W(0).W(8).W(5).W(0);
  Script sc{{r.b}};
  auto c = Scripted(sc);
  std::vector<std::string> log;
  c->Log = [&](const std::string& s) { log.push_back(s); };
  auto h = c->Open("d");
  EXPECT_EQ(h->SetString("mode", "Color"), "Color");
  EXPECT_TRUE(h->Option("mode2").has_value());
  EXPECT_FALSE(h->Option("mode").has_value());
  EXPECT_EQ(log, (std::vector<std::string>{"option mode action 1: Color (info 0x2)"}));
  // The option exists but is a string, so it is refused before anything is sent; no reply is
  // queued for this call or the next.
  EXPECT_EQ(ErrText([&] { h->SetWord("mode2", 1); }), "no settable numeric option \"mode2\"");
  EXPECT_EQ(ErrText([&] { h->SetString("nope", "x"); }), "no settable string option \"nope\"");
}

TEST(Handle, SetWordResults) {
  Bytes r = OpenReply();
  // Fields in reply order: status, info, type, size, value and resource. The value is a count
  // followed by words, so W(1).W(16) is one word and the single W(0) in the next reply is an empty
  // value.
  r.W(0).W(0).W(kTypeInt).W(4).W(1).W(16).W(0);  // daemon sends 16 back
  r.W(0).W(0).W(kTypeInt).W(0).W(0).W(0);        // daemon sends nothing back
  r.W(4).W(0).W(kTypeInt).W(0).W(0).W(0);        // invalid
  Script sc{{r.b}};
  auto c = Scripted(sc);
  auto h = c->Open("d");
  EXPECT_EQ(h->SetWord("depth", 12), 16u);
  EXPECT_EQ(h->SetWord("depth", 8), 8u);
  EXPECT_EQ(ErrText([&] { h->SetWord("depth", 9); }), "option depth: SANE: invalid argument");
}

// Replies for START + GET_PARAMETERS of one frame.
void FrameReplies(Bytes& r, uint32_t format, bool last, int bpl, int ppl, int lines, int depth,
                  uint32_t order = kLittleEndianSamples) {
  // The START reply: good status, data port 4000, the byte order and no resource. GET_PARAMETERS
  // follows; a line count of -1 travels as 0xffffffff and comes back as -1.
  r.W(0).W(4000).W(order).W(0);
  r.W(0).W(format).W(last).W(static_cast<uint32_t>(bpl)).W(static_cast<uint32_t>(ppl)).W(static_cast<uint32_t>(lines)).W(static_cast<uint32_t>(depth));
}

// Cuts data into length-prefixed records of at most rec bytes and adds the end marker with its
// status byte: 90000 bytes in steps of 32768 give records of 32768, 32768 and 24464. Empty data
// gives the marker alone.
std::string Records(const std::string& data, size_t rec, uint8_t end) {
  Bytes b;
  for (size_t i = 0; i < data.size(); i += rec) {
    std::string part = data.substr(i, rec);
    b.W(static_cast<uint32_t>(part.size())).Raw(part);
  }
  b.W(0xFFFFFFFF).Raw(std::string(1, static_cast<char>(end)));
  return b.b;
}

TEST(FrameData, GrowsKeepingItsBytes) {
  // Appends crossing the first page, the 8 MiB step to huge pages and
  // several doublings; the bytes must survive every move of the mapping.
  const std::vector<std::vector<size_t>> runs = {
      {0, 1, 4095, 1, 5000},
      {8 << 20, 1, (8 << 20) - 1, 3},
      {100, 20 << 20, 7, 40 << 20},
  };
  for (const auto& run : runs) {
    FrameData d;
    std::string want;
    for (size_t n : run) {
      std::string chunk(n, '\0');
      // The pattern depends on the position in the whole buffer and repeats every 251 bytes. That
      // does not divide the page size, so a page moved to the wrong place would show.
      for (size_t i = 0; i < n; ++i) chunk[i] = static_cast<char>((want.size() + i) * 131 % 251);
      d.append(chunk.data(), chunk.size());
      want += chunk;
      ASSERT_EQ(d.size(), want.size());
      ASSERT_GE(d.capacity(), d.size());
    }
    EXPECT_TRUE(d.view() == want);
    FrameData copy = d;
    FrameData moved = std::move(d);
    // The moved-from object must be empty, or two destructors would unmap the same block.
    EXPECT_EQ(d.size(), 0u);
    EXPECT_TRUE(copy.view() == want);
    EXPECT_TRUE(moved.view() == want);
    copy = FrameData(std::string_view("ab"));
    EXPECT_EQ(copy.view(), "ab");
  }
  FrameData d;
  // Rounding this size up to a 2 MiB step would wrap round, so reserve must throw before it asks
  // for memory.
  EXPECT_THROW(d.reserve(SIZE_MAX - 10), std::bad_alloc);
  EXPECT_EQ(d.size(), 0u);
}

TEST(Handle, FrameWithUnknownLines) {
  Bytes r = OpenReply();
  // With -1 announced, the height must come from the data: 90000 bytes at 300 per line make 300
  // lines. Progress has no total to measure against, so the callback must stay silent.
  FrameReplies(r, kFrameGray, true, 300, 300, -1, 8);
  r.W(0);  // CANCEL
  std::string picture(90000, '\0');
  for (size_t i = 0; i < picture.size(); ++i) picture[i] = static_cast<char>(i * 7 % 253);
  Script sc{{r.b, Records(picture, 32768, 5)}};
  auto c = Scripted(sc);
  auto h = c->Open("d");
  int calls = 0;
  auto frames = h->Scan(base::Background(), [&](double) { ++calls; });
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].Params.Lines, 300);
  EXPECT_TRUE(frames[0].Data.view() == picture);
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(sc.dialed.at(1), "host:4000");
  EXPECT_NE(sc.written[0]->find(Bytes().W(8).W(1).b), std::string::npos);
}

TEST(Handle, FrameEndings) {
  // Two lines of 10 bytes announce 20, sent in records of 8. With 21 bytes the third record would
  // take the total from 16 to 21 and is refused. With 19 the frame is accepted short, and the last
  // progress value is 19 / 20 = 0.95. The 2000000 lines exceed the line limit before any data is
  // read.
  struct Case {
    uint8_t end;
    int lines;
    size_t size;
    std::string want;
  } cases[] = {
      {0, 2, 20, ""},
      {5, 2, 20, ""},
      {2, 2, 20, "scan: SANE: cancelled"},
      {0, 2, 21, "sane: the server sent more than 20 bytes of image data"},
      {0, 2, 19, ""},
      {0, 2000000, 0, "sane: the server announced an implausible frame (2000000 lines of 10 bytes)"},
  };
  for (const auto& c : cases) {
    Bytes r = OpenReply();
    FrameReplies(r, kFrameGray, true, 10, 10, c.lines, 8);
    r.W(0);
    Script sc{{r.b, Records(std::string(c.size, 'x'), 8, c.end)}};
    auto cl = Scripted(sc);
    auto h = cl->Open("d");
    std::vector<double> prog;
    std::string got = ErrText([&] { h->Scan(base::Background(), [&](double f) { prog.push_back(f); }); });
    EXPECT_EQ(got, c.want.empty() ? "(no error)" : c.want) << int(c.end) << " " << c.size;
    if (c.want.empty()) {
      EXPECT_EQ(prog.back(), c.size >= 20 ? 1.0 : 0.95);
    }
    // CANCEL follows on every way out.
    EXPECT_EQ(sc.written[0]->substr(sc.written[0]->size() - 8), Bytes().W(8).W(1).b);
  }
}

TEST(Handle, ThreePassStopsAtThree) {
  Bytes r = OpenReply();
  std::vector<std::string> streams;
  for (int i = 0; i < 3; ++i) FrameReplies(r, kFrameRed + i, false, 2, 2, 1, 8);
  r.W(0);
  streams.push_back(r.b);
  for (int i = 0; i < 3; ++i) streams.push_back(Records("ab", 8, 0));
  // A fourth data stream is on offer and no frame is marked as the last, so only the client's own
  // limit stops the scan. Four dials are the control connection and three frames.
  streams.push_back(Records("ab", 8, 0));
  Script sc{streams};
  auto c = Scripted(sc);
  auto h = c->Open("d");
  EXPECT_EQ(h->Scan(base::Background(), nullptr).size(), 3u);
  EXPECT_EQ(sc.dialed.size(), 4u);
}

TEST(Handle, CancelledContextEndsTheRead) {
  Bytes r = OpenReply();
  FrameReplies(r, kFrameGray, true, 10, 10, 2, 8);
  r.W(0);
  Script sc{{r.b, Records(std::string(20, 'x'), 8, 0)}};
  auto c = Scripted(sc);
  auto h = c->Open("d");
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // Cancelled before the scan starts. START still goes out, since control procedures do not look
  // at the context; the check ahead of the first record throws the bare context error, without an
  // "image data" prefix, and CANCEL must still follow.
  cancel();
  EXPECT_EQ(ErrText([&] { h->Scan(ctx, nullptr); }), "context canceled");
  EXPECT_EQ(sc.written[0]->substr(sc.written[0]->size() - 8), Bytes().W(8).W(1).b);
}

}  // namespace
}  // namespace pelorin::sane
