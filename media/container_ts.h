#pragma once
// The container route's MPEG side: transport streams (188-byte packets,
// and M2TS's 192) and MPEG-2 program streams, written again by
// libavformat's mpegts, vob and dvd muxers, with MPEG-2 video cut by the
// mpeg2video encoder set up as the source was coded.

#include <string>
#include <vector>

#include "media/av_common.h"
#include "media/container_index.h"
#include "media_core/container_sniff.h"

namespace tess {

struct JobRecord;

bool IsMpegContainer(ContainerKind kind);

// kMpegPs for an MPEG-2 program stream, else kind.
ContainerKind WithProgramStream(ContainerKind kind, const uint8_t* data, size_t size);

// Whether the route cuts this video in the MPEG container kind: MPEG-2,
// and H.264 in transport streams.
bool MpegContainerCuts(ContainerKind kind, const AVCodecParameters* par);

// Whether a name's extension (lower case, without the dot) may stand for
// the MPEG container kind.
bool MpegExtensionFits(ContainerKind kind, const std::string& ext);

// libavformat's muxer for segments of the source; navigationPacks: the
// source is a DVD title's program stream.
const char* MpegMuxer(ContainerKind kind, bool navigationPacks);

// The source's programmes, service names and PIDs (stream ids) on the
// segment's streams, outIndex mapping each source stream to its output
// (-1 when left out), and M2TS's packet size. Before the header is
// written.
int CopyTransportLayout(AVFormatContext* oc, const AVFormatContext* in, const std::vector<int>& outIndex, bool m2ts);

// The mpeg2video encoder for frames of st: profile and level, chroma,
// aspect ratio, interlacing and field order, colour, GOP length and
// B-pictures, the source's bit rate and buffer in its sequence header, at
// a constant fine quantiser, closed GOPs, one thread. Null after logging
// why.
CodecPtr OpenMpeg2Encoder(const JobRecord& job, const AVStream* st, AVRational frameRate, const ContainerIndex& index);

}  // namespace tess
