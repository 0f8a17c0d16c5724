#pragma once

// The end-camera picture as a component that only presents what it is given: the frame (already
// decoded, shared with every other view of the same frame) shown whole in a black rounded area, or a
// centred spinner or camera-off mark with a message; a title chip at the top left; a status bar
// along the bottom with the badge, the freshness of the picture and (not compact) the rate.
// Words and colours are derived from the status message and the flags when the model is set,
// with the time of that moment.

#include "core/widgets/camera/fitted_camera_frame.h"

#include <QByteArray>
#include <QColor>
#include <QImage>
#include <QRegion>
#include <QString>
#include <QWidget>

#include <memory>
#include <optional>
#include <vector>

class LumaverilLabel;
class LumaverilSpinner;
class QHBoxLayout;
class QPainter;

// What the viewport shows, in the order of its fields.
struct CameraPreviewViewportModel {
  std::optional<QByteArray> frameBytes;
  std::shared_ptr<const QImage> frameImage;  // the decoded frame
  std::shared_ptr<const std::vector<QImage>> frameScaled;  // frameImage already scaled (by the decoder)
  bool framePending = false;  // the frame's picture is not decoded yet
  QString statusMessage;
  bool starting = false;
  std::optional<qint64> lastFrameReceivedAt;  // wall microseconds
  std::optional<double> estimatedFps;
  bool paused = false;
  QString title;
  bool compact = false;
};

// More than 2 s since the last frame of a picture that is shown and not paused.
bool cameraPreviewIsFrozen(bool hasFrame, std::optional<qint64> lastFrameReceivedAt, bool paused, qint64 nowMicros);
// The badge: "已暂停", "准备中", "未启用", "未检测到", "暂不可用", "等待中", "画面冻结", else `live`.
QString cameraPreviewBadge(bool hasFrame, bool starting, bool paused, const QString& statusMessage, bool frozen,
                           const QString& live);
// Where the freshness is shown: the status card, the viewport, the compact viewport.
enum class CameraFreshnessStyle { card, viewport, compactViewport };
// "暂无更新"; "刚刚更新" ("刚刚" compact) below 1200 ms; "12 秒前" (card) or "12s 前" below 60 s;
// else the local clock time of the frame, "14:03:09".
QString cameraPreviewFreshness(std::optional<qint64> lastFrameReceivedAt, qint64 nowMicros, CameraFreshnessStyle style);
// "24.8 fps".
QString cameraPreviewRateText(double fps);

// A small rounded pill of white at 6 % with its text in semi-bold in the given colour.
class CameraStatusPill : public QWidget {
  Q_OBJECT

 public:
  CameraStatusPill(bool compact, QWidget* parent = nullptr);
  void set(const QString& text, const QColor& color, bool mono);
  QString text() const { return text_; }
  QColor color() const { return color_; }
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QFont font() const;
  bool compact_;
  bool mono_ = false;
  QString text_;
  QColor color_;
};

class CameraPreviewViewport : public QWidget {
  Q_OBJECT

 public:
  // `height` 0: the height its parent gives it.
  CameraPreviewViewport(double height, double borderRadius, bool compact, QWidget* parent = nullptr);

  void setModel(CameraPreviewViewportModel model);
  const CameraPreviewViewportModel& model() const { return model_; }

  // What the last build shows.
  QString centerMessage() const { return centerMessage_; }
  QString badgeText() const;
  QColor badgeColor() const;
  QString freshnessText() const;
  // Empty when no rate is shown.
  QString rateText() const;
  bool isFrozen() const { return frozen_; }
  bool showsSpinner() const;
  // Where the last paint put the frame (empty when it drew none).
  QRect frameRect() const { return frame_.lastRect(); }
  // Where this view shows the frames, kept current: for a decoder to scale them to.
  std::shared_ptr<const core::CameraFrameArea> frameArea() const { return frameArea_; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  friend class CameraFrameLayer;
  void rebuild();
  void place();
  // Everything the view paints, on `p` (the view's or its frame layer's painter).
  void paintPicture(QPainter& p);
  // Where the frame is opaque in the view, for the frame layer: its fitted rectangle less the
  // rounded corners' squares.
  QRegion opaqueFrameRegion() const;
  void placeFrameLayer();

  double radius_;
  bool compact_;
  CameraPreviewViewportModel model_;
  FittedCameraFrame frame_;
  std::shared_ptr<core::CameraFrameArea> frameArea_ = std::make_shared<core::CameraFrameArea>();
  QImage border_;
  QWidget* frameLayer_ = nullptr;
  QRegion frameLayerMask_;
  bool frozen_ = false;
  QString centerMessage_;
  LumaverilSpinner* spinner_ = nullptr;
  LumaverilLabel* message_ = nullptr;
  QWidget* bar_ = nullptr;
  CameraStatusPill* badge_ = nullptr;
  CameraStatusPill* freshness_ = nullptr;
  CameraStatusPill* rate_ = nullptr;
};
