#pragma once

// The memory a renderer that shades on the processor draws in.
//
// Such a rasteriser (Mesa's llvmpipe) bins every primitive of a frame in blocks that it allocates
// on the drawing thread for that frame and frees after it: some 230 bytes a point, so 60 MB for a
// frame of 250,000 points. Memory the process has never touched comes from the system a page at
// a time, and on a virtual machine a page costs tens of microseconds: the first frame of a
// 250,000-point cloud held the UI loop 200–500 ms taking its 14,000 pages, later frames of the
// same size 15 ms. And by default the C library hands freed memory at the top of its heap back to
// the system, so a large frame after smaller ones pays again.
//
// - keepFreedMemory(): from then on the process keeps what it frees for its next allocations
//   (blocks up to 32 MB come from the heap, and up to 256 MB freed at its top stay), the state
//   the C library settles in by itself after its first large frees. Once per process; the scene
//   renderer calls it when it finds that it runs on a software rasteriser.
// - readyRasteriserMemory(bytes): keeps freed memory, then allocates `bytes` on the calling
//   thread (the drawing thread: its allocations are the ones the rasteriser's blocks will come
//   from), has a pool thread take every page of it from the system (in 2 MB pages where the
//   system grants them), and frees it on the calling thread. The heap keeps those pages, so a
//   frame that needs that much takes them without going to the system. The UI loop only
//   allocates and frees. Asking for no more than was readied before in the process returns at
//   once.

#include <QCoro/QCoroTask>

#include <cstddef>

namespace platform::scene {

// What a frame of the software rasteriser takes for each point it draws (its binning, 230 bytes
// measured on llvmpipe) and the upload of the point's position and colour, with room to spare.
inline constexpr std::size_t kRasteriserBytesPerPoint = 288;

void keepFreedMemory();

QCoro::Task<void> readyRasteriserMemory(std::size_t bytes);

// Bytes readied in this process so far (the most asked for by a finished readyRasteriserMemory).
std::size_t readiedRasteriserMemory();

}  // namespace platform::scene
