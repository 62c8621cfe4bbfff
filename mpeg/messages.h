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

// The VCD layout's header file, written while the source is scanned and
// copied to the start of every later segment. Each of these ends the
// process.
// Made for the scan ("Unable to open temp file:  ").
std::string MpegVcdHeaderCreateFailed(const std::string& file, int err);
// Opened again for a segment ("Unable to open TEMP file:  ").
std::string MpegTempFileOpenFailed(const std::string& file, int err);
std::string MpegTempFileReadFailed(const std::string& file, int err);
// The header file's or a segment's write ("Read/Write error on file:  ").
std::string MpegReadWriteFailed(const std::string& file, int err);

}  // namespace tess
