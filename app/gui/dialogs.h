#pragma once
// The About box, the three completion dialogs and the SEGMENT ERROR dialog.

#include <QDialog>
#include <QString>
#include <functional>

#include "job/frontend.h"

class QLineEdit;
class QUrl;

namespace tess::gui {

// The program's icon (window, About box, completion dialogs).
QIcon ProgramIcon();

// Opens a URL through the desktop; tests put their own opener here.
std::function<bool(const QUrl&)>& UrlOpener();

// Where an installed document is looked for, in order: beside the program
// (the build tree), then the share directories of an installed copy.
QStringList DocumentCandidates(const QString& programDir, const QString& name);
// The first candidate that exists; empty when none does.
QString FindDocument(const QString& programDir, const QString& name);

class CAboutDlg : public QDialog {
  Q_OBJECT
 public:
  // The links lead to the help page and the licence installed with the
  // program in programDir.
  CAboutDlg(const QString& versionText, const QString& programDir, QWidget* parent);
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

// The report of a set's check, as the terminal program's --verify prints it.
class CVerifyReportDlg : public QDialog {
  Q_OBJECT
 public:
  CVerifyReportDlg(const QString& indexFile, const QString& report, bool sound, QWidget* parent);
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
