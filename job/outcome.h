#pragma once
// What an engine hands back to the worker when it returns. The worker alone
// shows the completion dialog, ends an unattended job and ends the process
// after a fatal read/write error; an engine never does any of these itself.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "platform/status.h"

namespace tess {

enum class OutcomeKind {
  Done,     // the job completed; `completion` says which dialog to show
  Refused,  // the engine declined the job (its message has been shown)
  Failed,   // the job failed (its message has been shown, partial output deleted)
  Aborted,  // the user aborted (partial output deleted)
  Fatal,    // unrecoverable read/write error: the process ends with `exitCode`
};

enum class Completion { None, Split, Rebuild, RebuildWithErrors };

// What an edit wrote: its span of the source in seconds and its video
// frames (-1 when the engine did not count them).
struct EditClip {
  double start = 0;
  double stop = 0;
  int64_t frames = -1;
};

struct Outcome {
  OutcomeKind kind = OutcomeKind::Failed;
  Completion completion = Completion::None;
  int segmentsCreated = 0;       // Completion::Split
  std::string firstSegmentName;  // Completion::Split
  std::string rebuiltFile;       // Completion::Rebuild*
  std::optional<EditClip> clip;  // Completion::Split of an edit
  int exitCode = 1;              // OutcomeKind::Fatal
  // Why the job did not complete: the last error message it showed, as
  // shown, and the platform failure behind it when there was one. Reports
  // read the reason here instead of listening to the front end.
  std::string failure;
  Status status;
  // The engine does not take this source, has shown nothing and has
  // written nothing: the caller may offer what it offers for it.
  bool notTaken = false;

  static Outcome SplitDone(int segments, std::string firstSegment) {
    Outcome o;
    o.kind = OutcomeKind::Done;
    o.completion = Completion::Split;
    o.segmentsCreated = segments;
    o.firstSegmentName = std::move(firstSegment);
    return o;
  }
  static Outcome RebuildDone(std::string file, bool withErrors) {
    Outcome o;
    o.kind = OutcomeKind::Done;
    o.completion = withErrors ? Completion::RebuildWithErrors : Completion::Rebuild;
    o.rebuiltFile = std::move(file);
    return o;
  }
  static Outcome NotTaken() {
    Outcome o;
    o.kind = OutcomeKind::Refused;
    o.notTaken = true;
    return o;
  }
  static Outcome Of(OutcomeKind kind) {
    Outcome o;
    o.kind = kind;
    return o;
  }
  static Outcome Failure(OutcomeKind kind, std::string failure, Status status = Status()) {
    Outcome o;
    o.kind = kind;
    o.failure = std::move(failure);
    o.status = std::move(status);
    return o;
  }
  static Outcome Fatal(int code = 1) {
    Outcome o;
    o.kind = OutcomeKind::Fatal;
    o.exitCode = code;
    return o;
  }
  bool done() const { return kind == OutcomeKind::Done; }
};

}  // namespace tess
