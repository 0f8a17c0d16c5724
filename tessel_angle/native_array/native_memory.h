#pragma once

// Zeroed native memory from the C heap, for what GL and EGL read or write by address. A block
// for one call (attribute lists, out-values, names, logs) lives in a NativeBlock, which frees it
// on every path out of that call.

#include <cstddef>
#include <cstdint>
#include <new>

namespace tessel_angle {

// calloc of `bytes` (at least one byte); throws std::bad_alloc when the heap refuses.
void* allocateZeroedNative(std::size_t bytes);
void freeNative(void* address) noexcept;
// Blocks allocated and not yet freed, process-wide (for tests and leak checks).
std::int64_t liveNativeBlocks() noexcept;

template <typename T>
class NativeBlock {
 public:
  explicit NativeBlock(std::size_t count = 1)
      : data_(static_cast<T*>(allocateZeroedNative(count * sizeof(T)))), count_(count) {}
  ~NativeBlock() { freeNative(data_); }
  NativeBlock(const NativeBlock&) = delete;
  NativeBlock& operator=(const NativeBlock&) = delete;
  NativeBlock(NativeBlock&& other) noexcept : data_(other.data_), count_(other.count_) {
    other.data_ = nullptr;
    other.count_ = 0;
  }
  NativeBlock& operator=(NativeBlock&&) = delete;

  T* get() const noexcept { return data_; }
  T& operator[](std::size_t i) const noexcept { return data_[i]; }
  T& operator*() const noexcept { return *data_; }
  std::size_t size() const noexcept { return count_; }

 private:
  T* data_;
  std::size_t count_;
};

}  // namespace tessel_angle
