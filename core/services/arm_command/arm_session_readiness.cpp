/*
 * Turns the raw message stream of a bridge link into one established arm session. The wait runs in
 * two steps over a shared WaitState: onHello checks and stores a session_hello, and onStateFrame
 * then accepts the first state frame that matches it and completes the wait. A refused message
 * does not end the wait; it leaves its reason behind, and a time-out reports the latest one. The
 * describe functions turn such a failure, along with the joints found without feedback, into text
 * for the user.
 */
#include "core/services/arm_command/arm_session_readiness.h"

#include "core/communication/robot_communicator.h"
#include "core/services/arm_command/cartesian_motion_limits.h"
#include "platform/async/errors.h"
#include "platform/async/first_of.h"
#include "platform/async/uncaught_error.h"
#include "platform/text/errors.h"
#include "platform/text/json_decode.h"

#include <QStringList>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

namespace core {
namespace {

using platform::ordered_json;

std::optional<ordered_json> parseJson(const QString& text) {
  // The bytes need a name of their own: the view passed to the decoder points into them and must
  // not outlive them.
  const QByteArray utf8 = text.toUtf8();
  return platform::tryDecodeJson(std::string_view(utf8.constData(), static_cast<std::size_t>(utf8.size())));
}

QString textOf(const ordered_json& value) { return platform::fromJsonString(value); }

// Accepts a null pointer, so the result of a key lookup can be passed straight in and a missing
// key simply compares unequal.
bool textEquals(const ordered_json* value, const QString& expected) {
  return value != nullptr && value->is_string() && textOf(*value) == expected;
}

// A JSON integer that fits in 64 bits.
std::optional<std::int64_t> int64Of(const ordered_json& value) {
  // In this JSON library is_number_integer() is also true for unsigned values, so these are
  // excluded here and range-checked below. A value above the signed maximum gives none instead of
  // wrapping to a negative number, and so does a fraction.
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
  if (value.is_number_unsigned() &&
      value.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return static_cast<std::int64_t>(value.get<std::uint64_t>());
  }
  return std::nullopt;
}

// `path` names the field in the hello ("time_anchor.valid_for_ns").
[[noreturn]] void wrongType(const char* path, const char* expected, const ordered_json& value) {
  throw platform::TypeError(QStringLiteral("session_hello field %1: expected %2, got %3")
                                .arg(QLatin1String(path), QLatin1String(expected), QLatin1String(platform::kindName(value))));
}

// The last part of a dotted path: the key within its object.
const char* keyOf(const char* path) {
  // "time_anchor.valid_for_ns" gives "valid_for_ns", and "runtime_id", which has no dot, is
  // returned whole. The result points into `path`, so nothing is allocated.
  const char* dot = std::strrchr(path, '.');
  return dot != nullptr ? dot + 1 : path;
}

// An optional hello field: absent or null gives none; another kind than asked is a type error.
std::optional<QString> optionalText(const ordered_json& object, const char* path) {
  const ordered_json* value = platform::findKey(object, keyOf(path));
  if (value == nullptr || value->is_null()) return std::nullopt;
  if (!value->is_string()) wrongType(path, "String", *value);
  return textOf(*value);
}

// The type error also covers numbers that int64Of turns down, such as 1.5 or an integer too large
// for 64 signed bits; they are not rounded or clamped.
std::optional<std::int64_t> optionalInteger(const ordered_json& object, const char* path) {
  const ordered_json* value = platform::findKey(object, keyOf(path));
  if (value == nullptr || value->is_null()) return std::nullopt;
  const std::optional<std::int64_t> number = int64Of(*value);
  if (!number) wrongType(path, "int", *value);
  return number;
}

// A member of another kind counts as absent. A "capabilities" that is a list therefore leaves the
// defaults in place and does not cause the hello to be refused.
const ordered_json* objectMember(const ordered_json& object, const char* key) {
  const ordered_json* value = platform::findKey(object, key);
  return value != nullptr && value->is_object() ? value : nullptr;
}

// All or nothing: a wrong length, a non-number or a non-finite value gives none, so a caller
// cannot receive a pose that is partly filled with zeros.
std::optional<std::array<double, 6>> sixFiniteNumbers(const ordered_json* value) {
  if (value == nullptr || !value->is_array() || value->size() != 6) return std::nullopt;
  std::array<double, 6> positions{};
  for (std::size_t i = 0; i < 6; ++i) {
    const ordered_json& item = (*value)[i];
    if (!item.is_number()) return std::nullopt;
    positions[i] = item.get<double>();
    if (!std::isfinite(positions[i])) return std::nullopt;
  }
  return positions;
}

// The session values of a hello that passed the rejection checks (all but the state epoch and
// sequence, which the first frame brings). A field of the wrong JSON type throws a TypeError
// before anything is taken, so a hello is either taken whole or not at all (taken in part, the
// arm would connect without, say, its runtime id and fail every command).
ArmOperationalSession readHello(const ordered_json& hello) {
  ArmOperationalSession session;
  // at() throws on a missing key, and textOf needs a text. Both hold here only because
  // _sessionHelloRejectionReason has already passed this hello, so it must run first.
  session.connectionId = textOf(hello.at("connection_id"));
  session.runtimeId = optionalText(hello, "runtime_id").value_or(QString());
  session.resource = textOf(hello.at("resource")).trimmed();
  const ordered_json* capabilities = objectMember(hello, "capabilities");
  std::optional<QString> eefName = optionalText(hello, "eef_name");
  // The name at the top level wins; the one under capabilities is read only when the first is
  // absent or null.
  if (!eefName && capabilities != nullptr) eefName = optionalText(*capabilities, "capabilities.eef_name");
  session.eefName = eefName.value_or(QString());
  if (capabilities != nullptr) {
    // Zero stands for a lifetime that the hello did not give, so a reader of the session cannot
    // tell it from an advertised zero.
    session.discreteTargetTtlNs = optionalInteger(*capabilities, "capabilities.discrete_target_ttl_ns").value_or(0);
    session.streamTargetTtlNs = optionalInteger(*capabilities, "capabilities.stream_target_ttl_ns").value_or(0);
    session.initialJointPositionsRad = sixFiniteNumbers(platform::findKey(*capabilities, "initial_joint_positions_rad"));
    const ordered_json* contract = platform::findKey(*capabilities, "tf_limits_contract");
    // Unlike the lifetimes above, a contract that is not a text is passed over and leaves none; it
    // does not throw.
    if (contract != nullptr && contract->is_string()) session.tfLimitsContract = textOf(*contract);
  }
  if (const ordered_json* anchor = objectMember(hello, "time_anchor")) {
    session.anchorId = optionalText(*anchor, "time_anchor.anchor_id").value_or(QString());
    session.deviceTAnchor = optionalInteger(*anchor, "time_anchor.device_t_anchor").value_or(0);
    session.validForNs = optionalInteger(*anchor, "time_anchor.valid_for_ns").value_or(0);
  }
  // Absent and null both keep the empty object that the session starts with. Any other kind that
  // is not an object throws, which refuses the whole hello.
  if (const ordered_json* limits = platform::findKey(hello, "motion_limits"); limits != nullptr && !limits->is_null()) {
    if (!limits->is_object()) wrongType("motion_limits", "Map", *limits);
    if (const ordered_json* cartesian = platform::findKey(*limits, "cartesian")) {
      session.cartesianLimits = parseCartesianMotionLimits(*cartesian);
    }
  }
  return session;
}

// The state inside a decoded "state_frame" wrapper, with the wrapper's bridge ids over it.
std::optional<ordered_json> stateOfWrapper(const ordered_json& wrapper) {
  if (!textEquals(platform::findKey(wrapper, "type"), QStringLiteral("state_frame"))) return std::nullopt;
  const ordered_json* inner = platform::findKey(wrapper, "frame");
  if (inner == nullptr || !inner->is_string()) return std::nullopt;
  // The frame travels as JSON text inside the JSON wrapper, so it needs a second decoding. A text
  // that does not decode to an object gives none.
  std::optional<ordered_json> frame = platform::tryDecodeJson(inner->get_ref<const std::string&>());
  if (!frame || !frame->is_object()) return std::nullopt;
  for (const char* key : {"bridge_connection_id", "bridge_session_id"}) {
    const ordered_json* id = platform::findKey(wrapper, key);
    // The wrapper's id replaces one of the same name inside the frame. An empty id is skipped, so
    // it cannot wipe out a usable inner one.
    if (id != nullptr && id->is_string() && !id->get_ref<const std::string&>().empty()) (*frame)[key] = *id;
  }
  return frame;
}

// The state of one wait, shared by its stream callbacks.
struct WaitState {
  // Starts as the caller's wish, possibly none, and becomes the resource of the accepted hello.
  std::optional<QString> expectedResource;
  QString expectedSerial;
  std::optional<ArmOperationalSession> hello;  // none until a hello is accepted
  // The starting value already describes the case in which nothing usable arrives before the
  // time-out.
  QString lastReason = QStringLiteral("session_hello_missing");
  // Taken from the latest state frame with the right type and serial, whether or not that frame
  // was then accepted.
  std::vector<int> invalidJoints;
};

// Either stores a complete session or leaves the stored one as it was. A later hello that also
// passes replaces the earlier one, and frames are then matched against the new connection id.
void onHello(WaitState& state, const ordered_json& hello) {
  if (const std::optional<QString> rejection =
          _sessionHelloRejectionReason(hello, state.expectedResource, state.expectedSerial)) {
    // A bad hello after a good one changes nothing.
    if (!state.hello) state.lastReason = *rejection;
    return;
  }
  ArmOperationalSession values;
  try {
    // Read into a local first, so a throw halfway leaves the state untouched. The last reason is
    // not changed by such a hello either: if it was the first message, a time-out still says
    // "session_hello_missing".
    values = readHello(hello);
  } catch (const platform::TypeError&) {
    platform::reportUncaughtError(QStringLiteral("session_hello of ") + state.expectedSerial, std::current_exception());
    return;
  }
  // Pins the resource even when the caller named none, so a later hello for a different resource
  // is refused and cannot take over the wait.
  state.expectedResource = values.resource;
  state.hello = std::move(values);
  // From here a time-out means that the handshake worked and the state is what was lacking, until
  // a refused frame puts a more precise reason in its place.
  state.lastReason = QStringLiteral("operational_state_missing");
}

// The session when `frame` is the first state of the accepted hello; else none, with the
// rejection stored as the last reason.
std::optional<ArmOperationalSession> onStateFrame(WaitState& state, const ordered_json& frame) {
  auto reject = [&state](const char* reason) -> std::optional<ArmOperationalSession> {
    state.lastReason = QLatin1String(reason);
    return std::nullopt;
  };
  // Without a hello there is no connection id to compare with, so an early frame is dropped, not
  // kept for later. The wait needs another frame after the hello.
  if (!state.hello) return reject("state_received_before_session_hello");
  if (!textEquals(platform::findKey(frame, "type"), QStringLiteral("full_arm_state"))) {
    return reject("unexpected_state_type");
  }
  if (!textEquals(platform::findKey(frame, "serial_number"), state.expectedSerial)) {
    return reject("state_serial_mismatch");
  }
  // Recorded ahead of the remaining checks, so a failure can name the silent joints even if this
  // frame is refused below. Each such frame overwrites the list, so a joint that recovers drops
  // out. Invalid joints do not themselves refuse the frame.
  state.invalidJoints = invalidFeedbackJointIds(frame);
  // This ties the frame to the accepted hello: a frame from another connection, or one without an
  // id, is refused. The id compared is the wrapper's when it had a non-empty one.
  if (!textEquals(platform::findKey(frame, "bridge_connection_id"), state.hello->connectionId)) {
    return reject("bridge_connection_mismatch");
  }
  const ordered_json* epoch = platform::findKey(frame, "state_epoch");
  const ordered_json* seq = platform::findKey(frame, "state_seq");
  const std::optional<std::int64_t> stateSeq = seq != nullptr ? int64Of(*seq) : std::nullopt;
  // Epoch and sequence together identify the state, so both are required: a non-empty text and an
  // integer of 64 signed bits. A sequence sent as "12" or 12.5 is refused.
  if (epoch == nullptr || !epoch->is_string() || epoch->get_ref<const std::string&>().empty() || !stateSeq) {
    return reject("invalid_state_identity");
  }
  // The frame adds only the epoch and sequence; everything else comes from the hello, which is
  // copied and stays as it was.
  ArmOperationalSession session = *state.hello;
  session.stateEpoch = textOf(*epoch);
  session.stateSeq = *stateSeq;
  return session;
}

}  // namespace

// Compares every field of the struct. A field added there must be added here too, or sessions that
// differ in it would count as equal.
bool ArmOperationalSession::operator==(const ArmOperationalSession& other) const {
  return connectionId == other.connectionId && resource == other.resource && stateEpoch == other.stateEpoch &&
         stateSeq == other.stateSeq && runtimeId == other.runtimeId && eefName == other.eefName &&
         anchorId == other.anchorId && deviceTAnchor == other.deviceTAnchor && validForNs == other.validForNs &&
         discreteTargetTtlNs == other.discreteTargetTtlNs && streamTargetTtlNs == other.streamTargetTtlNs &&
         tfLimitsContract == other.tfLimitsContract && cartesianLimits == other.cartesianLimits &&
         initialJointPositionsRad == other.initialJointPositionsRad;
}

namespace {
std::string readinessMessage(const QString& reason, const std::optional<QString>& lastReason) {
  // A time-out before any hello reads "ArmSessionReadinessException: state_sync_timeout (last:
  // session_hello_missing)".
  QString text = QStringLiteral("ArmSessionReadinessException: ") + reason;
  if (lastReason) text += QStringLiteral(" (last: ") + *lastReason + QLatin1Char(')');
  return text.toStdString();
}
}  // namespace

// The base text is built from the parameters before the members move them away, because bases are
// initialised first.
ArmSessionReadinessException::ArmSessionReadinessException(QString reason, std::optional<QString> lastReason,
                                                           std::vector<int> invalidFeedbackJoints)
    : std::runtime_error(readinessMessage(reason, lastReason)),
      reason_(std::move(reason)),
      lastReason_(std::move(lastReason)),
      invalidFeedbackJoints_(std::move(invalidFeedbackJoints)) {}

QCoro::Task<ArmOperationalSession> waitForOperationalArmSession(std::shared_ptr<RobotCommunicator> link,
                                                                std::optional<QString> expectedResource,
                                                                QString expectedSerial,
                                                                std::chrono::milliseconds timeout) {
  // Shared between the stream callbacks and this coroutine, which still reads the last reason and
  // the joints after the subscription has been removed.
  auto state = std::make_shared<WaitState>();
  state->expectedResource = std::move(expectedResource);
  state->expectedSerial = std::move(expectedSerial);

  // Every path that ends the wait runs the cleanups (the subscription) before the waiter resumes,
  // and the waiter resumes on a later turn, outside the stream's delivery.
  platform::OneShot<ArmOperationalSession> outcome("arm session", platform::Resume::NextTurn);
  // Used when the stream itself ends or fails. No last reason is passed, so the description is
  // chosen by the stream's own reason and not by an earlier refusal.
  auto failWith = [state](platform::OneShot<ArmOperationalSession>* shot, const char* reason) {
    shot->fail(std::make_exception_ptr(
        ArmSessionReadinessException(QLatin1String(reason), std::nullopt, state->invalidJoints)));
  };
  // The callbacks hold a plain pointer to a local of this coroutine. That works because the
  // subscription is removed before the waiter resumes and `outcome` goes out of scope; a callback
  // kept beyond that would dangle.
  platform::OneShot<ArmOperationalSession>* shot = &outcome;
  outcome.addSubscription(link->rawMessageStream().listen(
      [state, shot](const QString& message) {
        // Once the outcome is settled, a further message must neither change the state nor
        // complete it a second time.
        if (shot->isDone()) return;
        // Each message is decoded once: a hello, or else maybe a state frame.
        const std::optional<ordered_json> object = _decodeTextJson(message);
        // Text that is not a JSON object is ignored and leaves the last reason alone, as is an
        // object that is neither a hello nor a state wrapper.
        if (!object) return;
        if (textEquals(platform::findKey(*object, "type"), QStringLiteral("session_hello"))) {
          onHello(*state, *object);
          return;
        }
        const std::optional<ordered_json> frame = stateOfWrapper(*object);
        if (!frame) return;
        if (std::optional<ArmOperationalSession> session = onStateFrame(*state, *frame)) {
          shot->complete(std::move(*session));
        }
      },
      [shot, failWith]() { failWith(shot, "state_stream_closed"); },
      [shot, failWith](std::exception_ptr) { failWith(shot, "state_stream_error"); }));

  // Only the time-out is translated. A failure set by failWith passes through unchanged, already
  // being an ArmSessionReadinessException.
  try {
    co_return co_await outcome.wait(timeout);
  } catch (const platform::TimeoutError&) {
    // The subscription is gone: the state no longer changes.
    throw ArmSessionReadinessException(QStringLiteral("state_sync_timeout"), state->lastReason, state->invalidJoints);
  }
}

std::optional<ordered_json> _decodeTextJson(const QString& text) {
  // A cheap test that spares other traffic a full parse. It also refuses text with leading white
  // space, which JSON itself would allow.
  if (!text.startsWith(QLatin1Char('{'))) return std::nullopt;
  std::optional<ordered_json> value = parseJson(text);
  if (!value || !value->is_object()) return std::nullopt;
  return value;
}

// Decodes exactly as the wait does but checks neither serial nor connection, so a caller that
// needs those must compare them itself.
std::optional<ordered_json> decodeArmStateMessage(const QString& text) {
  const std::optional<ordered_json> wrapper = _decodeTextJson(text);
  return wrapper ? stateOfWrapper(*wrapper) : std::nullopt;
}

std::vector<int> invalidFeedbackJointIds(const ordered_json& frame) {
  std::vector<int> ids;
  const ordered_json* joints = platform::findKey(frame, "joints");
  if (joints == nullptr || !joints->is_array()) return ids;
  for (const ordered_json& joint : *joints) {
    if (!joint.is_object()) continue;
    const ordered_json* valid = platform::findKey(joint, "valid");
    // Only an explicit false counts. A joint whose flag is missing or not a boolean is not
    // reported.
    if (valid == nullptr || !valid->is_boolean() || valid->get<bool>()) continue;
    const ordered_json* canId = platform::findKey(joint, "can_id");
    if (canId == nullptr || !canId->is_number()) continue;
    const double number = canId->get<double>();
    // The range is tested before the cast, so a huge number cannot overflow the int. 2.7 becomes
    // 2, while 0.9 and 6.5 are dropped.
    if (number >= 1.0 && number <= 6.0) ids.push_back(static_cast<int>(number));
  }
  return ids;
}

QString describeInvalidFeedbackJoints(const std::vector<int>& jointIds) {
  std::vector<int> ids = jointIds;
  std::sort(ids.begin(), ids.end());
  // A joint named twice is still one joint: a repeat must not make a list look like a chain.
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  if (ids.empty()) return {};
  const int first = ids.front();
  // With the ids sorted, unique and within 1 to 6, the count equals 7 - first only if every joint
  // from `first` to 6 is present. {4, 5, 6} has 3 = 7 - 4 and is a chain; {3, 5} has 2, not 4, and
  // is listed by name. {6} alone is a chain too, since no joint follows it.
  if (static_cast<int>(ids.size()) == 7 - first) {
    // The suspect link lies just before the first silent joint: first = 4 gives J3→J4. Joint 1 has
    // no joint before it, so its link starts at the controller.
    const QString link = first == 1 ? QStringLiteral("控制器→J1") : QStringLiteral("J%1→J%2").arg(first - 1).arg(first);
    return QStringLiteral("可能断连的关节链路：") + link + QStringLiteral("（J%1 及下游关节均无反馈），请检查该段线缆与供电。").arg(first);
  }
  QStringList names;
  for (const int id : ids) names << QStringLiteral("J%1").arg(id);
  return QStringLiteral("可能断连的关节：") + names.join(QStringLiteral("、")) + QStringLiteral("，请检查对应关节供电与 CAN 连接。");
}

QString describeArmSessionReadinessError(const ArmSessionReadinessException& error) {
  struct Row {
    std::initializer_list<const char*> reasons;
    const char* text;
  };
  static const Row kRows[] = {
      {{"session_hello_missing", "state_received_before_session_hello"},
       "设备控制栈没有完成 protocol-v3 会话握手，请使用与当前 GUI 兼容的固件版本。"},
      {{"unsupported_session_protocol"}, "设备控制栈会话协议版本不兼容，当前 GUI 需要 protocol-v3。"},
      {{"session_serial_mismatch", "state_serial_mismatch"}, "设备返回的序列号与所选机械臂不一致，请重新搜索并选择正确设备。"},
      {{"session_resource_mismatch"}, "设备返回的会话资源与当前左右臂槽位不匹配，请检查槽位配置。"},
      {{"session_resource_missing"}, "设备会话握手缺少资源标识，已拒绝进入控制状态。"},
      {{"invalid_session_id"}, "设备返回了无效的会话标识，请更新或重启设备控制栈。"},
      {{"operational_state_missing"}, "会话握手已完成，但设备没有返回可用的机械臂状态。"},
      {{"unexpected_state_type"}, "设备返回了不兼容的状态消息类型，请检查控制栈版本。"},
      {{"bridge_connection_mismatch"}, "设备状态来自另一条传输连接，请重新连接设备。"},
      {{"bridge_session_mismatch"}, "设备状态属于旧会话或其他会话，请重启设备控制栈后重试。"},
      {{"incomplete_joint_state"}, "机械臂状态不完整，请检查各关节供电和通信后重试。"},
      {{"pose_missing_or_stale"}, "机械臂末端位姿尚未就绪，请稍后重试。"},
      {{"end_effector_missing_or_stale"}, "末端执行器状态尚未就绪，请检查设备配置和接线。"},
      {{"stale_joint_feedback", "feedback_not_fresh"}, "机械臂反馈已超时，请检查控制进程和硬件连接。"},
      {{"invalid_state_publish_time"}, "设备状态缺少有效发布时间，请检查控制栈版本和时间状态。"},
      {{"invalid_state_identity"}, "设备状态缺少有效的会话序号，请检查控制栈版本。"},
      {{"device_state_not_operational"}, "设备尚未进入可控状态，请检查供电、急停和控制进程。"},
      {{"state_stream_error"}, "机械臂状态连接发生错误，请检查网络和设备控制进程。"},
      {{"state_stream_closed"}, "机械臂状态连接已关闭，请检查设备控制进程。"},
  };
  // After a time-out the last refusal says more than "state_sync_timeout", which has no row of its
  // own. Stream failures carry no last reason and are looked up by their reason.
  const QString key = error.lastReason().value_or(error.reason());
  // Remains the answer for a key that no row lists, so a new reason still gives a readable text.
  QString text = QStringLiteral("设备已连接，但尚未提供当前会话所需的完整可控状态。");
  for (const Row& row : kRows) {
    if (std::any_of(row.reasons.begin(), row.reasons.end(), [&](const char* r) { return key == QLatin1String(r); })) {
      text = QString::fromUtf8(row.text);
      break;
    }
  }
  if (!error.invalidFeedbackJoints().empty()) {
    text += QLatin1Char('\n') + describeInvalidFeedbackJoints(error.invalidFeedbackJoints());
  }
  return text;
}

// The checks run from the most general to the most specific, and the first failure decides the
// text the user sees: firmware with another protocol version is reported as such even if its
// serial differs as well.
std::optional<QString> _sessionHelloRejectionReason(const ordered_json& hello,
                                                    const std::optional<QString>& expectedResource,
                                                    const QString& expectedSerial) {
  const ordered_json* version = platform::findKey(hello, "protocol_version");
  if (version == nullptr || !platform::jsonEquals(*version, ordered_json(3))) {
    return QStringLiteral("unsupported_session_protocol");
  }
  if (!textEquals(platform::findKey(hello, "serial"), expectedSerial)) return QStringLiteral("session_serial_mismatch");
  const ordered_json* resource = platform::findKey(hello, "resource");
  // A resource of nothing but white space counts as missing, since trimming would leave the
  // session an empty one.
  if (resource == nullptr || !resource->is_string() || textOf(*resource).trimmed().isEmpty()) {
    return QStringLiteral("session_resource_missing");
  }
  // Without an expected resource any non-blank one passes here, and onHello then holds later
  // hellos to it.
  if (expectedResource && textOf(*resource) != *expectedResource) return QStringLiteral("session_resource_mismatch");
  const ordered_json* connectionId = platform::findKey(hello, "connection_id");
  if (connectionId == nullptr || !_isValidOpaqueIdentifier(*connectionId)) return QStringLiteral("invalid_session_id");
  return std::nullopt;
}

bool _isValidOpaqueIdentifier(const ordered_json& value) {
  if (!value.is_string()) return false;
  const QString text = textOf(value);
  // The length test lets a text of spaces through, hence the separate test for blank text.
  if (text.isEmpty() || text.size() > 256 || text.trimmed().isEmpty()) return false;
  // Control characters are refused anywhere in the text, so an inner tab or line break fails even
  // though trimming would not remove it.
  return std::none_of(text.begin(), text.end(), [](QChar c) { return c.unicode() <= 0x1F || c.unicode() == 0x7F; });
}

}  // namespace core
