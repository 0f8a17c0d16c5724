/*
 * Keeps a process-wide table of replacement durations that get() consults before falling back to
 * the default. An override object writes its entry when constructed and puts the earlier state
 * back when destroyed, so nested overrides must end in reverse order.
 */
#include "platform/async/durations.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace platform {

namespace {
// Key -> override in force. Usually empty; a handful of entries in tests.
std::vector<std::pair<std::string, std::chrono::milliseconds>>& overrides() {
  static std::vector<std::pair<std::string, std::chrono::milliseconds>> table;
  return table;
}

// Keys match by text, so durations with equal keys share one override.
auto findOverride(const char* key) {
  auto& table = overrides();
  return std::find_if(table.begin(), table.end(), [key](const auto& entry) { return entry.first == key; });
}
}  // namespace

std::chrono::milliseconds NamedDuration::get() const {
  if (overrides().empty()) return default_;
  auto it = findOverride(key_);
  return it == overrides().end() ? default_ : it->second;
}

ScopedDurationOverride::ScopedDurationOverride(const NamedDuration& duration, std::chrono::milliseconds value)
    : key_(duration.key()), hadPrevious_(false), previous_(0) {
  // Checked before the table changes, because a constructor that throws gets no destructor call to
  // undo it.
  if (value.count() < 0) {
    throw std::invalid_argument(std::string("negative duration for ") + duration.key());
  }
  auto it = findOverride(key_);
  if (it != overrides().end()) {
    hadPrevious_ = true;
    previous_ = it->second;
    it->second = value;
  } else {
    overrides().emplace_back(key_, value);
  }
}

ScopedDurationOverride::~ScopedDurationOverride() {
  auto it = findOverride(key_);
  if (it == overrides().end()) return;
  // With 20 ms nested inside 50 ms, the inner end restores 50 and the outer end erases the entry.
  if (hadPrevious_) {
    it->second = previous_;
  } else {
    overrides().erase(it);
  }
}

}  // namespace platform
