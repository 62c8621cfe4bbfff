// The threaded parts of a standard split on their own: the buffer pool's
// hand-over between threads and the writer's bookkeeping after a stop.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

#include "container/split_pipeline.h"
#include "tests/support/test_util.h"

namespace tess::testing {
namespace {

using namespace std::chrono_literals;

TEST(BufferPool, GetWaitsForAReturnedBufferAndCloseWakesWaiters) {
  auto pool = BufferPool::Make(64, 1);
  ASSERT_TRUE(pool);
  auto first = pool->Get();
  ASSERT_TRUE(first);

  // The only buffer is out: a second Get waits until it comes back.
  auto waiting = std::async(std::launch::async, [&] { return pool->Get(); });
  EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
  uint8_t* raw = first.get();
  first.reset();
  auto second = waiting.get();
  EXPECT_EQ(second.get(), raw) << "the returned buffer is handed out again";

  // Close ends a wait with null, and later Gets too.
  auto blocked = std::async(std::launch::async, [&] { return pool->Get(); });
  EXPECT_EQ(blocked.wait_for(50ms), std::future_status::timeout);
  pool->Close();
  EXPECT_EQ(blocked.get(), nullptr);
  second.reset();
  EXPECT_EQ(pool->Get(), nullptr);
}

TEST(BufferPool, BuffersOutliveThePoolsOwner) {
  std::shared_ptr<uint8_t> held;
  {
    auto pool = BufferPool::Make(16, 2);
    ASSERT_TRUE(pool);
    held = pool->Get();
  }
  ASSERT_TRUE(held);
  held.get()[15] = 7;  // still owned through the buffer's hold on the pool
  held.reset();
}

TEST(SplitSink, WritesRefusedAfterAStopAreNotWaitedFor) {
  TempDir dir;
  SplitSink sink(true, nullptr);
  sink.Start();
  ASSERT_TRUE(sink.Begin(File::Create(dir / "a.seg"), 0));
  ASSERT_TRUE(sink.Placeholder());
  ASSERT_TRUE(sink.Drain());
  sink.Stop();
  // A write that never reached the queue must not count as outstanding.
  EXPECT_FALSE(sink.Placeholder());
  auto drained = std::async(std::launch::async, [&] { return sink.Drain(); });
  if (drained.wait_for(10s) != std::future_status::ready) {
    // The waiting thread cannot be woken: end here rather than hang.
    ADD_FAILURE() << "Drain waits for a write that was never queued";
    std::fflush(stdout);
    std::_Exit(1);
  }
  drained.get();
}

}  // namespace
}  // namespace tess::testing
