// The Rebuild page's handler as the window shows it, and the Options page.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QTest>
#include <QTreeWidget>
#include <cstdio>

#include "app/gui/dialogs.h"
#include "app/gui/preview_dlg.h"
#include "app/gui/qt_frontend.h"
#include "app/gui/tab_options.h"
#include "app/gui/tab_rebuild.h"
#include "job/options.h"
#include "tests/gui/gui_test_util.h"

namespace tess::gui::testing {
namespace {

using tess::testing::TempDir;

TEST(RebuildPage, SegmentNameRedirectsAndExistingOutputCanBeDeclined) {
  TempDir dir;
  // The file the set was made from is still there, so the output exists.
  tess::testing::WriteFile(dir / "movie.mpg", std::string(10, 'x'));
  WindowFixture f;
  Answerer answerer;
  // Answers are used up in the order the questions appear. No path is queued for the file dialog
  // that follows the No, which leads to the closing information box.
  answerer.buttons = {QMessageBox::Yes, QMessageBox::No};  // redirect, then do not overwrite
  f.window().SetActivePage(ActivePage::Rebuild);
  EXPECT_FALSE(f.control<QPushButton>(IDC_SPLIT)->isEnabled());
  EXPECT_TRUE(f.control<QPushButton>(IDC_REBUILD)->isEnabled());
  // Neither this segment nor its .0000.seg index is written to the folder, so the redirect has to
  // work from the name alone: .0003.seg becomes .0000.seg.
  const QString picked = QString::fromStdString(dir / "movie.mpg.0003.seg");
  f.control<QLineEdit>(IDC_INDEX_FILE)->setText(picked);
  f.Click(IDC_REBUILD);

  const auto& seen = answerer.seen();
  // The whole chain runs inside the click: redirect question, overwrite question, file dialog,
  // notice. The count is asserted because the checks below index up to seen[3].
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].text, "WARNING:\n\nThe selected file is not an Tessaline Segment Index file:   " + picked +
                              "   \n\nDo you want to automatically redirect to the correct Index File for these "
                              "segments?   ");
  EXPECT_EQ(seen[0].icon, QMessageBox::Warning);
  EXPECT_EQ(seen[0].buttons, QMessageBox::Yes | QMessageBox::No);
  EXPECT_EQ(seen[1].text,
            "A file with the same name as the reconstructed file\nalready exists in the Destination Directory.\n\n"
            "Do you want to overwrite this file?");
  // No is the default button, so pressing Enter without reading does not overwrite a file.
  EXPECT_EQ(seen[1].defaultButton, QMessageBox::No);
  EXPECT_EQ(seen[2].kind, "QFileDialog");
  EXPECT_EQ(seen[2].text, "Select Name for Reconstructed File");
  EXPECT_EQ(seen[3].text, "An alternate destination directory should be selected");
  EXPECT_EQ(seen[3].icon, QMessageBox::Information);

  // The redirected name stays in the field even though the rebuild was then given up.
  EXPECT_EQ(f.control<QLineEdit>(IDC_INDEX_FILE)->text().toStdString(), dir / "movie.mpg.0000.seg");
  EXPECT_FALSE(f.window().busy());
  // Declining has to end before the job is signalled. An event set here would mean that work had
  // begun despite the No.
  EXPECT_FALSE(f.job().startEvent.IsSet());
}

TEST(FileDialogs, TitlesFiltersAndChosenPaths) {
  TempDir dir;
  tess::testing::WriteFile(dir / "clip.avi", std::string(10, 'x'));
  tess::testing::WriteFile(dir / "clip.avi.0000.seg", std::string(10, 'x'));
  WindowFixture f;
  Answerer answerer;
  // Smart mode is chosen before browsing, and the dialog is then expected to offer the video
  // filter after the one for all files.
  ClickButton(f.control<QRadioButton>(IDC_SMART));
  answerer.paths = {QString::fromStdString(dir / "clip.avi")};
  f.Click(IDC_SPLIT_BROWSE);
  ASSERT_EQ(answerer.seen().size(), 1u);
  EXPECT_EQ(answerer.seen()[0].text, "Select File to Split");
  ASSERT_EQ(answerer.seen()[0].filters.size(), 2);
  EXPECT_EQ(answerer.seen()[0].filters[0], "All Files (*)");
  EXPECT_TRUE(answerer.seen()[0].filters[1].startsWith("Video Files (*.AVI *.MPG *.MPEG *.DVR-MS"));
  EXPECT_EQ(f.control<QLineEdit>(IDC_SPLIT_FILE)->text().toStdString(), dir / "clip.avi");

  f.window().SetActivePage(ActivePage::Rebuild);
  // One path for each of the two dialogs below, in click order: the index file first, then the
  // folder. The record of seen dialogs keeps growing, so these two are entries 1 and 2.
  answerer.paths = {QString::fromStdString(dir / "clip.avi.0000.seg"), QString::fromStdString(dir.path())};
  f.Click(IDC_INDEX_BROWSE);
  f.Click(IDC_GET_PATH);
  ASSERT_EQ(answerer.seen().size(), 3u);
  EXPECT_EQ(answerer.seen()[1].text, "Select Index Segment");
  // value(0) gives an empty string when the list has no filters, so a missing filter fails the
  // check instead of indexing out of range.
  EXPECT_TRUE(answerer.seen()[1].filters.value(0).startsWith("Tessaline Index Files (*.0000.seg"));
  EXPECT_EQ(answerer.seen()[2].text, "Select Directory Path for Rebuilt File");
  EXPECT_EQ(f.control<QLineEdit>(IDC_INDEX_FILE)->text().toStdString(), dir / "clip.avi.0000.seg");
  // The page adds the closing slash to the chosen folder, which the dialog returned without one.
  EXPECT_EQ(f.control<QLineEdit>(IDC_REBUILD_DEST)->text().toStdString(), dir.path() + "/");
}

TEST(FileDialogs, StartWhereTheUserIs) {
  TempDir a, b;
  tess::testing::WriteFile(a / "movie.bin", std::string(40 * 1024, 'x'));
  tess::testing::WriteFile(b / "other.bin", "y");
  WindowFixture f;
  Answerer answerer;
  // Nothing chosen yet and no file: the home folder, not the working one.
  f.Click(IDC_SPLIT_BROWSE);
  ASSERT_EQ(answerer.seen().size(), 1u);
  EXPECT_EQ(answerer.seen()[0].directory, QDir::homePath());
  // A file in the field: its folder.
  f.control<QLineEdit>(IDC_SPLIT_FILE)->setText(QString::fromStdString(a / "movie.bin"));
  // The dialog opens in folder a because of the field, but the file picked lies in b. That makes b
  // the last used folder, which the two Rebuild dialogs below must open in.
  answerer.paths = {QString::fromStdString(b / "other.bin")};
  f.Click(IDC_SPLIT_BROWSE);
  ASSERT_EQ(answerer.seen().size(), 2u);
  EXPECT_EQ(answerer.seen()[1].directory.toStdString(), a.path());
  // Then the folder last used, on every page.
  f.window().SetActivePage(ActivePage::Rebuild);
  f.Click(IDC_INDEX_BROWSE);
  f.Click(IDC_GET_PATH);
  ASSERT_EQ(answerer.seen().size(), 4u);
  EXPECT_EQ(answerer.seen()[2].directory.toStdString(), b.path());
  EXPECT_EQ(answerer.seen()[3].directory.toStdString(), b.path());

  // A split's destination prompt opens beside its source.
  f.window().SetActivePage(ActivePage::Split);
  // Set directly on the job, so that the split asks for its destination without a visit to the
  // Options page.
  f.job().PromptUserForDestination.value = 1;
  // The field held b/other.bin after the browse and b is still the last used folder. Going back to
  // a source in a lets the final check tell the two rules apart.
  f.control<QLineEdit>(IDC_SPLIT_FILE)->setText(QString::fromStdString(a / "movie.bin"));
  f.Click(IDC_SPLIT);
  // The split goes on after the click returns, so the dialogs are examined only once the window is
  // idle again.
  ASSERT_TRUE(f.WaitIdle());
  // At least five, because only the first dialog after the click matters here and others may
  // follow it.
  ASSERT_GE(answerer.seen().size(), 5u);
  EXPECT_EQ(answerer.seen()[4].kind, "QFileDialog");
  EXPECT_EQ(answerer.seen()[4].directory.toStdString(), a.path());
}

TEST(RebuildPage, VerifyShowsTheReportOfTheTerminalCheck) {
  TempDir dir;
  const std::string source = dir / "data.bin";
  tess::testing::WriteFile(source, tess::testing::RandomBytes(50 * 1024));
  // The set is made by the command line program with no parity option. It must reach at least
  // .0002.seg, which is removed further down.
  ASSERT_EQ(tess::testing::RunCommand({TESS_CLI_PATH, source, "--size=16", "-q"}, {}).exitCode, 0);
  WindowFixture f;
  f.window().rebuildPage()->setVerifyProgram(QStringLiteral(TESS_CLI_PATH));
  f.window().SetActivePage(ActivePage::Rebuild);
  Answerer answerer;
  QStringList reports, headings;
  // Texts are copied while the dialog exists, as its widgets cannot be relied on after it closes.
  // Both lists collect over the two verify runs, so the second report is reports[1].
  answerer.onDialog = [&](QWidget* w) {
    if (auto* text = w->findChild<QPlainTextEdit*>()) reports << text->toPlainText();
    for (auto* l : w->findChildren<QLabel*>()) headings << l->text();
  };
  const std::string index = source + ".0000.seg";
  f.control<QLineEdit>(IDC_INDEX_FILE)->setText(QString::fromStdString(index));
  f.Click(IDC_VERIFY);
  // Verifying runs another program and its report arrives later, so the test waits for the dialog
  // instead of checking straight after the click.
  ASSERT_TRUE(WaitFor([&] { return reports.size() == 1; }));
  // The same check run directly gives the expected text. Standard output comes first and standard
  // error after it, and the page has to join them in that order.
  const auto expected = tess::testing::RunCommand({TESS_CLI_PATH, index, "--verify"}, {});
  EXPECT_EQ(reports[0].toStdString(), expected.out + expected.err);
  EXPECT_TRUE(headings.contains("THE SET REBUILDS EXACTLY"));
  EXPECT_FALSE(f.window().busy()) << "no job ran";
  // A lost segment without parity: not sound.
  ASSERT_EQ(std::remove((source + ".0002.seg").c_str()), 0);
  // The first report is recorded while its dialog is still open. Waiting for the button to be
  // enabled again matters because a click on a disabled button starts nothing, and the wait for a
  // second report would then fail.
  ASSERT_TRUE(WaitFor([&] { return f.window().rebuildPage()->verifyButton()->isEnabled(); }));
  f.Click(IDC_VERIFY);
  ASSERT_TRUE(WaitFor([&] { return reports.size() == 2; }));
  EXPECT_TRUE(headings.contains("THE SET IS NOT SOUND"));
  EXPECT_NE(reports[1].indexOf("missing"), -1) << reports[1].toStdString();
}

TEST(RebuildPage, RefusedNames) {
  struct Case {
    const char* name;
    const char* message;
  };
  // "movie.mpg" has no segment number, so no redirect is offered and it is refused outright,
  // unlike movie.mpg.0003.seg in the test above. The empty name gets a message of its own.
  const Case cases[] = {
      {"movie.mpg", "REBUILD ERROR:\n\nThe Segment Index file must have the extension ( .0000.seg )"},
      {"", "REBUILD ERROR:\n\nPlease enter a name for the Tessaline Segment Index file ( *.0000.seg )"},
  };
  TempDir dir;
  for (const Case& c : cases) {
    // A fresh window and answerer for each case, so each refusal is seen[0] and nothing typed
    // earlier carries over.
    WindowFixture f;
    Answerer answerer;
    f.window().SetActivePage(ActivePage::Rebuild);
    // An empty name must leave the field truly empty. Joining it to the folder would give the
    // folder's path and test a different refusal.
    f.control<QLineEdit>(IDC_INDEX_FILE)->setText(*c.name ? QString::fromStdString(dir / c.name) : QString());
    f.Click(IDC_REBUILD);
    ASSERT_EQ(answerer.seen().size(), 1u) << c.name;
    EXPECT_EQ(answerer.seen()[0].text.toStdString(), c.message);
    EXPECT_EQ(answerer.seen()[0].icon, QMessageBox::Critical);
    EXPECT_FALSE(f.window().busy());
  }
}

TEST(OptionsPage, FirstShowSelectsGeneralAndTreeSwitchesPages) {
  WindowFixture f;
  CTabOptions* options = f.window().optionsPage();
  // No page is selected until the Options page is first shown. The events processed below let that
  // show take effect before the pointer is checked again.
  EXPECT_EQ(options->pageOnShow(), nullptr);
  f.window().SetActivePage(ActivePage::Options);
  QApplication::processEvents();
  ASSERT_NE(options->pageOnShow(), nullptr);
  EXPECT_TRUE(f.control<QRadioButton>(IDC_SAME_DIR)->isVisible());
  QTreeWidget* tree = options->tree();
  ASSERT_EQ(tree->topLevelItemCount(), 4);
  EXPECT_EQ(tree->topLevelItem(1)->text(0), "Std Split");
  // Selecting a tree item swaps the visible page: the item at index 2 brings up the IDC_DSHOW box
  // and hides the IDC_SAME_DIR button of the first page.
  tree->setCurrentItem(tree->topLevelItem(2));
  EXPECT_TRUE(f.control<QCheckBox>(IDC_DSHOW)->isVisible());
  EXPECT_FALSE(f.control<QRadioButton>(IDC_SAME_DIR)->isVisible());
  // Stored and shown, but nothing acts on it.
  EXPECT_FALSE(f.control<QCheckBox>(IDC_ZERO_CLOCK)->isEnabled());
  EXPECT_TRUE(f.control<QCheckBox>(IDC_DSHOW)->isChecked());
  // Both start buttons are enabled on the Options page.
  EXPECT_TRUE(f.control<QPushButton>(IDC_SPLIT)->isEnabled());
  EXPECT_TRUE(f.control<QPushButton>(IDC_REBUILD)->isEnabled());
}

TEST(OptionsPage, OptionsNothingReadsAreDisabledAndSayWhy) {
  WindowFixture f;
  for (int id : {IDC_DSHOW, IDC_ZERO_CLOCK}) {
    auto* box = f.control<QCheckBox>(id);
    EXPECT_FALSE(box->isEnabled()) << id;
    // The usual tooltip is kept as the beginning and the reason is added after it, so a disabled
    // option still explains what it is.
    EXPECT_TRUE(box->toolTip().startsWith(TooltipText(id))) << id;
    EXPECT_TRUE(box->toolTip().contains("Not used here")) << box->toolTip().toStdString();
  }
  // Still shown as stored.
  EXPECT_TRUE(f.control<QCheckBox>(IDC_DSHOW)->isChecked());
}

TEST(Dialogs, EveryDialogIsTitledTessaline) {
  WindowFixture f;
  // These dialogs live on the stack although the window is their parent. They are declared after
  // the fixture and so destroyed before it; the other way round, the window would delete them as
  // its children and they would be destroyed twice.
  CSplitCompleteDlg split(3, "a.0000.seg", &f.window());
  CRebuildCompleteDlg rebuilt(false, "a", &f.window());
  CRebuildCompleteDlg damaged(true, "a", &f.window());
  CSegmentErrorDlg missing("a.0001.seg", &f.window());
  ScanProgressDialog scan(&f.window());
  // The element type is spelled out because the pointers have different types, from which no
  // common list type can be deduced.
  for (QWidget* d : std::initializer_list<QWidget*>{&split, &rebuilt, &damaged, &missing, &scan})
    EXPECT_EQ(d->windowTitle(), "Tessaline") << d->metaObject()->className();
  auto box = BuildMessageBox("x", Buttons::Ok, Icon::Error, DefaultButton::First, &f.window());
  EXPECT_EQ(box->windowTitle(), "Tessaline");
}

TEST(OptionsPage, DvAviTypesExcludeEachOther) {
  WindowFixture f;
  f.window().SetActivePage(ActivePage::Options);
  f.window().optionsPage()->tree()->setCurrentItem(f.window().optionsPage()->tree()->topLevelItem(3));
  auto* type1 = f.control<QCheckBox>(IDC_TYPE1);
  auto* type2 = f.control<QCheckBox>(IDC_TYPE2);
  // Type 2 is switched on first so that the click on type 1 has something to clear. Each step
  // checks both the boxes and the job's flags, as the two must change together.
  ClickButton(type2);
  ClickButton(type1);
  EXPECT_TRUE(type1->isChecked());
  EXPECT_FALSE(type2->isChecked());
  EXPECT_TRUE(f.job().ForceToType1DVAVI_Format.set());
  EXPECT_FALSE(f.job().ForceToType2DVAVI_Format.set());
  ClickButton(type2);
  EXPECT_FALSE(type1->isChecked());
  EXPECT_TRUE(f.job().ForceToType2DVAVI_Format.set());
  EXPECT_FALSE(f.job().ForceToType1DVAVI_Format.set());
  ClickButton(type2);  // both may be clear
  EXPECT_FALSE(f.job().ForceToType1DVAVI_Format.set());
  EXPECT_FALSE(f.job().ForceToType2DVAVI_Format.set());
}

TEST(OptionsPage, SaveStoresAndDefaultsRestore) {
  WindowFixture f;
  f.window().SetActivePage(ActivePage::Options);
  QTreeWidget* tree = f.window().optionsPage()->tree();
  tree->setCurrentItem(tree->topLevelItem(1));
  ClickButton(f.control<QCheckBox>(IDC_RAID));
  tree->setCurrentItem(tree->topLevelItem(0));
  ClickButton(f.control<QRadioButton>(IDC_PROMPT_DIR));
  EXPECT_TRUE(f.job().CreateRAIDSegments.set()) << "a click takes effect at once";
  EXPECT_TRUE(f.job().PromptUserForDestination.set());
  {
    JobRecord stored;
    // Loading into a fresh record shows what is in the store, apart from the live job that the
    // clicks have already changed.
    LoadOptions(stored);
    EXPECT_FALSE(stored.CreateRAIDSegments.set()) << "not stored before Save";
  }
  f.Click(IDC_SAVE);
  {
    JobRecord stored;
    LoadOptions(stored);
    EXPECT_TRUE(stored.CreateRAIDSegments.set());
    EXPECT_TRUE(stored.PromptUserForDestination.set());
  }
  // Defaults resets the job and the controls and also writes the store: the record loaded at the
  // end has the RAID and prompt options clear again with no second Save.
  f.Click(IDC_DEFAULTS);
  EXPECT_FALSE(f.job().CreateRAIDSegments.set());
  EXPECT_FALSE(f.control<QRadioButton>(IDC_PROMPT_DIR)->isChecked());
  EXPECT_TRUE(f.control<QRadioButton>(IDC_SAME_DIR)->isChecked());
  tree->setCurrentItem(tree->topLevelItem(1));
  EXPECT_FALSE(f.control<QCheckBox>(IDC_RAID)->isChecked());
  JobRecord stored;
  LoadOptions(stored);
  EXPECT_FALSE(stored.CreateRAIDSegments.set());
  EXPECT_FALSE(stored.PromptUserForDestination.set());
  EXPECT_TRUE(stored.UseDefaultDshowOnPreview.set());
}

// The count of recovery segments beside the RAID option: used by the next
// split at once, stored with the other options, 1 again after Defaults.
TEST(OptionsPage, RecoverySegmentCountIsStoredWithTheOptions) {
  WindowFixture f;
  f.window().SetActivePage(ActivePage::Options);
  QTreeWidget* tree = f.window().optionsPage()->tree();
  tree->setCurrentItem(tree->topLevelItem(1));
  // The spin box is looked up by its object name, so renaming it in the page breaks this test.
  auto* count = f.window().findChild<QSpinBox*>(QStringLiteral("recoverySegments"));
  ASSERT_NE(count, nullptr);
  EXPECT_EQ(count->value(), 1);
  EXPECT_FALSE(count->isEnabled()) << "only with the RAID option";
  ClickButton(f.control<QCheckBox>(IDC_RAID));
  EXPECT_TRUE(count->isEnabled());
  count->setValue(4);
  EXPECT_EQ(f.job().recoverySegments, 4);
  // 16 is the upper limit, so 17 is cut down to it and not refused; the job goes from 4 to 16.
  count->setValue(17);
  EXPECT_EQ(f.job().recoverySegments, 16);
  f.Click(IDC_SAVE);
  {
    JobRecord stored;
    LoadOptions(stored);
    // Loading fills both the stored option and the plain count that the job uses, and they have to
    // agree.
    EXPECT_EQ(stored.RecoverySegments.value, 16u);
    EXPECT_EQ(stored.recoverySegments, 16);
  }
  f.Click(IDC_DEFAULTS);
  EXPECT_EQ(f.job().recoverySegments, 1);
  tree->setCurrentItem(tree->topLevelItem(1));
  EXPECT_EQ(count->value(), 1);
}

TEST(OptionsPage, CommandLineClearsRaidOnThePage) {
  // Starts from the default settings and changes just the RAID flag. Without a stored 1, the
  // checks for a cleared flag below would pass even if the command line cleared nothing.
  auto storeRaid = [] {
    WriteDefaultSettings();
    JobRecord seed;
    LoadOptions(seed);
    seed.CreateRAIDSegments.value = 1;
    SaveOptions(seed);
  };
  // Any command line turns the stored RAID choice off for its run.
  WindowFixture f({"/tmp/none.bin", "/SIZE=1440"}, DefaultRoutes(), storeRaid);
  f.window().SetActivePage(ActivePage::Options);
  f.window().optionsPage()->tree()->setCurrentItem(f.window().optionsPage()->tree()->topLevelItem(1));
  EXPECT_FALSE(f.control<QCheckBox>(IDC_RAID)->isChecked());
  EXPECT_FALSE(f.job().CreateRAIDSegments.set());
  // /SIZE=1440 fills the size field and leaves the kilobytes box ticked, so the number is taken as
  // 1440 KB.
  EXPECT_EQ(f.control<QLineEdit>(IDC_SIZE)->text(), "1440");
  EXPECT_TRUE(f.control<QCheckBox>(IDC_KILOBYTES)->isChecked());
  EXPECT_EQ(f.control<QLineEdit>(IDC_SPLIT_FILE)->text(), "/tmp/none.bin");
}

TEST(CommandLine, IndexFileOpensTheRebuildPage) {
  // The extension is matched without regard to case: .SEG still counts as an index file and opens
  // the Rebuild page, while the field keeps the path as it was typed.
  WindowFixture f({"/srv/movie.mpg.0000.SEG", "/DEST=/srv/out"});
  EXPECT_EQ(f.window().sheet()->currentWidget(), static_cast<QWidget*>(f.window().rebuildPage()));
  EXPECT_EQ(f.control<QLineEdit>(IDC_INDEX_FILE)->text(), "/srv/movie.mpg.0000.SEG");
  // As with a browsed folder, /srv/out gets its closing slash.
  EXPECT_EQ(f.control<QLineEdit>(IDC_REBUILD_DEST)->text(), "/srv/out/");
  EXPECT_TRUE(f.control<QPushButton>(IDC_REBUILD)->isEnabled());
  EXPECT_FALSE(f.control<QPushButton>(IDC_SPLIT)->isEnabled());
}

}  // namespace
}  // namespace tess::gui::testing
