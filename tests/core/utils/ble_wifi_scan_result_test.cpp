#include "core/utils/ble_wifi_scan_result.h"
#include "platform/text/errors.h"
#include "platform/text/json.h"

#include <gtest/gtest.h>

#include <vector>

using namespace core;

namespace {

// "ok [ssid signal security, ...]" plus " msg=<message>" when there is one.
QString describe(const BleWifiScanResult& result) {
  QStringList networks;
  for (const BleWifiNetwork& n : result.networks) {
    networks << n.ssid + u' ' + QString::number(n.signal) + u' ' + n.security;
  }
  QString text = (result.status == BleWifiScanStatus::ok ? QStringLiteral("ok [") : QStringLiteral("error [")) +
                 networks.join(QStringLiteral(", ")) + u']';
  if (result.message) text += QStringLiteral(" msg=") + *result.message;
  return text;
}

// One piece of a scan's result text.
QByteArray chunk(qint64 scanId, qint64 seq, qint64 total, const QByteArray& data) {
  platform::ordered_json piece = {{"type", "wifi_scan_chunk"}, {"scan_id", scanId}, {"seq", seq}, {"total", total},
                                  {"data", data.toStdString()}};
  return QByteArray::fromStdString(piece.dump());
}

const QByteArray kPayload =
    R"({"status":"ok","networks":[{"ssid":"lab","signal":71,"security":"WPA2"},{"ssid":"guest"}]})";

// Each row: the notifications in order and what the last one gives: "pending", the result, or the
// format error. Every notification before the last must leave the assembler pending.
TEST(BleWifiScanResultAssemblerTest, Table) {
  const QByteArray a = kPayload.left(30), b = kPayload.mid(30, 40), c = kPayload.mid(70);
  const QByteArray big(40000, 'x');
  struct Case {
    const char* name;
    std::vector<QByteArray> notifications;
    QString outcome;
  } cases[] = {
      {"whole result",
       {R"({"type":"wifi_scan_result","status":"ok","networks":[{"ssid":"a","signal":55,"security":"WPA2","channel":6},)"
        R"({"ssid":"","signal":3},"x",{"ssid":"b","signal":"40"},{"ssid":"c","signal":55.0},{"ssid":7,"security":null}],"message":null})"},
       "ok [a 55 WPA2, b 40 --, c 0 --, 7 0 --]"},
      {"not ok with a message", {R"({"type":"wifi_scan_result","status":"busy","networks":{},"message":"radio off"})"},
       "error [] msg=radio off"},
      {"no status", {R"({"type":"wifi_scan_result"})"}, "error []"},
      {"pieces in order", {chunk(1, 0, 3, a), chunk(1, 1, 3, b), chunk(1, 2, 3, c)}, "ok [lab 71 WPA2, guest 0 --]"},
      {"pieces out of order", {chunk(1, 2, 3, c), chunk(1, 0, 3, a), chunk(1, 1, 3, b)}, "ok [lab 71 WPA2, guest 0 --]"},
      {"first piece alone", {chunk(1, 0, 3, a)}, "pending"},
      {"a repeated seq replaces the piece", {chunk(1, 0, 2, "junk"), chunk(1, 0, 2, kPayload.left(40)), chunk(1, 1, 2, kPayload.mid(40))},
       "ok [lab 71 WPA2, guest 0 --]"},
      {"a new scan id drops the old pieces", {chunk(1, 0, 2, "junk"), chunk(2, 1, 2, kPayload.mid(40)), chunk(2, 0, 2, kPayload.left(40))},
       "ok [lab 71 WPA2, guest 0 --]"},
      {"numbers as decimal text",
       {R"({"type":"wifi_scan_chunk","scan_id":"7","seq":" 0 ","total":"1","data":"{\"status\":\"ok\"}"})"}, "ok []"},
      {"total 0", {chunk(1, 0, 0, "x")}, "Invalid Wi-Fi scan chunk envelope"},
      {"negative seq", {chunk(1, -1, 2, "x")}, "Invalid Wi-Fi scan chunk envelope"},
      {"seq equal to total", {chunk(1, 2, 2, "x")}, "Invalid Wi-Fi scan chunk envelope"},
      {"no data", {R"({"type":"wifi_scan_chunk","scan_id":1,"seq":0,"total":1})"}, "Invalid Wi-Fi scan chunk envelope"},
      {"null data", {R"({"type":"wifi_scan_chunk","scan_id":1,"seq":0,"total":1,"data":null})"}, "Invalid Wi-Fi scan chunk envelope"},
      {"scan id not a number", {R"({"type":"wifi_scan_chunk","scan_id":"7a","seq":0,"total":1,"data":""})"},
       "Invalid Wi-Fi scan chunk scan_id"},
      {"seq missing", {R"({"type":"wifi_scan_chunk","scan_id":1,"total":1,"data":""})"}, "Invalid Wi-Fi scan chunk seq"},
      {"total a float", {R"({"type":"wifi_scan_chunk","scan_id":1,"seq":0,"total":1.0,"data":""})"}, "Invalid Wi-Fi scan chunk total"},
      {"a changed total", {chunk(1, 0, 2, "x"), chunk(1, 1, 3, "y")}, "Mismatched Wi-Fi scan chunk total"},
      {"payload not an object", {chunk(1, 1, 2, "2]"), chunk(1, 0, 2, "[1,")}, "Wi-Fi scan result payload is not an object"},
      {"notification not an object", {"[1]"}, "Wi-Fi scan notification is not an object"},
      {"another type", {R"({"type":"hello"})"}, "Unexpected Wi-Fi scan notification type: hello"},
      {"no type", {R"({})"}, "Unexpected Wi-Fi scan notification type: null"},
      {"256 pieces is the most", {chunk(1, 0, 256, "x")}, "pending"},
      {"more than 256 pieces", {chunk(1, 0, 257, "x")}, "Wi-Fi scan chunk total exceeds 256"},
      {"more than 64 KiB of pieces", {chunk(1, 0, 3, big), chunk(1, 1, 3, big)}, "Wi-Fi scan result exceeds 65536 bytes"},
      {"a replaced piece counts once", {chunk(1, 0, 3, big), chunk(1, 0, 3, big), chunk(1, 1, 3, QByteArray(25000, 'y'))},
       "pending"},
  };
  for (const Case& row : cases) {
    BleWifiScanResultAssembler assembler;
    QString outcome;
    for (std::size_t i = 0; i < row.notifications.size(); ++i) {
      try {
        const std::optional<BleWifiScanResult> result = assembler.addNotification(row.notifications[i]);
        outcome = result ? describe(*result) : QStringLiteral("pending");
      } catch (const platform::FormatException& e) {
        outcome = QString::fromUtf8(e.what());
      }
      if (i + 1 < row.notifications.size()) ASSERT_EQ(outcome, QStringLiteral("pending")) << row.name << " at " << i;
    }
    EXPECT_EQ(outcome, row.outcome) << row.name;
  }
}

// A result frees the assembler: the next scan starts from nothing.
TEST(BleWifiScanResultAssemblerTest, StartsAfreshAfterAResult) {
  BleWifiScanResultAssembler assembler;
  EXPECT_FALSE(assembler.addNotification(chunk(4, 0, 2, kPayload.left(10))));
  EXPECT_TRUE(assembler.addNotification(chunk(4, 1, 2, kPayload.mid(10))));
  EXPECT_EQ(assembler.heldPieces(), 0);
  EXPECT_FALSE(assembler.addNotification(chunk(4, 1, 2, kPayload.mid(10))));
  EXPECT_EQ(assembler.heldPieces(), 1);
  EXPECT_TRUE(assembler.addNotification(R"({"type":"wifi_scan_result","status":"ok"})"));
  EXPECT_EQ(assembler.heldPieces(), 0);
}

TEST(BleWifiDiagnosticTest, Table) {
  struct Case {
    QByteArray value;
    QString outcome;  // "ok|code|message", or the format error
  } cases[] = {
      {R"({"type":"wifi_diag","ok":true,"code":"joined","message":"已连接"})", "true|joined|已连接"},
      {R"({"type":"wifi_diag","ok":"true"})", "false|unknown|"},
      {R"({"type":"wifi_diag","ok":false,"code":12,"message":" 密码错误 ","phase":"auth"})", "false|12| 密码错误 "},
      {R"({"type":"wifi_diag","ok":1,"code":null,"message":null})", "false|unknown|"},
      {R"([{"type":"wifi_diag"}])", "BLE Wi-Fi diagnostic is not an object"},
      {R"({"type":"wifi_scan_result"})", "Invalid BLE Wi-Fi diagnostic type"},
      {R"({"ok":false})", "Invalid BLE Wi-Fi diagnostic type"},
  };
  for (const Case& row : cases) {
    QString outcome;
    try {
      const BleWifiDiagnostic d = BleWifiDiagnostic::fromNotification(row.value);
      outcome = (d.ok ? QStringLiteral("true|") : QStringLiteral("false|")) + d.code + u'|' + d.message;
    } catch (const platform::FormatException& e) {
      outcome = QString::fromUtf8(e.what());
    }
    EXPECT_EQ(outcome, row.outcome) << row.value.toStdString();
  }
  EXPECT_THROW(BleWifiDiagnostic::fromNotification("not json"), platform::FormatException);
  EXPECT_THROW(BleWifiDiagnostic::fromNotification("\xff\xfe"), platform::FormatException);
}

TEST(BleWifiDiagnosticTest, FailureText) {
  const QString fallback = QStringLiteral("配网失败（密码错误、网络不可达或其他原因）");
  EXPECT_EQ(formatBleProvisioningFailure(std::nullopt), fallback);
  EXPECT_EQ(formatBleProvisioningFailure(BleWifiDiagnostic{false, "x", "  \n "}), fallback);
  EXPECT_EQ(formatBleProvisioningFailure(BleWifiDiagnostic{false, "x", " 无法连接到该网络 \n"}), QStringLiteral("无法连接到该网络"));
  EXPECT_EQ(bleWifiScanStatusText(BleWifiScanStatus::error), QStringLiteral("BleWifiScanStatus.error"));
}

}  // namespace
