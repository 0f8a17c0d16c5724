#pragma once

// For benchmarks that run the `arm_sim` program in a process of its own on loopback: starting it
// and reading its ports, its control channel, selecting its arms, bare clients of its bridges,
// turning the event loop, a process's or this thread's CPU time, and the program's first arm in
// this process (for the floor of its work).

#include "platform/text/json.h"
#include "tools/arm_sim/sim_arm.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QProcess>
#include <QRegularExpression>
#include <QTimer>
#include <QUrl>
#include <QWebSocket>

#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

namespace bench {

// Seconds of CPU (user and system) in a /proc stat file (a process's or one thread's).
inline double cpuSecondsOfStat(const std::string& path) {
  std::ifstream stat(path);
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0.0;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  unsigned long long utime = 0;
  unsigned long long stime = 0;
  for (int i = 3; fields >> field; ++i) {  // field 3 is the state
    if (i == 14) utime = std::stoull(field);
    if (i == 15) {
      stime = std::stoull(field);
      break;
    }
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Seconds of CPU (user and system) the process has used so far.
inline double cpuSeconds(qint64 pid) { return cpuSecondsOfStat("/proc/" + std::to_string(pid) + "/stat"); }

// Seconds of CPU (user and system) the calling thread has used so far.
inline double threadCpuSeconds() {
  return cpuSecondsOfStat("/proc/" + std::to_string(getpid()) + "/task/" + std::to_string(syscall(SYS_gettid)) +
                          "/stat");
}

inline void spin(std::chrono::milliseconds duration) {
  QEventLoop loop;
  QTimer::singleShot(duration, &loop, &QEventLoop::quit);
  loop.exec();
}

template <typename Predicate>
bool spinUntil(Predicate done, std::chrono::milliseconds deadline = std::chrono::seconds(5)) {
  QElapsedTimer clock;
  clock.start();
  while (!done()) {
    if (clock.elapsed() > deadline.count()) return false;
    spin(std::chrono::milliseconds(5));
  }
  return true;
}

// The program's first arm with its runtime started, built in this process.
inline std::unique_ptr<arm_sim::SimArm> firstSimArm() {
  arm_sim::ArmSpec spec;
  spec.serial = "SIMARM0001";
  spec.armId = "left_arm";
  auto arm = std::make_unique<arm_sim::SimArm>(spec, 0, arm_sim::MotionSettings{}, true);
  arm->startRuntime(0);
  return arm;
}

// The program with two arms (or as `arguments` say) sending `rateHz` state frames a second each;
// killed on destruction.
class ArmSimProcess {
 public:
  static QString serial(int arm) { return QStringLiteral("SIMARM000%1").arg(arm + 1); }

  // Starts the program, with `arguments` added, and waits for the ports it prints.
  bool start(int rateHz, const QStringList& arguments = {}) {
    program_.start(QStringLiteral(ARM_SIM_PROGRAM),
                   QStringList{QStringLiteral("--control-port"), QStringLiteral("0"), QStringLiteral("--bridge-port"),
                               QStringLiteral("0"), QStringLiteral("--rate"), QString::number(rateHz), QStringLiteral("-q")} +
                       arguments);
    QByteArray out;
    const QRegularExpression ports(
        QStringLiteral(R"(on 127\.0\.0\.1:(\d+), arm 1 bridge (\d+)(?:, arm 2 bridge (\d+))?\r?\n)"));
    QRegularExpressionMatch match;
    if (!program_.waitForStarted() || !spinUntil([&] {
          out += program_.readAllStandardOutput();
          match = ports.match(QString::fromUtf8(out));
          return match.hasMatch();
        })) {
      return false;
    }
    control_ = static_cast<quint16>(match.captured(1).toUInt());
    bridge_[0] = static_cast<quint16>(match.captured(2).toUInt());
    bridge_[1] = static_cast<quint16>(match.captured(3).toUInt());
    armCount_ = match.captured(3).isEmpty() ? 1 : 2;
    return true;
  }
  // Sends one line to the program's control channel and waits (bounded) for its answer.
  QString execute(const QString& line) {
    program_.readAllStandardOutput();
    program_.write((line + QLatin1Char('\n')).toUtf8());
    QByteArray answer;
    spinUntil([&] {
      answer += program_.readAllStandardOutput();
      return answer.contains('\n');
    });
    return QString::fromUtf8(answer).trimmed();
  }
  // Selects every arm over the control port, which starts their runtimes.
  bool selectArms() {
    QWebSocket link;
    int acks = 0;
    QObject::connect(&link, &QWebSocket::textMessageReceived, [&acks](const QString& text) {
      if (text.contains(QLatin1String("select_ack"))) ++acks;
    });
    link.open(QUrl(QStringLiteral("ws://127.0.0.1:%1").arg(control_)));
    if (!spinUntil([&] { return link.state() == QAbstractSocket::ConnectedState; })) return false;
    for (int arm = 0; arm < armCount_; ++arm) {
      link.sendTextMessage(
          QString::fromStdString(platform::ordered_json{{"type", "select_sn"}, {"sn", serial(arm).toStdString()}}.dump()));
    }
    const bool selected = spinUntil([&] { return acks == armCount_; });
    link.close();
    return selected;
  }
  // Opens `socket` as a bare client of the arm's bridge, which sends the arm's serial once connected.
  void openBareBridgeClient(QWebSocket& socket, int arm) const {
    QObject::connect(&socket, &QWebSocket::connected, &socket, [&socket, serial = serial(arm)] { socket.sendTextMessage(serial); });
    socket.open(QUrl(QStringLiteral("ws://127.0.0.1:%1").arg(bridgePort(arm))));
  }
  ~ArmSimProcess() {
    program_.kill();
    program_.waitForFinished();
  }

  quint16 controlPort() const { return control_; }
  quint16 bridgePort(int arm) const { return bridge_[arm]; }
  qint64 processId() const { return program_.processId(); }

 private:
  QProcess program_;
  quint16 control_ = 0;
  quint16 bridge_[2] = {0, 0};
  int armCount_ = 2;
};

}  // namespace bench
