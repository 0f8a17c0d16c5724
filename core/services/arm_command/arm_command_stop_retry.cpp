// A page's stop-and-disable that the arm did not confirm (its link or its state frames gone, or the
// arm not showing itself disabled) is not forgotten: inputs stay fenced and the stop and disable are
// sent again as soon as fresh state arrives, until one is confirmed. Every confirmation is still a
// state frame newer than the wait (arm_command_parking.cpp); only when to try again is decided here.

#include "core/services/arm_command/arm_command_coordinator.h"

#include "platform/async/clock.h"
#include "platform/async/detach.h"
#include "platform/async/next_turn.h"

namespace core {

namespace {

QString stopRetryReasonOf(const std::exception_ptr& error) {
  try {
    if (error) std::rethrow_exception(error);
  } catch (const ArmCommandException& failure) {
    return failure.reason();
  } catch (...) {
  }
  return {};
}

// One more stop-and-disable of a page; its failure arms the next one by itself.
QCoro::Task<void> retryStopAndDisable(std::weak_ptr<ArmCommandCoordinator> weak) {
  const std::shared_ptr<ArmCommandCoordinator> coordinator = weak.lock();
  if (!coordinator || coordinator->disposed() || !coordinator->stopAndDisablePending()) co_return;
  try {
    co_await coordinator->stopAndDisable(false);
  } catch (const ArmCommandException&) {
    // Reported by the attempt; it stays pending.
  }
}

}  // namespace

std::exception_ptr ArmCommandCoordinator::_holdStopAndDisablePending(std::exception_ptr error) {
  if (disposed_ || stopRetryReasonOf(error) == QLatin1String("coordinator_disposed")) return error;
  if (!stopAndDisablePending_) {
    stopAndDisablePending_ = std::make_shared<platform::SharedResult<void>>(platform::Resume::NextTurn);
  }
  stopAndDisableFailedAtMicros_ = platform::clock().monotonicMicros();
  const std::weak_ptr<ArmCommandCoordinator> weak = weak_from_this();
  const qint64 pause = std::chrono::duration_cast<std::chrono::microseconds>(kArmStopDisableRetryPause.get()).count();
  stopAndDisableRetryWatch_ = stateFrames_.listen([this, weak, pause](const platform::ordered_json& frame) {
    if (disposed_ || transportLost_ || stopAndDisableAttempt_.isRunning() || !stopAndDisablePending_) return;
    if (platform::clock().monotonicMicros() - stopAndDisableFailedAtMicros_ < pause) return;
    // Fresh state of this arm, as a confirmation would need it.
    if (!_shutdownFrameCounts(frame, -1)) return;
    stopAndDisableRetryWatch_.cancel();
    // Started after this frame's delivery has ended, unless a park or an exit took the arm over
    // meanwhile.
    platform::postToNextTurn([weak, generation = stopAndDisableRetryGeneration_] {
      const std::shared_ptr<ArmCommandCoordinator> coordinator = weak.lock();
      if (!coordinator || coordinator->stopAndDisableRetryGeneration_ != generation) return;
      platform::detach(retryStopAndDisable(weak), QStringLiteral("arm stop-and-disable retry"));
    });
  });
  const bool feedbackLost = stateFeedbackLost();
  return std::make_exception_ptr(ArmCommandException(
      feedbackLost ? QStringLiteral("stop_disable_feedback_lost") : QStringLiteral("stop_disable_unconfirmed")));
}

void ArmCommandCoordinator::_settleStopAndDisablePending(std::exception_ptr error) {
  stopAndDisableRetryWatch_.cancel();
  const std::shared_ptr<platform::SharedResult<void>> pending = std::exchange(stopAndDisablePending_, nullptr);
  if (!pending) return;
  if (error) {
    pending->fail(error);
  } else {
    pending->complete();
  }
}

QCoro::Task<void> ArmCommandCoordinator::stopAndDisableConfirmed() {
  const auto self = shared_from_this();
  if (disposed_) throw ArmCommandException(QStringLiteral("coordinator_disposed"));
  const std::shared_ptr<platform::SharedResult<void>> pending = stopAndDisablePending_;
  if (pending) co_await pending->wait();
}

void ArmCommandCoordinator::_takeOverFromPages() {
  stopAndDisableRetryWatch_.cancel();
  ++stopAndDisableRetryGeneration_;
  if (stopAndDisableAttempt_.isRunning()) keepQuiesced_ = true;
}

const char* ArmCommandCoordinator::_fenceReason() const {
  return stopAndDisablePending_ ? "stop_disable_pending" : "arm_quiescing";
}

}  // namespace core
