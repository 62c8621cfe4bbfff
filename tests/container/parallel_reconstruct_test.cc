// Missing segments recreated on the pool: the XOR of sources taken in
// order from chunks worked out ahead, and sets whose recreated segments
// span more chunks than the window of the pool holds.
#include "container/parallel_reconstruct.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>

#include "app/core/worker.h"
#include "container/segment_splitter.h"
#include "job/job_record.h"
#include "tests/container/damage_cases.h"
#include "tests/support/random_files.h"

namespace tess::testing {
namespace {

constexpr size_t kChunk = ParallelXor::kChunk;

struct Sources : RandomFiles {
  explicit Sources(const std::vector<size_t>& lengths) : RandomFiles(lengths, 40, AccessHint::RandomAccess) {}
  // The serial XOR of [from, to), each source giving zeros past its end.
  std::vector<uint8_t> Expected(int64_t from, int64_t to) const {
    std::vector<uint8_t> x(static_cast<size_t>(to - from), 0);
    for (size_t s = 0; s < bytes.size(); ++s) {
      for (size_t k = static_cast<size_t>(from); k < std::min(bytes[s].size(), static_cast<size_t>(to)); ++k)
        x[k - static_cast<size_t>(from)] ^= bytes[s][k];
    }
    return x;
  }
};

// Everything take got, in order.
ParallelXor::Result Collect(ParallelXor& x, std::vector<uint8_t>& got, int stopAfter = -1) {
  int calls = 0;
  return x.Run([&](const uint8_t* p, size_t n) {
    if (calls++ == stopAfter) return false;
    got.insert(got.end(), p, p + n);
    return true;
  });
}

TEST(ParallelXor, EqualsTheSerialXorForEveryShapeOfSet) {
  struct Shape {
    const char* name;
    std::vector<size_t> lengths;
    int64_t from, to;
  };
  const std::vector<Shape> shapes = {
      {"equal sources over several chunks and a tail",
       {3 * kChunk + 517, 3 * kChunk + 517, 3 * kChunk + 517},
       1024,
       3 * kChunk + 517},
      {"sources that end early, one empty", {5 * kChunk, 2 * kChunk + 7, 0, kChunk, 4 * kChunk + 3}, 1024, 5 * kChunk},
      {"one source, less than a chunk", {70000}, 1024, 70000},
      {"more sources than workers", std::vector<size_t>(17, kChunk + 99), 1024, kChunk + 99},
      {"a range past every source", {kChunk, kChunk}, 1024, 3 * kChunk},
  };
  for (const Shape& sh : shapes) {
    SCOPED_TRACE(sh.name);
    Sources s(sh.lengths);
    ParallelXor x(s.Pointers(), sh.from, sh.to);
    std::vector<uint8_t> got;
    EXPECT_EQ(Collect(x, got), ParallelXor::Result::Done);
    EXPECT_TRUE(got == s.Expected(sh.from, sh.to));
  }
  Sources s({kChunk});
  ParallelXor empty(s.Pointers(), 1024, 1024);
  std::vector<uint8_t> got;
  EXPECT_EQ(Collect(empty, got), ParallelXor::Result::Done);
  EXPECT_TRUE(got.empty());
}

FaultHook OnNthRead(const std::string& path, int nth, int answer) {
  auto count = std::make_shared<std::atomic<int>>(0);
  return
      [=](FileOp op, const std::string& p) { return op == FileOp::Read && p == path && ++*count == nth ? answer : 0; };
}

TEST(ParallelXor, ReadFailureAndStopEndTheRun) {
  const std::vector<size_t> lengths(4, 4 * kChunk);
  {
    // The chunk whose read failed never reaches the taker.
    Sources s(lengths);
    SetFaultHook(OnNthRead(s.Name(2), 3, EIO));
    ParallelXor x(s.Pointers(), 0, 4 * kChunk);
    std::vector<uint8_t> got;
    EXPECT_EQ(Collect(x, got), ParallelXor::Result::ReadFailed);
    SetFaultHook({});
    EXPECT_EQ(x.failedSource(), 2u);
    EXPECT_EQ(x.failedErrno(), EIO);
    EXPECT_LT(got.size(), 4 * kChunk);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), s.Expected(0, 4 * kChunk).begin()));
  }
  {
    Sources s(lengths);
    ParallelXor x(s.Pointers(), 0, 4 * kChunk);
    std::vector<uint8_t> got;
    EXPECT_EQ(Collect(x, got, 2), ParallelXor::Result::Stopped);
    EXPECT_EQ(got.size(), 2 * kChunk);
  }
}

// The test thread, and the pools it starts, on one CPU: the fewest workers,
// so that a segment of a few MiB runs through the window of chunks.
class OneCpu {
 public:
  OneCpu() {
    CPU_ZERO(&saved_);
    sched_getaffinity(0, sizeof saved_, &saved_);
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int c = 0; c < CPU_SETSIZE; ++c) {
      if (CPU_ISSET(c, &saved_)) {
        CPU_SET(c, &one);
        break;
      }
    }
    sched_setaffinity(0, sizeof one, &one);
  }
  ~OneCpu() { sched_setaffinity(0, sizeof saved_, &saved_); }
  OneCpu(const OneCpu&) = delete;
  OneCpu& operator=(const OneCpu&) = delete;

 private:
  cpu_set_t saved_;
};

TEST(ParallelReconstruction, SegmentsLongerThanTheWindowAreRecreatedExactly) {
  // Segments of 5 MiB with the parity segment and two recovery segments;
  // the last data segment shorter than the others.
  TempDir dir;
  const std::string source = dir / "clip.bin";
  const std::vector<uint8_t> data = RandomBytes(3 * 5 * 1048576 + 700000, 9);
  WriteFile(source, data);
  std::vector<std::vector<uint8_t>> files;
  {
    ScriptedFrontEnd ui;
    JobRecord job;
    job.ui = &ui;
    job.CreateRAIDSegments.value = true;
    job.recoverySegments = 3;
    CSegmentSplitter s(job);
    s.sourcePath = source;
    ApplyOutcome(job, s.Split(5120), ui);
    for (int k = 0; PathExists(SegmentName(source, k)); ++k) files.push_back(ReadFile(SegmentName(source, k)));
  }
  ASSERT_EQ(files.size(), 4u + 3u);
  // One lost (the parity alone), then three (the recovery segments too).
  for (const std::vector<int>& lost : std::vector<std::vector<int>>{{1}, {0, 2, 3}}) {
    for (bool oneCpu : {true, false}) {
      SCOPED_TRACE(std::to_string(lost.size()) + (oneCpu ? " lost, one CPU" : " lost"));
      std::unique_ptr<OneCpu> pin = oneCpu ? std::make_unique<OneCpu>() : nullptr;
      Copy copy(files);
      JobRecord job;
      ScriptedFrontEnd ui;
      job.ui = &ui;
      for (int seg : lost) DeleteFile(copy.names[size_t(seg)]);
      ui.segmentErrors.push_back(SegmentChoice::Rebuild);
      const std::string out = copy.dir / "rebuilt.bin";
      {
        CSegmentRebuilder r(job, out);
        ApplyOutcome(job, r.Rebuild(copy.base), ui);
        EXPECT_EQ(r.outcome(), CSegmentRebuilder::Outcome::Completed) << ui.Dump();
      }
      EXPECT_TRUE(ReadFile(out) == data);
      for (int seg : lost) EXPECT_TRUE(ReadFile(copy.names[size_t(seg)]) == files[size_t(seg)]) << seg;
    }
  }
}

}  // namespace
}  // namespace tess::testing
