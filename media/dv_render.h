#pragma once
// One segment of a DV-AVI source: the frames of [start, stop) copied
// unchanged into a new file, written as Type-1 (one 'iavs' stream, audio
// inside the DV frames) or Type-2 (a 'vids' DV stream and one 'auds' PCM
// stream per source audio stream) as the source's type and the two DV-AVI
// options decide. Every audio stream is written.

#include <string>

namespace tess {

struct JobRecord;

// What the render needs of the job's media facts.
struct DvRenderRequest {
  std::string sourcePath;
  std::string segmentPath;
  // "Video Compression Codec FOURCC Identifier:  %s  " with the source's code.
  std::string codecLine;
  int segmentNumber = 0;
  double start = 0.0;  // seconds
  double stop = 0.0;
  bool edit = false;  // progress over the clip rather than the whole source
  bool type1DvAvi = false;
  double duration = 0.0;  // of the source, seconds
  int fileSizeKB = 0;
};

// True when the output is to be Type-1: the source is Type-1 and Type-2 is
// not forced, or the source is Type-2 and Type-1 is forced.
bool DvMuxRequired(bool sourceType1, bool forceType1, bool forceType2);

// Writes r.segmentPath. Progress goes to job.ui, job.abortEvent is polled,
// log lines are written while job.logEnabled. false after a message, or on
// an abort (no message); no file is left behind then.
bool Render_DV_Segment(JobRecord& job, const DvRenderRequest& r);

}  // namespace tess
