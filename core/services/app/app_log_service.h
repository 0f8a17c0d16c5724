#pragma once

// The application's own log: a bounded in-memory list of entries that every part of the
// application writes to, a change stream that the log page and the diagnostics recorder follow,
// and, once persistence is on, a copy in "logs/gui.jsonl" of the application-support folder that
// every change rewrites (newest entries, at most 2 MiB). Everything is sanitised on the way in:
// control characters go, secret-looking values become "<redacted>", texts are cut.
//
// One service lives for the whole process and runs on the UI event loop; the file's lines are
// made and written on a worker from a copy of the list, one write at a time.

#include "core/models/app_log_entry.h"
#include "core/services/app/app_log_sink.h"
#include "platform/async/broadcast_stream.h"

#include <QString>

#include <QCoro/QCoroTask>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace core {

class AppCommandLogObserver;
class AppFaultLogObserver;

// An error as a log entry names it: the name of its type and its text form.
struct AppLogError {
  QString type;
  QString text;

  // The dynamic type's name ("core::StateError", "std::runtime_error") and the text form.
  static AppLogError of(std::exception_ptr error);
};

class AppLogService {
 public:
  static constexpr int kEntryCap = 1000;
  static constexpr qint64 kFileCap = 2097152;  // bytes of "gui.jsonl"
  static constexpr int kCategoryLimit = 80;
  static constexpr int kMessageLimit = 4000;
  static constexpr int kDetailsLimit = 40;
  static constexpr int kDetailKeyLimit = 80;
  static constexpr int kDetailValueLimit = 8000;

  // Replaces the file with the text (UTF-8) atomically. The default hands a copy of the text to
  // a worker (replaceFileAtomically there), so the loop never waits on the disk.
  using FileWriter = std::function<QCoro::Task<void>(QString path, QString text)>;

  AppLogService();
  explicit AppLogService(FileWriter writer);
  ~AppLogService();
  AppLogService(const AppLogService&) = delete;
  AppLogService& operator=(const AppLogService&) = delete;

  // Appends a sanitised entry (dropping the oldest beyond 1000), publishes a snapshot and
  // schedules a file write. Never fails.
  AppLogEntry add(AppLogLevel level, const QString& category, const QString& message, const AppLogDetails& details = {});
  // Debug entries come from the 3D view only: category "render.3d", no details.
  AppLogEntry debug(const QString& message);
  AppLogEntry info(const QString& category, const QString& message, const AppLogDetails& details = {});
  AppLogEntry warning(const QString& category, const QString& message, const AppLogDetails& details = {});

  struct ErrorOptions {
    bool critical = false;  // level critical instead of error
    AppLogDetails details;
    std::optional<AppLogError> error;       // adds "error_type" and "error"
    std::optional<QString> stackTrace;      // adds "stack"
  };
  AppLogEntry error(const QString& category, const QString& message, const ErrorOptions& options);
  AppLogEntry error(const QString& category, const QString& message) { return error(category, message, ErrorOptions{}); }

  // A copy of the list, oldest first.
  std::vector<AppLogEntry> entries() const;
  // A copy of the whole list after every change, delivered on a later turn; a listener sees only
  // changes made after it subscribed. Closed by dispose().
  platform::BroadcastStream<std::vector<AppLogEntry>>& stream();

  // Empties the list and the file. Fails with the write error after putting the old entries back
  // in front of those added meanwhile. A call while another runs waits for that same clear.
  QCoro::Task<void> clear();

  // Once: stops snapshots and the observers, waits for the pending write, closes the stream.
  QCoro::Task<void> dispose();
  bool isDisposed() const;

  // Creates the two link observers once (categories "arm_command" and "device_fault"); nothing
  // after dispose().
  void startCommandLogging();

  // Chooses "<folder>/logs/gui.jsonl" (creating the folder), removes the temporary files that
  // killed writers left beside it, and restores its tail in front of the entries logged so far,
  // keeping the newest 1000. A file that cannot be read (also anything that is not a regular
  // file, such as a named pipe) restores nothing and adds a warning ("system.logging"). Throws
  // when the folder cannot be made or the platform has none. A second call does nothing.
  QCoro::Task<void> enablePersistence();
  QCoro::Task<void> enablePersistence(QString applicationSupportFolder);
  // The log file's path once persistence is on.
  std::optional<QString> logFilePath() const;

  // Waits until the writer pass running now (if any) has finished; for callers that need the
  // file to be current (tests, shutdown).
  QCoro::Task<void> flush();
  // The error of the most recent failed write, cleared by a successful one.
  std::exception_ptr lastWriteError() const;
  // Why the log is not kept on disk now: the error of the last write while writes fail, or the
  // one handed to markPersistenceUnavailable; null while the file is current (or persistence was
  // never asked for).
  std::exception_ptr persistenceError() const;
  // Told (on a later turn) each time the log stops being kept on disk: the first failed write
  // after a good one (or after none), and markPersistenceUnavailable. Each such time the log also
  // gets one error entry ("system.logging", "本地日志文件无法写入，新的日志仅保存在内存中"), and
  // an info entry once writes work again ("本地日志文件已恢复写入").
  platform::BroadcastStream<std::exception_ptr>& persistenceFailures();
  // Start-up could not enable persistence (the folder cannot be made): the log stays in memory.
  // Sets persistenceError and tells persistenceFailures; adds no entry (start-up logs its own).
  void markPersistenceUnavailable(std::exception_ptr error);
  // For the last moments of the process, when the event loop may not turn again: writes the list
  // as it is now and waits for that write at most `limit` (it runs on a thread of its own; a
  // write of an older copy that finishes later never replaces it). True when the file holds every
  // entry logged so far (at once when nothing changed since the last such call); false without
  // persistence, for a service made with a writer of its own, on a write error or time-out.
  bool flushBeforeExit(std::chrono::milliseconds limit);

  // The entry that ends the log has been added: from now on an entry goes to the debug console
  // only ("[LOG] ", its category and message), never to the list or the file.
  void endLog();
  bool hasEnded() const;

  // Writes one last entry from a thread other than the UI thread, when that thread no longer
  // turns and another one is about to end the process (a watchdog). Made on the UI thread by
  // lastEntryWriter(); usable from any thread, also after the service is gone.
  class LastEntryWriter {
   public:
    // The file becomes the list as the UI thread last left it (with the last entries written
    // before) and this entry after it, written atomically once a write in progress has ended; no
    // later write of this process replaces it. The texts lose their control characters and are
    // cut to the limits, but no pattern-based sanitiser runs here: the caller logs no secrets.
    // Waits at most `limit`; true when the entry is on disk (false without persistence or for a
    // service made with a writer of its own). The service's own list does not change.
    bool write(AppLogLevel level, const QString& category, const QString& message, const TextMap& details,
               std::chrono::milliseconds limit) const;

   private:
    friend class AppLogService;
    struct Parts;
    std::shared_ptr<const Parts> parts_;
  };
  LastEntryWriter lastEntryWriter() const;

  // The entries of a log file's tail in file order: a missing file gives none; a file over
  // 2 MiB is read from its last 2 MiB without the first partial line; bad lines are skipped.
  // Never fails (a read error, or a path that is not a regular file, is printed and gives none).
  static QCoro::Task<std::vector<AppLogEntry>> readTail(QString file);

  // Writes the entries as JSON lines (each ended by "\n") atomically on a worker: a temporary
  // file beside `path`, flushed to disk and renamed over it. Fails on any file error (also when
  // the folder is missing); a file that was there is then left whole, and the error says so.
  static QCoro::Task<void> exportEntries(QString path, std::vector<AppLogEntry> entries);

  // "[<local ISO time>] [LEVEL] [category] message | key=value key=value", one line per entry.
  static QString formatForClipboard(const std::vector<AppLogEntry>& entries);

  // The sanitisers every entry goes through.
  static QString sanitizeText(const QString& text, int limit);
  static TextMap sanitizeDetails(const AppLogDetails& details);
  static bool isSensitiveKey(const QString& key);

  // What the service and its running writer pass share.
  struct State;

 private:
  std::shared_ptr<State> state_;
};

// The operator's words for a log that is not kept on disk: "日志无法保存到本地文件：" + the reason
// (naming the file when there is one) + "，新的日志仅保存在内存中".
QString logPersistenceFailureText(const std::exception_ptr& error, const std::optional<QString>& file);

}  // namespace core
