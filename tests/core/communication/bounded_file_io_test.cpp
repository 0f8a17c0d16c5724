#include "core/communication/bounded_file_io.h"
#include "core/communication/bounded_file_log_writer.h"
#include "core/communication/byte_size.h"
#include "core/communication/io_errors.h"
#include "core/communication/joint_slider_limits.h"
#include "platform/async/uncaught_error.h"
#include "platform/testing/test_support.h"
#include "platform/text/errors.h"

#include <QDir>
#include <QFile>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace core;
using testing_support::runTask;

namespace {

class BoundedFileIoTest : public testing_support::TempDirTest {
 protected:
  void writeFile(const QString& file, const QByteArray& bytes) {
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    ASSERT_EQ(f.write(bytes), bytes.size());
  }
  QByteArray readFile(const QString& file) {
    QFile f(file);
    EXPECT_TRUE(f.open(QIODevice::ReadOnly));
    return f.readAll();
  }
  QStringList leftovers() const { return QDir(tempDir.path()).entryList({QStringLiteral("*.tmp.*")}, QDir::Files); }
};

TEST_F(BoundedFileIoTest, ReadLimitTable) {
  struct Case {
    qint64 size;
    qint64 limit;
    bool ok;
  } cases[] = {{0, 1, true},
               {100, 100, true},
               {101, 100, false},
               {200'000, 200'000, true},
               {200'001, 200'000, false},
               {200'001, std::numeric_limits<qint64>::max(), true}};
  for (const Case& c : cases) {
    const QString file = path(QStringLiteral("f%1_%2").arg(c.size).arg(c.limit));
    writeFile(file, QByteArray(c.size, 'a'));
    if (c.ok) {
      EXPECT_EQ(runTask(readBytesWithLimit(file, c.limit)).size(), c.size);
      EXPECT_EQ(runTask(readStringWithLimit(file, c.limit)).size(), c.size);
    } else {
      try {
        runTask(readBytesWithLimit(file, c.limit));
        ADD_FAILURE() << "no failure for " << c.size;
      } catch (const FileSizeLimitException& e) {
        EXPECT_EQ(QString::fromUtf8(e.what()), file + QStringLiteral(" exceeds the ") + QString::number(c.limit) +
                                                   QStringLiteral(" byte limit"));
        EXPECT_EQ(e.path(), file);
        EXPECT_EQ(e.limit(), c.limit);
      }
      EXPECT_THROW(runTask(readStringWithLimit(file, c.limit)), FileSizeLimitException);
    }
  }
}

TEST_F(BoundedFileIoTest, ReadRejectsNonPositiveLimitAndMissingFile) {
  writeFile(path("a"), "x");
  for (qint64 limit : {0LL, -1LL}) {
    try {
      runTask(readBytesWithLimit(path("a"), limit));
      ADD_FAILURE();
    } catch (const ArgumentError& e) {
      EXPECT_EQ(e.name(), "maxBytes");
      EXPECT_EQ(e.message(), "must be positive");
    }
  }
  EXPECT_THROW(runTask(readBytesWithLimit(path("missing"), 10)), FileSystemException);
}

// Only regular files are read, and the open never waits: a named pipe without a writer held the
// reader in open() for ever; a device gave endless or empty "content"; a folder gave nothing.
TEST_F(BoundedFileIoTest, ReadRefusesWhatIsNotARegularFileWithoutWaiting) {
  const QString fifo = path("pipe");
  ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0) << std::strerror(errno);
  ASSERT_TRUE(QDir().mkpath(path("folder")));
  ASSERT_TRUE(QFile::link(QStringLiteral("/dev/zero"), path("zero")));
  writeFile(path("regular"), "ok");
  ASSERT_TRUE(QFile::link(path("regular"), path("link")));
  // Should a read wait in the open, a writer comes after 20 s: the test then fails, not hangs.
  std::atomic<bool> finished{false};
  std::thread releaser([&] {
    for (int i = 0; i < 2000 && !finished; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (finished) return;
    const int fd = ::open(QFile::encodeName(fifo).constData(), O_WRONLY);
    if (fd >= 0) ::close(fd);
  });
  struct Case {
    const char* name;
    bool regular;
  } cases[] = {{"pipe", false}, {"folder", false}, {"zero", false}, {"regular", true}, {"link", true}};
  for (const Case& c : cases) {
    const QString file = path(QString::fromLatin1(c.name));
    if (c.regular) {
      EXPECT_EQ(runTask(readBytesWithLimit(file, 100)), QByteArray("ok")) << c.name;
      EXPECT_EQ(readFileTail(file, 1).bytes, QByteArray("k")) << c.name;
      continue;
    }
    for (int reader = 0; reader < 2; ++reader) {
      try {
        if (reader == 0) {
          runTask(readBytesWithLimit(file, 1 << 20));
        } else {
          readFileTail(file, 1 << 20);
        }
        ADD_FAILURE() << c.name << " was read";
      } catch (const FileSystemException& e) {
        EXPECT_EQ(QString::fromUtf8(e.what()), QStringLiteral("Cannot open file: Not a regular file, path = '") + file + "'");
      } catch (const std::exception& e) {
        ADD_FAILURE() << c.name << ": " << e.what();
      }
    }
  }
  finished = true;
  releaser.join();
}

TEST_F(BoundedFileIoTest, ReadStringIsStrictUtf8) {
  writeFile(path("good"), QStringLiteral("机械臂 ok").toUtf8());
  EXPECT_EQ(runTask(readStringWithLimit(path("good"), 100)), QStringLiteral("机械臂 ok"));
  for (const QByteArray& bad : {QByteArray("a\xff"), QByteArray("\xc0\xaf"), QByteArray("\xe6\x9c")}) {
    writeFile(path("bad"), bad);
    EXPECT_THROW(runTask(readStringWithLimit(path("bad"), 100)), platform::FormatException);
  }
}

TEST_F(BoundedFileIoTest, AtomicWriteCreatesFoldersAndReplaces) {
  const QString file = path(QStringLiteral("a/b/state.json"));
  runTask(writeStringAtomically(file, QStringLiteral("{\"v\":1}")));
  EXPECT_EQ(readFile(file), "{\"v\":1}");
  runTask(writeStringAtomically(file, QStringLiteral("状态")));
  EXPECT_EQ(readFile(file), QStringLiteral("状态").toUtf8());
  runTask(writeStringAtomically(file, QStringLiteral("é"), QStringConverter::Latin1));
  EXPECT_EQ(readFile(file), QByteArray("\xe9"));
  EXPECT_TRUE(QDir(path("a/b")).entryList({QStringLiteral("*.tmp.*")}, QDir::Files).isEmpty());
}

TEST_F(BoundedFileIoTest, FailedRenameKeepsTargetAndRemovesTemporaryFile) {
  // A non-empty folder in the target's place makes the rename fail after the temporary file
  // has been written.
  const QString target = path("target");
  ASSERT_TRUE(QDir().mkpath(target));
  writeFile(target + "/inside", "old");
  EXPECT_THROW(runTask(writeStringAtomically(target, QStringLiteral("new"))), FileSystemException);
  EXPECT_EQ(readFile(target + "/inside"), "old");
  EXPECT_TRUE(leftovers().isEmpty()) << leftovers().join(',').toStdString();
}

TEST_F(BoundedFileIoTest, UnwritableFolderFails) {
  // A path below a regular file cannot be created, even for root.
  writeFile(path("plain"), "keep");
  const QString file = path("plain/sub/state.json");
  EXPECT_THROW(runTask(writeStringAtomically(file, QStringLiteral("x"))), FileSystemException);
  EXPECT_FALSE(QFile::exists(file));
  EXPECT_EQ(readFile(path("plain")), "keep");
}

TEST_F(BoundedFileIoTest, LogWriterTruncatesOnceAtTheCap) {
  const QByteArray notice = BoundedFileLogWriter::truncationNotice();
  EXPECT_EQ(notice, QByteArray("\n[Kestrix GUI: plugin log truncated]\n"));
  int errors = 0;
  {
    BoundedFileLogWriter writer(path("big.log"), [&](std::exception_ptr) { ++errors; });
    EXPECT_EQ(writer.maxBytes(), 10'485'760);
    QByteArray chunk(10'485'760, 'x');
    writer.add(chunk);
    writer.add("later");
    runTask(writer.close());
  }
  const QByteArray content = readFile(path("big.log"));
  ASSERT_EQ(content.size(), 10'485'760);
  EXPECT_EQ(content.right(notice.size()), notice);
  EXPECT_EQ(content.left(content.size() - notice.size()), QByteArray(10'485'760 - notice.size(), 'x'));
  EXPECT_EQ(errors, 0);
}

TEST_F(BoundedFileIoTest, LogWriterExactFillThenOnlyNotice) {
  const QByteArray notice = BoundedFileLogWriter::truncationNotice();
  const qint64 max = notice.size() + 10;
  BoundedFileLogWriter writer(path("small.log"), {}, max);
  writer.add("");
  writer.add("0123");
  writer.add("456789");  // exactly fills the room
  EXPECT_TRUE(writer.takesMore()) << "the notice is still due";
  writer.add("a");       // adds only the notice
  EXPECT_FALSE(writer.takesMore());
  writer.add("b");
  runTask(writer.close());
  runTask(writer.close());
  EXPECT_EQ(readFile(path("small.log")), QByteArray("0123456789") + notice);
  try {
    writer.add("c");
    ADD_FAILURE();
  } catch (const StateError& e) {
    EXPECT_STREQ(e.what(), "Log writer is closed");
  }
  EXPECT_THROW(BoundedFileLogWriter(path("x.log"), {}, notice.size()), ArgumentError);
}

TEST_F(BoundedFileIoTest, LogWriterReportsOpenFailureOnce) {
  writeFile(path("plain"), "");
  int errors = 0;
  BoundedFileLogWriter writer(path("plain/sub.log"), [&](std::exception_ptr e) {
    ++errors;
    EXPECT_THROW(std::rethrow_exception(e), FileSystemException);
  });
  EXPECT_FALSE(writer.takesMore());
  writer.add("a");
  writer.add("b");
  runTask(writer.close());
  EXPECT_EQ(errors, 1);
}

TEST_F(BoundedFileIoTest, LogWriterFlushFailureReachesCallbackOnceAndAFailingCallbackFailsClose) {
  if (!QFile::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  int calls = 0;
  BoundedFileLogWriter writer(QStringLiteral("/dev/full"), [&](std::exception_ptr) {
    ++calls;
    throw std::runtime_error("callback failed");
  });
  writer.add("buffered until the flush");
  try {
    runTask(writer.close());
    ADD_FAILURE() << "close succeeded";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "callback failed");
  }
  EXPECT_EQ(calls, 1);
  EXPECT_THROW(runTask(writer.close()), std::runtime_error);  // the same outcome again
  EXPECT_EQ(calls, 1);
}

TEST_F(BoundedFileIoTest, LogWriterCallbackThatThrowsNeverEscapesTheConstructorOrAdd) {
  QStringList reported;
  const platform::UncaughtErrorSink previous = platform::setUncaughtErrorSink(
      [&](const QString&, const QString& message) { reported << message; });
  const auto throwing = [](std::exception_ptr) { throw std::runtime_error("callback failed"); };
  writeFile(path("plain"), "");
  {
    BoundedFileLogWriter unopened(path("plain/sub.log"), throwing);
    unopened.add("ignored");
    runTask(unopened.close());
  }
  if (QFile::exists("/dev/full")) {
    // More than the file's buffer: the write itself fails inside add().
    BoundedFileLogWriter full(QStringLiteral("/dev/full"), throwing);
    full.add(QByteArray(1 << 20, 'x'));
    full.add("ignored");
    runTask(full.close());
  }
  platform::setUncaughtErrorSink(previous);
  EXPECT_EQ(reported, QStringList(QFile::exists("/dev/full") ? 2 : 1, QStringLiteral("callback failed")));
}

TEST(ByteSizeTest, FormatTable) {
  struct Case {
    std::int64_t bytes;
    const char* text;
  } cases[] = {{0, "0 B"},          {1023, "1023 B"},        {1024, "1.00 KB"},
               {1536, "1.50 KB"},   {10'240, "10.0 KB"},     {1'048'576, "1.00 MB"},
               {-1, "未知"},        {1'125'899'906'842'624LL, "1024.0 TB"}};
  for (const Case& c : cases) EXPECT_EQ(formatByteSize(c.bytes), QString::fromUtf8(c.text)) << c.bytes;
}

TEST(JointSliderLimitsTest, Ranges) {
  const auto& limits = kJointSliderLimitsRad();
  ASSERT_EQ(limits.size(), 6u);
  EXPECT_DOUBLE_EQ(limits.at(1).second, M_PI);
  EXPECT_DOUBLE_EQ(limits.at(2).first, -2.181661564992912);
  EXPECT_DOUBLE_EQ(limits.at(3).second, 2.181661564992912);
  EXPECT_DOUBLE_EQ(limits.at(4).first, -M_PI);
  EXPECT_EQ(limits.at(5).second, 1.570796);
  EXPECT_EQ(limits.at(6).first, -1.570796);
}

}  // namespace
