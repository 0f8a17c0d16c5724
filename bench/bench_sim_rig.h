#pragma once

// Shared pieces of the benchmarks that talk to the simulated controller over loopback: a hot
// event-loop spin, percentiles, and a bare WebSocket echo pair as the floor of a round trip
// (the simulator and the arms' links come from tests/support/sim_arms.h).

#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <QWebSocket>
#include <QWebSocketServer>
#include <algorithm>
#include <chrono>
#include <vector>

#include "platform/testing/test_support.h"

namespace bench {

// Turns the event loop without pausing until `done` holds (a measured exchange keeps the loop hot).
template <typename Predicate>
void spinUntil(Predicate done, std::chrono::milliseconds deadline = std::chrono::seconds(5)) {
  QElapsedTimer clock;
  clock.start();
  while (!done() && !clock.hasExpired(deadline.count())) {
    QEventLoop loop;
    QTimer::singleShot(0, &loop, &QEventLoop::quit);
    loop.exec();
  }
}

inline double percentile(std::vector<double> samples, double fraction) {
  if (samples.empty()) return 0.0;
  std::sort(samples.begin(), samples.end());
  const auto index = static_cast<std::size_t>(fraction * static_cast<double>(samples.size() - 1) + 0.5);
  return samples[std::min(index, samples.size() - 1)];
}

// A WebSocket server in this process that sends every text back, and its client.
class EchoPair {
 public:
  EchoPair() {
    QObject::connect(&server_, &QWebSocketServer::newConnection, [this] {
      QWebSocket* peer = server_.nextPendingConnection();
      QObject::connect(peer, &QWebSocket::textMessageReceived, peer,
                       [peer](const QString& text) { peer->sendTextMessage(text); });
    });
    server_.listen(QHostAddress::LocalHost, 0);
    client_.open(QUrl(QStringLiteral("ws://127.0.0.1:%1").arg(server_.serverPort())));
    testing_support::waitUntil([this] { return client_.state() == QAbstractSocket::ConnectedState; });
    clock_.start();
  }

  // Microseconds from sending `frame` until it is back.
  double roundTripMicros(const QString& frame) {
    qint64 end = -1;
    const auto connection = QObject::connect(&client_, &QWebSocket::textMessageReceived, [&](const QString&) {
      if (end < 0) end = clock_.nsecsElapsed();
    });
    const qint64 start = clock_.nsecsElapsed();
    client_.sendTextMessage(frame);
    spinUntil([&] { return end >= 0; });
    QObject::disconnect(connection);
    return static_cast<double>(end - start) / 1000.0;
  }

 private:
  QWebSocketServer server_{QStringLiteral("echo"), QWebSocketServer::NonSecureMode};
  QWebSocket client_;
  QElapsedTimer clock_;
};

}  // namespace bench
