#pragma once

// The headset's MessagePack frames: the bounded reader of its hand frames (a map with "seq",
// "ts", "lefthand" and "righthand") and the normalised hand map that the hand-to-arm mapping
// takes, and the joint frame that goes back to the headset.
//
// A frame comes from the network, so the reader never trusts a declared length: before the
// MessagePack library sees the bytes, a walk checks that every string, binary and extension
// fits in the bytes left, that every array or map declares no more entries than bytes are left
// (each entry takes at least one), that containers nest at most kVrFrameMaxDepth levels, and
// that the bytes hold exactly one value. A frame that fails any of these is a bad frame.

#include "platform/text/json_fwd.h"

#include <msgpack.hpp>

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>


namespace core {

// Nesting levels a frame may have: the outermost map or array is level 1.
inline constexpr int kVrFrameMaxDepth = 32;

// Whether `bytes` hold exactly one well-formed MessagePack value within the bounds above.
bool vrFrameWithinBounds(QByteArrayView bytes);

// What one binary frame gives when it is read as a hand frame after the frame of `lastSeq`:
// no "seq" when the frame is dropped before its sequence number is taken (not a bounded
// MessagePack map, "seq" missing, not an integer, negative or not above lastSeq, "ts" missing,
// not a number or not finite); otherwise the "seq" and the normalised hand maps, left before
// right, up to the first hand that could not be read ("lefthand" or "righthand" present but
// neither nil nor a map with text keys drops both).
struct VrHandFrame {
  std::optional<std::int64_t> seq;
  std::vector<platform::ordered_json> hands;
};
VrHandFrame readVrHandFrame(QByteArrayView bytes, std::int64_t lastSeq);

// The controller value under `key` as a 64-bit float: `fallback` when the member is absent or
// nil, the number's value when it is a finite integer or float; anything else throws
// platform::FormatException "Invalid VR controller value: " + key. `controller` is a map.
double vrFiniteControllerValue(const msgpack::object& controller, std::string_view key, double fallback = 0.0);

// The same for a member that must be there: absent or nil throws that error too.
double vrRequiredControllerValue(const msgpack::object& controller, std::string_view key);

// The normalised hand map of a controller map for `side` ("left" or "right"): "side", "x", "y",
// "z", "qw", "qx", "qy", "qz" (the rotation divided by its length), "grip_axis", "trigger_axis",
// "joystick_x", "joystick_y", "gripper_hold" (grip above 0.7), "a_pressed", "b_pressed",
// "trigger_click" (bits 0, 1 and 4 of "Buttons"), in this order. The pose ("PosX", "PosY",
// "PosZ", "RotW", "RotX", "RotY", "RotZ") and "TriggerAxis" must be there, as they set the arm's
// and the gripper's targets; the sticks, the grip and the buttons fall back to 0. Throws
// platform::FormatException for a bad value, "Invalid VR controller rotation" for a rotation whose
// length is not finite or below 1e-9, and "Invalid VR controller value: Buttons" for buttons that
// are not an integer.
platform::ordered_json vrMapHandData(const msgpack::object& controller, const QString& side);

// A joint frame for the headset: the tick number, the time in seconds since the epoch and the six
// joint positions of the arm shown.
struct VrJointFrame {
  std::uint64_t seq = 0;
  double ts = 0.0;
  std::array<double, 6> joints{};
  bool operator==(const VrJointFrame&) const = default;
};
// One MessagePack map of three entries in this order: "seq" as the smallest unsigned integer
// form, "ts" as a float 64, "joints" as an array of six float 64 (also for whole values).
QByteArray encodeVrJointFrame(const VrJointFrame& frame);

}  // namespace core
