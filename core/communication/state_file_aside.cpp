#include "core/communication/state_file_aside.h"

#include "platform/text/text_form.h"

#include <QDateTime>
#include <QFile>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace core {

QString setStateFileAside(const QString& file, qint64 wallMicros) {
  const QString stamp =
      QDateTime::fromMSecsSinceEpoch(wallMicros / 1000, Qt::UTC).toString(QStringLiteral("yyyyMMdd'T'HHmmss'Z'"));
  const QString base = file + QStringLiteral(".unreadable-") + stamp;
  QString aside = base;
  for (int n = 2; QFileInfo::exists(aside) || QFileInfo(aside).isSymLink(); ++n) {
    aside = base + QLatin1Char('-') + QString::number(n);
  }
  // rename(2) never copies: the bytes that could not be read stay exactly as they were.
  if (std::rename(QFile::encodeName(file).constData(), QFile::encodeName(aside).constData()) != 0) {
    throw FileSystemException(QStringLiteral("Cannot rename file: ") + QString::fromLocal8Bit(std::strerror(errno)), file);
  }
  return aside;
}

QString stateFileRefusalText(std::exception_ptr error) { return error ? platform::errorText(error) : QString(); }

}  // namespace core
