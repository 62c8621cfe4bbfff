#pragma once
// The " Rebuild Files " page: segment index file and optional destination.

#include <QWidget>

#include "app/core/pages.h"

class QPushButton;

namespace tess {
class FrontEnd;
}

namespace tess::gui {

class CDropEdit;

class CTabRebuild : public QWidget {
  Q_OBJECT
 public:
  CTabRebuild(RebuildPage& values, FrontEnd& ui, QWidget* parent = nullptr);
  void Refresh();
  void ReadControls();
  CDropEdit* indexEdit() const { return index_; }
  CDropEdit* destEdit() const { return dest_; }
  // The terminal program whose --verify the Verify button runs.
  void setVerifyProgram(const QString& path) { verify_program_ = path; }
  QPushButton* verifyButton() const { return verify_; }

 protected:
  // Dropped anywhere on the page: a file is the index file, a folder the
  // destination.
  void dragEnterEvent(QDragEnterEvent* e) override;
  void dragMoveEvent(QDragMoveEvent* e) override;
  void dropEvent(QDropEvent* e) override;

 private:
  void OnBrowse();
  void OnGetPath();
  // Checks the set as --verify does, without a job, and shows the report.
  void OnVerify();
  QString verify_program_;
  QPushButton* verify_;

  RebuildPage& values_;
  FrontEnd& ui_;
  CDropEdit* index_;
  CDropEdit* dest_;
};

}  // namespace tess::gui
