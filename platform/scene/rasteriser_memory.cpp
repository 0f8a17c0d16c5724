#include "platform/scene/rasteriser_memory.h"

#include "platform/async/run_in_background.h"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

namespace platform::scene {

namespace {

// Below the C library's largest heap allocation (32 MB), so that each piece comes from the heap
// and its pages stay there once freed.
constexpr std::size_t kPiece = std::size_t(16) << 20;
constexpr std::size_t kHugePage = std::size_t(2) << 20;

std::size_t readied = 0;       // finished
std::size_t readying = 0;      // asked for by a run in progress

}  // namespace

void keepFreedMemory() {
  static std::once_flag once;
  std::call_once(once, [] {
    mallopt(M_MMAP_THRESHOLD, int(std::size_t(32) << 20));
    mallopt(M_TRIM_THRESHOLD, int(std::size_t(256) << 20));
  });
}

std::size_t readiedRasteriserMemory() { return readied; }

QCoro::Task<void> readyRasteriserMemory(std::size_t bytes) {
  keepFreedMemory();
  if (bytes <= std::max(readied, readying)) co_return;
  readying = bytes;
  std::vector<void*> pieces;
  for (std::size_t left = bytes; left > 0;) {
    const std::size_t size = std::min(left, kPiece);
    void* piece = std::malloc(size);
    if (!piece) break;
    pieces.push_back(piece);
    left -= size;
  }
  // Held as addresses: the pool thread only writes into them, the loop's thread frees them.
  std::vector<std::uintptr_t> ranges;
  for (void* piece : pieces) ranges.push_back(reinterpret_cast<std::uintptr_t>(piece));
  const std::size_t last = bytes - (pieces.empty() ? 0 : (pieces.size() - 1) * kPiece);
  co_await platform::runInBackground([ranges, last] {
    for (std::size_t i = 0; i < ranges.size(); ++i) {
      const std::size_t size = i + 1 == ranges.size() ? last : kPiece;
      auto* begin = reinterpret_cast<unsigned char*>(ranges[i]);
      // Whole 2 MB pages inside the piece may come as one page each.
      const std::uintptr_t alignedBegin = (ranges[i] + kHugePage - 1) & ~(kHugePage - 1);
      const std::uintptr_t alignedEnd = (ranges[i] + size) & ~(kHugePage - 1);
      if (alignedEnd > alignedBegin) {
        madvise(reinterpret_cast<void*>(alignedBegin), alignedEnd - alignedBegin, MADV_HUGEPAGE);
      }
      std::memset(begin, 0, size);
    }
  });
  for (void* piece : pieces) std::free(piece);
  readying = 0;
  readied = std::max(readied, bytes);
}

}  // namespace platform::scene
