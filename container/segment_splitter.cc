#include "container/segment_splitter.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <thread>

#include "container/messages.h"
#include "container/raid_parity.h"
#include "container/segment_set.h"
#include "container/split_pipeline.h"
#include "job/job_record.h"
#include "platform/cpus.h"
#include "platform/file_util.h"

namespace tess {
namespace {

constexpr int64_t kMiB = 1048576;

std::string SinkMessage(const SinkFailure& f) {
  if (f.kind == SinkFailure::Kind::Header) return SplitHeaderWriteFailed(f.name, f.err);
  return SplitSegmentWriteFailed(f.name, f.err);
}

void FeedDigest(Md5& md5, const Chunk& c) {
  for (int i = 0; i < c.count; ++i) md5.Update(c.parts[i].data, c.parts[i].size);
}

// Result of one raw chunk moved by copy_file_range.
struct RawTransfer {
  int64_t got = 0;
  bool readFailed = false;
  bool writeFailed = false;
  bool aborted = false;
  int err = 0;
};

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

// Moves up to e bytes from source to segment in the kernel. Falls back to
// a read and a write through buffer when the kernel cannot copy (another
// file system, or an error whose side must be told apart).
RawTransfer CopyRawChunk(JobRecord& job, File& source, File& segment, uint8_t* buffer, int64_t e, int64_t remaining) {
  RawTransfer t;
  int64_t want = std::min(e, std::max<int64_t>(remaining, 0));
  if (int f = CheckFault(FileOp::Read, source.path()); f > 0) {
    t.readFailed = true;
    t.err = f;
    return t;
  } else if (f < 0) {
    want = std::min(want, e / 2);
  }
  // The abort poll comes after the read, before anything is written.
  if (job.AbortRequested()) {
    t.aborted = true;
    return t;
  }
  if (int f = CheckFault(FileOp::Write, segment.path()); f > 0) {
    t.writeFailed = true;
    t.err = f;
    return t;
  }
  while (t.got < want) {
    ssize_t r = ::copy_file_range(source.fd(), nullptr, segment.fd(), nullptr, static_cast<size_t>(want - t.got), 0);
    if (r > 0) {
      t.got += r;
      continue;
    }
    if (r == 0) return t;  // end of the source
    if (errno == EINTR) continue;
    break;  // fall back for the rest
  }
  while (t.got < want) {
    ssize_t r = ::read(source.fd(), buffer, static_cast<size_t>(want - t.got));
    if (r < 0) {
      if (errno == EINTR) continue;
      t.readFailed = true;
      t.err = errno;
      return t;
    }
    if (r == 0) return t;
    size_t done = 0;
    while (done < static_cast<size_t>(r)) {
      ssize_t w = ::write(segment.fd(), buffer + done, static_cast<size_t>(r) - done);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        t.writeFailed = true;
        t.err = w < 0 ? errno : ENOSPC;
        return t;
      }
      done += static_cast<size_t>(w);
    }
    t.got += r;
  }
  return t;
}

}  // namespace

Outcome CSegmentSplitter::Split(uint32_t segmentSizeKB) {
  if (!rawMode && job_.parallelPack && job_.CompressSegments.set()) return PackParallel(segmentSizeKB);
  FrontEnd* ui = job_.ui;
  const bool standard = !rawMode;
  const bool compress = standard && job_.CompressSegments.set();
  const bool raid = standard && job_.CreateRAIDSegments.set();
  // Bytes of a segment's index header, and of each block's frame.
  const int64_t headerBytes = standard ? static_cast<int64_t>(kIndexHeaderSize) : 0;
  const int64_t frameBytes = !standard ? 0 : compress ? 12 : raid ? 4 : 0;
  const bool threaded = standard && tuning.threaded;
  Md5 md5;

  // Source size and progress range.
  const int64_t sourceSize = GetFileSize64(sourcePath);
  const int64_t totalKB = sourceSize / 1024;
  if (ui) {
    ui->SetProgressRange(0, totalKB);
    ui->SetProgressPos(0);
  }

  source_ = File::OpenRead(sourcePath, AccessHint::Sequential);
  if (!source_.IsOpen()) {
    if (ui) ui->MessageBox(SplitSourceOpenFailed(source_.status()), Buttons::Ok, Icon::Error);
    return Outcome::Of(OutcomeKind::Refused);
  }

  const std::string firstName = BuildSegmentFileName(job_, sourcePath, 0);
  if (ui && !ConfirmFirstSegmentOverwrite(job_, sourcePath, firstName)) {
    source_.Close();
    return Outcome::Of(OutcomeKind::Refused);
  }

  auto showError = [&](const std::string& text) {
    if (ui) ui->MessageBox(text, Buttons::Ok, Icon::Error);
  };
  auto createFailed = [&](const Status& create) {
    delete_on_failure_ = true;
    showError(SplitSegmentOpenFailed(create));
  };

  segment_ = File::Create(firstName, AccessHint::Sequential);
  if (!segment_.IsOpen()) {
    createFailed(segment_.status());
    return Outcome::Of(OutcomeKind::Failed);
  }
  if (ui) ui->SetStatusLine(firstName);

  const int64_t segmentBytes = static_cast<int64_t>(segmentSizeKB) * 1024;
  const int64_t chunkBytes = segmentBytes >= kMiB ? kMiB : segmentBytes - headerBytes - frameBytes;
  const std::string memoryText = "ERROR:\n\nUnable to allocate memory for operation! Split process can not continue.";
  if (chunkBytes <= 0) {  // a segment too small to hold one byte of data
    delete_on_failure_ = true;
    showError(memoryText);
    return Outcome::Of(OutcomeKind::Failed);
  }

  // Helper threads: compressors (each keeps a couple of chunks ahead), a
  // reader, a writer and the parity accumulator.
  int compressThreads = tuning.compressThreads;
  if (compressThreads < 1) {
    const int cpus = UsableCpus();
    compressThreads = cpus > 2 ? cpus - 1 : 1;
  }
  const int lookahead = compress ? compressThreads * 2 + 2 : 4;
  std::unique_ptr<CParityAccumulator> parityAcc;
  if (raid && threaded) parityAcc = std::make_unique<CParityAccumulator>();
  SplitSink sink(threaded, parityAcc.get());
  SplitSource source(source_, threaded, static_cast<size_t>(chunkBytes), lookahead);
  source.SetLimit(sourceSize);
  BlockCompressor compressor(threaded, compressThreads, static_cast<size_t>(chunkBytes), source);

  auto stopHelpers = [&] {
    compressor.Stop();
    source.Stop();
    sink.Stop();
    if (parityAcc) parityAcc->Cancel();
  };
  // Every failure after the first segment exists: a write that failed
  // earlier on the writer thread comes first, as it would have inline.
  auto fail = [&](std::string text) {
    delete_on_failure_ = true;
    compressor.Stop();
    source.Stop();
    if (standard && !sink.Drain()) text = SinkMessage(sink.failure());
    stopHelpers();
    showError(text);
    return Outcome::Of(OutcomeKind::Failed);
  };
  // A write that failed before the abort was seen would have stopped the
  // sequential split first, with its message.
  auto abortSplit = [&] {
    delete_on_failure_ = true;
    compressor.Stop();
    source.Stop();
    const bool writeFailed = standard && !sink.Drain();
    stopHelpers();
    if (writeFailed) {
      showError(SinkMessage(sink.failure()));
      return Outcome::Of(OutcomeKind::Failed);
    }
    return Outcome::Of(OutcomeKind::Aborted);
  };

  if (!source.Start()) return fail(memoryText);
  if (compress && !compressor.Start())
    return fail("ERROR:\n\nUnable to initialize data compression buffers.\nSplit process can not continue");
  if (standard) {
    sink.Start();
    if (parityAcc) parityAcc->Start(DirectoryPart(firstName));
    if (!sink.Begin(std::move(segment_), 0) || !sink.Placeholder()) return fail(SinkMessage(sink.failure()));
  }

  int64_t segmentFill = headerBytes;  // bytes in the current segment so far
  int64_t longestSegment = 0;
  // A read of want bytes, cut so that its block fits in a segment that
  // holds fill bytes even if it does not shrink; a negative room counts as
  // none.
  auto fitRead = [&](int64_t want, int64_t fill) {
    return frameBytes + want + fill > segmentBytes ? std::max<int64_t>(segmentBytes - fill - frameBytes, 0) : want;
  };
  // The first read is cut like every later one, so that no segment
  // exceeds segmentBytes when segmentBytes lies just above 1 MiB.
  int64_t readSize = fitRead(chunkBytes, segmentFill);
  int64_t kbDone = 0;
  bool endOfSource = false;
  int64_t got = 0;
  int64_t readPos = 0;
  uint8_t digest[16];
  IndexHeader header;
  compressor.Ahead(0, static_cast<size_t>(readSize));

  auto closeSegmentHeader = [&]() -> bool {
    if (!standard) return true;
    md5.Peek(digest);
    BuildIndexHeader(header, sourcePath, static_cast<uint32_t>(totalKB), digest, static_cast<uint64_t>(segmentFill),
                     compress, raid);
    if (!sink.Header(header)) return false;
    longestSegment = std::max(longestSegment, segmentFill);
    return true;
  };

  auto readError = [&](int err) { return fail(SplitSourceReadFailed(sourcePath, err)); };
  // The source ended before the size it had when the split began: the set
  // would match neither the old file nor the new one.
  auto shrunk = [&] {
    return fail("ERROR:\n\nRead error on file:  " + sourcePath +
                "  -  unexpected end of file\nSplit process can not continue");
  };
  auto rawWriteError = [&](int err) { return fail(SplitSegmentWriteFailed(segment_.path(), err)); };

  for (;;) {
    // Read a chunk of up to readSize bytes, poll for an abort, write the chunk.
    if (!standard) {
      if (tuning.copyRange) {
        RawTransfer t = CopyRawChunk(job_, source_, segment_, source.buffer(), readSize, sourceSize - readPos);
        if (t.readFailed) return readError(t.err);
        if (t.aborted) return abortSplit();
        if (t.writeFailed) return rawWriteError(t.err);
        got = t.got;
      } else {
        Chunk chunk;
        if (!source.Next(static_cast<size_t>(readSize), chunk)) return readError(source.err());
        if (job_.AbortRequested()) return abortSplit();
        got = static_cast<int64_t>(chunk.got);
        if (got > 0 && !segment_.Write(chunk.parts[0].data, chunk.got)) return rawWriteError(errno);
      }
      endOfSource = got < readSize;
      if (endOfSource && readPos + got < sourceSize) return shrunk();
      segmentFill += got;
    } else {
      Chunk chunk;
      if (!source.Next(static_cast<size_t>(readSize), chunk)) return readError(source.err());
      if (job_.AbortRequested()) return abortSplit();
      got = static_cast<int64_t>(chunk.got);
      endOfSource = got < readSize;
      if (endOfSource && readPos + got < sourceSize) return shrunk();
      if (got > 0) {
        FeedDigest(md5, chunk);
        bool ok;
        int64_t written;
        if (compress) {
          CompressedBlock block = compressor.Compress(chunk);
          if (block.zret != 0) {
            char text[256];
            std::snprintf(text, sizeof text,
                          "ERROR:  %d\n\nZLIB Internal error. Data compression failed! Data compression option is "
                          "unavailable.\nCompressed file split process can not continue.",
                          block.zret);
            return fail(text);
          }
          uint8_t frame[kCompressedFrameSize];
          CompressedFrame{static_cast<uint32_t>(got), block.storedLength, block.blockCrc}.Store(frame);
          written = static_cast<int64_t>(block.payload.got + kCompressedFrameSize);
          ok = sink.Block(frame, kCompressedFrameSize, false, std::move(block.payload));
        } else if (raid) {
          uint8_t frame[kCrcFrameSize] = {};
          written = got + static_cast<int64_t>(kCrcFrameSize);
          ok = sink.Block(frame, kCrcFrameSize, true, std::move(chunk));
        } else {
          written = got;
          ok = sink.Block(nullptr, 0, false, std::move(chunk));
        }
        if (!ok) return fail(SinkMessage(sink.failure()));
        segmentFill += written;
      }
    }
    readPos += got;
    if (endOfSource) break;

    // Segment boundary: the next file is made before it is known whether
    // any source data is left.
    if (segmentFill / 1024 >= static_cast<int64_t>(segmentSizeKB) ||
        0.3 * static_cast<double>(chunkBytes) > static_cast<double>(readSize)) {
      if (standard) {
        if (!closeSegmentHeader() || !sink.Close(segmentFill)) return fail(SinkMessage(sink.failure()));
      } else if (!segment_.Close()) {
        return rawWriteError(errno);
      }
      segmentFill = headerBytes;
      readSize = chunkBytes;
      ++current_segment_;
      std::string name = BuildSegmentFileName(job_, sourcePath, current_segment_);
      if (ui) ui->SetStatusLine(name);
      File next = File::Create(name, AccessHint::Sequential);
      if (!next.IsOpen()) return fail(SplitSegmentOpenFailed(next.status()));
      if (standard) {
        if (!sink.Begin(std::move(next), current_segment_) || !sink.Placeholder())
          return fail(SinkMessage(sink.failure()));
      } else {
        segment_ = std::move(next);
      }
    }

    kbDone += got / 1024;
    if (ui) ShowProgressKB(*ui, kbDone, totalKB);

    readSize = fitRead(readSize, segmentFill);
    {
      // The segment closes after a read cut below 30 % of a chunk; the
      // reads after it start the next segment.
      bool closes = 0.3 * static_cast<double>(chunkBytes) > static_cast<double>(readSize);
      const int64_t firstReadSize = fitRead(chunkBytes, headerBytes);
      compressor.Ahead(readPos, static_cast<size_t>(readSize), segmentBytes - chunkBytes - frameBytes - segmentFill,
                       closes, segmentBytes - chunkBytes - frameBytes - headerBytes,
                       static_cast<size_t>(firstReadSize));
    }
  }

  // Finish: the last segment's header, then close everything.
  if (standard) {
    if (!closeSegmentHeader() || !sink.Close(segmentFill)) return fail(SinkMessage(sink.failure()));
  } else if (!segment_.Close()) {
    return rawWriteError(errno);
  }
  compressor.Stop();
  source.Stop();
  source_.Close();
  if (standard && !sink.Drain()) return fail(SinkMessage(sink.failure()));
  sink.Stop();
  kbDone += got / 1024;
  if (ui) {
    ShowProgressDone(*ui, totalKB);
    ui->SetProgressPos(kbDone);
  }

  int segmentCount = current_segment_ + 1;
  if (standard) {
    uint8_t fileDigest[16];
    md5.Peek(fileDigest);
    if (auto end = CompleteStandardSet(fileDigest, parityAcc, raid, longestSegment, segmentCount)) return *end;
  }

  return Outcome::SplitDone(segmentCount, firstName);
}

std::optional<Outcome> CSegmentSplitter::CompleteStandardSet(const uint8_t fileDigest[16],
                                                             std::unique_ptr<CParityAccumulator>& parityAcc, bool raid,
                                                             int64_t longestSegment, int& segmentCount) {
  FrontEnd* ui = job_.ui;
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
  {
    CRaidParity parity(job_);
    made = parityAcc ? parity.CompleteParitySegment(*parityAcc, sourcePath, segmentCount, longestSegment, finals)
                     : parity.CreateParitySegment(sourcePath, segmentCount, longestSegment);
  }
  parityAcc.reset();
  if (made) {
    ++current_segment_;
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

Outcome RunSegmentSplit(JobRecord& job, const std::string& sourcePath) {
  CSegmentSplitter splitter(job);
  splitter.sourcePath = sourcePath;
  splitter.rawMode = job.rawMode;
  return splitter.Split(job.segmentSizeKB);
}

}  // namespace tess
