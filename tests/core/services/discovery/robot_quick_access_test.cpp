#include "core/services/discovery/robot_quick_access_service.h"

#include "core/providers/application_support_folder_provider.h"
#include "platform/providers/providers.h"
#include "platform/testing/test_support.h"
#include "platform/text/json.h"

#include <QFile>

#include <gtest/gtest.h>

namespace core {
namespace {

using testing_support::runTask;

class RobotQuickAccessTest : public testing_support::TempDirTest {
 protected:
  RobotQuickAccessService service{tempDir.path()};
  QString file() const { return service.storageFile(); }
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
  QByteArray big = R"({"lastConnectedSerial":"SN-1","pad":")";
  big += QByteArray(kRobotQuickAccessMaxBytes, 'x');
  big += "\"}";
  writeFile(big);
  EXPECT_EQ(runTask(service.loadState()), RobotQuickAccessState::empty());
}

TEST_F(RobotQuickAccessTest, SavesCompactSortedAndRoundTrips) {
  RobotQuickAccessState record = RobotQuickAccessState::empty()
                                     .withFavorite(QStringLiteral("b-2"), true)
                                     .withFavorite(QStringLiteral(" B-1 "), true)
                                     .withFavorite(QStringLiteral("a-9"), true)
                                     .withFavorite(QStringLiteral("   "), true);
  runTask(service.saveState(record));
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
  EXPECT_EQ(runTask(service.loadState()), RobotQuickAccessState::empty());
}

TEST(RobotQuickAccessProviderTest, UsesTheApplicationSupportFolder) {
  QTemporaryDir dir;
  platform::ProviderContainer container({applicationSupportFolderProvider.overrideWithValue(dir.path())});
  const auto service = container.read(robotQuickAccessServiceProvider);
  EXPECT_EQ(service->storageFile(), dir.path() + QStringLiteral("/kestrix_gui/robot_quick_access.json"));
}

}  // namespace
}  // namespace core
