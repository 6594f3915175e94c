// The emulated device: host calls against synthetic firmware running on the
// emulation thread, time-outs counted in emulated cycles, the end of the
// emulation, and the IEEE 1394 login-flag search. Nothing here sleeps or
// measures wall time: Realtime is off and every wait ends in emulated time.
#include "coolemu/device.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "coolemu/fw1394.h"
#include "coolemu/isp1581.h"
#include "coolemu/setup.h"
#include "coolscan/sense.h"

namespace pelorin::coolemu {
namespace {

// A macro because GTEST_SKIP returns from the function it stands in; inside a helper it would
// leave only the helper and the test would go on.
#define NEED_TOOLCHAIN() \
  if (!H8_TOOLCHAIN) GTEST_SKIP() << "H8 cross toolchain (binutils-h8300-hms) missing"

constexpr size_t KiB = 1024;

// A synthetic firmware image: the assembled program, 0xFF-filled to size.
std::vector<uint8_t> firmware(const std::string& name, size_t size) {
  // A file that can't be opened gives an empty program, which the size check below reports. That
  // check is an EXPECT because ASSERT needs a function returning void. The program must fit into
  // size.
  std::ifstream in(std::string(H8_PROGRAM_DIR) + "/" + name + ".bin", std::ios::binary);
  std::vector<uint8_t> code{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  EXPECT_GT(code.size(), 0x100u) << name;
  std::vector<uint8_t> img(size, 0xFF);
  std::copy(code.begin(), code.end(), img.begin());
  return img;
}

std::string text(const std::optional<base::Error>& e) { return e ? e->what() : ""; }

// One Exec result in a form that is easy to compare: err is empty on success, and in holds only
// the bytes that were counted.
struct Reply {
  int count;
  coolscan::Sense sense;
  std::string err;
  std::vector<uint8_t> in;
};

// Sends no data to the device. The buffer is cut to the returned count, so a test can't mistake
// its zero filling for data from the firmware.
Reply exec(coolscan::Device& d, std::vector<uint8_t> cdb, size_t inLen = 0) {
  std::vector<uint8_t> in(inLen);
  auto r = d.Exec(cdb, {}, in);
  in.resize(size_t(std::max(r.count, 0)));
  return Reply{r.count, r.sense, text(r.err), in};
}

TEST(Device, SyntheticLS2000Commands) {
  NEED_TOOLCHAIN();
  auto d = NewDevice(NewLS2000(firmware("coolemu_fw_ls2000", 256 * KiB)), false);
  auto host = d->Host();
  EXPECT_EQ(host->Transport(), "emulated SCSI (real firmware)");

  // Byte 4 is the allocation length; 36 covers the vendor at bytes 8 to 15 and the product at
  // bytes 16 to 31, both padded with spaces.
  auto inq = exec(*host, {0x12, 0, 0, 0, 36, 0}, 36);
  ASSERT_EQ(inq.err, "");
  ASSERT_EQ(inq.count, 36);
  EXPECT_EQ(inq.in[0], 0x06);
  EXPECT_EQ(std::string(inq.in.begin() + 8, inq.in.begin() + 16), "Pelorin ");
  EXPECT_EQ(std::string(inq.in.begin() + 16, inq.in.begin() + 32), "LS-2000 synth   ");

  struct Case {
    const char* name;
    std::vector<uint8_t> cdb;
    size_t inLen;
    int count;
    coolscan::Sense sense;
    std::string err;
  };
  const std::string noStatus = "emulated scanner ended command c2 00 00 00 00 00 without a status";
  // The rows share one device and run in order, so the last shows that the controller takes
  // commands again after a release without a status. The sense values are the key, bytes 12 and
  // 13, then bytes 3 and 18 of the reply. Of 13 bytes the last is byte 12, so 0x24 and 0x11 arrive
  // and the values from bytes 13 and 18 are 0.
  const std::vector<Case> cases = {
      {"test unit ready", {0x00, 0, 0, 0, 0, 0}, 0, 0, {}, ""},
      {"short buffer", {0x12, 0, 0, 0, 36, 0}, 10, 10, {}, ""},
      {"check condition", {0xC1, 0, 0, 0, 19, 0}, 0, 0, {5, 0x24, 0x01, 0x11, 0x42}, ""},
      {"sense of 3 bytes", {0xC1, 0, 0, 0, 3, 0}, 0, 0, {5, 0, 0, 0, 0}, ""},
      {"sense of 13 bytes", {0xC1, 0, 0, 0, 13, 0}, 0, 0, {5, 0x24, 0, 0x11, 0}, ""},
      {"busy", {0xC5, 0, 0, 0, 0, 0}, 0, 0, {2, 0x04, 0x01, 0, 0}, ""},
      {"other status", {0xC6, 0, 0, 0, 0, 0}, 0, 0, {}, "scsi status 0x18"},
      {"no status phase", {0xC2, 0, 0, 0, 0, 0}, 0, 0, {}, noStatus},
      {"after it", {0x00, 0, 0, 0, 0, 0}, 0, 0, {}, ""},
  };
  for (const auto& c : cases) {
    auto r = exec(*host, c.cdb, c.inLen);
    EXPECT_EQ(r.err, c.err) << c.name;
    EXPECT_EQ(r.count, c.count) << c.name;
    EXPECT_EQ(r.sense, c.sense) << c.name;
  }
  // READ: the line the front-end chip digitised into its bank, sent by the
  // controller's DMA.
  for (size_t n : {2048u, 8192u}) {
    // Bytes 7 and 8 hold the length, high byte first: 2048 is 08 00 and 8192 is 20 00.
    auto rd = exec(*host, {0x28, 0, 0, 0, 0, 0, 0, uint8_t(n >> 8), uint8_t(n), 0}, n);
    ASSERT_EQ(rd.err, "") << n;
    ASSERT_EQ(rd.count, int(n));
    std::vector<uint8_t> ram(n);
    {
      // The emulation goes on between host calls, so reading the board directly needs mu as well.
      std::lock_guard<std::mutex> lk(d->mu);
      for (size_t i = 0; i < n; i++) ram[i] = d->B->Read8(uint32_t(0xB00000 + i));
    }
    EXPECT_EQ(rd.in, ram) << n;
    // Guards against a comparison that passes on a blank line: if each byte equalled the second
    // one, the count would be n.
    EXPECT_NE(std::count(rd.in.begin(), rd.in.end(), rd.in[1]), long(n)) << n;
  }
  // The second call must return at once. The handle still owns the device afterwards, so the next
  // command gets the stored error.
  host->Close();
  host->Close();
  EXPECT_EQ(exec(*host, {0x00, 0, 0, 0, 0, 0}).err, "emulated scanner closed");
}

TEST(Device, TimeOutsCountEmulatedTime) {
  NEED_TOOLCHAIN();
  auto d = NewDevice(NewLS2000(firmware("coolemu_fw_ls2000", 256 * KiB)), false);
  const uint64_t hz = d->B->Chip->ClockHz;
  // The firmware never finishes 0xC4. Selection succeeds, so it is the second wait in transact
  // that runs out, after the default 30 emulated seconds.
  auto r = exec(*d, {0xC4, 0, 0, 0, 0, 0});
  EXPECT_EQ(r.err, "emulated scanner didn't finish command c4 00 00 00 00 00");
  uint64_t at;
  {
    std::lock_guard<std::mutex> lk(d->mu);
    at = d->B->Chip->CPU.Cycles;
  }
  // A wait gives up only once the clock is past its deadline, so at least the full time must have
  // gone by, however fast the host is.
  EXPECT_GE(at, 30 * hz);
  // The controller is still busy with it: no selection within the time-out.
  d->Timeout = 2.5;
  // Needs no lock: the emulation thread doesn't read Timeout, and the host calls come from this
  // thread.
  r = exec(*d, {0x00, 0, 0, 0, 0, 0});
  EXPECT_EQ(r.err, "emulated scanner never became ready for selection");
  {
    std::lock_guard<std::mutex> lk(d->mu);
    EXPECT_GE(d->B->Chip->CPU.Cycles, at + uint64_t(2.5 * double(hz)));
  }
  d->Close();
}

TEST(Device, IllegalInstructionEndsAWaitingCall) {
  NEED_TOOLCHAIN();
  auto d = NewDevice(NewLS2000(firmware("coolemu_fw_ls2000", 256 * KiB)), false);
  auto r = exec(*d, {0xC3, 0, 0, 0, 0, 0});
  // Only the start is compared, because the rest of the text holds the address and the state of
  // the CPU.
  EXPECT_EQ(r.err.rfind("emulated CPU stopped: illegal instruction [0001] at ", 0), 0u) << r.err;
  uint64_t at;
  {
    std::lock_guard<std::mutex> lk(d->mu);
    at = d->B->Chip->CPU.Cycles;
  }
  // Less than one emulated second in all, so it was the stored error and not the 30 s deadline
  // that ended the wait.
  EXPECT_LT(at, uint64_t(d->B->Chip->ClockHz));  // at once, not after the time-out
  ASSERT_TRUE(d->Err());
  EXPECT_EQ(text(d->Err()), r.err);
  // The stored error answers every later call.
  EXPECT_EQ(exec(*d, {0x00, 0, 0, 0, 0, 0}).err, r.err);
  d->Close();
  // Close doesn't replace the reason: run() stores its closing message only when no error is there
  // yet.
  EXPECT_EQ(text(d->Err()), r.err);
}

TEST(Device, USBPipe) {
  NEED_TOOLCHAIN();
  // This firmware never answers, so what Read returns below is either a time-out or the data the
  // test queues itself.
  auto d = NewDevice(NewLS50(firmware("coolemu_fw_idle", 512 * KiB)), false);
  const std::vector<uint8_t> cdb = {0x12, 0, 0, 0, 36, 0};
  // Written at once, whether or not the firmware ever takes it.
  auto w = d->Write(cdb);
  EXPECT_EQ(w.count, 6);
  EXPECT_FALSE(w.err);
  d->Timeout = 3;
  std::vector<uint8_t> buf(64);
  auto r = d->Read(buf);
  EXPECT_EQ(r.count, 0);
  EXPECT_EQ(text(r.err).rfind("emulated scanner sent nothing in 3 s (isp1581 int ", 0), 0u) << text(r.err);
  // A packet partly taken keeps its rest; data queued before the end is
  // still returned after it.
  {
    // Data goes in from the controller's side as if the firmware had sent it. The values count up,
    // so the first byte of each read shows where it began.
    std::lock_guard<std::mutex> lk(d->mu);
    std::vector<uint8_t> data(600);
    for (size_t i = 0; i < data.size(); i++) data[i] = uint8_t(i);
    d->B->ISP->dmaIn(data);
  }
  std::vector<uint8_t> one(1);
  r = d->Read(one);
  EXPECT_EQ(r.count, 1);
  EXPECT_EQ(one[0], 0);
  d->Close();
  // The board outlives its emulation, and Read asks the controller before it looks at the stored
  // error. Starting with 1 shows that the one-byte read took just the byte 0.
  r = d->Read(buf);
  EXPECT_FALSE(r.err);
  ASSERT_EQ(r.count, 64);
  EXPECT_EQ(buf[0], 1);
  // Write looks at the error first, so unlike Read it refuses at once after the end.
  w = d->Write(cdb);
  EXPECT_EQ(w.count, 0);
  EXPECT_EQ(text(w.err), "emulated scanner closed");
}

TEST(Device, BringUpFailures) {
  NEED_TOOLCHAIN();
  // Returns the text of the error, or an empty string when nothing was thrown, so a missing
  // exception fails the comparison too.
  auto failure = [](const std::function<void()>& f) {
    try {
      f();
      return std::string();
    } catch (const base::Error& e) {
      return std::string(e.what());
    }
  };
  auto ls2000 = NewDevice(NewLS2000(firmware("coolemu_fw_ls2000", 256 * KiB)), false);
  // The wrong kind of board is refused before any waiting.
  EXPECT_EQ(failure([&] { ls2000->USBDevice(); }), "not a USB scanner");
  EXPECT_EQ(failure([&] { ls2000->FireWireDevice(); }), "not an IEEE 1394 scanner");
  std::vector<uint8_t> buf(8);
  EXPECT_EQ(text(ls2000->Read(buf).err), "not a USB scanner");
  EXPECT_EQ(text(ls2000->Write(buf).err), "not a USB scanner");

  // The two USB boards fail at different steps. The LS-50 stops in enumerate, at the wait for the
  // connection; the LS-40 skips enumeration and runs out of time waiting for usbReady.
  auto ls50 = NewDevice(NewLS50(firmware("coolemu_fw_idle", 512 * KiB)), false);
  EXPECT_EQ(failure([&] { ls50->Host(); }), "emulated scanner never connected to USB");
  auto ls40 = NewDevice(NewLS40(firmware("coolemu_fw_idle", 64 * KiB), firmware("coolemu_fw_idle", 64 * KiB)), false);
  EXPECT_EQ(failure([&] { ls40->Host(); }), "emulated scanner's USB never came up");

  // An image without the login-flag pattern is refused before any event is raised, since a login
  // could never be noticed.
  auto noFlag = NewDevice(NewLS4000(firmware("coolemu_fw_idle", 512 * KiB)), false);
  EXPECT_EQ(failure([&] { noFlag->Host(); }), "can't find the firmware's login flag");
  EXPECT_EQ(noFlag->Transport(), "emulated IEEE 1394 (LS-4000 firmware)");

  auto img = firmware("coolemu_fw_idle", 512 * KiB);
  // Addresses 0x401001, 0x401002 and 0x401000 satisfy the search, so bring-up passes the check for
  // the flag and fails only because the idle firmware never answers the link.
  const uint8_t pattern[28] = {0xF8, 0x01, 0x6A, 0xA8, 0x00, 0x40, 0x10, 0x01, 0x18, 0x88,
                               0x6A, 0xA8, 0x00, 0x40, 0x10, 0x02, 0x18, 0x88, 0x6A, 0xA8,
                               0x00, 0x40, 0x10, 0x00};
  std::memcpy(img.data() + 0x20000, pattern, 28);
  auto neverUp = NewDevice(NewLS4000(img), false);
  EXPECT_EQ(failure([&] { neverUp->Host(); }), "emulated scanner's IEEE 1394 link never came up");
  {
    std::lock_guard<std::mutex> lk(neverUp->mu);
    // 15 s is the bring-up limit, again counted in emulated cycles.
    EXPECT_GE(neverUp->B->Chip->CPU.Cycles, 15 * neverUp->B->Chip->ClockHz);
    // The host side raised the link-up event.
    EXPECT_EQ(neverUp->B->FW->ev, 0x83);
  }
}

// The driver's own USB framing laid over our pipe, on the LS-40 map.
TEST(Device, SyntheticLS40ThroughTheDriversFraming) {
  NEED_TOOLCHAIN();
  // The LS-40 takes two images: this one, recognisable by the text at its start, and the firmware
  // itself.
  std::vector<uint8_t> update(4096, 0xFF);
  const std::string mark = "Pelorin LS-40 synthetic update";
  std::copy(mark.begin(), mark.end(), update.begin());
  auto d = NewDevice(NewLS40(update, firmware("coolemu_fw_ls40", 64 * KiB)), false);
  auto host = d->Host();
  EXPECT_EQ(host->Transport(), "emulated USB (LS-40 firmware)");
  // Booted for 10 emulated seconds without an illegal instruction.
  {
    std::unique_lock<std::mutex> lk(d->mu);
    // The test waits on the device's own condition variable, which is signalled after every slice.
    // The Illegal flag is part of the condition because a stopped CPU would never reach the 10
    // seconds.
    d->cond.wait(lk, [&] { return d->B->Chip->CPU.Cycles >= 10 * d->B->Chip->ClockHz || d->B->Chip->CPU.Illegal; });
  }
  EXPECT_EQ(text(d->Err()), "");

  auto inq = exec(*host, {0x12, 0, 0, 0, 36, 0}, 36);
  ASSERT_EQ(inq.err, "");
  ASSERT_EQ(inq.count, 36);
  // 19 characters: the vendor padded to 8, then the first 11 of the product.
  EXPECT_EQ(std::string(inq.in.begin() + 8, inq.in.begin() + 27), "Pelorin LS-40 synth");
  auto tur = exec(*host, {0x00, 0, 0, 0, 0, 0});
  EXPECT_EQ(tur.err, "");
  EXPECT_EQ(tur.sense, coolscan::Sense{});
  auto check = exec(*host, {0xC1, 0, 0, 0, 0, 0});
  EXPECT_EQ(check.err, "");
  // Over USB the sense comes through the driver's framing and not through Device::Exec. Its last
  // value is 0x11 here, where the SCSI board gives 0x42.
  EXPECT_EQ(check.sense, (coolscan::Sense{5, 0x24, 0x01, 0x11, 0x11}));
  // READ: the samples the ASIC40 wrote into capture RAM, 64-byte packets.
  for (size_t n : {2048u, 8192u, 100u}) {
    // 2048 and 8192 are whole numbers of 64-byte packets; 100 is one full packet and a short one
    // of 36.
    auto rd = exec(*host, {0x28, 0, 0, 0, 0, 0, 0, uint8_t(n >> 8), uint8_t(n), 0}, n);
    ASSERT_EQ(rd.err, "") << n;
    ASSERT_EQ(rd.count, int(n));
    std::vector<uint8_t> ram(n);
    {
      std::lock_guard<std::mutex> lk(d->mu);
      for (size_t i = 0; i < n; i++) ram[i] = d->B->Read8(uint32_t(0xC00000 + i));
    }
    EXPECT_EQ(rd.in, ram) << n;
    // Real samples: not all equal.
    EXPECT_NE(std::count(rd.in.begin(), rd.in.end(), rd.in[1]), long(n)) << n;
  }
  host->Close();
}

// The USB 2.0 boards through Host: enumeration, the firmware's ready byte,
// then the driver's framing over our pipe.
TEST(Device, SyntheticUSB2Boards) {
  NEED_TOOLCHAIN();
  struct Case {
    const char* name;
    const char* program;
    std::string model, product;
  };
  const std::vector<Case> cases = {
      {"LS-50", "coolemu_fw_ls50", "LS-50", "LS-50 synth     "},
      {"LS-5000", "coolemu_fw_ls5000", "LS-5000", "LS-5000 synth   "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both models come from the same constructor, which tells them apart by the image, so the
    // model is checked before the run.
    auto b = NewLS50(firmware(c.program, 512 * KiB));
    ASSERT_EQ(b->Model, c.model);
    std::vector<std::string> log;
    // Set before NewDevice starts the thread, because log lines may come from it at once. The
    // vector is declared before the device and so outlives it.
    b->User = &log;
    b->Log = [](void* u, const std::string& t) { static_cast<std::vector<std::string>*>(u)->push_back(t); };
    auto d = NewDevice(std::move(b), false);
    {
      // Booting first keeps an illegal instruction during start-up apart from a failure of the
      // bring-up below.
      std::unique_lock<std::mutex> lk(d->mu);
      d->cond.wait(lk, [&] { return d->B->Chip->CPU.Cycles >= 10 * d->B->Chip->ClockHz || d->B->Chip->CPU.Illegal; });
      EXPECT_FALSE(d->B->Chip->CPU.Illegal);
    }
    std::unique_ptr<coolscan::Device> host;
    // Turns a bring-up error into a test failure with its text. FAIL returns from the test, so
    // host is valid after this block.
    try {
      host = d->Host();
    } catch (const base::Error& e) {
      FAIL() << e.what();
    }
    EXPECT_EQ(host->Transport(), "emulated USB (" + c.model + " firmware)");
    {
      std::lock_guard<std::mutex> lk(d->mu);
      EXPECT_TRUE(d->B->usbReady());
      // The four setup packets, byte for byte and in order, and no more.
      std::vector<uint8_t> setups(32);
      // The firmware keeps the setup packets it received from 0x400400 on, 8 bytes each, so four
      // of them fill 32 bytes.
      for (uint32_t i = 0; i < 32; i++) setups[i] = d->B->Read8(0x400400 + i);
      EXPECT_EQ(setups, (std::vector<uint8_t>{0x80, 0x06, 0x00, 0x01, 0x00, 0x00, 0x12, 0x00,  //
                                              0x00, 0x05, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00,  //
                                              0x80, 0x06, 0x00, 0x02, 0x00, 0x00, 0x09, 0x00,  //
                                              0x00, 0x09, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00}));
      // 0x0420 is the low half of 0x400420, the address just past the fourth packet.
      EXPECT_EQ(d->B->read16(0x4003FE), 0x0420);
      // enumerate logs this line when the 18 bytes of the device descriptor are in. The first
      // byte, 0x12, is that length.
      EXPECT_NE(std::find(log.begin(), log.end(),
                          "usb device descriptor 12 01 00 02 00 00 00 40 b0 04 01 40 00 01 00 00 00 01"),
                log.end());
    }
    auto inq = exec(*host, {0x12, 0, 0, 0, 36, 0}, 36);
    ASSERT_EQ(inq.err, "");
    ASSERT_EQ(inq.count, 36);
    EXPECT_EQ(std::string(inq.in.begin() + 16, inq.in.begin() + 32), c.product);
    EXPECT_EQ(exec(*host, {0x00, 0, 0, 0, 0, 0}).err, "");
    auto check = exec(*host, {0xC1, 0, 0, 0, 0, 0});
    EXPECT_EQ(check.err, "");
    EXPECT_EQ(check.sense, (coolscan::Sense{5, 0x24, 0x01, 0x11, 0x11}));
    for (size_t n : {1200u, 8192u}) {
      // With the 512-byte bulk packets of high-speed USB 2.0, 1200 bytes leave a rest of 176 after
      // two full ones, while 8192 divides evenly.
      auto rd = exec(*host, {0x28, 0, 0, 0, 0, 0, 0, uint8_t(n >> 8), uint8_t(n), 0}, n);
      ASSERT_EQ(rd.err, "") << n;
      ASSERT_EQ(rd.count, int(n));
      std::vector<uint8_t> ram(n);
      {
        std::lock_guard<std::mutex> lk(d->mu);
        for (size_t i = 0; i < n; i++) ram[i] = d->B->Read8(uint32_t(0xC00000 + i));
      }
      EXPECT_EQ(rd.in, ram) << n;
      EXPECT_NE(std::count(rd.in.begin(), rd.in.end(), rd.in[1]), long(n)) << n;
    }
    host->Close();
  }
}

// The IEEE 1394 boards through Host: login, then commands over the link.
TEST(Device, SyntheticIEEE1394Boards) {
  NEED_TOOLCHAIN();
  // The same image with the bytes of each 16-bit word exchanged. The board built from it must
  // behave just like the one from the plain image.
  auto swapped = firmware("coolemu_fw_ls8000", 512 * KiB);
  for (size_t i = 0; i < swapped.size(); i += 2) std::swap(swapped[i], swapped[i + 1]);
  struct Case {
    const char* name;
    // A function and not a board, because each run needs a new board of its own and a unique_ptr
    // can't be copied out of the table.
    std::function<std::unique_ptr<Board>()> board;
    std::string product;
  };
  const std::vector<Case> cases = {
      {"LS-4000", [] { return NewLS4000(firmware("coolemu_fw_ls4000", 512 * KiB)); }, "LS-4000 synth   "},
      {"LS-8000", [] { return NewLS8000(firmware("coolemu_fw_ls8000", 512 * KiB)); }, "LS-8000 synth   "},
      {"LS-8000 swapped", [&] { return NewLS8000(swapped); }, "LS-8000 synth   "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = NewDevice(c.board(), false);
    {
      std::unique_lock<std::mutex> lk(d->mu);
      d->cond.wait(lk, [&] { return d->B->Chip->CPU.Cycles >= 10 * d->B->Chip->ClockHz || d->B->Chip->CPU.Illegal; });
      EXPECT_FALSE(d->B->Chip->CPU.Illegal);
    }
    std::unique_ptr<coolscan::Device> host;
    try {
      host = d->Host();
    } catch (const base::Error& e) {
      FAIL() << e.what();
    }
    // The firmware's own flag byte confirms the login, not just the fact that Host returned.
    EXPECT_TRUE(FWLoggedIn(*d->B));
    EXPECT_EQ(host->Transport(), "emulated IEEE 1394 (" + d->B->Model + " firmware)");
    auto inq = exec(*host, {0x12, 0, 0, 0, 36, 0}, 36);
    ASSERT_EQ(inq.err, "");
    ASSERT_EQ(inq.count, 36);
    EXPECT_EQ(std::string(inq.in.begin() + 8, inq.in.begin() + 16), "Pelorin ");
    EXPECT_EQ(std::string(inq.in.begin() + 16, inq.in.begin() + 32), c.product);
    EXPECT_EQ(exec(*host, {0x00, 0, 0, 0, 0, 0}).err, "");
    auto check = exec(*host, {0xC1, 0, 0, 0, 0, 0});
    EXPECT_EQ(check.err, "");
    // Here Device::Exec fetches the sense itself, as on the SCSI board, so the last value is again
    // 0x42.
    EXPECT_EQ(check.sense, (coolscan::Sense{5, 0x24, 0x01, 0x11, 0x42}));
    for (size_t n : {2048u, 8192u}) {
      auto rd = exec(*host, {0x28, 0, 0, 0, 0, 0, 0, uint8_t(n >> 8), uint8_t(n), 0}, n);
      ASSERT_EQ(rd.err, "") << n;
      ASSERT_EQ(rd.count, int(n));
      std::vector<uint8_t> ram(n);
      {
        std::lock_guard<std::mutex> lk(d->mu);
        for (size_t i = 0; i < n; i++) ram[i] = d->B->Read8(uint32_t(0xC00000 + i));
      }
      EXPECT_EQ(rd.in, ram) << n;
      EXPECT_NE(std::count(rd.in.begin(), rd.in.end(), rd.in[1]), long(n)) << n;
    }
    // A firmware that drops the login during a command: logged in again and
    // the command resent within the same time-out.
    auto cycles = [&] {
      // Takes mu itself, so it must not be called where the test already holds it.
      std::lock_guard<std::mutex> lk(d->mu);
      return d->B->Chip->CPU.Cycles;
    };
    const uint64_t hz = d->B->Chip->ClockHz;
    uint64_t before = cycles();
    // The firmware gives up the login in the middle of 0xC7. The caller sees neither an error nor
    // a sense, because fwTransact repairs this on its own.
    auto dropped = exec(*host, {0xC7, 0, 0, 0, 0, 0});
    EXPECT_EQ(dropped.err, "");
    EXPECT_EQ(dropped.sense, coolscan::Sense{});
    {
      std::lock_guard<std::mutex> lk(d->mu);
      EXPECT_EQ(d->B->Read8(0x400310), 1);
      EXPECT_TRUE(FWLoggedIn(*d->B));
    }
    // Under 5 seconds shows that the lost login was noticed as such: the resend after silence
    // comes only when more than 5 have passed.
    EXPECT_LT(cycles() - before, 5 * hz);
    // A command met with silence is resent after 5 emulated seconds.
    before = cycles();
    auto silent = exec(*host, {0xC8, 0, 0, 0, 0, 0});
    EXPECT_EQ(silent.err, "");
    // At least 5 seconds proves that the first attempt got no answer and the resend did; less than
    // 30 that it came within the default time-out.
    EXPECT_GE(cycles() - before, 5 * hz);
    EXPECT_LT(cycles() - before, 30 * hz);
    host->Close();
  }
}

TEST(Device, LoginFlagPattern) {
  // Builds the three opcode and address pairs with addresses of the test's choice, high byte
  // first. It needs neither a board nor the cross toolchain.
  auto pattern = [](uint32_t a, uint32_t b, uint32_t c) {
    std::vector<uint8_t> p = {0xF8, 0x01, 0x6A, 0xA8};
    auto be = [&](uint32_t v) {
      for (int s = 24; s >= 0; s -= 8) p.push_back(uint8_t(v >> s));
    };
    be(a);
    p.insert(p.end(), {0x18, 0x88, 0x6A, 0xA8});
    be(b);
    p.insert(p.end(), {0x18, 0x88, 0x6A, 0xA8});
    be(c);
    return p;
  };
  // Places a pattern in an image otherwise filled with 0xFF, so that nothing else can match. It
  // must fit behind the offset.
  auto at = [](size_t size, size_t off, const std::vector<uint8_t>& p) {
    std::vector<uint8_t> img(size, 0xFF);
    std::copy(p.begin(), p.end(), img.begin() + long(off));
    return img;
  };
  const auto good = pattern(0x401234, 0x401235, 0x401233);
  struct Case {
    const char* name;
    std::vector<uint8_t> img;
    uint32_t want;
  };
  // The search tries even offsets only, so 101 finds nothing. At offset 100 in an image of 128
  // bytes, the 28 bytes it asks for end exactly with the image. The two rows with wrong neighbours
  // each break one of the two address rules, and the last two images are too short to be searched
  // at all.
  const std::vector<Case> cases = {
      {"found", at(4096, 100, good), 0x401234},
      {"odd offset", at(4096, 101, good), 0},
      {"ends the image", at(128, 100, good), 0x401234},
      {"B not A + 1", at(4096, 100, pattern(0x401234, 0x401236, 0x401233)), 0},
      {"A not C + 1", at(4096, 100, pattern(0x401234, 0x401235, 0x401234)), 0},
      {"cut short", std::vector<uint8_t>(good.begin(), good.end() - 1), 0},
      {"empty", {}, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(fwLoginFlag(c.img), c.want) << c.name;
  // Two matches: the first counts.
  auto two = at(4096, 200, good);
  const auto other = pattern(0x500010, 0x500011, 0x50000F);
  // Written second but at the lower offset, 40 against 200, so the result shows that the position
  // decides.
  std::copy(other.begin(), other.end(), two.begin() + 40);
  EXPECT_EQ(fwLoginFlag(two), 0x500010u);
}

TEST(Device, CloseFromOtherThreads) {
  NEED_TOOLCHAIN();
  auto d = NewDevice(NewLS2000(firmware("coolemu_fw_ls2000", 256 * KiB)), false);
  // Both threads ask for the stop and wait for the same end, in either order. The later call finds
  // the emulation already over and returns at once.
  std::thread a([&] { d->Close(); });
  std::thread b([&] { d->Close(); });
  a.join();
  b.join();
  d->Close();
  // The CPU was still running when it was closed, so the stored error is the closing message.
  EXPECT_EQ(text(d->Err()), "emulated scanner closed");
}

}  // namespace
}  // namespace pelorin::coolemu
