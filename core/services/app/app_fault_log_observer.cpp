/*
 * Turns controller state frames and native diagnostic events into log entries, one per change
 * rather than one per frame. dispatch() sorts received events into handleNative() and
 * handleStateFrame(), and both compare what they see with the last text stored in signatures_
 * under a key for that source. faulted_ holds the session keys last seen with a fault, so that
 * clearing can be told from a state that was healthy all along. For frames the link has already
 * decoded, handleRecord() first compares a cheap fingerprint with the endpoint's last frame and
 * builds the full JSON only when that does not settle the matter.
 */
#include "core/services/app/app_fault_log_observer.h"

#include "platform/text/json_decode.h"
#include "core/utils/controller_fault_text.h"
#include "platform/text/text_form.h"

#include <initializer_list>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace core {
namespace {

using platform::ordered_json;

// A static value lets member() and either() return a reference that stays valid when the key is
// absent.
const ordered_json& nullJson() {
  static const ordered_json value;
  return value;
}

// Lets section() calls be nested, as for "eef" and "feedback": a missing outer object reads as an
// empty one, and its members then read as null.
const ordered_json& emptyObject() {
  static const ordered_json value = ordered_json::object();
  return value;
}

// The member `key` of an object, or null.
const ordered_json& member(const ordered_json& object, std::string_view key) {
  const ordered_json* value = platform::findKey(object, key);
  return value == nullptr ? nullJson() : *value;
}

// The member `key` when it is an object, else an empty object.
const ordered_json& section(const ordered_json& object, std::string_view key) {
  const ordered_json& value = member(object, key);
  return value.is_object() ? value : emptyObject();
}

bool isText(const ordered_json& value, std::string_view text) {
  return value.is_string() && value.get_ref<const std::string&>() == text;
}

// A flag value: a JSON integer that fits in 64 bits, else none.
std::optional<std::int64_t> flagValue(const ordered_json& value) {
  // The unsigned case comes first because is_number_integer() is also true for unsigned numbers,
  // and a plain get<std::int64_t>() would wrap the large ones. 9223372036854775807 is kept,
  // 9223372036854775808 gives none, and so do 5.0, true and "5".
  if (value.is_number_unsigned()) {
    const auto raw = value.get<std::uint64_t>();
    if (raw > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(raw);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::nullopt;
}

// An unknown flag becomes null, so a signature tells "not reported" from 0.
ordered_json flagJson(const std::optional<std::int64_t>& flag) { return flag ? ordered_json(*flag) : ordered_json(); }

// The first of two members that is present and not null.
const ordered_json& either(const ordered_json& object, std::string_view first, std::string_view second) {
  const ordered_json& value = member(object, first);
  return value.is_null() ? member(object, second) : value;
}

// Invalid UTF-8 from a controller is written as the replacement character; the default handler of
// dump() would throw on it.
std::string faultJsonText(const ordered_json& value) { return value.dump(-1, ' ', false, ordered_json::error_handler_t::replace); }

// All seven keys are written even when the joint lacks them, with null for the missing ones, so
// handleStateFrame() can read "valid" and "can_id" from the result without a check.
ordered_json reducedJoint(const ordered_json& joint) {
  ordered_json out = ordered_json::object();
  for (const char* key : {"can_id", "name", "valid", "enabled", "mode", "status", "sequence"}) out[key] = member(joint, key);
  return out;
}

// One value of a fingerprint, written so that no two sequences of values give the same text:
// a kind letter, then a fixed-size or length-prefixed value.
void appendFingerprintValue(std::string& out, const platform::FastJsonValue& value) {
  using Kind = platform::FastJsonValue::Kind;
  switch (value.kind()) {
    case Kind::absent:
      out += 'a';
      return;
    case Kind::null:
      out += 'n';
      return;
    case Kind::boolean:
      out += value.boolean() ? 't' : 'f';
      return;
    case Kind::integer:
      out += 'i';
      out += std::to_string(value.int64());
      out += ';';
      return;
    case Kind::unsignedInteger:
      out += 'u';
      out += std::to_string(value.uint64());
      out += ';';
      return;
    case Kind::floating: {
      const double number = value.number();
      out += 'd';
      // The raw bytes keep the number exact, with no rounding to text, and their fixed size needs
      // no end mark.
      out.append(reinterpret_cast<const char*>(&number), sizeof number);
      return;
    }
    case Kind::string:
    case Kind::array:
    case Kind::object: {
      // The letter and the byte length keep a text apart from a container that prints the same:
      // the text [1] gives s3:[1], while the array [1] gives j3:[1].
      const std::string text = value.isString() ? std::string(value.string()) : value.toJson().dump();
      out += value.isString() ? 's' : 'j';
      out += std::to_string(text.size());
      out += ':';
      out += text;
      return;
    }
  }
}

bool isTextValue(const platform::FastJsonValue& value, std::string_view text) {
  return value.isString() && value.string() == text;
}

// A severity that is missing, not a text or not one of these three words is logged as info.
AppLogLevel levelOfSeverity(const ordered_json& severity) {
  if (isText(severity, "critical")) return AppLogLevel::critical;
  if (isText(severity, "error")) return AppLogLevel::error;
  if (isText(severity, "warning")) return AppLogLevel::warning;
  return AppLogLevel::info;
}

}  // namespace

// Covers the fields from which handleStateFrame() builds its key and its signature. A field added
// there must be added here too, or a frame in which only that field changed would look the same as
// the last one and be skipped. Values that go into the details alone, such as feedback_age_ns,
// stay out, since they would make nearly every frame look new.
std::string AppFaultLogObserver::faultFingerprint(const RobotStateFrame& frame) {
  using platform::FastJsonValue;
  std::string out;
  out.reserve(256);
  for (const char* key : {"type", "serial_number", "serial", "runtime_id", "state_epoch", "state_reason"}) {
    appendFingerprintValue(out, frame.member(key));
  }
  const auto appendMembers = [&out](const FastJsonValue& section, std::initializer_list<const char*> keys) {
    for (const char* key : keys) appendFingerprintValue(out, section.find(key));
  };
  appendMembers(frame.member("operational_detail"),
                {"fault_flags", "driver_fault_flags", "driver_active_fault_flags", "feedback_fresh"});
  appendMembers(frame.member("driver"), {"fault_flags", "active_fault_flags"});
  appendMembers(frame.member("execution"), {"stop_state"});
  appendMembers(frame.member("end_effector"), {"type", "can_id"});
  appendMembers(frame.member("fault_diagnostic"), {"runtime_id", "captured_monotonic_ns"});
  // The first six joints' validity and ids.
  if (const FastJsonValue joints = frame.member("joints"); joints.isArray()) {
    std::size_t taken = 0;
    for (const FastJsonValue joint : joints) {
      // Entries that are not objects count towards the six as well, just as in the joint loop of
      // handleStateFrame(); the two loops have to look at the same joints.
      if (taken++ == 6) break;
      if (!joint.isObject()) {
        out += 'x';
        continue;
      }
      out += 'o';
      appendMembers(joint, {"valid", "can_id"});
    }
  }
  out += '|';
  // The first eight error or critical controller diagnostics.
  if (const FastJsonValue diagnostics = frame.member("controller_diagnostics"); diagnostics.isArray()) {
    std::size_t taken = 0;
    for (const FastJsonValue item : diagnostics) {
      // Only errors and critical items count here: with ten warnings ahead of one error, the error
      // is still reached.
      if (taken == 8) break;
      if (!item.isObject()) continue;
      const FastJsonValue severity = item.find("severity");
      if (!isTextValue(severity, "error") && !isTextValue(severity, "critical")) continue;
      ++taken;
      out += 'e';
      appendMembers(item, {"severity", "layer", "timestamp_us", "sequence"});
    }
  }
  out += '|';
  return out;
}

// A key dropped from signatures_ by the cap leaves faulted_ too, so faulted_ cannot outgrow the
// capped map. Native keys are never in faulted_, and erasing them there does nothing.
void AppFaultLogObserver::trim() {
  signatures_.trim([this](const std::string& key) { faulted_.erase(key); });
}

// Leaves lastFrames_ alone, but may change signatures_, which is why filedAsBefore() looks there
// as well as at the fingerprint.
void AppFaultLogObserver::handleEvent(const ordered_json& event) { dispatch(event); }

void AppFaultLogObserver::handleRecord(const RobotTransportEvent& event) {
  if (!event.isReceived()) return;
  const RobotStateFramePtr& frame = event.decodedFrame();
  if (frame == nullptr || !frame->isState()) {
    // Without a decoded state frame there is nothing to fingerprint, so the event takes the full
    // path each time; signatures_ still holds back repeats.
    dispatch(event.json());
    return;
  }
  std::string fingerprint = faultFingerprint(*frame);
  const std::string endpoint = event.endpoint().toStdString();
  if (filedAsBefore(endpoint, fingerprint)) return;
  std::optional<Filed> filed = dispatch(event.json());
  // Stored even when dispatch() filed nothing. The empty `filed` then keeps filedAsBefore() false,
  // so such frames go through dispatch() again. There is one record per endpoint: two sessions
  // taking turns on an endpoint miss this shortcut, but their signatures still prevent double
  // entries.
  lastFrames_.set(endpoint, LastFrame{std::move(fingerprint), std::move(filed)});
  lastFrames_.trim();
}

// True exactly where handleRecord() would return without doing anything, so the conditions of the
// two must be changed together. It only reads the stored state.
bool AppFaultLogObserver::passesBy(const RobotTransportEvent& event) const {
  if (!event.isReceived()) return true;
  const RobotStateFramePtr& frame = event.decodedFrame();
  if (frame == nullptr || !frame->isState()) return false;
  return filedAsBefore(event.endpoint().toStdString(), faultFingerprint(*frame));
}

bool AppFaultLogObserver::filedAsBefore(const std::string& endpoint, const std::string& fingerprint) const {
  const LastFrame* last = lastFrames_.find(endpoint);
  if (last == nullptr || !last->filed || last->fingerprint != fingerprint) return false;
  // Filed as before, unless another frame of that session (or the cap) changed what is filed.
  const std::string* stored = signatures_.find(last->filed->key);
  return stored != nullptr && *stored == last->filed->signature;
}

// The frame may come as JSON text in a "state_frame" wrapper, as an object in that wrapper, or as
// the payload itself. Text that does not decode is dropped. The result is what handleStateFrame()
// filed; native events give none, as they have no part in the fingerprint shortcut.
std::optional<AppFaultLogObserver::Filed> AppFaultLogObserver::dispatch(const ordered_json& event) {
  if (!isText(member(event, "direction"), "received")) return std::nullopt;
  const ordered_json& endpoint = member(event, "endpoint");
  const ordered_json& payload = member(event, "payload");
  if (payload.is_object() && isText(member(payload, "type"), "diagnostic_event")) {
    handleNative(endpoint, payload);
    return std::nullopt;
  }
  if (payload.is_object() && isText(member(payload, "type"), "state_frame")) {
    const ordered_json& frame = member(payload, "frame");
    if (frame.is_string()) {
      const std::optional<ordered_json> decoded = platform::tryDecodeJson(frame.get_ref<const std::string&>());
      return decoded ? handleStateFrame(endpoint, *decoded) : std::nullopt;
    }
    return handleStateFrame(endpoint, frame);
  }
  return handleStateFrame(endpoint, payload);
}

void AppFaultLogObserver::handleNative(const ordered_json& endpoint, const ordered_json& payload) {
  const ordered_json& event = section(payload, "event");
  // flagValue() serves here as a check that the sequence is an integer within the signed 64-bit
  // range; events without one, or without a text code, are dropped.
  if (!member(event, "code").is_string() || !flagValue(member(event, "sequence"))) return;
  // The leading "native" marks these keys off from the session keys in the same map. The stored
  // value is timestamp and sequence: 1000 and 7 give 1000:7, a repeat of it is dropped, and 1000:8
  // is logged. Only the latest occurrence is kept per key, so an older one that comes again after
  // a newer one is logged again.
  const std::string key = faultJsonText(ordered_json::array({"native", endpoint, member(payload, "serial_number"),
                                                       member(event, "layer"), member(event, "code"),
                                                       member(event, "can_id")}));
  const std::string value = (platform::textForm(member(event, "timestamp_us")) + QLatin1Char(':') +
                             platform::textForm(member(event, "sequence")))
                                .toStdString();
  if (const std::string* stored = signatures_.find(key); stored != nullptr && *stored == value) return;
  signatures_.set(key, value);
  trim();

  AppLogDetails details;
  details.emplace_back(QStringLiteral("endpoint"), endpoint);
  details.emplace_back(QStringLiteral("serial"), member(payload, "serial_number"));
  details.emplace_back(QStringLiteral("observed_runtime_id"), member(payload, "observed_runtime_id"));
  details.emplace_back(QStringLiteral("controller_diagnostic"), event);
  sink_(levelOfSeverity(member(event, "severity")), describeNativeDiagnostic(event), details);
}

std::optional<AppFaultLogObserver::Filed> AppFaultLogObserver::handleStateFrame(const ordered_json& endpoint,
                                                                               const ordered_json& frame) {
  if (!frame.is_object() || !isText(member(frame, "type"), "full_arm_state")) return std::nullopt;
  const ordered_json& operational = section(frame, "operational_detail");
  const ordered_json& driver = section(frame, "driver");
  const ordered_json& execution = section(frame, "execution");
  const ordered_json& endEffector = section(frame, "end_effector");
  const ordered_json& eefFeedback = section(section(frame, "eef"), "feedback");

  const std::optional<std::int64_t> fault = flagValue(member(operational, "fault_flags"));
  const ordered_json& driverFaultValue = member(operational, "driver_fault_flags");
  // The copy in "driver" is used only when the operational value is absent or null. A value that
  // is present but not an integer gives none, even if "driver" holds a usable one.
  const std::optional<std::int64_t> driverFault =
      flagValue(driverFaultValue.is_null() ? member(driver, "fault_flags") : driverFaultValue);
  const ordered_json& driverActiveValue = member(operational, "driver_active_fault_flags");
  const std::optional<std::int64_t> driverActive =
      flagValue(driverActiveValue.is_null() ? member(driver, "active_fault_flags") : driverActiveValue);

  // One known nonzero flag is enough, even if the others are missing: 0, none and 2 is a fault.
  // But 0, none and 0 is undecided, and the return below leaves the stored signature and faulted_
  // as they were.
  const bool faulted = (fault && *fault != 0) || (driverFault && *driverFault != 0) || (driverActive && *driverActive != 0);
  // A frame without full flag information never counts as cleared.
  if (!faulted && (!fault || !driverFault || !driverActive)) return std::nullopt;

  ordered_json joints = ordered_json::array();
  ordered_json invalidJoints = ordered_json::array();
  if (const ordered_json& list = member(frame, "joints"); list.is_array()) {
    std::size_t taken = 0;
    for (const ordered_json& item : list) {
      if (taken++ == 6) break;
      if (!item.is_object()) continue;
      ordered_json joint = reducedJoint(item);
      // Anything but the boolean true counts as invalid, including a missing "valid" and the
      // number 1.
      if (joint["valid"] != ordered_json(true)) invalidJoints.push_back(joint["can_id"]);
      joints.push_back(std::move(joint));
    }
  }

  const ordered_json& firstFault = section(frame, "fault_diagnostic");
  ordered_json native = ordered_json::array();
  if (const ordered_json& diagnostics = member(frame, "controller_diagnostics"); diagnostics.is_array()) {
    for (const ordered_json& item : diagnostics) {
      if (native.size() == 8) break;
      if (!item.is_object()) continue;
      const ordered_json& severity = member(item, "severity");
      if (!isText(severity, "error") && !isText(severity, "critical")) continue;
      native.push_back(ordered_json::array({member(item, "layer"), member(item, "timestamp_us"), member(item, "sequence")}));
    }
  }

  // What has to change for a new entry. With fault flags going from 4 to 6 the text differs and an
  // entry follows; a new joint sequence or feedback age alone does not alter it.
  ordered_json signature = ordered_json::object();
  signature["fault"] = flagJson(fault);
  signature["driver_fault"] = flagJson(driverFault);
  signature["driver_active"] = flagJson(driverActive);
  signature["reason"] = member(frame, "state_reason");
  signature["stop"] = member(execution, "stop_state");
  signature["fresh"] = member(operational, "feedback_fresh");
  signature["joints"] = std::move(invalidJoints);
  signature["eef"] = ordered_json::array({member(endEffector, "type"), member(endEffector, "can_id")});
  signature["first_fault"] =
      ordered_json::array({member(firstFault, "runtime_id"), member(firstFault, "captured_monotonic_ns")});
  signature["native"] = std::move(native);

  const ordered_json& serial = either(frame, "serial_number", "serial");
  // A session is one endpoint, serial, runtime id and state epoch. A new epoch starts a new key
  // with no earlier signature and no remembered fault.
  const std::string key = faultJsonText(
      ordered_json::array({endpoint, serial, member(frame, "runtime_id"), member(frame, "state_epoch")}));
  std::string text = faultJsonText(signature);
  // The old signature and the old fault mark have to be read before the updates below overwrite
  // them; `filed` likewise copies the text before it is moved into the map.
  const std::string* previous = signatures_.find(key);
  const bool changed = previous == nullptr || *previous != text;
  const bool wasFaulted = faulted_.count(key) != 0;
  Filed filed{key, text};
  signatures_.set(key, std::move(text));
  if (faulted) {
    faulted_.insert(key);
  } else {
    faulted_.erase(key);
  }
  trim();
  // An entry needs a changed signature and a fault now or just before. Flags of 0, 4, 4, 0, 0 in
  // one session, all else equal, give nothing, an error, nothing, the cleared entry, nothing.
  // Changes between two healthy frames are stored but not logged.
  if (!changed || (!faulted && !wasFaulted)) return filed;

  ordered_json endEffectorDetail = ordered_json::object();
  for (const char* name : {"type", "can_id", "valid", "enable", "mode", "sequence"}) {
    endEffectorDetail[name] = member(endEffector, name);
  }
  endEffectorDetail["feedback_valid"] = member(eefFeedback, "valid");
  endEffectorDetail["feedback_enabled"] = member(eefFeedback, "enabled");
  endEffectorDetail["feedback_sequence"] = member(eefFeedback, "sequence");

  AppLogDetails details;
  details.emplace_back(QStringLiteral("endpoint"), endpoint);
  details.emplace_back(QStringLiteral("serial"), serial);
  details.emplace_back(QStringLiteral("runtime_id"), member(frame, "runtime_id"));
  details.emplace_back(QStringLiteral("state_epoch"), member(frame, "state_epoch"));
  details.emplace_back(QStringLiteral("state_reason"), member(frame, "state_reason"));
  details.emplace_back(QStringLiteral("fault_flags"), flagJson(fault));
  details.emplace_back(QStringLiteral("driver_fault_flags"), flagJson(driverFault));
  details.emplace_back(QStringLiteral("driver_active_fault_flags"), flagJson(driverActive));
  details.emplace_back(QStringLiteral("feedback_fresh"), member(operational, "feedback_fresh"));
  details.emplace_back(QStringLiteral("feedback_age_ns"), member(frame, "feedback_age_ns"));
  details.emplace_back(QStringLiteral("stop_state"), member(execution, "stop_state"));
  details.emplace_back(QStringLiteral("joints"), std::move(joints));
  details.emplace_back(QStringLiteral("end_effector"), std::move(endEffectorDetail));
  for (const char* name : {"reference_guard_fault", "mode_handoff_fault"}) {
    if (const ordered_json& value = member(frame, name); value.is_object()) details.emplace_back(QString::fromLatin1(name), value);
  }
  if (const ordered_json& diagnostics = member(frame, "controller_diagnostics"); diagnostics.is_array()) {
    ordered_json firstEight = ordered_json::array();
    for (const ordered_json& item : diagnostics) {
      // This list takes the first eight items of any severity, unlike the one in the signature.
      if (firstEight.size() == 8) break;
      firstEight.push_back(item);
    }
    details.emplace_back(QStringLiteral("controller_diagnostics"), std::move(firstEight));
  }
  if (const ordered_json& diagnostic = member(frame, "fault_diagnostic"); diagnostic.is_object()) {
    details.emplace_back(QStringLiteral("fault_diagnostic"), diagnostic);
  }

  if (!faulted) {
    sink_(AppLogLevel::info, QStringLiteral("观察到控制器故障位清零"), details);
    return filed;
  }
  const ordered_json& reason = member(frame, "state_reason");
  const QString reasonText = reason.is_null() ? QString() : platform::textForm(reason);
  // Merges the bits of all three sources, with an unknown one counted as 0: 1, 4 and none give 5.
  // At least one source is nonzero at this point, so the result is too.
  const std::int64_t flags = fault.value_or(0) | driverFault.value_or(0) | driverActive.value_or(0);
  sink_(AppLogLevel::error, describeControllerFault(firstFault, reasonText, flags), details);
  return filed;
}

}  // namespace core
