#pragma once

// The streaming target input of one owner on one arm. Pages push "move_once" targets at their
// input rate; the session sends one at a time and, while one is in flight, keeps only the newest
// target that arrived meanwhile (latest target wins):
//
//   auto session = ArmTargetSession::create(coordinator, owner, {{"speed_scale", 0.5}});
//   session->update(target);                 // as often as the input produces targets
//   co_await session->finishInput(target);   // the user let go
//   co_await session->waitUntilComplete();   // the arm has arrived
//   co_await session->cancel();              // the page stops: the session's motion stops
//
// Every update made while one drain runs gets that drain's result: the result of the last
// target the drain sent. A target is taken for sending only when the coordinator can dispatch it
// at once (nothing else queued on it): until then a newer target replaces it, so no target goes
// out behind a newer one of the same session. A session is closed for good by cancel(); it stops taking input, without
// being closed, when the coordinator fences its inputs or the controller's runtime changes.
// Targets and requirements are deep-copied; a caller's maps are never altered.
//
// Everything runs on the UI event loop. Running coroutines keep the session alive.

#include "core/services/arm_command/arm_command_coordinator.h"
#include "platform/async/shared_attempt.h"
#include "platform/async/shared_result.h"
#include "platform/text/json.h"

#include <QString>

#include <QCoro/QCoroTask>

#include <cstdint>
#include <memory>
#include <optional>

namespace core {

class ArmTargetSession : public std::enable_shared_from_this<ArmTargetSession> {
 public:
  // An open session; sends nothing. `requirements` ride on every target ("path", "mode",
  // "speed_scale", ...).
  static std::shared_ptr<ArmTargetSession> create(std::shared_ptr<ArmCommandCoordinator> coordinator, QString owner,
                                                  platform::ordered_json requirements = platform::ordered_json::object());
  ArmTargetSession(const ArmTargetSession&) = delete;
  ArmTargetSession& operator=(const ArmTargetSession&) = delete;

  // Queues `target` (replacing a target still pending) and gives the result of the drain that
  // sends it. Given requirements are laid over the session's for this and every later target.
  // Fails at once "target_input_closed", "runtime_restarted", without a link
  // ("motion_completion_unconfirmed" while an earlier target is in force, else
  // "transport_send_failed"), or when the device time anchor cannot be frozen
  // ("target_ttl_unadvertised", "device_time_anchor_expired"). A target held back because the
  // arm's state frames stopped fails "motion_state_unconfirmed" once a target of this session
  // was accepted, else "arm_not_operational".
  QCoro::Task<ArmCommandResult> update(platform::ordered_json target,
                                       platform::ordered_json requirements = platform::ordered_json::object(),
                                       platform::ordered_json diagnosticContext = platform::ordered_json::object());
  // In place of the target that waits for its dispatch, `target` (same requirements): the drain
  // that was to send the waiting one sends `target` instead. False, changing nothing, when no
  // target waits (none pending, or the drain's target is already on its way) or the session
  // cannot take input.
  bool replacePending(const platform::ordered_json& target);
  // The final target: the last update's result when it equals the last target (nothing is sent
  // again), else an update. "target_input_closed" once the session cannot take input.
  QCoro::Task<ArmCommandResult> finishInput(platform::ordered_json target);
  // Done when no drain runs; a drain's failure is passed on.
  QCoro::Task<void> flush();
  // Done when the last accepted target's operation has succeeded with its stop confirmed, within
  // what its move needs from where the arm stands (ArmCommandCoordinator::moveWaitLimit); past
  // that the session is cancelled (its motion stopped) and the wait fails
  // "motion_completion_timeout_stopped", or "motion_completion_timeout_stop_unconfirmed" when the
  // stop was not confirmed. "operation_id_unknown" when no target was accepted.
  QCoro::Task<void> waitUntilComplete();
  // Closes the session and stops its motion: waits for the target in flight, then cancels it
  // when it is still the arm's current motion target and waits for the stop. Calls made while a
  // stop runs share it.
  QCoro::Task<void> cancel();
  // The session's last accepted target is the arm's current motion target, in the same runtime
  // and input epoch.
  bool isCurrentEndpoint() const;

  const std::shared_ptr<ArmCommandCoordinator>& coordinator() const { return coordinator_; }
  const QString& owner() const { return owner_; }
  const platform::ordered_json& requirements() const { return requirements_; }
  const std::optional<platform::ordered_json>& lastOperationId() const { return lastOperationId_; }
  bool closed() const { return closed_; }

 private:
  using Drain = platform::SharedResult<ArmCommandResult>;

  ArmTargetSession(std::shared_ptr<ArmCommandCoordinator> coordinator, QString owner,
                   platform::ordered_json requirements);

  // Checks and queues a target; the drain whose result the update gets. Throws on refusal.
  std::shared_ptr<Drain> _queue(platform::ordered_json target, const platform::ordered_json& requirements,
                                const platform::ordered_json& diagnosticContext);
  QCoro::Task<void> _drain(std::shared_ptr<Drain> drain);
  // The coordinator refuses a target without dispatching it (sendTarget's own gates).
  bool _refusedAtOnce() const;
  QCoro::Task<void> _stop();

  std::shared_ptr<ArmCommandCoordinator> coordinator_;
  QString owner_;
  std::int64_t runtimeGeneration_ = 0;
  std::int64_t inputEpoch_ = 0;
  platform::ordered_json requirements_;
  std::optional<platform::ordered_json> lastOperationId_;
  // The last queued target's command ("type", "target", "requirements"), shared with the drain
  // that sends it, and that of lastOperationId_: kept without copying them again per target.
  std::shared_ptr<const platform::ordered_json> lastQueued_;
  std::shared_ptr<const platform::ordered_json> lastAccepted_;
  std::optional<platform::ordered_json> pendingCommand_;
  std::shared_ptr<Drain> runningDrain_;
  std::shared_ptr<Drain> lastUpdate_;
  platform::SharedAttempt<void> stopping_{platform::SharedAttempt<void>::Keep::UntilDone};
  bool closed_ = false;
};

}  // namespace core
