#include "mpeg/mpeg_context.h"

#include <cstdlib>

#include "job/job_record.h"
#include "job/log.h"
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

void MpegFatal(MpegScanContext& ctx, const std::string& message) {
  if (ctx.job.ui) ctx.job.ui->MessageBox(message, Buttons::Ok, Icon::Error);
  ctx.input.Close();
  // The process ends here: do not leave the VCD header file behind.
  if (!ctx.vcdHeaderPath.empty()) {
    DeleteFile(ctx.vcdHeaderPath);
    if (ctx.job.intermediateFile == ctx.vcdHeaderPath) ctx.job.intermediateFile.clear();
  }
  if (ctx.job.ui) ctx.job.ui->FatalExit(1);
  std::_Exit(1);
}

void MpegFatalRead(MpegScanContext& ctx, const std::string& path) {
  MpegFatal(ctx, "ERROR:\n\nUnable to read file:  " + path + "  -  " + GetSystemErrorText());
}

void MpegFatalSeek(MpegScanContext& ctx, const std::string& path) {
  MpegFatal(ctx, "ERROR:\n\nUnable to seek in file:  " + path + "  -  " + GetSystemErrorText());
}

}  // namespace tess
