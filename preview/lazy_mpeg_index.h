#pragma once
// The preview's MPEG-1 picture index: a partial one around the positions
// the window first shows, so that it opens at once, grown around each
// later seek, and the whole one built meanwhile on its own thread for the
// answers a partial index does not give (scans, grabs, the cut). Every
// answer is the whole index's. Safe to ask from any thread.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/thread_annotations.h"
#include "preview/mpeg_picture_index.h"

namespace tess::preview {

struct LazyIndexOptions {
  PartialIndexSizes sizes;
  // Runs on the building thread before the whole index is read (tests
  // hold the build there).
  std::function<void()> beforeWholeBuild;
};

class LazyMpegIndex {
 public:
  // A partial index holding the offsets, the whole one following in the
  // background; where the file does not allow that, the whole index at
  // once. Null with the reason (and heldNoPicture) when it cannot be read.
  static std::shared_ptr<LazyMpegIndex> Open(const std::string& path, double frameRate,
                                             const std::vector<int64_t>& offsets, const LazyIndexOptions& options,
                                             std::string* error, bool* heldNoPicture);
  // One whole index already built.
  static std::shared_ptr<LazyMpegIndex> FromWhole(const std::string& path, double frameRate,
                                                  std::shared_ptr<const MpegPictureIndex> whole);
  // A later segment's offsets: a partial index around them while the whole
  // one is still being built.
  void Around(const std::vector<int64_t>& offsets) EXCLUDES(mutex_);
  LazyMpegIndex(const LazyMpegIndex&) = delete;
  LazyMpegIndex& operator=(const LazyMpegIndex&) = delete;
  ~LazyMpegIndex();  // stops the background build

  // The index the window opens with: partial or whole. Its first and last
  // pictures are the whole index's (the source's length).
  std::shared_ptr<const MpegPictureIndex> opening() const EXCLUDES(mutex_);
  int64_t TimeOfOffset(int64_t offset) EXCLUDES(mutex_);
  int64_t SeekOffsetFor(int64_t t) EXCLUDES(mutex_);
  // Waits for the whole index; null with the reason when it failed.
  std::shared_ptr<const MpegPictureIndex> Whole(std::string* error) EXCLUDES(mutex_);
  // The whole index once built, else null.
  std::shared_ptr<const MpegPictureIndex> WholeIfBuilt() const EXCLUDES(mutex_);
  const std::string& path() const { return path_; }

 private:
  LazyMpegIndex(std::string path, double frameRate) : path_(std::move(path)), frame_rate_(frameRate) {}
  void BuildWhole(const std::function<void()>& before) EXCLUDES(mutex_);
  // The partial index to ask next, or the whole one once built.
  std::shared_ptr<const MpegPictureIndex> Current() const EXCLUDES(mutex_);

  const std::string path_;
  const double frame_rate_;
  PartialIndexSizes sizes_;
  std::atomic<bool> cancel_{false};
  std::thread builder_;
  mutable Mutex mutex_;
  std::condition_variable built_;
  std::shared_ptr<const MpegPictureIndex> opening_ GUARDED_BY(mutex_);
  std::shared_ptr<const MpegPictureIndex> near_ GUARDED_BY(mutex_);  // the latest partial index
  std::shared_ptr<const MpegPictureIndex> whole_ GUARDED_BY(mutex_);
  bool whole_done_ GUARDED_BY(mutex_) = false;
  std::string whole_error_ GUARDED_BY(mutex_);
};

}  // namespace tess::preview
