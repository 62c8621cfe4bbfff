#pragma once
// Presence of the media libraries that playback and the media-services
// engines need.

namespace tess {

// Nothing of DirectX: true when the FFmpeg libraries load and can decode MPEG-1 video
// (the preview window plays the source through them).
bool IsDirectX8Available();

}  // namespace tess
