#pragma once

// Address, serial and frame rules of the controller link, and the mapping of incoming frames to
// the state stream's maps. All functions are pure.

#include "platform/text/json_fwd.h"

#include <QByteArray>
#include <QString>
#include <QUrl>

#include <optional>

namespace core {

// A decoded state-stream map: a JSON object (empty for frames that are neither pong nor state).
using RobotStateMap = platform::ordered_json;

// ws://<trimmed ip>:<port>, no path. Format errors "Robot IP address must not be empty" and
// "Invalid robot WebSocket port: " + the port text as passed in; a trimmed ip that is no host name
// or address (blanks inside, "/", a port): "Invalid robot IP address: " + the trimmed ip.
QUrl buildRobotWebSocketUri(const QString& ip, const QString& port);

// The trimmed serial. Format errors "Robot serial must not be empty" and "Robot serial contains
// invalid characters" (over 256 UTF-16 units, or a character U+0000..U+001F or U+007F).
QString _requireRobotSerial(const QString& serial);

// Number of UTF-8 bytes of `text` (a lone surrogate counts as the three bytes of U+FFFD).
qint64 utf8Length(QStringView text);

// An incoming frame as text, or nothing when it must be dropped: a text frame longer than
// 8,388,608 UTF-16 units or UTF-8 bytes; a binary frame over 8,388,608 bytes or not strict UTF-8.
std::optional<QString> decodeRobotTransportFrame(const QString& textFrame);
std::optional<QString> decodeRobotTransportFrame(const QByteArray& binaryFrame);

// The state-stream map of one accepted frame:
//  - {"_is_pong": true, "timestamp": T} for a pong object with an integer timestamp;
//  - the object inside a "state_frame" wrapper's "frame" text, with the wrapper's non-empty
//    "bridge_connection_id" / "bridge_session_id" texts copied over it;
//  - an empty object for everything else.
RobotStateMap mapRobotStateFrame(const QString& frame);
// The same on the frame's UTF-8 bytes.
RobotStateMap mapRobotStateFrameUtf8(const QByteArray& utf8);

namespace detail {
// {"_is_pong": true, "timestamp": timestamp}
RobotStateMap pongMap(qint64 timestamp);
// The same mapping with every frame decoded as a whole document (the scanner's fallback, and
// the yardstick it is tested against).
RobotStateMap mapRobotStateFrameReference(const char* begin, const char* end);
}  // namespace detail

// Only the pong rule: the pong timestamp, or nothing. A frame is decoded only when it starts
// with "{" and contains "pong" in double quotes.
std::optional<qint64> robotPongTimestamp(const QString& frame);

// Whether `text` is a JSON object whose "type" is "list_arms" (undecodable text is not).
bool _isDiscoveryRequest(const QString& text);

}  // namespace core
