#pragma once

// What the benchmarks that run peers as programs share: the resident memory's peak growth over
// a step, the event loop's longest stall during one, and a peer program whose address is read
// from the line it prints.

#include <QByteArray>
#include <QElapsedTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <memory>
#include <string>

namespace {

// Kibibytes of a "Vm..." line of /proc/self/status.
long long statusKiB(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::atoll(line.c_str() + field.size() + 1);
  }
  return 0;
}

// The growth of the resident set's peak over a piece of work: the peak is reset to the resident
// set before it (Linux: "5" to clear_refs) and read after it.
class PeakGrowth {
 public:
  void start() {
    std::ofstream("/proc/self/clear_refs") << "5";
    before_ = statusKiB("VmRSS");
  }
  void stop() { worstKiB_ = std::max(worstKiB_, statusKiB("VmHWM") - before_); }
  double mebibytes() const { return static_cast<double>(worstKiB_) / 1024.0; }

 private:
  long long before_ = 0;
  long long worstKiB_ = 0;
};

// Runs `program` with `arguments` and reads its address from the line it prints.
class PeerProcess {
 public:
  bool start(const QString& program, const QStringList& arguments) {
    process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process_.start(program, arguments);
    if (!process_.waitForStarted()) return false;
    const QRegularExpression address(QStringLiteral(R"(listening on (https?://127\.0\.0\.1:(\d+)))"));
    QByteArray out;
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < 10'000) {
      process_.waitForReadyRead(100);
      out += process_.readAllStandardOutput();
      const QRegularExpressionMatch match = address.match(QString::fromUtf8(out));
      if (match.hasMatch()) {
        port_ = static_cast<quint16>(match.captured(2).toUInt());
        return true;
      }
    }
    return false;
  }
  ~PeerProcess() {
    process_.kill();
    process_.waitForFinished();
  }
  quint16 port() const { return port_; }

 private:
  QProcess process_;
  quint16 port_ = 0;
};

// The longest gap between two turns of a 2 ms timer on the event loop while it runs.
class StallMonitor {
 public:
  StallMonitor() {
    timer_.setTimerType(Qt::PreciseTimer);
    QObject::connect(&timer_, &QTimer::timeout, [this] {
      worst_ = std::max(worst_, clock_.restart());
    });
  }
  void start() {
    clock_.start();
    timer_.start(2);
  }
  void stop() {
    timer_.stop();
    worst_ = std::max(worst_, clock_.elapsed());
  }
  qint64 worstMillis() const { return worst_; }

 private:
  QTimer timer_;
  QElapsedTimer clock_;
  qint64 worst_ = 0;
};

// The shared set-up of a benchmark file, made by the first benchmark that asks, kept for the
// others and ended by main(). Null when it could not be made; failure() says why.
template <typename Rig>
class LazyRig {
 public:
  Rig* get() {
    if (!rig_ && failure_.empty()) {
      try {
        rig_ = std::make_unique<Rig>();
      } catch (const std::exception& e) {
        failure_ = e.what();
      }
    }
    return rig_.get();
  }
  const std::string& failure() const { return failure_; }
  void reset() { rig_.reset(); }

 private:
  std::unique_ptr<Rig> rig_;
  std::string failure_;
};

}  // namespace
