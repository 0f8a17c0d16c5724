// The record of the set-aside state files named to the operator, on real files: what a start
// names after a run that ended before naming its files, and the one notice for several files.

#include "core/providers/state_file_notices.h"

#include "core/communication/state_file_aside.h"
#include "platform/testing/test_support.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

namespace core {
namespace {

constexpr qint64 kNewYear = 1'767'225'600'000'000;  // 2026-01-01T00:00:00Z

class NamedSetAsideRecordTest : public testing_support::TempDirTest {
 protected:
  void write(const QString& name, const QByteArray& bytes) {
    QFile file(path(name));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
  }
  // The kept-as names of the files a start would name now.
  QStringList unnamed() {
    QStringList names;
    for (const StateFileSetAside& aside : unnamedSetAsideStateFiles(tempDir.path(), kNewYear)) {
      names << QFileInfo(aside.keptAs).fileName();
    }
    return names;
  }
  QString record() const { return path(QString::fromLatin1(kNamedSetAsideRecordFileName)); }
};

// A file is named until it is on record, then never again; the record forgets files that are gone.
TEST_F(NamedSetAsideRecordTest, AFileSetAsideIsNamedUntilItIsOnRecord) {
  write(QStringLiteral("robot_aliases.json"), "{\"cut");
  const QString aliases = setStateFileAside(path(QStringLiteral("robot_aliases.json")), kNewYear);
  write(QStringLiteral("onboarding.json"), "[]");
  const QString tour = setStateFileAside(path(QStringLiteral("onboarding.json")), kNewYear);
  write(QStringLiteral("robot_quick_access.json"), "{}");  // a state file, not set aside

  const std::vector<StateFileSetAside> found = unnamedSetAsideStateFiles(tempDir.path(), kNewYear);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0], (StateFileSetAside{path(QStringLiteral("onboarding.json")), tour, QString(), true}));
  EXPECT_EQ(found[1], (StateFileSetAside{path(QStringLiteral("robot_aliases.json")), aliases, QString(), true}));

  recordNamedSetAsideStateFiles(tempDir.path(), {aliases}, kNewYear);
  EXPECT_EQ(unnamed(), QStringList{QFileInfo(tour).fileName()});
  recordNamedSetAsideStateFiles(tempDir.path(), {tour}, kNewYear);
  EXPECT_TRUE(unnamed().isEmpty());

  // The operator removed one: the next write leaves it off the record.
  ASSERT_TRUE(QFile::remove(aliases));
  recordNamedSetAsideStateFiles(tempDir.path(), {}, kNewYear);
  QFile file(record());
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  EXPECT_EQ(file.readAll(), QByteArray(R"({"named":["onboarding.json.unreadable-20260101T000000Z"]})"));
  EXPECT_TRUE(QDir(tempDir.path()).entryList({QStringLiteral("*.tmp.*")}, QDir::Files).isEmpty());
}

// A record that cannot be read is itself set aside (never written over) and named as set aside now;
// every file it may have named is named again rather than never.
TEST_F(NamedSetAsideRecordTest, ARecordThatCannotBeReadIsSetAsideAndEveryFileIsNamedAgain) {
  write(QStringLiteral("robot_aliases.json"), "{\"cut");
  const QString aliases = setStateFileAside(path(QStringLiteral("robot_aliases.json")), kNewYear);
  write(QString::fromLatin1(kNamedSetAsideRecordFileName), R"({"named":["robot_aliases.json.unread)");

  const std::vector<StateFileSetAside> found = unnamedSetAsideStateFiles(tempDir.path(), kNewYear);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].file, record());
  EXPECT_EQ(found[0].keptAs, record() + QStringLiteral(".unreadable-20260101T000000Z"));
  EXPECT_FALSE(found[0].earlierRun);
  EXPECT_FALSE(found[0].reason.isEmpty());
  EXPECT_EQ(found[1].keptAs, aliases);
  EXPECT_TRUE(found[1].earlierRun);
  EXPECT_FALSE(QFileInfo::exists(record()));
}

TEST(StateFilesSetAsideTextTest, OneFileAloneAndSeveralInOneText) {
  const StateFileSetAside quick{QStringLiteral("/s/robot_quick_access.json"),
                                QStringLiteral("/s/robot_quick_access.json.unreadable-20260101T000000Z"), QStringLiteral("x")};
  const StateFileSetAside configs{QStringLiteral("/s/robot_device_configs.json"),
                                  QStringLiteral("/s/robot_device_configs.json.unreadable-20260101T000000Z"), QStringLiteral("x")};
  const StateFileSetAside earlier{QStringLiteral("/s/onboarding.json"),
                                  QStringLiteral("/s/onboarding.json.unreadable-20251231T235959Z"), QString(), true};
  EXPECT_EQ(stateFilesSetAsideText({earlier}),
            QStringLiteral("上次运行时，新手引导记录文件“onboarding.json”无法读取，已另存为“onboarding.json.unreadable-20251231T235959Z”，"
                           "已按默认值重新开始"));
  EXPECT_EQ(stateFilesSetAsideText({quick, configs, earlier}),
            QStringLiteral("以下 3 个状态文件无法读取，已按默认值重新开始，原内容已另存在同一文件夹（文件名后加 .unreadable-时间，详见日志）：\n"
                           "常用设备记录 robot_quick_access.json、设备配置 robot_device_configs.json（能读取的配置已重新保存）、"
                           "新手引导记录 onboarding.json（上次运行时）"));
}

}  // namespace
}  // namespace core
