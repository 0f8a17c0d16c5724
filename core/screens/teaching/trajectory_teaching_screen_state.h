#pragma once

// What the trajectory teaching page knows and does, without its widgets: recording a joint
// trajectory while the operator guides the arm by hand in gravity compensation, the library
// selection, import and export, and replaying the selected trajectory on the arm. The page's
// widgets call the operations below and redraw on `changed()`; its hooks show the notices, the
// preflight blocker and the save dialog.
//
//   TrajectoryTeachingScreenState state(container);
//   state.isRouteActive = [page] { return PageNavigator::isRouteCurrent(page); };
//   state.setAttached(true);
//   state.start();                                  // listens to the active arm
//   platform::detach(state._startTeaching());       // the record button
//   state.dispose();                                // the page is left
//
// Every command goes through the captured arm's coordinator under the page's owner tag
// ("tessel_gui:trajectory_teaching:" and a number from one process-wide counter). Each step
// re-checks after every wait that the state still lives, then the generation of its run, then
// that the run's session is still the same and current. Everything runs on the UI event loop.

#include "core/services/arm_command/active_control_session.h"
#include "core/services/arm_command/arm_command_coordinator.h"
#include "core/services/arm_command/arm_command_result.h"
#include "core/services/arm_command/operation_preflight_service.h"
#include "core/trajectory/saved_trajectories.h"
#include "platform/async/shared_result.h"
#include "platform/async/subscription.h"
#include "platform/async/timer.h"
#include "platform/text/json.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <QCoro/QCoroTask>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QWidget;

namespace platform {
class ProviderContainer;
class ProviderReader;
}  // namespace platform

namespace core {

class ArmTargetSession;

inline constexpr const char* kTrajectoryTeachingOwnerPrefix = "tessel_gui:trajectory_teaching:";
// The sampler's period while recording.
inline constexpr std::chrono::milliseconds kTeachingSamplePeriod{50};
// Largest trajectory file an import reads.
inline constexpr qint64 kTrajectoryImportMaxBytes = 10 * 1024 * 1024;
// Short notices last this long unless a notice says otherwise.
inline constexpr int kTeachingNoticeMs = 1600;
// A replay that the arm's runtime or link ended says so for this long.
inline constexpr int kTeachingArmEndNoticeMs = 4000;

// Minutes within the hour and seconds within the minute, two digits each, and tenths: 01:15.3.
QString formatTeachingDuration(std::chrono::milliseconds duration);

enum class TeachingNoticeTone { neutral, success, danger };
// danger for "失败", "异常" or "错误"; else success for "已保存", "成功" or "完成"; else neutral.
TeachingNoticeTone teachingNoticeTone(const QString& message);

// One replay frame every round(50 / speed) ms, within 25..300 ms.
std::chrono::milliseconds replayFrameInterval(double speed);

// The import of a trajectory document's text: the top level, the name (or `defaultName`) and the
// frames, as the library takes them. Failures are platform::FormatException with the operator's
// text. Safe on any thread.
struct ImportedTrajectory {
  QString name;
  JointFramesPtr frames;
};
ImportedTrajectory parseImportedTrajectory(const QString& text, const QString& defaultName);

class TrajectoryTeachingScreenState : public QObject {
  Q_OBJECT

 public:
  using Session = std::shared_ptr<const ActiveControlSession>;
  using PendingResult = platform::SharedResult<ArmCommandResult>;
  using StopResult = std::optional<ArmOperationStopResult>;

  // A notice the page shows, kept for whoever follows the page.
  struct Notice {
    QString message;
    int durationMs = kTeachingNoticeMs;
  };

  explicit TrajectoryTeachingScreenState(platform::ProviderContainer& container, QObject* parent = nullptr);
  ~TrajectoryTeachingScreenState() override;

  // ---- Hooks of the page ---------------------------------------------------------------------

  // The page's route is active and topmost (none: always).
  std::function<bool()> isRouteActive;
  // Shows a notice (only called while the page is active).
  std::function<void(const Notice& notice)> onNotice;
  // Shows the preflight blocker.
  std::function<void(const OperationPreflightBlocker& blocker)> onPreflight;
  // Opens the save dialog for the recorded frames.
  std::function<void()> onSaveDialog;
  // Clears the trajectory drawn in the page's 3D view (disposal).
  std::function<void()> onClearTrajectory;
  // Where the open-file dialog is shown.
  std::function<QWidget*()> dialogParent;

  // ---- Life ----------------------------------------------------------------------------------

  // Takes the selection's controller and listens to the active arm's connection, coordinator
  // and session status; any change checks the runs for a superseded arm.
  void start();
  void setAttached(bool attached);
  // The page is left: every timer stops, the selection and the drawn trajectory are cleared, a
  // recording's gravity operation is stopped and its owner released, a replay's target session
  // cancelled and its owner released, all in the background. Idempotent.
  void dispose();
  // Mounted, not disposed, and the route (if any) active and topmost.
  bool isActive() const;

  // ---- Recording -----------------------------------------------------------------------------

  QCoro::Task<void> _startTeaching();
  QCoro::Task<void> _stopTeaching();
  void _retireTeaching(Session session);
  QCoro::Task<StopResult> _stopGravityOperation(Session session);
  QCoro::Task<StopResult> _cancelAndConfirmGravityOperation(Session session);
  QCoro::Task<bool> _restoreHoldCurrent(Session session);
  QCoro::Task<void> _finishReplayStop(Session session, std::int64_t generation, QString message, bool showFeedback);
  bool _ownsTeaching(const Session& session, std::int64_t generation) const;
  // The sampler's tick (public for tests that step it).
  void _sampleTick(const Session& session, std::int64_t generation);

  // ---- Library -------------------------------------------------------------------------------

  void selectTrajectory(int index);
  void _deleteTrajectory(int index);
  // The save dialog's "保存": none when the dialog closes (saved, or an empty name), else the
  // error line ("无法保存：" + message) and the dialog stays.
  std::optional<QString> saveRecording(const QString& name);
  // "轨迹 " + (entries + 1).
  QString defaultSaveName() const;
  QCoro::Task<void> _exportSelectedTrajectory();
  QCoro::Task<void> _importTrajectory();

  // ---- Replay --------------------------------------------------------------------------------

  QCoro::Task<void> _startReplay();
  void _beginReplayLoop(const Session& session);
  void _replayTick(const Session& session, std::int64_t generation, std::uint64_t timerId);
  QCoro::Task<void> _sendReplayFrame(Session session, std::int64_t generation, int index);
  QCoro::Task<void> _completeReplay(std::shared_ptr<ArmTargetSession> targetSession, std::int64_t generation);
  QCoro::Task<void> _stopReplay(bool showFeedback = true, bool restoreHoldCurrent = true,
                                QString feedbackMessage = QStringLiteral("重播已停止"));
  QCoro::Task<void> _cancelReplayMotionAndSettle(Session session, QString message,
                                                 std::shared_ptr<ArmTargetSession> targetSession,
                                                 bool restoreHoldCurrent, bool showFeedback, std::int64_t generation);
  bool _ownsReplay(const Session& session, std::int64_t generation) const;
  // Whether the arm ended the replay on `session` under the page: its controller's runtime
  // restarted (seen by the coordinator, or named by `error`) or its link went. The first time in a
  // replay that anything ends it, the notice says why; later calls show nothing. False when
  // neither holds: the caller gives its own reason (another arm taken over ends it silently).
  bool _tellReplayEndedByArm(const Session& session, const ArmCommandException* error = nullptr);
  void _invalidateSupersededTasks();
  void setReplaySpeed(double speed);
  void setLoopReplay(bool loop);

  // ---- Fields (read-only for the widgets and tests) ------------------------------------------

  const QString& owner() const { return owner_; }
  const JointFrames& recordedFrames() const { return frames_; }
  // Frames were recorded (or are being recorded) and not saved to the library: leaving the page,
  // or the program, loses them, so that asks first.
  bool hasUnsavedRecording() const { return !frames_.empty() && !recordingSaved_; }
  std::chrono::milliseconds elapsed() const { return elapsed_; }
  bool recording() const { return recording_; }
  bool teachingStarting() const { return teachingStarting_; }
  bool teachingStopping() const { return teachingStopping_; }
  // A recording that the arm's link ended left the arm in zero gravity: the page says so until it
  // is ended, which happens as soon as the link is back.
  bool zeroGravityLeftOn() const { return zeroGravityLeftOn_; }
  bool replayStarting() const { return replayStarting_; }
  bool replaying() const { return replaying_; }
  bool replayStopping() const { return replayStopping_; }
  bool anyReplayPhase() const { return replayStarting_ || replaying_ || replayStopping_; }
  bool replayTickInFlight() const { return replayTickInFlight_; }
  bool loopReplay() const { return loopReplay_; }
  double replaySpeed() const { return replaySpeed_; }
  std::optional<int> selectedIndex() const { return selectedIndex_; }
  const Session& teachingSession() const { return teachingSession_; }
  const Session& replaySession() const { return replaySession_; }
  const std::shared_ptr<ArmTargetSession>& replayTargetSession() const { return replayTargetSession_; }
  const std::shared_ptr<PendingResult>& startRequest() const { return startRequest_; }
  const std::optional<platform::ordered_json>& gravityOperationId() const { return gravityOperationId_; }
  std::int64_t teachingGeneration() const { return teachingGeneration_; }
  std::int64_t replayGeneration() const { return replayGeneration_; }
  bool samplerActive() const { return sampler_.isActive(); }
  bool replayTimerActive() const { return replayTimer_.isActive(); }
  std::chrono::milliseconds replayInterval() const { return replayInterval_; }
  // The frame the replay sends next.
  int replayNext() const { return replayNext_; }
  const std::vector<Notice>& notices() const { return notices_; }
  bool disposed() const { return disposed_; }
  // The next number of the owner counter.
  static std::int64_t ownerSequence() { return ownerSequence_; }

 signals:
  void changed();

 private:
  platform::ProviderReader reader() const;
  void _showShortSnackBar(const QString& message, int durationMs = kTeachingNoticeMs);
  void _preflight(const OperationPreflightBlocker& blocker);
  void _rebuild() {
    _publishUnsavedWork();
    emit changed();
  }
  // Tells unsavedWorkProvider whether a recording not yet saved is held (only when that changes).
  void _publishUnsavedWork();
  bool _anythingRuns() const;
  void _stopRecordingBeforeLimit();
  static QCoro::Task<void> _stopGravityBeforeDisposal(QPointer<TrajectoryTeachingScreenState> self, Session session,
                                                      QString owner);
  static QCoro::Task<void> _releaseReplayAfterDisposal(Session session, std::shared_ptr<ArmTargetSession> target,
                                                       QString owner);
  // A notice of why a recording ended that the operator did not end, also in the log.
  void _tellTeachingEnded(const QString& message);
  // The zero gravity of a recording whose link went, ended once the link is back (the page state
  // may be gone by then: the arm's part runs on without it).
  static QCoro::Task<void> _endGravityWhenLinkReturns(QPointer<TrajectoryTeachingScreenState> self, Session session,
                                                      std::shared_ptr<PendingResult> start,
                                                      std::optional<platform::ordered_json> operationId, QString owner,
                                                      std::int64_t generation);

  platform::ProviderContainer& container_;
  std::vector<platform::Subscription> subscriptions_;
  bool attached_ = false;
  bool started_ = false;
  bool disposed_ = false;
  QString owner_;

  // Recording.
  JointFrames frames_;
  bool recordingSaved_ = false;  // frames_ went into the library
  bool unsavedPublished_ = false;
  const quint64 unsavedWorkOwner_;
  std::optional<qint64> startMicros_;
  std::chrono::milliseconds elapsed_{0};
  bool recording_ = false;
  bool teachingStarting_ = false;
  bool teachingStopping_ = false;
  bool zeroGravityLeftOn_ = false;
  std::int64_t teachingGeneration_ = 0;
  Session teachingSession_;
  std::shared_ptr<PendingResult> startRequest_;
  std::optional<platform::ordered_json> gravityOperationId_;
  std::shared_ptr<platform::SharedResult<StopResult>> stopInProgress_;
  std::shared_ptr<PendingResult> cancelAttempt_;
  std::shared_ptr<PendingResult> failedStart_;  // a start request that failed while a stop waited for it
  platform::Timer sampler_;

  // Library.
  std::optional<int> selectedIndex_;

  // Replay.
  bool replayStarting_ = false;
  bool replaying_ = false;
  bool replayStopping_ = false;
  bool replayTickInFlight_ = false;
  bool loopReplay_ = false;
  double replaySpeed_ = 1.0;
  std::int64_t replayGeneration_ = 0;
  Session replaySession_;
  std::shared_ptr<const JointFrames> replayPoints_;
  std::shared_ptr<ArmTargetSession> replayTargetSession_;
  platform::Timer replayTimer_;
  std::uint64_t replayTimerId_ = 0;  // the timer now running; a tick of an older one ends itself
  std::chrono::milliseconds replayInterval_{50};
  int replayNext_ = 0;
  std::shared_ptr<platform::SharedResult<void>> replayStopFuture_;
  bool replayEndTold_ = false;  // this replay's end has its notice

  std::vector<Notice> notices_;

  static std::int64_t ownerSequence_;
};

}  // namespace core
