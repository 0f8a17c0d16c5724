/*
 * Encodes and checks the data exchanged with the server. Outgoing JSON goes through pack, a
 * recursive MessagePack writer that picks the shortest form for integers and lengths. Incoming
 * joint frames are read by a cursor that accepts one exact layout, and beacons must match their
 * compact JSON byte for byte. The readers return nullopt at the first deviation and describe it
 * through an optional error text, so a caller learns which rule was broken.
 */
#include "tools/vr_headset/vr_headset_wire.h"

#include <QHostAddress>
#include <QRegularExpression>

#include <cstring>

namespace vr_headset {

namespace {

// A null error means the caller doesn't want the text. Since this returns nothing, the readers
// write "return fail(...), std::nullopt" to report and leave in one statement.
void fail(QString* error, const QString& text) {
  if (error != nullptr) *error = text;
}

// Writes the low width bytes of value, highest first: 300 at width 2 gives 0x01 0x2c. Higher bytes
// are dropped, which packSigned relies on for negative numbers.
void putBigEndian(QByteArray& out, std::uint64_t value, int width) {
  for (int i = width - 1; i >= 0; --i) out.append(static_cast<char>((value >> (8 * i)) & 0xff));
}

// Picks the shortest form that holds the value: 5 is the single byte 0x05, 200 becomes 0xcc 0xc8
// and 300 becomes 0xcd 0x01 0x2c.
void packUnsigned(QByteArray& out, std::uint64_t value) {
  if (value < 128) {
    out.append(static_cast<char>(value));
  } else if (value <= 0xff) {
    out.append(static_cast<char>(0xcc));
    putBigEndian(out, value, 1);
  } else if (value <= 0xffff) {
    out.append(static_cast<char>(0xcd));
    putBigEndian(out, value, 2);
  } else if (value <= 0xffffffffull) {
    out.append(static_cast<char>(0xce));
    putBigEndian(out, value, 4);
  } else {
    out.append(static_cast<char>(0xcf));
    putBigEndian(out, value, 8);
  }
}

void packSigned(QByteArray& out, std::int64_t value) {
  if (value >= 0) return packUnsigned(out, static_cast<std::uint64_t>(value));
  // Values from -32 to -1 are their own byte, so -1 is 0xff. Below that, a tag precedes the low
  // bytes of the two's complement: -200 becomes 0xd1 0xff 0x38.
  if (value >= -32) {
    out.append(static_cast<char>(value));
  } else if (value >= -128) {
    out.append(static_cast<char>(0xd0));
    putBigEndian(out, static_cast<std::uint64_t>(value), 1);
  } else if (value >= -32768) {
    out.append(static_cast<char>(0xd1));
    putBigEndian(out, static_cast<std::uint64_t>(value), 2);
  } else if (value >= -2147483648ll) {
    out.append(static_cast<char>(0xd2));
    putBigEndian(out, static_cast<std::uint64_t>(value), 4);
  } else {
    out.append(static_cast<char>(0xd3));
    putBigEndian(out, static_cast<std::uint64_t>(value), 8);
  }
}

void packLength(QByteArray& out, std::size_t size, unsigned char fix, int fixBits, unsigned char b8, unsigned char b16,
                unsigned char b32) {
  // Short sizes share a byte with the tag: a string of 5 bytes starts with 0xa0 | 5 = 0xa5, and
  // one of 40 with 0xd9 0x28. Arrays and maps have no 8-bit form and pass 0 for b8, so an array of
  // 20 starts with 0xdc 0x00 0x14.
  if (size < (1u << fixBits)) {
    out.append(static_cast<char>(fix | size));
  } else if (b8 != 0 && size <= 0xff) {
    out.append(static_cast<char>(b8));
    putBigEndian(out, size, 1);
  } else if (size <= 0xffff) {
    out.append(static_cast<char>(b16));
    putBigEndian(out, size, 2);
  } else {
    out.append(static_cast<char>(b32));
    putBigEndian(out, size, 4);
  }
}

void packString(QByteArray& out, const std::string& text) {
  // The length counts UTF-8 bytes, not characters.
  packLength(out, text.size(), 0xa0, 5, 0xd9, 0xda, 0xdb);
  out.append(text.data(), static_cast<qsizetype>(text.size()));
}

void pack(QByteArray& out, const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: out.append(static_cast<char>(0xc0)); break;
    case Json::value_t::boolean: out.append(static_cast<char>(value.get<bool>() ? 0xc3 : 0xc2)); break;
    // The wire type follows the JSON type, not the value: 1 stays an integer, while 1.0 goes out
    // as a 64-bit float.
    case Json::value_t::number_unsigned: packUnsigned(out, value.get<std::uint64_t>()); break;
    case Json::value_t::number_integer: packSigned(out, value.get<std::int64_t>()); break;
    case Json::value_t::number_float: {
      out.append(static_cast<char>(0xcb));
      const double number = value.get<double>();
      std::uint64_t bits = 0;
      // Copies the double's bits unchanged so that they can be written highest byte first.
      std::memcpy(&bits, &number, sizeof bits);
      putBigEndian(out, bits, 8);
      break;
    }
    case Json::value_t::string: packString(out, value.get<std::string>()); break;
    case Json::value_t::array:
      packLength(out, value.size(), 0x90, 4, 0, 0xdc, 0xdd);
      for (const Json& item : value) pack(out, item);
      break;
    case Json::value_t::object:
      packLength(out, value.size(), 0x80, 4, 0, 0xde, 0xdf);
      for (const auto& [key, item] : value.items()) {
        packString(out, key);
        pack(out, item);
      }
      break;
    // Any other JSON type is written as nil, so that the element count already written for the
    // enclosing array or map stays right.
    default: out.append(static_cast<char>(0xc0)); break;
  }
}

// A strict cursor over a joint frame's bytes.
struct Reader {
  const unsigned char* data;
  qsizetype size;
  qsizetype p = 0;
  // Only tests whether count more bytes are there; it doesn't move p. bigEndian and direct reads
  // of data check nothing themselves, so they need a successful take first.
  bool take(qsizetype count) { return p + count <= size; }
  std::uint64_t bigEndian(int width) {
    std::uint64_t value = 0;
    for (int i = 0; i < width; ++i) value = (value << 8) | data[p++];
    return value;
  }
  bool key(const char* expected) {
    const auto length = static_cast<qsizetype>(std::strlen(expected));
    // Accepts only the short string form, with the length in the tag: "seq" must be 0xa3 0x73 0x65
    // 0x71. On a mismatch p stays where it was.
    if (!take(1 + length) || data[p] != (0xa0 | length)) return false;
    if (std::memcmp(data + p + 1, expected, static_cast<std::size_t>(length)) != 0) return false;
    p += 1 + length;
    return true;
  }
  std::optional<double> float64() {
    // Integers and 32-bit floats are refused even where the value would be the same. The nine
    // bytes are the tag and eight bytes of value.
    if (!take(9) || data[p] != 0xcb) return std::nullopt;
    ++p;
    const std::uint64_t bits = bigEndian(8);
    double value = 0.0;
    std::memcpy(&value, &bits, sizeof value);
    return value;
  }
};

}  // namespace

std::optional<Beacon> readBeacon(QByteArrayView datagram, QString* error) {
  Json value;
  try {
    value = Json::parse(datagram.begin(), datagram.end());
  } catch (const std::exception& e) {
    fail(error, QStringLiteral("beacon is not JSON: ") + QString::fromUtf8(e.what()));
    return std::nullopt;
  }
  if (!value.is_object() || value.size() != 3) return fail(error, QStringLiteral("beacon is not an object of three members")), std::nullopt;
  auto it = value.begin();
  // The size check above keeps both increments within the object. The test is about order, so it
  // relies on Json keeping the members as they were parsed.
  const bool order = it.key() == "type" && (++it).key() == "ip" && (++it).key() == "port";
  if (!order) return fail(error, QStringLiteral("beacon members are not type, ip, port")), std::nullopt;
  if (value["type"] != "kestrix-vr-discovery") return fail(error, QStringLiteral("beacon type is not kestrix-vr-discovery")), std::nullopt;
  if (!value["ip"].is_string()) return fail(error, QStringLiteral("beacon ip is not a text")), std::nullopt;
  if (!value["port"].is_number_integer()) return fail(error, QStringLiteral("beacon port is not an integer")), std::nullopt;
  Beacon beacon{QString::fromStdString(value["ip"].get<std::string>()), value["port"].get<int>()};
  const QHostAddress address(beacon.ip);
  if (address.protocol() != QAbstractSocket::IPv4Protocol) return fail(error, QStringLiteral("beacon ip is not IPv4: ") + beacon.ip), std::nullopt;
  if (beacon.port < 1 || beacon.port > 65535) return fail(error, QStringLiteral("beacon port out of range")), std::nullopt;
  // Writing the parsed value out again and comparing bytes catches what parsing forgives, such as
  // a space after a colon.
  if (QByteArray::fromStdString(value.dump()) != datagram.toByteArray()) {
    return fail(error, QStringLiteral("beacon is not in its compact form")), std::nullopt;
  }
  return beacon;
}

std::optional<JointFrame> readJointFrame(QByteArrayView bytes, QString* error) {
  Reader r{reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()};
  JointFrame frame;
  // 0x83 is the tag of a map with exactly three entries.
  if (!r.take(1) || r.data[r.p++] != 0x83) return fail(error, QStringLiteral("joint frame is not a map of three")), std::nullopt;
  if (!r.key("seq")) return fail(error, QStringLiteral("first key is not seq")), std::nullopt;
  if (!r.take(1)) return fail(error, QStringLiteral("seq is cut")), std::nullopt;
  const unsigned char type = r.data[r.p++];
  int width = 0;
  // Up to 0x7f the tag is itself the value. From 0xcc to 0xcf it gives the width: 0xcd means 1 <<
  // 1 = 2 bytes and 0xcf means 1 << 3 = 8.
  if (type <= 0x7f) {
    frame.seq = type;
  } else if (type >= 0xcc && type <= 0xcf) {
    width = 1 << (type - 0xcc);
    if (!r.take(width)) return fail(error, QStringLiteral("seq is cut")), std::nullopt;
    frame.seq = r.bigEndian(width);
    // The smallest value that needs this width: 0x80 for one byte, 0x100 for two, 0x10000 for four
    // and 0x100000000 for eight. So 0xcd 0x00 0x05 is refused, because 5 fits in the tag.
    const std::uint64_t smallest = width == 1 ? 0x80 : (1ull << (8 * (width / 2)));
    if (frame.seq < smallest) return fail(error, QStringLiteral("seq is not in its smallest form")), std::nullopt;
  } else {
    return fail(error, QStringLiteral("seq is not a positive integer")), std::nullopt;
  }
  if (frame.seq == 0) return fail(error, QStringLiteral("seq is not positive")), std::nullopt;
  if (!r.key("ts")) return fail(error, QStringLiteral("second key is not ts")), std::nullopt;
  const std::optional<double> ts = r.float64();
  if (!ts) return fail(error, QStringLiteral("ts is not a float 64")), std::nullopt;
  frame.ts = *ts;
  if (!r.key("joints")) return fail(error, QStringLiteral("third key is not joints")), std::nullopt;
  // 0x96 is the tag of an array with exactly six elements.
  if (!r.take(1) || r.data[r.p++] != 0x96) return fail(error, QStringLiteral("joints is not an array of six")), std::nullopt;
  for (double& joint : frame.joints) {
    const std::optional<double> value = r.float64();
    if (!value) return fail(error, QStringLiteral("a joint is not a float 64")), std::nullopt;
    joint = *value;
  }
  // The frame must end with the sixth joint, so trailing bytes make the whole message invalid.
  if (r.p != r.size) return fail(error, QStringLiteral("bytes after the joint frame")), std::nullopt;
  return frame;
}

QByteArray packJson(const Json& value) {
  QByteArray out;
  pack(out, value);
  return out;
}

Json Controller::toJson() const {
  return Json{{"PosX", posX}, {"PosY", posY},       {"PosZ", posZ},         {"RotW", rotW},
              {"RotX", rotX}, {"RotY", rotY},       {"RotZ", rotZ},         {"JoyX", joyX},
              {"JoyY", joyY}, {"TriggerAxis", trigger}, {"GripAxis", grip}, {"Buttons", buttons}};
}

Json handFrame(std::int64_t seq, double ts, const std::optional<Controller>& left, const std::optional<Controller>& right) {
  // A hand that is not given is left out altogether, not written as null. Without either hand the
  // frame still has seq and ts.
  Json frame = Json::object();
  frame["seq"] = seq;
  frame["ts"] = ts;
  if (left) frame["lefthand"] = left->toJson();
  if (right) frame["righthand"] = right->toJson();
  return frame;
}

std::optional<QByteArray> bytesFromHex(const QString& text) {
  QString digits = text;
  digits.remove(QRegularExpression(QStringLiteral("\\s")));
  // fromHex skips characters that are not hexadecimal, so they have to be refused beforehand, as
  // does an odd count of digits. "8a a3" gives two bytes, and blank text gives an empty array, not
  // nullopt.
  if (digits.size() % 2 != 0 || !QRegularExpression(QStringLiteral("\\A[0-9a-fA-F]*\\z")).match(digits).hasMatch()) {
    return std::nullopt;
  }
  return QByteArray::fromHex(digits.toLatin1());
}

}  // namespace vr_headset
