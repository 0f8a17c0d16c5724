#pragma once

// Feedback pieces built on the dialog frame: the yes/no confirmation dialog, the inline
// banner with its tone stripe, and the firmware-upgrade progress dialog.

#include "core/theme/lumaveril_theme_tokens.h"
#include "core/widgets/lumaveril/lumaveril_dialog.h"
#include "core/widgets/lumaveril/lumaveril_dialog_frame.h"

#include <QCoro/QCoroTask>
#include <QMargins>
#include <QString>
#include <QWidget>

#include <optional>

class LumaverilParagraph;
class LumaverilStatusPill;
class QVariantAnimation;

// A warning-toned confirmation: "取消" (ghost, cancelKey) answers false, the confirm button
// (primary, confirmKey) true; the barrier and Escape answer nothing. Callers act only on true.
QCoro::Task<std::optional<bool>> showLumaverilConfirmDialog(QWidget* context, const QString& title,
                                                            const QString& message, const QString& confirmLabel,
                                                            const QString& cancelKey, const QString& confirmKey,
                                                            LumaverilDialogOptions options = {});

// A toned banner inside its margin: emphasised glass (radius 12, blur 20) with a 3.5-pixel
// stripe in the tone colour along its left edge and the child padded 14 x 10.
class LumaverilInlineBanner : public QWidget {
  Q_OBJECT

 public:
  LumaverilInlineBanner(QWidget* child, LumaverilTone tone, QMargins margin = QMargins(12, 0, 12, 8),
                        QWidget* parent = nullptr);
  LumaverilTone tone() const { return tone_; }
  QWidget* child() const { return child_; }

 private:
  LumaverilTone tone_;
  QWidget* child_;
};

// The progress bar of the progress dialog: 6 high, rounded ends, accent over a fixed track.
// A change animates from the shown value in 220 ms (ease-out cubic); the first value shows at once.
class LumaverilProgressBar : public QWidget {
  Q_OBJECT

 public:
  explicit LumaverilProgressBar(QWidget* parent = nullptr);
  void setValue(double value);  // clamped to 0..1
  double value() const { return target_; }
  double shownValue() const { return shown_; }
  QColor trackColor() const;
  QSize sizeHint() const override { return {200, 6}; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QVariantAnimation* animation_;
  double target_ = 0;
  double shown_ = 0;
  bool first_ = true;
};

struct LumaverilProgressDialogOptions {
  QString title;
  QString statusText;
  double progress = 0;
  QString detail;
  QString warningText;
  QString busyLabel;
};

// The dialog of a long operation (the firmware upgrade): percentage, bar, current step, a
// warning and an always-disabled busy button. It has no completed state; its caller closes it.
class LumaverilProgressDialog : public LumaverilDialogFrame {
  Q_OBJECT

 public:
  explicit LumaverilProgressDialog(LumaverilProgressDialogOptions options, QWidget* parent = nullptr);

  // The percentage shown for a progress: clamped to 0..1, times 100, rounded half away from zero.
  static int percentFor(double progress);

  void setProgress(double progress);
  void setDetail(const QString& detail);
  void setStatusText(const QString& status);
  QString percentText() const;
  LumaverilProgressBar* bar() const { return bar_; }

 private:
  QWidget* percent_ = nullptr;
  LumaverilProgressBar* bar_ = nullptr;
  LumaverilParagraph* detail_ = nullptr;
  LumaverilStatusPill* status_ = nullptr;
};
