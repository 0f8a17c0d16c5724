/*
 * Converts between MessagePack bytes and the hand and joint data used for VR control. An incoming
 * frame first passes a walk over its raw bytes, is then unpacked, has its sequence number and time
 * checked, and finally has each hand mapped to a normalised JSON object. Value helpers report bad
 * members by throwing, and the frame reader turns those throws into a shortened result. The
 * outgoing direction is separate and writes one joint frame into a buffer. No state is kept: the
 * caller supplies the last sequence number.
 */
#include "core/services/vr/vr_hand_frame.h"

#include "platform/text/errors.h"
#include "platform/text/json.h"

#include <cmath>
#include <cstring>
#include <exception>
#include <limits>

namespace core {

namespace {

using platform::ordered_json;

// Reads a big-endian unsigned number of `width` bytes at `p`; the caller checked that it fits.
std::uint64_t readBigEndian(const unsigned char* p, int width) {
  std::uint64_t value = 0;
  // The first byte ends up highest: 01 02 gives 0x0102, which is 258.
  for (int i = 0; i < width; ++i) value = (value << 8) | p[i];
  return value;
}

// The member of a map under the text key `key` (the last one when the key repeats), or null.
const msgpack::object* member(const msgpack::object& map, std::string_view key) {
  // The search runs to the end so that a later duplicate replaces an earlier one. The map union is
  // read unchecked, so callers must have tested the type.
  const msgpack::object* found = nullptr;
  for (std::uint32_t i = 0; i < map.via.map.size; ++i) {
    const msgpack::object_kv& entry = map.via.map.ptr[i];
    if (entry.key.type != msgpack::type::STR) continue;
    if (std::string_view(entry.key.via.str.ptr, entry.key.via.str.size) == key) found = &entry.val;
  }
  return found;
}

bool hasOnlyTextKeys(const msgpack::object& map) {
  for (std::uint32_t i = 0; i < map.via.map.size; ++i) {
    if (map.via.map.ptr[i].key.type != msgpack::type::STR) return false;
  }
  return true;
}

// An integer or float as a double, or none.
std::optional<double> numberOf(const msgpack::object& value) {
  // msgpack-cxx keeps both float widths in f64, hence the shared case. Integers beyond 2^53 may be
  // rounded, and booleans and strings give none.
  switch (value.type) {
    case msgpack::type::POSITIVE_INTEGER: return static_cast<double>(value.via.u64);
    case msgpack::type::NEGATIVE_INTEGER: return static_cast<double>(value.via.i64);
    case msgpack::type::FLOAT32:
    case msgpack::type::FLOAT64: return value.via.f64;
    default: return std::nullopt;
  }
}

// Being noreturn, it lets callers use a checked value straight after the test without an else
// branch.
[[noreturn]] void invalidValue(std::string_view key) {
  throw platform::FormatException("Invalid VR controller value: " + std::string(key));
}

}  // namespace

// Walks the bytes with its own stack instead of recursion, so nesting in the input cannot use up
// the call stack. For 81 a1 61 05 the map opens two entries, the one-letter key moves p to 3, the
// value 5 moves it to 4, and both levels then close with p equal to the size.
bool vrFrameWithinBounds(QByteArrayView bytes) {
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::uint64_t size = static_cast<std::uint64_t>(bytes.size());
  std::uint64_t p = 0;
  // Entries still to read, per open container; the bottom one stands for the frame's one value.
  std::vector<std::uint64_t> open{1};
  // p never passes size, so the subtraction cannot wrap, whereas p + count might for a huge count.
  auto fits = [&](std::uint64_t count) { return count <= size - p; };
  while (!open.empty()) {
    if (open.back() == 0) {
      open.pop_back();
      continue;
    }
    // The entry is charged to its container before it is read, so an empty container inside needs
    // no further bookkeeping.
    --open.back();
    if (p >= size) return false;
    const unsigned char type = data[p++];
    std::uint64_t skip = 0;      // bytes of a scalar's body
    int lengthWidth = 0;         // width of a string, binary or extension length
    std::uint64_t extra = 0;     // an extension's type byte
    std::optional<std::uint64_t> entries;  // a container's entries (a map's keys and values)
    if (type <= 0x7f || type >= 0xe0 || type == 0xc0 || type == 0xc2 || type == 0xc3) {
      skip = 0;
    } else if (type >= 0x80 && type <= 0x8f) {
      // The low four bits count pairs, and keys and values are walked separately: 0x82 means four
      // entries.
      entries = 2ull * (type & 0x0f);
    } else if (type >= 0x90 && type <= 0x9f) {
      entries = type & 0x0f;
    } else if (type >= 0xa0 && type <= 0xbf) {
      skip = type & 0x1f;
    } else {
      switch (type) {
        case 0xc4: case 0xd9: lengthWidth = 1; break;
        case 0xc5: case 0xda: lengthWidth = 2; break;
        case 0xc6: case 0xdb: lengthWidth = 4; break;
        case 0xc7: lengthWidth = 1; extra = 1; break;
        case 0xc8: lengthWidth = 2; extra = 1; break;
        case 0xc9: lengthWidth = 4; extra = 1; break;
        case 0xca: skip = 4; break;
        case 0xcb: skip = 8; break;
        case 0xcc: case 0xd0: skip = 1; break;
        case 0xcd: case 0xd1: skip = 2; break;
        case 0xce: case 0xd2: skip = 4; break;
        case 0xcf: case 0xd3: skip = 8; break;
        // Fixed-size extensions carry a type byte before 1, 2, 4, 8 or 16 data bytes, hence 2, 3,
        // 5, 9 and 17.
        case 0xd4: skip = 2; break;
        case 0xd5: skip = 3; break;
        case 0xd6: skip = 5; break;
        case 0xd7: skip = 9; break;
        case 0xd8: skip = 17; break;
        case 0xdc: case 0xde:
          if (!fits(2)) return false;
          // Doubling a map's count is done in 64 bits, so even the largest 32-bit count below
          // cannot overflow.
          entries = readBigEndian(data + p, 2) * (type == 0xde ? 2 : 1);
          p += 2;
          break;
        case 0xdd: case 0xdf:
          if (!fits(4)) return false;
          entries = readBigEndian(data + p, 4) * (type == 0xdf ? 2 : 1);
          p += 4;
          break;
        default: return false;  // 0xc1 is never used
      }
    }
    if (lengthWidth > 0) {
      if (!fits(static_cast<std::uint64_t>(lengthWidth))) return false;
      skip = readBigEndian(data + p, lengthWidth) + extra;
      p += static_cast<std::uint64_t>(lengthWidth);
    }
    // At the outermost container the stack holds one element, so level 32 passes and level 33 is
    // refused.
    if (entries) {
      // This container's level is the number of containers open around it, plus one.
      if (open.size() > static_cast<std::size_t>(kVrFrameMaxDepth)) return false;
      // Refuses an array that declares millions of entries in a ten-byte frame before the unpacker
      // could allocate for them.
      if (!fits(*entries)) return false;
      if (*entries > 0) open.push_back(*entries);
      continue;
    }
    if (!fits(skip)) return false;
    p += skip;
  }
  // Bytes left after the one value make the frame invalid.
  return p == size;
}

VrHandFrame readVrHandFrame(QByteArrayView bytes, std::int64_t lastSeq) {
  VrHandFrame result;
  if (!vrFrameWithinBounds(bytes)) return result;
  msgpack::object_handle handle;
  try {
    // The handle owns the storage behind the unpacked objects, so it must outlive frame and the
    // member pointers taken from it.
    handle = msgpack::unpack(bytes.data(), static_cast<std::size_t>(bytes.size()));
  } catch (const std::exception&) {
    return result;
  }
  const msgpack::object& frame = handle.get();
  if (frame.type != msgpack::type::MAP) return result;

  const msgpack::object* seq = member(frame, "seq");
  // The upper limit keeps the later cast to a signed number from turning negative.
  if (seq == nullptr || seq->type != msgpack::type::POSITIVE_INTEGER ||
      seq->via.u64 > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return result;
  }
  const msgpack::object* ts = member(frame, "ts");
  if (ts == nullptr) return result;
  const std::optional<double> tsValue = numberOf(*ts);
  if (!tsValue || !std::isfinite(*tsValue)) return result;
  const auto seqValue = static_cast<std::int64_t>(seq->via.u64);
  // Repeated and late frames stop here: after lastSeq 7, a 7 is dropped and an 8 is taken.
  if (seqValue <= lastSeq) return result;
  // From here on each return carries the number, even if no hand can be read, so the caller can
  // tell such a frame from a dropped one.
  result.seq = seqValue;

  const msgpack::object* hands[2] = {member(frame, "lefthand"), member(frame, "righthand")};
  // Both hands are checked for shape before either is mapped; otherwise a malformed right hand
  // would still let the left one through.
  for (const msgpack::object* hand : hands) {
    if (hand == nullptr || hand->type == msgpack::type::NIL) continue;
    if (hand->type != msgpack::type::MAP || !hasOnlyTextKeys(*hand)) return result;
  }
  const QString sides[2] = {QStringLiteral("left"), QStringLiteral("right")};
  for (int i = 0; i < 2; ++i) {
    if (hands[i] == nullptr || hands[i]->type == msgpack::type::NIL) continue;
    try {
      // A throw ends the loop: a bad left hand also leaves out the right one, while a bad right
      // hand keeps the left already added.
      result.hands.push_back(vrMapHandData(*hands[i], sides[i]));
    } catch (const std::exception&) {
      return result;
    }
  }
  return result;
}

double vrFiniteControllerValue(const msgpack::object& controller, std::string_view key, double fallback) {
  const msgpack::object* value = member(controller, key);
  if (value == nullptr || value->type == msgpack::type::NIL) return fallback;
  const std::optional<double> number = numberOf(*value);
  if (!number || !std::isfinite(*number)) invalidValue(key);
  return *number;
}

double vrRequiredControllerValue(const msgpack::object& controller, std::string_view key) {
  const msgpack::object* value = member(controller, key);
  // Absence is ruled out here, so the fallback of the call below cannot be returned.
  if (value == nullptr || value->type == msgpack::type::NIL) invalidValue(key);
  return vrFiniteControllerValue(controller, key);
}

ordered_json vrMapHandData(const msgpack::object& controller, const QString& side) {
  if (controller.type != msgpack::type::MAP) throw platform::FormatException("Invalid VR controller map");
  // The pose and the trigger become the arm's and the gripper's targets: a member left out is
  // never read as a zero.
  const double x = vrRequiredControllerValue(controller, "PosX");
  const double y = vrRequiredControllerValue(controller, "PosY");
  const double z = vrRequiredControllerValue(controller, "PosZ");
  const double rw = vrRequiredControllerValue(controller, "RotW");
  const double rx = vrRequiredControllerValue(controller, "RotX");
  const double ry = vrRequiredControllerValue(controller, "RotY");
  const double rz = vrRequiredControllerValue(controller, "RotZ");
  const double length = std::sqrt(rw * rw + rx * rx + ry * ry + rz * rz);
  // Finite components can still overflow when squared (1e200 does), and a length near zero would
  // make the divisions below meaningless.
  if (!std::isfinite(length) || length < 1e-9) throw platform::FormatException("Invalid VR controller rotation");
  const double joyX = vrFiniteControllerValue(controller, "JoyX");
  const double joyY = vrFiniteControllerValue(controller, "JoyY");
  const double trigger = vrRequiredControllerValue(controller, "TriggerAxis");
  const double grip = vrFiniteControllerValue(controller, "GripAxis");
  std::uint32_t buttons = 0;
  if (const msgpack::object* value = member(controller, "Buttons"); value != nullptr) {
    if (value->type == msgpack::type::POSITIVE_INTEGER) {
      buttons = static_cast<std::uint32_t>(value->via.u64 & 0xffffffffu);
    } else if (value->type == msgpack::type::NEGATIVE_INTEGER) {
      // The sign-extended bits are kept, so -1 sets all 32 buttons.
      buttons = static_cast<std::uint32_t>(static_cast<std::uint64_t>(value->via.i64) & 0xffffffffu);
    } else if (value->type != msgpack::type::NIL) {
      invalidValue("Buttons");
    }
  }
  ordered_json hand = platform::jsonObjectWithRoom(16);
  hand["side"] = side.toStdString();
  hand["x"] = x;
  hand["y"] = y;
  hand["z"] = z;
  // Scaling gives a unit quaternion: a rotation of (2, 0, 0, 0) becomes (1, 0, 0, 0).
  hand["qw"] = rw / length;
  hand["qx"] = rx / length;
  hand["qy"] = ry / length;
  hand["qz"] = rz / length;
  hand["grip_axis"] = grip;
  hand["trigger_axis"] = trigger;
  hand["joystick_x"] = joyX;
  hand["joystick_y"] = joyY;
  // The limit itself does not count as holding: 0.7 gives false.
  hand["gripper_hold"] = grip > 0.7;
  // Each flag is its own bit, so a value of 0x11 sets a_pressed and trigger_click but not
  // b_pressed.
  hand["a_pressed"] = (buttons & 0x1u) != 0;
  hand["b_pressed"] = (buttons & 0x2u) != 0;
  hand["trigger_click"] = (buttons & 0x10u) != 0;
  return hand;
}

QByteArray encodeVrJointFrame(const VrJointFrame& frame) {
  msgpack::sbuffer buffer;
  msgpack::packer<msgpack::sbuffer> packer(&buffer);
  // msgpack-cxx writes a double with a whole value (0.0, 3.0) as an integer: the floats are
  // written out by hand so that they stay float 64 on the wire.
  auto packFloat64 = [&buffer](double value) {
    std::uint64_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    char bytes[9] = {static_cast<char>(0xcb)};
    // The highest byte goes first, as MessagePack requires: i = 0 shifts by 56. 1.0 is written as
    // cb 3f f0 followed by six zero bytes.
    for (int i = 0; i < 8; ++i) bytes[1 + i] = static_cast<char>((bits >> (8 * (7 - i))) & 0xff);
    buffer.write(bytes, sizeof bytes);
  };
  // The counts given to the packer are not checked against what follows: the three pairs, the key
  // lengths and the six joints must change together with them.
  packer.pack_map(3);
  packer.pack_str(3);
  packer.pack_str_body("seq", 3);
  packer.pack_uint64(frame.seq);
  packer.pack_str(2);
  packer.pack_str_body("ts", 2);
  packFloat64(frame.ts);
  packer.pack_str(6);
  packer.pack_str_body("joints", 6);
  packer.pack_array(6);
  for (double joint : frame.joints) packFloat64(joint);
  // QByteArray copies the bytes, which is needed because the buffer is destroyed on return.
  return QByteArray(buffer.data(), static_cast<qsizetype>(buffer.size()));
}

}  // namespace core
