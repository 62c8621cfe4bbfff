#pragma once
// The media facts of one job: stream media types with the fields of the
// Windows structures the drivers read (VIDEOINFOHEADER, BITMAPINFOHEADER,
// WAVEFORMATEX), and the MediaInfo record.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tess {

struct AviFrameCount;

enum class MajorType { None, Video, Audio, Other };
enum class FormatType { None, VideoInfo, WaveFormatEx };

// First 32-bit words of the uncompressed RGB subtypes, as the platform
// numbers them (their codes are not printable text).
inline constexpr uint32_t kSubtypeRGB8 = 0xe436eb7a;
inline constexpr uint32_t kSubtypeRGB565 = 0xe436eb7b;
inline constexpr uint32_t kSubtypeRGB555 = 0xe436eb7c;
inline constexpr uint32_t kSubtypeRGB24 = 0xe436eb7d;
inline constexpr uint32_t kSubtypeRGB32 = 0xe436eb7e;
inline constexpr uint32_t kWaveFormatPcm = 1;

struct VideoInfoHeader {
  uint32_t dwBitRate = 0;
  uint32_t dwBitErrorRate = 0;
  int64_t AvgTimePerFrame = 0;  // 100-ns units
  uint32_t biSize = 40;
  int32_t biWidth = 0;
  int32_t biHeight = 0;
  uint16_t biPlanes = 1;
  uint16_t biBitCount = 0;
  uint32_t biCompression = 0;
  uint32_t biSizeImage = 0;
  int32_t biXPelsPerMeter = 0;
  int32_t biYPelsPerMeter = 0;
  uint32_t biClrUsed = 0;
  uint32_t biClrImportant = 0;
};

struct WaveFormatEx {
  uint16_t wFormatTag = 0;
  uint16_t nChannels = 0;
  uint32_t nSamplesPerSec = 0;
  uint32_t nAvgBytesPerSec = 0;
  uint16_t nBlockAlign = 0;
  uint16_t wBitsPerSample = 0;
  uint16_t cbSize = 0;
};

struct MediaType {
  MajorType majortype = MajorType::None;
  // First 32-bit word of the subtype: the FOURCC of video, the format tag
  // of audio.
  uint32_t subtype = 0;
  bool bFixedSizeSamples = false;
  bool bTemporalCompression = false;
  uint32_t lSampleSize = 0;
  FormatType formattype = FormatType::None;
  uint32_t cbFormat = 0;  // 88 + extra bytes (video), 18 + cbSize (audio)
  VideoInfoHeader vih;
  WaveFormatEx wfx;
  int streamIndex = -1;  // the source stream this type describes
};

// The video type as the render gets it: format number 0, then the type.
struct SCompFmt0 {
  int32_t nFormatId = 0;
  MediaType mt;
};

struct MediaInfo {
  bool hasAudio = false;
  bool pcmAudio = false;
  bool forcePcmAudio = false;
  bool uncompressedRgb = false;
  // Uncompressed in any layout (RGB, or YUV under a code such as YUY2):
  // every frame the same size, copied as it is.
  bool uncompressed = false;
  bool dvAvi = false;
  bool type1DvAvi = false;
  int streamCount = 0;
  double duration = 0.0;
  int fileSizeKB = 0;
  double frameRate = 0.0;
  double segmentStart = 0.0;
  int pictureArea = 0;
  int pictureHeight = 0;
  int pictureWidth = 0;
  // An AVI's video chunks as the analysis counted them, null for other
  // sources: every render of the job takes them from here rather than
  // reading a file without a whole index once more.
  std::shared_ptr<const AviFrameCount> frameTable;
  // The time stamps of a byte-timed frame audio stream's frames from its
  // start, read by the job's first render that needs them (null until then).
  std::shared_ptr<const std::vector<int64_t>> audioFramePts;
};

// A PCM audio type with its WAVEFORMATEX.
inline MediaType PcmAudioType(uint16_t channels, uint32_t samplesPerSec, uint16_t bitsPerSample) {
  MediaType mt;
  mt.majortype = MajorType::Audio;
  mt.subtype = kWaveFormatPcm;
  mt.bFixedSizeSamples = true;
  mt.formattype = FormatType::WaveFormatEx;
  mt.cbFormat = 18;
  const uint16_t block = uint16_t(channels * (bitsPerSample / 8));
  mt.wfx = {uint16_t(kWaveFormatPcm), channels, samplesPerSec, samplesPerSec * block, block, bitsPerSample, 0};
  mt.lSampleSize = block;
  return mt;
}

// The code a media type is shown and looked up by: video, the subtype's
// four characters; anything else, the subtype in decimal; upper-cased.
std::string MediaSubtypeCode(const MediaType& mt);

}  // namespace tess
