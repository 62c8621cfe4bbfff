// The terminal program as a black box: exit codes, exact texts, files left.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>

#include "tests/support/child_hold.h"
#include "tests/support/pty_run.h"
#include "tests/support/test_util.h"

namespace tess {
namespace {

using testing::CliPath;
using testing::CommandResult;
using testing::Contains;
using testing::ListDir;
using testing::PathExists;
using testing::PtyRun;
using testing::ReadFile;
using testing::RunCli;
using testing::RunCommand;
using testing::TempDir;
using testing::WriteFile;

// Every engine is linked into the terminal program: a missing route fails.
#define REQUIRE_ENGINE(r) \
  ASSERT_FALSE(Contains((r).err, "function is not available in this build.")) << "engine not linked"

class CliTest : public ::testing::Test {
 protected:
  // A raw split of a large hole in 2 KB pieces runs long enough to be stopped.
  static void MakeSparse(const std::string& path, int64_t size) { ASSERT_TRUE(testing::MakeSparseFile(path, size)); }
  // Starts a raw split of feed.bin in 2 KB pieces, held as it is about to
  // make its second piece.
  pid_t StartHeldFeedSplit() {
    const std::vector<std::string> args{CliPath(), dir_ / "feed.bin", "--mode=raw", "--size=2"};
    return testing::SpawnDetached(args, testing::HoldAtOpenEnv("/feed_0001.bin"));
  }

  testing::IsolatedHome home_;
  TempDir dir_;
};

TEST_F(CliTest, UsageAndProgramOptions) {
  struct Row {
    std::vector<std::string> args;
    int code;
    std::string out, err;
  };
  const std::vector<Row> rows = {
      {{"--help"}, 0, "Usage: tessaline-cli [FILE] [OPTION]...", ""},
      {{"--version"}, 0, "tessaline-cli ", ""},
      {{}, 2, "", "Usage: tessaline-cli"},
      {{"--answers=maybe", "f"}, 2, "", "invalid answer mode 'maybe'"},
      {{"--bogus", "f"}, 2, "", "unknown option '--bogus'"},
      {{"a.bin", "b.bin"}, 2, "", "more than one file given"},
      {{"a.bin", "--dest"}, 2, "", "option '--dest' needs a directory"},
      {{"--verify"}, 2, "", "--verify needs the index FILE"},
      {{"-x.bin"}, 2, "", "unknown option '-x.bin'"},
      {{"a.bin", "--size"}, 2, "", "option '--size' needs a value"},
      {{"--", "a.bin", "--size=5"}, 2, "", "more than one file given: '--size=5'"},
  };
  for (const auto& r : rows) {
    CommandResult res = RunCli(r.args);
    SCOPED_TRACE(res.err);
    EXPECT_EQ(res.exitCode, r.code);
    EXPECT_TRUE(Contains(res.out, r.out));
    EXPECT_TRUE(Contains(res.err, r.err));
  }
}

// After "--" a name that starts with a dash is the file, for a split and
// for the rebuild of its set.
TEST_F(CliTest, FileNameStartingWithADash) {
  const auto bytes = testing::RandomBytes(9000, 5);
  WriteFile(dir_ / "-x.bin", bytes);
  ::mkdir((dir_ / "out").c_str(), 0755);
  // The name is given as typed in its directory (each test is its own process).
  ASSERT_EQ(::chdir(dir_.path().c_str()), 0);
  CommandResult split = RunCli({"--size=5", "--", "-x.bin"});
  REQUIRE_ENGINE(split);
  ASSERT_EQ(split.exitCode, 0) << split.err;
  EXPECT_TRUE(PathExists(dir_ / "-x.bin.0000.seg"));
  CommandResult rebuild = RunCli({"--dest=out", "--", "-x.bin.0000.seg"});
  ASSERT_EQ(rebuild.exitCode, 0) << rebuild.err;
  EXPECT_EQ(ReadFile(dir_ / "out/-x.bin"), bytes);
}

// "--size 2 --mode raw" means what "--size=2 --mode=raw" means.
TEST_F(CliTest, ValueAsTheNextArgument) {
  WriteFile(dir_ / "v.bin", testing::RandomBytes(5000, 9));
  CommandResult res = RunCli({dir_ / "v.bin", "--size", "2", "--mode", "raw"});
  REQUIRE_ENGINE(res);
  ASSERT_EQ(res.exitCode, 0) << res.err;
  EXPECT_EQ(ListDir(dir_.path()), (std::vector<std::string>{"v.bin", "v_0000.bin", "v_0001.bin", "v_0002.bin"}));
  EXPECT_EQ(ReadFile(dir_ / "v_0000.bin").size(), 2048u);
}

// A file without a period comes back under its own name, not with the
// period that its segment names carry ("data..0000.seg").
TEST_F(CliTest, NameWithoutAPeriodIsRebuiltUnderItsName) {
  const auto bytes = testing::RandomBytes(9000, 11);
  WriteFile(dir_ / "data", bytes);
  ::mkdir((dir_ / "out").c_str(), 0755);
  CommandResult split = RunCli({dir_ / "data", "--size=5"});
  REQUIRE_ENGINE(split);
  ASSERT_EQ(split.exitCode, 0) << split.err;
  ASSERT_TRUE(PathExists(dir_ / "data..0000.seg"));
  CommandResult rebuild = RunCli({dir_ / "data..0000.seg", "--dest=" + (dir_ / "out")});
  ASSERT_EQ(rebuild.exitCode, 0) << rebuild.err;
  EXPECT_TRUE(Contains(rebuild.out, (dir_ / "out/data") + ": rebuilt, ")) << rebuild.out;
  EXPECT_EQ(ListDir(dir_ / "out"), std::vector<std::string>{"data"});
  EXPECT_EQ(ReadFile(dir_ / "out/data"), bytes);
}

// A folder named like an index file holds files to split, not a set.
TEST_F(CliTest, FolderNamedLikeAnIndexFileIsNoRebuild) {
  ::mkdir((dir_ / "old.0000.seg.d").c_str(), 0755);
  WriteFile(dir_ / "old.0000.seg.d/f.bin", testing::RandomBytes(3000, 13));
  CommandResult res = RunCli({dir_ / "old.0000.seg.d/f.bin", "--size=2", "--mode=raw"});
  REQUIRE_ENGINE(res);
  ASSERT_EQ(res.exitCode, 0) << res.err;
  EXPECT_EQ(ListDir(dir_ / "old.0000.seg.d"), (std::vector<std::string>{"f.bin", "f_0000.bin", "f_0001.bin"}));
}

TEST_F(CliTest, RefusedJobsShowTheMessageAndFail) {
  WriteFile(dir_ / "f.bin", "data");
  WriteFile(dir_ / "movie.mpg", "old");
  struct Row {
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<Row> rows = {
      {{"/MODE=RAW"}, "tessaline-cli: error: SPLIT ERROR:\nPlease enter the name (and path) of the file to split\n"},
      {{dir_ / "f.bin", "/SIZE=1"}, "tessaline-cli: error: SPLIT ERROR:\nThe selected Segment Size is not valid.\n"},
      {{dir_ / "f.bin", "/SIZE=99999999999"},
       "tessaline-cli: warning: Please enter an integer between 0 and 9999999.\n"},
      // The output exists; the default answer is No and the save-as choice is cancelled.
      {{dir_ / "movie.mpg.0000.seg"},
       "Do you want to overwrite this file?\n(answered: No)\nSelect Name for Reconstructed File\n(cancelled: no "
       "terminal to choose a file)\ntessaline-cli: An alternate destination directory should be selected\n"},
  };
  for (const auto& r : rows) {
    CommandResult res = RunCli(r.args);
    SCOPED_TRACE(res.err);
    EXPECT_EQ(res.exitCode, 1);
    EXPECT_TRUE(Contains(res.err, r.err));
  }
  EXPECT_EQ(ListDir(dir_.path()), (std::vector<std::string>{"f.bin", "movie.mpg"}));
}

TEST_F(CliTest, RawSplitJoinsBackByteForByte) {
  struct Row {
    const char* name;
    size_t size;
    std::vector<std::string> options;
    std::vector<std::string> pieces;
    std::vector<size_t> sizes;
  };
  const std::vector<Row> rows = {
      {"disk.img",
       1474560 * 2 + 100,
       {"/SIZE=1440", "/MODE=RAW"},
       {"disk_0000.img", "disk_0001.img", "disk_0002.img"},
       {1474560, 1474560, 100}},
      {"src.bin", 5000, {"/SIZE=2", "/MODE=RAW"}, {"src_0000.bin", "src_0001.bin", "src_0002.bin"}, {2048, 2048, 904}},
      {"src.bin", 4096, {"--size=2", "--mode=raw"}, {"src_0000.bin", "src_0001.bin", "src_0002.bin"}, {2048, 2048, 0}},
      {"empty.dat", 0, {"--size=1440", "--mode=raw"}, {"empty_0000.dat"}, {0}},
      {"data", 3000, {"--size=2", "--mode=raw"}, {"data_0000.", "data_0001."}, {2048, 952}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    TempDir dir;
    auto bytes = testing::RandomBytes(r.size, static_cast<uint32_t>(r.size + 1));
    WriteFile(dir / r.name, bytes);
    std::vector<std::string> args{dir / r.name};
    args.insert(args.end(), r.options.begin(), r.options.end());
    CommandResult res = RunCli(args);
    REQUIRE_ENGINE(res);
    ASSERT_EQ(res.exitCode, 0) << res.err;
    std::vector<std::string> expected = r.pieces;
    expected.push_back(r.name);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(ListDir(dir.path()), expected);
    std::vector<uint8_t> joined;
    for (size_t i = 0; i < r.pieces.size(); ++i) {
      auto piece = ReadFile(dir / r.pieces[i]);
      EXPECT_EQ(piece.size(), r.sizes[i]) << r.pieces[i];
      joined.insert(joined.end(), piece.begin(), piece.end());
    }
    EXPECT_EQ(joined, bytes);
    // One line: the source, the pieces and their size, the first piece.
    const std::string count = std::to_string(r.pieces.size()) + (r.pieces.size() == 1 ? " segment" : " segments");
    EXPECT_EQ(res.out.rfind((dir / r.name) + ": " + count + " of ", 0), 0u) << res.out;
    EXPECT_TRUE(Contains(res.out, ", first " + (dir / r.pieces[0]) + "\n")) << res.out;
    EXPECT_EQ(std::count(res.out.begin(), res.out.end(), '\n'), 1) << res.out;
  }
}

TEST_F(CliTest, DestinationKeepsItsCase) {
  WriteFile(dir_ / "src.bin", testing::RandomBytes(3000));
  ::mkdir((dir_ / "Out Dir").c_str(), 0755);
  CommandResult res = RunCli({dir_ / "src.bin", "--size=2", "--mode=raw", "--dest", dir_ / "Out Dir"});
  REQUIRE_ENGINE(res);
  ASSERT_EQ(res.exitCode, 0) << res.err;
  EXPECT_EQ(ListDir(dir_ / "Out Dir"), (std::vector<std::string>{"src_0000.bin", "src_0001.bin"}));
  EXPECT_EQ(ListDir(dir_.path()), (std::vector<std::string>{"Out Dir", "src.bin"}));
}

// Without a person a missing destination refuses the split: nothing is
// written beside the source. At a terminal the question stays.
TEST_F(CliTest, MissingDestinationRefusesTheSplitWithoutAPerson) {
  const std::string missing = dir_ / "Nowhere";
  for (const char* answers : {"--answers=default", "--answers=no", "-y"}) {
    TempDir dir;
    WriteFile(dir / "src.bin", testing::RandomBytes(100));
    CommandResult res = RunCli({dir / "src.bin", "/SIZE=2", "/MODE=RAW", "/DEST=" + missing, answers});
    REQUIRE_ENGINE(res);
    EXPECT_EQ(res.exitCode, 1) << res.err;
    EXPECT_EQ(res.err,
              "tessaline-cli: error: The destination directory specified via the command line does not "
              "exist.\n" +
                  missing + "/\n");
    EXPECT_EQ(ListDir(dir.path()), std::vector<std::string>{"src.bin"});
    EXPECT_FALSE(PathExists(missing));
  }
  // A person answers No: the source's directory, as the window does.
  WriteFile(dir_ / "src.bin", testing::RandomBytes(100));
  PtyRun run({dir_ / "src.bin", "/SIZE=2", "/MODE=RAW", "/DEST=" + missing});
  ASSERT_TRUE(run.started());
  ASSERT_TRUE(run.WaitFor("Do you want to choose an alternate location to store the file segments?")) << run.screen();
  ASSERT_TRUE(run.WaitFor("(default Yes): ")) << run.screen();
  ASSERT_TRUE(run.Type("n\n"));
  EXPECT_EQ(run.WaitExit(), 0) << run.screen();
  EXPECT_TRUE(Contains(run.screen(), "tessaline-cli: warning: The default destination directory will be used."))
      << run.screen();
  EXPECT_EQ(ListDir(dir_.path()), (std::vector<std::string>{"src.bin", "src_0000.bin"}));
}

TEST_F(CliTest, FailuresShowTheMessageAndLeaveNoPiece) {
  WriteFile(dir_ / "x.bin", testing::RandomBytes(600));
  {  // Source cannot be opened.
    CommandResult res = RunCli({dir_ / "none.bin", "--mode=raw", "--size=2"});
    REQUIRE_ENGINE(res);
    EXPECT_EQ(res.exitCode, 1);
    EXPECT_TRUE(Contains(res.err, "tessaline-cli: error: Unable to open file: " + (dir_ / "none.bin") +
                                      " - No such file or directory\nSplit process can not continue.\n"))
        << res.err;
  }
  {  // A segment cannot be created: a destination nobody may write to.
    CommandResult res = RunCli({dir_ / "x.bin", "--mode=raw", "--size=2", "--dest=/sys"});
    EXPECT_EQ(res.exitCode, 1);
    EXPECT_TRUE(Contains(res.err, "tessaline-cli: error: Unable to open file segment: /sys/x_0000.bin - ")) << res.err;
    EXPECT_TRUE(Contains(res.err, "\nSplit process can not continue.\n")) << res.err;
  }
  {  // A write fails: no file may grow (the size limit), the signal ignored.
    struct sigaction old {
    }, ign{};
    ign.sa_handler = SIG_IGN;
    ::sigaction(SIGXFSZ, &ign, &old);
    CommandResult res = RunCommand({"sh", "-c", "ulimit -f 0 && exec \"$@\"", "sh", CliPath(), dir_ / "x.bin",
                                    "--mode=raw", "--size=2", "--answers=yes"});
    ::sigaction(SIGXFSZ, &old, nullptr);
    EXPECT_EQ(res.exitCode, 1);
    EXPECT_TRUE(Contains(res.err, "tessaline-cli: error: Write error on file: " + (dir_ / "x_0000.bin") +
                                      " - File too large\nSplit process can not continue\n"))
        << res.err;
  }
  EXPECT_EQ(ListDir(dir_.path()), std::vector<std::string>{"x.bin"});
}

TEST_F(CliTest, ExistingFirstPieceIsKeptByDefault) {
  WriteFile(dir_ / "x.bin", testing::RandomBytes(5000));
  WriteFile(dir_ / "x_0000.bin", "keep me");
  CommandResult res = RunCli({dir_ / "x.bin", "--mode=raw", "--size=2"});
  REQUIRE_ENGINE(res);
  EXPECT_EQ(res.exitCode, 1);
  EXPECT_TRUE(Contains(res.err,
                       "tessaline-cli: question: A file with the same name as the first split segment\nalready "
                       "exists in the Destination Directory.\nDo you want to overwrite this file?\n" +
                           (dir_ / "x_0000.bin") + "\n(answered: No)\n"))
      << res.err;
  EXPECT_EQ(ListDir(dir_.path()), (std::vector<std::string>{"x.bin", "x_0000.bin"}));
  EXPECT_EQ(ReadFile(dir_ / "x_0000.bin"), (std::vector<uint8_t>{'k', 'e', 'e', 'p', ' ', 'm', 'e'}));
}

TEST_F(CliTest, StandardSplitThenRebuildIntoDest) {
  const auto bytes = testing::RandomBytes(2500000, 7);
  WriteFile(dir_ / "s.bin", bytes);
  ::mkdir((dir_ / "Rebuilt").c_str(), 0755);
  CommandResult split = RunCli({dir_ / "s.bin", "--size=1000", "--mode=std", "--raid"});
  REQUIRE_ENGINE(split);
  ASSERT_EQ(split.exitCode, 0) << split.err;
  // Three data segments and the parity segment.
  EXPECT_TRUE(Contains(split.out, (dir_ / "s.bin") + ": 3 segments of 1000 KB + parity, ")) << split.out;
  EXPECT_TRUE(Contains(split.out, ", first " + (dir_ / "s.bin.0000.seg") + "\n")) << split.out;
  EXPECT_EQ(RunCli({dir_ / "s.bin.0000.seg", "--verify"}).exitCode, 0);
  EXPECT_EQ(RunCli({"--info", dir_ / "s.bin.0000.seg"}).exitCode, 0);
  EXPECT_EQ(RunCli({dir_ / "missing.0000.seg", "--verify"}).exitCode, 1);
  // --verbose keeps the full report.
  CommandResult rebuild = RunCli({dir_ / "s.bin.0000.seg", "--dest", dir_ / "Rebuilt", "--verbose"});
  REQUIRE_ENGINE(rebuild);
  ASSERT_EQ(rebuild.exitCode, 0) << rebuild.err;
  EXPECT_EQ(rebuild.out,
            "FILE REBUILD COMPLETED SUCCESSFULLY\nMD5 signature matches original file data\n"
            "Filename of Rebuilt File:  " +
                (dir_ / "Rebuilt/s.bin") + "\n");
  EXPECT_EQ(ReadFile(dir_ / "Rebuilt/s.bin"), bytes);
}

// Ctrl-C in the middle of a split: the pieces go, the exit is 130.
TEST_F(CliTest, InterruptDeletesThePiecesAndExits130) {
  MakeSparse(dir_ / "feed.bin", 256 << 20);
  const pid_t pid = StartHeldFeedSplit();
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_TRUE(testing::WaitUntilHeld(pid, &status)) << "the split ended before its second piece";
  testing::LetGo(pid, SIGINT);
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 130);
  EXPECT_EQ(ListDir(dir_.path()), std::vector<std::string>{"feed.bin"});
}

// Ctrl-C while a question waits on the terminal ends the job at once: the
// question takes its negative answer, nothing is written, the exit is 130.
TEST_F(CliTest, InterruptAtAQuestionEndsTheJob) {
  const auto bytes = testing::RandomBytes(30000, 3);
  WriteFile(dir_ / "q.bin", bytes);
  CommandResult split = RunCli({dir_ / "q.bin", "--size=10"});
  REQUIRE_ENGINE(split);
  ASSERT_EQ(split.exitCode, 0) << split.err;
  ::mkdir((dir_ / "out").c_str(), 0755);
  const auto before = ListDir(dir_.path());

  struct Row {
    std::vector<std::string> args;
    bool hideSegment;
    std::string prompt;
  };
  const std::vector<Row> rows = {
      // The rebuilt file exists already: overwrite?
      {{dir_ / "q.bin.0000.seg"}, false, "(default No): "},
      // Segment 0001 is gone: insert it and retry?, mid-rebuild.
      {{dir_ / "q.bin.0000.seg", "--dest=" + (dir_ / "out")}, true, "[r]etry / [c]ancel"},
  };
  for (const auto& row : rows) {
    if (row.hideSegment) {
      ASSERT_EQ(::rename((dir_ / "q.bin.0001.seg").c_str(), (dir_ / "out/aside").c_str()), 0);
    }
    PtyRun run(row.args);
    ASSERT_TRUE(run.started());
    ASSERT_TRUE(run.WaitFor(row.prompt)) << run.screen();
    ::kill(run.pid(), SIGINT);
    EXPECT_EQ(run.WaitExit(), 130) << run.screen();
    EXPECT_TRUE(Contains(run.screen(), "(interrupted: ")) << run.screen();
  }
  EXPECT_EQ(ListDir(dir_ / "out"), std::vector<std::string>{"aside"});
  ASSERT_EQ(::rename((dir_ / "out/aside").c_str(), (dir_ / "q.bin.0001.seg").c_str()), 0);
  EXPECT_EQ(ListDir(dir_.path()), before);
  EXPECT_EQ(ReadFile(dir_ / "q.bin"), bytes);
}

// Ctrl-C during --verify: no verdict about the set, exit 130.
TEST_F(CliTest, InterruptedVerifyGivesNoVerdict) {
  // Many small segments of a large hole: the check takes a while.
  MakeSparse(dir_ / "v.bin", 60 << 20);
  CommandResult split = RunCli({dir_ / "v.bin", "--size=20"});
  REQUIRE_ENGINE(split);
  ASSERT_EQ(split.exitCode, 0) << split.err;
  const std::string outPath = dir_ / "verify.out";
  std::vector<std::string> args{CliPath(), dir_ / "v.bin.0000.seg", "--verify"};
  const pid_t pid = testing::SpawnDetached(args, testing::HoldAtOpenEnv("/v.bin.0001.seg"), outPath);
  ASSERT_GT(pid, 0);
  // The interrupt comes as the check opens the second of its 3072 segments.
  int status = 0;
  ASSERT_TRUE(testing::WaitUntilHeld(pid, &status)) << "the check ended before it opened the second segment";
  testing::LetGo(pid, SIGINT);
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  auto out = ReadFile(outPath);
  const std::string text(out.begin(), out.end());
  EXPECT_EQ(WEXITSTATUS(status), 130) << text;
  EXPECT_TRUE(Contains(text, "verdict: none, the check was interrupted\n")) << text;
  EXPECT_FALSE(Contains(text, "cannot be rebuilt")) << text;
}

// The terminal going away (SIGHUP) stops a split as Ctrl-C does; under
// nohup (SIGHUP ignored) the split goes on.
TEST_F(CliTest, HangupStopsTheSplitUnlessIgnored) {
  // A program that died of the signal must fail the test, not kill it.
  ::signal(SIGPIPE, SIG_IGN);
  for (bool ignored : {false, true}) {
    SCOPED_TRACE(ignored ? "ignored" : "default");
    // Ignored, the split runs to its end: 4096 pieces and an empty one.
    MakeSparse(dir_ / "feed.bin", ignored ? (8 << 20) : (256 << 20));
    // An ignored signal stays ignored in the program, as nohup makes it.
    struct sigaction old {
    }, ign{};
    ign.sa_handler = ignored ? SIG_IGN : SIG_DFL;
    ::sigaction(SIGHUP, &ign, &old);
    const pid_t pid = StartHeldFeedSplit();
    ::sigaction(SIGHUP, &old, nullptr);
    ASSERT_GT(pid, 0);

    int status = 0;
    ASSERT_TRUE(testing::WaitUntilHeld(pid, &status)) << "the split ended before its second piece";
    testing::LetGo(pid, SIGHUP);
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    if (ignored) {
      EXPECT_EQ(WEXITSTATUS(status), 0);
      EXPECT_EQ(ListDir(dir_.path()).size(), 4098u);
      EXPECT_TRUE(PathExists(dir_ / "feed_4096.bin"));
    } else {
      EXPECT_EQ(WEXITSTATUS(status), 128 + SIGHUP);
      EXPECT_EQ(ListDir(dir_.path()), std::vector<std::string>{"feed.bin"});
    }
    for (const auto& name : ListDir(dir_.path())) ::unlink((dir_ / name).c_str());
  }
}

}  // namespace
}  // namespace tess
