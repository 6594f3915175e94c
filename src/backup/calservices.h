// What the library, the frame pipeline and the routes use of the
// calibration, lens and processing-lab services.
//
// Those services are not built yet. Until they are, these named stand-ins
// keep the interface: the two settings read an absent key as on, the
// searches and resolutions find nothing, the recipe helpers change nothing,
// and fitting a roll's levels fails with "fitting a roll's levels isn't
// built yet". All may be called from any thread.
#pragma once

#include <array>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "library/records.h"
#include "neg/calib.h"
#include "neg/recipe.h"

namespace pelorin::backup {

extern const char* const kRollFitNotBuilt;  // "fitting a roll's levels isn't built yet"

// The configuration keys "autoCalibrate" and "it8Online", as the caller read
// them under its configuration lock: an absent key reads as on.
bool autoCalOn(const std::optional<bool>& autoCalibrate);
bool it8OnlineOn(const std::optional<bool>& it8Online);

// Searches the frame's picture for a colour target and calibrates from the
// best one. Stand-in: does nothing.
void findTargets(const std::string& frameId, bool forced);

// What the enabled calibration-tree nodes that apply to a frame add up to.
struct CalResolution {
  std::shared_ptr<const neg::Calibration> calibration;  // none when null
  std::shared_ptr<const neg::ScanProfile> profile;      // none when null
  std::optional<std::array<float, 3>> wb;               // white balance, stops
  std::optional<std::array<float, 3>> greyCard;         // grey-card reading
  std::optional<std::array<float, 3>> flare;
  std::vector<std::string> nodes;  // ids of the nodes used
};

// Calibration-tree node id to the recipe slots that node fills.
using NodeSlots = std::map<std::string, std::vector<std::string>>;

// Layers the calibration-tree nodes for the device "<make> <model>" and the
// frame. Stand-in: finds nothing.
CalResolution resolveCal(const std::string& device, const library::Frame& frame);

// Puts a resolution into the recipe and clears the slots an earlier node of
// previousChain filled that no node fills now. Stand-in: changes nothing.
void applyCalRes(neg::Params& recipe, const std::vector<std::string>& previousChain,
                 const NodeSlots& slots, const CalResolution& res);

// Stand-in: no nodes.
NodeSlots nodeSlots();

// The processing lab's settings, kept as the JSON the lab presets file holds.
struct LabSettings {
  base::json::RawJSON json;
};

// The lab's learned settings for a stock. Stand-in: none for every stock.
std::optional<LabSettings> stockProfile(const std::string& stockKey);

// Applies learned lab settings to the recipe. Stand-in: changes nothing.
void labToParams(neg::Params& recipe, const LabSettings& lab);

// Fits the density levels of a roll's analysed colour-negative frames
// together and stores them. Stand-in: throws "fitting a roll's levels isn't
// built yet".
library::Roll syncRollFit(const std::string& rollId, const std::vector<library::Frame>& frames);

}  // namespace pelorin::backup
