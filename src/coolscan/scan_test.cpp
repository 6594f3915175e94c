/*
 * Runs the scanning code against a scripted device and checks the command bytes it sends and the
 * images it unpacks. Most tests set up a ScannerFixture for one model, hook an ImageSource in to
 * answer the image READs, and add fixed replies for other commands through On. They then call Scan
 * for the whole path, or scan to skip the preparation, and look through the recorded calls. The
 * hook and the replies must be in place before the scan starts. The last tests need no device:
 * they convert hand-made images to TIFF and to a linear picture.
 */
#include <gtest/gtest.h>

#include "base/format.h"
#include "base/testing/testutil.h"
#include "coolscan/scanner.h"
#include "coolscan/testing/fixture.h"
#include "imgproc/image.h"

namespace pelorin::coolscan {
namespace {

using testing::Call;
using testing::Reply;
using testing::ScannerFixture;
using testing::ScriptedDevice;
using Bytes = std::vector<uint8_t>;

// In SCSI terms an illegal request with an invalid field: the reply of a scanner that refuses a
// command.
const Sense kInvalidField{5, 0x24, 0, 0, 0};
// The sense that makes the scanner code send SCAN again.
const Sense kReissue{9, 0x80, 0x06, 0, 0};
const base::Context bg = base::Background();

// Reads back what put32 writes in the scanner code.
uint32_t be32(const Bytes& b, size_t at) {
  return uint32_t{b[at]} << 24 | uint32_t{b[at + 1]} << 16 | uint32_t{b[at + 2]} << 8 | b[at + 3];
}

// The calls with this opcode.
std::vector<Call> callsOf(const ScriptedDevice& d, uint8_t op) {
  // Returns copies in the order sent, so an index in the result is the position among commands of
  // this kind only.
  std::vector<Call> out;
  for (const Call& c : d.calls) {
    if (c.cdb[0] == op) out.push_back(c);
  }
  return out;
}

// Answers image READs with lines whose sample l of channel j at pixel x of
// line y is 100·j + x + 10·y + l, laid out per sample as one run of W
// samples per channel, each sample of the line B bytes apart.
struct ImageSource {
  // B is the padded size of one sample of all channels, and the test has to work it out for its
  // model. W and B must match the request, or the values land in the wrong places.
  int W = 0, k = 3, B = 0;
  int n = 1;
  int64_t line = 0;
  std::vector<uint32_t> lens;  // transfer lengths asked
  std::optional<Reply> operator()(const Call& c) {
    // Other commands are left to the scripted replies.
    if (c.cdb[0] != opRead || c.cdb[2] != dtImage) return std::nullopt;
    // The transfer length is a 24-bit big-endian number in bytes 6 to 8 of the command.
    const uint32_t len = uint32_t{c.cdb[6]} << 16 | uint32_t{c.cdb[7]} << 8 | c.cdb[8];
    lens.push_back(len);
    const uint32_t D = static_cast<uint32_t>(n * B);
    Bytes b(len);
    // Fills whole lines only; a rest shorter than a line stays zero.
    for (uint32_t at = 0; at + D <= len; at += D, ++line) {
      for (int l = 0; l < n; ++l) {
        for (int j = 0; j < k; ++j) {
          for (int x = 0; x < W; ++x) {
            const auto v = static_cast<uint16_t>(100 * j + x + 10 * line + l);
            const size_t off = at + static_cast<size_t>(l * B + 2 * (x + j * W));
            b[off] = static_cast<uint8_t>(v >> 8);
            b[off + 1] = static_cast<uint8_t>(v);
          }
        }
      }
    }
    return Reply{b};
  }
};

// A window request of w x h device units at the top left.
Request windowReq(uint32_t w, uint32_t h) {
  // Relies on the default Frame being below 1, which makes frameRect take Window as it is.
  Request r;
  r.Window = {0, 0, w, h};
  return r;
}

// Each case sets the holder and one request and compares the whole rectangle. Together they cover
// the branches of frameRect, including the requests it ignores or cuts.
TEST(ScanGeometry, FrameRect) {
  struct Case {
    const char* name;
    Model model;
    int frames;
    uint32_t boundY;
    Request req;
    std::array<uint32_t, 4> want;
  };
  // The defaults leave Height and Across at zero, which asks for the full tile and the full width.
  auto req = [](int frame, int offset, int height = 0, std::array<uint32_t, 2> across = {}) {
    Request r;
    r.Frame = frame;
    r.Offset = offset;
    r.Height = height;
    r.Across = across;
    return r;
  };
  Request win;
  win.Window = {1, 2, 3, 4};
  // Some results worked out: on the LS-40 frame 2 starts at 4200 - 100 = 4100, and frame 1 with
  // -100 is held at 0. The LS-8000 ignores the offset of -777, so frame 3 starts at 2 * 4200 =
  // 8400. The LS-2000 steps by the frame pitch of 4351, so frame 2 with offset 10 starts at 4361
  // and is 4351 high, not 26106.
  const Case cases[] = {
      {"window", ModelLS40, 6, 4200, win, {1, 2, 3, 4}},
      {"single-frame holder", ModelLS40, 1, 4200, req(3, 50), {0, 0, 3000, 4200}},
      {"frame 2 less 100", ModelLS40, 6, 4200, req(2, -100), {0, 4100, 3000, 4200}},
      {"frame 1 less 100", ModelLS40, 6, 4200, req(1, -100), {0, 0, 3000, 4200}},
      {"height 500", ModelLS40, 6, 4200, req(1, 0, 500), {0, 0, 3000, 500}},
      {"height past the tile", ModelLS40, 6, 4200, req(1, 0, 5000), {0, 0, 3000, 4200}},
      {"across without width", ModelLS40, 6, 4200, req(1, 0, 0, {1000, 0}), {0, 0, 3000, 4200}},
      {"across", ModelLS40, 6, 4200, req(1, 0, 0, {1000, 9000}), {1000, 0, 2000, 4200}},
      {"across past the width", ModelLS40, 6, 4200, req(1, 0, 0, {3000, 10}), {0, 0, 3000, 4200}},
      {"LS-8000 frame 3", ModelLS8000, 6, 4200, req(3, -777), {0, 8400, 3000, 4200}},
      {"LS-2000 by pitch", ModelLS2000, 6, 26106, req(2, 10), {0, 4361, 3000, 4351}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScannerFixture f(c.model);
    f.s.Frames = c.frames;
    f.s.BoundY = c.boundY;
    f.s.BoundX = 3000;
    EXPECT_EQ(f.s.frameRect(c.req), c.want);
  }
  ScannerFixture f(ModelLS40);
  // Half sizes are rounded down: 1 + 3 / 2 = 2 and 2 + 4 / 2 = 4.
  EXPECT_EQ(f.s.FrameCentre(win), (std::pair<uint32_t, uint32_t>{2, 4}));
}

TEST(ScanGeometry, Steps) {
  struct Case {
    int dpi, resXMin;
    int s, t;
  };
  // With a maximum of 2900 dpi, 1000 gives 2900 / 1000 = 2, and 0 means full resolution. 50 dpi
  // would be a step of 58, which a minimum of 181 limits to 16 and one of 290 to 10. 5000 dpi
  // divides to 0 and is raised to 1.
  for (const Case& c : {Case{1000, 290, 2, 2}, Case{0, 290, 1, 1}, Case{50, 181, 16, 16}, Case{50, 290, 10, 10},
                        Case{5000, 290, 1, 1}}) {
    ScannerFixture f(ModelLS40);
    f.s.ResXMin = c.resXMin;
    Request r;
    r.DPI = c.dpi;
    r.Frame = 1;
    const scanGeometry g = f.s.geometry(r);
    EXPECT_EQ(g.s, c.s) << c.dpi;
    EXPECT_EQ(g.t, c.t) << c.dpi;
  }
}

// A whole scripted scan of a small window on an LS-40: the commands, their
// bytes and the unpacked image.
TEST(Scan, ScriptedWindow) {
  ScannerFixture f(ModelLS40);
  ImageSource src;
  // The window is 10 units wide and 1450 dpi is a step of 2, so a line has 5 pixels, or 30 bytes
  // in three channels without padding.
  src.W = 5;
  src.B = 2 * 3 * 5;
  // Passed by reference so that the lengths the source records can be read here after the scan.
  f.dev->hook = std::ref(src);
  // Answers each GET WINDOW with 256, a value that was never sent. It can reach img.Exposure only
  // if the exposures are read back from the scanner.
  f.dev->On({0x25}, {Reply{[] {
               Bytes b(58);
               b[56] = 0x01;  // 256
               return b;
             }()}});
  Request r = windowReq(10, 6);
  r.DPI = 1450;
  // One value below the minimum, one above the maximum and one zero for the default. They are sent
  // as 5000, 2000000 and 100000.
  r.Exposure = {3000, 3000000, 0};
  std::vector<double> progress;
  r.Progress = [&](double p) { progress.push_back(p); };
  const Image img = f.s.Scan(bg, r);
  EXPECT_EQ(img.W, 5);
  EXPECT_EQ(img.H, 3);
  EXPECT_EQ(img.DPI, 1450);
  EXPECT_EQ(img.Bits, 12);
  EXPECT_TRUE(img.IR.empty());
  EXPECT_EQ(img.Exposure, (std::array<uint32_t, 3>{256, 256, 256}));
  for (int y = 0; y < 3; ++y) {
    for (int x = 0; x < 5; ++x) {
      for (int j = 0; j < 3; ++j) EXPECT_EQ(img.Pix[static_cast<size_t>(3 * (y * 5 + x) + j)], 100 * j + x + 10 * y);
    }
  }
  EXPECT_EQ(progress, (std::vector<double>{1.0 / 3, 1.0}));

  // One boundary SEND, three curves, three windows, three GET WINDOWs, one
  // SCAN and one READ of all three lines.
  const auto sends = callsOf(*f.dev, opSend);
  ASSERT_EQ(sends.size(), 4u);
  // The length 100 is a header of 4 bytes and 16 for each of the six frames.
  EXPECT_EQ(sends[0].cdb, (Bytes{0x2A, 0, 0x88, 0, 0, 3, 0, 0, 100, 0}));
  const Bytes& bnd = sends[0].out;
  EXPECT_EQ(bnd.size(), 100u);
  EXPECT_EQ((Bytes{bnd[0], bnd[1], bnd[2], bnd[3]}), (Bytes{0, 100, 6, 6}));
  for (size_t i = 0; i < 6; ++i) {
    // Starts lie 26106 apart, but each frame ends only 4350 after its start, since its length
    // comes from the frame pitch.
    EXPECT_EQ(be32(bnd, 4 + 16 * i), 26106 * i);
    EXPECT_EQ(be32(bnd, 8 + 16 * i), 0u);
    EXPECT_EQ(be32(bnd, 12 + 16 * i), 26106 * i + 4350);
    EXPECT_EQ(be32(bnd, 16 + 16 * i), 2841u);
  }
  // The boundaries are sends[0], so the curve of channel id is sends[id].
  for (uint8_t id = 1; id <= 3; ++id) {
    const Call& c = sends[id];
    EXPECT_EQ(c.cdb, (Bytes{0x2A, 0, 0x03, 0, id, 1, 0, 0x20, 0, 0}));
    ASSERT_EQ(c.out.size(), 8192u);
    // The last of the 4096 entries is 4095, or 0x0FFF, as the curve is the identity at 12 bits.
    EXPECT_EQ(c.out[2 * 4095], 0x0F);
    EXPECT_EQ(c.out[2 * 4095 + 1], 0xFF);
  }
  const auto wins = callsOf(*f.dev, opSetWindow);
  ASSERT_EQ(wins.size(), 3u);
  const std::array<uint32_t, 3> exps{5000, 2000000, 100000};
  for (size_t i = 0; i < 3; ++i) {
    const Bytes& w = wins[i].out;
    // The length 58 is an 8-byte header and a 50-byte descriptor; byte 7 of the data holds the 50.
    EXPECT_EQ(wins[i].cdb, (Bytes{0x24, 0, 0, 0, 0, 0, 0, 0, 58, 0x80}));
    ASSERT_EQ(w.size(), 58u);
    // Built from zeros and compared as a whole, so a stray byte anywhere in the window fails the
    // test as well.
    Bytes want(58);
    want[7] = 50;
    want[8] = static_cast<uint8_t>(i + 1);
    want[10] = 0x05;  // 1450 dpi
    want[11] = 0xAA;
    want[12] = 0x05;
    want[13] = 0xAA;
    want[25] = 10;  // w = s·W
    want[29] = 6;   // h = t·L
    want[33] = 0x05;
    want[34] = 12;
    want[49] = 0x81;
    want[50] = 1;
    want[51] = 0x02;
    want[52] = 0x02;
    want[53] = 0xFF;
    want[54] = static_cast<uint8_t>(exps[i] >> 24);
    want[55] = static_cast<uint8_t>(exps[i] >> 16);
    want[56] = static_cast<uint8_t>(exps[i] >> 8);
    want[57] = static_cast<uint8_t>(exps[i]);
    EXPECT_EQ(w, want) << i;
  }
  const auto gets = callsOf(*f.dev, opGetWindow);
  ASSERT_EQ(gets.size(), 3u);
  // The channel id is in byte 5 of the command.
  EXPECT_EQ(gets[2].cdb, (Bytes{0x25, 1, 0, 0, 0, 3, 0, 0, 58, 0}));
  const auto scans = callsOf(*f.dev, opScan);
  ASSERT_EQ(scans.size(), 1u);
  EXPECT_EQ(scans[0].cdb, (Bytes{0x1B, 0, 0, 0, 3, 0}));
  EXPECT_EQ(scans[0].out, (Bytes{1, 2, 3}));
  // Three lines of 30 bytes fit one transfer, so there is a single READ.
  EXPECT_EQ(src.lens, (std::vector<uint32_t>{90}));
}

// Calls setWindow directly to check the bytes that depend on the model: the descriptor length, the
// control byte of the command and byte 49.
TEST(Scan, WindowBytesByModel) {
  struct Case {
    Model model;
    bool customCal, ir;
    uint8_t ctl, b49;
    size_t len;
  };
  // customCal lengthens the descriptor on the LS-40 only, to 58 + 8 = 66 bytes. The LS-50 and
  // LS-2000 cases set it too and keep 58.
  for (const Case& c : {Case{ModelLS40, true, true, 0x80, 0x81, 66}, Case{ModelLS50, true, false, 0x80, 0x01, 58},
                        Case{ModelLS5000, false, false, 0x80, 0x01, 58}, Case{ModelLS30, false, false, 0x00, 0x81, 58},
                        Case{ModelLS2000, true, true, 0x00, 0x81, 58}}) {
    SCOPED_TRACE(c.model.String());
    ScannerFixture f(c.model);
    f.s.customCal = c.customCal;
    window w;
    w.samples = 4;
    w.exposure = {1, 2, 3};
    // Infrared is put first, unlike in a real scan, to show that exposures go by position and that
    // infrared gets none.
    const Bytes ids = c.ir ? Bytes{9, 1, 2, 3} : Bytes{1, 2, 3};
    f.s.setWindow(bg, ids, w);
    const auto wins = callsOf(*f.dev, opSetWindow);
    ASSERT_EQ(wins.size(), ids.size());
    for (size_t i = 0; i < ids.size(); ++i) {
      const Bytes& b = wins[i].out;
      ASSERT_EQ(b.size(), c.len);
      EXPECT_EQ(wins[i].cdb[9], c.ctl);
      EXPECT_EQ(b[7], c.len - 8);
      EXPECT_EQ(b[8], ids[i]);
      // Four samples are stored as (4 - 1) * 16 = 48, or 0x30.
      EXPECT_EQ(b[48], 0x30);
      EXPECT_EQ(b[49], c.b49);
      EXPECT_EQ(b[51], 0x10);
      // Exposures go only into the first three positions that are not
      // infrared.
      const uint32_t e = be32(b, 54);
      // For the ids 9, 1, 2, 3 this expects 0, 2, 3, 0: position 0 is infrared and position 3 is
      // past the three exposures.
      EXPECT_EQ(e, i < 3 && ids[i] != 9 ? i + 1 : 0u) << i;
    }
  }
  // The boundaries of a single-frame holder, and a zero pitch.
  ScannerFixture f(ModelLS2000);
  // No frames still gives one entry, so the list is 4 + 16 = 20 bytes. The offset of -20 is held
  // at 0, and with a zero pitch the frame takes BoundY as its length and ends at 4999.
  f.s.Frames = 0;
  f.s.FramePitch = 0;
  f.s.BoundY = 5000;
  f.s.setBoundary(bg, -20);
  const Bytes b = callsOf(*f.dev, opSend).back().out;
  ASSERT_EQ(b.size(), 20u);
  EXPECT_EQ(b[2], 1);
  EXPECT_EQ(be32(b, 4), 0u);
  EXPECT_EQ(be32(b, 12), 4999u);
}

TEST(Scan, CurvesAndExposures) {
  {
    // The LS-5000 sends no curve and scales by its nominal exposures.
    ScannerFixture f(ModelLS5000);
    // Set by hand because scan, unlike Scan, does not read the nominal exposures.
    f.s.nominal = {240000, 120000, 50000};
    ImageSource src;
    src.W = 1;
    // One pixel in three channels is 6 bytes, which the LS-5000 pads to 512.
    src.B = 512;
    f.dev->hook = std::ref(src);
    Bytes get(58);
    get[54] = 0x00;
    get[55] = 0x03;
    get[56] = 0xA9;
    get[57] = 0x80;  // 240000
    f.dev->On({0x25}, {Reply{get}});
    const Image img = f.s.scan(bg, windowReq(1, 1));
    EXPECT_EQ(callsOf(*f.dev, opSend).size(), 1u);  // the boundaries only
    const auto wins = callsOf(*f.dev, opSetWindow);
    EXPECT_EQ(be32(wins[0].out, 54), 240000u);
    EXPECT_EQ(be32(wins[1].out, 54), 120000u);
    EXPECT_EQ(be32(wins[2].out, 54), 50000u);
    // The reply of 240000 is scaled back for each channel: 240000 * 120000 / 240000 = 120000 for
    // red, 240000 * 120000 / 120000 = 240000 for green and 240000 * 100000 / 50000 = 480000 for
    // blue.
    EXPECT_EQ(img.Exposure, (std::array<uint32_t, 3>{120000, 240000, 480000}));
  }
  {
    // A refused GET WINDOW records the exposures that were sent.
    ScannerFixture f(ModelLS40);
    ImageSource src;
    src.W = 1;
    src.B = 6;
    f.dev->hook = std::ref(src);
    // The scan must go on after the refusal, and the request has no exposures, so the three
    // defaults are recorded.
    f.dev->On({0x25}, {Reply(kInvalidField)});
    EXPECT_EQ(f.s.scan(bg, windowReq(1, 1)).Exposure, (std::array<uint32_t, 3>{120000, 120000, 100000}));
  }
}

// Checks the sample count sent, the size of a line as seen in the first READ, and the averaged
// values for each line layout.
TEST(Scan, SamplesAndLineLayout) {
  struct Case {
    const char* name;
    Model model;
    bool multiRead, force, ir;
    int samples;
    uint32_t w;  // device units at full resolution
    int wantN;
    uint32_t readLen;  // first READ's length
    std::string err;
  };
  // Line sizes worked out: 10 pixels in three channels are 60 bytes, or 240 with four samples. The
  // LS-5000 pads 60 to 512, so four samples take 2048. On the LS-50, 1000 pixels in four channels
  // are 8000 bytes, padded to 8192. In the infrared layout 800 and 600 bytes both become 1024. The
  // refused line is 2 * 4 * 4000 * 16 = 512000 bytes.
  const Case cases[] = {
      {"LS-40 without multi-read", ModelLS40, false, false, false, 4, 10, 1, 60 * 6, ""},
      {"LS-40 forced", ModelLS40, false, true, false, 4, 10, 4, 240 * 6, ""},
      {"LS-5000 samples", ModelLS5000, true, false, false, 4, 10, 4, 2048 * 6, ""},
      {"40 cut to 16", ModelLS2000, true, false, false, 40, 10, 16, 960 * 6, ""},
      {"LS-50 pads to 512", ModelLS50, false, false, true, 1, 1000, 1, 8192 * 6, ""},
      {"LS-40 needs no padding", ModelLS40, false, false, true, 1, 1000, 1, 8000 * 6, ""},
      {"LS-5000 infrared layout", ModelLS5000, true, false, true, 3, 100, 3, (1024 + 2 * 1024) * 6, ""},
      {"a line past one transfer", ModelLS2000, true, false, true, 16, 4000, 16, 0,
       "one scan line is 512000 bytes, more than the SCSI adapter transfers at once (262144): use fewer samples or "
       "a lower resolution"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScannerFixture f(c.model);
    f.s.BoundX = 5000;
    f.s.MultiRead = c.multiRead;
    ImageSource src;
    src.W = static_cast<int>(c.w);
    src.k = c.ir ? 4 : 3;
    // The source has to produce the count the scan really uses, not the one requested, or its
    // lines would have the wrong length.
    src.n = c.wantN;
    src.B = static_cast<int>(2 * src.k * c.w);
    if (c.model == ModelLS50 || c.model == ModelLS5000) src.B = (src.B + 511) / 512 * 512;
    f.dev->hook = std::ref(src);
    Request r = windowReq(c.w, 6);
    r.Samples = c.samples;
    r.ForceMultiSample = c.force;
    r.IR = c.ir;
    Image img;
    // The cases without an error expect an empty text, so an unexpected exception fails here with
    // its message.
    EXPECT_EQ(testutil::errorText([&] { img = f.s.scan(bg, r); }), c.err);
    if (!c.err.empty()) {
      // Refused before anything reached the scanner.
      EXPECT_TRUE(f.dev->calls.empty());
      continue;
    }
    const auto wins = callsOf(*f.dev, opSetWindow);
    EXPECT_EQ(wins[0].out[48], (c.wantN - 1) * 16);
    ASSERT_FALSE(src.lens.empty());
    // All six lines fit one transfer in the accepted cases, so the first READ covers the whole
    // scan.
    EXPECT_EQ(src.lens[0], c.readLen);
    if (c.model == ModelLS5000 && c.ir) continue;  // the generator knows no LS-5000 layout
    // Samples l are v + l: the rounded mean of n of them is v + n/2.
    EXPECT_EQ(img.Pix[3 * 1 + 1], 100 + 1 + (c.wantN - 1 + 1) / 2 + 0) << img.Pix[4];
    if (c.ir) {
      // Infrared is averaged like the colours outside the LS-5000 layout: with a single sample the
      // value is just 300.
      EXPECT_EQ(img.IR[0], 300 + c.wantN / 2);
    }
  }
}

// Builds the one line of the LS-5000's infrared layout by hand, since ImageSource gives each
// sample all channels.
TEST(Scan, LS5000InfraredTakesTheFirstSample) {
  ScannerFixture f(ModelLS5000);
  f.s.MultiRead = true;
  const int W = 2, n = 3;
  // Four channels of 2 pixels are 16 bytes and three are 12, and both are padded to 512. The line
  // is 512 + 2 * 512 = 1536 bytes.
  const int B = 512, P = 512, D = B + (n - 1) * P;
  f.dev->hook = [&](const Call& c) -> std::optional<Reply> {
    if (c.cdb[0] != opRead) return std::nullopt;
    Bytes b(D);
    auto put = [&](size_t off, uint16_t v) {
      b[off] = static_cast<uint8_t>(v >> 8);
      b[off + 1] = static_cast<uint8_t>(v);
    };
    // Only pixel 1 is set; its first sample is 10, 11, 12 for the colours and 13 for infrared.
    for (int j = 0; j < 4; ++j) put(static_cast<size_t>(2 * (1 + j * W)), static_cast<uint16_t>(10 + j));
    for (int l = 1; l < n; ++l) {
      // The later samples hold three channels only, all 20 at pixel 1. Reading infrared from them
      // would pull it away from 13.
      for (int j = 0; j < 3; ++j) put(static_cast<size_t>(B + (l - 1) * P + 2 * (1 + j * W)), 20);
    }
    return Reply{b};
  };
  Request r = windowReq(W, 1);
  r.IR = true;
  r.Samples = n;
  const Image img = f.s.scan(bg, r);
  // Red of pixel 1: (10 + 20 + 20 + 1) / 3 = 17; infrared only its first.
  EXPECT_EQ(img.Pix[3], 17);
  // Blue sums to 12 + 20 + 20 = 52, and 53 / 3 rounds down to 17.
  EXPECT_EQ(img.Pix[5], 17);  // (12 + 40 + 1) / 3
  EXPECT_EQ(img.IR[1], 13);
}

TEST(Scan, ReadsInBlocks) {
  ScannerFixture f(ModelLS40);
  ImageSource src;
  src.W = 10;
  src.B = 60;
  f.dev->hook = std::ref(src);
  // Ten lines in blocks of 4 are read as 4, 4 and 2, which at 60 bytes a line gives 240, 240 and
  // 120.
  f.s.LinesPerRead = 4;
  const Image img = f.s.scan(bg, windowReq(10, 10));
  EXPECT_EQ(src.lens, (std::vector<uint32_t>{240, 240, 120}));
  // Blue of the last pixel of the last line. It comes from the third READ, so it is right only if
  // each block is unpacked from the start of the buffer and placed at its own line.
  EXPECT_EQ(img.Pix[3 * (9 * 10 + 9) + 2], 200 + 9 + 90);
  // Only the first READ waits for readiness: 3 windows, 3 curves (each
  // with the data wait), 3 GET WINDOWs, the boundaries, SCAN, first READ.
  int tursAfterScan = 0;
  bool seen = false;
  for (const Call& c : f.dev->calls) {
    // Counting starts at SCAN itself, so the readiness checks made before it do not count.
    if (c.cdb[0] == opScan) seen = true;
    if (seen && c.cdb[0] == opTestUnitReady) ++tursAfterScan;
  }
  EXPECT_EQ(tursAfterScan, 1);
}

TEST(Scan, ReissuedScan) {
  {
    ScannerFixture f(ModelLS40);
    ImageSource src;
    src.W = 1;
    src.B = 6;
    f.dev->hook = std::ref(src);
    // Three requests to reissue and then success make four SCANs, and a scan that gets going this
    // way must not be aborted.
    f.dev->On({0x1B}, {Reply(kReissue), Reply(kReissue), Reply(kReissue), Reply{}});
    EXPECT_EQ(f.s.scan(bg, windowReq(1, 1)).H, 1);
    EXPECT_EQ(f.dev->Count(opScan), 4);
    EXPECT_EQ(f.dev->Count(opAbort), 0);
  }
  {
    ScannerFixture f(ModelLS40);
    // The one reply serves for every SCAN, so the scanner never stops asking.
    f.dev->On({0x1B}, {Reply(kReissue)});
    EXPECT_EQ(testutil::errorText([&] { f.s.scan(bg, windowReq(1, 1)); }),
              "scan: the scanner kept asking for the scan to be reissued");
    // The first SCAN and eight repeats; the ninth request for a reissue gives up.
    EXPECT_EQ(f.dev->Count(opScan), 9);
    EXPECT_EQ(f.dev->Count(opAbort), 1);
    // After the abort the code waits for the scanner, so a readiness check is the last command.
    EXPECT_EQ(f.dev->calls.back().cdb, cdbTestUnitReady());
  }
  {
    ScannerFixture f(ModelLS40);
    f.dev->On({0x1B}, {Reply(kInvalidField)});
    EXPECT_EQ(testutil::errorText([&] { f.s.scan(bg, windowReq(1, 1)); }).substr(0, 30),
              "scan: scanner rejected a comma");
    // When the first SCAN is refused there is no scan to stop, so no abort is sent.
    EXPECT_EQ(f.dev->Count(opAbort), 0);
  }
}

TEST(Scan, FailedAndCancelledReadsAbort) {
  {
    ScannerFixture f(ModelLS40);
    f.s.LinesPerRead = 1;
    ImageSource src;
    src.W = 1;
    src.B = 6;
    int reads = 0;
    f.dev->hook = [&](const Call& c) -> std::optional<Reply> {
      // The counter moves only on READs, as the opcode is tested first.
      if (c.cdb[0] == opRead && ++reads == 3) return Reply(kInvalidField);
      return src(c);
    };
    EXPECT_EQ(testutil::errorText([&] { f.s.scan(bg, windowReq(1, 5)); }).substr(0, 24), "read line 2: scanner rej");
    // On the LS-40 the abort is the last command; there is no wait after it.
    EXPECT_EQ(f.dev->calls.back().cdb, cdbAbort());
  }
  {
    ScannerFixture f(ModelLS40);
    ImageSource src;
    src.W = 1;
    src.B = 6;
    f.dev->hook = std::ref(src);
    auto [ctx, cancel] = base::WithCancel(bg);
    Request r = windowReq(1, 5);
    r.Progress = [&](double) { cancel(); };
    EXPECT_EQ(testutil::errorText([&] { f.s.scan(ctx, r); }), "context canceled");
    EXPECT_EQ(f.dev->calls.back().cdb, cdbAbort());
  }
}

TEST(Scan, LS8000AsksOneMoreLine) {
  ScannerFixture f(ModelLS8000);
  // Scan inquires the LS-8000 again before it starts, so the device needs its answers for that as
  // well.
  testing::ScriptOpen(*f.dev, "Nikon", "LS-8000 ED", testing::PageC1{});
  ImageSource src;
  src.W = 2;
  src.B = 12;
  f.dev->hook = std::ref(src);
  Bytes get(58);
  // The same reply serves both the nominal exposures and the ones applied. It must not be zero, or
  // nominalRead would stay false.
  get[57] = 7;
  f.dev->On({0x25}, {Reply{get}});
  const Image img = f.s.Scan(bg, windowReq(2, 3));
  EXPECT_EQ(img.H, 3);
  EXPECT_TRUE(f.s.nominalRead);
  EXPECT_EQ(f.s.nominal, (std::array<uint32_t, 3>{7, 7, 7}));
  // At full resolution t is 1, so three image lines ask for 3 + 1 = 4.
  EXPECT_EQ(be32(callsOf(*f.dev, opSetWindow)[0].out, 26), 4u);  // h = t·(H + 1)
  EXPECT_EQ(callsOf(*f.dev, opSend).size(), 3u);                   // curves, no boundaries
  // A good scan on this model is ended by an abort and a wait for readiness.
  EXPECT_EQ(f.dev->Count(opAbort), 1);
  EXPECT_EQ(f.dev->calls.back().cdb, cdbTestUnitReady());

  // A scanner that is not ready after the abort.
  bool aborted = false;
  // Readiness fails only once the abort has been seen, so the scan itself succeeds and the error
  // can come only from the final wait.
  f.dev->hook = [&](const Call& c) -> std::optional<Reply> {
    if (c.cdb[0] == opAbort) aborted = true;
    if (c.cdb[0] == opTestUnitReady && aborted) return Reply(Sense{4, 0x44, 0, 0, 0});
    return src(c);
  };
  const auto ex = f.drive([&] { f.s.Scan(bg, windowReq(2, 3)); });
  // rfind from position 0 tests the start of the text only.
  EXPECT_EQ(testing::textOf(ex).rfind("after the scan: scanner hardware error", 0), 0u) << testing::textOf(ex);
}

TEST(Scan, RefusedWindows) {
  ScannerFixture f(ModelLS40);
  // Each side alone is below the limit of 2^28, but the product of 10^10 is not.
  EXPECT_EQ(testutil::errorText([&] { f.s.Scan(bg, windowReq(100000, 100000)); }),
            "scan window too large (100000x100000 pixels)");
  // Here each side is over the limit by itself, so it is refused before the product is taken.
  EXPECT_EQ(testutil::errorText([&] { f.s.Scan(bg, windowReq(0xFFFFFFFF, 0xFFFFFFFF)); }),
            "scan window too large (4294967295x4294967295 pixels)");
  // Scan must refuse before its first readiness check, so the device has seen nothing.
  EXPECT_TRUE(f.dev->calls.empty());
  EXPECT_EQ(testutil::errorText([&] { f.s.scan(bg, windowReq(1, 0)); }), "empty scan window");
  Request r = windowReq(10, 10);
  r.DPI = 290;  // a pixel is 10 units wide
  // 9 units at a step of 10 leave 0 whole pixels, so a window that is not empty in device units
  // still gives an empty image.
  r.Window[2] = 9;
  EXPECT_EQ(testutil::errorText([&] { f.s.scan(bg, r); }), "empty scan window");
  EXPECT_TRUE(f.dev->calls.empty());
}

TEST(ScanImage, TIFFWidensByBitReplication) {
  // The file is checked by an independent reader, so the test is skipped where Python or its
  // tifffile module is missing.
  if (!testutil::haveTool("/usr/bin/python3") || testutil::run("/usr/bin/python3 -c 'import tifffile' 2>/dev/null") != 0) {
    GTEST_SKIP() << "python3-tifffile not installed";
  }
  struct Case {
    int bits;
    uint16_t in[2];
    const char* want;
  };
  // Widening worked out: at 14 bits 1 becomes 1 << 2 = 4, at 8 bits 128 becomes 128 * 257 = 32896,
  // at 12 bits 2048 becomes 32768 + 8 = 32776, and 16 bits stay as they are. Full scale gives
  // 65535 at every depth.
  for (const Case& c : {Case{14, {16383, 1}, "65535 4"}, Case{8, {128, 255}, "32896 65535"},
                        Case{16, {12345, 1}, "12345 1"}, Case{12, {4095, 2048}, "65535 32776"}}) {
    Image img;
    img.W = 2;
    img.H = 2;
    img.Bits = c.bits;
    img.DPI = 2900;
    // Only red and green of the first pixel are set, the two values the script prints.
    img.Pix = {c.in[0], c.in[1], 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    img.IR = {c.in[1], 0, 0, 0};
    img.Exposure = {120000, 120000, 100000};
    testutil::TempDir dir;
    testutil::writeFile(dir / "a.tif", img.TIFF("Nikon", "LS-40 ED"));
    // The third size of the array must be 4, which shows that infrared is stored as a fourth
    // channel beside the colours.
    EXPECT_EQ(testutil::output("/usr/bin/python3 -c \"import tifffile; a = tifffile.imread('" + dir / "a.tif" +
                               "'); print(a[0,0,0], a[0,0,1], a.shape[2])\""),
              std::string(c.want) + " 4\n");
  }
  Image bad;
  // 7 bits is just under the range, and the check has to throw before anything is shifted.
  bad.Bits = 7;
  EXPECT_NE(testutil::errorText([&] { bad.TIFF("Nikon", "LS-40 ED"); }), "");
}

TEST(ScanImage, RGB) {
  Image img;
  img.W = 2;
  img.H = 1;
  img.Bits = 12;
  img.Pix = {4095, 0, 2048, 1, 2, 3};
  img.IR = {4095, 0};
  const auto p = img.RGB();
  EXPECT_EQ(p->W, 2);
  EXPECT_EQ(p->Pix[0], 1.0f);
  // The divisor is 4095, not 4096, so that the largest sample is exactly 1.
  EXPECT_EQ(p->Pix[2], 2048.0f / 4095.0f);
  ASSERT_EQ(p->IR.size(), 2u);
  EXPECT_EQ(p->IR[0], 1.0f);
  // Without infrared samples the picture must have no plane either, rather than one filled with
  // zeros.
  img.IR.clear();
  EXPECT_TRUE(img.RGB()->IR.empty());
}

}  // namespace
}  // namespace pelorin::coolscan
