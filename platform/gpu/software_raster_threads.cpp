#include "platform/gpu/software_raster_threads.h"

#include <QByteArray>
#include <QThread>
#include <QtGlobal>

namespace platform {

namespace {
// Measured on eight cores: two threads draw a moving arm view at 60 frames a second with the
// least processor time per frame; more add spinning, one cannot keep up under load.
constexpr int kRasterThreads = 2;
}  // namespace

std::optional<int> chooseSoftwareRasterThreads(int cores) {
  if (cores <= kRasterThreads) return std::nullopt;
  return kRasterThreads;
}

std::optional<int> settleSoftwareRasterThreads() {
  if (!qEnvironmentVariableIsEmpty(kSoftwareRasterThreadsVariable)) {
    bool ok = false;
    const int given = qEnvironmentVariableIntValue(kSoftwareRasterThreadsVariable, &ok);
    return ok ? std::optional<int>(given) : std::nullopt;
  }
  const std::optional<int> chosen = chooseSoftwareRasterThreads(QThread::idealThreadCount());
  if (chosen) qputenv(kSoftwareRasterThreadsVariable, QByteArray::number(*chosen));
  return chosen;
}

}  // namespace platform
