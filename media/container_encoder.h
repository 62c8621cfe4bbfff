#pragma once
// The container route's encoders: libx264 (H.264), libx265 (HEVC),
// mpeg2video, libvpx-vp9, SVT-AV1 or libaom, and mpeg4, set up as the
// source was coded (profile, level, pixel format, colour, aspect ratio,
// B-frames and pyramid, GOP length), at constant quality; libx264 under
// parameter set ids the source leaves free.

#include "media/av_common.h"
#include "media/container_index.h"

namespace tess {

struct JobRecord;

// An id for the encoder's SPS and PPS that none of the source's uses; -1
// when all 32 are taken.
int FreeParameterSetId(const std::vector<int>& used);

// True when codec is found and takes frames of format.
bool EncoderTakes(const AVCodec* codec, AVPixelFormat format);

// An option of enc's encoder; one it does not know is logged and left.
void SetContainerEncoderOption(const JobRecord& job, AVCodecContext* enc, const char* name, const char* value);

// The picture, colour, field order, level, GOP length and B-frames of st
// and its index, and one thread.
void SetUpAsSource(AVCodecContext* enc, const AVStream* st, AVRational frameRate, const ContainerIndex& index);

// Opens the encoder of st's codec for frames of st. globalHeader puts the
// parameter sets into extradata (the probe that learns them); without it
// each run carries them in-band. first, the run's first decoded frame
// when there is one, gives what the stream does not say of HDR. Null
// after logging why.
CodecPtr OpenContainerEncoder(const JobRecord& job, const AVStream* st, AVRational frameRate,
                              const ContainerIndex& index, int parameterSetId, bool globalHeader,
                              const AVFrame* first = nullptr);

}  // namespace tess
