#include "core/assets/asset_files.h"

namespace core {

QString assetFilePath(const QString& logicalPath) {
  QString path = logicalPath;
  // "packages/<package>/assets/..." is where a package keeps its assets; we ship one set.
  if (path.startsWith(QLatin1String("packages/"))) {
    const qsizetype assets = path.indexOf(QLatin1String("/assets/"));
    if (assets >= 0) path = path.mid(assets + 1);
  }
  while (path.startsWith(QLatin1Char('/'))) path.remove(0, 1);
  return QStringLiteral(":/") + path;
}

}  // namespace core
