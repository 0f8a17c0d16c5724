/*
 * Matches the messages of one arm's link to the requests that wait for them, and keeps the arm's
 * runtime id, time anchor, terminal events and last state frame current. Two subscriptions feed
 * it: raw text goes through _handleMessage, which settles the entry that _request put in
 * pendingReplies_, and state frames go through _handleStateFrame. A lost link, a new runtime or a
 * released owner fails the pending requests or raises a generation that waiting code compares with
 * the one it took before. Objects are made with create, because the link's callbacks need a
 * shared_ptr to them; after dispose no request is taken.
 */
#include "core/services/arm_command/arm_command_coordinator.h"

#include "core/services/arm_command/arm_requested_cancellation.h"
#include "core/communication/state_frame_scanner.h"
#include "core/services/arm_command/arm_command_validation.h"
#include "platform/async/clock.h"
#include "platform/async/detach.h"
#include "platform/async/errors.h"
#include "platform/async/first_of.h"
#include "platform/async/next_turn.h"
#include "platform/system/secure_random.h"
#include "platform/text/fast_json.h"
#include "platform/text/json_decode.h"
#include "platform/text/text_form.h"

#include <algorithm>
#include <array>

namespace core {

using platform::ordered_json;

// A request waiting for its reply: the first of reply, failure and time-out. The request goes on
// on a later turn, after the link's handler that brought the reply (or the failure) has ended.
// The reply's message is handed over in `message` (its one reader takes it, no copy is made)
// before the completer settles.
struct ArmCommandCoordinator::PendingReply {
  std::optional<ordered_json> message;
  platform::OneShot<void> reply{"arm command reply", platform::Resume::NextTurn};
};

namespace {

// The same eight types as in _isAnchoredCommand, but matched by type alone: a command with
// "enable": false still counts here and does not count there. A new type usually concerns both
// lists.
const char* const kPhysicalTypes[] = {"move_once",          "enable_hold", "start_gravity_compensation",
                                      "set_gripper_torque", "set_gripper", "set_screwdriver",
                                      "start_stream",       "stream_update"};
// A message of one of these kinds is matched to its request by request_id. A kind that is neither
// here nor handled by name is dropped without a trace.
const char* const kReplyKinds[] = {"session_result", "request_result", "admission_result",     "candidate_result",
                                   "status_result",  "operation_result", "stream_update_result", "api_result"};
// An operation_event in another state, such as a progress report, leaves no terminal key.
const char* const kCoordinatorTerminalStates[] = {"SUCCEEDED", "FAILED", "CANCELED", "INTERRUPTED"};
// Members that callers may put into a command but that the validator does not get to see;
// _withoutPrivateKeys removes them.
const char* const kPrivateKeys[] = {"_diagnostic_input_id", "_frozen_anchor_id", "_frozen_valid_for_ns"};

template <std::size_t N>
bool oneOf(const char* const (&set)[N], const QString& text) {
  for (const char* entry : set) {
    if (text == QLatin1String(entry)) return true;
  }
  return false;
}

template <std::size_t N>
bool oneOf(const char* const (&set)[N], const std::string& text) {
  for (const char* entry : set) {
    if (text == entry) return true;
  }
  return false;
}

// The member as a std::string when it is a text, else empty (and `present` false).
const std::string* stringMember(const ordered_json& object, const char* key) {
  // The pointer leads into `object` itself, so it holds only while that object lives and is not
  // changed or moved from.
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

// A missing member or one that is not a text gives false, even when `expected` is empty.
bool stringMemberIs(const ordered_json& object, const char* key, const QString& expected) {
  const std::string* value = stringMember(object, key);
  return value != nullptr && QString::fromStdString(*value) == expected;
}

// A state frame wrapper needs nothing of the coordinator (its state arrives through the state
// stream): recognise it without building the document. Anything else that might be a hello is
// decoded in full.
bool isStateFrameWrapper(const QByteArray& utf8) {
  // Written with escapes the type would be left to the full decode by the scanner too.
  if (!utf8.contains("state_frame") || utf8.contains("session_hello")) return false;
  detail::OuterFrameFields fields;
  const detail::OuterScan scan = detail::scanOuterFrame(utf8.constData(), utf8.constData() + utf8.size(), fields);
  // The text search above also hits a "state_frame" nested deeper in a message; only the outermost
  // type decides, so such a message still gets its full reading.
  return scan == detail::OuterScan::object && fields.type.kind == detail::OuterFrameField::Kind::string &&
         fields.type.text == "state_frame";
}

// The member as text when it is a string, else none.
std::optional<std::string_view> stringMember(const platform::FastJsonValue& object, std::string_view key) {
  const platform::FastJsonValue value = object.find(key);
  if (!value.isString()) return std::nullopt;
  return value.string();
}

template <std::size_t N>
bool oneOf(const char* const (&set)[N], std::string_view text) {
  for (const char* entry : set) {
    if (text == entry) return true;
  }
  return false;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Command classes

bool _requiresPhysicalReadiness(const QString& type) { return oneOf(kPhysicalTypes, type); }

// Both types are also physical ones; the other physical types do not ask for a terminal state
// here.
bool _requiresTerminalCompletion(const QString& type) {
  return type == QLatin1String("move_once") || type == QLatin1String("enable_hold");
}

bool _isReadOnlyQuery(const QString& type) {
  return type == QLatin1String("get_status") || type == QLatin1String("get_operation") ||
         type == QLatin1String("get_request_outcome");
}

bool _usesEndEffectorResource(const QString& type) {
  return type == QLatin1String("set_gripper") || type == QLatin1String("set_screwdriver") ||
         type == QLatin1String("set_gripper_torque");
}

// Only a real boolean false counts: a missing "enable", a 0 or the text "false" leaves the command
// an ordinary one.
bool _commandSwitchesOff(const ordered_json& command) {
  if (!command.is_object()) return false;
  const auto it = command.find("enable");
  return it != command.end() && it->is_boolean() && !it->get<bool>();
}

// Any type becomes stop-like through its switch: {"type": "enable_hold", "enable": false} is one,
// although enable_hold itself starts something.
bool _isStopLikeCommand(const ordered_json& command) {
  const QString type = _commandType(command);
  return type == QLatin1String("cancel_operation") || type == QLatin1String("disable") || _commandSwitchesOff(command);
}

// The switch takes precedence over the type: set_gripper is anchored, set_gripper with "enable":
// false is not.
bool _isAnchoredCommand(const ordered_json& command) {
  static const char* const anchored[] = {"move_once",          "start_stream", "stream_update",
                                         "enable_hold",        "start_gravity_compensation", "set_gripper",
                                         "set_gripper_torque", "set_screwdriver"};
  return oneOf(anchored, _commandType(command)) && !_commandSwitchesOff(command);
}

// A command that is no object or has no type gives an empty string, which matches none of the type
// tests above. A type that is not a text is turned into its text form rather than refused.
QString _commandType(const ordered_json& command) {
  if (!command.is_object()) return QString();
  const auto it = command.find("type");
  return it == command.end() ? QString() : platform::textForm(*it);
}

// Works on a copy, so the caller's command keeps its private members. A value that is no object
// comes back unchanged.
ordered_json _withoutPrivateKeys(const ordered_json& command) {
  ordered_json copy = command;
  if (copy.is_object()) {
    for (const char* key : kPrivateKeys) copy.erase(key);
  }
  return copy;
}

// Lets _validateWithoutPrivateKeys skip the copy for the commands that carry none of these
// members.
bool _hasPrivateKeys(const ordered_json& command) {
  if (!command.is_object()) return false;
  for (const char* key : kPrivateKeys) {
    if (command.contains(key)) return true;
  }
  return false;
}

// CANCELED is not an error here: a stop may well end an operation that way.
bool ArmOperationStopResult::hasOperationError() const {
  return state == QLatin1String("FAILED") || state == QLatin1String("INTERRUPTED");
}

// ---------------------------------------------------------------------------------------------
// Construction and binding

std::shared_ptr<ArmCommandCoordinator> ArmCommandCoordinator::create(std::shared_ptr<RobotCommunicator> communicator,
                                                                      ArmConnection connection,
                                                                      IsOperational isOperational,
                                                                      OnFailure onFailure, OnAccepted onAccepted) {
  std::shared_ptr<ArmCommandCoordinator> coordinator(
      new ArmCommandCoordinator(communicator, std::move(connection), std::move(isOperational), std::move(onFailure),
                                std::move(onAccepted)));
  // Binding takes weak_from_this, which yields nothing until a shared_ptr owns the object. It
  // therefore cannot move into the constructor: the callbacks would find no coordinator and drop
  // every message.
  coordinator->_bindCommunicator(std::move(communicator));
  return coordinator;
}

// stateEpoch_ is read from the member connection_, since the parameter of nearly the same name has
// been moved from by then. This needs connection_ to be declared before stateEpoch_ in the class.
ArmCommandCoordinator::ArmCommandCoordinator(std::shared_ptr<RobotCommunicator> communicator,
                                             ArmConnection connection, IsOperational isOperational,
                                             OnFailure onFailure, OnAccepted onAccepted)
    : communicator_(std::move(communicator)),
      connection_(std::move(connection)),
      isOperational_(std::move(isOperational)),
      onFailure_(std::move(onFailure)),
      onAccepted_(std::move(onAccepted)),
      stateEpoch_(connection_.stateEpoch) {}

ArmCommandCoordinator::~ArmCommandCoordinator() {
  messageSubscription_.cancel();
  stateSubscription_.cancel();
}

bool ArmCommandCoordinator::supportsTfLimits() const {
  return connection_.tfLimitsContract == QLatin1String(kTfLimitsContract);
}

// A runtime id learned from a hello, a rebound connection or a runtime change goes before the one
// in the connection given at creation.
QString ArmCommandCoordinator::effectiveRuntimeId() const { return runtimeId_.value_or(connection_.runtimeId); }

bool ArmCommandCoordinator::_isOperational() const {
  try {
    // No callback, or one that throws, counts as not operational, so a doubt about readiness holds
    // a command back.
    return isOperational_ && isOperational_();
  } catch (...) {
    platform::reportUncaughtError(QStringLiteral("arm command readiness"), std::current_exception());
    return false;
  }
}

// An exception from the callback is reported and swallowed here; otherwise it would replace the
// command error that _rethrowCommandError is about to throw.
void ArmCommandCoordinator::_notifyFailure(const ArmCommandException& error) const {
  if (!onFailure_) return;
  try {
    onFailure_(error);
  } catch (...) {
    platform::reportUncaughtError(QStringLiteral("arm command failure callback"), std::current_exception());
  }
}

// The command has been accepted by now, so an exception from the callback must not make it look
// failed to its caller.
void ArmCommandCoordinator::_notifyAccepted(const ArmCommandResult& result) const {
  if (!onAccepted_) return;
  try {
    onAccepted_(result);
  } catch (...) {
    platform::reportUncaughtError(QStringLiteral("arm command acceptance callback"), std::current_exception());
  }
}

// Clears transportLost_ but leaves needsResume_ as it is: a new link alone does not continue the
// old session. Without a communicator no subscription is made.
void ArmCommandCoordinator::_bindCommunicator(std::shared_ptr<RobotCommunicator> communicator) {
  communicator_ = std::move(communicator);
  transportLost_ = false;
  if (!communicator_) return;
  std::weak_ptr<ArmCommandCoordinator> weak = weak_from_this();
  // The callbacks hold the coordinator while they run: a failed request may resume a caller that
  // lets go of it.
  messageSubscription_ = communicator_->rawMessageStream().listen(
      [weak](const QString& text) {
        if (auto self = weak.lock()) self->_handleMessage(text);
      },
      [weak]() {
        if (auto self = weak.lock()) {
          self->_markTransportLost();
          self->_failPending(QStringLiteral("command_result_stream_closed"));
        }
      },
      [weak](std::exception_ptr) {
        if (auto self = weak.lock()) {
          self->_markTransportLost();
          self->_failPending(QStringLiteral("command_result_stream_error"));
        }
      });
  // The raw stream's subscription above handles the link's end and errors.
  stateSubscription_ = communicator_->stateStream().listenFrames(
      [weak](const RobotStateFramePtr& frame) {
        if (auto self = weak.lock()) self->_handleStateFrame(frame);
      },
      {}, [](std::exception_ptr) {});
}

// ---------------------------------------------------------------------------------------------
// Incoming messages and state frames

void ArmCommandCoordinator::_handleMessage(const QString& text) {
  try {
    // A state frame (or a pong) is nothing for this handler; the link's state stream maps each
    // frame once for every subscriber, so asking it costs no second reading of the frame. A
    // message that names a hello anywhere is read in full all the same.
    if (communicator_ && !communicator_->stateStream().frame(text)->isEmpty() &&
        !text.contains(QLatin1String("session_hello"))) {
      return;
    }
    // The brace must be the very first character; a text with white space before it is dropped as
    // well.
    if (!text.startsWith(QLatin1Char('{'))) return;
    const QByteArray utf8 = text.toUtf8();
    if (isStateFrameWrapper(utf8)) return;
    const std::string_view bytes(utf8.constData(), static_cast<std::size_t>(utf8.size()));
    // Most messages (replies, operation events) are read in place: the full document is built
    // only for a reply that someone waits for. The fast parser answers only where the bounded
    // decoder would give the same document; everything else takes that decoder.
    if (const auto document = platform::FastJsonDocument::tryParse(bytes, platform::kJsonMaxDepth)) {
      if (document->root().isObject()) _handleMessageDocument(document->root());
      return;
    }
    std::optional<ordered_json> decoded = platform::tryDecodeJsonObject(bytes);
    if (decoded) _handleMessageObject(std::move(*decoded));
  } catch (...) {
    // A frame that cannot be read leaves the coordinator as it was.
  }
}

// The in-place twin of _handleMessageObject. Which of the two runs depends only on whether the
// fast parser answers, so a change to the sorting of messages or to a condition belongs in both.
void ArmCommandCoordinator::_handleMessageDocument(const platform::FastJsonValue& message) {
  const std::optional<std::string_view> type = stringMember(message, "type");
  const std::optional<std::string_view> kind = stringMember(message, "kind");
  // A text type goes before kind: with type "other" and kind "request_result" the message is
  // dropped. Only a hello is recognised in either member.
  const std::string_view effectiveKind = type ? *type : kind.value_or(std::string_view());
  // A hello or a time anchor is rare: the document's tree takes the one full reading.
  if (type == "session_hello" || kind == "session_hello" || type == "time_anchor") {
    _handleMessageObject(message.toJson());
    return;
  }
  if (effectiveKind == "operation_event") {
    if (!session_) return;
    const platform::FastJsonValue operationId = message.find("operation_id");
    const std::optional<std::string_view> state = stringMember(message, "state");
    // The event must name the current runtime and the current session, so a late event of an
    // earlier session cannot mark an operation of this one as ended.
    if (platform::textEquals(message.find("runtime_id"), effectiveRuntimeId()) &&
        platform::textEquals(message.find("session_id"), session_->sessionId) && operationId.exists() &&
        state && oneOf(kCoordinatorTerminalStates, *state)) {
      const ordered_json id = operationId.toJson();
      if (_validOperationId(id)) _addTerminalKey(_motionTerminalKey(id, session_->sessionId));
    }
    return;
  }
  if (oneOf(kReplyKinds, effectiveKind)) {
    // The anchor is taken before the request is looked up, so a reply that nobody waits for any
    // more still refreshes it.
    const platform::FastJsonValue anchor = message.find("time_anchor");
    if (anchor.isObject()) _takeTimeAnchor(anchor.toJson());
    const std::optional<std::string_view> requestId = stringMember(message, "request_id");
    if (!requestId) return;
    const auto pending = pendingReplies_.find(
        QString::fromUtf8(requestId->data(), static_cast<qsizetype>(requestId->size())));
    if (pending == pendingReplies_.end()) return;
    // The entry stays in the map; _request removes it once it resumes. Until then a repeated reply
    // still finds it and is dropped by _deliverReply.
    _deliverReply(pending->second, message.toJson());
  }
}

// Takes the message by value so that a reply can be moved on to its waiter without a copy.
void ArmCommandCoordinator::_handleMessageObject(ordered_json message) {
  const std::string* type = stringMember(message, "type");
  const std::string* kind = stringMember(message, "kind");
  // Gives the reference below something to bind to that lives as long as the function when the
  // message has neither type nor kind.
  const std::string noType;
  const std::string& effectiveKind = type != nullptr ? *type : (kind != nullptr ? *kind : noType);

  if ((type != nullptr && *type == "session_hello") || (kind != nullptr && *kind == "session_hello")) {
    // A hello without a text runtime_id keeps the known runtime. Once the id is set,
    // _handleStateFrame drops frames that name another runtime. The runtime generation is not
    // raised here; invalidateForRuntimeChange does that.
    if (const std::string* runtime = stringMember(message, "runtime_id")) {
      runtimeId_ = QString::fromStdString(*runtime);
    }
    const auto anchor = message.find("time_anchor");
    if (anchor != message.end() && anchor->is_object()) _takeTimeAnchor(*anchor);
    return;
  }
  if (type != nullptr && *type == "time_anchor") {
    const auto anchor = message.find("time_anchor");
    if (anchor != message.end() && anchor->is_object()) _takeTimeAnchor(*anchor);
    return;
  }
  if (effectiveKind == "operation_event") {
    const auto operationId = message.find("operation_id");
    const std::string* state = stringMember(message, "state");
    if (session_ && stringMemberIs(message, "runtime_id", effectiveRuntimeId()) &&
        stringMemberIs(message, "session_id", session_->sessionId) && operationId != message.end() &&
        _validOperationId(*operationId) && state != nullptr && oneOf(kCoordinatorTerminalStates, *state)) {
      _addTerminalKey(_motionTerminalKey(*operationId, session_->sessionId));
    }
    return;
  }
  if (oneOf(kReplyKinds, effectiveKind)) {
    const auto anchor = message.find("time_anchor");
    if (anchor != message.end() && anchor->is_object()) _takeTimeAnchor(*anchor);
    const std::string* requestId = stringMember(message, "request_id");
    if (requestId == nullptr) return;
    const auto pending = pendingReplies_.find(QString::fromStdString(*requestId));
    if (pending == pendingReplies_.end()) return;
    // The move comes last, since requestId points into the message and is read by the lookup
    // above.
    _deliverReply(pending->second, std::move(message));
  }
}

void ArmCommandCoordinator::_deliverReply(std::shared_ptr<PendingReply> waiting, ordered_json message) {
  // A second reply to the same request finds the completer done and is dropped.
  if (waiting->reply.isDone()) return;
  waiting->message = std::move(message);
  waiting->reply.complete();
}

// Each field is taken on its own: an anchor that brings only valid_for_ns changes the validity and
// keeps the id and device time known before.
void ArmCommandCoordinator::_takeTimeAnchor(const ordered_json& anchor) {
  if (const auto id = platform::optString(anchor, "anchor_id")) anchorId_ = *id;
  if (const auto deviceT = platform::optInt(anchor, "device_t_anchor")) deviceTAnchor_ = *deviceT;
  if (const auto valid = platform::optInt(anchor, "valid_for_ns")) anchorValidForNs_ = *valid;
}

// The set answers lookups and the deque keeps the order of arrival, so both must change together.
// A key seen again is not moved to the back; beyond kMaxTerminalKeys the oldest one goes from
// both.
void ArmCommandCoordinator::_addTerminalKey(const QString& key) {
  if (!terminalKeySet_.insert(key).second) return;
  terminalKeys_.push_back(key);
  while (terminalKeys_.size() > kMaxTerminalKeys) {
    terminalKeySet_.erase(terminalKeys_.front());
    terminalKeys_.pop_front();
  }
}

void ArmCommandCoordinator::_handleStateFrame(const RobotStateFramePtr& frame) {
  try {
    // Read in place: the frame's whole map is built only when a reader below asks for it.
    if (!frame->isState() || !platform::textEquals(frame->member("serial_number"), connection_.serial)) return;
    // A frame that names no runtime passes, one that names another is dropped. While no runtime id
    // has been set here, frames of any runtime pass.
    if (runtimeId_) {
      const platform::FastJsonValue runtime = frame->member("runtime_id");
      if (runtime.exists() && !platform::textEquals(runtime, *runtimeId_)) return;
    }
    lastStateFrame_ = frame;
    lastStateFrameAtMicros_ = platform::clock().monotonicMicros();
    ++stateFrameCount_;
    const std::optional<QString> anchor = platform::stringOf(frame->member("anchor_id"));
    const std::optional<std::int64_t> deviceT = platform::int64Of(frame->member("device_t_anchor"));
    // The id and the device time are taken only as a pair, since a time from one anchor means
    // nothing under the id of another. The validity is optional and otherwise stays as it was.
    if (anchor && deviceT) {
      anchorId_ = *anchor;
      deviceTAnchor_ = *deviceT;
      if (const auto valid = platform::int64Of(frame->member("valid_for_ns"))) anchorValidForNs_ = *valid;
    }
    // Only an operation whose wait has failed is let go of by a frame; while its wait still runs,
    // that wait decides its end.
    if (activeTerminalOperation_ && activeTerminalOperation_->waitFailed) _forgetEndedOperation(frame);
    // The map only for someone who listens (the stream keeps nothing for later ones).
    if (!stateFrames_.isClosed() && stateFrames_.hasListeners()) stateFrames_.add(lastStateFrame_->map());
  } catch (...) {
    // A frame that cannot be read leaves the coordinator as it was.
  }
}

// Needs activeTerminalOperation_ to be set, which the caller tests: it is dereferenced without a
// check.
void ArmCommandCoordinator::_forgetEndedOperation(const RobotStateFramePtr& frame) {
  // Only the frames of the bound link count (they come after the failed wait), and only of the
  // runtime and epoch that the operation was accepted in.
  if (transportLost_ || activeTerminalOperation_->runtimeGeneration != runtimeGeneration_) return;
  const ordered_json& state = frame->map();
  // Stricter than the test in _handleStateFrame: here a frame without runtime_id or state_epoch
  // does not count, as it could not show which runtime's operation has ended.
  if (!stringMemberIs(state, "runtime_id", effectiveRuntimeId()) || !stringMemberIs(state, "state_epoch", stateEpoch_)) {
    return;
  }
  const auto operation = state.find("operation");
  // A frame without an operation object says nothing about the operation, so it is kept.
  if (operation == state.end() || !operation->is_object() || !_shutdownStopConfirmed(state)) return;
  activeTerminalOperation_.reset();
}

// May run more than once for one loss, as when an error is followed by the stream's end:
// continuity is broken only the first time, which is why the flag is tested before it is set. The
// anchor stays empty until a message, a state frame or rebindConnection brings another. Pending
// requests are left to the caller, which fails them with its own reason.
void ArmCommandCoordinator::_markTransportLost() {
  if (disposed_) return;
  if (!transportLost_) _breakContinuity("link_lost");
  transportLost_ = true;
  needsResume_ = true;
  anchorId_.reset();
  deviceTAnchor_ = 0;
  anchorValidForNs_ = 0;
  useConnectionAnchor_ = false;
}

// ---------------------------------------------------------------------------------------------
// Owners, reporting and lifecycle

std::int64_t ArmCommandCoordinator::_ownerGeneration(const QString& owner) const {
  const auto it = ownerGenerations_.find(owner);
  return it == ownerGenerations_.end() ? 0 : it->second;
}

// Unlike _ownerGeneration this also records the owner. A new owner gets 0, the same value that
// _ownerGeneration gives for an unknown one, so the two agree whether or not the entry exists.
std::int64_t ArmCommandCoordinator::_takeOwnerGeneration(const QString& owner) {
  return ownerGenerations_.try_emplace(owner, 0).first->second;
}

// A caller takes the generation before it waits and asks here afterwards. For example it takes 0,
// releaseOwner raises the owner to 1 meanwhile, and 0 against 1 throws.
void ArmCommandCoordinator::_throwIfOwnerCancelled(const QString& owner, std::int64_t generation) const {
  if (_ownerGeneration(owner) != generation) throw ArmCommandException(QStringLiteral("motion_command_cancelled"));
}

// Sends nothing to the arm and waits for nothing. Work of the owner already under way is not
// interrupted; it ends at its next _throwIfOwnerCancelled. The target is marked inactive only when
// the session belongs to this owner.
QCoro::Task<bool> ArmCommandCoordinator::releaseOwner(QString owner) {
  if (session_ && session_->owner == owner) acceptedTargetActive_ = false;
  ++ownerGenerations_[owner];
  completionBindings_.eraseIf([&](const ArmCompletionBinding& binding) { return binding.owner == owner; });
  co_return true;
}

// Always leaves by throwing: the requested cancellation as it came, everything else as an
// ArmCommandException. In between it decides whether the failure callback hears of it, at most
// once for each feedback revision in a row.
void ArmCommandCoordinator::_rethrowCommandError(std::exception_ptr error, std::optional<std::int64_t> feedbackRevision) {
  std::optional<ArmCommandException> failure;
  try {
    std::rethrow_exception(error);
  } catch (const ArmRequestedCancellation&) {
    // The owner's own cancel: nothing to report.
    throw;
  } catch (const ArmCommandException& e) {
    failure = e;
  } catch (...) {
    failure = ArmCommandException(platform::errorText(std::current_exception()));
  }
  // A rejected candidate that carries no session gets an empty one, together with whether an
  // accepted target is still active, so the receiver can tell if the arm has something to go on
  // with.
  if (failure->isCandidateRejection() && !failure->sessionId()) {
    failure = failure->withSession(QString(""), acceptedTargetActive_);
  }
  // A newer command has taken over: with feedback revision 4 and commandRevision_ now 5, a failure
  // that leaves control intact goes to the caller only. One that costs control is still considered
  // for reporting.
  if (feedbackRevision && commandRevision_ != *feedbackRevision && failure->preservesControl()) throw *failure;
  if (!feedbackRevision || feedbackRevision != reportedRevision_) {
    const QString& reason = failure->reason();
    // Cancellations are not reported, except an expired candidate, which the caller did not ask
    // for.
    if (failure->isCancellation() && reason != QLatin1String("candidate_expired")) throw *failure;
    if (reason != QLatin1String("motion_command_cancelled") && reason != QLatin1String("command_revoked") &&
        reason != QLatin1String("motion_completion_cancelled")) {
      // Noted before the callback runs, so a failure of the same revision that the callback itself
      // causes is not reported again. The silent cases above do not note it, so a later failure of
      // that revision can still be reported.
      reportedRevision_ = feedbackRevision;
      _notifyFailure(*failure);
    }
  }
  throw *failure;
}

void ArmCommandCoordinator::_validateWithoutPrivateKeys(const ordered_json& command) const {
  _validateCommandOrThrow(_hasPrivateKeys(command) ? _withoutPrivateKeys(command) : command);
}

void ArmCommandCoordinator::_validateCommandOrThrow(const ordered_json& command) const {
  if (const std::optional<QString> reason = validateArmCommand(command)) throw ArmCommandException(*reason);
}

void ArmCommandCoordinator::_clearSession() {
  // Must read session_ before the reset below. The flag becomes true only when there was no
  // session, so a second call in a row would turn it on; invalidateForRuntimeChange sets it to
  // false afterwards for that reason.
  useConnectionAnchor_ = session_ == nullptr;
  session_.reset();
  completionBindings_.clear();
  anchorId_.reset();
  deviceTAnchor_ = 0;
  anchorValidForNs_ = 0;
}

void ArmCommandCoordinator::_failPending(const QString& reason) {
  // Waiters resume on a later turn; the map is emptied before any of them runs.
  const auto pending = std::exchange(pendingReplies_, {});
  for (const auto& [requestId, entry] : pending) {
    entry->reply.fail(std::make_exception_ptr(ArmCommandException(reason)));
  }
}

QCoro::Task<ordered_json> ArmCommandCoordinator::_request(QString requestId, std::function<QCoro::Task<void>()> send,
                                                          std::optional<std::chrono::milliseconds> timeout) {
  // Keeps the coordinator alive over the waits below, even when the last outside owner lets go of
  // it meanwhile.
  const auto self = shared_from_this();
  if (disposed_) throw ArmCommandException(QStringLiteral("coordinator_disposed"));
  auto pending = std::make_shared<PendingReply>();
  // Registered before the send, because the reply can arrive while the send is still being
  // awaited; without the entry it would be dropped and the request would time out.
  pendingReplies_[requestId] = pending;
  std::optional<ordered_json> reply;
  std::exception_ptr error;
  try {
    co_await send();
    // The time limit starts only when the send has ended, so a slow send does not use it up.
    co_await pending->reply.wait(timeout.value_or(kArmCommandReplyTimeout.get()));
    reply = std::move(pending->message);
  } catch (...) {
    error = std::current_exception();
  }
  const auto entry = pendingReplies_.find(requestId);
  // Removes only this request's own entry: _failPending may have emptied the map, and the same id
  // may have been registered again since.
  if (entry != pendingReplies_.end() && entry->second == pending) pendingReplies_.erase(entry);
  if (error) {
    try {
      std::rethrow_exception(error);
    } catch (const ArmCommandException&) {
      // Already has its reason, for instance from _failPending. The other failures are mapped
      // below: a time-out, even one thrown by the send, becomes command_result_timeout, and the
      // rest becomes transport_send_failed.
      throw;
    } catch (const platform::TimeoutError&) {
      throw ArmCommandException(QStringLiteral("command_result_timeout"));
    } catch (...) {
      throw ArmCommandException(QStringLiteral("transport_send_failed"));
    }
  }
  // There is a message here: the completer succeeds only through _deliverReply, which stores the
  // message first.
  co_return std::move(*reply);
}

ArmCommandResult ArmCommandCoordinator::_parseCommandResult(const ordered_json& reply) const {
  return parseArmCommandResult(reply);
}

// The runtime must be 32 digits of 0-9 and a-f, so capital letters are refused. The sequence only
// has to be a non-empty text. The two key functions below rely on this check, as they read both
// members without testing that they exist.
bool ArmCommandCoordinator::_validOperationId(const ordered_json& value) {
  if (!value.is_object()) return false;
  const std::string* runtime = stringMember(value, "runtime_id");
  const std::string* sequence = stringMember(value, "sequence");
  if (runtime == nullptr || sequence == nullptr || sequence->empty() || runtime->size() != 32) return false;
  return std::all_of(runtime->begin(), runtime->end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

QString ArmCommandCoordinator::_completionKey(const ordered_json& operationId) {
  return platform::fromJsonString(operationId["runtime_id"]) + QLatin1Char(':') +
         platform::fromJsonString(operationId["sequence"]);
}

// The session stands in the middle: runtime R, session s1 and sequence 7 give "R:s1:7", where
// _completionKey gives "R:7". The same operation seen under two sessions thus has two terminal
// keys.
QString ArmCommandCoordinator::_motionTerminalKey(const ordered_json& operationId, const QString& sessionId) {
  return platform::fromJsonString(operationId["runtime_id"]) + QLatin1Char(':') + sessionId + QLatin1Char(':') +
         platform::fromJsonString(operationId["sequence"]);
}

QString ArmCommandCoordinator::_nextRequestId() const {
  // 16 secure random bytes as 32 hexadecimal digits, each id from digits no other id used.
  constexpr qsizetype kDigits = 32;
  // Random digits are drawn for several ids at a time. With 2 ids a draw there are 64 digits: the
  // ids start at 0 and 32, and the third call finds 64 + 32 > 64 and draws anew.
  if (requestIdDigitsUsed_ + kDigits > requestIdDigits_.size()) {
    requestIdDigits_ = platform::randomHex(16 * kRequestIdsPerDraw);
    requestIdDigitsUsed_ = 0;
  }
  const QString id = requestIdDigits_.mid(requestIdDigitsUsed_, kDigits);
  requestIdDigitsUsed_ += kDigits;
  return id;
}

QCoro::Task<void> ArmCommandCoordinator::dispose() {
  if (disposed_) co_return;
  // Set first, so that _request refuses from here on; a request added after _failPending would
  // otherwise wait for its time-out. It also makes a second dispose return at once.
  disposed_ = true;
  _clearSession();
  _failPending(QStringLiteral("coordinator_disposed"));
  _settleStopAndDisable(std::make_exception_ptr(ArmCommandException(QStringLiteral("coordinator_disposed"))));
  messageSubscription_.cancel();
  stateSubscription_.cancel();
  stateFrames_.close();
}

QCoro::Task<void> ArmCommandCoordinator::rebindCommunicator(std::shared_ptr<RobotCommunicator> communicator) {
  if (disposed_ || communicator == communicator_) co_return;
  // Moved out because _bindCommunicator assigns to both members; the old subscriptions are
  // cancelled only after the new link is bound.
  platform::Subscription oldMessages = std::move(messageSubscription_);
  platform::Subscription oldStates = std::move(stateSubscription_);
  needsResume_ = true;
  _breakContinuity("link_changed");
  // The replies awaited here could only come over the old link, so their requests fail now instead
  // of running into their time-outs.
  _failPending(QStringLiteral("command_result_stream_closed"));
  // With the arm shut down there is no session to resume, so the new link starts afresh: the
  // resume asked for above is withdrawn and the quiescing ends.
  if (shutdownDisabled_) {
    _clearSession();
    needsResume_ = false;
    quiescing_ = false;
    shutdownDisabled_ = false;
    latestOperations_.clear();
  }
  _bindCommunicator(std::move(communicator));
  oldMessages.cancel();
  oldStates.cancel();
  // A stop-and-disable still pending goes out again over the new link at once: its disable may
  // not have reached the arm over the old one.
  if (stopRequest_ && !stopAndDisableAttempt_.isRunning()) {
    // Weak, so that the posted call does not keep a coordinator alive that everyone else has let
    // go of.
    const std::weak_ptr<ArmCommandCoordinator> weak = weak_from_this();
    platform::postToNextTurn([weak] {
      const std::shared_ptr<ArmCommandCoordinator> self = weak.lock();
      // All conditions are asked again, since the coordinator may have been disposed, the request
      // settled or another attempt started before this turn came.
      if (!self || self->disposed() || !self->stopAndDisablePending() || self->stopAndDisableRunning()) return;
      // The coordinator is handed over as a parameter, not a capture: the coroutine keeps its
      // parameters in its own frame, while the captures would go with the temporary lambda at the
      // first suspension.
      platform::detach(
          [](std::shared_ptr<ArmCommandCoordinator> coordinator) -> QCoro::Task<void> {
            try {
              co_await coordinator->_requestStopAndDisable(false);
            } catch (...) {
              // Recorded and reported by the attempt; the request stays pending.
            }
          }(self),
          QStringLiteral("arm stop-and-disable on a new link"));
    });
  }
}

// Replaces what is known of the arm, including a runtime id learned from a hello, and takes the
// connection's anchor. The session, the pending requests and the link's subscriptions stay, and
// the runtime generation is not raised.
void ArmCommandCoordinator::rebindConnection(ArmConnection connection) {
  if (disposed_) return;
  connection_ = std::move(connection);
  runtimeId_ = connection_.runtimeId;
  stateEpoch_ = connection_.stateEpoch;
  // An empty anchor id means that the connection has none.
  anchorId_ = connection_.anchorId.isEmpty() ? std::nullopt : std::optional<QString>(connection_.anchorId);
  deviceTAnchor_ = connection_.deviceTAnchor;
  anchorValidForNs_ = connection_.validForNs;
  useConnectionAnchor_ = true;
}

// The order of the arguments is the reverse of that in create.
void ArmCommandCoordinator::rebindCallbacks(OnAccepted onAccepted, OnFailure onFailure, IsOperational isOperational) {
  if (disposed_) return;
  isOperational_ = std::move(isOperational);
  onFailure_ = std::move(onFailure);
  onAccepted_ = std::move(onAccepted);
}

void ArmCommandCoordinator::invalidateForRuntimeChange(const QString& runtimeId, const QString& stateEpoch) {
  if (disposed_ || runtimeId.isEmpty() || stateEpoch.isEmpty()) return;
  // A change of either one is enough to go on: the same runtime under a new state epoch also
  // invalidates everything below.
  if (runtimeId == effectiveRuntimeId() && stateEpoch == stateEpoch_) return;
  // Whoever kept the former generation, such as the active operation, no longer matches from here
  // on.
  ++runtimeGeneration_;
  _breakContinuity("runtime_restarted");
  runtimeId_ = runtimeId;
  stateEpoch_ = stateEpoch;
  _clearSession();
  // Has to follow _clearSession, which turns the flag on when there was no session; the
  // connection's anchor belongs to the former runtime.
  useConnectionAnchor_ = false;
  needsResume_ = false;
  shutdownDisabled_ = false;
  shutdownProgress_ = {};  // nothing of the new runtime's arm is known yet
  latestOperations_.clear();
  activeTerminalOperation_.reset();
  acceptedTargetActive_ = false;
  currentMotionOperationId_.reset();
  lastStateFrame_.reset();
  // Makes commands of the former runtime count as overtaken in _rethrowCommandError, so their
  // failures that preserve control are not reported.
  ++commandRevision_;
  // Comes last; the waiters resume on a later turn and then find the new runtime's state complete.
  _failPending(QStringLiteral("runtime_restarted"));
}

}  // namespace core
