// The error value of an absent drive, the recovery share, and the
// calibration services' stand-ins, which keep their promised behaviour until
// the real parts land.

#include <gtest/gtest.h>

#include <filesystem>

#include "backup/backup.h"
#include "backup/calservices.h"
#include "archive/rollarchive.h"
#include "base/error.h"
#include "base/format.h"
#include "base/testing/testutil.h"

namespace pelorin::backup {
namespace {

using testutil::errorText;

TEST(Backup, ErrNotConnectedIsAnIdentity) {
  EXPECT_STREQ(ErrNotConnected.what(), "backup drive not connected");
  const base::Error wrapped = base::Errorf("drive-backup: %w", ErrNotConnected);
  EXPECT_TRUE(base::Is(wrapped, ErrNotConnected));
  // The same text isn't enough: a separately made error doesn't match, while wrapping with %w
  // above keeps the match.
  EXPECT_FALSE(base::Is(base::Error("backup drive not connected"), ErrNotConnected));
}

TEST(Backup, ApplyIntegrityClampsThePercentage) {
  // Reads a process-wide value, so it holds only if nothing has called applyIntegrity earlier in
  // this process.
  EXPECT_DOUBLE_EQ(archive::Redundancy.load(), 0.05);  // the share at start
  struct Case {
    int percent;
    double share;
  };
  // Percentages become fractions, 12 giving 0.12, and values outside 0 to 100 stop at the nearer
  // end: -3 gives 0 and 250 gives 1.
  for (const Case& c : {Case{5, 0.05}, Case{0, 0}, Case{-3, 0}, Case{100, 1}, Case{250, 1}, Case{12, 0.12}}) {
    applyIntegrity(c.percent);
    EXPECT_DOUBLE_EQ(archive::Redundancy.load(), c.share) << c.percent;
  }
  // Puts the starting share back for tests that run later.
  applyIntegrity(5);
}

TEST(CalServices, StandIns) {
  // An unset option counts as on; only an explicit false turns it off.
  EXPECT_TRUE(autoCalOn(std::nullopt));
  EXPECT_TRUE(autoCalOn(true));
  EXPECT_FALSE(autoCalOn(false));
  EXPECT_TRUE(it8OnlineOn(std::nullopt));
  EXPECT_FALSE(it8OnlineOn(false));

  findTargets("20240501-a-001", true);
  library::Frame f;
  f.id = "20240501-a-001";
  const CalResolution res = resolveCal("Nikon LS-5000", f);
  EXPECT_EQ(res.calibration, nullptr);
  EXPECT_EQ(res.profile, nullptr);
  EXPECT_FALSE(res.wb || res.greyCard || res.flare);
  EXPECT_TRUE(res.nodes.empty());
  EXPECT_TRUE(nodeSlots().empty());
  EXPECT_FALSE(stockProfile("portra400").has_value());

  neg::Params p;
  p.Mode = "c41";
  p.WB = {0.1f, 0.2f, 0.3f};
  // A copy to compare with, since both calls below take p and must leave its mode and white
  // balance alone.
  const neg::Params before = p;
  applyCalRes(p, {"node-1"}, {{"node-1", {"calib"}}}, res);
  labToParams(p, LabSettings{{R"({"grain":1})"}});
  EXPECT_EQ(p.Mode, before.Mode);
  EXPECT_EQ(p.WB, before.WB);

  EXPECT_EQ(errorText([&] { syncRollFit("20240501-a", {f}); }), "fitting a roll's levels isn't built yet");
}

}  // namespace
}  // namespace pelorin::backup
