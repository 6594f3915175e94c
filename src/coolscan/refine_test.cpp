// Column profiles of synthetic images and black averaging on the simulated
// and scripted LS-40.
#include "coolscan/refine.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>

#include "base/bytes.h"
#include "base/goarith.h"
#include "base/json.h"
#include "base/testing/testutil.h"
#include "coolscan/commands.h"
#include "coolscan/sim.h"
#include "coolscan/simpipe.h"
#include "coolscan/testing/fixture.h"

namespace pelorin::coolscan {
namespace {

using Bytes = std::vector<uint8_t>;
const base::Context bg = base::Background();

// A W×H 12-bit image of value v everywhere, with column streak applied to
// the green channel: column c scaled by gain.
Image flat(int W, int H, int v, int c = -1, double gain = 1) {
  Image img;
  img.W = W;
  img.H = H;
  img.Bits = 12;
  // Three interleaved channels and no infrared plane, which is why columnResidual gives zeros for
  // channel 3 of these images.
  img.Pix.assign(static_cast<size_t>(3 * W * H), static_cast<uint16_t>(v));
  if (c >= 0) {
    // The sample at offset 1 of each pixel is green. The cast truncates, so v·gain should come out
    // whole for the exact ratios expected later: 2000·1.02 stores 2040 and 2000·0.5 stores 1000.
    for (int y = 0; y < H; ++y) img.Pix[static_cast<size_t>((y * W + c) * 3 + 1)] = static_cast<uint16_t>(v * gain);
  }
  return img;
}

TEST(ColumnResidual, Profiles) {
  const Image img = flat(40, 100, 2000, 20, 1.02);
  const auto p = columnResidual(img, 1, 0.1);
  ASSERT_EQ(p.size(), 40u);
  for (int j : {0, 3, 36, 39}) EXPECT_TRUE(std::isnan(p[static_cast<size_t>(j)])) << j;
  // The eight neighbours of column 20 are columns 16..19 and 21..24, all 2000, so the ratio is the
  // plain gain of 1.02. Column 10 compares with 6..9 and 11..14 and doesn't see the streak.
  EXPECT_DOUBLE_EQ(p[20], 2040.0 / 2000.0);
  EXPECT_DOUBLE_EQ(p[10], 1.0);
  // A streak also pulls its neighbours the other way: column 19 has the 2040 among its eight
  // neighbours, whose mean is 2005, so its own ratio falls to about 0.9975.
  EXPECT_DOUBLE_EQ(p[19], 2000.0 / ((2000.0 * 7 + 2040) / 8));
  // Red has no streak.
  EXPECT_DOUBLE_EQ(columnResidual(img, 0, 0.1)[20], 1.0);
  // No infrared plane: zeros.
  EXPECT_EQ(columnResidual(img, 3, 0.1), std::vector<double>(40, 0.0));
  // Above threshold 0.05 a median 0.1 from 1 is refused; at 0.02 kept.
  const Image dip = flat(40, 100, 2000, 20, 0.5);
  // The dip stores 1000 against neighbours of 2000, a ratio of 0.5. The samples themselves pass
  // both thresholds, so only the limit on the median's distance from 1 separates the two calls.
  EXPECT_TRUE(std::isnan(columnResidual(dip, 1, 0.1)[20]));
  EXPECT_NEAR(columnResidual(dip, 1, 0.02)[20], 0.5, 1e-12);
  // Samples below full·threshold or above 0.97·full are skipped.
  EXPECT_TRUE(std::isnan(columnResidual(flat(40, 100, 300), 1, 0.1)[10]));
  // In 12 bits 0.97·full is about 3972, so 4000 counts as too bright, just as 300 lies under
  // 0.1·full, about 410. With no ratios left, the column is NaN instead of 1.
  EXPECT_TRUE(std::isnan(columnResidual(flat(40, 100, 4000), 1, 0.1)[10]));
}

// An empty channel list is written as null but empty notes leave no key at all. The noise is a
// fixed array, so it shows four zeros even when nothing was measured.
TEST(RefineReport, EmptyListsAreNull) {
  EXPECT_EQ(base::json::Marshal(RefineReport{}), R"({"offset":0,"channels":null,"lines":0})");
  EXPECT_EQ(base::json::Marshal(BlackReport{}), R"({"passes":0,"noise":[0,0,0,0]})");
}

TEST(ColumnResidual, RatiosNeeded) {
  struct Case {
    int H, usable;
    bool number;
  };
  // 100 rows need 25 ratios; 40 rows need 16.
  for (const Case& c : {Case{100, 25, true}, Case{100, 24, false}, Case{40, 16, true}, Case{40, 15, false}}) {
    Image img = flat(20, c.H, 2000);
    // Zeroed green samples fall below the threshold, which leaves column 10 with exactly `usable`
    // ratios. For 40 rows H/4 is only 10, so the floor of 16 decides there; each pair of cases
    // sits on both sides of its limit.
    for (int y = c.usable; y < c.H; ++y) img.Pix[static_cast<size_t>((y * 20 + 10) * 3 + 1)] = 0;
    EXPECT_EQ(!std::isnan(columnResidual(img, 1, 0.1)[10]), c.number) << c.H << " " << c.usable;
  }
}

// Forwards to the simulator and keeps the black arrays read from memory.
class BlackRecorder : public Device {
 public:
  explicit BlackRecorder(std::unique_ptr<Device> d) : d_(std::move(d)) {}
  void Close() override { d_->Close(); }
  ExecResult Exec(std::span<const uint8_t> cdb, std::span<const uint8_t> out, std::span<uint8_t> in) override {
    // The command has to run first, because the device fills `in` during the call.
    ExecResult r = d_->Exec(cdb, out, in);
    // Bytes 3 to 5 of a READ BUFFER command hold the buffer offset, high byte first, so this
    // selects reads from offsets 0x830000 to 0x83FFFF. Only r.count bytes are kept, since the
    // caller's buffer may be larger than the reply.
    if (cdb[0] == opReadBuffer && cdb[1] == 2 && cdb[2] == 0 && cdb[3] == 0x83) {
      reads->push_back(Bytes(in.begin(), in.begin() + r.count));
    }
    return r;
  }
  std::string Transport() const override { return d_->Transport(); }
  // Shared, so that a test can keep hold of the list after the recorder itself has been moved into
  // a device pointer.
  std::shared_ptr<std::vector<Bytes>> reads = std::make_shared<std::vector<Bytes>>();

 private:
  std::unique_ptr<Device> d_;
};

TEST(AverageBlack, SimulatedLS40) {
  auto sim = NewSim(2);
  auto rec = std::make_unique<BlackRecorder>(NewSimulatedScanner(sim));
  auto reads = rec->reads;
  std::unique_ptr<Device> dev = std::move(rec);
  Scanner s = Scanner::Open(dev);
  int saved = 0;
  std::vector<std::string> said;
  // Drops whatever was recorded while the scanner was being opened.
  reads->clear();
  const BlackResult r =
      AverageBlack(s, bg, 8, [&](const Backup&) { ++saved; }, [&](const std::string& t) { said.push_back(t); });
  ASSERT_FALSE(r.err) << r.err->Text();
  ASSERT_TRUE(r.report);
  EXPECT_EQ(saved, 1);
  EXPECT_EQ(said.front(), "backing up the calibration");
  EXPECT_EQ(said.back(), "dark measurement 8 of 8");
  EXPECT_EQ(r.report->Passes, 8);
  EXPECT_TRUE(r.report->Notes.empty());
  for (double n : r.report->Noise) {
    EXPECT_GT(n, 2.5);
    EXPECT_LT(n, 4.5);
  }
  EXPECT_TRUE(s.CustomCalibration());
  // The reads after the backup's: 8 passes × 4 channels of black arrays.
  ASSERT_GE(reads->size(), 32u);
  // Taken from the end, so the backup's own reads don't matter. The order is pass by pass with
  // four channels each: pass k, channel c is at k·4 + c. This is a copy, so black arrays recorded
  // by later readouts cannot shift the indices.
  const std::vector<Bytes> runs(reads->end() - 32, reads->end());
  for (int c = 0; c < 4; ++c) {
    const std::vector<int16_t> now = s.Black(bg, c, 2870);
    // A step of 97 checks 30 of the 2870 pixels per channel; the numpy comparison below covers
    // them all.
    for (size_t p = 0; p < now.size(); p += 97) {
      double sum = 0;
      for (int k = 0; k < 8; ++k) sum += static_cast<int16_t>(base::BE16(runs[static_cast<size_t>(k * 4 + c)], 2 * p));
      // Halves go away from zero on both sides: a sum of 20 gives 2.5 and becomes 3, a sum of −20
      // becomes −3. The int16 cast above keeps negative black values negative.
      EXPECT_EQ(now[p], base::RoundHalfAway(sum / 8)) << c << " " << p;
    }
  }
  if (testutil::haveTool("jq")) {
    testutil::TempDir dir;
    testutil::writeFile(dir / "r.json", base::json::Marshal(*r.report));
    EXPECT_EQ(testutil::output("jq -c keys_unsorted " + dir / "r.json"), "[\"passes\",\"noise\"]\n");
  }
  // numpy's mean of the eight reads per channel, rounded half away from
  // zero, against the arrays now in the scanner (all big-endian int16).
  if (testutil::run("/usr/bin/python3 -c 'import numpy' 2>/dev/null") == 0) {
    testutil::TempDir dir;
    std::string readsBin, nowBin;
    for (int k = 0; k < 8; ++k) {
      for (int c = 0; c < 4; ++c) {
        const Bytes& b = runs[static_cast<size_t>(k * 4 + c)];
        ASSERT_GE(b.size(), 2u * 2870);
        // Exactly 2870 words per read, even if the read was longer, because the script reshapes
        // the file to 8 × 4 × 2870.
        readsBin.append(reinterpret_cast<const char*>(b.data()), 2 * 2870);
      }
    }
    for (int c = 0; c < 4; ++c) {
      const Bytes now = wordBytes(s.Black(bg, c, 2870));
      nowBin.append(reinterpret_cast<const char*>(now.data()), now.size());
    }
    testutil::writeFile(dir / "reads.bin", readsBin);
    testutil::writeFile(dir / "now.bin", nowBin);
    // The rounding is spelled out because numpy's own round takes halves to the even number: it
    // would turn −2.5 into −2 where the scanner's array should hold −3.
    const std::string py =
        "import numpy as np, sys\n"
        "r = np.fromfile(sys.argv[1], dtype='>i2').reshape(8, 4, 2870).astype(np.float64)\n"
        "m = r.mean(axis=0)\n"
        "want = (np.sign(m) * np.floor(np.abs(m) + 0.5)).astype(np.int64)\n"
        "got = np.fromfile(sys.argv[2], dtype='>i2').reshape(4, 2870).astype(np.int64)\n"
        "print('equal' if np.array_equal(want, got) else 'differ %d' % int((want != got).sum()))\n";
    testutil::writeFile(dir / "mean.py", py);
    EXPECT_EQ(testutil::output("/usr/bin/python3 " + dir / "mean.py" + " " + dir / "reads.bin" + " " + dir / "now.bin"),
              "equal\n");
  }
}

TEST(AverageBlack, PassCounts) {
  // The request is clamped to 2..16, and the count of progress messages shows that the clamped
  // number is really measured, not just reported.
  for (const auto& [asked, want] : {std::pair{1, 2}, std::pair{40, 16}}) {
    std::unique_ptr<Device> dev = NewSimulatedScanner();
    Scanner s = Scanner::Open(dev);
    int measured = 0;
    const BlackResult r = AverageBlack(s, bg, asked, [](const Backup&) {}, [&](const std::string& t) {
      if (t.rfind("dark measurement", 0) == 0) ++measured;
    });
    EXPECT_EQ(measured, want);
    EXPECT_EQ(r.report->Passes, want);
  }
}

TEST(AverageBlack, Refusals) {
  {
    testing::ScannerFixture f(ModelLS2000);
    EXPECT_EQ(testutil::errorText([&] { AverageBlack(f.s, bg, 8, [](const Backup&) {}); }),
              "averaged black calibration is only known to be safe on the LS-40");
    // The model is checked before the first command, so not even a backup is read.
    EXPECT_TRUE(f.dev->calls.empty());
  }
  std::unique_ptr<Device> dev = NewSimulatedScanner();
  Scanner s = Scanner::Open(dev);
  EXPECT_EQ(testutil::errorText([&] {
              AverageBlack(s, bg, 8, [](const Backup&) { throw base::Error("disk full"); });
            }),
            "backup not saved, nothing changed: disk full");
  EXPECT_FALSE(s.CustomCalibration());
}

TEST(AverageBlack, LastPassWithOtherOffsets) {
  testing::ScannerFixture f(ModelLS40);
  // The pixel count is a big-endian word at bytes 108 and 109. It has to agree with the 2006-byte
  // reply below, which is 6 header bytes and 2 · 1000 bytes of data.
  Bytes table(514);
  table[108] = 0x03;  // 1000 pixels
  table[109] = 0xE8;
  f.dev->On({0x3C, 0x02, 0x01}, {testing::Reply{table}});
  f.dev->readMemory = [](uint32_t, uint32_t len) { return Bytes(len, 1); };
  f.dev->On({0x28, 0, 0x84}, {testing::Reply{Bytes(2006, 0)}});
  Bytes live(66);
  live[7] = 58;
  live[8 + 51] = 96;
  Bytes other = live;
  other[8 + 52] = 1;
  // The backup reads 4 windows, then each of 3 passes 4 more; the last
  // pass sees other offsets.
  std::vector<testing::Reply> windows(4 + 8, testing::Reply{live});
  // Replies 1..4 serve the backup and 5..12 the first two passes, so these four reach only the
  // third. The last pass is the reference, so the two earlier ones are left out although they
  // agree with each other. One measurement remains, too few to average.
  for (int i = 0; i < 4; ++i) windows.push_back(testing::Reply{other});
  f.dev->On({0x25}, windows);
  BlackResult r;
  const auto ex = f.drive([&] { r = AverageBlack(f.s, bg, 3, [](const Backup&) {}); });
  ASSERT_EQ(testing::textOf(ex), "");
  ASSERT_TRUE(r.report);
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.report->Passes, 1);
  EXPECT_EQ(r.report->Notes,
            (std::vector<std::string>{"2 measurements chose different analog offsets and were left out",
                                      "not enough consistent measurements to average; the scanner keeps its last one"}));
  // Too few matching measurements is a success without a write: no black array may be sent.
  for (const auto& c : f.dev->calls) EXPECT_FALSE(c.cdb[0] == opSend && c.cdb[2] == dtBlack);
}

TEST(Refine, SimulatedLS40) {
  auto sim = NewSim(2);
  std::unique_ptr<Device> dev = NewSimulatedScanner(sim);
  Scanner s = Scanner::Open(dev);
  // A rescan of the check band, independent of the refinement's own
  // verification: the RMS streak of each colour channel in percent.
  Request f1;
  f1.Frame = 1;
  const int64_t cy = s.FrameCentre(f1).second;
  Request band;
  // A band of 384 rows centred 768 rows from the frame centre: after it when the centre lies below
  // row 1152, otherwise before it. A centre at 1152 starts the band at 192, one at 200 starts it
  // at 776.
  band.Window = {0, clampUnits(cy < 1152 ? cy + 768 - 192 : cy - 768 - 192), s.BoundX, 384};
  auto streaks = [&] {
    const Image img = s.Scan(bg, band);
    std::array<double, 3> out{};
    for (int c = 0; c < 3; ++c) {
      double sum = 0;
      int n = 0;
      for (const double p : columnResidual(img, c, 0.1)) {
        // A single NaN, such as the four columns at each edge, would make the whole sum NaN.
        if (std::isnan(p)) continue;
        sum += (p - 1) * (p - 1);
        ++n;
      }
      out[static_cast<size_t>(c)] = n == 0 ? 0 : 100 * std::sqrt(sum / n);
    }
    return out;
  };
  // Has to be scanned before Refine, which changes the flat fields in the scanner.
  const auto streaksBefore = streaks();
  std::vector<std::string> said;
  int saved = 0;
  const RefineResult r =
      Refine(s, bg, 1, false, [&](const Backup&) { ++saved; }, [&](const std::string& t) { said.push_back(t); });
  ASSERT_FALSE(r.err) << r.err->Text();
  ASSERT_TRUE(r.report);
  const auto streaksAfter = streaks();
  for (size_t c = 0; c < 3; ++c) {
    EXPECT_LT(streaksAfter[c], streaksBefore[c]) << c << ": " << streaksBefore[c] << " -> " << streaksAfter[c];
  }
  EXPECT_EQ(saved, 1);
  EXPECT_EQ(said.front(), "backing up the calibration");
  EXPECT_EQ(said.back(), "verifying on the check band");
  EXPECT_EQ(r.report->Offset, 23);
  EXPECT_EQ(r.report->Lines, 768);
  ASSERT_EQ(r.report->Channels.size(), 3u);
  for (const ChannelRefine& c : r.report->Channels) {
    EXPECT_TRUE(c.Kept) << c.Before << " -> " << c.After;
    EXPECT_GT(c.Columns, 0);
    std::printf("before %.3f after %.3f columns %d\n", c.Before, c.After, c.Columns);
  }
  if (testutil::haveTool("jq")) {
    testutil::TempDir dir;
    testutil::writeFile(dir / "r.json", base::json::Marshal(*r.report));
    EXPECT_EQ(testutil::output("jq -c '[keys_unsorted, (.channels[0] | keys_unsorted)]' " + dir / "r.json"),
              "[[\"offset\",\"channels\",\"lines\"],[\"before\",\"after\",\"kept\",\"columns\"]]\n");
  }
}

// The flat fields of the four channels as the simulator holds them.
std::vector<std::vector<int16_t>> flatFields(Scanner& s) {
  std::vector<std::vector<int16_t>> out;
  for (int c = 0; c < 4; ++c) out.push_back(s.Shading(bg, c, 2870));
  return out;
}

TEST(Refine, CancelledDuringTheRoundsRestores) {
  auto sim = NewSim(2);
  std::unique_ptr<Device> dev = NewSimulatedScanner(sim);
  Scanner s = Scanner::Open(dev);
  const auto initial = flatFields(s);
  auto [ctx, cancel] = base::WithCancel(bg);
  // The context and its cancel function are structured bindings, which C++17 lambdas cannot
  // capture by name, hence the captures with initialisers.
  const std::string err = testutil::errorText([&, &ctx = ctx, &cancel = cancel] {
    Refine(s, ctx, 1, false, [](const Backup&) {}, [&](const std::string& t) {
      // Cancels from inside the progress callback, at a point where the first round is already
      // over.
      if (t == "measuring streaks (round 2)") cancel();
    });
  });
  EXPECT_EQ(err.rfind("measurement scan (calibration restored): ", 0), 0u) << err;
  // The readout uses bg, not the cancelled context, and shows that the write-back went through
  // despite the cancellation.
  EXPECT_TRUE(flatFields(s) == initial);
  EXPECT_TRUE(s.CustomCalibration());
}

// Passes commands to the simulator but takes the third marker out of the
// first green flat field sent: the marker scan then shows two dips.
class DropMarker : public Device {
 public:
  explicit DropMarker(std::unique_ptr<Device> d) : d_(std::move(d)) {}
  void Close() override { d_->Close(); }
  ExecResult Exec(std::span<const uint8_t> cdb, std::span<const uint8_t> out, std::span<uint8_t> in) override {
    // The length test comes first because shorter commands have no bytes to spare for these
    // indices.
    const bool green = cdb.size() >= 10 && cdb[2] == dtShading && cdb[4] == chGreen;
    if (cdb[0] == opSend && green) {
      Bytes o(out.begin(), out.end());
      // Byte offset of the third marker: sensor pixel 2870·7/10 = 2009, two bytes per pixel, so
      // 4018. The array read from the scanner has 6 header bytes that the sent one lacks, hence
      // the 6 + m2 on that side only.
      const size_t m2 = 2 * (2870 * 7 / 10);
      if (!dropped && firstGreen.size() >= 6 + m2 + 2) {
        o[m2] = firstGreen[6 + m2];
        o[m2 + 1] = firstGreen[6 + m2 + 1];
        dropped = true;
      }
      sends->push_back(o);
      return d_->Exec(cdb, o, in);
    }
    ExecResult r = d_->Exec(cdb, out, in);
    // Keeps only the first green readout. The test reads the flat fields before Refine, so this
    // holds the value from before the markers.
    if (cdb[0] == opRead && green && firstGreen.empty()) firstGreen.assign(in.begin(), in.begin() + r.count);
    return r;
  }
  std::string Transport() const override { return d_->Transport(); }
  Bytes firstGreen;
  bool dropped = false;
  std::shared_ptr<std::vector<Bytes>> sends = std::make_shared<std::vector<Bytes>>();

 private:
  std::unique_ptr<Device> d_;
};

TEST(Refine, MissingMarker) {
  auto drop = std::make_unique<DropMarker>(NewSimulatedScanner());
  auto sends = drop->sends;
  std::unique_ptr<Device> dev = std::move(drop);
  Scanner s = Scanner::Open(dev);
  const auto initial = flatFields(s);
  EXPECT_EQ(testutil::errorText([&] { Refine(s, bg, 1, false, [](const Backup&) {}); }),
            "couldn't locate the sensor pixels in the scan (found 2 of 3 markers); the scanner's calibration is "
            "unchanged");
  EXPECT_TRUE(flatFields(s) == initial);
  // The last green SEND is the initial array.
  ASSERT_FALSE(sends->empty());
  // Index 1 is green. Only the first send is altered, so a full match means that Refine itself
  // sent the initial array back.
  EXPECT_EQ(words(sends->back()), initial[1]);
}

// A frame centre near the start of the strip: the bands above it start at
// row 0 instead of wrapping around to about 4 G.
class WindowRows : public Device {
 public:
  explicit WindowRows(std::unique_ptr<Device> d) : d_(std::move(d)) {}
  void Close() override { d_->Close(); }
  ExecResult Exec(std::span<const uint8_t> cdb, std::span<const uint8_t> out, std::span<uint8_t> in) override {
    // The window data has an 8-byte header, and the upper-left row is the 32-bit word at byte 10
    // of the descriptor, hence 18; 22 bytes are needed to read it.
    if (cdb[0] == opSetWindow && out.size() >= 22) rows->push_back(base::BE32(out, 18));
    return d_->Exec(cdb, out, in);
  }
  std::string Transport() const override { return d_->Transport(); }
  std::shared_ptr<std::vector<uint32_t>> rows = std::make_shared<std::vector<uint32_t>>();

 private:
  std::unique_ptr<Device> d_;
};

TEST(Refine, BandsNearTheOrigin) {
  auto rec = std::make_unique<WindowRows>(NewSimulatedScanner());
  auto rows = rec->rows;
  std::unique_ptr<Device> dev = std::move(rec);
  Scanner s = Scanner::Open(dev);
  s.FramePitch = 400;  // frame 1 centred on row 200
  Request one;
  one.Frame = 1;
  ASSERT_EQ(s.FrameCentre(one).second, 200u);
  RefineResult r;
  EXPECT_EQ(testutil::errorText([&] { r = Refine(s, bg, 1, false, [](const Backup&) {}); }), "");
  ASSERT_TRUE(r.report);
  EXPECT_EQ(r.report->Offset, 23);
  ASSERT_FALSE(rows->empty());
  // A band of 768 rows centred on row 200 would start at −184, which as an unsigned 32-bit number
  // is 4294967112 and far beyond BoundY.
  for (const uint32_t y : *rows) EXPECT_LT(y, s.BoundY);
  EXPECT_EQ(*std::min_element(rows->begin(), rows->end()), 0u);  // the streak band, clamped
}

TEST(Refine, RefusesOtherModels) {
  testing::ScannerFixture f(ModelLS50);
  EXPECT_EQ(testutil::errorText([&] { Refine(f.s, bg, 1, false, [](const Backup&) {}); }),
            "changing the calibration isn't verified for this scanner model (readout and backup only)");
  EXPECT_TRUE(f.dev->calls.empty());
}

}  // namespace
}  // namespace pelorin::coolscan
