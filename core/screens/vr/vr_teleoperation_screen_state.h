#pragma once

// What the VR page knows and does, without its widgets: the page's claim on the one headset link,
// the local address and the discovery beacon, the WebSocket server with its single client, the
// hand frames coming in and the joint frames going out, the resets of the VR state; and on the
// arm's side the hand-to-arm mapping (follow, clutch, POSE targets), the end effector driven by
// the trigger, the switch and the one VR stop that ends every run.
//
//   auto state = VRTeleoperationScreenState::create(container, options, page);
//   state->initState();   // claims the link, resets VR, looks up the address, then serves
//   ...
//   state->dispose();     // the page is left: everything closed, VR reset right after
//
// Exactly one page state owns the link (VrPageOwnership): the newest one. Everything here asks
// _isActive() before it acts, again after every wait (an interface listing, a bind, the pause
// between binds, an upgrade, a stop, a socket bind) and at every timer tick; a state that is no
// longer active closes what a wait has just handed it and touches nothing else. The state is
// shared: a wait keeps it alive after its page is gone, and its late result is dropped then.
//
// Arm side, per arm slot: the slot is bound to the arm's live session and coordinator on first
// use; its arm is put into hold mode ("enable_hold") once per VR run; POSE targets and end-effector
// commands each go through a latest-only sender of the slot (POSE targets further through the
// slot's streaming target session), all under the slot's owner tag. Every asynchronous step
// captures `_inputGeneration` and does nothing once it changed; the stop bumps it first, then
// stops the senders, waits for what they had in flight, and per slot closes the target session,
// stops and disables the arm (only cancels this page's operation while another page owns the
// link) and releases the owner tag. Every wait on the arm is bounded by the coordinator's limits.
//
// All of it runs on the UI event loop; times come from the current clock (platform/async/clock.h),
// silence and the end-effector repeat rule are measured on its monotonic time.

#include "core/models/arm_enums.h"
#include "core/models/device_config.h"
#include "core/providers/ordered_map.h"
#include "core/providers/pose.h"
#include "core/services/arm_command/active_control_session.h"
#include "core/services/arm_command/arm_command_validation.h"
#include "core/services/vr/vr_gripper_teleop_policy.h"
#include "core/providers/vr_providers.h"
#include "core/services/vr/vr_network.h"
#include "core/services/vr/vr_websocket_server.h"
#include "platform/async/shared_result.h"
#include "platform/async/subscription.h"
#include "platform/async/timer.h"
#include "platform/providers/provider.h"
#include "platform/text/json.h"

#include <QHostAddress>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QWidget>

#include <QCoro/QCoroTask>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace platform {
class ProviderContainer;
}

namespace core {

class AppLogService;
class ArmCommandCoordinator;
class ArmTargetSession;
class LatestOnlyCommandSender;

// Where and how the page serves the headset. The defaults are the system's.
struct VrLinkOptions {
  // The WebSocket port (0: a free one, then shown and announced as the port).
  quint16 port = 8899;
  // The beacon's destination port.
  quint16 discoveryPort = 8898;
  // The address the server binds (every IPv4 interface).
  QHostAddress bindAddress = QHostAddress(QHostAddress::AnyIPv4);
  // Interface listing and the beacon's socket.
  std::shared_ptr<const VrNetwork> network = VrNetwork::systemDefault();
};

// The largest text (in UTF-16 units and in UTF-8 bytes) or binary frame the link takes.
inline constexpr qsizetype kVrFrameLimit = 1048576;

class VRTeleoperationScreenState : public QObject, public std::enable_shared_from_this<VRTeleoperationScreenState> {
  Q_OBJECT

 public:
  // A new page state with the next instance number; `page` is the widget that shows its toasts.
  static std::shared_ptr<VRTeleoperationScreenState> create(platform::ProviderContainer& container, VrLinkOptions options,
                                                            QWidget* page);
  ~VRTeleoperationScreenState() override;

  // The set-up, once, when the page is first shown in the page tree.
  void initState();
  // The page is left: see the steps in the source. Idempotent.
  void dispose();

  using SenderMap = std::map<ArmSlot, std::shared_ptr<LatestOnlyCommandSender>>;

  // Sees each normalised hand map of the attached headset before the mapping takes it (tests).
  std::function<void(const platform::ordered_json& hand)> onHandData;
  // Awaited by the stop after the arms' release, before its warning (tests hold a stop here).
  std::function<QCoro::Task<void>(bool warn)> releaseArms;
  // Binds the server (tests pause it here); none: a VrWebSocketServer bound at once.
  std::function<QCoro::Task<std::unique_ptr<VrWebSocketServer>>(QHostAddress address, quint16 port)> bindServer;

  // ---- Operations (named as the page's design names them) ------------------------------------

  bool _isActive() const;
  void _resetPageState();
  void _resetControlState();
  QCoro::Task<void> _getLocalIPv4();
  QCoro::Task<void> _startWebSocketServer();
  QCoro::Task<void> _startUdpDiscoveryBroadcast();
  void _handleRequest(const std::shared_ptr<VrHttpRequest>& request);
  void _handleMessage(const std::shared_ptr<VrClientSocket>& socket, const VrClientMessage& message);
  void _cleanupWebSocket(const std::shared_ptr<VrClientSocket>& socket = nullptr);
  void _detachWebSocket();
  void _closeSocket(const std::shared_ptr<VrClientSocket>& socket);
  void _startHeartbeatCheck();
  void _startJointSender();
  void _showShortSnackBar(const QString& text);

  // Hand-to-arm mapping.
  void _handleIncomingData(const platform::ordered_json& hand);
  bool _isDualArmModeActive() const;
  void _computeAndSendTargetPose(const QString& side, ArmSlot slot, const platform::ordered_json& handPose);
  QCoro::Task<bool> _ensureDynamicModeForVr(ArmSlot slot, std::optional<ActiveControlSession> expected = std::nullopt,
                                            std::optional<std::int64_t> inputGeneration = std::nullopt);
  bool _isDynamicModeActivatedForSlot(ArmSlot slot) const;
  void _setDynamicModeActivatedForSlot(ArmSlot slot);
  std::shared_ptr<ArmCommandCoordinator> _coordinatorForSlot(ArmSlot slot);
  // `senders` is _poseSenders or _endEffectorSenders.
  std::shared_ptr<LatestOnlyCommandSender> _latestSenderForSlot(ArmSlot slot, SenderMap& senders);
  QCoro::Task<void> _dispatchPoseTargets(ArmSlot slot, std::shared_ptr<ArmCommandCoordinator> coordinator,
                                         platform::ordered_json target);
  QString _commandOwnerForSlot(ArmSlot slot) const;
  std::optional<Pose> _eefPoseForSlot(ArmSlot slot) const;

  // End effector.
  void _sendEndEffectorCommand(ArmSlot slot, double trigger);
  DeviceConfig _deviceConfigForSlot(ArmSlot slot) const;
  void _resetEndEffectorCommandTracking(std::optional<ArmSlot> slot = std::nullopt);

  // Switch, stop and the page events that end following.
  QCoro::Task<void> _onVrEnabledChanged(bool enabled);
  std::vector<ArmSlot> _vrControlSlots() const;
  QCoro::Task<void> _stopVrControl(bool warn);
  void _onActiveControllerChanged(const QString& side);
  // Ends the run when an arm it follows went, changed, or lost its link.
  void _endIfABoundArmLeft();

  // ---- Fields (read-only for the page and tests) ---------------------------------------------

  int instanceNumber() const { return _instanceNumber; }
  bool disposed() const { return _disposed; }
  quint16 port() const { return _port; }
  quint16 discoveryPort() const { return _discoveryPort; }
  const std::optional<QString>& localIp() const { return _localIp; }
  bool isLoadingIp() const { return _isLoadingIp; }
  bool hasServer() const { return _server != nullptr; }
  bool hasClient() const { return _clientSocket != nullptr; }
  std::int64_t lastSeq() const { return _lastSeq; }
  std::int64_t inputGeneration() const { return _inputGeneration; }
  bool stopping() const { return _stopping != nullptr; }
  const SenderMap& poseSenders() const { return _poseSenders; }
  const SenderMap& endEffectorSenders() const { return _endEffectorSenders; }
  const std::map<ArmSlot, std::shared_ptr<ArmTargetSession>>& targetSessions() const { return _targetSessions; }
  bool boundToSlot(ArmSlot slot) const { return _sessions.contains(slot); }
  // A VR stop left an arm's stop and disable unconfirmed (its link or state gone, or the arm not
  // showing itself disabled): the page warns until that arm's coordinator confirms them, which
  // it keeps trying to do.
  bool stopUnconfirmed() const { return !_unconfirmedStops.empty(); }
  // The slots of those arms, left first.
  std::vector<ArmSlot> unconfirmedStopSlots() const;
  // The warning of a VR stop whose stop-and-disable the arms in `armSlots` have not confirmed,
  // naming each ("Sim Left（左臂）"), and what follows for each, by whether its state is fresh.
  QString stopWarningText(const std::vector<ArmSlot>& armSlots) const;
  QString stopDetailText(const std::vector<ArmSlot>& armSlots) const;
  // VR switched on now could not command an arm it would follow: that arm's stop-and-disable
  // waits for its confirmation (its inputs fenced meanwhile).
  bool startFenced() const;
  bool activationRunning(ArmSlot slot) const { return _dynamicModeActivations.contains(slot); }

 signals:
  // What the page shows changed (the address, the server, the client).
  void changed();

 private:
  VRTeleoperationScreenState(platform::ProviderContainer& container, VrLinkOptions options, QWidget* page);
  QCoro::Task<void> _setUp();
  QCoro::Task<void> _upgrade(std::shared_ptr<VrHttpRequest> request);
  QCoro::Task<void> _performStopVrControl(bool warn);
  void _sendBeacon();
  void _heartbeatTick();
  void _jointTick();
  void _sendPong(const std::shared_ptr<VrClientSocket>& socket);
  void _logError(const QString& message, std::exception_ptr error);
  platform::ProviderReader _reader() const;
  // VR switched off by the page itself (only while it is active).
  void _switchVrOff();
  QCoro::Task<void> _sendTargetPose(QString side, ArmSlot slot, ActiveControlSession session,
                                    platform::ordered_json targetPose, SpeedParameters speed, std::int64_t generation);
  QCoro::Task<void> _activateDynamicMode(ArmSlot slot, std::shared_ptr<ArmCommandCoordinator> coordinator,
                                         ActiveControlSession bound, SpeedParameters speed, std::int64_t generation,
                                         std::shared_ptr<platform::SharedResult<bool>> activation);
  static QCoro::Task<void> _sendFromSender(std::weak_ptr<VRTeleoperationScreenState> weak, ArmSlot slot, bool pose,
                                           std::shared_ptr<ArmCommandCoordinator> coordinator,
                                           ActiveControlSession bound, std::int64_t generation,
                                           platform::ordered_json command);
  void _onSenderError(ArmSlot slot, std::int64_t generation, std::exception_ptr error);
  QCoro::Task<bool> _releaseSlot(ArmSlot slot, std::shared_ptr<ArmCommandCoordinator> coordinator,
                                 std::optional<ActiveControlSession> session,
                                 std::shared_ptr<ArmTargetSession> targetSession);
  // The warning of an arm whose stop and disable are not confirmed, shown until its coordinator
  // confirms them (or goes).
  void _noteStopUnconfirmed(ArmSlot slot, const std::shared_ptr<ArmCommandCoordinator>& coordinator);
  void _noteStopConfirmed(ArmSlot slot, const std::shared_ptr<ArmCommandCoordinator>& coordinator, bool toast);
  static QCoro::Task<void> _followUnconfirmedStop(std::weak_ptr<VRTeleoperationScreenState> weak, ArmSlot slot,
                                                  std::shared_ptr<ArmCommandCoordinator> coordinator);

  platform::ProviderContainer& container_;
  VrLinkOptions options_;
  QPointer<QWidget> page_;

  bool _disposed = false;
  bool _setUpDone = false;
  std::shared_ptr<VrPageOwnership> _pageOwnership;
  std::shared_ptr<AppLogService> _log;
  std::optional<platform::StateController<bool>> _vrEnabledNotifier;
  std::optional<platform::StateController<bool>> _vrIsConnectedNotifier;
  std::optional<platform::StateController<bool>> _vrServerNotifier;
  std::optional<platform::StateController<OrderedMap<ArmSlot, bool>>> _dynamicModeNotifier;
  std::vector<platform::StateController<bool>> _flagControllers;
  std::vector<platform::StateController<std::optional<platform::ordered_json>>> _poseControllers;

  std::unique_ptr<VrWebSocketServer> _server;
  platform::Subscription _serverSubscription;
  std::shared_ptr<VrClientSocket> _clientSocket;
  platform::Subscription _clientSubscription;
  std::int64_t _connectionAttempt = 0;
  platform::Timer _bindRetryTimer;
  std::shared_ptr<platform::SharedResult<void>> _bindRetryWait;
  quint16 _port = 8899;
  quint16 _discoveryPort = 8898;
  std::optional<QString> _localIp;
  bool _isLoadingIp = true;
  std::unique_ptr<VrDatagramSocket> _discoverySocket;
  QByteArray _discoveryPayload;
  // Beacon destinations whose last send failed (logged once until a send works again).
  QSet<QString> _failingBeaconDestinations;
  QString _lastBeaconError;
  platform::Timer _jointSendTimer;
  platform::Timer _heartbeatTimer;
  platform::Timer _discoveryTimer;
  std::uint64_t _jointTickNumber = 0;
  std::int64_t _lastSeq = -1;
  // Monotonic microseconds of the attach or of the client's last frame within the limits.
  std::optional<qint64> _lastReceivedAt;

  // The hand-to-arm side (filled in by the mapping, the end-effector commands and the stop).
  std::map<QString, bool> _previousAPressed;
  std::int64_t _inputGeneration = 0;
  std::shared_ptr<platform::SharedResult<void>> _stopping;
  int _instanceNumber = 0;
  std::map<ArmSlot, ActiveControlSession> _sessions;
  std::map<ArmSlot, std::shared_ptr<ArmCommandCoordinator>> _coordinators;
  SenderMap _poseSenders;
  SenderMap _endEffectorSenders;
  std::map<ArmSlot, std::shared_ptr<ArmTargetSession>> _targetSessions;
  std::map<ArmSlot, std::shared_ptr<platform::SharedResult<bool>>> _dynamicModeActivations;
  // End-effector tracking: the last command each slot's sender took, its value and the monotonic
  // time (microseconds) at which it was taken.
  std::map<ArmSlot, VrEndEffectorTeleopTarget> _lastEndEffectorTarget;
  std::map<ArmSlot, double> _lastEndEffectorValue;
  std::map<ArmSlot, qint64> _lastEndEffectorSentAt;
  // Arms whose stop and disable a VR stop left unconfirmed, with the coordinator that keeps trying.
  std::map<ArmSlot, std::shared_ptr<ArmCommandCoordinator>> _unconfirmedStops;
  platform::Subscription _connectedArmsSubscription;
  platform::Subscription _armStatusSubscription;
  // The program's exit ends a VR run of this state (VR off, then the one VR stop) first.
  platform::Subscription _exitWork;
};

}  // namespace core
