// Installing capability packages from the loopback update server: bundles in every archive
// format, the registry file, the download faults, and every hostile archive refused with the
// former installation, the registry and the folder left exactly as they were.

#include "tests/core/workstation/plugin_install_fixture.h"

#include "core/communication/io_errors.h"
#include "platform/async/clock.h"
#include "tools/http_peer/http_peer.h"

#include <fcntl.h>
#include <sys/stat.h>

using namespace core;
using namespace plugin_test;
using testing_support::runTask;
using tools::HostileArchive;
using tools::PluginArchiveEntry;
using tools::PluginArchiveFormat;
using tools::UpdateServerResponse;

namespace {

// Runs four installs through one service, so the cases share a registry that grows from one record
// to four. Whether or not the archive wraps its files in a top folder, the installed tree has to
// come out the same.
TEST_F(PluginInstallTest, InstallsBundlesOfEveryFormatAndLiftsOneTopFolder) {
  struct Case {
    QString id;
    PluginArchiveFormat format;
    QString topFolder;
  };
  // The top folder's name is free: "bundle" and "bundle-1.0.0" are both lifted, and neither has to
  // match the plugin's id or version.
  const Case cases[] = {
      {QStringLiteral("zip-flat"), PluginArchiveFormat::zip, {}},
      {QStringLiteral("zip-lifted"), PluginArchiveFormat::zip, QStringLiteral("bundle")},
      {QStringLiteral("targz-lifted"), PluginArchiveFormat::tarGz, QStringLiteral("bundle-1.0.0")},
      {QStringLiteral("tgz-flat"), PluginArchiveFormat::tgz, {}},
  };
  for (const Case& c : cases) {
    const WorkstationPluginManifest manifest = servedBundle(c.id, QStringLiteral("1.0.0"), c.format, c.topFolder);
    const InstalledWorkstationPluginRecord record = install(manifest);
    const QString target = pluginDir(c.id) + QStringLiteral("/1.0.0");
    EXPECT_EQ(record.installDir, target) << c.id.toStdString();
    EXPECT_EQ(record.sourceLabel, QStringLiteral("remote-archive"));
    // One expected list serves flat and wrapped archives alike. Had the top folder not been
    // lifted, the list would start with "bundle" and each path would carry it as a prefix.
    EXPECT_EQ(treeOf(target), (QStringList{QStringLiteral("bin"), QStringLiteral("bin/run"), QStringLiteral("plugin.json"),
                                           QStringLiteral("share"), QStringLiteral("share/readme.txt")}))
        << c.id.toStdString();
    // Checked in both directions: the program must keep its execute bit, and the text file must
    // not gain one, which a blanket chmod after unpacking would give it.
    EXPECT_TRUE(QFileInfo(target + QStringLiteral("/bin/run")).isExecutable()) << c.id.toStdString();
    EXPECT_FALSE(QFileInfo(target + QStringLiteral("/share/readme.txt")).isExecutable());
    // The record keeps the placeholder instead of the absolute folder, so the command stays valid
    // for another version's folder, as the rollback test relies on.
    EXPECT_EQ(record.entry.command, QStringLiteral("${bundleRoot}/bin/run"));
    // QDir::Hidden is needed here, because staging folders may start with a dot and would
    // otherwise be missed. Only the version folder may remain beside the downloaded and unpacked
    // material.
    EXPECT_EQ(QDir(pluginDir(c.id)).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
              QStringList{QStringLiteral("1.0.0")})
        << c.id.toStdString();
  }
  // The registry: insertion order (a reinstalled plugin keeps its place), two-space indentation.
  install(servedBundle(QStringLiteral("zip-flat"), QStringLiteral("1.0.0")));
  // The raw bytes are compared because indentation and member order are lost once the file is
  // parsed into records.
  const QByteArray registry = readFile(registryPath());
  EXPECT_TRUE(registry.startsWith("{\n  \"zip-flat\": {\n    \"pluginId\": \"zip-flat\",\n    \"version\": \"1.0.0\""))
      << registry.left(200).toStdString();
  // "zip-flat" was installed first and again last. Replacing its record in place keeps it at the
  // front; removing and appending it would put it after "tgz-flat".
  const WorkstationPluginRegistry records = runTask(service->loadRegistry());
  QStringList ids;
  for (const auto& [id, record] : records) ids.append(id);
  EXPECT_EQ(ids, (QStringList{QStringLiteral("zip-flat"), QStringLiteral("zip-lifted"), QStringLiteral("targz-lifted"),
                              QStringLiteral("tgz-flat")}));
}

TEST_F(PluginInstallTest, ABundleWithoutManifestGetsOneAndACatalogEntry) {
  // The last argument, false, leaves "plugin.json" out of the bundle, so the installer has to
  // write one from the manifest it was given.
  const QString file = serveArchive(QStringLiteral("bare.tgz"), PluginArchiveFormat::tgz,
                                    tools::bundleEntries(QStringLiteral("bare"), QStringLiteral("2.0.0"), {}, false));
  const InstalledWorkstationPluginRecord record = install(manifestFor(QStringLiteral("bare"), QStringLiteral("2.0.0"), file));
  const auto json = platform::decodeJson(readFile(record.installDir + QStringLiteral("/plugin.json")));
  // The expected keys are not in alphabetical order, so this check holds only while both the
  // writer and the decoder keep members in the order in which they were written.
  std::vector<std::string> keys;
  for (const auto& [key, value] : json.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"pluginId", "name", "version", "entry"}));
  // The archive carried no entry, so this address can only have come from the manifest's package.
  EXPECT_EQ(json["entry"]["healthUrl"], "http://127.0.0.1:9/health");
  // A small manifest is written indented by two spaces; the compact form is kept for entries that
  // would pass the size cap when indented, as the next test shows.
  EXPECT_TRUE(readFile(record.installDir + QStringLiteral("/plugin.json")).startsWith("{\n  \"pluginId\": \"bare\",\n"));
}

// A catalog item within the catalog's cap whose entry names 80,000 variables installs from a
// bundle without "plugin.json": the one written for it (compact, as indented it would pass its
// own cap) and the registry both read back the same entry, also after later registry writes.
TEST_F(PluginInstallTest, AnEntryWithManyVariablesInstallsAndReadsBack) {
  const QString id = QStringLiteral("many-variables");
  tools::CatalogItem item;
  item.pluginId = id;
  item.name = QStringLiteral("变量很多的能力包");
  item.version = QStringLiteral("1.0.0");
  item.url = packageUrl(QStringLiteral("many-variables.zip"));
  // The bundle is served without its "plugin.json", which forces the installer to write out the
  // large entry itself.
  item.archivePath = serveArchive(QStringLiteral("many-variables.zip"), PluginArchiveFormat::zip,
                                  tools::bundleEntries(id, QStringLiteral("1.0.0"), {}, false));
  item.entryJson = tools::bundleEntryJsonWithVariables(80'000);
  const QByteArray catalog = tools::catalogJson({item});
  // An assertion that stops the test: past 1,048,576 bytes (1 MiB) the item would no longer stand
  // for one a catalog could offer, and the results below would mean nothing.
  ASSERT_LE(catalog.size(), 1'048'576);
  const auto manifest = WorkstationPluginCatalog::fromJson(platform::decodeJson(catalog)).plugins.at(0);
  // The entry as the catalog offers it for this platform is the reference value; each later read,
  // from "plugin.json" or from the registry, is compared with it as a whole.
  const WorkstationPluginEntry offered = manifest.resolveForPlatform(QStringLiteral("x64"), QStringLiteral("linux"))->entry;
  ASSERT_EQ(offered.environment.size(), 80'000);

  const InstalledWorkstationPluginRecord record = install(manifest);
  EXPECT_EQ(record.entry, offered);
  const QString manifestFile = record.installDir + QStringLiteral("/plugin.json");
  EXPECT_LE(QFileInfo(manifestFile).size(), 1'048'576);
  // The fallback passed in is empty, so an equal entry can only have been read from the file. With
  // the offered entry as fallback, a file whose entry was lost would go unnoticed.
  EXPECT_EQ(runTask(service->readInstalledEntry(manifestFile, WorkstationPluginPackageInfo{})), offered);
  // Installing a second plugin loads the registry and writes it anew, which sends the large entry
  // through one more read and write. The uninstall below does so once again.
  install(servedBundle(QStringLiteral("beside"), QStringLiteral("1.0.0")));
  const WorkstationPluginRegistry registry = runTask(service->loadRegistry());
  ASSERT_EQ(registry.size(), 2u);
  EXPECT_EQ(registry[0].second.entry, offered);
  runTask(service->uninstallPlugin(QStringLiteral("beside")));
  EXPECT_EQ(runTask(service->loadRegistry()).at(0).second.entry, offered);
}

TEST_F(PluginInstallTest, ArchiveEntriesKeepExecuteBitsAndLoseSetuid) {
  QList<PluginArchiveEntry> entries = tools::bundleEntries(QStringLiteral("modes"), QStringLiteral("1.0.0"));
  // 04755 is setuid plus rwxr-xr-x, and 02750 on the next file is setgid plus rwxr-x---. The
  // special bits must go, while the owner's execute bit stays.
  entries.append(PluginArchiveEntry::file("bin/helper", "#!/bin/sh\n", 04755));
  // A backslash counts as a folder separator: the file is looked up below as "bin/tool", not as a
  // single file with a backslash in its name.
  entries.append(PluginArchiveEntry::file("bin\\tool", "tool", 02750));
  // Dots that stay inside the bundle are resolved, not refused: "a/./b/../c" drops "." and then
  // "b" with "..", which leaves "a/c". Names that climb out of the bundle are covered by the
  // hostile archives.
  entries.append(PluginArchiveEntry::file("a/./b/../c", "c"));
  // Both rounds install the same id and version, so the tar round also replaces the copy left by
  // the zip round.
  for (const PluginArchiveFormat format : {PluginArchiveFormat::zip, PluginArchiveFormat::tarGz}) {
    const QString file = serveArchive(QStringLiteral("modes") + tools::archiveSuffix(format), format, entries);
    const auto record = install(manifestFor(QStringLiteral("modes"), QStringLiteral("1.0.0"), file));
    // Plain stat is used because Qt's file permissions have no flags for setuid, setgid and the
    // sticky bit.
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(record.installDir + QStringLiteral("/bin/helper")).constData(), &st), 0);
    // The mask 07000 covers setuid, setgid and sticky together. A mode of 04755 taken over
    // unchanged would give 04000 here instead of 0.
    EXPECT_EQ(st.st_mode & 07000, 0u);
    EXPECT_EQ(st.st_mode & 0100, 0100u);
    ASSERT_EQ(::stat(QFile::encodeName(record.installDir + QStringLiteral("/bin/tool")).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 07000, 0u);
    EXPECT_EQ(readFile(record.installDir + QStringLiteral("/a/c")), QByteArray("c"));
  }
}

// Each hostile archive, offered as the installed version's update: refused, and nothing moved.
TEST_F(PluginInstallTest, EveryHostileArchiveIsRefusedWithNothingLeftBehind) {
  WorkstationPluginArchiveLimits limits;
  limits.maxExtractedBytes = 4 << 20;  // the bomb holds 8 MiB and declares 1 byte
  // Replaces the fixture's service for this test, so the lower cap also applies to the sound first
  // install, which is far below it.
  service = makeService(limits);
  const QString id = QStringLiteral("target");
  install(servedBundle(id, QStringLiteral("1.0.0")));
  // These three snapshots are taken once, after the sound install, and compared after each
  // archive. One refusal that changed something would therefore also show in the rounds after it.
  const QByteArray registryBefore = readFile(registryPath());
  const QStringList treeBefore = treeOf(pluginDir(id));
  const QByteArray runBefore = readFile(pluginDir(id) + QStringLiteral("/1.0.0/bin/run"));

  for (const HostileArchive kind : tools::kAllHostileArchives) {
    const QString name = tools::hostileName(kind);
    const QString file = tools::writeHostileArchive(packagesDir(), kind);
    // The refusal for unsafe paths and links is the usual outcome; only the kinds named below
    // replace it with a text of their own.
    QString expected = QStringLiteral("manager: 插件压缩包包含不安全路径或链接");
    // With 8 MiB of data and a cap of 4 MiB (4 << 20 = 4194304), the cap is passed while data is
    // still being unpacked, so it is reported before the false declared length can be.
    if (kind == HostileArchive::sizeBomb) expected = QStringLiteral("manager: 插件解压后大小超过上限: 4194304 字节");
    if (kind == HostileArchive::tooManyEntries) expected = QStringLiteral("manager: 插件压缩包文件数量超过上限: 100000");
    // Offered as 1.0.0, the version already installed, so the staged copy is meant for the very
    // folder that must survive. A swap made too early would show up in the tree or in "bin/run".
    const QString failure = failureOf(service->installPlugin(manifestFor(id, QStringLiteral("1.0.0"), file)));
    if (kind == HostileArchive::lengthMismatch) {
      expected = QStringLiteral("manager: 插件压缩包无法读取: share/length.bin 解压后的大小与压缩包记录不符");
    }
    if (kind == HostileArchive::crcMismatch) {
      expected = QStringLiteral("manager: 插件压缩包无法读取: share/crc.bin 的校验值与压缩包记录不符");
    }
    EXPECT_EQ(failure, expected) << name.toStdString();
    EXPECT_EQ(readFile(registryPath()), registryBefore) << name.toStdString();
    EXPECT_EQ(treeOf(pluginDir(id)), treeBefore) << name.toStdString();
    // The tree lists names only, so a file overwritten with other content would pass that check;
    // comparing the bytes of one file closes the gap.
    EXPECT_EQ(readFile(pluginDir(id) + QStringLiteral("/1.0.0/bin/run")), runBefore) << name.toStdString();
    EXPECT_TRUE(leftovers(id).isEmpty()) << name.toStdString() << ": " << leftovers(id).join(u' ').toStdString();
  }
  // Places outside the staging folder where an entry with an absolute or climbing name would land:
  // the system's temporary folder, the plugin's own folder and the folder of all plugins.
  EXPECT_FALSE(QFileInfo::exists(QStringLiteral("/tmp/palomet-evil.txt")));
  EXPECT_FALSE(QFileInfo::exists(pluginDir(id) + QStringLiteral("/evil.txt")));
  EXPECT_FALSE(QFileInfo::exists(home() + QStringLiteral("/.kestrix/plugins/evil.txt")));
}

// An entry whose data disagrees with its headers (8 MiB of data, 1 byte declared, CRC of the
// data) is refused under the default limits too, not written cut to its declared length.
TEST_F(PluginInstallTest, AnEntryLongerThanItsHeadersSayIsRefusedAndThePreviousVersionStays) {
  const QString id = QStringLiteral("lying");
  install(servedBundle(id, QStringLiteral("1.0.0")));
  const QByteArray registryBefore = readFile(registryPath());
  const QStringList treeBefore = treeOf(pluginDir(id));
  // The same archive as in the capped test above. Its 8 MiB stay below the default cap, so this
  // time the mismatch of 8388608 bytes read against 1 declared is what ends the install.
  const QString file = tools::writeHostileArchive(packagesDir(), HostileArchive::sizeBomb);
  // Offered as 2.0.0 over an installed 1.0.0, so the refusal must remove what was begun for the
  // new version without touching its neighbour.
  const QString failure = failureOf(service->installPlugin(manifestFor(id, QStringLiteral("2.0.0"), file)));
  EXPECT_EQ(failure, QStringLiteral("manager: 插件压缩包无法读取: bomb.bin 解压后的大小与压缩包记录不符"));
  EXPECT_EQ(readFile(registryPath()), registryBefore);
  EXPECT_EQ(treeOf(pluginDir(id)), treeBefore);
  EXPECT_TRUE(leftovers(id).isEmpty()) << leftovers(id).join(u' ').toStdString();
}

// A refused first install leaves nothing on disk, not even the plugin's folder; the operator
// reads which entry disagrees with the archive's records, the log gets the reader's own words.
TEST_F(PluginInstallTest, ARefusedFirstInstallLeavesNothingOnDisk) {
  struct Case {
    HostileArchive kind;
    QString expected;
    QString cause;  // in the reader's words
  };
  const Case cases[] = {
      {HostileArchive::sizeBomb, QStringLiteral("插件压缩包无法读取: bomb.bin 解压后的大小与压缩包记录不符"),
       QStringLiteral("ZIP uncompressed data is wrong size (read 8388608, expected 1)")},
      {HostileArchive::lengthMismatch, QStringLiteral("插件压缩包无法读取: share/length.bin 解压后的大小与压缩包记录不符"),
       QStringLiteral("ZIP uncompressed data is wrong size (read 65536, expected 1)")},
      {HostileArchive::crcMismatch, QStringLiteral("插件压缩包无法读取: share/crc.bin 的校验值与压缩包记录不符"),
       QStringLiteral("ZIP bad CRC: 0x")},
      {HostileArchive::climbingName, QStringLiteral("插件压缩包包含不安全路径或链接"), {}},
  };
  for (const Case& c : cases) {
    // The id is made from the archive's kind, so no case finds a folder or a record left by the
    // one before it.
    const QString id = QStringLiteral("first-") + tools::hostileName(c.kind);
    const QString file = tools::writeHostileArchive(packagesDir(), c.kind);
    // Caught by hand, because the test needs the message and the cause apart from each other.
    try {
      install(manifestFor(id, QStringLiteral("1.0.0"), file));
      ADD_FAILURE() << id.toStdString() << " was installed";
    } catch (const WorkstationPluginManagerException& e) {
      EXPECT_EQ(e.message(), c.expected) << id.toStdString();
      // An empty expected cause means there must be none: a path refused by the installer's own
      // rule has no reader's text behind it. The others are compared by prefix, as the CRC text
      // goes on with values not fixed here.
      EXPECT_TRUE(c.cause.isEmpty() ? e.cause().isEmpty() : e.cause().startsWith(c.cause))
          << id.toStdString() << ": " << e.cause().toStdString();
      // The cause is meant for a log line, so a line break at its end has to be cut off.
      EXPECT_FALSE(e.cause().endsWith(u'\n'));
    }
    EXPECT_FALSE(QFileInfo::exists(pluginDir(id))) << id.toStdString();
  }
  // A download that fails its digest, too.
  const QString id = QStringLiteral("first-digest");
  WorkstationPluginManifest manifest = servedBundle(id, QStringLiteral("1.0.0"));
  // The string has the length and the digits of a SHA-256 digest, so it passes the check of its
  // form and the install gets as far as comparing it with the downloaded bytes.
  manifest.platforms[0].second.defaultPackage->sha256 = QString(64, u'0');
  EXPECT_EQ(failureOf(service->installPlugin(manifest)), QStringLiteral("manager: 插件包校验失败"));
  // entryList is also empty for a folder that does not exist, so this holds whether the parent
  // folder was created for the attempts or not. No id from any case above may be listed.
  EXPECT_EQ(QDir(home() + QStringLiteral("/.kestrix/plugins")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
            QStringList{});
  EXPECT_FALSE(QFileInfo::exists(registryPath()));
}

// Sound archives whose entries a start would refuse: the catalog's entry (the bundle brings no
// "plugin.json") preloading a library, and a "plugin.json" running the system's shell. Both are
// refused once unpacked, before the version is put in place, and leave nothing behind.
TEST_F(PluginInstallTest, AnArchiveWhoseEntryRunsWhatLiesOutsideIsRefused) {
  QByteArray preload = tools::bundleEntryJson();
  // Cuts the closing brace off the entry's JSON so that one more member can be added. Of the two
  // braces at the end of the added text, the first closes "environment" and the second closes the
  // entry.
  preload.chop(1);
  preload += R"(, "environment": {"LD_PRELOAD": "/tmp/outside.so"}})";
  QList<PluginArchiveEntry> shell = tools::bundleEntries(QStringLiteral("shell"), QStringLiteral("1.0.0"), {}, false);
  // This bundle brings its own "plugin.json", while its catalog entry is the ordinary one. The
  // refusal naming /bin/sh therefore shows that the entry from the unpacked file is the one being
  // checked.
  shell.append(PluginArchiveEntry::file(
      "plugin.json", R"({"entry": {"command": "/bin/sh", "args": ["-c", "true"], "healthUrl": "http://127.0.0.1:9/health"}})"));
  struct Case {
    QString id;
    QList<PluginArchiveEntry> entries;
    QByteArray catalogEntry;
    QString expected;
  };
  const Case cases[] = {
      {QStringLiteral("preload"), tools::bundleEntries(QStringLiteral("preload"), QStringLiteral("1.0.0"), {}, false), preload,
       QStringLiteral("manager: 插件入口环境变量不能设置动态链接器变量: LD_PRELOAD")},
      {QStringLiteral("shell"), shell, tools::bundleEntryJson(), QStringLiteral("manager: 插件入口程序必须位于插件安装目录内: /bin/sh")},
  };
  for (const Case& c : cases) {
    tools::CatalogItem item;
    item.pluginId = c.id;
    item.name = c.id;
    item.version = QStringLiteral("1.0.0");
    item.archivePath = serveArchive(c.id + QStringLiteral(".zip"), PluginArchiveFormat::zip, c.entries);
    item.url = packageUrl(c.id + QStringLiteral(".zip"));
    item.entryJson = c.catalogEntry;
    // The item goes through the catalog's JSON and its parser, so the entry reaches the installer
    // in the way a served catalog would deliver it.
    const WorkstationPluginManifest manifest =
        WorkstationPluginCatalog::fromJson(platform::decodeJson(tools::catalogJson({item}))).plugins.at(0);
    EXPECT_EQ(failureOf(service->installPlugin(manifest)), c.expected) << c.id.toStdString();
    EXPECT_FALSE(QFileInfo::exists(pluginDir(c.id))) << c.id.toStdString();
  }
  // Both installs failed before registration, so the file was never created.
  EXPECT_FALSE(QFileInfo::exists(registryPath()));
}

TEST_F(PluginInstallTest, DownloadFaultsLeaveNothingBehind) {
  const QString id = QStringLiteral("faults");
  const WorkstationPluginManifest good = servedBundle(id, QStringLiteral("1.0.0"));
  // With a sound version in place, each fault below has something to damage: the record, the tree,
  // or both.
  install(good);
  const QByteArray registryBefore = readFile(registryPath());
  const QStringList treeBefore = treeOf(pluginDir(id));
  const QByteArray archive = readFile(QDir(packagesDir()).filePath(QStringLiteral("faults-1.0.0.zip")));
  const QString faultPath = QStringLiteral("/workstation-plugins/faulty/faults.zip");

  struct Case {
    const char* what;
    UpdateServerResponse response;
    QString expected;  // whole failure text, or a prefix ending in ": "
  };
  // Builds a chunked response. As it announces no length, a wrong size can be found only by
  // counting the bytes received.
  const auto body = [&](const QByteArray& bytes) {
    UpdateServerResponse r;
    r.body = bytes;
    r.chunked = true;  // no Content-Length: the count decides
    return r;
  };
  QByteArray changed = archive;
  // XOR with a value other than zero changes the byte whatever it was, and the length stays the
  // same. Both size checks pass, which leaves the digest as the only one that can fail.
  changed[changed.size() / 2] = char(changed[changed.size() / 2] ^ 0x5A);
  UpdateServerResponse lying;
  lying.body = archive;
  // The announced length is 5 bytes too large while the body is the sound archive, so the refusal
  // comes from comparing the header with the recorded size.
  lying.announcedLength = archive.size() + 5;
  UpdateServerResponse cut;
  cut.body = archive;
  cut.cutAfterBytes = 100;
  const Case cases[] = {
      {"one byte more", body(archive + "x"), QStringLiteral("manager: 插件包实际大小超过目录记录或安全上限")},
      {"one byte less", body(archive.chopped(1)), QStringLiteral("manager: 插件包大小与目录记录不一致")},
      {"one changed byte", body(changed), QStringLiteral("manager: 插件包校验失败")},
      {"false Content-Length", lying, QStringLiteral("manager: 插件包响应大小与目录记录不一致")},
      {"status 503", UpdateServerResponse::json("{}", 503), QStringLiteral("manager: 插件包下载失败: HTTP 503")},
      {"cut after 100 bytes", cut, QStringLiteral("other: ")},
  };
  for (const Case& c : cases) {
    server.setResponse(faultPath, c.response);
    const QString failure =
        failureOf(service->installPlugin(manifestFor(id, QStringLiteral("1.0.0"), QDir(packagesDir()).filePath(QStringLiteral("faults-1.0.0.zip")),
                                                     server.url(faultPath))));
    // The network layer's wording for a broken connection is not fixed here, so only its class is
    // checked: it must not be a manager error, nor an own plugin message that arrived under
    // another type.
    if (c.expected.endsWith(QLatin1String(": "))) {
      EXPECT_TRUE(failure.startsWith(c.expected) && !failure.startsWith(u"other: 插件")) << c.what << ": " << failure.toStdString();
    } else {
      EXPECT_EQ(failure, c.expected) << c.what;
    }
    EXPECT_EQ(readFile(registryPath()), registryBefore) << c.what;
    EXPECT_EQ(treeOf(pluginDir(id)), treeBefore) << c.what;
  }

  // No Content-Length at all is fine while the count matches; the kind comes from the path,
  // upper case and a query included; a bzip2 tar is refused after the digest.
  server.setResponse(QStringLiteral("/workstation-plugins/faulty/FAULTS.ZIP"), body(archive));
  // This one succeeds and reinstalls 1.0.0 over itself, so from here on the registry is not
  // compared with the earlier snapshot.
  EXPECT_EQ(failureOf(service->installPlugin(manifestFor(
                id, QStringLiteral("1.0.0"), QDir(packagesDir()).filePath(QStringLiteral("faults-1.0.0.zip")),
                QUrl(server.url(QStringLiteral("/workstation-plugins/faulty/FAULTS.ZIP")).toString() + QStringLiteral("?v=1"))))),
            QStringLiteral("no failure"));
  // The body is the sound zip under another name. Its size and digest match the record, so the
  // refusal can only come from the suffix in the address.
  server.setResponse(QStringLiteral("/workstation-plugins/faulty/faults.tar.bz2"), body(archive));
  EXPECT_EQ(failureOf(service->installPlugin(manifestFor(
                id, QStringLiteral("1.0.0"), QDir(packagesDir()).filePath(QStringLiteral("faults-1.0.0.zip")),
                server.url(QStringLiteral("/workstation-plugins/faulty/faults.tar.bz2"))))),
            QStringLiteral("manager: 暂不支持的插件包格式"));
  EXPECT_TRUE(leftovers(id).isEmpty()) << leftovers(id).join(u' ').toStdString();
}

// The download's two time limits run on the injectable clock: a stalled server ends the install
// when that clock passes 30 s, and not before.
TEST_F(PluginInstallTest, StalledDownloadsEndByTheirTimeLimits) {
  const QString id = QStringLiteral("stalls");
  const WorkstationPluginManifest good = servedBundle(id, QStringLiteral("1.0.0"));
  // Installed before the clock is replaced below, so this download runs on the ordinary clock.
  install(good);
  const QByteArray registryBefore = readFile(registryPath());
  const QStringList treeBefore = treeOf(pluginDir(id));
  const QString archivePath = QDir(packagesDir()).filePath(QStringLiteral("stalls-1.0.0.zip"));
  // Where the download is staged: beside the version folder, under the version's name with a
  // suffix. The second case uses its appearance as a sign that the body has begun to arrive.
  const QString stagedArchive = pluginDir(id) + QStringLiteral("/1.0.0.installing.archive");

  platform::ManualClock clock;
  // Must be in force before the installs start, or their limits would run on real time. Declared
  // after the clock, it is also destroyed first, so the override never outlives the clock it
  // points to.
  platform::ScopedClockOverride useClock(clock);
  UpdateServerResponse beforeHead;
  beforeHead.body = readFile(archivePath);
  beforeHead.stallBeforeHead = true;
  UpdateServerResponse inBody = beforeHead;
  inBody.stallBeforeHead = false;
  inBody.stallAfterBytes = 100;
  struct Case {
    const char* what;
    QString path;
    UpdateServerResponse response;
    // Tells when the download has reached the point where the server stalls. Moving the clock
    // earlier could use up the limit of a step other than the one meant.
    std::function<bool()> stalled;
    QString expected;
  };
  const Case cases[] = {
      {"before the head", QStringLiteral("/stall/head.zip"), beforeHead,
       [&] { return !server.requests().isEmpty() && server.requests().last().target == "/stall/head.zip"; },
       QStringLiteral("manager: 插件包下载连接超时")},
      {"after 100 bytes", QStringLiteral("/stall/body.zip"), inBody, [&] { return QFileInfo::exists(stagedArchive); },
       QStringLiteral("manager: 插件包下载数据超时")},
  };
  for (const Case& c : cases) {
    server.setResponse(c.path, c.response);
    // Started without waiting for it, since the test has to move the clock while the install is
    // still pending.
    RunningTask task = startTask(service->installPlugin(manifestFor(id, QStringLiteral("1.0.0"), archivePath, server.url(c.path))));
    ASSERT_TRUE(testing_support::waitUntil(c.stalled, 20s)) << c.what;
    // Runs the event loop for a moment, so that a timer that fires too early gets its chance to
    // end the task before the check.
    testing_support::spinFor(20ms);
    EXPECT_FALSE(task.done()) << c.what;  // real time passing does not use up the limit
    // 29 s leaves the limit short by one second and the task must still be pending; the further 1
    // s makes exactly 30 s and must end it.
    clock.advance(29s);
    testing_support::spinFor(20ms);
    EXPECT_FALSE(task.done()) << c.what;
    clock.advance(1s);
    // The clock is moved by hand, but the task still needs the event loop to notice it and to
    // clean up, so this waits in real time for at most 20 s.
    ASSERT_TRUE(testing_support::waitUntil([&] { return task.done(); }, 20s)) << c.what;
    EXPECT_EQ(**task.outcome, c.expected) << c.what;
    EXPECT_EQ(readFile(registryPath()), registryBefore) << c.what;
    EXPECT_EQ(treeOf(pluginDir(id)), treeBefore) << c.what;
  }
}

TEST_F(PluginInstallTest, RemotePackageChecksComeBeforeAnythingIsWritten) {
  WorkstationPluginManifest manifest = servedBundle(QStringLiteral("checked"), QStringLiteral("1.0.0"));
  auto& package = *manifest.platforms[0].second.defaultPackage;
  struct Case {
    std::function<void(WorkstationPluginPackageInfo&)> change;
    QString expected;
  };
  const Case cases[] = {
      {[](auto& p) { p.url = QUrl(QStringLiteral("http://127.0.0.1/a.zip")); }, QStringLiteral("manager: 远程插件包必须使用 HTTPS")},
      {[](auto& p) { p.sha256 = p.sha256->toUpper(); }, QStringLiteral("manager: 远程插件包缺少完整性信息")},
      {[](auto& p) { p.size = 1'073'741'825; }, QStringLiteral("manager: 插件包超过允许的大小上限: 1073741824 字节")},
  };
  for (const Case& c : cases) {
    // A fresh copy for each case keeps the earlier faults out; otherwise the first one would hide
    // those after it.
    WorkstationPluginManifest changed = manifest;
    c.change(*changed.platforms[0].second.defaultPackage);
    EXPECT_EQ(failureOf(service->installPlugin(changed)), c.expected);
  }
  EXPECT_FALSE(QFileInfo::exists(pluginDir(QStringLiteral("checked"))));
  // The count of requests shows that the refusal came from the manifest alone, before the server
  // was contacted.
  EXPECT_EQ(server.requests().size(), 0);
  Q_UNUSED(package);

  WorkstationPluginManifest otherSystem = manifest;
  // Renaming the only platform entry leaves none that matches the running system.
  otherSystem.platforms[0].first = QStringLiteral("windows");
  EXPECT_EQ(failureOf(service->installPlugin(otherSystem)), QStringLiteral("manager: 当前平台没有可安装的能力包"));
  WorkstationPluginManifest tooNew = manifest;
  tooNew.minGuiVersion = QStringLiteral("2.0.1.1");
  EXPECT_EQ(failureOf(service->installPlugin(tooNew)), QStringLiteral("manager: 当前 GUI 版本与插件不兼容"));
  WorkstationPluginManifest climbing = manifest;
  // The id becomes part of a folder path, so it has to be checked before any path is built from
  // it: "../../evil" would otherwise climb two levels out of the plugins folder.
  climbing.pluginId = QStringLiteral("../../evil");
  EXPECT_EQ(failureOf(service->installPlugin(climbing)),
            QStringLiteral("manager: 插件注册表项目格式错误: pluginId 无效: ../../evil"));
}

TEST_F(PluginInstallTest, AFailedFinalRenamePutsTheOldCopyBack) {
  // Calls the swap directly on hand-made folders: "old" stands for the installed version and "new"
  // for the staged one.
  const QString target = path(QStringLiteral("swap/1.0.0"));
  writeFile(target + QStringLiteral("/plugin.json"), "old");
  writeFile(target + QStringLiteral(".installing/plugin.json"), "new");
  // Fails only the rename whose source is the staged folder. Moving the old copy aside and moving
  // it back still work, so the test reaches the step that restores it.
  const auto failLast = [](const QString& from, const QString& to) {
    return from.endsWith(QLatin1String(".installing")) ? false : QDir().rename(from, to);
  };
  EXPECT_THROW(swapPluginVersionIntoPlace(target + QStringLiteral(".installing"), target, failLast), FileSystemException);
  // The old content is back under its own name, and the next check shows that it was moved there,
  // not copied, since no ".previous" folder is left.
  EXPECT_EQ(readFile(target + QStringLiteral("/plugin.json")), QByteArray("old"));
  EXPECT_FALSE(QFileInfo::exists(target + QStringLiteral(".previous")));

  // The second call uses the real rename and the same staged folder, which shows that the failed
  // attempt left that folder in place.
  swapPluginVersionIntoPlace(target + QStringLiteral(".installing"), target);
  EXPECT_EQ(readFile(target + QStringLiteral("/plugin.json")), QByteArray("new"));
  EXPECT_EQ(QDir(path(QStringLiteral("swap"))).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
            QStringList{QStringLiteral("1.0.0")});
}

TEST_F(PluginInstallTest, TwoInstallsAtOnceBothLandAndAFailedUpdateBlocksNothing) {
  const WorkstationPluginManifest first = servedBundle(QStringLiteral("first"), QStringLiteral("1.0.0"));
  const WorkstationPluginManifest second = servedBundle(QStringLiteral("second"), QStringLiteral("3.1.0"), PluginArchiveFormat::tgz);
  // The lambda is kept in a named variable because its coroutine reads the captures through the
  // closure, which must live until runTask returns.
  auto both = [&]() -> QCoro::Task<void> {
    // QCoro tasks start running when they are created, so both installs are under way before the
    // first is awaited. Awaiting each call directly would run them one after the other.
    auto a = service->installPlugin(first);
    auto b = service->installPlugin(second);
    co_await std::move(a);
    co_await std::move(b);
  };
  runTask(both(), std::chrono::seconds(60));
  // Each install reads the registry, adds its record and writes it back. If the two could overlap
  // in that step, the later write would drop the other's record and leave one instead of two.
  EXPECT_EQ(runTask(service->loadRegistry()).size(), 2u);

  // An update that throws must pass its error on and still let the next one run. The uninstall
  // below would hang or fail if the failed update kept its place in the queue.
  EXPECT_EQ(failureOf(service->mutateRegistry<bool>([](WorkstationPluginRegistry&) -> bool {
              throw WorkstationPluginManagerException(QStringLiteral("坏的更新"));
            })),
            QStringLiteral("manager: 坏的更新"));
  runTask(service->uninstallPlugin(QStringLiteral("first")));
  const WorkstationPluginRegistry left = runTask(service->loadRegistry());
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].first, QStringLiteral("second"));
  EXPECT_FALSE(QFileInfo::exists(pluginDir(QStringLiteral("first"))));
}

TEST_F(PluginInstallTest, RegistryFileRules) {
  struct Case {
    QByteArray content;
    QString expected;
    std::optional<int> records = std::nullopt;  // the records read
  };
  // Builds a registry with the given number of members under the keys p0, p1 and so on, to reach
  // the limit of 1000 from both sides.
  const auto registryOf = [](int members) {
    QByteArray json = "{";
    for (int i = 0; i < members; ++i) {
      if (i > 0) json += ',';
      json += "\"p" + QByteArray::number(i) +
              R"(": {"pluginId": "p", "version": "1.0.0", "installDir": "/x", "entry": {"command": "r", "healthUrl": "http://localhost/h"}})";
    }
    return json + '}';
  };
  // Blank text counts as an empty registry. The oversized case is blank too, at 10 MiB plus one
  // byte, so nothing but its size can be the reason for refusing it.
  const Case cases[] = {
      {" \n\t", QStringLiteral("no failure")},
      {"[]", QStringLiteral("manager: 插件注册表格式错误")},
      {"{", QStringLiteral("manager: 插件注册表格式错误")},
      {QByteArray(10'485'761, ' '), QStringLiteral("manager: 插件注册表文件过大")},
      {registryOf(1000), QStringLiteral("no failure")},
      {registryOf(1001), QStringLiteral("manager: 插件注册表项目过多")},
      // A member that cannot be read is left out; the others are read.
      {R"({"a": 3, "p": {"pluginId": "p", "version": "1.0.0", "installDir": "/x", "entry": {"command": "r", "healthUrl": "http://localhost/h"}}})",
       QStringLiteral("no failure"), 1},
      {R"({"a": {"pluginId": "a"}})", QStringLiteral("no failure"), 0},
      {R"({"../../etc": {"pluginId": "a", "version": "1", "installDir": "/x", "entry": {"command": "r", "healthUrl": "http://localhost/h"}}})",
       QStringLiteral("no failure"), 0},
  };
  for (const Case& c : cases) {
    writeFile(registryPath(), c.content);
    EXPECT_EQ(failureOf(service->loadRegistry()), c.expected) << c.content.left(40).toStdString();
    // Loaded a second time for the count, and only where a case states one: "no failure" alone
    // would not show whether the unreadable member was left out or read.
    if (c.records) {
      EXPECT_EQ(runTask(service->loadRegistry()).size(), std::size_t(*c.records)) << c.content.left(40).toStdString();
    }
  }
  // The uninstall of such a registry deletes nothing: no record names the folder.
  writeFile(pluginDir(QStringLiteral("keep")) + QStringLiteral("/1.0.0/plugin.json"), "{}");
  EXPECT_EQ(failureOf(service->uninstallPlugin(QStringLiteral("keep"))), QStringLiteral("no failure"));
  EXPECT_TRUE(QFileInfo::exists(pluginDir(QStringLiteral("keep")) + QStringLiteral("/1.0.0/plugin.json")));
  // An id without a record is accepted quietly, but an invalid one is refused: ".." as a folder
  // name would mean the parent of the plugins folder.
  EXPECT_EQ(failureOf(service->uninstallPlugin(QStringLiteral(".."))),
            QStringLiteral("manager: 插件注册表项目格式错误: pluginId 无效: .."));
}

// What an install would write must read back: a registry its reader would refuse is never
// written, and an install that would make one (or a "plugin.json" past its cap) is refused
// before anything is downloaded or created.
TEST_F(PluginInstallTest, WhatTheRegistryOrThePluginJsonCannotTakeIsRefusedUpFront) {
  InstalledWorkstationPluginRecord small;
  small.version = QStringLiteral("1.0.0");
  small.entry.command = QStringLiteral("run");
  small.entry.healthUrl = QUrl(QStringLiteral("http://127.0.0.1:9/h"));
  // Each unit of padding is one "x", which takes exactly one byte in the JSON. That lets a test
  // steer the file's size to the byte.
  const auto recordOf = [&](const QString& id, qsizetype padding = 0) {
    InstalledWorkstationPluginRecord record = small;
    record.pluginId = id;
    record.installDir = QStringLiteral("/x/") + id;
    if (padding > 0) record.entry.environment = {{QStringLiteral("PAD"), QString(padding, u'x')}};
    return record;
  };
  // The save keeps to the reader's limits, at their exact edges.
  const auto fileWith = [&](qsizetype padding) {
    runTask(service->saveRegistry({{QStringLiteral("big"), recordOf(QStringLiteral("big"), padding)}}));
    return QFileInfo(registryPath()).size();
  };
  // Measures once and adds the rest. If padding 1000 gave a file of 1300 bytes, 10484460 would be
  // missing, and padding 10485460 would give exactly 10485760. The probe must not use 0, because
  // then the whole "environment" member is absent and the fixed part is smaller.
  const qsizetype padding = 1000 + (10'485'760 - fileWith(1000));
  EXPECT_EQ(fileWith(padding), 10'485'760);
  EXPECT_EQ(failureOf(service->saveRegistry({{QStringLiteral("big"), recordOf(QStringLiteral("big"), padding + 1)}})),
            QStringLiteral("manager: 插件注册表已满: 登记后将超过 10485760 字节"));
  // The save refused for one byte too many left the earlier file whole: it is neither emptied nor
  // cut.
  EXPECT_EQ(QFileInfo(registryPath()).size(), 10'485'760);
  // Both full registries are kept as bytes, to be put back below as the starting point for an
  // install.
  const QByteArray fullBySize = readFile(registryPath());
  WorkstationPluginRegistry thousand;
  for (int i = 0; i < 1000; ++i) thousand.emplace_back(QStringLiteral("p%1").arg(i), recordOf(QStringLiteral("p%1").arg(i)));
  runTask(service->saveRegistry(thousand));
  // The record is added in memory first and the limit is applied when the result is saved, so the
  // refused update must leave the 1000 records on disk.
  EXPECT_EQ(failureOf(service->mutateRegistry<bool>([&](WorkstationPluginRegistry& records) {
              records.emplace_back(QStringLiteral("one-more"), recordOf(QStringLiteral("one-more")));
              return true;
            })),
            QStringLiteral("manager: 插件注册表已满: 最多登记 1000 个能力包"));
  EXPECT_EQ(runTask(service->loadRegistry()).size(), 1000u);
  const QByteArray fullByCount = readFile(registryPath());

  // Installs that would pass those limits, and an entry that no "plugin.json" can hold.
  tools::CatalogItem huge;
  huge.pluginId = QStringLiteral("huge-entry");
  huge.name = huge.pluginId;
  huge.version = QStringLiteral("1.0.0");
  huge.url = packageUrl(QStringLiteral("huge-entry.zip"));
  huge.archivePath = serveArchive(QStringLiteral("huge-entry.zip"), PluginArchiveFormat::zip,
                                  tools::bundleEntries(huge.pluginId, QStringLiteral("1.0.0"), {}, false));
  huge.entryJson = tools::bundleEntryJsonWithVariables(120'000);  // past 1 MiB however written
  struct Case {
    const char* what;
    QByteArray registry;
    WorkstationPluginManifest manifest;
    QString expected;
  };
  const Case cases[] = {
      {"registry full by size", fullBySize, servedBundle(QStringLiteral("small"), QStringLiteral("1.0.0")),
       QStringLiteral("manager: 插件注册表已满: 登记后将超过 10485760 字节")},
      {"registry full by count", fullByCount, servedBundle(QStringLiteral("small"), QStringLiteral("1.0.0")),
       QStringLiteral("manager: 插件注册表已满: 最多登记 1000 个能力包")},
      {"entry past the plugin.json cap", QByteArray(),
       WorkstationPluginCatalog::fromJson(platform::decodeJson(tools::catalogJson({huge}))).plugins.at(0),
       QStringLiteral("manager: 插件入口配置过大: plugin.json 将超过 1048576 字节")},
  };
  for (const Case& c : cases) {
    // Each case starts from its own registry. Empty bytes stand for no file at all, which the last
    // check in the loop reads back in the same way.
    QFile::remove(registryPath());
    if (!c.registry.isEmpty()) writeFile(registryPath(), c.registry);
    // Counted afresh in each round, so the check covers only the requests made by this one
    // install.
    const qsizetype requests = server.requests().size();
    EXPECT_EQ(failureOf(service->installPlugin(c.manifest)), c.expected) << c.what;
    EXPECT_EQ(server.requests().size(), requests) << c.what;
    EXPECT_FALSE(QFileInfo::exists(pluginDir(c.manifest.pluginId))) << c.what;
    EXPECT_EQ(QFileInfo::exists(registryPath()) ? readFile(registryPath()) : QByteArray(), c.registry) << c.what;
  }
  // The same entry with fewer variables fits as compact text and installs.
  huge.entryJson = tools::bundleEntryJsonWithVariables(80'000);
  EXPECT_EQ(failureOf(service->installPlugin(
                WorkstationPluginCatalog::fromJson(platform::decodeJson(tools::catalogJson({huge}))).plugins.at(0))),
            QStringLiteral("no failure"));
}

TEST_F(PluginInstallTest, LocalFoldersAreCopiedWithLinksFollowedAndLoopsRefused) {
  const QString source = path(QStringLiteral("local"));
  writeFile(source + QStringLiteral("/plugin.json"),
            R"({"entry": {"command": "${bundleRoot}/go", "healthUrl": "http://localhost:7/h"}})");
  writeFile(source + QStringLiteral("/go"), "#!/bin/sh\n");
  // The owner's execute bit is set explicitly, because writeFile creates an ordinary file.
  QFile::setPermissions(source + QStringLiteral("/go"), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
  writeFile(path(QStringLiteral("shared/data.txt")), "shared");
  // Two links with different fates: one leads to a folder outside the source and is followed, the
  // other leads nowhere and has nothing that could be copied.
  ASSERT_TRUE(QFile::link(path(QStringLiteral("shared")), source + QStringLiteral("/linked")));
  ASSERT_TRUE(QFile::link(path(QStringLiteral("nowhere")), source + QStringLiteral("/broken")));
  WorkstationPluginManifest manifest = servedBundle(QStringLiteral("local"), QStringLiteral("1.0.0"));
  // A reference into the manifest, so the changes to the package made here and further down take
  // effect in the later installs without building a new manifest.
  WorkstationPluginPackageInfo& package = *manifest.platforms[0].second.defaultPackage;
  package.url.reset();
  package.localDirectory = source;

  const InstalledWorkstationPluginRecord record = install(manifest);
  EXPECT_EQ(record.sourceLabel, QStringLiteral("local-directory"));
  // The command comes from the folder's own "plugin.json"; the served bundle from which the
  // manifest was made runs "bin/run".
  EXPECT_EQ(record.entry.command, QStringLiteral("${bundleRoot}/go"));
  EXPECT_EQ(readFile(record.installDir + QStringLiteral("/linked/data.txt")), QByteArray("shared"));
  // The link was replaced by a real folder with a copy of the content, so the installed version
  // does not depend on the shared folder staying where it is.
  EXPECT_FALSE(QFileInfo(record.installDir + QStringLiteral("/linked")).isSymLink());
  // The dangling link is kept as a link with its old target and does not fail the install.
  EXPECT_EQ(QFileInfo(record.installDir + QStringLiteral("/broken")).symLinkTarget(), path(QStringLiteral("nowhere")));

  // A link back to an enclosing folder: the copy fails instead of running for ever.
  const QByteArray registryBefore = readFile(registryPath());
  // The link points to the folder that contains it, so following it would give loop/loop/loop
  // without end.
  ASSERT_TRUE(QFile::link(source, source + QStringLiteral("/loop")));
  const QString failure = failureOf(service->installPlugin(manifest));
  // The loop is reported by the copying code, hence the "other: " class instead of a manager
  // error.
  EXPECT_TRUE(failure.startsWith(u"other: ") && failure.contains(u"Folder link loop")) << failure.toStdString();
  EXPECT_EQ(readFile(registryPath()), registryBefore);
  EXPECT_TRUE(leftovers(QStringLiteral("local")).isEmpty());

  package.localDirectory = path(QStringLiteral("missing"));
  EXPECT_EQ(failureOf(service->installPlugin(manifest)),
            QStringLiteral("manager: 本地能力包目录不存在: ") + path(QStringLiteral("missing")));
}

TEST_F(PluginInstallTest, PluginJsonEntryRules) {
  struct Case {
    QByteArray pluginJson;
    QString expected;
  };
  // A null entry is treated like an absent one, while an entry of another type, such as 3, is an
  // error. The last case is 1 MiB plus one byte and is refused for its size before its content
  // matters.
  const Case cases[] = {
      {"not json", QStringLiteral("manager: 插件清单格式错误")},
      {"[]", QStringLiteral("manager: 插件清单格式错误")},
      {R"({"entry": 3})", QStringLiteral("manager: 插件入口配置格式错误")},
      {R"({"entry": {"healthUrl": "http://localhost/h"}})", QStringLiteral("manager: 插件入口配置格式错误: entry.command 缺失")},
      {R"({"entry": null})", QStringLiteral("no failure")},
      {QByteArray(1'048'577, ' '), QStringLiteral("manager: 插件清单文件过大")},
  };
  // Only the command is set, which is enough to recognise the fallback when it is returned.
  WorkstationPluginPackageInfo fallback;
  fallback.entry.command = QStringLiteral("fallback");
  for (const Case& c : cases) {
    writeFile(path(QStringLiteral("plugin.json")), c.pluginJson);
    EXPECT_EQ(failureOf(service->readInstalledEntry(path(QStringLiteral("plugin.json")), fallback)), c.expected)
        << c.pluginJson.left(30).toStdString();
  }
  // Valid JSON without an entry is no error: the package's entry stands in for it.
  writeFile(path(QStringLiteral("plugin.json")), R"({"name": "no entry"})");
  EXPECT_EQ(runTask(service->readInstalledEntry(path(QStringLiteral("plugin.json")), fallback)).command,
            QStringLiteral("fallback"));
}

TEST_F(PluginInstallTest, RollbackTakesTheNewestOtherVersionAndNeverALeftover) {
  const QString id = QStringLiteral("rolling");
  install(servedBundle(id, QStringLiteral("1.2.0")));
  EXPECT_EQ(runTask(service->rollbackPlugin(id)), std::nullopt);  // only the current version
  // The second attempt is compared with this copy, so finding nothing to roll back to must also
  // leave the registry's bytes as they were.
  const QByteArray onlyCurrent = readFile(registryPath());
  EXPECT_EQ(runTask(service->rollbackPlugin(id)), std::nullopt);
  EXPECT_EQ(readFile(registryPath()), onlyCurrent);

  // Plants a version folder whose modification time lies the given number of seconds back. The
  // time is set after the file is written, because creating a file in a folder renews the folder's
  // time.
  const auto makeVersion = [&](const QString& name, qint64 secondsAgo) {
    const QString folder = pluginDir(id) + QLatin1Char('/') + name;
    writeFile(folder + QStringLiteral("/plugin.json"), R"({"pluginId": "rolling"})");
    const timespec times[2] = {{time(nullptr) - secondsAgo, 0}, {time(nullptr) - secondsAgo, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(folder).constData(), times, 0), 0);
  };
  makeVersion(QStringLiteral("1.0.0"), 300);
  makeVersion(QStringLiteral("1.1.0"), 200);
  // Leftovers, all newer, all holding a "plugin.json".
  makeVersion(QStringLiteral("1.3.0.installing"), 10);
  // Were leftovers told apart by time alone, "x-flatten", one second old, would win. They have to
  // be left out by name, with or without a leading dot.
  makeVersion(QStringLiteral(".1.3.0.installing-flatten"), 5);
  makeVersion(QStringLiteral("1.3.0.previous"), 5);
  makeVersion(QStringLiteral("x-flatten"), 1);

  // Of the folders that remain, 1.2.0 is the current version and is passed over, and 1.1.0 (200 s
  // old) is newer than 1.0.0 (300 s old).
  const auto record = runTask(service->rollbackPlugin(id));
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->version, QStringLiteral("1.1.0"));
  EXPECT_EQ(record->sourceLabel, QStringLiteral("rollback"));
  EXPECT_EQ(record->entry.command, QStringLiteral("${bundleRoot}/bin/run"));  // the current record's entry
  EXPECT_EQ(runTask(service->loadRegistry()).at(0).second.version, QStringLiteral("1.1.0"));

  // A rollback needs an installed record and fails without one, while uninstalling an unknown
  // plugin counts as already done.
  EXPECT_EQ(failureOf(service->rollbackPlugin(QStringLiteral("unknown"))), QStringLiteral("manager: 插件尚未安装"));
  EXPECT_EQ(failureOf(service->uninstallPlugin(QStringLiteral("unknown"))), QStringLiteral("no failure"));
  // Removes the plugin's whole folder, including the older versions and the leftovers that no
  // record ever named.
  runTask(service->uninstallPlugin(id));
  EXPECT_FALSE(QFileInfo::exists(pluginDir(id)));
  EXPECT_TRUE(runTask(service->loadRegistry()).empty());
}

TEST_F(PluginInstallTest, APackageRunningOutsideIsNeitherReplacedNorRemoved) {
  tools::HttpPeer health;
  // Answers each request with status 200, so the entry's health address looks like that of a
  // running plugin that this service did not start.
  health.setHandler([](const tools::HttpPeerRequest&, const std::shared_ptr<tools::HttpPeerExchange>& exchange) {
    exchange->respond(200, "{}");
  });
  ASSERT_TRUE(health.listen());
  const QString id = QStringLiteral("outside");
  // Without a "plugin.json" in the bundle, the entry from the catalog is used, and with it the
  // health address of the peer above.
  const QString file = serveArchive(QStringLiteral("outside.zip"), PluginArchiveFormat::zip,
                                    tools::bundleEntries(id, QStringLiteral("1.0.0"), {}, false));
  tools::CatalogItem item;
  item.pluginId = id;
  item.name = id;
  item.version = QStringLiteral("1.0.0");
  item.url = packageUrl(QStringLiteral("outside.zip"));
  item.archivePath = file;
  item.entryJson = tools::bundleEntryJson(health.url(QStringLiteral("/health")).toString());
  const auto manifest =
      WorkstationPluginCatalog::fromJson(platform::decodeJson(tools::catalogJson({item}))).plugins.at(0);
  // The first install succeeds although the health address already answers: nothing is installed
  // yet that a running process could be using.
  install(manifest);
  EXPECT_EQ(failureOf(service->installPlugin(manifest)),
            QStringLiteral("manager: 检测到插件已在当前 GUI 之外运行，请先结束已有进程后再安装或更新"));
  EXPECT_EQ(failureOf(service->uninstallPlugin(id)), QStringLiteral("manager: 插件正在当前 GUI 之外运行，无法安全结束该进程"));
  // Neither refusal may have removed files on its way; the version is still complete enough to
  // have its "plugin.json".
  EXPECT_TRUE(QFileInfo::exists(pluginDir(id) + QStringLiteral("/1.0.0/plugin.json")));
  // Once the address stops answering, the same uninstall goes through, so the answering peer was
  // the only thing in its way.
  health.close();
  runTask(service->uninstallPlugin(id));
  EXPECT_FALSE(QFileInfo::exists(pluginDir(id)));
}

}  // namespace
