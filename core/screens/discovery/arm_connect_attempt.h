#pragma once

// The state of one arm connect attempt of the connection page, shared by the flow and its local
// steps: the two links, what the control link's message handler has read, the one-shot signals it
// completes, and the cancellation that every wait of the attempt races against.
//
//   auto attempt = std::make_shared<ArmConnectAttempt>();
//   attempt->messageSubscription = link->rawMessageStream().listen(
//       [weak](const QString& frame) { if (auto a = weak.lock()) a->handleControlMessage(frame); });
//   co_await attempt->unlessCancelled(attempt->armsListReceived->wait(), kArmsListLimit.get(), "arms_list");
//
// Waits resume on a later turn of the event loop, never inside the call that settled them, so a
// cancellation from the page's dispose never runs the flow inside that dispose.

#include "core/models/app_log_entry.h"
#include "core/models/arm_enums.h"
#include "core/models/arm_session_status.h"
#include "core/models/device_config.h"
#include "core/models/product_profile.h"
#include "platform/async/durations.h"
#include "platform/async/errors.h"
#include "platform/async/first_of.h"
#include "platform/async/subscription.h"
#include "platform/async/with_timeout.h"
#include "platform/text/json.h"

#include <QString>

#include <QCoro/QCoroTask>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>

namespace core {

class RobotCommunicator;
class UrdfTransferService;

// Limits of the attempt's own waits.
inline constexpr platform::NamedDuration kConnectArmsListLimit{"connect.arms_list", std::chrono::milliseconds(2000)};
inline constexpr platform::NamedDuration kConnectProductProfileLimit{"connect.product_profile",
                                                                     std::chrono::milliseconds(2000)};
inline constexpr platform::NamedDuration kConnectSelectLimit{"connect.select", std::chrono::milliseconds(15000)};
inline constexpr platform::NamedDuration kConnectEndEffectorReplyLimit{"connect.end_effector_reply",
                                                                       std::chrono::milliseconds(10000)};

// The end of an attempt that is no longer wanted (cancelled, or its page gone). Never shown.
class ArmReplacementCancelled : public std::runtime_error {
 public:
  ArmReplacementCancelled() : std::runtime_error("arm connect attempt cancelled") {}
};

// The first object of the message's profile forms that a ProductProfile reads: "product_profile",
// "profile", "configured_profile", "product_profile_metadata", then the "product_summary"'s
// "profile", "product_profile" and the summary itself (with the message's "controller_id" when it
// has none) when it lists "arms" and "peripherals", then one built from the message's top level;
// each object followed by its own "profile" object. None when no form reads.
std::optional<ProductProfile> profileFromArmsList(const platform::ordered_json& message);

struct ArmConnectAttempt {
  ArmConnectAttempt();
  ~ArmConnectAttempt();
  ArmConnectAttempt(const ArmConnectAttempt&) = delete;
  ArmConnectAttempt& operator=(const ArmConnectAttempt&) = delete;

  QString ip;
  QString serial;
  QString controllerId;
  DeviceConfig deviceConfig;
  ArmSlot slot = ArmSlot::left;
  QString previousStatusText;
  // The status this attempt put into its slot last (connecting, then syncing), and the token that
  // tells it from an equal status another attempt put there later.
  ArmSessionStatus connectingStatus;
  std::uint64_t connectingToken = 0;
  // The slot's status before the attempt: an arm connected in the slot gets it back when the
  // attempt fails (unless that arm's own status by arm id is known).
  std::optional<ArmSessionStatus> slotStatusBefore;

  std::shared_ptr<RobotCommunicator> controlLink;
  std::shared_ptr<RobotCommunicator> bridgeLink;
  // The short-lived second control link of an end-effector apply.
  std::shared_ptr<RobotCommunicator> secondControlLink;
  platform::Subscription messageSubscription;

  std::optional<platform::ordered_json> armsListReply;
  std::optional<ProductProfile> productProfile;
  std::optional<QString> profileProblem;
  std::shared_ptr<platform::OneShot<void>> armsListReceived;
  std::shared_ptr<platform::OneShot<void>> profileReceived;
  std::shared_ptr<platform::OneShot<void>> selectAnswered;
  bool selectAcknowledged = false;
  // "select_sn" went out: the arm's runtime may run from here on, unless the controller refused the
  // selection ("select_error").
  bool selectRequested = false;
  bool selectRefused = false;
  int bridgePort = 8889;
  std::optional<QString> failureReason;
  std::optional<QString> failureDetails;
  std::shared_ptr<platform::OneShot<platform::ordered_json>> pendingReply;
  std::optional<QString> pendingRequestId;

  bool cancelled = false;
  bool handedOver = false;
  std::shared_ptr<UrdfTransferService> modelTransfer;
  std::optional<ProductArm> profileArm;
  std::optional<AppLogEntry> failureEntry;
  QString noticeId;

  // The control link's message handler: reads one text frame (anything unreadable is ignored).
  void handleControlMessage(const QString& frame);

  // Cancellation: every wait that races it ends with ArmReplacementCancelled (once).
  void signalCancel();
  bool cancelSignalled() const { return cancelSignalled_; }

  // Takes and clears the control links, the bridge link (until the providers own it) and the
  // message subscription, and disposes the links side by side; never fails.
  QCoro::Task<void> closePendingCommunicators();

  // `task`, or ArmReplacementCancelled when the attempt is cancelled first, or (with a limit)
  // platform::TimeoutError. The task runs on when it loses; its late result is dropped.
  template <typename T>
  QCoro::Task<T> unlessCancelled(QCoro::Task<T> task, std::optional<std::chrono::milliseconds> limit = std::nullopt,
                                 std::string operation = {}) {
    auto shot = std::make_shared<platform::OneShot<T>>(std::move(operation), platform::Resume::NextTurn);
    if (cancelSignalled_) shot->fail(std::make_exception_ptr(ArmReplacementCancelled()));
    const int race = addCancelHook([weak = std::weak_ptr<platform::OneShot<T>>(shot)] {
      if (auto s = weak.lock()) s->fail(std::make_exception_ptr(ArmReplacementCancelled()));
    });
    platform::detail::relayInto<T>(std::move(task), shot);
    auto outcome = limit ? shot->wait(*limit) : shot->wait();
    std::exception_ptr failure;
    if constexpr (std::is_void_v<T>) {
      try {
        co_await std::move(outcome);
      } catch (...) {
        failure = std::current_exception();
      }
      cancelHooks_.erase(race);
      if (failure) std::rethrow_exception(failure);
    } else {
      std::optional<T> value;
      try {
        value.emplace(co_await std::move(outcome));
      } catch (...) {
        failure = std::current_exception();
      }
      cancelHooks_.erase(race);
      if (failure) std::rethrow_exception(failure);
      co_return std::move(*value);
    }
  }

 private:
  int addCancelHook(std::function<void()> hook);

  bool cancelSignalled_ = false;
  int nextHook_ = 0;
  std::map<int, std::function<void()>> cancelHooks_;
};

}  // namespace core
