#pragma once
// The MPEG-1 system stream smart split: cuts at pack/GOP boundaries into
// segments that each play on their own.

#include <string>

namespace tess {

struct JobRecord;

// Runs the whole job for the source path; every outcome is shown to the
// user through job.ui (or, unattended, ends the job through the worker).
void SmartSplitFile(JobRecord& job, const std::string& path);

}  // namespace tess
