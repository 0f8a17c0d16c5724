/*
 * Converts between a TXT map and its wire form, in which a length byte precedes each string: key
 * "a" with value "1" becomes the byte 3, then "a=1".
 */
#include "platform/mdns/txt_record.h"

namespace platform {

QMap<QString, QString> decodeTxtRecord(const QByteArray& data) {
  QMap<QString, QString> attributes;
  qsizetype at = 0;
  while (at < data.size()) {
    // Unsigned, as a length above 127 would turn negative where char is signed.
    const auto length = static_cast<unsigned char>(data.at(at));
    ++at;
    // mid() shortens an entry whose length runs past the end; at then ends the loop.
    const QByteArray entry = data.mid(at, length);
    at += length;
    if (entry.isEmpty()) continue;
    const qsizetype equals = entry.indexOf('=');
    const QString key = QString::fromUtf8(equals < 0 ? entry : entry.left(equals));
    if (key.isEmpty() || attributes.contains(key)) continue;
    attributes.insert(key, equals < 0 ? QString() : QString::fromUtf8(entry.mid(equals + 1)));
  }
  return attributes;
}

std::optional<QByteArray> encodeTxtRecord(const QMap<QString, QString>& attributes) {
  QByteArray data;
  for (auto it = attributes.cbegin(); it != attributes.cend(); ++it) {
    if (it.key().isEmpty() || it.key().contains(QLatin1Char('='))) return std::nullopt;
    const QByteArray entry = it.key().toUtf8() + '=' + it.value().toUtf8();
    // Counts UTF-8 bytes including the "=": a 3-byte key leaves 251 for the value.
    if (entry.size() > 255) return std::nullopt;
    data.append(static_cast<char>(entry.size()));
    data.append(entry);
  }
  if (data.isEmpty()) data.append('\0');  // an empty TXT record holds one empty string
  return data;
}

}  // namespace platform
