#include "app/gui/drop_edit.h"

#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileInfo>
#include <QMimeData>
#include <QUrl>

namespace tess::gui {

CDropEdit::CDropEdit(QWidget* parent) : QLineEdit(parent) { setAcceptDrops(true); }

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
  if (folder_mode_ ? resolved.isDir() : resolved.isFile()) return path;
  return QString();
}

static bool HasLocalFile(const QMimeData* mime) {
  if (!mime || !mime->hasUrls()) return false;
  const auto urls = mime->urls();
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
  e->acceptProposedAction();
  if (!accepted.isEmpty()) setText(accepted);
}

}  // namespace tess::gui
