// The window by keyboard and screen reader: a mnemonic on every button, tab
// and group, none used twice where they are on show together; labels as
// buddies; accessible names and descriptions; Enter starts the page's job;
// the focus after a job.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QMap>
#include <QSignalSpy>
#include <QTabWidget>
#include <QTest>
#include <QTreeWidget>

#include "app/gui/tab_options.h"
#include "app/gui/tab_rebuild.h"
#include "app/gui/tab_split.h"
#include "tests/gui/gui_test_util.h"

namespace tess::gui::testing {
namespace {

using tess::testing::TempDir;

// Each mnemonic text on show in root (buttons, groups, tabs, buddy labels)
// by its key; a text without a mnemonic under the key "".
QMap<QString, QStringList> Mnemonics(QWidget* root) {
  QMap<QString, QStringList> out;
  auto add = [&](const QString& text) {
    if (text.trimmed().isEmpty()) return;
    out[QKeySequence::mnemonic(text).toString()] << text;
  };
  for (auto* b : root->findChildren<QAbstractButton*>())
    if (b->isVisibleTo(root) && !b->text().isEmpty() && !qobject_cast<QTabWidget*>(b->parentWidget())) add(b->text());
  for (auto* g : root->findChildren<QGroupBox*>())
    if (g->isVisibleTo(root)) add(g->title());
  for (auto* t : root->findChildren<QTabWidget*>())
    if (t->isVisibleTo(root))
      for (int i = 0; i < t->count(); ++i) add(t->tabText(i));
  for (auto* l : root->findChildren<QLabel*>())
    if (l->isVisibleTo(root) && l->buddy() && l->buddy()->focusPolicy() != Qt::NoFocus) add(l->text());
  return out;
}

void ExpectMnemonicsUnique(QWidget* root, const char* where) {
  const QMap<QString, QStringList> m = Mnemonics(root);
  ASSERT_FALSE(m.isEmpty()) << where;
  for (auto it = m.begin(); it != m.end(); ++it) {
    EXPECT_FALSE(it.key().isEmpty()) << where << ": no mnemonic on " << it.value().join(", ").toStdString();
    EXPECT_EQ(it.value().size(), 1) << where << ": " << it.key().toStdString() << " on "
                                    << it.value().join(", ").toStdString();
  }
}

// Every field the keyboard can reach is named by a label that leads to it,
// and every control with a tooltip reads it as its description.
void ExpectFieldsNamed(QWidget* root, const char* where) {
  QList<QWidget*> buddies;
  for (auto* l : root->findChildren<QLabel*>())
    if (l->buddy()) buddies << l->buddy();
  for (QWidget* w : root->findChildren<QWidget*>()) {
    const int id = ControlIdOf(w);
    if (id == 0) continue;
    if (!w->toolTip().isEmpty()) {
      EXPECT_EQ(w->accessibleDescription(), w->toolTip()) << where << " control " << id;
    }
    if (w->focusPolicy() == Qt::NoFocus || qobject_cast<QLabel*>(w)) continue;
    EXPECT_FALSE(w->accessibleName().isEmpty()) << where << " control " << id;
    EXPECT_FALSE(w->accessibleName().contains('&')) << where << " control " << id;
    if (qobject_cast<QLineEdit*>(w) || qobject_cast<QComboBox*>(w) || qobject_cast<QTreeWidget*>(w)) {
      EXPECT_TRUE(buddies.contains(w)) << where << ": no label leads to control " << id;
    }
  }
}

TEST(Keyboard, EveryPageHasUniqueMnemonicsAndNamedFields) {
  WindowFixture f;
  f.window().SetActivePage(ActivePage::Split);
  ExpectMnemonicsUnique(&f.window(), "Split page");
  // The window's four buttons and three tabs; the page's Browse, two unit
  // boxes, five choices, three groups and three labels.
  EXPECT_EQ(Mnemonics(&f.window()).size(), 21);
  ExpectFieldsNamed(f.window().splitPage(), "Split page");
  // The mnemonic texts show the Part's words: the '&' adds nothing.
  EXPECT_EQ(f.control<QAbstractButton>(IDC_SPLIT)->text(), "&Split");
  EXPECT_EQ(StripMnemonic(f.control<QAbstractButton>(IDC_RAW)->text()), "Raw Mode Split");
  EXPECT_EQ(f.control<QAbstractButton>(IDC_SPLIT)->accessibleName(), "Split");
  EXPECT_EQ(f.control<QLineEdit>(IDC_SPLIT_FILE)->accessibleName(), "File to Split");
  EXPECT_EQ(f.control<QLineEdit>(IDC_SIZE)->accessibleDescription(), "Size of the file segments");

  f.window().SetActivePage(ActivePage::Rebuild);
  ExpectMnemonicsUnique(&f.window(), "Rebuild page");
  ExpectFieldsNamed(f.window().rebuildPage(), "Rebuild page");

  f.window().SetActivePage(ActivePage::Options);
  QApplication::processEvents();
  QTreeWidget* tree = f.window().optionsPage()->tree();
  for (int i = 0; i < tree->topLevelItemCount(); ++i) {
    tree->setCurrentItem(tree->topLevelItem(i));
    const std::string where = "Options " + tree->topLevelItem(i)->text(0).toStdString();
    ExpectMnemonicsUnique(&f.window(), where.c_str());
    ExpectFieldsNamed(f.window().optionsPage(), where.c_str());
  }

  // A mnemonic moves the focus: Alt+G to the size field through its label.
  f.window().SetActivePage(ActivePage::Split);
  QApplication::processEvents();
  f.window().activateWindow();
  QTest::keyClick(&f.window(), Qt::Key_G, Qt::AltModifier);
  EXPECT_EQ(QApplication::focusWidget(), f.control<QWidget>(IDC_SIZE));
}

TEST(Keyboard, EnterStartsThePagesJob) {
  WindowFixture f;
  Answerer answerer;
  // Refused for want of a name: the click ran.
  QTest::keyClick(f.control<QLineEdit>(IDC_SPLIT_FILE), Qt::Key_Return);
  ASSERT_EQ(answerer.messageTexts(),
            QStringList{"SPLIT ERROR:\n\nPlease enter the name (and path) of the file to split"});
  f.window().SetActivePage(ActivePage::Rebuild);
  QApplication::processEvents();
  QTest::keyClick(f.control<QLineEdit>(IDC_INDEX_FILE), Qt::Key_Enter);
  ASSERT_EQ(answerer.messageTexts().size(), 2);
  EXPECT_TRUE(answerer.messageTexts().last().startsWith("REBUILD ERROR:\n\nPlease enter a name"));
  EXPECT_FALSE(f.window().busy());
}

TEST(Keyboard, FocusReturnsToTheFileFieldAfterAJob) {
  TempDir dir;
  const std::string source = dir / "small.bin";
  tess::testing::WriteFile(source, tess::testing::RandomBytes(40 * 1024));
  WindowFixture f;
  QSignalSpy shutdown(&f.window(), &CMainDlg::shutdownRequested);
  Answerer answerer;
  if (!f.control<QCheckBox>(IDC_KILOBYTES)->isChecked()) ClickButton(f.control<QCheckBox>(IDC_KILOBYTES));
  f.control<QLineEdit>(IDC_SIZE)->setText("16");
  f.control<QLineEdit>(IDC_SPLIT_FILE)->setText(QString::fromStdString(source));
  f.control<QLineEdit>(IDC_SPLIT_FILE)->setFocus();
  QTest::keyClick(f.control<QLineEdit>(IDC_SPLIT_FILE), Qt::Key_Return);
  ASSERT_TRUE(f.WaitIdle());
  ASSERT_EQ(answerer.count("CSplitCompleteDlg"), 1);
  QApplication::processEvents();
  ASSERT_EQ(f.window().focusWidget(), f.control<QWidget>(IDC_SPLIT_FILE));
  // Space there types a space; it ends nothing.
  QTest::keyClick(f.window().focusWidget(), Qt::Key_Space);
  QApplication::processEvents();
  EXPECT_EQ(shutdown.count(), 0);
  EXPECT_TRUE(f.window().isVisible());
}

}  // namespace
}  // namespace tess::gui::testing
