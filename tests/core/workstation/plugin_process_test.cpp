// A started package's output against tools/sample_plugin as a real child process: the sink gets
// every byte until it wants no more, hears nothing after that, and the pipes are drained to the
// end either way (a package never blocks on output that nobody keeps).

#include "core/services/workstation/plugin_process.h"
#include "platform/testing/test_support.h"
#include "tests/support/sample_plugins.h"

#include <QFileInfo>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using testing_support::runTask;
using testing_support::waitUntil;

TEST(PluginProcessTest, TheSinkGetsTheOutputUntilItWantsNoMoreAndThePipesAreDrainedToTheEnd) {
  const qint64 outputBytes = 8 << 20;  // many times what the pipe holds
  struct Case {
    const char* name;
    qint64 wanted;  // the sink answers "no more" once it holds this many bytes; -1: never
  };
  const Case cases[] = {{"wants everything", -1}, {"full after its first chunk", 1}, {"full after 3 MiB", 3 << 20}};
  for (const Case& c : cases) {
    QTemporaryDir state;
    const quint16 port = testing_support::freeLoopbackPort();
    core::PluginProcess::Launch launch;
    launch.program = QStringLiteral(SAMPLE_PLUGIN_PROGRAM);
    launch.arguments = {QStringLiteral("--port"), QString::number(port), QStringLiteral("--state"), state.path(),
                        QStringLiteral("--stdout-bytes"), QString::number(outputBytes)};
    launch.workingDirectory = state.path();
    launch.environment = QProcessEnvironment::systemEnvironment();
    const std::shared_ptr<core::PluginProcess> process = runTask(core::PluginProcess::start(launch), 60s);

    QByteArray received;
    int chunksAfterNoMore = 0;
    bool full = false;
    process->setOutputSink([&](const QByteArray& chunk) {
      if (full) ++chunksAfterNoMore;
      received += chunk;
      full = c.wanted >= 0 && received.size() >= c.wanted;
      return !full;
    });
    EXPECT_TRUE(waitUntil([&] { return QFileInfo::exists(state.filePath(QStringLiteral("output.done"))); }, 120s))
        << c.name << ": the package blocked on its output";
    process->terminate();
    runTask(process->waitForExit(), 30s);

    EXPECT_EQ(chunksAfterNoMore, 0) << c.name;
    const QByteArray line = "sample_plugin: serving on " + QByteArray::number(port) + '\n';
    if (c.wanted < 0) {
      // Everything, the line wherever it fell among the blocks.
      EXPECT_EQ(received.size(), outputBytes + line.size()) << c.name;
      EXPECT_EQ(received.count(line), 1) << c.name;
    } else {
      EXPECT_GE(received.size(), c.wanted) << c.name;
      EXPECT_LT(received.size(), outputBytes) << c.name << ": output still kept after the sink was full";
    }
  }
}

}  // namespace
