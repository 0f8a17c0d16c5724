#pragma once

// The connection page, the shell's first tab: finding arm controllers (mDNS search, later the BLE
// provisioning of a new arm) and connecting one. This is the page's frame: its life cycle, the two
// task views and the switching between them, the refresh the shell calls, the wide and narrow
// layouts and the blocks the views share. The mDNS search itself is MdnsDiscoveryService; the
// page owns it and redraws from its state.
//
// The page redraws as a whole: every state change asks for one rebuild on the next turn of the
// event loop (several changes in one turn give one rebuild); scroll positions are kept.

#include "core/models/arm_connection.h"
#include "core/models/arm_session_status.h"
#include "core/providers/ordered_map.h"
#include "core/services/discovery/manual_robot_discovery_service.h"
#include "core/providers/arm_state_providers.h"
#include "core/providers/robot_device_config_provider.h"
#include "core/screens/discovery/discovery_list_view.h"
#include "core/services/discovery/robot_alias_service.h"
#include "core/services/discovery/mdns_discovery_service.h"
#include "core/services/discovery/robot_aliases_notifier.h"
#include "core/services/discovery/robot_quick_access_state.h"
#include "core/services/discovery/single_arm_setup_service.h"
#include "core/widgets/shell/connecting_dialog.h"
#include "core/widgets/shell/control_app_shell.h"
#include "platform/async/shared_result.h"

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>

#include "platform/text/json_fwd.h"

namespace platform {
class ProviderListener;
}
namespace core {
class DiscoveryBleProvisioning;
class RobotQuickAccessService;
class UrdfTransferService;
class FirmwareOtaService;
struct DeviceOtaStatus;
struct ProductProfile;
}

// The named arguments of a connect attempt.
struct ArmConnectOptions {
  bool connectingDialogAlreadyShown = false;
  std::optional<QString> hostDisplayName;
  std::optional<QString> remoteDisplayName;
};

// The page's two task views, in this order.
enum class DiscoveryView { searching, provisioning };
// "_DiscoveryView." followed by the value's name.
QString discoveryViewText(DiscoveryView view);

class DiscoveryScreen : public ConnectionPageState {
  Q_OBJECT

 public:
  // Attaches itself to `key`; `onConnected` runs once an arm is connected. The browser factory
  // comes from mdnsBrowserFactoryProvider.
  DiscoveryScreen(std::shared_ptr<ConnectionPageKey> key, bool showDebugEntry, std::function<void()> onConnected,
                  QWidget* parent = nullptr);
  ~DiscoveryScreen() override;

  // Restarts the search of the current view without waiting for it.
  void refreshDiscovery() override;
  int refreshCount() const { return refreshCount_; }

  // Shows `view` and restarts its search (also when it is the view already shown).
  QCoro::Task<void> _activateView(DiscoveryView view);
  DiscoveryView currentView() const { return _currentView; }

  // The connect flow's last step: tells the shell that an arm is connected.
  void armConnected();
  // A running connection attempt registers how to cancel it; the page's dispose calls it.
  // Returns the handle that removes it again.
  int addConnectionCanceller(std::function<void()> cancel);
  void removeConnectionCanceller(int handle);

  // The connecting dialog (one at a time; a late close never closes a newer one): opens it, or
  // only changes the text of the one open; changes the text while one is open; closes the one
  // this page opened last.
  void _showConnectingDialog(const QString& displayName, const QString& serial,
                             const QString& progressMessage = ConnectingDialog::kDefaultProgress);
  void _updateConnectingDialogMessage(const QString& text);
  void _dismissConnectingDialog();
  ConnectingDialog& connectingDialog() { return *connectingDialog_; }
  // The user's choice of the arm's model and mount; none when cancelled.
  QCoro::Task<std::optional<core::ArmSetupConfiguration>> _chooseSingleArmSetup(QString serial);
  // The model transfer of one connect attempt, with the options in force.
  std::shared_ptr<core::UrdfTransferService> createUrdfTransferService() const;
  // Records the arm connected last and saves the quick-access record; a failed save reaches the
  // caller.
  QCoro::Task<void> _markLastConnected(QString serial, QString controllerId);
  // Applies `change` to the record the file holds now, writes it and shows what was written (a
  // favourite another writer added included); a failed save reaches the caller.
  QCoro::Task<void> _saveQuickAccessState(
      std::function<core::RobotQuickAccessState(const core::RobotQuickAccessState&)> change);
  const std::optional<QString>& lastConnectedSerial() const { return _lastConnectedSerial; }

  // The connect flow: takes one arm of the controller at `ip` to an operational session and
  // makes it a connected arm (providers, heartbeat, success notice, onConnected). Completes when
  // the attempt has ended (connected, refused, failed or cancelled); it reports its own
  // failures, and fails only when reporting a failure fails (after its clean-up).
  QCoro::Task<void> _connectToArm(QString ip, QString serial, QString controllerId, std::optional<QString> displayName,
                                  ArmConnectOptions options = {});
  // The connect entry of the list: shows the connecting dialog, probes the controller's newest
  // addresses (once more when they changed meanwhile) and connects through the address that
  // answered. Probe failures are shown here; other errors reach the caller.
  QCoro::Task<void> _connectToArmFromIps(QStringList ips, QString serial, QString controllerId,
                                         std::optional<QString> displayName, std::optional<QString> hostDisplayName,
                                         std::optional<QString> remoteDisplayName);
  // The ordered addresses of the first listed record of the controller that has any, else a copy
  // of `fallbackIps`.
  QStringList _latestControllerIps(const QString& controllerId, const QStringList& fallbackIps) const;
  // Whether any arm is connected (status text, selected robot, link, connected arms, links by slot).
  bool _hasActiveRobotConnection() const;

  // The firmware upgrade of the controller of `service` (the list's firmware button): the
  // refusals, the confirmation, the run behind its progress dialog and its result or failure
  // dialog. Completes when the run has ended; never fails. The package never outlives the run.
  QCoro::Task<void> _startFirmwareUpgrade(core::MdnsServiceRecord service);
  // The record's "ota_http_port" read as an integer; 8890 without one.
  static int _getOtaHttpPort(const core::MdnsServiceRecord& service);
  // True when the operator confirms; false on "取消", the barrier or a close from outside (the
  // route handed to `opened` once the question is built).
  QCoro::Task<bool> _showFirmwareUpgradeConfirmDialog(QString currentVersion, QString targetVersion, bool migration,
                                                      qint64 size, QStringList releaseNotes,
                                                      std::function<void(LumaverilDialogRoute&)> opened = {});
  QCoro::Task<void> _showFirmwareResultDialog(core::DeviceOtaStatus status);
  // Service keys of the controllers whose upgrade runs (their firmware buttons are disabled).
  const std::set<QString>& upgradingServiceKeys() const { return _upgradingServiceKeys; }
  // Makes the connected arm of `slot` the active one; nothing when the slot has no connection or
  // no link.
  void _activateConnectedArm(core::ArmSlot slot);
  // The "手动输入 IP" card and its dialog: read the arm at a typed address, edit its device
  // configuration, connect it through the connect flow. The dialog completes when it has closed.
  QWidget* _buildManualIpCard(const core::RobotNameMap& aliases);
  QCoro::Task<void> _showManualIpConnectDialog(core::RobotNameMap aliases);
  // The device-configuration dialog of the arm `serial` (`ip` its controller's address when one is
  // known); completes when the dialog has closed. A save that reconnects the arm goes on after.
  QCoro::Task<void> _showDeviceConfigDialog(QString displayName, std::optional<QString> ip, QString serial);
  static std::optional<core::ProductProfile> _profileFromArmsList(const platform::ordered_json& message);
  // The page's probe service (2 attempts per address, 250 ms apart).
  const core::ManualRobotDiscoveryService& manualDiscovery() const { return manualDiscovery_; }
  const std::optional<QString>& lastConnectedControllerId() const { return _lastConnectedControllerId; }

  // Naming an arm from its tile: chooses the address to sync through, asks for the name, gives it
  // to the controller and keeps it on this computer; every outcome is a toast.
  QCoro::Task<void> _renameRobotFromIps(QString displayName, QString hostName, QStringList ips, QString serial);
  QCoro::Task<std::optional<QString>> _selectIpForRename(QString hostName, QStringList ips, QString serial);
  // None without an address, the only one at once, else the user's pick (none when cancelled).
  QCoro::Task<std::optional<QString>> _selectIpForAction(QStringList ips, QString message, QString title);
  QCoro::Task<void> _renameRobot(QString displayName, QString ip, QString serial);
  // Keeps the name on this computer; false (with a danger toast) when that failed.
  QCoro::Task<bool> _persistRobotAlias(QString name, QString serial, bool remoteAcknowledged = false);

  // The search view's body: banners, the quick-connect card and one card per controller in
  // display order, or the empty state.
  QWidget* _buildMdnsView(const core::RobotNameMap& aliases, bool scrollableBody);
  // The listed records that have a controller id, by falling score (stable).
  std::vector<core::MdnsServiceRecord> _servicesInDisplayOrder() const;
  std::optional<LastConnectedMatch> _findLastConnectedMatch() const;
  static QString _describeDeviceConfig(const core::DeviceConfig& config);

  // Favourites and the arm connected last, read once when the page starts.
  QCoro::Task<void> _loadQuickAccessState();
  QCoro::Task<void> quickAccessLoaded() const;
  // Waits for the record, flips the favourite, saves and tells the outcome in a toast (a failed
  // save is logged and shown; the star stays).
  QCoro::Task<void> _toggleFavoriteSerial(QString serial);
  // Sets the favourite and saves the whole record; fails with the save's error.
  QCoro::Task<void> _setFavoriteSerial(QString serial, bool favorite);
  bool _isFavoriteSerial(const QString& serial) const;
  const std::set<QString>& favoriteSerials() const { return _favoriteSerials; }


  core::MdnsDiscoveryService& mdns() { return *mdns_; }
  // The provisioning view's BLE scan and provisioning.
  core::DiscoveryBleProvisioning& ble() { return *ble_; }
  bool isDisposed() const { return _isDisposed; }
  bool isBleScanning() const;
  // The width the layout is chosen by (the page without its insets and side margins, at most
  // 1280), and whether that gives the two-column layout (at least 900).
  int layoutWidth() const;
  bool isWideLayout() const { return layoutWidth() >= kWideLayoutWidth; }
  int buildCount() const { return buildCount_; }

  static constexpr int kWideLayoutWidth = 900;
  static constexpr int kMaxContentWidth = 1280;

  // The page's dispose (also run by the destructor): cancels running connections, ends the
  // searches and releases what the page holds. Nothing of the page is rebuilt afterwards.
  void dispose();

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void safeAreaChanged() override;

 private:
  QCoro::Task<void> _syncCurrentView();
  QCoro::Task<void> _startBleScan();
  QCoro::Task<void> _stopBleScan();
  bool isMounted() const { return !_isDisposed; }
  void setState();
  void build();
  QWidget* _buildCurrentView(bool includeManualCard, QWidget* headerTrailing, bool scrollableBody);
  QWidget* _buildTaskSwitcher();
  DiscoveryListPreferences listPreferences() const;
  DiscoveryControllerTile controllerTile(const core::MdnsServiceRecord& service, const core::RobotNameMap& aliases) const;
  DiscoveryListActions listActions();
  QWidget* buildSideColumn();
  QWidget* _buildConnectedResourcesPanel();
  QWidget* _buildConnectedArmChip(bool isActive, const std::optional<core::ArmConnection>& connection,
                                  const std::optional<core::ArmSessionStatus>& status, core::ArmSlot slot);
  static QCoro::Task<void> runArmConnect(QPointer<DiscoveryScreen> page, QString ip, QString serial,
                                         QString controllerId, std::optional<QString> displayName,
                                         ArmConnectOptions options);

  std::shared_ptr<ConnectionPageKey> key_;
  std::function<void()> onConnected_;
  bool _isDisposed = false;
  std::map<int, std::function<void()>> _activeConnectionCancellers;
  int nextCancellerHandle_ = 0;
  DiscoveryView _currentView = DiscoveryView::searching;
  std::unique_ptr<core::MdnsDiscoveryService> mdns_;
  core::DiscoveryBleProvisioning* ble_ = nullptr;
  core::OrderedMap<QString, QString> aliases_;
  bool anyArmConnected_ = false;
  platform::ProviderListener* providers_ = nullptr;
  QWidget* content_ = nullptr;
  bool rebuildScheduled_ = false;
  bool builtWide_ = false;
  int buildCount_ = 0;
  int refreshCount_ = 0;
  ConnectingDialog* connectingDialog_ = nullptr;
  std::shared_ptr<const core::RobotQuickAccessService> quickAccess_;
  std::optional<QString> _lastConnectedSerial;
  std::optional<QString> _lastConnectedControllerId;
  std::set<QString> _favoriteSerials;
  core::ManualRobotDiscoveryService manualDiscovery_;
  std::shared_ptr<platform::SharedResult<void>> _quickAccessLoaded = std::make_shared<platform::SharedResult<void>>();
  // Controllers whose firmware upgrade runs (their firmware buttons are disabled).
  std::set<QString> _upgradingServiceKeys;
  // Expandable controller cards the user opened, by controller id.
  std::set<QString> expandedControllers_;
  core::RobotNameMap acknowledgedNames_;
  core::DeviceConfigMap deviceConfigs_;
  core::BySlot<core::ArmConnection> connectedArms_;
  static std::shared_ptr<core::FirmwareOtaService> createFirmwareOtaService();
  static QCoro::Task<void> runFirmwareUpgrade(QPointer<DiscoveryScreen> page,
                                              std::shared_ptr<core::FirmwareOtaService> ota,
                                              core::MdnsServiceRecord service, QString ip, int port);
  std::shared_ptr<core::FirmwareOtaService> firmwareOta_;  // made with the page, disposed with it
};

// The page's state as the rest of the connection flow names it.
using DiscoveryScreenState = DiscoveryScreen;
