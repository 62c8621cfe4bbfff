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
// job.setAside, so a split that does not finish can give them back.
// True when the split may go on.
bool ConfirmFirstSegmentOverwrite(JobRecord& job, const std::string& sourcePath, const std::string& firstName);
// Deletes the files set aside (succeeded) or moves them back to their names.
void ResolveSetAside(JobRecord& job, bool succeeded);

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
