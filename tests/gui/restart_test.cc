// Options saved on the Options page are what the next start of the program
// shows: the settings file is read back by a new window.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QRadioButton>
#include <QTreeWidget>
#include <cstdlib>
#include <filesystem>

#include "app/gui/tab_options.h"
#include "tests/gui/gui_test_util.h"

namespace tess::gui::testing {
namespace {

std::string SettingsFile() { return std::string(std::getenv("XDG_CONFIG_HOME")) + "/tessaline/registry.ini"; }

TEST(OptionsPage, SavedChoicesComeBackAfterARestart) {
  // Each window lives on private settings: carry the file over to the next.
  std::vector<uint8_t> saved;
  {
    WindowFixture f;
    f.window().SetActivePage(ActivePage::Options);
    QTreeWidget* tree = f.window().optionsPage()->tree();
    tree->setCurrentItem(tree->topLevelItem(1));
    ClickButton(f.control<QCheckBox>(IDC_RAID));
    ClickButton(f.control<QCheckBox>(IDC_COMPRESS));
    tree->setCurrentItem(tree->topLevelItem(0));
    ClickButton(f.control<QRadioButton>(IDC_PROMPT_DIR));
    f.Click(IDC_SAVE);
    saved = tess::testing::ReadFile(SettingsFile());
  }
  WindowFixture g({}, DefaultRoutes(), [&] {
    std::filesystem::create_directories(std::filesystem::path(SettingsFile()).parent_path());
    tess::testing::WriteFile(SettingsFile(), saved);
  });
  g.window().SetActivePage(ActivePage::Options);
  QTreeWidget* tree = g.window().optionsPage()->tree();
  tree->setCurrentItem(tree->topLevelItem(0));
  EXPECT_TRUE(g.control<QRadioButton>(IDC_PROMPT_DIR)->isChecked());
  EXPECT_FALSE(g.control<QRadioButton>(IDC_SAME_DIR)->isChecked());
  tree->setCurrentItem(tree->topLevelItem(1));
  EXPECT_TRUE(g.control<QCheckBox>(IDC_RAID)->isChecked());
  EXPECT_TRUE(g.control<QCheckBox>(IDC_COMPRESS)->isChecked());
  EXPECT_TRUE(g.job().CreateRAIDSegments.set());
  EXPECT_TRUE(g.job().CompressSegments.set());
}

}  // namespace
}  // namespace tess::gui::testing
