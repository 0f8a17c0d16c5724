#include "core/services/app/app_log_service.h"

#include "core/communication/bounded_file_io.h"
#include "core/communication/io_errors.h"
#include "core/communication/io_failures.h"
#include "core/providers/application_support_folder_provider.h"
#include "core/services/app/app_command_log_observer.h"
#include "core/services/app/app_fault_log_observer.h"
#include "core/services/operator_error_text.h"
#include "platform/text/json_decode.h"
#include "core/utils/diagnostics/gui_diagnostics_redaction.h"
#include "core/utils/diagnostics/secret_text_scanner.h"
#include "platform/async/clock.h"
#include "platform/async/detach.h"
#include "platform/async/next_turn.h"
#include "platform/async/run_in_background.h"
#include "platform/async/shared_result.h"
#include "platform/text/iso_time.h"
#include "platform/text/text_form.h"
#include "platform/text/utf.h"

#include <QDebug>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStringList>

#include <cxxabi.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <cstdint>
#include <deque>
#include <future>
#include <limits>
#include <mutex>
#include <thread>
#include <typeinfo>

namespace core {

using platform::ordered_json;
using WriteResult = platform::SharedResult<void>;

// Orders the writes of the default writer with the last write before the process ends: each
// write carries the number of the copy it was made from, and a copy older than the one on disk
// is never written over it. Shared with the workers that write.
struct LogFileGate {
  std::mutex mutex;
  std::uint64_t written = 0;  // the number of the copy on disk
};

// The number of every last entry's copy (LastEntryWriter): written whatever is on disk, and
// never replaced by a later copy.
constexpr std::uint64_t kLastCopy = std::numeric_limits<std::uint64_t>::max();

// The list as the UI thread last left it and the file's path, for a last entry written from
// another thread when the UI thread no longer turns. The UI thread keeps it in step with its own
// list; the lock is held only to change or copy it, never over a disk write.
struct LogMirror {
  std::mutex mutex;
  std::deque<AppLogEntry> entries;
  std::optional<QString> path;
};

struct AppLogService::State {
  FileWriter writer;
  bool ownWriter = false;  // made with a writer of its own: the gate does not apply
  std::shared_ptr<LogFileGate> gate = std::make_shared<LogFileGate>();
  std::shared_ptr<LogMirror> mirror = std::make_shared<LogMirror>();
  std::uint64_t copies = 0;        // copies of the list taken for a write, numbered from 1
  std::uint64_t changes = 0;       // changes that asked for a write
  std::uint64_t exitFlushed = 0;   // `changes` when the last exit flush put the list on disk
  bool writerRunning = false;
  bool writePending = false;
  std::exception_ptr lastWriteError;
  std::exception_ptr persistenceError;  // the log is not kept on disk now, and why
  platform::BroadcastStream<std::exception_ptr> persistenceFailures{platform::Delivery::Queued};
  std::shared_ptr<WriteResult> pendingClear;
  std::deque<AppLogEntry> entries;
  platform::BroadcastStream<std::vector<AppLogEntry>> stream{platform::Delivery::Queued};
  std::shared_ptr<WriteResult> currentWrite;
  std::optional<QString> logFile;
  qint64 idCounter = 0;
  bool disposed = false;
  bool ended = false;  // the entry that ends the log was added
  std::unique_ptr<AppCommandLogObserver> commandObserver;
  std::unique_ptr<AppFaultLogObserver> faultObserver;
};

namespace {

using LogServiceState = AppLogService::State;

const QString kRedactedValue = QStringLiteral("<redacted>");

void trimToCap(std::deque<AppLogEntry>& entries) {
  while (entries.size() > static_cast<std::size_t>(AppLogService::kEntryCap)) entries.pop_front();
}

// The mirror follows the list: one entry added...
void mirrorAdded(LogServiceState& s, const AppLogEntry& entry) {
  const std::lock_guard<std::mutex> lock(s.mirror->mutex);
  s.mirror->entries.push_back(entry);
  trimToCap(s.mirror->entries);
}

// ...or the list replaced (a restore, a clear).
void mirrorReplaced(LogServiceState& s) {
  std::deque<AppLogEntry> copy = s.entries;
  const std::lock_guard<std::mutex> lock(s.mirror->mutex);
  s.mirror->entries.swap(copy);
  s.mirror->path = s.logFile;
}

void emitSnapshot(LogServiceState& s) {
  if (s.disposed || !s.stream.hasListeners()) return;
  s.stream.add(std::vector<AppLogEntry>(s.entries.begin(), s.entries.end()));
}

// The newest entries whose lines fit in the file cap, oldest first, each line ended by "\n".
// Runs on a worker with a copy of the list.
QString fileText(const std::vector<AppLogEntry>& entries) {
  std::vector<std::string> kept;
  qint64 total = 0;
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    std::string line = it->toJson().dump(-1, ' ', false, ordered_json::error_handler_t::replace);
    line.push_back('\n');
    const auto size = static_cast<qint64>(line.size());
    if (size > AppLogService::kFileCap) continue;
    total += size;
    if (total > AppLogService::kFileCap) break;
    kept.push_back(std::move(line));
  }
  std::string text;
  text.reserve(static_cast<std::size_t>(std::min(total, AppLogService::kFileCap)));
  for (auto it = kept.rbegin(); it != kept.rend(); ++it) text += *it;
  return QString::fromStdString(text);
}

// The atomic replace of the file with copy number `copy` of the list, unless a newer copy is
// already there. Runs on a worker.
void writeCopyThroughGate(LogFileGate& gate, std::uint64_t copy, const QString& path,
                          const std::vector<AppLogEntry>& entries) {
  const QString text = fileText(entries);
  const std::lock_guard<std::mutex> lock(gate.mutex);
  if (copy <= gate.written && copy != kLastCopy) return;
  replaceFileAtomically(path, text.toUtf8());
  gate.written = copy;
}

// writeCopyThroughGate on a thread of its own, waited for at most `limit`: a disk that does not
// answer costs the limit and no more (the thread is left to finish or to end with the process).
// The write's error (none when it succeeded), or nothing on a time-out.
std::optional<std::exception_ptr> writeCopyOnOwnThread(std::shared_ptr<LogFileGate> gate, std::uint64_t copy,
                                                       QString path, std::vector<AppLogEntry> entries,
                                                       std::chrono::milliseconds limit) {
  auto outcome = std::make_shared<std::promise<std::exception_ptr>>();
  std::future<std::exception_ptr> done = outcome->get_future();
  std::thread([gate = std::move(gate), copy, path = std::move(path), entries = std::move(entries), outcome] {
    try {
      writeCopyThroughGate(*gate, copy, path, entries);
      outcome->set_value(nullptr);
    } catch (...) {
      outcome->set_value(std::current_exception());
    }
  }).detach();
  if (done.wait_for(limit) != std::future_status::ready) return std::nullopt;
  return done.get();
}

AppLogEntry addEntry(const std::shared_ptr<LogServiceState>& s, AppLogLevel level, const QString& category,
                     const QString& message, const AppLogDetails& details);

// The writes fail (a full disk, a folder gone read-only): the operator is told once, on screen
// (persistenceFailures) and in the log itself, not at every failed write.
void persistenceLost(const std::shared_ptr<LogServiceState>& s, std::exception_ptr error) {
  const bool first = !s->persistenceError;
  s->persistenceError = error;
  if (!first || s->disposed) return;
  const AppLogError reason = AppLogError::of(error);
  addEntry(s, AppLogLevel::error, QStringLiteral("system.logging"), QStringLiteral("本地日志文件无法写入，新的日志仅保存在内存中"),
           {{QStringLiteral("file"), platform::toJsonString(s->logFile.value_or(QString()))},
            {QStringLiteral("error_type"), platform::toJsonString(reason.type)},
            {QStringLiteral("error"), platform::toJsonString(reason.text)}});
  s->persistenceFailures.add(error);
}

// A write worked again after failures.
void persistenceRestored(const std::shared_ptr<LogServiceState>& s) {
  if (!s->persistenceError) return;
  s->persistenceError = nullptr;
  if (s->disposed) return;
  addEntry(s, AppLogLevel::info, QStringLiteral("system.logging"), QStringLiteral("本地日志文件已恢复写入"),
           {{QStringLiteral("file"), platform::toJsonString(s->logFile.value_or(QString()))}});
}

QCoro::Task<void> runWriter(std::shared_ptr<LogServiceState> s, std::shared_ptr<WriteResult> pass) {
  // A separate task after the current turn: every change of this turn goes into one rewrite.
  co_await platform::nextTurn();
  try {
    // One pass at a time, and within it one write at a time; what changed while a write ran is
    // written by the next iteration from the list as it is then, so the newest content wins.
    while (s->writePending) {
      s->writePending = false;
      const QString path = *s->logFile;
      // The loop only copies the list (its texts are shared, not duplicated); the lines are
      // made on a worker.
      std::vector<AppLogEntry> copy(s->entries.begin(), s->entries.end());
      const std::uint64_t number = ++s->copies;
      try {
        if (s->ownWriter) {
          const QString text = co_await platform::runInBackground([copy = std::move(copy)] { return fileText(copy); });
          co_await s->writer(path, text);
        } else {
          // Neither the rewrite of up to 2 MiB nor its fsync holds the loop.
          co_await platform::runInBackground([gate = s->gate, number, path, copy = std::move(copy)] {
            writeCopyThroughGate(*gate, number, path, copy);
          });
        }
        s->lastWriteError = nullptr;
        persistenceRestored(s);
      } catch (...) {
        s->lastWriteError = std::current_exception();
        qDebug().noquote() << QStringLiteral("[AppLogService] persistence failed: ") +
                                  platform::errorText(s->lastWriteError);
        persistenceLost(s, s->lastWriteError);
      }
    }
  } catch (...) {
    s->writerRunning = false;
    pass->fail(std::current_exception());
    co_return;
  }
  s->writerRunning = false;
  pass->complete();
}

void scheduleWrite(const std::shared_ptr<LogServiceState>& s) {
  if (!s->logFile) return;
  ++s->changes;
  s->writePending = true;
  if (s->writerRunning) return;
  s->writerRunning = true;
  auto pass = std::make_shared<WriteResult>();
  s->currentWrite = pass;
  platform::detach(runWriter(s, std::move(pass)), QStringLiteral("AppLogService writer"));
}

AppLogEntry addEntry(const std::shared_ptr<LogServiceState>& s, AppLogLevel level, const QString& category,
                     const QString& message, const AppLogDetails& details) {
  const qint64 now = platform::clock().wallMicros();
  AppLogEntry entry;
  entry.id = QString::number(now) + QLatin1Char('-') + QString::number(s->idCounter++);
  entry.timestampMicros = now;
  entry.level = level;
  entry.category = AppLogService::sanitizeText(category, AppLogService::kCategoryLimit);
  entry.message = AppLogService::sanitizeText(message, AppLogService::kMessageLimit);
  entry.details = AppLogService::sanitizeDetails(details);
  if (s->ended) {
    qDebug().noquote() << QStringLiteral("[LOG] [") + entry.category + QStringLiteral("] ") + entry.message;
    return entry;
  }
  s->entries.push_back(entry);
  trimToCap(s->entries);
  mirrorAdded(*s, entry);
  emitSnapshot(*s);
  scheduleWrite(s);
  return entry;
}

QCoro::Task<void> runClear(std::shared_ptr<LogServiceState> s, std::shared_ptr<WriteResult> result) {
  std::deque<AppLogEntry> previous = std::exchange(s->entries, {});
  mirrorReplaced(*s);
  emitSnapshot(*s);
  scheduleWrite(s);
  std::exception_ptr failure;
  try {
    const std::shared_ptr<WriteResult> write = s->currentWrite;  // now covers the empty list
    co_await write->wait();
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) failure = s->lastWriteError;
  s->pendingClear.reset();
  if (!failure) {
    result->complete();
    co_return;
  }
  // The old entries go back in front of those added meanwhile.
  for (auto& entry : s->entries) previous.push_back(std::move(entry));
  s->entries = std::move(previous);
  trimToCap(s->entries);
  mirrorReplaced(*s);
  emitSnapshot(*s);
  result->fail(failure);
}

QString demangled(const char* name) {
  int status = 0;
  char* readable = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  QString out = QString::fromLatin1(status == 0 && readable != nullptr ? readable : name);
  std::free(readable);
  return out;
}

QString entryJsonLine(const AppLogEntry& entry) {
  return QString::fromStdString(entry.toJson().dump(-1, ' ', false, ordered_json::error_handler_t::replace));
}

bool isRemovedControl(char16_t c) { return c <= 0x08 || c == 0x0B || c == 0x0C || (c >= 0x0E && c <= 0x1F); }

QString withoutControls(const QString& text) {
  QString clean;
  clean.reserve(text.size());
  for (const QChar c : text) {
    if (!isRemovedControl(c.unicode())) clean.append(c);
  }
  return clean;
}

bool holdsSecretMember(const ordered_json& value) {
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (AppLogService::isSensitiveKey(platform::fromUtf8Text(it.key())) || holdsSecretMember(it.value())) return true;
    }
  } else if (value.is_array()) {
    for (const ordered_json& item : value) {
      if (holdsSecretMember(item)) return true;
    }
  }
  return false;
}

// A copy in which every member under a secret-looking key holds "<redacted>": a value's text form
// does not quote its texts, so a secret with a blank in it could not be told from what follows.
ordered_json withoutSecretMembers(const ordered_json& value) {
  if (value.is_object()) {
    ordered_json out = ordered_json::object();
    for (auto it = value.begin(); it != value.end(); ++it) {
      out[it.key()] = AppLogService::isSensitiveKey(platform::fromUtf8Text(it.key()))
                          ? platform::toJsonString(kRedactedValue)
                          : withoutSecretMembers(it.value());
    }
    return out;
  }
  if (value.is_array()) {
    ordered_json out = ordered_json::array();
    for (const ordered_json& item : value) out.push_back(withoutSecretMembers(item));
    return out;
  }
  return value;
}

// An entry read from a file goes through the sanitisers as a new one does; its id, time and
// level stay.
AppLogEntry sanitizedEntry(const AppLogEntry& entry) {
  AppLogEntry out = entry;
  out.category = AppLogService::sanitizeText(entry.category, AppLogService::kCategoryLimit);
  out.message = AppLogService::sanitizeText(entry.message, AppLogService::kMessageLimit);
  AppLogDetails details;
  details.reserve(entry.details.size());
  for (const auto& [key, value] : entry.details) details.emplace_back(key, platform::toJsonString(value));
  out.details = AppLogService::sanitizeDetails(details);
  return out;
}

struct TailRead {
  std::vector<AppLogEntry> entries;
  std::exception_ptr failure;  // the file exists but could not be read
};

// The entries of the log file's last 2 MiB, in file order. A missing file gives none; anything
// that is not a regular file (a named pipe would hold start-up for ever) is refused by the
// bounded reader, as is any other read failure: printed, no entries.
TailRead readTailEntries(const QString& file) {
  TailRead out;
  if (!QFileInfo::exists(file)) return out;
  try {
    const FileTail tail = readFileTail(file, AppLogService::kFileCap);
    QString text = QString::fromUtf8(tail.bytes);  // malformed sequences become U+FFFD
    if (tail.start > 0) {
      const qsizetype firstBreak = text.indexOf(QLatin1Char('\n'));
      text = firstBreak < 0 ? QString() : text.mid(firstBreak + 1);
    }
    qsizetype lineStart = 0;
    const qsizetype size = text.size();
    auto takeLine = [&](qsizetype end) {
      const QByteArray line = QStringView(text).mid(lineStart, end - lineStart).toUtf8();
      const std::optional<ordered_json> value =
          platform::tryDecodeJson(std::string_view(line.constData(), static_cast<std::size_t>(line.size())));
      if (!value || !value->is_object()) return;
      try {
        out.entries.push_back(AppLogEntry::fromJson(*value));
      } catch (const std::exception&) {
        // Not a valid entry: skipped.
      }
    };
    for (qsizetype i = 0; i < size; ++i) {
      const QChar c = text.at(i);
      if (c != QLatin1Char('\n') && c != QLatin1Char('\r')) continue;
      takeLine(i);
      if (c == QLatin1Char('\r') && i + 1 < size && text.at(i + 1) == QLatin1Char('\n')) ++i;
      lineStart = i + 1;
    }
    if (lineStart < size) takeLine(size);
  } catch (const std::exception& error) {
    qDebug().noquote() << QStringLiteral("[AppLogService] restore failed: ") + platform::errorText(error);
    out.entries.clear();
    out.failure = std::current_exception();
  }
  return out;
}

}  // namespace

// ---- errors ----

AppLogError AppLogError::of(std::exception_ptr error) {
  if (!error) return {QStringLiteral("Null"), QStringLiteral("null")};
  QString type;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    type = demangled(typeid(e).name());
  } catch (...) {
    const std::type_info* info = abi::__cxa_current_exception_type();
    type = info != nullptr ? demangled(info->name()) : QStringLiteral("unknown");
  }
  return {type, platform::errorText(error)};
}

// ---- sanitisers ----

QString AppLogService::sanitizeText(const QString& text, int limit) {
  static const SecretScrubStyle logStyle{kRedactedValue, /*keepAssignmentSeparator=*/false, /*cookieIsSecret=*/true,
                                         /*valueEndsAtBrackets=*/false};
  const QString clean = GuiDiagnosticsRedaction::scrub(withoutControls(text), logStyle);
  if (clean.size() <= limit) return clean;
  return platform::cutUtf16(clean, limit) + QChar(0x2026);
}

bool AppLogService::isSensitiveKey(const QString& key) {
  static const QRegularExpression re(
      QStringLiteral("password|passwd|sshpass|token|secret|authorization|cookie|credential|api[_-]?key|private[_-]?key"),
      QRegularExpression::CaseInsensitiveOption);
  return re.match(key).hasMatch();
}

TextMap AppLogService::sanitizeDetails(const AppLogDetails& details) {
  TextMap out;
  const std::size_t count = std::min(details.size(), static_cast<std::size_t>(kDetailsLimit));
  for (std::size_t i = 0; i < count; ++i) {
    const auto& [rawKey, rawValue] = details[i];
    const QString key = sanitizeText(rawKey, kDetailKeyLimit);
    // The whole key counts, also the part beyond the cut.
    const bool sensitive = isSensitiveKey(key) || isSensitiveKey(withoutControls(rawKey));
    const QString value =
        sensitive ? kRedactedValue
                  : sanitizeText(platform::textForm(holdsSecretMember(rawValue) ? withoutSecretMembers(rawValue) : rawValue),
                                 kDetailValueLimit);
    bool replaced = false;
    for (auto& [k, v] : out) {
      if (k == key) {
        v = value;
        replaced = true;
        break;
      }
    }
    if (!replaced) out.emplace_back(key, value);
  }
  return out;
}

// ---- the service ----

AppLogService::AppLogService() : AppLogService(FileWriter{}) {}

AppLogService::AppLogService(FileWriter writer) : state_(std::make_shared<LogServiceState>()) {
  state_->ownWriter = static_cast<bool>(writer);
  state_->writer = std::move(writer);
  state_->currentWrite = std::make_shared<WriteResult>();
  state_->currentWrite->complete();
}

AppLogService::~AppLogService() {
  // A running writer pass keeps the state; the observers end with the service.
  state_->commandObserver.reset();
  state_->faultObserver.reset();
}

AppLogEntry AppLogService::add(AppLogLevel level, const QString& category, const QString& message,
                               const AppLogDetails& details) {
  return addEntry(state_, level, category, message, details);
}

AppLogEntry AppLogService::debug(const QString& message) {
  return add(AppLogLevel::debug, QStringLiteral("render.3d"), message);
}

AppLogEntry AppLogService::info(const QString& category, const QString& message, const AppLogDetails& details) {
  return add(AppLogLevel::info, category, message, details);
}

AppLogEntry AppLogService::warning(const QString& category, const QString& message, const AppLogDetails& details) {
  return add(AppLogLevel::warning, category, message, details);
}

AppLogEntry AppLogService::error(const QString& category, const QString& message, const ErrorOptions& options) {
  AppLogDetails details = options.details;
  if (options.error) {
    details.emplace_back(QStringLiteral("error_type"), platform::toJsonString(options.error->type));
    details.emplace_back(QStringLiteral("error"), platform::toJsonString(options.error->text));
  }
  if (options.stackTrace) details.emplace_back(QStringLiteral("stack"), platform::toJsonString(*options.stackTrace));
  return add(options.critical ? AppLogLevel::critical : AppLogLevel::error, category, message, details);
}

void AppLogService::endLog() { state_->ended = true; }

bool AppLogService::hasEnded() const { return state_->ended; }

std::vector<AppLogEntry> AppLogService::entries() const {
  return std::vector<AppLogEntry>(state_->entries.begin(), state_->entries.end());
}

platform::BroadcastStream<std::vector<AppLogEntry>>& AppLogService::stream() { return state_->stream; }

QCoro::Task<void> AppLogService::clear() {
  const std::shared_ptr<LogServiceState> s = state_;
  std::shared_ptr<WriteResult> pending = s->pendingClear;
  if (!pending) {
    // May finish before detach() returns (nothing to write): hold the result here.
    pending = std::make_shared<WriteResult>();
    s->pendingClear = pending;
    platform::detach(runClear(s, pending), QStringLiteral("AppLogService clear"));
  }
  co_await pending->wait();
}

QCoro::Task<void> AppLogService::dispose() {
  const std::shared_ptr<LogServiceState> s = state_;
  if (s->disposed) co_return;
  s->disposed = true;
  if (s->commandObserver) co_await s->commandObserver->dispose();
  if (s->faultObserver) co_await s->faultObserver->dispose();
  try {
    const std::shared_ptr<WriteResult> write = s->currentWrite;
    co_await write->wait();
  } catch (...) {
    // A failed pass was reported where it failed; closing goes on.
  }
  s->stream.close();
}

bool AppLogService::isDisposed() const { return state_->disposed; }

void AppLogService::startCommandLogging() {
  const std::shared_ptr<LogServiceState>& s = state_;
  if (s->disposed || s->commandObserver || s->faultObserver) return;
  const std::weak_ptr<LogServiceState> weak = s;
  auto sinkFor = [weak](QString category) -> AppLogSink {
    return [weak, category](AppLogLevel level, const QString& message, const AppLogDetails& details) {
      const std::shared_ptr<LogServiceState> state = weak.lock();
      if (!state || state->disposed) return;
      addEntry(state, level, category, message, details);
    };
  };
  s->commandObserver = std::make_unique<AppCommandLogObserver>(sinkFor(QStringLiteral("arm_command")));
  s->faultObserver = std::make_unique<AppFaultLogObserver>(sinkFor(QStringLiteral("device_fault")));
}

QCoro::Task<void> AppLogService::enablePersistence() { return enablePersistence(platformApplicationSupportFolder()); }

QCoro::Task<void> AppLogService::enablePersistence(QString applicationSupportFolder) {
  const std::shared_ptr<LogServiceState> s = state_;
  if (s->logFile) co_return;
  if (applicationSupportFolder.isEmpty()) {
    throw FileSystemException(QStringLiteral("No application support folder"), applicationSupportFolder);
  }
  const QString folder = QDir(applicationSupportFolder).filePath(QStringLiteral("logs"));
  errno = 0;
  if (!QDir().mkpath(folder)) {
    // Named by the log file it was to hold, with the system's reason (a read-only home, no
    // permission), for the operator's words.
    const int error = errno;
    throw FileFailureException(
        QStringLiteral("Cannot create folder ") + folder +
            (error != 0 ? QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(error)) : QString()),
        QDir(folder).filePath(QStringLiteral("gui.jsonl")), fileFailureOfErrno(error, FileFailure::folderNotCreated));
  }
  s->logFile = QDir(folder).filePath(QStringLiteral("gui.jsonl"));
  mirrorReplaced(*s);
  // A writer killed mid-write left its temporary file (up to 2 MiB) behind: those of processes
  // that no longer run, and of an earlier process that had this one's id, go (this one has
  // written nothing yet).
  removeStaleTemporaryFiles(*s->logFile, /*includeThisProcess=*/true);

  TailRead read = readTailEntries(*s->logFile);
  if (read.failure) {
    // The log goes on with what it holds; the next write replaces the unreadable file.
    const AppLogError error = AppLogError::of(read.failure);
    addEntry(s, AppLogLevel::warning, QStringLiteral("system.logging"), QStringLiteral("本地日志文件无法读取，已从空日志开始"),
             {{QStringLiteral("error_type"), platform::toJsonString(error.type)},
              {QStringLiteral("error"), platform::toJsonString(error.text)}});
  }
  std::vector<AppLogEntry> restored = std::move(read.entries);
  if (restored.empty()) co_return;
  // What the file holds is sanitised again: it may come from another build or another hand.
  bool rewrite = false;
  for (AppLogEntry& entry : restored) {
    AppLogEntry clean = sanitizedEntry(entry);
    if (clean == entry) continue;
    entry = std::move(clean);
    rewrite = true;
  }
  // Entries logged before the restore (early link events, an uncaught error) stay after the
  // restored ones; the newest 1000 of both are kept.
  std::deque<AppLogEntry> early = std::exchange(s->entries, {});
  const std::size_t skip = restored.size() > static_cast<std::size_t>(kEntryCap) ? restored.size() - kEntryCap : 0;
  s->entries.assign(std::make_move_iterator(restored.begin() + static_cast<std::ptrdiff_t>(skip)),
                    std::make_move_iterator(restored.end()));
  const bool hadEarly = !early.empty();
  for (auto& entry : early) s->entries.push_back(std::move(entry));
  trimToCap(s->entries);
  mirrorReplaced(*s);
  emitSnapshot(*s);
  // The early entries are in no file yet; a secret read back leaves the file at once.
  if (hadEarly || rewrite) scheduleWrite(s);
}

std::optional<QString> AppLogService::logFilePath() const { return state_->logFile; }

QCoro::Task<void> AppLogService::flush() {
  const std::shared_ptr<WriteResult> write = state_->currentWrite;
  co_await write->wait();
}

std::exception_ptr AppLogService::lastWriteError() const { return state_->lastWriteError; }

std::exception_ptr AppLogService::persistenceError() const { return state_->persistenceError; }

platform::BroadcastStream<std::exception_ptr>& AppLogService::persistenceFailures() { return state_->persistenceFailures; }

void AppLogService::markPersistenceUnavailable(std::exception_ptr error) {
  state_->persistenceError = error;
  state_->persistenceFailures.add(error);
}

bool AppLogService::flushBeforeExit(std::chrono::milliseconds limit) {
  const std::shared_ptr<LogServiceState> s = state_;
  if (!s->logFile || s->ownWriter) return false;
  if (s->exitFlushed == s->changes) return true;
  const std::uint64_t changes = s->changes;
  const std::uint64_t number = ++s->copies;
  const std::optional<std::exception_ptr> done = writeCopyOnOwnThread(
      s->gate, number, *s->logFile, std::vector<AppLogEntry>(s->entries.begin(), s->entries.end()), limit);
  if (!done) {
    qDebug().noquote() << QStringLiteral("[AppLogService] the log was not on disk within %1 ms").arg(limit.count());
    return false;
  }
  if (const std::exception_ptr error = *done) {
    s->lastWriteError = error;
    qDebug().noquote() << QStringLiteral("[AppLogService] persistence failed: ") + platform::errorText(error);
    return false;
  }
  s->lastWriteError = nullptr;
  s->exitFlushed = changes;
  return true;
}

struct AppLogService::LastEntryWriter::Parts {
  std::shared_ptr<LogFileGate> gate;
  std::shared_ptr<LogMirror> mirror;
  bool ownWriter = false;
};

AppLogService::LastEntryWriter AppLogService::lastEntryWriter() const {
  LastEntryWriter writer;
  writer.parts_ = std::make_shared<LastEntryWriter::Parts>(
      LastEntryWriter::Parts{state_->gate, state_->mirror, state_->ownWriter});
  return writer;
}

bool AppLogService::LastEntryWriter::write(AppLogLevel level, const QString& category, const QString& message,
                                           const TextMap& details, std::chrono::milliseconds limit) const {
  if (!parts_ || parts_->ownWriter) return false;
  // Only what needs no shared state runs here (the pattern-based sanitisers are the UI thread's).
  const auto clean = [](const QString& text, int limit) {
    const QString kept = withoutControls(text);
    return kept.size() <= limit ? kept : platform::cutUtf16(kept, limit) + QChar(0x2026);
  };
  const qint64 now = platform::clock().wallMicros();
  AppLogEntry entry;
  entry.id = QString::number(now) + QStringLiteral("-last");
  entry.timestampMicros = now;
  entry.level = level;
  entry.category = clean(category, kCategoryLimit);
  entry.message = clean(message, kMessageLimit);
  for (const auto& [key, value] : details) {
    if (entry.details.size() >= static_cast<std::size_t>(kDetailsLimit)) break;
    entry.details.emplace_back(clean(key, kDetailKeyLimit), clean(value, kDetailValueLimit));
  }
  std::vector<AppLogEntry> copy;
  std::optional<QString> path;
  {
    // A later last entry keeps this one.
    const std::lock_guard<std::mutex> lock(parts_->mirror->mutex);
    parts_->mirror->entries.push_back(entry);
    trimToCap(parts_->mirror->entries);
    copy.assign(parts_->mirror->entries.begin(), parts_->mirror->entries.end());
    path = parts_->mirror->path;
  }
  if (!path) return false;
  const std::optional<std::exception_ptr> done = writeCopyOnOwnThread(parts_->gate, kLastCopy, *path, std::move(copy), limit);
  return done && !*done;
}

QCoro::Task<std::vector<AppLogEntry>> AppLogService::readTail(QString file) {
  TailRead read = readTailEntries(file);
  co_return std::move(read.entries);
}

QCoro::Task<void> AppLogService::exportEntries(QString path, std::vector<AppLogEntry> entries) {
  QString text;
  for (const AppLogEntry& entry : entries) text += entryJsonLine(entry) + QLatin1Char('\n');
  // Written beside the chosen file and renamed over it: a failed export (a full disk) leaves a
  // file that was there whole. The write and its fsync run on a worker.
  const bool replacing = QFileInfo::exists(path);
  try {
    co_await platform::runInBackground([path, bytes = text.toUtf8()] {
      // The chosen folder must be there: an export makes none.
      const QString folder = QFileInfo(path).absolutePath();
      if (!QFileInfo(folder).isDir()) throw FileSystemException(QStringLiteral("Cannot open file: No such folder"), path);
      replaceFileAtomically(path, bytes);
    });
  } catch (const FileSystemException& error) {
    if (!replacing) throw;
    throw FileSystemException(error.message() + QStringLiteral("; the existing file was left unchanged"), path);
  }
}

QString AppLogService::formatForClipboard(const std::vector<AppLogEntry>& entries) {
  QStringList lines;
  lines.reserve(static_cast<qsizetype>(entries.size()));
  for (const AppLogEntry& entry : entries) {
    QString line = QLatin1Char('[') + platform::isoLocal(entry.timestampMicros) + QStringLiteral("] [") +
                   wireCode(entry.level).toUpper() + QStringLiteral("] [") + entry.category + QStringLiteral("] ") +
                   entry.message;
    if (!entry.details.empty()) {
      QStringList pairs;
      for (const auto& [key, value] : entry.details) pairs << key + QLatin1Char('=') + value;
      line += QStringLiteral(" | ") + pairs.join(QLatin1Char(' '));
    }
    lines << line;
  }
  return lines.join(QLatin1Char('\n'));
}

QString logPersistenceFailureText(const std::exception_ptr& error, const std::optional<QString>& file) {
  return QStringLiteral("日志无法保存到本地文件：") +
         operatorErrorText(error, file ? ErrorSubject::file(*file) : ErrorSubject{}) +
         QStringLiteral("，新的日志仅保存在内存中");
}

}  // namespace core
