/*
 * Builds the channel exceptions' texts and reads integers out of loosely typed values.
 */
#include "platform/gpu/method_channel.h"

namespace platform {

// The base class is initialised first, so its text is formatted before code and message are moved
// into the members.
PlatformException::PlatformException(QString code, QString message)
    : std::runtime_error(QStringLiteral("PlatformException(%1, %2)").arg(code, message).toStdString()),
      code_(std::move(code)),
      message_(std::move(message)) {}

MissingPluginException::MissingPluginException(const QString& method, const QString& channel)
    : std::runtime_error(QStringLiteral("MissingPluginException(No implementation found for method %1 on channel %2)")
                             .arg(method, channel)
                             .toStdString()) {}

std::optional<std::int64_t> channelInteger(const QVariant& value) {
  switch (value.typeId()) {
    case QMetaType::Int:
    case QMetaType::LongLong:
    case QMetaType::UInt:
    case QMetaType::Long:
    case QMetaType::Short:
    case QMetaType::UShort:
      return value.toLongLong();
    case QMetaType::ULongLong:
    case QMetaType::ULong:
      // Values above the signed maximum wrap around: 2^64 - 1 comes back as -1.
      return static_cast<std::int64_t>(value.toULongLong());
    default:
      // Booleans, doubles and numeric text end here, although QVariant could convert them.
      return std::nullopt;
  }
}

}  // namespace platform
