/*
 * Multiplies and conjugates vector-first quaternions and reads them from JSON maps, where absent
 * or null components take the identity's values, so an empty map gives the identity.
 */
#include "core/utils/quat_utils.h"

#include "platform/text/errors.h"
#include "platform/text/json.h"

#include <string>

namespace core {

// Operand order matters: (1, 0, 0, 0) * (0, 1, 0, 0) gives (0, 0, 1, 0), and swapping the two
// gives (0, 0, −1, 0).
Quat Quat::operator*(const Quat& q) const {
  return Quat{w * q.x + x * q.w + y * q.z - z * q.y,  //
              w * q.y - x * q.z + y * q.w + z * q.x,  //
              w * q.z + x * q.y - y * q.x + z * q.w,  //
              w * q.w - x * q.x - y * q.y - z * q.z};
}

Quat Quat::inverse() const { return Quat{-x, -y, -z, w}; }

namespace {

double component(const platform::ordered_json& map, const char* key, double absent) {
  const auto it = map.find(key);
  if (it == map.end() || it->is_null()) return absent;
  if (!it->is_number()) {
    throw platform::TypeError(std::string("type '") + platform::kindName(*it) +
                              "' is not a subtype of type 'num?' in type cast");
  }
  // Integers pass the check too, so 1 reads as 1.0.
  return it->get<double>();
}

}  // namespace

Quat quatFromMap(const platform::ordered_json& map) {
  if (!map.is_object()) {
    throw platform::TypeError(std::string("type '") + platform::kindName(map) +
                              "' is not a subtype of type 'Map<String, dynamic>' in type cast");
  }
  return Quat{component(map, "qx", 0), component(map, "qy", 0), component(map, "qz", 0), component(map, "qw", 1)};
}

}  // namespace core
