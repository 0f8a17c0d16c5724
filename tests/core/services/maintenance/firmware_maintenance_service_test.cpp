// The maintenance handshakes against the simulated controller over loopback: each row the
// control messages the controller received and the outcome, with the controller out of
// maintenance after every row.

#include "core/services/maintenance/firmware_ota_service.h"
#include "core/services/maintenance/legacy_firmware_maintenance_service.h"

#include "maintenance_sim_fixture.h"

#include <functional>
#include <string>
#include <vector>

namespace live_sim {
namespace {

// Lets TEST_F bodies use the simulator's members directly. The table tests build a MaintenanceSim
// per row instead, so that rewrites, stopped runtimes and clock jumps of one row cannot reach the
// next.
class FirmwareMaintenanceTest : public ::testing::Test, public MaintenanceSim {};

// One run of the handshake: arrange prepares the simulator, received and events fix the two orders
// to be checked, and the optional endsAt and after add checks that only some rows need.
struct HandshakeRow {
  const char* name;
  std::function<void(MaintenanceSim&)> arrange;
  Types received;  // control messages, in order
  QString outcome;  // "ok", a reason, or an error's text (up to "…": its start)
  std::vector<QString> events;  // runtimes opened and disposed, the gateway disposed
  std::chrono::seconds endsAt{0};  // when it must end on the application's clock (0: not checked)
  // Runs before the final check that maintenance is over, so a row that left maintenance active on
  // purpose can end it here.
  std::function<void(MaintenanceSim&)> after;  // checks of its own once it has ended
};

TEST(FirmwareMaintenanceScenarios, EachRowAgainstTheSimulator) {
  // Runtimes are disposed in the reverse order of their opening, and the gateway goes last because
  // the shutdown and maintenance_end still travel over it.
  const std::vector<QString> bothDisposed{"opened left_arm",          "opened right_arm", "disposed right_arm (disabled)",
                                          "disposed left_arm (disabled)", "gateway disposed"};
  // Both arms are selected before either is shut down, so a problem with the second arm's
  // selection is found while neither has been stopped.
  const Types full{"get_product_profile", "maintenance_begin", "select_existing_runtime", "select_existing_runtime",
                   "shutdown_control",    "shutdown_control",  "maintenance_end"};
  const std::vector<HandshakeRow> rows{
      {"all arms stopped",
       [](MaintenanceSim& w) {
         // With no runtime running there is nothing to select or shut down, and the handshake
         // shrinks to the profile, begin and end.
         w.stopRuntime(0);
         w.stopRuntime(1);
       },
       {"get_product_profile", "maintenance_begin", "maintenance_end"},
       "ok",
       {"gateway disposed"}},
      {"two running arms stopped and disabled", [](MaintenanceSim&) {}, full, "ok", bothDisposed},
      {"maintenance held by another client: its maintenance is left alone",
       [](MaintenanceSim& w) {
         // Begins maintenance straight on the simulator, not through the service's gateway, so it
         // belongs to someone else. The service must then send no maintenance_end, which would end
         // a maintenance it never obtained.
         w.sim->handleFrame(-1, QByteArray::fromStdString(
                                    Json{{"type", "maintenance_begin"}, {"controller_id", w.sim->options().controllerId}}.dump()));
       },
       {"get_product_profile", "maintenance_begin"},
       "maintenance_active",
       {"gateway disposed"},
       0s,
       [](MaintenanceSim& w) {
         // Checked before it is ended by hand on the next line: if the service had ended it, the
         // row would otherwise look just the same.
         EXPECT_TRUE(w.sim->maintenanceActive());
         w.sim->handleFrame(-1, QByteArrayLiteral("{\"type\":\"maintenance_end\"}"));
       }},
      {"a resource missing from maintenance_ack",
       [](MaintenanceSim& w) { w.sim->rewriteReplies("maintenance_begin", [](Json& ack) { ack["resources"].erase(1); }); },
       {"get_product_profile", "maintenance_begin", "maintenance_end"},
       "resource_set_mismatch",
       {"gateway disposed"}},
      {"an extra process in select_ack",
       [](MaintenanceSim& w) {
         // An additional process in the reply means that the selected runtime is not the expected
         // set. The service stops at the first selection, before connecting, so no runtime shows
         // up in the events.
         w.sim->rewriteReplies("select_existing_runtime", [](Json& ack) { ack["runtime_states"]["camera"] = "RUNNING"; });
       },
       {"get_product_profile", "maintenance_begin", "select_existing_runtime", "maintenance_end"},
       "selection_process_mismatch",
       {"gateway disposed"}},
      {"a select_ack for a runtime started anew",
       [](MaintenanceSim& w) {
         // Everything else in the reply is left alone; only the way of selection changes. A
         // runtime that may have been started for this request is not the existing one that was
         // asked for.
         w.sim->rewriteReplies("select_existing_runtime", [](Json& ack) { ack["selection"] = "start_or_existing"; });
       },
       {"get_product_profile", "maintenance_begin", "select_existing_runtime", "maintenance_end"},
       "selection_identity_mismatch",
       {"gateway disposed"}},
      {"a stopped resource with no process evidence",
       [](MaintenanceSim& w) {
         // The arm really is stopped, but its process states are emptied. An empty object must not
         // pass for stopped, as it says nothing about any process.
         w.stopRuntime(1);
         w.sim->rewriteReplies("maintenance_begin", [](Json& ack) { ack["resources"][1]["runtime_states"] = Json::object(); });
       },
       {"get_product_profile", "maintenance_begin", "maintenance_end"},
       "process_evidence_missing",
       {"gateway disposed"}},
      {"a runtime bound to another arm",
       [](MaintenanceSim& w) { w.arrival.instead = w.profileArm(1); },
       {"get_product_profile", "maintenance_begin", "select_existing_runtime", "maintenance_end"},
       "runtime_connection_mismatch",
       {"opened right_arm", "disposed right_arm", "gateway disposed"}},
      {"a shutdown_error without reason",
       [](MaintenanceSim& w) {
         // Replaces the whole reply, leaving no reason to quote, so the general gateway_rejected
         // is reported. The second arm gets no shutdown_control, but maintenance_end is still sent
         // and both runtimes are disposed.
         w.sim->rewriteReplies("shutdown_control", [](Json& reply) { reply = Json{{"type", "shutdown_error"}}; });
       },
       {"get_product_profile", "maintenance_begin", "select_existing_runtime", "select_existing_runtime",
        "shutdown_control", "maintenance_end"},
       "gateway_rejected",
       bothDisposed},
      {"the gateway closing during shutdown_control",
       [](MaintenanceSim& w) { w.sim->closeOnRequest("shutdown_control"); },
       {"get_product_profile", "maintenance_begin", "select_existing_runtime", "select_existing_runtime",
        "shutdown_control"},
       "gateway_closed",
       bothDisposed},
      {"maintenance_end refused after a good handshake",
       [](MaintenanceSim& w) { w.sim->rejectRequests("maintenance_end", "maintenance_busy"); },
       full,
       "maintenance_busy",
       bothDisposed},
      {"85 s gone before a step: it has 5 s",
       [](MaintenanceSim& w) {
         // Stopping arm 1 leaves one runtime to open, so the jump is taken once. The whole
         // handshake has 90 s: after 85 s the next step gets the remaining 5 s and not its usual
         // time.
         w.stopRuntime(1);
         w.arrival = {.jump = 85s, .opened = [&w] { w.sim->setFramesPaused(0, true); }};  // no idle frame comes
       },
       {"get_product_profile", "maintenance_begin", "select_existing_runtime", "maintenance_end"},
       "Timed out after 4…",  // 5 s less the moment the runtime took to open, ending at 90 s
       {"opened left_arm", "disposed left_arm", "gateway disposed"},
       90s},
      {"90 s gone before a step",
       [](MaintenanceSim& w) {
         w.stopRuntime(1);
         // Nothing is left of the 90 s, so the next step fails at once with the deadline's own
         // reason instead of a timeout. maintenance_end is still sent, so closing the window does
         // not depend on time being left.
         w.arrival = {.jump = 90s};
       },
       {"get_product_profile", "maintenance_begin", "select_existing_runtime", "maintenance_end"},
       "maintenance_deadline_expired",
       {"opened left_arm", "disposed left_arm", "gateway disposed"},
       90s},
      {"a runtime arriving after its step is disposed on arrival",
       [](MaintenanceSim& w) {
         w.stopRuntime(1);
         // The runtime takes 45 s but the step waits 40 s. The gateway is therefore disposed
         // first, and the runtime that turns up 5 s later has to be disposed although nobody waits
         // for it any more.
         w.arrival = {.delay = 45s};
       },
       {"get_product_profile", "maintenance_begin", "select_existing_runtime", "maintenance_end"},
       "Timed out after 40000 ms waiting for the maintenance runtime",
       {"gateway disposed", "opened left_arm", "disposed left_arm"},
       40s},
  };
  for (const HandshakeRow& row : rows) {
    SCOPED_TRACE(row.name);
    MaintenanceSim w;
    row.arrange(w);
    // The gateway is wrapped so that its disposal lands in the same event list as the runtimes,
    // which makes their order comparable.
    core::FirmwareMaintenanceService service(w.recordingConnector(w.arrival),
                                             std::make_shared<RecordingLink>(w.openGateway(), w.events_));
    w.sim->clearControlRequestTypes();
    const qint64 startedAt = w.clock.monotonicMicros();
    const Background<void> prepare(service.prepare(w.controllerId()));
    ASSERT_TRUE(w.stepUntil([&] { return prepare.done(); }, 60s, 50ms)) << row.name;
    const QString outcome = outcomeOf(prepare.error());
    // The closing ellipsis marks a prefix. It is a single UTF-16 unit, so chopped(1) removes
    // exactly that: "Timed out after 4…" accepts any text starting with "Timed out after 4".
    if (row.outcome.endsWith(QChar(u'…'))) {
      EXPECT_TRUE(outcome.startsWith(row.outcome.chopped(1))) << row.name << ": " << outcome.toStdString();
    } else {
      EXPECT_EQ(outcome, row.outcome) << row.name;
    }
    if (row.endsAt.count() > 0) {
      // Measured up to the moment the task ended, not to when the loop noticed it. For endsAt 40 s
      // the run must last from 40,000,000 to 41,000,000 microseconds.
      const qint64 ran = prepare.endedAtMicros() - startedAt;
      EXPECT_GE(ran, std::chrono::microseconds(row.endsAt).count()) << row.name;
      EXPECT_LE(ran, std::chrono::microseconds(row.endsAt + 1s).count()) << row.name;  // disposals take a moment
    }
    // A late runtime is opened and disposed as soon as it is there.
    EXPECT_TRUE(w.stepUntil([&] { return w.events_->size() >= row.events.size(); }, 10s, 50ms)) << row.name;
    // The wait above ends once there are enough events; the full comparison then catches a wrong
    // order, a wrong entry or one too many.
    EXPECT_EQ(*w.events_, row.events) << row.name;
    EXPECT_TRUE(w.stepUntil([&] { return w.sim->bridgeConnectionCount(0) + w.sim->bridgeConnectionCount(1) == 0; }, 2s))
        << row.name;
    w.step(50ms);
    EXPECT_EQ(w.sim->controlRequestTypes(), row.received) << row.name;
    EXPECT_EQ(w.sim->controlConnectionCount(), 0) << row.name;
    if (outcome == QStringLiteral("ok")) {
      EXPECT_FALSE(w.sim->arm(0).runtimeRunning());
      EXPECT_FALSE(w.sim->arm(1).runtimeRunning());
    }
    // Has to come before expectMaintenanceOver, because the row with another client's maintenance
    // ends it in here.
    if (row.after) row.after(w);
    w.expectMaintenanceOver(row.name);
  }
}

TEST_F(FirmwareMaintenanceTest, PrepareOpensItsOwnLinksAndRunsOnce) {
  // A null id must be refused quickly, well inside the 1 s limit and with a reason of its own.
  const Background<void> withoutId(core::prepareFirmwareMaintenance(QString(), QStringLiteral("127.0.0.1")));
  ASSERT_TRUE(stepUntil([&] { return withoutId.done(); }, 1s));
  EXPECT_EQ(outcomeOf(withoutId.error()), "controller_identity_missing");
  sim->clearControlRequestTypes();
  const Background<void> prepared(core::prepareFirmwareMaintenance(controllerId(), QStringLiteral("127.0.0.1")));
  ASSERT_TRUE(stepUntil([&] { return prepared.done(); }, 20s));
  EXPECT_EQ(outcomeOf(prepared.error()), "ok");
  // Seven is the full sequence for two running arms: the profile, begin, two selections, two
  // shutdowns and end.
  EXPECT_EQ(sim->controlRequestTypes().size(), 7u);
  EXPECT_FALSE(sim->arm(0).runtimeRunning());
  EXPECT_TRUE(stepUntil([&] { return sim->controlConnectionCount() == 0 && sim->bridgeConnectionCount(0) == 0; }, 2s));

  // A service runs its handshake once; the second call leaves the gateway alone.
  core::FirmwareMaintenanceService service(recordingConnector(), std::make_shared<RecordingLink>(openGateway(), events_));
  sim->clearControlRequestTypes();
  const Background<void> first(service.prepare(controllerId()));
  ASSERT_TRUE(stepUntil([&] { return first.done(); }, 20s));
  // The same service object again. The one attempt is used up even though it succeeded, so a new
  // handshake needs a new service.
  const Background<void> second(service.prepare(controllerId()));
  ASSERT_TRUE(stepUntil([&] { return second.done(); }, 1s));
  EXPECT_EQ(outcomeOf(second.error()), "maintenance_already_attempted");
  // Just the first call's requests. The arms were already stopped by the free function above, so
  // that call needs no selection or shutdown, and the second call adds nothing.
  EXPECT_EQ(sim->controlRequestTypes(), (Types{"get_product_profile", "maintenance_begin", "maintenance_end"}));
}

// The id is compared with the product profile, the first reply of the handshake. On a mismatch no
// maintenance is begun, so none has to be ended, but the gateway is still disposed.
TEST_F(FirmwareMaintenanceTest, AnotherControllerStopsItBeforeMaintenance) {
  core::FirmwareMaintenanceService service(recordingConnector(), std::make_shared<RecordingLink>(openGateway(), events_));
  sim->clearControlRequestTypes();
  const Background<void> prepare(service.prepare(QStringLiteral("rdk-0000000000000000")));
  ASSERT_TRUE(stepUntil([&] { return prepare.done(); }, 5s));
  EXPECT_EQ(outcomeOf(prepare.error()), "controller_identity_mismatch");
  EXPECT_EQ(sim->controlRequestTypes(), (Types{"get_product_profile"}));
  EXPECT_EQ(*events_, (std::vector<QString>{"gateway disposed"}));
}

TEST(LegacyFirmwareMaintenanceScenarios, EachRowAgainstTheSimulator) {
  struct Row {
    const char* name;
    std::function<void(MaintenanceSim&)> arrange;
    // Three cases: nullopt stands for the simulator's own id, a given text is passed on as it is,
    // and a null QString is passed as an id that is present but empty, which fails before any
    // request is sent.
    std::optional<QString> controllerId;  // none: the simulator's
    Types received;
    QString outcome;  // the reported controller id as "id ...", or the failure's text
    bool armsStopped;
  };
  const std::vector<Row> rows{
      {"a controller without product profile is migrated as it is",
       [](MaintenanceSim& w) {
         // An unprovisioned controller is a success here: its id is returned, no shutdown is sent
         // and the arms keep running.
         w.sim->rewriteReplies("get_product_profile", [](Json& r) { r = Json{{"type", "product_profile"}, {"status", "unprovisioned"}}; });
       },
       std::nullopt, {"list_arms", "get_product_profile"}, "id", false},
      {"a shutdown_ack without arm_id counts",
       [](MaintenanceSim& w) { w.sim->rewriteReplies("shutdown_control", [](Json& r) { r.erase("arm_id"); }, -1); },
       std::nullopt, {"list_arms", "get_product_profile", "shutdown_control", "shutdown_control"}, "id", true},
      {"a shutdown_ack for another arm",
       [](MaintenanceSim& w) { w.sim->rewriteReplies("shutdown_control", [](Json& r) { r["arm_id"] = "right_arm"; }); },
       std::nullopt, {"list_arms", "get_product_profile", "shutdown_control"}, "旧设备控制服务未确认停止，已停止迁移", false},
      {"a refused shutdown",
       [](MaintenanceSim& w) { w.sim->rejectRequests("shutdown_control", "bridge_busy"); },
       std::nullopt, {"list_arms", "get_product_profile", "shutdown_control"}, "旧设备维护失败：bridge_busy", false},
      {"another controller at the address",
       [](MaintenanceSim&) {}, QStringLiteral("rdk-0000000000000000"), {"list_arms"}, "设备身份不一致，已停止迁移", false},
      {"no controller id known", [](MaintenanceSim&) {}, QString(), {}, "Robot serial must not be empty", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    MaintenanceSim w;
    row.arrange(w);
    w.sim->clearControlRequestTypes();
    const Background<QString> migrated(core::prepareLegacyFirmwareMaintenance(
        row.controllerId ? row.controllerId : std::optional<QString>(w.controllerId()), QStringLiteral("127.0.0.1")));
    ASSERT_TRUE(w.stepUntil([&] { return migrated.done(); }, 20s)) << row.name;
    // Folds success and failure into one text, so a single comparison covers both. The prefix
    // keeps a returned id from being mistaken for an error's text.
    const QString outcome = migrated.result() ? QStringLiteral("id ") + *migrated.result() : outcomeOf(migrated.error());
    EXPECT_EQ(outcome, row.outcome == QStringLiteral("id") ? QStringLiteral("id ") + w.controllerId() : row.outcome) << row.name;
    // Failures must arrive as FirmwareOtaException, except for the empty id, whose type is left
    // unchecked here.
    if (migrated.failed() && row.outcome != QStringLiteral("Robot serial must not be empty")) {
      EXPECT_THROW(std::rethrow_exception(migrated.error()), core::FirmwareOtaException) << row.name;
    }
    w.step(50ms);
    EXPECT_EQ(w.sim->controlRequestTypes(), row.received) << row.name;
    EXPECT_EQ(w.sim->controlConnectionCount(), 0) << row.name;
    // True only when both runtimes are down. In the rows where the first shutdown is refused or
    // wrongly acknowledged no second one is sent, so the result has to be false.
    EXPECT_EQ(!w.sim->arm(0).runtimeRunning() && !w.sim->arm(1).runtimeRunning(), row.armsStopped) << row.name;
  }
}

}  // namespace
}  // namespace live_sim
