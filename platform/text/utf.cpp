/*
 * Cuts, cleans and decodes text without keeping state between calls.
 */
#include "platform/text/utf.h"

#include <QStringDecoder>

namespace platform {

QString cutUtf16(const QString& text, qsizetype maxUnits) {
  if (maxUnits <= 0) return QString();
  if (text.size() <= maxUnits) return text;
  qsizetype end = maxUnits;
  // text.at(end) exists because the text is longer than maxUnits here. A limit of 1 on a leading
  // surrogate pair gives the empty text.
  if (text.at(end - 1).isHighSurrogate() && text.at(end).isLowSurrogate()) --end;
  return text.left(end);
}

QString controlCharactersAsSpaces(const QString& text) {
  QString out = text;
  for (QChar& c : out) {
    if (c.category() == QChar::Other_Control) c = QLatin1Char(' ');
  }
  return out;
}

std::optional<QString> decodeUtf8Strict(QByteArrayView bytes) {
  // Stateless makes a sequence cut off at the end an error instead of holding it back for a next
  // call.
  QStringDecoder decoder(QStringDecoder::Utf8,
                         QStringDecoder::Flag::Stateless | QStringDecoder::Flag::ConvertInitialBom);
  QString out = decoder.decode(bytes);
  if (decoder.hasError()) return std::nullopt;
  return out;
}

}  // namespace platform
