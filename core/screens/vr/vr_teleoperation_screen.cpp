#include "core/screens/vr/vr_teleoperation_screen.h"

#include "core/providers/vr_providers.h"
#include "core/screens/bare_screen.h"
#include "core/widgets/lumaveril/lumaveril_label.h"
#include "platform/providers/provider_scope.h"

VRTeleoperationScreen::VRTeleoperationScreen(QWidget* parent)
    : VRTeleoperationScreen(platform::rootContainer(), core::VrLinkOptions{}, parent) {}

VRTeleoperationScreen::VRTeleoperationScreen(platform::ProviderContainer& container, core::VrLinkOptions options,
                                             QWidget* parent)
    : ShellPage(parent), container_(container), network_(options.network) {
  setObjectName(QStringLiteral("screen.vr"));
  hint_ = centredCardLine(QString());
  hint_->setObjectName(QStringLiteral("vr.connection.hint"));
  server_ = centredCardLine(QString(), true);
  server_->setObjectName(QStringLiteral("vr.server.status"));
  client_ = centredCardLine(QString(), true);
  client_->setObjectName(QStringLiteral("vr.client.status"));
  layOutCentredCard(this, QStringLiteral("VR 遥操作"), {hint_, server_, client_}, QStringLiteral("screen.vr.title"));
  state_ = core::VRTeleoperationScreenState::create(container, std::move(options), this);
  connect(state_.get(), &core::VRTeleoperationScreenState::changed, this, [this] { refresh(); });
  refresh();
  state_->initState();
}

VRTeleoperationScreen::~VRTeleoperationScreen() {
  disconnect(state_.get(), nullptr, this, nullptr);
  state_->dispose();
}

QString VRTeleoperationScreen::connectionHint(bool loading, const std::optional<QString>& localIp, int port) {
  if (loading) return QStringLiteral("正在获取本机地址...");
  const QString address = localIp.value_or(QString()).trimmed();
  if (!address.isEmpty()) return QStringLiteral("请在 VR 设备中连接至%1:%2").arg(address).arg(port);
  return QStringLiteral("未获取到可用 IP，请检查网络后重试");
}

void VRTeleoperationScreen::refresh() {
  hint_->setText(connectionHint(state_->isLoadingIp(), state_->localIp(), state_->port()));
  server_->setText(state_->hasServer() ? QStringLiteral("WebSocket 服务运行中 · 端口 %1").arg(state_->port())
                                       : QStringLiteral("WebSocket 服务未启动"));
  client_->setText(state_->hasClient() ? QStringLiteral("VR 已连接") : QStringLiteral("VR 未连接"));
}
