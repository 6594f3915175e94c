/*
 * Turns a frame's source files into a small proxy picture, and derives the analysis, rendered
 * JPEGs and thumbnails from it. Proxy is the centre: it looks in memory, then on disk, and only
 * then decodes, under a lock per key so that one thread builds while the others wait. Decodes also
 * compete for a fixed number of slots. mu_ guards the in-memory maps and the LRU list, semMu_
 * guards the slot counters, and neither is held during slow work. Entries in memory carry the
 * capture or creation time, so a reused id doesn't bring back an old picture.
 */
#include "server/cache.h"

#include <dirent.h>
#include <unistd.h>

#include <cmath>
#include <utility>

#include "backup/calservices.h"
#include "base/file.h"
#include "base/format.h"
#include "base/log.h"
#include "base/lower.h"
#include "base/sink.h"
#include "imgproc/encode.h"
#include "imgproc/half.h"
#include "neg/analyze.h"
#include "neg/diagnose.h"
#include "neg/render.h"

namespace pelorin::server {

// analyzeWith adds this to the diagnostics of a slide that was analysed without a usable light
// reference.
const char* const kSlideAdvice =
    "Slide white is guessed from the brightest part of the frame. Shoot a flat-field (empty holder, raw, not "
    "clipped) for this roll so slides use the light's true colour \u2014 sunsets and skies stay as shot.";

namespace {

// extOf lower-cased.
std::string lowerExt(std::string_view name) { return base::ToLower(extOf(name)); }

// Compares exactly, so ext must already be lower-case and include its dot; an empty one matches
// nothing.
bool inList(const std::string& ext, std::span<const std::string_view> list) {
  for (auto e : list)
    if (ext == e) return true;
  return false;
}

constexpr std::string_view kRawExts[] = {".arw", ".cr2", ".cr3", ".dng", ".nef", ".orf", ".raf", ".rw2"};
constexpr std::string_view kTIFFExts[] = {".tif", ".tiff"};
constexpr std::string_view kHEIFExts[] = {".hif", ".heic", ".heif"};
constexpr std::string_view kStdExts[] = {".jpg", ".jpeg", ".png"};

// Removes the files of dir whose names start with prefix and end with
// suffix. Failures are ignored: the caller writes a new file anyway.
void removeMatching(const std::string& dir, std::string_view prefix, std::string_view suffix) {
  DIR* d = opendir(dir.c_str());
  if (!d) return;
  // Names are collected first and unlinked after the directory is closed, because readdir's
  // results are unspecified for entries removed during the walk.
  std::vector<std::string> doomed;
  while (dirent* e = readdir(d)) {
    std::string_view n = e->d_name;
    // The length test keeps prefix and suffix from sharing characters and the subtraction below
    // from wrapping: "thumb-" with ".jpg" needs at least 10 characters.
    if (n.size() >= prefix.size() + suffix.size() && n.substr(0, prefix.size()) == prefix &&
        n.substr(n.size() - suffix.size()) == suffix)
      doomed.emplace_back(n);
  }
  closedir(d);
  for (const auto& n : doomed) ::unlink((dir + "/" + n).c_str());
}

// Replaces every file of dir matching prefix*suffix by name/bytes, written
// atomically under a temporary name of its own (two ingest workers or a
// thumbnail request may write the same frame at once). Failures are ignored.
void replaceFile(const std::string& dir, std::string_view prefix, std::string_view suffix, const std::string& name,
                 std::string_view bytes) {
  try {
    base::MkdirAll(dir, 0755);
    // The old files go first, so after a failed write the next request finds no stale picture and
    // builds it again.
    removeMatching(dir, prefix, suffix);
    base::WriteFileAtomic(dir + "/" + name, bytes, 0644, 0755, base::TempName::Unique);
  } catch (const base::Error&) {
  }
}

// A missing file and an unreadable one look the same to the callers: both are a cache miss.
std::optional<std::string> tryRead(const std::string& path) {
  try {
    return base::ReadFile(path);
  } catch (const base::Error&) {
    return std::nullopt;
  }
}

// No calibration at all counts as well, so an analysis may fill in an empty one.
bool lookIsNeural(const std::shared_ptr<const neg::Calibration>& c) {
  return !c || c->FromFrame == "auto-look";
}

}  // namespace

// The dot must come after the last slash: "x/a.CR2" gives ".CR2", "a.b/c" gives nothing. The
// result is a view into name and is valid only as long as name's characters are.
std::string_view extOf(std::string_view name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || name.find('/', dot) != std::string_view::npos) return {};
  return name.substr(dot);
}

bool isRawExt(std::string_view name) { return inList(lowerExt(name), kRawExts); }

std::span<const std::string_view> rawExtensions() { return kRawExts; }

// An empty list gives true, so callers that need files must check the size themselves.
bool allJPEG(const std::vector<library::FileRef>& files) {
  for (const auto& f : files) {
    const std::string low = base::ToLower(f.name);
    const bool jpg = (low.size() >= 4 && low.ends_with(".jpg")) || (low.size() >= 5 && low.ends_with(".jpeg"));
    if (!jpg) return false;
  }
  return true;
}

// The first group with a match wins outright: a frame with a .cr3 and a .jpg yields only the .cr3.
// Files keep the frame's order, which matters because metaFor and slideLight read the first one.
std::vector<library::FileRef> sourceFiles(const library::Frame& f) {
  const std::span<const std::string_view> groups[] = {kRawExts, kTIFFExts, kHEIFExts, kStdExts};
  for (const auto& g : groups) {
    std::vector<library::FileRef> out;
    for (const auto& file : f.files)
      if (inList(lowerExt(file.name), g)) out.push_back(file);
    if (!out.empty()) return out;
  }
  return {};
}

// Each sample is divided by 2^ev to bring it to the level of ev 0, then averaged by weight. With
// 0.2 at ev 0 (weight 1) and 0.8 at ev 2 (weight 3), the second scales to 0.2 and the mean is 0.2.
// An empty pics or too few evs throws from at().
imgproc::RGBPtr mergeExposures(const std::vector<imgproc::RGBPtr>& pics, const std::vector<double>& evs) {
  const imgproc::RGB& first = *pics.at(0);
  for (const auto& p : pics)
    if (p->W != first.W || p->H != first.H)
      throw base::Errorf("merge: exposures differ in size (%dx%d vs %dx%d)", p->W, p->H, first.W, first.H);
  auto out = imgproc::NewRGBUninit(first.W, first.H);
  std::vector<float> scale(pics.size()), boost(pics.size());
  for (size_t k = 0; k < pics.size(); k++) {
    scale[k] = static_cast<float>(std::exp2(-evs.at(k)));
    boost[k] = evs[k] > 0 ? static_cast<float>(evs[k] + 1) : 1.0f;
  }
  const size_t row = static_cast<size_t>(first.W) * 3;
  imgproc::ParallelRows(first.H, [&](int y0, int y1) {
    for (size_t i = static_cast<size_t>(y0) * row; i < static_cast<size_t>(y1) * row; i++) {
      float sum = 0, weight = 0;
      for (size_t k = 0; k < pics.size(); k++) {
        const float v = pics[k]->Pix[i];
        // Near clipping a sample hardly counts; a longer exposure weighs more.
        const float g = v > 0.92f ? 0.0001f : boost[k];
        sum += v * scale[k] * g;
        weight += g;
      }
      out->Pix[i] = sum / weight;
    }
  });
  return out;
}

// The identity matrix leaves colours as they are; this stands in when no metadata could be read.
imgproc::Meta emptyMeta() {
  imgproc::Meta m;
  m.CamToSRGB = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  return m;
}

// One of the decode slots, held for the object's life.
class Cache::Slot {
 public:
  // Blocks until a slot is free. A thread that already holds one must not ask for another: if all
  // holders did so, none would ever wake.
  explicit Slot(Cache& c) : c_(c) {
    std::unique_lock l(c_.semMu_);
    c_.semCv_.wait(l, [&] { return c_.running_ < kDecodeSlots; });
    c_.running_++;
    if (c_.running_ > c_.peak_) c_.peak_ = c_.running_;
  }
  ~Slot() {
    {
      std::lock_guard l(c_.semMu_);
      c_.running_--;
    }
    // Notified after the mutex is released, so the woken thread can take it at once. One slot came
    // free, so waking one waiter is enough.
    c_.semCv_.notify_one();
  }
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;

 private:
  Cache& c_;
};

Cache::Cache(library::Library& lib, Services svc, CacheHooks hooks)
    : lib_(lib), svc_(std::move(svc)), hooks_(std::move(hooks)) {
  // Each empty service is filled in separately, so a caller can replace a single one and keep the
  // real rest.
  const Services& real = RealServices();
  if (!svc_.load) svc_.load = real.load;
  if (!svc_.mergeBracket) svc_.mergeBracket = real.mergeBracket;
  if (!svc_.rawMetadata) svc_.rawMetadata = real.rawMetadata;
  if (!svc_.analyze) svc_.analyze = real.analyze;
  if (!svc_.dustMask) svc_.dustMask = real.dustMask;
  if (!svc_.inpaint) svc_.inpaint = real.inpaint;
  if (!svc_.reduceGrain) svc_.reduceGrain = real.reduceGrain;
  // Without the application (which brings offline frames back too): record
  // the use and expand a packed roll.
  if (!hooks_.needRaw) {
    hooks_.needRaw = [](library::Library& l, const library::Frame& f) {
      l.Touch(f.rollId);
      l.EnsureExpanded(f.rollId);
    };
  }
  // No mask from this hook sends Proxy to the dust search on its own picture.
  if (!hooks_.fullDustAt)
    hooks_.fullDustAt = [](int64_t, int64_t, const library::Frame&, const neg::Params&) {
      return std::optional<std::vector<uint8_t>>();
    };
}

imgproc::Meta Cache::readRawMeta(const std::string& path) { return imgproc::RawMeta(svc_.rawMetadata(path)); }

Cache::~Cache() = default;

size_t Cache::Len() {
  std::lock_guard l(mu_);
  return lru_.size();
}

int Cache::decodesRunning() {
  std::lock_guard l(semMu_);
  return running_;
}

int Cache::decodesPeak() {
  std::lock_guard l(semMu_);
  return peak_;
}

imgproc::RGBPtr Cache::get(const std::string& key, const base::Time& captured) {
  std::lock_guard l(mu_);
  auto it = items_.find(key);
  // A different capture time is a miss, but the entry stays until put overwrites it.
  if (it == items_.end() || !it->second->captured.Equal(captured)) return nullptr;
  // splice moves the list node without copying it, so the iterator kept in items_ stays valid.
  lru_.splice(lru_.begin(), lru_, it->second);
  return it->second->img;
}

void Cache::put(const std::string& key, const base::Time& captured, imgproc::RGBPtr pic) {
  std::lock_guard l(mu_);
  if (auto it = items_.find(key); it != items_.end()) {
    it->second->captured = captured;
    it->second->img = std::move(pic);
    lru_.splice(lru_.begin(), lru_, it->second);
    return;
  }
  lru_.push_front(Item{key, captured, std::move(pic)});
  items_[key] = lru_.begin();
  while (lru_.size() > kProxies) {
    // The map entry goes first because its key is read from the list item that pop_back destroys.
    items_.erase(lru_.back().key);
    lru_.pop_back();
  }
}

// Returns the lock for building one key. mu_ is let go before waiting: the builder needs it in get
// and put, so holding it here would deadlock. Entries must stay in building_, since a waiter has
// only a bare pointer to the mutex.
std::unique_lock<std::mutex> Cache::lock(const std::string& key) {
  std::mutex* m;
  {
    std::lock_guard l(mu_);
    auto& slot = building_[key];
    if (!slot) slot = std::make_unique<std::mutex>();
    m = slot.get();
  }
  return std::unique_lock(*m);
}

std::shared_ptr<const imgproc::Flat> Cache::flat(const std::string& rollId) {
  const auto roll = lib_.Roll(rollId);
  if (!roll || !roll->hasFlat) return nullptr;
  // A new flatRev gives a new key, and the creation time guards against a roll id that is used
  // again.
  const std::string key = base::Sprintf("%s#%d", rollId, roll->flatRev);
  {
    std::lock_guard l(mu_);
    if (auto it = flats_.find(key); it != flats_.end() && it->second.created.Equal(roll->created))
      return it->second.flat;
  }
  std::shared_ptr<const imgproc::Flat> fl;
  // Loaded without mu_, so two threads may both read the file; the later one simply replaces the
  // entry.
  try {
    fl = imgproc::LoadFlat(lib_.FlatDir(rollId) + "/gain.bin");
  } catch (const base::Error&) {
    return nullptr;  // tried again next time
  }
  std::lock_guard l(mu_);
  flats_[key] = FlatEntry{roll->created, fl};
  return fl;
}

// With srcRev 3 and flatRev 2 this is "proxy-3-2", used both in memory and as the file name.
// Grain, dust and flat field are baked into the proxy but only these two numbers are in the key,
// so a changed grain or dust setting shows only once srcRev has been raised.
std::string Cache::proxyKey(const library::Frame& f) {
  const auto roll = lib_.Roll(f.rollId);
  return base::Sprintf("proxy-%d-%d", f.srcRev, roll ? roll->flatRev : int64_t{0});
}

imgproc::Loaded Cache::loadSourceRaw(bool full, const library::Frame& f) { return decodeSource(full, f, 0).Load; }

// Takes one of three ways: a bracket of JPEGs is merged by the service, a single file that needs
// no flat field may be fitted while decoding, and the rest is loaded file by file, merged and
// corrected. An edge of 0 means no fit.
imgproc::FittedLoad Cache::decodeSource(bool full, const library::Frame& f, int edge) {
  // Held until this method returns, so grain reduction and dust removal in the callers run without
  // a slot.
  Slot slot(*this);
  const auto files = sourceFiles(f);
  if (files.empty()) throw base::Errorf("frame %s has no image files", f.id);
  // Must come before the source files are read, because a packed roll has to be expanded first.
  hooks_.needRaw(lib_, f);
  const auto fl = flat(f.rollId);

  // The picture as decoded, or fitted to edge.
  const auto fitted = [&](imgproc::Loaded l) {
    if (edge > 0) return imgproc::FitLoaded(std::move(l), edge);
    return imgproc::FittedLoad{l, l.Picture->W, l.Picture->H};
  };

  if (files.size() > 1 && allJPEG(files)) {
    std::vector<std::string> paths;
    std::vector<double> evs;
    for (const auto& file : files) {
      paths.push_back(lib_.RawPath(f, file.name));
      evs.push_back(file.ev);
    }
    auto merged = svc_.mergeBracket(paths, evs, full ? 0 : kWorkEdge);
    imgproc::RGBPtr pic = full ? merged.Picture : merged.Picture->FitLongEdge(kWorkEdge);
    // A bracket gets the flat field whatever the recipe's mode.
    imgproc::Apply(fl.get(), *pic);
    return fitted(imgproc::Loaded{pic, merged.Info});
  }

  // This way skips the flat field, so it must stay closed to any frame that the Apply further down
  // would change; with a flat, only "pos" frames may pass.
  if (edge > 0 && !full && files.size() == 1 && (!fl || f.params.Mode == "pos")) {
    // Nothing happens to the working-size picture but the fit: the real
    // loader fits while it decodes.
    const auto& file = files[0];
    const std::string path = lib_.RawPath(f, file.name);
    try {
      if (IsRealLoad(svc_.load)) return imgproc::LoadFitted(path, edge);
      return fitted(svc_.load(path, false));
    } catch (const base::Error& e) {
      throw base::Errorf("%s: %w", file.name, e);
    }
  }

  std::vector<imgproc::RGBPtr> pics;
  std::vector<double> evs;
  imgproc::Meta meta;
  for (const auto& file : files) {
    imgproc::Loaded l;
    try {
      l = svc_.load(lib_.RawPath(f, file.name), full);
    } catch (const base::Error& e) {
      throw base::Errorf("%s: %w", file.name, e);
    }
    // The first file's metadata speaks for the whole merged picture.
    if (pics.empty()) meta = l.Info;
    pics.push_back(l.Picture);
    evs.push_back(file.ev);
  }
  imgproc::RGBPtr pic = pics.size() == 1 ? pics[0] : mergeExposures(pics, evs);
  if (!meta.Scanned && f.params.Mode != "pos") imgproc::Apply(fl.get(), *pic);
  return fitted(imgproc::Loaded{pic, meta});
}

imgproc::Loaded Cache::loadSource(bool full, const library::Frame& f) {
  auto l = loadSourceRaw(full, f);
  // A failed reduction is only logged, and the picture is used with its grain.
  if (f.params.Grain > 0 && !svc_.reduceGrain(*l.Picture, f.params.Grain))
    base::Logf("frame %s: grain reduction unavailable", f.id);
  return l;
}

// Grain reduction has to see the working-size picture before it is shrunk, so only frames without
// it can be fitted during the decode.
imgproc::FittedLoad Cache::loadProxySource(const library::Frame& f) {
  if (f.params.Grain <= 0) return decodeSource(false, f, kProxyEdge);
  return imgproc::FitLoaded(loadSource(false, f), kProxyEdge);
}

void Cache::fillSize(const library::Frame& f, int w, int h, const imgproc::Meta& m) {
  if (f.width != 0) return;
  int64_t nw = w, nh = h;
  if (m.FullW > 0) {
    nw = m.FullW;
    nh = m.FullH;
  } else if (m.Raw) {
    // Without a full size in the metadata, a raw decode is taken as half size: 3000 x 2000 is
    // recorded as 6000 x 4000.
    nw = int64_t{2} * w;
    nh = int64_t{2} * h;
  }
  try {
    lib_.UpdateFrame(f.id, [&](library::Frame& r) {
      // Checked again on the live record, since f is a snapshot and another thread may have filled
      // in the size meanwhile.
      if (r.width == 0) {
        r.width = nw;
        r.height = nh;
      }
      return false;
    });
  } catch (const base::Error&) {
    // The frame went away meanwhile; the proxy still answers.
  }
}

// Returns the proxy with its metadata; grain, flat field and dust are already dealt with. A failed
// decode throws and caches nothing, so the next call tries again.
std::pair<imgproc::RGBPtr, imgproc::Meta> Cache::Proxy(const library::Frame& f) {
  const std::string pk = proxyKey(f);
  const std::string key = f.id + "/" + pk;
  if (auto pic = get(key, f.captured)) return {pic, metaFor(f)};

  auto held = lock(key);
  // Another thread may have built the picture while this one waited for the lock.
  if (auto pic = get(key, f.captured)) return {pic, metaFor(f)};

  const std::string dir = lib_.CacheDir(f.id);
  if (auto bytes = tryRead(dir + "/" + pk + ".kvh")) {
    auto [pic, ok] = imgproc::DecodeHalf(*bytes);
    // A file that doesn't decode is treated as a miss and replaced below.
    if (ok) {
      put(key, f.captured, pic);
      return {pic, metaFor(f)};
    }
  }

  imgproc::FittedLoad loaded = loadProxySource(f);
  imgproc::Loaded& src = loaded.Load;
  const int srcW = loaded.LoadW, srcH = loaded.LoadH;
  imgproc::RGBPtr proxy = std::move(src.Picture);

  const auto& dust = f.params.Dust;
  if (dust.Auto || !dust.Spots.empty()) {
    auto full = hooks_.fullDustAt(proxy->W, proxy->H, f, f.params);
    // The hook's mask is asked for at the proxy's size. In "pos" mode it is passed over, and dust
    // is looked for on the proxy itself, as it is when the hook has none.
    if (full && f.params.Mode != "pos") {
      svc_.inpaint(*proxy, *full);
    } else {
      const auto mask = svc_.dustMask(*proxy, dust);
      svc_.inpaint(*proxy, mask);
    }
  }

  replaceFile(dir, "proxy-", ".kvh", pk + ".kvh", imgproc::EncodeHalf(*proxy));
  // Published only after the inpainting, which changes the picture in place, so readers never get
  // one that is still being altered.
  put(key, f.captured, proxy);
  {
    std::lock_guard l(mu_);
    meta_[f.id] = MetaEntry{f.captured, src.Info};
  }
  fillSize(f, srcW, srcH, src.Info);
  return {proxy, src.Info};
}

// Usually answered from what Proxy stored on decoding. Otherwise the raw header is read, but a
// packed roll isn't expanded just for this and gets the empty metadata.
imgproc::Meta Cache::metaFor(const library::Frame& f) {
  {
    std::lock_guard l(mu_);
    if (auto it = meta_.find(f.id); it != meta_.end() && it->second.captured.Equal(f.captured))
      return it->second.meta;
  }
  imgproc::Meta m = emptyMeta();
  const auto files = sourceFiles(f);
  if (!files.empty() && !lib_.Packed(f.rollId) && isRawExt(files[0].name)) {
    try {
      m = readRawMeta(lib_.RawPath(f, files[0].name));
    } catch (const base::Error&) {
      // Unreadable raw metadata: the empty metadata.
    }
  }
  std::lock_guard l(mu_);
  meta_[f.id] = MetaEntry{f.captured, m};
  return m;
}

// Gives the colour of the light behind a slide, scaled to this frame's exposure. All zeros means
// there is no usable reference, which analyzeWith tests through the green value.
std::array<float, 3> Cache::slideLight(const imgproc::Meta* m, const library::Frame& f) {
  const std::array<float, 3> none{};
  if (f.params.Mode != "e6") return none;
  if (!flat(f.rollId)) return none;
  auto [light, err] = imgproc::LoadLight(lib_.FlatDir(f.rollId) + "/light.json");
  if (err) return none;
  if (!(light.Light[1] > 0)) return none;
  // A light measured on raw data doesn't fit a developed picture, nor the reverse; a null m counts
  // as not raw.
  if (light.Raw != (m && m->Raw)) return none;
  const double r = imgproc::RelExposure(m);
  const double e = light.Exposure;
  if (r > 0 && e > 0) {
    const auto files = sourceFiles(f);
    const double ev = files.empty() ? 0 : files[0].ev;
    // A frame with twice the flat's exposure and ev 0 gets factor 2. With ev 1 the factor is 2 / 1
    // / 2 = 1, because merging brings exposures back to the level of ev 0.
    const float factor = static_cast<float>(r / e / std::exp2(ev));
    return {light.Light[0] * factor, light.Light[1] * factor, light.Light[2] * factor};
  }
  // With both exposures unknown the light is used unscaled; with just one known there is no ratio
  // to scale by.
  if (!(r > 0) && !(e > 0)) return light.Light;
  return none;
}

// Works on a copy of the recipe taken before the slow steps and writes back selected fields at the
// end, so other settings the user changes meanwhile survive. Light, camera and calibration are set
// before the analysis because it receives them in p.
void Cache::analyzeWith(const std::string& frameId, bool keepBase, bool keepGeom, const std::optional<neg::AnalysisSwitches>& sw) {
  const auto fr = lib_.Frame(frameId);
  if (!fr) throw base::Error("no such frame");
  const library::Frame& f = *fr;
  auto [proxy, meta] = Proxy(f);

  neg::Params p = f.params;
  if (p.Mode.empty()) {
    p = neg::Defaults(neg::StockByKey("c41"));
  }
  p.LightRef = slideLight(&meta, f);
  p.Camera = meta.Raw ? meta.Model : "";

  // Trimming covers a missing make or model: an empty make with "X" gives "X", and two empty ones
  // give an empty string.
  std::string device = meta.Make + " " + meta.Model;
  while (!device.empty() && device.front() == ' ') device.erase(device.begin());
  while (!device.empty() && device.back() == ' ') device.pop_back();
  const backup::CalResolution res = backup::resolveCal(device, f);
  backup::applyCalRes(p, f.calChain, backup::nodeSlots(), res);

  svc_.analyze(proxy, p, keepBase, keepGeom, sw.value_or(neg::AnalysisSwitches{}));
  if (res.greyCard) {
    const auto& g = *res.greyCard;
    // Runs after the analysis, so the grey card has the last word on white balance.
    p.WB = neg::NeutralWB(p, {g[0], g[1], g[2]});
  }
  // The calibration's flare only fills a gap; a value already in the recipe is kept.
  if (res.flare && p.Flare[0] == 0 && p.Flare[1] == 0 && p.Flare[2] == 0) p.Flare = *res.flare;

  std::vector<std::string> advice = neg::Diagnose(proxy, p);
  if (p.Mode == "e6" && p.LightRef[1] == 0 && !keepBase) advice.push_back(kSlideAdvice);

  const bool hadChain = !f.calChain.empty();
  lib_.UpdateFrame(frameId, [&](library::Frame& r) {
    auto& s = r.params;
    s.Base = p.Base;
    s.DLo = p.DLo;
    s.DHi = p.DHi;
    s.Flare = p.Flare;
    s.Rotate90 = p.Rotate90;
    s.Angle = p.Angle;
    s.Crop = p.Crop;
    s.Gate = p.Gate;
    s.Quad = p.Quad;
    s.FilmArea = p.FilmArea;
    s.AutoEV = p.AutoEV;
    s.AutoBlack = p.AutoBlack;
    s.ScanProfile = p.ScanProfile;
    s.WB = p.WB;
    s.Look = p.Look;
    // A calibration the user chose stays unless the calibration tree
    // decided this run (or an earlier one).
    if (res.calibration || hadChain || (lookIsNeural(p.Calib) && lookIsNeural(s.Calib))) s.Calib = p.Calib;
    r.diagnostics = advice;
    r.calChain = res.nodes;
    r.analyzed = true;
    // A frame without a recipe gets all of p, including the defaults chosen above. It comes last
    // because the Calib test needs the old values in s.
    if (s.Mode.empty()) s = p;
    return false;
  });
}

// Frames without levels are analysed on the spot, keeping the geometry if they were analysed
// before. The result serves this one rendering and isn't saved to the frame.
neg::Params Cache::renderRecipe(const imgproc::RGBPtr& proxy, const imgproc::Meta& meta, const library::Frame& f) {
  neg::Params p = f.params;
  if (!p.HasLevels()) {
    p.LightRef = slideLight(&meta, f);
    p.Camera = meta.Raw ? meta.Model : "";
    svc_.analyze(proxy, p, false, f.analyzed, neg::AnalysisSwitches{});
  }
  p.Sharpen = 0;
  return p;
}

std::string Cache::RenderJPEG(int longEdge, const std::string& colourSpace, const library::Frame& f) {
  auto [proxy, meta] = Proxy(f);
  const neg::Params p = renderRecipe(proxy, meta, f);
  imgproc::RGBPtr out = neg::Render(proxy, &meta, {}, longEdge, false, p);
  auto cs = imgproc::Spaces.find(colourSpace);
  // An unknown colour space name falls back to sRGB instead of failing.
  if (cs == imgproc::Spaces.end()) cs = imgproc::Spaces.find("srgb");
  // The rendered picture is ours alone, so it is converted in place.
  const imgproc::Output o = imgproc::ToOutputInPlace(*out, cs->second);
  std::string bytes;
  base::StringSink sink(bytes);
  o.JPEG(sink, 88);
  return bytes;
}

std::string Cache::Thumb(const library::Frame& f) {
  // An offline frame has only its stored thumbnail; if that can't be read the error goes to the
  // caller, with no attempt to decode.
  if (f.offline) return base::ReadFile(lib_.ThumbDir(f.rollId) + "/" + f.id + ".jpg");
  const std::string dir = lib_.CacheDir(f.id);
  // With rev 7 and proxy key "proxy-3-2" this is "thumb-7-proxy-3-2.jpg", so a change to any of
  // the three numbers makes the old file a miss.
  const std::string name = base::Sprintf("thumb-%d-%s.jpg", f.rev, proxyKey(f));
  if (auto bytes = tryRead(dir + "/" + name)) return *bytes;
  std::string bytes = RenderJPEG(kThumbEdge, "srgb", f);
  // A failed write is ignored, and the caller still gets the rendered bytes.
  replaceFile(dir, "thumb-", ".jpg", name, bytes);
  return bytes;
}

}  // namespace pelorin::server
