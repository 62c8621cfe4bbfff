/*
 * Answers time and offset questions about one MPEG file from partial indexes while a background
 * thread builds the whole one. A query tries the indexes at hand first; a seek may then read one
 * more stretch, and only after that does the caller block until the build ends. The index pointers
 * and the build's outcome are shared under mutex_, while file reading is done outside it.
 * Published indexes are replaced, not changed, so a caller's pointer stays valid after a newer one
 * is stored.
 */
#include "preview/lazy_mpeg_index.h"

namespace tess::preview {

std::shared_ptr<LazyMpegIndex> LazyMpegIndex::Open(const std::string& path, double frameRate,
                                                   const std::vector<int64_t>& offsets, const LazyIndexOptions& options,
                                                   std::string* error, bool* heldNoPicture) {
  std::shared_ptr<LazyMpegIndex> lazy(new LazyMpegIndex(path, frameRate));
  lazy->sizes_ = options.sizes;
  auto partial = std::make_shared<MpegPictureIndex>();
  if (partial->BuildAroundOffsets(path, frameRate, offsets, options.sizes)) {
    {
      MutexLock lock(lazy->mutex_);
      lazy->opening_ = partial;
      lazy->near_ = partial;
    }
    // A raw pointer, because a shared one held by the thread would keep the object alive through
    // its own build; the destructor joins the thread, so self outlives it.
    LazyMpegIndex* self = lazy.get();
    lazy->builder_ = std::thread([self, before = options.beforeWholeBuild] { self->BuildWhole(before); });
    return lazy;
  }
  auto whole = std::make_shared<MpegPictureIndex>();
  // Runs on the calling thread, so Open returns only after the full read.
  if (!whole->Build(path, frameRate, error)) {
    if (heldNoPicture) *heldNoPicture = whole->heldNoPicture();
    return nullptr;
  }
  return FromWhole(path, frameRate, whole);
}

std::shared_ptr<LazyMpegIndex> LazyMpegIndex::FromWhole(const std::string& path, double frameRate,
                                                        std::shared_ptr<const MpegPictureIndex> whole) {
  std::shared_ptr<LazyMpegIndex> lazy(new LazyMpegIndex(path, frameRate));
  MutexLock lock(lazy->mutex_);
  lazy->opening_ = whole;
  lazy->whole_ = std::move(whole);
  lazy->whole_done_ = true;
  return lazy;
}

void LazyMpegIndex::Around(const std::vector<int64_t>& offsets) {
  if (WholeIfBuilt()) return;
  auto partial = std::make_shared<MpegPictureIndex>();
  if (!partial->BuildAroundOffsets(path_, frame_rate_, offsets, sizes_)) return;
  // If the whole index was finished meanwhile, storing this one does no harm: Current() prefers
  // whole_.
  MutexLock lock(mutex_);
  opening_ = partial;
  near_ = std::move(partial);
}

LazyMpegIndex::~LazyMpegIndex() {
  // Set before the join, which would otherwise last as long as the full build. An index from
  // FromWhole has no thread to join.
  cancel_ = true;
  if (builder_.joinable()) builder_.join();
}

void LazyMpegIndex::BuildWhole(const std::function<void()>& before) {
  if (before) before();
  auto whole = std::make_shared<MpegPictureIndex>();
  std::string error;
  const bool built = whole->Build(path_, frame_rate_, &error, &cancel_);
  MutexLock lock(mutex_);
  if (built) whole_ = std::move(whole);
  whole_error_ = error;
  // Set on failure too, or Whole() would wait forever.
  whole_done_ = true;
  built_.notify_all();
}

std::shared_ptr<const MpegPictureIndex> LazyMpegIndex::opening() const {
  MutexLock lock(mutex_);
  return opening_;
}

std::shared_ptr<const MpegPictureIndex> LazyMpegIndex::WholeIfBuilt() const {
  MutexLock lock(mutex_);
  return whole_;
}

std::shared_ptr<const MpegPictureIndex> LazyMpegIndex::Current() const {
  MutexLock lock(mutex_);
  return whole_ ? whole_ : near_;
}

std::shared_ptr<const MpegPictureIndex> LazyMpegIndex::Whole(std::string* error) {
  MutexLock lock(mutex_);
  built_.wait(lock.native(), [this]() REQUIRES(mutex_) { return whole_done_; });
  if (!whole_ && error) *error = whole_error_;
  return whole_;
}

int64_t LazyMpegIndex::TimeOfOffset(int64_t offset) {
  for (const auto& index : {opening(), Current()})
    if (index)
      if (std::optional<int64_t> t = index->CoveredTimeOfOffset(offset)) return *t;
  const std::shared_ptr<const MpegPictureIndex> whole = Whole(nullptr);
  return whole ? whole->TimeOfOffset(offset) : 0;
}

int64_t LazyMpegIndex::SeekOffsetFor(int64_t t) {
  // The list holds its own references, so another thread replacing near_ cannot free an index
  // being asked.
  for (const auto& index : {Current(), opening()})
    if (index)
      if (std::optional<int64_t> at = index->CoveredSeekOffsetFor(t)) return *at;
  // A stretch around t, as the terminal's questions read; the whole index
  // where the file does not allow one.
  auto grown = std::make_shared<MpegPictureIndex>();
  if (grown->BuildAround(path_, frame_rate_, t, t, sizes_))
    if (std::optional<int64_t> at = grown->CoveredSeekOffsetFor(t)) {
      MutexLock lock(mutex_);
      // Kept so that later seeks close to t can be answered without reading the file again.
      near_ = std::move(grown);
      return *at;
    }
  const std::shared_ptr<const MpegPictureIndex> whole = Whole(nullptr);
  // A failed build gives 0, the same value as the start of the file.
  return whole ? whole->SeekOffsetFor(t) : 0;
}

}  // namespace tess::preview
