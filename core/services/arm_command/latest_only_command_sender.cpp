/*
 * Sends commands one at a time and keeps only the newest one that arrives meanwhile. submit fills
 * the single pending slot and starts _pump when none runs; _pump moves that slot to inFlight_,
 * awaits the send and repeats until the slot is empty or the sender closes. A refused command is
 * remembered by signature so that the same one is not sent again straight away, while any other
 * failure closes the sender.
 */
#include "core/services/arm_command/latest_only_command_sender.h"

#include "core/services/arm_command/arm_command_result.h"
#include "platform/async/detach.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace core {

using platform::ordered_json;

std::shared_ptr<LatestOnlyCommandSender> LatestOnlyCommandSender::create(Send send, OnError onError, Replace replace) {
  return std::shared_ptr<LatestOnlyCommandSender>(
      new LatestOnlyCommandSender(std::move(send), std::move(onError), std::move(replace)));
}

LatestOnlyCommandSender::LatestOnlyCommandSender(Send send, OnError onError, Replace replace)
    : send_(std::move(send)), onError_(std::move(onError)), replace_(std::move(replace)) {}

// Only the top-level members are sorted, so {"a":1,"b":2} and {"b":2,"a":1} match, but a different
// order inside a nested object gives another signature.
std::optional<std::string> LatestOnlyCommandSender::_signature(const ordered_json& command) {
  if (!command.is_object()) return std::nullopt;
  // Keys in ascending order of their UTF-16 code units, as text comparison orders them.
  std::vector<std::pair<QString, const ordered_json::object_t::value_type*>> members;
  for (const auto& member : command.get_ref<const ordered_json::object_t&>()) {
    members.emplace_back(QString::fromStdString(member.first), &member);
  }
  std::stable_sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  ordered_json sorted = ordered_json::object();
  for (const auto& [key, member] : members) sorted[member->first] = member->second;
  try {
    return sorted.dump();
  } catch (const ordered_json::exception&) {
    return std::nullopt;  // a text that is not UTF-8
  }
}

bool LatestOnlyCommandSender::submit(ordered_json command) {
  if (!active_) return false;
  // A command without a signature never matches here and goes on to be sent.
  if (lastRejectedSignature_ && _signature(command) == lastRejectedSignature_) return false;
  // replace_ is asked only while a send is in flight; if it declines, the command waits in the
  // pending slot like any other.
  if (drain_ && inFlight_ && replace_ && replace_(command)) {
    // The send in flight goes out with this command; anything pending here is older.
    inFlight_ = std::move(command);
    pending_.reset();
    return true;
  }
  pending_ = std::move(command);
  if (drain_) return true;
  auto drain = std::make_shared<platform::SharedResult<void>>();
  // Set before the pump starts, since the pump may finish without suspending and clear drain_
  // itself; set afterwards, it would keep a finished drain and later submits would start no pump.
  drain_ = drain;
  platform::detach(_pump(drain), QStringLiteral("latest-only command sender"));
  return true;
}

void LatestOnlyCommandSender::close() {
  active_ = false;
  pending_.reset();
}

QCoro::Task<void> LatestOnlyCommandSender::idle() {
  const auto self = shared_from_this();
  if (const auto drain = drain_) co_await drain->wait();
}

QCoro::Task<void> LatestOnlyCommandSender::_pump(std::shared_ptr<platform::SharedResult<void>> drain) {
  const auto self = shared_from_this();
  std::exception_ptr callbackFailure;
  while (active_ && pending_ && !callbackFailure) {
    inFlight_ = std::move(*pending_);
    pending_.reset();
    std::exception_ptr error;
    try {
      co_await send_(*inFlight_);
    } catch (...) {
      error = std::current_exception();
    }
    // What the send went out with in the end.
    const ordered_json command = std::move(*inFlight_);
    // Emptied before the outcome is handled, so a submit made from the error callback finds
    // nothing in flight to replace and goes to the pending slot.
    inFlight_.reset();
    if (!error) {
      // A success forgets the last refusal: the same command may be tried again, and the same
      // reason is reported anew.
      lastRejectedSignature_.reset();
      lastReportedReason_.reset();
      continue;
    }

    std::optional<ArmCommandException> refusal;
    try {
      std::rethrow_exception(error);
    } catch (const ArmCommandException& e) {
      if (e.isCandidateRejection() || e.isCancellation()) refusal = e;
    } catch (...) {
    }
    bool report = true;
    if (refusal) {
      lastRejectedSignature_ = _signature(command);
      // The same command may have been submitted again while this one was in flight, before its
      // refusal was known; it is dropped rather than sent to be refused again.
      if (pending_ && lastRejectedSignature_ && _signature(*pending_) == lastRejectedSignature_) pending_.reset();
      const QString& reason = refusal->reason();
      // A run of refusals with one reason is reported once. Cancellations other than
      // "candidate_expired" stay silent and leave the last reported reason unchanged.
      if (reason == lastReportedReason_) {
        report = false;
      } else if (refusal->isCancellation() && reason != QLatin1String("candidate_expired")) {
        report = false;
      } else {
        lastReportedReason_ = reason;
      }
    } else {
      // Neither a rejection nor a cancellation: the sender stops here, and submit returns false
      // from now on.
      active_ = false;
      pending_.reset();
    }
    if (report && onError_) {
      try {
        onError_(error);
      } catch (...) {
        callbackFailure = std::current_exception();
      }
    }
    if (!refusal) break;
  }
  // Cleared before the waiters are released, so that a submit made by one of them starts a new
  // pump.
  if (drain_ == drain) drain_.reset();
  if (callbackFailure) {
    drain->fail(callbackFailure);
    std::rethrow_exception(callbackFailure);  // not lost when nobody waits for idle()
  }
  drain->complete();
}

}  // namespace core
