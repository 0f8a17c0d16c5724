/*
 * Builds the connection page, switches it between network search and Bluetooth provisioning, and
 * rebuilds its widgets whenever its data changes. The search service, the provisioning object and
 * the provider subscriptions report back through callbacks that end in setState(), which queues
 * one build(); build() then recreates the content from the page's fields. Switching views and
 * refreshing both pass through refreshDiscovery(), which starts the search belonging to the
 * current view. Disposal sets a flag that these paths check, so work finishing late neither starts
 * a search nor redraws the page.
 */
#include "core/screens/discovery/discovery_screen.h"

#include "core/providers/arm_state_providers.h"
#include "core/screens/discovery/discovery_ble.h"
#include "core/screens/discovery/discovery_page_parts.h"
#include "core/services/maintenance/firmware_ota_service.h"
#include "core/services/discovery/robot_aliases_notifier.h"
#include "core/services/discovery/robot_quick_access_service.h"
#include "core/services/discovery/urdf_transfer_service.h"
#include "core/widgets/device/single_arm_setup_dialog.h"
#include "core/theme/lumaveril_theme.h"
#include "core/widgets/lumaveril/lumaveril_glass_surface.h"
#include "core/widgets/lumaveril/lumaveril_section_label.h"
#include "platform/async/detach.h"
#include "platform/providers/provider_listener.h"
#include "platform/providers/provider_scope.h"

#include <QHBoxLayout>
#include <QMetaObject>
#include <QPointer>
#include <QResizeEvent>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>

namespace {

// Side, top and bottom margins of the page's content.
constexpr int kSideMargin = 20;
constexpr int kTopMargin = 10;
constexpr int kBottomMargin = 96;

// Wraps content in a padded glass surface of the clean-card tier. The key becomes the object name,
// which is how the finished card can be looked up.
QWidget* cleanCard(QWidget* content, const QString& key) {
  LumaverilGlassSurfaceOptions options;
  options.tier = LumaverilSurfaceTier::cleanCard;
  options.padding = QMargins(18, 16, 18, 16);
  auto* card = new LumaverilGlassSurface(content, options);
  card->setObjectName(key);
  return card;
}

}  // namespace

// The text is attached to the flow section as its discoveryView property, so the shown view can be
// read from the widget tree. A value other than searching gives the provisioning text.
QString discoveryViewText(DiscoveryView view) {
  return view == DiscoveryView::searching ? QStringLiteral("_DiscoveryView.searching")
                                          : QStringLiteral("_DiscoveryView.provisioning");
}

// Wires up the services before the first build(), because building reads the search and
// provisioning state. The search service must exist before the provisioning object, which receives
// a raw pointer to it. The debug-entry argument is accepted but unused.
DiscoveryScreen::DiscoveryScreen(std::shared_ptr<ConnectionPageKey> key, bool /*showDebugEntry*/,
                                 std::function<void()> onConnected, QWidget* parent)
    : ConnectionPageState(parent), key_(std::move(key)), onConnected_(std::move(onConnected)) {
  setObjectName(QStringLiteral("discovery.page"));
  if (key_) key_->attach(this);
  auto* root = new QVBoxLayout(this);
  root->setContentsMargins(0, 0, 0, 0);

  // The hooks hold a guarded pointer instead of the page itself: it turns null when the page is
  // destroyed, so a hook called late does nothing or reports the page as unmounted.
  QPointer<DiscoveryScreen> self(this);
  core::MdnsDiscoveryService::Hooks hooks;
  hooks.isMounted = [self] { return self && self->isMounted(); };
  hooks.rebuild = [self] {
    if (self) self->setState();
  };
  hooks.stopBleScan = [self]() -> QCoro::Task<void> {
    if (self) co_await self->_stopBleScan();
  };
  // Names the controllers now report end the acknowledged names they caught up with.
  hooks.observeRemoteNames = [](const core::MdnsDiscoveryService::RemoteNames& names) {
    platform::rootContainer().notifier(core::robotAliasesProvider)->observeRemoteNames(names);
  };
  mdns_ = std::make_unique<core::MdnsDiscoveryService>(
      std::move(hooks), platform::rootContainer().read(core::mdnsBrowserFactoryProvider));
  core::DiscoveryBleProvisioning::Hooks bleHooks;
  bleHooks.isMounted = [self] { return self && self->isMounted(); };
  // Evaluated at each call, so provisioning work that is still running notices when the user has
  // gone back to the search view.
  bleHooks.isProvisioningView = [self] { return self && self->_currentView == DiscoveryView::provisioning; };
  bleHooks.rebuild = [self] {
    if (self) self->setState();
  };
  bleHooks.refreshDiscovery = [self] {
    if (self) self->refreshDiscovery();
  };
  bleHooks.activateSearchView = [self]() -> QCoro::Task<void> {
    if (self) co_await self->_activateView(DiscoveryView::searching);
  };
  ble_ = new core::DiscoveryBleProvisioning(this, mdns_.get(), std::move(bleHooks),
                                            platform::rootContainer().read(core::bleCentralProvider));

  connectingDialog_ = new ConnectingDialog(this);
  // The first check is true while the page is usable. The second is true once it is disposed or
  // destroyed, so a vanished page counts as disposed and the flag is not read through a null
  // pointer.
  connectingDialog_->setPageChecks([self] { return self && self->isMounted(); },
                                   [self] { return !self || self->_isDisposed; });
  quickAccess_ = platform::rootContainer().read(core::robotQuickAccessServiceProvider);
  firmwareOta_ = createFirmwareOtaService();

  providers_ = new platform::ProviderListener(this);
  // These callbacks capture the page directly, so they must not run after it is gone; dispose()
  // clears the listener for that reason. Each one copies the new value into a field and asks for a
  // rebuild, and build() reads the fields, not the providers.
  providers_->watch(core::robotAliasesProvider, [this](const core::RobotNameMap& aliases) {
    aliases_ = aliases;
    setState();
  });
  // What the list's cards show of the arms: connections, configurations, acknowledged names.
  providers_->watch(core::connectedArmsProvider, [this](const core::BySlot<core::ArmConnection>& arms) {
    connectedArms_ = arms;
    // Decides whether the connected-arms panel appears in either layout.
    anyArmConnected_ = !arms.empty();
    setState();
  });
  providers_->watch(core::robotDeviceConfigsProvider, [this](const core::DeviceConfigMap& configs) {
    deviceConfigs_ = configs;
    setState();
  });
  providers_->watch(core::acknowledgedRobotNamesProvider, [this](const core::RobotNameMap& names) {
    acknowledgedNames_ = names;
    setState();
  });
  platform::detach(_loadQuickAccessState(), QStringLiteral("connection page quick access"));

  // Called directly and not through setState(), so the page already has its content when the
  // constructor returns.
  build();
  // The page's start, once it is in place: the searching view with an mDNS search running.
  QTimer::singleShot(0, this, [this] {
    if (!_isDisposed) refreshDiscovery();
  });
}

DiscoveryScreen::~DiscoveryScreen() {
  dispose();
  // The key is released only if it still points to this page. If a newer page has attached itself
  // in the meantime, clearing the key would cut that page off.
  if (key_ && key_->currentState() == this) key_->attach(nullptr);
}

// May run more than once, for instance explicitly and then from the destructor; later calls return
// at once. The flag is set before anything is cancelled, so callbacks triggered by the clean-up
// already see an unmounted page and setState() ignores them.
void DiscoveryScreen::dispose() {
  if (_isDisposed) return;
  _isDisposed = true;
  // The cancellers run from a copy because one of them may call removeConnectionCanceller(), and
  // erasing from the map during iteration would invalidate the loop.
  const auto cancellers = _activeConnectionCancellers;
  _activeConnectionCancellers.clear();
  for (const auto& [handle, cancel] : cancellers) {
    if (cancel) cancel();
  }
  // Provisioning ends before the search service, since it was given a pointer to that service.
  ble_->dispose();
  mdns_->dispose();
  if (firmwareOta_) firmwareOta_->dispose();
  if (providers_ != nullptr) providers_->clear();
}

void DiscoveryScreen::refreshDiscovery() {
  // Counted before the disposed check, so refreshCount() also includes calls that started nothing.
  ++refreshCount_;
  if (_isDisposed) return;
  platform::detach(_syncCurrentView(), QStringLiteral("connection page refresh"));
}

// Reads the view when it runs, so callers must set _currentView first, as _activateView() does.
QCoro::Task<void> DiscoveryScreen::_syncCurrentView() {
  if (_currentView == DiscoveryView::provisioning) {
    co_await _startBleScan();
  } else {
    co_await mdns_->_startMdnsDiscovery();
  }
}

// Finishes without waiting for the search it starts. Choosing the view already shown is not
// filtered out: it restarts that view's search.
QCoro::Task<void> DiscoveryScreen::_activateView(DiscoveryView view) {
  if (!isMounted()) co_return;
  _currentView = view;
  setState();
  refreshDiscovery();
}

QCoro::Task<void> DiscoveryScreen::_startBleScan() { return ble_->_startBleScan(); }

QCoro::Task<void> DiscoveryScreen::_stopBleScan() { return ble_->_stopBleScan(); }

bool DiscoveryScreen::isBleScanning() const { return ble_->isBleScanning(); }

void DiscoveryScreen::armConnected() {
  if (onConnected_) onConnected_();
}

int DiscoveryScreen::addConnectionCanceller(std::function<void()> cancel) {
  // Handles count up from 1 and are not reused, so an attempt that removes its handle late cannot
  // remove the canceller of a newer attempt.
  const int handle = ++nextCancellerHandle_;
  _activeConnectionCancellers.emplace(handle, std::move(cancel));
  return handle;
}

// An unknown handle is ignored, so an attempt may still deregister after dispose() has emptied the
// map.
void DiscoveryScreen::removeConnectionCanceller(int handle) { _activeConnectionCancellers.erase(handle); }

void DiscoveryScreen::_showConnectingDialog(const QString& displayName, const QString& serial,
                                            const QString& progressMessage) {
  connectingDialog_->show(displayName, serial, progressMessage);
}

void DiscoveryScreen::_updateConnectingDialogMessage(const QString& text) { connectingDialog_->updateMessage(text); }

void DiscoveryScreen::_dismissConnectingDialog() { connectingDialog_->dismiss(); }

QCoro::Task<std::optional<core::ArmSetupConfiguration>> DiscoveryScreen::_chooseSingleArmSetup(QString serial) {
  return chooseSingleArmSetup(this, std::move(serial));
}

std::shared_ptr<core::UrdfTransferService> DiscoveryScreen::createUrdfTransferService() const {
  // The options are read at each call, so a connection attempt uses the values in force when its
  // service is created.
  return std::make_shared<core::UrdfTransferService>(platform::rootContainer().read(core::urdfTransferServiceOptionsProvider));
}

QCoro::Task<void> DiscoveryScreen::_markLastConnected(QString serial, QString controllerId) {
  // The fields change before the save, so the page shows the new arm at once. If the save fails,
  // they keep these values and the error goes to the caller.
  _lastConnectedSerial = serial;
  _lastConnectedControllerId = controllerId;
  if (isMounted()) setState();
  co_await _saveQuickAccessState([serial, controllerId](const core::RobotQuickAccessState& stored) {
    return stored.withLastConnected(serial, controllerId);
  });
}

QCoro::Task<void> DiscoveryScreen::_saveQuickAccessState(
    std::function<core::RobotQuickAccessState(const core::RobotQuickAccessState&)> change) {
  QPointer<DiscoveryScreen> self(this);
  // The local copy keeps the service alive while the coroutine is suspended, even if the page is
  // destroyed meanwhile.
  const std::shared_ptr<const core::RobotQuickAccessService> service = quickAccess_;
  // The file is read again and only this change goes into it: what another writer put there stays.
  const core::RobotQuickAccessState saved = co_await service->updateState(std::move(change));
  // The guarded pointer must be tested first: after the wait the page may be gone, and isMounted()
  // reads one of its members. The record has been written by then; only the display update is
  // skipped.
  if (!self || !isMounted()) co_return;
  _favoriteSerials = saved.favoriteSerials;
  _lastConnectedSerial = saved.lastConnectedSerial;
  _lastConnectedControllerId = saved.lastConnectedControllerId;
  setState();
}

// Decides between the layouts at 900. Without side insets, a page 940 wide leaves 940 - 40 = 900
// and is wide, while 939 leaves 899 and is narrow. A page 1400 wide leaves 1360, capped at 1280; a
// page narrower than its margins gives 0.
int DiscoveryScreen::layoutWidth() const {
  const QMargins insets = safeAreaInsets();
  const int available = width() - insets.left() - insets.right() - 2 * kSideMargin;
  return std::max(0, std::min(kMaxContentWidth, available));
}

void DiscoveryScreen::resizeEvent(QResizeEvent* event) {
  ConnectionPageState::resizeEvent(event);
  // Only crossing the threshold needs new widgets; other size changes are handled by the Qt
  // layouts.
  if (isWideLayout() != builtWide_) setState();
}

void DiscoveryScreen::safeAreaChanged() {
  // The content's own bottom margin (96) is the room kept for the shell's navigation dock, which
  // the bottom inset stands for: the inset is not added to it again (that cut the side column's
  // guide card at the smallest window); only a dock band taller than the margin allows, with 12
  // to spare, adds its excess.
  const QMargins insets = safeAreaInsets();
  // With the 96 margin and 12 to spare, insets up to 84 add nothing; an inset of 100 adds 100 + 12
  // - 96 = 16.
  setContentsMargins(insets.left(), insets.top(), insets.right(), std::max(0, insets.bottom() + 12 - kBottomMargin));
  updateGeometry();
  // The side insets count in layoutWidth(), so the layout can flip here without the page being
  // resized.
  if (isWideLayout() != builtWide_) setState();
}

// Queues a rebuild instead of building in place, so a button's handler can change state without
// its own widget being replaced underneath it. Further calls are absorbed until the queued one
// runs.
void DiscoveryScreen::setState() {
  if (_isDisposed || rebuildScheduled_) return;
  rebuildScheduled_ = true;
  QMetaObject::invokeMethod(
      this,
      [this] {
        // Cleared before build(), so a state change made during the build queues another one
        // instead of being lost. Disposal is checked again because it may have happened since the
        // call was queued.
        rebuildScheduled_ = false;
        if (!_isDisposed) build();
      },
      Qt::QueuedConnection);
}

void DiscoveryScreen::build() {
  ++buildCount_;
  // Scroll positions survive the rebuild.
  std::map<QString, int> scrolled;
  if (content_ != nullptr) {
    for (const QScrollArea* scroll : content_->findChildren<QScrollArea*>()) {
      // Positions are matched by object name, so an unnamed scroll area starts at the top again
      // after a rebuild.
      if (!scroll->objectName().isEmpty()) scrolled[scroll->objectName()] = scroll->verticalScrollBar()->value();
    }
    // Hidden at once so that it takes no room beside its replacement in the layout. Deletion waits
    // for the event loop because a handler of one of its children may still be running.
    content_->hide();
    content_->deleteLater();
  }
  // Remembers which layout was built; resizeEvent() and safeAreaChanged() compare against it to
  // detect a change.
  builtWide_ = isWideLayout();

  content_ = new QWidget(this);
  content_->setObjectName(builtWide_ ? QStringLiteral("discovery.layout.wide") : QStringLiteral("discovery.layout.narrow"));
  auto* outer = new QHBoxLayout(content_);
  outer->setContentsMargins(kSideMargin, kTopMargin, kSideMargin, kBottomMargin);
  auto* centred = new QWidget;
  centred->setMaximumWidth(kMaxContentWidth);
  outer->addStretch(0);
  outer->addWidget(centred, 1);
  outer->addStretch(0);

  if (builtWide_) {
    auto* row = new QHBoxLayout(centred);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(16);
    QWidget* switcher = _buildTaskSwitcher();
    switcher->setFixedWidth(248);
    // The columns share the width 7 to 4 after the 16 gap: at 1280, 1264 is left, about 804 for
    // the current view and 460 for the side column, as far as their minimum sizes allow.
    row->addWidget(_buildCurrentView(false, switcher, false), 7);
    row->addWidget(buildSideColumn(), 4);
  } else {
    auto* columnContent = new QWidget;
    auto* column = new QVBoxLayout(columnContent);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(14);
    column->addWidget(_buildTaskSwitcher());
    if (anyArmConnected_) column->addWidget(_buildConnectedResourcesPanel());
    column->addWidget(_buildCurrentView(true, nullptr, true));
    column->addStretch(1);
    auto* wrapper = new QVBoxLayout(centred);
    wrapper->setContentsMargins(0, 0, 0, 0);
    // The narrow layout scrolls as one column, which is why the view above is built with
    // scrollableBody set. The wide layout passes false and gives the side column a scroll area of
    // its own.
    wrapper->addWidget(transparentScroll(QStringLiteral("discovery.narrow-scroll"), columnContent));
  }
  layout()->addWidget(content_);
  content_->show();

  if (!scrolled.empty()) {
    QPointer<QWidget> built(content_);
    // Restoring waits one turn because the new scroll bars have no proper range until the layout
    // has run, and setValue() clamps to the range. The guarded pointer covers another rebuild
    // replacing this content first. Areas that exist in only one of the two layouts find no match
    // after a switch.
    QTimer::singleShot(0, this, [built, scrolled] {
      if (!built) return;
      for (QScrollArea* scroll : built->findChildren<QScrollArea*>()) {
        const auto it = scrolled.find(scroll->objectName());
        if (it != scrolled.end()) scroll->verticalScrollBar()->setValue(it->second);
      }
    });
  }
}

QWidget* DiscoveryScreen::_buildTaskSwitcher() {
  auto* frame = new DiscoveryTaskSwitcherFrame;
  frame->setObjectName(QStringLiteral("discovery.task-switcher"));
  QPointer<DiscoveryScreen> self(this);
  auto activate = [self](DiscoveryView view) {
    // Each segment gets its own closure bound to one view, with the page guarded because the
    // button may outlive the call that built it.
    return [self, view] {
      if (self) platform::detach(self->_activateView(view), QStringLiteral("connection page view"));
    };
  };
  frame->layout()->addWidget(new DiscoveryTaskToggle(QStringLiteral("discovery.search.view"), DiscoveryIcon::antenna,
                                                     _currentView == DiscoveryView::searching,
                                                     activate(DiscoveryView::searching), QStringLiteral("搜索并连接")));
  frame->layout()->addWidget(new DiscoveryTaskToggle(QStringLiteral("discovery.provision"), DiscoveryIcon::wifi,
                                                     _currentView == DiscoveryView::provisioning,
                                                     activate(DiscoveryView::provisioning), QStringLiteral("首次配网")));
  return frame;
}

// In the narrow layout the manual-address card is part of this section and there is no trailing
// widget. In the wide layout the switcher goes into the header and the card moves to the side
// column, so the card is built once per layout.
QWidget* DiscoveryScreen::_buildCurrentView(bool includeManualCard, QWidget* headerTrailing, bool scrollableBody) {
  QPointer<DiscoveryScreen> self(this);
  auto refresh = [self] {
    if (self) self->refreshDiscovery();
  };
  auto switchTo = [self](DiscoveryView view) {
    return [self, view] {
      if (self) platform::detach(self->_activateView(view), QStringLiteral("connection page view"));
    };
  };
  DiscoveryFlowSectionInput input;
  input.headerTrailing = headerTrailing;
  input.scrollableBody = scrollableBody;
  input.onRefresh = refresh;
  if (_currentView == DiscoveryView::searching) {
    // Titles follow the live search state, so they are correct only because the services' rebuild
    // hooks redraw the page when that state changes.
    const bool searching = mdns_->isMdnsSearching();
    input.title = searching ? QStringLiteral("正在搜索已联网设备") : QStringLiteral("搜索并连接");
    input.subtitle = searching ? QStringLiteral("请确认机械臂已开机并与本机同网") : QStringLiteral("选择下方机械臂即可连接");
    input.alternateLabel = QStringLiteral("首次配网");
    input.alternateKey = QStringLiteral("discovery.provision.alternate");
    input.onAlternate = switchTo(DiscoveryView::provisioning);
    input.refreshLabel = QStringLiteral("重新搜索");
    input.refreshKey = QStringLiteral("discovery.search");
    auto* body = new QWidget;
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);
    if (includeManualCard) column->addWidget(_buildManualIpCard(aliases_));
    column->addWidget(_buildMdnsView(aliases_, scrollableBody), 1);
    input.body = body;
  } else {
    input.title = ble_->isBleScanning() ? QStringLiteral("正在查找可配网设备") : QStringLiteral("首次配网");
    input.subtitle = QStringLiteral("新机先连接 Wi-Fi，配网后返回搜索连接");
    input.alternateLabel = QStringLiteral("返回搜索");
    input.alternateKey = QStringLiteral("discovery.search.return");
    input.onAlternate = switchTo(DiscoveryView::searching);
    input.refreshLabel = QStringLiteral("重新扫描");
    input.refreshKey = QStringLiteral("discovery.ble.scan");
    input.body = ble_->_buildBleView(scrollableBody);
  }
  QWidget* section = buildDiscoveryFlowSection(input);
  section->setProperty("discoveryView", discoveryViewText(_currentView));
  return section;
}

// Used in the wide layout only. The trailing stretch keeps the cards at the top, and the scroll
// area's name lets build() restore its position.
QWidget* DiscoveryScreen::buildSideColumn() {
  auto* content = new QWidget;
  auto* column = new QVBoxLayout(content);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(14);
  if (anyArmConnected_) column->addWidget(_buildConnectedResourcesPanel());

  auto* direct = new QWidget;
  auto* directColumn = new QVBoxLayout(direct);
  directColumn->setContentsMargins(0, 0, 0, 0);
  directColumn->setSpacing(10);
  auto* directLabel = new LumaverilSectionLabel(QStringLiteral("直连与快速入口"), nullptr, true);
  directLabel->setFont(lumaverilFont(15, lumaverilEmphasisWeight()));
  directColumn->addWidget(directLabel);
  directColumn->addWidget(_buildManualIpCard(aliases_));
  column->addWidget(cleanCard(direct, QStringLiteral("discovery.direct-card")));

  auto* guide = new QWidget;
  auto* guideColumn = new QVBoxLayout(guide);
  guideColumn->setContentsMargins(0, 0, 0, 0);
  guideColumn->setSpacing(12);
  auto* guideLabel = new LumaverilSectionLabel(QStringLiteral("连接指引"), nullptr, true);
  guideLabel->setFont(lumaverilFont(14.5, lumaverilEmphasisWeight()));
  guideColumn->addWidget(guideLabel);
  guideColumn->addWidget(buildDiscoveryGuideStep(QStringLiteral("01"), QStringLiteral("局域网发现"),
                                                 QStringLiteral("机械臂与本机接入同一局域网即可自动发现。")));
  guideColumn->addWidget(buildDiscoveryGuideStep(QStringLiteral("02"), QStringLiteral("蓝牙配网"),
                                                 QStringLiteral("新机切换至「首次配网」，通过蓝牙写入 Wi-Fi。")));
  guideColumn->addWidget(buildDiscoveryGuideStep(QStringLiteral("03"), QStringLiteral("IP 直连"),
                                                 QStringLiteral("跨网段时，使用「手动输入 IP」直接连接。")));
  column->addWidget(cleanCard(guide, QStringLiteral("discovery.guide")));
  column->addStretch(1);
  return transparentScroll(QStringLiteral("discovery.side-scroll"), content);
}
