#pragma once

// The DNS-SD TXT record: a sequence of length-prefixed "key=value" strings.

#include <QByteArray>
#include <QMap>
#include <QString>

#include <optional>

namespace platform {

// The TXT map of a record's data. A string without "=" is a key with an empty value; an empty
// key, and a key seen before, are skipped; values are read as UTF-8.
QMap<QString, QString> decodeTxtRecord(const QByteArray& data);

// The data of a TXT map, keys in the map's order. None when an entry does not fit a TXT string
// (255 bytes), a key is empty or holds "=".
std::optional<QByteArray> encodeTxtRecord(const QMap<QString, QString>& attributes);

}  // namespace platform
