#pragma once

// Workstation plugin archives for tests, benchmarks and diagnostics runs. Every byte of an
// archive is written here (no archiver in between), so that an archive can also break the rules
// on purpose: names that climb out or carry a NUL, links of each kind, special files, sizes that
// lie. Files are written as they are produced, never held whole.

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QStringList>
#include <QString>
#include <QUrl>

#include <functional>
#include <optional>

namespace tools {

enum class PluginArchiveFormat { zip, tarGz, tgz };

// ".zip", ".tar.gz", ".tgz".
QString archiveSuffix(PluginArchiveFormat format);

// One entry of an archive. `name` is written as it is (bytes), so it may be anything.
struct PluginArchiveEntry {
  enum class Kind { file, folder, symlink, hardlink, fifo, characterDevice };
  Kind kind = Kind::file;
  QByteArray name;
  QByteArray content;
  // Instead of `content`: this many pseudo-random bytes, produced piece by piece.
  qint64 generatedSize = 0;
  int mode = 0644;            // permission bits (setuid 04000 and the like included)
  QByteArray linkTarget;      // symlink and hardlink
  // zip: the sizes the headers declare instead of the true ones; tar: a negative size field.
  std::optional<qint64> declaredSize;
  // zip only: the CRC the headers declare instead of the true one.
  std::optional<quint32> declaredCrc;
  bool deflate = true;        // zip only: deflate, else stored
  // zip only: the name its local header carries, when it is to differ from the central
  // directory's.
  std::optional<QByteArray> localName;

  static PluginArchiveEntry file(const QByteArray& name, const QByteArray& content, int mode = 0644);
  static PluginArchiveEntry folder(const QByteArray& name);
};

// Writes the entries as an archive of that format. Throws std::runtime_error.
void writePluginArchive(const QString& path, PluginArchiveFormat format, const QList<PluginArchiveEntry>& entries);

// The entries of a small working bundle: "plugin.json" (with the entry below, unless
// `withManifest` is false), an executable "bin/run" and "share/readme.txt", under `topFolder`
// when it is not empty.
QList<PluginArchiveEntry> bundleEntries(const QString& pluginId, const QString& version,
                                        const QString& topFolder = {}, bool withManifest = true);
// The entry object of the bundles: "${bundleRoot}/bin/run" with health address `healthUrl`.
QByteArray bundleEntryJson(const QString& healthUrl = QStringLiteral("http://127.0.0.1:9/health"));

// The same entry with `count` environment variables "V0" .. "V<count - 1>", each empty (names
// and values as short as they come): 80,000 of them make a catalog of about 950 KB, within the
// catalog's 1 MiB cap.
QByteArray bundleEntryJsonWithVariables(int count);

// The entry of a bundle of tools/sample_plugin: "${bundleRoot}/bin/sample_plugin" with
// "--port" `port`, "--state" "${stateRoot}" and `extraArgs`, health address
// "http://127.0.0.1:<port>/health", and `environment` (values may hold the tokens too).
QByteArray samplePluginEntryJson(quint16 port, const QStringList& extraArgs = {},
                                 const QList<QPair<QString, QString>>& environment = {});
// A bundle of the program at `programPath` as "bin/sample_plugin" (mode 0755) with "plugin.json"
// naming `entryJson`, under `topFolder` when it is not empty.
QList<PluginArchiveEntry> samplePluginBundleEntries(const QString& pluginId, const QString& version,
                                                    const QString& programPath, const QByteArray& entryJson,
                                                    const QString& topFolder = {});
// The same bundle written as a folder (a local package). Throws std::runtime_error.
void writeSamplePluginFolder(const QString& folder, const QString& pluginId, const QString& version,
                             const QString& programPath, const QByteArray& entryJson);

// The archives the installer must refuse (and a few it must accept).
enum class HostileArchive {
  climbingName,           // "../evil.txt"
  climbingAfterNormalising,  // "a/../../evil.txt"
  absoluteName,           // "/tmp/evil.txt"
  driveName,              // "C:/evil.txt" (zip)
  nulInZipName,           // "plugin.json\0evil" as a zip name of its full stored length
  nulInTarName,           // "plugin.json\0evil" in a tar name field
  zipHeadersDisagree,     // central directory "notes.txt", local header "../notes.txt"
  symbolicLink,           // "link" -> "/etc"
  zipSymbolicLink,        // a zip entry whose Unix mode says link
  hardLink,               // "hard" => "plugin.json"
  fifo,                   // a named pipe
  characterDevice,        // a device node
  negativeSize,           // a tar size field of -1
  sizeBomb,               // a zip whose headers declare 1 byte for 8 MiB of deflated zeros
  tooManyEntries,         // 100,001 empty files
  lengthMismatch,         // a zip whose headers declare 1 byte for 64 KiB of deflated zeros, CRC matching
  crcMismatch,            // a zip entry of the declared length whose CRC does not match its data
};

inline constexpr HostileArchive kAllHostileArchives[] = {
    HostileArchive::climbingName,  HostileArchive::climbingAfterNormalising, HostileArchive::absoluteName,
    HostileArchive::driveName,     HostileArchive::nulInZipName,             HostileArchive::nulInTarName,
    HostileArchive::zipHeadersDisagree,
    HostileArchive::symbolicLink,  HostileArchive::zipSymbolicLink,          HostileArchive::hardLink,
    HostileArchive::fifo,          HostileArchive::characterDevice,          HostileArchive::negativeSize,
    HostileArchive::sizeBomb,      HostileArchive::tooManyEntries,           HostileArchive::lengthMismatch,
    HostileArchive::crcMismatch,
};

// A short name ("climbing-name", ...), usable in file names and plugin ids.
QString hostileName(HostileArchive kind);
// The format the hostile archive is written in.
PluginArchiveFormat hostileFormat(HostileArchive kind);
// Writes it as folder/<name><suffix> and returns the path.
QString writeHostileArchive(const QString& folder, HostileArchive kind);

// The lower-case SHA-256 of a file and its size.
struct FileDigest {
  QString sha256;
  qint64 size = 0;
};
FileDigest digestOfFile(const QString& path);

// One catalog item: a package for `platformKey` served at `url`, whose SHA-256 and size are
// those of the file at `archivePath` (or given).
struct CatalogItem {
  QString pluginId;
  QString name;
  QString version;
  QString category = QStringLiteral("core_workstation");
  QString description = QStringLiteral("测试能力包");
  QString platformKey = QStringLiteral("linux");
  QUrl url;
  QString archivePath;
  std::optional<QString> sha256;
  std::optional<qint64> size;
  QByteArray entryJson = bundleEntryJson();
};

// {"generatedAt": ..., "plugins": [...]} with each item's platform object.
QByteArray catalogJson(const QList<CatalogItem>& items);

}  // namespace tools
