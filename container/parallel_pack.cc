#include "container/parallel_pack.h"

#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstring>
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
  const int64_t pieceCap = std::min<int64_t>(static_cast<int64_t>(kMaxPiece), std::max<int64_t>(wanted, 16384));
  g.piece = std::bit_floor(static_cast<size_t>(std::clamp<int64_t>(chunkBytes, 1, pieceCap)));
  g.step = std::min(g.piece, std::max<size_t>(wanted, 1024));
  return g;
}

void CompressPackUnit(PackUnit& u, z_stream& z) {
  const uint8_t* src = u.src.get();
  const size_t steps = (u.len + u.step - 1) / u.step;
  // Room for stored blocks and a flush marker per step, beyond any output.
  u.out.resize(u.len + u.len / 8 + 64 * (steps + 1));
  u.marks.clear();
  u.marks.reserve(steps);
  u.zret = Z_OK;
  // Starts the unit's output over with another coding. deflateReset keeps
  // the level and strategy of the unit before.
  auto restart = [&](int level, int strategy) {
    z.next_out = u.out.data();
    z.avail_out = static_cast<uInt>(u.out.size());
    if (deflateReset(&z) != Z_OK || deflateParams(&z, level, strategy) != Z_OK) u.zret = Z_STREAM_ERROR;
    return u.zret == Z_OK;
  };
  // Compresses the n source bytes at from, flushed; false on a zlib error.
  auto deflateRun = [&](size_t from, size_t n) {
    z.next_in = const_cast<Bytef*>(src + from);
    z.avail_in = static_cast<uInt>(n);
    const int r = deflate(&z, Z_SYNC_FLUSH);
    if (r != Z_OK || z.avail_in != 0 || z.avail_out == 0) u.zret = r != Z_OK ? r : Z_BUF_ERROR;
    return u.zret == Z_OK;
  };
  auto output = [&] { return u.out.size() - z.avail_out; };
  uLong adler = adler32(0L, Z_NULL, 0);
  uLong crc = crc32(0L, Z_NULL, 0);
  size_t done = 0, packed = 0;
  // The n bytes after done are in the output: a mark where a step ends.
  auto advance = [&](size_t n) {
    adler = adler32_z(adler, src + done, n);
    crc = crc32_z(crc, u.out.data() + packed, output() - packed);
    done += n;
    packed = output();
    if (done % u.step == 0 || done == u.len)
      u.marks.push_back(PackUnit::Mark{static_cast<uint32_t>(done), static_cast<uint32_t>(packed),
                                       static_cast<uint32_t>(adler), static_cast<uint32_t>(crc)});
  };

  // Level 1 costs as much on bytes that matches cannot shorten as on
  // text: random or already compressed data, which does not shrink at all,
  // and data such as base64 that Huffman coding alone shrinks as well. The
  // unit's first KiB, coded both ways, choose its coding: stored (a copy)
  // when neither saves 1/32, Huffman only when it does no worse.
  const size_t probe = std::min<size_t>({kPackProbe, u.step, u.len});
  if (probe < u.len) {
    if (!restart(1, Z_HUFFMAN_ONLY) || !deflateRun(0, probe)) return;
    const size_t huffman = output();
    if (!restart(1, Z_DEFAULT_STRATEGY) || !deflateRun(0, probe)) return;
    const size_t matched = output();
    if (std::min(huffman, matched) >= probe - probe / 32) {
      if (!restart(0, Z_DEFAULT_STRATEGY)) return;
    } else if (huffman <= matched) {
      if (!restart(1, Z_HUFFMAN_ONLY)) return;
    } else {
      advance(probe);
    }
  } else if (!restart(1, Z_DEFAULT_STRATEGY)) {
    return;
  }
  while (done < u.len) {
    const size_t n = std::min(u.step - done % u.step, u.len - done);
    if (!deflateRun(done, n)) return;
    advance(n);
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
  uLong crc = crc32(0L, kHeader, 2);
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
  uint8_t trailer[6] = {0x03, 0x00, static_cast<uint8_t>(adler >> 24), static_cast<uint8_t>(adler >> 16),
                        static_cast<uint8_t>(adler >> 8), static_cast<uint8_t>(adler)};
  std::memcpy(dst + at, trailer, sizeof trailer);
  return static_cast<uint32_t>(crc32(crc, trailer, sizeof trailer));
}

uint32_t StoredStreamSize(size_t n) {
  const size_t blocks = std::max<size_t>(1, (n + 65534) / 65535);
  return static_cast<uint32_t>(2 + 4 + n + 5 * blocks);
}

// ---------------------------------------------------------------------------

PackCompressor::~PackCompressor() {
  Stop();
  if (here_ready_) deflateEnd(&here_);
}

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
  size_t want = u.len;
  if (int fault = CheckFault(FileOp::Read, path_); fault > 0) {
    u.readErr = fault;
    return;
  } else if (fault < 0) {
    want /= 2;
  }
  size_t done = 0;
  while (done < want) {
    const ssize_t r = ::pread(fd_, u.src.get() + done, want - done, u.pos + static_cast<int64_t>(done));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      u.readErr = errno ? errno : EIO;
      return;
    }
    if (r == 0) break;
    done += static_cast<size_t>(r);
  }
  u.shortRead = done < u.len;
}

void PackCompressor::Process(PackUnit& unit, z_stream* z) {
  ReadUnit(unit);
  if (!z)
    unit.zret = Z_MEM_ERROR;
  else if (!unit.unreadable() && unit.zret == Z_OK)
    CompressPackUnit(unit, *z);
  // Blocks are stored raw where they do not shrink: such units bring
  // their CRC along.
  if (!unit.unreadable() && unit.zret == Z_OK && !unit.marks.empty() &&
      unit.marks.back().packed >= unit.len - unit.len / 8) {
    unit.rawCrc = static_cast<uint32_t>(crc32_z(crc32(0L, Z_NULL, 0), unit.src.get(), unit.len));
    unit.hasRawCrc = true;
  }
}

void PackCompressor::RunHere(PackUnit& unit) {
  if (!here_ready_) here_ready_ = deflateInit2(&here_, 1, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) == Z_OK;
  Process(unit, here_ready_ ? &here_ : nullptr);
  MutexLock lock(mutex_);
  unit.done = true;
}

void PackCompressor::WorkerLoop() {
  z_stream z{};
  const bool ready = deflateInit2(&z, 1, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) == Z_OK;
  for (;;) {
    std::shared_ptr<PackUnit> unit;
    {
      MutexLock lock(mutex_);
      work_cv_.wait(lock.native(), [&]() REQUIRES(mutex_) { return stop_ || !work_.empty(); });
      if (stop_) break;
      unit = std::move(work_.front());
      work_.pop_front();
    }
    Process(*unit, ready ? &z : nullptr);
    MutexLock lock(mutex_);
    unit->done = true;
    done_cv_.notify_all();
  }
  if (ready) deflateEnd(&z);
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
    case Op::Kind::Begin:
      return sink_.Begin(std::move(op.file), op.number) && sink_.Placeholder();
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

Outcome CSegmentSplitter::PackParallel(uint32_t segmentSizeKB) {
  FrontEnd* ui = job_.ui;
  const bool raid = job_.CreateRAIDSegments.set();
  const int64_t headerBytes = static_cast<int64_t>(kIndexHeaderSize);
  const int64_t frameBytes = static_cast<int64_t>(kCompressedFrameSize);

  const int64_t sourceSize = GetFileSize64(sourcePath).value;
  const int64_t totalKB = sourceSize / 1024;
  if (ui) {
    ui->SetProgressRange(0, totalKB);
    ui->SetProgressPos(0);
  }
  if (auto refused = OpenSource()) return *refused;
  const std::string firstName = BuildSegmentFileName(job_, sourcePath, 0);
  if (auto end = CreateFirstSegment(firstName)) return *end;
  auto showError = [&](const std::string& text) {
    if (ui) ui->MessageBox(text, Buttons::Ok, Icon::Error);
  };

  const int64_t segmentBytes = static_cast<int64_t>(segmentSizeKB) * 1024;
  const int64_t chunkBytes = segmentBytes >= kMiB ? kMiB : segmentBytes - headerBytes - frameBytes;
  if (chunkBytes <= 0) {
    delete_on_failure_ = true;
    showError(kSplitNoMemory);
    return Outcome::Of(OutcomeKind::Failed);
  }
  const PackGrid grid = ChoosePackGrid(segmentBytes, chunkBytes);
  // The loop mostly waits; the digest has a thread of its own.
  const int threads = tuning.compressThreads > 0 ? tuning.compressThreads : UsableCpus();
  // Units are read and compressed this far ahead of the loop: a whole
  // block, and two units for each thread beyond it.
  const int64_t window = chunkBytes + 2 * static_cast<int64_t>(threads) * static_cast<int64_t>(grid.piece);

  std::unique_ptr<CParityAccumulator> parityAcc;
  if (raid) parityAcc = std::make_unique<CParityAccumulator>();
  SplitSink sink(true, parityAcc.get());
  PackWriter writer(sink, sourcePath, static_cast<uint32_t>(totalKB), raid);
  PackCompressor pool(threads, source_.fd(), sourcePath);

  auto stopHelpers = [&] {
    pool.Stop();
    sink.Stop();
    if (parityAcc) parityAcc->Cancel();
  };
  // A write that failed earlier on the writer thread is what the user sees.
  auto fail = [&](std::string text) {
    delete_on_failure_ = true;
    writer.Finish();
    pool.Stop();
    if (!sink.Drain()) text = SinkFailureText(sink.failure());
    stopHelpers();
    showError(text);
    return Outcome::Of(OutcomeKind::Failed);
  };
  auto abortSplit = [&] {
    delete_on_failure_ = true;
    writer.Finish();
    pool.Stop();
    const bool writeFailed = !sink.Drain();
    stopHelpers();
    if (writeFailed) {
      showError(SinkFailureText(sink.failure()));
      return Outcome::Of(OutcomeKind::Failed);
    }
    return Outcome::Of(OutcomeKind::Aborted);
  };
  auto readError = [&](int err) { return fail(SplitSourceReadFailed(sourcePath, err)); };
  auto shrunk = [&] {
    return fail(SplitSourceShrunk(sourcePath));
  };
  auto zlibError = [&](int zret) {
    return fail(SplitCompressionFailed(zret));
  };

  std::shared_ptr<BufferPool> blocks = BufferPool::Make(static_cast<size_t>(chunkBytes), kBlockBuffers);
  if (!blocks) return fail(kSplitNoCompressionBuffers);
  pool.Start();
  sink.Start();
  if (parityAcc) parityAcc->Start(DirectoryPart(firstName));
  if (!writer.BeginSegment(std::move(segment_), 0)) return fail(SinkFailureText(sink.failure()));

  // The units ahead cover [pos, frontier) in order.
  std::deque<std::shared_ptr<PackUnit>> units;
  int64_t pos = 0, frontier = 0;
  // The rest of a cut piece is needed at once: the loop compresses it
  // itself rather than wait for a thread of the pool.
  auto makeUnit = [&](int64_t at, int64_t end, bool now) {
    auto u = std::make_shared<PackUnit>();
    u->pos = at;
    u->len = static_cast<size_t>(end - at);
    u->step = grid.step;
    if (now)
      pool.RunHere(*u);
    else
      pool.Submit(u);
    return u;
  };
  auto fill = [&] {
    while (frontier < sourceSize && frontier < pos + window) {
      const int64_t piece = static_cast<int64_t>(grid.piece);
      const int64_t end = std::min((frontier / piece + 1) * piece, sourceSize);
      units.push_back(makeUnit(frontier, end, false));
      frontier = end;
    }
  };
  // Past x, which may lie inside a unit: the rest of that unit is
  // compressed again on its own, first of all (once settle says that no
  // raw bytes follow at once).
  auto advanceTo = [&](int64_t x, bool settle) {
    while (!units.empty() && units.front()->end() <= x) units.pop_front();
    pos = x;
    if (!settle) return;
    if (!units.empty() && units.front()->pos < x) units.front() = makeUnit(x, units.front()->end(), true);
    fill();
  };
  auto unreadable = [&](const PackUnit& u) { return u.readErr ? readError(u.readErr) : shrunk(); };


  int64_t segmentFill = headerBytes;
  int64_t longestSegment = 0;
  std::vector<PackPart> parts, prefix;

  // Writes the block of the next raw source bytes: the stream of packed,
  // or (null) the bytes themselves with storedLength.
  auto closeSegment = [&](int64_t length) {
    longestSegment = std::max(longestSegment, length);
    return writer.EndSegment(length);
  };
  // A full segment is closed, and the next one made, just before the next
  // block goes out: the digest catches up meanwhile, while the loop waits
  // for that block's units.
  bool nextPending = false;
  int64_t fullLength = 0;
  auto openNext = [&]() -> std::optional<Outcome> {
    nextPending = false;
    if (!closeSegment(fullLength)) return fail(SinkFailureText(sink.failure()));
    ++current_segment_;
    const std::string name = BuildSegmentFileName(job_, sourcePath, current_segment_);
    if (ui) ui->SetStatusLine(name);
    File next = File::Create(name, AccessHint::Sequential);
    if (!next.IsOpen()) return fail(SplitSegmentOpenFailed(next.status()));
    if (!writer.BeginSegment(std::move(next), current_segment_)) return fail(SinkFailureText(sink.failure()));
    return std::nullopt;
  };

  std::vector<ByteRun> runs;
  auto emit = [&](int64_t raw, const std::vector<PackPart>* packed, uint32_t storedLength,
                  bool settle = true) -> std::optional<Outcome> {
    if (nextPending)
      if (auto end = openNext()) return end;
    // The source bytes, from the units that hold them.
    runs.clear();
    uLong rawCrc = crc32(0L, Z_NULL, 0);
    const int64_t stop = pos + raw;
    int64_t got = 0;
    for (const auto& u : units) {
      if (u->pos >= stop) break;
      pool.Wait(*u);
      if (u->unreadable()) return unreadable(*u);
      if (u->zret != Z_OK) return zlibError(u->zret);
      const int64_t from = std::max(pos, u->pos), to = std::min(stop, u->end());
      const size_t n = static_cast<size_t>(to - from);
      runs.push_back(ByteRun{u->src.get() + (from - u->pos), n, std::shared_ptr<const void>(u->src)});
      if (!packed) {
        const bool whole = from == u->pos && to == u->end() && u->hasRawCrc;
        rawCrc = crc32_combine(rawCrc, whole ? u->rawCrc : crc32_z(crc32(0L, Z_NULL, 0), runs.back().data, n),
                               static_cast<z_off_t>(n));
      }
      got += static_cast<int64_t>(n);
    }
    if (got < raw) return shrunk();
    if (job_.AbortRequested()) return abortSplit();
    uint8_t frame[kCompressedFrameSize];
    int64_t written;
    std::vector<Chunk> payload;
    if (packed) {
      const size_t size = PackStreamSize(*packed);
      std::shared_ptr<uint8_t> buffer = blocks->Get();
      if (!buffer) return fail(kSplitNoMemory);
      const uint32_t crc = WritePackStream(*packed, buffer.get());
      CompressedFrame{static_cast<uint32_t>(raw), static_cast<uint32_t>(size), crc}.Store(frame);
      Chunk c;
      c.pos = pos;
      c.got = size;
      c.count = 1;
      c.parts[0] = ByteRun{buffer.get(), size, buffer};
      payload.push_back(std::move(c));
      written = static_cast<int64_t>(size) + frameBytes;
    } else {
      CompressedFrame{static_cast<uint32_t>(raw), storedLength, static_cast<uint32_t>(rawCrc)}.Store(frame);
      written = raw + frameBytes;
      // Many small runs are gathered into one buffer first: a write
      // handed to the sink costs the digest thread more than the copy
      // costs the loop.
      if (runs.size() > 2) {
        std::shared_ptr<uint8_t> buffer = blocks->Get();
        if (!buffer) return fail(kSplitNoMemory);
        size_t at = 0;
        for (const ByteRun& r : runs) {
          std::memcpy(buffer.get() + at, r.data, r.size);
          at += r.size;
        }
        runs.assign(1, ByteRun{buffer.get(), at, buffer});
      }
      // The frame, then the runs two to a write.
      for (size_t k = 0; k < runs.size(); k += 2) {
        Chunk c;
        c.pos = pos;
        c.count = k + 1 < runs.size() ? 2 : 1;
        for (int i = 0; i < c.count; ++i) {
          c.parts[i] = runs[k + static_cast<size_t>(i)];
          c.got += c.parts[i].size;
        }
        payload.push_back(std::move(c));
      }
    }
    if (!writer.Block(frame, std::move(payload), runs)) return fail(SinkFailureText(sink.failure()));
    segmentFill += written;
    advanceTo(stop, settle);
    if (ui) ShowProgressKB(*ui, pos / 1024, totalKB);
    return std::nullopt;
  };

  fill();
  while (pos < sourceSize) {
    // Whole blocks while they fit, then the tail; the segment is then full.
    while (pos < sourceSize && segmentBytes - segmentFill > frameBytes) {
      const int64_t room = segmentBytes - segmentFill;
      parts.clear();
      int64_t raw = 0;
      for (const auto& u : units) {
        if (raw + static_cast<int64_t>(u->len) > chunkBytes) break;
        pool.Wait(*u);
        if (u->unreadable()) return unreadable(*u);
        if (u->zret != Z_OK) return zlibError(u->zret);
        parts.push_back(PackPart{u.get(), u->marks.size()});
        raw += static_cast<int64_t>(u->len);
      }
      const int64_t packed = static_cast<int64_t>(PackStreamSize(parts));
      if (frameBytes + std::min(packed, raw) <= room) {
        if (auto end = packed < raw ? emit(raw, &parts, 0) : emit(raw, nullptr, static_cast<uint32_t>(packed)))
          return *end;
        continue;
      }
      // The longest run of steps whose stream fits, against raw bytes up to
      // the end of the segment.
      prefix.clear();
      int64_t prefixRaw = 0, prefixPacked = static_cast<int64_t>(kPackStreamOverhead);
      for (const PackPart& p : parts) {
        size_t k = 0;
        while (k < p.marks && frameBytes + prefixPacked + p.unit->marks[k].packed <= room) ++k;
        if (k == 0) break;
        prefix.push_back(PackPart{p.unit, k});
        prefixRaw += prefix.back().last().raw;
        prefixPacked += prefix.back().last().packed;
        if (k < p.marks) break;
      }
      const int64_t rawFit = std::min(room - frameBytes, sourceSize - pos);
      if (prefixRaw > rawFit) {
        // What the steps leave of the segment takes raw bytes.
        const int64_t rest =
            std::min(segmentBytes - segmentFill - frameBytes - (frameBytes + static_cast<int64_t>(PackStreamSize(prefix))),
                     sourceSize - pos - prefixRaw);
        if (auto end = emit(prefixRaw, &prefix, 0, rest <= 0)) return *end;
        if (rest > 0)
          if (auto end = emit(rest, nullptr, StoredStreamSize(static_cast<size_t>(rest)))) return *end;
      } else if (auto end = emit(rawFit, nullptr, StoredStreamSize(static_cast<size_t>(rawFit)))) {
        return *end;
      }
      break;
    }
    if (pos >= sourceSize) break;
    nextPending = true;
    fullLength = segmentFill;
    segmentFill = headerBytes;
  }

  uint8_t fileDigest[16];
  if (!closeSegment(segmentFill) || !writer.Finish(fileDigest)) return fail(SinkFailureText(sink.failure()));
  units.clear();
  pool.Stop();
  source_.Close();
  if (!sink.Drain()) return fail(SinkFailureText(sink.failure()));
  sink.Stop();
  if (ui) {
    ShowProgressDone(*ui, totalKB);
    ui->SetProgressPos(totalKB);
  }
  int segmentCount = current_segment_ + 1;
  if (auto end = CompleteStandardSet(fileDigest, parityAcc, raid, longestSegment, segmentCount)) return *end;
  return Outcome::SplitDone(segmentCount, firstName);
}

}  // namespace tess
