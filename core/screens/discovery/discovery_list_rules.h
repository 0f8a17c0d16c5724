#pragma once

// The rules of the connection page's controller list, without widgets: the order of controller
// cards and of the arms in a card, the quick-connect match, and the texts of lines, labels and
// the device-configuration summary.

#include "core/models/arm_enums.h"
#include "core/services/discovery/mdns_service_record.h"

#include <QString>
#include <QStringList>

#include <optional>
#include <set>
#include <vector>

namespace core {
struct DeviceConfig;
}

// What the order and the quick-connect card go by: the favourites, the arm connected last and
// the controller that the provisioning flow found.
struct DiscoveryListPreferences {
  std::set<QString> favoriteSerials;
  std::optional<QString> lastConnectedSerial;
  std::optional<QString> lastConnectedControllerId;
  std::optional<QString> newlyProvisionedServiceKey;
};

// 10 per advertised serial that is a favourite, 100 when it advertises the arm connected last
// under the same controller id, 50 when it is the newly provisioned controller.
int discoveryServiceScore(const core::MdnsServiceRecord& service, const DiscoveryListPreferences& preferences);
// The records by falling score; equal scores keep their order.
std::vector<core::MdnsServiceRecord> sortServicesForDisplay(std::vector<core::MdnsServiceRecord> services,
                                                            const DiscoveryListPreferences& preferences);
// The serials by falling score (100 the arm connected last, 10 a favourite), then by text.
QStringList sortSerialsForDisplay(QStringList serials, const DiscoveryListPreferences& preferences);

struct LastConnectedMatch {
  core::MdnsServiceRecord service;
  QString serial;
};
// The first record (in the given order) of the last controller that advertises the arm
// connected last; none unless both are known.
std::optional<LastConnectedMatch> findLastConnectedMatch(const std::vector<core::MdnsServiceRecord>& services,
                                                         const DiscoveryListPreferences& preferences);

// "a / b", or "无可用 IP".
QString discoveryIpLabel(const QStringList& ips);
// "IP: 网络未就绪", "IP: a", or "可用 IP: a / b".
QString discoveryIpSummary(const QStringList& ips);
// "固件: " + version, with " | OTA: " + the state's label while an OTA-capable controller is
// neither idle nor done.
QString discoveryFirmwareSummary(const QString& version, const QString& otaState, bool otaCapable);
// "上次连接 · " + where + " · 固件 " + version ("未知" when blank).
QString quickConnectHistoryLine(const QStringList& ips, const QString& hostName, const std::optional<QString>& version);
// The summary of an arm's configuration: model, slot, mount, end effector, gripper strength,
// camera, developer mode, joined by " · ".
QString describeDeviceConfig(const core::DeviceConfig& config);
// "左臂" / "右臂".
QString armSlotLabel(core::ArmSlot slot);

// What an arm's connect button depends on.
struct ArmConnectState {
  bool provisioningBlocks = false;
  std::optional<core::ArmSlot> connectedSlot;  // the slot this arm is connected in
  std::optional<core::ArmSlot> occupiedSlot;   // its configured slot, held by another arm
};
// The single-arm card's label: blocked, occupied, "连接机械臂", connected (in this order).
QString singleArmConnectLabel(const ArmConnectState& state);
// The arm row's label: connected, occupied, blocked, "连接" (in this order).
QString armRowConnectLabel(const ArmConnectState& state);
// Whether an arm can be connected: an address, not blocked, not connected, slot free.
bool canConnectArm(const ArmConnectState& state, bool hasAddress);
