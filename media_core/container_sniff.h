#pragma once
// Today's containers told apart by their first bytes: ISO media (MP4, MOV,
// 3GP), Matroska and WebM by the EBML header's DocType, and MPEG transport
// streams in 188-byte packets or 192-byte M2TS packets. Every read stays
// inside the bytes given.

#include <cstddef>
#include <cstdint>

namespace tess {

// kMpegPs (an MPEG-2 program stream) is told by its pack headers, never by
// SniffContainer.
enum class ContainerKind { kNone, kIsoMedia, kMatroska, kWebm, kMpegTs, kM2ts, kMpegPs };

ContainerKind SniffContainer(const uint8_t* data, size_t size);

// The name a message shows: "MP4/MOV", "Matroska", "WebM", "MPEG transport
// stream", "M2TS transport stream", "MPEG-2 program stream"; empty
// for kNone.
const char* ContainerName(ContainerKind kind);

}  // namespace tess
