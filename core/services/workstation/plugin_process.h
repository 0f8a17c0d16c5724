#pragma once

// One started capability package: a child process started directly (no shell) with its output
// piped, in a process group of its own so that the terminate and kill signals reach what it
// started itself too, and with the parent-death signal set so that it ends when this
// application dies without stopping it.
//
//   std::shared_ptr<PluginProcess> process = co_await PluginProcess::start(launch);   // throws on failure
//   process->setOutputSink([&](const QByteArray& chunk) { log.add(chunk); return log.takesMore(); });
//   process->terminate();                        // SIGTERM to the group
//   const int code = co_await process->waitForExit();
//
// The QProcess behind it is never destroyed while the child runs: dropping the last handle of a
// running process kills its group and deletes the QProcess once the exit has been seen.
// Everything runs on the UI event loop.

#include "platform/async/shared_result.h"

#include <QByteArray>
#include <QByteArrayList>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <QCoro/QCoroTask>

#include <functional>
#include <memory>
#include <stdexcept>

class QProcess;

namespace core {

// The child could not be started (the program is missing, not executable, ...).
class PluginProcessStartException : public std::runtime_error {
 public:
  explicit PluginProcessStartException(const QString& message);
};

class PluginProcess {
 public:
  struct Launch {
    QString program;  // absolute path
    QStringList arguments;
    QString workingDirectory;
    QProcessEnvironment environment;
  };

  // Starts the child and waits (bounded, without holding the event loop) until it runs the
  // program; PluginProcessStartException when it could not.
  static QCoro::Task<std::shared_ptr<PluginProcess>> start(Launch launch);
  ~PluginProcess();
  PluginProcess(const PluginProcess&) = delete;
  PluginProcess& operator=(const PluginProcess&) = delete;

  qint64 pid() const { return pid_; }
  bool hasExited() const { return exited_.isCompleted(); }

  // Receives the standard output and error chunks in the order they arrive, up to and
  // including what is drained when the process ends (what came before it was set first). The
  // sink answers whether it takes more: once it says no, it hears nothing again, and the pipes
  // are still drained to the end (the child never blocks on them) but what they bring is dropped
  // without being copied out of the process's buffers.
  void setOutputSink(std::function<bool(const QByteArray&)> sink);
  // Runs once both output feeds have ended, before waitForExit() completes (so that what the
  // output went to can be closed before anyone hears of the exit).
  void setOutputEndedCallback(std::function<void()> callback) { outputEnded_ = std::move(callback); }

  // The exit code (a crash gives -1); completes once, for every waiter.
  QCoro::Task<int> waitForExit() const { return exited_.wait(); }

  // SIGTERM to the child's process group while the child runs.
  void terminate();
  // SIGKILL to the child's process group: while the child runs, and once after its exit (what it
  // left behind in its group).
  void kill();

 private:
  PluginProcess() = default;
  void onFinished(int exitCode, bool crashed);
  // Takes what the channel (0 standard output, 1 standard error) holds now.
  void drain(int channel);
  void feed(const QByteArray& chunk);

  QProcess* process_ = nullptr;
  qint64 pid_ = 0;
  std::function<bool(const QByteArray&)> sink_;
  QByteArrayList early_;
  bool outputDropped_ = false;  // the sink takes no more
  std::function<void()> outputEnded_;
  platform::SharedResult<int> exited_;
  bool leftoversKilled_ = false;
};

}  // namespace core
