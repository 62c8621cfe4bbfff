/*
 * Copies the start of a cut from ctx.buffer to ctx.segment, patching it on the way so that the
 * segment can be decoded without what came before it. WriteMPEG_headers moves a cursor over the
 * buffer: bytes are copied from it, while inserted headers go straight to the segment and leave it
 * where it is. Audio is corrected in the buffer itself, so that step comes before the copying.
 * Plain writes record failure only in ctx.segmentWriteFailed, whereas CopyTempHeaderFile reports
 * its own as a fatal status.
 */
#include "mpeg/header_rewrite.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "container/segment_set.h"
#include "job/job_record.h"
#include "mpeg/byte_patterns.h"
#include "mpeg/messages.h"
#include "mpeg/structure_scan.h"
#include "platform/file_util.h"

namespace tess {
namespace {

// The failure flag is sticky: after one failed write, or with no segment, later calls do nothing.
// WriteMPEG_headers can still return a normal offset then, so success has to be judged from the
// flag as well.
void Put(MpegScanContext& ctx, const uint8_t* data, size_t n) {
  if (n == 0 || ctx.segmentWriteFailed) return;
  if (!ctx.segment || !ctx.segment->Write(data, n)) ctx.segmentWriteFailed = true;
}

// Converts audio packets that play before the segment's first picture into
// padding, and blanks frame syncs that do not match the reference frame.
void CorrectAudio(MpegScanContext& ctx, uint8_t* buf, size_t n, const MpegStreamInfo& info) {
  // The first video time stamp in the buffer: the packets before it (the
  // rest of a picture cut at the pack) carry none.
  int64_t videoPts = 0;
  for (int64_t v = FindPattern(ctx.videoPacketCode, buf, 0, n, true); v >= 0;
       v = FindPattern(ctx.videoPacketCode, buf, size_t(v) + 4, n, true)) {
    PacketHeaderInfo ph = ParsePacketHeader(buf, n, size_t(v));
    if (ph.hasPts) {
      videoPts = ph.pts;
      break;
    }
  }
  // Changing the last start code byte to the padding code keeps the packet's length valid and
  // hides it from the next search, which is why restarting at 0 ends. An audio packet without a
  // time stamp has pts 0 and counts as early; if no video time stamp was found, videoPts is 0 and
  // nothing is converted.
  for (;;) {
    int64_t a = FindPattern(ctx.audioPacketCode, buf, 0, n, true);
    if (a < 0) break;
    if (ParsePacketHeader(buf, n, size_t(a)).pts >= videoPts) break;
    buf[a + 3] = uint8_t(kPaddingStreamCode & 0xFF);
  }
  AudioFrameInfo frame = GetAudioHeader(ctx, buf, true, 0, n);
  while (frame.position != -1) {
    size_t at = size_t(frame.position);
    if (std::memcmp(frame.header, info.referenceAudio.header, 4) != 0) std::memset(buf + at, 0, 4);
    // Tested after the comparison, so the first frame later than the picture is still checked and
    // blanked if it differs.
    if (frame.pts > videoPts) break;
    frame = GetAudioHeader(ctx, buf, false, std::min(at + 4, n), n);
  }
}

}  // namespace

// Buffer offset 0 must correspond to cut.packOffset. An unknown cutIndex writes nothing and
// returns 0 without an error.
MpegResult<int64_t> WriteMPEG_headers(MpegScanContext& ctx, size_t bytesInBuffer, const std::string& path, int cutIndex,
                                      const MpegStreamInfo& info) {
  if (cutIndex < 0 || size_t(cutIndex) >= ctx.cuts.size()) return {0, {}};
  const CutRecord& cut = ctx.cuts[size_t(cutIndex)];
  uint8_t* buf = ctx.buffer.data();
  const size_t n = std::min(bytesInBuffer, ctx.buffer.size());
  // Buffer offsets of the cut's parts, each kept within the bytes read.
  auto local = [&](int64_t fileOffset) -> size_t {
    int64_t d = fileOffset - cut.packOffset;
    return d < 0 ? 0 : size_t(std::min<int64_t>(d, int64_t(n)));
  };
  size_t pos = 0;
  // Writes from pos to end and advances pos, which never moves back; an end already passed writes
  // nothing. Setting pos directly drops the bytes in between.
  auto writeTo = [&](size_t end) {
    end = std::min(end, n);
    if (end > pos) Put(ctx, buf + pos, end - pos);
    pos = std::max(pos, end);
  };

  if (ctx.vcdLayout) {
    if (MpegStatus copied = CopyTempHeaderFile(ctx, ctx.vcdHeaderPath, path, cutIndex + 1); !copied.ok())
      return {-1, copied};
  }

  int layer = info.referenceAudio.layer;
  if (ctx.job.CorrectInvalidAudioSync.set() && ctx.audioPacketCode != 0 && (layer == 1 || layer == 2))
    CorrectAudio(ctx, buf, n, info);

  writeTo(size_t(std::max(0, cut.packHeaderLength)));

  if (!ctx.vcdLayout) {
    MpegLog(ctx, "WriteMPEG_headers: Local Sys Hdr location [ondisk]", cut.systemHeaderOffset);
    // The stored system header is inserted without moving pos, so the source bytes after the pack
    // header still follow it.
    if (cut.systemHeaderOffset == -1) {
      Put(ctx, ctx.systemHeader.fixed, 12);
      for (const StreamEntry& e : ctx.systemHeader.entries) Put(ctx, e.bytes, 3);
    } else {
      writeTo(pos + size_t(std::max(0, ctx.systemHeaderLength)));
    }
  }

  const size_t g = local(cut.gopOffset);
  MpegLog(ctx, "WriteMPEG_headers: Seq Hdr location [ondisk]", cut.sequenceHeaderOffset);
  const int32_t L = cut.sequenceHeaderLength;
  // Offset -1 marks a sequence header remembered from before the cut, whose bytes are in the
  // record. The packet test also rejects a video offset of -1.
  if (cut.sequenceHeaderOffset == -1 && cut.videoPacketOffset >= cut.packOffset && L > 0 && L <= 140) {
    const size_t v = local(cut.videoPacketOffset);
    MpegLog(ctx, "WriteMPEG_headers: Video Hdr location [inmem]", int64_t(v));
    PacketHeaderInfo ph = ParsePacketHeader(buf, n, v);
    // Capping payload at g keeps the subtraction for avail from wrapping when the packet header
    // runs past the GOP or the buffer.
    const size_t payload = std::min(ph.payloadStart, g);
    MpegLog(ctx, "WriteMPEG_headers: Video payload start location [inmem]", int64_t(payload));
    MpegLog(ctx, "WriteMPEG_headers: GOP Hdr location [inmem]", int64_t(g));
    const size_t avail = g - payload;
    MpegLog(ctx, "WriteMPEG_headers: Available overwrite area between payload start & GOP", int64_t(avail));
    MpegLog(ctx, "WriteMPEG_headers: Previous Sequence Hdr length", L);
    // The packet must lie whole between what is written and the GOP.
    const bool usable = v >= pos && v + 6 <= payload && payload <= g;
    // The header fits over the old picture bytes, so the packet length stays as it is. With L = 12
    // and avail = 20, 12 header bytes and 8 zeros are written.
    if (usable && avail >= size_t(L)) {
      writeTo(payload);
      Put(ctx, cut.sequenceHeaderBytes, size_t(L));
      // The old picture bytes left before the GOP become zero stuffing:
      // decoders reject a sequence header not followed by a start code.
      static constexpr uint8_t kZeros[256] = {};
      for (size_t left = avail - size_t(L); left > 0;) {
        const size_t step = std::min(left, sizeof kZeros);
        Put(ctx, kZeros, step);
        left -= step;
      }
      pos = g;
    } else if (usable && ph.packetLength + size_t(L) - avail <= 0xFFFF) {
      MpegLogText(ctx, "WriteMPEG_headers: Lengthening Pack size to add Seq Hdr");
      if (ctx.vcdLayout && !ctx.noSeqHdrWarned) {
        ctx.noSeqHdrWarned = true;
        // Asked at most once per context. Without a user interface the answer is No, and -1 comes
        // back with an ok status although the pack header has already been written.
        Answer a = ctx.job.ui ? ctx.job.ui->MessageBox(
                                    "WARNING:\n\nThere is no valid MPEG Sequence Header at one of the designated "
                                    "split points.\nThe resulting file segment may not play properly on all "
                                    "devices.\n\nDo you want to continue with the file split process?",
                                    Buttons::YesNo, Icon::Error, DefaultButton::Second)
                              : Answer::No;
        if (a == Answer::No) return {-1, {}};
      }
      writeTo(v);
      Put(ctx, buf + v, 4);
      uint32_t oldLength = ReadBE16(buf + v + 4);
      MpegLog(ctx, "WriteMPEG_headers: Previous Pack Length", oldLength);
      uint32_t newLength = (oldLength + uint32_t(L) - uint32_t(avail)) & 0xFFFF;
      MpegLog(ctx, "WriteMPEG_headers: New Pack Length", newLength);
      uint8_t len[2] = {uint8_t(newLength >> 8), uint8_t(newLength)};
      Put(ctx, len, 2);
      // The rest of the packet header, such as stuffing and time stamps, is kept; the check v + 6
      // <= payload keeps this size from wrapping.
      Put(ctx, buf + v + 6, payload - (v + 6));
      Put(ctx, cut.sequenceHeaderBytes, size_t(L));
      // The avail old picture bytes are skipped, matching their subtraction from the new length.
      pos = g;
    } else {
      // A damaged packet header, or a length that would not fit in 16 bits:
      // the segment is copied without an inserted header.
      MpegLogText(ctx, "WriteMPEG_headers: Sequence Hdr not inserted");
    }
  }

  writeTo(g);
  if (g + 8 > n) {
    // The GOP header is cut short by the end of the bytes read.
    writeTo(n);
    return {int64_t(n), {}};
  }
  // Byte 7 holds the closed GOP flag (0x40) and the broken link flag (0x20), so 0x80 becomes 0xA0.
  // The first B pictures of an open GOP may refer to the previous GOP, which this segment lacks;
  // the flag tells decoders so. The change is made on a copy, leaving ctx.buffer as it was.
  uint8_t gop[8];
  std::memcpy(gop, buf + g, 8);
  if ((gop[7] & 0x40) == 0) {
    gop[7] |= 0x20;
    MpegLogText(ctx, "WriteMPEG_headers: Open GOP - Setting Broken Link Bit");
  } else {
    MpegLogText(ctx, "WriteMPEG_headers: Closed GOP - NO Need to set Broken Link Bit");
  }
  Put(ctx, gop, 8);
  return {int64_t(g + 8), {}};
}

// Uses a block of its own because ctx.buffer holds the cut's data, which the caller has yet to
// write. An empty header file adds nothing and succeeds.
MpegStatus CopyTempHeaderFile(MpegScanContext& ctx, const std::string& headerPath, const std::string& path,
                              int segmentNumber) {
  std::vector<uint8_t> block;
  try {
    block.resize(kMpegBufferSize);
  } catch (const std::bad_alloc&) {
    return MpegStatus::Fatal(
        Status::Error(StatusCode::NoMemory, ENOMEM, headerPath),
        "ERROR:\n\nUnable to allocate memory for operation!\n\nApplication will now be terminated");
  }
  File temp = File::OpenReadWrite(headerPath);
  if (!temp.IsOpen()) return MpegStatus::Fatal(temp.status(), MpegTempFileOpenFailed(headerPath, temp.status().err()));
  for (;;) {
    int64_t got = temp.Read(block.data(), block.size());
    if (got < 0) {
      // Taken before Close, so the report describes the read.
      const Status read = temp.status();
      temp.Close();
      return MpegStatus::Fatal(read, MpegTempFileReadFailed(headerPath, read.err()));
    }
    if (got == 0) break;
    const Status write = ctx.segment ? ctx.segment->Write(block.data(), size_t(got))
                                     : Status::Error(StatusCode::WriteFailed, errno, path);
    if (!write.ok()) {
      temp.Close();
      return MpegStatus::Fatal(write,
                               MpegReadWriteFailed(BuildSegmentFileName(ctx.job, path, segmentNumber), write.err()));
    }
    // A short read is taken as the end of the file; a file that is an exact multiple of the block
    // size ends with the read of 0 bytes above.
    if (size_t(got) < block.size()) break;
  }
  temp.Close();
  return MpegStatus();
}

}  // namespace tess
