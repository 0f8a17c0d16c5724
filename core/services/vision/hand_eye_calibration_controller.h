#pragma once

// One hand-eye calibration visit of the calibration page against one arm. The controller starts
// the calibration runtime on the arm's controller, waits until it is ready, puts the arm into
// zero gravity (so that the operator can guide it between sample poses), loads the runtime's
// cameras, profiles, boards, session, samples and result, picks default selections, keeps the
// runtime alive with a heartbeat and follows its event channel. It carries out the operator's
// steps (session, solve, apply, rollback, restart) and, when the visit ends, shuts everything down
// in a fixed order: close the session, leave zero gravity into the ordinary hold, release the
// arm, stop the runtime.
//
// The state is the immutable HandEyeCalibrationViewState; no operation fails towards the page:
// failures become the state's error and feedback texts. Every operation that waits checks after
// each wait that the controller is still active and not disposed (through a weak pointer) and
// otherwise returns without touching the state.
//
// The arm is never left in zero gravity that nobody asked for: when the visit cannot go on (an
// initialization that failed after the entry, a heartbeat that gave up) the arm returns to the
// ordinary hold at once; the next successful initialize or refresh enters zero gravity again.
//
//   auto controller = container.notifier(handEyeCalibrationControllerProvider(target));
//   platform::detach(controller->initialize());

#include "core/models/calibration_result.h"
#include "core/models/hand_eye_calibration_models.h"
#include "core/services/controller_work_registry.h"
#include "core/services/vision/hand_eye_actuators.h"
#include "core/services/vision/hand_eye_calibration_service.h"
#include "platform/async/durations.h"
#include "platform/async/shared_attempt.h"
#include "platform/async/shared_result.h"
#include "platform/async/subscription.h"
#include "platform/async/timer.h"
#include "platform/providers/family.h"
#include "platform/providers/notifier.h"

#include <QString>

#include <QCoro/QCoroTask>

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <tuple>
#include <vector>

class QObject;
class QWebSocket;

namespace core {

class AppLogService;
class ArmCommandCoordinator;

// Identity of one opening of the calibration page.
struct CalibrationVisitToken {};

// The key of a controller: the arm's address, serial and control port as the page read them, and
// the visit. Equal only for the same visit token object, so every opening gets its own controller.
struct CalibrationTarget {
  QString ip;
  QString serial;
  int wsPort = 0;
  std::shared_ptr<const CalibrationVisitToken> visitToken;

  // A target with a new visit token.
  static CalibrationTarget forVisit(QString ip, QString serial, int wsPort);

  bool operator==(const CalibrationTarget& other) const {
    return ip == other.ip && serial == other.serial && wsPort == other.wsPort && visitToken.get() == other.visitToken.get();
  }
  // An order consistent with ==, for the family's index.
  bool operator<(const CalibrationTarget& other) const {
    return std::tie(ip, serial, wsPort) < std::tie(other.ip, other.serial, other.wsPort) ||
           (std::tie(ip, serial, wsPort) == std::tie(other.ip, other.serial, other.wsPort) &&
            std::less<const CalibrationVisitToken*>()(visitToken.get(), other.visitToken.get()));
  }
};

enum class CalibrationUiPhase {
  idle,
  startingRuntime,
  runtimeUnavailable,
  runtimeReady,
  startingSession,
  sessionActive,
  solving,
  resultReady,
  applyInProgress,
  rollbackInProgress,
  error,
};

struct HandEyeCalibrationViewState {
  CalibrationUiPhase phase = CalibrationUiPhase::idle;
  std::optional<CalibrationRuntimeStatus> runtimeStatus;
  std::vector<CalibrationCameraInfo> cameras;
  std::vector<CalibrationProfile> profiles;
  std::vector<CalibrationBoardPreset> boards;
  std::optional<QString> selectedCameraId;
  std::optional<QString> selectedProfileId;
  std::optional<QString> selectedBoardId;
  std::optional<CalibrationSessionState> session;
  std::optional<CalibrationPreviewMetrics> metrics;
  // In the runtime's order when fetched; a new sample from an event goes to the front.
  std::vector<CalibrationSampleSummary> samples;
  std::optional<CalibrationResult> result;
  std::optional<QString> feedbackMessage;  // the running hint
  std::optional<QString> errorMessage;     // the last failure

  // A field given as none keeps its old value (a selection cannot be cleared here); a set clear
  // flag makes its field none whatever is given with it.
  struct Changes {
    std::optional<CalibrationUiPhase> phase;
    std::optional<CalibrationRuntimeStatus> runtimeStatus;
    std::optional<std::vector<CalibrationCameraInfo>> cameras;
    std::optional<std::vector<CalibrationProfile>> profiles;
    std::optional<std::vector<CalibrationBoardPreset>> boards;
    std::optional<QString> selectedCameraId;
    std::optional<QString> selectedProfileId;
    std::optional<QString> selectedBoardId;
    std::optional<CalibrationSessionState> session;
    std::optional<CalibrationPreviewMetrics> metrics;
    std::optional<std::vector<CalibrationSampleSummary>> samples;
    std::optional<CalibrationResult> result;
    std::optional<QString> feedbackMessage;
    std::optional<QString> errorMessage;
    bool clearSession = false;
    bool clearMetrics = false;
    bool clearResult = false;
    bool clearError = false;
  };
  HandEyeCalibrationViewState copyWith(const Changes& changes) const;

  // A result is there (or the phase says so) and the runtime is ready.
  bool canRestartCalibration() const;
  // All profiles without a selected camera, else the selected camera's, in order.
  std::vector<CalibrationProfile> visibleProfiles() const;

  bool operator==(const HandEyeCalibrationViewState&) const = default;
};

// The heartbeat's period; two failures in a row end the visit.
inline constexpr platform::NamedDuration kHandEyeHeartbeatInterval{"hand_eye.heartbeat", std::chrono::seconds(20)};

class HandEyeCalibrationController : public platform::Notifier<HandEyeCalibrationViewState>,
                                     public std::enable_shared_from_this<HandEyeCalibrationController> {
 public:
  static inline const QString kOwnerTagPrefix = QStringLiteral("tessel_gui:hand_eye_calibration:");

  // Takes the next owner tag of the process.
  explicit HandEyeCalibrationController(CalibrationTarget target);
  ~HandEyeCalibrationController() override;

  // Reads the arm's coordinator (once, when it serves the target's arm) and makes the service.
  HandEyeCalibrationViewState build(platform::Ref& ref) override;

  // ---- Operations of the page (none fails towards it) ----
  QCoro::Task<void> initialize();
  QCoro::Task<void> refresh();
  void selectCamera(const QString& cameraId);
  void selectProfile(const QString& profileId);
  void selectBoard(const QString& boardId);
  QCoro::Task<void> startSession();
  QCoro::Task<void> solve();
  QCoro::Task<void> applyResult();
  QCoro::Task<void> rollbackResult();
  QCoro::Task<void> restartCalibration();
  // The page's arm is no longer selected: stop local work and show the loss (nothing is sent).
  void handlePrimaryConnectionLost();
  // Ends the visit on the arm; every call gets the same completion (virtual: a test's visit can
  // fail its end, which the page reports).
  virtual QCoro::Task<void> shutdown();

  const QString& ownerTag() const { return ownerTag_; }
  const CalibrationTarget& target() const { return target_; }
  bool isActive() const { return isActive_; }
  bool isDisposed() const { return disposed_; }
  bool heartbeatRunning() const;
  bool eventChannelOpen() const { return eventChannel_ != nullptr; }
  const std::shared_ptr<HandEyeCalibrationService>& service() const { return service_; }
  // The coordinator the controller drives the arm through (none: it has none).
  std::shared_ptr<ArmCommandCoordinator> coordinator() const;

  // ---- Rules ----
  static std::optional<QString> _pickCameraId(const std::vector<CalibrationCameraInfo>& cameras,
                                              const std::optional<QString>& current);
  static std::optional<QString> _pickBoardId(const std::vector<CalibrationBoardPreset>& boards,
                                             const std::optional<QString>& current);
  static std::optional<QString> _pickProfileId(const std::vector<CalibrationProfile>& profiles,
                                               const std::optional<QString>& cameraId,
                                               const std::optional<QString>& current,
                                               const std::vector<CalibrationCameraInfo>& cameras);
  static CalibrationUiPhase _derivePhase(const std::optional<CalibrationSessionState>& session,
                                         const std::optional<CalibrationResult>& result);
  static QString _buildReadyMessage(const std::vector<CalibrationBoardPreset>& boards,
                                    const std::vector<CalibrationCameraInfo>& cameras,
                                    const std::vector<CalibrationProfile>& profiles);
  static std::vector<CalibrationSampleSummary> _upsertSample(const std::vector<CalibrationSampleSummary>& samples,
                                                             const std::optional<CalibrationSampleSummary>& sample);
  // The arm's runtime restarted under the visit and the operator has not resumed it yet.
  bool armRuntimeEnded() const { return armRuntimeEnded_; }
  // The operator's reason for a failure: this client's own Chinese texts as they are; anything
  // else (a reply the readers refused, a body that is no JSON, a failed control link) in the
  // words of its kind, naming the calibration service or the controller. Never English.
  static QString _humanizeError(const std::exception_ptr& error);
  // _humanizeError, and an error entry "<leadIn><reason>" in the application log with the
  // failure's own text beside it (the page's lead-in carries its own punctuation).
  QString _reportError(const QString& leadIn, const std::exception_ptr& error) const;
  // "http://<address>:<calibration port>", trimmed and lower-cased.
  static QString _endpointKey(const QString& address);
  // Whether a shutdown of the endpoint is still running somewhere in the process.
  static bool _shutdownPendingFor(const QString& endpointKey);

  // Applies one event of the runtime's channel to the state.
  void _handleRuntimeEvent(const CalibrationRuntimeEvent& event);

 private:
  using Weak = std::weak_ptr<HandEyeCalibrationController>;
  struct Loaded;
  // One result step of the runtime (solve, apply, rollback): the phase and text while it runs,
  // the text after, the phase and text of a failure, and whether the arm's applied result changes.
  struct ResultStep {
    CalibrationUiPhase running;
    QString runningText;
    QString doneText;
    CalibrationUiPhase failed;
    QString failedText;
    bool changesAppliedResult;
    std::function<QCoro::Task<CalibrationResult>(HandEyeCalibrationService&, QString ip)> call;
  };

  bool alive() const;
  void update(const HandEyeCalibrationViewState::Changes& changes);
  bool zeroGravityOn() const;
  QString deviceKey() const;
  void _startHeartbeat();
  void _disposeLocalResources();
  void _connectEventStream();
  void _onHeartbeatTick();
  void dispose();
  QCoro::Task<void> _releaseOwner();
  QCoro::Task<Loaded> _loadAll();
  // The runtime's current result after its "result_ready"; `errorsAtEvent` is errorsRaised_ when
  // the event came.
  QCoro::Task<void> _refreshResultFromRuntime(std::uint64_t errorsAtEvent);
  // Once the event channel is open: the samples the runtime took before it was (they came with no
  // event here) join the list.
  QCoro::Task<void> _catchUpSamples();
  // The samples with the session's counts rebuilt from them.
  HandEyeCalibrationViewState::Changes _samplesChange(const HandEyeCalibrationViewState& now,
                                                      std::vector<CalibrationSampleSummary> samples) const;
  QCoro::Task<void> _runResultStep(ResultStep step);
  // Stops zero gravity and sends "enable_hold" (the release waits for the shutdown); a failure
  // becomes the error text.
  QCoro::Task<void> _returnToHold();
  void _onHeartbeatResult(int generation, bool ok);
  static QCoro::Task<std::shared_ptr<HandEyeCalibrationController>> holdReturned(Weak weak);
  // Asked at every state frame: the arm's runtime restarted under the visit (its zero gravity
  // ended with it). The page is told and the visit waits for the operator: "刷新" resumes it on
  // the arm's current runtime, "退出标定" leaves.
  void _checkArmRuntime();
  // The visit takes the arm's current session (after a restart, at the operator's refresh); false
  // when the arm has no usable coordinator for the target.
  bool _adoptCurrentArmRuntime();

  CalibrationTarget target_;
  QString ownerTag_;
  // The arm the visit commands, shared with the service's callbacks.
  std::shared_ptr<HandEyeArmBinding> arm_ = std::make_shared<HandEyeArmBinding>();
  bool hadCoordinator_ = false;
  // The arm's runtime restarted under the visit and the operator has not resumed it yet.
  bool armRuntimeEnded_ = false;
  std::function<void()> onActiveResultChanged_;
  std::shared_ptr<HandEyeCalibrationService> service_;
  std::weak_ptr<AppLogService> log_;

  // How many failures the state has shown so far: a result fetched for an event must not wipe a
  // failure newer than the event.
  std::uint64_t errorsRaised_ = 0;
  bool isActive_ = true;
  bool isInitializing_ = false;
  bool disposed_ = false;
  bool runtimeStartIssued_ = false;
  // From the runtime's start until the visit's end on the arm has completed: the entry that lets
  // the program's exit end the visit (its shutdown) if nothing else has. Shared with the
  // shutdown's own task, which may outlive the controller.
  struct RuntimeWork {
    platform::Subscription entry;
    std::shared_ptr<platform::SharedResult<void>> shutdown;  // once the shutdown has started
  };
  std::weak_ptr<ControllerWorkRegistry> workRegistry_;
  std::shared_ptr<RuntimeWork> runtimeWork_;
  platform::SharedAttempt<CalibrationRuntimeStatus> runtimeStart_{platform::SharedAttempt<CalibrationRuntimeStatus>::Keep::UntilCleared};
  std::shared_ptr<platform::SharedResult<void>> shutdownFuture_;
  std::shared_ptr<platform::SharedResult<void>> holdReturn_;  // the latest return to the hold
  std::shared_ptr<platform::SharedAttempt<void>> releaseOwnerFuture_ =
      std::make_shared<platform::SharedAttempt<void>>(platform::SharedAttempt<void>::Keep::UntilCleared);

  platform::Timer heartbeatTimer_;
  int heartbeatFailures_ = 0;
  int heartbeatGeneration_ = 0;
  std::shared_ptr<QWebSocket> eventChannel_;
  QObject* eventSubscription_ = nullptr;  // the context of the channel's connections
};

// One controller per target; a member is disposed once its last listener went away.
extern const platform::NotifierProviderFamily<HandEyeCalibrationController, CalibrationTarget>
    handEyeCalibrationControllerProvider;

}  // namespace core
