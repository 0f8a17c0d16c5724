#include "core/utils/index_subset.h"

#include <algorithm>
#include <bit>

namespace core {

namespace {

// The permutation's fixed seed: one constant and one odd multiplier per round.
constexpr std::uint64_t kRoundKeys[4] = {0x243F6A8885A308D3ull, 0x13198A2E03707344ull, 0xA4093822299F31D0ull,
                                         0x082EFA98EC4E6C89ull};
constexpr std::uint64_t kRoundMultipliers[4] = {0x9E3779B97F4A7C15ull, 0xBF58476D1CE4E5B9ull,
                                                0x94D049BB133111EBull, 0xD6E8FEB86659FD93ull};

}  // namespace

IndexSubset::IndexSubset(std::int64_t count, std::int64_t limit)
    : count_(std::max<std::int64_t>(count, 0)), size_(std::min(count_, std::max<std::int64_t>(limit, 0))) {
  // The permutation works on the smallest power of two (of at least 4) that holds every index.
  const auto span = static_cast<std::uint64_t>(std::max<std::int64_t>(count_, 4));
  bits_ = static_cast<int>(std::bit_width(span - 1));
  mask_ = bits_ >= 64 ? ~0ull : (1ull << bits_) - 1;
}

// Each step is a bijection of the bits_-bit values: adding a constant, multiplying by an odd
// number (both modulo 2^bits_) and folding the upper half onto the lower one (x ^= x >> h).
std::uint64_t IndexSubset::mix(std::uint64_t value) const {
  const int half = std::max(1, bits_ / 2);
  for (int round = 0; round < 4; ++round) {
    value = (value + kRoundKeys[round]) & mask_;
    value = (value * kRoundMultipliers[round]) & mask_;
    value ^= value >> half;
  }
  return value;
}

std::int64_t IndexSubset::permuted(std::int64_t index) const {
  // Cycle walking: the bijection of the power-of-two range, applied again while it lands beyond
  // count, is a bijection of 0 .. count − 1 (the walk ends at the latest where it started). It
  // lands inside at least every other time on average.
  std::uint64_t value = mix(static_cast<std::uint64_t>(index));
  while (value >= static_cast<std::uint64_t>(count_)) value = mix(value);
  return static_cast<std::int64_t>(value);
}

bool IndexSubset::keeps(std::int64_t index) const {
  if (index < 0 || index >= count_) return false;
  if (keepsAll()) return true;
  return permuted(index) < size_;
}

std::int64_t IndexSubset::member(std::int64_t j) const {
  if (keepsAll()) return j;
  return permuted(j);
}

}  // namespace core
