/*
 * Runs a WebSocket server for a VR headset, announces it with a UDP beacon and passes the
 * headset's hand frames on to the arm control. initState claims a shared ownership record, then
 * finds the local address, binds the server and starts the beacon, in that order, since later
 * steps use earlier results. Requests go through _handleRequest to _upgrade, which attaches one
 * client at a time; its messages reach _handleMessage, while timers send joint states back and
 * watch for silence. Coroutines look at _isActive again after a wait, because dispose or a newer
 * page may have ended this state's claim meanwhile.
 */
#include "core/screens/vr/vr_teleoperation_screen_state.h"

#include "core/providers/arm_state_providers.h"
#include "core/services/app/app_log_providers.h"
#include "core/services/app/app_log_service.h"
#include "core/services/controller_work_registry.h"
#include "core/services/vr/vr_dual_arm_router.h"
#include "core/services/vr/vr_hand_frame.h"
#include "core/widgets/lumaveril/lumaveril_toast.h"
#include "core/widgets/shell/diagnostic_snack_bar.h"
#include "platform/async/clock.h"
#include "platform/async/detach.h"
#include "platform/async/post_ahead.h"
#include "platform/providers/provider_core.h"
#include "platform/text/json_decode.h"
#include "platform/text/text_form.h"
#include "platform/text/utf.h"

#include <chrono>
#include <set>
#include <string_view>

namespace core {

namespace {

using namespace std::chrono_literals;
using platform::ordered_json;

// Five attempts have four pauses between them, so a port that stays taken costs about 8 s of
// waiting before the failure toast.
constexpr int kBindAttempts = 5;
constexpr auto kBindPause = 2000ms;
constexpr auto kHeartbeatInterval = 10000ms;
// Tested only on the 10 s heartbeat tick, so the drop comes later than the limit: with the last
// frame 4.5 s after attaching, the tick at 30 s sees 25 whole seconds and keeps the client, and
// the one at 40 s sees 35 and drops it.
constexpr qint64 kSilenceLimitSeconds = 25;  // dropped once silent for more whole seconds than this
constexpr auto kJointInterval = 100ms;
constexpr auto kBeaconInterval = 1000ms;
constexpr int kToastMs = 800;

// The process-wide counter behind the page instance numbers.
int nextInstanceNumber() {
  static int counter = 1;
  return counter++;
}

// Whether a decoded JSON value is an object whose "type" is the text "ping".
bool isPing(const std::optional<ordered_json>& value) {
  // An undecodable message, a missing "type" and a "type" that is not text all count as no ping.
  // The is_string test must come before get, which throws on another JSON type.
  if (!value) return false;
  const ordered_json* type = platform::findKey(*value, "type");
  return type != nullptr && type->is_string() && type->get<std::string>() == "ping";
}

}  // namespace

// The state must be owned by a shared_ptr before initState runs, because its callbacks and
// coroutines use weak_from_this and shared_from_this. This only constructs; the link is claimed
// and started by initState.
std::shared_ptr<VRTeleoperationScreenState> VRTeleoperationScreenState::create(platform::ProviderContainer& container,
                                                                               VrLinkOptions options, QWidget* page) {
  return std::shared_ptr<VRTeleoperationScreenState>(new VRTeleoperationScreenState(container, std::move(options), page));
}

VRTeleoperationScreenState::VRTeleoperationScreenState(platform::ProviderContainer& container, VrLinkOptions options,
                                                       QWidget* page)
    : container_(container),
      options_(std::move(options)),
      page_(page),
      _port(options_.port),
      _discoveryPort(options_.discoveryPort),
      _instanceNumber(nextInstanceNumber()) {
  // Filled in here so that the coroutines can use options_.network without a null test.
  if (!options_.network) options_.network = VrNetwork::systemDefault();
}

VRTeleoperationScreenState::~VRTeleoperationScreenState() {
  // An owner that goes without its page reset must not leave a dangling claim.
  if (_pageOwnership && _pageOwnership->owner == this) _pageOwnership->owner = nullptr;
}

// The gate for work on the link. It turns false as soon as dispose begins or a newer page writes
// itself into the ownership record, so an older state's timers and callbacks fall silent without
// being told.
bool VRTeleoperationScreenState::_isActive() const {
  return !_disposed && _setUpDone && _pageOwnership && _pageOwnership->owner == this;
}

// ---- Set-up, resets, dispose ---------------------------------------------------------------------

void VRTeleoperationScreenState::initState() {
  // A second call, or one after dispose, does nothing, so the listeners and the exit work are
  // registered once.
  if (_setUpDone || _disposed) return;
  // 1. Claim the link: the newest page owns it.
  _pageOwnership = container_.read(vrPageOwnershipProvider);
  // Must precede _resetPageState, which ignores a state that is not the owner. From here on the
  // previous owner's _isActive is false.
  _pageOwnership->owner = this;
  // 2.-4. The log and the controllers of the VR state.
  _log = container_.read(appLogServiceProvider);
  _vrIsConnectedNotifier = container_.notifier(vrClientConnectedProvider);
  _vrEnabledNotifier = container_.notifier(vrGlobalEnabledProvider);
  _vrServerNotifier = container_.notifier(vrServerRunningProvider);
  _dynamicModeNotifier = container_.notifier(vrDynamicModeActivatedBySlotProvider);
  // Both hands get the same treatment, giving four flags and six poses that _resetControlState can
  // clear in two plain loops.
  for (const QString& side : {QStringLiteral("left"), QStringLiteral("right")}) {
    _flagControllers.push_back(container_.notifier(vrIsFollowingProvider(side)));
    _flagControllers.push_back(container_.notifier(vrTriggerHoldProvider(side)));
    _poseControllers.push_back(container_.notifier(vrZeroHandPoseProvider(side)));
    _poseControllers.push_back(container_.notifier(vrZeroEefPoseProvider(side)));
    _poseControllers.push_back(container_.notifier(vrLastSentPoseProvider(side)));
  }
  // Set only after the notifiers are fetched, since _isActive lets code through that uses them
  // without a null test.
  _setUpDone = true;
  // The connected arms: a bound arm that went away or changed ends the VR run (registered once).
  std::weak_ptr<VRTeleoperationScreenState> weak = weak_from_this();
  // The callbacks hold the state weakly: a strong pointer kept in the container's listener would
  // keep the state alive through its own subscription.
  _connectedArmsSubscription = container_.listen(connectedArmsProvider, [weak](const BySlot<ArmConnection>&) {
    if (auto state = weak.lock()) state->_endIfABoundArmLeft();
  });
  // A lost link ends the run at once, also when no command was going out and the link is back
  // before the next one would.
  _armStatusSubscription = container_.listen(armSessionStatusBySlotProvider, [weak](const BySlot<ArmSessionStatus>&) {
    if (auto state = weak.lock()) state->_endIfABoundArmLeft();
  });
  // The weak pointer is locked before the first suspension and the result kept in a local, because
  // a lambda's captures live in the lambda object, not in the coroutine frame. The local also
  // keeps the state alive until the awaited stop has ended.
  _exitWork = container_.read(controllerWorkRegistryProvider)
                  ->add(ControllerWorkRegistry::Stage::armControl, QStringLiteral("VR 控制"), [weak]() -> QCoro::Task<void> {
                    const std::shared_ptr<VRTeleoperationScreenState> state = weak.lock();
                    if (!state) co_return;
                    if (state->_isActive()) state->_switchVrOff();
                    co_await state->_stopVrControl(false);
                  });
  // 5. The page reset.
  _resetPageState();
  // 6. The address, then the server (which starts the beacon).
  platform::detach(_setUp(), QStringLiteral("vr.setup"));
}

// The address is awaited first because the beacon's payload and the welcome message both carry it.
// A failed lookup still goes on to the server, just without an address.
QCoro::Task<void> VRTeleoperationScreenState::_setUp() {
  auto self = shared_from_this();
  co_await _getLocalIPv4();
  if (_isActive()) co_await _startWebSocketServer();
}

void VRTeleoperationScreenState::_resetPageState() {
  // Tests ownership rather than _isActive, as it must also run after dispose, when _isActive is
  // already false. If a newer page has claimed the link by then, the late reset leaves that page's
  // providers alone.
  if (!_pageOwnership || _pageOwnership->owner != this) return;
  _vrEnabledNotifier->set(false);
  _vrIsConnectedNotifier->set(false);
  _vrServerNotifier->set(false);
  _resetControlState();
  // The claim is given up last: released earlier, it would make _resetControlState return without
  // clearing anything.
  if (_disposed) _pageOwnership->owner = nullptr;
}

// Clears what belongs to a control run (dynamic mode, remembered A presses, follow and trigger
// flags, zero and last-sent poses) and leaves the enabled, connected and server flags to
// _resetPageState.
void VRTeleoperationScreenState::_resetControlState() {
  if (!_pageOwnership || _pageOwnership->owner != this) return;
  _dynamicModeNotifier->set(OrderedMap<ArmSlot, bool>());
  _previousAPressed.clear();
  for (const auto& flag : _flagControllers) flag.set(false);
  for (const auto& pose : _poseControllers) pose.set(std::nullopt);
}

// Ends the link in a fixed order; a repeated call returns at once. _disposed is set first so that
// whatever the later steps wake up finds the state inactive and stops there.
void VRTeleoperationScreenState::dispose() {
  if (_disposed) return;
  auto self = shared_from_this();
  // 1. An upgrade still under way is dropped when it completes.
  _disposed = true;
  // Makes the number held by an upgrade in progress stale, so that _upgrade closes its socket
  // instead of attaching it.
  ++_connectionAttempt;
  _connectedArmsSubscription.cancel();
  _armStatusSubscription.cancel();
  // 2. The stop, without its unconfirmed-stop toast; not awaited.
  platform::detach(_stopVrControl(false), QStringLiteral("vr.dispose.stop"));
  // 3. The page reset right after this returns, ahead of the next event.
  platform::postAheadOfQueue([self] { self->_resetPageState(); });
  // 4. A bind loop waiting between attempts resumes and ends.
  _bindRetryTimer.stop();
  // Completing the wait wakes _startWebSocketServer, whose loop condition is now false. With the
  // timer merely stopped, the coroutine would stay suspended and hold its shared pointer to this
  // state.
  if (_bindRetryWait) _bindRetryWait->complete();
  // 5. The timers.
  _jointSendTimer.stop();
  _heartbeatTimer.stop();
  _discoveryTimer.stop();
  // 6. The client.
  _detachWebSocket();
  _closeSocket(std::exchange(_clientSocket, nullptr));
  // 7. The beacon's socket.
  if (auto socket = std::exchange(_discoverySocket, nullptr)) socket->close();
  // 8. The server, forcibly.
  _serverSubscription.cancel();
  // The member is emptied before the close, and the object itself is deleted from the event loop
  // rather than inside this call, which may have been reached from one of the server's own
  // signals.
  if (std::unique_ptr<VrWebSocketServer> server = std::exchange(_server, nullptr)) {
    server->close();
    server.release()->deleteLater();
  }
}

// ---- Local address and beacon --------------------------------------------------------------------

QCoro::Task<void> VRTeleoperationScreenState::_getLocalIPv4() {
  // Holds the state for the whole coroutine; without it the object could be destroyed during the
  // wait and the assignments below would write to freed memory.
  auto self = shared_from_this();
  std::shared_ptr<const VrNetwork> network = options_.network;
  std::optional<QString> chosen;
  try {
    chosen = chooseVrLocalIPv4(co_await network->interfaces());
  } catch (...) {
    chosen.reset();  // no address; the page shows its no-address hint
  }
  _localIp = chosen;
  // Cleared on success and failure alike, so the page leaves its loading text even when no address
  // was found.
  _isLoadingIp = false;
  if (_isActive()) emit changed();
}

// Replaces any running beacon: the old timer and socket go before the new socket is awaited. The
// payload is built once here, so it keeps the address and port known at this moment.
QCoro::Task<void> VRTeleoperationScreenState::_startUdpDiscoveryBroadcast() {
  auto self = shared_from_this();
  std::shared_ptr<const VrNetwork> network = options_.network;
  try {
    _discoveryTimer.stop();
    if (auto old = std::exchange(_discoverySocket, nullptr)) old->close();
    if (!_isActive()) co_return;
    std::unique_ptr<VrDatagramSocket> socket = co_await network->bindDiscoverySocket();
    if (!_isActive()) {
      socket->close();
      co_return;
    }
    _discoverySocket = std::move(socket);
    _discoverySocket->setBroadcast(true);
    _discoveryPayload = vrDiscoveryPayload(_localIp, _port);
    // Emptied so that the size test below counts only the failures of the first beacon. With two
    // destinations, one failure gives no toast and two give one.
    _failingBeaconDestinations.clear();
    _sendBeacon();
    // Every destination of the first beacon failed: nothing is announced for now (the timer
    // keeps trying, a network may come up).
    if (_localIp && _failingBeaconDestinations.size() == vrDiscoveryDestinations(*_localIp).size()) {
      _showShortSnackBar(QStringLiteral("UDP 自动发现广播失败: ") + _lastBeaconError);
    }
    std::weak_ptr<VRTeleoperationScreenState> weak = self;
    _discoveryTimer.startPeriodic(kBeaconInterval, [weak] {
      if (auto state = weak.lock()) state->_sendBeacon();
    });
  } catch (...) {
    _showShortSnackBar(QStringLiteral("UDP 自动发现广播失败: ") + platform::errorText(std::current_exception()));
  }
}

// Sends one beacon to each destination. Without a local address nothing is sent and nothing counts
// as failed, so no toast follows either.
void VRTeleoperationScreenState::_sendBeacon() {
  if (!_isActive() || !_discoverySocket || !_localIp) return;
  // Each destination on its own: one that fails (no default route for the limited broadcast on a
  // robot LAN) stops neither the other nor the timer.
  for (const QHostAddress& destination : vrDiscoveryDestinations(*_localIp)) {
    const QString key = destination.toString() + QLatin1Char(':') + QString::number(_discoveryPort);
    try {
      _discoverySocket->send(_discoveryPayload, destination, _discoveryPort);
      // A success forgets the earlier failure, so a later one is logged afresh. A destination that
      // fails for 60 ticks in a row is logged once, not 60 times.
      _failingBeaconDestinations.remove(key);
    } catch (...) {
      const std::exception_ptr error = std::current_exception();
      _lastBeaconError = platform::errorText(error);
      if (_failingBeaconDestinations.contains(key)) continue;
      _failingBeaconDestinations.insert(key);
      AppLogService::ErrorOptions log;
      log.details = {{QStringLiteral("destination"), platform::toJsonString(key)}};
      log.error = AppLogError::of(error);
      if (_log) _log->error(QStringLiteral("vr"), QStringLiteral("VR 自动发现广播发送失败"), log);
    }
  }
}

// ---- The server ----------------------------------------------------------------------------------

QCoro::Task<void> VRTeleoperationScreenState::_startWebSocketServer() {
  auto self = shared_from_this();
  const QHostAddress address = options_.bindAddress;
  const quint16 port = options_.port;
  auto bind = bindServer;
  int attempts = 0;
  while (_isActive() && attempts < kBindAttempts) {
    std::unique_ptr<VrWebSocketServer> server;
    // The error is carried out of the handler because C++ forbids co_await inside a catch block,
    // and the retry below has to wait.
    std::exception_ptr failure;
    try {
      if (bind) {
        server = co_await bind(address, port);
      } else {
        auto bound = std::make_unique<VrWebSocketServer>();
        QString error;
        if (!bound->listen(address, port, &error)) throw VrNetworkError(error);
        server = std::move(bound);
      }
    } catch (...) {
      failure = std::current_exception();
    }
    if (!failure) {
      // A page that stopped being active during the bind closes what it was handed.
      if (!_isActive()) {
        server->close();
        co_return;
      }
      _server = std::move(server);
      // Takes the port the server reports, not the one asked for; the beacon started below
      // announces this value.
      _port = _server->port();
      _vrServerNotifier->set(true);
      std::weak_ptr<VRTeleoperationScreenState> weak = self;
      _serverSubscription = _server->requests().listen([weak](const std::shared_ptr<VrHttpRequest>& request) {
        if (auto state = weak.lock()) state->_handleRequest(request);
      });
      emit changed();
      _showShortSnackBar(QStringLiteral("WebSocket 服务器启动成功 (端口 %1)").arg(_port));
      co_await _startUdpDiscoveryBroadcast();
      co_return;
    }
    if (!_isActive()) co_return;
    _logError(QStringLiteral("VR 服务启动失败"), failure);
    ++attempts;
    if (attempts >= kBindAttempts) {
      _showShortSnackBar(QStringLiteral("WebSocket 服务器启动失败，已重试 5 次"));
      co_return;
    }
    auto wait = std::make_shared<platform::SharedResult<void>>(platform::Resume::NextTurn);
    _bindRetryWait = wait;
    _bindRetryTimer.start(kBindPause, [wait] { wait->complete(); });
    co_await wait->wait();
    _bindRetryTimer.stop();
    // Only this round's own wait is cleared, so a different one stored meanwhile is kept.
    if (_bindRetryWait == wait) _bindRetryWait.reset();
  }
}

// Anything but a WebSocket upgrade, and any request to a state that is no longer active, is
// answered as a bad request.
void VRTeleoperationScreenState::_handleRequest(const std::shared_ptr<VrHttpRequest>& request) {
  if (_isActive() && request->isWebSocketUpgrade()) {
    platform::detach(_upgrade(request), QStringLiteral("vr.upgrade"));
    return;
  }
  request->respondBadRequest();
}

QCoro::Task<void> VRTeleoperationScreenState::_upgrade(std::shared_ptr<VrHttpRequest> request) {
  auto self = shared_from_this();
  // The newest request wins. If attempt 3 is still waiting when request 4 arrives, the counter is
  // 4, so attempt 3 finds its number outdated and closes its own socket.
  const std::int64_t mine = ++_connectionAttempt;
  std::shared_ptr<VrClientSocket> socket;
  try {
    // 1.-2. The upgrade; a later request or the page's end in between makes it stale.
    socket = co_await request->upgrade();
    if (!_isActive() || _connectionAttempt != mine) {
      _closeSocket(socket);
      co_return;
    }
    // 3. Replacement: the old client is dropped at once and the stop is awaited.
    if (_clientSocket) {
      // The old client is taken out and unsubscribed before its close, so that its ending cannot
      // run _cleanupWebSocket. The new one is attached only after the stop, so its hand frames
      // cannot reach the arms while they are still being stopped.
      std::shared_ptr<VrClientSocket> old = std::exchange(_clientSocket, nullptr);
      _vrEnabledNotifier->set(false);
      _detachWebSocket();
      _closeSocket(old);
      co_await _stopVrControl(true);
      if (!_isActive() || _connectionAttempt != mine) {
        _closeSocket(socket);
        co_return;
      }
    }
    // 4. Attach.
    _clientSocket = socket;
    // A new client counts its frames from its own start; keeping the old number would measure them
    // against the previous headset's sequence.
    _lastSeq = -1;
    // Starts the silence count at the attachment, so a client that never sends anything is dropped
    // too.
    _lastReceivedAt = platform::clock().monotonicMicros();
    _startHeartbeatCheck();
    std::weak_ptr<VRTeleoperationScreenState> weak = self;
    // Weak, because the handlers are stored with the socket's own message stream; a strong pointer
    // there could keep the socket alive through itself.
    std::weak_ptr<VrClientSocket> weakSocket = socket;
    auto cleanup = [weak, weakSocket] {
      auto state = weak.lock();
      auto client = weakSocket.lock();
      if (state && client) state->_cleanupWebSocket(client);
    };
    _clientSubscription = socket->messages().listen(
        [weak, weakSocket](const VrClientMessage& message) {
          auto state = weak.lock();
          auto client = weakSocket.lock();
          if (state && client) state->_handleMessage(client, message);
        },
        cleanup, [cleanup](std::exception_ptr) { cleanup(); });
    ordered_json welcome = ordered_json::object();
    welcome["type"] = "welcome";
    welcome["message"] = "Tessel VR WebSocket 已连接";
    welcome["server_ip"] = _localIp.value_or(QStringLiteral("未知")).toStdString();
    socket->sendText(QString::fromStdString(welcome.dump()));
    _vrIsConnectedNotifier->set(true);
    _startJointSender();
    emit changed();
  } catch (...) {
    _logError(QStringLiteral("VR 连接建立失败"), std::current_exception());
    if (socket) {
      // A failure after attaching, such as in sending the welcome, needs the full cleanup with
      // timers and flags. Before that only the new socket has to be closed.
      if (socket == _clientSocket) {
        _cleanupWebSocket(socket);
      } else {
        _closeSocket(socket);
      }
    }
  }
}

// Sorts a message into ping, hand frame or nothing. An oversized one is refused before it counts
// as a sign of life.
void VRTeleoperationScreenState::_handleMessage(const std::shared_ptr<VrClientSocket>& socket, const VrClientMessage& message) {
  // 1. Only the attached client of the active page.
  if (!_isActive() || socket != _clientSocket) return;
  // 2. The limits; the socket's end then runs the cleanup.
  const bool oversize = message.binary ? message.bytes.size() > kVrFrameLimit
                                       : message.text.size() > kVrFrameLimit || message.text.toUtf8().size() > kVrFrameLimit;
  // For text the limit is in UTF-8 bytes. A UTF-16 unit never takes less than one byte, so a text
  // over the limit in units is refused without being converted; the conversion catches the rest,
  // such as Chinese text at three bytes a character.
  if (oversize) {
    socket->close(1009, QStringLiteral("message too large"));
    return;
  }
  // 3. Any frame within the limits is a sign of life.
  _lastReceivedAt = platform::clock().monotonicMicros();
  // 4. Text: a ping, or nothing.
  if (!message.binary) {
    if (isPing(platform::tryDecodeJsonObject(message.text.toStdString()))) _sendPong(socket);
    return;
  }
  // 5. Binary: a ping in UTF-8 JSON first (the decoder turns a hand frame away at its first byte).
  if (isPing(platform::tryDecodeJsonObject(std::string_view(message.bytes.constData(), message.bytes.size()))) &&
      platform::decodeUtf8Strict(message.bytes)) {
    _sendPong(socket);
    return;
  }
  // 6.-9. A hand frame; whatever is wrong with it drops it silently.
  const VrHandFrame frame = readVrHandFrame(message.bytes, _lastSeq);
  // A dropped frame leaves _lastSeq as it was, so it does not affect how the next one is judged.
  if (!frame.seq) return;
  _lastSeq = *frame.seq;
  for (const ordered_json& hand : frame.hands) {
    // Asked again for each hand, since handling the first may have ended the link or replaced the
    // client.
    if (!_isActive() || socket != _clientSocket) return;
    _handleIncomingData(hand);
  }
}

void VRTeleoperationScreenState::_sendPong(const std::shared_ptr<VrClientSocket>& socket) {
  ordered_json pong = ordered_json::object();
  pong["type"] = "pong";
  pong["timestamp"] = platform::clock().wallMillis();
  socket->sendText(QString::fromStdString(pong.dump()));
}

// Drops the attached client and stops the arms, while the server and beacon keep running so that
// the headset can connect again. Called without a socket it drops whichever client is attached;
// with one, it ignores a client that was already replaced.
void VRTeleoperationScreenState::_cleanupWebSocket(const std::shared_ptr<VrClientSocket>& socket) {
  if (!_isActive()) return;
  if (socket && socket != _clientSocket) return;
  std::shared_ptr<VrClientSocket> current = std::exchange(_clientSocket, nullptr);
  _detachWebSocket();
  _closeSocket(current);
  _jointSendTimer.stop();
  _heartbeatTimer.stop();
  // VR is switched off before the stop begins and the connection flag falls after it; the stop is
  // not awaited, so it may still be under way when the page refreshes.
  _vrEnabledNotifier->set(false);
  platform::detach(_stopVrControl(true), QStringLiteral("vr.cleanup.stop"));
  _vrIsConnectedNotifier->set(false);
  emit changed();
}

void VRTeleoperationScreenState::_detachWebSocket() { _clientSubscription.cancel(); }

// Accepts null, and logs a failing close instead of passing it on, so that callers in the middle
// of a teardown still reach their remaining steps.
void VRTeleoperationScreenState::_closeSocket(const std::shared_ptr<VrClientSocket>& socket) {
  if (!socket) return;
  try {
    socket->close();
  } catch (...) {
    _logError(QStringLiteral("VR 连接关闭失败"), std::current_exception());
  }
}

// Stopping first restarts the 10 s period, so a replacing client does not inherit the old one's
// phase.
void VRTeleoperationScreenState::_startHeartbeatCheck() {
  _heartbeatTimer.stop();
  std::weak_ptr<VRTeleoperationScreenState> weak = weak_from_this();
  _heartbeatTimer.startPeriodic(kHeartbeatInterval, [weak] {
    if (auto state = weak.lock()) state->_heartbeatTick();
  });
}

void VRTeleoperationScreenState::_heartbeatTick() {
  if (!_isActive() || !_lastReceivedAt) return;
  const qint64 silentSeconds = (platform::clock().monotonicMicros() - *_lastReceivedAt) / 1000000;
  if (silentSeconds > kSilenceLimitSeconds) _cleanupWebSocket();
}

void VRTeleoperationScreenState::_startJointSender() {
  _jointSendTimer.stop();
  _jointTickNumber = 0;
  std::weak_ptr<VRTeleoperationScreenState> weak = weak_from_this();
  _jointSendTimer.startPeriodic(kJointInterval, [weak] {
    if (auto state = weak.lock()) state->_jointTick();
  });
}

// Sends the arms' joint states to the headset ten times a second while a client is attached,
// whether or not VR is switched on.
void VRTeleoperationScreenState::_jointTick() {
  if (!_isActive()) return;
  std::set<ArmSlot> connected;
  for (const auto& [slot, connection] : container_.read(connectedArmsProvider)) connected.insert(slot);
  const ArmSlot active = container_.read(activeArmSlotProvider);
  // The active arm's entry is taken from its own provider and laid over the per-slot map, so that
  // value is the one sent for the active slot.
  const OrderedMap<ArmSlot, JointStates> states =
      container_.read(jointStatesBySlotProvider).with(active, container_.read(activeJointStatesProvider));
  // Seconds with the milliseconds as a fraction: 1500 ms becomes 1.5.
  const double ts = static_cast<double>(platform::clock().wallMillis()) / 1000.0;
  // Counts ticks, not sent frames: a tick without a frame to send still uses up a number.
  ++_jointTickNumber;
  const std::optional<VrJointFrame> frame =
      VrDualArmRouter::buildQuestLegacyJointStateMessage(active, connected, states, _jointTickNumber, ts);
  if (!frame || !_clientSocket) return;
  _clientSocket->sendBinary(encodeVrJointFrame(*frame));
}

// ---- Toasts and the log --------------------------------------------------------------------------

void VRTeleoperationScreenState::_showShortSnackBar(const QString& text) {
  // A disposed or superseded state shows nothing, which also silences coroutines that end late.
  if (!_isActive() || !page_) return;
  // Earlier toasts are removed first, so the newest notice shows at once instead of after them.
  LumaverilToastHost::of(page_)->clear();
  LumaverilToastOptions options;
  options.tone = LumaverilTone::neutral;
  options.durationMs = kToastMs;
  showDiagnosticSnackBar(page_, QStringLiteral("vr.notice"), text, lumaverilToastNoticeBuilder(page_, text, options));
}

// Works without the _isActive test, so a failure during teardown is still logged; before initState
// there is no log and the error is dropped.
void VRTeleoperationScreenState::_logError(const QString& message, std::exception_ptr error) {
  if (!_log) return;
  AppLogService::ErrorOptions options;
  options.error = AppLogError::of(error);
  _log->error(QStringLiteral("vr"), message, options);
}

}  // namespace core
