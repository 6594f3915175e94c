/*
 * Turns a request for a list of frames into finished image files while a job reports progress. The
 * request is filled up from the configured defaults, then each frame passes through load, render
 * and write, which run side by side and hand over one frame at a time, so few full-size pictures
 * are in memory at once. The frame travels as one exportPrep that gathers source, recipe, sizes
 * and result. An error caught in a stage is stored in it and the later work is skipped, but the
 * frame still reaches the writer, which counts it. Output sizes are checked before the costly
 * render and again before encoding.
 */
#include "server/export.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/file.h"
#include "base/format.h"
#include "base/json.h"
#include "base/memory.h"
#include "base/sink.h"
#include "imgproc/encode.h"
#include "imgproc/meta.h"
#include "imgproc/print.h"
#include "neg/analyze.h"
#include "neg/render.h"
#include "server/app.h"
#include "server/exportmeta.h"

namespace pelorin::server {

namespace json = base::json;

// Built once on first use and shared from then on. The border is left out of the written JSON when
// empty.
const json::Record<ExportRequest>& ExportRequest::JSONRecord() {
  static const json::Record<ExportRequest> r("ExportRequest", {
      json::Field("ids", &ExportRequest::ids),
      json::Field("format", &ExportRequest::format),
      json::Field("colorSpace", &ExportRequest::colorSpace),
      json::Field("longEdge", &ExportRequest::longEdge),
      json::Field("quality", &ExportRequest::quality),
      json::Field("sharpen", &ExportRequest::sharpen),
      json::Field("dir", &ExportRequest::dir),
      json::Field("printW", &ExportRequest::printW),
      json::Field("printH", &ExportRequest::printH),
      json::Field("dpi", &ExportRequest::dpi),
      json::Field("fill", &ExportRequest::fill),
      json::Field("dustOnly", &ExportRequest::dustOnly),
      json::Field("border", &ExportRequest::border, json::OmitEmpty),
  });
  return r;
}

// Fills only what the request leaves open. Negative numbers become 0 first, so a quality of -5
// counts as unset and takes the configured value, while a long edge of 0 simply stays 0.
ExportRequest withDefaults(ExportRequest req, const ExportOptions& opts, const std::string& library,
                           const base::Time& now) {
  req.longEdge = std::max(req.longEdge, 0);
  req.quality = std::max(req.quality, 0);
  if (req.format.empty()) req.format = opts.Format;
  if (req.colorSpace.empty()) req.colorSpace = opts.ColorSpace;
  if (req.quality == 0) req.quality = opts.Quality;
  // Tests for a missing value, not for zero: a request that asks for sharpening 0 keeps it.
  if (!req.sharpen) req.sharpen = opts.Sharpen;
  if (req.dir.empty()) req.dir = opts.Dir;
  // Neither the request nor the configuration names a folder, so one per local day is used, such
  // as "<library>/exports/2024-05-01".
  if (req.dir.empty()) {
    const base::Time t = now.Local();
    req.dir = base::Sprintf("%s/exports/%04d-%02d-%02d", library, t.Year(), t.Month(), t.Day());
  }
  return req;
}

std::shared_ptr<Job> App::Export(const ExportRequest& in) {
  ExportOptions opts;
  std::string library;
  {
    // Held only to copy the settings, which may be changed while the export runs; the job works
    // with this copy throughout.
    std::lock_guard l(cfgMu);
    opts = Cfg.Export;
    library = Cfg.Library;
  }
  auto req = std::make_shared<const ExportRequest>(withDefaults(in, opts, library, Clock().Now()));
  const auto n = static_cast<int64_t>(req->ids.size());
  auto job = Jobs().add("export", base::Sprintf("Export %d frame(s) → %s", n, req->dir), n);
  Jobs().update(job, [](Job&) {});
  // The stages keep a reference to the request, so the shared pointer captured here must live
  // until runExport returns.
  Export([this, job, req] { runExport(Jobs(), job, req->ids, exportStages(*this, *req)); });
  return job;
}

namespace {

// A hand-over of one slot between two stages. put blocks while the slot is
// full; take blocks while it is empty and, after close, answers the item
// still waiting before it reports the end.
class handOver {
 public:
  void put(exportPrep p) {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return !item_; });
    item_ = std::move(p);
    // Both kinds of waiter share one condition variable, hence notify_all: waking a single thread
    // could pick one whose condition is still false.
    cv_.notify_all();
  }
  bool take(exportPrep& out) {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return item_ || closed_; });
    if (!item_) return false;
    out = std::move(*item_);
    // Moving out of the optional leaves it engaged. Without the reset the slot would look full for
    // ever and the next put would never return.
    item_.reset();
    cv_.notify_all();
    return true;
  }
  void close() {
    std::lock_guard l(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  // A snapshot that may be outdated as soon as the lock is released; good enough for the loader,
  // which asks again in a loop.
  bool empty() {
    std::lock_guard l(mu_);
    return !item_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<exportPrep> item_;
  bool closed_ = false;
};

// No picture counts as 0 pixels. One factor is widened before multiplying, so large sides do not
// overflow an int.
int64_t pixelsOf(const imgproc::RGBPtr& p) { return p ? int64_t{p->W} * p->H : 0; }

}  // namespace

// Runs one export to its end: a loader thread, rendering on the calling thread and a writer
// thread. Returns only when both threads have ended, so the stages and ids need to live no longer
// than the call. Frames come out in the order of ids, as each stage handles one at a time.
void runExport(JobList& list, const std::shared_ptr<Job>& job, const std::vector<std::string>& ids,
               const ExportStages& stages) {
  handOver toConverter, toWriter;
  std::mutex doneMu;
  std::condition_variable doneCv;
  bool writerDone = false;

  std::thread loader([&] {
    survive([&] {
      for (const auto& id : ids) {
        std::optional<base::Error> err;
        exportPrep prep;
        trap(err, [&] { prep = stages.load(id); });
        if (err) {
          // A failed load is passed on as an entry with only its id and error, so the job's count
          // still reaches the number of frames.
          prep = exportPrep{};
          prep.id = id;
          prep.err = std::move(err);
        }
        // Read before put moves the picture away; afterwards prep.src could no longer tell the
        // size.
        const bool big = pixelsOf(prep.src) > kBigSourcePixels;
        toConverter.put(std::move(prep));
        // One big source at a time: the next decode waits until this one has
        // left both hand-overs.
        while (big && !(toConverter.empty() && toWriter.empty())) {
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
      }
    });
    // Without this the rendering loop would wait for ever after the last frame. A frame still in
    // the slot is taken first.
    toConverter.close();
  });

  std::thread writer([&] {
    survive([&] {
      int64_t count = 0;
      exportPrep prep;
      while (toWriter.take(prep)) {
        ++count;
        std::string path;
        if (!prep.err) {
          std::optional<base::Error> err;
          trap(err, [&] {
            try {
              path = stages.write(prep);
            } catch (const base::Error& e) {
              err = e;
            }
          });
          prep.err = std::move(err);
        }
        // Frees the pictures now, before the thread waits for the next frame, which may take long
        // to arrive.
        prep.out.reset();
        prep.src.reset();
        list.update(job, [&](Job& j) {
          j.done = count;
          // A later failure replaces the text of an earlier one, so j.error names the last frame
          // that failed; the output list holds only files that were written.
          if (prep.err) {
            j.error = base::Sprintf("%s: %v", prep.id, prep.err->what());
          } else {
            j.output.push_back(path);
          }
        });
        prep = exportPrep{};
        if (stages.trim) stages.trim();
      }
    });
    std::lock_guard l(doneMu);
    writerDone = true;
    doneCv.notify_all();
  });

  survive([&] {
    exportPrep prep;
    while (toConverter.take(prep)) {
      if (!prep.err) {
        std::optional<base::Error> err;
        trap(err, [&] {
          try {
            stages.render(prep);
          } catch (const base::Error& e) {
            err = e;
          }
        });
        if (err) {
          // Only frames without an error reach the render, so this is the first one. The pictures
          // are dropped at once because the writer will not use them.
          prep.err = std::move(err);
          prep.src.reset();
          prep.out.reset();
        }
      }
      toWriter.put(std::move(prep));
      prep = exportPrep{};
    }
  });
  // Comes after the last put, so the writer empties the slot, sees the end and leaves its loop.
  toWriter.close();
  {
    std::unique_lock l(doneMu);
    doneCv.wait(l, [&] { return writerDone; });
  }
  loader.join();
  writer.join();
  // Set last, after both threads are joined: whoever sees finished also sees the final count,
  // error and output list.
  list.update(job, [](Job& j) { j.finished = true; });
}

// Binds the stages to the app and the request by reference, so both must outlive the returned
// object.
ExportStages exportStages(App& a, const ExportRequest& req) {
  ExportStages s;
  s.load = [&a, &req](const std::string& id) { return exportLoad(a, id, req); };
  s.render = [&a, &req](exportPrep& p) { exportRender(a, p, req); };
  s.write = [&a, &req](exportPrep& p) { return exportWrite(a, p, req); };
  s.trim = [] { base::ReturnFreedMemory(); };
  return s;
}

// Throws if the pixel count is over the limit or, for JPEG, the longer side. Sizes exactly at a
// limit pass.
void checkOutputSize(int64_t w, int64_t h, bool jpeg) {
  if (w * h > kMaxExportPixels || (jpeg && std::max(w, h) > kMaxJPEGSide)) {
    throw base::Errorf("output too large: %dx%d pixels", w, h);
  }
}

// Works out the print's pixel size and the long edge to render at. The aspect is that of the
// turned and cropped picture: 6000 x 4000 turned once is 4000 x 6000, and a crop to half its width
// leaves 2000 x 6000, an aspect of 1/3.
PrintTargetSize printTarget(int srcW, int srcH, const neg::Params& p, const PrintSettings& print) {
  double w = srcW, h = srcH;
  if (p.Rotate90 % 2 != 0) std::swap(w, h);
  const imgproc::Rect c = p.OutputCrop();
  // A crop without area counts as no crop, and one that covers the whole picture changes nothing.
  if (c.W > 0 && c.H > 0 && (c.X > 0 || c.Y > 0 || c.W < 1 || c.H < 1)) {
    w *= c.W;
    h *= c.H;
  }
  // The page before it is sized: absurd requests fail here, before any
  // arithmetic on them can overflow.
  const double pw = std::abs(print.W * print.DPI), ph = std::abs(print.H * print.DPI);
  if (pw * ph > static_cast<double>(kMaxExportPixels) || std::max(pw, ph) > static_cast<double>(kMaxJPEGSide)) {
    // The sides are capped at 1e15 for the message, since converting a double beyond the range of
    // int64_t is undefined.
    throw base::Errorf("output too large: %dx%d pixels", static_cast<int64_t>(std::min(pw, 1e15)),
                       static_cast<int64_t>(std::min(ph, 1e15)));
  }
  const double aspect = w / h;
  const auto [tw, th] = imgproc::PrintPixels(print.W, print.H, print.DPI, aspect);
  return {tw, th, imgproc::RenderEdgeForPrint(tw, th, print.Fill, aspect)};
}

namespace {

bool wantsDust(const imgproc::DustOptions& d) { return d.Auto || !d.Spots.empty(); }

// The size the renderer will give a w x h source under p at long edge
// limit (before a print layout).
std::pair<int64_t, int64_t> renderedSize(int w, int h, const neg::Params& p, int limit) {
  // The sides are swapped first because the crop is worked out on the turned picture.
  if (p.Rotate90 % 2 != 0) std::swap(w, h);
  const imgproc::Rect crop = neg::renderCrop(p, w, h);
  const int outW = neg::outputWidth(w, h, crop, limit);
  const auto [ow, oh] = neg::rotCropSize(w, h, outW, crop);
  return {ow, oh};
}

}  // namespace

// Prepares one frame without touching the stored one. Expected failures are returned in prep.err,
// and prep.p is filled in only at the end, so it is usable only when there is no error.
exportPrep exportLoad(App& a, const std::string& id, const ExportRequest& req) {
  exportPrep prep;
  prep.id = id;
  const auto f = a.Lib->Frame(id);
  if (!f) {
    prep.err = base::Error("no such frame");
    return prep;
  }
  prep.f = *f;
  try {
    imgproc::Loaded l = a.Cache().loadSource(true, *f);
    prep.src = std::move(l.Picture);
    prep.meta = std::move(l.Info);
  } catch (const base::Error& e) {
    prep.err = e;
    return prep;
  }
  if (!prep.src) {
    prep.err = base::Error("source did not decode");
    return prep;
  }
  neg::Params p = f->params;
  // The request's border replaces the recipe's: "picture" removes it, and any other value,
  // including none, leaves the recipe's own border.
  if (req.border == "film" || req.border == "full") {
    p.Border = req.border;
  } else if (req.border == "picture") {
    p.Border.clear();
  }
  if (!p.HasLevels()) {
    // Analysed for this export only; the stored recipe stays as it is.
    try {
      auto [proxy, meta] = a.Cache().Proxy(*f);
      p.LightRef = a.Cache().slideLight(&meta, *f);
      neg::Analyze(proxy, p, false, f->analyzed);
    } catch (const base::Error&) {
      // Exported with the stored recipe.
    }
  }
  // Sharpening comes from the request alone; the recipe's own value is overwritten, with 0 if none
  // was given.
  p.Sharpen = req.sharpen.value_or(0);
  prep.longEdge = req.longEdge;
  // A dust-only export is written as TIFF whatever the format says, so the JPEG side limit must
  // not apply to it.
  const bool jpeg = req.format == "jpeg" && !req.dustOnly;
  try {
    // Three ways to size the output: a print needs both sides above 0, a dust-only export is
    // checked at the size of its source, and the rest follow crop and long edge. A print without a
    // usable dpi is laid out at 300.
    if (req.printW > 0 && req.printH > 0 && !req.dustOnly) {
      const PrintSettings ps{req.printW, req.printH, req.dpi < 1 ? 300.0 : static_cast<double>(req.dpi), req.fill};
      const PrintTargetSize t = printTarget(prep.src->W, prep.src->H, p, ps);
      prep.tw = t.tw;
      prep.th = t.th;
      prep.longEdge = t.longEdge;
      checkOutputSize(t.tw, t.th, jpeg);
    } else if (req.dustOnly) {
      checkOutputSize(prep.src->W, prep.src->H, false);
    } else {
      const auto [ow, oh] = renderedSize(prep.src->W, prep.src->H, p, prep.longEdge);
      checkOutputSize(ow, oh, jpeg);
    }
  } catch (const base::Error& e) {
    prep.err = e;
    // A frame refused for its size gives its source back here rather than holding it on the way to
    // the writer.
    prep.src.reset();
    return prep;
  }
  if (p.Border == "film" && p.FilmArea.W == 0) p.FilmArea = neg::MeasureFilmArea(prep.src, p);
  prep.p = std::move(p);
  return prep;
}

void exportRender(App& a, exportPrep& prep, const ExportRequest& req) {
  if (req.dustOnly) {
    neg::Params p = prep.p;
    if (!wantsDust(p.Dust)) p.Dust.Auto = true;  // a dust-only export always heals
    // The source is given up to the render, so prep.src is empty from here on. The meta pointer
    // leads into prep, which must stay in place until the call returns.
    neg::RenderSource rs{std::move(prep.src), &prep.meta, {}};
    prep.out = neg::CleanDust(rs, p);
    return;
  }
  std::optional<std::vector<uint8_t>> mask;
  if (wantsDust(prep.p.Dust)) {
    const int64_t W = prep.src->W, H = prep.src->H;
    mask = a.Dust().loadDust(W, H, prep.f, prep.p);
    if (!mask) {
      mask = neg::DetectDust(*prep.src, prep.p);
      // Kept for the next export or preview of the frame. The key covers files, flat field, dust
      // settings, mode and model, so the border and sharpening set for this export do not affect
      // it.
      if (mask) a.Dust().saveDust(static_cast<uint32_t>(W), static_cast<uint32_t>(H), *mask, prep.f, prep.p);
    }
  }
  neg::RenderSource rs;
  rs.Img = std::move(prep.src);
  rs.Meta = &prep.meta;
  if (mask) rs.Dust = *mask;
  imgproc::RGBPtr out = neg::RenderOwned(rs, prep.longEdge, true, prep.p);
  // The mask is no longer needed once the render is done, and is freed before the print layout
  // allocates its page. exportLoad sets tw only for prints.
  mask.reset();
  if (prep.tw > 0) out = imgproc::PrintLayout(*out, prep.tw, prep.th, req.fill);
  prep.out = std::move(out);
}

namespace {

// The export's file, written through base::AtomicFile.
class atomicSink final : public base::Sink {
 public:
  explicit atomicSink(base::AtomicFile& f) : f_(f) {}
  void Write(std::string_view bytes) override { f_.Write(bytes); }

 private:
  base::AtomicFile& f_;
};

}  // namespace

std::string exportWrite(App& a, exportPrep& prep, const ExportRequest& req) {
  // A colour space that is not in the table falls back to "srgb", so the lookup with at() further
  // down cannot throw.
  std::string space = imgproc::Spaces.contains(req.colorSpace) ? req.colorSpace : "srgb";
  bool jpeg = req.format == "jpeg";
  std::string suffix;
  if (req.dustOnly) {
    // Dust-only output stays linear for raw files and for scans marked linear; everything else is
    // written as "srgb".
    space = prep.meta.Raw || (prep.meta.Scanned && prep.meta.Linear) ? "linear" : "srgb";
    jpeg = false;
    suffix = "_dustfree";
  }
  if (!prep.out) throw base::Error("nothing was rendered");
  checkOutputSize(prep.out->W, prep.out->H, jpeg);

  imgproc::Output o = imgproc::ToOutputInPlace(*prep.out, imgproc::Spaces.at(space));
  o.DPI = req.dpi < 1 ? 0 : req.dpi;
  prep.out.reset();

  base::MkdirAll(req.dir, 0755);

  const library::Roll roll = a.Lib->Roll(prep.f.rollId).value_or(library::Roll{});
  std::string description;
  if (req.dustOnly) {
    description = base::Sprintf("%s #%d — dust removed, otherwise as captured", roll.name, prep.f.index);
  } else {
    description = base::Sprintf("%s — %s #%d %s", roll.name, neg::StockByKey(prep.p.Stock).Name, prep.f.index,
                                prep.f.notes);
  }
  // Empty notes or a roll without a name would leave blanks at the ends.
  description = std::string(base::TrimSpace(description));
  Photographer ph;
  {
    std::lock_guard l(a.cfgMu);
    ph = a.Cfg.Photographer;
  }
  o.Meta = exportMeta(ph, description, prep.f, prep.p, roll, a.Clock().Now());

  // The name comes from the frame's id, so exporting it again to the same folder and format
  // replaces the file. The suffix keeps a dust-only TIFF from replacing the ordinary one.
  const std::string path = req.dir + "/" + prep.id + suffix + (jpeg ? ".jpg" : ".tif");
  {
    // "<path>.tmp", flushed to disk and renamed over the old export, then
    // the folder flushed: the old file stays until the new one is complete.
    base::AtomicFile file(path, 0644, 0755, base::TempName::Fixed);
    atomicSink dst(file);
    base::BufferedSink sink(dst, size_t{1} << 20);
    if (jpeg) {
      o.JPEG(sink, req.quality);
    } else {
      o.TIFF16(sink);
    }
    // Up to 1 MiB may still sit in the buffer. It has to reach the file before Commit, or the
    // renamed file would lack its end.
    sink.Flush();
    file.Commit();
  }
  try {
    // Recorded only after Commit, so the frame never lists a file that was not completed. Each
    // export adds an entry, even if the path is already there.
    a.Lib->UpdateFrame(prep.id, [&](library::Frame& r) {
      r.exported.push_back(path);
      return false;
    });
  } catch (const base::Error&) {
    // The file is written; a frame deleted meanwhile just keeps no record.
  }
  return path;
}

}  // namespace pelorin::server
