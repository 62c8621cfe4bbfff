#pragma once
// Opus and Vorbis packets copied into a Matroska or WebM segment that
// starts inside the stream. An Opus decoder needs the packets of its seek pre-roll
// (80 ms) before it gives the right sound, so the segment takes them too
// and its pre-skip (the OpusHead field and Matroska's CodecDelay, which
// FFmpeg writes from the initial padding) drops exactly the samples before
// the segment's first video frame: the sound starts with the picture, with
// neither a gap nor the decoder's warm-up. The packet that runs past the
// segment's end is cut there by its discard padding, and the next segment
// takes it again among its pre-roll, so no sample is lost or doubled.
//
// A Vorbis decoder gives no sound for the first packet it reads, and each
// packet after it gives the sound between the two. A segment takes the
// packet before its first one too, at the segment's start: its sound is
// the previous segment's, and the decoder's warm-up costs nothing.

#include <cstdint>
#include <vector>

#include "media/av_common.h"

namespace tess {

class AudioPreroll {
 public:
  // Takes the Opus and Vorbis streams of ctx (read in the same order later).
  void Choose(const AVFormatContext* ctx);
  bool Wants(int stream) const;
  bool IsOpus(int stream) const;
  // Notes the start of one of its streams' packets.
  void Note(const AVPacket* pkt);
  // Once every packet is noted.
  void Done();
  // The start of the first packet a segment whose video starts at t0 (the
  // stream's time base) takes: Opus, a pre-roll's length before t0 when
  // the stream reaches back so far, else the stream's first packet; Vorbis,
  // the last packet before t0; t0 for a stream it does not take.
  int64_t FirstStart(int stream, int64_t t0) const;
  // Sets up the stream of a segment that starts at t0 inside the source:
  // for Opus, the pre-skip that drops what comes before t0 (out holds the
  // segment's parameters). The first packet start the segment takes.
  int64_t Begin(int stream, int64_t t0, AVRational tb, AVCodecParameters* out) const;
  // Readies a packet that the segment from t0 to t1 (INT64_MAX: to the
  // end) copies, times in tb, and sets *shift to what comes off its times
  // (t0 for a stream it does not take). In a segment that starts inside
  // the source, a Vorbis warm-up packet goes at t0. An Opus packet that
  // runs past t1 is cut there, and its times keep the segment's pre-skip
  // (padding, in samples), which FFmpeg's Matroska muxer writes as given
  // and its demuxer takes off again.
  int Ready(AVPacket* pkt, int64_t t0, int64_t t1, AVRational tb, int padding, bool inside, int64_t* shift) const;

 private:
  struct Track {
    int stream = -1;
    bool opus = false;
    int64_t preroll = 0;  // Opus, in the stream's time base
    std::vector<int64_t> starts;
  };
  const Track* Find(int stream) const;
  std::vector<Track> tracks_;
};

// The segment's stream drops samples at its start: OpusHead's pre-skip and
// the initial padding; false when the header is not an OpusHead or the
// count does not fit.
bool SetOpusPreskip(AVCodecParameters* par, int64_t samples);

// The samples of a packet of tb that start at or after end, for its
// discard padding; 0 when it ends before.
int64_t SamplesPast(const AVPacket* pkt, int64_t end, AVRational tb, int sampleRate);

// Marks the packet's last samples for the decoder to drop.
int DiscardAtEnd(AVPacket* pkt, int64_t samples);

}  // namespace tess
