#include "core/screens/discovery_screen.h"

#include "core/theme/lumaveril_theme.h"
#include "core/widgets/lumaveril_glass_surface.h"
#include "core/widgets/lumaveril_label.h"

#include <QVBoxLayout>

DiscoveryScreen::DiscoveryScreen(std::shared_ptr<ConnectionPageKey> key, bool /*showDebugEntry*/,
                                 std::function<void()> onConnected, QWidget* parent)
    : ConnectionPageState(parent), key_(std::move(key)), onConnected_(std::move(onConnected)) {
  setObjectName(QStringLiteral("discovery.page"));
  if (key_) key_->attach(this);

  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->addStretch(1);
  auto* card = new QWidget();
  auto* cardColumn = new QVBoxLayout(card);
  cardColumn->setContentsMargins(0, 0, 0, 0);
  cardColumn->setSpacing(8);
  auto* title = new LumaverilLabel(QStringLiteral("局域网中的机械臂"), lumaverilFont(20, lumaverilEmphasisWeight()),
                                   LumaverilLabel::primary());
  title->setAlignment(Qt::AlignHCenter);
  cardColumn->addWidget(title);
  status_ = new LumaverilLabel(QStringLiteral("暂未发现机械臂"), lumaverilFont(14), LumaverilLabel::secondary());
  status_->setObjectName(QStringLiteral("discovery.status"));
  status_->setAlignment(Qt::AlignHCenter);
  cardColumn->addWidget(status_);
  auto* hint = new LumaverilLabel(QStringLiteral("请确认机械臂已开机，并与本机连接在同一网络"), lumaverilFont(13),
                                  LumaverilLabel::muted());
  hint->setAlignment(Qt::AlignHCenter);
  cardColumn->addWidget(hint);

  LumaverilGlassSurfaceOptions options;
  options.tier = LumaverilSurfaceTier::cleanCard;
  options.padding = QMargins(40, 28, 40, 30);
  column->addWidget(new LumaverilGlassSurface(card, options), 0, Qt::AlignHCenter);
  column->addStretch(1);
}

void DiscoveryScreen::refreshDiscovery() { ++refreshCount_; }

void DiscoveryScreen::armConnected() {
  if (onConnected_) onConnected_();
}
