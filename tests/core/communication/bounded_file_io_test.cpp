/*
 * Exercises bounded reading, atomic replacement, the clean-up of temporary files and the capped
 * log writer against real files in a temporary folder, then checks two small tables for size texts
 * and joint ranges. Failures are provoked with things the system itself refuses, such as a path
 * below a regular file, a named pipe or /dev/full, so no mock is involved. Asynchronous calls go
 * through runTask, which hands back their result or lets their exception reach the test. The
 * fixture's helpers use plain QFile, which keeps the checks independent of the functions they
 * judge.
 */
#include "core/communication/bounded_file_io.h"
#include "core/communication/bounded_file_log_writer.h"
#include "core/communication/byte_size.h"
#include "core/communication/error_kind_text.h"
#include "core/communication/io_failures.h"
#include "core/communication/io_errors.h"
#include "core/communication/joint_slider_limits.h"
#include "platform/async/uncaught_error.h"
#include "platform/testing/test_support.h"
#include "platform/text/errors.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>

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

// Supplies the temporary folder through its base class, together with plain file helpers.
class BoundedFileIoTest : public testing_support::TempDirTest {
 protected:
  // ASSERT leaves just this helper when it fails; the calling test goes on with its next line.
  void writeFile(const QString& file, const QByteArray& bytes) {
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    ASSERT_EQ(f.write(bytes), bytes.size());
  }
  // EXPECT is used because ASSERT needs a function that returns void. A failed open is reported,
  // and the result is then empty.
  QByteArray readFile(const QString& file) {
    QFile f(file);
    EXPECT_TRUE(f.open(QIODevice::ReadOnly));
    return f.readAll();
  }
  // Looks at the top level of the temporary folder and not below it, so a test that writes deeper
  // has to list that folder itself.
  QStringList leftovers() const { return QDir(tempDir.path()).entryList({QStringLiteral("*.tmp.*")}, QDir::Files); }
};

TEST_F(BoundedFileIoTest, ReadLimitTable) {
  // The limit is inclusive: 100 bytes pass a limit of 100, 101 do not. The largest qint64 as a
  // limit would expose arithmetic such as limit + 1 overflowing.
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
      // The content is ASCII, so the number of characters equals the number of bytes.
      EXPECT_EQ(runTask(readStringWithLimit(file, c.limit)).size(), c.size);
    } else {
      try {
        runTask(readBytesWithLimit(file, c.limit));
        // Reached just when the read above did not throw, so a missing exception cannot pass
        // unnoticed.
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
  // The file exists and holds one byte, so the refusal can come from the limit alone.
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
  // Opening a pipe for reading normally blocks until a writer opens it, which is the wait this
  // test guards against.
  const QString fifo = path("pipe");
  ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0) << std::strerror(errno);
  ASSERT_TRUE(QDir().mkpath(path("folder")));
  ASSERT_TRUE(QFile::link(QStringLiteral("/dev/zero"), path("zero")));
  writeFile(path("regular"), "ok");
  ASSERT_TRUE(QFile::link(path("regular"), path("link")));
  // Should a read wait in the open, a writer comes after 20 s: the test then fails, not hangs.
  std::atomic<bool> finished{false};
  // Polls 2000 times at 10 ms, which gives the 20 s. From here to the join the test uses EXPECT
  // and ADD_FAILURE but no ASSERT: an early return would destroy a thread that is still joinable
  // and end the process.
  std::thread releaser([&] {
    for (int i = 0; i < 2000 && !finished; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (finished) return;
    // Opening the write end frees a reader stuck in its open; closing it at once gives that reader
    // end of file.
    const int fd = ::open(QFile::encodeName(fifo).constData(), O_WRONLY);
    if (fd >= 0) ::close(fd);
  });
  struct Case {
    const char* name;
    // Links are judged by what they lead to: "zero" points at a device and is refused, "link"
    // points at a regular file and is read.
    bool regular;
  } cases[] = {{"pipe", false}, {"folder", false}, {"zero", false}, {"regular", true}, {"link", true}};
  for (const Case& c : cases) {
    const QString file = path(QString::fromLatin1(c.name));
    if (c.regular) {
      EXPECT_EQ(runTask(readBytesWithLimit(file, 100)), QByteArray("ok")) << c.name;
      // A tail of one byte of "ok" is its last byte, "k".
      EXPECT_EQ(readFileTail(file, 1).bytes, QByteArray("k")) << c.name;
      continue;
    }
    // Both readers have to refuse in the same way: the first pass takes the limited read, the
    // second the tail read.
    for (int reader = 0; reader < 2; ++reader) {
      try {
        if (reader == 0) {
          runTask(readBytesWithLimit(file, 1 << 20));
        } else {
          readFileTail(file, 1 << 20);
        }
        ADD_FAILURE() << c.name << " was read";
      } catch (const FileSystemException& e) {
        // The whole text is compared, so another failure of the same type, such as a missing file,
        // does not pass as the refusal meant here.
        EXPECT_EQ(QString::fromUtf8(e.what()), QStringLiteral("Cannot open file: Not a regular file, path = '") + file + "'");
      } catch (const std::exception& e) {
        ADD_FAILURE() << c.name << ": " << e.what();
      }
    }
  }
  // Set before the join; otherwise the thread would sleep out its 20 s and then try to open the
  // pipe.
  finished = true;
  releaser.join();
}

TEST_F(BoundedFileIoTest, ReadStringIsStrictUtf8) {
  writeFile(path("good"), QStringLiteral("机械臂 ok").toUtf8());
  EXPECT_EQ(runTask(readStringWithLimit(path("good"), 100)), QStringLiteral("机械臂 ok"));
  // Three kinds of invalid UTF-8: a byte that cannot occur at all, an overlong form of "/", and a
  // three-byte character that lacks its last byte. A lenient decoder would put replacement
  // characters in their place and hide the damage.
  for (const QByteArray& bad : {QByteArray("a\xff"), QByteArray("\xc0\xaf"), QByteArray("\xe6\x9c")}) {
    writeFile(path("bad"), bad);
    EXPECT_THROW(runTask(readStringWithLimit(path("bad"), 100)), platform::FormatException);
  }
}

TEST_F(BoundedFileIoTest, AtomicWriteCreatesFoldersAndReplaces) {
  const QString file = path(QStringLiteral("a/b/state.json"));
  runTask(writeStringAtomically(file, QStringLiteral("{\"v\":1}")));
  EXPECT_EQ(readFile(file), "{\"v\":1}");
  // The second write goes to an existing file, so it covers replacement where the first covered
  // creation.
  runTask(writeStringAtomically(file, QStringLiteral("状态")));
  EXPECT_EQ(readFile(file), QStringLiteral("状态").toUtf8());
  runTask(writeStringAtomically(file, QStringLiteral("é"), QStringConverter::Latin1));
  // Latin-1 gives the single byte E9, while UTF-8 would give C3 A9, so the encoding argument is
  // shown to take effect.
  EXPECT_EQ(readFile(file), QByteArray("\xe9"));
  EXPECT_TRUE(QDir(path("a/b")).entryList({QStringLiteral("*.tmp.*")}, QDir::Files).isEmpty());
}

TEST_F(BoundedFileIoTest, FailedRenameKeepsTargetAndRemovesTemporaryFile) {
  // A non-empty folder in the target's place makes the rename fail after the temporary file
  // has been written.
  const QString target = path("target");
  ASSERT_TRUE(QDir().mkpath(target));
  writeFile(target + "/inside", "old");
  // The folder stands where the file should go, so its parent exists and the write gets as far as
  // the rename.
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
  // The file that blocks the path must not be replaced by a folder in order to make room.
  EXPECT_EQ(readFile(path("plain")), "keep");
}

// The id of a process that no longer runs: a child that has ended and been waited for.
qint64 endedProcessId() {
  QProcess child;
  child.start(QStringLiteral("true"), QStringList());
  // Zero stands for "could not start"; the caller asserts a positive id before using it in names.
  if (!child.waitForStarted()) return 0;
  // Read while the child is still known to QProcess, which reports 0 once the process has
  // finished.
  const qint64 pid = child.processId();
  child.waitForFinished();
  return pid;
}

// Mended: a writer ended mid-write (killed, its machine turned off) left its temporary file beside
// the target for ever (33 to 48 after 50 kills, 640 MB at 20 MB). A save now removes those of
// processes that no longer run first; a write that may still be in flight (this process's own,
// another running process's) and other files' temporaries stay.
TEST_F(BoundedFileIoTest, ASaveRemovesTheTemporariesOfWritersThatNoLongerRun) {
  const qint64 ended = endedProcessId();
  ASSERT_GT(ended, 0);
  const QString dead = QString::number(ended);
  const QString own = QString::number(QCoreApplication::applicationPid());
  // The parent process is running and is not this one, which makes it a ready example of another
  // live writer.
  const QString running = QString::number(::getppid());
  const QString shortLong = QString(80, QChar(0x673A)) + QStringLiteral(".arm");   // 244 bytes: its temporary is cut
  struct Leftover {
    QString name;
    // Expected outcome after one save of state.json. The number straight after ".tmp." is the
    // process id that decides; a name with "x" there has no id to check and is left alone, and so
    // is another file's temporary.
    bool removed;
  } leftovers[] = {
      {QStringLiteral("state.json.tmp.") + dead + QStringLiteral(".1767225600000000.0"), true},
      {QStringLiteral("state.json.tmp.") + dead + QStringLiteral(".1.7"), true},
      {QStringLiteral("state.json.tmp.") + own + QStringLiteral(".1.0"), false},
      {QStringLiteral("state.json.tmp.") + running + QStringLiteral(".1.0"), false},
      {QStringLiteral("other.json.tmp.") + dead + QStringLiteral(".1.0"), false},
      {QStringLiteral("state.json.tmp.x.1.0"), false},
      {QStringLiteral("state.json.bak"), false},
  };
  for (const Leftover& leftover : leftovers) writeFile(path(leftover.name), "partial");
  // The save does the clean-up itself, so no separate call is needed before the checks below.
  runTask(writeStringAtomically(path("state.json"), QStringLiteral("{}")));
  EXPECT_EQ(readFile(path("state.json")), "{}");
  for (const Leftover& leftover : leftovers) {
    EXPECT_EQ(QFileInfo::exists(path(leftover.name)), !leftover.removed) << leftover.name.toStdString();
  }
  // The cut name of a long file's temporary is known as that file's.
  const QString cut = temporaryFileName(shortLong, QStringLiteral(".tmp.") + dead + QStringLiteral(".1767225600000000.12"));
  // Makes sure the name really was shortened; with an uncut name the check below would prove
  // nothing new.
  ASSERT_NE(cut, shortLong + QStringLiteral(".tmp.") + dead + QStringLiteral(".1767225600000000.12"));
  writeFile(path(cut), "partial");
  runTask(writeStringAtomically(path(shortLong), QStringLiteral("x")));
  EXPECT_FALSE(QFileInfo::exists(path(cut)));

  // At start every state file's go, whatever file they belong to.
  EXPECT_EQ(removeStaleTemporaryFilesIn(tempDir.path()), 1);
  EXPECT_FALSE(QFileInfo::exists(path(QStringLiteral("other.json.tmp.") + dead + QStringLiteral(".1.0"))));
  EXPECT_TRUE(QFileInfo::exists(path(QStringLiteral("state.json.tmp.") + own + QStringLiteral(".1.0"))));
  // With the flag, this process's own temporary counts as stale too, while the parent's is still
  // kept. Such a call must not run while this process has a write in flight.
  EXPECT_EQ(removeStaleTemporaryFilesIn(tempDir.path(), /*includeThisProcess=*/true), 1);
  EXPECT_TRUE(QFileInfo::exists(path(QStringLiteral("state.json.tmp.") + running + QStringLiteral(".1.0"))));
}

// Mended: a legal name of 234 to 255 bytes could not be saved ("…的名称或路径过长"): the temporary
// file's name added about 30 bytes to it. The name is cut for the temporary file (never inside a
// character), so the longest legal names are written.
TEST_F(BoundedFileIoTest, AFileOfTheLongestLegalNameIsWritten) {
  const QString names[] = {
      QString(85, QChar(0x673A)),                                     // 255 bytes of three-byte characters
      QString(251, QLatin1Char('a')) + QStringLiteral(".arm"),       // 255 bytes
      QStringLiteral("a") + QString::fromUtf8("\xF0\x9F\x98\x80").repeated(63) + QStringLiteral(".a"),  // 255, four-byte ones
      QStringLiteral("short.json"),
  };
  for (const QString& name : names) {
    SCOPED_TRACE(name.toStdString());
    // Guards the table itself: a name over 255 bytes would be refused by the file system whatever
    // the code does.
    ASSERT_LE(QFile::encodeName(name).size(), 255);
    // A suffix of 50 bytes, ending in the largest unsigned 64-bit number, leaves 205 bytes for the
    // name. For the first name that is at most 68 characters of three bytes, 204 + 50 = 254.
    const QString suffix = QStringLiteral(".tmp.4194304.1767225600000000.18446744073709551615");
    const QString temporary = temporaryFileName(name, suffix);
    EXPECT_LE(QFile::encodeName(temporary).size(), 255);
    // The suffix has to survive whole, because the clean-up reads the process id from it.
    EXPECT_TRUE(temporary.endsWith(suffix));
    // What precedes the suffix must be a prefix of the real name; that is how a cut temporary can
    // still be matched to its file.
    EXPECT_TRUE(name.startsWith(temporary.chopped(suffix.size())));
    // A four-byte character is a surrogate pair in a QString, and a cut between its halves would
    // leave invalid UTF-16.
    EXPECT_TRUE(temporary.isValidUtf16());
    runTask(writeStringAtomically(path(name), QStringLiteral("程序")));
    EXPECT_EQ(readFile(path(name)), QStringLiteral("程序").toUtf8());
  }
  // A name that fits is left as it is, with the suffix added.
  EXPECT_EQ(temporaryFileName(QStringLiteral("short.json"), QStringLiteral(".tmp.1.2.3")), QStringLiteral("short.json.tmp.1.2.3"));
  EXPECT_TRUE(leftovers().isEmpty()) << leftovers().join(',').toStdString();
}

// Mended: a save into a folder removed while its dialog was open made the folder again (for an
// unplugged drive, on the local disk) and said it was saved. A file the operator chose is refused
// then, as the log's export is; a state file's folder is still made.
TEST_F(BoundedFileIoTest, AChosenFileWhoseFolderIsGoneIsRefused) {
  const QString folder = path("usb/programs");
  try {
    // Called without runTask: this function does its work, and throws, before it returns.
    replaceFileAtomically(folder + QStringLiteral("/p.arm"), "x", MissingFolder::refuse);
    ADD_FAILURE() << "written";
  } catch (const FileFailureException& error) {
    EXPECT_EQ(error.failure(), FileFailure::folderMissing);
    // The error carries the full path, but the text for the operator shows the file name alone.
    EXPECT_EQ(errorKindText(classifyError(error), ErrorSubject::file(error.path())),
              QStringLiteral("文件“p.arm”所在的文件夹不存在"));
  }
  // Checks the outermost folder, so even a partly created path would be noticed.
  EXPECT_FALSE(QFileInfo::exists(path("usb")));
  // The string version has to pass the same choice on, though its other callers here leave it out
  // and get their folders made.
  EXPECT_THROW(runTask(writeStringAtomically(folder + QStringLiteral("/p.arm"), QStringLiteral("x"), QStringConverter::Utf8,
                                             MissingFolder::refuse)),
               FileFailureException);
  ASSERT_TRUE(QDir().mkpath(folder));
  // Once the folder exists, the same mode writes normally: refusal depends on the folder and not
  // on the file being new.
  replaceFileAtomically(folder + QStringLiteral("/p.arm"), "x", MissingFolder::refuse);
  EXPECT_EQ(readFile(folder + QStringLiteral("/p.arm")), "x");
}

// The cap includes the notice. The notice has 37 bytes, so of a chunk as large as the whole cap
// 10,485,760 − 37 = 10,485,723 bytes are kept.
TEST_F(BoundedFileIoTest, LogWriterTruncatesOnceAtTheCap) {
  const QByteArray notice = BoundedFileLogWriter::truncationNotice();
  EXPECT_EQ(notice, QByteArray("\n[Kestrix GUI: plugin log truncated]\n"));
  int errors = 0;
  {
    BoundedFileLogWriter writer(path("big.log"), [&](std::exception_ptr) { ++errors; });
    EXPECT_EQ(writer.maxBytes(), 10'485'760);
    QByteArray chunk(10'485'760, 'x');
    writer.add(chunk);
    // Arrives after the notice has been written and must neither lengthen the file nor add a
    // second notice.
    writer.add("later");
    // Closing comes before the file is read, since data may still sit in the writer's buffer.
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
  // Leaves room for exactly ten bytes of content, 47 bytes with the notice.
  const qint64 max = notice.size() + 10;
  BoundedFileLogWriter writer(path("small.log"), {}, max);
  // An empty chunk must not count as an overflow or bring on the notice.
  writer.add("");
  writer.add("0123");
  writer.add("456789");  // exactly fills the room
  // A full writer is not yet a finished one. Had a caller stopped here, the file would not show
  // that something was cut off.
  EXPECT_TRUE(writer.takesMore()) << "the notice is still due";
  writer.add("a");       // adds only the notice
  EXPECT_FALSE(writer.takesMore());
  writer.add("b");
  runTask(writer.close());
  // Closing twice is allowed and adds nothing, whereas adding after the close is an error of the
  // caller and throws.
  runTask(writer.close());
  EXPECT_EQ(readFile(path("small.log")), QByteArray("0123456789") + notice);
  try {
    writer.add("c");
    ADD_FAILURE();
  } catch (const StateError& e) {
    EXPECT_STREQ(e.what(), "Log writer is closed");
  }
  // A cap equal to the notice leaves no byte for content, so the constructor refuses it.
  EXPECT_THROW(BoundedFileLogWriter(path("x.log"), {}, notice.size()), ArgumentError);
}

TEST_F(BoundedFileIoTest, LogWriterReportsOpenFailureOnce) {
  writeFile(path("plain"), "");
  int errors = 0;
  // The counter is declared before the writer, because the callback refers to it for as long as
  // the writer lives.
  BoundedFileLogWriter writer(path("plain/sub.log"), [&](std::exception_ptr e) {
    ++errors;
    EXPECT_THROW(std::rethrow_exception(e), FileSystemException);
  });
  // The open is tried in the constructor, so the failure shows before anything is added. Later
  // chunks are dropped, and neither they nor the close report it again.
  EXPECT_FALSE(writer.takesMore());
  writer.add("a");
  writer.add("b");
  runTask(writer.close());
  EXPECT_EQ(errors, 1);
}

TEST_F(BoundedFileIoTest, LogWriterFlushFailureReachesCallbackOnceAndAFailingCallbackFailsClose) {
  // The device opens normally but refuses every write with "no space left", which gives a write
  // failure without filling a disk.
  if (!QFile::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  int calls = 0;
  BoundedFileLogWriter writer(QStringLiteral("/dev/full"), [&](std::exception_ptr) {
    ++calls;
    throw std::runtime_error("callback failed");
  });
  // Short enough to stay in the buffer, so the failure arises in the close, where the callback's
  // own exception can travel to the caller.
  writer.add("buffered until the flush");
  try {
    runTask(writer.close());
    ADD_FAILURE() << "close succeeded";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "callback failed");
  }
  EXPECT_EQ(calls, 1);
  // The close keeps its outcome: a second call throws again but does not run the callback a second
  // time.
  EXPECT_THROW(runTask(writer.close()), std::runtime_error);  // the same outcome again
  EXPECT_EQ(calls, 1);
}

// The constructor and add have no caller prepared for the callback's exception, so it goes to the
// sink for uncaught errors. The closes afterwards have to succeed, since runTask would otherwise
// throw out of the test.
TEST_F(BoundedFileIoTest, LogWriterCallbackThatThrowsNeverEscapesTheConstructorOrAdd) {
  QStringList reported;
  // The sink is shared by the process and this one refers to a local list, so the previous sink
  // must be put back before the test ends.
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
    // One MiB does not fit in the buffer and is passed on at once, which moves the failure from
    // the close into this call.
    full.add(QByteArray(1 << 20, 'x'));
    full.add("ignored");
    runTask(full.close());
  }
  platform::setUncaughtErrorSink(previous);
  // One message for each writer, although both got a further chunk and a close after failing;
  // without /dev/full just the first writer counts.
  EXPECT_EQ(reported, QStringList(QFile::exists("/dev/full") ? 2 : 1, QStringLiteral("callback failed")));
}

// Units step at 1024, and two decimals become one from 10 upwards. A negative size gives the text
// for "unknown", and 2^50 bytes remain in TB as there is no larger unit.
TEST(ByteSizeTest, FormatTable) {
  struct Case {
    std::int64_t bytes;
    const char* text;
  } cases[] = {{0, "0 B"},          {1023, "1023 B"},        {1024, "1.00 KB"},
               {1536, "1.50 KB"},   {10'240, "10.0 KB"},     {1'048'576, "1.00 MB"},
               {-1, "未知"},        {1'125'899'906'842'624LL, "1024.0 TB"}};
  for (const Case& c : cases) EXPECT_EQ(formatByteSize(c.bytes), QString::fromUtf8(c.text)) << c.bytes;
}

// The keys are the joint numbers, 1 to 6 and not 0 to 5, and the ranges are in radians: 2.18166…
// is 125°.
TEST(JointSliderLimitsTest, Ranges) {
  const auto& limits = kJointSliderLimitsRad();
  ASSERT_EQ(limits.size(), 6u);
  EXPECT_DOUBLE_EQ(limits.at(1).second, M_PI);
  EXPECT_DOUBLE_EQ(limits.at(2).first, -2.181661564992912);
  EXPECT_DOUBLE_EQ(limits.at(3).second, 2.181661564992912);
  EXPECT_DOUBLE_EQ(limits.at(4).first, -M_PI);
  // Compared exactly with the six-decimal value. M_PI / 2 differs from it by about 3 × 10⁻⁷ and
  // would fail here.
  EXPECT_EQ(limits.at(5).second, 1.570796);
  EXPECT_EQ(limits.at(6).first, -1.570796);
}

}  // namespace
