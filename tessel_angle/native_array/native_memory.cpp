/*
 * Wraps calloc and free with a process-wide count of live blocks.
 */
#include "tessel_angle/native_array/native_memory.h"

#include <atomic>
#include <cstdlib>

namespace tessel_angle {

namespace {
std::atomic<std::int64_t> liveBlocks{0};
}

void* allocateZeroedNative(std::size_t bytes) {
  // calloc(0) may return null, which the next line would take for failure.
  void* address = std::calloc(bytes == 0 ? 1 : bytes, 1);
  if (address == nullptr) throw std::bad_alloc();
  liveBlocks.fetch_add(1, std::memory_order_relaxed);
  return address;
}

void freeNative(void* address) noexcept {
  // A moved-from NativeBlock passes null here, which must not lower the count.
  if (address == nullptr) return;
  std::free(address);
  liveBlocks.fetch_sub(1, std::memory_order_relaxed);
}

std::int64_t liveNativeBlocks() noexcept { return liveBlocks.load(std::memory_order_relaxed); }

}  // namespace tessel_angle
