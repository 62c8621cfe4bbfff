#pragma once
// The About box, the three completion dialogs and the SEGMENT ERROR dialog.

#include <QDialog>
#include <QString>

#include "job/frontend.h"

class QLineEdit;

namespace tess::gui {

// The program's icon (window, About box, completion dialogs).
QIcon ProgramIcon();

class CAboutDlg : public QDialog {
  Q_OBJECT
 public:
  CAboutDlg(const QString& versionText, QWidget* parent);
  static QString WebsiteUrl();
  static QString EmailAddress();
};

class CSplitCompleteDlg : public QDialog {
  Q_OBJECT
 public:
  CSplitCompleteDlg(int segmentsCreated, const QString& firstSegment, QWidget* parent);
};

// The rebuild completion dialog: success, or completed with errors.
class CRebuildCompleteDlg : public QDialog {
  Q_OBJECT
 public:
  CRebuildCompleteDlg(bool withErrors, const QString& rebuiltFile, QWidget* parent);
};

class CSegmentErrorDlg : public QDialog {
  Q_OBJECT
 public:
  CSegmentErrorDlg(const QString& segmentName, QWidget* parent);
  // Rescan, Rebuild or Cancel (also for Escape).
  SegmentChoice choice() const { return choice_; }
  void reject() override;

 protected:
  void showEvent(QShowEvent* e) override;

 private:
  void Choose(SegmentChoice choice);
  SegmentChoice choice_;
};

}  // namespace tess::gui
