// The software renderer's thread count: the choice per machine, an explicit setting that wins,
// and the count in force in the driver once the first GPU context has started.

#include "platform/gpu/software_raster_threads.h"
#include "tests/tessel_angle/gpu_support.h"

#include <QDir>
#include <QFile>
#include <QThread>

#include <gtest/gtest.h>

#include <optional>

namespace platform {
namespace {

// Whether whoever started the tests set the count themselves (read before any test runs).
const bool setByTheRun = !qEnvironmentVariableIsEmpty(kSoftwareRasterThreadsVariable);

// The process's threads that llvmpipe named as its raster threads ("llvmpipe-N").
int rasterThreads() {
  int count = 0;
  const QDir tasks(QStringLiteral("/proc/self/task"));
  for (const QString& task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
    QFile comm(tasks.filePath(task + QStringLiteral("/comm")));
    if (comm.open(QIODevice::ReadOnly) && comm.readAll().startsWith("llvmpipe-")) ++count;
  }
  return count;
}

TEST(SoftwareRasterThreads, TwoOnMachinesWithMoreCoresElseTheDriversOwnChoice) {
  const struct {
    int cores;
    std::optional<int> chosen;
  } rows[] = {{1, std::nullopt}, {2, std::nullopt}, {3, 2}, {8, 2}, {64, 2}};
  for (const auto& row : rows) EXPECT_EQ(chooseSoftwareRasterThreads(row.cores), row.chosen) << row.cores << " cores";
}

TEST(SoftwareRasterThreads, AnExplicitSettingWinsWhateverItSays) {
  const QByteArray before = qgetenv(kSoftwareRasterThreadsVariable);
  const bool wasSet = qEnvironmentVariableIsSet(kSoftwareRasterThreadsVariable);
  qputenv(kSoftwareRasterThreadsVariable, "7");
  EXPECT_EQ(settleSoftwareRasterThreads(), 7);
  EXPECT_EQ(qgetenv(kSoftwareRasterThreadsVariable), "7");
  qputenv(kSoftwareRasterThreadsVariable, "many");
  EXPECT_EQ(settleSoftwareRasterThreads(), std::nullopt);
  EXPECT_EQ(qgetenv(kSoftwareRasterThreadsVariable), "many");
  for (const char* unset : {static_cast<const char*>(""), static_cast<const char*>(nullptr)}) {
    if (unset) qputenv(kSoftwareRasterThreadsVariable, unset);
    else qunsetenv(kSoftwareRasterThreadsVariable);
    const std::optional<int> chosen = chooseSoftwareRasterThreads(QThread::idealThreadCount());
    EXPECT_EQ(settleSoftwareRasterThreads(), chosen);
    EXPECT_EQ(qgetenv(kSoftwareRasterThreadsVariable), chosen ? QByteArray::number(*chosen) : QByteArray());
  }
  if (wasSet) qputenv(kSoftwareRasterThreadsVariable, before);
  else qunsetenv(kSoftwareRasterThreadsVariable);
}

// The first GPU context of the process settles the count before its display starts, and the
// driver runs exactly that many raster threads.
TEST(SoftwareRasterThreads, TheDriverRunsTheChosenCount) {
  auto target = tessel_angle::testing::GpuTarget::make({32, 32, 1.0, true});
  auto gl = target.texture->getContext();
  const auto* name = reinterpret_cast<const char*>(gl.gl().glGetString(0x1F01));  // renderer
  if (name == nullptr || !QByteArray(name).contains("llvmpipe")) {
    target.angle->dispose();
    GTEST_SKIP() << "not on llvmpipe: " << (name ? name : "no renderer");
  }
  const std::optional<int> chosen = chooseSoftwareRasterThreads(QThread::idealThreadCount());
  bool ok = false;
  const int inForce = qEnvironmentVariableIntValue(kSoftwareRasterThreadsVariable, &ok);
  if (!setByTheRun && !chosen) {
    EXPECT_FALSE(ok) << "a small machine keeps the driver's own count";
  } else {
    ASSERT_TRUE(ok) << "the count is set before the display starts";
    if (!setByTheRun) EXPECT_EQ(inForce, *chosen);
    EXPECT_EQ(rasterThreads(), inForce);
  }
  target.angle->dispose();
}

}  // namespace
}  // namespace platform
