/*
 * Takes the path of a segment set's index file and a destination folder, by typing, browsing or
 * dropping, and can check the set by running a separate program. ReadControls copies the boxes
 * into the shared RebuildPage and Refresh copies them back. Refresh overwrites both boxes, so the
 * browse handlers read them first to keep what was typed. The check runs in the background and
 * ends in one of two slots, either of which enables the button again. setVerifyProgram has to be
 * called before Verify can work.
 */
#include "app/gui/tab_rebuild.h"

#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QGridLayout>
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/gui/dialogs.h"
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
  // Uses two grid rows: the label across both columns, then box and button below. Called with 0
  // and 3 it fills rows 0, 1, 3 and 4, which leaves row 2 for the gap, 5 for the stretch and 6 for
  // Verify.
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
  index_->setRecentList(QStringLiteral("Rebuild"));
  grid->setRowMinimumHeight(2, 14);
  const PathRow dest = AddPathRow(grid, this, 3, IDC_REBUILD_DEST, true, IDC_GET_PATH);
  dest_ = dest.edit;
  grid->setRowStretch(5, 1);
  verify_ = new QPushButton(QStringLiteral("&Verify"), this);
  SetControlId(verify_, IDC_VERIFY);
  verify_->setAutoDefault(false);
  grid->addWidget(verify_, 6, 1);
  grid->setColumnStretch(0, 1);

  connect(index.button, &QPushButton::clicked, this, &CTabRebuild::OnBrowse);
  connect(dest.button, &QPushButton::clicked, this, &CTabRebuild::OnGetPath);
  connect(verify_, &QPushButton::clicked, this, &CTabRebuild::OnVerify);
  EnableToolTips(this);
  setAcceptDrops(true);
}

void CTabRebuild::dragEnterEvent(QDragEnterEvent* e) { AcceptLocalDrag(e); }
void CTabRebuild::dragMoveEvent(QDragMoveEvent* e) { AcceptLocalDrag(e); }

void CTabRebuild::dropEvent(QDropEvent* e) {
  const QString dropped = DroppedPath(e->mimeData());
  e->acceptProposedAction();
  // The index box is asked first and the folder box only if it declines; an empty answer means
  // declined. A path neither accepts changes nothing.
  if (QString file = index_->AcceptedPath(dropped); !file.isEmpty())
    index_->setText(file);
  else if (QString folder = dest_->AcceptedPath(dropped); !folder.isEmpty())
    dest_->setText(folder);
}

void CTabRebuild::OnVerify() {
  ReadControls();
  if (values_.indexFile.empty()) {
    ui_.MessageBox("REBUILD ERROR:\n\nPlease enter a name for the Tessaline Segment Index file ( *.0000.seg )",
                   Buttons::Ok, Icon::Error);
    return;
  }
  // The terminal program's own check, so the report is the one it prints.
  auto* process = new QProcess(this);
  // Error output is merged into normal output, so one readAll yields the whole report.
  process->setProcessChannelMode(QProcess::MergedChannels);
  // Prevents a second check from starting while this one runs.
  verify_->setEnabled(false);
  // Captured by value, so the report names the file that was checked even if the box is edited
  // meanwhile.
  const QString index = QString::fromStdString(values_.indexFile);
  connect(process, &QProcess::finished, this, [this, process, index](int code, QProcess::ExitStatus status) {
    verify_->setEnabled(true);
    QString report = QString::fromLocal8Bit(process->readAll());
    if (status != QProcess::NormalExit) report += QStringLiteral("\n(the check ended before its verdict)");
    // The process is the sender of the signal being handled, so it may not be deleted directly
    // here.
    process->deleteLater();
    // Passes only on a normal exit with code 0; a crash counts as failure whatever the code.
    CVerifyReportDlg dlg(index, report, status == QProcess::NormalExit && code == 0, this);
    dlg.exec();
  });
  connect(process, &QProcess::errorOccurred, this, [this, process](QProcess::ProcessError error) {
    // QProcess emits finished after a crash but not after a failed start. Only the failed start is
    // handled here, so no run is cleaned up twice.
    if (error != QProcess::FailedToStart) return;
    verify_->setEnabled(true);
    ui_.MessageBox("ERROR:\n\nUnable to run " + verify_program_.toStdString() + " to verify the set.", Buttons::Ok,
                   Icon::Error);
    process->deleteLater();
  });
  // Arguments go as a list without a shell, so spaces in the path need no quoting.
  process->start(verify_program_, {index, QStringLiteral("--verify")});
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
  // No value leaves the stored destination as it was.
  if (!folder) return;
  std::string path = *folder;
  // Ends the folder with exactly one added slash if it has none: "/out" becomes "/out/", while
  // "/out/" is unchanged. The empty test keeps back() off an empty string.
  if (path.empty() || path.back() != '/') path += '/';
  values_.destination = path;
  Refresh();
}

}  // namespace tess::gui
