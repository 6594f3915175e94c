// One open TWAIN data source used as a film scanner: choosing and opening the
// source, learning what it can do, negotiating every capability a film scan
// needs before each scan, enabling it (with or without its own window),
// waiting for the transfer and assembling the strips or bitmap into the scan
// Image every scanner driver returns.
//
// All TWAIN work (opening, each scan, closing) runs inside Driver::Do, one
// call at a time. ShowsUI, FilmType and Notice may be read from any thread
// while a scan runs; Model, Resolutions, Area, Source and Sources are fixed
// once OpenWith returns.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "coolscan/scanner.h"
#include "twain/session.h"
#include "twain/source.h"

namespace pelorin::twain {

// One scan.
struct Request {
  int DPI = 0;                      // 0 or less: the highest offered
  std::array<double, 4> Area{};     // x, y, width, height in inches; width or height <= 0: all
  std::function<void(double)> Progress;  // fraction 0..1, may be empty
};

class Scanner {
 public:
  using LogFunc = std::function<void(const std::string&)>;

  // Opens the source named name (letter case ignored; empty: the first) of
  // the manager behind d. On failure the session is taken down, d is closed
  // and the error thrown. The scanner shares d.
  static std::unique_ptr<Scanner> OpenWith(std::shared_ptr<Driver> d, const std::string& name);

  // Scans one frame; the session is back in state 4 afterwards in every case.
  coolscan::Image Scan(const base::Context& ctx, const Request& req);
  // Takes the session down and closes the driver (its error is thrown).
  void Close();

  void SetLog(LogFunc log);
  const std::vector<int>& Resolutions() const { return res_; }
  std::pair<double, double> Area() const { return {areaW_, areaH_}; }
  const std::string& Model() const { return Source.Name; }
  bool ShowsUI() const;
  std::string FilmType() const;
  // The advice shown when the source must show its own window; empty else.
  std::string Notice() const;

  twain::Source Source;              // the open source
  std::vector<twain::Source> Sources;  // every source the manager listed
  int MaxBits = 8;
  bool Transmissive = false;
  LogFunc Log;

  // The session's state (for tests and the scanner session's checks).
  int State() const { return s_.state; }

  explicit Scanner(std::shared_ptr<Driver> d);

 private:
  template <class... A>
  void logf(const char* format, const A&... args);

  void open(const std::string& name);
  void setup();
  std::vector<int> readResolutions();
  std::pair<double, double> readArea();
  bool supports(uint16_t code);
  int negotiate(const Request& req);
  void enable();
  coolscan::Image scan(const base::Context& ctx, const Request& req);
  coolscan::Image memTransfer(const base::Context& ctx, const ImageInfo& info, const Request& req);
  coolscan::Image nativeTransfer();

  std::shared_ptr<Driver> d_;
  session s_;
  mutable std::mutex mu_;
  bool showsUI_ = false;   // guarded by mu_
  std::string filmType_;   // guarded by mu_
  bool memory_ = true;
  std::vector<int> res_;
  double areaW_ = 0, areaH_ = 0;
};

// The sources of the manager behind d (the driver is not closed). When
// failed is given a listing that fails part way returns what it gathered
// and stores the error there; otherwise the error is thrown.
std::vector<Source> ListWith(Driver& d, std::optional<base::Error>* failed = nullptr);

// The system manager's source: this platform has none, so it throws
// "TWAIN scanners need 64-bit Windows".
std::unique_ptr<Scanner> Open(const std::string& name);

}  // namespace pelorin::twain
