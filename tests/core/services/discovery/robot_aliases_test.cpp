// The local names of arms: the alias file on real temporary files, and the notifier's first
// read, merge, chained writes and acknowledged names.

#include "core/services/discovery/robot_aliases_notifier.h"

#include "core/communication/bounded_file_io.h"
#include "core/communication/io_errors.h"
#include "core/providers/application_support_folder_provider.h"
#include "core/providers/arm_state_providers.h"
#include "core/providers/state_file_notices.h"
#include "platform/providers/providers.h"
#include "platform/testing/test_support.h"
#include "platform/text/errors.h"
#include "platform/text/text_form.h"
#include "tests/support/json_files.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

namespace core {
namespace {

using testing_support::runTask;

QString names(const RobotNameMap& map) {
  QStringList out;
  for (const auto& [serial, name] : map) out << serial + "=" + name;
  return out.join(QStringLiteral(", "));
}

class RobotAliasesTest : public testing_support::TempDirTest {
 protected:
  RobotAliasesTest() : container({applicationSupportFolderProvider.overrideWithValue(tempDir.path())}) {}

  QString filePath() const { return tempDir.filePath("kestrix_gui/robot_aliases.json"); }
  void writeFile(const QByteArray& bytes) {
    QDir().mkpath(tempDir.filePath("kestrix_gui"));
    QFile file(filePath());
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
  }
  QByteArray fileBytes() const { return testing_support::readFileBytes(filePath()); }
  // A folder with something in it where the file's replacement must go: no write can succeed
  // (tests run as root, so permissions would not stop one).
  void blockWrites() {
    QFile::remove(filePath());
    ASSERT_TRUE(QDir().mkpath(filePath() + "/held"));
  }
  std::shared_ptr<RobotAliasesNotifier> loaded() {
    auto notifier = container.notifier(robotAliasesProvider);
    runTask(notifier->initialLoadDone());
    return notifier;
  }
  QString loadErrorText() {
    const std::exception_ptr error = container.read(robotAliasLoadErrorProvider);
    return error ? platform::errorText(error) : QString();
  }
  QString aliases() { return names(container.read(robotAliasesProvider)); }

  platform::ProviderContainer container;
};

TEST_F(RobotAliasesTest, FileContentsTable) {
  struct Case {
    const char* name;
    QByteArray content;
    QString aliases;
    bool setAside;  // the content cannot be read: kept under another name, no names
  } cases[] = {
      {"blanks, empty key, empty and null names",
       R"({" SN-1 ":"  左臂  ","SN-2":"  ","":"无编号","SN-3":null})", "SN-1=左臂", false},
      {"file order kept, numbers in their text form", R"({"B":"二号","A":7,"C":2.5})", "B=二号, A=7, C=2.5", false},
      {"a later entry of the same trimmed serial replaces in place", R"({"A":"甲","B":"乙"," A":"丙"})", "A=丙, B=乙", false},
      {"blank file", " \n ", "", false},
      {"an array", R"(["SN-1"])", "", true},
      {"a string", R"("SN-1")", "", true},
      {"not JSON (cut short)", R"({"A":)", "", true},
      {"over 1 MiB", QByteArray("{\"A\":\"") + QByteArray(1048576, 'x') + "\"}", "", true},
  };
  std::vector<StateFileSetAside> reported;
  RobotAliasService service(tempDir.path(), [&](const StateFileSetAside& aside) { reported.push_back(aside); });
  for (const Case& c : cases) {
    reported.clear();
    writeFile(c.content);
    EXPECT_EQ(names(runTask(service.loadAliases())).toStdString(), c.aliases.toStdString()) << c.name;
    ASSERT_EQ(reported.size(), c.setAside ? 1u : 0u) << c.name;
    EXPECT_EQ(QFileInfo::exists(filePath()), !c.setAside) << c.name;
    if (c.setAside) {
      EXPECT_EQ(testing_support::readFileBytes(reported[0].keptAs), c.content) << c.name;
      QFile::remove(reported[0].keptAs);
    }
  }
}

TEST_F(RobotAliasesTest, AMissingFileHasNoNamesAndOneThatCannotBeReadAtAllStays) {
  RobotAliasService service(tempDir.path());
  EXPECT_TRUE(runTask(service.loadAliases()).empty());  // no file
  ASSERT_TRUE(QDir().mkpath(filePath() + "/inside"));   // a folder in its place
  EXPECT_THROW(runTask(service.loadAliases()), FileSystemException);
  EXPECT_TRUE(QFileInfo(filePath()).isDir());
}

TEST_F(RobotAliasesTest, SaveWritesTrimmedPairsCompactInOrder) {
  RobotAliasService service(tempDir.path());
  runTask(service.saveAliases(RobotNameMap{{" B ", " 乙 "}, {"A", "甲"}, {"C", "  "}, {" ", "无"}}));
  EXPECT_EQ(QString::fromUtf8(fileBytes()).toStdString(), R"({"B":"乙","A":"甲"})");
  EXPECT_EQ(names(runTask(service.loadAliases())), "B=乙, A=甲");
}

TEST_F(RobotAliasesTest, FirstReadFillsTheNamesAndABadFileIsSetAside) {
  writeFile(R"({"SN-1":"左臂"})");
  loaded();
  EXPECT_EQ(aliases(), "SN-1=左臂");
  EXPECT_EQ(loadErrorText(), "");

  platform::ProviderContainer other({applicationSupportFolderProvider.overrideWithValue(tempDir.path())});
  writeFile(R"(["SN-1"])");
  auto notifier = other.notifier(robotAliasesProvider);
  runTask(notifier->initialLoadDone());
  EXPECT_TRUE(other.read(robotAliasesProvider).empty());
  EXPECT_FALSE(other.read(robotAliasLoadErrorProvider));
  // Kept under another name, and the shell hears of it.
  ASSERT_EQ(other.read(setAsideStateFilesProvider).size(), 1u);
  EXPECT_EQ(testing_support::readFileBytes(other.read(setAsideStateFilesProvider)[0].keptAs), QByteArray(R"(["SN-1"])"));
  // The other sources still name the arm.
  EXPECT_EQ(notifier->displayNameFor(QStringLiteral("远端名"), "SN-1"), "远端名");
  EXPECT_EQ(notifier->displayNameFor(std::nullopt, "SN-1"), "SN-1");
}

TEST_F(RobotAliasesTest, ARenameBeforeTheFirstReadSurvivesItAndAClearedNameStaysCleared) {
  writeFile(R"({"SN-1":"旧名","SN-2":"二号","SN-3":"三号"})");
  auto notifier = container.notifier(robotAliasesProvider);  // the read starts on the next turn
  QCoro::Task<void> renamed = notifier->renameRobot("SN-1", " 新名 ", false);
  QCoro::Task<void> cleared = notifier->renameRobot("SN-2", "  ", false);
  EXPECT_EQ(aliases(), "SN-1=新名");  // shown at once
  runTask(std::move(renamed));
  runTask(std::move(cleared));
  EXPECT_EQ(aliases(), "SN-1=新名, SN-3=三号");
  EXPECT_EQ(QString::fromUtf8(fileBytes()).toStdString(), R"({"SN-1":"新名","SN-3":"三号"})");
}

// A file that cannot be read at all (a folder in its place) is not written over: the rename
// fails, the name stays in memory, and a later rename writes it once the file reads again.
TEST_F(RobotAliasesTest, AFailedReadIsRepeatedBeforeTheNextWrite) {
  ASSERT_TRUE(QDir().mkpath(filePath() + "/inside"));
  auto notifier = loaded();
  ASSERT_FALSE(loadErrorText().isEmpty());
  EXPECT_THROW(runTask(notifier->renameRobot("SN-1", "甲", false)), FileSystemException);
  EXPECT_EQ(aliases(), "SN-1=甲");
  EXPECT_TRUE(QFileInfo(filePath()).isDir());
  // Mended by hand: the next rename reads it, and writes the names changed here into it.
  ASSERT_TRUE(QDir(filePath()).removeRecursively());
  writeFile(R"({"SN-2":"乙"})");
  runTask(notifier->renameRobot("SN-3", "丙", false));
  EXPECT_EQ(loadErrorText(), "");
  EXPECT_EQ(aliases(), "SN-2=乙, SN-1=甲, SN-3=丙");
  EXPECT_EQ(QString::fromUtf8(fileBytes()).toStdString(), R"({"SN-2":"乙","SN-1":"甲","SN-3":"丙"})");
}

// Mended: a rename wrote every name this copy of the program held, so a name that another writer
// (a second copy, a hand) had put in the file since the first read was lost. A rename reads the
// file again and writes only its own change; the other writer's names reach memory too.
TEST_F(RobotAliasesTest, ANameAnotherWriterSavedSurvivesARename) {
  writeFile(R"({"SN-1":"甲"})");
  auto notifier = loaded();
  writeFile(R"({"SN-1":"甲","SN-2":"乙"})");
  runTask(notifier->renameRobot("SN-3", "丙", false));
  EXPECT_EQ(QString::fromUtf8(fileBytes()).toStdString(), R"({"SN-1":"甲","SN-2":"乙","SN-3":"丙"})");
  EXPECT_EQ(aliases(), "SN-1=甲, SN-2=乙, SN-3=丙");
  writeFile(R"({"SN-2":"乙","SN-3":"丙","SN-4":"丁"})");  // SN-1 removed by hand
  runTask(notifier->renameRobot("SN-2", "", false));
  EXPECT_EQ(QString::fromUtf8(fileBytes()).toStdString(), R"({"SN-3":"丙","SN-4":"丁"})");
  EXPECT_EQ(aliases(), "SN-3=丙, SN-4=丁");
}

TEST_F(RobotAliasesTest, WritesAreChainedAndAFailedOneKeepsTheNameInMemory) {
  auto notifier = loaded();
  QCoro::Task<void> first = notifier->renameRobot("SN-1", "甲", false);
  QCoro::Task<void> second = notifier->renameRobot("SN-1", "乙", false);
  runTask(std::move(first));
  runTask(std::move(second));
  EXPECT_EQ(QString::fromUtf8(fileBytes()).toStdString(), R"({"SN-1":"乙"})");

  blockWrites();
  EXPECT_THROW(runTask(notifier->renameRobot("SN-2", "丙", false)), std::exception);
  EXPECT_EQ(aliases(), "SN-1=乙, SN-2=丙");
  // A later write is not blocked by the failed one, and carries the name that one did not write
  // (the file as it was before the failure).
  QDir(filePath()).removeRecursively();
  writeFile(R"({"SN-1":"乙"})");
  runTask(notifier->renameRobot("SN-3", "丁", false));
  EXPECT_EQ(QString::fromUtf8(fileBytes()).toStdString(), R"({"SN-1":"乙","SN-2":"丙","SN-3":"丁"})");
}

TEST_F(RobotAliasesTest, AnAcknowledgedNameLeadsAndTheSelectedArmFollows) {
  auto notifier = loaded();
  container.notifier(selectedRobotProvider)
      .set(TextMap{{"serial", "SN-1"}, {"display_name", "SN-1"}, {"remote_display_name", "旧名"}});
  runTask(notifier->renameRobot("SN-1", " 包装工位 ", true));
  EXPECT_EQ(names(container.read(acknowledgedRobotNamesProvider)), "SN-1=包装工位");
  const TextMap selected = *container.read(selectedRobotProvider);
  EXPECT_EQ(textMapValue(selected, "display_name"), "包装工位");
  EXPECT_EQ(textMapValue(selected, "remote_display_name"), "包装工位");
  EXPECT_EQ(notifier->displayNameFor(QStringLiteral("旧名"), "SN-1"), "包装工位");

  // Cleared on the controller: the serial shows even while the record still has the old name.
  runTask(notifier->renameRobot("SN-1", "", true));
  EXPECT_EQ(names(container.read(acknowledgedRobotNamesProvider)), "SN-1=");
  EXPECT_EQ(textMapValue(*container.read(selectedRobotProvider), "display_name"), "SN-1");
  EXPECT_EQ(notifier->displayNameFor(QStringLiteral("包装工位"), "SN-1"), "SN-1");
  EXPECT_TRUE(container.read(robotAliasesProvider).empty());
}

TEST_F(RobotAliasesTest, ARecordThatCaughtUpBeforeTheConfirmationLeavesNoAcknowledgedName) {
  auto notifier = loaded();
  container.notifier(selectedRobotProvider)
      .set(TextMap{{"serial", "SN-1"}, {"display_name", "旧名"}, {"remote_display_name", "旧名"}});
  // An earlier confirmation the network never caught up with, then the controller's new record
  // arrives before the confirmation of the rename it carries.
  container.notifier(acknowledgedRobotNamesProvider).set(RobotNameMap{{"SN-1", "旧名"}, {"SN-2", "乙"}});
  notifier->observeRemoteNames({{"SN-1", QString(" 包装工位 ")}});
  runTask(notifier->renameRobot("SN-1", "包装工位", true));
  EXPECT_EQ(names(container.read(acknowledgedRobotNamesProvider)), "SN-2=乙");
  EXPECT_EQ(textMapValue(*container.read(selectedRobotProvider), "display_name"), "包装工位");
  EXPECT_EQ(notifier->displayNameFor(QStringLiteral("包装工位"), "SN-1"), "包装工位");

  // A rename made elsewhere later shows as soon as the record reports it.
  notifier->observeRemoteNames({{"SN-1", QString("装配工位")}});
  EXPECT_EQ(notifier->displayNameFor(QStringLiteral("装配工位"), "SN-1"), "装配工位");

  // A record still reporting another name keeps the confirmation until it catches up.
  runTask(notifier->renameRobot("SN-1", "", true));
  EXPECT_EQ(names(container.read(acknowledgedRobotNamesProvider)), "SN-2=乙, SN-1=");
  EXPECT_EQ(notifier->displayNameFor(QStringLiteral("装配工位"), "SN-1"), "SN-1");
  notifier->observeRemoteNames({{"SN-1", std::nullopt}});
  EXPECT_EQ(names(container.read(acknowledgedRobotNamesProvider)), "SN-2=乙");
}

TEST_F(RobotAliasesTest, TheFirstReadRenamesTheSelectedArm) {
  writeFile(R"({"SN-1":"左臂"})");
  container.notifier(selectedRobotProvider).set(TextMap{{"serial", "SN-1"}, {"display_name", "SN-1"}});
  loaded();
  EXPECT_EQ(textMapValue(*container.read(selectedRobotProvider), "display_name"), "左臂");
}

TEST_F(RobotAliasesTest, RemoteNamesDropTheAcknowledgedNamesTheyCaughtUpWith) {
  auto notifier = loaded();
  int writes = 0;
  auto subscription = container.listen(acknowledgedRobotNamesProvider, [&](const RobotNameMap&) { ++writes; });
  container.notifier(acknowledgedRobotNamesProvider).set(RobotNameMap{{"A", "左臂"}, {"B", ""}, {"C", "丙"}});
  writes = 0;
  struct Case {
    const char* name;
    RemoteRobotNames remote;
    QString left;
    int writes;
  } cases[] = {
      {"still the old names", {{"A", QString("旧")}, {"C", QString("乙")}}, "A=左臂, B=, C=丙", 0},
      {"a serial the map does not know", {{"D", QString("左臂")}}, "A=左臂, B=, C=丙", 0},
      {"caught up, padded", {{"A", QString(" 左臂 ")}}, "B=, C=丙", 1},
      {"no name counts as the cleared one", {{"B", std::nullopt}, {"C", QString("丙")}}, "", 2},
  };
  for (const Case& c : cases) {
    notifier->observeRemoteNames(c.remote);
    EXPECT_EQ(names(container.read(acknowledgedRobotNamesProvider)).toStdString(), c.left.toStdString()) << c.name;
    EXPECT_EQ(writes, c.writes) << c.name;
  }
}

}  // namespace
}  // namespace core
