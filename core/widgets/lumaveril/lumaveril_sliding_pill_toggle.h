#pragma once

// A two-segment pill with a thumb that slides under one of two icons (the shell's light/dark
// switch). The whole track is one tap target; the caller flips the value in its tap handler.

#include "core/widgets/lumaveril/lumaveril_interactive_scale.h"

#include <QColor>
#include <QIcon>

#include <functional>
#include <optional>

class LumaverilAnimationController;

struct LumaverilSlidingPillToggleConfig {
  bool value = false;  // thumb on the right when true
  QIcon leftIcon;
  QIcon rightIcon;
  std::function<void()> onTap;
  // Colours; absent ones follow the current tokens: inset, border at alpha 0.7,
  // controlRaised, shadowSoft.
  std::optional<QColor> trackColor;
  std::optional<QColor> trackBorderColor;
  std::optional<QColor> thumbColor;
  std::optional<QColor> thumbShadowColor;
  double segmentWidth = 26;
  double height = 32;
  // Absent: radiusMedium and radiusSmall of the tokens.
  std::optional<double> trackRadius;
  std::optional<double> thumbRadius;
  QString toggleKey;
};

class LumaverilSlidingPillToggle : public LumaverilInteractiveScale {
  Q_OBJECT
  Q_PROPERTY(bool value READ value)

 public:
  static constexpr int kSlideDurationMs = 115;
  static constexpr double kPressedScale = 0.965;
  static constexpr double kPadding = 2.5;

  explicit LumaverilSlidingPillToggle(LumaverilSlidingPillToggleConfig config, QWidget* parent = nullptr);

  const LumaverilSlidingPillToggleConfig& config() const { return config_; }
  bool value() const { return config_.value; }
  // Moves the thumb to the new side: animated in 115 ms, at once when animations are disabled.
  void setValue(bool value);
  // New icons; the ones it shows (the same QIcon objects, by cache key) change nothing.
  void setIcons(const QIcon& left, const QIcon& right);

  // Thumb position from 0 (left) to 1 (right) as drawn now.
  double thumbPosition() const;
  QRectF thumbRect() const;
  QSizeF trackSize() const;
  LumaverilAnimationController* slideAnimation() const { return slide_; }

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }

 signals:
  void tapped();

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  LumaverilSlidingPillToggleConfig config_;
  LumaverilAnimationController* slide_;
  double slideFrom_;
  double slideTo_;
};
