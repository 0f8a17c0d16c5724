#include "core/communication/state_file_aside.h"

#include "platform/text/errors.h"
#include "platform/text/json_decode.h"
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
  const QString base = file + QLatin1String(kStateFileSetAsideMark) + stamp;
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

std::optional<platform::ordered_json> stateFileJsonObject(const QString& text, const QString& refusal) {
  if (text.trimmed().isEmpty()) return std::nullopt;
  const QByteArray utf8 = text.toUtf8();
  std::optional<platform::ordered_json> object =
      platform::tryDecodeJsonObject(std::string_view(utf8.constData(), static_cast<std::size_t>(utf8.size())));
  if (!object) throw platform::FormatException(refusal);
  return object;
}

}  // namespace core
