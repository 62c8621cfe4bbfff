#include "mpeg/cut_point.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "job/job_record.h"
#include "mpeg/byte_patterns.h"
#include "mpeg/packet_map.h"
#include "platform/file_util.h"

namespace tess {
namespace {

// Is there an occurrence in sorted list that starts at or after from and
// ends (4 bytes) at or before to?
bool OccursBetween(const std::vector<uint32_t>& list, uint32_t from, uint32_t to) {
  // The first occurrence at or after from also ends first, so testing that one is enough. With 100
  // in the list and from 90, to = 104 succeeds and to = 103 fails. The 64-bit sum cannot wrap.
  auto it = std::lower_bound(list.begin(), list.end(), from);
  return it != list.end() && uint64_t(*it) + 4 <= to;
}

}  // namespace

void ShowCutFailure(MpegScanContext& ctx, CutFailure why) {
  switch (why) {
    case CutFailure::NoGop:
      MpegError(ctx,
                "ERROR:\n\nMPEG file does not contain any GOP Headers within the designated cut range.\n"
                "Smart Split option cannot be used.");
      break;
    case CutFailure::NoPack:
      MpegError(ctx,
                "ERROR:\n\nMPEG file does not contain any PACK Headers within the designated cut range.\n"
                "Smart Split option cannot be used.");
      break;
    case CutFailure::NoValidGop:
      MpegError(ctx,
                "ERROR:\n\nMPEG file does not contain any valid GOP Headers within the designated cut range.\n"
                "Smart Split option cannot be used.");
      break;
    case CutFailure::NoPair:
      MpegError(ctx,
                "ERROR:\n\nMPEG file does not contain any valid PACK/GOP Header sequences within the "
                "designated cut range.\nSmart Split option cannot be used.");
      break;
    case CutFailure::None:
    case CutFailure::OnlyBeforeStart: break;
  }
}

MpegResult<CutWindow> GetValidCutPoint(MpegScanContext& ctx, int64_t target, const std::string& path,
                                       int64_t minPackOffset) {
  CutFailure why = CutFailure::None;
  MpegResult<CutWindow> w = FindCutWindow(ctx, target, path, minPackOffset, why);
  if (w.ok() && !w.value.ok()) ShowCutFailure(ctx, why);
  return w;
}

MpegResult<CutWindow> FindCutWindow(MpegScanContext& ctx, int64_t target, const std::string& path,
                                    int64_t minPackOffset, CutFailure& why) {
  CutWindow fail;
  why = CutFailure::None;
  const int64_t base = std::max<int64_t>(0, target - int64_t(kMpegBufferSize));
  size_t n = 0;
  if (MpegStatus read = ReadChunkAt(ctx, path, base, n); !read.ok()) return {fail, read};
  const uint8_t* buf = ctx.buffer.data();

  // Only headers the packet structure holds count: start code bytes inside
  // a payload are data, and a cut there would start a segment mid-packet.
  const PacketMap map = MapPackets(buf, n, ctx.videoPacketCode);
  const std::vector<uint32_t>& gops = map.gops;
  const std::vector<uint32_t>& packs = map.packs;
  MpegLog(ctx, "GetValidCutPoint: Initial GOP count", int64_t(gops.size()));
  if (gops.empty()) {
    why = CutFailure::NoGop;
    return {fail, {}};
  }
  MpegLog(ctx, "GetValidCutPoint: Initial PACK count", int64_t(packs.size()));
  if (packs.empty()) {
    why = CutFailure::NoPack;
    return {fail, {}};
  }
  size_t validGops = gops.size();
  while (validGops > 0 && gops[validGops - 1] > packs.back()) --validGops;
  MpegLog(ctx, "GetValidCutPoint: Valid GOP count", int64_t(validGops));
  if (validGops == 0) {
    why = CutFailure::NoValidGop;
    return {fail, {}};
  }
  const std::vector<uint32_t>& videos = map.videoPackets;
  const std::vector<uint32_t>& sequences = map.sequences;

  bool skippedBeforeStart = false;
  for (int pass = 0; pass < 2; ++pass) {
    for (size_t k = validGops; k-- > 0;) {
      uint32_t g = gops[k];
      auto it = std::lower_bound(packs.begin(), packs.end(), g);  // first pack >= g
      if (it == packs.begin()) continue;                          // the GOP's pack lies before the window
      uint32_t p = *(it - 1);
      // Muxers may write a pack header only every few packets, so the pack
      // can also precede the GOP before this one. A segment starting there
      // begins with that earlier GOP, which is the one the pair must name:
      // it is the GOP the broken link goes on and the sequence header goes
      // before. The walk reaches it next, with the same pack.
      if (k > 0 && gops[k - 1] > p) continue;
      if (!OccursBetween(videos, p, g)) continue;
      if (pass == 0 && !OccursBetween(sequences, p, g)) continue;
      if (base + int64_t(p) < minPackOffset) {
        skippedBeforeStart = true;
        continue;
      }
      CutWindow w;
      w.windowBase = base;
      w.packOffset = base + p;
      w.packInWindow = p;
      w.gopInWindow = g;
      const auto damage = std::lower_bound(map.damage.begin(), map.damage.end(), p);
      if (damage != map.damage.end()) w.damageAt = base + *damage;
      return {w, {}};
    }
  }
  if (skippedBeforeStart) {
    fail.onlyBeforeStart = true;
    why = CutFailure::OnlyBeforeStart;
    return {fail, {}};
  }
  why = CutFailure::NoPair;
  return {fail, {}};
}

MpegResult<int64_t> DamageAfterCut(MpegScanContext& ctx, const CutRecord& cut, int64_t target,
                                   const std::string& path) {
  size_t n = 0;
  if (MpegStatus read = ReadChunkAt(ctx, path, cut.packOffset, n); !read.ok()) return {-1, read};
  // The lost GOP header of a picture number seen again lies before that
  // picture, which may lie past the search's end: a window from the cut on
  // sees the pictures after it.
  const PacketMap map = MapPackets(ctx.buffer.data(), n, ctx.videoPacketCode);
  const int64_t from = std::max<int64_t>(0, target - cut.packOffset);
  const auto next =
      std::lower_bound(map.gops.begin(), map.gops.end(), from, [](uint32_t g, int64_t at) { return int64_t(g) < at; });
  if (map.damage.empty() || (next != map.gops.end() && map.damage.front() > *next)) return {-1, {}};
  return {cut.packOffset + map.damage.front(), {}};
}

MpegResult<SequenceHeaderRecord> FindPreviousSequenceHeader(MpegScanContext& ctx, int64_t cutPackOffset,
                                                            const std::string& path, int64_t segmentStart) {
  SequenceHeaderRecord& remembered = ctx.rememberedSequenceHeader;
  const uint8_t* buf = ctx.buffer.data();
  int64_t position = cutPackOffset;
  while (position > 0) {
    int64_t window = std::max<int64_t>(0, position - int64_t(kMpegBufferSize));
    // Reuse only what this job has found; with nothing stored yet, search on.
    if (window < segmentStart && remembered.length != 0) {
      MpegLogText(ctx, "FindPreviousSequenceHeader: Using Seq Hdr data from previous segment");
      return {remembered, {}};
    }
    size_t got = 0;
    if (MpegStatus read = ReadChunkAt(ctx, path, window, got); !read.ok()) return {SequenceHeaderRecord(), read};
    // Only headers that begin before the cut count as previous ones.
    size_t n = std::min<size_t>(got, size_t(position - window));
    int64_t last = FindPattern(kSequenceHeaderCode, buf, 0, std::min(got, n + 3), false);
    if (last < 0) {
      position = window;
      continue;
    }
    MpegLog(ctx, "FindPreviousSequenceHeader: Initial Seq Hdr start location [inmem]", last);
    size_t m = 0;
    if (MpegStatus read = ReadChunkAt(ctx, path, window + last, m); !read.ok()) return {SequenceHeaderRecord(), read};
    int64_t h = FindPattern(kSequenceHeaderCode, buf, 0, m, true);
    MpegLog(ctx, "FindPreviousSequenceHeader: Realigned Seq Hdr start location [inmem]", h);
    int64_t length = -1;
    if (h >= 0 && m >= 4) {
      for (size_t i = size_t(h) + 4; i + 4 <= m; ++i) {
        if (MatchLeadingBits(0x000001, buf, m, 24, i)) {
          length = int64_t(i) - h;
          break;
        }
      }
    }
    if (length >= 0) MpegLog(ctx, "FindPreviousSequenceHeader: Sequence Hdr length", length);
    if ((length == 12 || length == 76 || length == 140) && ValidSequenceHeader(buf + h)) {
      remembered.offset = -1;
      remembered.length = int32_t(length);
      std::memset(remembered.bytes, 0, sizeof remembered.bytes);
      std::memcpy(remembered.bytes, buf + h, size_t(length));
      return {remembered, {}};
    }
    if (length >= 0)
      MpegLogText(ctx, "FindPreviousSequenceHeader: Detected Sequence Header is invalid - continuing search");
    // A false one may hide a real header earlier in the same window.
    position = window + last;
  }
  remembered.offset = -1;
  remembered.length = -1;
  return {remembered, {}};
}

MpegResult<bool> FillCutRecord(MpegScanContext& ctx, const CutWindow& window, const std::string& path,
                               int64_t segmentStart) {
  const uint8_t* buf = ctx.buffer.data();
  const size_t p = window.packInWindow, g = std::min<size_t>(window.gopInWindow, ctx.bufferBytes);
  CutRecord r;
  r.packOffset = window.packOffset;
  r.packHeaderLength = 12;
  MpegLog(ctx, "SmartSplitFile: Pack location [ondisk]", r.packOffset);
  r.gopOffset = window.windowBase + window.gopInWindow;
  MpegLog(ctx, "SmartSplitFile: GOP location [ondisk]", r.gopOffset);
  const PacketMap map = MapPackets(buf, ctx.bufferBytes, ctx.videoPacketCode);
  auto last = [&](const std::vector<uint32_t>& list) -> int64_t {
    int64_t at = LastBetween(list, uint32_t(p), uint32_t(g));
    return at < 0 ? -1 : window.windowBase + at;
  };
  r.videoPacketOffset = last(map.videoPackets);
  MpegLog(ctx, "SmartSplitFile: Video Hdr location [ondisk]", r.videoPacketOffset);
  r.systemHeaderOffset = last(map.systemHeaders);
  MpegLog(ctx, "SmartSplitFile: System Hdr location [ondisk]", r.systemHeaderOffset);
  r.sequenceHeaderOffset = last(map.sequences);
  MpegLog(ctx, "SmartSplitFile: Sequence Hdr location [ondisk]", r.sequenceHeaderOffset);
  if (r.sequenceHeaderOffset < 0) {
    const MpegResult<SequenceHeaderRecord> found = FindPreviousSequenceHeader(ctx, r.packOffset, path, segmentStart);
    if (!found.ok()) return {false, found.status};
    const SequenceHeaderRecord& s = found.value;
    r.sequenceHeaderOffset = s.offset;
    r.sequenceHeaderLength = s.length;
    std::memcpy(r.sequenceHeaderBytes, s.bytes, sizeof r.sequenceHeaderBytes);
    if ((s.offset == -1 && s.length == -1) || s.length <= 0) {
      MpegError(ctx, "ERROR:\n\nMPEG file does not contain SEQUENCE Headers.\nSmart Split option cannot be used.");
      return {false, {}};
    }
  }
  ctx.cuts.push_back(r);
  return {true, {}};
}

}  // namespace tess
