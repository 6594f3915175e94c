// A film device on a SANE network daemon as a scanner: opening, the film
// source, resolutions, the scan area, and scans into the scan Image shared
// by every scanner driver.
//
// Calls on one Scanner must not be interleaved; it owns its Client and
// Handle.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "base/context.h"
#include "coolscan/scanner.h"
#include "sane/client.h"

namespace pelorin::sane {

class Scanner {
 public:
  // Opens device (empty: the daemon's first) at addr, as for Client::Dial.
  // ctx governs the TCP connect only.
  static std::unique_ptr<Scanner> Open(const base::Context& ctx, const std::string& addr,
                                       const std::string& device, const Deadlines& deadlines = {});
  ~Scanner();

  // CLOSE on the device, then closes the client (whose result counts).
  void Close();
  std::vector<std::string> Sources() const;
  std::string FilmSource() const;
  std::vector<int> Resolutions() const;
  // The unit word and the maxima of "br-x" and "br-y"; zeros when missing.
  std::tuple<uint32_t, double, double> Area() const;
  // Scans an area in millimetres (width or height <= 0: the whole area) at
  // dpi (0: the highest) from source (empty: the film source).
  coolscan::Image Scan(const base::Context& ctx, int dpi, const std::string& source, double left,
                       double top, double width, double height,
                       const std::function<void(double)>& progress);

  sane::Client& Client() { return *client_; }
  sane::Handle& Handle() { return *handle_; }

  std::string Addr;  // without user and password
  std::string Device, Vendor, Model;

 private:
  Scanner() = default;
  std::unique_ptr<sane::Client> client_;
  std::unique_ptr<sane::Handle> handle_;
  bool closed_ = false;
};

// Connects, lists the daemon's devices and closes again.
std::vector<sane::Device> ListDevices(const base::Context& ctx, const std::string& addr,
                                      const Deadlines& deadlines = {});

// The first offered value matching a wanted name: equal ignoring case, else
// containing it ignoring case; "" when none does.
std::string pick(const std::vector<std::string>& offered, const std::vector<std::string>& wanted);
// The first source that names a film unit, or "".
std::string filmSource(const std::vector<std::string>& sources);
// The resolutions an option offers, highest first.
std::vector<int> OptionResolutions(const std::optional<sane::Option>& o);
// Assembles frames into an Image (dpi left 0).
coolscan::Image Assemble(const std::vector<Frame>& frames);
// The address less anything up to and including the last '@'.
std::string StripCredentials(const std::string& addr);

}  // namespace pelorin::sane
