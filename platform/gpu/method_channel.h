#pragma once

// A named method channel to a host plugin, with the toolkit's standard codec: arguments are a
// map of plain values, a result is a value (a map, a number, text) or null. Every call is
// awaited; an error reply arrives as PlatformException, a channel without a plugin as
// MissingPluginException.

#include <QCoro/QCoroTask>
#include <QString>
#include <QVariant>
#include <QVariantMap>

#include <cstdint>
#include <optional>
#include <stdexcept>

namespace platform {

class PlatformException : public std::runtime_error {
 public:
  PlatformException(QString code, QString message);
  const QString& code() const noexcept { return code_; }
  const QString& message() const noexcept { return message_; }

 private:
  QString code_;
  QString message_;
};

class MissingPluginException : public std::runtime_error {
 public:
  explicit MissingPluginException(const QString& method, const QString& channel);
};

class MethodChannel {
 public:
  virtual ~MethodChannel() = default;
  virtual QString name() const = 0;
  virtual QCoro::Task<QVariant> invokeMethod(QString method, QVariantMap arguments = {}) = 0;
};

// An integer carried by a codec value (any integer width); empty for anything else (a real
// number, text, null).
std::optional<std::int64_t> channelInteger(const QVariant& value);

}  // namespace platform
