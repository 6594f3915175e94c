// A simulated Epson V-series scanner that stands in for the USB pipe. It
// answers ESC/I or ESC/I-2 from the scanner's side as the chosen model
// would, renders a synthetic film holder (colour frames, infrared dust)
// into the image data, and keeps the first protocol violation of the host
// in Err. It has neither SetTimeout nor ResetPipes.
//
// One mutex covers Write, Read and Close (rendering happens inside Write),
// so it may be written and read from different threads. The public options
// are set before use; Err and Commands are read once the host is done.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "epson/esci.h"
#include "epson/esci2.h"
#include "epson/tables.h"

namespace pelorin::epson {

struct SimModel {
  std::string Name;
  epson::Protocol Protocol = epson::Protocol::ESCI;
  int64_t Optical = 0, ResMin = 0, ResMax = 0;
  int64_t TPUW = 0, TPUH = 0;  // transparency area, pixels at optical resolution
  bool IR = false;
  int64_t GuideW = 0, GuideH = 0;  // area guide; 0 without one
  std::string Ident;               // ESC/I identity name; "" = Name without "EPSON "
};

// key -> model, six entries: V600, V700, V750, V800, V850, ESCI2.
const std::map<std::string, SimModel>& simModels();

// The noise number of (a, b) in -1..1 (a 32-bit integer hash).
double simNoise(int64_t a, int64_t b);
// A separable Gaussian of radius ceil(3 sigma) over a row-major grid of
// width x height pixels of channels interleaved values; edges repeat.
void gaussBlur(std::vector<double>& grid, int width, int height, int channels, double sigma);

// The largest pass output the simulator renders.
inline constexpr uint64_t simMaxOutput = uint64_t{2} << 30;

class Sim : public Pipe {
 public:
  // A simulator of a simModels() entry; "no simulated model %q" otherwise.
  static std::unique_ptr<Sim> NewSim(std::string_view model);

  void Close() override;
  coolscan::PipeResult Read(std::span<uint8_t> buf) override;
  coolscan::PipeResult Write(std::span<const uint8_t> buf) override;

  SimModel M;
  int WarmPolls = 2;                  // status polls still reporting warm-up
  std::vector<std::string> Commands;  // "E@", "FW", "FS X", "INFO", ...
  int CancelAfter = 0;                // block number (from 1) cancelled at the scanner
  int FatalStarts = 0;                // FS G commands still failing
  double AutoFocused = 0;             // mm chosen by ESC p 0xFF
  const Holder* Physical = nullptr;   // the holder on the glass; null: DefaultHolder(M.Name)
  std::array<double, 2> Offset{0, 0};  // mm
  double FilmMM = 2.5;                 // film height at the area's centre
  std::array<double, 2> TiltMM{0, 0};  // height change across the area, x then y
  bool Realistic = false;              // defocus blur, noise and grain
  std::optional<base::Error> Err;      // the first violation

  // The rendering, open for tests and the benchmark (no lock taken).
  // The light at optical pixel (x, y), red, green, blue.
  std::array<double, 3> scene(const Holder& h, double x, double y) const;
  // The blur sigma in output pixels of a pass (0 without Realistic).
  double blurSigma(const scanParams& p) const;
  // The bytes of one pass (the ESC/I tone curve applies until the host
  // loads gamma tables).
  std::vector<uint8_t> render(bool infrared, const scanParams& p) const;
  // checkParams for an option unit; the error text follows "FS W: ".
  std::optional<base::Error> checkParams(const scanParams& p, uint8_t option) const;

 private:
  Sim() = default;
  void violate(base::Error e);
  void send(std::span<const uint8_t> b);
  void send(std::initializer_list<uint8_t> b) { send(std::span(b.begin(), b.size())); }
  void process();
  void params1(char cmd, std::span<const uint8_t> b);
  void startScan();
  void sendBlock();
  std::array<uint8_t, 80> extIdentity() const;
  void process2();
  void cmd2(const std::string& code, std::span<const uint8_t> data);
  void reply2(const std::string& code, const std::string& tokens, std::span<const uint8_t> data = {});
  std::optional<base::Error> params2(scanParams& p) const;

  std::mutex mu_;
  std::vector<uint8_t> in_;
  std::vector<uint8_t> out_;
  size_t outPos_ = 0;
  bool closed_ = false;
  double focusMM_ = 2.5;
  uint8_t option_ = 0;
  std::optional<scanParams> params_;
  size_t need_ = 0;
  char pending_ = 0;  // the letter of the command whose parameters are due ('W' for FS W)
  std::vector<std::vector<uint8_t>> blocks_;
  size_t sent_ = 0;
  bool scanning_ = false;
  std::set<uint8_t> gamma_;
  bool locked_ = false;
  std::map<std::string, std::vector<std::string>> para2_;
  std::vector<std::vector<uint8_t>> img2_;
  std::vector<uint8_t> irImg_;
};

}  // namespace pelorin::epson
