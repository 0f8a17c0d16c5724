/*
 * Simulates one arm that is driven by JSON requests and by a clock the caller passes in as
 * nanoseconds. A request passes the runtime, session, sequence and anchor checks, then the
 * dispatcher, which sets targets and enters a numbered operation in a table. step() later moves
 * joints and end effector towards those targets and ends the operations that have arrived, expired
 * or failed. State frames and status replies are built from the same fields. The runtime has to be
 * started first, and each restart takes a new runtime id, which invalidates earlier sessions,
 * operation ids and anchors.
 */
#include "tools/arm_sim/sim_arm.h"

#include <QRandomGenerator>

#include <algorithm>
#include <cmath>
#include <limits>

namespace arm_sim {

namespace {

constexpr const char* kTfLimitsContract = "kestrix.tf_limits.v1";
constexpr const char* kEefName = "tool0";
// Bounds the operation table; addOperation makes room before it inserts.
constexpr int kMaxOperations = 256;
constexpr std::size_t kMaxOutcomes = 256;
// Paired by index with kCartesianLimits below. Both are walked with a fixed count of 6, so a new
// key needs a bound at the same place and a change to those loops.
const char* const kTfLimitKeys[] = {"max_vel", "max_acc", "max_jerk", "max_omega", "max_alpha", "max_beta"};
const double kCartesianLimits[] = {0.5, 2.0, 10.0, 1.5, 6.0, 30.0};

// The type is tested first because get<double>() throws on text or null. Callers pass a null Json
// for a missing key and get false, so they need no separate test for presence.
bool isFiniteNumber(const Json& v) { return v.is_number() && std::isfinite(v.get<double>()); }

// A command that switches a motor off: only the end-effector commands that take "enable" can.
// Such a command needs no time anchor and passes the fault and feedback gates.
bool switchesOff(const std::string& method, const Json& params) {
  // Nothing but a real boolean false counts as switching off. A missing "enable", or 0 in its
  // place, leaves the command subject to all the gates for motion.
  if (method != "set_gripper_torque" && method != "set_screwdriver") return false;
  const auto it = params.find("enable");
  return it != params.end() && it->is_boolean() && !it->get<bool>();
}

// Tells which requests must carry a current anchor and a lifetime, so that a delayed motion
// command is refused instead of carried out late. Switching off is excused, because a client with
// an expired anchor must still be able to stop a motor.
bool isAnchoredMethod(const std::string& method, const Json& params) {
  static const char* const anchored[] = {"move_once",   "start_stream",       "stream_update",
                                         "enable_hold", "start_gravity_compensation", "set_gripper",
                                         "set_gripper_torque", "set_screwdriver"};
  for (const char* m : anchored) {
    if (method == m) return !switchesOff(method, params);
  }
  return false;
}

// Used for stream deadlines. A plain sum that overflows is undefined and could wrap to a time in
// the past, ending the stream at once; this one stays at the largest value. Two numbers overflow
// only when they share a sign, so the sign of `b` tells which end was passed.
std::int64_t saturatingAdd(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_add_overflow(a, b, &out)) return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  return out;
}

// Joint motion limits of "enable_hold" and "start_gravity_compensation": each present, non-null
// value must be a finite number above 0 and at most its bound.
bool holdLimitsValid(const Json& params) {
  // The bounds themselves are allowed: a max_vel of 40 passes and 40.1 is refused.
  static const std::pair<const char*, double> bounds[] = {{"max_vel", 40.0}, {"max_acc", 160.0}, {"max_jerk", 200.0}};
  for (const auto& [key, bound] : bounds) {
    const auto it = params.find(key);
    if (it == params.end() || it->is_null()) continue;
    if (!it->is_number() || !std::isfinite(it->get<double>()) || it->get<double>() <= 0.0 || it->get<double>() > bound) {
      return false;
    }
  }
  return true;
}

// Holds the same eight names as isAnchoredMethod but without the switch-off exception, which
// dispatchMethod applies itself. A new motion command belongs in both lists.
bool isPhysicalMethod(const std::string& method) {
  static const char* const physical[] = {"move_once",          "enable_hold",  "start_gravity_compensation",
                                         "set_gripper_torque", "set_gripper",  "set_screwdriver",
                                         "start_stream",       "stream_update"};
  for (const char* m : physical) {
    if (method == m) return true;
  }
  return false;
}

// A missing key and a value that is not a string both read as empty. Comparing the result with a
// non-empty id therefore refuses both without a further test.
std::string textOf(const Json& obj, const char* key) {
  const auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// Each byte gives two digits, high half first, so 0xA7 becomes "a7" and randomHex(16) has 32
// characters. The system generator needs no seed, so two simulators started together do not share
// ids.
std::string randomHex(int bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(static_cast<std::size_t>(bytes) * 2);
  for (int i = 0; i < bytes; ++i) {
    const quint32 b = QRandomGenerator::system()->bounded(256u);
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0xF]);
  }
  return out;
}

// An absent CAN id is written as null, so the key is there in either case.
Json SimDiagnostic::toJson() const {
  return Json{{"layer", layer},         {"severity", severity}, {"code", code},
              {"can_id", canId ? Json(*canId) : Json(nullptr)},
              {"arg0", arg0},           {"arg1", arg1},         {"timestamp_us", timestampUs},
              {"sequence", sequence}};
}

SimArm::SimArm(ArmSpec spec, int index, MotionSettings settings, bool startEnabled)
    : spec_(std::move(spec)),
      index_(index),
      settings_(settings),
      startEnabled_(startEnabled),
      geometry_(arm_geometry::defaultArmGeometry()) {
  // One angle in radians per joint. The arm starts in this pose, and sessionHello reports it.
  initialPose_ = {0.0, -0.4, 0.8, 0.0, -0.4, 0.0};
  for (int i = 0; i < arm_geometry::kJointCount; ++i) q_[i] = initialPose_[static_cast<std::size_t>(i)];
  eeConfig_ = Json{{"type", "gripper"}, {"gripper_model", "standardParallel"}, {"ff_kp", "4"}};
  eePos_ = 0.01;
  runtimeId_ = randomHex(16);
  stateEpoch_ = randomHex(8);
  // The list must hold an anchor from the start: reply() reads anchors_.back() even when it
  // refuses a request because the runtime is not running.
  anchors_.push_back({randomHex(8), 0, settings_.anchorValidNs});
}

// ---------------------------------------------------------------------------------------------
// Runtime lifecycle

void SimArm::startRuntime(std::int64_t nowNs) {
  // A second start changes nothing, so the ids, the session and the operations of a running
  // runtime survive it.
  if (runtimeRunning_) return;
  runtimeRunning_ = true;
  restartRuntime(nowNs);
}

// Ends what is running and reports it while the runtime id is still the one the clients know. The
// ids and anchors stay in place, since refusals sent while stopped still quote them; the next
// start replaces them.
void SimArm::stopRuntime(std::int64_t nowNs) {
  if (!runtimeRunning_) return;
  for (auto& [seq, op] : operations_) {
    if (!isTerminalState(op.state)) finishOperation(op, "INTERRUPTED", "runtime_stopped");
  }
  clearMotion();
  // Joints stop dead and lose power here instead of braking, because step() does nothing once the
  // runtime is stopped.
  for (bool& e : enabled_) e = false;
  eeEnabled_ = false;
  eeVel_ = 0.0;
  session_.reset();
  runtimeRunning_ = false;
  (void)nowNs;
}

// Gives the arm a new identity and an empty table. Operations still running are dropped without an
// event; stopRuntime is the path that reports them. The joint and end-effector positions stay, so
// the arm wakes up where it stood.
void SimArm::restartRuntime(std::int64_t nowNs) {
  runtimeId_ = randomHex(16);
  stateEpoch_ = randomHex(8);
  ++epochNumber_;
  stateSeq_ = 0;
  // Counting starts at 1 again. An old id cannot be taken for a new one, because
  // parseOwnOperationId also compares the runtime id.
  nextOpSequence_ = 1;
  operations_.clear();
  outcomes_.clear();
  session_.reset();
  clearMotion();
  eeTarget_.reset();
  eeSpinning_ = false;
  eeVel_ = 0.0;
  eeTargetVel_ = 0.0;
  for (bool& e : enabled_) e = startEnabled_;
  // Without an end effector there is no motor to enable, whatever the start option says.
  eeEnabled_ = startEnabled_ && eeType() != "none";
  controlMode_ = 1;
  // A newly saved initial pose takes effect at a restart. It changes the pose that sessionHello
  // reports and does not move the joints.
  if (!pendingInitialPose_.empty()) {
    initialPose_ = pendingInitialPose_;
    pendingInitialPose_.clear();
  }
  // Dropping the old anchors makes commands stamped for the previous runtime fail with
  // time_anchor_not_current.
  anchors_.clear();
  anchors_.push_back({randomHex(8), nowNs, settings_.anchorValidNs});
  nextAnchorAt_ = nowNs + settings_.anchorPeriodNs;
  // The new runtime starts with a clean latch; bits the driver still asserts latch again.
  latchedFaultFlags_ = activeFaultFlags_;
  // A fault that is still asserted counts as captured by the new runtime at this time. Its reason
  // text is kept as long as some bit stays latched.
  faultRuntimeId_ = runtimeId_;
  faultCapturedNs_ = nowNs;
  if (latchedFaultFlags_ == 0) faultReason_.clear();
}

Json SimArm::runtimeStates() const {
  const char* state = runtimeRunning_ ? "RUNNING" : "STOPPED";
  return Json{{"arm_runtime", state}, {"bridge", state}};
}

void SimArm::rotateAnchor(std::int64_t nowNs) {
  // The newest anchor goes to the back, the place that replies and state frames read. Up to eight
  // are kept, so a command stamped just before a change still finds its anchor, as long as that
  // has not expired.
  anchors_.push_back({randomHex(8), nowNs, settings_.anchorValidNs});
  while (anchors_.size() > 8) anchors_.pop_front();
  // Counted from now and not from the missed due time, so a late step yields one anchor and not a
  // burst to catch up.
  nextAnchorAt_ = nowNs + settings_.anchorPeriodNs;
  if (events_) events_(Json{{"type", "time_anchor"}, {"kind", "time_anchor"}, {"time_anchor", timeAnchorJson()}});
}

Json SimArm::timeAnchorJson() const {
  const Anchor& a = anchors_.back();
  return Json{{"anchor_id", a.id}, {"device_t_anchor", a.deviceT}, {"valid_for_ns", a.validForNs}};
}

// ---------------------------------------------------------------------------------------------
// Simulation

void SimArm::step(std::int64_t nowNs, std::int64_t dtNs) {
  // While stopped, nothing moves and anchors do not rotate either.
  if (!runtimeRunning_) return;
  if (nowNs >= nextAnchorAt_) rotateAnchor(nowNs);
  // Nanoseconds to seconds: a step of 20000000 gives 0.02.
  const double dt = static_cast<double>(dtNs) * 1e-9;
  // A guiding hand replaces the joint drive for the whole step; running both would move the joints
  // twice.
  if (handGuiding()) {
    stepHandGuidance(dt);
    guidedLastStep_ = true;
  } else {
    // The hand lets go (its path ended, or gravity compensation did): the joints stand.
    if (guidedLastStep_) qd_ = arm_geometry::JointVector::Zero();
    guidedLastStep_ = false;
    stepJoints(dt);
  }
  stepEndEffector(dt);
  // Runs after the motion, so an operation ends in the same step in which its target is reached.
  // finishOperation calls the event handler from inside this loop, so that handler must not remove
  // entries from the table, as a restart would.
  for (auto& [seq, op] : operations_) {
    if (isTerminalState(op.state)) continue;
    switch (op.kind) {
      case OpKind::Move:
        // The tight 1e-9 works because stepJoints sets an arriving joint exactly onto its target.
        // The move waits for all joints, so one that is switched off on the way keeps it active.
        if (!target_ || (!armMoving() && (q_ - *target_).cwiseAbs().maxCoeff() < 1e-9)) {
          target_.reset();
          finishOperation(op, "SUCCEEDED", "");
        }
        break;
      case OpKind::Hold:
        // Needs both: the settle time has passed and the joints have braked to a standstill.
        if (nowNs >= op.readyAtNs && !armMoving()) finishOperation(op, "SUCCEEDED", "");
        break;
      // Has no end of its own. It runs until another hold replaces it, it is cancelled, or the arm
      // is disabled, stopped or faulted.
      case OpKind::Gravity:
        break;
      case OpKind::Stream:
        // No fresh target within its lifetime: stop where the arm is and end the stream.
        if (nowNs >= op.streamExpiresNs) {
          // Only the target goes; the joints then brake within their acceleration limit over the
          // next steps.
          target_.reset();
          finishOperation(op, "INTERRUPTED", "REFERENCE_EXPIRED");
        }
        break;
      case OpKind::Gripper:
        // Comparing doubles for equality holds here, because stepEndEffector assigns the target
        // value itself on arrival and sets the speed to exactly zero.
        if (!eeTarget_ || (eeVel_ == 0.0 && eePos_ == *eeTarget_)) {
          eeTarget_.reset();
          finishOperation(op, "SUCCEEDED", "");
        }
        break;
      case OpKind::GripperTorque:
        if (nowNs >= op.readyAtNs) finishOperation(op, "SUCCEEDED", "");
        break;
      case OpKind::Screwdriver:
        if (eeSpinning_) {
          // A custom end effector turns until stopped; an end of its stroke aborts it.
          if (eeAtStrokeEnd_) {
            eeSpinning_ = false;
            eeVel_ = 0.0;
            finishOperation(op, "FAILED", "custom_end_effector_limit");
          }
          break;
        }
        // The operation succeeds once the commanded speed is reached, and the screwdriver goes on
        // turning after that.
        if (std::abs(eeVel_ - eeTargetVel_) < 1e-9) {
          // dispatchMethod left "disable" in the reason as a mark. The motor is switched off after
          // the speed has come down to zero, and the mark must be read before finishOperation
          // clears the reason.
          if (eeTargetVel_ == 0.0 && op.reason == "disable") eeEnabled_ = false;
          finishOperation(op, "SUCCEEDED", "");
        }
        break;
    }
  }
}

// A new path begins at its first waypoint, and an empty optional ends the guidance. Setting it
// moves nothing by itself; the arm follows once gravity compensation runs.
void SimArm::setHandGuidance(std::optional<HandGuidance> guidance) {
  guidance_ = std::move(guidance);
  guidanceNext_ = 0;
}

bool SimArm::gravityRunning() const {
  const Operation* op = activeOperation("arm");
  return op != nullptr && op->kind == OpKind::Gravity;
}

bool SimArm::handGuiding() const {
  // The tests go from left to right, so the path is not touched without guidance. A path that ran
  // out leaves guidanceNext_ at its size, which ends the guiding.
  return guidance_ && !guidance_->path.empty() && guidanceNext_ < guidance_->path.size() && gravityRunning();
}

// Moves along the waypoints by a budget in radians, measured on the joint with the longest way. At
// 0.5 rad/s and 0.02 s the budget is 0.01; if the next waypoint is 0.004 away, the other 0.006 go
// towards the one after it, so the speed holds across waypoints.
void SimArm::stepHandGuidance(double dt) {
  const arm_geometry::JointVector before = q_;
  double budget = guidance_->speed * dt;
  while (budget > 0.0 && guidanceNext_ < guidance_->path.size()) {
    arm_geometry::JointVector goal = guidance_->path[guidanceNext_];
    for (int i = 0; i < arm_geometry::kJointCount; ++i) {
      // Pulls each waypoint into the joint's range, so guiding cannot push a joint past its
      // limits.
      goal[i] = std::clamp(goal[i], geometry_.joints[static_cast<std::size_t>(i)].minRad,
                           geometry_.joints[static_cast<std::size_t>(i)].maxRad);
    }
    const arm_geometry::JointVector way = goal - q_;
    const double longest = way.cwiseAbs().maxCoeff();
    if (longest <= budget) {
      q_ = goal;
      budget -= longest;
      ++guidanceNext_;
      if (guidanceNext_ == guidance_->path.size() && guidance_->loop) guidanceNext_ = 0;
      // A looping path with a single waypoint that is already reached uses up no budget, so the
      // loop would never end without this.
      if (longest == 0.0 && guidance_->path.size() == 1) break;
    } else {
      // All joints cover the same fraction of their way, so they arrive together. With 0.01 of
      // budget and 0.04 to go, each moves by a quarter.
      q_ += way * (budget / longest);
      budget = 0.0;
    }
  }
  // Derived from the distance really covered, so the frames show a speed that fits the positions.
  // A step of zero length gives zero instead of a division by zero.
  qd_ = dt > 0.0 ? arm_geometry::JointVector((q_ - before) / dt) : arm_geometry::JointVector::Zero();
}

// Drives each joint on its own towards the target with limited speed and acceleration, or brakes
// it to a stop when there is no target.
void SimArm::stepJoints(double dt) {
  const double amax = settings_.maxJointAcceleration;
  // The request's speed scale lowers the speed limit and motionSlowdown_ divides it: a slowdown of
  // 2 halves the speed. The acceleration limit is not affected, and the divisor must not be zero.
  const double vmax = settings_.maxJointVelocity * speedScale_ / motionSlowdown_;
  for (int i = 0; i < arm_geometry::kJointCount; ++i) {
    if (!enabled_[i]) {
      // A joint without power stops at once, without braking, and keeps its position.
      qd_[i] = 0.0;
      continue;
    }
    double vdes = 0.0;
    if (target_) {
      const double err = (*target_)[i] - q_[i];
      // sqrt(2 * a * d) is the highest speed from which the joint can still stop within the
      // remaining way. With 8 rad/s² and 0.25 rad to go that is 2 rad/s, so the speed falls off by
      // itself near the target. copysign adds the direction.
      vdes = std::copysign(std::min(vmax, std::sqrt(2.0 * amax * std::abs(err))), err);
    }
    // Limits the change of speed within one step, which gives the ramp at the start and also a
    // smooth turn when a new target replaces the old one.
    const double dv = std::clamp(vdes - qd_[i], -amax * dt, amax * dt);
    qd_[i] += dv;
    q_[i] += qd_[i] * dt;
    q_[i] = std::clamp(q_[i], geometry_.joints[static_cast<std::size_t>(i)].minRad,
                       geometry_.joints[static_cast<std::size_t>(i)].maxRad);
    if (target_) {
      // Close and slow enough counts as arrived. The joint is put exactly on the target, since
      // small steps could otherwise swing around it and the move would not end.
      if (std::abs((*target_)[i] - q_[i]) < 1e-4 && std::abs(qd_[i]) < 0.05) {
        q_[i] = (*target_)[i];
        qd_[i] = 0.0;
      }
    } else if (std::abs(qd_[i]) <= amax * dt) {
      // Braking has to end in an exact zero, because armMoving() tests for any speed above zero.
      qd_[i] = 0.0;
    }
  }
}

// Moves the end effector in one of three ways: a screwdriver ramps its speed, a custom one in
// velocity mode turns at a fixed speed between the ends of its stroke, and the rest travels to a
// position target at constant speed.
void SimArm::stepEndEffector(double dt) {
  const std::string type = eeType();
  if (type == "screwdriver") {
    // Without power the wanted speed is zero, so the screwdriver runs down along the same ramp as
    // a commanded stop.
    const double target = eeEnabled_ ? eeTargetVel_ : 0.0;
    const double dv = std::clamp(target - eeVel_, -settings_.screwdriverAcceleration * dt,
                                 settings_.screwdriverAcceleration * dt);
    eeVel_ += dv;
    eePos_ += eeVel_ * dt;
    // A made-up load that grows with the speed: 20 gives 1.0.
    eeTorque_ = eeEnabled_ ? 0.05 * eeVel_ : 0.0;
    return;
  }
  if (type == "custom" && eeSpinning_) {
    // The velocity mode has no ramp; the target speed applies from the first step.
    eeVel_ = eeEnabled_ && !eeAtStrokeEnd_ ? eeTargetVel_ : 0.0;
    double next = eePos_ + eeVel_ * dt;
    const Json lo = eeConfig_.value("stroke_min", Json());
    const Json hi = eeConfig_.value("stroke_max", Json());
    // The stroke is limited when both ends are given as numbers. If either is missing, it turns
    // without a limit.
    if (isFiniteNumber(lo) && isFiniteNumber(hi)) {
      // Moving outwards past an end of the stroke stops there.
      const bool low = eeVel_ < 0.0 && next < lo.get<double>();
      const bool high = eeVel_ > 0.0 && next > hi.get<double>();
      if (low || high) {
        // A position already beyond an end stays where it is instead of jumping back. With a lower
        // end of 0 and a position of -0.1, turning further down stops at -0.1; coming from 0.005
        // it stops at 0.
        next = low ? std::min(eePos_, lo.get<double>()) : std::max(eePos_, hi.get<double>());
        eeVel_ = 0.0;
        // step() reads this flag right after the motion and fails the operation.
        eeAtStrokeEnd_ = true;
      }
    }
    eePos_ = next;
    return;
  }
  // Outside the velocity mode the flag has no meaning, so it is cleared for the next run.
  eeAtStrokeEnd_ = false;
  if (!eeEnabled_ || !eeTarget_) {
    eeVel_ = 0.0;
    return;
  }
  const double err = *eeTarget_ - eePos_;
  const double stepSize = eeTargetVel_ * dt;
  // The last piece is covered in one go, which avoids overshoot and lands exactly on the target.
  // At speed 0.5 and 0.02 s, any remainder up to 0.01 is taken at once.
  if (std::abs(err) <= stepSize) {
    eePos_ = *eeTarget_;
    eeVel_ = 0.0;
  } else {
    eePos_ += std::copysign(stepSize, err);
    eeVel_ = std::copysign(eeTargetVel_, err);
  }
}

bool SimArm::armMoving() const { return qd_.cwiseAbs().maxCoeff() > 0.0; }

bool SimArm::allEnabled() const {
  return std::all_of(std::begin(enabled_), std::end(enabled_), [](bool e) { return e; });
}

bool SimArm::anyEnabled() const {
  return std::any_of(std::begin(enabled_), std::end(enabled_), [](bool e) { return e; });
}

// Stops the joints dead. Code that wants them to brake instead resets target_ alone and leaves the
// speed to stepJoints.
void SimArm::clearMotion() {
  target_.reset();
  qd_.setZero();
}

std::string SimArm::enabledState() const {
  if (allEnabled()) return "ALL_ENABLED";
  if (!anyEnabled()) return "DISABLED";
  return "MIXED";
}

// Whether the arm stands still. The end effector has no part in it: a screwdriver may keep
// turning after its operation has ended, and only "disable" (or switching it off) stops it.
std::string SimArm::stopState() const {
  // With stopNeverConfirms_ set, an arm at rest goes on reporting STOPPING, which imitates a
  // controller that cannot confirm the stop.
  if (!armMoving()) return stopNeverConfirms_ ? "STOPPING" : "CONFIRMED";
  // Motion without an active operation is the braking after a cancel or an expiry, so it counts as
  // stopping.
  return activeOperation("arm") != nullptr ? "MOVING" : "STOPPING";
}

// A configuration without a textual type counts as having no end effector.
std::string SimArm::eeType() const {
  const auto it = eeConfig_.find("type");
  return it != eeConfig_.end() && it->is_string() ? it->get<std::string>() : std::string("none");
}

// Replaces the configuration as a whole and drops motion that was meant for the previous one. The
// position stays, and so does the enable state unless the new type is "none".
void SimArm::setEndEffectorConfig(const Json& config) {
  eeConfig_ = config;
  eeTarget_.reset();
  eeSpinning_ = false;
  eeVel_ = 0.0;
  eeTorque_ = 0.0;
  if (eeType() == "none") eeEnabled_ = false;
}

// Ends every running operation with the given state and takes away all targets. Motors keep their
// power and the session stays open. The end effector's speed is not cleared here, so a turning
// screwdriver runs down over the next steps.
void SimArm::stopEverything(const std::string& state, const std::string& reason) {
  for (auto& [seq, op] : operations_) {
    if (!isTerminalState(op.state)) finishOperation(op, state, reason);
  }
  clearMotion();
  eeTarget_.reset();
  eeSpinning_ = false;
  eeTargetVel_ = 0.0;
}

void SimArm::setFaultFlags(std::int64_t flags, const std::string& reason, std::int64_t nowNs) {
  // The active bits follow the driver and may fall again, while the latched bits collect. Flags 1
  // and then 4 leave 4 active and 5 latched.
  activeFaultFlags_ = flags;
  if (flags == 0) return;  // the latch stays until "recover_fault"
  // The first fault sets reason, runtime and time. Bits that follow join the latch without
  // changing them, so the reported cause stays the original one.
  if (latchedFaultFlags_ == 0) {
    faultReason_ = reason;
    faultRuntimeId_ = runtimeId_;
    faultCapturedNs_ = nowNs;
  }
  latchedFaultFlags_ |= flags;
  // A driver fault stops the arm where it stands and brings the end effector to rest.
  stopEverything("FAILED", faultReason_);
}

void SimArm::setFeedbackStale(bool stale, std::int64_t nowNs) {
  // Taken at the change from fresh to stale only, so repeated calls do not reset the age that the
  // frames report.
  if (stale && !feedbackStale_) staleSinceNs_ = nowNs;
  feedbackStale_ = stale;
  // Operations fail when the feedback goes stale and are not resumed when it returns; a client has
  // to send a new command.
  if (stale) stopEverything("FAILED", "feedback_stale");
}

void SimArm::setJointValid(int joint, bool valid) {
  // Joints are counted from 1 as CAN ids are, and a number outside the range is ignored.
  if (joint < 1 || joint > arm_geometry::kJointCount) return;
  jointValid_[joint - 1] = valid;
  if (!valid) stopEverything("FAILED", "feedback_unavailable");
}

void SimArm::setJointStuckEnabled(int joint, bool stuck) {
  // Index 0 is the end effector and 1 upwards the joints, so 0 is allowed here, unlike in
  // setJointValid. "disable" leaves a stuck motor on if it was on.
  if (joint < 0 || joint > arm_geometry::kJointCount) return;
  stuckEnabled_[joint] = stuck;
}

void SimArm::setFrameDiagnostics(const std::vector<SimDiagnostic>& diagnostics,
                                 const std::vector<SimDiagnostic>& controllerDiagnostics, std::int64_t nowNs) {
  // Both lists are replaced as a whole and stamped once, here. Later frames repeat the same times
  // and sequence numbers until the next call. The controller's entries are numbered after the
  // frame's, from the same counter.
  frameDiagnostics_ = Json::array();
  for (const SimDiagnostic& d : diagnostics) frameDiagnostics_.push_back(stampDiagnostic(d, nowNs).toJson());
  controllerDiagnostics_ = Json::array();
  for (const SimDiagnostic& d : controllerDiagnostics) controllerDiagnostics_.push_back(stampDiagnostic(d, nowNs).toJson());
}

// Zero means not given: the time is then filled in, as microseconds, and the next free number is
// taken. A given sequence pushes the counter past itself, so after an explicit 10 the next
// automatic number is 11 or higher.
SimDiagnostic SimArm::stampDiagnostic(SimDiagnostic diagnostic, std::int64_t nowNs) {
  if (diagnostic.timestampUs == 0) diagnostic.timestampUs = nowNs / 1000;
  if (diagnostic.sequence == 0) {
    diagnostic.sequence = nextDiagnosticSequence_++;
  } else {
    nextDiagnosticSequence_ = std::max(nextDiagnosticSequence_, diagnostic.sequence + 1);
  }
  return diagnostic;
}

bool SimArm::allJointsValid() const {
  return std::all_of(std::begin(jointValid_), std::end(jointValid_), [](bool v) { return v; });
}

bool SimArm::feedbackUsable() const { return !feedbackStale_ && allJointsValid(); }

// Why the arm cannot move now, or nothing when it can.
std::optional<std::string> SimArm::notOperationalReason() const {
  // A latched fault hides the feedback reasons, and stale feedback hides an invalid joint, so one
  // reason is reported at a time.
  if (latchedFaultFlags_ != 0) return faultReason_;
  if (feedbackStale_) return std::string("feedback_stale");
  if (!feedbackUsable()) return std::string("feedback_unavailable");
  return std::nullopt;
}

// Changes one motor and leaves targets and operations alone. A joint switched off during a move
// stands still, and when switched on again it continues to the target.
void SimArm::setJointEnabled(int joint, bool enabled) {
  if (joint < 1 || joint > arm_geometry::kJointCount) return;
  enabled_[joint - 1] = enabled;
  if (!enabled) qd_[joint - 1] = 0.0;
}

// Puts the joints there without motion. The target stays, so a running move carries on from the
// new position. The values are not limited here.
void SimArm::setJointPositions(const arm_geometry::JointVector& q) {
  q_ = q;
  qd_.setZero();
}

Json SimArm::eefPoseJson() const {
  const Eigen::Isometry3d pose = arm_geometry::forwardKinematics(geometry_, q_);
  const Eigen::Quaterniond quat(pose.linear());
  const Eigen::Vector3d p = pose.translation();
  return Json{{"x", p.x()}, {"y", p.y()}, {"z", p.z()}, {"qw", quat.w()}, {"qx", quat.x()}, {"qy", quat.y()}, {"qz", quat.z()}};
}

// ---------------------------------------------------------------------------------------------
// Operations

SimArm::Operation& SimArm::addOperation(const std::string& method, OpKind kind, const std::string& resource,
                                        std::int64_t nowNs) {
  // Keep the table bounded: forget the oldest finished operations first.
  while (static_cast<int>(operations_.size()) >= kMaxOperations) {
    // The table is walked from the lowest sequence, so the first finished entry found is the
    // oldest one. If all are still running, the oldest of them gives way without an event.
    auto victim = std::find_if(operations_.begin(), operations_.end(),
                               [](const auto& entry) { return isTerminalState(entry.second.state); });
    if (victim == operations_.end()) victim = operations_.begin();
    operations_.erase(victim);
  }
  Operation op;
  op.sequence = nextOpSequence_++;
  op.method = method;
  op.kind = kind;
  op.resource = resource;
  // Copied now, so that a later event still names the session that started the operation, even
  // after another session has taken over.
  op.sessionId = session_ ? session_->id : std::string();
  // dispatchMethod sets this before any operation is added.
  op.requestId = dispatchRequestId_;
  op.startedNs = nowNs;
  // The reference points into the table. It must not be used after another addOperation, which may
  // erase the entry.
  return operations_[op.sequence] = op;
}

void SimArm::finishOperation(Operation& op, const std::string& state, const std::string& reason) {
  // The first end wins: a cancel that arrives after success changes nothing and sends no second
  // event.
  if (isTerminalState(op.state)) return;
  op.state = state;
  op.reason = reason;
  if (events_) {
    events_(Json{{"type", "operation_event"},
                 {"kind", "operation_event"},
                 {"runtime_id", runtimeId_},
                 {"session_id", op.sessionId},
                 {"operation_id", operationIdJson(op.sequence)},
                 {"state", state}});
  }
}

SimArm::Operation* SimArm::activeOperation(const std::string& resource) {
  // Searches from the newest entry. dispatchMethod ends the running operation of a resource before
  // it adds another, so there is at most one to find.
  for (auto it = operations_.rbegin(); it != operations_.rend(); ++it) {
    if (it->second.resource == resource && !isTerminalState(it->second.state)) return &it->second;
  }
  return nullptr;
}

const SimArm::Operation* SimArm::activeOperation(const std::string& resource) const {
  // Shares the search with the other overload. The cast does not lead to a write, as that search
  // only reads.
  return const_cast<SimArm*>(this)->activeOperation(resource);
}

const SimArm::Operation* SimArm::lastArmOperation() const {
  for (auto it = operations_.rbegin(); it != operations_.rend(); ++it) {
    if (it->second.resource == "arm") return &it->second;
  }
  return nullptr;
}

const SimArm::Operation* SimArm::operation(std::int64_t sequence) const {
  const auto it = operations_.find(sequence);
  return it == operations_.end() ? nullptr : &it->second;
}

Json SimArm::operationIdJson(std::int64_t sequence) const {
  // The sequence is sent as text, and parseOwnOperationId accepts it as text only.
  return Json{{"runtime_id", runtimeId_}, {"sequence", std::to_string(sequence)}};
}

// Gives the sequence if the id belongs to this runtime and is well formed. Whether the operation
// is still in the table is for the caller to look up.
std::optional<std::int64_t> SimArm::parseOwnOperationId(const Json& value) const {
  if (!value.is_object()) return std::nullopt;
  if (textOf(value, "runtime_id") != runtimeId_) return std::nullopt;
  const auto seq = value.find("sequence");
  if (seq == value.end() || !seq->is_string()) return std::nullopt;
  const std::string text = seq->get<std::string>();
  // At most 18 digits, because the largest 64-bit value has 19; std::stoll below can then neither
  // overflow nor throw.
  if (text.empty() || text.size() > 18 || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  return std::stoll(text);
}

Json SimArm::operationSnapshot(const Json& operationIdValue) const {
  const auto seq = parseOwnOperationId(operationIdValue);
  const Operation* op = seq ? operation(*seq) : nullptr;
  // Covers a malformed id, one from another runtime and one already dropped from the table alike.
  if (op == nullptr) return Json{{"knowledge", "UNKNOWN"}};
  Json snap{{"knowledge", "KNOWN"},
            {"operation_id", operationIdJson(op->sequence)},
            {"method", op->method},
            {"resource", op->resource},
            {"state", op->state},
            {"session_id", op->sessionId}};
  if (!op->reason.empty()) snap["result"] = Json{{"reason", op->reason}};
  // Describes the arm at the time of asking, not at the time the operation ended.
  snap["execution"] = Json{{"stop_state", stopState()}, {"enabled_state", enabledState()}};
  return snap;
}

Json SimArm::statusJson() const {
  const Operation* armOp = activeOperation("arm");
  const Operation* eeOp = activeOperation("end_effector");
  return Json{{"operational", !notOperationalReason()},
              {"enabled_state", enabledState()},
              {"stop_state", stopState()},
              {"fault_flags", latchedFaultFlags_},
              {"session_id", session_ ? Json(session_->id) : Json(nullptr)},
              {"arm_operation", armOp ? operationIdJson(armOp->sequence) : Json(nullptr)},
              {"end_effector_operation", eeOp ? operationIdJson(eeOp->sequence) : Json(nullptr)}};
}

// ---------------------------------------------------------------------------------------------
// Handshake, sessions and requests

Json SimArm::sessionHello(const std::string& connectionId, std::int64_t nowNs) const {
  Json limits = Json::object();
  for (int i = 0; i < 6; ++i) limits[kTfLimitKeys[i]] = kCartesianLimits[i];
  // Tells a client what its requests have to quote later: serial, resource, runtime id and anchor.
  // The lifetimes and limits in it are the same values that checkAnchor and checkTfLimits enforce.
  Json hello{{"type", "session_hello"},
             {"kind", "session_hello"},
             {"protocol_version", 3},
             {"serial", spec_.serial},
             {"resource", resource()},
             {"connection_id", connectionId},
             {"runtime_id", runtimeId_},
             {"state_epoch", stateEpoch_},
             {"eef_name", kEefName},
             {"device_t_ns", nowNs}};
  hello["capabilities"] = Json{{"eef_name", kEefName},
                               {"discrete_target_ttl_ns", settings_.discreteTargetTtlNs},
                               {"stream_target_ttl_ns", settings_.streamTargetTtlNs},
                               {"initial_joint_positions_rad", initialPose_},
                               {"tf_limits_contract", kTfLimitsContract}};
  hello["time_anchor"] = timeAnchorJson();
  hello["motion_limits"] = Json{{"cartesian", limits}};
  return hello;
}

// Builds the envelope shared by all results. It repeats the request's id, or null, and its
// sequence, or 0 when that is not an integer. The newest anchor comes along each time, so a client
// can stamp its next command from any reply.
Json SimArm::reply(const Json& request, const char* kind, const std::string& result) const {
  Json r{{"type", kind}, {"kind", kind}, {"protocol_version", 3}};
  r["request_id"] = request.contains("request_id") ? request["request_id"] : Json(nullptr);
  r["runtime_id"] = runtimeId_;
  r["result"] = result;
  r["epoch"] = epochNumber_;
  const auto seq = request.find("request_seq");
  r["seq"] = seq != request.end() && seq->is_number_integer() ? seq->get<std::int64_t>() : 0;
  r["time_anchor"] = timeAnchorJson();
  return r;
}

Json SimArm::rejectReply(const Json& request, const char* kind, const std::string& reason) const {
  Json r = reply(request, kind, "rejected");
  r["reason"] = reason;
  return r;
}

// Every refusal comes before session_ is touched, so a failed attempt leaves the current session
// in force.
Json SimArm::handleSessionOpen(const Json& request, std::int64_t nowNs) {
  (void)nowNs;
  const char* kind = "session_result";
  if (!runtimeRunning_) return rejectReply(request, kind, "runtime_not_running");
  // A missing version reads as null and fails the number test. The comparison as double lets both
  // 3 and 3.0 pass.
  if (!request.value("protocol_version", Json()).is_number() || request["protocol_version"].get<double>() != 3.0) {
    return rejectReply(request, kind, "unsupported_session_protocol");
  }
  if (textOf(request, "serial") != spec_.serial || textOf(request, "resource") != resource()) {
    return rejectReply(request, kind, "session_resource_mismatch");
  }
  if (textOf(request, "runtime_id") != runtimeId_) return rejectReply(request, kind, "runtime_mismatch");
  const std::string owner = textOf(request, "owner");
  if (owner.empty()) return rejectReply(request, kind, "owner_missing");
  // A new session fences the previous one: its requests are refused from now on.
  session_ = Session{randomHex(16), randomHex(16), owner, runtimeId_, 0};
  Json r = reply(request, kind, "accepted");
  r["fence_confirmed"] = true;
  r["session_id"] = session_->id;
  // Sent in this reply alone; handleResume expects it back and does not repeat it.
  r["resume_secret"] = session_->secret;
  r["owner"] = owner;
  return r;
}

// Lets a client that lost its connection carry on with its session. The session itself is not
// changed, so request_seq must go on rising from where it was, and running operations are
// unaffected.
Json SimArm::handleResume(const Json& request, std::int64_t nowNs) {
  (void)nowNs;
  const char* kind = "session_result";
  if (!runtimeRunning_) return rejectReply(request, kind, "runtime_not_running");
  if (textOf(request, "runtime_id") != runtimeId_) return rejectReply(request, kind, "runtime_mismatch");
  if (!session_ || textOf(request, "session_id") != session_->id) return rejectReply(request, kind, "session_unknown");
  if (textOf(request, "resume_secret") != session_->secret) return rejectReply(request, kind, "resume_secret_mismatch");
  Json r = reply(request, kind, "accepted");
  r["fence_confirmed"] = true;
  r["session_id"] = session_->id;
  return r;
}

// Keeps the latest 256 replies. Once a reply has been dropped, a late repeat of its request is no
// longer answered from here, but its old request_seq then fails the check for increasing numbers,
// so it is not carried out twice.
void SimArm::remember(const std::string& requestId, const Json& replyJson) {
  outcomes_.emplace_back(requestId, replyJson);
  while (outcomes_.size() > kMaxOutcomes) outcomes_.erase(outcomes_.begin());
}

Json SimArm::handleApiRequest(const Json& request, std::int64_t nowNs) {
  const std::string method = textOf(request, "method");
  const auto paramsIt = request.find("params");
  const Json params = paramsIt != request.end() && paramsIt->is_object() ? *paramsIt : Json::object();
  // Queries change nothing. They need the right runtime id but neither session, sequence nor
  // anchor, so a client can look before it opens a session.
  const bool query = method == "get_status" || method == "get_operation" || method == "get_request_outcome";
  const char* kind = method == "stream_update" ? "stream_update_result" : "request_result";
  if (!request.contains("request_id") || !request["request_id"].is_string()) {
    // Without an id the reply could neither be matched by the client nor be remembered here, so a
    // bare error is returned.
    return Json{{"type", "error"}, {"reason", "missing_request_id"}};
  }
  const std::string requestId = request["request_id"].get<std::string>();
  if (!runtimeRunning_) return rejectReply(request, kind, "runtime_not_running");
  if (textOf(request, "runtime_id") != runtimeId_) return rejectReply(request, kind, "runtime_mismatch");
  if (method.empty()) return rejectReply(request, kind, "invalid_command_type");

  // Answered ahead of the lookup of repeated ids, so a query sent twice gets fresh data both
  // times.
  if (query) return dispatchMethod(method, request, params, nowNs);

  // A repeated request id gets the reply it got the first time.
  for (const auto& [id, stored] : outcomes_) {
    // This comes before the session check, so a repeat is answered even if another session has
    // taken over since.
    if (id == requestId) return stored;
  }
  Json r;
  const auto seqIt = request.find("request_seq");
  if (!session_ || textOf(request, "session_id") != session_->id) {
    r = rejectReply(request, kind, "session_not_current");
  } else if (textOf(request, "resume_secret") != session_->secret) {
    r = rejectReply(request, kind, "resume_secret_mismatch");
  } else if (textOf(request, "serial") != spec_.serial || textOf(request, "resource") != resource()) {
    r = rejectReply(request, kind, "session_resource_mismatch");
  } else if (seqIt == request.end() || !seqIt->is_number_integer() ||
             seqIt->get<std::int64_t>() <= session_->lastRequestSeq) {
    r = rejectReply(request, kind, "request_seq_not_increasing");
  } else {
    // The number is used up here, even if the anchor check or the method then refuses. The next
    // request needs a higher one in any case.
    session_->lastRequestSeq = seqIt->get<std::int64_t>();
    if (isAnchoredMethod(method, params)) {
      if (auto bad = checkAnchor(request, method, nowNs)) r = rejectReply(request, kind, *bad);
    }
    // A reply that is still null means that no check has refused so far.
    if (r.is_null()) r = dispatchMethod(method, request, params, nowNs);
  }
  // Refusals are remembered too, so trying again after one needs a new request id.
  remember(requestId, r);
  return r;
}

// Checks that the command was stamped against a recent anchor and asks for an allowed lifetime.
// The reasons tell a malformed lifetime from an unknown or an expired anchor.
std::optional<std::string> SimArm::checkAnchor(const Json& request, const std::string& method, std::int64_t nowNs) const {
  const std::string anchorId = textOf(request, "anchor_id");
  const auto validIt = request.find("valid_for_ns");
  if (anchorId.empty() || validIt == request.end() || !validIt->is_number_integer()) return "time_anchor_not_current";
  const std::int64_t lifetime = validIt->get<std::int64_t>();
  // Stream targets have their own lifetime limit, since each is meant to be replaced by the next
  // one.
  const std::int64_t maxLifetime = (method == "start_stream" || method == "stream_update")
                                       ? settings_.streamTargetTtlNs
                                       : settings_.discreteTargetTtlNs;
  if (lifetime < 1 || lifetime > maxLifetime) return "invalid_command_payload";
  const auto it = std::find_if(anchors_.begin(), anchors_.end(), [&](const Anchor& a) { return a.id == anchorId; });
  if (it == anchors_.end()) return "time_anchor_not_current";
  // The last moment still counts: an anchor at 1000 that is valid for 500 passes at 1500 and is
  // expired at 1501.
  if (nowNs > it->deviceT + it->validForNs) return "time_anchor_expired";
  return std::nullopt;
}

std::optional<std::string> SimArm::checkRequirements(const Json& requirements, int& mode, double& speedScale) const {
  // Both outputs get their defaults first, the current mode and half speed, and overwrite what the
  // caller put there. After a refusal they may be partly filled, so they are to be used on success
  // only.
  mode = controlMode_;
  speedScale = 0.5;
  if (!requirements.is_object()) return "invalid_command_payload";
  if (const auto it = requirements.find("mode"); it != requirements.end()) {
    // Modes 1 and 4 are accepted, as integers or as 1.0 and 4.0.
    if (!it->is_number() || (it->get<double>() != 1.0 && it->get<double>() != 4.0)) return "invalid_joint_mode";
    mode = static_cast<int>(it->get<double>());
  }
  if (const auto it = requirements.find("speed_scale"); it != requirements.end()) {
    if (!isFiniteNumber(*it) || it->get<double>() <= 0.0 || it->get<double>() > 1.0) return "motion_limit_out_of_range";
    speedScale = it->get<double>();
  }
  // The path is only checked for a known word here; checkTfLimits reads it again to choose its
  // bounds.
  if (const auto it = requirements.find("path"); it != requirements.end()) {
    if (!it->is_string() || (it->get<std::string>() != "JOINT" && it->get<std::string>() != "CARTESIAN")) {
      return "invalid_pose_plan_mode";
    }
  }
  return std::nullopt;
}

std::optional<std::string> SimArm::checkTfLimits(const Json& params) const {
  bool any = false;
  // The mere presence of a key counts, even with a null value, so the contract must then be named
  // as well.
  for (const char* key : kTfLimitKeys) any = any || params.contains(key);
  if (!any) return std::nullopt;
  if (!params.contains("limits_contract")) return "limits_contract_required";
  if (textOf(params, "limits_contract") != kTfLimitsContract) return "limits_contract_mismatch";
  const bool cartesian = params.contains("requirements") && params["requirements"].is_object() &&
                         textOf(params["requirements"], "path") == "CARTESIAN";
  for (int i = 0; i < 6; ++i) {
    const auto it = params.find(kTfLimitKeys[i]);
    if (it == params.end() || it->is_null()) continue;
    // Each limit must be above zero, and the upper bounds apply to a CARTESIAN path alone. A
    // max_vel of 0.6 exceeds 0.5 and gives max_vel_out_of_bounds there, but passes for a JOINT
    // path.
    const bool ok = isFiniteNumber(*it) && it->get<double>() > 0.0 && (!cartesian || it->get<double>() <= kCartesianLimits[i]);
    if (!ok) return std::string(kTfLimitKeys[i]) + "_out_of_bounds";
  }
  return std::nullopt;
}

// Turns a joint or pose target into joint angles. On a refusal `out` may be partly written, so
// callers pass a local and copy it to target_ after success.
std::optional<std::string> SimArm::resolveTarget(const Json& target, const Json& requirements,
                                                 arm_geometry::JointVector& out) const {
  (void)requirements;
  if (!target.is_object()) return "invalid_command_payload";
  const std::string type = textOf(target, "type");
  if (type == "JOINT") {
    const auto q = target.find("q_rad");
    if (q == target.end() || !q->is_array() || q->size() != arm_geometry::kJointCount) return "invalid_joint_target";
    for (int i = 0; i < arm_geometry::kJointCount; ++i) {
      if (!isFiniteNumber((*q)[static_cast<std::size_t>(i)])) return "invalid_joint_target";
      out[i] = (*q)[static_cast<std::size_t>(i)].get<double>();
    }
    // A target outside the joint ranges is refused and not clamped, so the arm does not go
    // somewhere other than asked.
    if (!arm_geometry::withinLimits(geometry_, out)) return "joint_target_out_of_range";
    return std::nullopt;
  }
  if (type == "POSE") {
    // Frame and tool may be left out; if present, they must name the base frame and the one tool.
    if (target.contains("frame") && textOf(target, "frame") != "base") return "invalid_target_tf";
    if (target.contains("tool_id") && textOf(target, "tool_id") != kEefName) return "invalid_target_tf";
    const auto p = target.find("position_m");
    const auto o = target.find("orientation_xyzw");
    if (p == target.end() || o == target.end() || !p->is_array() || !o->is_array() || p->size() != 3 || o->size() != 4) {
      return "invalid_pose_target";
    }
    for (const auto& v : *p) {
      if (!isFiniteNumber(v)) return "invalid_pose_target";
    }
    for (const auto& v : *o) {
      if (!isFiniteNumber(v)) return "invalid_pose_quaternion";
    }
    const Eigen::Vector3d position((*p)[0].get<double>(), (*p)[1].get<double>(), (*p)[2].get<double>());
    // The message lists x, y, z, w, while Eigen's constructor takes w first, hence index 3 in
    // front. [0, 0, 0, 1] is no rotation.
    const Eigen::Quaterniond quat((*o)[3].get<double>(), (*o)[0].get<double>(), (*o)[1].get<double>(), (*o)[2].get<double>());
    // Rounded values pass: the length may lie between 0.95 and 1.05. Four zeros are refused, as
    // they describe no rotation.
    if (std::abs(quat.norm() - 1.0) > 0.05) return "invalid_pose_quaternion";
    // A coarse reach test in metres that spares the solver targets far outside.
    if (position.norm() > 2.0) return "pose_target_out_of_range";
    // The solver is given the current joints. A result that did not converge is refused and not
    // used as an approximate target.
    const auto ik = arm_geometry::inverseKinematics(geometry_, arm_geometry::poseFrom(position, quat), q_);
    if (!ik.converged) return "ik_unreachable";
    out = ik.q;
    return std::nullopt;
  }
  return "invalid_command_payload";
}

// Carries out one method. handleApiRequest has already checked the runtime and, for everything but
// queries, the session, sequence and anchor, so the branches look at their own parameters and at
// the arm's state.
Json SimArm::dispatchMethod(const std::string& method, const Json& request, const Json& params, std::int64_t nowNs) {
  const char* kind = method == "stream_update" ? "stream_update_result" : "request_result";
  // Has to come before the branches, because addOperation copies it into each new operation.
  dispatchRequestId_ = textOf(request, "request_id");
  auto accepted = [&](const Operation* op) {
    Json r = reply(request, kind, "accepted");
    // Commands that start no operation pass null, and their reply then has no operation_id.
    if (op != nullptr) r["operation_id"] = operationIdJson(op->sequence);
    return r;
  };
  // A fault or unusable feedback refuses new motion, but switching a motor off must still work.
  if (isPhysicalMethod(method) && !switchesOff(method, params)) {
    // Queries, cancel_operation, disable and recover_fault are not physical methods, so they get
    // through during a fault, which is what makes recovery possible.
    if (latchedFaultFlags_ != 0) return rejectReply(request, kind, "fault_active");
    if (!feedbackUsable()) return rejectReply(request, kind, "stale_joint_feedback");
  }

  if (method == "get_status") {
    Json r = reply(request, "status_result", "accepted");
    r["status"] = statusJson();
    return r;
  }
  if (method == "get_operation") {
    Json r = reply(request, "operation_result", "accepted");
    r["snapshot"] = operationSnapshot(params.value("operation_id", Json()));
    return r;
  }
  if (method == "get_request_outcome") {
    Json r = reply(request, "api_result", "accepted");
    const std::string asked = textOf(params, "request_id");
    // Lets a client that lost a reply learn whether its command was taken, without sending it
    // again. UNKNOWN also stands for an id whose reply has been dropped from the list.
    Json outcome{{"request_id", asked}, {"knowledge", "UNKNOWN"}};
    for (const auto& [id, stored] : outcomes_) {
      if (id == asked) outcome = Json{{"request_id", asked}, {"knowledge", "KNOWN"}, {"reply", stored}};
    }
    r["outcome"] = outcome;
    return r;
  }
  if (method == "move_once" || method == "start_stream") {
    const bool stream = method == "start_stream";
    Json target;
    if (stream) {
      const Json first = params.value("first_target", Json());
      // A stream begins with number 1, which is also what streamSeq is set to below, so the first
      // update has to carry at least 2.
      if (!first.is_object() || !first.contains("seq") || first["seq"] != Json(1)) {
        return rejectReply(request, kind, "invalid_command_payload");
      }
      target = first.value("target", Json());
      const std::string tt = textOf(params, "target_type");
      // The announced target type must match the type of the first target.
      if (tt != textOf(target, "type")) return rejectReply(request, kind, "invalid_command_payload");
    } else {
      target = params.value("target", Json());
    }
    const Json requirements = params.value("requirements", Json::object());
    int mode = 1;
    double speed = 0.5;
    if (auto bad = checkRequirements(requirements, mode, speed)) return rejectReply(request, kind, *bad);
    if (auto bad = checkTfLimits(params)) return rejectReply(request, kind, *bad);
    if (!allEnabled()) return rejectReply(request, kind, "NOT_ENABLED");
    // Gravity compensation is not replaced by a move as other arm operations are; the client has
    // to end it first.
    if (activeOperation("arm") != nullptr && activeOperation("arm")->kind == OpKind::Gravity) {
      return rejectReply(request, kind, "MODE_CHANGE_REQUIRES_STOP");
    }
    // The control mode may change at a standstill only. In the same mode a new target can replace
    // the old one in full motion.
    if (mode != controlMode_ && armMoving()) return rejectReply(request, kind, "MODE_CHANGE_REQUIRES_STOP");
    arm_geometry::JointVector goal;
    if (auto bad = resolveTarget(target, requirements, goal)) return rejectReply(request, kind, *bad);
    if (const auto limit = params.find("max_duration_ns"); !stream && limit != params.end()) {
      if (!limit->is_number_integer() || limit->get<std::int64_t>() < 1) return rejectReply(request, kind, "invalid_command_payload");
      // Slowest joint at the capped speed, plus the time to speed up and slow down.
      const double v = settings_.maxJointVelocity * speed;
      // With 2 rad/s scaled by 0.5, v is 1; for 0.5 rad at 4 rad/s² that makes 0.5 / 1 + 1 / 4 =
      // 0.75 s, so a limit of 700000000 ns is refused. motionSlowdown_ is not part of the
      // estimate.
      const double seconds = (goal - q_).cwiseAbs().maxCoeff() / v + v / settings_.maxJointAcceleration;
      if (seconds * 1e9 > static_cast<double>(limit->get<std::int64_t>())) return rejectReply(request, kind, "trajectory_infeasible");
    }
    // All refusals lie above this point, so a rejected request leaves the running operation and
    // its target untouched.
    if (Operation* previous = activeOperation("arm")) {
      finishOperation(*previous, "CANCELED",
                      textOf(target, "type") == "POSE" ? "superseded_by_tf_intent" : "superseded_by_joint_intent");
    }
    Operation& op = addOperation(method, stream ? OpKind::Stream : OpKind::Move, "arm", nowNs);
    if (stream) {
      op.streamSeq = 1;
      // The lifetime has passed checkAnchor already. step() ends the stream when this time is
      // reached without an update.
      op.streamExpiresNs = saturatingAdd(nowNs, request.value("valid_for_ns", Json(settings_.streamTargetTtlNs)).get<std::int64_t>());
    }
    controlMode_ = mode;
    speedScale_ = speed;
    // Takes effect with the next step. The joint speeds are kept, so a move that replaces another
    // turns towards the new goal without stopping first.
    target_ = goal;
    return accepted(&op);
  }
  if (method == "stream_update") {
    const auto seq = parseOwnOperationId(params.value("operation_id", Json()));
    Operation* op = seq ? const_cast<Operation*>(operation(*seq)) : nullptr;
    if (op == nullptr || op->kind != OpKind::Stream || isTerminalState(op->state)) {
      // Tells a client that came too late from one that names no running stream, since the first
      // may simply open a new one.
      const bool expired = op != nullptr && op->kind == OpKind::Stream && op->reason == "REFERENCE_EXPIRED";
      return rejectReply(request, kind, expired ? "stream_target_expired" : "stream_not_active");
    }
    const auto s = params.find("seq");
    // Numbers must rise but may leave gaps: after 2, a 5 is accepted and a second 5 is refused, so
    // a late older target cannot override a newer one.
    if (s == params.end() || !s->is_number_integer() || s->get<std::int64_t>() <= op->streamSeq) {
      return rejectReply(request, kind, "stream_seq_not_increasing");
    }
    Json requirements = params.value("requirements", Json::object());
    int mode = 1;
    double speed = 0.5;
    // The mode is only checked for validity; controlMode_ stays as start_stream set it.
    if (auto bad = checkRequirements(requirements, mode, speed)) return rejectReply(request, kind, *bad);
    if (!allEnabled()) return rejectReply(request, kind, "NOT_ENABLED");
    arm_geometry::JointVector goal;
    if (auto bad = resolveTarget(params.value("target", Json()), requirements, goal)) return rejectReply(request, kind, *bad);
    op->streamSeq = s->get<std::int64_t>();
    // Every accepted update moves the deadline on. A refused one does not, so a client sending bad
    // targets still runs into the expiry.
    op->streamExpiresNs = saturatingAdd(nowNs, request.value("valid_for_ns", Json(settings_.streamTargetTtlNs)).get<std::int64_t>());
    // Without a speed_scale in the update this is 0.5 again, not the speed of the previous target.
    speedScale_ = speed;
    target_ = goal;
    return accepted(op);
  }
  if (method == "enable_hold" || method == "start_gravity_compensation") {
    const bool gravity = method == "start_gravity_compensation";
    if (!holdLimitsValid(params)) return rejectReply(request, kind, "motion_limit_out_of_range");
    if (Operation* previous = activeOperation("arm")) finishOperation(*previous, "CANCELED", "superseded_by_hold");
    target_.reset();  // brake to a stop, then hold
    // Powers all joints, which is how an arm that came up disabled gets ready for moves; those are
    // refused with NOT_ENABLED until then.
    for (bool& e : enabled_) e = true;
    Operation& op = addOperation(method, gravity ? OpKind::Gravity : OpKind::Hold, "arm", nowNs);
    // Matters for a hold, which may not succeed earlier. Gravity compensation does not look at it.
    op.readyAtNs = nowNs + settings_.holdSettleNs;
    return accepted(&op);
  }
  if (method == "set_gripper" || method == "set_gripper_torque") {
    const std::string type = eeType();
    if (type != "gripper" && type != "custom") return rejectReply(request, kind, "invalid_end_effector_target");
    if (Operation* previous = activeOperation("end_effector")) finishOperation(*previous, "CANCELED", "superseded");
    eeSpinning_ = false;
    if (method == "set_gripper") {
      const Json pos = params.value("target_pos", Json());
      if (!isFiniteNumber(pos)) return rejectReply(request, kind, "invalid_end_effector_target");
      eeEnabled_ = true;
      // Positions outside 0 to 2.5 are moved to the nearer end, so 3.0 becomes 2.5.
      eeTarget_ = std::clamp(pos.get<double>(), 0.0, 2.5);
      const Json vel = params.value("target_vel", Json());
      // The direction comes from the target position, so the sign is dropped. A missing or zero
      // speed falls back to the default, as a zero would leave the gripper short of its target for
      // good.
      eeTargetVel_ = isFiniteNumber(vel) && vel.get<double>() != 0.0 ? std::abs(vel.get<double>()) : settings_.gripperVelocity;
      const Json tau = params.value("target_tau", Json());
      if (isFiniteNumber(tau)) eeTorque_ = tau.get<double>();
      return accepted(&addOperation(method, OpKind::Gripper, "end_effector", nowNs));
    }
    const bool enable = params.value("enable", Json(false)).is_boolean() && params["enable"].get<bool>();
    // Declares the present position to be zero; nothing moves.
    if (params.value("set_zero", Json(false)) == Json(true)) eePos_ = 0.0;
    eeEnabled_ = enable;
    // Torque mode has no position to go to, and without a target stepEndEffector keeps the speed
    // at zero.
    eeTarget_.reset();
    const Json tau = params.value("target_tau", Json());
    eeTorque_ = enable && isFiniteNumber(tau) ? tau.get<double>() : 0.0;
    Operation& op = addOperation(method, OpKind::GripperTorque, "end_effector", nowNs);
    op.readyAtNs = nowNs + settings_.holdSettleNs;
    return accepted(&op);
  }
  if (method == "set_screwdriver" && eeType() == "custom") {
    // The custom end effector's velocity mode: it turns at the target until stopped or until it
    // reaches an end of its configured stroke.
    const Json vel = params.value("target_vel", Json());
    // Both parameters are checked before the running operation is ended, so a refusal changes
    // nothing.
    if (params.value("enable", Json(false)) != Json(true) || !isFiniteNumber(vel)) {
      return rejectReply(request, kind, "invalid_end_effector_target");
    }
    if (Operation* previous = activeOperation("end_effector")) finishOperation(*previous, "CANCELED", "superseded");
    eeEnabled_ = true;
    eeTarget_.reset();
    // Selects the velocity mode in stepEndEffector and keeps the operation running in step() until
    // this flag falls.
    eeSpinning_ = true;
    eeAtStrokeEnd_ = false;
    eeTargetVel_ = vel.get<double>();
    return accepted(&addOperation(method, OpKind::Screwdriver, "end_effector", nowNs));
  }
  if (method == "set_screwdriver") {
    if (eeType() != "screwdriver") return rejectReply(request, kind, "invalid_end_effector_target");
    if (Operation* previous = activeOperation("end_effector")) finishOperation(*previous, "CANCELED", "superseded");
    const bool enable = params.value("enable", Json(false)) == Json(true);
    const Json vel = params.value("target_vel", Json());
    // The limit applies to both directions, so -40 is allowed and -41 is not. Switching off needs
    // no speed.
    if (enable && (!isFiniteNumber(vel) || std::abs(vel.get<double>()) > 40.0)) {
      return rejectReply(request, kind, "invalid_end_effector_target");
    }
    Operation& op = addOperation(method, OpKind::Screwdriver, "end_effector", nowNs);
    if (enable) {
      eeEnabled_ = true;
      eeTargetVel_ = vel.get<double>();
    } else {
      eeTargetVel_ = 0.0;
      // A mark for step(), which cuts the power once the screwdriver has run down to zero. Until
      // then the motor stays enabled, so that it ramps down and does not stop abruptly.
      op.reason = "disable";
    }
    return accepted(&op);
  }
  if (method == "cancel_operation") {
    const Json opId = params.value("operation_id", Json());
    const auto seq = parseOwnOperationId(opId);
    Operation* op = seq ? const_cast<Operation*>(operation(*seq)) : nullptr;
    if (op == nullptr) return rejectReply(request, kind, "operation_id_unknown");
    // Cancelling an operation that has already ended is accepted and changes nothing, so a
    // repeated cancel does no harm.
    if (!isTerminalState(op->state)) {
      finishOperation(*op, "CANCELED", "cancel_requested");
      if (op->resource == "arm") {
        target_.reset();  // decelerate to a stop
      } else {
        // A gripper stops on the spot once its target is gone, while a screwdriver needs its
        // wanted speed set to zero and then runs down.
        eeTarget_.reset();
        eeSpinning_ = false;
        if (eeType() == "screwdriver") eeTargetVel_ = 0.0;
      }
    }
    return accepted(op);
  }
  // Ends everything and cuts the power at once, without braking. It also works during a fault.
  if (method == "disable") {
    for (auto& [s, op] : operations_) {
      if (!isTerminalState(op.state)) {
        finishOperation(op, "INTERRUPTED", "arm_disabled");
        if (op.resource == "end_effector") eeTarget_.reset();
      }
    }
    clearMotion();
    // The stuck flags are shifted by one, as index 0 is the end effector. A stuck joint stays on
    // only if it was on; the enabled state then reads MIXED, which shows a client that the command
    // did not fully work.
    for (int i = 0; i < arm_geometry::kJointCount; ++i) enabled_[i] = enabled_[i] && stuckEnabled_[i + 1];
    eeEnabled_ = eeEnabled_ && stuckEnabled_[0];
    eeTarget_.reset();
    eeSpinning_ = false;
    eeTargetVel_ = 0.0;
    eeVel_ = 0.0;
    eeTorque_ = 0.0;
    return accepted(nullptr);
  }
  if (method == "recover_fault") {
    // The latch clears only once the driver no longer asserts a bit, the arm stands still and
    // the feedback is usable; otherwise the fault stays latched.
    if (activeFaultFlags_ != 0 || armMoving() || !feedbackUsable()) return rejectReply(request, kind, "RECOVERY_UNCONFIRMED");
    // Imitates a controller that accepts the recovery but stays in fault, so a client has to watch
    // the state and not just the reply.
    if (recoveryNeverClears_) return accepted(nullptr);
    latchedFaultFlags_ = 0;
    faultReason_.clear();
    return accepted(nullptr);
  }
  // Reached by a method name that no branch knows.
  return rejectReply(request, kind, "invalid_command_type");
}

// ---------------------------------------------------------------------------------------------
// State frame

Json SimArm::nextStateFrame(const std::string& connectionId, std::int64_t nowNs) {
  // The counter belongs to the arm and rises with each frame built, whichever connection it is
  // for. A restart sets it back to 0, so the first frame of a runtime has number 1.
  ++stateSeq_;
  const Anchor& anchor = anchors_.back();
  Json frame{{"type", "full_arm_state"},
             {"serial_number", spec_.serial},
             {"bridge_connection_id", connectionId},
             {"runtime_id", runtimeId_},
             {"state_epoch", stateEpoch_},
             {"state_seq", stateSeq_},
             {"published_at_ns", nowNs},
             {"anchor_id", anchor.id},
             {"device_t_anchor", anchor.deviceT},
             {"valid_for_ns", anchor.validForNs},
             {"operational", !notOperationalReason()}};
  // The key is present only while the arm is not operational.
  if (const auto reason = notOperationalReason()) frame["state_reason"] = *reason;
  frame["operational_detail"] = Json{{"feedback_fresh", !feedbackStale_},
                                     {"all_feedback_valid", allJointsValid()},
                                     {"fault_flags", latchedFaultFlags_},
                                     {"driver_fault_flags", latchedFaultFlags_},
                                     {"driver_active_fault_flags", activeFaultFlags_}};
  // Fresh feedback shows a constant 1 ms. Once stale, the age grows from there: 250 ms after the
  // change it reads 251.
  frame["feedback_age_ms"] = feedbackStale_ ? 1.0 + static_cast<double>(nowNs - staleSinceNs_) / 1e6 : 1.0;
  Json joints = Json::array();
  // With stateIncomplete_ set the last joint is left out, so a client can be shown a frame with
  // too few joints.
  const int jointCount = stateIncomplete_ ? arm_geometry::kJointCount - 1 : arm_geometry::kJointCount;
  for (int i = 0; i < jointCount; ++i) {
    // Invented loads for a plausible display: the second and third joint carry a share that
    // depends on their own angle, 2 * sin(0.5) = 0.96 at 0.5 rad, and moving joints add 0.3 times
    // their speed.
    const double gravity = (i == 1 || i == 2) ? 2.0 * std::sin(q_[i]) : 0.0;
    const double torque = enabled_[i] ? gravity + 0.3 * qd_[i] : 0.0;
    joints.push_back(Json{{"can_id", i + 1},
                          {"position", q_[i]},
                          {"velocity", qd_[i]},
                          {"torque", torque},
                          {"enable", enabled_[i]},
                          {"enabled", enabled_[i]},
                          {"mode", enabled_[i] ? controlMode_ : 0},
                          {"valid", jointValid_[i]}});
  }
  frame["joints"] = joints;
  const std::string type = eeType();
  // The end effector takes the CAN id after the six joints, or 0 when there is none.
  Json ee{{"can_id", type == "none" ? 0 : 7}, {"type", type}};
  if (type == "gripper") ee["model"] = eeConfig_.value("gripper_model", Json("standardParallel"));
  if (type == "custom") ee["model"] = eeConfig_.value("model", Json("DM4310"));
  ee["valid"] = true;
  ee["enable"] = eeEnabled_;
  ee["position"] = eePos_;
  ee["velocity"] = eeVel_;
  ee["torque"] = eeTorque_;
  ee["mode"] = eeEnabled_ ? 1 : 0;
  frame["end_effector"] = ee;
  frame["eef_pose"] = eefPoseJson();
  frame["execution"] = Json{{"stop_state", stopState()}, {"enabled_state", enabledState()}, {"control_mode", controlMode_}};

  const Operation* armOp = activeOperation("arm");
  const Operation* eeOp = activeOperation("end_effector");
  // The arm's running operation goes first, then the end effector's. With neither, the newest
  // ended one is shown, so the state can read SUCCEEDED while active is false; IDLE appears only
  // with an empty table.
  const Operation* shown = armOp != nullptr ? armOp : eeOp;
  if (shown == nullptr && !operations_.empty()) shown = &operations_.rbegin()->second;
  auto activity = [&](const Operation* op) {
    return Json{{"active", op != nullptr}, {"operation_id", op ? operationIdJson(op->sequence) : Json(nullptr)}};
  };
  frame["operation"] = Json{{"active", armOp != nullptr || eeOp != nullptr},
                            {"active_operation", armOp != nullptr || eeOp != nullptr},
                            {"operation_id", shown ? operationIdJson(shown->sequence) : Json(nullptr)},
                            {"state", shown ? Json(shown->state) : Json("IDLE")},
                            {"method", shown ? Json(shown->method) : Json(nullptr)},
                            {"activity", Json{{"arm", activity(armOp)}, {"end_effector", activity(eeOp)}}}};
  // The end effector's latest operation, running or ended, as its controls follow it.
  const Operation* eeLatest = eeOp;
  // Skipped when one is running; otherwise the newest ended operation of the end effector is
  // taken.
  for (auto it = operations_.rbegin(); eeLatest == nullptr && it != operations_.rend(); ++it) {
    if (it->second.resource == "end_effector") eeLatest = &it->second;
  }
  if (eeLatest != nullptr) {
    Json latest{{"operation_id", operationIdJson(eeLatest->sequence)},
                {"request_id", eeLatest->requestId},
                {"method", eeLatest->method},
                {"state", eeLatest->state}};
    // While a screwdriver runs down after being switched off, the mark "disable" appears here as
    // the reason.
    if (!eeLatest->reason.empty()) latest["reason"] = eeLatest->reason;
    frame["operation"]["end_effector_operation"] = latest;
  } else {
    frame["operation"]["end_effector_operation"] = nullptr;
  }
  frame["driver"] = Json{{"fault_flags", latchedFaultFlags_}, {"active_fault_flags", activeFaultFlags_}};
  if (latchedFaultFlags_ != 0) {
    // Sent as long as the latch is set, also after the driver has withdrawn its bits. Comparing
    // the two flag fields shows whether recover_fault can succeed yet.
    frame["fault_diagnostic"] = Json{{"reason", faultReason_},
                                     {"runtime_id", faultRuntimeId_},
                                     {"captured_monotonic_ns", faultCapturedNs_},
                                     {"driver_fault_flags", latchedFaultFlags_},
                                     {"driver_active_fault_flags", activeFaultFlags_}};
  }
  frame["diagnostics"] = frameDiagnostics_;
  frame["controller_diagnostics"] = controllerDiagnostics_;
  return frame;
}

}  // namespace arm_sim
