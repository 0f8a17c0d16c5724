#pragma once

// The studio backdrop that pages are laid out on: the canvas colour under a soft radial glow a
// little above the middle. The child fills the backdrop.

#include <QRadialGradient>
#include <QWidget>

class LumaverilThemeTokens;

class LumaverilStudioBackdrop : public QWidget {
  Q_OBJECT

 public:
  explicit LumaverilStudioBackdrop(QWidget* child = nullptr, QWidget* parent = nullptr);

  QWidget* child() const { return child_; }
  void setChild(QWidget* child);

  // The glow for a box of `size`: centred at (0, −0.06) in alignment units, radius 0.88 of the
  // shorter side, stops backdropCenter 0, backdropMid 0.45, canvas 0.85 and 1.
  static QRadialGradient gradient(const QSizeF& size, const LumaverilThemeTokens& tokens);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QWidget* child_ = nullptr;
};
