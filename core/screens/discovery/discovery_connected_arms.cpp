// The connection page around its connect flow: the connect entry that probes a listed
// controller's newest addresses first, the question whether any arm is connected, and the
// connected-arms panel whose chips make a connected arm the active one.

#include "core/communication/controller_endpoint_policy.h"
#include "core/providers/arm_session_status_label.h"
#include "core/providers/arm_state_providers.h"
#include "core/screens/discovery/discovery_page_parts.h"
#include "core/screens/discovery/discovery_screen.h"
#include "core/services/discovery/active_arm_selection.h"
#include "core/services/discovery/mdns_service_record.h"
#include "core/services/discovery/robot_aliases_notifier.h"
#include "core/theme/lumaveril_theme.h"
#include "core/widgets/lumaveril/lumaveril_glass_surface.h"
#include "core/widgets/lumaveril/lumaveril_label.h"
#include "core/widgets/lumaveril/lumaveril_toast.h"
#include "core/widgets/lumaveril/lumaveril_wrap_layout.h"
#include "platform/async/next_turn.h"
#include "platform/providers/provider_listener.h"
#include "platform/providers/provider_scope.h"
#include "platform/providers/providers.h"

#include <QDebug>
#include <QVBoxLayout>

#include <array>
#include <utility>

namespace {

// Links the page to its connected arms with the root provider container as shared state: the panel
// watches it, a chip click writes it, and the connection question reads it. A chip passes on just
// its slot, so the arm is looked up afresh at the click. The connect coroutine shows its dialog,
// probes, then hands the address that answered to _connectToArm. It may outlive the page, so after
// each wait it tests a guarded pointer before it touches the page again.
QString slotName(core::ArmSlot slot) { return slot == core::ArmSlot::left ? QStringLiteral("left") : QStringLiteral("right"); }
QString slotWord(core::ArmSlot slot) { return slot == core::ArmSlot::left ? QStringLiteral("左臂") : QStringLiteral("右臂"); }

// The panel redraws its chips itself, and only when what they show changes (the session status
// of a slot changes with every state frame; its label seldom does).
class ConnectedResourcesPanel final : public QWidget {
 public:
  using ChipBuilder = std::function<QWidget*(bool isActive, const std::optional<core::ArmConnection>&,
                                             const std::optional<core::ArmSessionStatus>&, core::ArmSlot)>;

  // All three watches lead to the same refreshChips, which reads everything anew, so it does not
  // matter which provider changed or in what order.
  explicit ConnectedResourcesPanel(ChipBuilder buildChip) : buildChip_(std::move(buildChip)) {
    setObjectName(QStringLiteral("connected-resources-panel.content"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    chips_ = new QWidget;
    column->addWidget(chips_);
    auto* providers = new platform::ProviderListener(this);
    auto refresh = [this](const auto&) { refreshChips(); };
    providers->watch(core::connectedArmsProvider, refresh);
    // Through the labels the chips show: a state frame that leaves them as they were (a still
    // arm's, whose sequence number alone moved) reaches no chip.
    providers->watch(core::armSessionStatusBySlotProvider.select([](const core::BySlot<core::ArmSessionStatus>& statuses) {
      // Both slots are labelled in a fixed order, so two lists are equal exactly when neither
      // label moved.
      QStringList labels;
      for (core::ArmSlot slot : {core::ArmSlot::left, core::ArmSlot::right}) {
        labels << core::armSessionStatusLabel(statuses.value(slot));
      }
      return labels;
    }),
                     refresh);
    providers->watch(core::activeArmSlotProvider, refresh);
  }

 private:
  void refreshChips() {
    platform::ProviderContainer& c = platform::rootContainer();
    const auto arms = c.read(core::connectedArmsProvider);
    const auto statuses = c.read(core::armSessionStatusBySlotProvider);
    const core::ArmSlot active = c.read(core::activeArmSlotProvider);
    // One text per slot stands for what its chip shows. With the left arm A connected and active
    // and the right slot empty, the list is "A|label|active" and "-"; making the right slot active
    // drops "|active" and so forces a rebuild. An empty slot leaves out status and activity
    // because its chip shows neither.
    QStringList shown;
    for (core::ArmSlot slot : {core::ArmSlot::left, core::ArmSlot::right}) {
      const auto arm = arms.value(slot);
      shown << (arm ? arm->displayName + QLatin1Char('|') + core::armSessionStatusLabel(statuses.value(slot)) +
                          (slot == active ? QStringLiteral("|active") : QString())
                    : QStringLiteral("-"));
    }
    if (shown == shownLabels_ && built_) return;
    shownLabels_ = shown;
    built_ = true;
    // A chip may be the sender of the change: the old row goes on a later turn.
    chips_->hide();
    // The old row stays in the layout until it is deleted; being hidden, it takes no room beside
    // the new one.
    chips_->deleteLater();
    chips_ = new QWidget;
    auto* wrap = new LumaverilWrapLayout(chips_, 10);
    wrap->setContentsMargins(0, 0, 0, 0);
    auto* heading = new LumaverilLabel(QStringLiteral("当前控制设备"), lumaverilFont(13.5, lumaverilEmphasisWeight()),
                                       LumaverilLabel::primary());
    heading->setObjectName(QStringLiteral("connected-resources-panel.heading"));
    wrap->addWidget(heading);
    for (core::ArmSlot slot : {core::ArmSlot::left, core::ArmSlot::right}) {
      // Called for both slots, connected or not, so the builder has to cope with an empty
      // connection.
      wrap->addWidget(buildChip_(slot == active, arms.value(slot), statuses.value(slot), slot));
    }
    // Adding the row to the layout also gives it this panel as parent; it was created without one.
    layout()->addWidget(chips_);
  }

  ChipBuilder buildChip_;
  QWidget* chips_ = nullptr;
  QStringList shownLabels_;
  bool built_ = false;
};

}  // namespace

// The arguments are values because the coroutine suspends and a caller's references could be gone
// by then. A probe failure ends in a normal return, while an exception from _connectToArm reaches
// the caller once the dialog is closed.
QCoro::Task<void> DiscoveryScreen::_connectToArmFromIps(QStringList ips, QString serial, QString controllerId,
                                                        std::optional<QString> displayName,
                                                        std::optional<QString> hostDisplayName,
                                                        std::optional<QString> remoteDisplayName) {
  QPointer<DiscoveryScreen> self(this);
  // 1: the dialog is on screen before the probe starts.
  const QString shownName =
      displayName ? *displayName
                  : platform::rootContainer().notifier(core::robotAliasesProvider)->displayNameFor(remoteDisplayName, serial);
  _showConnectingDialog(shownName, serial, QStringLiteral("正在检查设备的有线和 Wi-Fi 地址..."));
  co_await platform::nextTurn();
  if (!self || self->_isDisposed) co_return;
  // 3-5: the newest addresses, once more when they changed while the first probe ran.
  QStringList candidates = _latestControllerIps(controllerId, ips);
  core::ManualRobotEndpoint endpoint;
  std::optional<QString> probeFailure;
  // A copy in the coroutine's frame, so the probe does not run through a member of a page that may
  // be destroyed meanwhile.
  const core::ManualRobotDiscoveryService probe = manualDiscovery_;
  // A catch handler cannot contain co_await, so the failure text is stored here and the retry
  // follows after the block.
  try {
    endpoint = co_await probe.probeArmOnCandidates(candidates, controllerId, serial);
  } catch (const core::ManualRobotDiscoveryException& error) {
    probeFailure = error.message();
  }
  if (probeFailure) {
    if (!self || self->_isDisposed) co_return;
    const QStringList latest = self->_latestControllerIps(controllerId, ips);
    // Order counts in this comparison: if A, B was probed and the records now give B, A, the probe
    // runs again. With the same list the first failure stands.
    if (latest != candidates) {
      qDebug().noquote() << QStringLiteral("Controller ") + controllerId + QStringLiteral(" endpoints changed from ") +
                                candidates.join(QLatin1Char(',')) + QStringLiteral(" to ") + latest.join(QLatin1Char(',')) +
                                QStringLiteral("; retrying");
      self->_updateConnectingDialogMessage(QStringLiteral("设备地址已更新，正在尝试最新连接..."));
      // Replaced too, so that the failure log below names the addresses tried last.
      candidates = latest;
      // Without this a successful retry would still be taken for a failure.
      probeFailure.reset();
      try {
        endpoint = co_await probe.probeArmOnCandidates(candidates, controllerId, serial);
      } catch (const core::ManualRobotDiscoveryException& error) {
        probeFailure = error.message();
      }
    }
  }
  if (!self) co_return;
  // 6: a standing probe failure.
  if (probeFailure) {
    self->_dismissConnectingDialog();
    qDebug().noquote() << QStringLiteral("Arm preflight failed for controller ") + controllerId + QStringLiteral(" at ") +
                              candidates.join(QLatin1Char(',')) + QStringLiteral(": ") + *probeFailure;
    // A disposed page gets no toast, though its dialog is closed all the same.
    if (!self->_isDisposed) showLumaverilToast(self, *probeFailure, LumaverilTone::danger);
    co_return;
  }
  if (self->_isDisposed) co_return;
  // 7: connect through the address that answered.
  const bool wired = endpoint.ip.startsWith(QStringLiteral("169.254."));
  self->_updateConnectingDialogMessage(QStringLiteral("已通过") + (wired ? QStringLiteral("有线") : QStringLiteral("网络")) +
                                       QStringLiteral("地址 ") + endpoint.ip +
                                       QStringLiteral(" 找到设备\n正在启动机械臂驱动进程..."));
  std::exception_ptr failure;
  try {
    // The controller id found by the probe goes on, not the one the caller passed.
    co_await self->_connectToArm(endpoint.ip, serial, endpoint.controllerId, displayName,
                                 ArmConnectOptions{true, hostDisplayName, remoteDisplayName});
  } catch (...) {
    // Held back until the dialog is closed, which has to happen on failure as well.
    failure = std::current_exception();
  }
  // 8
  if (self) self->_dismissConnectingDialog();
  if (failure) std::rethrow_exception(failure);
}

// Takes the first record of this controller that yields an address; a matching record without one
// does not end the search. Otherwise the fallback comes back unchanged, so the result is empty
// only when the fallback is.
QStringList DiscoveryScreen::_latestControllerIps(const QString& controllerId, const QStringList& fallbackIps) const {
  for (const core::MdnsServiceRecord& service : mdns_->services()) {
    if (core::ControllerEndpointPolicy::controllerId(service.attributes) != controllerId) continue;
    const QStringList ips = core::ControllerEndpointPolicy::orderedIps(service.attributes, service.host);
    if (!ips.isEmpty()) return ips;
  }
  return fallbackIps;
}

// One sign is enough, because the single-arm providers and the per-slot ones are separate and one
// may hold a link while another is clear. _startFirmwareUpgrade refuses to run while this is true.
bool DiscoveryScreen::_hasActiveRobotConnection() const {
  platform::ProviderContainer& c = platform::rootContainer();
  return c.read(core::connectionStatusProvider) == QStringLiteral("已连接") || c.read(core::selectedRobotProvider).has_value() ||
         c.read(core::communicatorProvider) != nullptr || !c.read(core::connectedArmsProvider).empty() ||
         !c.read(core::communicatorBySlotProvider).empty();
}

// Copies the slot's connection and link into the single-arm providers. A slot that lacks either,
// or holds a null link, changes nothing.
void DiscoveryScreen::_activateConnectedArm(core::ArmSlot slot) {
  platform::ProviderContainer& c = platform::rootContainer();
  const std::optional<core::ArmConnection> connection = c.read(core::connectedArmsProvider).value(slot);
  const std::optional<core::RobotCommunicatorPtr> link = c.read(core::communicatorBySlotProvider).value(slot);
  if (!connection || !link || !*link) return;
  // The writes below belong together: a listener that saw the new slot with the old link would
  // address the wrong arm. The batch lasts until the function returns.
  platform::ProviderBatch batch(c);
  c.notifier(core::activeArmSlotProvider).set(slot);
  // An empty id is stored as no id, not as an empty text.
  c.notifier(core::activeArmIdProvider)
      .set(connection->armId.isEmpty() ? std::nullopt : std::optional<QString>(connection->armId));
  c.notifier(core::selectedRobotProvider).set(std::optional<core::TextMap>(connection->toSelectedRobotMap()));
  c.notifier(core::communicatorProvider).set(*link);
  // Read after the new slot has been set above, so the status is asked for with that slot in
  // place.
  c.notifier(core::connectionStatusProvider).set(c.read(core::activeArmConnectionStatusProvider));
}

QWidget* DiscoveryScreen::_buildConnectedResourcesPanel() {
  QPointer<DiscoveryScreen> self(this);
  // The builder returns an empty widget once the page is gone, so the panel still has something to
  // put in its row.
  auto* content = new ConnectedResourcesPanel(
      [self](bool isActive, const std::optional<core::ArmConnection>& connection,
             const std::optional<core::ArmSessionStatus>& status, core::ArmSlot slot) -> QWidget* {
        return self ? self->_buildConnectedArmChip(isActive, connection, status, slot) : new QWidget;
      });
  LumaverilGlassSurfaceOptions options;
  options.tier = LumaverilSurfaceTier::cleanCard;
  options.padding = QMargins(18, 16, 18, 16);
  auto* card = new LumaverilGlassSurface(content, options);
  card->setObjectName(QStringLiteral("connected-resources-panel"));
  return card;
}

QWidget* DiscoveryScreen::_buildConnectedArmChip(bool isActive, const std::optional<core::ArmConnection>& connection,
                                                 const std::optional<core::ArmSessionStatus>& status, core::ArmSlot slot) {
  if (!connection) {
    return buildUnavailableResourceChip(QStringLiteral("connected-arm-") + slotName(slot) + QStringLiteral("-unavailable"),
                                        slotWord(slot) + QStringLiteral("未连接"));
  }
  QPointer<DiscoveryScreen> self(this);
  // The callback keeps the slot, not the connection, so a chip drawn earlier cannot bring back an
  // old link.
  auto* chip = new DiscoveryActionButton(
      isActive ? DiscoveryActionButton::Style::filled : DiscoveryActionButton::Style::tonal, DiscoveryIcon::robotArm,
      slotWord(slot) + QStringLiteral(" · ") + connection->displayName + QStringLiteral(" · ") +
          core::armSessionStatusLabel(status),
      [self, slot] {
        if (!self) return;
        self->_activateConnectedArm(slot);
        self->armConnected();
      });
  chip->setObjectName(QStringLiteral("connected-arm-") + slotName(slot));
  return chip;
}
