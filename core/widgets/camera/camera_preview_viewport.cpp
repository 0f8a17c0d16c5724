/*
 * Shows a camera picture in a rounded black area with a title chip and a status bar, and a
 * spinner, a message or a crossed-out camera while there is no picture. New state enters through
 * setModel: it swaps the model, rebuild derives texts, colours and visibility from it, place
 * positions the children, and then the repaint is kept as small as the change allows. The view and
 * the frame layer above it both draw with paintPicture, so their pixels match wherever one takes
 * over from the other. The free functions turn timestamps and status messages into short texts.
 */
#include "core/widgets/camera/camera_preview_viewport.h"

#include "core/theme/lumaveril_theme.h"
#include "core/widgets/lumaveril/lumaveril_label.h"
#include "core/widgets/lumaveril/lumaveril_spinner.h"
#include "core/widgets/lumaveril/lumaveril_widget_support.h"
#include "platform/async/clock.h"
#include "platform/text/numbers.h"
#include "platform/ui/region_image_paint.h"

#include <QDateTime>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>

#include <utility>

namespace {

const QColor kWhite70 = QColor(255, 255, 255, 179);

// A plain substring search, so one message can match several of the word lists below; the order of
// the tests that use it decides the outcome.
bool contains(const QString& message, std::initializer_list<const char*> words) {
  for (const char* word : words) {
    if (message.contains(QString::fromUtf8(word))) return true;
  }
  return false;
}

// A camera with a stroke through it.
void paintCameraOff(QPainter& p, const QRectF& box, const QColor& color) {
  p.save();
  // Measures derive from the box's width alone, so the drawing fits a square box. A box 34 wide
  // gets a pen of 2.38 and one of 22 gets 1.54; below about 21.4 the minimum of 1.5 takes over.
  QPen pen(color, std::max(1.5, box.width() * 0.07));
  pen.setCapStyle(Qt::RoundCap);
  pen.setJoinStyle(Qt::RoundJoin);
  p.setPen(pen);
  p.setBrush(Qt::NoBrush);
  const double w = box.width();
  const QRectF body(box.left() + w * 0.08, box.top() + w * 0.3, w * 0.62, w * 0.46);
  p.drawRoundedRect(body, w * 0.08, w * 0.08);
  QPolygonF lens;
  lens << QPointF(body.right(), body.center().y() - w * 0.06) << QPointF(box.right() - w * 0.06, body.top() + w * 0.04)
       << QPointF(box.right() - w * 0.06, body.bottom() - w * 0.04) << QPointF(body.right(), body.center().y() + w * 0.06);
  p.drawPolygon(lens);
  p.drawLine(QPointF(box.left() + w * 0.1, box.top() + w * 0.12), QPointF(box.right() - w * 0.1, box.bottom() - w * 0.12));
  p.restore();
}

}  // namespace

// The frame's own layer over the view, under its chip and status bar: opaque where its mask is
// (where the frame is), so that a new frame is painted here and in what lies on it, and the
// card behind the view is not painted again. It paints what the view paints.
class CameraFrameLayer : public QWidget {
 public:
  explicit CameraFrameLayer(CameraPreviewViewport* view) : QWidget(view), view_(view) {
    // Qt does not paint what lies behind an opaque widget, so the mask may hold only pixels that
    // paintPicture fills completely.
    setAttribute(Qt::WA_OpaquePaintEvent);
    setAttribute(Qt::WA_TransparentForMouseEvents);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    // The layer has the view's size and sits at its origin, so the view's coordinates hold here
    // unchanged.
    view_->paintPicture(p);
  }

 private:
  CameraPreviewViewport* view_;
};

// The limit is two seconds in microseconds and is exclusive: an age of 2'000'000 is not frozen,
// 2'000'001 is. A paused view, or one without a frame or a receive time, does not count as frozen.
bool cameraPreviewIsFrozen(bool hasFrame, std::optional<qint64> lastFrameReceivedAt, bool paused, qint64 nowMicros) {
  return hasFrame && lastFrameReceivedAt && !paused && nowMicros - *lastFrameReceivedAt > 2'000'000;
}

QString cameraPreviewBadge(bool hasFrame, bool starting, bool paused, const QString& message, bool frozen,
                           const QString& live) {
  // The order is the priority. Pause outranks the rest, and the message tests come before the
  // plain missing-frame test, so a failure text gives 暂不可用 even while an old frame is still held.
  if (paused) return QStringLiteral("已暂停");
  if (!hasFrame && starting) return QStringLiteral("准备中");
  if (contains(message, {"未连接末端相机"})) return QStringLiteral("未启用");
  if (contains(message, {"没有检测到"})) return QStringLiteral("未检测到");
  if (contains(message, {"失败", "无法"})) return QStringLiteral("暂不可用");
  if (!hasFrame) return QStringLiteral("等待中");
  if (frozen) return QStringLiteral("画面冻结");
  return live;
}

QString cameraPreviewFreshness(std::optional<qint64> lastFrameReceivedAt, qint64 nowMicros, CameraFreshnessStyle style) {
  if (!lastFrameReceivedAt) return QStringLiteral("暂无更新");
  // The divisions truncate: 1'199'999 µs becomes 1199 ms and still reads as just now, 1200 ms
  // gives one second, 59'999 ms gives 59. A receive time ahead of nowMicros makes the age
  // negative, which also reads as just now.
  const qint64 ageMs = (nowMicros - *lastFrameReceivedAt) / 1000;
  if (ageMs < 1200) return style == CameraFreshnessStyle::compactViewport ? QStringLiteral("刚刚") : QStringLiteral("刚刚更新");
  const qint64 seconds = ageMs / 1000;
  if (seconds < 60) {
    return QString::number(seconds) + (style == CameraFreshnessStyle::card ? QStringLiteral(" 秒前") : QStringLiteral("s 前"));
  }
  // From 60 seconds on, the text is the local time at which the frame arrived instead of its age.
  return QDateTime::fromMSecsSinceEpoch(*lastFrameReceivedAt / 1000).toLocalTime().toString(QStringLiteral("HH:mm:ss"));
}

QString cameraPreviewRateText(double fps) { return platform::toFixed(fps, 1) + QStringLiteral(" fps"); }

CameraStatusPill::CameraStatusPill(bool compact, QWidget* parent) : QWidget(parent), compact_(compact) {
  setAttribute(Qt::WA_TransparentForMouseEvents);
}

QFont CameraStatusPill::font() const {
  // sizeHint and paintEvent both take this font, so the measured width and the drawn text agree.
  QFont f = lumaverilFont(compact_ ? 10.5 : 12, lumaverilEmphasisWeight());
  if (mono_) f.setStyleHint(QFont::Monospace);
  return f;
}

void CameraStatusPill::set(const QString& text, const QColor& color, bool mono) {
  if (text == text_ && color == color_ && mono == mono_) return;
  // Colour does not affect the size, so a change of colour alone repaints without asking for a new
  // layout.
  const bool resize = text != text_ || mono != mono_;
  text_ = text;
  color_ = color;
  mono_ = mono;
  if (resize) updateGeometry();
  update();
}

QSize CameraStatusPill::sizeHint() const {
  const QFontMetricsF metrics(font());
  const double padX = compact_ ? 6 : 9;
  const double padY = compact_ ? 2 : 4;
  // Rounded up so that a fractional text width is not cut: compact, a text of 30.4 by 13.2 needs
  // 42.4 by 17.2 with its padding and gets 43 by 18.
  return QSize(qCeil(metrics.horizontalAdvance(text_) + 2 * padX), qCeil(metrics.height() + 2 * padY));
}

void CameraStatusPill::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QRectF box = QRectF(rect());
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(255, 255, 255, 15));
  p.drawRoundedRect(box, box.height() / 2, box.height() / 2);
  p.setFont(font());
  p.setPen(color_);
  p.drawText(box, Qt::AlignCenter, text_);
}

CameraPreviewViewport::CameraPreviewViewport(double height, double borderRadius, bool compact, QWidget* parent)
    : QWidget(parent), radius_(borderRadius), compact_(compact) {
  setObjectName(QStringLiteral("camera.preview.area"));
  // A height of zero or less leaves the height to the surrounding layout.
  if (height > 0) setFixedHeight(qRound(height));
  // The corners outside the rounded area show what lies behind the view, so the view must not
  // claim to be opaque.
  setAttribute(Qt::WA_OpaquePaintEvent, false);
  lumaverilRepaintOnThemeChange(this);
  // First of the children: under all the others.
  frameLayer_ = new CameraFrameLayer(this);
  frameLayer_->hide();
  const double spinnerSize = compact ? 20 : 30;
  spinner_ = new LumaverilSpinner(spinnerSize, compact ? 2.0 : 2.6, kWhite70, this);
  spinner_->setObjectName(QStringLiteral("camera.preview.spinner"));
  message_ = new LumaverilLabel(QString(), lumaverilFont(compact ? 12 : 14, QFont::Medium),
                                [](const LumaverilThemeTokens&) { return QColor(255, 255, 255, 200); }, this);
  message_->setObjectName(QStringLiteral("camera.preview.message"));
  message_->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
  message_->setWordWrap(true);
  bar_ = new QWidget(this);
  bar_->setObjectName(QStringLiteral("camera.preview.status-bar"));
  auto* row = new QHBoxLayout(bar_);
  row->setContentsMargins(compact ? 4 : 6, compact ? 3 : 5, compact ? 4 : 6, compact ? 3 : 5);
  row->setSpacing(compact ? 4 : 6);
  // The pills are created without a parent; adding them to the row hands them to bar_.
  badge_ = new CameraStatusPill(compact);
  badge_->setObjectName(QStringLiteral("camera.preview.badge"));
  freshness_ = new CameraStatusPill(compact);
  freshness_->setObjectName(QStringLiteral("camera.preview.freshness"));
  rate_ = new CameraStatusPill(compact);
  rate_->setObjectName(QStringLiteral("camera.preview.rate"));
  row->addWidget(badge_);
  row->addWidget(freshness_);
  row->addWidget(rate_);
  for (QWidget* w : {static_cast<QWidget*>(spinner_), static_cast<QWidget*>(message_), bar_}) {
    w->setAttribute(Qt::WA_TransparentForMouseEvents);
  }
  // Fills the children from the default model, so they agree with it before the first setModel.
  rebuild();
}

QString CameraPreviewViewport::badgeText() const { return badge_->text(); }
QColor CameraPreviewViewport::badgeColor() const { return badge_->color(); }
QString CameraPreviewViewport::freshnessText() const { return freshness_->text(); }
// isHidden asks for the pill's own flag, so the answer also holds while the view itself is not on
// screen.
QString CameraPreviewViewport::rateText() const { return rate_->isHidden() ? QString() : rate_->text(); }
bool CameraPreviewViewport::showsSpinner() const { return !spinner_->isHidden(); }

void CameraPreviewViewport::setModel(CameraPreviewViewportModel model) {
  const CameraPreviewViewportModel before = std::exchange(model_, std::move(model));
  // Read before rebuild, which resizes and moves the bar. The view paints the dark box behind the
  // bar, so a changed geometry needs a full repaint.
  const QRect barBefore = bar_->geometry();
  rebuild();
  const CameraPreviewViewportModel& m = model_;
  // Compares what the view itself paints around the picture. Spinner, message and pills are child
  // widgets that repaint on their own.
  const bool sameAround = before.frameBytes.has_value() == m.frameBytes.has_value() &&
                          before.framePending == m.framePending && before.paused == m.paused &&
                          before.starting == m.starting && before.title == m.title && bar_->geometry() == barBefore &&
                          (before.frameImage == nullptr) == (m.frameImage == nullptr);
  const QRect was = frame_.lastRect();
  // Has to come before the repaint is chosen, because the split below relies on the new
  // frameLayerMask_.
  placeFrameLayer();
  if (!sameAround) {
    update();
  } else if (before.frameImage != m.frameImage) {
    // Only the picture changed: only where the frame was and where it goes is painted again, on
    // the frame layer where it is opaque (the page's card behind the view is not painted).
    const QRegion changed = QRegion(was | cameraFrameFitRect(m.frameImage->size(), rect()));
    // Both images are non-null here: they differ, and sameAround demands both or neither. The
    // changed area joins the old and the new place, so a smaller picture also clears what the
    // larger one left. The masked part goes to the layer, the remainder, such as rounded corners,
    // to the view.
    frameLayer_->update(changed & frameLayerMask_);
    const QRegion rest = changed - frameLayerMask_;
    if (!rest.isEmpty()) update(rest);
  }
}

// The region in which the picture covers every pixel: the fitted frame rectangle minus a square at
// each rounded corner, where the area behind can show through. Empty without a decoded picture.
QRegion CameraPreviewViewport::opaqueFrameRegion() const {
  const CameraPreviewViewportModel& m = model_;
  if (!m.frameBytes || !m.frameImage || m.frameImage->isNull()) return QRegion();
  const QRect area = rect();
  QRegion region(cameraFrameFitRect(m.frameImage->size(), area));
  // Rounded up and held to half the width and height. With a radius of 12.5 in an area of 400 by
  // 300, r is 13 and the right-hand squares start at 399 - 13 + 1 = 387, since QRect::right() is
  // the last pixel inside.
  const int r = radius_ <= 0 ? 0 : std::min({qCeil(radius_), area.width() / 2, area.height() / 2});
  if (r > 0) {
    for (const QRect& corner : {QRect(area.topLeft(), QSize(r, r)), QRect(area.right() - r + 1, area.top(), r, r),
                                QRect(area.left(), area.bottom() - r + 1, r, r),
                                QRect(area.right() - r + 1, area.bottom() - r + 1, r, r)}) {
      region -= corner;
    }
  }
  return region;
}

void CameraPreviewViewport::placeFrameLayer() {
  const QRegion mask = opaqueFrameRegion();
  if (frameLayer_->geometry() != rect()) frameLayer_->setGeometry(rect());
  if (mask != frameLayerMask_) {
    frameLayerMask_ = mask;
    // Qt takes an empty region as no mask at all, which would make the whole layer count as
    // opaque. So it is not passed on, and the layer is hidden instead.
    if (!mask.isEmpty()) frameLayer_->setMask(mask);
  }
  frameLayer_->setVisible(!mask.isEmpty());
}

void CameraPreviewViewport::rebuild() {
  const LumaverilThemeTokens& t = lvTokens(this);
  const qint64 now = platform::clock().wallMicros();
  const CameraPreviewViewportModel& m = model_;
  const bool hasFrame = m.frameBytes.has_value();
  // The frozen state and the freshness text below use the same time, so they describe one instant.
  frozen_ = cameraPreviewIsFrozen(hasFrame, m.lastFrameReceivedAt, m.paused, now);
  const QString& message = m.statusMessage;
  // The centre message, first match wins.
  if (m.paused) {
    centerMessage_ = QStringLiteral("预览已暂停");
  } else if (!hasFrame && m.starting) {
    centerMessage_ = QStringLiteral("正在打开末端画面...");
  } else if (contains(message, {"请先连接机械臂"})) {
    centerMessage_ = QStringLiteral("请先连接设备");
  } else if (contains(message, {"未连接末端相机"})) {
    centerMessage_ = QStringLiteral("这台设备未启用末端相机");
  } else if (contains(message, {"没有检测到可用末端相机", "没有检测到末端相机"})) {
    centerMessage_ = QStringLiteral("暂时没有检测到相机");
  } else if (contains(message, {"暂未就绪", "暂时没有画面", "正在准备"})) {
    centerMessage_ = QStringLiteral("正在等待画面...");
  } else {
    // A message that matches none of the lists is shown as it came, even when it is empty.
    centerMessage_ = message;
  }
  // The status colour, first match wins.
  QColor status = kWhite70;
  if (m.paused || (!hasFrame && m.starting)) {
    status = kWhite70;
  } else if (contains(message, {"没有检测到", "失败", "无法"}) || frozen_) {
    // A failure text or a frozen picture warns even while a frame is held. 未连接末端相机 is not among
    // these words, so without a frame it stays in neutral white.
    status = t.warning;
  } else if (!hasFrame) {
    status = kWhite70;
  } else {
    status = t.accent;
  }
  badge_->set(cameraPreviewBadge(hasFrame, m.starting, m.paused, message, frozen_, QStringLiteral("实时")), status, false);
  freshness_->set(cameraPreviewFreshness(m.lastFrameReceivedAt, now,
                                         compact_ ? CameraFreshnessStyle::compactViewport : CameraFreshnessStyle::viewport),
                  kWhite70, true);
  const bool showRate = !compact_ && m.estimatedFps && hasFrame && !m.paused;
  // showRate includes the test that estimatedFps holds a value, so it is read only under that
  // condition.
  if (showRate) rate_->set(cameraPreviewRateText(*m.estimatedFps), kWhite70, true);
  rate_->setVisible(showRate);
  spinner_->setVisible(!hasFrame && !m.paused && m.starting);
  message_->setVisible(!hasFrame);
  message_->setText(centerMessage_);
  // Comes last: the message's height and the bar's width depend on the texts and visibility set
  // above.
  place();
}

void CameraPreviewViewport::resizeEvent(QResizeEvent*) {
  frameArea_->area = rect();
  frameArea_->ratio = devicePixelRatioF();
  place();
  placeFrameLayer();
}

void CameraPreviewViewport::place() {
  const double iconSize = compact_ ? 22 : 34;
  const double gap = compact_ ? 6 : 10;
  const int messageWidth = std::max(40, width() - (compact_ ? 16 : 48));
  // QWidget::heightForWidth returns -1 when the height does not depend on the width; the size hint
  // then stands in.
  const int messageHeight = message_->heightForWidth(messageWidth) > 0 ? message_->heightForWidth(messageWidth)
                                                                       : message_->sizeHint().height();
  const double columnHeight = iconSize + gap + messageHeight;
  // Icon, gap and message are centred as one column and then lifted a little. In a view 240 high,
  // not compact, with a message 20 high, the column is 34 + 10 + 20 = 64, top is 88 - 12 = 76 and
  // the message starts at 120.
  const double top = (height() - columnHeight) / 2 - (compact_ ? 6 : 12);
  // Moved even while hidden, because paintPicture centres the crossed-out camera on the spinner's
  // geometry.
  spinner_->move(qRound((width() - spinner_->width()) / 2.0), qRound(top + (iconSize - spinner_->height()) / 2));
  message_->setGeometry((width() - messageWidth) / 2, qRound(top + iconSize + gap), messageWidth, messageHeight);
  // The size must settle before the move, since the bar's top is counted up from the bottom edge
  // by its height.
  bar_->adjustSize();
  const int inset = compact_ ? 6 : 10;
  bar_->move(inset, height() - bar_->height() - inset);
}

void CameraPreviewViewport::paintEvent(QPaintEvent*) {
  QPainter p(this);
  paintPicture(p);
}

void CameraPreviewViewport::paintPicture(QPainter& p) {
  const CameraPreviewViewportModel& m = model_;
  p.setRenderHint(QPainter::Antialiasing);
  const QRectF area = QRectF(rect());
  const bool hasFrame = m.frameBytes.has_value();
  // The whole picture on black in the rounded area (decoded once for every view: nothing is
  // decoded here, and it is scaled once per frame).
  frame_.paint(p, rect(), hasFrame && m.frameImage ? *m.frameImage : QImage(), Qt::black, radius_,
               hasFrame ? m.frameScaled.get() : nullptr);
  // Reads lastRect after the paint above, so it speaks of this pass. The crossed-out camera
  // appears when no picture was drawn, except while an unpaused view is starting, where the
  // spinner's place is, and while a frame is held but still pending.
  if (frame_.lastRect().isEmpty() && !(!m.paused && m.starting) && !(hasFrame && m.framePending)) {
    const double iconSize = compact_ ? 22 : 34;
    const QPointF spinnerCentre = spinner_->geometry().center();
    paintCameraOff(p, QRectF(spinnerCentre.x() - iconSize / 2, spinnerCentre.y() - iconSize / 2, iconSize, iconSize),
                   kWhite70);
  }
  // The status bar's dark box.
  const QRectF barBox = QRectF(bar_->geometry());
  // Painted here and not by bar_, so the box lies in the same pass as the picture and the pills
  // come on top of it.
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(0, 0, 0, 140));
  p.drawRoundedRect(barBox, barBox.height() / 2, barBox.height() / 2);
  // The title chip.
  if (!m.title.isEmpty()) {
    const QFont font = lumaverilFont(compact_ ? 11 : 13, lumaverilEmphasisWeight());
    const QFontMetricsF metrics(font);
    const double padX = compact_ ? 8 : 10;
    const double padY = compact_ ? 3 : 5;
    const double inset = compact_ ? 6 : 10;
    // Sized from the text: a title measuring 60 by 16 gives a chip of 80 by 26 at (10, 10) in the
    // full-size view.
    const QRectF chip(inset, inset, metrics.horizontalAdvance(m.title) + 2 * padX, metrics.height() + 2 * padY);
    p.setBrush(QColor(0, 0, 0, 140));
    p.drawRoundedRect(chip, chip.height() / 2, chip.height() / 2);
    p.setFont(font);
    p.setPen(Qt::white);
    p.drawText(chip, Qt::AlignCenter, m.title);
  }
  // A faint white border over everything, drawn once per size and copied along the edges only.
  const qreal ratio = devicePixelRatioF();
  // The image is kept in device pixels, so 200 by 100 at a ratio of 1.5 is stored as 300 by 150. A
  // new size or a move to a screen with another ratio draws it again.
  if (border_.size() != size() * ratio || border_.devicePixelRatio() != ratio) {
    border_ = QImage(size() * ratio, QImage::Format_ARGB32_Premultiplied);
    // Set before the painter is opened, so the ring is drawn in the view's logical coordinates.
    border_.setDevicePixelRatio(ratio);
    border_.fill(Qt::transparent);
    QPainter ring(&border_);
    ring.setRenderHint(QPainter::Antialiasing);
    ring.setPen(QPen(QColor(255, 255, 255, 26), 1));
    // The half-pixel inset keeps the one-pixel line, which is centred on its path, wholly inside
    // the image.
    ring.drawRoundedRect(area.adjusted(0.5, 0.5, -0.5, -0.5), radius_, radius_);
  }
  // The strip has to be wide enough for the corner arcs: a radius of 12 gives 13 pixels along each
  // side. The image is transparent further in, so leaving that part out changes nothing on screen.
  const int edge = qCeil(radius_) + 1;
  platform::drawImageInRects(p, QPoint(0, 0), border_,
                             QRegion(rect()) - QRegion(rect().adjusted(edge, edge, -edge, -edge)));
}
