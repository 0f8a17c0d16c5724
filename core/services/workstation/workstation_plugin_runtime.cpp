// The runtime half of WorkstationPluginManagerService: starting, watching, stopping and
// reporting the packages this application runs.

#include "core/communication/bounded_http.h"
#include "core/communication/http_connection.h"
#include "core/communication/io_errors.h"
#include "core/services/https_client.h"
#include "core/services/workstation/workstation_plugin_manager_service.h"
#include "core/services/workstation/workstation_plugin_manager_state.h"
#include "core/utils/diagnostics/secret_text_scanner.h"
#include "platform/async/clock.h"
#include "platform/async/detach.h"
#include "platform/async/errors.h"
#include "platform/async/timer.h"
#include "platform/async/wait_gate.h"
#include "platform/async/when_all.h"
#include "platform/async/with_timeout.h"
#include "platform/text/text_form.h"

#include <QDir>
#include <QFileInfo>
#include <QNetworkProxy>

#include <algorithm>

namespace core {

using plugin_detail::fail;
using plugin_detail::findRecord;
using plugin_detail::requirePluginId;
using PluginRuntimeState = WorkstationPluginManagerService::State;

namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;

// ---- health -----------------------------------------------------------------------------------

// One GET of the health address on a direct connection: true when a 200 head arrives within the
// probe's limit. The body is never read; a redirect is an answer other than 200.
QCoro::Task<bool> probeOnce(std::shared_ptr<PluginRuntimeState> state, QUrl url) {
  if (!state->healthClient) co_return false;
  try {
    platform::WaitGate gate;
    detail::HttpConnection connection(url, "GET", detail::HttpConnection::Headers{{"Accept", "application/json"}},
                                      QByteArray(), QNetworkProxy(QNetworkProxy::NoProxy),
                                      httpClientTlsConfiguration(*state->healthClient), state->healthClient.get(),
                                      gate);
    QByteArray ignored;
    const qint64 deadline = platform::clock().monotonicMicros() + microseconds(kPluginHealthProbeTimeout.get()).count();
    while (true) {
      connection.pump(ignored);
      if (connection.response().headComplete()) co_return connection.response().status() == 200;
      const qint64 left = deadline - platform::clock().monotonicMicros();
      if (left < 1 || !co_await gate.wait(milliseconds((left + 999) / 1000))) {
        connection.pump(ignored);
        co_return connection.response().headComplete() && connection.response().status() == 200;
      }
    }
  } catch (const std::exception&) {
    co_return false;
  }
  // The connection closes with this frame, whatever the server still sends.
}

QCoro::Task<bool> waitForHealthOn(std::shared_ptr<PluginRuntimeState> state, WorkstationPluginEntry entry) {
  const milliseconds limit = entry.startupTimeoutSeconds
                                 ? milliseconds(std::chrono::seconds(*entry.startupTimeoutSeconds))
                                 : kPluginStartupTimeout.get();
  const qint64 deadline = platform::clock().monotonicMicros() + microseconds(limit).count();
  // Probes every poll interval, and the last one at the limit itself: a package that answers
  // within its limit is healthy, however the pauses fall against it.
  while (true) {
    if (co_await probeOnce(state, entry.healthUrl)) co_return true;
    const qint64 left = deadline - platform::clock().monotonicMicros();
    if (left <= 0) co_return false;
    co_await platform::sleepFor(std::min(kPluginHealthPollInterval.get(), milliseconds((left + 999) / 1000)));
  }
}

// ---- stopping ---------------------------------------------------------------------------------

// True when the process ended within `limit`.
QCoro::Task<bool> exitWithin(std::shared_ptr<PluginProcess> process, milliseconds limit) {
  try {
    co_await platform::withTimeout(process->waitForExit(), limit, "plugin exit");
    co_return true;
  } catch (const platform::TimeoutError&) {
    co_return false;
  }
}

// Terminate signal, up to the wait, kill signal, up to the wait again; a second time-out fails
// and the run stays held. Both signals go to the run's process group.
QCoro::Task<void> terminateRun(std::shared_ptr<PluginRuntimeState> state, QString pluginId, std::shared_ptr<PluginRun> run) {
  const std::shared_ptr<PluginProcess> process = run->process;
  process->terminate();
  if (!co_await exitWithin(process, kPluginTerminateWait.get())) {
    process->kill();
    co_await platform::withTimeout(process->waitForExit(), kPluginTerminateWait.get(), "插件进程结束");
  }
  // What the package started and left behind in its group (deaf to the terminate signal, or
  // orphaned by a crash) ends with it.
  process->kill();
  if (state->isCurrent(pluginId, run)) state->processes.erase(pluginId);
}

// Concurrent stops of one run share one termination.
QCoro::Task<void> stopRun(std::shared_ptr<PluginRuntimeState> state, QString pluginId, std::shared_ptr<PluginRun> run) {
  std::shared_ptr<platform::SharedResult<void>> termination;
  if (const auto it = state->stoppingProcesses.find(run.get()); it != state->stoppingProcesses.end()) {
    termination = it->second;
  } else {
    termination = std::make_shared<platform::SharedResult<void>>();
    state->stoppingProcesses[run.get()] = termination;
    platform::detach(
        [state, pluginId, run, termination]() -> QCoro::Task<void> {
          std::exception_ptr failure;
          try {
            co_await terminateRun(state, pluginId, run);
          } catch (...) {
            failure = std::current_exception();
          }
          if (const auto it = state->stoppingProcesses.find(run.get());
              it != state->stoppingProcesses.end() && it->second == termination) {
            state->stoppingProcesses.erase(it);
          }
          if (failure) {
            termination->fail(failure);
          } else {
            termination->complete();
          }
        },
        QStringLiteral("plugin termination"));
  }
  co_await termination->wait();
}

// The first log failure of the current run becomes the id's runtime error.
void recordLogError(const std::shared_ptr<PluginRuntimeState>& state, const QString& pluginId,
                    const std::shared_ptr<PluginRun>& run, std::exception_ptr error) {
  if (!state->isCurrent(pluginId, run) || state->runtimeErrors.contains(pluginId)) return;
  state->runtimeErrors[pluginId] = QStringLiteral("插件日志写入失败: ") + platform::errorText(error);
  state->announce(pluginId);
}

// What the card of a package whose process ended on its own says: the exit code, or that it
// crashed (a signal ended it).
QString unexpectedExitText(int code) {
  if (code < 0) return QStringLiteral("插件进程意外终止（进程崩溃或被信号结束），请查看插件日志后重新启动");
  return QStringLiteral("插件进程意外退出（退出码 %1），请查看插件日志后重新启动").arg(code);
}

// Not awaited: notices the end of a run, clears it and tells the listeners.
QCoro::Task<void> watchExit(std::shared_ptr<PluginRuntimeState> state, QString pluginId, std::shared_ptr<PluginRun> run) {
  std::exception_ptr failure;
  try {
    const int code = co_await run->process->waitForExit();
    if (state->isCurrent(pluginId, run)) {
      // Nobody asked this run to end (a stop holds it among the stopping ones): its card says
      // so, with the exit code, until the package starts again.
      if (!state->stoppingProcesses.contains(run.get())) {
        state->runtimeErrors[pluginId] = unexpectedExitText(code);
      }
      co_await stopRun(state, pluginId, run);
      state->announce(pluginId);
    }
    // Both output feeds ended before the exit was reported (PluginProcess drains them first).
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure && state->isCurrent(pluginId, run)) {
    state->runtimeErrors[pluginId] = QStringLiteral("插件进程退出收尾失败: ") + platform::errorText(failure);
    state->announce(pluginId);
  }
  if (run->log) {
    try {
      co_await run->log->close();
    } catch (...) {
      // Ignored: the run is over and its first log failure, if any, is already remembered.
    }
  }
}

// `path` lies in `folder` (both canonical) or is the folder itself.
bool isWithin(const QString& path, const QString& folder) {
  return !path.isEmpty() && !folder.isEmpty() && (path == folder || path.startsWith(folder + QLatin1Char('/')));
}

// The program and folders of a start, checked before anything runs.
PluginProcess::Launch prepareLaunch(const PluginRuntimeState& state, const InstalledWorkstationPluginRecord& record,
                                    const QString& stateDir) {
  const WorkstationPluginEntry& entry = record.entry;
  const QString bundleRoot = record.installDir;
  // The record names a version folder of this package below the plugins folder; a registry
  // edited to point elsewhere runs nothing.
  const QString pluginsRoot = QFileInfo(state.dataRoot + QStringLiteral("/plugins/") + record.pluginId).canonicalFilePath();
  const QString installDir = QFileInfo(bundleRoot).canonicalFilePath();
  if (installDir.isEmpty() || !QFileInfo(installDir).isDir() || !isWithin(installDir, pluginsRoot) ||
      installDir == pluginsRoot) {
    fail(QStringLiteral("插件安装目录无效"));
  }

  PluginProcess::Launch launch;
  requireNoLoaderVariables(entry);
  launch.program = requireEntryProgramInside(entry, bundleRoot, stateDir, EntryProgramNaming::resolved);
  for (const QString& arg : entry.args) {
    launch.arguments.append(WorkstationPluginManagerService::resolveTemplatePath(arg, bundleRoot, stateDir));
  }
  const QString working =
      WorkstationPluginManagerService::resolveTemplatePath(entry.workingDirectory.value_or(bundleRoot), bundleRoot, stateDir);
  const QString workingPath = QFileInfo(working).canonicalFilePath();
  const QString stateRoot = QFileInfo(stateDir).canonicalFilePath();
  if (!QFileInfo(working).isAbsolute() || workingPath.isEmpty() || !QFileInfo(workingPath).isDir() ||
      !(isWithin(workingPath, installDir) || isWithin(workingPath, stateRoot))) {
    fail(QStringLiteral("插件工作目录必须位于插件安装目录或状态目录内"));
  }
  launch.workingDirectory = workingPath;
  std::vector<std::pair<QString, QString>> environment;
  for (const auto& [name, value] : entry.environment) {
    environment.emplace_back(name, WorkstationPluginManagerService::resolveTemplatePath(value, bundleRoot, stateDir));
  }
  launch.environment =
      WorkstationPluginManagerService::pluginEnvironment(state.environment, record.pluginId, stateDir, environment);
  return launch;
}

}  // namespace

// ---- what a package may run -------------------------------------------------------------------

void requireNoLoaderVariables(const WorkstationPluginEntry& entry) {
  for (const auto& [name, value] : entry.environment) {
    if (name.startsWith(QLatin1String("LD_"))) {
      fail(QStringLiteral("插件入口环境变量不能设置动态链接器变量: ") + name);
    }
  }
}

QString requireEntryProgramInside(const WorkstationPluginEntry& entry, const QString& bundleRoot,
                                  const QString& stateDir, EntryProgramNaming naming) {
  const QString command = WorkstationPluginManagerService::resolveTemplatePath(entry.command, bundleRoot, stateDir);
  const QString outside = QStringLiteral("插件入口程序必须位于插件安装目录内: ") + entry.command;
  // By its words first ("/bin/sh", "${bundleRoot}/../.."), then where its links lead.
  const QFileInfo program(command);
  if (!program.isAbsolute() || !isWithin(QDir::cleanPath(command), QDir::cleanPath(bundleRoot))) fail(outside);
  const QString shown = naming == EntryProgramNaming::asWritten ? entry.command : QDir::cleanPath(command);
  const QString programPath = program.canonicalFilePath();
  if (programPath.isEmpty()) fail(QStringLiteral("插件入口程序不存在: ") + shown);
  if (!isWithin(programPath, QFileInfo(bundleRoot).canonicalFilePath())) fail(outside);
  const QFileInfo resolved(programPath);
  if (!resolved.isFile() || !resolved.isExecutable()) fail(QStringLiteral("插件入口程序不可执行: ") + shown);
  return programPath;
}

// ---- public operations ------------------------------------------------------------------------

QString WorkstationPluginManagerService::resolveTemplatePath(const QString& text, const QString& bundleRoot,
                                                             const QString& stateRoot) {
  QString resolved = text;
  resolved.replace(QStringLiteral("${bundleRoot}"), bundleRoot);
  resolved.replace(QStringLiteral("${stateRoot}"), stateRoot);
  return resolved;
}

QProcessEnvironment WorkstationPluginManagerService::pluginEnvironment(
    const QProcessEnvironment& base, const QString& pluginId, const QString& stateDir,
    const std::vector<std::pair<QString, QString>>& entryEnvironment) {
  QProcessEnvironment environment;
  for (const QString& name : base.keys()) {
    // The user's tokens and passwords are not handed to third-party programs.
    if (detail::containsSecretWord(name)) continue;
    environment.insert(name, base.value(name));
  }
  environment.insert(QStringLiteral("KESTRIX_PLUGIN_ID"), pluginId);
  environment.insert(QStringLiteral("KESTRIX_PLUGIN_STATE_DIR"), stateDir);
  for (const auto& [name, value] : entryEnvironment) environment.insert(name, value);
  return environment;
}

bool WorkstationPluginManagerService::isRunningHere(const QString& pluginId) const {
  return state_->processes.contains(pluginId);
}

qint64 WorkstationPluginManagerService::processIdOf(const QString& pluginId) const {
  const auto it = state_->processes.find(pluginId);
  return it == state_->processes.end() ? 0 : it->second->process->pid();
}

QCoro::Task<bool> WorkstationPluginManagerService::probeHealth(WorkstationPluginEntry entry) {
  return probeOnce(state_, entry.healthUrl);
}

QCoro::Task<bool> WorkstationPluginManagerService::waitForHealth(WorkstationPluginEntry entry) {
  return waitForHealthOn(state_, std::move(entry));
}

platform::Subscription WorkstationPluginManagerService::listenChanges(std::function<void(const QString&)> onChange) {
  return state_->changes.listen(std::move(onChange));
}

QCoro::Task<InstalledWorkstationPluginRecord> WorkstationPluginManagerService::startPlugin(QString pluginId) {
  requirePluginId(pluginId);
  const std::shared_ptr<PluginRuntimeState> state = state_;
  // 1. The record.
  const WorkstationPluginRegistry registry = co_await loadRegistry();
  const auto* found = findRecord(registry, pluginId);
  if (found == nullptr) fail(QStringLiteral("插件尚未安装"));
  const InstalledWorkstationPluginRecord record = *found;
  const WorkstationPluginEntry entry = record.entry;

  // 2-3. Held here and healthy: nothing to do; held but not healthy: stopped first; not held
  //      but healthy: it runs outside.
  if (state->processes.contains(pluginId)) {
    if (co_await probeOnce(state, entry.healthUrl)) co_return record;
    co_await stopPlugin(pluginId);
  } else if (co_await probeOnce(state, entry.healthUrl)) {
    fail(QStringLiteral("检测到插件已在当前 GUI 之外运行，请先结束已有进程后再启动"));
  }

  // 4-6. Folders, program, arguments and environment, checked before anything runs.
  const QString stateDir = pluginStateDirPath(pluginId);
  const QString logsDir = stateDir + QStringLiteral("/logs");
  if (!QDir().mkpath(logsDir)) throw FileSystemException(QStringLiteral("Cannot create folder"), logsDir);
  const PluginProcess::Launch launch = prepareLaunch(*state, record, stateDir);

  // 7-8. Started directly, held under the id.
  auto run = std::make_shared<PluginRun>();
  run->pluginId = pluginId;
  run->process = co_await PluginProcess::start(launch);
  state->processes[pluginId] = run;
  state->runtimeErrors.erase(pluginId);

  // 9-10. The runtime log, fed with both outputs as they arrive.
  const std::weak_ptr<PluginRun> weakRun = run;
  const std::weak_ptr<PluginRuntimeState> weakState = state;
  std::exception_ptr logFailure;
  try {
    run->log = std::make_shared<BoundedFileLogWriter>(
        logsDir + QStringLiteral("/runtime.log"),
        [weakState, weakRun, pluginId](std::exception_ptr error) {
          const auto owner = weakState.lock();
          const auto current = weakRun.lock();
          if (owner && current) recordLogError(owner, pluginId, current, error);
        },
        kPluginRuntimeLogMaxBytes);
  } catch (...) {
    logFailure = std::current_exception();
  }
  if (logFailure) {
    co_await stopRun(state, pluginId, run);
    std::rethrow_exception(logFailure);
  }
  const std::shared_ptr<BoundedFileLogWriter> log = run->log;
  // Once the log is full (or failed), the rest of the output is drained and dropped unread.
  run->process->setOutputSink([log](const QByteArray& chunk) {
    log->add(chunk);
    return log->takesMore();
  });
  // The log is complete on disk before anyone hears of the exit, so that a new run's log never
  // meets a late flush of this one.
  run->process->setOutputEndedCallback([log] { platform::detach(log->close(), QStringLiteral("plugin log close")); });

  // 11. The exit watcher.
  platform::detach(watchExit(state, pluginId, run), QStringLiteral("plugin exit watcher"));

  // 12-13. Healthy in time, or stopped again.
  if (!co_await waitForHealthOn(state, entry)) {
    co_await stopRun(state, pluginId, run);
    fail(QStringLiteral("插件启动后未通过健康检查"));
  }
  const qint64 now = platform::clock().wallMicros();
  co_return co_await mutateRegistry<InstalledWorkstationPluginRecord>(
      [pluginId, now](WorkstationPluginRegistry& records) {
        const auto* current = findRecord(records, pluginId);
        if (current == nullptr) fail(QStringLiteral("插件尚未安装"));
        const InstalledWorkstationPluginRecord updated =
            current->copyWith(std::nullopt, now, std::optional<QString>());
        plugin_detail::putRecord(records, updated);
        return updated;
      });
}

QCoro::Task<void> WorkstationPluginManagerService::stopPlugin(QString pluginId) {
  requirePluginId(pluginId);
  const std::shared_ptr<PluginRuntimeState> state = state_;
  if (const auto it = state->processes.find(pluginId); it != state->processes.end()) {
    const std::shared_ptr<PluginRun> run = it->second;
    co_await stopRun(state, pluginId, run);
    co_return;
  }
  const WorkstationPluginRegistry registry = co_await loadRegistry();
  const auto* record = findRecord(registry, pluginId);
  if (record == nullptr) co_return;
  const WorkstationPluginEntry entry = record->entry;
  if (co_await probeOnce(state, entry.healthUrl)) fail(QStringLiteral("插件正在当前 GUI 之外运行，无法安全结束该进程"));
}

QCoro::Task<void> WorkstationPluginManagerService::restartPlugin(QString pluginId) {
  co_await stopPlugin(pluginId);
  co_await startPlugin(pluginId);
}

QCoro::Task<WorkstationPluginManagerSnapshot> WorkstationPluginManagerService::loadSnapshot() {
  const std::shared_ptr<PluginRuntimeState> state = state_;
  WorkstationPluginManagerSnapshot snapshot;
  const QString registryPath = registryFilePath();
  const PluginRegistryContents registry = co_await loadPluginRegistryContents(registryPath);
  snapshot.records = registry.records;
  if (const QString problem = pluginRegistryProblemText(registryPath, registry); !problem.isEmpty()) {
    snapshot.registryProblem = problem;
  }
  for (const auto& [id, record] : snapshot.records) {
    if (const auto it = state->runtimeErrors.find(id); it != state->runtimeErrors.end()) snapshot.errors[id] = it->second;
  }
  // At most four probes in flight: workers take the next record from one cursor.
  std::size_t cursor = 0;
  const auto worker = [&]() -> QCoro::Task<void> {
    while (cursor < snapshot.records.size()) {
      const auto& [id, record] = snapshot.records[cursor++];
      const QString pluginId = id;
      const bool healthy = co_await probeOnce(state, record.entry.healthUrl);
      const bool held = state->processes.contains(pluginId);
      snapshot.healthy[pluginId] = healthy;
      snapshot.external[pluginId] = healthy && !held;
      if (healthy && !held) {
        snapshot.errors[pluginId] = QStringLiteral("插件正在当前 GUI 之外运行");
      } else if (!healthy && held) {
        snapshot.errors[pluginId] = QStringLiteral("插件进程仍在运行，健康检查暂未通过");
      }
    }
  };
  std::vector<QCoro::Task<void>> workers;
  const std::size_t count = std::min<std::size_t>(kPluginSnapshotProbeWorkers, snapshot.records.size());
  for (std::size_t i = 0; i < count; ++i) workers.push_back(worker());
  co_await platform::whenAll(std::move(workers));
  for (const auto& [id, run] : state->processes) snapshot.running.insert(id);
  co_return snapshot;
}

QCoro::Task<void> WorkstationPluginManagerService::dispose() {
  const std::shared_ptr<PluginRuntimeState> state = state_;
  // Every held package is stopped, all at once; a failing stop does not leave the others running.
  std::vector<QCoro::Task<void>> stops;
  for (const auto& [id, run] : state->processes) stops.push_back(stopRun(state, id, run));
  const std::vector<platform::Settled<void>> outcomes = co_await platform::whenAllSettled(std::move(stops));
  closeSharedHttpsClient(state->client);
  if (state->healthClient) {
    abortHttpRequests(*state->healthClient);
    state->healthClient.release()->deleteLater();
  }
  state->changes.close();
  for (const auto& outcome : outcomes) {
    if (outcome.failed()) std::rethrow_exception(outcome.error);
  }
}

WorkstationPluginManagerService::~WorkstationPluginManagerService() {
  // Nothing may outlive its owner unwatched: what is still held is killed with its group (the
  // process objects go once their exits are seen), and the watchers find nothing to act on.
  for (const auto& [id, run] : state_->processes) run->process->kill();
  state_->processes.clear();
  closeSharedHttpsClient(state_->client);
  if (state_->healthClient) {
    abortHttpRequests(*state_->healthClient);
    state_->healthClient.release()->deleteLater();
  }
  state_->changes.close();
}

}  // namespace core
