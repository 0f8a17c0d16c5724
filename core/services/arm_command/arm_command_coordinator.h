#pragma once

// The one path by which the application commands an arm. One coordinator per connected arm,
// bound to the arm's bridge link and connection record:
//
//   auto coordinator = ArmCommandCoordinator::create(link, connection, isOperational);
//   ArmCommandResult r = co_await coordinator->send({{"type", "move_once"}, ...}, owner);
//   co_await coordinator->releaseOwner(owner);     // the page lets go of the arm
//   co_await coordinator->dispose();
//
// Commands of one arm are sent strictly one at a time in call order (each waits for its reply,
// at most 2 s). Commands travel in a protocol-v3 session that the coordinator opens on the first
// command and resumes after a lost link; every request of the session carries the tag of the
// owner that opened it. A failed command raises ArmCommandException to its caller; failures that
// matter to the user reach `onFailure` at most once per command, never for a superseded command
// whose earlier target stays in force. `onAccepted` hears the newest accepted command.
//
// Everything runs on the UI event loop. Running coroutines keep the coordinator alive; dispose()
// ends every wait (pending requests fail "coordinator_disposed").

#include "core/communication/robot_communicator.h"
#include "core/models/arm_connection.h"
#include "core/services/arm_command/arm_completion_bindings.h"
#include "core/services/arm_command/arm_command_result.h"
#include "core/services/arm_command/arm_state_completion_target.h"
#include "platform/async/broadcast_stream.h"
#include "platform/async/durations.h"
#include "platform/async/serial_chain.h"
#include "platform/async/shared_attempt.h"
#include "platform/async/shared_result.h"
#include "platform/async/subscription.h"
#include "platform/async/timer.h"
#include "platform/text/json.h"

#include <QString>

#include <QCoro/QCoroTask>

#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <utility>
#include <vector>

namespace platform {
template <typename T>
class OneShot;
class FastJsonValue;
}

namespace core {

// Time the controller has to answer a request.
inline constexpr platform::NamedDuration kArmCommandReplyTimeout{"arm_command.reply", std::chrono::milliseconds(2000)};
// Pause between two polls of an operation's state.
inline constexpr platform::NamedDuration kArmOperationPollInterval{"arm_command.operation_poll",
                                                                   std::chrono::milliseconds(50)};
// Time for an operation to end with its stop confirmed (stop and custom end-effector waits).
inline constexpr platform::NamedDuration kArmOperationStopTimeout{"arm_command.operation_stop",
                                                                  std::chrono::milliseconds(10000)};

// Owner of the custom end-effector operations that waitForOperationSucceeded follows.
inline constexpr const char* kCustomEndEffectorOwner = "tessel_gui:custom_eef";
// Owners of the stop and disable commands, of the last command before a disconnect, and of the
// session held for maintenance.
inline constexpr const char* kShutdownOwner = "tessel_gui:shutdown";
inline constexpr const char* kDisconnectOwner = "tessel_gui:disconnect";
inline constexpr const char* kMaintenanceOwner = "tessel_gui:ota_maintenance";
// Limit of each wait for a state frame of a stop, and the budget of a maintenance reservation.
inline constexpr platform::NamedDuration kArmShutdownStateTimeout{"arm_command.shutdown_state",
                                                                  std::chrono::milliseconds(10000)};
inline constexpr platform::NamedDuration kArmMaintenanceReserveBudget{"arm_command.maintenance_reserve",
                                                                      std::chrono::milliseconds(10000)};
// Least time between a stop-and-disable attempt that was not confirmed and the owner's next one.
inline constexpr platform::NamedDuration kArmStopDisableRetryPause{"arm_command.stop_disable_retry",
                                                                   std::chrono::milliseconds(1000)};
// The longest a stop-and-disable waits for its stop's confirmation (a state frame, a cancelled
// operation's end) before the disable goes out all the same.
inline constexpr platform::NamedDuration kArmStopConfirmWait{"arm_command.stop_confirm", std::chrono::milliseconds(1000)};

// Bounds of the coordinator's bookkeeping.
inline constexpr std::size_t kMaxTerminalKeys = 64;
inline constexpr std::size_t kMaxCompletionBindings = 256;

// Command classes by command type text.
bool _requiresPhysicalReadiness(const QString& type);
bool _requiresTerminalCompletion(const QString& type);
bool _isReadOnlyQuery(const QString& type);
bool _usesEndEffectorResource(const QString& type);
// "enable" is the JSON boolean false.
bool _commandSwitchesOff(const platform::ordered_json& command);
// "cancel_operation", "disable", or any command whose "enable" is false.
bool _isStopLikeCommand(const platform::ordered_json& command);
// The command carries the device time anchor and a target lifetime.
bool _isAnchoredCommand(const platform::ordered_json& command);
// The command's "type" as text (its text form), or the empty text.
QString _commandType(const platform::ordered_json& command);
// A copy without the private keys that never reach the wire.
platform::ordered_json _withoutPrivateKeys(const platform::ordered_json& command);
bool _hasPrivateKeys(const platform::ordered_json& command);

// The owned protocol-v3 session. Identity matters: "the session is still the coordinator's
// session" compares these objects, not their contents.
struct ArmActiveSession {
  QString owner;  // the owner that opened it; sent as "owner" on every request of the session
  QString sessionId;
  QString runtimeId;
  QString resumeSecret;
  std::int64_t requestSeq = 0;  // incremented before each request; the first carries 1
};

// How an awaited operation ended.
struct ArmOperationStopResult {
  QString state;                  // the snapshot's "state" as text, or the empty text
  std::optional<QString> reason;  // the controller's reason for the outcome
  bool hasOperationError() const;
  bool operator==(const ArmOperationStopResult&) const = default;
};

// The one "move_once" or "enable_hold" being followed to its end. Concurrent callers share its
// dispatch, its cancel and its wait for the end.
struct ArmTerminalOperation {
  template <typename T>
  using Shared = platform::SharedAttempt<T>;

  QString owner;
  std::int64_t runtimeGeneration = 0;
  // The command's dispatch; completes with the controller's acceptance. Started exactly once.
  Shared<ArmCommandResult> acknowledgement{Shared<ArmCommandResult>::Keep::UntilCleared};
  std::optional<platform::ordered_json> operationId;
  bool cancelRequested = false;
  // The running cancel attempt; let go when it ends.
  Shared<bool> cancelAttempt{Shared<bool>::Keep::UntilDone};
  // The one "cancel_operation" request; let go when it fails, so that a later attempt sends again.
  Shared<ArmCommandResult> cancelRequest{Shared<ArmCommandResult>::Keep::UntilCleared};
  // The wait for the terminal state; let go by a cancel after the wait failed.
  Shared<void> completionWait{Shared<void>::Keep::UntilCleared};
  bool terminalReached = false;
  bool waitFailed = false;
  // Set when a cancel starts waiting for the end: the monotonic time (microseconds) by which the
  // stop must be confirmed, else the wait fails "motion_stop_unconfirmed".
  std::optional<std::int64_t> stopDeadlineMicros;
};

// What became of the "disable" of the last stop-and-disable: not sent (the link or the session
// failed first), sent without an answer, refused by the controller, accepted but not yet seen in
// a state frame, or confirmed by a fresh state frame.
enum class ArmDisableOutcome { notSent, unanswered, refused, accepted, confirmed };

// How far the last stop-and-disable of an arm got.
struct ArmShutdownProgress {
  bool stopConfirmed = false;  // a fresh state frame confirmed the stop
  ArmDisableOutcome disable = ArmDisableOutcome::notSent;
  std::optional<QString> refusal;  // the controller's reason when it refused the disable
  bool operator==(const ArmShutdownProgress&) const = default;
};

// What an operation wait accepts as its end.
struct ArmOperationWaitOptions {
  bool acceptCanceled = false;
  bool acceptTerminalFailure = false;
  bool requireStopConfirmed = false;
  // With an operation given, its cancelRequested decides what is accepted at each poll.
  std::shared_ptr<ArmTerminalOperation> terminalOperation;
  // Fails with ArmCommandException when the waiter no longer owns the operation.
  std::function<void()> validateOwner;
};

class ArmCommandCoordinator : public std::enable_shared_from_this<ArmCommandCoordinator> {
 public:
  using IsOperational = std::function<bool()>;
  using OnFailure = std::function<void(const ArmCommandException&)>;
  using OnAccepted = std::function<void(const ArmCommandResult&)>;

  // Binds the link; sends nothing.
  static std::shared_ptr<ArmCommandCoordinator> create(std::shared_ptr<RobotCommunicator> communicator,
                                                       ArmConnection connection, IsOperational isOperational,
                                                       OnFailure onFailure = {}, OnAccepted onAccepted = {});
  ~ArmCommandCoordinator();
  ArmCommandCoordinator(const ArmCommandCoordinator&) = delete;
  ArmCommandCoordinator& operator=(const ArmCommandCoordinator&) = delete;

  // ---- For every caller ----------------------------------------------------------------------

  // The only entry for commands of pages. Fails with ArmCommandException.
  QCoro::Task<ArmCommandResult> send(platform::ordered_json command, QString owner);
  // Cancels what the owner has not sent yet; its replies still to come count as replies for a
  // released owner. Sends nothing; always true.
  QCoro::Task<bool> releaseOwner(QString owner);
  // Fails every pending request with "coordinator_disposed" and lets go of the link (without
  // closing it). Idempotent.
  QCoro::Task<void> dispose();

  bool supportsTfLimits() const;
  const QString& resource() const { return connection_.resource; }
  const ArmConnection& connection() const { return connection_; }
  const std::shared_ptr<RobotCommunicator>& communicator() const { return communicator_; }
  bool disposed() const { return disposed_; }
  bool transportLost() const { return transportLost_; }
  bool quiescing() const { return quiescing_; }
  std::int64_t runtimeGeneration() const { return runtimeGeneration_; }
  std::int64_t inputEpoch() const { return inputEpoch_; }
  // Every accepted state frame, delivered synchronously before the next frame is handled.
  platform::BroadcastStream<platform::ordered_json>& stateFrames() { return stateFrames_; }
  const RobotStateFramePtr& lastStateFrame() const { return lastStateFrame_; }
  // The arm's state frames arrive on the bound link (none older than the state time-out).
  bool stateFresh() const { return !transportLost_ && !_stateStale(); }

  // ---- Operations ----------------------------------------------------------------------------

  // The operation ended in any terminal state with its stop confirmed, within 10 s. A failure or
  // interruption is returned (hasOperationError), not raised.
  QCoro::Task<ArmOperationStopResult> waitForOperationStopped(platform::ordered_json operationId, QString owner);
  // The custom end-effector operation succeeded with its stop confirmed, within 10 s.
  QCoro::Task<void> waitForOperationSucceeded(platform::ordered_json operationId);
  // Sends "cancel_operation" for the operation through send().
  QCoro::Task<ArmCommandResult> cancelOperation(platform::ordered_json operationId, QString owner);
  // True once the owner's terminal operation is cancelled and has ended; false at once when the
  // owner has none. Concurrent callers share one attempt.
  QCoro::Task<bool> cancelActiveOperation(QString owner);
  bool hasActiveOperation(const QString& owner) const;
  // send() with its result and failure dropped (a failure still reaches onFailure).
  void submit(platform::ordered_json command, QString owner);
  // The wait for the end of `command`'s move from where the arm stands now (its last state frame)
  // at the session's Cartesian limits, never below `floor` (armMoveWaitLimit).
  std::chrono::milliseconds moveWaitLimit(const platform::ordered_json& command,
                                          std::optional<std::chrono::milliseconds> floor = std::nullopt) const;
  // Sends the commands one after another and waits until the last one's operation has ended;
  // gives the last command's result. A move's wait is never shorter than the move needs
  // (moveWaitLimit with `timeout` as its floor).
  QCoro::Task<ArmCommandResult> sendSequenceAndWait(std::vector<platform::ordered_json> commands, QString owner,
                                                    ArmStateCompletionTarget completionTarget,
                                                    std::chrono::milliseconds timeout);
  bool isCurrentMotionTarget(const platform::ordered_json& operationId) const;
  // {"anchor_id", "valid_for_ns"} of the current device time anchor for a discrete target.
  platform::ordered_json freezeTargetAnchor() const;

  // ---- Streaming target input ----------------------------------------------------------------

  // One "move_once" of a target session. Refused without a report while inputs are fenced
  // ("arm_quiescing", "stop_disable_pending"), while a tracked operation runs ("motion_busy") or
  // for any other type ("target_command_required"); otherwise dispatched like every command, but not tracked to
  // its end: a newer target may replace it at once. While an earlier accepted target is in
  // force, a target the lost link kept from leaving fails "motion_completion_unconfirmed"; one
  // held back because the arm's state frames stopped after `streamTargetAccepted` (the stream
  // already had a target accepted) fails "motion_state_unconfirmed".
  QCoro::Task<ArmCommandResult> sendTarget(platform::ordered_json command, QString owner,
                                           bool streamTargetAccepted = false);
  // A refused input that a page caught: a candidate rejection reaches onFailure under a fresh
  // revision; anything else is dropped.
  void reportInputRejection(const ArmCommandException& error);

  // ---- For the coordinator providers and the state listener ------------------------------------

  QCoro::Task<void> rebindCommunicator(std::shared_ptr<RobotCommunicator> communicator);
  void rebindConnection(ArmConnection connection);
  void rebindCallbacks(OnAccepted onAccepted, OnFailure onFailure, IsOperational isOperational);
  // A state frame named another runtime or state epoch: drops the session and fails every
  // pending request with "runtime_restarted".
  void invalidateForRuntimeChange(const QString& runtimeId, const QString& stateEpoch);

  // ---- Inspection ----------------------------------------------------------------------------

  std::shared_ptr<const ArmActiveSession> session() const { return session_; }
  bool needsResume() const { return needsResume_; }
  bool acceptedTargetActive() const { return acceptedTargetActive_; }
  std::int64_t commandRevision() const { return commandRevision_; }
  QString effectiveRuntimeId() const;
  std::size_t pendingReplyCount() const { return pendingReplies_.size(); }
  std::size_t completionBindingCount() const { return completionBindings_.size(); }
  const std::deque<QString>& terminalKeys() const { return terminalKeys_; }
  std::shared_ptr<const ArmTerminalOperation> activeTerminalOperation() const { return activeTerminalOperation_; }
  const std::optional<platform::ordered_json>& currentMotionOperationId() const { return currentMotionOperationId_; }

  // ---- Inner operations of the layers built on the coordinator (operations, stop and parking,
  //      target sessions). Pages use the operations above. ----------------------------------------

  QCoro::Task<ArmCommandResult> _sendImpl(bool passesWhileQuiescing, platform::ordered_json command,
                                          std::int64_t revision, QString owner, std::int64_t ownerGeneration,
                                          std::int64_t runtimeGeneration);
  QCoro::Task<ArmCommandResult> _sendTerminalCommand(
      bool passesWhileQuiescing, platform::ordered_json command, std::int64_t revision, QString owner,
      std::int64_t ownerGeneration, std::int64_t runtimeGeneration,
      std::optional<std::chrono::milliseconds> completionTimeout = std::nullopt);
  // One request and its reply (matched by request id) within `timeout` (default 2 s).
  QCoro::Task<platform::ordered_json> _request(QString requestId, std::function<QCoro::Task<void>()> send,
                                               std::optional<std::chrono::milliseconds> timeout = std::nullopt);
  QCoro::Task<std::shared_ptr<ArmActiveSession>> _ensureSession(QString owner);
  QCoro::Task<ArmOperationStopResult> _waitForOperation(platform::ordered_json operationId,
                                                        std::optional<std::chrono::milliseconds> timeout,
                                                        ArmOperationWaitOptions options);
  // Everything queued on the serial chain before the call has been dispatched or has failed.
  QCoro::Task<void> _serialIdle();
  // Commands waiting for or holding the serial chain's turn.
  int _serialPending() const { return serialChain_.pending(); }
  // The command with its device time anchor frozen in (taken by value: a caller that has no
  // further use for its command moves it in).
  platform::ordered_json _freezeDiscreteTarget(platform::ordered_json command) const;
  QString _nextRequestId() const;
  // The "api_request" of a query (its own request_seq counter), with the current session's
  // identity when `withSession` and a session is held.
  platform::ordered_json _queryRequest(const QString& runtimeId, const QString& requestId, const QString& method,
                                       platform::ordered_json params, bool withSession);
  std::int64_t _ownerGeneration(const QString& owner) const;
  // The owner's generation, entering an unknown owner at 0 so that a fence of inputs cancels
  // what it has queued and judges its replies still to come as replies for a released owner.
  std::int64_t _takeOwnerGeneration(const QString& owner);
  void _throwIfOwnerCancelled(const QString& owner, std::int64_t generation) const;
  // Never returns: rethrows `error` as an ArmCommandException after the reporting rules.
  [[noreturn]] void _rethrowCommandError(std::exception_ptr error,
                                         std::optional<std::int64_t> feedbackRevision = std::nullopt);
  void _validateCommandOrThrow(const platform::ordered_json& command) const;
  // The same on the command without its private keys.
  void _validateWithoutPrivateKeys(const platform::ordered_json& command) const;
  void _clearSession();
  void _failPending(const QString& reason);
  ArmCommandResult _parseCommandResult(const platform::ordered_json& reply) const;
  std::int64_t _takeRevision() { return ++commandRevision_; }

  static bool _validOperationId(const platform::ordered_json& value);
  static QString _completionKey(const platform::ordered_json& operationId);
  static QString _motionTerminalKey(const platform::ordered_json& operationId, const QString& sessionId);

  // ---- Stop, parking and maintenance (arm_command_parking.cpp) -------------------------------
  //
  // Each procedure fences inputs (only stop-like commands, "recover_fault", queries and its own
  // commands pass) and proves the arm's state from state frames newer than any seen when it
  // waited. A failure leaves inputs fenced and fails with ArmCommandException.

  // Stops every operation and waits for a fresh frame that confirms the stop: true when every
  // joint is still enabled, false when every joint is disabled. Fails "stop_disable_pending" at
  // once while the arm's stop-and-disable is pending (the arm is its owner's), and
  // "shutdown_feedback_unconfirmed" as soon as the arm's state goes stale.
  QCoro::Task<bool> stopForParking();
  // Sends one last command while inputs stay fenced; a "move_once" or "enable_hold" gives its
  // completed result within `timeout`. A command that failed after its acceptance is cancelled.
  // Fails "stop_disable_pending" while the arm's stop-and-disable is pending, and once one was
  // asked for since the park's stop (stopForParking) began.
  QCoro::Task<ArmCommandResult> parkAndQuiesce(platform::ordered_json command, std::chrono::milliseconds timeout);

  // ---- The arm's stop-and-disable: its one owner (arm_command_stop_owner.cpp) -----------------
  //
  // Every path that wants the arm stopped and disabled (an exit, a disconnect, a park that
  // failed, a page, a mode, maintenance) asks here and runs no attempt of its own. A request
  // stays pending until a fresh state frame shows the arm stopped and disabled: the arm's inputs
  // are fenced from the request on (refused "stop_disable_pending"), one attempt runs at a time,
  // and an attempt that is not confirmed is followed by another at the first state frame that
  // counts, at least kArmStopDisableRetryPause after it (its link or its frames back, a new
  // runtime), and at once when the link is rebound. A later request joins the pending one (and
  // starts an attempt at once when none runs); nothing cancels it but the coordinator's disposal
  // ("coordinator_disposed").
  //
  // An attempt sends from what is known of the arm, never waiting for a frame that may not come:
  // the operations known to run (the latest accepted ones, those the last frame showed active)
  // are cancelled and their stop waited for at most kArmStopConfirmWait (no longer than the arm's
  // state stays fresh); then the disable goes out whatever became of the stop, as long as the
  // coordinator still serves the arm's runtime; then a frame showing the arm disabled is waited
  // for (kArmShutdownStateTimeout, no longer than the state stays fresh).

  // Asks for the arm stopped and disabled; gives the outcome of the attempt that answers the
  // request (the running one, else one started now). A failure is, for a caller that lets the
  // operator use the arm again (`keepFenced` false), "stop_disable_feedback_lost" (the arm's link
  // or state frames were gone) or "stop_disable_unconfirmed"; for the others the attempt's own
  // failure (the disable's reason when the disable failed). `keepFenced`: inputs stay fenced once
  // confirmed (the caller closes the link or holds the arm next); one such caller keeps the
  // whole request so.
  QCoro::Task<void> stopAndDisable(bool keepFenced = true);
  // The same request, waited on until a fresh frame confirms it (the owner's further attempts
  // included), for at most `limit`; past it, the last attempt's failure, or the time-out while
  // none has failed yet.
  QCoro::Task<void> stopAndDisableWithin(std::chrono::milliseconds limit, bool keepFenced = true);
  // A stop-and-disable some path asked for is not confirmed yet (also while its first attempt
  // runs).
  bool stopAndDisablePending() const { return stopRequest_ != nullptr; }
  // Done once no stop-and-disable is pending (at once when none is); fails "coordinator_disposed"
  // when the coordinator goes first.
  QCoro::Task<void> stopAndDisableConfirmed();
  // The arm's link is lost, or its state frames have stopped for longer than the stale limit.
  bool stateFeedbackLost() const { return transportLost_ || _stateStale(); }
  // How far the stop-and-disable got (the pending request's attempts, else the last request's):
  // the stop as confirmed by any of its attempts since the state continuity last moved on, the
  // disable as its latest attempt that sent one left it. Reset by a new request, a park's stop and
  // a new runtime.
  const ArmShutdownProgress& shutdownProgress() const { return shutdownProgress_; }
  // The failure of the pending request's last attempt (none while none failed).
  std::exception_ptr stopAndDisableFailure() const { return stopAndDisableFailure_; }
  // An attempt runs now.
  bool stopAndDisableRunning() const { return stopAndDisableAttempt_.isRunning(); }
  // Moves on whenever what was confirmed of the arm may no longer hold: a new runtime or state
  // epoch, another or a lost link, a session the controller no longer knows, a wait for the
  // arm's state that ran out. A confirmation holds only while this stays what it was.
  std::int64_t stateContinuity() const { return continuity_; }
  // Why it last moved on: "runtime_restarted", "link_changed", "link_lost", "session_lost" or
  // "state_unconfirmed" (empty before the first time).
  const QString& continuityBreak() const { return continuityBreak_; }
  // Within 10 s in all: lets queued commands finish, waits for an idle arm, holds the session for
  // maintenance and waits for idle again. Fails "stop_disable_pending" while one is.
  QCoro::Task<void> reserveForMaintenance();
  // After reserveForMaintenance and a stop-and-disable: a fresh frame shows the arm disabled.
  QCoro::Task<void> confirmMaintenanceDisabled();
  bool shutdownDisabled() const { return shutdownDisabled_; }
  std::shared_ptr<const ArmActiveSession> maintenanceSession() const { return maintenanceSession_; }

  void _fenceShutdownInputs();
  // The continuity moves on for `reason`.
  void _breakContinuity(const char* reason);
  // The stop from what is known: the operations known to run cancelled, then their end and a
  // fresh frame confirming the stop waited for, all within `limit` and no longer than the arm's
  // state stays fresh. Gives the confirming frame.
  QCoro::Task<platform::ordered_json> _stopAndConfirm(std::chrono::milliseconds limit);
  // One attempt's steps (see above).
  QCoro::Task<void> _stopAndDisable();
  // One attempt: _stopAndDisable, then its outcome recorded, reported and, unless confirmed,
  // the next attempt watched for.
  QCoro::Task<void> _stopAndDisableAttempt();
  // The pending request (made now unless one is), and the attempt that answers it.
  QCoro::Task<void> _requestStopAndDisable(bool keepFenced);
  // The next attempt goes out at the first frame that counts after the pause.
  void _watchForStopAndDisableRetry();
  // The pending request ends: confirmed (no error) or given up with `error` (disposal).
  void _settleStopAndDisable(std::exception_ptr error = nullptr);
  // The first frame newer than `lastSeenSeq` that counts and that `predicate` accepts (a throwing
  // predicate ends the wait with its error); "shutdown_feedback_unconfirmed" after `timeout`, and
  // with `whileFresh` as soon as the arm's state is stale.
  QCoro::Task<platform::ordered_json> _waitForShutdownState(
      std::function<bool(const platform::ordered_json&)> predicate, std::int64_t lastSeenSeq,
      std::int64_t runtimeGeneration, std::chrono::milliseconds timeout, bool whileFresh = false);
  QCoro::Task<platform::ordered_json> _shutdownOperationSnapshot(platform::ordered_json operationId);
  // Sends "cancel_operation" for each candidate that its snapshot does not show ended; gives the
  // ids cancelled. A candidate that fails is passed over and its error raised after the others.
  QCoro::Task<std::vector<platform::ordered_json>> _cancelRunningOperations(
      std::vector<platform::ordered_json> candidates, std::int64_t runtimeGeneration);
  // Cancels what `running` names and waits, within what `left` gives, for the controller's word
  // that each cancelled operation stopped; false when the time ran out before one of them.
  QCoro::Task<bool> _cancelAndAwaitStops(std::vector<platform::ordered_json> running, std::int64_t runtimeGeneration,
                                         std::function<std::chrono::milliseconds()> left);
  // Disposed, maintenance session lost, runtime changed since `runtimeGeneration`: fails.
  void _checkShutdownCoordinator(std::int64_t runtimeGeneration) const;
  // Identity, freshness and complete joint feedback of a frame (see _waitForShutdownState).
  bool _shutdownFrameCounts(const platform::ordered_json& frame, std::int64_t lastSeenSeq) const;
  // "state_seq" of the last frame seen, or -1.
  std::int64_t _lastSeenStateSeq() const;
  void _recordShutdown(const QString& phase, std::exception_ptr error = nullptr,
                       const platform::ordered_json* state = nullptr) const;
  // Why a fenced input is refused: "stop_disable_pending" or "arm_quiescing".
  const char* _fenceReason() const;
  static bool _shutdownStopConfirmed(const platform::ordered_json& frame);
  static bool _shutdownEndEffectorDisabled(const platform::ordered_json& frame);
  static bool _shutdownDisabled(const platform::ordered_json& frame);
  // True, or fails "maintenance_fault_or_unknown" / "maintenance_runtime_not_idle".
  static bool _maintenanceIdle(const platform::ordered_json& frame);

 private:
  struct PendingReply;

  ArmCommandCoordinator(std::shared_ptr<RobotCommunicator> communicator, ArmConnection connection,
                        IsOperational isOperational, OnFailure onFailure, OnAccepted onAccepted);

  // Link and incoming messages.
  void _bindCommunicator(std::shared_ptr<RobotCommunicator> communicator);
  void _handleMessage(const QString& text);
  // The same rules on a message read in place, and on its full document.
  void _handleMessageDocument(const platform::FastJsonValue& message);
  void _handleMessageObject(platform::ordered_json message);
  // Hands `message` to the request waiting for it, unless an earlier reply already settled it.
  void _deliverReply(std::shared_ptr<PendingReply> waiting, platform::ordered_json message);
  void _handleStateFrame(const RobotStateFramePtr& frame);
  void _markTransportLost();
  // A tracked operation whose wait failed is let go once a frame of this runtime and epoch shows
  // no operation running and the arm's stop confirmed.
  void _forgetEndedOperation(const RobotStateFramePtr& frame);
  void _takeTimeAnchor(const platform::ordered_json& anchor);
  void _addTerminalKey(const QString& key);
  bool _hasTerminalKey(const QString& key) const { return terminalKeySet_.contains(key); }

  // Send path.
  template <typename T>
  QCoro::Task<T> _serialized(std::function<QCoro::Task<T>()> action);
  QCoro::Task<ArmCommandResult> _dispatchChained(bool passesWhileQuiescing, platform::ordered_json command,
                                                 std::int64_t revision, QString owner, std::int64_t ownerGeneration,
                                                 std::int64_t runtimeGeneration);
  QCoro::Task<ArmCommandResult> _dispatchCommand(bool passesWhileQuiescing, platform::ordered_json command,
                                                 std::int64_t revision, QString owner, std::int64_t ownerGeneration,
                                                 std::int64_t runtimeGeneration);
  QCoro::Task<ArmCommandResult> _dispatchReadOnlyQuery(platform::ordered_json command, QString owner,
                                                       std::int64_t ownerGeneration);
  QCoro::Task<std::shared_ptr<ArmActiveSession>> _resumeSession(std::shared_ptr<ArmActiveSession> session);
  QCoro::Task<void> _sendText(QString text);
  // `request` as one text frame through _request, with the reply limit.
  QCoro::Task<platform::ordered_json> _sendRequest(QString requestId, const platform::ordered_json& request);
  // The same for a request already written as text.
  QCoro::Task<platform::ordered_json> _sendRequestText(QString requestId, QString frame);
  void _reserveCompletionBinding();
  std::pair<QString, platform::ordered_json> _normaliseMotionCommand(const QString& type,
                                                                    platform::ordered_json params) const;
  bool _retainsActiveTargetDuringModeHandoff(const std::optional<QString>& reason) const;
  bool _isOperational() const;
  // No state frame of the arm for longer than the state listener's stale limit (or none yet).
  bool _stateStale() const;
  void _notifyFailure(const ArmCommandException& error) const;
  void _notifyAccepted(const ArmCommandResult& result) const;

  // Operations.
  QCoro::Task<ArmCommandResult> _runTerminalCommand(std::shared_ptr<ArmTerminalOperation> operation,
                                                    QCoro::Task<ArmCommandResult> acknowledged, QString type,
                                                    std::int64_t revision, std::int64_t ownerGeneration,
                                                    std::optional<std::chrono::milliseconds> completionTimeout);
  void _forgetTerminalOperation(const std::shared_ptr<ArmTerminalOperation>& operation, std::int64_t ownerGeneration);
  QCoro::Task<void> _waitForTerminalOperation(std::shared_ptr<ArmTerminalOperation> operation,
                                              platform::ordered_json operationId,
                                              std::optional<std::chrono::milliseconds> timeout = std::nullopt);
  QCoro::Task<void> _followTerminalOperation(std::shared_ptr<ArmTerminalOperation> operation,
                                             platform::ordered_json operationId,
                                             std::optional<std::chrono::milliseconds> timeout);
  QCoro::Task<bool> _cancelTerminalOperation(std::shared_ptr<ArmTerminalOperation> operation);
  // A move that outlived its wait is stopped: the reason of the failure to raise, which says
  // whether the stop was confirmed ("motion_completion_timeout_stopped", else
  // "motion_completion_timeout_stop_unconfirmed").
  QCoro::Task<QString> _stopMissedMove(std::shared_ptr<ArmTerminalOperation> operation);
  QCoro::Task<ArmOperationStopResult> _waitForOwnedOperation(platform::ordered_json operationId);
  void _checkCompletionBinding(const QString& key, const std::shared_ptr<ArmCompletionBinding>& binding) const;
  QCoro::Task<ArmCommandResult> _runSequence(std::vector<platform::ordered_json> commands, QString owner,
                                             std::int64_t revision, std::chrono::milliseconds timeout);

  // Bound link and connection.
  std::shared_ptr<RobotCommunicator> communicator_;
  ArmConnection connection_;
  IsOperational isOperational_;
  OnFailure onFailure_;
  OnAccepted onAccepted_;
  std::map<QString, std::shared_ptr<PendingReply>> pendingReplies_;
  platform::Subscription messageSubscription_;
  platform::Subscription stateSubscription_;
  platform::BroadcastStream<platform::ordered_json> stateFrames_;
  std::map<QString, std::int64_t> ownerGenerations_;

  // Latest state frame.
  RobotStateFramePtr lastStateFrame_;  // shared with the link's state stream
  std::optional<qint64> lastStateFrameAtMicros_;  // monotonic clock
  std::int64_t stateFrameCount_ = 0;
  std::optional<std::int64_t> motionAcceptedAtFrame_;
  std::optional<QString> motionSessionId_;
  std::deque<QString> terminalKeys_;  // oldest first
  std::set<QString> terminalKeySet_;  // the same keys, for lookups

  // Sending.
  platform::SerialChain serialChain_;
  std::shared_ptr<ArmActiveSession> session_;
  bool disposed_ = false;
  bool needsResume_ = false;
  bool transportLost_ = false;

  // Fencing and shutdown.
  bool quiescing_ = false;
  std::int64_t inputEpoch_ = 0;
  bool shutdownDisabled_ = false;
  ArmShutdownProgress shutdownProgress_;
  std::int64_t continuity_ = 0;
  QString continuityBreak_;
  // The arm's stop-and-disable: the pending request (completed when confirmed), whether it keeps
  // the inputs fenced once confirmed, its running attempt, the failure of its last attempt, the
  // watch for the state that sends the next one, and the monotonic time (microseconds) of the
  // last failure.
  std::shared_ptr<platform::SharedResult<void>> stopRequest_;
  bool stopRequestKeepsFence_ = false;
  // Requests made so far, and how many had been made when the last park's stop began: a park
  // moves the arm no more once a stop-and-disable was asked for after its stop.
  std::int64_t stopRequestCount_ = 0;
  std::optional<std::int64_t> parkStoppedAt_;
  platform::SharedAttempt<void> stopAndDisableAttempt_{platform::SharedAttempt<void>::Keep::UntilDone};
  std::exception_ptr stopAndDisableFailure_;
  platform::Subscription stopAndDisableRetryWatch_;
  qint64 stopAndDisableFailedAtMicros_ = 0;
  std::shared_ptr<ArmActiveSession> maintenanceSession_;

  // Motion bookkeeping.
  std::vector<std::pair<QString, platform::ordered_json>> latestOperations_;  // "arm" / "end_effector"
  ArmCompletionBindings completionBindings_;  // at most kMaxCompletionBindings
  std::shared_ptr<ArmTerminalOperation> activeTerminalOperation_;
  bool acceptedTargetActive_ = false;
  std::optional<platform::ordered_json> currentMotionOperationId_;
  std::int64_t querySeq_ = 0;
  // Secure random digits drawn for several request ids at once (one draw from the system's
  // generator serves kRequestIdsPerDraw requests), used from `requestIdDigitsUsed_` on.
  static constexpr int kRequestIdsPerDraw = 32;
  mutable QString requestIdDigits_;
  mutable qsizetype requestIdDigitsUsed_ = 0;

  // Runtime and device time anchor.
  std::optional<QString> runtimeId_;
  std::optional<QString> anchorId_;
  std::int64_t deviceTAnchor_ = 0;
  std::int64_t anchorValidForNs_ = 0;
  bool useConnectionAnchor_ = true;
  std::int64_t runtimeGeneration_ = 0;
  QString stateEpoch_;
  std::int64_t commandRevision_ = 0;
  std::optional<std::int64_t> reportedRevision_;
};

}  // namespace core
