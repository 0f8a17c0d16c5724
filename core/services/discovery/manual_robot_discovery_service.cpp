/*
 * Asks an address over a short-lived link for its arm list and turns the reply into an endpoint or
 * an exception. probeArm opens the link, listens, sends, waits and hands the decoded reply to
 * readArmsList, which accepts or refuses it. probeArmOnCandidates repeats probeArm over a list of
 * addresses and uses classify to choose between another attempt, the next address and giving up.
 * Nothing is kept between calls; the failure summary lives within one walk.
 */
#include "core/services/discovery/manual_robot_discovery_service.h"

#include "core/communication/io_errors.h"
#include "core/communication/error_kind_text.h"
#include "core/communication/network_failure_text.h"
#include "core/communication/robot_requests.h"
#include "core/communication/ws_communicator.h"
#include "core/services/discovery/product_provisioning_status.h"
#include "platform/async/errors.h"
#include "platform/async/first_of.h"
#include "platform/async/subscription.h"
#include "platform/async/timer.h"
#include "platform/text/json.h"
#include "platform/text/text_form.h"

#include <memory>
#include <utility>
#include <vector>

namespace core {
namespace {

using platform::ordered_json;

const QString kInvalidAddress = QStringLiteral("请输入有效的设备 IP");
const QString kNoReply = QStringLiteral("未收到设备响应，请确认 IP 和机械臂网络状态");
const QString kMissingControllerId = QStringLiteral("设备响应缺少 controller_id");
const QString kNoArm = QStringLiteral("该设备当前没有检测到机械臂");
const QString kArmNotListed = QStringLiteral("设备响应中未找到目标机械臂 ");
const QString kAllUnreachable = QStringLiteral("所有设备地址均不可达");

// The text form of a JSON value; none for null (absent).
std::optional<QString> manualTextOf(const ordered_json& value) {
  if (value.is_null()) return std::nullopt;
  return platform::textForm(value);
}

// The trimmed text form of a field; none when absent, null or blank.
std::optional<QString> trimmedField(const ordered_json& object, const char* key) {
  const ordered_json* value = platform::findKey(object, key);
  if (value == nullptr) return std::nullopt;
  std::optional<QString> text = manualTextOf(*value);
  if (!text) return std::nullopt;
  *text = text->trimmed();
  if (text->isEmpty()) return std::nullopt;
  return text;
}

// Null stands for an absent key as well as for a value of another type, so the callers treat a
// malformed field like a missing one.
const ordered_json* arrayField(const ordered_json& reply, const char* key) {
  const ordered_json* value = platform::findKey(reply, key);
  return value != nullptr && value->is_array() ? value : nullptr;
}

// What classify makes of a failure: whether another attempt at the address is worthwhile, and the
// text for the operator.
struct Classified {
  bool retryable;
  QString text;
};

// The label with the failure's kind in the operator's words; the label alone when the kind is
// not known (the stack's own English goes to the log, not here).
QString withDetail(const QString& label, const std::exception& error) {
  const ErrorKind kind = classifyError(error).kind;
  if (kind == ErrorKind::connectionFailed || kind == ErrorKind::unknown) return label;
  const QString detail = networkFailureTextOf(error).trimmed();
  return detail.isEmpty() ? label : label + QStringLiteral("：") + detail;
}

// Rethrows the stored exception so that the catch clauses can sort it by type. They are tried from
// top to bottom, so the specific types must stay above std::exception, which would otherwise take
// those derived from it. Timeouts and transport failures are retryable, the probe's own exceptions
// bring their own flag, and the rest is final unless it wraps another failure.
Classified classify(const std::exception_ptr& error, int depth = 0) {
  try {
    std::rethrow_exception(error);
  } catch (const ManualRobotDiscoveryException& e) {
    return {e.retryable(), e.message()};
  } catch (const platform::TimeoutError&) {
    return {true, QStringLiteral("连接超时")};
  } catch (const WebSocketException& e) {
    switch (e.failure()) {
      case WebSocketFailure::upgradeRefused:
        return {true, withDetail(QStringLiteral("WebSocket 握手失败"), e)};
      case WebSocketFailure::httpResponseIncomplete:
        return {true, withDetail(QStringLiteral("HTTP 握手失败"), e)};
      case WebSocketFailure::socket:
        // Leaves the switch for the general network text below it.
        break;
    }
    return {true, withDetail(QStringLiteral("网络连接失败"), e)};
  } catch (const HttpTransportException& e) {
    return {true, withDetail(QStringLiteral("HTTP 握手失败"), e)};
  } catch (const std::exception& e) {
    // A wrapper of another failure is judged by what it wraps.
    const auto* nested = dynamic_cast<const std::nested_exception*>(&e);
    // nested_ptr() is null when the wrapper was made while no exception was being handled; it is
    // then judged by itself. The depth starts at 0, so at most eight wrappers are opened and a
    // ninth is described by its own text.
    if (nested != nullptr && nested->nested_ptr() && depth < 8) return classify(nested->nested_ptr(), depth + 1);
    return {false, platform::errorText(e)};
  } catch (...) {
    return {false, QStringLiteral("未知错误")};
  }
}

// Tells the probe's own final verdicts, such as a wrong identity or an unlisted arm, from foreign
// errors that are final too. probeArmOnCandidates needs the difference: the former rule out one
// address, the latter end the walk.
bool isOwnRefusal(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const ManualRobotDiscoveryException& e) {
    return !e.retryable();
  } catch (...) {
    return false;
  }
}

// The insertion-ordered failure summary: a later text for the same address replaces the
// earlier one in its place.
class FailureSummary {
 public:
  void record(const QString& key, const QString& text) {
    for (auto& [k, v] : entries_) {
      if (k == key) {
        v = text;
        return;
      }
    }
    entries_.emplace_back(key, text);
  }
  // Entries A and B that both timed out give 所有设备地址均不可达：A（连接超时）；B（连接超时）. Without entries, as for
  // an empty candidate list, the label stands alone.
  QString message() const {
    if (entries_.empty()) return kAllUnreachable;
    QStringList parts;
    for (const auto& [key, text] : entries_) parts.push_back(key + QStringLiteral("（") + text + QStringLiteral("）"));
    return kAllUnreachable + QStringLiteral("：") + parts.join(QStringLiteral("；"));
  }

 private:
  std::vector<std::pair<QString, QString>> entries_;
};

}  // namespace

// what() carries the message as UTF-8 for handlers that know only std::exception; message() keeps
// the QString.
ManualRobotDiscoveryException::ManualRobotDiscoveryException(const QString& message, bool retryable)
    : std::runtime_error(message.toStdString()), message_(message), retryable_(retryable) {}

QString provisioningNotice(const std::optional<QString>& reason) {
  const QString code = reason.value_or(QString());
  if (code == QLatin1String("controller_identity_mismatch")) {
    return QStringLiteral("控制器身份与产品档案不一致，请联系管理员重新配置。");
  }
  if (code == QLatin1String("controller_identity_invalid")) {
    return QStringLiteral("控制器身份无效，请联系管理员检查设备配置。");
  }
  if (code == QLatin1String("invalid_profile")) return QStringLiteral("控制器产品档案无效，请联系管理员修复配置。");
  // An absent reason was read as an empty code and ends here, like a code without a row above.
  return QStringLiteral("控制器产品档案尚未就绪，请联系管理员检查设备配置。");
}

std::optional<QString> ManualRobotDiscoveryService::normalizeConnectableIp(const QString& text) {
  // The core:: qualifier is needed: the bare name would find this member first and call itself
  // without end.
  return core::normalizeConnectableIp(text);
}

// The serial comes back trimmed, and "arms" is read only when "available_sns" has no usable entry:
// [null, " ", " A1 "] gives A1.
std::optional<QString> ManualRobotDiscoveryService::firstSerial(const ordered_json& reply) {
  if (const ordered_json* sns = arrayField(reply, "available_sns")) {
    for (const ordered_json& item : *sns) {
      const std::optional<QString> text = manualTextOf(item);
      if (text && !text->trimmed().isEmpty()) return text->trimmed();
    }
  }
  if (const ordered_json* arms = arrayField(reply, "arms")) {
    for (const ordered_json& item : *arms) {
      if (!item.is_object()) continue;
      if (std::optional<QString> sn = trimmedField(item, "sn")) return sn;
    }
  }
  return std::nullopt;
}

bool ManualRobotDiscoveryService::containsSerial(const ordered_json& reply, const QString& serial) {
  if (const ordered_json* sns = arrayField(reply, "available_sns")) {
    for (const ordered_json& item : *sns) {
      // A null item becomes an empty optional, which equals no serial, not even an empty one.
      if (manualTextOf(item) == serial) return true;
    }
  }
  if (const ordered_json* arms = arrayField(reply, "arms")) {
    for (const ordered_json& item : *arms) {
      if (!item.is_object()) continue;
      const ordered_json* sn = platform::findKey(item, "sn");
      if (sn != nullptr && manualTextOf(*sn) == serial) return true;
    }
  }
  return false;
}

ManualRobotEndpoint ManualRobotDiscoveryService::readArmsList(const ordered_json& reply, const QString& ip,
                                                              const std::optional<QString>& expectedSerial,
                                                              const std::optional<QString>& expectedControllerId) {
  // Identity is checked before provisioning and provisioning before the serial, so a wrong
  // controller is reported as such whatever else its reply holds.
  const std::optional<QString> controllerId = trimmedField(reply, "controller_id");
  if (!controllerId) throw ManualRobotDiscoveryException(kMissingControllerId);
  if (expectedControllerId && *expectedControllerId != *controllerId) {
    throw ManualRobotDiscoveryException(QStringLiteral("设备身份不匹配：期望 ") + *expectedControllerId +
                                        QStringLiteral("，实际 ") + *controllerId);
  }
  const ProductProvisioningStatus provisioning = ProductProvisioningStatus::fromArmsList(reply);
  if (provisioning.blocksConnection()) throw ManualRobotDiscoveryException(provisioningNotice(provisioning.reason));

  std::optional<QString> serial;
  if (!expectedSerial) {
    serial = firstSerial(reply);
  } else if (containsSerial(reply, *expectedSerial)) {
    serial = expectedSerial;
  }
  // The isEmpty test matters when an empty serial was expected and the reply lists an empty one;
  // firstSerial itself yields no blank text.
  if (!serial || serial->isEmpty()) {
    throw ManualRobotDiscoveryException(expectedSerial ? kArmNotListed + *expectedSerial : kNoArm);
  }

  ManualRobotEndpoint endpoint{ip, *serial, *controllerId, trimmedField(reply, "sw_version"), std::nullopt};
  const ordered_json* names = platform::findKey(reply, "display_names");
  if (names != nullptr && names->is_object()) {
    // The temporary std::string lives until the end of this statement, so the key pointer stays
    // valid during the call.
    endpoint.remoteDisplayName = trimmedField(*names, serial->toStdString().c_str());
  }
  return endpoint;
}

QCoro::Task<ManualRobotEndpoint> ManualRobotDiscoveryService::probeArm(QString ip, std::optional<QString> expectedSerial,
                                                                       std::optional<QString> expectedControllerId,
                                                                       std::chrono::milliseconds responseTimeout) const {
  const std::optional<QString> address = normalizeConnectableIp(ip);
  if (!address) throw ManualRobotDiscoveryException(kInvalidAddress);
  // The link's own failures pass through unchanged; it is disposed when it cannot open.
  std::shared_ptr<RobotCommunicator> link = co_await createDiscoveryCommunicator(*address, responseTimeout);

  // From here on the subscription and the link are released on every path before the outcome
  // is passed on.
  auto reply = std::make_shared<platform::OneShot<ordered_json>>("arms list");
  // The callbacks hold the reply weakly, so one that runs after the probe has let go of it finds
  // nothing to complete.
  std::weak_ptr<platform::OneShot<ordered_json>> weak = reply;
  platform::Subscription subscription;
  std::optional<ManualRobotEndpoint> endpoint;
  // co_await is not allowed in a catch handler, so the failure is kept here and rethrown after the
  // link has been disposed.
  std::exception_ptr failure;
  try {
    // Listen before sending, so that no reply can arrive unseen.
    subscription = link->rawMessageStream().listen(
        [weak](const QString& text) {
          auto shot = weak.lock();
          // The first arms_list settles the reply; later frames are dropped here, and frames of
          // other types leave the wait running.
          if (!shot || shot->isDone()) return;
          std::optional<ordered_json> reply = decodeFrameOfType(text, {QStringLiteral("arms_list")});
          if (reply) shot->complete(std::move(*reply));
        },
        [weak] {
          // The controller closed the link without answering.
          if (auto shot = weak.lock()) shot->fail(std::make_exception_ptr(ManualRobotDiscoveryException(kNoReply, true)));
        },
        [weak](std::exception_ptr error) {
          if (auto shot = weak.lock()) shot->fail(std::move(error));
        });
    co_await link->sendRawText(QStringLiteral("{\"type\":\"list_arms\"}"));
    ordered_json armsList;
    try {
      armsList = co_await reply->wait(responseTimeout);
    } catch (const platform::TimeoutError&) {
      // Turned into the probe's own retryable exception, so the operator reads the advice on IP
      // and network instead of the bare 连接超时 that classify gives a TimeoutError.
      throw ManualRobotDiscoveryException(kNoReply, true);
    }
    endpoint = readArmsList(armsList, *address, expectedSerial, expectedControllerId);
  } catch (...) {
    failure = std::current_exception();
  }
  // The listener goes first, so that closing the link below is not taken for a controller that
  // hung up.
  subscription.cancel();
  reply->cancel();
  try {
    co_await link->dispose();
  } catch (...) {
    // Disposing never fails; the probe's own outcome is what counts.
  }
  if (failure) std::rethrow_exception(failure);
  co_return std::move(*endpoint);
}

QCoro::Task<ManualRobotEndpoint> ManualRobotDiscoveryService::probeFirstArm(QString ip) const {
  return probeArm(std::move(ip), std::nullopt, std::nullopt, kSingleProbeTimeout.get());
}

// Each attempt ends in one of four ways: success returns at once, a retryable failure is noted and
// tried again while attempts remain, a refusal of the probe's own moves on to the next address,
// and another final error ends the walk. With the default durations, two silent addresses cost
// four attempts and two pauses of 250 ms, one pause for each address.
QCoro::Task<ManualRobotEndpoint> ManualRobotDiscoveryService::probeArmOnCandidates(
    QStringList candidates, std::optional<QString> expectedControllerId, std::optional<QString> expectedSerial) const {
  FailureSummary summary;
  std::exception_ptr last;
  for (const QString& candidate : candidates) {
    // Keyed by the normalised address, so both attempts, or two candidates that normalise alike,
    // fill one entry with the latest text.
    const QString key = normalizeConnectableIp(candidate).value_or(candidate.trimmed());
    for (int attempt = 1; attempt <= maxAttempts; ++attempt) {
      std::exception_ptr failure;
      std::optional<ManualRobotEndpoint> found;
      try {
        found = co_await probeArm(candidate, expectedSerial, expectedControllerId, kCandidateProbeTimeout.get());
      } catch (...) {
        failure = std::current_exception();
      }
      if (found) co_return std::move(*found);
      last = failure;
      const Classified classified = classify(failure);
      if (classified.retryable) {
        summary.record(key, classified.text);
        if (attempt < maxAttempts) co_await platform::sleepFor(kCandidateProbeRetryDelay.get());
        // After the last attempt this ends the inner loop and the walk goes on with the next
        // candidate.
        continue;
      }
      // An address that cannot be normalised takes this way too, since a repeat would give the
      // same answer.
      if (isOwnRefusal(failure)) break;  // this address answered: no retry, on to the next
      std::rethrow_exception(failure);
    }
  }
  // The last attempt decides. If A refuses and B then times out, the summary is thrown and lists B
  // alone; in the reverse order the caller gets A's refusal.
  if (last && isOwnRefusal(last)) std::rethrow_exception(last);
  throw ManualRobotDiscoveryException(summary.message());
}

bool ManualRobotDiscoveryService::isRetryableDiscoveryError(const std::exception_ptr& error) {
  return classify(error).retryable;
}

QString ManualRobotDiscoveryService::describeDiscoveryError(const std::exception_ptr& error) {
  return classify(error).text;
}

}  // namespace core
