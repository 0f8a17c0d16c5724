/*
 * Builds plugin archives byte by byte and describes them in a JSON catalog. Callers gather entry
 * lists, from the bundle functions or by hand, and writePluginArchive passes them to a zip or a
 * gzipped tar writer. Both writers draw file content through ContentSource and let certain
 * declared values of an entry replace the true ones in the headers, which is how
 * writeHostileArchive gets archives that contradict themselves. An archive must be complete on
 * disk before catalogJson names it, since its size and hash are read back from there. Failures
 * surface as std::runtime_error, and a file begun by then is left behind.
 */
#include "tools/plugin_pack/plugin_pack.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <zlib.h>

#include <cstring>
#include <memory>
#include <stdexcept>

namespace tools {
namespace {

[[noreturn]] void failWith(const QString& message) { throw std::runtime_error(message.toStdString()); }

// Produces an entry's content piece by piece.
class ContentSource {
 public:
  // Keeps a reference, so the entry must outlive the source. A positive generatedSize takes
  // precedence over content.
  explicit ContentSource(const PluginArchiveEntry& entry) : entry_(entry) {}
  qint64 size() const { return entry_.generatedSize > 0 ? entry_.generatedSize : entry_.content.size(); }
  // The next piece (empty at the end).
  QByteArray next() {
    // Stored content comes out whole in one piece, and done_ makes the second call return the
    // empty end mark. Empty content gives that mark at once, so the callers' loops write nothing.
    if (entry_.generatedSize <= 0) {
      if (done_) return {};
      done_ = true;
      return entry_.content;
    }
    // Generated content is made in pieces of at most 1 MiB, so a huge entry never sits in memory
    // as a whole. A size of 2.5 MiB gives pieces of 1, 1 and 0.5 MiB and then an empty one.
    const qint64 left = entry_.generatedSize - produced_;
    if (left <= 0) return {};
    QByteArray piece(qsizetype(std::min<qint64>(left, 1 << 20)), Qt::Uninitialized);
    auto* words = reinterpret_cast<uchar*>(piece.data());
    for (qsizetype i = 0; i < piece.size(); ++i) {
      // A linear congruential generator whose top byte is used, as its low bits repeat with short
      // periods. The output hardly compresses, so the archive grows about as large as the entry.
      state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
      words[i] = uchar(state_ >> 56);
    }
    produced_ += piece.size();
    return piece;
  }

 private:
  const PluginArchiveEntry& entry_;
  bool done_ = false;
  qint64 produced_ = 0;
  // The fixed start value makes generated content repeatable: equal sizes give equal bytes, and a
  // shorter entry is the beginning of a longer one.
  quint64 state_ = 0x9E3779B97F4A7C15ULL;
};

// ---- tar ----------------------------------------------------------------------------------

void putOctal(char* field, int width, qint64 value) {
  const QByteArray digits = QByteArray::number(value, 8).rightJustified(width - 1, '0');
  std::memcpy(field, digits.constData(), size_t(width - 1));
  field[width - 1] = 0;
}

// Copies at most width bytes and adds no NUL; the rest of the field keeps the zeros of the block.
// NUL bytes inside the text are copied too, which the entry with a NUL in its name depends on.
void putBytes(char* field, int width, const QByteArray& bytes) {
  std::memcpy(field, bytes.constData(), size_t(std::min<qsizetype>(width, bytes.size())));
}

// Builds one 512-byte ustar header. The owner ids and the time are constants, so equal arguments
// give equal bytes. A link target beyond 100 bytes is cut by putBytes, while a name that does not
// fit throws.
QByteArray tarHeader(const QByteArray& name, char type, qint64 size, int mode, const QByteArray& linkTarget,
                     bool negativeSize) {
  QByteArray block(512, '\0');
  char* h = block.data();
  QByteArray stored = name;
  if (stored.size() > 100) {
    // Long names go into the ustar prefix (split at a "/").
    const qsizetype cut = stored.lastIndexOf('/', 155);
    // The prefix holds up to 155 bytes and the name field 100, and the slash between them is not
    // stored because readers put it back. The search starts at index 155, so the prefix is at most
    // 155 bytes long. A 180-byte name with its last usable slash at 120 splits into 120 and 59
    // bytes.
    if (cut <= 0 || stored.size() - cut - 1 > 100) failWith(QStringLiteral("tar name too long"));
    putBytes(h + 345, 155, stored.left(cut));
    stored = stored.mid(cut + 1);
  }
  putBytes(h, 100, stored);
  putOctal(h + 100, 8, mode & 07777);
  putOctal(h + 108, 8, 1000);
  putOctal(h + 116, 8, 1000);
  if (negativeSize) {
    // A set high bit in the first byte marks the field as binary instead of octal, and all bits
    // set is -1 in two's complement. Octal digits have no way to hold a negative size.
    std::memset(h + 124, 0xFF, 12);  // base-256 -1
  } else {
    putOctal(h + 124, 12, size);
  }
  putOctal(h + 136, 12, 1765000000);
  h[156] = type;
  putBytes(h + 157, 100, linkTarget);
  // Six bytes, so the NUL that ends the magic is copied with it; the version "00" after it has no
  // NUL.
  std::memcpy(h + 257, "ustar", 6);
  std::memcpy(h + 263, "00", 2);
  putBytes(h + 265, 32, "palomet");
  putBytes(h + 297, 32, "palomet");
  // The checksum is defined over the header with its own field read as eight spaces, so these must
  // be in place before the sum and every other field must be final. The largest possible sum, 512
  // * 255 = 130560, is 377000 in octal and fits the six digits.
  std::memset(h + 148, ' ', 8);
  unsigned sum = 0;
  for (int i = 0; i < 512; ++i) sum += uchar(h[i]);
  const QByteArray checksum = QByteArray::number(sum, 8).rightJustified(6, '0');
  std::memcpy(h + 148, checksum.constData(), 6);
  h[154] = 0;
  h[155] = ' ';
  return block;
}

class GzipFile {
 public:
  explicit GzipFile(const QString& path) : file_(gzopen(QFile::encodeName(path).constData(), "wb6")) {
    if (file_ == nullptr) failWith(QStringLiteral("cannot create ") + path);
  }
  // Closes the file when an exception leaves writeTarGz before it reaches close().
  ~GzipFile() {
    if (file_ != nullptr) gzclose(file_);
  }
  void write(const QByteArray& bytes) {
    // gzwrite returns the number of bytes taken as an int, so one call must stay within the int
    // range; a different number means a failed write.
    if (!bytes.isEmpty() && gzwrite(file_, bytes.constData(), unsigned(bytes.size())) != int(bytes.size())) {
      failWith(QStringLiteral("gzip write failed"));
    }
  }
  // Buffered data and the gzip trailer are written only now, so a full disk may show up no earlier
  // than in this result. The destructor could not report it.
  void close() {
    if (gzclose(file_) != Z_OK) failWith(QStringLiteral("gzip close failed"));
    file_ = nullptr;
  }

 private:
  gzFile file_;
};

void writeTarGz(const QString& path, const QList<PluginArchiveEntry>& entries) {
  GzipFile out(path);
  for (const PluginArchiveEntry& entry : entries) {
    using Kind = PluginArchiveEntry::Kind;
    // The tar writer uses declaredSize only for its sign: -1 selects the binary field, while a
    // positive value is ignored and the true size is written. declaredCrc and localName have no
    // effect here either.
    const bool negative = entry.declaredSize && *entry.declaredSize < 0;
    // Only files carry data. The other kinds are a lone header with size 0, and any content set on
    // them is dropped.
    switch (entry.kind) {
      case Kind::folder: out.write(tarHeader(entry.name, '5', 0, entry.mode, {}, negative)); break;
      case Kind::symlink: out.write(tarHeader(entry.name, '2', 0, entry.mode, entry.linkTarget, negative)); break;
      case Kind::hardlink: out.write(tarHeader(entry.name, '1', 0, entry.mode, entry.linkTarget, negative)); break;
      case Kind::fifo: out.write(tarHeader(entry.name, '6', 0, entry.mode, {}, negative)); break;
      case Kind::characterDevice: out.write(tarHeader(entry.name, '3', 0, entry.mode, {}, negative)); break;
      case Kind::file: {
        ContentSource source(entry);
        // The header precedes the data and is not rewritten, so size() must equal the sum of the
        // pieces that next() returns.
        out.write(tarHeader(entry.name, '0', source.size(), entry.mode, {}, negative));
        qint64 written = 0;
        for (QByteArray piece = source.next(); !piece.isEmpty(); piece = source.next()) {
          out.write(piece);
          written += piece.size();
        }
        // Data fills whole 512-byte blocks, or the next header would not be found. The 5 bytes of
        // "evil\n" are followed by 507 zeros, and a size that is a multiple of 512, including 0,
        // gets none.
        if (written % 512 != 0) out.write(QByteArray(512 - written % 512, '\0'));
        break;
      }
    }
  }
  // Two zero blocks mark the end of a tar archive.
  out.write(QByteArray(1024, '\0'));
  out.close();
}

// ---- zip ----------------------------------------------------------------------------------

void putLe(QByteArray& out, quint64 value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.append(char((value >> (8 * i)) & 0xFF));
}

// What the local header and the central directory both need to know about one entry. The records
// are kept until all data is written, because the directory follows the last entry.
struct ZipRecord {
  QByteArray name;
  // The name in the local header only; the directory uses name. The two differ just when an entry
  // sets its own localName.
  QByteArray localName;
  quint32 crc = 0;
  quint64 compressed = 0;
  quint64 uncompressed = 0;
  quint16 method = 0;
  quint32 externalAttributes = 0;
  quint64 offset = 0;
};

// Its length depends only on localName, so a header built again with the final sizes and CRC
// covers exactly the bytes of the first one.
QByteArray zipLocalHeader(const ZipRecord& r) {
  QByteArray h;
  putLe(h, 0x04034b50, 4);
  putLe(h, 20, 2);
  putLe(h, 0x0800, 2);  // UTF-8 names
  putLe(h, r.method, 2);
  putLe(h, 0, 2);
  // DOS date: years since 1980, month and day packed as (45 << 9) | (1 << 5) | 1 = 0x5A21. The
  // time field before it is 0, midnight.
  putLe(h, 0x5A21, 2);  // 2025-01-01
  putLe(h, r.crc, 4);
  putLe(h, r.compressed, 4);
  putLe(h, r.uncompressed, 4);
  putLe(h, quint64(r.localName.size()), 2);
  putLe(h, 0, 2);
  return h + r.localName;
}

// With raw false it passes the data through, so that writeZip can treat stored and deflated
// entries alike.
class Deflater {
 public:
  explicit Deflater(bool raw) : raw_(raw) {
    std::memset(&stream_, 0, sizeof stream_);
    // The negative window size asks for bare deflate data without the zlib header and trailer,
    // which is the form zip entries hold.
    if (raw_ && deflateInit2(&stream_, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
      failWith(QStringLiteral("deflate init failed"));
    }
  }
  ~Deflater() {
    if (raw_) deflateEnd(&stream_);
  }
  // Call it with finish false for each piece and once at the end with finish true, as deflate
  // holds data back until then. Stored entries get their input returned, so the last call adds
  // nothing.
  QByteArray feed(const QByteArray& in, bool finish) {
    if (!raw_) return in;
    QByteArray out;
    stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.constData()));
    stream_.avail_in = uInt(in.size());
    char buffer[1 << 16];
    int r = Z_OK;
    do {
      stream_.next_out = reinterpret_cast<Bytef*>(buffer);
      stream_.avail_out = sizeof buffer;
      r = deflate(&stream_, finish ? Z_FINISH : Z_NO_FLUSH);
      out.append(buffer, qsizetype(sizeof buffer - stream_.avail_out));
    } while (stream_.avail_out == 0 || (finish && r != Z_STREAM_END));
    return out;
  }

 private:
  bool raw_;
  z_stream stream_;
};

void writeZip(const QString& path, const QList<PluginArchiveEntry>& entries) {
  QFile out(path);
  if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate)) failWith(QStringLiteral("cannot create ") + path);
  QList<ZipRecord> records;
  for (const PluginArchiveEntry& entry : entries) {
    using Kind = PluginArchiveEntry::Kind;
    ZipRecord r;
    r.name = entry.name;
    r.offset = quint64(out.pos());
    // A copy, because folders and links need other content than the entry holds: none for a
    // folder, the target path for a link. That is how zip stores a link.
    PluginArchiveEntry body = entry;
    int type = 0100000;
    if (entry.kind == Kind::folder) {
      type = 040000;
      body.content.clear();
      // Readers recognise a zip folder by the closing slash of its name. This comes before
      // localName takes its default from r.name, so both headers agree.
      if (!r.name.endsWith('/')) r.name += '/';
    } else if (entry.kind == Kind::symlink) {
      type = 0120000;
      body.content = entry.linkTarget;
    } else if (entry.kind != Kind::file) {
      failWith(QStringLiteral("zip archives hold files, folders and links only"));
    }
    r.localName = entry.localName.value_or(r.name);
    // The high 16 bits hold the Unix file type and permissions: a regular file with mode 0755 is
    // 0100755 = 0x81ED, stored as 0x81ED0000. Without the type bits a link would unpack as a small
    // text file.
    r.externalAttributes = quint32((type | (entry.mode & 07777)) << 16);
    const bool deflated = entry.deflate && entry.kind == Kind::file;
    r.method = deflated ? 8 : 0;
    out.write(zipLocalHeader(r));  // rewritten below with the sizes and the CRC
    const qint64 dataStart = out.pos();
    Deflater deflater(deflated);
    ContentSource source(body);
    // The CRC and the uncompressed size are taken from the data before compression, piece by
    // piece, as zip defines them.
    uLong crc = crc32(0, nullptr, 0);
    for (QByteArray piece = source.next(); !piece.isEmpty(); piece = source.next()) {
      crc = crc32(crc, reinterpret_cast<const Bytef*>(piece.constData()), uInt(piece.size()));
      r.uncompressed += quint64(piece.size());
      out.write(deflater.feed(piece, false));
    }
    out.write(deflater.feed({}, true));
    r.compressed = quint64(out.pos() - dataStart);
    // Declared values replace the measured ones here, so the local header and the directory repeat
    // the same false value. The compressed size stays true, which lets a reader still find the
    // next entry.
    r.crc = entry.declaredCrc.value_or(quint32(crc));
    if (entry.declaredSize) r.uncompressed = quint64(*entry.declaredSize);
    const qint64 end = out.pos();
    out.seek(qint64(r.offset));
    out.write(zipLocalHeader(r));
    // Back to the end of the data; otherwise the next entry would overwrite this one's.
    out.seek(end);
    records.append(r);
  }
  const quint64 directoryStart = quint64(out.pos());
  for (const ZipRecord& r : records) {
    QByteArray h;
    putLe(h, 0x02014b50, 4);
    // The upper byte, 3, names Unix as the creating system, which tells readers to take the mode
    // from the external attributes. The lower byte, 20, stands for version 2.0 of the format.
    putLe(h, (3 << 8) | 20, 2);  // made on Unix
    putLe(h, 20, 2);
    putLe(h, 0x0800, 2);
    putLe(h, r.method, 2);
    putLe(h, 0, 2);
    putLe(h, 0x5A21, 2);
    putLe(h, r.crc, 4);
    putLe(h, r.compressed, 4);
    putLe(h, r.uncompressed, 4);
    putLe(h, quint64(r.name.size()), 2);
    putLe(h, 0, 2);
    putLe(h, 0, 2);
    putLe(h, 0, 2);
    putLe(h, 0, 2);
    putLe(h, r.externalAttributes, 4);
    putLe(h, r.offset, 4);
    out.write(h + r.name);
  }
  const quint64 directorySize = quint64(out.pos()) - directoryStart;
  QByteArray end;
  // The end record must come last, since readers search for it from the end of the file and reach
  // the directory through its offset and size.
  putLe(end, 0x06054b50, 4);
  putLe(end, 0, 4);
  putLe(end, quint64(records.size()), 2);
  putLe(end, quint64(records.size()), 2);
  putLe(end, directorySize, 4);
  putLe(end, directoryStart, 4);
  putLe(end, 0, 2);
  out.write(end);
  if (!out.flush()) failWith(QStringLiteral("cannot write ") + path);
}

}  // namespace

QString archiveSuffix(PluginArchiveFormat format) {
  switch (format) {
    case PluginArchiveFormat::zip: return QStringLiteral(".zip");
    case PluginArchiveFormat::tarGz: return QStringLiteral(".tar.gz");
    case PluginArchiveFormat::tgz: return QStringLiteral(".tgz");
  }
  return {};
}

PluginArchiveEntry PluginArchiveEntry::file(const QByteArray& name, const QByteArray& content, int mode) {
  PluginArchiveEntry entry;
  entry.name = name;
  entry.content = content;
  entry.mode = mode;
  return entry;
}

PluginArchiveEntry PluginArchiveEntry::folder(const QByteArray& name) {
  PluginArchiveEntry entry;
  entry.kind = Kind::folder;
  entry.name = name;
  entry.mode = 0755;
  return entry;
}

void writePluginArchive(const QString& path, PluginArchiveFormat format, const QList<PluginArchiveEntry>& entries) {
  if (format == PluginArchiveFormat::zip) {
    writeZip(path, entries);
  } else {
    writeTarGz(path, entries);
  }
}

// "${bundleRoot}" is written literally; nothing here fills it in. healthUrl is inserted without
// escaping, so it must hold no quote or backslash. Other code cuts the last byte to add keys, so
// the text has to end in the closing brace with no newline after it.
QByteArray bundleEntryJson(const QString& healthUrl) {
  return R"({"command": "${bundleRoot}/bin/run", "args": ["--serve"], "healthUrl": ")" + healthUrl.toUtf8() + R"("})";
}

QByteArray bundleEntryJsonWithVariables(int count) {
  QByteArray variables;
  // 12 bytes are enough for a variable with a five-digit number, such as ,"V79999":"" with its
  // comma. For 80,000 variables the text takes 948,889 bytes, which stays below 1 MiB. A count of
  // 0 gives an empty "environment" object.
  variables.reserve(qsizetype(count) * 12);
  for (int i = 0; i < count; ++i) variables += (i == 0 ? "\"V" : ",\"V") + QByteArray::number(i) + "\":\"\"";
  QByteArray entry = bundleEntryJson();
  entry.chop(1);  // the closing brace
  return entry + R"(, "environment": {)" + variables + "}}";
}

QList<PluginArchiveEntry> bundleEntries(const QString& pluginId, const QString& version, const QString& topFolder,
                                        bool withManifest) {
  // With the top folder "demo" the names become "demo/plugin.json", "demo/bin/run" and so on. An
  // empty one places everything at the archive's root and adds no folder entry for it.
  const QByteArray prefix = topFolder.isEmpty() ? QByteArray() : topFolder.toUtf8() + '/';
  QList<PluginArchiveEntry> entries;
  if (!prefix.isEmpty()) entries.append(PluginArchiveEntry::folder(prefix));
  if (withManifest) {
    entries.append(PluginArchiveEntry::file(prefix + "plugin.json",
                                            R"({"pluginId": ")" + pluginId.toUtf8() + R"(", "version": ")" +
                                                version.toUtf8() + R"(", "entry": )" + bundleEntryJson() + "}\n"));
  }
  // The folder comes before the file in it, while "share/" gets no entry of its own, so a reader
  // has to create that parent itself.
  entries.append(PluginArchiveEntry::folder(prefix + "bin/"));
  entries.append(PluginArchiveEntry::file(prefix + "bin/run", "#!/bin/sh\necho " + version.toUtf8() + "\n", 0755));
  entries.append(PluginArchiveEntry::file(prefix + "share/readme.txt", "能力包 " + pluginId.toUtf8() + "\n"));
  return entries;
}

// Built with Qt's JSON classes, so quotes and backslashes in the arguments and variables are
// escaped. The port goes into both the arguments and the health address, which must agree for the
// health check to reach the program.
QByteArray samplePluginEntryJson(quint16 port, const QStringList& extraArgs,
                                 const QList<QPair<QString, QString>>& environment) {
  QJsonObject entry;
  entry[QStringLiteral("command")] = QStringLiteral("${bundleRoot}/bin/sample_plugin");
  QJsonArray args{QStringLiteral("--port"), QString::number(port), QStringLiteral("--state"),
                  QStringLiteral("${stateRoot}")};
  for (const QString& arg : extraArgs) args.append(arg);
  entry[QStringLiteral("args")] = args;
  entry[QStringLiteral("healthUrl")] = QStringLiteral("http://127.0.0.1:%1/health").arg(port);
  // The key is left out when there are no variables. If a name occurs twice, the later value wins.
  if (!environment.isEmpty()) {
    QJsonObject env;
    for (const auto& [name, value] : environment) env[name] = value;
    entry[QStringLiteral("environment")] = env;
  }
  return QJsonDocument(entry).toJson(QJsonDocument::Compact);
}

namespace {
// entryJson is pasted in as it is and must be one complete JSON value; the id and version are not
// escaped.
QByteArray sampleManifest(const QString& pluginId, const QString& version, const QByteArray& entryJson) {
  return R"({"pluginId": ")" + pluginId.toUtf8() + R"(", "version": ")" + version.toUtf8() + R"(", "entry": )" +
         entryJson + "}\n";
}
// Reads the whole program into memory. In samplePluginBundleEntries this happens while the list is
// built, so an unreadable program throws before any archive is created.
QByteArray programBytes(const QString& programPath) {
  QFile program(programPath);
  if (!program.open(QIODevice::ReadOnly)) failWith(QStringLiteral("cannot read ") + programPath);
  return program.readAll();
}
}  // namespace

QList<PluginArchiveEntry> samplePluginBundleEntries(const QString& pluginId, const QString& version,
                                                    const QString& programPath, const QByteArray& entryJson,
                                                    const QString& topFolder) {
  const QByteArray prefix = topFolder.isEmpty() ? QByteArray() : topFolder.toUtf8() + '/';
  QList<PluginArchiveEntry> entries;
  if (!prefix.isEmpty()) entries.append(PluginArchiveEntry::folder(prefix));
  entries.append(PluginArchiveEntry::file(prefix + "plugin.json", sampleManifest(pluginId, version, entryJson)));
  entries.append(PluginArchiveEntry::folder(prefix + "bin/"));
  entries.append(PluginArchiveEntry::file(prefix + "bin/sample_plugin", programBytes(programPath), 0755));
  return entries;
}

// Lays out the same two files as samplePluginBundleEntries, but on disk and without a top folder.
// Existing files are replaced, so it can run again on the same folder.
void writeSamplePluginFolder(const QString& folder, const QString& pluginId, const QString& version,
                             const QString& programPath, const QByteArray& entryJson) {
  if (!QDir().mkpath(folder + QStringLiteral("/bin"))) failWith(QStringLiteral("cannot create ") + folder);
  QFile manifest(folder + QStringLiteral("/plugin.json"));
  if (!manifest.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
      manifest.write(sampleManifest(pluginId, version, entryJson)) < 0) {
    failWith(QStringLiteral("cannot write ") + manifest.fileName());
  }
  const QString target = folder + QStringLiteral("/bin/sample_plugin");
  // QFile::copy refuses to overwrite, so an older copy has to go first. The result is not needed:
  // a missing file is fine, and one that could not be removed makes the copy fail.
  QFile::remove(target);
  if (!QFile::copy(programPath, target) ||
      !QFile::setPermissions(target, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner |
                                         QFileDevice::ReadGroup | QFileDevice::ExeGroup)) {
    failWith(QStringLiteral("cannot copy ") + programPath);
  }
}

// The name becomes the archive's file name and part of its catalog id, so two kinds must not share
// one. A new kind needs a case here and in writeHostileArchive, and one in hostileFormat if it
// belongs in a zip.
QString hostileName(HostileArchive kind) {
  switch (kind) {
    case HostileArchive::climbingName: return QStringLiteral("climbing-name");
    case HostileArchive::climbingAfterNormalising: return QStringLiteral("climbing-after-normalising");
    case HostileArchive::absoluteName: return QStringLiteral("absolute-name");
    case HostileArchive::driveName: return QStringLiteral("drive-name");
    case HostileArchive::nulInZipName: return QStringLiteral("nul-in-zip-name");
    case HostileArchive::nulInTarName: return QStringLiteral("nul-in-tar-name");
    case HostileArchive::zipHeadersDisagree: return QStringLiteral("zip-headers-disagree");
    case HostileArchive::symbolicLink: return QStringLiteral("symbolic-link");
    case HostileArchive::zipSymbolicLink: return QStringLiteral("zip-symbolic-link");
    case HostileArchive::hardLink: return QStringLiteral("hard-link");
    case HostileArchive::fifo: return QStringLiteral("fifo");
    case HostileArchive::characterDevice: return QStringLiteral("character-device");
    case HostileArchive::negativeSize: return QStringLiteral("negative-size");
    case HostileArchive::sizeBomb: return QStringLiteral("size-bomb");
    case HostileArchive::tooManyEntries: return QStringLiteral("too-many-entries");
    case HostileArchive::lengthMismatch: return QStringLiteral("length-mismatch");
    case HostileArchive::crcMismatch: return QStringLiteral("crc-mismatch");
  }
  return {};
}

// The choice follows from what each writer can express. Links aside, a false CRC, a false positive
// size and a second name work only in writeZip, while hard links, fifos and devices make it throw.
// The 100,001 entries of tooManyEntries would not fit its two-byte count. Kinds without a case get
// tar.gz.
PluginArchiveFormat hostileFormat(HostileArchive kind) {
  switch (kind) {
    case HostileArchive::driveName:
    case HostileArchive::nulInZipName:
    case HostileArchive::zipHeadersDisagree:
    case HostileArchive::zipSymbolicLink:
    case HostileArchive::sizeBomb:
    case HostileArchive::lengthMismatch:
    case HostileArchive::crcMismatch:
      return PluginArchiveFormat::zip;
    default:
      return PluginArchiveFormat::tarGz;
  }
}

QString writeHostileArchive(const QString& folder, HostileArchive kind) {
  using Kind = PluginArchiveEntry::Kind;
  // A working bundle beside the hostile entry, so that only the entry is at fault.
  QList<PluginArchiveEntry> entries = bundleEntries(QStringLiteral("hostile"), QStringLiteral("1.0.0"));
  PluginArchiveEntry bad;
  bad.content = "evil\n";
  switch (kind) {
    case HostileArchive::climbingName: bad.name = "../evil.txt"; break;
    // Resolves to "../evil.txt", although the name does not begin with "..", so looking at its
    // start alone does not reveal the climb.
    case HostileArchive::climbingAfterNormalising: bad.name = "a/../../evil.txt"; break;
    case HostileArchive::absoluteName: bad.name = "/tmp/palomet-evil.txt"; break;
    case HostileArchive::driveName: bad.name = "C:/evil.txt"; break;
    case HostileArchive::nulInZipName:
    // The explicit length, 15 + 1 + 4 = 20, keeps the part after the NUL; without it the text
    // would end at "share/notes.txt", which is also what code reading it as a C string sees.
    case HostileArchive::nulInTarName: bad.name = QByteArray("share/notes.txt\0evil", 20); break;
    case HostileArchive::zipHeadersDisagree:
      bad.name = "share/notes.txt";
      // The directory lists the harmless name and the local header the climbing one, so the
      // outcome depends on which of them a reader trusts.
      bad.localName = "../notes.txt";
      break;
    case HostileArchive::symbolicLink:
    case HostileArchive::zipSymbolicLink:
      bad.kind = Kind::symlink;
      bad.name = "link";
      bad.linkTarget = "/etc";
      bad.mode = 0777;
      break;
    case HostileArchive::hardLink:
      bad.kind = Kind::hardlink;
      bad.name = "hard";
      bad.linkTarget = "plugin.json";
      break;
    case HostileArchive::fifo:
      bad.kind = Kind::fifo;
      bad.name = "pipe";
      break;
    case HostileArchive::characterDevice:
      bad.kind = Kind::characterDevice;
      bad.name = "device";
      break;
    case HostileArchive::negativeSize:
      bad.name = "negative.bin";
      bad.content.clear();
      // Content is empty, so no data blocks follow the header with the negative size.
      bad.declaredSize = -1;
      break;
    case HostileArchive::sizeBomb:
      bad.name = "bomb.bin";
      // 8 MiB of zeros announced as 1 byte: a limit applied to the declared size alone would let
      // it pass. lengthMismatch below is the same contradiction with 64 KiB.
      bad.content = QByteArray(8 << 20, '\0');
      bad.declaredSize = 1;
      break;
    case HostileArchive::lengthMismatch:
      bad.name = "share/length.bin";
      bad.content = QByteArray(64 << 10, '\0');
      bad.declaredSize = 1;
      break;
    case HostileArchive::crcMismatch:
      bad.name = "share/crc.bin";
      bad.content = QByteArray(4096, 'c');
      bad.declaredCrc = 0x12345678u;
      break;
    case HostileArchive::tooManyEntries:
      // count is computed once, before the loop makes entries grow. The 1 taken off leaves room
      // for the entry appended after the switch: a bundle of 4 entries gives 99,996 here, and 4 +
      // 99,996 + 1 = 100,001.
      for (qsizetype i = 0, count = 100'001 - entries.size() - 1; i < count; ++i) {
        entries.append(PluginArchiveEntry::file("many/" + QByteArray::number(i), {}));
      }
      bad.name = "many/last";
      bad.content.clear();
      break;
  }
  // Added last, so a reader going through the archive in order meets the sound entries first.
  entries.append(bad);
  const PluginArchiveFormat format = hostileFormat(kind);
  const QString path = QDir(folder).filePath(hostileName(kind) + archiveSuffix(format));
  writePluginArchive(path, format, entries);
  return path;
}

FileDigest digestOfFile(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) failWith(QStringLiteral("cannot read ") + path);
  QCryptographicHash hash(QCryptographicHash::Sha256);
  // Hashes straight from the open file, so a large archive is not loaded whole. The digest is 64
  // lowercase hex digits.
  hash.addData(&file);
  return FileDigest{QString::fromLatin1(hash.result().toHex()), file.size()};
}

// Assembles the JSON as text so that each entryJson goes in unchanged. It must be a complete JSON
// value, and the other strings must need no escaping. The current time is included, so two runs
// give different bytes.
QByteArray catalogJson(const QList<CatalogItem>& items) {
  QByteArray plugins;
  for (const CatalogItem& item : items) {
    QString sha = item.sha256.value_or(QString());
    qint64 size = item.size.value_or(0);
    // A value set on the item wins over the measured one, so a catalog can name a wrong hash or
    // size on purpose. The file is read even when both are set and must exist. Without a path,
    // unset values become an empty hash and size 0.
    if (!item.archivePath.isEmpty()) {
      const FileDigest digest = digestOfFile(item.archivePath);
      if (!item.sha256) sha = digest.sha256;
      if (!item.size) size = digest.size;
    }
    if (!plugins.isEmpty()) plugins += ",\n";
    plugins += "    {\"pluginId\": \"" + item.pluginId.toUtf8() + "\", \"name\": \"" + item.name.toUtf8() +
               "\", \"version\": \"" + item.version.toUtf8() + "\", \"category\": \"" + item.category.toUtf8() +
               "\", \"description\": \"" + item.description.toUtf8() + "\",\n     \"platforms\": {\"" +
               item.platformKey.toUtf8() + "\": {\"url\": \"" + item.url.toString(QUrl::FullyEncoded).toUtf8() +
               "\", \"sha256\": \"" + sha.toUtf8() + "\", \"size\": " + QByteArray::number(size) +
               ", \"entry\": " + item.entryJson + "}}}";
  }
  return "{\n  \"generatedAt\": \"" + QDateTime::currentDateTimeUtc().toString(Qt::ISODate).toUtf8() +
         "\",\n  \"plugins\": [\n" + plugins + "\n  ]\n}\n";
}

}  // namespace tools
