#pragma once
// The media module: the media layer on FFmpeg's libraries, built as a
// shared library of its own (libtessaline-media.so) and opened on first
// use, so that a job that never touches media never maps FFmpeg.

#include <functional>
#include <ostream>
#include <string>

#include "job/outcome.h"

namespace tess {

class FrontEnd;
struct JobRecord;
struct PreviewToolRequest;

inline constexpr int kMediaModuleVersion = 3;

// What the module offers, through one C entry point. New entry points are
// appended; the version names the layout.
struct MediaModule {
  int version = kMediaModuleVersion;
  // The libraries initialise and can decode what the preview plays.
  bool (*available)() = nullptr;
  // Smart split of an AVI (or other media) file, or its edit when
  // job.editMode.
  Outcome (*aviSmartSplit)(JobRecord& job, const std::string& sourcePath) = nullptr;
  // The preview's frame search and grab for the terminal program
  // (preview/preview_tools.h).
  int (*previewTool)(FrontEnd& ui, const std::string& file, const PreviewToolRequest& req, std::ostream& out,
                     const std::function<bool()>& interrupted, bool showProgress) = nullptr;
  // Smart split or edit of MP4/MOV, Matroska/WebM or a transport stream,
  // written in the source's own container, or its refusal.
  Outcome (*containerSmartSplit)(JobRecord& job, const std::string& sourcePath) = nullptr;
};

// The module, opened on first call (beside the program, or in
// ../lib/tessaline when installed; a program that links it uses its own).
// Null when it cannot be loaded.
const MediaModule* LoadMediaModule();

// Nothing of DirectX: true when the media module loads and the FFmpeg
// libraries initialise (the preview plays the source through them).
bool MediaLibrariesAvailable();

// The text shown when the media libraries are missing.
extern const char* const kMediaLibrariesMissing;

// The AVI route: the module's smart split, or the message above and a
// refusal when it cannot be loaded.
Outcome RunAviSmartSplit(JobRecord& job, const std::string& sourcePath);
// The same for the container route.
Outcome RunContainerSmartSplit(JobRecord& job, const std::string& sourcePath);

}  // namespace tess

extern "C" const tess::MediaModule* tess_media_module(int version);
