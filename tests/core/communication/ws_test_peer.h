/*
 * Accepts clients on a loopback port, keeps each socket as a child of the peer, and appends every
 * client's text to one shared list before calling the handler. Handlers are looked up at the
 * moment of the event, so onText may be set late, while onConnect has to be set before the client
 * arrives.
 */
#pragma once

// A WebSocket peer on 127.0.0.1 for link tests: records what it receives and answers through an
// optional handler.

#include <QList>
#include <QObject>
#include <QPointer>
#include <QWebSocket>
#include <QWebSocketServer>

#include <functional>

class WsTestPeer : public QObject {
 public:
  WsTestPeer() : server_(QStringLiteral("peer"), QWebSocketServer::NonSecureMode) {
    connect(&server_, &QWebSocketServer::newConnection, this, [this] {
      while (QWebSocket* client = server_.nextPendingConnection()) {
        client->setParent(this);
        clients.append(client);
        ++accepted;
        connect(client, &QWebSocket::textMessageReceived, this, [this, client](const QString& text) {
          received.append(text);
          if (onText) onText(client, text);
        });
        connect(client, &QWebSocket::disconnected, this, [this] { ++disconnects; });
        if (onConnect) onConnect(client);
      }
    });
  }
  // Port 0 lets the system pick a free port, so port() is useful only once this has returned true.
  bool listen() { return server_.listen(QHostAddress::LocalHost, 0); }
  QString port() const { return QString::number(server_.serverPort()); }
  QWebSocket* last() const { return clients.isEmpty() ? nullptr : clients.last().data(); }

  std::function<void(QWebSocket*, const QString&)> onText;
  std::function<void(QWebSocket*)> onConnect;
  // An entry turns null when its socket is deleted but stays in the list, so last() can return
  // null after a connection.
  QList<QPointer<QWebSocket>> clients;
  QStringList received;
  int accepted = 0;
  int disconnects = 0;

 private:
  QWebSocketServer server_;
};
