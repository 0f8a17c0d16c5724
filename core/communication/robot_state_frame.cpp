#include "core/communication/robot_state_frame.h"

#include "core/communication/state_frame_scanner.h"
#include "platform/text/json.h"
#include "platform/text/json_decode.h"

namespace core {
namespace {

using platform::ordered_json;

}  // namespace

RobotStateFrame::~RobotStateFrame() = default;

std::shared_ptr<const RobotStateFrame> RobotStateFrame::none() {
  static const std::shared_ptr<const RobotStateFrame> empty = [] {
    std::shared_ptr<RobotStateFrame> frame(new RobotStateFrame());
    frame->map_ = std::make_unique<RobotStateMap>(ordered_json::object());  // shared: built now, never later
    return frame;
  }();
  return empty;
}

std::shared_ptr<const RobotStateFrame> RobotStateFrame::pong(qint64 timestamp) {
  std::shared_ptr<RobotStateFrame> frame(new RobotStateFrame());
  frame->kind_ = Kind::pong;
  frame->pongTimestamp_ = timestamp;
  return frame;
}

// A frame whose map the full decoder made (forms the scanner or the fast parser leave to it):
// the state is read through a document of the map's own text.
std::shared_ptr<const RobotStateFrame> RobotStateFrame::fromMap(RobotStateMap map) {
  if (map.empty()) return none();
  const auto isPong = map.find("_is_pong");
  if (isPong != map.end()) return pong(map["timestamp"].get<qint64>());
  std::shared_ptr<RobotStateFrame> frame(new RobotStateFrame());
  frame->kind_ = Kind::state;
  frame->document_ = platform::FastJsonDocument::parseWritten(map.dump());
  frame->map_ = std::make_unique<RobotStateMap>(std::move(map));
  return frame;
}

std::shared_ptr<const RobotStateFrame> RobotStateFrame::decode(const QString& frame) {
  if (frame.isEmpty() || frame.front() != QLatin1Char('{')) return none();
  return decodeUtf8(frame.toUtf8());
}

std::shared_ptr<const RobotStateFrame> RobotStateFrame::decodeUtf8(const QByteArray& utf8) {
  if (utf8.isEmpty() || utf8.front() != '{') return none();
  const char* begin = utf8.constData();
  const char* end = begin + utf8.size();
  // The wrapper is checked and its few members taken in one pass; only the inner state is
  // parsed as a document. Rare forms the scanner does not handle go to the full decoder.
  detail::OuterFrameFields outer;
  switch (detail::scanOuterFrame(begin, end, outer)) {
    case detail::OuterScan::notAnObject:
      return none();
    case detail::OuterScan::unsupported:
      return fromMap(detail::mapRobotStateFrameReference(begin, end));
    case detail::OuterScan::object:
      break;
  }
  using FieldKind = detail::OuterFrameField::Kind;
  if (outer.type.kind == FieldKind::string && outer.type.text == "pong" && outer.timestamp.kind == FieldKind::integer &&
      utf8.contains("\"pong\"")) {
    return pong(outer.timestamp.integer);
  }
  if (outer.type.kind != FieldKind::string || outer.type.text != "state_frame") return none();
  if (outer.frame.kind != FieldKind::string) return none();
  std::shared_ptr<const platform::FastJsonDocument> document = platform::FastJsonDocument::tryParse(outer.frame.text);
  if (!document) {
    // Text the fast parser does not vouch for: the full decoder decides, the wrapper's ids
    // applied as for any state.
    std::optional<ordered_json> inner = platform::tryDecodeJsonObject(outer.frame.text);
    if (!inner) return none();
    for (auto* field : {&outer.bridgeConnectionId, &outer.bridgeSessionId}) {
      if (field->kind == FieldKind::string && !field->text.empty()) {
        (*inner)[field == &outer.bridgeConnectionId ? "bridge_connection_id" : "bridge_session_id"] =
            std::move(field->text);
      }
    }
    return fromMap(std::move(*inner));
  }
  if (!document->root().isObject()) return none();
  std::shared_ptr<RobotStateFrame> frame(new RobotStateFrame());
  frame->kind_ = Kind::state;
  frame->document_ = std::move(document);
  if (outer.bridgeConnectionId.kind == FieldKind::string && !outer.bridgeConnectionId.text.empty()) {
    frame->bridgeConnectionId_ = std::move(outer.bridgeConnectionId.text);
  }
  if (outer.bridgeSessionId.kind == FieldKind::string && !outer.bridgeSessionId.text.empty()) {
    frame->bridgeSessionId_ = std::move(outer.bridgeSessionId.text);
  }
  return frame;
}

platform::FastJsonValue RobotStateFrame::member(std::string_view key) const {
  if (kind_ != Kind::state || !document_) return {};
  if (bridgeConnectionId_ && key == "bridge_connection_id") return platform::FastJsonValue::text(*bridgeConnectionId_);
  if (bridgeSessionId_ && key == "bridge_session_id") return platform::FastJsonValue::text(*bridgeSessionId_);
  if (!members_) members_ = document_->root().members();
  // The last of a repeated name, as find() gives it.
  for (auto it = members_->rbegin(); it != members_->rend(); ++it) {
    if (it->first == key) return it->second;
  }
  return {};
}

const RobotStateMap& RobotStateFrame::map() const {
  if (map_) return *map_;
  switch (kind_) {
    case Kind::none:
      map_ = std::make_unique<RobotStateMap>(ordered_json::object());
      break;
    case Kind::pong:
      map_ = std::make_unique<RobotStateMap>(detail::pongMap(pongTimestamp_));
      break;
    case Kind::state: {
      auto map = std::make_unique<RobotStateMap>(document_->root().toJson());
      if (bridgeConnectionId_) (*map)["bridge_connection_id"] = *bridgeConnectionId_;
      if (bridgeSessionId_) (*map)["bridge_session_id"] = *bridgeSessionId_;
      map_ = std::move(map);
      break;
    }
  }
  return *map_;
}

}  // namespace core
