#include "core/communication/robot_communicator.h"

#include "platform/text/json.h"

namespace core {

RobotCommunicator::~RobotCommunicator() = default;

// The last frame and its map. The mapping has no side effects, so the subscribers that receive
// the same frame (the same shared text) can share one decode.
struct RobotStateStream::Cache {
  QString frame;
  std::shared_ptr<const RobotStateMap> map;
};

RobotStateStream::RobotStateStream(platform::BroadcastStream<QString>& raw)
    : raw_(raw), cache_(std::make_shared<Cache>()) {}

RobotStateStream::~RobotStateStream() = default;

// The map of `frame`, from the cache when the cache holds that very text (not an equal copy).
std::shared_ptr<const RobotStateMap> RobotStateStream::mapped(Cache& cache, const QString& frame) {
  const bool cached = cache.map && !frame.isEmpty() && cache.frame.constData() == frame.constData() &&
                      cache.frame.size() == frame.size();
  if (!cached) {
    cache.map = std::make_shared<const RobotStateMap>(mapRobotStateFrame(frame));
    cache.frame = frame;
  }
  return cache.map;
}

platform::Subscription RobotStateStream::listen(std::function<void(const RobotStateMap&)> onData,
                                                std::function<void()> onDone,
                                                std::function<void(std::exception_ptr)> onError) {
  return listenShared(
      [onData = std::move(onData)](const std::shared_ptr<const RobotStateMap>& map) {
        if (onData) onData(*map);
      },
      std::move(onDone), std::move(onError));
}

platform::Subscription RobotStateStream::listenShared(
    std::function<void(const std::shared_ptr<const RobotStateMap>&)> onData, std::function<void()> onDone,
    std::function<void(std::exception_ptr)> onError) {
  auto cache = cache_;
  return raw_.listen(
      [cache, onData = std::move(onData)](const QString& frame) {
        const std::shared_ptr<const RobotStateMap> map = mapped(*cache, frame);  // survives re-entrant frames
        if (onData) onData(map);
      },
      std::move(onDone), std::move(onError));
}

std::shared_ptr<const RobotStateMap> RobotStateStream::map(const QString& frame) { return mapped(*cache_, frame); }

}  // namespace core
