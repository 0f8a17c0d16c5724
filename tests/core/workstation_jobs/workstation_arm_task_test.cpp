// The arm task of a workstation job: which arm it pins (by arm id or by slot), which selection
// changes replace it, when it stops being current (a restarted runtime, a fenced coordinator),
// and the robot-busy test on state frames and on the session's stop state.

#include "core/services/arm_command/arm_command_coordinator.h"
#include "core/services/arm_command/arm_command_coordinator_providers.h"
#include "core/services/workstation_jobs/workstation_arm_task.h"
#include "platform/providers/providers.h"
#include "tests/support/fake_robot_link.h"

#include "workstation_jobs_fixture.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace workstation_jobs_test {
namespace {

using core::ArmConnection;
using core::ArmSlot;
using core::WorkstationArmTask;
using platform::ProviderContainer;
using platform::ProviderReader;
using testing_support::runTask;

// Exercises the arm task in two ways: on provider containers filled by hand, and on the simulated
// controller with a live session. The table tests write connections, selections and session
// statuses into a container, then ask the task which arm it pins, whether a change replaces it and
// whether the robot is busy. The simulated tests capture a task from a connected arm and watch it
// expire or turn busy as the runtime restarts, stops or moves. Connections and idle frames share
// the same serial, runtime, epoch and bridge values, so a row differs from the matching case only
// in what it changes.
Json patched(Json base, const Json& patch) {
  base.merge_patch(patch);
  return base;
}

// An empty `armId` makes a connection that is looked up by slot. The fixed identity values are
// repeated in the selection rows and in the idle frame of the busy test, so a change here has to
// be made there too.
ArmConnection armConnection(const QString& armId, ArmSlot slot) {
  ArmConnection c;
  c.slot = slot;
  c.ip = QStringLiteral("127.0.0.1");
  c.serial = QStringLiteral("SIMARM-A");
  c.armId = armId;
  c.resource = QStringLiteral("arm_resource");
  c.connectionId = QStringLiteral("bridge-1");
  c.runtimeId = QStringLiteral("runtime-1");
  c.stateEpoch = QStringLiteral("epoch-1");
  c.eefName = QStringLiteral("gripper_tcp");
  return c;
}

// The default stop state UNKNOWN does not count as busy, so a status made without one says nothing
// about motion.
core::ArmSessionStatus status(core::ArmConnectionPhase phase, const QString& stopState = QStringLiteral("UNKNOWN")) {
  return core::ArmSessionStatus{}.copyWith({.phase = phase, .stopState = stopState});
}

// Writes `c` as the selected, connected arm with `link`, keyed by arm id when it has one;
// `keyed` goes where the keying rule looks, `other` where it does not.
void writeArm(ProviderContainer& container, const ArmConnection& c, const core::RobotCommunicatorPtr& link,
              const core::ArmSessionStatus& keyed, const core::ArmSessionStatus& other, const core::Pose& keyedPose,
              const core::Pose& otherPose) {
  // The batch lives until the function returns, so it spans all the provider writes below.
  platform::ProviderBatch batch(container);
  // Decides the keying for the whole function: an arm with an id is expected under that id, one
  // without under its slot.
  const bool byArmId = !c.armId.isEmpty();
  container.notifier(core::activeArmSlotProvider).set(c.slot);
  container.notifier(core::activeArmIdProvider).set(byArmId ? std::optional<QString>(c.armId) : std::nullopt);
  container.notifier(core::connectedArmsProvider).set(core::BySlot<ArmConnection>{}.with(c.slot, c));
  container.notifier(core::communicatorBySlotProvider).set(core::BySlot<core::RobotCommunicatorPtr>{}.with(c.slot, link));
  // The slot maps are filled in both cases. For an arm with an id they carry the `other` values,
  // so code that wrongly reads by slot gets a different answer instead of a missing entry.
  container.notifier(core::armSessionStatusBySlotProvider)
      .set(core::BySlot<core::ArmSessionStatus>{}.with(c.slot, byArmId ? other : keyed));
  container.notifier(core::endEffectorPoseBySlotProvider).set(core::BySlot<core::Pose>{}.with(c.slot, byArmId ? otherPose : keyedPose));
  if (byArmId) {
    container.notifier(core::connectedArmInstancesProvider).set(core::ByArmId<ArmConnection>{}.with(c.armId, c));
    container.notifier(core::communicatorByArmIdProvider).set(core::ByArmId<core::RobotCommunicatorPtr>{}.with(c.armId, link));
    container.notifier(core::armSessionStatusByArmIdProvider).set(core::ByArmId<core::ArmSessionStatus>{}.with(c.armId, keyed));
    container.notifier(core::endEffectorPoseByArmIdProvider).set(core::ByArmId<core::Pose>{}.with(c.armId, keyedPose));
  }
  // The selection is derived from `c` itself, so it names the arm just written and a later
  // mismatch can only come from a change the test makes.
  container.notifier(core::selectedRobotProvider).set(c.toSelectedRobotMap());
}

TEST(WorkstationArmTask, LooksUpAnArmByItsIdAndAnArmWithoutIdByItsSlot) {
  // The two poses differ in position, so the pose check below tells which map was read.
  const core::Pose keyedPose = core::Pose::fromComponents(0.3, 0.0, 0.2, 1, 0, 0, 0);
  const core::Pose otherPose = core::Pose::fromComponents(0.1, 0.1, 0.1, 1, 0, 0, 0);
  for (const ArmConnection& c : {armConnection(QStringLiteral("left_arm"), ArmSlot::left),
                                 armConnection(QString(), ArmSlot::right)}) {
    SCOPED_TRACE(c.armId.isEmpty() ? "by slot" : "by arm id");
    auto link = std::make_shared<testing_support::FakeRobotLink>();
    // The providers make an arm id's coordinator themselves; a slot's comes from its family.
    const core::ArmCommandCoordinatorPtr slotCoordinator = core::ArmCommandCoordinator::create(link, c, {});
    // Hands out the coordinator only for a connection without arm id, and only for its own slot.
    // In the arm id pass it returns null, so a task that took its coordinator from the slot would
    // not equal the one expected below.
    ProviderContainer container({core::armCommandCoordinatorForSlotProvider.overrideWith(
        [slotCoordinator, c](platform::Ref&, const ArmSlot& slot) -> core::ArmCommandCoordinatorPtr {
          return c.armId.isEmpty() && slot == c.slot ? slotCoordinator : nullptr;
        })});
    const ProviderReader ref = ProviderReader::reading(container);
    // The keyed status is operational and the other one stale, so the task is captured only if the
    // session is looked up in the right map.
    writeArm(container, c, link, status(core::ArmConnectionPhase::operational), status(core::ArmConnectionPhase::stale),
             keyedPose, otherPose);

    const core::WorkstationArmTaskPtr task = WorkstationArmTask::capture(ref);
    ASSERT_TRUE(task);
    EXPECT_EQ(task->connection, c);
    // For an arm id the expected object is the one the container's own provider gives; for a slot
    // it is the object made above.
    EXPECT_EQ(task->coordinator, c.armId.isEmpty() ? slotCoordinator : container.read(core::armCommandCoordinatorForArmIdProvider(c.armId)));
    EXPECT_TRUE(task->isCurrent(ref));
    EXPECT_EQ(task->pose(ref), keyedPose);

    // The session status where the rule looks decides.
    writeArm(container, c, link, status(core::ArmConnectionPhase::stale), status(core::ArmConnectionPhase::operational),
             keyedPose, otherPose);
    // The two statuses have changed places: the map that does not count now says operational, and
    // a lookup there would wrongly keep the task current.
    EXPECT_FALSE(task->isCurrent(ref));
    EXPECT_FALSE(WorkstationArmTask::capture(ref));
    // The test made this coordinator itself, outside the container, so it disposes it in both
    // passes, also where the override hands it to nobody.
    runTask(slotCoordinator->dispose());
    runTask(container.disposeAsync());
  }
}

TEST(WorkstationArmTask, SelectionAndJobIdentityTables) {
  const ArmConnection c = armConnection(QStringLiteral("left_arm"), ArmSlot::left);
  const ArmConnection bySlot = armConnection(QString(), ArmSlot::left);
  // Wraps the entries in an optional because an absent map stands for no selection, which is a
  // case of its own in the table.
  const auto map = [](std::initializer_list<std::pair<const char*, const char*>> entries) {
    core::TextMap out;
    for (const auto& [k, v] : entries) out.emplace_back(QString::fromUtf8(k), QString::fromUtf8(v));
    return std::optional<core::TextMap>(out);
  };
  struct Selection {
    const char* name;
    ArmConnection connection;
    std::optional<core::TextMap> selected;
    bool matches;
  };
  // The serial has to match first, then the arm id decides if the selection names one, and
  // otherwise the slot. In the row "same arm id" the selection says slot right while the
  // connection is on the left, and it still matches because the ids agree. An empty arm id counts
  // as none, so there the slot is compared. A connection without an id does not match a selection
  // that names one.
  const Selection selections[] = {
      {"no selection", c, std::nullopt, false},
      {"serial only", c, map({{"serial", "SIMARM-A"}}), true},
      {"another serial", c, map({{"serial", "SIMARM-B"}}), false},
      {"same arm id", c, map({{"serial", "SIMARM-A"}, {"arm_id", "left_arm"}, {"arm_slot", "right"}}), true},
      {"another arm id of the same serial", c, map({{"serial", "SIMARM-A"}, {"arm_id", "right_arm"}}), false},
      {"an arm id for a slot connection", bySlot, map({{"serial", "SIMARM-A"}, {"arm_id", "left_arm"}}), false},
      {"empty arm id: the slot decides", c, map({{"serial", "SIMARM-A"}, {"arm_id", ""}, {"arm_slot", "left"}}), true},
      {"another slot", bySlot, map({{"serial", "SIMARM-A"}, {"arm_slot", "right"}}), false},
  };
  for (const Selection& row : selections) {
    EXPECT_EQ(WorkstationArmTask::_matchesSelection(row.connection, row.selected), row.matches) << row.name;
  }

  using Changes = ArmConnection::Changes;
  struct Identity {
    const char* name;
    ArmConnection a;
    ArmConnection b;
    bool same;
  };
  // A reconnect may change the address and the bridge connection without ending the job; another
  // runtime, epoch or tool ends it. `c` and `bySlot` differ in nothing but the arm id, so the two
  // mixed rows fail on that alone, and they are checked in both directions.
  const Identity identities[] = {
      {"equal", c, c, true},
      {"address and bridge differ", c, c.copyWith(Changes{.ip = QStringLiteral("127.0.0.2"), .connectionId = QStringLiteral("bridge-2")}), true},
      {"another runtime", c, c.copyWith(Changes{.runtimeId = QStringLiteral("runtime-2")}), false},
      {"another epoch", c, c.copyWith(Changes{.stateEpoch = QStringLiteral("epoch-2")}), false},
      {"another tool", c, c.copyWith(Changes{.eefName = QStringLiteral("screwdriver_tcp")}), false},
      {"arm id against slot", c, bySlot, false},
      {"slot against arm id", bySlot, c, false},
      {"slots equal", bySlot, bySlot, true},
      {"slot connections: another resource", bySlot, bySlot.copyWith(Changes{.resource = QStringLiteral("other")}), false},
      {"slot connections: another slot", bySlot, bySlot.copyWith(Changes{.slot = ArmSlot::right}), false},
  };
  for (const Identity& row : identities) {
    EXPECT_EQ(WorkstationArmTask::sameJobContext(row.a, row.b), row.same) << row.name;
  }
}

TEST(WorkstationArmTask, ReplacementListenersReactToChangesThatReplaceTheArm) {
  using Changes = ArmConnection::Changes;
  struct Row {
    const char* name;
    ArmConnection task;
    // Gets the row's own connection as well, so one helper can build its entry for whichever arm
    // the row uses.
    std::function<void(ProviderContainer&, const ArmConnection&)> change;
    bool replaced;
  };
  const ArmConnection byId = armConnection(QStringLiteral("left_arm"), ArmSlot::left);
  const ArmConnection bySlot = armConnection(QString(), ArmSlot::left);
  const auto activeArmId = [](const char* id) {
    // A null `id` clears the active arm id, which is not the same as setting an empty one.
    return [id](ProviderContainer& c, const ArmConnection&) {
      c.notifier(core::activeArmIdProvider).set(id ? std::optional<QString>(QString::fromUtf8(id)) : std::nullopt);
    };
  };
  const auto activeSlot = [](ProviderContainer& c, const ArmConnection&) {
    // The tasks in the table all sit on the left slot, so right is a change for each of them.
    c.notifier(core::activeArmSlotProvider).set(ArmSlot::right);
  };
  const auto selected = [](std::optional<core::TextMap> map) {
    return [map](ProviderContainer& c, const ArmConnection&) { c.notifier(core::selectedRobotProvider).set(map); };
  };
  // Replaces the whole map by a single entry under the task's own arm id, with only the given
  // fields changed. The result is the same arm seen with, say, another runtime, not a second arm
  // next to it.
  const auto instance = [](Changes changes) {
    return [changes](ProviderContainer& c, const ArmConnection& task) {
      c.notifier(core::connectedArmInstancesProvider).set(core::ByArmId<ArmConnection>{}.with(task.armId, task.copyWith(changes)));
    };
  };
  // The same for tasks without an arm id, whose entry is found by slot in the other map.
  const auto slotEntry = [](Changes changes) {
    return [changes](ProviderContainer& c, const ArmConnection& task) {
      c.notifier(core::connectedArmsProvider).set(core::BySlot<ArmConnection>{}.with(task.slot, task.copyWith(changes)));
    };
  };
  // A change replaces the task when it points to a different arm or job context, or when the
  // selection is cleared. A missing map entry or a cleared active arm id does not, so a dropped
  // connection alone leaves the task in place. The same slot change gives both results: it is
  // ignored while an arm id is active and replaces a task that goes by slot.
  const Row rows[] = {
      {"another arm id becomes active", byId, activeArmId("right_arm"), true},
      {"the same arm id written again", byId, activeArmId("left_arm"), false},
      {"no active arm id", byId, activeArmId(nullptr), false},
      {"another slot while an arm id is active", byId, activeSlot, false},
      {"another arm id of the same serial selected", byId,
       selected(core::TextMap{{"serial", "SIMARM-A"}, {"arm_id", "right_arm"}}), true},
      {"a selection of the serial alone", byId, selected(core::TextMap{{"serial", "SIMARM-A"}}), false},
      {"the selection cleared", byId, selected(std::nullopt), true},
      {"the arm's entry with another runtime", byId, instance(Changes{.runtimeId = QStringLiteral("runtime-2")}), true},
      {"the arm's entry under another address", byId, instance(Changes{.ip = QStringLiteral("127.0.0.2")}), false},
      {"the arm gone from the map", byId,
       [](ProviderContainer& c, const ArmConnection&) { c.notifier(core::connectedArmInstancesProvider).set({}); }, false},
      {"another slot, no arm id active", bySlot, activeSlot, true},
      {"any arm id for a slot task", bySlot, activeArmId("left_arm"), true},
      {"the slot's entry with another epoch", bySlot, slotEntry(Changes{.stateEpoch = QStringLiteral("epoch-2")}), true},
      {"the slot's entry under another address", bySlot, slotEntry(Changes{.ip = QStringLiteral("127.0.0.2")}), false},
      {"the slot emptied", bySlot,
       [](ProviderContainer& c, const ArmConnection&) { c.notifier(core::connectedArmsProvider).set({}); }, false},
  };
  for (const Row& row : rows) {
    ProviderContainer container;
    // The arm is written before the listeners exist, so the count below holds only what
    // registration and the row's change cause.
    writeArm(container, row.task, nullptr, status(core::ArmConnectionPhase::operational),
             status(core::ArmConnectionPhase::operational), core::Pose{}, core::Pose{});
    // Built directly instead of captured, with a null coordinator and generation 0, since the rows
    // vary only selection and connection data.
    const auto task = std::make_shared<const WorkstationArmTask>(row.task, nullptr, 0);
    // A variable of its own, read by reference through the callback, so the test can take the task
    // away later without registering again.
    core::WorkstationArmTaskPtr current = task;
    int replaced = 0;
    // Declared after the container, `replaced` and `current`, and so destroyed before them: the
    // callbacks refer to those variables and must not outlive them.
    auto listeners = WorkstationArmTask::listenForReplacement(
        container, [&] { ++replaced; }, [&] { return current; });
    EXPECT_EQ(replaced, 0) << row.name << ": at registration";
    row.change(container, row.task);
    // Expects exactly one call, so a change reported twice fails as well.
    EXPECT_EQ(replaced, row.replaced ? 1 : 0) << row.name;

    // Without a current task nothing reacts.
    current = nullptr;
    replaced = 0;
    row.change(container, row.task);
    EXPECT_EQ(replaced, 0) << row.name << ": without a task";
  }
}

TEST(WorkstationArmTask, RobotBusyReadsFramesOfThisSessionOnly) {
  const ArmConnection c = armConnection(QStringLiteral("left_arm"), ArmSlot::left);
  // Serial, runtime, epoch and bridge equal those of `c`. If one of them drifted apart, the rows
  // without an override would no longer test a frame of this session.
  const Json idle = Json::parse(R"({"serial_number": "SIMARM-A", "runtime_id": "runtime-1", "state_epoch": "epoch-1",
      "bridge_connection_id": "bridge-1", "execution": {"stop_state": "CONFIRMED"},
      "operation": {"active": false, "active_operation": false,
                    "activity": {"active": false, "arm": {"active": false}, "end_effector": {"active": false}}}})");
  // Copies the idle frame and sets one value by its JSON pointer, leaving `idle` untouched for the
  // next row. Rows that need a second change merge it in with `patched`, which keeps the
  // neighbouring keys of the nested objects.
  const auto with = [&](const char* pointer, Json value) {
    Json frame = idle;
    frame[Json::json_pointer(pointer)] = std::move(value);
    return frame;
  };
  struct Row {
    const char* name;
    std::optional<Json> frame;
    std::optional<QString> statusStop;  // none: no session status
    bool busy;
  };
  // A frame counts only if its serial, runtime and epoch are those of the connection; otherwise
  // the session's stop state decides. A busy frame counts even from another bridge, but an idle
  // one overrules the status only from this bridge: with bridge-2 and status MOVING the robot is
  // busy, with bridge-1 it is not. Flags count only as the JSON value true, so the text "true",
  // the number 1 and values of the wrong shape are read as not active.
  const Row rows[] = {
      {"no frame, moving", std::nullopt, QStringLiteral("MOVING"), true},
      {"no frame, not stopped", std::nullopt, QStringLiteral("NOT_STOPPED"), true},
      {"no frame, unknown", std::nullopt, QStringLiteral("UNKNOWN"), false},
      {"no frame, no status", std::nullopt, std::nullopt, false},
      {"idle frame of this bridge over a moving status", idle, QStringLiteral("MOVING"), false},
      {"idle frame of another bridge: the status decides", with("/bridge_connection_id", "bridge-2"),
       QStringLiteral("MOVING"), true},
      {"operation active", with("/operation/active", true), std::nullopt, true},
      {"operation active as text", with("/operation/active", "true"), std::nullopt, false},
      {"operation active as 1", with("/operation/active", 1), std::nullopt, false},
      {"active operation", with("/operation/active_operation", true), std::nullopt, true},
      {"activity active", with("/operation/activity/active", true), std::nullopt, true},
      {"arm active", with("/operation/activity/arm/active", true), std::nullopt, true},
      {"end effector active", with("/operation/activity/end_effector/active", true), std::nullopt, true},
      {"activity a list", with("/operation/activity", Json::array({true})), std::nullopt, false},
      {"operation a list", with("/operation", Json::array({Json{{"active", true}}})), std::nullopt, false},
      {"moving frame", with("/execution/stop_state", "MOVING"), std::nullopt, true},
      {"moving frame of another bridge",
       patched(with("/bridge_connection_id", "bridge-2"), Json{{"execution", {{"stop_state", "MOVING"}}}}),
       std::nullopt, true},
      {"busy frame of another runtime",
       patched(with("/runtime_id", "runtime-2"), Json{{"operation", {{"active", true}}}}), QStringLiteral("UNKNOWN"),
       false},
      {"busy frame of another epoch", patched(with("/state_epoch", "epoch-2"), Json{{"operation", {{"active", true}}}}),
       QStringLiteral("UNKNOWN"), false},
      {"busy frame whose serial is a number",
       patched(with("/serial_number", 7), Json{{"operation", {{"active", true}}}}), std::nullopt, false},
      {"stop state not text", with("/execution/stop_state", Json::array({"MOVING"})), QStringLiteral("UNKNOWN"), false},
  };
  for (const Row& row : rows) {
    ProviderContainer container;
    // Stored under the arm id because `c` has one. Without a value the map gets no entry, which is
    // the case of a session with no status.
    if (row.statusStop) {
      container.notifier(core::armSessionStatusByArmIdProvider)
          .set(core::ByArmId<core::ArmSessionStatus>{}.with(c.armId, status(core::ArmConnectionPhase::operational, *row.statusStop)));
    }
    // Points into the row, which outlives the call; null stands for no frame received.
    const Json* frame = row.frame ? &*row.frame : nullptr;
    EXPECT_EQ(WorkstationArmTask::_robotBusy(ProviderReader::reading(container), c, frame), row.busy) << row.name;
  }
}

// ---- On the simulated controller ------------------------------------------------------------

class WorkstationArmTaskSimTest : public ::testing::Test, public live_sim::LiveSim {};

TEST_F(WorkstationArmTaskSimTest, ARuntimeRestartOrAFencedCoordinatorEndsTheTask) {
  connect(0);
  step(50ms);
  const ProviderReader ref = ProviderReader::reading(container);
  const core::WorkstationArmTaskPtr task = WorkstationArmTask::capture(ref);
  ASSERT_TRUE(task);
  EXPECT_TRUE(task->isCurrent(ref));
  EXPECT_EQ(task->coordinator, coordinator(0));

  // The controller restarts its runtime: the same coordinator object may survive, but its runtime
  // generation moved on.
  const core::ArmCommandCoordinatorPtr before = coordinator(0);
  sim->restartRuntime(0);
  // The restart reaches the client with a delay, so the expiry is waited for instead of checked at
  // once.
  ASSERT_TRUE(stepUntil([&] { return !task->isCurrent(ref); }, 2s));
  // `before` was taken ahead of the restart and still holds the old object, so its generation can
  // be compared with the one the task pinned even if the provider now gives another.
  EXPECT_NE(before->runtimeGeneration(), task->generation);

  // A task of the new runtime, then its coordinator fences its inputs for a stop.
  connect(0);
  step(50ms);
  // The expired task is not used again: after a restart a new one has to be captured.
  const core::WorkstationArmTaskPtr fresh = WorkstationArmTask::capture(ref);
  ASSERT_TRUE(fresh);
  // Started but not awaited, because the checks below need the stop to be still under way.
  Background<void> stop(fresh->coordinator->stopAndDisable());
  // No step is run in between, so the coordinator has to raise its fence as soon as the stop is
  // started.
  EXPECT_TRUE(fresh->coordinator->quiescing());
  EXPECT_FALSE(fresh->isCurrent(ref));
  // Capturing is refused as well, so no new job can pin the arm while it is stopping.
  EXPECT_FALSE(WorkstationArmTask::capture(ref));
  // Lets the stop run to its end before the fixture is taken down.
  finish(stop);
}

TEST_F(WorkstationArmTaskSimTest, RobotBusyFollowsTheArmsOwnFrames) {
  connect(0);
  step(50ms);
  const ProviderReader ref = ProviderReader::reading(container);
  const core::WorkstationArmTaskPtr task = WorkstationArmTask::capture(ref);
  ASSERT_TRUE(task);
  // The resting state has to be established first, or the wait for busy below could succeed
  // without any motion.
  EXPECT_FALSE(task->robotBusy(ref));
  // The static form goes by the current selection and needs no task; here both refer to the same
  // arm, so they have to agree throughout.
  EXPECT_FALSE(WorkstationArmTask::selectedRobotBusy(ref));

  // Runs in the background so the test can observe the arm during the move; awaiting it here would
  // miss the busy phase.
  Background<core::ArmCommandResult> move(task->coordinator->send(jointMove(0, 0.6, 0.3), live_sim::kOwner));
  ASSERT_TRUE(stepUntil([&] { return task->robotBusy(ref); }, 2s));
  EXPECT_TRUE(WorkstationArmTask::selectedRobotBusy(ref));
  finish(move);
  // The command's result and the frame that shows the arm at rest arrive separately, so idle is
  // waited for too.
  ASSERT_TRUE(stepUntil([&] { return !task->robotBusy(ref); }, 2s));
  EXPECT_FALSE(WorkstationArmTask::selectedRobotBusy(ref));
}

}  // namespace
}  // namespace workstation_jobs_test
