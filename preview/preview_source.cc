#include "preview/preview_source.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "media/decode_pipeline.h"

namespace tess::preview {

std::string TimeText(int64_t t) {
  double s = static_cast<double>(t) * 1e-7;
  int m = static_cast<int>(s / 60);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%d:%07.4f", m, s - 60.0 * m);
  return buf;
}

int FrameNumber(int64_t t, double frameRate) {
  return static_cast<int>(static_cast<double>(t) * 1e-7 * frameRate + 0.1);
}

std::string PositionText(int64_t t, double frameRate) {
  return TimeText(t) + "  -  " + std::to_string(FrameNumber(t, frameRate));
}

int64_t FrameDurationUnits(double frameRate) { return frameRate > 0 ? std::llround(1e7 / frameRate) : 0; }

// Half a unit away from nought either way: adding 0.5 and truncating would
// round a time before the start towards it.
int64_t SecondsToUnits(double seconds) { return std::llround(seconds * 1e7); }

ScanSource PreviewSource::Scan(bool logging) const { return ScanSource{Grab(logging), width * height, frameDuration}; }

GrabSource PreviewSource::Grab(bool logging) const {
  GrabSource g;
  g.path = path;
  g.mpeg = mpeg;
  g.index = index.get();
  g.pictureWidth = width;
  g.pictureHeight = height;
  g.logging = logging;
  return g;
}

bool OpenPreviewSource(const std::string& path, PreviewSource& out, std::string* error,
                       std::shared_ptr<const MpegPictureIndex> index, PreviewOpenFailure* failure) {
  if (failure) *failure = PreviewOpenFailure::None;
  media::DecodePipeline pipe;
  media::PipelineOptions opts;
  opts.video = false;
  if (!pipe.Open(path, opts)) {
    if (error) *error = pipe.error();
    if (failure) *failure = PreviewOpenFailure::Open;
    return false;
  }
  out.path = path;
  out.frameRate = pipe.FrameRate();
  out.width = pipe.Width();
  out.height = pipe.Height();
  out.duration = pipe.Duration();
  out.frameDuration = FrameDurationUnits(out.frameRate);
  out.mpeg = pipe.FormatName() == "mpeg" && pipe.VideoCodecName() == "mpeg1video";
  if (out.mpeg) {
    if (!index) {
      auto built = std::make_shared<MpegPictureIndex>();
      if (!built->Build(path, out.frameRate, error)) {
        if (failure) *failure = built->heldNoPicture() ? PreviewOpenFailure::NoMpegPicture : PreviewOpenFailure::Index;
        return false;
      }
      index = built;
    }
    out.index = index;
    // The last picture's end: the demuxer only estimates a program stream's length.
    int64_t last = 0;
    for (const IndexedPicture& p : out.index->pictures()) last = std::max(last, p.time);
    out.duration = last + out.frameDuration;
  }
  return true;
}

}  // namespace tess::preview
