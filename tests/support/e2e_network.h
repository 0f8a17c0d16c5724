#pragma once

// The private test network of scripts/e2e_env.sh as a test sees it: the two hosts' addresses on its
// two links, a link of the application host taken down for a while, and
// programs started at the controller's end (through the script's e2e-controller command), stopped
// when the test ends. Outside the network a test skips with the reason:
//
//   E2E_NETWORK_OR_SKIP(network);
//   E2eProcess sim = network.startAtController(ARM_SIM_PROGRAM, {"--address", network.controllerIp, ...});

#include <QProcess>
#include <QString>
#include <QStringList>

#include <gtest/gtest.h>

#include <memory>
#include <optional>

namespace testing_support {

struct E2eNetwork {
  QString appIp;
  QString controllerIp;
  // The second link between the two hosts (the first one is wired, this one Wi-Fi, say).
  QString appIp2;
  QString controllerIp2;
  QString appInterface;
  QString appInterface2;

  // The network this process runs in, or none outside scripts/e2e_env.sh.
  static std::optional<E2eNetwork> current() {
    const QString dir = qEnvironmentVariable("E2E_DIR");
    if (dir.isEmpty()) return std::nullopt;
    return E2eNetwork{qEnvironmentVariable("E2E_APP_IP"),    qEnvironmentVariable("E2E_CONTROLLER_IP"),
                      qEnvironmentVariable("E2E_APP_IP2"),   qEnvironmentVariable("E2E_CONTROLLER_IP2"),
                      qEnvironmentVariable("E2E_APP_IF"),    qEnvironmentVariable("E2E_APP_IF2")};
  }
  // The application host's addresses and the controller host's, one per link.
  QStringList appIps() const { return {appIp, appIp2}; }
  QStringList controllerIps() const { return {controllerIp, controllerIp2}; }
};

// Takes one link of the application host down (as a pulled cable would) until the handle goes;
// false from isDown() when `ip link` failed.
class E2eLinkDown {
 public:
  explicit E2eLinkDown(QString interfaceName) : interface_(std::move(interfaceName)) { down_ = setLink(interface_, false); }
  E2eLinkDown(const E2eLinkDown&) = delete;
  E2eLinkDown& operator=(const E2eLinkDown&) = delete;
  ~E2eLinkDown() {
    if (down_) setLink(interface_, true);
  }
  bool isDown() const { return down_; }

  static bool setLink(const QString& interfaceName, bool up) {
    QProcess ip;
    ip.start(QStringLiteral("ip"), {QStringLiteral("link"), QStringLiteral("set"), interfaceName,
                                    up ? QStringLiteral("up") : QStringLiteral("down")});
    return ip.waitForFinished(10000) && ip.exitStatus() == QProcess::NormalExit && ip.exitCode() == 0;
  }

 private:
  QString interface_;
  bool down_ = false;
};

// A program running at the controller's end; killed (and waited for) when the handle goes.
class E2eProcess {
 public:
  E2eProcess() = default;
  E2eProcess(const QString& program, const QStringList& arguments) : process_(std::make_unique<QProcess>()) {
    process_->setProcessChannelMode(QProcess::MergedChannels);
    process_->start(QStringLiteral("e2e-controller"), QStringList{program} + arguments);
  }
  E2eProcess(E2eProcess&&) = default;
  E2eProcess& operator=(E2eProcess&&) = default;
  ~E2eProcess() { stop(); }

  // Stops the program: it ends as a controller that is switched off would (its daemon sends the
  // goodbyes of what it advertised).
  void stop() {
    if (!process_ || process_->state() == QProcess::NotRunning) return;
    process_->terminate();
    if (!process_->waitForFinished(5000)) {
      process_->kill();
      process_->waitForFinished(5000);
    }
  }
  // Sends one line to the program's standard input.
  void send(const QString& line) { process_->write((line + QLatin1Char('\n')).toUtf8()); }
  // Everything the program printed so far.
  QString output() {
    if (process_) output_ += QString::fromUtf8(process_->readAll());
    return output_;
  }
  QProcess* process() const { return process_.get(); }

 private:
  std::unique_ptr<QProcess> process_;
  QString output_;
};

}  // namespace testing_support

// Skips the test (with the reason) unless it runs inside scripts/e2e_env.sh.
#define E2E_NETWORK_OR_SKIP(name)                                                                     \
  const std::optional<testing_support::E2eNetwork> name##_optional = testing_support::E2eNetwork::current(); \
  if (!name##_optional) GTEST_SKIP() << "not inside the private test network: run through scripts/e2e_env.sh"; \
  const testing_support::E2eNetwork& name = *name##_optional
