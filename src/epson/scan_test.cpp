#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/format.h"
#include "base/testing/testutil.h"
#include "epson/scanner.h"
#include "epson/sim.h"

namespace pelorin::epson {
namespace {

struct Opened {
  Sim* sim;
  std::unique_ptr<Scanner> s;
};

Opened openSim(const std::string& model, base::Clock& clock = base::SystemClock()) {
  auto sim = Sim::NewSim(model);
  Sim* raw = sim.get();
  std::unique_ptr<Pipe> pipe = std::move(sim);
  auto s = Scanner::Open(pipe, raw->M.Protocol, clock);
  raw->WarmPolls = 0;
  raw->Commands.clear();
  return {raw, std::move(s)};
}

TEST(EpsonScan, Probe) {
  for (const auto& [key, m] : simModels()) {
    auto o = openSim(key);
    ScanRequest req;
    req.DPI = 300;
    req.Frame = 1;
    req.IR = m.IR;
    coolscan::Image img;
    std::string err = testutil::errorText([&] { img = o.s->Scan(base::Background(), req); });
    std::string cmds;
    for (auto& c : o.sim->Commands) cmds += c + ",";
    printf("%s err=%s W=%d H=%d bits=%d ir=%zu simerr=%s\n  %s\n", key.c_str(), err.c_str(), img.W, img.H, img.Bits,
           img.IR.size(), o.sim->Err ? o.sim->Err->what() : "", cmds.c_str());
  }
}

}  // namespace
}  // namespace pelorin::epson
