#pragma once
// Media analysis of an AVI (or other media) source: what the smart split
// needs to know before it plans the segments.

#include <cstdint>
#include <string>
#include <vector>

#include "media/av_common.h"
#include "media/dv_steps.h"
#include "media/media_types.h"

namespace tess {

struct JobRecord;

// One chunk of an AVI video stream: its time stamp, and the chunks holding
// data before it (the frame number a decoder gives it).
struct FrameSlot {
  int64_t timestamp;
  int64_t before;
};

struct AviFrameCount {
  std::vector<FrameSlot> slots;
  int64_t frames = -1;   // chunks holding data; -1 without an index
  bool scanned = false;  // counted by reading the stream itself
};

// The chunks of video stream vi of an AVI. The demuxer's index is taken
// when it accounts for the frames the header names and stays inside the
// file; without an idx1 (a piped or interrupted recording) it holds only
// the entries read so far, and a truncated or damaged file lists frames it
// does not hold, so the stream is read to its end instead and the reader
// put back at the start.
AviFrameCount CountAviFrames(AVFormatContext* ctx, int vi);

// The frames of video stream vi when the demuxer's index holds them all,
// as CountAviFrames decides; -1 when only reading the stream would tell.
int64_t IndexedAviFrames(AVFormatContext* ctx, int vi);

// Fills the video and audio types and info from the source. Shows its own
// message and returns false when the smart split cannot go on; *fatal is
// then set when the job is to end the program (the message said so). A DV
// source's type and audio rate come from dv.
bool GetCompressionData(JobRecord& job, const std::string& path, SCompFmt0& video, MediaType& audio, MediaInfo& info,
                        bool* fatal = nullptr, const DvAviSteps& dv = DefaultDvAviSteps());

}  // namespace tess
