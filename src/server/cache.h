// The decoded-image cache and the frame pipeline: every server-side picture
// of a frame comes through here.
//
// A frame's source files are decoded into one linear picture (working size,
// a 4096-pixel long edge, unless full resolution is asked for), the roll's
// flat field is divided out, bracketed exposures are merged and grain is
// reduced when the recipe asks for it. From that the 2000-pixel proxy is
// built, kept in memory (at most 12 proxies, least recently used leave
// first) and written as a half-float file, cache/<frame id>/proxy-S-F.kvh
// (S the frame's "srcRev", F its roll's "flatRev"). Thumbnails
// (thumb-R-proxy-S-F.jpg, R the frame's "rev") and JPEG renders are made
// from the proxy.
//
// The library reuses the ids of deleted frames, so every in-memory entry
// (proxy, capture metadata, flat field) remembers the frame's "captured"
// time (the roll's "created" for flat fields); an entry whose time differs
// from the record asked about is a miss.
//
// Concurrency: every member may be called from any thread at once. mu_
// guards the maps and the list only and is never held during picture work,
// file access or library calls. Each cache key has its own build lock, so
// two threads asking for one proxy decode it once while different frames
// build in parallel. Source decodes take one of two process-wide decode
// slots (per Cache object) from the originals' preparation on; the slot is
// given back on every way out. Inside a slot each decoder also reserves its
// memory from the process's decode budget (imgproc/budget.h) and waits
// while other decodes hold too much of it: ingest workers, the export
// loader and request threads alike. Request threads wait too, as they
// already do for a slot or a build lock: whoever holds decode memory is a
// decode that ends by itself, and a busy refusal would leave a thumbnail
// or preview broken with nothing to retry it. Only a source that could
// never fit is refused, with its size.
//
// Ownership: the Cache refers to the Library it was made with, which must
// outlive it. Pictures it hands out are shared and read-only.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "imgproc/bracket.h"
#include "imgproc/dust.h"
#include "imgproc/flat.h"
#include "imgproc/image.h"
#include "imgproc/load.h"
#include "library/library.h"
#include "library/records.h"
#include "neg/analyze.h"
#include "neg/recipe.h"
#include "server/services.h"
#include "server/standins.h"

namespace pelorin::server {

// What the pipeline asks of the library's neighbours besides the picture
// services. Empty members take the real ones. Each may be called from
// several threads at once.
struct CacheHooks {
  // Makes the frame's originals available (throws the first failure); the
  // App sets its needRaw; when empty, records the use and expands a packed
  // roll.
  std::function<void(library::Library&, const library::Frame&)> needRaw;
  // The cached full-resolution dust mask of the frame under the recipe,
  // scaled down to w x h, or none; the dust-mask cache's fullDustAt once it
  // is wired in (none when empty).
  std::function<std::optional<std::vector<uint8_t>>(int64_t w, int64_t h, const library::Frame&,
                                                    const neg::Params&)>
      fullDustAt;
};

// A name's extension: the part from its last dot, provided no slash follows
// that dot ("a/b.c/d" and "abc" have none: ""). The case is kept as given.
std::string_view extOf(std::string_view name);
// Whether the name's extension (extOf) is a camera raw one, any case.
bool isRawExt(std::string_view name);
// The camera raw extensions, lower case with their dot, in the order
// isRawExt and the source-file groups use them.
std::span<const std::string_view> rawExtensions();
// Whether every name ends in ".jpg" or ".jpeg" (any case).
bool allJPEG(const std::vector<library::FileRef>& files);
// The frame's source files: its "files" of the first non-empty group of
// camera raw, TIFF, HEIF, JPEG and PNG, in the frame's order.
std::vector<library::FileRef> sourceFiles(const library::Frame& f);
// Merges exposures taken at the offsets evs (stops). Throws "merge:
// exposures differ in size (%dx%d vs %dx%d)" unless all have the first's
// size; pics and evs must have the same, non-zero length.
imgproc::RGBPtr mergeExposures(const std::vector<imgproc::RGBPtr>& pics, const std::vector<double>& evs);
// The empty metadata: all zero, the identity camera matrix.
imgproc::Meta emptyMeta();

// The slide advice of an analysis without a light reference.
extern const char* const kSlideAdvice;

class Cache final : public ImageCache {
 public:
  static constexpr size_t kProxies = 12;
  static constexpr int kDecodeSlots = 2;
  static constexpr int kWorkEdge = 4096;
  static constexpr int kProxyEdge = 2000;
  static constexpr int kThumbEdge = 480;

  // svc's empty members take the real services, hooks' the real hooks.
  explicit Cache(library::Library& lib, Services svc = RealServices(), CacheHooks hooks = {});
  ~Cache() override;
  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;

  size_t Len() override;

  // ----- The memory cache -----

  // The picture under key when it was stored for the same captured time; a
  // hit moves it to the front.
  imgproc::RGBPtr get(const std::string& key, const base::Time& captured);
  // Stores pic under key at the front; drops the least recently used
  // entries beyond 12.
  void put(const std::string& key, const base::Time& captured, imgproc::RGBPtr pic);
  // The key's build lock, locked. Build locks are never removed.
  std::unique_lock<std::mutex> lock(const std::string& key);

  // ----- The pipeline -----

  // The roll's flat field, or null (no roll, no "hasFlat", or gain.bin
  // does not load; a failed load is tried again next time).
  std::shared_ptr<const imgproc::Flat> flat(const std::string& rollId);
  // "proxy-%d-%d": srcRev and the roll's flatRev (0 without the roll).
  std::string proxyKey(const library::Frame& f);
  // The decoded source (long edge at most 4096 unless full), flat field
  // applied where it belongs. Throws.
  imgproc::Loaded loadSourceRaw(bool full, const library::Frame& f);
  // loadSourceRaw plus grain reduction when the recipe's grain is above 0.
  imgproc::Loaded loadSource(bool full, const library::Frame& f);
  // loadSource(false, f) fitted to a long edge of kProxyEdge, bit for bit,
  // and the size of the picture loadSource gave (LoadW x LoadH). One source
  // file that needs neither the flat field nor grain reduction is loaded
  // straight at the smaller size, so a TIFF scan is never held at the
  // working size. Throws as loadSource.
  imgproc::FittedLoad loadProxySource(const library::Frame& f);
  // The frame's proxy (long edge at most 2000, dust-healed when the recipe
  // asks) and its capture metadata. Throws.
  std::pair<imgproc::RGBPtr, imgproc::Meta> Proxy(const library::Frame& f);
  // The frame's capture metadata (never none; read once per frame).
  imgproc::Meta metaFor(const library::Frame& f);
  // The metadata of a camera raw file without its pixels (full size 0);
  // throws the read's or the decoder's error.
  imgproc::Meta readRawMeta(const std::string& path);
  // The recipe's light reference for slides; three zeros when it does not
  // apply.
  std::array<float, 3> slideLight(const imgproc::Meta* m, const library::Frame& f);
  // Analyses the frame's proxy and stores the result into its record.
  // Throws "no such frame" for an unknown id.
  // Without switches the analysis runs with its start values.
  void analyzeWith(const std::string& frameId, bool keepBase, bool keepGeom,
                   const std::optional<neg::AnalysisSwitches>& sw);
  // The recipe a render of the frame's proxy uses: a copy of the frame's,
  // analysed on the proxy (with the light reference and camera model set)
  // when it has no levels, sharpening 0.
  neg::Params renderRecipe(const imgproc::RGBPtr& proxy, const imgproc::Meta& meta, const library::Frame& f);
  // The frame rendered as a JPEG of quality 88 with that long edge in that
  // colour space ("srgb" when unknown).
  std::string RenderJPEG(int longEdge, const std::string& colourSpace, const library::Frame& f);
  // The frame's 480-pixel sRGB thumbnail JPEG.
  std::string Thumb(const library::Frame& f);

  // Decodes running now and the most at once so far (tests).
  int decodesRunning();
  int decodesPeak();

 private:
  struct Item {
    std::string key;
    base::Time captured;
    imgproc::RGBPtr img;
  };
  struct FlatEntry {
    base::Time created;
    std::shared_ptr<const imgproc::Flat> flat;
  };
  struct MetaEntry {
    base::Time captured;
    imgproc::Meta meta;
  };
  class Slot;

  // loadSourceRaw, with edge > 0 fitted to that long edge as loadProxySource
  // describes.
  imgproc::FittedLoad decodeSource(bool full, const library::Frame& f, int edge);
  void fillSize(const library::Frame& f, int w, int h, const imgproc::Meta& m);

  library::Library& lib_;
  Services svc_;
  CacheHooks hooks_;

  std::mutex mu_;
  std::list<Item> lru_;
  std::map<std::string, std::list<Item>::iterator> items_;
  std::map<std::string, FlatEntry> flats_;
  std::map<std::string, MetaEntry> meta_;
  std::map<std::string, std::unique_ptr<std::mutex>> building_;

  std::mutex semMu_;
  std::condition_variable semCv_;
  int running_ = 0;
  int peak_ = 0;
};

}  // namespace pelorin::server
