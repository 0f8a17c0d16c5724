#pragma once

// Bounded file reads and atomic file replacement: the only way the application reads or
// replaces its state files.

#include <QByteArray>
#include <QString>
#include <QStringConverter>

#include <QCoro/QCoroTask>

#include <memory>
#include <stdexcept>

class QFile;

namespace core {

// A file is larger than the caller allows. Text form: path + " exceeds the " + limit + " byte limit".
class FileSizeLimitException : public std::runtime_error {
 public:
  FileSizeLimitException(QString path, qint64 limit);
  const QString& path() const { return path_; }
  qint64 limit() const { return limit_; }

 private:
  QString path_;
  qint64 limit_;
};

// What a replacement does when the file's folder is missing. A state file's folder is made (with
// its parents). A file the operator chose in a dialog is refused (FileFailure::folderMissing): a
// folder removed, or a drive unplugged, while the dialog was open is not made again on the local
// disk.
enum class MissingFolder { create, refuse };

// Writes `text` to a temporary file beside `file` (flushed to disk) and renames it over `file`, so
// readers see either the old or the new content. Missing parent folders are created (or refused,
// see MissingFolder). On failure the temporary file is removed and the target keeps its previous
// content.
QCoro::Task<void> writeStringAtomically(QString file, QString text,
                                        QStringConverter::Encoding encoding = QStringConverter::Utf8,
                                        MissingFolder missingFolder = MissingFolder::create);

// The blocking core of writeStringAtomically, safe on any thread (a worker may run it): the
// bytes go to the temporary file "<name>.tmp.<pid>.<micros>.<n>" beside `file` (temporaryFileName),
// are flushed to disk and renamed over `file`. First the temporaries that writers of `file` in
// processes that no longer run left beside it are removed (removeStaleTemporaryFiles). Missing
// parent folders are created (or refused); on failure the temporary file is removed and the
// target keeps its previous content.
void replaceFileAtomically(const QString& file, const QByteArray& bytes,
                           MissingFolder missingFolder = MissingFolder::create);

// The name of a temporary file of a write of `fileName` (a name without folder): the name, then
// `suffix` (".tmp.<pid>.<micros>.<n>"). A name too long for that is cut, at a character, so that
// the whole stays within the 255 bytes a file name may have: a file of any legal name can be
// written.
QString temporaryFileName(const QString& fileName, const QString& suffix);

// Removes beside `file` the temporary files of writes of `file` ("<name>.tmp.<pid>.<micros>.<n>",
// the name cut as temporaryFileName cuts it) whose process no longer runs: a writer ended
// mid-write (killed, its machine off) leaves them for ever otherwise. With `includeThisProcess`
// this process's own go too (for a caller that knows none of its writes runs). Never fails: what
// cannot be listed or removed stays. Safe on any thread. Returns the number removed.
int removeStaleTemporaryFiles(const QString& file, bool includeThisProcess = false);
// The same for every file of `folder` (a folder of the application's own state files): every
// "<anything>.tmp.<pid>.<micros>.<n>" of a process that no longer runs.
int removeStaleTemporaryFilesIn(const QString& folder, bool includeThisProcess = false);

// Opens `file` for reading, safe on any thread. The open never waits (a named pipe without a
// writer would hold the caller for ever), and anything but a regular file (a pipe, a device, a
// folder) is refused with FileSystemException "Not a regular file". The QFile owns the handle.
std::unique_ptr<QFile> openRegularFileForReading(const QString& file);

// The last `maxBytes` bytes of a regular file (all of it when it is not longer) and the offset
// they start at. Blocking, safe on any thread; fails with FileSystemException.
struct FileTail {
  QByteArray bytes;
  qint64 start = 0;
};
FileTail readFileTail(const QString& file, qint64 maxBytes);

// Reads the whole file, failing with FileSizeLimitException as soon as more than `maxBytes` bytes
// have been read (at most maxBytes + 1 bytes are read). `maxBytes` below 1 is an ArgumentError.
// Only a regular file is read (see openRegularFileForReading).
QCoro::Task<QByteArray> readBytesWithLimit(QString file, qint64 maxBytes);
// The blocking core of readBytesWithLimit, safe on any thread (a worker may run it).
QByteArray readFileBytesWithLimit(const QString& file, qint64 maxBytes);

// readBytesWithLimit, then strict UTF-8 decoding (malformed bytes are a format error).
QCoro::Task<QString> readStringWithLimit(QString file, qint64 maxBytes);
// The blocking form of readStringWithLimit, safe on any thread.
QString readFileStringWithLimit(const QString& file, qint64 maxBytes);

}  // namespace core
