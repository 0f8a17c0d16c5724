/*
 * Brings an arm's controller to a wanted end-effector configuration through a fixed sequence of
 * requests on one link. Call::run checks support, reads the present configuration and returns
 * early on a match; otherwise it stops a running runtime in a maintenance window, closes the
 * window, sends the configuration and compares the echo. Each request passes through _request,
 * which sets the reply rule and turns error frames and a closed link into reason codes.
 * applyBeforeConnect reuses the same sequence with its own stop step, and disposes the runtime it
 * opened after the sequence has ended.
 */
#include "core/services/maintenance/end_effector_configuration_service.h"

#include "core/communication/io_errors.h"
#include "core/communication/io_failures.h"
#include "core/communication/robot_communicator.h"
#include "core/services/arm_command/arm_command_coordinator.h"
#include "core/services/maintenance/gateway_request.h"
#include "platform/async/clock.h"
#include "platform/text/json.h"
#include "platform/text/text_form.h"

#include <array>
#include <optional>
#include <set>
#include <utility>
#include <vector>

namespace core {

using platform::ordered_json;

namespace {

// The members that must agree for one configuration type. The type itself and a gripper's model
// are compared separately in matchesConfiguration.
struct ComparedMembers {
  const char* type;
  std::vector<const char*> members;
};

// A type without a row here never matches, so a new type needs one: without it the early return in
// run is never taken and even a perfect echo ends in "end_effector_configuration_mismatch". The
// empty list of "none" means that the type alone decides.
const std::array<ComparedMembers, 4> kComparedMembers{{
    {"none", {}},
    {"gripper", {"ff_kp"}},
    {"screwdriver", {"default_vel", "max_vel"}},
    {"custom", {"model", "strength", "stroke_min", "stroke_max"}},
}};

// Decides whether a maintenance window is needed at all. FATAL counts as not running here, while
// the stricter set below leaves it out, because inside the window it does not prove an orderly
// stop.
const std::set<QString> kIdleOrDead{QStringLiteral("STOPPED"), QStringLiteral("EXITED"), QStringLiteral("FATAL")};
const std::set<QString> kEndEffectorStopped{QStringLiteral("STOPPED"), QStringLiteral("EXITED")};

[[noreturn]] void failEndEffector(const QString& reason) { throw ReasonCodeStateError(reason, reason); }
[[noreturn]] void failEndEffector(const char* reason) { failEndEffector(QString::fromLatin1(reason)); }

// Two members equal: both missing, or both there and equal by value.
bool sameMember(const ordered_json& a, const char* aKey, const ordered_json& b, const char* bKey) {
  const ordered_json* x = platform::findKey(a, aKey);
  const ordered_json* y = platform::findKey(b, bKey);
  // With at least one pointer null, x == y is true only when both are. A desired configuration
  // without "stroke_min" therefore differs from an actual one that reports it.
  if (x == nullptr || y == nullptr) return x == y;
  return *x == *y;
}

// A missing key or a value that is not a text gives false, so callers can use this as an identity
// check without testing for the key first.
bool memberIs(const ordered_json& object, const char* key, const QString& expected) {
  const ordered_json* value = platform::findKey(object, key);
  return value != nullptr && *value == ordered_json(expected.toStdString());
}

// A non-empty object of runtime states, or none.
const ordered_json* runtimeStates(const ordered_json& holder) {
  const ordered_json* states = platform::findKey(holder, "runtime_states");
  return states != nullptr && states->is_object() && !states->empty() ? states : nullptr;
}

// An empty object would pass, which is why callers get their states through runtimeStates, where
// empty counts as none. A state that is not a text fails.
bool allIn(const ordered_json& states, const std::set<QString>& allowed) {
  for (const auto& [name, state] : states.items()) {
    if (!state.is_string() || !allowed.contains(QString::fromStdString(state.get<std::string>()))) return false;
  }
  return true;
}

// The arguments of one apply run. The object lives in runApply's coroutine frame, so `this` and
// the service pointer stay valid across the waits of the member coroutines.
struct Call {
  EndEffectorConfigurationService* service;
  QString armId;
  ordered_json desired;
  QString controllerId;
  QString serial;

  ordered_json identity() const {
    return ordered_json{{"controller_id", controllerId.toStdString()},
                        {"arm_id", armId.toStdString()},
                        {"sn", serial.toStdString()}};
  }

  // A plain function, not a coroutine: it copies the type and members into a new message before
  // returning the task of _request, so the `type` pointer is not needed afterwards.
  QCoro::Task<ordered_json> send(const char* type, ordered_json members, const char* replyType) {
    ordered_json message{{"type", type}};
    for (auto& [key, value] : members.items()) message[key] = value;
    return service->_request(std::move(message), QString::fromLatin1(replyType));
  }

  // The maintenance window: the arm's runtime stopped through `stopRuntime` and shut down by
  // the controller. "maintenance_end" follows once "maintenance_ack" has arrived; the first
  // failure wins.
  QCoro::Task<void> maintenanceWindow(const std::function<QCoro::Task<void>()>& stopRuntime) {
    // Awaited outside the try blocks: if this request fails, no window has been acknowledged and
    // no "maintenance_end" is sent.
    const ordered_json ack =
        co_await send("maintenance_begin", ordered_json{{"controller_id", controllerId.toStdString()}}, "maintenance_ack");
    std::exception_ptr failure;
    try {
      co_await checkAndStop(ack, stopRuntime);
    } catch (...) {
      // C++ allows no co_await inside a catch handler, so the failure is stored and the window is
      // closed after the block.
      failure = std::current_exception();
    }
    std::exception_ptr endFailure;
    try {
      co_await send("maintenance_end", ordered_json::object(), "maintenance_end_ack");
    } catch (...) {
      endFailure = std::current_exception();
    }
    if (failure) std::rethrow_exception(failure);
    if (endFailure) std::rethrow_exception(endFailure);
  }

  // Stops the runtime only after the acknowledgement has named this controller and exactly one
  // resource for this arm. `ack` must outlive the call, since `resource` and `states` point into
  // it across the waits.
  QCoro::Task<void> checkAndStop(const ordered_json& ack, const std::function<QCoro::Task<void>()>& stopRuntime) {
    const ordered_json* resources = platform::findKey(ack, "resources");
    if (!memberIs(ack, "controller_id", controllerId) || resources == nullptr || !resources->is_array()) {
      failEndEffector("end_effector_maintenance_identity_mismatch");
    }
    const ordered_json* resource = nullptr;
    int matching = 0;
    for (const ordered_json& r : *resources) {
      if (r.is_object() && memberIs(r, "arm_id", armId) && memberIs(r, "sn", serial)) {
        resource = &r;
        ++matching;
      }
    }
    // No match means the arm is not covered by the window, and two matches leave open which entry
    // describes it; both are refused before anything is stopped.
    if (matching != 1) failEndEffector("end_effector_maintenance_resource_mismatch");
    const ordered_json* states = runtimeStates(*resource);
    const ordered_json* running = platform::findKey(*resource, "running");
    if (states == nullptr || running == nullptr || !running->is_boolean()) failEndEffector("end_effector_runtime_not_ready");
    const bool isRunning = running->get<bool>();
    // The flag and the states must tell the same story. With running true, {"a": "RUNNING", "b":
    // "STOPPED"} is refused; with running false, each state must be STOPPED or EXITED.
    if (!allIn(*states, isRunning ? std::set<QString>{QStringLiteral("RUNNING")} : kEndEffectorStopped)) {
      failEndEffector("end_effector_runtime_not_ready");
    }
    // The runtime may have stopped since run read its states. Then there is nothing to shut down,
    // and stopRuntime is not called.
    if (!isRunning) co_return;

    // The caller's stop comes before the shutdown request, and its failure prevents that request.
    // maintenanceWindow still sends "maintenance_end".
    co_await stopRuntime();
    ordered_json members = identity();
    members["maintenance"] = true;
    const ordered_json stopped = co_await send("shutdown_control", std::move(members), "shutdown_ack");
    const ordered_json* after = runtimeStates(stopped);
    // The order of the checks matters: operator[] on a const JSON object requires the key to
    // exist, so findKey comes first, and `after` is tested for null before it is used.
    bool confirmed = memberIs(stopped, "status", QStringLiteral("stopped")) && memberIs(stopped, "controller_id", controllerId) &&
                     memberIs(stopped, "sn", serial) && memberIs(stopped, "arm_id", armId) &&
                     platform::findKey(stopped, "maintenance") != nullptr && stopped["maintenance"] == ordered_json(true) &&
                     after != nullptr && after->size() == states->size() && allIn(*after, kEndEffectorStopped);
    if (confirmed) {
      // Equal sizes were checked above, so finding each name in the earlier states proves the sets
      // of names equal. Before {a, b} and after {a, c} have the same size, but c is unknown and
      // the shutdown stays unconfirmed.
      for (const auto& [name, state] : after->items()) confirmed = confirmed && states->contains(name);
    }
    if (!confirmed) failEndEffector("end_effector_shutdown_unconfirmed");
  }

  QCoro::Task<void> run(std::function<QCoro::Task<void>()> stopRuntime) {
    // 1. The controller supports configurable end effectors.
    const ordered_json arms = co_await send("list_arms", ordered_json::object(), "arms_list");
    const ordered_json* capabilities = platform::findKey(arms, "capabilities");
    // The capability must be the boolean true; a missing one, false or a text such as "true" all
    // count as unsupported. contains() guards the const operator[] after it.
    if (!memberIs(arms, "controller_id", controllerId) || capabilities == nullptr || !capabilities->is_object() ||
        !capabilities->contains("custom_mit_end_effector") ||
        (*capabilities)["custom_mit_end_effector"] != ordered_json(true)) {
      failEndEffector("custom_end_effector_unsupported");
    }

    // 2-3. What it holds now; nothing more when that is the wanted configuration.
    const ordered_json present = co_await send("get_end_effector_config", identity(), "end_effector_config");
    if (!memberIs(present, "status", QStringLiteral("ready"))) failEndEffector("end_effector_runtime_unknown");
    const bool sameArm = memberIs(present, "controller_id", controllerId) && memberIs(present, "sn", serial);
    const ordered_json* actual = platform::findKey(present, "end_effector");
    // A matching configuration counts only when the reply is about this controller and serial. A
    // reply for another arm falls through to the check below and is refused there.
    if (sameArm && actual != nullptr && EndEffectorConfigurationService::matchesConfiguration(*actual, desired)) co_return;

    // 4-6. A running runtime is stopped inside a maintenance window first.
    const ordered_json* states = runtimeStates(present);
    if (!sameArm || states == nullptr) failEndEffector("end_effector_runtime_unknown");
    // One state outside the set is enough to open the window. {"a": "STOPPED", "b": "FATAL"} goes
    // straight on to the configuration, while {"a": "STOPPED", "b": "RUNNING"} enters the window
    // and is refused there unless the acknowledgement shows a consistent state.
    if (!allIn(*states, kIdleOrDead)) co_await maintenanceWindow(stopRuntime);

    // 7. The configuration, and the controller's echo of it.
    const std::string requestId = "eef-" + std::to_string(platform::clock().wallMicros());
    ordered_json members{{"request_id", requestId}};
    const ordered_json arm = identity();
    for (const auto& [key, value] : arm.items()) members[key] = value;
    members["end_effector"] = desired;
    const ordered_json reply = co_await send("configure_end_effector", std::move(members), "end_effector_config");
    // Separates two outcomes: a ready reply for this request and arm whose configuration differs
    // is a mismatch, while any other reply is treated as a refusal with its own reason.
    if (memberIs(reply, "status", QStringLiteral("ready")) && memberIs(reply, "request_id", QString::fromStdString(requestId)) &&
        memberIs(reply, "controller_id", controllerId) && memberIs(reply, "sn", serial)) {
      const ordered_json* echo = platform::findKey(reply, "end_effector");
      if (echo != nullptr && EndEffectorConfigurationService::matchesConfiguration(*echo, desired)) co_return;
      failEndEffector("end_effector_configuration_mismatch");
    }
    // The controller's refusal: its reason is what the operator reads.
    const QString refusal = gatewayErrorReason(reply);
    // The message carries the prefix and the reason stands alone: a refusal "busy" gives the
    // message "end_effector_configuration_failed:busy" and the reason "busy".
    throw ReasonCodeStateError(QStringLiteral("end_effector_configuration_failed:") + refusal, refusal);
  }
};

// Takes the service by value, so the coroutine frame owns a copy that shares the link, and the
// caller's service object may go away while the task waits.
QCoro::Task<void> runApply(EndEffectorConfigurationService service, QString armId, ordered_json desired,
                           QString controllerId, QString serial, std::function<QCoro::Task<void>()> stopRuntime) {
  Call call{&service, std::move(armId), std::move(desired), std::move(controllerId), std::move(serial)};
  co_await call.run(std::move(stopRuntime));
}

// The stop of applyBeforeConnect: the arm's running runtime confirmed by the controller, opened
// (kept in `runtime` for its disposal) and brought to a held, disabled stop.
QCoro::Task<void> stopExistingRuntime(EndEffectorConfigurationService service, ProductArm arm, QString controllerId,
                                      MaintenanceRuntimeConnector connectRuntime,
                                      std::shared_ptr<std::optional<FirmwareMaintenanceRuntime>> runtime) {
  const ordered_json ack = co_await service._request(ordered_json{{"type", "select_existing_runtime"},
                                                                  {"controller_id", controllerId.toStdString()},
                                                                  {"arm_id", arm.armId.toStdString()},
                                                                  {"sn", arm.sn.toStdString()}},
                                                     QStringLiteral("select_ack"));
  const ordered_json* states = runtimeStates(ack);
  const ordered_json* port = platform::findKey(ack, "bridge_port");
  // The reply must repeat the whole identity and say that it chose a runtime already started, so
  // that none is started by mistake. The port is compared as a number: the text "9001" does not
  // equal 9001.
  if (!memberIs(ack, "controller_id", controllerId) || !memberIs(ack, "sn", arm.sn) || !memberIs(ack, "arm_id", arm.armId) ||
      port == nullptr || *port != ordered_json(arm.bridgePort) || !memberIs(ack, "selection", QStringLiteral("existing_only")) ||
      !memberIs(ack, "status", QStringLiteral("already_started")) || states == nullptr ||
      !allIn(*states, {QStringLiteral("RUNNING")})) {
    failEndEffector("end_effector_existing_runtime_unconfirmed");
  }
  *runtime = co_await connectRuntime(arm);
  // The runtime is already in the shared holder at this point, so a failure in the checks or steps
  // below still leads to its disposal in runApplyBeforeConnect.
  const std::shared_ptr<ArmCommandCoordinator> coordinator = (*runtime)->coordinator;
  const ArmConnection& connection = coordinator->connection();
  if (connection.serial != arm.sn || connection.armId != arm.armId || connection.wsPort != arm.bridgePort) {
    failEndEffector("end_effector_runtime_identity_mismatch");
  }
  // The reservation comes first, then the stop, then the confirmation that the arm is disabled. A
  // failure in one step skips the rest and, through checkAndStop, the shutdown request as well.
  co_await coordinator->reserveForMaintenance();
  co_await coordinator->stopAndDisable();
  co_await coordinator->confirmMaintenanceDisabled();
}

QCoro::Task<void> runApplyBeforeConnect(EndEffectorConfigurationService service, ProductArm arm, ordered_json desired,
                                        MaintenanceRuntimeConnector connectRuntime, QString controllerId) {
  // Shared because the stop callback is copied into a std::function and must fill the same holder
  // that is read below. It stays empty when apply never needed the stop, and then nothing is
  // disposed.
  auto runtime = std::make_shared<std::optional<FirmwareMaintenanceRuntime>>();
  std::exception_ptr failure;
  try {
    co_await service.apply(arm.armId, std::move(desired), controllerId, arm.sn,
                           [service, arm, controllerId, connectRuntime, runtime]() {
                             return stopExistingRuntime(service, arm, controllerId, connectRuntime, runtime);
                           });
  } catch (...) {
    failure = std::current_exception();
  }
  // Runs after success and failure alike, and only once apply has ended: disposing earlier would
  // give up the held arm before the configuration is in.
  if (*runtime) {
    std::exception_ptr disposal;
    try {
      co_await (*runtime)->dispose();
    } catch (...) {
      disposal = std::current_exception();
    }
    // A disposal failure is reported only if apply itself succeeded; otherwise the earlier
    // failure, which explains more, is kept.
    if (!failure) failure = disposal;
  }
  if (failure) std::rethrow_exception(failure);
}

}  // namespace

EndEffectorConfigurationService::EndEffectorConfigurationService(std::shared_ptr<RobotCommunicator> link)
    : link_(std::move(link)) {}

QCoro::Task<void> EndEffectorConfigurationService::apply(QString armId, ordered_json desired, QString controllerId,
                                                         QString serial, std::function<QCoro::Task<void>()> stopRuntime) {
  // Not a coroutine itself: *this is copied into runApply's frame before the call returns.
  return runApply(*this, std::move(armId), std::move(desired), std::move(controllerId), std::move(serial),
                  std::move(stopRuntime));
}

QCoro::Task<void> EndEffectorConfigurationService::applyBeforeConnect(ProductArm arm, ordered_json desired,
                                                                       MaintenanceRuntimeConnector connectRuntime,
                                                                       QString controllerId) {
  return runApplyBeforeConnect(*this, std::move(arm), std::move(desired), std::move(connectRuntime),
                               std::move(controllerId));
}

// Used both for the early return and for the echo, so both follow the same idea of equality.
// Members outside the table are ignored, and extra ones in `actual` do not spoil a match.
bool EndEffectorConfigurationService::matchesConfiguration(const ordered_json& actual, const ordered_json& desired) {
  if (!actual.is_object() || !desired.is_object()) return false;
  const ordered_json* type = platform::findKey(desired, "type");
  if (type == nullptr || !type->is_string() || !sameMember(actual, "type", desired, "type")) return false;
  for (const ComparedMembers& entry : kComparedMembers) {
    if (*type != entry.type) continue;
    // The two sides name the model differently: desired {"type": "gripper", "model": "x", "ff_kp":
    // 1} matches actual {"type": "gripper", "gripper_model": "x", "ff_kp": 1.0}.
    if (*type == "gripper" && !sameMember(actual, "gripper_model", desired, "model")) return false;
    for (const char* member : entry.members) {
      if (!sameMember(actual, member, desired, member)) return false;
    }
    return true;
  }
  return false;
}

QCoro::Task<ordered_json> EndEffectorConfigurationService::_request(ordered_json message, QString expectedType) {
  GatewayReplyRule rule;
  rule.expectedType = std::move(expectedType);
  rule.matchRequestId = true;
  // An error frame without a reason still yields a code, "configuration_failed", so callers can
  // rely on the message being one.
  rule.errorFrame = [](const ordered_json& frame) {
    const QString reason = gatewayErrorHasReason(frame) ? gatewayErrorReason(frame) : QStringLiteral("configuration_failed");
    return std::make_exception_ptr(ReasonCodeStateError(reason, reason));
  };
  rule.closed = [] {
    return std::make_exception_ptr(ReasonCodeStateError(QStringLiteral("gateway_closed"), QStringLiteral("gateway_closed")));
  };
  rule.limit = kEndEffectorConfigurationReplyLimit.get();
  return requestGatewayReply(link_, std::move(message), std::move(rule));
}

}  // namespace core
