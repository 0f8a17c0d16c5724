#include "platform/desktop/file_dialog_icon_provider.h"

#include <QFileInfo>
#include <QMimeType>

#include <utility>

namespace platform {

namespace {

// The program's own file types, and a few the operator meets beside them.
struct KnownType {
  const char* extension;
  const char* name;
};
constexpr KnownType kKnownTypes[] = {
    {"json", "JSON 文件"},  {"jsonl", "日志文件"},   {"arm", "积木程序"},   {"ply", "点云文件"},
    {"txt", "文本文件"},    {"log", "日志文件"},     {"csv", "表格文件"},   {"zip", "压缩包"},
    {"gz", "压缩包"},       {"tgz", "压缩包"},       {"png", "PNG 图像"},   {"jpg", "JPEG 图像"},
    {"jpeg", "JPEG 图像"},  {"stl", "STL 模型"},     {"obj", "OBJ 模型"},   {"glb", "GLB 模型"},
    {"urdf", "URDF 模型"},  {"xml", "XML 文件"},     {"bin", "固件文件"},
};

QString folderName() { return QStringLiteral("文件夹"); }

}  // namespace

FileDialogIconProvider::FileDialogIconProvider() {
  // (A folder's own icon file is never read either.)
  setOptions(DontUseCustomDirectoryIcons);
  // The style's icons, made once here on the UI thread; every later answer is a copy of one.
  folder_ = QFileIconProvider::icon(Folder);
  drive_ = QFileIconProvider::icon(Drive);
  file_ = QFileIconProvider::icon(File);
  computer_ = QFileIconProvider::icon(Computer);
  desktop_ = QFileIconProvider::icon(Desktop);
  trashcan_ = QFileIconProvider::icon(Trashcan);
  network_ = QFileIconProvider::icon(Network);
}

bool FileDialogIconProvider::isFolder(const QFileInfo& info) { return info.isDir() || info.isRoot(); }

QIcon FileDialogIconProvider::icon(IconType type) const {
  switch (type) {
    case Computer:
      return computer_;
    case Desktop:
      return desktop_;
    case Trashcan:
      return trashcan_;
    case Network:
      return network_;
    case Drive:
      return drive_;
    case Folder:
      return folder_;
    case File:
      break;
  }
  return file_;
}

QIcon FileDialogIconProvider::icon(const QFileInfo& info) const {
  if (info.isRoot()) return drive_;
  if (info.isDir()) return folder_;
  return file_;
}

QString FileDialogIconProvider::type(const QFileInfo& info) const {
  if (isFolder(info)) return folderName();
  // A pipe, a socket or a device is told by its kind (from the entry, not its contents).
  const QString kind = types_.mimeTypeForFile(info, QMimeDatabase::MatchExtension).name();
  if (kind == QLatin1String("inode/fifo")) return QStringLiteral("管道");
  if (kind == QLatin1String("inode/socket")) return QStringLiteral("套接字");
  if (kind == QLatin1String("inode/chardevice") || kind == QLatin1String("inode/blockdevice")) {
    return QStringLiteral("设备文件");
  }
  const QString suffix = info.suffix();
  if (suffix.isEmpty()) return QStringLiteral("文件");
  const QString lower = suffix.toLower();
  for (const KnownType& known : kKnownTypes) {
    if (lower == QLatin1String(known.extension)) return QString::fromUtf8(known.name);
  }
  return suffix.toUpper() + QStringLiteral(" 文件");
}

QStringList FileDialogIconProvider::sampleTypeNames() {
  QStringList names{folderName(), QStringLiteral("管道"), QStringLiteral("套接字"), QStringLiteral("设备文件"),
                    QStringLiteral("文件"), QStringLiteral("WXYZ 文件")};
  for (const KnownType& known : kKnownTypes) names << QString::fromUtf8(known.name);
  return names;
}

FileDialogIconProvider& fileDialogIconProvider() {
  static FileDialogIconProvider provider;
  return provider;
}

}  // namespace platform
