#pragma once

// The short "list_arms" probe: proves that an address answers as an arm controller with the
// expected identity and arm before the connect entry or the manual-address dialog opens a real
// control link. Failures are ManualRobotDiscoveryExceptions whose message is the Chinese text
// shown to the operator, or foreign errors of the link that the candidate walk classifies.

#include "core/communication/controller_endpoint_policy.h"
#include "platform/async/durations.h"
#include "platform/text/json_fwd.h"

#include <QString>
#include <QStringList>

#include <QCoro/QCoroTask>

#include <chrono>
#include <exception>
#include <optional>
#include <stdexcept>

namespace core {

// A probe failure. `retryable`: another attempt at the same address may succeed.
class ManualRobotDiscoveryException : public std::runtime_error {
 public:
  explicit ManualRobotDiscoveryException(const QString& message, bool retryable = false);
  const QString& message() const { return message_; }
  bool retryable() const { return retryable_; }

 private:
  QString message_;
  bool retryable_;
};

// What a successful probe found.
struct ManualRobotEndpoint {
  QString ip;            // the normalised address that answered
  QString serial;        // the arm chosen from the reply
  QString controllerId;  // from the reply
  std::optional<QString> swVersion;
  std::optional<QString> remoteDisplayName;  // the controller's name for that serial

  bool operator==(const ManualRobotEndpoint&) const = default;
};

// Reply limit of one attempt on a candidate address, and the pause between two attempts.
inline constexpr platform::NamedDuration kCandidateProbeTimeout{"arm_probe.candidate", std::chrono::milliseconds(1500)};
inline constexpr platform::NamedDuration kCandidateProbeRetryDelay{"arm_probe.retry_delay",
                                                                   std::chrono::milliseconds(250)};
// Link and reply limit of a single probe (the manual-address dialog's).
inline constexpr platform::NamedDuration kSingleProbeTimeout{"arm_probe.single", std::chrono::milliseconds(5000)};

// The text shown where a controller's product-provisioning reason keeps it from connecting.
QString provisioningNotice(const std::optional<QString>& reason);

class ManualRobotDiscoveryService {
 public:
  static constexpr int maxAttempts = 2;

  // See core::normalizeConnectableIp: the trimmed address, or none for anything that is no
  // controller address (loopback only where the endpoint policy allows it).
  static std::optional<QString> normalizeConnectableIp(const QString& text);

  // One probe with no expected identity and the single-probe limit.
  QCoro::Task<ManualRobotEndpoint> probeFirstArm(QString ip) const;
  // The candidates one after another, each up to maxAttempts times; the first success wins.
  // Fails with the last candidate's own refusal, with "所有设备地址均不可达：…" listing what
  // each unreachable address last reported, or at once with a foreign error that no retry can
  // mend.
  QCoro::Task<ManualRobotEndpoint> probeArmOnCandidates(QStringList candidates,
                                                        std::optional<QString> expectedControllerId,
                                                        std::optional<QString> expectedSerial) const;
  // One probe: opens a discovery link to the controller port, sends "list_arms" and reads the
  // first "arms_list". `responseTimeout` limits the link's opening and the reply, each. The link
  // and the subscription are released on every path.
  QCoro::Task<ManualRobotEndpoint> probeArm(QString ip, std::optional<QString> expectedSerial,
                                            std::optional<QString> expectedControllerId,
                                            std::chrono::milliseconds responseTimeout) const;

  // The endpoint that an "arms_list" reply from `ip` gives, or the probe's refusal.
  static ManualRobotEndpoint readArmsList(const platform::ordered_json& reply, const QString& ip,
                                          const std::optional<QString>& expectedSerial,
                                          const std::optional<QString>& expectedControllerId);
  // The first non-blank serial of "available_sns", else of the "sn" of the "arms" objects.
  static std::optional<QString> firstSerial(const platform::ordered_json& reply);
  // Whether the reply lists exactly `serial` (no trimming) in "available_sns" or "arms".
  static bool containsSerial(const platform::ordered_json& reply, const QString& serial);

  // Whether another attempt at the same address may succeed, and the text the failure summary
  // records for it.
  static bool isRetryableDiscoveryError(const std::exception_ptr& error);
  static QString describeDiscoveryError(const std::exception_ptr& error);
};

}  // namespace core
