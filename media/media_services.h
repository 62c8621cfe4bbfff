#pragma once
// Presence of the media libraries that playback and the media-services
// engines need.

namespace tess {

// True when the media libraries are linked and can decode MPEG-1 video
// (the preview window plays the source through them).
bool IsDirectX8Available();

}  // namespace tess
