#pragma once

// The cards of the connection page's controller list: one card per controller (a single-arm card
// for a controller with exactly one arm, else an expandable card with one row per arm) and the
// quick-connect card of the arm connected last. The page works out what they show and hands in
// what their buttons do; the cards hold no state of their own.

#include "core/screens/discovery/discovery_list_rules.h"

#include <QString>
#include <QStringList>

#include <functional>
#include <optional>
#include <vector>

class QWidget;

// One arm of a controller, as its tile shows it.
struct DiscoveryArmTile {
  QString serial;
  QString displayName;  // resolveRobotDisplayName's result
  QString title;        // the display name, or "机械臂 " + serial when that is the serial
  std::optional<QString> remoteName;
  bool favorite = false;
  QString configSummary;  // describeDeviceConfig of the arm's configuration
  ArmConnectState connect;
};

// One controller record, as its card shows it.
struct DiscoveryControllerTile {
  QString controllerId;
  QString serviceKey;
  QStringList ips;  // in the order to try them
  std::optional<QString> primaryIp;
  QString hostName;          // the service name, else the primary address
  QString firmwareVersion;   // "未知" when not advertised
  QString firmwareSummary;   // the firmware line
  bool upgrading = false;    // its firmware upgrade is running
  std::optional<QString> provisioningNotice;  // set when provisioning blocks connecting
  bool newlyProvisioned = false;
  std::vector<DiscoveryArmTile> arms;  // in display order
};

// What the cards' buttons do.
struct DiscoveryListActions {
  std::function<void(const DiscoveryControllerTile&, const DiscoveryArmTile&)> connect;
  std::function<void(const DiscoveryControllerTile&, const DiscoveryArmTile&)> rename;
  std::function<void(const DiscoveryControllerTile&, const DiscoveryArmTile&)> configure;
  std::function<void(const QString& serial)> toggleFavorite;
  std::function<void(const DiscoveryControllerTile&)> upgradeFirmware;
  // Whether an expandable card is open, and the toggle of that (kept by the page across rebuilds).
  std::function<bool(const QString& controllerId)> isExpanded;
  std::function<void(const QString& controllerId, bool expanded)> setExpanded;
};

// The single-arm card ("discovery.single." + controller id) or the expandable card
// ("discovery.host." + controller id).
QWidget* buildDiscoveryControllerCard(const DiscoveryControllerTile& controller, const DiscoveryListActions& actions);
// The quick-connect card of `arm` of `controller` ("discovery.saved-card." + serial).
QWidget* buildDiscoveryQuickConnectCard(const DiscoveryControllerTile& controller, const DiscoveryArmTile& arm,
                                        const DiscoveryListActions& actions);
