/*
 * Checks the step between a start button and the worker: StartSplit and StartRebuild validate a
 * page, ask their questions, fill the job record and then set startEvent. CancelRequested does the
 * same for abortEvent. The scripted front end stands in for the user; its answers and file names
 * must be queued before the call and are used in order. Refusals are checked from both sides, by
 * the message shown and by the event staying unset.
 */
#include "app/core/requests.h"

#include <gtest/gtest.h>

#include "job/job_record.h"
#include "tests/support/scripted_frontend.h"
#include "tests/support/test_util.h"

namespace tess {
namespace {

using testing::ScriptedFrontEnd;
using testing::TempDir;

TEST(StartSplit, ChecksSizeAndNameThenSignals) {
  struct Row {
    uint32_t size;
    bool megabytes;
    const char* file;
    const char* message;  // nullptr: accepted
    // Compared only for accepted rows; in the refused ones the 0 is a filler.
    uint32_t sizeKB;
  };
  // A size of 1 KB is refused and 2 KB accepted, and megabytes count as 1000 KB, so 647 gives
  // 647000. Ten million fails the field's own range first and gets a different text. 4294968
  // passes that range, but times 1000 it is 704 above 2^32, so a wrapped product would look like a
  // valid 704 KB.
  const Row rows[] = {
      {1, false, "f", "SPLIT ERROR:\n\nThe selected Segment Size is not valid.  ", 0},
      {2, false, "f", nullptr, 2},
      {647, true, "f", nullptr, 647000},
      {2, false, "", "SPLIT ERROR:\n\nPlease enter the name (and path) of the file to split", 0},
      {10000000, false, "f", "Please enter an integer between 0 and 9999999.", 0},
      // 4294968 MB would wrap the 32-bit size in KB.
      {4294968, true, "f", "SPLIT ERROR:\n\nThe selected Segment Size is not valid.  ", 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.size);
    JobRecord job;
    ScriptedFrontEnd ui;
    SplitPage page;
    page.size = r.size;
    page.megabytes = r.megabytes;
    page.kilobytes = !r.megabytes;
    page.fileName = r.file;
    bool ok = StartSplit(job, page, ui);
    EXPECT_EQ(ok, r.message == nullptr);
    EXPECT_EQ(job.startEvent.IsSet(), ok);
    if (r.message) {
      EXPECT_EQ(ui.messages(), std::vector<std::string>{r.message});
      // After a refusal the user can correct the page and press start again; an accepted job keeps
      // the buttons disabled.
      EXPECT_TRUE(ui.startButtonsEnabled());
    } else {
      EXPECT_EQ(job.segmentSizeKB, r.sizeKB);
      EXPECT_TRUE(job.jobIsSplit);
      EXPECT_FALSE(ui.startButtonsEnabled());
    }
  }
}

TEST(StartSplit, ModeAndSmartOptionSetTheFlags) {
  struct Row {
    SplitMode mode;
    SmartOption option;
    bool smart, raw, preview, twoPass;
  };
  // Smart mode sets rawMode as well, so rawMode alone does not identify a raw split; smartSplit
  // has to be looked at too.
  const Row rows[] = {
      {SplitMode::Standard, SmartOption::None, false, false, false, false},
      {SplitMode::Smart, SmartOption::Preview, true, true, true, false},
      {SplitMode::Smart, SmartOption::TwoPass, true, true, false, true},
      {SplitMode::Raw, SmartOption::None, false, true, false, false},
  };
  for (const auto& r : rows) {
    JobRecord job;
    ScriptedFrontEnd ui;
    SplitPage page;
    page.fileName = "f";
    page.mode = r.mode;
    page.smartOption = r.option;
    ASSERT_TRUE(StartSplit(job, page, ui));
    EXPECT_EQ(job.smartSplit, r.smart);
    EXPECT_EQ(job.rawMode, r.raw);
    EXPECT_EQ(job.preview, r.preview);
    EXPECT_EQ(job.twoPass, r.twoPass);
  }
}

TEST(StartRebuild, RefusesNamesThatAreNotIndexFiles) {
  // An empty name gets its own message. The other two rows show that neither a plain file nor a
  // bare .seg ending is enough.
  const std::pair<const char*, const char*> rows[] = {
      {"", "REBUILD ERROR:\n\nPlease enter a name for the Tessaline Segment Index file ( *.0000.seg )"},
      {"/v/movie.mpg", "REBUILD ERROR:\n\nThe Segment Index file must have the extension ( .0000.seg )"},
      // Ends with .seg but names no member of a set: nothing to redirect to.
      {"/v/a.seg", "REBUILD ERROR:\n\nThe Segment Index file must have the extension ( .0000.seg )"},
  };
  for (const auto& [name, message] : rows) {
    JobRecord job;
    ScriptedFrontEnd ui;
    RebuildPage page;
    page.indexFile = name;
    EXPECT_FALSE(StartRebuild(job, page, ui));
    EXPECT_EQ(ui.messages(), std::vector<std::string>{message});
    EXPECT_FALSE(job.startEvent.IsSet());
  }
}

TEST(StartRebuild, RedirectsAnotherSegmentToTheIndexFile) {
  TempDir dir;
  const std::string picked = dir / "Movie.mpg.0003.seg";
  {
    JobRecord job;
    ScriptedFrontEnd ui;
    ui.answers = {Answer::No};
    RebuildPage page{picked, ""};
    EXPECT_FALSE(StartRebuild(job, page, ui));
    EXPECT_EQ(ui.messages().size(), 1u);
    // Declining the redirect leaves the name the user picked on the page.
    EXPECT_EQ(page.indexFile, picked);
  }
  JobRecord job;
  // Flags left over from an earlier split; an accepted rebuild has to clear them.
  job.rawMode = true;
  job.smartSplit = true;
  ScriptedFrontEnd ui;
  ui.answers = {Answer::Yes};
  RebuildPage page{picked, ""};
  ASSERT_TRUE(StartRebuild(job, page, ui));
  EXPECT_EQ(ui.messages().at(0),
            "WARNING:\n\nThe selected file is not an Tessaline Segment Index file:   " + picked +
                "   \n\nDo you want to automatically redirect to the correct Index File for these segments?   ");
  // The segment number 0003 becomes 0000 on the page. Removing ".0000.seg" gives the base path,
  // and with an empty destination the output goes next to the segments under that same name.
  EXPECT_EQ(page.indexFile, dir / "Movie.mpg.0000.seg");
  EXPECT_EQ(job.rebuildBasePath, dir / "Movie.mpg");
  EXPECT_EQ(job.rebuildOutputPath, dir / "Movie.mpg");
  EXPECT_FALSE(job.jobIsSplit);
  EXPECT_FALSE(job.rawMode);
  EXPECT_FALSE(job.smartSplit);
  EXPECT_TRUE(job.startEvent.IsSet());
}

TEST(StartRebuild, DestinationAndExistingOutput) {
  TempDir src, dest;
  // The original name itself ends like an index file. Only the last suffix may be removed, which
  // leaves "a.b.0000.SEG".
  const std::string index = src / "a.b.0000.SEG.0000.seg";
  testing::WriteFile(dest / "a.b.0000.SEG", "old");
  const std::string overwrite =
      "A file with the same name as the reconstructed file\nalready exists in the Destination Directory.\n\nDo "
      "you want to overwrite this file?";
  {  // Yes: the existing file is the output.
    JobRecord job;
    ScriptedFrontEnd ui;
    ui.answers = {Answer::Yes};
    // This destination has no trailing slash, while the next block adds one; both must be
    // accepted.
    RebuildPage page{index, dest.path()};
    ASSERT_TRUE(StartRebuild(job, page, ui));
    EXPECT_EQ(job.rebuildBasePath, src / "a.b.0000.SEG");
    EXPECT_EQ(job.rebuildOutputPath, dest / "a.b.0000.SEG");
    ASSERT_EQ(ui.shown().size(), 1u);
    EXPECT_EQ(ui.shown()[0].text, overwrite);
    // The second button is No, so the default answer does not overwrite a file.
    EXPECT_EQ(ui.shown()[0].def, DefaultButton::Second);
  }
  {  // The default (No), then a name from the save-as dialog.
    JobRecord job;
    ScriptedFrontEnd ui;
    // No answer is queued, so the overwrite question gets its default, No, and this name is used
    // next.
    ui.saveFiles = {dest / "other"};
    RebuildPage page{index, dest.path() + "/"};
    ASSERT_TRUE(StartRebuild(job, page, ui));
    EXPECT_EQ(job.rebuildOutputPath, dest / "other");
  }
  {  // No, then the save-as dialog cancelled.
    JobRecord job;
    ScriptedFrontEnd ui;
    // With neither an answer nor a file name queued, the question gets No and the save dialog
    // counts as cancelled.
    RebuildPage page{index, dest.path()};
    EXPECT_FALSE(StartRebuild(job, page, ui));
    EXPECT_TRUE(ui.ShowedMessage("An alternate destination directory should be selected"));
    EXPECT_FALSE(job.startEvent.IsSet());
  }
}

TEST(CancelRequested, AsksOnlyWhileAJobRuns) {
  {
    // With no job running there is nothing to confirm: the abort is signalled at once, without a
    // question.
    JobRecord job;
    ScriptedFrontEnd ui;
    EXPECT_TRUE(CancelRequested(job, ui));
    EXPECT_TRUE(ui.messages().empty());
    EXPECT_TRUE(job.abortEvent.IsSet());
  }
  JobRecord job;
  job.jobRunning = true;
  ScriptedFrontEnd ui;
  // One answer for each of the two calls below. The No must leave abortEvent unset, so that the
  // running job goes on.
  ui.answers = {Answer::No, Answer::Yes};
  EXPECT_FALSE(CancelRequested(job, ui));
  EXPECT_FALSE(job.abortEvent.IsSet());
  EXPECT_TRUE(CancelRequested(job, ui));
  EXPECT_TRUE(job.abortEvent.IsSet());
  EXPECT_EQ(ui.shown()[0].text, "Abort Process?");
  EXPECT_EQ(ui.shown()[0].icon, Icon::Question);
}

}  // namespace
}  // namespace tess
