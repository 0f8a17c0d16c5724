/*
 * Builds a centred card with a status line and a hint, counts refresh requests and forwards a
 * finished connection to the callback given at construction.
 */
#include "core/screens/discovery_screen.h"

#include "core/screens/bare_screen.h"
#include "core/widgets/lumaveril_label.h"

DiscoveryScreen::DiscoveryScreen(std::shared_ptr<ConnectionPageKey> key, bool /*showDebugEntry*/,
                                 std::function<void()> onConnected, QWidget* parent)
    : ConnectionPageState(parent), key_(std::move(key)), onConnected_(std::move(onConnected)) {
  setObjectName(QStringLiteral("discovery.page"));
  // A null key is accepted: the page is then built without attaching to one.
  if (key_) key_->attach(this);

  status_ = centredCardLine(QStringLiteral("暂未发现机械臂"));
  status_->setObjectName(QStringLiteral("discovery.status"));
  layOutCentredCard(this, QStringLiteral("局域网中的机械臂"),
                    {status_, centredCardLine(QStringLiteral("请确认机械臂已开机，并与本机连接在同一网络"), true)});
}

void DiscoveryScreen::refreshDiscovery() { ++refreshCount_; }

void DiscoveryScreen::armConnected() {
  if (onConnected_) onConnected_();
}
