#pragma once
// The texts of the MPEG smart split's file errors, built in one place from
// the failing file and the errno of its call, so that tests build the same
// texts.

#include <string>

namespace tess {

std::string MpegSourceOpenFailed(const std::string& file, int err);
std::string MpegSourceReadFailed(const std::string& file, int err);
std::string MpegSourceSeekFailed(const std::string& file, int err);
// A segment that cannot be made ends the process.
std::string MpegSegmentOpenFailed(const std::string& file, int err);

}  // namespace tess
