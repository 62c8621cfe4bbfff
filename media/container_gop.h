#pragma once
// Open groups of pictures. A copy may begin at an IDR picture, and in HEVC
// at a CRA picture too, whose leading pictures (decoded after it, shown
// before it) may need the group before: the cut leaves them to the
// re-encoded frames or to the segment before, and marks a CRA that opens a
// copy as a BLA picture without leading pictures, so that a decoder starts
// a new coded video sequence there (where the source's parameter sets may
// follow a run's). An H.264 I picture with a recovery point opens no copy:
// after a run, a non-IDR picture can neither switch to the source's
// parameter sets nor carry on its frame numbers, and a decoder drops
// frames there; even as a segment's first picture, the memory management
// commands of the pictures after it may name pictures from before it, a
// fault the decoder reports.

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "media/av_common.h"
#include "media_core/avc_config.h"

namespace tess {

enum class CopyStart { kNone, kClosed, kOpen };

// Whether and how a copy may begin at the sample with these NAL units.
CopyStart SampleCopyStart(AVCodecID codec, const std::vector<NalSpan>& nals);

// Whether a decoder may begin at an H.264 sample that opens no copy and
// show every frame from it on: an I picture whose recovery point comes at
// once. Runs are decoded from there rather than from the IDR before.
bool H264DecoderEntry(const std::vector<NalSpan>& nals);

// The first packet of a copy, made fit to open it: an HEVC CRA becomes a
// BLA without leading pictures. An FFmpeg error.
int OpenCopy(AVCodecID codec, int lengthSize, AVPacket* pkt);

// Copied packets held back, in decode order, while the frames re-encoded
// before them still need packets that come after them in the source.
class HeldCopies {
 public:
  using Writer = std::function<int(AVPacket*, int64_t shown)>;
  int Hold(const AVPacket* pkt, int64_t shown);
  int Release(const Writer& write);
  bool empty() const { return held_.empty(); }

 private:
  std::vector<std::pair<PacketPtr, int64_t>> held_;
};

}  // namespace tess
