// The send path of the arm command coordinator: the command entry, the serial chain, the owned
// protocol-v3 session, the request envelope with its time anchor, reply matching and the
// evaluation of replies.

#include "core/services/arm_command/arm_command_coordinator.h"

#include "core/services/arm_command/arm_command_validation.h"
#include "core/utils/diagnostics/gui_diagnostics.h"
#include "platform/async/clock.h"
#include "platform/text/text_form.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace core {

using platform::ordered_json;

namespace {

// Throws a failure that carries a reason and nothing else. Being noreturn, it can close a branch
// without a return after it. Reasons are ASCII literals, which fromLatin1 reads byte by byte.
[[noreturn]] void failDispatch(const char* reason) { throw ArmCommandException(QString::fromLatin1(reason)); }

// The pointer looks into `object` and is valid only while that document lives unchanged. A
// non-object, a missing member and a member of another type give null alike.
const std::string* dispatchStringMember(const ordered_json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

bool dispatchStringMemberIs(const ordered_json& object, const char* key, const QString& expected) {
  const std::string* value = dispatchStringMember(object, key);
  return value != nullptr && QString::fromStdString(*value) == expected;
}

// Takes the JSON value true alone: a missing member, 1 or "true" reads as false, so an unclear
// reply flag counts as not confirmed.
bool isTrue(const ordered_json& object, const char* key) {
  if (!object.is_object()) return false;
  const auto it = object.find(key);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

bool isObjectMember(const ordered_json& object, const char* key) {
  if (!object.is_object()) return false;
  const auto it = object.find(key);
  return it != object.end() && it->is_object();
}

// "^[0-9a-f]{32}$"
bool isRuntimeIdText(const QString& text) {
  if (text.size() != 32) return false;
  return std::all_of(text.begin(), text.end(), [](QChar c) {
    return (c >= QLatin1Char('0') && c <= QLatin1Char('9')) || (c >= QLatin1Char('a') && c <= QLatin1Char('f'));
  });
}

// The member turned into text, or none when absent or null.
std::optional<QString> textMember(const ordered_json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::nullopt;
  return platform::textForm(*it);
}

ordered_json text(const QString& value) { return platform::toJsonString(value); }

// A JSON object written member by member straight into its text, exactly as the JSON library
// writes the same members (no spaces; in strings, quotes, backslashes and control characters
// escaped, everything else written as it is), without building the document first.
class ObjectText {
 public:
  ObjectText() {
    text_.reserve(768);
    text_ += '{';
  }
  void add(const char* key, std::int64_t value) {
    member(key);
    text_ += std::to_string(value);
  }
  void add(const char* key, const char* value) {
    member(key);
    appendString(value, std::strlen(value));
  }
  void add(const char* key, const QString& value) {
    member(key);
    const QByteArray utf8 = value.toUtf8();
    appendString(utf8.constData(), static_cast<std::size_t>(utf8.size()));
  }
  // Fails with the library's error when `value` holds a text that is not valid UTF-8.
  void add(const char* key, const ordered_json& value) {
    member(key);
    text_ += value.dump();
  }
  QString finish() {
    text_ += '}';
    return QString::fromUtf8(text_.data(), static_cast<qsizetype>(text_.size()));
  }

 private:
  void member(const char* key) {
    // Size 1 means just the opening brace from the constructor: the first member gets no comma and
    // later ones do, as in {"protocol_version":3,"type":"api_request"}.
    if (text_.size() > 1) text_ += ',';
    appendString(key, std::strlen(key));
    text_ += ':';
  }
  void appendString(const char* data, std::size_t size) {
    static constexpr char kHex[] = "0123456789abcdef";
    text_ += '"';
    for (std::size_t i = 0; i < size; ++i) {
      const char c = data[i];
      switch (c) {
        case '"': text_ += "\\\""; break;
        case '\\': text_ += "\\\\"; break;
        case '\b': text_ += "\\b"; break;
        case '\f': text_ += "\\f"; break;
        case '\n': text_ += "\\n"; break;
        case '\r': text_ += "\\r"; break;
        case '\t': text_ += "\\t"; break;
        default:
          if (static_cast<unsigned char>(c) < 0x20) {
            text_ += "\\u00";
            text_ += kHex[(c >> 4) & 0x0f];
            text_ += kHex[c & 0x0f];
          } else {
            text_ += c;
          }
      }
    }
    text_ += '"';
  }
  std::string text_;
};

// The head of "session_open" and "resume".
ordered_json sessionMessage(const char* type, const ArmConnection& connection) {
  ordered_json message = ordered_json::object();
  message["protocol_version"] = 3;
  message["type"] = type;
  message["serial"] = text(connection.serial);
  message["resource"] = text(connection.resource);
  return message;
}

void removeTimingFields(ordered_json& map) {
  map.erase("produced_at_ns");
  map.erase("deadline_monotonic_ns");
}

bool isFiniteNonNegative(const ordered_json& frame, const char* key) {
  const auto it = frame.find(key);
  if (it == frame.end() || !it->is_number()) return false;
  const double value = it->get<double>();
  return std::isfinite(value) && value >= 0.0;
}

// The link failed after the request was handed to it: the controller may have taken it.
bool lostAfterSending(const QString& reason) {
  return reason == QLatin1String("command_result_timeout") || reason == QLatin1String("command_result_stream_closed") ||
         reason == QLatin1String("command_result_stream_error");
}

bool equalsZero(const ordered_json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && platform::jsonEquals(*it, ordered_json(0));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Entry

QCoro::Task<ArmCommandResult> ArmCommandCoordinator::send(ordered_json command, QString owner) {
  // Held in the coroutine frame so the coordinator outlives the waits below even if the caller
  // lets go of it.
  const auto self = shared_from_this();
  // A disposed coordinator refuses everything alike, before any rule is checked or reported.
  if (disposed_) failDispatch("coordinator_disposed");
  const QString type = _commandType(command);
  const bool terminal = _requiresTerminalCompletion(type);
  const bool stopLike = _isStopLikeCommand(command);
  const bool passesWhileQuiescing = stopLike || type == QLatin1String("recover_fault");
  const bool query = _isReadOnlyQuery(type);
  // Two gates: stop-like commands and read-only queries pass both, while recover_fault is named
  // for the first one alone. A move_once sent while quiescing fails with the fence's reason. These
  // refusals are thrown without _notifyFailure.
  if (quiescing_ && !passesWhileQuiescing && !query) failDispatch(_fenceReason());
  if (activeTerminalOperation_ && !stopLike && !query) failDispatch("motion_busy");
  ordered_json frozen;
  // Validation and freezing happen before the command queues, so a bad command fails at once and
  // takes no revision or owner generation. The failure is both reported and rethrown, unlike the
  // refusals above, which are just thrown.
  try {
    _validateWithoutPrivateKeys(command);
    frozen = _freezeDiscreteTarget(std::move(command));
  } catch (const ArmCommandException& error) {
    _notifyFailure(error);
    throw;
  }
  // Snapshots taken before the first wait. Dispatch compares them with the members when the
  // command's turn comes and after later waits, which is how it notices a cancelled owner, a
  // restarted runtime or a command that is no longer the newest.
  const std::int64_t ownerGeneration = _takeOwnerGeneration(owner);
  const std::int64_t runtimeGeneration = runtimeGeneration_;
  const std::int64_t revision = _takeRevision();
  if (terminal) {
    // A move is waited for as long as it needs (never without a bound); a hold as it settles.
    std::optional<std::chrono::milliseconds> completionTimeout;
    if (type == QLatin1String("move_once")) completionTimeout = moveWaitLimit(frozen);
    co_return co_await _sendTerminalCommand(false, std::move(frozen), revision, std::move(owner), ownerGeneration,
                                            runtimeGeneration, completionTimeout);
  }
  co_return co_await _sendImpl(passesWhileQuiescing || query, std::move(frozen), revision, std::move(owner),
                               ownerGeneration, runtimeGeneration);
}

template <typename T>
QCoro::Task<T> ArmCommandCoordinator::_serialized(std::function<QCoro::Task<T>()> action) {
  return serialChain_.run<T>(std::move(action));
}

QCoro::Task<void> ArmCommandCoordinator::_serialIdle() { return serialChain_.idle(); }

// Puts the command in the serial chain and awaits its result there. Failures from the chain, the
// checks or the dispatch go through _rethrowCommandError together with this command's revision, so
// they leave at a single place.
QCoro::Task<ArmCommandResult> ArmCommandCoordinator::_sendImpl(bool passesWhileQuiescing, ordered_json command,
                                                               std::int64_t revision, QString owner,
                                                               std::int64_t ownerGeneration,
                                                               std::int64_t runtimeGeneration) {
  const auto self = shared_from_this();
  try {
    // The chain calls the action once: the command moves on instead of being copied.
    co_return co_await _serialized<ArmCommandResult>(
        [self, passesWhileQuiescing, command = std::move(command), revision, owner, ownerGeneration,
         runtimeGeneration]() mutable {
          // `mutable` lets the command be moved out of the capture, so the action must not run
          // twice. `self` keeps the coordinator alive while the action waits for its turn.
          return self->_dispatchChained(passesWhileQuiescing, std::move(command), revision, owner, ownerGeneration,
                                        runtimeGeneration);
        });
  } catch (...) {
    _rethrowCommandError(std::current_exception(), revision);
  }
}

// No coroutine of its own: the chain calls it inside its guard, which takes a cancelled owner's
// failure as the operation's error all the same.
QCoro::Task<ArmCommandResult> ArmCommandCoordinator::_dispatchChained(bool passesWhileQuiescing, ordered_json command,
                                                                      std::int64_t revision, QString owner,
                                                                      std::int64_t ownerGeneration,
                                                                      std::int64_t runtimeGeneration) {
  // An owner cancelled while the command waited in the chain is caught here, before a session is
  // opened or anything is sent.
  _throwIfOwnerCancelled(owner, ownerGeneration);
  return _dispatchCommand(passesWhileQuiescing, std::move(command), revision, std::move(owner), ownerGeneration,
                          runtimeGeneration);
}

// ---------------------------------------------------------------------------------------------
// Dispatch

QCoro::Task<ArmCommandResult> ArmCommandCoordinator::_dispatchCommand(bool passesWhileQuiescing, ordered_json command,
                                                                      std::int64_t revision, QString owner,
                                                                      std::int64_t ownerGeneration,
                                                                      std::int64_t runtimeGeneration) {
  const auto self = shared_from_this();
  // send() checked disposal and the fence already, but the command may have waited since. The
  // runtime check turns away a command meant for a runtime that has been replaced.
  if (disposed_) failDispatch("coordinator_disposed");
  if (runtimeGeneration_ != runtimeGeneration) failDispatch("runtime_restarted");
  if (quiescing_ && !passesWhileQuiescing) failDispatch(_fenceReason());
  const QString type = _commandType(command);
  const bool physical = _requiresPhysicalReadiness(type);
  // A command that switches off is let through without readiness, so an arm that is not
  // operational can still be switched off.
  const bool needsReadiness = physical && !_commandSwitchesOff(command);
  if (needsReadiness && !_isOperational()) failDispatch("arm_not_operational");
  // What goes on the wire as the params: the command without its private keys (validated so),
  // and later without its type.
  ordered_json params = _hasPrivateKeys(command) ? _withoutPrivateKeys(command) : command;
  _validateCommandOrThrow(params);
  // The capability is asked for just when it matters: a move_once with a POSE target and tf
  // limits. The isObjectMember test comes first because operator[] on a missing key would insert a
  // null into the command.
  if (type == QLatin1String("move_once") && isObjectMember(command, "target") &&
      dispatchStringMemberIs(command["target"], "type", QStringLiteral("POSE")) && hasTfLimits(command) &&
      !supportsTfLimits()) {
    failDispatch("tf_limits_capability_missing");
  }
  if (_isReadOnlyQuery(type)) {
    co_return co_await _dispatchReadOnlyQuery(std::move(command), std::move(owner), ownerGeneration);
  }
  // Room is made before sending: if no binding can be evicted, the command is refused while the
  // arm has not yet seen it, not after it accepted. stream_update gets no binding, so it needs no
  // room.
  if (physical && type != QLatin1String("stream_update")) _reserveCompletionBinding();

  // A session in force is taken as it is, without a call that would find it again.
  std::shared_ptr<ArmActiveSession> session = session_;
  if (!session || needsResume_) session = co_await _ensureSession(owner);
  // _ensureSession may have waited for a handshake, so the runtime, fence, owner and readiness are
  // looked at again before anything is built.
  if (runtimeGeneration_ != runtimeGeneration) failDispatch("runtime_restarted");
  if (quiescing_ && !passesWhileQuiescing) failDispatch(_fenceReason());
  if (_ownerGeneration(owner) != ownerGeneration) {
    _clearSession();
    failDispatch("motion_command_cancelled");
  }
  if (needsReadiness && !_isOperational()) failDispatch("arm_not_operational");

  // The type travels as `method`. The private keys are read from `command` below because `params`
  // no longer has them.
  params.erase("type");
  std::optional<ordered_json> inputId;
  std::optional<QString> frozenAnchorId;
  std::optional<std::int64_t> frozenValidForNs;
  if (const auto it = command.find("_diagnostic_input_id"); it != command.end()) inputId = *it;
  if (const auto it = command.find("_frozen_anchor_id"); it != command.end() && !it->is_null()) {
    frozenAnchorId = platform::textForm(*it);
  }
  frozenValidForNs = platform::optInt(command, "_frozen_valid_for_ns");
  auto [method, normalised] = _normaliseMotionCommand(type, std::move(params));
  params = std::move(normalised);

  const std::int64_t requestSeq = ++session->requestSeq;
  const QString requestId = _nextRequestId();

  std::optional<QString> anchorId;
  std::optional<std::int64_t> lifetime;
  if (_isAnchoredCommand(command)) {
    // First choice is the anchor frozen with the command, then the coordinator's own, then the
    // connection's if it may still be used. With none of them the command fails below as
    // target_ttl_unadvertised.
    anchorId = frozenAnchorId ? frozenAnchorId
                              : (anchorId_ ? anchorId_
                                           : (useConnectionAnchor_ ? std::optional<QString>(connection_.anchorId)
                                                                   : std::nullopt));
    const std::int64_t validity = anchorValidForNs_ != 0 ? anchorValidForNs_ : connection_.validForNs;
    const bool stream = type == QLatin1String("start_stream") || type == QLatin1String("stream_update");
    const std::int64_t maxLifetime = stream ? connection_.streamTargetTtlNs : connection_.discreteTargetTtlNs;
    lifetime = frozenValidForNs.value_or(maxLifetime);
    if (type == QLatin1String("start_stream") && !frozenValidForNs) {
      const auto asked = params.find("max_target_valid_for_ns");
      if (asked != params.end() && platform::isInteger(*asked)) {
        // An unsigned number above the int64 range would wrap in get<std::int64_t>(), so it is
        // compared as unsigned first; a negative limit counts as 0 there. With a limit of
        // 200000000, asking for 50000000 gives that lifetime, while 0 or 300000000 fails as
        // target_ttl_unadvertised.
        const bool fits = !asked->is_number_unsigned() ||
                          asked->get<std::uint64_t>() <= static_cast<std::uint64_t>(maxLifetime < 0 ? 0 : maxLifetime);
        const std::int64_t value = fits ? asked->get<std::int64_t>() : 0;
        if (!fits || value < 1 || value > maxLifetime) failDispatch("target_ttl_unadvertised");
        lifetime = value;
      }
    }
    if (!anchorId || anchorId->isEmpty()) failDispatch("target_ttl_unadvertised");
    if (*lifetime < 1 || *lifetime > maxLifetime) failDispatch("target_ttl_unadvertised");
    // The anchor must stay valid at least as long as the target: a validity of 100000000 with a
    // lifetime of 200000000 is refused.
    if (validity < *lifetime) failDispatch("device_time_anchor_expired");
    // Streams repeat the lifetime inside the params. For start_stream the maximum is written even
    // if the caller left it out, so the request states the value in use.
    if (stream) params["valid_for_ns"] = *lifetime;
    if (type == QLatin1String("start_stream")) params["max_target_valid_for_ns"] = *lifetime;
  }

  // The request's text, written in the wire order without building its document.
  QString frame;
  try {
    ObjectText request;
    request.add("protocol_version", 3);
    request.add("type", "api_request");
    request.add("kind", "api_request");
    request.add("runtime_id", session->runtimeId);
    request.add("session_id", session->sessionId);
    request.add("resume_secret", session->resumeSecret);
    request.add("resource", connection_.resource);
    request.add("serial", connection_.serial);
    request.add("owner", session->owner);
    request.add("request_id", requestId);
    request.add("request_seq", requestSeq);
    if (anchorId) {
      request.add("anchor_id", *anchorId);
      request.add("valid_for_ns", *lifetime);
    }
    request.add("method", method);
    request.add("params", params);
    frame = request.finish();
  } catch (const ordered_json::exception&) {
    failDispatch("invalid_command_payload");  // a text that is not valid UTF-8 cannot be sent
  }
  const ordered_json& sentParams = params;

  if (inputId) {
    GuiDiagnostics::recordCurrent(QStringLiteral("target_dispatch"), [&] {
      return ordered_json{{"input_id", *inputId},
                          {"request_id", text(requestId)},
                          {"anchor_id", anchorId ? text(*anchorId) : ordered_json()},
                          {"valid_for_ns", lifetime ? ordered_json(*lifetime) : ordered_json()}};
    });
  }
  std::optional<ordered_json> answered;
  bool targetMayRun = false;
  try {
    answered = co_await _sendRequestText(requestId, std::move(frame));
  } catch (const ArmCommandException& error) {
    // A motion target that left before the link failed may have been taken: the arm may be
    // moving towards it, and the operator must not hear that it was never sent.
    if (method != QLatin1String("move_once") || !lostAfterSending(error.reason())) throw;
    targetMayRun = true;
  }
  // A move_once that ran into command_result_timeout ends as motion_completion_unconfirmed, while
  // another method keeps command_result_timeout.
  if (targetMayRun) failDispatch("motion_completion_unconfirmed");
  const ordered_json& reply = *answered;
  if (!dispatchStringMemberIs(reply, "request_id", requestId) || !dispatchStringMemberIs(reply, "runtime_id", session->runtimeId)) {
    // The controller's own reason goes along: a runtime that restarted refuses the old one's
    // requests under its new id ("runtime_mismatch") before its first state frame tells so.
    std::optional<QString> deviceReason = textMember(reply, "reason");
    if (deviceReason && deviceReason->isEmpty()) deviceReason.reset();
    throw ArmCommandException(QStringLiteral("invalid_command_result_identity"), std::nullopt, std::nullopt,
                              std::nullopt, false, std::move(deviceReason));
  }
  // The owner may have been cancelled while the reply was on its way. This is noted, not thrown at
  // once, because the arm may have accepted: the operation is still recorded below as the current
  // motion and latest operation, but gets no binding and no acceptance notice.
  const bool ownerReleased = _ownerGeneration(owner) != ownerGeneration;
  ArmCommandResult result = _parseCommandResult(reply);

  // Evaluating the reply.
  const bool terminal = _requiresTerminalCompletion(type);
  const std::optional<ordered_json>& operationId = result.operationId;
  const bool validOperationId = operationId && _validOperationId(*operationId);
  // An accepted command must name an operation that can be followed. recover_fault and disable may
  // leave the id out, but one they do give must be valid. For terminal commands a completed reply
  // is held to the same rule.
  if (result.type == ArmCommandResultType::accepted || (terminal && result.type == ArmCommandResultType::completed)) {
    const bool mayLackOperation =
        (method == QLatin1String("recover_fault") || method == QLatin1String("disable")) && !operationId;
    if (!mayLackOperation && !validOperationId) failDispatch("operation_id_unknown");
  }
  if (result.type == ArmCommandResultType::rejected || result.type == ArmCommandResultType::failed) {
    const bool rejected = result.type == ArmCommandResultType::rejected;
    const bool moveOnce = method == QLatin1String("move_once");
    // A rejection counts as retained when an earlier accepted target may stay in place: an
    // ordinary target rejection, or for a rejected move_once a Cartesian preflight rejection or a
    // mode handoff that the state frames bear out.
    const bool retained = isOrdinaryArmTargetRejection(result.reason) ||
                          (moveOnce && rejected && _isCartesianPreflightRejection(result.reason)) ||
                          (moveOnce && rejected && !ownerReleased && _retainsActiveTargetDuringModeHandoff(result.reason));
    if (ownerReleased && result.reason != QStringLiteral("command_revoked") &&
        (retained || isArmCandidateCancellation(result.reason))) {
      failDispatch("motion_command_cancelled");
    }
    throw ArmCommandException(result.reason.value_or(QStringLiteral("command_") + name(result.type)), result.type,
                              result.requestId, QString(""), retained ? acceptedTargetActive_ : false);
  }
  // An accepted cancel must name the operation it was asked to cancel. Another id, or a missing or
  // invalid one, is refused as an identity error.
  if (method == QLatin1String("cancel_operation") && result.type == ArmCommandResultType::accepted) {
    const auto asked = sentParams.find("operation_id");
    if (asked == sentParams.end() || !_validOperationId(*asked) || !validOperationId ||
        _completionKey(*asked) != _completionKey(*operationId)) {
      failDispatch("invalid_command_result_identity");
    }
  }
  const bool tracked = physical && method != QLatin1String("stream_update");
  // The binding ties the operation to the owner, session and runtime that asked for it, so it is
  // made just when none of them changed during the wait for the reply.
  if (!ownerReleased && session_ == session && runtimeGeneration_ == runtimeGeneration && tracked &&
      validOperationId) {
    if (!dispatchStringMemberIs(*operationId, "runtime_id", session->runtimeId)) failDispatch("invalid_command_result_identity");
    const QString key = _completionKey(*operationId);
    // A key already bound keeps its first binding. Room is checked once more because the earlier
    // call freed a place without holding it.
    if (!completionBindings_.contains(key)) {
      _reserveCompletionBinding();
      auto binding = std::make_shared<ArmCompletionBinding>();
      binding->owner = owner;
      binding->ownerGeneration = ownerGeneration;
      binding->session = session;
      binding->runtimeGeneration = runtimeGeneration;
      completionBindings_.insert(key, std::move(binding));
    }
  }
  const bool operationMap = operationId && operationId->is_object();
  // The frame count is kept so that the handoff check can tell whether a state frame has arrived
  // since this acceptance.
  if (method == QLatin1String("move_once") && operationMap) {
    currentMotionOperationId_ = *operationId;
    motionAcceptedAtFrame_ = stateFrameCount_;
    motionSessionId_ = session->sessionId;
  }
  if (tracked && operationMap) {
    shutdownDisabled_ = false;
    const QString resource = _usesEndEffectorResource(method) ? QStringLiteral("end_effector") : QStringLiteral("arm");
    // One entry per resource, replaced in place, so an end-effector operation does not push out
    // the arm's latest one.
    auto entry = std::find_if(latestOperations_.begin(), latestOperations_.end(),
                              [&](const auto& item) { return item.first == resource; });
    if (entry != latestOperations_.end()) {
      entry->second = *operationId;
    } else {
      latestOperations_.emplace_back(resource, *operationId);
    }
  }
  // Silent for a released owner, for a terminal command and for a command whose revision is no
  // longer the current one.
  if (!ownerReleased && !terminal && commandRevision_ == revision) _notifyAccepted(result);
  co_return result;
}

// Builds a request envelope numbered from querySeq_ and not from the session's counter. The
// session members are added when they are asked for and a session exists; with `withSession` set
// but no session they are left out without an error.
ordered_json ArmCommandCoordinator::_queryRequest(const QString& runtimeId, const QString& requestId,
                                                 const QString& method, ordered_json params, bool withSession) {
  ordered_json request = ordered_json::object();
  request["protocol_version"] = 3;
  request["type"] = "api_request";
  request["kind"] = "api_request";
  request["runtime_id"] = text(runtimeId);
  request["request_id"] = text(requestId);
  request["request_seq"] = ++querySeq_;
  if (withSession && session_) {
    request["session_id"] = text(session_->sessionId);
    request["resume_secret"] = text(session_->resumeSecret);
    request["owner"] = text(session_->owner);
  }
  request["method"] = text(method);
  request["params"] = std::move(params);
  return request;
}

// Sends a query under the current runtime id, without a session. The reply must name the same
// runtime, kept in a local because effectiveRuntimeId() may give another value after the wait.
QCoro::Task<ArmCommandResult> ArmCommandCoordinator::_dispatchReadOnlyQuery(ordered_json command, QString owner,
                                                                            std::int64_t ownerGeneration) {
  const auto self = shared_from_this();
  _throwIfOwnerCancelled(owner, ownerGeneration);
  const QString runtimeId = effectiveRuntimeId();
  if (!isRuntimeIdText(runtimeId)) failDispatch("runtime_id_unknown");
  const QString requestId = _nextRequestId();
  ordered_json params = _withoutPrivateKeys(command);
  params.erase("type");
  const ordered_json request = _queryRequest(runtimeId, requestId, _commandType(command), std::move(params), false);
  const ordered_json reply = co_await _sendRequest(requestId, request);
  if (!dispatchStringMemberIs(reply, "request_id", requestId) || !dispatchStringMemberIs(reply, "runtime_id", runtimeId)) {
    failDispatch("invalid_command_result_identity");
  }
  co_return _parseCommandResult(reply);
}

// Hands back the type unchanged as the method name. For the two stream commands it drops the
// timing fields from the params, from `first_target` and the target nested in it, and from
// `target`. Other commands pass through untouched.
std::pair<QString, ordered_json> ArmCommandCoordinator::_normaliseMotionCommand(const QString& type,
                                                                               ordered_json params) const {
  if (type != QLatin1String("start_stream") && type != QLatin1String("stream_update")) return {type, std::move(params)};
  removeTimingFields(params);
  if (isObjectMember(params, "first_target")) {
    ordered_json& first = params["first_target"];
    removeTimingFields(first);
    if (isObjectMember(first, "target")) removeTimingFields(first["target"]);
  }
  if (isObjectMember(params, "target")) removeTimingFields(params["target"]);
  return {type, std::move(params)};
}

// ---------------------------------------------------------------------------------------------
// Requests and sessions

QCoro::Task<ordered_json> ArmCommandCoordinator::_sendRequest(QString requestId, const ordered_json& request) {
  // Not a coroutine: the text is made before this returns, so the reference to `request` is not
  // needed afterwards, and a bad payload throws at the call itself.
  QString frame;
  try {
    frame = QString::fromStdString(request.dump());
  } catch (const ordered_json::exception&) {
    failDispatch("invalid_command_payload");  // a text that is not valid UTF-8 cannot be sent
  }
  return _sendRequestText(std::move(requestId), std::move(frame));
}

// The callback holds its own reference to the coordinator and its own copy of the frame, since it
// may run after this plain function has returned. kArmCommandReplyTimeout is handed on as the
// limit for the reply.
QCoro::Task<ordered_json> ArmCommandCoordinator::_sendRequestText(QString requestId, QString frame) {
  const auto self = shared_from_this();
  return _request(std::move(requestId), [self, frame]() { return self->_sendText(frame); },
                  kArmCommandReplyTimeout.get());
}

QCoro::Task<void> ArmCommandCoordinator::_sendText(QString frame) {
  // A local copy keeps this link alive until the send ends, even if the coordinator is given
  // another communicator meanwhile.
  const std::shared_ptr<RobotCommunicator> link = communicator_;
  if (!link) failDispatch("transport_send_failed");
  co_await link->sendRawText(std::move(frame));
}

// Gives a usable session in one of three ways: the one in force, the present one resumed, or a new
// one opened for `owner`. A failed resume does not go on to open a new session; the caller gets
// the error.
QCoro::Task<std::shared_ptr<ArmActiveSession>> ArmCommandCoordinator::_ensureSession(QString owner) {
  const auto self = shared_from_this();
  // A copy: co_return would move out of the member.
  if (session_ && !needsResume_) co_return std::shared_ptr<ArmActiveSession>(session_);
  if (session_) {
    const std::shared_ptr<ArmActiveSession> resuming = session_;
    try {
      co_return co_await _resumeSession(resuming);
    } catch (const ArmCommandException&) {
      // A session dropped meanwhile (a runtime change) is not cleared again: that would let the
      // handshake's anchor of the old runtime stand in once more.
      if (session_ == resuming) {
        _clearSession();
        needsResume_ = false;
        _breakContinuity("session_lost");
      }
      throw;
    }
  }
  const QString runtimeId = effectiveRuntimeId();
  if (!isRuntimeIdText(runtimeId)) failDispatch("runtime_id_unknown");
  const QString requestId = _nextRequestId();
  ordered_json request = sessionMessage("session_open", connection_);
  request["owner"] = text(owner);
  request["runtime_id"] = text(runtimeId);
  request["request_id"] = text(requestId);
  const std::int64_t runtimeGeneration = runtimeGeneration_;
  const ordered_json reply =
      co_await _sendRequest(requestId, request);
  // A session answered for a runtime that has gone since is never kept.
  if (disposed_) failDispatch("coordinator_disposed");
  if (runtimeGeneration_ != runtimeGeneration) failDispatch("runtime_restarted");
  // A reply that names a runtime is the controller's only when it names the one asked of (a
  // session reply may leave the runtime out).
  if (reply.contains("runtime_id") && !dispatchStringMemberIs(reply, "runtime_id", runtimeId)) {
    failDispatch("invalid_command_result_identity");
  }
  const std::string* sessionId = dispatchStringMember(reply, "session_id");
  const std::string* secret = dispatchStringMember(reply, "resume_secret");
  // Acceptance alone is not enough: the fence must be confirmed and both the id and the secret
  // present as texts, because later requests and a resume send them back.
  if (dispatchStringMemberIs(reply, "result", QStringLiteral("accepted")) && isTrue(reply, "fence_confirmed") &&
      sessionId != nullptr && secret != nullptr) {
    auto opened = std::make_shared<ArmActiveSession>();
    opened->owner = owner;
    opened->sessionId = QString::fromStdString(*sessionId);
    opened->runtimeId = runtimeId;
    opened->resumeSecret = QString::fromStdString(*secret);
    session_ = opened;
    needsResume_ = false;
    co_return opened;
  }
  throw ArmCommandException(textMember(reply, "reason").value_or(QStringLiteral("session_open_rejected")));
}

// Takes the session up again with its own id, secret and runtime. Unlike an opening, the reply
// must repeat both the session id and the runtime id. The same object is returned, so its request
// counter goes on from where it was.
QCoro::Task<std::shared_ptr<ArmActiveSession>> ArmCommandCoordinator::_resumeSession(
    std::shared_ptr<ArmActiveSession> session) {
  const auto self = shared_from_this();
  const QString requestId = _nextRequestId();
  ordered_json request = sessionMessage("resume", connection_);
  request["owner"] = text(session->owner);
  request["session_id"] = text(session->sessionId);
  request["resume_secret"] = text(session->resumeSecret);
  request["runtime_id"] = text(session->runtimeId);
  request["request_id"] = text(requestId);
  const ordered_json reply =
      co_await _sendRequest(requestId, request);
  if (dispatchStringMemberIs(reply, "result", QStringLiteral("accepted")) && isTrue(reply, "fence_confirmed") &&
      dispatchStringMemberIs(reply, "session_id", session->sessionId) &&
      dispatchStringMemberIs(reply, "runtime_id", session->runtimeId)) {
    needsResume_ = false;
    co_return session;
  }
  throw ArmCommandException(textMember(reply, "reason").value_or(QStringLiteral("session_resume_rejected")));
}

// Makes room for one more binding but holds none, so it has to be called again right before an
// insert. Below the limit it returns at once; at the limit the oldest idle binding goes, and if
// none can be evicted the command fails.
void ArmCommandCoordinator::_reserveCompletionBinding() {
  if (completionBindings_.size() < kMaxCompletionBindings) return;
  if (!completionBindings_.evictOldestIdle()) failDispatch("completion_binding_capacity");
}

// Decides whether the target accepted earlier still stands although a new move was rejected during
// a mode handoff. It answers true just on full evidence: the operation must belong to the present
// session and runtime and not have ended, and a fresh state frame must show a fault-free arm with
// valid joints. Missing or odd data gives false.
bool ArmCommandCoordinator::_retainsActiveTargetDuringModeHandoff(const std::optional<QString>& reason) const {
  if (!_isModeHandoffRejection(reason) || !acceptedTargetActive_) return false;
  if (!currentMotionOperationId_ || !session_) return false;
  const QString runtimeId = effectiveRuntimeId();
  if (!dispatchStringMemberIs(*currentMotionOperationId_, "runtime_id", session_->runtimeId) ||
      session_->runtimeId != runtimeId || motionSessionId_ != session_->sessionId) {
    return false;
  }
  if (!_validOperationId(*currentMotionOperationId_)) return false;
  const QString terminalKey = _motionTerminalKey(*currentMotionOperationId_, session_->sessionId);
  if (_hasTerminalKey(terminalKey)) return false;
  if (needsResume_ || quiescing_ || !_isOperational()) return false;

  if (!lastStateFrame_ || !lastStateFrameAtMicros_) return false;
  // Microseconds to whole milliseconds: a frame from 250000 us ago gives 250 and passes, one from
  // 301000 us ago gives 301 and fails. The division cuts fractions, so 300999 us still counts as
  // 300.
  const qint64 ageMs = (platform::clock().monotonicMicros() - *lastStateFrameAtMicros_) / 1000;
  if (ageMs < 0 || ageMs > 300) return false;
  const ordered_json& frame = lastStateFrame_->map();
  if (!dispatchStringMemberIs(frame, "runtime_id", runtimeId) || !isTrue(frame, "operational")) return false;
  if (!isFiniteNonNegative(frame, "feedback_age_ms")) return false;
  // The presence test guards the const operator[], which must not be used with a missing key. The
  // same order is kept for the nested members read below.
  if (!isObjectMember(frame, "operational_detail") || !isTrue(frame["operational_detail"], "feedback_fresh") ||
      !isTrue(frame["operational_detail"], "all_feedback_valid")) {
    return false;
  }
  if (!isObjectMember(frame, "driver") || !equalsZero(frame["driver"], "fault_flags") ||
      !equalsZero(frame["driver"], "active_fault_flags")) {
    return false;
  }
  if (!isObjectMember(frame, "execution")) return false;
  const auto joints = frame.find("joints");
  if (joints == frame.end() || !joints->is_array() || joints->size() != 6) return false;
  for (const ordered_json& joint : *joints) {
    if (!joint.is_object() || !isTrue(joint, "valid")) return false;
  }
  const ordered_json& execution = frame["execution"];
  const std::string* enabledState = dispatchStringMember(execution, "enabled_state");
  const auto enabledStateIs = [&](const char* expected) { return enabledState != nullptr && *enabledState == expected; };

  if (isObjectMember(frame, "operation") && isObjectMember(frame["operation"], "operation_id")) {
    const ordered_json& operation = frame["operation"];
    const ordered_json& shown = operation["operation_id"];
    const ordered_json& current = *currentMotionOperationId_;
    if (shown.contains("runtime_id") && shown.contains("sequence") &&
        platform::jsonEquals(shown["runtime_id"], current["runtime_id"]) &&
        platform::jsonEquals(shown["sequence"], current["sequence"])) {
      // The frame shows the current motion, so it must be active and RUNNING. NOT_ENABLED fits
      // just a MIXED state; another handoff reason also allows ALL_ENABLED.
      if (!isTrue(operation, "active") || !dispatchStringMemberIs(operation, "state", QStringLiteral("RUNNING"))) return false;
      if (*reason == QLatin1String("NOT_ENABLED")) return enabledStateIs("MIXED");
      return enabledStateIs("MIXED") || enabledStateIs("ALL_ENABLED");
    }
  }
  // The frame does not show the motion. That is accepted only while no frame has been counted
  // since the acceptance: accepted at count 42 and still 42 passes, 43 does not. The arm must then
  // report ALL_ENABLED and each joint enabled.
  if (!motionAcceptedAtFrame_ || stateFrameCount_ != *motionAcceptedAtFrame_ || !enabledStateIs("ALL_ENABLED")) {
    return false;
  }
  for (const ordered_json& joint : *joints) {
    const auto enabled = joint.find("enabled");
    const ordered_json* flag = enabled != joint.end() ? &*enabled : nullptr;
    // `enable` is consulted just when `enabled` is absent; an `enabled` that is not a boolean
    // fails without trying the other.
    if (flag == nullptr) {
      const auto enable = joint.find("enable");
      if (enable != joint.end()) flag = &*enable;
    }
    if (flag == nullptr || !flag->is_boolean() || !flag->get<bool>()) return false;
  }
  return true;
}

}  // namespace core
