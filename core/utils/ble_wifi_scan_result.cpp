/*
 * Reads the JSON that a controller sends about Wi-Fi during provisioning. A notification given to
 * the assembler is either a whole result, read at once, or a numbered piece, which is checked,
 * stored by sequence number and counted; the piece that completes the set triggers the join, a
 * second JSON decode and the same BleWifiScanResult::fromJson. The scan id, total, pieces and byte
 * count change together and are cleared together by reset(). Missing optional fields get defaults,
 * while a broken envelope throws FormatException.
 */
#include "core/utils/ble_wifi_scan_result.h"

#include "platform/text/errors.h"
#include "platform/text/json.h"
#include "platform/text/json_decode.h"
#include "platform/text/text_form.h"

#include <limits>

namespace core {
namespace {

using platform::FormatException;
using platform::ordered_json;

// The text form of a member, none when it is missing or null.
std::optional<QString> textOf(const ordered_json& object, std::string_view key) {
  const ordered_json* value = platform::findKey(object, key);
  if (value == nullptr || value->is_null()) return std::nullopt;
  return platform::textForm(*value);
}

// A decimal integer text (blanks around it and a sign allowed), none for anything else.
std::optional<std::int64_t> parseDecimal(const QString& text) {
  const QString trimmed = text.trimmed();
  const int start = trimmed.startsWith(u'+') || trimmed.startsWith(u'-') ? 1 : 0;
  // Nothing is left after the optional sign: both an empty text and a lone "-" end here.
  if (trimmed.size() == start) return std::nullopt;
  for (int i = start; i < trimmed.size(); ++i) {
    // Only ASCII digits pass, so "1.5", "1e3" and "+-5" are refused before the conversion.
    if (trimmed[i] < u'0' || trimmed[i] > u'9') return std::nullopt;
  }
  bool ok = false;
  const qlonglong value = trimmed.toLongLong(&ok, 10);
  // The digits can still be too many for 64 bits: 9223372036854775808 is one above the maximum and
  // yields none.
  if (!ok) return std::nullopt;
  return value;
}

// An integer value, or a decimal text; none for anything else.
std::optional<std::int64_t> integerOf(const ordered_json* value) {
  if (value == nullptr) return std::nullopt;
  if (platform::isInteger(*value)) {
    // An unsigned value above the signed maximum has no std::int64_t form, so it counts as no
    // integer instead of turning negative.
    if (value->is_number_unsigned() && value->get<std::uint64_t>() > std::uint64_t(std::numeric_limits<std::int64_t>::max())) {
      return std::nullopt;
    }
    return platform::toInt64(*value);
  }
  if (value->is_string()) return parseDecimal(platform::fromJsonString(*value));
  return std::nullopt;
}

}  // namespace

QString bleWifiScanStatusText(BleWifiScanStatus status) {
  return status == BleWifiScanStatus::ok ? QStringLiteral("BleWifiScanStatus.ok") : QStringLiteral("BleWifiScanStatus.error");
}

BleWifiNetwork BleWifiNetwork::fromJson(const ordered_json& object) {
  BleWifiNetwork network;
  network.ssid = textOf(object, "ssid").value_or(QString());
  network.signal = integerOf(platform::findKey(object, "signal")).value_or(0);
  network.security = textOf(object, "security").value_or(QStringLiteral("--"));
  return network;
}

BleWifiScanResult BleWifiScanResult::fromJson(const ordered_json& object) {
  BleWifiScanResult result;
  if (const ordered_json* networks = platform::findKey(object, "networks"); networks != nullptr && networks->is_array()) {
    for (const ordered_json& element : *networks) {
      if (!element.is_object()) continue;
      BleWifiNetwork network = BleWifiNetwork::fromJson(element);
      if (!network.ssid.isEmpty()) result.networks.push_back(std::move(network));
    }
  }
  // A missing status is an empty optional, which never equals "ok", so it reads as an error.
  result.status = textOf(object, "status") == QStringLiteral("ok") ? BleWifiScanStatus::ok : BleWifiScanStatus::error;
  result.message = textOf(object, "message");
  return result;
}

void BleWifiScanResultAssembler::reset() {
  _scanId.reset();
  _total.reset();
  _chunks.clear();
  heldBytes_ = 0;
}

std::int64_t BleWifiScanResultAssembler::_parseRequiredInt(const ordered_json* value, const QString& key) {
  const std::optional<std::int64_t> parsed = integerOf(value);
  if (!parsed) throw FormatException(QStringLiteral("Invalid Wi-Fi scan chunk ") + key);
  return *parsed;
}

std::optional<BleWifiScanResult> BleWifiScanResultAssembler::addNotification(const QByteArray& bytes) {
  const ordered_json message = platform::decodeJson(bytes);
  if (!message.is_object()) throw FormatException("Wi-Fi scan notification is not an object");
  // A missing type becomes "null", so it ends in the unexpected-type exception below with a
  // readable text.
  const QString type = textOf(message, "type").value_or(QStringLiteral("null"));

  if (type == QLatin1String("wifi_scan_result")) {
    // A whole result supersedes any pieces still held, so a later piece starts a fresh collection.
    reset();
    return BleWifiScanResult::fromJson(message);
  }
  if (type != QLatin1String("wifi_scan_chunk")) {
    throw FormatException(QStringLiteral("Unexpected Wi-Fi scan notification type: ") + type);
  }

  const std::int64_t scanId = _parseRequiredInt(platform::findKey(message, "scan_id"), QStringLiteral("scan_id"));
  const std::int64_t seq = _parseRequiredInt(platform::findKey(message, "seq"), QStringLiteral("seq"));
  const std::int64_t total = _parseRequiredInt(platform::findKey(message, "total"), QStringLiteral("total"));
  const std::optional<QString> data = textOf(message, "data");
  // Sequence numbers count from zero: a total of 3 admits 0, 1 and 2. An empty data text is
  // accepted, a missing one is not. Up to here nothing stored has changed, so a piece refused by
  // these checks leaves the collection as it was.
  if (total < 1 || seq < 0 || seq >= total || !data) throw FormatException("Invalid Wi-Fi scan chunk envelope");
  if (total > kMaxPieces) {
    reset();
    throw FormatException(QStringLiteral("Wi-Fi scan chunk total exceeds %1").arg(kMaxPieces));
  }
  // The first piece also takes this branch, since an empty _scanId differs from any number. From
  // here on _scanId and _total are both set.
  if (scanId != _scanId) {
    reset();
    _scanId = scanId;
    _total = total;
  }
  // Pieces of one scan must agree on the total, or the completeness test below would mean nothing.
  // The pieces already held stay.
  if (total != _total) throw FormatException("Mismatched Wi-Fi scan chunk total");

  QByteArray piece = data->toUtf8();
  const auto held = _chunks.find(seq);
  // A repeated sequence number replaces its piece, so the old size is taken off first: with 100
  // bytes held, swapping a 40-byte piece for a 50-byte one gives 110, not 150.
  const std::int64_t replaced = held != _chunks.end() ? held->second.size() : 0;
  // Tested before the piece is stored, so the held text never grows past the limit; exceeding it
  // drops the whole collection.
  if (heldBytes_ - replaced + piece.size() > kMaxBytes) {
    reset();
    throw FormatException(QStringLiteral("Wi-Fi scan result exceeds %1 bytes").arg(kMaxBytes));
  }
  heldBytes_ += piece.size() - replaced;
  _chunks[seq] = std::move(piece);
  // The keys are distinct and lie in 0 to total − 1, so having as many entries as the total means
  // that no piece is missing, whatever order they arrived in.
  if (static_cast<std::int64_t>(_chunks.size()) < total) return std::nullopt;

  QByteArray joined;
  joined.reserve(heldBytes_);
  for (std::int64_t i = 0; i < total; ++i) joined += _chunks[i];
  // Clearing comes before the decode, so a payload that fails to parse leaves no finished
  // collection behind. The joined bytes are already a separate copy.
  reset();
  const ordered_json payload = platform::decodeJson(joined);
  if (!payload.is_object()) throw FormatException("Wi-Fi scan result payload is not an object");
  return BleWifiScanResult::fromJson(payload);
}

BleWifiDiagnostic BleWifiDiagnostic::fromNotification(const QByteArray& bytes) {
  const ordered_json value = platform::decodeJson(bytes);
  if (!value.is_object()) throw FormatException("BLE Wi-Fi diagnostic is not an object");
  if (textOf(value, "type") != QStringLiteral("wifi_diag")) throw FormatException("Invalid BLE Wi-Fi diagnostic type");
  BleWifiDiagnostic diagnostic;
  const ordered_json* ok = platform::findKey(value, "ok");
  // The type is tested before the value is read; the number 1 or the text "true" gives false.
  diagnostic.ok = ok != nullptr && ok->is_boolean() && ok->get<bool>();
  diagnostic.code = textOf(value, "code").value_or(QStringLiteral("unknown"));
  diagnostic.message = textOf(value, "message").value_or(QString());
  return diagnostic;
}

QString formatBleProvisioningFailure(const std::optional<BleWifiDiagnostic>& diagnostic) {
  if (diagnostic) {
    // A message of blanks alone falls through to the general text.
    const QString message = diagnostic->message.trimmed();
    if (!message.isEmpty()) return message;
  }
  return QStringLiteral("配网失败（密码错误、网络不可达或其他原因）");
}

}  // namespace core
