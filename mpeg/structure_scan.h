#pragma once
// The scans that learn an MPEG-1 system stream's layout before it is cut:
// Video-CD layout, system header, picture rate and size, reference audio frame.

#include <string>

#include "mpeg/mpeg_context.h"

namespace tess {

// Reads from the input's current position. True for the Video-CD layout (a
// video-only and an audio-only system header); then the packs carrying both
// are saved to the VCD header file named in ctx.vcdHeaderPath. False after a
// fatal error.
MpegResult<bool> CheckVCD_Format(MpegScanContext& ctx, const std::string& path);

// Copies the first system header from the current position and returns the
// number of video streams it lists (0 when there is none, or after a fatal
// error).
MpegResult<int> GetSystemHeader(MpegScanContext& ctx, const std::string& path);

// Frame rate, picture size and reference audio frame from the first sequence
// header after the current position. False after its message has been shown.
bool GetMPEG_compression_data(MpegScanContext& ctx, const std::string& path, MpegStreamInfo& info);

// The next audio frame header in buffer[0, length): with startNewPacket in the
// first audio packet at or after start, else from start within the packet
// the walk is in.
AudioFrameInfo GetAudioHeader(MpegScanContext& ctx, const uint8_t* buffer, bool startNewPacket, size_t start,
                              size_t length);

// Frames per second of an MPEG picture_rate / frame_rate_code; 0 when illegal.
double PictureRateFromCode(int code);

}  // namespace tess
