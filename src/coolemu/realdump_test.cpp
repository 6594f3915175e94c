// Opt-in runs of real firmware dumps that the developer supplies through
// environment variables (never committed): each board boots for 60 emulated
// seconds without an illegal instruction or a scan-motor fault, and answers
// INQUIRY with "Nikon" and its model. Without the files the tests skip.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "coolemu/device.h"
#include "coolemu/setup.h"

namespace pelorin::coolemu {
namespace {

// The bytes of the file named by the variable; false when unset or empty.
bool dump(const char* var, std::vector<uint8_t>& out) {
  const char* path = std::getenv(var);
  if (!path || !*path) return false;
  std::ifstream in(path, std::ios::binary);
  // A path that cannot be opened counts as no dump, so the test skips instead of failing.
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !out.empty();
}

void bootAndInquire(std::unique_ptr<Board> b, const std::string& model) {
  auto d = NewDevice(std::move(b), false);
  {
    // The lock covers the reads of board state and ends with this block, before the host side is
    // opened.
    std::unique_lock<std::mutex> lk(d->mu);
    // The limit is emulated time, counted in CPU cycles, not wall-clock time. An illegal
    // instruction also ends the wait, so that the check below can report it.
    d->cond.wait(lk, [&] { return d->B->Chip->CPU.Cycles >= 60 * d->B->Chip->ClockHz || d->B->Chip->CPU.Illegal; });
    EXPECT_FALSE(d->B->Chip->CPU.Illegal) << d->B->Chip->String();
    // front() is evaluated only when the expectation fails, and then the list is not empty.
    EXPECT_TRUE(d->B->MotorFaults.empty()) << d->B->MotorFaults.front();
  }
  std::unique_ptr<coolscan::Device> host;
  try {
    host = d->Host();
  } catch (const base::Error& e) {
    FAIL() << e.what();
  }
  std::vector<uint8_t> in(36);
  // INQUIRY, with the allocation length in byte 4 equal to the size of the buffer.
  const std::vector<uint8_t> cdb = {0x12, 0, 0, 0, 36, 0};
  auto r = host->Exec(cdb, {}, in);
  ASSERT_FALSE(r.err) << r.err->what();
  ASSERT_EQ(r.count, 36);
  // Standard INQUIRY data has the vendor name from byte 8, followed by product and revision.
  const std::string id(in.begin() + 8, in.end());
  EXPECT_EQ(id.substr(0, 5), "Nikon");
  EXPECT_NE(id.find(model), std::string::npos) << id;
  host->Close();
}

// A macro because GTEST_SKIP returns from the function it stands in; inside a helper it would
// leave the test body running.
#define NEED_DUMP(var, bytes) \
  if (!dump(var, bytes)) GTEST_SKIP() << "skipped: no firmware dump"

TEST(RealDump, LS2000) {
  std::vector<uint8_t> img;
  NEED_DUMP("PELORIN_TEST_FW_LS2000", img);
  auto b = NewLS2000(img);
  b->SetAdapter(4);
  bootAndInquire(std::move(b), "LS-2000");
}

TEST(RealDump, LS40) {
  std::vector<uint8_t> update, boot;
  NEED_DUMP("PELORIN_TEST_FW_LS40_UPDATE", update);
  NEED_DUMP("PELORIN_TEST_FW_LS50", boot);
  auto b = NewLS40(update, boot);
  // No cycle has run yet, so SetFilm stores cycle 1 and the film is there practically from
  // power-on.
  b->SetFilm(true);
  bootAndInquire(std::move(b), "LS-40");
}

TEST(RealDump, ModelsOfOneDump) {
  struct Case {
    const char* var;
    std::function<std::unique_ptr<Board>(const std::vector<uint8_t>&)> make;
    const char* model;
  };
  const std::vector<Case> cases = {
      {"PELORIN_TEST_FW_LS4000", [](const auto& d) { return NewLS4000(d); }, "LS-4000"},
      {"PELORIN_TEST_FW_LS50", [](const auto& d) { return NewLS50(d); }, "LS-50"},
      {"PELORIN_TEST_FW_LS5000", [](const auto& d) { return NewLS50(d); }, "LS-5000"},
      {"PELORIN_TEST_FW_LS8000", [](const auto& d) { return NewLS8000(d); }, "LS-8000"},
      {"PELORIN_TEST_FW_LS9000", [](const auto& d) { return NewLS8000(d); }, "LS-9000"},
  };
  int ran = 0;
  for (const auto& c : cases) {
    std::vector<uint8_t> img;
    // A missing dump leaves out its own model; the test as a whole is skipped when no dump was
    // found.
    if (!dump(c.var, img)) continue;
    SCOPED_TRACE(c.model);
    ran++;
    auto b = c.make(img);
    if (b->LS8000Axis) {
      // Board::Tick inserts the holder once 40 emulated seconds have passed, which falls within
      // the 60-second run.
      b->HolderAt = 40 * b->Chip->ClockHz;
    } else {
      b->SetFilm(true);
    }
    bootAndInquire(std::move(b), c.model);
  }
  if (ran == 0) GTEST_SKIP() << "skipped: no firmware dump";
}

}  // namespace
}  // namespace pelorin::coolemu
