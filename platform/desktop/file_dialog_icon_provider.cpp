#include "platform/desktop/file_dialog_icon_provider.h"

#include <QFileInfo>
#include <QIcon>
#include <QMimeType>

namespace platform {

FileDialogIconProvider::FileDialogIconProvider() {
  // (A folder's own icon file is never read either.)
  setOptions(DontUseCustomDirectoryIcons);
}

bool FileDialogIconProvider::isFolder(const QFileInfo& info) { return info.isDir() || info.isRoot(); }

QIcon FileDialogIconProvider::icon(IconType type) const { return QFileIconProvider::icon(type); }

QIcon FileDialogIconProvider::icon(const QFileInfo& info) const {
  if (isFolder(info)) return QFileIconProvider::icon(info);
  if (!QIcon::themeName().isEmpty()) {
    const QMimeType type = types_.mimeTypeForFile(info, QMimeDatabase::MatchExtension);
    QIcon themed = QIcon::fromTheme(type.iconName());
    if (themed.isNull()) themed = QIcon::fromTheme(type.genericIconName());
    if (!themed.isNull()) return themed;
  }
  return QFileIconProvider::icon(File);
}

QString FileDialogIconProvider::type(const QFileInfo& info) const {
  if (isFolder(info)) return QFileIconProvider::type(info);
  // A pipe, a socket or a device is told by its kind (from the entry, not its contents); any
  // other file by its name.
  const QMimeType type = types_.mimeTypeForFile(info, QMimeDatabase::MatchExtension);
  return type.comment().isEmpty() ? type.name() : type.comment();
}

FileDialogIconProvider& fileDialogIconProvider() {
  static FileDialogIconProvider provider;
  return provider;
}

}  // namespace platform
