// What the desktop reads: the launcher, the AppStream entry and the index
// files' type pass their validators; the window program without a display.
#include <gtest/gtest.h>

#include <QFile>
#include <QString>
#include <algorithm>

#include "tests/gui/gui_test_util.h"

namespace tess::gui::testing {
namespace {

using tess::testing::TempDir;

// Runs outside programs and judges them by exit code and output. Have asks the shell for a tool
// first, so a machine without the validators skips those tests instead of failing them. The type
// test builds a MIME database in a temporary folder and reads the result back, while the display
// test starts the window program without a usable display.
bool Have(const std::string& tool) {
  return tess::testing::RunCommand({"sh", "-c", "command -v " + tool}, {}).exitCode == 0;
}

TEST(Desktop, LauncherAndAppStreamEntryValidate) {
  for (const char* tool : {"desktop-file-validate", "appstreamcli"})
    if (!Have(tool)) GTEST_SKIP() << tool << " is not installed";
  const std::string desktop = std::string(TESS_RESOURCES_DIR) + "/org.tessaline.Tessaline.desktop";
  auto d = tess::testing::RunCommand({"desktop-file-validate", desktop}, {});
  EXPECT_EQ(d.exitCode, 0) << d.out << d.err;
  // A validator can succeed and still print hints, so its output must be empty too.
  EXPECT_EQ(d.out + d.err, "");
  auto a = tess::testing::RunCommand({"appstreamcli", "validate", "--no-net", TESS_METAINFO_PATH}, {});
  EXPECT_EQ(a.exitCode, 0) << a.out << a.err;
  // The launcher takes the index files the entry says it provides.
  const auto bytes = tess::testing::ReadFile(desktop);
  const std::string launcher(bytes.begin(), bytes.end());
  EXPECT_NE(launcher.find("MimeType=application/x-tessaline-index;"), std::string::npos);
  EXPECT_NE(launcher.find("Exec=tessaline %f"), std::string::npos);
}

TEST(Desktop, IndexFilesHaveTheirOwnType) {
  if (!Have("update-mime-database")) GTEST_SKIP() << "shared-mime-info is not installed";
  TempDir dir;
  ASSERT_EQ(tess::testing::RunCommand({"mkdir", "-p", dir / "mime/packages"}, {}).exitCode, 0);
  ASSERT_TRUE(QFile::copy(QStringLiteral(TESS_RESOURCES_DIR "/tessaline-mime.xml"),
                          QString::fromStdString(dir / "mime/packages/tessaline.xml")));
  // Makes the temporary folder part of the search path; otherwise the tool would remark that its
  // database lies outside it.
  auto r = tess::testing::RunCommand({"update-mime-database", dir / "mime"}, {"XDG_DATA_DIRS=" + dir.path()});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const auto bytes = tess::testing::ReadFile(dir / "mime/globs2");
  const std::string globs(bytes.begin(), bytes.end());
  // A globs2 line reads weight:type:pattern, so starting at the colon accepts any weight.
  EXPECT_NE(globs.find(":application/x-tessaline-index:*.0000.seg"), std::string::npos) << globs;
}

TEST(Desktop, WithoutADisplayTheProgramSaysSoInOneLine) {
  // The test program's main sets QT_QPA_PLATFORM to offscreen when it is unset; removing it here
  // keeps it from the child, which could otherwise start without a display.
  auto r = tess::testing::RunCommand(
      {"env", "-u", "QT_QPA_PLATFORM", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", "timeout", "20", TESS_GUI_PATH}, {});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err,
            "tessaline: cannot open a window: no display (neither DISPLAY nor WAYLAND_DISPLAY is set); tessaline-cli "
            "runs the same jobs in a terminal\n");
  r = tess::testing::RunCommand(
      {"env", "-u", "QT_QPA_PLATFORM", "-u", "WAYLAND_DISPLAY", "DISPLAY=:97", "timeout", "20", TESS_GUI_PATH}, {});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("the display cannot be reached"), std::string::npos) << r.err;
  // A single line break means that nothing else added a line of its own.
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
}

}  // namespace
}  // namespace tess::gui::testing
