/*
 * Builds the texts for failed file calls by handing FileErrorText a lead phrase, the file name,
 * the errno and a closing text. Errors on segments and on the VCD header file close with
 * kApplicationTerminated; those on the source do not.
 */
#include "mpeg/messages.h"

#include "container/messages.h"

namespace tess {

std::string MpegSourceOpenFailed(const std::string& file, int err) {
  return FileErrorText("Unable to open file:  ", file, err, "");
}

std::string MpegSourceReadFailed(const std::string& file, int err) {
  return FileErrorText("Unable to read file:  ", file, err, "");
}

std::string MpegSourceSeekFailed(const std::string& file, int err) {
  return FileErrorText("Unable to seek in file:  ", file, err, "");
}

// err must be taken before any clean-up that can change errno, which is why OpenOutput builds this
// text before deleting the header file.
std::string MpegSegmentOpenFailed(const std::string& file, int err) {
  return FileErrorText("Unable to open file segment:  ", file, err, kApplicationTerminated);
}

std::string MpegVcdHeaderCreateFailed(const std::string& file, int err) {
  return FileErrorText("Unable to open temp file:  ", file, err, kApplicationTerminated);
}

std::string MpegTempFileOpenFailed(const std::string& file, int err) {
  return FileErrorText("Unable to open TEMP file:  ", file, err, kApplicationTerminated);
}

std::string MpegTempFileReadFailed(const std::string& file, int err) {
  return FileErrorText("Read/Write error on TEMP file:  ", file, err, kApplicationTerminated);
}

std::string MpegReadWriteFailed(const std::string& file, int err) {
  return FileErrorText("Read/Write error on file:  ", file, err, kApplicationTerminated);
}

}  // namespace tess
