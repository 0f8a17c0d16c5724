#pragma once

// What the VR page knows and does on the headset's side, without its widgets: the page's claim
// on the one headset link, the local address and the discovery beacon, the WebSocket server with
// its single client, the hand frames coming in and the joint frames going out, and the resets of
// the VR state.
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
// All of it runs on the UI event loop; times come from the current clock (platform/async/clock.h),
// silence is measured on its monotonic time.

#include "core/models/arm_enums.h"
#include "core/providers/ordered_map.h"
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

  // Receives each normalised hand map of the attached headset (the hand-to-arm mapping takes it
  // over); none: the maps are dropped.
  std::function<void(const platform::ordered_json& hand)> onHandData;
  // What the VR stop waits for after it has reset the control state: the release of the arms.
  // None: nothing to release.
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
  void _handleIncomingData(const platform::ordered_json& hand);
  QCoro::Task<void> _stopVrControl(bool warn);
  void _showShortSnackBar(const QString& text);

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
};

}  // namespace core
