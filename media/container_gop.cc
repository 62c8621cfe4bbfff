/*
 * Decides from a sample's NAL unit types whether a copy may begin there, and makes the first
 * copied packet fit to open one. SampleCopyStart and H264DecoderEntry only read the units, while
 * OpenCopy rewrites their headers in the packet. HeldCopies keeps references to packets until
 * Release hands them to the writer in the order they were held.
 */
#include "media/container_gop.h"

#include "media/bitstream.h"
#include "media_core/hevc_config.h"

namespace tess {
namespace {

constexpr int kHevcBlaNoLeading = 18, kHevcCra = 21;

}  // namespace

CopyStart SampleCopyStart(AVCodecID codec, const std::vector<NalSpan>& nals) {
  bool open = false;
  for (const NalSpan& nal : nals) {
    if (codec == AV_CODEC_ID_H264) {
      if (nal.type() == 5) return CopyStart::kClosed;
      continue;
    }
    // An IDR, or a BLA with no skipped leading pictures, closes its group.
    const int t = HevcNalType(nal);
    // Type 16, a BLA whose leading pictures may be skipped, is left out of the range.
    if (t >= 17 && t <= 20) return CopyStart::kClosed;
    if (t == kHevcCra) open = true;
  }
  return open ? CopyStart::kOpen : CopyStart::kNone;
}

bool H264DecoderEntry(const std::vector<NalSpan>& nals) {
  bool recovered = false, slice = false;
  for (const NalSpan& nal : nals) {
    if (nal.type() == 6 && H264RecoveryFrameCount(nal.data, nal.size) == 0) recovered = true;
    if (nal.type() == 1) {
      const int type = H264SliceType(nal.data, nal.size);
      // One P or B slice rules out the whole sample, whatever its recovery point says.
      if (type != 2 && type != 4) return false;
      slice = true;
    }
  }
  return recovered && slice;
}

int OpenCopy(AVCodecID codec, int lengthSize, AVPacket* pkt) {
  if (codec != AV_CODEC_ID_HEVC) return 0;
  std::vector<NalSpan> nals;
  if (!SplitLengthPrefixed(pkt->data, size_t(pkt->size), lengthSize, nals)) return AVERROR_INVALIDDATA;
  bool cra = false;
  for (const NalSpan& nal : nals) cra = cra || HevcNalType(nal) == kHevcCra;
  if (!cra) return 0;
  // The payload may be shared with other references, and making it writable can move it, so spans
  // taken before this point are stale.
  if (int r = av_packet_make_writable(pkt); r < 0) return r;
  // The same units, now in the packet's own bytes.
  if (!SplitLengthPrefixed(pkt->data, size_t(pkt->size), lengthSize, nals)) return AVERROR_INVALIDDATA;
  // Each CRA slice is changed, as the slices of one picture share a type: a first byte of 0x2A
  // (type 21) becomes 0x24 (type 18).
  for (const NalSpan& nal : nals) {
    if (HevcNalType(nal) != kHevcCra) continue;
    // forbidden_zero_bit, nal_unit_type (6 bits), the top bit of nuh_layer_id.
    auto* header = const_cast<uint8_t*>(nal.data);
    *header = uint8_t((*header & 0x81) | (kHevcBlaNoLeading << 1));
  }
  return 0;
}

int HeldCopies::Hold(const AVPacket* pkt, int64_t shown) {
  PacketPtr copy = NewPacket();
  if (!copy) return AVERROR(ENOMEM);
  if (int r = av_packet_ref(copy.get(), pkt); r < 0) return r;
  held_.emplace_back(std::move(copy), shown);
  return 0;
}

int HeldCopies::Release(const Writer& write) {
  std::vector<std::pair<PacketPtr, int64_t>> out;
  // Emptied before the first write, so a failed write drops the rest instead of leaving packets
  // that a second Release would write twice.
  out.swap(held_);
  for (auto& [pkt, shown] : out)
    if (int r = write(pkt.get(), shown); r < 0) return r;
  return 0;
}

}  // namespace tess
