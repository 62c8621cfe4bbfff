#include "app/gui/tab_rebuild.h"

#include <QFileDialog>
#include <QFileInfo>
#include <QGridLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/gui/drop_edit.h"
#include "app/gui/string_table.h"
#include "job/frontend.h"

namespace tess::gui {

CTabRebuild::CTabRebuild(RebuildPage& values, FrontEnd& ui, QWidget* parent)
    : QWidget(parent), values_(values), ui_(ui) {
  auto* grid = new QGridLayout(this);
  grid->addWidget(new QLabel(ControlText(IDC_INDEX_FILE), this), 0, 0, 1, 2);
  index_ = new CDropEdit(this);
  SetControlId(index_, IDC_INDEX_FILE);
  index_->setFolderMode(false);
  grid->addWidget(index_, 1, 0);
  auto* browse = new QPushButton(ControlText(IDC_INDEX_BROWSE), this);
  SetControlId(browse, IDC_INDEX_BROWSE);
  browse->setAutoDefault(false);
  grid->addWidget(browse, 1, 1);

  grid->setRowMinimumHeight(2, 14);
  grid->addWidget(new QLabel(ControlText(IDC_REBUILD_DEST), this), 3, 0, 1, 2);
  dest_ = new CDropEdit(this);
  SetControlId(dest_, IDC_REBUILD_DEST);
  dest_->setFolderMode(true);
  grid->addWidget(dest_, 4, 0);
  auto* getPath = new QPushButton(ControlText(IDC_GET_PATH), this);
  SetControlId(getPath, IDC_GET_PATH);
  getPath->setAutoDefault(false);
  grid->addWidget(getPath, 4, 1);
  grid->setRowStretch(5, 1);
  grid->setColumnStretch(0, 1);

  connect(browse, &QPushButton::clicked, this, &CTabRebuild::OnBrowse);
  connect(getPath, &QPushButton::clicked, this, &CTabRebuild::OnGetPath);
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
  QString start = QFileInfo(index_->text()).absolutePath();
  QString chosen = QFileDialog::getOpenFileName(this, QStringLiteral("Select Index Segment"), start,
                                                QStringLiteral("Tessaline Index Files (*.0000.seg *.0000.SEG);;"
                                                               "All Files (*)"));
  if (chosen.isEmpty()) return;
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
