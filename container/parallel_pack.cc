#include "container/parallel_pack.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <deque>
#include <new>
#include <optional>

#include "container/messages.h"
#include "container/raid_parity.h"
#include "container/segment_set.h"
#include "container/segment_splitter.h"
#include "job/job_record.h"
#include "platform/cpus.h"
#include "platform/file.h"
#include "platform/file_util.h"

namespace tess {
namespace {

constexpr int64_t kMiB = 1048576;
constexpr size_t kMaxPiece = 131072;
// The first bytes of a unit that tell whether it shrinks at all.
constexpr size_t kPackProbe = 4096;
// Source bytes queued for the pack writer at most.
constexpr size_t kMaxUndigested = 2 * kMiB;
// Compressed blocks queued for the pack writer and the sink, being built,
// and spare.
constexpr int kBlockBuffers = 16;

}  // namespace

PackGrid ChoosePackGrid(int64_t segmentBytes, int64_t chunkBytes) {
  PackGrid g;
  // Fine steps only where a step's output is a sizeable part of a segment.
  const size_t wanted = std::bit_floor(static_cast<size_t>(std::max<int64_t>(segmentBytes / 64, 1)));
  // A segment that ends inside a piece has the rest of that piece
  // compressed again while the loop waits: when segments are small, a
  // piece is one step, which keeps that serial work small.
  const int64_t pieceCap =
      std::min<int64_t>(static_cast<int64_t>(kMaxPiece), std::max<int64_t>(static_cast<int64_t>(wanted), 16384));
  g.piece = std::bit_floor(static_cast<size_t>(std::clamp<int64_t>(chunkBytes, 1, pieceCap)));
  g.step = std::min(g.piece, std::max<size_t>(wanted, 1024));
  return g;
}

PackDeflater::PackDeflater() : level_buf_(new (std::nothrow) uint8_t[ISAL_DEF_LVL1_DEFAULT]) {}

bool PackDeflater::Restart(uint8_t* out, size_t room) {
  if (!level_buf_) return false;
  isal_deflate_init(&stream_);
  stream_.level = 1;
  stream_.level_buf = level_buf_.get();
  stream_.level_buf_size = ISAL_DEF_LVL1_DEFAULT;
  stream_.gzip_flag = IGZIP_DEFLATE;
  stream_.flush = SYNC_FLUSH;
  stream_.end_of_stream = 0;
  stream_.next_out = out;
  stream_.avail_out = static_cast<uint32_t>(room);
  return true;
}

bool PackDeflater::Run(const uint8_t* src, size_t n) {
  stream_.next_in = const_cast<uint8_t*>(src);
  stream_.avail_in = static_cast<uint32_t>(n);
  // It may stop short while output room is scarce; a call that moves
  // nothing means there is none.
  for (;;) {
    const uint32_t in = stream_.avail_in, out = stream_.avail_out;
    if (isal_deflate(&stream_) != COMP_OK) return false;
    if (stream_.avail_in == 0 && stream_.internal_state.state == ZSTATE_NEW_HDR) return stream_.avail_out > 0;
    if (stream_.avail_in == in && stream_.avail_out == out) return false;
  }
}

namespace {

// Stored deflate blocks of the n bytes at src, at most 65535 bytes each,
// none final; dst has room for them (5 bytes a block beyond the data).
size_t WriteStoredBlocks(const uint8_t* src, size_t n, uint8_t* dst) {
  size_t at = 0;
  do {
    const size_t len = std::min<size_t>(n, 65535);
    dst[at] = 0x00;  // not final, stored
    dst[at + 1] = static_cast<uint8_t>(len);
    dst[at + 2] = static_cast<uint8_t>(len >> 8);
    dst[at + 3] = static_cast<uint8_t>(~len);
    dst[at + 4] = static_cast<uint8_t>(~len >> 8);
    std::memcpy(dst + at + 5, src, len);
    at += 5 + len;
    src += len;
    n -= len;
  } while (n > 0);
  return at;
}

}  // namespace

void CompressPackUnit(PackUnit& u, PackDeflater& d) {
  const uint8_t* src = u.src.get();
  const size_t steps = (u.len + u.step - 1) / u.step;
  // Room for stored blocks and a flush marker per step, beyond any output.
  u.out.resize(u.len + u.len / 8 + 64 * (steps + 1));
  u.marks.clear();
  u.marks.reserve(steps);
  u.zret = Z_OK;
  uLong adler = adler32(0L, Z_NULL, 0);
  uint32_t crc = 0;
  size_t done = 0, packed = 0;
  // The n bytes after done are in the output up to output: a mark where a
  // step ends.
  auto advance = [&](size_t n, size_t output) {
    adler = adler32_z(adler, src + done, n);
    crc = Crc32Update(crc, u.out.data() + packed, output - packed);
    done += n;
    packed = output;
    if (done % u.step == 0 || done == u.len)
      u.marks.push_back(PackUnit::Mark{static_cast<uint32_t>(done), static_cast<uint32_t>(packed),
                                       static_cast<uint32_t>(adler), static_cast<uint32_t>(crc)});
  };
  auto deflated = [&] { return u.out.size() - d.stream_.avail_out; };
  auto fail = [&] { u.zret = d.level_buf_ ? Z_BUF_ERROR : Z_MEM_ERROR; };

  // Deflate costs as much on bytes that matches cannot shorten as on
  // text, and random or already compressed data does not shrink at all:
  // the unit's first KiB, deflated, choose between deflate and a copy in
  // stored blocks, which must save at least 1/32.
  const size_t probe = std::min<size_t>({kPackProbe, u.step, u.len});
  if (!d.Restart(u.out.data(), u.out.size()) || !d.Run(src, probe)) return fail();
  if (probe < u.len && deflated() >= probe - probe / 32) {
    while (done < u.len) {
      const size_t n = std::min(u.step - done % u.step, u.len - done);
      advance(n, packed + WriteStoredBlocks(src + done, n, u.out.data() + packed));
    }
  } else {
    advance(probe, deflated());
    while (done < u.len) {
      const size_t n = std::min(u.step - done % u.step, u.len - done);
      if (!d.Run(src + done, n)) return fail();
      advance(n, deflated());
    }
  }
  u.out.resize(packed);
}

size_t PackStreamSize(const std::vector<PackPart>& parts) {
  size_t n = kPackStreamOverhead;
  for (const PackPart& p : parts) n += p.last().packed;
  return n;
}

uint32_t WritePackStream(const std::vector<PackPart>& parts, uint8_t* dst) {
  // The header compress2 writes at level 1.
  static const uint8_t kHeader[2] = {0x78, 0x01};
  std::memcpy(dst, kHeader, 2);
  uLong crc = Crc32(kHeader, 2);
  uLong adler = adler32(0L, Z_NULL, 0);
  size_t at = 2;
  for (const PackPart& p : parts) {
    const PackUnit::Mark& m = p.last();
    std::memcpy(dst + at, p.unit->out.data(), m.packed);
    at += m.packed;
    crc = crc32_combine(crc, m.crc, m.packed);
    adler = adler32_combine(adler, m.adler, m.raw);
  }
  // An empty final block with fixed codes, then the Adler-32 (big-endian).
  uint8_t trailer[6] = {0x03,
                        0x00,
                        static_cast<uint8_t>(adler >> 24),
                        static_cast<uint8_t>(adler >> 16),
                        static_cast<uint8_t>(adler >> 8),
                        static_cast<uint8_t>(adler)};
  std::memcpy(dst + at, trailer, sizeof trailer);
  return Crc32Update(static_cast<uint32_t>(crc), trailer, sizeof trailer);
}

uint32_t StoredStreamSize(size_t n) {
  const size_t blocks = std::max<size_t>(1, (n + 65534) / 65535);
  return static_cast<uint32_t>(2 + 4 + n + 5 * blocks);
}

SegmentTailPlan PlanSegmentTail(const std::vector<PackPart>& block, int64_t room, int64_t remaining) {
  const int64_t frameBytes = static_cast<int64_t>(kCompressedFrameSize);
  SegmentTailPlan plan;
  // The longest run of steps whose stream fits: whole units, then the
  // steps of the first unit that does not fit whole.
  int64_t packedSize = static_cast<int64_t>(kPackStreamOverhead);
  for (const PackPart& p : block) {
    size_t k = 0;
    while (k < p.marks && frameBytes + packedSize + p.unit->marks[k].packed <= room) ++k;
    if (k == 0) break;
    plan.packed.push_back(PackPart{p.unit, k});
    plan.packedRaw += plan.packed.back().last().raw;
    packedSize += plan.packed.back().last().packed;
    if (k < p.marks) break;
  }
  // Against it, stored bytes up to the segment's end.
  const int64_t storedFit = std::min(room - frameBytes, remaining);
  if (plan.packedRaw <= storedFit) {
    plan.packed.clear();
    plan.packedRaw = 0;
    plan.storedRaw = storedFit;
    return plan;
  }
  // What the steps leave of the segment takes stored bytes, in a block of
  // its own.
  const int64_t rest = std::min(room - frameBytes - (frameBytes + packedSize), remaining - plan.packedRaw);
  plan.storedRaw = std::max<int64_t>(rest, 0);
  return plan;
}

// ---------------------------------------------------------------------------

PackCompressor::~PackCompressor() { Stop(); }

void PackCompressor::Start() {
  for (int i = 0; i < threads_; ++i) workers_.emplace_back([this] { WorkerLoop(); });
}

void PackCompressor::Submit(std::shared_ptr<PackUnit> unit) {
  MutexLock lock(mutex_);
  work_.push_back(std::move(unit));
  work_cv_.notify_one();
}

void PackCompressor::Wait(const PackUnit& unit) {
  MutexLock lock(mutex_);
  done_cv_.wait(lock.native(), [&] { return unit.done; });
}

void PackCompressor::ReadUnit(PackUnit& u) {
  u.src.reset(new (std::nothrow) uint8_t[u.len]);
  if (!u.src) {
    u.zret = Z_MEM_ERROR;
    return;
  }
  Result<int64_t> got = source_.ReadAtShared(u.src.get(), u.len, u.pos);
  if (!got.ok()) {
    u.read = std::move(got.status);
    return;
  }
  u.shortRead = static_cast<size_t>(got.value) < u.len;
}

void PackCompressor::Process(PackUnit& unit, PackDeflater& d) {
  ReadUnit(unit);
  if (!unit.unreadable() && unit.zret == Z_OK) CompressPackUnit(unit, d);
  // Blocks are stored raw where they do not shrink: such units bring
  // their CRC along.
  if (!unit.unreadable() && unit.zret == Z_OK && !unit.marks.empty() &&
      unit.marks.back().packed >= unit.len - unit.len / 8) {
    unit.rawCrc = Crc32(unit.src.get(), unit.len);
    unit.hasRawCrc = true;
  }
}

void PackCompressor::RunHere(PackUnit& unit) {
  Process(unit, here_);
  MutexLock lock(mutex_);
  unit.done = true;
}

void PackCompressor::WorkerLoop() {
  PackDeflater d;
  for (;;) {
    std::shared_ptr<PackUnit> unit;
    {
      MutexLock lock(mutex_);
      work_cv_.wait(lock.native(), [&]() REQUIRES(mutex_) { return stop_ || !work_.empty(); });
      if (stop_) break;
      unit = std::move(work_.front());
      work_.pop_front();
    }
    Process(*unit, d);
    MutexLock lock(mutex_);
    unit->done = true;
    done_cv_.notify_all();
  }
}

void PackCompressor::Stop() {
  {
    MutexLock lock(mutex_);
    stop_ = true;
    work_.clear();
    work_cv_.notify_all();
  }
  for (auto& t : workers_)
    if (t.joinable()) t.join();
  workers_.clear();
}

// ---------------------------------------------------------------------------

PackWriter::PackWriter(SplitSink& sink, std::string sourcePath, uint32_t totalKB, bool raid)
    : sink_(sink), source_path_(std::move(sourcePath)), total_kb_(totalKB), raid_(raid), thread_([this] { Loop(); }) {}

PackWriter::~PackWriter() { Finish(); }

bool PackWriter::Queue(Op op) {
  MutexLock lock(mutex_);
  room_.wait(lock.native(), [&]() REQUIRES(mutex_) { return failed_.load() || queued_ <= kMaxUndigested; });
  if (failed_.load()) return false;
  queued_ += op.bytes;
  queue_.push_back(std::move(op));
  more_.notify_one();
  return true;
}

bool PackWriter::Block(const uint8_t frame[12], std::vector<Chunk> payload, std::vector<ByteRun> digest) {
  Op op;
  op.kind = Op::Kind::Block;
  std::memcpy(op.frame, frame, sizeof op.frame);
  op.payload = std::move(payload);
  for (const ByteRun& r : digest) op.bytes += r.size;
  op.digest = std::move(digest);
  return Queue(std::move(op));
}

bool PackWriter::EndSegment(int64_t length) {
  Op op;
  op.kind = Op::Kind::End;
  op.length = length;
  return Queue(std::move(op));
}

bool PackWriter::BeginSegment(File file, int number) {
  Op op;
  op.kind = Op::Kind::Begin;
  op.file = std::move(file);
  op.number = number;
  return Queue(std::move(op));
}

bool PackWriter::Execute(Op& op) {
  switch (op.kind) {
    case Op::Kind::Block: {
      for (const ByteRun& r : op.digest) md5_.Update(r.data, r.size);
      bool ok = true;
      for (size_t k = 0; ok && k < op.payload.size(); ++k)
        ok = k == 0 ? sink_.Block(op.frame, kCompressedFrameSize, false, std::move(op.payload[k]))
                    : sink_.Block(nullptr, 0, false, std::move(op.payload[k]));
      return ok;
    }
    case Op::Kind::End: {
      uint8_t digest[16];
      md5_.Peek(digest);
      IndexHeader header;
      BuildIndexHeader(header, source_path_, total_kb_, digest, static_cast<uint64_t>(op.length), true, raid_);
      return sink_.Header(header) && sink_.Close(op.length);
    }
    case Op::Kind::Begin: return sink_.Begin(std::move(op.file), op.number) && sink_.Placeholder();
  }
  return false;
}

void PackWriter::Loop() {
  MutexLock lock(mutex_);
  for (;;) {
    more_.wait(lock.native(), [&]() REQUIRES(mutex_) { return finishing_ || !queue_.empty(); });
    if (queue_.empty()) return;  // finishing
    Op op = std::move(queue_.front());
    queue_.pop_front();
    const size_t bytes = op.bytes;
    lock.Unlock();
    const bool ok = !failed_.load() && Execute(op);
    op = Op();  // lets go of the buffers outside the lock
    lock.Lock();
    if (!ok) failed_ = true;
    queued_ -= bytes;
    room_.notify_all();
  }
}

bool PackWriter::Finish(uint8_t digest[16]) {
  {
    MutexLock lock(mutex_);
    finishing_ = true;
    more_.notify_all();
  }
  if (thread_.joinable()) thread_.join();
  if (digest) md5_.Peek(digest);
  return !failed_.load();
}

// ---------------------------------------------------------------------------

namespace {

// What one packing works with, fixed before its first read.
struct PackLayout {
  bool raid = false;
  int64_t sourceSize = 0;  // measured at the start; the packing ends there
  int64_t totalKB = 0;
  int64_t segmentBytes = 0;
  int64_t chunkBytes = 0;  // a whole block's source bytes at most
  PackGrid grid;
  int threads = 1;
  // Units are read and compressed this far ahead of the loop.
  int64_t window = 0;
  std::string firstName;  // segment 0
};

constexpr int64_t kHeaderBytes = static_cast<int64_t>(kIndexHeaderSize);
constexpr int64_t kFrameBytes = static_cast<int64_t>(kCompressedFrameSize);

// A block as it goes to the writer: its frame, its chunks, and the bytes it
// adds to its segment.
struct FramedBlock {
  uint8_t frame[kCompressedFrameSize] = {};
  std::vector<Chunk> payload;
  int64_t written = 0;
};

}  // namespace

// The helpers of one packing and where it stands in the source and in the
// current segment. Every step that ends the job early returns why, for End.
class CSegmentSplitter::PackLoop {
 public:
  PackLoop(CSegmentSplitter& splitter, const PackLayout& layout);

  std::optional<SplitStop> StartHelpers();
  // Segment after segment until the source ends.
  std::optional<SplitStop> PackData();
  std::optional<SplitStop> FinishLastSegment(uint8_t fileDigest[16]);
  Outcome CompleteSet(const uint8_t fileDigest[16]);
  // Stops every helper; a write that failed earlier on the writer thread
  // is what the user sees.
  Outcome End(SplitStop stop);

 private:
  // Whole blocks while they fit, then the tail; the segment is then full.
  std::optional<SplitStop> FillSegment();
  // The units of the next whole block, into parts_; raw: their source bytes.
  std::optional<SplitStop> GatherWholeBlock(int64_t& raw);
  std::optional<SplitStop> WriteTail(int64_t room);
  // Writes the block of the next raw source bytes: the stream of packed,
  // or (null) the bytes themselves with storedLength. Past them, settle
  // compresses again the rest of a cut unit (see AdvanceTo).
  std::optional<SplitStop> Emit(int64_t raw, const std::vector<PackPart>* packed, uint32_t storedLength,
                                bool settle = true);
  // The source bytes up to end into runs_, from the units that hold them,
  // and their CRC-32 when asked for.
  std::optional<SplitStop> GatherSource(int64_t end, uint32_t* crc);
  std::optional<SplitStop> PackedBlock(int64_t raw, const std::vector<PackPart>& packed, FramedBlock& block);
  std::optional<SplitStop> StoredBlock(int64_t raw, uint32_t storedLength, uint32_t crc, FramedBlock& block);
  // A full segment is closed, and the next one made, just before the next
  // block goes out: the digest catches up meanwhile, while the loop waits
  // for that block's units.
  std::optional<SplitStop> OpenNextSegment();
  bool CloseSegment(int64_t length);
  // Waits for u; set when it could not be read or compressed.
  std::optional<SplitStop> Ready(const PackUnit& u);

  // The rest of a cut piece is needed at once: the loop compresses it
  // itself (now) rather than wait for a thread of the pool.
  std::shared_ptr<PackUnit> MakeUnit(int64_t at, int64_t end, bool now);
  void FillWindow();
  // Past x, which may lie inside a unit: the rest of that unit is
  // compressed again on its own, first of all (once settle says that no
  // stored bytes follow at once).
  void AdvanceTo(int64_t x, bool settle);

  SplitStop Fail(std::string text) const { return SplitStop{OutcomeKind::Failed, std::move(text)}; }
  SplitStop WriteFailed() { return Fail(SinkFailureText(sink_.failure())); }
  void StopHelpers();

  CSegmentSplitter& splitter_;
  JobRecord& job_;
  FrontEnd* const ui_;
  const PackLayout& layout_;
  // Declared in the order they are made; they stop in the reverse order.
  std::unique_ptr<CParityAccumulator> parity_;
  SplitSink sink_;
  PackWriter writer_;
  PackCompressor pool_;
  std::shared_ptr<BufferPool> blocks_;

  std::deque<std::shared_ptr<PackUnit>> units_;  // ahead, covering [pos_, frontier_) in order
  int64_t pos_ = 0;
  int64_t frontier_ = 0;
  int64_t segment_fill_ = kHeaderBytes;
  int64_t longest_segment_ = 0;
  bool next_pending_ = false;  // the segment is full; the next opens with the next block
  int64_t full_length_ = 0;    // the full segment's length
  std::vector<PackPart> parts_;
  std::vector<ByteRun> runs_;
};

CSegmentSplitter::PackLoop::PackLoop(CSegmentSplitter& splitter, const PackLayout& layout)
    : splitter_(splitter),
      job_(splitter.job_),
      ui_(splitter.job_.ui),
      layout_(layout),
      parity_(layout.raid ? std::make_unique<CParityAccumulator>() : nullptr),
      sink_(true, parity_.get()),
      writer_(sink_, splitter.sourcePath, static_cast<uint32_t>(layout.totalKB), layout.raid),
      pool_(layout.threads, splitter.source_) {}

std::optional<SplitStop> CSegmentSplitter::PackLoop::StartHelpers() {
  blocks_ = BufferPool::Make(static_cast<size_t>(layout_.chunkBytes), kBlockBuffers);
  if (!blocks_) return Fail(kSplitNoCompressionBuffers);
  pool_.Start();
  sink_.Start();
  if (parity_) parity_->Start(DirectoryPart(layout_.firstName), job_.recoverySegments);
  if (!writer_.BeginSegment(std::move(splitter_.segment_), 0)) return WriteFailed();
  return std::nullopt;
}

std::optional<SplitStop> CSegmentSplitter::PackLoop::PackData() {
  FillWindow();
  while (pos_ < layout_.sourceSize) {
    if (auto stop = FillSegment()) return stop;
    if (pos_ >= layout_.sourceSize) break;
    next_pending_ = true;
    full_length_ = segment_fill_;
    segment_fill_ = kHeaderBytes;
  }
  return std::nullopt;
}

std::optional<SplitStop> CSegmentSplitter::PackLoop::FillSegment() {
  while (pos_ < layout_.sourceSize && layout_.segmentBytes - segment_fill_ > kFrameBytes) {
    const int64_t room = layout_.segmentBytes - segment_fill_;
    int64_t raw = 0;
    if (auto stop = GatherWholeBlock(raw)) return stop;
    const int64_t packed = static_cast<int64_t>(PackStreamSize(parts_));
    if (kFrameBytes + std::min(packed, raw) > room) return WriteTail(room);
    if (auto stop = packed < raw ? Emit(raw, &parts_, 0) : Emit(raw, nullptr, static_cast<uint32_t>(packed)))
      return stop;
  }
  return std::nullopt;
}

std::optional<SplitStop> CSegmentSplitter::PackLoop::GatherWholeBlock(int64_t& raw) {
  parts_.clear();
  raw = 0;
  for (const auto& u : units_) {
    if (raw + static_cast<int64_t>(u->len) > layout_.chunkBytes) break;
    if (auto stop = Ready(*u)) return stop;
    parts_.push_back(PackPart{u.get(), u->marks.size()});
    raw += static_cast<int64_t>(u->len);
  }
  return std::nullopt;
}

std::optional<SplitStop> CSegmentSplitter::PackLoop::WriteTail(int64_t room) {
  const SegmentTailPlan plan = PlanSegmentTail(parts_, room, layout_.sourceSize - pos_);
  if (!plan.packed.empty())
    if (auto stop = Emit(plan.packedRaw, &plan.packed, 0, plan.storedRaw == 0)) return stop;
  if (plan.storedRaw > 0) return Emit(plan.storedRaw, nullptr, StoredStreamSize(static_cast<size_t>(plan.storedRaw)));
  return std::nullopt;
}

std::optional<SplitStop> CSegmentSplitter::PackLoop::Emit(int64_t raw, const std::vector<PackPart>* packed,
                                                          uint32_t storedLength, bool settle) {
  if (next_pending_)
    if (auto stop = OpenNextSegment()) return stop;
  const int64_t end = pos_ + raw;
  uint32_t crc = 0;
  if (auto stop = GatherSource(end, packed ? nullptr : &crc)) return stop;
  if (job_.AbortRequested()) return SplitStop{OutcomeKind::Aborted, {}};
  FramedBlock block;
  if (auto stop = packed ? PackedBlock(raw, *packed, block) : StoredBlock(raw, storedLength, crc, block)) return stop;
  if (!writer_.Block(block.frame, std::move(block.payload), runs_)) return WriteFailed();
  segment_fill_ += block.written;
  AdvanceTo(end, settle);
  if (ui_) ShowProgressKB(*ui_, pos_ / 1024, layout_.totalKB);
  return std::nullopt;
}

std::optional<SplitStop> CSegmentSplitter::PackLoop::GatherSource(int64_t end, uint32_t* crc) {
  runs_.clear();
  uLong rawCrc = 0;
  int64_t got = 0;
  for (const auto& u : units_) {
    if (u->pos >= end) break;
    if (auto stop = Ready(*u)) return stop;
    const int64_t from = std::max(pos_, u->pos), to = std::min(end, u->end());
    const size_t n = static_cast<size_t>(to - from);
    runs_.push_back(ByteRun{u->src.get() + (from - u->pos), n, std::shared_ptr<const void>(u->src)});
    if (crc) {
      const bool whole = from == u->pos && to == u->end() && u->hasRawCrc;
      rawCrc = crc32_combine(rawCrc, whole ? u->rawCrc : Crc32(runs_.back().data, n), static_cast<z_off_t>(n));
    }
    got += static_cast<int64_t>(n);
  }
  if (got < end - pos_) return Fail(SplitSourceShrunk(splitter_.sourcePath));
  if (crc) *crc = static_cast<uint32_t>(rawCrc);
  return std::nullopt;
}

std::optional<SplitStop> CSegmentSplitter::PackLoop::PackedBlock(int64_t raw, const std::vector<PackPart>& packed,
                                                                 FramedBlock& block) {
  const size_t size = PackStreamSize(packed);
  std::shared_ptr<uint8_t> buffer = blocks_->Get();
  if (!buffer) return Fail(kSplitNoMemory);
  const uint32_t crc = WritePackStream(packed, buffer.get());
  CompressedFrame{static_cast<uint32_t>(raw), static_cast<uint32_t>(size), crc}.Store(block.frame);
  Chunk c;
  c.pos = pos_;
  c.got = size;
  c.count = 1;
  c.parts[0] = ByteRun{buffer.get(), size, buffer};
  block.payload.push_back(std::move(c));
  block.written = static_cast<int64_t>(size) + kFrameBytes;
  return std::nullopt;
}

std::optional<SplitStop> CSegmentSplitter::PackLoop::StoredBlock(int64_t raw, uint32_t storedLength, uint32_t crc,
                                                                 FramedBlock& block) {
  CompressedFrame{static_cast<uint32_t>(raw), storedLength, crc}.Store(block.frame);
  block.written = raw + kFrameBytes;
  // Many small runs are gathered into one buffer first: a write handed to
  // the sink costs the digest thread more than the copy costs the loop.
  if (runs_.size() > 2) {
    std::shared_ptr<uint8_t> buffer = blocks_->Get();
    if (!buffer) return Fail(kSplitNoMemory);
    size_t at = 0;
    for (const ByteRun& r : runs_) {
      std::memcpy(buffer.get() + at, r.data, r.size);
      at += r.size;
    }
    runs_.assign(1, ByteRun{buffer.get(), at, buffer});
  }
  // The frame, then the runs two to a write.
  for (size_t k = 0; k < runs_.size(); k += 2) {
    Chunk c;
    c.pos = pos_;
    c.count = k + 1 < runs_.size() ? 2 : 1;
    for (int i = 0; i < c.count; ++i) {
      c.parts[i] = runs_[k + static_cast<size_t>(i)];
      c.got += c.parts[i].size;
    }
    block.payload.push_back(std::move(c));
  }
  return std::nullopt;
}

std::optional<SplitStop> CSegmentSplitter::PackLoop::OpenNextSegment() {
  next_pending_ = false;
  if (!CloseSegment(full_length_)) return WriteFailed();
  const int number = ++splitter_.current_segment_;
  const std::string name = BuildSegmentFileName(job_, splitter_.sourcePath, number);
  if (ui_) ui_->SetStatusLine(name);
  File next = File::Create(name, AccessHint::Sequential);
  if (!next.IsOpen()) return Fail(SplitSegmentOpenFailed(next.status()));
  if (!writer_.BeginSegment(std::move(next), number)) return WriteFailed();
  return std::nullopt;
}

bool CSegmentSplitter::PackLoop::CloseSegment(int64_t length) {
  longest_segment_ = std::max(longest_segment_, length);
  return writer_.EndSegment(length);
}

std::optional<SplitStop> CSegmentSplitter::PackLoop::Ready(const PackUnit& u) {
  pool_.Wait(u);
  if (!u.read.ok()) return Fail(SplitSourceReadFailed(splitter_.sourcePath, u.read.err()));
  if (u.shortRead) return Fail(SplitSourceShrunk(splitter_.sourcePath));
  if (u.zret != Z_OK) return Fail(SplitCompressionFailed(u.zret));
  return std::nullopt;
}

std::shared_ptr<PackUnit> CSegmentSplitter::PackLoop::MakeUnit(int64_t at, int64_t end, bool now) {
  auto u = std::make_shared<PackUnit>();
  u->pos = at;
  u->len = static_cast<size_t>(end - at);
  u->step = layout_.grid.step;
  if (now)
    pool_.RunHere(*u);
  else
    pool_.Submit(u);
  return u;
}

void CSegmentSplitter::PackLoop::FillWindow() {
  const int64_t piece = static_cast<int64_t>(layout_.grid.piece);
  while (frontier_ < layout_.sourceSize && frontier_ < pos_ + layout_.window) {
    const int64_t end = std::min((frontier_ / piece + 1) * piece, layout_.sourceSize);
    units_.push_back(MakeUnit(frontier_, end, false));
    frontier_ = end;
  }
}

void CSegmentSplitter::PackLoop::AdvanceTo(int64_t x, bool settle) {
  while (!units_.empty() && units_.front()->end() <= x) units_.pop_front();
  pos_ = x;
  if (!settle) return;
  if (!units_.empty() && units_.front()->pos < x) units_.front() = MakeUnit(x, units_.front()->end(), true);
  FillWindow();
}

std::optional<SplitStop> CSegmentSplitter::PackLoop::FinishLastSegment(uint8_t fileDigest[16]) {
  if (!CloseSegment(segment_fill_) || !writer_.Finish(fileDigest)) return WriteFailed();
  units_.clear();
  pool_.Stop();
  splitter_.source_.Close();
  if (!sink_.Drain()) return WriteFailed();
  sink_.Stop();
  if (ui_) {
    ShowProgressDone(*ui_, layout_.totalKB);
    ui_->SetProgressPos(layout_.totalKB);
  }
  return std::nullopt;
}

Outcome CSegmentSplitter::PackLoop::CompleteSet(const uint8_t fileDigest[16]) {
  int segmentCount = splitter_.current_segment_ + 1;
  if (auto end = splitter_.CompleteStandardSet(fileDigest, parity_, layout_.raid, longest_segment_, segmentCount))
    return *end;
  return Outcome::SplitDone(segmentCount, layout_.firstName);
}

Outcome CSegmentSplitter::PackLoop::End(SplitStop stop) {
  splitter_.delete_on_failure_ = true;
  writer_.Finish();
  pool_.Stop();
  if (!sink_.Drain()) stop = WriteFailed();
  StopHelpers();
  return splitter_.EndWith(stop);
}

void CSegmentSplitter::PackLoop::StopHelpers() {
  pool_.Stop();
  sink_.Stop();
  if (parity_) parity_->Cancel();
}

Outcome CSegmentSplitter::PackParallel(uint32_t segmentSizeKB) {
  PackLayout layout;
  layout.raid = job_.CreateRAIDSegments.set();
  layout.sourceSize = StartProgress();
  layout.totalKB = layout.sourceSize / 1024;
  if (auto refused = OpenSource()) return *refused;
  layout.firstName = BuildSegmentFileName(job_, sourcePath, 0);
  if (auto end = CreateFirstSegment(layout.firstName)) return *end;

  layout.segmentBytes = static_cast<int64_t>(segmentSizeKB) * 1024;
  layout.chunkBytes = layout.segmentBytes >= kMiB ? kMiB : layout.segmentBytes - kHeaderBytes - kFrameBytes;
  if (layout.chunkBytes <= 0) {
    delete_on_failure_ = true;
    return EndWith(SplitStop{OutcomeKind::Failed, kSplitNoMemory});
  }
  layout.grid = ChoosePackGrid(layout.segmentBytes, layout.chunkBytes);
  // The loop mostly waits; the digest has a thread of its own.
  layout.threads = tuning.compressThreads > 0 ? tuning.compressThreads : UsableCpus();
  // A whole block ahead, and two units for each thread beyond it.
  layout.window =
      layout.chunkBytes + 2 * static_cast<int64_t>(layout.threads) * static_cast<int64_t>(layout.grid.piece);

  PackLoop loop(*this, layout);
  if (auto stop = loop.StartHelpers()) return loop.End(*stop);
  if (auto stop = loop.PackData()) return loop.End(*stop);
  uint8_t fileDigest[16];
  if (auto stop = loop.FinishLastSegment(fileDigest)) return loop.End(*stop);
  return loop.CompleteSet(fileDigest);
}

}  // namespace tess
