#pragma once
// Media analysis of an AVI (or other media) source: what the smart split
// needs to know before it plans the segments.

#include <string>

#include "media/media_types.h"

namespace tess {

struct JobRecord;

// Fills the video and audio types and info from the source. Shows its own
// message and returns false when the smart split cannot go on; *fatal is
// then set when the job is to end the program (the message said so).
bool GetCompressionData(JobRecord& job, const std::string& path, SCompFmt0& video, MediaType& audio, MediaInfo& info,
                        bool* fatal = nullptr);

// The DV-AVI steps of the analysis, filled in by the DV code (dv_hooks.cc);
// a test may replace them. Empty ones leave DV sources to the ordinary
// smart render (DV is intra-coded, so that copies it frame-exact).
struct DvAviHooks {
  // 1 Type-1, 2 Type-2, -1 neither or unreadable, kDvAviTypeFatal when the
  // job must end.
  int (*readDvAviType)(JobRecord& job, const std::string& path) = nullptr;
  // Checks the audio rate the DV path really delivers; may correct audio.
  bool (*validateAudioSampleRate)(JobRecord& job, const std::string& path, bool type1, int64_t start, int64_t stop,
                                  MediaType& audio) = nullptr;
};
DvAviHooks& DvHooks();

}  // namespace tess
