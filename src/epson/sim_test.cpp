/*
 * Checks the simulated scanner mostly from the host's side of the wire: raw command bytes go into
 * Write, and the answers from Read are compared byte by byte. Host wraps one simulator and frames
 * both protocols, ESC/I as single answer bytes and fixed-size blocks, ESC/I-2 as a 64-byte header
 * plus data. A simulator keeps its first violation, its selected option and its warm-up count
 * between commands, so the table-driven wire tests build a fresh Host for each case. Other tests
 * call checkParams, scene, render and blurSigma directly and compare the results with values
 * worked out from holder positions in millimetres.
 */
#include "epson/sim.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "base/bytes.h"
#include "base/format.h"

namespace pelorin::epson {
namespace {

std::vector<uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }

// A host speaking raw bytes to a simulator.
struct Host {
  // Public so that a test can set options such as WarmPolls or FilmMM before talking, and look at
  // Err and Commands afterwards.
  std::unique_ptr<Sim> sim;
  explicit Host(const std::string& model) : sim(Sim::NewSim(model)) {}
  // ASSERT_EQ returns from the function it stands in, so send has to return void; after a failure
  // the calling test still goes on.
  void send(std::vector<uint8_t> b) { ASSERT_EQ(sim->Write(b).count, static_cast<int>(b.size())); }
  // Asks for n bytes but returns only what was waiting. A caller may therefore ask for too much,
  // to drain the simulator or to check a reply's length: read(100) yields an 80-byte identity as
  // 80 bytes.
  std::vector<uint8_t> read(size_t n) {
    std::vector<uint8_t> b(n);
    auto r = sim->Read(b);
    EXPECT_FALSE(r.err) << r.err->Text();
    b.resize(r.count);
    return b;
  }
  // After an empty read, at(0) throws and ends the test instead of touching memory past the
  // vector.
  uint8_t ack() { return read(1).at(0); }
  // ESC/I: a command with a parameter block; both answers.
  std::pair<uint8_t, uint8_t> set(uint8_t prefix, char letter, std::vector<uint8_t> params) {
    // The letter goes out alone and its answer is read before the parameters follow. They are sent
    // whatever that first answer was, so a letter refused at once, such as ESC x, must not go
    // through this helper.
    send({prefix, static_cast<uint8_t>(letter)});
    uint8_t a = ack();
    send(std::move(params));
    return {a, ack()};
  }
  // ESC/I-2: one command; header tokens and data.
  std::pair<std::string, std::string> cmd2(const std::string& code, const std::string& data = "") {
    // The request header is 12 characters: the code padded to four, an x, and the data length as
    // seven hex digits. INFO without data becomes INFOx0000000.
    send(bytes(base::Sprintf("%-4sx%07X", code, data.size()) + data));
    // The reply header is always read as 64 bytes. Its length field sits at characters 5 to 11, as
    // in the request, and the tokens start at 12.
    auto h = read(64);
    std::string head(h.begin(), h.end());
    size_t n = std::stoul(head.substr(5, 7), nullptr, 16);
    std::string d;
    // Data is fetched only if the header announces some, since a read with nothing waiting counts
    // as a violation of the host.
    if (n > 0) {
      auto b = read(n);
      d.assign(b.begin(), b.end());
    }
    std::string toks = head.substr(12);
    // Cuts the zero padding but keeps trailing spaces, which belong to the tokens. For a header
    // without tokens find_last_not_of gives npos, npos + 1 wraps to 0, and the whole string is
    // erased.
    toks.erase(toks.find_last_not_of('\0') + 1);
    return {toks, d};
  }
};

// Turns a rectangle in millimetres into pass parameters in pixels, rounding down. The width is
// also cut to a multiple of 8, which the simulator insists on: 26 mm at 600 dpi is 614 pixels and
// becomes 608, while 38 mm of height stays 897. The tests' expected sizes and error texts depend
// on this rounding.
scanParams frameParams(const Sim& s, int res, const Rect& r, uint8_t option = 1, uint8_t bits = 8) {
  scanParams p;
  p.ResMain = p.ResSub = res;
  p.X = static_cast<uint32_t>(r.X / 25.4 * res);
  p.Y = static_cast<uint32_t>(r.Y / 25.4 * res);
  p.W = static_cast<uint32_t>(r.W / 25.4 * res) / 8 * 8;
  p.H = static_cast<uint32_t>(r.H / 25.4 * res);
  p.ColorMode = 0x13;
  p.Bits = bits;
  p.Option = option;
  p.Lines = 16;
  p.Gamma = 3;
  return p;
}

std::vector<uint8_t> block(const scanParams& p) {
  auto b = p.bytes();
  return {b.begin(), b.end()};
}

TEST(EpsonSim, NewSim) {
  try {
    Sim::NewSim("V900");
    FAIL();
  } catch (const base::Error& e) {
    EXPECT_EQ(e.Text(), "no simulated model \"V900\"");
  }
  auto s = Sim::NewSim("V850");
  EXPECT_EQ(s->WarmPolls, 2);
  EXPECT_EQ(s->FilmMM, 2.5);
  EXPECT_EQ(simModels().size(), 6u);
}

TEST(EpsonSim, Identity) {
  Host h("V850");
  h.send({FS, 'I'});
  auto id = h.read(100);
  ASSERT_EQ(id.size(), 80u);
  EXPECT_EQ(std::string(id.begin(), id.begin() + 2), "B8");
  // Sizes are little-endian pixels at 4800 per inch: 40800 x 56160 is 8.5 x 11.7 inches. The area
  // guide at bytes 68 and 72, 38400 x 48000, is 8 x 10 inches; the V600 has none and reports 0.
  EXPECT_EQ(base::LE32(id, 4), 4800u);
  EXPECT_EQ(base::LE32(id, 16), 40800u);
  EXPECT_EQ(base::LE32(id, 24), 56160u);
  EXPECT_EQ(id[44], 0x87);
  EXPECT_EQ(id[45], 0x10);
  EXPECT_EQ(std::string(id.begin() + 46, id.begin() + 62), "GT-X980         ");
  EXPECT_EQ(std::string(id.begin() + 62, id.begin() + 66), "1.10");
  EXPECT_EQ(id[66], 0x10);
  EXPECT_EQ(id[67], 0x10);
  EXPECT_EQ(base::LE32(id, 68), 38400u);
  EXPECT_EQ(base::LE32(id, 72), 48000u);

  Host v("V600");
  v.send({FS, 'I'});
  id = v.read(80);
  EXPECT_EQ(id[44], 0x85);
  EXPECT_EQ(std::string(id.begin() + 46, id.begin() + 62), "Perfection V600 ");
  EXPECT_EQ(base::LE32(id, 68), 0u);
}

TEST(EpsonSim, StatusBlocks) {
  Host h("V850");
  h.send({ESC, 'f'});
  auto f = h.read(46);
  ASSERT_EQ(f.size(), 46u);
  // The four-byte header carries the length low byte first, so 42 bytes follow and the whole reply
  // is 4 + 42 = 46.
  EXPECT_EQ(std::vector<uint8_t>(f.begin(), f.begin() + 4), (std::vector<uint8_t>{STX, 0, 42, 0}));
  EXPECT_EQ(f[4], 0x02);
  EXPECT_EQ(f[10], 0x82);
  // ESC f and FS F draw on the same warm-up count. The ESC f above used the first of the two polls
  // and this FS F uses the second, so the FS F after ESC e is the first to report a warm lamp.
  h.send({FS, 'F'});
  auto s = h.read(16);
  EXPECT_EQ(s[0], 0x02);
  EXPECT_EQ(s[2], 0x80);
  EXPECT_EQ(s[9], 0x80);
  EXPECT_EQ(h.set(ESC, 'e', {1}), (std::pair<uint8_t, uint8_t>{ACK, ACK}));
  h.send({FS, 'F'});
  s = h.read(16);
  EXPECT_EQ(s[0], 0x00);  // two warm-up polls used
  // Selecting option 1 with ESC e adds bit 0x40 to the option status, here and in byte 10 of the
  // ESC f reply.
  EXPECT_EQ(s[2], 0xC0);
  h.send({ESC, 'f'});
  f = h.read(46);
  EXPECT_EQ(f[10], 0xC0);
  Host v("V600");
  v.send({FS, 'F'});
  EXPECT_EQ(v.read(16)[9], 0x00);
  EXPECT_FALSE(h.sim->Err);
}

TEST(EpsonSim, ParameterCommands) {
  struct Case {
    const char* model;
    char letter;
    uint8_t value;
    uint8_t answer;
    std::string err;
  } cases[] = {
      {"V600", 'e', 5, NAK, "ESC e 5 on a EPSON Perfection V600"},
      {"V600", 'e', 3, NAK, "ESC e 3 on a EPSON Perfection V600"},
      {"V600", 'e', 2, NAK, ""},
      {"V850", 'e', 7, NAK, ""},
      {"V850", 'e', 5, ACK, ""},
      {"V850", 'e', 6, ACK, ""},
      {"V850", 'N', 4, NAK, ""},
      {"V850", 'N', 3, ACK, ""},
      {"V850", 'p', 43, NAK, ""},
      {"V850", 'p', 125, NAK, ""},
      {"V850", 'p', 44, ACK, ""},
      {"V850", 'x', 0, 0, ""},
  };
  // A refusal and a violation are separate results: the V600 answers NAK to both ESC e 2 and ESC e
  // 3, but only 3 is recorded in Err. The focus limits 44 and 124 are the codes of -2 mm and 6 mm,
  // the range focusCode clamps to.
  for (const auto& c : cases) {
    Host h(c.model);
    // ESC x is refused at the letter itself, so no parameter is sent and the answer and err
    // columns of this row go unused.
    if (c.letter == 'x') {
      h.send({ESC, 'x'});
      EXPECT_EQ(h.ack(), NAK);
      continue;
    }
    auto [a, b] = h.set(ESC, c.letter, {c.value});
    EXPECT_EQ(a, ACK);
    EXPECT_EQ(b, c.answer) << c.model << " " << c.letter << " " << int(c.value);
    EXPECT_EQ(h.sim->Err ? h.sim->Err->Text() : "", c.err);
  }
  Host h("V850");
  h.send({0x41, 0x42});
  EXPECT_EQ(h.ack(), NAK);
  EXPECT_EQ(h.sim->Err->Text(), "command byte 0x41");
  Host z("V850");
  // One letter naming the channel, then 256 table entries. Q names no channel and is refused after
  // the full block has been taken, so the next command starts cleanly at its first byte.
  std::vector<uint8_t> table(257, 0);
  table[0] = 'Q';
  EXPECT_EQ(z.set(ESC, 'z', table).second, NAK);
  table[0] = 'G';
  EXPECT_EQ(z.set(ESC, 'z', table).second, ACK);
}

TEST(EpsonSim, FocusCommands) {
  Host h("V850");
  h.send({ESC, 'q'});
  // The position is the last byte, 64 plus tenths of a millimetre: 0x59 is 89, the 2.5 mm a new
  // simulator starts at.
  EXPECT_EQ(h.read(6), (std::vector<uint8_t>{STX, 0, 2, 0, 0, 0x59}));
  h.set(ESC, 'p', {0x4A});
  h.send({ESC, 'q'});
  EXPECT_EQ(h.read(6).at(5), 0x4A);
  h.sim->FilmMM = 3.1;
  // 0xFF is no height but asks for autofocus, which settles on FilmMM. The position reported
  // afterwards must be the code of that height, 64 + 31 = 95.
  h.set(ESC, 'p', {0xFF});
  EXPECT_EQ(h.sim->AutoFocused, 3.1);
  h.send({ESC, 'q'});
  EXPECT_EQ(h.read(6).at(5), focusCode(3.1));
}

// Each row changes one accepted 600 dpi pass. The X of 3540 is the transparency unit's full width
// of 28320 optical pixels scaled down by 4800 / 600 = 8, so the pass starts right at the edge. The
// X of 0xFFFFFFF0 plus the width 608 would wrap to 592 in 32 bits and look valid, so the row holds
// only if the sum is formed in a wider type.
TEST(EpsonSim, CheckParams) {
  auto s = Sim::NewSim("V850");
  scanParams ok = frameParams(*s, 600, {6, 9, 26, 38});
  struct Case {
    std::function<void(scanParams&)> change;
    uint8_t option;
    std::string err;
  } cases[] = {
      {[](scanParams&) {}, 1, ""},
      {[](scanParams& p) { p.ResSub = 300; }, 1, "resolution 600/300"},
      {[](scanParams& p) { p.ResMain = p.ResSub = 24; }, 1, "resolution 24/24"},
      {[](scanParams& p) { p.ResMain = p.ResSub = 12801; }, 1, "resolution 12801/12801"},
      {[](scanParams&) {}, 5, "option 5, but ESC e selected 1"},
      {[](scanParams& p) { p.Bits = 16; p.ColorMode = 0; }, 3, "option 3, but ESC e selected 1"},
      {[](scanParams& p) { p.ColorMode = 0; }, 1, "colour mode 0x00"},
      {[](scanParams& p) { p.Bits = 12; }, 1, "bit depth 12"},
      {[](scanParams& p) { p.W = 801; }, 1, "size 801x897"},
      {[](scanParams& p) { p.H = 0; }, 1, "size 608x0"},
      {[](scanParams& p) { p.X = 28320 / 8; }, 1, "area 3540,212 608x897 outside the scan area (option 1)"},
      {[](scanParams& p) { p.X = 0xFFFFFFF0u; }, 1, "area 4294967280,212 608x897 outside the scan area (option 1)"},
  };
  // The simulator checks against the option ESC e selected (1 here).
  Host h("V850");
  // Has to come before the loop: the rows that expect another error would otherwise stop at the
  // option mismatch.
  h.set(ESC, 'e', {1});
  for (const auto& c : cases) {
    scanParams p = ok;
    c.change(p);
    auto err = h.sim->checkParams(p, c.option);
    EXPECT_EQ(err ? err->Text() : "", c.err);
  }
  Host ir("V850");
  // Option 3 is the infrared pass, which wants colour mode 0; the same rectangle is accepted once
  // only the mode is changed.
  ir.set(ESC, 'e', {3});
  scanParams p = ok;
  EXPECT_EQ(ir.sim->checkParams(p, 3)->Text(), "infrared pass in colour mode 0x13, 8 bits");
  p.ColorMode = 0;
  EXPECT_FALSE(ir.sim->checkParams(p, 3));
}

TEST(EpsonSim, FSWRefusals) {
  struct Case {
    std::function<void(scanParams&)> change;
    std::string err;
  } cases[] = {
      {[](scanParams& p) { p.Lines = 0; }, "FS W: 0 lines per block (a V800 fails FS G on 0)"},
      {[](scanParams& p) { p.W = 801; }, "FS W: size 801x897"},
  };
  for (const auto& c : cases) {
    Host h("V800");
    h.set(ESC, 'e', {1});
    scanParams p = frameParams(*h.sim, 600, {6, 9, 26, 38});
    c.change(p);
    EXPECT_EQ(h.set(FS, 'W', block(p)).second, NAK);
    EXPECT_EQ(h.sim->Err->Text(), c.err);
  }
  // Beyond the simulator's 2 GiB output: refused without a violation.
  Host big("V850");
  big.set(ESC, 'e', {5});
  // The area itself is valid, but 102296 x 128000 pixels at six bytes each come to about 78.6 GB.
  // That is a limit of the simulator and no mistake of the host, so Err has to stay empty.
  scanParams p = frameParams(*big.sim, 12800, {0, 0, 203, 254}, 5, 16);
  EXPECT_EQ(big.set(FS, 'W', block(p)).second, NAK);
  EXPECT_FALSE(big.sim->Err);
}

// Scans frame 1 of the V700 as a driver would: reset, identity, option,
// gamma, lamp wait, parameters, start, blocks.
TEST(EpsonSim, ESCIPass) {
  // The first round reads the pass to its end; the second has the scanner cancel at block 2.
  for (int cancelAfter : {0, 2}) {
    Host h("V700");
    h.sim->CancelAfter = cancelAfter;
    h.send({ESC, '@'});
    EXPECT_EQ(h.ack(), ACK);
    h.send({FS, 'I'});
    h.read(80);
    h.set(ESC, 'e', {1});
    // Loading tables switches off the simulator's own tone curve, so the pixel values checked
    // further down are linear in the light.
    for (char c : {'R', 'G', 'B'}) {
      std::vector<uint8_t> t(257);
      t[0] = static_cast<uint8_t>(c);
      h.set(ESC, 'z', t);
    }
    // Two polls use up the default WarmPolls and the third sees a warm lamp. Starting earlier
    // would be recorded as a violation.
    for (int i = 0; i < 3; ++i) {
      h.send({FS, 'F'});
      h.read(16);
    }
    scanParams p = frameParams(*h.sim, 300, Holders().at("v700-35mm").Frames[0]);
    EXPECT_EQ(h.set(FS, 'W', block(p)).second, ACK);
    h.send({FS, 'G'});
    auto head = h.read(14);
    ASSERT_EQ(head.size(), 14u);
    EXPECT_EQ(head[0], STX);
    EXPECT_EQ(head[1], 0);
    // The start reply gives the block size, the number of full blocks and the size of a shorter
    // last one, each without the status byte that follows the data. Here a block is 304 pixels x 3
    // colours x 16 lines = 14592 bytes.
    uint32_t size = base::LE32(head, 2), full = base::LE32(head, 6), last = base::LE32(head, 10);
    EXPECT_EQ(size, p.W * 3 * 16);
    EXPECT_EQ(uint64_t{size} * full + last, uint64_t{p.W} * p.H * 3);
    size_t blocks = full + (last ? 1 : 0);
    std::vector<uint8_t> img;
    for (size_t b = 0; b < blocks; ++b) {
      // One byte more than the data is read, for the status. If last is 0, the final block is a
      // full one.
      auto d = h.read(b + 1 < blocks || !last ? size + 1 : last + 1);
      img.insert(img.end(), d.begin(), d.end() - 1);
      uint8_t st = d.back();
      if (cancelAfter > 0 && b + 1 == static_cast<size_t>(cancelAfter)) {
        EXPECT_EQ(st, 0x10);
        break;
      }
      EXPECT_EQ(st, 0);
      // Each ACK asks for the next block. After the final block none may be sent, since it would
      // be taken for a new command.
      if (b + 1 < blocks) h.send({ACK});
    }
    if (cancelAfter == 0) {
      EXPECT_EQ(img.size(), size_t{p.W} * p.H * 3);
      // The frame's centre lies in the red disc: density (0.9, 0.15, 0.1).
      size_t c = ((p.H / 2) * p.W + p.W / 2) * 3;
      // Film light is a base level times 10 to the power of -1.6 x density. Red gives 0.85 x
      // 10^-1.44 = 0.031, or 8 of 255; green gives 0.55 x 10^-0.24 = 0.316, or 81.
      EXPECT_EQ(img[c], static_cast<int>(std::floor(0.85 * std::pow(10, -1.44) * 255 + 0.5)));
      EXPECT_EQ(img[c + 1], static_cast<int>(std::floor(0.55 * std::pow(10, -0.24) * 255 + 0.5)));
    } else {
      // The cancelled block still carries its full data; only its status byte tells the host to
      // stop.
      EXPECT_EQ(img.size(), size_t{size} * 2);
    }
    EXPECT_FALSE(h.sim->Err) << h.sim->Err->Text();
    EXPECT_EQ(std::vector<std::string>(h.sim->Commands.begin(), h.sim->Commands.begin() + 2),
              (std::vector<std::string>{"E@", "FI"}));
    // The data phase is over: another ACK is a fresh command byte.
    h.send({ACK, 0});
    EXPECT_EQ(h.ack(), NAK);
    EXPECT_EQ(h.sim->Err->Text(), "command byte 0x06");
  }
}

TEST(EpsonSim, StartFailures) {
  Host h("V850");
  h.send({FS, 'G'});
  EXPECT_EQ(h.ack(), NAK);
  EXPECT_EQ(h.sim->Err->Text(), "FS G without the transparency unit set up (option 0, params false)");

  Host f("V850");
  f.sim->FatalStarts = 1;
  f.sim->WarmPolls = 0;
  f.set(ESC, 'e', {1});
  scanParams p = frameParams(*f.sim, 300, {6, 9, 26, 38});
  f.set(FS, 'W', block(p));
  f.send({FS, 'G'});
  auto head = f.read(14);
  EXPECT_EQ(head, (std::vector<uint8_t>{STX, 0x92, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  // A fatal start also sends the lamp back into warm-up, although WarmPolls was 0. The loop below
  // polls it warm again, and the next FS G succeeds with the parameters sent before.
  EXPECT_EQ(f.sim->WarmPolls, 2);
  for (int i = 0; i < 3; ++i) {
    f.send({FS, 'F'});
    f.read(16);
  }
  f.send({FS, 'G'});
  head = f.read(14);
  EXPECT_EQ(head[1], 0);
  EXPECT_FALSE(f.sim->Err);
  // CAN ends the data phase and is answered by ACK after the block in flight.
  f.send({CAN});
  auto rest = f.read(1 << 20);
  // The first block was already waiting when CAN arrived, so the host gets its 14592 data bytes,
  // its status byte and then the ACK: 14594 bytes in total.
  EXPECT_EQ(rest.size(), base::LE32(head, 2) + 1u + 1u);
  EXPECT_EQ(rest.back(), ACK);
  Host w("V850");
  // No status poll is made here, so both default warm-up polls are still outstanding when FS G
  // arrives.
  w.set(ESC, 'e', {1});
  w.set(FS, 'W', block(p));
  w.send({FS, 'G'});
  EXPECT_EQ(w.sim->Err->Text(), "FS G while the lamp warms up");
}

TEST(EpsonSim, ReadWithNothingSent) {
  auto s = Sim::NewSim("ESCI2");
  s->Write(bytes("INFOx0000000"));
  std::vector<uint8_t> b(64);
  auto r = s->Read(b);
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err->Text(), "sim: no data (the host waits for a reply the scanner doesn't send)");
  // The command before the lock is the first violation. The failed read that follows is reported
  // to the caller but must not replace it.
  EXPECT_EQ(s->Err->Text(), "ESC/I-2 \"INFO\" before the lock (FS X)");
  Host e("V850");
  std::vector<uint8_t> one(1);
  EXPECT_TRUE(e.sim->Read(one).err);
  EXPECT_EQ(e.sim->Err->Text(), "host read with nothing sent");
  // After Close writes fail and waiting bytes can still be read.
  e.send({FS, 'F'});
  // The FS F reply is already waiting when the pipe closes, so it can still be collected.
  e.sim->Close();
  EXPECT_EQ(e.sim->Write(std::vector<uint8_t>{FS, 'F'}).err->Text(), "closed");
  EXPECT_EQ(e.read(16).size(), 16u);
}

TEST(EpsonSim, ESCI2Queries) {
  Host h("ESCI2");
  h.send({FS, 'X'});
  EXPECT_EQ(h.ack(), ACK);
  auto [toks, info] = h.cmd2("INFO");
  EXPECT_EQ(toks, "");
  // Strings carry their length in hex, h01C being the 28 characters of the product name; numbers
  // are an i and seven decimal digits.
  EXPECT_EQ(info,
            "#PRDh01CEPSON Perfection V ESCI2 sim#OPRi0006400#RSMRANGi0000050i0012800#TPUARA i0051200i0064000#IRSON  ");
  EXPECT_EQ(h.cmd2("STAT").second, "#WUPON  ");
  EXPECT_EQ(h.cmd2("STAT").second, "#WUPON  ");
  EXPECT_EQ(h.cmd2("STAT").second, "");
  EXPECT_EQ(h.cmd2("WHAT").first, "#errUNKN");
  EXPECT_EQ(h.sim->Commands, (std::vector<std::string>{"FS X", "INFO", "STAT", "STAT", "STAT", "WHAT"}));
  EXPECT_FALSE(h.sim->Err);
  h.send(bytes("INFOy0000000"));
  EXPECT_EQ(h.sim->Err->Text(), "ESC/I-2 header \"INFOy0000000\"");
}

// Builds a valid parameter set for a 600 dpi colour pass of w x 150 pixels with infrared on.
// Callers vary the focus token or the width to trigger one particular refusal.
std::string para(const std::string& fcs, int w = 1600) {
  return tok("SRC", {std::string("TPU ")}) + tok("COL", {std::string("C024")}) + tok("RSM", {int64_t{600}}) +
         tok("RSS", {int64_t{600}}) + tok("ACQ", {int64_t{0}, int64_t{0}, int64_t{w}, int64_t{150}}) +
         tok("FCS", {fcs}) + tok("IRS", {std::string("ON  ")});
}

TEST(EpsonSim, ESCI2Transfer) {
  Host h("ESCI2");
  h.sim->WarmPolls = 0;
  h.send({FS, 'X'});
  h.ack();
  EXPECT_EQ(h.cmd2("PARA", para("d010")).second, "#parFAIL");
  EXPECT_EQ(h.sim->Err->Text(), "PARA: focus \"d010\"");
  // Refused parameters are not kept, so the transfer has nothing to start from and gets an error
  // token.
  EXPECT_EQ(h.cmd2("TRDT").first, "#errPARA");

  Host g("ESCI2");
  g.sim->WarmPolls = 0;
  g.send({FS, 'X'});
  g.ack();
  EXPECT_EQ(g.cmd2("PARA", para("d000")).second, "#parOK  ");
  EXPECT_EQ(g.cmd2("TRDT").second, "");
  // Colour data comes in chunks of at most 64 lines: 150 lines make 64 + 64 + 22. The infrared
  // plane follows as one piece of 1600 x 150 bytes, and its header alone carries the page end
  // token.
  size_t chunkBytes = 1600 * 3 * 64;
  std::vector<size_t> sizes;
  std::vector<std::string> heads;
  for (int i = 0; i < 4; ++i) {
    auto [t, d] = g.cmd2("IMG ");
    heads.push_back(t);
    sizes.push_back(d.size());
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{chunkBytes, chunkBytes, 1600 * 3 * 22, 1600 * 150}));
  EXPECT_EQ(heads, (std::vector<std::string>{"#typIMGA", "#typIMGA", "#typIMGA", "#typIR  #pen    "}));
  EXPECT_FALSE(g.sim->Err) << g.sim->Err->Text();
  EXPECT_EQ(g.cmd2("IMG ").first, "#errSEQ ");
  EXPECT_EQ(g.sim->Err->Text(), "IMG after the page end");
  g.cmd2("FIN ");
  // Unlocked again: the next command gets no answer.
  g.send(bytes("STATx0000000"));
  std::vector<uint8_t> b(1);
  EXPECT_TRUE(g.sim->Read(b).err);

  struct Case {
    std::string para, violation;
  } cases[] = {
      {tok("SRC", {std::string("FLAT")}), "PARA: source isn't the transparency unit"},
      {tok("SRC", {std::string("TPU ")}) + tok("COL", {std::string("M008")}), "PARA: colour \"M008\""},
      {tok("SRC", {std::string("TPU ")}) + tok("COL", {std::string("C024")}), "PARA: no #RSM"},
      {tok("SRC", {std::string("TPU ")}) + tok("COL", {std::string("C024")}) + tok("RSM", {int64_t{600}}) +
           tok("RSS", {int64_t{600}}) + tok("ACQ", {int64_t{0}}),
       "PARA: no #ACQ"},
      {para("d025", 1601), "PARA: size 1601x150"},
      {"#SR", ""},
      // More than the simulator renders (39 GB): refused without a violation.
      {tok("SRC", {std::string("TPU ")}) + tok("COL", {std::string("C024")}) + tok("RSM", {int64_t{12800}}) +
           tok("RSS", {int64_t{12800}}) +
           tok("ACQ", {int64_t{0}, int64_t{0}, int64_t{102400}, int64_t{128000}}),
       ""},
  };
  // Each row gets one step further through the checks before it fails. An #ACQ with one number
  // instead of four counts as missing, and the cut-off token #SR is refused without a violation.
  for (const auto& c : cases) {
    Host k("ESCI2");
    k.send({FS, 'X'});
    k.ack();
    EXPECT_EQ(k.cmd2("PARA", c.para).second, "#parFAIL") << c.para;
    EXPECT_EQ(k.sim->Err ? k.sim->Err->Text() : "", c.violation);
  }
}

TEST(EpsonSim, OpenLightAndGamma) {
  auto s = Sim::NewSim("V850");
  // A window in the gap between two frame columns: open light.
  scanParams p = frameParams(*s, 300, {33.5, 9, 8, 38});
  // The first column of frames ends at 6 + 26 = 32 mm and the next starts at 43.5 mm, so eight
  // pixels from 34 mm on show no film.
  p.X = static_cast<uint32_t>(34 / 25.4 * 300);
  p.W = 8;
  auto raw = s->render(false, p);
  EXPECT_EQ(raw[0], 255);  // the scanner's own tone curve lifts 0.97 past 1
  Host h("V850");
  std::vector<uint8_t> t(257);
  // One table is enough to turn the tone curve off. Open light of 0.97 then gives 0.97 x 255 = 247
  // instead of 255.
  t[0] = 'M';
  h.set(ESC, 'z', t);
  auto loaded = h.sim->render(false, p);
  EXPECT_EQ(loaded[0], 247);
  // Sixteen bits, little-endian.
  p.Bits = 16;
  auto wide = h.sim->render(false, p);
  EXPECT_EQ(base::LE16(wide, 0), static_cast<uint16_t>(std::floor(0.97 * 65535 + 0.5)));
}

TEST(EpsonSim, FrameCentresAreRed) {
  auto s = Sim::NewSim("V850");
  for (const char* key : {"v700-35mm", "v600-35mm", "v700-slides", "v700-120"}) {
    const Holder& h = Holders().at(key);
    for (const Rect& f : h.Frames) {
      // scene takes optical pixels, 4800 per inch on the V850. The red disc is centred at half the
      // width but at 55 % of the height inside a 1 mm border, so in the first frame the point is
      // 19 mm, 29.8 mm.
      double x = (f.X + f.W / 2) / 25.4 * 4800, y = (f.Y + 1 + 0.55 * (f.H - 2)) / 25.4 * 4800;
      auto c = s->scene(h, x, y);
      EXPECT_NEAR(c[0], 0.85 * std::pow(10, -1.6 * 0.9), 1e-12) << key;
      EXPECT_NEAR(c[1], 0.55 * std::pow(10, -1.6 * 0.15), 1e-12);
      EXPECT_NEAR(c[2], 0.32 * std::pow(10, -1.6 * 0.1), 1e-12);
    }
  }
}

TEST(EpsonSim, InfraredDust) {
  auto s = Sim::NewSim("V850");
  const Rect& f = Holders().at("v700-35mm").Frames[0];
  scanParams p = frameParams(*s, 300, f);
  p.ColorMode = 0;
  p.Option = 3;
  auto ir = s->render(true, p);
  ASSERT_EQ(ir.size(), size_t{p.W} * p.H);
  // The dust spot sits at 30 % of the frame; a pixel there reads 0.05.
  size_t col = static_cast<size_t>((f.X + 0.3 * f.W) / 25.4 * 300) - p.X;
  size_t row = static_cast<size_t>((f.Y + 0.3 * f.H) / 25.4 * 300) - p.Y;
  // No gamma table is loaded, so the tone curve applies: 255 x (0.05 - 0.012) x 1.25 = 12.1,
  // stored as 12.
  uint8_t dust = static_cast<uint8_t>(std::floor(255 * (0.05 - 0.012) * 1.25 + 0.5));
  EXPECT_EQ(ir[row * p.W + col], dust);
  EXPECT_EQ(ir[0], static_cast<uint8_t>(std::floor(255 * (0.9 - 0.012) * 1.25 + 0.5)));
}

// Rendering goes in bands of rows; a window that starts where a band of a
// taller window starts must give the same rows.
TEST(EpsonSim, BandsDoNotShowInTheOutput) {
  auto s = Sim::NewSim("V850");
  s->Realistic = true;
  s->FilmMM = 3.5;  // 1 mm of defocus: a blur margin of several pixels
  scanParams p = frameParams(*s, 1200, Holders().at("v700-35mm").Frames[0]);
  p.H = 200;
  // Without a real blur the comparison would prove little. Here sigma is about 1.08 pixels, a
  // radius of 4 rows, so rows at a band's edge depend on rows outside it. Noise is on as well, and
  // has to follow the position on the glass and not the row within the pass.
  ASSERT_GT(s->blurSigma(p), 1.0);
  auto tall = s->render(false, p);
  scanParams q = p;
  q.Y += 64;
  q.H = 64;
  auto part = s->render(false, q);
  size_t row = size_t{p.W} * 3;
  EXPECT_TRUE(std::equal(part.begin(), part.end(), tall.begin() + 64 * row));
}

TEST(EpsonSim, BlurSigma) {
  auto s = Sim::NewSim("V850");
  scanParams p = frameParams(*s, 2400, Holders().at("v700-35mm").Frames[0]);
  EXPECT_EQ(s->blurSigma(p), 0);
  s->Realistic = true;
  // In focus: only the 6 um floor, 6 / 5.29 um per optical pixel, 2 optical pixels per output pixel.
  EXPECT_NEAR(s->blurSigma(p), 6 / (25400.0 / 4800) / 2, 1e-12);
  s->FilmMM = 3.5;
  // Blur from 1 mm of defocus, 22 um, and the 6 um floor add as squares: 22.8 um, or 4.31 optical
  // pixels, or 2.15 output pixels at 2400 dpi.
  EXPECT_NEAR(s->blurSigma(p), std::sqrt(22 * 22 + 36) / (25400.0 / 4800) / 2, 1e-12);
}

TEST(EpsonSim, WriteSurvivesArbitraryBytes) {
  for (const char* m : {"V850", "ESCI2"}) {
    auto s = Sim::NewSim(m);
    std::vector<uint8_t> junk;
    // Multiplies first, wrapping in 32 bits, then takes eight bits from the middle of the product.
    // The bytes look random but are the same on each run, so a failure can be repeated.
    for (int i = 0; i < 4096; ++i) junk.push_back(static_cast<uint8_t>(i * 2654435761u >> 13));
    EXPECT_EQ(s->Write(junk).count, 4096);
  }
}

}  // namespace
}  // namespace pelorin::epson
