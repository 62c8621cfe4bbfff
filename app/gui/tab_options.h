#pragma once
// The " Options " page: a category tree over four small pages, Save and
// Defaults.

#include <QWidget>

class QCheckBox;
class QSpinBox;
class QVBoxLayout;
class QRadioButton;
class QTreeWidget;

namespace tess {
struct JobRecord;
}

namespace tess::gui {

// A category page: controls from the in-memory options on Refresh; every
// click updates the options at once.
class COptionsCategoryPage : public QWidget {
  Q_OBJECT
 public:
  COptionsCategoryPage(JobRecord& job, const QString& heading, QWidget* parent);
  virtual void Refresh() = 0;

 protected:
  QCheckBox* AddCheckBox(int id);
  JobRecord& job_;
  QVBoxLayout* body_;
};

class CGeneralOptionsPage : public COptionsCategoryPage {
  Q_OBJECT
 public:
  CGeneralOptionsPage(JobRecord& job, QWidget* parent);
  void Refresh() override;

 private:
  QRadioButton* same_;
  QRadioButton* prompt_;
};

class CStdSplitOptionsPage : public COptionsCategoryPage {
  Q_OBJECT
 public:
  CStdSplitOptionsPage(JobRecord& job, QWidget* parent);
  void Refresh() override;

 private:
  QCheckBox* raid_;
  QSpinBox* recovery_;  // recovery segments with RAID: 1 is the parity alone
  QCheckBox* compress_;
};

class CMpegOptionsPage : public COptionsCategoryPage {
  Q_OBJECT
 public:
  CMpegOptionsPage(JobRecord& job, QWidget* parent);
  void Refresh() override;

 private:
  QCheckBox* dshow_;
  QCheckBox* audioSync_;
  QCheckBox* zeroClock_;
};

class CDvAviOptionsPage : public COptionsCategoryPage {
  Q_OBJECT
 public:
  CDvAviOptionsPage(JobRecord& job, QWidget* parent);
  void Refresh() override;

 private:
  void OnClicked(bool type1);
  QCheckBox* type1_;
  QCheckBox* type2_;
};

class CTabOptions : public QWidget {
  Q_OBJECT
 public:
  // Loads the options into job and builds the category pages.
  CTabOptions(JobRecord& job, QWidget* parent = nullptr);
  // Every category page from the in-memory options.
  void RefreshPages();
  QTreeWidget* tree() const { return tree_; }
  // The category page on show; nullptr before the tree has a selection.
  COptionsCategoryPage* pageOnShow() const { return shown_; }
  const QList<COptionsCategoryPage*>& pages() const { return pages_; }

 protected:
  void showEvent(QShowEvent* e) override;

 private:
  void OnSelectionChanged();

  JobRecord& job_;
  QTreeWidget* tree_;
  QList<COptionsCategoryPage*> pages_;
  COptionsCategoryPage* shown_ = nullptr;
  bool first_show_ = true;
};

}  // namespace tess::gui
