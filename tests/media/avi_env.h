#pragma once
// A smart split job over an AVI, as the media route runs it, with the
// segments it wrote.

#include <string>
#include <vector>

#include "container/segment_set.h"
#include "job/job_record.h"
#include "job/options.h"
#include "media/avi_smart_splitter.h"
#include "platform/file.h"
#include "platform/settings_store.h"
#include "tests/support/scripted_frontend.h"
#include "tests/support/test_util.h"

namespace tess::testing {

struct AviEnv {
  TempDir dir;
  IsolatedHome home;
  ScriptedFrontEnd ui;
  JobRecord job;
  AviEnv() {
    WriteDefaultSettings();
    job.ui = &ui;
    job.jobIsSplit = true;
    job.smartSplit = true;
    job.rawMode = true;     // smart split segments are named name_0000.ext
    job.logEnabled = true;  // the media routes always log
  }
  std::string Segment(const std::string& source, int n) const { return BuildSegmentFileName(job, source, n); }
  std::vector<std::string> Segments(const std::string& source) const {
    std::vector<std::string> out;
    for (int n = 0; PathExists(Segment(source, n)); ++n) out.push_back(Segment(source, n));
    return out;
  }
  Outcome Split(const std::string& source, uint32_t sizeKB) {
    job.segmentSizeKB = sizeKB;
    job.editMode = false;
    return RunAviSmartSplitJob(job, source);
  }
  Outcome Edit(const std::string& source, double start, double stop, bool byFrame) {
    job.editMode = true;
    job.editByFrame = byFrame;
    job.clipStart = start;
    job.clipStop = stop;
    return RunAviSmartSplitJob(job, source);
  }
};

}  // namespace tess::testing
