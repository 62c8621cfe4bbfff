#include "container/segment_splitter.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <map>

#include "app/core/job_record.h"
#include "container/raid_parity.h"
#include "container/segment_set.h"
#include "platform/file_util.h"
#include "tests/support/scripted_frontend.h"
#include "tests/support/test_util.h"

namespace tess {
namespace {

using testing::ReadFile;
using testing::ScriptedFrontEnd;
using testing::TempDir;
using testing::WriteFile;
using Bytes = std::vector<uint8_t>;

constexpr int64_t kMiB = 1048576;

std::string Err(int e) { return GetSystemErrorText(e); }

// One split job in its own directory.
struct SplitJob {
  TempDir dir;
  ScriptedFrontEnd ui;
  JobRecord job;
  std::string source;
  SplitJob() { job.ui = &ui; }
  ~SplitJob() { SetFaultHook(nullptr); }

  void MakeSource(const Bytes& data, const std::string& name = "movie.mpg") {
    source = dir / name;
    WriteFile(source, data);
  }
  std::string Name(int n) const { return BuildSegmentFileName(job, source, n); }
  void Options(bool compress, bool raid) {
    job.CompressSegments.value = compress;
    job.CreateRAIDSegments.value = raid;
  }
  // Runs the splitter; returns the number of segment files left.
  int Split(uint32_t kb, bool raw, SplitTuning tuning = SplitTuning()) {
    job.rawMode = raw;
    {
      CSegmentSplitter s(job);
      s.sourcePath = source;
      s.rawMode = raw;
      s.tuning = tuning;
      s.Split(kb);
    }
    return Count();
  }
  int Count() const {
    int n = 0;
    while (testing::PathExists(Name(n))) ++n;
    return n;
  }
  std::vector<Bytes> Files() const {
    std::vector<Bytes> out;
    for (int n = 0; testing::PathExists(Name(n)); ++n) out.push_back(ReadFile(Name(n)));
    return out;
  }
  // Nothing but the source is left in the directory.
  bool OnlySource() const { return testing::ListDir(dir.path()) == std::vector<std::string>{FileNamePart(source)}; }
};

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
  std::vector<size_t> lengths;
};

TEST(RawSplit, PiecesJoinBackToTheSourceInBothCopyPaths) {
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
      ASSERT_EQ(j.Split(c.kb, true, t), static_cast<int>(c.lengths.size())) << j.ui.Dump();
      auto files = j.Files();
      for (size_t i = 0; i < files.size(); ++i) EXPECT_EQ(files[i].size(), c.lengths[i]) << i;
      EXPECT_EQ(Join(files), data);
      EXPECT_TRUE(j.ui.messages().empty()) << j.ui.Dump();
      auto shown = j.ui.shown();
      ASSERT_FALSE(shown.empty());
      EXPECT_EQ(shown.back().kind, "SplitComplete");
      EXPECT_EQ(shown.back().count, static_cast<int>(c.lengths.size()));
      EXPECT_EQ(shown.back().text, j.dir / "movie_0000.mpg");
      auto progress = j.ui.GetProgress();
      EXPECT_EQ(progress.percentLine, "(100%)");
      EXPECT_EQ(progress.amountLine, std::to_string(c.size / 1024) + "  of  " + std::to_string(c.size / 1024) + " KB");
    }
  }
}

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
  j.job.rawMode = true;
  WriteFile(j.Name(0), std::string("keep me"));
  j.ui.answers = {};  // default answer: No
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
  EXPECT_EQ(j.ui.messages().size(), 2u);
}

TEST(RawSplit, AbortDuringTheThirdPieceDeletesEveryPiece) {
  for (bool raw : {true, false}) {
    SplitJob j;
    j.MakeSource(testing::RandomBytes(40000));
    j.job.rawMode = raw;
    std::string third = j.Name(2);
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
  int target;  // -1 source, else segment number
  int afterCalls;  // the first calls that pass
  std::string (*text)(const SplitJob&);
};

TEST(RawSplit, FailuresShowTheirTextAndLeaveNoPiece) {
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
      std::string path = c.target < 0 ? j.source : j.Name(c.target);
      int calls = 0;
      SetFaultHook([&](FileOp op, const std::string& p) {
        if (op != c.op || p != path) return 0;
        return ++calls > c.afterCalls ? EACCES : 0;
      });
      SplitTuning t;
      t.copyRange = copyRange;
      j.Split(2, true, t);
      SetFaultHook(nullptr);
      EXPECT_EQ(j.ui.messages(), std::vector<std::string>{c.text(j)});
      EXPECT_EQ(j.ui.shown()[0].icon, Icon::Error);
      EXPECT_TRUE(j.OnlySource());
    }
  }
}

}  // namespace
}  // namespace tess
