#pragma once
// The smart render: one time range of the source becomes a new AVI file
// with the source's own compression. Video packets are copied wherever they
// decode on their own; only the frames around a cut that cannot be copied
// are decoded and encoded again.
//
// The stages, one to a file: smart_source (the demuxer and the bitstream
// reading of the video), smart_audio (the audio track), smart_encoder (the
// encoder set-up), smart_cut (the cut: what is copied and what re-encoded)
// and smart_muxer (the AVI output).

#include <memory>
#include <optional>
#include <string>

#include "media/codec_lookup.h"
#include "media/media_types.h"
#include "media/segment_render.h"

namespace tess {

struct JobRecord;

// What the render needs of the driver's media facts.
struct AviRenderRequest : SegmentRenderRequest {
  SCompFmt0 video;
  MediaType audio;
  MediaInfo info;
};

// What a render wrote, for the tests.
struct SmartRenderStats {
  int copiedFrames = 0;
  int encodedFrames = 0;
  int audioPackets = 0;
};

struct AviRenderResult {
  bool ok = false;
  bool aborted = false;  // the failure was the user's abort (no message)
  // The user accepted PCM audio for want of an audio encoder: the job's
  // later segments are written so too.
  bool audioForcedToPcm = false;
  // Segment 0 chooses the encoder format closest to the source's audio.
  std::optional<AudioRecompression> audioChoice;
  // The audio's frame table, when the render read one: the job's later
  // segments take it from their request's info.
  std::shared_ptr<const std::vector<int64_t>> audioFramePts;
  SmartRenderStats stats;
};

// Writes [r.start, r.stop) of the source to r.segmentPath. Progress goes to
// job.ui, job.abortEvent is polled, log lines are written while
// job.logEnabled. Not ok after a message, or on an abort; no file is left
// behind then.
AviRenderResult AVI_SmartSplit(JobRecord& job, const AviRenderRequest& r);

// Segment 0 of a logged job: the source's video and audio types and the
// encoders that could write them.
void LogSourceCompressionParameters(const JobRecord& job, int segmentNumber, const SCompFmt0& video,
                                    const MediaType& audio, const MediaInfo& info);

}  // namespace tess
