#include "core/services/workstation/plugin_process.h"

#include "platform/async/errors.h"
#include "platform/async/uncaught_error.h"
#include "platform/async/with_timeout.h"

#include <QProcess>

#include <csignal>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <unistd.h>

namespace core {

PluginProcessStartException::PluginProcessStartException(const QString& message)
    : std::runtime_error(message.toStdString()) {}

namespace {
// How long start() waits for the child to run the program (fork and exec; normally well under a
// millisecond).
constexpr int kStartWaitMillis = 10'000;
// The output pipes' size, and so the most one turn of the event loop reads from one of them: a
// quarter of the turns of the default 64 KiB, while a read stays short and its buffer stays in
// the cache (with 1 MiB reads the longest loop stall of a loaded machine was about twice as long).
constexpr int kOutputPipeBytes = 256 << 10;

void signalGroup(qint64 pid, int signal) {
  if (pid > 0) ::kill(-pid_t(pid), signal);
}
}  // namespace

QCoro::Task<std::shared_ptr<PluginProcess>> PluginProcess::start(Launch launch) {
  std::shared_ptr<PluginProcess> self(new PluginProcess());
  auto* process = new QProcess();
  process->setProgram(launch.program);
  process->setArguments(launch.arguments);
  process->setWorkingDirectory(launch.workingDirectory);
  process->setProcessEnvironment(launch.environment);
  process->setProcessChannelMode(QProcess::SeparateChannels);
  process->setInputChannelMode(QProcess::ManagedInputChannel);
  const pid_t parent = ::getpid();
  // In the child, between fork and exec: only async-signal-safe calls.
  process->setChildProcessModifier([parent] {
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // Larger pipes: the output is drained in fewer, larger reads. Best effort.
    ::fcntl(STDOUT_FILENO, F_SETPIPE_SZ, kOutputPipeBytes);
    ::fcntl(STDERR_FILENO, F_SETPIPE_SZ, kOutputPipeBytes);
    // The application died before the signal was armed: nobody would stop this child.
    if (::getppid() != parent) ::_exit(127);
  });

  std::weak_ptr<PluginProcess> weak = self;
  QObject::connect(process, &QProcess::readyReadStandardOutput, process, [weak] {
    if (auto owner = weak.lock()) owner->drain(QProcess::StandardOutput);
  });
  QObject::connect(process, &QProcess::readyReadStandardError, process, [weak] {
    if (auto owner = weak.lock()) owner->drain(QProcess::StandardError);
  });
  QObject::connect(process, &QProcess::finished, process,
                   [weak, process](int exitCode, QProcess::ExitStatus status) {
                     if (auto owner = weak.lock()) {
                       owner->onFinished(exitCode, status == QProcess::CrashExit);
                     } else {
                       process->deleteLater();
                     }
                   });

  // The start is seen on a later turn (the child reports its exec through a pipe): the event
  // loop never waits for a child that the machine is slow to schedule.
  auto outcome = std::make_shared<platform::SharedResult<bool>>();
  QObject::connect(process, &QProcess::started, process, [outcome] { outcome->complete(true); });
  QObject::connect(process, &QProcess::errorOccurred, process, [outcome](QProcess::ProcessError error) {
    if (error == QProcess::FailedToStart) outcome->complete(false);
  });
  self->process_ = process;
  process->start(QIODevice::ReadOnly);
  bool started = false;
  try {
    started = co_await platform::withTimeout(outcome->wait(), std::chrono::milliseconds(kStartWaitMillis),
                                             "plugin process start");
  } catch (const platform::TimeoutError&) {
    started = false;
  }
  if (!started) {
    const QString error = process->errorString();
    self->process_ = nullptr;
    if (process->state() != QProcess::NotRunning) {
      // Started after all, too late: it must not live on unwatched.
      signalGroup(process->processId(), SIGKILL);
      process->kill();
      QObject::disconnect(process, nullptr, nullptr, nullptr);
      QObject::connect(process, &QProcess::finished, process, &QObject::deleteLater);
    } else {
      QObject::disconnect(process, nullptr, nullptr, nullptr);
      process->deleteLater();
    }
    throw PluginProcessStartException(error);
  }
  self->pid_ = process->processId();
  co_return self;
}

void PluginProcess::setOutputSink(std::function<bool(const QByteArray&)> sink) {
  sink_ = std::move(sink);
  // What arrived before there was a sink comes first.
  for (const QByteArray& chunk : std::exchange(early_, {})) feed(chunk);
}

PluginProcess::~PluginProcess() {
  if (process_ == nullptr) return;
  if (exited_.isCompleted()) {
    process_->deleteLater();
    return;
  }
  // Nobody holds the process any more while it runs: end it, and let its QProcess go once the
  // exit has been seen (the finished handler above finds no owner and deletes it).
  signalGroup(pid_, SIGKILL);
}

void PluginProcess::drain(int channel) {
  process_->setReadChannel(QProcess::ProcessChannel(channel));
  const qint64 available = process_->bytesAvailable();
  if (available <= 0) return;
  // Nobody takes it: released from the buffer as it is (reading it out would copy every chunk).
  if (outputDropped_) {
    process_->skip(available);
    return;
  }
  feed(process_->read(available));
}

void PluginProcess::feed(const QByteArray& chunk) {
  if (chunk.isEmpty() || outputDropped_) return;
  if (!sink_) {
    early_.append(chunk);
    return;
  }
  try {
    outputDropped_ = !sink_(chunk);
  } catch (...) {
    platform::reportUncaughtError(QStringLiteral("plugin output"), std::current_exception());
  }
}

void PluginProcess::onFinished(int exitCode, bool crashed) {
  // What the pipes still hold comes before the end of the output.
  drain(QProcess::StandardOutput);
  drain(QProcess::StandardError);
  if (outputEnded_) {
    try {
      outputEnded_();
    } catch (...) {
      platform::reportUncaughtError(QStringLiteral("plugin output end"), std::current_exception());
    }
  }
  exited_.complete(crashed ? -1 : exitCode);
}

void PluginProcess::terminate() {
  if (!exited_.isCompleted()) signalGroup(pid_, SIGTERM);
}

void PluginProcess::kill() {
  // After the exit, once: what the package left in its group. Later the group id may name
  // someone else's processes.
  if (exited_.isCompleted()) {
    if (leftoversKilled_) return;
    leftoversKilled_ = true;
  }
  signalGroup(pid_, SIGKILL);
}

}  // namespace core
