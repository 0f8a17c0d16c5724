/*
 * Converts the settings of one arm between stored JSON, the in-memory record and the controller
 * payload, and gripper openings to motor positions and back. Most stored values go through a text
 * form and fall back to a default when they cannot be used; the custom end-effector block and a
 * non-finite gain throw instead. Stored JSON and payload have different keys and shapes, so a new
 * setting needs a place in fromJson and toJson and, if the controller uses it, in buildPayload.
 * The stroke conversions take their limits from static parameter tables.
 */
#include "core/models/device_config.h"

#include "platform/text/json.h"
#include "platform/text/numbers.h"
#include "platform/text/text_form.h"

#include <cmath>

namespace core {

namespace {

// The text form of a present, non-null value; none for a missing key or null.
std::optional<QString> textOf(const platform::ordered_json& json, std::string_view key) {
  const auto* value = platform::findKey(json, key);
  if (value == nullptr || value->is_null()) return std::nullopt;
  return platform::textForm(*value);
}

// None stands for a missing key, a null and unparsable text alike. NaN or infinity can still come
// back as a value, so both callers test for it themselves.
std::optional<double> numberOf(const platform::ordered_json& json, std::string_view key) {
  const auto text = textOf(json, key);
  if (!text) return std::nullopt;
  return platform::tryParseDouble(*text);
}

// Goes by the JSON type, not the text form: the string "true" and the number 1 both give false.
bool literalTrue(const platform::ordered_json& json, std::string_view key) {
  const auto* value = platform::findKey(json, key);
  return value != nullptr && value->is_boolean() && value->get<bool>();
}

double readVelocity(const platform::ordered_json& json, std::string_view key, double fallback) {
  const auto value = numberOf(json, key);
  // The finiteness test comes before the clamp so that infinity gives the fallback and not a limit
  // of the range. A finite 50 becomes 20.0 and 0 becomes 0.1.
  if (!value || !std::isfinite(*value)) return fallback;
  return platform::clampChecked(*value, 0.1, 20.0);
}

// Opening runs against position: 1 gives the minimum and 0 the maximum. With limits 0.01 and 2.2,
// an opening of 0.25 gives 2.2 - 2.19 * 0.25 = 1.6525.
double strokePosition(double minimum, double maximum, double opening) {
  const double p = platform::clampChecked(opening, 0.0, 1.0);
  return maximum - (maximum - minimum) * p;
}

// Lives at namespace scope because DeviceConfig::fromJson binds a reference to it when its input
// is not an object.
const platform::ordered_json kEmptyObject = platform::ordered_json::object();

// Shared by the three rejections in CustomEndEffectorConfig::fromJson, so the message does not
// tell which of them applied.
[[noreturn]] void invalidCustom() { throw platform::FormatException("Invalid custom end effector config"); }

}  // namespace

// ---- ScrewdriverConfig

ScrewdriverConfig ScrewdriverConfig::fromJson(const platform::ordered_json& json) {
  ScrewdriverConfig config;
  // The fallbacks repeat the member initialisers in the header; change both together, or a missing
  // key and a default-built config will disagree.
  config.defaultVelocity = readVelocity(json, "defaultVelocity", 2.0);
  config.maxVelocity = readVelocity(json, "maxVelocity", 6.0);
  return config;
}

platform::ordered_json ScrewdriverConfig::toJson() const {
  return {{"defaultVelocity", defaultVelocity}, {"maxVelocity", maxVelocity}};
}

// These strings feed buildPayload, while toJson keeps the full value: 2.34 is stored as it is but
// sent as "2.3".
QString ScrewdriverConfig::defaultVelocityString() const { return platform::toFixed(defaultVelocity, 1); }
QString ScrewdriverConfig::maxVelocityString() const { return platform::toFixed(maxVelocity, 1); }

// ---- CustomEndEffectorConfig

bool CustomEndEffectorConfig::valid() const {
  // The comparison of the two strokes is strict, so a stroke of zero width such as 1.0 to 1.0 is
  // refused.
  return strength >= 1 && strength <= 5 && std::isfinite(strokeMin) && std::isfinite(strokeMax) && strokeMin >= -12.5 &&
         strokeMin < strokeMax && strokeMax <= 12.5;
}

CustomEndEffectorConfig CustomEndEffectorConfig::fromJson(const platform::ordered_json* json) {
  if (json == nullptr || json->is_null()) return CustomEndEffectorConfig{};
  if (!json->is_object()) invalidCustom();
  // All three members are cast before any range is checked, so a stroke_max of the wrong type is
  // reported ahead of a strength that is out of range.
  const double strength = platform::castNumber(*json, "strength");
  const double strokeMin = platform::castNumber(*json, "stroke_min");
  const double strokeMax = platform::castNumber(*json, "stroke_max");
  // A strength far outside any int is not valid either; keep the truncation well defined.
  const double truncated = std::trunc(strength);
  // The 1e9 bound only protects the cast to int; the 1..5 rule is left to valid(). As truncation
  // comes first, 5.9 passes as 5, while 0.9 becomes 0 and is refused.
  if (!std::isfinite(truncated) || std::fabs(truncated) > 1e9) invalidCustom();
  CustomEndEffectorConfig config{static_cast<int>(truncated), strokeMin, strokeMax};
  if (!config.valid()) invalidCustom();
  return config;
}

// Serves both toJson and buildPayload, so renaming a key here changes the stored form as well as
// the payload, and fromJson must follow.
platform::ordered_json CustomEndEffectorConfig::toPayload() const {
  return {{"strength", strength}, {"stroke_min", strokeMin}, {"stroke_max", strokeMax}};
}

double CustomEndEffectorConfig::positionForPercent(double opening) const {
  return strokePosition(strokeMin, strokeMax, opening);
}

// ---- Gripper table and gain

const TextMap& gripperParameters(GripperModel model) {
  // Static storage keeps the returned reference valid after the call; gripperStrokeRange relies on
  // that.
  static const TextMap kStandard{
      {"can_id", "0x07"},   {"mst_id", "0x17"},  {"model", "DM4310"},   {"mode", "MIT_MODE"},
      {"joint_min", "0.01"}, {"joint_max", "2.2"}, {"pos_kp", "15.0"},   {"pos_ki", "0.0"},
      {"pos_kd", "1"},      {"vel_kp", "0.35"},  {"vel_ki", "0.01"},    {"vel_kd", "0.0"},
      {"ff_kp", "4"},       {"ff_kd", "0.1"},    {"end_effector", "gripper"}, {"gripper", "true"},
      {"mass", "0.55"},     {"origin_x", "0.084"}, {"origin_y", "0.0"}, {"origin_z", "0.0"},
  };
  // Differs from the standard row only in pos_kp, pos_kd, vel_kp and mass. The joint limits are
  // equal, so both models convert openings identically.
  static const TextMap kCompact{
      {"can_id", "0x07"},   {"mst_id", "0x17"},  {"model", "DM4310"},   {"mode", "MIT_MODE"},
      {"joint_min", "0.01"}, {"joint_max", "2.2"}, {"pos_kp", "1.0"},    {"pos_ki", "0.0"},
      {"pos_kd", "0.1"},    {"vel_kp", "0.15"},  {"vel_ki", "0.01"},    {"vel_kd", "0.0"},
      {"ff_kp", "4"},       {"ff_kd", "0.1"},    {"end_effector", "gripper"}, {"gripper", "true"},
      {"mass", "0.58"},     {"origin_x", "0.084"}, {"origin_y", "0.0"}, {"origin_z", "0.0"},
  };
  return model == GripperModel::compactParallel ? kCompact : kStandard;
}

int normalizeGripperFeedforwardKp(std::optional<double> value) {
  if (!value) return 4;
  if (!std::isfinite(*value)) {
    throw platform::FormatException("Unsupported operation: Infinity or NaN toInt");
  }
  // Clamping happens while the value is still a double, so a huge input cannot overflow the cast.
  // 2.5 rounds to 3, 0.2 rounds to 0 and is raised to 1, and 9 is lowered to 5.
  return static_cast<int>(platform::clampChecked(std::round(*value), 1.0, 5.0));
}

// ---- DeviceConfig

DeviceConfig DeviceConfig::fromJson(const platform::ordered_json& input) {
  // Input that is not an object, null included, is read as an empty object and so gives the
  // defaults without failing.
  const platform::ordered_json& json = input.is_object() ? input : kEmptyObject;
  DeviceConfig config;
  config.endEffectorType = endEffectorTypeFromName(textOf(json, "endEffectorType"));
  config.gripperModel = gripperModelFromName(textOf(json, "gripperModel"));
  // Has to follow both reads above, since it enforces the pairing between them: a model stored
  // beside another end-effector type is dropped.
  if (config.endEffectorType != EndEffectorType::gripper) config.gripperModel.reset();
  config.cameraConnectionMode = cameraConnectionModeFromWire(textOf(json, "cameraConnectionMode"));
  config.armSlot = armSlotFromName(textOf(json, "armSlot"));
  config.mountMode = mountModeFromName(textOf(json, "mountMode"));
  config.armModel = armModelFromName(textOf(json, "armModel"));
  config.gripperFeedforwardKp = normalizeGripperFeedforwardKp(numberOf(json, "gripperFeedforwardKp"));
  if (const auto* screwdriver = platform::findKey(json, "screwdriverConfig"); screwdriver && screwdriver->is_object()) {
    config.screwdriverConfig = ScrewdriverConfig::fromJson(*screwdriver);
  }
  config.developerMode = literalTrue(json, "developerMode");
  config.endEffectorConfigPending = literalTrue(json, "endEffectorConfigPending");
  // A missing key arrives as a null pointer, which gives the default block. The block is checked
  // whatever the end-effector type, so a bad one fails the whole read even for a gripper.
  config.customEndEffector = CustomEndEffectorConfig::fromJson(platform::findKey(json, "customEndEffector"));
  return config;
}

platform::ordered_json DeviceConfig::toJson() const {
  platform::ordered_json json = platform::ordered_json::object();
  json["endEffectorType"] = name(endEffectorType).toStdString();
  // No model is written as an explicit null, which textOf reads back the same way as a missing
  // key.
  json["gripperModel"] = gripperModel ? platform::ordered_json(name(*gripperModel).toStdString()) : platform::ordered_json();
  json["cameraConnectionMode"] = wireCode(cameraConnectionMode).toStdString();
  json["armSlot"] = name(armSlot).toStdString();
  json["mountMode"] = name(mountMode).toStdString();
  json["armModel"] = name(armModel).toStdString();
  json["gripperFeedforwardKp"] = gripperFeedforwardKp;
  json["screwdriverConfig"] = screwdriverConfig.toJson();
  json["developerMode"] = developerMode;
  json["endEffectorConfigPending"] = endEffectorConfigPending;
  json["customEndEffector"] = customEndEffector.toPayload();
  return json;
}

DeviceConfig DeviceConfig::copyWith(const Changes& changes) const {
  DeviceConfig config = *this;
  if (changes.endEffectorType) config.endEffectorType = *changes.endEffectorType;
  if (changes.customEndEffector) config.customEndEffector = *changes.customEndEffector;
  if (changes.endEffectorConfigPending) config.endEffectorConfigPending = *changes.endEffectorConfigPending;
  // Tests the type after the changes are applied. Changes cannot carry a model, so switching away
  // from gripper and back leaves the model empty.
  if (config.endEffectorType != EndEffectorType::gripper) config.gripperModel.reset();
  return config;
}

platform::ordered_json DeviceConfig::buildPayload() const {
  platform::ordered_json payload = platform::ordered_json::object();
  payload["slot"] = name(armSlot).toStdString();
  payload["mount"] = name(mountMode).toStdString();
  payload["arm_model"] = name(armModel).toStdString();
  payload["controller"] = {{"camera_connection_mode", wireCode(cameraConnectionMode).toStdString()}};
  switch (endEffectorType) {
    case EndEffectorType::gripper:
      // A gripper without a model adds no "end_effector" member, so its payload looks the same as
      // that of type none.
      if (gripperModel) {
        // The gain goes out as text. It is normalised again because the field is public and may
        // have been set outside 1..5; a 9 is sent as "5".
        payload["end_effector"] = {{"type", "gripper"},
                                   {"model", name(*gripperModel).toStdString()},
                                   {"ff_kp", std::to_string(normalizeGripperFeedforwardKp(gripperFeedforwardKp))}};
      }
      break;
    case EndEffectorType::screwdriver:
      payload["end_effector"] = {{"type", "screwdriver"},
                                 {"default_vel", screwdriverConfig.defaultVelocityString().toStdString()},
                                 {"max_vel", screwdriverConfig.maxVelocityString().toStdString()}};
      break;
    case EndEffectorType::custom4310:
    case EndEffectorType::custom4340: {
      platform::ordered_json block = {{"type", "custom"},
                                      {"model", endEffectorType == EndEffectorType::custom4310 ? "DM4310" : "DM4340"}};
      const platform::ordered_json custom = customEndEffector.toPayload();
      // The custom settings are merged in beside "type" and "model", not nested under a key of
      // their own, and stay JSON numbers, unlike the texts sent for the other two types.
      for (auto it = custom.begin(); it != custom.end(); ++it) block[it.key()] = it.value();
      payload["end_effector"] = std::move(block);
      break;
    }
    case EndEffectorType::none: break;
  }
  return payload;
}

std::pair<double, double> DeviceConfig::gripperStrokeRange() const {
  if (endEffectorType != EndEffectorType::gripper || !gripperModel) return {0.0, 1.0};
  const TextMap& row = gripperParameters(*gripperModel);
  const auto parse = [&](const char* key, double fallback) {
    const auto text = textMapValue(row, QString::fromLatin1(key));
    // A key absent from the row and a text that does not parse both end in the fallback.
    const auto value = text ? platform::tryParseDouble(*text) : std::nullopt;
    return value.value_or(fallback);
  };
  return {parse("joint_min", 0.0), parse("joint_max", 1.0)};
}

double DeviceConfig::gripperPercentToPosition(double opening) const {
  const auto [minimum, maximum] = gripperStrokeRange();
  return strokePosition(minimum, maximum, opening);
}

double DeviceConfig::gripperPositionToPercent(double position) const {
  const auto [minimum, maximum] = gripperStrokeRange();
  const double d = maximum - minimum;
  // Guards the division below against limits that coincide; the answer is then 0, closed.
  if (std::fabs(d) < 1e-9) return 0.0;
  // Inverts strokePosition inside the stroke: with limits 0.01 and 2.2, position 1.6525 gives
  // 0.5475 / 2.19 = 0.25. Positions beyond a limit are clamped, so 3.0 gives 0 and cannot be
  // converted back.
  return platform::clampChecked((maximum - position) / d, 0.0, 1.0);
}

}  // namespace core
