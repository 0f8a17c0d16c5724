#pragma once

// A control of the shell that paints itself and runs its tap action on a click that starts and
// ends inside it, while tapping is on. It shrinks while pressed (when tapping is on) and repaints
// when it is hovered or pressed.

#include "core/widgets/lumaveril/lumaveril_interactive_scale.h"

#include <functional>

class ShellTappable : public LumaverilInteractiveScale {
  Q_OBJECT
  // For the UI snapshot of diagnostics runs: it has a tap action and tapping is on.
  Q_PROPERTY(bool tappable READ isTappable)

 public:
  ShellTappable(double pressedScale, bool tapEnabled, QWidget* parent = nullptr);

  void setOnTap(std::function<void()> onTap) { onTap_ = std::move(onTap); }
  bool isTapEnabled() const { return tapEnabled_; }
  bool isTappable() const { return tapEnabled_ && static_cast<bool>(onTap_); }
  // Off: clicks do nothing and there is no press animation.
  void setTapEnabled(bool enabled);

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  std::function<void()> onTap_;
  bool tapEnabled_;
  bool pressedInside_ = false;
};

class QPainter;
class LumaverilThemeTokens;

// The small inset box of the shell's chips and icon buttons: the inset fill, a thin border in
// the border colour at `borderAlpha`, and the hover colour over it while hovered.
void paintShellInsetBox(QPainter& painter, const QRectF& box, double radius, double borderWidth, double borderAlpha,
                        bool hovered, const LumaverilThemeTokens& tokens);
