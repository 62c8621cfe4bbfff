/*
 * Checks how command-line arguments become job settings, page fields and a posted button click.
 * Most rules sit in one table whose cases each run ProcessCommandLine on fresh state and then
 * inspect the result. Separate tests cover an empty command line, the splitting of arguments into
 * slots and the quick-select sizes. A scripted front end records window events, so that warnings
 * and hiding can be checked without a window.
 */
#include "app/core/command_line.h"

#include <gtest/gtest.h>

#include <functional>

#include "job/job_record.h"
#include "tests/support/scripted_frontend.h"

namespace tess {
namespace {

using testing::ScriptedFrontEnd;
using testing::WindowEvent;

// Holds everything one run can change. ui is kept with the rest so that its recorded events can
// still be read after the call.
struct Outcome {
  JobRecord job;
  PageState pages;
  ScriptedFrontEnd ui;
  PostedClick click = PostedClick::None;
};

// args leaves out the program name: the first entry is already the file or an option. check runs
// after the call and gets the whole Outcome.
struct Case {
  const char* name;
  std::vector<std::string> args;
  std::function<void(Outcome&)> check;
};

// Looks for the event anywhere in the record; its position and how often it occurred do not
// matter.
bool HadEvent(const Outcome& o, WindowEvent m) {
  for (auto p : o.ui.events())
    if (p == m) return true;
  return false;
}

TEST(ProcessCommandLine, EdgeCases) {
  const std::vector<Case> cases = {
      {"size of four digits is kilobytes",
       {"f.bin", "/SIZE=1440"},
       [](Outcome& o) {
         // The unit follows from how many characters the value has, not from its size. Both flags
         // are checked because they are separate fields that must not be set together.
         EXPECT_EQ(o.pages.split.size, 1440u);
         EXPECT_TRUE(o.pages.split.kilobytes);
         EXPECT_FALSE(o.pages.split.megabytes);
       }},
      {"size of seven characters is kilobytes",
       {"f.bin", "/SIZE=0001440"},
       [](Outcome& o) {
         // Seven characters is the longest value still read as kilobytes; the leading zeros count
         // towards the length.
         EXPECT_EQ(o.pages.split.size, 1440u);
         EXPECT_TRUE(o.pages.split.kilobytes);
       }},
      {"size of eight characters is megabytes",
       {"f.bin", "/SIZE=00001440"},
       [](Outcome& o) {
         // One more zero turns the same 1440 into megabytes: it is divided by 1000 and the
         // remainder dropped, giving 1. The next case shows that the divisor is not 1024, since
         // 12345678 becomes 12345.
         EXPECT_EQ(o.pages.split.size, 1u);
         EXPECT_TRUE(o.pages.split.megabytes);
         EXPECT_FALSE(o.pages.split.kilobytes);
       }},
      {"eight digits drop the remainder",
       {"f.bin", "/SIZE=12345678"},
       [](Outcome& o) { EXPECT_EQ(o.pages.split.size, 12345u); }},
      {"size without digits is zero", {"f.bin", "/SIZE=abc"}, [](Outcome& o) { EXPECT_EQ(o.pages.split.size, 0u); }},
      {"negative size is out of the field's range",
       {"f.bin", "/SIZE=-5"},
       [](Outcome& o) { EXPECT_GT(o.pages.split.size, 9999999u); }},
      {"spaces in key and value, any case",
       {"f.bin", "/mode = vid"},
       [](Outcome& o) { EXPECT_EQ(o.pages.split.mode, SplitMode::Smart); }},
      {"POSIX spelling",
       {"f.bin", "--mode=raw", "--size=1440"},
       [](Outcome& o) {
         // Two hyphens introduce an option just as a slash does, and lower-case keys and values
         // are accepted.
         EXPECT_EQ(o.pages.split.mode, SplitMode::Raw);
         EXPECT_EQ(o.pages.split.size, 1440u);
       }},
      {"unknown mode leaves the mode",
       {"f.bin", "/MODE=XYZ"},
       [](Outcome& o) { EXPECT_EQ(o.pages.split.mode, SplitMode::Standard); }},
      {"tenth option ignored",
       {"f.bin", "/RAID", "/AUTO", "/AUTO", "/AUTO", "/AUTO", "/AUTO", "/AUTO", "/AUTO", "/AUTO", "/COMP"},
       [](Outcome& o) {
         // RAID is the first option and the eight AUTOs fill places two to nine, so COMP is the
         // tenth. Its flag was 1 before the call, so 0 here shows that it was cleared and not set
         // again.
         EXPECT_EQ(o.job.CreateRAIDSegments.value, 1u);
         EXPECT_EQ(o.job.CompressSegments.value, 0u);
       }},
      {"name with spaces arrives whole",
       {"/home/u/My Videos/a b.mpg", "/AUTO"},
       [](Outcome& o) {
         EXPECT_EQ(o.pages.split.fileName, "/home/u/My Videos/a b.mpg");
         EXPECT_EQ(o.click, PostedClick::Split);
       }},
      {"quotes passed on around a name are removed",
       {"\"/x/a b.mpg\""},
       [](Outcome& o) { EXPECT_EQ(o.pages.split.fileName, "/x/a b.mpg"); }},
      {"a path is a name, not an option",
       {"/tmp/raid.bin", "/RAID"},
       [](Outcome& o) {
         // Both arguments start with a slash. The path stays the file name although it contains
         // the word raid, and only the second one sets the flag.
         EXPECT_EQ(o.pages.split.fileName, "/tmp/raid.bin");
         EXPECT_EQ(o.job.CreateRAIDSegments.value, 1u);
       }},
      {"index file in any case chooses rebuild, DEST moves to its page",
       {"/d/Movie.mpg.0000.SeG", "/AUTO", "/DEST=/Out/Dir"},
       [](Outcome& o) {
         // The ending .SeG is matched without regard to case, while the stored name keeps its
         // spelling. DEST then belongs to the rebuild page, gains a closing slash and leaves the
         // job's own destination empty.
         EXPECT_EQ(o.pages.active, ActivePage::Rebuild);
         EXPECT_EQ(o.pages.rebuild.indexFile, "/d/Movie.mpg.0000.SeG");
         EXPECT_EQ(o.pages.rebuild.destination, "/Out/Dir/");
         EXPECT_TRUE(o.job.destDir.empty());
         EXPECT_TRUE(o.pages.split.fileName.empty());
         EXPECT_EQ(o.click, PostedClick::Rebuild);
       }},
      {"options without a value ignore one",
       {"f.bin", "/RAID=0", "/COMP=no", "/AUTO=0"},
       [](Outcome& o) {
         // The presence of the key is what counts, so even =0 and =no switch the option on.
         EXPECT_EQ(o.job.CreateRAIDSegments.value, 1u);
         EXPECT_EQ(o.job.CompressSegments.value, 1u);
         EXPECT_TRUE(o.job.autoRun);
       }},
      {"any command line clears RAID and compression",
       {"f.bin"},
       [](Outcome& o) {
         // Both flags were 1 before the call, so a bare file name is enough to clear them.
         // NoArgumentsKeepTheStoredOptions covers the opposite case.
         EXPECT_EQ(o.job.CreateRAIDSegments.value, 0u);
         EXPECT_EQ(o.job.CompressSegments.value, 0u);
         EXPECT_EQ(o.click, PostedClick::None);
       }},
      {"a line starting with an option has no name",
       {"/MODE=RAW", "/AUTO"},
       [](Outcome& o) {
         EXPECT_TRUE(o.pages.split.fileName.empty());
         // The click is posted even though no file name was given.
         EXPECT_EQ(o.click, PostedClick::Split);
       }},
      {"DEST keeps its case and gets a slash; outer spaces dropped",
       {"f.bin", "/DEST=  /Tmp/My Out  "},
       [](Outcome& o) { EXPECT_EQ(o.job.destDir, "/Tmp/My Out/"); }},
      {"empty DEST is ignored", {"f.bin", "/DEST="}, [](Outcome& o) { EXPECT_TRUE(o.job.destDir.empty()); }},
      {"QUIET alone runs unattended and hides the window",
       {"f.bin", "/QUIET"},
       [](Outcome& o) {
         // QUIET brings the effect of AUTO with it: autoRun is set and the Split click is posted
         // without a separate option.
         EXPECT_TRUE(o.job.autoRun);
         EXPECT_TRUE(HadEvent(o, WindowEvent::HideWindow));
         EXPECT_EQ(o.click, PostedClick::Split);
       }},
      {"EDITTIME with a fraction",
       {"f.avi", "/EDITTIME=10,20.5"},
       [](Outcome& o) {
         EXPECT_TRUE(o.job.editMode);
         EXPECT_FALSE(o.job.editByFrame);
         EXPECT_DOUBLE_EQ(o.job.clipStart, 10.0);
         EXPECT_DOUBLE_EQ(o.job.clipStop, 20.5);
       }},
      {"EDITFRAME with a hyphen",
       {"f.avi", "--editframe=100-250"},
       [](Outcome& o) {
         // A hyphen separates the two numbers here, where the case before uses a comma. Frames and
         // seconds share the clip fields, and editByFrame tells which they are.
         EXPECT_TRUE(o.job.editMode);
         EXPECT_TRUE(o.job.editByFrame);
         EXPECT_DOUBLE_EQ(o.job.clipStop, 250.0);
       }},
      {"illegal EDITTIME is refused with the warning",
       {"f.avi", "/EDITTIME=1O,20"},
       [](Outcome& o) {
         // The value has the letter O in place of a zero. One bad digit refuses the whole option,
         // so edit mode stays off.
         EXPECT_FALSE(o.job.editMode);
         EXPECT_TRUE(HadEvent(o, WindowEvent::EditOptionInvalid));
       }},
      {"EDITTIME stop before start is refused",
       {"f.avi", "/EDITTIME=20,10"},
       [](Outcome& o) {
         EXPECT_FALSE(o.job.editMode);
         EXPECT_TRUE(HadEvent(o, WindowEvent::EditOptionInvalid));
       }},
      {"log prefix stays on the name",
       {"!LOG!/v/movie.mpg"},
       [](Outcome& o) { EXPECT_EQ(o.pages.split.fileName, "!LOG!/v/movie.mpg"); }},
      {"unknown POSIX key is not an option nor the name",
       {"f.bin", "--foo=1"},
       [](Outcome& o) { EXPECT_EQ(o.pages.split.fileName, "f.bin"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o;
    // Set to 1 so that a case can tell a cleared flag from one that was never touched.
    o.job.CreateRAIDSegments.value = 1;
    o.job.CompressSegments.value = 1;
    o.job.commandLine = c.args;
    o.click = ProcessCommandLine(o.job, o.pages, o.ui);
    c.check(o);
    // Holds for each case, including the one whose mode option selects Smart: the mode alone picks
    // no smart option.
    EXPECT_EQ(o.pages.split.smartOption, SmartOption::None);
  }
}

// With no arguments the RAID flag keeps its 1, and the page keeps its defaults of 647 megabytes in
// Standard mode.
TEST(ProcessCommandLine, NoArgumentsKeepTheStoredOptions) {
  JobRecord job;
  PageState pages;
  ScriptedFrontEnd ui;
  job.CreateRAIDSegments.value = 1;
  EXPECT_EQ(ProcessCommandLine(job, pages, ui), PostedClick::None);
  EXPECT_EQ(job.CreateRAIDSegments.value, 1u);
  EXPECT_EQ(pages.split.size, 647u);
  EXPECT_TRUE(pages.split.megabytes);
  EXPECT_EQ(pages.split.mode, SplitMode::Standard);
}

// Slot 0 is kept for the name and options follow from slot 1, although an option comes first here.
// The second bare word is dropped without using a slot. Prefixes are removed, a doubled slash
// included, and the letter case is kept.
TEST(SplitCommandLine, FillsSlotsInOrder) {
  auto slots = SplitCommandLine({"//SIZE=5", "name", "other", "--Mode=RAW"});
  EXPECT_EQ(slots[0], "name");
  EXPECT_EQ(slots[1], "SIZE=5");
  EXPECT_EQ(slots[2], "Mode=RAW");
  EXPECT_TRUE(slots[3].empty());
}

// The choices run on one page in turn, so the second must also switch the unit from kilobytes back
// to megabytes. ASSERT stops the test if a label is not found, as the checks after it would then
// mean nothing.
TEST(QuickSelect, SetsSizeAndUnit) {
  SplitPage page;
  ASSERT_TRUE(ApplyQuickSelect(page, "1.44MB Floppy"));
  EXPECT_EQ(page.size, 1350u);
  EXPECT_TRUE(page.kilobytes);
  EXPECT_FALSE(page.megabytes);
  ASSERT_TRUE(ApplyQuickSelect(page, "4.7GB DVD"));
  EXPECT_EQ(page.size, 4580u);
  EXPECT_TRUE(page.megabytes);
  // An unknown label returns false and leaves the previous size in place.
  EXPECT_FALSE(ApplyQuickSelect(page, "Blu-ray"));
  EXPECT_EQ(page.size, 4580u);
  // Adding or removing a quick-select entry means changing this count.
  EXPECT_EQ(QuickSelectTable().size(), 9u);
}

}  // namespace
}  // namespace tess
