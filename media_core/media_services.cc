/*
 * Finds the media module through its C entry point and hands smart split jobs to it. Both routes
 * go through RunModuleRoute, which shows a message and refuses when the module or its libraries
 * can't be used, and otherwise returns the module's own outcome.
 */
#include "media_core/media_services.h"

#include <dlfcn.h>
#include <unistd.h>

#include <mutex>
#include <string>

#include "job/frontend.h"
#include "job/job_record.h"

namespace tess {
namespace {

using EntryPoint = const MediaModule* (*)(int);

std::string ProgramDirectory() {
  char buf[4096];
  // readlink writes no terminating zero, so the string is built from the returned length.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  std::string exe(buf, static_cast<size_t>(n));
  size_t slash = exe.rfind('/');
  return slash == std::string::npos ? std::string() : exe.substr(0, slash);
}

const MediaModule* OpenModule() {
  // A program linked with the module has the entry point already.
  auto entry = reinterpret_cast<EntryPoint>(::dlsym(RTLD_DEFAULT, "tess_media_module"));
  if (!entry) {
    const std::string dir = ProgramDirectory();
    if (dir.empty()) return nullptr;
    // Only beside the program or in its own library directory, never by a
    // search path that the environment could point elsewhere.
    for (const char* rel : {"/libtessaline-media.so", "/../lib/tessaline/libtessaline-media.so"}) {
      // RTLD_NOW makes an unresolved function fail here, where the next path can still be tried,
      // instead of at a later call.
      void* handle = ::dlopen((dir + rel).c_str(), RTLD_NOW | RTLD_LOCAL);
      if (!handle) continue;
      entry = reinterpret_cast<EntryPoint>(::dlsym(handle, "tess_media_module"));
      // The handle stays open on success, because entry points into the library.
      if (entry) break;
      ::dlclose(handle);
    }
  }
  if (!entry) return nullptr;
  const MediaModule* m = entry(kMediaModuleVersion);
  // The version is compared before any function pointer is read, since another version may lay the
  // struct out differently.
  if (!m || m->version != kMediaModuleVersion) return nullptr;
  return m;
}

}  // namespace

const char* const kMediaLibrariesMissing =
    "ERROR:\n\nThe FFmpeg media libraries (libavformat 59 or later) must be installed to split\n"
    "AVI format files using the Video File Smart Split option.\n\nSmart Split option cannot be used.";

const MediaModule* LoadMediaModule() {
  // Initialised once, even with several threads calling; a failed load is remembered as null and
  // not retried.
  static const MediaModule* module = OpenModule();
  return module;
}

bool MediaLibrariesAvailable() {
  const MediaModule* m = LoadMediaModule();
  return m && m->available && m->available();
}

namespace {

// The member pointer picks the module's function; a null one is refused like a missing module.
Outcome RunModuleRoute(JobRecord& job, const std::string& sourcePath,
                       Outcome (*MediaModule::*route)(JobRecord&, const std::string&)) {
  const MediaModule* m = LoadMediaModule();
  if (!m || !(m->*route) || !MediaLibrariesAvailable()) {
    job.ui->MessageBox(kMediaLibrariesMissing, Buttons::Ok, Icon::Error);
    return Outcome::Of(OutcomeKind::Refused);
  }
  return (m->*route)(job, sourcePath);
}

}  // namespace

Outcome RunAviSmartSplit(JobRecord& job, const std::string& sourcePath) {
  return RunModuleRoute(job, sourcePath, &MediaModule::aviSmartSplit);
}

Outcome RunContainerSmartSplit(JobRecord& job, const std::string& sourcePath) {
  return RunModuleRoute(job, sourcePath, &MediaModule::containerSmartSplit);
}

}  // namespace tess
