#pragma once

// Light forward alias for headers that only pass JSON values around.

#include <nlohmann/json_fwd.hpp>

namespace platform {
using ordered_json = nlohmann::ordered_json;
}  // namespace platform
