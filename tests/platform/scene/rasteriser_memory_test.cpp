// The software rasteriser's frame memory readied ahead: blocks allocated afterwards on the same
// thread, as the rasteriser allocates its binning blocks, take their pages from the heap, not
// from the system.

#include "platform/scene/rasteriser_memory.h"

#include <QCoro/QCoroTask>

#include <malloc.h>
#include <sys/resource.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

namespace platform::scene {
namespace {

constexpr std::size_t kPage = 4096;

// Pages the calling thread has taken from the system so far (its minor faults).
long pagesTaken() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_minflt;
}

// Allocates `bytes` in 64 KB blocks, writes all of them and frees them again; the pages that took
// from the system.
long pagesForBlocks(std::size_t bytes) {
  constexpr std::size_t kBlock = 64 * 1024;
  std::vector<void*> blocks;
  const long before = pagesTaken();
  for (std::size_t done = 0; done < bytes; done += kBlock) {
    void* block = std::malloc(kBlock);
    if (!block) break;
    std::memset(block, 1, kBlock);
    blocks.push_back(block);
  }
  const long taken = pagesTaken() - before;
  for (void* block : blocks) std::free(block);
  return taken;
}

TEST(RasteriserMemory, ReadiedMemoryIsTakenWithoutGoingToTheSystemAndKept) {
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
  GTEST_SKIP() << "the address sanitizer's allocator holds freed memory back (its quarantine), so it is not reused";
#endif
#endif
  keepFreedMemory();
  // More than the heap holds free now: the memory readied has to come from the system.
  const std::size_t bytes = std::size_t(mallinfo2().fordblks) + (std::size_t(48) << 20);
  const std::size_t before = readiedRasteriserMemory();
  QCoro::waitFor(readyRasteriserMemory(bytes));
  EXPECT_EQ(readiedRasteriserMemory(), std::max(before, bytes));
  // Taking all of its pages would be bytes / 4096; the blocks find nearly all of them readied.
  const long pages = long(bytes / kPage);
  EXPECT_LT(pagesForBlocks(bytes), pages / 20);
  // Freed again, they stay for the next frame.
  EXPECT_LT(pagesForBlocks(bytes), pages / 20);
}

}  // namespace
}  // namespace platform::scene
