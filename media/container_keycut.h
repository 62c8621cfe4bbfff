#pragma once
// Cuts of a stream the route cannot encode again (a codec with no encoder
// here, or a coding its encoder does not take): every segment starts at a
// keyframe and ends where its packets copy whole, so that no frame is
// re-encoded, lost or doubled. A cut between keyframes moves back to the
// keyframe before it, and the frames in between go to the segment before.

#include <cstdint>
#include <string>

#include "media/container_index.h"

namespace tess {

// The first frame of a segment asked to start at frame fs: the last copy
// start at or before it (the first frame when there is none).
int64_t KeyCutStart(const ContainerIndex& index, int64_t fs);

// The end of a segment from fs (a copy start) asked to end at fe: the last
// copy start in (fs, fe] whose cut copies whole, else the first such after
// fe, else the end of the stream. A clip, which no segment follows, ends
// at fe itself when [fs, fe) copies whole.
int64_t KeyCutEnd(const ContainerIndex& index, int64_t fs, int64_t fe, bool clip);

// The warning, said once, that cuts move to keyframes.
std::string KeyCutWarning(const std::string& codec);

}  // namespace tess
