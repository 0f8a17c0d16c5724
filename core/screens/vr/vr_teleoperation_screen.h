#pragma once

// The VR teleoperation page: over the studio backdrop a header card (back, title, the headset link
// pill) and the body, the live 3D arm with the last VR target beside (from 900 pixels of window
// width) or above (2 : 3) a scrolling column of cards: the VR switch, the headset connection, the
// controlling hand, the speed mode and the controller's key bindings with their live state.
//
// Every element is worked out again from the watched providers and the page state's fields
// (refresh); the page keeps nothing of its own. Its state (VRTeleoperationScreenState) runs the
// headset link and the arms. The page counts as inserted from its creation until it is destroyed
// (the shell makes a page only to show it and deletes it when it is left); destroying it disposes
// its state, which stops VR without a toast and may live on for a moment while a wait of its own
// ends.

#include "core/screens/vr/vr_teleoperation_screen_state.h"
#include "core/theme/lumaveril_theme_tokens.h"
#include "core/widgets/shell/shell_page.h"

#include <QColor>
#include <QDateTime>
#include <QPointF>
#include <QString>

#include <memory>
#include <optional>

namespace platform {
class ProviderContainer;
class ProviderListener;
}  // namespace platform

namespace core {
class Arm3DView;
}

class DeviceConfigSwitchRow;
class LumaverilGlassSurface;
class LumaverilLabel;
class LumaverilPulseDot;
class LumaverilSegmentedControl;
class QScrollArea;
class VrBody;
class VrCard;
class VrChip;
class VrHeader;
class VrKeyBindingRow;
class VrLinkPill;
class VrStage;
class VrStatusIcon;
class VrText;

// The hint under the connection card's title while no headset is connected.
class VrConnectionHint {
 public:
  // "正在获取本机地址..." while loading; "请在 VR 设备中连接至" + address + ":" + port with an
  // address (trimmed, not empty); else "未获取到可用 IP，请检查网络后重试".
  static QString text(bool isLoadingIp, const std::optional<QString>& localIp, int port);
};

// The read-only speed-mode card: the title, the note where the mode is changed, and the mode's
// chip.
class VrSpeedModeSection : public QWidget {
  Q_OBJECT

 public:
  explicit VrSpeedModeSection(QWidget* parent = nullptr);

  void setSpeedMode(const QString& mode);
  QString speedMode() const { return mode_; }
  // "运动模式" for "sport", "安全模式" for "safe", "普通模式" for anything else.
  static QString _currentModeLabel(const QString& mode);

 private:
  QString mode_;
  VrChip* chip_ = nullptr;
};

class VRTeleoperationScreen : public ShellPage {
  Q_OBJECT

 public:
  static constexpr int kSideBySideWidth = 900;   // window width from which the column stands beside
  static constexpr int kControlColumnWidth = 388;
  static constexpr int kHeaderPillOwnLineBelow = 520;  // header width under which the pill wraps
  static constexpr double kHeaderPillShare = 0.56;

  // On the application's container with the system's network and ports.
  explicit VRTeleoperationScreen(QWidget* parent = nullptr);
  // `liveView` false puts a plain stage in the 3D view's place.
  VRTeleoperationScreen(platform::ProviderContainer& container, core::VrLinkOptions options, QWidget* parent = nullptr,
                        bool liveView = true);
  ~VRTeleoperationScreen() override;

  // The VrNetwork seam the page was opened with.
  const std::shared_ptr<const core::VrNetwork>& network() const { return network_; }
  core::VRTeleoperationScreenState& state() { return *state_; }
  std::shared_ptr<core::VRTeleoperationScreenState> sharedState() const { return state_; }
  core::Arm3DView* view() const { return view_; }

  // Derived texts.
  // Address + ":" + port when the address is known, else "端口 " + port.
  static QString endpointText(const std::optional<QString>& localIp, int port);
  // The local time as hh:mm:ss, or "--:--:--".
  static QString timeText(const std::optional<QDateTime>& time);
  // "双臂" when dual, else "左侧" for the left hand, else "右侧".
  static QString trackingLabel(bool dual, const QString& side);

  // One key-binding row: the key badge, the action label and the status chip (filled with the
  // status colour at 14 % and bordered at 42 % when highlighted, plain otherwise).
  static VrKeyBindingRow* _buildKeyBindingRow(const LumaverilThemeTokens& tokens, bool highlighted, const QString& action,
                                              const QString& badge, const QColor& statusColor, const QString& statusText);

  // The layout in force: the column beside the 3D card (else under it), the pill on its own line.
  bool sideBySide() const;
  bool pillOnOwnLine() const;

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  void build(bool liveView);
  QWidget* buildHeader();
  QWidget* buildViewCard(bool liveView);
  QWidget* buildControlColumn();
  void watchProviders();
  void refresh();
  void onSwitchChanged(bool on);
  void onControllerSelected(int index);
  void recordSwitchPointer(const char* phase, QPointF position, Qt::MouseButtons buttons);
  bool eventFilter(QObject* watched, QEvent* event) override;

  platform::ProviderContainer& container_;
  std::shared_ptr<const core::VrNetwork> network_;
  std::shared_ptr<core::VRTeleoperationScreenState> state_;
  platform::ProviderListener* providers_ = nullptr;

  VrHeader* header_ = nullptr;
  VrLinkPill* pill_ = nullptr;
  VrBody* body_ = nullptr;
  VrStage* stage_ = nullptr;
  core::Arm3DView* view_ = nullptr;
  VrText* lastData_ = nullptr;
  VrText* trackingLabel_ = nullptr;
  LumaverilPulseDot* followDot_ = nullptr;
  VrText* followText_ = nullptr;
  VrText* zeroText_ = nullptr;
  VrCard* enableCard_ = nullptr;
  VrText* stopWarning_ = nullptr;
  VrText* stopDetail_ = nullptr;
  DeviceConfigSwitchRow* switchRow_ = nullptr;
  VrCard* connectionCard_ = nullptr;
  VrStatusIcon* connectionIcon_ = nullptr;
  VrText* connectionTitle_ = nullptr;
  QWidget* endpointRow_ = nullptr;
  VrText* endpoint_ = nullptr;
  VrText* hint_ = nullptr;
  VrCard* controllerCard_ = nullptr;
  VrText* controllerTitle_ = nullptr;
  VrText* dualLine_ = nullptr;
  LumaverilSegmentedControl* selector_ = nullptr;
  VrSpeedModeSection* speed_ = nullptr;
  VrKeyBindingRow* followRow_ = nullptr;
  VrKeyBindingRow* gripRow_ = nullptr;
  VrKeyBindingRow* triggerRow_ = nullptr;
};
