#include "app/core/requests.h"

#include <cctype>
#include <cstdint>

#include "container/segment_naming.h"
#include "job/frontend.h"
#include "job/job_record.h"
#include "platform/file_util.h"

namespace tess {
namespace {

constexpr uint32_t kMaxSizeField = 9999999;

void EnsureTrailingSlash(std::string& dir) {
  if (!dir.empty() && dir.back() != '/') dir += '/';
}

}  // namespace

bool StartSplit(JobRecord& job, const SplitPage& page, FrontEnd& ui) {
  // The size field's own range, as the window's validation enforces it.
  if (page.size > kMaxSizeField) {
    ui.MessageBox("Please enter an integer between 0 and 9999999.", Buttons::Ok, Icon::Warning);
    return false;
  }
  uint64_t sizeKB = page.megabytes ? uint64_t{page.size} * 1000 : uint64_t{page.size};
  switch (page.mode) {
    case SplitMode::Smart:
      job.smartSplit = true;
      job.rawMode = true;
      break;
    case SplitMode::Raw:
      job.smartSplit = false;
      job.rawMode = true;
      break;
    case SplitMode::Standard:
    case SplitMode::None:
      job.smartSplit = false;
      job.rawMode = false;
      break;
  }
  job.smartSegmentExtension.clear();  // the detection names it
  job.preview = page.smartOption == SmartOption::Preview;
  job.twoPass = page.smartOption == SmartOption::TwoPass;
  // A size whose kilobytes do not fit the job's 32-bit field is refused
  // rather than wrapped to a different size.
  if (sizeKB < 2 || sizeKB > UINT32_MAX) {
    ui.MessageBox("SPLIT ERROR:\n\nThe selected Segment Size is not valid.  ", Buttons::Ok, Icon::Error);
    return false;
  }
  job.segmentSizeKB = static_cast<uint32_t>(sizeKB);
  job.inputFile = page.fileName;
  if (job.inputFile.empty()) {
    ui.MessageBox("SPLIT ERROR:\n\nPlease enter the name (and path) of the file to split", Buttons::Ok, Icon::Error);
    return false;
  }
  ui.SetStartButtonsEnabled(false);
  job.jobIsSplit = true;
  job.startEvent.Set();
  return true;
}

bool StartRebuild(JobRecord& job, RebuildPage& page, FrontEnd& ui) {
  if (page.indexFile.empty()) {
    ui.MessageBox("REBUILD ERROR:\n\nPlease enter a name for the Tessaline Segment Index file ( *.0000.seg )",
                  Buttons::Ok, Icon::Error);
    return false;
  }
  std::string path = page.indexFile;
  int64_t p = IndexEndingPosition(path);
  if (p < 0) {
    if (!HasSegmentNumberEnding(path)) {
      ui.MessageBox("REBUILD ERROR:\n\nThe Segment Index file must have the extension ( .0000.seg )", Buttons::Ok,
                    Icon::Error);
      return false;
    }
    Answer a = ui.MessageBox("WARNING:\n\nThe selected file is not an Tessaline Segment Index file:   " + path +
                                 "   \n\nDo you want to automatically redirect to the correct Index File for these "
                                 "segments?   ",
                             Buttons::YesNo, Icon::Warning);
    if (a != Answer::Yes) return false;
    // Names are case-sensitive here: keep the case of the picked ".seg".
    std::string ending = path.substr(path.size() - 4);
    path = path.substr(0, path.size() - 9) + ".0000" + ending;
    page.indexFile = path;
    p = static_cast<int64_t>(path.size()) - 9;
  }
  path.resize(static_cast<size_t>(p));
  job.rebuildBasePath = path;
  // A file without a period was split as "name..0000.seg": its base path
  // ends with the period of the naming, which is no part of the file's name
  // (Windows drops a trailing period, Linux keeps it).
  if (path.size() > 1 && path.back() == '.' && FileNamePart(path).size() > 1) path.pop_back();

  if (!page.destination.empty()) {
    EnsureTrailingSlash(page.destination);
    path = page.destination + FileNamePart(path);
  }

  while (IsReadOnlyVolume(path)) {
    // A plain read-only mount is no CD-ROM: say what it is.
    const char* where =
        GetVolumeKind(path) == VolumeKind::Optical ? "on a CD-ROM Device" : "on a read-only file system";
    Answer a = ui.MessageBox(std::string("Reconstructed file cannot be created ") + where +
                                 "\n\nDo you want to choose an alternate directory?  ",
                             Buttons::YesNo, Icon::Error);
    if (a != Answer::Yes) {
      ui.MessageBox("Rebuild not performed!", Buttons::Ok, Icon::Error);
      return false;
    }
    if (auto folder = ui.BrowseFolder("Select Directory Path for Rebuilt File")) {
      std::string dir = *folder;
      EnsureTrailingSlash(dir);
      page.destination = dir;
      path = dir + FileNamePart(path);  // NOLINT(performance-inefficient-string-concatenation) once per request
    }
  }

  if (FileExists(path)) {
    Answer a = ui.MessageBox(
        "A file with the same name as the reconstructed file\nalready exists in the Destination "
        "Directory.\n\nDo you want to overwrite this file?",
        Buttons::YesNo, Icon::Error, DefaultButton::Second);
    if (a != Answer::Yes) {
      auto chosen = ui.ChooseSaveFile("Select Name for Reconstructed File", path);
      if (!chosen) {
        ui.MessageBox("An alternate destination directory should be selected", Buttons::Ok, Icon::Information);
        return false;
      }
      path = *chosen;
    }
  }

  job.rebuildOutputPath = path;
  ui.SetStartButtonsEnabled(false);
  job.jobIsSplit = false;
  job.smartSplit = false;
  job.rawMode = false;
  job.startEvent.Set();
  return true;
}

// Asks for confirmation only while a job runs; otherwise the abort event is set at once. False
// means the user chose to go on and nothing was signalled.
bool CancelRequested(JobRecord& job, FrontEnd& ui) {
  if (job.jobRunning) {
    if (ui.MessageBox("Abort Process?", Buttons::YesNo, Icon::Question) != Answer::Yes) return false;
  }
  job.abortEvent.Set();
  return true;
}

}  // namespace tess
