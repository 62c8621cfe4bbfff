/*
 * Collects what a split needs: the file, a segment size with its unit, and a mode with an optional
 * smart setting. The widgets mirror a shared SplitPage: ReadControls copies them into it and
 * Refresh shows it again. Handlers that start from widget state call ReadControls first, so that
 * typed input is not lost. The connected signals fire for user actions only, so code can set
 * widgets without setting off the handlers. The smart option is the exception to reading: it
 * changes through its handlers and Start, not through ReadControls.
 */
#include "app/gui/tab_split.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpressionValidator>
#include <QVBoxLayout>

#include "app/gui/drop_edit.h"
#include "app/gui/start_folder.h"
#include "app/gui/string_table.h"
#include "job/frontend.h"

namespace tess::gui {

namespace {

// Largest size ReadControls accepts. The refusal text there spells out the same number, so the two
// have to change together.
constexpr uint32_t kMaxSize = 9999999;

// Works for widgets whose constructor takes a text and a parent, and marks them so that
// EnableToolTips finds them.
template <class T>
T* Make(QWidget* parent, int id) {
  auto* w = new T(ControlText(id), parent);
  SetControlId(w, id);
  return w;
}

}  // namespace

CTabSplit::CTabSplit(SplitPage& values, FrontEnd& ui, QWidget* parent) : QWidget(parent), values_(values), ui_(ui) {
  auto* top = new QVBoxLayout(this);

  // File to split.
  file_ = new CDropEdit(this);
  SetControlId(file_, IDC_SPLIT_FILE);
  file_->setRecentList(QStringLiteral("Split"));
  top->addWidget(BuddyLabel(ControlText(IDC_SPLIT_FILE), file_, this));
  auto* fileRow = new QHBoxLayout;
  fileRow->addWidget(file_, 1);
  browse_ = Make<QPushButton>(this, IDC_SPLIT_BROWSE);
  browse_->setAutoDefault(false);
  fileRow->addWidget(browse_);
  top->addLayout(fileRow);

  auto* groups = new QHBoxLayout;
  // Segment size.
  auto* sizeGroup = new QGroupBox(QStringLiteral("File Segment Si&ze"), this);
  auto* sizeGrid = new QGridLayout(sizeGroup);
  size_ = new QLineEdit(sizeGroup);
  sizeGrid->addWidget(BuddyLabel(ControlText(IDC_SIZE), size_, sizeGroup), 0, 0);
  SetControlId(size_, IDC_SIZE);
  size_->setAlignment(Qt::AlignRight);
  // Allows digits only, but also an empty box and any length, so ReadControls still has to check
  // the text.
  size_->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), size_));
  size_->setMaximumWidth(110);
  sizeGrid->addWidget(size_, 0, 1);
  megabytes_ = Make<QCheckBox>(sizeGroup, IDC_MEGABYTES);
  kilobytes_ = Make<QCheckBox>(sizeGroup, IDC_KILOBYTES);
  sizeGrid->addWidget(megabytes_, 1, 1);
  sizeGrid->addWidget(kilobytes_, 2, 1);
  auto* media = new QGroupBox(QStringLiteral("Removable Me&dia"), sizeGroup);
  auto* mediaRow = new QHBoxLayout(media);
  quick_ = new QComboBox(media);
  SetControlId(quick_, IDC_QUICK_SELECT);
  // Rows are added in table order, and ShowMatchingMedium relies on it: it uses a row number as an
  // index into the table.
  for (const QuickSelectEntry& e : QuickSelectTable()) quick_->addItem(QString::fromUtf8(e.name));
  // Shown with no entry chosen: a size typed that no medium has.
  quick_->setPlaceholderText(QStringLiteral("Custom"));
  mediaRow->addWidget(BuddyLabel(ControlText(IDC_QUICK_SELECT), quick_, media));
  mediaRow->addWidget(quick_, 1);
  sizeGrid->addWidget(media, 3, 0, 1, 3);
  sizeGrid->setColumnStretch(2, 1);
  sizeGrid->setRowStretch(4, 1);
  groups->addWidget(sizeGroup, 1);

  // Split mode.
  auto* modeGroup = new QGroupBox(QStringLiteral("Split Mod&e"), this);
  auto* modeBox = new QVBoxLayout(modeGroup);
  standard_ = Make<QRadioButton>(modeGroup, IDC_STANDARD);
  smart_ = Make<QRadioButton>(modeGroup, IDC_SMART);
  raw_ = Make<QRadioButton>(modeGroup, IDC_RAW);
  preview_ = Make<QRadioButton>(modeGroup, IDC_PREVIEW);
  twoPass_ = Make<QRadioButton>(modeGroup, IDC_TWO_PASS);
  // The smart options are toggles that exclude each other; no group.
  preview_->setAutoExclusive(false);
  twoPass_->setAutoExclusive(false);
  // Ties only the three modes together; checking one clears the other two and does not touch the
  // smart options, which share the same parent.
  auto* modes = new QButtonGroup(this);
  modes->addButton(standard_);
  modes->addButton(smart_);
  modes->addButton(raw_);
  modeBox->addWidget(standard_);
  modeBox->addWidget(smart_);
  auto indent = [&](QWidget* w) {
    auto* row = new QHBoxLayout;
    row->addSpacing(22);
    row->addWidget(w);
    modeBox->addLayout(row);
  };
  indent(preview_);
  indent(twoPass_);
  modeBox->addWidget(raw_);
  modeBox->addStretch();
  groups->addWidget(modeGroup, 1);
  top->addLayout(groups, 1);

  connect(kilobytes_, &QCheckBox::clicked, this, [this] { OnUnitClicked(true); });
  connect(megabytes_, &QCheckBox::clicked, this, [this] { OnUnitClicked(false); });
  // activated fires when the user picks an entry, not on setCurrentIndex, so ShowMatchingMedium
  // can move the list without applying a medium.
  connect(quick_, &QComboBox::activated, this, &CTabSplit::OnQuickSelect);
  connect(standard_, &QRadioButton::clicked, this, [this] { OnModeClicked(SplitMode::Standard); });
  connect(smart_, &QRadioButton::clicked, this, [this] { OnModeClicked(SplitMode::Smart); });
  connect(raw_, &QRadioButton::clicked, this, [this] { OnModeClicked(SplitMode::Raw); });
  connect(preview_, &QRadioButton::clicked, this, [this] { OnSmartOptionClicked(SmartOption::Preview); });
  connect(twoPass_, &QRadioButton::clicked, this, [this] { OnSmartOptionClicked(SmartOption::TwoPass); });
  connect(browse_, &QPushButton::clicked, this, &CTabSplit::OnBrowse);
  connect(size_, &QLineEdit::textEdited, this, &CTabSplit::ShowMatchingMedium);
  EnableToolTips(this);
  setAcceptDrops(true);
}

void CTabSplit::dragEnterEvent(QDragEnterEvent* e) { AcceptLocalDrag(e); }
void CTabSplit::dragMoveEvent(QDragMoveEvent* e) { AcceptLocalDrag(e); }

void CTabSplit::dropEvent(QDropEvent* e) {
  const QString accepted = file_->AcceptedPath(DroppedPath(e->mimeData()));
  e->acceptProposedAction();
  if (!accepted.isEmpty()) file_->setText(accepted);
}

void CTabSplit::Start() {
  // The index counts from 0, so the page starts with the table's fourth medium.
  values_.quickSelect = QuickSelectTable().at(3).name;
  ApplyQuickSelect(values_, values_.quickSelect);
  values_.mode = SplitMode::Standard;
  values_.smartOption = SmartOption::None;
  Refresh();
  file_->setFolderMode(false);
}

void CTabSplit::Refresh() {
  file_->setText(QString::fromStdString(values_.fileName));
  size_->setText(QString::number(values_.size));
  megabytes_->setChecked(values_.megabytes);
  kilobytes_->setChecked(values_.kilobytes);
  int q = quick_->findText(QString::fromStdString(values_.quickSelect));
  // An unknown name gives -1 and leaves the list as it is; the next call then settles which entry
  // fits.
  if (q >= 0) quick_->setCurrentIndex(q);
  // Has to follow the size and unit widgets, because it compares the table with what they show.
  ShowMatchingMedium();
  // Unchecking the current mode is ignored by the exclusive group. From Standard to Raw, the first
  // call does nothing and checking raw_ clears standard_.
  standard_->setChecked(values_.mode == SplitMode::Standard);
  smart_->setChecked(values_.mode == SplitMode::Smart);
  raw_->setChecked(values_.mode == SplitMode::Raw);
  bool smart = values_.mode == SplitMode::Smart;
  preview_->setEnabled(smart);
  twoPass_->setEnabled(smart);
  preview_->setChecked(values_.smartOption == SmartOption::Preview);
  twoPass_->setChecked(values_.smartOption == SmartOption::TwoPass);
}

// Returns false when the size is refused. values_.size then keeps its previous number, but the
// file name, units, medium and mode have already been stored. With validate false the refusal is
// silent, which suits handlers that run while the size is half typed.
bool CTabSplit::ReadControls(bool validate) {
  values_.fileName = file_->text().toStdString();
  values_.megabytes = megabytes_->isChecked();
  values_.kilobytes = kilobytes_->isChecked();
  values_.quickSelect = quick_->currentText().toStdString();
  if (standard_->isChecked()) values_.mode = SplitMode::Standard;
  if (smart_->isChecked()) values_.mode = SplitMode::Smart;
  if (raw_->isChecked()) values_.mode = SplitMode::Raw;

  QString text = size_->text().trimmed();
  bool digits = !text.isEmpty();
  for (QChar c : text) digits = digits && c.isDigit();
  const char* refusal = nullptr;
  uint32_t size = 0;
  if (!digits) {
    refusal = "Please enter a positive integer.";
  } else {
    // Drops leading zeros so that they do not count towards the length limit, but keeps the last
    // digit: "0000000000012" becomes "12" and "000" becomes "0".
    QString significant = text;
    while (significant.size() > 1 && significant.startsWith('0')) significant.remove(0, 1);
    bool ok = false;
    // Ten digits always fit in 64 bits, so the conversion cannot overflow. Eleven or more skip it
    // and leave ok false; "10000000" converts but exceeds kMaxSize. Both get the same message.
    qulonglong v = significant.size() <= 10 ? significant.toULongLong(&ok) : 0;
    if (!ok || v > kMaxSize)
      refusal = "Please enter an integer between 0 and 9999999.";
    else
      size = static_cast<uint32_t>(v);
  }
  if (refusal) {
    if (!validate) return false;
    ui_.MessageBox(refusal, Buttons::Ok, Icon::Warning);
    // Puts the focus on the size with its text selected, so the next key typed replaces it.
    size_->setFocus();
    size_->selectAll();
    return false;
  }
  values_.size = size;
  return true;
}

// Keeps exactly one unit set. The clicked box has already toggled, and the other takes the
// opposite state: clicking a set kilobytes box clears it and sets megabytes.
void CTabSplit::OnUnitClicked(bool kilobytesClicked) {
  ReadControls(false);
  if (kilobytesClicked)
    values_.megabytes = !values_.kilobytes;
  else
    values_.kilobytes = !values_.megabytes;
  megabytes_->setChecked(values_.megabytes);
  kilobytes_->setChecked(values_.kilobytes);
  ShowMatchingMedium();
}

void CTabSplit::ShowMatchingMedium() {
  bool ok = false;
  // Empty or too large text leaves ok false, so no entry matches and the placeholder is shown.
  const uint size = size_->text().toUInt(&ok);
  const bool mb = megabytes_->isChecked();
  auto matches = [&](int i) {
    const QuickSelectEntry& e = QuickSelectTable().at(static_cast<size_t>(i));
    return ok && e.size == size && e.megabytes == mb;
  };
  const int current = quick_->currentIndex();
  // Several media may share a size and unit; an entry that still fits is kept, so the user's
  // choice does not jump to the first equal one.
  if (current >= 0 && matches(current)) return;
  int found = -1;
  for (int i = 0; i < quick_->count() && found < 0; ++i)
    if (matches(i)) found = i;
  // With no match this is -1, which clears the selection. The next ReadControls then stores an
  // empty medium name.
  quick_->setCurrentIndex(found);
}

void CTabSplit::OnQuickSelect(int index) {
  // Without this, the Refresh below would put back the old file name and mode over what the user
  // has entered.
  ReadControls(false);
  values_.quickSelect = quick_->itemText(index).toStdString();
  ApplyQuickSelect(values_, values_.quickSelect);
  Refresh();
}

void CTabSplit::OnModeClicked(SplitMode mode) {
  ReadControls(false);
  values_.mode = mode;
  // Leaving Smart forgets the option, so coming back to Smart starts with neither one set.
  if (mode != SplitMode::Smart) values_.smartOption = SmartOption::None;
  bool smart = mode == SplitMode::Smart;
  // Updates just these widgets. A full Refresh would also replace a half-typed size with the last
  // one accepted.
  preview_->setEnabled(smart);
  twoPass_->setEnabled(smart);
  preview_->setChecked(values_.smartOption == SmartOption::Preview);
  twoPass_->setChecked(values_.smartOption == SmartOption::TwoPass);
}

void CTabSplit::OnSmartOptionClicked(SmartOption option) {
  // Works from the stored option, not the button's own state. With Preview stored, a click on
  // Preview gives None and a click on TwoPass gives TwoPass; the two calls below then correct both
  // buttons.
  values_.smartOption = values_.smartOption == option ? SmartOption::None : option;
  preview_->setChecked(values_.smartOption == SmartOption::Preview);
  twoPass_->setChecked(values_.smartOption == SmartOption::TwoPass);
}

void CTabSplit::OnBrowse() {
  // Brings values_.mode and the file name up to date; the mode decides below whether the video
  // filter is offered.
  ReadControls(false);
  // "*" stands for every file here: "*.*" would hide names without a dot.
  QString filters = QStringLiteral("All Files (*)");
  if (values_.mode == SplitMode::Smart)
    filters += QStringLiteral(";;Video Files (*.AVI *.MPG *.MPEG *.DVR-MS *.avi *.mpg *.mpeg *.dvr-ms)");
  QString chosen =
      QFileDialog::getOpenFileName(this, QStringLiteral("Select File to Split"), StartFolder(file_->text()), filters);
  if (chosen.isEmpty()) return;
  RememberFolder(chosen);
  values_.fileName = chosen.toStdString();
  // Sets only the file box, so a size still being typed stays as it is.
  file_->setText(chosen);
}

}  // namespace tess::gui
