#pragma once
// The smart render's cut: the video of frames [fs, fe) of the source,
// re-encoded up to the first keyframe shown at or after fs, copied from
// there while the frames decode on their own, and re-encoded again where
// the end cuts into references.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "media/av_common.h"
#include "media/smart_audio.h"
#include "media/smart_muxer.h"
#include "media/smart_source.h"

namespace tess {

struct JobRecord;

// What the cut writes to and what it reports back.
struct CutContext {
  CutContext(JobRecord& j, VideoSource& v, SegmentMuxer& m) : job(j), video(v), mux(m) {}
  JobRecord& job;
  VideoSource& video;
  SegmentMuxer& mux;
  AudioTrack* audio = nullptr;  // written up to the video's time as it goes
  // Looked up the first time a frame must be re-encoded: a copy needs
  // none, and an uncompressed or intra-only source never gets that far.
  // Null when there is none, after its message was shown.
  std::function<const AVCodec*()> findEncoder;
  const AVCodec* encoder = nullptr;
  int videoIndex = 0;
  AVRational frameTb{1, 25};
  double start = 0, stop = 0, duration = 0;  // seconds, for the progress
  int fileSizeKB = 0;
  bool edit = false;

  int64_t written = 0;  // video packets written
  int copiedFrames = 0;
  int encodedFrames = 0;
  int64_t lastProgress = -1;
  bool abort = false;
  bool encoderOpenFailed = false;
  bool encoderMissing = false;  // the lookup found none and said so
  std::string failure;          // why a run could not be made
};

// Writes frames [fs, fe); an FFmpeg error (AVERROR_EXIT on an abort).
int RenderVideo(CutContext& rc, int64_t fs, int64_t fe);

// Of the frames of a GOP held back for copying (their display indices, in
// decode order), how many from the front are copied: the most whose
// frames, after those copied up to copiedMax, show as one unbroken range.
size_t CopyableHeldCount(const std::vector<int64_t>& shown, int64_t copiedMax);

}  // namespace tess
