#pragma once

// The application's hold on its desktop window: size, minimum size, centring, title and
// title-bar style, and close interception. While interception is on, a close request (the
// title bar's close button, Alt+F4, the desktop's own close) leaves the window open and only
// tells the listeners; the application decides and ends the window with destroy().
//
//   WindowManager& windows = WindowManager::instance();
//   windows.attach(window);            // the host's window (on the heap: destroy() deletes it)
//   windows.setPreventClose(true);
//   windows.addListener(shell);        // shell->onWindowClose() on each close request

#include <QObject>
#include <QPointer>
#include <QSize>
#include <QString>

#include <vector>

class QWidget;

namespace platform {

enum class WindowEvent { close, focus, blur, resize, move, minimize, maximize, restore };

// "close", "focus", ...
QString name(WindowEvent event);

enum class TitleBarStyle { normal, hidden };

// Told about the window's events. Listeners are called in the order they were added.
class WindowListener {
 public:
  virtual ~WindowListener() = default;
  // A close request while close interception is on; the window stays open.
  virtual void onWindowClose() {}
  // Every event, a close request too (whether or not it is intercepted).
  virtual void onWindowEvent(WindowEvent /*event*/) {}
};

class WindowManager : public QObject {
 public:
  explicit WindowManager(QWidget* window = nullptr, QObject* parent = nullptr);
  ~WindowManager() override;

  // The manager of the application's main window (no window until attach()).
  static WindowManager& instance();

  // Manages `window` from now on (a top-level widget); the previous window is left alone.
  void attach(QWidget* window);
  QWidget* window() const { return window_; }

  // Fails with std::logic_error "No window to manage" while no window is attached (or it was
  // destroyed). Every call below that changes the window checks this first.
  void ensureInitialized() const;

  void setPreventClose(bool prevent);
  bool isPreventClose() const { return preventClose_; }

  // Sizes in logical pixels (the window's content area).
  void setMinimumSize(QSize size);
  QSize minimumSize() const;
  // Grows to the minimum size when asked for less.
  void setSize(QSize size);
  QSize size() const;
  // Moves the window to the middle of the available area of its screen, keeping its size.
  void center();
  void setTitle(const QString& title);
  QString title() const;
  void setTitleBarStyle(TitleBarStyle style, bool windowButtonVisibility = true);
  TitleBarStyle titleBarStyle() const { return titleBarStyle_; }
  bool windowButtonsVisible() const { return windowButtonsVisible_; }

  void show();
  // Asks the window to close, as the user's close button does (intercepted while on).
  void close();
  // Ends the window for good, whatever the interception: it closes and is deleted after the
  // current event. Nothing happens without a window.
  void destroy();
  bool isDestroyed() const { return destroyed_; }

  // A listener is not owned; remove it before it dies. Adding one twice keeps one entry.
  void addListener(WindowListener* listener);
  void removeListener(WindowListener* listener);
  bool hasListener(const WindowListener* listener) const;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QWidget* checkedWindow() const;
  void notify(WindowEvent event, bool closeRequest);

  QPointer<QWidget> window_;
  bool preventClose_ = false;
  bool destroying_ = false;
  bool destroyed_ = false;
  TitleBarStyle titleBarStyle_ = TitleBarStyle::normal;
  bool windowButtonsVisible_ = true;
  std::vector<WindowListener*> listeners_;
};

}  // namespace platform
