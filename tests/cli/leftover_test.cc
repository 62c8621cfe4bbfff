// Jobs on names that an earlier job left half done, or that another job is
// writing: a split killed while it replaced an older set, a rebuild killed
// before its rename, and two jobs started on the same set. The programs are
// stopped or killed at a chosen file change by a preloaded library, never
// after a delay.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tests/media/avi_fixtures.h"
#include "tests/support/child_hold.h"
#include "tests/support/test_util.h"

namespace tess::testing {
namespace {

using Set = std::map<std::string, std::vector<uint8_t>>;

std::vector<std::string> WithCli(std::vector<std::string> args) {
  args.insert(args.begin(), CliPath());
  return args;
}

// How many file changes args makes when it runs to its end.
long CountFileChanges(const std::vector<std::string>& args, const std::string& countFile) {
  CommandResult r = RunCommand(WithCli(args), CountChangesEnv(countFile));
  EXPECT_EQ(r.exitCode, 0) << r.err;
  const auto text = ReadFile(countFile);
  return std::atol(std::string(text.begin(), text.end()).c_str());
}

CommandResult KilledAt(const std::vector<std::string>& args, long change) {
  return RunCommand(WithCli(args), AtChangeEnv(change, AtChange::Kill));
}

// The entries of dir but the named ones, by name with their bytes.
Set Visible(const std::string& dir, const std::vector<std::string>& except) {
  Set set;
  for (const auto& name : ListDir(dir)) {
    bool skip = name[0] == '.';
    for (const auto& e : except) skip |= name == e;
    if (!skip) set[name] = ReadFile(dir + "/" + name);
  }
  return set;
}

std::vector<std::string> Hidden(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& name : ListDir(dir))
    if (name[0] == '.') out.push_back(name);
  return out;
}

std::string Names(const Set& set) {
  std::string out;
  for (const auto& [name, bytes] : set) out += name + " ";
  return out;
}

struct SplitKind {
  const char* name;
  const char* source;
  // Writes the older (false) or the newer (true) source.
  std::function<bool(const std::string& path, bool newer)> makeSource;
  std::vector<std::string> options;
};

std::vector<SplitKind> SplitKinds() {
  return {
      {"standard",
       "x.bin",
       [](const std::string& path, bool newer) {
         WriteFile(path, RandomBytes(newer ? 1300000 : 700000, newer ? 7 : 3));
         return true;
       },
       {"--size=300", "--raid"}},
      {"avi",
       "clip.avi",
       [](const std::string& path, bool newer) { return MakeAviFixture(AviFixtures()[0], path, newer ? 4 : 2); },
       {"--mode=vid", "--size=60"}},
  };
}

// kill -9 at 20 chosen file changes of a split over an older set: the next
// job on the same names (the same split, answered No at the overwrite
// question) finds the older set back or the newer one whole, says what it
// mended, and leaves no hidden file.
TEST(Leftovers, KilledSplitOverAnOlderSetIsMendedByTheNextJob) {
  constexpr int kRuns = 20;
  IsolatedHome home;
  for (const SplitKind& kind : SplitKinds()) {
    SCOPED_TRACE(kind.name);
    if (std::string(kind.name) == "avi" && !HaveFfmpeg()) continue;
    TempDir sources;
    const std::string older = sources / ("older-" + std::string(kind.source));
    const std::string newer = sources / ("newer-" + std::string(kind.source));
    ASSERT_TRUE(kind.makeSource(older, false));
    ASSERT_TRUE(kind.makeSource(newer, true));
    auto splitOf = [&](const TempDir& dir, const std::vector<std::string>& answers) {
      std::vector<std::string> args{dir / kind.source};
      args.insert(args.end(), kind.options.begin(), kind.options.end());
      args.insert(args.end(), answers.begin(), answers.end());
      return args;
    };
    // Each run starts in the same folder (the headers hold the source's
    // path) from the older set beside the newer source.
    TempDir dir;
    auto prepare = [&] {
      for (const auto& name : ListDir(dir.path())) ::unlink((dir / name).c_str());
      WriteFile(dir / kind.source, ReadFile(older));
      CommandResult made = RunCommand(WithCli(splitOf(dir, {})));
      ASSERT_EQ(made.exitCode, 0) << made.err;
      WriteFile(dir / kind.source, ReadFile(newer));
    };
    prepare();
    const Set olderSet = Visible(dir.path(), {kind.source});
    const long changes = CountFileChanges(splitOf(dir, {"--answers=yes"}), sources / "count");
    const Set newerSet = Visible(dir.path(), {kind.source});
    ASSERT_GT(changes, 10);
    ASSERT_NE(Names(olderSet), Names(newerSet));
    ASSERT_TRUE(Hidden(dir.path()).empty());

    Rng rng{2024};
    int restored = 0, replaced = 0;
    for (int run = 0; run < kRuns; ++run) {
      // Random points, and the last few (the older set's deletion).
      const long at = run < kRuns - 3 ? 1 + static_cast<long>(rng.Below(static_cast<size_t>(changes)))
                                      : changes - (kRuns - 1 - run);
      SCOPED_TRACE("killed at file change " + std::to_string(at) + " of " + std::to_string(changes));
      prepare();
      // Helper threads may order their writes otherwise from run to run:
      // a point near the end can fall past it.
      const int killed = KilledAt(splitOf(dir, {"--answers=yes"}), at).exitCode;
      ASSERT_TRUE(killed == 128 + SIGKILL || (killed == 0 && at > changes - 3)) << killed;
      const Set afterKill = Visible(dir.path(), {kind.source});

      CommandResult next = RunCommand(WithCli(splitOf(dir, {"--answers=no"})));
      EXPECT_EQ(next.exitCode, 1) << next.err;
      EXPECT_TRUE(Hidden(dir.path()).empty()) << ::testing::PrintToString(Hidden(dir.path()));
      const Set now = Visible(dir.path(), {kind.source});
      if (now == olderSet) {
        ++restored;
      } else {
        ++replaced;
        EXPECT_EQ(Names(now), Names(newerSet));
        EXPECT_TRUE(now == newerSet) << "the newer set is not whole";
      }
      // A partial set under the visible names is mended, and the job says so.
      const std::string first = dir / (std::string(kind.name) == "avi" ? "clip_0000.avi" : "x.bin.0000.seg");
      const bool restoredText = Contains(next.err, "tessaline-cli: warning: Restored the earlier set of " + first +
                                                       " that an interrupted job had set aside\n");
      const bool removedText = Contains(next.err, "tessaline-cli: warning: Removed the earlier set of " + first +
                                                      " that an interrupted job had already replaced\n");
      if (afterKill != olderSet && afterKill != newerSet) {
        EXPECT_TRUE(restoredText) << next.err;
      }
      if (restoredText) {
        EXPECT_TRUE(now == olderSet);
      }
      if (removedText) {
        EXPECT_TRUE(now == newerSet);
      }
      const bool parityText = Contains(next.err,
                                       "tessaline-cli: warning: Removed the hidden parity file that an "
                                       "interrupted split had left in " +
                                           (dir / "\n"));
      EXPECT_EQ(Contains(next.err, "warning:"), restoredText || removedText || parityText) << next.err;
    }
    std::printf("%s: the older set came back in %d of %d runs, the newer stood in %d\n", kind.name, restored, kRuns,
                replaced);
    EXPECT_GT(restored, 0);
  }
}

// A job held at its first file change (it holds its names by then) while
// others start on the same set: each of them refuses at once, since no
// person can wait for it; the held job then ends with its set whole.
TEST(Leftovers, SecondJobOnTheSameSetRefusesAndTheFirstStaysWhole) {
  IsolatedHome home;
  for (const SplitKind& kind : SplitKinds()) {
    SCOPED_TRACE(kind.name);
    const bool media = std::string(kind.name) == "avi";
    if (media && !HaveFfmpeg()) continue;
    TempDir dir;
    ASSERT_TRUE(kind.makeSource(dir / kind.source, true));
    // The settings exist first, so that the held job's first file change is its own.
    ASSERT_EQ(RunCommand(WithCli({dir / kind.source, "--size=100000", "--mode=raw", "-o", dir / "none"})).exitCode, 1);
    std::vector<std::string> split{dir / kind.source};
    split.insert(split.end(), kind.options.begin(), kind.options.end());
    split.insert(split.end(), "--answers=yes");
    std::vector<std::string> argv = WithCli(split);
    const pid_t held = SpawnDetached(argv, AtChangeEnv(1, AtChange::Stop));
    ASSERT_GT(held, 0);
    int status = 0;
    ASSERT_TRUE(WaitUntilHeld(held, &status));

    const std::string first = dir / (media ? "clip_0000.avi" : "x.bin.0000.seg");
    std::vector<std::vector<std::string>> others{split};
    ::mkdir((dir / "out").c_str(), 0755);
    if (!media) others.push_back({first, "--dest=" + (dir / "out")});  // a rebuild of the set
    for (const auto& other : others) {
      CommandResult r = RunCommand(WithCli(other));
      EXPECT_EQ(r.exitCode, 1) << r.err;
      EXPECT_TRUE(Contains(r.err, "tessaline-cli: question: Another job is writing these segments:\n" + first +
                                      "\n(answered: Cancel)\n"))
          << r.err;
    }

    LetGo(held);
    ASSERT_EQ(::waitpid(held, &status, 0), held);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(Hidden(dir.path()).empty()) << ::testing::PrintToString(Hidden(dir.path()));
    if (media) {
      for (const auto& name : ListDir(dir.path()))
        if (name != kind.source && name != "out") {
          EXPECT_EQ(Decode(dir / name).complaints, 0) << name;
        }
    } else {
      TempDir out;
      CommandResult rebuilt = RunCommand(WithCli({first, "--dest=" + out.path()}));
      EXPECT_EQ(rebuilt.exitCode, 0) << rebuilt.err;
      EXPECT_EQ(ReadFile(out / kind.source), ReadFile(dir / kind.source));
    }
  }
}

// A rebuild killed before its rename leaves its hidden temporary file
// beside the rebuilt file's name; the next rebuild of the set removes it,
// says so, and rebuilds.
TEST(Leftovers, KilledRebuildsTemporaryIsRemovedByTheNextRebuild) {
  IsolatedHome home;
  TempDir dir, out, count;
  const auto data = RandomBytes(12 << 20, 11);
  WriteFile(dir / "x.bin", data);
  ASSERT_EQ(RunCommand(WithCli({dir / "x.bin", "--size=2000", "--raid"})).exitCode, 0);
  const std::vector<std::string> rebuild{dir / "x.bin.0000.seg", "--dest=" + out.path(), "--answers=yes"};
  const long changes = CountFileChanges(rebuild, count / "n");
  ::unlink((out / "x.bin").c_str());
  ASSERT_GT(changes, 8);
  std::printf("a rebuild of 12 MiB makes %ld file changes\n", changes);
  // Every change up to the rename that would end it.
  int left = 0;
  for (long at = 1; at <= changes - 3; ++at) {
    SCOPED_TRACE(at);
    ASSERT_EQ(KilledAt(rebuild, at).exitCode, 128 + SIGKILL);
    const auto hidden = Hidden(out.path());
    ASSERT_LE(hidden.size(), 1u);
    left += static_cast<int>(hidden.size());
    CommandResult next = RunCommand(WithCli(rebuild));
    EXPECT_EQ(next.exitCode, 0) << next.err;
    EXPECT_EQ(Contains(next.err,
                       "tessaline-cli: warning: Removed the hidden temporary file that an interrupted "
                       "rebuild left beside " +
                           (out / "x.bin") + "\n"),
              hidden.size() == 1)
        << next.err;
    EXPECT_EQ(ListDir(out.path()), std::vector<std::string>{"x.bin"});
    EXPECT_TRUE(Hidden(dir.path()).empty()) << ::testing::PrintToString(Hidden(dir.path()));
    EXPECT_EQ(ReadFile(out / "x.bin"), data);
    ::unlink((out / "x.bin").c_str());
  }
  EXPECT_GT(left, static_cast<int>(changes) / 2);
}

}  // namespace
}  // namespace tess::testing
