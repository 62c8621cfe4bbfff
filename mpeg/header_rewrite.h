#pragma once
// Writing the head of each segment after the first: the headers a player
// needs at the start of a stream, from the cut's pack header to its GOP.

#include <string>

#include "mpeg/mpeg_context.h"

namespace tess {

// Writes ctx.buffer[0, ...) up to and including the GOP header of cut
// cutIndex to ctx.segment, adding the headers the segment lacks. Returns the
// buffer offset after the GOP header, or -1 when the user declined to go on
// or after a fatal error.
MpegResult<int64_t> WriteMPEG_headers(MpegScanContext& ctx, size_t bytesInBuffer, const std::string& path, int cutIndex,
                                      const MpegStreamInfo& info);

// Appends the whole file headerPath to ctx.segment (segment segmentNumber
// of the source path). Every I/O failure is fatal.
MpegStatus CopyTempHeaderFile(MpegScanContext& ctx, const std::string& headerPath, const std::string& path,
                              int segmentNumber);

}  // namespace tess
