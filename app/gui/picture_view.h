#pragma once
// The preview's picture: the frame shown as large as the area allows,
// keeping the source's display aspect (its pixels' own aspect included),
// on black.

#include <QImage>
#include <QWidget>

namespace tess::gui {

class PictureView : public QWidget {
  Q_OBJECT
 public:
  explicit PictureView(QWidget* parent = nullptr);
  // The picture's stored size and the width over height of one pixel.
  void SetPictureSize(int width, int height, double sampleAspect);
  void SetFrame(const QImage& frame);
  const QImage& frame() const { return frame_; }
  // Where the frame is drawn, inside the widget.
  QRect PictureRect() const;
  // The picture's width over its height as it is meant to be seen.
  double displayAspect() const { return aspect_; }

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* e) override;

 private:
  QSize natural_{352, 288};
  double aspect_ = 352.0 / 288.0;
  QImage frame_;
};

}  // namespace tess::gui
