/*
 * Lets the user edit options held in one JobRecord, which the tab and its category pages share by
 * reference. Each tree row carries a pointer to its page; the pages lie on top of each other in
 * one grid cell, and a change of selection hides the old page and shows the new one. Data runs
 * both ways: clicks write widget states into the record, and Refresh puts the record back into the
 * widgets. The record has to be loaded before the pages are built, since each is refreshed as it
 * is added. Clicks on the pages change only the record; the Save button calls SaveOptions.
 */
#include "app/gui/tab_options.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "app/gui/string_table.h"
#include "job/job_record.h"
#include "job/options.h"

namespace tess::gui {

namespace {

// The tree's two item images: a small page for items, an arrow for the
// selected one.
QIcon CategoryIcon() {
  QPixmap normal(16, 16);
  normal.fill(Qt::transparent);
  {
    // The painter lives in its own block so that it has finished with the pixmap before the icon
    // takes it.
    QPainter p(&normal);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QColor(90, 90, 90));
    p.setBrush(QColor(235, 235, 235));
    // Half coordinates put the one pixel wide pen on whole pixels: a line at x 3.5 covers 3 to 4
    // and stays sharp under antialiasing.
    p.drawRect(QRectF(3.5, 1.5, 9, 13));
    p.drawLine(QPointF(5.5, 5.5), QPointF(10.5, 5.5));
    p.drawLine(QPointF(5.5, 8.5), QPointF(10.5, 8.5));
    p.drawLine(QPointF(5.5, 11.5), QPointF(9.5, 11.5));
  }
  QPixmap selected(16, 16);
  selected.fill(Qt::transparent);
  {
    QPainter p(&selected);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(30, 90, 200));
    // The tip at y 8 lies halfway between the corners at y 2 and y 14, so the arrow is level.
    const QPointF arrow[] = {{3, 2}, {13, 8}, {3, 14}};
    p.drawPolygon(arrow, 3);
  }
  QIcon icon;
  icon.addPixmap(normal, QIcon::Normal);
  icon.addPixmap(selected, QIcon::Selected);
  return icon;
}

// A disabled option's tooltip says why it is disabled.
void ExplainUnused(QWidget* w, const QString& why) {
  // Appends to the tooltip the widget has at this moment, so the stored text must be set before
  // the call. A second call would append a second reason.
  const QString tip = w->toolTip() + QStringLiteral("\n(") + why + QLatin1Char(')');
  w->setToolTip(tip);
  w->setAccessibleDescription(tip);
}

}  // namespace

// Derived constructors fill body_ after this one returns. Because body_ already sits above the
// stretch, whatever they add stays packed at the top of the page.
COptionsCategoryPage::COptionsCategoryPage(JobRecord& job, const QString& heading, QWidget* parent)
    : QWidget(parent), job_(job) {
  auto* v = new QVBoxLayout(this);
  v->setContentsMargins(8, 4, 8, 4);
  auto* title = new QLabel(heading, this);
  QFont f = title->font();
  f.setBold(true);
  title->setFont(f);
  v->addWidget(title);
  v->addSpacing(6);
  body_ = new QVBoxLayout;
  v->addLayout(body_);
  v->addStretch();
}

// Marks the box with its id, which is how EnableToolTips finds it, so a page adds its boxes before
// it calls EnableToolTips. Connecting the box to an option is left to the caller.
QCheckBox* COptionsCategoryPage::AddCheckBox(int id) {
  auto* c = new QCheckBox(ControlText(id), this);
  SetControlId(c, id);
  body_->addWidget(c);
  return c;
}

CGeneralOptionsPage::CGeneralOptionsPage(JobRecord& job, QWidget* parent)
    : COptionsCategoryPage(job, QStringLiteral("GENERAL SETTINGS"), parent) {
  auto* group = new QGroupBox(QStringLiteral("D&estination Directory for File Segments:"), this);
  auto* v = new QVBoxLayout(group);
  same_ = new QRadioButton(ControlText(IDC_SAME_DIR), group);
  SetControlId(same_, IDC_SAME_DIR);
  prompt_ = new QRadioButton(ControlText(IDC_PROMPT_DIR), group);
  SetControlId(prompt_, IDC_PROMPT_DIR);
  v->addWidget(same_);
  v->addWidget(prompt_);
  body_->addWidget(group);
  // Serves both buttons: by the time clicked is emitted the pair has settled, so the state of
  // prompt_ alone gives the answer. clicked is not emitted by setChecked, so Refresh does not come
  // through here.
  auto update = [this] { job_.PromptUserForDestination.value = prompt_->isChecked() ? 1 : 0; };
  connect(same_, &QRadioButton::clicked, this, update);
  connect(prompt_, &QRadioButton::clicked, this, update);
  EnableToolTips(this);
}

void CGeneralOptionsPage::Refresh() {
  // Both calls are needed. Qt refuses to uncheck the checked button of an exclusive pair, so when
  // the option goes from set to clear the first call does nothing and checking same_ is what
  // clears prompt_.
  prompt_->setChecked(job_.PromptUserForDestination.set());
  same_->setChecked(!job_.PromptUserForDestination.set());
}

CStdSplitOptionsPage::CStdSplitOptionsPage(JobRecord& job, QWidget* parent)
    : COptionsCategoryPage(job, QStringLiteral("STANDARD SPLIT SETTINGS"), parent) {
  raid_ = AddCheckBox(IDC_RAID);
  // The count of recovery segments beside the RAID option: 1 is the parity
  // segment alone, up to 16 survive the loss of as many segments.
  auto* row = new QHBoxLayout;
  row->setContentsMargins(20, 0, 0, 0);
  auto* label = new QLabel(QStringLiteral("Recover&y segments:"), this);
  recovery_ = new QSpinBox(this);
  recovery_->setObjectName(QStringLiteral("recoverySegments"));
  // Raises the spin box from its initial 0 to 1. The slot is connected further down, so this
  // change does not reach the job.
  recovery_->setRange(1, static_cast<int>(kMaxRecoveryCount));
  recovery_->setToolTip(QStringLiteral("The set survives the loss or damage of as many segments"));
  label->setBuddy(recovery_);
  row->addWidget(label);
  row->addWidget(recovery_);
  row->addStretch();
  body_->addLayout(row);
  compress_ = AddCheckBox(IDC_COMPRESS);
  // Clearing RAID only disables the count; the number stays in the job and is there again when
  // RAID is switched back on.
  connect(raid_, &QCheckBox::clicked, this, [this](bool on) {
    job_.CreateRAIDSegments.value = on;
    recovery_->setEnabled(on);
  });
  // The count is held in two fields and Refresh reads only the plain one, so both are written
  // together. Unlike clicked, valueChanged also fires for setValue: when Refresh moves the box
  // from 1 to 3, this slot runs and writes 3 to both.
  connect(recovery_, &QSpinBox::valueChanged, this, [this](int k) {
    job_.RecoverySegments.value = static_cast<uint32_t>(k);
    job_.recoverySegments = k;
  });
  connect(compress_, &QCheckBox::clicked, this, [this](bool on) { job_.CompressSegments.value = on; });
  EnableToolTips(this);
}

void CStdSplitOptionsPage::Refresh() {
  raid_->setChecked(job_.CreateRAIDSegments.set());
  recovery_->setValue(job_.recoverySegments);
  // setChecked does not emit clicked, so the slot that normally enables the count does not run
  // here and the state has to be set again.
  recovery_->setEnabled(job_.CreateRAIDSegments.set());
  compress_->setChecked(job_.CompressSegments.set());
}

CMpegOptionsPage::CMpegOptionsPage(JobRecord& job, QWidget* parent)
    : COptionsCategoryPage(job, QStringLiteral("MPEG SETTINGS - Smart Split Mode"), parent) {
  dshow_ = AddCheckBox(IDC_DSHOW);
  audioSync_ = AddCheckBox(IDC_AUDIO_SYNC);
  zeroClock_ = AddCheckBox(IDC_ZERO_CLOCK);
  // Stored and shown, but no engine acts on it.
  zeroClock_->setEnabled(false);
  connect(dshow_, &QCheckBox::clicked, this, [this](bool on) { job_.UseDefaultDshowOnPreview.value = on; });
  connect(audioSync_, &QCheckBox::clicked, this, [this](bool on) { job_.CorrectInvalidAudioSync.value = on; });
  connect(zeroClock_, &QCheckBox::clicked, this, [this](bool on) { job_.ZeroSegmentClockReferences.value = on; });
  EnableToolTips(this);
  // The preview always decodes with the media libraries, so the choice of
  // components reads nothing here: kept as stored, but not offered.
  dshow_->setEnabled(false);
  ExplainUnused(dshow_, QStringLiteral("Not used here: the preview always decodes with the FFmpeg media libraries."));
  ExplainUnused(zeroClock_, QStringLiteral("Not used here: no split acts on this setting."));
}

void CMpegOptionsPage::Refresh() {
  dshow_->setChecked(job_.UseDefaultDshowOnPreview.set());
  audioSync_->setChecked(job_.CorrectInvalidAudioSync.set());
  zeroClock_->setChecked(job_.ZeroSegmentClockReferences.set());
}

CDvAviOptionsPage::CDvAviOptionsPage(JobRecord& job, QWidget* parent)
    : COptionsCategoryPage(job, QStringLiteral("DV-AVI SETTINGS - Smart Split Mode"), parent) {
  type1_ = AddCheckBox(IDC_TYPE1);
  type2_ = AddCheckBox(IDC_TYPE2);
  // Both slots pass which box was clicked, because OnClicked must know which of the two gives way.
  connect(type1_, &QCheckBox::clicked, this, [this] { OnClicked(true); });
  connect(type2_, &QCheckBox::clicked, this, [this] { OnClicked(false); });
  EnableToolTips(this);
}

// Runs after the clicked box has changed. With Type 1 set, a click on Type 2 finds type2_ checked,
// clears type1_, and stores false and true. Clearing a box by setChecked emits no clicked, so this
// does not call itself. Unchecking a box leaves the other alone.
void CDvAviOptionsPage::OnClicked(bool type1) {
  // The two formats exclude each other; both may be clear.
  if (type1 && type1_->isChecked()) type2_->setChecked(false);
  if (!type1 && type2_->isChecked()) type1_->setChecked(false);
  job_.ForceToType1DVAVI_Format.value = type1_->isChecked();
  job_.ForceToType2DVAVI_Format.value = type2_->isChecked();
}

void CDvAviOptionsPage::Refresh() {
  type1_->setChecked(job_.ForceToType1DVAVI_Format.set());
  type2_->setChecked(job_.ForceToType2DVAVI_Format.set());
}

CTabOptions::CTabOptions(JobRecord& job, QWidget* parent) : QWidget(parent), job_(job) {
  // Must come first: add() below calls Refresh on each page, which shows whatever the record holds
  // at that time.
  LoadOptions(job_);

  auto* grid = new QGridLayout(this);
  tree_ = new QTreeWidget(this);
  grid->addWidget(BuddyLabel(ControlText(IDC_CATEGORY_TREE), tree_, this), 0, 0);
  SetControlId(tree_, IDC_CATEGORY_TREE);
  tree_->setHeaderHidden(true);
  tree_->setRootIsDecorated(false);
  tree_->setIconSize(QSize(16, 16));
  tree_->setFixedWidth(130);
  // Spans two rows, so the tree runs down beside both the category frame and the button row.
  grid->addWidget(tree_, 1, 0, 2, 1);

  auto* frame = new QGroupBox(this);
  SetControlId(frame, IDC_CATEGORY_FRAME);
  auto* stack = new QGridLayout(frame);
  grid->addWidget(frame, 1, 1);

  const QIcon icon = CategoryIcon();
  auto add = [&](COptionsCategoryPage* page, const QString& name) {
    // An explicitly hidden child stays hidden when its parent is shown, so no page appears until
    // OnSelectionChanged shows it.
    page->hide();
    page->Refresh();
    stack->addWidget(page, 0, 0);
    pages_.append(page);
    auto* item = new QTreeWidgetItem(tree_, QStringList{name});
    item->setIcon(0, icon);
    // The pointer is stored as a void* made from COptionsCategoryPage*, and OnSelectionChanged
    // must cast back to exactly that type. The frame owns the page; the row only refers to it.
    item->setData(0, Qt::UserRole, QVariant::fromValue(static_cast<void*>(page)));
  };
  add(new CGeneralOptionsPage(job_, frame), QStringLiteral("General"));
  add(new CStdSplitOptionsPage(job_, frame), QStringLiteral("Std Split"));
  add(new CMpegOptionsPage(job_, frame), QStringLiteral("MPEG"));
  add(new CDvAviOptionsPage(job_, frame), QStringLiteral("DV-AVI"));

  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  auto* save = new QPushButton(ControlText(IDC_SAVE), this);
  SetControlId(save, IDC_SAVE);
  // Keeps the button from taking the Enter key as an auto-default button of an enclosing dialog.
  save->setAutoDefault(false);
  auto* defaults = new QPushButton(ControlText(IDC_DEFAULTS), this);
  SetControlId(defaults, IDC_DEFAULTS);
  defaults->setAutoDefault(false);
  buttons->addWidget(save);
  buttons->addWidget(defaults);
  grid->addLayout(buttons, 2, 1);
  grid->setColumnStretch(1, 1);
  grid->setRowStretch(1, 1);

  connect(tree_, &QTreeWidget::itemSelectionChanged, this, &CTabOptions::OnSelectionChanged);
  connect(save, &QPushButton::clicked, this, [this] { SaveOptions(job_); });
  // The widgets do not watch the record, so they are refreshed once the defaults are in it.
  connect(defaults, &QPushButton::clicked, this, [this] {
    RestoreDefaultOptions(job_);
    RefreshPages();
  });
  EnableToolTips(this);
}

// Includes the hidden pages, so switching category needs no refresh of its own.
void CTabOptions::RefreshPages() {
  for (COptionsCategoryPage* p : pages_) p->Refresh();
}

void CTabOptions::OnSelectionChanged() {
  const auto items = tree_->selectedItems();
  // With nothing selected the page last shown stays up, and shown_ keeps pointing to it.
  if (items.isEmpty()) return;
  auto* page = static_cast<COptionsCategoryPage*>(items.first()->data(0, Qt::UserRole).value<void*>());
  if (shown_) shown_->hide();
  shown_ = page;
  if (shown_) shown_->show();
}

void CTabOptions::showEvent(QShowEvent* e) {
  QWidget::showEvent(e);
  // Later shows leave focus and selection alone. On the first one, selecting the top row sets off
  // OnSelectionChanged, which brings up the General page; a selection made before the first show
  // is kept.
  if (first_show_) {
    first_show_ = false;
    tree_->setFocus();
    if (tree_->selectedItems().isEmpty() && tree_->topLevelItemCount() > 0) {
      tree_->setCurrentItem(tree_->topLevelItem(0));
      tree_->topLevelItem(0)->setSelected(true);
    }
  }
}

}  // namespace tess::gui
