#include "container/messages.h"

#include "platform/file_util.h"

namespace tess {

std::string FileErrorText(const char* lead, const std::string& file, int err, const char* tail) {
  return std::string("ERROR:\n\n") + lead + file + "  -  " + GetSystemErrorText(err) + tail;
}

std::string SplitSourceOpenFailed(const Status& open) {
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

std::string SplitHeaderWriteFailed(const std::string& file, int err) {
  return FileErrorText("Read/Write error on file:  ", file, err, kSplitCannotContinue);
}

std::string FinalHeaderOpenFailed(const std::string& file, int err) {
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
  return FileErrorText("Read/Write error on file:  ", file, err, tail);
}

std::string RebuildSeekFailed(const std::string& file, int err) {
  return FileErrorText("Seek error on file:  ", file, err, kRebuildCannotContinueDot);
}

std::string FatalReadWriteError(const std::string& file, int err) {
  return FileErrorText("Read/Write error on file:  ", file, err, kApplicationTerminated);
}

}  // namespace tess
