#pragma once

// The operator's text scale factor: how much larger than designed the texts are drawn (1 is the
// design's size). Qt widgets take no such setting from the desktop, so the application holds it
// here, process-wide, at 1 unless it is set; components that size themselves by their text
// (cards whose height is made for their lines) read it and follow its changes.

#include <QObject>

class LumaverilTextScale : public QObject {
  Q_OBJECT

 public:
  static LumaverilTextScale& instance();

  double factor() const { return factor_; }
  // A factor that is not a positive number counts as 1.
  void setFactor(double factor);

 signals:
  void changed();

 private:
  double factor_ = 1.0;
};
