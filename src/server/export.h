// Export: finished pictures of selected frames written to a folder as one
// background job on the export runner (App::Export(const ExportRequest&)),
// and the three overlapping stages inside it.
//
// runExport passes one frame at a time from a loader thread through the
// converter (the export runner's own thread) to a writer thread, over two
// one-slot hand-overs; so at most one frame is being loaded, one converted
// and one written, with at most one more waiting in each hand-over. After a
// source above 150,000,000 pixels the loader waits until both hand-overs are
// empty before loading the next frame. A failed frame never stops the job:
// every frame raises the job's "done" by one, "error" names the latest
// failure ("<id>: <error>") and "output" lists every written file.
//
// Output files are "<dir>/<id>[_dustfree].jpg|.tif", written to "<path>.tmp",
// flushed to disk and renamed over the old file, so an existing export is
// only ever replaced by a complete one.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json_fwd.h"
#include "base/time.h"
#include "imgproc/image.h"
#include "library/records.h"
#include "neg/recipe.h"
#include "server/config.h"
#include "server/standins.h"

namespace pelorin::server {

class App;

// The body of POST /api/export.
struct ExportRequest {
  std::vector<std::string> ids;  // "ids": frame ids, exported in this order
  std::string format;            // "format": "jpeg", else a 16-bit TIFF; "" = default
  std::string colorSpace;        // "colorSpace": output space by name; "" = default
  int longEdge = 0;              // "longEdge": pixels; 0 = full resolution
  int quality = 0;               // "quality": JPEG quality; 0 = default
  std::optional<double> sharpen; // "sharpen": null = default
  std::string dir;               // "dir": output folder; "" = default
  double printW = 0;             // "printW": inches
  double printH = 0;             // "printH": inches
  int dpi = 0;                   // "dpi"
  bool fill = false;             // "fill"
  bool dustOnly = false;         // "dustOnly"
  std::string border;            // "border", left out when empty

  static const base::json::Record<ExportRequest>& JSONRecord();
};

// The largest output an export writes: a 16-bit TIFF is one strip that must
// stay below 4 GiB (6 bytes a pixel), and JPEG sides are 16-bit numbers.
inline constexpr int64_t kMaxExportPixels = 715'000'000;
inline constexpr int64_t kMaxJPEGSide = 65'535;
// Sources above this many pixels are exported one at a time.
inline constexpr int64_t kBigSourcePixels = 150'000'000;

// The request with its defaults filled in: empty format, colour space and
// folder, quality 0 and a null sharpening take the configured ones; a
// negative long edge or quality counts as 0 (the long edge never takes the
// default); a folder still empty becomes <library>/exports/YYYY-MM-DD with
// the local date of now.
ExportRequest withDefaults(ExportRequest req, const ExportOptions& opts, const std::string& library,
                           const base::Time& now);

// One frame travelling through the stages.
struct exportPrep {
  std::string id;
  library::Frame f;               // the record as read at load time
  imgproc::RGBPtr src;            // full-resolution source; released by the converter
  imgproc::Meta meta;             // the source's metadata
  neg::Params p;                  // the export's copy of the recipe
  int tw = 0, th = 0;             // print page in pixels; 0 = no print layout
  int longEdge = 0;               // long edge to render at; 0 = full resolution
  imgproc::RGBPtr out;            // the converted picture; released by the writer
  std::optional<base::Error> err; // the first failure; later stages skip the frame
};

// The stages of runExport. load answers a prep (its err set for a failure
// of the frame); render fills out (a base::Error it throws becomes the
// frame's error); write answers the written path (a base::Error it throws is
// the frame's error). Any other exception in a stage becomes "internal
// error: %v". trim hands freed memory back to the system after each frame
// (may be empty). load and write run on threads of their own.
struct ExportStages {
  std::function<exportPrep(const std::string& id)> load;
  std::function<void(exportPrep& prep)> render;
  std::function<std::string(exportPrep& prep)> write;
  std::function<void()> trim;
};

// The pipeline over ids, updating job through list; returns after the last
// frame was written and the job was marked finished.
void runExport(JobList& list, const std::shared_ptr<Job>& job, const std::vector<std::string>& ids,
               const ExportStages& stages);
// The application's stages for req.
ExportStages exportStages(App& a, const ExportRequest& req);

// The print settings of an export.
struct PrintSettings {
  double W = 0, H = 0;  // inches
  double DPI = 300;
  bool Fill = false;
};
struct PrintTargetSize {
  int tw = 0, th = 0;  // the page in pixels
  int longEdge = 0;    // the long edge to render at
};
// The page of a print of the source (srcW x srcH as decoded) under recipe p:
// the output's sides are the source's, swapped for an odd number of quarter
// turns and scaled by the output crop unless that is the whole picture.
// Throws "output too large: %dx%d pixels" for a page beyond the export
// limits, and print sizing's own errors.
PrintTargetSize printTarget(int srcW, int srcH, const neg::Params& p, const PrintSettings& print);

// Throws "output too large: %dx%d pixels" when a w x h output passes
// kMaxExportPixels, or when jpeg and a side passes kMaxJPEGSide.
void checkOutputSize(int64_t w, int64_t h, bool jpeg);

// The stages, exposed for tests; each reads what it needs of a.
exportPrep exportLoad(App& a, const std::string& id, const ExportRequest& req);
void exportRender(App& a, exportPrep& prep, const ExportRequest& req);
// Answers the written path; throws the frame's error.
std::string exportWrite(App& a, exportPrep& prep, const ExportRequest& req);

}  // namespace pelorin::server
