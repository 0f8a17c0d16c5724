#pragma once

// The arrays of one owner (one viewer). The owner adds the arrays it wants released with it;
// dispose frees the buffers of exactly those arrays that are still live, and destroying the
// registry does the same. Other owners' arrays are never touched. An array disposed on its own
// leaves its registry; after a dispose the registry is empty and takes new arrays again.

#include <vector>

namespace tessel_angle {

class NativeArrayBase;

class AllNativeData {
 public:
  AllNativeData() = default;
  ~AllNativeData();
  AllNativeData(const AllNativeData&) = delete;
  AllNativeData& operator=(const AllNativeData&) = delete;

  // Adds `array` (once; an array belongs to at most one registry: adding it here moves it).
  void add(NativeArrayBase& array);
  // Drops the first occurrence of `array`; ignored while a dispose is running.
  void removeAt(NativeArrayBase& array);
  // Frees every live array of this registry in order, then empties it.
  void dispose();

  const std::vector<NativeArrayBase*>& arrays() const noexcept { return arrays_; }
  bool disposing() const noexcept { return disposing_; }

 private:
  std::vector<NativeArrayBase*> arrays_;
  bool disposing_ = false;
};

}  // namespace tessel_angle
