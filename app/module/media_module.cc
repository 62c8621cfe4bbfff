// The media module's one entry point: the table of what it offers.
#include "job/job_record.h"
#include "media/av_log.h"
#include "media/avi_smart_splitter.h"
#include "media/container_split.h"
#include "media_core/media_services.h"
#include "preview/preview_tools.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace tess {
namespace {

bool LibrariesAvailable() {
  // The preview plays MPEG-1 program streams; the smart cut writes AVI.
  return avcodec_find_decoder(AV_CODEC_ID_MPEG1VIDEO) != nullptr && av_find_input_format("mpeg") != nullptr &&
         av_guess_format("avi", nullptr, nullptr) != nullptr;
}

// The job's diagnostic log takes the libraries' lines while it logs.
Outcome SmartSplit(JobRecord& job, const std::string& sourcePath) {
  ScopedLibraryLog libraryLog(job.logEnabled);
  return RunAviSmartSplitJob(job, sourcePath);
}

Outcome ContainerSmartSplit(JobRecord& job, const std::string& sourcePath) {
  ScopedLibraryLog libraryLog(job.logEnabled);
  return RunContainerSmartSplitJob(job, sourcePath);
}

MediaModule MakeModule() {
  InstallLibraryLog();  // the libraries' lines go through the program's own log from now on
  MediaModule m;
  m.available = LibrariesAvailable;
  m.aviSmartSplit = SmartSplit;
  m.containerSmartSplit = ContainerSmartSplit;
  m.previewTool = RunPreviewTool;
  return m;
}

}  // namespace
}  // namespace tess

extern "C" __attribute__((visibility("default"))) const tess::MediaModule* tess_media_module(int version) {
  static const tess::MediaModule module = tess::MakeModule();
  return version == tess::kMediaModuleVersion ? &module : nullptr;
}
