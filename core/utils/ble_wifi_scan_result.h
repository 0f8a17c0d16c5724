#pragma once

// What a controller in provisioning mode sends over BLE: the Wi-Fi networks it sees (one result
// notification, or the result's JSON text cut into numbered pieces), and the diagnostics of a
// provisioning attempt.

#include "platform/text/json_fwd.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

namespace core {

enum class BleWifiScanStatus { ok, error };
// "BleWifiScanStatus." followed by the value's name.
QString bleWifiScanStatusText(BleWifiScanStatus status);

// One network the controller sees; the signal is a percentage.
struct BleWifiNetwork {
  QString ssid;
  std::int64_t signal = 0;
  QString security = QStringLiteral("--");

  // "ssid" (text form, empty when missing), "signal" (an integer or a decimal text, else 0),
  // "security" (text form, "--" when missing); other keys are ignored.
  static BleWifiNetwork fromJson(const platform::ordered_json& object);
  bool operator==(const BleWifiNetwork&) const = default;
};

struct BleWifiScanResult {
  BleWifiScanStatus status = BleWifiScanStatus::error;
  std::vector<BleWifiNetwork> networks;
  std::optional<QString> message;

  // ok exactly when the text form of "status" is "ok"; the object elements of "networks" with a
  // non-empty SSID (none when it is not a list); "message" in text form, none when missing.
  static BleWifiScanResult fromJson(const platform::ordered_json& object);
  bool operator==(const BleWifiScanResult&) const = default;
};

// Collects the notifications of one device scan. A whole result resets and answers at once; the
// pieces of one scan id are held until all of them are there, then joined in order and read. A
// piece of a new scan id drops the pieces held. Everything malformed fails with
// platform::FormatException; a scan may hold at most kMaxPieces pieces and kMaxBytes bytes of
// piece text (UTF-8).
class BleWifiScanResultAssembler {
 public:
  static constexpr std::int64_t kMaxPieces = 256;
  static constexpr std::int64_t kMaxBytes = 64 * 1024;

  // The complete result, or none while pieces are missing.
  std::optional<BleWifiScanResult> addNotification(const QByteArray& bytes);
  void reset();
  // An integer, or a text holding a decimal integer; else FormatException
  // "Invalid Wi-Fi scan chunk " + key.
  static std::int64_t _parseRequiredInt(const platform::ordered_json* value, const QString& key);

  int heldPieces() const { return static_cast<int>(_chunks.size()); }

 private:
  std::optional<std::int64_t> _scanId;
  std::optional<std::int64_t> _total;
  std::map<std::int64_t, QByteArray> _chunks;  // UTF-8 of each piece, by sequence number
  std::int64_t heldBytes_ = 0;
};

// A diagnostics notification of a provisioning attempt ({"type": "wifi_diag", ...}).
struct BleWifiDiagnostic {
  bool ok = false;
  QString code;
  QString message;

  // Fails with FormatException "BLE Wi-Fi diagnostic is not an object" or "Invalid BLE Wi-Fi
  // diagnostic type". ok only for JSON true; code "unknown" and message empty when missing.
  static BleWifiDiagnostic fromNotification(const QByteArray& bytes);
};

// The user text of a failed provisioning: the diagnostic's message trimmed when there is one and
// it is not empty, else "配网失败（密码错误、网络不可达或其他原因）".
QString formatBleProvisioningFailure(const std::optional<BleWifiDiagnostic>& diagnostic);

}  // namespace core
