#pragma once
// The texts of the container engines' file errors, built in one place from
// the failing file and its errno (or its Status), so that tests build the
// same texts. A text about a file puts the name and the system's text side
// by side as "%s  -  %s".

#include <string>

#include "platform/status.h"

namespace tess {

// "ERROR:\n\n" lead file "  -  " system text for err, then tail.
std::string FileErrorText(const char* lead, const std::string& file, int err, const char* tail);
// The same with the reason already in words (a short read has no errno).
std::string FileErrorText(const char* lead, const std::string& file, const std::string& reason, const char* tail);
inline std::string FileErrorText(const char* lead, const Status& status, const char* tail) {
  return FileErrorText(lead, status.context(), status.err(), tail);
}

// Tails: the job ends, or the process ends after the message.
inline constexpr const char* kSplitCannotContinue = "\nSplit process can not continue";
inline constexpr const char* kSplitCannotContinueDot = "\nSplit process can not continue.";
inline constexpr const char* kApplicationTerminated = "\n\nApplication will now be terminated";

// A parity repair whose result fails its check: damage in several segments.
inline constexpr const char* kRaidMultipleErrors =
    "ERROR:\n\nRAID reconstruction of corrupted file data was not successful.\n"
    "Data errors exist in multiple file segments.";

// The splitter's messages.
std::string SplitSourceOpenFailed(const Status& open);
std::string SplitSegmentOpenFailed(const Status& create);
std::string SplitSourceReadFailed(const std::string& file, int err);
std::string SplitSegmentWriteFailed(const std::string& file, int err);
// A header patched in place: the read or the write of it failed.
// The source ended before the size it had when the split began.
std::string SplitSourceShrunk(const std::string& file);
std::string SplitCompressionFailed(int zret);
inline constexpr const char* kSplitNoMemory =
    "ERROR:\n\nUnable to allocate memory for operation! Split process can not continue.";
inline constexpr const char* kSplitNoCompressionBuffers =
    "ERROR:\n\nUnable to initialize data compression buffers.\nSplit process can not continue";
std::string SplitHeaderWriteFailed(const std::string& file, int err);
// The final header pass after the data was written: the process ends.
std::string FinalHeaderOpenFailed(const std::string& file, int err);

// The rebuilder's messages; err is the errno of the failing call.
inline constexpr const char* kRebuildCannotContinue = "\nRebuild process can not continue";
inline constexpr const char* kRebuildCannotContinueDot = "\nRebuild process can not continue.";
std::string RebuildOutputOpenFailed(const std::string& file, int err);
std::string RebuildWriteFailed(const std::string& file, int err);
std::string RebuildSegmentOpenFailed(const std::string& file, int err, const char* tail = kRebuildCannotContinue);
std::string RebuildReadWriteFailed(const std::string& file, int err, const char* tail = kRebuildCannotContinue);
std::string RebuildSeekFailed(const std::string& file, int err);

// The parity repair's messages (a reason is the system's text or
// "unexpected end of file"), then those of the parity check.
inline constexpr const char* kReconstructCannotBePerformed = "  \nRAID segment reconstruction can not be performed";
std::string RepairSegmentOpenFailed(const std::string& file, int err);
std::string RepairSegmentCreateFailed(const std::string& file, int err);
std::string RepairSegmentReadFailed(const std::string& file, const std::string& reason);
std::string RepairSegmentWriteFailed(const std::string& file, int err);
std::string CheckSegmentOpenFailed(const std::string& file, int err);
std::string CheckHeaderReadFailed(const std::string& file, const std::string& reason);
std::string CheckSegmentSeekFailed(const std::string& file, int err);
std::string CheckSegmentReadFailed(const std::string& file, int err);

// A fatal read/write error (the default text of ReportFatalIoError, and a
// failed write in the final header pass).
std::string FatalReadWriteError(const std::string& file, int err);

}  // namespace tess
