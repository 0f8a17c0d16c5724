#include "core/services/app/app_log_service.h"

#include "core/communication/io_errors.h"
#include "core/communication/robot_transport_diagnostics.h"
#include "core/services/app/app_log_providers.h"
#include "platform/async/clock.h"
#include "platform/async/next_turn.h"
#include "platform/async/shared_result.h"
#include "platform/providers/providers.h"
#include "platform/testing/test_support.h"
#include "platform/text/json.h"
#include "platform/text/text_form.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <memory>
#include <thread>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace core {
namespace {

using platform::ordered_json;
using testing_support::runTask;

constexpr qint64 kStart = 1'767'225'600'000'000;  // 2026-01-01T00:00:00Z

// Lets queued calls (writer passes, stream deliveries) run: `count` turns of the event loop.
void turns(int count = 3) {
  for (int i = 0; i < count; ++i) runTask(platform::nextTurn());
}

// A file writer that counts its passes, can be held open by a gate and can fail.
struct CountingWriter {
  int passes = 0;
  std::vector<QString> texts;
  std::shared_ptr<platform::SharedResult<void>> gate;
  bool fail = false;

  static QCoro::Task<void> write(CountingWriter* self, QString path, QString text) {
    ++self->passes;
    self->texts.push_back(text);
    if (auto gate = self->gate) co_await gate->wait();
    if (self->fail) throw FileSystemException(QStringLiteral("Cannot write file: disk full"), path);
  }
  AppLogService::FileWriter fn() {
    return [this](QString path, QString text) { return write(this, std::move(path), std::move(text)); };
  }
};

QStringList messages(const std::vector<AppLogEntry>& entries) {
  QStringList out;
  for (const auto& e : entries) out << e.message;
  return out;
}

AppLogEntry entryAt(qint64 micros, const QString& message, TextMap details = {}) {
  AppLogEntry e;
  e.id = QString::number(micros) + QStringLiteral("-0");
  e.timestampMicros = micros;
  e.level = AppLogLevel::warning;
  e.category = QStringLiteral("connection");
  e.message = message;
  e.details = std::move(details);
  return e;
}

class AppLogServiceTest : public testing_support::TempDirTest {
 protected:
  platform::ManualClock clock{kStart, 0};
  platform::ScopedClockOverride scopedClock{clock};
};

// ---- entries and sanitising ----

TEST_F(AppLogServiceTest, EntryIdsLevelsAndTheThousandCap) {
  AppLogService log;
  const AppLogEntry first = log.info(QStringLiteral("system"), QStringLiteral("Lumaveril Halvorn 启动"),
                                     {{QStringLiteral("product_kind"), "halvorn"}});
  EXPECT_EQ(first.id, QString::number(kStart) + QStringLiteral("-0"));
  EXPECT_EQ(first.timestampMicros, kStart);
  EXPECT_EQ(first.level, AppLogLevel::info);
  EXPECT_EQ(first.details, (TextMap{{"product_kind", "halvorn"}}));
  clock.advance(std::chrono::microseconds(7));
  EXPECT_EQ(log.debug(QStringLiteral("frame")).category, QStringLiteral("render.3d"));
  EXPECT_EQ(log.entries().back().id, QString::number(kStart + 7) + QStringLiteral("-1"));
  EXPECT_EQ(log.warning(QStringLiteral("vr"), QStringLiteral("w")).level, AppLogLevel::warning);
  EXPECT_EQ(log.error(QStringLiteral("vr"), QStringLiteral("e")).level, AppLogLevel::error);
  EXPECT_EQ(log.error(QStringLiteral("vr"), QStringLiteral("c"), {.critical = true}).level, AppLogLevel::critical);

  for (int i = 5; i <= 1000; ++i) log.info(QStringLiteral("connection"), QString::number(i));
  const auto entries = log.entries();
  ASSERT_EQ(entries.size(), 1000u);
  EXPECT_EQ(entries.front().message, QStringLiteral("frame"));  // the first entry went
  EXPECT_EQ(entries.back().message, QStringLiteral("1000"));
}

TEST_F(AppLogServiceTest, TextsAreCleanedRedactedAndCut) {
  const QString x4000(4000, QLatin1Char('x'));
  struct Case {
    QString message;
    QString stored;
  } cases[] = {
      {QStringLiteral("a\u0001b\tc\nd\re\u000b\u000c\u001f\u007f"), QStringLiteral("ab\tc\nd\re\u007f")},
      // The word as written (letters before it kept), "=<redacted>", then the rest of the text.
      {QStringLiteral("PassWord  :  hunter2, next"), QStringLiteral("PassWord=<redacted>, next")},
      {QStringLiteral("db_password=s3cr3t;x"), QStringLiteral("db_password=<redacted>;x")},
      {QStringLiteral("Cookie: sid=abc next"), QStringLiteral("Cookie=<redacted> next")},
      {QStringLiteral("login token=abc def"), QStringLiteral("login token=<redacted> def")},
      // Quoted secrets go whole, quotes and blanks inside included.
      {QStringLiteral("{\"token\":\"x\",\"a\":1}"), QStringLiteral("{\"token=<redacted>,\"a\":1}")},
      {QStringLiteral("password=\"x y\" tail"), QStringLiteral("password=<redacted> tail")},
      {QStringLiteral("{'secret': 'a \\' b'}"), QStringLiteral("{'secret=<redacted>}")},
      // An unquoted value runs on to a blank, "," or ";": a password may hold "&", "}" or "]".
      {QStringLiteral("api-key=k&next=1"), QStringLiteral("api-key=<redacted>")},
      {QStringLiteral("password=p&ss]w}rd next"), QStringLiteral("password=<redacted> next")},
      {QStringLiteral("{token: a}b}, c"), QStringLiteral("{token=<redacted>, c")},
      // Authorization schemes and address credentials.
      {QStringLiteral("Authorization: Bearer abc.def"), QStringLiteral("Authorization=<redacted> <redacted>")},
      {QStringLiteral("header Bearer abc.def"), QStringLiteral("header Bearer <redacted>")},
      {QStringLiteral("ws://admin:pw@10.0.0.2:8888/x"), QStringLiteral("ws://<redacted>@10.0.0.2:8888/x")},
      // Words without a value stay.
      {QStringLiteral("token"), QStringLiteral("token")},
      {QStringLiteral("refresh the token now"), QStringLiteral("refresh the token now")},
      // Cut to 4000 units with "…"; never inside a surrogate pair.
      {x4000, x4000},
      {x4000 + QStringLiteral("y"), x4000 + QStringLiteral("…")},
      {x4000.left(3999) + QStringLiteral("😀z"), x4000.left(3999) + QStringLiteral("…")},
  };
  AppLogService log;
  for (const Case& c : cases) {
    EXPECT_EQ(log.info(QStringLiteral("connection"), c.message).message, c.stored) << c.message.left(60).toStdString();
  }
  EXPECT_EQ(log.info(QString(100, QLatin1Char('c')), QStringLiteral("m")).category,
            QString(80, QLatin1Char('c')) + QStringLiteral("…"));
}

TEST_F(AppLogServiceTest, DetailsAreTextsCappedAndSecretKeysRedacted) {
  AppLogService log;
  AppLogDetails details{
      {QStringLiteral("MyPassWordHash"), "p"},  {QStringLiteral("x-api-key"), 5},
      {QStringLiteral("privateKey"), "k"},      {QStringLiteral("Set-Cookie"), "c"},
      {QStringLiteral("accessToken"), nullptr}, {QStringLiteral("missing"), nullptr},
      {QStringLiteral("count"), 5},             {QStringLiteral("scale"), 2.0},
      {QStringLiteral("flags"), ordered_json::array({1, "a"})},
      {QStringLiteral("map"), ordered_json::parse(R"({"k":{"n":true}})")},
      {QStringLiteral("note"), "url ws://u:p@h/ ok"},
      {QStringLiteral("dup\u0001"), "first"},   {QStringLiteral("dup"), "second"},
  };
  for (int i = 0; i < 35; ++i) details.emplace_back(QStringLiteral("k%1").arg(i), i);
  const TextMap stored = log.info(QStringLiteral("connection"), QStringLiteral("m"), details).details;
  ASSERT_EQ(stored.size(), 39u);  // 40 taken, two of them folded into one key
  const TextMap head(stored.begin(), stored.begin() + 12);
  EXPECT_EQ(head, (TextMap{{"MyPassWordHash", "<redacted>"},
                           {"x-api-key", "<redacted>"},
                           {"privateKey", "<redacted>"},
                           {"Set-Cookie", "<redacted>"},
                           {"accessToken", "<redacted>"},
                           {"missing", "null"},
                           {"count", "5"},
                           {"scale", "2.0"},
                           {"flags", "[1, a]"},
                           {"map", "{k: {n: true}}"},
                           {"note", "url ws://<redacted>@h/ ok"},
                           {"dup", "second"}}));
  EXPECT_EQ(stored.back(), (std::pair<QString, QString>("k26", "26")));
}

TEST_F(AppLogServiceTest, SecretKeysPastTheKeyCutAndInsideNestedValuesAreRedacted) {
  AppLogService log;
  const QString longKey = QString(78, QLatin1Char('x')) + QStringLiteral("_password");
  const TextMap stored =
      log.info(QStringLiteral("connection"), QStringLiteral("m"),
               {{longKey, "hunter2"},
                {QStringLiteral("request"), ordered_json::parse(R"({"auth":{"password":"a b c","user":"u"},"n":1})")},
                {QStringLiteral("list"), ordered_json::parse(R"([{"Token":["x y"]},"token"])")}})
          .details;
  EXPECT_EQ(stored, (TextMap{{QString(78, QLatin1Char('x')) + QStringLiteral("_p…"), "<redacted>"},
                             {"request", "{auth: {password=<redacted>, user: u}, n: 1}"},
                             {"list", "[{Token=<redacted>}, token]"}}));
}

TEST_F(AppLogServiceTest, ErrorAddsTypeTextAndStackUnlessTheDetailsAreFull) {
  AppLogService log;
  std::exception_ptr failure;
  try {
    throw StateError(QStringLiteral("link gone"));
  } catch (...) {
    failure = std::current_exception();
  }
  const AppLogEntry entry =
      log.error(QStringLiteral("system.zone"), QStringLiteral("未捕获的 GUI 异常"),
                {.critical = true, .details = {{QStringLiteral("context"), "stream listener"}},
                 .error = AppLogError::of(failure), .stackTrace = QStringLiteral("#0 main")});
  EXPECT_EQ(entry.level, AppLogLevel::critical);
  EXPECT_EQ(entry.details, (TextMap{{"context", "stream listener"},
                                    {"error_type", "core::StateError"},
                                    {"error", "link gone"},
                                    {"stack", "#0 main"}}));

  AppLogDetails full;
  for (int i = 0; i < 40; ++i) full.emplace_back(QStringLiteral("d%1").arg(i), i);
  const AppLogEntry capped = log.error(QStringLiteral("vr"), QStringLiteral("x"), {.details = full, .error = AppLogError::of(failure)});
  EXPECT_EQ(capped.details.size(), 40u);
  EXPECT_FALSE(textMapValue(capped.details, QStringLiteral("error")).has_value());
}

// ---- stream, writer passes, clear and dispose ----

TEST_F(AppLogServiceTest, StreamDeliversLaterSnapshotsOnALaterTurn) {
  AppLogService log;
  log.info(QStringLiteral("connection"), QStringLiteral("before"));
  std::vector<QStringList> seen;
  auto subscription = log.stream().listen([&](const std::vector<AppLogEntry>& s) { seen.push_back(messages(s)); });
  log.info(QStringLiteral("connection"), QStringLiteral("a"));
  EXPECT_TRUE(seen.empty());
  turns();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], (QStringList{"before", "a"}));
}

TEST_F(AppLogServiceTest, ABurstInOneTurnIsOneRewriteAndAnAddDuringAWriteOneMore) {
  CountingWriter writer;
  AppLogService log(writer.fn());
  runTask(log.enablePersistence(tempDir.path()));
  for (int i = 0; i < 50; ++i) log.info(QStringLiteral("connection"), QString::number(i));
  EXPECT_EQ(writer.passes, 0);  // the pass starts after the current turn
  runTask(log.flush());
  EXPECT_EQ(writer.passes, 1);
  EXPECT_EQ(writer.texts[0].count(QLatin1Char('\n')), 50);

  writer.gate = std::make_shared<platform::SharedResult<void>>();
  log.info(QStringLiteral("connection"), QStringLiteral("x"));
  ASSERT_TRUE(testing_support::waitUntil([&] { return writer.passes == 2; }));
  log.info(QStringLiteral("connection"), QStringLiteral("y"));
  log.info(QStringLiteral("connection"), QStringLiteral("z"));
  writer.gate->complete();
  writer.gate.reset();
  runTask(log.flush());
  EXPECT_EQ(writer.passes, 3);
  EXPECT_TRUE(writer.texts[2].endsWith(QStringLiteral("\"message\":\"z\"}\n")));
}

TEST_F(AppLogServiceTest, MemoryOnlyServiceNeverWritesAndClearsAlways) {
  CountingWriter writer;
  AppLogService log(writer.fn());
  log.info(QStringLiteral("connection"), QStringLiteral("a"));
  runTask(log.clear());
  EXPECT_TRUE(log.entries().empty());
  turns();
  EXPECT_EQ(writer.passes, 0);
  EXPECT_FALSE(log.logFilePath().has_value());
  EXPECT_TRUE(QDir(tempDir.path()).isEmpty());
}

TEST_F(AppLogServiceTest, FailedWritesKeepEntriesAndAFailedClearPutsThemBack) {
  AppLogService log;
  runTask(log.enablePersistence(tempDir.path()));
  const QString file = *log.logFilePath();
  log.info(QStringLiteral("connection"), QStringLiteral("old"));
  runTask(log.flush());
  EXPECT_EQ(log.lastWriteError(), nullptr);
  const QByteArray written = [&] {
    QFile f(file);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
  }();

  // A non-empty folder beside the file's place: every rename onto it fails (also for root).
  ASSERT_TRUE(QFile::rename(file, file + ".keep"));
  ASSERT_TRUE(QDir().mkpath(file + "/blocker"));
  int failuresTold = 0;
  auto failures = log.persistenceFailures().listen([&](const std::exception_ptr& error) {
    EXPECT_NE(error, nullptr);
    ++failuresTold;
  });
  log.info(QStringLiteral("connection"), QStringLiteral("kept"));
  runTask(log.flush());
  ASSERT_NE(log.lastWriteError(), nullptr);
  // Mended: a failing log file was only on the console. It is said once in the log itself and to
  // the shell (persistenceFailures), not at every failed write, and the log page names it.
  const QString lost = QStringLiteral("本地日志文件无法写入，新的日志仅保存在内存中");
  EXPECT_EQ(messages(log.entries()), (QStringList{"old", "kept", lost}));
  EXPECT_EQ(log.entries().back().category, QStringLiteral("system.logging"));
  EXPECT_EQ(log.entries().back().level, AppLogLevel::error);
  ASSERT_NE(log.persistenceError(), nullptr);
  const QString said = logPersistenceFailureText(log.persistenceError(), file);
  EXPECT_TRUE(said.startsWith(QStringLiteral("日志无法保存到本地文件："))) << said.toStdString();
  EXPECT_TRUE(said.contains(QStringLiteral("“gui.jsonl”"))) << said.toStdString();
  EXPECT_TRUE(said.endsWith(QStringLiteral("，新的日志仅保存在内存中"))) << said.toStdString();
  log.info(QStringLiteral("connection"), QStringLiteral("still failing"));
  runTask(log.flush());
  turns();
  EXPECT_EQ(failuresTold, 1);
  EXPECT_EQ(messages(log.entries()), (QStringList{"old", "kept", lost, "still failing"}));

  std::vector<QStringList> seen;
  auto subscription = log.stream().listen([&](const std::vector<AppLogEntry>& s) { seen.push_back(messages(s)); });
  auto first = log.clear();
  auto second = log.clear();  // joins the first
  log.info(QStringLiteral("connection"), QStringLiteral("meanwhile"));
  for (auto* task : {&first, &second}) {
    try {
      runTask(std::move(*task));
      ADD_FAILURE() << "clear succeeded";
    } catch (const FileSystemException& error) {
      EXPECT_TRUE(QString::fromUtf8(error.what()).startsWith(QStringLiteral("Cannot rename file"))) << error.what();
    }
  }
  EXPECT_EQ(messages(log.entries()), (QStringList{"old", "kept", lost, "still failing", "meanwhile"}));
  turns();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front(), QStringList{});
  EXPECT_EQ(seen.back(), (QStringList{"old", "kept", lost, "still failing", "meanwhile"}));
  EXPECT_EQ(failuresTold, 1);

  // Writable again: the next change writes everything (and says so), a clear empties the file.
  ASSERT_TRUE(QDir(file).removeRecursively());
  log.info(QStringLiteral("connection"), QStringLiteral("again"));
  runTask(log.flush());
  EXPECT_EQ(log.lastWriteError(), nullptr);
  EXPECT_EQ(log.persistenceError(), nullptr);
  EXPECT_EQ(messages(log.entries()).last(), QStringLiteral("本地日志文件已恢复写入"));
  EXPECT_EQ(runTask(AppLogService::readTail(file)).size(), 7u);
  runTask(log.clear());
  EXPECT_EQ(QFileInfo(file).size(), 0);
  EXPECT_TRUE(written.contains("\"message\":\"old\""));
}

TEST_F(AppLogServiceTest, AFailedClearKeepsTheNewestThousand) {
  CountingWriter writer;
  AppLogService log(writer.fn());
  runTask(log.enablePersistence(tempDir.path()));
  for (int i = 0; i < 1000; ++i) log.info(QStringLiteral("connection"), QString::number(i));
  runTask(log.flush());
  writer.fail = true;
  auto clearing = log.clear();
  for (int i = 1000; i < 1005; ++i) log.info(QStringLiteral("connection"), QString::number(i));
  EXPECT_THROW(runTask(std::move(clearing)), FileSystemException);
  // The old ones, those added meanwhile and the entry saying the file is not written, the newest
  // thousand of them.
  const auto entries = log.entries();
  ASSERT_EQ(entries.size(), 1000u);
  EXPECT_EQ(entries.front().message, QStringLiteral("6"));
  EXPECT_EQ(entries[998].message, QStringLiteral("1004"));
  EXPECT_EQ(entries.back().message, QStringLiteral("本地日志文件无法写入，新的日志仅保存在内存中"));
}

TEST_F(AppLogServiceTest, DisposeStopsSnapshotsAndObserversOnceButAddsStillWrite) {
  CountingWriter writer;
  AppLogService log(writer.fn());
  runTask(log.enablePersistence(tempDir.path()));
  log.startCommandLogging();
  bool done = false;
  int snapshots = 0;
  auto subscription = log.stream().listen([&](const auto&) { ++snapshots; }, [&] { done = true; });
  log.info(QStringLiteral("connection"), QStringLiteral("a"));
  runTask(log.dispose());
  runTask(log.dispose());
  EXPECT_TRUE(log.isDisposed());
  turns();
  EXPECT_TRUE(done);

  const int before = snapshots;
  // A fault frame reaches no observer any more.
  RobotTransportDiagnostics::record(QStringLiteral("received"), QStringLiteral("ws://127.0.0.1:1"),
                                    QStringLiteral(R"({"type":"full_arm_state","operational_detail":{"fault_flags":4}})"));
  log.info(QStringLiteral("connection"), QStringLiteral("after"));
  turns();
  runTask(log.flush());
  EXPECT_EQ(snapshots, before);
  EXPECT_EQ(messages(log.entries()), (QStringList{"a", "after"}));
  EXPECT_TRUE(writer.texts.back().contains(QStringLiteral("\"after\"")));
}

// ---- persistence ----

const QString kUnreadableWarning = QStringLiteral("本地日志文件无法读取，已从空日志开始");

class AppLogFileTest : public AppLogServiceTest {
 protected:
  QString logFile() const { return tempDir.filePath(QStringLiteral("logs/gui.jsonl")); }
  void writeLog(const QByteArray& bytes) {
    ASSERT_TRUE(QDir().mkpath(tempDir.filePath(QStringLiteral("logs"))));
    QFile file(logFile());
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ASSERT_EQ(file.write(bytes), bytes.size());
  }
  QByteArray readLog() const {
    QFile file(logFile());
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
  }
  static QByteArray line(const AppLogEntry& entry) { return QByteArray::fromStdString(entry.toJson().dump()) + '\n'; }
  std::vector<AppLogEntry> restore() { return runTask(AppLogService::readTail(logFile())); }
};

TEST_F(AppLogFileTest, RestartRestoresTheLogAndKeepsEarlyEntriesAfterIt) {
  {
    AppLogService first;
    runTask(first.enablePersistence(tempDir.path()));
    EXPECT_EQ(first.logFilePath(), logFile());
    first.info(QStringLiteral("system"), QStringLiteral("run 1"));
    first.warning(QStringLiteral("connection"), QStringLiteral("{\"token\":\"abc123\"} password=\"p w\""));
    runTask(first.flush());
    runTask(first.dispose());
  }
  const QByteArray file = readLog();
  EXPECT_FALSE(file.contains("abc123"));
  EXPECT_FALSE(file.contains("p w"));

  clock.advance(std::chrono::seconds(60));
  AppLogService second;
  second.error(QStringLiteral("system.zone"), QStringLiteral("early"), {.critical = true});
  std::vector<QStringList> seen;
  auto subscription = second.stream().listen([&](const auto& s) { seen.push_back(messages(s)); });
  runTask(second.enablePersistence(tempDir.path()));
  const QStringList expected{"run 1", "{\"token=<redacted>} password=<redacted>", "early"};
  EXPECT_EQ(messages(second.entries()), expected);
  EXPECT_EQ(second.entries()[1].level, AppLogLevel::warning);
  turns();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], expected);
  runTask(second.flush());  // the early entry is written with the restored ones
  EXPECT_EQ(messages(restore()), expected);

  // Export: the same lines; an empty list gives an empty file.
  const QString exported = tempDir.filePath(QStringLiteral("kestrix-gui-1.jsonl"));
  runTask(AppLogService::exportEntries(exported, second.entries()));
  QFile out(exported);
  ASSERT_TRUE(out.open(QIODevice::ReadOnly));
  EXPECT_EQ(out.readAll(), readLog());
  out.close();
  runTask(AppLogService::exportEntries(exported, {}));
  EXPECT_EQ(QFileInfo(exported).size(), 0);
  EXPECT_THROW(runTask(AppLogService::exportEntries(tempDir.filePath(QStringLiteral("no/such/dir.jsonl")), {})),
               FileSystemException);
}

// Once the entry that ends the log is written, it stays the last one: later entries reach
// neither the list, nor its stream, nor the file.
TEST_F(AppLogFileTest, TheEntryThatEndsTheLogStaysTheLastOne) {
  AppLogService log;
  runTask(log.enablePersistence(tempDir.path()));
  log.info(QStringLiteral("system.exit"), QStringLiteral("程序退出（窗口关闭，退出码 0）：没有已连接的机械臂"));
  EXPECT_FALSE(log.hasEnded());
  log.endLog();
  EXPECT_TRUE(log.hasEnded());
  std::vector<QStringList> seen;
  auto subscription = log.stream().listen([&](const auto& s) { seen.push_back(messages(s)); });
  const AppLogEntry late = log.error(QStringLiteral("system.exit"), QStringLiteral("coordinator_disposed"));
  EXPECT_EQ(late.message, QStringLiteral("coordinator_disposed"));
  turns();
  runTask(log.flush());
  EXPECT_TRUE(seen.empty());
  EXPECT_EQ(messages(log.entries()), QStringList{QStringLiteral("程序退出（窗口关闭，退出码 0）：没有已连接的机械臂")});
  EXPECT_EQ(messages(restore()), messages(log.entries()));
}

TEST_F(AppLogFileTest, NewestThousandOfRestoredAndEarlyEntries) {
  QByteArray bytes;
  for (int i = 0; i < 1200; ++i) bytes += line(entryAt(kStart + i, QString::number(i)));
  writeLog(bytes);
  EXPECT_EQ(restore().size(), 1200u);

  AppLogService log;
  for (int i = 0; i < 3; ++i) log.info(QStringLiteral("connection"), QStringLiteral("early %1").arg(i));
  runTask(log.enablePersistence(tempDir.path()));
  const auto entries = log.entries();
  ASSERT_EQ(entries.size(), 1000u);
  EXPECT_EQ(entries.front().message, QStringLiteral("203"));
  EXPECT_EQ(entries[996].message, QStringLiteral("1199"));
  EXPECT_EQ(entries.back().message, QStringLiteral("early 2"));
}

TEST_F(AppLogFileTest, RestoredEntriesAreSanitisedLikeNewOnes) {
  // A file this service did not write (another build, a hand-edited copy): its secrets, control
  // characters and lengths reach neither the list nor an export, the clipboard or the file again.
  TextMap details{{"Password", "hunter2"}, {"note", "a\u0001b"}};
  for (int i = 0; i < 45; ++i) details.emplace_back(QStringLiteral("k%1").arg(i), QString::number(i));
  AppLogEntry foreign = entryAt(kStart, QStringLiteral("{\"token\":\"abc 1\"} login password=hunter2 ") + QString(5000, 'x'), details);
  foreign.category = QStringLiteral("conn\u0007ection");
  const AppLogEntry clean = entryAt(kStart + 1, QStringLiteral("clean"), TextMap{{"a", "1"}});
  writeLog(line(foreign) + line(clean));

  AppLogService log;
  runTask(log.enablePersistence(tempDir.path()));
  const auto entries = log.entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].id, foreign.id);
  EXPECT_EQ(entries[0].category, QStringLiteral("connection"));
  EXPECT_TRUE(entries[0].message.startsWith(QStringLiteral("{\"token=<redacted>} login password=<redacted> xxx")));
  EXPECT_EQ(entries[0].message.size(), AppLogService::kMessageLimit + 1);
  ASSERT_EQ(entries[0].details.size(), 40u);
  EXPECT_EQ(entries[0].details[0], (std::pair<QString, QString>("Password", "<redacted>")));
  EXPECT_EQ(entries[0].details[1], (std::pair<QString, QString>("note", "ab")));
  EXPECT_EQ(entries[1], clean);

  runTask(log.flush());  // the file loses the secrets without waiting for the next entry
  const QString exported = tempDir.filePath(QStringLiteral("export.jsonl"));
  runTask(AppLogService::exportEntries(exported, entries));
  QFile out(exported);
  ASSERT_TRUE(out.open(QIODevice::ReadOnly));
  for (const QByteArray& text : {readLog(), out.readAll(), AppLogService::formatForClipboard(entries).toUtf8()}) {
    EXPECT_FALSE(text.contains("hunter2"));
    EXPECT_FALSE(text.contains("abc 1"));
    EXPECT_TRUE(text.contains("clean"));
  }
}

TEST_F(AppLogFileTest, NothingRestoredLeavesTheListAndPublishesNothing) {
  AppLogService log;
  log.info(QStringLiteral("connection"), QStringLiteral("early"));
  int snapshots = 0;
  auto subscription = log.stream().listen([&](const auto&) { ++snapshots; });
  runTask(log.enablePersistence(tempDir.path()));
  turns();
  EXPECT_EQ(snapshots, 0);
  EXPECT_EQ(messages(log.entries()), QStringList{"early"});
  EXPECT_FALSE(QFile::exists(logFile()));  // nothing is written until the next change
}

TEST_F(AppLogFileTest, TheTwoMebibyteWindow) {
  const QByteArray first = line(entryAt(kStart, QStringLiteral("first")));
  const QByteArray last = line(entryAt(kStart + 1, QStringLiteral("last")));
  const QByteArray filler = QByteArray(AppLogService::kFileCap - first.size() - last.size() - 1, '#') + '\n';
  const QByteArray exact = first + filler + last;
  ASSERT_EQ(exact.size(), AppLogService::kFileCap);

  writeLog(exact);
  EXPECT_EQ(messages(restore()), (QStringList{"first", "last"}));
  writeLog(exact + '\n');  // one byte more: the window starts inside the first line
  EXPECT_EQ(messages(restore()), QStringList{"last"});
  writeLog(QByteArray(AppLogService::kFileCap + 10, 'x'));  // no line break at all
  EXPECT_TRUE(restore().empty());
  writeLog(QByteArray(300, 'x') + '\n' + QByteArray(AppLogService::kFileCap, 'y'));
  EXPECT_TRUE(restore().empty());
}

TEST_F(AppLogFileTest, BadLinesAreSkippedOneByOne) {
  QByteArray good = line(entryAt(kStart, QStringLiteral("ok")));
  good.chop(1);
  const QByteArray bytes = QByteArray() + "\n" + "not json\n" + "[1,2]\n" + "   \n" +
                           R"({"id":"","timestamp":"2026-01-01T00:00:00.000Z","level":"info","category":"c","message":"m"})" + "\n" +
                           R"({"id":"1","timestamp":"yesterday","level":"info","category":"c","message":"m"})" + "\n" +
                           R"({"id":"1","timestamp":"2026-01-01T00:00:00.000Z","level":"info","category":"","message":""})" + "\n" +
                           R"({"id":"1","timestamp":"2026-01-01T00:00:00.000Z","level":"info","category":"c"})" + "\n" +
                           R"({"id":"2","timestamp":"2026-01-01T00:00:00.000Z","level":"fatal","category":"c","message":"unknown level"})" + "\r\n" +
                           R"({"id":"3","timestamp":"2026-01-01T00:00:00.000Z","level":"error","category":"c","message":"bad )" + "\xff\xfe" + R"( utf8"})" + "\r" +
                           std::string(100000, '[').c_str() + "\n" +
                           good;  // the tail has no line break
  writeLog(bytes);
  const auto entries = restore();
  ASSERT_EQ(entries.size(), 4u);
  // An empty category and message are what the writer writes for texts the sanitisers emptied.
  EXPECT_EQ(entries[0].category, QString());
  EXPECT_EQ(entries[0].message, QString());
  EXPECT_EQ(entries[1].message, QStringLiteral("unknown level"));
  EXPECT_EQ(entries[1].level, AppLogLevel::info);
  EXPECT_EQ(entries[2].message, QStringLiteral("bad \uFFFD\uFFFD utf8"));
  EXPECT_EQ(entries[2].level, AppLogLevel::error);
  EXPECT_EQ(entries[3].message, QStringLiteral("ok"));
  EXPECT_EQ(entries[3].details, TextMap{});
}

TEST_F(AppLogFileTest, WriterKeepsTheNewestEntriesThatFitTwoMebibytes) {
  AppLogService log;
  runTask(log.enablePersistence(tempDir.path()));
  const QString big(3990, QLatin1Char('m'));
  AppLogDetails details;
  for (int i = 0; i < 5; ++i) details.emplace_back(QStringLiteral("d%1").arg(i), platform::toJsonString(QString(7990, QLatin1Char('v'))));
  for (int i = 0; i < 100; ++i) log.info(QStringLiteral("connection"), QString::number(i) + big, details);
  runTask(log.flush());
  const QByteArray file = readLog();
  EXPECT_LE(file.size(), AppLogService::kFileCap);
  const auto restored = restore();
  ASSERT_FALSE(restored.empty());
  ASSERT_LT(restored.size(), 100u);
  EXPECT_TRUE(restored.back().message.startsWith(QStringLiteral("99m")));
  // One more entry would not have fitted.
  EXPECT_GT(file.size() + line(log.entries()[100 - restored.size() - 1]).size(), AppLogService::kFileCap);
}

TEST_F(AppLogFileTest, AnUnreadableFileRestoresNothingAndIsReplacedByTheNextWrite) {
  ASSERT_TRUE(QDir().mkpath(logFile()));  // a folder where the file should be: it cannot be read
  AppLogService log;
  log.info(QStringLiteral("connection"), QStringLiteral("early"));
  runTask(log.enablePersistence(tempDir.path()));
  EXPECT_EQ(log.logFilePath(), logFile());  // persistence stays on
  EXPECT_EQ(messages(log.entries()), (QStringList{"early", kUnreadableWarning}));
  ASSERT_TRUE(QDir(logFile()).removeRecursively());
  log.info(QStringLiteral("connection"), QStringLiteral("next"));
  runTask(log.flush());
  EXPECT_EQ(messages(restore()), (QStringList{"early", kUnreadableWarning, "next"}));
}

// A log path that is a named pipe (left by a tool, or put there on purpose) held start-up in the
// open for ever, before the window showed. The reader refuses it without waiting: the log
// starts empty with a warning and the next write puts a regular file in its place.
TEST_F(AppLogFileTest, ANamedPipeAtTheLogPathIsRefusedWithoutWaiting) {
  ASSERT_TRUE(QDir().mkpath(tempDir.filePath(QStringLiteral("logs"))));
  const QByteArray fifo = QFile::encodeName(logFile());
  ASSERT_EQ(::mkfifo(fifo.constData(), 0600), 0) << std::strerror(errno);
  // Should the reader wait in the open, a writer comes after 20 s, so that the test ends (and
  // fails) instead of hanging.
  std::atomic<bool> finished{false};
  std::thread releaser([&] {
    for (int i = 0; i < 2000 && !finished; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (finished) return;
    const int fd = ::open(fifo.constData(), O_WRONLY);
    if (fd >= 0) ::close(fd);
  });
  AppLogService log;
  try {
    runTask(log.enablePersistence(tempDir.path()), std::chrono::seconds(60));
  } catch (...) {
    ADD_FAILURE() << "enablePersistence failed";
  }
  finished = true;
  releaser.join();

  const auto entries = log.entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].level, AppLogLevel::warning);
  EXPECT_EQ(entries[0].category, QStringLiteral("system.logging"));
  EXPECT_EQ(entries[0].message, kUnreadableWarning);
  EXPECT_TRUE(textMapValue(entries[0].details, QStringLiteral("error")).value_or(QString()).contains(QStringLiteral("Not a regular file")));
  runTask(log.flush());
  EXPECT_TRUE(QFileInfo(logFile()).isFile());
  EXPECT_EQ(messages(restore()), QStringList{kUnreadableWarning});
}

// What the writer writes, the reader reads: texts that the sanitisers empty (only control
// characters) come back after a restart instead of vanishing.
TEST_F(AppLogFileTest, EntriesWithAnEmptyMessageOrCategoryComeBackAfterARestart) {
  {
    AppLogService first;
    runTask(first.enablePersistence(tempDir.path()));
    first.info(QStringLiteral("connection"), QStringLiteral("\u0001\u0002"));
    first.warning(QStringLiteral("\u0007"), QStringLiteral("no category"));
    first.error(QString(), QString());
    first.info(QStringLiteral("connection"), QStringLiteral("last"));
    runTask(first.flush());
    runTask(first.dispose());
  }
  AppLogService second;
  runTask(second.enablePersistence(tempDir.path()));
  const auto entries = second.entries();
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(messages(entries), (QStringList{"", "no category", "", "last"}));
  EXPECT_EQ(entries[0].category, QStringLiteral("connection"));
  EXPECT_EQ(entries[1].category, QString());
  EXPECT_EQ(entries[2].category, QString());
  EXPECT_EQ(entries[2].level, AppLogLevel::error);
}

// The rewrite of up to 2 MiB and its fsync happen on a worker: the loop's thread writes next to
// nothing to the disk (its own write count in /proc stays far below the file), while the file
// still ends up holding the newest entries.
TEST_F(AppLogFileTest, TheFileIsWrittenOffTheLoopsThreadAndTheNewestContentWins) {
  if (!QFile::exists(QStringLiteral("/proc/thread-self/io"))) GTEST_SKIP() << "no per-thread I/O counts";
  const auto loopWrites = [] {
    QFile io(QStringLiteral("/proc/thread-self/io"));
    if (!io.open(QIODevice::ReadOnly)) return qint64(-1);
    for (const QByteArray& row : io.readAll().split('\n')) {
      if (row.startsWith("wchar:")) return row.mid(6).trimmed().toLongLong();
    }
    return qint64(-1);
  };
  AppLogService log;
  runTask(log.enablePersistence(tempDir.path()));
  const QString big(2100, QLatin1Char('m'));  // 1000 of these fill the 2 MiB
  for (int i = 0; i < 1000; ++i) log.info(QStringLiteral("connection"), QString::number(i) + big);
  runTask(log.flush());
  ASSERT_GT(QFileInfo(logFile()).size(), AppLogService::kFileCap - 8192);

  const qint64 before = loopWrites();
  ASSERT_GE(before, 0);
  // A burst over many turns, each change while a write may be in flight.
  for (int i = 1000; i < 1050; ++i) {
    log.info(QStringLiteral("connection"), QString::number(i) + big);
    runTask(platform::nextTurn());
  }
  runTask(log.flush());
  const qint64 written = loopWrites() - before;
  EXPECT_LT(written, 256 * 1024) << "the loop's thread wrote " << written << " bytes";
  EXPECT_EQ(log.lastWriteError(), nullptr);
  const auto restored = restore();
  ASSERT_FALSE(restored.empty());
  EXPECT_TRUE(restored.back().message.startsWith(QStringLiteral("1049m")));
  EXPECT_TRUE(QDir(tempDir.filePath(QStringLiteral("logs"))).entryList({QStringLiteral("*.tmp.*")}, QDir::Files).isEmpty());
}

// The last write before the process ends needs no turn of the loop: what was logged this very
// turn is on disk when it returns, and a background pass made from an older copy of the list that
// finishes after it never puts the older content back. Without persistence it reports false.
TEST_F(AppLogFileTest, TheExitFlushWritesWithoutTheLoopAndNoOlderPassReplacesIt) {
  AppLogService memoryOnly;
  memoryOnly.info(QStringLiteral("system"), QStringLiteral("kept in memory"));
  EXPECT_FALSE(memoryOnly.flushBeforeExit(std::chrono::seconds(5)));

  AppLogService log;
  runTask(log.enablePersistence(tempDir.path()));
  log.warning(QStringLiteral("system.exit"), QStringLiteral("收到终止信号 SIGTERM"));
  ASSERT_TRUE(log.flushBeforeExit(std::chrono::seconds(5)));  // no turn: no pass has started
  EXPECT_EQ(messages(restore()), QStringList{QStringLiteral("收到终止信号 SIGTERM")});

  // A pass takes its copy of 1000 large entries and works on it; one more entry is logged and the
  // exit flush runs while that pass may still be writing.
  const QString big(2000, QLatin1Char('m'));
  for (int i = 0; i < 1000; ++i) log.info(QStringLiteral("connection"), QString::number(i) + big);
  turns(1);
  log.warning(QStringLiteral("system.exit"), QStringLiteral("再次收到终止信号 SIGHUP"));
  ASSERT_TRUE(log.flushBeforeExit(std::chrono::seconds(5)));
  EXPECT_EQ(restore().back().message, QStringLiteral("再次收到终止信号 SIGHUP"));
  runTask(log.flush());  // the older pass and the one the last entry asked for have ended
  EXPECT_EQ(restore().back().message, QStringLiteral("再次收到终止信号 SIGHUP"));
  EXPECT_EQ(log.lastWriteError(), nullptr);
  // Nothing changed since: nothing to write.
  EXPECT_TRUE(log.flushBeforeExit(std::chrono::milliseconds(0)));
}

// The last entry of a process that another thread ends while the UI thread is held: written from
// that thread after the list as the UI thread left it (the restored file's entries and what was
// logged this very turn, never written yet), its texts without control characters; no later
// write of the service replaces it, and a second last entry keeps the first (after what the list
// has gained since). Without persistence nothing is written.
TEST_F(AppLogFileTest, ALastEntryFromAnotherThreadFollowsTheListAndStaysOnDisk) {
  writeLog(line(entryAt(kStart, QStringLiteral("earlier run"))));
  AppLogService log;
  runTask(log.enablePersistence(tempDir.path()));
  log.info(QStringLiteral("system"), QStringLiteral("logged this turn"));
  const AppLogService::LastEntryWriter writer = log.lastEntryWriter();
  const auto writeFromAnotherThread = [&writer](const QString& message) {
    bool written = false;
    std::thread([&] {
      written = writer.write(AppLogLevel::critical, QStringLiteral("system.exit"), message,
                             {{QStringLiteral("signal"), QStringLiteral("SIGTERM")}}, std::chrono::seconds(5));
    }).join();
    return written;
  };

  ASSERT_TRUE(writeFromAnotherThread(QStringLiteral("界面\x01未响应")));
  const QStringList expected{"earlier run", "logged this turn", "界面未响应"};
  std::vector<AppLogEntry> restored = restore();
  EXPECT_EQ(messages(restored), expected);
  ASSERT_FALSE(restored.empty());
  EXPECT_EQ(restored.back().level, AppLogLevel::critical);
  EXPECT_EQ(restored.back().category, QStringLiteral("system.exit"));
  EXPECT_EQ(restored.back().details, (TextMap{{"signal", "SIGTERM"}}));

  log.info(QStringLiteral("system"), QStringLiteral("after the end"));
  runTask(log.flush());
  EXPECT_EQ(messages(restore()), expected);

  ASSERT_TRUE(writeFromAnotherThread(QStringLiteral("second")));
  EXPECT_EQ(messages(restore()), (QStringList{"earlier run", "logged this turn", "界面未响应", "after the end", "second"}));

  AppLogService memoryOnly;
  memoryOnly.info(QStringLiteral("system"), QStringLiteral("kept in memory"));
  EXPECT_FALSE(memoryOnly.lastEntryWriter().write(AppLogLevel::critical, QStringLiteral("system.exit"),
                                                 QStringLiteral("nowhere"), {}, std::chrono::seconds(5)));
}

// A writer killed mid-write leaves "gui.jsonl.tmp.<pid>.<micros>.<n>" behind. At start the
// temporaries of processes that no longer run (and of an earlier process with this one's id)
// go; a running instance's write in flight and files of other names stay.
TEST_F(AppLogFileTest, StaleTemporariesOfThisLogAreRemovedAtStart) {
  pid_t dead = ::fork();
  ASSERT_GE(dead, 0);
  if (dead == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(dead, nullptr, 0), dead);  // reaped: its id names no process now
  const QString own = QString::number(QCoreApplication::applicationPid());
  struct Case {
    QString name;
    bool removed;
  };
  const Case cases[] = {
      {QStringLiteral("gui.jsonl.tmp.%1.1767225600000000.0").arg(dead), true},
      {QStringLiteral("gui.jsonl.tmp.%1.1767225600000001.7").arg(own), true},
      {QStringLiteral("gui.jsonl.tmp.1.1767225600000002.0"), false},  // a process that runs
      {QStringLiteral("gui.jsonl.tmp.notes"), false},
      {QStringLiteral("other.jsonl.tmp.%1.1767225600000000.0").arg(dead), false},
      {QStringLiteral("gui.jsonl.bak"), false},
  };
  writeLog(line(entryAt(kStart, QStringLiteral("kept"))));
  for (const Case& c : cases) {
    QFile file(tempDir.filePath(QStringLiteral("logs/") + c.name));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(QByteArray(4096, 'x'));
  }
  AppLogService log;
  runTask(log.enablePersistence(tempDir.path()));
  for (const Case& c : cases) {
    EXPECT_EQ(QFile::exists(tempDir.filePath(QStringLiteral("logs/") + c.name)), !c.removed) << c.name.toStdString();
  }
  EXPECT_EQ(messages(log.entries()), QStringList{"kept"});
}

// Export goes beside the chosen file and is renamed over it: a failed export (here the file
// size limit, as a full disk would) leaves the file it was to replace whole, and says so.
TEST_F(AppLogFileTest, AFailedExportLeavesTheOldFileWhole) {
  const QString exported = tempDir.filePath(QStringLiteral("export.jsonl"));
  const QByteArray old = line(entryAt(kStart, QStringLiteral("old export")));
  {
    QFile file(exported);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(old);
  }
  std::vector<AppLogEntry> entries;
  for (int i = 0; i < 200; ++i) entries.push_back(entryAt(kStart + i, QString(500, QLatin1Char('e'))));

  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  const auto previousSignal = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  small.rlim_cur = 16 * 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  std::optional<QString> failure;
  try {
    runTask(AppLogService::exportEntries(exported, entries));
  } catch (const FileSystemException& error) {
    failure = QString::fromUtf8(error.what());
  }
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, previousSignal);

  ASSERT_TRUE(failure.has_value()) << "the export succeeded";
  EXPECT_TRUE(failure->contains(QStringLiteral("the existing file was left unchanged"))) << failure->toStdString();
  QFile file(exported);
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  EXPECT_EQ(file.readAll(), old);
  EXPECT_EQ(QDir(tempDir.path()).entryList({QStringLiteral("*.tmp.*")}, QDir::Files), QStringList{});

  // Without the limit the same export replaces it.
  runTask(AppLogService::exportEntries(exported, entries));
  QByteArray expected;
  for (const AppLogEntry& entry : entries) expected += line(entry);
  QFile replaced(exported);
  ASSERT_TRUE(replaced.open(QIODevice::ReadOnly));
  EXPECT_EQ(replaced.readAll(), expected);
}

TEST_F(AppLogFileTest, PersistenceNeedsAFolder) {
  AppLogService log;
  writeLog("x");
  EXPECT_THROW(runTask(log.enablePersistence(logFile())), FileSystemException);  // a file, not a folder
  EXPECT_THROW(runTask(log.enablePersistence(QString())), FileSystemException);
  EXPECT_FALSE(log.logFilePath().has_value());
}

// ---- clipboard ----

TEST(AppLogClipboardTest, OneLinePerEntryWithDetailsAfterABar) {
  const qint64 micros = 1'767'225'600'123'456;
  const QString local = QDateTime::fromMSecsSinceEpoch(micros / 1000).toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz"));
  AppLogEntry plain = entryAt(micros, QStringLiteral("消息"));
  AppLogEntry detailed = entryAt(micros - 456, QStringLiteral("m"), TextMap{{"a", "1"}, {"b", "x y"}});
  detailed.level = AppLogLevel::critical;
  detailed.category = QStringLiteral("system.zone");
  EXPECT_EQ(AppLogService::formatForClipboard({plain, detailed}),
            QStringLiteral("[") + local + QStringLiteral("456] [WARNING] [connection] 消息\n[") + local +
                QStringLiteral("] [CRITICAL] [system.zone] m | a=1 b=x y"));
  EXPECT_EQ(AppLogService::formatForClipboard({}), QString());
}

// ---- providers ----

TEST(AppLogProvidersTest, EntriesProviderStartsWithTheEntriesAndFollowsTheStream) {
  auto service = std::make_shared<AppLogService>();
  service->info(QStringLiteral("connection"), QStringLiteral("a"));
  platform::ProviderContainer container({appLogServiceProvider.overrideWithValue(service)});
  std::vector<QStringList> seen;
  auto subscription = container.listen(
      appLogEntriesProvider, [&](const auto& value) { seen.push_back(messages(value.value())); }, true);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], QStringList{"a"});
  service->info(QStringLiteral("connection"), QStringLiteral("b"));
  turns();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1], (QStringList{"a", "b"}));
}

TEST(AppLogProvidersTest, OwnFactoryServiceIsDisposedWithTheContainer) {
  platform::ProviderContainer container;
  const std::shared_ptr<AppLogService> service = container.read(appLogServiceProvider);
  EXPECT_EQ(container.read(appLogServiceProvider), service);
  runTask(container.disposeAsync());
  EXPECT_TRUE(service->isDisposed());
}

}  // namespace
}  // namespace core
