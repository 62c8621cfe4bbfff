// Closing the window while a job runs: the close box is Cancel, and a window
// that goes away mid-job stops the job and leaves no partial output.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <atomic>
#include <chrono>
#include <thread>

#include "app/gui/qt_frontend.h"
#include "tests/gui/gui_test_util.h"
#include "tests/support/child_hold.h"

namespace tess::gui::testing {
namespace {

using tess::testing::ListDir;
using tess::testing::TempDir;

// Holds the engine after its first chunk until an abort arrives.
void HoldAfterFirstChunk(WindowFixture& f, std::atomic<bool>& held) {
  JobRecord& job = f.job();
  f.window().frontEnd().workerProgressHook = [&held, &job](const ProgressState& s) {
    if (s.position <= 0 || held.exchange(true)) return;
    job.abortEvent.WaitFor(std::chrono::seconds(10));  // manual reset: the worker still sees it
  };
}

// Starts a split of a 6 MB file in 1 MB segments, held after its first chunk
// when held is given.
void StartHeldSplit(WindowFixture& f, const std::string& source, std::atomic<bool>* held) {
  tess::testing::WriteFile(source, tess::testing::RandomBytes(6 * 1024 * 1024));
  if (held) HoldAfterFirstChunk(f, *held);
  if (!f.control<QCheckBox>(IDC_KILOBYTES)->isChecked()) ClickButton(f.control<QCheckBox>(IDC_KILOBYTES));
  f.control<QLineEdit>(IDC_SIZE)->setText("1024");
  f.control<QLineEdit>(IDC_SPLIT_FILE)->setText(QString::fromStdString(source));
  f.Click(IDC_SPLIT);
}

TEST(Close, CloseBoxDuringAJobAsksAndYesDeletesTheSegments) {
  TempDir dir;
  WindowFixture f;
  std::atomic<bool> held{false};
  Answerer answerer;
  StartHeldSplit(f, dir / "movie.bin", &held);
  ASSERT_TRUE(WaitFor([&] { return held.load(); }));

  answerer.buttons = {QMessageBox::Yes};
  f.window().close();
  ASSERT_TRUE(f.WaitIdle());
  EXPECT_EQ(answerer.messageTexts(), QStringList{"Abort Process?"});
  EXPECT_EQ(ListDir(dir.path()), std::vector<std::string>{"movie.bin"});
  EXPECT_TRUE(f.window().isVisible()) << "the close box cancels the job, it does not end the program";
}

TEST(Close, CloseBoxDuringARebuildDeletesThePartialFile) {
  TempDir dir, out;
  WindowFixture f;
  Answerer answerer;
  StartHeldSplit(f, dir / "movie.bin", nullptr);
  ASSERT_TRUE(f.WaitIdle());
  ASSERT_EQ(answerer.count("CSplitCompleteDlg"), 1);

  std::atomic<bool> held{false};
  HoldAfterFirstChunk(f, held);
  f.window().SetActivePage(ActivePage::Rebuild);
  f.control<QLineEdit>(IDC_INDEX_FILE)->setText(QString::fromStdString(dir / "movie.bin.0000.seg"));
  f.control<QLineEdit>(IDC_REBUILD_DEST)->setText(QString::fromStdString(out.path()));
  f.Click(IDC_REBUILD);
  ASSERT_TRUE(WaitFor([&] { return held.load(); }));
  // The rebuild writes under a hidden temporary name until it completes.
  auto partial = ListDir(out.path());
  ASSERT_EQ(partial.size(), 1u);
  ASSERT_EQ(partial[0].rfind(".movie.bin.", 0), 0u) << partial[0];

  answerer.buttons = {QMessageBox::Yes};
  f.window().close();
  ASSERT_TRUE(f.WaitIdle());
  EXPECT_EQ(answerer.messageTexts().back(), "Abort Process?");
  EXPECT_EQ(answerer.count("CRebuildCompleteDlg"), 0);
  EXPECT_TRUE(ListDir(out.path()).empty()) << "the partial rebuilt file is deleted";
}

TEST(Close, WindowDestroyedDuringAJobStopsItWithoutLeftovers) {
  TempDir dir;
  auto f = std::make_unique<WindowFixture>();
  std::atomic<bool> held{false};
  StartHeldSplit(*f, dir / "movie.bin", &held);
  ASSERT_TRUE(WaitFor([&] { return held.load(); }));
  ASSERT_GE(ListDir(dir.path()).size(), 2u);

  auto start = std::chrono::steady_clock::now();
  f.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(ListDir(dir.path()), std::vector<std::string>{"movie.bin"});
}

// The program ended by a signal mid-job (logout, kill) deletes the partial
// segments and exits with 128 + the signal.
TEST(Close, TerminatedProgramLeavesNoSegments) {
  TempDir dir, home;
  // A source made of a hole: a raw split in 2 KB pieces runs long enough.
  const std::string source = dir / "feed.bin";
  ASSERT_TRUE(tess::testing::MakeSparseFile(source, int64_t(256) << 20));
  std::vector<std::string> args{TESS_GUI_PATH, source, "/MODE=RAW", "/SIZE=2", "/AUTO"};
  std::vector<std::string> env{"QT_QPA_PLATFORM=offscreen", "XDG_CONFIG_HOME=" + home.path(),
                               "XDG_STATE_HOME=" + home.path(), "TESSALINE_AUTO_ANSWER=1"};
  // Ended as it is about to make its second piece.
  for (auto& e : tess::testing::HoldAtOpenEnv("/feed_0001.bin")) env.push_back(e);
  const pid_t pid = tess::testing::SpawnDetached(args, env);
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_TRUE(tess::testing::WaitUntilHeld(pid, &status)) << "the split ended before its second piece";
  tess::testing::LetGo(pid, SIGTERM);
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "killed by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WEXITSTATUS(status), 128 + SIGTERM);
  EXPECT_EQ(ListDir(dir.path()), std::vector<std::string>{"feed.bin"});
}

// With the window hidden (QUIET) a refused job ends the program as a failed
// one: nobody could reach the window to do anything else.
TEST(Close, QuietRefusedJobEndsWithEleven) {
  TempDir dir, home;
  tess::testing::WriteFile(dir / "f.bin", "data");
  tess::testing::WriteFile(dir / "f.bin.0000.seg", "x");
  const std::vector<std::vector<std::string>> refused = {
      {dir / "f.bin", "/SIZE=abc", "/QUIET"},  // no valid size
      {dir / "f.bin.0000.seg", "/QUIET"},      // f.bin exists: overwrite? No
  };
  for (const auto& args : refused) {
    std::vector<std::string> argv = {"timeout", "30", TESS_GUI_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    auto res = tess::testing::RunCommand(argv, {"QT_QPA_PLATFORM=offscreen", "XDG_CONFIG_HOME=" + home.path(),
                                                "XDG_STATE_HOME=" + home.path(), "TESSALINE_AUTO_ANSWER=1"});
    EXPECT_EQ(res.exitCode, 11) << args[0] << "\n" << res.err;
  }
  EXPECT_EQ(ListDir(dir.path()), (std::vector<std::string>{"f.bin", "f.bin.0000.seg"}));
}

}  // namespace
}  // namespace tess::gui::testing
