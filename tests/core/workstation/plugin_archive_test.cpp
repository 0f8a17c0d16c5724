// The unpacking step and the layout normalisation on real archive files (no download): the
// limits at their exact edges, and which layouts are lifted.

#include "core/services/workstation/workstation_plugin_manager_service.h"
#include "platform/testing/test_support.h"
#include "tools/plugin_pack/plugin_pack.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

using namespace core;
using tools::PluginArchiveEntry;
using tools::PluginArchiveFormat;

namespace {

// Each unpack() call writes the archive anew under the same name and extracts it into the next
// numbered folder. Failures come back as text, so a test can compare success and refusal in the
// same way.
class PluginArchiveTest : public testing_support::TempDirTest {
 protected:
  // Unpacks `entries` written in `format` into a fresh folder; the failure text or "ok".
  QString unpack(const QList<PluginArchiveEntry>& entries, PluginArchiveFormat format,
                 const WorkstationPluginArchiveLimits& limits) {
    const QString archive = path(QStringLiteral("a.archive"));
    tools::writePluginArchive(archive, format, entries);
    // The number grows on failed calls too, so outN belongs to the Nth call of a test.
    const QString destination = path(QStringLiteral("out%1").arg(++runs_));
    QDir().mkpath(destination);
    try {
      // The format is told by the suffix of the URL path; the file's own name, "a.archive", says
      // nothing about it.
      extractPluginArchive(archive, QStringLiteral("/p") + tools::archiveSuffix(format), destination, limits);
      return QStringLiteral("ok");
    } catch (const WorkstationPluginManagerException& e) {
      // Another type of exception is not turned into text and fails the test.
      return e.message();
    }
  }

  int runs_ = 0;
};

TEST_F(PluginArchiveTest, LimitsHoldAtTheirExactEdges) {
  QList<PluginArchiveEntry> files;
  // Ten files of 100 bytes: exactly 10 entries and 1000 bytes, so both limits can be met and then
  // missed by one.
  for (int i = 0; i < 10; ++i) files.append(PluginArchiveEntry::file("f" + QByteArray::number(i), QByteArray(100, 'x')));
  for (const PluginArchiveFormat format : {PluginArchiveFormat::zip, PluginArchiveFormat::tgz}) {
    WorkstationPluginArchiveLimits limits;
    limits.maxArchiveEntries = 10;
    limits.maxExtractedBytes = 1000;
    EXPECT_EQ(unpack(files, format, limits), QStringLiteral("ok"));
    limits.maxArchiveEntries = 9;
    EXPECT_EQ(unpack(files, format, limits), QStringLiteral("插件压缩包文件数量超过上限: 9"));
    // Back to a sufficient entry count, so that the size limit alone can refuse.
    limits.maxArchiveEntries = 10;
    limits.maxExtractedBytes = 999;
    EXPECT_EQ(unpack(files, format, limits), QStringLiteral("插件解压后大小超过上限: 999 字节"));
  }
  // The decompressed tar stream has its own limit: maxExtractedBytes + the allowance.
  WorkstationPluginArchiveLimits limits;
  limits.maxExtractedBytes = 1000;
  limits.tarStreamAllowance = 4096;
  // The stream may hold 1000 + 4096 = 5096 bytes, and the 8192-byte file alone exceeds that. This
  // message carries no byte count, which tells it apart from the limit on extracted files above.
  EXPECT_EQ(unpack({PluginArchiveEntry::file("big", QByteArray(8192, 'x'))}, PluginArchiveFormat::tarGz, limits),
            QStringLiteral("插件解压后大小超过上限"));
  // The intermediate tar must not stay behind after a refusal.
  EXPECT_FALSE(QFileInfo::exists(path(QStringLiteral("a.archive.tar"))));
  EXPECT_EQ(unpack({PluginArchiveEntry::file("x", "x")}, PluginArchiveFormat::zip, limits), QStringLiteral("ok"));
  try {
    // The file is a readable zip from the step before, so it is the suffix that gets it refused.
    extractPluginArchive(path(QStringLiteral("a.archive")), QStringLiteral("/p.tar.bz2"), path(QStringLiteral("o")), limits);
    // Without this line a call that throws nothing would pass unnoticed.
    ADD_FAILURE() << "a bzip2 tar was unpacked";
  } catch (const WorkstationPluginManagerException& e) {
    EXPECT_EQ(e.message(), QStringLiteral("暂不支持的插件包格式"));
  }
}

TEST_F(PluginArchiveTest, AnArchiveThatDoesNotReadIsRefusedByName) {
  for (const char* urlPath : {"/p.zip", "/p.tgz"}) {
    QFile junk(path(QStringLiteral("junk.archive")));
    ASSERT_TRUE(junk.open(QIODevice::WriteOnly | QIODevice::Truncate));
    junk.write(QByteArray(3000, 'j'));
    // Closing flushes the bytes to disk before the extractor opens the file.
    junk.close();
    try {
      extractPluginArchive(junk.fileName(), QString::fromLatin1(urlPath), path(QStringLiteral("o")), {});
      ADD_FAILURE() << urlPath << " was unpacked";
    } catch (const WorkstationPluginManagerException& e) {
      // Just the fixed beginning is compared; the reason after the colon is left open.
      EXPECT_TRUE(e.message().startsWith(u"插件压缩包无法读取: ")) << urlPath << ": " << e.message().toStdString();
    }
    EXPECT_FALSE(QFileInfo::exists(junk.fileName() + QStringLiteral(".tar")));
  }
}

TEST_F(PluginArchiveTest, NamesAreCheckedAfterNormalising) {
  struct Case {
    QByteArray name;
    bool accepted;
  };
  // Backslashes count as separators, and a name is judged by where it ends up: "a/./b/../c"
  // becomes a/c and passes, while "a/b/../../.." climbs one level above the destination. Absolute
  // paths and drive letters are refused in either spelling.
  const Case cases[] = {
      {"a/./b/../c", true},   {"dir\\file", true},     {"./x", true},
      {"a/../../x", false},   {"..\\x", false},        {"/x", false},
      {"C:/x", false},        {"c:\\x", false},        {"..", false},
      {"a/b/../../..", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(unpack({PluginArchiveEntry::file(c.name, "x")}, PluginArchiveFormat::tarGz, {}),
              c.accepted ? QStringLiteral("ok") : QStringLiteral("插件压缩包包含不安全路径或链接"))
        << c.name.toStdString();
  }
  // out1 and out2 belong to the first two rows of the table, so reordering the rows breaks these
  // checks.
  EXPECT_TRUE(QFileInfo::exists(path(QStringLiteral("out1/a/c"))));
  EXPECT_TRUE(QFileInfo::exists(path(QStringLiteral("out2/dir/file"))));
}

TEST_F(PluginArchiveTest, OnlyASingleTopFolderWithAManifestIsLifted) {
  const auto folderWith = [&](const QString& name, const QStringList& files) {
    const QString folder = path(name);
    for (const QString& file : files) {
      QDir().mkpath(QFileInfo(folder + QLatin1Char('/') + file).absolutePath());
      QFile out(folder + QLatin1Char('/') + file);
      EXPECT_TRUE(out.open(QIODevice::WriteOnly));
    }
    QDir().mkpath(folder);
    return folder;
  };
  const auto listing = [](const QString& folder) {
    // Hidden entries are included so that leftovers would show. QDir sorts by name, ignoring case,
    // which fixes the order of the expected lists.
    return QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
  };
  const QString lifted = folderWith(QStringLiteral("lifted"), {QStringLiteral("top/plugin.json"), QStringLiteral("top/bin/run")});
  // The work folder sits beside the bundle and is named after it. A filled one from before must
  // neither block the lifting nor end up in the result.
  QDir().mkpath(path(QStringLiteral(".lifted-flatten/stale")));  // left by an earlier failure
  normalizeExtractedBundleLayout(lifted);
  EXPECT_EQ(listing(lifted), (QStringList{QStringLiteral("bin"), QStringLiteral("plugin.json")}));
  EXPECT_FALSE(QFileInfo::exists(path(QStringLiteral(".lifted-flatten"))));

  // A single top folder is not enough: without plugin.json in it the layout stays as it is.
  const QString noManifest = folderWith(QStringLiteral("kept1"), {QStringLiteral("top/bin/run")});
  normalizeExtractedBundleLayout(noManifest);
  EXPECT_EQ(listing(noManifest), QStringList{QStringLiteral("top")});
  // Here the manifest is present, but the README beside the folder means it is not the sole entry,
  // so nothing is moved.
  const QString fileBeside =
      folderWith(QStringLiteral("kept2"), {QStringLiteral("top/plugin.json"), QStringLiteral("README")});
  normalizeExtractedBundleLayout(fileBeside);
  EXPECT_EQ(listing(fileBeside), (QStringList{QStringLiteral("README"), QStringLiteral("top")}));
}

}  // namespace
