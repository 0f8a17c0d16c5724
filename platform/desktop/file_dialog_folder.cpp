/*
 * Keeps one folder path in a function-local static behind a mutex, written when a file is chosen
 * and checked against the disk when read.
 */
#include "platform/desktop/file_dialog_folder.h"

#include <QDir>
#include <QFileInfo>
#include <QMutex>
#include <QStandardPaths>

namespace platform {

namespace {

QMutex& folderLock() {
  static QMutex lock;
  return lock;
}

QString& rememberedFolder() {
  static QString folder;
  return folder;
}

bool isFolder(const QString& path) { return !path.isEmpty() && QFileInfo(path).isDir(); }

}  // namespace

QString fileDialogStartFolder() {
  {
    QMutexLocker locker(&folderLock());
    // The return value is copied while the lock is held. A folder that has vanished is skipped but
    // stays stored.
    if (isFolder(rememberedFolder())) return rememberedFolder();
  }
  const QString documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
  if (isFolder(documents)) return documents;
  return QDir::homePath();
}

void rememberFileDialogFolder(const QString& chosenFile) {
  if (chosenFile.isEmpty()) return;
  // Purely textual, so the file need not exist yet: "/a/b.json" gives "/a".
  const QString folder = QFileInfo(chosenFile).absolutePath();
  QMutexLocker locker(&folderLock());
  rememberedFolder() = folder;
}

void forgetFileDialogFolder() {
  QMutexLocker locker(&folderLock());
  rememberedFolder().clear();
}

}  // namespace platform
