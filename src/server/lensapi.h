// The lens service: the Lensfun lens database kept in the user's cache
// folder and merged with the user's own Lensfun XML files, lens searches,
// turning a chosen lens into the recipe's lens record and writing it into
// frames and rolls, and estimating a zoom's focal length from the frame.
//
// The database archive (bzip2 tar of Lensfun XML files) is downloaded from
// a configurable https address into
// <cache>/Pelorin/lensfun-version_2.tar.bz2 when missing or older than 30
// days; its modification time is the database's date. The user's files are
// <library>/lenses/*.xml.
//
// Ownership and threads: one LensService per App (the route table holds it;
// tests may make their own). It keeps a reference to the App, which
// outlives it. Every method may run on any thread: stateMu_ guards the
// fields of the lens state and is held only to read or write them, never
// across file reading or network traffic; downloadMu_ serialises loading
// and downloading the base database. Databases handed out are shared and
// read-only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json_fwd.h"
#include "base/time.h"
#include "imgproc/image.h"
#include "lensdb/lensdb.h"
#include "neg/focal.h"
#include "neg/recipe.h"

namespace pelorin::server {

class App;

// The public Lensfun project's published database archive; the build's
// default archive address (the CMake setting PELORIN_LENSFUN_ARCHIVE
// replaces it).
inline constexpr const char* kLensfunArchive = "https://lensfun.github.io/db/version_2.tar.bz2";

// The archive is read up to 32 MiB; a longer one is cut and fails to parse.
inline constexpr int64_t kLensArchiveLimit = int64_t(32) << 20;
// Each user file is read up to 16 MiB.
inline constexpr int64_t kUserLensFileLimit = int64_t(16) << 20;

using FocalEstimator = std::function<std::pair<neg::FocalEstimate, bool>(
    const imgproc::RGBPtr& picture, const std::vector<neg::FocalCandidate>& candidates, const neg::Params& recipe)>;

struct LensOptions {
  std::string archive;  // https address of the database archive
  std::string caFile;   // an extra CA (tests); the system's CAs always count
  // The focal estimator; neg::EstimateFocal when empty (tests replace it).
  FocalEstimator estimate;
  // The build's values: the archive address PELORIN_LENSFUN_ARCHIVE.
  static LensOptions Build();
};

// The cache file: $XDG_CACHE_HOME when absolute, else ~/.cache (from
// $HOME), else $TMPDIR or "/tmp"; then "Pelorin/lensfun-version_2.tar.bz2".
// Worked out on every call.
std::string lensCachePath();

// GETs the archive at address (User-Agent "Pelorin", 60 s in all, https
// only, TLS verified, at most 10 redirects), parses it and only then puts
// it in place of cachePath (".tmp" beside it, renamed; file 0644, folder
// 0755, both synced). Throws "<address>: <status line>" for a status other
// than 200, the client's failure, or the parser's error; a failed call
// never touches the cache file.
void downloadLensfun(const base::Context& ctx, const std::string& cachePath, const LensOptions& opt);

// The frame size (width, height in mm) of a film format text; (0, 0) when
// unknown or empty.
std::pair<double, double> formatMM(std::string_view format);

// The database lens a recipe's lens came from: the id maker|model|crop of
// the record; null when the record is null, its CalCrop is not above 0 or
// the id is unknown.
lensdb::LensPtr dbLens(const lensdb::DB& db, const neg::Lens* lens);

// The body of the profile and apply routes.
struct LensReq {
  std::string ID;
  std::string Maker;
  std::string Model;
  double Focal = 0;
  double Aperture = 0;
  double ManualDist = 0;
  double ManualVig = 0;
  std::optional<double> VigAmount;
  bool NoDist = false;
  bool NoTCA = false;
  bool NoVig = false;
  bool Off = false;
  std::vector<std::string> Frames;
  std::string Roll;
  bool Clear = false;
  static const base::json::Record<LensReq>& JSONRecord();
};

// The result of estimating one frame's focal length.
struct FocalResult {
  std::string Frame;  // "frame"
  int64_t Index = 0;  // "index": the frame's number in its roll
  double Focal = 0;   // "focal" (omitted when 0): mm now in the recipe
  double Lo = 0;      // "lo" (omitted when 0)
  double Hi = 0;      // "hi" (omitted when 0)
  int64_t Lines = 0;  // "lines"
  bool Changed = false;  // "changed"
  std::string Note;      // "note"
  static const base::json::Record<FocalResult>& JSONRecord();
};

using LensPtr = std::shared_ptr<const neg::Lens>;

// The merged database and its description text.
struct MergedLenses {
  std::shared_ptr<const lensdb::DB> db;
  std::string text;
};

class LensService {
 public:
  LensService(App& a, LensOptions opt);
  LensService(const LensService&) = delete;
  LensService& operator=(const LensService&) = delete;

  // The downloaded base database; throws the recorded download error, else
  // the load error, when none can be had.
  std::shared_ptr<const lensdb::DB> lensBase();
  // The base merged with the user's lenses, rebuilt when the user files or
  // the base change. Throws "couldn't get the lens database (...); put
  // lensfun XML files in <dir> to use your own" with neither.
  MergedLenses lenses();
  std::string userLensDir() const;
  std::string userLensSig() const;
  // Parses the user's files into db (unparsable ones are logged and
  // skipped); returns how many lenses were added.
  int addUserLenses(lensdb::DB& db) const;

  // The lens record a request asks for. Throws the route's 400 texts.
  std::shared_ptr<neg::Lens> resolveLens(const LensReq& req);
  // A copy of lens with the frame size of the roll's format when the roll
  // exists; null stays null.
  LensPtr lensForRoll(const LensPtr& lens, const std::string& rollId) const;
  // Writes lens (null: removes the lens) into the roll's default recipe and
  // into the recipes of the frames and of the roll's frames, each once;
  // returns how many frames were updated. Throws "no such roll".
  int applyLens(const LensPtr& lens, const std::vector<std::string>& frameIds, const std::string& rollId);

  // Estimates one frame's focal length with db and updates its recipe.
  FocalResult estimateFocal(const lensdb::DB& db, const std::string& frameId);

  const LensOptions& options() const { return opt_; }

 private:
  App& a_;
  LensOptions opt_;

  std::mutex downloadMu_;  // held while loading or downloading the base
  std::mutex stateMu_;     // guards the fields below
  std::shared_ptr<const lensdb::DB> base_;
  base::Time baseDate_;
  uint64_t baseLoads_ = 0;  // bumped at every base loaded: the base's identity
  std::optional<base::Time> failedAt_;
  std::string failedErr_;
  std::shared_ptr<const lensdb::DB> merged_;
  std::string mergedSig_;
  uint64_t mergedLoads_ = 0;
  std::string mergedText_;
};

// The focal-length ladder of a zoom: its profile from the shortest focal
// length up by 3 % a rung, the longest always the last rung, each at
// aperture with frame size frameMM.
std::vector<neg::FocalCandidate> focalLadder(const lensdb::Lens& lens, double aperture,
                                             const std::array<double, 2>& frameMM);

}  // namespace pelorin::server
