// The built-in networks: one loader per net, each loading its model file
// once on first use and keeping the model, or the error, for the life of
// the process. Concurrent first callers wait for the one load.
//
// Dust, WB and Grain first look at KV_DUST_MODEL, KV_WB_MODEL and
// KV_GRAIN_MODEL: when the variable is set and not empty, the file it names
// is used instead of the built-in one if it can be read, even when it is
// not a valid model (its load error is kept); an unreadable file means the
// built-in one. Their callers read fixed planes, so these three nets must
// be U-Nets of 3 input channels and 1 (dust), 5 (wb) or 3 (grain) output
// channels: a file of any other shape, chosen or built in, is never used
// and its load error is "nn: %s model must be a unet 3->%d" (CheckShape).
//
// The built-in files are those of models/ at build time (builtinModels);
// a net without one reports "nn: no built-in model NAME" (unless a
// replacement file is named), which is that net's fallback, not a fault.
//
// The loaders throw their kept base::Error; callers take their own path
// without the net. The models are owned by this package and live until the
// process ends.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "nn/nn.h"

namespace pelorin::nn {

// The orientation net's preprocessing, from its header.
struct OrientMeta {
  int Size = 0;      // "size": the square input side
  std::string Norm;  // "norm": "imagenet"
  std::vector<float> Mean;
  std::vector<float> Std;
};

Model* Dust();
// The "v4b" dust net for the name "v4b"; Dust() itself for any other name.
Model* DustModel(std::string_view name);
Model* Frame();
Model* WB();
Model* Grain();
Model* Look();
// meta (optional) receives the preprocessing; it stays empty when the
// model failed to load.
Model* Orient(OrientMeta* meta = nullptr);

// The result of one loader's load.
struct loaded {
  std::unique_ptr<Model> model;
  std::optional<base::Error> err;
  // SHA-256 of the file's bytes (64 lower-case hex digits) when a file was
  // read, whether or not it loaded; empty when there was none.
  std::string sha256;
};

// One load: the file named by env (when env is non-null, set, not empty and
// readable), else the built-in file of that name; then CheckShape under
// builtinName.
loaded loadModel(const char* env, std::string_view builtinName);

// The output channels the callers of a net read, for the nets whose file may
// come from outside: "dust" 1, "wb" 5, "grain" 3; 0 for any other name.
int requiredCout(std::string_view name);
// Throws base::Error "nn: %s model must be a unet 3->%d" (name, the
// required count) when requiredCout(name) > 0 and m is not a "unet" of 3
// input channels and that many output channels.
void CheckShape(const Model& m, std::string_view name);

// SHA-256 of the file the dust loader for name (as DustModel) loaded, 64
// lower-case hex digits; throws that loader's kept error when it failed.
const std::string& DustSHA256(std::string_view name);
// Whether the dust loader for name (as DustModel) has a model. Never throws:
// callers that only ask, often (the dust-mask cache's key), pay no
// exception for a missing network.
bool DustLoads(std::string_view name);
// A model file built into the program, under its loader's name ("dust",
// "dust v4b", "frame", "wb", "grain", "look", "orient").
struct builtinModel {
  std::string_view name;
  std::span<const uint8_t> bytes;
};
// The model files of this build, one per name, in the order above; the
// nets without a file are not listed.
std::span<const builtinModel> builtinModels();
// The bytes of the built-in model file of that name, or the error "nn: no
// built-in model %s" when this build has no file for it.
std::span<const uint8_t> builtinFile(std::string_view name);
// Parses the orientation header keys of a KVNN file that Load accepted.
OrientMeta parseOrientMeta(std::span<const uint8_t> file);

}  // namespace pelorin::nn
