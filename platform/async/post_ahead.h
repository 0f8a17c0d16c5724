#pragma once

// "Right after the current event, ahead of everything queued": a high-priority posted event on
// the application object's thread. Calls posted this way keep their order among themselves.
// Without a QCoreApplication a posted call is dropped; a call that throws is reported to the
// uncaught-error sink.

#include <functional>

namespace platform {

void postAheadOfQueue(std::function<void()> call);

}  // namespace platform
