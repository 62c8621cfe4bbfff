#pragma once
// One segment of a DV-AVI source: the frames of [start, stop) copied
// unchanged into a new file, written as Type-1 (one 'iavs' stream, audio
// inside the DV frames) or Type-2 (a 'vids' DV stream and one 'auds' PCM
// stream per source audio stream) as the source's type and the two DV-AVI
// options decide. Every audio stream is written.

#include <cstdint>

#include "media/segment_render.h"

namespace tess {

struct JobRecord;

// What the render needs of the job's media facts.
struct DvRenderRequest : SegmentRenderRequest {
  bool type1DvAvi = false;
  double duration = 0.0;  // of the source, seconds
  int fileSizeKB = 0;
};

// True when the output is to be Type-1: the source is Type-1 and Type-2 is
// not forced, or the source is Type-2 and Type-1 is forced.
bool DvMuxRequired(bool sourceType1, bool forceType1, bool forceType2);

// What a render wrote, and the frames of its range it left out: chunks
// that are not a whole DV frame (cut short, or sized by a damaged header),
// and frames the source lacks (a chunk the demuxer skipped).
struct DvRenderStats {
  int64_t frames = 0;
  int64_t damaged = 0;
};

// Writes r.segmentPath. Progress goes to job.ui, job.abortEvent is polled,
// log lines are written while job.logEnabled. false after a message, or on
// an abort (no message); no file is left behind then.
bool Render_DV_Segment(JobRecord& job, const DvRenderRequest& r, DvRenderStats* stats = nullptr);

}  // namespace tess
