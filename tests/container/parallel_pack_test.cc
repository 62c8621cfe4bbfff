// Sets made by the parallel packing (--pack=parallel): the segment size
// bound, exact rebuilds through the one rebuilder (with the parity standing
// in for a lost segment), and failures told as the default split tells them.
#include "container/parallel_pack.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <thread>

#include "app/core/worker.h"
#include "container/segment_rebuilder.h"
#include "container/segment_set.h"
#include "container/segment_splitter.h"
#include "job/job_record.h"
#include "platform/file_util.h"
#include "tests/support/scripted_frontend.h"
#include "tests/support/split_faults.h"
#include "tests/support/test_util.h"

namespace tess::testing {
namespace {

using Bytes = std::vector<uint8_t>;

// Expected messages take the error text from the same function the program offers, so they do not
// depend on the system's wording.
std::string Err(int e) { return GetSystemErrorText(e); }

enum class Data { Text, Random, Mixed };

Bytes MakeData(Data kind, size_t n, uint32_t seed) {
  if (kind == Data::Text) return CompressibleBytes(n, seed);
  if (kind == Data::Random) return RandomBytes(n, seed);
  // Runs of 48 KiB that shrink and runs that do not, so blocks, steps and
  // raw fillers meet both.
  Bytes a = CompressibleBytes(n, seed), b = RandomBytes(n, seed + 1), out;
  // Even runs come from the shrinking bytes, odd ones from the random bytes, and the last is cut
  // at n. For n = 100000 the runs end at 49152, 98304 and 100000. With n = 0 the result is empty.
  for (size_t k = 0; out.size() < n; k += 49152) {
    const Bytes& from = (k / 49152) % 2 ? b : a;
    out.insert(out.end(), from.begin() + long(k), from.begin() + long(std::min(n, k + 49152)));
  }
  return out;
}

struct PackJob {
  TempDir dir;
  ScriptedFrontEnd ui;
  JobRecord job;
  std::string source;
  explicit PackJob(const Bytes& data, bool raid = false) {
    job.ui = &ui;
    job.parallelPack = true;
    job.CompressSegments.value = 1;
    job.CreateRAIDSegments.value = raid;
    source = dir / "clip.bin";
    WriteFile(source, data);
  }
  ~PackJob() { SetFaultHook(nullptr); }
  std::string Name(int n) const { return BuildSegmentFileName(job, source, n); }
  int Split(uint32_t kb, int threads = 0) {
    {
      CSegmentSplitter s(job);
      s.sourcePath = source;
      s.tuning.compressThreads = threads;
      ApplyOutcome(job, s.Split(kb), ui);
    }
    int n = 0;
    while (PathExists(Name(n))) ++n;
    return n;
  }
  bool OnlySource() const { return ListDir(dir.path()) == std::vector<std::string>{"clip.bin"}; }
  // The rebuilt file, or empty when the rebuild did not complete.
  Bytes Rebuild() {
    const std::string out = dir / "rebuilt.bin";
    CSegmentRebuilder r(job, out);
    r.Rebuild(source);
    EXPECT_EQ(r.outcome(), CSegmentRebuilder::Outcome::Completed) << ui.Dump();
    Bytes got = PathExists(out) ? ReadFile(out) : Bytes();
    DeleteFile(out);
    return got;
  }
};

struct SizeCase {
  uint32_t kb;
  size_t size;
  Data data;
  bool raid;
  int threads;  // 0: one per usable CPU
};

class ParallelPack : public ::testing::TestWithParam<SizeCase> {};

TEST_P(ParallelPack, SegmentsAreFullBoundedAndRebuildExactly) {
  const SizeCase c = GetParam();
  IsolatedHome home;
  const Bytes data = MakeData(c.data, c.size, c.kb);
  PackJob j(data, c.raid);
  const int files = j.Split(c.kb, c.threads);
  ASSERT_GT(files, 0) << j.ui.Dump();
  EXPECT_TRUE(j.ui.messages().empty()) << j.ui.Dump();
  const int segments = c.raid && files > 1 ? files - 1 : files;
  const int64_t s = int64_t(c.kb) * 1024;
  for (int n = 0; n < segments; ++n) {
    SCOPED_TRACE("segment " + std::to_string(n));
    const int64_t length = GetFileSize64(j.Name(n)).value;
    EXPECT_LE(length, s);
    if (n + 1 < segments) {
      EXPECT_GE(length, s * 98 / 100);
    }
  }
  // ISA-L's streams are ordinary zlib streams: both inflaters give the
  // source back.
  EXPECT_TRUE(j.Rebuild() == data);
  j.job.zlibInflate = true;
  EXPECT_TRUE(j.Rebuild() == data);
  j.job.zlibInflate = false;
  if (c.raid && segments >= 3) {
    // The parity segment stands in for a lost middle segment.
    const Bytes lost = ReadFile(j.Name(1));
    DeleteFile(j.Name(1));
    j.ui.segmentErrors.push_back(SegmentChoice::Rebuild);
    EXPECT_TRUE(j.Rebuild() == data);
    EXPECT_TRUE(ReadFile(j.Name(1)) == lost);
  }
}

// Tiny segments (a few hundred bytes of data, below one step), sizes around
// 1 MiB where a whole block no longer fits beside the header, text that
// shrinks, random bytes that are stored raw, empty and one-segment sources.
INSTANTIATE_TEST_SUITE_P(
    Sizes, ParallelPack,
    ::testing::Values(SizeCase{2, 30000, Data::Text, false, 2}, SizeCase{2, 20000, Data::Random, true, 0},
                      SizeCase{3, 60000, Data::Mixed, false, 1}, SizeCase{64, 1500000, Data::Text, true, 3},
                      SizeCase{100, 900000, Data::Mixed, true, 0}, SizeCase{1023, 3000000, Data::Mixed, false, 0},
                      SizeCase{1024, 4000000, Data::Mixed, true, 0}, SizeCase{1024, 2500000, Data::Random, false, 2},
                      SizeCase{1025, 3000000, Data::Random, true, 0}, SizeCase{1100, 5000000, Data::Mixed, true, 4},
                      SizeCase{3000, 7000000, Data::Mixed, false, 0}, SizeCase{5, 0, Data::Text, false, 0},
                      SizeCase{1024, 600000, Data::Text, false, 0}));

TEST(ParallelPackStream, CutPiecesJoinIntoOneZlibStream) {
  // Two units, the second cut after its first step: one zlib stream whose
  // Adler-32 and CRC are those of the bytes it holds.
  const Bytes data = MakeData(Data::Mixed, 300000, 4);
  PackDeflater d;
  std::vector<PackUnit> units(2);
  for (size_t k = 0; k < 2; ++k) {
    PackUnit& u = units[k];
    u.pos = int64_t(k * 131072);
    u.len = 131072;
    u.step = 16384;
    u.src.reset(new uint8_t[u.len]);
    std::copy(data.begin() + u.pos, data.begin() + u.pos + long(u.len), u.src.get());
    CompressPackUnit(u, d);
    ASSERT_EQ(u.zret, Z_OK);
    ASSERT_EQ(u.marks.size(), 8u);
  }
  const std::vector<PackPart> parts{{&units[0], 8}, {&units[1], 1}};
  Bytes stream(PackStreamSize(parts));
  const uint32_t crc = WritePackStream(parts, stream.data());
  EXPECT_EQ(crc, Crc32(stream.data(), stream.size()));
  Bytes back(131072 + 16384 + 1);
  uLongf backLen = back.size();
  ASSERT_EQ(uncompress(back.data(), &backLen, stream.data(), stream.size()), Z_OK);
  back.resize(backLen);
  EXPECT_TRUE(back == Bytes(data.begin(), data.begin() + 131072 + 16384));
}

TEST(ParallelPackStream, EachUnitChoosesItsCodingAndEveryMarkDecodes) {
  // Words that matches shorten, letters of a 64-symbol alphabet that only
  // Huffman coding shortens, and random bytes that are stored; steps below
  // and above the probe, with a short last step.
  struct Case {
    const char* what;
    Bytes data;
    double maxRatio, minRatio;
  };
  const size_t n = 65536 + 100;
  Bytes letters = RandomBytes(n, 9);
  for (uint8_t& c : letters)
    c = static_cast<uint8_t>("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"[c % 64]);
  const std::vector<Case> cases = {{"words", CompressibleBytes(n, 3), 0.34, 0.0},
                                   {"letters", letters, 0.80, 0.5},
                                   {"random", RandomBytes(n, 5), 1.02, 1.0}};
  PackDeflater d;
  for (const size_t step : {size_t(1024), size_t(16384)}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + ", step " + std::to_string(step));
      PackUnit u;
      u.len = n;
      u.step = step;
      u.src.reset(new uint8_t[n]);
      std::copy(c.data.begin(), c.data.end(), u.src.get());
      CompressPackUnit(u, d);
      ASSERT_EQ(u.zret, Z_OK);
      ASSERT_EQ(u.marks.size(), (n + step - 1) / step);
      const double ratio = double(u.marks.back().packed) / double(n);
      EXPECT_LE(ratio, c.maxRatio);
      EXPECT_GE(ratio, c.minRatio);
      EXPECT_EQ(u.out.size(), u.marks.back().packed);
      for (const PackUnit::Mark& m : u.marks) {
        ASSERT_EQ(m.raw, std::min(n, ((m.raw + step - 1) / step) * step));
        EXPECT_EQ(m.adler, adler32(adler32(0L, Z_NULL, 0), u.src.get(), m.raw));
        EXPECT_EQ(m.crc, Crc32(u.out.data(), m.packed));
        // The output up to a mark decodes to the source up to it.
        z_stream in{};
        ASSERT_EQ(inflateInit2(&in, -15), Z_OK);
        Bytes back(n + 1);
        in.next_in = u.out.data();
        in.avail_in = m.packed;
        in.next_out = back.data();
        in.avail_out = uInt(back.size());
        EXPECT_EQ(inflate(&in, Z_SYNC_FLUSH), Z_OK);
        EXPECT_EQ(in.avail_in, 0u);
        EXPECT_TRUE(Bytes(back.begin(), back.begin() + long(back.size() - in.avail_out)) ==
                    Bytes(c.data.begin(), c.data.begin() + m.raw));
        inflateEnd(&in);
      }
    }
  }
}

// A unit of four 1 KiB steps whose output grows by perStep bytes a step.
PackUnit UnitOfSteps(uint32_t perStep) {
  PackUnit u;
  u.len = 4096;
  u.step = 1024;
  for (uint32_t k = 1; k <= 4; ++k) u.marks.push_back(PackUnit::Mark{1024 * k, perStep * k, 0, 0});
  return u;
}

TEST(ParallelPackTail, StepsThatFitThenStoredBytesToTheSegmentsEnd) {
  // Frames are 12 bytes, a stream's own bytes 8. Units a and b shrink (300
  // and 400 bytes a step); c grows (1030 bytes a step, as random data does).
  const PackUnit a = UnitOfSteps(300), b = UnitOfSteps(400), c = UnitOfSteps(1030);
  const std::vector<PackPart> shrinking{{&a, 4}, {&b, 4}}, growing{{&c, 4}};
  struct Case {
    const char* what;
    const std::vector<PackPart>& block;
    int64_t room, remaining;
    std::vector<size_t> marks;  // steps used of each unit
    int64_t packedRaw, storedRaw;
  };
  const std::vector<Case> cases = {
      {"two steps of the first unit, 38 stored bytes behind them", shrinking, 670, 100000, {2}, 2048, 38},
      {"the first unit whole, one step of the second", shrinking, 1700, 100000, {4, 1}, 5120, 68},
      {"steps that leave no room for another frame", shrinking, 632, 100000, {2}, 2048, 0},
      {"stored bytes cut at the source's end", shrinking, 670, 2060, {2}, 2048, 12},
      {"steps that grow: stored bytes alone hold more", growing, 3000, 100000, {}, 0, 2988},
      {"no step fits: stored bytes alone", shrinking, 25, 100000, {}, 0, 13},
      {"stored bytes alone, to the source's end", shrinking, 25, 5, {}, 0, 5},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.what);
    const SegmentTailPlan plan = PlanSegmentTail(t.block, t.room, t.remaining);
    std::vector<size_t> marks;
    for (size_t k = 0; k < plan.packed.size(); ++k) {
      EXPECT_EQ(plan.packed[k].unit, t.block[k].unit);
      marks.push_back(plan.packed[k].marks);
    }
    EXPECT_EQ(marks, t.marks);
    EXPECT_EQ(plan.packedRaw, t.packedRaw);
    EXPECT_EQ(plan.storedRaw, t.storedRaw);
    // Whatever the plan, its blocks and their frames fit the room.
    int64_t used = plan.storedRaw > 0 ? int64_t(kCompressedFrameSize) + plan.storedRaw : 0;
    if (!plan.packed.empty()) used += int64_t(kCompressedFrameSize + PackStreamSize(plan.packed));
    EXPECT_LE(used, t.room);
    EXPECT_LE(plan.packedRaw + plan.storedRaw, t.remaining);
  }
}

TEST(ParallelPackFailures, ToldAsTheDefaultSplitTellsThem) {
  for (const testing::SplitFault& c : testing::SplitFaults()) {
    SCOPED_TRACE(c.what);
    PackJob j(MakeData(Data::Random, 4000000, 2), true);
    const std::string path = c.target < 0 ? j.source : j.Name(c.target);
    // Reads come from the pool's threads.
    std::atomic<int> calls{0};
    SetFaultHook([&](FileOp op, const std::string& p) {
      if (op != c.op || p != path) return 0;
      return ++calls > c.afterCalls ? ENOSPC : 0;
    });
    EXPECT_EQ(j.Split(1500), 0);
    SetFaultHook(nullptr);
    EXPECT_EQ(j.ui.messages(), std::vector<std::string>{c.Message(path)});
    EXPECT_TRUE(j.OnlySource()) << ListDir(j.dir.path()).size();
  }
}

TEST(ParallelPackFailures, AbortAndShrinkingSourceDeleteTheSegments) {
  {
    SCOPED_TRACE("a segment too small for a block beside its header");
    PackJob j(MakeData(Data::Text, 5000, 3));
    // The first frame of a segment starts at offset 1024, so 1 KB leaves no room for data.
    EXPECT_EQ(j.Split(1), 0);
    EXPECT_EQ(j.ui.messages(), std::vector<std::string>{"ERROR:\n\nUnable to allocate memory for operation! Split "
                                                        "process can not continue."});
    EXPECT_TRUE(j.OnlySource());
  }
  {
    SCOPED_TRACE("abort in the third segment");
    PackJob j(MakeData(Data::Mixed, 400000, 3));
    const std::string third = j.Name(2);
    j.ui.onProgress = [&](const ProgressState& p) {
      // Segments 0 and 1 come before this one in the set, so the abort has to remove more than the
      // file it was working on.
      if (p.statusLine == third) j.job.abortEvent.Set();
    };
    EXPECT_EQ(j.Split(40), 0);
    EXPECT_TRUE(j.ui.messages().empty()) << j.ui.Dump();
    EXPECT_TRUE(j.OnlySource());
  }
  {
    SCOPED_TRACE("source shrinks after it was measured");
    PackJob j(MakeData(Data::Text, 2500000, 5));
    bool changed = false;
    const std::string source = j.source;
    SetFaultHook([&](FileOp op, const std::string& path) {
      // Cuts the source once, at its first open. Returning 0 lets that open succeed, so the
      // shortage appears only when the missing bytes are read.
      if (op == FileOp::Open && path == source && !changed) {
        changed = true;
        EXPECT_EQ(::truncate(source.c_str(), 1500000), 0);
      }
      return 0;
    });
    EXPECT_EQ(j.Split(1000), 0);
    SetFaultHook(nullptr);
    // If the hook never fired, the checks below would prove nothing about a shrinking source.
    ASSERT_TRUE(changed);
    EXPECT_EQ(j.ui.messages(), std::vector<std::string>{"ERROR:\n\nRead error on file:  " + source +
                                                        "  -  unexpected end of file\nSplit process can not continue"});
    EXPECT_TRUE(j.OnlySource());
  }
}

TEST(ParallelPackFailures, WriteFailureBeforeAnAbortIsReported) {
  // The abort comes while a write of segment 1 fails: the write's message
  // is the one told, as in the default split.
  PackJob j(MakeData(Data::Random, 4000000, 2), true);
  const std::string seg1 = j.Name(1);
  SetFaultHook([&](FileOp op, const std::string& p) {
    if (op != FileOp::Write || p != seg1) return 0;
    j.job.abortEvent.Set();
    // Gives the other threads time to notice the abort before the failed write returns, so the
    // abort has every chance to hide the error.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return ENOSPC;
  });
  EXPECT_EQ(j.Split(1500), 0);
  SetFaultHook(nullptr);
  EXPECT_EQ(j.ui.messages(), std::vector<std::string>{"ERROR:\n\nWrite error on file:  " + seg1 + "  -  " +
                                                      Err(ENOSPC) + "\nSplit process can not continue"});
  EXPECT_TRUE(j.OnlySource());
}

TEST(ParallelPackSource, GrowingAfterItWasMeasuredIsSplitToItsFirstSize) {
  IsolatedHome home;
  const Bytes data = MakeData(Data::Mixed, 2500000, 13);
  PackJob j(data);
  bool grown = false;
  const std::string source = j.source;
  SetFaultHook([&](FileOp op, const std::string& path) {
    // The ten bytes are appended once, at the first open of the source, and the open itself then
    // goes through.
    if (op == FileOp::Open && path == source && !grown) {
      grown = true;
      FILE* f = std::fopen(source.c_str(), "ab");
      std::fwrite("more bytes", 1, 10, f);
      std::fclose(f);
    }
    return 0;
  });
  EXPECT_GT(j.Split(1000), 1);
  SetFaultHook(nullptr);
  ASSERT_TRUE(grown);
  ::truncate(source.c_str(), off_t(data.size()));
  // The expected bytes are the original ones, so none of the ten appended may be in the set.
  EXPECT_TRUE(j.Rebuild() == data);
}

}  // namespace
}  // namespace tess::testing
