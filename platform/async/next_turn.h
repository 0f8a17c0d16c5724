#pragma once

// "Once more through the event loop": a zero-delay queued call on the application object.
// Posted calls run in the order they were posted, after the work already queued; never by
// processEvents(). Without a QCoreApplication (or once it is gone) a posted call is dropped.

#include <QCoro/QCoroTask>

#include <functional>

namespace platform {

// Runs `call` on a later turn of the event loop.
void postToNextTurn(std::function<void()> call);

// Suspends the calling coroutine and resumes it on the next turn of the event loop.
QCoro::Task<void> nextTurn();

}  // namespace platform
