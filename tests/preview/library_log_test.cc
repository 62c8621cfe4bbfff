// FFmpeg's log through the program's own: the diagnostic log while a job
// logs, one error line on the terminal, the render's error state.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "media/av_log.h"
#include "media/render_errors.h"
#include "platform/paths.h"
#include "tests/support/test_util.h"

extern "C" {
#include <libavutil/log.h>
#include <libavutil/version.h>
}

namespace tess {
namespace {

using tess::testing::Contains;

// A context as the scaler's: the log names it by its class.
const AVClass* ScalerClass() {
  // A function-local static lives until the program ends, so the pointer handed to the log stays
  // valid, and it is built once even if threads race.
  static const AVClass cls = [] {
    // Zeroes the fields that are not set below, so the library finds null callbacks there and not
    // stray values.
    AVClass c{};
    c.class_name = "swscaler";
    c.item_name = av_default_item_name;
    c.version = LIBAVUTIL_VERSION_INT;
    return c;
  }();
  return &cls;
}
struct Context {
  // av_log takes a pointer to a struct that begins with its AVClass pointer, so this must remain
  // the first member.
  const AVClass* cls = ScalerClass();
};

// A log that was never created reads as empty, the same as one without lines.
std::string LogText() {
  std::vector<uint8_t> d =
      tess::testing::PathExists(LogPath()) ? tess::testing::ReadFile(LogPath()) : std::vector<uint8_t>{};
  return std::string(d.begin(), d.end());
}

TEST(LibraryLog, LinesGoToTheLogAndOnlyAJobsFirstErrorToTheTerminal) {
  tess::testing::IsolatedHome home;
  Context scaler;
  ::testing::internal::CaptureStderr();
  {
    // True turns the diagnostic log on for this scope.
    ScopedLibraryLog job(true);
    av_log(&scaler, AV_LOG_WARNING, "deprecated pixel format used, make sure you did set range correctly\n");
    av_log(nullptr, AV_LOG_INFO, "Switching to NI mode, due to poor interleaving\n");
    av_log(nullptr, AV_LOG_ERROR, "first %s\n", "error");
    av_log(nullptr, AV_LOG_ERROR, "second error\n");
    // Expected in neither output: debug detail is below what the log keeps.
    av_log(nullptr, AV_LOG_DEBUG, "debug detail\n");
  }
  {
    ScopedLibraryLog job(false);  // a new job: its first error is shown, nothing is logged
    av_log(nullptr, AV_LOG_WARNING, "unlogged warning\n");
    av_log(nullptr, AV_LOG_ERROR, "next job's error\n");
  }
  const std::string err = ::testing::internal::GetCapturedStderr();
  // The terminal calls these errors warnings, and shows neither the second error nor the plain
  // warnings. The log below keeps the real levels.
  EXPECT_EQ(err, std::string(program_invocation_short_name) + ": warning: FFmpeg: first error\n" +
                     program_invocation_short_name + ": warning: FFmpeg: next job's error\n");
  const std::string log = LogText();
  EXPECT_EQ(log,
            "FFmpeg:  warning: [swscaler] deprecated pixel format used, make sure you did set range correctly\n"
            "FFmpeg:  note: Switching to NI mode, due to poor interleaving\n"
            "FFmpeg:  error: first error\n"
            "FFmpeg:  error: second error\n");
}

TEST(LibraryLog, ARenderKeepsItsErrorsOffTheTerminal) {
  tess::testing::IsolatedHome home;
  Context scaler;
  ::testing::internal::CaptureStderr();
  {
    ScopedLibraryLog job(false);
    ScopedRenderErrorLog render;
    // The count of exactly 1 below needs a state that starts from nothing.
    ResetRenderErrors();
    av_log(&scaler, AV_LOG_ERROR, "bad frame\n");
  }
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  const RenderErrorState state = RenderErrors();
  EXPECT_TRUE(state.flag);
  EXPECT_EQ(state.count, 1);
  // 16 is the value of AV_LOG_ERROR. The match stops at 0x because the context's address changes
  // from run to run.
  EXPECT_TRUE(Contains(state.text, "Error Code:  16  -  [swscaler @ 0x")) << state.text;
  EXPECT_TRUE(Contains(state.text, "] bad frame\n\nExtra Info:  swscaler\n")) << state.text;
}

// The libraries report from their own threads: every line arrives whole.
TEST(LibraryLog, ThreadsReportAtOnce) {
  tess::testing::IsolatedHome home;
  {
    ScopedLibraryLog job(true);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
      threads.emplace_back([t] {
        for (int i = 0; i < 50; ++i) av_log(nullptr, AV_LOG_WARNING, "thread %d line %d\n", t, i);
      });
    // The threads must finish before job goes out of scope, or late lines would miss the log.
    for (auto& th : threads) th.join();
  }
  const std::string log = LogText();
  for (int t = 0; t < 4; ++t)
    for (int i = 0; i < 50; ++i)
      EXPECT_TRUE(Contains(log, "FFmpeg:  warning: thread " + std::to_string(t) + " line " + std::to_string(i) + "\n"));
}

}  // namespace
}  // namespace tess
