#pragma once
// Finding the encoders a smart render needs, and fitting the audio output
// format to the source as closely as the audio encoder allows.

#include <cstdint>
#include <string>
#include <vector>

#include "media/media_types.h"

struct AVCodec;

namespace tess {

struct JobRecord;

enum class CompressorCategory { Video, Audio };

// One entry of the media library's list of encoders: the encoder and the
// code (FOURCC, or audio format tag in decimal) it is listed under.
struct Compressor {
  const AVCodec* codec = nullptr;
  std::string displayName;  // "FFMPEG:NAME\CODE", upper-cased
  std::string friendlyName;
};

// Every encoder of the category under the code of its format in the RIFF
// tables, in the library's order; with a code, also under that code when
// it names the encoder's format.
std::vector<Compressor> ListCompressors(CompressorCategory category, const std::string& code = {});

// The first listed encoder whose display name's last part starts with
// "\" + code. False when none matches.
bool FindEncoderByFourcc(CompressorCategory category, const std::string& code, Compressor& out, bool logNames = false);
// The video encoder for a source's code through its alias: the alias's
// encoder, or the code's own when the alias names a code that none here
// writes. False when neither has one.
bool FindVideoEncoderForCode(const std::string& code, const std::string& alias, Compressor& out);
// An encoder producing exactly the audio type's format.
bool FindAudioEncoderForSource(const JobRecord& job, const MediaType& audio, Compressor& out);
// "Enum_Filter:  NAME" for every listed encoder of the category.
void EnumerateCompressors(CompressorCategory category);

// A code looked up through the alias table ("Software\Tessaline\FOURCC_alias").
std::string ApplyFourccAlias(const std::string& code);

struct NearestResult {
  int32_t value = 0;
  float cost = 0.0f;
};
NearestResult NearestAllowedValue(int32_t candidate, int32_t target, int32_t minimum, int32_t maximum,
                                  int32_t granularity);

// One stream capability of an audio encoder's output.
struct AudioStreamCaps {
  WaveFormatEx format;  // the capability's own format
  int32_t minChannels = 0, maxChannels = 0, channelGranularity = 0;
  int32_t minSampleRate = 0, maxSampleRate = 0, sampleRateGranularity = 0;
  int32_t minBits = 0, maxBits = 0, bitsGranularity = 0;
};
// The capabilities of an audio encoder: each combination of its sample
// rates, channel counts and sample formats.
std::vector<AudioStreamCaps> AudioEncoderCaps(const AVCodec* codec);

struct AudioRecompression {
  uint16_t adjustedChannels = 0;
  uint32_t adjustedSampleRate = 0;
  uint16_t adjustedBitsPerSample = 0;
  int capsIndex = 0;
};
// Chooses the capability closest to the source format.
void SelectAudioCodecRecompressionParams(const MediaType& audio, const std::vector<AudioStreamCaps>& caps,
                                         AudioRecompression& choice);

// The uncompressed types the render works in.
bool MakeUncompressedVideoType(const MediaType& source, MediaType& dest);
bool MakeUncompressedAudioType(const MediaType& source, MediaType& dest);

}  // namespace tess
