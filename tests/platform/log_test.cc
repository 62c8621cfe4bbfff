/*
 * Pins the exact text of log lines, first as formatted strings and then as bytes in the file that
 * WriteLog appends to. Each file test gets its own home directory, so LogPath leads to a private
 * log. The last test makes the log impossible to open and watches a scripted front end for the
 * notice.
 */
#include "job/log.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "platform/paths.h"
#include "tests/support/scripted_frontend.h"
#include "tests/support/test_util.h"

namespace tess {
namespace {

// Stream buffer iterators copy the raw bytes, blank lines included, which formatted extraction
// would skip. A file that cannot be opened reads as an empty string.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(Log, LineLayouts) {
  // kLogNoValue leaves the text alone, and other values are added in decimal and hex. Negatives
  // appear as 64-bit two's complement, so -1 is sixteen F digits, and zero carries no 0X prefix.
  const std::pair<int64_t, const char*> rows[] = {
      {kLogNoValue, "Main: Alternate Output Path:  "},
      {1, "StdSplitOptions: Create RAID Segments [BOOL]:  1  -  0X1"},
      {255, "StdSplitOptions: Create RAID Segments [BOOL]:  255  -  0XFF"},
      {-1, "StdSplitOptions: Create RAID Segments [BOOL]:  -1  -  0XFFFFFFFFFFFFFFFF"},
      {0, "StdSplitOptions: Create RAID Segments [BOOL]:  0  -  0"},
      {INT64_MIN, "StdSplitOptions: Create RAID Segments [BOOL]:  -9223372036854775808  -  0X8000000000000000"},
  };
  for (const auto& [value, line] : rows) {
    const char* text =
        value == kLogNoValue ? "Main: Alternate Output Path:  " : "StdSplitOptions: Create RAID Segments [BOOL]";
    EXPECT_EQ(FormatLogLine(text, value), line);
  }
}

TEST(Log, AppendsOneLinePerCall) {
  testing::IsolatedHome home;
  WriteLog("\n\n***********\nMain: Input filename:  /v/a.mpg");
  WriteLog("SmartSplitFile: Input filesize [bytes]", 4096);
  WriteLog("Main: Alternate Output Path:  ");
  // WriteLog adds a line break after each text and keeps the breaks already in it. 4096 is 0X1000.
  EXPECT_EQ(ReadAll(LogPath()),
            "\n\n***********\nMain: Input filename:  /v/a.mpg\n"
            "SmartSplitFile: Input filesize [bytes]:  4096  -  0X1000\n"
            "Main: Alternate Output Path:  \n");
  DeleteLogFiles();
  EXPECT_FALSE(testing::PathExists(LogPath()));
}

TEST(Log, UnwritableLogShowsTheNoticeOnce) {
  testing::IsolatedHome home;
  // A regular file where the state directory should be: nothing can be created.
  testing::WriteFile(home.dir() / "blocker", "x");
  ::setenv("XDG_STATE_HOME", (home.dir() / "blocker").c_str(), 1);
  testing::ScriptedFrontEnd ui;
  SetLogNoticeFrontEnd(&ui);
  WriteLog("one", 1);
  WriteLog("two");
  // The registered pointer refers to a local object, so it is withdrawn before that object goes
  // out of scope.
  SetLogNoticeFrontEnd(nullptr);
  // Two writes fail but one notice is shown, so a broken log does not interrupt the user at each
  // line.
  ASSERT_EQ(ui.shown().size(), 1u);
  EXPECT_EQ(ui.shown()[0].text, "NOTICE:\n\nUnable to open application log file:   " + LogPath() +
                                    " \n\nProgram diagnostic output will not be available in the event a problem is "
                                    "encountered");
  EXPECT_EQ(ui.shown()[0].icon, Icon::Information);
}

}  // namespace
}  // namespace tess
