#pragma once

// What the headset reads and writes besides the WebSocket framing: the discovery beacon in its
// exact form, the joint frames with their exact MessagePack wire types, and hand frames written as
// JSON (integers stay integers, floats become float 64) or from the controllers' values.

#include <nlohmann/json.hpp>

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <array>
#include <cstdint>
#include <optional>

namespace vr_headset {

using Json = nlohmann::ordered_json;

// The beacon {"type":"kestrix-vr-discovery","ip":IP,"port":P}: exactly these members in this
// order, no spaces, an IPv4 address and a port of 1 to 65535.
struct Beacon {
  QString ip;
  int port = 0;
};
std::optional<Beacon> readBeacon(QByteArrayView datagram, QString* error = nullptr);

// A joint frame: a map of exactly "seq" (a positive integer in its smallest form), "ts" (float
// 64) and "joints" (an array of six float 64), in this order and nothing else.
struct JointFrame {
  std::uint64_t seq = 0;
  double ts = 0.0;
  std::array<double, 6> joints{};
};
std::optional<JointFrame> readJointFrame(QByteArrayView bytes, QString* error = nullptr);

// MessagePack of a JSON value: null, booleans, integers (signed or unsigned, smallest form),
// floats as float 64, texts, arrays, objects as maps in member order.
QByteArray packJson(const Json& value);

// One controller's values as the headset sends them.
struct Controller {
  double posX = 0.0, posY = 0.0, posZ = 0.0;
  double rotW = 1.0, rotX = 0.0, rotY = 0.0, rotZ = 0.0;
  double joyX = 0.0, joyY = 0.0;
  double trigger = 0.0, grip = 0.0;
  std::uint32_t buttons = 0;
  // {"PosX", ..., "Buttons"}: floats, and the buttons as an integer.
  Json toJson() const;
};

// A hand frame {"seq", "ts", "lefthand", "righthand"} (a hand left out when none).
Json handFrame(std::int64_t seq, double ts, const std::optional<Controller>& left, const std::optional<Controller>& right);

// "0a ff 10" or "0aff10" to bytes; none for anything else.
std::optional<QByteArray> bytesFromHex(const QString& text);

}  // namespace vr_headset
