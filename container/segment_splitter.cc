#include "container/segment_splitter.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <thread>

#include "container/messages.h"
#include "container/raid_parity.h"
#include "container/recovery_code.h"
#include "container/segment_set.h"
#include "container/split_pipeline.h"
#include "job/job_record.h"
#include "platform/cpus.h"
#include "platform/file_util.h"

namespace tess {
namespace {

constexpr int64_t kMiB = 1048576;

void FeedDigest(Md5& md5, const Chunk& c) {
  for (int i = 0; i < c.count; ++i) md5.Update(c.parts[i].data, c.parts[i].size);
}

}  // namespace

void BuildIndexHeader(IndexHeader& h, const std::string& sourcePath, uint32_t totalKB, const uint8_t runningDigest[16],
                      uint64_t segmentLength, bool compress, bool raid) {
  h.Clear();
  h.SetMagicCurrent();
  h.SetVersion(4.0f);
  h.SetTotalKB(totalKB);
  h.SetRunningDigest(runningDigest);
  h.SetSourcePath(HeaderSourcePath(sourcePath));
  h.SetSegmentLength(segmentLength);
  h.SetFlags((compress ? HF_COMPRESSED : 0u) | (raid ? HF_RAID : 0u));
  h.UpdateCrc();
}

bool WriteIndexHeader(File& file, bool rawMode, const std::string& sourcePath, uint32_t totalKB,
                      const uint8_t runningDigest[16], uint64_t segmentLength, bool compress, bool raid) {
  if (rawMode) return true;
  IndexHeader h;
  BuildIndexHeader(h, sourcePath, totalKB, runningDigest, segmentLength, compress, raid);
  return file.Seek(0, SeekMethod::Begin) >= 0 && file.Write(h.bytes, kIndexHeaderSize);
}

FinalizeResult FinalizeIndexHeader(const JobRecord& job, const std::string& sourcePath, int number,
                                   const uint8_t fileDigest[16], uint32_t segmentCount, bool noParity,
                                   IndexHeader* finalHeader) {
  std::string name = BuildSegmentFileName(job, sourcePath, number);
  File f = File::OpenReadWrite(name);
  if (!f.IsOpen()) return FinalizeResult::OpenFailed;
  IndexHeader h;
  int64_t n = f.Read(h.bytes, kIndexHeaderSize);
  if (n != static_cast<int64_t>(kIndexHeaderSize)) {
    if (n >= 0) errno = EIO;
    return FinalizeResult::IoFailed;
  }
  h.SetFileDigest(fileDigest);
  h.SetSegmentCount(segmentCount);
  h.SetFlags((h.Flags() & ~HF_NO_PARITY) | (noParity ? HF_NO_PARITY : 0u));
  h.UpdateCrc();
  if (f.Seek(0, SeekMethod::Begin) < 0 || !f.Write(h.bytes, kIndexHeaderSize)) return FinalizeResult::IoFailed;
  if (!f.Close()) return FinalizeResult::IoFailed;
  if (finalHeader) *finalHeader = h;
  return FinalizeResult::Ok;
}

CSegmentSplitter::CSegmentSplitter(JobRecord& job) : job_(job) {}

CSegmentSplitter::~CSegmentSplitter() {
  source_.Close();
  segment_.Close();
  if (delete_on_failure_ && !sourcePath.empty()) DeletePartialSegments(job_, sourcePath, current_segment_);
}

namespace {

// What one split works with, fixed before its first read.
struct SplitLayout {
  bool standard = false;  // index headers and framed blocks; raw mode otherwise
  bool compress = false;
  bool raid = false;
  bool threaded = false;    // reader, writer, compressors and parity on helper threads
  int64_t headerBytes = 0;  // a segment's index header
  int64_t frameBytes = 0;   // each block's frame
  int64_t sourceSize = 0;   // measured at the start; the split ends there
  int64_t totalKB = 0;
  uint32_t segmentSizeKB = 0;
  int64_t segmentBytes = 0;
  int64_t chunkBytes = 0;  // a whole read
  std::string firstName;   // segment 0
};

SplitLayout LayOutSplit(const JobRecord& job, bool rawMode, const SplitTuning& tuning) {
  SplitLayout layout;
  layout.standard = !rawMode;
  layout.compress = layout.standard && job.CompressSegments.set();
  layout.raid = layout.standard && job.CreateRAIDSegments.set();
  layout.headerBytes = layout.standard ? static_cast<int64_t>(kIndexHeaderSize) : 0;
  // Compressed and CRC-framed blocks exist only in standard mode.
  layout.frameBytes = static_cast<int64_t>(layout.compress ? kCompressedFrameSize : layout.raid ? kCrcFrameSize : 0);
  layout.threaded = layout.standard && tuning.threaded;
  return layout;
}

// Segments of segmentSizeKB, read in chunks of 1 MiB, or of a whole
// segment's data when segments are smaller.
void SizeSegments(SplitLayout& layout, uint32_t segmentSizeKB) {
  layout.segmentSizeKB = segmentSizeKB;
  layout.segmentBytes = static_cast<int64_t>(segmentSizeKB) * 1024;
  layout.chunkBytes = layout.segmentBytes >= kMiB ? kMiB : layout.segmentBytes - layout.headerBytes - layout.frameBytes;
}

// Compressors (each keeps a couple of chunks ahead) and how many chunks the
// reader keeps ahead of the loop.
struct HelperSizes {
  int compressThreads = 1;
  int lookahead = 4;
};

HelperSizes SizeHelpers(const SplitTuning& tuning, bool compress) {
  HelperSizes sizes;
  sizes.compressThreads = tuning.compressThreads;
  if (sizes.compressThreads < 1) sizes.compressThreads = PoolThreads();
  sizes.lookahead = compress ? sizes.compressThreads * 2 + 2 : 4;
  return sizes;
}

}  // namespace

// The helpers of one split and where it stands in the source and in the
// current segment. Every stage that ends the job returns its outcome.
class CSegmentSplitter::Run {
 public:
  Run(CSegmentSplitter& splitter, const SplitLayout& layout, const HelperSizes& sizes);

  std::optional<Outcome> StartHelpers();
  // Chunk after chunk until the source ends, crossing segment boundaries.
  std::optional<Outcome> SplitData();
  std::optional<Outcome> FinishLastSegment();
  Outcome CompleteSet();

 private:
  // Raw mode: one chunk from the source straight into the segment.
  std::optional<Outcome> MoveRawChunk();
  std::optional<Outcome> ReadAndWriteBlock();
  // The next chunk of read_size_ bytes, then the abort poll.
  std::optional<Outcome> ReadChunk(Chunk& chunk);
  // A short read ends the source, which must not end before its size at the start.
  std::optional<Outcome> CheckEndOfRead();
  std::optional<Outcome> WriteBlock(Chunk& chunk);
  std::optional<Outcome> WriteCompressedBlock(const Chunk& chunk);
  std::optional<Outcome> BlockWritten(bool ok, int64_t written);

  bool ReadClosesSegment(int64_t readSize) const;
  bool SegmentIsFull() const;
  bool SegmentIsFull(int64_t fill, int64_t readSize) const;
  // The next file is made before it is known whether any source data is left.
  std::optional<Outcome> CrossSegmentBoundary();
  std::optional<Outcome> CloseSegment();
  bool WriteSegmentHeader();
  std::optional<Outcome> OpenNextSegment();
  void ShowProgress();
  void PlanNextRead();
  std::vector<PlannedRead> PlanStoredReads() const;
  int64_t FitRead(int64_t want, int64_t fill) const;

  Outcome Fail(std::string text);
  Outcome Abort();
  bool StopAfterFailure();
  void StopHelpers();
  Outcome ReadFailed(int err);
  Outcome SourceShrunk();
  Outcome RawWriteFailed(int err);

  CSegmentSplitter& splitter_;
  JobRecord& job_;
  FrontEnd* const ui_;
  const SplitLayout& layout_;
  // Declared in the order they are made; they stop in the reverse order.
  std::unique_ptr<CParityAccumulator> parity_;
  SplitSink sink_;
  SplitSource reader_;
  BlockCompressor compressor_;

  Md5 md5_;               // of the source so far
  int64_t segment_fill_;  // bytes in the current segment so far
  int64_t longest_segment_ = 0;
  int64_t read_size_ = 0;  // bytes asked of the next read
  int64_t got_ = 0;        // bytes the last read gave
  int64_t read_pos_ = 0;   // source bytes read so far
  int64_t kb_done_ = 0;    // progress
  bool end_of_source_ = false;
  bool last_block_stored_ = false;  // the last compressed block did not shrink
};

int64_t CSegmentSplitter::StartProgress() const {
  const int64_t size = GetFileSize64(sourcePath).value;
  if (job_.ui) {
    job_.ui->SetProgressRange(0, size / 1024);
    job_.ui->SetProgressPos(0);
  }
  return size;
}

Outcome CSegmentSplitter::EndWith(const SplitStop& stop) const {
  if (job_.ui && !stop.text.empty()) job_.ui->MessageBox(stop.text, Buttons::Ok, Icon::Error);
  return Outcome::Of(stop.kind);
}

std::optional<Outcome> CSegmentSplitter::OpenSource() {
  source_ = File::OpenRead(sourcePath, AccessHint::Sequential);
  if (source_.IsOpen()) return std::nullopt;
  return EndWith(SplitStop{OutcomeKind::Refused, SplitSourceOpenFailed(source_.status())});
}

std::optional<Outcome> CSegmentSplitter::CreateFirstSegment(const std::string& firstName) {
  FrontEnd* ui = job_.ui;
  if (ui && !ConfirmFirstSegmentOverwrite(job_, sourcePath, firstName)) {
    source_.Close();
    return Outcome::Of(OutcomeKind::Refused);
  }
  segment_ = File::Create(firstName, AccessHint::Sequential);
  if (!segment_.IsOpen()) {
    delete_on_failure_ = true;
    return EndWith(SplitStop{OutcomeKind::Failed, SplitSegmentOpenFailed(segment_.status())});
  }
  if (ui) ui->SetStatusLine(firstName);
  return std::nullopt;
}

Outcome CSegmentSplitter::Split(uint32_t segmentSizeKB) {
  if (!rawMode && job_.parallelPack && job_.CompressSegments.set()) return PackParallel(segmentSizeKB);
  SplitLayout layout = LayOutSplit(job_, rawMode, tuning);
  layout.sourceSize = StartProgress();
  layout.totalKB = layout.sourceSize / 1024;

  if (auto refused = OpenSource()) return *refused;
  layout.firstName = BuildSegmentFileName(job_, sourcePath, 0);
  if (auto end = CreateFirstSegment(layout.firstName)) return *end;

  SizeSegments(layout, segmentSizeKB);
  if (layout.chunkBytes <= 0) {  // a segment too small to hold one byte of data
    delete_on_failure_ = true;
    return EndWith(SplitStop{OutcomeKind::Failed, kSplitNoMemory});
  }

  Run run(*this, layout, SizeHelpers(tuning, layout.compress));
  if (auto end = run.StartHelpers()) return *end;
  if (auto end = run.SplitData()) return *end;
  if (auto end = run.FinishLastSegment()) return *end;
  return run.CompleteSet();
}

CSegmentSplitter::Run::Run(CSegmentSplitter& splitter, const SplitLayout& layout, const HelperSizes& sizes)
    : splitter_(splitter),
      job_(splitter.job_),
      ui_(splitter.job_.ui),
      layout_(layout),
      parity_(layout.raid && layout.threaded ? std::make_unique<CParityAccumulator>() : nullptr),
      sink_(layout.threaded, parity_.get()),
      reader_(splitter.source_, layout.threaded, static_cast<size_t>(layout.chunkBytes), sizes.lookahead),
      compressor_(layout.threaded, sizes.compressThreads, static_cast<size_t>(layout.chunkBytes), reader_),
      segment_fill_(layout.headerBytes) {
  reader_.SetLimit(layout.sourceSize);
}

std::optional<Outcome> CSegmentSplitter::Run::StartHelpers() {
  if (!reader_.Start()) return Fail(kSplitNoMemory);
  if (layout_.compress && !compressor_.Start()) return Fail(kSplitNoCompressionBuffers);
  if (layout_.standard) {
    sink_.Start();
    if (parity_) parity_->Start(DirectoryPart(layout_.firstName), job_.recoverySegments);
    if (!sink_.Begin(std::move(splitter_.segment_), 0) || !sink_.Placeholder())
      return Fail(SinkFailureText(sink_.failure()));
  }
  // The first read is cut like every later one, so that no segment
  // exceeds segmentBytes when segmentBytes lies just above 1 MiB.
  read_size_ = FitRead(layout_.chunkBytes, segment_fill_);
  compressor_.Ahead(0, static_cast<size_t>(read_size_));
  return std::nullopt;
}

std::optional<Outcome> CSegmentSplitter::Run::SplitData() {
  for (;;) {
    if (auto end = layout_.standard ? ReadAndWriteBlock() : MoveRawChunk()) return end;
    read_pos_ += got_;
    if (end_of_source_) return std::nullopt;
    if (SegmentIsFull()) {
      if (auto end = CrossSegmentBoundary()) return end;
    }
    ShowProgress();
    PlanNextRead();
  }
}

std::optional<Outcome> CSegmentSplitter::Run::MoveRawChunk() {
  if (splitter_.tuning.copyRange) {
    // The abort poll comes before anything is written.
    if (job_.AbortRequested()) return Abort();
    const int64_t want = std::min(read_size_, std::max<int64_t>(layout_.sourceSize - read_pos_, 0));
    Result<int64_t> moved =
        splitter_.segment_.CopyRangeFrom(splitter_.source_, static_cast<size_t>(want), reader_.buffer());
    if (!moved.ok())
      return moved.status.code() == StatusCode::ReadFailed ? ReadFailed(moved.status.err())
                                                           : RawWriteFailed(moved.status.err());
    got_ = moved.value;
  } else {
    Chunk chunk;
    if (auto end = ReadChunk(chunk)) return end;
    if (got_ > 0)
      if (Status written = splitter_.segment_.Write(chunk.parts[0].data, chunk.got); !written)
        return RawWriteFailed(written.err());
  }
  if (auto end = CheckEndOfRead()) return end;
  segment_fill_ += got_;
  return std::nullopt;
}

std::optional<Outcome> CSegmentSplitter::Run::ReadAndWriteBlock() {
  Chunk chunk;
  if (auto end = ReadChunk(chunk)) return end;
  if (auto end = CheckEndOfRead()) return end;
  if (got_ > 0) return WriteBlock(chunk);
  return std::nullopt;
}

std::optional<Outcome> CSegmentSplitter::Run::ReadChunk(Chunk& chunk) {
  if (!reader_.Next(static_cast<size_t>(read_size_), chunk)) return ReadFailed(reader_.err());
  // The abort poll comes after the read, before anything is written.
  if (job_.AbortRequested()) return Abort();
  got_ = static_cast<int64_t>(chunk.got);
  return std::nullopt;
}

std::optional<Outcome> CSegmentSplitter::Run::CheckEndOfRead() {
  end_of_source_ = got_ < read_size_;
  if (end_of_source_ && read_pos_ + got_ < layout_.sourceSize) return SourceShrunk();
  return std::nullopt;
}

// A plain block, a CRC-framed one (the writer fills in the CRC) or a
// compressed one.
std::optional<Outcome> CSegmentSplitter::Run::WriteBlock(Chunk& chunk) {
  FeedDigest(md5_, chunk);
  if (layout_.compress) return WriteCompressedBlock(chunk);
  if (layout_.raid) {
    uint8_t frame[kCrcFrameSize] = {};
    const int64_t written = got_ + static_cast<int64_t>(kCrcFrameSize);
    return BlockWritten(sink_.Block(frame, kCrcFrameSize, true, std::move(chunk)), written);
  }
  return BlockWritten(sink_.Block(nullptr, 0, false, std::move(chunk)), got_);
}

std::optional<Outcome> CSegmentSplitter::Run::WriteCompressedBlock(const Chunk& chunk) {
  CompressedBlock block = compressor_.Compress(chunk);
  if (block.zret != 0) {
    return Fail(SplitCompressionFailed(block.zret));
  }
  last_block_stored_ = block.storedLength >= chunk.got;
  uint8_t frame[kCompressedFrameSize];
  CompressedFrame{static_cast<uint32_t>(got_), block.storedLength, block.blockCrc}.Store(frame);
  const int64_t written = static_cast<int64_t>(block.payload.got + kCompressedFrameSize);
  return BlockWritten(sink_.Block(frame, kCompressedFrameSize, false, std::move(block.payload)), written);
}

std::optional<Outcome> CSegmentSplitter::Run::BlockWritten(bool ok, int64_t written) {
  if (!ok) return Fail(SinkFailureText(sink_.failure()));
  segment_fill_ += written;
  return std::nullopt;
}

// The segment closes after a read cut below 30 % of a chunk; the reads
// after it start the next segment.
bool CSegmentSplitter::Run::ReadClosesSegment(int64_t readSize) const {
  return 0.3 * static_cast<double>(layout_.chunkBytes) > static_cast<double>(readSize);
}

bool CSegmentSplitter::Run::SegmentIsFull() const { return SegmentIsFull(segment_fill_, read_size_); }

// After a read of readSize, with the segment at fill bytes.
bool CSegmentSplitter::Run::SegmentIsFull(int64_t fill, int64_t readSize) const {
  return fill / 1024 >= static_cast<int64_t>(layout_.segmentSizeKB) || ReadClosesSegment(readSize);
}

std::optional<Outcome> CSegmentSplitter::Run::CrossSegmentBoundary() {
  if (auto end = CloseSegment()) return end;
  segment_fill_ = layout_.headerBytes;
  read_size_ = layout_.chunkBytes;
  return OpenNextSegment();
}

std::optional<Outcome> CSegmentSplitter::Run::CloseSegment() {
  if (layout_.standard) {
    if (!WriteSegmentHeader() || !sink_.Close(segment_fill_)) return Fail(SinkFailureText(sink_.failure()));
  } else if (Status closed = splitter_.segment_.Close(); !closed) {
    return RawWriteFailed(closed.err());
  }
  return std::nullopt;
}

// Queues the closing segment's index header, with the digest of the source
// up to its end.
bool CSegmentSplitter::Run::WriteSegmentHeader() {
  uint8_t digest[16];
  md5_.Peek(digest);
  IndexHeader header;
  BuildIndexHeader(header, splitter_.sourcePath, static_cast<uint32_t>(layout_.totalKB), digest,
                   static_cast<uint64_t>(segment_fill_), layout_.compress, layout_.raid);
  if (!sink_.Header(header)) return false;
  longest_segment_ = std::max(longest_segment_, segment_fill_);
  return true;
}

std::optional<Outcome> CSegmentSplitter::Run::OpenNextSegment() {
  const int number = ++splitter_.current_segment_;
  std::string name = BuildSegmentFileName(job_, splitter_.sourcePath, number);
  if (ui_) ui_->SetStatusLine(name);
  File next = File::Create(name, AccessHint::Sequential);
  if (!next.IsOpen()) return Fail(SplitSegmentOpenFailed(next.status()));
  if (layout_.standard) {
    if (!sink_.Begin(std::move(next), number) || !sink_.Placeholder()) return Fail(SinkFailureText(sink_.failure()));
  } else {
    splitter_.segment_ = std::move(next);
  }
  return std::nullopt;
}

void CSegmentSplitter::Run::ShowProgress() {
  kb_done_ += got_ / 1024;
  if (ui_) ShowProgressKB(*ui_, kb_done_, layout_.totalKB);
}

// Cuts the next read to the room left in the segment and tells the
// compressors what follows it.
void CSegmentSplitter::Run::PlanNextRead() {
  read_size_ = FitRead(read_size_, segment_fill_);
  if (layout_.compress && last_block_stored_) {
    compressor_.AheadPlan(PlanStoredReads());
    return;
  }
  const bool closes = ReadClosesSegment(read_size_);
  const int64_t firstReadSize = FitRead(layout_.chunkBytes, layout_.headerBytes);
  const int64_t wholeChunkRoom = layout_.segmentBytes - layout_.chunkBytes - layout_.frameBytes;
  compressor_.Ahead(read_pos_, static_cast<size_t>(read_size_), wholeChunkRoom - segment_fill_, closes,
                    wholeChunkRoom - layout_.headerBytes, static_cast<size_t>(firstReadSize));
}

// The reads ahead if every block is stored as read, as blocks of data
// that does not shrink are: each then grows its segment by its size and a
// frame, so every read's start and size is known now, across segment ends.
std::vector<PlannedRead> CSegmentSplitter::Run::PlanStoredReads() const {
  std::vector<PlannedRead> plan;
  int64_t pos = read_pos_, fill = segment_fill_, size = read_size_;
  while (static_cast<int>(plan.size()) < compressor_.lookahead() && pos < layout_.sourceSize && size > 0) {
    plan.push_back(PlannedRead{pos, static_cast<size_t>(size)});
    pos += size;
    fill += size + layout_.frameBytes;
    const bool full = SegmentIsFull(fill, size);
    if (full) fill = layout_.headerBytes;
    size = FitRead(full ? layout_.chunkBytes : size, fill);
  }
  return plan;
}

// A read of want bytes, cut so that its block fits in a segment that holds
// fill bytes even if it does not shrink; a negative room counts as none.
int64_t CSegmentSplitter::Run::FitRead(int64_t want, int64_t fill) const {
  return layout_.frameBytes + want + fill > layout_.segmentBytes
             ? std::max<int64_t>(layout_.segmentBytes - fill - layout_.frameBytes, 0)
             : want;
}

// The last segment's header, then every helper ends and the source closes.
std::optional<Outcome> CSegmentSplitter::Run::FinishLastSegment() {
  if (auto end = CloseSegment()) return end;
  compressor_.Stop();
  reader_.Stop();
  splitter_.source_.Close();
  if (layout_.standard && !sink_.Drain()) return Fail(SinkFailureText(sink_.failure()));
  sink_.Stop();
  kb_done_ += got_ / 1024;
  if (ui_) {
    ShowProgressDone(*ui_, layout_.totalKB);
    ui_->SetProgressPos(kb_done_);
  }
  return std::nullopt;
}

Outcome CSegmentSplitter::Run::CompleteSet() {
  int segmentCount = splitter_.current_segment_ + 1;
  if (layout_.standard) {
    uint8_t fileDigest[16];
    md5_.Peek(fileDigest);
    if (auto end = splitter_.CompleteStandardSet(fileDigest, parity_, layout_.raid, longest_segment_, segmentCount))
      return *end;
  }
  return Outcome::SplitDone(segmentCount, layout_.firstName);
}

// Every failure after the first segment exists: a write that failed
// earlier on the writer thread comes first, as it would have inline.
Outcome CSegmentSplitter::Run::Fail(std::string text) {
  if (StopAfterFailure()) text = SinkFailureText(sink_.failure());
  return splitter_.EndWith(SplitStop{OutcomeKind::Failed, std::move(text)});
}

// A write that failed before the abort was seen would have stopped the
// sequential split first, with its message.
Outcome CSegmentSplitter::Run::Abort() {
  if (!StopAfterFailure()) return splitter_.EndWith(SplitStop{OutcomeKind::Aborted, {}});
  return splitter_.EndWith(SplitStop{OutcomeKind::Failed, SinkFailureText(sink_.failure())});
}

// The writer finishes what it was given before it stops; true when one of
// those writes failed.
bool CSegmentSplitter::Run::StopAfterFailure() {
  splitter_.delete_on_failure_ = true;
  compressor_.Stop();
  reader_.Stop();
  const bool writeFailed = layout_.standard && !sink_.Drain();
  StopHelpers();
  return writeFailed;
}

void CSegmentSplitter::Run::StopHelpers() {
  compressor_.Stop();
  reader_.Stop();
  sink_.Stop();
  if (parity_) parity_->Cancel();
}

Outcome CSegmentSplitter::Run::ReadFailed(int err) { return Fail(SplitSourceReadFailed(splitter_.sourcePath, err)); }

// The source ended before the size it had when the split began: the set
// would match neither the old file nor the new one.
Outcome CSegmentSplitter::Run::SourceShrunk() { return Fail(SplitSourceShrunk(splitter_.sourcePath)); }

Outcome CSegmentSplitter::Run::RawWriteFailed(int err) {
  return Fail(SplitSegmentWriteFailed(splitter_.segment_.path(), err));
}

std::optional<Outcome> CSegmentSplitter::CompleteStandardSet(const uint8_t fileDigest[16],
                                                             std::unique_ptr<CParityAccumulator>& parityAcc, bool raid,
                                                             int64_t longestSegment, int& segmentCount) {
  FrontEnd* ui = job_.ui;
  // The last batch of the parity's encoding runs during the final header pass.
  if (parityAcc) parityAcc->AllGiven();
  IndexHeader finals[2];
  // The final header pass; its failures end the program.
  auto finalize = [&](bool noParity) {
    for (int n = 0; n < std::min(segmentCount, 2); ++n) {
      FinalizeResult r = FinalizeIndexHeader(job_, sourcePath, n, fileDigest, static_cast<uint32_t>(segmentCount),
                                             noParity, &finals[n]);
      if (r == FinalizeResult::Ok) continue;
      int err = errno;
      std::string name = BuildSegmentFileName(job_, sourcePath, n);
      if (parityAcc) parityAcc->Cancel();
      delete_on_failure_ = true;
      std::string text =
          r == FinalizeResult::OpenFailed ? FinalHeaderOpenFailed(name, err) : FatalReadWriteError(name, err);
      ReportFatalIoError(job_, name, text, &source_, nullptr, sourcePath, current_segment_);
      return false;
    }
    return true;
  };
  if (!finalize(false)) return Outcome::Fatal();
  if (!raid) return std::nullopt;

  bool made;
  const int rows = std::clamp(job_.recoverySegments, 1, kMaxRecoverySegments);
  if (rows > 1 && !parityAcc) parityAcc = AccumulateFinishedSet(segmentCount, rows);
  {
    CRaidParity parity(job_);
    made = parityAcc ? parity.CompleteParitySegment(*parityAcc, sourcePath, segmentCount, longestSegment, finals)
                     : parity.CreateParitySegment(sourcePath, segmentCount, longestSegment);
    if (made) {
      ++current_segment_;
      if (rows > 1 && parityAcc->rows() > 1 &&
          parity.CompleteRecoverySegments(*parityAcc, sourcePath, segmentCount, longestSegment, finals, fileDigest))
        current_segment_ += rows - 1;
    }
  }
  parityAcc.reset();
  if (made) {
    ++segmentCount;
    return std::nullopt;
  }
  Answer a = ui ? ui->MessageBox(
                      "WARNING:\n\nRAID parity segment creation was not completed.\nRAID error correction will "
                      "not be available for these file segments.\n\nWould you like to retain the split file "
                      "segments without the RAID correction data?",
                      Buttons::YesNo, Icon::Warning, DefaultButton::First)
                : Answer::Yes;
  if (a != Answer::Yes) {
    delete_on_failure_ = true;
    return Outcome::Of(OutcomeKind::Failed);
  }
  if (!finalize(true)) return Outcome::Fatal();
  if (ui) {
    ui->SetProgressPos(0);
    ui->SetAmountLine("");
    ui->SetPercentLine("");
  }
  return std::nullopt;
}

// The recovery rows of a set split without helper threads: its finished
// segments (final headers already) given to an accumulator at once.
std::unique_ptr<CParityAccumulator> CSegmentSplitter::AccumulateFinishedSet(int segmentCount, int rows) {
  auto acc = std::make_unique<CParityAccumulator>();
  acc->Start(DirectoryPart(BuildSegmentFileName(job_, sourcePath, 0)), rows);
  for (int n = 0; n < segmentCount; ++n) {
    const std::string name = BuildSegmentFileName(job_, sourcePath, n);
    acc->SegmentClosed(n, name, GetFileSize64(name).value);
  }
  acc->AllGiven();
  return acc;
}

Outcome RunSegmentSplit(JobRecord& job, const std::string& sourcePath) {
  CSegmentSplitter splitter(job);
  splitter.sourcePath = sourcePath;
  splitter.rawMode = job.rawMode;
  return splitter.Split(job.segmentSizeKB);
}

}  // namespace tess
