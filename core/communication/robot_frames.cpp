/*
 * Checks the link's addresses, serials and frame sizes, and turns frame text into state maps. The
 * address and serial checks throw on bad input, whereas the frame functions answer with nothing,
 * false or an empty map. mapRobotStateFrame() and its UTF-8 form go through RobotStateFrame, which
 * comes back to mapRobotStateFrameReference() for frames its scanner does not support. Both routes
 * therefore have to give the same map for the same frame.
 */
#include "core/communication/robot_frames.h"

#include "core/communication/controller_endpoints.h"
#include "core/communication/robot_state_frame.h"
#include "core/communication/io_errors.h"
#include "core/communication/io_failures.h"
#include "platform/text/errors.h"
#include "platform/text/json.h"
#include "platform/text/json_decode.h"
#include "platform/text/numbers.h"
#include "platform/text/utf.h"

#include <cstdint>
#include <limits>
#include <string_view>

namespace core {
namespace {

using platform::ordered_json;

ordered_json emptyMap() { return ordered_json::object(); }

bool stringEquals(const ordered_json& object, const char* key, std::string_view expected) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string() && it->get_ref<const std::string&>() == expected;
}

std::optional<qint64> pongTimestampOf(const ordered_json& object) {
  if (!stringEquals(object, "type", "pong")) return std::nullopt;
  const auto it = object.find("timestamp");
  if (it == object.end() || !platform::isInteger(*it)) return std::nullopt;
  // A timestamp beyond 64 bits is no integer timestamp: the frame is no pong.
  if (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::nullopt;
  }
  // An unsigned value is at most 9223372036854775807 here, so it fits the signed result.
  return platform::toInt64(*it);
}

// The decoded object, or null for anything else (not JSON, too deeply nested, not an object).
ordered_json parseObject(const char* begin, const char* end) {
  std::optional<ordered_json> value =
      platform::tryDecodeJsonObject(std::string_view(begin, static_cast<std::size_t>(end - begin)));
  // Null, not an empty object, marks a failure: callers test is_object(), and a valid "{}" has to
  // pass that test.
  return value ? std::move(*value) : ordered_json();
}

}  // namespace

QUrl buildRobotWebSocketUri(const QString& ip, const QString& port) {
  const QString host = ip.trimmed();
  if (host.isEmpty()) throw InvalidAddressException(QStringLiteral("Robot IP address must not be empty"));
  const std::optional<std::int64_t> number = platform::tryParseInt(port.trimmed());
  // 0 and 65536 are refused here, which also keeps the later cast to int within range.
  if (!number || *number < 1 || *number > 65535) {
    throw platform::FormatException(QStringLiteral("Invalid robot WebSocket port: ") + port);
  }
  QUrl uri;
  uri.setScheme(QStringLiteral("ws"));
  uri.setHost(host);
  uri.setPort(static_cast<int>(*number));
  // QUrl drops a host it cannot use (blanks, "/", a port inside) instead of failing; connecting
  // to an empty host instead would only fail later with an unrelated error.
  if (uri.host().isEmpty()) throw InvalidAddressException(QStringLiteral("Invalid robot IP address: ") + host);
  return uri;
}

QString _requireRobotSerial(const QString& serial) {
  const QString trimmed = serial.trimmed();
  if (trimmed.isEmpty()) throw platform::FormatException(QStringLiteral("Robot serial must not be empty"));
  // A text of 257 units skips the loop and ends in the same error as a control character.
  bool valid = trimmed.size() <= 256;
  for (qsizetype i = 0; valid && i < trimmed.size(); ++i) {
    const char16_t c = trimmed[i].unicode();
    if (c <= 0x1F || c == 0x7F) valid = false;
  }
  if (!valid) throw platform::FormatException(QStringLiteral("Robot serial contains invalid characters"));
  return trimmed;
}

// Adds up the encoded size without building the bytes: "a" counts 1, "é" 2, "€" 3 and a surrogate
// pair 4, so "a€" gives 4.
qint64 utf8Length(QStringView text) {
  qint64 bytes = 0;
  const qsizetype size = text.size();
  const char16_t* data = text.utf16();
  for (qsizetype i = 0; i < size; ++i) {
    const char16_t c = data[i];
    if (c < 0x80) {
      bytes += 1;
    } else if (c < 0x800) {
      bytes += 2;
    } else if (QChar::isHighSurrogate(c) && i + 1 < size && QChar::isLowSurrogate(data[i + 1])) {
      bytes += 4;
      // Steps over the low half, which would otherwise count as a lone surrogate and make the pair
      // 7 bytes instead of 4.
      ++i;
    } else {
      bytes += 3;
    }
  }
  return bytes;
}

std::optional<QString> decodeRobotTransportFrame(const QString& textFrame) {
  // Each UTF-16 unit needs at least one UTF-8 byte, so a text over the limit in units is over it
  // in bytes too and needs no count.
  if (textFrame.size() > kMaxRobotFrameSize) return std::nullopt;
  // At most three UTF-8 bytes per UTF-16 unit: short frames need no count.
  if (textFrame.size() * 3 > kMaxRobotFrameSize && utf8Length(textFrame) > kMaxRobotFrameSize) {
    return std::nullopt;
  }
  return textFrame;
}

std::optional<QString> decodeRobotTransportFrame(const QByteArray& binaryFrame) {
  if (binaryFrame.size() > kMaxRobotFrameSize) return std::nullopt;
  return platform::decodeUtf8Strict(binaryFrame);
}

namespace {


// The inner object of a "state_frame" wrapper, or null when the text is not a JSON object.
ordered_json innerStateObject(const std::string& innerText) {
  return parseObject(innerText.data(), innerText.data() + innerText.size());
}

}  // namespace

namespace detail {

// RobotStateFrame::fromMap() recognises a pong by "_is_pong" and reads "timestamp" back as qint64,
// so both names and the integer type must stay in step with it.
RobotStateMap pongMap(qint64 timestamp) {
  ordered_json pong = ordered_json::object();
  pong["_is_pong"] = true;
  pong["timestamp"] = timestamp;
  return pong;
}


RobotStateMap mapRobotStateFrameReference(const char* begin, const char* end) {
  if (begin == end || *begin != '{') return emptyMap();
  const bool mayBePong = std::string_view(begin, static_cast<std::size_t>(end - begin)).find("\"pong\"") !=
                         std::string_view::npos;
  ordered_json outer = parseObject(begin, end);
  if (!outer.is_object()) return emptyMap();
  if (mayBePong) {
    // A pong without a usable timestamp falls through to the type check below, which turns it into
    // an empty map.
    if (const std::optional<qint64> timestamp = pongTimestampOf(outer)) return detail::pongMap(*timestamp);
  }
  if (!stringEquals(outer, "type", "state_frame")) return emptyMap();
  const auto frame = outer.find("frame");
  if (frame == outer.end() || !frame->is_string()) return emptyMap();
  // The state is JSON text held in a JSON string, so it takes a second decode after the wrapper's.
  ordered_json inner = innerStateObject(frame->get_ref<const std::string&>());
  if (!inner.is_object()) return emptyMap();
  for (const char* key : {"bridge_connection_id", "bridge_session_id"}) {
    const auto it = outer.find(key);
    if (it != outer.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
      // Replaces a member of the same name in the state. Moving out of the wrapper is fine because
      // it is local and not read again for this key.
      inner[key] = std::move(*it);
    }
  }
  return inner;
}

}  // namespace detail

// The map is copied into the result before the temporary frame that owns it is released.
RobotStateMap mapRobotStateFrameUtf8(const QByteArray& utf8) { return RobotStateFrame::decodeUtf8(utf8)->map(); }

RobotStateMap mapRobotStateFrame(const QString& frame) {
  if (frame.isEmpty() || frame.front() != QLatin1Char('{')) return emptyMap();
  return mapRobotStateFrameUtf8(frame.toUtf8());
}

std::optional<qint64> robotPongTimestamp(const QString& frame) {
  if (frame.isEmpty() || frame.front() != QLatin1Char('{')) return std::nullopt;
  // A cheap search that spares ordinary state frames the UTF-8 conversion and the decode. A match
  // may lie anywhere in the text, so the decoded type still decides.
  if (!frame.contains(QLatin1String("\"pong\""))) return std::nullopt;
  const QByteArray utf8 = frame.toUtf8();
  // The parser reads through pointers into utf8, which is why the bytes are kept in a named local.
  const ordered_json value = parseObject(utf8.constData(), utf8.constData() + utf8.size());
  if (!value.is_object()) return std::nullopt;
  return pongTimestampOf(value);
}

bool _isDiscoveryRequest(const QString& text) {
  const QByteArray utf8 = text.toUtf8();
  const ordered_json value = parseObject(utf8.constData(), utf8.constData() + utf8.size());
  return value.is_object() && stringEquals(value, "type", "list_arms");
}

}  // namespace core
