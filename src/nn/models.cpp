#include "nn/models.h"

#include <cstdlib>

#include "base/bytes.h"
#include "base/file.h"
#include "base/format.h"
#include "base/json.h"
#include "base/sha256.h"

namespace pelorin::nn {

namespace {

struct orientJSON {
  int64_t size = 0;
  std::string norm;
  std::vector<float> mean;
  std::vector<float> std;
  static const base::json::Record<orientJSON>& JSONRecord() {
    static const base::json::Record<orientJSON> r("orientHeader", {
                                                                      base::json::Field("size", &orientJSON::size),
                                                                      base::json::Field("norm", &orientJSON::norm),
                                                                      base::json::Field("mean", &orientJSON::mean),
                                                                      base::json::Field("std", &orientJSON::std),
                                                                  });
    return r;
  }
};

// A loader's kept outcome: the model or the error of its one load.
Model* result(const loaded& l) {
  if (l.err) throw *l.err;
  return l.model.get();
}

}  // namespace

// A net without a file in this build (its training did not give one that
// passed) has no built-in model: its loader keeps this error and the
// callers take their paths without the net.
std::span<const uint8_t> builtinFile(std::string_view name) {
  for (const builtinModel& m : builtinModels()) {
    if (m.name == name) return m.bytes;
  }
  throw base::Errorf("nn: no built-in model %s", name);
}

int requiredCout(std::string_view name) {
  if (name == "dust") return 1;
  if (name == "wb") return 5;
  if (name == "grain") return 3;
  return 0;
}

void CheckShape(const Model& m, std::string_view name) {
  const int cout = requiredCout(name);
  if (cout == 0) return;
  if (m.Arch != "unet" || m.Cin != 3 || m.Cout != cout) {
    throw base::Errorf("nn: %s model must be a unet 3->%d", name, cout);
  }
}

loaded loadModel(const char* env, std::string_view builtinName) {
  loaded out;
  try {
    const char* path = env != nullptr ? std::getenv(env) : nullptr;
    std::string replacement;
    bool useReplacement = false;
    if (path != nullptr && *path != '\0') {
      try {
        replacement = base::ReadFile(path);
        useReplacement = true;
      } catch (const base::Error&) {
        // Unreadable: the built-in file is used.
      }
    }
    const std::span<const uint8_t> bytes =
        useReplacement
            ? std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(replacement.data()), replacement.size())
            : builtinFile(builtinName);
    out.sha256 = base::SHA256Hex(bytes);
    auto m = Load(bytes);
    // A file of another shape would have its planes misread by the callers;
    // like any other load error it is kept, and the built-in is not tried.
    CheckShape(*m, builtinName);
    out.model = std::move(m);
  } catch (const base::Error& e) {
    out.err = e;
  }
  return out;
}

OrientMeta parseOrientMeta(std::span<const uint8_t> file) {
  base::ByteReader r(file);
  r.Seek(8);
  const uint32_t n = r.U32();
  orientJSON h;
  base::json::UnmarshalAll(r.Text(n), h);
  OrientMeta m;
  m.Size = static_cast<int>(h.size);
  m.Norm = h.norm;
  m.Mean = h.mean;
  m.Std = h.std;
  return m;
}

namespace {

const loaded& dustLoaded() {
  static const loaded l = loadModel("KV_DUST_MODEL", "dust");
  return l;
}

const loaded& dustV4bLoaded() {
  static const loaded l = loadModel(nullptr, "dust v4b");
  return l;
}

}  // namespace

Model* Dust() { return result(dustLoaded()); }

Model* DustModel(std::string_view name) { return result(name == "v4b" ? dustV4bLoaded() : dustLoaded()); }

const std::string& DustSHA256(std::string_view name) {
  const loaded& l = name == "v4b" ? dustV4bLoaded() : dustLoaded();
  result(l);
  return l.sha256;
}

bool DustLoads(std::string_view name) { return !(name == "v4b" ? dustV4bLoaded() : dustLoaded()).err; }

Model* Frame() {
  static const loaded l = loadModel(nullptr, "frame");
  return result(l);
}

Model* WB() {
  static const loaded l = loadModel("KV_WB_MODEL", "wb");
  return result(l);
}

Model* Grain() {
  static const loaded l = loadModel("KV_GRAIN_MODEL", "grain");
  return result(l);
}

Model* Look() {
  static const loaded l = loadModel(nullptr, "look");
  return result(l);
}

Model* Orient(OrientMeta* meta) {
  struct orientLoaded {
    loaded l;
    OrientMeta meta;
  };
  static const orientLoaded o = [] {
    orientLoaded r;
    r.l = loadModel(nullptr, "orient");
    if (!r.l.err) {
      // The second parse's outcome replaces the kept error.
      try {
        r.meta = parseOrientMeta(builtinFile("orient"));
      } catch (const base::Error& e) {
        r.l.err = e;
      } catch (const base::Fault& f) {
        r.l.err = base::Error(base::Sprintf("nn: orient header (%s)", std::string_view(f.what())));
      }
    }
    return r;
  }();
  if (meta != nullptr) *meta = o.meta;
  return result(o.l);
}

}  // namespace pelorin::nn
