#pragma once

// The outermost piece of the application in a diagnostics run: start-up puts it around the root
// widget with the run's recorder (or none) and a snapshot interval of 200 ms.
//
// Without a recorder it does nothing at all: no timer, no event filter, no events. With one:
// - every interval, and after every pointer release in the window, it asks for a snapshot;
//   requests are merged until the next frame has been painted, then one snapshot of the window
//   (collectGuiSnapshot, gui_snapshot.h) with "pointer_release_sequence" is handed to
//   publishUi, which writes "ui.json";
// - every pointer press that reaches the window is recorded as "root_pointer_down" with "x",
//   "y", "buttons" and "hit_targets" (the class names of the first 20 widgets under the point,
//   innermost first); the event itself goes on to the application untouched;
// - a snapshot that fails is recorded as "ui_snapshot_error" ("error", "stack") and lost.
// The snapshot covers the whole window the root is shown in, not only the root: the design
// system lays its dialog and notice layers over the window, as children of the window.
//
// Pointer events are watched on the window's platform window (QWindow), where every press and
// release arrives once, before Qt hands it to the widget under the pointer. A frame is
// requested by marking one pixel of the window dirty; the snapshot runs on the turn after the
// window's update request, when its paint has finished.

#include <QObject>
#include <QPointer>
#include <QPointF>
#include <QWidget>

#include <chrono>
#include <memory>

class QWindow;

namespace platform {
class Timer;
}

namespace core {

class GuiDiagnosticsRecorder;

class GuiDiagnosticsScope : public QObject {
  Q_OBJECT

 public:
  static constexpr std::chrono::milliseconds kDefaultInterval{200};
  static constexpr int kMaxHitTargets = 20;

  // The scope belongs to `child` (it ends with it).
  GuiDiagnosticsScope(QWidget* child, std::shared_ptr<GuiDiagnosticsRecorder> diagnostics,
                      std::chrono::milliseconds interval = kDefaultInterval);
  ~GuiDiagnosticsScope() override;

  QWidget* child() const { return child_; }
  const std::shared_ptr<GuiDiagnosticsRecorder>& diagnostics() const { return diagnostics_; }
  // Another recorder (or none): a different instance restarts the timer and asks for a
  // snapshot at once.
  void setDiagnostics(std::shared_ptr<GuiDiagnosticsRecorder> diagnostics);

  bool isTimerActive() const;
  // Whether the scope watches a window (its widget and its platform window).
  bool isListening() const { return !watchedWidget_.isNull(); }
  bool isSnapshotScheduled() const { return scheduled_; }
  int pointerReleaseCount() const { return pointerReleases_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void configure();
  void attachWindow();
  void detachWindow();
  void scheduleSnapshot();
  void takeSnapshot();
  void recordPointerDown(QWidget* window, QPointF position, int buttons);

  QPointer<QWidget> child_;
  std::shared_ptr<GuiDiagnosticsRecorder> diagnostics_;
  std::chrono::milliseconds interval_;
  std::unique_ptr<platform::Timer> timer_;
  QPointer<QWidget> watchedWidget_;
  QPointer<QWindow> watchedWindow_;
  bool scheduled_ = false;
  bool awaitingFrame_ = false;
  int pointerReleases_ = 0;
};

}  // namespace core
