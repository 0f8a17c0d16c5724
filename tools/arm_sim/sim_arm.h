#pragma once

// One simulated arm of the controller: its runtime identity, joints and end effector moving in
// simulated time, the protocol-v3 session, operations with their lifecycle, and the state frame.
// Pure logic: the simulator feeds it requests and time and sends what it returns.

#include "core/utils/arm_geometry.h"

#include "platform/text/json.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace arm_sim {

using Json = platform::ordered_json;

struct ArmSpec {
  std::string serial;
  std::string armId;
  std::string role;  // "left" or "right"
  std::string model = "v4";
  std::string mount = "upright";
  std::string sdkSlot;  // "left" or "right"
  std::string displayName;
};

// Limits the arm advertises and applies.
struct MotionSettings {
  double maxJointVelocity = 1.2;      // rad/s at speed scale 1
  double maxJointAcceleration = 4.0;  // rad/s^2
  double gripperVelocity = 0.5;       // units/s
  double screwdriverAcceleration = 60.0;
  std::int64_t discreteTargetTtlNs = 1'000'000'000;
  std::int64_t streamTargetTtlNs = 250'000'000;
  std::int64_t anchorPeriodNs = 1'000'000'000;
  std::int64_t anchorValidNs = 3'000'000'000;
  std::int64_t holdSettleNs = 100'000'000;  // time an enable or torque change takes to confirm
};

// One native diagnostic of a controller layer, as "diagnostic_event" messages and the state
// frame's "diagnostics"/"controller_diagnostics" lists carry it.
struct SimDiagnostic {
  std::string layer = "driver_layer";  // "cmd_server", "motion_layer", "driver_layer", "com_layer"
  std::string severity = "error";      // "info", "warning", "error", "critical"
  std::string code = "DRIVER_STALE_COMMAND";
  std::optional<std::int64_t> canId;
  std::int64_t arg0 = 0;
  std::int64_t arg1 = 0;
  std::int64_t timestampUs = 0;  // 0: the time it is sent
  std::int64_t sequence = 0;     // 0: the arm's next diagnostic sequence number

  Json toJson() const;
};

// Terminal states of an operation.
inline bool isTerminalState(const std::string& state) {
  return state == "SUCCEEDED" || state == "CANCELED" || state == "FAILED" || state == "INTERRUPTED";
}

std::string randomHex(int bytes);

// A hand that guides an arm in gravity compensation: while a "start_gravity_compensation"
// operation runs, the joints follow the waypoints (six angles each, radians) one after another,
// all joints arriving together at `speed` rad/s for the joint with the longest way. At the last
// waypoint the hand rests, or with `loop` starts again at the first. The joint limits apply.
struct HandGuidance {
  std::vector<arm_geometry::JointVector> path;
  double speed = 0.5;
  bool loop = false;
};

class SimArm {
 public:
  enum class OpKind { Move, Hold, Gravity, Stream, Gripper, GripperTorque, Screwdriver };

  struct Operation {
    std::int64_t sequence = 0;
    std::string method;
    std::string resource;  // "arm" or "end_effector"
    OpKind kind = OpKind::Move;
    std::string state = "RUNNING";
    std::string reason;
    std::string sessionId;
    std::string requestId;            // "request_id" of the request that started it
    std::int64_t startedNs = 0;
    std::int64_t readyAtNs = 0;       // Hold and torque: when they confirm
    std::int64_t streamSeq = 0;       // Stream: last accepted sequence
    std::int64_t streamExpiresNs = 0;  // Stream: when its newest target lapses
  };

  struct Anchor {
    std::string id;
    std::int64_t deviceT = 0;
    std::int64_t validForNs = 0;
  };

  struct Session {
    std::string id;
    std::string secret;
    std::string owner;
    std::string runtimeId;
    std::int64_t lastRequestSeq = 0;
  };

  // Sends an asynchronous message ("operation_event", "time_anchor") to every bridge client.
  using EventSink = std::function<void(const Json&)>;

  SimArm(ArmSpec spec, int index, MotionSettings settings, bool startEnabled);

  const ArmSpec& spec() const { return spec_; }
  void setSpec(ArmSpec spec) { spec_ = std::move(spec); }
  int index() const { return index_; }
  const std::string& serial() const { return spec_.serial; }
  std::string resource() const { return spec_.armId; }
  const std::string& runtimeId() const { return runtimeId_; }
  const std::string& stateEpoch() const { return stateEpoch_; }
  std::int64_t stateSeq() const { return stateSeq_; }
  std::int64_t epochNumber() const { return epochNumber_; }
  const MotionSettings& settings() const { return settings_; }
  void setEventSink(EventSink sink) { events_ = std::move(sink); }

  // Runtime processes: started by selection, stopped by a shutdown.
  bool runtimeRunning() const { return runtimeRunning_; }
  void startRuntime(std::int64_t nowNs);
  void stopRuntime(std::int64_t nowNs);
  // New runtime id and state epoch; sessions and operations of the old runtime are gone.
  void restartRuntime(std::int64_t nowNs);
  Json runtimeStates() const;

  // Advances the simulation by dtNs ending at nowNs.
  void step(std::int64_t nowNs, std::int64_t dtNs);

  // Bridge protocol.
  Json sessionHello(const std::string& connectionId, std::int64_t nowNs) const;
  Json handleSessionOpen(const Json& request, std::int64_t nowNs);
  Json handleResume(const Json& request, std::int64_t nowNs);
  Json handleApiRequest(const Json& request, std::int64_t nowNs);
  // The inner "full_arm_state" frame published at `nowNs`; increments the state sequence.
  Json nextStateFrame(const std::string& connectionId, std::int64_t nowNs);
  Json timeAnchorJson() const;
  const Anchor& currentAnchor() const { return anchors_.back(); }

  // Fault injection and inspection.
  // Driver fault bits: `flags` are the bits the driver asserts from now on (0: none). Every
  // asserted bit stays latched until "recover_fault" is accepted; the latch keeps its first
  // cause's reason, runtime and time. Asserting a bit stops the arm and the end effector.
  void setFaultFlags(std::int64_t flags, const std::string& reason, std::int64_t nowNs);
  std::int64_t faultFlags() const { return latchedFaultFlags_; }
  std::int64_t activeFaultFlags() const { return activeFaultFlags_; }
  // Joint feedback that stops arriving (stale) or that a joint marks invalid: the arm reports
  // itself not operational, stops what moves and refuses new motion until the feedback is back.
  void setFeedbackStale(bool stale, std::int64_t nowNs);
  void setJointValid(int joint, bool valid);  // joint 1..6
  // State frames that lack the last joint.
  void setStateIncomplete(bool incomplete) { stateIncomplete_ = incomplete; }
  // The arm never reports its stop as confirmed ("STOPPING" where it would read "CONFIRMED").
  void setStopNeverConfirms(bool on) { stopNeverConfirms_ = on; }
  // The joints move this many times slower than their limits allow (1: full speed; below 1 counts as 1).
  void setMotionSlowdown(double factor) { motionSlowdown_ = factor > 1.0 ? factor : 1.0; }
  void setRecoveryNeverClears(bool on) { recoveryNeverClears_ = on; }
  bool recoveryNeverClears() const { return recoveryNeverClears_; }
  // A joint (1..6, or 0 for the end effector) that "disable" leaves enabled.
  void setJointStuckEnabled(int joint, bool stuck);
  // What the state frames carry as "diagnostics" and "controller_diagnostics".
  void setFrameDiagnostics(const std::vector<SimDiagnostic>& diagnostics,
                           const std::vector<SimDiagnostic>& controllerDiagnostics, std::int64_t nowNs);
  // Fills in the time and sequence of a diagnostic that has none.
  SimDiagnostic stampDiagnostic(SimDiagnostic diagnostic, std::int64_t nowNs);
  void setJointEnabled(int joint, bool enabled);  // joint 1..6
  // Hand guidance for the gravity operations from now on (none: the arm stands still in them).
  // A new guidance starts at its first waypoint.
  void setHandGuidance(std::optional<HandGuidance> guidance);
  // The hand moves the joints now: guidance is set, a gravity operation runs and the hand has not
  // come to rest at the end of its path.
  bool handGuiding() const;
  bool jointEnabled(int joint) const { return enabled_[joint - 1]; }
  std::string enabledState() const;
  std::string stopState() const;
  arm_geometry::JointVector jointPositions() const { return q_; }
  // What runs on the arm now (a move, the hold, gravity compensation, a target stream), or none.
  const Operation* armOperation() const { return activeOperation("arm"); }
  // The newest operation on the arm, ended or not, or none.
  const Operation* lastArmOperation() const;
  void setJointPositions(const arm_geometry::JointVector& q);
  Json eefPoseJson() const;
  const Operation* operation(std::int64_t sequence) const;
  const std::optional<Session>& session() const { return session_; }

  // End-effector configuration kept by the controller for this arm.
  const Json& endEffectorConfig() const { return eeConfig_; }
  void setEndEffectorConfig(const Json& config);

  // Initial pose advertised in the hello; a saved pose applies after the next runtime start.
  void saveInitialPose(const std::vector<double>& q) { pendingInitialPose_ = q; }
  // Selecting the arm again also applies a saved pose (to the next hello).
  void applyPendingInitialPose() {
    if (!pendingInitialPose_.empty()) initialPose_ = pendingInitialPose_;
    pendingInitialPose_.clear();
  }
  const std::vector<double>& initialPose() const { return initialPose_; }

 private:
  Json reply(const Json& request, const char* kind, const std::string& result) const;
  Json rejectReply(const Json& request, const char* kind, const std::string& reason) const;
  Json operationIdJson(std::int64_t sequence) const;
  Json operationSnapshot(const Json& operationIdValue) const;
  Json statusJson() const;
  std::optional<std::int64_t> parseOwnOperationId(const Json& value) const;
  std::optional<std::string> notOperationalReason() const;
  bool allJointsValid() const;
  bool feedbackUsable() const;
  void stopEverything(const std::string& state, const std::string& reason);
  Json dispatchMethod(const std::string& method, const Json& request, const Json& params, std::int64_t nowNs);
  std::optional<std::string> checkAnchor(const Json& request, const std::string& method, std::int64_t nowNs) const;
  std::optional<std::string> resolveTarget(const Json& target, const Json& requirements,
                                           arm_geometry::JointVector& out) const;
  std::optional<std::string> checkRequirements(const Json& requirements, int& mode, double& speedScale) const;
  std::optional<std::string> checkTfLimits(const Json& params) const;
  Operation& addOperation(const std::string& method, OpKind kind, const std::string& resource, std::int64_t nowNs);
  void finishOperation(Operation& op, const std::string& state, const std::string& reason);
  Operation* activeOperation(const std::string& resource);
  const Operation* activeOperation(const std::string& resource) const;
  bool armMoving() const;
  bool allEnabled() const;
  bool anyEnabled() const;
  void clearMotion();
  void rotateAnchor(std::int64_t nowNs);
  void stepJoints(double dt);
  void stepHandGuidance(double dt);
  bool gravityRunning() const;
  void stepEndEffector(double dt);
  std::string eeType() const;
  void remember(const std::string& requestId, const Json& reply);

  ArmSpec spec_;
  int index_;
  MotionSettings settings_;
  bool startEnabled_;
  const arm_geometry::ArmGeometry& geometry_;

  bool runtimeRunning_ = false;
  std::string runtimeId_;
  std::string stateEpoch_;
  std::int64_t epochNumber_ = 0;
  std::int64_t stateSeq_ = 0;
  std::int64_t nextOpSequence_ = 1;
  std::deque<Anchor> anchors_;
  std::int64_t nextAnchorAt_ = 0;

  arm_geometry::JointVector q_ = arm_geometry::JointVector::Zero();
  arm_geometry::JointVector qd_ = arm_geometry::JointVector::Zero();
  std::optional<arm_geometry::JointVector> target_;
  double speedScale_ = 1.0;
  double motionSlowdown_ = 1.0;
  bool enabled_[arm_geometry::kJointCount] = {false, false, false, false, false, false};
  int controlMode_ = 1;

  Json eeConfig_;
  double eePos_ = 0.0;
  double eeVel_ = 0.0;
  double eeTorque_ = 0.0;
  bool eeEnabled_ = false;
  std::optional<double> eeTarget_;
  double eeTargetVel_ = 0.0;
  bool eeSpinning_ = false;      // custom end effector in velocity mode ("set_screwdriver")
  bool eeAtStrokeEnd_ = false;   // ... and it ran into an end of its stroke
  std::string dispatchRequestId_;  // "request_id" of the request being dispatched

  std::int64_t activeFaultFlags_ = 0;
  std::int64_t latchedFaultFlags_ = 0;
  std::string faultReason_;
  std::string faultRuntimeId_;
  std::int64_t faultCapturedNs_ = 0;
  bool feedbackStale_ = false;
  std::int64_t staleSinceNs_ = 0;
  bool jointValid_[arm_geometry::kJointCount] = {true, true, true, true, true, true};
  bool stateIncomplete_ = false;
  bool stopNeverConfirms_ = false;
  bool recoveryNeverClears_ = false;
  bool stuckEnabled_[arm_geometry::kJointCount + 1] = {false, false, false, false, false, false, false};  // [0]: end effector
  Json frameDiagnostics_ = Json::array();
  Json controllerDiagnostics_ = Json::array();
  std::int64_t nextDiagnosticSequence_ = 1;

  std::optional<HandGuidance> guidance_;
  std::size_t guidanceNext_ = 0;  // the waypoint the hand moves to
  bool guidedLastStep_ = false;

  std::optional<Session> session_;
  std::map<std::int64_t, Operation> operations_;
  std::vector<std::pair<std::string, Json>> outcomes_;  // request id -> reply, oldest first

  std::vector<double> initialPose_;
  std::vector<double> pendingInitialPose_;
  EventSink events_;
};

}  // namespace arm_sim
