#pragma once

// The liveness of a listed controller as the discovery list shows it.

#include <QString>

namespace core {

enum class MdnsEndpointHealth { checking, reachable, unreachable };

// "MdnsEndpointHealth." followed by the value's name.
QString mdnsEndpointHealthText(MdnsEndpointHealth health);

}  // namespace core
