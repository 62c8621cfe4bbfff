// Binds the engines to the worker's dispatch table. One line per engine.
#include "app/engines.h"

#include "app/source_format.h"
#include "container/segment_rebuilder.h"
#include "container/segment_splitter.h"
#include "media_core/dvrms_splitter.h"
#include "media_core/media_services.h"
#include "mpeg/smart_split.h"

namespace tess {

// Fills the table through which the worker reaches its engines, one function per job kind; nothing
// runs until a route is called.
Routes DefaultRoutes() {
  Routes r;
  r.segmentSplit = RunSegmentSplit;
  r.rebuild = RunRebuildJob;
  r.querySourceFormat = [](JobRecord& job, const std::string& path) { return QuerySourceFormat(job, path); };
  // The route takes two arguments, so the lambda supplies MediaLibrariesAvailable as the third.
  r.mpegSmartSplit = [](JobRecord& job, const std::string& path) {
    return SmartSplitFile(job, path, MediaLibrariesAvailable);
  };
  r.dvrmsSmartSplit = RunDvrMsSmartSplit;
  r.aviSmartSplit = RunAviSmartSplit;
  r.containerSmartSplit = RunContainerSmartSplit;
  return r;
}

}  // namespace tess
