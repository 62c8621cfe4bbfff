/*
 * Turns the pictures found by a walk over a program stream into a table that converts between
 * media times and byte offsets. Build walks the file, has TimePictures time each picture and ends
 * with SortByTime. The lookups then read pictures_ in file order or through by_time_ in time
 * order; the two differ because a B-picture is stored after the later picture it refers to. On a
 * partial index, the covered lookups also check stretches_ to learn whether an answer counts.
 */
#include "preview/mpeg_picture_index.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "platform/file.h"

namespace tess::preview {

namespace {
constexpr double kTicksPerUnit = 9.0 / 1000.0;  // 90 kHz ticks per 100 ns
}  // namespace

// Handles one run of equal gop values at a time. At 25 fps a frame is 400,000 units, so a stamp of
// 90,000 ticks (10,000,000 units) on temporal reference 2 puts the GOP's base at 9,200,000.
std::vector<IndexedPicture> TimePicturesFromStream(const std::vector<WalkedPicture>& walked, double frameRate) {
  const double frame = frameRate > 0 ? 1e7 / frameRate : 0.0;
  std::vector<IndexedPicture> pictures(walked.size());
  double prevBase = 0.0;
  int prevCount = 0;
  bool havePrev = false;
  for (size_t i = 0; i < walked.size();) {
    size_t j = i;
    int count = 0;
    bool found = false;
    double gopBase = 0.0;
    while (j < walked.size() && walked[j].gop == walked[i].gop) {
      // Highest reference plus one, not the number of pictures, so a GOP with missing pictures
      // still takes its full length.
      count = std::max(count, walked[j].temporalReference + 1);
      if (!found && walked[j].hasPts) {
        gopBase = static_cast<double>(walked[j].pts) / kTicksPerUnit - walked[j].temporalReference * frame;
        found = true;
      }
      ++j;
    }
    // After a base of 9,200,000 and a count of 12, an unstamped GOP at 25 fps starts at
    // 14,000,000. Unstamped GOPs at the start of the file begin at 0.
    if (!found) gopBase = havePrev ? prevBase + prevCount * frame : 0.0;
    for (size_t k = i; k < j; ++k) {
      IndexedPicture& pic = pictures[k];
      pic.packOffset = walked[k].packOffset;
      pic.offset = walked[k].offset;
      pic.temporalReference = walked[k].temporalReference;
      pic.codingType = walked[k].codingType;
      pic.time = std::llround(gopBase + walked[k].temporalReference * frame);
    }
    prevBase = gopBase;
    prevCount = count;
    havePrev = true;
    i = j;
  }
  return pictures;
}

std::vector<IndexedPicture> TimePictures(const std::vector<WalkedPicture>& walked, double frameRate,
                                         int64_t* originPts) {
  std::vector<IndexedPicture> pictures = TimePicturesFromStream(walked, frameRate);
  int64_t first = std::numeric_limits<int64_t>::max();
  for (const IndexedPicture& p : pictures) first = std::min(first, p.time);
  for (IndexedPicture& p : pictures) p.time -= first;
  // The origin is the earliest computed time, which need not belong to a stamped picture. With no
  // pictures, first still holds the int64 maximum, so 0 is reported instead.
  if (originPts) *originPts = pictures.empty() ? 0 : std::llround(static_cast<double>(first) * kTicksPerUnit);
  return pictures;
}

bool MpegPictureIndex::Build(const std::string& path, double frameRate, std::string* error,
                             const std::atomic<bool>* cancel) {
  // Build may run on an object that already holds a partial index. stretches_ must be emptied, or
  // partial() would stay true for the whole one.
  held_no_picture_ = false;
  pictures_.clear();
  packets_.clear();
  by_time_.clear();
  packs_.clear();
  stretches_.clear();
  ran_out_ = false;
  File in = File::OpenRead(path, AccessHint::Sequential);
  if (!in.IsOpen()) {
    if (error) *error = "cannot open " + path;
    return false;
  }
  PackWalk walk;
  const bool read = WalkProgramStream(
      [&in, cancel](uint8_t* buf, size_t n) { return cancel && cancel->load() ? int64_t{-1} : in.Read(buf, n); }, walk);
  packets_ = std::move(walk.packets);
  packs_ = std::move(walk.packs);
  end_ = walk.end;
  if (!read) {
    if (error) *error = "read error on " + path;
    return false;
  }
  if (walk.pictures.empty()) {
    held_no_picture_ = true;
    if (error) *error = path + " holds no MPEG video picture";
    return false;
  }
  pictures_ = TimePictures(walk.pictures, frameRate, &origin_pts_);
  SortByTime();
  return true;
}

void MpegPictureIndex::SortByTime() {
  by_time_.resize(pictures_.size());
  for (size_t i = 0; i < by_time_.size(); ++i) by_time_[i] = static_cast<int>(i);
  // Stable, so pictures with equal times keep their file order.
  std::stable_sort(by_time_.begin(), by_time_.end(),
                   [this](int a, int b) { return pictures_[a].time < pictures_[b].time; });
}

int64_t MpegPictureIndex::TimeOfOffset(int64_t offset) const {
  if (pictures_.empty()) return 0;
  for (const IndexedPicture& p : pictures_)
    if (p.packOffset >= offset) return p.time;
  // The latest picture by time, which may not be the last one in the file.
  return pictures_[by_time_.back()].time;
}

// Finds the first picture later than t and steps back one. With times 0, 400,000 and 800,000, t =
// 500,000 gives the picture at 400,000.
int64_t MpegPictureIndex::OffsetOfTime(int64_t t) const {
  if (pictures_.empty()) return 0;
  auto it =
      std::upper_bound(by_time_.begin(), by_time_.end(), t, [this](int64_t v, int i) { return v < pictures_[i].time; });
  if (it == by_time_.begin()) return pictures_[by_time_.front()].packOffset;
  return pictures_[*(it - 1)].packOffset;
}

int64_t MpegPictureIndex::NextPackAfter(int64_t offset) const {
  auto it = std::upper_bound(packs_.begin(), packs_.end(), offset);
  return it == packs_.end() ? end_ : *it;
}

int64_t MpegPictureIndex::CutEndFor(int64_t t) const {
  if (pictures_.empty()) return 0;
  auto it =
      std::upper_bound(by_time_.begin(), by_time_.end(), t, [this](int64_t v, int i) { return v < pictures_[i].time; });
  const IndexedPicture& p = pictures_[it == by_time_.begin() ? by_time_.front() : *(it - 1)];
  // Four bytes take in the next pack's start code; the minimum keeps the cut inside the walked
  // data when no pack follows.
  return std::min(NextPackAfter(p.offset) + 4, end_);
}

int64_t MpegPictureIndex::SeekOffsetFor(int64_t t) const {
  bool covered = true;
  const int64_t at = SeekOffsetAndCover(t, &covered);
  if (!covered) NoteRanOut();
  return at;
}

std::optional<int64_t> MpegPictureIndex::CoveredSeekOffsetFor(int64_t t) const {
  bool covered = true;
  const int64_t at = SeekOffsetAndCover(t, &covered);
  return covered ? std::optional<int64_t>(at) : std::nullopt;
}

// Scans in file order up to the first I-picture later than t. With I-pictures at packs 0, 40960
// and 81920, the last one later than t, best is 40960 and the range checked is 40960 to 81921: the
// extra one takes in the closing pack itself, as Covers excludes its upper bound.
int64_t MpegPictureIndex::SeekOffsetAndCover(int64_t t, bool* covered) const {
  int64_t best = 0;
  int64_t next = INT64_MAX;  // the I-picture that ends the search; none: the end
  for (const IndexedPicture& p : pictures_) {
    if (p.codingType == 1 && p.time <= t) best = p.packOffset;
    if (p.codingType == 1 && p.time > t) {
      next = p.packOffset;
      break;
    }
  }
  // Between the two I-pictures there must be no pack this index lacks.
  *covered = Covers(best, next == INT64_MAX ? INT64_MAX : next + 1);
  return best;
}

// A picture found beyond the stretch's end is not used, since pictures between the stretches may
// be absent from a partial index.
std::optional<int64_t> MpegPictureIndex::CoveredTimeOfOffset(int64_t offset) const {
  if (!partial()) return TimeOfOffset(offset);
  for (const IndexStretch& s : stretches_) {
    if (offset < s.coverBegin || offset >= s.coverEnd) continue;
    // The first picture at or after offset in file order, when the stretch
    // holds it: the whole index has every picture of the stretch.
    for (const IndexedPicture& p : pictures_)
      if (p.packOffset >= offset && p.packOffset < s.coverEnd) return p.time;
    // None after it to the file's end: the latest picture, as in the whole.
    if (s.coverEnd == INT64_MAX) return pictures_[by_time_.back()].time;
  }
  return std::nullopt;
}

// A single stretch must hold the whole range; neighbouring stretches are not joined.
bool MpegPictureIndex::Covers(int64_t from, int64_t until) const {
  if (!partial()) return true;
  for (const IndexStretch& s : stretches_)
    if (s.coverBegin <= from && until <= s.coverEnd) return true;
  return false;
}

// Multiplying before dividing keeps the precision: 3,600 ticks past the origin give 400,000 units.
// Stamps before the origin give negative times.
int64_t MpegPictureIndex::TimeOfPts(int64_t pts) const { return (pts - origin_pts_) * 1000 / 9; }

}  // namespace tess::preview
