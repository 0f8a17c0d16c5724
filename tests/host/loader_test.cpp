// The Linux loader `palomet`: its argument and path rules directly, then the program itself over
// stand-in application libraries laid out as it finds them (a copy of the program with
// `data/app.so` beside it), and last the real program and library on a virtual X server.

#include "host/linux/loader.h"
#include "platform/testing/test_support.h"
#include "tests/support/virtual_x_server.h"
#include "tests/support/x_close_request.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace {

using testing_support::waitUntil;
using namespace std::chrono_literals;

// How a child ended. The code stays -1 only when run() got no result in time, a value that no
// ended child can give.
struct Ended {
  int code = -1;
  std::string errors;
};

// A file that cannot be opened reads as empty, so callers can poll for one the child has yet to
// write, but cannot tell missing from empty.
QByteArray readAll(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A started program with raw byte arguments, a working folder and extra environment entries;
// standard error goes to a file.
class Program {
 public:
  // Spawns at once; a failure shows only through started(). The argument bytes reach the child
  // unchanged, which is what lets the tests pass invalid UTF-8.
  Program(const std::string& path, const std::vector<std::string>& arguments, const std::string& folder,
          const std::vector<std::string>& environment, const QString& errorsFile)
      : errorsFile_(errorsFile) {
    std::vector<std::string> argv{path};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::vector<char*> argp;
    // The pointers refer into the strings of argv, so the vector must be complete before they are
    // taken and must outlive the spawn. The same holds for env and envp below.
    for (std::string& a : argv) argp.push_back(a.data());
    argp.push_back(nullptr);
    // The given entries come before the inherited ones. getenv returns the first match in glibc,
    // so an entry given here wins over one of the same name in the test's own environment.
    std::vector<std::string> env(environment);
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Changes the folder in the child only. File actions run in the order they were added, so a
    // relative errors path would be resolved against this folder.
    posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
    const QByteArray errors = errorsFile.toLocal8Bit();
    // Truncating matters because several runs of one test share the file name: each must start
    // with no errors from the run before.
    posix_spawn_file_actions_addopen(&actions, 2, errors.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // posix_spawn returns its error and leaves the pid unspecified, so the pid is reset to -1,
    // which the other methods read as no child.
    if (posix_spawn(&pid_, path.c_str(), &actions, nullptr, argp.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  // Kills and reaps a child that is still running, so that a failed assertion leaves neither a
  // process nor a zombie. Once ended() has reaped the child its pid may belong to another process,
  // hence the check of ended_.
  ~Program() {
    if (pid_ > 0 && !ended_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }
  bool started() const { return pid_ > 0; }
  // Whether it has ended (without waiting).
  bool ended() {
    // A child can be reaped only once. The result is therefore remembered, and later calls leave
    // status_ as the successful waitpid stored it.
    if (!ended_ && pid_ > 0 && ::waitpid(pid_, &status_, WNOHANG) == pid_) ended_ = true;
    return ended_;
  }
  // Waits for the end (bounded); nullopt when it did not end in time.
  std::optional<Ended> wait(std::chrono::milliseconds limit = 60s) {
    // On a timeout the child is left running, for a later wait or for the destructor.
    if (!waitUntil([&] { return ended(); }, limit)) return std::nullopt;
    Ended result;
    // An exit status is passed on as it is; a death by signal becomes 128 plus its number, so
    // SIGKILL (9) gives 137 and SIGBUS (7 on x86) gives 135.
    result.code = WIFEXITED(status_) ? WEXITSTATUS(status_) : 128 + WTERMSIG(status_);
    result.errors = readAll(errorsFile_).toStdString();
    return result;
  }

 private:
  QString errorsFile_;
  pid_t pid_ = -1;
  bool ended_ = false;
  // The raw waitpid status, which has a meaning only once ended_ is true.
  int status_ = 0;
};

// A folder laid out as the program is delivered: `bin/palomet` and, when given, `bin/data/app.so`.
class LoaderProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(temp.isValid());
    ASSERT_TRUE(QDir().mkpath(bin + QStringLiteral("/data")));
    // A copy and not a link: a program started through a link loads the library beside the file
    // the link leads to, so a link here would miss the one that install() puts in this folder.
    ASSERT_TRUE(QFile::copy(QStringLiteral(PALOMET_PROGRAM), program()));
    ASSERT_TRUE(QFile(program()).setPermissions(QFile(program()).permissions() | QFileDevice::ExeUser));
  }
  QString program() const { return bin + QStringLiteral("/palomet"); }
  // QFile::copy does not overwrite, so a library already in place must be removed before another
  // is installed. A failed assertion here leaves only this helper, not the calling test.
  void install(const char* library) {
    ASSERT_TRUE(QFile::copy(QString::fromUtf8(library), bin + QStringLiteral("/data/app.so")));
  }
  Ended run(const std::vector<std::string>& arguments, const QString& folder, const char* exitCode = "0") {
    Program started(program().toStdString(), arguments, folder.toStdString(),
                    {"LOADER_TEST_RECORD=" + record.toStdString(), std::string("LOADER_TEST_EXIT=") + exitCode},
                    temp.filePath(QStringLiteral("errors.txt")));
    // These checks do not abort. A loader that hangs is reported, the caller goes on with code -1
    // and empty errors, and the destructor kills the child.
    EXPECT_TRUE(started.started());
    std::optional<Ended> ended = started.wait();
    EXPECT_TRUE(ended.has_value()) << "the loader did not end";
    return ended.value_or(Ended{});
  }
  // The record of the stand-in library that ran: its name, then each argument.
  QList<QByteArray> recorded() const { return readAll(record).split('\n'); }

  // Must stay declared before the two paths below, since members are initialised in the order of
  // declaration and both call it.
  QTemporaryDir temp;
  QString bin = temp.filePath(QStringLiteral("bin"));
  QString record = temp.filePath(QStringLiteral("record.txt"));
};

TEST(LoaderArgumentsTest, KeepsValidUtf8AndEmptiesTheRest) {
  struct Case {
    const char* name;
    // Plain pointers, so that a case can hold a null element.
    std::vector<const char*> argv;  // with the program name first
    std::vector<std::string> expected;
  };
  // Rejected arguments keep their place as empty strings, so later ones do not move. ED A0 80
  // would decode to U+D800, C0 AF is a two-byte form of the slash (2F), and F4 90 80 80 would be
  // U+110000. The literal of the invalid byte is split because the b would otherwise be read as
  // another digit of the hex escape.
  const std::vector<Case> cases{
      {"none", {"palomet"}, {}},
      {"ascii", {"palomet", "--flag", "value"}, {"--flag", "value"}},
      {"chinese", {"palomet", "机械臂", "a\xF0\x9F\xA4\x96z"}, {"机械臂", "a\xF0\x9F\xA4\x96z"}},
      {"empty elements", {"palomet", "", "x", ""}, {"", "x", ""}},
      {"invalid byte", {"palomet", "a\xFF" "b", "ok"}, {"", "ok"}},
      {"encoded surrogate", {"palomet", "\xED\xA0\x80"}, {""}},
      {"overlong", {"palomet", "\xC0\xAF"}, {""}},
      {"cut sequence", {"palomet", "\xE6\x9C"}, {""}},
      {"above U+10FFFF", {"palomet", "\xF4\x90\x80\x80"}, {""}},
      {"null element", {"palomet", nullptr}, {""}},
  };
  for (const Case& c : cases) {
    // No null follows the last element here, so the function has to go by the count alone.
    EXPECT_EQ(host::entryArguments(static_cast<int>(c.argv.size()), c.argv.data()), c.expected) << c.name;
  }
}

TEST(LoaderPathTest, TheLibraryIsDataAppSoInTheGivenFolder) {
  EXPECT_EQ(host::applicationLibraryPath("/opt/palomet"), "/opt/palomet/data/app.so");
  // Simply joining with a slash would give two slashes at the root.
  EXPECT_EQ(host::applicationLibraryPath("/"), "/data/app.so");
  const std::string folder = host::executableFolder();
  ASSERT_FALSE(folder.empty());
  // Called in the test process, it names the test program's own folder. Both sides are made
  // canonical so that links in the path make no difference.
  EXPECT_EQ(QDir(QString::fromStdString(folder)).canonicalPath(),
            QDir(QCoreApplication::applicationDirPath()).canonicalPath());
}

TEST_F(LoaderProgramTest, PassesTheArgumentsAfterTheProgramNameAndReturnsTheEntrysCode) {
  install(FAKE_APP_BESIDE);
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    std::vector<std::string> expected;
    const char* exitCode;
  };
  const std::vector<Case> cases{
      {"none", {}, {}, "0"},
      {"ascii and the entry's code", {"--x", "y z"}, {"--x", "y z"}, "7"},
      {"chinese", {"机械臂"}, {"机械臂"}, "0"},
      {"empty elements", {"", "a", ""}, {"", "a", ""}, "0"},
      {"invalid UTF-8 becomes empty", {"\xFF\xFE", "ok"}, {"", "ok"}, "3"},
  };
  for (const Case& c : cases) {
    // Without this, a loader that never reached the entry could be judged by the record of the
    // previous case.
    QFile::remove(record);
    const Ended ended = run(c.arguments, temp.path(), c.exitCode);
    EXPECT_EQ(ended.code, std::atoi(c.exitCode)) << c.name << ": " << ended.errors;
    EXPECT_EQ(ended.errors, "") << c.name;
    QList<QByteArray> lines = recorded();
    // A missing record splits into one empty element, so this also catches a library that never
    // ran.
    ASSERT_GE(lines.size(), 2) << c.name;
    // The count leaves out the program name. For the arguments "", "a", "" the record reads:
    // beside 3, an empty line, 61, an empty line, end. Empty arguments thus still have a line
    // each.
    EXPECT_EQ(lines[0], "beside " + QByteArray::number(static_cast<int>(c.expected.size()))) << c.name;
    for (size_t i = 0; i < c.expected.size(); ++i) {
      ASSERT_GT(lines.size(), static_cast<qsizetype>(i + 1)) << c.name;
      EXPECT_EQ(QByteArray::fromHex(lines[static_cast<qsizetype>(i + 1)]).toStdString(), c.expected[i]) << c.name << " #" << i;
    }
    ASSERT_GT(lines.size(), static_cast<qsizetype>(c.expected.size() + 1)) << c.name;
    EXPECT_EQ(lines[static_cast<qsizetype>(c.expected.size() + 1)], "end") << c.name << ": argv is null-terminated";
  }
}

TEST_F(LoaderProgramTest, ALibraryThatCannotBeRunEndsWithOneAndOneLineNamingThePath) {
  struct Case {
    const char* name;
    const char* library;  // nullptr: none installed
    const char* reason;
  };
  const std::vector<Case> cases{
      {"no library", nullptr, "No such file"},
      {"no entry", FAKE_APP_NO_ENTRY, "palometRunApplication"},
      {"an entry that cannot be bound", FAKE_APP_UNRESOLVED, "palometMissingDependency"},
  };
  const std::string path = (bin + QStringLiteral("/data/app.so")).toStdString();
  for (const Case& c : cases) {
    // The library of the previous case goes first, as install() cannot replace it. The first case
    // leaves the folder empty.
    QFile::remove(bin + QStringLiteral("/data/app.so"));
    if (c.library != nullptr) install(c.library);
    const Ended ended = run({"arg"}, temp.path());
    EXPECT_EQ(ended.code, 1) << c.name;
    EXPECT_EQ(std::count(ended.errors.begin(), ended.errors.end(), '\n'), 1) << c.name << ": " << ended.errors;
    // rfind from position 0 can match only at the start, so this is a prefix test. With lazy
    // binding a missing function would surface at its call, where the dynamic linker ends the
    // process with its own message; the prefix shows that the loader reported it instead.
    EXPECT_EQ(ended.errors.rfind("palomet: ", 0), 0u) << c.name << ": " << ended.errors;
    EXPECT_NE(ended.errors.find(path), std::string::npos) << c.name << ": " << ended.errors;
    EXPECT_NE(ended.errors.find(c.reason), std::string::npos) << c.name << ": " << ended.errors;
    // A record would mean that an entry had begun to run before the failure was reported.
    EXPECT_FALSE(QFile::exists(record)) << c.name;
  }
}

// Copies of the real application library cut short, as an interrupted copy or update leaves it:
// mapped as they are they would end the program with SIGBUS and not a word. Each ends with 1 and
// one line naming the path and why.
TEST_F(LoaderProgramTest, ACutApplicationLibraryEndsWithOneAndSaysItIsCutShort) {
  QFile real(QStringLiteral(PALOMET_APP_LIBRARY));
  ASSERT_TRUE(real.open(QIODevice::ReadOnly));
  const qint64 whole = real.size();
  // Keeps the last cut, whole - 1, beyond the largest fixed one of 5,000,000, so that each cut
  // really shortens the file.
  ASSERT_GT(whole, 5'000'001);
  const std::string path = (bin + QStringLiteral("/data/app.so")).toStdString();
  for (const qint64 cut : {qint64(3'000), qint64(100'000), qint64(5'000'000), whole - 1}) {
    ASSERT_TRUE(real.seek(0));
    QFile copy(bin + QStringLiteral("/data/app.so"));
    ASSERT_TRUE(copy.open(QIODevice::WriteOnly | QIODevice::Truncate));
    // Copies exactly cut bytes in pieces of at most 1 MiB: 3,000 fit in one piece, while 5,000,000
    // need at least five.
    for (qint64 left = cut; left > 0;) {
      const QByteArray piece = real.read(std::min<qint64>(left, 1 << 20));
      // An empty read would leave the remainder unchanged and the loop would not end.
      ASSERT_FALSE(piece.isEmpty());
      ASSERT_EQ(copy.write(piece), piece.size());
      left -= piece.size();
    }
    // Writes out what QFile still buffers; otherwise the checks below could see a file shorter
    // than the intended cut.
    copy.close();
    EXPECT_NE(host::truncatedElfReason(path), "") << cut;
    const Ended ended = run({"arg"}, temp.path());
    EXPECT_EQ(ended.code, 1) << cut << ": " << ended.errors;
    EXPECT_EQ(std::count(ended.errors.begin(), ended.errors.end(), '\n'), 1) << cut << ": " << ended.errors;
    EXPECT_EQ(ended.errors.rfind("palomet: cannot load " + path + ": the file is cut short: ", 0), 0u)
        << cut << ": " << ended.errors;
  }
  // The counterpart of the cuts: a complete library must give no reason, or the loader would
  // refuse it.
  EXPECT_EQ(host::truncatedElfReason(QStringLiteral(PALOMET_APP_LIBRARY).toStdString()), "") << "the whole library";
}

// A folder that holds a planted `data/app.so` of its own: started from there (by path, and
// through a link in that folder), the program still loads the library beside its own file.
TEST_F(LoaderProgramTest, LoadsTheLibraryBesideTheProgramNotTheWorkingFolders) {
  install(FAKE_APP_BESIDE);
  const QString elsewhere = temp.filePath(QStringLiteral("elsewhere"));
  ASSERT_TRUE(QDir().mkpath(elsewhere + QStringLiteral("/data")));
  ASSERT_TRUE(QFile::copy(QStringLiteral(FAKE_APP_PLANTED), elsewhere + QStringLiteral("/data/app.so")));
  // On the second start the program's path and the working folder both point to the planted
  // library; only the link's target leads to the right one.
  ASSERT_TRUE(QFile::link(program(), elsewhere + QStringLiteral("/palomet")));

  for (const QString& started : {program(), elsewhere + QStringLiteral("/palomet")}) {
    QFile::remove(record);
    Program loader(started.toStdString(), {}, elsewhere.toStdString(), {"LOADER_TEST_RECORD=" + record.toStdString()},
                   temp.filePath(QStringLiteral("errors.txt")));
    const std::optional<Ended> ended = loader.wait();
    ASSERT_TRUE(ended.has_value());
    EXPECT_EQ(ended->code, 0) << ended->errors;
    // The name in the first line tells which library ran, and 0 that it got no arguments. A
    // missing record gives an empty value and fails too.
    EXPECT_EQ(recorded().value(0), "beside 0") << started.toStdString();
  }
}

using testing_support::requestClose;

// Each close request reaches the window it names, however quickly the asker goes: a window of
// the test's own counts the requests that arrive.
TEST(LoaderCloseRequestTest, EveryRequestReachesTheWindow) {
  const QString xvfb = QStandardPaths::findExecutable(QStringLiteral("Xvfb"));
  if (xvfb.isEmpty()) GTEST_SKIP() << "needs Xvfb (scripts/setup.sh installs xvfb)";
  testing_support::VirtualXServer server(xvfb, QStringLiteral("640x480x24"));
  ASSERT_FALSE(server.display().isEmpty()) << server.failure().toStdString();
  const QByteArray display = server.display().toLatin1();
  // Disconnects on each way out, failed assertions included, and before the server declared above
  // it is destroyed. xcb_connect reports failure through the connection's error state and not by a
  // null pointer, hence the check below.
  const std::unique_ptr<xcb_connection_t, decltype(&xcb_disconnect)> own(xcb_connect(display.constData(), nullptr),
                                                                          &xcb_disconnect);
  xcb_connection_t* connection = own.get();
  ASSERT_EQ(xcb_connection_has_error(connection), 0);
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
  const xcb_window_t window = xcb_generate_id(connection);
  // The window selects no events. Client messages need no selection, as X has no event mask for
  // them.
  xcb_create_window(connection, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, 100, 100, 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, 0, nullptr);
  xcb_map_window(connection, window);
  // xcb only queues requests. requestClose gets the display and not this connection, so the window
  // must have been sent to the server before it is named there.
  xcb_flush(connection);

  constexpr int kRequests = 50;
  for (int i = 0; i < kRequests; ++i) ASSERT_TRUE(requestClose(display, window)) << i;
  int arrived = 0;
  // The result is not used: the comparison below reports how many arrived. A surplus request
  // drained in the same pass would make 51, which never equals 50, so it fails after the limit.
  waitUntil([&] {
    while (xcb_generic_event_t* event = xcb_poll_for_event(connection)) {
      // The top bit marks an event that another client sent, so it is masked off before the type
      // is compared.
      if ((event->response_type & 0x7f) == XCB_CLIENT_MESSAGE &&
          reinterpret_cast<xcb_client_message_event_t*>(event)->window == window) {
        ++arrived;
      }
      // xcb hands over each event as malloc'ed memory that the caller must free.
      free(event);
    }
    return arrived == kRequests;
  }, 20s);
  EXPECT_EQ(arrived, kRequests);
}

// The real program and application library on a virtual X server: the shell shows, and closing
// the window (confirmed in the exit dialog) ends the program with 0.
TEST(LoaderRealApplicationTest, ShowsTheShellAndEndsWithZeroWhenClosed) {
  const QString xvfb = QStandardPaths::findExecutable(QStringLiteral("Xvfb"));
  const QString xdotool = QStandardPaths::findExecutable(QStringLiteral("xdotool"));
  if (xvfb.isEmpty() || xdotool.isEmpty()) GTEST_SKIP() << "needs Xvfb and xdotool (scripts/setup.sh installs xvfb and xdotool)";
  ASSERT_TRUE(QFile::exists(QStringLiteral(PALOMET_APP_LIBRARY)));
  QTemporaryDir home;
  ASSERT_TRUE(home.isValid());

  testing_support::VirtualXServer server(xvfb, QStringLiteral("1600x1000x24"));
  ASSERT_FALSE(server.display().isEmpty()) << server.failure().toStdString();
  const QByteArray display = server.display().toLatin1();

  const QString diagnostics = home.filePath(QStringLiteral("diagnostics"));
  ASSERT_TRUE(QDir().mkpath(diagnostics));
  const std::string h = home.path().toStdString();
  // Declared after the home folder and the server, so on an early return the program is killed
  // before its display and its files go. The data, configuration and runtime folders all lie in
  // the temporary home, away from the user's own.
  Program program(PALOMET_PROGRAM, {}, h,
                  {"QT_QPA_PLATFORM=xcb", "DISPLAY=" + display.toStdString(), "HOME=" + h, "XDG_DATA_HOME=" + h + "/data",
                   "XDG_CONFIG_HOME=" + h + "/config", "XDG_RUNTIME_DIR=" + h,
                   "KESTRIX_GUI_DIAGNOSTICS_DIR=" + diagnostics.toStdString()},
                  home.filePath(QStringLiteral("errors.txt")));
  ASSERT_TRUE(program.started());
  // The shell's navigation is on screen (the diagnostics snapshot lists it).
  ASSERT_TRUE(waitUntil([&] { return readAll(diagnostics + QStringLiteral("/ui.json")).contains("\"key:shell.navigation"); }, 90s))
      << readAll(home.filePath(QStringLiteral("errors.txt"))).toStdString();

  // Points xdotool at the virtual display and not at the one the tests may themselves be running
  // on.
  QProcessEnvironment xenv = QProcessEnvironment::systemEnvironment();
  xenv.insert(QStringLiteral("DISPLAY"), QString::fromLatin1(display));
  QProcess search;
  search.setProcessEnvironment(xenv);
  search.start(xdotool, {QStringLiteral("search"), QStringLiteral("--onlyvisible"), QStringLiteral("--pid"),
                         QString::number(program.pid()), QStringLiteral("--name"), QStringLiteral("^palomet$")});
  ASSERT_TRUE(search.waitForFinished(20000));
  // xdotool prints one window id a line, in decimal; the first is taken.
  const QString window = QString::fromLatin1(search.readAllStandardOutput()).section(u'\n', 0, 0).trimmed();
  ASSERT_FALSE(window.isEmpty()) << "no window titled palomet";

  // One close request, and the program asks first: its confirmation (found in the snapshot) is
  // clicked, again should it still be shown long after a click.
  const auto findConfirm = [&] {
    // A snapshot that is missing or does not parse gives an empty list and no error, and so counts
    // as no confirmation shown.
    const QJsonArray controls =
        QJsonDocument::fromJson(readAll(diagnostics + QStringLiteral("/ui.json"))).object().value(QStringLiteral("controls")).toArray();
    for (const QJsonValue& control : controls) {
      if (control.toObject().value(QStringLiteral("id")).toString() == QStringLiteral("key:shell.exit-confirm")) {
        return control.toObject();
      }
    }
    return QJsonObject();
  };
  const auto now = [] { return QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs).toStdString(); };
  ASSERT_TRUE(requestClose(display, window.toUInt()));
  // What the close and each click saw, printed when the program does not end.
  std::string trace = "close sent at " + now() + "\n";
  QJsonObject confirm;
  // Also stops when the program ends, so an exit without the question does not use up the whole
  // minute.
  waitUntil([&] {
    confirm = findConfirm();
    return !confirm.isEmpty() || program.ended();
  }, 60s);
  // Kept now because confirm is overwritten after each click and is empty once the dialog has
  // gone.
  const bool asked = !confirm.isEmpty();
  std::optional<Ended> ended;
  // At most three clicks, and another only while the confirmation is still shown and the program
  // has not ended.
  for (int click = 0; click < 3 && !confirm.isEmpty() && !ended; ++click) {
    const QJsonObject box = confirm.value(QStringLiteral("bounds")).toObject();
    // The middle of the control: with x 700 and width 200 the click lands at 800. The position is
    // relative to the window, as the --window option below makes it.
    const int x = static_cast<int>(box.value(QStringLiteral("x")).toDouble() + box.value(QStringLiteral("width")).toDouble() / 2);
    const int y = static_cast<int>(box.value(QStringLiteral("y")).toDouble() + box.value(QStringLiteral("height")).toDouble() / 2);
    trace += "confirm seen, clicked at " + std::to_string(x) + "," + std::to_string(y) + " at " + now() + "\n";
    QProcess press;
    press.setProcessEnvironment(xenv);
    press.start(xdotool, {QStringLiteral("mousemove"), QStringLiteral("--window"), window, QString::number(x),
                          QString::number(y), QStringLiteral("click"), QStringLiteral("1")});
    ASSERT_TRUE(press.waitForFinished(20000));
    // The dialog goes and the exit runs; a confirmation still shown a minute on was not hit.
    waitUntil([&] {
      confirm = findConfirm();
      return confirm.isEmpty() || program.ended();
    }, 60s);
    // Once the confirmation has gone, the exit gets a minute. While it is still shown, the zero
    // limit only picks up an end that has already happened, and the loop clicks again.
    ended = program.wait(confirm.isEmpty() ? 60s : 0s);
  }
  if (!asked) trace += "no confirmation seen\n";
  if (!ended) {
    // The program's own log and its last snapshot say where the close went.
    QDirIterator logs(home.filePath(QStringLiteral("data")), {QStringLiteral("*.jsonl")}, QDir::Files, QDirIterator::Subdirectories);
    while (logs.hasNext()) {
      const QString file = logs.next();
      // Only the last 6000 bytes of each log, which keeps the failure message readable and holds
      // the latest entries.
      trace += "--- " + file.toStdString() + "\n" + readAll(file).right(6000).toStdString() + "\n";
    }
    // Every control of the last snapshot by its id (and label), top of the stack last.
    trace += "--- ui.json controls\n";
    const QJsonArray controls =
        QJsonDocument::fromJson(readAll(diagnostics + QStringLiteral("/ui.json"))).object().value(QStringLiteral("controls")).toArray();
    for (const QJsonValue& control : controls) {
      trace += control.toObject().value(QStringLiteral("id")).toString().toStdString() + " \"" +
               control.toObject().value(QStringLiteral("label")).toString().toStdString() + "\"\n";
    }
    trace += "--- errors\n" + readAll(home.filePath(QStringLiteral("errors.txt"))).right(4000).toStdString();
  }
  // Asserted only after the trace is complete, so that both failures below print it.
  ASSERT_TRUE(asked) << "the close was not answered by the exit confirmation\n" << trace;
  ASSERT_TRUE(ended.has_value()) << "the program did not end after its window was closed\n" << trace;
  EXPECT_EQ(ended->code, 0) << ended->errors;
}

}  // namespace
