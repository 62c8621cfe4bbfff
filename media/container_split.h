#pragma once
// The container route: smart split and edit of MP4/MOV and Matroska/WebM
// sources into segments of the source's own container, named as every
// smart split names them. What the route cannot write yet (transport
// streams, codecs without a cut here) is refused with one message that
// names the container, before anything is written.

#include <string>

#include "job/outcome.h"

namespace tess {

struct JobRecord;

Outcome RunContainerSmartSplitJob(JobRecord& job, const std::string& sourcePath);

}  // namespace tess
