/*
 * Scales a byte count down by repeated division and picks the number format from the divisions
 * done.
 */
#include "core/communication/byte_size.h"

#include "platform/text/numbers.h"

namespace core {

QString formatByteSize(std::int64_t bytes) {
  if (bytes < 0) return QStringLiteral("未知");
  static const char* const kUnits[] = {"B", "KB", "MB", "GB", "TB"};
  double value = static_cast<double>(bytes);
  int divisions = 0;
  // Four divisions reach the last unit, so larger sizes stay in TB; 1536 takes one, giving "1.50
  // KB".
  while (value >= 1024 && divisions < 4) {
    value /= 1024;
    ++divisions;
  }
  const QString number = divisions == 0 ? QString::number(bytes) : platform::toFixed(value, value >= 10 ? 1 : 2);
  return number + QLatin1Char(' ') + QLatin1String(kUnits[divisions]);
}

}  // namespace core
