#pragma once

// What a program that a test starts leaves when it dies by a signal: its core file, kept, and its
// stack, printed (gdb on the core), so that a crash seen once on a loaded machine can still be
// looked into afterwards.
//
//   ProgramCrashTrace trace(QStringLiteral("ExitStallE2eTest.Rows"));
//   trace.prepare(process);     // after its environment is set, before it starts
//   process.start(program, {});
//   ...                         // once it has finished:
//   if (const std::optional<QString> report = trace.collect(process, program)) std::cerr << report->toStdString();
//
// prepare() lets the child write a core (its soft core limit raised to its hard one; a sanitized
// program is told not to turn that off again: ASAN_OPTIONS disable_coredump=0) and starts it in a
// folder of its own below the tests' artefact folder (program-cores/<label>-XXXXXX). The kernel's
// core_pattern decides where a core goes: a plain name ("core", "core.%p") lands in that folder,
// which is kept when it holds one (with the stack beside it, stack.txt) and removed otherwise. A
// pattern that hands cores to a program (systemd-coredump) or names another folder is named in the
// report instead.

#include "platform/testing/test_support.h"
#include "tests/support/json_files.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QString>
#include <QTemporaryDir>

#include <cstring>
#include <memory>
#include <optional>

#include <sys/resource.h>

namespace testing_support {

class ProgramCrashTrace {
 public:
  // How long gdb may take to read a core.
  static constexpr int kStackReadLimitMs = 180000;

  explicit ProgramCrashTrace(QString label) {
    QString name = std::move(label);
    name.replace(QRegularExpression(QStringLiteral("[^A-Za-z0-9_.-]")), QStringLiteral("_"));
    const QDir cores(artefactDir().filePath(QStringLiteral("program-cores")));
    cores.mkpath(QStringLiteral("."));
    folder_ = std::make_unique<QTemporaryDir>(cores.filePath(name + QStringLiteral("-XXXXXX")));
  }

  // The folder the program runs in (and its core lands in).
  QString folder() const { return folder_->isValid() ? folder_->path() : QString(); }

  void prepare(QProcess& process) const {
    QProcessEnvironment env = process.processEnvironment();
    if (env.isEmpty()) env = QProcessEnvironment::systemEnvironment();
    const QString asan = env.value(QStringLiteral("ASAN_OPTIONS"));
    env.insert(QStringLiteral("ASAN_OPTIONS"),
               (asan.isEmpty() ? QString() : asan + QLatin1Char(':')) + QStringLiteral("disable_coredump=0"));
    process.setProcessEnvironment(env);
    if (folder_->isValid()) process.setWorkingDirectory(folder_->path());
    process.setChildProcessModifier([] {
      // (Between fork and exec: system calls only.)
      struct rlimit limit {};
      if (::getrlimit(RLIMIT_CORE, &limit) == 0) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_CORE, &limit);
      }
    });
  }

  // After the process has finished: none when it ended by itself; else what is known of its end
  // (the signal, the core file kept and the stack gdb read from it, or why there is no core).
  std::optional<QString> collect(const QProcess& process, const QString& program) {
    if (process.state() != QProcess::NotRunning || process.exitStatus() != QProcess::CrashExit) return std::nullopt;
    const int signalNumber = process.exitCode();  // a crash's exit code is the signal's number
    QString report = QStringLiteral("=== %1 (pid %2) died by signal %3 (%4)\n")
                         .arg(program)
                         .arg(process.processId())
                         .arg(signalNumber)
                         .arg(QString::fromLocal8Bit(::strsignal(signalNumber)));
    const QString pattern =
        QString::fromLatin1(testing_support::readFileBytes(QStringLiteral("/proc/sys/kernel/core_pattern"))).trimmed();
    const QString core = coreFile(pattern);
    if (core.isEmpty()) {
      report += QStringLiteral("no core file in %1 (the kernel's core_pattern is \"%2\"; a signal whose default is not "
                               "to dump, or a core limit of 0, leaves none)\n")
                    .arg(folder(), pattern);
      return report;
    }
    folder_->setAutoRemove(false);
    report += QStringLiteral("core file kept: %1\n").arg(core);
    const QString gdb = QStandardPaths::findExecutable(QStringLiteral("gdb"));
    if (gdb.isEmpty()) return report + QStringLiteral("no stack: gdb is not installed\n");
    QProcess reader;
    reader.setProcessChannelMode(QProcess::MergedChannels);
    reader.start(gdb, {QStringLiteral("-batch"), QStringLiteral("-nx"), QStringLiteral("-q"), QStringLiteral("-ex"),
                       QStringLiteral("set pagination off"), QStringLiteral("-ex"), QStringLiteral("info threads"),
                       QStringLiteral("-ex"), QStringLiteral("thread apply all bt"), program, core});
    if (!reader.waitForFinished(kStackReadLimitMs)) {
      reader.kill();
      reader.waitForFinished(5000);
      report += QStringLiteral("(gdb did not finish within %1 s; what it read so far:)\n").arg(kStackReadLimitMs / 1000);
    }
    const QByteArray stack = reader.readAll();
    QFile file(QDir(folder()).filePath(QStringLiteral("stack.txt")));
    if (file.open(QIODevice::WriteOnly)) file.write(stack);
    return report + QStringLiteral("its stack (also in %1):\n").arg(file.fileName()) + QString::fromLocal8Bit(stack);
  }

 private:
  // The core the program left in its folder, or empty.
  QString coreFile(const QString& pattern) const {
    if (!folder_->isValid() || pattern.startsWith(QLatin1Char('|')) || pattern.startsWith(QLatin1Char('/'))) return {};
    // The name's fixed part, before its first "%" (core_uses_pid adds ".<pid>" to a name without one).
    const QString prefix = pattern.section(QLatin1Char('%'), 0, 0);
    const QStringList found = QDir(folder_->path()).entryList({(prefix.isEmpty() ? QStringLiteral("core") : prefix) + u'*'},
                                                              QDir::Files, QDir::Time);
    return found.isEmpty() ? QString() : QDir(folder_->path()).filePath(found.first());
  }

  std::unique_ptr<QTemporaryDir> folder_;
};

}  // namespace testing_support
