// The stand-ins of the backup runner and the calibration
// services keep their promised behaviour until the real parts land.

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
  EXPECT_FALSE(base::Is(base::Error("backup drive not connected"), ErrNotConnected));
}

TEST(Backup, RunnerIsIdleAndRefusesToRun) {
  Config cfg;
  cfg.Mode = "drive";
  cfg.TargetPath = "/media/x/Pelorin";
  Backup b("/lib", "drive-backup", cfg);
  int calls = 0;
  b.OnStatus = [&](Status) { ++calls; };
  b.Start(base::Context());
  EXPECT_EQ(b.Name(), "drive-backup");
  EXPECT_EQ(b.Root(), "/lib");
  const Status st = b.Status();
  EXPECT_FALSE(st.Running);
  EXPECT_TRUE(st.LastRun.IsZero());
  EXPECT_TRUE(st.LastOK.IsZero());
  EXPECT_EQ(b.Pending(), 0);
  EXPECT_EQ(errorText([&] { b.Run(base::Context()); }), "backups aren't built yet");
  EXPECT_EQ(errorText([&] { backup::Test("/lib", cfg); }), "backups aren't built yet");
  b.CaptureHappened();
  EXPECT_EQ(calls, 0);

  DriveInfo d = b.Inspect();
  EXPECT_EQ(d.Path, "/media/x/Pelorin");
  EXPECT_FALSE(d.Online);
  EXPECT_EQ(d.Free, -1);
  EXPECT_EQ(d.Error, "");
  b.SetConfig(Config{});
  d = b.Inspect();  // no target folder: an empty path
  EXPECT_EQ(d.Path, "");
  EXPECT_EQ(d.Free, -1);
}

TEST(Backup, ApplyIntegrityClampsThePercentage) {
  EXPECT_DOUBLE_EQ(archive::Redundancy.load(), 0.05);  // the share at start
  struct Case {
    int percent;
    double share;
  };
  for (const Case& c : {Case{5, 0.05}, Case{0, 0}, Case{-3, 0}, Case{100, 1}, Case{250, 1}, Case{12, 0.12}}) {
    applyIntegrity(c.percent);
    EXPECT_DOUBLE_EQ(archive::Redundancy.load(), c.share) << c.percent;
  }
  applyIntegrity(5);
}

TEST(CalServices, StandIns) {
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
  const neg::Params before = p;
  applyCalRes(p, {"node-1"}, {{"node-1", {"calib"}}}, res);
  labToParams(p, LabSettings{{R"({"grain":1})"}});
  EXPECT_EQ(p.Mode, before.Mode);
  EXPECT_EQ(p.WB, before.WB);

  EXPECT_EQ(errorText([&] { syncRollFit("20240501-a", {f}); }), "fitting a roll's levels isn't built yet");
}

}  // namespace
}  // namespace pelorin::backup
