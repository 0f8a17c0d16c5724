/*
 * Checks a command's JSON against the rules of its type, and builds the motion limits of pose
 * targets. validateArmCommand runs its gates in a fixed order: a known type, then JSON safety,
 * then the field check of that type, and the first failure decides the reason returned. The field
 * checks refuse unknown keys before they look at values, so a misspelled optional field fails
 * instead of being ignored. buildTfMotionLimits stands apart and reports failure by throwing. The
 * only data shared between calls are constants.
 */
#include "core/services/arm_command/arm_command_validation.h"

#include "core/services/arm_command/arm_command_result.h"

#include <cmath>
#include <cstdlib>

namespace core {

using platform::ordered_json;

namespace {

// A type added here also needs its own branch in validateArmCommand; without one it falls through
// to the last return and is checked as a screwdriver command.
const char* const kCommandTypes[] = {
    "move_once",       "enable_hold", "start_gravity_compensation", "set_gripper", "set_gripper_torque",
    "set_screwdriver", "start_stream", "stream_update",             "cancel_operation", "get_status",
    "get_operation",   "get_request_outcome", "recover_fault",      "disable",
};

constexpr int kMaxDepth = 16;
constexpr std::size_t kMaxListItems = 10'000;
constexpr std::size_t kMaxMapEntries = 1'000;
constexpr double kMaxScrewdriverSpeed = 40.0;
constexpr double kCartesianPlanScale = 0.25;

const QString kInvalidType = QStringLiteral("invalid_command_type");
const QString kInvalidPayload = QStringLiteral("invalid_command_payload");
const QString kInvalidMotionTarget = QStringLiteral("invalid_motion_target");
const QString kInvalidStreamTarget = QStringLiteral("invalid_stream_target");
const QString kInvalidEndEffectorTarget = QStringLiteral("invalid_end_effector_target");
const QString kMotionLimitOutOfRange = QStringLiteral("motion_limit_out_of_range");

// Null means that the key is absent. A key present with JSON null gives a valid pointer, so
// callers can tell an omitted field from an explicit null.
const ordered_json* field(const ordered_json& command, const char* key) {
  const auto it = command.find(key);
  return it == command.end() ? nullptr : &*it;
}

bool isMap(const ordered_json* value) { return value != nullptr && value->is_object(); }
bool isBool(const ordered_json* value) { return value != nullptr && value->is_boolean(); }
bool isFalse(const ordered_json* value) { return isBool(value) && !value->get<bool>(); }
bool isTrue(const ordered_json* value) { return isBool(value) && value->get<bool>(); }

bool textIs(const ordered_json* value, const char* text) {
  return value != nullptr && value->is_string() && value->get_ref<const std::string&>() == text;
}

// A JSON integer (signed or unsigned) greater than `bound`.
bool isIntegerAbove(const ordered_json& value, std::int64_t bound) {
  // Compared as unsigned, because a value above the signed range could turn negative when read as
  // int64: 9223372036854775808 must count as above 0. With a negative bound any unsigned value is
  // above it.
  if (value.is_number_unsigned()) return bound < 0 || value.get<std::uint64_t>() > static_cast<std::uint64_t>(bound);
  return value.is_number_integer() && value.get<std::int64_t>() > bound;
}

bool isJointOrPose(const ordered_json* value) { return textIs(value, "JOINT") || textIs(value, "POSE"); }

// An absent field, a non-number and a non-finite number all give nullopt; a caller for whom
// absence is fine has to ask field() first.
std::optional<double> finiteField(const ordered_json& command, const char* key) {
  const ordered_json* value = field(command, key);
  return value == nullptr ? std::nullopt : _finite(*value);
}

// Admits the limit keys by name only; validateMoveOnce does not look at their values.
std::set<std::string> withLimitKeys(std::set<std::string> keys) {
  for (const std::string_view key : kTfLimitKeys) keys.insert(std::string(key));
  return keys;
}

std::optional<QString> validateMoveOnce(const ordered_json& command) {
  static const std::set<std::string> allowed =
      withLimitKeys({"type", "target", "requirements", "max_duration_ns", "limits_contract"});
  if (!_hasOnlyFields(command, allowed)) return kInvalidPayload;
  const ordered_json* target = field(command, "target");
  if (!isMap(target) || !isMap(field(command, "requirements"))) return kInvalidMotionTarget;
  if (!isJointOrPose(field(*target, "type"))) return kInvalidMotionTarget;
  if (const ordered_json* limit = field(command, "max_duration_ns")) {
    // Optional, but when present it must be a positive integer: 1 passes, while 0, 1.5 and an
    // explicit null are refused.
    if (!isIntegerAbove(*limit, 0)) return kInvalidPayload;
  }
  return std::nullopt;
}

std::optional<QString> validateStartStream(const ordered_json& command) {
  static const std::set<std::string> allowed = {"type",         "target_type",           "first_target",
                                                "requirements", "max_target_valid_for_ns", "_frozen_anchor_id",
                                                "_frozen_valid_for_ns"};
  if (!_hasOnlyFields(command, allowed)) return kInvalidPayload;
  if (!isJointOrPose(field(command, "target_type"))) return kInvalidStreamTarget;
  const ordered_json* first = field(command, "first_target");
  if (!isMap(first) || !isMap(field(*first, "target"))) return kInvalidStreamTarget;
  const ordered_json* seq = field(*first, "seq");
  // The first target opens the numbering at 1, which is why validateStreamUpdate takes sequence
  // numbers from 2 upwards.
  if (seq == nullptr || !platform::jsonEquals(*seq, ordered_json(1))) return kInvalidStreamTarget;
  return std::nullopt;
}

std::optional<QString> validateStreamUpdate(const ordered_json& command) {
  static const std::set<std::string> allowed = {"type",         "operation_id",      "seq",
                                                "target",       "valid_for_ns",      "requirements",
                                                "_frozen_anchor_id", "_frozen_valid_for_ns"};
  if (!_hasOnlyFields(command, allowed)) return kInvalidPayload;
  if (!isMap(field(command, "operation_id")) || !isMap(field(command, "target"))) return kInvalidStreamTarget;
  const ordered_json* seq = field(command, "seq");
  if (seq == nullptr || !isIntegerAbove(*seq, 1)) return kInvalidStreamTarget;
  return std::nullopt;
}

std::optional<QString> validateGripper(const ordered_json& command) {
  static const std::set<std::string> allowed = {"type", "target_pos", "target_vel", "target_tau"};
  if (!_hasOnlyFields(command, allowed)) return kInvalidPayload;
  if (!finiteField(command, "target_pos")) return kInvalidEndEffectorTarget;
  // Velocity and torque may be left out, but a present one must be finite; an explicit null counts
  // as present and fails.
  for (const char* key : {"target_vel", "target_tau"}) {
    if (field(command, key) != nullptr && !finiteField(command, key)) return kInvalidEndEffectorTarget;
  }
  return std::nullopt;
}

// "enable" is required and decides how much of the rest matters. Zeroing is accepted only with the
// gripper torque off and an explicit zero torque: enable false, set_zero true, target_tau 0
// passes, while the same command with enable true or without target_tau is refused.
std::optional<QString> validateGripperTorque(const ordered_json& command) {
  static const std::set<std::string> allowed = {"type", "target_tau", "enable", "set_zero"};
  if (!_hasOnlyFields(command, allowed)) return kInvalidPayload;
  const ordered_json* enable = field(command, "enable");
  if (!isBool(enable)) return kInvalidPayload;
  const ordered_json* setZero = field(command, "set_zero");
  if (setZero != nullptr && !isBool(setZero)) return kInvalidPayload;
  if (isTrue(setZero)) {
    const std::optional<double> tau = finiteField(command, "target_tau");
    if (!isFalse(enable) || !tau || *tau != 0.0) return kInvalidEndEffectorTarget;
  }
  // Switching off needs no torque, so target_tau is not looked at here, unless set_zero was true
  // and the block above has checked it.
  if (isFalse(enable)) return std::nullopt;
  if (!finiteField(command, "target_tau")) return kInvalidEndEffectorTarget;
  return std::nullopt;
}

std::optional<QString> validateScrewdriver(const ordered_json& command) {
  static const std::set<std::string> allowed = {"type", "target_vel", "enable"};
  if (!_hasOnlyFields(command, allowed)) return kInvalidPayload;
  const ordered_json* enable = field(command, "enable");
  // Switching off passes before the velocity is read, so a stop command cannot fail on a missing
  // or excessive target_vel.
  if (isFalse(enable)) return std::nullopt;
  const std::optional<double> velocity = finiteField(command, "target_vel");
  // The bound applies to both directions: 40 and -40 pass, -40.5 does not. The isBool test catches
  // a missing or non-boolean "enable"; false has already returned.
  if (!velocity || std::abs(*velocity) > kMaxScrewdriverSpeed || !isBool(enable)) return kInvalidEndEffectorTarget;
  return std::nullopt;
}

ordered_json limitsContractOnly() { return ordered_json{{"limits_contract", kTfLimitsContract}}; }

}  // namespace

const std::map<double, QString>& kCartesianLimitProfiles() {
  static const std::map<double, QString> profiles = {
      {0.25, QStringLiteral("配置上限的 25%")},
      {0.5, QStringLiteral("配置上限的 50%")},
      {1.0, QStringLiteral("配置上限的 100%")},
  };
  return profiles;
}

// Finds surplus keys only. An empty object passes, so required fields have to be checked by the
// caller.
bool _hasOnlyFields(const ordered_json& command, const std::set<std::string>& allowed) {
  if (!command.is_object()) return false;
  for (const auto& item : command.items()) {
    if (!allowed.contains(item.key())) return false;
  }
  return true;
}

// Integers are converted too, but nothing is coerced from text or booleans: "1" and true give
// nullopt.
std::optional<double> _finite(const ordered_json& value) {
  if (!value.is_number()) return std::nullopt;
  const double number = value.get<double>();
  if (!std::isfinite(number)) return std::nullopt;
  return number;
}

std::optional<QString> _validateMotionLimits(const ordered_json& command) {
  static const std::pair<const char*, double> bounds[] = {{"max_vel", 40.0}, {"max_acc", 160.0}, {"max_jerk", 200.0}};
  for (const auto& [key, bound] : bounds) {
    const ordered_json* value = field(command, key);
    // An absent limit and an explicit null both mean that no limit is given. A present max_vel
    // must lie above 0 and at most at 40, so 40 passes and 0 fails.
    if (value == nullptr || value->is_null()) continue;
    const std::optional<double> number = _finite(*value);
    if (!number || *number <= 0.0 || *number > bound) return kMotionLimitOutOfRange;
  }
  return std::nullopt;
}

bool _isJsonSafeCommandValue(const ordered_json& value, int depth) {
  // The command itself is at depth 0 and its fields at 1, so a value 16 levels down still passes
  // and one at 17 fails. This also bounds the recursion.
  if (depth > kMaxDepth) return false;
  switch (value.type()) {
    case ordered_json::value_t::null:
    case ordered_json::value_t::string:
    case ordered_json::value_t::boolean:
    case ordered_json::value_t::number_integer:
    case ordered_json::value_t::number_unsigned:
      return true;
    case ordered_json::value_t::number_float:
      return std::isfinite(value.get<double>());
    case ordered_json::value_t::array:
      // The size is tested before the items are walked, so an oversized list costs no traversal.
      if (value.size() > kMaxListItems) return false;
      for (const ordered_json& item : value) {
        if (!_isJsonSafeCommandValue(item, depth + 1)) return false;
      }
      return true;
    case ordered_json::value_t::object:
      if (value.size() > kMaxMapEntries) return false;
      for (const auto& item : value.items()) {
        if (!_isJsonSafeCommandValue(item.value(), depth + 1)) return false;
      }
      return true;
    // Binary and discarded values have no plain JSON form and are refused.
    default:
      return false;
  }
}

std::optional<QString> validateArmCommand(const ordered_json& command) {
  const ordered_json* typeValue = command.is_object() ? field(command, "type") : nullptr;
  if (typeValue == nullptr || !typeValue->is_string()) return kInvalidType;
  const std::string& type = typeValue->get_ref<const std::string&>();
  bool known = false;
  for (const char* candidate : kCommandTypes) known = known || type == candidate;
  if (!known) return kInvalidType;
  // Runs before the field checks and covers the whole tree, including nested maps such as "target"
  // and "requirements", of which those checks inspect only a few members.
  if (!_isJsonSafeCommandValue(command)) return kInvalidPayload;

  if (type == "get_status" || type == "recover_fault" || type == "disable") {
    if (!_hasOnlyFields(command, {"type"})) return kInvalidPayload;
    return std::nullopt;
  }
  if (type == "get_operation" || type == "cancel_operation") {
    if (!_hasOnlyFields(command, {"type", "operation_id"})) return kInvalidPayload;
    if (!isMap(field(command, "operation_id"))) return kInvalidPayload;
    return std::nullopt;
  }
  if (type == "get_request_outcome") {
    if (!_hasOnlyFields(command, {"type", "request_id"})) return kInvalidPayload;
    const ordered_json* requestId = field(command, "request_id");
    if (requestId == nullptr || !requestId->is_string()) return kInvalidPayload;
    return std::nullopt;
  }
  if (type == "move_once") return validateMoveOnce(command);
  if (type == "enable_hold" || type == "start_gravity_compensation") {
    if (!_hasOnlyFields(command, {"type", "max_vel", "max_acc", "max_jerk"})) return kInvalidPayload;
    return _validateMotionLimits(command);
  }
  if (type == "start_stream") return validateStartStream(command);
  if (type == "stream_update") return validateStreamUpdate(command);
  if (type == "set_gripper") return validateGripper(command);
  if (type == "set_gripper_torque") return validateGripperTorque(command);
  // Only "set_screwdriver" is left here, since unknown types returned above.
  return validateScrewdriver(command);
}

bool hasTfLimits(const ordered_json& command) {
  if (!command.is_object()) return false;
  for (const std::string_view key : kTfLimitKeys) {
    if (platform::findKey(command, key) != nullptr) return true;
  }
  return false;
}

ordered_json buildTfMotionLimits(const ArmConnection& connection, const SpeedParameters& speed, int planMode,
                                 bool precise) {
  // Comes first, so an arm that does not announce exactly this contract fails for any plan mode,
  // even an invalid one.
  if (connection.tfLimitsContract != QLatin1String(kTfLimitsContract)) {
    throw ArmCommandException(QStringLiteral("tf_limits_capability_missing"));
  }
  if (planMode == 0) {
    ordered_json limits = limitsContractOnly();
    limits["max_vel"] = speed.vel;
    // A precise joint-space target carries only the velocity limit; acceleration and jerk are left
    // out of the result instead of being sent as zero.
    if (!precise) {
      limits["max_acc"] = speed.acc;
      limits["max_jerk"] = speed.jerk;
    }
    return limits;
  }
  if (planMode == 1) {
    if (precise) throw ArmCommandException(QStringLiteral("tf_requires_dynamic"));
    if (!kCartesianLimitProfiles().contains(kCartesianPlanScale)) throw ArmCommandException(kMotionLimitOutOfRange);
    // An arm without configured limits hands JSON null to the parser. An empty parse result is an
    // error here, so no pose target goes out with limits silently missing.
    const ordered_json configured = parseCartesianMotionLimits(connection.cartesianLimits.value_or(ordered_json()));
    if (configured.empty()) throw ArmCommandException(QStringLiteral("tf_limits_configuration_missing"));
    ordered_json limits = limitsContractOnly();
    for (const std::string_view key : kTfLimitKeys) {
      const std::string name(key);
      // The const operator[] needs the key to exist, so a non-empty parse result must hold every
      // key of kTfLimitKeys. A configured limit of 0.8 becomes 0.8 * 0.25 = 0.2.
      limits[name] = configured[name].get<double>() * kCartesianPlanScale;
    }
    return limits;
  }
  throw ArmCommandException(QStringLiteral("invalid_pose_plan_mode"));
}

}  // namespace core
