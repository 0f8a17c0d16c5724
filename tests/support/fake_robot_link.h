#pragma once

// An in-memory controller link for unit tests: records every frame sent, and injects incoming
// frames synchronously into the raw message stream (and through it the state stream).
//
//   auto link = std::make_shared<FakeRobotLink>();
//   link->onSend = [&](const Json& request) { link->injectLater(replyTo(request)); };
//   link->inject({{"type", "time_anchor"}, ...});       // delivered before inject() returns
//   link->end();                                        // the socket ended
//
// Built with Incoming::HeldForFirstListener, it holds what comes before anyone listens and hands
// it to the first listener on a later turn, as the socket link does with a controller's hello.

#include "core/communication/robot_communicator.h"
#include "platform/async/next_turn.h"
#include "platform/text/json.h"

#include <QString>

#include <exception>
#include <functional>
#include <stdexcept>
#include <vector>

namespace testing_support {

class FakeRobotLink final : public core::RobotCommunicator {
 public:
  using Json = platform::ordered_json;
  enum class Incoming { Immediate, HeldForFirstListener };

  explicit FakeRobotLink(Incoming incoming = Incoming::Immediate)
      : raw_(platform::Delivery::Synchronous, incoming == Incoming::HeldForFirstListener) {}

  // Called with each decoded frame right after it was recorded.
  std::function<void(const Json& request)> onSend;
  // When set, sendRawText fails with this text instead of sending.
  QString sendError;

  const std::vector<QString>& sentFrames() const { return sent_; }
  std::vector<Json> sent() const {
    std::vector<Json> out;
    for (const QString& frame : sent_) out.push_back(Json::parse(frame.toStdString(), nullptr, false));
    return out;
  }
  // Frames sent whose "type" (or, for "api_request", "method") is `name`.
  std::vector<Json> sentOf(const std::string& name) const {
    std::vector<Json> out;
    for (const Json& frame : sent()) {
      const std::string type = frame.value("type", std::string());
      const std::string method = frame.value("method", std::string());
      if (type == name || (type == "api_request" && method == name)) out.push_back(frame);
    }
    return out;
  }
  void clearSent() { sent_.clear(); }

  // Delivers a frame now, inside this call.
  void inject(const Json& message) { injectText(QString::fromStdString(message.dump())); }
  void injectText(const QString& text) { raw_.add(text); }
  // Delivers a frame on a later turn of the event loop (as a socket would).
  void injectLater(const Json& message) {
    const QString text = QString::fromStdString(message.dump());
    auto* stream = &raw_;
    std::weak_ptr<bool> alive = alive_;
    platform::postToNextTurn([stream, alive, text]() {
      if (alive.lock()) stream->add(text);
    });
  }
  // A state frame inside its link wrapper.
  void injectStateFrame(const Json& inner) {
    inject(Json{{"type", "state_frame"}, {"frame", inner.dump()}});
  }
  // The socket failed, or ended.
  void injectError(std::exception_ptr error) { raw_.addError(std::move(error)); }
  void end() { raw_.close(); }
  bool disposed() const { return disposed_; }

  using core::RobotCommunicator::initialize;
  QCoro::Task<void> initialize(std::chrono::milliseconds) override { co_return; }
  QCoro::Task<void> sendRawText(QString text) override {
    if (!sendError.isEmpty()) throw std::runtime_error(sendError.toStdString());
    if (raw_.isClosed()) throw std::runtime_error("WebSocket connection is closed");
    sent_.push_back(text);
    if (onSend) onSend(Json::parse(text.toStdString(), nullptr, false));
    co_return;
  }
  platform::BroadcastStream<QString>& rawMessageStream() override { return raw_; }
  core::RobotStateStream& stateStream() override { return state_; }
  void startHeartbeatWith(const QString&, std::optional<platform::StateController<core::RobotLatency>>) override {}
  void stopHeartbeat() override {}
  QCoro::Task<void> dispose() override {
    disposed_ = true;
    raw_.close();
    co_return;
  }

 private:
  std::vector<QString> sent_;
  platform::BroadcastStream<QString> raw_;
  core::RobotStateStream state_{raw_};
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  bool disposed_ = false;
};

}  // namespace testing_support
