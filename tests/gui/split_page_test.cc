// The Split page: sizes, units, modes and smart options, the size checks of
// the Split button, drops.
#include <gtest/gtest.h>

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QLineEdit>
#include <QMenu>
#include <QMimeData>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>
#include <QTest>
#include <QUrl>
#include <filesystem>

#include "app/core/pages.h"
#include "app/gui/drop_edit.h"
#include "app/gui/tab_rebuild.h"
#include "app/gui/tab_split.h"
#include "tests/gui/gui_test_util.h"

namespace tess::gui::testing {
namespace {

using tess::testing::TempDir;

// Picks a medium as a user would. The ASSERT leaves only this helper when the name is not in the
// list, so the calling test runs on with the old choice.
void ChooseQuickSelect(WindowFixture& f, const QString& text) {
  auto* combo = f.control<QComboBox>(IDC_QUICK_SELECT);
  int i = combo->findText(text);
  ASSERT_GE(i, 0) << text.toStdString();
  combo->setCurrentIndex(i);
  // Qt emits activated only for a choice made by the user, not for setCurrentIndex, so the signal
  // is sent by hand.
  emit combo->activated(i);
}

TEST(SplitPage, StartsOnCdSizeStandardModeWithSplitOnlyEnabled) {
  WindowFixture f;
  EXPECT_EQ(f.window().windowTitle(), QStringLiteral("Tessaline  v") + QString::fromStdString(f.job().versionText));
  EXPECT_FALSE(f.job().versionText.empty());
  EXPECT_EQ(f.window().sheet()->currentWidget(), f.window().splitPage());
  // The field shows the size the table gives for the medium, not the number in its name: 647 for
  // the 650MB CD-R.
  EXPECT_EQ(f.control<QLineEdit>(IDC_SIZE)->text(), "647");
  EXPECT_TRUE(f.control<QCheckBox>(IDC_MEGABYTES)->isChecked());
  EXPECT_FALSE(f.control<QCheckBox>(IDC_KILOBYTES)->isChecked());
  EXPECT_EQ(f.control<QComboBox>(IDC_QUICK_SELECT)->currentText(), "650MB CD-R");
  EXPECT_TRUE(f.control<QRadioButton>(IDC_STANDARD)->isChecked());
  // Standard is the mode at the start, and these two open up only once Smart is chosen.
  EXPECT_FALSE(f.control<QRadioButton>(IDC_PREVIEW)->isEnabled());
  EXPECT_FALSE(f.control<QRadioButton>(IDC_TWO_PASS)->isEnabled());
  EXPECT_TRUE(f.control<QPushButton>(IDC_SPLIT)->isEnabled());
  EXPECT_FALSE(f.control<QPushButton>(IDC_REBUILD)->isEnabled());
  // Tooltips come from the string table without the leading '&'.
  EXPECT_EQ(f.control<QPushButton>(IDC_SPLIT)->toolTip(), "Split the selected file");
  EXPECT_EQ(f.control<QPushButton>(IDC_CANCEL)->toolTip(), "Abort the current operation / Close the application");
}

TEST(SplitPage, QuickSelectSetsSizeAndUnit) {
  WindowFixture f;
  auto* combo = f.control<QComboBox>(IDC_QUICK_SELECT);
  // The loop below walks the table, so an extra entry in the combo box would go unnoticed without
  // this count.
  ASSERT_EQ(combo->count(), static_cast<int>(QuickSelectTable().size()));
  for (const QuickSelectEntry& e : QuickSelectTable()) {
    ChooseQuickSelect(f, e.name);
    EXPECT_EQ(f.control<QLineEdit>(IDC_SIZE)->text(), QString::number(e.size)) << e.name;
    EXPECT_EQ(f.control<QCheckBox>(IDC_MEGABYTES)->isChecked(), e.megabytes) << e.name;
    // Checking both boxes against the one flag shows that exactly one unit is ticked for each
    // medium.
    EXPECT_EQ(f.control<QCheckBox>(IDC_KILOBYTES)->isChecked(), !e.megabytes) << e.name;
  }
  // The loop compares the window with the table it is filled from; these fixed numbers catch a
  // wrong table row as well.
  ChooseQuickSelect(f, "1.44MB Floppy");
  EXPECT_EQ(f.control<QLineEdit>(IDC_SIZE)->text(), "1350");
  EXPECT_TRUE(f.control<QCheckBox>(IDC_KILOBYTES)->isChecked());
  ChooseQuickSelect(f, "4.7GB DVD");
  EXPECT_EQ(f.control<QLineEdit>(IDC_SIZE)->text(), "4580");
  EXPECT_TRUE(f.control<QCheckBox>(IDC_MEGABYTES)->isChecked());
}

TEST(SplitPage, QuickSelectShowsCustomForATypedSizeNoMediumHas) {
  WindowFixture f;
  auto* combo = f.control<QComboBox>(IDC_QUICK_SELECT);
  auto* size = f.control<QLineEdit>(IDC_SIZE);
  // Selecting first makes the typed digits replace the 647 already in the field instead of joining
  // it.
  size->selectAll();
  QTest::keyClicks(size, "1000");
  // An index of -1 means that no entry is current; Qt then shows the placeholder text in the
  // closed box.
  EXPECT_EQ(combo->currentIndex(), -1);
  EXPECT_EQ(combo->placeholderText(), "Custom");
  // Typed back to a medium's size, in its unit, the medium shows again.
  size->selectAll();
  // The keys arrive one by one, so the field passes through 7 and 70 before it holds 700.
  QTest::keyClicks(size, "700");
  EXPECT_EQ(combo->currentText(), "700MB CD-R");
  // The same number in the other unit is no medium.
  ClickButton(f.control<QCheckBox>(IDC_KILOBYTES));
  EXPECT_EQ(combo->currentIndex(), -1);
  size->selectAll();
  // Kilobytes is still ticked from the step above, and 1350 belongs to the floppy in that unit.
  QTest::keyClicks(size, "1350");
  EXPECT_EQ(combo->currentText(), "1.44MB Floppy");
}

// Two check boxes that behave like one switch: a click on either moves the tick to the other unit
// if the clicked one had it, so there is never a state with both or neither.
TEST(SplitPage, UnitBoxesAreAPair) {
  WindowFixture f;
  auto* mb = f.control<QCheckBox>(IDC_MEGABYTES);
  auto* kb = f.control<QCheckBox>(IDC_KILOBYTES);
  ClickButton(kb);
  EXPECT_TRUE(kb->isChecked());
  EXPECT_FALSE(mb->isChecked());
  ClickButton(kb);  // untick: Megabytes comes back
  EXPECT_FALSE(kb->isChecked());
  EXPECT_TRUE(mb->isChecked());
  // Megabytes has the tick again here, so this click takes it away and Kilobytes gets it.
  ClickButton(mb);
  EXPECT_TRUE(kb->isChecked());
  EXPECT_FALSE(mb->isChecked());
}

// Preview and Two pass are radio buttons that may both be off. Each step checks the buttons and
// also the option stored in the page data, since the two could drift apart.
TEST(SplitPage, SmartOptionsToggleAndRawClearsThem) {
  WindowFixture f;
  auto* smart = f.control<QRadioButton>(IDC_SMART);
  auto* preview = f.control<QRadioButton>(IDC_PREVIEW);
  auto* twoPass = f.control<QRadioButton>(IDC_TWO_PASS);
  ClickButton(smart);
  // Disabled buttons ignore clicks, so without these two the rest of the test would only report
  // follow-up failures.
  ASSERT_TRUE(preview->isEnabled());
  ASSERT_TRUE(twoPass->isEnabled());

  ClickButton(preview);
  EXPECT_TRUE(preview->isChecked());
  EXPECT_EQ(f.window().pages().split.smartOption, SmartOption::Preview);
  ClickButton(preview);  // a second click: neither
  EXPECT_FALSE(preview->isChecked());
  EXPECT_FALSE(twoPass->isChecked());
  EXPECT_EQ(f.window().pages().split.smartOption, SmartOption::None);

  // The second click above cleared Preview; it is set again so that Two pass has something to
  // exclude.
  ClickButton(preview);
  ClickButton(twoPass);  // excludes Preview
  EXPECT_FALSE(preview->isChecked());
  EXPECT_TRUE(twoPass->isChecked());
  EXPECT_EQ(f.window().pages().split.smartOption, SmartOption::TwoPass);

  // Two pass is still chosen here, so the change to Raw has an option to clear.
  ClickButton(f.control<QRadioButton>(IDC_RAW));
  EXPECT_EQ(f.window().pages().split.smartOption, SmartOption::None);
  EXPECT_EQ(f.window().pages().split.mode, SplitMode::Raw);
  EXPECT_FALSE(twoPass->isChecked());
  EXPECT_FALSE(preview->isEnabled());
  EXPECT_FALSE(twoPass->isEnabled());
}

// A size typed into the field and the Split button: what the user is told.
TEST(SplitPage, SizeFieldChecksOnSplit) {
  struct Case {
    const char* text;
    // True ticks Kilobytes before the split; false leaves the unit at Megabytes, as the window
    // starts.
    bool kilobytes;
    const char* message;
    QMessageBox::Icon icon;
  };
  // Numbers that are too small get the critical split error, while text that is no number in range
  // gets a warning. 12345678 has eight digits and so exceeds 9999999. A size of 1 KB is refused,
  // whereas 2 KB passes in SizeTwoKilobytesSplits.
  const Case cases[] = {
      {"1", true, "SPLIT ERROR:\n\nThe selected Segment Size is not valid.  ", QMessageBox::Critical},
      {"0", false, "SPLIT ERROR:\n\nThe selected Segment Size is not valid.  ", QMessageBox::Critical},
      {"12345678", false, "Please enter an integer between 0 and 9999999.", QMessageBox::Warning},
      {"", true, "Please enter a positive integer.", QMessageBox::Warning},
  };
  TempDir dir;
  // The source file exists, so the size is the only thing left to object to.
  tess::testing::WriteFile(dir / "a.bin", std::string(100, 'x'));
  for (const Case& c : cases) {
    // A new window and a new answerer for each case keep the unit, the text and the recorded
    // messages from carrying over.
    WindowFixture f;
    Answerer answerer;
    f.control<QLineEdit>(IDC_SPLIT_FILE)->setText(QString::fromStdString(dir / "a.bin"));
    if (c.kilobytes) ClickButton(f.control<QCheckBox>(IDC_KILOBYTES));
    f.control<QLineEdit>(IDC_SIZE)->setText(c.text);
    f.Click(IDC_SPLIT);
    ASSERT_EQ(answerer.seen().size(), 1u) << c.text;
    EXPECT_EQ(answerer.seen()[0].text.toStdString(), c.message) << c.text;
    EXPECT_EQ(answerer.seen()[0].icon, c.icon) << c.text;
    // A refused split must start nothing: the window is not busy, the start event is unset and the
    // button can be pressed again after a correction.
    EXPECT_FALSE(f.window().busy()) << c.text;
    EXPECT_FALSE(f.job().startEvent.IsSet()) << c.text;
    EXPECT_TRUE(f.control<QPushButton>(IDC_SPLIT)->isEnabled()) << c.text;
  }
}

// The size is left at its valid start value, so the empty file name alone causes the message.
TEST(SplitPage, MissingFileNameIsRefused) {
  WindowFixture f;
  Answerer answerer;
  f.Click(IDC_SPLIT);
  ASSERT_EQ(answerer.messageTexts(),
            QStringList{"SPLIT ERROR:\n\nPlease enter the name (and path) of the file to split"});
  EXPECT_FALSE(f.window().busy());
}

TEST(SplitPage, SizeTwoKilobytesSplits) {
  TempDir dir;
  // 5000 bytes are more than 2 KB, so the file really has to be cut.
  tess::testing::WriteFile(dir / "small.bin", tess::testing::RandomBytes(5000));
  WindowFixture f;
  Answerer answerer;
  f.control<QLineEdit>(IDC_SPLIT_FILE)->setText(QString::fromStdString(dir / "small.bin"));
  ClickButton(f.control<QCheckBox>(IDC_KILOBYTES));
  f.control<QLineEdit>(IDC_SIZE)->setText("2");
  f.Click(IDC_SPLIT);
  // Busy has to be read before WaitIdle, and the results below only after it.
  EXPECT_TRUE(f.window().busy());
  ASSERT_TRUE(f.WaitIdle());
  EXPECT_EQ(f.job().segmentSizeKB, 2u);
  // If the completion dialog did not come up, the messages that did are printed with the failure.
  EXPECT_EQ(answerer.count("CSplitCompleteDlg"), 1) << answerer.messageTexts().join("\n").toStdString();
  EXPECT_TRUE(tess::testing::PathExists(dir / "small.bin.0000.seg"));
}

// Drops of files, folders and links onto the three drop fields.
void Drop(QWidget* target, const QString& path) {
  QMimeData mime;
  mime.setUrls({QUrl::fromLocalFile(path)});
  QPoint at(5, 5);
  // The enter event must go first: QApplication remembers the widget that accepted it and delivers
  // the drop there. After a refused enter the drop reaches no one.
  QDragEnterEvent enter(at, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(target, &enter);
  QDropEvent drop(QPointF(at), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
  // sendEvent returns only after the event is handled and does not take ownership, so the events
  // can live on the stack and callers can check the field at once.
  QApplication::sendEvent(target, &drop);
}

TEST(DropEdit, FileFieldsTakeFilesAndFolderFieldTakesFolders) {
  TempDir dir;
  namespace fs = std::filesystem;
  const std::string file = dir / "movie.mpg";
  tess::testing::WriteFile(file, std::string(10, 'x'));
  fs::create_directory(dir / "folder");
  fs::create_symlink(file, dir / "link.mpg");
  fs::create_directory_symlink(dir / "folder", dir / "folderlink");
  // Nothing named gone is created, so this link leads nowhere.
  fs::create_symlink(dir / "gone", dir / "dangling");

  WindowFixture f;
  auto* fileEdit = f.control<QLineEdit>(IDC_SPLIT_FILE);
  auto* index = f.control<QLineEdit>(IDC_INDEX_FILE);
  auto* dest = f.control<QLineEdit>(IDC_REBUILD_DEST);

  Drop(fileEdit, QString::fromStdString(dir / "folder"));
  EXPECT_EQ(fileEdit->text(), "") << "a folder is refused on the file field";
  Drop(fileEdit, QString::fromStdString(dir / "dangling"));
  EXPECT_EQ(fileEdit->text(), "");
  Drop(fileEdit, QString::fromStdString(dir / "link.mpg"));
  // The expected path goes through canonical because resolving the link also resolves links higher
  // up, for instance in the temporary folder's own path.
  EXPECT_EQ(fileEdit->text().toStdString(), fs::canonical(file).string()) << "a link stands for its target";
  // The field is no longer empty, so this tells a drop that is ignored from one that clears the
  // text.
  Drop(fileEdit, QString::fromStdString(dir / "folder"));
  EXPECT_EQ(fileEdit->text().toStdString(), fs::canonical(file).string()) << "a refused drop keeps the text";

  Drop(index, QString::fromStdString(file));
  // A path that is not a link is kept as it was dropped, hence the comparison without canonical.
  EXPECT_EQ(index->text().toStdString(), file);

  Drop(dest, QString::fromStdString(file));
  EXPECT_EQ(dest->text(), "") << "a file is refused on the folder field";
  Drop(dest, QString::fromStdString(dir / "folder"));
  EXPECT_EQ(dest->text().toStdString(), dir / "folder");
  Drop(dest, QString::fromStdString(dir / "folderlink"));
  EXPECT_EQ(dest->text().toStdString(), fs::canonical(dir / "folder").string());
}

// Here the target is the page itself, not one of its fields, so the page has to choose the field.
TEST(DropEdit, DropsAnywhereOnAPageFillItsField) {
  TempDir dir;
  const std::string file = dir / "movie.mpg";
  tess::testing::WriteFile(file, std::string(10, 'x'));
  std::filesystem::create_directory(dir / "out");
  WindowFixture f;
  Drop(f.window().splitPage(), QString::fromStdString(file));
  EXPECT_EQ(f.control<QLineEdit>(IDC_SPLIT_FILE)->text().toStdString(), file);
  // The Rebuild page sorts them: a file is the index file, a folder the destination.
  Drop(f.window().rebuildPage(), QString::fromStdString(dir / "out"));
  EXPECT_EQ(f.control<QLineEdit>(IDC_REBUILD_DEST)->text().toStdString(), dir / "out");
  // The folder must not end up in both fields.
  EXPECT_EQ(f.control<QLineEdit>(IDC_INDEX_FILE)->text(), "");
  Drop(f.window().rebuildPage(), QString::fromStdString(file));
  EXPECT_EQ(f.control<QLineEdit>(IDC_INDEX_FILE)->text().toStdString(), file);
  // A folder is no file to split.
  Drop(f.window().splitPage(), QString::fromStdString(dir / "out"));
  EXPECT_EQ(f.control<QLineEdit>(IDC_SPLIT_FILE)->text().toStdString(), file);
}

TEST(SplitPage, RecentFilesInTheFileFieldsDropDown) {
  TempDir dir;
  WindowFixture f;
  Answerer answerer;
  // The cast is not checked at run time; it relies on this field being a CDropEdit, which is what
  // offers RecentMenu.
  auto* edit = static_cast<CDropEdit*>(f.control<QLineEdit>(IDC_SPLIT_FILE));
  // Even with no recent files the menu has one entry, which is disabled. value(0) on an empty list
  // would give a null pointer.
  EXPECT_FALSE(edit->RecentMenu()->actions().value(0)->isEnabled()) << "none yet";
  ClickButton(f.control<QCheckBox>(IDC_KILOBYTES));
  f.control<QLineEdit>(IDC_SIZE)->setText("16");
  // a.bin comes twice to show that a repeated file moves to the front without a second entry: a,
  // b, a gives the list a, b.
  for (const char* name : {"a.bin", "b.bin", "a.bin"}) {
    tess::testing::WriteFile(dir / name, std::string(20 * 1024, 'x'));
    edit->setText(QString::fromStdString(dir / name));
    f.Click(IDC_SPLIT);
    // Each split has to finish before the next round changes the field and clicks again.
    ASSERT_TRUE(f.WaitIdle());
  }
  QStringList shown;
  for (QAction* a : edit->RecentMenu()->actions()) shown << a->text();
  EXPECT_EQ(shown, (QStringList{QString::fromStdString(dir / "a.bin"), QString::fromStdString(dir / "b.bin")}));
  // The field still shows a.bin, so picking the second entry makes a visible change.
  edit->RecentMenu()->actions().at(1)->trigger();
  EXPECT_EQ(edit->text().toStdString(), dir / "b.bin");
  // Alt+Down opens it from the keyboard.
  QTest::keyClick(edit, Qt::Key_Down, Qt::AltModifier);
  EXPECT_TRUE(edit->RecentMenu()->isVisible());
  // The menu is closed again so that it is not left open when the window goes away.
  edit->RecentMenu()->hide();
}

}  // namespace
}  // namespace tess::gui::testing
