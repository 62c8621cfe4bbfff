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

std::string FatalReadWriteError(const std::string& file, int err) {
  return FileErrorText("Read/Write error on file:  ", file, err, kApplicationTerminated);
}

}  // namespace tess
