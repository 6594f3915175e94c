/*
 * Tests token parsing and formatting on plain strings, and the command cycle of esci2 against a
 * scripted pipe. The pipe tests queue the scanner's bytes first, run a command, then compare the
 * bytes written, the result or the error text. Setting locked by hand skips the FS X exchange, so
 * no ACK has to be queued for it.
 */
#include "epson/esci2.h"

#include <gtest/gtest.h>

#include "base/testing/testutil.h"

#include "coolscan/testing/scripted.h"

namespace pelorin::epson {
namespace {

using coolscan::testing::ScriptedPipe;

std::vector<uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }

// A 64-byte reply header and its data.
std::vector<uint8_t> reply(const std::string& code, const std::string& data, const std::string& tokens = "") {
  // Twelve header characters and the terminating NUL; a longer code would be cut short.
  char head[13];
  std::snprintf(head, sizeof head, "%-4sx%07X", code.c_str(), static_cast<unsigned>(data.size()));
  std::string h = std::string(head) + tokens;
  // Pads with NULs to the fixed header size; tokens beyond 52 characters would be lost.
  h.resize(64, '\0');
  return bytes(h + data);
}

TEST(EpsonESCI2, Tokens) {
  auto r = parseTokens("#PRDh004ABCD#OPRi0006400");
  ASSERT_FALSE(r.err);
  ASSERT_EQ(r.tokens.size(), 2u);
  EXPECT_EQ(r.tokens[0], (token{"PRD", {"ABCD"}}));
  EXPECT_EQ(r.tokens[1], (token{"OPR", {"0006400"}}));
  EXPECT_EQ(ival(r.tokens[1].Values[0]), 6400);

  r = parseTokens("#RSMRANGi0000050i0012800");
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.tokens, (std::vector<token>{{"RSM", {"RANG", "0000050", "0012800"}}}));

  // Four spaces are a literal value like any other, not blanks to skip.
  r = parseTokens("#pen    ");
  EXPECT_EQ(r.tokens, (std::vector<token>{{"pen", {"    "}}}));
  // Covers the seven-digit length form and a token without values at the end of the stream.
  r = parseTokens("#IMGx0000003abc#end");
  EXPECT_EQ(r.tokens, (std::vector<token>{{"IMG", {"abc"}}, {"end", {}}}));
  EXPECT_TRUE(parseTokens("").tokens.empty());
  EXPECT_FALSE(parseTokens("").err);

  struct Case {
    std::string in, err;
    // Tokens left after the error. A token with a bad value counts, while a bad token start adds
    // nothing: "#ABCh0" keeps 1 and "#pe" keeps 0.
    size_t kept;
  } cases[] = {
      {"#pe", "token stream at \"#pe\"", 0},
      {"#ABCh0", "short length", 1},
      {"#ABCh00Z", "bad h value", 1},
      {"#ABCh005abcd", "bad h value", 1},
      {"#ABCx000001", "short length", 1},
      {"#ABCxFFFFFFFabc", "bad x value", 1},
      {"#ABCx000000g", "bad x value", 1},
      {"#ABCi123", "short integer", 1},
      {"#ABCab", "short literal", 1},
      {"#OPRi0006400XYZ0123456789", "short literal", 1},
      {"#OPRi0006400#OK", "token stream at \"#OK\"", 1},
      {"PRD#OPRi0006400", "token stream at \"PRD#OPRi\"", 0},
  };
  // In the XYZ case the text after the integer splits into "XYZ0", "1234" and "5678", and the lone
  // "9" is the short literal. The last case shows that at most eight bytes are quoted.
  for (const auto& c : cases) {
    r = parseTokens(c.in);
    ASSERT_TRUE(r.err) << c.in;
    EXPECT_EQ(r.err->Text(), c.err) << c.in;
    EXPECT_EQ(r.tokens.size(), c.kept) << c.in;
  }
}

TEST(EpsonESCI2, Tok) {
  EXPECT_EQ(tok("ACQ", {int64_t{10}, int64_t{20}, int64_t{800}, int64_t{1200}}), "#ACQi0000010i0000020i0000800i0001200");
  EXPECT_EQ(tok("SRC", {std::string("TPU")}), "#SRCTPU ");
  // Five characters pass through uncut.
  EXPECT_EQ(tok("COL", {std::string("C048X")}), "#COLC048X");
  EXPECT_EQ(tok("IRS"), "#IRS");
  EXPECT_EQ(ival(" 12 "), 12);
  // One stray character spoils the whole number; the leading 12 is not used.
  EXPECT_EQ(ival("12a"), 0);
  EXPECT_EQ(ival("-0000050"), -50);
}

TEST(EpsonESCI2, CmdLocksAndFrames) {
  ScriptedPipe p;
  std::vector<std::string> lines;
  esci2 c(&p, [&](const std::string& l) { lines.push_back(l); });
  // The ACK answers the FS X that cmd sends by itself, so it must be queued ahead of the STAT
  // reply.
  p.Queue({ACK});
  p.Queue(reply("STAT", "#WUPON  "));
  cmdReply r = c.cmd("STAT");
  EXPECT_EQ(p.written, bytes("\x1cXSTATx0000000"));
  EXPECT_TRUE(c.locked);
  // 64 header bytes less the 12 of code, "x" and length.
  EXPECT_EQ(r.header.size(), 52u);
  EXPECT_EQ(r.data, bytes("#WUPON  "));
  // The logged header has lost its NUL padding, while r.header above still has it.
  EXPECT_EQ(lines, (std::vector<std::string>{"locked (FS X)", "STAT \"\" -> 8 bytes, header \"STATx0000008\""}));

  p.written.clear();
  p.Queue(reply("FIN ", ""));
  // FIN unlocks before its reply is read: a failed read still leaves it unlocked.
  c.cmd("FIN ");
  EXPECT_EQ(p.written, bytes("FIN x0000000"));
  EXPECT_FALSE(c.locked);
  p.written.clear();
  // The channel is unlocked by now, so the error hits the lock's ACK read and STAT is never sent.
  p.QueueError(base::Error("gone"));
  EXPECT_EQ(testutil::errorText([&] { c.cmd("STAT"); }), "lock: gone");
  EXPECT_EQ(p.written, bytes("\x1cX"));

  ScriptedPipe q;
  esci2 d(&q);
  // Starts locked, so the false checked below can only come from FIN clearing the flag.
  d.locked = true;
  q.Queue(bytes("FINx"));
  EXPECT_THROW(d.cmd("FIN "), base::Error);
  EXPECT_FALSE(d.locked);
}

TEST(EpsonESCI2, CmdSendsData) {
  ScriptedPipe p;
  esci2 c(&p);
  c.locked = true;
  p.Queue(reply("PARA", "#parOK  "));
  std::string para = tok("SRC", {std::string("TPU")});
  c.cmd("PARA", bytes(para));
  // The length field counts the eight bytes of the padded token.
  EXPECT_EQ(p.written, bytes("PARAx0000008#SRCTPU "));
}

// Each case breaks one stage of cmd: the "x", the code, a length digit, the limit (one byte over
// the default), a header that stops early, and data that stops after 2 of 6 bytes.
TEST(EpsonESCI2, BadReplies) {
  struct Case {
    std::vector<uint8_t> reply;
    std::string err;
  } cases[] = {
      {[] { auto r = reply("INFO", ""); r[4] = 'y'; return r; }(), "INFO: reply \"INFOy0000000\""},
      {reply("STAT", ""), "INFO: reply \"STATx0000000\""},
      {[] { auto r = reply("INFO", ""); r[8] = 'g'; return r; }(), "INFO: reply length \"000g000\""},
      {reply("INFO", std::string(1024 * 1024 + 1, 'a')), "INFO: reply of 1048577 bytes, more than the 1048576 expected"},
      {bytes("INFOx00"), "INFO: scripted pipe: nothing to read"},
      {[] { auto r = reply("INFO", "abcdef"); r.resize(66); return r; }(), "INFO data: scripted pipe: nothing to read"},
  };
  for (const auto& c : cases) {
    ScriptedPipe p;
    esci2 e(&p);
    e.locked = true;
    p.Queue(c.reply);
    EXPECT_EQ(testutil::errorText([&] { e.cmd("INFO"); }), c.err);
  }
  // A refused length leaves the data in the pipe.
  ScriptedPipe p;
  esci2 e(&p);
  e.locked = true;
  p.Queue(reply("IMG ", "abcdefgh"));
  EXPECT_EQ(testutil::errorText([&] { e.cmd("IMG ", {}, 4); }), "IMG : reply of 8 bytes, more than the 4 expected");
  // Only the 64 header bytes were taken, so the rest of the queued reply is still there.
  ASSERT_EQ(p.reads.size(), 1u);
  EXPECT_EQ(p.reads.front().data, bytes("abcdefgh"));
}

// The second case has no OPR and falls back to the top of the range. The failing ones lack the TPU
// token, have a product of spaces only, carry "AREA" where "ARA " is needed, or end inside a
// length.
TEST(EpsonESCI2, Info) {
  struct Case {
    std::string data;
    std::string err;
    // Compared only when info returns, so the failing cases put 0.
    int64_t optical;
  } cases[] = {
      {"#PRDh004ABCD#OPRi0006400#RSMRANGi0000050i0012800#TPUARA i0051200i0064000#IRS", "", 6400},
      {"#PRDh004ABCD#RSMRANGi0000050i0012800#TPUARA i0051200i0064000", "", 12800},
      {"#PRDh004ABCD#OPRi0006400#RSMRANGi0000050i0012800", "INFO: no product, resolution or transparency unit", 0},
      {"#PRDh004    #OPRi0006400#TPUARA i0051200i0064000", "INFO: no product, resolution or transparency unit", 0},
      {"#PRDh004ABCD#OPRi0006400#TPUAREAi0051200i0064000", "INFO: no product, resolution or transparency unit", 0},
      {"#PRDh0", "INFO: short length", 0},
  };
  for (const auto& c : cases) {
    ScriptedPipe p;
    esci2 e(&p);
    e.locked = true;
    p.Queue(reply("INFO", c.data));
    try {
      infoReply r = e.info();
      // Reached only when nothing was thrown; this line fails a case that should have raised an
      // error.
      EXPECT_EQ(c.err, "") << c.data;
      EXPECT_EQ(r.product, "ABCD");
      EXPECT_EQ(r.optical, c.optical);
      EXPECT_EQ(r.lowest, 50);
      EXPECT_EQ(r.highest, 12800);
      EXPECT_EQ(r.areaW, 51200);
      EXPECT_EQ(r.areaH, 64000);
      EXPECT_EQ(r.infrared, c.data.find("IRS") != std::string::npos);
    } catch (const base::Error& err) {
      EXPECT_EQ(err.Text(), c.err) << c.data;
    }
  }
}

TEST(EpsonESCI2, Status) {
  ScriptedPipe p;
  esci2 e(&p);
  e.locked = true;
  p.Queue(reply("STAT", "#WUPON  "));
  EXPECT_TRUE(e.status());
  // A reply without tokens means neither an error nor warming up.
  p.Queue(reply("STAT", ""));
  EXPECT_FALSE(e.status());
  p.Queue(reply("STAT", "#ERRLAMPi0000003"));
  EXPECT_EQ(testutil::errorText([&] { e.status(); }), "scanner error [LAMP 0000003]");
  // Unlike in info, a parse error gets no command name in front.
  p.Queue(reply("STAT", "#E"));
  EXPECT_EQ(testutil::errorText([&] { e.status(); }), "token stream at \"#E\"");
}

}  // namespace
}  // namespace pelorin::epson
