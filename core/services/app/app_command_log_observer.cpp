#include "core/services/app/app_command_log_observer.h"

#include "platform/text/text_form.h"

#include <QStringList>

#include <array>
#include <optional>
#include <string_view>

namespace core {
namespace {

using platform::ordered_json;

constexpr std::array<std::string_view, 11> kTrackedMethods = {
    "move_once",   "enable_hold",        "disable",         "recover_fault", "cancel_operation", "start_gravity_compensation",
    "set_gripper", "set_gripper_torque", "set_screwdriver", "start_stream",  "stream_update"};
constexpr std::array<std::string_view, 3> kEndEffectorMethods = {"set_gripper", "set_gripper_torque", "set_screwdriver"};
constexpr std::array<std::string_view, 4> kTerminalStates = {"SUCCEEDED", "FAILED", "CANCELED", "INTERRUPTED"};
// The reply kinds in which the controller admits or refuses a command: besides
// "admission_result" and "api_result", controllers answer with "request_result" (and the
// candidate kind); the request id and session tie a reply to its request. The answer to each
// target of a running stream ("stream_update_result") is not an entry of its own: a stream sends
// targets as fast as they are answered and would push the rest of the log out within seconds.
constexpr std::array<std::string_view, 4> kAdmissionKinds = {"admission_result", "api_result", "request_result",
                                                             "candidate_result"};

template <std::size_t N>
bool oneOf(const std::string& value, const std::array<std::string_view, N>& set) {
  for (const auto& item : set) {
    if (value == item) return true;
  }
  return false;
}

const ordered_json* textMember(const ordered_json& object, std::string_view key) {
  const ordered_json* value = platform::findKey(object, key);
  return value != nullptr && value->is_string() ? value : nullptr;
}

// Present and not null.
const ordered_json* given(const ordered_json& object, std::string_view key) {
  const ordered_json* value = platform::findKey(object, key);
  return value != nullptr && !value->is_null() ? value : nullptr;
}

// "kind", or "type" when "kind" is absent.
QString kindOf(const ordered_json& payload) {
  const ordered_json* kind = given(payload, "kind");
  if (kind == nullptr) kind = given(payload, "type");
  return kind == nullptr ? QString() : platform::textForm(*kind);
}

// The JSON text of [runtime id, sequence] of an "operation_id" object whose two members are texts.
std::optional<std::string> operationKey(const ordered_json* operationId) {
  if (operationId == nullptr || !operationId->is_object()) return std::nullopt;
  const ordered_json* runtime = textMember(*operationId, "runtime_id");
  const ordered_json* sequence = textMember(*operationId, "sequence");
  if (runtime == nullptr || sequence == nullptr) return std::nullopt;
  return ordered_json::array({*runtime, *sequence}).dump();
}

// A reply or event belongs to a request when its runtime id equals the request's and, when it
// names a session, that session is the request's too.
bool sameSession(const ordered_json& payload, const ordered_json& summary) {
  const ordered_json* runtime = platform::findKey(payload, "runtime_id");
  if (runtime == nullptr || *runtime != summary["runtime_id"]) return false;
  const ordered_json* session = given(payload, "session_id");
  return session == nullptr || *session == summary["session_id"];
}

QString jsonText(const ordered_json& value) {
  return QString::fromStdString(value.dump(-1, ' ', false, ordered_json::error_handler_t::replace));
}

AppLogDetails detailsFrom(const ordered_json& summary) {
  AppLogDetails details;
  for (auto it = summary.begin(); it != summary.end(); ++it) details.emplace_back(QString::fromStdString(it.key()), it.value());
  return details;
}

}  // namespace

void AppCommandLogObserver::handleEvent(const ordered_json& event) {
  const ordered_json* payload = platform::findKey(event, "payload");
  if (payload == nullptr || !payload->is_object()) return;
  const ordered_json* direction = platform::findKey(event, "direction");
  if (direction == nullptr || !direction->is_string()) return;
  const std::string& way = direction->get_ref<const std::string&>();
  if (way == "sent") {
    if (kindOf(*payload) == QLatin1String("api_request")) recordRequest(*payload);
    return;
  }
  if (way != "received") return;
  const std::string kind = kindOf(*payload).toStdString();
  if (oneOf(kind, kAdmissionKinds)) {
    handleAdmission(*payload);
  } else if (kind == "operation_event") {
    handleOperationEvent(*payload);
  }
}

bool AppCommandLogObserver::passesBy(const RobotTransportEvent& event) const {
  // A frame the link decoded as a state is a "state_frame" by its type, which is none of the
  // kinds looked at here; it could still name one under "kind", and then its text holds that
  // key, as it stands or escaped.
  if (event.isReceived() && event.decodedFrame() != nullptr && event.decodedFrame()->isState()) {
    const QString& text = event.frameText();
    return !text.contains(QLatin1String("kind")) && !text.contains(QLatin1String("\\u"));
  }
  return false;
}

void AppCommandLogObserver::handleRecord(const RobotTransportEvent& event) {
  if (passesBy(event)) return;
  handleEvent(event.json());
}

void AppCommandLogObserver::recordRequest(const ordered_json& payload) {
  const ordered_json* requestId = textMember(payload, "request_id");
  const ordered_json* method = textMember(payload, "method");
  const ordered_json* runtime = textMember(payload, "runtime_id");
  const ordered_json* session = textMember(payload, "session_id");
  if (requestId == nullptr || method == nullptr || runtime == nullptr || session == nullptr) return;
  const std::string& name = method->get_ref<const std::string&>();
  if (!oneOf(name, kTrackedMethods)) return;

  ordered_json summary = ordered_json::object();
  summary["method"] = *method;
  summary["request_id"] = *requestId;
  summary["runtime_id"] = *runtime;
  summary["session_id"] = *session;
  if (oneOf(name, kEndEffectorMethods)) {
    const ordered_json* params = platform::findKey(payload, "params");
    static const ordered_json kNoParams = ordered_json::object();
    const ordered_json& p = params != nullptr && params->is_object() ? *params : kNoParams;
    const ordered_json* enable = platform::findKey(p, "enable");
    summary["end_effector_enable"] = enable != nullptr ? *enable : ordered_json(true);
    if (const ordered_json* setZero = platform::findKey(p, "set_zero"); setZero != nullptr && setZero->is_boolean()) {
      summary["set_zero"] = *setZero;
    }
    for (const char* key : {"target_pos", "target_vel", "target_tau"}) {
      if (const ordered_json* value = platform::findKey(p, key); value != nullptr && value->is_number()) {
        summary[key] = *value;
      }
    }
  }
  pending_.set(requestId->get_ref<const std::string&>(), std::move(summary));
  pending_.trim();
}

void AppCommandLogObserver::handleAdmission(const ordered_json& payload) {
  const ordered_json* requestId = textMember(payload, "request_id");
  if (requestId == nullptr) return;
  const std::string& id = requestId->get_ref<const std::string&>();
  const ordered_json* found = pending_.find(id);
  if (found == nullptr || !sameSession(payload, *found)) return;

  const ordered_json* disposition = given(payload, "disposition");
  if (disposition == nullptr) disposition = given(payload, "result");
  const QString result = (disposition == nullptr ? QStringLiteral("null") : platform::textForm(*disposition)).toUpper();
  const bool accepted = result == QLatin1String("ACCEPTED");
  if (!accepted && result != QLatin1String("REJECTED") && result != QLatin1String("FAILED")) return;

  const ordered_json summary = *found;
  pending_.remove(id);
  AppLogDetails details = detailsFrom(summary);
  details.emplace_back(QStringLiteral("phase"), "admission");
  details.emplace_back(QStringLiteral("result"), platform::toJsonString(result));
  if (const ordered_json* reason = given(payload, "reason")) details.emplace_back(QStringLiteral("reason"), *reason);

  const ordered_json* operationId = platform::findKey(payload, "operation_id");
  const std::optional<std::string> key = operationKey(operationId);
  if (key && (*operationId)["runtime_id"] == summary["runtime_id"]) {
    details.emplace_back(QStringLiteral("operation_id"), platform::toJsonString(jsonText(*operationId)));
    if (accepted) {
      // An admitted cancel names the operation it cancels: that operation's own record stays.
      if (summary["method"] != "cancel_operation" || !operations_.contains(*key)) {
        operations_.set(*key, summary);
        operations_.trim();
      }
    }
  }
  if (accepted) {
    sink_(AppLogLevel::info, QStringLiteral("控制器已准入指令"), details);
  } else {
    sink_(AppLogLevel::warning, QStringLiteral("控制器拒绝指令"), details);
  }
}

void AppCommandLogObserver::handleOperationEvent(const ordered_json& payload) {
  const ordered_json* state = textMember(payload, "state");
  if (state == nullptr || !oneOf(state->get_ref<const std::string&>(), kTerminalStates)) return;
  const ordered_json* operationId = platform::findKey(payload, "operation_id");
  const std::optional<std::string> key = operationKey(operationId);
  if (!key) return;
  const ordered_json* found = operations_.find(*key);
  if (found == nullptr || !sameSession(payload, *found)) return;

  const ordered_json summary = *found;
  operations_.remove(*key);
  AppLogDetails details = detailsFrom(summary);
  details.emplace_back(QStringLiteral("phase"), "terminal");
  details.emplace_back(QStringLiteral("operation_id"), platform::toJsonString(jsonText(*operationId)));
  details.emplace_back(QStringLiteral("result"), *state);
  if (const ordered_json* reason = given(payload, "reason")) details.emplace_back(QStringLiteral("reason"), *reason);
  const bool failed = state->get_ref<const std::string&>() == "FAILED";
  sink_(failed ? AppLogLevel::error : AppLogLevel::info, QStringLiteral("控制器报告操作结束"), details);
}

}  // namespace core
