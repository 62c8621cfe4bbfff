#pragma once
// The DV audio check: plays the start of a DV-AVI file through the media
// libraries and compares the audio format that really arrives with the one
// the probe reported, correcting the latter when they differ.

#include <cstdint>
#include <functional>
#include <string>

#include "media/dv_avi.h"

namespace tess {

struct JobRecord;

// The audio format of one decoded block of samples.
struct DecodedAudioFormat {
  uint32_t sampleRate = 0;
  uint32_t avgBytesPerSec = 0;
};

// Watches the decoded audio: keeps the format of the first block and of
// every later change (the last one seen wins).
class CAudioRateGrabberCB {
 public:
  void SampleCB(const DecodedAudioFormat& format);
  uint32_t detectedSampleRate() const { return sample_rate_; }
  uint32_t detectedAvgBytesPerSec() const { return avg_bytes_; }

 private:
  bool seen_ = false;
  uint32_t sample_rate_ = 0;
  uint32_t avg_bytes_ = 0;
};

// Why the decode could not run.
enum class AudioDecodeResult { Ok, CannotOpen, NoAudio, CannotDecode };

// Decodes the first audio stream of path from startSec up to stopSec (a
// block starting at or before stopSec is still delivered, so a range of 0
// to 0 gives the first block) and calls onBlock for each block.
AudioDecodeResult DecodeAudioRange(const std::string& path, int64_t startSec, int64_t stopSec,
                                   const std::function<void(const DecodedAudioFormat&)>& onBlock);

// The range the check plays: from 0 to the smaller of the duration and 3
// seconds, in whole seconds (a file under a second is checked over 0 to 0).
inline int64_t DvAudioCheckStop(double durationSec) { return int64_t(durationSec < 3.0 ? durationSec : 3.0); }

// The check. Its warnings and the correction lines go to the log while
// job.logEnabled; nothing is shown. false when the check could not be made
// (audioType unchanged).
bool ValidateDV_AudioSampleRate(JobRecord& job, const std::string& path, bool type1, int64_t start, int64_t stop,
                                MediaType& audioType);

}  // namespace tess
