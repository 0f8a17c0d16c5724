#pragma once

// Reading what a test's code wrote: a whole file, a file of JSON lines, the keys of an object
// in their order.

#include "platform/text/json.h"

#include <QByteArray>
#include <QFile>
#include <QString>

#include <string>
#include <vector>

namespace testing_support {

// The whole file; empty when it cannot be read.
inline QByteArray readFileBytes(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Every non-empty line of the file, parsed as JSON (throws on a malformed line).
inline std::vector<platform::ordered_json> readJsonLines(const QString& path) {
  std::vector<platform::ordered_json> lines;
  for (const QByteArray& line : readFileBytes(path).split('\n')) {
    if (!line.isEmpty()) lines.push_back(platform::ordered_json::parse(line.toStdString()));
  }
  return lines;
}

// The keys of a JSON object, in their order.
inline std::vector<std::string> jsonKeys(const platform::ordered_json& object) {
  std::vector<std::string> keys;
  for (const auto& item : object.items()) keys.push_back(item.key());
  return keys;
}

}  // namespace testing_support
