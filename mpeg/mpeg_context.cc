/*
 * Gives the scans and the header writer shared logging, error boxes and checked access to
 * ctx.input. ReadChunk, SeekInput and InputPosition report their own failures through MpegFatal,
 * which leaves the cause in ctx.fatal, so callers only have to stop.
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

void MpegFatal(MpegScanContext& ctx, const Status& cause, const std::string& message) {
  if (ctx.job.ui) ctx.job.ui->MessageBox(message, Buttons::Ok, Icon::Error);
  ctx.input.Close();
  // The process ends after this: do not leave the VCD header file behind.
  if (!ctx.vcdHeaderPath.empty()) {
    DeleteFile(ctx.vcdHeaderPath);
    // The job must not go on naming a file that is gone; another intermediate file's name is kept.
    if (ctx.job.intermediateFile == ctx.vcdHeaderPath) ctx.job.intermediateFile.clear();
  }
  ctx.fatal = cause;
}

void MpegFatalRead(MpegScanContext& ctx, const std::string& path, const Status& read) {
  MpegFatal(ctx, read, MpegSourceReadFailed(path, read.err()));
}

void MpegFatalSeek(MpegScanContext& ctx, const std::string& path, const Status& seek) {
  MpegFatal(ctx, seek, MpegSourceSeekFailed(path, seek.err()));
}

// End of file is a success with n 0. On failure both counts are cleared, so stale buffer bytes do
// not pass as valid.
bool ReadChunk(MpegScanContext& ctx, const std::string& path, size_t& n) {
  int64_t got = ctx.input.Read(ctx.buffer.data(), ctx.buffer.size());
  if (got < 0) {
    MpegFatalRead(ctx, path, ctx.input.status());
    n = ctx.bufferBytes = 0;
    return false;
  }
  n = ctx.bufferBytes = size_t(got);
  return true;
}

bool SeekInput(MpegScanContext& ctx, const std::string& path, int64_t offset) {
  const Status seek = SeekFile64(ctx.input, offset, SeekMethod::Begin);
  if (seek.ok()) return true;
  MpegFatalSeek(ctx, path, seek);
  return false;
}

// Seeking by 0 from the current position moves nothing and yields the offset.
int64_t InputPosition(MpegScanContext& ctx, const std::string& path) {
  const int64_t position = ctx.input.Seek(0, SeekMethod::Current);
  if (position < 0) MpegFatalSeek(ctx, path, ctx.input.status());
  return position;
}

}  // namespace tess
