// The end-effector configuration against the simulated controller over loopback: each row the
// control messages the controller received, the runtime opened and disposed, and the outcome.

#include "core/services/maintenance/end_effector_configuration_service.h"

#include "maintenance_sim_fixture.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace live_sim {
namespace {

using core::EndEffectorConfigurationService;

// What the simulated arm already holds: the first scenario row asks for it and ends after
// get_end_effector_config with nothing sent. ff_kp has to stay text, since the comparison treats
// "4" and 4 as different.
const Json kDefaultGripper{{"type", "gripper"}, {"model", "standardParallel"}, {"ff_kp", "4"}};
// Differs from what the simulated arm holds at the start, so a scenario row using it gets past the
// comparison and on towards maintenance or the configuration itself. strength is 3 here so that
// the row echoing 5 can be told apart.
const Json kCustom{{"type", "custom"}, {"model", "DM4340"}, {"strength", 3}, {"stroke_min", 0.01}, {"stroke_max", 2.0}};

// Runs the comparison alone, without a simulator. The two sides are not symmetric: for a gripper
// the controller's record carries the model as gripper_model while the desired one says model, so
// swapping the arguments changes the result.
TEST(EndEffectorMatching, ComparesTheMembersOfTheType) {
  struct Row {
    const char* name;
    Json actual;
    Json desired;
    bool matches;
  };
  // Each false row should fail for one reason. In the text-against-number row gripper_model "g"
  // does equal model "g", so ff_kp 4 against "4" alone decides; in the row after it ff_kp agrees
  // and the missing gripper_model decides. An unknown type is unequal even to itself, so it can
  // never count as already configured.
  const std::vector<Row> rows{
      {"numbers by value", {{"type", "custom"}, {"model", "DM4340"}, {"strength", 3.0}, {"stroke_min", 0.01}, {"stroke_max", 2}},
       {{"type", "custom"}, {"model", "DM4340"}, {"strength", 3}, {"stroke_min", 0.01}, {"stroke_max", 2.0}}, true},
      {"a text never equals a number", {{"type", "gripper"}, {"gripper_model", "g"}, {"ff_kp", 4}},
       {{"type", "gripper"}, {"model", "g"}, {"ff_kp", "4"}}, false},
      {"the gripper's model as the controller names it", {{"type", "gripper"}, {"model", "g"}, {"ff_kp", "4"}},
       {{"type", "gripper"}, {"model", "g"}, {"ff_kp", "4"}}, false},
      {"members outside the table are not compared", {{"type", "screwdriver"}, {"default_vel", "1.0"}, {"max_vel", "3.0"}, {"x", 1}},
       {{"type", "screwdriver"}, {"default_vel", "1.0"}, {"max_vel", "3.0"}, {"x", 2}}, true},
      {"a missing member only equals a missing one", {{"type", "screwdriver"}, {"default_vel", "1.0"}},
       {{"type", "screwdriver"}, {"default_vel", "1.0"}}, true},
      {"missing on one side", {{"type", "screwdriver"}, {"default_vel", "1.0"}},
       {{"type", "screwdriver"}, {"default_vel", "1.0"}, {"max_vel", "3.0"}}, false},
      {"none", {{"type", "none"}, {"anything", true}}, {{"type", "none"}}, true},
      {"another type", {{"type", "none"}}, {{"type", "gripper"}, {"model", "g"}, {"ff_kp", "4"}}, false},
      {"an unknown type", {{"type", "laser"}}, {{"type", "laser"}}, false},
      {"a type that is no text", {{"type", 1}}, {{"type", 1}}, false},
      {"an actual that is no object", Json::array(), {{"type", "none"}}, false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(EndEffectorConfigurationService::matchesConfiguration(row.actual, row.desired), row.matches) << row.name;
  }
}

// One configuration attempt: arrange changes the simulator before the gateway opens, desired is
// what the service is asked for, and the remaining members say what must be seen afterwards or
// which entry point is used.
struct ConfigureRow {
  const char* name;
  std::function<void(MaintenanceSim&)> arrange;
  Json desired;
  Types received;  // control messages, in order
  QString outcome;
  // Kept in order of occurrence, because the order is the point: a runtime opened for the window
  // has to be still open when the configuration arrives and disposed after it.
  std::vector<QString> events;  // runtime opened / configured / disposed, the live session's stop
  bool beforeConnect = true;    // applyBeforeConnect, else apply with a stop of the test's own
  // Read only when beforeConnect is false, as applyBeforeConnect is given no stop callback.
  bool stopFails = false;       // that stop fails
};

TEST(EndEffectorConfigurationScenarios, EachRowAgainstTheSimulator) {
  // The longest path, for a running arm that needs a new configuration. configure_end_effector
  // comes after maintenance_end, so the configuration is sent once the window has closed, and a
  // window that fails to close must leave it unsent.
  const Types window{"list_arms", "get_end_effector_config", "maintenance_begin", "select_existing_runtime",
                     "shutdown_control", "maintenance_end", "configure_end_effector"};
  // The runtime outlives the window: it is opened for the shutdown, still held while the disabled
  // arm is configured, and disposed last.
  const std::vector<QString> held{"opened left_arm", "configured: arm DISABLED, runtime held",
                                  "disposed left_arm (disabled)"};
  const std::vector<ConfigureRow> rows{
      {"already held by the controller", [](MaintenanceSim&) {}, kDefaultGripper,
       {"list_arms", "get_end_effector_config"}, "ok", {}},
      {"no configurable end effectors, even for none",
       [](MaintenanceSim& w) {
         // Without this capability the service must stop after list_arms. Type none is used to
         // show that even a request for no end effector is refused, before the current
         // configuration is read.
         w.sim->rewriteReplies("list_arms", [](Json& r) { r["capabilities"].erase("custom_mit_end_effector"); });
       },
       Json{{"type", "none"}}, {"list_arms"}, "custom_end_effector_unsupported", {}},
      {"every runtime dead: no window",
       [](MaintenanceSim& w) {
         // The arm's runtime is really stopped, and the rewritten reply then names the dead states
         // FATAL and EXITED. Neither counts as running, so the configuration goes out directly,
         // without maintenance_begin.
         w.stopRuntime(0);
         w.sim->rewriteReplies("get_end_effector_config",
                               [](Json& r) { r["runtime_states"] = Json{{"arm_runtime", "FATAL"}, {"bridge", "EXITED"}}; });
       },
       kCustom, {"list_arms", "get_end_effector_config", "configure_end_effector"}, "ok",
       {"configured: arm DISABLED, no runtime"}},
      {"a window without a stop",
       [](MaintenanceSim& w) {
         // One process reported as RUNNING is enough to require a window, though the runtime is in
         // fact stopped. maintenance_begin is not rewritten, and the window then closes with no
         // runtime selected or shut down.
         w.stopRuntime(0);
         w.sim->rewriteReplies("get_end_effector_config", [](Json& r) { r["runtime_states"]["bridge"] = "RUNNING"; });
       },
       kCustom,
       {"list_arms", "get_end_effector_config", "maintenance_begin", "maintenance_end", "configure_end_effector"}, "ok",
       {"configured: arm DISABLED, no runtime"}},
      {"two resources for the arm: the window still closes",
       [](MaintenanceSim& w) {
         // The same resource twice makes the arm's entry ambiguous. The service must not pick one
         // of them: it opens no runtime and sends no configuration, yet it still owes the
         // controller a maintenance_end.
         w.sim->rewriteReplies("maintenance_begin", [](Json& ack) { ack["resources"].push_back(ack["resources"][0]); });
       },
       kCustom, {"list_arms", "get_end_effector_config", "maintenance_begin", "maintenance_end"},
       "end_effector_maintenance_resource_mismatch", {}},
      {"maintenance_end failing after a good window",
       [](MaintenanceSim& w) { w.sim->rejectRequests("maintenance_end", "maintenance_busy"); }, kCustom,
       {"list_arms", "get_end_effector_config", "maintenance_begin", "select_existing_runtime", "shutdown_control",
        "maintenance_end"},
       "maintenance_busy", {"opened left_arm", "disposed left_arm (disabled)"}},
      {"maintenance_begin unanswered: no maintenance_end",
       [](MaintenanceSim& w) { w.sim->dropReplies("maintenance_begin"); }, kCustom,
       {"list_arms", "get_end_effector_config", "maintenance_begin"},
       "Timed out after 15000 ms waiting for the maintenance_ack reply", {}},
      {"ff_kp \"4\" against the number 4 is sent again",
       [](MaintenanceSim& w) {
         // Stores the number 4 where the desired record has the text "4". The model agrees, so
         // this difference in type alone drives the arm through the whole window.
         w.sim->arm(0).setEndEffectorConfig(Json{{"type", "gripper"}, {"gripper_model", "standardParallel"}, {"ff_kp", 4}});
       },
       kDefaultGripper, window, "ok", held},
      {"a configuration reply without request_id is not the reply",
       [](MaintenanceSim& w) {
         // Stopping the runtime first skips the window, so the received list stays short and the
         // outcome comes from the configuration reply alone. The refused and echoed rows do the
         // same.
         w.stopRuntime(0);
         w.sim->rewriteReplies("configure_end_effector", [](Json& r) { r.erase("request_id"); });
       },
       kCustom, {"list_arms", "get_end_effector_config", "configure_end_effector"},
       "Timed out after 15000 ms waiting for the end_effector_config reply", {}},
      {"a refused configuration without reason",
       [](MaintenanceSim& w) {
         w.stopRuntime(0);
         // With the reason erased there is nothing to quote, and the outcome ends in the text null
         // instead of failing in some other way while the error is being built.
         w.sim->rewriteReplies("configure_end_effector", [](Json& r) {
           r["status"] = "error";
           r.erase("reason");
         });
       },
       kCustom, {"list_arms", "get_end_effector_config", "configure_end_effector"},
       "end_effector_configuration_failed:null", {}},
      {"another configuration echoed",
       [](MaintenanceSim& w) {
         w.stopRuntime(0);
         // The reply still reports success but echoes strength 5 where 3 was asked for. The
         // service has to compare the echo with the request and not rely on the status.
         w.sim->rewriteReplies("configure_end_effector", [](Json& r) { r["end_effector"]["strength"] = 5; });
       },
       kCustom, {"list_arms", "get_end_effector_config", "configure_end_effector"},
       "end_effector_configuration_mismatch", {}},
      {"bridge_port as text",
       [](MaintenanceSim& w) {
         // Same port number, but as a string. The selection is refused before any connection is
         // tried, hence the empty event list, and the window is closed again.
         w.sim->rewriteReplies("select_existing_runtime",
                               [](Json& r) { r["bridge_port"] = std::to_string(r["bridge_port"].get<int>()); });
       },
       kCustom,
       {"list_arms", "get_end_effector_config", "maintenance_begin", "select_existing_runtime", "maintenance_end"},
       "end_effector_existing_runtime_unconfirmed", {}},
      {"a runtime bound to another arm",
       [](MaintenanceSim& w) { w.arrival.instead = w.profileArm(1); }, kCustom,
       {"list_arms", "get_end_effector_config", "maintenance_begin", "select_existing_runtime", "maintenance_end"},
       "end_effector_runtime_identity_mismatch", {"opened right_arm", "disposed right_arm"}},
      {"the live session's stop, once", [](MaintenanceSim&) {}, kCustom,
       {"list_arms", "get_end_effector_config", "maintenance_begin", "shutdown_control", "maintenance_end",
        "configure_end_effector"},
       "ok", {"live session stopped", "configured: arm DISABLED, no runtime"}, false},
      {"the live session's stop failing: the window still closes",
       [](MaintenanceSim&) {}, kCustom, {"list_arms", "get_end_effector_config", "maintenance_begin", "maintenance_end"},
       "stop_failed", {"live session stopped"}, false, true},
  };
  for (const ConfigureRow& row : rows) {
    SCOPED_TRACE(row.name);
    MaintenanceSim w;
    row.arrange(w);
    // What the controller sees when the configuration arrives.
    const auto events = w.events_;
    // Records the arm's state at the moment the request is answered. Rows that install their own
    // rewrite for this request expect no "configured" entry, so their event lists stay empty.
    w.sim->rewriteReplies("configure_end_effector", [&w, events](Json&) {
      // Held means that the latest event is an opening with no disposal after it. After "opened
      // left_arm" this is true; with no events, or after "live session stopped", it is false.
      const bool held = !events->empty() && events->back().startsWith(QStringLiteral("opened"));
      events->push_back(QStringLiteral("configured: arm ") + QString::fromStdString(w.sim->arm(0).enabledState()) +
                        (held ? QStringLiteral(", runtime held") : QStringLiteral(", no runtime")));
    });
    const core::RobotCommunicatorPtr gateway = w.openGateway();
    EndEffectorConfigurationService service(gateway);
    // Cleared once the gateway is open, so that only requests made by the service are compared
    // with the row.
    w.sim->clearControlRequestTypes();
    std::optional<Background<void>> call;
    if (row.beforeConnect) {
      // The two entry points differ in who owns the running session: this one opens a runtime of
      // its own through the connector, while apply relies on its caller's stop callback to end the
      // live session.
      call.emplace(service.applyBeforeConnect(w.profileArm(0), row.desired, w.recordingConnector(w.arrival), w.controllerId()));
    } else {
      const bool failStop = row.stopFails;
      call.emplace(service.apply(w.armId(0), row.desired, w.controllerId(), w.serial(0),
                                 [events, failStop]() -> QCoro::Task<void> {
                                   // Logged before the possible failure, so a failing stop is
                                   // still counted and a second call would show up as a second
                                   // entry.
                                   events->push_back(QStringLiteral("live session stopped"));
                                   if (failStop) throw core::StateError(QStringLiteral("stop_failed"));
                                   co_return;
                                 }));
    }
    // The limit has to exceed the 15000 ms reply timeout, or the rows that wait for it would end
    // here instead of with their expected outcome.
    ASSERT_TRUE(w.stepUntil([&] { return call->done(); }, 30s, 50ms)) << row.name;
    EXPECT_EQ(outcomeOf(call->error()).toStdString(), row.outcome.toStdString()) << row.name;
    EXPECT_EQ(QStringList(w.events_->begin(), w.events_->end()).join(" / ").toStdString(), QStringList(row.events.begin(), row.events.end()).join(" / ").toStdString()) << row.name;
    // A little more time after completion, so that a stray request sent late still reaches the
    // simulator and breaks the comparison below.
    w.step(50ms);
    EXPECT_EQ(w.sim->controlRequestTypes(), row.received) << row.name;
    if (row.outcome == QStringLiteral("ok")) {
      // Asks the simulator directly what it now holds, so an "ok" is backed by the controller's
      // state and not just by the service. It comes after the request list was compared, so it
      // cannot disturb that check.
      const std::vector<QString> replies = w.sim->handleFrame(
          -1, QByteArray::fromStdString(Json{{"type", "get_end_effector_config"}, {"controller_id", w.sim->options().controllerId},
                                             {"arm_id", "left_arm"}, {"sn", w.sim->arm(0).serial()}}.dump()));
      EXPECT_TRUE(EndEffectorConfigurationService::matchesConfiguration(Json::parse(replies.at(0).toStdString())["end_effector"],
                                                                        row.desired))
          << row.name;
    }
    // The link is the caller's: it stays open until the caller closes it.
    EXPECT_EQ(w.sim->controlConnectionCount(), 1) << row.name;
    const Background<void> closed(gateway->dispose());
    ASSERT_TRUE(w.stepUntil([&] { return closed.done() && w.sim->controlConnectionCount() == 0; }, 2s)) << row.name;
    w.expectMaintenanceOver(row.name);
  }
}

}  // namespace
}  // namespace live_sim
