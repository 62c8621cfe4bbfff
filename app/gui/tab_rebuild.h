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

 private:
  void OnBrowse();
  void OnGetPath();

  RebuildPage& values_;
  FrontEnd& ui_;
  CDropEdit* index_;
  CDropEdit* dest_;
};

}  // namespace tess::gui
