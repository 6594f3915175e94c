// A command-level simulator of a Coolscan: an LS-40 ED (or an LS-2000) with
// a 6-frame strip of a synthetic colour negative loaded.
//
// It answers the SCSI command set as the scanner does: windows and tone
// curves must be set before a scan starts, image data is read in whole
// lines, vendor operations are announced and then executed, and the scanner
// is briefly busy after each. Every refusal is a CHECK CONDITION sense, never
// a transport error. The picture passes through a simulated sensor with a
// per-pixel response and the scanner's own flat-field calibration.
//
// It also answers the service commands: READ of the calibration payloads,
// SEND of the flat-field and black arrays, the LS-40's two diagnostic pages
// and READ BUFFER of the motor table, of memory and of the flash log
// (sim_service.cpp). WRITE BUFFER is not simulated: it answers the
// invalid-opcode sense, so memory writes fail clearly here.
//
// Thread safety: Exec holds the simulator's mutex for the whole command;
// the owner's accessors (ReissueOnce, Writes, Commands, ...) take it too, so
// they may be called between or during commands from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "coolscan/device.h"
#include "coolscan/model.h"

namespace pelorin::coolscan {

class Sim : public Device {
 public:
  // An LS-2000 for model 4, an LS-40 ED for any other value.
  explicit Sim(int model);

  void Close() override {}
  // One command. The error is always absent; replies longer than the
  // data-in buffer are cut to its length.
  ExecResult Exec(std::span<const uint8_t> cdb, std::span<const uint8_t> out, std::span<uint8_t> in) override;
  // "USB (simulated)" for the LS-40 ED, "SCSI (simulated)" for the LS-2000.
  std::string Transport() const override;

  // When set, the next SCAN while film is loaded is answered with the
  // reissue sense (09/80/06) and the flag is cleared.
  void SetReissueOnce(bool on);
  bool ReissueOnce() const;
  // Calibration arrays the host has written.
  int Writes() const;
  // The number of commands received, by opcode.
  std::map<uint8_t, int> Commands() const;
  // A copy of the simulated 128 KiB flash operations log.
  std::vector<uint8_t> FlashLog() const;

 private:
  // One window the host set (SET WINDOW).
  struct window {
    int resX = 0, resY = 0;                  // dpi
    uint32_t x = 0, y = 0, w = 0, h = 0;     // device units
    int bits = 0;
    int samples = 1;                         // passes per line, 1..16
    uint8_t kind = 0;                        // the scan kind byte as sent
    std::array<uint32_t, 3> exposure{};      // only [0] is filled; 10 ns units
  };
  // The running scan.
  struct simScan {
    std::vector<uint8_t> colors;  // window ids in scan order
    int64_t y = 0;                // next line to deliver
    int64_t w = 0;                // pixels per line
    int64_t h = 0;                // lines in all
  };
  using Reply = std::pair<int, Sense>;  // count, sense

  Reply inquiry(std::span<const uint8_t> cdb, std::span<uint8_t> in);
  Reply setWindow(std::span<const uint8_t> out);
  Reply getWindow(std::span<const uint8_t> cdb, std::span<uint8_t> in);
  Reply startScan(std::span<const uint8_t> cdb, std::span<const uint8_t> out);
  Reply readImage(std::span<const uint8_t> cdb, std::span<uint8_t> in);
  Reply send(std::span<const uint8_t> cdb, std::span<const uint8_t> out);
  Reply execute();
  Reply getParameter(std::span<const uint8_t> cdb, std::span<uint8_t> in);

  const std::vector<uint8_t>& frameTable();
  int64_t placedY(uint32_t y) const;
  // The raw sensor value of channel c at device position (X, Y), pass j.
  int sample(uint8_t c, int64_t X, int64_t Y, uint32_t exposure, int j) const;
  // The value the scanner delivers after its flat-field calibration.
  int calibrated(uint8_t c, int64_t X, int raw) const;
  void darkMeasurement();
  // Service commands (sim_service.cpp).
  Reply sendCal(std::span<const uint8_t> cdb, std::span<const uint8_t> out);
  Reply readData(std::span<const uint8_t> cdb, std::span<uint8_t> in);
  Reply service(std::span<const uint8_t> cdb, std::span<const uint8_t> out, std::span<uint8_t> in);
  Reply readBuffer(std::span<const uint8_t> cdb, std::span<uint8_t> in);
  void initService();

  mutable std::mutex mu_;  // guards everything below
  coolscan::Model model_;
  std::string product_;
  int bits_ = 12;
  int res_ = 0;
  uint32_t boundX_ = 0;
  int frames_ = 6;
  uint32_t pitch_ = 0;
  bool loaded_ = true;
  uint32_t focus_ = 400;
  int busy_ = 0;
  std::vector<uint8_t> pending_;  // announced vendor operation: code, then parameters
  std::map<uint8_t, std::vector<uint16_t>> lut_;
  std::map<uint8_t, window> win_;
  std::optional<simScan> scan_;
  bool reissueOnce_ = false;
  int pixels_ = 0;
  std::array<std::vector<int16_t>, 4> shading_;
  std::array<std::vector<int16_t>, 4> black_;
  std::array<std::vector<double>, 4> prnu_;
  std::array<std::array<uint8_t, 2>, 4> da_{};
  int darkRuns_ = 0;
  std::vector<uint8_t> flashLog_;
  int writes_ = 0;
  std::map<uint8_t, int> commands_;
  std::vector<uint8_t> frameTab_;  // empty until first needed or sent
  uint8_t diagPage_ = 0;           // selected diagnostic page; 0 for none
};

// NewSim makes a simulator (see Sim's constructor).
std::shared_ptr<Sim> NewSim(int model);

}  // namespace pelorin::coolscan
