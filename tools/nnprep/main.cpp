// pelorin-nnprep: what the networks' callers see, for training and checking
// them outside the program. A development tool built with the tests; it is
// not installed.
//
//   pelorin-nnprep load FILE [--as dust|wb|grain]
//     Loads a model file as the runtime does (and checks the shape the named
//     net's callers read); prints {"header":…,"params":N,"align":A,
//     "sha256":"…"}, or the loader's error and exit status 1.
//   pelorin-nnprep picture PICTURE OUT.npy
//     The picture as the program loads it: H x W x 3 linear light.
//   pelorin-nnprep dust PICTURE OUTDIR
//     The dust network's tiles at each scale the dust engine runs:
//     OUTDIR/dust-K.npy, N x 3 x 2048 x 2048, for the K-th scale.
//   pelorin-nnprep grain PICTURE OUT.npy
//     The grain network's tiles of the picture, N x 3 x 1024 x 1024.
//   pelorin-nnprep wb PICTURE OUT.npy [--base R,G,B] [--work WORK.npy]
//     The white-balance network's input for the picture taken as the
//     flare-free picture of the levels (whole frame, no turn), 3 x 128 x 128;
//     the film-base light is R,G,B (default 1,1,1). --work also writes the
//     levels' work picture the input is made from (H x W x 3).
//
// Tiles are stored in grid order (rows of tiles top to bottom); stdout says,
// as JSON, which tile origin each index holds. Pictures are read by the
// program's own loaders (TIFF, PNG, JPEG, camera raw).
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <span>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/file.h"
#include "base/format.h"
#include "cli.h"
#include "base/sha256.h"
#include "imgproc/dustnet.h"
#include "imgproc/grain.h"
#include "imgproc/load.h"
#include "imgproc/measure.h"
#include "imgproc/nettiles.h"
#include "neg/levels.h"
#include "neg/recipe.h"
#include "nn/models.h"
#include "nn/nn.h"
#include "npy.h"

namespace pelorin::nnprep {
namespace {

constexpr const char* kUsage =
    "usage: pelorin-nnprep load FILE [--as dust|wb|grain]\n"
    "       pelorin-nnprep picture PICTURE OUT.npy\n"
    "       pelorin-nnprep dust PICTURE OUTDIR\n"
    "       pelorin-nnprep grain PICTURE OUT.npy\n"
    "       pelorin-nnprep wb PICTURE OUT.npy [--base R,G,B] [--work WORK.npy]\n";

imgproc::RGBPtr loadPicture(const std::string& path) { return imgproc::Load(path, true).Picture; }

int load(const std::vector<std::string>& args) {
  if (args.size() != 1 && !(args.size() == 3 && args[1] == "--as")) throw usageError{"load takes FILE [--as NAME]"};
  if (args.size() == 3 && nn::requiredCout(args[2]) == 0) {
    throw usageError{base::Sprintf("unknown net %q (dust, wb or grain)", args[2])};
  }
  const std::string bytes = base::ReadFile(args[0]);
  const auto model = nn::Load(bytes);
  if (args.size() == 3) nn::CheckShape(*model, args[2]);
  // Load accepted the file, so the header is there and is a JSON object.
  base::ByteReader r(bytes.data(), bytes.size());
  r.Seek(8);
  const uint32_t n = r.U32();
  const std::string_view header = r.Text(n);
  std::printf("{\"header\":%.*s,\"params\":%zu,\"align\":%lld,\"sha256\":\"%s\"}\n", int(header.size()), header.data(),
              model->packed.size(), static_cast<long long>(model->Align()), base::SHA256Hex(bytes).c_str());
  return 0;
}

void writeFile(const std::string& path, const std::string& bytes) { base::WriteFileDirect(path, bytes); }

int picture(const std::vector<std::string>& args) {
  if (args.size() != 2) throw usageError{"picture takes PICTURE OUT.npy"};
  const auto pic = loadPicture(args[0]);
  writeFile(args[1], npyFile({pic->H, pic->W, 3}, pic->Pix));
  std::printf("{\"w\":%d,\"h\":%d}\n", pic->W, pic->H);
  return 0;
}

// Writes every tile of p under geometry g to path in grid order, as the
// networks' callers build them (runTiles), and answers the JSON list of the
// tile origins by index.
std::string dumpTiles(const imgproc::RGB& p, const imgproc::TileGeometry& g, const std::string& path) {
  const int64_t nx = (int64_t{p.W} + g.core - 1) / g.core;
  const int64_t ny = (int64_t{p.H} + g.core - 1) / g.core;
  const int64_t T = g.tile;
  const std::string header = npyHeader({nx * ny, 3, T, T});
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw base::Errorf("cannot create %s", path);
  out.write(header.data(), std::streamsize(header.size()));
  const int64_t tileBytes = 3 * T * T * 4;
  std::string buf;
  const imgproc::TileRun run{g, 1, 1};
  imgproc::runTiles(p, run, [&](int tx, int ty, std::span<const float> input) {
    const int64_t index = (ty / g.core) * nx + tx / g.core;
    buf.clear();
    appendFloats(buf, input);
    out.seekp(std::streamoff(header.size() + size_t(index * tileBytes)));
    out.write(buf.data(), std::streamsize(buf.size()));
  });
  out.close();
  if (!out) throw base::Errorf("cannot write %s", path);
  std::string origins = "[";
  for (int64_t i = 0; i < nx * ny; ++i) {
    origins += base::Sprintf("%s[%d,%d]", i > 0 ? "," : "", (i % nx) * g.core, (i / nx) * g.core);
  }
  return origins + "]";
}

int dust(const std::vector<std::string>& args) {
  if (args.size() != 2) throw usageError{"dust takes PICTURE OUTDIR"};
  const auto pic = loadPicture(args[0]);
  const std::vector<int> scales = imgproc::dustScales(std::max(pic->W, pic->H));
  std::string json = "{\"scales\":[";
  for (size_t k = 0; k < scales.size(); ++k) {
    // The dust engine's own working copy of each scale.
    const imgproc::detail::WorkCopy scaled(*pic, scales[k]);
    const std::string path = args[1] + "/dust-" + std::to_string(k) + ".npy";
    const std::string origins = dumpTiles(*scaled, imgproc::kDustTiles, path);
    json += base::Sprintf("%s{\"long\":%d,\"w\":%d,\"h\":%d,\"file\":%q,\"tiles\":%s}", k > 0 ? "," : "", scales[k],
                          scaled->W, scaled->H, path, origins);
  }
  std::printf("%s]}\n", json.c_str());
  return 0;
}

int grain(const std::vector<std::string>& args) {
  if (args.size() != 2) throw usageError{"grain takes PICTURE OUT.npy"};
  const auto pic = loadPicture(args[0]);
  const std::string origins = dumpTiles(*pic, imgproc::kGrainTiles, args[1]);
  std::printf("{\"w\":%d,\"h\":%d,\"tiles\":%s}\n", pic->W, pic->H, origins.c_str());
  return 0;
}

std::array<float, 3> parseBase(const std::string& text) {
  std::array<float, 3> b{};
  size_t at = 0;
  for (int c = 0; c < 3; ++c) {
    const size_t end = c < 2 ? text.find(',', at) : text.size();
    if (end == std::string::npos) throw usageError{"--base takes R,G,B"};
    const std::string field = text.substr(at, end - at);
    char* stop = nullptr;
    b[size_t(c)] = std::strtof(field.c_str(), &stop);
    if (field.empty() || *stop != '\0') throw usageError{"--base takes R,G,B"};
    at = end + 1;
  }
  return b;
}

int wb(const std::vector<std::string>& args) {
  if (args.size() < 2 || args.size() % 2 != 0)
    throw usageError{"wb takes PICTURE OUT.npy [--base R,G,B] [--work WORK.npy]"};
  neg::Params recipe;
  recipe.Base = {1, 1, 1};
  std::string workPath;
  for (size_t i = 2; i < args.size(); i += 2) {
    if (args[i] == "--base") {
      recipe.Base = parseBase(args[i + 1]);
    } else if (args[i] == "--work") {
      workPath = args[i + 1];
    } else {
      throw usageError{base::Sprintf("unknown option %q", args[i])};
    }
  }
  const auto pic = loadPicture(args[0]);
  if (pic->W < 1 || pic->H < 1) throw base::Errorf("%s has no pixels", args[0]);
  const auto work = neg::levelsWork(*pic, recipe);
  const std::array<float, 3> base = neg::levelsBase(recipe);
  const std::vector<float> input = neg::wbInput(*work, base);
  writeFile(args[1], npyFile({3, neg::kWBSize, neg::kWBSize}, input));
  if (!workPath.empty()) writeFile(workPath, npyFile({work->H, work->W, 3}, work->Pix));
  std::printf("{\"work\":[%d,%d],\"base\":[%.9g,%.9g,%.9g]}\n", work->W, work->H, double(base[0]), double(base[1]),
              double(base[2]));
  return 0;
}

int run(int argc, char** argv) {
  if (argc < 2) throw usageError{""};
  const std::string cmd = argv[1];
  const std::vector<std::string> args(argv + 2, argv + argc);
  if (cmd == "load") return load(args);
  if (cmd == "picture") return picture(args);
  if (cmd == "dust") return dust(args);
  if (cmd == "grain") return grain(args);
  if (cmd == "wb") return wb(args);
  throw usageError{base::Sprintf("unknown command %q", cmd)};
}

}  // namespace
}  // namespace pelorin::nnprep

int main(int argc, char** argv) {
  using namespace pelorin::nnprep;
  return runTool("pelorin-nnprep", kUsage, [&] { return run(argc, argv); });
}
