/*
 * Tracks one attempt to connect to an arm. Each control frame is decoded, sorted by its "type" and
 * stored in the attempt's fields, and then the matching one-shot signal is completed. Results are
 * stored before the signal, so code resumed by it finds them in place. Cancelling runs the
 * registered hooks once, and closing disposes the links the attempt still owns.
 */
#include "core/screens/discovery/arm_connect_attempt.h"

#include "core/communication/controller_endpoints.h"
#include "core/communication/robot_communicator.h"
#include "core/communication/robot_requests.h"
#include "platform/text/json_decode.h"
#include "platform/text/text_form.h"

#include <utility>
#include <vector>

namespace core {
namespace {

using Json = platform::ordered_json;

// A missing key gives false. Callers rely on this check before using operator[] on const JSON,
// which requires the key to exist.
bool isObject(const Json& message, const char* key) {
  const auto it = message.find(key);
  return it != message.end() && it->is_object();
}
bool isList(const Json& message, const char* key) {
  const auto it = message.find(key);
  return it != message.end() && it->is_array();
}

// A member as text (its text form), none when absent or null.
std::optional<QString> textMember(const Json& message, const char* key) {
  const auto it = message.find(key);
  if (it == message.end() || it->is_null()) return std::nullopt;
  return platform::textForm(*it);
}

}  // namespace

// Collects the places where a profile may sit, in order of preference, and returns the first one
// that ProductProfile::fromJson accepts without throwing. None is returned when the message is no
// object or no candidate parses.
std::optional<ProductProfile> profileFromArmsList(const Json& message) {
  if (!message.is_object()) return std::nullopt;
  std::vector<Json> candidates;
  for (const char* key : {"product_profile", "profile", "configured_profile", "product_profile_metadata"}) {
    const auto it = message.find(key);
    if (it != message.end()) candidates.push_back(*it);
  }
  if (isObject(message, "product_summary")) {
    const Json& summary = message["product_summary"];
    for (const char* key : {"profile", "product_profile"}) {
      const auto it = summary.find(key);
      if (it != summary.end()) candidates.push_back(*it);
    }
    if (isList(summary, "arms") && isList(summary, "peripherals")) {
      // The summary is const, so the controller id is filled in on a copy. A summary whose id is
      // null, inside a message with id "c1", becomes a candidate with "c1"; an id of its own is
      // kept.
      Json copy = summary;
      const auto id = copy.find("controller_id");
      if ((id == copy.end() || id->is_null()) && message.contains("controller_id")) {
        copy["controller_id"] = message["controller_id"];
      }
      candidates.push_back(std::move(copy));
    }
  }
  if (isList(message, "arms") && isList(message, "peripherals")) {
    // Gathers just the profile keys from the message itself; an absent one becomes null, leaving
    // the decision to the parser.
    Json top = Json::object();
    for (const char* key : {"schema_version", "profile_id", "product_kind", "controller_id", "arms", "peripherals"}) {
      const auto it = message.find(key);
      top[key] = it != message.end() ? *it : Json(nullptr);
    }
    candidates.push_back(std::move(top));
  }
  // These pointers refer into `candidates`, which must not grow from here on, since a reallocation
  // would leave them dangling.
  std::vector<const Json*> expanded;
  for (const Json& candidate : candidates) {
    if (!candidate.is_object()) continue;
    expanded.push_back(&candidate);
    // A wrapper is tried before the profile nested in it, so {"profile": {...}} yields two
    // attempts.
    if (isObject(candidate, "profile")) expanded.push_back(&candidate["profile"]);
  }
  for (const Json* candidate : expanded) {
    try {
      return ProductProfile::fromJson(*candidate);
    } catch (const std::exception&) {
      // the next form
    }
  }
  return std::nullopt;
}

// The bridge port starts at the configured fallback and is replaced once a select_ack is accepted.
ArmConnectAttempt::ArmConnectAttempt()
    : armsListReceived(std::make_shared<platform::OneShot<void>>("arms_list")),
      profileReceived(std::make_shared<platform::OneShot<void>>("product_profile")),
      selectAnswered(std::make_shared<platform::OneShot<void>>("select")),
      bridgePort(controllerEndpoints().fallbackBridgePort) {}

ArmConnectAttempt::~ArmConnectAttempt() = default;

void ArmConnectAttempt::handleControlMessage(const QString& frame) {
  try {
    const std::optional<Json> decoded = platform::tryDecodeJsonObject(frame.toStdString());
    if (!decoded || !decoded->is_object()) return;
    const Json& m = *decoded;
    const auto typeIt = m.find("type");
    if (typeIt == m.end() || !typeIt->is_string()) return;
    const std::string type = typeIt->get<std::string>();
    if (type == "arms_list") {
      armsListReply = m;
      // Assigned even when no profile was found, so such a list clears an earlier profile. A
      // product_profile frame without a usable one leaves it in place and sets `profileProblem`.
      productProfile = profileFromArmsList(m);
      armsListReceived->complete();
    } else if (type == "product_profile") {
      if (std::optional<ProductProfile> p = profileFromArmsList(m)) {
        productProfile = std::move(p);
        profileProblem.reset();
      } else {
        profileProblem = textMember(m, "status") == QStringLiteral("unprovisioned")
                             ? QStringLiteral("控制器尚未配置 Product Profile")
                             : QStringLiteral("控制器返回的 Product Profile 无效");
      }
      profileReceived->complete();
    } else if (type == "single_arm_setup" || type == "end_effector_config") {
      // Requiring an expected id matters: two absent ids would compare equal, and a reply without
      // "request_id" would match.
      if (pendingReply && !pendingReply->isDone() && pendingRequestId && textMember(m, "request_id") == pendingRequestId) {
        pendingReply->complete(m);
      }
    } else if (type == "select_ack") {
      // The first answer to the selection wins; later ones change nothing.
      if (selectAnswered->isDone()) return;
      const std::optional<QString> status = textMember(m, "status");
      // Any other status, or none, leaves the selection unanswered, so a later frame can still
      // settle it.
      if (status != QStringLiteral("started") && status != QStringLiteral("already_started")) return;
      bridgePort = bridgePortFromSelectAck(m);
      selectAcknowledged = true;
      selectAnswered->complete();
    } else if (type == "error") {
      // Until the selection is answered, a general error counts as its answer. `selectRefused`
      // stays untouched, which tells this case from a select_error.
      if (selectAnswered->isDone()) return;
      failureReason = textMember(m, "reason").value_or(QStringLiteral("config_error"));
      selectAnswered->complete();
    } else if (type == "select_error") {
      if (selectAnswered->isDone()) return;
      selectRefused = true;
      failureReason = textMember(m, "reason").value_or(QStringLiteral("unknown_error"));
      const std::optional<QString> details = textMember(m, "details");
      failureDetails = details && !details->isEmpty() ? details : std::nullopt;
      selectAnswered->complete();
    }
  } catch (const std::exception&) {
    // a frame the handler cannot read is ignored
  }
}

void ArmConnectAttempt::signalCancel() {
  if (cancelSignalled_) return;
  cancelSignalled_ = true;
  // The hooks are moved out before they run, so one that adds a hook does not alter the container
  // being iterated.
  const auto hooks = std::exchange(cancelHooks_, {});
  for (const auto& [id, hook] : hooks) hook();
}

int ArmConnectAttempt::addCancelHook(std::function<void()> hook) {
  const int id = ++nextHook_;
  cancelHooks_.emplace(id, std::move(hook));
  return id;
}

// Takes the links out of the fields before the first suspension, so a second call does not dispose
// them again. A bridge link already handed over is left alone.
QCoro::Task<void> ArmConnectAttempt::closePendingCommunicators() {
  std::vector<std::shared_ptr<RobotCommunicator>> links;
  if (controlLink) links.push_back(std::exchange(controlLink, nullptr));
  if (secondControlLink) links.push_back(std::exchange(secondControlLink, nullptr));
  if (bridgeLink && !handedOver) links.push_back(std::exchange(bridgeLink, nullptr));
  messageSubscription.cancel();
  std::vector<QCoro::Task<void>> closing;
  // Every disposal is started before the first is awaited, so a slow link does not delay the start
  // of the others. `links` keeps the communicators alive meanwhile.
  for (const auto& link : links) closing.push_back(link->dispose());
  for (auto& task : closing) {
    try {
      co_await std::move(task);
    } catch (...) {
      // a link that fails to close is closed as far as this attempt goes
    }
  }
}

}  // namespace core
