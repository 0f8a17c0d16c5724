#pragma once

// The VR teleoperation page. So far a card with the headset link's state (the address to connect
// to, the server and the headset); the page's state (VRTeleoperationScreenState) runs the link.
// The page counts as inserted from its creation until it is destroyed (the shell makes a page only
// to show it and deletes it when the tab is left); destroying it disposes its state, which may
// live on for a moment while a wait of its own ends.

#include "core/screens/vr/vr_teleoperation_screen_state.h"
#include "core/widgets/shell/shell_page.h"

#include <memory>

namespace platform {
class ProviderContainer;
}

class LumaverilLabel;

class VRTeleoperationScreen : public ShellPage {
  Q_OBJECT

 public:
  // On the application's container with the system's network and ports.
  explicit VRTeleoperationScreen(QWidget* parent = nullptr);
  VRTeleoperationScreen(platform::ProviderContainer& container, core::VrLinkOptions options, QWidget* parent = nullptr);
  ~VRTeleoperationScreen() override;

  // The VrNetwork seam the page was opened with.
  const std::shared_ptr<const core::VrNetwork>& network() const { return network_; }
  core::VRTeleoperationScreenState& state() { return *state_; }
  std::shared_ptr<core::VRTeleoperationScreenState> sharedState() const { return state_; }

  // The connection hint: "正在获取本机地址..." while loading, "请在 VR 设备中连接至" + address + ":" +
  // port with an address, else "未获取到可用 IP，请检查网络后重试".
  static QString connectionHint(bool loading, const std::optional<QString>& localIp, int port);

 private:
  void refresh();

  platform::ProviderContainer& container_;
  std::shared_ptr<const core::VrNetwork> network_;
  std::shared_ptr<core::VRTeleoperationScreenState> state_;
  LumaverilLabel* hint_ = nullptr;
  LumaverilLabel* server_ = nullptr;
  LumaverilLabel* client_ = nullptr;
};
