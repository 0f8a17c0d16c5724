#pragma once

// A text-to-text map that keeps insertion order (selected-robot map, log details, gripper rows).

#include <QString>

#include <optional>
#include <utility>
#include <vector>

namespace core {

using TextMap = std::vector<std::pair<QString, QString>>;

// The value of the first entry with `key`, or none.
inline std::optional<QString> textMapValue(const TextMap& map, const QString& key) {
  for (const auto& [k, v] : map) {
    if (k == key) return v;
  }
  return std::nullopt;
}

}  // namespace core
