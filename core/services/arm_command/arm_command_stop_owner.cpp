// The one owner of an arm's stop-and-disable. Whoever asks (an exit, a disconnect, a park that
// failed, a page, a mode, maintenance), the request is the arm's, not the caller's: it is sent
// from what is known of the arm, sent again whenever the arm's link or state returns, and ends only
// when a fresh state frame shows the arm stopped and disabled. Every path waits on the same
// request with its own limits; none runs an attempt of its own, and a later request never cancels
// an earlier one. The frames and predicates that confirm are in arm_command_parking.cpp.

#include "core/services/arm_command/arm_command_coordinator.h"

#include "platform/async/clock.h"
#include "platform/async/detach.h"
#include "platform/async/next_turn.h"
#include "platform/async/with_timeout.h"
#include "platform/text/text_form.h"

namespace core {

using platform::ordered_json;

namespace {

// What a failed "disable" request says of whether it reached the controller.
ArmDisableOutcome disableOutcomeOf(const ArmCommandException& failure) {
  const QString& reason = failure.reason();
  if (reason == QLatin1String("command_result_timeout") || reason == QLatin1String("command_result_stream_closed") ||
      reason == QLatin1String("command_result_stream_error")) {
    return ArmDisableOutcome::unanswered;
  }
  static const char* const local[] = {"transport_send_failed", "coordinator_disposed", "runtime_restarted",
                                      "motion_command_cancelled", "arm_quiescing", "maintenance_ownership_lost",
                                      "runtime_id_unknown"};
  for (const char* code : local) {
    if (reason == QLatin1String(code)) return ArmDisableOutcome::notSent;
  }
  return ArmDisableOutcome::refused;
}

// One more attempt of a pending request; its failure arms the next one by itself.
QCoro::Task<void> retryStopAndDisable(std::weak_ptr<ArmCommandCoordinator> weak) {
  const std::shared_ptr<ArmCommandCoordinator> coordinator = weak.lock();
  if (!coordinator || coordinator->disposed() || !coordinator->stopAndDisablePending() ||
      coordinator->stopAndDisableRunning()) {
    co_return;
  }
  try {
    co_await coordinator->_requestStopAndDisable(false);
  } catch (...) {
    // Recorded and reported by the attempt; the request stays pending.
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Requests

QCoro::Task<void> ArmCommandCoordinator::_requestStopAndDisable(bool keepFenced) {
  if (disposed_) throw ArmCommandException(QStringLiteral("coordinator_disposed"));
  if (!stopRequest_) {
    stopRequest_ = std::make_shared<platform::SharedResult<void>>(platform::Resume::NextTurn);
    ++stopRequestCount_;
    stopRequestKeepsFence_ = false;
    stopAndDisableFailure_ = nullptr;
    shutdownProgress_ = {};
  }
  stopRequestKeepsFence_ = stopRequestKeepsFence_ || keepFenced;
  if (!stopAndDisableAttempt_.isRunning()) {
    stopAndDisableRetryWatch_.cancel();
    _fenceShutdownInputs();
  }
  const auto self = shared_from_this();
  return stopAndDisableAttempt_.run([self]() { return self->_stopAndDisableAttempt(); });
}

QCoro::Task<void> ArmCommandCoordinator::stopAndDisable(bool keepFenced) {
  const auto self = shared_from_this();
  std::exception_ptr error;
  try {
    co_await _requestStopAndDisable(keepFenced);
  } catch (...) {
    error = std::current_exception();
  }
  if (!error) co_return;
  if (keepFenced || disposed_) std::rethrow_exception(error);
  // A page hears that the arm may still be enabled and that the owner goes on.
  throw ArmCommandException(stateFeedbackLost() ? QStringLiteral("stop_disable_feedback_lost")
                                                : QStringLiteral("stop_disable_unconfirmed"));
}

QCoro::Task<void> ArmCommandCoordinator::stopAndDisableWithin(std::chrono::milliseconds limit, bool keepFenced) {
  const auto self = shared_from_this();
  const platform::Stopwatch elapsed;
  std::exception_ptr error;
  try {
    co_await platform::withTimeout(_requestStopAndDisable(keepFenced), limit, "the stop and disable");
  } catch (...) {
    error = std::current_exception();
  }
  if (!error) co_return;
  if (disposed_) std::rethrow_exception(error);
  // Not confirmed by this attempt: the owner's next ones are waited for in what is left.
  const auto left = limit - std::chrono::duration_cast<std::chrono::milliseconds>(elapsed.elapsed());
  if (left > std::chrono::milliseconds::zero() && stopRequest_) {
    try {
      co_await platform::withTimeout(stopAndDisableConfirmed(), left, "the stop and disable");
      co_return;
    } catch (...) {
      if (disposed_) throw;
    }
  }
  if (!stopRequest_ && !disposed_) co_return;  // confirmed as the wait ran out
  if (stopAndDisableFailure_) std::rethrow_exception(stopAndDisableFailure_);
  std::rethrow_exception(error);
}

QCoro::Task<void> ArmCommandCoordinator::stopAndDisableConfirmed() {
  const auto self = shared_from_this();
  if (disposed_) throw ArmCommandException(QStringLiteral("coordinator_disposed"));
  const std::shared_ptr<platform::SharedResult<void>> pending = stopRequest_;
  if (pending) co_await pending->wait();
}

void ArmCommandCoordinator::_settleStopAndDisable(std::exception_ptr error) {
  stopAndDisableRetryWatch_.cancel();
  const std::shared_ptr<platform::SharedResult<void>> pending = std::exchange(stopRequest_, nullptr);
  if (!pending) return;
  if (error) {
    pending->fail(error);
  } else {
    pending->complete();
  }
}

const char* ArmCommandCoordinator::_fenceReason() const {
  return stopRequest_ ? "stop_disable_pending" : "arm_quiescing";
}

// ---------------------------------------------------------------------------------------------
// Attempts

QCoro::Task<void> ArmCommandCoordinator::_stopAndDisableAttempt() {
  const auto self = shared_from_this();
  std::exception_ptr error;
  try {
    co_await _stopAndDisable();
  } catch (...) {
    error = std::current_exception();
  }
  if (!error) {
    shutdownDisabled_ = true;
    stopAndDisableFailure_ = nullptr;
    if (!stopRequestKeepsFence_) quiescing_ = false;
    _settleStopAndDisable();
    co_return;
  }
  _recordShutdown(QStringLiteral("failed"), error);
  stopAndDisableFailure_ = error;
  if (!disposed_ && stopRequest_) _watchForStopAndDisableRetry();
  // What is reported says that the arm may still be enabled and that the owner goes on.
  if (disposed_) {
    _notifyFailure(ArmCommandException(QStringLiteral("coordinator_disposed")));
  } else {
    _notifyFailure(ArmCommandException(stateFeedbackLost() ? QStringLiteral("stop_disable_feedback_lost")
                                                           : QStringLiteral("stop_disable_unconfirmed")));
  }
  std::rethrow_exception(error);
}

void ArmCommandCoordinator::_watchForStopAndDisableRetry() {
  stopAndDisableFailedAtMicros_ = platform::clock().monotonicMicros();
  const std::weak_ptr<ArmCommandCoordinator> weak = weak_from_this();
  const qint64 pause = std::chrono::duration_cast<std::chrono::microseconds>(kArmStopDisableRetryPause.get()).count();
  stopAndDisableRetryWatch_ = stateFrames_.listen([this, weak, pause](const ordered_json& frame) {
    if (disposed_ || transportLost_ || stopAndDisableAttempt_.isRunning() || !stopRequest_) return;
    if (platform::clock().monotonicMicros() - stopAndDisableFailedAtMicros_ < pause) return;
    // Fresh state of this arm, as a confirmation would need it.
    if (!_shutdownFrameCounts(frame, -1)) return;
    stopAndDisableRetryWatch_.cancel();
    // Started after this frame's delivery has ended.
    platform::postToNextTurn(
        [weak] { platform::detach(retryStopAndDisable(weak), QStringLiteral("arm stop-and-disable retry")); });
  });
}

QCoro::Task<void> ArmCommandCoordinator::_stopAndDisable() {
  const auto self = shared_from_this();
  const std::int64_t generation = runtimeGeneration_;
  // Nothing goes over a link known lost: a send there would only cost the session that the new
  // link resumes. The attempt on the new link follows its binding.
  if (transportLost_) {
    _checkShutdownCoordinator(generation);
    throw ArmCommandException(QStringLiteral("transport_send_failed"));
  }
  // 1. The stop, from what is known of the arm; its confirmation is not waited for long.
  std::exception_ptr stopError;
  try {
    co_await _stopAndConfirm(kArmStopConfirmWait.get());
    shutdownProgress_.stopConfirmed = true;
  } catch (...) {
    stopError = std::current_exception();
  }
  if (stopError) _recordShutdown(QStringLiteral("stop_unconfirmed"), stopError);

  // 2. The disable, whatever became of the stop, while this coordinator serves the arm's runtime
  //    (and not over a link lost meanwhile: see above).
  _checkShutdownCoordinator(generation);
  if (transportLost_) throw ArmCommandException(QStringLiteral("transport_send_failed"));
  const QString owner = QString::fromLatin1(kShutdownOwner);
  try {
    co_await _sendImpl(true, ordered_json{{"type", "disable"}}, _takeRevision(), owner, _takeOwnerGeneration(owner),
                       generation);
    shutdownProgress_.disable = ArmDisableOutcome::accepted;
    shutdownProgress_.refusal.reset();
  } catch (const ArmCommandException& failure) {
    shutdownProgress_.disable = disableOutcomeOf(failure);
    shutdownProgress_.refusal.reset();
    if (shutdownProgress_.disable == ArmDisableOutcome::refused) {
      shutdownProgress_.refusal = failure.deviceReason().value_or(failure.reason());
    }
    // The disable's own reason is what the attempt fails with (the stop's was recorded above).
    _recordShutdown(QStringLiteral("disable_failed"), std::current_exception());
    throw;
  }

  // 3. A fresh frame showing the arm disabled.
  const ordered_json disabled = co_await _waitForShutdownState(&ArmCommandCoordinator::_shutdownDisabled,
                                                               _lastSeenStateSeq(), generation,
                                                               kArmShutdownStateTimeout.get(), true);
  // (A frame that shows the arm disabled shows its stop confirmed too.)
  shutdownProgress_.stopConfirmed = true;
  shutdownProgress_.disable = ArmDisableOutcome::confirmed;
  _recordShutdown(QStringLiteral("disabled_confirmed"), nullptr, &disabled);
  latestOperations_.clear();
  activeTerminalOperation_.reset();
  currentMotionOperationId_.reset();
  acceptedTargetActive_ = false;
}

}  // namespace core
