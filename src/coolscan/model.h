// The supported Coolscan models: names, INQUIRY product strings and the
// predicates the driver branches on. Everything a model changes is a column
// of one table in model.cpp.
#pragma once

#include <string>
#include <string_view>

namespace pelorin::coolscan {

class Model {
 public:
  constexpr Model() = default;
  // A value outside 0..8 is a programming error; the accessors assert it.
  constexpr explicit Model(int v) : v_(v) {}
  constexpr int value() const { return v_; }

  // "unknown", "LS-30", "LS-40 ED", ...
  std::string String() const;
  // The INQUIRY product string (bytes 16..31, blanks trimmed); empty for
  // the unknown model.
  std::string_view Product() const;

  bool ls40Family() const;        // LS-40 ED, LS-50 ED, LS-4000 ED
  bool ServiceSupported() const;  // service commands are known
  bool CalWritable() const;       // calibration data can be written back
  bool HasLUT() const;            // a tone curve is sent before each scan
  bool MultiSample() const;       // hardware multi-sampling assumed
  int calChannels() const;        // channels of the calibration readout
  // TEST UNIT READY answering 2/04/02 is followed by the initialise
  // operation (LS-8000 ED, LS-9000 ED); elsewhere it counts as busy.
  bool initialisesOnDemand() const;

  friend constexpr bool operator==(Model, Model) = default;

 private:
  int v_ = 0;
};

inline constexpr Model ModelUnknown{0};
inline constexpr Model ModelLS30{1};
inline constexpr Model ModelLS40{2};
inline constexpr Model ModelLS50{3};
inline constexpr Model ModelLS2000{4};
inline constexpr Model ModelLS4000{5};
inline constexpr Model ModelLS5000{6};
inline constexpr Model ModelLS8000{7};
inline constexpr Model ModelLS9000{8};

// The model whose INQUIRY product string is exactly product (already
// trimmed); ModelUnknown when none matches.
Model modelFromProduct(std::string_view product);

}  // namespace pelorin::coolscan
