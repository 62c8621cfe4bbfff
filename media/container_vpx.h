#pragma once
// The container route's whole-frame codecs: VP9, AV1 and MPEG-4 Part 2,
// whose packets each hold one shown picture (a VP9 superframe or an AV1
// temporal unit may add hidden ones). What the cut needs of them: which
// packets reset the decoder, the headers that put the decoder back on the
// source's stream after a re-encoded run, and encoders set up as the
// source was coded (libvpx-vp9; libsvtav1, or libaom where it cannot take
// the picture format; FFmpeg's mpeg4).
//
// A re-encoded run starts with its own keyframe and headers: a VP9 keyframe
// holds all its stream's state; an AV1 run opens a coded video sequence with
// the encoder's sequence header, and the first copied temporal unit after
// it gets the source's again in front when it has none of its own; an
// MPEG-4 run carries its VOL in-band, and the source's VOS/VOL headers go in
// front of the first copied picture after it. The segment's codec private
// data stays the source's.

#include <cstdint>
#include <string>
#include <vector>

#include "media/av_common.h"
#include "media/container_index.h"

namespace tess {

struct ContainerSource;

bool IsWholeFrameCodec(AVCodecID codec);

// One packet of the source: whether it resets the decoder (a copy may begin
// at it), whether it shows a picture, and whether it holds the headers a
// decoder starts from (AV1 sequence header, MPEG-4 VOL).
struct FramePacketInfo {
  bool reset = false;
  bool shown = false;
  bool headers = false;
  int pictures = 0;  // coded pictures (MPEG-4 VOPs; more than one: packed)
};

// Reads the packet's frame headers; every read stays inside data.
FramePacketInfo ReadFramePacket(AVCodecID codec, const uint8_t* data, size_t size);

// The index's reset flags from each packet and a check that each shows one
// picture; false with a reason.
bool NoteFramePacket(AVCodecID codec, const AVPacket* pkt, ContainerFrame& frame, std::string* why);

// Sets the source up once its index is read: the headers that resume the
// source's stream after a run, and the decode delay the encoder adds.
bool SetUpWholeFrameCodec(const JobRecord& job, ContainerSource& source, const AVStream* st, std::string* why);

// The copied packet with the source's headers in front, when it resumes the
// source after a run and lacks them; empty when it goes as it is.
std::vector<uint8_t> ResumedFramePacket(const ContainerSource& source, const AVPacket* pkt);

// The options of the encoder of st's codec for a run, on a context whose
// picture, time and colour are set.
void SetUpWholeFrameEncoder(const JobRecord& job, AVCodecContext* enc, const AVStream* st, const ContainerIndex& index);

// The first stream of a WebM source that a WebM file cannot carry (only
// VP8, VP9 and AV1 video, Vorbis and Opus audio, WebVTT subtitles); null
// when there is none.
const AVCodecParameters* WebmMisfit(const AVFormatContext* ctx);

// The name of the encoder that would take st's pictures, null when none.
const char* WholeFrameEncoderName(const AVCodecParameters* par);

}  // namespace tess
