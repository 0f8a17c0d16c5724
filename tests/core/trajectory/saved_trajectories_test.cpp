// The trajectory library and selection, and exports into a real folder.

#include "core/communication/io_errors.h"
#include "core/communication/io_failures.h"
#include "core/trajectory/joint_trajectory_export.h"
#include "core/trajectory/saved_trajectories.h"
#include "platform/providers/providers.h"
#include "platform/testing/test_support.h"
#include "platform/text/errors.h"
#include "platform/text/json.h"
#include "platform/text/json_decode.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

using namespace core;
using platform::ordered_json;

namespace {

// Shared by the library and export tests as a trajectory that passes every check. The second frame
// is the first reversed, so swapped frames or joints would show in a comparison.
const JointFrames kFrames = {{0, 0.1, 0.2, 0.3, 0.4, 0.5}, {0.5, 0.4, 0.3, 0.2, 0.1, 0}};

TEST(SavedTrajectoriesTest, AddValidatesNamesAndFramesAndAddsNothingOnFailure) {
  platform::ProviderContainer container;
  auto library = container.notifier(savedTrajectoriesProvider);
  EXPECT_TRUE(container.read(savedTrajectoriesProvider).empty());

  // Stored as "轨迹 1": the outer spaces and the newline go, the inner space stays.
  library->addTrajectory(QStringLiteral("  轨迹 1 \n"), kFrames);
  // 256 characters is the longest name accepted; the first refused row has 257.
  library->addTrajectory(QString(256, QLatin1Char('n')), kFrames);
  library->addTrajectory(QStringLiteral("轨迹 1"), kFrames);  // names need not be unique
  const struct {
    QString name;
    JointFrames points;
    const char* error;
  } refused[] = {
      {QString(257, QLatin1Char('n')), kFrames, "轨迹名称过长"},
      {QStringLiteral(" \t "), kFrames, "轨迹名称不能为空"},
      {QString(), kFrames, "轨迹名称不能为空"},
      {QStringLiteral("ok"), {}, "轨迹必须包含至少一个轨迹点"},
      {QStringLiteral("ok"), {{0, 0, 0, 0, 0, 9}}, "第 1 个轨迹点的 J6 超出运动范围"},
  };
  // Each row breaks one rule. Frames and joints are counted from 1 in the message, so the 9 rad in
  // the sixth place of the only frame is reported as point 1, J6.
  for (const auto& r : refused) {
    try {
      library->addTrajectory(r.name, r.points);
      // Reached only when nothing was thrown. It does not end the test, so the remaining rows
      // still run.
      ADD_FAILURE() << r.error;
    } catch (const platform::FormatException& e) {
      EXPECT_STREQ(e.what(), r.error);
    }
  }
  // Read after the refusals, so a size of 3 means only the three accepted calls left an entry. The
  // size is asserted because the entries are indexed next.
  const auto entries = container.read(savedTrajectoriesProvider);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].name, QStringLiteral("轨迹 1"));
  EXPECT_EQ(entries[1].name.size(), 256);
  EXPECT_EQ(*entries[0].points, kFrames);

  // An entry has the shape of a document.
  const ordered_json json = entries[0].toJson();
  // Compared as text, so the key order counts as well, and whole angles must be written as 0.0
  // rather than 0.
  EXPECT_EQ(json.dump(),
            R"({"name":"轨迹 1","units":{"angle":"rad","time":"s"},"points":[[0.0,0.1,0.2,0.3,0.4,0.5],[0.5,0.4,0.3,0.2,0.1,0.0]]})");
  EXPECT_EQ(*parseJointTrajectoryDocument(json), kFrames);
}

// Frames a worker already checked are kept as they are; the name rules still apply.
TEST(SavedTrajectoriesTest, CheckedFramesAreKeptWithoutACopy) {
  platform::ProviderContainer container;
  auto library = container.notifier(savedTrajectoriesProvider);
  const JointFramesPtr checked = parseJointTrajectoryPoints(kFrames);
  library->addTrajectory(QStringLiteral(" 导入 "), checked);
  const auto entries = container.read(savedTrajectoriesProvider);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name, QStringLiteral("导入"));
  // Compares the pointers, not the frames: an equal copy would fail here.
  EXPECT_EQ(entries[0].points, checked);
  EXPECT_THROW(library->addTrajectory(QStringLiteral("  "), checked), platform::FormatException);
  // Null frames are a caller's mistake, not bad input, hence a different exception from the blank
  // name above.
  EXPECT_THROW(library->addTrajectory(QStringLiteral("x"), JointFramesPtr()), ArgumentError);
  EXPECT_EQ(container.read(savedTrajectoriesProvider).size(), 1u);
}

TEST(SavedTrajectoriesTest, RemoveKeepsTheOthersInOrderAndEveryChangeNotifies) {
  platform::ProviderContainer container;
  auto library = container.notifier(savedTrajectoriesProvider);
  int notified = 0;
  auto subscription = container.listen(savedTrajectoriesProvider, [&](const std::optional<std::vector<JointTrajectoryEntry>>&, const std::vector<JointTrajectoryEntry>&) { ++notified; });
  for (const char* name : {"a", "b", "c"}) library->addTrajectory(QString::fromLatin1(name), kFrames);
  library->removeTrajectory(0);
  auto entries = container.read(savedTrajectoriesProvider);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].name, "b");
  EXPECT_EQ(entries[1].name, "c");
  // Three additions and one removal; the count would be 5 if listening itself called back with the
  // current value.
  EXPECT_EQ(notified, 4);

  // Adding and removing entries has selected nothing. The selection holds the frames themselves,
  // not an index, so it does not depend on an entry's position.
  EXPECT_EQ(container.read(selectedTrajectoryProvider), nullptr);
  container.notifier(selectedTrajectoryProvider).set(entries[1].points);
  EXPECT_EQ(container.read(selectedTrajectoryProvider), entries[1].points);
}

// Runs each export in a temporary folder of its own: writeFile prepares what is already there,
// exportEntry writes and returns the path chosen, and document reads a result back.
class TrajectoryExportTest : public testing_support::TempDirTest {
 protected:
  QString exportEntry(const QString& name) {
    return testing_support::runTask(exportJointTrajectory(tempDir.path(), JointTrajectoryEntry{name, parseJointTrajectoryPoints(kFrames)}));
  }
  ordered_json document(const QString& fileName) {
    QFile f(path(fileName));
    // Not an ASSERT, because those return without a value and this function has one to return.
    EXPECT_TRUE(f.open(QIODevice::ReadOnly)) << fileName.toStdString();
    return platform::decodeJson(f.readAll());
  }
  // A failed ASSERT leaves only this helper, not the calling test. The file is closed on return,
  // so an export that follows sees all its bytes.
  void writeFile(const QString& fileName, const QByteArray& bytes) {
    QFile f(path(fileName));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
  }
};

TEST_F(TrajectoryExportTest, FileNameReplacesEveryOtherUnitByAnUnderscore) {
  // One underscore stands for each replaced UTF-16 unit, after the one that ends the prefix: "左臂"
  // gives 1 + 2 = 3, and "../../" gives 1 + 6 = 7 before "etc".
  const std::pair<const char*, const char*> cases[] = {
      {"轨迹 1", "kestrix_trajectory____1.json"},
      {"左臂", "kestrix_trajectory___.json"},
      {"Pick_and-place.v2", "kestrix_trajectory_Pick_and_place_v2.json"},
      {"../../etc/passwd", "kestrix_trajectory_______etc_passwd.json"},
      {"😀", "kestrix_trajectory___.json"},  // two UTF-16 units
  };
  for (const auto& [name, file] : cases) EXPECT_EQ(jointTrajectoryExportFileName(QString::fromUtf8(name)), file) << name;
}

TEST_F(TrajectoryExportTest, DistinctNamesThatShareAFileNeverOverwriteEachOther) {
  // All three names are two replaced units long and so want the same file. The first gets it; the
  // later ones append _2 and _3.
  EXPECT_EQ(QFileInfo(exportEntry(QStringLiteral("左臂"))).fileName(), "kestrix_trajectory___.json");
  EXPECT_EQ(QFileInfo(exportEntry(QStringLiteral("右臂"))).fileName(), "kestrix_trajectory____2.json");
  EXPECT_EQ(QFileInfo(exportEntry(QStringLiteral("前臂"))).fileName(), "kestrix_trajectory____3.json");
  // Exporting a name again replaces its own document.
  EXPECT_EQ(QFileInfo(exportEntry(QStringLiteral("左臂"))).fileName(), "kestrix_trajectory___.json");
  // The plain file name belongs to "左臂", so the export has to pass over it and recognise its own
  // document by the name stored inside.
  EXPECT_EQ(QFileInfo(exportEntry(QStringLiteral("右臂"))).fileName(), "kestrix_trajectory____2.json");
  EXPECT_EQ(QDir(tempDir.path()).entryList(QDir::Files).size(), 3);
  EXPECT_EQ(document("kestrix_trajectory___.json")["name"], "左臂");
  EXPECT_EQ(document("kestrix_trajectory____2.json")["name"], "右臂");
  EXPECT_EQ(document("kestrix_trajectory____3.json")["name"], "前臂");
  EXPECT_EQ(*parseJointTrajectoryDocument(document("kestrix_trajectory____2.json")), kFrames);

  // This 1 comes from the name, not from counting: numbering starts at 2, so the file was still
  // free.
  EXPECT_EQ(QFileInfo(exportEntry(QStringLiteral("轨迹 1"))).fileName(), "kestrix_trajectory____1.json");
}

TEST_F(TrajectoryExportTest, FilesThatAreNotOurDocumentsAreLeftAlone) {
  const QByteArray notJson = "not json at all";
  writeFile(QStringLiteral("kestrix_trajectory_arm.json"), notJson);
  writeFile(QStringLiteral("kestrix_trajectory_arm_2.json"), R"({"points": []})");  // no name
  ASSERT_TRUE(QDir(tempDir.path()).mkdir(QStringLiteral("kestrix_trajectory_arm_3.json")));
  // Unreadable text, a document without a name and a folder each block their file name, which
  // leaves _4 as the first free one.
  EXPECT_EQ(QFileInfo(exportEntry(QStringLiteral("arm"))).fileName(), "kestrix_trajectory_arm_4.json");
  QFile f(path(QStringLiteral("kestrix_trajectory_arm.json")));
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  EXPECT_EQ(f.readAll(), notJson);
}

TEST_F(TrajectoryExportTest, AFolderThatIsAFileFailsWithAFileSystemErrorAndKeepsTheFile) {
  // A plain file takes the place of the target folder, so the folder cannot be created.
  writeFile(QStringLiteral("documents"), "a file, not a folder");
  try {
    testing_support::runTask(exportJointTrajectory(path(QStringLiteral("documents")),
                                                   JointTrajectoryEntry{QStringLiteral("arm"), parseJointTrajectoryPoints(kFrames)}));
    ADD_FAILURE() << "the export succeeded";
  } catch (const FileSystemException& e) {
    // The failure names the file the export meant to write, and why.
    EXPECT_EQ(QFileInfo(e.path()).absolutePath(), path(QStringLiteral("documents")));
    // Casting the address gives null for another type instead of throwing, so the next line can
    // report it.
    const auto* kind = dynamic_cast<const FileFailureException*>(&e);
    ASSERT_NE(kind, nullptr);
    EXPECT_EQ(kind->failure(), FileFailure::folderNotCreated);
  }
  QFile f(path(QStringLiteral("documents")));
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  EXPECT_EQ(f.readAll(), "a file, not a folder");
  // Folders are listed too, so a leftover of the failed export would be counted whether file or
  // folder. Without NoDotAndDotDot the entries "." and ".." would count as well.
  EXPECT_EQ(QDir(tempDir.path()).entryList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot).size(), 1);
}

}  // namespace
