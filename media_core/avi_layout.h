#pragma once
// What an AVI writer puts around its chunks: each chunk's header and pad
// byte, the idx1 index, the OpenDML standard indexes and the RIFF-AVIX
// extensions. A writer follows it to decide where a RIFF ends, and the
// planner to know the bytes a segment of N frames takes before writing it.

#include <cstdint>
#include <vector>

namespace tess {

struct AviLayout {
  // How a writer closes a RIFF and indexes it.
  enum class Riffs {
    // Our Type-1 writer: a RIFF is closed before a chunk that, with the
    // RIFF's indexes, would take it past riffLimit; every RIFF ends in one
    // 'ix00' over all its chunks, the first also in idx1.
    CloseBeforeLimit,
    // libavformat's AVI muxer: a RIFF is closed before a chunk once it has
    // passed riffLimit; a file of one RIFF has idx1 alone, one of several
    // an 'ix##' per stream in every RIFF and idx1 in the first.
    CloseAfterLimit,
  };
  // Everything before the first chunk, the first 'movi' list's header too.
  int64_t headerBytes = 0;
  int streams = 1;
  int64_t riffLimit = int64_t(1) << 30;
  Riffs riffs = Riffs::CloseBeforeLimit;
};

// The bytes of a file as its chunks come in.
class AviSizeCounter {
 public:
  explicit AviSizeCounter(const AviLayout& layout);
  // True when a chunk of n data bytes starts a new RIFF.
  bool WouldSplit(int64_t n) const;
  // Takes a chunk of stream (0-based) with n data bytes.
  void Add(int stream, int64_t n);
  // The file's size were it finished now.
  int64_t FinishedBytes() const;
  int riffCount() const { return riffs_; }

 private:
  static int64_t ChunkBytes(int64_t n) { return 8 + n + (n & 1); }
  // The indexes written when the current RIFF is closed.
  int64_t ClosingBytes(bool last) const;
  void Split();

  AviLayout layout_;
  int64_t pos_ = 0;         // end of the chunks written
  int64_t riffStart_ = 0;   // where the current RIFF's size counts from
  int64_t riffChunks_ = 0;  // chunks in the current RIFF
  int64_t firstRiffChunks_ = 0;
  std::vector<int64_t> streamChunks_;  // per stream, in the current RIFF
  int riffs_ = 1;
};

// What one source frame brings into a segment: its video chunk, and per
// audio stream the bytes and chunks that go with it on average.
struct FrameChunks {
  int64_t videoBytes = 0;
  struct Audio {
    double bytesPerFrame = 0;
    double chunksPerFrame = 0;
  };
  std::vector<Audio> audio;
};

// The bytes of a segment of frames frames (at least 1). Every audio stream
// is given one chunk more than its average, for the chunk a cut splits.
int64_t SegmentBytes(const AviLayout& layout, const FrameChunks& chunks, int64_t frames);

// The most frames, from 1 to available, whose segment is at most limit
// bytes; 1 when not even one fits.
int64_t FramesThatFit(const AviLayout& layout, const FrameChunks& chunks, int64_t limit, int64_t available);

}  // namespace tess
