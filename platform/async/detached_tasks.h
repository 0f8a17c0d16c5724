#pragma once

// The detached coroutines still running, and a bounded wait for them at the end of the process.
// A coroutine left suspended when the process ends never runs its clean-up (a link's close, a
// GPU resource's release, the frames it holds); an exit lets the loop finish them first.

#include <chrono>
#include <cstddef>

namespace platform {

// How many coroutines started through detach() have not ended yet.
std::size_t liveDetachedTasks();

// Runs the event loop (posted calls, timers, sockets, deferred deletes) until every detached
// coroutine has ended or `bound` has passed; true when none is left. Works after the
// application's loop has returned, and also after QCoreApplication::exit was called outside it.
bool drainDetachedTasks(std::chrono::milliseconds bound);

}  // namespace platform
