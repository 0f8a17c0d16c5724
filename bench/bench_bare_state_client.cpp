// The floor of a still arm's cost at rest: a bare WebSocket client of an arm's bridge that takes
// the state frames off the socket and does nothing with them. It selects the arm over the
// controller's control port (which starts the arm's state stream), opens the bridge as the
// station's link does, waits --settle seconds and prints its own CPU over --window seconds:
//
//   bench_bare_state_client --host 10.77.0.2 --serial SIMARM0001 [--control-port 8888]
//                           [--bridge-port 8889] [--settle 2] [--window 10]
//   -> "floor 0.84 % of one core, 50.9 frames/s, 165.2 us per frame"
//
// `scripts/idle_cpu.sh` runs it beside the program's own table: what the program costs at each
// stop can only be read against what merely receiving the same stream costs on the machine.

#include "platform/text/json.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <QUrl>
#include <QWebSocket>

#include <sys/resource.h>

#include <cstdio>

namespace {

double cpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         1e-6 * static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

// Runs the loop until `done` or `ms` milliseconds have passed; whether `done` came.
template <typename Done>
bool waitFor(int ms, Done done) {
  QEventLoop loop;
  QTimer limit;
  limit.setSingleShot(true);
  QObject::connect(&limit, &QTimer::timeout, &loop, &QEventLoop::quit);
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
    if (done()) loop.quit();
  });
  limit.start(ms);
  poll.start(20);
  if (!done()) loop.exec();
  return done();
}

void sleepLoop(int ms) {
  QEventLoop loop;
  QTimer::singleShot(ms, &loop, &QEventLoop::quit);
  loop.exec();
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  QCommandLineParser parser;
  const QCommandLineOption host(QStringLiteral("host"), QStringLiteral("Controller address."), QStringLiteral("address"),
                                QStringLiteral("127.0.0.1"));
  const QCommandLineOption serial(QStringLiteral("serial"), QStringLiteral("Arm serial."), QStringLiteral("serial"),
                                  QStringLiteral("SIMARM0001"));
  const QCommandLineOption controlPort(QStringLiteral("control-port"), QStringLiteral("Control port."), QStringLiteral("port"),
                                      QStringLiteral("8888"));
  const QCommandLineOption bridgePort(QStringLiteral("bridge-port"), QStringLiteral("Bridge port."), QStringLiteral("port"),
                                     QStringLiteral("8889"));
  const QCommandLineOption settle(QStringLiteral("settle"), QStringLiteral("Seconds before measuring."), QStringLiteral("s"),
                                  QStringLiteral("2"));
  const QCommandLineOption window(QStringLiteral("window"), QStringLiteral("Seconds measured."), QStringLiteral("s"),
                                  QStringLiteral("10"));
  parser.addOptions({host, serial, controlPort, bridgePort, settle, window});
  parser.addHelpOption();
  parser.process(app);
  const QString address = parser.value(host);
  const QString sn = parser.value(serial);

  // Select the arm: its runtime starts and its bridge streams state.
  QWebSocket control;
  bool acknowledged = false;
  QObject::connect(&control, &QWebSocket::textMessageReceived, [&acknowledged](const QString& text) {
    if (text.contains(QLatin1String("select_ack"))) acknowledged = true;
  });
  QObject::connect(&control, &QWebSocket::connected, [&] {
    control.sendTextMessage(QString::fromStdString(platform::ordered_json{{"type", "select_sn"}, {"sn", sn.toStdString()}}.dump()));
  });
  // A controller started just before this client may not listen yet: the link is opened again.
  const QUrl controlUrl(QStringLiteral("ws://%1:%2").arg(address, parser.value(controlPort)));
  QObject::connect(&control, &QWebSocket::stateChanged, [&](QAbstractSocket::SocketState state) {
    if (state == QAbstractSocket::UnconnectedState && !acknowledged) {
      QTimer::singleShot(200, &control, [&] { control.open(controlUrl); });
    }
  });
  control.open(controlUrl);
  if (!waitFor(10000, [&] { return acknowledged; })) {
    std::fprintf(stderr, "bench_bare_state_client: the controller did not select %s\n", qPrintable(sn));
    return 1;
  }
  control.close();

  // The bridge, as a bare client: the serial once connected, then frames.
  QWebSocket bridge;
  long long frames = 0;
  QObject::connect(&bridge, &QWebSocket::textMessageReceived, [&frames](const QString& text) { frames += !text.isEmpty(); });
  QObject::connect(&bridge, &QWebSocket::connected, [&] { bridge.sendTextMessage(sn); });
  bridge.open(QUrl(QStringLiteral("ws://%1:%2").arg(address, parser.value(bridgePort))));
  if (!waitFor(10000, [&] { return frames > 0; })) {
    std::fprintf(stderr, "bench_bare_state_client: no frames from the bridge\n");
    return 1;
  }
  sleepLoop(parser.value(settle).toInt() * 1000);
  const double cpuBefore = cpuSeconds();
  const long long framesBefore = frames;
  QElapsedTimer wall;
  wall.start();
  sleepLoop(parser.value(window).toInt() * 1000);
  const double seconds = static_cast<double>(wall.nsecsElapsed()) * 1e-9;
  const double cpu = cpuSeconds() - cpuBefore;
  const long long received = frames - framesBefore;
  std::printf("floor %.2f %% of one core, %.1f frames/s, %.1f us per frame\n", 100.0 * cpu / seconds,
              static_cast<double>(received) / seconds, received > 0 ? 1e6 * cpu / static_cast<double>(received) : 0.0);
  bridge.close();
  return 0;
}
