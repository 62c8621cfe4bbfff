#include "app/gui/tab_rebuild.h"

#include <QFileDialog>
#include <QFileInfo>
#include <QGridLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/gui/drop_edit.h"
#include "app/gui/start_folder.h"
#include "app/gui/string_table.h"
#include "job/frontend.h"

namespace tess::gui {

namespace {

struct PathRow {
  CDropEdit* edit;
  QPushButton* button;
};

// A label over a path box, with the box's button beside it.
PathRow AddPathRow(QGridLayout* grid, QWidget* parent, int row, int editId, bool folderMode, int buttonId) {
  auto* edit = new CDropEdit(parent);
  SetControlId(edit, editId);
  grid->addWidget(BuddyLabel(ControlText(editId), edit, parent), row, 0, 1, 2);
  edit->setFolderMode(folderMode);
  grid->addWidget(edit, row + 1, 0);
  auto* button = new QPushButton(ControlText(buttonId), parent);
  SetControlId(button, buttonId);
  button->setAutoDefault(false);
  grid->addWidget(button, row + 1, 1);
  return {edit, button};
}

}  // namespace

CTabRebuild::CTabRebuild(RebuildPage& values, FrontEnd& ui, QWidget* parent)
    : QWidget(parent), values_(values), ui_(ui) {
  auto* grid = new QGridLayout(this);
  const PathRow index = AddPathRow(grid, this, 0, IDC_INDEX_FILE, false, IDC_INDEX_BROWSE);
  index_ = index.edit;
  grid->setRowMinimumHeight(2, 14);
  const PathRow dest = AddPathRow(grid, this, 3, IDC_REBUILD_DEST, true, IDC_GET_PATH);
  dest_ = dest.edit;
  grid->setRowStretch(5, 1);
  grid->setColumnStretch(0, 1);

  connect(index.button, &QPushButton::clicked, this, &CTabRebuild::OnBrowse);
  connect(dest.button, &QPushButton::clicked, this, &CTabRebuild::OnGetPath);
  EnableToolTips(this);
}

void CTabRebuild::Refresh() {
  index_->setText(QString::fromStdString(values_.indexFile));
  dest_->setText(QString::fromStdString(values_.destination));
}

void CTabRebuild::ReadControls() {
  values_.indexFile = index_->text().toStdString();
  values_.destination = dest_->text().toStdString();
}

void CTabRebuild::OnBrowse() {
  ReadControls();
  QString chosen =
      QFileDialog::getOpenFileName(this, QStringLiteral("Select Index Segment"), StartFolder(index_->text()),
                                   QStringLiteral("Tessaline Index Files (*.0000.seg *.0000.SEG);;"
                                                  "All Files (*)"));
  if (chosen.isEmpty()) return;
  RememberFolder(chosen);
  values_.indexFile = chosen.toStdString();
  Refresh();
}

void CTabRebuild::OnGetPath() {
  ReadControls();
  std::optional<std::string> folder = ui_.BrowseFolder("Select Directory Path for Rebuilt File");
  if (!folder) return;
  std::string path = *folder;
  if (path.empty() || path.back() != '/') path += '/';
  values_.destination = path;
  Refresh();
}

}  // namespace tess::gui
