/*
 * Runs the quick-access record through a real file in a temporary folder and checks what comes
 * back from loading, saving and updating it. Most tests put bytes at the path storageFile() gives,
 * run a service task to its end with runTask, and compare the returned state or the bytes left on
 * disk. loadState answers with the empty record when it cannot use the file, while saveState and
 * updateState pass a failure on to the caller. The last two tests take the service from its
 * provider instead, to check its folder and where a set-aside file is announced.
 */
#include "core/services/discovery/robot_quick_access_service.h"

#include "core/communication/io_errors.h"
#include "core/providers/application_support_folder_provider.h"
#include "core/providers/state_file_notices.h"
#include "platform/async/clock.h"
#include "platform/providers/providers.h"
#include "platform/testing/test_support.h"
#include "platform/text/json.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

namespace core {
namespace {

using testing_support::runTask;

class RobotQuickAccessTest : public testing_support::TempDirTest {
 protected:
  RobotQuickAccessService service{tempDir.path()};
  QString file() const { return service.storageFile(); }
  // WriteOnly empties the file first, so no bytes of a longer earlier row stay behind, and the
  // QFile closes on return, which puts the bytes on disk before the next load. A failed ASSERT
  // leaves only this helper; the calling test goes on.
  void writeFile(const QByteArray& bytes) {
    QFile out(file());
    ASSERT_TRUE(out.open(QIODevice::WriteOnly));
    ASSERT_EQ(out.write(bytes), bytes.size());
  }
  QByteArray readFile() const {
    QFile in(file());
    EXPECT_TRUE(in.open(QIODevice::ReadOnly));
    return in.readAll();
  }
};

RobotQuickAccessState state(std::optional<QString> serial, std::optional<QString> controllerId,
                            std::set<QString> favorites) {
  return RobotQuickAccessState{std::move(serial), std::move(controllerId), std::move(favorites)};
}

TEST_F(RobotQuickAccessTest, LoadsWhatTheFileHolds) {
  const RobotQuickAccessState none = RobotQuickAccessState::empty();
  // Content that is not a JSON object gives the empty record as a whole. An object is read field
  // by field, so favourites given as "A" cost only the favourites and SN-1 and c survive. Numbers
  // become text, [7,2.5,"x"] giving "7", "2.5" and "x". Values are trimmed before they are judged,
  // so "  " counts as absent and " SN-2 " falls together with "SN-2".
  struct Case {
    const char* name;
    QByteArray content;
    RobotQuickAccessState expected;
  } cases[] = {
      {"a full record",
       R"({"lastConnectedSerial":"SN-1","lastConnectedControllerId":"rdk-0123456789abcdef","favoriteSerials":["B","A"]})",
       state("SN-1", "rdk-0123456789abcdef", {"A", "B"})},
      {"an array", R"([{"lastConnectedSerial":"SN-1"}])", none},
      {"null", "null", none},
      {"blank text", " \n\t", none},
      {"not JSON", R"({"lastConnectedSerial":)", none},
      {"not UTF-8", "{\"lastConnectedSerial\":\"\xff\"}", none},
      {"favourites given as a string", R"({"lastConnectedSerial":"SN-1","lastConnectedControllerId":"c","favoriteSerials":"A"})",
       state("SN-1", "c", {})},
      {"numbers in their text form", R"({"lastConnectedSerial":1234,"favoriteSerials":[7,2.5,"x"]})",
       state("1234", std::nullopt, {"7", "2.5", "x"})},
      {"blanks are nothing", R"({"lastConnectedSerial":"  ","lastConnectedControllerId":null,"favoriteSerials":[" ",null,""]})",
       none},
      {"duplicates and padding", R"({"favoriteSerials":["SN-2"," SN-2 ","SN-1"]})", state(std::nullopt, std::nullopt, {"SN-1", "SN-2"})},
      {"padded values", R"({"lastConnectedSerial":" SN-3\n","lastConnectedControllerId":" c "})", state("SN-3", "c", {})},
  };
  for (const Case& c : cases) {
    writeFile(c.content);
    EXPECT_EQ(runTask(service.loadState()), c.expected) << c.name;
  }
}

TEST_F(RobotQuickAccessTest, MissingAndOversizedFilesLoadEmpty) {
  EXPECT_EQ(runTask(service.loadState()), RobotQuickAccessState::empty());
  // The text is valid JSON with a usable serial, so size alone can explain the empty result. The
  // padding by itself fills the limit, and the 39 bytes around it push the file past it.
  QByteArray big = R"({"lastConnectedSerial":"SN-1","pad":")";
  big += QByteArray(kRobotQuickAccessMaxBytes, 'x');
  big += "\"}";
  writeFile(big);
  EXPECT_EQ(runTask(service.loadState()), RobotQuickAccessState::empty());
}

TEST_F(RobotQuickAccessTest, SavesCompactSortedAndRoundTrips) {
  // Each withFavorite returns a new state, so the calls chain. The padded " B-1 " is stored
  // trimmed, and the blank serial adds nothing.
  RobotQuickAccessState record = RobotQuickAccessState::empty()
                                     .withFavorite(QStringLiteral("b-2"), true)
                                     .withFavorite(QStringLiteral(" B-1 "), true)
                                     .withFavorite(QStringLiteral("a-9"), true)
                                     .withFavorite(QStringLiteral("   "), true);
  runTask(service.saveState(record));
  // Favourites are written in character code order, not alphabetically: "B-1" comes before "a-9"
  // because upper-case letters have the lower codes. Absent values are written as null, not left
  // out.
  EXPECT_EQ(readFile(), R"({"lastConnectedSerial":null,"lastConnectedControllerId":null,"favoriteSerials":["B-1","a-9","b-2"]})");

  record = record.withLastConnected(QStringLiteral(" SN-1 "), QStringLiteral("rdk-0123456789abcdef"))
               .withFavorite(QStringLiteral("b-2"), false);
  runTask(service.saveState(record));
  EXPECT_EQ(readFile(),
            R"({"lastConnectedSerial":"SN-1","lastConnectedControllerId":"rdk-0123456789abcdef","favoriteSerials":["B-1","a-9"]})");
  EXPECT_EQ(runTask(service.loadState()), record);
  EXPECT_TRUE(record.isFavorite(QStringLiteral(" a-9")));
}

TEST_F(RobotQuickAccessTest, FailedSaveReachesTheCallerAndLoadStillAnswers) {
  // A folder in the file's place: the rename over it fails.
  ASSERT_TRUE(QDir().mkpath(file() + QStringLiteral("/inside")));
  EXPECT_ANY_THROW(runTask(service.saveState(state("SN-2", std::nullopt, {}))));
  // A path that cannot be read loads as the empty record, whereas updateState throws on the same
  // layout, as AnUpdateKeepsWhatAnotherWriterSaved shows.
  EXPECT_EQ(runTask(service.loadState()), RobotQuickAccessState::empty());
}

// Mended: a quick-access file cut short (three favourites in it) reset the favourites without a
// word, and the first connect wrote "favoriteSerials":[] over it. It is set aside as it was, the
// operator is told once, and the next save writes a new file beside it.
TEST_F(RobotQuickAccessTest, AnUnreadableFileIsSetAsideAndReportedOnce) {
  // The first value is microseconds since 1970. With the clock held still, the test can spell out
  // the time stamp in the kept file's name.
  platform::ManualClock clock{1'767'225'600'000'000, 0};  // 2026-01-01T00:00:00Z
  platform::ScopedClockOverride scopedClock{clock};
  std::vector<StateFileSetAside> reported;
  const RobotQuickAccessService reporting(tempDir.path(), [&](const StateFileSetAside& aside) { reported.push_back(aside); });
  // The text stops inside the third favourite, leaving its string, the array and the object open.
  const QByteArray cut =
      R"({"lastConnectedSerial":"SN-1","lastConnectedControllerId":"rdk-0123456789abcdef","favoriteSerials":["A","B","C)";
  writeFile(cut);
  EXPECT_EQ(runTask(reporting.loadState()), RobotQuickAccessState::empty());
  ASSERT_EQ(reported.size(), 1u);
  const QString kept = file() + QStringLiteral(".unreadable-20260101T000000Z");
  EXPECT_EQ(reported[0].file, file());
  EXPECT_EQ(reported[0].keptAs, kept);
  EXPECT_FALSE(reported[0].reason.isEmpty());
  // The operator's text gives bare file names, while the fields of the report hold full paths.
  EXPECT_EQ(stateFileSetAsideText(reported[0]),
            QStringLiteral("常用设备记录文件“robot_quick_access.json”无法读取，已另存为“robot_quick_access.json.unreadable-"
                           "20260101T000000Z”，已按默认值重新开始"));
  EXPECT_FALSE(QFileInfo::exists(file()));
  QFile aside(kept);
  ASSERT_TRUE(aside.open(QIODevice::ReadOnly));
  EXPECT_EQ(aside.readAll(), cut);
  // Closed so that the second open below succeeds and reads from the start again.
  aside.close();

  // The first connect writes a new file; the one set aside stays as it was, reported once.
  runTask(reporting.updateState([](const RobotQuickAccessState& stored) {
    return stored.withLastConnected(QStringLiteral("SN-2"), QStringLiteral("rdk-0123456789abcdef"));
  }));
  // The favourites are empty because the update began from the empty record; nothing is recovered
  // from the file set aside.
  EXPECT_EQ(runTask(reporting.loadState()), state("SN-2", "rdk-0123456789abcdef", {}));
  ASSERT_TRUE(aside.open(QIODevice::ReadOnly));
  EXPECT_EQ(aside.readAll(), cut);
  EXPECT_EQ(reported.size(), 1u);
}

// Mended: every save wrote the whole record the connection page held since it read the file, so a
// favourite another copy of the program saved meanwhile was lost. An update reads the file again
// and changes only what it changes; a file that cannot be read at all is not written over.
TEST_F(RobotQuickAccessTest, AnUpdateKeepsWhatAnotherWriterSaved) {
  runTask(service.saveState(state("SN-1", "c-1", {"A"})));
  // Writing the file directly plays the other writer: "B" is now on disk but in no state this test
  // got from the service.
  writeFile(R"({"lastConnectedSerial":"SN-1","lastConnectedControllerId":"c-1","favoriteSerials":["A","B"]})");
  const RobotQuickAccessState saved = runTask(service.updateState([](const RobotQuickAccessState& stored) {
    return stored.withFavorite(QStringLiteral("C"), true);
  }));
  EXPECT_EQ(saved, state("SN-1", "c-1", {"A", "B", "C"}));
  EXPECT_EQ(runTask(service.loadState()), saved);

  // The file has to go first, since mkpath cannot make a folder where a file of that name stands.
  ASSERT_TRUE(QFile::remove(file()));
  ASSERT_TRUE(QDir().mkpath(file() + QStringLiteral("/inside")));
  EXPECT_THROW(runTask(service.updateState([](const RobotQuickAccessState& stored) { return stored; })), FileSystemException);
  // The folder and its content are still there, so the failed update neither replaced nor removed
  // what stood in the file's place.
  EXPECT_TRUE(QFileInfo(file() + QStringLiteral("/inside")).isDir());
}

// The service of the providers reports what it sets aside where the shell hears it.
TEST(RobotQuickAccessProviderTest, ASetAsideFileReachesTheShellsList) {
  QTemporaryDir dir;
  platform::ProviderContainer container({applicationSupportFolderProvider.overrideWithValue(dir.path())});
  const auto service = container.read(robotQuickAccessServiceProvider);
  QFile out(service->storageFile());
  ASSERT_TRUE(out.open(QIODevice::WriteOnly));
  out.write("[1,");
  // Without the close, the bytes could still sit in the buffer when the service reads the file.
  out.close();
  EXPECT_EQ(runTask(service->loadState()), RobotQuickAccessState::empty());
  // Read after the load, because the list gains its entry when the service sets the file aside.
  const std::vector<StateFileSetAside> asides = container.read(setAsideStateFilesProvider);
  ASSERT_EQ(asides.size(), 1u);
  EXPECT_EQ(asides[0].file, service->storageFile());
}

TEST(RobotQuickAccessProviderTest, UsesTheApplicationSupportFolder) {
  QTemporaryDir dir;
  platform::ProviderContainer container({applicationSupportFolderProvider.overrideWithValue(dir.path())});
  const auto service = container.read(robotQuickAccessServiceProvider);
  // The service adds its own subfolder and file name to the support folder. Changing either would
  // leave records saved earlier unread.
  EXPECT_EQ(service->storageFile(), dir.path() + QStringLiteral("/kestrix_gui/robot_quick_access.json"));
}

}  // namespace
}  // namespace core
