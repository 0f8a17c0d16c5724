#pragma once

// Whether a process of this machine still runs, for files that name the process that made them
// (a temporary file a killed process left behind may go; one of a running process may not).

#include <QtGlobal>

namespace platform {

// True while a process with id `pid` exists, also one of another user (that the caller may not
// signal). A pid of 0 or below is never a process. An id can be reused: a true answer may name a
// later process with the same id, so what it guards is kept rather than lost.
bool processRuns(qint64 pid);

}  // namespace platform
