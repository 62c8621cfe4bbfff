/*
 * Runs the worker's thread procedure on a real thread, with fake engines in the routes and a
 * scripted front end that answers its questions. A test fills in the Harness's job, routes and
 * answers, calls RunJob, and then looks at the recorded calls, messages and events. RunJob signals
 * the start event, waits for an end, aborts a worker that is idle again and joins it. Setup has to
 * come before RunJob, and the results are read after the join, when the worker no longer touches
 * them.
 */
#include "app/core/worker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "job/job_record.h"
#include "platform/file_util.h"
#include "platform/paths.h"
#include "tests/support/scripted_frontend.h"
#include "tests/support/test_util.h"

namespace tess {
namespace {

using testing::ScriptedFrontEnd;
using testing::TempDir;
using testing::WindowEvent;

// What a fake engine saw when the worker called it.
struct Call {
  std::string route;
  std::string sourcePath;
  // Copied at the time of the call, since the worker empties the job's destDir by the end of a job
  // and a later look would find nothing.
  std::string destDir;
  bool logEnabled = false;
  // Differs from logEnabled: the !Log! prefix sets both, while a smart split of most formats turns
  // the log on with this still false.
  bool logRequested = false;
};

// Must stay where it was built: job.ui points at its own ui, and the recorders hold its address.
struct Harness {
  JobRecord job;
  ScriptedFrontEnd ui;
  Routes routes;
  std::vector<Call> calls;
  // Atomic because the worker's thread sets it while the test's thread polls it. The plain
  // fatalCode is written by the worker and read after the join.
  std::atomic<bool> ended{false};
  int fatalCode = 0;  // the code the process would have ended with

  Harness() { job.ui = &ui; }

  // Gives back a fake engine that notes its arguments and the job's state, then fails, so nothing
  // is split. The route name is kept as a pointer and has to outlive the engine; string literals
  // do.
  auto Recorder(const char* route) {
    return [this, route](JobRecord& j, const std::string& source) {
      calls.push_back({route, source, j.destDir, j.logEnabled, j.logRequested});
      return Outcome::Of(OutcomeKind::Failed);
    };
  }

  bool HasEvent(WindowEvent m) const {
    for (auto p : ui.events())
      if (p == m) return true;
    return false;
  }

  // Signals one job and waits until the worker is idle again or has ended;
  // an idle worker is then told to end.
  void RunJob() {
    // The catch stands in for the process ending. An exception that left the thread's function
    // would call std::terminate and take the whole test program down.
    std::thread worker([this] {
      try {
        JobThreadProc(job, routes, ui);
      } catch (const testing::FatalExitCalled& e) {
        fatalCode = e.code;
      }
      // Placed after the try block so that it is set on a normal return and on a fatal exit alike.
      ended = true;
    });
    job.startEvent.Set();
    // Until the job is done, the worker shut down or its thread ended.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The wait is cut into 10 ms slices because a fatal exit may raise neither event and is
    // noticed through ended alone. After 20 seconds the loop gives up.
    while (!ended &&
           !ui.WaitForEvent({WindowEvent::JobFinished, WindowEvent::ShutDown}, std::chrono::milliseconds(10)) &&
           std::chrono::steady_clock::now() < deadline) {
    }
    // An attended job leaves the worker waiting for the next one, so it needs the abort, which
    // adds ShutDown after JobFinished. An unattended job has shut the worker down by itself and is
    // left alone.
    if (!ended && !HasEvent(WindowEvent::ShutDown)) job.abortEvent.Set();
    worker.join();
  }

  // Fills in the record without starting anything, so a test can still change fields before
  // RunJob.
  void SplitJob(const std::string& input, bool raw = true) {
    job.inputFile = input;
    job.jobIsSplit = true;
    job.rawMode = raw;
    job.segmentSizeKB = 1440;
  }
};

TEST(Worker, AbortWhileIdleShutsDown) {
  for (bool unattended : {false, true}) {
    Harness h;
    h.job.autoRun = unattended;
    std::thread worker([&] { JobThreadProc(h.job, h.routes, h.ui); });
    // No start event is signalled, so the abort reaches a worker that has had no job.
    h.job.abortEvent.Set();
    worker.join();
    EXPECT_EQ(h.ui.events(), std::vector<WindowEvent>{WindowEvent::ShutDown});
    // An unattended run that did no job counts as failed and gives 11, the same code as a failed
    // unattended job; an attended one gives 10.
    EXPECT_EQ(ShutdownExitCode(h.job), unattended ? 11 : 10);
  }
}

TEST(Worker, MissingRouteEndsTheJobWithAMessage) {
  testing::IsolatedHome home;
  TempDir dir;
  testing::WriteFile(dir / "f.bin", "data");
  struct Row {
    bool split, raw, smart;
    const char* what;
  };
  // The routes stay empty, so the message shows which one the worker picked. The third row has raw
  // and smart both set, and smart wins; without split the other two flags play no part in the
  // rebuild row.
  const Row rows[] = {{true, true, false, "Raw Mode Split"},
                      {true, false, false, "Standard Split"},
                      {true, true, true, "Video File Smart Split"},
                      {false, false, false, "Rebuild"}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    Harness h;
    h.SplitJob(dir / "f.bin", r.raw);
    h.job.jobIsSplit = r.split;
    h.job.smartSplit = r.smart;
    // An existing directory, so no question about the destination gets among the expected
    // messages. It also gives the check for an emptied destDir something to clear.
    h.job.destDir = dir.path() + "/";
    // Disabled beforehand, so that finding them enabled afterwards proves the worker did it.
    h.ui.SetStartButtonsEnabled(false);
    h.RunJob();
    EXPECT_EQ(h.ui.messages(), std::vector<std::string>{std::string("ERROR:\n\nThe ") + r.what +
                                                        " function is not available in this build."});
    EXPECT_EQ(h.ui.events(), (std::vector<WindowEvent>{WindowEvent::JobFinished, WindowEvent::ShutDown}));
    EXPECT_TRUE(h.ui.startButtonsEnabled());
    EXPECT_FALSE(h.job.jobRunning);
    EXPECT_TRUE(h.job.destDir.empty());
  }
}

TEST(Worker, UnattendedJobEndsTheWorker) {
  TempDir dir;
  testing::WriteFile(dir / "f.bin", "data");
  for (bool succeed : {true, false}) {
    Harness h;
    h.SplitJob(dir / "f.bin");
    h.job.autoRun = true;
    h.routes.segmentSplit = [&](JobRecord&, const std::string&) {
      return Outcome::Of(succeed ? OutcomeKind::Done : OutcomeKind::Failed);
    };
    h.RunJob();
    // One shutdown request, from the engine or else from the worker.
    EXPECT_EQ(h.ui.events(), std::vector<WindowEvent>{WindowEvent::ShutDown});
    EXPECT_EQ(ShutdownExitCode(h.job), succeed ? 10 : 11);
    EXPECT_EQ(h.ui.beeps().size(), succeed ? 1u : 0u);
  }
}

TEST(Worker, LogPrefixIsRemovedAndTurnsLoggingOn) {
  TempDir dir;
  testing::WriteFile(dir / "f.bin", "data");
  Harness h;
  h.routes.segmentSplit = h.Recorder("split");
  // With /tmp/a/f.bin as the file, the job gets !Log!/tmp/a/f.bin and the engine must see
  // /tmp/a/f.bin.
  h.SplitJob("!Log!" + (dir / "f.bin"));
  h.RunJob();
  ASSERT_EQ(h.calls.size(), 1u);
  EXPECT_EQ(h.calls[0].sourcePath, dir / "f.bin");
  EXPECT_TRUE(h.calls[0].logEnabled);
  EXPECT_TRUE(h.calls[0].logRequested);
}

TEST(Worker, CommandLineDestination) {
  TempDir dir, chosen;
  testing::WriteFile(dir / "f.bin", "data");
  const std::string missing = dir / "No/Such/";
  const std::string question =
      "ERROR:\n\nThe destination directory specified via the command line does not exist.\n\n" + missing +
      "\n\nDo you want to choose an alternate location to store the file segments?   \n\n";
  const std::string fallback = "WARNING:\n\nThe default destination directory will be used.  ";
  struct Row {
    const char* name;
    std::string dest;
    std::deque<Answer> answers;
    std::deque<std::optional<std::string>> folders;
    std::vector<std::string> messages;
    std::string destSeen;
  };
  // The engine runs in every row; the answers decide where it writes. No and a cancelled browser
  // both lead to the fallback warning and an empty destDir. A chosen folder comes without a
  // closing slash and reaches the engine with one.
  const std::vector<Row> rows = {
      {"existing directory", chosen.path() + "/", {}, {}, {}, chosen.path() + "/"},
      {"No", missing, {Answer::No}, {}, {question, fallback}, ""},
      {"Yes and a folder", missing, {Answer::Yes}, {chosen.path()}, {question}, chosen.path() + "/"},
      {"Yes, browser cancelled", missing, {Answer::Yes}, {std::nullopt}, {question, fallback}, ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    Harness h;
    h.routes.segmentSplit = h.Recorder("split");
    h.SplitJob(dir / "f.bin");
    h.job.destDir = r.dest;
    // The scripted replies have to be in place before the worker starts, as it asks from its own
    // thread.
    h.ui.answers = r.answers;
    h.ui.folders = r.folders;
    h.RunJob();
    EXPECT_EQ(h.ui.messages(), r.messages);
    ASSERT_EQ(h.calls.size(), 1u);
    EXPECT_EQ(h.calls[0].destDir, r.destSeen);
  }
}

TEST(Worker, PromptForDestinationOnlyWhenAttended) {
  TempDir dir, chosen;
  testing::WriteFile(dir / "f.bin", "data");
  for (bool unattended : {false, true}) {
    Harness h;
    h.routes.segmentSplit = [&](JobRecord& j, const std::string& s) {
      // The two log flags are left out and stay false; this test does not look at them.
      h.calls.push_back({"split", s, j.destDir});
      return Outcome::Of(unattended ? OutcomeKind::Done : OutcomeKind::Failed);
    };
    h.SplitJob(dir / "f.bin");
    h.job.autoRun = unattended;
    h.job.PromptUserForDestination.value = 1;
    // Scripted in both rounds, so the unattended round shows that the worker leaves the folder
    // unused, not that there was none to give.
    h.ui.folders = {chosen.path()};
    h.RunJob();
    ASSERT_EQ(h.calls.size(), 1u);
    EXPECT_EQ(h.calls[0].destDir, unattended ? "" : chosen.path() + "/");
    EXPECT_EQ(h.ui.shown().size(), unattended ? 0u : 1u);
  }
}

TEST(Worker, NotEnoughFreeSpace) {
  TempDir dir, other;
  // A sparse source larger than the free space of its volume.
  const std::string source = dir / "big.bin";
  { std::ofstream(source).put('x'); }
  const int64_t freeKB = GetFreeSpaceKB(dir.path());
  std::error_code ec;
  // The size is the free space plus 1024 * 1024 KB, in bytes: with 1000000 KB free the file claims
  // 2048576 KB. The margin of 1 GB keeps the source too large even if some space is freed during
  // the test.
  std::filesystem::resize_file(source, static_cast<uintmax_t>(freeKB + int64_t{1024} * 1024) * 1024, ec);
  // A file system may refuse a file of that size, and a negative count gives no free space to
  // exceed; neither says anything about the worker.
  if (ec || freeKB < 0) GTEST_SKIP() << "cannot make a sparse file larger than the free space";
  auto question = [](const std::string& d) {
    return "ERROR:\n\nThere is not enough free disk space within the following disk partition\nor directory path to "
           "hold the Tessaline file segments:\n\n" +
           d + "\n\nDo you want to choose an alternate location to store the file segments?   \n\n";
  };
  {  // No: nothing runs, nothing more is said.
    Harness h;
    h.routes.segmentSplit = h.Recorder("split");
    h.SplitJob(source);
    h.ui.answers = {Answer::No};
    h.RunJob();
    EXPECT_TRUE(h.calls.empty());
    // No destination was set, so the space is checked in the source's own directory, and the
    // question names that one.
    EXPECT_EQ(h.ui.messages(), std::vector<std::string>{question(dir.path() + "/")});
    EXPECT_TRUE(h.HasEvent(WindowEvent::JobFinished));
  }
  // Yes with another folder on the same volume: asked again about it.
  Harness h;
  h.routes.segmentSplit = h.Recorder("split");
  h.SplitJob(source);
  // The first Yes takes the other folder, which is too small as well. The second Yes meets a
  // cancelled browser, so the same folder is asked about again, and No ends the job: three
  // questions in all.
  h.ui.answers = {Answer::Yes, Answer::Yes, Answer::No};
  h.ui.folders = {other.path(), std::nullopt};
  h.RunJob();
  EXPECT_TRUE(h.calls.empty());
  EXPECT_EQ(h.ui.messages(), (std::vector<std::string>{question(dir.path() + "/"), question(other.path() + "/"),
                                                       question(other.path() + "/")}));
  EXPECT_TRUE(h.job.destDir.empty());
}

TEST(Worker, SmartSplitDispatchAndLogHeader) {
  // One home for all rows, so their jobs share one log and its start belongs to the first row.
  testing::IsolatedHome home;
  TempDir dir;
  testing::WriteFile(dir / "v.mpg", "data");
  const std::string mpeg2 =
      "WARNING:\n\nThe Video File Smart Split option can only be used to split MPEG-1 and AVI format files.\n"
      "MPEG-2 format files can only be split using the Standard or Raw Split modes.\n";
  const std::string asfNote =
      "The segments of this ASF or WMV file are written as AVI files and named with the extension .avi";
  const std::string editRefused =
      "ERROR:\n\nThe /EDITTIME and /EDITFRAME command line options do not support MPEG-1 format files.";
  struct Row {
    SourceFormat code;
    bool edit;
    const char* route;  // "" when none runs
    std::vector<std::string> messages;
    bool notTaken = false;  // the container route leaves the source
  };
  const std::vector<Row> rows = {
      {SourceFormat::kMpeg1Ps, false, "mpeg", {}},
      {SourceFormat::kMpeg1Ps, true, "", {editRefused}},
      // MPEG-2 program streams go to the container route; the warning
      // stays for what it does not take.
      {SourceFormat::kMpeg2Ps, false, "container", {}},
      {SourceFormat::kMpeg2Ps, true, "container", {mpeg2}, true},
      {SourceFormat::kAsf, true, "avi", {asfNote}},
      {SourceFormat::kDvrMs, false, "dvrms", {}},
      {SourceFormat::kUnknown, false, "avi", {}},
      {SourceFormat::kFatal, false, "", {}},
      {SourceFormat::kIsoMedia, false, "container", {}},
      {SourceFormat::kMatroska, true, "container", {}},
      {SourceFormat::kMpegTs, false, "container", {}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(int(r.code));
    Harness h;
    // The fake detection alone picks the engine; the file's content is just the word data.
    h.routes.querySourceFormat = [&](JobRecord&, const std::string&) { return r.code; };
    h.routes.mpegSmartSplit = h.Recorder("mpeg");
    h.routes.aviSmartSplit = [rec = h.Recorder("avi")](JobRecord& j, const std::string& p) {
      rec(j, p);
      return Outcome::Of(OutcomeKind::Failed);
    };
    h.routes.dvrmsSmartSplit = [rec = h.Recorder("dvrms")](JobRecord& j, const std::string& p) {
      rec(j, p);
      return Outcome::Of(OutcomeKind::Failed);
    };
    h.routes.containerSmartSplit = [rec = h.Recorder("container"), &r](JobRecord& j, const std::string& p) {
      rec(j, p);
      // NotTaken sends the worker on to the MPEG-2 warning, where Failed would end the job
      // quietly. The call is recorded first, so that row expects both a route and a message.
      return r.notTaken ? Outcome::NotTaken() : Outcome::Of(OutcomeKind::Failed);
    };
    h.SplitJob(dir / "v.mpg");
    h.job.smartSplit = true;
    h.job.editMode = r.edit;
    h.RunJob();
    EXPECT_EQ(h.ui.messages(), r.messages);
    // A failed detection ends the process.
    EXPECT_EQ(h.fatalCode, r.code == SourceFormat::kFatal ? 1 : 0);
    if (*r.route) {
      ASSERT_EQ(h.calls.size(), 1u);
      EXPECT_EQ(h.calls[0].route, r.route);
      EXPECT_FALSE(h.calls[0].logRequested);
      // Every engine here but the MPEG-1 one sees the log turned on, though no job asked for it.
      EXPECT_EQ(h.calls[0].logEnabled, r.code != SourceFormat::kMpeg1Ps);
    } else {
      EXPECT_TRUE(h.calls.empty());
    }
  }

  // The header of the first job, whatever logEnabled said.
  std::ifstream log(LogPath());
  std::string all((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  // The options all show 0, even Use Default DShow Components with its default of 1, because the
  // test loads no options into the record.
  const std::string header = "\n\n***********\nMain: Input filename:  " + (dir / "v.mpg") +
                             "\nMain: Tessaline Version:  \nMain: Alternate Output Path:  \n"
                             "GeneralOptions: Prompt User For Destination [BOOL]:  0  -  0\n"
                             "StdSplitOptions: Create RAID Segments [BOOL]:  0  -  0\n"
                             "StdSplitOptions: Compress Output Segments [BOOL]:  0  -  0\n"
                             "MPEGOptions: Use Default DShow Components [BOOL]:  0  -  0\n"
                             "MPEGOptions: Correct Invalid Audio Sync [BOOL]:  0  -  0\n"
                             "MPEGOptions: Zero File Segment Clock Refs [BOOL]:  0  -  0\n"
                             "DV-AVIOptions: Force Output to Type-1 Format [BOOL]:  0  -  0\n"
                             "DV-AVIOptions: Force Output to Type-2 Format [BOOL]:  0  -  0\n";
  EXPECT_EQ(all.substr(0, header.size()), header);
  // What the user is shown also goes to the log, here from a later row.
  EXPECT_NE(all.find(mpeg2 + "\n"), std::string::npos);
}

TEST(Worker, RebuildRouteGetsTheJob) {
  Harness h;
  std::string seen;
  // The rebuild engine gets no source path of its own, so both paths have to reach it in the
  // record.
  h.routes.rebuild = [&](JobRecord& j) {
    seen = j.rebuildBasePath + "|" + j.rebuildOutputPath;
    return Outcome::Of(OutcomeKind::Failed);
  };
  h.job.jobIsSplit = false;
  h.job.rebuildBasePath = "/s/m.mpg";
  h.job.rebuildOutputPath = "/o/m.mpg";
  h.RunJob();
  EXPECT_EQ(seen, "/s/m.mpg|/o/m.mpg");
  EXPECT_TRUE(h.ui.messages().empty());
}

TEST(CFileOpThread, EndsAnIdleWorkerOnDestruction) {
  JobRecord job;
  ScriptedFrontEnd ui;
  job.ui = &ui;
  {
    // Empty routes will do, because no job is started. The destructor has to stop the worker and
    // wait for it, or ShutDown might not be there yet when the events are compared.
    CFileOpThread thread(job, Routes(), ui);
    thread.Start();
  }
  EXPECT_EQ(ui.events(), std::vector<WindowEvent>{WindowEvent::ShutDown});
}

}  // namespace
}  // namespace tess
