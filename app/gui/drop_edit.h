#pragma once
// A one-line edit that takes one item dropped from a file manager: a file
// in file mode, a folder in folder mode. A dropped symbolic link stands for
// its target.

#include <QLineEdit>

class QDropEvent;
class QMenu;
class QMimeData;

namespace tess::gui {

// The first dropped item when it is a local file or folder; empty otherwise.
QString DroppedPath(const QMimeData* mime);
// A drag over a page: taken when it brings a local item.
void AcceptLocalDrag(QDropEvent* e);

class CDropEdit : public QLineEdit {
  Q_OBJECT
 public:
  explicit CDropEdit(QWidget* parent = nullptr);
  void setFolderMode(bool folders) { folder_mode_ = folders; }
  bool folderMode() const { return folder_mode_; }

  // What a drop of path would put in the edit; empty when it is refused.
  QString AcceptedPath(const QString& path) const;

  // Offers the files of the recent list (recent_files.h) in a drop-down,
  // from the field's arrow or Alt+Down.
  void setRecentList(const QString& list);
  // The drop-down as it is shown now (its actions fill the field).
  QMenu* RecentMenu();

 protected:
  void keyPressEvent(QKeyEvent* e) override;
  void dragEnterEvent(QDragEnterEvent* e) override;
  void dragMoveEvent(QDragMoveEvent* e) override;
  void dropEvent(QDropEvent* e) override;

 private:
  void ShowRecent();
  bool folder_mode_ = false;
  QString recent_list_;
  QMenu* recent_menu_ = nullptr;
};

}  // namespace tess::gui
