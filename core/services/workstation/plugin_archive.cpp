// The remote archive pipeline of the plugin manager: download into a file, size and digest
// checks, unpacking on a worker with every entry checked twice (once over the whole list, once
// again as it is written), and the layout normalisation. Also the folder copy and the final swap.

#include "core/communication/io_errors.h"
#include "core/services/workstation/workstation_plugin_manager_service.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <archive.h>
#include <archive_entry.h>

#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <limits>
#include <filesystem>
#include <set>
#include <thread>

namespace core {
namespace {

namespace fs = std::filesystem;

[[noreturn]] void failArchive(const QString& message, const QString& cause = {}) {
  throw WorkstationPluginManagerException(message, cause);
}
[[noreturn]] void unsafe() { failArchive(QStringLiteral("插件压缩包包含不安全路径或链接")); }
[[noreturn]] void tooLarge(qint64 limit) {
  failArchive(QStringLiteral("插件解压后大小超过上限: ") + QString::number(limit) + QStringLiteral(" 字节"));
}
[[noreturn]] void tooManyEntries(qint64 limit) {
  failArchive(QStringLiteral("插件压缩包文件数量超过上限: ") + QString::number(limit));
}

void removeIfExists(const QString& path) {
  if (QFileInfo::exists(path) || QFileInfo(path).isSymLink()) QFile::remove(path);
}

void removeFolder(const QString& path) {
  const QFileInfo info(path);
  if (info.isSymLink()) {
    QFile::remove(path);
  } else if (info.isDir() && !QDir(path).removeRecursively()) {
    throw FileSystemException(QStringLiteral("Cannot delete folder"), path);
  }
}

// ---- entry names --------------------------------------------------------------------------

// A stored name with "\" read as "/", normalised by POSIX rules: "." dropped, a segment and a
// following ".." removed together, repeated "/" merged, a trailing "/" dropped. "." when nothing
// is left of a relative name, "/" of an absolute one.
QByteArray normalizedEntryName(QByteArray name) {
  name.replace('\\', '/');
  const bool absolute = name.startsWith('/');
  QList<QByteArray> kept;
  for (const QByteArray& segment : name.split('/')) {
    if (segment.isEmpty() || segment == ".") continue;
    if (segment == "..") {
      if (!kept.isEmpty() && kept.last() != "..") {
        kept.removeLast();
        continue;
      }
      if (absolute) continue;
    }
    kept.append(segment);
  }
  QByteArray joined = kept.join('/');
  if (absolute) return '/' + joined;
  return joined.isEmpty() && !name.isEmpty() ? QByteArray(".") : joined;
}

// The checked name of an entry; refuses links, special files, negative sizes and names that
// leave the folder.
QByteArray checkedEntryName(archive_entry* entry) {
  const char* raw = archive_entry_pathname(entry);
  if (raw == nullptr) unsafe();
  const QByteArray name = normalizedEntryName(QByteArray(raw));
  if (name.isEmpty() || name.startsWith('/') || name == ".." || name.startsWith("../")) unsafe();
  if (name.size() >= 3 && std::isalpha(static_cast<unsigned char>(name[0])) && name[1] == ':' && name[2] == '/') unsafe();
  if (archive_entry_hardlink(entry) != nullptr || archive_entry_symlink(entry) != nullptr) unsafe();
  const auto type = archive_entry_filetype(entry);
  if (type != AE_IFREG && type != AE_IFDIR) unsafe();
  if (archive_entry_size_is_set(entry) && archive_entry_size(entry) < 0) unsafe();
  return name;
}

// ---- NUL bytes in stored names ------------------------------------------------------------
// The reader hands names over as C strings, cut at the first NUL; these scans look at the
// names as stored.

bool hasNul(const QByteArray& bytes) { return bytes.contains('\0'); }

// A NUL followed by anything but NULs inside a fixed field.
bool hasHiddenBytes(const char* field, int size) {
  const void* nul = std::memchr(field, 0, size);
  if (nul == nullptr) return false;
  for (const char* p = static_cast<const char*>(nul); p < field + size; ++p) {
    if (*p != 0) return true;
  }
  return false;
}

quint64 le(const uchar* p, int bytes) {
  quint64 value = 0;
  for (int i = bytes - 1; i >= 0; --i) value = (value << 8) | p[i];
  return value;
}

QByteArray readAt(QFile& file, qint64 offset, qint64 size) {
  if (offset < 0 || size < 0 || !file.seek(offset)) return {};
  return file.read(size);
}

// The operator reads `reason` (Chinese, naming the entry where there is one); the reader's own
// words, when it gave any, go to the log as the failure's cause.
[[noreturn]] void unreadable(const QString& reason, const QString& cause = {}) {
  failArchive(QStringLiteral("插件压缩包无法读取: ") + reason, cause);
}

// An entry's name as the operator reads it: never longer than a line.
QString shownName(const QByteArray& name) {
  const QString text = QString::fromUtf8(name);
  return text.size() <= 120 ? text : text.left(119) + QChar(0x2026);
}

// Why an entry's data did not read, from the reader's words: which of the facts its headers
// record (the checksum, the size unpacked, the length stored) the data disagrees with.
QString entryDataReason(const QByteArray& name, const QString& readerText) {
  const QString said = readerText.toLower();
  const QString entry = shownName(name);
  if (said.contains(QLatin1String("crc"))) return entry + QStringLiteral(" 的校验值与压缩包记录不符");
  if (said.contains(QLatin1String("uncompressed")) && said.contains(QLatin1String("size"))) {
    return entry + QStringLiteral(" 解压后的大小与压缩包记录不符");
  }
  if (said.contains(QLatin1String("compressed")) && said.contains(QLatin1String("size"))) {
    return entry + QStringLiteral(" 的压缩数据长度与压缩包记录不符");
  }
  if (said.contains(QLatin1String("truncated")) || said.contains(QLatin1String("premature"))) {
    return entry + QStringLiteral(" 的数据不完整");
  }
  return entry + QStringLiteral(" 的数据无法解压");
}

// Central directory and local headers: every name by its stored length, the two the same.
void scanZipNames(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) throw FileSystemException(QStringLiteral("Cannot open archive"), path);
  const qint64 size = file.size();
  const qint64 tailStart = std::max<qint64>(0, size - (65535 + 22));
  const QByteArray tail = readAt(file, tailStart, size - tailStart);
  const qsizetype eocd = tail.lastIndexOf(QByteArray("PK\x05\x06", 4));
  if (eocd < 0 || tail.size() - eocd < 22) unreadable(QStringLiteral("找不到 ZIP 目录结尾记录"));
  const auto* e = reinterpret_cast<const uchar*>(tail.constData() + eocd);
  quint64 count = le(e + 10, 2);
  quint64 directoryOffset = le(e + 16, 4);
  if (count == 0xFFFF || directoryOffset == 0xFFFFFFFF) {
    // ZIP64: the locator just before the end record names the ZIP64 end record.
    const QByteArray locator = readAt(file, tailStart + eocd - 20, 20);
    if (locator.size() != 20 || !locator.startsWith(QByteArray("PK\x06\x07", 4))) unreadable(QStringLiteral("ZIP64 目录结尾记录损坏"));
    const QByteArray end64 = readAt(file, qint64(le(reinterpret_cast<const uchar*>(locator.constData()) + 8, 8)), 56);
    if (end64.size() != 56 || !end64.startsWith(QByteArray("PK\x06\x06", 4))) unreadable(QStringLiteral("ZIP64 目录结尾记录损坏"));
    const auto* z = reinterpret_cast<const uchar*>(end64.constData());
    count = le(z + 32, 8);
    directoryOffset = le(z + 48, 8);
  }
  qint64 at = qint64(directoryOffset);
  for (quint64 i = 0; i < count; ++i) {
    const QByteArray header = readAt(file, at, 46);
    if (header.size() != 46 || !header.startsWith(QByteArray("PK\x01\x02", 4))) unreadable(QStringLiteral("ZIP 中央目录损坏"));
    const auto* h = reinterpret_cast<const uchar*>(header.constData());
    const qint64 nameLength = qint64(le(h + 28, 2));
    const qint64 extraLength = qint64(le(h + 30, 2));
    const qint64 commentLength = qint64(le(h + 32, 2));
    quint64 localOffset = le(h + 42, 4);
    const QByteArray name = readAt(file, at + 46, nameLength);
    const QByteArray extra = readAt(file, at + 46 + nameLength, extraLength);
    if (name.size() != nameLength || extra.size() != extraLength) unreadable(QStringLiteral("ZIP 中央目录损坏"));
    if (hasNul(name)) unsafe();
    if (localOffset == 0xFFFFFFFF) {
      // The ZIP64 extra field holds the 64-bit values that are 0xFFFFFFFF above, in order.
      const auto* x = reinterpret_cast<const uchar*>(extra.constData());
      for (qint64 p = 0; p + 4 <= extra.size();) {
        const quint64 id = le(x + p, 2), length = le(x + p + 2, 2);
        if (id == 1) {
          qint64 field = p + 4;
          if (le(h + 24, 4) == 0xFFFFFFFF) field += 8;  // uncompressed size
          if (le(h + 20, 4) == 0xFFFFFFFF) field += 8;  // compressed size
          if (field + 8 <= p + 4 + qint64(length) && field + 8 <= extra.size()) localOffset = le(x + field, 8);
          break;
        }
        p += 4 + qint64(length);
      }
    }
    const QByteArray local = readAt(file, qint64(localOffset), 30);
    if (local.size() != 30 || !local.startsWith(QByteArray("PK\x03\x04", 4))) unreadable(QStringLiteral("ZIP 条目头损坏"));
    const qint64 localNameLength = qint64(le(reinterpret_cast<const uchar*>(local.constData()) + 26, 2));
    if (readAt(file, qint64(localOffset) + 30, localNameLength) != name) unsafe();  // the two disagree
    at += 46 + nameLength + extraLength + commentLength;
  }
}

// A tar size field: octal, or base-256 (negative when the first byte is 0xFF).
std::optional<qint64> tarSize(const char* field) {
  const auto first = static_cast<uchar>(field[0]);
  if (first & 0x80) {
    if (first == 0xFF) return -1;
    qint64 value = first & 0x7F;
    for (int i = 1; i < 12; ++i) {
      if (value > (std::numeric_limits<qint64>::max() >> 8)) return std::nullopt;
      value = (value << 8) | static_cast<uchar>(field[i]);
    }
    return value;
  }
  qint64 value = 0;
  for (int i = 0; i < 12 && field[i] != 0 && field[i] != ' '; ++i) {
    if (field[i] < '0' || field[i] > '7') return std::nullopt;
    value = value * 8 + (field[i] - '0');
  }
  return value;
}

// Every header of a tar: the name and prefix fields, GNU long names and pax path records.
void scanTarNames(const QString& path, qint64 maxHeaders) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) throw FileSystemException(QStringLiteral("Cannot open archive"), path);
  const qint64 size = file.size();
  qint64 at = 0;
  qint64 headers = 0;
  while (at + 512 <= size) {
    const QByteArray block = readAt(file, at, 512);
    if (block.size() != 512) unreadable(QStringLiteral("tar 条目头损坏"));
    if (block.count('\0') == 512) break;  // end of archive
    if (++headers > 2 * maxHeaders + 2) tooManyEntries(maxHeaders);
    const char* h = block.constData();
    const auto length = tarSize(h + 124);
    if (!length) unreadable(QStringLiteral("tar 条目的大小字段损坏"));
    if (*length < 0) unsafe();
    if (hasHiddenBytes(h, 100) || hasHiddenBytes(h + 157, 100)) unsafe();
    const bool ustar = std::memcmp(h + 257, "ustar", 5) == 0;
    if (ustar && hasHiddenBytes(h + 345, 155)) unsafe();
    const char type = h[156];
    const qint64 padded = (*length + 511) / 512 * 512;
    if (type == 'L' || type == 'K' || type == 'x' || type == 'g') {
      if (*length > 1 << 20) unreadable(QStringLiteral("tar 扩展头过大"));
      QByteArray data = readAt(file, at + 512, *length);
      if (type == 'L' || type == 'K') {
        while (data.endsWith('\0')) data.chop(1);
        if (hasNul(data)) unsafe();
      } else {
        // pax records: "<length> <key>=<value>\n"
        for (qsizetype p = 0; p < data.size();) {
          const qsizetype space = data.indexOf(' ', p);
          if (space < 0) break;
          bool ok = false;
          const qsizetype recordLength = data.mid(p, space - p).toLongLong(&ok);
          if (!ok || recordLength <= 0 || p + recordLength > data.size()) break;
          const QByteArray record = data.mid(space + 1, recordLength - (space + 1 - p));
          const qsizetype equals = record.indexOf('=');
          const QByteArray key = equals < 0 ? record : record.left(equals);
          QByteArray value = equals < 0 ? QByteArray() : record.mid(equals + 1);
          if (value.endsWith('\n')) value.chop(1);
          if ((key == "path" || key == "linkpath") && hasNul(value)) unsafe();
          p += recordLength;
        }
      }
    }
    at += 512 + padded;
  }
}

// ---- the reader -----------------------------------------------------------------------------

enum class ArchiveKind { zip, tar };

struct ReaderDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};
using Reader = std::unique_ptr<archive, ReaderDeleter>;
struct WriterDeleter {
  void operator()(archive* a) const { archive_write_free(a); }
};
using Writer = std::unique_ptr<archive, WriterDeleter>;

QString archiveError(archive* a) {
  const char* text = archive_error_string(a);
  return text != nullptr ? QString::fromUtf8(text) : QStringLiteral("unknown error");
}

// Both passes read through the same reader: a zip by its central directory, a tar as it comes.
Reader openReader(const QString& path, ArchiveKind kind) {
  Reader reader(archive_read_new());
  if (kind == ArchiveKind::zip) {
    archive_read_support_format_zip_seekable(reader.get());
  } else {
    archive_read_support_format_tar(reader.get());
  }
  if (archive_read_open_filename(reader.get(), QFile::encodeName(path).constData(), 64 * 1024) != ARCHIVE_OK) {
    unreadable(QStringLiteral("不是有效的压缩包"), archiveError(reader.get()));
  }
  return reader;
}

// The next header, or nullptr at the end.
archive_entry* nextHeader(archive* reader) {
  archive_entry* entry = nullptr;
  const int r = archive_read_next_header(reader, &entry);
  if (r == ARCHIVE_EOF) return nullptr;
  if (r < ARCHIVE_WARN) unreadable(QStringLiteral("条目头损坏"), archiveError(reader));
  return entry;
}

// The whole list first: count, names, kinds, declared sizes.
void validateRemoteArchive(const QString& path, ArchiveKind kind, const WorkstationPluginArchiveLimits& limits) {
  Reader reader = openReader(path, kind);
  qint64 entries = 0;
  qint64 declared = 0;
  while (archive_entry* entry = nextHeader(reader.get())) {
    if (++entries > limits.maxArchiveEntries) tooManyEntries(limits.maxArchiveEntries);
    checkedEntryName(entry);
    if (archive_entry_filetype(entry) == AE_IFREG) {
      declared += archive_entry_size(entry);
      if (declared > limits.maxExtractedBytes) tooLarge(limits.maxExtractedBytes);
    }
  }
}

// The second pass: every entry checked again and written under its normalised name, the bytes
// really written counted. Without `prefix` the names stay relative (the working folder is the
// destination) and absolute names are refused by the writer too; with it they are written below
// that folder.
void writeEntries(const QString& path, ArchiveKind kind, const WorkstationPluginArchiveLimits& limits,
                  const QByteArray& prefix = {}) {
  Reader reader = openReader(path, kind);
  Writer disk(archive_write_disk_new());
  archive_write_disk_set_options(disk.get(), ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                 (prefix.isEmpty() ? ARCHIVE_EXTRACT_SECURE_NOABSOLUTEPATHS : 0));
  qint64 entries = 0;
  qint64 written = 0;
  while (archive_entry* entry = nextHeader(reader.get())) {
    if (++entries > limits.maxArchiveEntries) tooManyEntries(limits.maxArchiveEntries);
    const QByteArray name = checkedEntryName(entry);
    if (name == ".") continue;
    const bool isFile = archive_entry_filetype(entry) == AE_IFREG;
    archive_entry_set_pathname(entry, (prefix + name).constData());
    // Execute bits stay; setuid, setgid and sticky go; the owner can always read and write.
    archive_entry_set_perm(entry, isFile ? ((archive_entry_perm(entry) & 0777) | 0600) : 0755);
    if (archive_write_header(disk.get(), entry) < ARCHIVE_WARN) {
      throw FileSystemException(QStringLiteral("Cannot unpack entry: ") + archiveError(disk.get()),
                                QString::fromUtf8(name));
    }
    if (isFile) {
      // Read to its end: the checks of the entry's length and CRC against its headers come with
      // its last block, as a warning that refuses the whole archive.
      const void* buffer = nullptr;
      size_t size = 0;
      la_int64_t offset = 0;
      qint64 end = 0;
      while (true) {
        const int r = archive_read_data_block(reader.get(), &buffer, &size, &offset);
        if (r == ARCHIVE_EOF) break;
        if (r != ARCHIVE_OK) {
          const QString said = archiveError(reader.get());
          unreadable(entryDataReason(name, said), said);
        }
        written += qint64(size);
        if (written > limits.maxExtractedBytes) tooLarge(limits.maxExtractedBytes);
        end = std::max<qint64>(end, qint64(offset) + qint64(size));
        if (archive_write_data_block(disk.get(), buffer, size, offset) < ARCHIVE_WARN) {
          throw FileSystemException(QStringLiteral("Cannot write entry: ") + archiveError(disk.get()),
                                    QString::fromUtf8(name));
        }
      }
      if (archive_entry_size_is_set(entry) && end != qint64(archive_entry_size(entry))) {
        unreadable(shownName(name) + QStringLiteral(" 的数据长度与压缩包记录不符"));
      }
    }
    if (archive_write_finish_entry(disk.get()) < ARCHIVE_WARN) {
      throw FileSystemException(QStringLiteral("Cannot finish entry: ") + archiveError(disk.get()),
                                QString::fromUtf8(name));
    }
  }
  if (archive_write_close(disk.get()) != ARCHIVE_OK) {
    throw FileSystemException(QStringLiteral("Cannot finish unpacking: ") + archiveError(disk.get()), path);
  }
}

// Runs `work` on a thread of its own whose working folder is `folder` (the process's stays), so
// that the writer gets relative names under every one of its path checks. False, without
// running it, where the system does not let a thread have a working folder of its own (a
// sandbox that forbids unshare).
bool inFolder(const QString& folder, const std::function<void()>& work) {
  std::exception_ptr error;
  bool detached = true;
  std::thread thread([&] {
    try {
      if (::unshare(CLONE_FS) != 0) {
        detached = false;
        return;
      }
      if (::chdir(QFile::encodeName(folder).constData()) != 0) {
        throw FileSystemException(QStringLiteral("Cannot enter folder"), folder);
      }
      work();
    } catch (...) {
      error = std::current_exception();
    }
  });
  thread.join();
  if (error) std::rethrow_exception(error);
  return detached;
}

// The gzip stream into `tarPath`, counting the bytes against `limit`.
void gunzipInto(const QString& archivePath, const QString& tarPath, qint64 limit) {
  Reader reader(archive_read_new());
  archive_read_support_filter_gzip(reader.get());
  archive_read_support_format_raw(reader.get());
  if (archive_read_open_filename(reader.get(), QFile::encodeName(archivePath).constData(), 64 * 1024) != ARCHIVE_OK) {
    unreadable(QStringLiteral("不是有效的 gzip 数据"), archiveError(reader.get()));
  }
  if (nextHeader(reader.get()) == nullptr) unreadable(QStringLiteral("gzip 数据为空"));
  QFile out(tarPath);
  if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
    throw FileSystemException(QStringLiteral("Cannot create file: ") + out.errorString(), tarPath);
  }
  QByteArray buffer(1 << 20, Qt::Uninitialized);
  qint64 total = 0;
  while (true) {
    const la_ssize_t n = archive_read_data(reader.get(), buffer.data(), size_t(buffer.size()));
    if (n == 0) break;
    if (n < 0) unreadable(QStringLiteral("gzip 数据损坏"), archiveError(reader.get()));
    total += n;
    if (total > limit) failArchive(QStringLiteral("插件解压后大小超过上限"));
    if (out.write(buffer.constData(), n) != n) {
      throw FileSystemException(QStringLiteral("Cannot write file: ") + out.errorString(), tarPath);
    }
  }
  if (!out.flush()) throw FileSystemException(QStringLiteral("Cannot write file: ") + out.errorString(), tarPath);
}

}  // namespace

// ---- blocking steps ---------------------------------------------------------------------------

void extractPluginArchive(const QString& archivePath, const QString& urlPath, const QString& destination,
                          const WorkstationPluginArchiveLimits& limits) {
  const QString tarPath = archivePath + QStringLiteral(".tar");
  try {
    ArchiveKind kind;
    QString source = archivePath;
    if (urlPath.endsWith(QLatin1String(".zip"))) {
      kind = ArchiveKind::zip;
      scanZipNames(source);
    } else if (urlPath.endsWith(QLatin1String(".tar.gz")) || urlPath.endsWith(QLatin1String(".tgz"))) {
      kind = ArchiveKind::tar;
      gunzipInto(archivePath, tarPath, limits.maxExtractedBytes + limits.tarStreamAllowance);
      source = tarPath;
      scanTarNames(source, limits.maxArchiveEntries);
    } else {
      failArchive(QStringLiteral("暂不支持的插件包格式"));
    }
    validateRemoteArchive(source, kind, limits);
    if (!inFolder(destination, [&] { writeEntries(source, kind, limits); })) {
      writeEntries(source, kind, limits, QFile::encodeName(QDir(destination).absolutePath()) + '/');
    }
  } catch (...) {
    removeIfExists(tarPath);
    throw;
  }
  removeIfExists(tarPath);
}

void normalizeExtractedBundleLayout(const QString& folder) {
  const QDir dir(folder);
  if (QFileInfo::exists(dir.filePath(QStringLiteral("plugin.json")))) return;
  QString inner;
  int folders = 0;
  for (const QFileInfo& info : dir.entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System)) {
    if (!info.isDir() || info.isSymLink()) return;  // a file (or a link) beside it: the layout stays
    ++folders;
    inner = info.filePath();
  }
  if (folders != 1 || !QFileInfo::exists(inner + QStringLiteral("/plugin.json"))) return;
  const QFileInfo self(folder);
  const QString flatten = self.absolutePath() + QStringLiteral("/.") + self.fileName() + QStringLiteral("-flatten");
  removeFolder(flatten);
  try {
    // The contents move by renames: no byte is copied, and nothing is followed.
    if (!QDir().rename(inner, flatten)) throw FileSystemException(QStringLiteral("Cannot move folder"), inner);
    removeFolder(folder);
    if (!QDir().rename(flatten, folder)) throw FileSystemException(QStringLiteral("Cannot move folder"), flatten);
  } catch (...) {
    try {
      removeFolder(flatten);
    } catch (const std::exception&) {
      // The next normalisation deletes it first.
    }
    throw;
  }
}

void copyPluginDirectory(const QString& source, const QString& destination) {
  // The folders being copied, by device and inode: a link back into one of them is a loop.
  std::set<std::pair<dev_t, ino_t>> open;
  std::function<void(const fs::path&, const fs::path&)> copy = [&](const fs::path& from, const fs::path& to) {
    struct stat st {};
    if (::stat(from.c_str(), &st) != 0) throw FileSystemException(QStringLiteral("Cannot read folder"), QString::fromStdString(from.string()));
    const auto key = std::make_pair(st.st_dev, st.st_ino);
    if (open.count(key) != 0) throw FileSystemException(QStringLiteral("Folder link loop"), QString::fromStdString(from.string()));
    open.insert(key);
    fs::create_directories(to);
    for (const fs::directory_entry& entry : fs::directory_iterator(from)) {
      const fs::path target = to / entry.path().filename();
      std::error_code error;
      const fs::file_status status = fs::status(entry.path(), error);  // links followed
      if (status.type() == fs::file_type::not_found && fs::is_symlink(fs::symlink_status(entry.path()))) {
        fs::create_directories(target.parent_path());
        fs::create_symlink(fs::read_symlink(entry.path()), target);
      } else if (error) {
        throw FileSystemException(QStringLiteral("Cannot read entry: ") + QString::fromStdString(error.message()),
                                  QString::fromStdString(entry.path().string()));
      } else if (fs::is_directory(status)) {
        copy(entry.path(), target);
      } else if (fs::is_regular_file(status)) {
        fs::copy_file(entry.path(), target, fs::copy_options::overwrite_existing);
      } else {
        throw FileSystemException(QStringLiteral("Not a regular file"), QString::fromStdString(entry.path().string()));
      }
    }
    open.erase(key);
  };
  try {
    copy(fs::path(QFile::encodeName(source).toStdString()), fs::path(QFile::encodeName(destination).toStdString()));
  } catch (const fs::filesystem_error& error) {
    throw FileSystemException(QString::fromLocal8Bit(error.what()), QString::fromStdString(error.path1().string()));
  }
}

void swapPluginVersionIntoPlace(const QString& staging, const QString& target,
                                const std::function<bool(const QString&, const QString&)>& rename) {
  const auto move = [&](const QString& from, const QString& to) {
    return rename ? rename(from, to) : QDir().rename(from, to);
  };
  const QString previous = target + QStringLiteral(".previous");
  removeFolder(previous);
  if (QFileInfo::exists(target) && !move(target, previous)) {
    throw FileSystemException(QStringLiteral("Cannot move the installed version aside"), target);
  }
  if (!move(staging, target)) {
    if (QFileInfo::exists(previous) && !QFileInfo::exists(target)) QDir().rename(previous, target);
    throw FileSystemException(QStringLiteral("Cannot move the new version into place"), staging);
  }
  removeFolder(previous);
}

}  // namespace core
