#pragma once
// Writing the head of each segment after the first: the headers a player
// needs at the start of a stream, from the cut's pack header to its GOP.

#include <string>

#include "mpeg/mpeg_context.h"

namespace tess {

// Writes ctx.buffer[0, ...) up to and including the GOP header of cut
// cutIndex to ctx.segment, adding the headers the segment lacks. Returns the
// buffer offset after the GOP header, or -1 when the user declined to go on
// or a fatal error was reported (ctx.fatal).
int64_t WriteMPEG_headers(MpegScanContext& ctx, size_t bytesInBuffer, const std::string& path, int cutIndex,
                          const MpegStreamInfo& info);

// Appends the whole file headerPath to ctx.segment. False after an I/O
// failure, reported as fatal (ctx.fatal set).
bool CopyTempHeaderFile(MpegScanContext& ctx, const std::string& headerPath, const std::string& path,
                        int segmentNumber);

}  // namespace tess
