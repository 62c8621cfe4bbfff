/*
 * Decodes a stretch of a file's audio to learn the sample rate and byte rate that leave the
 * decoder, then writes them over a probed format whose sample rate disagrees.
 * ValidateDV_AudioSampleRate runs DecodeAudioRange, which reports each block in range to a
 * CAudioRateGrabberCB; the samples themselves are not kept. The grabber holds just the latest
 * format, so it is read after the decode has returned. A decode that cannot run ends in a false
 * result with the probed format untouched.
 */
#include "media/dv_audio_check.h"

#include <memory>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/mathematics.h>
}

#include "job/job_record.h"
#include "job/log.h"
#include "media/av_common.h"

namespace tess {

// seen_ makes the first block count as a change even if its values equal the zero defaults.
void CAudioRateGrabberCB::SampleCB(const DecodedAudioFormat& format) {
  if (seen_ && format.sampleRate == sample_rate_ && format.avgBytesPerSec == avg_bytes_) return;
  seen_ = true;
  sample_rate_ = format.sampleRate;
  avg_bytes_ = format.avgBytesPerSec;
}

AudioDecodeResult DecodeAudioRange(const std::string& path, int64_t startSec, int64_t stopSec,
                                   const std::function<void(const DecodedAudioFormat&)>& onBlock) {
  AVFormatContext* raw = nullptr;
  if (avformat_open_input(&raw, path.c_str(), nullptr, nullptr) < 0) return AudioDecodeResult::CannotOpen;
  // From here the context is owned, so every later return closes the file; raw stays a plain
  // alias.
  InputPtr in(raw);
  if (avformat_find_stream_info(raw, nullptr) < 0) return AudioDecodeResult::CannotOpen;
  const int s = av_find_best_stream(raw, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
  if (s < 0) return AudioDecodeResult::NoAudio;
  AVStream* st = raw->streams[s];
  const AVCodec* codec = avcodec_find_decoder(st->codecpar->codec_id);
  if (!codec) return AudioDecodeResult::CannotDecode;
  CodecPtr dec(avcodec_alloc_context3(codec));
  if (!dec || avcodec_parameters_to_context(dec.get(), st->codecpar) < 0 ||
      avcodec_open2(dec.get(), codec, nullptr) < 0)
    return AudioDecodeResult::CannotDecode;
  // Stream -1 makes the seek time count in AV_TIME_BASE units. The seek may land before startSec;
  // drain drops those early blocks.
  if (startSec > 0 && av_seek_frame(raw, -1, startSec * AV_TIME_BASE, AVSEEK_FLAG_BACKWARD) < 0)
    return AudioDecodeResult::CannotDecode;
  PacketPtr pkt(av_packet_alloc());
  FramePtr frame(av_frame_alloc());
  if (!pkt || !frame) return AudioDecodeResult::CannotDecode;
  bool done = false;
  auto drain = [&]() {
    while (!done && avcodec_receive_frame(dec.get(), frame.get()) >= 0) {
      const int64_t ts = frame->best_effort_timestamp;
      // A block without a time stamp counts as time 0: delivered when startSec is 0, dropped when
      // it is later.
      const double t = ts == AV_NOPTS_VALUE ? 0.0 : double(ts) * av_q2d(st->time_base);
      if (t > double(stopSec)) {
        done = true;
      } else if (t >= double(startSec) || startSec == 0) {
        DecodedAudioFormat f;
        f.sampleRate = uint32_t(frame->sample_rate);
        const int bytes = av_get_bytes_per_sample(AVSampleFormat(frame->format));
        // Uses the decoder's output sample size, not the file's: 48000 Hz, 2 channels and 2 bytes
        // give 192000.
        f.avgBytesPerSec = uint32_t(frame->sample_rate) * uint32_t(frame->ch_layout.nb_channels) * uint32_t(bytes);
        onBlock(f);
      }
      av_frame_unref(frame.get());
    }
  };
  while (!done && av_read_frame(raw, pkt.get()) >= 0) {
    if (pkt->stream_index == s && avcodec_send_packet(dec.get(), pkt.get()) >= 0) drain();
    av_packet_unref(pkt.get());
  }
  // A null packet makes the decoder release frames it still holds; this is skipped once a block
  // past stopSec was seen.
  if (!done && avcodec_send_packet(dec.get(), nullptr) >= 0) drain();
  return AudioDecodeResult::Ok;
}

bool ValidateDV_AudioSampleRate(JobRecord& job, const std::string& path, bool type1, int64_t start, int64_t stop,
                                MediaType& audioType) {
  auto warn = [&](const std::string& text) {
    if (job.logEnabled) WriteLog("ValidateDV_AudioSampleRate:  " + text);
    return false;
  };
  CAudioRateGrabberCB grabber;
  const AudioDecodeResult r =
      DecodeAudioRange(path, start, stop, [&](const DecodedAudioFormat& f) { grabber.SampleCB(f); });
  switch (r) {
    case AudioDecodeResult::Ok: break;
    case AudioDecodeResult::CannotOpen:
      return warn(
          "WARNING:\n\nUnable to add the Source Filter to the graph.\nIMediaDet Sample Rate cannot be validated");
    case AudioDecodeResult::NoAudio:
    case AudioDecodeResult::CannotDecode:
      return warn(type1
                      ? "WARNING:\n\nUnable to connect DV Splitter pins to the Sample Grabber.\nIMediaDet Sample Rate "
                        "cannot be validated"
                      : "WARNING:\n\nUnable to connect AVI Splitter pins to the Sample Grabber.\nIMediaDet Sample Rate "
                        "cannot be validated");
  }
  const uint32_t rate = grabber.detectedSampleRate();
  // A rate of 0 means no block arrived, so there is nothing to compare.
  if (rate != 0 && audioType.formattype == FormatType::WaveFormatEx && audioType.cbFormat >= 18 &&
      audioType.wfx.nSamplesPerSec != rate) {
    if (job.logEnabled) {
      WriteLog("** WARNING:  Audio Stream information differs from IMediaDet values...");
      WriteLog("ValidateDV_AudioSampleRate:  IMediaDet - WAVEFORMATEX->nSamplesPerSec", audioType.wfx.nSamplesPerSec);
      WriteLog("ValidateDV_AudioSampleRate:  Modified - WAVEFORMATEX->nSamplesPerSec", rate);
      WriteLog("ValidateDV_AudioSampleRate:  IMediaDet - WAVEFORMATEX->nAvgBytesPerSec", audioType.wfx.nAvgBytesPerSec);
      WriteLog("ValidateDV_AudioSampleRate:  Modified - WAVEFORMATEX->nAvgBytesPerSec",
               grabber.detectedAvgBytesPerSec());
    }
    // Overwritten only after logging, which still needs the old values. A differing byte rate
    // alone does not lead here.
    audioType.wfx.nSamplesPerSec = rate;
    audioType.wfx.nAvgBytesPerSec = grabber.detectedAvgBytesPerSec();
  }
  // Also true when the rates agreed or no block arrived.
  return true;
}

}  // namespace tess
