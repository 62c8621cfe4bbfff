#pragma once
// The bytes a segment of an exact-size source (DV-AVI, uncompressed RGB)
// takes, known before it is written: the writer's layout and what each
// source frame brings into the segment.

#include <cstdint>
#include <optional>
#include <string>

#include "media_core/avi_layout.h"

namespace tess {

struct ExactSizePlan {
  AviLayout layout;
  FrameChunks chunks;
  int64_t frames = -1;  // the video frames of a whole index, -1 unknown
  // Room kept in a segment until one is written, for a header that comes
  // out larger than the one measured; 0 for our own writer's.
  int64_t headerMargin = 0;
};

// type1Output: the segments are Type-1 DV-AVI (our writer, the audio inside
// the frames); else libavformat's AVI muxer writes the source's video and
// up to maxAudio of its audio streams. The audio rates come from the
// packets of the source's first frames, the frame count from the index
// when it holds them all. Nothing when the source has no
// video frame to read.
std::optional<ExactSizePlan> ReadExactSizePlan(const std::string& path, bool type1Output, int maxAudio);

}  // namespace tess
