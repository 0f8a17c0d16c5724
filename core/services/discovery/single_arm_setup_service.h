#pragma once

// Single-arm setup: provisions a one-arm product profile for the arm being connected through
// the "setup_single_arm" exchange ("prepare", an upload of the arm's model file when the
// controller asks for it, "commit"), and checks the profile the controller commits.
//
//   const ProductProfile profile = co_await SingleArmSetupService::setup(
//       controllerId, "v4", "upright", onProgress, send, serial, "left", transfer);
//
// It runs on the connect flow's control link: `send` sends one request and returns the reply
// with the same "request_id" (or ends with the flow's cancellation).

#include "platform/async/durations.h"
#include "platform/text/json_fwd.h"

#include <QString>

#include <QCoro/QCoroTask>

#include <chrono>
#include <functional>
#include <memory>

namespace core {

struct ProductProfile;
class UrdfTransferService;

// The arm's model ("v3", "v4"), mount ("upright", "side") and side ("left", "right"; "left" for
// an upright arm).
struct ArmSetupConfiguration {
  QString model;
  QString mount;
  QString side;

  bool operator==(const ArmSetupConfiguration&) const = default;
};

// Each exchange's limit, and the model download's in all.
inline constexpr platform::NamedDuration kSingleArmSetupExchangeTimeout{"single_arm_setup.exchange",
                                                                        std::chrono::milliseconds(20000)};
inline constexpr platform::NamedDuration kSingleArmSetupDownloadTimeout{"single_arm_setup.download",
                                                                        std::chrono::milliseconds(45000)};

using SingleArmSetupSend = std::function<QCoro::Task<platform::ordered_json>(platform::ordered_json request)>;

class SingleArmSetupService {
 public:
  // One provisioning. Fails with ArmReplacementProtocolException, with a time-out
  // (platform::TimeoutError: an exchange or the download took too long), or with the format error
  // of a malformed committed profile; an error of `send` (the flow's cancellation) passes through.
  static QCoro::Task<ProductProfile> setup(QString controllerId, QString model, QString mount,
                                           std::function<void(const QString&)> onProgress, SingleArmSetupSend send,
                                           QString serial, QString side,
                                           std::shared_ptr<UrdfTransferService> transfer);
};

}  // namespace core
