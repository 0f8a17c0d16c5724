#pragma once

// Toasts: short notices that float at the bottom of the window in the shape of a pill (a
// rounded card for long or multi-line messages), shown one at a time by the window's toast
// host and closed by themselves when their duration ends.

#include "core/theme/lumaveril_theme_tokens.h"

#include <QCoro/QCoroTask>
#include <QImage>
#include <QList>
#include <QMargins>
#include <QObject>
#include <QPainterPath>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

class QTimer;
class QVariantAnimation;
class LumaverilToastHost;

// The display time of a toast: the given one, else 4500 ms for danger and 3200 ms otherwise.
int lumaverilToastDurationMs(LumaverilTone tone, std::optional<int> durationMs = std::nullopt);

// The body of a toast: tone icon, message and an optional action label.
class LumaverilToastPill : public QWidget {
  Q_OBJECT
  Q_PROPERTY(QString text READ message)

 public:
  LumaverilToastPill(const QString& message, LumaverilTone tone, const QColor& toneColor,
                     const QString& actionLabel = {}, std::function<void()> onAction = {}, QWidget* parent = nullptr);

  // A message with a line break or longer than 34 UTF-16 units is laid out as a card.
  static bool isCardMessage(const QString& message);
  // Transparent space around the visible pill in which its shadow is drawn.
  static QMargins shadowMargins();

  QString message() const { return message_; }
  LumaverilTone tone() const { return tone_; }
  bool isCard() const { return card_; }
  bool hasAction() const { return !actionLabel_.isEmpty() && static_cast<bool>(onAction_); }
  double cornerRadius() const;  // 12 for a card, half the height for a pill
  // The outline of a toast of `radius` in `rect`: circular corners (a stadium at half the height).
  static QPainterPath shapeFor(const QRectF& rect, double radius);
  QColor fillColor() const;
  // The blurred, opaque copy of what lies behind the pill (pillRect()'s size; null before the
  // first), how many were taken, and whether one is asked for.
  const QImage& frostedBackdrop() const { return backdrop_; }
  int backdropCaptureCount() const { return captures_; }
  bool backdropPending() const { return backdropQueued_; }
  // The visible pill inside the widget, and the action label's tap area (empty without one).
  QRectF pillRect() const;
  QRectF actionRect() const;

  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void moveEvent(QMoveEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  struct Layout;
  Layout layoutFor(double pillWidth) const;
  void queueBackdrop();

  QString message_;
  LumaverilTone tone_;
  QColor toneColor_;
  QString actionLabel_;
  std::function<void()> onAction_;
  bool card_;
  bool actionPressed_ = false;
  QImage backdrop_;
  bool backdropQueued_ = false;
  int captures_ = 0;
  QImage shadow_;  // blurred once per size and theme, not per paint
  QString shadowKey_;
};

// What a toast host shows: the content (owned by the host once shown), its display time, its
// component key and a callback run when it becomes visible. A notice whose news may go out of
// date while it waits behind others answers stillTrue when its turn comes: false drops it unseen
// (reason "remove").
struct LumaverilSnackBar {
  QWidget* content = nullptr;
  int durationMs = 3200;
  QString key;
  std::function<void()> onVisible;
  std::function<bool()> stillTrue;
};

// One shown (or queued) snack bar. Lives until shortly after it closes: hold it in a QPointer.
// A shown toast swiped down by at least 40 % of its height closes with reason "swipe".
class LumaverilSnackBarController : public QObject {
  Q_OBJECT

 public:
  bool isVisible() const { return visible_; }
  bool isClosed() const { return closed_; }
  QString closeReason() const { return reason_; }
  QWidget* content() const { return content_; }
  int durationMs() const { return durationMs_; }
  // Closes the snack bar (or drops it from the queue) with the given reason ("hide", "remove",
  // "dismiss", "action", "timeout", "swipe").
  void close(const QString& reason = QStringLiteral("hide"));
  // Completes with the close reason.
  QCoro::Task<QString> closed() const;
  // Where the toast's motion stands: 0 away (before it comes in, after it left), 1 in place.
  // A shown toast comes in and, once closed, leaves before the next one shows (both at once
  // when animations are off).
  double motionValue() const;

 signals:
  void becameVisible();
  void closedWithReason(const QString& reason);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  friend class LumaverilToastHost;
  LumaverilSnackBarController(LumaverilToastHost* host, LumaverilSnackBar bar);
  struct Waiters;
  void runMotion(bool entering, std::function<void()> done);

  QPointer<LumaverilToastHost> host_;
  QPointer<QWidget> content_;
  int durationMs_;
  QString key_;
  std::function<void()> onVisible_;
  std::function<bool()> stillTrue_;
  QTimer* timer_ = nullptr;
  QVariantAnimation* motion_ = nullptr;
  bool motionEntering_ = false;
  std::function<void()> motionDone_;
  bool visible_ = false;
  bool closed_ = false;
  std::optional<double> swipeFromY_;
  QString reason_;
  std::shared_ptr<Waiters> waiters_;
};

// The toast host ("messenger") of one window: shows snack bars one at a time, in order (skipping
// those no longer true when their turn comes), at the bottom centre, at most 480 wide, 24 from the sides and 16 from the bottom (or from the bottom
// bar above the bottom inset).
class LumaverilToastHost : public QObject {
  Q_OBJECT

 public:
  // The host of the window of `context` (made on first use).
  static LumaverilToastHost* of(QWidget* context);
  // A host that shows its toasts at the bottom of `area` instead of a window (a preview stage;
  // made on first use).
  static LumaverilToastHost* over(QWidget* area);

  QWidget* window() const { return window_; }
  QPointer<LumaverilSnackBarController> show(LumaverilSnackBar bar);
  LumaverilSnackBarController* current() const;
  int queuedCount() const { return queue_.size(); }
  // Closes the current snack bar ("hide"); the next one follows.
  void hideCurrent();
  // Drops every snack bar, shown and queued ("remove").
  void clear();
  // Room at the bottom of the window that toasts keep clear of (a bottom bar): they stand 16
  // above it instead of above the window's edge.
  void setBottomInset(int inset);
  int bottomInset() const { return bottomInset_; }

 signals:
  // A snack bar was handed to this host (shown at once or queued).
  void added(LumaverilSnackBarController* controller);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  friend class LumaverilSnackBarController;
  explicit LumaverilToastHost(QWidget* window);
  void showNext();
  void place();
  void finished(LumaverilSnackBarController* controller, const QString& reason);

  QPointer<QWidget> window_;
  QList<QPointer<LumaverilSnackBarController>> queue_;
  QPointer<LumaverilSnackBarController> current_;
  int bottomInset_ = 0;
};

struct LumaverilToastOptions {
  LumaverilTone tone = LumaverilTone::neutral;
  QString actionLabel;
  std::function<void()> onAction;
  std::optional<int> durationMs;
  QString key;
  std::function<void()> onVisible;
  // Asked when the toast's turn comes; false drops it unseen (see LumaverilSnackBar).
  std::function<bool()> stillTrue;
  // Wraps the pill (the diagnostic notice puts it into its keyed content).
  std::function<QWidget*(QWidget*)> scopeContent;
};

// Builds the snack bar of a toast (not yet shown).
LumaverilSnackBar buildLumaverilToastSnackBar(QWidget* context, const QString& message,
                                              const LumaverilToastOptions& options = {});

struct LumaverilShowToastOptions {
  QString actionLabel;
  std::function<void()> onAction;
  std::optional<int> durationMs;
  LumaverilToastHost* messenger = nullptr;  // the host of context's window when none
};

// Shows a toast through the given host or the one of context's window. Records nothing.
QPointer<LumaverilSnackBarController> showLumaverilToast(QWidget* context, const QString& message,
                                                         LumaverilTone tone = LumaverilTone::neutral,
                                                         const LumaverilShowToastOptions& options = {});
