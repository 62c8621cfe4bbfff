/*
 * Gives the MPEG code one way to log, read and seek the source, so that failures are reported
 * alike. The helpers share one MpegScanContext: SeekInput places the input, ReadChunk fills the
 * work buffer from there, and ReadChunkAt does both in that order. A failed read or seek comes
 * back as a fatal MpegStatus with its cause and user text, and no box is shown here.
 */
#include "mpeg/mpeg_context.h"

#include "job/job_record.h"
#include "job/log.h"
#include "mpeg/messages.h"
#include "platform/file_util.h"

namespace tess {

void MpegLog(const MpegScanContext& ctx, const std::string& label, int64_t value) {
  if (ctx.job.logEnabled) WriteLog(label, value);
}

void MpegLogText(const MpegScanContext& ctx, const std::string& text) {
  if (ctx.job.logEnabled) WriteLog(text);
}

void MpegError(MpegScanContext& ctx, const std::string& message) {
  if (ctx.job.ui) ctx.job.ui->MessageBox(message, Buttons::Ok, Icon::Error);
}

MpegStatus MpegReadFailed(const std::string& path, const Status& read) {
  return MpegStatus::Fatal(read, MpegSourceReadFailed(path, read.err()));
}

MpegStatus MpegSeekFailed(const std::string& path, const Status& seek) {
  return MpegStatus::Fatal(seek, MpegSourceSeekFailed(path, seek.err()));
}

MpegStatus ReadChunk(MpegScanContext& ctx, const std::string& path, size_t& n) {
  int64_t got = ctx.input.Read(ctx.buffer.data(), ctx.buffer.size());
  if (got < 0) {
    // Both counts drop to 0 because the buffer may still hold bytes of an earlier read.
    n = ctx.bufferBytes = 0;
    return MpegReadFailed(path, ctx.input.status());
  }
  n = ctx.bufferBytes = size_t(got);
  return MpegStatus();
}

MpegStatus SeekInput(MpegScanContext& ctx, const std::string& path, int64_t offset) {
  const Status seek = SeekFile64(ctx.input, offset, SeekMethod::Begin);
  if (seek.ok()) return MpegStatus();
  return MpegSeekFailed(path, seek);
}

MpegStatus ReadChunkAt(MpegScanContext& ctx, const std::string& path, int64_t offset, size_t& n) {
  if (MpegStatus seek = SeekInput(ctx, path, offset); !seek.ok()) return seek;
  return ReadChunk(ctx, path, n);
}

MpegResult<int64_t> InputPosition(MpegScanContext& ctx, const std::string& path) {
  // A seek by 0 from the current place moves nothing and yields the offset.
  const int64_t position = ctx.input.Seek(0, SeekMethod::Current);
  if (position < 0) return {-1, MpegSeekFailed(path, ctx.input.status())};
  return {position, MpegStatus()};
}

}  // namespace tess
