#pragma once
// The smart render: one time range of the source becomes a new AVI file
// with the source's own compression. Video packets are copied wherever they
// decode on their own; only the frames around a cut that cannot be copied
// are decoded and encoded again.

#include <string>

#include "media/media_types.h"

namespace tess {

class CAviSmartSplitter;

// Writes [start, stop) of the source (seconds) to segmentName. False after
// a message, or on an abort (splitter.aborted then set).
bool AVI_SmartSplit(CAviSmartSplitter& splitter, const std::string& segmentName, SCompFmt0& video, MediaType& audio,
                    MediaInfo& info, int segmentNumber, double start, double stop, bool edit);

struct JobRecord;

// Segment 0 of a logged job: the source's video and audio types and the
// encoders that could write them.
void LogSourceCompressionParameters(const JobRecord& job, int segmentNumber, const SCompFmt0& video,
                                    const MediaType& audio, const MediaInfo& info);

// What the last render did, for the log and the tests.
struct SmartRenderStats {
  int copiedFrames = 0;
  int encodedFrames = 0;
  int audioPackets = 0;
};
SmartRenderStats LastSmartRenderStats();

}  // namespace tess
