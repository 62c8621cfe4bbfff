// Binds the engines to the worker's dispatch table. One line per engine.
#include "app/core/routes.h"
#include "container/segment_splitter.h"
#include "container/segment_rebuilder.h"
#include "media/dvrms_splitter.h"
#include "media/media_services.h"
#include "mpeg/smart_split.h"
#include "mpeg/source_format.h"

namespace tess {

Routes DefaultRoutes() {
  Routes r;
  r.segmentSplit = RunSegmentSplit;
  r.rebuild = [](JobRecord& job) { RunRebuildJob(job); };
  r.querySourceFormat = [](JobRecord& job, const std::string& path) { return QuerySourceFormat(job, path); };
  r.mpegSmartSplit = [](JobRecord& job, const std::string& path) { SmartSplitFile(job, path); };
  r.dvrmsSmartSplit = RunDvrMsSmartSplit;
  r.aviSmartSplit = RunAviSmartSplit;
  return r;
}

}  // namespace tess
