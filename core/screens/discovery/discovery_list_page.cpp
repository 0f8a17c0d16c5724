// The connection page's controller list (the search view's body): cards in their order, the
// quick-connect card, the empty states, favourites and the buttons' destinations.

#include "core/communication/controller_endpoint_policy.h"
#include "core/providers/arm_state_providers.h"
#include "core/screens/discovery/discovery_list_view.h"
#include "core/screens/discovery/discovery_page_parts.h"
#include "core/screens/discovery/discovery_screen.h"
#include "core/services/app/app_log_providers.h"
#include "core/services/app/app_log_service.h"
#include "core/services/discovery/manual_robot_discovery_service.h"
#include "core/services/discovery/robot_aliases_notifier.h"
#include "core/services/discovery/robot_quick_access_service.h"
#include "core/theme/lumaveril_theme.h"
#include "core/widgets/shell/diagnostic_snack_bar.h"
#include "core/widgets/lumaveril/lumaveril_spinner.h"
#include "core/widgets/lumaveril/lumaveril_toast.h"
#include "platform/async/detach.h"
#include "platform/providers/provider_scope.h"
#include "platform/text/text_form.h"

#include <QPointer>
#include <QScrollArea>
#include <QVBoxLayout>

namespace {

// The added and the removed notice are both shown under this one family.
const QString kFavoriteNoticeFamily = QStringLiteral("discovery.favorite-notice");

}  // namespace

// Builds a fresh snapshot on each call, so ranking done after a favourite or the last connection
// changes uses the new values. The values are matched by position: the remembered serial must stay
// ahead of the remembered controller id, since swapping them would make both comparisons fail.
DiscoveryListPreferences DiscoveryScreen::listPreferences() const {
  return DiscoveryListPreferences{_favoriteSerials, _lastConnectedSerial, _lastConnectedControllerId,
                                  mdns_->discoveryNoticeServiceKey()};
}

// A service whose attributes give no controller id is dropped before sorting. The view built from
// this list therefore shows its empty state even when services were found, if none of them carries
// an id.
std::vector<core::MdnsServiceRecord> DiscoveryScreen::_servicesInDisplayOrder() const {
  std::vector<core::MdnsServiceRecord> listed;
  for (const core::MdnsServiceRecord& service : mdns_->services()) {
    if (core::ControllerEndpointPolicy::controllerId(service.attributes)) listed.push_back(service);
  }
  return sortServicesForDisplay(std::move(listed), listPreferences());
}

// Searches the filtered and ranked list, so when several services fit, the one ranked highest is
// returned.
std::optional<LastConnectedMatch> DiscoveryScreen::_findLastConnectedMatch() const {
  return findLastConnectedMatch(_servicesInDisplayOrder(), listPreferences());
}

QString DiscoveryScreen::_describeDeviceConfig(const core::DeviceConfig& config) { return describeDeviceConfig(config); }

// Gathers what a card shows for one service: names, firmware texts, notices and one entry per arm.
// The quick-connect card and the ordinary cards both get their data here, so an arm carries the
// same title and connection state in both places.
DiscoveryControllerTile DiscoveryScreen::controllerTile(const core::MdnsServiceRecord& service,
                                                        const core::RobotNameMap& aliases) const {
  const DiscoveryListPreferences preferences = listPreferences();
  DiscoveryControllerTile tile;
  // Services from _servicesInDisplayOrder have an id; the empty string only covers a record passed
  // in from elsewhere.
  tile.controllerId = core::ControllerEndpointPolicy::controllerId(service.attributes).value_or(QString());
  tile.serviceKey = core::_getServiceKey(service);
  tile.ips = core::_getIpsFromService(service);
  tile.primaryIp = core::_getPrimaryIpFromService(service);
  tile.hostName = core::_getServiceDisplayName(service, tile.primaryIp);
  tile.firmwareVersion = core::_getServiceFirmwareVersion(service);
  tile.firmwareSummary =
      discoveryFirmwareSummary(tile.firmwareVersion, core::_getServiceOtaState(service), core::_isOtaCapable(service));
  tile.upgrading = _upgradingServiceKeys.count(tile.serviceKey) > 0;
  const core::ProductProvisioningStatus provisioning = core::serviceProvisioningStatus(service);
  // The notice doubles as the blocking flag: each arm below takes provisioningBlocks from whether
  // it is set.
  if (provisioning.blocksConnection()) tile.provisioningNotice = core::provisioningNotice(provisioning.reason);
  // An absent key never equals a service key, so without a newly provisioned service no tile is
  // marked.
  tile.newlyProvisioned = preferences.newlyProvisionedServiceKey == tile.serviceKey;
  for (const QString& serial : sortSerialsForDisplay(core::_getAvailableSerials(service), preferences)) {
    DiscoveryArmTile arm;
    arm.serial = serial;
    arm.remoteName = core::_getRemoteRobotDisplayName(service, serial);
    arm.displayName = core::resolveRobotDisplayName(acknowledgedNames_, aliases, arm.remoteName, serial);
    // When the resolved name is just the serial, the title puts the word for robot arm before it,
    // so the card doesn't show a bare number.
    arm.title = arm.displayName == serial ? QStringLiteral("机械臂 ") + serial : arm.displayName;
    arm.favorite = _isFavoriteSerial(serial);
    // A serial without a config falls back to a default DeviceConfig. Its summary then describes
    // those defaults, and the default slot is the one tested for occupancy below.
    const core::DeviceConfig config = deviceConfigs_.value(serial).value_or(core::DeviceConfig{});
    arm.configSummary = _describeDeviceConfig(config);
    arm.connect.provisioningBlocks = tile.provisioningNotice.has_value();
    arm.connect.connectedSlot = core::connectedSlotForSerial(connectedArms_, serial);
    const core::ArmConnection* holder = connectedArms_.find(config.armSlot);
    // The slot counts as occupied only when a different arm holds it. If arm A is connected in the
    // left slot and arm B is configured for left, B's tile gets occupiedSlot left, while A's own
    // tile gets none because the holder's serial is its own.
    if (holder != nullptr && holder->serial != serial) arm.connect.occupiedSlot = config.armSlot;
    tile.arms.push_back(std::move(arm));
  }
  return tile;
}

// The callbacks handed to the cards hold a QPointer instead of a bare this, so a click that
// arrives after the screen is destroyed does nothing. Callbacks return at once; the longer
// operations run as detached tasks, each with a label naming what was started.
DiscoveryListActions DiscoveryScreen::listActions() {
  QPointer<DiscoveryScreen> self(this);
  DiscoveryListActions actions;
  actions.connect = [self](const DiscoveryControllerTile& controller, const DiscoveryArmTile& arm) {
    if (!self) return;
    platform::detach(self->_connectToArmFromIps(controller.ips, arm.serial, controller.controllerId, arm.displayName,
                                                controller.hostName, arm.remoteName),
                     QStringLiteral("connection page connect"));
  };
  actions.rename = [self](const DiscoveryControllerTile& controller, const DiscoveryArmTile& arm) {
    if (!self) return;
    platform::detach(self->_renameRobotFromIps(arm.displayName, controller.hostName, controller.ips, arm.serial),
                     QStringLiteral("connection page rename"));
  };
  actions.configure = [self](const DiscoveryControllerTile& controller, const DiscoveryArmTile& arm) {
    if (self) {
      platform::detach(self->_showDeviceConfigDialog(arm.displayName, controller.primaryIp, arm.serial),
                       QStringLiteral("connection page device configuration"));
    }
  };
  actions.toggleFavorite = [self](const QString& serial) {
    if (self) platform::detach(self->_toggleFavoriteSerial(serial), QStringLiteral("connection page favourite"));
  };
  actions.upgradeFirmware = [self](const DiscoveryControllerTile& controller) {
    if (!self) return;
    // The tile holds display values only, so the live record is looked up again by its service
    // key. If the service has disappeared since the card was built, the click has no effect; the
    // return after the first match keeps one click from starting two upgrades.
    for (const core::MdnsServiceRecord& service : self->mdns_->services()) {
      if (core::_getServiceKey(service) == controller.serviceKey) {
        platform::detach(self->_startFirmwareUpgrade(service), QStringLiteral("connection page firmware upgrade"));
        return;
      }
    }
  };
  actions.isExpanded = [self](const QString& controllerId) {
    return self && self->expandedControllers_.count(controllerId) > 0;
  };
  // Expansion is kept on the screen by controller id rather than in the card, because cards are
  // built anew with the view. setState makes the change visible through isExpanded.
  actions.setExpanded = [self](const QString& controllerId, bool expanded) {
    if (!self) return;
    if (expanded) {
      self->expandedControllers_.insert(controllerId);
    } else {
      self->expandedControllers_.erase(controllerId);
    }
    self->setState();
  };
  return actions;
}

// Builds the body from one sorted copy of the services: a spinner while a search finds nothing, an
// empty state with two ways forward once no search runs, or the list. With scrollableBody the bare
// list is returned; otherwise it is wrapped in a scroll area of its own.
QWidget* DiscoveryScreen::_buildMdnsView(const core::RobotNameMap& aliases, bool scrollableBody) {
  const std::vector<core::MdnsServiceRecord> services = _servicesInDisplayOrder();
  const std::optional<QString>& notice = mdns_->discoveryNotice();
  if (services.empty()) {
    QPointer<DiscoveryScreen> self(this);
    if (mdns_->isMdnsSearching()) {
      // A current discovery notice replaces the default hint, here and in the other empty state.
      return buildDiscoveryFlowEmptyState(notice.value_or(QStringLiteral("正在局域网中查找可用机械臂")),
                                          new LumaverilSpinner(32, 2.6, lvTokens(this).textPrimary),
                                          QStringLiteral("正在搜索设备…"));
    }
    auto* search = new DiscoveryActionButton(DiscoveryActionButton::Style::filled, DiscoveryIcon::refresh,
                                             QStringLiteral("重新搜索"), [self] {
                                               if (self) self->refreshDiscovery();
                                             });
    search->setObjectName(QStringLiteral("discovery.search.empty"));
    auto* provision = new DiscoveryActionButton(DiscoveryActionButton::Style::outlined, DiscoveryIcon::wifi,
                                                QStringLiteral("新设备先去配网"), [self] {
                                                  if (self) {
                                                    platform::detach(self->_activateView(DiscoveryView::provisioning),
                                                                     QStringLiteral("connection page view"));
                                                  }
                                                });
    provision->setObjectName(QStringLiteral("discovery.provision.empty"));
    QWidget* symbol = buildDiscoveryIconWidget(DiscoveryIcon::wifiSearch, 48,
                                               [](const LumaverilThemeTokens& tokens) { return tokens.textMuted; });
    return buildDiscoveryFlowEmptyState(notice.value_or(QStringLiteral("请确认机械臂已开机并与本机同网")), symbol,
                                        QStringLiteral("未发现可连接的机械臂"), {search, provision});
  }

  auto* list = new QWidget;
  list->setObjectName(QStringLiteral("discovery.list"));
  auto* column = new QVBoxLayout(list);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(10);
  // However many endpoints are unreachable, they share a single banner, and their cards stay in
  // the list so that connecting can still be tried.
  const bool someUnreachable = std::any_of(services.begin(), services.end(), [&](const core::MdnsServiceRecord& s) {
    return mdns_->endpointHealth().statusFor(core::_getServiceKey(s)) == core::MdnsEndpointHealth::unreachable;
  });
  if (someUnreachable) column->addWidget(buildDiscoveryInfoBanner(false, QStringLiteral("控制端口暂未确认，可尝试连接或重新搜索")));
  // The flag is true when the notice belongs to a particular service, the same key that marks a
  // tile as newly provisioned.
  if (notice) column->addWidget(buildDiscoveryInfoBanner(mdns_->discoveryNoticeServiceKey().has_value(), *notice));
  const DiscoveryListActions actions = listActions();
  // Uses the list sorted above, as _findLastConnectedMatch would filter and sort it again. The
  // matched arm gets the quick-connect card at the top and still appears in its controller's card
  // below.
  if (const std::optional<LastConnectedMatch> match = findLastConnectedMatch(services, listPreferences())) {
    const DiscoveryControllerTile controller = controllerTile(match->service, aliases);
    for (const DiscoveryArmTile& arm : controller.arms) {
      if (arm.serial == match->serial) column->addWidget(buildDiscoveryQuickConnectCard(controller, arm, actions));
    }
  }
  for (const core::MdnsServiceRecord& service : services) {
    column->addWidget(buildDiscoveryControllerCard(controllerTile(service, aliases), actions));
  }
  // The stretch takes up spare height, so a short list stays at the top with its cards
  // unstretched.
  column->addStretch(1);
  if (scrollableBody) return list;
  return transparentScroll(QStringLiteral("discovery.list-scroll"), list);
}

// ---- favourites ----

bool DiscoveryScreen::_isFavoriteSerial(const QString& serial) const { return _favoriteSerials.count(serial) > 0; }

// Reads the stored favourites and last connection into the screen. The service and the shared
// result are copied into locals first, because the screen may be destroyed while the load is
// suspended; members are touched again only after self has been tested.
QCoro::Task<void> DiscoveryScreen::_loadQuickAccessState() {
  QPointer<DiscoveryScreen> self(this);
  const std::shared_ptr<const core::RobotQuickAccessService> service = quickAccess_;
  const std::shared_ptr<platform::SharedResult<void>> loaded = _quickAccessLoaded;
  QCoro::Task<core::RobotQuickAccessState> load = service->loadState();
  const core::RobotQuickAccessState state = co_await std::move(load);
  if (self && isMounted()) {
    _favoriteSerials = state.favoriteSerials;
    _lastConnectedSerial = state.lastConnectedSerial;
    _lastConnectedControllerId = state.lastConnectedControllerId;
    setState();
  }
  // Completed outside the mounted check, so waiters in quickAccessLoaded resume even when the
  // screen has gone in the meantime.
  loaded->complete();
}

// The local copy of the shared pointer keeps the result alive for the whole wait, even if the
// screen is destroyed during it.
QCoro::Task<void> DiscoveryScreen::quickAccessLoaded() const {
  const std::shared_ptr<platform::SharedResult<void>> loaded = _quickAccessLoaded;
  QCoro::Task<void> wait = loaded->wait();
  co_await std::move(wait);
}

QCoro::Task<void> DiscoveryScreen::_toggleFavoriteSerial(QString serial) {
  QPointer<DiscoveryScreen> self(this);
  // A click made before the record was read is not lost.
  co_await quickAccessLoaded();
  // The screen may have closed during the wait, so self is tested before any member is used, here
  // and after the save.
  if (!self || !isMounted()) co_return;
  // The target state is worked out after the load, against the stored favourites. If A is stored
  // and its star is clicked early, this gives false and A is removed; worked out before the wait,
  // the set would still lack A and the click would add it again.
  const bool favorite = !_isFavoriteSerial(serial);
  const QPointer<LumaverilToastHost> messenger = LumaverilToastHost::of(this);
  std::exception_ptr failure;
  try {
    QCoro::Task<void> set = _setFavoriteSerial(serial, favorite);
    co_await std::move(set);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // The star stays as chosen; the file keeps its last record.
    core::AppLogService::ErrorOptions log;
    log.error = core::AppLogError::of(failure);
    log.details = {{QStringLiteral("serial"), serial.toStdString()}};
    // Logging goes through the root container and not the screen, so a failed save is recorded
    // even after the page is closed. The toast needs the screen and its host to still exist.
    platform::rootContainer().read(core::appLogServiceProvider)->error(QStringLiteral("connection"), QStringLiteral("保存常用设备失败"), log);
    if (self && isMounted() && messenger) {
      LumaverilShowToastOptions options;
      options.messenger = messenger;
      showLumaverilToast(this, QStringLiteral("保存常用设备失败：") + platform::errorText(failure), LumaverilTone::danger,
                         options);
    }
    co_return;
  }
  if (!self || !isMounted() || !messenger) co_return;
  const QString text = favorite ? QStringLiteral("已加入常用设备") : QStringLiteral("已移出常用设备");
  LumaverilToastOptions notice;
  notice.tone = favorite ? LumaverilTone::success : LumaverilTone::neutral;
  notice.durationMs = 2000;
  showDiagnosticSnackBar(this, kFavoriteNoticeFamily, text, lumaverilToastNoticeBuilder(this, text, notice), messenger);
}

// Changes the set in memory and redraws before the save is awaited, so the star reacts at once.
// Inserting a serial already present or erasing an absent one leaves the set unchanged.
QCoro::Task<void> DiscoveryScreen::_setFavoriteSerial(QString serial, bool favorite) {
  std::set<QString> next = _favoriteSerials;
  if (favorite) {
    next.insert(serial);
  } else {
    next.erase(serial);
  }
  _favoriteSerials = std::move(next);
  setState();
  // The change is applied to the stored state handed to the callback, not written from
  // _favoriteSerials, so just this serial's choice is carried over. Serial and flag are captured
  // by value.
  co_await _saveQuickAccessState([serial, favorite](const core::RobotQuickAccessState& stored) {
    return stored.withFavorite(serial, favorite);
  });
}
