#pragma once
// What the AVI and the DV-AVI render of one segment have in common: the
// range asked for and the progress shown while it is written.

#include <cstdint>
#include <string>

namespace tess {

class FrontEnd;

// The segment to write: [start, stop) of the source into segmentPath.
struct SegmentRenderRequest {
  std::string sourcePath;
  std::string segmentPath;
  // "Video Compression Codec FOURCC Identifier:  %s  " with the source's code.
  std::string codecLine;
  int segmentNumber = 0;
  double start = 0.0;  // seconds
  double stop = 0.0;
  bool edit = false;  // progress over the clip rather than the whole source
};

// Moves the progress bar to t (seconds) and shows fraction as a percent;
// over the whole source (not edit) also as KB of fileSizeKB.
void ShowSegmentProgress(FrontEnd& ui, int64_t t, float fraction, bool edit, int fileSizeKB);

}  // namespace tess
