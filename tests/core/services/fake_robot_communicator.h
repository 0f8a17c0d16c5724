#pragma once

// A controller link for tests without a socket: the test pushes incoming messages, stream
// errors and the end of the stream, and reads what was sent.

#include "core/communication/robot_communicator.h"

#include <QStringList>

#include <exception>

namespace core::testing_fakes {

class FakeRobotCommunicator final : public RobotCommunicator {
 public:
  // Incoming traffic, as the link would deliver it (held until the first listener).
  void receive(const QString& message) { raw_.add(message); }
  void receiveError(std::exception_ptr error) { raw_.addError(std::move(error)); }
  void end() { raw_.close(); }

  const QStringList& sent() const { return sent_; }
  bool disposed() const { return disposed_; }

  QCoro::Task<void> initialize(std::chrono::milliseconds) override { co_return; }
  QCoro::Task<void> sendRawText(QString text) override {
    sent_ << text;
    co_return;
  }
  platform::BroadcastStream<QString>& rawMessageStream() override { return raw_; }
  RobotStateStream& stateStream() override { return state_; }
  void startHeartbeatWith(const QString&, std::optional<platform::StateController<RobotLatency>>) override {}
  void stopHeartbeat() override {}
  QCoro::Task<void> dispose() override {
    disposed_ = true;
    raw_.close();
    co_return;
  }

 private:
  platform::BroadcastStream<QString> raw_{platform::Delivery::Synchronous, /*bufferUntilFirstListener=*/true};
  RobotStateStream state_{raw_};
  QStringList sent_;
  bool disposed_ = false;
};

}  // namespace core::testing_fakes
