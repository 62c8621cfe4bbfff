#pragma once
// What the frames a cut encodes again keep of the source's look beside
// the encoder's own settings: the field order, and the HDR mastering
// display and content light levels that libx265 writes as SEI messages
// (libx265 takes them from its parameters, not from the frames).

#include <string>

#include "media/av_common.h"

namespace tess {

// Interlaced coding in the source's field order (libx264 follows each
// frame's top_field_first).
void SetFieldOrder(AVCodecContext* enc, AVFieldOrder order);

// libx265 parameters (":master-display=...:max-cll=...", each with its
// leading colon) for the stream's mastering display and content light
// side data, or failing those the first decoded frame's; empty when
// neither says.
std::string X265HdrParams(const AVStream* st, const AVFrame* first);

}  // namespace tess
