#pragma once

// The standard dialog: a modal layer over the caller's window with a tinted barrier and the
// dialog's content centred in it. The caller awaits the value the dialog is closed with; a
// dismissal (barrier click, Escape) answers nothing. No nested event loop is ever run.
//
//   auto answer = co_await showLumaverilDialog<bool>(page, [](LumaverilDialogRoute& route) {
//     ... LumaverilDialogButton::primary("确定", [&route] { route.close(true); }) ...
//     return frame;
//   });

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QWidget>

#include <any>
#include <functional>
#include <optional>

class QVariantAnimation;
class LumaverilDialogOverlay;

// The handle a dialog's content uses to close its dialog.
class LumaverilDialogRoute {
 public:
  virtual ~LumaverilDialogRoute() = default;

  // Closes the dialog with `value` (the first close wins; later ones do nothing).
  template <typename T>
  void close(T value) {
    finish(std::any(std::move(value)));
  }
  // Closes the dialog without a value, as the barrier does.
  void dismiss() { finish(std::nullopt); }

  virtual bool isClosed() const = 0;
  // The layer that shows the dialog (for finding its widgets).
  virtual QWidget* overlay() const = 0;

 protected:
  virtual void finish(std::optional<std::any> value) = 0;
};

struct LumaverilDialogOptions {
  bool barrierDismissible = true;  // barrier click and Escape close the dialog with nothing
  bool requestFocus = true;        // focus moves into the dialog (its autofocus button, if any)
  // Lays the dialog over this widget instead of over the context's window (a preview stage).
  QPointer<QWidget> layerHost;
};

using LumaverilDialogBuilder = std::function<QWidget*(LumaverilDialogRoute& route)>;

// Opens the dialog at once (the task starts eagerly) over the window of `context` and
// completes with the value it is closed with, or nothing when dismissed or when its window
// goes away. The builder's widget is owned by the dialog.
QCoro::Task<std::optional<std::any>> showLumaverilDialogAny(QWidget* context, LumaverilDialogBuilder builder,
                                                            LumaverilDialogOptions options = {});

template <typename T>
QCoro::Task<std::optional<T>> showLumaverilDialog(QWidget* context, LumaverilDialogBuilder builder,
                                                  LumaverilDialogOptions options = {}) {
  std::optional<std::any> answer = co_await showLumaverilDialogAny(context, std::move(builder), options);
  if (!answer || !answer->has_value()) co_return std::nullopt;
  if (const T* value = std::any_cast<T>(&*answer)) co_return *value;
  co_return std::nullopt;  // closed with a value of another type: treated as no answer
}

// Where a dialog's content sits: the content in a layer of its own, 24 from the sides and 16
// from the top and bottom, centred, and kept above the on-screen keyboard (when there is one)
// by a bottom padding that follows the keyboard in 160 ms (ease-out cubic; at once when
// animations are off). The standard dialog uses it; so may a page that builds its own layer.
class LumaverilDialogViewport : public QWidget {
  Q_OBJECT

 public:
  explicit LumaverilDialogViewport(QWidget* content, QWidget* parent = nullptr);

  QWidget* content() const { return content_; }
  // The area the content is centred in (inside the padding, above the keyboard).
  QRect contentArea() const;
  // Bottom inset taken by an on-screen keyboard, in this widget's pixels (0 without one).
  int bottomInset() const { return inset_; }
  // Sets the inset the padding moves towards (animated unless animations are off).
  void setBottomInset(int inset);
  // The padding's current bottom inset (between the old and the new during the animation).
  double shownBottomInset() const { return shownInset_; }

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void showEvent(QShowEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void layoutContent();
  void followKeyboard();

  QPointer<QWidget> content_;
  QVariantAnimation* insetAnimation_ = nullptr;
  int inset_ = 0;
  double shownInset_ = 0;
};

// Puts `child` into a dialog viewport. The viewport takes the brightness forced on `context`
// (if any), so that the content looks as its caller does, and is meant to fill the layer it is
// placed in.
LumaverilDialogViewport* buildLumaverilDialogViewport(QWidget* child, QWidget* context);

// The layer of one open dialog: barrier, viewport and transition.
class LumaverilDialogOverlay : public QWidget {
  Q_OBJECT
  Q_PROPERTY(bool closing READ isClosing)

 public:
  LumaverilDialogOverlay(QWidget* window, LumaverilDialogOptions options);
  ~LumaverilDialogOverlay() override;

  void setContent(QWidget* content);
  QWidget* content() const { return content_; }
  // The viewport that holds the content (it fades and scales with the transition, the content's
  // shadow included).
  LumaverilDialogViewport* dialogViewport() const { return viewport_; }
  QColor barrierColor() const;
  bool barrierDismissible() const { return options_.barrierDismissible; }
  // 0 (closed) .. 1 (open) of the transition, before easing.
  double transitionValue() const { return progress_; }
  bool isClosing() const { return closing_; }

  // Shows the layer on top of its window and runs the opening transition; focus moves into
  // the dialog when asked for and returns to `previousFocus` when it closes.
  void open(QWidget* previousFocus);
  // Starts the closing transition; the layer deletes itself at its end.
  void beginClose();

  // The rectangle the content is laid out in: 24 from the sides, 16 from top and bottom.
  QRect viewport() const;
  // Whether the content (and its shadow) is drawn faded and scaled right now.
  bool isTransitionDrawn() const;

 signals:
  void barrierTapped();
  void escapePressed();

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  // Tab and Shift+Tab cycle through the dialog's controls only.
  bool focusNextPrevChild(bool next) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void applyTransition();
  bool onContent(QPoint at) const;

  LumaverilDialogOptions options_;
  QPointer<QWidget> content_;
  QPointer<LumaverilDialogViewport> viewport_;
  QPointer<QWidget> previousFocus_;
  QVariantAnimation* animation_ = nullptr;
  double progress_ = 0;
  bool closing_ = false;
  bool pressedOnBarrier_ = false;
};
