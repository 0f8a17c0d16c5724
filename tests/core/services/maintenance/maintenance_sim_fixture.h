#pragma once

// The simulated controller for the maintenance exchanges on the control port: the application's
// control port set to the simulator's, a gateway link of the test's own whose disposal is
// recorded, runtimes from connectMaintenanceRuntime whose opening and disposal are recorded, and
// the check that the controller is out of maintenance and takes a new one.

#include "core/communication/controller_endpoints.h"
#include "core/communication/io_errors.h"
#include "core/communication/ws_communicator.h"
#include "core/services/maintenance/firmware_maintenance_service.h"
#include "platform/async/timer.h"
#include "platform/text/text_form.h"

#include "../live_sim_fixture.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace live_sim {

using Types = std::vector<std::string>;

// A failure as the rows name it: the reason code, the message of a state error or of a
// firmware update failure, else the error's text.
inline QString outcomeOf(std::exception_ptr error) {
  if (!error) return QStringLiteral("ok");
  try {
    std::rethrow_exception(error);
  } catch (const core::FirmwareMaintenanceException& e) {
    return e.reason();
  } catch (const std::exception& e) {
    return platform::errorText(e);
  }
}

// The control link as the service sees it, with its disposal written into `events`.
class RecordingLink final : public core::RobotCommunicator {
 public:
  RecordingLink(core::RobotCommunicatorPtr inner, std::shared_ptr<std::vector<QString>> events)
      : inner_(std::move(inner)), events_(std::move(events)) {}
  QCoro::Task<void> initialize(std::chrono::milliseconds timeout) override { return inner_->initialize(timeout); }
  QCoro::Task<void> sendRawText(QString text) override { return inner_->sendRawText(std::move(text)); }
  platform::BroadcastStream<QString>& rawMessageStream() override { return inner_->rawMessageStream(); }
  core::RobotStateStream& stateStream() override { return inner_->stateStream(); }
  void startHeartbeatWith(const QString& key, std::optional<platform::StateController<core::RobotLatency>> holder) override {
    inner_->startHeartbeatWith(key, std::move(holder));
  }
  void stopHeartbeat() override { inner_->stopHeartbeat(); }
  QCoro::Task<void> dispose() override {
    events_->push_back(QStringLiteral("gateway disposed"));
    return inner_->dispose();
  }

 private:
  core::RobotCommunicatorPtr inner_;
  std::shared_ptr<std::vector<QString>> events_;
};

// How the test's runtimes arrive: the application's clock moved on by `jump` as the opening
// starts (before its step's limit runs: time gone by between two steps), after `delay`, and
// with `opened` called once one has opened; `instead`: the runtime of that arm is opened.
struct RuntimeArrival {
  milliseconds delay{0};
  milliseconds jump{0};
  std::function<void()> opened;
  std::optional<core::ProductArm> instead;
};

class MaintenanceSim : public LiveSim {
 public:
  MaintenanceSim() : endpoints_(core::ControllerEndpoints{.controlPort = sim->controlPort()}) {}

  QString controllerId() const { return QString::fromStdString(sim->options().controllerId); }
  core::ProductArm profileArm(int arm) const {
    const arm_sim::ArmSpec& spec = sim->arm(arm).spec();
    return core::ProductArm{QString::fromStdString(spec.armId), QString::fromStdString(spec.role), serial(arm),
                            QString::fromStdString(spec.model), QString::fromStdString(spec.mount), sim->bridgePort(arm),
                            QString::fromStdString(spec.sdkSlot)};
  }
  void stopRuntime(int arm) { sim->arm(arm).stopRuntime(sim->nowNs()); }

  core::RobotCommunicatorPtr openGateway() {
    return finish(Background(core::createCommunicator(
        core::TextMap{{QStringLiteral("ip"), QStringLiteral("127.0.0.1")},
                      {QStringLiteral("ws_port"), QString::number(sim->controlPort())},
                      {QStringLiteral("serial"), controllerId()}},
        false)));
  }

  // Runtimes from connectMaintenanceRuntime, each opening and disposal written into `events`
  // with what its coordinator had proved by then.
  core::MaintenanceRuntimeConnector recordingConnector(RuntimeArrival arrival = {}) {
    auto events = events_;
    platform::ManualClock* manual = &clock;
    return [events, arrival, manual](core::ProductArm asked) -> QCoro::Task<core::FirmwareMaintenanceRuntime> {
      const core::ProductArm arm = arrival.instead.value_or(asked);
      if (arrival.jump.count() > 0) manual->advance(arrival.jump);
      if (arrival.delay.count() > 0) co_await platform::sleepFor(arrival.delay);
      core::FirmwareMaintenanceRuntime runtime = co_await core::connectMaintenanceRuntime(arm, QStringLiteral("127.0.0.1"));
      events->push_back(QStringLiteral("opened ") + arm.armId);
      if (arrival.opened) arrival.opened();
      const auto inner = runtime.dispose;
      const auto coordinator = runtime.coordinator;
      runtime.dispose = [events, inner, coordinator, armId = arm.armId] {
        events->push_back(QStringLiteral("disposed ") + armId +
                          (coordinator->shutdownDisabled() ? QStringLiteral(" (disabled)") : QString()));
        return inner();
      };
      co_return runtime;
    };
  }

  // After a failure: the controller is out of maintenance and takes a new one.
  void expectMaintenanceOver(const std::string& row) {
    EXPECT_FALSE(sim->maintenanceActive()) << row;
    const std::vector<QString> replies =
        sim->handleFrame(-1, QByteArray::fromStdString(Json{{"type", "maintenance_begin"}, {"controller_id", sim->options().controllerId}}.dump()));
    ASSERT_EQ(replies.size(), 1u) << row;
    EXPECT_EQ(Json::parse(replies[0].toStdString())["type"], "maintenance_ack") << row;
    sim->handleFrame(-1, QByteArrayLiteral("{\"type\":\"maintenance_end\"}"));
  }

  std::shared_ptr<std::vector<QString>> events_ = std::make_shared<std::vector<QString>>();
  RuntimeArrival arrival;

 private:
  core::ScopedControllerEndpoints endpoints_;
};

}  // namespace live_sim
