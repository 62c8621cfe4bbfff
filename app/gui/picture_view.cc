/*
 * Keeps one frame and paints it centred on black. SetPictureSize turns the stored size and pixel
 * aspect into a natural size for the layout and a display aspect; PictureRect fits that aspect
 * into the widget's present size, and paintEvent scales the frame into the result, whatever the
 * frame's own pixel size.
 */
#include "app/gui/picture_view.h"

#include <QPainter>
#include <algorithm>
#include <cmath>

namespace tess::gui {

namespace {
constexpr int kMinimumWidth = 128;
}

PictureView::PictureView(QWidget* parent) : QWidget(parent) {
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
  // Qt no longer clears the background, so paintEvent has to fill the whole widget itself.
  setAttribute(Qt::WA_OpaquePaintEvent);
}

void PictureView::SetPictureSize(int width, int height, double sampleAspect) {
  width = std::max(width, 16);
  height = std::max(height, 16);
  // Written as a negated test so that NaN also becomes 1.0.
  if (!(sampleAspect > 0.0)) sampleAspect = 1.0;
  // Anamorphic pictures widen; a picture is never shown narrower than stored.
  const double shownWidth = width * std::max(sampleAspect, 1.0);
  const double shownHeight = sampleAspect < 1.0 ? height / sampleAspect : height;
  natural_ = QSize(static_cast<int>(std::lround(shownWidth)), static_cast<int>(std::lround(shownHeight)));
  aspect_ = shownWidth / shownHeight;
  updateGeometry();
  update();
}

void PictureView::SetFrame(const QImage& frame) {
  frame_ = frame;
  update();
}

QRect PictureView::PictureRect() const {
  const QRect area = rect();
  int w = area.width();
  // Full width is tried first. With aspect 2.0 in a 400x100 area, h is 200 and too tall, so the
  // picture becomes 200x100, starting 100 from the left.
  int h = static_cast<int>(std::lround(w / aspect_));
  if (h > area.height()) {
    h = area.height();
    w = static_cast<int>(std::lround(h * aspect_));
  }
  return QRect(area.left() + (area.width() - w) / 2, area.top() + (area.height() - h) / 2, w, h);
}

QSize PictureView::sizeHint() const { return natural_; }

QSize PictureView::minimumSizeHint() const {
  return QSize(kMinimumWidth, static_cast<int>(std::lround(kMinimumWidth / std::max(aspect_, 0.5))));
}

void PictureView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), Qt::black);
  if (!frame_.isNull()) {
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    p.drawImage(PictureRect(), frame_);
  }
  if (hasFocus()) {
    // The keyboard's place, as other controls show it.
    QPen pen(palette().color(QPalette::Highlight));
    pen.setWidth(2);
    p.setPen(pen);
    p.drawRect(rect().adjusted(1, 1, -1, -1));
  }
}

}  // namespace tess::gui
