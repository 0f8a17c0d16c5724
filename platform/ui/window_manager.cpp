/*
 * Manages one top-level widget through checked calls and an event filter. attach() puts the filter
 * on the widget, eventFilter() turns its Qt events into WindowEvent values, and notify() passes
 * these to the listeners. preventClose_ decides whether a close is swallowed, while destroying_
 * lets the close made by destroy() pass. After that destroyed_ makes the checked calls throw until
 * another window is attached.
 */
#include "platform/ui/window_manager.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QWidget>
#include <QWindowStateChangeEvent>

#include <algorithm>
#include <stdexcept>

namespace platform {

QString name(WindowEvent event) {
  switch (event) {
    case WindowEvent::close: return QStringLiteral("close");
    case WindowEvent::focus: return QStringLiteral("focus");
    case WindowEvent::blur: return QStringLiteral("blur");
    case WindowEvent::resize: return QStringLiteral("resize");
    case WindowEvent::move: return QStringLiteral("move");
    case WindowEvent::minimize: return QStringLiteral("minimize");
    case WindowEvent::maximize: return QStringLiteral("maximize");
    case WindowEvent::restore: return QStringLiteral("restore");
  }
  return QStringLiteral("close");
}

WindowManager::WindowManager(QWidget* window, QObject* parent) : QObject(parent) {
  if (window != nullptr) attach(window);
}

WindowManager::~WindowManager() {
  if (window_) window_->removeEventFilter(this);
}

WindowManager& WindowManager::instance() {
  // Held by pointer and not deleted, so no destructor touches a widget during static teardown.
  static WindowManager* manager = new WindowManager();  // lives as long as the process
  return *manager;
}

void WindowManager::attach(QWidget* window) {
  if (window_ == window) return;
  if (window_) window_->removeEventFilter(this);
  window_ = window;
  // Cleared so that a new window works after an earlier one was destroyed. The listeners and the
  // close interception carry over.
  destroying_ = false;
  destroyed_ = false;
  if (window_) window_->installEventFilter(this);
}

void WindowManager::ensureInitialized() const { checkedWindow(); }

QWidget* WindowManager::checkedWindow() const {
  // Both tests are needed: the QPointer turns null when the widget is deleted, but after destroy()
  // the widget still exists until its deferred deletion runs.
  if (!window_ || destroyed_) throw std::logic_error("No window to manage");
  return window_;
}

void WindowManager::setPreventClose(bool prevent) { preventClose_ = prevent; }

void WindowManager::setMinimumSize(QSize size) { checkedWindow()->setMinimumSize(size); }

QSize WindowManager::minimumSize() const { return checkedWindow()->minimumSize(); }

void WindowManager::setSize(QSize size) {
  QWidget* window = checkedWindow();
  // Takes the larger value per dimension: 300x900 with a minimum of 400x600 gives 400x900.
  window->resize(size.expandedTo(window->minimumSize()));
}

QSize WindowManager::size() const { return checkedWindow()->size(); }

void WindowManager::center() {
  QWidget* window = checkedWindow();
  QScreen* screen = window->screen();
  if (screen == nullptr) screen = QGuiApplication::primaryScreen();
  if (screen == nullptr) return;
  const QRect available = screen->availableGeometry();
  // The frame is known once the window is shown; before that, centre the content area.
  const QSize outer = window->isVisible() ? window->frameGeometry().size() : window->size();
  // The area's origin is added because a panel or another screen can shift it. A 1280x720 window
  // in a 1920x1040 area at (0, 0) goes to (320, 160).
  const QPoint topLeft(available.x() + (available.width() - outer.width()) / 2,
                       available.y() + (available.height() - outer.height()) / 2);
  window->move(topLeft);
}

void WindowManager::setTitle(const QString& title) { checkedWindow()->setWindowTitle(title); }

QString WindowManager::title() const { return checkedWindow()->windowTitle(); }

void WindowManager::setTitleBarStyle(TitleBarStyle style, bool windowButtonVisibility) {
  QWidget* window = checkedWindow();
  titleBarStyle_ = style;
  windowButtonsVisible_ = windowButtonVisibility;
  // The flags are built from scratch, so other flags set on the window earlier are dropped.
  Qt::WindowFlags flags = Qt::Window;
  if (style == TitleBarStyle::hidden) {
    flags |= Qt::FramelessWindowHint;
  } else if (!windowButtonVisibility) {
    // CustomizeWindowHint turns off the default title-bar parts; only the title is then asked for,
    // without buttons.
    flags |= Qt::CustomizeWindowHint | Qt::WindowTitleHint;
  }
  if (window->windowFlags() == flags) return;
  // Changing the flags of a shown window hides it; show it again.
  const bool wasVisible = window->isVisible();
  window->setWindowFlags(flags);
  if (wasVisible) window->show();
}

void WindowManager::show() { checkedWindow()->show(); }

void WindowManager::close() {
  // The close event passes through eventFilter(), so interception applies. Unlike the checked
  // calls, this does nothing when there is no window.
  if (window_ && !destroyed_) window_->close();
}

void WindowManager::destroy() {
  if (!window_ || destroyed_) return;
  QPointer<QWidget> window = window_;
  // Set before close() so that the filter lets the event through ahead of the interception test;
  // listeners get no close event from destroy().
  destroying_ = true;
  window->close();
  destroyed_ = true;
  destroying_ = false;
  window->removeEventFilter(this);
  // Deferred because destroy() may be called from a listener, while the window's own close event
  // is still being handled.
  window->deleteLater();
}

void WindowManager::addListener(WindowListener* listener) {
  if (listener == nullptr || hasListener(listener)) return;
  listeners_.push_back(listener);
}

void WindowManager::removeListener(WindowListener* listener) { std::erase(listeners_, listener); }

bool WindowManager::hasListener(const WindowListener* listener) const {
  return std::find(listeners_.begin(), listeners_.end(), listener) != listeners_.end();
}

void WindowManager::notify(WindowEvent event, bool closeRequest) {
  // A copy: a listener may remove itself or others.
  const std::vector<WindowListener*> listeners = listeners_;
  for (WindowListener* listener : listeners) {
    // The copy may still name a listener removed, and perhaps deleted, by an earlier one, so
    // membership is checked before each call. One added meanwhile waits for the next event.
    if (!hasListener(listener)) continue;
    if (closeRequest) listener->onWindowClose();
    if (hasListener(listener)) listener->onWindowEvent(event);
  }
}

bool WindowManager::eventFilter(QObject* watched, QEvent* event) {
  if (watched != window_) return QObject::eventFilter(watched, event);
  switch (event->type()) {
    case QEvent::Close: {
      if (destroying_) return false;  // destroy(): let it close
      if (preventClose_) {
        // An ignored close event keeps the window open, and returning true below stops it from
        // reaching the widget's own handler, which could accept it.
        event->ignore();
        notify(WindowEvent::close, true);
        return true;
      }
      notify(WindowEvent::close, false);
      return false;
    }
    case QEvent::WindowActivate: notify(WindowEvent::focus, false); break;
    case QEvent::WindowDeactivate: notify(WindowEvent::blur, false); break;
    case QEvent::Resize: notify(WindowEvent::resize, false); break;
    case QEvent::Move: notify(WindowEvent::move, false); break;
    case QEvent::WindowStateChange: {
      const Qt::WindowStates now = window_->windowState();
      const Qt::WindowStates before = static_cast<QWindowStateChangeEvent*>(event)->oldState();
      if (now.testFlag(Qt::WindowMinimized) && !before.testFlag(Qt::WindowMinimized)) {
        notify(WindowEvent::minimize, false);
      } else if (now.testFlag(Qt::WindowMaximized) && !before.testFlag(Qt::WindowMaximized)) {
        notify(WindowEvent::maximize, false);
      } else if (before & (Qt::WindowMinimized | Qt::WindowMaximized)) {
        notify(WindowEvent::restore, false);
      }
      break;
    }
    default: break;
  }
  return QObject::eventFilter(watched, event);
}

}  // namespace platform
