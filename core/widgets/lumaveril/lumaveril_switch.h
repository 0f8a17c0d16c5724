#pragma once

// The design system's on/off switch of the pages (40 × 22): off, an `inset` track with a `border`
// rim and a `controlRaised` thumb with a soft shadow on the left, so that the thumb stands out on
// any surface in either theme; on, an `accent` track with a white thumb on the right. Disabled,
// the track and thumb fade. It repaints when the theme changes.

#include <QAbstractButton>

class LumaverilSwitch : public QAbstractButton {
  Q_OBJECT

 public:
  explicit LumaverilSwitch(QWidget* parent = nullptr);

  // The thumb's box for the current state, in the switch's coordinates.
  QRectF thumbRect() const;

 protected:
  void paintEvent(QPaintEvent* event) override;
};
