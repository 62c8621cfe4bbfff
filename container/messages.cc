/*
 * Turns a failed file operation into the text shown to the user. Nearly every function here fixes
 * a lead and a tail and hands them, with the file name and a cause, to one shared formatter; the
 * zlib failure, which concerns no file, formats its own text. The functions keep no state and only
 * return strings, so showing the message and ending the job stay with the caller.
 */
#include "container/messages.h"

#include <cstdio>

#include "platform/file_util.h"

namespace tess {

std::string FileErrorText(const char* lead, const std::string& file, int err, const char* tail) {
  // The string that comes back selects the overload taking a reason, so both forms share one
  // layout.
  return FileErrorText(lead, file, GetSystemErrorText(err), tail);
}

std::string FileErrorText(const char* lead, const std::string& file, const std::string& reason, const char* tail) {
  // Nothing is put between lead and file or before tail: a lead brings its own trailing spaces and
  // a tail its own line breaks. Neither pointer may be null; for no tail, pass an empty string.
  return std::string("ERROR:\n\n") + lead + file + "  -  " + reason + tail;
}

std::string SplitSourceOpenFailed(const Status& open) {
  // The Status supplies both the file name, from its context, and the errno.
  return FileErrorText("Unable to open file:  ", open, kSplitCannotContinueDot);
}

std::string SplitSegmentOpenFailed(const Status& create) {
  return FileErrorText("Unable to open file segment:  ", create, kSplitCannotContinueDot);
}

std::string SplitSourceReadFailed(const std::string& file, int err) {
  return FileErrorText("Read error on file:  ", file, err, kSplitCannotContinue);
}

std::string SplitSegmentWriteFailed(const std::string& file, int err) {
  return FileErrorText("Write error on file:  ", file, err, kSplitCannotContinue);
}

std::string SplitSourceShrunk(const std::string& file) {
  // Reaching the end of a file sets no errno, so the reason is given in words and no system text
  // is looked up.
  return FileErrorText("Read error on file:  ", file, std::string("unexpected end of file"), kSplitCannotContinue);
}

std::string SplitCompressionFailed(int zret) {
  char text[256];
  // The fixed text takes 143 characters and a 32-bit int at most 11, so 256 bytes hold it without
  // truncation. A zret of -4 gives "ERROR:  -4" on the first line.
  std::snprintf(text, sizeof text,
                "ERROR:  %d\n\nZLIB Internal error. Data compression failed! Data compression option is "
                "unavailable.\nCompressed file split process can not continue.",
                zret);
  return text;
}

std::string SplitHeaderWriteFailed(const std::string& file, int err) {
  return FileErrorText("Read/Write error on file:  ", file, err, kSplitCannotContinue);
}

std::string FinalHeaderOpenFailed(const std::string& file, int err) {
  // Same lead as SplitSegmentOpenFailed, but this tail announces the end of the process, not just
  // of the split.
  return FileErrorText("Unable to open file segment:  ", file, err, kApplicationTerminated);
}

std::string RebuildOutputOpenFailed(const std::string& file, int err) {
  return FileErrorText("Unable to open file:  ", file, err, "");
}

std::string RebuildWriteFailed(const std::string& file, int err) {
  return FileErrorText("Write error on file:  ", file, err, kRebuildCannotContinue);
}

std::string RebuildSegmentOpenFailed(const std::string& file, int err, const char* tail) {
  return FileErrorText("Unable to open file segment:  ", file, err, tail);
}

std::string RebuildReadWriteFailed(const std::string& file, int err, const char* tail) {
  // The caller picks the tail, since the same failure can end the rebuild or have other
  // consequences.
  return FileErrorText("Read/Write error on file:  ", file, err, tail);
}

std::string RebuildSeekFailed(const std::string& file, int err) {
  return FileErrorText("Seek error on file:  ", file, err, kRebuildCannotContinueDot);
}

std::string RepairSegmentOpenFailed(const std::string& file, int err) {
  return FileErrorText("Unable to open file segment:  ", file, err, kReconstructCannotBePerformed);
}

std::string RepairSegmentCreateFailed(const std::string& file, int err) {
  return FileErrorText("Unable to create file segment:  ", file, err, kReconstructCannotBePerformed);
}

std::string RepairSegmentReadFailed(const std::string& file, const std::string& reason) {
  // Takes words rather than an errno so that a short read can be reported too; a caller holding an
  // errno converts it first.
  return FileErrorText("Unable to read from file segment:  ", file, reason, kReconstructCannotBePerformed);
}

std::string RepairSegmentWriteFailed(const std::string& file, int err) {
  return FileErrorText("Unable to write to file segment:  ", file, err, kReconstructCannotBePerformed);
}

std::string CheckSegmentOpenFailed(const std::string& file, int err) {
  return FileErrorText("Unable to open segment file:  ", file, err, "");
}

std::string CheckHeaderReadFailed(const std::string& file, const std::string& reason) {
  return FileErrorText("Unable to read Tessaline Index Header from segment file:  ", file, reason, "");
}

std::string CheckSegmentSeekFailed(const std::string& file, int err) {
  return FileErrorText("Unable to seek in segment file:  ", file, err, "");
}

std::string CheckSegmentReadFailed(const std::string& file, int err) {
  return FileErrorText("Unable to read segment file:  ", file, err, "");
}

std::string FatalReadWriteError(const std::string& file, int err) {
  return FileErrorText("Read/Write error on file:  ", file, err, kApplicationTerminated);
}

}  // namespace tess
