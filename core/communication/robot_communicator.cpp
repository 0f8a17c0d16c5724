#include "core/communication/robot_communicator.h"

#include "platform/text/json.h"

namespace core {

RobotCommunicator::~RobotCommunicator() = default;

// The last frame and its decoded form. The decoding has no side effects, so the subscribers that
// receive the same frame (the same shared text) can share one decode.
struct RobotStateStream::Cache {
  QString frame;
  RobotStateFramePtr decoded;
};

RobotStateStream::RobotStateStream(platform::BroadcastStream<QString>& raw)
    : raw_(raw), cache_(std::make_shared<Cache>()) {}

RobotStateStream::~RobotStateStream() = default;

// The decoded `frame`, from the cache when the cache holds that very text (not an equal copy).
RobotStateFramePtr RobotStateStream::decoded(Cache& cache, const QString& frame) {
  const bool cached = cache.decoded && !frame.isEmpty() && cache.frame.constData() == frame.constData() &&
                      cache.frame.size() == frame.size();
  if (!cached) {
    cache.decoded = RobotStateFrame::decode(frame);
    cache.frame = frame;
  }
  return cache.decoded;
}

platform::Subscription RobotStateStream::listen(std::function<void(const RobotStateMap&)> onData,
                                                std::function<void()> onDone,
                                                std::function<void(std::exception_ptr)> onError) {
  return listenFrames(
      [onData = std::move(onData)](const RobotStateFramePtr& frame) {
        if (onData) onData(frame->map());
      },
      std::move(onDone), std::move(onError));
}

platform::Subscription RobotStateStream::listenFrames(std::function<void(const RobotStateFramePtr&)> onData,
                                                      std::function<void()> onDone,
                                                      std::function<void(std::exception_ptr)> onError) {
  auto cache = cache_;
  return raw_.listen(
      [cache, onData = std::move(onData)](const QString& text) {
        const RobotStateFramePtr frame = decoded(*cache, text);  // survives re-entrant frames
        if (onData) onData(frame);
      },
      std::move(onDone), std::move(onError));
}

RobotStateFramePtr RobotStateStream::frame(const QString& text) { return decoded(*cache_, text); }

}  // namespace core
