/*
 * Gathers the facts about one video that the preview tools share, and formats positions for
 * display. OpenPreviewSource reads the stream's properties through a decode pipeline and, for an
 * MPEG-1 program stream, attaches a picture index and takes the duration from it. Scan and Grab
 * then repackage those facts for the scanning and grabbing code. ContentEnd measures where the
 * pictures or packets really stop. Times are in 100-ns units throughout.
 */
#include "preview/preview_source.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>

#include "media/av_log.h"
#include "media/decode_pipeline.h"

namespace tess::preview {

// Minutes are not carried into hours. 754,000,000 units are 75.4 seconds and print as 1:15.4000.
std::string TimeText(int64_t t) {
  double s = static_cast<double>(t) * 1e-7;
  int m = static_cast<int>(s / 60);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%d:%07.4f", m, s - 60.0 * m);
  return buf;
}

// The 0.1 makes up for frame times rounded down to whole units. At 29.97 fps frame 1 starts at
// 333,667 units, which multiplies out to just under 1 and would truncate to 0 without it.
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

// The product is taken in 64 bits so that the limit can be tested before narrowing. 1920 x 1080
// gives 2,073,600, while 30000 x 30000 exceeds INT_MAX / 3 and gives 0, the same result as for
// unknown dimensions.
int PictureArea(int width, int height) {
  if (width <= 0 || height <= 0) return 0;
  const int64_t area = int64_t{width} * height;
  return area > INT_MAX / 3 ? 0 : static_cast<int>(area);
}

int64_t ContentEnd(const PictureSource& src, int64_t frameDuration) {
  // At least one unit, so that the end lies past the last picture even when the frame duration is
  // unknown.
  const int64_t step = std::max<int64_t>(frameDuration, 1);
  if (src.mpeg && src.index) {
    if (src.index->empty()) return 0;
    int64_t last = INT64_MIN;
    // Every picture is compared because file order is not display order.
    for (const IndexedPicture& p : src.index->pictures()) last = std::max(last, p.time);
    return last > INT64_MAX - step ? INT64_MAX : last + step;
  }
  media::PipelineOptions opts;
  opts.video = false;
  int64_t last = INT64_MIN;
  bool anyPacket = false;
  media::PipelineCallbacks cb;
  cb.packet = [&](const media::VideoPacket& p) {
    anyPacket = true;
    // INT64_MIN marks a packet without a time. It still counts as a packet, so a file of untimed
    // packets ends as unknown rather than empty.
    if (p.time != INT64_MIN) last = std::max(last, p.time);
    return true;
  };
  // From the last keyframe the demuxer knows before the header's end to
  // the end of the file; from the start when that finds nothing.
  for (int pass = 0; pass < 2 && !anyPacket; ++pass) {
    media::DecodePipeline pipe;
    if (!pipe.Open(src.path, opts)) return INT64_MAX;
    // A failed seek moves on to the second pass, which opens a new pipeline and reads from the
    // start.
    if (pass == 0 && !pipe.Seek(std::max<int64_t>(pipe.Duration(), 0))) continue;
    pipe.Run(cb);
  }
  // Untimed packets give INT64_MAX, for an end that cannot be told; no packets at all give 0.
  if (last == INT64_MIN) return anyPacket ? INT64_MAX : 0;
  return last > INT64_MAX - step ? INT64_MAX : last + step;
}

ScanSource PreviewSource::Scan(bool logging) const {
  return ScanSource{Grab(logging), PictureArea(width, height), frameDuration};
}

GrabSource PreviewSource::Grab(bool logging) const {
  GrabSource g;
  g.path = path;
  g.mpeg = mpeg;
  // A bare pointer that shares no ownership: this PreviewSource, or another holder of the index,
  // must outlive the result.
  g.index = index.get();
  g.pictureWidth = width;
  g.pictureHeight = height;
  g.logging = logging;
  return g;
}

// The index comes from the first source available: the one passed in, then makeIndex, then one
// built here. out is filled along the way, so after a false return it may hold some facts and must
// not be used as a complete source.
bool OpenPreviewSource(const std::string& path, PreviewSource& out, std::string* error,
                       std::shared_ptr<const MpegPictureIndex> index, PreviewOpenFailure* failure,
                       const TimeSpan* around, const MakeIndex& makeIndex) {
  if (failure) *failure = PreviewOpenFailure::None;
  InstallLibraryLog();  // the window's preview plays through here without the module's table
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
  out.sampleAspect = pipe.SampleAspect();
  // A picture whose frame does not fit in memory as the tools hold it.
  if (out.width < 0 || out.height < 0 || (out.width > 0 && out.height > 0 && PictureArea(out.width, out.height) == 0)) {
    if (error) *error = "the picture of " + path + " is too large";
    if (failure) *failure = PreviewOpenFailure::Open;
    return false;
  }
  out.duration = pipe.Duration();
  out.frameDuration = FrameDurationUnits(out.frameRate);
  // Both names must match; otherwise a passed index is ignored and the pipeline's duration stands.
  out.mpeg = pipe.FormatName() == "mpeg" && pipe.VideoCodecName() == "mpeg1video";
  if (out.mpeg) {
    if (!index && makeIndex) {
      bool noPicture = false;
      index = makeIndex(out.frameRate, error, &noPicture);
      if (!index) {
        // A makeIndex that returns null ends the attempt; there is no fallback to building one
        // here.
        if (failure) *failure = noPicture ? PreviewOpenFailure::NoMpegPicture : PreviewOpenFailure::Index;
        return false;
      }
    }
    if (!index) {
      auto built = std::make_shared<MpegPictureIndex>();
      const bool partial = around && built->BuildAround(path, out.frameRate, around->from, around->to);
      // Reached with the same object when BuildAround declines, which works because Build clears
      // the earlier state first.
      if (!partial && !built->Build(path, out.frameRate, error)) {
        if (failure) *failure = built->heldNoPicture() ? PreviewOpenFailure::NoMpegPicture : PreviewOpenFailure::Index;
        return false;
      }
      index = built;
    }
    out.index = index;
    // The last picture's end: the demuxer only estimates a program stream's length.
    int64_t last = 0;
    for (const IndexedPicture& p : out.index->pictures()) last = std::max(last, p.time);
    // With 250 pictures at 25 fps the last starts at 99,600,000 and the duration becomes
    // 100,000,000, ten seconds. A partial index serves too, as it holds the file's last stretch.
    out.duration = last + out.frameDuration;
  }
  return true;
}

}  // namespace tess::preview
