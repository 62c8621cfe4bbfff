#include "media_core/avi_layout.h"

#include <algorithm>
#include <cmath>

namespace tess {
namespace {

constexpr int64_t kIdx1Entry = 16;
constexpr int64_t kIxHeader = 32;  // 'ix##', size, the index's own fields
constexpr int64_t kIxEntry = 8;
constexpr int64_t kListHeader = 12;  // 'RIFF' or 'LIST', size, form type

}  // namespace

AviSizeCounter::AviSizeCounter(const AviLayout& layout)
    : layout_(layout), pos_(layout.headerBytes), streamChunks_(size_t(std::max(layout.streams, 1)), 0) {
  // libavformat counts a RIFF's size from behind its size field.
  riffStart_ = layout_.riffs == AviLayout::Riffs::CloseAfterLimit ? 8 : 0;
}

bool AviSizeCounter::WouldSplit(int64_t n) const {
  if (riffChunks_ == 0) return false;
  if (layout_.riffs == AviLayout::Riffs::CloseAfterLimit) return pos_ - riffStart_ > layout_.riffLimit;
  const int64_t chunks = riffChunks_ + 1;
  int64_t riff = pos_ - riffStart_ + ChunkBytes(n) + kIxHeader + kIxEntry * chunks;
  if (riffs_ == 1) riff += 8 + kIdx1Entry * chunks;
  return riff > layout_.riffLimit;
}

int64_t AviSizeCounter::ClosingBytes(bool last) const {
  int64_t bytes = 0;
  if (layout_.riffs == AviLayout::Riffs::CloseBeforeLimit) {
    bytes += kIxHeader + kIxEntry * riffChunks_;
  } else if (!(last && riffs_ == 1)) {
    for (int64_t n : streamChunks_) bytes += kIxHeader + kIxEntry * n;
  }
  if (riffs_ == 1) bytes += 8 + kIdx1Entry * riffChunks_;
  return bytes;
}

void AviSizeCounter::Split() {
  pos_ += ClosingBytes(false);
  if (riffs_ == 1) firstRiffChunks_ = riffChunks_;
  riffStart_ = layout_.riffs == AviLayout::Riffs::CloseAfterLimit ? pos_ + 8 : pos_;
  pos_ += 2 * kListHeader;  // RIFF 'AVIX', LIST 'movi'
  ++riffs_;
  riffChunks_ = 0;
  std::fill(streamChunks_.begin(), streamChunks_.end(), 0);
}

void AviSizeCounter::Add(int stream, int64_t n) {
  if (WouldSplit(n)) Split();
  pos_ += ChunkBytes(n);
  ++riffChunks_;
  const size_t s = std::min(size_t(std::max(stream, 0)), streamChunks_.size() - 1);
  ++streamChunks_[s];
}

int64_t AviSizeCounter::FinishedBytes() const { return pos_ + ClosingBytes(true); }

namespace {

// Feeds frames into counter from frame `from`, one at a time, until stop
// says so; the audio of frame k is what the averages give frames [0, k+1)
// less what they give [0, k), with one chunk more at the first frame.
template <typename Stop>
int64_t FeedFrames(const FrameChunks& chunks, AviSizeCounter& counter, int64_t available, Stop stop) {
  int64_t k = 0;
  for (; k < available; ++k) {
    counter.Add(0, chunks.videoBytes);
    for (size_t s = 0; s < chunks.audio.size(); ++s) {
      const FrameChunks::Audio& a = chunks.audio[s];
      const auto upTo = [](double perFrame, int64_t frames) { return int64_t(std::ceil(perFrame * double(frames))); };
      int64_t n = upTo(a.chunksPerFrame, k + 1) - upTo(a.chunksPerFrame, k) + (k == 0 ? 1 : 0);
      const int64_t bytes = upTo(a.bytesPerFrame, k + 1) - upTo(a.bytesPerFrame, k);
      if (bytes > 0 && n == 0) n = 1;
      for (int64_t c = 0; c < n; ++c) counter.Add(int(s) + 1, bytes / n + (c == 0 ? bytes % n : 0));
    }
    if (stop(k + 1)) return k + 1;
  }
  return k;
}

}  // namespace

int64_t SegmentBytes(const AviLayout& layout, const FrameChunks& chunks, int64_t frames) {
  AviSizeCounter counter(layout);
  FeedFrames(chunks, counter, std::max<int64_t>(frames, 1), [](int64_t) { return false; });
  return counter.FinishedBytes();
}

int64_t FramesThatFit(const AviLayout& layout, const FrameChunks& chunks, int64_t limit, int64_t available) {
  if (available <= 1) return 1;
  // The first count over the limit, less one: the counter only grows.
  AviSizeCounter counter(layout);
  const int64_t fed = FeedFrames(chunks, counter, available, [&](int64_t) { return counter.FinishedBytes() > limit; });
  if (counter.FinishedBytes() <= limit) return fed;
  return std::max<int64_t>(fed - 1, 1);
}

}  // namespace tess
