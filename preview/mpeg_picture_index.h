#pragma once
// Our own index of an MPEG-1 program stream: each picture's pack offset and
// presentation time, from one pass over the file. Byte offsets and media
// times convert through it; the demuxer's packet positions after a seek are
// missing or a GOP off, so they are never used for this.

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "mpeg/pack_walker.h"

namespace tess {
class File;
}

namespace tess::preview {

struct IndexedPicture {
  int64_t packOffset = 0;  // the pack whose packet holds the picture start code
  int64_t offset = 0;      // the picture start code itself
  int64_t time = 0;        // 100-ns units from the first picture shown
  int temporalReference = 0;
  int codingType = 0;  // 1 I, 2 P, 3 B, 4 D
};

using tess::VideoPesEntry;

// Times the walked pictures: each GOP's base comes from a picture with a
// stamp (time = base + temporal_reference frames); a GOP without any follows
// on from the last. Times count from the first picture shown, whose 90 kHz
// stamp goes to originPts.
std::vector<IndexedPicture> TimePictures(const std::vector<WalkedPicture>& walked, double frameRate,
                                         int64_t* originPts);
// The same times before they are made to count from the first picture.
std::vector<IndexedPicture> TimePicturesFromStream(const std::vector<WalkedPicture>& walked, double frameRate);

// Where a partial index holds exactly what the whole one holds: video
// packets whose pack offsets lie in [coverBegin, coverEnd), with their
// pictures. coverEnd is INT64_MAX for a stretch that reaches the file's end.
struct IndexStretch {
  int64_t coverBegin = 0;
  int64_t coverEnd = 0;
};

// The bytes a partial index walks at each end of the file, and the files
// too small for one (the whole index costs about as much there).
struct PartialIndexSizes {
  int64_t endBytes = int64_t{1} << 20;
  int64_t minFile = int64_t{16} << 20;
};

class MpegPictureIndex {
 public:
  // One pass over the file. frameRate is the sequence header's; false with a
  // reason when the file cannot be read or holds no picture.
  // A set cancel stops the pass as a read error does.
  bool Build(const std::string& path, double frameRate, std::string* error, const std::atomic<bool>* cancel = nullptr);
  // After a failed Build: true when the file was read but holds no picture.
  bool heldNoPicture() const { return held_no_picture_; }
  // A partial index, for questions about the times from..to (100-ns
  // units): the file's first and last stretches (the time origin and the
  // end) and a stretch that holds the I-pictures around from..to, found
  // from a byte-time estimate and refined by walking the packs there. Its
  // answers are the whole index's as long as the file's times grow with
  // its bytes. False when the file does not lend itself to it (small, no
  // GOPs, times that do not grow): Build the whole index then. Only
  // SeekOffsetFor, the pictures' times and the packets that Covers names
  // are answered; offsets and cuts need the whole index.
  bool BuildAround(const std::string& path, double frameRate, int64_t from, int64_t to,
                   const PartialIndexSizes& sizes = {});
  // The same for questions about the byte offsets given (TimeOfOffset):
  // the ends and a stretch around each offset, or around several at once
  // when they lie close together.
  bool BuildAroundOffsets(const std::string& path, double frameRate, std::vector<int64_t> offsets,
                          const PartialIndexSizes& sizes = {});
  bool partial() const { return !stretches_.empty(); }
  // True unless a partial index lacks the packets from the pack at from
  // up to (not including) the pack at until; INT64_MAX: to the file's end.
  bool Covers(int64_t from, int64_t until) const;
  // A question needed more than a partial index holds: its answer does
  // not count, and the whole index must answer it.
  void NoteRanOut() const { ran_out_ = true; }
  bool ranOut() const { return ran_out_; }

  const std::vector<IndexedPicture>& pictures() const { return pictures_; }  // file order
  const std::vector<VideoPesEntry>& packets() const { return packets_; }
  bool empty() const { return pictures_.empty(); }
  // Offset of the first pack of the file.
  int64_t originPts() const { return origin_pts_; }

  // The time of the picture that playback shows from offset on: the first
  // picture whose packet lies at or after it (the last picture when none).
  int64_t TimeOfOffset(int64_t offset) const;
  // The pack offset of the picture shown at t: the last one (by time) whose
  // time is not after t, or the first picture when t lies before it.
  int64_t OffsetOfTime(int64_t t) const;
  // The offset of the first pack header after offset, or the end of the data.
  int64_t NextPackAfter(int64_t offset) const;
  // The end offset to cut at for the picture shown at t: past the start of
  // the first pack after its picture start code, so that a cut searched back
  // from there (a pack, then a GOP, then another pack) can lie at the GOP
  // that holds the picture.
  int64_t CutEndFor(int64_t t) const;
  // The pack offset of the last I-picture before or at t, from which
  // decoding forward reaches t (0 when there is none). A partial index
  // notes when it cannot tell.
  int64_t SeekOffsetFor(int64_t t) const;
  // SeekOffsetFor and TimeOfOffset as the whole index answers them, or
  // nothing when a partial index cannot tell (nothing is noted then).
  std::optional<int64_t> CoveredSeekOffsetFor(int64_t t) const;
  std::optional<int64_t> CoveredTimeOfOffset(int64_t offset) const;
  // Media time of a 90 kHz presentation stamp.
  int64_t TimeOfPts(int64_t pts) const;

 private:
  void SortByTime();
  // SeekOffsetFor's answer, and whether a partial index could tell it.
  int64_t SeekOffsetAndCover(int64_t t, bool* covered) const;
  // Sets the partial index from stretches of walked pictures and packets.
  struct Walked;
  // Clears the partial state and walks the file's first and last stretches
  // into parts; the file's size, or -1 when it does not lend itself to a
  // partial index.
  int64_t WalkEnds(File& in, double frameRate, const PartialIndexSizes& sizes, std::vector<Walked>& parts);
  bool Assemble(std::vector<Walked>& parts, int64_t origin);

  bool held_no_picture_ = false;
  std::vector<IndexedPicture> pictures_;
  std::vector<VideoPesEntry> packets_;
  std::vector<int> by_time_;             // picture indices sorted by time
  std::vector<int64_t> packs_;           // offset of every pack header
  int64_t end_ = 0;                      // bytes walked
  int64_t origin_pts_ = 0;               // 90 kHz stamp of time 0
  std::vector<IndexStretch> stretches_;  // a partial index's, in file order
  mutable std::atomic<bool> ran_out_{false};
};

}  // namespace tess::preview
