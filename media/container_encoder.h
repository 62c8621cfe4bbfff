#pragma once
// The container route's encoders: libx264 (H.264) and libx265 (HEVC) set
// up as the source was coded (profile, level, pixel format, colour, aspect
// ratio, B-frames and pyramid, GOP length), at constant quality, one
// thread; libx264 under parameter set ids the source leaves free.

#include "media/av_common.h"
#include "media/container_index.h"

namespace tess {

struct JobRecord;

// An id for the encoder's SPS and PPS that none of the source's uses; -1
// when all 32 are taken.
int FreeParameterSetId(const std::vector<int>& used);

// The picture, colour, field order, level, GOP length and B-frames of st
// and its index, and one thread.
void SetUpAsSource(AVCodecContext* enc, const AVStream* st, AVRational frameRate, const ContainerIndex& index);

// Opens the encoder of st's codec for frames of st. globalHeader puts the
// parameter sets into extradata (the probe that learns them); without it
// each run carries them in-band. Null after logging why.
CodecPtr OpenContainerEncoder(const JobRecord& job, const AVStream* st, AVRational frameRate,
                              const ContainerIndex& index, int parameterSetId, bool globalHeader);

}  // namespace tess
