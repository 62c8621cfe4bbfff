#pragma once
// The MPEG-1 system stream smart split: cuts at pack/GOP boundaries into
// segments that each play on their own.

#include <functional>
#include <string>

#include "job/outcome.h"

namespace tess {

struct JobRecord;

// Runs the whole job for the source path and returns its outcome; the
// worker shows the completion. previewAvailable says whether the preview
// window can decode (asked only when job.preview is set).
Outcome SmartSplitFile(JobRecord& job, const std::string& path, const std::function<bool()>& previewAvailable = {});

}  // namespace tess
