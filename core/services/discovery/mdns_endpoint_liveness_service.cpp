#include "core/services/discovery/mdns_endpoint_liveness_service.h"

#include "platform/async/first_of.h"

#include <QHostAddress>
#include <QNetworkProxy>
#include <QPointer>
#include <QTcpSocket>

#include <memory>

namespace core {
namespace {

struct SocketDeleter {
  void operator()(QTcpSocket* socket) const {
    // The socket may be inside one of its own signals: let it go on a later turn.
    socket->disconnect();
    // An open connection ends in order (nothing was written, so it closes at once).
    if (socket->state() == QAbstractSocket::ConnectedState) socket->disconnectFromHost();
    socket->abort();
    socket->deleteLater();
  }
};

// Whether (address, port) accepts a TCP connection within `timeout`; the socket is released on
// every path.
QCoro::Task<bool> connects(QHostAddress address, quint16 port, std::chrono::milliseconds timeout) {
  std::unique_ptr<QTcpSocket, SocketDeleter> socket(new QTcpSocket());
  socket->setProxy(QNetworkProxy::NoProxy);
  platform::OneShot<bool> outcome("liveness connect", platform::Resume::NextTurn);
  outcome.addConnection(QObject::connect(socket.get(), &QTcpSocket::connected, [&outcome] { outcome.complete(true); }));
  outcome.addConnection(QObject::connect(socket.get(), &QTcpSocket::errorOccurred,
                                         [&outcome](QAbstractSocket::SocketError) { outcome.complete(false); }));
  socket->connectToHost(address, port);
  bool connected = false;
  try {
    connected = co_await outcome.wait(timeout);
  } catch (...) {
    connected = false;  // time-out
  }
  co_return connected;
}

QCoro::Task<bool> reachAny(MdnsEndpointLivenessService::Connector connector, QStringList addresses, int port,
                           std::shared_ptr<const bool> cancelled) {
  if (port < 1 || port > 65535) co_return false;
  QList<QHostAddress> candidates;
  for (const QString& text : addresses) {
    const QString trimmed = text.trimmed();
    QHostAddress address;
    if (trimmed.isEmpty() || !address.setAddress(trimmed)) continue;
    if (candidates.contains(address)) continue;
    candidates.push_back(address);
  }
  const std::chrono::milliseconds timeout = kMdnsLivenessConnectTimeout.get();
  for (const QHostAddress& address : candidates) {
    if (cancelled && *cancelled) co_return false;
    bool reached = false;
    try {
      reached = co_await connector(address, static_cast<quint16>(port), timeout);
    } catch (...) {
      reached = false;  // an attempt that fails is an address that did not answer
    }
    if (reached) co_return true;
  }
  co_return false;
}

}  // namespace

MdnsEndpointLivenessService::MdnsEndpointLivenessService(Connector connector)
    : connector_(connector ? std::move(connector) : Connector(connects)) {}

QCoro::Task<bool> MdnsEndpointLivenessService::anyReachable(QStringList addresses, int port,
                                                            std::shared_ptr<const bool> cancelled) const {
  // Not a member coroutine: its owner (a page's search) may be deleted while an attempt waits, so
  // the attempts run on a copy of the connector in the frame.
  return reachAny(connector_, std::move(addresses), port, std::move(cancelled));
}

}  // namespace core
