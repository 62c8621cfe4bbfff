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

std::string MpegSegmentOpenFailed(const std::string& file, int err) {
  return FileErrorText("Unable to open file segment:  ", file, err, kApplicationTerminated);
}

}  // namespace tess
