#include "platform/system/process_liveness.h"

#include <cerrno>
#include <csignal>
#include <limits>

namespace platform {

bool processRuns(qint64 pid) {
  if (pid <= 0 || pid > std::numeric_limits<pid_t>::max()) return false;
  // Signal 0 checks for the process without sending anything.
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

}  // namespace platform
