/*
 * Turns timer ticks and pointer releases into merged snapshots of the child's window, and logs
 * pointer presses. A request sets two flags and dirties a pixel; the resulting update request,
 * seen in the event filter, queues the snapshot, which clears the flags and publishes through the
 * recorder. The recorder decides whether the timer and filters exist, so each change of it goes
 * through configure().
 */
#include "core/services/diagnostics/gui_diagnostics_scope.h"

#include "core/services/diagnostics/gui_diagnostics_recorder.h"
#include "core/services/diagnostics/gui_snapshot.h"
#include "platform/async/timer.h"
#include "platform/text/json.h"
#include "platform/text/text_form.h"

#include <QEvent>
#include <QMetaObject>
#include <QMouseEvent>
#include <QWindow>

#include <exception>
#include <utility>

namespace core {

using platform::ordered_json;

GuiDiagnosticsScope::GuiDiagnosticsScope(QWidget* child, std::shared_ptr<GuiDiagnosticsRecorder> diagnostics,
                                         std::chrono::milliseconds interval)
    : QObject(child), child_(child), diagnostics_(std::move(diagnostics)), interval_(interval) {
  configure();
}

GuiDiagnosticsScope::~GuiDiagnosticsScope() { detachWindow(); }

void GuiDiagnosticsScope::setDiagnostics(std::shared_ptr<GuiDiagnosticsRecorder> diagnostics) {
  // Setting the same instance again leaves the running timer and its phase alone.
  if (diagnostics == diagnostics_) return;
  diagnostics_ = std::move(diagnostics);
  configure();
}

bool GuiDiagnosticsScope::isTimerActive() const { return timer_ && timer_->isActive(); }

void GuiDiagnosticsScope::configure() {
  timer_.reset();
  if (!diagnostics_) {
    detachWindow();
    return;
  }
  attachWindow();
  timer_ = std::make_unique<platform::Timer>();
  timer_->startPeriodic(interval_, [this] { scheduleSnapshot(); });
  scheduleSnapshot();
}

// Watches the window the child is shown in: its widget (for update requests) and its platform
// window (for pointer events), which exists once the window has been created.
void GuiDiagnosticsScope::attachWindow() {
  if (!child_ || !diagnostics_) return;
  QWidget* window = child_->window();
  // The child can be moved to another window. Detaching also clears the platform window, so the
  // comparison below then installs the filter on the new one.
  if (window != watchedWidget_) {
    detachWindow();
    watchedWidget_ = window;
    window->installEventFilter(this);
  }
  // The handle is null until the native window exists; the window events handled in eventFilter()
  // and every accepted snapshot request bring control back here to pick it up.
  QWindow* handle = window->windowHandle();
  if (handle != watchedWindow_) {
    if (watchedWindow_) watchedWindow_->removeEventFilter(this);
    watchedWindow_ = handle;
    if (handle != nullptr) handle->installEventFilter(this);
  }
}

void GuiDiagnosticsScope::detachWindow() {
  if (watchedWindow_) watchedWindow_->removeEventFilter(this);
  if (watchedWidget_) watchedWidget_->removeEventFilter(this);
  watchedWindow_ = nullptr;
  watchedWidget_ = nullptr;
}

bool GuiDiagnosticsScope::eventFilter(QObject* watched, QEvent* event) {
  if (!diagnostics_) return false;
  if (watched == watchedWidget_) {
    switch (event->type()) {
      case QEvent::UpdateRequest:
        // The window paints while it handles this request; the snapshot runs on the next turn.
        if (awaitingFrame_) {
          // Cleared before queuing, so a second update request cannot queue a second snapshot.
          // scheduled_ stays set until takeSnapshot(), so requests in between still merge.
          awaitingFrame_ = false;
          QMetaObject::invokeMethod(this, [this] { takeSnapshot(); }, Qt::QueuedConnection);
        }
        break;
      case QEvent::Show:
      case QEvent::WinIdChange:
      case QEvent::PlatformSurface:
      case QEvent::ParentChange:
        attachWindow();
        break;
      default:
        break;
    }
    return false;
  }
  if (watched == watchedWindow_ && watchedWidget_) {
    if (event->type() == QEvent::MouseButtonPress) {
      const auto* mouse = static_cast<QMouseEvent*>(event);
      recordPointerDown(watchedWidget_, mouse->position(), static_cast<int>(mouse->buttons()));
    } else if (event->type() == QEvent::MouseButtonRelease) {
      // Counted even when the request below is merged: three releases before one frame give one
      // snapshot whose sequence is three higher.
      ++pointerReleases_;
      scheduleSnapshot();
    }
  }
  return false;
}

void GuiDiagnosticsScope::scheduleSnapshot() {
  if (!child_ || !diagnostics_ || scheduled_) return;
  // Attaches first, so that the filter sits on the window whose update request is awaited.
  attachWindow();
  scheduled_ = true;
  awaitingFrame_ = true;
  // A frame, even when nothing else changed: one pixel of the window marked dirty.
  if (watchedWidget_) watchedWidget_->update(QRect(0, 0, 1, 1));
}

void GuiDiagnosticsScope::takeSnapshot() {
  // Reset ahead of the early return and the collection, so a skipped or failed snapshot does not
  // block later requests.
  scheduled_ = false;
  awaitingFrame_ = false;
  // The local copy keeps the recorder alive until the error path is done with it.
  const std::shared_ptr<GuiDiagnosticsRecorder> recorder = diagnostics_;
  if (!child_ || !recorder) return;
  try {
    ordered_json document = collectGuiSnapshot(watchedWidget_ ? watchedWidget_.data() : child_->window());
    document["pointer_release_sequence"] = pointerReleases_;
    recorder->publishUi(document);
  } catch (...) {
    // Nothing else happens until the next request; C++ exceptions carry no stack trace.
    recorder->record(QStringLiteral("ui_snapshot_error"),
                     ordered_json{{"error", platform::errorText(std::current_exception()).toStdString()}, {"stack", ""}});
  }
}

void GuiDiagnosticsScope::recordPointerDown(QWidget* window, QPointF position, int buttons) {
  ordered_json targets = ordered_json::array();
  QWidget* hit = window->childAt(position.toPoint());
  // Stops at the window, since a window may itself have a parent widget. A button in a panel gives
  // button, panel, window; a press on no child gives the window alone.
  for (QWidget* w = hit != nullptr ? hit : window; w != nullptr && targets.size() < kMaxHitTargets;
       w = w == window ? nullptr : w->parentWidget()) {
    targets.push_back(w->metaObject()->className());
  }
  diagnostics_->record(QStringLiteral("root_pointer_down"), ordered_json{{"x", position.x()},
                                                                         {"y", position.y()},
                                                                         {"buttons", buttons},
                                                                         {"hit_targets", std::move(targets)}});
}

}  // namespace core
