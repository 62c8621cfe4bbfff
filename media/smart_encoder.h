#pragma once
// The smart render's encoder set-up: an encoder of the source's codec,
// set up as the source was coded (its reorder delay, coding tools and time
// base) at constant quality, for the frames a cut cannot copy.

#include "media/av_common.h"
#include "media/smart_source.h"

namespace tess {

struct JobRecord;

// Opens codec for frames like first; format is the pixel format it takes.
// Null when it cannot be set up; *openFailed is set when the encoder
// refused to open, after the reason is recorded as a render error.
CodecPtr OpenVideoEncoder(const JobRecord& job, const AVCodec* codec, const VideoSource& source, const AVFrame* first,
                          AVPixelFormat& format, bool* openFailed);

// FFmpeg's mpeg4 encoder with the VOL's coding tools (quarter-pel,
// interlacing, MPEG quantisation and its matrices, its time base at fps),
// at the smart render's constant quality.
void SetUpMpeg4Tools(const JobRecord& job, AVCodecContext* enc, const Mpeg4Vol& vol, double fps);

}  // namespace tess
