#include "server/export.h"

#include "base/json.h"
#include "server/app.h"

namespace pelorin::server {

namespace json = base::json;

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

// STAND-IN until the export pipeline is built.
std::shared_ptr<Job> App::Export(const ExportRequest&) { throw base::Error("export isn't built yet"); }

}  // namespace pelorin::server
