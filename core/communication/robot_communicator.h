#pragma once

// The controller link as the rest of the application sees it.

#include "core/communication/controller_endpoints.h"
#include "core/communication/robot_frames.h"
#include "core/communication/robot_state_frame.h"
#include "core/communication/robot_latency.h"
#include "platform/async/broadcast_stream.h"
#include "platform/async/subscription.h"
#include "platform/providers/provider.h"

#include <QString>

#include <QCoro/QCoroTask>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace core {

// The link's incoming frames as state-stream maps, mapped per subscriber from the raw message
// stream: one map per raw frame (a pong map, a state frame, or an empty map), with the raw
// stream's first-subscriber buffer, its errors and its end. Subscribers that see the same frame
// share one decode.
class RobotStateStream {
 public:
  explicit RobotStateStream(platform::BroadcastStream<QString>& raw);
  ~RobotStateStream();
  RobotStateStream(const RobotStateStream&) = delete;
  RobotStateStream& operator=(const RobotStateStream&) = delete;

  // Each frame's whole map (built for this subscriber's sake; readers of a few members take
  // listenFrames instead).
  [[nodiscard]] platform::Subscription listen(std::function<void(const RobotStateMap&)> onData,
                                              std::function<void()> onDone = {},
                                              std::function<void(std::exception_ptr)> onError = {});
  // Each frame decoded once and shared: a subscriber may keep a frame without copying it.
  [[nodiscard]] platform::Subscription listenFrames(std::function<void(const RobotStateFramePtr&)> onData,
                                                    std::function<void()> onDone = {},
                                                    std::function<void(std::exception_ptr)> onError = {});
  // The decoded form of one frame of the raw stream, shared with this stream's subscribers: a
  // raw-message subscriber that asks first saves them the decode, and they save it the decode
  // when they came first.
  RobotStateFramePtr frame(const QString& frame);

 private:
  struct Cache;
  static RobotStateFramePtr decoded(Cache& cache, const QString& frame);
  platform::BroadcastStream<QString>& raw_;
  std::shared_ptr<Cache> cache_;
};

class RobotCommunicator {
 public:
  virtual ~RobotCommunicator();

  // Waits until the WebSocket is open (at most `timeout`); on failure the link is disposed.
  QCoro::Task<void> initialize() { return initialize(kLinkHandshakeTimeout.get()); }
  virtual QCoro::Task<void> initialize(std::chrono::milliseconds timeout) = 0;
  // Sends one text frame once the socket is ready.
  virtual QCoro::Task<void> sendRawText(QString text) = 0;
  // Every accepted incoming frame as text; frames that arrive before the first subscriber are
  // held for it (and reach it on a later turn). A socket failure of an open link arrives as a
  // stream error (WebSocketException); the stream ends when the socket ends.
  virtual platform::BroadcastStream<QString>& rawMessageStream() = 0;
  virtual RobotStateStream& stateStream() = 0;
  // Pings every 8 s and writes each round trip into `latencyHolder` (startLinkHeartbeat of the
  // latency provider passes the arm's entry). A second call restarts it; nothing happens on a
  // disposed link.
  virtual void startHeartbeatWith(const QString& armKey,
                                  std::optional<platform::StateController<RobotLatency>> latencyHolder) = 0;
  virtual void stopHeartbeat() = 0;
  // Closes the link once; never fails.
  virtual QCoro::Task<void> dispose() = 0;
};

}  // namespace core
