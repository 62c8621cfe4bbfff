#pragma once
// Media analysis of an AVI (or other media) source: what the smart split
// needs to know before it plans the segments.

#include <string>

#include "media/dv_steps.h"
#include "media/media_types.h"

namespace tess {

struct JobRecord;

// Fills the video and audio types and info from the source. Shows its own
// message and returns false when the smart split cannot go on; *fatal is
// then set when the job is to end the program (the message said so). A DV
// source's type and audio rate come from dv.
bool GetCompressionData(JobRecord& job, const std::string& path, SCompFmt0& video, MediaType& audio, MediaInfo& info,
                        bool* fatal = nullptr, const DvAviSteps& dv = DefaultDvAviSteps());

}  // namespace tess
