#include "core/services/arm_command/arm_target_session.h"

#include "core/utils/diagnostics/gui_diagnostics.h"
#include "platform/async/detach.h"

#include <utility>

namespace core {

using platform::ordered_json;

namespace {

[[noreturn]] void failTargetSession(const char* reason) { throw ArmCommandException(QString::fromLatin1(reason)); }

// Ids of recorded target inputs, process-wide; taken only while a diagnostics run records.
std::int64_t nextInputId() {
  static std::int64_t counter = 0;
  return ++counter;
}

// `base` with every member of `overlay` laid over it (an overlay that is no map changes nothing).
ordered_json overlaid(ordered_json base, const ordered_json& overlay) {
  if (!base.is_object()) base = ordered_json::object();
  if (overlay.is_object()) {
    for (const auto& [key, value] : overlay.items()) base[key] = value;
  }
  return base;
}

}  // namespace

std::shared_ptr<ArmTargetSession> ArmTargetSession::create(std::shared_ptr<ArmCommandCoordinator> coordinator,
                                                           QString owner, ordered_json requirements) {
  return std::shared_ptr<ArmTargetSession>(
      new ArmTargetSession(std::move(coordinator), std::move(owner), std::move(requirements)));
}

ArmTargetSession::ArmTargetSession(std::shared_ptr<ArmCommandCoordinator> coordinator, QString owner,
                                   ordered_json requirements)
    : coordinator_(std::move(coordinator)),
      owner_(std::move(owner)),
      runtimeGeneration_(coordinator_->runtimeGeneration()),
      inputEpoch_(coordinator_->inputEpoch()),
      requirements_(overlaid(ordered_json::object(), requirements)) {}

// ---------------------------------------------------------------------------------------------
// Input

QCoro::Task<ArmCommandResult> ArmTargetSession::update(ordered_json target, ordered_json requirements,
                                                       ordered_json diagnosticContext) {
  const auto self = shared_from_this();
  // Runs before the caller gets the task back: the target is queued (or refused) right away.
  const std::shared_ptr<Drain> drain = _queue(std::move(target), requirements, diagnosticContext);
  co_return co_await drain->wait();
}

std::shared_ptr<ArmTargetSession::Drain> ArmTargetSession::_queue(ordered_json target, const ordered_json& requirements,
                                                                  const ordered_json& diagnosticContext) {
  if (closed_ || coordinator_->inputEpoch() != inputEpoch_) failTargetSession("target_input_closed");
  if (coordinator_->runtimeGeneration() != runtimeGeneration_) failTargetSession("runtime_restarted");
  // Without its link the arm takes no target (and the link's time anchor is gone with it); an
  // earlier target may still drive it.
  if (coordinator_->transportLost()) {
    failTargetSession(coordinator_->acceptedTargetActive() ? "motion_completion_unconfirmed" : "transport_send_failed");
  }
  // Kept even when the anchor cannot be frozen below.
  if (!requirements.empty()) requirements_ = overlaid(requirements_, requirements);
  const ordered_json anchor = coordinator_->freezeTargetAnchor();

  std::optional<std::int64_t> inputId;
  if (const std::shared_ptr<GuiDiagnostics> recorder = GuiDiagnostics::current()) {
    inputId = nextInputId();
    ordered_json record = platform::jsonObjectWithRoom(7);
    record["input_id"] = *inputId;
    record["runtime_id"] = platform::toJsonString(coordinator_->connection().runtimeId);
    record["owner"] = platform::toJsonString(owner_);
    record["anchor_id"] = anchor.at("anchor_id");
    record["valid_for_ns"] = anchor.at("valid_for_ns");
    record["target"] = target;
    record["context"] = diagnosticContext;
    recorder->record(QStringLiteral("target_input"), std::move(record));
  }

  // Each object made with room for its members: growing one would copy the target in it again.
  ordered_json command = platform::jsonObjectWithRoom(6);
  command["type"] = "move_once";
  command["target"] = target;
  command["requirements"] = requirements_;
  if (inputId) command["_diagnostic_input_id"] = *inputId;
  command["_frozen_anchor_id"] = anchor.at("anchor_id");
  command["_frozen_valid_for_ns"] = anchor.at("valid_for_ns");
  auto queued = std::make_shared<ordered_json>(platform::jsonObjectWithRoom(3));
  (*queued)["type"] = "move_once";
  (*queued)["target"] = std::move(target);
  (*queued)["requirements"] = requirements_;
  lastQueued_ = std::move(queued);
  pendingCommand_ = std::move(command);  // a target still pending is replaced, never sent

  if (!runningDrain_) {
    auto drain = std::make_shared<Drain>();
    // Set before the drain starts: it may end before it first waits.
    runningDrain_ = drain;
    lastUpdate_ = drain;
    platform::detach(_drain(drain), QStringLiteral("arm target session"));
    return drain;
  }
  lastUpdate_ = runningDrain_;
  return runningDrain_;
}

bool ArmTargetSession::_refusedAtOnce() const {
  return coordinator_->disposed() || coordinator_->quiescing() || coordinator_->activeTerminalOperation() != nullptr;
}

bool ArmTargetSession::replacePending(const ordered_json& target) {
  if (!runningDrain_ || !pendingCommand_ || closed_) return false;
  try {
    _queue(target, ordered_json::object(), ordered_json::object());
  } catch (const ArmCommandException&) {
    return false;  // the waiting target stays; its drain reports what the session refuses
  }
  return true;
}

QCoro::Task<ArmCommandResult> ArmTargetSession::finishInput(ordered_json target) {
  const auto self = shared_from_this();
  if (closed_ || coordinator_->inputEpoch() != inputEpoch_ ||
      coordinator_->runtimeGeneration() != runtimeGeneration_) {
    failTargetSession("target_input_closed");
  }
  const auto text = [](const ordered_json& value) {
    return value.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
  };
  if (lastUpdate_ && lastQueued_ && text(target) == text(lastQueued_->at("target"))) {
    const std::shared_ptr<Drain> last = lastUpdate_;
    co_return co_await last->wait();
  }
  co_return co_await update(std::move(target));
}

QCoro::Task<void> ArmTargetSession::_drain(std::shared_ptr<Drain> drain) {
  const auto self = shared_from_this();
  const std::int64_t inputEpoch = inputEpoch_;
  const std::int64_t runtimeGeneration = runtimeGeneration_;
  const QString owner = owner_;
  std::optional<ArmCommandResult> kept;
  std::exception_ptr error;
  try {
    while (pendingCommand_ && !closed_) {
      // The target stays replaceable while the coordinator has other commands to dispatch first;
      // once its turn is free the newest target is taken and dispatched in the same step. A target
      // the coordinator refuses at once (fenced inputs, another owner's operation) waits for nothing.
      while (coordinator_->_serialPending() > 0 && pendingCommand_ && !closed_ && !_refusedAtOnce()) {
        co_await coordinator_->_serialIdle();
      }
      if (!pendingCommand_ || closed_) break;
      if (coordinator_->inputEpoch() != inputEpoch) failTargetSession("target_input_closed");
      if (coordinator_->runtimeGeneration() != runtimeGeneration) failTargetSession("runtime_restarted");
      ordered_json command = std::move(*pendingCommand_);
      pendingCommand_.reset();
      std::shared_ptr<const ordered_json> sent = lastQueued_;  // the pending target's command
      try {
        ArmCommandResult result =
            co_await coordinator_->sendTarget(std::move(command), owner, lastOperationId_.has_value());
        lastOperationId_ = result.operationId;
        lastAccepted_ = std::move(sent);
        kept = std::move(result);
      } catch (const ArmCommandException& e) {
        // A refused or dropped candidate matters only when nothing newer is waiting.
        if (!(e.isCandidateRejection() || e.isCancellation()) || !pendingCommand_ || closed_) throw;
      }
    }
    // Only a cancel ends a drain that sent nothing successfully.
    if (!kept) failTargetSession("target_input_closed");
  } catch (...) {
    error = std::current_exception();
    pendingCommand_.reset();
  }
  if (runningDrain_ == drain) runningDrain_.reset();
  if (error) {
    drain->fail(error);
  } else {
    drain->complete(std::move(*kept));
  }
}

// ---------------------------------------------------------------------------------------------
// Waiting and stopping

QCoro::Task<void> ArmTargetSession::flush() {
  const auto self = shared_from_this();
  if (const std::shared_ptr<Drain> drain = runningDrain_) co_await drain->wait();
}

QCoro::Task<void> ArmTargetSession::waitUntilComplete() {
  const auto self = shared_from_this();
  co_await flush();
  if (!lastOperationId_) failTargetSession("operation_id_unknown");
  ArmOperationWaitOptions options;
  options.requireStopConfirmed = true;
  const std::chrono::milliseconds limit =
      coordinator_->moveWaitLimit(lastAccepted_ ? *lastAccepted_ : ordered_json::object());
  bool missed = false;
  try {
    co_await coordinator_->_waitForOperation(*lastOperationId_, limit, std::move(options));
  } catch (const ArmCommandException& error) {
    if (error.reason() != QLatin1String("motion_completion_timeout")) throw;
    missed = true;
  }
  if (!missed) co_return;
  // A move that has not ended within what it needs is stopped, not left to go on unwatched.
  bool stopped = false;
  try {
    co_await cancel();
    stopped = true;
  } catch (const ArmCommandException&) {
    stopped = false;
  }
  failTargetSession(stopped ? "motion_completion_timeout_stopped" : "motion_completion_timeout_stop_unconfirmed");
}

QCoro::Task<void> ArmTargetSession::cancel() {
  const auto self = shared_from_this();
  closed_ = true;
  pendingCommand_.reset();
  co_await stopping_.run([self]() { return self->_stop(); });
}

QCoro::Task<void> ArmTargetSession::_stop() {
  const auto self = shared_from_this();
  if (const std::shared_ptr<Drain> drain = runningDrain_) {
    try {
      co_await drain->wait();
    } catch (const ArmCommandException&) {
      // The target in flight was refused or failed: there is nothing more of it to stop.
    }
  }
  if (coordinator_->runtimeGeneration() != runtimeGeneration_) failTargetSession("runtime_restarted");
  if (lastOperationId_ && coordinator_->isCurrentMotionTarget(*lastOperationId_)) {
    const ordered_json operationId = *lastOperationId_;
    co_await coordinator_->cancelOperation(operationId, owner_);
    co_await coordinator_->waitForOperationStopped(operationId, owner_);
  }
}

bool ArmTargetSession::isCurrentEndpoint() const {
  return coordinator_->runtimeGeneration() == runtimeGeneration_ && coordinator_->inputEpoch() == inputEpoch_ &&
         lastOperationId_ && coordinator_->isCurrentMotionTarget(*lastOperationId_);
}

}  // namespace core
