#pragma once

// A bare WebSocket client for driving the simulated controller in tests: it records every text
// frame and waits (on the event loop, under a deadline) for the first one that matches.

#include "platform/testing/test_support.h"
#include "platform/text/json.h"

#include <QUrl>
#include <QWebSocket>

#include <functional>
#include <string>
#include <vector>

namespace sim_test {

using Json = platform::ordered_json;

class SimClient {
 public:
  SimClient() {
    QObject::connect(&socket_, &QWebSocket::textMessageReceived, [this](const QString& text) {
      texts_.push_back(text);
      try {
        messages_.push_back(Json::parse(text.toStdString()));
      } catch (const std::exception&) {
        messages_.push_back(Json());  // not JSON: kept as null so indexes line up with texts
      }
    });
    QObject::connect(&socket_, &QWebSocket::disconnected, [this] { closed_ = true; });
  }

  bool open(quint16 port) { return open(QStringLiteral("127.0.0.1"), port); }
  bool open(const QString& host, quint16 port) {
    socket_.open(QUrl(QStringLiteral("ws://%1:%2").arg(host).arg(port)));
    return testing_support::waitUntil([this] { return socket_.state() == QAbstractSocket::ConnectedState; });
  }

  void sendText(const QString& text) { socket_.sendTextMessage(text); }
  void send(const Json& message) { sendText(QString::fromStdString(message.dump())); }

  // The first message from index `from` on that satisfies `match`, or null when none arrives in time.
  Json waitFor(const std::function<bool(const Json&)>& match, std::size_t from = 0,
               std::chrono::milliseconds deadline = std::chrono::seconds(3)) {
    Json found;
    testing_support::waitUntil(
        [&] {
          for (std::size_t i = from; i < messages_.size(); ++i) {
            if (match(messages_[i])) {
              found = messages_[i];
              return true;
            }
          }
          return false;
        },
        deadline);
    return found;
  }

  Json waitForType(const std::string& type, std::size_t from = 0) {
    return waitFor([&](const Json& m) { return m.is_object() && m.value("type", Json()) == Json(type); }, from);
  }

  // Sends a request and waits for the reply of the given type that arrives after it.
  Json request(const Json& message, const std::string& replyType) {
    const std::size_t from = messages_.size();
    send(message);
    return waitForType(replyType, from);
  }

  // Sends a request and waits for the reply carrying its "request_id".
  Json requestById(const Json& message) {
    const std::size_t from = messages_.size();
    send(message);
    const Json id = message.value("request_id", Json());
    return waitFor([&](const Json& m) { return m.is_object() && m.value("request_id", Json()) == id; }, from);
  }

  std::size_t count() const { return messages_.size(); }
  const std::vector<Json>& messages() const { return messages_; }
  const std::vector<QString>& texts() const { return texts_; }
  bool closed() const { return closed_; }
  QWebSocket& socket() { return socket_; }

 private:
  QWebSocket socket_;
  std::vector<Json> messages_;
  std::vector<QString> texts_;
  bool closed_ = false;
};

}  // namespace sim_test
