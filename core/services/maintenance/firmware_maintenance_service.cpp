/*
 * Runs one handshake that takes a controller into firmware maintenance, holds, stops and disables
 * its running arms, has their processes shut down and ends the maintenance again. prepare hands
 * the shared State to runPrepare, which builds one Run; Run::steps does the handshake in a fixed
 * order, and each step relies on the identities and process names the earlier ones checked.
 * Failures travel as exceptions to runPrepare, which first tries to end the maintenance over the
 * gateway and then disposes the runtimes and the gateway. The flags in Run decide whether that
 * closing request is still due.
 */
#include "core/services/maintenance/firmware_maintenance_service.h"

#include "core/communication/controller_endpoints.h"
#include "core/communication/ws_communicator.h"
#include "core/services/arm_command/arm_command_coordinator.h"
#include "core/services/maintenance/gateway_request.h"
#include "platform/async/clock.h"
#include "platform/async/detach.h"
#include "platform/async/first_of.h"
#include "platform/async/with_timeout.h"
#include "platform/text/json.h"
#include "platform/text/text_form.h"

#include <QDebug>

#include <map>
#include <set>
#include <utility>
#include <vector>

namespace core {

using platform::ordered_json;
using std::chrono::milliseconds;

// what() carries the readable prefix and the reason together, while reason_ keeps the bare code so
// that callers can compare it without cutting text.
FirmwareMaintenanceException::FirmwareMaintenanceException(const QString& reason)
    : std::runtime_error((QStringLiteral("升级维护准备失败：") + reason).toStdString()), reason_(reason) {}

// Held by shared_ptr and copied into the coroutine, so a running prepare keeps its connector and
// gateway even if the service object goes away.
struct FirmwareMaintenanceService::State {
  MaintenanceRuntimeConnector connectRuntime;
  std::shared_ptr<RobotCommunicator> gateway;
  // Set before the first request and not cleared afterwards: the gateway is disposed at the end of
  // a run, so a second run would have no link.
  bool attempted = false;
};

namespace {

using ProcessStates = std::map<QString, QString>;

[[noreturn]] void failMaintenance(const char* reason) { throw FirmwareMaintenanceException(QString::fromLatin1(reason)); }

// A missing member and one that is not a text both give an empty string, so a comparison with a
// non-empty expected value fails for either.
QString text(const ordered_json& object, const char* key) {
  const ordered_json* value = platform::findKey(object, key);
  return value != nullptr && value->is_string() ? QString::fromStdString(value->get<std::string>()) : QString();
}

// A member equal to `expected`: numbers by value, a text never equal to a number.
bool memberIs(const ordered_json& object, const char* key, const ordered_json& expected) {
  const ordered_json* value = platform::findKey(object, key);
  return value != nullptr && *value == expected;
}

ordered_json textJson(const QString& value) { return ordered_json(value.toStdString()); }

// A resource's or an answer's "runtime_states": a non-empty object of process name to state.
ProcessStates readRuntimeStates(const ordered_json& holder) {
  const ordered_json* value = platform::findKey(holder, "runtime_states");
  // An empty object is refused here because allIn would accept it: with no process to look at, no
  // state contradicts "all stopped".
  if (value == nullptr || !value->is_object() || value->empty()) failMaintenance("process_evidence_missing");
  ProcessStates states;
  for (const auto& [name, state] : value->items()) {
    if (name.empty() || !state.is_string()) failMaintenance("process_evidence_invalid");
    states[QString::fromStdString(name)] = QString::fromStdString(state.get<std::string>());
  }
  return states;
}

bool allIn(const ProcessStates& states, const std::set<QString>& allowed) {
  for (const auto& [name, state] : states) {
    if (!allowed.contains(state)) return false;
  }
  return true;
}

// Compares names and not states. Equal sizes plus every name of `a` found in `b` mean equal key
// sets, since map keys are unique; {x: RUNNING} and {x: STOPPED} count as the same processes.
bool sameProcesses(const ProcessStates& a, const ProcessStates& b) {
  if (a.size() != b.size()) return false;
  for (const auto& [name, state] : a) {
    if (!b.contains(name)) return false;
  }
  return true;
}

const std::set<QString> kRunning{QStringLiteral("RUNNING")};
const std::set<QString> kStopped{QStringLiteral("STOPPED"), QStringLiteral("EXITED")};

// `states` is what the controller reported when maintenance began; the select and shutdown answers
// are later compared with its process names.
struct RunningArm {
  ProductArm arm;
  ProcessStates states;
};

// One prepare: its clock, what it opened and whether the controller is in maintenance.
struct Run {
  std::shared_ptr<FirmwareMaintenanceService::State> service;
  QString controllerId;
  platform::Stopwatch stopwatch;
  std::vector<FirmwareMaintenanceRuntime> runtimes;
  // Together with maintenanceEndSent this tells endMaintenanceAfterFailure whether the controller
  // may still be in maintenance.
  bool maintenanceBegun = false;
  bool maintenanceEndSent = false;
  // Shared so that the stream listener can watch it through a weak pointer and does nothing once
  // the Run is gone.
  std::shared_ptr<bool> gatewayClosed = std::make_shared<bool>(false);

  // The time left of the whole handshake, in whole milliseconds rounded up.
  milliseconds remaining() const {
    // Rounding up keeps a last fraction usable: 0.3 ms left gives 1 ms, while 0.3 ms past the
    // deadline gives 0, which stepLimit treats as expired.
    return std::chrono::ceil<milliseconds>(kFirmwareMaintenanceDeadline.get() - stopwatch.elapsed());
  }
  // The limit of the next step; "maintenance_deadline_expired" once the deadline has passed.
  milliseconds stepLimit() const {
    const milliseconds left = remaining();
    if (left <= milliseconds::zero()) failMaintenance("maintenance_deadline_expired");
    // With the limits of 90 s and 40 s, a step starting after 20 s gets 40 s, and one starting
    // after 65 s gets the remaining 25 s.
    return std::min(kFirmwareMaintenanceStepLimit.get(), left);
  }

  QCoro::Task<ordered_json> request(ordered_json message, const char* expectedType, milliseconds limit) {
    GatewayReplyRule rule;
    rule.expectedType = QString::fromLatin1(expectedType);
    // Every gateway request shares this rule: an error frame becomes a
    // FirmwareMaintenanceException with the controller's own reason, or "gateway_rejected" if the
    // frame has none.
    rule.errorFrame = [](const ordered_json& frame) {
      return std::make_exception_ptr(FirmwareMaintenanceException(
          gatewayErrorHasReason(frame) ? gatewayErrorReason(frame) : QStringLiteral("gateway_rejected")));
    };
    rule.closed = [] { return std::make_exception_ptr(FirmwareMaintenanceException(QStringLiteral("gateway_closed"))); };
    rule.limit = limit;
    return requestGatewayReply(service->gateway, std::move(message), std::move(rule));
  }

  QCoro::Task<void> endMaintenance(milliseconds limit) {
    // Set before the request goes out, so that a failed "maintenance_end" is not sent a second
    // time by the failure path.
    maintenanceEndSent = true;
    co_await request(ordered_json{{"type", "maintenance_end"}}, "maintenance_end_ack", limit);
  }

  // connectRuntime within the step limit; a runtime that arrives after the limit is disposed.
  QCoro::Task<FirmwareMaintenanceRuntime> connectRuntime(const ProductArm& arm, milliseconds limit) {
    auto arrival = std::make_shared<platform::OneShot<FirmwareMaintenanceRuntime>>("the maintenance runtime");
    // The connect runs detached because giving up the wait does not stop it. Its result goes
    // through `arrival`, and whoever does not get the runtime must not leave it open.
    platform::detach(
        [arrival, connect = service->connectRuntime, arm]() -> QCoro::Task<void> {
          std::optional<FirmwareMaintenanceRuntime> runtime;
          try {
            runtime = co_await connect(arm);
          } catch (...) {
            arrival->fail(std::current_exception());
            co_return;
          }
          // complete() tells whether the waiter took the runtime. If not, no Run will ever list it
          // in `runtimes`, so it has to be disposed right here.
          if (arrival->complete(*runtime)) co_return;
          qWarning().noquote() << QStringLiteral("[FirmwareMaintenanceService] runtime of %1 arrived after its step; disposed")
                                      .arg(arm.armId);
          co_await runtime->dispose();
        },
        QStringLiteral("firmware_maintenance.late_runtime"));
    co_return co_await arrival->wait(limit);
  }

  QCoro::Task<void> steps() {
    const auto self = service;
    // 2. The product profile, of this controller.
    const ordered_json profileReply =
        co_await request(ordered_json{{"type", "get_product_profile"}}, "product_profile", stepLimit());
    const ordered_json* profileJson = platform::findKey(profileReply, "profile");
    if (text(profileReply, "status") != QStringLiteral("ready") || profileJson == nullptr || !profileJson->is_object()) {
      failMaintenance("profile_not_ready");
    }
    const ProductProfile profile = ProductProfile::fromJson(*profileJson);
    // The profile must belong to the requested controller before anything is changed on it; up to
    // this point the handshake has only read.
    if (controllerId.isEmpty() || profile.controllerId != controllerId) failMaintenance("controller_identity_mismatch");

    // 3. Maintenance begins; from here on every failure ends it again. A begin the controller
    // refused began nothing: ending it then could end the maintenance of another client.
    const milliseconds beginLimit = stepLimit();
    // The step limit is taken before this flag is set: if the deadline has already passed, nothing
    // was sent and no end is owed. The flag is set before the request because a begin whose answer
    // is lost may still have taken effect.
    maintenanceBegun = true;
    ordered_json ack;
    try {
      ack = co_await request(ordered_json{{"type", "maintenance_begin"}, {"controller_id", controllerId.toStdString()}},
                             "maintenance_ack", beginLimit);
    } catch (const FirmwareMaintenanceException&) {
      // Reached for an error reply and for a closed gateway. A time-out is another exception type
      // and passes by, so the flag stays set and "maintenance_end" is still sent.
      maintenanceBegun = false;
      throw;
    }
    const ordered_json* resources = platform::findKey(ack, "resources");
    // The begin was acknowledged by now, so this failure and the later ones go through
    // endMaintenanceAfterFailure.
    if (!memberIs(ack, "controller_id", textJson(controllerId)) || resources == nullptr || !resources->is_array()) {
      failMaintenance("inventory_identity_mismatch");
    }

    // 4. One resource for each arm of the profile, arms and serials distinct.
    std::map<QString, ProductArm> armsById;
    std::set<QString> serials;
    for (const ProductArm& arm : profile.arms) {
      armsById.emplace(arm.armId, arm);
      serials.insert(arm.sn);
    }
    // Duplicates collapse in the map and the set, which the sizes reveal: three arms of which two
    // share a serial give 3 ids but 2 serials, and the handshake stops.
    if (armsById.size() != profile.arms.size() || serials.size() != profile.arms.size() ||
        resources->size() != profile.arms.size()) {
      failMaintenance("resource_set_mismatch");
    }

    // 5. Each resource names its own arm and reports processes that fit its running flag.
    std::vector<RunningArm> running;
    std::set<QString> named;
    for (const ordered_json& resource : *resources) {
      if (!resource.is_object()) failMaintenance("resource_invalid");
      const QString armId = text(resource, "arm_id");
      const auto arm = armsById.find(armId);
      const ordered_json* runningFlag = platform::findKey(resource, "running");
      // The unknown-arm test comes first because the later ones dereference `arm`. As there are as
      // many resources as arms, and no arm may be named twice, passing the whole loop means each
      // arm was named exactly once.
      if (arm == armsById.end() || named.contains(armId) || !memberIs(resource, "sn", textJson(arm->second.sn)) ||
          !memberIs(resource, "bridge_port", ordered_json(arm->second.bridgePort)) || runningFlag == nullptr ||
          !runningFlag->is_boolean()) {
        failMaintenance("resource_identity_mismatch");
      }
      named.insert(armId);
      const ProcessStates states = readRuntimeStates(resource);
      const bool isRunning = runningFlag->get<bool>();
      // A resource flagged as running needs every process RUNNING, one flagged as not running
      // needs every process STOPPED or EXITED; a mixture is refused either way.
      if (!allIn(states, isRunning ? kRunning : kStopped)) failMaintenance("runtime_state_not_ready");
      // Arms that are already stopped need nothing more and take no part in the steps below.
      if (isRunning) running.push_back({arm->second, states});
    }

    // 6. Each running arm: its existing runtime confirmed, opened and reserved for maintenance.
    std::vector<std::shared_ptr<ArmCommandCoordinator>> coordinators;
    // All running arms are reserved before the first one is stopped, so a failure to select, open
    // or reserve one leaves the others not yet stopped by this handshake.
    for (const RunningArm& r : running) {
      const ordered_json select = co_await request(ordered_json{{"type", "select_existing_runtime"},
                                                                {"controller_id", controllerId.toStdString()},
                                                                {"sn", r.arm.sn.toStdString()},
                                                                {"arm_id", r.arm.armId.toStdString()}},
                                                   "select_ack", stepLimit());
      if (!memberIs(select, "controller_id", textJson(controllerId)) || !memberIs(select, "sn", textJson(r.arm.sn)) ||
          !memberIs(select, "arm_id", textJson(r.arm.armId)) ||
          !memberIs(select, "bridge_port", ordered_json(r.arm.bridgePort)) ||
          !memberIs(select, "selection", ordered_json("existing_only")) ||
          !memberIs(select, "status", ordered_json("already_started")) || platform::findKey(select, "runtime_states") == nullptr) {
        failMaintenance("selection_identity_mismatch");
      }
      const ProcessStates selected = readRuntimeStates(select);
      // The process set must be the one reported at the begin and still fully running; a process
      // that appeared, vanished or stopped in between ends the handshake.
      if (!sameProcesses(selected, r.states) || !allIn(selected, kRunning)) failMaintenance("selection_process_mismatch");

      // The runtime is stored before its connection is checked, so that disposeAll closes it even
      // if the check below fails.
      runtimes.push_back(co_await connectRuntime(r.arm, stepLimit()));
      const std::shared_ptr<ArmCommandCoordinator> coordinator = runtimes.back().coordinator;
      const ArmConnection& connection = coordinator->connection();
      // The opened link is checked against the profile as well, since the commands that follow go
      // to whatever arm this coordinator is connected to.
      if (connection.serial != r.arm.sn || connection.armId != r.arm.armId || connection.wsPort != r.arm.bridgePort) {
        failMaintenance("runtime_connection_mismatch");
      }
      co_await platform::withTimeout(coordinator->reserveForMaintenance(), stepLimit(), "the maintenance reservation");
      // One entry is added per running arm, in the same order, so coordinators[i] belongs to
      // running[i] in step 8.
      coordinators.push_back(coordinator);
    }

    // 7. Every held arm stopped and disabled.
    for (const auto& coordinator : coordinators) {
      co_await platform::withTimeout(coordinator->stopAndDisable(), stepLimit(), "the stop and disable");
    }

    // 8. Each arm proved disabled, then its runtime shut down by the controller.
    for (std::size_t i = 0; i < running.size(); ++i) {
      const RunningArm& r = running[i];
      // The confirmation comes before the shutdown request because it needs the arm's runtime,
      // which the controller is about to stop.
      co_await platform::withTimeout(coordinators[i]->confirmMaintenanceDisabled(), stepLimit(),
                                     "the disabled arm's confirmation");
      const ordered_json stopped = co_await request(ordered_json{{"type", "shutdown_control"},
                                                                 {"maintenance", true},
                                                                 {"controller_id", controllerId.toStdString()},
                                                                 {"sn", r.arm.sn.toStdString()},
                                                                 {"arm_id", r.arm.armId.toStdString()}},
                                                    "shutdown_ack", stepLimit());
      if (!memberIs(stopped, "controller_id", textJson(controllerId)) || !memberIs(stopped, "sn", textJson(r.arm.sn)) ||
          !memberIs(stopped, "arm_id", textJson(r.arm.armId)) || !memberIs(stopped, "maintenance", ordered_json(true)) ||
          !memberIs(stopped, "status", ordered_json("stopped")) || platform::findKey(stopped, "runtime_states") == nullptr) {
        failMaintenance("shutdown_identity_mismatch");
      }
      const ProcessStates after = readRuntimeStates(stopped);
      // The answer must list the same processes as at the begin, each of them stopped, so a
      // process left out of the answer cannot pass as stopped.
      if (!sameProcesses(after, r.states) || !allIn(after, kStopped)) failMaintenance("shutdown_unconfirmed");
    }

    // 9. Maintenance ends.
    co_await endMaintenance(stepLimit());
  }

  // After a failure past "maintenance_begin": "maintenance_end" within the time left (at most a
  // step), unless the gateway is gone or it was the request that failed. Its own failure is
  // logged; the first failure stays the one raised.
  QCoro::Task<void> endMaintenanceAfterFailure() {
    if (!maintenanceBegun || maintenanceEndSent || *gatewayClosed) co_return;
    // The deadline may be long past here, so unlike stepLimit this does not throw: 5 s over gives
    // a limit of 0, and 70 s left gives 40 s.
    const milliseconds limit = std::clamp(remaining(), milliseconds::zero(), kFirmwareMaintenanceStepLimit.get());
    // C++ does not allow co_await inside a catch block, so failures in this file are stored first
    // and handled after it.
    std::exception_ptr failure;
    try {
      co_await endMaintenance(limit);
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      qWarning().noquote() << QStringLiteral("[FirmwareMaintenanceService] maintenance_end after a failure: ") +
                                  platform::errorText(failure);
    }
  }

  // Runtimes newest first, then the gateway; each tried whatever the others did. The first
  // failure is kept in `first`.
  QCoro::Task<void> disposeAll(std::exception_ptr& first) {
    // A failing dispose does not end the loop, so the remaining runtimes and the gateway still get
    // their turn.
    for (auto it = runtimes.rbegin(); it != runtimes.rend(); ++it) {
      try {
        co_await it->dispose();
      } catch (...) {
        if (!first) first = std::current_exception();
      }
    }
    runtimes.clear();
    try {
      co_await service->gateway->dispose();
    } catch (...) {
      if (!first) first = std::current_exception();
    }
  }
};

QCoro::Task<void> runPrepare(std::shared_ptr<FirmwareMaintenanceService::State> service, QString controllerId) {
  // Thrown before the gateway is touched, so a repeated call cannot disturb or dispose the link of
  // a run still under way.
  if (service->attempted) failMaintenance("maintenance_already_attempted");
  service->attempted = true;
  Run run;
  run.service = service;
  run.controllerId = controllerId;
  std::weak_ptr<bool> closedFlag = run.gatewayClosed;
  const auto markClosed = [closedFlag] {
    if (const auto flag = closedFlag.lock()) *flag = true;
  };
  // Only the end and the error of the stream matter here; both mean that no "maintenance_end" can
  // be delivered any more.
  platform::Subscription closedWatch = service->gateway->rawMessageStream().listen(
      [](const QString&) {}, markClosed, [markClosed](std::exception_ptr) { markClosed(); });

  std::exception_ptr failure;
  try {
    co_await run.steps();
  } catch (...) {
    failure = std::current_exception();
  }
  // This must come before disposeAll, which closes the gateway the request needs.
  if (failure) co_await run.endMaintenanceAfterFailure();
  closedWatch.cancel();
  std::exception_ptr disposal;
  co_await run.disposeAll(disposal);
  // The failure of the handshake outranks one from disposing, since it tells why the maintenance
  // did not succeed.
  if (failure) std::rethrow_exception(failure);
  if (disposal) std::rethrow_exception(disposal);
}

}  // namespace

FirmwareMaintenanceService::FirmwareMaintenanceService(MaintenanceRuntimeConnector connectRuntime,
                                                       std::shared_ptr<RobotCommunicator> gateway)
    : state_(std::make_shared<State>()) {
  state_->connectRuntime = std::move(connectRuntime);
  state_->gateway = std::move(gateway);
}

FirmwareMaintenanceService::~FirmwareMaintenanceService() = default;

QCoro::Task<void> FirmwareMaintenanceService::prepare(QString controllerId) {
  return runPrepare(state_, std::move(controllerId));
}

QCoro::Task<void> prepareFirmwareMaintenance(QString controllerId, QString ip) {
  // Checked before the link is opened. The deadline starts with the Run, so the time spent
  // connecting here is not part of it.
  if (controllerId.isEmpty()) failMaintenance("controller_identity_missing");
  std::shared_ptr<RobotCommunicator> gateway = co_await createCommunicator(
      TextMap{{QStringLiteral("ip"), ip},
              {QStringLiteral("ws_port"), QString::number(controllerEndpoints().controlPort)},
              {QStringLiteral("serial"), controllerId}},
      /*autoSendSerial=*/false);
  // The connector keeps its own copy of `ip`, because runtimes are opened much later and possibly
  // from the detached connect.
  FirmwareMaintenanceService service([ip](ProductArm arm) { return connectMaintenanceRuntime(std::move(arm), ip); },
                                     std::move(gateway));
  co_await service.prepare(controllerId);
}

}  // namespace core
