#pragma once
// The one record of the current job, shared by the window thread (or the
// terminal program's main thread) and the worker.

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "job/frontend.h"
#include "job/outcome.h"
#include "platform/event.h"

namespace tess {

// One option: its value and where the settings store keeps it.
struct OptionValue {
  uint32_t value = 0;
  std::string keyPath;
  std::string valueName;
  bool set() const { return value != 0; }
};

struct JobRecord {
  // Job description (written only while no job runs).
  std::string inputFile;
  uint32_t segmentSizeKB = 0;
  std::string destDir;  // empty, or a directory ending with '/'
  bool smartSplit = false;
  bool rawMode = false;
  // A smart split that writes another container than its source's names
  // its segments with this extension (no dot); empty keeps the source's.
  std::string smartSegmentExtension;
  // A compressed standard split packs its blocks for parallel compression
  // (the terminal program's --pack=parallel): faster, other bytes.
  bool parallelPack = false;
  bool preview = false;
  bool twoPass = false;
  bool jobIsSplit = false;
  bool editMode = false;
  bool editByFrame = false;
  double clipStart = 0.0;
  double clipStop = 0.0;
  std::string rebuildBasePath;
  std::string rebuildOutputPath;
  // The MPEG smart split's intermediate header file while it exists (empty
  // otherwise); DeletePartialSegments removes it with the segments.
  std::string intermediateFile;
  // Files of an older set that a split may replace, moved aside to hidden
  // names once the user agreed to overwrite; the worker deletes them after
  // a successful split and moves them back otherwise.
  struct SetAsideFile {
    std::string original;
    std::string backup;
  };
  std::vector<SetAsideFile> setAside;

  // Run state.
  std::atomic<bool> jobRunning{false};
  std::atomic<bool> autoRun{false};  // read by the window thread while the worker clears it
  bool logEnabled = false;
  bool logRequested = false;
  Event startEvent{Event::Reset::Auto};
  Event abortEvent{Event::Reset::Manual};
  // Set by an engine that ends an unattended job successfully (it beeps and
  // shuts the front end down itself); the worker then ends without doing
  // so again and the front end exits with its success code.
  std::atomic<bool> unattendedSuccess{false};
  // Set by the worker when an unattended job ended without that success
  // (failed, refused or aborted).
  std::atomic<bool> unattendedFailure{false};
  // What a successful unattended split made: the window shows no completion
  // dialog then, the terminal program reports it. -1 when not recorded.
  int completedSegments = -1;
  std::string completedFirstSegment;
  // What a successful edit wrote, for the terminal program's report.
  std::optional<EditClip> completedClip;
  // Threads that inflate a compressed set's blocks ahead of its rebuild or
  // inspection; 0 inflates on the worker alone, -1 sizes them from the
  // usable CPUs.
  int inflateThreads = -1;
  // Inflates with zlib rather than ISA-L: the same bytes and messages, so
  // the one checks the other.
  bool zlibInflate = false;

  // Program context.
  std::vector<std::string> commandLine;  // arguments, program name excluded
  std::string programDir;
  std::string versionText;
  FrontEnd* ui = nullptr;  // the main window and its progress area

  // Options (storage: job/options.h).
  OptionValue PromptUserForDestination;
  OptionValue CreateRAIDSegments;
  // Recovery segments with the RAID option: 1 is the parity segment alone;
  // more adds Reed–Solomon segments after it. The stored count (the
  // window's) is what LoadOptions puts in recoverySegments, which the
  // engines read; the terminal program sets that from --raid=K.
  OptionValue RecoverySegments;
  int recoverySegments = 1;
  OptionValue CompressSegments;
  // Stored, logged and shown on the Options page, but read by no engine: the
  // preview here always decodes through FFmpeg, so there is no other set of
  // components to choose.
  OptionValue UseDefaultDshowOnPreview;
  OptionValue CorrectInvalidAudioSync;
  OptionValue ZeroSegmentClockReferences;
  OptionValue ForceToType1DVAVI_Format;
  OptionValue ForceToType2DVAVI_Format;

  // Polls abortEvent with a zero timeout.
  bool AbortRequested() { return abortEvent.IsSet(); }
};

}  // namespace tess
