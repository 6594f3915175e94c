/*
 * Answers the calibration and lab calls with neutral results: an unset setting counts as on,
 * lookups come back empty and recipes pass through untouched. The functions share no mutable state
 * and need no call order, but a caller of syncRollFit has to handle base::Error.
 */
#include "backup/calservices.h"

#include "base/error.h"

namespace pelorin::backup {

const char* const kRollFitNotBuilt = "fitting a roll's levels isn't built yet";

bool autoCalOn(const std::optional<bool>& autoCalibrate) { return autoCalibrate.value_or(true); }

bool it8OnlineOn(const std::optional<bool>& it8Online) { return it8Online.value_or(true); }

void findTargets(const std::string&, bool) {}

CalResolution resolveCal(const std::string&, const library::Frame&) { return {}; }

void applyCalRes(neg::Params&, const std::vector<std::string>&, const NodeSlots&,
                 const CalResolution&) {}

NodeSlots nodeSlots() { return {}; }

std::optional<LabSettings> stockProfile(const std::string&) { return std::nullopt; }

void labToParams(neg::Params&, const LabSettings&) {}

library::Roll syncRollFit(const std::string&, const std::vector<library::Frame>&) {
  throw base::Error(kRollFitNotBuilt);
}

}  // namespace pelorin::backup
