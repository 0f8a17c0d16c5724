#pragma once

// Durations that the system fixes (hand-shake, heartbeat, reply time-outs...) are named
// constants whose value tests can shorten:
//
//   inline constexpr platform::NamedDuration kHeartbeatInterval{"link.heartbeat", 8000ms};
//   timer.start(kHeartbeatInterval.get());
//
//   platform::ScopedDurationOverride fast(kHeartbeatInterval, 20ms);  // in a test
//
// Overrides are held in one process-wide table keyed by the duration's key; get() is a lookup
// in that (normally empty) table.

#include <chrono>

namespace platform {

class NamedDuration {
 public:
  constexpr NamedDuration(const char* key, std::chrono::milliseconds defaultValue) noexcept
      : key_(key), default_(defaultValue) {}

  // The override in force for this key, else the default.
  std::chrono::milliseconds get() const;
  const char* key() const noexcept { return key_; }
  constexpr std::chrono::milliseconds defaultValue() const noexcept { return default_; }

 private:
  const char* key_;
  std::chrono::milliseconds default_;
};

// Replaces the value of `duration` for the lifetime of this object (nests; restores the value
// that was in force before). A negative value is refused with std::invalid_argument.
class ScopedDurationOverride {
 public:
  ScopedDurationOverride(const NamedDuration& duration, std::chrono::milliseconds value);
  ~ScopedDurationOverride();
  ScopedDurationOverride(const ScopedDurationOverride&) = delete;
  ScopedDurationOverride& operator=(const ScopedDurationOverride&) = delete;

 private:
  const char* key_;
  bool hadPrevious_;
  std::chrono::milliseconds previous_;
};

}  // namespace platform
