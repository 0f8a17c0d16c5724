#pragma once

// The secure random source: bytes from the operating system's cryptographically secure
// generator. Code draws through secureRandom(); tests install their own source with
// ScopedRandomOverride (a fixed or counting sequence) to make ids predictable.

#include <QString>

#include <cstdint>
#include <span>

namespace platform {

class RandomSource {
 public:
  virtual ~RandomSource();
  // Fills `out` completely; throws std::runtime_error when no secure bytes can be had (never
  // falls back to a weaker generator).
  virtual void fill(std::span<std::uint8_t> out) = 0;
};

// The kernel's generator (getrandom); used unless a test overrides it.
class SystemRandomSource final : public RandomSource {
 public:
  void fill(std::span<std::uint8_t> out) override;
};

// The process-wide source in force.
RandomSource& secureRandom();

// Installs `source` for the lifetime of this object, then restores the previous one. Overrides
// nest; the source must outlive this.
class ScopedRandomOverride {
 public:
  explicit ScopedRandomOverride(RandomSource& source);
  ~ScopedRandomOverride();
  ScopedRandomOverride(const ScopedRandomOverride&) = delete;
  ScopedRandomOverride& operator=(const ScopedRandomOverride&) = delete;

 private:
  RandomSource* previous_;
};

// `byteCount` bytes of secureRandom(), each as two lower-case hexadecimal digits.
QString randomHex(int byteCount);

}  // namespace platform
