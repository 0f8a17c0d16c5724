#pragma once

// The pieces the hand-eye page builds its cards from: its line icons, chips, texts, inset boxes
// and titled sections, and the small value formats its cards share.

#include "core/models/arm_enums.h"
#include "core/services/vision/hand_eye_calibration_controller.h"
#include "core/widgets/lumaveril/lumaveril_dialog_button.h"
#include "core/widgets/lumaveril/lumaveril_label.h"

#include <QBoxLayout>
#include <QLayout>
#include <QString>
#include <QWidget>

#include <functional>
#include <initializer_list>
#include <optional>

class LumaverilGlassSurface;
class LumaverilInsetBox;
class QPainter;

namespace core::hand_eye {

QString fixed(double value, int decimals);
// The value with `decimals` decimals, "--" without one.
QString optionalFixed(const std::optional<double>& value, int decimals);
QFont titleFont();

// A still arc in the colour of its button (the button shows it while its step runs).
void paintBusy(QPainter& p, const QRectF& box, const QColor& color);

// Simple line icons of the page.
enum class Icon { back, clear, refresh, play, calculator, verified, history, check, exclamation, iris, cameraOff, gauge, flow, list };
void paintIcon(QPainter& p, Icon icon, const QRectF& box, const QColor& color);
LumaverilIconPainter iconPainter(Icon icon);
// The icon, or the still arc while `busy` says so.
LumaverilIconPainter busyOr(Icon icon, std::function<bool()> busy);

// An icon of the given size in the colour of its role.
class IconMark : public QWidget {
 public:
  IconMark(Icon icon, int size, LumaverilLabel::ColorRole color);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  Icon icon_;
  LumaverilLabel::ColorRole color_;
};

// A pill-shaped label: the colour at 14 % as its fill, at 40 % as its outline.
class StatusChip : public QWidget {
 public:
  StatusChip(const QString& key, QString text, LumaverilLabel::ColorRole color);
  QString text() const { return text_; }
  QColor colour() const;
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QString text_;
  LumaverilLabel::ColorRole color_;
};

// "label：value" on the control fill; the value cut with an ellipsis when it does not fit.
class MetricChip : public QWidget {
 public:
  MetricChip(const QString& key, QString label, QString value, bool mono);
  QString value() const { return value_; }
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return QSize(60, 30); }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QFont valueFont() const;
  QString label_;
  QString value_;
  bool mono_;
};

// A word-wrapping label of the given size and colour, keyed when `key` is given.
LumaverilLabel* text(const QString& value, double size, LumaverilLabel::ColorRole color, const QString& key = {});
// The text in an inset box of the tone, keyed `key` (its label `key`.text).
LumaverilInsetBox* box(const QString& value, LumaverilTone tone, const QString& key);
// A card with an icon and a title over its content.
LumaverilGlassSurface* section(const QString& key, Icon icon, const QString& title, QWidget* content);
// The items (none skipped) in a row that wraps.
QWidget* wrapRow(std::initializer_list<QWidget*> items);

// Replaces the content of `holder` with the widgets `fill` adds to its fresh layout.
template <typename Fill>
void refill(QWidget* holder, Fill fill) {
  if (QLayout* old = holder->layout()) {
    while (QLayoutItem* item = old->takeAt(0)) {
      if (QWidget* w = item->widget()) {
        w->hide();
        w->deleteLater();
      }
      delete item;
    }
    delete old;
  }
  auto* layout = new QVBoxLayout(holder);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(10);
  fill(layout);
}

// The runtime is up and the workflow's choices can be made.
bool isPrepared(CalibrationUiPhase phase);
// "自动检测", "已连接相机", "未连接相机".
QString modeText(CameraConnectionMode mode);

}  // namespace core::hand_eye
