#pragma once
// Services over whole segment sets: clean-up of partial output and the
// fatal read/write error report. The naming rules: segment_naming.h.

#include <string>

#include "container/segment_naming.h"

namespace tess {

class File;
struct JobRecord;

// Deletes segments 0..lastNumber of the set named after basePath (missing
// files are passed over), then the intermediate file of an MPEG smart split
// when one is recorded in the job.
void DeletePartialSegments(JobRecord& job, const std::string& basePath, int lastNumber);

// The overwrite question for an existing first segment firstName of the
// set of sourcePath. On Yes the older set's members (0 up to the first
// missing number, which takes in its parity segment) are moved aside in
// job.setAside, so a split that does not finish can give them back. The
// set-aside is written down first in a hidden journal beside the first
// segment, so that a job killed before it resolves is mended by the next
// one on the same names (HoldSplitNames, HoldRebuildNames). True when the
// split may go on.
bool ConfirmFirstSegmentOverwrite(JobRecord& job, const std::string& sourcePath, const std::string& firstName);
// Deletes the files set aside (succeeded) or moves them back to their
// names, then lets the job's names go (ReleaseJobNames): the job's output
// is final by now.
void ResolveSetAside(JobRecord& job, bool succeeded);

// Each job holds the names it writes for its whole run (an advisory lock on
// a hidden ".NAME.lock" beside its first name, removed when it ends), and
// then mends what an earlier job on them left: a set-aside set whose
// replacement never finished comes back, one whose replacement finished
// goes, a rebuild's hidden temporary file (noted in the lock file) and a
// split's parity file that no one holds open go; each says so in one
// warning. False after the message when another job holds a name and the
// user does not wait for it (without a person, at once): the job is
// refused.
bool HoldSplitNames(JobRecord& job, const std::string& sourcePath);
// The set read, by its index file's name.
bool HoldRebuildNames(JobRecord& job);
void ReleaseJobNames(JobRecord& job);

// A rebuild's hidden temporary file, noted in the lock file of the set the
// job holds, so that the next job on the set removes it if this one is
// killed; forgotten once it is renamed or deleted. Noted first with an
// empty tempPath, just before it is made.
void NoteRebuildTemporary(const JobRecord& job, const std::string& outputPath, const std::string& tempPath);
void ForgetRebuildTemporary(const JobRecord& job);

inline constexpr const char* kSegmentsBusyText = "ERROR:\n\nAnother job is writing these segments:\n\n";
inline constexpr const char* kLeftoverSetRestoredText = "WARNING:\n\nRestored the earlier set of ";
inline constexpr const char* kLeftoverSetRestoredTail = " that an interrupted job had set aside";
inline constexpr const char* kLeftoverSetRemovedText = "WARNING:\n\nRemoved the earlier set of ";
inline constexpr const char* kLeftoverSetRemovedTail = " that an interrupted job had already replaced";
inline constexpr const char* kLeftoverParityRemovedText =
    "WARNING:\n\nRemoved the hidden parity file that an interrupted split had left in ";
inline constexpr const char* kLeftoverTemporaryRemovedText =
    "WARNING:\n\nRemoved the hidden temporary file that an interrupted rebuild left beside ";

// The one message for a set whose split never finished (the program was
// killed before the final header pass): nothing in it can be trusted.
inline constexpr const char* kSplitInterruptedText = "ERROR:\n\nThis set was not completed: its split was interrupted";

// True when the set named after basePath (standard names) was left by an
// interrupted split: its index header is still the placeholder (all zero)
// or carries no segment count, and segment 0001 holds no finished header
// either (a finished one would make it damage that parity may repair).
bool SplitWasInterrupted(const std::string& basePath);

enum class FatalContext { Split, Rebuild };

// Shows message (or, when empty, the read/write error text for fileName and
// the last system error), closes the streams, deletes the partial output
// (a split's segments 0..lastNumber, or during a rebuild the file basePath).
// The caller then ends its job with a fatal outcome (the process ends).
void ReportFatalIoError(JobRecord& job, const std::string& fileName, std::string message, File* stream1, File* stream2,
                        const std::string& basePath, int lastNumber, FatalContext context = FatalContext::Split);

}  // namespace tess
