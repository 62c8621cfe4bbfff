#pragma once
// The " Split Files " page: file, segment size and unit, Quick Select,
// split mode and smart options.

#include <QWidget>

#include "app/core/pages.h"

class QButtonGroup;
class QCheckBox;
class QComboBox;
class QLineEdit;
class QPushButton;
class QRadioButton;

namespace tess {
class FrontEnd;
}

namespace tess::gui {

class CDropEdit;

class CTabSplit : public QWidget {
  Q_OBJECT
 public:
  CTabSplit(SplitPage& values, FrontEnd& ui, QWidget* parent = nullptr);

  // Controls from the page values.
  void Refresh();
  // Page values from the controls. With validate, a size that is not a
  // number from 0 to 9999999 is refused with the standard message and the
  // focus goes to the size field; false then.
  bool ReadControls(bool validate);
  // The page's start-up: Quick Select "650MB CD-R", Standard mode, no smart
  // option, file mode for the file field.
  void Start();

  CDropEdit* fileEdit() const { return file_; }

 protected:
  // A file dropped anywhere on the page is the file to split.
  void dragEnterEvent(QDragEnterEvent* e) override;
  void dragMoveEvent(QDragMoveEvent* e) override;
  void dropEvent(QDropEvent* e) override;

 private:
  void OnUnitClicked(bool kilobytesClicked);
  void OnQuickSelect(int index);
  void OnModeClicked(SplitMode mode);
  void OnSmartOptionClicked(SmartOption option);
  void OnBrowse();
  // Quick Select shows the medium whose size and unit the fields hold, or
  // "Custom" when none has them.
  void ShowMatchingMedium();

  SplitPage& values_;
  FrontEnd& ui_;
  CDropEdit* file_;
  QPushButton* browse_;
  QLineEdit* size_;
  QCheckBox* megabytes_;
  QCheckBox* kilobytes_;
  QComboBox* quick_;
  QRadioButton* standard_;
  QRadioButton* smart_;
  QRadioButton* raw_;
  QRadioButton* preview_;
  QRadioButton* twoPass_;
};

}  // namespace tess::gui
