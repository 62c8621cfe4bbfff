/*
 * Runs the splitter engine against real temporary files and compares the pieces, headers, digests,
 * parity, messages and leftovers with values worked out in the tests. SplitJob holds the
 * directory, the scripted front end and the job record. A test makes the source, sets the options,
 * calls Split and then looks at the numbered files. Raw mode is checked by joining the pieces,
 * while the standard form goes through DecodeSegment and CheckSet, which read the format
 * independently of the splitter. File errors are injected through one hook that sees each
 * operation with its path, so it must be cleared before later checks or tests touch files.
 */
#include "app/core/worker.h"
#include "container/segment_splitter.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <map>
#include <thread>

#include "container/raid_parity.h"
#include "container/segment_rebuilder.h"
#include "container/segment_set.h"
#include "job/job_record.h"
#include "platform/file_util.h"
#include "tests/support/scripted_frontend.h"
#include "tests/support/split_faults.h"
#include "tests/support/test_util.h"

namespace tess {
namespace {

using testing::ReadFile;
using testing::ScriptedFrontEnd;
using testing::TempDir;
using testing::WriteFile;
using Bytes = std::vector<uint8_t>;

constexpr int64_t kMiB = 1048576;

// Expected messages take the system's own wording for an errno, so they do not depend on the
// platform's text.
std::string Err(int e) { return GetSystemErrorText(e); }

// One split job in its own directory.
struct SplitJob {
  // All segment names start from this directory unless the job has a destDir, so two SplitJob
  // objects in one test do not see each other's files.
  TempDir dir;
  ScriptedFrontEnd ui;
  JobRecord job;
  std::string source;
  // The job keeps a pointer to the ui member of this same object, so a SplitJob is used in place:
  // a copy would still report to the original's front end.
  SplitJob() { job.ui = &ui; }
  // A failed ASSERT returns from the test early, and the hooks capture the test's locals by
  // reference. Clearing here covers that path, and it happens before the members, and with them
  // the directory, are destroyed.
  ~SplitJob() { SetFaultHook(nullptr); }

  // Sets source as well as writing the file, and Name, Count, Files and OnlySource all build on
  // source, so this comes first.
  void MakeSource(const Bytes& data, const std::string& name = "movie.mpg") {
    source = dir / name;
    WriteFile(source, data);
  }
  // The name depends on job.rawMode: piece 0 of movie.mpg is movie_0000.mpg in raw mode and
  // movie.mpg.0000.seg otherwise. A test that needs a name before calling Split must set
  // job.rawMode itself.
  std::string Name(int n) const { return BuildSegmentFileName(job, source, n); }
  void Options(bool compress, bool raid) {
    job.CompressSegments.value = compress;
    job.CreateRAIDSegments.value = raid;
  }
  // Runs the splitter; returns the number of segment files left.
  int Split(uint32_t kb, bool raw, SplitTuning tuning = SplitTuning()) {
    // Set on the job as well as on the splitter below, because Count looks files up through the
    // job's naming.
    job.rawMode = raw;
    {
      // The inner block destroys the splitter before the files are counted, so nothing it still
      // holds can affect the result.
      CSegmentSplitter s(job);
      s.sourcePath = source;
      s.rawMode = raw;
      s.tuning = tuning;
      // The outcome is applied to the front end here, so the messages and the completion notice
      // that the tests read are complete when Split returns.
      ApplyOutcome(job, s.Split(kb), ui);
    }
    return Count();
  }
  int Count() const {
    // Counting stops at the first missing number. A stray file after a gap is not counted, which
    // is why the failure tests also ask OnlySource.
    int n = 0;
    while (testing::PathExists(Name(n))) ++n;
    return n;
  }
  // Files come in number order, so a parity file, which has the highest number, is the last
  // element.
  std::vector<Bytes> Files() const {
    std::vector<Bytes> out;
    for (int n = 0; testing::PathExists(Name(n)); ++n) out.push_back(ReadFile(Name(n)));
    return out;
  }
  // Nothing but the source is left in the directory.
  bool OnlySource() const { return testing::ListDir(dir.path()) == std::vector<std::string>{FileNamePart(source)}; }
};

// The plain reference path: no helper threads and no copy_file_range. Threaded runs are held
// against what this one writes.
SplitTuning Sequential() {
  SplitTuning t;
  t.threaded = false;
  t.copyRange = false;
  return t;
}

Bytes Join(const std::vector<Bytes>& parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// ---------------------------------------------------------------------------
// Raw mode

struct RawCase {
  size_t size;
  uint32_t kb;
  // Expected length of each piece in order; its size is also the expected number of pieces.
  std::vector<size_t> lengths;
};

TEST(RawSplit, PiecesJoinBackToTheSourceInBothCopyPaths) {
  // A new piece is started whenever one is full, even with nothing left to put in it. 5000 bytes
  // at 2 KB give 2048 + 2048 + 904, and 4000000 at 1500 KB give 1536000 + 1536000 + 928000.
  const std::vector<RawCase> cases = {
      {5000, 2, {2048, 2048, 904}},
      {4096, 2, {2048, 2048, 0}},  // exact multiple: one more, empty piece
      {0, 2, {0}},                 // empty source: one empty piece
      {4000000, 1500, {1536000, 1536000, 928000}},
      {3 * kMiB, 1024, {kMiB, kMiB, kMiB, 0}},
  };
  for (const auto& c : cases) {
    for (bool copyRange : {true, false}) {
      SCOPED_TRACE(std::to_string(c.size) + " bytes, " + std::to_string(c.kb) + " KB, copyRange " +
                   std::to_string(copyRange));
      SplitJob j;
      Bytes data = testing::RandomBytes(c.size, 7);
      j.MakeSource(data);
      SplitTuning t;
      t.copyRange = copyRange;
      // Has to be fatal: the loop below indexes c.lengths by file number and relies on the two
      // counts being equal.
      ASSERT_EQ(j.Split(c.kb, true, t), static_cast<int>(c.lengths.size())) << j.ui.Dump();
      auto files = j.Files();
      for (size_t i = 0; i < files.size(); ++i) EXPECT_EQ(files[i].size(), c.lengths[i]) << i;
      EXPECT_EQ(Join(files), data);
      EXPECT_TRUE(j.ui.messages().empty()) << j.ui.Dump();
      auto shown = j.ui.shown();
      ASSERT_FALSE(shown.empty());
      EXPECT_EQ(shown.back().kind, "SplitComplete");
      EXPECT_EQ(shown.back().count, static_cast<int>(c.lengths.size()));
      // The completion notice names the first piece, not the source.
      EXPECT_EQ(shown.back().text, j.dir / "movie_0000.mpg");
      auto progress = j.ui.GetProgress();
      EXPECT_EQ(progress.percentLine, "(100%)");
      // Kilobytes are rounded down on both sides, so 5000 bytes show as 4 of 4 KB. An empty source
      // shows 0 of 0 KB and still reaches 100%.
      EXPECT_EQ(progress.amountLine, std::to_string(c.size / 1024) + "  of  " + std::to_string(c.size / 1024) + " KB");
    }
  }
}

// The source changes size between the measurement and the reads: one that
// grows is split to the measured size, one that shrinks is a read error.
TEST(Split, SourceChangingSizeAfterItWasMeasured) {
  struct Path {
    const char* name;
    bool raw;
    SplitTuning tuning;
  };
  SplitTuning noCopy;
  noCopy.copyRange = false;
  const Path paths[] = {{"raw, copy_file_range", true, SplitTuning()},
                        {"raw, read and write", true, noCopy},
                        {"standard, threaded", false, SplitTuning()},
                        {"standard, sequential", false, Sequential()}};
  for (const auto& p : paths) {
    for (bool grows : {true, false}) {
      SCOPED_TRACE(std::string(p.name) + (grows ? ", grows" : ", shrinks"));
      SplitJob j;
      const Bytes data = testing::RandomBytes(2500000, 13);
      j.MakeSource(data);
      // Makes the change happen once, at the first open of the source, and lets the test prove
      // below that it happened at all.
      bool changed = false;
      const std::string source = j.source;
      // Returning 0 lets the operation go on, so this hook only uses the moment of the open to
      // alter the file and injects no error.
      SetFaultHook([&](FileOp op, const std::string& path) {
        if (op == FileOp::Open && path == source && !changed) {
          changed = true;
          if (grows) {
            FILE* f = std::fopen(source.c_str(), "ab");
            std::fwrite("more bytes", 1, 10, f);
            std::fclose(f);
          } else {
            ::truncate(source.c_str(), 1500000);
          }
        }
        return 0;
      });
      const int left = j.Split(1000, p.raw, p.tuning);
      // Cleared before the checks, since the rebuild opens the same source path and files of its
      // own.
      SetFaultHook(nullptr);
      ASSERT_TRUE(changed);
      // Cut to 1500000 bytes, the source ends inside the second piece: the first takes 1024000 in
      // raw mode and 1022976 in standard mode. One finished piece therefore exists when the read
      // fails, and it has to be deleted too.
      if (!grows) {
        EXPECT_EQ(left, 0);
        EXPECT_TRUE(j.ui.ShowedMessage("ERROR:\n\nRead error on file:  " + source +
                                       "  -  unexpected end of file\nSplit process can not continue"))
            << j.ui.Dump();
        EXPECT_TRUE(j.OnlySource());
        continue;
      }
      ASSERT_GT(left, 0) << j.ui.Dump();
      if (p.raw) {
        // The comparison is with the 2500000 bytes measured at the start; the ten appended bytes
        // must not turn up in any piece.
        EXPECT_EQ(Join(j.Files()), data);
      } else {
        const std::string out = j.dir / "rebuilt.bin";
        j.job.rawMode = false;
        CSegmentRebuilder r(j.job, out);
        r.Rebuild(source);
        EXPECT_EQ(r.outcome(), CSegmentRebuilder::Outcome::Completed) << j.ui.Dump();
        EXPECT_EQ(ReadFile(out), data);
      }
    }
  }
}

// A name without a period still gets one after the number, so the pieces end in a bare period.
// With destDir set, the pieces go there and the source's directory stays as it was.
TEST(RawSplit, NamesWithoutPeriodAndDestinationDirectory) {
  SplitJob j;
  j.MakeSource(testing::RandomBytes(3000), "data");
  ASSERT_EQ(j.Split(2, true), 2);
  EXPECT_TRUE(testing::PathExists(j.dir / "data_0000."));
  EXPECT_TRUE(testing::PathExists(j.dir / "data_0001."));

  TempDir dest;
  SplitJob k;
  k.MakeSource(testing::RandomBytes(3000));
  k.job.destDir = dest.path() + "/";
  ASSERT_EQ(k.Split(2, true), 2);
  EXPECT_EQ(testing::ListDir(dest.path()), (std::vector<std::string>{"movie_0000.mpg", "movie_0001.mpg"}));
  EXPECT_TRUE(k.OnlySource());
}

TEST(RawSplit, RefusedOverwriteLeavesEverythingAlone) {
  SplitJob j;
  j.MakeSource(testing::RandomBytes(5000));
  // Needed before Name(0) is used, or the file to be protected would be created under the standard
  // name and the splitter would not meet it.
  j.job.rawMode = true;
  WriteFile(j.Name(0), std::string("keep me"));
  j.ui.answers = {};  // default answer: No
  // The 1 is the file that was already there: after a refusal Split counts it and nothing else.
  EXPECT_EQ(j.Split(2, true), 1);
  EXPECT_EQ(ReadFile(j.Name(0)), Bytes({'k', 'e', 'e', 'p', ' ', 'm', 'e'}));
  auto shown = j.ui.shown();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].text,
            "A file with the same name as the first split segment\nalready exists in the Destination Directory.\n\n"
            "Do you want to overwrite this file?\n\n" +
                j.Name(0) + "\n");
  EXPECT_EQ(shown[0].buttons, Buttons::YesNo);
  EXPECT_EQ(shown[0].icon, Icon::Error);
  EXPECT_EQ(shown[0].def, DefaultButton::Second);

  // Yes overwrites; later names are never asked about.
  WriteFile(j.Name(1), std::string("old"));
  j.ui.answers = {Answer::Yes};
  EXPECT_EQ(j.Split(2, true), 3);
  // Two messages in total, one question from the refused run and one from this run. The existing
  // second piece was replaced without a question.
  EXPECT_EQ(j.ui.messages().size(), 2u);
}

// Covers both modes despite the suite's name. 40000 bytes at 2 KB need about 20 raw pieces, so the
// abort comes with two pieces finished and many still to do. An abort is the user's own wish and
// shows no message.
TEST(RawSplit, AbortDuringTheThirdPieceDeletesEveryPiece) {
  for (bool raw : {true, false}) {
    SplitJob j;
    j.MakeSource(testing::RandomBytes(40000));
    j.job.rawMode = raw;
    std::string third = j.Name(2);
    // The status line carries the name of the piece being written, which lets the test raise the
    // abort at a known piece without any timing.
    j.ui.onProgress = [&](const ProgressState& p) {
      if (p.statusLine == third) j.job.abortEvent.Set();
    };
    EXPECT_EQ(j.Split(2, raw), 0);
    EXPECT_TRUE(j.OnlySource()) << raw << " " << testing::ListDir(j.dir.path()).size();
    EXPECT_TRUE(j.ui.messages().empty()) << j.ui.Dump();
  }
}

struct FaultCase {
  const char* what;
  FileOp op;
  int target;      // -1 source, else segment number
  int afterCalls;  // the first calls that pass
  // A function rather than a string, because the text contains paths in a directory that exists
  // only once the case runs.
  std::string (*text)(const SplitJob&);
};

TEST(RawSplit, FailuresShowTheirTextAndLeaveNoPiece) {
  // Texts are compared exactly: failed opens and creates end in a period, failed reads and writes
  // do not.
  const std::vector<FaultCase> cases = {
      {"source open", FileOp::Open, -1, 0,
       [](const SplitJob& j) {
         return "ERROR:\n\nUnable to open file:  " + j.source + "  -  " + Err(EACCES) +
                "\nSplit process can not continue.";
       }},
      {"first piece create", FileOp::Create, 0, 0,
       [](const SplitJob& j) {
         return "ERROR:\n\nUnable to open file segment:  " + j.Name(0) + "  -  " + Err(EACCES) +
                "\nSplit process can not continue.";
       }},
      {"later piece create", FileOp::Create, 2, 0,
       [](const SplitJob& j) {
         return "ERROR:\n\nUnable to open file segment:  " + j.Name(2) + "  -  " + Err(EACCES) +
                "\nSplit process can not continue.";
       }},
      {"source read", FileOp::Read, -1, 2,
       [](const SplitJob& j) {
         return "ERROR:\n\nRead error on file:  " + j.source + "  -  " + Err(EACCES) +
                "\nSplit process can not continue";
       }},
      {"piece write", FileOp::Write, 1, 0,
       [](const SplitJob& j) {
         return "ERROR:\n\nWrite error on file:  " + j.Name(1) + "  -  " + Err(EACCES) +
                "\nSplit process can not continue";
       }},
  };
  for (const auto& c : cases) {
    for (bool copyRange : {true, false}) {
      SCOPED_TRACE(std::string(c.what) + (copyRange ? " (copy)" : " (read/write)"));
      SplitJob j;
      j.MakeSource(testing::RandomBytes(9000));
      j.job.rawMode = true;
      // Name needs job.rawMode, hence the assignment just above.
      std::string path = c.target < 0 ? j.source : j.Name(c.target);
      int calls = 0;
      SetFaultHook([&](FileOp op, const std::string& p) {
        if (op != c.op || p != path) return 0;
        // Only matching operations on the matching path are counted. With afterCalls 2 the first
        // two reads succeed and the third and later ones fail, so pieces are already under way
        // when the error comes.
        return ++calls > c.afterCalls ? EACCES : 0;
      });
      SplitTuning t;
      t.copyRange = copyRange;
      j.Split(2, true, t);
      SetFaultHook(nullptr);
      // The whole list is compared, so a second message following the first error would fail the
      // test as well. Both copy paths must give the same text.
      EXPECT_EQ(j.ui.messages(), std::vector<std::string>{c.text(j)});
      EXPECT_EQ(j.ui.shown()[0].icon, Icon::Error);
      EXPECT_TRUE(j.OnlySource());
    }
  }
}

// ---------------------------------------------------------------------------
// Standard mode

IndexHeader HeaderOf(const Bytes& seg) {
  IndexHeader h;
  EXPECT_GE(seg.size(), kIndexHeaderSize);
  // EXPECT_GE does not end the function, so the copy needs its own guard against a segment shorter
  // than a header.
  if (seg.size() >= kIndexHeaderSize) std::memcpy(h.bytes, seg.data(), kIndexHeaderSize);
  return h;
}

// Digest of the first n bytes, which lets a segment's running digest be checked against a prefix
// of the source; n must not exceed the data's size.
std::string Md5Of(const Bytes& data, size_t n) {
  uint8_t d[16];
  Md5::Digest(data.data(), n, d);
  return Md5::Hex(d);
}

// Decodes the data of one segment from the format alone; fails the test on
// any inconsistency.
Bytes DecodeSegment(const Bytes& seg, size_t* blocks = nullptr) {
  IndexHeader h = HeaderOf(seg);
  Bytes out;
  EXPECT_EQ(h.SegmentLength(), seg.size());
  size_t pos = kIndexHeaderSize;
  size_t count = 0;
  uint32_t flags = h.Flags();
  // With neither flag there are no frames: everything after the header is source data and counts
  // as one block, or none if the segment is only a header.
  if (!(flags & (HF_COMPRESSED | HF_RAID))) {
    out.assign(seg.begin() + kIndexHeaderSize, seg.end());
    if (blocks) *blocks = out.empty() ? 0 : 1;
    return out;
  }
  while (pos < seg.size()) {
    ++count;
    if (flags & HF_COMPRESSED) {
      // Bounds are tested before each load. The failure is recorded and the loop left by hand,
      // since gtest's ASSERT macros cannot be used in a function that returns a value.
      if (pos + 12 > seg.size()) {
        ADD_FAILURE() << "frame past the end";
        break;
      }
      CompressedFrame f = CompressedFrame::Load(seg.data() + pos);
      pos += 12;
      // A block that did not shrink is stored raw, yet its frame keeps the size zlib produced. The
      // smaller number is thus the count of bytes in the file: for 5000 raw bytes with a stored
      // length above 5000, 5000 bytes follow.
      size_t stored = f.storedLength < f.rawLength ? f.storedLength : f.rawLength;
      if (pos + stored > seg.size() || f.rawLength > kMaxBlockData) {
        ADD_FAILURE() << "block past the end";
        break;
      }
      // The checksum covers the bytes as they lie in the file, compressed or raw, so it can be
      // tested before unpacking.
      EXPECT_EQ(Crc32(seg.data() + pos, stored), f.blockCrc);
      if (f.storedLength < f.rawLength) {
        Bytes raw(f.rawLength);
        // In and out value for zlib: the room in raw on entry, the number of bytes produced on
        // return.
        uLongf n = f.rawLength;
        EXPECT_EQ(uncompress(raw.data(), &n, seg.data() + pos, stored), Z_OK);
        EXPECT_EQ(n, f.rawLength);
        out.insert(out.end(), raw.begin(), raw.end());
      } else {
        out.insert(out.end(), seg.begin() + static_cast<long>(pos), seg.begin() + static_cast<long>(pos + stored));
      }
      pos += stored;
    } else {
      // A CRC frame carries no length, so it follows from the position: a full block, or what is
      // left of the segment. At 1500 KB the first block takes 1048576 bytes, and the second starts
      // at 1049604 and takes 1536000 - 1049604 - 4 = 486392.
      size_t len = std::min<size_t>(kMaxBlockData, seg.size() - pos - 4);
      uint32_t stored = LoadLE32(seg.data() + pos);
      EXPECT_EQ(Crc32(seg.data() + pos + 4, len), stored);
      out.insert(out.end(), seg.begin() + static_cast<long>(pos + 4), seg.begin() + static_cast<long>(pos + 4 + len));
      pos += 4 + len;
    }
  }
  if (blocks) *blocks = count;
  return out;
}

// Text with random runs: blocks shrink by very different amounts.
Bytes Mixed(size_t n, uint32_t seed) {
  Bytes out;
  while (out.size() < n) {
    // Both stretches are capped by the room left, so the result has exactly n bytes; the random
    // one may come out empty. The seed moves on after each stretch, so no two share one.
    Bytes t = testing::CompressibleBytes(std::min<size_t>(300000, n - out.size()), seed++);
    out.insert(out.end(), t.begin(), t.end());
    // Run lengths vary from 90000 to 210000 bytes. Starting from seed 300, the first run sees 301,
    // a multiple of 7, and gets 90000; the next sees 303 and gets 130000.
    size_t run = 90000 + seed % 7 * 20000;
    Bytes r = testing::RandomBytes(std::min<size_t>(run, n - out.size()), seed++);
    out.insert(out.end(), r.begin(), r.end());
  }
  return out;
}

Bytes XorAll(const std::vector<Bytes>& segs) {
  // The result is as long as the longest segment, and shorter ones count as if padded with zeros.
  size_t m = 0;
  for (const auto& s : segs) m = std::max(m, s.size());
  Bytes p(m, 0);
  for (const auto& s : segs)
    for (size_t i = 0; i < s.size(); ++i) p[i] ^= s[i];
  return p;
}

// Checks a whole set against its source: headers, digests, data, parity.
void CheckSet(const SplitJob& j, const Bytes& data, int64_t S, bool compress, bool raid, bool parity,
              bool noParity = false) {
  // S is the upper limit for a segment in bytes. raid says which flag the headers must carry,
  // while parity says that the last file is a parity file and not a data segment.
  auto files = j.Files();
  ASSERT_FALSE(files.empty());
  std::vector<Bytes> segs = files;
  // Taken off before decoding: the parity file is no segment with a header of its own to check.
  if (parity) segs.pop_back();
  int n = static_cast<int>(segs.size());
  Bytes joined;
  for (int i = 0; i < n; ++i) {
    SCOPED_TRACE("segment " + std::to_string(i));
    IndexHeader h = HeaderOf(segs[i]);
    EXPECT_EQ(h.Magic(), MagicKind::Current);
    EXPECT_EQ(h.Version(), 4.0f);
    EXPECT_TRUE(h.CrcMatches());
    EXPECT_EQ(h.TotalKB(), data.size() / 1024);
    EXPECT_EQ(h.SourcePath(), j.source);
    EXPECT_LE(static_cast<int64_t>(segs[i].size()), S);
    // The no-parity flag is expected in the first two segments alone, like the count and the file
    // digest below.
    uint32_t flags = (compress ? HF_COMPRESSED : 0) | (raid ? HF_RAID : 0) | (noParity && i < 2 ? HF_NO_PARITY : 0);
    EXPECT_EQ(h.Flags(), flags);
    Bytes d = DecodeSegment(segs[i]);
    joined.insert(joined.end(), d.begin(), d.end());
    // The running digest covers the source from its start to the end of this segment, not the
    // segment's own data, so it is compared after joined has grown.
    EXPECT_EQ(Md5::Hex(h.RunningDigest()), Md5Of(data, joined.size()));
    // The number of segments and the digest of the whole source are known only at the end, and
    // only segments 0 and 1 receive them. Later headers keep zeros in both fields.
    if (i < 2) {
      EXPECT_EQ(h.SegmentCount(), static_cast<uint32_t>(n));
      EXPECT_EQ(Md5::Hex(h.FileDigest()), Md5Of(data, data.size()));
    } else {
      EXPECT_EQ(h.SegmentCount(), 0u);
      EXPECT_EQ(Md5::Hex(h.FileDigest()), std::string(32, '0'));
    }
  }
  EXPECT_TRUE(joined == data) << "decoded data differs";
  if (parity) {
    // The XOR is taken over the finished files, headers included. Parity must therefore agree with
    // the first two headers as they stand after their count and digest were filled in.
    EXPECT_TRUE(files.back() == XorAll(segs)) << "parity differs";
  }
}

TEST(StandardSplit, WorkedExampleOfTheFormat) {
  for (bool threaded : {true, false}) {
    SCOPED_TRACE(threaded ? "threaded" : "sequential");
    SplitJob j;
    Bytes data = testing::RandomBytes(2500000, 3);
    j.MakeSource(data);
    j.Options(false, true);
    SplitTuning t = threaded ? SplitTuning() : Sequential();
    // A 1024000-byte segment holds 1024000 - 1024 - 4 = 1022972 source bytes. 2500000 leaves
    // 454056 for the third, which makes 455084 with header and CRC; the fourth file is parity, as
    // long as the longest segment.
    ASSERT_EQ(j.Split(1000, false, t), 4) << j.ui.Dump();
    auto files = j.Files();
    EXPECT_EQ(files[0].size(), 1024000u);
    EXPECT_EQ(files[1].size(), 1024000u);
    EXPECT_EQ(files[2].size(), 455084u);
    EXPECT_EQ(files[3].size(), 1024000u);
    // header; blockCrc; source bytes
    const size_t offsets[] = {0, 1022972, 2045944, 2500000};
    for (int i = 0; i < 3; ++i) {
      const Bytes& f = files[i];
      Bytes expect(data.begin() + static_cast<long>(offsets[i]), data.begin() + static_cast<long>(offsets[i + 1]));
      EXPECT_TRUE(Bytes(f.begin() + 1028, f.end()) == expect) << i;
      EXPECT_EQ(LoadLE32(f.data() + 1024), Crc32(expect.data(), expect.size()));
      IndexHeader h = HeaderOf(f);
      EXPECT_EQ(h.TotalKB(), 2441u);
      EXPECT_EQ(h.Flags(), 0x00000002u);
      EXPECT_EQ(h.SegmentCount(), i < 2 ? 3u : 0u);
      EXPECT_EQ(Md5::Hex(h.RunningDigest()), Md5Of(data, offsets[i + 1]));
      EXPECT_EQ(h.SegmentLength(), f.size());
      // Compared by length because the expected bytes contain zeros, at which a string comparison
      // would stop.
      EXPECT_EQ(std::memcmp(f.data(), "KZVTessaline\0\0\0\0\x00\x00\x80\x40", 20), 0);
    }
    CheckSet(j, data, 1024000, false, true, true);
    auto shown = j.ui.shown();
    ASSERT_FALSE(shown.empty());
    EXPECT_EQ(shown.back().kind, "SplitComplete");
    // The count shown to the user includes the parity file.
    EXPECT_EQ(shown.back().count, 4);
    EXPECT_EQ(shown.back().text, j.dir / "movie.mpg.0000.seg");
    EXPECT_TRUE(j.ui.messages().empty()) << j.ui.Dump();
  }
}

TEST(StandardSplit, EveryFormAndSizeDecodesAndThreadsMatchTheSequentialRun) {
  struct Form {
    bool compress, raid;
  };
  const Form forms[] = {{false, false}, {false, true}, {true, false}, {true, true}};
  // 300 KB stays below one full block and 1500 KB needs two. At 1025 KB the space after the header
  // is exactly 1 MiB, so the 4 or 12 bytes of a frame decide whether a full block fits.
  const uint32_t sizes[] = {300, 1500, 1025};
  for (const Form& form : forms) {
    for (uint32_t kb : sizes) {
      for (bool compressible : {true, false}) {
        SCOPED_TRACE("compress " + std::to_string(form.compress) + " raid " + std::to_string(form.raid) + " " +
                     std::to_string(kb) + " KB " + (compressible ? "text" : "random"));
        // Compressible data is made mostly of long repeats with random runs, so blocks
        // shrink by different amounts.
        Bytes data = compressible ? Mixed(3700000, kb) : testing::RandomBytes(3300000, kb);
        std::vector<Bytes> reference;
        SplitJob j;  // one directory, so both runs store the same path
        j.MakeSource(data);
        j.Options(form.compress, form.raid);
        // The sequential run goes first because its files become the reference for the threaded
        // one.
        for (bool threaded : {false, true}) {
          SplitTuning t = threaded ? SplitTuning() : Sequential();
          t.compressThreads = 3;
          j.Split(kb, false, t);
          ASSERT_TRUE(j.ui.messages().empty()) << j.ui.Dump();
          CheckSet(j, data, static_cast<int64_t>(kb) * 1024, form.compress, form.raid, form.raid);
          auto files = j.Files();
          if (!threaded) {
            reference = files;
            // Removed so that the second run finds no first segment and asks no overwrite
            // question, which the check for empty messages would reject.
            for (size_t i = 0; i < files.size(); ++i) DeleteFile(j.Name(static_cast<int>(i)));
          } else {
            ASSERT_EQ(files.size(), reference.size());
            for (size_t i = 0; i < files.size(); ++i) EXPECT_TRUE(files[i] == reference[i]) << "file " << i;
          }
        }
      }
    }
  }
}

TEST(StandardSplit, IncompressibleBlocksAreStoredRawWithTheZlibSize) {
  SplitJob j;
  Bytes data = testing::RandomBytes(5000, 9);
  j.MakeSource(data);
  j.Options(true, false);
  ASSERT_EQ(j.Split(8, false), 1);
  Bytes seg = j.Files()[0];
  CompressedFrame f = CompressedFrame::Load(seg.data() + 1024);
  EXPECT_EQ(f.rawLength, 5000u);
  // The frame keeps zlib's larger result although the raw bytes are stored; a reader tells a raw
  // block by this.
  EXPECT_GT(f.storedLength, 5000u);
  EXPECT_EQ(seg.size(), 1024u + 12 + 5000);
  EXPECT_TRUE(Bytes(seg.begin() + 1036, seg.end()) == data);
}

TEST(StandardSplit, EdgeSetsEmptySourceExactMultipleAndLongPath) {
  {
    SplitJob j;  // empty source: one header-only segment
    j.MakeSource({});
    ASSERT_EQ(j.Split(2, false), 1);
    CheckSet(j, {}, 2048, false, false, false);
    EXPECT_EQ(j.Files()[0].size(), 1024u);
  }
  {
    SplitJob j;  // exact multiple of the data per segment: a header-only last segment
    // With a header and one CRC, 1020 source bytes fit in 2048. Twice that fills two segments
    // exactly, a header-only third follows, and parity makes four files.
    Bytes data = testing::RandomBytes(2 * (2048 - 1028), 4);
    j.MakeSource(data);
    j.Options(false, true);
    ASSERT_EQ(j.Split(2, false), 4);
    CheckSet(j, data, 2048, false, true, true);
    auto files = j.Files();
    EXPECT_EQ(files[2].size(), 1024u);
  }
  {
    // A path longer than the header's field keeps only the file name.
    SplitJob j;
    std::string dir = j.dir.path();
    // The path is built from parts of 200 characters, because a single name that long would exceed
    // the file system's limit. mkdir creates one level at a time, so each part is made as it is
    // added.
    while (dir.size() < 1100) {
      dir += "/" + std::string(200, 'd');
      ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
    }
    j.source = dir + "/movie.mpg";
    Bytes data = testing::RandomBytes(3000, 5);
    WriteFile(j.source, data);
    // Without flags a 2 KB segment holds 1024 source bytes, and 3000 = 2 * 1024 + 952.
    ASSERT_EQ(j.Split(2, false), 3);
    for (const auto& f : j.Files()) EXPECT_EQ(HeaderOf(f).SourcePath(), "movie.mpg");
    // With no directory to drop, the name itself is cut to 947 characters.
    EXPECT_EQ(HeaderSourcePath(std::string(2000, 'x')), std::string(947, 'x'));
  }
}

TEST(StandardSplit, FailuresDeleteTheSegments) {
  // The fault list comes from the shared test support, and each entry supplies its own expected
  // message for the path it hits.
  for (const testing::SplitFault& c : testing::SplitFaults()) {
    for (bool threaded : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (threaded ? " threaded" : " sequential"));
      SplitJob j;
      // Pages of 1 MiB are read ahead in the threaded run; 4 MiB of data with
      // 1500 KB segments gives several reads either way.
      j.MakeSource(testing::RandomBytes(4 * kMiB, 2));
      j.Options(false, true);
      std::string path = c.target < 0 ? j.source : j.Name(c.target);
      int calls = 0;
      SetFaultHook([&](FileOp op, const std::string& p) {
        if (op != c.op || p != path) return 0;
        return ++calls > c.afterCalls ? ENOSPC : 0;
      });
      j.Split(1500, false, threaded ? SplitTuning() : Sequential());
      SetFaultHook(nullptr);
      // One fault must give one message in either run, even if other threads are still busy when
      // it strikes.
      EXPECT_EQ(j.ui.messages(), std::vector<std::string>{c.Message(path)});
      EXPECT_TRUE(j.OnlySource()) << testing::ListDir(j.dir.path()).size();
    }
  }
}

TEST(StandardSplit, WriteFailureBeforeAnAbortIsReported) {
  // The abort comes while the write of segment 1 fails: the sequential
  // split never reaches the abort poll, and the threaded one must not
  // lose the write error behind it.
  for (bool threaded : {false, true}) {
    SCOPED_TRACE(threaded ? "threaded" : "sequential");
    SplitJob j;
    j.MakeSource(testing::RandomBytes(4 * kMiB, 2));
    j.Options(false, true);
    const std::string seg1 = j.Name(1);
    SetFaultHook([&](FileOp op, const std::string& p) {
      if (op != FileOp::Write || p != seg1) return 0;
      j.job.abortEvent.Set();
      // Long enough for the reading side to see the abort first.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      return ENOSPC;
    });
    j.Split(1500, false, threaded ? SplitTuning() : Sequential());
    SetFaultHook(nullptr);
    // An abort alone leaves the message list empty, so finding this text shows that the write
    // error won over the abort.
    EXPECT_EQ(j.ui.messages(), std::vector<std::string>{"ERROR:\n\nWrite error on file:  " + seg1 + "  -  " +
                                                        Err(ENOSPC) + "\nSplit process can not continue"});
    EXPECT_TRUE(j.OnlySource()) << testing::ListDir(j.dir.path()).size();
  }
}

TEST(StandardSplit, FinalHeaderPassFailureEndsTheProgram) {
  for (FileOp op : {FileOp::Open, FileOp::Write}) {
    SplitJob j;
    j.MakeSource(testing::RandomBytes(6000, 2));
    std::string seg1 = j.Name(1);
    // Atomic because progress reports and file operations may come from different threads.
    std::atomic<bool> armed{false};
    j.ui.onProgress = [&](const ProgressState& p) {
      if (p.percentLine == "(100%)") armed = true;
    };
    // Segment 1 is first written before progress reaches 100%, and those operations must pass.
    // Once armed, the hook hits only the later reopening and rewriting of its header.
    SetFaultHook([&](FileOp o, const std::string& p) { return armed && o == op && p == seg1 ? EIO : 0; });
    int code = 0;
    try {
      j.Split(2, false);
    } catch (const testing::FatalExitCalled& e) {
      code = e.code;
    }
    SetFaultHook(nullptr);
    EXPECT_EQ(code, 1);
    std::string text = op == FileOp::Open ? "ERROR:\n\nUnable to open file segment:  " + seg1 + "  -  " + Err(EIO) +
                                                "\n\nApplication will now be terminated"
                                          : "ERROR:\n\nRead/Write error on file:  " + seg1 + "  -  " + Err(EIO) +
                                                "\n\nApplication will now be terminated";
    EXPECT_EQ(j.ui.messages(), std::vector<std::string>{text});
    // Even when the program is about to end, the finished segments are deleted and the source is
    // kept.
    EXPECT_TRUE(j.OnlySource());
  }
}

}  // namespace
}  // namespace tess
