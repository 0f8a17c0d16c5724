#pragma once

// A subset of the indices 0 .. count − 1 of exactly `limit` of them (all of them when count is at
// most limit), chosen by a fixed pseudo-random permutation of the indices: the same count and
// limit always give the same subset, and which indices it holds does not follow any pattern of
// their order. A point cloud whose points come in a repeating order of objects (table, box, box,
// box, ...) keeps each object's share of points in the subset, where every k-th point would keep
// one object only.
//
//   const IndexSubset subset(count, limit);
//   for (std::int64_t i = 0; i < count; ++i) if (subset.keeps(i)) ...;   // file order
//   for (std::int64_t j = 0; j < subset.size(); ++j) use(subset.member(j));  // no scan of count

#include <cstdint>

namespace core {

class IndexSubset {
 public:
  // count and limit below 0 count as 0.
  IndexSubset(std::int64_t count, std::int64_t limit);

  std::int64_t count() const { return count_; }
  // How many indices the subset holds: min(count, limit).
  std::int64_t size() const { return size_; }
  bool keepsAll() const { return size_ == count_; }

  // Whether `index` (0 .. count − 1) is in the subset.
  bool keeps(std::int64_t index) const;
  // The j-th member (0 .. size − 1) in the permutation's order: together they are not the same
  // indices as those keeps() accepts, but a subset of the same kind and size.
  std::int64_t member(std::int64_t j) const;

  // The permutation itself: a bijection of 0 .. count − 1 onto itself.
  std::int64_t permuted(std::int64_t index) const;

 private:
  std::uint64_t mix(std::uint64_t value) const;

  std::int64_t count_;
  std::int64_t size_;
  int bits_ = 2;
  std::uint64_t mask_ = 3;
};

}  // namespace core
