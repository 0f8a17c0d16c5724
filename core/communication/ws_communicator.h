#pragma once

// The WebSocket implementation of the controller link: control, bridge and discovery links.

#include "core/communication/io_errors.h"
#include "core/communication/robot_communicator.h"
#include "core/models/text_map.h"
#include "platform/async/shared_result.h"
#include "platform/async/timer.h"

#include <QObject>
#include <QPointer>
#include <QUrl>

#include <memory>

class QWebSocket;

namespace core {

class WsCommunicator final : public QObject, public RobotCommunicator {
  Q_OBJECT
 public:
  // A control or bridge link to ws://ip:port; the serial is validated (format errors propagate
  // before anything opens). The connection starts at once; nothing waits here.
  WsCommunicator(const QString& ip, const QString& port, const QString& serial, bool autoSendSerial = true);
  // A link that may send only "list_arms" requests; it has no serial.
  static std::shared_ptr<WsCommunicator> discoveryLink(const QString& ip, const QString& port);
  ~WsCommunicator() override;

  using RobotCommunicator::initialize;
  QCoro::Task<void> initialize(std::chrono::milliseconds timeout) override;
  QCoro::Task<void> sendRawText(QString text) override;
  platform::BroadcastStream<QString>& rawMessageStream() override { return raw_; }
  RobotStateStream& stateStream() override { return state_; }
  void startHeartbeatWith(const QString& armKey,
                          std::optional<platform::StateController<RobotLatency>> latencyHolder) override;
  void stopHeartbeat() override;
  QCoro::Task<void> dispose() override;

  const QString& serial() const { return serial_; }
  bool isDisposed() const { return disposed_; }
  bool isDiscoveryOnly() const { return discoveryOnly_; }
  // "ws://host:port": the endpoint named in received transport events.
  const QString& endpointText() const { return endpointText_; }
  bool heartbeatRunning() const;

 private:
  struct DiscoveryTag {};
  WsCommunicator(DiscoveryTag, const QString& ip, const QString& port);
  void open();
  void onFrame(std::optional<QString> frame);
  // What kind of failure ends a link that is not open yet.
  WebSocketFailure openingFailure() const;
  void onSocketError();
  void onSocketEnded();
  void sendPing();
  std::function<QCoro::Task<void>()> disposeAction();

  QString serial_;
  bool autoSendSerial_ = false;
  bool discoveryOnly_ = false;
  bool disposed_ = false;
  bool open_ = false;
  QUrl uri_;
  QString endpointText_;
  QWebSocket* channel_ = nullptr;
  platform::SharedResult<void> ready_;
  platform::BroadcastStream<QString> raw_{platform::Delivery::Synchronous, /*bufferUntilFirstListener=*/true};
  RobotStateStream state_{raw_};
  platform::Timer heartbeat_;
  platform::Subscription pongSubscription_;
  std::optional<platform::StateController<RobotLatency>> latencyHolder_;
};

// Waits for `ready` for at most `timeout`. On any failure `onFailure` runs first (its own errors
// are ignored); a time-out is then reported as "WebSocket connection timed out", any other
// failure is rethrown unchanged.
QCoro::Task<void> waitForWebSocketReady(QCoro::Task<void> ready, std::function<QCoro::Task<void>()> onFailure,
                                        std::chrono::milliseconds timeout = kLinkHandshakeTimeout.get());

// Opens a control or bridge link from a selected-robot map ("ip", "ws_port" default the control
// port, "serial") and waits until it is ready (15 s); with autoSendSerial the bare serial is its
// first frame. On failure the link is disposed and the error rethrown.
QCoro::Task<std::shared_ptr<RobotCommunicator>> createCommunicator(TextMap selectedRobot, bool autoSendSerial = true);

// Opens a discovery link to the controller's control port and waits up to `timeout`.
QCoro::Task<std::shared_ptr<RobotCommunicator>> createDiscoveryCommunicator(QString ip,
                                                                            std::chrono::milliseconds timeout);

}  // namespace core
