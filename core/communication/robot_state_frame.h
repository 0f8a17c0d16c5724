#pragma once

// One incoming frame as the state stream sees it: nothing, a pong, or an arm state. The state is
// read in place from a fast parser's document; the whole map (a JSON tree) is built only for a
// reader that asks for it. What a frame is, and what its map holds, follows the link's mapping
// rules exactly (see mapRobotStateFrame).

#include "core/communication/robot_frames.h"
#include "platform/text/fast_json.h"

#include <QByteArray>
#include <QString>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace core {

class RobotStateFrame {
 public:
  enum class Kind { none, pong, state };
  ~RobotStateFrame();
  RobotStateFrame(const RobotStateFrame&) = delete;
  RobotStateFrame& operator=(const RobotStateFrame&) = delete;

  static std::shared_ptr<const RobotStateFrame> decode(const QString& frame);
  static std::shared_ptr<const RobotStateFrame> decodeUtf8(const QByteArray& utf8);

  Kind kind() const { return kind_; }
  // Whether the frame maps to the empty map (neither pong nor state).
  bool isEmpty() const { return kind_ == Kind::none; }
  bool isPong() const { return kind_ == Kind::pong; }
  bool isState() const { return kind_ == Kind::state; }
  qint64 pongTimestamp() const { return pongTimestamp_; }

  // A top-level member of the state (the wrapper's bridge ids in place of the state's own);
  // absent for anything but a state.
  platform::FastJsonValue member(std::string_view key) const;

  // The frame's whole map, built at the first call and kept.
  const RobotStateMap& map() const;

 private:
  RobotStateFrame() = default;
  static std::shared_ptr<const RobotStateFrame> none();
  static std::shared_ptr<const RobotStateFrame> pong(qint64 timestamp);
  static std::shared_ptr<const RobotStateFrame> fromMap(RobotStateMap map);

  Kind kind_ = Kind::none;
  qint64 pongTimestamp_ = 0;
  std::shared_ptr<const platform::FastJsonDocument> document_;  // the state object
  std::optional<std::string> bridgeConnectionId_;  // from the wrapper, when non-empty
  std::optional<std::string> bridgeSessionId_;
  mutable std::unique_ptr<RobotStateMap> map_;
  // The state's top-level members, listed at the first member() call: each frame is asked for
  // dozens of them by its readers.
  mutable std::optional<std::vector<std::pair<std::string_view, platform::FastJsonValue>>> members_;
};

using RobotStateFramePtr = std::shared_ptr<const RobotStateFrame>;

}  // namespace core
