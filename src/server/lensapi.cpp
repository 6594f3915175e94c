/*
 * Serves the lens routes: searching the lens database, building a lens record, applying it to
 * frames and estimating focal lengths from pictures. LensService gets the base database from
 * memory, the cache file or a download, and lenses() merges the user's XML files into a copy of
 * it. A request becomes a lens record in resolveLens, gets its roll's frame size in lensForRoll
 * and is stored by applyLens. estimateFocal measures one frame against a ladder of profiles,
 * either within the request or in a job. downloadMu_ is taken before stateMu_, which guards the
 * shared database state and is held just for short reads and writes.
 */
#include "server/lensapi.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <set>

#include "base/file.h"
#include "base/format.h"
#include "base/json.h"
#include "base/log.h"
#include "base/lower.h"
#include "library/library.h"
#include "neg/sharedjson.h"
#include "server/api.h"
#include "server/app.h"
#include "server/fetch.h"
#include "server/jobs.h"
#include "server/routes.h"

#ifndef PELORIN_LENSFUN_ARCHIVE
#define PELORIN_LENSFUN_ARCHIVE ""
#endif

namespace pelorin::server {

namespace json = base::json;

namespace {

constexpr auto kBaseFresh = std::chrono::hours(24);
// Age at which a new archive is fetched. The old file is still used when that download fails.
constexpr auto kCacheOld = std::chrono::hours(24 * 30);
// After a failed download, calls within this time don't try again and make do with the cache file
// or repeat the stored error.
constexpr auto kRetryWait = std::chrono::minutes(5);
constexpr auto kDownloadTime = std::chrono::seconds(60);

constexpr const char* kSayWhich = "say which frames or roll";

// A file's size and modification time (ns since 1970); false when it cannot
// be examined.
bool examine(const std::string& path, struct stat& st) { return ::stat(path.c_str(), &st) == 0; }

// The seconds are widened before the multiplication, so the product is worked out in 64 bits. A
// time of 1.5 s gives 1500000000.
int64_t mtimeNanos(const struct stat& st) { return int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec; }

// The "*.xml" entries directly in dir, sorted by path.
std::vector<std::string> userFiles(const std::string& dir) {
  std::vector<std::string> out;
  // A missing or unreadable directory gives an empty list, not an error: having no lens files of
  // one's own is normal.
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  while (const dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    // The size test leaves out a file named just ".xml". The ending is matched in lower case.
    if (name.size() > 4 && name.ends_with(".xml")) out.push_back(dir + "/" + name);
  }
  ::closedir(d);
  // readdir promises no order. Sorting keeps userLensSig the same for an unchanged directory and
  // fixes the order in which the files are parsed.
  std::sort(out.begin(), out.end());
  return out;
}

// The first limit bytes of the file at path.
std::string readUpTo(const std::string& path, int64_t limit) {
  std::string all = base::ReadFile(path);
  if (int64_t(all.size()) > limit) all.resize(size_t(limit));
  return all;
}

// The base database read from the cache file and its date; a file that is
// there but does not parse is deleted. Throws the reading or parsing error.
std::pair<std::shared_ptr<const lensdb::DB>, base::Time> loadCache(const std::string& path) {
  // Read outside the try block, so a file that can't be read is left in place and only a parsing
  // error deletes it.
  base::FileBytes bytes = base::ReadFileBytes(path);
  struct stat st {};
  base::Time date;
  if (examine(path, st)) date = base::Time::FromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  try {
    auto db = std::make_shared<lensdb::DB>(lensdb::ParseTarBz2(bytes.Span()));
    return {std::move(db), date};
  } catch (const base::Error&) {
    ::unlink(path.c_str());
    // The caller still needs the error: lensBase takes it as "no usable cache" and turns to the
    // download.
    throw;
  }
}

// Frames in order, then the roll's, minus except and repeats.
std::vector<std::string> frameList(App& a, const std::vector<std::string>& frames, const std::string& rollId,
                                   const std::vector<std::string>& except) {
  // Starting the set with the excluded ids lets one insert test for both exclusions and repeats.
  // Frames a, b, a with b excluded give just a.
  std::set<std::string> seen(except.begin(), except.end());
  std::vector<std::string> out;
  auto add = [&](const std::string& id) {
    if (seen.insert(id).second) out.push_back(id);
  };
  for (const auto& id : frames) add(id);
  if (!rollId.empty()) {
    for (const auto& f : a.Lib->Frames(rollId, false, 0, "", "")) add(f.id);
  }
  return out;
}

}  // namespace

// ----- Records -----

const json::Record<LensReq>& LensReq::JSONRecord() {
  static const json::Record<LensReq> r("LensReq", {
      json::Field("id", &LensReq::ID),
      json::Field("maker", &LensReq::Maker),
      json::Field("model", &LensReq::Model),
      json::Field("focal", &LensReq::Focal),
      json::Field("aperture", &LensReq::Aperture),
      json::Field("manualDist", &LensReq::ManualDist),
      json::Field("manualVig", &LensReq::ManualVig),
      json::Field("vigAmount", &LensReq::VigAmount),
      json::Field("noDist", &LensReq::NoDist),
      json::Field("noTCA", &LensReq::NoTCA),
      json::Field("noVig", &LensReq::NoVig),
      json::Field("off", &LensReq::Off),
      json::Field("frames", &LensReq::Frames),
      json::Field("roll", &LensReq::Roll),
      json::Field("clear", &LensReq::Clear),
  });
  return r;
}

const json::Record<FocalResult>& FocalResult::JSONRecord() {
  static const json::Record<FocalResult> r("FocalResult", {
      json::Field("frame", &FocalResult::Frame),
      json::Field("index", &FocalResult::Index),
      json::Field("focal", &FocalResult::Focal, json::OmitEmpty),
      json::Field("lo", &FocalResult::Lo, json::OmitEmpty),
      json::Field("hi", &FocalResult::Hi, json::OmitEmpty),
      json::Field("lines", &FocalResult::Lines),
      json::Field("changed", &FocalResult::Changed),
      json::Field("note", &FocalResult::Note),
  });
  return r;
}

LensOptions LensOptions::Build() {
  LensOptions o;
  o.archive = PELORIN_LENSFUN_ARCHIVE;
  if (o.archive.empty()) o.archive = kLensfunArchive;
  return o;
}

// Options set on the app replace the built-in ones as a whole, not field by field.
LensOptions App::lensOptions() const { return lensOpt_ ? *lensOpt_ : LensOptions::Build(); }

// ----- Files -----

std::string lensCachePath() {
  std::string dir;
  const char* xdg = std::getenv("XDG_CACHE_HOME");
  const char* home = std::getenv("HOME");
  // A relative XDG_CACHE_HOME is ignored, as the XDG rules ask. With it unset and HOME at
  // /home/user, the file goes below /home/user/.cache; without either, below TMPDIR or /tmp.
  if (xdg != nullptr && xdg[0] == '/') {
    dir = xdg;
  } else if (home != nullptr && home[0] != '\0') {
    dir = std::string(home) + "/.cache";
  } else {
    const char* tmp = std::getenv("TMPDIR");
    dir = (tmp != nullptr && tmp[0] != '\0') ? tmp : "/tmp";
  }
  return dir + "/Pelorin/lensfun-version_2.tar.bz2";
}

// Leaves its result in the cache file and returns nothing. lensBase reads the file back through
// loadCache, which also takes the date from the file. Any failure throws.
void downloadLensfun(const base::Context& ctx, const std::string& cachePath, const LensOptions& opt) {
  FetchOptions fo;
  fo.userAgent = "Pelorin";
  fo.timeout = kDownloadTime;
  fo.limit = kLensArchiveLimit;
  fo.caFile = opt.caFile;
  Fetched got = Fetch(ctx, opt.archive, fo);
  if (got.status != 200) throw base::Errorf("%s: %s", opt.archive, got.statusLine);
  // Parsed before it replaces anything, so a bad download never replaces a
  // good file (a cut body fails here too).
  const auto* p = reinterpret_cast<const uint8_t*>(got.body.data());
  (void)lensdb::ParseTarBz2({p, got.body.size()});
  // Written atomically, so a reader finds either the old file or the whole new one. The modes are
  // for the file and for directories made on the way.
  base::WriteFileAtomic(cachePath, got.body, 0644, 0755);
}

// ----- Formats and ids -----

std::pair<double, double> formatMM(std::string_view format) {
  // Brings the spellings of a format together before matching: lower case, no spaces, "x" for the
  // multiplication signs and a dot for the comma. "6 × 4,5" becomes "6x4.5" and gives 56 by 41.5
  // mm.
  std::string f = base::ToLower(base::TrimSpace(format));
  std::string s;
  for (size_t i = 0; i < f.size();) {
    // The sign takes two bytes in UTF-8, so it is matched as a pair and both bytes are skipped.
    if (f.compare(i, 2, "\xc3\x97") == 0) {  // U+00D7 multiplication sign
      s += 'x';
      i += 2;
      continue;
    }
    const char c = f[i++];
    if (c == ' ') continue;
    s += c == '*' ? 'x' : c == ',' ? '.' : c;
  }
  // Used just for the "xpan" test, so that "X-Pan" matches too. The other tests need the dashes,
  // as in "135-pano".
  std::string noDash;
  for (char c : s) {
    if (c != '-') noDash += c;
  }
  auto has = [&](std::initializer_list<const char*> texts) {
    for (const char* t : texts) {
      if (s.find(t) != std::string::npos) return true;
    }
    return false;
  };
  struct Rule {
    std::initializer_list<const char*> texts;
    double w, h;
  };
  // Must come before the table: "135-pano" also contains "135" and would otherwise come out as 36
  // by 24.
  if (noDash.find("xpan") != std::string::npos || has({"xpan", "135-pano", "65x24", "24x65"})) return {65, 24};
  // The texts are looked for anywhere in the format and the first rule that fits wins, so the
  // order counts. "Half frame 35mm" must meet "half" before "35mm" to give 24 by 18.
  static const Rule rules[] = {
      {{"half"}, 24, 18},         {{"645", "6x4.5", "6x45", "4.5x6"}, 56, 41.5}, {{"66", "6x6"}, 56, 56},
      {{"67", "6x7"}, 69, 56},    {{"68", "6x8"}, 76, 56},   {{"69", "6x9"}, 84, 56},
      {{"612", "6x12"}, 112, 56}, {{"617", "6x17"}, 168, 56}, {{"4x5", "5x4"}, 120, 95},
      {{"5x7", "7x5"}, 170, 120}, {{"8x10", "10x8"}, 245, 195}, {{"110"}, 17, 13},
      {{"135", "35mm", "36x24"}, 36, 24},
  };
  for (const auto& r : rules) {
    if (has(r.texts)) return {r.w, r.h};
  }
  // Zeros stand for an unknown format; lensForRoll stores them as they are.
  return {0, 0};
}

// Rebuilds the database id from the record's maker, model and crop. The negated test also turns
// away a crop that is not a number. estimateFocal reports a null result as a lens without a
// profile.
lensdb::LensPtr dbLens(const lensdb::DB& db, const neg::Lens* lens) {
  if (lens == nullptr || !(lens->CalCrop > 0)) return nullptr;
  return db.ByID(lensdb::MakeID(lens->Maker, lens->Model, lens->CalCrop));
}

std::vector<neg::FocalCandidate> focalLadder(const lensdb::Lens& lens, double aperture,
                                             const std::array<double, 2>& frameMM) {
  std::vector<neg::FocalCandidate> out;
  // Focal lengths rise by 3 percent and the last is cut to the long end, so both ends of the zoom
  // are tried. For 50 to 52 mm the steps are 50, 51.5 and 52, since 53.045 is cut to 52.
  for (double f = lens.FocalMin;;) {
    const double take = std::min(f, lens.FocalMax);
    neg::FocalCandidate c{take, lens.Profile(take, aperture)};
    // The frame size belongs to the roll, not to the database profile, so it has to be set on each
    // candidate.
    c.Lens.FrameMM = frameMM;
    out.push_back(std::move(c));
    if (take >= lens.FocalMax) break;
    f = take * 1.03;
  }
  return out;
}

// ----- The lens state -----

LensService::LensService(App& a, LensOptions opt) : a_(a), opt_(std::move(opt)) {}

// Tries memory, then the cache file, then the download, and throws when none gives a database. An
// outdated file still counts as a result.
std::shared_ptr<const lensdb::DB> LensService::lensBase() {
  base::Clock& clock = a_.Clock();
  // The caller must hold stateMu_, as this reads base_ and baseDate_.
  auto fresh = [&]() -> std::shared_ptr<const lensdb::DB> {
    if (base_ && clock.Since(baseDate_) < kBaseFresh) return base_;
    return nullptr;
  };
  {
    std::lock_guard l(stateMu_);
    if (auto b = fresh()) return b;
  }
  // Lets one thread at a time load or download. Threads that waited here check again below, since
  // the one before them may have brought a fresh base.
  std::lock_guard dl(downloadMu_);
  bool waiting = false;
  std::string lastErr;
  {
    std::lock_guard l(stateMu_);
    if (auto b = fresh()) return b;
    waiting = failedAt_ && clock.Since(*failedAt_) < kRetryWait;
    lastErr = failedErr_;
  }
  const std::string path = lensCachePath();
  std::shared_ptr<const lensdb::DB> db;
  base::Time date;
  std::string loadErr;
  // db and date are assigned only after loadCache has returned, so a failed load leaves their
  // earlier values.
  auto load = [&] {
    try {
      std::tie(db, date) = loadCache(path);
      return true;
    } catch (const std::exception& e) {
      loadErr = e.what();
      return false;
    }
  };
  const bool loaded = load();
  std::string downloadErr;
  // Downloads when there is no usable file or it is over 30 days old, unless a recent failure asks
  // for a wait. A 31-day-old file is used as it is if the last download failed two minutes ago.
  if ((!loaded || clock.Since(date) > kCacheOld) && !waiting) {
    try {
      downloadLensfun(a_.Ctx(), path, opt_);
      std::shared_ptr<const lensdb::DB> old = db;
      base::Time oldDate = date;
      if (!load()) {
        db = old;
        date = oldDate;
      }
    } catch (const std::exception& e) {
      // Not fatal yet: a database from the old cache file may still be at hand. The time and text
      // are kept for calls during the wait.
      downloadErr = e.what();
      base::Logf("lens database: %v", downloadErr);
      std::lock_guard l(stateMu_);
      failedAt_ = clock.Now();
      failedErr_ = downloadErr;
    }
  }
  // Without any database the error comes from this call's download first, then from the remembered
  // failure, then from reading the cache file.
  if (!db) {
    if (!downloadErr.empty()) throw base::Error(downloadErr);
    if (!lastErr.empty()) throw base::Error(lastErr);
    throw base::Error(loadErr);
  }
  std::lock_guard l(stateMu_);
  base_ = db;
  baseDate_ = date;
  // Gives each loaded base its own number, by which lenses() sees that its merge was made from an
  // earlier one.
  ++baseLoads_;
  return db;
}

std::string LensService::userLensDir() const { return a_.Lib->Root + "/lenses"; }

// Sums up the directory by file names, sizes and modification times without reading the contents.
// Adding, removing or saving a file changes the text, which makes lenses() merge again. A file of
// 120 bytes adds a part such as "|my.xml 120 1500000000".
std::string LensService::userLensSig() const {
  const std::string dir = userLensDir();
  std::string sig = dir;
  for (const auto& path : userFiles(dir)) {
    struct stat st {};
    if (!examine(path, st)) continue;
    sig += base::Sprintf("|%s %d %d", path.substr(path.rfind('/') + 1), int64_t(st.st_size), mtimeNanos(st));
  }
  return sig;
}

// A file that fails to read or parse is logged and passed over, so it doesn't keep the user's
// other files out. The result is how many entries the database gained.
int LensService::addUserLenses(lensdb::DB& db) const {
  const size_t before = db.Lenses.size();
  for (const auto& path : userFiles(userLensDir())) {
    try {
      db.ParseXML(readUpTo(path, kUserLensFileLimit), path.substr(path.rfind('/') + 1));
    } catch (const std::exception& e) {
      base::Logf("lens database: %v", std::string_view(e.what()));
    }
  }
  return int(db.Lenses.size() - before);
}

MergedLenses LensService::lenses() {
  std::shared_ptr<const lensdb::DB> base;
  std::string baseErr;
  try {
    // Failing to get the base is not the end here: an earlier merge or the user's own files may
    // still serve. The text is kept for the messages below.
    base = lensBase();
  } catch (const std::exception& e) {
    baseErr = e.what();
  }
  const std::string sig = userLensSig();
  // A merge made without a base keeps the count of that moment, such as 0. The first base loaded
  // later raises it to 1, so the next call merges again.
  uint64_t loads = 0;
  {
    std::lock_guard l(stateMu_);
    loads = baseLoads_;
    // Keyed by the user files and the base's identity, so a base loaded
    // anew rebuilds it; while no base can be had, the last merge serves.
    if (merged_ && mergedSig_ == sig && (!base || mergedLoads_ == loads)) return {merged_, mergedText_};
  }
  // The user's files go into a database of their own, so that they can be counted apart from the
  // base. The base is shared with other threads as const, hence the copy that receives both.
  lensdb::DB user;
  const int added = addUserLenses(user);
  auto merged = std::make_shared<lensdb::DB>();
  if (base) *merged = *base;
  for (const auto& l : user.Lenses) merged->Put(l);
  const std::string dir = userLensDir();
  std::string text;
  if (base) {
    base::Time d;
    {
      std::lock_guard l(stateMu_);
      d = baseDate_;
    }
    d = d.Local();
    text = base::Sprintf("lensfun database (%04d-%02d-%02d), %d lenses", d.Year(), d.Month(), d.Day(),
                         int64_t(base->Lenses.size()));
    if (added > 0) text += base::Sprintf(", and %d of your own from %s", added, dir);
  } else if (added > 0) {
    text = base::Sprintf("%d lenses from %s (lensfun's database couldn't be downloaded: %v)", added, dir, baseErr);
  } else {
    throw base::Errorf("couldn't get the lens database (%v); put lensfun XML files in %s to use your own", baseErr,
                       dir);
  }
  // The merging above ran without the lock. Two requests may do it at once; each returns its own
  // result and the later one is kept.
  std::lock_guard l(stateMu_);
  merged_ = merged;
  mergedSig_ = sig;
  mergedLoads_ = loads;
  mergedText_ = text;
  return {merged, text};
}

// ----- Lens records -----

std::shared_ptr<neg::Lens> LensService::resolveLens(const LensReq& req) {
  std::shared_ptr<neg::Lens> out;
  if (!req.ID.empty()) {
    MergedLenses m = lenses();
    lensdb::LensPtr l = m.db->ByID(req.ID);
    if (!l) throw base::Error("no such lens in the database");
    out = std::make_shared<neg::Lens>(l->Profile(req.Focal, req.Aperture));
  } else {
    out = std::make_shared<neg::Lens>();
    out->Maker = std::string(base::TrimSpace(req.Maker));
    out->Model = std::string(base::TrimSpace(req.Model));
    out->Focal = req.Focal;
    out->Aperture = req.Aperture;
    // A hand-made record needs a name or a manual distortion or vignetting value. VigAmount or the
    // switches alone are not enough.
    if (out->Maker.empty() && out->Model.empty() && req.ManualDist == 0 && req.ManualVig == 0) {
      throw base::Error("choose a lens, or enter its name or a manual correction");
    }
  }
  // Set after both branches, so the user's own corrections and switches also apply on top of a
  // database profile.
  out->ManualDist = req.ManualDist;
  out->ManualVig = req.ManualVig;
  out->VigAmount = req.VigAmount;
  out->NoDist = req.NoDist;
  out->NoTCA = req.NoTCA;
  out->NoVig = req.NoVig;
  out->Off = req.Off;
  return out;
}

LensPtr LensService::lensForRoll(const LensPtr& lens, const std::string& rollId) const {
  if (!lens) return nullptr;
  // With no roll, or one that isn't found, the same record comes back unchanged. A null lens stays
  // null, which applyLens relies on when it clears lenses.
  auto roll = rollId.empty() ? std::nullopt : a_.Lib->Roll(rollId);
  if (!roll) return lens;
  // Copied because the record may be shared with other frames, whose rolls can have another
  // format. An unknown format sets the size to 0 by 0.
  auto copy = std::make_shared<neg::Lens>(*lens);
  auto [w, h] = formatMM(roll->format);
  copy->FrameMM = {w, h};
  return copy;
}

int LensService::applyLens(const LensPtr& lens, const std::vector<std::string>& frameIds, const std::string& rollId) {
  std::vector<std::string> ids = frameIds;
  if (!rollId.empty()) {
    LensPtr forRoll = lensForRoll(lens, rollId);
    a_.Lib->UpdateRoll(rollId, [&](library::Roll& r) { r.defaults.Lens = forRoll; });
    for (const auto& f : a_.Lib->Frames(rollId, false, 0, "", "")) ids.push_back(f.id);
  }
  // A frame may be named in the request and also belong to the roll; it is then updated and
  // counted once.
  std::set<std::string> done;
  int count = 0;
  for (const auto& id : ids) {
    if (!done.insert(id).second) continue;
    auto f = a_.Lib->Frame(id);
    if (!f) continue;
    // The listed frames can come from different rolls, so the frame size is worked out for each
    // one anew.
    LensPtr mine = lensForRoll(lens, f->rollId);
    try {
      a_.Lib->UpdateFrame(id, [&](library::Frame& fr) {
        neg::Params& p = fr.params;
        p.Lens = mine;
        // A lens needs to know where the picture lies. A missing gate is taken from the crop, or
        // is the whole image if nothing is cropped; a gate already set is kept. Clearing the lens
        // leaves the gate alone.
        if (mine && !(p.Gate.W > 0 && p.Gate.H > 0)) {
          p.Gate = p.Crop.Full() ? imgproc::Rect{0, 0, 1, 1} : p.Crop;
        }
        return false;
      });
      ++count;
    } catch (const base::Error& e) {
      // A frame deleted meanwhile is not counted.
      if (!base::Is(e, library::ErrNoSuchFrame)) throw;
    }
  }
  return count;
}

// ----- Focal-length estimation -----

FocalResult LensService::estimateFocal(const lensdb::DB& db, const std::string& frameId) {
  FocalResult res;
  res.Frame = frameId;
  auto f = a_.Lib->Frame(frameId);
  if (!f) {
    res.Note = "no such frame";
    return res;
  }
  res.Index = f->index;
  // Kept as the state the measurement started from. It supplies the user's settings below and is
  // compared with the stored lens before anything is replaced.
  const LensPtr was = f->params.Lens;
  if (!was) {
    res.Note = "no lens chosen";
    return res;
  }
  lensdb::LensPtr l = dbLens(db, was.get());
  if (!l) {
    res.Note = "the lens has no profile in the database";
    return res;
  }
  // A prime has equal ends and leaves no range to search.
  if (!(l->FocalMax > l->FocalMin)) {
    res.Note = "a prime lens: nothing to estimate";
    return res;
  }
  if (!l->HasDist) {
    res.Note = "the lens's profile has no distortion data to measure with";
    return res;
  }
  // Either a gate or a real crop is enough to tell the picture from its surroundings.
  if (!(f->params.Gate.W > 0) && f->params.Crop.Full()) {
    res.Note = "analyse the frame first (Auto), so Pelorin AI knows where the picture is";
    return res;
  }
  // Aperture and frame size come from the present lens, so the candidates differ by focal length
  // alone.
  const auto ladder = focalLadder(*l, was->Aperture, was->FrameMM);
  imgproc::RGBPtr proxy;
  try {
    proxy = a_.Cache().Proxy(*f).first;
  } catch (const base::Error& e) {
    res.Note = e.what();
    return res;
  }
  // An estimate function in the options takes the place of neg::EstimateFocal and gets the same
  // arguments.
  auto [est, ok] = opt_.estimate ? opt_.estimate(proxy, ladder, f->params) : neg::EstimateFocal(proxy, ladder, f->params);
  res.Lines = est.Lines;
  if (!ok) {
    res.Focal = was->Focal;
    // runEstimates counts these frames by the start of this text, so the two must be changed
    // together.
    res.Note = "no clear straight lines to measure";
    if (was->Focal > 0) res.Note += base::Sprintf(": kept %.0f mm", was->Focal);
    return res;
  }
  res.Lo = est.Lo;
  res.Hi = est.Hi;
  double chosen = est.Focal;
  // A focal length that agrees with the measured range, give or take 0.5 mm, is kept over the
  // estimate. With a range of 48 to 52, a present 47.6 stays, while 47.4 gives way to the
  // estimated value.
  if (was->Focal > 0 && was->Focal >= est.Lo - 0.5 && was->Focal <= est.Hi + 0.5) chosen = was->Focal;
  // The profile is made anew for the chosen focal length, so the user's settings must be carried
  // over one by one. A new setting on neg::Lens has to be added here and in resolveLens.
  auto next = std::make_shared<neg::Lens>(l->Profile(chosen, was->Aperture));
  next->FrameMM = was->FrameMM;
  next->Off = was->Off;
  next->NoDist = was->NoDist;
  next->NoTCA = was->NoTCA;
  next->NoVig = was->NoVig;
  next->VigAmount = was->VigAmount;
  next->ManualDist = was->ManualDist;
  next->ManualVig = was->ManualVig;
  next->FocalNote = "estimated from the frame: " + est.String();
  bool stored = false;
  try {
    a_.Lib->UpdateFrame(frameId, [&](library::Frame& fr) {
      // Compared field by field under the library's lock: a lens the user
      // changed while this measured is never overwritten.
      if (fr.params.Lens && *fr.params.Lens == *was) {
        fr.params.Lens = next;
        stored = true;
      }
      return false;
    });
  } catch (const base::Error& e) {
    if (!base::Is(e, library::ErrNoSuchFrame)) throw;
  }
  if (!stored) {
    res.Note = "the lens was changed while measuring: left as it is";
    return res;
  }
  res.Focal = chosen;
  // An exact comparison is enough, because a kept focal length was copied from the old record
  // unchanged.
  res.Changed = chosen != was->Focal;
  res.Note = est.String();
  return res;
}

// ----- Routes -----

namespace {

struct LensList {
  std::vector<lensdb::LensPtr> lenses;
  std::vector<lensdb::Count> makers, mounts;
  std::string source, userDir;
  static const json::Record<LensList>& JSONRecord() {
    static const json::Record<LensList> r("LensList", {
        json::Field("lenses", &LensList::lenses, json::NeverNull),
        json::Field("makers", &LensList::makers, json::NeverNull),
        json::Field("mounts", &LensList::mounts, json::NeverNull),
        json::Field("source", &LensList::source),
        json::Field("userDir", &LensList::userDir),
    });
    return r;
  }
};

// After clearing, lens is null and frames tells how many frames were updated.
struct ApplyReply {
  int64_t frames = 0;
  LensPtr lens;
  static const json::Record<ApplyReply>& JSONRecord() {
    static const json::Record<ApplyReply> r("ApplyReply", {
        json::Field("frames", &ApplyReply::frames),
        json::Field("lens", &ApplyReply::lens),
    });
    return r;
  }
};

struct EstimateReq {
  std::vector<std::string> frames;
  std::string roll;
  std::vector<std::string> except;
  static const json::Record<EstimateReq>& JSONRecord() {
    static const json::Record<EstimateReq> r("EstimateReq", {
        json::Field("frames", &EstimateReq::frames),
        json::Field("roll", &EstimateReq::roll),
        json::Field("except", &EstimateReq::except),
    });
    return r;
  }
};

struct Results {
  std::vector<FocalResult> results;
  static const json::Record<Results>& JSONRecord() {
    static const json::Record<Results> r("Results", {json::Field("results", &Results::results)});
    return r;
  }
};

struct JobReply {
  int64_t job = 0;
  static const json::Record<JobReply>& JSONRecord() {
    static const json::Record<JobReply> r("JobReply", {json::Field("job", &JobReply::job)});
    return r;
  }
};

// On false the 400 reply has already been written, so the handler must return without writing
// another.
template <class T>
bool decode(http::Request& r, http::Reply& w, T& dst) {
  try {
    readBody(r, dst);
  } catch (const base::Error& e) {
    fail(w, 400, e);
    return false;
  }
  return true;
}

// The estimate job's thread body.
void runEstimates(App& a, LensService& svc, const std::shared_ptr<Job>& job,
                  const std::shared_ptr<const lensdb::DB>& db, const std::vector<std::string>& ids) {
  int estimated = 0, noLines = 0, skipped = 0;
  try {
    // Progress is reported after each frame, with its note as a line of output, so the list grows
    // while the job runs.
    for (size_t i = 0; i < ids.size(); ++i) {
      FocalResult r = svc.estimateFocal(*db, ids[i]);
      if (r.Lo > 0) {
        ++estimated;
      } else if (r.Note.starts_with("no clear straight lines")) {
        ++noLines;
      } else {
        ++skipped;
      }
      a.Jobs().update(job, [&](Job& j) {
        j.done = int64_t(i + 1);
        j.output.push_back(base::Sprintf("#%d: %s", r.Index, r.Note));
      });
    }
  } catch (const std::exception& e) {
    // An exception ends the whole run, but the job must still be marked finished with its error,
    // or it would look as if it were running on.
    base::Logf("focal estimate: panic: %v", std::string_view(e.what()));
    std::string text = std::string("internal error: ") + e.what();
    a.Jobs().update(job, [&](Job& j) {
      j.error = text;
      j.finished = true;
    });
    return;
  }
  // For 12 frames with 9 measured, 2 without lines and 1 without a lens, the title ends "9
  // estimated, 2 without clear straight lines (kept as they were), 1 skipped (see the list)".
  std::string title = base::Sprintf("Focal lengths: %d estimated, %d without clear straight lines (kept as they were)",
                                    estimated, noLines);
  if (skipped > 0) title += base::Sprintf(", %d skipped (see the list)", skipped);
  a.Jobs().update(job, [&](Job& j) {
    j.finished = true;
    j.title = title;
  });
}

}  // namespace

void lensRoutes(App& a, const Handle& handle) {
  // One service for all the lens routes, so they share its databases and locks. Each handler's
  // copy of the pointer keeps it alive.
  auto svc = std::make_shared<LensService>(a, a.lensOptions());

  handle("GET /api/lenses", [&a, svc](http::Reply& w, http::Request& r) {
    MergedLenses m;
    try {
      m = svc->lenses();
    } catch (const base::Error& e) {
      return fail(w, 502, e);
    }
    size_t limit = 40;
    // A limit that is missing, not a number or outside 1 to 1000 falls back to 40 without an
    // error.
    if (auto n = base::Atoi(r.Query("limit")); n && *n >= 1 && *n <= 1000) limit = size_t(*n);
    const std::string maker = r.Query("maker");
    LensList out;
    out.lenses = m.db->Find(r.Query("q"), maker, r.Query("mount"), limit);
    std::tie(out.makers, out.mounts) = m.db->Facets(maker);
    out.source = m.text;
    out.userDir = svc->userLensDir();
    (void)a;
    writeJSON(w, out);
  });

  handle("POST /api/lenses/profile", [&a, svc](http::Reply& w, http::Request& r) {
    LensReq req;
    if (!decode(r, w, req)) return;
    std::shared_ptr<neg::Lens> lens;
    try {
      lens = svc->resolveLens(req);
    } catch (const base::Error& e) {
      return fail(w, 400, e);
    }
    std::string roll = req.Roll;
    // Without a roll in the request the first frame's roll is used, so the preview has the frame
    // size that applyLens would store for that frame.
    if (roll.empty() && !req.Frames.empty()) {
      if (auto f = a.Lib->Frame(req.Frames.front())) roll = f->rollId;
    }
    LensPtr out = svc->lensForRoll(lens, roll);
    writeJSON(w, *out);
  });

  handle("POST /api/lenses/apply", [svc](http::Reply& w, http::Request& r) {
    LensReq req;
    if (!decode(r, w, req)) return;
    if (req.Frames.empty() && req.Roll.empty()) return fail(w, 400, kSayWhich);
    LensPtr lens;
    // When clearing, lens stays null and the rest of the request's lens fields are not looked at.
    if (!req.Clear) {
      try {
        lens = svc->resolveLens(req);
      } catch (const base::Error& e) {
        return fail(w, 400, e);
      }
    }
    ApplyReply out;
    try {
      out.frames = svc->applyLens(lens, req.Frames, req.Roll);
    } catch (const base::Error& e) {
      return fail(w, 404, e);
    }
    // The frame size in the reply comes from the named roll. With frames alone the record goes
    // back as it was resolved, though each frame was stored with its own roll's size.
    out.lens = svc->lensForRoll(lens, req.Roll);
    writeJSON(w, out);
  });

  handle("POST /api/lenses/estimate", [&a, svc](http::Reply& w, http::Request& r) {
    EstimateReq req;
    if (!decode(r, w, req)) return;
    const auto ids = frameList(a, req.frames, req.roll, req.except);
    // Also reached when the roll has no frames or except takes them all out.
    if (ids.empty()) return fail(w, 400, kSayWhich);
    MergedLenses m;
    try {
      m = svc->lenses();
    } catch (const base::Error& e) {
      return fail(w, 502, e);
    }
    // A single frame is measured within the request and its result returned. More than one would
    // hold the reply up, so they go to a job whose id is returned instead.
    if (ids.size() == 1) {
      writeJSON(w, Results{{svc->estimateFocal(*m.db, ids.front())}});
      return;
    }
    auto job = a.Jobs().add("lens", base::Sprintf("Estimating focal lengths of %d frames", int64_t(ids.size())),
                            int64_t(ids.size()));
    a.Jobs().update(job, [](Job&) {});
    // The thread outlives this request, so it owns copies of the ids and the shared pointers.
    // Holding m.db keeps this merge alive even if lenses() replaces it meanwhile. The app is held
    // by reference and must outlast the thread.
    a.spawn([&a, svc, job, db = m.db, ids] { runEstimates(a, *svc, job, db, ids); });
    writeJSON(w, JobReply{job->id});
  });
}

}  // namespace pelorin::server
