#include "core/providers/robot_device_config_provider.h"

#include "core/communication/bounded_file_io.h"
#include "core/communication/io_errors.h"
#include "core/providers/application_support_folder_provider.h"
#include "core/providers/arm_state_providers.h"
#include "core/providers/state_file_notices.h"
#include "platform/async/clock.h"
#include "platform/providers/providers.h"
#include "platform/testing/nested_json.h"
#include "platform/testing/test_support.h"
#include "platform/text/errors.h"
#include "platform/text/json.h"
#include "platform/text/text_form.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include <memory>

namespace core {
namespace {

using platform::ordered_json;
using testing_support::runTask;

DeviceConfig screwdriverConfig() {
  return DeviceConfig{}.copyWith({.endEffectorType = EndEffectorType::screwdriver});
}
DeviceConfig customConfig() { return DeviceConfig{}.copyWith({.endEffectorType = EndEffectorType::custom4340}); }

class RobotDeviceConfigStoreTest : public testing_support::TempDirTest {
 protected:
  RobotDeviceConfigStoreTest()
      : container({applicationSupportFolderProvider.overrideWithValue(tempDir.path())}) {}

  QString filePath() const { return tempDir.filePath("kestrix_gui/robot_device_configs.json"); }

  void writeFile(const QByteArray& bytes) {
    QDir().mkpath(tempDir.filePath("kestrix_gui"));
    QFile file(filePath());
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
  }
  QByteArray fileBytes() const {
    QFile file(filePath());
    if (!file.open(QIODevice::ReadOnly)) return {};
    return file.readAll();
  }
  ordered_json fileJson() const { return ordered_json::parse(fileBytes().toStdString()); }

  // Creates the notifier (starting the first load) and waits for that load.
  std::shared_ptr<RobotDeviceConfigsNotifier> loaded() {
    auto notifier = container.notifier(robotDeviceConfigsProvider);
    runTask(notifier->firstLoadDone());
    return notifier;
  }
  QString loadErrorText() {
    const std::exception_ptr error = container.read(robotDeviceConfigLoadErrorProvider);
    return error ? platform::errorText(error) : QString();
  }

  platform::ProviderContainer container;
};

TEST_F(RobotDeviceConfigStoreTest, LoadTrimsKeysAndSkipsEmptyKeysAndNonObjects) {
  writeFile(R"({" A ":{"endEffectorType":"screwdriver"},"":{"endEffectorType":"gripper"},"B":5})");
  auto notifier = loaded();
  const DeviceConfigMap configs = container.read(robotDeviceConfigsProvider);
  ASSERT_EQ(configs.size(), 1u);
  EXPECT_EQ(configs.value("A"), screwdriverConfig());
  EXPECT_EQ(notifier->configForSerial("A"), screwdriverConfig());
  EXPECT_EQ(notifier->configForSerial(" A "), DeviceConfig{});  // looked up as given
  EXPECT_FALSE(container.read(robotDeviceConfigLoadErrorProvider));
}

TEST_F(RobotDeviceConfigStoreTest, InvalidatedStoreLoadsTheFileAgain) {
  writeFile(R"({"A":{"endEffectorType":"screwdriver"}})");
  auto first = loaded();
  ASSERT_EQ(container.read(robotDeviceConfigsProvider).value("A"), screwdriverConfig());
  ordered_json changed = ordered_json::object();
  changed["B"] = customConfig().toJson();
  writeFile(QByteArray::fromStdString(changed.dump()));

  container.invalidate(robotDeviceConfigsProvider);
  auto second = loaded();  // a fresh notifier, which loads the file again
  EXPECT_NE(second, first);
  const DeviceConfigMap configs = container.read(robotDeviceConfigsProvider);
  ASSERT_EQ(configs.size(), 1u);
  EXPECT_EQ(configs.value("B"), customConfig());
}

TEST_F(RobotDeviceConfigStoreTest, SaveWhoseStoreIsReplacedBeforeItsWriteFails) {
  const QByteArray content = R"({"A":{"endEffectorType":"screwdriver"}})";
  writeFile(content);
  auto notifier = container.notifier(robotDeviceConfigsProvider);
  // Queued behind the first load, which has not run yet; the store is reloaded meanwhile.
  auto save = notifier->saveConfigForSerial(customConfig(), "B");
  container.invalidate(robotDeviceConfigsProvider);
  EXPECT_THROW(runTask(std::move(save)), StateError);
  EXPECT_EQ(fileBytes(), content);
  auto fresh = loaded();
  EXPECT_EQ(fresh->configForSerial("B"), DeviceConfig{});
}

TEST_F(RobotDeviceConfigStoreTest, MissingOrBlankFileGivesNothingAndNoError) {
  for (const bool blank : {false, true}) {
    if (blank) writeFile(" \n\t ");
    platform::ProviderContainer fresh({applicationSupportFolderProvider.overrideWithValue(tempDir.path())});
    auto notifier = fresh.notifier(robotDeviceConfigsProvider);
    runTask(notifier->firstLoadDone());
    EXPECT_TRUE(fresh.read(robotDeviceConfigsProvider).empty());
    EXPECT_FALSE(fresh.read(robotDeviceConfigLoadErrorProvider));
  }
}

// Each bad file with the load's error and what the operator reads of it. Mended: a file cut short
// read "请检查文件权限后重试保存", which points at permissions, not at the damaged file.
TEST_F(RobotDeviceConfigStoreTest, BadFileFailsTheLoadKeepsMemoryAndIsNeverOverwritten) {
  struct Case {
    QByteArray content;
    QString error;  // empty: only checked to be non-empty
    QString operatorText;
  };
  QByteArray tooLarge(kRobotDeviceConfigMaxBytes + 1, ' ');
  tooLarge[0] = '{';
  tooLarge[tooLarge.size() - 1] = '}';
  const QString failed = QStringLiteral("本地设备配置读取失败，原有记录尚未恢复：");
  const QString setAsideOnSave = QStringLiteral("。保存时原配置文件会另存备份。");
  const QString notJson = failed + QStringLiteral("文件“robot_device_configs.json”不是有效的 JSON");
  const Case cases[] = {
      {R"([{"endEffectorType":"gripper"}])", QStringLiteral("设备配置必须是 JSON 对象"),
       failed + QStringLiteral("设备配置必须是 JSON 对象") + setAsideOnSave},
      {R"({"A":{"endEffectorType":)", QString(),
       failed + QStringLiteral("文件“robot_device_configs.json”不完整，内容在末尾中断") + setAsideOnSave},
      {R"({"A":{"endEffectorType":"gripper"} x)", QString(), notJson + QStringLiteral("（第 1 行第 36 列有误）") + setAsideOnSave},
      {R"({"A":{"customEndEffector":{"strength":6,"stroke_min":0,"stroke_max":1}}})",
       QStringLiteral("以下机械臂的设备配置无法读取: A (A: Invalid custom end effector config)"),
       QStringLiteral("以下机械臂的设备配置无法读取，已按默认值处理: A") + setAsideOnSave},
      {tooLarge, filePath() + QStringLiteral(" exceeds the 1048576 byte limit"),
       failed + QStringLiteral("文件“robot_device_configs.json”超过 1.00 MB 的大小上限") + setAsideOnSave},
      {QByteArray("{\"A\":\"\xff\xfe\"}"), QString(),
       failed + QStringLiteral("文件“robot_device_configs.json”不是 UTF-8 编码的文本") + setAsideOnSave},
      // Hostile files: one format error each, never a crash or an escaping library error.
      {QByteArray::fromStdString(testing_support::nestedJsonText(testing_support::kStackBreakingDepth)),
       QStringLiteral("JSON value is nested deeper than 128 levels"),
       failed + QStringLiteral("文件“robot_device_configs.json”的 JSON 嵌套层数过多") + setAsideOnSave},
      {QByteArray::fromStdString(R"({"A":{"endEffectorType":)" +
                                 testing_support::nestedJsonText(testing_support::kStackBreakingDepth) + "}}"),
       QStringLiteral("JSON value is nested deeper than 128 levels"),
       failed + QStringLiteral("文件“robot_device_configs.json”的 JSON 嵌套层数过多") + setAsideOnSave},
      {R"({"A":{"gripperFeedforwardKp":1e999}})",
       QStringLiteral("[json.exception.out_of_range.406] number overflow parsing '1e999'"),
       notJson + QStringLiteral("（第 1 行第 34 列有误）") + setAsideOnSave},
      {QByteArray("{\"A\":{}}\0junk", 13), QStringLiteral("JSON text contains a NUL byte at offset 8"),
       notJson + QStringLiteral("（第 1 行第 9 列有误）") + setAsideOnSave},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error.toStdString());
    writeFile(c.content);
    platform::ProviderContainer fresh({applicationSupportFolderProvider.overrideWithValue(tempDir.path())});
    auto notifier = fresh.notifier(robotDeviceConfigsProvider);
    // Set in memory before the load ends: it must survive the failed load.
    notifier->observeConfigForSerial(customConfig(), "X");
    runTask(notifier->firstLoadDone());

    const std::exception_ptr error = fresh.read(robotDeviceConfigLoadErrorProvider);
    ASSERT_TRUE(error);
    if (!c.error.isEmpty()) {
      EXPECT_EQ(platform::errorText(error), c.error);
    }
    EXPECT_EQ(deviceConfigLoadErrorText(error, fresh.read(robotDeviceConfigUnreadableSerialsProvider)).toStdString(),
              c.operatorText.toStdString());
    EXPECT_EQ(notifier->configForSerial("X"), customConfig());
    EXPECT_EQ(notifier->configForSerial("A"), DeviceConfig{});
  }
}

// A file that was read but refused failed every later save (each retried the load), so every
// edit was lost at restart. The first save renames it aside once, reports that, and writes what
// was saved (never what was only observed); the bytes that could not be read are kept as they
// were, and later saves and a restart see the new file.
TEST_F(RobotDeviceConfigStoreTest, ARefusedFileIsRenamedAsideOnceAndSavesPersist) {
  platform::ManualClock clock{1'767'225'600'000'000, 0};  // 2026-01-01T00:00:00Z
  platform::ScopedClockOverride scopedClock{clock};
  QByteArray tooLarge(kRobotDeviceConfigMaxBytes + 1, ' ');
  tooLarge[0] = '{';
  tooLarge[tooLarge.size() - 1] = '}';
  const QByteArray cases[] = {
      R"({"B":{"customEndEffector":{"strength":6,"stroke_min":0,"stroke_max":1}}})",
      R"([{"endEffectorType":"gripper"}])",
      R"({"A":{"endEffectorType":)",
      tooLarge,
      QByteArray("{\"A\":\"\xff\xfe\"}"),
      QByteArray::fromStdString(testing_support::nestedJsonText(testing_support::kStackBreakingDepth)),
  };
  int round = 0;
  for (const QByteArray& content : cases) {
    SCOPED_TRACE(round);
    clock.advance(std::chrono::hours(1));
    const QString aside = filePath() + QStringLiteral(".unreadable-20260101T%1").arg(++round, 2, 10, QLatin1Char('0')) + QStringLiteral("0000Z");
    writeFile(content);
    std::vector<std::pair<QString, TextMap>> logged;
    platform::ProviderContainer fresh(
        {applicationSupportFolderProvider.overrideWithValue(tempDir.path()),
         robotDeviceConfigLogProvider.overrideWithValue(RobotDeviceConfigLog(
             [&](const QString& message, const TextMap& details) { logged.emplace_back(message, details); }))});
    auto notifier = fresh.notifier(robotDeviceConfigsProvider);
    notifier->observeConfigForSerial(customConfig(), "X");
    runTask(notifier->firstLoadDone());
    ASSERT_TRUE(fresh.read(robotDeviceConfigLoadErrorProvider));
    EXPECT_TRUE(logged.empty());  // a load alone touches nothing

    runTask(notifier->saveConfigForSerial(screwdriverConfig(), "Y"));
    QFile kept(aside);
    ASSERT_TRUE(kept.open(QIODevice::ReadOnly)) << aside.toStdString();
    EXPECT_EQ(kept.readAll(), content);
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].first, QStringLiteral("设备配置文件无法读取，已另存并重新保存当前配置"));
    EXPECT_EQ(textMapValue(logged[0].second, "kept_as"), aside);
    EXPECT_EQ(textMapValue(logged[0].second, "file"), filePath());
    EXPECT_FALSE(textMapValue(logged[0].second, "error").value_or(QString()).isEmpty());
    EXPECT_FALSE(fresh.read(robotDeviceConfigLoadErrorProvider));
    // The shell tells the operator, naming the file.
    ASSERT_EQ(fresh.read(setAsideStateFilesProvider).size(), 1u);
    EXPECT_EQ(fresh.read(setAsideStateFilesProvider)[0].keptAs, aside);
    EXPECT_EQ(stateFileSetAsideText(fresh.read(setAsideStateFilesProvider)[0]),
              QStringLiteral("设备配置文件“robot_device_configs.json”无法读取，已另存为“") + QFileInfo(aside).fileName() +
                  QStringLiteral("”，能读取的配置已重新保存"));
    ordered_json file = fileJson();
    EXPECT_EQ(file.size(), 1u);
    EXPECT_EQ(DeviceConfig::fromJson(file["Y"]), screwdriverConfig());

    // Once: the next save adds to the new file and sets nothing else aside.
    runTask(notifier->saveConfigForSerial(customConfig(), "Z"));
    EXPECT_EQ(logged.size(), 1u);
    EXPECT_EQ(fresh.read(setAsideStateFilesProvider).size(), 1u);
    file = fileJson();
    EXPECT_EQ(file.size(), 2u);
    EXPECT_EQ(DeviceConfig::fromJson(file["Z"]), customConfig());
    EXPECT_EQ(notifier->configForSerial("X"), customConfig());

    // A restart reads the edits.
    platform::ProviderContainer restarted({applicationSupportFolderProvider.overrideWithValue(tempDir.path())});
    auto reloaded = restarted.notifier(robotDeviceConfigsProvider);
    runTask(reloaded->firstLoadDone());
    EXPECT_FALSE(restarted.read(robotDeviceConfigLoadErrorProvider));
    EXPECT_EQ(reloaded->configForSerial("Y"), screwdriverConfig());
    EXPECT_EQ(reloaded->configForSerial("Z"), customConfig());
  }
  EXPECT_EQ(QDir(tempDir.filePath("kestrix_gui")).entryList({"*.unreadable-*"}, QDir::Files).size(), std::size(cases));
}

// One arm's entry that cannot be read costs only that arm's settings: the others load, the
// operator is told which arm's could not be read, and the file that replaces the refused one
// (kept aside as it was) carries every entry that could be read.
TEST_F(RobotDeviceConfigStoreTest, AnUnreadableEntryCostsOnlyItsArmAndTheOthersAreCarriedOver) {
  const QByteArray content =
      R"({"A":{"endEffectorType":"screwdriver"},"B":{"customEndEffector":{"strength":6,"stroke_min":0,"stroke_max":1}},)"
      R"("C":{"endEffectorType":"custom4340"}})";
  writeFile(content);
  std::vector<std::pair<QString, TextMap>> logged;
  platform::ProviderContainer fresh(
      {applicationSupportFolderProvider.overrideWithValue(tempDir.path()),
       robotDeviceConfigLogProvider.overrideWithValue(RobotDeviceConfigLog(
           [&](const QString& message, const TextMap& details) { logged.emplace_back(message, details); }))});
  auto notifier = fresh.notifier(robotDeviceConfigsProvider);
  notifier->observeConfigForSerial(customConfig(), "X");
  runTask(notifier->firstLoadDone());
  EXPECT_EQ(notifier->configForSerial("A"), screwdriverConfig());
  EXPECT_EQ(notifier->configForSerial("C"), customConfig());
  EXPECT_EQ(notifier->configForSerial("B"), DeviceConfig{});
  EXPECT_EQ(fresh.read(robotDeviceConfigUnreadableSerialsProvider), QStringList{"B"});
  const std::exception_ptr error = fresh.read(robotDeviceConfigLoadErrorProvider);
  ASSERT_TRUE(error);
  EXPECT_TRUE(platform::errorText(error).startsWith(QStringLiteral("以下机械臂的设备配置无法读取: B (B: ")));
  EXPECT_EQ(unreadableDeviceConfigsText(fresh.read(robotDeviceConfigUnreadableSerialsProvider)),
            QStringLiteral("以下机械臂的设备配置无法读取，已按默认值处理: B"));
  EXPECT_TRUE(logged.empty());
  EXPECT_EQ(fileBytes(), content);

  // The first save sets the file aside and writes what could be read, with the save.
  runTask(notifier->saveConfigForSerial(screwdriverConfig(), "B"));
  ASSERT_EQ(logged.size(), 1u);
  QFile kept(textMapValue(logged[0].second, "kept_as").value_or(QString()));
  ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
  EXPECT_EQ(kept.readAll(), content);
  ordered_json file = fileJson();
  EXPECT_EQ(file.size(), 3u) << file.dump();
  EXPECT_EQ(DeviceConfig::fromJson(file["A"]), screwdriverConfig());
  EXPECT_EQ(DeviceConfig::fromJson(file["B"]), screwdriverConfig());
  EXPECT_EQ(DeviceConfig::fromJson(file["C"]), customConfig());
  EXPECT_FALSE(file.contains("X")) << "only observed, never saved";
  EXPECT_FALSE(fresh.read(robotDeviceConfigLoadErrorProvider));
  EXPECT_TRUE(fresh.read(robotDeviceConfigUnreadableSerialsProvider).isEmpty());

  runTask(notifier->saveConfigForSerial(customConfig(), "Z"));
  EXPECT_EQ(logged.size(), 1u);
  EXPECT_EQ(fileJson().size(), 4u);
  platform::ProviderContainer restarted({applicationSupportFolderProvider.overrideWithValue(tempDir.path())});
  auto reloaded = restarted.notifier(robotDeviceConfigsProvider);
  runTask(reloaded->firstLoadDone());
  EXPECT_FALSE(restarted.read(robotDeviceConfigLoadErrorProvider));
  EXPECT_EQ(reloaded->configForSerial("A"), screwdriverConfig());
  EXPECT_EQ(reloaded->configForSerial("C"), customConfig());
  EXPECT_EQ(reloaded->configForSerial("Z"), customConfig());
}

TEST(RobotDeviceConfigFileTest, TheLastEntryOfAKeyDecidesWhetherItIsRead) {
  const std::string bad = R"({"customEndEffector":{"strength":6,"stroke_min":0,"stroke_max":1}})";
  const std::string good = R"({"endEffectorType":"screwdriver"})";
  struct Row {
    std::string text;
    QStringList readable;
    QStringList refused;
  } rows[] = {
      {"{\"A\":" + bad + ",\" A \":" + good + "}", {"A"}, {}},
      {"{\"A\":" + good + ",\"A\":" + bad + "}", {}, {"A"}},
      {"{\"A\":" + bad + ",\"B\":" + good + ",\"C\":" + bad + "}", {"B"}, {"A", "C"}},
  };
  for (const Row& row : rows) {
    const RobotDeviceConfigFile file = parseRobotDeviceConfigs(QString::fromStdString(row.text));
    QStringList readable;
    for (const auto& [serial, config] : file.configs) readable << serial;
    EXPECT_EQ(readable, row.readable) << row.text;
    EXPECT_EQ(file.refusedSerials(), row.refused) << row.text;
  }
}

// What cannot be opened or read at all (here a folder in the file's place) is not set aside: the
// save fails with the read error and nothing moves.
TEST_F(RobotDeviceConfigStoreTest, AFileThatCannotBeReadStaysAndTheSaveFails) {
  ASSERT_TRUE(QDir().mkpath(filePath() + "/inside"));
  auto notifier = loaded();
  ASSERT_TRUE(container.read(robotDeviceConfigLoadErrorProvider));
  EXPECT_EQ(deviceConfigLoadErrorText(container.read(robotDeviceConfigLoadErrorProvider), {}),
            QStringLiteral("本地设备配置读取失败，原有记录尚未恢复：文件“robot_device_configs.json”不是普通文件（可能是文件夹或设备）。"
                           "请检查该文件后重试保存。"));
  EXPECT_THROW(runTask(notifier->saveConfigForSerial(customConfig(), "A")), FileSystemException);
  EXPECT_TRUE(QFileInfo(filePath()).isDir());
  EXPECT_TRUE(QDir(tempDir.filePath("kestrix_gui")).entryList({"*.unreadable-*"}, QDir::AllEntries).isEmpty());
  EXPECT_EQ(notifier->configForSerial("A"), customConfig());
}

TEST_F(RobotDeviceConfigStoreTest, SaveAfterRepairedFileRetriesLoadAndClearsTheError) {
  writeFile("not json");
  auto notifier = loaded();
  ASSERT_TRUE(container.read(robotDeviceConfigLoadErrorProvider));
  writeFile(R"({"A":{"endEffectorType":"screwdriver"}})");
  runTask(notifier->saveConfigForSerial(customConfig(), "B"));
  EXPECT_FALSE(container.read(robotDeviceConfigLoadErrorProvider));
  const ordered_json file = fileJson();
  ASSERT_EQ(file.size(), 2u);
  EXPECT_EQ(DeviceConfig::fromJson(file["A"]), screwdriverConfig());
  EXPECT_EQ(DeviceConfig::fromJson(file["B"]), customConfig());
  EXPECT_EQ(notifier->configForSerial("A"), screwdriverConfig());
}

TEST_F(RobotDeviceConfigStoreTest, SavesAreChainedAndWriteOnlySavedConfigurations) {
  writeFile(R"({"A":{"endEffectorType":"screwdriver"}})");
  auto notifier = loaded();
  notifier->observeConfigForSerial(customConfig(), "X");
  // Two saves in quick succession: both in memory at once, both in the second file.
  auto first = notifier->saveConfigForSerial(customConfig(), " Y ");
  auto second = notifier->saveConfigForSerial(screwdriverConfig(), "Z");
  EXPECT_EQ(notifier->configForSerial("Y"), customConfig());
  EXPECT_EQ(notifier->configForSerial("Z"), screwdriverConfig());
  runTask(std::move(first));
  runTask(std::move(second));
  const ordered_json file = fileJson();
  EXPECT_EQ(file.size(), 3u);
  EXPECT_TRUE(file.contains("A") && file.contains("Y") && file.contains("Z"));
  EXPECT_FALSE(file.contains("X"));  // only observed
  EXPECT_EQ(file.dump(), fileBytes().toStdString());  // compact
}

// Mended: every save wrote the whole file from what the store had read at its start, so a record
// written there since (by a second copy of the program, by hand) was gone after the next save of
// another arm. Each save reads the file again and replaces only the record it saves; the records
// it finds reach memory too.
TEST_F(RobotDeviceConfigStoreTest, ARecordWrittenByAnotherWriterAfterTheLoadSurvivesASaveOfAnotherSerial) {
  writeFile(R"({"SIMARM0001":{"endEffectorType":"screwdriver"}})");
  auto notifier = loaded();
  ordered_json other = ordered_json::object();
  other["SIMARM0001"] = customConfig().toJson();
  other["OTHER0001"] = screwdriverConfig().toJson();
  writeFile(QByteArray::fromStdString(other.dump()));

  runTask(notifier->saveConfigForSerial(customConfig(), "THIRD0001"));
  const ordered_json file = fileJson();
  ASSERT_EQ(file.size(), 3u) << file.dump();
  EXPECT_EQ(DeviceConfig::fromJson(file["OTHER0001"]), screwdriverConfig());
  EXPECT_EQ(DeviceConfig::fromJson(file["SIMARM0001"]), customConfig()) << "another writer's change was undone";
  EXPECT_EQ(DeviceConfig::fromJson(file["THIRD0001"]), customConfig());
  EXPECT_EQ(notifier->configForSerial("OTHER0001"), screwdriverConfig());

  // A later save of the first arm replaces only its record.
  runTask(notifier->saveConfigForSerial(DeviceConfig{}, "SIMARM0001"));
  EXPECT_EQ(fileJson().size(), 3u);
  EXPECT_EQ(DeviceConfig::fromJson(fileJson()["OTHER0001"]), screwdriverConfig());
  EXPECT_EQ(DeviceConfig::fromJson(fileJson()["SIMARM0001"]), DeviceConfig{});
}

TEST_F(RobotDeviceConfigStoreTest, BlankSerialDoesNothing) {
  auto notifier = loaded();
  runTask(notifier->saveConfigForSerial(customConfig(), "   "));
  notifier->observeConfigForSerial(customConfig(), "");
  EXPECT_TRUE(container.read(robotDeviceConfigsProvider).empty());
  EXPECT_FALSE(QFile::exists(filePath()));
}

TEST_F(RobotDeviceConfigStoreTest, SaveDuringFirstLoadWinsOverLoadedValueAndKeepsOthers) {
  writeFile(R"({"A":{"endEffectorType":"screwdriver"},"S":{"endEffectorType":"screwdriver"}})");
  auto notifier = container.notifier(robotDeviceConfigsProvider);
  auto save = notifier->saveConfigForSerial(customConfig(), "S");
  EXPECT_EQ(notifier->configForSerial("S"), customConfig());  // visible before the load ends
  runTask(std::move(save));
  EXPECT_EQ(notifier->configForSerial("S"), customConfig());
  EXPECT_EQ(notifier->configForSerial("A"), screwdriverConfig());
  const ordered_json file = fileJson();
  EXPECT_EQ(DeviceConfig::fromJson(file["S"]), customConfig());
  EXPECT_EQ(DeviceConfig::fromJson(file["A"]), screwdriverConfig());
}

TEST_F(RobotDeviceConfigStoreTest, FailedWriteFailsTheSaveKeepsMemoryAndLaterSavesGoOn) {
  auto notifier = loaded();
  // A folder where the file should be: the rename onto it fails.
  ASSERT_TRUE(QDir().mkpath(filePath()));
  EXPECT_ANY_THROW(runTask(notifier->saveConfigForSerial(customConfig(), "A")));
  EXPECT_EQ(notifier->configForSerial("A"), customConfig());
  ASSERT_TRUE(QDir(filePath()).removeRecursively());
  runTask(notifier->saveConfigForSerial(screwdriverConfig(), "B"));
  const ordered_json file = fileJson();
  EXPECT_TRUE(file.contains("B"));
  // The failed write left nothing persisted for A: the next write holds what was persisted
  // plus the configuration being saved.
  EXPECT_FALSE(file.contains("A"));
}

TEST_F(RobotDeviceConfigStoreTest, DeviceConfigFollowsTheSelectedRobot) {
  writeFile(R"({"S1":{"endEffectorType":"screwdriver"}})");
  loaded();
  EXPECT_EQ(container.read(deviceConfigProvider), DeviceConfig{});  // nothing selected
  container.notifier(selectedRobotProvider).set(TextMap{{"ip", "127.0.0.1"}, {"serial", "S1"}});
  EXPECT_EQ(container.read(deviceConfigProvider), screwdriverConfig());
  container.notifier(selectedRobotProvider).set(TextMap{{"serial", ""}});
  EXPECT_EQ(container.read(deviceConfigProvider), DeviceConfig{});
  container.notifier(selectedRobotProvider).set(TextMap{{"serial", "S2"}});
  EXPECT_EQ(container.read(deviceConfigProvider), DeviceConfig{});
}

TEST_F(RobotDeviceConfigStoreTest, SaveQueuedBeforeDisposalWritesNothing) {
  const QByteArray content = R"({"A":{"endEffectorType":"screwdriver"}})";
  writeFile(content);
  auto notifier = container.notifier(robotDeviceConfigsProvider);
  // Queued behind the first load, which has not run yet.
  auto save = notifier->saveConfigForSerial(customConfig(), "B");
  container.dispose();
  // The step finds its store gone: it ends quietly and leaves the file alone.
  EXPECT_NO_THROW(runTask(std::move(save)));
  EXPECT_EQ(fileBytes(), content);
}

}  // namespace
}  // namespace core
