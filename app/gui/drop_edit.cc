/*
 * Fills a line edit from a dropped item or from a menu of recent files. The drag handlers check
 * only that the first item is local; the drop then resolves links and tests the item against the
 * file or folder mode before the text changes. The free functions give other widgets the same
 * first-item rule.
 */
#include "app/gui/drop_edit.h"

#include <QAction>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileInfo>
#include <QKeyEvent>
#include <QMenu>
#include <QMimeData>
#include <QStyle>
#include <QUrl>

#include "app/gui/recent_files.h"

namespace tess::gui {

CDropEdit::CDropEdit(QWidget* parent) : QLineEdit(parent) { setAcceptDrops(true); }

// Call once per field: each call adds another arrow. Until then Alt+Down keeps its usual handling.
void CDropEdit::setRecentList(const QString& list) {
  recent_list_ = list;
  QAction* arrow = addAction(style()->standardIcon(QStyle::SP_ArrowDown), QLineEdit::TrailingPosition);
  arrow->setToolTip(QStringLiteral("Recent files (Alt+Down)"));
  connect(arrow, &QAction::triggered, this, &CDropEdit::ShowRecent);
}

QMenu* CDropEdit::RecentMenu() {
  if (!recent_menu_) recent_menu_ = new QMenu(this);
  // Filled afresh on each call so it follows the current list; clear() also deletes the old
  // actions, and their connections go with them.
  recent_menu_->clear();
  const QStringList files = RecentFiles(recent_list_);
  for (const QString& path : files) {
    QAction* a = recent_menu_->addAction(path);
    connect(a, &QAction::triggered, this, [this, path] { setText(path); });
  }
  // A disabled entry, so an empty list still shows a menu.
  if (files.isEmpty()) recent_menu_->addAction(QStringLiteral("(no recent files)"))->setEnabled(false);
  return recent_menu_;
}

// popup() returns at once; the chosen action fills the field later. The point is the field's lower
// left corner.
void CDropEdit::ShowRecent() { RecentMenu()->popup(mapToGlobal(QPoint(0, height()))); }

void CDropEdit::keyPressEvent(QKeyEvent* e) {
  if (!recent_list_.isEmpty() && e->key() == Qt::Key_Down && (e->modifiers() & Qt::AltModifier)) {
    ShowRecent();
    return;
  }
  QLineEdit::keyPressEvent(e);
}

QString CDropEdit::AcceptedPath(const QString& dropped) const {
  QString path = dropped;
  QFileInfo info(path);
  if (info.isSymLink()) {
    // The link's final target; a dangling link keeps its own name and is
    // then refused below, as its target cannot be queried.
    QString target = info.canonicalFilePath();
    if (!target.isEmpty()) path = target;
  }
  QFileInfo resolved(path);
  if (!resolved.exists()) return QString();
  // The mode must match the item: a folder dropped in file mode gives an empty result, as does a
  // file in folder mode.
  if (folder_mode_ ? resolved.isDir() : resolved.isFile()) return path;
  return QString();
}

static bool HasLocalFile(const QMimeData* mime) {
  if (!mime || !mime->hasUrls()) return false;
  const auto urls = mime->urls();
  // Later items are ignored, and a local folder counts as well as a file.
  return !urls.isEmpty() && urls.first().isLocalFile();
}

QString DroppedPath(const QMimeData* mime) {
  return HasLocalFile(mime) ? mime->urls().first().toLocalFile() : QString();
}

void AcceptLocalDrag(QDropEvent* e) {
  if (HasLocalFile(e->mimeData()))
    e->acceptProposedAction();
  else
    e->ignore();
}

// Replaces the line edit's own handling, which would also take dragged text.
void CDropEdit::dragEnterEvent(QDragEnterEvent* e) {
  if (HasLocalFile(e->mimeData()))
    e->acceptProposedAction();
  else
    e->ignore();
}

void CDropEdit::dragMoveEvent(QDragMoveEvent* e) {
  if (HasLocalFile(e->mimeData()))
    e->acceptProposedAction();
  else
    e->ignore();
}

void CDropEdit::dropEvent(QDropEvent* e) {
  if (!HasLocalFile(e->mimeData())) {
    e->ignore();
    return;
  }
  // Only the first item counts.
  QString accepted = AcceptedPath(e->mimeData()->urls().first().toLocalFile());
  // The drop is taken even if the item is then refused, for instance a folder in file mode; the
  // field simply keeps its text.
  e->acceptProposedAction();
  if (!accepted.isEmpty()) setText(accepted);
}

}  // namespace tess::gui
